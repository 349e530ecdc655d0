// The group item's value record and change detection against real item nodes.
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/comtime.h"
#include "platform/opc/opc_errors.h"

using namespace rgtest;

namespace {

using GroupItemTest = RuntimeGroupFixture;

// Holds one set of outputs from ReadValue, TakeValue or ReadIfFresh and owns the VARIANT among
// them. The constructor initialises it and the destructor clears it, so a test that stops at a
// failed ASSERT still frees the contents. A copy would share those contents and clear them twice,
// so pass a Record by reference.
struct Record
{
    VARIANT value{};
    WORD quality = 0;
    FILETIME timestamp{};
    HRESULT result = S_OK;
    Record() { VariantInit(&value); }
    ~Record() { VariantClear(&value); }
};

// Delivers one value to the item as a node would, with the same time as update time and timestamp.
// It takes over the VARIANT it is given and clears it after the call, so callers can pass a
// temporary such as I4(5) and must not use a variant again that owns memory. The HRESULT parameter
// is the result delivered with the value; the returned one is UpdateValue's own answer.
HRESULT Update(IOPCInternalGroupItem* item, VARIANT value, WORD quality = OPC_QUALITY_GOOD, HRESULT result = S_OK,
               ULONGLONG time = 133'000'000'000'000'000ull)
{
    FILETIME stamp = zrl::UInt64ToFileTime(time);
    FILETIME update = stamp;
    const HRESULT hr = item->UpdateValue(&result, &update, &stamp, &quality, &value);
    VariantClear(&value);
    return hr;
}

// Reads the changed flag without taking the value. A failing GetChangedFlag is reported as a test
// failure and then counts as not changed, because the local starts as FALSE.
bool Changed(IOPCInternalGroupItem* item)
{
    BOOL changed = FALSE;
    EXPECT_EQ(item->GetChangedFlag(&changed), S_OK);
    return changed != FALSE;
}

// Takes the stored value, which also clears the changed flag. Tests call it between two updates so
// that a later Changed speaks for the second update alone.
void Take(IOPCInternalGroupItem* item, Record& record)
{
    EXPECT_EQ(item->TakeValue(&record.value, &record.quality, &record.timestamp, &record.result), S_OK);
}

// Follows an item from creation to its first value: result E_FAIL and quality 0 at first, then the
// delivered value once the node has one and LoadValue is called again.
TEST_F(GroupItemTest, NewItemHoldsBadQualityUntilItsNodeDelivers)
{
    auto node = NewNode(u"A");
    FILETIME before{};
    // Read before the item is made, so the timestamp a new item gives itself cannot be earlier.
    // The comparison allows equality because both readings may fall on the same clock tick.
    CoFileTimeNow(&before);
    auto item = NewItem(node.Get(), 1);
    Record record;
    EXPECT_EQ(item->ReadValue(&record.value, &record.quality, &record.timestamp, &record.result), S_FALSE);
    EXPECT_EQ(record.quality, 0);
    EXPECT_EQ(record.result, E_FAIL);
    EXPECT_GE(zrl::FileTimeToUInt64(record.timestamp), zrl::FileTimeToUInt64(before));

    // The node has no value yet: nothing is stored, but mode 1 queues the node's answer.
    EXPECT_EQ(item->LoadValue(), S_OK);
    EXPECT_FALSE(Changed(item.Get()));
    EXPECT_EQ(runtimeGroup->GetPendingCountForTesting(), 1u);

    Deliver(node.Get(), 42);
    // The same call that stored nothing above now finds 42 in the node, stores it and raises the
    // flag.
    EXPECT_EQ(item->LoadValue(), S_OK);
    EXPECT_TRUE(Changed(item.Get()));
    Take(item.Get(), record);
    EXPECT_EQ(record.value.vt, VT_I4);
    EXPECT_EQ(record.value.lVal, 42);
    EXPECT_EQ(record.quality, OPC_QUALITY_GOOD);
    EXPECT_FALSE(Changed(item.Get())) << "taking the value clears the flag";
}

// Each case feeds a fresh item two values and asks whether the second counts as a change. With a
// range of 0 to 100 a deadband of 10 % is 10 units: 50 to 60 moves exactly 10 and is held back,
// while 50 to 60.5 moves 10.5 and is reported.
TEST_F(GroupItemTest, PercentDeadbandOfAnalogItems)
{
    struct Case
    {
        const char* name;
        // The item's own deadband in percent; -1 means that it has none and the group's applies.
        // Zero is a setting of its own: in the fourth case a step of 0.1 is reported although the
        // group's 50 % would hold it back.
        float own;
        float groupDeadband;
        double first;
        double second;
        bool changed;
    };
    const Case cases[] = {
        {"group's 10 %: 50 to 60 is within", -1.0f, 10.0f, 50, 60, false},
        {"group's 10 %: 50 to 60.5 is beyond", -1.0f, 10.0f, 50, 60.5, true},
        {"own 10 % wins over the group's 0", 10.0f, 0.0f, 50, 59, false},
        {"own 0 is a real deadband of zero", 0.0f, 50.0f, 50, 50.1, true},
        {"no change is never reported", 0.0f, 0.0f, 50, 50, false},
    };
    auto node = NewNode(u"Analog", VT_R8);
    // The percentage is taken of this span, so a different range would shift the limits in all the
    // cases.
    ASSERT_EQ(node->SetEURange(0, 100), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = NewItem(node.Get(), 1);
        item->SetPercentDeadband(c.own);
        rg->SetPercentDeadband(c.groupDeadband);
        ASSERT_EQ(Update(item.Get(), itemtest::R8(c.first)), S_OK);
        EXPECT_TRUE(Changed(item.Get())) << "the first good value replaces E_FAIL";
        Record taken;
        // Clears the flag raised by the first value. Without this the flag would still be set
        // below, and the cases that expect no change would fail.
        Take(item.Get(), taken);
        ASSERT_EQ(Update(item.Get(), itemtest::R8(c.second)), S_OK);
        EXPECT_EQ(Changed(item.Get()), c.changed);
    }
    DWORD euType = 0;
    EXPECT_EQ(items[0]->GetEUType(&euType), S_OK);
    EXPECT_EQ(euType, static_cast<DWORD>(OPC_ANALOG));

    // Without a runtime group the group itself is asked; its failure is answered.
    group->failDeadband = true;
    // This item keeps its unset deadband, so the update has to look one up elsewhere. When that
    // lookup fails, UpdateValue returns the failure and the value does not count as a change.
    auto item = NewItem(node.Get(), 2);
    item->SetRuntimeGroup(nullptr);
    EXPECT_EQ(Update(item.Get(), itemtest::R8(1)), E_FAIL);
    EXPECT_FALSE(Changed(item.Get()));
    group->failDeadband = false;
}

// Walks one item through good, failed, failed again, bad and bad again. A change of result is
// reported; a repeated failure or a new value under unchanged bad quality is not.
TEST_F(GroupItemTest, FailureResultsAndBadQualities)
{
    auto node = NewNode(u"A");
    auto item = NewItem(node.Get(), 1);
    ASSERT_EQ(Update(item.Get(), I4(5)), S_OK);
    Record record;
    Take(item.Get(), record);

    // A failure other than the E_FAIL a new item starts with, so finding it in the item proves
    // that the delivered result was stored.
    constexpr HRESULT kFailure = static_cast<HRESULT>(0x80070005);
    // The update carries a good quality and the value 6 along with the failure. The failure wins:
    // neither of them is kept.
    ASSERT_EQ(Update(item.Get(), I4(6), OPC_QUALITY_GOOD, kFailure), S_OK);
    EXPECT_TRUE(Changed(item.Get()));
    Record failed;
    // ReadValue answers S_FALSE because the stored result is a failure, and hands that result out
    // separately. It leaves the flag alone, so the Take below is still needed to clear it.
    EXPECT_EQ(item->ReadValue(&failed.value, &failed.quality, &failed.timestamp, &failed.result), S_FALSE);
    EXPECT_EQ(failed.result, kFailure);
    EXPECT_EQ(failed.quality, 0) << "a failure is stored with quality 0";
    Take(item.Get(), failed);
    EXPECT_EQ(failed.value.vt, VT_EMPTY) << "and without a value";

    // The value 7 differs from what is stored, but it is ignored while the result stays the same
    // failure.
    ASSERT_EQ(Update(item.Get(), I4(7), 0, kFailure), S_OK);
    EXPECT_FALSE(Changed(item.Get())) << "the same failure again is no change";

    ASSERT_EQ(Update(item.Get(), I4(8), OPC_QUALITY_BAD), S_OK);
    EXPECT_TRUE(Changed(item.Get())) << "new result";
    Take(item.Get(), record);
    ASSERT_EQ(Update(item.Get(), I4(9), OPC_QUALITY_BAD), S_OK);
    EXPECT_FALSE(Changed(item.Get())) << "bad quality: the value is not compared";
}

// Delivers the value 3 at time 1000 and again at 2000, so that the switches alone decide the
// outcome. Updating the timestamp moves it to 2000 without raising the flag; forcing the update
// does both, even with the timestamp switch off; with neither, the record stays at 1000.
TEST_F(GroupItemTest, UpdateTimestampAndForceUpdateSwitches)
{
    auto node = NewNode(u"A");
    struct Case
    {
        bool updateTimestamp;
        bool forceUpdate;
        bool changed;
        bool timestampMoved;
    };
    for (const Case& c :
         {Case{true, false, false, true}, Case{false, false, false, false}, Case{false, true, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.updateTimestamp << c.forceUpdate);
        // Both switches are set before the item is made, so it joins a group that already has
        // them.
        group->alwaysUpdateTimestamp = c.updateTimestamp;
        group->alwaysForceUpdate = c.forceUpdate;
        auto item = NewItem(node.Get(), 1);
        ASSERT_EQ(Update(item.Get(), I4(3), OPC_QUALITY_GOOD, S_OK, 1000), S_OK);
        Record record;
        Take(item.Get(), record);
        ASSERT_EQ(Update(item.Get(), I4(3), OPC_QUALITY_GOOD, S_OK, 2000), S_OK);
        EXPECT_EQ(Changed(item.Get()), c.changed);
        Take(item.Get(), record);
        EXPECT_EQ(zrl::FileTimeToUInt64(record.timestamp), c.timestampMoved ? 2000u : 1000u);
    }
}

// File times count in steps of 100 ns and the maximum age in milliseconds, so 1 ms is 10,000
// steps. With a stamp of 50,000,000, a read at 50,010,000 is exactly 1 ms old and fresh, and one
// step later it is stale. A maximum age of 0 accepts only the very time of the stamp.
TEST_F(GroupItemTest, ReadIfFreshComparesTheTimestampWithMaxAge)
{
    auto node = NewNode(u"A");
    auto item = NewItem(node.Get(), 1);
    ASSERT_EQ(Update(item.Get(), I4(3), OPC_QUALITY_GOOD, S_OK, 50'000'000), S_OK);
    struct Case
    {
        ULONGLONG now;
        DWORD maxAge;
        HRESULT expected;
    };
    for (const Case& c : {Case{50'000'000, 0, S_OK}, Case{50'000'001, 0, S_FALSE}, Case{50'010'000, 1, S_OK},
                          Case{50'010'001, 1, S_FALSE}}) {
        Record record;
        EXPECT_EQ(item->ReadIfFresh(zrl::UInt64ToFileTime(c.now), c.maxAge, &record.value, &record.quality,
                                    &record.timestamp, &record.result),
                  c.expected)
            << c.now << " " << c.maxAge;
    }
    // Nothing has taken the value since the update, so the flag must have survived all four reads,
    // fresh and stale alike.
    EXPECT_TRUE(Changed(item.Get())) << "reads leave the changed flag";
}

TEST_F(GroupItemTest, PropertyItemsHaveNoEngineeringUnits)
{
    auto node = NewNode(u"Analog", VT_R8);
    ASSERT_EQ(node->SetEURange(0, 100), S_OK);
    auto item = NewItem(node.Get(), 1);
    // A property ID other than 0 turns the item into a property item, which no longer answers with
    // its node's range although the node has one.
    item->SetPropertyID(1);
    DWORD euType = 9;
    EXPECT_EQ(item->GetEUType(&euType), S_OK);
    EXPECT_EQ(euType, 0u);
    VARIANT info;
    VariantInit(&info);
    EXPECT_EQ(item->GetEUInfo(&info), S_OK);
    EXPECT_EQ(info.vt, VT_EMPTY);
    double span = 0;
    EXPECT_EQ(item->GetEURange(&span), E_FAIL);
    // A deadband needs the span, which a property item refuses with E_FAIL. The updates below must
    // succeed all the same.
    item->SetPercentDeadband(0.0f);
    ASSERT_EQ(Update(item.Get(), itemtest::R8(1)), S_OK);
    Record record;
    Take(item.Get(), record);
    ASSERT_EQ(Update(item.Get(), itemtest::R8(1.0000001)), S_OK);
    EXPECT_TRUE(Changed(item.Get())) << "compared as values, not through a deadband";

    // With ID 0 it is a plain item again and the node's range counts: 100 - 0 = 100.
    item->SetPropertyID(0);
    EXPECT_EQ(item->GetEURange(&span), S_OK);
    EXPECT_EQ(span, 100.0);
}

// The server object as far as the item attributes ask it: its item namespace.
class StandInServer : public zrl::ComObjectRoot, public IOPCInternalServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StandInServer)
    ZRL_INTERFACE_ENTRY(IOPCInternalServer)
    ZRL_END_INTERFACE_MAP()

    HRESULT RenameGroup(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumeratorObject(IUnknown**) override { return E_NOTIMPL; }
    // Adds a reference for the caller, who must release it. The namespace has to be set before the
    // first call.
    HRESULT GetNameSpace(IOPCNameSpaceInternal** ns) override
    {
        *ns = nameSpace;
        nameSpace->AddRef();
        return S_OK;
    }
    HRESULT GetConfiguration(IOPCConfiguration**) override { return E_NOTIMPL; }
    HRESULT GetRuntime(IOPCRuntime**) override { return E_NOTIMPL; }
    HRESULT LookupGroup(OPCHANDLE, IOPCInternalGroup**) override { return E_NOTIMPL; }
    HRESULT SetLastUpdateTime(const FILETIME*) override { return S_OK; }
    HRESULT ShutdownClients(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT SetConfiguration(IOPCConfiguration*) override { return E_NOTIMPL; }
    HRESULT GetServerComponent(IOPCServerComponent**) override { return E_NOTIMPL; }
    HRESULT OnGroupReleased(IOPCInternalGroup*) override { return S_OK; }
    HRESULT DisconnectGroups() override { return E_NOTIMPL; }

    // Not owned: the fixture's nodes keep the namespace alive for as long as this object is used.
    IOPCNameSpaceInternal* nameSpace = nullptr;
};

// A group whose link to its server can be missing. While the pointer is empty GetServer fails with
// a null output, which is how the attribute test reaches the failure path before it supplies a
// server.
class ServedGroup : public StandInGroup
{
public:
    HRESULT GetServer(IOPCInternalServer** out) override
    {
        *out = server.Get();
        if (*out == nullptr)
            return E_FAIL;
        (*out)->AddRef();
        return S_OK;
    }
    zrl::ComPtr<StandInServer> server;
};

TEST_F(GroupItemTest, ItemAttributesComeFromTheItemItsNodeAndTheNamespace)
{
    auto node = NewNode(u"Analog", VT_R8);
    ASSERT_EQ(node->SetEURange(0, 100), S_OK);
    auto served = Make<ServedGroup>();
    auto item = NewItem(node.Get(), 4);
    item->SetItemID(u"Line1.Analog");
    // Moves the item from the fixture's group to this one, so its attributes are asked through a
    // server link the test controls.
    item->Attach(served.Get());

    OPCITEMATTRIBUTES attributes{};
    // A refused call must leave the strings null and the unit information empty, so that the
    // caller has nothing to free.
    EXPECT_EQ(item->GetItemAttributes(&attributes), E_FAIL) << "no server link";
    EXPECT_EQ(attributes.szAccessPath, nullptr);
    EXPECT_EQ(attributes.szItemID, nullptr);
    EXPECT_EQ(attributes.vEUInfo.vt, VT_EMPTY);

    served->server = Make<StandInServer>();
    served->server->nameSpace = static_cast<IOPCNameSpaceInternal*>(nodes.nameSpace.Get());
    ASSERT_EQ(item->GetItemAttributes(&attributes), S_OK);
    EXPECT_EQ(std::u16string(attributes.szAccessPath), u"") << "this namespace keeps no access paths";
    EXPECT_EQ(std::u16string(attributes.szItemID), u"Line1.Analog");
    EXPECT_EQ(attributes.hClient, 4u);
    EXPECT_EQ(attributes.hServer, 1004u);
    EXPECT_TRUE(attributes.bActive);
    EXPECT_EQ(attributes.vtCanonicalDataType, VT_R8);
    EXPECT_EQ(attributes.dwEUType, OPC_ANALOG);
    EXPECT_EQ(attributes.vEUInfo.vt, VT_ARRAY | VT_R8);
    EXPECT_EQ(attributes.dwAccessRights, static_cast<DWORD>(OPC_READABLE | OPC_WRITEABLE));
    FreeItemAttributes(&attributes);
    // Puts the item back on the fixture's group, so that it does not stay attached to a local
    // group that ends with this test.
    item->Attach(group.Get());
}

TEST_F(GroupItemTest, IdentityAndMissingNode)
{
    zrl::ComPtr<IOPCInternalGroupItem> item;
    // Made directly and not through the fixture, so it has no node, and calls that depend on one
    // answer E_POINTER.
    ASSERT_EQ(COPCGroupItem::CreateInstance(&item), S_OK);
    VARTYPE vt = 0;
    DWORD rights = 0;
    zrl::ComPtr<IOPCItemNode> none;
    EXPECT_EQ(item->GetCanonicalDataType(&vt), E_POINTER);
    EXPECT_EQ(item->GetAccessRights(&rights), E_POINTER);
    EXPECT_EQ(item->GetItemNode(&none), E_POINTER);
    EXPECT_EQ(item->LoadValue(), E_POINTER);
    EXPECT_EQ(item->SetRequestedDataType(VT_I4), E_POINTER);
    // The type is checked before the node is needed: VT_I4 gets as far as the missing node, while
    // a vector type is already refused as a bad type.
    EXPECT_EQ(item->SetRequestedDataType(static_cast<VARTYPE>(VT_I4 | VT_VECTOR)), OPC_E_BADTYPE);
    EXPECT_EQ(item->GetPropertyID(nullptr), E_INVALIDARG);
    EXPECT_EQ(item->Unused3(0, 0), E_NOTIMPL);
    float deadband = 0;
    item->GetPercentDeadband(&deadband);
    EXPECT_EQ(deadband, -1.0f);

    // A property item answers its engineering-unit questions without asking a node.
    item->SetPropertyID(1);
    DWORD euType = 9;
    EXPECT_EQ(item->GetEUType(&euType), S_OK);
    EXPECT_EQ(euType, 0u);
    VARIANT info;
    VariantInit(&info);
    EXPECT_EQ(item->GetEUInfo(&info), S_OK);
    EXPECT_EQ(info.vt, VT_EMPTY);
    double span = 0;
    EXPECT_EQ(item->GetEURange(&span), E_FAIL);
    item->SetPropertyID(0);
    EXPECT_EQ(item->GetEUType(&euType), E_POINTER);

    auto node = NewNode(u"A");
    auto full = NewItem(node.Get(), 5);
    EXPECT_EQ(full->GetCanonicalDataType(&vt), S_OK);
    EXPECT_EQ(vt, VT_I4);
    EXPECT_EQ(full->SetRequestedDataType(VT_R8), S_OK);
    zrl::ComPtr<IOPCClientElement> element;
    ASSERT_EQ(full->QueryInterface(IOPCClientElement::kIID, reinterpret_cast<void**>(&element)), S_OK);
    DWORD key = 1;
    EXPECT_EQ(element->GetElementKey(&key), S_OK);
    EXPECT_EQ(key, 0u);
    element->GetRequestedDataType(&vt);
    EXPECT_EQ(vt, VT_R8);
    LPWSTR id = nullptr;
    ASSERT_EQ(full->GetItemID(&id), S_OK);
    EXPECT_EQ(CoTaskMemToWString(id), u"Line1.Item");
    zrl::ComPtr<IOPCInternalGroup> owner;
    EXPECT_EQ(full->GetGroup(&owner), S_OK);
    EXPECT_EQ(owner.Get(), static_cast<IOPCInternalGroup*>(group.Get()));

    DWORD count = 0;
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* timestamps = nullptr;
    HRESULT* results = nullptr;
    // Hands out the single value as arrays of one. The call succeeds although no value has
    // arrived; the item's E_FAIL shows only in the results array.
    ASSERT_EQ(full->TakeValues(&count, &values, &qualities, &timestamps, &results), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(results[0], E_FAIL);
    FreeDataCallbackArrays(count, nullptr, values, qualities, timestamps, results);
}

} // namespace
