// Group and item definitions, and their instantiation on a server object as a client would.
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "RuntimeLIB/da/OPCPublicGroupDef.h"

namespace datest {
namespace {

// Creates group and item definitions as COM objects, checks their defaults and setters, and then
// instantiates group definitions on a server from the DAStackTest fixture. Instantiate gives back
// a handle and the group as IUnknown; from there the tests go through Internal to the runtime
// group, or to IOPCItemMgt, to see which settings and items arrived. A definition stores a
// deadband without judging it, so a bad one is refused only by Instantiate.
zrl::ComPtr<IOPCPublicGroupDef> NewGroupDef()
{
    zrl::ComPtr<IOPCPublicGroupDef> definition;
    EXPECT_EQ(zrl::CreateComInstance<COPCPublicGroupDef>(nullptr, IOPCPublicGroupDef::kIID,
                                                         reinterpret_cast<void**>(&definition)),
              S_OK);
    return definition;
}

zrl::ComPtr<IOPCPublicItemDef> NewItemDef(const char16_t* itemID)
{
    zrl::ComPtr<IOPCPublicItemDef> definition;
    EXPECT_EQ(zrl::CreateComInstance<COPCPublicItemDef>(nullptr, IOPCPublicItemDef::kIID,
                                                        reinterpret_cast<void**>(&definition)),
              S_OK);
    // Null leaves the ID unset, which lets a test read the default.
    if (itemID != nullptr)
        definition->SetItemID(itemID);
    return definition;
}

TEST(PublicGroupDefTest, DefinitionsStartWithTheirDefaultsAndKeepWhatIsSet)
{
    zrl::ComPtr<IOPCPublicItemDef> item = NewItemDef(nullptr);
    LPWSTR text = nullptr;
    ASSERT_EQ(item->GetItemID(&text), S_OK);
    // The getter has to give a string even when no ID was set; the assertion stops the test before
    // Take gets a null.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Take(text), u"");
    // Starts as the opposite of the expected default, so a getter that wrote nothing would fail
    // the check. The type, bias and deadband below start off their defaults for the same reason.
    BOOL active = FALSE;
    item->GetActive(&active);
    EXPECT_TRUE(active);
    VARTYPE vt = VT_I2;
    item->GetRequestedDataType(&vt);
    EXPECT_EQ(vt, VT_EMPTY);
    item->SetAccessPath(u"path");
    item->GetAccessPath(&text);
    EXPECT_EQ(Take(text), u"path");

    zrl::ComPtr<IOPCPublicGroupDef> group = NewGroupDef();
    BOOL flag = FALSE;
    DWORD value = 0;
    LONG bias = 1;
    FLOAT deadband = 1.0f;
    group->GetRemovable(&flag);
    EXPECT_TRUE(flag);
    group->GetUpdateRate(&value);
    EXPECT_EQ(value, 1000u);
    group->GetActive(&flag);
    EXPECT_TRUE(flag);
    group->GetTimeBias(&bias);
    EXPECT_EQ(bias, 0);
    group->GetPercentDeadband(&deadband);
    EXPECT_EQ(deadband, 0.0f);
    group->GetLCID(&value);
    EXPECT_EQ(value, 0x800u);
    // The flag is still TRUE from GetActive, so FALSE here must come from this call.
    group->GetBackgroundPoll(&flag);
    EXPECT_FALSE(flag);
    // No range check here: the server checks when the group is made.
    EXPECT_EQ(group->SetPercentDeadband(250.0f), S_OK);
    group->GetPercentDeadband(&deadband);
    EXPECT_EQ(deadband, 250.0f);
}

class PublicGroupTest : public DAStackTest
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
        // Let go before the base fixture is torn down; left to the member's destructor, the
        // reference would outlive TearDown.
        server.Release();
        DAStackTest::TearDown();
    }

    zrl::ComPtr<IOPCServer> server;
};

TEST_F(PublicGroupTest, AFreshDefinitionMakesAnActiveEmptyGroupWithTheDefaults)
{
    zrl::ComPtr<IOPCPublicGroupDef> definition = NewGroupDef();
    OPCHANDLE handle = 0;
    zrl::ComPtr<IUnknown> group;
    ASSERT_EQ(definition->Instantiate(server.Get(), &handle, &group), S_OK);
    EXPECT_NE(handle, 0u);
    zrl::ComPtr<IOPCInternalGroup> internal = Internal(group.Get());
    ASSERT_TRUE(internal);
    LPWSTR name = nullptr;
    internal->GetName(&name);
    // The definition was given no name, so the group gets a generated one.
    EXPECT_EQ(Take(name), u"$Group_1");
    DWORD rate = 0;
    internal->GetUpdateRate(&rate);
    EXPECT_EQ(rate, 1000u);
    FLOAT deadband = 1.0f;
    internal->GetPercentDeadband(&deadband);
    EXPECT_EQ(deadband, 0.0f);
    LCID locale = 0;
    internal->GetLocaleID(&locale);
    EXPECT_EQ(locale, 0x800u);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    ASSERT_EQ(internal->GetRuntimeGroup(&runtimeGroup), S_OK);
    EXPECT_EQ(runtimeGroup->IsActive(), S_OK);
    zrl::ComPtr<IOPCRateSource> subscriber;
    ASSERT_EQ(runtimeGroup.As(subscriber), S_OK);
    // Starts at 1 so that the 0 must be written by the call; a definition with background poll set
    // gives a nonzero flag instead.
    DWORD primary = 1;
    subscriber->GetPrimaryFlag(&primary);
    EXPECT_EQ(primary, 0u);
    zrl::ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(group.As(items), S_OK);
    EXPECT_TRUE(ItemIDs(items.Get()).empty());
}

