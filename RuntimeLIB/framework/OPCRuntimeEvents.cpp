/*
 * Builds AE events and fires them through the server component's AE sub-component. The three raise
 * methods follow one path: NewEvent finds the raiser and category and creates the event object,
 * FillEvent sets the common fields, kind-specific fields and attributes follow, and FireEvent
 * comes last. The first failing step ends the chain, so a half-filled event is not fired.
 * RaiseEvent unpacks an argument record and forwards to one of the three.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "platform/base/critical_section.h"

// ---- AE events ------------------------------------------------------------------------------

HRESULT COPCRuntime::NewEvent(DWORD categoryId, DWORD expectedKind, zrl::ComPtr<IOPCEventRaiser>& raiser,
                              zrl::ComPtr<IOPCEventCategoryInfo>& category, zrl::ComPtr<IOPCRaisedEvent>& event)
{
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // The copy takes its own reference under the lock, which keeps the component alive while
        // it is called below without m_cs held.
        component = m_component;
    }
    if (!component)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCComponent> ae;
    HRESULT hr = component->GetSubComponent(kUserKindAE, &ae);
    if (FAILED(hr))
        return hr;
    // A success code with an empty pointer is treated as a failure, here and for the category and
    // event below, so later calls can dereference without checks.
    if (!ae)
        return E_FAIL;
    hr = ae.As(raiser);
    if (FAILED(hr))
        return E_NOINTERFACE;
    hr = raiser->GetEventCategory(categoryId, &category);
    if (FAILED(hr))
        return hr;
    if (!category)
        return E_FAIL;
    DWORD kind = 0;
    hr = category->GetEventKind(&kind);
    if (FAILED(hr))
        return hr;
    // The kind must be exactly one of 1, 2 or 4; a combination such as 3 is refused.
    if (kind != kEventKindSimple && kind != kEventKindTracking && kind != kEventKindCondition)
        return E_INVALIDARG;
    // The category decides which raise method fits it: a tracking category (2) passed to
    // RaiseSimpleEvent, which expects 1, ends in E_INVALIDARG before an event is created.
    if (kind != expectedKind)
        return E_INVALIDARG;
    hr = raiser->CreateEventNotification(kind, &event);
    if (FAILED(hr))
        return hr;
    return event ? S_OK : E_FAIL;
}

// Sets the fields common to the three kinds and returns the first failure. Fields set before it
// stay in the event, which the caller then drops. Both event and category must be non-null, as
// NewEvent ensures.
HRESULT COPCRuntime::FillEvent(IOPCRaisedEvent* event, IOPCEventCategoryInfo* category, LPCWSTR source,
                               LPCWSTR secondText, const FILETIME& time, LPCWSTR message, DWORD severity)
{
    HRESULT hr = event->SetSource(source);
    if (SUCCEEDED(hr))
        hr = event->SetSecondText(secondText);
    if (SUCCEEDED(hr))
        hr = event->SetTime(time);
    if (SUCCEEDED(hr))
        hr = event->SetMessage(message);
    if (SUCCEEDED(hr))
        hr = event->SetCategory(category);
    if (SUCCEEDED(hr))
        hr = event->SetSeverity(severity);
    return hr;
}

HRESULT COPCRuntime::AddAttributes(IOPCRaisedEvent* event, DWORD count, const DWORD* ids, const VARIANT* values)
{
    // Null arrays are accepted only with a count of zero, which makes the loop a no-op and returns
    // S_OK.
    if (count != 0 && (ids == nullptr || values == nullptr))
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        // The arrays run in parallel: ids[i] names the attribute that values[i] belongs to.
        // Stopping at a failure leaves earlier attributes in the event.
        const HRESULT hr = event->AddAttribute(ids[i], &values[i]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCRuntime::RaiseSimpleEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                      DWORD categoryId, DWORD severity, DWORD attributeCount, const DWORD* attributeIds,
                                      const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindSimple, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    // raiser is dereferenced only if every step succeeded, so it is known to be set; the result of
    // FireEvent goes back unchanged.
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

// Differs from the simple event in the expected kind and in the actor ID, which is set after the
// common fields and before the attributes.
HRESULT COPCRuntime::RaiseTrackingEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                        DWORD categoryId, DWORD severity, LPCWSTR actorID, DWORD attributeCount,
                                        const DWORD* attributeIds, const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindTracking, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    if (SUCCEEDED(hr))
        hr = event->SetActorID(actorID);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

HRESULT COPCRuntime::RaiseConditionEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                         DWORD categoryId, DWORD severity, LPCWSTR c1, LPCWSTR c2, LPCWSTR c3, WORD c4,
                                         WORD c5, WORD c6, DWORD c7, const FILETIME& c8, DWORD c9, DWORD attributeCount,
                                         const DWORD* attributeIds, const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindCondition, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    zrl::ComPtr<IOPCConditionEventFields> fields;
    // The condition fields sit on a second interface of the same event object, so values set
    // through it travel with the event that is fired. An event without that interface fails here,
    // before attributes are added.
    if (SUCCEEDED(hr))
        hr = event.As(fields);
    // From the last setter to the first.
    if (SUCCEEDED(hr))
        hr = fields->SetField1(c1);
    // Field 1 went first because it holds the last slot of IOPCConditionEventFields; the calls now
    // run from field 9 down to field 2.
    if (SUCCEEDED(hr))
        hr = fields->SetField9(c9);
    if (SUCCEEDED(hr))
        hr = fields->SetField8(c8);
    if (SUCCEEDED(hr))
        hr = fields->SetField7(c7);
    if (SUCCEEDED(hr))
        hr = fields->SetField6(c6);
    if (SUCCEEDED(hr))
        hr = fields->SetField5(c5);
    if (SUCCEEDED(hr))
        hr = fields->SetField4(c4);
    if (SUCCEEDED(hr))
        hr = fields->SetField3(c3);
    if (SUCCEEDED(hr))
        hr = fields->SetField2(c2);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

// The kind picks the method and so which fields of the record are read: actorID matters only for
// tracking, condition1 to condition9 only for conditions. The category is checked against the kind
// again in NewEvent, so kind 1 with a condition category returns E_INVALIDARG.
HRESULT COPCRuntime::RaiseEvent(DWORD kind, const OPCRUNTIMEEVENTARGS* args)
{
    if (args == nullptr)
        return E_INVALIDARG;
    const OPCRUNTIMEEVENTARGS& a = *args;
    switch (kind) {
    case kEventKindSimple:
        return RaiseSimpleEvent(a.source, a.secondText, a.time, a.message, a.categoryId, a.severity, a.attributeCount,
                                a.attributeIds, a.attributeValues);
    case kEventKindTracking:
        return RaiseTrackingEvent(a.source, a.secondText, a.time, a.message, a.categoryId, a.severity, a.actorID,
                                  a.attributeCount, a.attributeIds, a.attributeValues);
    case kEventKindCondition:
        return RaiseConditionEvent(a.source, a.secondText, a.time, a.message, a.categoryId, a.severity, a.condition1,
                                   a.condition2, a.condition3, a.condition4, a.condition5, a.condition6, a.condition7,
                                   a.condition8, a.condition9, a.attributeCount, a.attributeIds, a.attributeValues);
    // The kind is a single value and not a mask, so 3 ends here as well as 0.
    default:
        return E_INVALIDARG;
    }
}
