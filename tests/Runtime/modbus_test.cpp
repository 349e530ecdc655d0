// Modbus/TCP requests and replies against the simulated sensor (libmodbus as the peer).
#include "Runtime/ZRLItemNode.h"
#include "Runtime/ZRLModbus.h"

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/net/address.h"
#include "platform/net/errors.h"
#include "platform/opc/opc_quality.h"
#include "platform/registry/winerror.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using zrl::test::Fault;
using zrl::test::SensorSimulator;

// Shows up as byte 6 of a logged frame and as the first byte of a request PDU in the checks below.
constexpr BYTE kUnit = 7;

// The device state as the exchange sees it, recording what it is told.
class TestGate final : public IZRLModbusDeviceGate
{
public:
    HRESULT AcquireExclusive() override
    {
        ++acquired;
        return S_OK;
    }
    // Zero means suspended and 1 means ready, so the answer is a number and not a success code.
    HRESULT IsAvailable() override { return suspended ? 0 : 1; }
    // Keeps one entry per report, so the tests can check both how many exchanges were reported and
    // how each one ended.
    HRESULT ReportTimeout(BOOL timedOut) override
    {
        reports.push_back(timedOut);
        return S_OK;
    }
    HRESULT ReleaseExclusive() override
    {
        ++released;
        return S_OK;
    }

    bool suspended = false;
    int acquired = 0;
    int released = 0;
    std::vector<BOOL> reports;
};

// Connects a real ZRLNetworkIO to a simulated sensor. Read builds a request and passes it to Run,
// which performs it against the gate; Registers then decodes the response. The device settings and
// the gate are plain members, so a test can change a timeout or suspend the device between two
// requests.
class ModbusFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SensorSimulator::Options options;
        options.address = "";
        options.text = false;
        sim = std::make_unique<SensorSimulator>(options);
        sim->Start();
        ASSERT_EQ(zrl::CreateObject(io), S_OK);
        io->Init();
        const std::string address = zrl::net::FormatIpv4(sim->AddressNumber());
        // The address text is plain ASCII digits and dots, so widening it character by character
        // gives correct UTF-16.
        ASSERT_EQ(io->SetAddress(std::u16string(address.begin(), address.end()).c_str()), S_OK);
        io->SetPort(sim->ModbusPort());
        // Makes no connection by itself: the suspended device test still counts zero accepted
        // connections after this call.
        io->OpenClient();
        device.unit = kUnit;
        device.readTimeout = 2000;
        device.writeTimeout = 2000;
        device.suspendBeforeRead = 0;
    }

    // Checks after every exchange, failed ones included, that each acquire of the gate was matched
    // by a release. A socket failure is expected as S_FALSE, while a request that was not sent
    // still gives S_OK.
    std::unique_ptr<ZRLModbusResponse> Run(ZRLModbusRequest& request, HRESULT expected = S_OK)
    {
        std::unique_ptr<ZRLModbusResponse> response;
        EXPECT_EQ(request.Perform(device, &gate, io.Get(), &response), expected);
        EXPECT_EQ(gate.acquired, gate.released);
        return response;
    }

    // The start is one-based as in item addresses; the frame carries start - 1, so register 1 is
    // address 0 in the simulator.
    std::unique_ptr<ZRLModbusResponse> Read(LONG locationType, WORD start, WORD count, HRESULT expected = S_OK)
    {
        ZRLModbusRequest request(kZRLReadRequest, locationType, start, count);
        EXPECT_EQ(request.BuildReadRequest(kUnit), S_OK);
        return Run(request, expected);
    }

    // Expects S_OK even for bad data: a range inside the request decodes, and only the quality
    // tells whether the values count. The fillers 0xEEEE and 1 reveal outputs that were never
    // written.
    std::vector<WORD> Registers(const ZRLModbusResponse& response, WORD address, DWORD n, WORD expectedQuality,
                                BOOL reverse = FALSE)
    {
        std::vector<WORD> values(n, 0xEEEE);
        FILETIME ts{};
        WORD quality = 1;
        EXPECT_EQ(response.DecodeRegisters(address, n, reverse, &ts, &quality, values.data()), S_OK);
        EXPECT_EQ(quality, expectedQuality);
        return values;
    }

    std::unique_ptr<SensorSimulator> sim;
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> io;
    ZRLModbusDeviceSettings device;
    TestGate gate;
};

TEST_F(ModbusFixture, ReadRequestFramesAndNumberedTransactions)
{
    sim->SetHoldingRegisters(0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0001});
    auto first = Read(kZRLHoldingRegisters, 1, 10);
    auto second = Read(kZRLHoldingRegisters, 1, 10);
    ASSERT_TRUE(sim->WaitForModbusRequests(2, 2000ms));
    const auto log = sim->ModbusRequests();
    ASSERT_EQ(log.size(), 2u);
    // The first two bytes are the transaction number, which is compared separately, so they are
    // left out here.
    const std::vector<std::uint8_t> tail(log[0].raw.begin() + 2, log[0].raw.end());
    // Protocol 0, then length 6 for what follows: unit, function 3, address 0 for register 1, and
    // quantity 10.
    EXPECT_EQ(tail, (std::vector<std::uint8_t>{0, 0, 0, 6, kUnit, 3, 0, 0, 0, 10}));
    EXPECT_NE(log[0].transaction_id, log[1].transaction_id);
    // Both requests share one connection, which stays open after a good exchange.
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 1u);

    EXPECT_EQ(first->GetStatus(), kZRLStatusOk);
    EXPECT_EQ(Registers(*first, 1, 10, OPC_QUALITY_GOOD), (std::vector<WORD>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1}));
    // Reversing mirrors the bits within the word, so 0x0001 in register 10 comes out as 0x8000.
    EXPECT_EQ(Registers(*first, 10, 1, OPC_QUALITY_GOOD, TRUE), (std::vector<WORD>{0x8000}));
    // Each exchange reports once, and FALSE says that the device answered.
    EXPECT_EQ(gate.reports, (std::vector<BOOL>{FALSE, FALSE}));
}

