/*
 * Drives the scheduler and its waitable timers through due times, periods, cancelling, id
 * allocation and stopping, with nearly all time coming from a manual clock. A typical test starts
 * a scheduler on that clock, queues callbacks that record into a context object, advances the
 * clock, waits for idle and then checks counts or order. Where a run must be caught in the middle,
 * the callback opens one gate and blocks on another, so the test knows the state without sleeping.
 * Callbacks are plain function pointers, so their state travels through the context pointer, and
 * that object has to outlive the task.
 */
#include "RuntimeLIB/framework/OPCScheduler.h"

#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCWaitableTimer.h"
#include "platform/com/alloc.h"
#include "platform/com/comtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

// Reads the scheduler's private state that tests need to order their steps without sleeping.
class COPCSchedulerTestAccess
{
public:
    // Returns true once some thread is blocked in a waiting cancel of this task. If the id is
    // unknown the condition stays false, so the call gives up after 10 seconds.
    static bool WaitForCancelWaiter(COPCScheduler& s, DWORD id)
    {
        zrl::CriticalSectionLock lock(s.m_lock);
        return lock.WaitFor(s.m_changed, 10s, [&]() ZRL_REQUIRES(s.m_lock) {
            // Looked up again on each check, because the lock is released while waiting and the
            // task may be deleted in between.
            COPCScheduledTask* task = s.Lookup(id);
            return task != nullptr && task->m_nCancelWaiters > 0;
        });
    }
    // Lets a test act after the dispatcher has left its loop but before Stop has returned, which
    // cannot be seen from outside.
    static bool WaitForDispatcherExit(COPCScheduler& s)
    {
        zrl::CriticalSectionLock lock(s.m_lock);
        return lock.WaitFor(s.m_changed, 10s, [&]() ZRL_REQUIRES(s.m_lock) { return !s.m_bDispatching; });
    }
};

