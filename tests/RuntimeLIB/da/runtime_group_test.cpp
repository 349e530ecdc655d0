// The runtime group's update cycle: timer life, full and change updates in both subscription
// modes, retries of the first update, rate revision, node subscriptions, and a stress run.
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include "platform/opc/opc_errors.h"

#include <thread>

using namespace rgtest;

namespace {

using RuntimeGroupTest = RuntimeGroupFixture;

// The count starts at 0 because the call's result is ignored: a getter that writes nothing then
// reads as a node without subscribers.
DWORD SubscriberCount(COPCItemNode* node)
{
    DWORD count = 0;
    node->GetTotalRateSourceCount(&count);
    return count;
}

// The three conditions are met one after another with the item last, then enabling and the item
// set are each taken away in turn, and the timer id is checked after every step.
TEST_F(RuntimeGroupTest, TimerRunsOnlyWhenActiveEnabledAndNotEmpty)
{
    auto node = NewNode(u"A");
    auto item = NewItem(node.Get(), 1);
    // Activating and enabling an empty group succeeds; what is missing is the task, not the state.
    EXPECT_EQ(rg->SetActive(TRUE), S_OK);
    EXPECT_EQ(rg->SetEnable(TRUE), S_OK);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u) << "no items: no task";

    auto sink = Connect();
    ASSERT_EQ(Add(item.Get()), S_OK);
    EXPECT_NE(runtimeGroup->GetTimerIdForTesting(), 0u);
    // The clock is not moved here, so the single call can only come from a tick that was due when
    // the task was scheduled.
    Idle();
    ASSERT_EQ(sink->Count(), 1u) << "the first item starts the task and a tick follows at once";

    EXPECT_EQ(rg->SetEnable(FALSE), S_OK);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u);
    EXPECT_EQ(rg->SetEnable(TRUE), S_OK);
    EXPECT_NE(runtimeGroup->GetTimerIdForTesting(), 0u);
    // The group is still active and enabled at this point, so the empty item set alone stops the
    // timer.
    ASSERT_EQ(Remove(item.Get()), S_OK);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u) << "the last item's removal stops it";
}

// The rate is 50 ms from the fixture, so each AdvanceMs(50) below makes exactly one tick due.
TEST_F(RuntimeGroupTest, FirstCycleSendsAllItemsLaterOnlyTheLatestChanges)
{
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    auto c = NewNode(u"C");
    rg->SetActive(TRUE);
    auto sink = Connect();
    // The first element spells out std::pair so that the other braces can be deduced. The item is
    // passed as a temporary; the fixture's list holds a reference to it.
    for (auto [node, handle] : {std::pair{a.Get(), 1u}, {b.Get(), 2u}, {c.Get(), 3u}})
        ASSERT_EQ(Add(NewItem(node, handle).Get()), S_OK);
    // Enabling comes after all three items are in. Enabled earlier, the first tick could already
    // run with one item and the first call would not carry three.
    rg->SetEnable(TRUE);
    Idle();
    ASSERT_EQ(sink->Count(), 1u);
    auto calls = sink->Calls();
    EXPECT_EQ(calls[0].transactionId, 0u);
    EXPECT_EQ(calls[0].group, 77u);
    EXPECT_EQ(calls[0].items.size(), 3u);
    EXPECT_TRUE(runtimeGroup->IsInitialUpdateDoneForTesting());

    // No time passes between the deliveries, so the values 1 to 10 all fall before the same tick
    // and only 10 is left to send.
    for (LONG v = 1; v <= 10; ++v)
        Deliver(b.Get(), v);
    AdvanceMs(50);
    // Calls() returns a copy, so it has to be fetched again after each tick to see new callbacks.
    calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].items.size(), 1u) << "ten changes of one item between ticks: one value";
    EXPECT_EQ(calls[1].items[0].handle, 2u);
    EXPECT_EQ(calls[1].items[0].value, 10.0);
    EXPECT_EQ(calls[1].items[0].quality, OPC_QUALITY_GOOD);

    AdvanceMs(50);
    EXPECT_EQ(sink->Count(), 2u) << "nothing changed: nothing sent";
    // Expected totals after three ticks: 2 equals the callbacks received, and 4 equals the items
    // those callbacks carried, 3 + 1.
    EXPECT_EQ(component->Counter(86), 2u);
    EXPECT_EQ(component->Counter(116), 4u);
}

