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
    // Never destroyed: a retiring thread still holds the pool's lock as it leaves.
    auto* pool = new zrl::rpc::WorkerPool;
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

} // namespace