TEST_F(PublicGroupTest, ItemsAreAddedOnceAndUnknownOnesAreLeftOut)
{
    zrl::ComPtr<IOPCPublicGroupDef> definition = NewGroupDef();
    definition->SetName(u"Defined");
    zrl::ComPtr<IOPCPublicItemDef> temp = NewItemDef(u"Line1.Temp");
    definition->AddItem(temp.Get());
    // The same definition object a second time. Neither this nor the unknown item below makes
    // Instantiate fail: it returns S_OK, so a caller must look at the group's items to learn what
    // was left out.
    definition->AddItem(temp.Get());
    definition->AddItem(NewItemDef(u"Line1.Missing").Get());
    OPCHANDLE handle = 0;
    zrl::ComPtr<IUnknown> group;
    ASSERT_EQ(definition->Instantiate(server.Get(), &handle, &group), S_OK);
    zrl::ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(group.As(items), S_OK);
    EXPECT_EQ(ItemIDs(items.Get()), (std::set<std::u16string>{u"Line1.Temp"}));
    EXPECT_EQ(Counter(105), 2u);

    // A second instantiation on another server makes an independent group of the same state.
    zrl::ComPtr<IOPCServer> other = NewClient();
    OPCHANDLE otherHandle = 0;
    zrl::ComPtr<IUnknown> otherGroup;
    ASSERT_EQ(definition->Instantiate(other.Get(), &otherHandle, &otherGroup), S_OK);
    // The handles must differ even though the two groups belong to different server objects.
    EXPECT_NE(otherHandle, handle);
    zrl::ComPtr<IOPCItemMgt> otherItems;
    ASSERT_EQ(otherGroup.As(otherItems), S_OK);
    EXPECT_EQ(ItemIDs(otherItems.Get()), (std::set<std::u16string>{u"Line1.Temp"}));
    // The test still holds references to the first group through group and items, hence the forced
    // removal. The second group must keep its item afterwards.
    EXPECT_EQ(server->RemoveGroup(handle, TRUE), S_OK);
    EXPECT_EQ(ItemIDs(otherItems.Get()).size(), 1u);
}

TEST_F(PublicGroupTest, ATakenNameOrABadDeadbandFailsWithoutAGroup)
{
    ASSERT_EQ(AddGroup(server.Get(), u"Taken").hr, S_OK);
    zrl::ComPtr<IOPCPublicGroupDef> definition = NewGroupDef();
    definition->SetName(u"Taken");
    OPCHANDLE handle = 0;
    // A made-up non-null address shows whether a failed Instantiate writes to the out pointer: it
    // must stay as it was, not become null. It is held in a raw pointer because a ComPtr would
    // call Release on it.
    auto* sentinel = reinterpret_cast<IUnknown*>(0x1);
    IUnknown* group = sentinel;
    EXPECT_EQ(definition->Instantiate(server.Get(), &handle, &group), OPC_E_DUPLICATENAME);
    EXPECT_EQ(group, sentinel);

    // A free name comes first, so that the deadband, just above 100 percent, is the one reason
    // left to fail.
    definition->SetName(u"Fresh");
    definition->SetPercentDeadband(100.5f);
    EXPECT_EQ(definition->Instantiate(server.Get(), &handle, &group), E_INVALIDARG);
    EXPECT_EQ(group, sentinel);
    // Only the group added at the top is left, so neither failed call leaves a half-made group on
    // the server.
    EXPECT_EQ(GroupCount(server.Get()), 1u);
}

TEST_F(PublicGroupTest, BackgroundPollDefinitionsMarkTheirRuntimeGroup)
{
    zrl::ComPtr<IOPCPublicGroupDef> definition = NewGroupDef();
    definition->SetBackgroundPoll(TRUE);
    OPCHANDLE handle = 0;
    zrl::ComPtr<IUnknown> group;
    ASSERT_EQ(definition->Instantiate(server.Get(), &handle, &group), S_OK);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    ASSERT_EQ(Internal(group.Get())->GetRuntimeGroup(&runtimeGroup), S_OK);
    zrl::ComPtr<IOPCRateSource> subscriber;
    ASSERT_EQ(runtimeGroup.As(subscriber), S_OK);
    // Starts at 0, the value a group without background poll reports, so the flag has to be
    // written to pass.
    DWORD primary = 0;
    subscriber->GetPrimaryFlag(&primary);
    EXPECT_NE(primary, 0u);
}

} // namespace
} // namespace datest
