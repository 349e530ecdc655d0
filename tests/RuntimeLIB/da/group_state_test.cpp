// A group's state as the client sees it: GetState and SetState with the revision of the rate,
// renaming, cloning with the items, and the keep-alive time.
#include "tests/RuntimeLIB/da/da_test_support.h"

#include <cmath>
#include <limits>
#include <map>

namespace datest {
namespace {

// Gives each test a client with one active group named "state" at a rate of 100. The group is held
// through two interface pointers, one for its items and one for its state, so it outlives its
// removal from the server until both are released.
class GroupStateTest : public DAStackTest
{
protected:
    void SetUp() override
    {
        DAStackTest::SetUp();
        server = NewClient();
        ASSERT_TRUE(server);
        group = AddGroup(server.Get(), u"state", 100);
        ASSERT_EQ(group.hr, S_OK);
        ASSERT_EQ(group.items.As(state), S_OK);
    }
    void TearDown() override
    {
        // The pointers into the group go first, then the server, and the base class takes down the
        // rest last, so no test object is still held at that point.
        state.Release();
        group = AddedGroup{};
        server.Release();
        DAStackTest::TearDown();
    }

    // The outputs of one GetState call. The result starts as a failure, so a State that was never
    // filled is not mistaken for a good one.
    struct State
    {
        HRESULT hr = E_FAIL;
        DWORD rate = 0;
        BOOL active = FALSE;
        std::u16string name;
        LONG bias = 0;
        FLOAT deadband = 0.0f;
        DWORD locale = 0;
        OPCHANDLE clientGroup = 0;
        OPCHANDLE serverGroup = 0;
    };

    // Reads the whole state in one call. The name starts as null, so a refused call yields an
    // empty string; otherwise the returned string passes to Take.
    static State Get(IOPCGroupStateMgt* target)
    {
        State s;
        LPWSTR name = nullptr;
        s.hr = target->GetState(&s.rate, &s.active, &name, &s.bias, &s.deadband, &s.locale, &s.clientGroup,
                                &s.serverGroup);
        s.name = Take(name);
        return s;
    }

    struct ItemAttributes
    {
        BOOL active = FALSE;
        OPCHANDLE client = 0;
        OPCHANDLE server = 0;
        VARTYPE requested = VT_EMPTY;
    };

    // The items of a group by item ID, through its item-attributes enumerator.
    static std::map<std::u16string, ItemAttributes> Items(IOPCItemMgt* target)
    {
        std::map<std::u16string, ItemAttributes> items;
        zrl::ComPtr<IEnumOPCItemAttributes> enumerator;
        // An empty group has no enumerator to give and answers with something other than S_OK, so
        // it comes out as an empty map, just as a failed call does.
        if (target->CreateEnumerator(IEnumOPCItemAttributes::kIID, reinterpret_cast<IUnknown**>(&enumerator)) != S_OK)
            return items;
        for (;;) {
            OPCITEMATTRIBUTES* attributes = nullptr;
            ULONG fetched = 0;
            // Fetches one item at a time and goes by the fetched count, not by the return value,
            // so the loop ends when nothing more is handed out.
            enumerator->Next(1, &attributes, &fetched);
            if (fetched == 0 || attributes == nullptr) {
                CoTaskMemFree(attributes);
                break;
            }
            OPCITEMATTRIBUTES& a = attributes[0];
            // The map is keyed by item ID, so of two items with the same ID only the later one
            // would be seen. The tests here give every item its own ID.
            items[a.szItemID != nullptr ? a.szItemID : u""] =
                ItemAttributes{a.bActive, a.hClient, a.hServer, a.vtRequestedDataType};
            // The strings, the blob and the unit information are separate allocations owned by the
            // caller. They must be freed before the structure that holds their pointers.
            CoTaskMemFree(a.szAccessPath);
            CoTaskMemFree(a.szItemID);
            CoTaskMemFree(a.pBlob);
            VariantClear(&a.vEUInfo);
            CoTaskMemFree(attributes);
        }
        return items;
    }

    // Adds one item and folds two levels of result into one: when the call itself gives S_OK the
    // item's own error is returned, otherwise the call's result, such as S_FALSE for a refused
    // item.
    static HRESULT AddItem(IOPCItemMgt* target, const char16_t* id, BOOL active, OPCHANDLE client, VARTYPE vt)
    {
        OPCITEMDEF def{};
        def.szItemID = const_cast<LPWSTR>(id);
        def.bActive = active;
        def.hClient = client;
        def.vtRequestedDataType = vt;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        HRESULT hr = target->AddItems(1, &def, &results, &errors);
        if (hr == S_OK && errors != nullptr)
            hr = errors[0];
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
        return hr;
    }

