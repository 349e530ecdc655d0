// A group's synchronous reads and writes: from the items' cache or the devices, the read with a
// maximum age and the write with quality and timestamp.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

namespace datest {
namespace {

// Calls one group's IOPCSyncIO2 interface and checks the returned arrays entry by entry. Most
// tests add items, seed the cache with Deliver or attach a device whose value, quality or result
// they choose, and give the two sources different numbers, so the number that comes back shows
// where it was read. The helpers Read, ReadMaxAge and Write copy the COM-allocated arrays into
// vectors and free them; tests of refused arguments call the interface directly. That pointer is
// the shared state: SetUp takes it once the base fixture has run, and TearDown drops it before the
// base fixture cleans up.
class SyncIOTest : public GroupIOTest
{
protected:
    void SetUp() override
    {
        GroupIOTest::SetUp();
        // A fatal failure in SetUp makes the test framework skip the test body, so no test calls
        // through a null pointer.
        ASSERT_EQ(group.items.As(io), S_OK);
    }
    void TearDown() override
    {
        io.Release();
        GroupIOTest::TearDown();
    }

    // One item's answer. The defaults are chosen to stand out when a call leaves a field unfilled:
    // -1.0 for the value, E_UNEXPECTED for the result. After ReadMaxAge the client handle stays 0,
    // because that call returns no client handles.
    struct Entry
    {
        OPCHANDLE client = 0;
        double value = -1.0;
        VARTYPE vt = VT_EMPTY;
        WORD quality = 0;
        FILETIME timestamp{};
        HRESULT result = E_UNEXPECTED;
    };
    // The entries follow the order of the requested handles and stay empty when the call returns
    // no arrays, so check the size before indexing.
    struct ReadOut
    {
        HRESULT hr = E_UNEXPECTED;
        std::vector<Entry> entries;
    };

    // Fills one entry per handle even when the call as a whole answers S_FALSE, because failed
    // items still have a slot in both arrays.
    ReadOut Read(OPCDATASOURCE source, std::vector<OPCHANDLE> handles)
    {
        ReadOut out;
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        out.hr = io->Read(source, static_cast<DWORD>(handles.size()), handles.data(), &states, &errors);
        // The two arrays must come together or not at all. If just one is null, the matching
        // expectation fails and nothing is dereferenced.
        if (states == nullptr || errors == nullptr) {
            EXPECT_EQ(states, nullptr);
            EXPECT_EQ(errors, nullptr);
            return out;
        }
        for (size_t i = 0; i < handles.size(); ++i) {
            Entry e;
            e.client = states[i].hClient;
            e.vt = states[i].vDataValue.vt;
            // The number is taken out while the VARIANT still owns its data; for a VT_BSTR the
            // text is gone after VariantClear below.
            e.value = AsDouble(states[i].vDataValue);
            e.quality = states[i].wQuality;
            e.timestamp = states[i].ftTimeStamp;
            e.result = errors[i];
            out.entries.push_back(e);
            // Freeing the array later releases only its own block, so a string or array held by an
            // element has to be released here first.
            VariantClear(&states[i].vDataValue);
        }
        CoTaskMemFree(states);
        CoTaskMemFree(errors);
        return out;
    }

    // The call gets a single count, that of the handles, so maxAges must hold at least as many
    // elements or the callee would read past its end.
    ReadOut ReadMaxAge(std::vector<OPCHANDLE> handles, std::vector<DWORD> maxAges)
    {
        ReadOut out;
        VARIANT* values = nullptr;
        WORD* qualities = nullptr;
        FILETIME* timestamps = nullptr;
        HRESULT* errors = nullptr;
        out.hr = io->ReadMaxAge(static_cast<DWORD>(handles.size()), handles.data(), maxAges.data(), &values, &qualities,
                                &timestamps, &errors);
        // Only the error array is tested; the other three are taken to be present whenever it is.
        if (errors == nullptr)
            return out;
        for (size_t i = 0; i < handles.size(); ++i) {
            Entry e;
            e.vt = values[i].vt;
            e.value = AsDouble(values[i]);
            e.quality = qualities[i];
            e.timestamp = timestamps[i];
            e.result = errors[i];
            out.entries.push_back(e);
            VariantClear(&values[i]);
        }
        CoTaskMemFree(values);
        CoTaskMemFree(qualities);
        CoTaskMemFree(timestamps);
        CoTaskMemFree(errors);
        return out;
    }

