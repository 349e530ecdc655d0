// The per-client bound on callbacks: a client past its share waits in line, slots are handed on
// in order, a waiter that gives up hands its slot on, and the table lets go of every reference.
#include "RuntimeLIB/framework/OPCCallSlots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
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

} // namespace
