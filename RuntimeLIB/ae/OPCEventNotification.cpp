/*
 * Stores one raised event and turns it into an ONEVENTSTRUCT. A factory picks the record class
 * from the event type, setters store the details under the object lock, and FillEventStruct later
 * copies them into task memory. The tracking and condition classes run FillCommon first and then
 * swap its empty placeholder texts for their own. COPCSharedEvent does this fill once without
 * attributes and is shared by reference counting; FillAttributes can supply attribute values
 * separately. SetCategory has to come before SetAttribute, because the category supplies the
 * attribute's type.
 */
#include "RuntimeLIB/ae/OPCEventNotification.h"

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"

#include <new>

namespace {

std::u16string TextOf(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// Every member but wReserved, which belongs to the caller.
void ClearEventStruct(ONEVENTSTRUCT* event) noexcept
{
    // The structure must already hold a defined wReserved, since it is read here. Pointers left in
    // the other members are overwritten, not freed.
    const WORD reserved = event->wReserved;
    InitOnEventStruct(event);
    event->wReserved = reserved;
}

template <class Kind>
HRESULT CreateKind(COPCEventNotification** record) noexcept
{
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    // Records are short-lived hand-overs: they must not keep the server module alive, nor let
    // its lock count fall to zero when they go.
    zrl::ComObjectNoLock<Kind>* object = nullptr;
    // The object made is ComObjectNoLock<Kind>, because the kinds themselves leave QueryInterface,
    // AddRef and Release pure.
    const HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *record = object;
    return S_OK;
}

} // namespace

// ---- Creation -------------------------------------------------------------------------------

COPCEventNotification::COPCEventNotification() noexcept = default;

COPCEventNotification::~COPCEventNotification() = default;

// Types are matched whole, not as a mask: 2 ends in CreateKind<COPCTrackingEventNotification>,
// while 3 (simple and tracking combined) is refused with a null record.
HRESULT COPCEventNotification::CreateEventNotification(DWORD eventType, COPCEventNotification** record) noexcept
{
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    switch (eventType) {
    case OPC_SIMPLE_EVENT:
        return COPCSimpleEventNotification::CreateInstance(record);
    case OPC_TRACKING_EVENT:
        return COPCTrackingEventNotification::CreateInstance(record);
    case OPC_CONDITION_EVENT:
        return COPCConditionEventNotification::CreateInstance(record);
    default:
        return E_INVALIDARG;
    }
}

HRESULT COPCEventNotification::CreateEventNotification(IOPCEventCategory* category,
                                                       COPCEventNotification** record) noexcept
{
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    if (category == nullptr)
        return E_INVALIDARG;
    DWORD eventType = 0;
    const HRESULT hr = category->GetEventType(&eventType);
    if (FAILED(hr))
        return hr;
    return CreateEventNotification(eventType, record);
}

COPCEventNotification* COPCEventNotification::FromUnknown(IUnknown* unknown) noexcept
{
    if (unknown == nullptr)
        return nullptr;
    IOPCEventNotification* record = nullptr;
    // The query has to find the IOPCEventNotification part before the cast: a record inherits
    // IUnknown along several paths, so the incoming pointer may address a different base.
    if (FAILED(unknown->QueryInterface(IOPCEventNotification::kIID, reinterpret_cast<void**>(&record))) ||
        record == nullptr)
        return nullptr;
    // Only records answer this IID, and every record is a COPCEventNotification.
    auto* object = static_cast<COPCEventNotification*>(record);
    // The query's reference is given back at once, so the result is borrowed and stays valid only
    // while the caller keeps its own reference.
    record->Release();
    return object;
}

HRESULT COPCSimpleEventNotification::CreateInstance(COPCEventNotification** record) noexcept
{
    return CreateKind<COPCSimpleEventNotification>(record);
}

HRESULT COPCTrackingEventNotification::CreateInstance(COPCEventNotification** record) noexcept
{
    return CreateKind<COPCTrackingEventNotification>(record);
}

HRESULT COPCConditionEventNotification::CreateInstance(COPCEventNotification** record) noexcept
{
    return CreateKind<COPCConditionEventNotification>(record);
}

HRESULT COPCConditionEventNotification::CreateInstance(IOPCEventNotification** record) noexcept
{
    if (record == nullptr)
        return E_INVALIDARG;
    *record = nullptr;
    COPCEventNotification* object = nullptr;
    const HRESULT hr = CreateKind<COPCConditionEventNotification>(&object);
    if (FAILED(hr))
        return hr;
    *record = object;
    return S_OK;
}

// ---- Common setters -------------------------------------------------------------------------

HRESULT COPCEventNotification::SetSource(LPCWSTR source)
{
    // Copied before the lock is taken, so an allocation that throws leaves the old source in place
    // and the lock covers only the move.
    std::u16string text = TextOf(source);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_source = std::move(text);
    return S_OK;
}

HRESULT COPCEventNotification::SetAreas(LPCWSTR areas)
{
    std::u16string text = TextOf(areas);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_areas = std::move(text);
    return S_OK;
}

HRESULT COPCEventNotification::SetSecondText(LPCWSTR text)
{
    return SetAreas(text);
}

HRESULT COPCEventNotification::SetTime(const FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_time = *time;
    return S_OK;
}

HRESULT COPCEventNotification::SetTime(const FILETIME& time)
{
    return SetTime(&time);
}

HRESULT COPCEventNotification::SetMessage(LPCWSTR message)
{
    std::u16string text = TextOf(message);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_message = std::move(text);
    return S_OK;
}

// Changes only the number reported in dwEventType; the record's class was fixed at creation.
// SetCategory writes the same field, so the later call wins: SetEventType(1) followed by a
// category of type 4 reports 4.
HRESULT COPCEventNotification::SetEventType(DWORD eventType)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_eventType = eventType;
    return S_OK;
}

