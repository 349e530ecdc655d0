/*
 * Checks read and write operations against fake item nodes. A test builds nodes, lists them in a
 * source as node, key and requested type, gives the operation its runtime and items, and then
 * performs it with arrays of the same length. OperationTest covers reads, including forced,
 * refused and repeated items. WriteTest covers writes, and its TrackingRuntime keeps the raised
 * events so that message, severity and category can be compared. The fakes count reads, writes and
 * updates, which shows whether an item reached its node or was settled before.
 */
#include "RuntimeLIB/framework/OPCOperation.h"

#include "runtime_test_fakes.h"

#include "RuntimeLIB/framework/OPCRecords.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace rt_test;

namespace {

VARIANT MakeR8(double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

// Records the events that write tracking raises.
class TrackingRuntime : public TestRuntime
{
public:
    struct Event
    {
        // True for RaiseTrackingEvent, false for RaiseSimpleEvent. Both go into one list, so their
        // relative order can be checked too.
        bool tracking;
        std::u16string source;
        std::u16string message;
        DWORD category;
        DWORD severity;
    };
    std::vector<Event> events;

    HRESULT RaiseTrackingEvent(LPCWSTR source, LPCWSTR, const FILETIME&, LPCWSTR message, DWORD category,
                               DWORD severity, LPCWSTR, DWORD, const DWORD*, const VARIANT*) override
    {
        // The strings are copied into the event, so it does not depend on the caller's buffers
        // after the call.
        events.push_back({true, source, message, category, severity});
        return S_OK;
    }
    HRESULT RaiseSimpleEvent(LPCWSTR source, LPCWSTR, const FILETIME&, LPCWSTR message, DWORD category, DWORD severity,
                             DWORD, const DWORD*, const VARIANT*) override
    {
        events.push_back({false, source, message, category, severity});
        return S_OK;
    }
};

// Output arrays for one read, with slot i of each belonging to item i. Pass it by reference: a
// copy would hold the same BSTR pointers, and both destructors would free them.
struct ReadResult
{
    std::vector<OPCHANDLE> handles;
    std::vector<FILETIME> times;
    std::vector<WORD> qualities;
    std::vector<VARIANT> values;
    std::vector<HRESULT> errors;
    // Starts as a failure, so a Read that gives up before PerformNow cannot look like a success.
    HRESULT hr = E_FAIL;

    explicit ReadResult(std::size_t n) : handles(n), times(n), qualities(n), values(n), errors(n)
    {
        for (auto& v : values)
            VariantInit(&v);
    }
    ~ReadResult() { FreeValues(); }
    // VariantClear leaves VT_EMPTY behind, so a call before the destructor's own is harmless.
    void FreeValues()
    {
        for (auto& v : values)
            VariantClear(&v);
    }
};

class OperationTest : public ::testing::Test
{
protected:
    zrl::ComPtr<IOPCReadOperation> MakeReader()
    {
        zrl::ComPtr<IOPCReadOperation> reader;
        EXPECT_EQ(runtime->NewReader(&reader), S_OK);
        reader->SetRuntime(runtime.Get());
        return reader;
    }
    // Runs one complete read of as many items as r has slots.
    void Read(IOPCItemSource* source, ReadResult& r)
    {
        auto reader = MakeReader();
        const DWORD n = static_cast<DWORD>(r.errors.size());
        // S_FALSE is accepted as well, since a source may hold an item that cannot be resolved. A
        // failed assertion leaves only this method, not the test that called it.
        ASSERT_TRUE(SUCCEEDED(reader->SetItems(source, n, nullptr, 0)));
        r.hr = reader->PerformNow(n, r.handles.data(), r.times.data(), r.qualities.data(), r.values.data(),
                                  r.errors.data());
        reader->SetRuntime(nullptr);
    }

    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime = TestRuntime::Make();
};

// Puts eight different items through one read, so that a refused or unresolvable item is also
// shown not to disturb its neighbours.
TEST_F(OperationTest, ReadGivesEachItemItsResult)
{
    auto plain = FakeItemNode::Make(u"plain");
    plain->deviceValue = MakeR8(2.5);
    auto locked = FakeItemNode::Make(u"locked");
    locked->accessRights = 2; // write only
    auto forced = FakeItemNode::Make(u"forced");
    forced->forced = TRUE;
    forced->forcedValue = MakeR8(3.5);
    // Both forced and removed, to show which of the two wins.
    auto removedForced = FakeItemNode::Make(u"gone");
    removedForced->forced = TRUE;
    removedForced->removed = TRUE;
    auto bad = FakeItemNode::Make(u"bad");
    // The device does deliver a value here. Only its quality is bad.
    bad->deviceValue = MakeR8(9.0);
    bad->deviceQuality = 0x00;

    auto source = FakeItemSource::Make({
        {plain.Get(), 0, VT_EMPTY},
        {locked.Get(), 0, VT_EMPTY},
        {forced.Get(), 0, VT_EMPTY},
        {removedForced.Get(), 0, VT_EMPTY},
        {bad.Get(), 0, VT_EMPTY},
        {plain.Get(), 3, VT_EMPTY}, // the quality property of the same node
        {plain.Get(), 0, VT_BSTR},  // the same node and key once more, as text
        {nullptr, 0, VT_EMPTY},     // not resolvable
    });
    ReadResult r(8);
    Read(source.Get(), r);
    // Items 1 and 7 fail while the others succeed, and the mixture gives S_FALSE.
    EXPECT_EQ(r.hr, S_FALSE);
    // Even the item without a node gets its client handle back, so the caller can tell which one
    // failed.
    EXPECT_EQ(r.handles[7], 107u);

    EXPECT_EQ(r.errors[0], S_OK);
    EXPECT_EQ(r.qualities[0], 0xC0);
    EXPECT_EQ(r.values[0].vt, VT_R8);
    EXPECT_EQ(r.values[0].dblVal, 2.5);

    // The missing read right is found before the device is touched, hence no reads on the node.
    EXPECT_EQ(r.errors[1], OPC_E_BADRIGHTS);
    EXPECT_EQ(r.qualities[1], 0);
    EXPECT_EQ(locked->reads.load(), 0);

    // The forced value stands in for the device value, so the node is not read at all.
    EXPECT_EQ(r.qualities[2], 0xDB);
    EXPECT_EQ(r.values[2].dblVal, 3.5);
    EXPECT_EQ(forced->reads.load(), 0);

    // Removal wins over forcing. The item's error stays S_OK, and only the quality shows that
    // something is wrong.
    EXPECT_EQ(r.errors[3], S_OK);
    EXPECT_EQ(r.qualities[3], 4);

    // With bad quality the 9.0 from the device is withheld and the value comes back empty, though
    // the item itself succeeds.
    EXPECT_EQ(r.errors[4], S_OK);
    EXPECT_EQ(r.qualities[4], 0);
    EXPECT_EQ(r.values[4].vt, VT_EMPTY);

    // For this key the quality is the value, as a VT_I2, and it equals the quality that item 0
    // reported.
    EXPECT_EQ(r.values[5].vt, VT_I2);
    EXPECT_EQ(r.values[5].iVal, 0xC0);
    EXPECT_EQ(r.qualities[5], 0xC0);

    // The requested type applies to each item separately: items 0 and 6 share one device read, yet
    // one gets a VT_R8 and the other text.
    EXPECT_EQ(r.values[6].vt, VT_BSTR);
    // Key 0 and key 3 of one node: two device reads; the repeated key 0 is not read again.
    EXPECT_EQ(plain->reads.load(), 2);

    // The missing node is reported in this item's own slot and does not fail the whole call.
    EXPECT_EQ(r.errors[7], E_INVALIDARG);
}

// The operation was set up for one item and is performed with two. The mismatch is refused as a
// whole, before the node is read.
TEST_F(OperationTest, PerformWithAnotherCountFails)
{
    auto node = FakeItemNode::Make();
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
    auto reader = MakeReader();
    ASSERT_EQ(reader->SetItems(source.Get(), 1, nullptr, 0), S_OK);
    ReadResult r(2);
    EXPECT_EQ(
        reader->PerformNow(2, r.handles.data(), r.times.data(), r.qualities.data(), r.values.data(), r.errors.data()),
        E_FAIL);
    EXPECT_EQ(node->reads.load(), 0);
}

TEST_F(OperationTest, DirectItemsOnlyUpdateTheNodes)
{
    auto a = FakeItemNode::Make(u"a");
    a->deviceValue = MakeR8(1.0);
    auto reader = MakeReader();
    // The same node and key twice: the pair is read once and the node updated once. PerformAll
    // takes no output arrays, so the node's update is where the result goes.
    IOPCItemNode* nodes[] = {a.Get(), a.Get()};
    const DWORD keys[] = {0, 0};
    ASSERT_EQ(reader->SetItemsDirect(2, nodes, keys), S_OK);
    EXPECT_EQ(reader->PerformAll(), S_OK);
    EXPECT_EQ(a->reads.load(), 1);
    EXPECT_EQ(a->updates.load(), 1);
    reader->SetRuntime(nullptr);
}

class WriteTest : public ::testing::Test
{
protected:
    // Runs one complete write. Without qualityGiven no item carries a quality, and no times are
    // ever passed.
    HRESULT Write(DWORD mode, IOPCItemSource* source, const std::vector<VARIANT>& values, std::vector<HRESULT>& errors,
                  const BOOL* qualityGiven = nullptr, const WORD* qualities = nullptr)
    {
        zrl::ComPtr<IOPCWriteOperation> writer;
        EXPECT_EQ(runtime->NewWriter(&writer), S_OK);
        writer->SetRuntime(runtime.Get());
        const DWORD n = static_cast<DWORD>(values.size());
        // Each slot starts as a failure, so a slot that the writer does not fill cannot pass for a
        // success.
        errors.assign(n, E_FAIL);
        writer->SetItems(source, n, nullptr, 0);
        writer->SetTrackingMode(mode);
        const HRESULT hr =
            writer->PerformNow(n, values.data(), qualityGiven, qualities, nullptr, nullptr, errors.data());
        writer->SetRuntime(nullptr);
        return hr;
    }

    // Held by its concrete type so that tests can read events. CreateObject fills a variable
    // instead of returning the object, hence the lambda called on the spot.
    zrl::ComPtr<zrl::ComObject<TrackingRuntime>> runtime = [] {
        zrl::ComPtr<zrl::ComObject<TrackingRuntime>> r;
        zrl::CreateObject(r);
        return r;
    }();
};

TEST_F(WriteTest, EmptyValueWithoutQualityOrTimeIsRefused)
{
    auto node = FakeItemNode::Make(u"x");
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}, {node.Get(), 0, VT_EMPTY}});
    VARIANT empty;
    VariantInit(&empty);
    std::vector<HRESULT> errors;
    // With a quality given the empty value is written.
    const BOOL qualityGiven[] = {FALSE, TRUE};
    // The first entry does not count, because its flag is FALSE. Item 0 therefore has neither a
    // value nor a quality, while item 1 has the quality 0x40.
    const WORD qualities[] = {0, 0x40};
    EXPECT_EQ(Write(kTrackingSimpleEvents, source.Get(), {empty, empty}, errors, qualityGiven, qualities), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_BADTYPE);
    EXPECT_EQ(errors[1], S_OK);
    // Just item 1 reached the node. The refused item still raises an event, so there are two
    // events for one write.
    EXPECT_EQ(node->writes.load(), 1);
    ASSERT_EQ(runtime->events.size(), 2u);
    EXPECT_EQ(runtime->events[0].message, u"Incorrect empty value specified.");
    EXPECT_EQ(runtime->events[0].severity, 500u);
    // The event source is the name of the node.
    EXPECT_EQ(runtime->events[0].source, u"x");
    EXPECT_EQ(runtime->events[1].message, u"Write operation succeeded.");
}