TEST_F(ModbusFixture, EveryLocationTypeIsRead)
{
    // Zero-based in the simulator: this is input register 100 of the request below.
    sim->SetInputRegister(99, 0xBEEF);
    sim->SetCoil(4, true);
    sim->SetCoil(12, true);
    sim->SetDiscreteInput(0, true);
    auto input = Read(kZRLInputRegisters, 100, 1);
    EXPECT_EQ(Registers(*input, 100, 1, OPC_QUALITY_GOOD), (std::vector<WORD>{0xBEEF}));

    auto coils = Read(kZRLCoils, 1, 20);
    // The filler 9 is no bit value, so a position the decoder skipped cannot pass for an off coil.
    std::vector<DWORD> bits(20, 9);
    FILETIME ts{};
    WORD quality = 0;
    ASSERT_EQ(coils->DecodeBits(1, 20, &ts, &quality, bits.data()), S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_GOOD);
    for (DWORD i = 0; i < 20; ++i)
        EXPECT_EQ(bits[i], (i == 4 || i == 12) ? 1u : 0u) << i;
    // Coil 13 has offset 12 from the start of the reply, which is bit 4 of the second data byte,
    // so decoding must work from the middle of a byte.
    ASSERT_EQ(coils->DecodeBits(13, 1, &ts, &quality, bits.data()), S_OK);
    EXPECT_EQ(bits[0], 1u);

    auto inputs = Read(kZRLDiscreteInputs, 1, 3);
    // Decodes fewer bits than were read; a range only has to lie within the reply.
    ASSERT_EQ(inputs->DecodeBits(1, 2, &ts, &quality, bits.data()), S_OK);
    EXPECT_EQ(bits[0], 1u);
    EXPECT_EQ(bits[1], 0u);

    const auto log = sim->ModbusRequests();
    ASSERT_EQ(log.size(), 3u);
    // Each location type has its own function code: 4 for input registers, 1 for coils and 2 for
    // discrete inputs.
    EXPECT_EQ(log[0].function, 4);
    EXPECT_EQ(log[0].address, 99);
    EXPECT_EQ(log[1].function, 1);
    EXPECT_EQ(log[2].function, 2);
}

TEST_F(ModbusFixture, WriteRequestsOfEveryShape)
{
    // One coil on and off: function 5 with 0xFF00 / 0x0000.
    ZRLModbusRequest coil(kZRLWriteRequest, kZRLCoils, 3, 1);
    ASSERT_EQ(coil.BuildWriteRequest(kUnit), S_OK);
    // A DWORD with all bits set counts as on and must become 0xFF00 in the frame, not a truncated
    // 0xFFFF.
    const DWORD on = 0xFFFFFFFF;
    const DWORD off = 0;
    ASSERT_EQ(coil.EncodeCoils(3, 1, &on), S_OK);
    Run(coil);
    EXPECT_TRUE(sim->Coil(2));
    // The request object can be reused, but its value has to be encoded again because an exchange
    // clears the data area.
    ASSERT_EQ(coil.EncodeCoils(3, 1, &off), S_OK);
    Run(coil);
    EXPECT_FALSE(sim->Coil(2));

    // Coils 1 to 10: function 15, quantity 10, byte count 2, least significant bit first.
    ZRLModbusRequest coils(kZRLWriteRequest, kZRLCoils, 1, 10);
    ASSERT_EQ(coils.BuildWriteRequest(kUnit), S_OK);
    const std::vector<DWORD> pattern{1, 0, 1, 1, 0, 0, 0, 0, 1, 1};
    // Two items fill one request piece by piece. The second covers coils 5 to 10 and so crosses
    // from the first data byte into the second.
    ASSERT_EQ(coils.EncodeCoils(1, 4, pattern.data()), S_OK);
    ASSERT_EQ(coils.EncodeCoils(5, 6, pattern.data() + 4), S_OK);
    Run(coils);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(sim->Coil(i), pattern[i] != 0) << i;

    // One register: function 6; three registers: function 16, byte count 6.
    ZRLModbusRequest one(kZRLWriteRequest, kZRLHoldingRegisters, 20, 1);
    ASSERT_EQ(one.BuildWriteRequest(kUnit), S_OK);
    const WORD value = 0xCAFE;
    ASSERT_EQ(one.EncodeRegisters(20, 1, &value), S_OK);
    Run(one);
    ZRLModbusRequest three(kZRLWriteRequest, kZRLHoldingRegisters, 30, 3);
    ASSERT_EQ(three.BuildWriteRequest(kUnit), S_OK);
    const std::array<WORD, 3> values{0x0102, 0x0304, 0x0506};
    ASSERT_EQ(three.EncodeRegisters(30, 3, values.data()), S_OK);
    Run(three);
    EXPECT_EQ(sim->HoldingRegister(19), 0xCAFE);
    // Register 30 of the request is address 29 on the device, and the third value therefore lies
    // at 31.
    EXPECT_EQ(sim->HoldingRegister(29), 0x0102);
    EXPECT_EQ(sim->HoldingRegister(31), 0x0506);

    const auto log = sim->ModbusRequests();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[0].function, 5);
    EXPECT_EQ(log[0].value, 0xFF00);
    EXPECT_EQ(log[1].value, 0x0000);
    EXPECT_EQ(log[2].function, 15);
    EXPECT_EQ(log[2].count, 10);
    // Offset 12 follows seven header bytes, the function code, two bytes of address and two of
    // quantity.
    EXPECT_EQ(log[2].raw[12], 2); // byte count
    // Coils 1 to 8 are 1,0,1,1,0,0,0,0 with the first in bit 0: 1 + 4 + 8 = 0x0D. Coils 9 and 10
    // are both on, which gives 0x03 in the next byte.
    EXPECT_EQ(log[2].raw[13], 0x0D);
    EXPECT_EQ(log[2].raw[14], 0x03);
    EXPECT_EQ(log[3].function, 6);
    EXPECT_EQ(log[4].function, 16);
    EXPECT_EQ(log[4].count, 3);
    EXPECT_EQ(log[4].raw[12], 6);
}

