/*
 * Runs the item ID enumerator against a real configuration database and checks which strings it
 * lists, in what order and with which result codes. The suite fills one database with three
 * devices, a folder and eleven data items; before each test the configuration store loads it
 * through a test namespace that builds the tree of branches and leaves. Tests then configure an
 * enumerator with a host, namespace, position and filters, and drain it through small fetch
 * helpers that free the returned strings. The host supplies call counters, and the namespace has
 * switches that make item ID lookups fail or report a flat organization. Handles taken during
 * set-up are given back before the namespace is released.
 */
#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceRefs.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/da/OPCEnumItemID.h"
#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::u16string>;

// The DA component as far as the enumerators use it: the call counters.
class CountingDAComponent : public zrl::ComObjectRoot, public IOPCDAComponent
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingDAComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAComponent)
    ZRL_END_INTERFACE_MAP()

    HRESULT CreateServer(IOPCServer**) override { return E_NOTIMPL; }
    HRESULT GetBandwidth(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetTimeBias(LONG*) override { return E_NOTIMPL; }
    HRESULT GetServerState(OPCSERVERSTATE*) override { return E_NOTIMPL; }
    HRESULT RegisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT UnregisterServer(IOPCInternalServer*) override { return E_NOTIMPL; }
    HRESULT AddPublicGroup(IOPCPublicGroupDef*) override { return E_NOTIMPL; }
    HRESULT RemovePublicGroup(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT GetPublicGroupByName(LPCWSTR, IOPCPublicGroupDef**) override { return E_NOTIMPL; }
    HRESULT GetMinUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT GetDefaultUpdateRate(DWORD*) override { return E_NOTIMPL; }
    HRESULT SetMinUpdateRate(DWORD) override { return E_NOTIMPL; }
    HRESULT SetDefaultUpdateRate(DWORD) override { return E_NOTIMPL; }
    // Goes through AddToCounter so that both ways of counting share the same range check.
    HRESULT IncrementCounter(DWORD index) override { return AddToCounter(index, 1); }
    HRESULT AddToCounter(DWORD index, DWORD amount) override
    {
        // An index equal to the array size is already out of range, so it is refused before the
        // array is touched and no counter changes.
        if (index >= counters.size())
            return E_INVALIDARG;
        counters[index] += amount;
        return S_OK;
    }

    // Atomic because enumerator calls may come from several threads at once, as in the concurrency
    // test. A new component is created for each test, so the counts start at zero.
    std::array<std::atomic<DWORD>, kStatCounterCount> counters{};
};

// A data item whose browse flags say whether it carries an alarm or is left out of browsing.
class FlaggedTag : public COPCDataTag
{
public:
    HRESULT GetBrowseFlags(DWORD* flags) override
    {
        // The base class fills in the flags first and the extra bits are ORed on top, so its own
        // bits survive. When the base call fails, the output is left as the base left it.
        const HRESULT hr = COPCDataTag::GetBrowseFlags(flags);
        if (SUCCEEDED(hr))
            *flags |= extraFlags;
        return hr;
    }
    // Set by LoadItems from the GenerateAlarms and NoConfig columns. Zero adds nothing to the base
    // flags.
    DWORD extraFlags = 0;
};

// Loads devices, first-level folders and the data items below them from the configuration
// database; the tests arm `failItemIDs` to make the namespace fail during a walk.
class TestNameSpace : public COPCNameSpace
{
public:
    // The order of loading matters: each step looks up its parents in a map filled by an earlier
    // one. Devices hang below the root, folders below devices, and the two item tables below
    // devices and folders respectively. A failing step stops the later ones and its result is
    // returned.
    HRESULT DBExchange(CDataSource& dataSource, DWORD, DWORD, DWORD) override
    {
        CSession session;
        HRESULT hr = session.Open(dataSource);
        if (FAILED(hr))
            return hr;
        zrl::ComPtr<IOPCRootFolder> rootFolder;
        GetRoot(&rootFolder);
        zrl::ComPtr<IOPCBranchElement> root;
        rootFolder.As(root);
        // Maps from database ID to the branch built for it. Devices and folders have separate maps
        // because each table is keyed by its own IDs, and the ParentID of an item means a device
        // in one table and a folder in the other.
        std::map<LONGLONG, zrl::ComPtr<IOPCBranchElement>> devices;
        std::map<LONGLONG, zrl::ComPtr<IOPCBranchElement>> folders;
        hr = LoadBranches(
            session, "SELECT ID, Name FROM Devices", [&](LONGLONG) { return root; }, devices);
        if (SUCCEEDED(hr))
            hr = LoadBranches(
                session, "SELECT ID, Name, ParentID FROM Folders1", [&](LONGLONG parent) { return devices[parent]; },
                folders);
        if (SUCCEEDED(hr))
            hr = LoadItems(session, "DataItems1", devices);
        if (SUCCEEDED(hr))
            hr = LoadItems(session, "DataItems2", folders);
        return hr;
    }

    // Changes only the reported organization. The loaded tree keeps its branches, so a test can
    // switch to flat after loading and still use a position such as Dev1.
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override
    {
        if (organization == nullptr)
            return E_INVALIDARG;
        *organization = flat ? OPC_NS_FLAT : OPC_NS_HIERARCHIAL;
        return S_OK;
    }

    // Walks that need an item ID can be made to fail here at a chosen moment, after some strings
    // were fetched normally. The output is nulled on failure so the caller gets no stale pointer.
    HRESULT GetLeafItemID(COPCBranchHandle* rootHandle, COPCLeafHandle* leaf, LPWSTR* itemID) override
    {
        if (failItemIDs) {
            *itemID = nullptr;
            return E_FAIL;
        }
        return COPCNameSpace::GetLeafItemID(rootHandle, leaf, itemID);
    }

    std::atomic<bool> failItemIDs{false};
    bool flat = false;

private:
    // Shared by devices and folders. The query must deliver ID and Name as columns 1 and 2, with
    // an optional parent ID as column 3; parentOf turns that ID into the branch to attach to and
    // must return a non-null one.
    template <class ParentOf>
    static HRESULT LoadBranches(CSession& session, const char* sql, ParentOf parentOf,
                                std::map<LONGLONG, zrl::ComPtr<IOPCBranchElement>>& out)
    {
        CCommand command;
        HRESULT hr = command.Open(session, sql);
        // One result variable carries both the row status and the outcome of the loop body, so a
        // failed AddBranch ends the loop before another row is read.
        while (SUCCEEDED(hr) && (hr = command.MoveNext()) == S_OK) {
            zrl::ComPtr<zrl::ComObject<COPCFolder>> folder;
            hr = zrl::CreateObject(folder);
            if (FAILED(hr))
                return hr;
            folder->SetName(AnsiToWString(command.GetValue(2).AsText()).c_str());
            zrl::ComPtr<IOPCBranchElement> element(static_cast<IOPCBranchElement*>(folder.Get()));
            // The device query has two columns, so its parent is 0, which its callback ignores in
            // favour of the root. The folder row for F1 has three and yields parent 1, which is
            // Dev1.
            const LONGLONG parent = command.GetColumnCount() > 2 ? command.GetValue(3).AsInteger() : 0;
            hr = parentOf(parent)->AddBranch(element.Get());
            out[command.GetValue(1).AsInteger()] = element;
        }
        // Running out of rows ends the loop with a success code other than S_OK. It is folded into
        // S_OK here, so callers see either plain success or the failure.
        return FAILED(hr) ? hr : S_OK;
    }

    // Register kinds 2 (discrete inputs) and 4 (input registers) are read-only; bit kinds are Booleans.
    static HRESULT LoadItems(CSession& session, const std::string& table,
                             std::map<LONGLONG, zrl::ComPtr<IOPCBranchElement>>& parents)
    {
        // ParentID is column 1 here and the name column 2, unlike in LoadBranches, where column 1
        // is the row's own ID. The value reads below depend on this order.
        CCommand command;
        HRESULT hr = command.Open(session, "SELECT ParentID, Name, ModbusType, GenerateAlarms, NoConfig FROM " + table);
        while (SUCCEEDED(hr) && (hr = command.MoveNext()) == S_OK) {
            zrl::ComPtr<zrl::ComObject<FlaggedTag>> tag;
            hr = zrl::CreateObject(tag);
            if (FAILED(hr))
                return hr;
            // For example, Coil has kind 1 and becomes a readable and writeable VT_BOOL, while Ro
            // has kind 4 and becomes a read-only VT_I4. The access rights and data type filter
            // tests rest on these two items.
            const LONGLONG kind = command.GetValue(3).AsInteger();
            tag->SetName(AnsiToWString(command.GetValue(2).AsText()).c_str());
            tag->SetAccessRights(kind == 2 || kind == 4 ? OPC_READABLE : OPC_READABLE | OPC_WRITEABLE);
            tag->SetCanonicalDataType(kind <= 2 ? VT_BOOL : VT_I4);
            // The two columns are independent: Secret sets both, so it carries an alarm and is
            // still hidden from browsing.
            tag->extraFlags = (command.GetValue(4).AsInteger() != 0 ? 0x10 : 0) |
                              (command.GetValue(5).AsInteger() != 0 ? kBrowseHidden : 0);
            hr = parents[command.GetValue(1).AsInteger()]->AddLeaf(static_cast<IOPCLeafElement*>(tag.Get()));
        }
        return FAILED(hr) ? hr : S_OK;
    }
};

// Makes the store build the test namespace instead of its usual one, which is how the loader and
// the failure switches above get into a normally loaded configuration.
class TestConfiguration : public COPCConfiguration
{
public:
    HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace) override
    {
        zrl::ComObject<TestNameSpace>* created = nullptr;
        const HRESULT hr = zrl::CreateObject(&created);
        if (FAILED(hr))
            return hr;
        // Case handling is set before the store receives the namespace, so it is in force when
        // DBExchange adds the first names.
        created->SetNamesCaseSensitive(FALSE);
        *nameSpace = created;
        return S_OK;
    }
};