// Each row gives the node's write result and rights, the tracking mode, and the events expected
// from them. Severity follows the outcome: 100 for S_OK, 200 for S_FALSE, 500 for a failure or a
// refusal. With both kinds switched on, the tracking event comes before the simple one.
TEST_F(WriteTest, TrackingReportsBySeverity)
{
    struct Case
    {
        HRESULT writeResult;
        DWORD rights;
        DWORD mode;
        std::vector<std::pair<bool, DWORD>> events; // tracking?, severity
        // Null is fine in the row that expects no events, since the comparing loop then does not
        // run.
        const char16_t* message;
    };
    const Case cases[] = {
        {S_OK, 3, kTrackingBoth, {{true, 100}, {false, 100}}, u"Write operation succeeded."},
        {S_FALSE, 3, kTrackingEvents, {{true, 200}}, u"Write operation succeeded."},
        {E_FAIL, 3, kTrackingSimpleEvents, {{false, 500}}, u"Write operation failed."},
        {S_OK, 1, kTrackingEvents, {{true, 500}}, u"An attempt was made to write into non-writeable item."},
        {S_OK, 3, kTrackingOff, {}, nullptr},
    };
    for (const Case& c : cases) {
        // One runtime serves all rows, so the events of the row before must go first.
        runtime->events.clear();
        auto node = FakeItemNode::Make(u"y");
        node->writeResult = c.writeResult;
        node->accessRights = c.rights;
        auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
        std::vector<HRESULT> errors;
        Write(c.mode, source.Get(), {MakeR8(1.0)}, errors);
        // A fatal check, because the loop below indexes both lists by the expected count.
        ASSERT_EQ(runtime->events.size(), c.events.size());
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            EXPECT_EQ(runtime->events[i].tracking, c.events[i].first);
            EXPECT_EQ(runtime->events[i].severity, c.events[i].second);
            // The category depends on the kind of event, not on how the write ended.
            EXPECT_EQ(runtime->events[i].category,
                      c.events[i].first ? kCategoryAdvancedControl : kCategorySystemMessage);
            EXPECT_EQ(runtime->events[i].message, c.message);
        }
    }
}

