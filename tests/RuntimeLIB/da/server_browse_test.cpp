// The DA server object's view of the address space: the client's browse position, item IDs of
// names, the item-ID enumerator with its filters, the item properties, and the position's return
// to the root when a configuration is attached.
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "platform/opc/opc_props.h"

#include <atomic>

namespace datest {
namespace {

// Builds a char string for failure messages by casting each unit of the wide text to char, so it
// suits the plain ASCII names used here. A null pointer gives an empty string, because the loop
// tests the pointer before reading through it.
std::string Narrow(LPCWSTR text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text)
        out += static_cast<char>(*text);
    return out;
}

// The servers are in the failed state while this is set.
std::atomic<bool> g_failed{false};
// Makes the namespace a flat one while set when the store is created.
std::atomic<bool> g_flat{false};

// Takes its behaviour from COPCNameSpace and changes just the organization it reports. That one
// answer is what makes the server refuse position moves and hand names back as item IDs in
// AFlatNamespaceHasNoPositions.
class FlatNameSpace : public COPCNameSpace
{
public:
    HRESULT QueryOrganization(OPCNAMESPACETYPE* organization) override
    {
        if (organization == nullptr)
            return E_INVALIDARG;
        *organization = OPC_NS_FLAT;
        return S_OK;
    }
};

class BrowseStore : public TestStore
{
public:
    HRESULT CreateNameSpace(IOPCNameSpaceInternal** nameSpace) override
    {
        // The flag is read at the moment the namespace is made. A test that wants a flat one
        // therefore sets g_flat before Connect, and changing it later does not alter a namespace
        // that already exists.
        if (!g_flat.load())
            return TestStore::CreateNameSpace(nameSpace);
        *nameSpace = nullptr;
        // The local pointer keeps its own reference while QueryInterface adds one for the caller.
        // When the local goes out of scope, the caller's reference is the one that keeps the
        // object alive.
        zrl::ComPtr<zrl::ComObject<FlatNameSpace>> object;
        HRESULT hr = zrl::CreateObject(object);
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(IOPCNameSpaceInternal::kIID, reinterpret_cast<void**>(nameSpace));
        return hr;
    }
};

class BrowseComponent : public TestComponent
{
public:
    // The state field alone: an allocation failure that another suite of this process counted
    // must not fail these servers.
    HRESULT GetServerState(OPCSERVERSTATE* state) override
    {
        // The state is computed afresh on each call, so a test can switch g_failed on and off
        // around single calls on a server that is already connected.
        if (state == nullptr)
            return E_POINTER;
        *state = g_failed.load() ? OPC_STATUS_FAILED : GetStateField();
        return S_OK;
    }
    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        return zrl::CreateComInstance<BrowseStore>(nullptr, IOPCConfiguration::kIID, reinterpret_cast<void**>(store));
    }
};

class BrowseHost : public TestHost
{
public:
    HRESULT CreateComponent(DWORD, IOPCServerComponent** component) override
    {
        ++created;
        return zrl::CreateComInstance<BrowseComponent>(nullptr, IOPCServerComponent::kIID,
                                                       reinterpret_cast<void**>(component));
    }
};

class ServerBrowseTest : public DAStackTest
{
protected:
    void SetUp() override
    {
        DAStackTest::SetUp();
        // The host made by the base SetUp is destroyed before its replacement is constructed.
        // Assigning the new one directly would have both alive for a moment, since make_unique
        // runs before the old object is deleted.
        host.reset();
        host = std::make_unique<BrowseHost>();
        g_failed = false;
    }
    void TearDown() override
    {
        g_failed = false;
        // g_flat is cleared here and not in SetUp, so a test that sets it cannot pass a flat
        // namespace on to the next one in the same process.
        g_flat = false;
        // The interface pointers go before the base TearDown, so that this fixture holds no
        // reference to the server while the rest is taken down.
        browse.Release();
        internal.Release();
        server.Release();
        DAStackTest::TearDown();
    }