HRESULT COPCEventNotification::SetSeverity(DWORD severity)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_severity = severity;
    return S_OK;
}

HRESULT COPCEventNotification::SetCategory(IOPCEventCategory* category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    DWORD eventType = 0;
    // Asked before anything is stored, so a category that fails here leaves the old category and
    // type in place. The two are then changed under one lock, and a fill sees both old or both
    // new.
    const HRESULT hr = category->GetEventType(&eventType);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_category = category;
    m_eventType = eventType;
    return S_OK;
}

HRESULT COPCEventNotification::SetCategory(IOPCEventCategoryInfo* category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCEventCategory> full;
    const HRESULT hr = category->QueryInterface(IOPCEventCategory::kIID, full.ReleaseAndGetVoidAddress());
    if (FAILED(hr))
        return hr;
    return SetCategory(full.Get());
}

HRESULT COPCEventNotification::GetCategory(IOPCEventCategory** category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_category.CopyTo(category);
}

HRESULT COPCEventNotification::GetAreas(LPWSTR* areas)
{
    if (areas == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return WStringToCoTaskMem(m_areas, areas);
}

HRESULT COPCEventNotification::SetAttribute(DWORD attributeId, const VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_category)
        return E_NOINTERFACE;
    VARTYPE declared = VT_EMPTY;
    // The type is looked up before the map is touched, so an undeclared attribute leaves no entry
    // behind.
    HRESULT hr = m_category->GetAttributeType(attributeId, &declared);
    if (FAILED(hr))
        return hr;

    VARIANT* entry = nullptr;
    if (auto found = m_attributes.find(attributeId); found != m_attributes.end())
        entry = found->second.get();
    else
        entry = m_attributes.try_emplace(attributeId).first->second.get();
    // A failed copy leaves VT_ERROR with the failure in the entry; the caller hears of it too.
    hr = VariantCopy(entry, value);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // The entry is converted in place when the given type differs from the declared one: a VT_I4
    // of 5 for a VT_R8 attribute becomes 5.0. If the conversion fails, its error goes to the
    // caller.
    if (value->vt == declared)
        return S_OK;
    return VariantChangeType(entry, entry, 0, declared);
}

HRESULT COPCEventNotification::AddAttribute(DWORD attributeId, const VARIANT* value)
{
    return SetAttribute(attributeId, value);
}

HRESULT COPCEventNotification::SetActorID(LPCWSTR)
{
    return E_NOTIMPL;
}

// ---- Readers --------------------------------------------------------------------------------

DWORD COPCEventNotification::GetEventType() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_eventType;
}

DWORD COPCEventNotification::GetSeverity() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_severity;
}

std::u16string COPCEventNotification::GetSourceText() const
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_source;
}

