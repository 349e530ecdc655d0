/*
 * Checks the nine event categories against a table of their IDs, types, descriptions, attributes
 * and condition names. The table is walked once through the client interface and once through the
 * runtime engine's interface of the same object. The other tests cover what may change after
 * creation: setters, refused duplicates, failed allocations and the instance counters. The two
 * query helpers turn the COM arrays into vectors, so whole lists, including their order, are
 * compared at once.
 */
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using zrl::ComPtr;

// The defaulted comparison covers ID, description and type together, so a vector of these can be
// compared in one expectation.
struct Attr
{
    DWORD id;
    std::u16string description;
    VARTYPE type;
    bool operator==(const Attr&) const = default;
};

struct Expected
{
    // Pointer to the factory instantiated for one category class, which lets classes of different
    // types share one table.
    HRESULT (*create)(IOPCEventCategory**);
    DWORD id;
    DWORD eventType;
    std::u16string description;
    std::vector<Attr> attributes;
    // Empty for simple and tracking categories, which refuse the question.
    std::vector<std::u16string> conditions;
};

// Listed by each of the nine categories. It has the lowest ID of all, so it comes first in the
// sorted lists.
const Attr kAck{0xEA000000, u"ACK COMMENT", VT_BSTR};
const Attr kPrev{0xEA00000F, u"PREV VALUE", VT_R8};
const Attr kNew{0xEA000010, u"NEW VALUE", VT_R8};
const Attr kParam{0xEA000011, u"NAME OF PARAMETER", VT_BSTR};

// Attributes must be written in ascending ID order and condition names in code-unit order, because
// the lists are compared element by element. The IDs are literals, so a changed constant in the
// runtime makes the comparison fail. Event types are 1 for simple, 2 for tracking and 4 for
// condition events.
std::vector<Expected> AllCategories()
{
    return {
        {&CreateEventCategory<COPCLimitCategory>,
         0xEC000100,
         4,
         u"Limit",
         {kAck,
          {0xEA000002, u"CV", VT_R8},
          {0xEA000003, u"LIMIT VALUE EXCEEDED", VT_R8},
          {0xEA000004, u"NEXT LIM", VT_R8},
          {0xEA000005, u"PREV LIM", VT_R8},
          {0xEA000006, u"DEADBAND", VT_R8},
          {0xEA000007, u"LOOP DESC", VT_BSTR}},
         {u"ALARM_ACTIVE", u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}},
        // "NORMAL STATE" is added first but reported last: attributes come in ID order.
        {&CreateEventCategory<COPCDigitalCategory>,
         0xEC000101,
         4,
         u"Digital",
         {kAck,
          {0xEA000002, u"CV", VT_BOOL},
          {0xEA000007, u"LOOP DESC", VT_BSTR},
          {0xEA000008, u"NORMAL STATE", VT_BOOL}},
         {u"DIGITAL_EXCEPTION"}},
        {&CreateEventCategory<COPCAlarmActiveCategory>, 0xEC000102, 4, u"Alarm Active", {kAck}, {u"ALARM_ACTIVE"}},
        {&CreateEventCategory<COPCOperatorProcessChangeCategory>,
         0xEC000008,
         2,
         u"Operator Process Change",
         {kAck, kPrev, kNew, kParam, {0xEA000012, u"COMMENT", VT_BSTR}},
         {}},
        {&CreateEventCategory<COPCSystemConfigurationCategory>,
         0xEC000009,
         2,
         u"System Configuration",
         {kAck, kPrev, kNew, kParam},
         {}},
        {&CreateEventCategory<COPCAdvancedControlCategory>,
         0xEC00000A,
         2,
         u"Advanced Control",
         {kAck, kPrev, kNew, kParam},
         {}},
        {&CreateEventCategory<COPCSystemMessageCategory>, 0xEC000007, 1, u"System Message", {kAck}, {}},
        {&CreateEventCategory<COPCBatchStatusCategory>,
         0xEC000006,
         1,
         u"Batch Status",
         {kAck, {0xEA00000D, u"BATCHID", VT_R8}},
         {}},
        {&CreateEventCategory<COPCDeviceFailureCategory>,
         0xEC000005,
         1,
         u"Device Failure",
         {kAck, {0xEA00000B, u"DEVICE NAME", VT_BSTR}, {0xEA00000C, u"ERROR CODE/STRING", VT_BSTR}},
         {}},
    };
}

