// The item property table and the namespace's property operations over a small tree: folder F
// with data tags R8 (VT_R8), I4 (VT_I4) and Stat (VT_I4, read-only), and a plain tag Plain.
#include "RuntimeLIB/addressspace/OPCItemProperties.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/db/text.h"
#include "platform/opc/opc_props.h"
#include "tests/RuntimeLIB/addressspace/namespace_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace nstest;

// Reads bstrVal without checking vt, so the variant must hold a VT_BSTR. The text is copied and
// the variant keeps its own string, which the caller still has to clear.
std::u16string BstrOf(const VARIANT& v)
{
    return std::u16string(zrl::BstrView(v.bstrVal));
}

// A parsed item ID whose handles go back to the namespace at the end of the scope.
struct Parsed
{
    // The parse runs in the constructor, where ASSERT_EQ cannot be used, so its result is kept in
    // hr and each test checks that before touching leaf.
    Parsed(IOPCNameSpaceInternal* nameSpace, const std::u16string& itemID) : ns(nameSpace)
    {
        hr = ns->ParseItemPath(itemID.c_str(), &count, &path, &leaf);
    }
    ~Parsed()
    {
        // Both releases run whatever hr says. If the parse stored nothing, they get the initial
        // null pointers and a count of 0.
        ns->ReleaseLeafHandle(leaf);
        ns->ReleasePath(count, path);
    }
    // A copy would release the same handles a second time, so copying is ruled out.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;

    IOPCNameSpaceInternal* ns;
    HRESULT hr = E_FAIL;
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
};

// The answer of one QueryAvailableProperties call, held in containers that outlive the COM arrays.
// The three vectors run in parallel: index i describes the same property in each.
struct Available
{
    HRESULT hr = E_FAIL;
    std::vector<DWORD> ids;
    std::vector<VARTYPE> types;
    std::vector<std::u16string> descriptions;
};

// Frees what a record points to, but not the record itself, which may sit inside a larger array.
// That lets the Browse test use it on the record embedded in each OPCBROWSEELEMENT.
void FreeProperties(OPCITEMPROPERTIES& record)
{
    for (DWORD p = 0; p < record.dwNumProperties; ++p) {
        OPCITEMPROPERTY& property = record.pItemProperties[p];
        CoTaskMemFree(property.szItemID);
        CoTaskMemFree(property.szDescription);
        // The value may own a BSTR, which has to be freed before the array holding the variant
        // goes.
        VariantClear(&property.vValue);
    }
    CoTaskMemFree(record.pItemProperties);
}

// Frees the whole answer of GetProperties. The count must be the number of items passed to that
// call, because the array does not carry its own length. A null array is accepted and skips the
// loop.
void FreeRecords(DWORD count, OPCITEMPROPERTIES* records)
{
    for (DWORD i = 0; records != nullptr && i < count; ++i)
        FreeProperties(records[i]);
    CoTaskMemFree(records);
}

// A leaf whose record decides its rights, the way the sensor's inspection-statistics items are
// read-only whatever the configuration says.
class ReadOnlyTag : public COPCDataTag
{
public:
    DWORD GetObjectAccessRights() override { return OPC_READABLE; }
};

// Answers no access rights for its items.
class NoRightsNameSpace : public TestNameSpace
{
public:
    HRESULT GetItemRefAccessRights(OPCNODEREF, DWORD*) override { return E_ACCESSDENIED; }
};

// Builds a fresh namespace for each test, so one test may change tags or settings without
// affecting another. The folder is kept as a member so that a test can reach the tags again and
// change them.
class PropertiesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ns = MakeNameSpace(FALSE);
        auto root = RootOf(ns.Get());
        folder = AddFolder(root.Get(), u"F");
        AddTag(folder.Get(), u"R8")->SetDataType(0, VT_R8);
        AddTag(folder.Get(), u"I4")->SetDataType(0, VT_I4);
        auto stat = AddTag<ReadOnlyTag>(folder.Get(), u"Stat");
        stat->SetDataType(0, VT_I4);
        stat->SetAccessRights(3); // the record's own answer wins
        AddTag<COPCTag>(folder.Get(), u"Plain");
    }

    // Copies the three returned arrays into an Available and frees them, so callers have nothing
    // to release. On a refused item the count is 0, the vectors stay empty, and freeing the null
    // arrays does nothing.
    Available Query(const std::u16string& itemID)
    {
        Available a;
        DWORD count = 0;
        DWORD* ids = nullptr;
        LPWSTR* descriptions = nullptr;
        VARTYPE* types = nullptr;
        a.hr = ns->QueryAvailableProperties(itemID.c_str(), &count, &ids, &descriptions, &types);
        for (DWORD i = 0; i < count; ++i) {
            a.ids.push_back(ids[i]);
            a.types.push_back(types[i]);
            // Take copies the text and frees it, so only the array that held the pointers is left
            // to free below.
            a.descriptions.push_back(Take(descriptions[i]));
        }
        CoTaskMemFree(ids);
        CoTaskMemFree(descriptions);
        CoTaskMemFree(types);
        return a;
    }

    NameSpacePtr ns;
    zrl::ComPtr<IOPCBranchElement> folder;
};