TEST_F(ModbusFixture, WriteWithAnUnencodedValueIsNotSent)
{
    sim->SetHoldingRegisters(9, {0x1111, 0x2222, 0x3333});
    ZRLModbusRequest request(kZRLWriteRequest, kZRLHoldingRegisters, 10, 3);
    ASSERT_EQ(request.BuildWriteRequest(kUnit), S_OK);
    // Copies the PDU afresh on each call, so the same check works before and after an exchange.
    auto pdu = [&request] {
        return std::vector<BYTE>(request.GetPDU().GetBytes().begin(), request.GetPDU().GetBytes().end());
    };
    // Before any value is encoded every register holds the marker word 0xEFAB.
    const std::vector<BYTE> prepared{kUnit, 16, 0, 9, 0, 3, 6, 0xEF, 0xAB, 0xEF, 0xAB, 0xEF, 0xAB};
    EXPECT_EQ(pdu(), prepared);

    // Only part of the request encoded: nothing goes out, no filler reaches the device.
    const std::array<WORD, 3> values{0xAAAA, 0xBBBB, 0xCCCC};
    // Covers registers 10 and 11 and leaves 12 with its marker, which is enough to hold the whole
    // request back.
    ASSERT_EQ(request.EncodeRegisters(10, 2, values.data()), S_OK);
    auto partial = Run(request);
    EXPECT_EQ(partial->GetStatus(), kZRLStatusNotSent);
    EXPECT_EQ(partial->GetQuality(), OPC_QUALITY_BAD);

    // An item whose encoding failed stops the whole request.
    ASSERT_EQ(request.EncodeRegisters(10, 3, values.data()), S_OK);
    // Register 12 was encoded a moment ago, yet the mark overrides that, so a failed item cannot
    // go out with an older value.
    request.MarkEncodeFailed(12, 1);
    EXPECT_EQ(Run(request)->GetStatus(), kZRLStatusNotSent);

    // A complete request goes out once; the next execution must encode again (no stale values).
    ASSERT_EQ(request.EncodeRegisters(10, 3, values.data()), S_OK);
    EXPECT_EQ(Run(request)->GetStatus(), kZRLStatusOk);
    EXPECT_EQ(pdu(), prepared); // the data area is as prepared again after the exchange
    // Without new values the request is not sent again; otherwise a later cycle would repeat old
    // data or write the marker to the device.
    EXPECT_EQ(Run(request)->GetStatus(), kZRLStatusNotSent);

    // Four runs were made, and only the complete one reached the simulator.
    ASSERT_EQ(sim->ModbusRequests().size(), 1u);
    EXPECT_EQ(sim->HoldingRegister(9), 0xAAAA);
    EXPECT_EQ(sim->HoldingRegister(11), 0xCCCC);
    EXPECT_EQ(gate.reports.size(), 1u); // requests not sent are no exchanges
    // The request covers registers 10 to 12, so 13 is the first one outside it.
    EXPECT_EQ(request.EncodeRegisters(13, 1, values.data()), E_FAIL);
    EXPECT_EQ(request.EncodeRegisters(11, 3, values.data()), E_FAIL); // would run past the request

    ZRLModbusRequest single(kZRLWriteRequest, kZRLHoldingRegisters, 20, 1);
    ASSERT_EQ(single.BuildWriteRequest(kUnit), S_OK);
    // Function 6 carries neither quantity nor byte count, so the marker follows directly after
    // address 19.
    EXPECT_EQ(std::vector<BYTE>(single.GetPDU().GetBytes().begin(), single.GetPDU().GetBytes().end()),
              (std::vector<BYTE>{kUnit, 6, 0, 19, 0xEF, 0xAB}));
}