HRESULT COPCEventNotification::GetCategoryID(DWORD* categoryId) const
{
    if (categoryId == nullptr)
        return E_INVALIDARG;
    *categoryId = 0;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // COPCSharedEvent::Create relies on this error to refuse a record without a category, whereas
    // FillCommon accepts one.
    if (!m_category)
        return E_FAIL;
    return m_category->GetID(categoryId);
}

// ---- Filling ONEVENTSTRUCT ------------------------------------------------------------------

HRESULT COPCEventNotification::FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return FillCommon(count, attributeIds, event);
}

HRESULT COPCEventNotification::FillCommon(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    if (event == nullptr || (count != 0 && attributeIds == nullptr))
        return E_INVALIDARG;
    ClearEventStruct(event);

    // hr carries the first failure: later text copies are skipped, while some plain members are
    // still written, which does no harm because the structure is freed at the end.
    HRESULT hr = WStringToCoTaskMem(m_source, &event->szSource);
    event->ftTime = m_time;
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(m_message, &event->szMessage);
    event->dwEventType = m_eventType;
    // Without a category, dwEventCategory keeps the value set by the clearing above.
    if (SUCCEEDED(hr) && m_category) {
        DWORD id = 0;
        hr = m_category->GetID(&id);
        event->dwEventCategory = id;
    }
    event->dwSeverity = m_severity;
    // The texts the common part does not know are allocated as empty strings, not left null.
    // Derived classes replace the ones they have; a simple event delivers them as they are.
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(u"", &event->szConditionName);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(u"", &event->szSubconditionName);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(u"", &event->szActorID);

    if (SUCCEEDED(hr))
        hr = FillAttributesLocked(count, attributeIds, event);

    // Earlier copies may already sit in the structure when a later step fails. Callers of
    // FillCommon can therefore pass the error on without cleaning up.
    if (FAILED(hr))
        FreeOnEventStruct(event);
    return hr;
}

HRESULT COPCEventNotification::FillAttributes(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    if (event == nullptr || (count != 0 && attributeIds == nullptr))
        return E_INVALIDARG;
    // Completes a structure filled earlier with no attributes. The new array overwrites
    // pEventAttributes without freeing it, which is why the event must not have one yet.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return FillAttributesLocked(count, attributeIds, event);
}

