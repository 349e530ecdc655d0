/*
 * Checks an item node's value cache, subscriptions, polling, expiry, properties, type rules and
 * locks against a fake runtime. A typical test takes a node from the fixture, subscribes a rate
 * source and a sink for a key, pushes a value through UpdateValue and then looks at the sink, the
 * cached record or the pairs held by the poll tasks. Key 0 is the item's value and other keys are
 * its properties. Subscriptions must be removed with the same source, key and sink that made them,
 * and the fastest remaining source decides which task polls the node.
 */
#include "tests/RuntimeLIB/addressspace/item_node_fixture.h"

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "platform/com/safearray.h"
#include "platform/opc/opc_errors.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <thread>

using namespace itemtest;

namespace {

// A node whose properties are readable, as the property table answers for most of them.
class PropertyNode : public COPCItemNode
{
protected:
    // Both the key and the node's state are ignored, so properties count as readable. Key 0 still
    // follows the tag's own rights, which is why a write-only tag gives OPC_E_BADRIGHTS for it
    // even with this class.
    HRESULT GetLeafPropertyAccessRights(DWORD, DWORD* rights) override
    {
        *rights = OPC_READABLE;
        return S_OK;
    }
};

// A data tag with the configuration interface that answers only the vector settings.
class VectorTag : public COPCDataTag, public IOPCDeviceTag
{
public:
    // The entry lets a node reach the configuration interface through QueryInterface; requests for
    // other interfaces go on to COPCTag's map.
    ZRL_BEGIN_INTERFACE_MAP(VectorTag)
    ZRL_INTERFACE_ENTRY(IOPCDeviceTag)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCTag)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetSimulationSignal(IOPCSimulationSignal** signal) override
    {
        *signal = nullptr;
        return S_OK;
    }
    HRESULT GetConversion(IOPCConversion** conversion) override
    {
        *conversion = nullptr;
        return S_OK;
    }
    HRESULT GetSimulate(LONG* simulate) override
    {
        *simulate = 0;
        return S_OK;
    }
    HRESULT GetUseConversion(LONG* use) override
    {
        *use = 0;
        return S_OK;
    }
    HRESULT IsSimulated() override { return S_FALSE; }
    HRESULT SetConversion(IOPCConversion*) override { return E_NOTIMPL; }
    HRESULT SetSimulationSignal(IOPCSimulationSignal*) override { return E_NOTIMPL; }
    HRESULT GetEURange(double*, double*) override { return S_FALSE; }
    HRESULT SetDigitalAlarmDefinition(IUnknown*) override { return E_NOTIMPL; }
    HRESULT SetLimitAlarmDefinition(IUnknown*) override { return E_NOTIMPL; }
    HRESULT GetGenerateAlarms() override { return S_FALSE; }
    HRESULT GetMessagePrefix(LPWSTR* prefix) override
    {
        *prefix = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetDigitalAlarmDefinition(IUnknown** definition) override
    {
        *definition = nullptr;
        return S_OK;
    }
    HRESULT GetLimitAlarmDefinition(IUnknown** definition) override
    {
        *definition = nullptr;
        return S_OK;
    }
    HRESULT GetManualMode(LONG* manual) override
    {
        *manual = 0;
        return S_OK;
    }
    HRESULT GetManualValue(VARIANT* value) override
    {
        VariantInit(value);
        return S_OK;
    }
    // The value is written even when vectorResult is a failure, so a caller has to look at the
    // result before using it.
    HRESULT GetVector(LONG* value) override
    {
        *value = vector.load();
        return vectorResult.load();
    }
    // While vector is 0 the call fails and leaves both outputs unwritten, so bounds exist only for
    // a tag that says it is an array.
    HRESULT GetVectorBounds(LONG* lowerBound, LONG* count) override
    {
        if (vector.load() == 0)
            return E_FAIL;
        *lowerBound = lower.load();
        *count = elements.load();
        return S_OK;
    }
    HRESULT GetAttachedObject(IUnknown** object) override
    {
        *object = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetAttachedObject(IUnknown*) override { return E_NOTIMPL; }
    HRESULT GetTagFlag() override { return S_FALSE; }
    HRESULT GetTagValue(LONG* value) override
    {
        *value = 0;
        return E_NOTIMPL;
    }

    // The defaults describe an array of 8 elements starting at index 1. The tests change these
    // between refreshes to see whether the node asks again.
    std::atomic<LONG> vector{1};
    std::atomic<LONG> lower{1};
    std::atomic<LONG> elements{8};
    std::atomic<HRESULT> vectorResult{S_OK};
};

// Gives the time a number of milliseconds before now. A FILETIME counts 100 ns ticks, 10000 to the
// millisecond, so Ago(1000) lies 10,000,000 ticks back.
FILETIME Ago(ULONGLONG ms)
{
    const FILETIME now = GetCurrentFileTime();
    // The halves are joined before subtracting so that a borrow from the low half reaches the high
    // one.
    const ULONGLONG ticks = ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - ms * 10000u;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

bool IsZero(const FILETIME& t)
{
    return t.dwLowDateTime == 0 && t.dwHighDateTime == 0;
}

// Holds the outputs of one ReadValue call. The quality starts at 0xFFFF, which no test expects, so
// a quality the node failed to write shows up.
struct Read
{
    FILETIME updateTime{};
    FILETIME timestamp{};
    WORD quality = 0xFFFF;
    VARIANT value{};
    HRESULT result = S_OK;
};

// Reads a key with the value preset to a marker, so a test can tell "left alone" from
// "overwritten". The call itself must return S_OK even when the item cannot be read; the item's
// own outcome is in the result field. The caller clears a returned value that owns memory.
Read ReadOf(IOPCItemNode* node, DWORD key, double untouched = -1.0)
{
    Read r;
    r.value = R8(untouched);
    EXPECT_EQ(node->ReadValue(key, &r.updateTime, &r.timestamp, &r.quality, &r.value, &r.result), S_OK);
    return r;
}

} // namespace

TEST(ItemNodeCache, RecordsAreCachedOnlyWhenResultAndQualityAgree)
{
    ItemNodeFixture<PropertyNode> f;
    auto node = f.CreateNode();
    auto source = FakeRateSource::Make(1000);
    auto sink = FakeSink::Make();
    ASSERT_EQ(node->Subscribe(source.Get(), 0, sink.Get()), S_OK);

    struct Case
    {
        HRESULT result;
        WORD quality;
        bool stored;
    };
    // The top two quality bits give good (0xC0), uncertain (0x40) or bad (0x00). A record is kept
    // when success comes with good or failure comes with bad; S_OK with 0x40 and E_FAIL with 0xC0
    // contradict themselves and are not kept.
    const Case cases[] = {
        {S_OK, 0xC0, true},  {S_OK, 0x40, false},                         // uncertain success
        {S_OK, 0x00, false}, {E_FAIL, 0x00, true}, {E_FAIL, 0xC0, false}, // failure with a good quality
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.result << " q=" << c.quality);
        // The two times differ by about 5 ms so that a mix-up of update time and timestamp would
        // be noticed.
        const FILETIME updateTime = Ago(5);
        const FILETIME timestamp = Ago(10);
        VARIANT value = R8(7.5);
        ASSERT_EQ(node->UpdateValue(0, updateTime, timestamp, c.quality, &value, c.result), S_OK);
        // The subscriber sees the update unchanged.
        ASSERT_FALSE(sink->updates.empty());
        EXPECT_EQ(sink->updates.back().result, c.result);
        EXPECT_EQ(sink->updates.back().quality, c.quality);
        EXPECT_EQ(sink->updates.back().value, 7.5);

        Read r = ReadOf(node.Get(), 0);
        // The update time is kept for refused records too: the node remembers that an update came
        // even though it drops the content.
        EXPECT_EQ(CompareFileTime(&r.updateTime, &updateTime), 0);
        if (c.stored) {
            EXPECT_EQ(r.quality, c.quality);
            EXPECT_EQ(r.result, c.result);
            EXPECT_EQ(CompareFileTime(&r.timestamp, &timestamp), 0);
            // A stored failure carries no value, so the 7.5 sent with E_FAIL reads back as
            // VT_EMPTY.
            EXPECT_EQ(r.value.vt, SUCCEEDED(c.result) ? VT_R8 : VT_EMPTY);
        } else {
            // A refused record replaces the previous one instead of leaving it in place. ReadOf
            // preset an R8, so VT_EMPTY means the node really overwrote the caller's value.
            EXPECT_EQ(r.quality, 0);
            EXPECT_EQ(r.result, E_UNEXPECTED);
            EXPECT_TRUE(IsZero(r.timestamp));
            EXPECT_EQ(r.value.vt, VT_EMPTY);
        }
        VariantClear(&r.value);
    }
    EXPECT_EQ(node->Unsubscribe(source.Get(), 0, sink.Get()), S_OK);
}

TEST(ItemNodeCache, ForcedValueAndUnreadKeys)
{
    ItemNodeFixture<PropertyNode> f;
    auto node = f.CreateNode();

    // A key never updated: quality 0, E_FAIL, update time zero, the caller's value untouched.
    Read r = ReadOf(node.Get(), 100, 42.0);
    EXPECT_EQ(r.quality, 0);
    EXPECT_EQ(r.result, E_FAIL);
    EXPECT_TRUE(IsZero(r.updateTime));
    // Only the update time is zero for an unread key; the timestamp is still filled in.
    EXPECT_FALSE(IsZero(r.timestamp));
    EXPECT_EQ(r.value.dblVal, 42.0);
    EXPECT_EQ(node->IsQualityBadFor(100), S_OK);
    EXPECT_EQ(node->IsQualityGoodFor(100), S_FALSE);

    // Both keys get a good cached 1.0 first, so the reads below show that forcing replaces the
    // item value and leaves property 100 with its cache.
    VARIANT cached = R8(1.0);
    ASSERT_EQ(node->UpdateValue(100, Ago(1), Ago(1), 0xC0, &cached, S_OK), S_OK);
    ASSERT_EQ(node->UpdateValue(0, Ago(1), Ago(1), 0xC0, &cached, S_OK), S_OK);
    VARIANT forced = R8(3.5);
    node->SetForced(TRUE);
    node->SetForcedValue(&forced);

    r = ReadOf(node.Get(), 0);
    EXPECT_EQ(r.quality, kItemQualityForced);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.value.dblVal, 3.5);
    // A forced value has no device time, so both times carry the same moment.
    EXPECT_EQ(CompareFileTime(&r.updateTime, &r.timestamp), 0);
    r = ReadOf(node.Get(), 100);
    EXPECT_EQ(r.quality, 0xC0);
    EXPECT_EQ(r.value.dblVal, 1.0);
    EXPECT_EQ(node->IsQualityGoodFor(100), S_OK);

