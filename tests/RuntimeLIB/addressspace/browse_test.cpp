/*
 * Browses a small address space and checks paging, filters, continuation points, handle
 * enumeration and behaviour when memory runs out. The fixture builds one branch and keeps the
 * continuation point between calls, so each Browse goes on where the last one stopped until a test
 * clears the point. Strings and arrays come back as task memory, which the helpers copy and free.
 * The last test repeats a browse and a resolve with a different allocation failing each time and
 * compares the handle counts with those at the start.
 */
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace nstest;

struct BrowseResult
{
    HRESULT hr = E_FAIL;
    std::vector<std::pair<std::u16string, DWORD>> elements; // name, flag value
    BOOL more = FALSE;
};

// Branch B with sub-branches S1 (holding one item), S2, S3 and items I1, I2.
class BrowseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ns = MakeNameSpace(FALSE);
        auto root = RootOf(ns.Get());
        branch = AddFolder(root.Get(), u"B");
        auto s1 = AddFolder(branch.Get(), u"S1");
        AddTag(s1.Get(), u"Inner");
        AddFolder(branch.Get(), u"S2");
        AddFolder(branch.Get(), u"S3");
        AddTag(branch.Get(), u"I1");
        AddTag(branch.Get(), u"I2");
    }
    void TearDown() override { CoTaskMemFree(point); }

    // The member point is both input and output, so two calls in a row read two pages. A max of 0
    // means no limit.
    BrowseResult Browse(DWORD max, OPCBROWSEFILTER filter, LPCWSTR nameFilter = nullptr, LPCWSTR itemID = u"B")
    {
        BrowseResult r;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        r.hr = ns->Browse(itemID, &point, max, filter, nameFilter, nullptr, FALSE, FALSE, 0, nullptr, &r.more, &count,
                          &elements);
        for (DWORD i = 0; i < count; ++i) {
            // Take copies the name and frees it. The item ID is not compared, so it is freed
            // separately, and the array that held both pointers goes last.
            r.elements.emplace_back(Take(elements[i].szName), elements[i].dwFlagValue);
            CoTaskMemFree(elements[i].szItemID);
        }
        CoTaskMemFree(elements);
        return r;
    }
    std::u16string Point() const { return point == nullptr ? u"" : point; }

    NameSpacePtr ns;
    zrl::ComPtr<IOPCBranchElement> branch;
    // Null starts from the beginning. A plain name continues at that branch, and a name with a
    // leading dot continues at that item.
    LPWSTR point = nullptr;
};

using Elements = std::vector<std::pair<std::u16string, DWORD>>;

// Five elements in pages of two: S1 and S2, then S3 and I1, then I2. Branches come before items,
// and a page may hold both. The point names the next element to deliver, not the last one
// delivered.
TEST_F(BrowseTest, PagesThroughBranchesThenItems)
{
    BrowseResult r = Browse(2, OPC_BROWSE_FILTER_ALL);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.elements, (Elements{{u"S1", OPC_BROWSE_HASCHILDREN}, {u"S2", 0}}));
    EXPECT_TRUE(r.more);
    EXPECT_EQ(Point(), u"S3");

    r = Browse(2, OPC_BROWSE_FILTER_ALL);
    EXPECT_EQ(r.elements, (Elements{{u"S3", 0}, {u"I1", OPC_BROWSE_ISITEM}}));
    EXPECT_EQ(Point(), u".I2");

    r = Browse(2, OPC_BROWSE_FILTER_ALL);
    EXPECT_EQ(r.elements, (Elements{{u"I2", OPC_BROWSE_ISITEM}}));
    EXPECT_FALSE(r.more);
    EXPECT_EQ(Point(), u".I2"); // left as it was
}

TEST_F(BrowseTest, LimitAtTheLastBranch)
{
    // All: the point moves on to the first item.
    BrowseResult r = Browse(3, OPC_BROWSE_FILTER_ALL);
    EXPECT_EQ(r.elements.size(), 3u);
    EXPECT_TRUE(r.more);
    EXPECT_EQ(Point(), u".I1");
    // Clearing the point makes the next browse start over; otherwise it would continue at the
    // first item.
    CoTaskMemFree(point);
    point = nullptr;
    // Branches only: nothing more to come, and no point the next call would refuse.
    r = Browse(3, OPC_BROWSE_FILTER_BRANCHES);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.elements.size(), 3u);
    EXPECT_FALSE(r.more);
    EXPECT_EQ(point, nullptr);
}

