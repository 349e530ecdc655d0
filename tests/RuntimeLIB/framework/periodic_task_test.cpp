/*
 * Drives periodic tasks by hand: the schedulers are manual, and Tick runs the timer that the task
 * entered into the second one. AddPair and RemovePair only queue a change. The next tick applies
 * the queue and then reads the pairs. A tick that removes the last pair stops the task, which
 * gives up its timer, refuses further pairs and is replaced by a new task when the runtime is
 * asked again.
 */
#include "RuntimeLIB/framework/OPCPeriodicTask.h"

#include "runtime_test_fakes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace rt_test;

namespace {

class PeriodicTaskTest : public ::testing::Test
{
protected:
    // The order matters: the user comes first so that the new task starts, and LastId is read
    // straight after, while the task's timer is still the latest one.
    void SetUp() override
    {
        runtime = TestRuntime::Make();
        ASSERT_EQ(runtime->AddUser(), S_OK); // the device side runs: new tasks start
        ASSERT_EQ(runtime->GetPeriodicTask(u"chan", 100, &task), S_OK);
        timer = second.LastId();
        ASSERT_TRUE(second.Has(timer));
    }
    // The runtime stops before the schedulers are cleared. One test has already stopped it by
    // then, so this may be a second Stop.
    void TearDown() override
    {
        runtime->Stop();
        first.Clear();
        second.Clear();
    }

    // The result code is dropped, so a stopped task and an empty one both give 0. Tests that need
    // the difference call GetPairCount themselves.
    DWORD Pairs()
    {
        DWORD count = 0;
        task->GetPairCount(&count);
        return count;
    }
    void Tick() { second.Run(timer); }

