/*
 * Keeps the state of one alarm condition of an event source (active, acknowledged, severity,
 * message, quality, attributes) and turns changes to it into event records for its owner. Setters
 * and state changes collect bits in a shared change mask; BeginUpdate clears it, and the matching
 * outermost EndUpdate builds one record from the current fields and fires it if a bit is set.
 * Acknowledge checks a client's request and passes it to the owner, or to RecordAcknowledgement
 * when there is none. Subcondition texts and severities come from the condition definition,
 * overlaid with values set on this instance, so a definition has to be set before activation or
 * event creation can succeed. The recursive object lock guards the instance state, and methods
 * call each other while holding it.
 */
#include "RuntimeLIB/ae/OPCSourceCondition.h"

#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <atomic>
#include <cstring>
#include <new>
#include <set>
#include <utility>

namespace {

// The live count falls again in the destructor, while the total only grows. Both are plain
// counters that order no other memory access, so relaxed operations are enough.
std::atomic<LONG> g_liveInstances{0};
std::atomic<LONG> g_totalInstances{0};

// Cookies of the live instances. Addresses do not fit in a DWORD here, so cookies are numbered
// and checked against the live ones once the numbering wraps.
CRITICAL_SECTION g_cookieMutex;
std::set<DWORD>& LiveCookies() ZRL_REQUIRES(g_cookieMutex)
{
    // Allocated once and never deleted, so a condition destroyed during static destruction can
    // still give its cookie back.
    static std::set<DWORD>* cookies = new std::set<DWORD>();
    return *cookies;
}
DWORD g_nextCookie ZRL_GUARDED_BY(g_cookieMutex) = 1;

// Hands out the next number that is neither zero nor in use. After 0xFFFFFFFF has been given out
// the counter wraps to 0; the next call skips 0 and tries 1, and if 1 is still live it takes 2.
HRESULT AllocateCookie(DWORD* cookie) noexcept
{
    try {
        zrl::CriticalSectionLock lock(g_cookieMutex);
        std::set<DWORD>& live = LiveCookies();
        // A DWORD has 0xFFFFFFFF nonzero values. Refusing at this size means that a free one
        // exists whenever the loop below starts, so the loop ends.
        if (live.size() >= 0xFFFFFFFEu)
            return E_OUTOFMEMORY;
        while (g_nextCookie == 0 || live.count(g_nextCookie) != 0)
            ++g_nextCookie;
        *cookie = g_nextCookie++;
        // If this insertion throws, the number is not live but the counter has already moved past
        // it. Erasing it later from the set does nothing.
        live.insert(*cookie);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void FreeCookie(DWORD cookie) noexcept
{
    // Zero is never handed out, so it stands for "no cookie" here.
    if (cookie == 0)
        return;
    zrl::CriticalSectionLock lock(g_cookieMutex);
    LiveCookies().erase(cookie);
}

std::u16string TextOf(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

std::u16string TakeTaskString(LPWSTR text)
{
    if (text == nullptr)
        return {};
    return CoTaskMemToWString(text);
}

bool SameFileTime(const FILETIME& a, const FILETIME& b) noexcept
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// Whether an attribute value counts as unchanged: only the types below can be equal; any other
// pair counts as a change.
bool SameAttributeValue(const VARIANT& a, const VARIANT& b) noexcept
{
    // Values are not converted before the comparison: a VT_I2 of 5 and a VT_I4 of 5 count as
    // different.
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return true;
    case VT_I2:
        return a.iVal == b.iVal;
    case VT_BOOL:
        return a.boolVal == b.boolVal;
    case VT_I4:
        return a.lVal == b.lVal;
    case VT_ERROR:
        return a.scode == b.scode;
    // Interface values are compared by pointer, so a change inside the same object goes unnoticed.
    case VT_DISPATCH:
        return a.pdispVal == b.pdispVal;
    case VT_UNKNOWN:
        return a.punkVal == b.punkVal;
    // Neither less nor greater: a NaN equals any value of its type.
    case VT_R4:
        return !(a.fltVal < b.fltVal) && !(a.fltVal > b.fltVal);
    case VT_R8:
        return !(a.dblVal < b.dblVal) && !(a.dblVal > b.dblVal);
    case VT_UI1:
        return a.bVal == b.bVal;
    case VT_BSTR: {
        // The length is taken in bytes and the contents are compared as memory, so embedded null
        // characters count. SysStringByteLen gives 0 for a null BSTR, which makes null and empty
        // equal and keeps memcmp away from a null pointer.
        const UINT length = SysStringByteLen(a.bstrVal);
        if (length != SysStringByteLen(b.bstrVal))
            return false;
        if (length == 0)
            return true;
        return std::memcmp(a.bstrVal, b.bstrVal, length) == 0;
    }
    // Types not listed, such as VT_DATE or arrays, end here: writing the same date twice marks the
    // attribute as changed both times.
    default:
        return false;
    }
}

} // namespace

// ---- Creation -------------------------------------------------------------------------------

COPCSourceCondition::COPCSourceCondition() noexcept : m_defaultSubcondition(u"Default")
{
    g_liveInstances.fetch_add(1, std::memory_order_relaxed);
    g_totalInstances.fetch_add(1, std::memory_order_relaxed);
}

COPCSourceCondition::~COPCSourceCondition()
{
    FreeCookie(m_cookie);
    g_liveInstances.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT COPCSourceCondition::FinalConstruct() noexcept
{
    return AllocateCookie(&m_cookie);
}

HRESULT COPCSourceCondition::CreateInstance(IOPCSourceCondition** instance) noexcept
{
    if (instance == nullptr)
        return E_INVALIDARG;
    *instance = nullptr;
    zrl::ComObject<COPCSourceCondition>* object = nullptr;
    const HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *instance = object;
    return S_OK;
}

LONG COPCSourceCondition::GetInstanceCount() noexcept
{
    return g_liveInstances.load(std::memory_order_relaxed);
}

LONG COPCSourceCondition::GetTotalInstanceCount() noexcept
{
    return g_totalInstances.load(std::memory_order_relaxed);
}

// ---- Internal state changes (the caller holds the lock) ---------------------------------------

WORD COPCSourceCondition::GetStateBits() const noexcept
{
    // The three flags are independent: an enabled condition that went back to normal without an
    // acknowledgement yields ENABLED alone, and one that is active and acknowledged yields all
    // three bits.
    WORD bits = 0;
    if (m_enabled)
        bits |= OPC_CONDITION_ENABLED;
    if (m_active)
        bits |= OPC_CONDITION_ACTIVE;
    if (m_acked)
        bits |= OPC_CONDITION_ACKED;
    return bits;
}

// Acts only on a real transition. Activating a condition that is already active leaves its comment
// and its condition active time alone, so that time marks the start of the whole active period,
// not of the current subcondition.
void COPCSourceCondition::SetActiveFlag(BOOL active, const FILETIME& time)
{
    // Both sides are reduced to true or false first, because a BOOL may hold any nonzero value: 1
    // and -1 are the same state here.
    if ((active != FALSE) == (m_active != FALSE))
        return;
    m_changeMask |= OPC_CHANGE_ACTIVE_STATE;
    m_active = active ? TRUE : FALSE;
    if (m_active) {
        m_conditionActiveTime = time;
        // The comment belongs to the acknowledgement of the previous active period, so a new
        // period starts without it.
        m_comment.clear();
    } else {
        // The data of the active subcondition is meaningful only while the condition is active.
        // GetConditionState reports these fields directly and relies on them being empty or zero
        // afterwards.
        m_activeSubcondition.clear();
        m_activeDefinition.clear();
        m_activeDescription.clear();
        m_activeSeverity = 0;
        m_conditionInactiveTime = time;
    }
}

void COPCSourceCondition::SetAckedFlag(BOOL acked)
{
    if ((acked != FALSE) == (m_acked != FALSE))
        return;
    m_changeMask |= OPC_CHANGE_ACK_STATE;
    m_acked = acked ? TRUE : FALSE;
    // An acknowledgement is an event of its own, so its time replaces the event time left by the
    // last activation or deactivation. Clearing the flag touches neither time.
    if (m_acked) {
        FILETIME now{};
        CoFileTimeNow(&now);
        m_lastAckTime = now;
        m_eventTime = now;
    }
}

// Asks the definition first and then lets the instance's own entries win, field by field. If the
// definition gives severity 500 and this instance has 700 set for that name, the result is 700
// with the definition's texts. A name unknown to the definition fails before the overrides are
// looked at, and the outputs stay untouched on failure.
HRESULT COPCSourceCondition::GetSubconditionInfo(const std::u16string& name, std::u16string* definition,
                                                 DWORD* severity, std::u16string* description)
{
    if (!m_definition)
        return E_FAIL;
    LPWSTR definitionText = nullptr;
    LPWSTR descriptionText = nullptr;
    DWORD severityValue = 0;
    const HRESULT hr = m_definition->GetSubcondition(name.c_str(), &definitionText, &severityValue, &descriptionText);
    if (FAILED(hr))
        return hr;
    *definition = TakeTaskString(definitionText);
    *description = TakeTaskString(descriptionText);
    *severity = severityValue;
    if (auto found = m_subconditionDefinitions.find(name); found != m_subconditionDefinitions.end())
        *definition = found->second;
    if (auto found = m_subconditionSeverities.find(name); found != m_subconditionSeverities.end())
        *severity = found->second;
    if (auto found = m_subconditionDescriptions.find(name); found != m_subconditionDescriptions.end())
        *description = found->second;
    return S_OK;
}

HRESULT COPCSourceCondition::ForwardAcknowledgement(LPCWSTR acknowledgerID, LPCWSTR comment)
{
    // Without an owner there is no one to complete it: the instance does it itself.
    if (m_owner == nullptr)
        return RecordAcknowledgement(acknowledgerID, comment);
    // Nothing is recorded on this path: the flag, the comment and the acknowledger change only
    // when RecordAcknowledgement is called on this instance.
    return m_owner->AcknowledgeSourceCondition(this, acknowledgerID, comment);
}

// ---- Updates and events -----------------------------------------------------------------------

// The instance lock stays held from BeginUpdate to the matching EndUpdate, so one update's
// fields and change mask belong to one caller and its events leave in order.
HRESULT COPCSourceCondition::BeginUpdate()
{
    // The update's events reach the sinks after EndUpdate has let the lock go.
    COPCEventDeliveryScope::Enter();
    Lock();
    // Only the outermost update clears the mask, so a nested one adds to the bits already
    // collected. Bits set by a setter outside an update are dropped here and cause no event of
    // their own.
    if (m_updateDepth == 0)
        m_changeMask = 0;
    ++m_updateDepth;
    return S_OK;
}

HRESULT COPCSourceCondition::EndUpdate()
{
    // The lock is recursive: the updating thread takes it a second time, while another thread
    // waits here until the update is over and then finds the depth at zero.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Not paired with a BeginUpdate of this thread: nothing to close (and no lock to give back).
    if (m_updateDepth == 0)
        return E_UNEXPECTED;
    --m_updateDepth;
    HRESULT hr = S_OK;
    // With nested updates only the last close fires. For Begin, Activate, Begin, SetMessage, End,
    // End the depth goes 1, 2, 1, 0, and a single event carries the bits of both changes. An
    // update that changed nothing fires nothing.
    if (m_updateDepth == 0 && m_changeMask != 0) {
        zrl::ComPtr<IUnknown> record;
        hr = CreateEvent(&record);
        if (SUCCEEDED(hr) && m_owner != nullptr)
            hr = m_owner->FireEvent(COPCEventNotification::FromUnknown(record.Get()));
    }
    // Both holds have to be gone before the delivery scope is left, because leaving the outermost
    // scope calls the sinks, and they may call back into this condition. The failure of an event
    // does not skip these steps, otherwise the lock would stay held for good.
    Unlock(); // the BeginUpdate's hold
    lock.Unlock();
    COPCEventDeliveryScope::Leave();
    return hr;
}

// Copies the current state into a new record under the lock, so the fields belong together. The
// first failing step stops the remaining ones through hr, the partly filled record is released,
// and the caller gets null. The change mask is read but not cleared.
HRESULT COPCSourceCondition::CreateEvent(IUnknown** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());

    zrl::ComPtr<IOPCEventNotification> record;
    HRESULT hr = COPCConditionEventNotification::CreateInstance(&record);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCConditionEventNotification> condition;
    // The same record is reached through two interfaces: the general one takes source, time,
    // message and attributes, the condition one takes names, state and acknowledgement data.
    hr = record->QueryInterface(IOPCConditionEventNotification::kIID, condition.ReleaseAndGetVoidAddress());

    if (SUCCEEDED(hr))
        hr = record->SetSource(m_source.c_str());
    if (SUCCEEDED(hr))
        hr = record->SetAreas(m_areas.c_str());
    if (SUCCEEDED(hr))
        hr = record->SetTime(&m_eventTime);
    if (SUCCEEDED(hr))
        hr = record->SetMessage(m_message.c_str());
    if (SUCCEEDED(hr))
        hr = record->SetCategory(m_category.Get());
    if (SUCCEEDED(hr))
        hr = record->SetSeverity(m_severity);
    for (auto it = m_attributes.begin(); SUCCEEDED(hr) && it != m_attributes.end(); ++it)
        hr = record->SetAttribute(it->first, it->second.get());

    if (SUCCEEDED(hr)) {
        zrl::TaskMemPtr<OLECHAR> name;
        // Without a definition there is no condition name, and the whole record fails. EndUpdate
        // then returns E_FAIL and the owner is not told of the change.
        hr = m_definition ? m_definition->GetName(name.put()) : E_FAIL;
        if (SUCCEEDED(hr))
            hr = condition->SetConditionName(name.get());
    }
    if (SUCCEEDED(hr))
        hr = condition->SetSubconditionName(m_activeSubcondition.c_str());
    if (SUCCEEDED(hr))
        hr = condition->SetActorID(m_acknowledgerID.c_str());
    if (SUCCEEDED(hr))
        hr = condition->SetChangeMask(m_changeMask);
    if (SUCCEEDED(hr))
        hr = condition->SetNewState(GetStateBits());
    if (SUCCEEDED(hr))
        hr = condition->SetQuality(m_quality);
    if (SUCCEEDED(hr))
        hr = condition->SetAckRequired(m_eventAckRequired);
    // This time and the cookie are what a client has to hand back to Acknowledge, which compares
    // both with the instance. Sending the condition active time here would make acknowledgements
    // fail after a change of subcondition.
    if (SUCCEEDED(hr))
        hr = condition->SetActiveTime(&m_subconditionActiveTime);
    if (SUCCEEDED(hr))
        hr = condition->SetCookie(m_cookie);

    if (SUCCEEDED(hr)) {
        // The acknowledgement comment travels as an attribute with a reserved id. It is a BSTR
        // even when there is no comment, so a null pointer here can only mean that memory ran out.
        zrl::UniqueVariant comment;
        comment->vt = VT_BSTR;
        comment->bstrVal = zrl::AllocBstr(m_comment);
        hr = comment->bstrVal == nullptr ? CountOutOfMemory(E_OUTOFMEMORY)
                                         : record->SetAttribute(kAttrAckComment, comment.get());
    }
    if (FAILED(hr))
        return hr;
    *out = record.Detach();
    return S_OK;
}

// ---- Condition state --------------------------------------------------------------------------

HRESULT COPCSourceCondition::Activate(LPCWSTR subcondition, const FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    const std::u16string name = TextOf(subcondition);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Each activation asks for a new acknowledgement, even if the previous subcondition was
    // acknowledged. When none is required the flag keeps its value.
    if (m_ackRequired)
        SetAckedFlag(FALSE);
    SetActiveFlag(TRUE, *time);

    std::u16string definition;
    std::u16string description;
    DWORD severity = 0;
    const HRESULT hr = GetSubconditionInfo(name, &definition, &severity, &description);
    if (FAILED(hr))
        return hr;
    if (name != m_activeSubcondition) {
        m_activeSubcondition = name;
        m_changeMask |= OPC_CHANGE_SUBCONDITION;
    }
    m_activeDescription = description;
    m_activeDefinition = definition;
    m_subconditionActiveTime = *time;
    SetMessage(description.c_str());
    // Has to come after the active flag is set, since SetSeverity stores the severity of the
    // active subcondition only for an active condition.
    SetSeverity(severity);
    SetTime(time);
    return S_OK;
}

HRESULT COPCSourceCondition::ActivateDefault(const FILETIME* time)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    const std::u16string name = m_defaultSubcondition;
    return Activate(name.c_str(), time);
}

HRESULT COPCSourceCondition::Deactivate(const FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Zero means that no severity is configured for the return to normal; the last one then stays
    // in the event.
    if (m_returnToNormalSeverity != 0)
        SetSeverity(m_returnToNormalSeverity);
    if (m_returnToNormalMessageEnabled) {
        const std::u16string message = m_returnToNormalMessage;
        SetMessage(message.c_str());
    }
    // Set even if the condition is inactive already. In that case the flag call below does nothing
    // and the recorded inactive time keeps its old value.
    SetTime(time);
    // An unacknowledged alarm stays unacknowledged after it returns to normal.
    SetActiveFlag(FALSE, *time);
    return S_OK;
}

HRESULT COPCSourceCondition::GetActive(BOOL* active)
{
    if (active == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    *active = m_active;
    return S_OK;
}

HRESULT COPCSourceCondition::GetAcked(BOOL* acked)
{
    if (acked == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    *acked = m_acked;
    return S_OK;
}

// ---- Acknowledgement --------------------------------------------------------------------------

HRESULT COPCSourceCondition::Acknowledge(LPCWSTR acknowledgerID, LPCWSTR comment, const FILETIME* activeTime,
                                         DWORD cookie)
{
    if (activeTime == nullptr)
        return E_INVALIDARG;
    // Declared before the lock, so it is destroyed after it: the lock is given back first, and
    // only then do full queues go to their sinks.
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Checked first, so a repeated acknowledgement gets this success code even if its time or
    // cookie no longer fits.
    if (m_acked)
        return OPC_S_ALREADYACKED;
    // A client that saw an earlier activation must not acknowledge the current one unseen. With an
    // activation at 10:05, a request for the 10:00 event is refused.
    if (!SameFileTime(*activeTime, m_subconditionActiveTime))
        return OPC_E_INVALIDTIME;
    if (cookie != m_cookie)
        return E_INVALIDARG;
    return ForwardAcknowledgement(acknowledgerID, comment);
}

// Completes an acknowledgement without checking time or cookie; that is the part of Acknowledge.
// Inside an update already open on this thread its event waits for the outer EndUpdate and merges
// with the other changes.
HRESULT COPCSourceCondition::RecordAcknowledgement(LPCWSTR acknowledgerID, LPCWSTR comment)
{
    std::u16string acknowledger = TextOf(acknowledgerID);
    std::u16string text = TextOf(comment);
    HRESULT hr = BeginUpdate();
    if (FAILED(hr))
        return hr;
    {
        // Held since BeginUpdate; taken again so that the build sees it.
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        SetAckedFlag(TRUE);
        m_eventAckRequired = FALSE;
        m_acknowledgerID = std::move(acknowledger);
        m_comment = std::move(text);
    }
    return EndUpdate();
}

HRESULT COPCSourceCondition::Unacknowledge()
{
    HRESULT hr = BeginUpdate();
    if (FAILED(hr))
        return hr;
    {
        // Held since BeginUpdate; taken again so that the build sees it.
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        // If the condition is unacknowledged already, no bit is set and this update adds no event.
        // The last acknowledgement time and the acknowledger are kept.
        if (m_acked) {
            m_acked = FALSE;
            m_changeMask |= OPC_CHANGE_ACK_STATE;
        }
    }
    return EndUpdate();
}

// ---- Setters ----------------------------------------------------------------------------------

HRESULT COPCSourceCondition::SetAckRequired(BOOL required)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_ackRequired = required;
    m_eventAckRequired = required;
    return S_OK;
}

HRESULT COPCSourceCondition::SetOwner(IOPCAEComponentPrivate* owner)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_owner = owner;
    return S_OK;
}

HRESULT COPCSourceCondition::SetAreas(LPCWSTR areas)
{
    std::u16string text = TextOf(areas);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_areas = std::move(text);
    return S_OK;
}

HRESULT COPCSourceCondition::SetSource(LPCWSTR source)
{
    std::u16string text = TextOf(source);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_source = std::move(text);
    return S_OK;
}

// Sets no change bit: an update that moves only the time fires no event. The same holds for areas
// and source.
HRESULT COPCSourceCondition::SetTime(const FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_eventTime = *time;
    return S_OK;
}

HRESULT COPCSourceCondition::SetMessage(LPCWSTR message)
{
    std::u16string text = TextOf(message);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (text != m_message) {
        m_message = std::move(text);
        m_changeMask |= OPC_CHANGE_MESSAGE;
    }
    return S_OK;
}

HRESULT COPCSourceCondition::SetQuality(WORD quality)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (quality != m_quality) {
        m_quality = quality;
        m_changeMask |= OPC_CHANGE_QUALITY;
    }
    return S_OK;
}