std::vector<Attr> Attributes(IOPCEventCategory* category)
{
    // Starts with a value that no category returns, so a query that leaves the count alone can't
    // pass for a correct one.
    DWORD count = 99;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    EXPECT_EQ(category->QueryEventAttributes(&count, &ids, &descriptions, &types), S_OK);
    std::vector<Attr> result;
    for (DWORD i = 0; i < count; ++i)
        result.push_back({ids[i], CoTaskMemToWString(descriptions[i]), types[i]});
    // Only the three arrays are released here; each description string was handed to
    // CoTaskMemToWString in the loop above.
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
    return result;
}

std::vector<std::u16string> Conditions(IOPCEventCategory* category, HRESULT expected)
{
    DWORD count = 77;
    LPWSTR* names = nullptr;
    EXPECT_EQ(category->QueryConditionNames(&count, &names), expected);
    std::vector<std::u16string> result;
    // A refused query has produced no names, so the function returns before touching the array.
    // The caller then compares the empty result with the empty list in the table.
    if (FAILED(expected)) {
        EXPECT_EQ(count, 77u) << "a refused question leaves the outputs alone";
        return result;
    }
    for (DWORD i = 0; i < count; ++i)
        result.push_back(CoTaskMemToWString(names[i]));
    CoTaskMemFree(names);
    return result;
}

TEST(EventCategory, NineCategoriesCarryTheirFixedData)
{
    for (const Expected& e : AllCategories()) {
        SCOPED_TRACE(std::string(e.description.begin(), e.description.end()));
        ComPtr<IOPCEventCategory> category;
        ASSERT_EQ(e.create(&category), S_OK);
        DWORD id = 0;
        DWORD type = 0;
        LPWSTR description = nullptr;
        EXPECT_EQ(category->GetID(&id), S_OK);
        EXPECT_EQ(category->GetEventType(&type), S_OK);
        ASSERT_EQ(category->GetDescription(&description), S_OK);
        EXPECT_EQ(id, e.id);
        EXPECT_EQ(type, e.eventType);
        EXPECT_EQ(CoTaskMemToWString(description), e.description);
        EXPECT_EQ(Attributes(category.Get()), e.attributes);
        const bool isCondition = e.eventType == OPC_CONDITION_EVENT;
        // Condition names exist for condition categories only. Simple and tracking categories
        // answer E_INVALIDARG instead of returning an empty list.
        EXPECT_EQ(Conditions(category.Get(), isCondition ? S_OK : E_INVALIDARG), e.conditions);

        // The runtime engine's view of the same object.
        ComPtr<IOPCEventCategoryInfo> info;
        ASSERT_EQ(category->QueryInterface(IOPCEventCategoryInfo::kIID, reinterpret_cast<void**>(&info)), S_OK);
        DWORD kind = 0;
        EXPECT_EQ(info->GetEventKind(&kind), S_OK);
        EXPECT_EQ(kind, e.eventType);
    }
}

TEST(EventCategory, AttributeTypeDependsOnCategoryAndUnknownFails)
{
    ComPtr<IOPCEventCategory> limit;
    ComPtr<IOPCEventCategory> digital;
    ASSERT_EQ(CreateEventCategory<COPCLimitCategory>(&limit), S_OK);
    ASSERT_EQ(CreateEventCategory<COPCDigitalCategory>(&digital), S_OK);
    VARTYPE vt = VT_EMPTY;
    // The same attribute ID has a different type in each category: "CV" is a VT_R8 for limits and
    // a VT_BOOL for digital alarms. A type can therefore not be looked up by ID alone.
    EXPECT_EQ(limit->GetAttributeType(kAttrCV, &vt), S_OK);
    EXPECT_EQ(vt, VT_R8);
    EXPECT_EQ(digital->GetAttributeType(kAttrCV, &vt), S_OK);
    EXPECT_EQ(vt, VT_BOOL);
    // Preset to a type that neither earlier answer had, to show that a failed lookup leaves the
    // output untouched.
    vt = VT_I2;
    EXPECT_EQ(digital->GetAttributeType(kAttrDeadband, &vt), E_FAIL);
    EXPECT_EQ(vt, VT_I2);
}

