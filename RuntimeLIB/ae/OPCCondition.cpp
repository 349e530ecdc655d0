/*
 * Turns item values into digital or limit alarm states and reports them to an IOPCSourceCondition.
 * Set-up order matters: the alarm source, item and message format must be in place before
 * SetSourceCondition, which reads the definition and builds the message texts from them.
 * Afterwards OnValueChange lets the base class handle quality, converts a good value, derives a
 * state and calls ApplyState when that state is new. Source condition changes made for a value sit
 * between BeginUpdate and EndUpdate. The object's critical section guards the shared members and
 * is entered recursively, since overrides call their base while holding it.
 */
#include "RuntimeLIB/ae/OPCCondition.h"

#include "RuntimeLIB/addressspace/OPCDeviceTag.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/base/critical_section.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"

#include <atomic>
#include <new>

namespace {

// Relaxed ordering is enough because the count publishes no other data; it is shared by all
// condition kinds.
std::atomic<LONG> g_liveConditions{0};

// A level without its switch, or a neighbour that does not exist.
constexpr HRESULT kLevelDisabled = static_cast<HRESULT>(0xC0040405u);

// Both bits must be set for a value to be evaluated: 0xD8 passes the mask test, 0x40 does not.
constexpr WORD kGoodQualityBits = 0xC0;

// Null becomes an empty string, so passing null to one of the text setters clears the stored text.
std::u16string Text(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// Writes the union directly and allocates nothing, so filling a number cannot fail.
zrl::UniqueVariant* MakeR8(zrl::UniqueVariant& out, double value) noexcept
{
    VARIANT* v = out.put();
    v->vt = VT_R8;
    v->dblVal = value;
    return &out;
}

// The value converted to `vt`, only for a good value.
bool ConvertGood(const VARIANT* value, WORD quality, HRESULT error, VARTYPE vt, zrl::UniqueVariant& out) noexcept
{
    if (FAILED(error) || (quality & kGoodQualityBits) != kGoodQualityBits || value == nullptr)
        return false;
    // The resulting type is checked as well as the return code, because callers read boolVal or
    // dblVal straight from the union.
    return SUCCEEDED(ConvertVariant(out.get(), value, 0, vt)) && out->vt == vt;
}

// Indexed by limit state, with the null entry standing for the normal state, which has no
// subcondition. The next table is indexed by level and has no such gap: HI is state 3 here but
// level 2 there.
constexpr const char16_t* kLimitSubconditions[] = {u"LO_LO", u"LO", nullptr, u"HI", u"HI_HI"};
constexpr const char16_t* kLevelSubconditions[kLimitLevelCount] = {u"LO_LO", u"LO", u"HI", u"HI_HI"};

template <class Class>
HRESULT CreateConditionObject(IOPCAlarmCondition** condition)
{
    if (condition == nullptr)
        return E_INVALIDARG;
    *condition = nullptr;
    // This local reference ends with the function. The reference taken by QueryInterface is the
    // one the caller receives, and if that query fails the new object is destroyed here.
    zrl::ComPtr<zrl::ComObject<Class>> object;
    const HRESULT hr = zrl::CreateObject(object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    return object->QueryInterface(IOPCAlarmCondition::kIID, reinterpret_cast<void**>(condition));
}

// The definition's interface of its kind, or null without a definition.
template <class Kind>
void LinkKindDefinition(IOPCAlarmReturnToNormal* definition, zrl::ComPtr<Kind>& kind)
{
    // The old interface is dropped first, so a definition of another kind leaves null instead of a
    // stale pointer. SetSourceCondition later reports that null as E_UNEXPECTED.
    kind.Release();
    if (definition != nullptr)
        definition->QueryInterface(Kind::kIID, reinterpret_cast<void**>(&kind));
}

} // namespace

// ---- Base --------------------------------------------------------------------------------------

LONG COPCCondition::GetInstanceCount() noexcept
{
    return g_liveConditions.load(std::memory_order_relaxed);
}

COPCCondition::COPCCondition() noexcept
{
    g_liveConditions.fetch_add(1, std::memory_order_relaxed);
}

COPCCondition::~COPCCondition()
{
    g_liveConditions.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT COPCCondition::GetItemID(LPWSTR* itemID)
{
    if (itemID == nullptr)
        return E_INVALIDARG;
    // The lock is held while copying so that a concurrent SetItemID cannot replace the text
    // halfway. The caller gets its own copy.
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return WStringToCoTaskMem(m_itemID, itemID);
}

HRESULT COPCCondition::GetSourceName(LPWSTR* sourceName)
{
    if (sourceName == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return WStringToCoTaskMem(m_sourceName, sourceName);
}

HRESULT COPCCondition::OnValueChange(VARIANT*, WORD quality, FILETIME* timestamp, HRESULT error)
{
    // A failed read carries no usable quality, so it is accepted without touching the source
    // condition or the last quality.
    if (FAILED(error))
        return S_OK;
    // Declared before the lock and therefore destroyed after it, so the scope's closing work runs
    // once this function has let go of the lock. The overrides repeat the pattern because their
    // own outer lock is still held when this call returns.
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_sourceCondition)
        return E_UNEXPECTED;
    m_sourceCondition->BeginUpdate();
    // The handler is virtual, and storing m_lastQuality is left to it. COPCAlarmCondition does so,
    // which keeps an unchanged quality from being reported with every value.
    if (quality != m_lastQuality)
        OnQualityChange(quality, timestamp);
    return m_sourceCondition->EndUpdate();
}

HRESULT COPCCondition::SetAlarmSource(IOPCAlarmSource* source)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Null detaches the condition; the definition and component go too because both were obtained
    // from the source.
    if (source == nullptr) {
        m_alarmSource.Release();
        m_definition.Release();
        m_component = nullptr;
        return S_OK;
    }
    // Both lookups go into locals first, so if either fails the previous source, definition and
    // component stay together as a matching set.
    zrl::ComPtr<IOPCAlarmDefinition> definition;
    HRESULT hr = source->GetDefinition(&definition);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCAEComponentPrivate> component;
    hr = source->GetComponent(&component);
    if (FAILED(hr))
        return hr;
    m_definition = definition;
    // The component outlives its alarm sources and their conditions: no reference is kept.
    m_component = component.Get();
    m_alarmSource = source;
    return S_OK;
}

HRESULT COPCCondition::SetItem(IUnknown* item)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Alarm conditions need the item before SetSourceCondition, which reads the message prefix
    // from it.
    m_item = item;
    return S_OK;
}

HRESULT COPCCondition::SetSourceCondition(IOPCSourceCondition* instance)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_sourceCondition = instance;
    return S_OK;
}

