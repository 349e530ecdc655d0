/*
 * Runs prepared read and write operations against simulated sensors and checks both the values and
 * what went over the wire. The fixture hands item nodes to an operation through a fake item
 * source. The nodes announce their device and address range in PrepareRead or PrepareWrite, and
 * decode replies or encode values in ReadProperty or WriteProperty. One prepared operation can be
 * performed repeatedly, so tests queue faults on the simulator between runs and compare the
 * results. Nodes hold their device as a plain pointer, so the test's device pointer must outlive
 * them.
 */
#include "Runtime/ZAVARAOperations.h"
#include "RuntimeLIB/framework/OPCStrings.h"

#include "tests/Runtime/operations_test_support.h"
#include "tests/RuntimeLIB/framework/runtime_test_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace opstest;
using namespace std::chrono_literals;
using zrl::test::Fault;

namespace {

// A register or coil item as the sensor's item node registers and reads it.
class ModbusNode : public rt_test::FakeItemNode
{
public:
    IZRLDevice* device = nullptr;
    LONG location = kZRLHoldingRegisters;
    // Counts from 1, while the simulator and the wire count from 0: address 5 is the simulator's
    // coil 4, and address 10 its register 9.
    WORD address = 1;
    WORD registerCount = 1;
    // A read overwrites these two vectors; a write sends from them. For a write the one in use
    // must hold at least registerCount elements, because only its data pointer is passed on.
    std::vector<WORD> registers;
    std::vector<DWORD> bits;
    // Time and quality as the decode call delivered them, kept so that a test can look at them
    // separately from what the operation reports to its caller.
    FILETIME decodedTime{};
    WORD decodedQuality = 0;