namespace {

// Only an upper limit, so that a lost wake-up fails the test instead of hanging it. Passing runs
// do not wait this long.
constexpr auto kTimeout = 10s;
constexpr DWORD kIdleMs = 10'000;

// Once open it stays open, so it does not matter whether Open or Wait comes first.
class Gate
{
public:
    // Notifies under the lock: once a waiter returns, the opener no longer touches the gate.
    void Open()
    {
        std::lock_guard lock(m_lock);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock lock(m_lock);
        // The predicate covers spurious wake-ups and a gate that was opened earlier; on a time-out
        // the result is false.
        return m_cv.wait_for(lock, kTimeout, [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_open = false;
};

// Lives on the test's stack and never deletes itself. The count starts at 1 for the test, so tests
// expect exactly 1 again once a task has let go.
class Holder final : public IUnknown
{
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// Records which tasks ran, in order.
struct Log
{
    std::mutex lock;
    std::vector<std::string> entries;

    void Add(std::string entry)
    {
        std::lock_guard guard(lock);
        entries.push_back(std::move(entry));
    }
    // Returns a copy, so the caller can compare entries without holding the lock while workers may
    // still add.
    std::vector<std::string> Get()
    {
        std::lock_guard guard(lock);
        return entries;
    }
};

// Its address is the task's context, so a vector of these must be complete before the first
// Schedule: growing it would move the elements away from queued tasks.
struct Named
{
    Log* log;
    std::string name;
};

void LogRun(LPVOID context)
{
    auto* named = static_cast<Named*>(context);
    named->log->Add(named->name);
}

// The context must point to a std::atomic<int>. The cast is unchecked, so passing a plain int or
// another type would compile too.
void CountRun(LPVOID context)
{
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

// One millisecond is 10,000 units of 100 ns, so an offset of 100 ms adds 1,000,000. The result is
// absolute UTC, fixed at the moment of the call.
FILETIME At(const COPCClock& clock, std::chrono::milliseconds offset)
{
    const ULONGLONG now = zrl::FileTimeToUInt64(clock.Now());
    return zrl::UInt64ToFileTime(now + static_cast<ULONGLONG>(offset.count() * 10'000));
}

// A separate function because the arithmetic is unsigned. The clock must be past the offset, or
// the subtraction would wrap to a far future time.
FILETIME Before(const COPCClock& clock, std::chrono::milliseconds offset)
{
    const ULONGLONG now = zrl::FileTimeToUInt64(clock.Now());
    return zrl::UInt64ToFileTime(now - static_cast<ULONGLONG>(offset.count() * 10'000));
}

// A zero FILETIME as due time means "run at once".
constexpr FILETIME kNow{0, 0};

class SchedulerTest : public ::testing::Test
{
protected:
    // Moves the clock, then waits until the scheduler has run everything that became due.
    void Step(COPCScheduler& scheduler, std::chrono::milliseconds advance = 0ms)
    {
        // With no advance it only lets already due work finish. A failed ASSERT here leaves Step
        // but not the calling test, which goes on and is reported as failed.
        if (advance > 0ms)
            clock.Advance(advance);
        ASSERT_TRUE(scheduler.WaitForIdle(kIdleMs));
    }

    // A fixture member, so it outlives the schedulers that each test creates as locals and that
    // read it.
    COPCManualClock clock;
};

} // namespace

TEST_F(SchedulerTest, DueNowAndPastDueRunAtOnceFutureWaitsForTheClock)
{
    COPCScheduler scheduler(2, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    const LONG liveBefore = COPCScheduledTask::GetInstanceCount();
    std::atomic<int> runs{0};
    DWORD id = 0;
    // Three ways of being due: the zero time, exactly the present, and one hour ago. None of them
    // needs the clock to move.
    for (const FILETIME& due : {kNow, clock.Now(), Before(clock, 3'600'000ms)}) {
        ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, due, 0, &id));
        EXPECT_NE(id, 0u);
    }
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, At(clock, 100ms), 0, &id));
    Step(scheduler);
    EXPECT_EQ(runs.load(), 3);
    EXPECT_EQ(scheduler.GetWaitingCount(), 1);

    // At 99 ms nothing may run and at 100 ms the task must, so a due time counts as reached when
    // the clock equals it.
    Step(scheduler, 99ms);
    EXPECT_EQ(runs.load(), 3);
    Step(scheduler, 1ms);
    EXPECT_EQ(runs.load(), 4);
    EXPECT_EQ(scheduler.GetCompletedCount(), 4);
    EXPECT_EQ(scheduler.GetWaitingCount(), 0);
    EXPECT_EQ(scheduler.GetActiveCount(), 0);
    EXPECT_EQ(COPCScheduledTask::GetInstanceCount(), liveBefore);
    // id was last written by the 100 ms task. A one-shot task that has run is forgotten, so its id
    // is no longer found.
    EXPECT_EQ(scheduler.CancelEx(id, false), COPCScheduler::CancelResult::NotFound);
}

TEST_F(SchedulerTest, RunsInDueOrderAndEqualDueTimesInQueueOrder)
{
    // With a single worker the log order is the order in which tasks were handed out; two workers
    // could swap entries.
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    Log log;
    const FILETIME later = At(clock, 50ms);
    const FILETIME sooner = At(clock, 20ms);
    std::vector<Named> tasks{{&log, "a"}, {&log, "b"}, {&log, "first"}, {&log, "c"}, {&log, "d"}};
    const FILETIME dues[] = {later, later, sooner, later, later};
    DWORD id = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i)
        ASSERT_TRUE(scheduler.Schedule(LogRun, &tasks[i], dues[i], 0, &id));
    // One jump makes all five due together. The task due at 20 ms must still come first although
    // it was queued third, then the four with equal times in queue order.
    Step(scheduler, 50ms);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"first", "a", "b", "c", "d"}));
}

TEST_F(SchedulerTest, PeriodicTaskRunsEveryPeriodAndHoldsItsHolder)
{
    COPCScheduler scheduler(3, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    struct Context
    {
        Holder* holder;
        std::atomic<int> runs{0};
        std::atomic<ULONG> refsInRun{0};
    } context;
    Holder holder;
    context.holder = &holder;
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        c->refsInRun = c->holder->refs.load();
        c->runs.fetch_add(1);
    };
    DWORD id = 0;
    ASSERT_TRUE(scheduler.Schedule(callback, &context, kNow, 100, &id, &holder));
    // The first run is due at once, so the clock stands still for it; the later ones fall at 100
    // and 200 ms.
    for (int expected = 1; expected <= 3; ++expected) {
        Step(scheduler, expected > 1 ? 100ms : 0ms);
        EXPECT_EQ(context.runs.load(), expected);
        EXPECT_EQ(holder.refs.load(), 2u); // the caller's and the task's
    }
    // Taken inside the callback, where the run holds a reference of its own. That keeps the holder
    // alive even if the task is cancelled during the run.
    EXPECT_EQ(context.refsInRun.load(), 3u); // the caller's, the task's and the run's
    EXPECT_TRUE(scheduler.Cancel(id));
    EXPECT_EQ(holder.refs.load(), 1u);
}

// A periodic run that overruns its period is never started twice at once, and afterwards the
// task runs once and goes on from the end of that run instead of catching up back to back.
TEST_F(SchedulerTest, OverrunningPeriodicTaskRunsAloneAndThenContinuesFromNow)
{
    // Spare workers are needed here: with only one, a second start could not happen and the test
    // would prove nothing.
    COPCScheduler scheduler(4, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    struct Context
    {
        Gate started;
        Gate release;
        std::atomic<int> runs{0};
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
    } context;
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        // fetch_add returns the count before this run, so adding 1 includes the run itself.
        const int now = c->inside.fetch_add(1) + 1;
        c->maxInside = std::max(c->maxInside.load(), now);
        if (c->runs.fetch_add(1) == 0) {
            c->started.Open();
            c->release.Wait();
        }
        c->inside.fetch_sub(1);
    };
    DWORD id = 0;
    ASSERT_TRUE(scheduler.Schedule(callback, &context, kNow, 10, &id));
    ASSERT_TRUE(context.started.Wait());

    // 15 periods pass while the first run is blocked; a probe queued behind them runs on
    // another worker, so a second start of the periodic task would have come first.
    clock.Advance(150ms);
    Gate probe;
    DWORD probeId = 0;
    ASSERT_TRUE(scheduler.Schedule([](LPVOID g) { static_cast<Gate*>(g)->Open(); }, &probe, kNow, 0, &probeId));
    ASSERT_TRUE(probe.Wait());
    EXPECT_EQ(context.runs.load(), 1);

    context.release.Open();
    Step(scheduler);
    // The run ended at 150 ms, so the next one is due at 160 ms. The 15 missed periods are not
    // made up, and the steps below check 159 and 160.
    EXPECT_EQ(context.runs.load(), 1);
    EXPECT_EQ(context.maxInside.load(), 1);
    Step(scheduler, 9ms);
    EXPECT_EQ(context.runs.load(), 1);
    Step(scheduler, 1ms);
    EXPECT_EQ(context.runs.load(), 2);
    // context is declared after the scheduler and so destroyed before it. Cancelling makes sure
    // that no later run can reach it.
    scheduler.Cancel(id);
}

TEST_F(SchedulerTest, FromEndModeCountsThePeriodFromTheEndOfTheRun)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    struct Context
    {
        COPCManualClock* clock;
        std::atomic<int> runs{0};
    } context{&clock};
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        c->runs.fetch_add(1);
        // Moving the clock from inside the callback gives the run a length. It starts at 0 and
        // ends at 30 ms, so the next is due at 130 ms.
        c->clock->Advance(30ms); // the run takes 30 ms
    };
    DWORD id = 0;
    ASSERT_TRUE(scheduler.ScheduleEx(callback, &context, kNow, 100, OPC_RESCHEDULE_FROM_END, &id));
    Step(scheduler);
    // Reaches 129 ms. Counted from the start of the run, the task would have been due at 100 ms
    // and would show a second run here.
    Step(scheduler, 99ms);
    EXPECT_EQ(context.runs.load(), 1);
    Step(scheduler, 1ms);
    EXPECT_EQ(context.runs.load(), 2);
    scheduler.Cancel(id);
}