    // A client whose address space also holds Line1.Cell.Speed.
    void Connect()
    {
        server = NewClient();
        ASSERT_TRUE(server);
        ASSERT_EQ(server.As(browse), S_OK);
        ASSERT_EQ(server.As(internal), S_OK);
        // With the flat namespace the pointers are ready at this point, and the branch work below
        // is skipped because the flat test looks up no branches.
        if (g_flat.load())
            return;
        zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
        ASSERT_EQ(internal->GetNameSpace(&nameSpace), S_OK);
        zrl::ComPtr<IOPCNameSpaceLoader> loader;
        ASSERT_EQ(nameSpace.As(loader), S_OK);
        zrl::ComPtr<IOPCBranchElement> line;
        // Line1 is already in the address space the store loads. Cell is added beneath it and
        // Speed beneath Cell, which gives the tests a second level to move into and a leaf that
        // OPC_FLAT finds two levels below the root.
        ASSERT_EQ(loader->GetBranchElementByItemID(u"Line1", &line), S_OK);
        auto cell = AddFolder(line.Get(), u"Cell");
        AddTag(cell.Get(), u"Speed", VT_R4);
    }

    HRESULT ItemID(LPCWSTR name, std::u16string* id)
    {
        LPWSTR text = nullptr;
        // The text is taken whatever the result, so id is overwritten on failure too. The table in
        // GetItemIDJoinsTheNamesWithDots relies on this: a refused name has to turn "<unset>" into
        // an empty string.
        const HRESULT hr = browse->GetItemID(const_cast<LPWSTR>(name), &text);
        *id = Take(text);
        return hr;
    }

    // The item ID of the browse position.
    std::u16string Position()
    {
        std::u16string id = u"<failed>";
        // GetItemID with an empty name answers the position itself: "Line1.Cell" when the client
        // stands there, and an empty string at the root. The query moves nothing, so it can be put
        // between moves.
        EXPECT_EQ(ItemID(u"", &id), S_OK);
        return id;
    }

    HRESULT Move(OPCBROWSEDIRECTION direction, LPCWSTR name) { return browse->ChangeBrowsePosition(direction, name); }

    struct Listing
    {
        HRESULT hr = E_FAIL;
        std::vector<std::u16string> names;
    };

    // Runs one browse and drains its enumerator into a vector, keeping the result of the browse
    // call itself and not that of the last Next. The defaults mean no name pattern, no data type
    // and no access rights to filter by.
    Listing List(OPCBROWSETYPE type, LPCWSTR criteria = u"", VARTYPE vt = VT_EMPTY, DWORD rights = 0)
    {
        Listing listing;
        zrl::ComPtr<IEnumString> enumerator;
        listing.hr = browse->BrowseOPCItemIDs(type, criteria, vt, rights, &enumerator);
        // S_FALSE is a success code, so an empty listing goes past this branch and must still come
        // with an enumerator. A real failure must leave the out pointer null.
        if (FAILED(listing.hr)) {
            EXPECT_FALSE(enumerator);
            return listing;
        }
        EXPECT_TRUE(enumerator);
        if (!enumerator)
            return listing;
        for (;;) {
            LPOLESTR text = nullptr;
            ULONG fetched = 0;
            const HRESULT hr = enumerator->Next(1, &text, &fetched);
            // Next signals the end with nothing fetched. A string that arrives together with a
            // result other than S_OK is still stored first, and the loop ends after it.
            if (fetched == 0)
                break;
            listing.names.push_back(Take(text));
            if (hr != S_OK)
                break;
        }
        return listing;
    }

    zrl::ComPtr<IOPCServer> server;
    zrl::ComPtr<IOPCBrowseServerAddressSpace> browse;
    zrl::ComPtr<IOPCInternalServer> internal;
};

using Names = std::vector<std::u16string>;