// Item values of every Modbus type go through the item codec and the requests to the device
// and back, with the registers on the device checked in between.
TEST_F(ModbusFixture, EveryModbusTypeWrittenAndReadBack)
{
    // One row per type: the value is encoded and written, or set on the device directly, then
    // compared as raw registers and finally read back and decoded.
    struct Case
    {
        const char* name;
        ZRLItemAddress address;
        ZRLVectorShape shape;
        std::function<void(VARIANT&)> make; // empty: read only, the registers are set on the device
        // In ascending address order: the expected result for a written case, the input for a
        // read-only one.
        std::vector<WORD> wire;
        std::function<void(const VARIANT&)> check;
    };
    auto item = [](LONG type, WORD count) {
        ZRLItemAddress a;
        a.locationType = kZRLHoldingRegisters;
        a.modbusType = type;
        a.registerCount = count;
        return a;
    };
    auto withField = [](ZRLItemAddress a, BYTE number, BYTE count) {
        a.bitField = 1;
        // Bit 0 is the lowest. Number 4 with count 1 selects 0x0010; number 4 with count 3 selects
        // bits 4 to 6, so 0x00F0 decodes to 7 although bit 7 is set as well.
        a.bitNumber = number;
        a.bitCount = count;
        return a;
    };
    auto swapped = [](ZRLItemAddress a) {
        // Puts the high word first: 65538 is 0x00010002 and travels as 0x0001, 0x0002. Without the
        // swap the low word comes first.
        a.wordSwap = 1;
        return a;
    };
    auto stringItem = [&] {
        ZRLItemAddress a = item(kZRLModbusString, 2);
        // Four characters at two per register fill the two registers exactly.
        a.dataLength = 4;
        return a;
    };
    auto vector = [](LONG count) { return ZRLVectorShape{TRUE, 0, count}; };
    auto array = [](VARTYPE vt, std::vector<LONG> values) {
        // The values are captured by copy because the returned function runs long after this call
        // has ended.
        return [vt, values](VARIANT& v) {
            SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(values.size()));
            for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
                const SHORT s16 = static_cast<SHORT>(values[i]);
                const LONG s32 = values[i];
                // The array copies as many bytes as its element type has, so VT_I2 needs a pointer
                // to a SHORT and VT_I4 one to a LONG.
                SafeArrayPutElement(sa, &i, vt == VT_I2 ? static_cast<const void*>(&s16) : &s32);
            }
            v.vt = static_cast<VARTYPE>(VT_ARRAY | vt);
            // The variant owns the array from here on, and VariantClear in the loop frees it.
            v.parray = sa;
        };
    };
    auto elements = [](VARTYPE vt, std::vector<LONG> expected) {
        return [vt, expected](const VARIANT& v) {
            ASSERT_EQ(v.vt, VT_ARRAY | vt);
            ASSERT_EQ(zrl::SafeArrayElementCount(v.parray), expected.size());
            for (LONG i = 0; i < static_cast<LONG>(expected.size()); ++i) {
                LONG got = 0;
                SHORT s16 = 0;
                // Reads into a variable of the matching width, since a SHORT stored into the LONG
                // would lose its sign: -1 would read as 65535.
                SafeArrayGetElement(v.parray, &i, vt == VT_I2 ? static_cast<void*>(&s16) : &got);
                EXPECT_EQ(vt == VT_I2 ? s16 : got, expected[i]) << i;
            }
        };
    };
    const ZRLVectorShape scalar{};
    const std::vector<Case> cases{
        {"BOOL",
         item(kZRLModbusBool, 1),
         scalar,
         [](VARIANT& v) {
             // A boolean without a bit field takes the whole register, and true is written as all
             // ones.
             v.vt = VT_BOOL;
             v.boolVal = VARIANT_TRUE;
         },
         {0xFFFF},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_BOOL);
             EXPECT_EQ(v.boolVal, VARIANT_TRUE);
         }},
        {"BOOL bit field",
         withField(item(kZRLModbusBool, 1), 4, 1),
         scalar,
         nullptr,
         {0x0010},
         [](const VARIANT& v) { EXPECT_EQ(v.boolVal, VARIANT_TRUE); }},
        {"INT",
         item(kZRLModbusInt, 1),
         scalar,
         [](VARIANT& v) {
             // Negative numbers travel as two's complement, so -2 is 0xFFFE.
             v.vt = VT_I2;
             v.iVal = -2;
         },
         {0xFFFE},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_I2);
             EXPECT_EQ(v.iVal, -2);
         }},
        {"UINT",
         item(kZRLModbusUInt, 1),
         scalar,
         [](VARIANT& v) {
             // An unsigned 16-bit value needs the wider VT_I4, as 65535 does not fit the signed
             // VT_I2.
             v.vt = VT_I4;
             v.lVal = 65535;
         },
         {0xFFFF},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_I4);
             EXPECT_EQ(v.lVal, 65535);
         }},
        {"UINT bit field",
         withField(item(kZRLModbusUInt, 1), 4, 3),
         scalar,
         nullptr,
         {0x00F0},
         [](const VARIANT& v) { EXPECT_EQ(v.lVal, 7); }},
        {"DINT",
         item(kZRLModbusDInt, 2),
         scalar,
         [](VARIANT& v) {
             // 131073 is 2 * 65536 + 1, so the low word 1 goes into the first register and the
             // high word 2 into the second.
             v.vt = VT_I4;
             v.lVal = 131073;
         },
         {0x0001, 0x0002},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_I4);
             EXPECT_EQ(v.lVal, 131073);
         }},
        {"DINT word swap",
         swapped(item(kZRLModbusDInt, 2)),
         scalar,
         [](VARIANT& v) {
             // The same number as in the row before, now with the high word first; the decoded
             // value must not change.
             v.vt = VT_I4;
             v.lVal = 131073;
         },
         {0x0002, 0x0001},
         [](const VARIANT& v) { EXPECT_EQ(v.lVal, 131073); }},
        {"UDINT",
         item(kZRLModbusUDInt, 2),
         scalar,
         [](VARIANT& v) {
             // An unsigned 32-bit value goes beyond VT_I4, and a double holds 4294967295 exactly.
             v.vt = VT_R8;
             v.dblVal = 4294967295.0;
         },
         {0xFFFF, 0xFFFF},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_R8);
             EXPECT_EQ(v.dblVal, 4294967295.0);
         }},
        {"REAL",
         item(kZRLModbusReal, 2),
         scalar,
         [](VARIANT& v) {
             // 1.5f has the bit pattern 0x3FC00000, so its low word 0x0000 comes first.
             v.vt = VT_R4;
             v.fltVal = 1.5f;
         },
         {0x0000, 0x3FC0},
         [](const VARIANT& v) {
             EXPECT_EQ(v.vt, VT_R4);
             EXPECT_EQ(v.fltVal, 1.5f);
         }},
        {"STRING",
         stringItem(),
         scalar,
         [](VARIANT& v) {
             // The first character takes the high byte, so "AB" is 0x4142, and the unused register
             // is filled with spaces, 0x20 each.
             v.vt = VT_BSTR;
             v.bstrVal = SysAllocStringLen(u"AB", 2);
         },
         {0x4142, 0x2020},
         [](const VARIANT& v) {
             ASSERT_EQ(v.vt, VT_BSTR);
             // Only the written characters are compared, so the check does not depend on whether
             // the padding is kept when reading.
             EXPECT_EQ(zrl::BstrView(v.bstrVal).substr(0, 2), u"AB");
         }},
        {"INT vector",
         item(kZRLModbusInt, 3),
         vector(3),
         array(VT_I2, {1, -1, 3}),
         {1, 0xFFFF, 3},
         elements(VT_I2, {1, -1, 3})},
        {"DINT vector swapped",
         swapped(item(kZRLModbusDInt, 4)),
         vector(2),
         array(VT_I4, {65538, -1}),
         {0x0001, 0x0002, 0xFFFF, 0xFFFF},
         elements(VT_I4, {65538, -1})},
    };
    WORD start = 100;
    // Taken by copy, because the starting address is filled in for each row while the table itself
    // is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        c.address.startingAddress = start;
        const WORD count = c.address.registerCount;
        if (c.make) {
            VARIANT value;
            VariantInit(&value);
            c.make(value);
            ZRLRegisterBuffer registers{};
            ASSERT_EQ(zrl::EncodeRegisterValue(c.address, c.shape, value, registers), S_OK);
            // The registers already hold the encoded value, so the variant and any string or array
            // in it can go before the write.
            VariantClear(&value);
            ZRLModbusRequest write(kZRLWriteRequest, kZRLHoldingRegisters, start, count);
            ASSERT_EQ(write.BuildWriteRequest(kUnit), S_OK);
            ASSERT_EQ(write.EncodeRegisters(start, count, registers.data()), S_OK);
            EXPECT_EQ(Run(write)->GetStatus(), kZRLStatusOk);
        } else {
            sim->SetHoldingRegisters(start - 1, std::vector<std::uint16_t>(c.wire.begin(), c.wire.end()));
        }
        // Looks at the device before reading back. Otherwise an encoder and a decoder with the
        // same word order mistake would cancel out and pass.
        for (WORD i = 0; i < count; ++i)
            EXPECT_EQ(sim->HoldingRegister(start - 1 + i), c.wire[i]) << i;
        auto response = Read(kZRLHoldingRegisters, start, count);
        const std::vector<WORD> registers = Registers(*response, start, count, OPC_QUALITY_GOOD);
        VARIANT back;
        VariantInit(&back);
        ASSERT_EQ(zrl::DecodeRegisterValue(c.address, c.shape, registers.data(), count, &back), S_OK);
        c.check(back);
        VariantClear(&back);
        // Steps by ten while the largest item takes four registers, so no case sees values left by
        // the one before.
        start = static_cast<WORD>(start + 10);
    }

    // A coil item: written on, read back as 1.
    ZRLItemAddress coilItem;
    coilItem.locationType = kZRLCoils;
    coilItem.modbusType = kZRLModbusBool;
    coilItem.registerCount = 1;
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = VARIANT_TRUE;
    LONG bit = 0;
    ASSERT_EQ(zrl::EncodeBitValue(coilItem, on, &bit), S_OK);
    ZRLModbusRequest coilWrite(kZRLWriteRequest, kZRLCoils, 50, 1);
    ASSERT_EQ(coilWrite.BuildWriteRequest(kUnit), S_OK);
    // The codec produces a LONG and the request takes a DWORD, hence the conversion here and the
    // reverse one after reading.
    const DWORD coilValue = static_cast<DWORD>(bit);
    ASSERT_EQ(coilWrite.EncodeCoils(50, 1, &coilValue), S_OK);
    Run(coilWrite);
    EXPECT_TRUE(sim->Coil(49));
    auto coilRead = Read(kZRLCoils, 50, 1);
    DWORD readBit = 0;
    FILETIME ts{};
    WORD quality = 0;
    ASSERT_EQ(coilRead->DecodeBits(50, 1, &ts, &quality, &readBit), S_OK);
    const LONG bits[1] = {static_cast<LONG>(readBit)};
    VARIANT coilBack;
    VariantInit(&coilBack);
    ASSERT_EQ(zrl::DecodeBitValue(coilItem, bits, &coilBack), S_OK);
    // Written as VT_BOOL but returned as VT_I4 with 1: a coil item is not turned back into a
    // boolean.
    EXPECT_EQ(coilBack.vt, VT_I4);
    EXPECT_EQ(coilBack.lVal, 1);
}