TEST(EventCategory, DuplicatesAreRefusedAndChangeNothing)
{
    ComPtr<IOPCEventCategory> category;
    ASSERT_EQ(CreateEventCategory<COPCSystemMessageCategory>(&category), S_OK);
    // The ID alone decides what a duplicate is: another description and another type don't help.
    // The list afterwards must still hold the original entry.
    EXPECT_EQ(category->AddAttribute(kAttrAckComment, u"OTHER", VT_I4), E_FAIL);
    EXPECT_EQ(Attributes(category.Get()), std::vector<Attr>{kAck});

    zrl::ComObject<COPCAlarmActiveCategory>* alarm = nullptr;
    ASSERT_EQ(zrl::CreateObject(&alarm), S_OK);
    // The smart pointer takes over the new object's reference, so the raw alarm pointer may be
    // used only while owned is alive.
    ComPtr<IOPCEventCategory> owned = ComPtr<IOPCEventCategory>::Adopt(alarm);
    EXPECT_EQ(alarm->AddConditionName(u"ALARM_ACTIVE"), E_FAIL);
    // Case matters, and the set stays in code-unit order.
    EXPECT_EQ(alarm->AddConditionName(u"Alarm_Active"), S_OK);
    // The second letters decide the order: "L" is 0x4C and "l" is 0x6C, so the upper-case name
    // comes first.
    EXPECT_EQ(Conditions(owned.Get(), S_OK), (std::vector<std::u16string>{u"ALARM_ACTIVE", u"Alarm_Active"}));
}

TEST(EventCategory, SettersReplaceTheFixedValues)
{
    ComPtr<IOPCEventCategory> category;
    ASSERT_EQ(CreateEventCategory<COPCBatchStatusCategory>(&category), S_OK);
    EXPECT_EQ(category->SetID(42), S_OK);
    // The category starts as a simple one, so reading back the tracking type proves the
    // replacement.
    EXPECT_EQ(category->SetEventType(OPC_TRACKING_EVENT), S_OK);
    EXPECT_EQ(category->SetDescription(u""), S_OK);
    DWORD id = 0;
    DWORD type = 0;
    LPWSTR description = nullptr;
    category->GetID(&id);
    category->GetEventType(&type);
    ASSERT_EQ(category->GetDescription(&description), S_OK);
    ASSERT_NE(description, nullptr) << "an empty description is an allocated empty string";
    EXPECT_EQ(CoTaskMemToWString(description), u"");
    EXPECT_EQ(id, 42u);
    EXPECT_EQ(type, OPC_TRACKING_EVENT);
}

TEST(EventCategory, AllocationFailuresHandOutNothingAndAreCounted)
{
    ComPtr<IOPCEventCategory> category;
    ASSERT_EQ(CreateEventCategory<COPCLimitCategory>(&category), S_OK);
    // Each of the three arrays, then each of the seven description copies.
    for (unsigned long n = 1; n <= 10; ++n) {
        SCOPED_TRACE(n);
        const LONG before = GetOutOfMemoryCount();
        DWORD count = 5;
        // The outputs start as non-null garbage. Finding nullptr afterwards shows that the failed
        // call reset them, so a caller that frees them regardless does no harm.
        DWORD* ids = reinterpret_cast<DWORD*>(1);
        LPWSTR* descriptions = reinterpret_cast<LPWSTR*>(1);
        VARTYPE* types = reinterpret_cast<VARTYPE*>(1);
        {
            // The inner scope ends the forced failure right after the call, before the
            // expectations run and allocate memory themselves.
            zrl::ScopedAllocationFailure failure(n);
            EXPECT_EQ(category->QueryEventAttributes(&count, &ids, &descriptions, &types), E_OUTOFMEMORY);
        }
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(ids, nullptr);
        EXPECT_EQ(descriptions, nullptr);
        EXPECT_EQ(types, nullptr);
        EXPECT_GT(GetOutOfMemoryCount(), before);
    }
    // One array of names plus the three condition names of the limit category make four
    // allocations.
    for (unsigned long n = 1; n <= 4; ++n) {
        DWORD count = 5;
        LPWSTR* names = reinterpret_cast<LPWSTR*>(1);
        {
            zrl::ScopedAllocationFailure failure(n);
            EXPECT_EQ(category->QueryConditionNames(&count, &names), E_OUTOFMEMORY);
        }
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(names, nullptr);
    }
}

TEST(EventCategory, InstanceCountsFollowTheObjects)
{
    // The counters are shared by all categories, so the test compares with their values at the
    // start and not with fixed numbers.
    const LONG live = COPCEventCategory::GetInstanceCount();
    const LONG total = COPCEventCategory::GetTotalInstanceCount();
    {
        ComPtr<IOPCEventCategory> category;
        ASSERT_EQ(CreateEventCategory<COPCDeviceFailureCategory>(&category), S_OK);
        EXPECT_EQ(COPCEventCategory::GetInstanceCount(), live + 1);
    }
    // Leaving the scope released the only reference. The live count drops back while the total
    // keeps counting the destroyed object.
    EXPECT_EQ(COPCEventCategory::GetInstanceCount(), live);
    EXPECT_EQ(COPCEventCategory::GetTotalInstanceCount(), total + 1);
}

} // namespace