    // Needs one number per handle. The call's own result goes out through hr, and the returned
    // vector is empty when the call gave no error array.
    std::vector<HRESULT> Write(std::vector<OPCHANDLE> handles, std::vector<double> numbers, HRESULT* hr)
    {
        std::vector<VARIANT> values(numbers.size());
        for (size_t i = 0; i < numbers.size(); ++i) {
            VariantInit(&values[i]);
            // A VT_R8 keeps its number inside the VARIANT, so these values need no VariantClear
            // afterwards.
            values[i].vt = VT_R8;
            values[i].dblVal = numbers[i];
        }
        HRESULT* errors = nullptr;
        *hr = io->Write(static_cast<DWORD>(handles.size()), handles.data(), values.data(), &errors);
        std::vector<HRESULT> out;
        if (errors != nullptr)
            out.assign(errors, errors + handles.size());
        // Also reached with a null pointer after a refused call, which CoTaskMemFree accepts.
        CoTaskMemFree(errors);
        return out;
    }

    // A handle expected to match no item. Mixed in with real ones, it shows that a bad entry fails
    // alone while its neighbours are still served.
    static constexpr OPCHANDLE kBadHandle = 0x7FFFFFF0;
    zrl::ComPtr<IOPCSyncIO2> io;
};

TEST_F(SyncIOTest, CacheReadAnswersEachItemsRecordByItsAndTheGroupsState)
{
    auto h =
        AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Count", TRUE, 2), ItemDef(u"Line1.Flag", TRUE, 3)});
    IdlePolls();
    // An hour-old time tells the item's own timestamp apart from the moment of the read.
    const FILETIME when = HoursAgo(1);
    Deliver(h[0], 7.5, when);
    Deliver(h[1], 12, when);
    HRESULT* errors = nullptr;
    // Deactivated after 12 was delivered, so the empty value expected below means a held value is
    // being withheld, not that none ever came.
    ASSERT_EQ(group.items->SetActiveState(1, &h[1], FALSE, &errors), S_OK);
    CoTaskMemFree(errors);

    ReadOut out = Read(OPC_DS_CACHE, {h[0], h[1], h[2], kBadHandle});
    // S_FALSE comes from two of the four entries: the item without a value and the bad handle. The
    // inactive item counts as a success.
    EXPECT_EQ(out.hr, S_FALSE);
    ASSERT_EQ(out.entries.size(), 4u);
    EXPECT_EQ(out.entries[0].result, S_OK);
    EXPECT_EQ(out.entries[0].client, 1u);
    EXPECT_EQ(out.entries[0].value, 7.5);
    EXPECT_EQ(out.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(zrl::FileTimeToUInt64(out.entries[0].timestamp), zrl::FileTimeToUInt64(when));
    // An inactive item of an active group: out of service, but not a failure.
    EXPECT_EQ(out.entries[1].result, S_OK);
    EXPECT_EQ(out.entries[1].quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(out.entries[1].vt, VT_EMPTY);
    // No value has arrived yet.
    EXPECT_EQ(out.entries[2].result, E_FAIL);
    EXPECT_EQ(out.entries[2].quality, 0);
    EXPECT_EQ(out.entries[2].vt, VT_EMPTY);
    EXPECT_EQ(out.entries[3].result, OPC_E_INVALIDHANDLE);

    // Every item of an inactive group is out of service with its stored result.
    BOOL inactive = FALSE;
    DWORD revised = 0;
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(group.items.As(state), S_OK);
    // Null arguments leave the other settings as they are; only the active flag changes.
    ASSERT_EQ(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    out = Read(OPC_DS_CACHE, {h[0]});
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.entries[0].result, S_OK);
    EXPECT_EQ(out.entries[0].quality, OPC_QUALITY_OUT_OF_SERVICE);
    EXPECT_EQ(out.entries[0].vt, VT_EMPTY);
    // Both Read calls above are counted, the one that answered S_FALSE as well as the one that
    // answered S_OK.
    EXPECT_EQ(Counter(59), 2u);
}

TEST_F(SyncIOTest, BadValuesReachTheClientOnlyAsTheLastKnownOnes)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1)});
    IdlePolls();
    // A communication failure must deliver its quality and S_OK but an empty VARIANT; the other
    // two qualities deliver the number too.
    struct Case
    {
        WORD quality;
        bool keepsValue;
    } cases[] = {{OPC_QUALITY_LAST_KNOWN, true}, {OPC_QUALITY_COMM_FAILURE, false}, {OPC_QUALITY_UNCERTAIN, true}};
    double value = 1.0;
    for (const Case& c : cases) {
        // The number grows each round (2, 3, 4), so one left over from an earlier round cannot
        // pass for the new one.
        Deliver(h[0], ++value, GetCurrentFileTime(), c.quality);
        ReadOut out = Read(OPC_DS_CACHE, {h[0]});
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].quality, c.quality);
        EXPECT_EQ(out.entries[0].result, S_OK);
        EXPECT_EQ(out.entries[0].vt != VT_EMPTY, c.keepsValue) << c.quality;
        if (c.keepsValue) {
            EXPECT_EQ(out.entries[0].value, value);
        }
    }
}

