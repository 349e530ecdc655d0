/*
 * Drives an alarm source against a fake DA server, from connecting to letting go of everything.
 * MakeSource hands the source its component, server, definition, rate and deadband; Connect then
 * adds one group to the server. AddItem queues conditions, and CommitUpdate passes the queue to
 * the group in one AddItems call. Values pushed through the fake group return to the source's data
 * callback, find their condition by client handle and may end as events in the recording
 * component. Disconnect has to undo all of this, even when the server reports an error or values
 * are still arriving.
 */
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "RuntimeLIB/ae/OPCCondition.h"
#include "tests/RuntimeLIB/ae/alarm_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace aetest;

constexpr WORD kGood = 0xC0;

// A source of one limit definition (ID 7) on a DA server whose groups keep their items, configured
// the way the AE component configures it.
class AlarmSourceTest : public ::testing::Test
{
protected:
    // The source comes last because MakeSource passes it the component and the server made before
    // it.
    void SetUp() override
    {
        m_component = Make<RecordingComponent>();
        m_server = Make<FakeDAServer>();
        m_definition = LimitDefinition(7, 0.5, 2.5);
        m_source = MakeSource(m_definition.Get());
    }
    // A connected source and its group's sink hold each other until it disconnects.
    void TearDown() override { m_source->Disconnect(); }

    // The source does not read rate and deadband from the definition by itself here: they are
    // fetched and set one by one. The result is configured but not yet connected.
    ComPtr<IOPCAlarmSource> MakeSource(IUnknown* definitionObject)
    {
        auto definition = As<IOPCAlarmDefinition>(definitionObject);
        ComPtr<IUnknown> made;
        EXPECT_EQ(definition->CreateAlarmSource(&made), S_OK);
        auto source = As<IOPCAlarmSource>(made.Get());
        double rate = 0, deadband = 0;
        definition->GetUpdateRate(&rate);
        definition->GetDeadband(&deadband);
        EXPECT_EQ(source->SetComponent(static_cast<IOPCAEComponentPrivate*>(m_component.Get())), S_OK);
        EXPECT_EQ(source->SetServer(m_server.Get()), S_OK);
        EXPECT_EQ(source->SetDefinition(definition.Get()), S_OK);
        EXPECT_EQ(source->SetUpdateRate(rate), S_OK);
        EXPECT_EQ(source->SetDeadband(deadband), S_OK);
        return source;
    }

    // An item below the source's definition with its condition instance.
    ComPtr<IUnknown> AddItem(LPCWSTR itemID)
    {
        auto item = Make<AlarmItem>();
        item->SetTexts(itemID, u"");
        // Keeps the item alive until the fixture is destroyed, whatever the source does with its
        // own references.
        m_items.push_back(item);
        // The instance must exist before the source is asked to add the item, or the source
        // answers E_INVALIDARG.
        m_component->Instance(itemID, u"LIMIT_EXCEEDED", u"Plant");
        ComPtr<IUnknown> made;
        EXPECT_EQ(m_source->AddItem(RecordOf(item.Get()).Get(), itemID, itemID, u"Plant", u"LIMIT_EXCEEDED", &made),
                  S_OK);
        return made;
    }

    // The definition's ID, 7, is also the group's client handle. The result is null before Connect
    // and after a successful removal, so call this only while connected.
    FakeGroup* Group() { return m_server->GroupOf(7); }
    // The downcast gives access to the counters that the interface lacks. It holds only because
    // every source put into m_source comes from a limit definition.
    COPCAlarmSource* Source() { return static_cast<COPCLimitAlarmSource*>(m_source.Get()); }

    // Instance creates what it cannot find, so a mistyped item ID reads as inactive instead of
    // failing.
    BOOL Active(LPCWSTR itemID)
    {
        BOOL active = FALSE;
        m_component->Instance(itemID, u"LIMIT_EXCEEDED")->GetActive(&active);
        return active;
    }

    ComPtr<zrl::ComObject<RecordingComponent>> m_component;
    ComPtr<zrl::ComObject<FakeDAServer>> m_server;
    ComPtr<IUnknown> m_definition;
    ComPtr<IOPCAlarmSource> m_source;
    std::vector<ComPtr<zrl::ComObject<AlarmItem>>> m_items;
};