    // Announces the address range first and names the device only if the range was accepted. A
    // location outside the three listed cases is treated as holding registers.
    HRESULT PrepareRead(IUnknown* operation, DWORD, const DWORD*) override
    {
        zrl::ComPtr<IZRLItemReadOperation> read;
        HRESULT hr = operation->QueryInterface(IZRLItemReadOperation::kIID, read.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        switch (location) {
        case kZRLCoils:
            hr = read->AddCoils(device, address, registerCount);
            break;
        case kZRLDiscreteInputs:
            hr = read->AddDiscreteInputs(device, address, registerCount);
            break;
        case kZRLInputRegisters:
            hr = read->AddInputRegisters(device, address, registerCount);
            break;
        default:
            hr = read->AddHoldingRegisters(device, address, registerCount);
            break;
        }
        return FAILED(hr) ? hr : read->SetDevice(device);
    }
    HRESULT PrepareWrite(IUnknown* operation, DWORD, const DWORD*) override
    {
        zrl::ComPtr<IZRLItemWriteOperation> write;
        HRESULT hr = operation->QueryInterface(IZRLItemWriteOperation::kIID, write.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        // Modbus lets a master write only coils and holding registers, so there are two branches
        // here against four when reading.
        hr = location == kZRLCoils ? write->AddCoils(device, address, registerCount)
                                   : write->AddHoldingRegisters(device, address, registerCount);
        return FAILED(hr) ? hr : write->SetDevice(device);
    }
    HRESULT ReadProperty(IUnknown* operation, DWORD, FILETIME* timestamp, WORD* quality, VARIANT* value) override
    {
        zrl::ComPtr<IZRLItemReadOperation> read;
        HRESULT hr = operation->QueryInterface(IZRLItemReadOperation::kIID, read.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        // Both vectors are reset to zeros of the right length before decoding, so values left from
        // an earlier run of the same operation cannot pass as fresh ones.
        registers.assign(registerCount, 0);
        bits.assign(registerCount, 0);
        if (location == kZRLCoils || location == kZRLDiscreteInputs)
            hr = read->DecodeBitResponse(device, location, address, registerCount, timestamp, quality, bits.data());
        else
            hr = read->DecodeRegisterResponse(device, location, address, registerCount, timestamp, quality,
                                              registers.data());
        // Stored before the result is checked: the straddling test needs the quality 24 even if
        // the decode itself returns a failure.
        decodedTime = *timestamp;
        decodedQuality = *quality;
        if (FAILED(hr))
            return hr;
        value->vt = VT_I4;
        // The VARIANT carries just the first register or bit. Tests of longer items compare the
        // registers vector instead.
        value->lVal =
            location == kZRLCoils || location == kZRLDiscreteInputs ? static_cast<LONG>(bits[0]) : registers[0];
        return S_OK;
    }
    // The caller's VARIANT is ignored; what gets encoded is whatever the test put into bits or
    // registers beforehand.
    HRESULT WriteProperty(IUnknown* operation, DWORD, const FILETIME&, WORD, const VARIANT*) override
    {
        zrl::ComPtr<IZRLItemWriteOperation> write;
        HRESULT hr = operation->QueryInterface(IZRLItemWriteOperation::kIID, write.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        if (location == kZRLCoils)
            return write->EncodeBitValues(device, location, address, registerCount, bits.data());
        return write->EncodeRegisterValues(device, location, address, registerCount, registers.data());
    }
};

// An inspection-statistics item.
class StatisticNode : public rt_test::FakeItemNode, public IZRLInspStatItemNode
{
public:
    // The node has two interface bases, and the map lists both so that QueryInterface on the node
    // can find the statistics interface as well as the item one.
    ZRL_BEGIN_INTERFACE_MAP(StatisticNode)
    ZRL_INTERFACE_ENTRY(IOPCItemNode)
    ZRL_INTERFACE_ENTRY(IZRLInspStatItemNode)
    ZRL_END_INTERFACE_MAP()

    IZRLDevice* device = nullptr;
    // The statistic to fetch, given as a character code. GetInspectFlag hands out the same code as
    // a SHORT.
    WORD letter = u't';

    HRESULT GetName(LPWSTR* name) override { return WStringToCoTaskMem(u"stat", name); }
    HRESULT GetInspectFlag(SHORT* flag) override
    {
        *flag = static_cast<SHORT>(letter);
        return S_OK;
    }
    HRESULT GetDevice(IZRLDevice** out) override
    {
        if (out != nullptr) {
            *out = device;
            // The caller receives its own reference and has to release it; the node's plain
            // pointer does not count as one.
            device->AddRef();
        }
        return S_OK;
    }
    // Registers the device but no address range, since a statistic is looked up by its letter and
    // has no Modbus address.
    HRESULT PrepareRead(IUnknown* operation, DWORD, const DWORD*) override
    {
        zrl::ComPtr<IZRLItemReadOperation> read;
        const HRESULT hr = operation->QueryInterface(IZRLItemReadOperation::kIID, read.ReleaseAndGetVoidAddress());
        return FAILED(hr) ? hr : read->SetDevice(device);
    }
    HRESULT PrepareWrite(IUnknown* operation, DWORD, const DWORD*) override
    {
        zrl::ComPtr<IZRLItemWriteOperation> write;
        const HRESULT hr = operation->QueryInterface(IZRLItemWriteOperation::kIID, write.ReleaseAndGetVoidAddress());
        return FAILED(hr) ? hr : write->SetDevice(device);
    }
    HRESULT ReadProperty(IUnknown* operation, DWORD, FILETIME* timestamp, WORD* quality, VARIANT* value) override
    {
        zrl::ComPtr<IZRLItemReadOperation> read;
        HRESULT hr = operation->QueryInterface(IZRLItemReadOperation::kIID, read.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        // A marker, 57005 in decimal, that would show up in the value if the lookup left the
        // number unset. Quality starts at 0, which is bad in OPC terms, for the same reason.
        DWORD number = 0xDEAD;
        *quality = 0;
        hr = read->GetZRLResponse(letter, timestamp, quality, &number);
        value->vt = VT_I4;
        // The value is filled in before the result is returned, so a failed lookup still leaves a
        // defined VT_I4 behind.
        value->lVal = static_cast<LONG>(number);
        return hr;
    }
    // Accepts the write without passing anything on. The product number still reaches the sensor
    // in the last test, so the operation must take that value from the caller's array itself.
    HRESULT WriteProperty(IUnknown*, DWORD, const FILETIME&, WORD, const VARIANT*) override { return S_OK; }
};

// Creates a node of either type and attaches the device without taking a reference to it.
template <class Node>
zrl::ComPtr<zrl::ComObject<Node>> Make(IZRLDevice* device)
{
    zrl::ComPtr<zrl::ComObject<Node>> node;
    EXPECT_EQ(zrl::CreateObject(node), S_OK);
    node->device = device;
    return node;
}

// Turns a pointer to a concrete node into the interface pointer that the item lists hold; the
// implicit conversion picks the right base of a node with several.
IOPCItemNode* AsNode(IOPCItemNode* node)
{
    return node;
}

// The caller's arrays of one read.
struct ReadResult
{
    // All five arrays get the same length, which must match the number of items prepared. Read
    // passes that length as the count.
    explicit ReadResult(std::size_t n) : handles(n), times(n), qualities(n), values(n), errors(n)
    {
        for (VARIANT& v : values)
            VariantInit(&v);
    }
    ~ReadResult()
    {
        // Releases whatever a read stored in the VARIANTs, such as a string, which the vector's
        // own destructor would not free.
        for (VARIANT& v : values)
            VariantClear(&v);
    }
    std::vector<OPCHANDLE> handles;
    std::vector<FILETIME> times;
    std::vector<WORD> qualities;
    std::vector<VARIANT> values;
    std::vector<HRESULT> errors;
};

class Operations : public ::testing::Test
{
protected:
    // Google Test builds a new fixture object for each test, so one test's settings on the
    // runtime, such as a refused device, do not reach the next.
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime = TestRuntime::Make();

    // Builds a read operation ready to perform. Runtime and name are set before SetItems, so both
    // are in place when the items are handed over. The middle part of the name, between the @
    // signs, selects the path, as in "dev@InspStat@100".
    zrl::ComPtr<zrl::ComObject<ZRLReadOperation>> PrepareRead(const std::vector<IOPCItemNode*>& nodes,
                                                              const char16_t* name = u"")
    {
        zrl::ComPtr<zrl::ComObject<ZRLReadOperation>> op;
        EXPECT_EQ(zrl::CreateObject(op), S_OK);
        op->SetDeviceRuntime(runtime.Get());
        op->SetName(name);
        std::vector<rt_test::FakeItemSource::Entry> entries;
        for (IOPCItemNode* node : nodes)
            entries.push_back({node, 0, VT_EMPTY});
        auto source = rt_test::FakeItemSource::Make(entries);
        // The handles are dropped after the call; tests identify items by their position in the
        // list.
        std::vector<OPCHANDLE> handles(nodes.size());
        EXPECT_EQ(op->SetItems(source.Get(), static_cast<DWORD>(nodes.size()), handles.data(), 0), S_OK);
        return op;
    }

    // Performs one read into the caller's arrays. The return value covers the operation as a
    // whole, while each item's outcome is in r.errors and r.qualities.
    HRESULT Read(ZRLReadOperation& op, ReadResult& r)
    {
        return op.PerformNow(static_cast<DWORD>(r.errors.size()), r.handles.data(), r.times.data(), r.qualities.data(),
                             r.values.data(), r.errors.data());
    }

    zrl::ComPtr<zrl::ComObject<ZRLWriteOperation>> PrepareWrite(const std::vector<IOPCItemNode*>& nodes)
    {
        zrl::ComPtr<zrl::ComObject<ZRLWriteOperation>> op;
        EXPECT_EQ(zrl::CreateObject(op), S_OK);
        op->SetDeviceRuntime(runtime.Get());
        std::vector<rt_test::FakeItemSource::Entry> entries;
        for (IOPCItemNode* node : nodes)
            entries.push_back({node, 0, VT_EMPTY});
        auto source = rt_test::FakeItemSource::Make(entries);
        std::vector<OPCHANDLE> handles(nodes.size());
        EXPECT_EQ(op->SetItems(source.Get(), static_cast<DWORD>(nodes.size()), handles.data(), 0), S_OK);
        return op;
    }

    // Writes the value 1 to every item (the nodes encode their own prepared values).
    HRESULT Write(ZRLWriteOperation& op, std::vector<HRESULT>& errors, LONG value = 1)
    {
        // These VARIANTs hold plain integers and own no memory, so they need no VariantClear at
        // the end.
        std::vector<VARIANT> values(errors.size());
        for (VARIANT& v : values) {
            VariantInit(&v);
            v.vt = VT_I4;
            v.lVal = value;
        }
        // The four optional arrays are passed as null; only values and errors are supplied, both
        // with errors.size() entries.
        return op.PerformNow(static_cast<DWORD>(errors.size()), values.data(), nullptr, nullptr, nullptr, nullptr,
                             errors.data());
    }
};

TEST_F(Operations, ReadsMergedItemsEachWithItsOwnValue)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    sim.SetHoldingRegisters(0, {0x1111, 0x2222, 0x3333});
    sim.SetCoil(4, true);
    DevicePtr device = MakeDevice(sim);
    // With this limit pair, addresses 1 and 3 are fetched in one request although address 2
    // belongs to no item.
    device->readLimits[kZRLHoldingRegisters] = {125, 1};
    auto first = Make<ModbusNode>(AsDevice(device));
    auto third = Make<ModbusNode>(AsDevice(device));
    third->address = 3;
    auto coil = Make<ModbusNode>(AsDevice(device));
    coil->location = kZRLCoils;
    coil->address = 5;
    auto op = PrepareRead({AsNode(first.Get()), AsNode(third.Get()), AsNode(coil.Get())});

    ReadResult r(3);
    ASSERT_EQ(Read(*op, r), S_OK);
    const auto requests = sim.ModbusRequests();
    ASSERT_EQ(requests.size(), 2u); // the coil, then registers 1 to 3 in one request
    // The coil was listed last but goes out first, so replies cannot be matched to items by list
    // order. Modbus function 1 reads coils and function 3 reads holding registers.
    EXPECT_EQ(requests[0].function, 1);
    EXPECT_EQ(requests[1].function, 3);
    // Address 1 becomes 0 on the wire, and covering addresses 1 to 3 takes 3 - 1 + 1 = 3
    // registers.
    EXPECT_EQ(requests[1].address, 0);
    EXPECT_EQ(requests[1].count, 3);
    EXPECT_EQ(r.values[0].lVal, 0x1111);
    // The third item starts two registers into the shared reply. An offset that ignored the gap
    // would give 0x2222 here.
    EXPECT_EQ(r.values[1].lVal, 0x3333);
    EXPECT_EQ(r.values[2].lVal, 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.errors[i], S_OK);
        // 192 is 0xC0, the OPC quality for good.
        EXPECT_EQ(r.qualities[i], 192);
    }
    EXPECT_NE(first->decodedTime.dwHighDateTime, 0u);

    // The same prepared operation executes again with fresh values.
    sim.SetHoldingRegister(2, 0x4444);
    // A separate result object, so values from the first read cannot satisfy the checks. The item
    // at address 3 reads simulator register 2, which was just changed.
    ReadResult again(3);
    ASSERT_EQ(Read(*op, again), S_OK);
    EXPECT_EQ(again.values[1].lVal, 0x4444);
}

TEST_F(Operations, ItemStraddlingTwoRequestsTakesBothRepliesAndTheWorstQuality)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    sim.SetHoldingRegisters(0, {1, 2, 3, 4});
    DevicePtr device = MakeDevice(sim);
    // At most two registers fit in one request, so the four-register item is split into addresses
    // 1 to 2 and 3 to 4.
    device->readLimits[kZRLHoldingRegisters] = {2, 0};
    // Kept short because the silent request below has to run into this time-out.
    device->readTimeout = 200;
    auto item = Make<ModbusNode>(AsDevice(device));
    item->registerCount = 4;
    auto op = PrepareRead({AsNode(item.Get())});

    ReadResult r(1);
    ASSERT_EQ(Read(*op, r), S_OK);
    EXPECT_EQ(sim.ModbusRequests().size(), 2u);
    EXPECT_EQ(item->registers, (std::vector<WORD>{1, 2, 3, 4}));
    EXPECT_EQ(item->decodedQuality, 192);

    // The second request gets no answer: the item is bad (communication failure).
    sim.QueueModbusFault(Fault{});
    // Queued faults are used up one per request. The default one before this lets the first
    // request be answered normally, so the silence falls on the second.
    sim.QueueModbusFault(Fault::Silence());
    ReadResult failed(1);
    Read(*op, failed);
    // The first half arrived with good quality, yet the whole item takes the 24 of the failed
    // half. 24 is 0x18, and its top two quality bits are 0, which means bad.
    EXPECT_EQ(item->decodedQuality, 24);
    EXPECT_EQ(failed.qualities[0] & 0xC0, 0); // bad
}

TEST_F(Operations, SelectorChoosesThePathAndAnEmptyOperationExchangesNothing)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DevicePtr device = MakeDevice(sim);
    auto item = Make<ModbusNode>(AsDevice(device));

    // An unknown selector makes the whole read fail with E_INVALIDARG, unlike the next case, where
    // the failure is reported for the item.
    auto bogus = PrepareRead({AsNode(item.Get())}, u"dev@Bogus@100");
    ReadResult r(1);
    EXPECT_EQ(Read(*bogus, r), E_INVALIDARG);

    auto statisticsOnly = PrepareRead({AsNode(item.Get())}, u"dev@InspStat@100");
    ReadResult s(1);
    Read(*statisticsOnly, s);
    EXPECT_EQ(s.errors[0], E_FAIL); // no response for a register item on the statistics path

    auto empty = PrepareRead({}, u"dev@ZRL@100");
    ReadResult e(0);
    EXPECT_EQ(Read(*empty, e), S_OK);
    // The simulator has been recording since the start of the test, so these two checks cover all
    // three reads: the refused one and the statistics one sent nothing either.
    EXPECT_TRUE(sim.ModbusRequests().empty());
    EXPECT_TRUE(sim.TextCommands().empty());
}

TEST_F(Operations, StatisticsAreReadFromEachItemsOwnDevice)
{
    SensorSimulator first(SimOptions());
    SensorSimulator second(SimOptions());
    first.Start();
    second.Start();
    first.SetStatistic('t', "12");
    // Leading zeros must not switch the parser to octal: "0042" has to give 42, where octal would
    // give 34.
    first.SetStatistic('m', "0042");
    second.SetStatistic('t', "34");
    DevicePtr a = MakeDevice(first);
    DevicePtr b = MakeDevice(second);
    auto aT = Make<StatisticNode>(AsDevice(a));
    auto aM = Make<StatisticNode>(AsDevice(a));
    aM->letter = u'm';
    auto bT = Make<StatisticNode>(AsDevice(b));
    auto op = PrepareRead({AsNode(aT.Get()), AsNode(aM.Get()), AsNode(bT.Get())}, u"dev@InspStat@100");

    ReadResult r(3);
    ASSERT_EQ(Read(*op, r), S_OK);
    EXPECT_EQ(r.values[0].lVal, 12);
    EXPECT_EQ(r.values[1].lVal, 42);
    EXPECT_EQ(r.values[2].lVal, 34);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.qualities[i], 192);
    EXPECT_EQ(first.TextCommands().size(), 1u); // one "#Ii" for both letters
    EXPECT_EQ(second.TextCommands().size(), 1u);