// One row to insert. The parent is an ID from Devices when the table is DataItems1, and an ID from
// Folders1 when it is DataItems2.
struct Item
{
    const char* table;
    LONGLONG parent;
    const char* name;
    int modbusType;
    bool alarms;
    bool noConfig;
};

// The database is built once per suite because the tests only read it. The store, component, host
// and namespace are made anew for each test, so flags, counters and walks do not carry over.
class EnumItemIDTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        database = new zrl::test::ConfigurationDatabase();
        CDataSource source;
        ASSERT_EQ(source.Open(zrl::db::kProviderName, database->Path()), S_OK);
        CSession session;
        ASSERT_EQ(session.Open(source), S_OK);
        // Empty gets no folders or items, which gives the tests a valid position with nothing
        // below it.
        for (auto [id, name] : {std::pair{1, "Dev1"}, {2, "Dev2"}, {3, "Empty"}}) {
            CParameters p{CDBValue::Integer(id), CDBValue::Text(name)};
            ASSERT_EQ(session.Execute("INSERT INTO Devices (ID, ParentID, Name) VALUES (?, 1, ?)", &p), S_OK);
        }
        CParameters folder{CDBValue::Integer(10), CDBValue::Integer(1), CDBValue::Text("F1")};
        ASSERT_EQ(session.Execute("INSERT INTO Folders1 (ID, ParentID, Name) VALUES (?, ?, ?)", &folder), S_OK);
        // Eleven rows, of which ten can be listed: seven directly below Dev1, two in F1 and X in
        // Dev2. Secret is the eleventh and is hidden by NoConfig. T0, T5, T10 and Tx are inserted
        // out of text order, so a sorted listing cannot come from insertion order alone.
        const Item items[] = {
            {"DataItems1", 1, "T0", 3, false, false},     {"DataItems1", 1, "T5", 3, false, false},
            {"DataItems1", 1, "T10", 3, false, false},    {"DataItems1", 1, "Tx", 3, false, false},
            {"DataItems1", 1, "Ro", 4, false, false},     {"DataItems1", 1, "Coil", 1, false, false},
            {"DataItems1", 1, "Alarmed", 3, true, false}, {"DataItems1", 1, "Secret", 3, true, true},
            {"DataItems2", 10, "Deep", 3, true, false},   {"DataItems2", 10, "Other", 3, false, false},
            {"DataItems1", 2, "X", 3, false, false},
        };
        LONGLONG id = 100;
        for (const Item& item : items) {
            CParameters p{CDBValue::Integer(id++),     CDBValue::Integer(item.parent),
                          CDBValue::Text(item.name),   CDBValue::Integer(item.modbusType),
                          CDBValue::Bool(item.alarms), CDBValue::Bool(item.noConfig)};
            ASSERT_EQ(session.Execute(std::string("INSERT INTO ") + item.table +
                                          " (ID, ParentID, Name, ModbusType, GenerateAlarms, NoConfig)"
                                          " VALUES (?, ?, ?, ?, ?, ?)",
                                      &p),
                      S_OK);
        }
    }
    static void TearDownTestSuite()
    {
        delete database;
        database = nullptr;
    }

    void SetUp() override
    {
        // The component needs its file name, and the store its component, before Load runs. The
        // namespace and the browse handles can be fetched only after that.
        ASSERT_EQ(zrl::CreateObject(store), S_OK);
        ASSERT_EQ(zrl::CreateObject(component), S_OK);
        ASSERT_EQ(zrl::CreateObject(host), S_OK);
        const std::u16string file = AnsiToWString(database->Path().string());
        component->fileName = file;
        ASSERT_EQ(store->SetServerComponent(component.Get()), S_OK);
        ASSERT_EQ(store->Load(file.c_str(), 0), S_OK);
        ASSERT_EQ(store->GetNameSpace(&nameSpace), S_OK);
        // A borrowed pointer to the same object, used to reach the test switches. It stays valid
        // only while nameSpace holds its reference.
        ns = dynamic_cast<TestNameSpace*>(nameSpace.Get());
        ASSERT_NE(ns, nullptr);
        ASSERT_EQ(nameSpace->GetRootHandle(&root), S_OK);
        ASSERT_EQ(nameSpace->FindBranch(root, u"Dev1", &dev1), S_OK);
        ASSERT_EQ(nameSpace->FindBranch(root, u"Empty", &empty), S_OK);
    }
    void TearDown() override
    {
        // Handles are given back through the namespace that issued them, so this must come before
        // nameSpace is released.
        nameSpace->ReleaseBranchHandle(empty);
        nameSpace->ReleaseBranchHandle(dev1);
        nameSpace->ReleaseBranchHandle(root);
        nameSpace.Release();
        store->SetServerComponent(nullptr);
    }

    // Builds a fully configured enumerator. The defaults mean no filtering, and a null position
    // stands for the root. The checks are EXPECT because ASSERT would need a void function; a
    // failed set-up therefore still returns, possibly with an empty pointer.
    zrl::ComPtr<IEnumString> Make(DWORD type, LPCWSTR criteria = u"", COPCBranchHandle* position = nullptr,
                                  VARTYPE vt = VT_EMPTY, DWORD rights = 0)
    {
        zrl::ComPtr<IOPCEnumItemIDInit> init;
        EXPECT_EQ(COPCEnumItemID::Create(&init), S_OK);
        EXPECT_EQ(init->SetHost(host.Get()), S_OK);
        EXPECT_EQ(init->SetNameSpace(nameSpace.Get()), S_OK);
        EXPECT_EQ(init->SetPosition(position == nullptr ? root : position), S_OK);
        EXPECT_EQ(init->SetBrowseFilterType(type), S_OK);
        EXPECT_EQ(init->SetFilterCriteria(criteria), S_OK);
        EXPECT_EQ(init->SetDataTypeFilter(vt), S_OK);
        EXPECT_EQ(init->SetAccessRightsFilter(rights), S_OK);
        zrl::ComPtr<IEnumString> strings;
        init.As(strings);
        return strings;
    }

    // Next(celt): the result, and the strings handed out (freed here).
    static std::pair<HRESULT, Strings> Fetch(IEnumString* e, ULONG celt)
    {
        // One spare element keeps the array pointer non-null when celt is 0, so that case tests a
        // zero count and not a null array.
        std::vector<LPOLESTR> out(celt + 1, nullptr);
        // Starts at an implausible value so that a call which fails to write the count shows up as
        // wrong strings. The second bound in the loop below keeps such a count from running past
        // the requested elements.
        ULONG fetched = 12345;
        const HRESULT hr = e->Next(celt, out.data(), &fetched);
        Strings texts;
        for (ULONG i = 0; i < fetched && i < celt; ++i)
            texts.push_back(CoTaskMemToWString(out[i]));
        return {hr, texts};
    }
    // A hundred is well above the ten strings the fixture can yield, so one call drains the rest
    // of the walk. The result code is dropped; tests that care about it use Fetch.
    static Strings All(IEnumString* e) { return Fetch(e, 100).second; }

    // The fixture itself holds browse handles, so the sum is not zero during a test. Compare it
    // with a value taken earlier in the same test.
    static LONG LiveHandles()
    {
        return COPCBranchHandle::GetInstanceCount() + COPCLeafHandle::GetInstanceCount() +
               COPCNodeRef::GetInstanceCount() + COPCNodeRef2::GetInstanceCount();
    }

    static inline zrl::test::ConfigurationDatabase* database = nullptr;
    zrl::ComPtr<zrl::ComObject<TestConfiguration>> store;
    zrl::ComPtr<zrl::ComObject<cfgtest::FakeServerComponent>> component;
    zrl::ComPtr<zrl::ComObject<CountingDAComponent>> host;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    TestNameSpace* ns = nullptr;
    COPCBranchHandle* root = nullptr;
    COPCBranchHandle* dev1 = nullptr;
    COPCBranchHandle* empty = nullptr;
};