TEST(PropertyTable, EntriesOrderAndDuplicates)
{
    // The instance counter is shared by all namespaces in the process, so the test compares
    // differences instead of absolute numbers. The inner block destroys the namespace before the
    // last comparison, which shows that the table frees its entries.
    const LONG liveBefore = COPCPropertyDef::GetInstanceCount();
    {
        NameSpacePtr ns = MakeNameSpace(TRUE);
        DWORD count = 0;
        ASSERT_EQ(ns->GetPropertyCount(&count), S_OK);
        EXPECT_EQ(count, 45u);
        EXPECT_EQ(COPCPropertyDef::GetInstanceCount(), liveBefore + 45);

        const COPCPropertyDef* entry = nullptr;
        ASSERT_TRUE(ns->FindPropertyByName(u"ItemEUInfo", &entry));
        EXPECT_EQ(entry->propertyID, 8u);
        EXPECT_EQ(entry->dataType, VT_ARRAY | VT_BSTR);
        ASSERT_TRUE(ns->FindPropertyByID(202, &entry));
        EXPECT_EQ(entry->name, u"BkColor");
        EXPECT_EQ(entry->description, u"Current background Color");
        EXPECT_EQ(entry->accessRights, OPC_READABLE);
        // Both lookups accept a null result pointer when the caller only wants to know whether an
        // entry exists.
        EXPECT_FALSE(ns->FindPropertyByID(5004, nullptr));
        EXPECT_FALSE(ns->FindPropertyByName(u"highEU", nullptr)); // names compare exactly

        DWORD id = 0;
        EXPECT_EQ(ns->FindPropertyIDByName(u"DataExpired", &id), S_OK);
        EXPECT_EQ(id, 5008u);
        EXPECT_EQ(ns->FindPropertyIDByName(u"Nothing", &id), E_FAIL);
        std::u16string name;
        EXPECT_EQ(ns->GetPropertyName(9999, name), OPC_E_INVALID_PID);

        // A taken short name is refused even with a new ID, and a taken ID with a new name.
        EXPECT_EQ(ns->AddProperty(u"HighEU", 9000, VT_R8, u"x"), E_FAIL);
        EXPECT_EQ(ns->AddProperty(u"Fresh", 102, VT_R8, u"x"), E_FAIL);
        // Taken just before the forced failure, so that exactly one more out-of-memory report can
        // be expected from it.
        const LONG failures = GetOutOfMemoryCount();
        {
            // Makes the first allocation in this block fail. The block ends before the next
            // AddPropertyEx call, which then runs with normal allocation.
            zrl::ScopedAllocationFailure fail(1);
            EXPECT_EQ(ns->AddProperty(u"Fresh", 9000, VT_R8, u"x"), E_OUTOFMEMORY);
        }
        EXPECT_EQ(GetOutOfMemoryCount(), failures + 1);
        // Reuses the name and ID of the failed attempt. It succeeds only if that attempt left
        // neither of them registered, and the count then goes from 45 to 46.
        EXPECT_EQ(ns->AddPropertyEx(u"Fresh", 9000, VT_R8, u"x", 3), S_OK);
        ns->GetPropertyCount(&count);
        EXPECT_EQ(count, 46u);
        // The table is built once: building it again stops at the first entry.
        EXPECT_EQ(ns->InitItemProperties(), E_FAIL);
    }
    EXPECT_EQ(COPCPropertyDef::GetInstanceCount(), liveBefore);
}

