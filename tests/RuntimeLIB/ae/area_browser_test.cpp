#include "RuntimeLIB/ae/OPCAreaBrowser.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace {

using zrl::ComPtr;

// ---- A DA server object with a small address space to browse ---------------------------------
//
//   Line1 / Cell / {Temp, Press}
//   Line1 / Level
//   Line2
//   Top

struct BrowseCall
{
    OPCBROWSETYPE type;
    // Holds "<null>" when the caller passed a null pointer, so a test can tell that apart from an
    // empty filter.
    std::u16string filter;
    VARTYPE dataType;
    DWORD accessRights;
};

// The server side of a DA server object, of which the browser uses nothing.
class UnusedServerSide : public IOPCServer
{
public:
    HRESULT AddGroup(LPCWSTR, BOOL, DWORD, OPCHANDLE, LONG*, FLOAT*, DWORD, OPCHANDLE*, DWORD*, REFIID,
                     IUnknown**) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetErrorString(HRESULT, LCID, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetGroupByName(LPCWSTR, REFIID, IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetStatus(OPCSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT RemoveGroup(OPCHANDLE, BOOL) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumerator(OPCENUMSCOPE, REFIID, IUnknown**) override { return E_NOTIMPL; }

protected:
    // Protected and not virtual: code outside the hierarchy cannot delete an object through a
    // pointer to this base.
    ~UnusedServerSide() = default;
};

// Keeps the browse position as a list of names, empty at the root, and resolves each request
// against the fixed node table. Calls that arrive are recorded before they are answered, so
// refused ones can be checked too.
class TreeServer : public zrl::ComObjectRoot, public UnusedServerSide, public IOPCBrowseServerAddressSpace
{
public:
    ZRL_BEGIN_INTERFACE_MAP(TreeServer)
    ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_INTERFACE_ENTRY(IOPCBrowseServerAddressSpace)
    ZRL_END_INTERFACE_MAP()

    static inline std::atomic<int> live{0};

    // The count is shared by the whole process, so tests compare it with a value read beforehand
    // and not with zero.
    TreeServer() { ++live; }
    ~TreeServer() override { --live; }

    HRESULT QueryOrganization(OPCNAMESPACETYPE*) override { return E_NOTIMPL; }
    // Moves the position only after the target has proved to be a branch; a refused move leaves it
    // where it was. The refusal codes differ by direction, which lets the tests see that the
    // browser replaces them.
    HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION direction, LPCWSTR name) override
    {
        ++positionCalls;
        lastDirection = direction;
        // Comes after the recording above, so a forced answer still counts as a call, but it
        // leaves the position alone.
        if (forcedResult != S_OK)
            return forcedResult;
        const std::u16string text = name != nullptr ? name : u"";
        switch (direction) {
        case OPC_BROWSE_UP:
            if (position.empty())
                return E_FAIL;
            position.pop_back();
            return S_OK;
        case OPC_BROWSE_DOWN: {
            // Works on a copy: going down to Level from Line1 gives Line1.Level, a leaf, and the
            // copy is dropped with the position still at Line1.
            std::vector<std::u16string> next = position;
            next.push_back(text);
            if (!IsBranch(Join(next)))
                return E_INVALIDARG;
            position = next;
            return S_OK;
        }
        case OPC_BROWSE_TO:
            // An empty name means the root, which is not in the node table and so has to skip the
            // branch check. Other names are full paths from the root, whatever the current
            // position.
            if (!text.empty() && !IsBranch(text))
                return OPC_E_UNKNOWNITEMID;
            position = Split(text);
            return S_OK;
        default:
            return E_INVALIDARG;
        }
    }
    // Lists the direct children of the position, either branches or leaves. The filter is recorded
    // but not applied, so the names returned do not depend on it.
    HRESULT BrowseOPCItemIDs(OPCBROWSETYPE type, LPCWSTR filter, VARTYPE dataType, DWORD rights,
                             IEnumString** names) override
    {
        browses.push_back({type, filter != nullptr ? filter : u"<null>", dataType, rights});
        std::vector<std::u16string> found;
        const std::u16string here = Join(position);
        // The map is sorted by path, which fixes the order of the results: Press comes before
        // Temp.
        for (const auto& [path, branch] : Nodes()) {
            const std::vector<std::u16string> parts = Split(path);
            // A child has exactly one part more than the position and the same parent path. At
            // Line1, Line1.Cell has two parts and parent Line1, so it fits, while Line1.Cell.Temp
            // has three and is passed over. The length test comes first and keeps the range below
            // it valid.
            if (parts.size() == position.size() + 1 &&
                Join(std::vector<std::u16string>(parts.begin(), parts.end() - 1)) == here &&
                branch == (type == OPC_BRANCH))
                found.push_back(parts.back());
        }
        return zrl::CreateEnumString(std::move(found), names);
    }
    // Answers the full path of a direct child, branch or leaf: Temp at Line1.Cell gives
    // Line1.Cell.Temp. A name not in the table is refused and the output is not written.
    HRESULT GetItemID(LPWSTR name, LPWSTR* itemID) override
    {
        std::vector<std::u16string> path = position;
        path.emplace_back(name);
        const std::u16string full = Join(path);
        if (Nodes().count(full) == 0)
            return E_INVALIDARG;
        return WStringToCoTaskMem(full, itemID);
    }
    HRESULT BrowseAccessPaths(LPCWSTR, IEnumString**) override { return E_NOTIMPL; }

    std::vector<std::u16string> position;
    std::vector<BrowseCall> browses;
    int positionCalls = 0;
    OPCBROWSEDIRECTION lastDirection = OPC_BROWSE_UP;
    // Any value but S_OK replaces the normal answer to a position change, success codes such as
    // S_FALSE included.
    HRESULT forcedResult = S_OK;

private:
    // Path -> is a branch.
    static const std::map<std::u16string, bool>& Nodes()
    {
        // Parents are listed as nodes of their own, since a move down or to a path looks up that
        // exact path.
        static const std::map<std::u16string, bool> nodes = {{u"Line1", true},
                                                             {u"Line1.Cell", true},
                                                             {u"Line1.Cell.Temp", false},
                                                             {u"Line1.Cell.Press", false},
                                                             {u"Line1.Level", false},
                                                             {u"Line2", true},
                                                             {u"Top", false}};
        return nodes;
    }
    static bool IsBranch(const std::u16string& path)
    {
        const auto it = Nodes().find(path);
        return it != Nodes().end() && it->second;
    }
    // Puts dots between the parts; no parts give an empty string, the root's path, so top-level
    // nodes match a position at the root.
    static std::u16string Join(const std::vector<std::u16string>& parts)
    {
        std::u16string result;
        for (const std::u16string& part : parts)
            result += (result.empty() ? u"" : u".") + part;
        return result;
    }
    // The reverse of Join. For Line1.Cell the first dot is at 5, giving Line1 and a new start at
    // 6; no further dot is found, so the rest, Cell, is the last part. An empty path gives no
    // parts.
    static std::vector<std::u16string> Split(const std::u16string& path)
    {
        std::vector<std::u16string> parts;
        size_t start = 0;
        while (start < path.size()) {
            size_t dot = path.find(u'.', start);
            if (dot == std::u16string::npos)
                dot = path.size();
            parts.push_back(path.substr(start, dot - start));
            start = dot + 1;
        }
        return parts;
    }
};

using TreeServerObject = zrl::ComObject<TreeServer>;

// A DA server object that cannot browse.
class PlainServer : public zrl::ComObjectRoot, public UnusedServerSide
{
public:
    // Leaves out the browse interface, so asking this object for it fails with E_NOINTERFACE.
    ZRL_BEGIN_INTERFACE_MAP(PlainServer)
    ZRL_INTERFACE_ENTRY(IOPCServer)
    ZRL_END_INTERFACE_MAP()
};

// Makes a new server object per call, so browsers do not share a position. The two switches let a
// test make creation fail or hand out a server without browsing.
class TreeDAComponent : public comptest::FakeSubComponent
{
public:
    HRESULT CreateServer(IOPCServer** server) override
    {
        if (FAILED(serverFailure))
            return serverFailure;
        if (!browsable) {
            zrl::ComObject<PlainServer>* plain = nullptr;
            const HRESULT hr = zrl::CreateObject(&plain);
            *server = plain;
            return hr;
        }
        TreeServerObject* made = nullptr;
        const HRESULT hr = zrl::CreateObject(&made);
        // Only tree servers that were really made are listed, in order of creation: entry 0
        // belongs to the first browser. Plain servers are not listed.
        if (SUCCEEDED(hr))
            servers.push_back(made);
        *server = made;
        return hr;
    }
    HRESULT serverFailure = S_OK;
    bool browsable = true;
    // Not owning: each lives as long as its browser.
    std::vector<TreeServerObject*> servers;
};

// The real server component with the tree DA component; the AE slot is the counting stand-in.
class BrowseComponent : public comptest::TestComponent
{
public:
    BrowseComponent(comptest::CompSetup* setup, TreeDAComponent* da) : TestComponent(setup), m_da(da) {}
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        if (kind != kUserKindDA)
            return TestComponent::CreateSubComponent(kind, sub);
        IOPCComponent* da = m_da;
        // The caller gets a reference of its own, because the pointer kept here is a plain one
        // that holds none.
        da->AddRef();
        *sub = da;
        return S_OK;
    }

private:
    // Must outlive this component; the fixture sees to that by the order of its members.
    TreeDAComponent* m_da;
};

// The creating server object, as far as the browser sees it.
class ServerStandIn : public zrl::ComObjectRoot, public IOPCEventServerPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ServerStandIn)
    ZRL_INTERFACE_ENTRY(IOPCEventServerPrivate)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetComponent(IOPCServerComponent** result) override
    {
        // Tested first, so a test can make this step fail while the component is still in place.
        if (FAILED(componentFailure))
            return componentFailure;
        return component.CopyTo(result);
    }
    HRESULT SetLastUpdateTime(FILETIME) override { return S_OK; }
    HRESULT ShutdownClients(LPCWSTR) override { return S_OK; }

    ComPtr<IOPCServerComponent> component;
    HRESULT componentFailure = S_OK;
};