// Text order, not numeric order: T10 precedes T5 because '1' sorts before '5'. Secret is absent
// because it is hidden.
const Strings kDev1Leaves{u"Alarmed", u"Coil", u"Ro", u"T0", u"T10", u"T5", u"Tx"};

TEST_F(EnumItemIDTest, FiltersSelectWhatIsListed)
{
    struct Case
    {
        const char* what;
        DWORD type;
        LPCWSTR criteria;
        int position; // 0 root, 1 Dev1, 2 Empty
        VARTYPE vt;
        DWORD rights;
        Strings expected;
    };
    // VT_EMPTY and rights of 0 switch those filters off. "T#" takes exactly one digit, so T0 and
    // T5 match but T10 and Tx do not. Asking for both access rights requires both, which drops the
    // read-only Ro. In flat mode the criteria apply to the full item ID: "*F1*" finds Dev1.F1.Deep
    // although the name Deep does not contain F1. Alarm mode lists Alarmed and Deep but not
    // Secret, since hiding wins over its alarm flag.
    const Case cases[] = {
        {"branch names ignore the criteria", OPC_BRANCH, u"A*", 0, VT_EMPTY, 0, {u"Dev1", u"Dev2", u"Empty"}},
        {"branches of a device", OPC_BRANCH, u"", 1, VT_EMPTY, 0, {u"F1"}},
        {"alarm mode lists branches carrying alarms", OPC_BRANCH, u"$$ALARM:*", 0, VT_EMPTY, 0, {u"Dev1"}},
        {"leaves skip bit 0", OPC_LEAF, u"", 1, VT_EMPTY, 0, kDev1Leaves},
        {"one digit", OPC_LEAF, u"T#", 1, VT_EMPTY, 0, {u"T0", u"T5"}},
        {"readable and writeable",
         OPC_LEAF,
         u"",
         1,
         VT_EMPTY,
         OPC_READABLE | OPC_WRITEABLE,
         {u"Alarmed", u"Coil", u"T0", u"T10", u"T5", u"Tx"}},
        {"data type", OPC_LEAF, u"", 1, VT_BOOL, 0, {u"Coil"}},
        {"empty branch", OPC_LEAF, u"", 2, VT_EMPTY, 0, {}},
        {"flat: own items first, then depth first",
         OPC_FLAT,
         u"",
         0,
         VT_EMPTY,
         0,
         {u"Dev1.Alarmed", u"Dev1.Coil", u"Dev1.Ro", u"Dev1.T0", u"Dev1.T10", u"Dev1.T5", u"Dev1.Tx", u"Dev1.F1.Deep",
          u"Dev1.F1.Other", u"Dev2.X"}},
        {"flat below a device", OPC_FLAT, u"*F1*", 1, VT_EMPTY, 0, {u"Dev1.F1.Deep", u"Dev1.F1.Other"}},
        {"flat alarm mode", OPC_FLAT, u"$$ALARM:*", 0, VT_EMPTY, 0, {u"Dev1.Alarmed", u"Dev1.F1.Deep"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the test because the handles exist only after SetUp; the position number of
        // a case is an index into this array.
        COPCBranchHandle* positions[] = {root, dev1, empty};
        auto e = Make(c.type, c.criteria, positions[c.position], c.vt, c.rights);
        ASSERT_TRUE(e);
        EXPECT_EQ(All(e.Get()), c.expected);
    }
}

TEST_F(EnumItemIDTest, NextSkipResetAndTheEnd)
{
    // Dev1 has seven visible leaves. Two are fetched, Skip passes over Ro, and the request for ten
    // gets the remaining four with S_FALSE. At the end, Next and Skip keep answering S_FALSE,
    // while a request for zero strings is a success that moves nothing.
    auto e = Make(OPC_LEAF, u"", dev1);
    EXPECT_EQ(Fetch(e.Get(), 0), (std::pair<HRESULT, Strings>{S_OK, {}}));
    EXPECT_EQ(Fetch(e.Get(), 2), (std::pair<HRESULT, Strings>{S_OK, {u"Alarmed", u"Coil"}}));
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(Fetch(e.Get(), 10), (std::pair<HRESULT, Strings>{S_FALSE, {u"T0", u"T10", u"T5", u"Tx"}}));
    EXPECT_EQ(Fetch(e.Get(), 1), (std::pair<HRESULT, Strings>{S_FALSE, {}}));
    EXPECT_EQ(e->Skip(1), S_FALSE);

    // Reset replays the same strings in the same order.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(All(e.Get()), kDev1Leaves);
    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping past the end is not undone: the seven strings are used up and the following fetch
    // finds nothing.
    EXPECT_EQ(e->Skip(20), S_FALSE);
    EXPECT_EQ(Fetch(e.Get(), 1).first, S_FALSE);

    // A null pceltFetched is accepted; a null array is not.
    EXPECT_EQ(e->Reset(), S_OK);
    LPOLESTR one = nullptr;
    EXPECT_EQ(e->Next(1, &one, nullptr), S_OK);
    EXPECT_EQ(CoTaskMemToWString(one), u"Alarmed");
    // A non-zero start value shows that the refused call still resets the count to 0.
    ULONG fetched = 7;
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    EXPECT_EQ(fetched, 0u);
}

TEST_F(EnumItemIDTest, ReplayWalksOnWhereItStopped)
{
    // Resetting after three strings must neither lose nor repeat any. The first three are
    // replayed, then the walk goes on with its fourth, Dev1.T0, up to a total of ten.
    auto e = Make(OPC_FLAT);
    EXPECT_EQ(Fetch(e.Get(), 3).second, (Strings{u"Dev1.Alarmed", u"Dev1.Coil", u"Dev1.Ro"}));
    EXPECT_EQ(e->Reset(), S_OK);
    const Strings all = All(e.Get());
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[3], u"Dev1.T0");
    EXPECT_EQ(all.back(), u"Dev2.X");
}

TEST_F(EnumItemIDTest, CloneStartsAtTheBeginningAndMovesAlone)
{
    // The original stands at T5 when it is cloned, yet the clone begins at T0. Fetching from the
    // clone leaves the original where it was, and a clone of a moved clone begins at the start
    // again.
    auto e = Make(OPC_LEAF, u"T*", dev1);
    EXPECT_EQ(Fetch(e.Get(), 2).second, (Strings{u"T0", u"T10"}));
    zrl::ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(Fetch(clone.Get(), 1).second, Strings{u"T0"});
    EXPECT_EQ(Fetch(e.Get(), 5), (std::pair<HRESULT, Strings>{S_FALSE, {u"T5", u"Tx"}}));
    zrl::ComPtr<IEnumString> cloneOfClone;
    ASSERT_EQ(clone->Clone(&cloneOfClone), S_OK);
    EXPECT_EQ(All(cloneOfClone.Get()), (Strings{u"T0", u"T10", u"T5", u"Tx"}));
    EXPECT_EQ(All(clone.Get()), (Strings{u"T10", u"T5", u"Tx"}));
    EXPECT_EQ(e->Clone(nullptr), E_INVALIDARG);
}

TEST_F(EnumItemIDTest, EachMethodCountsItsCallAlsoWhenItFails)
{
    // Next is called twice, once refused and once through All. Clone is also called twice, once
    // with a null pointer, so both count 2, while Skip and Reset count 1 each.
    auto e = Make(OPC_LEAF, u"", dev1);
    ULONG fetched = 0;
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_INVALIDARG);
    All(e.Get());
    e->Skip(1);
    e->Reset();
    e->Clone(nullptr);
    zrl::ComPtr<IEnumString> clone;
    e->Clone(&clone);
    EXPECT_EQ(host->counters[kStatEnumItemIDNext], 2u);
    EXPECT_EQ(host->counters[kStatEnumItemIDSkip], 1u);
    EXPECT_EQ(host->counters[kStatEnumItemIDReset], 1u);
    EXPECT_EQ(host->counters[kStatEnumItemIDClone], 2u);
}

