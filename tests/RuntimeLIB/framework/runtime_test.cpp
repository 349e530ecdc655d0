/*
 * Checks the runtime engine's rules with schedulers driven by hand, so that a delay or period
 * passes when a test runs the task and not by the clock. The fixture puts two such schedulers into
 * the global slots, and most tests build their runtime through Make with settings of their own.
 * The tests then follow user counting and the delayed device stop, items from acquire through
 * dormant to removal, pooled device reads and writes, shared periodic tasks and the poll rate.
 * Results are read from the engine's getters and from the counters the fakes keep.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "runtime_test_fakes.h"

#include "platform/com/comtime.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace rt_test;

namespace {

class RuntimeTest : public ::testing::Test
{
protected:
    // The runtime stops first, while its schedulers still work. Clearing them afterwards drops the
    // holder references of tasks left behind, which could otherwise keep objects alive.
    void TearDown() override
    {
        if (runtime)
            runtime->Stop();
        first.Clear();
        second.Clear();
    }

    // A second call replaces the runtime without stopping the former one, so tests that loop over
    // cases call Stop themselves.
    void Make(const COPCRuntimeSettings& settings) { runtime = TestRuntime::Make(settings); }

    zrl::ComPtr<IOPCRuntimeGroup> Open()
    {
        zrl::ComPtr<IOPCRuntimeGroup> group;
        // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that
        // returns a value.
        EXPECT_EQ(runtime->OpenGroup(nullptr, &group), S_OK);
        return group;
    }

    // The order of these members matters. The schedulers come before the slots that point to them,
    // and the runtime comes last so that it is destroyed first.
    ManualScheduler first;
    ManualScheduler second;
    SchedulerSlots slots{&first, &second};
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
};

COPCRuntimeSettings WithStopDelay(DWORD ms)
{
    COPCRuntimeSettings s;
    s.scannerStopDelay = ms;
    return s;
}

// ---- Users and the delayed stop -------------------------------------------------------------

TEST_F(RuntimeTest, LastGroupStopsDevicesAfterTheDelayAndANewOneCancelsIt)
{
    Make(WithStopDelay(5000));
    auto g1 = Open();
    EXPECT_EQ(runtime->starts.load(), 1);
    EXPECT_TRUE(runtime->IsDeviceSideRunning());

    ASSERT_EQ(runtime->CloseGroup(g1.Get()), S_OK);
    EXPECT_TRUE(runtime->IsStopPending());
    // Closing the last group has just scheduled the stop, so the newest id belongs to it.
    const DWORD stopTask = first.LastId();
    // Kept from the pending stop to play, further down, a stop callback that was already under way
    // when the next user came.
    const ULONGLONG staleToken = runtime->GetStopToken();
    EXPECT_EQ(runtime->stops.load(), 0);

    // A group within the delay keeps the devices and does not restart them.
    auto g2 = Open();
    EXPECT_FALSE(runtime->IsStopPending());
    EXPECT_FALSE(first.Has(stopTask));
    EXPECT_EQ(runtime->starts.load(), 1);
    // A stop run that had already begun when the user came finds its token gone.
    EXPECT_EQ(runtime->OnDelayedStop(staleToken), S_FALSE);
    EXPECT_EQ(runtime->stops.load(), 0);
    EXPECT_TRUE(runtime->IsDeviceSideRunning());

    ASSERT_EQ(runtime->CloseGroup(g2.Get()), S_OK);
    // This close has scheduled a new stop. Running it by hand stands for the 5000 ms going by.
    ASSERT_TRUE(first.Run(first.LastId()));
    EXPECT_EQ(runtime->stops.load(), 1);
    EXPECT_FALSE(runtime->IsDeviceSideRunning());
    EXPECT_FALSE(runtime->IsStopPending());

    auto g3 = Open();
    EXPECT_EQ(runtime->starts.load(), 2);
    EXPECT_EQ(runtime->CloseGroup(g3.Get()), S_OK);
    // g3 still holds its reference, so the pointer is good; the call fails because the runtime no
    // longer has that group open.
    EXPECT_EQ(runtime->CloseGroup(g3.Get()), E_INVALIDARG);
}

TEST_F(RuntimeTest, ZeroDelayStopsAtOnce)
{
    Make(WithStopDelay(0));
    auto g = Open();
    // With no delay the stop happens inside CloseGroup: no scheduler task is run here before the
    // counter is checked.
    ASSERT_EQ(runtime->CloseGroup(g.Get()), S_OK);
    EXPECT_EQ(runtime->stops.load(), 1);
    EXPECT_FALSE(runtime->IsStopPending());
}

TEST_F(RuntimeTest, StopThatCannotBeScheduledHappensAtOnce)
{
    Make(WithStopDelay(5000));
    auto g = Open();
    // With the first slot empty there is nothing to schedule the stop on, so the devices must stop
    // inside CloseGroup instead of staying up without users. The fixture's slots empty themselves
    // later anyway, so nothing has to be put back.
    SetRuntimeScheduler(kRuntimeSchedulerFirst, nullptr);
    ASSERT_EQ(runtime->CloseGroup(g.Get()), S_OK);
    EXPECT_EQ(runtime->stops.load(), 1);
    EXPECT_EQ(runtime->GetUserCount(), 0);
    // The count is already zero and must not go below it.
    EXPECT_EQ(runtime->RemoveUser(), E_UNEXPECTED);
}

TEST_F(RuntimeTest, FailingStartDoesNotCountTheUser)
{
    Make(WithStopDelay(0));
    // StartDevices now fails before it counts a start. OpenGroup has to hand the error on, leave
    // the output empty and take back the user.
    runtime->startResult = E_ACCESSDENIED;
    zrl::ComPtr<IOPCRuntimeGroup> group;
    EXPECT_EQ(runtime->OpenGroup(nullptr, &group), E_ACCESSDENIED);
    EXPECT_FALSE(group);
    EXPECT_EQ(runtime->GetUserCount(), 0);
    runtime->startResult = S_OK;
    // The failure leaves nothing behind: the next user tries the start again and is counted.
    EXPECT_EQ(runtime->AddUser(), S_OK);
    EXPECT_EQ(runtime->GetUserCount(), 1);
}

TEST_F(RuntimeTest, StopStopsRunningDevicesWithOrWithoutAPendingStop)
{
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "stop pending" : "users left");
        Make(WithStopDelay(5000));
        auto g = Open();
        if (pending)
            runtime->CloseGroup(g.Get());
        ASSERT_EQ(runtime->Stop(), S_OK);
        // One stop in both cases. With a pending stop, Stop takes its place, so the devices aren't
        // stopped a second time.
        EXPECT_EQ(runtime->stops.load(), 1);
        EXPECT_FALSE(runtime->IsDeviceSideRunning());
        EXPECT_FALSE(runtime->IsStopPending());
        first.Clear();
    }
}

TEST_F(RuntimeTest, DevicesStartOutsideTheRuntimeLock)
{
    Make(WithStopDelay(0));
    bool otherGotThrough = false;
    // The hook runs inside OpenGroup, at the moment the devices start. It uses a second thread
    // because a lock that lets its owner in again would not show that it is held. If the runtime
    // lock were held here, GetItemCount would block and WaitFor would end at its time limit with
    // false.
    runtime->onStartDevices = [&] {
        Signal done;
        std::thread other([&] {
            DWORD count = 0;
            runtime->GetItemCount(&count); // takes the runtime lock
            done.Set();
        });
        otherGotThrough = done.WaitFor();
        // Joining a blocked thread would hang, as the lock it waits for is freed only after this
        // hook returns.
        if (otherGotThrough)
            other.join();
        else
            other.detach();
    };
    auto g = Open();
    EXPECT_TRUE(otherGotThrough);
    // The hook refers to local variables and must be gone before they are.
    runtime->onStartDevices = nullptr;
}

// ---- Item map -------------------------------------------------------------------------------

TEST_F(RuntimeTest, MaxTagsLimitsNewActiveItems)
{
    COPCRuntimeSettings s;
    s.maxTags = 2;
    // Longer than the collection rate, so that the released item b stays in the map as dormant.
    // The last acquire then shows that dormant items are left out of the limit, and not merely
    // that b has gone.
    s.dormantTime = 60000;
    s.dormantCollectionRate = 1000;
    Make(s);
    zrl::ComPtr<IOPCItemNode> a, b, c, again;
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"a", &a), S_OK);
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"b", &b), S_OK);
    EXPECT_EQ(runtime->AcquireItem(nullptr, u"c", &c), E_FAIL);
    // An id that is already in the map gives the same node and needs no room, even with two of two
    // tags in use.
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"a", &again), S_OK);
    EXPECT_EQ(again.Get(), a.Get());
    // A dormant item does not count towards the limit.
    ASSERT_EQ(runtime->ReleaseItem(b.Get()), S_OK);
    EXPECT_EQ(runtime->AcquireItem(nullptr, u"c", &c), S_OK);
}

TEST_F(RuntimeTest, ReleasedItemsLeaveAtOnceOrAfterTheirDormantTime)
{
    struct Case
    {
        DWORD dormantTime;
        LONGLONG idleAgoMs; // how long before the scan the item went idle
        bool leavesAtRelease;
        // The state after the scan, so it is also true for an item that had left at release.
        bool leavesAtScan;
    };
    const Case cases[] = {
        {100, 0, true, true},         // dormant time below the collection rate
        {60000, 0, false, false},     // not dormant long enough
        {60000, 120000, false, true}, // dormant for longer than its time
    };
    for (const Case& c : cases) {
        COPCRuntimeSettings s;
        s.dormantTime = c.dormantTime;
        s.dormantCollectionRate = 1000;
        Make(s);
        zrl::ComPtr<IOPCItemNode> item;
        ASSERT_EQ(runtime->AcquireItem(nullptr, u"i", &item), S_OK);
        // TestRuntime creates FakeItemNode objects only, so the cast holds. The item pointer keeps
        // the node readable after the map has dropped it.
        auto* node = static_cast<FakeItemNode*>(item.Get());
        EXPECT_EQ(node->activatedHooks.load(), 1);
        ASSERT_EQ(runtime->ReleaseItem(item.Get()), S_OK);
        EXPECT_EQ(node->dormantHooks.load(), 1);
        DWORD count = 0;
        runtime->GetItemCount(&count);
        EXPECT_EQ(count, c.leavesAtRelease ? 0u : 1u);
        FILETIME now;
        CoFileTimeNow(&now);
        const ULONGLONG ticks = (ULONGLONG{now.dwHighDateTime} << 32 | now.dwLowDateTime);
        // Moves the start of the idle time back instead of waiting. FILETIME counts in 100 ns
        // steps, 10000 to a millisecond, so 120000 ms become 1200000000 ticks. That is twice the
        // dormant time of 60000 ms, and the scan drops the item.
        node->idleSince = ticks - static_cast<ULONGLONG>(c.idleAgoMs) * 10000;
        runtime->ScanDormantItems();
        runtime->GetItemCount(&count);
        EXPECT_EQ(count, c.leavesAtScan ? 0u : 1u);
        EXPECT_EQ(node->removedHooks.load(), c.leavesAtScan ? 1 : 0);
        DWORD dormant = 0;
        runtime->GetDormantItemCount(&dormant);
        EXPECT_EQ(dormant, c.leavesAtScan ? 0u : 1u);
        runtime->Stop();
    }
}

TEST_F(RuntimeTest, RemovedItemsAreCollectedAndReplaced)
{
    COPCRuntimeSettings s;
    // Ten minutes, so that the scan below can't drop the node for its age, only because it was
    // removed.
    s.dormantTime = 600000;
    s.dormantCollectionRate = 1000;
    Make(s);
    zrl::ComPtr<IOPCItemNode> old;
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"r", &old), S_OK);
    ASSERT_EQ(runtime->ReleaseItem(old.Get()), S_OK); // dormant, long dormant time
    EXPECT_EQ(runtime->RemoveItem(u"r"), S_OK);
    // The node is still in the map but already marked, which gives E_FAIL; an id the map doesn't
    // know gives E_INVALIDARG.
    EXPECT_EQ(runtime->RemoveItem(u"r"), E_FAIL);
    EXPECT_EQ(runtime->RemoveItem(u"zzz"), E_INVALIDARG);

    zrl::ComPtr<IOPCItemNode> fresh;
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"r", &fresh), S_OK);
    EXPECT_NE(fresh.Get(), old.Get());
    DWORD count = 0;
    runtime->GetItemCount(&count);
    // The removed node and its replacement share the id and are both counted until the scan.
    EXPECT_EQ(count, 2u);
    // The removed node is unused: the scan drops it whatever its dormant time.
    runtime->ScanDormantItems();
    runtime->GetItemCount(&count);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(static_cast<FakeItemNode*>(old.Get())->removedHooks.load(), 1);

    // A node removed while in use leaves when its last user releases it.
    EXPECT_EQ(runtime->RemoveItem(u"r"), S_OK);
    ASSERT_EQ(runtime->ReleaseItem(fresh.Get()), S_OK);
    runtime->GetItemCount(&count);
    EXPECT_EQ(count, 0u);
}

TEST_F(RuntimeTest, StartSchedulesTheScanAndStopEmptiesTheMap)
{
    COPCRuntimeSettings s;
    s.dormantCollectionRate = 250;
    s.dormantTime = 60000;
    Make(s);
    ASSERT_EQ(runtime->Start(), S_OK);
    EXPECT_EQ(first.Count(), 2u); // scan and poll
    zrl::ComPtr<IOPCItemNode> item;
    ASSERT_EQ(runtime->AcquireItem(nullptr, u"s", &item), S_OK);
    // The item is still in use here. Stop empties the map all the same and calls the removed hook
    // once, while the local pointer keeps the node alive for the check.
    ASSERT_EQ(runtime->Stop(), S_OK);
    EXPECT_EQ(first.Count(), 0u);
    DWORD count = 1;
    runtime->GetItemCount(&count);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(static_cast<FakeItemNode*>(item.Get())->removedHooks.load(), 1);
}

// ---- Pools ----------------------------------------------------------------------------------

// Pooled operations that hold on until the test lets them go.
struct PoolGate
{
    // Guards inside and release. They are static because the pool creates the operations itself
    // and a test has no pointer to them.
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline int inside = 0;
    static inline bool release = false;

    static void Hold()
    {
        std::unique_lock l(lock);
        ++inside;
        // Holders and the test wait on the same variable for different conditions, so all of them
        // must be woken.
        changed.notify_all();
        // The limit lets a failed test end: after ten seconds a holder goes on as if it had been
        // released.
        changed.wait_for(l, std::chrono::seconds(10), [] { return release; });
        --inside;
    }
};

// Keeps its place in the pool occupied while it waits at the gate, then does the normal read.
class BlockingRead : public COPCReadOperation
{
public:
    HRESULT Perform(DWORD count, OPCHANDLE* h, FILETIME* t, WORD* q, VARIANT* v, HRESULT* e) override
    {
        PoolGate::Hold();
        return COPCReadOperation::Perform(count, h, t, q, v, e);
    }
};

class BlockingWrite : public COPCWriteOperation
{
public:
    HRESULT Perform(DWORD count, const VARIANT* values, HRESULT* errors) override
    {
        PoolGate::Hold();
        return COPCWriteOperation::Perform(count, values, errors);
    }
};

// Replaces the two factory methods, so that the pools are filled with operations that block.
class BlockingRuntime : public TestRuntime
{
public:
    HRESULT CreateReadOperation(IOPCReadOperation** op) override
    {
        return zrl::CreateComInstance<BlockingRead>(nullptr, IOPCReadOperation::kIID, reinterpret_cast<void**>(op));
    }
    HRESULT CreateWriteOperation(IOPCWriteOperation** op) override
    {
        return zrl::CreateComInstance<BlockingWrite>(nullptr, IOPCWriteOperation::kIID, reinterpret_cast<void**>(op));
    }
};

TEST_F(RuntimeTest, PoolWaitsEndWithATimeOut)
{
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "writers" : "readers");
        zrl::ComPtr<zrl::ComObject<BlockingRuntime>> pool;
        ASSERT_EQ(zrl::CreateObject(pool), S_OK);
        pool->SetWaitTimeout(30);
        // The gate is static and still open after the readers' pass. Without this reset the
        // writers would run straight through and the pool would never fill.
        PoolGate::inside = 0;
        PoolGate::release = false;
        // With no items there is nothing to write back, so the calls can pass null for the arrays.
        auto source = FakeItemSource::Make({});
        auto use = [&] {
            return write ? pool->WriteDevice(source.Get(), 0, nullptr, 0, nullptr, nullptr)
                         : pool->ReadDevice(source.Get(), 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
        };
        // One thread for each operation in the pool, so together they take all of them.
        const int size = static_cast<int>(write ? COPCRuntime::kWriterCount : COPCRuntime::kReaderCount);
        std::vector<std::thread> users;
        for (int i = 0; i < size; ++i)
            users.emplace_back(use);
        {
            // The extra call must wait until every operation is taken; any earlier it could find a
            // free one and succeed.
            std::unique_lock l(PoolGate::lock);
            EXPECT_TRUE(
                PoolGate::changed.wait_for(l, std::chrono::seconds(10), [&] { return PoolGate::inside == size; }));
        }
        // One more caller finds no operation free.
        EXPECT_EQ(use(), kRuntimeWaitTimeout);
        {
            // Changed under the lock, so a holder can't miss it between testing the flag and
            // falling asleep.
            std::lock_guard l(PoolGate::lock);
            PoolGate::release = true;
        }
        PoolGate::changed.notify_all();
        for (auto& t : users)
            t.join();
        pool->SetWaitTimeout(10000);
        // Shows that the operations went back to the pool: the gate is open now and the same call
        // succeeds.
        EXPECT_EQ(use(), S_OK);
    }
}

TEST_F(RuntimeTest, DeviceReadAndWriteGoThroughThePools)
{
    COPCRuntimeSettings s;
    Make(s);
    auto node = FakeItemNode::Make(u"p");
    node->deviceValue.vt = VT_I4;
    node->deviceValue.lVal = 42;
    // The second entry has no node, so it fails to resolve. The read then gives 42 for the first
    // item, E_INVALIDARG for the second and S_FALSE for the whole call.
    auto source = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}, {nullptr, 0, VT_EMPTY}});
    OPCHANDLE handles[2];
    FILETIME times[2];
    WORD qualities[2];
    VARIANT values[2];
    HRESULT errors[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    EXPECT_EQ(runtime->ReadDevice(source.Get(), 2, nullptr, 0, handles, times, qualities, values, errors), S_FALSE);
    EXPECT_EQ(values[0].lVal, 42);
    EXPECT_EQ(errors[1], E_INVALIDARG);
    VariantClear(&values[0]);

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = 7;
    HRESULT writeErrors[1];
    auto one = FakeItemSource::Make({{node.Get(), 0, VT_EMPTY}});
    EXPECT_EQ(runtime->WriteDevice(one.Get(), 1, nullptr, 0, &value, writeErrors), S_OK);
    EXPECT_EQ(node->writes.load(), 1);
}

// ---- Periodic tasks and rates ---------------------------------------------------------------

TEST_F(RuntimeTest, SameNameGivesTheSameTaskUntilItIsFull)
{
    COPCRuntimeSettings s;
    s.channelMaxTags = 2;
    Make(s);
    ASSERT_EQ(runtime->AddUser(), S_OK);
    zrl::ComPtr<IOPCPeriodicTask> t1, t2, t3;
    ASSERT_EQ(runtime->GetPeriodicTask(u"dev@500", 500, &t1), S_OK);
    ASSERT_EQ(runtime->GetPeriodicTask(u"dev@500", 500, &t2), S_OK);
    EXPECT_EQ(t1.Get(), t2.Get());
    auto a = FakeItemNode::Make(u"a");
    auto b = FakeItemNode::Make(u"b");
    t1->AddPair(a.Get(), 0);
    t1->AddPair(b.Get(), 0);
    // Runs once whatever is waiting on the second scheduler, before the name is asked for again.
    second.RunAll();
    ASSERT_EQ(runtime->GetPeriodicTask(u"dev@500", 500, &t3), S_OK);
    // Two pairs fill the task at a limit of 2, so the same name now leads to a new task with the
    // same rate.
    EXPECT_NE(t3.Get(), t1.Get());
    DWORD rate = 0;
    t3->GetRate(&rate);
    EXPECT_EQ(rate, 500u);
    EXPECT_EQ(runtime->ReleasePeriodicTask(u"other", t3.Get()), E_INVALIDARG);
}

TEST_F(RuntimeTest, PollRateFollowsTheFastestClient)
{
    Make({});
    auto a = FakeItemNode::Make(u"a");
    auto b = FakeItemNode::Make(u"b");
    ASSERT_EQ(runtime->AddRateClient(a.Get(), 1000), S_OK);
    // The first client's poll task. Later changes must move the period of this same id rather than
    // add another task.
    const DWORD poll = first.LastId();
    EXPECT_EQ(first.PeriodOf(poll), 1000u);
    ASSERT_EQ(runtime->AddRateClient(b.Get(), 250), S_OK);
    EXPECT_EQ(first.PeriodOf(poll), 250u);
    // The poll rate is the smallest client rate: 1000 with a alone, 250 once b joins, 1000 again
    // when b slows to 2000, then 2000 after a leaves, and no rate when b has gone too.
    ASSERT_EQ(runtime->SetClientRate(b.Get(), 2000), S_OK);
    EXPECT_EQ(runtime->GetPollRate(), 1000u);
    ASSERT_EQ(runtime->RemoveRateClient(a.Get()), S_OK);
    EXPECT_EQ(runtime->GetPollRate(), 2000u);
    ASSERT_EQ(runtime->RemoveRateClient(b.Get()), S_OK);
    EXPECT_EQ(runtime->GetPollRate(), COPCRuntime::kNoPollRate);
    EXPECT_EQ(runtime->RemoveRateClient(b.Get()), E_INVALIDARG);
    EXPECT_EQ(runtime->SetClientRate(b.Get(), 5), E_INVALIDARG);
}

TEST_F(RuntimeTest, ItemStatisticsCountEveryEntry)
{
    Make({});
    zrl::ComPtr<IOPCItemNode> a, b;
    runtime->AcquireItem(nullptr, u"a", &a);
    runtime->AcquireItem(nullptr, u"b", &b);
    // Item a is primary only and b is both. That gives two primary items, one that is only primary
    // and none that is only secondary.
    static_cast<FakeItemNode*>(a.Get())->primary = TRUE;
    static_cast<FakeItemNode*>(b.Get())->primary = TRUE;
    static_cast<FakeItemNode*>(b.Get())->secondary = TRUE;
    DWORD n = 0;
    runtime->GetPrimaryItemCount(&n);
    EXPECT_EQ(n, 2u);
    runtime->GetPrimaryOnlyItemCount(&n);
    EXPECT_EQ(n, 1u);
    runtime->GetSecondaryOnlyItemCount(&n);
    EXPECT_EQ(n, 0u);
    runtime->GetGoodItemCount(&n);
    EXPECT_EQ(n, 2u);
    runtime->GetActiveItemCount(&n);
    EXPECT_EQ(n, 2u);
}

} // namespace
