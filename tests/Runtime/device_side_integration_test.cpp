// The device side end to end: a database written by the sqlite3 tool with two devices pointing at
// two simulated sensors, loaded by the real store into its namespace, items made by the device
// runtime, then read and written through the engine's reader and writer pools and checked against
// the simulators' registers and coils.
#include "tests/Runtime/address_space_support.h"
#include "tests/RuntimeLIB/framework/runtime_test_fakes.h"
#include "tests/support/sensor_sim/sensor_simulator.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/net/address.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace astest;
using namespace std::chrono_literals;
using zrl::test::Fault;
using zrl::test::SensorSimulator;

namespace {

// Holds each simulator's first request (after Arm) until the other one has also received one,
// so the delayed read can only finish if both devices are asked at the same time.
class Meeting
{
public:
    // Until this is called Arrive returns at once, so earlier traffic passes without waiting.
    // Nothing resets the flags afterwards, so one Meeting serves a single rendezvous.
    void Arm()
    {
        const std::lock_guard guard(m_lock);
        m_armed = true;
    }
    // Called from a simulator's request callback, with who as the index into m_seen, so it must be
    // 0 or 1. Blocking here keeps that simulator's request waiting.
    void Arrive(int who)
    {
        std::unique_lock lock(m_lock);
        if (!m_armed)
            return;
        // The flag is set under the lock before the predicate is tested, so the second to arrive
        // finds both flags true and passes without blocking, while its notify wakes the first.
        // Later requests from either simulator pass straight through for the same reason.
        m_seen[who] = true;
        m_changed.notify_all();
        // The time limit keeps a one-after-the-other read from hanging. If B were asked only once
        // A had answered, A would wait 3 s, set m_missed and go on; B would then arrive and pass.
        if (!m_changed.wait_for(lock, 3s, [this] { return m_seen[0] && m_seen[1]; }))
            m_missed = true;
    }
    // The two flags alone are not proof, because devices asked in turn also set both in the end.
    // m_missed tells that case apart and is never cleared.
    bool BothMet()
    {
        const std::lock_guard guard(m_lock);
        return m_seen[0] && m_seen[1] && !m_missed;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_armed = false;
    bool m_seen[2] = {false, false};
    bool m_missed = false;
};

// The callback keeps a reference to meeting, so the Meeting must outlive the simulator built from
// these options. The ports are given as 0, and DeviceRow reads the Modbus port in use back from
// the running simulator.
SensorSimulator::Options SimOptions(const std::string& address, Meeting& meeting, int who)
{
    SensorSimulator::Options options;
    options.address = address;
    options.modbus_port = 0;
    options.text_port = 0;
    options.on_modbus_request = [&meeting, who](const zrl::test::ModbusRequest&) { meeting.Arrive(who); };
    return options;
}

// Owns one VARIANT and frees whatever string or array it holds when it goes out of scope.
struct Var
{
    VARIANT v;
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    // Copying is barred because a bitwise copy would make two destructors free the same BSTR or
    // SAFEARRAY.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

// Lets a check compare the number without depending on the VARIANT's integer or float type. Where
// the type itself matters, the test checks vt separately.
double AsDouble(const VARIANT& value)
{
    Var d;
    EXPECT_EQ(VariantChangeType(&d.v, &value, 0, VT_R8), S_OK);
    return d.v.dblVal;
}

// Output arrays for one Read, where n must equal the number of items because the engine gets bare
// pointers into them. Errors start as E_UNEXPECTED, so a slot the read never fills fails the S_OK
// check.
struct ReadResult
{
    explicit ReadResult(size_t n) : times(n), qualities(n), values(n), errors(n, E_UNEXPECTED), handles(n) {}
    std::vector<FILETIME> times;
    std::vector<WORD> qualities;
    std::vector<Var> values;
    std::vector<HRESULT> errors;
    std::vector<OPCHANDLE> handles;
};

// Only adds the quotes. Its one caller passes a formatted IPv4 address, which contains no quote
// that would need doubling.
std::string Sql(const std::string& text)
{
    return "'" + text + "'";
}

class DeviceSideTest : public AddressSpaceTest
{
protected:
    // The simulators are started before any rows are written, because the device rows need their
    // actual addresses and ports.
    void SetUp() override
    {
        AddressSpaceTest::SetUp();
        simA = std::make_unique<SensorSimulator>(SimOptions("", meeting, 0));
        simA->Start();
        // B on the neighbouring loopback address.
        const std::uint32_t a = simA->AddressNumber();
        // Steps up by one unless the low byte is 254 or more, then steps down: 5 gives 6, 254
        // gives 253. The result thus never ends in 255 or carries into the next byte.
        const std::uint32_t b = (a & 0xFF) < 254 ? a + 1 : a - 1;
        simB = std::make_unique<SensorSimulator>(SimOptions(zrl::net::FormatIpv4(b), meeting, 1));
        simB->Start();
        ASSERT_NE(simA->AddressNumber(), simB->AddressNumber());
    }
    // Runs after a failed assertion too, so it copes with a test that stopped early. The
    // simulators go last, so they are still there while the runtime lets go of its items and shuts
    // down.
    void TearDown() override
    {
        // The nodes vector still holds its references during this loop, so each pointer stays
        // valid through its release.
        for (auto& node : nodes)
            runtime->ReleaseItem(node.Get());
        nodes.clear();
        // The flag is set only after AddUser has succeeded, so a test that failed earlier does not
        // remove a user it never added.
        if (userAdded)
            runtime->RemoveUser();
        AddressSpaceTest::TearDown();
        simB.reset();
        simA.reset();
    }