// Periods run on the monotonic clock: the UTC time jumping ahead does not make tasks due.
TEST_F(SchedulerTest, UtcJumpAheadDoesNotMoveDeadlines)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    std::atomic<int> periodic{0};
    std::atomic<int> once{0};
    DWORD periodicId = 0;
    DWORD onceId = 0;
    ASSERT_TRUE(scheduler.Schedule(CountRun, &periodic, kNow, 100, &periodicId));
    ASSERT_TRUE(scheduler.Schedule(CountRun, &once, At(clock, 500ms), 0, &onceId));
    Step(scheduler);
    // SetTime changes only the UTC time. Both deadlines had passed by UTC, yet neither task may
    // run until the monotonic time gets there.
    clock.SetTime(At(clock, 3'600'000ms));
    Step(scheduler);
    EXPECT_EQ(periodic.load(), 1);
    EXPECT_EQ(once.load(), 0);
    Step(scheduler, 100ms);
    EXPECT_EQ(periodic.load(), 2);
    EXPECT_EQ(once.load(), 0);
    // Due times given after the jump are read on the new UTC time.
    std::atomic<int> after{0};
    DWORD afterId = 0;
    // At reads the changed UTC time, and the scheduler has to turn it into a wait of 50 ms. A base
    // kept from before the jump would give over an hour.
    ASSERT_TRUE(scheduler.Schedule(CountRun, &after, At(clock, 50ms), 0, &afterId));
    Step(scheduler, 50ms);
    EXPECT_EQ(after.load(), 1);
    scheduler.Cancel(periodicId);
}

