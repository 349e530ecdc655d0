// A TCP/IPv4 socket for the sensor connections: always non-blocking, every wait a poll() bounded
// by a time-out and interruptible through a Waker. Results are Windows Sockets error numbers
// (platform/net/errors.h): 0 for success, WSAETIMEDOUT when a time-out ends a wait, WSAEINTR
// when the waker ends it.
#pragma once

#include "platform/net/address.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zrl::net {

class Waker;

// The outcome of a transfer.
struct IoResult
{
    std::size_t bytes = 0; // transferred before the call ended, also when it failed
    int error = 0;         // 0 or a Winsock number
    bool closed = false;   // receive: the peer closed its side before the count was reached

    bool ok() const noexcept { return error == 0 && !closed; }
};

class Socket
{
public:
    using Milliseconds = std::chrono::milliseconds;

    enum class Direction
    {
        Receive,
        Send,
        Both
    };

    Socket() noexcept = default;
    // Takes ownership of a connected or listening descriptor and makes it non-blocking.
    explicit Socket(int fd) noexcept;
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool IsOpen() const noexcept { return fd_ >= 0; }
    int Handle() const noexcept { return fd_; }
    // Gives up ownership of the descriptor.
    int Release() noexcept;

    // Every wait of this socket also ends when the waker is woken. The waker is not owned and
    // must outlive the socket's waits; nullptr removes it.
    void SetWaker(const Waker* waker) noexcept { waker_ = waker; }

    // A fresh non-blocking, close-on-exec TCP socket; closes the previous one.
    int Open();
    // Binds an open socket (a client may bind to choose its source address).
    int Bind(const Endpoint& local);
    // Opens, sets SO_REUSEADDR, binds (port 0 picks a free port, see LocalEndpoint) and listens.
    int Listen(const Endpoint& local, int backlog = 1024);

    // Starts a connection on an open socket: 0 when it completed at once, WSAEWOULDBLOCK while
    // it is pending, otherwise the error.
    int StartConnect(const Endpoint& peer);
    // Waits until a pending connection has completed and returns its outcome (SO_ERROR), for
    // example WSAECONNREFUSED, or WSAETIMEDOUT.
    int WaitConnected(Milliseconds timeout);
    // Opens the socket if needed, then StartConnect and WaitConnected.
    int Connect(const Endpoint& peer, Milliseconds timeout);

    // Accepts one pending connection, waiting up to the time-out for one: 0 with the client
    // (non-blocking, with this socket's waker) and its address, WSAETIMEDOUT when none came.
    int Accept(Socket& client, Endpoint* peer, Milliseconds timeout = Milliseconds(0));

    // Sends until every byte is sent or the time-out ends (MSG_NOSIGNAL: a lost peer is an
    // error, never a signal).
    IoResult Send(std::span<const std::uint8_t> data, Milliseconds timeout);
    IoResult Send(std::string_view text, Milliseconds timeout);
    // Receives exactly data.size() bytes unless the time-out ends, the peer closes or an error
    // occurs first.
    IoResult ReceiveExact(std::span<std::uint8_t> data, Milliseconds timeout);
    // Waits up to the time-out for data and receives what is available, at most data.size().
    // A closed peer gives closed with no bytes.
    IoResult ReceiveSome(std::span<std::uint8_t> data, Milliseconds timeout);

    // 0 when readable (data, a closed peer or an error), WSAETIMEDOUT, WSAEINTR.
    int WaitReadable(Milliseconds timeout) const;
    int WaitWritable(Milliseconds timeout) const;

    int Shutdown(Direction direction);
    void Close() noexcept;

    // The bound local address and the connected peer; error set on failure (may be null).
    Endpoint LocalEndpoint(int* error = nullptr) const;
    Endpoint PeerEndpoint(int* error = nullptr) const;

private:
    int Wait(short events, Milliseconds timeout) const;

    int fd_ = -1;
    const Waker* waker_ = nullptr;
};

} // namespace zrl::net