TEST_F(PropertiesTest, QueryAvailableProperties)
{
    const Available plain = Query(u"F.Plain");
    ASSERT_EQ(plain.hr, S_OK);
    // IDs come back in ascending order. These eleven are what an item has without any data tag
    // behaviour, and the R8 list below is the same eleven plus fifteen from the tag, 26 in all.
    EXPECT_EQ(plain.ids, (std::vector<DWORD>{1, 2, 3, 4, 5, 6, 5000, 5001, 5002, 5003, 5008}));
    ASSERT_EQ(plain.types.size(), 11u);
    // Index 1 is property ID 2, because the arrays are parallel and sorted by ID.
    EXPECT_EQ(plain.types[1], VT_R8); // "Value" has the item's type, not the table's VT_EMPTY
    EXPECT_EQ(plain.types[3], VT_DATE);
    EXPECT_EQ(plain.descriptions[0], u"Item Canonical Data Type");
    EXPECT_EQ(plain.descriptions[10], u"Data Expired");

    // The data tag adds what its node supports, by its type; names are not case-sensitive here.
    const Available r8 = Query(u"f.r8");
    ASSERT_EQ(r8.hr, S_OK);
    EXPECT_EQ(r8.ids, (std::vector<DWORD>{1,   2,   3,   4,   5,   6,   100, 101, 102,  103,  104,  105,  108,
                                          200, 201, 202, 203, 204, 205, 206, 207, 5000, 5001, 5002, 5003, 5008}));
    const Available i4 = Query(u"F.I4");
    // Property 102 is in the R8 list above but must be absent here, since the set depends on the
    // tag's data type and not only on its class.
    EXPECT_EQ(std::count(i4.ids.begin(), i4.ids.end(), 102u), 0);
    EXPECT_EQ(i4.types[1], VT_I4);

    // A property has no properties; an unknown item is refused.
    const Available property = Query(u"F.R8.HighEU");
    EXPECT_EQ(property.hr, S_OK);
    EXPECT_TRUE(property.ids.empty());
    EXPECT_EQ(Query(u"F.Nope").hr, OPC_E_INVALIDITEMID);

    // The outputs start with junk values that are never dereferenced. Finding 0 and null
    // afterwards shows that the call clears them even when it rejects its arguments, so a caller
    // may free them without looking at the result.
    DWORD count = 7;
    DWORD* ids = reinterpret_cast<DWORD*>(1);
    VARTYPE* types = reinterpret_cast<VARTYPE*>(1);
    EXPECT_EQ(ns->QueryAvailableProperties(u"F.R8", &count, &ids, nullptr, &types), E_INVALIDARG);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(types, nullptr);
}

TEST_F(PropertiesTest, LookupItemIDsUsesTheCallersText)
{
    // Mixes available, unavailable and unknown IDs. One bad entry turns the overall result into
    // S_FALSE, while each entry reports its own outcome at the same index.
    const DWORD wanted[] = {1, 100, 9999, 102, 5000};
    LPWSTR* itemIDs = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(ns->LookupItemIDs(u"f.i4", 5, wanted, &itemIDs, &errors), S_FALSE);
    // ID 1 is a property the item has, yet this operation gives no item ID for it, unlike
    // GetProperties, which names it as F.R8.DataType. ID 102 is refused because an integer tag
    // lacks it, and 9999 because the table does not know it.
    const HRESULT expected[] = {OPC_E_INVALID_PID, S_OK, OPC_E_INVALID_PID, OPC_E_INVALID_PID, S_OK};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(errors[i], expected[i]) << "entry " << i;
    EXPECT_EQ(itemIDs[0], nullptr);
    // The item part keeps the caller's lower case and only the property name comes from the table.
    // GetProperties differs: it builds the item part from the address space.
    EXPECT_EQ(Take(itemIDs[1]), u"f.i4.EUUnits");
    EXPECT_EQ(itemIDs[2], nullptr);
    EXPECT_EQ(Take(itemIDs[4]), u"f.i4.ItemID");
    CoTaskMemFree(itemIDs);
    CoTaskMemFree(errors);

    const DWORD one[] = {101};
    ASSERT_EQ(ns->LookupItemIDs(u"F.R8", 1, one, &itemIDs, &errors), S_OK);
    EXPECT_EQ(Take(itemIDs[0]), u"F.R8.Description");
    CoTaskMemFree(itemIDs);
    CoTaskMemFree(errors);

    // A property leaf has no properties to look up.
    ASSERT_EQ(ns->LookupItemIDs(u"F.R8.HighEU", 1, one, &itemIDs, &errors), S_FALSE);
    EXPECT_EQ(errors[0], OPC_E_INVALID_PID);
    CoTaskMemFree(itemIDs);
    CoTaskMemFree(errors);

    // An empty request is an argument error, not a success with empty arrays.
    EXPECT_EQ(ns->LookupItemIDs(u"F.R8", 0, one, &itemIDs, &errors), E_INVALIDARG);
    EXPECT_EQ(ns->LookupItemIDs(u"F.R8", 1, nullptr, &itemIDs, &errors), E_INVALIDARG);
    EXPECT_EQ(ns->LookupItemIDs(u"F.Nope", 1, one, &itemIDs, &errors), OPC_E_INVALIDITEMID);
    // Both variables still held the addresses of arrays freed above, so null here shows that
    // failing calls reset them and leave nothing for the caller to free.
    EXPECT_EQ(itemIDs, nullptr);
    EXPECT_EQ(errors, nullptr);
}