TEST_F(SchedulerTest, ClockSetBackMakesEveryWaitingTaskDueInIdOrder)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    Log log;
    std::vector<Named> tasks{{&log, "1"}, {&log, "2"}, {&log, "3"}, {&log, "4"}};
    // Chosen so that due order (2, 4, 3, 1) differs from id order. The log then shows which of the
    // two was used.
    const std::chrono::milliseconds offsets[] = {4'000ms, 1'000ms, 3'000ms, 2'000ms};
    DWORD ids[4] = {};
    for (std::size_t i = 0; i < tasks.size(); ++i)
        ASSERT_TRUE(scheduler.Schedule(LogRun, &tasks[i], At(clock, offsets[i]), i == 2 ? 60'000 : 0, &ids[i]));
    Step(scheduler);
    EXPECT_TRUE(log.Get().empty());

    // After a step back the old due times may be far away, so the scheduler runs all waiting tasks
    // now, even those whose time had not come.
    clock.SetTime(Before(clock, 3'600'000ms));
    Step(scheduler);
    EXPECT_EQ(log.Get(), (std::vector<std::string>{"1", "2", "3", "4"}));
    // The periodic one goes on a period after that run.
    clock.Advance(60'000ms);
    Step(scheduler);
    // Four runs from the step back plus one more of task "3", the only one with a period.
    EXPECT_EQ(log.Get().size(), 5u);
    scheduler.Cancel(ids[2]);
}

TEST_F(SchedulerTest, AllWorkersBusyHandsOutDueTasksOneByOne)
{
    COPCScheduler scheduler(2, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    EXPECT_EQ(scheduler.GetWorkerCount(), 2u);
    struct Context
    {
        // The gates contain a mutex and cannot be moved, so each context is built in place and
        // held by unique_ptr. That also keeps its address fixed.
        Context(Log* l, std::string n) : log(l), name(std::move(n)) {}
        Log* log;
        std::string name;
        Gate started;
        Gate release;
    };
    Log log;
    std::vector<std::unique_ptr<Context>> contexts;
    for (const char* name : {"a", "b", "c", "d"})
        contexts.push_back(std::make_unique<Context>(&log, name));
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        c->log->Add("start " + c->name);
        c->started.Open();
        c->release.Wait();
    };
    DWORD ids[4] = {};
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(scheduler.Schedule(callback, contexts[i].get(), kNow, 0, &ids[i]));
    // Both workers are now blocked in a and b. c and d are due but have nobody to run them.
    ASSERT_TRUE(contexts[0]->started.Wait());
    ASSERT_TRUE(contexts[1]->started.Wait());

    // The dispatcher waits for a worker without the lock: the queue stays usable.
    EXPECT_EQ(scheduler.CancelEx(ids[3], false), COPCScheduler::CancelResult::Removed);
    EXPECT_FALSE(scheduler.Reschedule(ids[3], kNow, 0));

    // Logged before the gate opens, so "start c" can only follow it if c really waited for a
    // worker.
    log.Add("release a");
    contexts[0]->release.Open();
    ASSERT_TRUE(contexts[2]->started.Wait());
    log.Add("release b");
    contexts[1]->release.Open();
    contexts[2]->release.Open();
    Step(scheduler);
    const auto entries = log.Get();
    // Two starts, "release a", "start c" and "release b". The first two are not compared, since a
    // and b run on different workers and may log in either order.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2], "release a");
    EXPECT_EQ(entries[3], "start c");
    // Only a, b and c count; d was removed before it ran.
    EXPECT_EQ(scheduler.GetCompletedCount(), 3);
}

TEST_F(SchedulerTest, RescheduleMovesAWaitingTaskAndRetimesARunningOne)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    std::atomic<int> runs{0};
    DWORD id = 0;
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, At(clock, 1'000ms), 0, &id));
    // Brings the task forward from 1,000 to 10 ms. The scheduler must also shorten a wait it has
    // already begun, or the task would not run in the next step.
    ASSERT_TRUE(scheduler.Reschedule(id, At(clock, 10ms), 0));
    Step(scheduler, 10ms);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_FALSE(scheduler.Reschedule(id, kNow, 0)); // gone after its run

    // While its run is in progress: false, but the next due time uses the new period.
    struct Context
    {
        COPCScheduler* scheduler;
        DWORD id = 0;
        std::atomic<int> runs{0};
        // Starts as true, so a false afterwards proves that the callback made the call.
        std::atomic<bool> rescheduled{true};
    } context{&scheduler};
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        if (c->runs.fetch_add(1) == 0)
            c->rescheduled = c->scheduler->Reschedule(c->id, kNow, 500);
    };
    // Due in 10 ms on a clock that only the test moves, so context.id is written before the
    // callback reads it.
    ASSERT_TRUE(scheduler.Schedule(callback, &context, At(clock, 10ms), 100, &context.id));
    Step(scheduler, 10ms);
    EXPECT_FALSE(context.rescheduled.load());
    // The run was at 20 ms on the test's clock, so a period of 500 ms leads to 520 ms; this step
    // stops at 519. With the old period it would have run again at 120 ms.
    Step(scheduler, 499ms);
    EXPECT_EQ(context.runs.load(), 1);
    Step(scheduler, 1ms);
    EXPECT_EQ(context.runs.load(), 2);
    scheduler.Cancel(context.id);
}

TEST_F(SchedulerTest, CancelTellsWaitingFromInProgress)
{
    using Result = COPCScheduler::CancelResult;
    COPCScheduler scheduler(2, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());

    // Waiting: removed before it runs, its holder released.
    Holder holder;
    std::atomic<int> runs{0};
    DWORD id = 0;
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, At(clock, 10ms), 10, &id, &holder));
    EXPECT_EQ(scheduler.CancelEx(id, false), Result::Removed);
    EXPECT_EQ(holder.refs.load(), 1u);
    EXPECT_EQ(scheduler.CancelEx(id, false), Result::NotFound);
    EXPECT_FALSE(scheduler.Cancel(id));
    // Covers what would have been the first run at 10 ms and a repeat at 20 ms.
    Step(scheduler, 20ms);
    EXPECT_EQ(runs.load(), 0);

    // In progress: the run ends, the periodic task is not requeued, a waiting Cancel returns
    // only after the run. Cancelling itself with wait cannot wait.
    struct Context
    {
        COPCScheduler* scheduler = nullptr;
        DWORD id = 0;
        Gate started;
        Gate release;
        std::atomic<int> runs{0};
        std::atomic<bool> ended{false};
        // Both start with a value the test does not expect, so a callback that never got this far
        // would be noticed.
        Result own = Result::NotFound;
        bool ownBool = true;
    } context;
    context.scheduler = &scheduler;
    auto callback = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        c->runs.fetch_add(1);
        c->started.Open();
        c->release.Wait();
        // A run that waited for its own end would block for ever, so the scheduler returns at once
        // even though waiting was asked for. The callback reads id only after release opens, by
        // which time Schedule has stored it.
        c->own = c->scheduler->CancelEx(c->id, true);
        c->ownBool = c->scheduler->Cancel(c->id, true);
        // Set as the last step, so a waiting cancel that returned too early would find it still
        // false.
        c->ended = true;
    };
    Holder runHolder;
    ASSERT_TRUE(scheduler.Schedule(callback, &context, kNow, 10, &context.id, &runHolder));
    ASSERT_TRUE(context.started.Wait());
    // Nothing can be removed during a run, but the call still marks the task as cancelled, so it
    // is not queued again.
    EXPECT_EQ(scheduler.CancelEx(context.id, false), Result::RunInProgress);
    EXPECT_FALSE(scheduler.Reschedule(context.id, kNow, 10)); // does not bring it back
    // launch::async forces a real thread. A deferred call would run only inside get(), and the
    // wait for a blocked canceller below would time out.
    auto waiting = std::async(std::launch::async, [&] {
        const Result result = scheduler.CancelEx(context.id, true);
        return std::make_pair(result, context.ended.load());
    });
    // Without this the run could end before the other thread reached CancelEx, which would then
    // find no task at all.
    ASSERT_TRUE(COPCSchedulerTestAccess::WaitForCancelWaiter(scheduler, context.id));
    context.release.Open();
    const auto [result, endedFirst] = waiting.get();
    EXPECT_EQ(result, Result::WaitedForRun);
    EXPECT_TRUE(endedFirst);
    EXPECT_EQ(context.own, Result::RunInProgress);
    EXPECT_FALSE(context.ownBool);
    // Ten periods pass, and the count stays at one because the cancelled task was not queued
    // again.
    Step(scheduler, 100ms);
    EXPECT_EQ(context.runs.load(), 1);
    EXPECT_EQ(runHolder.refs.load(), 1u);
    EXPECT_EQ(scheduler.CancelEx(context.id, false), Result::NotFound);
}

