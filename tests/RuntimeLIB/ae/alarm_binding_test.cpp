/*
 * These tests run the start and stop of the AE component against a fake DA server and a store of
 * alarm definitions. A test fills the namespace and the store or sets a failure switch, then
 * acquires the AE user on the host, which builds one alarm source and one DA group per definition.
 * Values are then pushed into the fake groups, and the resulting condition states and events are
 * read back from the component. The setup has to be complete before the start, because the
 * component reads items and definitions during it.
 */
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAlarmSource.h"
#include "tests/RuntimeLIB/ae/alarm_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace aetest;

constexpr WORD kGood = 0xC0;

// The real AE component hosted by a real server component, over a namespace, a store with alarm
// definitions and a DA side whose groups keep the items the alarm sources add.
class AlarmBindingTest : public ::testing::Test
{
protected:
    // Definitions 1 (digital), 2 and 3 (limit) exist in every test. They go in after the host is
    // created, which is early enough because they are read only when a test calls Start.
    void SetUp() override
    {
        m_da = Make<DAComponent>();
        m_store = Make<NameSpaceStore>();
        m_nameSpace = nstest::MakeNameSpace(TRUE);
        m_store->nameSpace = static_cast<IOPCNameSpaceInternal*>(m_nameSpace.Get());
        ASSERT_EQ(zrl::CreateObject(m_host, &m_setup, m_da.Get(), m_store.Get(), true), S_OK);
        m_host->SetShutdownWait(0);
        m_store->digital[1] = DigitalDefinition(1, true, true, true, 1.0);
        m_store->limit[2] = LimitDefinition(2, 0.5, 2.5);
        m_store->limit[3] = LimitDefinition(3, 2.0, 0.0);
    }
    // The fixture's host reference goes first, while the store still has its namespace and
    // definitions.
    void TearDown() override
    {
        m_host.Release();
        m_store->nameSpace.Release();
        m_store->digital.clear();
        m_store->limit.clear();
        m_store->third.clear();
    }

    // A definition ID of 0 leaves that reference unset; any other ID has to be in the store
    // already, since the item takes its entry here. The item is returned so that a test can still
    // change its flags before Start.
    ComPtr<zrl::ComObject<AlarmItem>> AddItem(IOPCBranchElement* parent, LPCWSTR name, DWORD digital, DWORD limit)
    {
        auto item = Make<AlarmItem>();
        item->SetName(name);
        item->SetTexts(name, u"");
        if (digital != 0)
            item->digital = m_store->digital[digital];
        if (limit != 0)
            item->limit = m_store->limit[limit];
        EXPECT_EQ(parent->AddLeaf(static_cast<IOPCLeafElement*>(item.Get())), S_OK);
        return item;
    }

    // The expected result applies to the acquire only: the subcomponent has to be obtainable even
    // after a failed start, so that tests can inspect what was left behind. The returned pointer
    // carries no reference and relies on the host keeping the component. The casts are unchecked
    // and hold only if the setup supplies a RecordingComponent.
    RecordingComponent* Start(HRESULT expected = S_OK)
    {
        ComPtr<IOPCComponent> sub;
        EXPECT_EQ(m_host->Acquire(kUserKindAE, &sub), expected);
        ComPtr<IOPCComponent> ae;
        EXPECT_EQ(m_host->GetSubComponent(kUserKindAE, &ae), S_OK);
        return static_cast<RecordingComponent*>(static_cast<COPCAEComponentImpl*>(ae.Get()));
    }
    void Stop() { EXPECT_EQ(m_host->ReleaseUser(kUserKindAE, nullptr), S_OK); }

    FakeDAServer* Server() { return m_da->servers.empty() ? nullptr : m_da->servers.back().Get(); }

    // Lists what was passed to the group, including items the server refused. A missing group and
    // a group without items both give an empty list, so tests check the group or its addCalls
    // where that matters. A server has to exist.
    std::vector<std::u16string> ItemsOf(DWORD definitionId)
    {
        std::vector<std::u16string> ids;
        if (FakeGroup* group = Server()->GroupOf(definitionId))
            for (const AddedItem& item : group->added)
                ids.push_back(item.itemID);
        std::sort(ids.begin(), ids.end()); // in the order of the walk
        return ids;
    }

    // Finds the client handle the source chose when it added the item, which Deliver needs to
    // address that item. An unknown item fails the test and yields 0.
    OPCHANDLE HandleOf(DWORD definitionId, const std::u16string& itemID)
    {
        for (const AddedItem& item : Server()->GroupOf(definitionId)->added)
            if (item.itemID == itemID)
                return item.client;
        ADD_FAILURE() << "item not in the group";
        return 0;
    }