TEST_F(WriteTest, SuccessfulWriteIsCachedByTheNode)
{
    auto node = FakeItemNode::Make(u"z");
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
    std::vector<HRESULT> errors;
    EXPECT_EQ(Write(kTrackingOff, source.Get(), {MakeR8(4.0)}, errors), S_OK);
    // The written value goes to the node's cache without a read. No quality was given, and the
    // cached one is 0xC0.
    EXPECT_EQ(node->updates.load(), 1);
    std::lock_guard lock(node->lastLock);
    EXPECT_EQ(node->lastValue.dblVal, 4.0);
    EXPECT_EQ(node->lastQuality, 0xC0);
}

// A failed copy does not stop the write: the item gets a VT_ERROR value that carries the copy's
// error code, and the write goes on and succeeds.
TEST_F(WriteTest, ValueThatCannotBeCopiedIsWrittenAsItsCopyFailure)
{
    auto node = FakeItemNode::Make(u"e");
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
    VARIANT odd;
    VariantInit(&odd);
    odd.vt = 15; // no such type: the copy fails with DISP_E_BADVARTYPE
    std::vector<HRESULT> errors;
    EXPECT_EQ(Write(kTrackingOff, source.Get(), {odd}, errors), S_OK);
    std::lock_guard lock(node->lastLock);
    EXPECT_EQ(node->lastValue.vt, VT_ERROR);
    EXPECT_EQ(node->lastValue.scode, DISP_E_BADVARTYPE);
}