TEST_F(ModbusFixture, ExceptionAndWrongUnitGiveBadQuality)
{
    sim->SetHoldingRegister(0, 0x4242);
    // A queued fault applies to the next request and is used up by it, so the later reads get
    // normal replies.
    sim->QueueModbusFault(Fault::Exception(2));
    auto exception = Read(kZRLHoldingRegisters, 1, 2);
    // An exception is a properly framed answer, so the exchange itself counts as fine. The refusal
    // shows in the exception code and in the bad quality.
    EXPECT_EQ(exception->GetStatus(), kZRLStatusOk);
    EXPECT_EQ(exception->GetExceptionCode(), 2);
    EXPECT_EQ(Registers(*exception, 1, 2, OPC_QUALITY_BAD), (std::vector<WORD>{0, 0}));

    sim->QueueModbusFault(Fault::WrongUnit(kUnit + 1));
    auto wrong = Read(kZRLHoldingRegisters, 1, 2);
    // Register 1 holds 0x4242, so a zero proves that values from another unit are dropped and not
    // passed on with bad quality.
    EXPECT_EQ(Registers(*wrong, 1, 2, OPC_QUALITY_BAD), (std::vector<WORD>{0, 0}));
    std::vector<DWORD> bits(2, 5);
    FILETIME ts{};
    // Starts as good quality, so the check below only passes if the decoder really changes it.
    WORD quality = 192;
    EXPECT_EQ(wrong->DecodeBits(1, 2, &ts, &quality, bits.data()), S_OK);
    EXPECT_EQ(quality, OPC_QUALITY_BAD);
    EXPECT_EQ(bits, (std::vector<DWORD>{0, 0}));

    // The connection is still good afterwards.
    auto good = Read(kZRLHoldingRegisters, 1, 1);
    EXPECT_EQ(Registers(*good, 1, 1, OPC_QUALITY_GOOD), (std::vector<WORD>{0x4242}));
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 1u);
}