TEST_F(AlarmSourceTest, ConnectAsksForTheDefinitionsGroup)
{
    struct Case
    {
        double seconds;
        DWORD milliseconds;
    };
    // Seconds become whole milliseconds, rounded down: 0.0005 s is 0.5 ms and gives 0. A negative
    // rate also gives 0 and must not wrap round to a huge DWORD.
    for (const Case& c : {Case{0.5, 500}, Case{2.0, 2000}, Case{0.0005, 0}, Case{-1.0, 0}}) {
        SCOPED_TRACE(c.seconds);
        auto source = MakeSource(LimitDefinition(7, c.seconds, 2.5).Get());
        // Drops the groups of earlier rounds, so index 0 is the one added by this Connect.
        m_server->groups.clear();
        ASSERT_EQ(source->Connect(), S_OK);
        ASSERT_EQ(m_server->groups.size(), 1u);
        const AddedGroup& group = m_server->groups[0];
        EXPECT_EQ(group.rate, c.milliseconds);
        EXPECT_EQ(group.client, 7u);
        EXPECT_EQ(group.name, u"");
        EXPECT_TRUE(group.active);
        EXPECT_FALSE(group.timeBias);
        // The deadband travels through an optional pointer, and the fake records -1 when it is
        // null. Seeing 2.5 therefore proves that a value was passed.
        EXPECT_FLOAT_EQ(group.deadband, 2.5f);
        EXPECT_EQ(group.group->SinkCount(), 1u);
        // TearDown disconnects only m_source, so each local source has to be disconnected here.
        EXPECT_EQ(source->Disconnect(), S_OK);
        EXPECT_EQ(group.group->SinkCount(), 0u);
    }
}

TEST_F(AlarmSourceTest, ItemsDeliverOnlyAfterTheBatchIsCommitted)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    // The other tests leave this call out and their items are queued all the same.
    ASSERT_EQ(m_source->BeginUpdate(), S_OK);
    ComPtr<IUnknown> first = AddItem(u"Tank.A");
    AddItem(u"Tank.B");
    EXPECT_EQ(Group()->addCalls, 0);
    EXPECT_EQ(Source()->PendingCount(), 2u);

    ASSERT_EQ(m_source->CommitUpdate(), S_OK);
    ASSERT_EQ(Group()->addCalls, 1);
    // A copy, so the checks below do not depend on the group's own list staying as it is.
    const std::vector<AddedItem> added = Group()->added;
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].itemID, u"Tank.A");
    EXPECT_EQ(added[1].itemID, u"Tank.B");
    // The client handle is all that a delivered value carries to identify its condition, so two
    // items must not share one.
    EXPECT_NE(added[0].client, added[1].client);
    for (const AddedItem& item : added) {
        EXPECT_EQ(item.accessPath, u"");
        EXPECT_TRUE(item.active);
        EXPECT_EQ(item.requested, VT_EMPTY);
    }
    EXPECT_EQ(Source()->PendingCount(), 0u);
    EXPECT_EQ(Source()->ActiveCount(), 2u);
    DWORD serverHandle = 0;
    As<IOPCAlarmCondition>(first.Get())->GetServerHandle(&serverHandle);
    // The fake numbers its items from 1000, and the first one queued gets the first number.
    EXPECT_EQ(serverHandle, 1000u);

    // A value per item, and one for a handle the source never gave out.
    EXPECT_EQ(Group()->Deliver({added[0].client, 4242, added[1].client}, {R8(95), R8(95), R8(5)}, kGood, Time(5)),
              S_OK);
    // The limits are 0, 10, 90 and 100. 95 lies between 90 and 100, so Tank.A is high; 5 lies
    // between 0 and 10, so Tank.B is low. The value for handle 4242 is skipped without spoiling
    // the call.
    EXPECT_TRUE(Active(u"Tank.A"));
    EXPECT_EQ(ActiveSubcondition(m_component->Instance(u"Tank.B", u"LIMIT_EXCEEDED").Get()), u"LO");
    const auto events = m_component->Take();
    // Two events for three values: the unknown handle produced none.
    ASSERT_EQ(events.size(), 2u);
    // The server's message format (no host: "%s %s") reached the conditions.
    EXPECT_EQ(events[0].message, u"Tank.A high");

    // Nothing pending: no call to the DA server.
    EXPECT_EQ(m_source->CommitUpdate(), S_OK);
    EXPECT_EQ(Group()->addCalls, 1);
}

TEST_F(AlarmSourceTest, ItemWithoutInstanceIsRefused)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    auto item = Make<AlarmItem>();
    ComPtr<IUnknown> condition;
    EXPECT_EQ(m_source->AddItem(RecordOf(item.Get()).Get(), u"Nowhere", u"Nowhere", u"", u"LIMIT_EXCEEDED", &condition),
              E_INVALIDARG);
    EXPECT_FALSE(condition);
    // The refused item must not stay in the queue, or the next commit would send it to the server.
    EXPECT_EQ(Source()->PendingCount(), 0u);
}