    // Members are destroyed in reverse order, so the registry root and the setup outlive the
    // components declared after them.
    comptest::RegistryRoot m_root;
    comptest::CompSetup m_setup;
    ComPtr<zrl::ComObject<DAComponent>> m_da;
    ComPtr<zrl::ComObject<NameSpaceStore>> m_store;
    nstest::NameSpacePtr m_nameSpace;
    ComPtr<zrl::ComObject<HostComponent>> m_host;
};

TEST_F(AlarmBindingTest, StartWatchesEveryAlarmItemThroughItsDefinitionsGroup)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    auto line = nstest::AddFolder(root.Get(), u"Line1");
    auto cell = nstest::AddFolder(line.Get(), u"Cell");
    AddItem(cell.Get(), u"Temp", 1, 2); // in two definitions
    AddItem(line.Get(), u"Level", 0, 2);
    AddItem(root.Get(), u"Top", 1, 0);
    AddItem(cell.Get(), u"Quiet", 0, 2)->generateAlarms = false;
    auto hidden = nstest::AddFolder(root.Get(), u"Hidden");
    AddItem(hidden.Get(), u"Unseen", 1, 2)->flagged = false;

    RecordingComponent* ae = Start();
    ASSERT_NE(ae, nullptr);
    // Definition 3 counts too, although no item refers to it.
    EXPECT_EQ(ae->AlarmSourceCount(), 3u);
    ASSERT_NE(Server(), nullptr);
    // One group per definition: its ID as client handle, its update rate and deadband.
    ASSERT_EQ(Server()->groups.size(), 3u);
    for (const AddedGroup& group : Server()->groups) {
        SCOPED_TRACE(group.client);
        // The definitions give seconds and the groups take milliseconds: 1.0, 0.5 and 2.0 become
        // 1000, 500 and 2000. Only definition 2 has a deadband, 2.5.
        const DWORD rate = group.client == 1 ? 1000 : group.client == 2 ? 500 : 2000;
        EXPECT_EQ(group.rate, rate);
        EXPECT_FLOAT_EQ(group.deadband, group.client == 2 ? 2.5f : 0.0f);
        EXPECT_EQ(group.group->SinkCount(), 1u);
    }
    EXPECT_EQ(ItemsOf(1), (std::vector<std::u16string>{u"Line1.Cell.Temp", u"Top"}));
    // Quiet and Unseen also refer to definition 2, but a cleared generateAlarms or flagged keeps
    // each of them out.
    EXPECT_EQ(ItemsOf(2), (std::vector<std::u16string>{u"Line1.Cell.Temp", u"Line1.Level"}));
    // Both items arrive in a single call; a source with no items makes none.
    EXPECT_EQ(Server()->GroupOf(2)->addCalls, 1);
    EXPECT_TRUE(ItemsOf(3).empty());
    EXPECT_EQ(Server()->GroupOf(3)->addCalls, 0);

    // Values travel group -> source -> condition -> the item's instance.
    Server()->GroupOf(2)->Deliver({HandleOf(2, u"Line1.Level")}, {R8(95)}, kGood, Time(10));
    Server()->GroupOf(1)->Deliver({HandleOf(1, u"Line1.Cell.Temp")}, {Bool(true)}, kGood, Time(11));
    EXPECT_EQ(ActiveSubcondition(ae->Instance(u"Line1.Level", u"LIMIT_EXCEEDED").Get()), u"HI");
    EXPECT_EQ(ActiveSubcondition(ae->Instance(u"Line1.Cell.Temp", u"DIGITAL_EXCEPTION").Get()), u"Default");
    // Temp is in both groups, but its value came through group 1 only, so its limit condition
    // stays inactive.
    EXPECT_EQ(ActiveSubcondition(ae->Instance(u"Line1.Cell.Temp", u"LIMIT_EXCEEDED").Get()), u"");
    const auto events = ae->Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, u"Line1.Level");
    EXPECT_EQ(events[0].message, u"Level high");
    EXPECT_EQ(events[1].source, u"Line1.Cell.Temp");
    EXPECT_EQ(events[1].condition, u"DIGITAL_EXCEPTION");

    // Stop: every group removed, every source gone; a late value reaches nothing.
    FakeGroup* limitGroup = Server()->GroupOf(2);
    // The component and the fake groups are still inspected after the stop, so both have to
    // outlive it.
    Stop();
    EXPECT_EQ(ae->AlarmSourceCount(), 0u);
    for (const AddedGroup& group : Server()->groups) {
        EXPECT_TRUE(group.removed);
        EXPECT_EQ(group.group->SinkCount(), 0u);
    }
    EXPECT_EQ(limitGroup->Deliver({1}, {R8(5)}, kGood, Time(12)), E_FAIL); // no sink left
}

