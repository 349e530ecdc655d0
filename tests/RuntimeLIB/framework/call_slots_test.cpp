// The per-client bound on callbacks: a client past its share waits in line, slots are handed on
// in order, a waiter that gives up hands its slot on, and the table lets go of every reference.
#include "RuntimeLIB/framework/OPCCallSlots.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A bare identity whose references the test can count.
class Unit final : public IUnknown
{
public:
    Unit() = default;
    virtual ~Unit() = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    HRESULT QueryInterface(REFIID, void** out) override
    {
        *out = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override { return --m_refs; }
    ULONG Refs() const { return m_refs; }

private:
    std::atomic<ULONG> m_refs{1};
};

struct Woken
{
    IUnknown* client;
    IUnknown* waiter;
};
std::vector<Woken> g_woken;

void RecordWake(IUnknown* client, IUnknown* waiter)
{
    g_woken.push_back({client, waiter});
}

using Take = COPCCallSlots::Take;

TEST(CallSlots, PastItsShareAClientWaitsInLineAndSlotsAreHandedOnInOrder)
{
    g_woken.clear();
    COPCCallSlots slots(0, 2);
    Unit client, other, a, b, c, d;

    EXPECT_EQ(slots.Acquire(&client, &a, &RecordWake), Take::Granted);
    EXPECT_EQ(slots.Acquire(&client, &b, &RecordWake), Take::Granted);
    EXPECT_EQ(slots.Acquire(&client, &c, &RecordWake), Take::Queued);
    EXPECT_EQ(slots.Acquire(&client, &d, &RecordWake), Take::Queued);
    EXPECT_EQ(slots.Acquire(&client, &c, &RecordWake), Take::Queued); // asking again keeps its place
    EXPECT_EQ(slots.GetWaitingCount(&client), 2u);
    EXPECT_EQ(slots.TryAcquire(&client), Take::Busy);
    // Another client's share is its own.
    EXPECT_EQ(slots.Acquire(&other, &a, &RecordWake), Take::Granted);
    slots.Release(&other);

    // A call returns: its slot goes to the first in line, which is woken and takes it.
    slots.Release(&client);
    ASSERT_EQ(g_woken.size(), 1u);
    EXPECT_EQ(g_woken[0].client, &client);
    EXPECT_EQ(g_woken[0].waiter, &c);
    EXPECT_EQ(slots.TryAcquire(&client), Take::Busy); // the handed slot is nobody else's
    EXPECT_EQ(slots.Acquire(&client, &c, &RecordWake), Take::Granted);
    EXPECT_EQ(slots.GetHeldCount(&client), 2u);

    // The next one is handed to d, which no longer wants it: it goes back to the client.
    slots.Release(&client);
    ASSERT_EQ(g_woken.size(), 2u);
    EXPECT_EQ(g_woken[1].waiter, &d);
    slots.Forfeit(&client, &d);
    EXPECT_EQ(slots.GetHeldCount(&client), 1u);
    EXPECT_EQ(slots.TryAcquire(&client), Take::Granted);

    slots.Release(&client);
    slots.Release(&client);
    EXPECT_EQ(slots.GetHeldCount(&client), 0u);
    EXPECT_EQ(g_woken.size(), 2u);
    for (const Unit* unit : {&client, &other, &a, &b, &c, &d})
        EXPECT_EQ(unit->Refs(), 1u);
}

TEST(CallSlots, AWaiterThatGivesUpLeavesTheLine)
{
    g_woken.clear();
    COPCCallSlots slots(0, 1);
    Unit client, a, b, c;
    EXPECT_EQ(slots.Acquire(&client, &a, &RecordWake), Take::Granted);
    EXPECT_EQ(slots.Acquire(&client, &b, &RecordWake), Take::Queued);
    EXPECT_EQ(slots.Acquire(&client, &c, &RecordWake), Take::Queued);
    slots.Forfeit(&client, &b);
    slots.Forfeit(&client, &a); // neither in line nor handed a slot: nothing changes
    EXPECT_EQ(slots.GetWaitingCount(&client), 1u);
    EXPECT_TRUE(g_woken.empty());

    slots.Release(&client);
    ASSERT_EQ(g_woken.size(), 1u);
    EXPECT_EQ(g_woken[0].waiter, &c);
    EXPECT_EQ(slots.Acquire(&client, &c, &RecordWake), Take::Granted);
    slots.Release(&client);
    for (const Unit* unit : {&client, &a, &b, &c})
        EXPECT_EQ(unit->Refs(), 1u);
}

// Threads calling one client through a table of two slots: never more than two calls at once,
// a woken waiter always finds its slot, and nothing is left in the table at the end.
struct StressWaiter
{
    Unit unit;
    std::mutex mutex;
    std::condition_variable woken;
    bool handed = false;
};
std::array<StressWaiter, 8> g_stressWaiters;

void WakeStressWaiter(IUnknown*, IUnknown* waiter)
{
    for (StressWaiter& w : g_stressWaiters) {
        if (&w.unit == waiter) {
            std::lock_guard lock(w.mutex);
            w.handed = true;
            w.woken.notify_all();
        }
    }
}

TEST(CallSlots, StressEveryWaiterIsHandedItsSlot)
{
    COPCCallSlots slots(0, 2);
    Unit client;
    std::atomic<int> inCall{0};
    std::atomic<int> overLimit{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> threads;
    for (StressWaiter& w : g_stressWaiters) {
        threads.emplace_back([&, waiter = &w] {
            for (int i = 0; i < 2000; ++i) {
                Take take = slots.Acquire(&client, &waiter->unit, &WakeStressWaiter);
                if (take == Take::Queued) {
                    std::unique_lock lock(waiter->mutex);
                    // A bound that only a lost hand-off reaches, so the test ends either way.
                    if (!waiter->woken.wait_for(lock, std::chrono::seconds(30), [&] { return waiter->handed; })) {
                        ++lost;
                        return;
                    }
                    waiter->handed = false;
                    lock.unlock();
                    take = slots.Acquire(&client, &waiter->unit, &WakeStressWaiter);
                    if (take != Take::Granted) {
                        ++lost;
                        return;
                    }
                }
                if (++inCall > 2)
                    ++overLimit;
                --inCall;
                slots.Release(&client);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(lost.load(), 0);
    EXPECT_EQ(overLimit.load(), 0);
    EXPECT_EQ(slots.GetHeldCount(&client), 0u);
    EXPECT_EQ(slots.GetWaitingCount(&client), 0u);
    for (const StressWaiter& w : g_stressWaiters)
        EXPECT_EQ(w.unit.Refs(), 1u);
}

} // namespace