// Covers both ways to lack a subscriber, none so far and all gone, and that each leads back to a
// full update.
TEST_F(RuntimeGroupTest, NewSubscriberGetsAFullUpdateThatDiscardsTheQueue)
{
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    Add(NewItem(a.Get(), 1).Get());
    Add(NewItem(b.Get(), 2).Get());
    Idle();
    // With nobody connected the change is still queued, which gives the later full update
    // something to discard.
    Deliver(a.Get(), 5);
    EXPECT_EQ(runtimeGroup->GetPendingCountForTesting(), 1u);
    // A tick without subscribers must not count as the first update, or the next client would get
    // changes only.
    AdvanceMs(50);
    EXPECT_FALSE(runtimeGroup->IsInitialUpdateDoneForTesting()) << "no subscriber";

    auto sink = Connect();
    AdvanceMs(50);
    auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 1u);
    // Only A had changed, but both items arrive. The queue is empty afterwards, so the value 5 is
    // not sent a second time as a change.
    EXPECT_EQ(Handles(calls[0]).size(), 2u);
    EXPECT_EQ(runtimeGroup->GetPendingCountForTesting(), 0u);

    Disconnect(sink.Get());
    // The tick after the last client left puts the group back to waiting for its first update.
    AdvanceMs(50);
    EXPECT_FALSE(runtimeGroup->IsInitialUpdateDoneForTesting()) << "all subscribers left";
    auto second = Connect();
    AdvanceMs(50);
    ASSERT_EQ(second->Count(), 1u);
    EXPECT_EQ(second->Calls()[0].items.size(), 2u) << "the next subscriber gets every item";
}

// In this mode the choice of items comes from the flag each item carries and not from the pending
// queue, which stays empty.
TEST_F(RuntimeGroupTest, ModeZeroSendsItemsWhoseChangedFlagIsSet)
{
    // The mode is set before any item is added, so no change can enter the queue under the other
    // mode.
    rg->SetSubscriptionMode(kSubscriptionModeChangedFlags);
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    rg->SetActive(TRUE);
    auto sink = Connect();
    auto itemA = NewItem(a.Get(), 1);
    auto itemB = NewItem(b.Get(), 2);
    Add(itemA.Get());
    Add(itemB.Get());
    rg->SetEnable(TRUE);
    Idle();
    ASSERT_EQ(sink->Count(), 1u);
    // Preset to TRUE so that a getter which writes nothing fails the check below.
    BOOL changed = TRUE;
    itemA->GetChangedFlag(&changed);
    EXPECT_FALSE(changed) << "the full update clears every changed flag";
    EXPECT_EQ(runtimeGroup->GetPendingCountForTesting(), 0u) << "mode 0 queues nothing";

    // Two deliveries before one tick set the same flag, so one item goes out with the value at
    // sending time, 4.
    Deliver(a.Get(), 3);
    Deliver(a.Get(), 4);
    AdvanceMs(50);
    auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[1].items.size(), 1u);
    EXPECT_EQ(calls[1].items[0].handle, 1u);
    EXPECT_EQ(calls[1].items[0].value, 4.0);
}