TEST_F(EnumItemIDTest, SettersCheckTheirArguments)
{
    zrl::ComPtr<IOPCEnumItemIDInit> init;
    ASSERT_EQ(COPCEnumItemID::Create(&init), S_OK);
    ASSERT_EQ(init->SetNameSpace(nameSpace.Get()), S_OK);
    ASSERT_EQ(init->SetPosition(dev1), S_OK);
    ASSERT_EQ(init->SetBrowseFilterType(OPC_BRANCH), S_OK);
    // The OPC browse types run from 1 to 3, so 0 and 4 lie just outside the range. A refused value
    // must leave the earlier OPC_BRANCH in place, which the fetch of F1 below confirms; a leaf
    // walk would have returned Alarmed first.
    for (DWORD bad : {0u, 4u, 0xFFFFFFFFu})
        EXPECT_EQ(init->SetBrowseFilterType(bad), E_INVALIDARG);
    EXPECT_EQ(init->SetNameSpace(nullptr), E_INVALIDARG);
    EXPECT_EQ(init->SetFilterCriteria(nullptr), S_OK); // as empty
    LPOLESTR name = nullptr;
    ULONG fetched = 0;
    EXPECT_EQ(init->Next(1, &name, &fetched), S_OK); // still OPC_BRANCH
    EXPECT_EQ(CoTaskMemToWString(name), u"F1");

    // A flat namespace lists leaves whatever type is asked for.
    ns->flat = true;
    zrl::ComPtr<IOPCEnumItemIDInit> flat;
    ASSERT_EQ(COPCEnumItemID::Create(&flat), S_OK);
    ASSERT_EQ(flat->SetNameSpace(nameSpace.Get()), S_OK);
    ASSERT_EQ(flat->SetPosition(dev1), S_OK);
    EXPECT_EQ(flat->SetBrowseFilterType(OPC_BRANCH), S_OK);
    EXPECT_EQ(flat->SetBrowseFilterType(9), S_OK);
    zrl::ComPtr<IEnumString> strings;
    flat.As(strings);
    EXPECT_EQ(All(strings.Get()), kDev1Leaves);
}