    // A device that does not answer: its items are bad with value 0; the other one is good.
    first.QueueTextFault(Fault::Silence());
    // The operation is already prepared at this point, so the shorter time-out has to take effect
    // on the device as it is used, without preparing again.
    a->readTimeout = 200;
    ReadResult silent(3);
    Read(*op, silent);
    EXPECT_EQ(aT->lastQuality, 24);
    EXPECT_EQ(bT->lastQuality, 192);
}

TEST_F(Operations, MoreThanTwelveStatisticsOnOneDevice)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    // Thirteen letters, one past the twelve in the test's name. Ten are plain statistics, 'p' is
    // the product number, and the simulator is given nothing for 'k' and 'y'.
    const std::u16string letters = u"tmcfqinxabpky";
    // Each statistic gets its letter's place in the alphabet, 'a' giving 1 and 't' giving 20, so
    // an answer assigned to the wrong letter is noticed.
    for (char letter : std::string("tmcfqinxab"))
        sim.SetStatistic(letter, std::to_string(letter - 'a' + 1));
    sim.SetProductNumber("1205");
    DevicePtr device = MakeDevice(sim);
    std::vector<zrl::ComPtr<zrl::ComObject<StatisticNode>>> nodes;
    std::vector<IOPCItemNode*> list;
    // The nodes vector owns the references and list holds bare pointers into it, so nodes has to
    // stay alive until the read is done.
    for (char16_t letter : letters) {
        nodes.push_back(Make<StatisticNode>(AsDevice(device)));
        nodes.back()->letter = letter;
        list.push_back(nodes.back().Get());
    }
    auto op = PrepareRead(list);
    ReadResult r(letters.size());
    ASSERT_EQ(Read(*op, r), S_OK);
    for (std::size_t i = 0; i < letters.size(); ++i) {
        const char16_t letter = letters[i];
        // For example 'm' expects 13 and 'p' expects 1205. 'k' and 'y' expect 0 and, as checked
        // below, still with good quality.
        const LONG expected = letter == u'p' ? 1205 : letter == u'k' || letter == u'y' ? 0 : letter - u'a' + 1;
        EXPECT_EQ(r.values[i].lVal, expected) << static_cast<char>(letter);
        EXPECT_EQ(r.qualities[i], 192) << static_cast<char>(letter);
    }
}

