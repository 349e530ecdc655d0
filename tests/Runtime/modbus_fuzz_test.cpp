// Random and truncated replies must never crash the Modbus reply path or leave stale values.
// Bounded iteration counts and a fixed seed keep the run short and repeatable; run it under the
// address sanitizer.
#include "Runtime/ZRLModbus.h"

#include "platform/net/address.h"
#include "platform/net/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Picked by rng() % 4, so the modulus in both tests has to follow the length of this array.
constexpr LONG kLocationTypes[] = {kZRLCoils, kZRLDiscreteInputs, kZRLInputRegisters, kZRLHoldingRegisters};

// Grants every request, so device state never holds an exchange back. IsAvailable answers 1 and
// not S_OK, because S_OK is 0 and zero stands for a suspended device.
class OpenGate final : public IZRLModbusDeviceGate
{
public:
    HRESULT AcquireExclusive() override { return S_OK; }
    HRESULT IsAvailable() override { return 1; }
    HRESULT ReportTimeout(BOOL) override { return S_OK; }
    HRESULT ReleaseExclusive() override { return S_OK; }
};

// Decodes at random addresses and checks that nothing but zeros comes out of a failed decode.
void DecodeEverywhere(const ZRLModbusResponse& response, std::mt19937& rng)
{
    // Large enough for the biggest draw below: n is at most 129 registers, and n * 16 is at most
    // 2064 bits.
    std::vector<WORD> registers(300);
    std::vector<DWORD> bits(2100);
    FILETIME ts{};
    WORD quality = 0;
    for (int i = 0; i < 8; ++i) {
        // Lands between 4 below the start of the reply and 255 above it, so ranges before, inside
        // and past the reply all occur. The cast wraps at the ends of the WORD range.
        const WORD address = static_cast<WORD>(response.GetStart() + static_cast<int>(rng() % 260) - 4);
        const DWORD n = rng() % 130;
        // The filler exposes a register that a failed or bad-quality decode leaves unwritten,
        // since only zeros are accepted then.
        std::fill(registers.begin(), registers.end(), 0xDEAD);
        const HRESULT hr = response.DecodeRegisters(address, n, rng() % 2, &ts, &quality, registers.data());
        ASSERT_TRUE(hr == S_OK || hr == E_FAIL);
        // 192 is the OPC good quality; a decode can return S_OK and still report bad data through
        // the quality alone.
        if (hr == E_FAIL || quality != 192) {
            for (DWORD k = 0; k < n; ++k)
                ASSERT_EQ(registers[k], 0);
        }
        // 7 is no valid bit value, so an element left unwritten fails the check below, whether the
        // decode succeeded or not.
        std::fill(bits.begin(), bits.end(), 7u);
        const HRESULT bitsResult = response.DecodeBits(address, n * 16, &ts, &quality, bits.data());
        ASSERT_TRUE(bitsResult == S_OK || bitsResult == E_FAIL);
        for (DWORD k = 0; k < n * 16; ++k)
            ASSERT_LE(bits[k], 1u);
    }
}

TEST(ModbusFuzz, RandomFramesThroughTheDecoder)
{
    std::mt19937 rng(20261217);
    for (int iteration = 0; iteration < 4000; ++iteration) {
        const LONG type = kLocationTypes[rng() % 4];
        // Values above 65535 wrap in the cast, for example 70000 becomes 4464, so start 0 can
        // occur as well.
        const WORD start = static_cast<WORD>(1 + rng() % 70000);
        const WORD count = static_cast<WORD>(1 + rng() % 130);
        ZRLModbusResponse response(kZRLReadRequest, type, start, count, static_cast<BYTE>(rng() % 3));
        // This is the response's own buffer; filling it by hand takes the place of receiving from
        // a socket.
        COPCByteStream& frame = response.GetFrame();
        const std::size_t size = rng() % 300;
        const bool plausible = rng() % 2 == 0;
        for (std::size_t i = 0; i < size; ++i)
            frame.WriteByte(static_cast<BYTE>(rng()));
        if (plausible && size >= 9) {
            // A header whose length matches, so the PDU reaches the decoder.
            frame.GetData()[4] = static_cast<BYTE>((size - 6) >> 8);
            // The length counts what follows the first six bytes: a frame of 299 bytes announces
            // 293, stored as 0x01 and 0x25.
            frame.GetData()[5] = static_cast<BYTE>((size - 6) & 0xFF);
            // Byte 7 is the function code: 3 reads holding registers, and 0x83 is the same code
            // with the exception bit set.
            frame.GetData()[7] = static_cast<BYTE>(rng() % 2 ? 3 : 0x83);
        }
        LONG error = 0;
        const HRESULT unwrapped = UnwrapFrame(frame, response.GetPDU(), &error);
        ASSERT_TRUE(unwrapped == S_OK || (unwrapped == S_FALSE && (error == 1 || error == 2)));
        // About one response in five gets a status from 0 to 4, so decoding is also tried on
        // exchanges marked as failed.
        response.SetStatus(rng() % 5 == 0 ? static_cast<LONG>(rng() % 5) : kZRLStatusOk);
        // Runs even when the frame was rejected, because a caller may still decode such a response
        // and must then get zeros.
        DecodeEverywhere(response, rng);
    }
}