TEST_F(PropertiesTest, LeafPropertyValues)
{
    // One row per lookup. A non-null text selects a string comparison, otherwise vt selects a
    // numeric one, and a VT_EMPTY row checks the result code and the type alone.
    struct Case
    {
        const char16_t* item;
        DWORD id;
        HRESULT hr;
        VARTYPE vt;
        double number;        // for numeric results
        const char16_t* text; // for texts
    };
    // In the first row the value of property 1 is itself a type code: VT_R8 is 5, delivered in a
    // VT_I2 and compared as 5.0. The rows in lower case show that the lookup ignores case while
    // property 5000 still answers with the address space's spelling.
    const Case cases[] = {
        {u"F.R8", 1, S_OK, VT_I2, VT_R8, nullptr},
        {u"F.R8", 5, S_OK, VT_I4, 3, nullptr},
        {u"F.Stat", 5, S_OK, VT_I4, OPC_READABLE, nullptr}, // the node's rights, read-only
        {u"F.R8", 6, S_OK, VT_R4, 2.0, nullptr},
        {u"f.r8", 5000, S_OK, VT_BSTR, 0, u"F.R8"},
        {u"F.R8", 5001, S_OK, VT_BSTR, 0, u"R8"},
        {u"F.R8", 5003, S_OK, VT_BSTR, 0, u"VT_R8"},
        {u"F.I4", 5003, S_OK, VT_BSTR, 0, u"VT_I4"},
        {u"F.R8", 201, S_OK, VT_I4, 0xFFFFFF, nullptr},           // from the data tag
        {u"F.R8", 2, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr},    // values are the runtime's
        {u"F.R8", 5002, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr}, // the item node's own
        {u"F.I4", 102, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr},  // not for an integer
        {u"F.Plain", 100, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr},
        {u"F.R8", 9999, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr},
        {u"F.R8.HighEU", 1, OPC_E_INVALID_PID, VT_EMPTY, 0, nullptr}, // a property has none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "property " << c.id << " of " << zrl::db::Utf16ToUtf8(c.item));
        // Built inside the loop, so each case's handles are released before the next item is
        // parsed.
        Parsed parsed(ns.Get(), c.item);
        ASSERT_EQ(parsed.hr, S_OK);
        VARIANT value;
        // Starting from a type other than VT_EMPTY makes the failing rows meaningful: they pass
        // only if the call resets the variant before it fails.
        value.vt = VT_I4; // the operation initialises it
        ASSERT_EQ(ns->GetLeafPropertyValue(parsed.leaf, c.id, 0, &value), c.hr);
        EXPECT_EQ(value.vt, c.vt);
        if (c.text != nullptr) {
            EXPECT_EQ(BstrOf(value), c.text);
        } else if (c.vt != VT_EMPTY) {
            VARIANT number;
            VariantInit(&number);
            // Converting to VT_R8 lets one comparison serve VT_I2, VT_I4 and VT_R4 results. The
            // expected numbers, up to 0xFFFFFF (16777215), are exact in a double, so testing for
            // equality is sound.
            ASSERT_EQ(VariantChangeType(&number, &value, 0, VT_R8), S_OK);
            EXPECT_EQ(number.dblVal, c.number);
        }
        VariantClear(&value);
    }
}

