/*
 * Exercises the nodes of the tree directly: attaching and finding children, tag properties, browse
 * flags, item paths, providers, hiding and the address-space lock. The fixture's helpers build a
 * small tree, and the tests then change it and read it back through the nodes' interfaces. Two
 * themes run through it: state that a branch caches has to follow later changes below it, and
 * removals are reported to the runtime only after the address-space lock is free. References
 * obtained from FindBranch, FirstBranch and FirstLeaf are released by the test that asked for
 * them.
 */
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/variant.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace nstest;

// A data item that marks its subtree with flag A, as the plug-in's items do.
class FlaggedTag : public COPCDataTag
{
public:
    HRESULT GetBrowseFlags(DWORD* flags) override
    {
        // The base class writes the whole value, so the extra bit has to be added after its call.
        const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
        *flags |= kBrowseSubtreeA;
        return hr;
    }
};

// A folder with its own separators: ":" before a child branch, "/" before a leaf.
class SeparatorFolder : public COPCFolder
{
public:
    HRESULT GetBranchSeparator(LPWSTR* text) override { return WStringToCoTaskMem(u":", text); }
    HRESULT GetLeafSeparator(LPWSTR* text) override { return WStringToCoTaskMem(u"/", text); }
};

// A child whose name cannot be copied is refused, not filed under an empty name.
TEST(AddressSpaceNodes, AttachFailsWhenTheNameCannotBeCopied)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto branch = AddFolder(root.Get(), u"B");
    // Both children are created and named before the failure is switched on, so that it can only
    // strike inside AddLeaf and AddBranch.
    zrl::ComPtr<zrl::ComObject<COPCDataTag>> tag;
    ASSERT_EQ(zrl::CreateObject(tag), S_OK);
    tag->SetName(u"T");
    zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
    ASSERT_EQ(zrl::CreateObject(folder), S_OK);
    folder->SetName(u"F");
    {
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(branch->AddLeaf(static_cast<IOPCLeafElement*>(tag.Get())), E_OUTOFMEMORY);
    }
    {
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(branch->AddBranch(static_cast<IOPCBranchElement*>(folder.Get())), E_OUTOFMEMORY);
    }
    zrl::ComPtr<IOPCLeafElement> leaf;
    // Looks for the empty name, under which a child would turn up if its failed name copy had been
    // ignored.
    EXPECT_EQ(branch->GetLeaf(u"", &leaf), E_FAIL);
    zrl::ComPtr<IOPCBranchElement> child;
    EXPECT_EQ(branch->GetBranch(u"", &child), E_FAIL);
    zrl::ComPtr<IOPCBranchElement> parent;
    // A refused child must not be left pointing to the branch; the same tag is attached without
    // trouble below.
    tag->GetParent(&parent);
    EXPECT_FALSE(parent);

    EXPECT_EQ(branch->AddLeaf(static_cast<IOPCLeafElement*>(tag.Get())), S_OK);
    EXPECT_EQ(branch->GetLeaf(u"T", &leaf), S_OK);
}