    // Not readable: bad rights, value untouched.
    f.tag->SetAccessRights(OPC_WRITEABLE);
    r = ReadOf(node.Get(), 0, 9.0);
    EXPECT_EQ(r.result, OPC_E_BADRIGHTS);
    EXPECT_EQ(r.value.dblVal, 9.0);
    // The write path does not depend on readability: the value is accepted while key 0 cannot be
    // read.
    VARIANT written = R8(5.0);
    EXPECT_EQ(node->StoreWrittenValue(0, Ago(0), Ago(0), 0xC0, &written, S_OK), S_OK);
}

TEST(ItemNodeSubscriptions, PollTaskFollowsFastestRate)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    IOPCItemNode* self = node.Get();
    auto slow = FakeRateSource::Make(1000);
    auto fast = FakeRateSource::Make(250);
    auto sinkA = FakeSink::Make();
    auto sinkB = FakeSink::Make();

    // Subscribe returns S_OK for the node's first subscription and S_FALSE for a further one,
    // whatever its key. Unsubscribe mirrors this, with S_FALSE while others remain and S_OK for
    // the last.
    EXPECT_EQ(node->Subscribe(slow.Get(), 0, sinkA.Get()), S_OK);
    EXPECT_EQ(node->Subscribe(fast.Get(), 0, sinkB.Get()), S_FALSE);
    EXPECT_EQ(node->Subscribe(fast.Get(), 5002, sinkB.Get()), S_FALSE);
    auto task250 = f.runtime->Task(u"$$Default@250");
    ASSERT_TRUE(task250);
    using Pairs = std::multiset<std::pair<IOPCItemNode*, DWORD>>;
    // The fastest rate, min(1000, 250), applies to the node as a whole, so key 0 moves here once
    // and is not polled by the slow task as well.
    EXPECT_EQ(task250->Pairs(), (Pairs{{self, 0}, {self, 5002}}));
    auto task1000 = f.runtime->Task(u"$$Default@1000");
    // The runtime may have dropped the idle task or kept it; what matters is that it no longer
    // polls the node.
    if (task1000) {
        EXPECT_TRUE(task1000->Pairs().empty());
    }

    EXPECT_EQ(node->Unsubscribe(fast.Get(), 5002, sinkB.Get()), S_FALSE);
    EXPECT_EQ(task250->Pairs(), (Pairs{{self, 0}}));
    // With the fast source gone the minimum rises from 250 to 1000, and key 0 has to move back to
    // the slower task.
    EXPECT_EQ(node->Unsubscribe(fast.Get(), 0, sinkB.Get()), S_FALSE);
    EXPECT_TRUE(task250->Pairs().empty());
    task1000 = f.runtime->Task(u"$$Default@1000");
    ASSERT_TRUE(task1000);
    EXPECT_EQ(task1000->Pairs(), (Pairs{{self, 0}}));
    zrl::ComPtr<IOPCPeriodicTask> current;
    node->GetPollTask(&current);
    EXPECT_EQ(current.Get(), static_cast<IOPCPeriodicTask*>(task1000.Get()));

    // A faster rate reported by a source moves the node as well.
    EXPECT_EQ(node->OnRateChanged(slow.Get(), 500), S_OK);
    EXPECT_EQ(f.runtime->Task(u"$$Default@500")->Pairs(), (Pairs{{self, 0}}));
    EXPECT_TRUE(task1000->Pairs().empty());

    EXPECT_EQ(node->Unsubscribe(slow.Get(), 0, sinkA.Get()), S_OK);
    node->GetPollTask(&current);
    EXPECT_FALSE(current);
    for (auto& task : f.runtime->AllTasks())
        EXPECT_TRUE(task->Pairs().empty()) << "task " << task->rate;
    DWORD rate = 0;
    node->GetKeyRate(0, &rate);
    // A key without sources reports kItemNoRate rather than its last rate.
    EXPECT_EQ(rate, kItemNoRate);
}

