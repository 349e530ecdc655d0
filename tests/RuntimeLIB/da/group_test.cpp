// A client's groups: adding them with names, rates and deadbands, finding, renaming, removing
// and enumerating them; the group object's interfaces and removal; and its items.
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "RuntimeLIB/da/OPCGroupItem.h"
#include "RuntimeLIB/da/OPCHandleRegistry.h"

#include <cmath>
#include <limits>

namespace datest {
namespace {

// Gives each test its own client and so its own list of groups. Names and group counts start
// empty, whereas server handles come from a registry shared by all clients.
class GroupTest : public DAStackTest
{
protected:
    void SetUp() override
    {
        DAStackTest::SetUp();
        server = NewClient();
        ASSERT_TRUE(server);
    }
    void TearDown() override
    {
        // The server object has to go before the base class takes down what it was built on.
        server.Release();
        DAStackTest::TearDown();
    }

    // Reads the name through the group's internal interface, so it works for any interface pointer
    // the client holds on the group. Take receives the returned string.
    std::u16string NameOf(IUnknown* group)
    {
        LPWSTR name = nullptr;
        EXPECT_EQ(Internal(group)->GetName(&name), S_OK);
        return Take(name);
    }

    zrl::ComPtr<IOPCServer> server;
};

// Both ends of the range are allowed and everything outside it is refused, including NaN, which is
// neither below 0 nor above 100 and needs a check of its own.
TEST_F(GroupTest, PercentDeadbandMustLieBetweenZeroAndHundred)
{
    FLOAT hundred = 100.0f;
    AddedGroup accepted = AddGroup(server.Get(), u"edge", 100, &hundred);
    EXPECT_EQ(accepted.hr, S_OK);
    // Starts outside the valid range, so a getter that succeeds without writing would be noticed.
    FLOAT value = -1.0f;
    ASSERT_EQ(Internal(accepted.items.Get())->GetPercentDeadband(&value), S_OK);
    EXPECT_EQ(value, 100.0f);

    for (FLOAT bad : {100.1f, -0.1f, std::numeric_limits<FLOAT>::quiet_NaN()}) {
        AddedGroup refused = AddGroup(server.Get(), u"bad", 100, &bad);
        EXPECT_EQ(refused.hr, E_INVALIDARG);
        // A refused call leaves neither a pointer nor a handle, so there is nothing the client
        // would have to release or remove.
        EXPECT_FALSE(refused.items);
        EXPECT_EQ(refused.handle, 0u);
    }
    AddedGroup none = AddGroup(server.Get(), u"none", 100, nullptr);
    ASSERT_EQ(none.hr, S_OK);
    ASSERT_EQ(Internal(none.items.Get())->GetPercentDeadband(&value), S_OK);
    EXPECT_EQ(value, 0.0f);
    // Only "edge" and "none" exist; the three refused groups were never entered.
    EXPECT_EQ(GroupCount(server.Get()), 2u);
}

// A null name and an empty one both ask for a generated name, numbered from 1 within the server
// object.
TEST_F(GroupTest, UnnamedGroupsGetGeneratedNamesThatSkipTakenOnes)
{
    AddedGroup first = AddGroup(server.Get(), nullptr);
    AddedGroup second = AddGroup(server.Get(), u"");
    EXPECT_EQ(NameOf(first.items.Get()), u"$Group_1");
    EXPECT_EQ(NameOf(second.items.Get()), u"$Group_2");
    AddedGroup named = AddGroup(server.Get(), u"$Group_3");
    ASSERT_EQ(named.hr, S_OK);
    // The counter stands at 3, which the client has taken for a named group, so the search moves
    // on to 4.
    AddedGroup third = AddGroup(server.Get(), nullptr);
    EXPECT_EQ(NameOf(third.items.Get()), u"$Group_4");
    // The counter grew by one only, so the next try is 4 (taken) and then 5.
    AddedGroup fourth = AddGroup(server.Get(), nullptr);
    EXPECT_EQ(NameOf(fourth.items.Get()), u"$Group_5");

    // Only generated names step aside. A name the client asks for itself is refused when it is
    // taken.
    EXPECT_EQ(AddGroup(server.Get(), u"$Group_3").hr, OPC_E_DUPLICATENAME);
    // Names belong to one server object.
    zrl::ComPtr<IOPCServer> other = NewClient();
    EXPECT_EQ(AddGroup(other.Get(), u"$Group_3").hr, S_OK);
}

// A request of 0 gets the default of 50 and 1 is raised to the minimum of 2. OPC_S_UNSUPPORTEDRATE
// is a success code: the group exists, and the client learns the real rate from the revised value.
TEST_F(GroupTest, RequestedRatesAreRevisedByTheDefaultsAndLimits)
{
    struct Case
    {
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    } cases[] = {{0, 50, OPC_S_UNSUPPORTEDRATE}, {1, 2, OPC_S_UNSUPPORTEDRATE}, {250, 250, S_OK}};
    for (const Case& c : cases) {
        // No name is given, so the groups of the different cases cannot collide.
        AddedGroup added = AddGroup(server.Get(), nullptr, c.requested);
        EXPECT_EQ(added.hr, c.hr) << c.requested;
        EXPECT_EQ(added.revisedRate, c.revised) << c.requested;
        EXPECT_NE(added.handle, 0u);
    }
}

// An interface the group does not offer must undo the whole addition. The checks cover each trace
// it could leave: the pointer, the server's list, the handle registry and the name.
TEST_F(GroupTest, InterfaceNotOfferedLeavesNoGroupBehind)
{
    LONG bias = 0;
    zrl::ComPtr<IUnknown> group;
    OPCHANDLE handle = 0;
    EXPECT_EQ(server->AddGroup(u"pub", TRUE, 100, 0, &bias, nullptr, 0, &handle, nullptr, IOPCPublicGroupStateMgt::kIID,
                               &group),
              E_NOINTERFACE);
    EXPECT_FALSE(group);
    EXPECT_EQ(GroupCount(server.Get()), 0u);
    EXPECT_FALSE(GetServerGroupRegistry().Contains(handle));
    EXPECT_EQ(AddGroup(server.Get(), u"pub").hr, S_OK);
}

TEST_F(GroupTest, GroupsAreFoundByTheirExactName)
{
    AddedGroup added = AddGroup(server.Get(), u"Alpha");
    zrl::ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"Alpha", IOPCGroupStateMgt::kIID, &found), S_OK);
    // Found and added pointers belong to different interfaces and need not be equal. Comparing the
    // internal interface of both shows whether they are the same group.
    EXPECT_EQ(Internal(found.Get()).Get(), Internal(added.items.Get()).Get());
    // Differs only in case, and is not found.
    EXPECT_EQ(server->GetGroupByName(u"alpha", IOPCItemMgt::kIID, &found), E_INVALIDARG);
    EXPECT_EQ(server->GetGroupByName(nullptr, IOPCItemMgt::kIID, &found), E_INVALIDARG);
    EXPECT_EQ(server->GetGroupByName(u"Alpha", IOPCItemMgt::kIID, nullptr), E_INVALIDARG);
    // Every GetGroupByName call counts, including the three that are refused.
    EXPECT_EQ(Counter(2), 4u);
}

