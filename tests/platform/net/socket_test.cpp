/*
 * Exercises address conversion, error mapping, sockets and wakers against the real kernel over
 * loopback. Listeners bind to port 0 and ask for the port they were given, so the tests need no
 * fixed free port. Calls report Winsock numbers, with 0 for success, and transfers return the
 * bytes moved, the error and whether the peer closed. Connection supplies a connected pair for the
 * transfer tests, which then close, stall or wake one side and watch the other.
 */
#include "platform/net/address.h"
#include "platform/net/errors.h"
#include "platform/net/poll.h"
#include "platform/net/socket.h"
#include "platform/net/waker.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zrl::net::Endpoint;
using zrl::net::IoResult;
using zrl::net::Socket;
using zrl::net::Waker;

namespace {

constexpr std::uint32_t kLoopback = zrl::net::kLoopbackAddress;

// A writable view of the string's own storage, used as a receive buffer. The string must already
// have its full length and must not be resized while the view is in use.
std::span<std::uint8_t> Bytes(std::string& text)
{
    return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// A listener on 127.0.0.1 with a connected client and the accepted server side.
struct Connection
{
    // Stays open beside the pair, so a test can also wait on a listener that has no connection
    // pending.
    Socket listener;
    Socket client;
    Socket server;
    Endpoint client_seen_from;

    // One thread suffices because the kernel completes the handshake into the backlog before
    // Accept is called. Failures are recorded with EXPECT, as the fatal ASSERT macros cannot be
    // used in a constructor.
    Connection()
    {
        EXPECT_EQ(listener.Listen({kLoopback, 0}), 0);
        EXPECT_EQ(client.Connect(listener.LocalEndpoint(), 2s), 0);
        EXPECT_EQ(listener.Accept(server, &client_seen_from, 2s), 0);
    }
};

} // namespace

TEST(NetAddress, DottedQuadAndNumber)
{
    struct Case
    {
        const char* text;
        std::uint32_t number;
    };
    // The first octet is the most significant: 127 * 2^24 + 1 = 2130706433. The two extremes show
    // that the whole 32-bit range is usable.
    for (const Case& c : {Case{"127.0.0.1", 2130706433u}, Case{"10.0.0.1", 167772161u}, Case{"0.0.0.0", 0u},
                          Case{"255.255.255.255", 0xFFFFFFFFu}, Case{"192.168.1.20", 0xC0A80114u}}) {
        EXPECT_EQ(zrl::net::ParseIpv4(c.text), c.number) << c.text;
        EXPECT_EQ(zrl::net::FormatIpv4(c.number), c.text);
    }
    EXPECT_EQ(zrl::net::ParseIpv4("010.001.0.1"), 0x0A010001u); // decimal, never octal

    // Exactly four decimal parts from 0 to 255 are accepted, with no blanks, signs, hex or
    // trailing text.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1..2.3", " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4",
                            "1234.1.1.1", "0x7f.0.0.1", "a.b.c.d", "1.2.3.4:80"}) {
        EXPECT_FALSE(zrl::net::ParseIpv4(bad)) << bad;
    }

    // sockaddr_in carries the first octet in its first byte.
    const std::uint32_t network = zrl::net::ToNetworkOrder(0x7F000002u);
    std::uint8_t bytes[4];
    // Copying the bytes shows their order in memory, so the check holds on hosts of either byte
    // order.
    std::memcpy(bytes, &network, 4);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[3], 2);
    EXPECT_EQ(zrl::net::FromNetworkOrder(network), 0x7F000002u);
    const sockaddr_in address = zrl::net::ToSockaddr({0x7F000002u, 3246});
    // The port is stored in network order too, whereas Endpoint keeps it in host order.
    EXPECT_EQ(address.sin_port, htons(3246));
    EXPECT_EQ(zrl::net::FromSockaddr(address), (Endpoint{0x7F000002u, 3246}));

    EXPECT_EQ(zrl::net::ParseEndpoint("127.0.0.2:3246"), (Endpoint{0x7F000002u, 3246}));
    EXPECT_EQ(zrl::net::FormatEndpoint({0x7F000002u, 3246}), "127.0.0.2:3246");
    // The port is required, must be a number without trailing text and must fit 16 bits, so 65536
    // is just too large. The address may not be left out either.
    for (const char* bad : {"127.0.0.2", "127.0.0.2:", "127.0.0.2:65536", "127.0.0.2:80x", ":80"}) {
        EXPECT_FALSE(zrl::net::ParseEndpoint(bad)) << bad;
    }
}