TEST_F(SchedulerTest, IdsAreProcessWideAndNotCancellableThroughAnotherScheduler)
{
    // Neither scheduler is started, so both tasks simply stay queued while their ids are tried.
    COPCScheduler first(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    COPCScheduler second(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    std::atomic<int> runs{0};
    DWORD a = 0;
    DWORD b = 0;
    ASSERT_TRUE(first.Schedule(CountRun, &runs, At(clock, 10ms), 0, &a));
    ASSERT_TRUE(second.Schedule(CountRun, &runs, At(clock, 10ms), 0, &b));
    EXPECT_NE(a, b);
    EXPECT_EQ(second.CancelEx(a, false), COPCScheduler::CancelResult::NotFound);
    EXPECT_FALSE(second.Reschedule(a, kNow, 0));
    // The failed attempts through the other scheduler left the task in place, so its owner can
    // still remove it.
    EXPECT_EQ(first.CancelEx(a, false), COPCScheduler::CancelResult::Removed);
}

TEST_F(SchedulerTest, IdAllocationWrapsToOneAndSkipsIdsInUse)
{
    auto& registry = COPCTaskRegistry::Instance();
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    std::atomic<int> runs{0};
    const FILETIME later = At(clock, 1'000ms);
    // The registry is one object for the whole process, so the test sets the counter itself. It
    // relies on ids 1 and 2 being free, that is, on no task being left over from elsewhere.
    registry.SetLastId(0);
    DWORD one = 0;
    DWORD two = 0;
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, later, 0, &one));
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, later, 0, &two));
    ASSERT_EQ(one, 1u);
    ASSERT_EQ(two, 2u);
    // The next id is 0xFFFFFFFF. After that the counter wraps, passes over 0, which stands for "no
    // task", and over 1 and 2, which are still queued, and arrives at 3.
    registry.SetLastId(0xFFFFFFFEu);
    DWORD last = 0;
    DWORD wrapped = 0;
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, later, 0, &last));
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, later, 0, &wrapped));
    EXPECT_EQ(last, 0xFFFFFFFFu);
    EXPECT_EQ(wrapped, 3u);
    EXPECT_EQ(registry.GetLastId(), 3u);
}

