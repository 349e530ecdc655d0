// Many threads schedule, reschedule and cancel one-shot and periodic tasks on two schedulers
// (one on the system clock, one on a manual clock that another thread moves and sets back)
// while the callbacks schedule and cancel too. Bounded in operations; meant for the thread
// sanitizer.
#include "RuntimeLIB/framework/OPCScheduler.h"

#include "RuntimeLIB/framework/OPCClock.h"
#include "platform/com/comtime.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Counts references but never deletes itself, so it can be a plain member and its count can be
// read at the end. It starts at 1 for the owner; anything above that is a reference a task still
// holds.
class Holder final : public IUnknown
{
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// The one context given to every task. The scheduler pointers are set before Start and not changed
// afterwards, so they need no lock; the rest is atomic.
struct Shared
{
    std::array<COPCScheduler*, 2> schedulers{};
    // Threads overwrite each other's slots, so an id read here may be finished, or belong to the
    // other scheduler. Those stale calls are part of the load.
    std::array<std::atomic<DWORD>, 64> ids{};
    std::atomic<int> budget{4'000}; // follow-up work the callbacks may still start
    std::atomic<int> runs{0};
    Holder holder;
};

// A FILETIME counts 100 ns units, so 1 ms is 10,000 and ms = 2 adds 20,000 to the clock's present
// time.
FILETIME SoonOn(const COPCClock& clock, unsigned ms)
{
    return zrl::UInt64ToFileTime(zrl::FileTimeToUInt64(clock.Now()) + ms * 10'000ull);
}

void Callback(LPVOID context)
{
    auto* shared = static_cast<Shared*>(context);
    shared->runs.fetch_add(1);
    // fetch_sub returns the value before the subtraction: a run that finds 1 still does follow-up
    // work, one that finds 0 or less stops here. Without this limit callbacks could keep creating
    // tasks without end.
    if (shared->budget.fetch_sub(1) <= 0)
        return;
    // A generator may not be shared between threads without a lock, so each worker has its own,
    // seeded from its thread id.
    thread_local std::minstd_rand random(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    COPCScheduler& target = *shared->schedulers[random() % 2];
    auto& slot = shared->ids[random() % shared->ids.size()];
    switch (random() % 3) {
    case 0: {
        DWORD id = 0;
        if (target.Schedule(Callback, shared, FILETIME{0, 0}, 0, &id, &shared->holder))
            slot.store(id);
        break;
    }
    case 1:
        target.Cancel(slot.load(), false); // never wait inside a callback: two could wait for each other
        break;
    default:
        target.Reschedule(slot.load(), SoonOn(target.GetClock(), 1), static_cast<DWORD>(random() % 3));
        break;
    }
}

// The seed is fixed per thread, so each client makes the same choices in every run; only the
// interleaving differs.
void Client(Shared& shared, unsigned seed)
{
    std::minstd_rand random(seed);
    for (int i = 0; i < 400; ++i) {
        COPCScheduler& target = *shared.schedulers[random() % 2];
        auto& slot = shared.ids[random() % shared.ids.size()];
        DWORD id = 0;
        switch (random() % 5) {
        case 0:
            if (target.Schedule(Callback, &shared, SoonOn(target.GetClock(), random() % 3), 0, &id, &shared.holder))
                slot.store(id);
            break;
        case 1:
            if (target.ScheduleEx(Callback, &shared, FILETIME{0, 0}, 1 + random() % 3, random() % 2, &id,
                                  &shared.holder))
                slot.store(id);
            break;
        case 2:
            target.Reschedule(slot.load(), FILETIME{0, 0}, random() % 4);
            break;
        case 3:
            // Waiting is allowed here because a client is not a worker: it holds up no run while
            // it blocks.
            target.Cancel(slot.load(), random() % 2 == 0);
            break;
        default:
            // The exchange empties the slot in one step, so no second thread can take the same id
            // from it.
            target.CancelEx(slot.exchange(0), true);
            break;
        }
    }
}

} // namespace

TEST(SchedulerStressTest, ConcurrentScheduleRescheduleAndCancel)
{
    const LONG liveBefore = COPCScheduledTask::GetInstanceCount();
    Shared shared;
    COPCManualClock manual;
    {
        COPCScheduler real(4, OPC_THREAD_PRIORITY_NORMAL);
        COPCScheduler moved(3, OPC_THREAD_PRIORITY_NORMAL, manual);
        shared.schedulers = {&real, &moved};
        ASSERT_TRUE(real.Start());
        ASSERT_TRUE(moved.Start());

        std::atomic<bool> clientsDone{false};
        std::thread mover([&] {
            for (int i = 0; i < 3'000 && !clientsDone.load(); ++i) {
                manual.Advance(1ms);
                if (i % 97 == 0)
                    manual.SetTime(zrl::FileTimeToUInt64(manual.Now()) - 50'000); // 5 ms back
                std::this_thread::yield();
            }
        });
        std::vector<std::thread> clients;
        for (unsigned t = 0; t < 6; ++t)
            clients.emplace_back(Client, std::ref(shared), 1234 + t);
        for (auto& client : clients)
            client.join();
        clientsDone.store(true);
        // The mover uses manual and clientsDone by reference, so it must end before clientsDone
        // leaves scope.
        mover.join();

        shared.budget.store(0);
        // A slot does not say which scheduler its id came from, so both are asked. Periodic tasks
        // whose slot was overwritten are missed here and are left for Stop to release.
        for (auto& slot : shared.ids)
            for (COPCScheduler* scheduler : shared.schedulers)
                scheduler->Cancel(slot.load(), false);
        EXPECT_TRUE(real.Stop());
        EXPECT_TRUE(moved.Stop());
        EXPECT_EQ(real.GetActiveCount(), 0);
        EXPECT_EQ(moved.GetActiveCount(), 0);
    }
    EXPECT_GT(shared.runs.load(), 0);
    // Checked after both schedulers are destroyed: back at 1 means that every task gave up its
    // reference, however it ended.
    EXPECT_EQ(shared.holder.refs.load(), 1u);
    EXPECT_EQ(COPCScheduledTask::GetInstanceCount(), liveBefore);
}