TEST_F(BrowseTest, FiltersAndContinuationPoints)
{
    // Flag 1 marks a branch with children and 2 an item, while an empty branch has 0. A point of
    // the kind the filter excludes is refused. A branch name that no longer exists skips the
    // remaining branches and goes on with the items; a vanished item leaves nothing. Filter 4 is
    // outside the enumeration and yields an empty, successful answer.
    const struct
    {
        std::u16string point;
        OPCBROWSEFILTER filter;
        LPCWSTR nameFilter;
        HRESULT hr;
        Elements elements;
    } cases[] = {
        {u"", OPC_BROWSE_FILTER_ALL, nullptr, S_OK, {{u"S1", 1}, {u"S2", 0}, {u"S3", 0}, {u"I1", 2}, {u"I2", 2}}},
        {u"", OPC_BROWSE_FILTER_ITEMS, nullptr, S_OK, {{u"I1", 2}, {u"I2", 2}}},
        {u"", static_cast<OPCBROWSEFILTER>(4), nullptr, S_OK, {}},
        {u"", OPC_BROWSE_FILTER_ALL, u"S*", S_OK, {{u"S1", 1}, {u"S2", 0}, {u"S3", 0}}},
        {u"", OPC_BROWSE_FILTER_ALL, u"s*", S_OK, {}}, // filters keep case
        {u".I1", OPC_BROWSE_FILTER_BRANCHES, nullptr, OPC_E_INVALIDCONTINUATIONPOINT, {}},
        {u"S2", OPC_BROWSE_FILTER_ITEMS, nullptr, OPC_E_INVALIDCONTINUATIONPOINT, {}},
        {u"S2", OPC_BROWSE_FILTER_ALL, nullptr, S_OK, {{u"S2", 0}, {u"S3", 0}, {u"I1", 2}, {u"I2", 2}}},
        {u"Gone", OPC_BROWSE_FILTER_ALL, nullptr, S_OK, {{u"I1", 2}, {u"I2", 2}}},
        {u".Gone", OPC_BROWSE_FILTER_ALL, nullptr, S_OK, {}},
    };
    for (const auto& c : cases) {
        // Each case needs its own point, so whatever the previous browse left is freed first. An
        // empty text stays null, meaning a start from the beginning.
        CoTaskMemFree(point);
        point = nullptr;
        if (!c.point.empty())
            WStringToCoTaskMem(c.point, &point);
        const BrowseResult r = Browse(0, c.filter, c.nameFilter);
        SCOPED_TRACE(std::string(c.point.begin(), c.point.end()));
        EXPECT_EQ(r.hr, c.hr);
        EXPECT_EQ(r.elements, c.elements);
        EXPECT_FALSE(r.more);
    }
    EXPECT_EQ(Browse(0, OPC_BROWSE_FILTER_ALL, nullptr, u"B.Nope").hr, OPC_E_UNKNOWNITEMID);
}