HRESULT COPCSourceCondition::SetSeverity(DWORD severity)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Stored before the comparison, because the two values can differ: a condition that became
    // active with an unchanged overall severity of 500 still needs 500 here in place of the 0 left
    // by the last deactivation.
    if (m_active)
        m_activeSeverity = severity;
    if (severity != m_severity) {
        m_severity = severity;
        m_changeMask |= OPC_CHANGE_SEVERITY;
    }
    return S_OK;
}

HRESULT COPCSourceCondition::SetAttribute(DWORD attributeId, const VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    // The copy is made before the lock is taken, so the lock is not held while the value is
    // duplicated.
    zrl::UniqueVariant copy;
    CopyVariant(copy.get(), value); // a failed copy holds VT_ERROR with the failure
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    auto found = m_attributes.find(attributeId);
    if (found == m_attributes.end()) {
        try {
            found = m_attributes.try_emplace(attributeId).first;
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    // A newly added entry is compared too, by its default value, so the bit depends on the value
    // and not on the id being new.
    if (SameAttributeValue(*found->second, *copy))
        return S_OK;
    found->second = std::move(copy);
    m_changeMask |= OPC_CHANGE_ATTRIBUTE;
    return S_OK;
}

HRESULT COPCSourceCondition::GetAttribute(DWORD attributeId, VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    // The caller's variant is initialised, not cleared: whatever it held before is not freed. It
    // has to be a valid variant before VariantCopy, which clears its destination first.
    VariantInit(value);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    auto found = m_attributes.find(attributeId);
    if (found == m_attributes.end())
        return E_FAIL;
    return VariantCopy(value, found->second.get());
}

// Makes sure that each attribute of the category has an entry, so events carry it even before a
// value is set. Attributes that exist already under these ids lose their value, so set the
// category before the values. No change bit is set.
HRESULT COPCSourceCondition::SetCategory(IOPCEventCategory* category)
{
    if (category == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_category = category;
    DWORD count = 0;
    zrl::TaskMemPtr<DWORD> ids;
    LPWSTR* texts = nullptr;
    zrl::TaskMemPtr<VARTYPE> types;
    HRESULT hr = category->QueryEventAttributes(&count, ids.put(), &texts, types.put());
    zrl::TaskMemArray<LPWSTR> descriptions;
    // The text array is adopted only to be freed. After a failed query the count is not reliable,
    // so it is taken as 0.
    descriptions.adopt(texts, SUCCEEDED(hr) ? count : 0);
    if (FAILED(hr))
        return hr;
    try {
        for (DWORD i = 0; i < count; ++i) {
            auto found = m_attributes.find(ids[i]);
            if (found == m_attributes.end())
                m_attributes.try_emplace(ids[i]);
            else
                found->second = zrl::UniqueVariant();
        }
    } catch (const std::bad_alloc&) {
        hr = CountOutOfMemory(E_OUTOFMEMORY);
    }
    return hr;
}

HRESULT COPCSourceCondition::SetConditionDefinition(IOPCConditionDefinition* definition)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_definition = definition;
    return S_OK;
}

HRESULT COPCSourceCondition::SetReturnToNormal(DWORD severity, BOOL messageEnabled, LPCWSTR message)
{
    std::u16string text = TextOf(message);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_returnToNormalSeverity = severity;
    m_returnToNormalMessageEnabled = messageEnabled;
    m_returnToNormalMessage = std::move(text);
    // An inactive condition is in its normal state now, so the new severity and message apply at
    // once. For an active one they wait for Deactivate.
    if (!m_active) {
        if (severity != 0)
            SetSeverity(severity);
        if (messageEnabled) {
            const std::u16string copy = m_returnToNormalMessage;
            SetMessage(copy.c_str());
        }
    }
    return S_OK;
}

// Overrides the definition's text for one subcondition of this instance; a second call for the
// same name replaces the first. The texts of a subcondition that is active already stay as they
// are until the next Activate. The severity and description overrides below work the same way.
HRESULT COPCSourceCondition::SetSubconditionDefinition(LPCWSTR name, LPCWSTR text)
{
    std::u16string key = TextOf(name);
    std::u16string value = TextOf(text);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_subconditionDefinitions[std::move(key)] = std::move(value);
    return S_OK;
}

HRESULT COPCSourceCondition::SetSubconditionSeverity(LPCWSTR name, DWORD severity)
{
    std::u16string key = TextOf(name);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_subconditionSeverities[std::move(key)] = severity;
    return S_OK;
}

HRESULT COPCSourceCondition::SetSubconditionDescription(LPCWSTR name, LPCWSTR text)
{
    std::u16string key = TextOf(name);
    std::u16string value = TextOf(text);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_subconditionDescriptions[std::move(key)] = std::move(value);
    return S_OK;
}

// ---- Readers ----------------------------------------------------------------------------------

HRESULT COPCSourceCondition::GetConditionName(LPWSTR* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    *name = nullptr;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_definition)
        return E_FAIL;
    return m_definition->GetName(name);
}

HRESULT COPCSourceCondition::GetSource(LPWSTR* source)
{
    if (source == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return WStringToCoTaskMem(m_source, source);
}

HRESULT COPCSourceCondition::GetConditionState(DWORD attributeCount, const DWORD* attributeIds, OPCCONDITIONSTATE* out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    // The caller's structure is overwritten without freeing what it held, and from here on it is
    // valid and empty on each failure path.
    InitConditionState(out);
    if (attributeCount != 0 && attributeIds == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());

    // Built aside and handed over whole, so a failure leaves the caller's state empty.
    zrl::TaskMemValue<OPCCONDITIONSTATE> built;
    built->wState = GetStateBits();
    built->dwASCSeverity = m_activeSeverity;
    built->wQuality = m_quality;
    built->ftLastAckTime = m_lastAckTime;
    built->ftSubCondLastActive = m_subconditionActiveTime;
    built->ftCondLastActive = m_conditionActiveTime;
    built->ftCondLastInactive = m_conditionInactiveTime;
    HRESULT hr = WStringToCoTaskMem(m_activeSubcondition, &built->szActiveSubCondition, true);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(m_activeDefinition, &built->szASCDefinition, true);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(m_activeDescription, &built->szASCDescription, true);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(m_acknowledgerID, &built->szAcknowledgerID, true);
    if (SUCCEEDED(hr))
        hr = WStringToCoTaskMem(m_comment, &built->szComment, true);

    if (SUCCEEDED(hr))
        hr = m_definition ? m_definition->QuerySubConditionNames(&built->dwNumSCs, &built->pszSCNames) : E_FAIL;
    // The counts in the structure tell how many entries its arrays have, so the count and the
    // pointer are reset together.
    if (FAILED(hr)) {
        // The names are not ours to free when the query failed.
        built->dwNumSCs = 0;
        built->pszSCNames = nullptr;
    }
    const DWORD names = built->dwNumSCs;
    if (SUCCEEDED(hr)) {
        zrl::TaskMemArray<LPWSTR> definitions;
        zrl::TaskMemPtr<DWORD> severities;
        zrl::TaskMemArray<LPWSTR> descriptions;
        // The three arrays run parallel to the names and share their count. They are attached only
        // when all three exist; on a partial failure the local holders free what was allocated.
        if (!definitions.allocate(names) || !severities.allocate(names) || !descriptions.allocate(names)) {
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        } else {
            built->pszSCDefinitions = definitions.release();
            built->pdwSCSeverities = severities.release();
            built->pszSCDescriptions = descriptions.release();
        }
    }
    // Lists all subconditions of the definition, not just the active one, with the same overrides
    // that Activate applies, so a client sees the values an activation would use.
    for (DWORD i = 0; SUCCEEDED(hr) && i < names; ++i) {
        std::u16string definition;
        std::u16string description;
        DWORD severity = 0;
        hr = GetSubconditionInfo(TextOf(built->pszSCNames[i]), &definition, &severity, &description);
        if (SUCCEEDED(hr))
            hr = WStringToCoTaskMem(definition, &built->pszSCDefinitions[i]);
        if (SUCCEEDED(hr))
            hr = WStringToCoTaskMem(description, &built->pszSCDescriptions[i]);
        built->pdwSCSeverities[i] = severity;
    }

    if (SUCCEEDED(hr) && attributeCount != 0) {
        zrl::TaskMemArray<VARIANT> values;
        zrl::TaskMemPtr<HRESULT> errors;
        if (!values.allocate(attributeCount) || !errors.allocate(attributeCount)) {
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        } else {
            for (DWORD i = 0; i < attributeCount; ++i) {
                auto found = m_attributes.find(attributeIds[i]);
                // An unknown id fails only its own slot. Asking for ids 1 and 99 when only 1
                // exists returns S_OK overall, with E_FAIL in the second error.
                errors[i] = found != m_attributes.end() ? VariantCopy(&values[i], found->second.get()) : E_FAIL;
            }
            // Set together with the two arrays, so the count never promises entries that were not
            // allocated.
            built->dwNumEventAttrs = attributeCount;
            built->pEventAttributes = values.release();
            built->pErrors = errors.release();
        }
    }

    if (FAILED(hr))
        return hr;
    *out = built.release();
    return hr;
}