template <class T>
ComPtr<zrl::ComObject<T>> Make()
{
    ComPtr<zrl::ComObject<T>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return object;
}

// Reads one name at a time until Next stops answering S_OK, which leaves the enumerator at its
// end; a second call on it would give nothing.
std::vector<std::u16string> Names(IEnumString* names)
{
    std::vector<std::u16string> result;
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    while (names->Next(1, &name, &fetched) == S_OK && fetched == 1)
        result.push_back(CoTaskMemToWString(name));
    return result;
}

class AreaBrowserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(zrl::CreateObject(m_component, &m_setup, m_da.Get()), S_OK);
        m_server->component = static_cast<IOPCServerComponent*>(m_component.Get());
    }
    void TearDown() override { m_server->component.Release(); }

    // A browser set up the way the server object sets one up.
    ComPtr<IOPCEventAreaBrowser> NewBrowser()
    {
        // Initialize is the step that creates the DA server object; the AE component set last is
        // the one whose counters the tests read.
        ComPtr<zrl::ComObject<COPCEventAreaBrowser>> browser;
        EXPECT_EQ(zrl::CreateObject(browser), S_OK);
        EXPECT_EQ(browser->Initialize(m_server.Get()), S_OK);
        EXPECT_EQ(browser->SetComponent(m_component.Get()), S_OK);
        EXPECT_EQ(browser->SetAEComponent(m_setup.ae.Get()), S_OK);
        return ComPtr<IOPCEventAreaBrowser>(browser.Get());
    }

    DWORD Counter(DWORD index)
    {
        DWORD value = 0;
        EXPECT_EQ(m_setup.ae->GetCounter(index, &value), S_OK);
        return value;
    }

    // The order matters: members are destroyed from last to first, so the component goes before
    // the DA component and the setup it was given pointers to.
    comptest::RegistryRoot m_root;
    comptest::CompSetup m_setup;
    ComPtr<zrl::ComObject<TreeDAComponent>> m_da = Make<TreeDAComponent>();
    ComPtr<zrl::ComObject<BrowseComponent>> m_component;
    ComPtr<zrl::ComObject<ServerStandIn>> m_server = Make<ServerStandIn>();
};