// A peer that answers each request with a damaged reply (bytes changed, cut, extended or
// replaced), then closes: the whole exchange path sees every kind of bad input.
TEST(ModbusFuzz, DamagedRepliesOverASocket)
{
    zrl::net::Socket listener;
    // Port 0 lets the system choose a free port, which is read back on the next line for the
    // client.
    ASSERT_EQ(listener.Listen(zrl::net::Endpoint{zrl::net::kLoopbackAddress, 0}), 0);
    const WORD port = listener.LocalEndpoint().port;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        std::mt19937 rng(4711);
        while (!stop) {
            zrl::net::Socket connection;
            // The short wait brings the loop back to the stop flag when no client connects;
            // otherwise join could block forever.
            if (listener.Accept(connection, nullptr, 200ms) != 0)
                continue;
            // A read request is always 12 bytes: seven of header, the function code, two of
            // address and two of quantity.
            std::vector<std::uint8_t> request(12);
            if (!connection.ReceiveExact(request, 1000ms).ok())
                continue;
            const BYTE function = request[7];
            const WORD count = static_cast<WORD>((request[10] << 8) | request[11]);
            // Functions 1 and 2 return bits packed eight to a byte, so 10 bits need 2 bytes; the
            // other reads return two bytes per register.
            const std::size_t byteCount = function <= 2 ? (count + 7u) / 8u : 2u * count;
            std::vector<std::uint8_t> reply{
                request[0], request[1], 0, 0, 0, 0, request[6], function, static_cast<std::uint8_t>(byteCount)};
            for (std::size_t i = 0; i < byteCount; ++i)
                reply.push_back(static_cast<std::uint8_t>(rng()));
            // Filled in before the damage is applied, so a cut or extended reply announces a
            // length that no longer fits.
            reply[4] = static_cast<std::uint8_t>((reply.size() - 6) >> 8);
            reply[5] = static_cast<std::uint8_t>((reply.size() - 6) & 0xFF);
            switch (rng() % 5) {
            case 0:
                break;
            case 1:
                reply[rng() % reply.size()] = static_cast<std::uint8_t>(rng());
                break;
            case 2:
                // The new size is below the old one, so at least one byte is lost and possibly all
                // of them.
                reply.resize(rng() % reply.size());
                break;
            case 3:
                for (std::size_t i = rng() % 40; i > 0; --i)
                    reply.push_back(static_cast<std::uint8_t>(rng()));
                break;
            default:
                reply.resize(rng() % 300);
                for (auto& b : reply)
                    b = static_cast<std::uint8_t>(rng());
            }
            connection.Send(std::span<const std::uint8_t>(reply), 1000ms);
        }
    });

    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
    ASSERT_EQ(zrl::CreateObject(io), S_OK);
    io->Init();
    io->SetAddress(u"127.0.0.1");
    io->SetPort(port);
    ZRLModbusDeviceSettings device;
    device.unit = 1;
    // Limits how long an incomplete reply can delay each of the 150 rounds.
    device.readTimeout = 200;
    device.writeTimeout = 1000;
    device.suspendBeforeRead = 0;
    OpenGate gate;
    std::mt19937 rng(99);
    int good = 0;
    for (int iteration = 0; iteration < 150; ++iteration) {
        const LONG type = kLocationTypes[rng() % 4];
        const WORD count = static_cast<WORD>(1 + rng() % 120);
        ZRLModbusRequest request(kZRLReadRequest, type, static_cast<WORD>(1 + rng() % 1000), count);
        ASSERT_EQ(request.BuildReadRequest(1), S_OK);
        std::unique_ptr<ZRLModbusResponse> response;
        const HRESULT hr = request.Perform(device, &gate, io.Get(), &response);
        ASSERT_TRUE(hr == S_OK || hr == S_FALSE);
        // A failed exchange still hands back a response that carries the reason, so this holds for
        // S_FALSE too.
        ASSERT_TRUE(response);
        ASSERT_GE(response->GetStatus(), kZRLStatusOk);
        ASSERT_LE(response->GetStatus(), kZRLStatusFrameError);
        if (response->GetStatus() == kZRLStatusOk && response->HasValues())
            ++good;
        DecodeEverywhere(*response, rng);
        // The peer closes after every reply: start the next exchange on a new connection.
        io->ClearConnected();
    }
    // Must be set before the join, since the peer thread leaves its loop only on this flag.
    stop = true;
    peer.join();
    EXPECT_GT(good, 0); // the undamaged replies still decode
}

} // namespace