// An exact match is tried first, then, if case does not matter, the upper-case form. With "ABC"
// hidden and "abc" visible, the query "ABC" meets the hidden exact name and stops there, so the
// result is -1 although "abc" would match without regard to case.
TEST(AddressSpaceNodes, ChildLookupByNameAndCase)
{
    struct Child
    {
        std::u16string name;
        bool hidden;
    };
    const struct
    {
        BOOL caseSensitive;
        std::vector<Child> children;
        std::u16string query;
        // An index rather than a name, because two children may share one name, as in the first
        // row.
        int found; // index into children, -1 none
    } cases[] = {
        {TRUE, {{u"A", true}, {u"A", false}}, u"A", 1},         // hidden duplicate passed over
        {TRUE, {{u"abc", false}}, u"ABC", -1},                  // case-sensitive
        {FALSE, {{u"abc", false}}, u"ABC", 0},                  // upper-case fallback
        {FALSE, {{u"ABC", false}, {u"abc", false}}, u"abc", 1}, // exact name first
        {FALSE, {{u"ABC", true}, {u"abc", false}}, u"ABC", -1}, // hidden exact name blocks fallback
        {FALSE, {{u"x", true}}, u"X", -1},
    };
    for (const auto& c : cases) {
        NameSpacePtr ns = MakeNameSpace(c.caseSensitive);
        auto root = RootOf(ns.Get());
        auto branch = AddFolder(root.Get(), u"B");
        std::vector<zrl::ComPtr<IOPCLeafElement>> leaves;
        for (const Child& child : c.children) {
            leaves.push_back(AddTag(branch.Get(), child.name));
            // Hidden only after it was attached, so the branch still has it among its children.
            if (child.hidden)
                leaves.back()->Remove(TRUE, TRUE);
        }
        zrl::ComPtr<IOPCLeafElement> found;
        const HRESULT hr = branch->GetLeaf(c.query.c_str(), &found);
        SCOPED_TRACE(std::string(c.query.begin(), c.query.end()));
        if (c.found < 0) {
            EXPECT_EQ(hr, E_FAIL);
        } else {
            ASSERT_EQ(hr, S_OK);
            // Compares the objects themselves, which tells the visible "A" from the hidden one.
            EXPECT_EQ(found.Get(), leaves[static_cast<std::size_t>(c.found)].Get());
        }
    }
}

TEST(AddressSpaceNodes, DataTagPropertiesAndDefaults)
{
    zrl::ComPtr<zrl::ComObject<COPCDataTag>> tag;
    ASSERT_EQ(zrl::CreateObject(tag), S_OK);
    // The expected value of property 108 depends on the machine's time zone, so it is read here
    // rather than written into the table.
    LONG bias = 0;
    if (!GetTimeZoneBias(&bias))
        bias = 0;
    const struct
    {
        DWORD id;
        // Two kinds of refusal: E_FAIL for 102, a property the tag knows but has no value for, and
        // OPC_E_INVALID_PID for 150 and 109.
        HRESULT hr;
        VARTYPE vt;
        LONG value; // for VT_I4 / VT_BOOL
    } cases[] = {
        {100, S_OK, VT_BSTR, 0},
        {201, S_OK, VT_I4, 0xFFFFFF},
        {202, S_OK, VT_I4, 0},
        {203, S_OK, VT_BOOL, 0},
        {108, S_OK, VT_I4, bias},
        {102, E_FAIL, VT_EMPTY, 0},
        {150, OPC_E_INVALID_PID, VT_EMPTY, 0},
        {109, OPC_E_INVALID_PID, VT_EMPTY, 0},
    };
    for (const auto& c : cases) {
        VARIANT v;
        VariantInit(&v);
        EXPECT_EQ(tag->GetPropertyValue(c.id, 0, &v), c.hr) << c.id;
        EXPECT_EQ(v.vt, c.vt) << c.id;
        if (c.vt == VT_I4) {
            EXPECT_EQ(v.lVal, c.value) << c.id;
        }
        if (c.vt == VT_BOOL) {
            EXPECT_EQ(v.boolVal, VARIANT_FALSE);
        }
        // Needed for the row that returns a BSTR, which the variant owns.
        VariantClear(&v);
    }
    const struct
    {
        VARTYPE type;
        DWORD id;
        HRESULT supported;
    } support[] = {
        {VT_I4, 102, S_FALSE}, {VT_R4, 102, S_OK}, {VT_R8, 105, S_OK},    {VT_BOOL, 106, S_OK},
        {VT_I4, 107, S_FALSE}, {VT_I4, 203, S_OK}, {VT_I4, 150, S_FALSE},
    };
    for (const auto& s : support) {
        // One tag serves all rows, so its type is set anew for each. Property 102, for example, is
        // refused for VT_I4 and supported for VT_R4.
        tag->SetCanonicalDataType(s.type);
        EXPECT_EQ(tag->IsPropertySupported(s.id), s.supported) << s.id << " " << s.type;
    }
}