TEST_F(AlarmSourceTest, AFailedAddItemsKeepsTheBatchAndRefusedItemsStaySilent)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    AddItem(u"Tank.A");
    // The fake returns this code before it records an item or allocates a result.
    Group()->addResult = E_OUTOFMEMORY;
    EXPECT_EQ(m_source->CommitUpdate(), E_OUTOFMEMORY);
    EXPECT_EQ(Source()->PendingCount(), 1u);
    EXPECT_EQ(Source()->ActiveCount(), 0u);
    // The second attempt reaches the server again because the first left the item in the queue; an
    // empty queue would have given S_OK.
    EXPECT_EQ(m_source->CommitUpdate(), E_OUTOFMEMORY);

    // The server answers, but refuses the item: the condition is entered all the same.
    Group()->addResult = S_OK;
    Group()->refuse = true;
    // S_FALSE tells the caller that the call worked but not for every item. The queue is emptied,
    // so a refused item is not sent again by the next commit.
    EXPECT_EQ(m_source->CommitUpdate(), S_FALSE);
    EXPECT_EQ(Source()->PendingCount(), 0u);
    EXPECT_EQ(Source()->ActiveCount(), 1u);
}

TEST_F(AlarmSourceTest, DisconnectLetsGoOfQueuedConditions)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    // Conditions are counted relative to this value, so any that exist already do not matter.
    const LONG before = COPCCondition::GetInstanceCount();
    AddItem(u"Tank.A");
    Group()->addResult = E_FAIL;
    EXPECT_EQ(m_source->CommitUpdate(), E_FAIL);
    EXPECT_EQ(COPCCondition::GetInstanceCount(), before + 1);
    EXPECT_EQ(m_source->Disconnect(), S_OK);
    EXPECT_EQ(Source()->PendingCount(), 0u);
    // The pointer returned by AddItem was dropped at once, so the queue held the last reference
    // and Disconnect must release it.
    EXPECT_EQ(COPCCondition::GetInstanceCount(), before);
}

TEST_F(AlarmSourceTest, ConnectFailuresAreReturned)
{
    m_server->addGroupResult = E_OUTOFMEMORY;
    EXPECT_EQ(m_source->Connect(), E_OUTOFMEMORY);
    EXPECT_FALSE(Source()->IsConnected());

    // Without its component the source cannot fetch the message format.
    auto definition = As<IOPCAlarmDefinition>(m_definition.Get());
    ComPtr<IUnknown> made;
    ASSERT_EQ(definition->CreateAlarmSource(&made), S_OK);
    // This source gets a server and a definition but no component, unlike those from MakeSource.
    // It never connects, so it needs no Disconnect.
    auto bare = As<IOPCAlarmSource>(made.Get());
    bare->SetServer(m_server.Get());
    bare->SetDefinition(definition.Get());
    EXPECT_EQ(bare->Connect(), E_UNEXPECTED);
}

TEST_F(AlarmSourceTest, DisconnectRemovesTheGroupAndUnlinksTheConditions)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    ComPtr<IUnknown> condition = AddItem(u"Tank.A");
    ASSERT_EQ(m_source->CommitUpdate(), S_OK);
    // Keeps the group reachable after the removal, when Group() would no longer find it.
    ComPtr<zrl::ComObject<FakeGroup>> group = m_server->groups[0].group;
    const OPCHANDLE client = group->added[0].client;

    EXPECT_EQ(m_source->Disconnect(), S_OK);
    EXPECT_TRUE(m_server->groups[0].removed);
    EXPECT_FALSE(Source()->IsConnected());
    EXPECT_EQ(Source()->ActiveCount(), 0u);
    EXPECT_EQ(group->SinkCount(), 0u);
    // A late value goes nowhere; a value handed straight to the source finds no condition.
    VARIANT value = R8(95);
    WORD quality = kGood;
    FILETIME time = Time(9);
    HRESULT error = S_OK;
    // The handle was valid until the disconnect, so this stands for a value that was already on
    // its way. The callback must answer S_OK and change nothing.
    OPCHANDLE handle = client;
    EXPECT_EQ(As<IOPCDataCallback>(m_source.Get())
                  ->OnDataChange(0, 7, S_OK, S_OK, 1, &handle, &value, &quality, &time, &error),
              S_OK);
    EXPECT_FALSE(Active(u"Tank.A"));
    // The unlinked condition no longer evaluates.
    EXPECT_EQ(As<IOPCAlarmCondition>(condition.Get())->OnValueChange(&value, kGood, &time, S_OK), S_OK);
    EXPECT_FALSE(Active(u"Tank.A"));
    EXPECT_EQ(m_source->Disconnect(), S_OK); // a second time: nothing to do
}