TEST_F(EnumItemIDTest, SetterAfterFetchingStartsAFreshWalk)
{
    // Two interfaces of the same object are used here: one to change the filter, the other to
    // fetch. The change must discard both the position and the strings already collected, or
    // Alarmed and Coil would remain part of the enumeration.
    zrl::ComPtr<IOPCEnumItemIDInit> init;
    ASSERT_EQ(COPCEnumItemID::Create(&init), S_OK);
    ASSERT_EQ(init->SetNameSpace(nameSpace.Get()), S_OK);
    ASSERT_EQ(init->SetPosition(dev1), S_OK);
    ASSERT_EQ(init->SetBrowseFilterType(OPC_LEAF), S_OK);
    zrl::ComPtr<IEnumString> strings;
    init.As(strings);
    EXPECT_EQ(Fetch(strings.Get(), 2).second, (Strings{u"Alarmed", u"Coil"}));
    ASSERT_EQ(init->SetFilterCriteria(u"T*"), S_OK);
    EXPECT_EQ(All(strings.Get()), (Strings{u"T0", u"T10", u"T5", u"Tx"}));
}

TEST_F(EnumItemIDTest, NamespaceFailureEndsTheEnumerationQuietly)
{
    auto e = Make(OPC_FLAT);
    EXPECT_EQ(Fetch(e.Get(), 2).second, (Strings{u"Dev1.Alarmed", u"Dev1.Coil"}));
    // The failure is armed in the middle of the walk. The caller sees an ordinary S_FALSE with no
    // strings, not the E_FAIL from the namespace.
    ns->failItemIDs = true;
    EXPECT_EQ(Fetch(e.Get(), 3), (std::pair<HRESULT, Strings>{S_FALSE, {}}));
    ns->failItemIDs = false;
    EXPECT_EQ(Fetch(e.Get(), 1).first, S_FALSE); // the walk stays ended
    // Reset replays the two strings collected before the failure but does not resume the walk,
    // even though lookups work again.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(All(e.Get()), (Strings{u"Dev1.Alarmed", u"Dev1.Coil"}));
}