HRESULT COPCEventNotification::FillAttributesLocked(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    if (count == 0)
        return S_OK;
    zrl::TaskMemArray<VARIANT> values;
    if (!values.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    HRESULT hr = S_OK;
    // Each value keeps the position of its ID: with only attribute 7 stored, a request for 7, 9, 7
    // gives the value, VT_EMPTY and the value again. Missing attributes are no error, and repeated
    // IDs get separate copies.
    for (DWORD i = 0; i < count && SUCCEEDED(hr); ++i) {
        zrl::UniqueVariant item;
        // The two copies differ in weight: failing to copy the stored value spoils this one
        // position, but failing to copy into the array ends the whole fill.
        if (auto found = m_attributes.find(attributeIds[i]); found != m_attributes.end())
            VariantCopy(item.get(), found->second.get()); // a failed copy leaves VT_ERROR
        hr = VariantCopy(&values[i], item.get());
    }
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // Only a complete array is attached; after a failure the event's attribute members are as they
    // were.
    event->pEventAttributes = values.release();
    event->dwNumEventAttrs = count;
    return S_OK;
}

// ---- Shared fill ----------------------------------------------------------------------------

COPCSharedEvent::COPCSharedEvent() noexcept
{
    // Gives m_base defined contents before the fill reads its wReserved and before the destructor
    // frees it.
    InitOnEventStruct(&m_base);
}

// After a failed fill m_base has already been through FreeOnEventStruct once, so that helper must
// leave a structure it can be given again. CoTaskMemFree accepts a null m_areas.
COPCSharedEvent::~COPCSharedEvent()
{
    FreeOnEventStruct(&m_base);
    CoTaskMemFree(m_areas);
}

HRESULT COPCSharedEvent::Create(COPCEventNotification* event, COPCSharedEvent** shared) noexcept
{
    if (event == nullptr || shared == nullptr)
        return E_INVALIDARG;
    *shared = nullptr;
    DWORD categoryId = 0;
    HRESULT hr = event->GetCategoryID(&categoryId);
    if (FAILED(hr))
        return hr;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    auto* made = new (std::nothrow) COPCSharedEvent();
    if (made == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    made->m_categoryId = categoryId;
    // A virtual call, so tracking and condition records add their own fields. Category, structure
    // and areas are read under separate locks, which gives one consistent event only because a
    // record is no longer changed after its hand-over.
    hr = static_cast<IOPCEventNotification*>(event)->FillEventStruct(0, nullptr, &made->m_base);
    if (SUCCEEDED(hr))
        hr = event->GetAreas(&made->m_areas);
    if (FAILED(hr)) {
        // The count is still 1, so this runs the destructor and frees whatever was filled.
        made->Release();
        return hr;
    }
    *shared = made;
    return S_OK;
}

void COPCSharedEvent::Release() noexcept
{
    // fetch_sub returns the count before the decrement: with two holders the first sees 2 and
    // leaves, the second sees 1 and deletes. Acquire-release ordering makes the other holders'
    // accesses finish before the deletion.
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

std::u16string_view COPCSharedEvent::Areas() const noexcept
{
    // The view borrows m_areas, so it is valid only while a reference is held. Null is handled
    // apart because a string_view must not be built from a null pointer.
    return m_areas != nullptr ? std::u16string_view(m_areas) : std::u16string_view();
}

// ---- Tracking kind --------------------------------------------------------------------------

HRESULT COPCTrackingEventNotification::SetActorID(LPCWSTR actorID)
{
    // One body overrides SetActorID of both IOPCRaisedEvent and IOPCTrackingEventNotification, so
    // either interface stores the same text.
    std::u16string text = TextOf(actorID);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_actorID = std::move(text);
    return S_OK;
}

HRESULT COPCTrackingEventNotification::FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    HRESULT hr = FillCommon(count, attributeIds, event);
    // FillCommon has already freed the structure on failure; only a failed replacement below needs
    // cleaning up here.
    if (FAILED(hr))
        return hr;
    hr = ReplaceCoTaskMemString(m_actorID, &event->szActorID);
    if (FAILED(hr))
        FreeOnEventStruct(event);
    return hr;
}

// ---- Condition kind -------------------------------------------------------------------------
// The condition fields are written before the hand-over, under the lock all the same so that
// the build checks every access.

HRESULT COPCConditionEventNotification::SetConditionName(LPCWSTR name)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_conditionName = TextOf(name);
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetSubconditionName(LPCWSTR name)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_subconditionName = TextOf(name);
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetChangeMask(WORD changeMask)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_changeMask = changeMask;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetNewState(WORD newState)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_newState = newState;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetQuality(WORD quality)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_quality = quality;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetAckRequired(BOOL ackRequired)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_ackRequired = ackRequired;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetActiveTime(const FILETIME* activeTime)
{
    if (activeTime == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_activeTime = *activeTime;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetCookie(DWORD cookie)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_cookie = cookie;
    return S_OK;
}

HRESULT COPCConditionEventNotification::SetActorID(LPCWSTR actorID)
{
    std::u16string text = TextOf(actorID);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_actorID = std::move(text);
    return S_OK;
}

HRESULT COPCConditionEventNotification::FillEventStruct(DWORD count, const DWORD* attributeIds, ONEVENTSTRUCT* event)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    HRESULT hr = FillCommon(count, attributeIds, event);
    if (FAILED(hr))
        return hr;
    // The placeholders from FillCommon are task allocations, so a plain assignment of new text
    // would leak them.
    hr = ReplaceCoTaskMemString(m_conditionName, &event->szConditionName);
    if (SUCCEEDED(hr))
        hr = ReplaceCoTaskMemString(m_subconditionName, &event->szSubconditionName);
    if (SUCCEEDED(hr))
        hr = ReplaceCoTaskMemString(m_actorID, &event->szActorID);
    if (FAILED(hr)) {
        FreeOnEventStruct(event);
        return hr;
    }
    // These members cannot fail, so they are set after the last point at which the structure might
    // be freed.
    event->wChangeMask = m_changeMask;
    event->wNewState = m_newState;
    event->wQuality = m_quality;
    event->bAckRequired = m_ackRequired;
    event->ftActiveTime = m_activeTime;
    event->dwCookie = m_cookie;
    return S_OK;
}