    ManualScheduler first;
    ManualScheduler second;
    // Declared after the schedulers it points to and before the runtime, so the runtime is
    // destroyed while the slots are still in place.
    SchedulerSlots slots{&first, &second};
    zrl::ComPtr<zrl::ComObject<TestRuntime>> runtime;
    zrl::ComPtr<IOPCPeriodicTask> task;
    DWORD timer = 0;
    zrl::ComPtr<FakeItemNode> node = FakeItemNode::Make(u"a");
};

TEST_F(PeriodicTaskTest, QueuedChangesAreAppliedByTheNextTick)
{
    enum Op
    {
        Add,
        Remove
    };
    struct Case
    {
        const char* name;
        bool pairBefore;
        std::vector<Op> ops;
        DWORD pairsAfter;
        bool stopped;
    };
    const Case cases[] = {
        {"add", false, {Add}, 1, false},
        {"add then remove never enters", false, {Add, Remove}, 0, false},
        // The addition cancels the queued removal instead of standing a second time.
        {"remove then add keeps one", true, {Remove, Add}, 1, false},
        {"a second add stands twice", true, {Add}, 2, false},
        {"removing the last pair stops the task", true, {Remove}, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may leave its task stopped, so each one starts on a fresh runtime and task.
        TearDown();
        SetUp();
        if (c.pairBefore) {
            ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
            Tick();
            ASSERT_EQ(Pairs(), 1u);
        }
        // The node is not renewed between cases and its read count runs on, so only the difference
        // is compared.
        const int readsBefore = node->reads.load();
        for (Op op : c.ops)
            ASSERT_EQ(op == Add ? task->AddPair(node.Get(), 0) : task->RemovePair(node.Get(), 0), S_OK);
        Tick();
        DWORD count = 0;
        // The result code separates the two ways to reach 0 pairs: S_OK for a pair that never
        // entered, S_FALSE for a task that stopped.
        const HRESULT hr = task->GetPairCount(&count);
        EXPECT_EQ(hr, c.stopped ? S_FALSE : S_OK);
        EXPECT_EQ(count, c.pairsAfter);
        // A pair standing twice is still read from the device once per tick.
        EXPECT_EQ(node->reads.load() - readsBefore, c.pairsAfter > 0 ? 1 : 0);
        EXPECT_EQ(second.Has(timer), !c.stopped);
        zrl::ComPtr<IOPCPeriodicTask> again;
        ASSERT_EQ(runtime->GetPeriodicTask(u"chan", 100, &again), S_OK);
        // Asking with the same name and rate gives the running task again, but a new object once
        // that task has stopped.
        EXPECT_EQ(again.Get() == task.Get(), !c.stopped);
    }
}

TEST_F(PeriodicTaskTest, TaskWithoutPairsNeitherReadsNorStops)
{
    Tick();
    // Starts at 99 so that the 0 is seen to be written by the call.
    DWORD count = 99;
    EXPECT_EQ(task->GetPairCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    // Stopping here would leave whoever just got the task with a dead one before its first pair
    // could be added.
    EXPECT_TRUE(second.Has(timer));
}

TEST_F(PeriodicTaskTest, TickStopsOutsideItsOwnLocks)
{
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    Tick();
    // While the tick's Stop is in the runtime, another thread must get through the task's locks.
    HRESULT seenAdd = S_OK;
    HRESULT seenCount = S_OK;
    bool passed = false;
    // The hook runs in the middle of the tick's Stop. If the tick still held a task lock there,
    // the other thread could not finish its two calls.
    runtime->onReleaseTask = [&](IOPCPeriodicTask* stopping) {
        Signal done;
        std::thread other([&] {
            DWORD count = 0;
            seenCount = stopping->GetPairCount(&count);
            seenAdd = stopping->AddPair(node.Get(), 7);
            done.Set();
        });
        // The limit turns a deadlock into a failed check. The thread is then detached, because
        // joining it would hang the test and destroying it while joinable would end the process.
        passed = done.WaitFor(std::chrono::seconds(10));
        if (passed)
            other.join();
        else
            other.detach();
    };
    ASSERT_EQ(task->RemovePair(node.Get(), 0), S_OK);
    Tick();
    ASSERT_TRUE(passed);
    EXPECT_EQ(seenCount, S_FALSE);
    // A stopped task refuses pairs rather than keeping them where nothing reads them.
    EXPECT_EQ(seenAdd, kPeriodicTaskStopped);
    // The hook refers to locals of this test, and TearDown stops the runtime after they are gone.
    runtime->onReleaseTask = nullptr;
}

TEST_F(PeriodicTaskTest, JoinGoesPastAStoppedTask)
{
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    Tick();
    ASSERT_EQ(task->RemovePair(node.Get(), 0), S_OK);
    Tick(); // stops
    EXPECT_EQ(task->AddPair(node.Get(), 0), kPeriodicTaskStopped);

    zrl::ComPtr<IOPCPeriodicTask> joined;
    // The caller need not retry: the join finds the old task stopped, gets another and queues the
    // pair there.
    ASSERT_EQ(runtime->JoinPeriodicTask(u"chan", 100, node.Get(), 0, &joined), S_OK);
    ASSERT_TRUE(joined);
    EXPECT_NE(joined.Get(), task.Get());
    // The latest timer now belongs to the new task, whose first tick brings the pair in.
    second.Run(second.LastId());
    DWORD count = 0;
    EXPECT_EQ(joined->GetPairCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
}

TEST_F(PeriodicTaskTest, ClosedGateHoldsTicks)
{
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    runtime->SetWaitTimeout(20);
    runtime->CloseGate();
    // Called directly because Tick would drop the result. The held tick loses nothing: the first
    // tick after the gate opens reads the pair.
    EXPECT_EQ(task->OnTimer(), kRuntimeWaitTimeout);
    EXPECT_EQ(node->reads.load(), 0);
    runtime->OpenGate();
    Tick();
    EXPECT_EQ(node->reads.load(), 1);
    EXPECT_EQ(node->updates.load(), 1);
}

TEST_F(PeriodicTaskTest, RuntimeStopStopsItsTasks)
{
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    Tick();
    ASSERT_EQ(runtime->Stop(), S_OK);
    EXPECT_FALSE(second.Has(timer));
    // The null pointer is reported even though the task has stopped.
    EXPECT_EQ(task->GetPairCount(nullptr), E_POINTER);
    DWORD count = 9;
    EXPECT_EQ(task->GetPairCount(&count), S_FALSE);
    EXPECT_EQ(count, 0u); // the pairs, and with them the nodes, are let go
    const int reads = node->reads.load();
    // A tick that arrives after the stop must not reach the device.
    task->OnTimer();
    EXPECT_EQ(node->reads.load(), reads);
}

TEST_F(PeriodicTaskTest, RemoveNodeQueuesEachPairOnce)
{
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    ASSERT_EQ(task->AddPair(node.Get(), 5), S_OK);
    Tick();
    ASSERT_EQ(Pairs(), 2u);
    // The node re-joins at once: one key is added back, the other stays removed.
    ASSERT_EQ(task->RemovePair(node.Get(), 0), S_OK);
    // Key 0 is already queued for removal, so only key 5 may be added to the queue. Were key 0
    // queued twice, the AddPair below would cancel just one of the removals and the count would
    // end at 0 instead of 1.
    ASSERT_EQ(task->RemoveNode(node.Get()), S_OK);
    ASSERT_EQ(task->AddPair(node.Get(), 0), S_OK);
    Tick();
    EXPECT_EQ(Pairs(), 1u);
}

} // namespace
