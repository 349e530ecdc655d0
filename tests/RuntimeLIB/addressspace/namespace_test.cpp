/*
 * Exercises the namespace from the outside: item-ID syntax, resolving, item node creation,
 * reference hooks, providers and concurrent use. Most tests build a small tree, turn an item ID
 * into its canonical form or into a runtime node, and then hide leaves to see the removal arrive
 * at FakeRuntime. Handles and node references are counted by the classes themselves, so tests
 * compare those counts to find a leaked or doubly released one. For that reason each test has to
 * give back the paths, references and nodes it obtained before it checks the counts.
 */
#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace {

using namespace nstest;

// The first character has a set of its own: "1a" is refused although "_a1" passes, while a leading
// space is allowed. The dot is refused in a name because it separates the parts of an item ID.
TEST(NameSpaceSyntax, ValidateName)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    const std::u16string first = ns->GetValidFirstNameChars();
    const std::u16string rest = ns->GetValidNameChars();
    const struct
    {
        std::u16string name;
        // 0 when the name is accepted, 1 when it is refused.
        int result;
    } cases[] = {{u"", 1}, {u"_a1", 0}, {u" x", 0}, {u"1a", 1}, {u"a.b", 1}, {u"a", 0}, {u"\u00e4", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(COPCNameSpaceBase::ValidateName(c.name, first, rest), c.result);
}

// SplitPart takes one name off the front of an item ID. For "[Abc]x" it strips the prefix "[",
// reads "Abc" up to the end mark "]" and leaves "x"; without an end mark the name stops at the
// first character that cannot belong to it, so ".Abc.Def" leaves ".Def" with its separator.
TEST(NameSpaceSyntax, SplitPart)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    const std::u16string first = ns->GetValidFirstNameChars();
    const std::u16string rest = ns->GetValidNameChars();
    const struct
    {
        std::u16string text, prefix, endMark;
        // E_FAIL means the prefix is not there, so the text may follow another syntax.
        // OPC_E_INVALIDITEMID means the prefix matched but no valid name or no end mark followed.
        HRESULT hr;
        std::u16string part, remainder;
    } cases[] = {
        {u".Abc.Def", u".", u"", S_OK, u"Abc", u".Def"},      {u"Abc", u".", u"", E_FAIL, u"", u""},
        {u".", u".", u"", OPC_E_INVALIDITEMID, u"", u""},     {u"[Abc]x", u"[", u"]", S_OK, u"Abc", u"x"},
        {u"[Abc", u"[", u"]", OPC_E_INVALIDITEMID, u"", u""}, {u"[1b]", u"[", u"]", OPC_E_INVALIDITEMID, u"", u""},
    };
    for (const auto& c : cases) {
        std::u16string part, remainder;
        EXPECT_EQ(ns->SplitPart(c.text, c.prefix, first, rest, c.endMark, part, remainder), c.hr);
        // The outputs are compared on success only; after a failure the test expects nothing of
        // them.
        if (c.hr == S_OK) {
            EXPECT_EQ(part, c.part);
            EXPECT_EQ(remainder, c.remainder);
        }
    }
}

class NameSpaceTree : public ::testing::Test
{
protected:
    // Builds Dev1 with the folder F1 and the tag Temp, and Deep inside F1, which gives the items
    // "Dev1.Temp" and "Dev1.F1.Deep". A test may call it again to replace the tree with a fresh
    // one.
    void Build(BOOL caseSensitive)
    {
        ns = MakeNameSpace(caseSensitive, &runtime);
        root = RootOf(ns.Get());
        dev = AddFolder(root.Get(), u"Dev1");
        f1 = AddFolder(dev.Get(), u"F1");
        temp = AddTag(dev.Get(), u"Temp");
        deep = AddTag(f1.Get(), u"Deep");
    }
    // The nodes kept by the runtime hold references to the namespace, so they are dropped before
    // the members are destroyed.
    void TearDown() override { runtime.Clear(); }

    // Declared first and so destroyed last: the namespace keeps a plain pointer to it.
    FakeRuntime runtime;
    NameSpacePtr ns;
    zrl::ComPtr<IOPCBranchElement> root, dev, f1;
    zrl::ComPtr<IOPCLeafElement> temp, deep;
};