TEST_F(AreaBrowserTest, ChangeBrowsePositionMapsDirectionsAndReportsRefusedBranches)
{
    auto browser = NewBrowser();
    TreeServer* da = m_da->servers.at(0);
    struct Step
    {
        DWORD direction;
        LPCWSTR name;
        HRESULT result;
        std::vector<std::u16string> position;
    };
    // The steps build on each other, each starting at the position the one before left, so
    // inserting or moving one changes what the later ones expect.
    const std::vector<Step> steps = {
        {OPCAE_BROWSE_DOWN, u"Line1", S_OK, {u"Line1"}},
        {OPCAE_BROWSE_DOWN, u"Level", OPC_E_INVALIDBRANCHNAME, {u"Line1"}}, // a leaf
        {OPCAE_BROWSE_DOWN, u"Nowhere", OPC_E_INVALIDBRANCHNAME, {u"Line1"}},
        {OPCAE_BROWSE_DOWN, u"Cell", S_OK, {u"Line1", u"Cell"}},
        {OPCAE_BROWSE_UP, u"", S_OK, {u"Line1"}},
        {OPCAE_BROWSE_TO, u"Line2", S_OK, {u"Line2"}},
        {OPCAE_BROWSE_TO, u"Line9", OPC_E_INVALIDBRANCHNAME, {u"Line2"}}, // the DA side said otherwise
        {OPCAE_BROWSE_TO, u"", S_OK, {}},
        {OPCAE_BROWSE_UP, u"", E_FAIL, {}}, // above the root: the DA side's own code
        {0, u"Line1", E_INVALIDARG, {}},
        {4, u"Line1", E_INVALIDARG, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.direction);
        const int calls = da->positionCalls;
        EXPECT_EQ(browser->ChangeBrowsePosition(static_cast<OPCAEBROWSEDIRECTION>(s.direction), s.name), s.result);
        EXPECT_EQ(da->position, s.position);
        // An invalid direction never reaches the DA side.
        EXPECT_EQ(da->positionCalls, calls + (s.direction >= 1 && s.direction <= 3 ? 1 : 0));
    }
    // Refused calls count as well, including the two with an invalid direction that stopped in the
    // browser.
    EXPECT_EQ(Counter(40), steps.size());

    // Other codes of the DA side: a success passes, a failure moving down or to becomes the
    // branch code, a failure moving up passes.
    struct Forced
    {
        DWORD direction;
        HRESULT daResult;
        HRESULT result;
    };
    for (const Forced& f :
         {Forced{OPCAE_BROWSE_DOWN, S_FALSE, S_FALSE}, Forced{OPCAE_BROWSE_DOWN, E_NOTIMPL, OPC_E_INVALIDBRANCHNAME},
          Forced{OPCAE_BROWSE_TO, E_NOTIMPL, OPC_E_INVALIDBRANCHNAME}, Forced{OPCAE_BROWSE_UP, E_NOTIMPL, E_NOTIMPL}}) {
        da->forcedResult = f.daResult;
        EXPECT_EQ(browser->ChangeBrowsePosition(static_cast<OPCAEBROWSEDIRECTION>(f.direction), u"Line1"), f.result);
    }
    // The forced call before the last one moved to a path, so this value can only come from the
    // final move up.
    EXPECT_EQ(da->lastDirection, OPC_BROWSE_UP);
    EXPECT_TRUE(m_setup.Traced(u"Entering IOPCEventAreaBrowser::ChangeBrowsePosition", kTraceLevelInfo));
    // A successful position change leaves at the success level, whereas browsing and the name
    // methods leave at the info level.
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::ChangeBrowsePosition", kTraceLevelSuccess));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::ChangeBrowsePosition", kTraceLevelFailure));
}