TEST_F(SchedulerTest, FailedAllocationQueuesNothing)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    Holder holder;
    std::atomic<int> runs{0};
    // Not zero beforehand, so the check below shows that a failed Schedule clears the caller's id.
    DWORD id = 99;
    {
        // Limited to this block, so the allocation failure does not reach the checks that follow.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_FALSE(scheduler.Schedule(CountRun, &runs, kNow, 0, &id, &holder));
    }
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(scheduler.GetWaitingCount(), 0);
    EXPECT_EQ(holder.refs.load(), 1u);
    EXPECT_FALSE(scheduler.Schedule(nullptr, nullptr, kNow, 0, &id));
}

TEST_F(SchedulerTest, StopReleasesWaitingTasksWithoutRunningThem)
{
    COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
    ASSERT_TRUE(scheduler.Start());
    const LONG liveBefore = COPCScheduledTask::GetInstanceCount();
    struct Context
    {
        Gate started;
        Gate release;
    } blocker;
    auto block = [](LPVOID p) {
        auto* c = static_cast<Context*>(p);
        c->started.Open();
        c->release.Wait();
    };
    // One holder for each state a task can be in when Stop arrives: running, taken but without a
    // worker, waiting for its time, and periodic.
    Holder blockerHolder;
    Holder taken;
    Holder waiting;
    Holder periodic;
    std::atomic<int> runs{0};
    DWORD id = 0;
    ASSERT_TRUE(scheduler.Schedule(block, &blocker, kNow, 0, &id, &blockerHolder));
    ASSERT_TRUE(blocker.started.Wait());
    // Due while the only worker is busy: the dispatcher takes it and waits for a worker.
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, kNow, 0, &id, &taken));
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, At(clock, 10ms), 0, &id, &waiting));
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, kNow, 10, &id, &periodic));

    // Stop has to wait for the blocked run, so it is called on another thread; calling it here
    // would leave nobody to open the gate.
    auto stopping = std::async(std::launch::async, [&] { return scheduler.Stop(); });
    // The dispatcher leaves its loop while the worker it waits for is still busy.
    ASSERT_TRUE(COPCSchedulerTestAccess::WaitForDispatcherExit(scheduler));
    // Opened only after the dispatcher has left its loop. Any earlier, the freed worker could be
    // given the task already taken, and runs would not stay 0.
    blocker.release.Open();
    EXPECT_TRUE(stopping.get());

    EXPECT_EQ(runs.load(), 0);
    for (Holder* holder : {&blockerHolder, &taken, &waiting, &periodic})
        EXPECT_EQ(holder->refs.load(), 1u);
    EXPECT_EQ(COPCScheduledTask::GetInstanceCount(), liveBefore);
    EXPECT_EQ(scheduler.GetWaitingCount(), 0);
    EXPECT_EQ(scheduler.GetActiveCount(), 0);
    EXPECT_EQ(scheduler.CancelEx(id, false), COPCScheduler::CancelResult::NotFound);
    EXPECT_FALSE(scheduler.IsStarted());

    // It can start again.
    ASSERT_TRUE(scheduler.Start());
    // A task queued after the restart runs normally, so Stop leaves no lasting closed state
    // behind.
    ASSERT_TRUE(scheduler.Schedule(CountRun, &runs, kNow, 0, &id));
    Step(scheduler);
    EXPECT_EQ(runs.load(), 1);
}