    // The values must follow the order of the column list. The parameters text goes into the SQL
    // unquoted, which lets a caller pass either a number or NULL.
    std::string DeviceRow(const std::string& name, const SensorSimulator& sim, int unit, int type,
                          const std::string& parameters)
    {
        return AddRow("Devices", 0, name, "IPAddress, TCPPort, Address, Type, Parameters, ReadTimeout, WriteTimeout",
                      Sql(zrl::net::FormatIpv4(sim.AddressNumber())) + ", " + std::to_string(sim.ModbusPort()) + ", " +
                          std::to_string(unit) + ", " + std::to_string(type) + ", " + parameters + ", 5000, 5000");
    }

    // Reads the items through the engine's reader pool.
    HRESULT Read(const std::vector<IOPCItemNode*>& items, ReadResult& r)
    {
        // Entries keep the order of items, so index i means the same item in every output array.
        std::vector<rt_test::FakeItemSource::Entry> entries;
        for (IOPCItemNode* item : items)
            entries.push_back({item, kItemKeyValue, VT_EMPTY});
        auto source = rt_test::FakeItemSource::Make(entries);
        // The engine fills plain VARIANTs, initialised first so that each is valid to clear even
        // if the call fails before writing it.
        std::vector<VARIANT> raw(items.size());
        for (VARIANT& v : raw)
            VariantInit(&v);
        const HRESULT hr =
            runtime->ReadDevice(source.Get(), static_cast<DWORD>(items.size()), nullptr, 0, r.handles.data(),
                                r.times.data(), r.qualities.data(), raw.data(), r.errors.data());
        // The bitwise copy is the hand-over, so raw must not be cleared as well. The old content
        // of r.values is overwritten without being freed, so each Read needs a fresh ReadResult.
        for (size_t i = 0; i < raw.size(); ++i)
            r.values[i].v = raw[i]; // takes ownership
        return hr;
    }

    // The values must be as many as the items and in the same order. They stay the caller's to
    // clear.
    HRESULT Write(const std::vector<IOPCItemNode*>& items, const std::vector<VARIANT>& values,
                  std::vector<HRESULT>& errors)
    {
        std::vector<rt_test::FakeItemSource::Entry> entries;
        for (IOPCItemNode* item : items)
            entries.push_back({item, kItemKeyValue, VT_EMPTY});
        auto source = rt_test::FakeItemSource::Make(entries);
        errors.assign(items.size(), E_UNEXPECTED);
        return runtime->WriteDevice(source.Get(), static_cast<DWORD>(items.size()), nullptr, 0, values.data(),
                                    errors.data());
    }

    // The returned pointer is not an extra reference: nodes keeps the item alive until TearDown. A
    // failed lookup is only recorded here, since a fatal assertion cannot be used in a function
    // that returns a value; the test then stops on the null pointer.
    IOPCItemNode* Item(const std::u16string& itemID)
    {
        zrl::ComPtr<IOPCItemNode> node = Acquire(itemID);
        EXPECT_TRUE(node) << std::string(itemID.begin(), itemID.end());
        nodes.push_back(node);
        return node.Get();
    }