// The server finds groups by name, so a rename has to move the entry in its list too: the new name
// must lead to the group, and the old one must lead nowhere and be free again.
TEST_F(GroupTest, RenamingThroughTheGroupMovesItInTheServersList)
{
    AddedGroup a = AddGroup(server.Get(), u"A");
    AddedGroup b = AddGroup(server.Get(), u"B");
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(a.items.As(state), S_OK);
    EXPECT_EQ(state->SetName(u"B"), OPC_E_DUPLICATENAME);
    // Its own name is no duplicate, although the list already has an entry for it.
    EXPECT_EQ(state->SetName(u"A"), S_OK);
    EXPECT_EQ(state->SetName(u"C"), S_OK);
    EXPECT_EQ(NameOf(a.items.Get()), u"C");
    zrl::ComPtr<IUnknown> found;
    EXPECT_EQ(server->GetGroupByName(u"C", IOPCItemMgt::kIID, &found), S_OK);
    EXPECT_EQ(server->GetGroupByName(u"A", IOPCItemMgt::kIID, &found), E_INVALIDARG);
    EXPECT_EQ(AddGroup(server.Get(), u"A").hr, S_OK);
}

TEST_F(GroupTest, RemovalRefusesForeignHandlesAndReportsGroupsStillInUse)
{
    zrl::ComPtr<IOPCServer> other = NewClient();
    AddedGroup foreign = AddGroup(other.Get(), u"x");
    // The handle is valid, but it belongs to another client's server object. It is refused here,
    // and the other client's group stays.
    EXPECT_EQ(server->RemoveGroup(foreign.handle, TRUE), OPC_E_INVALIDHANDLE);
    EXPECT_EQ(GroupCount(other.Get()), 1u);

    AddedGroup held = AddGroup(server.Get(), u"held");
    // The client still holds a pointer, so the call reports the group as in use. That is a notice
    // and not a refusal: the group has left the list all the same.
    EXPECT_EQ(server->RemoveGroup(held.handle, FALSE), OPC_S_INUSE);
    EXPECT_EQ(GroupCount(server.Get()), 0u);
    // The client's pointer now reaches a detached group.
    OPCITEMDEF def{};
    def.szItemID = const_cast<LPWSTR>(u"Line1.Temp");
    def.bActive = TRUE;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    EXPECT_EQ(held.items->AddItems(1, &def, &results, &errors), E_FAIL);
    zrl::ComPtr<IOPCGroupStateMgt> state;
    // A detached group refuses even QueryInterface, including the one for IUnknown, so no new
    // interface can be obtained from an old pointer.
    EXPECT_EQ(held.items->QueryInterface(IOPCGroupStateMgt::kIID, reinterpret_cast<void**>(&state)), E_FAIL);
    zrl::ComPtr<IUnknown> unknown;
    EXPECT_EQ(held.items->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&unknown)), E_FAIL);
    // The first removal already gave up the handle, so a second one finds nothing.
    EXPECT_EQ(server->RemoveGroup(held.handle, FALSE), OPC_E_INVALIDHANDLE);

    AddedGroup released = AddGroup(server.Get(), u"released");
    // Gives back the client's only pointer, so the removal has no use to report and returns plain
    // S_OK.
    released.items.Release();
    EXPECT_EQ(server->RemoveGroup(released.handle, FALSE), S_OK);
    AddedGroup forced = AddGroup(server.Get(), u"forced");
    // With force the answer is S_OK although the client still holds its pointer.
    EXPECT_EQ(server->RemoveGroup(forced.handle, TRUE), S_OK);
}

