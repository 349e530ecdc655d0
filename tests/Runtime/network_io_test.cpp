// The sensor connection endpoint and the protocol byte stream, against real loopback sockets.
#include "Runtime/OPCByteStream.h"
#include "Runtime/ZRLNetworkIO.h"

#include "platform/com/alloc.h"
#include "platform/net/address.h"
#include "platform/net/errors.h"
#include "platform/registry/winerror.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zrl::net::Endpoint;
using zrl::net::Socket;

zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> MakeIO()
{
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
    EXPECT_EQ(zrl::CreateObject(io), S_OK);
    EXPECT_EQ(io->Init(), S_OK);
    return io;
}

DWORD LastError(IZRLNetworkIO* io)
{
    DWORD error = 0xFFFFFFFF;
    EXPECT_EQ(io->GetLastError(&error), S_OK);
    return error;
}

bool Connected(IZRLNetworkIO* io)
{
    BYTE flag = 2;
    EXPECT_EQ(io->IsConnected(&flag), S_OK);
    return flag != 0;
}

TEST(ByteStream, WordOrderOverwriteAndBoundedReads)
{
    COPCByteStream big(0, 1);
    COPCByteStream little(4, 0);
    big.WriteWord(0x1234);
    little.WriteWord(0x1234);
    EXPECT_EQ(big.PeekByteAt(0), 0x12);
    EXPECT_EQ(big.PeekByteAt(1), 0x34);
    EXPECT_EQ(little.PeekByteAt(0), 0x34);
    little.Rewind();
    WORD w = 0;
    ASSERT_TRUE(little.ReadWord(&w));
    EXPECT_EQ(w, 0x1234);

    // Rewinding and writing a shorter content keeps the old tail; Clear empties.
    big.WriteWord(0x5678);
    big.Rewind();
    big.WriteByte(0xAA);
    EXPECT_EQ(big.GetSize(), 4);
    EXPECT_EQ(big.PeekByteAt(3), 0x78);

    // Reads past the content give 0 and leave the position alone.
    big.Seek(3);
    BYTE b = 1;
    EXPECT_TRUE(big.ReadByte(&b));
    EXPECT_FALSE(big.ReadByte(&b));
    EXPECT_EQ(b, 0);
    EXPECT_FALSE(big.ReadWord(&w));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(big.GetPosition(), 4u);
    EXPECT_EQ(big.PeekByteAt(1000), 0);

    COPCByteStream copy(0, 1);
    big.Rewind();
    EXPECT_EQ(copy.CopyFrom(big, 0), 0u);
    EXPECT_EQ(copy.GetSize(), 0);
    EXPECT_EQ(copy.CopyFrom(big, 10), 4u); // stops where the source ends
    EXPECT_EQ(copy.PeekByteAt(0), 0xAA);

    big.Clear();
    EXPECT_EQ(big.GetSize(), 0);
    EXPECT_EQ(big.GetPosition(), 0u);
}

TEST(NetworkIO, AddressFieldIsBounded)
{
    auto io = MakeIO();
    EXPECT_EQ(io->SetAddress(u"127.0.0.1"), S_OK);
    EXPECT_EQ(io->SetAddress(u"255.255.255.255"), S_OK); // exactly 15 characters
    for (const char16_t* bad :
         {u"255.255.255.2550", u"1234567890123456789", u"localhost", u"1.2.3", u"1.2.3.\u00e9", u""})
        EXPECT_EQ(io->SetAddress(bad), E_INVALIDARG);
    EXPECT_EQ(io->SetAddress(nullptr), E_INVALIDARG);
    EXPECT_EQ(io->GetAddressText(), "255.255.255.255");
}

TEST(NetworkIO, ListenerThatCannotBindFailsAndTraces)
{
    Socket holder;
    ASSERT_EQ(holder.Listen(Endpoint{zrl::net::kAnyAddress, 0}), 0);
    auto io = MakeIO();
    std::vector<std::u16string> traces;
    io->SetTraceSink([&](WORD level, const std::u16string& text) {
        EXPECT_GE(level, 200);
        traces.push_back(text);
    });
    io->SetPort(holder.LocalEndpoint().port);
    const HRESULT hr = io->OpenListener();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(hr, HRESULT_FROM_WIN32(WSAEADDRINUSE));
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_NE(traces[0].find(u"WSAEADDRINUSE"), std::u16string::npos);
    EXPECT_EQ(io->Accept(), S_OK); // no socket, no clients
    DWORD count = 1;
    io->GetClientCount(&count);
    EXPECT_EQ(count, 0u);
}