TEST_F(BrowseTest, HandleEnumerationAndThePropertyView)
{
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    ASSERT_EQ(ns->ParseBranchPath(u"B", &count, &path), S_OK);
    COPCBranchHandle* b = path[count - 1];
    auto names = [&] {
        std::vector<std::u16string> out;
        COPCBranchHandle* h = nullptr;
        // The loop has no step expression: hr is renewed in the body, and a failure code from
        // GetNextBranchOrItem ends it. The current handle is released only after the next one was
        // obtained from it.
        for (HRESULT hr = ns->GetFirstBranchOrItem(b, &h); SUCCEEDED(hr);) {
            LPWSTR name = nullptr;
            ns->GetBranchName(h, &name);
            DWORD flags = 0;
            ns->GetBranchFlags(h, &flags);
            // Hidden nodes can still be enumerated, so leaving them out is the caller's job. The
            // name is task memory in either case: Take frees it, the other path has to do so
            // itself.
            if ((flags & kBrowseHidden) == 0)
                out.push_back(Take(name));
            else
                CoTaskMemFree(name);
            COPCBranchHandle* next = nullptr;
            hr = ns->GetNextBranchOrItem(h, &next);
            ns->ReleaseBranchHandle(h);
            h = next;
        }
        return out;
    };
    // With property nodes off, the items must be absent or flagged hidden. Switched on, the same
    // walk lists them behind the branches.
    ns->SetShowPropertyNodes(FALSE);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"S1", u"S2", u"S3"}));
    ns->SetShowPropertyNodes(TRUE);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"S1", u"S2", u"S3", u"I1", u"I2"}));

    COPCLeafHandle* leaf = nullptr;
    ASSERT_EQ(ns->FindLeaf(b, u"I2", &leaf), S_OK);
    LPWSTR id = nullptr;
    EXPECT_EQ(ns->GetLeafItemID(path[0], leaf, &id), S_OK);
    EXPECT_EQ(Take(id), u"B.I2");
    COPCLeafHandle* next = nullptr;
    EXPECT_EQ(ns->GetNextLeaf(leaf, &next), OPC_E_NS_NOMOREELEMENTS);
    ns->ReleaseLeafHandle(leaf);
    // Releases the handles of the whole path, so b, which points into it, must not be used or
    // released after this.
    ns->ReleasePath(count, path);
}

// Every allocation of a browse or a resolve may fail: the answer is then E_OUTOFMEMORY (or a
// shorter list), and no handle or reference is left behind.
TEST_F(BrowseTest, AllocationFailuresLeaveNothingBehind)
{
    // The counts are compared with these starting values and not with 0, as other handles might
    // already exist.
    const LONG branchHandles = COPCBranchHandle::GetInstanceCount();
    const LONG leafHandles = COPCLeafHandle::GetInstanceCount();
    bool browseFailed = false, resolveFailed = false;
    for (unsigned long n = 1; n < 400; ++n) {
        HRESULT browse = S_OK, resolve = S_OK;
        LPWSTR canonical = nullptr;
        // Done outside the failure scope, so the starting point itself is there in every round.
        ASSERT_EQ(WStringToCoTaskMem(u"S1", &point), S_OK);
        {
            // Both calls run under the same injected failure: a small n strikes in the browse, a
            // larger one can reach the resolve. The scope ends before the checks, whose own
            // allocations must succeed.
            zrl::ScopedAllocationFailure failure(n);
            browse = Browse(2, OPC_BROWSE_FILTER_ALL).hr;
            if (FAILED(browse)) {
                EXPECT_EQ(Point(), u"S1") << n; // a failed browse leaves the caller's point
            }
            DWORD property = 0;
            resolve = ns->ResolveItemID(u"b.s1.inner", &canonical, &property);
        }
        CoTaskMemFree(point);
        point = nullptr;
        // Not found is accepted besides E_OUTOFMEMORY, because an allocation that fails during the
        // lookup may surface as an unknown name.
        EXPECT_TRUE(browse == S_OK || browse == E_OUTOFMEMORY || browse == OPC_E_UNKNOWNITEMID) << n;
        EXPECT_TRUE(resolve == S_OK || resolve == E_OUTOFMEMORY || resolve == OPC_E_INVALIDITEMID) << n;
        // The caller gets a string exactly when the call succeeded, so after a failure there is
        // nothing to free.
        EXPECT_EQ(resolve == S_OK, canonical != nullptr) << n;
        browseFailed |= browse == E_OUTOFMEMORY;
        resolveFailed |= resolve == E_OUTOFMEMORY;
        if (resolve == S_OK) {
            EXPECT_EQ(Take(canonical), u"B.S1.INNER");
        }
        EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles) << n;
        EXPECT_EQ(COPCLeafHandle::GetInstanceCount(), leafHandles) << n;
        EXPECT_EQ(COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount(), 0) << n;
    }
    // Without these two checks the loop would also pass if no failure had ever struck one of the
    // calls.
    EXPECT_TRUE(browseFailed);
    EXPECT_TRUE(resolveFailed);
}

} // namespace