// A device reporting "bad, last known value" still reports a value: the engine's read, the item
// node's cache and the group's cache keep it; every other bad quality comes without one.
TEST_F(SyncIOTest, LastKnownValueFromTheDeviceIsKeptOnEveryPath)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1)});
    IdlePolls();
    auto device = AttachDevice(h[0], 0.0);
    // With the standard constants this is 0x14 | 0x02 = 0x16. Code that compared the whole word
    // with OPC_QUALITY_LAST_KNOWN would miss it and drop the value, so the limit bits must not
    // take part in that decision.
    const WORD lastKnownHigh = OPC_QUALITY_LAST_KNOWN | OPC_LIMIT_HIGH;
    struct Case
    {
        WORD quality;
        bool keepsValue;
    } cases[] = {{OPC_QUALITY_LAST_KNOWN, true},
                 {OPC_QUALITY_COMM_FAILURE, false},
                 {lastKnownHigh, true},
                 {OPC_QUALITY_BAD, false}};
    double number = 10.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        {
            // The quality is changed under the device's lock, and the inner block releases that
            // lock before SetValue is called.
            std::lock_guard<std::mutex> guard(device->lock);
            device->readQuality = c.quality;
        }
        device->SetValue(++number);
        ReadOut out = Read(OPC_DS_DEVICE, {h[0]});
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].quality, c.quality);
        EXPECT_EQ(out.entries[0].vt != VT_EMPTY, c.keepsValue);
        if (c.keepsValue) {
            EXPECT_EQ(out.entries[0].value, number);

            // The outputs start at zero, VT_EMPTY and E_UNEXPECTED, so the checks below hold only
            // if the node really filled them in.
            FILETIME updated{}, timestamp{};
            WORD quality = 0;
            HRESULT result = E_UNEXPECTED;
            VARIANT cached;
            VariantInit(&cached);
            // Asks the item's node directly, which checks its cache separately from the group's.
            ASSERT_EQ(NodeOf(h[0])->ReadValue(0, &updated, &timestamp, &quality, &cached, &result), S_OK);
            EXPECT_EQ(result, S_OK);
            EXPECT_EQ(quality, c.quality);
            EXPECT_EQ(AsDouble(cached), number);
            VariantClear(&cached);
        }
        // The device read must have replaced what the group held. In the second round the cache
        // held 11 from the first; after the communication failure it must answer empty, not 11.
        out = Read(OPC_DS_CACHE, {h[0]});
        ASSERT_EQ(out.entries.size(), 1u);
        EXPECT_EQ(out.entries[0].quality, c.quality);
        EXPECT_EQ(out.entries[0].vt != VT_EMPTY, c.keepsValue);
        if (c.keepsValue) {
            EXPECT_EQ(out.entries[0].value, number);
        }
    }
}