// A case-insensitive namespace answers in upper case whatever the nodes are called: "DEV1.f1.DEEP"
// becomes "DEV1.F1.DEEP". A branch alone, such as "Dev1", is no item and is refused like an
// unknown name.
TEST_F(NameSpaceTree, ResolveItemID)
{
    // "Dev1." has five characters, so the row with kMaxItemIDLength - 5 letters is exactly
    // kMaxItemIDLength long. The two rows of a million letters put the excess once in the last
    // part and once in the first.
    const struct
    {
        BOOL caseSensitive;
        std::u16string itemID;
        HRESULT hr;
        std::u16string canonical;
    } cases[] = {
        {TRUE, u"Dev1.Temp", S_OK, u"Dev1.Temp"},
        {TRUE, u"Dev1.F1.Deep", S_OK, u"Dev1.F1.Deep"},
        {TRUE, u"dev1.temp", OPC_E_INVALIDITEMID, u""},
        {FALSE, u"dev1.temp", S_OK, u"DEV1.TEMP"},
        {FALSE, u"DEV1.f1.DEEP", S_OK, u"DEV1.F1.DEEP"},
        {TRUE, u"", OPC_E_INVALIDITEMID, u""},
        {TRUE, u"Dev1", OPC_E_INVALIDITEMID, u""},
        {TRUE, u"Dev1.Nope", OPC_E_INVALIDITEMID, u""},
        {TRUE, u"Dev1..Temp", OPC_E_INVALIDITEMID, u""},
        // Long names are scanned once, and absurd IDs are refused before any scan.
        {TRUE, u"Dev1." + std::u16string(COPCNameSpaceBase::kMaxItemIDLength - 5, u'x'), OPC_E_INVALIDITEMID, u""},
        {TRUE, u"Dev1." + std::u16string(1'000'000, u'x'), OPC_E_INVALIDITEMID, u""},
        {TRUE, std::u16string(1'000'000, u'x') + u".Temp", OPC_E_INVALIDITEMID, u""},
    };
    // Taken before the loop, since resolving walks the tree through branch handles and has to
    // return them on success and on failure alike.
    const LONG handlesBefore = COPCBranchHandle::GetInstanceCount();
    for (const auto& c : cases) {
        Build(c.caseSensitive);
        LPWSTR canonical = nullptr;
        DWORD property = 0;
        EXPECT_EQ(ns->ResolveItemID(c.itemID.c_str(), &canonical, &property), c.hr);
        // Also checked for refused IDs: the pointer must still be null or point to an empty text.
        EXPECT_EQ(Take(canonical), c.canonical);
    }
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), handlesBefore);
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

TEST_F(NameSpaceTree, BranchPathOfTheEmptyTextIsTheRoot)
{
    Build(TRUE);
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    ASSERT_EQ(ns->ParseBranchPath(u"", &count, &path), S_OK);
    // The root itself is the one element of the path, so path[0] is valid even for the empty text.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ns->IsRootBranch(path[0]), S_OK);
    LPWSTR id = nullptr;
    EXPECT_EQ(ns->GetBranchItemID(path[0], path[0], &id), S_OK);
    EXPECT_EQ(Take(id), u"");
    // Gives the handles back together with the array that carries them.
    ns->ReleasePath(count, path);
}

// Two spellings of one item share one runtime node, and hiding the leaf marks that node.
TEST_F(NameSpaceTree, CaseInsensitiveSpellingsShareOneNodeThatHidingRemoves)
{
    Build(FALSE);
    zrl::ComPtr<IUnknown> lower, upper;
    ASSERT_EQ(runtime.Acquire(ns.Get(), u"dev1.temp", lower), S_OK);
    // S_FALSE comes from the lookup in Acquire: the second spelling resolves to the key under
    // which the first was filed.
    ASSERT_EQ(runtime.Acquire(ns.Get(), u"DEV1.TEMP", upper), S_FALSE);
    EXPECT_EQ(lower.Get(), upper.Get());
    EXPECT_EQ(runtime.ItemCount(), 1u);
    zrl::ComPtr<IOPCItemNodeSetup> setup;
    lower.As(setup);
    // The node was asked for as "dev1.temp" but was given the canonical ID. The downcast holds
    // because TestNameSpace::CreateItemNode makes FakeItemNode objects.
    EXPECT_EQ(static_cast<FakeItemNode*>(setup.Get())->itemIDText, u"DEV1.TEMP");

    EXPECT_EQ(temp->Remove(TRUE, TRUE), S_OK); // the runtime knew the node
    EXPECT_TRUE(runtime.IsRemoved(lower.Get()));
    EXPECT_EQ(runtime.reports, std::vector<std::u16string>{u"DEV1.TEMP"});
}