TEST_F(AreaBrowserTest, BrowseOPCAreasHandsTheDASideTheMarkedFilter)
{
    auto browser = NewBrowser();
    TreeServer* da = m_da->servers.at(0);
    ComPtr<IEnumString> names;
    ASSERT_EQ(browser->BrowseOPCAreas(OPC_AREA, u"", &names), S_OK);
    EXPECT_EQ(Names(names.Get()), (std::vector<std::u16string>{u"Line1", u"Line2"}));
    ASSERT_EQ(browser->BrowseOPCAreas(OPC_SOURCE, nullptr, &names), S_OK);
    EXPECT_EQ(Names(names.Get()), std::vector<std::u16string>{u"Top"});
    ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_TO, u"Line1.Cell"), S_OK);
    ASSERT_EQ(browser->BrowseOPCAreas(OPC_SOURCE, u"te*MP?", &names), S_OK);
    // Both leaves come back because the tree ignores the pattern; what counts is the filter text
    // checked below.
    EXPECT_EQ(Names(names.Get()), (std::vector<std::u16string>{u"Press", u"Temp"}));

    ASSERT_EQ(da->browses.size(), 3u);
    // The browser puts its mark in front of the caller's filter and keeps the case of the rest. A
    // null filter and an empty one both become the bare mark.
    const std::vector<std::pair<OPCBROWSETYPE, std::u16string>> expected = {
        {OPC_BRANCH, u"$$ALARM:"}, {OPC_LEAF, u"$$ALARM:"}, {OPC_LEAF, u"$$ALARM:te*MP?"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(da->browses[i].type, expected[i].first);
        EXPECT_EQ(da->browses[i].filter, expected[i].second);
        EXPECT_EQ(da->browses[i].dataType, VT_EMPTY);
        EXPECT_EQ(da->browses[i].accessRights, 0u);
    }

    for (DWORD type : {0u, 3u}) {
        EXPECT_EQ(browser->BrowseOPCAreas(static_cast<OPCAEBROWSETYPE>(type), u"", &names), E_INVALIDARG);
    }
    // The two invalid types were refused before reaching the DA side, yet the counter below
    // includes them: 3 + 2 = 5.
    EXPECT_EQ(da->browses.size(), 3u);
    EXPECT_EQ(Counter(41), 5u);
    EXPECT_TRUE(m_setup.Traced(u"Entering IOPCEventAreaBrowser::BrowseOPCAreas", kTraceLevelInfo));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::BrowseOPCAreas", kTraceLevelInfo));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::BrowseOPCAreas", kTraceLevelFailure));
}