TEST_F(EnumItemIDTest, FailedCopyAnswersWhatWasCopied)
{
    auto e = Make(OPC_LEAF, u"", dev1);
    // Draining and resetting first leaves the strings already collected, so the next call
    // allocates just the copies for the caller and the second allocation is the copy of Coil.
    All(e.Get());
    e->Reset();
    std::array<LPOLESTR, 3> out{};
    ULONG fetched = 0;
    {
        zrl::ScopedAllocationFailure failSecond(2);
        EXPECT_EQ(e->Next(3, out.data(), &fetched), E_OUTOFMEMORY);
    }
    // The copy made before the failure stays with the caller, who must free it. The count of 1
    // tells how many entries are valid, and the failed slot is null.
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(CoTaskMemToWString(out[0]), u"Alarmed");
    EXPECT_EQ(out[1], nullptr);
}

TEST_F(EnumItemIDTest, StartPositionGivenBackByTheCreatorStaysUsable)
{
    // The server object gives its browse positions back when a new configuration comes,
    // while its client may still hold an enumerator made at one of them.
    COPCBranchHandle* position = nullptr;
    ASSERT_EQ(nameSpace->FindBranch(root, u"Dev1", &position), S_OK);
    auto e = Make(OPC_FLAT, u"", position);
    EXPECT_EQ(Fetch(e.Get(), 1).second, Strings{u"Dev1.Alarmed"});
    // The enumerator must hold its own reference to the start position, and so must a clone made
    // after this release. Below Dev1 there are nine visible items: the original has eight left
    // after one fetch, and the clone yields all nine.
    nameSpace->ReleaseBranchHandle(position);
    zrl::ComPtr<IEnumString> clone;
    ASSERT_EQ(e->Clone(&clone), S_OK);
    EXPECT_EQ(All(e.Get()).size(), 8u);
    EXPECT_EQ(All(clone.Get()).size(), 9u);
}

