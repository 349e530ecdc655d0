/*
 * Checks how ZRLWorkerThread starts, steps, waits, pumps messages and stops, through a subclass
 * that records what its thread does. The worker thread writes counters and messages under one
 * mutex and signals a condition variable; the test thread waits on it for up to five seconds
 * instead of sleeping. Long periods of 60000 ms make sure that a second step within that time
 * cannot come from the timer. A held step lets a test call Stop at a known moment.
 */
#include "Runtime/ZRLWorkerThread.h"

#include "platform/com/activation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Counts steps and records what the thread saw; a step can be held until the test lets it go.
class CountingWorker : public ZRLWorkerThread
{
public:
    explicit CountingWorker(DWORD periodMs, bool pump = false, HANDLE stopEvent = nullptr)
        : ZRLWorkerThread(periodMs, 1024, THREAD_PRIORITY_NORMAL, pump, stopEvent)
    {}
    // Stop has to run here and not just in the base class: the thread calls Step and OnMessage,
    // which use the mutex and vector of this class, and those are destroyed before the base
    // destructor runs.
    ~CountingWorker() override { Stop(); }

    // Returns false after five seconds, so a missing step fails the test instead of hanging it.
    // The test is for at least count, because further steps may have run before the waiter wakes.
    bool WaitSteps(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_steps >= count; });
    }
    bool WaitMessages(size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_messages.size() >= count; });
    }
    int Steps()
    {
        std::lock_guard lock(m_mutex);
        return m_steps;
    }
    std::vector<UINT> Messages()
    {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    HRESULT ApartmentAnswer()
    {
        std::lock_guard lock(m_mutex);
        return m_apartment;
    }
    // The next step blocks until Release.
    void HoldNextStep()
    {
        std::lock_guard lock(m_mutex);
        m_hold = true;
    }
    // m_held is never reset, so this tells about the first hold of a worker and not about a later
    // one.
    bool WaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 5s, [&] { return m_held; });
    }
    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }

protected:
    void Step() override
    {
        // Already in the multithreaded apartment: a second join answers S_FALSE.
        const HRESULT apartment = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        // S_FALSE also counts as a successful join, so it has to be balanced just like S_OK.
        if (SUCCEEDED(apartment))
            CoUninitialize();
        std::unique_lock lock(m_mutex);
        m_apartment = apartment;
        if (m_hold) {
            m_held = true;
            m_changed.notify_all();
            // Waiting gives up the mutex, without which Release could not clear the flag. The time
            // limit keeps a test that never releases from blocking Stop for good.
            m_changed.wait_for(lock, 5s, [&] { return !m_hold; });
        }
        // Counted at the end, so WaitSteps returns for finished steps, and a held step does not
        // count yet.
        ++m_steps;
        m_changed.notify_all();
    }
    void OnMessage(const MSG& message) override
    {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(message.message);
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_steps = 0;
    bool m_hold = false;
    bool m_held = false;
    HRESULT m_apartment = E_FAIL;
    std::vector<UINT> m_messages;
};

TEST(WorkerThreadTest, StopAndTriggerWithoutThreadDoNothing)
{
    CountingWorker worker(60000);
    EXPECT_EQ(worker.Stop(), 0u);
    EXPECT_FALSE(worker.Trigger());
    EXPECT_EQ(worker.GetThreadId(), 0u);
    EXPECT_EQ(worker.Steps(), 0);
}

TEST(WorkerThreadTest, FirstStepAtOnceThenTriggerStepsAgainWithoutWaitingThePeriod)
{
    CountingWorker worker(60000);
    worker.Start();
    const DWORD id = worker.GetThreadId();
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(worker.WaitSteps(1));
    worker.Start(); // a thread exists: nothing happens
    EXPECT_EQ(worker.GetThreadId(), id);
    // The period is a minute and WaitSteps gives up after five seconds, so the second step must
    // come from this trigger.
    EXPECT_TRUE(worker.Trigger());
    ASSERT_TRUE(worker.WaitSteps(2));
    EXPECT_EQ(worker.ApartmentAnswer(), S_FALSE);
    EXPECT_EQ(worker.Stop(), 0u);
    EXPECT_EQ(worker.GetThreadId(), 0u);
    EXPECT_FALSE(worker.Trigger());
    EXPECT_EQ(worker.Steps(), 2);

    // Stopped, then started again with a new thread.
    worker.Start();
    // The counter belongs to the object and survives the restart: two earlier steps plus the new
    // thread's first make three.
    ASSERT_TRUE(worker.WaitSteps(3));
    EXPECT_EQ(worker.Stop(), 0u);
}

TEST(WorkerThreadTest, StopDuringAStepLetsItEndAndRunsNoFurtherStep)
{
    // Manual reset, so the event stays set for both the worker and the releaser thread. An
    // auto-reset event would let just one of them through.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        CountingWorker worker(0, false, event); // no wait at all between steps
        worker.HoldNextStep();
        worker.Start();
        ASSERT_TRUE(worker.WaitHeld());
        // A second thread is needed because Stop blocks this one until the held step has ended.
        std::thread releaser([&] {
            // Stop sets the stop event: the step ends only once the owner is inside Stop.
            WaitForSingleObject(event, 5000);
            worker.Release();
        });
        EXPECT_EQ(worker.Stop(), 0u);
        releaser.join();
        // With a period of 0, a loop that did not look at the stop event after the step would
        // already have counted a second one.
        EXPECT_EQ(worker.Steps(), 1);
    }
    CloseHandle(event);
}

TEST(WorkerThreadTest, PumpingDispatchesMessagesWhileWaiting)
{
    CountingWorker worker(60000, true);
    worker.Start();
    ASSERT_TRUE(worker.WaitSteps(1)); // the queue exists from before the first step
    ASSERT_TRUE(PostThreadMessageW(worker.GetThreadId(), WM_APP + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(worker.GetThreadId(), WM_APP + 2, 0, 0));
    ASSERT_TRUE(worker.WaitMessages(2));
    // Both messages arrive in the order in which they were posted.
    EXPECT_EQ(worker.Messages(), (std::vector<UINT>{WM_APP + 1, WM_APP + 2}));
    EXPECT_EQ(worker.Steps(), 1); // messages do not end the wait
}

TEST(WorkerThreadTest, CallerStopEventStaysOpen)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    {
        // The inner scope makes the destructor stop the thread before the event is examined.
        CountingWorker worker(60000, false, event);
        EXPECT_EQ(worker.GetStopEvent(), event);
        worker.Start();
        ASSERT_TRUE(worker.WaitSteps(1));
    }
    // Succeeds on an open handle, which shows that the worker left the caller's event alone and
    // that closing it is still the caller's task.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(event));
}

} // namespace