TEST_F(ServerBrowseTest, ChangeBrowsePositionMovesUpDownAndTo)
{
    Connect();
    // Starts as the opposite of the expected answer, so the check below passes only if the call
    // really wrote the value.
    OPCNAMESPACETYPE organization = OPC_NS_FLAT;
    EXPECT_EQ(browse->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_HIERARCHIAL);
    EXPECT_EQ(browse->QueryOrganization(nullptr), E_INVALIDARG);

    EXPECT_EQ(Position(), u"");
    // The root has no parent, so Up fails with E_FAIL. An argument that names no valid target gets
    // E_INVALIDARG instead, as the table below shows.
    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), E_FAIL);
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Line1"), S_OK);
    EXPECT_EQ(Position(), u"Line1");
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Cell"), S_OK);
    EXPECT_EQ(Position(), u"Line1.Cell");

    // Refused moves leave the position where it is.
    struct Refused
    {
        OPCBROWSEDIRECTION direction;
        LPCWSTR name;
    };
    // Each entry is tried from Line1.Cell. Speed does exist there, but it is an item and not a
    // branch, and Poll exists at the root, where Down from here does not look.
    const Refused refused[] = {
        {OPC_BROWSE_DOWN, u"Speed"},    // an item
        {OPC_BROWSE_DOWN, u"Nope"},     // no such branch
        {OPC_BROWSE_DOWN, u"Poll"},     // not below the position
        {OPC_BROWSE_DOWN, nullptr},     //
        {OPC_BROWSE_TO, u"Line1.Temp"}, // an item
        {OPC_BROWSE_TO, u"Line1.Nope"}, //
        {OPC_BROWSE_TO, nullptr},       //
        {static_cast<OPCBROWSEDIRECTION>(7), u"Line1"},
    };
    for (const Refused& r : refused) {
        EXPECT_EQ(Move(r.direction, r.name), E_INVALIDARG) << static_cast<int>(r.direction);
        // Checked after each attempt and not once at the end, so the message points to the entry
        // that moved the position, and the next entry still starts from Line1.Cell.
        EXPECT_EQ(Position(), u"Line1.Cell");
    }

    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), S_OK);
    EXPECT_EQ(Position(), u"Line1");
    EXPECT_EQ(Move(OPC_BROWSE_TO, u"Poll"), S_OK);
    EXPECT_EQ(Position(), u"Poll");
    EXPECT_EQ(Move(OPC_BROWSE_TO, u"Line1.Cell"), S_OK);
    EXPECT_EQ(Position(), u"Line1.Cell");
    // Up from a direct move goes to the parent.
    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), S_OK);
    EXPECT_EQ(Position(), u"Line1");
    EXPECT_EQ(Move(OPC_BROWSE_TO, u"Line1.Cell"), S_OK);
    // An empty name is a valid target for OPC_BROWSE_TO and means the root, while a null name was
    // refused above.
    EXPECT_EQ(Move(OPC_BROWSE_TO, u""), S_OK);
    EXPECT_EQ(Position(), u"");
    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), E_FAIL);
    // Refused moves count too: three calls before the table, eight from it and seven after it make
    // 18. The GetItemID calls behind Position do not add to this counter.
    EXPECT_EQ(Counter(14), 18u);
}

// The three moves would succeed on a running server from Line1, so their E_FAIL comes from the
// state alone. GetItemID keeps working in that state, which lets Position confirm that nothing
// moved.
TEST_F(ServerBrowseTest, ChangeBrowsePositionFailsWhileTheServerIsFailed)
{
    Connect();
    ASSERT_EQ(Move(OPC_BROWSE_DOWN, u"Line1"), S_OK);
    g_failed = true;
    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), E_FAIL);
    EXPECT_EQ(Move(OPC_BROWSE_TO, u""), E_FAIL);
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Cell"), E_FAIL);
    EXPECT_EQ(Position(), u"Line1");
    g_failed = false;
    // Down to Cell works only from Line1, so this success also shows that the refused moves left
    // the position usable.
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Cell"), S_OK);
}

TEST_F(ServerBrowseTest, GetItemIDJoinsTheNamesWithDots)
{
    Connect();
    struct Case
    {
        LPCWSTR position;
        LPCWSTR name;
        HRESULT hr;
        LPCWSTR id;
    };
    // A name is accepted if it fits below the position or is a full item ID by itself. From Line1,
    // "Temp" gives "Line1.Temp" by the first way and "Poll.A" stays as it is by the second. "Temp"
    // from the root fits neither and is refused.
    const Case cases[] = {
        {u"", u"Line1", S_OK, u"Line1"},
        {u"", u"Line1.Temp", S_OK, u"Line1.Temp"}, // already fully qualified
        {u"", u"Temp", E_INVALIDARG, u""},
        {u"Line1", u"Temp", S_OK, u"Line1.Temp"},
        {u"Line1", u"Cell", S_OK, u"Line1.Cell"},
        {u"Line1", u"Poll.A", S_OK, u"Poll.A"},
        {u"Line1", u"Poll", E_INVALIDARG, u""}, // a branch elsewhere is not an item ID
        {u"Line1.Cell", u"Speed", S_OK, u"Line1.Cell.Speed"},
        {u"Line1.Cell", u"", S_OK, u"Line1.Cell"},
        {u"Line1.Cell", nullptr, S_OK, u"Line1.Cell"},
    };
    for (const Case& c : cases) {
        // A direct move makes each row independent of the one before, because OPC_BROWSE_TO does
        // not start from the current position. An empty position stands for the root.
        ASSERT_EQ(Move(OPC_BROWSE_TO, c.position), S_OK);
        std::u16string id = u"<unset>";
        EXPECT_EQ(ItemID(c.name, &id), c.hr) << Narrow(c.name != nullptr ? c.name : u"(null)");
        EXPECT_EQ(id, c.id);
    }
    EXPECT_EQ(browse->GetItemID(const_cast<LPWSTR>(u"Temp"), nullptr), E_INVALIDARG);
}