TEST(AddressSpaceNodes, BrowseFlagsOfHiddenNodesAndCacheFollowsChanges)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto device = AddFolder(root.Get(), u"Dev1");
    auto folder = AddFolder(device.Get(), u"F1");
    auto plain = AddTag(folder.Get(), u"Plain");

    // Hiding turns 0x80000002 into 0xC0000001, as the end of this test shows: bit 0x40000000 is
    // added and the low digit goes from 2 to 1.
    EXPECT_EQ(FlagsOf(plain.Get()), 0x80000002u);
    // This request matters for its side effect: without a cached value the checks below would
    // compute the flags afresh and could not show that the cache is updated.
    EXPECT_EQ(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u); // computed and cached now
    // A flagged item attached later reaches the cached flags of every branch above it.
    auto flagged = AddTag<FlaggedTag>(folder.Get(), u"Flagged");
    EXPECT_NE(FlagsOf(folder.Get()) & kBrowseSubtreeA, 0u);
    EXPECT_NE(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u);
    // Hiding it takes the flag away again, up the chain.
    EXPECT_EQ(flagged->Remove(TRUE, TRUE), S_OK);
    // The hidden tag still reports flag A for itself; it is the branches above that no longer
    // count it.
    EXPECT_EQ(FlagsOf(flagged.Get()), 0xC0000001u | kBrowseSubtreeA);
    EXPECT_EQ(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u);

    EXPECT_EQ(folder->Remove(TRUE, TRUE), S_OK);
    EXPECT_EQ(FlagsOf(folder.Get()), 0x40000001u);
    // The recursive removal of the folder has hidden the tag inside it as well.
    EXPECT_EQ(FlagsOf(plain.Get()), 0xC0000001u);
}

// Flags follow children attached between requests, however many: a flagged child reaches every
// branch above whether it comes first, among the few noted, or after more than a cached branch notes.
TEST(AddressSpaceNodes, BrowseFlagsFollowChildrenAttachedBetweenRequests)
{
    // Each row is a different moment for the flagged tag to arrive: at once, after a few or very
    // many plain tags, or inside a folder that did not exist when the flags were cached.
    const struct
    {
        int plainBefore; // plain tags attached after the flags were cached, before the flagged one
        bool newFolder;  // the flagged tag goes into a folder attached after the flags were cached
    } cases[] = {{0, false}, {3, false}, {500, false}, {0, true}, {40, true}};
    for (const auto& c : cases) {
        NameSpacePtr ns = MakeNameSpace(TRUE);
        auto root = RootOf(ns.Get());
        auto device = AddFolder(root.Get(), u"Dev1");
        auto folder = AddFolder(device.Get(), u"F1");
        AddTag(folder.Get(), u"First");
        EXPECT_EQ(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u);
        for (int i = 0; i < c.plainBefore; ++i) {
            AddTag(folder.Get(), u"P" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)));
            // Reading the flags now and then mixes requests with attachments: with 3 tags it
            // happens at i = 0 only, with 500 at 0, 7, 14 and so on up to 497.
            if (i % 7 == 0) {
                EXPECT_EQ(FlagsOf(folder.Get()) & kBrowseSubtreeA, 0u) << i;
            }
        }
        auto target = c.newFolder ? AddFolder(device.Get(), u"F2") : folder;
        // Caches the device's flags once more, now including F2 where there is one, so the flagged
        // tag has to change a value already stored.
        EXPECT_EQ(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u);
        AddTag<FlaggedTag>(target.Get(), u"Flagged");
        EXPECT_NE(FlagsOf(target.Get()) & kBrowseSubtreeA, 0u) << c.plainBefore << " " << c.newFolder;
        EXPECT_NE(FlagsOf(device.Get()) & kBrowseSubtreeA, 0u) << c.plainBefore << " " << c.newFolder;
        EXPECT_NE(FlagsOf(root.Get()) & kBrowseSubtreeA, 0u) << c.plainBefore << " " << c.newFolder;
        // The flag travels upwards only: when the tag went into F2, its sibling F1 stays without
        // it.
        EXPECT_EQ(FlagsOf(folder.Get()) & kBrowseSubtreeA, c.newFolder ? 0u : kBrowseSubtreeA);
    }
}