// A stop removes the groups of the server's own clients before the sources disconnect: a group
// that is gone already, or one that cannot be removed, must not leave the source, its group and
// its conditions holding each other (under the address sanitizer a kept cycle is a leak).
TEST_F(AlarmSourceTest, DisconnectLetsGoOfEverythingWhateverTheRemovalAnswers)
{
    const struct
    {
        HRESULT answer;
        const char16_t* item;
    } cases[] = {{OPC_E_INVALIDHANDLE, u"Tank.A"}, {E_FAIL, u"Tank.B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ComPtr<IOPCAlarmSource> source = MakeSource(m_definition.Get());
        // AddItem and Source work on m_source, so the new source takes its place for this round.
        // The swap at the end puts the fixture's own source back for TearDown.
        std::swap(source, m_source);
        ASSERT_EQ(m_source->Connect(), S_OK);
        // Each case uses its own item, so an instance left active by the first could not mislead
        // the second.
        ComPtr<IUnknown> condition = AddItem(c.item);
        ASSERT_EQ(m_source->CommitUpdate(), S_OK);
        // Taken from the end of the list: a failed removal leaves the first round's group
        // unmarked, so Group() would find that one in the second round.
        ComPtr<zrl::ComObject<FakeGroup>> group = m_server->groups.back().group;
        ASSERT_EQ(group->SinkCount(), 1u);

        m_server->removeResult = c.answer;
        // The server's answer is passed on to the caller, yet the checks below require the same
        // cleanup as after success.
        EXPECT_EQ(m_source->Disconnect(), c.answer);
        m_server->removeResult = S_OK;
        EXPECT_FALSE(Source()->IsConnected());
        EXPECT_EQ(Source()->ActiveCount(), 0u);
        EXPECT_EQ(group->SinkCount(), 0u);
        // 95 would make a linked condition active, as it lies above the high limit of 90.
        VARIANT value = R8(95);
        FILETIME time = Time(9);
        EXPECT_EQ(As<IOPCAlarmCondition>(condition.Get())->OnValueChange(&value, kGood, &time, S_OK), S_OK);
        EXPECT_FALSE(Active(c.item)) << "the condition was unlinked";
        std::swap(source, m_source);
    }
}

TEST_F(AlarmSourceTest, WriteValueGoesToTheConditionsItem)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    ComPtr<IUnknown> condition = AddItem(u"Tank.A");
    ASSERT_EQ(m_source->CommitUpdate(), S_OK);
    VARIANT value;
    VariantInit(&value);
    // The fake group reads only lVal, so the value has to be a VT_I4.
    value.vt = VT_I4;
    value.lVal = 12;
    HRESULT itemResult = E_FAIL;
    Group()->writeItemResult = OPC_E_BADRIGHTS;
    // The call's own result and the item's result are separate: the write went through as a call,
    // while the item was refused.
    EXPECT_EQ(m_source->WriteValue(condition.Get(), &value, &itemResult), S_OK);
    EXPECT_EQ(itemResult, OPC_E_BADRIGHTS);
    EXPECT_EQ(Group()->written, std::vector<OPCHANDLE>{1000});
    EXPECT_EQ(Group()->writtenValues, std::vector<LONG>{12});
}

TEST_F(AlarmSourceTest, CompletionCallbacksAreNotServed)
{
    auto callback = As<IOPCDataCallback>(m_source.Get());
    EXPECT_EQ(callback->OnReadComplete(0, 0, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(callback->OnWriteComplete(0, 0, S_OK, 0, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(callback->OnCancelComplete(0, 0), E_NOTIMPL);
    // With a count of zero the arrays may be null, so they must not be touched.
    EXPECT_EQ(callback->OnDataChange(0, 0, S_OK, S_OK, 0, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
}

// Values arrive on a delivery thread while the component stops the source.
TEST_F(AlarmSourceTest, DeliveryRacesDisconnect)
{
    ASSERT_EQ(m_source->Connect(), S_OK);
    AddItem(u"Tank.A");
    AddItem(u"Tank.B");
    ASSERT_EQ(m_source->CommitUpdate(), S_OK);
    // The thread goes on delivering after the source has dropped the group, so the test needs its
    // own reference.
    ComPtr<zrl::ComObject<FakeGroup>> group = m_server->groups[0].group;
    const std::vector<OPCHANDLE> handles{group->added[0].client, group->added[1].client};
    std::atomic<bool> stop{false};
    // At least 50 deliveries run even if Disconnect finishes first. Tank.A alternates between 95
    // and 50, so its state keeps changing during the race, and the time stamps grow with every
    // round.
    std::thread delivery([&] {
        for (int i = 0; !stop.load() || i < 50; ++i)
            group->Deliver(handles, {R8(i % 2 == 0 ? 95.0 : 50.0), R8(5)}, kGood,
                           Time(100 + static_cast<ULONGLONG>(i)));
    });
    EXPECT_EQ(m_source->Disconnect(), S_OK);
    stop = true;
    // The lambda uses local variables by reference, so the thread must end before they do.
    // Destroying a joinable std::thread would also terminate the program.
    delivery.join();
    EXPECT_EQ(Source()->ActiveCount(), 0u);
}

} // namespace