// "#Ii" followed by 'z' is the reset of every statistic: a read of 'z' must never send it.
TEST_F(Operations, ReadingTheLetterZNeverResetsTheStatistics)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    sim.SetStatistic('t', "12");
    DevicePtr device = MakeDevice(sim);
    auto z = Make<StatisticNode>(AsDevice(device));
    z->letter = u'z';
    auto op = PrepareRead({AsNode(z.Get())});
    ReadResult r(1);
    ASSERT_EQ(Read(*op, r), S_OK);
    // The letter yields 0 with good quality: the item counts as read although nothing may be
    // requested for it.
    EXPECT_EQ(r.values[0].lVal, 0);
    EXPECT_EQ(r.qualities[0], 192);
    for (const auto& command : sim.TextCommands())
        EXPECT_NE(command.text, "#Iiz\r");
    // Checks the effect as well as the text: the statistic set at the start must have survived the
    // read.
    EXPECT_EQ(sim.Statistic('t'), "12");
}

TEST_F(Operations, WritesSeveralItemsAndChecksTheReplies)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DevicePtr device = MakeDevice(sim);
    auto coil = Make<ModbusNode>(AsDevice(device));
    coil->location = kZRLCoils;
    coil->address = 5;
    coil->bits = {1};
    auto registers = Make<ModbusNode>(AsDevice(device));
    registers->address = 10;
    registers->registerCount = 3;
    registers->registers = {7, 8, 9};
    auto op = PrepareWrite({AsNode(coil.Get()), AsNode(registers.Get())});

    // Prefilled with a failure so that an entry the operation never sets cannot pass for S_OK.
    std::vector<HRESULT> errors(2, E_UNEXPECTED);
    ASSERT_EQ(Write(*op, errors), S_OK) << std::hex << errors[0] << " " << errors[1];
    EXPECT_EQ(errors, (std::vector<HRESULT>{S_OK, S_OK}));
    EXPECT_TRUE(sim.Coil(4));
    // Addresses 10 to 12 land in registers 9 to 11. Checking the first and the last shows that the
    // block was neither shifted nor cut short.
    EXPECT_EQ(sim.HoldingRegister(9), 7);
    EXPECT_EQ(sim.HoldingRegister(11), 9);
    const auto requests = sim.ModbusRequests();
    ASSERT_EQ(requests.size(), 2u);
    // One coil goes out as function 5, write single coil, and three registers as function 16,
    // write multiple registers.
    EXPECT_EQ(requests[0].function, 5);
    EXPECT_EQ(requests[1].function, 16);

    // Failures of the coil's request (sent first) reach the coil item only.
    device->readTimeout = 200;
    struct Case
    {
        Fault fault;
        HRESULT expected;
    };
    const Case cases[] = {
        {Fault::Exception(2), kZRLWriteExceptionReply},
        {Fault::Silence(), HRESULT_FROM_WIN32(1121)},
        {Fault::WrongUnit(9), kZRLWriteBadReply},
        {Fault::CloseConnection(), kZRLWriteBadReply},
    };
    for (const Case& c : cases) {
        sim.QueueModbusFault(c.fault);
        std::vector<HRESULT> result(2, E_UNEXPECTED);
        // S_FALSE is a success code, so FAILED on the return value would miss this; a caller has
        // to look at the errors array.
        EXPECT_EQ(Write(*op, result), S_FALSE);
        EXPECT_TRUE(FAILED(result[0])) << std::hex << result[0];
        // The two cases that expect kZRLWriteBadReply are held only to a failing code; the other
        // two must match exactly.
        if (c.expected != kZRLWriteBadReply) {
            EXPECT_EQ(result[0], c.expected) << std::hex << result[0];
        }
        // The register item succeeds in each case, so a failed request does not stop the ones that
        // follow it.
        EXPECT_EQ(result[1], S_OK);
    }
}