TEST_F(AreaBrowserTest, QualifiedNamesAreTheDASidesItemIDs)
{
    auto browser = NewBrowser();
    TreeServer* da = m_da->servers.at(0);
    ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Line1"), S_OK);
    LPWSTR qualified = nullptr;
    ASSERT_EQ(browser->GetQualifiedAreaName(u"Cell", &qualified), S_OK);
    EXPECT_EQ(CoTaskMemToWString(qualified), u"Line1.Cell");
    ASSERT_EQ(browser->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Cell"), S_OK);
    ASSERT_EQ(browser->GetQualifiedSourceName(u"Temp", &qualified), S_OK);
    LPWSTR direct = nullptr;
    // Asks the tree directly at the same position, so the expected name comes from the DA side and
    // not from a literal.
    ASSERT_EQ(da->GetItemID(const_cast<LPWSTR>(u"Temp"), &direct), S_OK);
    EXPECT_EQ(CoTaskMemToWString(qualified), CoTaskMemToWString(direct));
    // The DA side's answer is passed on unchanged.
    EXPECT_EQ(browser->GetQualifiedSourceName(u"Nowhere", &qualified), E_INVALIDARG);
    EXPECT_EQ(Counter(42), 1u);
    // The failed lookup of Nowhere is counted along with the successful one.
    EXPECT_EQ(Counter(43), 2u);
    for (const char16_t* method : {u"GetQualifiedAreaName", u"GetQualifiedSourceName"}) {
        const std::u16string name = u"IOPCEventAreaBrowser::" + std::u16string(method);
        EXPECT_TRUE(m_setup.Traced(u"Entering " + name, kTraceLevelInfo));
        EXPECT_TRUE(m_setup.Traced(u"Leaving " + name, kTraceLevelInfo));
    }
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventAreaBrowser::GetQualifiedSourceName", kTraceLevelFailure));
}

TEST_F(AreaBrowserTest, EachBrowserKeepsItsOwnPositionAndDAServerObject)
{
    const int liveDA = TreeServer::live.load();
    const LONG live = COPCEventAreaBrowser::GetInstanceCount();
    auto first = NewBrowser();
    auto second = NewBrowser();
    EXPECT_EQ(TreeServer::live.load(), liveDA + 2);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live + 2);
    const ULONG serverRefs = m_server->GetRefCountForTesting();

    ASSERT_EQ(first->ChangeBrowsePosition(OPCAE_BROWSE_DOWN, u"Line1"), S_OK);
    ComPtr<IEnumString> names;
    // The second browser is still at the root and sees Top, although the first has moved to Line1.
    ASSERT_EQ(second->BrowseOPCAreas(OPC_SOURCE, u"", &names), S_OK);
    EXPECT_EQ(Names(names.Get()), std::vector<std::u16string>{u"Top"});
    ASSERT_EQ(first->BrowseOPCAreas(OPC_SOURCE, u"", &names), S_OK);
    EXPECT_EQ(Names(names.Get()), std::vector<std::u16string>{u"Level"});

    // The last release lets go of the DA server object and of the server object.
    first.Release();
    EXPECT_EQ(TreeServer::live.load(), liveDA + 1);
    EXPECT_EQ(m_server->GetRefCountForTesting(), serverRefs - 1);
    second.Release();
    EXPECT_EQ(TreeServer::live.load(), liveDA);
    EXPECT_EQ(COPCEventAreaBrowser::GetInstanceCount(), live);
}