TEST(ItemNodeSubscriptions, SourceWithTwoSinksStaysUntilBothLeave)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    auto group = FakeRateSource::Make(200, /*primary*/ 0, /*secondary*/ 1);
    auto other = FakeRateSource::Make(900);
    auto sink1 = FakeSink::Make();
    auto sink2 = FakeSink::Make();
    auto sink3 = FakeSink::Make();
    ASSERT_EQ(node->Subscribe(group.Get(), 0, sink1.Get()), S_OK);
    ASSERT_EQ(node->Subscribe(group.Get(), 0, sink2.Get()), S_FALSE);
    ASSERT_EQ(node->Subscribe(other.Get(), 0, sink3.Get()), S_FALSE);

    // Unsubscribing a triple that was never made leaves everything as it was.
    EXPECT_EQ(node->Unsubscribe(other.Get(), 0, sink1.Get()), E_INVALIDARG);
    EXPECT_EQ(node->Unsubscribe(group.Get(), 7, sink1.Get()), E_INVALIDARG);

    ASSERT_EQ(node->Unsubscribe(group.Get(), 0, sink1.Get()), S_FALSE);
    DWORD count = 0;
    node->GetRateSourceCount(0, &count);
    // Sources are counted, not sinks: the group, still present through sink2, and the other source
    // make 2.
    EXPECT_EQ(count, 2u);
    DWORD rate = 0;
    node->GetKeyRate(0, &rate);
    EXPECT_EQ(rate, 200u) << "the group still serves sink2";
    EXPECT_TRUE(f.runtime->Task(u"$$Default@200"));
    EXPECT_EQ(f.runtime->Task(u"$$Default@200")->Pairs().size(), 1u);

    VARIANT value = R8(1.0);
    node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &value, S_OK);
    // Removing one sink of a shared source must stop delivery to that sink alone.
    EXPECT_EQ(sink1->Count(), 0u);
    EXPECT_EQ(sink2->Count(), 1u);
    EXPECT_EQ(sink3->Count(), 1u);

    // The group turns primary after subscribing: its subscriptions leave the counters they
    // entered, so neither goes below zero.
    group->primary = 1;
    group->secondary = 0;
    BOOL has = FALSE;
    ASSERT_EQ(node->Unsubscribe(group.Get(), 0, sink2.Get()), S_FALSE);
    node->HasPrimarySubscriptions(0, &has);
    EXPECT_FALSE(has);
    node->HasSecondarySubscriptions(0, &has);
    // The other source still holds key 0 as a secondary subscriber, so only the group's share may
    // leave the counter.
    EXPECT_TRUE(has);
    ASSERT_EQ(node->Unsubscribe(other.Get(), 0, sink3.Get()), S_OK);
    node->HasSecondarySubscriptions(0, &has);
    EXPECT_FALSE(has);
}

