/*
 * Fills event records and checks the ONEVENTSTRUCT that FillEventStruct makes of them for a
 * client. A record is created for one event kind, given a category and its fields, and then filled
 * as often as needed with a list of requested attribute IDs. The category supplies the declared
 * attribute types, so it must be set before any attribute. The tests cover the three kinds, the
 * client-side and engine-side setters, failed allocations and fills from several threads.
 */
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using zrl::ComPtr;

// Not among the attributes of the batch category it is requested from, which makes it an unknown
// ID for that fill.
constexpr DWORD kUndeclaredAttribute = 0xEA0000FF;
const FILETIME kEventTime = zrl::UInt64ToFileTime(0x01D9'0000'1234'5678ull);

template <class T>
ComPtr<IOPCEventCategory> MakeCategory()
{
    IOPCEventCategory* category = nullptr;
    EXPECT_EQ(CreateEventCategory<T>(&category), S_OK);
    // Adopt takes over the reference from the factory without adding another, so the returned
    // pointer is the sole owner.
    return ComPtr<IOPCEventCategory>::Adopt(category);
}

// Builds a record of the category's own event kind with the common fields that ExpectCommonFields
// looks for; the two must be changed together. On a failed creation the result is null, hence the
// ASSERT_TRUE in the callers.
ComPtr<COPCEventNotification> MakeRecord(IOPCEventCategory* category)
{
    COPCEventNotification* record = nullptr;
    EXPECT_EQ(COPCEventNotification::CreateEventNotification(category, &record), S_OK);
    ComPtr<COPCEventNotification> owned = ComPtr<COPCEventNotification>::Adopt(record);
    if (owned) {
        EXPECT_EQ(owned->SetSource(u"Line1.Tank"), S_OK);
        // Two areas separated by a line break. ExpectNoAreaText searches for the word "Area", so
        // no other text set on these records may contain it.
        EXPECT_EQ(owned->SetAreas(u"Area1\nArea2"), S_OK);
        EXPECT_EQ(owned->SetTime(&kEventTime), S_OK);
        EXPECT_EQ(owned->SetMessage(u"Level high"), S_OK);
        EXPECT_EQ(owned->SetCategory(category), S_OK);
        EXPECT_EQ(owned->SetSeverity(700), S_OK);
    }
    return owned;
}

VARIANT R8(double value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

VARIANT I4(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

// A null pointer becomes a visible marker, so it can't be mistaken for an allocated empty string
// and a failed comparison stays readable.
std::u16string Text(LPCWSTR text)
{
    return text == nullptr ? u"<null>" : std::u16string(text);
}

// Owns a filled structure for the length of a test.
struct FilledEvent
{
    // Zero-initialised, so the destructor has only null pointers to deal with if a test stops at
    // an ASSERT before the fill.
    ONEVENTSTRUCT event{};
    ~FilledEvent() { FreeOnEventStruct(&event); }
};

void ExpectCommonFields(const ONEVENTSTRUCT& e, DWORD eventType, DWORD categoryId)
{
    EXPECT_EQ(Text(e.szSource), u"Line1.Tank");
    EXPECT_EQ(zrl::FileTimeToUInt64(e.ftTime), zrl::FileTimeToUInt64(kEventTime));
    EXPECT_EQ(Text(e.szMessage), u"Level high");
    EXPECT_EQ(e.dwEventType, eventType);
    EXPECT_EQ(e.dwEventCategory, categoryId);
    EXPECT_EQ(e.dwSeverity, 700u);
}

// Simple and tracking events carry zeros in the numeric condition fields, but both names are
// allocated empty strings and not null.
void ExpectNoConditionFields(const ONEVENTSTRUCT& e)
{
    EXPECT_EQ(e.wChangeMask, 0);
    EXPECT_EQ(e.wNewState, 0);
    EXPECT_EQ(e.wQuality, 0);
    EXPECT_EQ(e.bAckRequired, FALSE);
    EXPECT_EQ(zrl::FileTimeToUInt64(e.ftActiveTime), 0u);
    EXPECT_EQ(e.dwCookie, 0u);
    // A failing ASSERT in a helper leaves just the helper; the calling test goes on.
    ASSERT_NE(e.szConditionName, nullptr);
    ASSERT_NE(e.szSubconditionName, nullptr);
    EXPECT_EQ(Text(e.szConditionName), u"");
    EXPECT_EQ(Text(e.szSubconditionName), u"");
}

// The area list must never reach a client.
void ExpectNoAreaText(const ONEVENTSTRUCT& e)
{
    // The areas stay readable through GetAreas on the record. Here each text of the structure is
    // searched, since a slip could put them into any of these.
    for (LPWSTR text : {e.szSource, e.szMessage, e.szConditionName, e.szSubconditionName, e.szActorID})
        EXPECT_EQ(Text(text).find(u"Area"), std::u16string::npos);
}

TEST(EventNotificationTest, SimpleEventFillsRequestedAttributesInOrder)
{
    auto category = MakeCategory<COPCBatchStatusCategory>();
    auto record = MakeRecord(category.Get());
    ASSERT_TRUE(record);
    VARIANT batch = R8(42.5);
    ASSERT_EQ(record->SetAttribute(kAttrBatchID, &batch), S_OK);

    FilledEvent filled;
    // Set beforehand to see that the fill leaves the reserved field as it found it.
    filled.event.wReserved = 0xBEEF;
    // The three IDs stand for three cases: declared but never set, set, and not declared at all.
    // The result has one slot per requested ID in the same order, and the first and third come
    // back as VT_EMPTY, so a client can match values to IDs by position.
    const DWORD ids[] = {kAttrAckComment, kAttrBatchID, kUndeclaredAttribute};
    ASSERT_EQ(record->FillEventStruct(3, ids, &filled.event), S_OK);
    const ONEVENTSTRUCT& e = filled.event;

    ExpectCommonFields(e, OPC_SIMPLE_EVENT, kCategoryBatchStatus);
    ExpectNoConditionFields(e);
    ASSERT_NE(e.szActorID, nullptr);
    EXPECT_EQ(Text(e.szActorID), u"");
    EXPECT_EQ(e.wReserved, 0xBEEF);
    ExpectNoAreaText(e);
    ASSERT_EQ(e.dwNumEventAttrs, 3u);
    ASSERT_NE(e.pEventAttributes, nullptr);
    EXPECT_EQ(e.pEventAttributes[0].vt, VT_EMPTY);
    EXPECT_EQ(e.pEventAttributes[1].vt, VT_R8);
    EXPECT_EQ(e.pEventAttributes[1].dblVal, 42.5);
    EXPECT_EQ(e.pEventAttributes[2].vt, VT_EMPTY);
}

TEST(EventNotificationTest, EmptyTextsAreAllocatedAndNoCountGivesNoArray)
{
    auto category = MakeCategory<COPCSystemMessageCategory>();
    COPCEventNotification* raw = nullptr;
    // Created from the bare event type, so neither a source nor a message has been set when the
    // structure is filled.
    ASSERT_EQ(COPCEventNotification::CreateEventNotification(OPC_SIMPLE_EVENT, &raw), S_OK);
    ComPtr<COPCEventNotification> record = ComPtr<COPCEventNotification>::Adopt(raw);
    ASSERT_EQ(record->SetCategory(category.Get()), S_OK);

    FilledEvent filled;
    ASSERT_EQ(record->FillEventStruct(0, nullptr, &filled.event), S_OK);
    const ONEVENTSTRUCT& e = filled.event;
    ASSERT_NE(e.szSource, nullptr);
    ASSERT_NE(e.szMessage, nullptr);
    EXPECT_EQ(Text(e.szSource), u"");
    EXPECT_EQ(Text(e.szMessage), u"");
    // With no attributes requested there is no array at all, in contrast to the texts, which are
    // allocated even when empty.
    EXPECT_EQ(e.pEventAttributes, nullptr);
    EXPECT_EQ(e.dwNumEventAttrs, 0u);
    EXPECT_EQ(e.dwEventCategory, kCategorySystemMessage);

    LPWSTR areas = nullptr;
    ASSERT_EQ(record->GetAreas(&areas), S_OK);
    ASSERT_NE(areas, nullptr);
    EXPECT_EQ(Text(areas), u"");
    CoTaskMemFree(areas);

    // A count without a list of IDs is refused, while the zero count with a null list was accepted
    // above.
    EXPECT_EQ(record->FillEventStruct(2, nullptr, &filled.event), E_INVALIDARG);
    EXPECT_EQ(record->FillEventStruct(0, nullptr, nullptr), E_INVALIDARG);
}

TEST(EventNotificationTest, SetAttributeConvertsToTheDeclaredTypeOrFails)
{
    COPCEventNotification* raw = nullptr;
    ASSERT_EQ(COPCEventNotification::CreateEventNotification(OPC_TRACKING_EVENT, &raw), S_OK);
    ComPtr<COPCEventNotification> record = ComPtr<COPCEventNotification>::Adopt(raw);
    VARIANT five = I4(5);
    // Without a category there is no declared type to convert to, so the call fails with
    // E_NOINTERFACE before the value matters.
    EXPECT_EQ(record->SetAttribute(kAttrNewValue, &five), E_NOINTERFACE);

    auto category = MakeCategory<COPCOperatorProcessChangeCategory>();
    ASSERT_EQ(record->SetCategory(category.Get()), S_OK);
    // "NEW VALUE" is declared as VT_R8, so the integer 5 is stored converted and comes back below
    // as 5.0.
    EXPECT_EQ(record->SetAttribute(kAttrNewValue, &five), S_OK);
    EXPECT_EQ(record->SetAttribute(kAttrDeviceName, &five), E_FAIL); // not of this category
    VARIANT text;
    VariantInit(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"not a number");
    EXPECT_EQ(record->SetAttribute(kAttrPrevValue, &text), DISP_E_TYPEMISMATCH);
    // The caller still owns its VARIANT after SetAttribute and has to clear it, here after a
    // failure as well as after a success elsewhere.
    VariantClear(&text);
    EXPECT_EQ(record->SetAttribute(kAttrNewValue, nullptr), E_INVALIDARG);

    FilledEvent filled;
    const DWORD ids[] = {kAttrNewValue, kAttrDeviceName};
    ASSERT_EQ(record->FillEventStruct(2, ids, &filled.event), S_OK);
    EXPECT_EQ(filled.event.pEventAttributes[0].vt, VT_R8);
    EXPECT_EQ(filled.event.pEventAttributes[0].dblVal, 5.0);
    // The refused attribute left no trace in the record; asking for it gives an empty value, not
    // an error.
    EXPECT_EQ(filled.event.pEventAttributes[1].vt, VT_EMPTY);
}

TEST(EventNotificationTest, TrackingEventCarriesItsActor)
{
    auto category = MakeCategory<COPCAdvancedControlCategory>();
    auto record = MakeRecord(category.Get());
    ASSERT_TRUE(record);
    ComPtr<IOPCTrackingEventNotification> tracking;
    // The actor of a tracking event is set through an interface of its own, which simple and
    // condition records don't answer.
    ASSERT_EQ(record->QueryInterface(IOPCTrackingEventNotification::kIID, tracking.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(tracking->SetActorID(u"operator7"), S_OK);

    FilledEvent filled;
    ASSERT_EQ(record->FillEventStruct(0, nullptr, &filled.event), S_OK);
    ExpectCommonFields(filled.event, OPC_TRACKING_EVENT, kCategoryAdvancedControl);
    ExpectNoConditionFields(filled.event);
    EXPECT_EQ(Text(filled.event.szActorID), u"operator7");
    ExpectNoAreaText(filled.event);
}

TEST(EventNotificationTest, ConditionEventFillsEveryConditionField)
{
    auto category = MakeCategory<COPCLimitCategory>();
    auto record = MakeRecord(category.Get());
    ASSERT_TRUE(record);
    ComPtr<IOPCConditionEventNotification> condition;
    ASSERT_EQ(record->QueryInterface(IOPCConditionEventNotification::kIID, condition.ReleaseAndGetVoidAddress()), S_OK);
    const FILETIME active = zrl::UInt64ToFileTime(0x0123'4567'89AB'CDEFull);
    // Every field gets a value of its own, so two fields swapped on the way into the structure
    // would show up below.
    ASSERT_EQ(condition->SetConditionName(u"LIMIT_EXCEEDED"), S_OK);
    ASSERT_EQ(condition->SetSubconditionName(u"HI"), S_OK);
    ASSERT_EQ(condition->SetChangeMask(0x0073), S_OK);
    ASSERT_EQ(condition->SetNewState(0x0003), S_OK);
    ASSERT_EQ(condition->SetQuality(0x00C0), S_OK);
    ASSERT_EQ(condition->SetAckRequired(TRUE), S_OK);
    ASSERT_EQ(condition->SetActiveTime(&active), S_OK);
    ASSERT_EQ(condition->SetCookie(0xCAFEF00D), S_OK);
    ASSERT_EQ(condition->SetActorID(u"alice"), S_OK);
    VARIANT cv = R8(98.25);
    // An attribute is stored in the record itself, while the condition fields above go through the
    // condition interface of the same object.
    ASSERT_EQ(record->SetAttribute(kAttrCV, &cv), S_OK);

    FilledEvent filled;
    const DWORD ids[] = {kAttrCV};
    ASSERT_EQ(record->FillEventStruct(1, ids, &filled.event), S_OK);
    const ONEVENTSTRUCT& e = filled.event;
    ExpectCommonFields(e, OPC_CONDITION_EVENT, kCategoryLimit);
    EXPECT_EQ(Text(e.szConditionName), u"LIMIT_EXCEEDED");
    EXPECT_EQ(Text(e.szSubconditionName), u"HI");
    EXPECT_EQ(e.wChangeMask, 0x0073);
    EXPECT_EQ(e.wNewState, 0x0003);
    EXPECT_EQ(e.wQuality, 0x00C0);
    EXPECT_EQ(e.bAckRequired, TRUE);
    EXPECT_EQ(zrl::FileTimeToUInt64(e.ftActiveTime), zrl::FileTimeToUInt64(active));
    EXPECT_EQ(e.dwCookie, 0xCAFEF00Du);
    EXPECT_EQ(Text(e.szActorID), u"alice");
    ASSERT_EQ(e.dwNumEventAttrs, 1u);
    EXPECT_EQ(e.pEventAttributes[0].dblVal, 98.25);
    ExpectNoAreaText(e);
}

// The runtime engine fills a record through its own setter interfaces; the condition fields
// come in the engine's slot order (c2..c9, then c1).
TEST(EventNotificationTest, RuntimeEngineSettersFillTheSameRecord)
{
    auto category = MakeCategory<COPCLimitCategory>();
    COPCEventNotification* raw = nullptr;
    ASSERT_EQ(COPCEventNotification::CreateEventNotification(OPC_CONDITION_EVENT, &raw), S_OK);
    ComPtr<COPCEventNotification> record = ComPtr<COPCEventNotification>::Adopt(raw);

    ComPtr<IOPCRaisedEvent> engine;
    ASSERT_EQ(record->QueryInterface(IOPCRaisedEvent::kIID, engine.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IOPCEventCategoryInfo> info;
    ASSERT_EQ(category->QueryInterface(IOPCEventCategoryInfo::kIID, info.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(engine->SetSource(u"Line1.Tank"), S_OK);
    // The engine's second text ends up as the area list, as GetAreas shows at the end of the test.
    ASSERT_EQ(engine->SetSecondText(u"Area9"), S_OK);
    ASSERT_EQ(engine->SetTime(kEventTime), S_OK);
    ASSERT_EQ(engine->SetMessage(u"Level high"), S_OK);
    ASSERT_EQ(engine->SetCategory(info.Get()), S_OK);
    ASSERT_EQ(engine->SetSeverity(700), S_OK);
    // Handed over as an integer to show that the engine's AddAttribute converts to the category's
    // declared type too: 12 arrives as the VT_R8 value 12.0.
    VARIANT cv = I4(12);
    ASSERT_EQ(engine->AddAttribute(kAttrCV, &cv), S_OK);

    ComPtr<IOPCConditionEventFields> fields;
    ASSERT_EQ(engine.As(fields), S_OK);
    const FILETIME active = zrl::UInt64ToFileTime(77);
    // The numbered fields map to actor (1), condition name (2), subcondition (3), change mask (4),
    // new state (5), quality (6), acknowledgement (7), active time (8) and cookie (9). They are
    // set here from the back to the front, so the record must not depend on the order of the
    // calls.
    ASSERT_EQ(fields->SetField1(u"bob"), S_OK);
    ASSERT_EQ(fields->SetField9(9), S_OK);
    ASSERT_EQ(fields->SetField8(active), S_OK);
    ASSERT_EQ(fields->SetField7(TRUE), S_OK);
    ASSERT_EQ(fields->SetField6(0x40), S_OK);
    ASSERT_EQ(fields->SetField5(0x07), S_OK);
    ASSERT_EQ(fields->SetField4(0x02), S_OK);
    ASSERT_EQ(fields->SetField3(u"LO"), S_OK);
    ASSERT_EQ(fields->SetField2(u"LIMIT_EXCEEDED"), S_OK);

    // What the AE component gets from the engine's FireEvent.
    COPCEventNotification* handed = COPCEventNotification::FromUnknown(engine.Get());
    ASSERT_EQ(handed, record.Get());
    FilledEvent filled;
    const DWORD ids[] = {kAttrCV};
    ASSERT_EQ(handed->FillEventStruct(1, ids, &filled.event), S_OK);
    const ONEVENTSTRUCT& e = filled.event;
    ExpectCommonFields(e, OPC_CONDITION_EVENT, kCategoryLimit);
    EXPECT_EQ(Text(e.szConditionName), u"LIMIT_EXCEEDED");
    EXPECT_EQ(Text(e.szSubconditionName), u"LO");
    EXPECT_EQ(e.wChangeMask, 0x02);
    EXPECT_EQ(e.wNewState, 0x07);
    EXPECT_EQ(e.wQuality, 0x40);
    EXPECT_EQ(e.bAckRequired, TRUE);
    EXPECT_EQ(zrl::FileTimeToUInt64(e.ftActiveTime), 77u);
    EXPECT_EQ(e.dwCookie, 9u);
    EXPECT_EQ(Text(e.szActorID), u"bob");
    EXPECT_EQ(e.pEventAttributes[0].vt, VT_R8);
    EXPECT_EQ(e.pEventAttributes[0].dblVal, 12.0);

    LPWSTR areas = nullptr;
    ASSERT_EQ(handed->GetAreas(&areas), S_OK);
    EXPECT_EQ(Text(areas), u"Area9");
    CoTaskMemFree(areas);
    ComPtr<IOPCEventCategory> got;
    ASSERT_EQ(handed->GetCategory(&got), S_OK);
    // The category was passed in through its engine interface and must come back as the same
    // object through the client interface.
    EXPECT_EQ(got.Get(), category.Get());
}

TEST(EventNotificationTest, KindsAnswerOnlyTheirOwnInterfaces)
{
    struct Case
    {
        DWORD eventType;
        bool tracking;
        bool condition;
    };
    for (const Case& c : {Case{OPC_SIMPLE_EVENT, false, false}, Case{OPC_TRACKING_EVENT, true, false},
                          Case{OPC_CONDITION_EVENT, false, true}}) {
        SCOPED_TRACE(c.eventType);
        COPCEventNotification* raw = nullptr;
        ASSERT_EQ(COPCEventNotification::CreateEventNotification(c.eventType, &raw), S_OK);
        ComPtr<COPCEventNotification> record = ComPtr<COPCEventNotification>::Adopt(raw);
        // Reused for all three queries; ReleaseAndGetVoidAddress drops the interface found by the
        // previous one first.
        ComPtr<IUnknown> probe;
        EXPECT_EQ(
            SUCCEEDED(record->QueryInterface(IOPCTrackingEventNotification::kIID, probe.ReleaseAndGetVoidAddress())),
            c.tracking);
        EXPECT_EQ(
            SUCCEEDED(record->QueryInterface(IOPCConditionEventNotification::kIID, probe.ReleaseAndGetVoidAddress())),
            c.condition);
        EXPECT_EQ(SUCCEEDED(record->QueryInterface(IOPCConditionEventFields::kIID, probe.ReleaseAndGetVoidAddress())),
                  c.condition);
        ComPtr<IOPCRaisedEvent> engine;
        ASSERT_EQ(record->QueryInterface(IOPCRaisedEvent::kIID, engine.ReleaseAndGetVoidAddress()), S_OK);
        // The engine interface exists on all three kinds, but a simple event has no actor, so the
        // call is refused there.
        EXPECT_EQ(engine->SetActorID(u"x"), c.eventType == OPC_SIMPLE_EVENT ? E_NOTIMPL : S_OK);
    }
    COPCEventNotification* none = nullptr;
    // The valid types are 1, 2 and 4. The value 3 would combine two of them, and a record has
    // exactly one kind.
    EXPECT_EQ(COPCEventNotification::CreateEventNotification(3, &none), E_INVALIDARG);
    EXPECT_EQ(none, nullptr);

    // Another object is not taken for a record.
    auto category = MakeCategory<COPCSystemMessageCategory>();
    // FromUnknown has to recognise its own class before it converts the pointer. A category is a
    // valid COM object but no record, and must give null just like a null input.
    EXPECT_EQ(COPCEventNotification::FromUnknown(category.Get()), nullptr);
    EXPECT_EQ(COPCEventNotification::FromUnknown(nullptr), nullptr);
}

// Every allocation of a fill may fail; each failure must leave the structure empty and nothing
// allocated (the leak checker sees the rest).
TEST(EventNotificationTest, FailedFillLeavesNothingAllocated)
{
    auto category = MakeCategory<COPCLimitCategory>();
    auto record = MakeRecord(category.Get());
    ASSERT_TRUE(record);
    ComPtr<IOPCConditionEventNotification> condition;
    ASSERT_EQ(record->QueryInterface(IOPCConditionEventNotification::kIID, condition.ReleaseAndGetVoidAddress()), S_OK);
    condition->SetConditionName(u"LIMIT_EXCEEDED");
    condition->SetActorID(u"alice");
    VARIANT comment;
    VariantInit(&comment);
    comment.vt = VT_BSTR;
    // A string attribute is used because copying it needs an allocation of its own, which gives
    // the loop one more point of failure to reach.
    comment.bstrVal = SysAllocString(u"checked");
    ASSERT_EQ(record->SetAttribute(kAttrAckComment, &comment), S_OK);
    VariantClear(&comment);

    const DWORD ids[] = {kAttrAckComment, kAttrCV};
    bool succeeded = false;
    // Lets the first allocation fail, then the second, and so on, until n exceeds the number the
    // fill makes and the string arrives complete. The limit of 50 keeps the loop finite if that
    // never happens.
    for (unsigned long n = 1; n < 50 && !succeeded; ++n) {
        SCOPED_TRACE(n);
        ONEVENTSTRUCT e{};
        HRESULT hr;
        {
            zrl::ScopedAllocationFailure failure(n);
            hr = record->FillEventStruct(2, ids, &e);
        }
        // Success alone doesn't end the loop. When only the copy of an attribute value fails, the
        // fill still succeeds and reports the error in that one slot.
        if (SUCCEEDED(hr)) {
            // A value whose copy failed travels as VT_ERROR with the failure.
            const VARIANT& value = e.pEventAttributes[0];
            if (value.vt == VT_ERROR) {
                EXPECT_EQ(value.scode, E_OUTOFMEMORY);
            } else {
                succeeded = true;
                ASSERT_EQ(value.vt, VT_BSTR);
                EXPECT_EQ(Text(value.bstrVal), u"checked");
            }
            // Needed on both paths: a structure with an error value still owns its texts and the
            // attribute array.
            FreeOnEventStruct(&e);
            continue;
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY);
        // After a failure the structure is not freed here, so anything left in it would be a leak.
        EXPECT_EQ(e.szSource, nullptr);
        EXPECT_EQ(e.szMessage, nullptr);
        EXPECT_EQ(e.szConditionName, nullptr);
        EXPECT_EQ(e.szActorID, nullptr);
        EXPECT_EQ(e.pEventAttributes, nullptr);
        EXPECT_EQ(e.dwNumEventAttrs, 0u);
    }
    // Guards against a loop that ran out at 50 without ever seeing an undisturbed fill.
    EXPECT_TRUE(succeeded);
}

// Several subscriptions fill from the same record at once.
TEST(EventNotificationTest, ConcurrentFillsOfOneRecord)
{
    auto category = MakeCategory<COPCOperatorProcessChangeCategory>();
    auto record = MakeRecord(category.Get());
    ASSERT_TRUE(record);
    VARIANT value = R8(1.5);
    ASSERT_EQ(record->SetAttribute(kAttrNewValue, &value), S_OK);

    std::vector<std::thread> threads;
    // One counter per thread, so the threads need no lock among themselves. They are read after
    // the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const DWORD ids[] = {kAttrNewValue};
            for (int i = 0; i < 200; ++i) {
                ONEVENTSTRUCT e{};
                // The result is tested first; after a failed fill there may be no attribute array
                // to look into.
                if (record->FillEventStruct(1, ids, &e) != S_OK || e.pEventAttributes[0].dblVal != 1.5)
                    ++failures[t];
                // Each round owns its structure and frees it, so the threads share nothing but the
                // record itself.
                FreeOnEventStruct(&e);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int count : failures)
        EXPECT_EQ(count, 0);
}

} // namespace