    // Declared before the simulators so that it is destroyed after them, as their callbacks refer
    // to it.
    Meeting meeting;
    std::unique_ptr<SensorSimulator> simA;
    std::unique_ptr<SensorSimulator> simB;
    std::vector<zrl::ComPtr<IOPCItemNode>> nodes;
    bool userAdded = false;
};

// Keeps the log's order, so the test can check which request came first as well as how many there
// were.
std::vector<zrl::test::ModbusRequest> OfFunction(const std::vector<zrl::test::ModbusRequest>& log, int function)
{
    std::vector<zrl::test::ModbusRequest> out;
    for (const auto& request : log)
        if (request.function == function)
            out.push_back(request);
    return out;
}

// The phases build on each other: the first read checks the preset values, the writes change them,
// and the delayed read expects the written values back.
TEST_F(DeviceSideTest, ReadsAndWritesTwoDevicesThroughThePoolsAndAsksThemInParallel)
{
    // Device A: unit 1, a custom profile with word swap and at most 4 holding registers a request.
    // Device B: unit 7, a built-in profile.
    // StartingAddress is the wire address (the item address less one).
    RunSqlite(
        db,
        AddRow("DeviceParameters", 3, "Swapped", "WordSwap, ReadHoldingRegisters_MaxRegisters", "-1, 4") +
            DeviceRow("A", *simA, 1, 0, "1") + DeviceRow("B", *simB, 7, 1, "NULL") +
            AddRow("DataItems1", 1, "Int", "LocationType, ModbusType, StartingAddress", "4, 3, 0") +
            AddRow("DataItems1", 1, "DInt", "LocationType, ModbusType, StartingAddress", "4, 4, 1") +
            AddRow("DataItems1", 1, "Real", "LocationType, ModbusType, StartingAddress", "4, 10, 3") +
            AddRow("DataItems1", 1, "Field", "LocationType, ModbusType, StartingAddress, BitField, BitNumber, BitCount",
                   "4, 7, 5, -1, 4, 3") +
            AddRow("DataItems1", 1, "Text", "LocationType, ModbusType, StartingAddress, DataLength", "4, 16, 6, 4") +
            AddRow("DataItems1", 1, "Vec", "LocationType, ModbusType, StartingAddress, Vector, VectorNumElements",
                   "3, 7, 0, -1, 3") +
            AddRow("DataItems1", 1, "UDInt", "LocationType, ModbusType, StartingAddress", "3, 8, 3") +
            AddRow("DataItems1", 1, "Coil", "LocationType, ModbusType, StartingAddress", "0, 1, 0") +
            AddRow("DataItems1", 1, "Input", "LocationType, ModbusType, StartingAddress", "1, 1, 2") +
            AddRow("DataItems1", 2, "DInt", "LocationType, ModbusType, StartingAddress", "4, 4, 0") +
            AddRow("DataItems1", 2, "Coil", "LocationType, ModbusType, StartingAddress", "0, 1, 4"));

    // Holding 0..7 on A: Int, DInt (swapped), Real (swapped, registers 3 and 4: one in each
    // request of 4), the bit field's register, the string.
    simA->SetHoldingRegisters(0, {0xFFFE, 0x0001, 0x0002, 0x3FC0, 0x0000, 0x00F0, 0x4142, 0x4344});
    // Vec takes the first three registers and UDInt the last two. They adjoin, so one request can
    // fetch all five; the limit of 4 is set for holding registers only.
    const std::uint16_t inputs[] = {10, 20, 30, 0x8000, 0x0001};
    for (int i = 0; i < 5; ++i)
        simA->SetInputRegister(i, inputs[i]);
    simA->SetCoil(0, true);
    simA->SetDiscreteInput(2, true);
    simB->SetHoldingRegisters(0, {0x0001, 0x0002});
    simB->SetCoil(4, true);

    ASSERT_EQ(LoadAndAttach(), S_OK);
    ASSERT_EQ(runtime->AddUser(), S_OK);
    userAdded = true;
    ASSERT_TRUE(runtime->IsDeviceSideRunning());

    // The checks below address items by their position here, so a new item belongs at the end
    // unless every index is adjusted.
    const std::vector<IOPCItemNode*> items = {
        Item(u"A.Int"),   Item(u"A.DInt"), Item(u"A.Real"),  Item(u"A.Field"), Item(u"A.Text"), Item(u"A.Vec"),
        Item(u"A.UDInt"), Item(u"A.Coil"), Item(u"A.Input"), Item(u"B.DInt"),  Item(u"B.Coil"),
    };
    for (IOPCItemNode* item : items)
        ASSERT_NE(item, nullptr);

    auto checkRead = [&](ReadResult& r) {
        for (size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(r.errors[i], S_OK);
            EXPECT_EQ(r.qualities[i], OPC_QUALITY_GOOD);
        }
    };

    // ---- Read every item through the reader pool ----
    {
        // The counter is static and may already hold earlier reads, so only the difference counts.
        // It rises per item, not per Modbus request.
        const LONG readsBefore = COPCItemNode::GetReadCount();
        ReadResult r(items.size());
        ASSERT_EQ(Read(items, r), S_OK);
        checkRead(r);
        EXPECT_EQ(COPCItemNode::GetReadCount() - readsBefore, static_cast<LONG>(items.size()));
        EXPECT_EQ(r.values[0].v.vt, VT_I2);
        // Register 0 holds 0xFFFE, which is -2 as a signed 16-bit value.
        EXPECT_EQ(AsDouble(r.values[0].v), -2);
        EXPECT_EQ(AsDouble(r.values[1].v), 65538); // 0x0001'0002 with word swap
        EXPECT_EQ(r.values[2].v.vt, VT_R4);
        EXPECT_EQ(AsDouble(r.values[2].v), 1.5); // 0x3FC0'0000 across both requests
        // 0x00F0 shifted right by 4 is 15, and keeping 3 bits leaves 7. Bit 7 is set as well, so a
        // wrong BitCount would show.
        EXPECT_EQ(AsDouble(r.values[3].v), 7);   // bits 4..6 of 0x00F0
        ASSERT_EQ(r.values[4].v.vt, VT_BSTR);
        // Each register carries two characters, high byte first: 0x4142 is AB and 0x4344 is CD.
        EXPECT_EQ(std::u16string(r.values[4].v.bstrVal), u"ABCD");
        ASSERT_EQ(r.values[5].v.vt, VT_ARRAY | VT_UI2);
        for (LONG index = 0; index < 3; ++index) {
            WORD element = 0;
            ASSERT_EQ(SafeArrayGetElement(r.values[5].v.parray, &index, &element), S_OK);
            EXPECT_EQ(element, 10 * (index + 1));
        }
        LONG upper = 0;
        SafeArrayGetUBound(r.values[5].v.parray, 1, &upper);
        EXPECT_EQ(upper, 2);
        // The top bit is set, so reading the value as signed would give a negative number.
        EXPECT_EQ(AsDouble(r.values[6].v), 2147483649.0); // 0x8000'0001 with word swap
        EXPECT_EQ(r.values[7].v.vt, VT_BOOL);
        EXPECT_EQ(r.values[7].v.boolVal, VARIANT_TRUE);
        EXPECT_EQ(r.values[8].v.boolVal, VARIANT_TRUE);
        EXPECT_EQ(AsDouble(r.values[9].v), 131073); // 0x0002'0001 without word swap
        EXPECT_EQ(r.values[10].v.boolVal, VARIANT_TRUE);
    }

    // Each device got its own unit; A's holding registers went out as two merged requests of 4.
    const auto logA = simA->ModbusRequests();
    const auto logB = simB->ModbusRequests();
    ASSERT_FALSE(logA.empty());
    ASSERT_FALSE(logB.empty());
    for (const auto& request : logA)
        EXPECT_EQ(request.unit_id, 1);
    for (const auto& request : logB)
        EXPECT_EQ(request.unit_id, 7);
    // Eight adjoining registers with at most 4 a request give 0 to 3 and 4 to 7. The log can be
    // compared exactly because only one read has run so far.
    const auto holdingA = OfFunction(logA, 3);
    ASSERT_EQ(holdingA.size(), 2u);
    EXPECT_EQ(holdingA[0].address, 0);
    EXPECT_EQ(holdingA[0].count, 4);
    EXPECT_EQ(holdingA[1].address, 4);
    EXPECT_EQ(holdingA[1].count, 4);
    // In Modbus, function 4 reads input registers, 1 reads coils and 2 reads discrete inputs.
    EXPECT_EQ(OfFunction(logA, 4).size(), 1u);
    EXPECT_EQ(OfFunction(logA, 1).size(), 1u);
    EXPECT_EQ(OfFunction(logA, 2).size(), 1u);

    // ---- Write through the writer pool ----
    {
        // Values are matched to this list, not to items: values[3] is the text, which is items[4].
        // Input registers and discrete inputs are left out because Modbus has no write for them.
        const std::vector<IOPCItemNode*> targets = {items[0], items[1], items[2], items[4],
                                                    items[7], items[9], items[10]};
        std::vector<VARIANT> values(targets.size());
        for (VARIANT& v : values)
            VariantInit(&v);
        values[0].vt = VT_I2;
        values[0].iVal = -300;
        values[1].vt = VT_I4;
        values[1].lVal = 0x00030004;
        values[2].vt = VT_R4;
        values[2].fltVal = 2.5F;
        values[3].vt = VT_BSTR;
        values[3].bstrVal = SysAllocString(u"WXYZ");
        values[4].vt = VT_BOOL;
        values[4].boolVal = VARIANT_FALSE;
        values[5].vt = VT_I4;
        values[5].lVal = 0x00050006;
        values[6].vt = VT_BOOL;
        values[6].boolVal = VARIANT_FALSE;
        std::vector<HRESULT> errors;
        const LONG writesBefore = COPCItemNode::GetWriteCount();
        const HRESULT hr = Write(targets, values, errors);
        EXPECT_EQ(COPCItemNode::GetWriteCount() - writesBefore, static_cast<LONG>(targets.size()));
        // Cleared before the fatal check on hr, which would leave the test early and leak the
        // string.
        for (VARIANT& v : values)
            VariantClear(&v);
        ASSERT_EQ(hr, S_OK);
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i], S_OK) << i;
    }
    // -300 as 16 bits is 0x10000 - 0x012C = 0xFED4.
    EXPECT_EQ(simA->HoldingRegister(0), 0xFED4);
    EXPECT_EQ(simA->HoldingRegister(1), 0x0003); // high word first with word swap
    EXPECT_EQ(simA->HoldingRegister(2), 0x0004);
    EXPECT_EQ(simA->HoldingRegister(3), 0x4020); // 2.5F = 0x4020'0000
    EXPECT_EQ(simA->HoldingRegister(4), 0x0000);
    // This register lies between Real and Text, both just written, so it also shows that the
    // writes did not spill over the gap.
    EXPECT_EQ(simA->HoldingRegister(5), 0x00F0); // the bit field was not written
    EXPECT_EQ(simA->HoldingRegister(6), 0x5758);
    EXPECT_EQ(simA->HoldingRegister(7), 0x595A);
    EXPECT_FALSE(simA->Coil(0));
    EXPECT_EQ(simB->HoldingRegister(0), 0x0006); // low word first without
    EXPECT_EQ(simB->HoldingRegister(1), 0x0005);
    EXPECT_FALSE(simB->Coil(4));
    for (const auto& request : simA->ModbusRequests())
        EXPECT_EQ(request.unit_id, 1);
    for (const auto& request : simB->ModbusRequests())
        EXPECT_EQ(request.unit_id, 7);