// Values from the item's node arrive in its canonical type; the client reads them in the type it
// asked for, or the conversion's failure for that item alone.
TEST_F(SyncIOTest, CacheReadsDeliverTheRequestedType)
{
    // Five items with the same item ID differ only in the requested type, so a single update of
    // the node can be read back through five conversions.
    auto h = AddItems({ItemDef(u"Line1.Count", TRUE, 1, VT_R8), ItemDef(u"Line1.Count", TRUE, 2, VT_BSTR),
                       ItemDef(u"Line1.Count", TRUE, 3, VT_I2), ItemDef(u"Line1.Count", TRUE, 4, VT_I1),
                       ItemDef(u"Line1.Count", TRUE, 5, VT_ARRAY | VT_I4)});
    IdlePolls();
    zrl::ComPtr<IOPCItemNode> node = NodeOf(h[0]);
    ASSERT_TRUE(node);
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    // 1000 fits a VT_I2 but not a VT_I1, whose range ends at 127. That makes the fourth item the
    // one that overflows.
    value.lVal = 1000;
    const FILETIME when = HoursAgo(1);
    node->UpdateValue(0, GetCurrentFileTime(), when, OPC_QUALITY_GOOD, &value, S_OK);

    struct Expected
    {
        VARTYPE vt;
        HRESULT result;
    } expected[] = {
        {VT_R8, S_OK}, {VT_BSTR, S_OK}, {VT_I2, S_OK}, {VT_EMPTY, DISP_E_OVERFLOW}, {VT_ARRAY | VT_I4, S_OK}};
    const ReadOut cache = Read(OPC_DS_CACHE, h);
    // The largest possible age accepts the hour-old value, so the items that converted can be
    // answered from the cache.
    const ReadOut maxAge = ReadMaxAge(h, std::vector<DWORD>(h.size(), 0xFFFFFFFF));
    // One overflow among five items is enough for S_FALSE; the other four still carry their
    // values.
    EXPECT_EQ(cache.hr, S_FALSE);
    ASSERT_EQ(cache.entries.size(), h.size());
    ASSERT_EQ(maxAge.entries.size(), h.size());
    for (std::size_t i = 0; i < h.size(); ++i) {
        SCOPED_TRACE(i);
        // A failed cache entry is never fresh: the read with a maximum age asks the device.
        if (FAILED(expected[i].result)) {
            // Only failure is required here, not DISP_E_OVERFLOW, since the answer comes from the
            // device path and may bear another code.
            EXPECT_TRUE(FAILED(maxAge.entries[i].result));
            EXPECT_EQ(maxAge.entries[i].vt, VT_EMPTY);
        }
        for (const ReadOut* out : {&cache, &maxAge}) {
            if (out == &maxAge && FAILED(expected[i].result))
                continue;
            EXPECT_EQ(out->entries[i].vt, expected[i].vt);
            EXPECT_EQ(out->entries[i].result, expected[i].result);
            if (SUCCEEDED(expected[i].result)) {
                // An array has no single number to compare, so for it only the type, result and
                // quality are checked.
                if ((expected[i].vt & VT_ARRAY) == 0) {
                    EXPECT_EQ(out->entries[i].value, 1000.0);
                }
                EXPECT_EQ(out->entries[i].quality, OPC_QUALITY_GOOD);
            }
        }
    }

    // A new requested type applies to the value already held.
    VARTYPE text = VT_BSTR;
    HRESULT* errors = nullptr;
    // No update follows, so the text read next can only come from converting the 1000 that was
    // already there.
    ASSERT_EQ(group.items->SetDatatypes(1, &h[0], &text, &errors), S_OK);
    CoTaskMemFree(errors);
    const ReadOut after = Read(OPC_DS_CACHE, {h[0]});
    ASSERT_EQ(after.entries.size(), 1u);
    EXPECT_EQ(after.entries[0].vt, VT_BSTR);
    EXPECT_EQ(after.entries[0].value, 1000.0);
}

