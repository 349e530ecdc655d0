// The DA server object's DA 3.0 interfaces and its property values: IOPCBrowse with continuation
// points and property values read from the devices, IOPCItemIO reads and writes through a group
// of the call's own, and IOPCItemProperties::GetItemProperties.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "platform/opc/opc_props.h"

namespace datest {
namespace {

// Frees what the property entries own before the array itself, since the strings and variants are
// reached through it. The record stays with the caller, and as its pointers are not reset, it may
// be passed here once only.
void FreeProperties(OPCITEMPROPERTIES& record)
{
    for (DWORD i = 0; i < record.dwNumProperties; ++i) {
        CoTaskMemFree(record.pItemProperties[i].szItemID);
        CoTaskMemFree(record.pItemProperties[i].szDescription);
        VariantClear(&record.pItemProperties[i].vValue);
    }
    CoTaskMemFree(record.pItemProperties);
}

// The client's inactive group "io" holds Line1.Temp (21.5) and Line1.Count (7) with devices
// behind them.
class ServerItemIOTest : public GroupIOTest
{
protected:
    void SetUp() override
    {
        // Inactive, so that no scan reads the nodes while their devices are put behind them.
        groupActive = FALSE;
        GroupIOTest::SetUp();
        // AddItems returns the handles in the order of the definitions, so index 0 is Line1.Temp
        // and index 1 is Line1.Count for the two devices attached below.
        handles = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Count", TRUE, 2)});
        temp = AttachDevice(handles[0], 21.5);
        count = AttachDevice(handles[1], 7);
        ASSERT_EQ(server.As(itemIO), S_OK);
        ASSERT_EQ(server.As(browser), S_OK);
    }
    void TearDown() override
    {
        // The fixture's references to the server's interfaces and to the devices are dropped
        // before the base class takes the server down.
        itemIO.Release();
        browser.Release();
        temp.Release();
        count.Release();
        GroupIOTest::TearDown();
    }

    // A copy of one Browse answer in owned types. The four vectors run in parallel: index i in
    // each of them belongs to the i-th element returned.
    struct BrowseResult
    {
        HRESULT hr = E_FAIL;
        BOOL more = FALSE;
        std::u16string point;
        std::vector<std::u16string> names;
        std::vector<DWORD> flags;
        // The value of each element's OPC_PROPERTY_VALUE record (-1 when none), its error.
        std::vector<double> values;
        std::vector<HRESULT> valueErrors;
    };

    // Makes one Browse call, copies the answer into a BrowseResult and frees the COM memory on the
    // way, so the tests compare plain vectors and have nothing to release.
    BrowseResult Browse(LPCWSTR itemID, LPCWSTR point, DWORD max, OPCBROWSEFILTER filter, BOOL values,
                        std::vector<DWORD> properties = {OPC_PROPERTY_VALUE})
    {
        BrowseResult result;
        LPWSTR cp = nullptr;
        // A null point leaves cp null, which starts a new browse. Otherwise the text is copied to
        // task memory, because the parameter is in and out and the server may replace the string.
        if (point != nullptr)
            WStringToCoTaskMem(point, &cp);
        DWORD n = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        // The two null arguments are the name and vendor filters. With FALSE for all properties,
        // the list of IDs decides which records come back, and the values flag decides whether
        // they carry data.
        result.hr =
            browser->Browse(const_cast<LPWSTR>(itemID), &cp, max, filter, nullptr, nullptr, FALSE, values,
                            static_cast<DWORD>(properties.size()), properties.data(), &result.more, &n, &elements);
        result.point = Take(cp);
        for (DWORD i = 0; i < n; ++i) {
            OPCBROWSEELEMENT& e = elements[i];
            result.names.push_back(Take(e.szName));
            CoTaskMemFree(e.szItemID);
            result.flags.push_back(e.dwFlagValue);
            // These defaults stand for an element without a value record. A record that is present
            // but empty keeps the -1.0 and still replaces the error with its own, so the two cases
            // can be told apart by valueErrors.
            double value = -1.0;
            HRESULT error = S_FALSE;
            for (DWORD k = 0; k < e.ItemProperties.dwNumProperties; ++k) {
                OPCITEMPROPERTY& p = e.ItemProperties.pItemProperties[k];
                if (p.dwPropertyID == OPC_PROPERTY_VALUE) {
                    error = p.hrErrorID;
                    if (p.vValue.vt != VT_EMPTY)
                        value = AsDouble(p.vValue);
                }
            }
            result.values.push_back(value);
            result.valueErrors.push_back(error);
            // Comes after the search through the records, because p points into the array that is
            // freed here.
            FreeProperties(e.ItemProperties);
        }
        CoTaskMemFree(elements);
        return result;
    }