TEST(ItemNodeSubscriptions, FailedTaskKeepsSubscriptionAndIsRetried)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    auto source = FakeRateSource::Make(100);
    auto sink1 = FakeSink::Make();
    auto sink2 = FakeSink::Make();
    f.runtime->failGetTask = true;
    // The failure concerns the task only. The subscription is registered all the same, so the
    // caller still has to remove it.
    EXPECT_EQ(node->Subscribe(source.Get(), 0, sink1.Get()), E_FAIL);
    DWORD count = 0;
    node->GetRateSourceCount(0, &count);
    EXPECT_EQ(count, 1u);
    f.runtime->failGetTask = false;
    // The rate has not changed, yet this call must ask for the task again. Key 0 then appears once
    // in it although two sinks want it.
    EXPECT_EQ(node->Subscribe(source.Get(), 0, sink2.Get()), S_FALSE);
    EXPECT_EQ(f.runtime->Task(u"$$Default@100")->Pairs().size(), 1u);

    // A task that stopped is given up for a fresh one.
    f.runtime->Task(u"$$Default@100")->Stop();
    auto sink3 = FakeSink::Make();
    EXPECT_EQ(node->Subscribe(source.Get(), 9, sink3.Get()), S_FALSE);
    zrl::ComPtr<IOPCPeriodicTask> current;
    node->GetPollTask(&current);
    ASSERT_TRUE(current);
    EXPECT_EQ(current.Get(), static_cast<IOPCPeriodicTask*>(f.runtime->Task(u"$$Default@100").Get()));
    // The fresh task has to receive key 0 as well as the new key 9, because the pairs given to the
    // stopped task are of no more use.
    EXPECT_EQ(f.runtime->Task(u"$$Default@100")->Pairs().size(), 2u);
    node->Unsubscribe(source.Get(), 0, sink1.Get());
    node->Unsubscribe(source.Get(), 0, sink2.Get());
    node->Unsubscribe(source.Get(), 9, sink3.Get());
}