// A client that answers the first full update with a failure gets it again. At rate 50 the retry
// comes after 50 ms, at rate 1000 already after 100 ms, long before the next regular period. Both
// cases fit the smaller of the rate and 100 ms.
TEST_F(RuntimeGroupTest, UnansweredFirstUpdateIsRetried)
{
    struct Case
    {
        DWORD rate;
        int retryAfterMs;
    };
    // Each case builds its own runtime group and connects its own client, so nothing of the first
    // case's update state carries over to the second.
    for (const Case& c : {Case{50, 50}, Case{1000, 100}}) {
        SCOPED_TRACE(c.rate);
        auto node = NewNode(c.rate == 50 ? u"Fast" : u"Slow");
        auto local = Make<CountingComponent>();
        zrl::ComPtr<IOPCRuntimeGroup> created;
        ASSERT_EQ(COPCRuntimeGroup::CreateInstance(&created), S_OK);
        zrl::ComPtr<IOPCInternalRuntimeGroup> r;
        ASSERT_EQ(created->QueryInterface(IOPCInternalRuntimeGroup::kIID, reinterpret_cast<void**>(&r)), S_OK);
        created->SetGroup(static_cast<IOPCInternalGroup*>(group.Get()));
        r->SetUpdateRate(c.rate);
        // The last argument ties the item to this local group; without it NewItem would use the
        // fixture's group.
        auto item = NewItem(node.Get(), 9, TRUE, r.Get());
        auto sink = Make<RecordingCallback>();
        // The failure is set before the client connects, so the very first callback is already
        // refused.
        sink->answer = E_FAIL;
        zrl::ComPtr<IConnectionPointContainer> container;
        created->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container));
        zrl::ComPtr<IConnectionPoint> point;
        container->FindConnectionPoint(IOPCDataCallback::kIID, &point);
        DWORD cookie = 0;
        ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
        r->SetActive(TRUE);
        r->SetEnable(TRUE);
        // The Add helper works on the fixture's group only, so the item change is bracketed by
        // hand for this one.
        r->BeginItemChanges();
        r->AddItem(item.Get());
        r->EndItemChanges();
        Idle();
        ASSERT_EQ(sink->Count(), 1u);
        // The refused call has been recorded by now; from here the client accepts, so the next
        // full update is the last one.
        sink->answer = S_OK;
        // Stops one millisecond short to pin the moment: for rate 1000, nothing new at 99 ms and
        // the second call at 100 ms.
        AdvanceMs(c.retryAfterMs - 1);
        EXPECT_EQ(sink->Count(), 1u);
        AdvanceMs(1);
        ASSERT_EQ(sink->Count(), 2u) << "the full update is repeated";
        EXPECT_EQ(sink->Calls()[1].items.size(), 1u);
        // A whole regular period passes without a delivery, so another call here would mean that
        // the full update is still being repeated.
        AdvanceMs(static_cast<int>(c.rate));
        EXPECT_EQ(sink->Count(), 2u) << "answered: later ticks send changes only";
        // The fixture's destructor shuts down its own group only. This one has to leave the
        // scheduler here, before the fixture takes the scheduler down.
        r->SetActive(FALSE);
        r->SetEnable(FALSE);
        r->SetOwner(nullptr);
        point->Unadvise(cookie);
    }
}

// The fixture sets a minimum of 10 and a default of 50. A request of 0 takes the default, 5 is
// raised to the minimum, and 10 and 250 stay as they are.
TEST_F(RuntimeGroupTest, UpdateRateIsRevised)
{
    struct Case
    {
        DWORD requested;
        DWORD revised;
    };
    for (const Case& c : {Case{0, 50}, Case{5, 10}, Case{10, 10}, Case{250, 250}}) {
        EXPECT_EQ(rg->SetUpdateRate(c.requested), S_OK);
        DWORD rate = 0;
        rg->GetUpdateRate(&rate);
        EXPECT_EQ(rate, c.revised) << c.requested;
    }
    // The cast picks the view that nodes have of the group. It must report the revised rate too,
    // here 250 from the last case.
    DWORD fromNode = 0;
    static_cast<IOPCNodeSubscriber*>(runtimeGroup.Get())->GetUpdateRate(&fromNode);
    EXPECT_EQ(fromNode, 250u);
}

// A rate change has two effects to check: the nodes learn the new rate at once, and the running
// task starts a new period from the moment of the change.
TEST_F(RuntimeGroupTest, RateChangeReschedulesTheRunningTaskAndTellsTheNodes)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    Idle();
    ASSERT_EQ(sink->Count(), 1u);
    DWORD keyRate = 0;
    node->GetKeyRate(0, &keyRate);
    EXPECT_EQ(keyRate, 50u);
    // This value is left waiting on purpose, so that the tick caused by the rate change has
    // something to send.
    Deliver(node.Get(), 1);
    rg->SetUpdateRate(200);
    node->GetKeyRate(0, &keyRate);
    EXPECT_EQ(keyRate, 200u);
    // No clock step precedes this, so the call cannot come from the old 50 ms period or from the
    // new 200 ms one.
    Idle();
    EXPECT_EQ(sink->Count(), 2u) << "the rescheduled task runs at once";
    Deliver(node.Get(), 2);
    // The new period counts from the rescheduled tick: 199 ms bring nothing, and one more
    // completes 200.
    AdvanceMs(199);
    EXPECT_EQ(sink->Count(), 2u);
    AdvanceMs(1);
    EXPECT_EQ(sink->Count(), 3u);
}

