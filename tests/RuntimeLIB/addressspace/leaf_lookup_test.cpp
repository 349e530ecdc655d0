// Finding a leaf element by its item ID, and resolving the ID, answer what the general walk over
// handles answers: the same element or none and the same canonical ID, for case-folded names,
// hidden and same-named children, a branch and a leaf of one name, a provider's children, a
// folder with its own syntax and the separators at the edges.
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include <map>

namespace {

using namespace nstest;

zrl::ComPtr<IOPCBranchElement> AddBracketFolder(IOPCBranchElement* parent, const std::u16string& name)
{
    zrl::ComPtr<zrl::ComObject<BracketFolder>> folder;
    EXPECT_EQ(zrl::CreateObject(folder), S_OK);
    folder->SetName(name.c_str());
    zrl::ComPtr<IOPCBranchElement> element(static_cast<IOPCBranchElement*>(folder.Get()));
    EXPECT_EQ(parent->AddBranch(element.Get()), S_OK);
    return element;
}

class LeafLookup : public ::testing::Test
{
protected:
    void Build(BOOL caseSensitive)
    {
        runtime.Clear();
        ns = MakeNameSpace(caseSensitive, &runtime);
        auto root = RootOf(ns.Get());
        leaves.clear();
        leaves[u"RootTag"] = AddTag(root.Get(), u"RootTag");
        auto dev = AddFolder(root.Get(), u"Dev1");
        leaves[u"Temp"] = AddTag(dev.Get(), u"Temp");
        leaves[u"temp"] = AddTag(dev.Get(), u"temp");
        auto both = AddFolder(dev.Get(), u"Both");
        leaves[u"Both"] = AddTag(dev.Get(), u"Both");
        leaves[u"X"] = AddTag(both.Get(), u"X");
        EXPECT_TRUE(SUCCEEDED(AddTag(dev.Get(), u"Gone")->Remove(TRUE, TRUE)));
        EXPECT_TRUE(SUCCEEDED(AddTag(dev.Get(), u"Dup")->Remove(TRUE, TRUE)));
        leaves[u"Dup"] = AddTag(dev.Get(), u"Dup");
        leaves[u"Deep"] = AddTag(AddFolder(dev.Get(), u"F1").Get(), u"Deep");
        auto provided = AddFolder(root.Get(), u"Prov");
        auto provider = AddFolder(root.Get(), u"P");
        leaves[u"PL"] = AddTag(provider.Get(), u"PL");
        EXPECT_EQ(provided->SetProvider(provider.Get()), S_OK);
        auto cell = AddBracketFolder(root.Get(), u"Cell");
        leaves[u"Cell/Temp"] = AddTag(cell.Get(), u"Temp");
        leaves[u"Cell/Deep"] = AddTag(AddFolder(cell.Get(), u"Sub").Get(), u"Deep");
        leaves[u"Inner/T"] = AddTag(AddBracketFolder(dev.Get(), u"Inner").Get(), u"T");
    }

    // The element the handle walk finds, as GetLeafElementByItemID found it before.
    zrl::ComPtr<IOPCLeafElement> ByHandles(const std::u16string& itemID)
    {
        DWORD count = 0;
        COPCBranchHandle** path = nullptr;
        COPCLeafHandle* leaf = nullptr;
        zrl::ComPtr<IOPCLeafElement> element;
        if (SUCCEEDED(ns->ParseItemPath(itemID.c_str(), &count, &path, &leaf))) {
            if (leaf->isItem) {
                EXPECT_EQ(ns->GetLeafElement(leaf, &element), S_OK);
            }
            ns->ReleaseLeafHandle(leaf);
            ns->ReleasePath(count, path);
        }
        return element;
    }

    FakeRuntime runtime;
    NameSpacePtr ns;
    std::map<std::u16string, zrl::ComPtr<IOPCLeafElement>> leaves;
};

TEST_F(LeafLookup, FindsWhatTheHandleWalkFinds)
{
    const struct
    {
        BOOL caseSensitive;
        std::u16string itemID;
        std::u16string leaf; // the leaf's key in `leaves`; empty for none
    } cases[] = {
        {TRUE, u"RootTag", u"RootTag"},
        {TRUE, u"Dev1.Temp", u"Temp"},
        {TRUE, u"Dev1.temp", u"temp"},
        {TRUE, u"dev1.Temp", u""},
        // A leaf is tried before a branch of the same name.
        {TRUE, u"Dev1.Both", u"Both"},
        {TRUE, u"Dev1.Both.X", u"X"},
        {TRUE, u"Dev1.Gone", u""},
        {TRUE, u"Dev1.Dup", u"Dup"},
        {TRUE, u"Dev1.F1.Deep", u"Deep"},
        {TRUE, u"Dev1.F1", u""},
        {TRUE, u"Prov.PL", u"PL"},
        {TRUE, u"Prov.Nope", u""},
        {TRUE, u"Dev1.Temp.X", u""},
        {TRUE, u"Dev1.", u""},
        // The root writes its children without a separator; the namespace's own still opens a part.
        {TRUE, u".Dev1.Temp", u"Temp"},
        {TRUE, u"Dev1..Temp", u""},
        {TRUE, u"Dev1.Temp.", u""},
        {TRUE, u"Dev1 .Temp", u""},
        // A folder's own separator, prefix and suffix, at the root and below it.
        {TRUE, u"Cell/[Temp]", u"Cell/Temp"},
        {TRUE, u"Cell:Sub.Deep", u"Cell/Deep"},
        {TRUE, u"Cell.Sub.Deep", u"Cell/Deep"},
        {TRUE, u"Cell/Temp", u""},
        {TRUE, u"Cell/[Temp", u""},
        {TRUE, u"Dev1.Inner/[T]", u"Inner/T"},
        {FALSE, u"cell/[TEMP]", u"Cell/Temp"},
        {FALSE, u"dev1.inner/[t]", u"Inner/T"},
        // The exact spelling first, then the first child whose upper case matches.
        {FALSE, u"dev1.temp", u"temp"},
        {FALSE, u"DEV1.TEMP", u"Temp"},
        {FALSE, u"dev1.both", u"Both"},
        {FALSE, u"DEV1.BOTH.x", u"X"},
        {FALSE, u"dev1.gone", u""},
        {FALSE, u"dev1.dup", u"Dup"},
        {FALSE, u"prov.pl", u"PL"},
        {FALSE, u"Prov.PL", u"PL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.itemID.begin(), c.itemID.end()));
        Build(c.caseSensitive);
        zrl::ComPtr<IOPCLeafElement> found;
        const HRESULT hr = ns->GetLeafElementByItemID(c.itemID.c_str(), &found);
        const zrl::ComPtr<IOPCLeafElement> expected = c.leaf.empty() ? nullptr : leaves.at(c.leaf);
        EXPECT_EQ(found.Get(), expected.Get());
        EXPECT_EQ(SUCCEEDED(hr), c.leaf.empty() ? false : true);
        EXPECT_EQ(ByHandles(c.itemID).Get(), expected.Get());

        LPWSTR canonical = nullptr, general = nullptr;
        DWORD property = 1, generalProperty = 1;
        EXPECT_EQ(ns->ResolveItemID(c.itemID.c_str(), &canonical, &property),
                  ns->COPCNameSpaceBase::ResolveItemID(c.itemID.c_str(), &general, &generalProperty));
        EXPECT_EQ(Take(canonical), Take(general));
        EXPECT_EQ(property, generalProperty);
    }
    leaves.clear();
    ns.Release();
    runtime.Clear();
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

} // namespace