TEST_F(ServerBrowseTest, BrowseOPCItemIDsListsWhatTheFiltersPass)
{
    Connect();
    struct Case
    {
        LPCWSTR position;
        OPCBROWSETYPE type;
        LPCWSTR criteria;
        VARTYPE vt;
        DWORD rights;
        HRESULT hr;
        Names names;
    };
    // For OPC_BRANCH and OPC_LEAF the names are relative to the position, while OPC_FLAT gives
    // full item IDs from all levels below it. The pattern is matched against the form that is
    // returned: "?o*" picks Count by its second letter, and "*.S*" needs the dot inside
    // "Line1.Cell.Speed".
    const Case cases[] = {
        {u"", OPC_BRANCH, u"", VT_EMPTY, 0, S_OK, {u"Line1", u"Poll", u"Quiet"}},
        {u"", OPC_BRANCH, u"P*", VT_EMPTY, 0, S_OK, {u"Line1", u"Poll", u"Quiet"}}, // branches are not filtered
        {u"", OPC_LEAF, u"", VT_EMPTY, 0, S_FALSE, {}},
        {u"Line1", OPC_LEAF, u"", VT_EMPTY, 0, S_OK, {u"Count", u"Flag", u"Temp"}},
        {u"Line1", OPC_LEAF, u"?o*", VT_EMPTY, 0, S_OK, {u"Count"}},
        {u"Line1", OPC_LEAF, u"", VT_BOOL, 0, S_OK, {u"Flag"}},
        {u"Line1", OPC_LEAF, u"", VT_EMPTY, OPC_WRITEABLE, S_OK, {u"Flag", u"Temp"}},
        {u"Line1", OPC_LEAF, u"X*", VT_EMPTY, 0, S_FALSE, {}},
        {u"Line1", OPC_BRANCH, u"", VT_EMPTY, 0, S_OK, {u"Cell"}},
        {u"Line1",
         OPC_FLAT,
         u"",
         VT_EMPTY,
         0,
         S_OK,
         {u"Line1.Count", u"Line1.Flag", u"Line1.Temp", u"Line1.Cell.Speed"}},
        {u"Line1", OPC_FLAT, u"*.S*", VT_EMPTY, 0, S_OK, {u"Line1.Cell.Speed"}},
        {u"Line1.Cell", OPC_BRANCH, u"", VT_EMPTY, 0, S_FALSE, {}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Move(OPC_BROWSE_TO, c.position), S_OK);
        const Listing listing = List(c.type, c.criteria, c.vt, c.rights);
        EXPECT_EQ(listing.hr, c.hr) << Narrow(c.position) << " " << c.type;
        EXPECT_EQ(listing.names, c.names) << Narrow(c.position) << " " << c.type;
    }
    EXPECT_EQ(List(static_cast<OPCBROWSETYPE>(9)).hr, E_INVALIDARG);
    EXPECT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, nullptr), E_INVALIDARG);
    // Twelve rows plus the two refused calls make 14. BrowseAccessPaths comes after the check and
    // is not part of the number.
    EXPECT_EQ(Counter(15), 14u);
    zrl::ComPtr<IEnumString> paths;
    EXPECT_EQ(browse->BrowseAccessPaths(u"Line1.Temp", &paths), E_NOTIMPL);
    EXPECT_FALSE(paths);
}

