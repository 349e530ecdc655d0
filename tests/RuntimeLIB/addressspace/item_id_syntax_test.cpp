// A branch with an item-ID syntax of its own: the separator, prefix and suffix it gives its
// children are what resolves parse, what item IDs are built from and what its getters answer.
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

namespace {

using namespace nstest;

class ItemIDSyntax : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ns = MakeNameSpace(TRUE, &runtime);
        root = RootOf(ns.Get());
        zrl::ComPtr<zrl::ComObject<BracketFolder>> folder;
        ASSERT_EQ(zrl::CreateObject(folder), S_OK);
        folder->SetName(u"Cell");
        bracket = static_cast<IOPCBranchElement*>(folder.Get());
        ASSERT_EQ(root->AddBranch(bracket.Get()), S_OK);
        leaf = AddTag(bracket.Get(), u"Temp");
        plain = AddFolder(bracket.Get(), u"Sub");
        deep = AddTag(plain.Get(), u"Deep");
    }
    void TearDown() override { runtime.Clear(); }

    FakeRuntime runtime;
    NameSpacePtr ns;
    zrl::ComPtr<IOPCBranchElement> root, bracket, plain;
    zrl::ComPtr<IOPCLeafElement> leaf, deep;
};

TEST_F(ItemIDSyntax, ResolvesAndBuildsItemIDsWithTheBranchSyntax)
{
    const struct
    {
        std::u16string itemID;
        HRESULT hr;
        std::u16string canonical;
    } cases[] = {
        {u"Cell/[Temp]", S_OK, u"Cell/[Temp]"},
        {u"Cell:Sub.Deep", S_OK, u"Cell:Sub.Deep"},
        // The namespace's own separator still parses a branch part; the ID is built the
        // branch's way.
        {u"Cell.Sub.Deep", S_OK, u"Cell:Sub.Deep"},
        {u"Cell/Temp", OPC_E_INVALIDITEMID, u""},
        {u"Cell/[Temp", OPC_E_INVALIDITEMID, u""},
        {u"Cell:Temp", OPC_E_INVALIDITEMID, u""},
    };
    for (int round = 0; round < 2; ++round) { // the texts are read once, then kept
        for (const auto& c : cases) {
            LPWSTR canonical = nullptr;
            DWORD property = 0;
            EXPECT_EQ(ns->ResolveItemID(c.itemID.c_str(), &canonical, &property), c.hr);
            EXPECT_EQ(Take(canonical), c.canonical);
            zrl::ComPtr<IOPCLeafElement> found;
            EXPECT_EQ(SUCCEEDED(ns->GetLeafElementByItemID(c.itemID.c_str(), &found)) && found, c.hr == S_OK);
        }
    }
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

// A read of the texts that fails on the way keeps nothing: each later resolve reads again, and
// the first to succeed finds the item.
TEST_F(ItemIDSyntax, AllocationFailuresWhileTheTextsAreReadKeepNothing)
{
    HRESULT hr = E_FAIL;
    for (unsigned long n = 1; hr != S_OK && n < 100; ++n) {
        zrl::ScopedAllocationFailure fail(n);
        zrl::ComPtr<IOPCLeafElement> found;
        hr = ns->GetLeafElementByItemID(u"Cell/[Temp]", &found);
        EXPECT_EQ(found.Get(), hr == S_OK ? leaf.Get() : nullptr);
    }
    EXPECT_EQ(hr, S_OK);
    zrl::ComPtr<IOPCLeafElement> found;
    EXPECT_EQ(ns->GetLeafElementByItemID(u"Cell:Sub.Deep", &found), S_OK);
    EXPECT_EQ(found.Get(), deep.Get());
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

} // namespace