TEST(NetErrors, WinsockNumbersAndTexts)
{
    EXPECT_EQ(zrl::net::WinsockError(0), 0);
    // Linux answers a non-blocking connect with EINPROGRESS where Winsock says WSAEWOULDBLOCK.
    // EAGAIN maps to the same number, so callers test for one value.
    EXPECT_EQ(zrl::net::WinsockError(EINPROGRESS), WSAEWOULDBLOCK);
    EXPECT_EQ(zrl::net::WinsockError(EAGAIN), 10035);
    EXPECT_EQ(zrl::net::WinsockError(ETIMEDOUT), 10060);
    EXPECT_EQ(zrl::net::WinsockError(ECONNREFUSED), 10061);
    EXPECT_EQ(zrl::net::WinsockError(ECONNRESET), 10054);
    // Writing to a broken connection counts as a reset, so a caller sees the same error whether it
    // was reading or writing.
    EXPECT_EQ(zrl::net::WinsockError(EPIPE), 10054);
    EXPECT_EQ(zrl::net::WinsockError(ENOTCONN), 10057);
    EXPECT_EQ(zrl::net::WinsockError(EADDRINUSE), 10048);
    // An errno without a socket meaning falls back to a general failure, not to 0, which would
    // read as success.
    EXPECT_EQ(zrl::net::WinsockError(ENOENT), WSASYSCALLFAILURE);
    EXPECT_EQ(zrl::net::ErrorText(WSAECONNREFUSED), "WSAECONNREFUSED: Connection refused");
    EXPECT_EQ(zrl::net::ErrorText(WSAEWOULDBLOCK), "WSAEWOULDBLOCK: Resource temporarily unavailable");
    // An unknown number still appears in the text, so nothing is lost from a message.
    EXPECT_EQ(zrl::net::ErrorText(12345), "socket error 12345");
}

TEST(NetSocket, ConnectToAPortWithoutListenerIsRefused)
{
    // A bound socket that does not listen keeps the port ours and answers SYNs with a reset.
    Socket bound;
    ASSERT_EQ(bound.Open(), 0);
    ASSERT_EQ(bound.Bind({kLoopback, 0}), 0);
    const Endpoint target = bound.LocalEndpoint();

    Socket client;
    // The refusal must arrive as its own error well before the two seconds are over, not as a
    // time-out.
    EXPECT_EQ(client.Connect(target, 2s), WSAECONNREFUSED);

    Socket pending;
    ASSERT_EQ(pending.Open(), 0);
    const int started = pending.StartConnect(target);
    // On loopback the reset may arrive before the call returns, so the refusal may come at once or
    // only from WaitConnected. Both are correct.
    ASSERT_TRUE(started == WSAEWOULDBLOCK || started == WSAECONNREFUSED) << started;
    if (started == WSAEWOULDBLOCK) {
        EXPECT_EQ(pending.WaitConnected(2s), WSAECONNREFUSED);
    }
}

TEST(NetSocket, ConnectTimesOutWhenTheBacklogIsFull)
{
    Socket listener;
    // Nothing is accepted in this test, so the queue stays full once it has filled.
    ASSERT_EQ(listener.Listen({kLoopback, 0}, 0), 0);
    // Linux admits backlog + 1 connections and then drops further SYNs, so a later connect
    // stays pending until its time-out.
    std::vector<Socket> clients(3);
    int timed_out = 0;
    // The sockets live in the vector so that connections already made keep their places in the
    // queue while the next client tries.
    for (Socket& client : clients) {
        const int result = client.Connect(listener.LocalEndpoint(), 100ms);
        ASSERT_TRUE(result == 0 || result == WSAETIMEDOUT) << zrl::net::ErrorText(result);
        // Adds 1 for a time-out and 0 otherwise. Only one is demanded at the end, which leaves
        // room for a kernel that admits one more.
        timed_out += result == WSAETIMEDOUT;
    }
    EXPECT_GE(timed_out, 1);
}