TEST_F(ServerBrowseTest, AFlatNamespaceHasNoPositions)
{
    // Must be set before Connect, which brings up the store that reads it. Line1 below is refused
    // with E_FAIL, the result for a namespace without positions, and not with the E_INVALIDARG of
    // an unknown branch.
    g_flat = true;
    Connect();
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    EXPECT_EQ(browse->QueryOrganization(&organization), S_OK);
    EXPECT_EQ(organization, OPC_NS_FLAT);
    EXPECT_EQ(Move(OPC_BROWSE_DOWN, u"Line1"), E_FAIL);
    EXPECT_EQ(Move(OPC_BROWSE_TO, u""), E_FAIL);
    // Every name is its own item ID there.
    std::u16string id;
    // The name does not exist in the address space and is still returned unchanged, so a
    // successful GetItemID on a flat namespace says nothing about whether the item exists.
    EXPECT_EQ(ItemID(u"Anything.At.All", &id), S_OK);
    EXPECT_EQ(id, u"Anything.At.All");
}

// Attaches the store the server already uses a second time. The position must go back to the root
// even so, because the reset follows from SetConfiguration itself and not from a change of store.
TEST_F(ServerBrowseTest, ANewConfigurationPutsThePositionBackAtTheRoot)
{
    Connect();
    ASSERT_EQ(Move(OPC_BROWSE_TO, u"Line1.Cell"), S_OK);
    // Up from Line1.Cell leaves the client at Line1, so the enumerator made next lists the leaves
    // of Line1 and there is a position below the root to be reset.
    ASSERT_EQ(Move(OPC_BROWSE_UP, nullptr), S_OK);
    // An enumerator made at the old position outlives the reset.
    zrl::ComPtr<IEnumString> old;
    ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_LEAF, u"", VT_EMPTY, 0, &old), S_OK);

    zrl::ComPtr<IOPCConfiguration> store;
    ASSERT_EQ(internal->GetConfiguration(&store), S_OK);
    zrl::ComPtr<DAObject> da = DA();
    ASSERT_TRUE(da);
    EXPECT_EQ(da->SetConfiguration(store.Get()), S_OK);
    EXPECT_EQ(Position(), u"");
    EXPECT_EQ(Move(OPC_BROWSE_UP, nullptr), E_FAIL);
    // The root itself counts as one level, so a depth of 1 means that nothing is left above it of
    // the old path.
    EXPECT_EQ(static_cast<COPCInternalServer*>(internal.Get())->GetBrowseDepth(), 1u);

    Names names;
    for (;;) {
        LPOLESTR text = nullptr;
        ULONG fetched = 0;
        old->Next(1, &text, &fetched);
        if (fetched == 0)
            break;
        names.push_back(Take(text));
    }
    // These are the leaves of Line1, although the position is now the root, which has no leaves of
    // its own. The enumerator keeps to the listing made when it was created.
    EXPECT_EQ(names, (Names{u"Count", u"Flag", u"Temp"}));
}