    std::vector<OPCHANDLE> handles;
    zrl::ComPtr<TestDevice> temp;
    zrl::ComPtr<TestDevice> count;
    zrl::ComPtr<IOPCItemIO> itemIO;
    zrl::ComPtr<IOPCBrowse> browser;
};

using Names = std::vector<std::u16string>;

TEST_F(ServerItemIOTest, ReadAnswersPerItemThroughAGroupOfItsOwn)
{
    const DWORD groups = GroupCount(server.Get());
    // The trace counts are taken as a baseline, since the fixture's own group has already gone
    // through AddGroup. The checks below look for exactly one more of each.
    const size_t adds = Traces().Count(u"Entering IOPCServer::AddGroup");
    const size_t removes = Traces().Count(u"Entering IOPCServer::RemoveGroup");

    // Good and bad IDs are mixed so that an index shift would show: the results for Line1.Count
    // must be at index 3, behind two rejected entries. A null ID is treated like an empty one.
    LPCWSTR ids[] = {u"Line1.Temp", u"", u"Line1.Nope", u"Line1.Count", nullptr};
    // A maximum age of 0 asks for a fresh value from the device instead of a cached one.
    DWORD maxAge[] = {0, 0, 0, 0, 0};
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* times = nullptr;
    HRESULT* errors = nullptr;
    // S_FALSE says that the call worked but some items failed, so the arrays are valid and each
    // error has to be looked at.
    ASSERT_EQ(itemIO->Read(5, ids, maxAge, &values, &qualities, &times, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDITEMID);
    EXPECT_EQ(errors[2], OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(errors[3], S_OK);
    EXPECT_EQ(errors[4], OPC_E_INVALIDITEMID);
    EXPECT_EQ(AsDouble(values[0]), 21.5);
    EXPECT_EQ(AsDouble(values[3]), 7.0);
    EXPECT_EQ(qualities[0], OPC_QUALITY_GOOD);
    EXPECT_TRUE(IsFileTimeSet(times[3]));
    for (DWORD i = 0; i < 5; ++i)
        VariantClear(&values[i]);
    for (void* p : {static_cast<void*>(values), static_cast<void*>(qualities), static_cast<void*>(times),
                    static_cast<void*>(errors)})
        CoTaskMemFree(p);

    // The call's group came and went through the server's own entry points.
    EXPECT_EQ(GroupCount(server.Get()), groups);
    EXPECT_EQ(Traces().Count(u"Entering IOPCServer::AddGroup"), adds + 1);
    EXPECT_EQ(Traces().Count(u"Entering IOPCServer::RemoveGroup"), removes + 1);

    // Nothing to read: refused, and no group left behind.
    EXPECT_EQ(itemIO->Read(0, ids, maxAge, &values, &qualities, &times, &errors), E_INVALIDARG);
    EXPECT_EQ(itemIO->Read(2, nullptr, maxAge, &values, &qualities, &times, &errors), E_INVALIDARG);
    EXPECT_EQ(GroupCount(server.Get()), groups);
    // The two refused calls are counted along with the one that read. They leave the group count
    // as it was, whether or not they got as far as making a group.
    EXPECT_EQ(Counter(29), 3u);
}

TEST_F(ServerItemIOTest, WriteVQTAnswersPerItemAndKeepsTheRightsError)
{
    const DWORD groups = GroupCount(server.Get());
    LPCWSTR ids[] = {u"Line1.Temp", u"Line1.Count", u"", u"Nope"};
    // Zeroing the records leaves the flags for quality and timestamp at FALSE, so only the value
    // is written.
    OPCITEMVQT vqt[4]{};
    for (OPCITEMVQT& v : vqt) {
        v.vDataValue.vt = VT_R8;
        v.vDataValue.dblVal = 30.0;
    }
    HRESULT* errors = nullptr;
    ASSERT_EQ(itemIO->WriteVQT(4, ids, vqt, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    // Line1.Count exists but may not be written, and this must stay distinct from the errors for
    // an empty and an unknown ID. The device check below confirms that 30.0 never reached it and
    // its value is still 7.
    EXPECT_EQ(errors[1], OPC_E_BADRIGHTS);
    EXPECT_EQ(errors[2], OPC_E_INVALIDITEMID);
    EXPECT_EQ(errors[3], OPC_E_UNKNOWNITEMID);
    CoTaskMemFree(errors);
    EXPECT_EQ(temp->Value(), 30.0);
    EXPECT_EQ(count->Value(), 7.0);
    EXPECT_EQ(GroupCount(server.Get()), groups);

    EXPECT_EQ(itemIO->WriteVQT(0, ids, vqt, &errors), E_INVALIDARG);
    EXPECT_EQ(itemIO->WriteVQT(1, ids, nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(GroupCount(server.Get()), groups);
    EXPECT_EQ(Counter(30), 3u);
}

// Line1 has three items, so a limit of 2 returns Count and Flag together with a continuation
// point. Passing that point back returns Temp and clears the more flag.
TEST_F(ServerItemIOTest, BrowseContinuesWhereTheLastCallStopped)
{
    BrowseResult first = Browse(u"Line1", nullptr, 2, OPC_BROWSE_FILTER_ITEMS, FALSE);
    EXPECT_EQ(first.hr, S_OK);
    EXPECT_EQ(first.names, (Names{u"Count", u"Flag"}));
    EXPECT_TRUE(first.more);
    EXPECT_FALSE(first.point.empty());
    // Without values asked for, the property records carry none.
    EXPECT_EQ(first.values, (std::vector<double>{-1.0, -1.0}));

    BrowseResult rest = Browse(u"Line1", first.point.c_str(), 2, OPC_BROWSE_FILTER_ITEMS, FALSE);
    EXPECT_EQ(rest.hr, S_OK);
    EXPECT_EQ(rest.names, Names{u"Temp"});
    EXPECT_FALSE(rest.more);

    // A maximum of 0 sets no limit. Values are requested here as well, and asking for them does
    // not disturb a listing that holds branches alone.
    BrowseResult branches = Browse(u"", nullptr, 0, OPC_BROWSE_FILTER_BRANCHES, TRUE);
    EXPECT_EQ(branches.names, (Names{u"Line1", u"Poll", u"Quiet"}));
    EXPECT_EQ(branches.flags,
              (std::vector<DWORD>{OPC_BROWSE_HASCHILDREN, OPC_BROWSE_HASCHILDREN, OPC_BROWSE_HASCHILDREN}));
    EXPECT_EQ(Browse(u"Nope", nullptr, 0, OPC_BROWSE_FILTER_ALL, FALSE).hr, OPC_E_UNKNOWNITEMID);
    EXPECT_EQ(Counter(28), 4u);
}

TEST_F(ServerItemIOTest, BrowseReadsTheValuesOfItemElements)
{
    BrowseResult result = Browse(u"Line1", nullptr, 0, OPC_BROWSE_FILTER_ALL, TRUE);
    EXPECT_EQ(result.names, (Names{u"Count", u"Flag", u"Temp"}));
    // Flag has no device: its value cannot be read.
    EXPECT_EQ(result.values, (std::vector<double>{7.0, -1.0, 21.5}));
    EXPECT_EQ(result.valueErrors, (std::vector<HRESULT>{S_OK, OPC_E_INVALID_PID, S_OK}));
    // One unreadable value turns the result of the whole browse into S_FALSE, while the other two
    // elements keep their values and S_OK.
    EXPECT_EQ(result.hr, S_FALSE);
    // The property-read groups are gone again.
    EXPECT_EQ(GroupCount(server.Get()), 1u);
}

TEST_F(ServerItemIOTest, GetPropertiesReadsValuesOnlyWhenAsked)
{
    LPWSTR ids[] = {const_cast<LPWSTR>(u"Line1.Temp"), const_cast<LPWSTR>(u"Line1.Nope")};
    DWORD wanted[] = {OPC_PROPERTY_DATATYPE, OPC_PROPERTY_VALUE};
    // The same request is made with and without values. In both rounds the value record is present
    // with S_OK, and just its variant differs: empty, or 21.5.
    for (BOOL values : {FALSE, TRUE}) {
        OPCITEMPROPERTIES* records = nullptr;
        EXPECT_EQ(browser->GetProperties(2, ids, values, 2, wanted, &records), S_FALSE);
        ASSERT_NE(records, nullptr);
        EXPECT_TRUE(FAILED(records[1].hrErrorID));
        ASSERT_EQ(records[0].hrErrorID, S_OK);
        ASSERT_EQ(records[0].dwNumProperties, 2u);
        // Records follow the order of the wanted list, so index 1 is OPC_PROPERTY_VALUE. The
        // reference points into memory that FreeProperties releases, so it must not be used after
        // that.
        const OPCITEMPROPERTY& value = records[0].pItemProperties[1];
        EXPECT_EQ(value.dwPropertyID, OPC_PROPERTY_VALUE);
        EXPECT_EQ(value.hrErrorID, S_OK);
        if (values) {
            EXPECT_EQ(AsDouble(value.vValue), 21.5);
        } else {
            EXPECT_EQ(value.vValue.vt, VT_EMPTY);
        }
        FreeProperties(records[0]);
        FreeProperties(records[1]);
        CoTaskMemFree(records);
    }
    EXPECT_EQ(GroupCount(server.Get()), 1u);
}

TEST_F(ServerItemIOTest, GetItemPropertiesReadsThePropertiesThatHaveAValue)
{
    zrl::ComPtr<IOPCItemProperties> properties;
    ASSERT_EQ(server.As(properties), S_OK);
    // The property without an answer stands between two good ones, so its error and empty variant
    // must be at index 1 without shifting the third result.
    DWORD ids[] = {OPC_PROPERTY_VALUE, 9999, OPC_PROPERTY_DATATYPE};
    VARIANT* data = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Temp"), 3, ids, &data, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(AsDouble(data[0]), 21.5);
    EXPECT_TRUE(FAILED(errors[1]));
    EXPECT_EQ(data[1].vt, VT_EMPTY);
    // Whatever the device answers for it (the test device answers every property with its value).
    EXPECT_EQ(errors[2], S_OK);
    EXPECT_NE(data[2].vt, VT_EMPTY);
    for (DWORD i = 0; i < 3; ++i)
        VariantClear(&data[i]);
    CoTaskMemFree(data);
    CoTaskMemFree(errors);

    // A bad value comes back empty, with the read's success.
    {
        // The block ends the guard before GetItemProperties is called, so the read does not run
        // while this thread holds the device's lock.
        std::lock_guard<std::mutex> guard(temp->lock);
        temp->readQuality = 0x18;
    }
    // A count of 1 limits the request to the first ID, the value property. Nothing needs
    // VariantClear afterwards, because the variant is checked to be empty.
    ASSERT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Temp"), 1, ids, &data, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(data[0].vt, VT_EMPTY);
    CoTaskMemFree(data);
    CoTaskMemFree(errors);

    // A device that does not answer: the read's error for the value property.
    {
        std::lock_guard<std::mutex> guard(temp->lock);
        // The quality set above is still in place, so the failing read result must win over it:
        // the property now has an error where the bad quality alone gave S_OK.
        temp->readResult = E_FAIL;
    }
    ASSERT_EQ(properties->GetItemProperties(const_cast<LPWSTR>(u"Line1.Temp"), 1, ids, &data, &errors), S_FALSE);
    EXPECT_TRUE(FAILED(errors[0]));
    EXPECT_EQ(data[0].vt, VT_EMPTY);
    CoTaskMemFree(data);
    CoTaskMemFree(errors);
    EXPECT_EQ(GroupCount(server.Get()), 1u);
}

} // namespace
} // namespace datest