TEST(AddressSpaceNodes, ItemPathAndComposedItemID)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto dev = AddFolder(root.Get(), u"Dev1");
    auto f1 = AddFolder(dev.Get(), u"F1");
    auto temp = AddTag(f1.Get(), u"Temp");

    std::u16string composed;
    // ComposeItemID belongs to the implementation class, so the interface pointer is first led
    // back to the node object behind it.
    auto* tag = dynamic_cast<COPCTag*>(COPCNode::FromUnknown(temp.Get()));
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->ComposeItemID(composed), S_OK);
    EXPECT_EQ(composed, u"Dev1.F1.Temp");

    LPWSTR canonical = nullptr;
    // Starts at 7 so that the zero below proves the call wrote it.
    DWORD property = 7;
    ASSERT_EQ(ns->ResolveItemID(u"Dev1.F1.Temp", &canonical, &property), S_OK);
    EXPECT_EQ(Take(canonical), u"Dev1.F1.Temp");
    EXPECT_EQ(property, 0u);

    zrl::ComPtr<IOPCNode> rootNode;
    RootOf(ns.Get()).As(rootNode);
    LPWSTR rootPath = nullptr;
    EXPECT_EQ(rootNode->GetItemPath(0, 0, &rootPath), S_OK);
    EXPECT_EQ(Take(rootPath), u"");

    // Relative to a stop reference the path starts below it, without a leading separator.
    OPCNODEREF devRef = 0, f1Ref = 0;
    // Each step down passes the reference of the parent just found; 0 stands for the root.
    ASSERT_EQ(root->FindBranch(0, u"Dev1", &devRef), S_OK);
    ASSERT_EQ(dev->FindBranch(devRef, u"F1", &f1Ref), S_OK);
    zrl::ComPtr<IOPCNode> tempNode;
    temp.As(tempNode);
    const struct
    {
        OPCNODEREF stop;
        std::u16string path;
    } paths[] = {{0, u"Dev1.F1.Temp"}, {devRef, u"F1.Temp"}, {f1Ref, u"Temp"}};
    for (const auto& p : paths) {
        LPWSTR text = nullptr;
        // f1Ref names the tag's parent and the stop says where the climb ends: with devRef the
        // path holds F1 and Temp, with f1Ref just Temp, and with 0 it goes up to the root.
        EXPECT_EQ(tempNode->GetItemPath(f1Ref, p.stop, &text), S_OK);
        EXPECT_EQ(Take(text), p.path);
    }
    EXPECT_EQ(ns->ReleaseBranchRef(f1Ref), S_OK);
    EXPECT_EQ(ns->ReleaseBranchRef(devRef), S_OK);

    // Each parent puts its own separator in front of the name below it: its leaf separator
    // before the leaf, its branch separator before a branch.
    zrl::ComPtr<zrl::ComObject<SeparatorFolder>> outer, inner;
    ASSERT_EQ(zrl::CreateObject(outer), S_OK);
    ASSERT_EQ(zrl::CreateObject(inner), S_OK);
    outer->SetName(u"S");
    inner->SetName(u"T");
    ASSERT_EQ(dev->AddBranch(static_cast<IOPCBranchElement*>(outer.Get())), S_OK);
    ASSERT_EQ(outer->AddBranch(static_cast<IOPCBranchElement*>(inner.Get())), S_OK);
    auto x = AddTag(static_cast<IOPCBranchElement*>(inner.Get()), u"X");
    auto* xTag = dynamic_cast<COPCTag*>(COPCNode::FromUnknown(x.Get()));
    ASSERT_NE(xTag, nullptr);
    EXPECT_EQ(xTag->ComposeItemID(composed), S_OK);
    // Dev1 is a plain folder and puts "." before S, S puts ":" before its branch T, and T puts "/"
    // before its leaf X.
    EXPECT_EQ(composed, u"Dev1.S:T/X");
}

