/*
 * Wraps a TCP/IPv4 descriptor so that calls which would block become bounded waits. Accept, Send
 * and ReceiveSome try the system call first and go to Wait only after it reports that it would
 * block; Wait hands the descriptor and the waker to Poll. A time-out is turned into a deadline
 * once per call, so retries share one time budget. Bind and StartConnect need an open socket,
 * while Listen and Connect can open one themselves. Failed system calls are reported as Winsock
 * numbers through WinsockError.
 */
#include "platform/net/socket.h"

#include "platform/net/errors.h"
#include "platform/net/poll.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zrl::net {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up so that a rest below one millisecond still waits, and stops at zero once the deadline
// has passed.
Socket::Milliseconds Remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<Socket::Milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : Socket::Milliseconds(0);
}

Clock::time_point DeadlineAfter(Socket::Milliseconds timeout)
{
    return Clock::now() + (timeout.count() > 0 ? timeout : Socket::Milliseconds(0));
}

bool WouldBlock(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

void MakeNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

Socket::Socket(int fd) noexcept : fd_(fd)
{
    if (fd_ >= 0)
        MakeNonBlocking(fd_);
}

Socket::~Socket()
{
    Close();
}

// The source gives up the descriptor, so its destructor closes nothing; it keeps its waker
// pointer.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), waker_(other.waker_) {}

Socket& Socket::operator=(Socket&& other) noexcept
{
    if (this != &other)
    {
        // The old descriptor must be closed before it is overwritten, or it would leak. The
        // self-assignment test above keeps this from closing the very descriptor being moved.
        Close();
        fd_ = std::exchange(other.fd_, -1);
        waker_ = other.waker_;
    }
    return *this;
}

int Socket::Release() noexcept
{
    return std::exchange(fd_, -1);
}

int Socket::Open()
{
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd_ < 0 ? WinsockError(errno) : 0;
}

int Socket::Bind(const Endpoint& local)
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    const sockaddr_in address = ToSockaddr(local);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return WinsockError(errno);
    return 0;
}

int Socket::Listen(const Endpoint& local, int backlog)
{
    if (const int error = Open(); error != 0)
        return error;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT; it has
    // to be set before Bind to count.
    const int enable = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &enable, sizeof enable) != 0)
    {
        // errno is read before Close, whose own system call could change it.
        const int error = WinsockError(errno);
        Close();
        return error;
    }
    if (const int error = Bind(local); error != 0)
    {
        Close();
        return error;
    }
    if (::listen(fd_, backlog) != 0)
    {
        const int error = WinsockError(errno);
        Close();
        return error;
    }
    return 0;
}

int Socket::StartConnect(const Endpoint& peer)
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    const sockaddr_in address = ToSockaddr(peer);
    int result;
    do
        result = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : WinsockError(errno);
}

int Socket::WaitConnected(Milliseconds timeout)
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    // A pending connection becomes writable when it has either succeeded or failed, so readiness
    // alone says nothing about the outcome; SO_ERROR below does.
    if (const int wait = Wait(POLLOUT, timeout); wait != 0)
        return wait;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return WinsockError(errno);
    return WinsockError(error);
}

int Socket::Connect(const Endpoint& peer, Milliseconds timeout)
{
    // An open socket is kept, so a source address chosen earlier with Bind still applies.
    if (fd_ < 0)
        if (const int error = Open(); error != 0)
            return error;
    const int started = StartConnect(peer);
    // Only a pending connection is waited for; 0 and other errors return at once. A pending one
    // shows here as WSAEWOULDBLOCK because the error table maps EINPROGRESS to it.
    if (started != WSAEWOULDBLOCK)
        return started;
    return WaitConnected(timeout);
}

int Socket::Accept(Socket& client, Endpoint* peer, Milliseconds timeout)
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    const auto deadline = DeadlineAfter(timeout);
    for (;;)
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0)
        {
            // The move assignment closes what client held and gives it the null waker of the
            // temporary, so the waker has to be set afterwards.
            client = Socket(fd);
            client.waker_ = waker_;
            if (peer)
                *peer = FromSockaddr(address);
            return 0;
        }
        // A connection that was reset while it waited in the backlog is no error of ours.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (!WouldBlock(errno))
            return WinsockError(errno);
        // Reached only when no connection is ready, so a zero time-out still picks up one that is
        // already waiting.
        if (const int wait = Wait(POLLIN, Remaining(deadline)); wait != 0)
            return wait;
    }
}