// A well-framed reply from the right unit that echoes another value is not a confirmation.
TEST_F(Operations, WriteReplyMustEchoTheValueSent)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DevicePtr device = MakeDevice(sim);
    auto item = Make<ModbusNode>(AsDevice(device));
    item->address = 10;
    item->registers = {7};
    auto op = PrepareWrite({AsNode(item.Get())});
    std::vector<HRESULT> errors(1, E_UNEXPECTED);
    ASSERT_EQ(Write(*op, errors), S_OK);
    ASSERT_EQ(errors[0], S_OK);
    // A Modbus TCP reply repeats the request's transaction number, so the forged reply must carry
    // the one the next write will use; the cast wraps 65535 to 0. After it come protocol 0, length
    // 6 and unit 1. The length counts unit, function, two address bytes and two value bytes.
    const std::uint16_t next = static_cast<std::uint16_t>(sim.ModbusRequests().back().transaction_id + 1);
    // Function 6, register 9 (address 10), value 8 instead of 7.
    const std::string reply{static_cast<char>(next >> 8), static_cast<char>(next & 0xFF), 0, 0, 0, 6, 1, 6, 0, 9, 0, 8};
    sim.QueueModbusFault(Fault::Garbage(reply));
    EXPECT_EQ(Write(*op, errors), S_FALSE);
    EXPECT_EQ(errors[0], kZRLWriteBadReply);
}