TEST_F(ModbusFixture, SilenceIsATimeOutAndTheNextRequestReconnects)
{
    // Kept short because this test has to wait the full timeout.
    device.readTimeout = 100;
    sim->QueueModbusFault(Fault::Silence());
    auto silent = Read(kZRLHoldingRegisters, 1, 4, S_FALSE);
    EXPECT_EQ(silent->GetStatus(), kZRLStatusSocketError);
    EXPECT_EQ(silent->GetSocketError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    // No answer gives communication failure, unlike an exception reply, which gives plain bad
    // quality.
    EXPECT_EQ(silent->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_EQ(Registers(*silent, 1, 4, OPC_QUALITY_COMM_FAILURE), (std::vector<WORD>{0, 0, 0, 0}));
    EXPECT_EQ(gate.reports, (std::vector<BOOL>{TRUE}));

    device.readTimeout = 2000;
    auto next = Read(kZRLHoldingRegisters, 1, 4);
    EXPECT_EQ(next->GetStatus(), kZRLStatusOk);
    // The silent connection was given up, since a late reply on it could be taken for the answer
    // to the next request.
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 2u);
}

TEST_F(ModbusFixture, SplitRepliesReassembleAndTruncatedOnesTimeOut)
{
    sim->SetHoldingRegisters(0, {10, 20, 30});
    // The pieces end after bytes 1, 4, 6 and 10, so reads break inside the seven-byte header and
    // in the middle of the first register.
    sim->QueueModbusFault(Fault::Split({1, 3, 2, 4}, 15ms));
    auto split = Read(kZRLHoldingRegisters, 1, 3);
    EXPECT_EQ(split->GetStatus(), kZRLStatusOk);
    EXPECT_EQ(Registers(*split, 1, 3, OPC_QUALITY_GOOD), (std::vector<WORD>{10, 20, 30}));

    device.readTimeout = 100;
    sim->QueueModbusFault(Fault::Truncate(9));
    auto truncated = Read(kZRLHoldingRegisters, 1, 3);
    EXPECT_EQ(truncated->GetStatus(), kZRLStatusSocketError);
    // The missing bytes never arrive, so a partial reply ends in the same timeout error as
    // silence.
    EXPECT_EQ(truncated->GetSocketError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 1u);

    // The rest of the truncated reply never reaches the next request: it goes out on a new connection.
    device.readTimeout = 2000;
    auto after = Read(kZRLHoldingRegisters, 1, 3);
    EXPECT_EQ(Registers(*after, 1, 3, OPC_QUALITY_GOOD), (std::vector<WORD>{10, 20, 30}));
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 2u);
}