TEST_F(SyncIOTest, ReadRefusesBadArgumentsWithNullOutputs)
{
    auto h = AddItems({ItemDef(u"Line1.Temp")});
    // Starting from a non-null dummy pointer proves that the refused call itself writes null.
    // These pointers must never be dereferenced or freed.
    OPCITEMSTATE* states = reinterpret_cast<OPCITEMSTATE*>(1);
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    // 3 is neither the cache (1) nor the device (2).
    EXPECT_EQ(io->Read(static_cast<OPCDATASOURCE>(3), 1, h.data(), &states, &errors), E_INVALIDARG);
    EXPECT_EQ(states, nullptr);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(io->Read(OPC_DS_CACHE, 0, h.data(), &states, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Read(OPC_DS_CACHE, 1, nullptr, &states, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Read(OPC_DS_CACHE, 1, h.data(), nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(io->Write(0, h.data(), &value, &errors), E_INVALIDARG);
    EXPECT_EQ(io->Write(1, h.data(), nullptr, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
}

TEST_F(SyncIOTest, DeviceReadAsksTheDevicesAndReportsEachFailure)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", FALSE, 2)});
    IdlePolls();
    // The cache holds 7 and the device will say 42, so 42 in the answer rules out the cache.
    Deliver(h[0], 7.0, HoursAgo(1));
    auto temp = AttachDevice(h[0], 42.0);
    auto flag = AttachDevice(h[1], 1.0);
    // A failure code used nowhere else in this test, so finding it in the answer shows that the
    // device's own result was passed through unchanged.
    flag->readResult = E_ABORT;

    // The bad handle sits in the middle to show that results stay in the caller's order when an
    // entry is left out of the device read.
    ReadOut out = Read(OPC_DS_DEVICE, {h[0], kBadHandle, h[1]});
    EXPECT_EQ(out.hr, S_FALSE);
    ASSERT_EQ(out.entries.size(), 3u);
    EXPECT_EQ(out.entries[0].result, S_OK);
    EXPECT_EQ(out.entries[0].client, 1u);
    EXPECT_EQ(out.entries[0].value, 42.0);
    EXPECT_EQ(out.entries[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(out.entries[1].result, OPC_E_INVALIDHANDLE);
    EXPECT_EQ(out.entries[2].result, E_ABORT) << "an inactive item is read from the device as well";
    EXPECT_EQ(out.entries[2].vt, VT_EMPTY);
    // A lower bound only: the test does not fix how often the device may be asked.
    EXPECT_GE(temp->reads, 1);
    // The device's answer also went to the subscribed item.
    EXPECT_EQ(CacheOf(h[0]).value, 42.0);
}

TEST_F(SyncIOTest, WriteGoesToTheDeviceWithGoodQualityAndPerItemResults)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Count", TRUE, 2)});
    IdlePolls();
    auto temp = AttachDevice(h[0], 0.0);
    // Starts at 5 so that the refused write of 6 would be visible, both in the value and in the
    // write count checked below.
    auto count = AttachDevice(h[1], 5.0);
    HRESULT hr = E_UNEXPECTED;
    auto errors = Write({h[0], h[1], kBadHandle}, {21.5, 6.0, 1.0}, &hr);
    EXPECT_EQ(hr, S_FALSE);
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_BADRIGHTS) << "Line1.Count is read-only";
    EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(temp->Value(), 21.5);
    EXPECT_EQ(temp->writtenQuality, OPC_QUALITY_GOOD);
    // A zero time stands for a write that carried no timestamp.
    EXPECT_EQ(zrl::FileTimeToUInt64(temp->writtenTime), 0u);
    EXPECT_EQ(count->writes, 0);
    EXPECT_EQ(count->Value(), 5.0);

    errors = Write({h[0]}, {22.0}, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(temp->Value(), 22.0);
    // Both Write calls are counted, including the first, in which two of three items failed.
    EXPECT_EQ(Counter(60), 2u);
}

TEST_F(SyncIOTest, ReadMaxAgeTakesFreshCacheValuesAndReadsTheRestFromTheDevices)
{
    auto h =
        AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2), ItemDef(u"Line1.Count", TRUE, 3)});
    IdlePolls();
    const FILETIME hourAgo = HoursAgo(1);
    Deliver(h[0], 7.0, hourAgo);
    Deliver(h[1], 9.0, hourAgo);
    auto temp = AttachDevice(h[0], 42.0);
    auto flag = AttachDevice(h[1], 0.0);   // a BOOL item
    auto count = AttachDevice(h[2], 33.0); // never received a value

    // Ages are in milliseconds and the cached values are 3,600,000 old. Two hours, 7,200,000,
    // still covers them; half an hour, 1,800,000, does not, so the device's 42 and 0 are expected.
    struct Case
    {
        DWORD maxAge;
        double tempValue;
        double flagValue;
    } cases[] = {
        {0xFFFFFFFF, 7.0, 9.0},    // every value with a timestamp is fresh enough
        {2 * 3'600'000, 7.0, 9.0}, // two hours
        {30 * 60'000, 42.0, 0.0},  // half an hour: both too old
    };
    for (const Case& c : cases) {
        // Put the cache back where it was (a device read also updates it).
        Deliver(h[0], 7.0, hourAgo);
        Deliver(h[1], 9.0, hourAgo);
        ReadOut out = ReadMaxAge({h[0], h[1], h[2]}, {c.maxAge, c.maxAge, c.maxAge});
        EXPECT_EQ(out.hr, S_OK);
        ASSERT_EQ(out.entries.size(), 3u);
        EXPECT_EQ(out.entries[0].value, c.tempValue) << c.maxAge;
        EXPECT_EQ(out.entries[1].value, c.flagValue) << c.maxAge;
        EXPECT_EQ(out.entries[2].value, 33.0) << "no value yet: always the device";
        for (const Entry& e : out.entries) {
            EXPECT_EQ(e.result, S_OK);
            EXPECT_EQ(e.quality, OPC_QUALITY_GOOD);
        }
    }

    // MaxAge 0 reads the device, a large one keeps the cache, in one call.
    Deliver(h[0], 7.0, hourAgo);
    Deliver(h[1], 9.0, hourAgo);
    // Moved on from 42, so the answer of 43 cannot be something left over from the loop's device
    // reads.
    temp->SetValue(43.0);
    // Each handle is judged by the age at its own position: the first goes to the device, the last
    // stays with the cache, though both values are equally old.
    ReadOut mixed = ReadMaxAge({h[0], kBadHandle, h[1]}, {0, 0, 0xFFFFFFFF});
    EXPECT_EQ(mixed.hr, S_FALSE);
    ASSERT_EQ(mixed.entries.size(), 3u);
    EXPECT_EQ(mixed.entries[0].value, 43.0);
    EXPECT_EQ(mixed.entries[1].result, OPC_E_INVALIDHANDLE);
    // The entry of a bad handle is blank in every array, not left uninitialised, so a client can
    // clear its VARIANT like the others.
    EXPECT_EQ(mixed.entries[1].quality, 0);
    EXPECT_EQ(zrl::FileTimeToUInt64(mixed.entries[1].timestamp), 0u);
    EXPECT_EQ(mixed.entries[1].vt, VT_EMPTY);
    EXPECT_EQ(mixed.entries[2].value, 9.0);
    // A cache answer keeps the delivered timestamp; it is not restamped with the time of the read.
    EXPECT_EQ(zrl::FileTimeToUInt64(mixed.entries[2].timestamp), zrl::FileTimeToUInt64(hourAgo));
}

TEST_F(SyncIOTest, ReadMaxAgeReportsDeviceFailuresOnlyPerItem)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2)});
    IdlePolls();
    auto temp = AttachDevice(h[0], 42.0);
    auto flag = AttachDevice(h[1], 1.0);
    flag->readResult = E_ABORT;
    ReadOut out = ReadMaxAge({h[0], h[1]}, {0, 0});
    // A device's failure leaves the call at S_OK, whereas an invalid handle turns it to S_FALSE.
    // Callers have to look at each item's error even after S_OK.
    EXPECT_EQ(out.hr, S_OK);
    ASSERT_EQ(out.entries.size(), 2u);
    EXPECT_EQ(out.entries[0].result, S_OK);
    EXPECT_EQ(out.entries[0].value, 42.0);
    EXPECT_EQ(out.entries[1].result, E_ABORT);

    VARIANT* values = reinterpret_cast<VARIANT*>(1);
    WORD* qualities = nullptr;
    FILETIME* timestamps = nullptr;
    HRESULT* errors = nullptr;
    DWORD maxAge = 0;
    EXPECT_EQ(io->ReadMaxAge(0, h.data(), &maxAge, &values, &qualities, &timestamps, &errors), E_INVALIDARG);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(io->ReadMaxAge(1, h.data(), nullptr, &values, &qualities, &timestamps, &errors), E_INVALIDARG);
    EXPECT_EQ(io->ReadMaxAge(1, h.data(), &maxAge, &values, nullptr, &timestamps, &errors), E_INVALIDARG);
    // One served call and three refused ones: calls rejected for their arguments are counted too.
    EXPECT_EQ(Counter(92), 4u);
}