TEST_F(NameSpaceTree, ItemNodeCreationFailuresReleaseTheHandlesOnce)
{
    Build(TRUE);
    // Both counts are compared with these baselines after the failures: a higher value means a
    // leaked handle, a lower one a handle released twice.
    const LONG branchHandles = COPCBranchHandle::GetInstanceCount();
    const LONG leafHandles = COPCLeafHandle::GetInstanceCount();
    zrl::ComPtr<IUnknown> node;
    EXPECT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev1.Missing", &node), OPC_E_INVALIDITEMID);
    EXPECT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev1.Temp.HighEU", &node), E_FAIL); // a property
    // The flag is shared by all fake nodes, so it is reset right after the one call that has to
    // fail; the creation further down needs it off.
    FakeItemNode::failInitialize = true;
    EXPECT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev1.Temp", &node), E_FAIL);
    FakeItemNode::failInitialize = false;
    EXPECT_FALSE(node);
    // S_FALSE because the runtime never had a node for Deep and RemoveItem answered E_FAIL. The
    // leaf is hidden all the same, which is why the next creation does not find it.
    EXPECT_EQ(deep->Remove(TRUE, TRUE), S_FALSE);
    EXPECT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev1.F1.Deep", &node), OPC_E_INVALIDITEMID);
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles);
    EXPECT_EQ(COPCLeafHandle::GetInstanceCount(), leafHandles);

    // A live node keeps its leaf handle only; the path's handles went with its set-up.
    ASSERT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev1.Temp", &node), S_OK);
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles);
    EXPECT_EQ(COPCLeafHandle::GetInstanceCount(), leafHandles + 1);
    // The last release runs the node's destructor, which returns the leaf handle.
    node.Release();
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles);
    EXPECT_EQ(COPCLeafHandle::GetInstanceCount(), leafHandles);
}

// Without a factory of its own the namespace makes plain runtime item nodes.
TEST(NameSpaceItemNodes, PlainNameSpaceMakesRuntimeItemNodes)
{
    // COPCNameSpace is used directly here, so neither CreateItemNode nor ReportItemChange is
    // overridden.
    zrl::ComPtr<zrl::ComObject<COPCNameSpace>> ns;
    ASSERT_EQ(zrl::CreateObject(ns), S_OK);
    ASSERT_EQ(ns->Initialize(), S_OK);
    zrl::ComPtr<IOPCRootFolder> rootFolder;
    ASSERT_EQ(ns->GetRoot(&rootFolder), S_OK);
    zrl::ComPtr<IOPCBranchElement> root;
    ASSERT_EQ(rootFolder.As(root), S_OK);
    AddTag(AddFolder(root.Get(), u"Dev").Get(), u"Tag");
    const LONG branchHandles = COPCBranchHandle::GetInstanceCount();

    zrl::ComPtr<IUnknown> node;
    ASSERT_EQ(ns->CreateItemNodeForID(nullptr, u"", u"Dev.Tag", &node), S_OK);
    zrl::ComPtr<IOPCItemNode> itemNode;
    EXPECT_EQ(node.As(itemNode), S_OK);
    // Both pointers refer to the same node; it goes away, and with it whatever handles it holds,
    // once the second one is released too.
    itemNode.Release();
    node.Release();
    EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles);
}