TEST(AddressSpaceNodes, ProviderAnswersWhatTheOwnChildrenDoNot)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto branch = AddFolder(root.Get(), u"A");
    auto provider = AddFolder(root.Get(), u"P");
    auto provided = AddFolder(provider.Get(), u"PC");
    AddTag(provider.Get(), u"PL");
    // The provider is set directly on the branch here, without a registered name.
    ASSERT_EQ(branch->SetProvider(provider.Get()), S_OK);

    // Uses the reference up: it fetches the element and releases the reference, so each one may be
    // passed in once.
    auto elementOf = [&](OPCNODEREF ref) {
        zrl::ComPtr<IOPCBranchElement> element;
        EXPECT_EQ(ns->GetBranchRefElement(ref, &element), S_OK);
        EXPECT_EQ(ns->ReleaseBranchRef(ref), S_OK);
        return element;
    };
    OPCNODEREF ref = 0;
    ASSERT_EQ(branch->FindBranch(0, u"PC", &ref), S_OK);
    EXPECT_EQ(elementOf(ref).Get(), provided.Get());
    ASSERT_EQ(branch->FirstBranch(0, &ref), S_OK); // no own branches: on into the provider
    EXPECT_EQ(elementOf(ref).Get(), provided.Get());
    ASSERT_EQ(branch->FirstLeaf(0, &ref), S_OK);
    EXPECT_EQ(ns->ReleaseItemRef(ref), S_OK);
    // When neither the branch nor its provider has the name, the reference is set to zero and
    // there is nothing to release.
    EXPECT_EQ(branch->FindBranch(0, u"Nope", &ref), OPC_E_NS_NOMOREELEMENTS);
    EXPECT_EQ(ref, 0u);
    zrl::ComPtr<IOPCBranchElement> child;
    EXPECT_EQ(branch->GetBranch(u"PC", &child), E_FAIL); // the provider is not asked here

    // Null detaches the provider; GetProvider then succeeds with a null pointer rather than
    // failing.
    ASSERT_EQ(branch->SetProvider(nullptr), S_OK);
    EXPECT_EQ(branch->GetProvider(&child), S_OK);
    EXPECT_FALSE(child);
    LPWSTR text = nullptr;
    EXPECT_EQ(branch->GetProviderText(&text), E_NOTIMPL);
}

TEST(AddressSpaceNodes, HidingReportsEveryVisibleLeafOnceOutsideTheLock)
{
    FakeRuntime runtime;
    NameSpacePtr ns = MakeNameSpace(TRUE, &runtime);
    auto root = RootOf(ns.Get());
    auto dev = AddFolder(root.Get(), u"Dev1");
    auto a = AddTag(dev.Get(), u"A");
    auto b = AddTag(dev.Get(), u"B");
    auto top = AddTag(root.Get(), u"Top");
    EXPECT_EQ(b->Remove(TRUE, TRUE), S_FALSE); // hidden now; the runtime had no node of it
    // Drops the report about B, so that the list below shows what HideAll alone sends.
    runtime.reports.clear();

    EXPECT_EQ(ns->HideAll(), S_OK);
    // The order counts: the leaf inside Dev1 is reported before the root's own leaf. B is missing
    // because it was hidden before.
    std::vector<std::u16string> expected{u"Dev1.A", u"Top"};
    EXPECT_EQ(runtime.reports, expected);
    // The root stays visible, so the tree can still take the new folders added further down.
    EXPECT_EQ(FlagsOf(root.Get()) & kBrowseNodeHidden, 0u);
    EXPECT_EQ(FlagsOf(dev.Get()), 0x40000001u);

    runtime.reports.clear();
    EXPECT_EQ(ns->HideAll(), S_OK);
    EXPECT_EQ(ns->HideAllNodes(), S_OK); // hidden ones included, but each leaf is told once
    EXPECT_TRUE(runtime.reports.empty());

    // Not recursive: the leaves below are told, but only the branch itself is hidden.
    auto dev3 = AddFolder(root.Get(), u"Dev3");
    auto d = AddTag(dev3.Get(), u"D");
    runtime.reports.clear();
    EXPECT_EQ(dev3->Remove(FALSE, TRUE), S_OK);
    EXPECT_EQ(runtime.reports, std::vector<std::u16string>{u"Dev3.D"});
    EXPECT_EQ(FlagsOf(dev3.Get()), 0x40000001u);
    // D keeps the flags of a visible tag even though its removal was reported: it can no longer be
    // reached through its hidden parent.
    EXPECT_EQ(FlagsOf(d.Get()), 0x80000002u);

    // A subtree notification reaches the runtime with the item ID, after the lock.
    auto dev2 = AddFolder(root.Get(), u"Dev2");
    auto c = AddTag(dev2.Get(), u"C");
    VARIANT arg;
    VariantInit(&arg);
    // This kind of change is not a removal, so ReportItemChange files it in notified and not in
    // reports.
    EXPECT_EQ(dev2->NotifySubtree(&arg), S_OK);
    // The exact list also shows that none of the removals above were sent as notifications.
    EXPECT_EQ(ns->notified, std::vector<std::u16string>{u"Dev2.C"});
}