    zrl::ComPtr<IOPCServer> server;
    AddedGroup group;
    zrl::ComPtr<IOPCGroupStateMgt2> state;
};

// The cases run in turn on the same group. Asking for 0 yields the default of 50, and 1 is raised
// to the minimum of 2, both with a success code that reports the revision; 2 and 750 pass
// unchanged. The last case leaves the group at 750, which the check after the loop relies on.
TEST_F(GroupStateTest, SetStateRevisesTheRateLikeAddGroup)
{
    struct Case
    {
        DWORD requested;
        DWORD revised;
        HRESULT hr;
    } cases[] = {{0, 50, OPC_S_UNSUPPORTEDRATE}, {1, 2, OPC_S_UNSUPPORTEDRATE}, {2, 2, S_OK}, {750, 750, S_OK}};
    for (const Case& c : cases) {
        DWORD requested = c.requested;
        DWORD revised = 0;
        EXPECT_EQ(state->SetState(&requested, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), c.hr)
            << c.requested;
        EXPECT_EQ(revised, c.revised) << c.requested;
        EXPECT_EQ(Get(state.Get()).rate, c.revised);
    }

    // Only an active flag: the rate in effect comes back, and no revision is reported.
    BOOL inactive = FALSE;
    DWORD revised = 0;
    EXPECT_EQ(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(revised, 750u);
    EXPECT_FALSE(Get(state.Get()).active);
    // Counts SetState calls: four in the loop and one for the active flag. The GetState calls in
    // between do not add to it.
    EXPECT_EQ(Counter(54), 5u);
}

// A null argument means keep the value in effect. The first call leaves out the rate and the
// active flag, and both must read as before.
TEST_F(GroupStateTest, SetStateChangesEveryGivenValueAndKeepsTheOthers)
{
    State before = Get(state.Get());
    ASSERT_EQ(before.hr, S_OK);
    EXPECT_EQ(before.name, u"state");
    EXPECT_EQ(before.clientGroup, 7u);
    EXPECT_EQ(before.locale, 0x409u);
    EXPECT_TRUE(before.active);
    EXPECT_EQ(before.serverGroup, group.handle);

    LONG bias = 120;
    // The upper end of the allowed range, which is included. The second call below sets the lower
    // end, 0, which must be stored as a value and not be taken for an omitted one.
    FLOAT deadband = 100.0f;
    DWORD locale = 0x407;
    OPCHANDLE clientGroup = 99;
    DWORD revised = 0;
    EXPECT_EQ(state->SetState(nullptr, &revised, nullptr, &bias, &deadband, &locale, &clientGroup), S_OK);
    State after = Get(state.Get());
    EXPECT_EQ(after.bias, 120);
    EXPECT_EQ(after.deadband, 100.0f);
    EXPECT_EQ(after.locale, 0x407u);
    EXPECT_EQ(after.clientGroup, 99u);
    EXPECT_EQ(after.rate, before.rate);
    EXPECT_TRUE(after.active);

    deadband = 0.0f;
    EXPECT_EQ(state->SetState(nullptr, &revised, nullptr, nullptr, &deadband, nullptr, nullptr), S_OK);
    EXPECT_EQ(Get(state.Get()).deadband, 0.0f);
}

TEST_F(GroupStateTest, SetStateRefusesBadArgumentsBeforeChangingAnything)
{
    const State before = Get(state.Get());
    // A valid new rate goes along with each bad deadband. If the rate were applied before the
    // deadband is checked, the group would show 500 afterwards.
    DWORD requested = 500;
    DWORD revised = 0;
    EXPECT_EQ(state->SetState(&requested, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), E_INVALIDARG);
    // Values just outside both ends, and NaN. NaN compares false with everything, so a check that
    // only looks for less than 0 or more than 100 would let it through.
    for (FLOAT bad : {100.5f, -0.1f, std::numeric_limits<FLOAT>::quiet_NaN()}) {
        FLOAT deadband = bad;
        EXPECT_EQ(state->SetState(&requested, &revised, nullptr, nullptr, &deadband, nullptr, nullptr), E_INVALIDARG);
    }
    const State after = Get(state.Get());
    EXPECT_EQ(after.rate, before.rate);
    EXPECT_EQ(after.deadband, before.deadband);
    EXPECT_EQ(revised, 0u);
}

TEST_F(GroupStateTest, GetStateRefusesAnyMissingOutputAndZeroesTheOthers)
{
    DWORD rate = 1;
    BOOL active = TRUE;
    // A pointer that must not survive the call: a caller who frees the name after a refusal would
    // otherwise free an invalid address.
    LPWSTR name = reinterpret_cast<LPWSTR>(1);
    LONG bias = 1;
    FLOAT deadband = 1.0f;
    DWORD locale = 1;
    OPCHANDLE clientGroup = 1;
    EXPECT_EQ(state->GetState(&rate, &active, &name, &bias, &deadband, &locale, &clientGroup, nullptr), E_INVALIDARG);
    EXPECT_EQ(rate, 0u);
    EXPECT_FALSE(active);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(clientGroup, 0u);
    // Here the missing output is in the middle. The client group variable is passed twice merely
    // to fill the last place with something that is not null.
    EXPECT_EQ(state->GetState(&rate, &active, nullptr, &bias, &deadband, &locale, &clientGroup, &clientGroup),
              E_INVALIDARG);
}

TEST_F(GroupStateTest, SetNameKeepsNamesUniqueWithinTheServerObject)
{
    AddedGroup other = AddGroup(server.Get(), u"other");
    ASSERT_EQ(other.hr, S_OK);
    // A group may be given the name it already has; it does not count as a duplicate of itself.
    EXPECT_EQ(state->SetName(u"state"), S_OK);
    EXPECT_EQ(state->SetName(u"other"), OPC_E_DUPLICATENAME);
    EXPECT_EQ(state->SetName(u""), E_INVALIDARG);
    EXPECT_EQ(state->SetName(nullptr), E_INVALIDARG);
    EXPECT_EQ(Get(state.Get()).name, u"state");
    EXPECT_EQ(state->SetName(u"renamed"), S_OK);
    EXPECT_EQ(Get(state.Get()).name, u"renamed");
    // The old name is free again.
    EXPECT_EQ(AddGroup(server.Get(), u"state").hr, S_OK);
}

TEST_F(GroupStateTest, CloneIsAnInactiveCopyWithTheSameItems)
{
    // Values that differ from what the group was created with, so a clone built from defaults
    // would be noticed.
    LONG bias = -30;
    FLOAT deadband = 5.0f;
    DWORD locale = 0x40C;
    DWORD requested = 250;
    DWORD revised = 0;
    ASSERT_EQ(state->SetState(&requested, &revised, nullptr, &bias, &deadband, &locale, nullptr), S_OK);
    ASSERT_EQ(AddItem(group.items.Get(), u"Line1.Temp", TRUE, 11, VT_R4), S_OK);
    ASSERT_EQ(AddItem(group.items.Get(), u"Line1.Count", FALSE, 12, VT_EMPTY), S_OK);
    ASSERT_EQ(AddItem(group.items.Get(), u"Line1.Flag", TRUE, 13, VT_I2), S_OK);

    zrl::ComPtr<IOPCGroupStateMgt> clone;
    ASSERT_EQ(state->CloneGroup(u"copy", IOPCGroupStateMgt::kIID, reinterpret_cast<IUnknown**>(&clone)), S_OK);
    ASSERT_TRUE(clone);
    const State original = Get(state.Get());
    const State copied = Get(clone.Get());
    EXPECT_EQ(copied.name, u"copy");
    // The clone starts inactive even though its source is active; the client has to activate it.
    EXPECT_FALSE(copied.active);
    EXPECT_TRUE(original.active);
    EXPECT_EQ(copied.rate, 250u);
    EXPECT_EQ(copied.deadband, 5.0f);
    EXPECT_EQ(copied.bias, -30);
    EXPECT_EQ(copied.locale, 0x40Cu);
    EXPECT_EQ(copied.clientGroup, original.clientGroup);
    // The client's handle is copied, but the server handle identifies one group and has to be new.
    // The same holds for the items below.
    EXPECT_NE(copied.serverGroup, original.serverGroup);

    zrl::ComPtr<IOPCItemMgt> cloneItems;
    ASSERT_EQ(clone.As(cloneItems), S_OK);
    auto from = Items(group.items.Get());
    auto to = Items(cloneItems.Get());
    // The size check finds items too many, and the loop finds items that are missing or differ.
    ASSERT_EQ(to.size(), 3u);
    for (const auto& [id, attributes] : from) {
        ASSERT_EQ(to.count(id), 1u) << std::string(id.begin(), id.end());
        EXPECT_EQ(to[id].active, attributes.active);
        EXPECT_EQ(to[id].client, attributes.client);
        EXPECT_EQ(to[id].requested, attributes.requested);
        EXPECT_NE(to[id].server, attributes.server);
    }
    // The items keep their own active flags, independent of the clone itself being inactive.
    EXPECT_FALSE(to[u"Line1.Count"].active);
    EXPECT_EQ(GroupCount(server.Get()), 2u);
}

TEST_F(GroupStateTest, CloneOfAnEmptyGroupAndRefusedClonesLeaveNothingBehind)
{
    zrl::ComPtr<IUnknown> clone;
    // Without a name the clone gets a generated one. It is number 1 although the group "state"
    // came first, because named groups do not use up the counter.
    ASSERT_EQ(state->CloneGroup(nullptr, IOPCItemMgt::kIID, &clone), S_OK);
    zrl::ComPtr<IOPCItemMgt> cloneItems;
    ASSERT_EQ(clone.As(cloneItems), S_OK);
    EXPECT_TRUE(Items(cloneItems.Get()).empty());
    zrl::ComPtr<IOPCGroupStateMgt> cloneState;
    ASSERT_EQ(clone.As(cloneState), S_OK);
    EXPECT_EQ(Get(cloneState.Get()).name, u"$Group_1");
    EXPECT_EQ(GroupCount(server.Get()), 2u);

    IUnknown* refused = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(state->CloneGroup(u"state", IOPCItemMgt::kIID, &refused), OPC_E_DUPLICATENAME);
    EXPECT_EQ(refused, nullptr);
    // The name is free but the interface is not offered, so the whole clone must be undone: no
    // pointer, no additional group and no name left in use.
    EXPECT_EQ(state->CloneGroup(u"public", IOPCPublicGroupStateMgt::kIID, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(GroupCount(server.Get()), 2u);
    // The refused clone's name was given back.
    EXPECT_EQ(AddGroup(server.Get(), u"public").hr, S_OK);
}

// A time of 1 is raised to the minimum of 2, as with the update rate, but 0 is kept as 0 and not
// replaced by a default.
TEST_F(GroupStateTest, KeepAliveIsRevisedAndReadBack)
{
    DWORD revised = 0;
    EXPECT_EQ(state->SetKeepAlive(1, &revised), OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 2u);
    DWORD keepAlive = 0;
    EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, 2u);
    EXPECT_EQ(state->SetKeepAlive(3000, &revised), S_OK);
    EXPECT_EQ(revised, 3000u);
    EXPECT_EQ(state->SetKeepAlive(0, &revised), S_OK);
    EXPECT_EQ(revised, 0u);
    EXPECT_EQ(state->GetKeepAlive(&keepAlive), S_OK);
    EXPECT_EQ(keepAlive, 0u);
    EXPECT_EQ(state->SetKeepAlive(10, nullptr), E_INVALIDARG);
    EXPECT_EQ(state->GetKeepAlive(nullptr), E_INVALIDARG);
    // Refused calls count too: four SetKeepAlive calls including the one without an output, and
    // three GetKeepAlive calls including the one with null.
    EXPECT_EQ(Counter(90), 4u);
    EXPECT_EQ(Counter(91), 3u);
}

TEST_F(GroupStateTest, RemovedGroupRefusesEveryStateOperation)
{
    // Removal is forced, so it succeeds although the fixture still holds two pointers. They stay
    // valid to call, but each operation below answers E_FAIL and hands out nothing.
    ASSERT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    State s = Get(state.Get());
    EXPECT_EQ(s.hr, E_FAIL);
    EXPECT_TRUE(s.name.empty());
    DWORD revised = 0;
    BOOL active = TRUE;
    EXPECT_EQ(state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr), E_FAIL);
    EXPECT_EQ(state->SetName(u"again"), E_FAIL);
    IUnknown* clone = nullptr;
    EXPECT_EQ(state->CloneGroup(u"again", IOPCItemMgt::kIID, &clone), E_FAIL);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(state->SetKeepAlive(100, &revised), E_FAIL);
    EXPECT_EQ(state->GetKeepAlive(&revised), E_FAIL);
    EXPECT_EQ(GroupCount(server.Get()), 0u);
}

} // namespace
} // namespace datest