IoResult Socket::Send(std::span<const std::uint8_t> data, Milliseconds timeout)
{
    IoResult result;
    if (fd_ < 0)
    {
        result.error = WSAENOTSOCK;
        return result;
    }
    const auto deadline = DeadlineAfter(timeout);
    while (result.bytes < data.size())
    {
        const ssize_t sent =
            ::send(fd_, data.data() + result.bytes, data.size() - result.bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
        {
            // A partial send moves the start: after 4 of 10 bytes the next call sends 6 from
            // offset 4.
            result.bytes += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (!WouldBlock(errno))
        {
            result.error = WinsockError(errno);
            return result;
        }
        if (const int wait = Wait(POLLOUT, Remaining(deadline)); wait != 0)
        {
            result.error = wait;
            return result;
        }
    }
    return result;
}

IoResult Socket::Send(std::string_view text, Milliseconds timeout)
{
    return Send(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                timeout);
}

IoResult Socket::ReceiveExact(std::span<std::uint8_t> data, Milliseconds timeout)
{
    IoResult result;
    const auto deadline = DeadlineAfter(timeout);
    while (result.bytes < data.size())
    {
        // Each part gets only the time still left, so the time-out covers the waits of the whole
        // block, not of each part.
        const IoResult part = ReceiveSome(data.subspan(result.bytes), Remaining(deadline));
        result.bytes += part.bytes;
        if (!part.ok())
        {
            result.error = part.error;
            result.closed = part.closed;
            return result;
        }
    }
    return result;
}

IoResult Socket::ReceiveSome(std::span<std::uint8_t> data, Milliseconds timeout)
{
    IoResult result;
    if (fd_ < 0)
    {
        result.error = WSAENOTSOCK;
        return result;
    }
    // recv with an empty buffer can return 0, which the code below would take for a closed peer.
    if (data.empty())
        return result;
    const auto deadline = DeadlineAfter(timeout);
    for (;;)
    {
        const ssize_t received = ::recv(fd_, data.data(), data.size(), MSG_DONTWAIT);
        if (received > 0)
        {
            result.bytes = static_cast<std::size_t>(received);
            return result;
        }
        if (received == 0)
        {
            result.closed = true;
            return result;
        }
        if (errno == EINTR)
            continue;
        if (!WouldBlock(errno))
        {
            result.error = WinsockError(errno);
            return result;
        }
        if (const int wait = Wait(POLLIN, Remaining(deadline)); wait != 0)
        {
            result.error = wait;
            return result;
        }
    }
}

int Socket::WaitReadable(Milliseconds timeout) const
{
    return Wait(POLLIN, timeout);
}

int Socket::WaitWritable(Milliseconds timeout) const
{
    return Wait(POLLOUT, timeout);
}

int Socket::Wait(short events, Milliseconds timeout) const
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    pollfd entry{fd_, events, 0};
    // Errors and hang-ups count as ready: the following call reports them.
    return Poll(std::span<pollfd>(&entry, 1), timeout, waker_);
}

int Socket::Shutdown(Direction direction)
{
    if (fd_ < 0)
        return WSAENOTSOCK;
    // Ends one or both directions but keeps the descriptor open; Close is still needed to free it.
    const int how = direction == Direction::Receive ? SHUT_RD : direction == Direction::Send ? SHUT_WR : SHUT_RDWR;
    return ::shutdown(fd_, how) == 0 ? 0 : WinsockError(errno);
}

void Socket::Close() noexcept
{
    // fd_ becomes -1 in the same step, so a later Close or the destructor does not close a number
    // the system may have given to another file.
    if (fd_ >= 0)
        ::close(std::exchange(fd_, -1));
}

Endpoint Socket::LocalEndpoint(int* error) const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // For a closed socket getsockname is skipped and errno would be stale, hence the separate
    // WSAENOTSOCK below.
    const bool ok = fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (error)
        *error = ok ? 0 : fd_ < 0 ? WSAENOTSOCK : WinsockError(errno);
    return ok ? FromSockaddr(address) : Endpoint{};
}

Endpoint Socket::PeerEndpoint(int* error) const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const bool ok = fd_ >= 0 && ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (error)
        *error = ok ? 0 : fd_ < 0 ? WSAENOTSOCK : WinsockError(errno);
    return ok ? FromSockaddr(address) : Endpoint{};
}

} // namespace zrl::net