TEST(NetSocket, ListenerOnPortZeroReportsItsPortAndThePeer)
{
    Socket listener;
    ASSERT_EQ(listener.Listen({kLoopback, 0}), 0);
    const Endpoint bound = listener.LocalEndpoint();
    EXPECT_EQ(bound.address, kLoopback);
    EXPECT_NE(bound.port, 0);

    Socket idle;
    Endpoint peer;
    // A time-out of zero asks without waiting; with no client there it is reported as a time-out,
    // not as success with an empty socket.
    EXPECT_EQ(listener.Accept(idle, &peer, 0ms), WSAETIMEDOUT);

    // A client that binds its source address first (as a sensor does) shows it to the listener.
    Socket client;
    ASSERT_EQ(client.Open(), 0);
    ASSERT_EQ(client.Bind({0x7F000003u, 0}), 0);
    ASSERT_EQ(client.Connect(bound, 2s), 0);
    Socket server;
    ASSERT_EQ(listener.Accept(server, &peer, 2s), 0);
    EXPECT_EQ(peer.address, 0x7F000003u);
    EXPECT_EQ(peer, client.LocalEndpoint());
    EXPECT_EQ(server.PeerEndpoint(), client.LocalEndpoint());
    EXPECT_EQ(client.PeerEndpoint(), bound);

    // SO_REUSEADDR: the port can be listened on again at once after the listener closed, even
    // with connections of the old one still open.
    listener.Close();
    Socket again;
    EXPECT_EQ(again.Listen(bound), 0);
    Socket taken;
    // On Linux SO_REUSEADDR does not let two sockets listen on the same address and port at once,
    // so a second live listener is still refused.
    EXPECT_EQ(taken.Listen(bound), WSAEADDRINUSE);
}

TEST(NetSocket, ReceiveExactCollectsASplitSend)
{
    Connection c;
    std::string first = "0123";
    ASSERT_TRUE(c.server.Send(first, 1s).ok());
    std::string buffer(10, '\0');
    // Four of the ten bytes arrive. The time-out does not discard them: they are counted, lie in
    // the buffer and are gone from the socket, so a caller that retries must go on behind them.
    const IoResult partial = c.client.ReceiveExact(Bytes(buffer), 100ms);
    EXPECT_EQ(partial.error, WSAETIMEDOUT);
    EXPECT_EQ(partial.bytes, 4u);
    EXPECT_EQ(buffer.substr(0, 4), "0123");

    // The rest arrives in pieces while the receiver waits.
    auto receiver = std::async(std::launch::async, [&] {
        // Three pieces of four bytes fill the twelve exactly. The expected text starts at "4",
        // since "0123" was consumed by the first call.
        std::string rest(12, '\0');
        const IoResult result = c.client.ReceiveExact(Bytes(rest), 5s);
        return std::make_pair(result, rest);
    });
    for (const char* piece : {"4567", "89ab", "cdef"})
        ASSERT_TRUE(c.server.Send(std::string_view(piece), 1s).ok());
    // Waits for the receiver to finish, so its result can be read without further locking.
    const auto [result, rest] = receiver.get();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.bytes, 12u);
    EXPECT_EQ(rest, "456789abcdef");
}

TEST(NetSocket, ReceiveTimesOutWithoutData)
{
    Connection c;
    std::string buffer(4, '\0');
    const auto start = std::chrono::steady_clock::now();
    const IoResult result = c.client.ReceiveSome(Bytes(buffer), 50ms);
    // Waiting must not end early, for example through a time-out that was rounded down.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(result.error, WSAETIMEDOUT);
    EXPECT_EQ(result.bytes, 0u);
    // Silence and an orderly close both yield zero bytes; the flag and the error tell them apart.
    EXPECT_FALSE(result.closed);
    EXPECT_EQ(c.client.WaitReadable(0ms), WSAETIMEDOUT);
    // The send buffer is empty, so the socket is writable at once even though nothing can be read.
    EXPECT_EQ(c.client.WaitWritable(0ms), 0);
}