TEST_F(GroupTest, RemovedGroupRefusesRenamingThroughAPointerTheClientKept)
{
    AddedGroup added = AddGroup(server.Get(), u"kept");
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(added.items.As(state), S_OK);
    // The state pointer remains and keeps the object alive, so the rename below reaches a removed
    // group and not freed memory.
    added.items.Release();
    EXPECT_EQ(server->RemoveGroup(added.handle, TRUE), S_OK);
    EXPECT_EQ(state->SetName(u"again"), E_FAIL);
}

TEST_F(GroupTest, EnumeratorsSelectByScope)
{
    zrl::ComPtr<IUnknown> enumerator;
    // With no groups there is nothing to enumerate: the answer is S_FALSE with a null pointer, a
    // success code after which the pointer must still be checked.
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IEnumUnknown::kIID, &enumerator), S_FALSE);
    EXPECT_FALSE(enumerator);
    AddGroup(server.Get(), u"one");
    AddGroup(server.Get(), u"two");
    // Two groups exist, but both are private, so the public scope is as empty as before.
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PUBLIC, IEnumUnknown::kIID, &enumerator), S_FALSE);
    EXPECT_FALSE(enumerator);
    // The valid scopes run from 1 to 6; these are the values just outside.
    for (DWORD scope : {0u, 7u})
        EXPECT_EQ(server->CreateGroupEnumerator(static_cast<OPCENUMSCOPE>(scope), IEnumString::kIID, &enumerator),
                  E_INVALIDARG);
    EXPECT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL, IOPCItemMgt::kIID, &enumerator), E_NOINTERFACE);

    zrl::ComPtr<IEnumString> names;
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_PRIVATE, IEnumString::kIID, reinterpret_cast<IUnknown**>(&names)),
              S_OK);
    // One slot more than there are groups, so Next has to answer S_FALSE and report the two names
    // it did deliver.
    LPOLESTR text[3] = {};
    ULONG fetched = 0;
    EXPECT_EQ(names->Next(3, text, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(Take(text[0]), u"one");
    EXPECT_EQ(Take(text[1]), u"two");
    // Six calls were made: all, public, the two invalid scopes, the wrong interface and private.
    // Failures count as well.
    EXPECT_EQ(Counter(5), 6u);
}

// Both clients share one server component, yet each status must count the groups of its own object
// alone.
TEST_F(GroupTest, StatusCountsOnlyThisClientsGroups)
{
    zrl::ComPtr<IOPCServer> other = NewClient();
    AddGroup(other.Get(), u"x");
    AddGroup(server.Get(), u"a");
    AddGroup(server.Get(), u"b");
    EXPECT_EQ(GroupCount(server.Get()), 2u);
    EXPECT_EQ(GroupCount(other.Get()), 1u);
}

TEST_F(GroupTest, GroupAnswersItsInterfacesAndSharesTheDerivedOnes)
{
    AddedGroup added = AddGroup(server.Get(), u"g");
    // Releases the reference at once and returns the bare address. That is enough for comparing;
    // the group itself stays alive through the pointer in added.
    auto query = [&](const IID& iid) {
        void* p = nullptr;
        const HRESULT hr = added.items->QueryInterface(iid, &p);
        if (p != nullptr)
            static_cast<IUnknown*>(p)->Release();
        return std::make_pair(hr, p);
    };
    EXPECT_EQ(query(IOPCPublicGroupStateMgt::kIID).first, E_NOINTERFACE);
    // Each newer interface extends the older one, so a single pointer can serve both. The
    // asynchronous and state interfaces below follow the same rule.
    EXPECT_EQ(query(IOPCSyncIO::kIID).second, query(IOPCSyncIO2::kIID).second);
    EXPECT_EQ(query(IOPCAsyncIO2::kIID).second, query(IOPCAsyncIO3::kIID).second);
    EXPECT_EQ(query(IOPCGroupStateMgt::kIID).second, query(IOPCGroupStateMgt2::kIID).second);
    // COM identifies an object by its IUnknown pointer, which therefore has to be the same each
    // time. Here it is the address of the item management interface.
    EXPECT_EQ(query(IUnknown::kIID).second, static_cast<void*>(added.items.Get()));
    EXPECT_EQ(query(IOPCItemDeadbandMgt::kIID).first, S_OK);
    EXPECT_EQ(query(IConnectionPointContainer::kIID).first, S_OK);
}

TEST_F(GroupTest, GroupIsSetUpFromTheAddGroupArguments)
{
    // Values that differ from the defaults, so an argument that is dropped on its way into the
    // group shows up.
    LONG bias = -60;
    FLOAT deadband = 12.5f;
    OPCHANDLE handle = 0;
    DWORD revised = 0;
    zrl::ComPtr<IUnknown> group;
    ASSERT_EQ(
        server->AddGroup(u"set", FALSE, 300, 42, &bias, &deadband, 0x407, &handle, &revised, IOPCItemMgt::kIID, &group),
        S_OK);
    zrl::ComPtr<IOPCInternalGroup> internal = Internal(group.Get());
    OPCHANDLE value = 0;
    EXPECT_EQ(internal->GetServerHandle(&value), S_OK);
    EXPECT_EQ(value, handle);
    EXPECT_EQ(internal->GetClientGroupHandle(&value), S_OK);
    EXPECT_EQ(value, 42u);
    LCID locale = 0;
    EXPECT_EQ(internal->GetLocaleID(&locale), S_OK);
    EXPECT_EQ(locale, 0x407u);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    ASSERT_EQ(internal->GetRuntimeGroup(&runtimeGroup), S_OK);
    // Added as inactive, and the runtime group must know it too. S_FALSE is the answer no, not an
    // error.
    EXPECT_EQ(runtimeGroup->IsActive(), S_FALSE);
    zrl::ComPtr<IOPCInternalServer> owner;
    EXPECT_EQ(internal->GetServer(&owner), S_OK);
    zrl::ComPtr<IOPCInternalServer> expected;
    ASSERT_EQ(server.As(expected), S_OK);
    // Both pointers are of the same interface type, so comparing them directly tells whether the
    // group links back to the server that made it.
    EXPECT_EQ(owner.Get(), expected.Get());
    EXPECT_EQ(internal->IsRemoved(), S_FALSE);
    EXPECT_EQ(internal->ReportLastUpdateTime(nullptr), E_INVALIDARG);
    // Two different halves make the time easy to recognise. It is reported to the group and must
    // appear in the status of the server object.
    const FILETIME time{123, 456};
    EXPECT_EQ(internal->ReportLastUpdateTime(&time), S_OK);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    EXPECT_EQ(status->ftLastUpdateTime.dwLowDateTime, 123u);
    // The vendor string is an allocation of its own and must be freed before the structure that
    // points to it.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(GroupTest, ServerHandlesAreUniqueAcrossTheProcessAndSkipZeroOnWrap)
{
    auto& handles = GetServerGroupRegistry();
    AddedGroup a = AddGroup(server.Get(), u"a");
    // Puts the counter two steps before the wrap. The next group gets 0xFFFFFFFF; the count then
    // wraps to 0, which is skipped because 0 stands for no handle, and the third group must also
    // avoid the handles still in use.
    handles.SetLastIssued(0xFFFFFFFEu);
    AddedGroup b = AddGroup(server.Get(), u"b");
    AddedGroup c = AddGroup(server.Get(), u"c");
    EXPECT_EQ(b.handle, 0xFFFFFFFFu);
    EXPECT_NE(c.handle, 0u);
    EXPECT_NE(c.handle, a.handle);
    EXPECT_NE(c.handle, b.handle);
}

TEST_F(GroupTest, RemovingTheServerObjectDetachesItsGroups)
{
    AddedGroup kept = AddGroup(server.Get(), u"kept");
    // Taken after "kept" was added, so that the count has to return to exactly this number once
    // the other client's group is gone.
    const LONG groupsBefore = COPCGroup::GetLiveCount();
    zrl::ComPtr<IOPCServer> other = NewClient();
    AddGroup(other.Get(), u"gone");
    // The test kept no pointer to "gone", so releasing the server object must free that group too.
    other.Release();
    EXPECT_EQ(COPCGroup::GetLiveCount(), groupsBefore);
    // This was the last client, so the server component ends with it.
    server.Release();
    EXPECT_FALSE(Component());
    // The client still holds a group that outlived its server and component.
    OPCHANDLE handle = 1;
    HRESULT* errors = nullptr;
    EXPECT_EQ(kept.items->RemoveItems(1, &handle, &errors), E_FAIL);
    // The handle is given up when the group is detached, even though the object lives on in the
    // client's pointer.
    EXPECT_FALSE(GetServerGroupRegistry().Contains(kept.handle));
}

// ---- Items ------------------------------------------------------------------------------------

class GroupItemsTest : public GroupTest
{
protected:
    void SetUp() override
    {
        GroupTest::SetUp();
        group = AddGroup(server.Get(), u"items");
        ASSERT_EQ(group.hr, S_OK);
    }
    void TearDown() override
    {
        // Drops the group's pointer while the server still exists; the base fixture releases the
        // server next.
        group = AddedGroup{};
        GroupTest::TearDown();
    }

    // Builds one item definition. It stores the pointer to the ID and not a copy, so the string
    // must outlive the call; the literals used here do.
    static OPCITEMDEF Def(const char16_t* id, BOOL active = TRUE, OPCHANDLE client = 0, VARTYPE vt = VT_EMPTY)
    {
        OPCITEMDEF def{};
        def.szItemID = const_cast<LPWSTR>(id);
        def.bActive = active;
        def.hClient = client;
        def.vtRequestedDataType = vt;
        return def;
    }

    struct Added
    {
        HRESULT hr = E_FAIL;
        std::vector<OPCITEMRESULT> results;
        std::vector<HRESULT> errors;
    };

    // Adds or validates a set of items through one path, so both calls can be checked alike. The
    // returned arrays are copied into vectors and freed here. A vector stays empty when the call
    // gave no array, so check its size before indexing if the call may have been refused outright.
    static Added Add(IOPCItemMgt* items, std::vector<OPCITEMDEF> defs, bool validate = false)
    {
        Added added;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        added.hr = validate
                       ? items->ValidateItems(static_cast<DWORD>(defs.size()), defs.data(), FALSE, &results, &errors)
                       : items->AddItems(static_cast<DWORD>(defs.size()), defs.data(), &results, &errors);
        if (results != nullptr)
            added.results.assign(results, results + defs.size());
        if (errors != nullptr)
            added.errors.assign(errors, errors + defs.size());
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return added;
    }

    // Runs a call that hands back an error array; the array's entries, E_UNEXPECTED (a result the
    // code never gives) for every entry when there is none.
    template <class Call>
    static std::vector<HRESULT> Errors(Call&& call, size_t count, HRESULT* result)
    {
        // Starts as null, so a call that never writes its output is treated like one that returns
        // no array.
        HRESULT* errors = nullptr;
        *result = call(&errors);
        std::vector<HRESULT> out(count, E_UNEXPECTED);
        if (errors != nullptr)
            out.assign(errors, errors + count);
        CoTaskMemFree(errors);
        return out;
    }

    // Tells whether an item currently takes part in its runtime group. It finds out by removing
    // the item and adding it back, so it must not be used between a test's own BeginItemChanges
    // and EndItemChanges.
    bool InRuntimeGroup(OPCHANDLE handle)
    {
        zrl::ComPtr<IOPCInternalGroupItem> item;
        // A handle unknown to the group counts as not being there, so a wrong handle looks the
        // same as an inactive item.
        if (FAILED(Internal(group.items.Get())->FindItem(handle, &item)))
            return false;
        zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
        Internal(group.items.Get())->GetRuntimeGroup(&runtimeGroup);
        // Removing is refused exactly when the item is not there; what was there goes back.
        runtimeGroup->BeginItemChanges();
        const HRESULT hr = runtimeGroup->RemoveItem(item.Get());
        // Without this the check itself would take an active item out of the group and spoil the
        // steps that follow.
        if (SUCCEEDED(hr))
            runtimeGroup->AddItem(item.Get());
        // Closes the change on both paths, whether or not the item was found.
        runtimeGroup->EndItemChanges();
        return SUCCEEDED(hr);
    }

    AddedGroup group;
};

TEST_F(GroupItemsTest, EmptyOrMissingDefinitionsAreRefusedWithNullOutputs)
{
    // Both outputs start as invalid addresses. The refused call has to replace them with null,
    // because clients free these arrays without looking at the result.
    OPCITEMRESULT* results = reinterpret_cast<OPCITEMRESULT*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    OPCITEMDEF def = Def(u"Line1.Temp");
    EXPECT_EQ(group.items->AddItems(0, &def, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(group.items->AddItems(1, nullptr, &results, &errors), E_INVALIDARG);
    EXPECT_EQ(group.items->AddItems(1, &def, nullptr, &errors), E_INVALIDARG);
    // The three refused AddItems calls are counted as calls even though no item was looked at.
    EXPECT_EQ(Counter(46), 3u);
}

// One bad definition must not spoil its neighbours. The two good ones name the same item, which is
// allowed: each becomes an item of its own with its own handle.
TEST_F(GroupItemsTest, UnknownItemFailsAloneAndTheCountersAddUp)
{
    const DWORD requested = Counter(105);
    Added added = Add(group.items.Get(), {Def(u"Line1.Temp"), Def(u"Line1.Nothing"), Def(u"Line1.Temp")});
    // S_FALSE says that at least one entry failed; which one is found in the errors array.
    EXPECT_EQ(added.hr, S_FALSE);
    ASSERT_EQ(added.errors.size(), 3u);
    EXPECT_EQ(added.errors[0], S_OK);
    EXPECT_TRUE(FAILED(added.errors[1]));
    EXPECT_EQ(added.errors[2], S_OK);
    // The failed entry is zeroed, so its handle cannot be mistaken for a usable one.
    EXPECT_EQ(added.results[1].hServer, 0u);
    EXPECT_EQ(added.results[1].vtCanonicalDataType, VT_EMPTY);
    EXPECT_NE(added.results[0].hServer, 0u);
    EXPECT_NE(added.results[0].hServer, added.results[2].hServer);
    EXPECT_EQ(added.results[0].vtCanonicalDataType, VT_R8);
    EXPECT_EQ(added.results[0].dwAccessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
    // The counters have to balance: three items asked for, two added and one refused.
    EXPECT_EQ(Counter(105), requested + 3);
    EXPECT_EQ(Counter(106), 2u);
    EXPECT_EQ(Counter(107), 1u);
    // The IDs are collected in a set, so the two items on Line1.Temp appear as one entry.
    EXPECT_EQ(ItemIDs(group.items.Get()), (std::set<std::u16string>{u"Line1.Temp"}));
}

TEST_F(GroupItemsTest, ValidationBindsNothing)
{
    // Compared after validation, to show that no item object stays behind.
    const LONG live = COPCGroupItem::GetLiveCount();
    Added checked = Add(group.items.Get(), {Def(u"Line1.Count"), Def(u"Nope")}, true);
    EXPECT_EQ(checked.hr, S_FALSE);
    EXPECT_EQ(checked.errors[0], S_OK);
    // Type and access rights are filled in, but the handle stays 0 because there is no item it
    // could refer to.
    EXPECT_EQ(checked.results[0].hServer, 0u);
    EXPECT_EQ(checked.results[0].vtCanonicalDataType, VT_I4);
    EXPECT_EQ(checked.results[0].dwAccessRights, static_cast<DWORD>(OPC_READABLE));
    EXPECT_EQ(COPCGroupItem::GetLiveCount(), live);
    zrl::ComPtr<IUnknown> enumerator;
    EXPECT_EQ(group.items->CreateEnumerator(IEnumOPCItemAttributes::kIID, &enumerator), S_FALSE);
    EXPECT_FALSE(enumerator);
    EXPECT_EQ(Counter(47), 1u);
    // Validated items do not count as requested ones; only the call itself is counted.
    EXPECT_EQ(Counter(105), 0u);
}

// An item takes part in its runtime group only while it is active, so each switch of the flag has
// to move it in or out.
TEST_F(GroupItemsTest, ActiveStateMovesItemsInAndOutOfTheRuntimeGroup)
{
    Added added = Add(group.items.Get(), {Def(u"Line1.Temp", FALSE), Def(u"Line1.Flag", TRUE)});
    ASSERT_EQ(added.hr, S_OK);
    OPCHANDLE inactive = added.results[0].hServer;
    OPCHANDLE active = added.results[1].hServer;
    EXPECT_FALSE(InRuntimeGroup(inactive));
    EXPECT_TRUE(InRuntimeGroup(active));

    HRESULT call = E_FAIL;
    auto result = Errors([&](HRESULT** e) { return group.items->SetActiveState(1, &inactive, FALSE, e); }, 1, &call);
    EXPECT_EQ(call, S_OK);
    // The item was inactive already. S_FALSE for the item means that nothing had to be done, and
    // since it is no failure the call as a whole still returns S_OK.
    EXPECT_EQ(result[0], S_FALSE);
    result = Errors([&](HRESULT** e) { return group.items->SetActiveState(1, &inactive, TRUE, e); }, 1, &call);
    EXPECT_EQ(call, S_OK);
    EXPECT_EQ(result[0], S_OK);
    EXPECT_TRUE(InRuntimeGroup(inactive));

    // A flag other than 0 and 1 asks every item to change: an active one is refused by its
    // runtime group.
    result = Errors([&](HRESULT** e) { return group.items->SetActiveState(1, &active, static_cast<BOOL>(-1), e); }, 1,
                    &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result[0], E_INVALIDARG);

    // The refused request above must have left the item where it was, since an ordinary
    // deactivation still works.
    result = Errors([&](HRESULT** e) { return group.items->SetActiveState(1, &active, FALSE, e); }, 1, &call);
    EXPECT_EQ(result[0], S_OK);
    EXPECT_FALSE(InRuntimeGroup(active));
}

// Item handles are registered for the whole process, so a foreign handle does exist and the group
// has to check that the item is its own.
TEST_F(GroupItemsTest, HandlesOfAnotherGroupAreInvalidHere)
{
    AddedGroup other = AddGroup(server.Get(), u"other");
    Added theirs = Add(other.items.Get(), {Def(u"Line1.Temp")});
    OPCHANDLE foreign = theirs.results[0].hServer;
    HRESULT call = E_FAIL;
    auto result = Errors([&](HRESULT** e) { return group.items->RemoveItems(1, &foreign, e); }, 1, &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result[0], OPC_E_INVALIDHANDLE);
    // The refused removal must not have touched the other group's item.
    EXPECT_EQ(ItemIDs(other.items.Get()).size(), 1u);

    // The same handle works in the group that owns the item. Once removed it leaves the registry,
    // so a repeated removal is refused there as well.
    result = Errors([&](HRESULT** e) { return other.items->RemoveItems(1, &foreign, e); }, 1, &call);
    EXPECT_EQ(call, S_OK);
    EXPECT_EQ(result[0], S_OK);
    EXPECT_FALSE(GetItemHandleRegistry().Contains(foreign));
    result = Errors([&](HRESULT** e) { return other.items->RemoveItems(1, &foreign, e); }, 1, &call);
    EXPECT_EQ(result[0], OPC_E_INVALIDHANDLE);
}

TEST_F(GroupItemsTest, ClientHandlesAndRequestedTypes)
{
    Added added = Add(group.items.Get(), {Def(u"Line1.Count", TRUE, 5, VT_R8)});
    ASSERT_EQ(added.hr, S_OK);
    OPCHANDLE handle = added.results[0].hServer;
    zrl::ComPtr<IOPCInternalGroupItem> item;
    ASSERT_EQ(Internal(group.items.Get())->FindItem(handle, &item), S_OK);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(item->GetRequestedDataType(&vt), S_OK);
    EXPECT_EQ(vt, VT_R8);

    HRESULT call = E_FAIL;
    VARTYPE empty = VT_EMPTY;
    // VT_EMPTY asks for the item's own type. The item stores the type it resolves to, so the
    // earlier VT_R8 becomes VT_I4, the type of Line1.Count.
    auto result = Errors([&](HRESULT** e) { return group.items->SetDatatypes(1, &handle, &empty, e); }, 1, &call);
    EXPECT_EQ(call, S_OK);
    EXPECT_EQ(item->GetRequestedDataType(&vt), S_OK);
    EXPECT_EQ(vt, VT_I4);

    OPCHANDLE client = 99;
    // A good handle next to one that no item of this group has: the first must be changed although
    // the second fails.
    OPCHANDLE handles[] = {handle, 0xDEAD};
    OPCHANDLE clients[] = {client, client};
    result = Errors([&](HRESULT** e) { return group.items->SetClientHandles(2, handles, clients, e); }, 2, &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result[0], S_OK);
    EXPECT_EQ(result[1], OPC_E_INVALIDHANDLE);
    OPCHANDLE stored = 0;
    EXPECT_EQ(item->GetClientHandle(&stored), S_OK);
    EXPECT_EQ(stored, 99u);

    zrl::ComPtr<IUnknown> enumerator;
    // The group enumerates item attributes; another interface is refused as an argument and not
    // with E_NOINTERFACE.
    EXPECT_EQ(group.items->CreateEnumerator(IOPCItemMgt::kIID, &enumerator), E_INVALIDARG);
}

// A requested type is checked when an item is added, when it is validated and when the type is
// changed later. All three have to agree, or an item could pass one of them and then never
// deliver.
TEST_F(GroupItemsTest, RequestedTypesNoValueCanBeDeliveredInAreRefused)
{
    const VARTYPE refused[] = {VT_BYREF | VT_I4,
                               VT_UNKNOWN,
                               VT_DISPATCH,
                               VT_NULL,
                               VT_RECORD,
                               VT_VARIANT,
                               VT_ARRAY | VT_VARIANT | VT_BYREF,
                               0x7FFF};
    for (VARTYPE vt : refused) {
        SCOPED_TRACE(vt);
        // Runs each type through AddItems and then ValidateItems, which must give the same error.
        for (bool validate : {false, true}) {
            Added added = Add(group.items.Get(), {Def(u"Line1.Count", TRUE, 1, vt)}, validate);
            EXPECT_EQ(added.hr, S_FALSE);
            ASSERT_EQ(added.errors.size(), 1u);
            EXPECT_EQ(added.errors[0], OPC_E_BADTYPE);
        }
    }
    // VT_VARIANT alone is refused above and so is an array passed by reference, but a plain array
    // of variants is accepted. The check cannot simply reject every type that contains VT_VARIANT.
    Added added = Add(group.items.Get(), {Def(u"Line1.Count", TRUE, 1, VT_ARRAY | VT_VARIANT)}, true);
    EXPECT_EQ(added.hr, S_OK) << "an array of values is a value";

    added = Add(group.items.Get(), {Def(u"Line1.Count", TRUE, 1, VT_R8)});
    ASSERT_EQ(added.hr, S_OK);
    OPCHANDLE handle = added.results[0].hServer;
    HRESULT call = E_FAIL;
    VARTYPE unknown = VT_UNKNOWN;
    auto result = Errors([&](HRESULT** e) { return group.items->SetDatatypes(1, &handle, &unknown, e); }, 1, &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result[0], OPC_E_BADTYPE);
}

TEST_F(GroupItemsTest, ItemDeadbands)
{
    Added added = Add(group.items.Get(), {Def(u"Line1.Temp")});
    OPCHANDLE handle = added.results[0].hServer;
    zrl::ComPtr<IOPCItemDeadbandMgt> deadbands;
    ASSERT_EQ(group.items.As(deadbands), S_OK);

    FLOAT* values = nullptr;
    HRESULT* errors = nullptr;
    // An item without its own deadband is an error for that entry and not a value of 0. The 0 in
    // the array is only filler, so the error has to be read first.
    EXPECT_EQ(deadbands->GetItemDeadband(1, &handle, &values, &errors), S_FALSE);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values[0], 0.0f);
    EXPECT_EQ(errors[0], OPC_E_DEADBANDNOTSET);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);

    // The same item three times, so the entries are judged one by one: the two bad values are
    // refused and the last one takes effect, which the read below confirms.
    OPCHANDLE three[] = {handle, handle, handle};
    FLOAT asked[] = {100.5f, -0.1f, 100.0f};
    HRESULT call = E_FAIL;
    auto result = Errors([&](HRESULT** e) { return deadbands->SetItemDeadband(3, three, asked, e); }, 3, &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result, (std::vector<HRESULT>{E_INVALIDARG, E_INVALIDARG, S_OK}));
    EXPECT_EQ(deadbands->GetItemDeadband(1, &handle, &values, &errors), S_OK);
    EXPECT_EQ(values[0], 100.0f);
    CoTaskMemFree(values);
    CoTaskMemFree(errors);

    result = Errors([&](HRESULT** e) { return deadbands->ClearItemDeadband(1, &handle, e); }, 1, &call);
    EXPECT_EQ(result[0], S_OK);
    // The first call took the deadband away, so now there is nothing left to clear.
    result = Errors([&](HRESULT** e) { return deadbands->ClearItemDeadband(1, &handle, e); }, 1, &call);
    EXPECT_EQ(call, S_FALSE);
    EXPECT_EQ(result[0], OPC_E_DEADBANDNOTSET);
    // The variable still holds the address freed above. The refused call must overwrite it with
    // null, or a client freeing its outputs would free that array twice.
    EXPECT_EQ(deadbands->ClearItemDeadband(0, &handle, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
}

TEST_F(GroupItemsTest, PropertyItemsReadThePropertiesOfOneItem)
{
    zrl::ComPtr<IOPCInternalGroup> internal = Internal(group.items.Get());
    const DWORD properties[] = {1, 2};
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // One item ID with two properties makes two group items, each with its own handle and both
    // active from the start.
    ASSERT_EQ(internal->AddPropertyItems(u"Line1.Temp", 2, properties, &results, &errors), S_OK);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(errors[i], S_OK);
        zrl::ComPtr<IOPCInternalGroupItem> item;
        ASSERT_EQ(internal->FindItem(results[i].hServer, &item), S_OK);
        EXPECT_EQ(item->IsActive(), S_OK);
        DWORD property = 0;
        item->GetPropertyID(&property);
        EXPECT_EQ(property, properties[i]);
    }
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    // An ID that names a property of the item, not the item, is refused as a whole.
    zrl::ComPtr<IOPCInternalServer> owner;
    ASSERT_EQ(server.As(owner), S_OK);
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    ASSERT_EQ(owner->GetNameSpace(&nameSpace), S_OK);
    LPWSTR* ids = nullptr;
    const DWORD description = 101;
    // Asks the namespace for the ID under which property 101 can be addressed as an item. This
    // gives an ID that is valid but names a property.
    ASSERT_TRUE(SUCCEEDED(nameSpace->LookupItemIDs(u"Line1.Temp", 1, &description, &ids, &errors)));
    ASSERT_EQ(errors[0], S_OK);
    // Take receives the string; the array that held its pointer is freed separately.
    const std::u16string propertyID = Take(ids[0]);
    CoTaskMemFree(ids);
    CoTaskMemFree(errors);
    EXPECT_EQ(internal->AddPropertyItems(propertyID.c_str(), 2, properties, &results, &errors), E_NOTIMPL);
    // The pointer still held the address freed earlier, so the failing call must have set it to
    // null itself.
    EXPECT_EQ(results, nullptr);
}

TEST_F(GroupItemsTest, RemovingTheGroupReleasesItsItemsAndNodes)
{
    const LONG live = COPCGroupItem::GetLiveCount();
    Added added = Add(group.items.Get(), {Def(u"Line1.Temp"), Def(u"Line1.Flag", FALSE)});
    ASSERT_EQ(added.hr, S_OK);
    // The inactive item counts as well: it exists as an object although it takes no part in the
    // runtime group.
    EXPECT_EQ(COPCGroupItem::GetLiveCount(), live + 2);
    // Without this the removal would report the group as in use, and the client's pointer would
    // keep the object alive.
    group.items.Release();
    EXPECT_EQ(server->RemoveGroup(group.handle, FALSE), S_OK);
    EXPECT_EQ(COPCGroupItem::GetLiveCount(), live);
    EXPECT_FALSE(GetItemHandleRegistry().Contains(added.results[0].hServer));
    zrl::ComPtr<IOPCServerComponent> component = Component();
    zrl::ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(component->GetRuntime(&runtime), S_OK);
    DWORD items = 0;
    // The runtime belongs to the component and outlives the group. A count of 0 shows that the
    // removed items no longer keep any node active there.
    EXPECT_EQ(runtime->GetActiveItemCount(&items), S_OK);
    EXPECT_EQ(items, 0u);
}

} // namespace
} // namespace datest
