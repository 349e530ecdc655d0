/*
 * Implements event categories: an ID, an event type and a description, a map of attributes keyed
 * by ID and, in condition categories, a set of condition names. The Setup methods fill these
 * tables through AddAttribute and AddConditionName, both of which refuse duplicates, and the first
 * failure ends the set-up and is returned. The category classes run their set-up from
 * FinalConstruct, so a category is complete before its creator hands it out. The query methods
 * then copy the tables into arrays the caller owns. Nothing here locks except that the two
 * instance counters are atomic.
 */
#include "RuntimeLIB/ae/OPCEventCategory.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"

#include <new>
#include <utility>

// s_live goes down again in the destructor, while s_total only rises: after three categories are
// created and one destroyed, they read 2 and 3.
std::atomic<LONG> COPCEventCategory::s_live{0};
std::atomic<LONG> COPCEventCategory::s_total{0};

COPCEventCategory::COPCEventCategory(DWORD id, DWORD eventType, std::u16string description)
    : m_id(id), m_eventType(eventType), m_description(std::move(description))
{
    // Relaxed order is enough because the counters are plain statistics; no other data is
    // published through them.
    s_live.fetch_add(1, std::memory_order_relaxed);
    s_total.fetch_add(1, std::memory_order_relaxed);
}

COPCEventCategory::~COPCEventCategory()
{
    s_live.fetch_sub(1, std::memory_order_relaxed);
}

LONG COPCEventCategory::GetInstanceCount() noexcept
{
    return s_live.load(std::memory_order_relaxed);
}

LONG COPCEventCategory::GetTotalInstanceCount() noexcept
{
    return s_total.load(std::memory_order_relaxed);
}

HRESULT COPCEventCategory::GetDescription(LPWSTR* description)
{
    if (description == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_description, description);
}

HRESULT COPCEventCategory::GetID(DWORD* id)
{
    if (id == nullptr)
        return E_INVALIDARG;
    *id = m_id;
    return S_OK;
}

HRESULT COPCEventCategory::GetEventType(DWORD* eventType)
{
    if (eventType == nullptr)
        return E_INVALIDARG;
    *eventType = m_eventType;
    return S_OK;
}

HRESULT COPCEventCategory::GetEventKind(DWORD* kind)
{
    // The engine's event kind is the same number as the event type, so the null check and the
    // result are those of GetEventType.
    return GetEventType(kind);
}

HRESULT COPCEventCategory::QueryConditionNames(DWORD*, LPWSTR**)
{
    // Only condition categories have conditions.
    return E_INVALIDARG;
}