TEST_F(PropertiesTest, LeafPropertyAttributes)
{
    Parsed r8(ns.Get(), u"F.R8");
    ASSERT_EQ(r8.hr, S_OK);
    DWORD rights = 0;
    // These are the rights of the property, not of the item: property 102 is read-only although R8
    // itself answers 3 for its access rights.
    EXPECT_EQ(ns->GetLeafPropertyAccessRights(r8.leaf, 102, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(ns->GetLeafPropertyDataType(r8.leaf, 2, &vt), S_OK);
    EXPECT_EQ(vt, VT_R8);
    // ID 8 is in the property table, as ItemEUInfo, so this refusal comes from the item not having
    // the property and not from an unknown ID.
    EXPECT_EQ(ns->GetLeafPropertyDataType(r8.leaf, 8, &vt), OPC_E_INVALID_PID); // the item has no EU info
    LPWSTR text = nullptr;
    EXPECT_EQ(ns->GetLeafPropertyDescription(r8.leaf, 104, &text), S_OK);
    EXPECT_EQ(Take(text), u"High Instrument Range");
    float rate = 0;
    // The property reports the scan rate of its item, the same 2.0 that property 6 gives as a
    // value.
    EXPECT_EQ(ns->GetLeafPropertyScanRate(r8.leaf, 100, &rate), S_OK);
    EXPECT_EQ(rate, 2.0f);

    // Info: the description replaces the caller's text; a missing value leaves VT_EMPTY.
    LPWSTR description = nullptr;
    // The old text comes from the COM task allocator because the call takes it over and puts its
    // own text in its place. A literal or a string from another allocator could not be passed
    // here.
    WStringToCoTaskMem(u"old", &description);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(ns->GetLeafPropertyInfo(r8.leaf, 3, TRUE, 0, &description, &vt, &value), S_OK);
    EXPECT_EQ(value.vt, VT_EMPTY);
    EXPECT_EQ(vt, VT_I2);
    EXPECT_EQ(Take(description), u"Item Quality");
    // Set to null because Take has already freed the text, and the next call must not be handed a
    // dangling pointer that it might free again.
    description = nullptr;
    EXPECT_EQ(ns->GetLeafPropertyInfo(r8.leaf, 3, TRUE, 0, &description, nullptr, &value), E_INVALIDARG);

    // The enumeration and its edges.
    DWORD next = 0;
    // The step goes to the next ID the item has, so it jumps the gap from 5003 to 5008. After the
    // last one the enumeration ends with its own code, while 4999, which the item does not have,
    // is rejected as a starting point.
    EXPECT_EQ(ns->GetNextLeafProperty(r8.leaf, 5003, &next), S_OK);
    EXPECT_EQ(next, 5008u);
    EXPECT_EQ(ns->GetNextLeafProperty(r8.leaf, 5008, &next), OPC_E_NS_NOMOREELEMENTS);
    EXPECT_EQ(ns->GetNextLeafProperty(r8.leaf, 4999, &next), E_INVALIDARG);
    DWORD count = 0;
    EXPECT_EQ(ns->CountLeafProperties(r8.leaf, &count), S_OK);
    // The count agrees with the 26 IDs that the query test lists for R8.
    EXPECT_EQ(count, 26u);
    Parsed property(ns.Get(), u"F.R8.HighEU");
    ASSERT_EQ(property.hr, S_OK);
    EXPECT_EQ(ns->GetNextLeafProperty(property.leaf, 0, &next), OPC_E_NS_NOMOREELEMENTS);
    EXPECT_EQ(ns->GetLeafPropertyAccessRights(property.leaf, 102, &rights), OPC_E_INVALID_PID);
}

// Browse fills its items' property records through the same path as GetProperties.
TEST_F(PropertiesTest, BrowseReturnsTheListedProperties)
{
    // Results come back in the order of this list, so index 0 holds the access rights and index 1
    // the type text.
    const DWORD wanted[] = {5, 5003};
    LPWSTR point = nullptr;
    BOOL more = FALSE;
    DWORD count = 0;
    OPCBROWSEELEMENT* elements = nullptr;
    ASSERT_EQ(ns->Browse(u"F", &point, 0, OPC_BROWSE_FILTER_ITEMS, nullptr, nullptr, FALSE, TRUE, 2, wanted, &more,
                         &count, &elements),
              S_OK);
    // Keyed by name so that the checks do not depend on the order in which Browse returns the
    // items.
    std::map<std::u16string, std::pair<LONG, std::u16string>> seen; // name -> rights, type text
    for (DWORD i = 0; i < count; ++i) {
        const OPCITEMPROPERTIES& properties = elements[i].ItemProperties;
        EXPECT_EQ(properties.dwNumProperties, 2u);
        // EXPECT_EQ records a failure but carries on, so this guard keeps a record of the wrong
        // size from being indexed out of bounds.
        if (properties.dwNumProperties == 2)
            seen[elements[i].szName] = {properties.pItemProperties[0].vValue.lVal,
                                        BstrOf(properties.pItemProperties[1].vValue)};
        // The caller owns the texts and the property record of each element. They go first, since
        // the array freed after the loop holds the only pointers to them.
        CoTaskMemFree(elements[i].szName);
        CoTaskMemFree(elements[i].szItemID);
        FreeProperties(elements[i].ItemProperties);
    }
    CoTaskMemFree(elements);
    EXPECT_EQ(seen[u"Stat"], std::make_pair(LONG{OPC_READABLE}, std::u16string(u"VT_I4")));
    EXPECT_EQ(seen[u"R8"], std::make_pair(LONG{3}, std::u16string(u"VT_R8")));
    // The four items are R8, I4, Stat and Plain.
    EXPECT_EQ(seen.size(), 4u);
}

// A node that cannot tell its rights is a failure, not an empty value that looks like an answer.
TEST(PropertyValues, RightsThatCannotBeHadAreAFailure)
{
    // Created by hand instead of through MakeNameSpace so that the object has the derived type and
    // its override answers the rights query.
    zrl::ComPtr<zrl::ComObject<NoRightsNameSpace>> ns;
    ASSERT_EQ(zrl::CreateObject(ns), S_OK);
    ASSERT_EQ(ns->Initialize(), S_OK);
    AddTag(RootOf(ns.Get()).Get(), u"T");
    Parsed parsed(ns.Get(), u"T");
    ASSERT_EQ(parsed.hr, S_OK);
    VARIANT value;
    VariantInit(&value);
    // The node's own error code must reach the caller unchanged, and the value must stay empty
    // beside it.
    EXPECT_EQ(ns->GetLeafPropertyValue(parsed.leaf, 5, 0, &value), E_ACCESSDENIED);
    EXPECT_EQ(value.vt, VT_EMPTY);
}

TEST_F(PropertiesTest, GetPropertiesPerItem)
{
    // Covers a good item in another case, an unknown one, a property leaf and a read-only tag. The
    // unknown one makes the overall result S_FALSE, but the other records are still filled.
    const LPCWSTR items[] = {u"f.r8", u"F.Nope", u"F.R8.HighEU", u"F.Stat"};
    OPCITEMPROPERTIES* records = nullptr;
    ASSERT_EQ(ns->GetProperties(4, items, TRUE, 0, nullptr, &records), S_FALSE);

    // All properties of R8, with item IDs built from the address space (not the caller's case).
    const OPCITEMPROPERTIES& r8 = records[0];
    EXPECT_EQ(r8.hrErrorID, S_OK);
    ASSERT_EQ(r8.dwNumProperties, 26u);
    for (DWORD i = 0; i < r8.dwNumProperties; ++i) {
        const OPCITEMPROPERTY& p = r8.pItemProperties[i];
        EXPECT_EQ(p.hrErrorID, S_OK);
        std::u16string name;
        ns->GetPropertyName(p.dwPropertyID, name);
        // For the first entry this expects F.R8.DataType although the request said f.r8.
        EXPECT_EQ(std::u16string(p.szItemID), u"F.R8." + name);
    }
    EXPECT_EQ(r8.pItemProperties[1].dwPropertyID, 2u);
    EXPECT_EQ(r8.pItemProperties[1].vtDataType, VT_R8);
    // Property 2 is listed with its type and succeeds, but its value is left empty even though
    // values were requested.
    EXPECT_EQ(r8.pItemProperties[1].vValue.vt, VT_EMPTY);
    // Of the 26 entries the last, index 25, is 5008, so index 24 is 5003, the type as text.
    EXPECT_EQ(BstrOf(r8.pItemProperties[24].vValue), u"VT_R8");
    EXPECT_EQ(std::u16string(r8.pItemProperties[24].szDescription), u"Data Type as String");

    EXPECT_EQ(records[1].hrErrorID, OPC_E_INVALIDITEMID);
    EXPECT_EQ(records[1].dwNumProperties, 0u);
    EXPECT_EQ(records[1].pItemProperties, nullptr);
    // A property leaf is a valid item with nothing to list, so it succeeds with zero properties,
    // unlike the unknown item before it.
    EXPECT_EQ(records[2].hrErrorID, S_OK);
    EXPECT_EQ(records[2].dwNumProperties, 0u);
    // Index 4 is property ID 5, as IDs 1 to 6 come first.
    EXPECT_EQ(records[3].pItemProperties[4].vValue.lVal, static_cast<LONG>(OPC_READABLE));
    FreeRecords(4, records);

    // Listed IDs: an unknown one fails alone, with empty texts (never null ones) and no value.
    const DWORD wanted[] = {1, 9999, 5};
    ASSERT_EQ(ns->GetProperties(1, items, TRUE, 3, wanted, &records), S_FALSE);
    ASSERT_EQ(records[0].dwNumProperties, 3u);
    // The record carries S_FALSE as well, so a caller with several items can tell which of them
    // has a failed property.
    EXPECT_EQ(records[0].hrErrorID, S_FALSE);
    const OPCITEMPROPERTY& unknown = records[0].pItemProperties[1];
    EXPECT_EQ(unknown.hrErrorID, OPC_E_INVALID_PID);
    ASSERT_NE(unknown.szItemID, nullptr);
    EXPECT_EQ(std::u16string(unknown.szItemID), u"");
    ASSERT_NE(unknown.szDescription, nullptr);
    EXPECT_EQ(std::u16string(unknown.szDescription), u"");
    EXPECT_EQ(unknown.vValue.vt, VT_EMPTY);
    EXPECT_EQ(records[0].pItemProperties[0].vValue.vt, VT_I2);
    FreeRecords(1, records);

    ASSERT_EQ(ns->GetProperties(1, items, FALSE, 3, wanted, &records), S_FALSE);
    EXPECT_EQ(records[0].pItemProperties[0].vValue.vt, VT_EMPTY); // values not asked for
    EXPECT_EQ(Take(records[0].pItemProperties[2].szItemID), u"F.R8.AccessRights");
    // Take has freed this text, and FreeRecords would free it again if the pointer stayed in the
    // record.
    records[0].pItemProperties[2].szItemID = nullptr;
    FreeRecords(1, records);

    EXPECT_EQ(ns->GetProperties(0, items, FALSE, 0, nullptr, &records), E_INVALIDARG);
    // A count of 2 without a list is an error, whereas a count of 0 with a null list asks for all
    // properties.
    EXPECT_EQ(ns->GetProperties(1, items, FALSE, 2, nullptr, &records), E_INVALIDARG);
    EXPECT_EQ(records, nullptr);
    EXPECT_EQ(ns->GetProperties(1, nullptr, FALSE, 0, nullptr, &records), E_INVALIDARG);
}

// Every allocation of the property operations may fail: the answer is then a failure (or a
// record that says so), and no handle, reference or text is left behind.
TEST_F(PropertiesTest, AllocationFailuresLeaveNothingBehind)
{
    // Baselines for the handle counters. Every run below must return to them, whichever allocation
    // failed.
    const LONG branchHandles = COPCBranchHandle::GetInstanceCount();
    const LONG leafHandles = COPCLeafHandle::GetInstanceCount();
    const LPCWSTR items[] = {u"F.R8", u"F.Plain"};
    const DWORD wanted[] = {101};
    // Far enough that the last runs fail nothing: those must answer S_OK throughout.
    bool lastClean = false;
    // Run n makes the nth allocation fail. The three operations share one countdown, so small
    // values hit GetProperties and larger ones reach the two calls after it. Once n exceeds the
    // number of allocations made, nothing fails.
    for (unsigned long n = 1; n <= 1000; ++n) {
        // Declared outside the inner block so that the results are checked after the forced
        // failure has ended, when the test framework can allocate normally.
        HRESULT a = S_OK, b = S_OK, c = S_OK;
        {
            zrl::ScopedAllocationFailure fail(n);
            OPCITEMPROPERTIES* records = nullptr;
            a = ns->GetProperties(2, items, TRUE, 0, nullptr, &records);
            if (SUCCEEDED(a))
                FreeRecords(2, records);
            else
                EXPECT_EQ(records, nullptr);
            DWORD count = 0;
            DWORD* ids = nullptr;
            LPWSTR* texts = nullptr;
            VARTYPE* types = nullptr;
            b = ns->QueryAvailableProperties(u"F.R8", &count, &ids, &texts, &types);
            if (SUCCEEDED(b)) {
                for (DWORD i = 0; i < count; ++i) {
                    EXPECT_NE(texts[i], nullptr); // never a success with a text missing
                    CoTaskMemFree(texts[i]);
                }
            } else {
                EXPECT_EQ(ids, nullptr);
                EXPECT_EQ(count, 0u);
            }
            // Needs no test of b, because after a failure the pointers are null and freeing null
            // does nothing.
            CoTaskMemFree(ids);
            CoTaskMemFree(texts);
            CoTaskMemFree(types);
            LPWSTR* itemIDs = nullptr;
            HRESULT* errors = nullptr;
            c = ns->LookupItemIDs(u"F.R8", 1, wanted, &itemIDs, &errors);
            if (SUCCEEDED(c)) {
                CoTaskMemFree(itemIDs[0]);
                CoTaskMemFree(itemIDs);
                CoTaskMemFree(errors);
            }
        }
        // The parser answers an item it could not walk for want of memory as not found.
        EXPECT_TRUE(a == S_OK || a == S_FALSE || a == E_OUTOFMEMORY) << n;
        EXPECT_TRUE(b == S_OK || b == E_OUTOFMEMORY || b == OPC_E_INVALIDITEMID) << n;
        EXPECT_TRUE(c == S_OK || c == S_FALSE || c == E_OUTOFMEMORY || c == OPC_E_INVALIDITEMID) << n;
        EXPECT_EQ(COPCBranchHandle::GetInstanceCount(), branchHandles) << n;
        EXPECT_EQ(COPCLeafHandle::GetInstanceCount(), leafHandles) << n;
        // Overwritten on each run, so after the loop it describes the last one only. If 1000 runs
        // no longer get past the final allocation, the check after the loop fails and the limit
        // has to be raised.
        lastClean = a == S_OK && b == S_OK && c == S_OK;
    }
    EXPECT_TRUE(lastClean);
}

TEST_F(PropertiesTest, PropertyNodeView)
{
    DWORD count = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    ASSERT_EQ(ns->ParseItemPath(u"F.Plain.Name", &count, &path, &leaf), S_OK);
    // This handle belongs to path, so every use of item has to come before the ReleasePath call
    // further down. The leaf is owned separately and has its own release.
    COPCBranchHandle* item = path[count - 1]; // Plain shown as a branch
    ASSERT_FALSE(item->isBranch);
    LPWSTR text = nullptr;
    EXPECT_EQ(ns->GetLeafItemID(path[0], leaf, &text), S_OK);
    EXPECT_EQ(Take(text), u"F.Plain.Name");
    ns->ReleaseLeafHandle(leaf);

    // The leaves under the item are its properties, in ID order.
    std::vector<std::u16string> names;
    COPCLeafHandle* current = nullptr;
    // The next leaf is fetched while the current one is still held, because GetNextLeaf starts
    // from it, and only then is the current one released. When the call stops returning S_OK, next
    // is still null and no handle is left over.
    for (HRESULT hr = ns->GetFirstLeafOrProperty(item, &current); hr == S_OK;) {
        LPWSTR name = nullptr;
        ns->GetLeafName(current, &name);
        names.push_back(Take(name));
        COPCLeafHandle* next = nullptr;
        hr = ns->GetNextLeaf(current, &next);
        ns->ReleaseLeafHandle(current);
        current = next;
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"DataType", u"Value", u"Quality", u"Timestamp", u"AccessRights",
                                                  u"ScanRate", u"ItemID", u"Name", u"UsageCnt", u"DataTypeStr",
                                                  u"DataExpired"}));

    // A property leaf: the table's rights, the item's type for Value, hidden unless shown.
    ASSERT_EQ(ns->FindLeafOrProperty(item, u"Value", &leaf), S_OK);
    // Asks about the property leaf through the ordinary leaf operations, so they have to recognise
    // such a handle and answer from the property table or the item.
    DWORD rights = 0;
    EXPECT_EQ(ns->GetLeafAccessRights(leaf, &rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(ns->GetLeafDataType(leaf, 0, &vt), S_OK);
    EXPECT_EQ(vt, VT_R8);
    float rate = 0;
    EXPECT_EQ(ns->GetLeafScanRate(leaf, &rate), S_OK);
    EXPECT_EQ(rate, 2.0f);
    // Starts at a value that neither case expects, so the result must have been written by the
    // call. The same leaf handle is used before and after the setting changes, which shows that
    // the setting is read at each call and not when the handle is made.
    DWORD flags = 99;
    ns->SetShowPropertyNodes(FALSE);
    EXPECT_EQ(ns->GetLeafFlags(leaf, kBrowseVisibleLeaf, &flags), S_OK);
    EXPECT_EQ(flags, kBrowseHidden);
    ns->SetShowPropertyNodes(TRUE);
    EXPECT_EQ(ns->GetLeafFlags(leaf, kBrowseVisibleLeaf, &flags), S_OK);
    EXPECT_EQ(flags, 0u);
    ns->ReleaseLeafHandle(leaf);

    // Names come from the table whether the item has the property or not.
    ASSERT_EQ(ns->FindLeafOrProperty(item, u"HiHiLimit", &leaf), S_OK);
    VARIANT value;
    VariantInit(&value);
    // Finding the name succeeds because the table has it. Only the request for a value reports
    // that nothing is there.
    EXPECT_EQ(ns->GetLeafPropertyValue(leaf, 307, 0, &value), OPC_E_INVALID_PID);
    ns->ReleaseLeafHandle(leaf);
    EXPECT_EQ(ns->FindLeafOrProperty(item, u"Bogus", &leaf), E_FAIL);
    // Comes last because item, used in all the lookups above, is one of the handles in this path.
    ns->ReleasePath(count, path);

    LPWSTR canonical = nullptr;
    DWORD property = 0;
    // Splits the ID into the item part and the property's ID. The canonical form is in upper case,
    // so it matches neither the caller's spelling nor the F.Plain of the address space.
    ASSERT_EQ(ns->ResolveItemID(u"f.plain.AccessRights", &canonical, &property), S_OK);
    EXPECT_EQ(Take(canonical), u"F.PLAIN");
    EXPECT_EQ(property, 5u);
}

// Data types change (and with them the properties an item has) while clients ask: the answers
// stay consistent and no array is overrun.
TEST_F(PropertiesTest, QueriesWhileTheItemsChange)
{
    zrl::ComPtr<IOPCLeafElement> tag;
    ASSERT_EQ(folder->GetLeaf(u"R8", &tag), S_OK);
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // Switches between VT_BOOL and VT_R8, starting with VT_BOOL. Since 102 is offered for the
        // R8 tag but not for every type, the number of properties can change while a reader's call
        // is counting or filling its arrays.
        for (int i = 0; i < 2000 && !stop; ++i)
            tag->SetDataType(0, i % 2 == 0 ? VT_BOOL : VT_R8);
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        // Each reader keeps its own results and shares just the namespace, so the contention is
        // inside the operations under test.
        readers.emplace_back([&] {
            const LPCWSTR items[] = {u"F.R8"};
            for (int i = 0; i < 200; ++i) {
                const Available a = Query(u"F.R8");
                EXPECT_EQ(a.hr, S_OK);
                EXPECT_EQ(a.ids.size(), a.descriptions.size());
                OPCITEMPROPERTIES* records = nullptr;
                const HRESULT hr = ns->GetProperties(1, items, TRUE, 0, nullptr, &records);
                // S_FALSE is accepted too, because a property may disappear between being listed
                // and being read.
                EXPECT_TRUE(SUCCEEDED(hr));
                if (SUCCEEDED(hr))
                    FreeRecords(1, records);
            }
        });
    }
    // Readers are joined first so that the changes can go on while they work. The flag then ends
    // the changer early if it is still looping. All threads must be joined before the locals they
    // capture by reference go out of scope, and destroying a joinable std::thread would end the
    // process.
    for (std::thread& reader : readers)
        reader.join();
    stop = true;
    changer.join();
}

} // namespace