// The runtime and the tasks are called with no subscriber lock held, and what the runtime asks
// under its own lock is answered while a sink holds the subscriber lock.
TEST(ItemNodeLocks, RuntimeCallsRunOutsideTheSubscriberLock)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    auto source = FakeRateSource::Make(100);
    auto sink = FakeSink::Make();
    auto other = FakeSink::Make();
    ASSERT_EQ(node->Subscribe(source.Get(), 0, other.Get()), S_OK);

    // While the runtime hands out a task, another thread delivers a value (subscriber lock).
    // Were the lock held by the subscribing thread, the delivery would wait for it.
    std::thread reader;
    bool delivered = false;
    f.runtime->onGetTask = [&] {
        // The thread shares ownership of the promise, so it can still fulfil it if the wait below
        // times out and this callback has already returned.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        reader = std::thread([&node, done] {
            VARIANT value = R8(2.0);
            node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &value, S_OK);
            done->set_value();
        });
        // The time limit turns a deadlock into a failed expectation: if the subscribing thread
        // held the lock, the delivery could finish only after this callback returned.
        delivered = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    // A rate of 50 is faster than the current 100, so the node must ask for another task, which
    // runs the hook.
    auto fast = FakeRateSource::Make(50);
    ASSERT_EQ(node->Subscribe(fast.Get(), 0, sink.Get()), S_FALSE);
    f.runtime->onGetTask = nullptr;
    // Joining waits until Subscribe has returned, when the reader can finish even if it had been
    // blocked before.
    reader.join();
    EXPECT_TRUE(delivered);

    // A sink holds the subscriber lock; the runtime's questions do not wait for it.
    std::mutex m;
    std::condition_variable cv;
    bool inSink = false;
    bool release = false;
    other->onUpdate = [&] {
        std::unique_lock lock(m);
        inSink = true;
        cv.notify_all();
        // The sink gives up after ten seconds, later than the five allowed for the questions
        // below, so a blocked question is reported and the test still ends.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    };
    std::thread blocked([&] {
        VARIANT value = R8(3.0);
        node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &value, S_OK);
    });
    {
        std::unique_lock lock(m);
        // The questions may start only once the sink is known to be inside the delivery; otherwise
        // they could be answered before the lock is taken.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inSink; }));
    }
    auto asked = std::async(std::launch::async, [&node] {
        LONG usage = 0;
        BOOL flag = FALSE;
        FILETIME idle{};
        // The usage count goes up and down again, leaving it unchanged. MarkRemoved comes last
        // because it changes the node's state for good within this test.
        return node->AddUsage(1, &usage) == S_OK && node->AddUsage(-1, &usage) == S_OK &&
               node->IsRemoved(&flag) == S_OK && node->GetIdleSince(&idle) == S_OK &&
               node->HasSecondarySubscriptions(0, &flag) == S_OK && node->MarkRemoved() == S_OK;
    });
    // The answer is taken before the sink is released, since afterwards a blocked question would
    // succeed too.
    const bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the runtime's questions waited for the subscriber lock";
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    blocked.join();
    EXPECT_TRUE(asked.get());
    // The callback refers to the mutex and flags of this test, so it is taken off before they go
    // out of scope.
    other->onUpdate = nullptr;
    node->Unsubscribe(fast.Get(), 0, sink.Get());
    node->Unsubscribe(source.Get(), 0, other.Get());
}