TEST_F(SyncIOTest, WriteVQTPassesQualityAndTimestampOnlyWhenGiven)
{
    auto h = AddItems({ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2)});
    IdlePolls();
    auto temp = AttachDevice(h[0], 0.0);
    auto flag = AttachDevice(h[1], 5.0);
    const FILETIME when = HoursAgo(2);
    // Zeroed as a whole, which leaves both "specified" flags of the second and third elements
    // FALSE.
    OPCITEMVQT vqt[3] = {};
    vqt[0].vDataValue.vt = VT_R8;
    vqt[0].vDataValue.dblVal = 3.5;
    vqt[0].bQualitySpecified = TRUE;
    vqt[0].wQuality = OPC_QUALITY_UNCERTAIN;
    vqt[0].bTimeStampSpecified = TRUE;
    vqt[0].ftTimeStamp = when;
    vqt[1].vDataValue.vt = VT_R8;
    vqt[1].vDataValue.dblVal = 0.0;
    vqt[1].wQuality = OPC_QUALITY_UNCERTAIN; // not specified: not used
    vqt[1].ftTimeStamp = when;
    vqt[2].vDataValue.vt = VT_R8;
    OPCHANDLE handles[3] = {h[0], h[1], kBadHandle};
    HRESULT* errors = nullptr;
    EXPECT_EQ(io->WriteVQT(3, handles, vqt, &errors), S_FALSE);
    // Must be fatal, because the array is indexed right after it.
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], S_OK);
    EXPECT_EQ(errors[2], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    EXPECT_EQ(temp->Value(), 3.5);
    EXPECT_EQ(temp->writtenQuality, OPC_QUALITY_UNCERTAIN);
    EXPECT_EQ(zrl::FileTimeToUInt64(temp->writtenTime), zrl::FileTimeToUInt64(when));
    EXPECT_EQ(flag->Value(), 0.0);
    // Without the flags the device sees what a plain Write sends: good quality and no timestamp.
    EXPECT_EQ(flag->writtenQuality, OPC_QUALITY_GOOD);
    EXPECT_EQ(zrl::FileTimeToUInt64(flag->writtenTime), 0u);

    errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(io->WriteVQT(0, handles, vqt, &errors), E_INVALIDARG);
    EXPECT_EQ(errors, nullptr);
    EXPECT_EQ(io->WriteVQT(1, handles, nullptr, &errors), E_INVALIDARG);
}

TEST_F(SyncIOTest, RemovedGroupRefusesEveryReadAndWrite)
{
    auto h = AddItems({ItemDef(u"Line1.Temp")});
    // Removed by force while the fixture still holds interface pointers to the group. Those
    // pointers stay callable, and each call has to answer E_FAIL.
    ASSERT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    EXPECT_EQ(Read(OPC_DS_CACHE, {h[0]}).hr, E_FAIL);
    // Starts as a success so that E_FAIL can only have been written by the call.
    HRESULT hr = S_OK;
    EXPECT_TRUE(Write({h[0]}, {1.0}, &hr).empty());
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(ReadMaxAge({h[0]}, {0}).hr, E_FAIL);
    OPCITEMVQT vqt{};
    HRESULT* errors = nullptr;
    // The arguments are well formed and the handle was valid until the removal, so the refusal is
    // due to the group's state alone.
    EXPECT_EQ(io->WriteVQT(1, h.data(), &vqt, &errors), E_FAIL);
    EXPECT_EQ(errors, nullptr);
}

} // namespace
} // namespace datest
