// The worker pool under a burst: a thread for every call that waits, and none left once idle.
#include "platform/rpc/core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

namespace {

using namespace std::chrono_literals;

TEST(WorkerPool, ABurstsThreadsRetireOnceIdle)
{
    // Never destroyed: a retiring thread still holds the pool's lock as it leaves. Kept where the
    // leak checker sees it.
    static auto* pool = new zrl::rpc::WorkerPool;
    pool->SetIdleRetirement(50ms);
    constexpr int kBurst = 32;
    std::latch started(kBurst);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kBurst; ++i)
        pool->Post([&started, released] {
            started.count_down();
            released.wait();
        });
    started.wait();
    EXPECT_EQ(pool->Threads(), static_cast<size_t>(kBurst)) << "a waiting call held up another";
    release.set_value();
    EXPECT_TRUE(pool->WaitForThreadsAtMost(0, std::chrono::steady_clock::now() + 30s)) << pool->Threads();

    // Work after the retirement starts threads again.
    std::promise<void> ran;
    pool->Post([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

// Past its bound the pool starts no thread: tasks wait and run, in order, as threads come free.
TEST(WorkerPool, TasksPastTheBoundWaitForAThread)
{
    static auto* pool = new zrl::rpc::WorkerPool; // never destroyed, as above
    constexpr size_t kBound = 4;
    pool->SetMaxThreads(kBound);
    std::latch started(kBound);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (size_t i = 0; i < kBound; ++i)
        pool->Post([&started, released] {
            started.count_down();
            released.wait();
        });
    started.wait();
    static std::latch done(3); // outlives the workers that count it down
    for (int i = 0; i < 3; ++i)
        pool->Post([] { done.count_down(); });
    EXPECT_EQ(pool->Threads(), kBound);
    EXPECT_TRUE(pool->Scarce());
    release.set_value();
    done.wait();
    EXPECT_LE(pool->Threads(), kBound);
}

} // namespace