TEST(ItemNodeExpiry, ExpiresTwiceTheRateAfterTheLastUpdate)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    BOOL expired = FALSE;
    node->IsDataExpired(&expired);
    // A node that has had no update counts as expired.
    EXPECT_TRUE(expired);
    auto source = FakeRateSource::Make(1000);
    auto sink = FakeSink::Make();
    node->Subscribe(source.Get(), 0, sink.Get());
    DWORD period = 0;
    node->GetExpiryPeriod(0, &period);
    EXPECT_EQ(period, 2000u);

    VARIANT value = R8(1.0);
    node->UpdateValue(0, Ago(1000), Ago(1000), 0xC0, &value, S_OK);
    node->IsDataExpired(&expired);
    EXPECT_FALSE(expired);
    ULONGLONG remaining = 0;
    node->GetTimeToExpiry(0, &remaining);
    EXPECT_GT(remaining, 0u);
    // The value is 1000 ms old and may reach 2000 ms, so at most 1000 ms remain, given in 100 ns
    // ticks. It is an upper bound because time passes between the calls.
    EXPECT_LE(remaining, 1000u * 10000u);
    node->UpdateValue(0, Ago(2001), Ago(2001), 0xC0, &value, S_OK);
    node->IsDataExpired(&expired);
    EXPECT_TRUE(expired);
    node->GetTimeToExpiry(0, &remaining);
    // Past the limit the remaining time stops at 0; an unsigned difference would otherwise wrap to
    // a huge number.
    EXPECT_EQ(remaining, 0u);
    node->Unsubscribe(source.Get(), 0, sink.Get());
}

TEST(ItemNodeProperties, OwnPropertiesRemovalAndWrites)
{
    ItemNodeFixture f;
    auto node = f.CreateNode();
    // The new count is optional, so null is accepted for it.
    node->AddUsage(1, nullptr);
    node->AddUsage(1, nullptr);
    FILETIME ts{};
    WORD quality = 0;
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(node->ReadProperty(nullptr, kItemPropertyUsageCount, &ts, &quality, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 2);
    EXPECT_EQ(quality, 192);
    ASSERT_EQ(node->ReadProperty(nullptr, kItemPropertyDataExpired, &ts, &quality, &value), S_OK);
    EXPECT_EQ(value.vt, VT_BOOL);
    EXPECT_EQ(value.boolVal, VARIANT_TRUE);
    VARIANT fresh = R8(1.0);
    node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &fresh, S_OK);
    // The slow rate gives an expiry period of two minutes, so a slow run cannot make the fresh
    // value expire before it is checked.
    auto source = FakeRateSource::Make(60000);
    auto sink = FakeSink::Make();
    node->Subscribe(source.Get(), 0, sink.Get());
    ASSERT_EQ(node->ReadProperty(nullptr, kItemPropertyDataExpired, &ts, &quality, &value), S_OK);
    EXPECT_EQ(value.boolVal, 0);
    node->Unsubscribe(source.Get(), 0, sink.Get());

    // Other properties come from the namespace's property table (1: the canonical data type).
    ASSERT_EQ(node->ReadProperty(nullptr, 1, &ts, &quality, &value), S_OK);
    // The property's value is itself a type code, so the VT_I2 variant holds the number VT_I2.
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, VT_I2);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(node->GetDataType(1, &vt), S_OK);
    EXPECT_EQ(vt, VT_I2);

    // The same write fails in three ways by state: OPC_E_INVALID_PID normally, E_FAIL once
    // simulated and E_ABORT once removed.
    EXPECT_EQ(node->WriteProperty(nullptr, 5002, ts, 192, &fresh), OPC_E_INVALID_PID);
    node->SetSimulated(TRUE);
    EXPECT_EQ(node->ReadProperty(nullptr, 5002, &ts, &quality, &value), E_FAIL);
    EXPECT_EQ(node->WriteProperty(nullptr, 5002, ts, 192, &fresh), E_FAIL);

    // The simulated flag is still set here, so the results below also show that removal is checked
    // first. A read then succeeds and tells of the removal through its quality.
    node->MarkRemoved();
    quality = 0;
    EXPECT_EQ(node->ReadProperty(nullptr, 5002, &ts, &quality, &value), S_OK);
    EXPECT_EQ(quality, kItemQualityConfigError);
    EXPECT_EQ(node->WriteProperty(nullptr, 5002, ts, 192, &fresh), E_ABORT);
    VariantClear(&value);

    FILETIME since{};
    node->GetActiveSince(&since);
    EXPECT_FALSE(IsZero(since));
    node->GetIdleSince(&since);
    EXPECT_TRUE(IsZero(since));
    LONG count = -1;
    // Taking back both uses brings the count from 2 to 0, and that is what starts the idle time.
    node->AddUsage(-2, &count);
    EXPECT_EQ(count, 0);
    node->GetIdleSince(&since);
    EXPECT_FALSE(IsZero(since));
}