// Walks the tree through plain numeric references. A zero parent reference stands for the root,
// and each reference received has to be released by the caller.
TEST_F(NameSpaceTree, ReferenceHooks)
{
    Build(TRUE);
    OPCNODEREF devRef = 0, none = 0;
    ASSERT_EQ(ns->FindChildBranchRef(0, u"Dev1", &devRef), S_OK);
    EXPECT_NE(devRef, 0u);
    // Filled beforehand to show that the S_FALSE answer clears the text: a branch has no path
    // relative to itself.
    std::u16string text = u"x";
    EXPECT_EQ(ns->GetBranchRefItemID(devRef, devRef, text), S_FALSE);
    EXPECT_EQ(text, u"");
    EXPECT_EQ(ns->GetBranchRefItemID(0, devRef, text), S_OK);
    EXPECT_EQ(text, u"Dev1");

    OPCNODEREF item = 0;
    ASSERT_EQ(ns->FindChildItemRef(devRef, u"Temp", &item), S_OK);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(ns->GetItemPropertyValue(item, 201, 0, &value), S_OK);
    EXPECT_EQ(value.vt, VT_I4);
    EXPECT_EQ(value.lVal, 0xFFFFFF);
    // S_OK says that the property applies to the item, although the method's name reads the other
    // way round.
    EXPECT_EQ(ns->IsItemPropertyUnsupported(item, 102), S_OK); // a VT_R8 item has a range
    float rate = 0;
    EXPECT_EQ(ns->GetItemRefScanRate(item, &rate), S_OK);
    EXPECT_EQ(rate, 2.0f);
    EXPECT_EQ(ns->GetItemRefItemID(0, item, text), S_OK);
    EXPECT_EQ(text, u"Dev1.Temp");

    // The next sibling comes as a new reference; the one asked from stays put.
    auto second = AddFolder(root.Get(), u"Dev2");
    OPCNODEREF next1 = 0, next2 = 0;
    ASSERT_EQ(ns->GetNextSiblingBranchRef(devRef, &next1), S_OK);
    ASSERT_EQ(ns->GetNextSiblingBranchRef(devRef, &next2), S_OK);
    // Two requests for the same sibling give two references, each to be released on its own below.
    EXPECT_NE(next1, next2);
    EXPECT_EQ(ns->GetBranchRefName(next1, text), S_OK);
    EXPECT_EQ(text, u"Dev2");
    EXPECT_EQ(ns->GetNextSiblingBranchRef(next1, &none), OPC_E_NS_NOMOREELEMENTS);

    // Hidden children are not found.
    EXPECT_EQ(second->Remove(TRUE, TRUE), S_OK);
    EXPECT_EQ(ns->FindChildBranchRef(0, u"Dev2", &none), OPC_E_UNKNOWNITEMID);

    // next1 and next2 still refer to Dev2, which is hidden by now; hiding a node does not release
    // the references to it.
    for (OPCNODEREF r : {devRef, next1, next2})
        ns->ReleaseBranchRef(r);
    ns->ReleaseItemRef(item);
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

// The address space is loaded through the configuration store that owns the namespace.
TEST(NameSpaceLoading, NeedsAConfigurationStore)
{
    // Both ways of loading fail in a namespace created on its own, while the incremental setting
    // can be stored and read back without a store.
    NameSpacePtr ns = MakeNameSpace(TRUE);
    EXPECT_EQ(ns->LoadAddressSpace(u"config.mdb"), E_UNEXPECTED);
    EXPECT_EQ(ns->LoadAddressSpaceFromDataLink(u"config.udl"), E_UNEXPECTED);
    EXPECT_EQ(ns->SetIncrementalLoad(1), S_OK);
    EXPECT_EQ(ns->GetIncrementalLoad(), 1u);
}

TEST_F(NameSpaceTree, ProviderChildrenFollowTheOwnOnes)
{
    Build(TRUE);
    zrl::ComPtr<zrl::ComObject<COPCFolder>> shared;
    ASSERT_EQ(zrl::CreateObject(shared), S_OK);
    zrl::ComPtr<IOPCBranchElement> provider(static_cast<IOPCBranchElement*>(shared.Get()));
    // The first registration of a name wins; a second one is refused even for the same node.
    ASSERT_EQ(ns->RegisterNamedNode(u"Shared", provider.Get()), S_OK);
    EXPECT_EQ(ns->RegisterNamedNode(u"Shared", provider.Get()), E_FAIL);
    AddFolder(provider.Get(), u"Common");
    AddTag(provider.Get(), u"Extra");
    // Attached by its registered name. From here on the children of the shared folder answer as if
    // they were F1's own, so the canonical ID below runs through F1 and does not mention "Shared".
    ASSERT_EQ(ns->AttachProvider(f1.Get(), u"Shared"), S_OK);

    LPWSTR canonical = nullptr;
    DWORD property = 0;
    ASSERT_EQ(ns->ResolveItemID(u"Dev1.F1.Extra", &canonical, &property), S_OK);
    EXPECT_EQ(Take(canonical), u"Dev1.F1.Extra");

    OPCNODEREF f1Ref = 0, first = 0, leaf = 0, next = 0;
    ASSERT_EQ(ns->FindChildBranchRef(0, u"Dev1", &first), S_OK);
    ASSERT_EQ(ns->FindChildBranchRef(first, u"F1", &f1Ref), S_OK);
    // Released before the variable is used again; f1Ref does not depend on its parent's reference
    // staying alive.
    ns->ReleaseBranchRef(first);
    // F1 has no branch of its own, so the enumeration starts directly in the provider.
    ASSERT_EQ(ns->GetFirstChildBranchRef(f1Ref, &first), S_OK); // only the provider's
    std::u16string name;
    ns->GetBranchRefName(first, name);
    EXPECT_EQ(name, u"Common");
    ASSERT_EQ(ns->GetFirstChildItemRef(f1Ref, &leaf), S_OK); // Deep, then the provider's Extra
    // Deep is the last leaf F1 owns, so the step to the next sibling has to cross into the
    // provider; the step after Extra then ends the enumeration.
    ASSERT_EQ(ns->GetNextSiblingItemRef(leaf, &next), S_OK);
    ns->GetItemRefName(next, name);
    EXPECT_EQ(name, u"Extra");
    OPCNODEREF end = 0;
    EXPECT_EQ(ns->GetNextSiblingItemRef(next, &end), OPC_E_NS_NOMOREELEMENTS);
    for (OPCNODEREF r : {f1Ref, first})
        ns->ReleaseBranchRef(r);
    for (OPCNODEREF r : {leaf, next})
        ns->ReleaseItemRef(r);
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

// Clients resolve, acquire and browse while the loader adds and hides nodes; the runtime's
// lock and the address-space lock must never be taken in both orders.
TEST(NameSpaceConcurrency, ResolveAndBrowseWhileNodesAreAddedAndHidden)
{
    // Declared before the namespace, which points to it, so that it is destroyed after it.
    FakeRuntime runtime;
    NameSpacePtr ns = MakeNameSpace(FALSE, &runtime);
    auto root = RootOf(ns.Get());
    auto dev = AddFolder(root.Get(), u"Dev");
    constexpr int kRounds = 150;
    constexpr int kReaders = 3;
    // One place for each reader and one for the writer, so that the threads begin together and
    // really overlap.
    std::barrier start(kReaders + 1);
    std::atomic<bool> done{false};

    std::thread writer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            // The names repeat after 26 rounds: round 26 adds "Ta" again beside the one from round
            // 0, so lookups also meet duplicates, some of them hidden.
            const std::u16string n = u"T" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
            auto folder = AddFolder(dev.Get(), u"F" + n);
            auto tag = AddTag(folder.Get(), n);
            auto plain = AddTag(dev.Get(), n);
            // Round 0 hides both the plain tag and the folder, round 3 the tag only and round 5
            // the folder only; everything is hidden after rounds 49, 99 and 149.
            if (i % 3 == 0)
                plain->Remove(TRUE, TRUE);
            if (i % 5 == 0)
                folder->Remove(TRUE, TRUE);
            if (i % 50 == 49)
                ns->HideAll();
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            start.arrive_and_wait();
            int i = 0;
            // At least 20 passes, even if the writer has finished before this reader gets going.
            while (!done || i < 20) {
                // The offset r makes the readers ask for different letters on the same pass.
                const std::u16string n = u"T" + std::u16string(1, static_cast<char16_t>(u'a' + (i + r) % 26));
                zrl::ComPtr<IUnknown> node;
                // The results are ignored: the item may not exist yet or may be hidden already,
                // and both are normal here.
                runtime.Acquire(ns.Get(), u"dev." + n, node);
                runtime.Acquire(ns.Get(), u"DEV.F" + n + u"." + n, node);
                LPWSTR point = nullptr;
                BOOL more = FALSE;
                DWORD count = 0;
                OPCBROWSEELEMENT* elements = nullptr;
                // Asks for at most four elements from the start of the branch, so a branch with
                // more children also takes the path that returns a continuation point.
                if (SUCCEEDED(ns->Browse(u"Dev", &point, 4, OPC_BROWSE_FILTER_ALL, nullptr, nullptr, FALSE, FALSE, 0,
                                         nullptr, &more, &count, &elements))) {
                    for (DWORD e = 0; e < count; ++e) {
                        // The strings go before the array that points to them.
                        CoTaskMemFree(elements[e].szName);
                        CoTaskMemFree(elements[e].szItemID);
                    }
                    CoTaskMemFree(elements);
                }
                // Freed whether or not the call succeeded; CoTaskMemFree accepts null.
                CoTaskMemFree(point);
                ++i;
            }
        });
    }
    writer.join();
    for (auto& t : readers)
        t.join();
    // Done once no thread can add another node; the nodes call back into the namespace as they go.
    runtime.Clear();
    EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0);
}

} // namespace