TEST_F(ModbusFixture, FramingErrorsCloseTheConnection)
{
    struct Case
    {
        Fault fault;
        LONG status;
        LONG frameError; // or the socket error of a status 2
    };
    // The garbage strings carry an explicit length because they contain zero bytes, which would
    // otherwise end the text early.
    const std::vector<Case> cases{
        // Announced longer than sent: the missing byte never comes.
        {Fault::BadLength(1), kZRLStatusSocketError, ERROR_SEM_TIMEOUT},
        // Announced shorter: the byte count no longer fits, and the byte left over must not
        // become the start of the next reply.
        {Fault::BadLength(-1), kZRLStatusFrameError, kZRLFrameBadByteCount},
        {Fault::Garbage(std::string("\x00\x01\x00\x00\x00\x03\x07\x03\x02", 9)), kZRLStatusFrameError,
         kZRLFrameBadHeader},
        {Fault::Garbage(std::string(12, '\xFF')), kZRLStatusFrameError, kZRLFrameBadHeader},
    };
    // The row with the missing byte must wait this out; the frame errors are found from bytes that
    // have arrived.
    device.readTimeout = 300;
    std::size_t connections = 1;
    for (const Case& c : cases) {
        sim->QueueModbusFault(c.fault);
        auto bad = Read(kZRLHoldingRegisters, 1, 2);
        // A null response would crash the checks that follow, so this one stops the test.
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->GetStatus(), c.status);
        if (c.status == kZRLStatusFrameError) {
            EXPECT_EQ(bad->GetFrameError(), c.frameError);
            EXPECT_EQ(bad->GetQuality(), OPC_QUALITY_BAD);
        } else {
            EXPECT_EQ(bad->GetSocketError(), static_cast<DWORD>(c.frameError));
        }
        auto good = Read(kZRLHoldingRegisters, 1, 2);
        EXPECT_EQ(good->GetStatus(), kZRLStatusOk);
        // The bad reply came over the current connection and the good one over a new one, so each
        // row adds exactly one.
        ++connections;
        EXPECT_EQ(sim->ModbusConnectionsAccepted(), connections);
    }
}

TEST_F(ModbusFixture, SuspendedDeviceAndRefusedConnection)
{
    gate.suspended = true;
    auto suspended = Read(kZRLHoldingRegisters, 1, 1);
    // A suspended device still yields a response with S_OK, but nothing is connected, sent or
    // reported to the gate.
    EXPECT_EQ(suspended->GetStatus(), kZRLStatusSuspended);
    EXPECT_EQ(suspended->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    EXPECT_TRUE(gate.reports.empty());
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 0u);

    gate.suspended = false;
    ZRLModbusRequest request(kZRLReadRequest, kZRLHoldingRegisters, 1, 1);
    ASSERT_EQ(request.BuildReadRequest(kUnit), S_OK);
    {
        // Armed only after the request has been built, and lifted at the end of the block, so the
        // failure hits Perform alone.
        zrl::ScopedAllocationFailure fail(1);
        std::unique_ptr<ZRLModbusResponse> response;
        EXPECT_EQ(request.Perform(device, &gate, io.Get(), &response), E_OUTOFMEMORY);
        EXPECT_FALSE(response);
    }
    // The failure came before any connection was opened, so running out of memory leaves no
    // half-finished exchange on the device.
    EXPECT_EQ(sim->ModbusConnectionsAccepted(), 0u);

    sim->Stop();
    auto refused = Read(kZRLHoldingRegisters, 1, 1, S_FALSE);
    EXPECT_EQ(refused->GetStatus(), kZRLStatusSocketError);
    EXPECT_EQ(refused->GetSocketError(), static_cast<DWORD>(WSAECONNREFUSED));
    EXPECT_EQ(refused->GetQuality(), OPC_QUALITY_COMM_FAILURE);
    // The single entry belongs to the refused connection, which counts as a timeout. The suspended
    // and the out-of-memory attempts reported nothing.
    EXPECT_EQ(gate.reports, (std::vector<BOOL>{TRUE}));
}