TEST(NetSocket, PeerCloseAndReset)
{
    Connection c;
    ASSERT_TRUE(c.server.Send(std::string_view("abc"), 1s).ok());
    c.server.Close();
    std::string buffer(10, '\0');
    const IoResult result = c.client.ReceiveExact(Bytes(buffer), 2s);
    // An orderly close is not an error: the three bytes sent before it are delivered, and the flag
    // explains why fewer than ten came.
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.bytes, 3u);
    // The end of the stream is lasting, so a further receive reports it again.
    EXPECT_TRUE(c.client.ReceiveSome(Bytes(buffer), 2s).closed);

    // An abortive close (linger 0) resets the connection.
    Connection reset;
    // Linger switched on with a time of zero makes close send a reset instead of the normal end of
    // stream.
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(reset.server.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    reset.server.Close();
    const IoResult after_reset = reset.client.ReceiveSome(Bytes(buffer), 2s);
    EXPECT_EQ(after_reset.error, WSAECONNRESET);
    // Once the receive has reported the reset, Linux answers a write with EPIPE and by default
    // SIGPIPE. The test expects the same reset error and a process that survives.
    EXPECT_EQ(reset.client.Send(std::string_view("x"), 1s).error, WSAECONNRESET);
}

TEST(NetSocket, SendTimesOutWhenThePeerDoesNotRead)
{
    Connection c;
    // 32 << 20 is 33554432 bytes, meant to exceed what the socket buffers take, so the send stalls
    // after a part and has to report how much went out.
    const std::vector<std::uint8_t> large(32u << 20, 0x55);
    const IoResult result = c.client.Send(large, 100ms);
    EXPECT_EQ(result.error, WSAETIMEDOUT);
    EXPECT_GT(result.bytes, 0u);
    EXPECT_LT(result.bytes, large.size());
}

TEST(NetSocket, WakerInterruptsBlockedWaits)
{
    // Declared before the connection and therefore destroyed after it: the sockets keep a pointer
    // to the waker.
    Waker waker;
    Connection c;
    c.client.SetWaker(&waker);
    c.listener.SetWaker(&waker);

    auto receiver = std::async(std::launch::async, [&] {
        std::string buffer(4, '\0');
        return c.client.ReceiveSome(Bytes(buffer), 30s);
    });
    auto acceptor = std::async(std::launch::async, [&] {
        Socket client;
        return c.listener.Accept(client, nullptr, 30s);
    });
    const auto start = std::chrono::steady_clock::now();
    // The threads may not be waiting yet. That does no harm, because the waker stays woken until
    // Reset and a wait that starts later returns as well; one call ends both.
    waker.Wake();
    EXPECT_EQ(receiver.get().error, WSAEINTR);
    EXPECT_EQ(acceptor.get(), WSAEINTR);
    // Far below the 30 seconds of the waits, so they were interrupted and did not simply run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(waker.IsWoken());

    // Once reset, waits run to their time-out again, and data still arrives.
    waker.Reset();
    EXPECT_FALSE(waker.IsWoken());
    std::string buffer(1, '\0');
    EXPECT_EQ(c.client.ReceiveSome(Bytes(buffer), 10ms).error, WSAETIMEDOUT);
    ASSERT_TRUE(c.server.Send(std::string_view("z"), 1s).ok());
    EXPECT_TRUE(c.client.ReceiveExact(Bytes(buffer), 2s).ok());
    EXPECT_EQ(buffer, "z");

    // Poll over several sockets reports the ready one.
    ASSERT_TRUE(c.client.Send(std::string_view("q"), 1s).ok());
    // The listener's only connection was accepted long ago, so it has nothing to report, while the
    // server side has one byte to read.
    pollfd entries[2] = {{c.listener.Handle(), POLLIN, 0}, {c.server.Handle(), POLLIN, 0}};
    // Returns 0 when an entry is ready, unlike the system's poll, which returns a count; which one
    // it is must be read from revents.
    EXPECT_EQ(zrl::net::Poll(entries, 2s, &waker), 0);
    EXPECT_EQ(entries[0].revents, 0);
    EXPECT_NE(entries[1].revents & POLLIN, 0);
}