// Puts each question to the server object and then directly to its namespace, and compares the
// results field by field. The expected values are thus not written down here, and a change in the
// namespace's properties does not break the test.
TEST_F(ServerBrowseTest, PropertyQueriesAnswerWhatTheNamespaceAnswers)
{
    Connect();
    zrl::ComPtr<IOPCItemProperties> properties;
    ASSERT_EQ(server.As(properties), S_OK);
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    ASSERT_EQ(internal->GetNameSpace(&nameSpace), S_OK);

    // One known item, one unknown name and the empty ID, so that error results are compared as
    // well as the successful one.
    for (LPCWSTR id : {u"Line1.Temp", u"Line1.Nope", u""}) {
        DWORD count = 0, direct = 0;
        DWORD* ids = nullptr;
        DWORD* directIDs = nullptr;
        LPWSTR* texts = nullptr;
        LPWSTR* directTexts = nullptr;
        VARTYPE* types = nullptr;
        VARTYPE* directTypes = nullptr;
        const HRESULT hr = properties->QueryAvailableProperties(const_cast<LPWSTR>(id), &count, &ids, &texts, &types);
        EXPECT_EQ(hr, nameSpace->QueryAvailableProperties(id, &direct, &directIDs, &directTexts, &directTypes));
        // Has to be a fatal check, because the loop below indexes the arrays of both answers with
        // the one count.
        ASSERT_EQ(count, direct);
        for (DWORD i = 0; i < count; ++i) {
            EXPECT_EQ(ids[i], directIDs[i]);
            EXPECT_EQ(types[i], directTypes[i]);
            EXPECT_EQ(Take(texts[i]), Take(directTexts[i]));
        }
        // Two empty answers would also be equal, so a success must list at least one property.
        if (SUCCEEDED(hr)) {
            EXPECT_GT(count, 0u);
        }
        // The strings were taken in the loop, so what is left are the arrays that held them. After
        // a failed query the pointers may still be null, which CoTaskMemFree accepts.
        for (void* p : {static_cast<void*>(ids), static_cast<void*>(directIDs), static_cast<void*>(texts),
                        static_cast<void*>(directTexts), static_cast<void*>(types), static_cast<void*>(directTypes)})
            CoTaskMemFree(p);
    }

    DWORD wanted[] = {OPC_PROPERTY_DATATYPE, 5000};
    LPWSTR* newIDs = nullptr;
    HRESULT* errors = nullptr;
    LPWSTR* directIDs = nullptr;
    HRESULT* directErrors = nullptr;
    const HRESULT hr = properties->LookupItemIDs(const_cast<LPWSTR>(u"Line1.Temp"), 2, wanted, &newIDs, &errors);
    EXPECT_EQ(hr, nameSpace->LookupItemIDs(u"Line1.Temp", 2, wanted, &directIDs, &directErrors));
    ASSERT_NE(errors, nullptr);
    for (DWORD i = 0; i < 2; ++i) {
        EXPECT_EQ(errors[i], directErrors[i]);
        EXPECT_EQ(Take(newIDs[i]), Take(directIDs[i]));
    }
    for (void* p : {static_cast<void*>(newIDs), static_cast<void*>(errors), static_cast<void*>(directIDs),
                    static_cast<void*>(directErrors)})
        CoTaskMemFree(p);
    // A count of zero is refused, yet the call is counted, which is why Counter(26) below is 2.
    // Counter(24) is 3 for the three IDs, since questions put directly to the namespace are not
    // counted.
    EXPECT_EQ(properties->LookupItemIDs(const_cast<LPWSTR>(u"Line1.Temp"), 0, wanted, &newIDs, &errors), E_INVALIDARG);
    EXPECT_EQ(Counter(24), 3u);
    EXPECT_EQ(Counter(26), 2u);
}

TEST_F(ServerBrowseTest, GetItemPropertiesRefusesBadArguments)
{
    Connect();
    zrl::ComPtr<IOPCItemProperties> properties;
    ASSERT_EQ(server.As(properties), S_OK);
    DWORD ids[] = {OPC_PROPERTY_DATATYPE};
    // Both out pointers start as non-null values that must not be used. Finding them null after
    // the refused call proves that the method clears them before it returns an error.
    VARIANT* data = reinterpret_cast<VARIANT*>(&ids);
    HRESULT* errors = reinterpret_cast<HRESULT*>(&ids);
    EXPECT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Temp"), 0, ids, &data, &errors), E_INVALIDARG);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(properties->GetItemProperties(nullptr, 1, ids, &data, &errors), E_INVALIDARG);
    EXPECT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Temp"), 1, nullptr, &data, &errors),
              E_INVALIDARG);
    // An empty ID passes the argument check and is judged as an item ID, so its error differs from
    // the E_INVALIDARG for a null one.
    EXPECT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u""), 1, ids, &data, &errors), OPC_E_INVALIDITEMID);
    // Taken just before the call whose arguments are well formed. That call gets further than the
    // refused ones, so an unchanged count afterwards shows that its failure path cleans up.
    const DWORD groups = GroupCount(server.Get());
    // What the namespace says of the ID, and no group left behind.
    const HRESULT unknown = properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Nope"), 1, ids, &data, &errors);
    EXPECT_TRUE(unknown == OPC_E_UNKNOWNITEMID || unknown == OPC_E_INVALIDITEMID) << std::hex << unknown;
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(GroupCount(server.Get()), groups);
    EXPECT_EQ(Counter(25), 5u);
}

} // namespace
} // namespace datest