HRESULT COPCEventCategory::QueryEventAttributes(DWORD* count, DWORD** ids, LPWSTR** descriptions, VARTYPE** types)
{
    if (count == nullptr || ids == nullptr || descriptions == nullptr || types == nullptr)
        return E_INVALIDARG;
    *count = static_cast<DWORD>(m_attributes.size());
    *ids = nullptr;
    *descriptions = nullptr;
    *types = nullptr;
    // A category without attributes is a success with a count of 0 and three null arrays, not an
    // error.
    if (m_attributes.empty())
        return S_OK;

    const std::size_t n = m_attributes.size();
    zrl::TaskMemPtr<DWORD> idArray;
    zrl::TaskMemArray<LPWSTR> textArray;
    zrl::TaskMemPtr<VARTYPE> typeArray;
    // The arrays are parallel, so all three must exist before any is filled. They stay in local
    // owners until every description is copied; on failure the caller sees null arrays and a count
    // of 0.
    if (!idArray.allocate(n) || !textArray.allocate(n) || !typeArray.allocate(n)) {
        *count = 0;
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    DWORD i = 0;
    // The map is walked by ascending attribute ID, so the result does not follow the order in
    // which the set-up added the attributes. Index i means the same attribute in all three arrays.
    for (const auto& [id, attribute] : m_attributes) {
        const HRESULT hr = WStringToCoTaskMem(attribute.description, &textArray[i]);
        if (FAILED(hr)) {
            *count = 0;
            return hr;
        }
        idArray[i] = id;
        typeArray[i] = attribute.type;
        ++i;
    }
    *ids = idArray.release();
    *descriptions = textArray.release();
    *types = typeArray.release();
    return S_OK;
}

HRESULT COPCEventCategory::SetID(DWORD id)
{
    m_id = id;
    return S_OK;
}

HRESULT COPCEventCategory::SetDescription(LPCWSTR description)
{
    try {
        // Null is stored as an empty description. If the assignment runs out of memory, the old
        // text stays.
        m_description = description != nullptr ? description : u"";
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCEventCategory::SetEventType(DWORD eventType)
{
    m_eventType = eventType;
    return S_OK;
}

HRESULT COPCEventCategory::GetAttributeType(DWORD attributeId, VARTYPE* type)
{
    if (type == nullptr)
        return E_INVALIDARG;
    // An ID this category does not carry gives E_FAIL and leaves the caller's type unwritten.
    const auto it = m_attributes.find(attributeId);
    if (it == m_attributes.end())
        return E_FAIL;
    *type = it->second.type;
    return S_OK;
}

HRESULT COPCEventCategory::AddAttribute(DWORD attributeId, LPCWSTR description, VARTYPE type)
{
    // The first definition of an ID wins. Without this test emplace would silently keep the old
    // entry and the call would still report success.
    if (m_attributes.find(attributeId) != m_attributes.end())
        return E_FAIL;
    // Asked after the duplicate test, so a repeated ID gives E_FAIL even when allocation is
    // refused.
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    try {
        m_attributes.emplace(attributeId, Attribute{description != nullptr ? description : u"", type});
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// ---- Set-ups ----------------------------------------------------------------------------------

namespace {

struct AttributeDef
{
    DWORD id;
    const char16_t* description;
    VARTYPE type;
};

// Takes the table by reference so its length N comes from the array itself; a row can be added
// without changing a count. It stops at the first failure and leaves the rows already added in
// place.
template <std::size_t N>
HRESULT AddAttributes(IOPCEventCategory* category, const AttributeDef (&defs)[N])
{
    for (const AttributeDef& def : defs) {
        const HRESULT hr = category->AddAttribute(def.id, def.description, def.type);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// The rows shared by the system configuration and advanced control categories; a change here
// alters both.
constexpr AttributeDef kParameterChange[] = {
    {kAttrPrevValue, u"PREV VALUE", VT_R8},
    {kAttrNewValue, u"NEW VALUE", VT_R8},
    {kAttrParameterName, u"NAME OF PARAMETER", VT_BSTR},
};

} // namespace

// Adds the one attribute common to all the set-ups. The others call it last, so their own tables
// must not contain kAttrAckComment: the second add would return E_FAIL and fail the whole set-up.
HRESULT COPCEventCategory::SetupAcknowledgement()
{
    return AddAttribute(kAttrAckComment, u"ACK COMMENT", VT_BSTR);
}

HRESULT COPCEventCategory::SetupOperator()
{
    static constexpr AttributeDef kDefs[] = {
        {kAttrPrevValue, u"PREV VALUE", VT_R8},
        {kAttrNewValue, u"NEW VALUE", VT_R8},
        {kAttrParameterName, u"NAME OF PARAMETER", VT_BSTR},
        {kAttrComment, u"COMMENT", VT_BSTR},
    };
    // On success the category carries five attributes: the four above and the acknowledgement
    // comment.
    const HRESULT hr = AddAttributes(this, kDefs);
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

HRESULT COPCEventCategory::SetupParameterChange()
{
    const HRESULT hr = AddAttributes(this, kParameterChange);
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

HRESULT COPCEventCategory::SetupBatch()
{
    static constexpr AttributeDef kDefs[] = {{kAttrBatchID, u"BATCHID", VT_R8}};
    const HRESULT hr = AddAttributes(this, kDefs);
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

HRESULT COPCEventCategory::SetupFailure()
{
    static constexpr AttributeDef kDefs[] = {
        {kAttrDeviceName, u"DEVICE NAME", VT_BSTR},
        {kAttrErrorCode, u"ERROR CODE/STRING", VT_BSTR},
    };
    const HRESULT hr = AddAttributes(this, kDefs);
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

// ---- Condition categories ---------------------------------------------------------------------

HRESULT COPCConditionCategory::QueryConditionNames(DWORD* count, LPWSTR** names)
{
    if (count == nullptr || names == nullptr)
        return E_INVALIDARG;
    *count = static_cast<DWORD>(m_conditionNames.size());
    *names = nullptr;
    if (m_conditionNames.empty())
        return S_OK;
    zrl::TaskMemArray<LPWSTR> array;
    if (!array.allocate(m_conditionNames.size())) {
        *count = 0;
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    DWORD i = 0;
    // The set yields names in ordinal order whatever the order of insertion, and index i follows
    // it.
    for (const std::u16string& name : m_conditionNames) {
        const HRESULT hr = WStringToCoTaskMem(name, &array[i]);
        if (FAILED(hr)) {
            *count = 0;
            return hr;
        }
        ++i;
    }
    *names = array.release();
    return S_OK;
}

HRESULT COPCConditionCategory::AddConditionName(LPCWSTR name)
{
    const std::u16string text = name != nullptr ? name : u"";
    // Names are compared with case, and null counts as the empty name, so a second null is a
    // duplicate.
    if (m_conditionNames.count(text) != 0)
        return E_FAIL;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    try {
        m_conditionNames.insert(text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Gives a limit category seven attributes, counting the acknowledgement comment, and three
// condition names.
HRESULT COPCConditionCategory::SetupLimit()
{
    static constexpr AttributeDef kDefs[] = {
        {kAttrCV, u"CV", VT_R8},
        {kAttrLimitValueExceeded, u"LIMIT VALUE EXCEEDED", VT_R8},
        {kAttrNextLimit, u"NEXT LIM", VT_R8},
        {kAttrPrevLimit, u"PREV LIM", VT_R8},
        {kAttrDeadband, u"DEADBAND", VT_R8},
        {kAttrLoopDesc, u"LOOP DESC", VT_BSTR},
    };
    HRESULT hr = AddAttributes(this, kDefs);
    // The result is tested at the top of each pass, so a failed attribute table returns before any
    // name is added. The result of the third name is tested by the return after the loop.
    for (const char16_t* name : {u"ALARM_ACTIVE", u"DIGITAL_EXCEPTION", u"LIMIT_EXCEEDED"}) {
        if (FAILED(hr))
            return hr;
        hr = AddConditionName(name);
    }
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

// CV is a VT_BOOL here but a VT_R8 in the limit set-up under the same ID, so an attribute's type
// has to be asked of the category concerned and not assumed from the ID.
HRESULT COPCConditionCategory::SetupDigital()
{
    static constexpr AttributeDef kDefs[] = {
        {kAttrNormalState, u"NORMAL STATE", VT_BOOL},
        {kAttrCV, u"CV", VT_BOOL},
        {kAttrLoopDesc, u"LOOP DESC", VT_BSTR},
    };
    HRESULT hr = AddAttributes(this, kDefs);
    if (SUCCEEDED(hr))
        hr = AddConditionName(u"DIGITAL_EXCEPTION");
    return FAILED(hr) ? hr : SetupAcknowledgement();
}

HRESULT COPCConditionCategory::SetupAlarmActive()
{
    // This kind has no attribute table of its own: it ends up with one condition name and the
    // acknowledgement comment.
    const HRESULT hr = AddConditionName(u"ALARM_ACTIVE");
    return FAILED(hr) ? hr : SetupAcknowledgement();
}