TEST_F(EnumItemIDTest, ConcurrentCallsShareOneWalk)
{
    auto e = Make(OPC_FLAT);
    // The threads take pairs from the same enumerator until one gets nothing. If two calls
    // advanced from the same position, strings would be repeated or lost and the sum would differ
    // from ten.
    std::atomic<std::size_t> total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (;;) {
                const std::size_t got = Fetch(e.Get(), 2).second.size();
                if (got == 0)
                    break;
                total += got;
            }
        });
    }
    // All threads must finish before the total is read, and before the enumerator they capture by
    // reference goes out of scope.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total.load(), 10u);
}

TEST_F(EnumItemIDTest, EveryReferenceIsGivenBackWhereverTheWalkStops)
{
    const LONG before = LiveHandles();
    for (DWORD type : {OPC_BRANCH, OPC_LEAF, OPC_FLAT}) {
        // The flat walk has ten strings, so stops from 0 to 11 cover an untouched enumerator, each
        // point inside the walk, its exact end and a request beyond it.
        for (ULONG stop = 0; stop <= 11; ++stop) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", stop after " << stop);
            auto e = Make(type);
            Fetch(e.Get(), stop);
            zrl::ComPtr<IEnumString> clone;
            ASSERT_EQ(e->Clone(&clone), S_OK);
            // The clone stops at a different place from the original, for example after 3 when the
            // original stopped after 7, and is released second. This shows that neither depends on
            // the other to give its handles back.
            Fetch(clone.Get(), stop / 2);
            e.Release();
            clone.Release();
            EXPECT_EQ(LiveHandles(), before);
        }
    }
}

} // namespace