TEST(ModbusRequest, QuantitiesAreBoundedByTheProtocol)
{
    struct Case
    {
        LONG kind;
        LONG type;
        WORD limit;
    };
    // Every limit is tried on both sides: 125 registers can be read and 126 cannot. Clamping
    // brings 60000 down to the limit and raises 0 to 1, because an empty request is not allowed.
    for (const Case& c :
         {Case{kZRLReadRequest, kZRLHoldingRegisters, 125}, Case{kZRLReadRequest, kZRLInputRegisters, 125},
          Case{kZRLReadRequest, kZRLCoils, 2000}, Case{kZRLReadRequest, kZRLDiscreteInputs, 2000},
          Case{kZRLWriteRequest, kZRLHoldingRegisters, 123}, Case{kZRLWriteRequest, kZRLCoils, 1968}}) {
        EXPECT_EQ(ZRLModbusQuantityLimit(c.kind, c.type), c.limit);
        EXPECT_EQ(ZRLClampQuantity(c.kind, c.type, 60000), c.limit);
        EXPECT_EQ(ZRLClampQuantity(c.kind, c.type, 0), 1);
        EXPECT_EQ(ZRLClampQuantity(c.kind, c.type, 10), 10);
        ZRLModbusRequest fits(c.kind, c.type, 1, c.limit);
        ZRLModbusRequest over(c.kind, c.type, 1, static_cast<WORD>(c.limit + 1));
        if (c.kind == kZRLReadRequest) {
            EXPECT_EQ(fits.BuildReadRequest(1), S_OK);
            EXPECT_EQ(over.BuildReadRequest(1), E_INVALIDARG);
        } else {
            EXPECT_EQ(fits.BuildWriteRequest(1), S_OK);
            EXPECT_EQ(over.BuildWriteRequest(1), E_INVALIDARG);
        }
    }
    // Input registers cannot be written, which shows as a limit of 0.
    EXPECT_EQ(ZRLModbusQuantityLimit(kZRLWriteRequest, kZRLInputRegisters), 0);
    // 2 is no location type and gives E_FAIL, while a known type with an unusable quantity or
    // direction gives E_INVALIDARG.
    ZRLModbusRequest badType(kZRLReadRequest, 2, 1, 1);
    EXPECT_EQ(badType.BuildReadRequest(1), E_FAIL);
    ZRLModbusRequest readOnly(kZRLWriteRequest, kZRLDiscreteInputs, 1, 1);
    EXPECT_EQ(readOnly.BuildWriteRequest(1), E_INVALIDARG);
    // The last register is 65535 + 3 - 1 = 65537, one beyond the 65536 that a 16-bit zero-based
    // address can reach.
    ZRLModbusRequest pastEnd(kZRLReadRequest, kZRLHoldingRegisters, 65535, 3);
    EXPECT_EQ(pastEnd.BuildReadRequest(1), E_INVALIDARG);
    ZRLModbusRequest lastOne(kZRLReadRequest, kZRLHoldingRegisters, 65535, 2);
    EXPECT_EQ(lastOne.BuildReadRequest(1), S_OK); // addresses 65535 and 65536
}

TEST(ModbusResponse, DecodeOutsideTheReplyFailsWithZeroedValues)
{
    // A framed reply for start 10, count 2.
    ZRLModbusResponse response(kZRLReadRequest, kZRLHoldingRegisters, 10, 2, 1);
    COPCByteStream& frame = response.GetFrame();
    // Transaction 1, protocol 0 and length 7, then unit 1, function 3, byte count 4 and the
    // registers 0x1234 and 0x5678.
    for (BYTE b : {0, 1, 0, 0, 0, 7, 1, 3, 4, 0x12, 0x34, 0x56, 0x78})
        frame.WriteByte(b);
    // Starts at -1, so the zero below shows that success also sets the error.
    LONG error = -1;
    ASSERT_EQ(UnwrapFrame(frame, response.GetPDU(), &error), S_OK);
    EXPECT_EQ(error, 0);
    std::array<WORD, 3> values{};
    FILETIME ts{};
    WORD quality = 0;
    EXPECT_EQ(response.DecodeRegisters(11, 1, FALSE, &ts, &quality, values.data()), S_OK);
    // Address 11 is the second register of a reply that starts at 10.
    EXPECT_EQ(values[0], 0x5678);
    // Nothing asked for: nothing is touched, not even the timestamp and the quality.
    FILETIME untouchedTime{1, 2};
    WORD untouchedQuality = 7;
    EXPECT_EQ(response.DecodeRegisters(10, 0, FALSE, &untouchedTime, &untouchedQuality, nullptr), S_OK);
    EXPECT_EQ(response.DecodeBits(10, 0, &untouchedTime, &untouchedQuality, nullptr), S_OK);
    EXPECT_EQ(untouchedQuality, 7);
    EXPECT_EQ(untouchedTime.dwLowDateTime, 1u);
    EXPECT_EQ(untouchedTime.dwHighDateTime, 2u);
    // In turn: just before the reply, just after it, running over its end, and from its start but
    // one too long.
    for (auto [address, n] : {std::pair<WORD, DWORD>{9, 1}, {12, 1}, {11, 2}, {10, 3}}) {
        values.fill(0xDEAD);
        EXPECT_EQ(response.DecodeRegisters(address, n, FALSE, &ts, &quality, values.data()), E_FAIL);
        // All n values must be zero, even those the reply covers: for address 11 with n = 2 the
        // first one exists and is still cleared.
        for (DWORD i = 0; i < n; ++i)
            EXPECT_EQ(values[i], 0);
    }

    // Two bytes cannot hold a header, so this fails before any length field is looked at.
    COPCByteStream shortFrame(0, 1);
    shortFrame.WriteWord(0);
    EXPECT_EQ(UnwrapFrame(shortFrame, response.GetPDU(), &error), S_FALSE);
    EXPECT_EQ(error, kZRLFrameTooShort);
    // Moves to the end so that the byte is appended: 14 bytes now stand against the announced 6 +
    // 7 = 13.
    frame.Seek(static_cast<DWORD>(frame.GetSize()));
    frame.WriteByte(0);
    EXPECT_EQ(UnwrapFrame(frame, response.GetPDU(), &error), S_FALSE);
    EXPECT_EQ(error, kZRLFrameLengthMismatch);
}

} // namespace