HRESULT COPCCondition::SetSourceName(LPCWSTR sourceName)
{
    try {
        // The lock lives inside the try block, so unwinding releases it before the handler counts
        // the failed allocation.
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        m_sourceName = Text(sourceName);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCCondition::SetServerHandle(DWORD handle)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_serverHandle = handle;
    return S_OK;
}

HRESULT COPCCondition::GetServerHandle(DWORD* handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    *handle = m_serverHandle;
    return S_OK;
}

HRESULT COPCCondition::SetItemID(LPCWSTR itemID)
{
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        m_itemID = Text(itemID);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// The base class has no quality handling of its own; alarm conditions override this to pass
// quality and time on.
HRESULT COPCCondition::OnQualityChange(WORD, FILETIME*)
{
    return S_OK;
}

// ---- Alarm condition ----------------------------------------------------------------------------

HRESULT COPCAlarmCondition::SetAlarmSource(IOPCAlarmSource* source)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    const HRESULT hr = COPCCondition::SetAlarmSource(source);
    if (FAILED(hr))
        return hr;
    // Cleared before the query, so after a detach or a definition without this interface the
    // pointer is null and not left over from the previous source.
    m_returnToNormal.Release();
    if (m_definition)
        m_definition->QueryInterface(IOPCAlarmReturnToNormal::kIID, reinterpret_cast<void**>(&m_returnToNormal));
    return S_OK;
}

HRESULT COPCAlarmCondition::SetSourceCondition(IOPCSourceCondition* instance)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    HRESULT hr = COPCCondition::SetSourceCondition(instance);
    if (FAILED(hr))
        return hr;
    // Everything the texts are built from must already be set. The instance itself was stored by
    // the base call above and stays stored if this check fails.
    if (!m_sourceCondition || !m_returnToNormal || !m_item)
        return E_UNEXPECTED;
    BOOL enabled = FALSE;
    if (FAILED(hr = m_returnToNormal->GetReturnToNormalEnable(&enabled)))
        return hr;
    LPWSTR bodyText = nullptr;
    if (FAILED(hr = m_returnToNormal->GetReturnToNormalMessageBody(&bodyText)))
        return hr;
    try {
        const std::u16string body = CoTaskMemToWString(bodyText);
        std::u16string message;
        // The definition supplies just the body; BuildMessage adds the item's prefix according to
        // the message format.
        if (FAILED(hr = BuildMessage(body, message)))
            return hr;
        return m_sourceCondition->SetReturnToNormal(0, enabled, message.c_str());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCAlarmCondition::OnQualityChange(WORD quality, FILETIME* timestamp)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Remembered before the calls below, so the same quality is not sent again with the next value
    // even if one of them fails.
    m_lastQuality = quality;
    if (!m_sourceCondition)
        return E_UNEXPECTED;
    HRESULT hr = m_sourceCondition->SetQuality(quality);
    if (FAILED(hr))
        return hr;
    // A null timestamp leaves the source condition's time as it is.
    if (timestamp != nullptr)
        hr = m_sourceCondition->SetTime(timestamp);
    return hr;
}

HRESULT COPCAlarmCondition::SetAreas(LPCWSTR areas)
{
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        m_areas = Text(areas);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// The format is used when SetSourceCondition builds its messages. Changing it later does not alter
// texts already handed over until SetSourceCondition runs again.
HRESULT COPCAlarmCondition::SetMessageFormat(LPCWSTR format)
{
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        m_messageFormat = Text(format);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Expands the stored format with at most two texts. With Tank and High, "%s: %ls" gives "Tank:
// High", "%%" gives a single percent sign, and an unknown directive such as "%d" is copied as it
// stands. Inserted texts are not scanned again, so percent signs inside them survive. The output
// must not be the same object as either input, because it is cleared before they are read.
HRESULT COPCAlarmCondition::FormatMessage(const std::u16string& first, const std::u16string& second,
                                          std::u16string& text)
{
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        text.clear();
        const std::u16string* arguments[] = {&first, &second};
        std::size_t used = 0;
        const std::u16string& format = m_messageFormat;
        for (std::size_t i = 0; i < format.size(); ++i) {
            const char16_t c = format[i];
            // A percent sign in the last position is copied literally; this test also keeps the
            // look-ahead below inside the string.
            if (c != u'%' || i + 1 == format.size()) {
                text += c;
                continue;
            }
            const char16_t next = format[i + 1];
            if (next == u'%') {
                text += u'%';
                ++i;
            } else if (next == u's' || next == u'S') {
                // Only two texts exist; further directives take nothing.
                if (used < 2)
                    text += *arguments[used];
                // Counted even beyond the second directive, so a third %s expands to nothing
                // instead of repeating a text.
                ++used;
                ++i;
            } else if (next == u'l' && i + 2 < format.size() && format[i + 2] == u's') {
                if (used < 2)
                    text += *arguments[used];
                ++used;
                // Skips both letters of the two-letter directive; the loop's own increment then
                // moves past the last of them.
                i += 2;
            } else {
                // Just the percent sign is copied here, and the following characters are handled
                // as ordinary text on the next rounds.
                text += c;
            }
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCAlarmCondition::GetItemDescription(std::u16string& text)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_item)
        return E_UNEXPECTED;
    // The description comes from the item's leaf interface, so an item without it fails here and
    // the output text is left unchanged.
    zrl::ComPtr<IOPCLeafElement> leaf;
    HRESULT hr = m_item->QueryInterface(IOPCLeafElement::kIID, reinterpret_cast<void**>(&leaf));
    if (FAILED(hr))
        return hr;
    LPWSTR description = nullptr;
    if (FAILED(hr = leaf->GetDescription(&description)))
        return hr;
    try {
        text = CoTaskMemToWString(description);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCAlarmCondition::BuildMessage(const std::u16string& body, std::u16string& text)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_item)
        return E_UNEXPECTED;
    // The item must be a device tag, since the message prefix is read from it. Without that
    // interface no message can be built and SetSourceCondition fails.
    zrl::ComPtr<IOPCDeviceTag> tag;
    HRESULT hr = m_item->QueryInterface(IOPCDeviceTag::kIID, reinterpret_cast<void**>(&tag));
    if (FAILED(hr))
        return hr;
    LPWSTR alarmText = nullptr;
    if (FAILED(hr = tag->GetMessagePrefix(&alarmText)))
        return hr;
    try {
        // The prefix takes the first directive and the body the second, so a format with a single
        // %s shows only the prefix.
        return FormatMessage(CoTaskMemToWString(alarmText), body, text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCAlarmCondition::SetLoopDescription()
{
    std::u16string description;
    HRESULT hr = GetItemDescription(description);
    if (FAILED(hr))
        return hr;
    zrl::UniqueVariant value;
    value->vt = VT_BSTR;
    value->bstrVal = zrl::AllocBstr(description);
    // The type is reset on failure so that the variant does not claim a string it does not hold.
    if (value->bstrVal == nullptr) {
        value->vt = VT_EMPTY;
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Used without a null check: ApplyState is reached from OnValueChange, where the base call has
    // already refused a missing source condition.
    return m_sourceCondition->SetAttribute(kAttrLoopDesc, value.get());
}

HRESULT COPCAlarmCondition::HandOverCategory(DWORD categoryId)
{
    // The component arrives with the alarm source, so it is null before SetAlarmSource and after a
    // detach.
    if (m_component == nullptr)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCEventCategory> category;
    const HRESULT hr = m_component->FindCategory(categoryId, &category);
    if (FAILED(hr))
        return hr;
    return m_sourceCondition->SetCategory(category.Get());
}

// ---- Digital ------------------------------------------------------------------------------------

HRESULT COPCDigitalCondition::CreateInstance(IOPCAlarmCondition** condition)
{
    return CreateConditionObject<COPCDigitalCondition>(condition);
}

HRESULT COPCDigitalCondition::SetAlarmSource(IOPCAlarmSource* source)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    const HRESULT hr = COPCAlarmCondition::SetAlarmSource(source);
    // The digital interface is queried from the return-to-normal interface, which the base call
    // has just refreshed. After a detach both end up null.
    if (SUCCEEDED(hr))
        LinkKindDefinition(m_returnToNormal.Get(), m_kindDefinition);
    return hr;
}

HRESULT COPCDigitalCondition::SetSourceCondition(IOPCSourceCondition* instance)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // The base step goes first because it stores the instance and checks the pointers that the
    // rest of this method uses.
    HRESULT hr = COPCAlarmCondition::SetSourceCondition(instance);
    if (FAILED(hr))
        return hr;
    if (!m_kindDefinition)
        return E_UNEXPECTED;
    if (FAILED(hr = HandOverCategory(kCategoryDigital)))
        return hr;
    DWORD severity = 0;
    if (FAILED(hr = m_kindDefinition->GetSeverity(&severity)))
        return hr;
    LPWSTR bodyText = nullptr;
    if (FAILED(hr = m_kindDefinition->GetMessageBody(&bodyText)))
        return hr;
    try {
        std::u16string message;
        // The severity is read and the message built before the subcondition is written, so a
        // failure up to here leaves the Default subcondition as it was.
        if (FAILED(hr = BuildMessage(CoTaskMemToWString(bodyText), message)))
            return hr;
        if (FAILED(hr = m_sourceCondition->SetSubconditionSeverity(u"Default", severity)))
            return hr;
        return m_sourceCondition->SetSubconditionDescription(u"Default", message.c_str());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCDigitalCondition::OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error)
{
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // The base call opens and closes its own update for a quality change, so that change is
    // complete before the value is evaluated.
    HRESULT hr = COPCCondition::OnValueChange(value, quality, timestamp, error);
    if (FAILED(hr))
        return hr;
    zrl::UniqueVariant converted;
    // A value of poor quality, or one that does not convert to a boolean, leaves the alarm state
    // as it was and counts as handled.
    if (!ConvertGood(value, quality, error, VT_BOOL, converted))
        return S_OK;
    const bool on = converted->boolVal != VARIANT_FALSE;
    m_sourceCondition->BeginUpdate();
    BOOL alarmValue = FALSE;
    if (m_kindDefinition && SUCCEEDED(m_kindDefinition->GetAlarmValue(&alarmValue))) {
        // State 1 means the value equals the configured alarm value. With an alarm value of FALSE,
        // an off input gives 1 and an on input gives 0.
        const LONG state = (on == (alarmValue != FALSE)) ? 1 : 0;
        // m_evaluated lets the first good value through even when its state equals the initial
        // m_state; afterwards repeats of the same state are dropped.
        if (!m_evaluated || state != m_state)
            ApplyState(state, on, timestamp);
    }
    // ApplyState's result is not returned, so its early exits cannot skip this call and leave the
    // update open.
    return m_sourceCondition->EndUpdate();
}

HRESULT COPCDigitalCondition::ApplyState(LONG state, bool value, const FILETIME* timestamp)
{
    // Recorded before anything can fail or turn out disabled, so the same state is not applied
    // again with each further value.
    m_state = state;
    m_evaluated = TRUE;
    zrl::UniqueVariant current;
    current->vt = VT_I4;
    // On is reported as -1, the numeric value of VARIANT_TRUE, although the attribute is a 32-bit
    // integer.
    current->lVal = value ? -1 : 0;
    BOOL ackRequired = FALSE;
    HRESULT hr = S_OK;
    // Only entering the alarm depends on the enable switch. A return to normal is passed on even
    // when the alarm has been disabled meanwhile, and asks for no acknowledgement.
    if (state == 1) {
        BOOL enabled = FALSE;
        if (FAILED(hr = m_kindDefinition->GetEnable(&enabled)))
            return hr;
        if (FAILED(hr = m_kindDefinition->GetAckRequired(&ackRequired)))
            return hr;
        if (!enabled)
            return S_FALSE;
    }
    BOOL alarmValue = FALSE;
    if (FAILED(hr = m_kindDefinition->GetAlarmValue(&alarmValue)))
        return hr;
    zrl::UniqueVariant normal;
    normal->vt = VT_BOOL;
    // The normal state is the opposite of the alarm value: an alarm on TRUE reports FALSE as
    // normal.
    normal->boolVal = alarmValue ? VARIANT_FALSE : VARIANT_TRUE;
    // Set before the activation so that the new alarm starts with the acknowledgement rule of its
    // definition.
    if (FAILED(hr = m_sourceCondition->SetAckRequired(ackRequired)))
        return hr;
    hr = state == 1 ? m_sourceCondition->ActivateDefault(timestamp) : m_sourceCondition->Deactivate(timestamp);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = m_sourceCondition->SetAttribute(kAttrNormalState, normal.get())))
        return hr;
    if (FAILED(hr = m_sourceCondition->SetAttribute(kAttrCV, current.get())))
        return hr;
    return SetLoopDescription();
}

// ---- Limit --------------------------------------------------------------------------------------

HRESULT COPCLimitCondition::CreateInstance(IOPCAlarmCondition** condition)
{
    return CreateConditionObject<COPCLimitCondition>(condition);
}

HRESULT COPCLimitCondition::SetAlarmSource(IOPCAlarmSource* source)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    const HRESULT hr = COPCAlarmCondition::SetAlarmSource(source);
    // As for the digital kind, the limit interface is refreshed after the base call, and a
    // definition of another kind leaves it null.
    if (SUCCEEDED(hr))
        LinkKindDefinition(m_returnToNormal.Get(), m_kindDefinition);
    return hr;
}

HRESULT COPCLimitCondition::SetSourceCondition(IOPCSourceCondition* instance)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    HRESULT hr = COPCAlarmCondition::SetSourceCondition(instance);
    if (FAILED(hr))
        return hr;
    if (!m_kindDefinition)
        return E_UNEXPECTED;
    if (FAILED(hr = HandOverCategory(kCategoryLimit)))
        return hr;
    // All severities and messages are collected before the first subcondition is written, so an
    // unreadable level does not leave some levels updated and others not.
    DWORD severities[kLimitLevelCount] = {};
    for (DWORD level = 0; level < kLimitLevelCount; ++level)
        if (FAILED(hr = m_kindDefinition->GetSeverity(level, &severities[level])))
            return hr;
    try {
        std::u16string messages[kLimitLevelCount];
        for (DWORD level = 0; level < kLimitLevelCount; ++level) {
            LPWSTR bodyText = nullptr;
            if (FAILED(hr = m_kindDefinition->GetMessageBody(level, &bodyText)))
                return hr;
            if (FAILED(hr = BuildMessage(CoTaskMemToWString(bodyText), messages[level])))
                return hr;
        }
        for (DWORD level = 0; level < kLimitLevelCount; ++level) {
            // The level number selects the same entry in the severities, the messages and this
            // name table, so the three must keep the same order.
            const char16_t* name = kLevelSubconditions[level];
            if (FAILED(hr = m_sourceCondition->SetSubconditionSeverity(name, severities[level])))
                return hr;
            if (FAILED(hr = m_sourceCondition->SetSubconditionDefinition(name, u"Default Definition Text")))
                return hr;
            if (FAILED(hr = m_sourceCondition->SetSubconditionDescription(name, messages[level].c_str())))
                return hr;
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// With limits 10, 20, 80 and 90, a value of 10 is LoLo, 20 is Lo, 50 is normal, 80 is Hi and 90 is
// HiHi. The outer limit on each side is tested before the inner one, since 95 also exceeds 80 and
// would otherwise stop at Hi. Enable switches are not consulted here; ApplyState does that.
HRESULT COPCLimitCondition::ComputeState(double x, LONG* state)
{
    if (state == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (!m_kindDefinition)
        return E_UNEXPECTED;
    // The limits are read afresh for each evaluation, so a changed definition takes effect with
    // the next good value.
    double limits[kLimitLevelCount] = {};
    for (DWORD level = 0; level < kLimitLevelCount; ++level) {
        const HRESULT hr = m_kindDefinition->GetValue(level, &limits[level]);
        if (FAILED(hr))
            return hr;
    }
    // A value on a limit is beyond it; a value that does not compare counts as at or below LoLo.
    if (!(x > limits[kLimitLoLo]))
        *state = kLimitStateLoLo;
    else if (x <= limits[kLimitLo])
        *state = kLimitStateLo;
    else if (x >= limits[kLimitHiHi])
        *state = kLimitStateHiHi;
    else if (x >= limits[kLimitHi])
        *state = kLimitStateHi;
    else
        *state = kLimitStateNormal;
    return S_OK;
}

HRESULT COPCLimitCondition::OnValueChange(VARIANT* value, WORD quality, FILETIME* timestamp, HRESULT error)
{
    COPCEventDeliveryScope deliveries;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    HRESULT hr = COPCCondition::OnValueChange(value, quality, timestamp, error);
    if (FAILED(hr))
        return hr;
    zrl::UniqueVariant converted;
    if (!ConvertGood(value, quality, error, VT_R8, converted))
        return S_OK;
    const double x = converted->dblVal;
    m_sourceCondition->BeginUpdate();
    LONG state = kLimitStateNormal;
    // If a limit cannot be read, the state stays as it was and the value is still accepted.
    if (SUCCEEDED(ComputeState(x, &state)) && (!m_evaluated || state != m_state))
        ApplyState(state, x, timestamp);
    return m_sourceCondition->EndUpdate();
}

HRESULT COPCLimitCondition::GetLimitValue(DWORD level, double* value)
{
    BOOL enabled = FALSE;
    HRESULT hr = m_kindDefinition->GetEnable(level, &enabled);
    if (FAILED(hr))
        return hr;
    // A code of its own lets the caller tell a switched-off level from a real failure; the output
    // value is not written.
    if (!enabled)
        return kLevelDisabled;
    return m_kindDefinition->GetValue(level, value);
}

HRESULT COPCLimitCondition::ApplyState(LONG state, double value, const FILETIME* timestamp)
{
    m_state = state;
    m_evaluated = TRUE;
    // Keeps the state within the subcondition table, which is indexed with it further down.
    if (state < kLimitStateLoLo || state > kLimitStateHiHi)
        return E_INVALIDARG;
    zrl::UniqueVariant current;
    MakeR8(current, value);
    const bool alarm = state != kLimitStateNormal;
    // States skip one number for normal and levels do not: states 0 and 1 are levels 0 and 1,
    // states 3 and 4 are levels 2 and 3. For the normal state the result is meaningless, and the
    // code below uses it only in an alarm.
    const DWORD level = static_cast<DWORD>(state < kLimitStateNormal ? state : state - 1);
    BOOL ackRequired = FALSE;
    HRESULT hr = S_OK;
    if (alarm) {
        BOOL enabled = FALSE;
        if (FAILED(hr = m_kindDefinition->GetEnable(level, &enabled)))
            return hr;
        if (FAILED(hr = m_kindDefinition->GetAckRequired(level, &ackRequired)))
            return hr;
        // A disabled level stops here, before any call on the source condition, which therefore
        // keeps what it last showed.
        if (!enabled)
            return S_FALSE;
    }
    // The deadband is read to be reported as an attribute; it plays no part in ComputeState.
    double deadband = 0.0;
    if (!m_definition)
        return E_UNEXPECTED;
    if (FAILED(hr = m_definition->GetDeadband(&deadband)))
        return hr;
    zrl::UniqueVariant deadbandValue;
    MakeR8(deadbandValue, deadband);
    if (FAILED(hr = m_sourceCondition->SetAckRequired(ackRequired)))
        return hr;
    // These stay empty unless filled below and are sent either way, so a return to normal also
    // clears the limit values of the previous alarm.
    zrl::UniqueVariant exceeded;
    zrl::UniqueVariant nextLimit;
    zrl::UniqueVariant previousLimit;
    if (!alarm) {
        if (FAILED(hr = m_sourceCondition->Deactivate(timestamp)))
            return hr;
    } else {
        // The limit of `neighbour` into `out`; a disabled or missing neighbour leaves it empty.
        const auto fill = [&](LONG neighbour, zrl::UniqueVariant& out)
                              ZRL_REQUIRES(ObjectCriticalSection()) -> HRESULT {
            // Must come before the cast, which would turn -1 into a huge level number.
            if (neighbour < 0)
                return S_OK;
            double limit = 0.0;
            const HRESULT result = GetLimitValue(static_cast<DWORD>(neighbour), &limit);
            if (result == kLevelDisabled)
                return S_OK;
            if (FAILED(result))
                return result;
            MakeR8(out, limit);
            return S_OK;
        };
        // Next is the limit further out on the same side, previous the one further in. Hi has HiHi
        // as next and no previous; HiHi has Hi as previous and no next.
        const LONG next = state == kLimitStateLo ? LONG(kLimitLoLo) : state == kLimitStateHi ? LONG(kLimitHiHi) : -1;
        const LONG previous = state == kLimitStateLoLo   ? LONG(kLimitLo)
                              : state == kLimitStateHiHi ? LONG(kLimitHi)
                                                         : -1;
        // The limits are read before the activation, so a failure here returns without having
        // raised the alarm.
        if (FAILED(hr = fill(static_cast<LONG>(level), exceeded)))
            return hr;
        if (FAILED(hr = fill(next, nextLimit)))
            return hr;
        if (FAILED(hr = fill(previous, previousLimit)))
            return hr;
        // The normal state never reaches this line, so the null entry of the table is not passed
        // on.
        if (FAILED(hr = m_sourceCondition->Activate(kLimitSubconditions[state], timestamp)))
            return hr;
    }
    if (FAILED(hr = m_sourceCondition->SetTime(timestamp)))
        return hr;
    // The pairs point at the local variants above, which therefore have to outlive the loop.
    const std::pair<DWORD, zrl::UniqueVariant*> attributes[] = {{kAttrCV, &current},
                                                                {kAttrDeadband, &deadbandValue},
                                                                {kAttrLimitValueExceeded, &exceeded},
                                                                {kAttrNextLimit, &nextLimit},
                                                                {kAttrPrevLimit, &previousLimit}};
    for (const auto& [id, attribute] : attributes)
        if (FAILED(hr = m_sourceCondition->SetAttribute(id, attribute->get())))
            return hr;
    // The description is read from the item again at each state change, so a changed text shows up
    // with the next transition.
    return SetLoopDescription();
}