TEST(AddressSpaceNodes, ReportsQueuedUnderAnOuterLockWaitForItsRelease)
{
    FakeRuntime runtime;
    NameSpacePtr ns = MakeNameSpace(TRUE, &runtime);
    auto root = RootOf(ns.Get());
    auto leaf = AddTag(root.Get(), u"L");
    {
        COPCAddressSpaceLock lock;
        // The runtime has no node for this leaf, so a report sent at once would have given
        // S_FALSE. The S_OK shows that the report is still waiting, and it goes out when the outer
        // lock ends.
        EXPECT_EQ(leaf->Remove(TRUE, TRUE), S_OK); // deferred: no answer from the runtime yet
        EXPECT_TRUE(runtime.reports.empty());
    }
    EXPECT_EQ(runtime.reports, std::vector<std::u16string>{u"L"});
}

// The tree nests a dozen holds per node it builds; only the outermost takes and counts the lock.
TEST(AddressSpaceNodes, NestedHoldsTakeTheLockOnce)
{
    zrl::LockCounters& counters = zrl::GetLockCounters(zrl::kLockCountersSecond);
    // The counters are shared by the whole process, so the test measures differences from these
    // values.
    const auto taken = counters.total.load();
    const auto held = counters.current.load();
    EXPECT_FALSE(COPCAddressSpaceLock::IsHeldByCurrentThread());
    {
        COPCAddressSpaceLock outer;
        {
            COPCAddressSpaceLock inner;
            COPCAddressSpaceLock innermost;
            // Ends this hold early. Its destructor must not give up a hold a second time, or the
            // outer one would be lost at the end of the block.
            innermost.Unlock();
            EXPECT_TRUE(COPCAddressSpaceLock::IsHeldByCurrentThread());
            // Three holds were open a moment ago, yet the counter has risen by one.
            EXPECT_EQ(counters.current.load(), held + 1);
        }
        EXPECT_TRUE(COPCAddressSpaceLock::IsHeldByCurrentThread());
    }
    EXPECT_FALSE(COPCAddressSpaceLock::IsHeldByCurrentThread());
    // The total rises by one for the whole block as well, so nested holds leave no trace in it.
    EXPECT_EQ(counters.total.load(), taken + 1);
    EXPECT_EQ(counters.current.load(), held);
}

TEST(AddressSpaceNodes, EnumerationWithoutChildrenHandsOutNoReference)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto empty = AddFolder(root.Get(), u"Empty");
    const LONG before = COPCNodeRef::GetInstanceCount();
    // A value that is not zero, to show that the failed call overwrites it; a caller that releases
    // whatever it finds there then has no stray number to pass on.
    OPCNODEREF ref = 123;
    EXPECT_EQ(empty->FirstBranch(0, &ref), OPC_E_NS_NOMOREELEMENTS);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(COPCNodeRef::GetInstanceCount(), before);
}

TEST(AddressSpaceNodes, SimulationIsInheritedFromFolders)
{
    NameSpacePtr ns = MakeNameSpace(TRUE);
    auto root = RootOf(ns.Get());
    auto dev = AddFolder(root.Get(), u"Dev");
    auto sub = AddFolder(dev.Get(), u"Sub");
    zrl::ComPtr<IOPCFolder> subFolder;
    sub.As(subFolder);
    // Asked once before the flag is set, so the second answer can only come from the change on the
    // parent.
    EXPECT_EQ(subFolder->IsSimulated(), S_FALSE);
    // The flag is set on Dev after Sub was attached, and Sub itself is not touched: the answer
    // follows the parent's current state and is not fixed when the folder is attached.
    dynamic_cast<COPCFolder*>(COPCNode::FromUnknown(dev.Get()))->SetSimulateFlag(1);
    EXPECT_EQ(subFolder->IsSimulated(), S_OK);
}

} // namespace