TEST(SchedulerSystemClockTest, RunsOnTheRealClock)
{
    COPCScheduler scheduler(2, OPC_THREAD_PRIORITY_NORMAL);
    ASSERT_TRUE(scheduler.Start());
    Gate ran;
    DWORD id = 0;
    ASSERT_TRUE(
        scheduler.Schedule([](LPVOID g) { static_cast<Gate*>(g)->Open(); }, &ran, At(GetSystemClock(), 5ms), 0, &id));
    EXPECT_TRUE(ran.Wait());
    // The gate opens inside the callback, before the run is over. Waiting for idle lets the worker
    // finish as well.
    EXPECT_TRUE(scheduler.WaitForIdle(kIdleMs));

    Gate threadRan;
    const HANDLE mark = StartThread([](LPVOID g) { static_cast<Gate*>(g)->Open(); }, 0, &threadRan);
    EXPECT_NE(mark, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(threadRan.Wait());
    EXPECT_EQ(StartThread(nullptr, 0, nullptr), INVALID_HANDLE_VALUE);
}

TEST(WaitableTimerTest, SlotsArgumentsAndFiring)
{
    COPCManualClock clock;
    std::vector<DWORD> slots;
    // Takes slots until creation returns 0, which means none is left. The count matches only if no
    // other timer is open at this moment.
    for (DWORD slot = 0; (slot = EmuCreateWaitableTimer(nullptr, FALSE, nullptr)) != 0;)
        slots.push_back(slot);
    EXPECT_EQ(slots.size(), kWaitableTimerSlots);
    {
        COPCScheduler scheduler(1, OPC_THREAD_PRIORITY_NORMAL, clock);
        EXPECT_FALSE(scheduler.Start()); // its timer got no slot
    }
    // Keeps the first slot for the rest of the test and gives back the others.
    for (std::size_t i = 1; i < slots.size(); ++i)
        EXPECT_TRUE(EmuCloseWaitableTimer(slots[i]));

    const DWORD timer = slots[0];
    ASSERT_TRUE(EmuSetWaitableTimerClock(timer, &clock));
    const FILETIME due = At(clock, 10ms);
    auto routine = [](LPVOID, DWORD, DWORD) {};
    // Refused requests: a bad timer id, a period, a completion routine, and the resume flag. Only
    // one-shot absolute timers are accepted.
    EXPECT_FALSE(EmuSetWaitableTimer(0, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(EmuSetWaitableTimer(21, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_FALSE(EmuSetWaitableTimer(timer, &due, 10, nullptr, nullptr, FALSE));
    EXPECT_FALSE(EmuSetWaitableTimer(timer, &due, 0, routine, nullptr, FALSE));
    EXPECT_FALSE(EmuSetWaitableTimer(timer, &due, 0, nullptr, nullptr, TRUE));
    // The top bit makes the 64-bit value negative, which is how Windows timers express a relative
    // time.
    const FILETIME relative{0, 0x80000000u};
    EXPECT_FALSE(EmuSetWaitableTimer(timer, &relative, 0, nullptr, nullptr, FALSE));

    ASSERT_TRUE(EmuSetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // A time-out of 0 only asks for the present state and does not block.
    EXPECT_EQ(EmuWaitForWaitableTimer(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    clock.SetTime(At(clock, 60'000ms)); // the UTC time does not move an armed deadline
    EXPECT_EQ(EmuWaitForWaitableTimer(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    auto waiter = std::async(std::launch::async, [&] { return EmuWaitForWaitableTimer(timer, INFINITE); });
    clock.Advance(10ms);
    // A change of the clock may end the wait early; the timer has fired once the clock is past.
    DWORD result = waiter.get();
    // A wait that ended early leaves the timer armed, so it is simply repeated. The clock is past
    // the deadline by now, so the second wait returns at once.
    if (result == WAIT_TIMEOUT)
        result = EmuWaitForWaitableTimer(timer, INFINITE);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(EmuWaitForWaitableTimer(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)); // disarmed

    // Already due, so without the cancel the next wait would succeed. The time-out shows that
    // cancelling also disarms a timer that is ready to fire.
    const FILETIME past = Before(clock, 10ms);
    ASSERT_TRUE(EmuSetWaitableTimer(timer, &past, 0, nullptr, nullptr, FALSE));
    EXPECT_TRUE(EmuCancelWaitableTimer(timer));
    EXPECT_EQ(EmuWaitForWaitableTimer(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(EmuWaitForWaitableTimer(25, 1000), 0u);
    EXPECT_TRUE(EmuCloseWaitableTimer(timer));
    // A closed slot is no longer a valid timer, so cancelling it fails.
    EXPECT_FALSE(EmuCancelWaitableTimer(timer));
}