// This test does not enable the group, so node subscriptions follow the active state and the item
// set alone, unlike the timer.
TEST_F(RuntimeGroupTest, ActivationSubscribesAndDeactivationUnsubscribesEveryItem)
{
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    Add(NewItem(a.Get(), 1).Get());
    Add(NewItem(b.Get(), 2).Get());
    EXPECT_EQ(SubscriberCount(a.Get()), 0u) << "inactive group: no subscription";
    EXPECT_EQ(rg->SetActive(TRUE), S_OK);
    EXPECT_EQ(rg->IsActive(), S_OK);
    EXPECT_EQ(SubscriberCount(a.Get()), 1u);
    EXPECT_EQ(SubscriberCount(b.Get()), 1u);
    // Both flags start at the opposite of the expected value, so a getter that leaves its argument
    // alone is noticed.
    DWORD secondary = 0;
    DWORD primary = 1;
    runtimeGroup->GetSecondaryFlag(&secondary);
    runtimeGroup->GetPrimaryFlag(&primary);
    EXPECT_EQ(secondary, 1u);
    EXPECT_EQ(primary, 0u);
    EXPECT_EQ(rg->SetActive(FALSE), S_OK);
    EXPECT_EQ(rg->IsActive(), S_FALSE);
    EXPECT_EQ(SubscriberCount(a.Get()), 0u);
    EXPECT_EQ(SubscriberCount(b.Get()), 0u);
    rg->SetActive(TRUE);
    EXPECT_EQ(SubscriberCount(a.Get()), 1u);
    // The fixture stores items in creation order, so index 0 is the item of node A. Its removal
    // must leave B subscribed.
    Remove(items[0].Get());
    EXPECT_EQ(SubscriberCount(a.Get()), 0u);
    EXPECT_EQ(SubscriberCount(b.Get()), 1u);
}

// Add and Remove return the answer of the item call itself, so each refusal shows up here. The
// active item is accepted, refused as a duplicate, removed once, and unknown from then on.
TEST_F(RuntimeGroupTest, ItemSetRefusesInactiveDuplicateAndUnknownItems)
{
    auto node = NewNode(u"A");
    auto inactive = NewItem(node.Get(), 1, FALSE);
    auto active = NewItem(node.Get(), 2);
    EXPECT_EQ(Add(inactive.Get()), E_INVALIDARG);
    EXPECT_EQ(Add(active.Get()), S_OK);
    EXPECT_EQ(Add(active.Get()), E_INVALIDARG);
    EXPECT_EQ(Remove(inactive.Get()), E_INVALIDARG);
    EXPECT_EQ(Remove(active.Get()), S_OK);
    EXPECT_EQ(Remove(active.Get()), E_INVALIDARG);
}

// The item goes in while the group is still disabled, so enabling is the step that needs the
// scheduler and reports its refusal.
TEST_F(RuntimeGroupTest, SchedulerRefusalFailsTheStart)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->BeginItemChanges();
    rg->AddItem(NewItem(node.Get(), 1).Get());
    rg->EndItemChanges();
    port.refuse = true;
    EXPECT_EQ(rg->SetEnable(TRUE), E_FAIL);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u);

    // Ending an item change answers S_OK even when the timer could not start.
    rg->BeginItemChanges();
    // Written out instead of using Add, because that helper drops the result of EndItemChanges,
    // which is checked here.
    rg->AddItem(NewItem(node.Get(), 2).Get());
    EXPECT_EQ(rg->EndItemChanges(), S_OK);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u);
    port.refuse = false;
}

// The engine makes runtime groups through its factory hook; OpenGroup links them in order.
class GroupRuntime : public itemtest::TaskRuntime
{
public:
    HRESULT CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup) override
    {
        return COPCRuntimeGroup::CreateInstance(runtimeGroup);
    }
};

// The engine counts one user for each open group. The interface queries show that what it opened
// also serves as node subscriber and data object.
TEST_F(RuntimeGroupTest, EngineOpensAndClosesRuntimeGroups)
{
    auto engine = Make<GroupRuntime>();
    zrl::ComPtr<IOPCRuntimeGroup> opened;
    ASSERT_EQ(engine->OpenGroup(static_cast<IOPCInternalGroup*>(group.Get()), &opened), S_OK);
    zrl::ComPtr<IOPCInternalRuntimeGroup> internal;
    ASSERT_EQ(opened->QueryInterface(IOPCInternalRuntimeGroup::kIID, reinterpret_cast<void**>(&internal)), S_OK);
    zrl::ComPtr<IOPCNodeSubscriber> subscriber;
    EXPECT_EQ(opened->QueryInterface(IOPCNodeSubscriber::kIID, reinterpret_cast<void**>(&subscriber)), S_OK);
    zrl::ComPtr<IDataObject> data;
    EXPECT_EQ(opened->QueryInterface(IDataObject::kIID, reinterpret_cast<void**>(&data)), S_OK);
    EXPECT_EQ(engine->GetUserCount(), 1);
    EXPECT_EQ(engine->CloseGroup(opened.Get()), S_OK);
    EXPECT_EQ(engine->GetUserCount(), 0);
    // The test still holds the group after closing it, so it clears the owner itself, as the
    // fixture does for its own group.
    internal->SetOwner(nullptr);
}