class NetworkIOClient : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(listener.Listen(Endpoint{zrl::net::kLoopbackAddress, 0}), 0);
        io = MakeIO();
        ASSERT_EQ(io->SetAddress(u"127.0.0.1"), S_OK);
        io->SetPort(listener.LocalEndpoint().port);
        io->OpenClient();
        io->SetReadTimeout(50);
        io->SetWriteTimeout(1000);
    }

    // Connects and accepts the peer side.
    void ConnectPeer()
    {
        ASSERT_EQ(io->Connect(), S_OK);
        const std::array<BYTE, 1> ping{0x55};
        DWORD sent = 0;
        ASSERT_EQ(io->Send(1, ping.data(), &sent), S_OK); // completes the pending connection
        ASSERT_EQ(listener.Accept(peer, nullptr, 2000ms), 0);
        std::array<std::uint8_t, 1> got{};
        ASSERT_TRUE(peer.ReceiveExact(got, 2000ms).ok());
    }

    Socket listener;
    Socket peer;
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
};

TEST_F(NetworkIOClient, TransfersTimeOutsAndReconnection)
{
    ConnectPeer();
    EXPECT_TRUE(Connected(io.Get()));
    EXPECT_EQ(io->Connect(), S_OK); // already connected: nothing new
    Socket extra;
    EXPECT_EQ(listener.Accept(extra, nullptr, 0ms), WSAETIMEDOUT);

    std::array<BYTE, 8> buffer{};
    DWORD received = 99;
    // ReceiveBlock: a time-out keeps the connection.
    EXPECT_EQ(io->ReceiveBlock(buffer.data(), 4, &received), E_FAIL);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_TRUE(Connected(io.Get()));

    // A short Receive: E_FAIL with the count.
    io->SetReadTimeout(2000);
    ASSERT_TRUE(peer.Send(std::string_view("ab"), 1000ms).ok());
    EXPECT_EQ(io->Receive(buffer.data(), 4, &received), E_FAIL);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(LastError(io.Get()), 0u);

    // ReceiveAll takes everything that was asked for (split replies: see the Modbus tests).
    ASSERT_TRUE(peer.Send(std::string_view("cdef"), 1000ms).ok());
    EXPECT_EQ(io->ReceiveAll(buffer.data(), 4, &received), S_OK);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "cdef");
    io->SetReadTimeout(50);

    // Receive: a time-out loses the connection; the next Connect opens a new one.
    EXPECT_EQ(io->Receive(buffer.data(), 4, &received), E_FAIL);
    EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_FALSE(Connected(io.Get()));
    ConnectPeer();

    // A peer that closes: last error 0, connection lost.
    peer.Close();
    EXPECT_EQ(io->Receive(buffer.data(), 4, &received), E_FAIL);
    EXPECT_EQ(LastError(io.Get()), 0u);
    EXPECT_FALSE(Connected(io.Get()));
}

TEST_F(NetworkIOClient, ZeroLengthTransfersStillWait)
{
    ConnectPeer();
    DWORD count = 99;
    // Nothing pending: the wait times out; only ReceiveBlock keeps the connection.
    struct Case
    {
        HRESULT (IZRLNetworkIO::*receive)(BYTE*, DWORD, DWORD*);
        bool keepsConnection;
    };
    for (const Case& c : {Case{&IZRLNetworkIO::ReceiveBlock, true}, Case{&IZRLNetworkIO::Receive, false}}) {
        EXPECT_EQ((io.Get()->*c.receive)(nullptr, 0, &count), E_FAIL);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
        EXPECT_EQ(Connected(io.Get()), c.keepsConnection);
    }

    ConnectPeer();
    ASSERT_TRUE(peer.Send(std::string_view("x"), 1000ms).ok());
    io->SetReadTimeout(2000);
    EXPECT_EQ(io->Receive(nullptr, 0, &count), S_OK); // readable; the byte stays for the next read
    EXPECT_TRUE(Connected(io.Get()));
    BYTE b = 0;
    EXPECT_EQ(io->Receive(&b, 1, &count), S_OK);
    EXPECT_EQ(b, 'x');
    EXPECT_EQ(io->Send(0, nullptr, &count), S_OK);
    EXPECT_EQ(LastError(io.Get()), 0u);

    // Without a socket the wait itself fails and the connection counts as lost.
    io->Close();
    EXPECT_TRUE(Connected(io.Get()));
    EXPECT_EQ(io->Send(0, nullptr, &count), E_FAIL);
    EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(WSAENOTSOCK));
    EXPECT_FALSE(Connected(io.Get()));
}