TEST_F(AreaBrowserTest, InitializeReturnsTheFirstFailureOfTheDASide)
{
    struct Case
    {
        const char* what;
        HRESULT componentFailure;
        HRESULT serverFailure;
        bool browsable;
        HRESULT result;
    };
    // Each row breaks one step further along the chain: getting the component, creating the server
    // object, then asking it for the browse interface.
    for (const Case& c : {Case{"no component", E_ACCESSDENIED, S_OK, true, E_ACCESSDENIED},
                          Case{"no DA server object", S_OK, E_OUTOFMEMORY, true, E_OUTOFMEMORY},
                          Case{"no browsing", S_OK, S_OK, false, E_NOINTERFACE}}) {
        SCOPED_TRACE(c.what);
        m_server->componentFailure = c.componentFailure;
        m_da->serverFailure = c.serverFailure;
        m_da->browsable = c.browsable;
        ComPtr<zrl::ComObject<COPCEventAreaBrowser>> browser;
        ASSERT_EQ(zrl::CreateObject(browser), S_OK);
        EXPECT_EQ(browser->Initialize(m_server.Get()), c.result);
        // A browser that was never set up answers without reaching anything.
        ComPtr<IEnumString> names;
        EXPECT_EQ(browser->BrowseOPCAreas(OPC_AREA, u"", &names), E_FAIL);
    }
    // No row gets as far as a tree server: the first two fail earlier and the third is given a
    // plain one.
    EXPECT_TRUE(m_da->servers.empty());
}

} // namespace