// Ticks on the scheduler's workers race with node deliveries and changes of the item set.
TEST_F(RuntimeGroupTest, StressTicksAgainstUpdatesAndSubscriptionChanges)
{
    // Few nodes for many threads, so deliveries, removals and ticks keep meeting on the same
    // items.
    constexpr int kNodes = 4;
    std::vector<zrl::ComPtr<COPCItemNode>> stressNodes;
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> stressItems;
    for (int i = 0; i < kNodes; ++i) {
        // Gives the names S0 to S3, with client handles 1 to 4.
        stressNodes.push_back(NewNode(u"S" + std::u16string(1, static_cast<char16_t>(u'0' + i))));
        stressItems.push_back(NewItem(stressNodes.back().Get(), static_cast<OPCHANDLE>(i + 1)));
    }
    // The fixture's minimum rate, and also the clock step of the ticker below, so every step can
    // make a tick due.
    rg->SetUpdateRate(10);
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    for (auto& item : stressItems)
        Add(item.Get());

    std::vector<std::thread> workers;
    // The thread number is captured by value because the loop changes it. It shifts the node
    // choice: for value 1, thread 0 writes to S1 while thread 1 writes to S2.
    for (int t = 0; t < 2; ++t)
        workers.emplace_back([&, t] {
            for (LONG value = 1; value <= 3000; ++value)
                Deliver(stressNodes[static_cast<std::size_t>((value + t) % kNodes)].Get(), value);
        });
    workers.emplace_back([&] {
        // Removes and adds back one item per round, going round the four. Every seventh round also
        // drops and renews all node subscriptions, 42 times in 300 rounds.
        for (int round = 1; round <= 300; ++round) {
            auto& item = stressItems[static_cast<std::size_t>(round % kNodes)];
            Remove(item.Get());
            Add(item.Get());
            if (round % 7 == 0) {
                rg->SetActive(FALSE);
                rg->SetActive(TRUE);
            }
        }
    });
    // Clients come and go and asynchronous completions arrive meanwhile.
    workers.emplace_back([&] {
        zrl::ComPtr<IConnectionPoint> point;
        runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point);
        OPCHANDLE handles[1] = {1};
        HRESULT results[1] = {S_OK};
        for (int round = 0; round < 200; ++round) {
            auto extra = Make<RecordingCallback>();
            DWORD cookie = 0;
            // The local pointer keeps the extra client alive past Unadvise, so each round connects
            // and leaves completely.
            point->Advise(static_cast<IOPCDataCallback*>(extra.Get()), &cookie);
            rg->FireOnWriteComplete(static_cast<DWORD>(round), 1, handles, results);
            rg->SendCallbackRefresh(static_cast<DWORD>(round), kDataSourceCache);
            DWORD revised = 0;
            // Keep-alive switches between 20 and 0 from round to round, so its setting changes
            // while ticks run.
            rg->SetKeepAlive(round % 2 == 0 ? 20 : 0, &revised);
            point->Unadvise(cookie);
        }
    });
    std::atomic<bool> stop{false};
    // Only this thread moves the clock. Waiting for idle after each 10 ms step keeps time from
    // running far ahead of the workers.
    std::thread ticker([&] {
        while (!stop.load()) {
            clock.Advance(10ms);
            scheduler.WaitForIdle(kIdleMs);
        }
    });
    // The workers are joined first so that ticks go on until the last of them is done; then the
    // ticker is told to stop. All threads use locals by reference and must end before the test
    // returns.
    for (auto& worker : workers)
        worker.join();
    stop = true;
    ticker.join();
    Idle();
    // The number of calls depends on thread timing, so the test can only require that some reached
    // the client that stayed connected.
    EXPECT_GT(sink->Count(), 0u);
    for (auto& item : stressItems)
        Remove(item.Get());
}

} // namespace

namespace {

// The update task keeps the runtime group alive; its items must stay alive with it even when the
// group has already let go of them.
TEST_F(RuntimeGroupTest, ItemsOutliveTheGroupsReferencesWhileTheCycleRuns)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    Idle();
    // The temporary pointer is gone and this drops the fixture's reference, so from here the test
    // itself keeps no item alive.
    items.clear();
    Deliver(node.Get(), 8);
    AdvanceMs(50);
    const auto calls = sink->Calls();
    // One call is the full update and the second carries the change, sent through an item that
    // only others still hold.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].items[0].value, 8.0);
}

} // namespace