    // ---- Both devices delayed: they are asked at the same time ----
    simA->ClearModbusRequests();
    simB->ClearModbusRequests();
    simA->QueueModbusFault(Fault::Delay(500ms));
    simB->QueueModbusFault(Fault::Delay(500ms));
    // Armed only now, so that the earlier reads and writes, which need not overlap, were not held
    // up.
    meeting.Arm();
    {
        ReadResult r(items.size());
        ASSERT_EQ(Read(items, r), S_OK);
        checkRead(r);
        // The written values differ from those of the first read, so results left over from it
        // would fail here.
        EXPECT_EQ(AsDouble(r.values[0].v), -300);
        EXPECT_EQ(AsDouble(r.values[1].v), 0x00030004);
        EXPECT_EQ(AsDouble(r.values[2].v), 2.5);
        EXPECT_EQ(AsDouble(r.values[3].v), 7);
        ASSERT_EQ(r.values[4].v.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(r.values[4].v.bstrVal), u"WXYZ");
        EXPECT_EQ(r.values[7].v.boolVal, VARIANT_FALSE);
        EXPECT_EQ(AsDouble(r.values[9].v), 0x00050006);
        EXPECT_EQ(r.values[10].v.boolVal, VARIANT_FALSE);
    }
    // Each simulator held its first request until the other had one as well.
    EXPECT_TRUE(meeting.BothMet());
}

} // namespace