TEST(NetworkIO, SurplusUnlockKeepsOnePermit)
{
    auto io = MakeIO();
    EXPECT_EQ(io->UnlockExclusive(), S_OK); // not held: nothing to release
    EXPECT_EQ(io->LockExclusive(), S_OK);
    auto second = std::async(std::launch::async, [&io] { io->LockExclusive(); });
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(io->UnlockExclusive(), S_OK);
    EXPECT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(io->UnlockExclusive(), S_OK);
}

TEST_F(NetworkIOClient, LocalAddressInNetworkOrder)
{
    ConnectPeer();
    DWORD address = 0;
    ASSERT_EQ(io->GetLocalAddress(&address), S_OK);
    EXPECT_EQ(address, zrl::net::ToNetworkOrder(zrl::net::kLoopbackAddress));
    char* text = nullptr;
    ASSERT_EQ(io->GetLocalAddressText(&text), S_OK);
    EXPECT_STREQ(text, "127.0.0.1");
    CoTaskMemFree(text);
}

TEST(NetworkIO, RefusedConnectionIsReported)
{
    Socket closed;
    ASSERT_EQ(closed.Listen(Endpoint{zrl::net::kLoopbackAddress, 0}), 0);
    const WORD port = closed.LocalEndpoint().port;
    closed.Close();
    auto io = MakeIO();
    io->SetAddress(u"127.0.0.1");
    io->SetPort(port);
    io->SetWriteTimeout(1000);
    const HRESULT hr = io->Connect();
    if (hr == S_FALSE) {
        EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(WSAECONNREFUSED));
    } else {
        // Pending: the first Send learns the outcome.
        ASSERT_EQ(hr, S_OK);
        const BYTE b = 0;
        DWORD sent = 0;
        EXPECT_EQ(io->Send(1, &b, &sent), E_FAIL);
        EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(WSAECONNREFUSED));
        EXPECT_FALSE(Connected(io.Get()));
    }
}

TEST(NetworkIO, ListenerClientTable)
{
    auto io = MakeIO();
    io->SetPort(0);
    // Port 0 picks a free port for the test.
    ASSERT_EQ(io->OpenListener(), S_OK);
    io->SetReadTimeout(0);
    const WORD port = io->GetLocalPort();
    ASSERT_NE(port, 0);

    std::vector<Socket> devices(kZRLMaxClients + 2);
    for (Socket& device : devices)
        ASSERT_EQ(device.Connect(Endpoint{zrl::net::kLoopbackAddress, port}, 2000ms), 0);
    // Accept takes what is pending (loopback connections are complete once connected); the
    // table keeps 100 and closes the surplus.
    EXPECT_EQ(io->Accept(), S_OK);
    DWORD count = 0;
    io->GetClientCount(&count);
    EXPECT_EQ(count, kZRLMaxClients);
    std::array<std::uint8_t, 1> byte{};
    const zrl::net::IoResult surplus = devices.back().ReceiveSome(byte, 2000ms);
    EXPECT_TRUE(surplus.closed || surplus.error == WSAECONNRESET);

    // A silent client: even a zero-length read waits and times out.
    DWORD received = 0;
    EXPECT_EQ(io->ReceiveFromClient(1, nullptr, 0, &received), E_FAIL);
    EXPECT_EQ(LastError(io.Get()), static_cast<DWORD>(ERROR_SEM_TIMEOUT));

    // Client 0 delivers data: its idle count starts again.
    ASSERT_TRUE(devices[0].Send(std::string_view("hello"), 1000ms).ok());
    for (DWORD i = 0; i < kZRLClientIdleLimit; ++i)
        EXPECT_EQ(io->CloseClient(1), E_FAIL);
    EXPECT_EQ(io->CloseClient(1), S_OK); // the 22nd closes the silent client
    io->GetClientCount(&count);
    EXPECT_EQ(count, kZRLMaxClients - 1);

    std::array<BYTE, 16> buffer{};
    io->SetReadTimeout(1000);
    EXPECT_EQ(io->ReceiveFromClient(0, nullptr, 0, &received), S_OK);
    EXPECT_EQ(io->ReceiveFromClient(0, buffer.data(), 5, &received), S_OK);
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(io->ReceiveFromClient(kZRLMaxClients, buffer.data(), 5, &received), E_INVALIDARG);

    EXPECT_EQ(io->Close(), S_OK);
    io->GetClientCount(&count);
    EXPECT_EQ(count, 0u);
}

} // namespace