TEST_F(Operations, WritesToASuspendedOrUnreachableDeviceFail)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DevicePtr device = MakeDevice(sim);
    device->readTimeout = 200;
    // A single time-out is enough to suspend the device, and the period is long enough for the
    // second write to fall inside it.
    device->timeoutsToSuspend = 1;
    device->suspendPeriod = 60000;
    auto item = Make<ModbusNode>(AsDevice(device));
    item->registers = {5};
    auto op = PrepareWrite({AsNode(item.Get())});

    sim.QueueModbusFault(Fault::Silence());
    // The entry starts as S_OK, so the check for failure below holds only if the operation really
    // stores an error.
    std::vector<HRESULT> errors(1);
    EXPECT_EQ(Write(*op, errors), S_FALSE);
    EXPECT_TRUE(FAILED(errors[0]));
    // Taken after the first write, so the comparison below sees only what the second one sends.
    const std::size_t sent = sim.ModbusRequests().size();
    EXPECT_EQ(Write(*op, errors), S_FALSE);
    EXPECT_EQ(errors[0], kZRLWriteDeviceSuspended);
    EXPECT_EQ(sim.ModbusRequests().size(), sent); // nothing went out

    DevicePtr other = MakeDevice(sim);
    // The runtime is told to turn this device down before the write, although the simulator behind
    // it is still running.
    runtime->Refuse(AsDevice(other));
    auto unreachable = Make<ModbusNode>(AsDevice(other));
    unreachable->registers = {5};
    auto op2 = PrepareWrite({AsNode(unreachable.Get())});
    EXPECT_EQ(Write(*op2, errors), S_FALSE);
    EXPECT_TRUE(FAILED(errors[0]));
}