TEST(ItemNodeTypes, StrictnessDecidesRequestedTypes)
{
    struct Case
    {
        DWORD strictness;
        VARTYPE from;
        VARTYPE to;
        bool accepted;
    };
    // The levels are separate rules, not a rising scale: 5 accepts VT_I2 to VT_UI1, which 3
    // refuses. Level 3 takes VT_UI1 to VT_UI2 but not VT_UI2 to VT_I2, where 40000 would not fit.
    // Level 4 takes only the same type in these cases, and 6 refuses even that.
    const Case cases[] = {
        {3, VT_I2, VT_R8, true},    {3, VT_I2, VT_BSTR, true},  {3, VT_I2, VT_UI1, false},
        {5, VT_I2, VT_UI1, true},   {0, VT_BSTR, VT_I4, true},  {1, VT_R8, VT_I1, true},
        {1, VT_BSTR, VT_I4, false}, {2, VT_UI4, VT_R4, true},   {2, VT_R8, VT_R4, false},
        {3, VT_BOOL, VT_R4, true},  {3, VT_R8, VT_DATE, false}, {3, VT_ARRAY | VT_I2, VT_BSTR, false},
        {4, VT_I2, VT_I4, false},   {4, VT_I2, VT_I2, true},    {6, VT_I2, VT_I2, false},
        {3, VT_UI1, VT_UI2, true},  {3, VT_UI2, VT_I2, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(COPCItemNode::IsTypeAccepted(c.strictness, c.from, c.to), c.accepted)
            << c.strictness << " " << c.from << "->" << c.to;

    ItemNodeFixture f;
    auto node = f.CreateNode();
    EXPECT_EQ(node->ValidateRequestedType(0, VT_UI1), S_OK) << "default strictness 5";
    node->SetConversionStrictness(3);
    EXPECT_EQ(node->ValidateRequestedType(0, VT_R8), S_OK);
    // A refused type is reported as S_FALSE, which passes SUCCEEDED, so callers must compare with
    // S_OK.
    EXPECT_EQ(node->ValidateRequestedType(0, VT_UI1), S_FALSE);

    // Device values come out in the canonical type.
    VARIANT device = R8(12.0);
    VARIANT value;
    VariantInit(&value);
    ASSERT_EQ(node->ConvertFromDevice(0, &device, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 12);
    // The conversion is done in place: the same variant goes in as VT_I2 and comes out as VT_R8.
    EXPECT_EQ(node->ConvertForRead(&value, VT_R8, 0), S_OK);
    EXPECT_EQ(value.vt, VT_R8);
    node->SetConversionEnabled(TRUE);
    EXPECT_EQ(node->ConvertFromDevice(0, &device, &value), E_FAIL) << "enabled without a conversion";
}

TEST(ItemNodeAttributes, EURangeNamesAndCounters)
{
    // The counters are shared by the whole process, so the test compares with a starting count
    // instead of assuming zero.
    const LONG liveBefore = COPCItemNode::GetInstanceCount();
    {
        ItemNodeFixture f;
        auto node = f.CreateNode();
        EXPECT_EQ(COPCItemNode::GetInstanceCount(), liveBefore + 1);
        EXPECT_EQ(node->SetEURange(10, 10), E_INVALIDARG);
        // The preset 7 shows that 0 was really written, and that the refused range of 10 to 10
        // left the node without one.
        DWORD type = 7;
        node->GetEUType(&type);
        EXPECT_EQ(type, 0u);
        ASSERT_EQ(node->SetEURange(0, 100), S_OK);
        node->GetEUType(&type);
        EXPECT_EQ(type, 1u);
        VARIANT info;
        node->GetEUInfo(&info);
        ASSERT_EQ(info.vt, VT_ARRAY | VT_R8);
        double* data = nullptr;
        SafeArrayAccessData(info.parray, reinterpret_cast<void**>(&data));
        EXPECT_EQ(data[0], 0.0);
        EXPECT_EQ(data[1], 100.0);
        // The array must be unlocked before VariantClear, which does not free a locked array.
        SafeArrayUnaccessData(info.parray);
        VariantClear(&info);
        double span = 0;
        node->GetEUSpan(&span);
        EXPECT_EQ(span, 100.0);

        LPWSTR id = nullptr;
        node->GetItemID(&id);
        EXPECT_EQ(nstest::Take(id), u"Line1.Temp");
        EXPECT_EQ(node->GetPeriodicTaskName(500), u"$$Default@500");

        const LONG updates = COPCItemNode::GetUpdateCount();
        VARIANT value = R8(1.0);
        node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &value, S_OK);
        EXPECT_EQ(COPCItemNode::GetUpdateCount(), updates + 1);
        COPCItemNode::AddReadCount();
        EXPECT_GE(COPCItemNode::GetReadCount(), 1);
        COPCItemNode::ResetStatistics();
        EXPECT_EQ(COPCItemNode::GetReadCount(), 0);
        EXPECT_EQ(COPCItemNode::GetUpdateCount(), 0);
    }
    EXPECT_EQ(COPCItemNode::GetInstanceCount(), liveBefore) << "the node and its handles are gone";
}

TEST(ItemNodeDevice, DeviceNodesPollInTheirDevicesTasks)
{
    ItemNodeFixture<COPCDeviceItemNode> f;
    auto node = f.CreateNode();
    EXPECT_EQ(node->GetDeviceName(), u"Line1");
    EXPECT_FALSE(node->IsArrayItem());
    auto source = FakeRateSource::Make(500);
    auto sink = FakeSink::Make();
    ASSERT_EQ(node->Subscribe(source.Get(), 0, sink.Get()), S_OK);
    // The task name starts with the device name instead of $$Default, so nodes of different
    // devices do not share a task at the same rate.
    auto task = f.runtime->Task(u"Line1@500");
    ASSERT_TRUE(task);
    EXPECT_EQ(task->Pairs().size(), 1u);
    // The task delivers through the node to the subscriber.
    task->OnTimer();
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(node->Unsubscribe(source.Get(), 0, sink.Get()), S_OK);
    EXPECT_TRUE(task->Pairs().empty());
}

TEST(ItemNodeDevice, ArrayBoundsComeFromTheLeafConfiguration)
{
    ItemNodeFixture<COPCDeviceItemNode> f;
    auto leaf = nstest::AddTag<VectorTag>(f.folder.Get(), u"Vec");
    auto* vec = static_cast<VectorTag*>(leaf.Get());
    // The tag has to exist first, because the node reads the array bounds while it is created; the
    // checks below run without a Refresh.
    auto node = f.CreateNode(u"Line1.Vec");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->IsArrayItem());
    EXPECT_EQ(node->GetArrayLowerBound(), 1);
    EXPECT_EQ(node->GetArrayElementCount(), 8u);

    // Every refresh asks again; a failing question is returned.
    vec->elements = 16;
    EXPECT_EQ(node->Refresh(), S_OK);
    EXPECT_EQ(node->GetArrayElementCount(), 16u);
    vec->vectorResult = E_FAIL;
    EXPECT_EQ(node->Refresh(), E_FAIL);
    vec->vectorResult = S_OK;
    vec->vector = 0;
    // GetVectorBounds would return E_FAIL with vector at 0, so S_OK shows that this failure does
    // not reach the result for a leaf that is no array.
    EXPECT_EQ(node->Refresh(), S_OK);
    EXPECT_FALSE(node->IsArrayItem());
}

// The node's two locks count in the process-wide lock statistics.
TEST(ItemNodeLocks, NodeLocksAreCounted)
{
    ItemNodeFixture<PropertyNode> f;
    auto node = f.CreateNode();
    const LONG before = zrl::GetLockCounters(zrl::kLockCountersFirst).total.load();
    VARIANT value = R8(1.0);
    ASSERT_EQ(node->UpdateValue(0, Ago(0), Ago(0), 0xC0, &value, S_OK), S_OK);
    // The comparison is a lower bound because other locks may count in the same total.
    EXPECT_GE(zrl::GetLockCounters(zrl::kLockCountersFirst).total.load(), before + 2) << "subscriber and cache lock";
}