TEST_F(AlarmBindingTest, EmptyAddressSpaceStillConnectsEverySource)
{
    RecordingComponent* ae = Start();
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->AlarmSourceCount(), 3u);
    for (DWORD id : {1u, 2u, 3u}) {
        // The first argument is the kind of definition: 0 for digital, 1 for limit, 2 for the
        // third kind.
        EXPECT_TRUE(ae->FindAlarmSource(id == 1 ? 0 : 1, id));
        FakeGroup* group = Server()->GroupOf(id);
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->SinkCount(), 1u); // connected
        EXPECT_EQ(group->addCalls, 0);
    }
    OPCCONDITIONCURSOR* cursor = nullptr;
    ASSERT_EQ(ae->OpenConditionEnum(&cursor), S_OK);
    // With no items there are no condition instances, so a new cursor is already at its end.
    EXPECT_EQ(ae->IsEnumAtEnd(cursor), S_OK);
    ae->CloseConditionEnum(cursor);
    Stop();
}

TEST_F(AlarmBindingTest, ADefinitionWithoutAGroupIsLeftOut)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    AddItem(root.Get(), u"Level", 1, 2);
    // Makes every group creation fail, yet the start still reports S_OK.
    m_da->addGroupResult = E_OUTOFMEMORY;
    RecordingComponent* ae = Start();
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->AlarmSourceCount(), 0u);
    // The instances exist all the same; nothing watches them.
    EXPECT_TRUE(ae->Instance(u"Level", u"LIMIT_EXCEEDED"));
    Stop();
}

TEST_F(AlarmBindingTest, RefusedItemsDoNotStopTheStart)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    AddItem(root.Get(), u"Level", 0, 2);
    m_da->refuseItems = true;
    RecordingComponent* ae = Start();
    ASSERT_NE(ae, nullptr);
    // The group records the request even though it refuses the item.
    EXPECT_EQ(ItemsOf(2), std::vector<std::u16string>{u"Level"});
    Stop();
}

TEST_F(AlarmBindingTest, AFailedAttachmentUndoesTheStart)
{
    auto root = nstest::RootOf(m_nameSpace.Get());
    AddItem(root.Get(), u"Level", 0, 2);
    // An item that refers to something that is no alarm definition.
    auto odd = AddItem(root.Get(), u"Odd", 0, 0);
    // An alarm item stands in for a definition. The inner cast picks one of its interfaces, so
    // that the conversion to IUnknown is unambiguous.
    odd->limit = static_cast<IUnknown*>(static_cast<IOPCDeviceTag*>(Make<AlarmItem>().Get()));
    // One bad item fails the whole start, and the valid Level is undone with it. No Stop follows,
    // as the acquire did not succeed.
    RecordingComponent* ae = Start(E_NOINTERFACE);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->AlarmSourceCount(), 0u);
    EXPECT_FALSE(ae->IsBound());
    ASSERT_NE(Server(), nullptr);
    for (const AddedGroup& group : Server()->groups)
        EXPECT_TRUE(group.removed);
}

TEST_F(AlarmBindingTest, ListFailuresEndTheStart)
{
    m_store->listResult = E_OUTOFMEMORY;
    RecordingComponent* ae = Start(E_OUTOFMEMORY);
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->AlarmSourceCount(), 0u);
}

TEST_F(AlarmBindingTest, ThirdKindDefinitionsGetASourceButNoInstances)
{
    m_store->third[9] = LimitDefinition(9, 1.0, 0.0);
    auto root = nstest::RootOf(m_nameSpace.Get());
    AddItem(root.Get(), u"Level", 0, 2);
    RecordingComponent* ae = Start();
    ASSERT_NE(ae, nullptr);
    EXPECT_TRUE(ae->FindAlarmSource(2, 9));
    // The lookup needs kind and ID to match: 2 exists, but as a limit definition.
    EXPECT_FALSE(ae->FindAlarmSource(2, 2));
    EXPECT_TRUE(ItemsOf(9).empty());
    Stop();
}

} // namespace