TEST_F(Operations, ProductNumberIsWrittenOnlyAlone)
{
    SensorSimulator sim(SimOptions());
    sim.Start();
    DevicePtr device = MakeDevice(sim);
    auto product = Make<StatisticNode>(AsDevice(device));
    product->letter = u'p';
    auto reset = Make<StatisticNode>(AsDevice(device));
    reset->letter = u't';

    auto together = PrepareWrite({AsNode(product.Get()), AsNode(reset.Get())});
    std::vector<HRESULT> errors(2);
    // Both items are given 1205, but the reset makes no use of it: its command carries only the
    // letter.
    EXPECT_EQ(Write(*together, errors, 1205), S_FALSE);
    EXPECT_TRUE(FAILED(errors[0])); // not sent, and said so
    EXPECT_EQ(errors[1], S_OK);
    ASSERT_EQ(sim.TextCommands().size(), 1u);
    // The 'z' is followed by the letter to reset, here 't'. Without a letter, "#Iiz" would reset
    // every statistic.
    EXPECT_EQ(sim.TextCommands()[0].text, "#Iizt\r");

    // Empties the record so that the count of one below belongs to the lone write.
    sim.ClearTextCommands();
    auto alone = PrepareWrite({AsNode(product.Get())});
    std::vector<HRESULT> one(1);
    EXPECT_EQ(Write(*alone, one, 1205), S_OK);
    EXPECT_EQ(one[0], S_OK);
    ASSERT_EQ(sim.TextCommands().size(), 1u);
    EXPECT_EQ(sim.TextCommands()[0].text, "#PI 1205\r");
    EXPECT_EQ(sim.ProductNumber(), "1205");
}

} // namespace