// The hooks below capture nothing, so their counts have to live outside the test.
std::atomic<int> g_countedReads{0};
std::atomic<int> g_countedWrites{0};

// Only reads and writes that go to the device are counted: not forced ones, not refused ones.
TEST_F(WriteTest, DeviceReadsAndWritesAreCounted)
{
    SetItemAccessCounters([]() noexcept { ++g_countedReads; }, []() noexcept { ++g_countedWrites; });
    struct Unregister
    {
        // Runs as well when an assertion leaves the test early. Otherwise the hooks would stay
        // registered and go on counting in later tests.
        ~Unregister() { SetItemAccessCounters(nullptr, nullptr); }
    } unregister;
    // Starts from zero even if the test is repeated in the same process.
    g_countedReads = 0;
    g_countedWrites = 0;
    auto plain = FakeItemNode::Make(u"p");
    plain->deviceValue = MakeR8(1.0);
    auto forced = FakeItemNode::Make(u"f");
    forced->forced = TRUE;
    forced->forcedValue = MakeR8(2.0);
    auto locked = FakeItemNode::Make(u"l");
    // Neither readable nor writable, so this node is refused in both halves of the test.
    locked->accessRights = 0;
    auto source =
        FakeItemSource::Make({{plain.Get(), 0, VT_EMPTY}, {forced.Get(), 0, VT_EMPTY}, {locked.Get(), 0, VT_EMPTY}});

    zrl::ComPtr<IOPCReadOperation> reader;
    ASSERT_EQ(runtime->NewReader(&reader), S_OK);
    reader->SetRuntime(runtime.Get());
    ASSERT_EQ(reader->SetItems(source.Get(), 3, nullptr, 0), S_OK);
    ReadResult r(3);
    reader->PerformNow(3, r.handles.data(), r.times.data(), r.qualities.data(), r.values.data(), r.errors.data());
    reader->SetRuntime(nullptr);
    // Of the three items only plain is read from the device. The forced one is answered from its
    // forced value, the locked one refused.
    EXPECT_EQ(g_countedReads.load(), 1);

    std::vector<HRESULT> errors;
    Write(kTrackingOff, source.Get(), {MakeR8(3.0), MakeR8(4.0), MakeR8(5.0)}, errors);
    // Again one of three: 3.0 goes to plain, while 4.0 for the forced node and 5.0 for the locked
    // one are not counted.
    EXPECT_EQ(g_countedWrites.load(), 1);
}

TEST_F(WriteTest, VqtCopiesThatCannotBeMadeGiveOutOfMemory)
{
    auto node = FakeItemNode::Make(u"m");
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
    zrl::ComPtr<IOPCWriteOperation> writer;
    ASSERT_EQ(runtime->NewWriter(&writer), S_OK);
    writer->SetRuntime(runtime.Get());
    // The items are set before the allocation failure begins, so it can only hit the perform call.
    ASSERT_EQ(writer->SetItems(source.Get(), 1, nullptr, 0), S_OK);
    const VARIANT value = MakeR8(1.0);
    const BOOL given[] = {TRUE};
    const WORD quality[] = {0xC0};
    HRESULT error = S_OK;
    {
        // The inner block limits the failure to PerformNow, so the checks after it can allocate
        // again.
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(writer->PerformNow(1, &value, given, quality, nullptr, nullptr, &error), E_OUTOFMEMORY);
    }
    // The call fails as a whole before the item is written, so running out of memory leaves the
    // node untouched.
    EXPECT_EQ(node->writes.load(), 0);
    writer->SetRuntime(nullptr);
}

} // namespace
