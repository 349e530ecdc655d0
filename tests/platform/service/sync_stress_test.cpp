// Contention on the synchronisation objects and the message queues, meant to run under the
// thread sanitizer. Counts are fixed and every wait has a time-out, so a run is bounded.
#include "platform/base/critical_section.h"
#include "platform/service/message_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kLong = 20000;

TEST(Stress, ManyProducersAndConsumersKeepPerProducerOrder)
{
    constexpr int kConsumers = 4;
    constexpr int kProducers = 6;
    constexpr int kPerProducer = 1500;

    HANDLE ready = CreateSemaphore(nullptr, 0, kConsumers, nullptr);
    std::vector<DWORD> ids(kConsumers);
    std::vector<int> received(kConsumers);
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            ids[c] = GetCurrentThreadId();
            zrl::EnsureMessageQueue();
            ReleaseSemaphore(ready, 1, nullptr);
            std::vector<LPARAM> next(kProducers, 0);
            MSG msg{};
            BOOL got;
            while ((got = GetMessage(&msg, nullptr, 0, 0)) > 0) {
                ASSERT_LT(msg.wParam, static_cast<WPARAM>(kProducers));
                // A producer's messages to one consumer arrive in the order it posted them.
                EXPECT_GE(msg.lParam, next[msg.wParam]);
                next[msg.wParam] = msg.lParam + 1;
                ++received[c];
            }
            EXPECT_EQ(got, 0);
        });
    }
    for (int c = 0; c < kConsumers; ++c)
        ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                EXPECT_TRUE(PostThreadMessage(ids[static_cast<std::size_t>(i) % kConsumers], WM_APP,
                                              static_cast<WPARAM>(p), i));
        });
    }
    for (auto& t : producers)
        t.join();
    for (DWORD id : ids)
        EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    for (auto& t : consumers)
        t.join();
    int total = 0;
    for (int n : received)
        total += n;
    EXPECT_EQ(total, kProducers * kPerProducer);
    CloseHandle(ready);
}

// Threads take a two-slot semaphore alone, the mutex alone, or both in one wait-all; the
// plain counter is guarded by the mutex only, so the sanitizer sees every lapse.
TEST(Stress, WaitAllOfSemaphoreAndMutexUnderContention)
{
    constexpr int kThreadsPerKind = 3;
    constexpr int kRounds = 400;
    constexpr LONG kSlots = 2;

    HANDLE sem = CreateSemaphore(nullptr, kSlots, kSlots, nullptr);
    HANDLE mutex = CreateMutex(nullptr, FALSE, nullptr);
    std::atomic<int> slotsInUse{0};
    long guarded = 0; // only touched while the mutex is owned
    int mutexHolders = 0;

    auto useSlot = [&] {
        const int inUse = ++slotsInUse;
        EXPECT_LE(inUse, kSlots);
        --slotsInUse;
    };
    auto useMutex = [&] {
        EXPECT_EQ(++mutexHolders, 1);
        ++guarded;
        --mutexHolders;
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerKind; ++t) {
        threads.emplace_back([&] { // both at once
            HANDLE pair[] = {sem, mutex};
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForMultipleObjects(2, pair, TRUE, kLong), WAIT_OBJECT_0);
                useSlot();
                useMutex();
                EXPECT_TRUE(ReleaseMutex(mutex));
                EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
            }
        });
        threads.emplace_back([&] { // the semaphore alone
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForSingleObject(sem, kLong), WAIT_OBJECT_0);
                useSlot();
                EXPECT_TRUE(ReleaseSemaphore(sem, 1, nullptr));
            }
        });
        threads.emplace_back([&] { // the mutex alone, re-entered
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(WaitForSingleObject(mutex, kLong), WAIT_OBJECT_0);
                ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
                useMutex();
                EXPECT_TRUE(ReleaseMutex(mutex));
                EXPECT_TRUE(ReleaseMutex(mutex));
            }
        });
    }
    for (auto& t : threads)
        t.join();

    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_EQ(guarded, 2L * kThreadsPerKind * kRounds);
    ReleaseMutex(mutex);
    LONG previous = -1;
    EXPECT_FALSE(ReleaseSemaphore(sem, 1, &previous)); // every slot came back
    CloseHandle(sem);
    CloseHandle(mutex);
}

TEST(Stress, AutoResetEventsPingPong)
{
    constexpr int kRounds = 2000;
    HANDLE ping = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    int ball = 0; // handed over by the events alone
    std::thread other([&] {
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(WaitForSingleObject(ping, kLong), WAIT_OBJECT_0);
            EXPECT_EQ(ball, 2 * i + 1);
            ++ball;
            SetEvent(pong);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        ++ball;
        SetEvent(ping);
        ASSERT_EQ(WaitForSingleObject(pong, kLong), WAIT_OBJECT_0);
        EXPECT_EQ(ball, 2 * i + 2);
    }
    other.join();
    CloseHandle(ping);
    CloseHandle(pong);
}

// Takes the critical section twice, as re-entrant code does; the analysis takes every lock as
// non-recursive.
void IncrementTwiceLocked(CRITICAL_SECTION& cs, long& guarded) ZRL_NO_THREAD_SAFETY_ANALYSIS
{
    zrl::CriticalSectionLock lock(cs);
    zrl::CriticalSectionLock again(cs);
    ++guarded;
}

TEST(Stress, HandleChurnAndCriticalSections)
{
    constexpr int kThreads = 6;
    constexpr int kRounds = 1000;
    CRITICAL_SECTION cs;
    long guarded = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                HANDLE event = CreateEvent(nullptr, FALSE, TRUE, nullptr);
                EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
                EXPECT_TRUE(CloseHandle(event));
                IncrementTwiceLocked(cs, guarded);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(guarded, static_cast<long>(kThreads) * kRounds);
}

} // namespace
