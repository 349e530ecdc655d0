// The item property table and the namespace's property operations: which properties an item
// has, their types, descriptions and values, the item IDs that address them, the property
// records of GetProperties and Browse, and the property-node view.
#include "RuntimeLIB/addressspace/OPCItemProperties.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVarType.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_props.h"
#include "platform/opc/opc_taskmem.h"

#include <new>
#include <utility>

namespace {

// One built-in property as InitItemProperties hands it to AddProperty. The type is VT_EMPTY for
// Value, because that type differs per item and is asked of the item when needed.
struct PropertyRow
{
    const char16_t* name;
    DWORD id;
    VARTYPE vt;
    const char16_t* description;
};

// VT_ARRAY is a flag (0x2000) combined with the element type VT_BSTR (8), so this is 0x2008, an
// array of strings.
constexpr VARTYPE kTextArray = VT_ARRAY | VT_BSTR;

// In ascending ID order, which is also the order of enumeration.
constexpr PropertyRow kItemProperties[] = {
    {u"DataType", 1, VT_I2, u"Item Canonical Data Type"},
    {u"Value", 2, VT_EMPTY, u"Item Value"},
    {u"Quality", 3, VT_I2, u"Item Quality"},
    {u"Timestamp", 4, VT_DATE, u"Item Timestamp"},
    {u"AccessRights", 5, VT_I4, u"Item Access Rights"},
    {u"ScanRate", 6, VT_R4, u"Server Scan Rate"},
    {u"ItemEUType", 7, VT_I4, u"Item EU Type"},
    {u"ItemEUInfo", 8, kTextArray, u"Item EU Info"},
    {u"EUUnits", 100, VT_BSTR, u"EU Units"},
    {u"Description", 101, VT_BSTR, u"Item Description"},
    {u"HighEU", 102, VT_R8, u"High EU"},
    {u"LowEU", 103, VT_R8, u"Low EU"},
    {u"HighIR", 104, VT_R8, u"High Instrument Range"},
    {u"LowIR", 105, VT_R8, u"Low Instrument Range"},
    {u"CloseLabel", 106, VT_BSTR, u"Contact Close Label"},
    {u"OpenLabel", 107, VT_BSTR, u"Contact Open Label"},
    {u"TimeZone", 108, VT_I4, u"Item Timezone"},
    {u"DefDisplay", 200, VT_BSTR, u"Default Display"},
    {u"FgColor", 201, VT_I4, u"Current Foreground Color"},
    {u"BkColor", 202, VT_I4, u"Current background Color"},
    {u"Blink", 203, VT_BOOL, u"Current Blink"},
    {u"BMPFile", 204, VT_BSTR, u"BMP File"},
    {u"SoundFile", 205, VT_BSTR, u"Sound File"},
    {u"HTMLFile", 206, VT_BSTR, u"HTML File"},
    {u"AVIFile", 207, VT_BSTR, u"AVI File"},
    {u"CondStatus", 300, VT_BSTR, u"Condition Status"},
    {u"AlQuickHelp", 301, VT_BSTR, u"Alarm Quick Help"},
    {u"AlAreaList", 302, kTextArray, u"Alarm Area List"},
    {u"AlPrimArea", 303, VT_BSTR, u"Primary Alarm Area"},
    {u"CondLogic", 304, VT_BSTR, u"Condition Logic"},
    {u"LimExceeded", 305, VT_BSTR, u"Limit Exceeded"},
    {u"Deadband", 306, VT_R8, u"Deadband"},
    {u"HiHiLimit", 307, VT_R8, u"HiHi Limit"},
    {u"HiLimit", 308, VT_R8, u"Hi Limit"},
    {u"LoLimit", 309, VT_R8, u"Lo Limit"},
    {u"LoLoLimit", 310, VT_R8, u"LoLo Limit"},
    {u"ROCLimit", 311, VT_R8, u"Rate of Change Limit"},
    {u"DevLimit", 312, VT_R8, u"Deviation Limit"},
    {u"ItemID", OPC_PROPERTY_ITEM_ID, VT_BSTR, u"Item ID"},
    {u"Name", OPC_PROPERTY_NAME, VT_BSTR, u"Item Name"},
    {u"UsageCnt", OPC_PROPERTY_USAGE_COUNT, VT_I4, u"Tag Usage Count"},
    {u"DataTypeStr", OPC_PROPERTY_DATATYPE_TEXT, VT_BSTR, u"Data Type as String"},
    {u"BackgroundPoll", OPC_PROPERTY_BACKGROUND_POLL, VT_BOOL, u"Background Poll"},
    {u"BackgroundPollRate", OPC_PROPERTY_BACKGROUND_POLL_RATE, VT_I4, u"Background Poll Rate"},
    {u"DataExpired", OPC_PROPERTY_DATA_EXPIRED, VT_BOOL, u"Data Expired"},
};

// A null client string counts as an empty one, since building a std::u16string from a null pointer
// is undefined.
std::u16string Text(LPCWSTR text)
{
    return text == nullptr ? std::u16string() : std::u16string(text);
}

// A text value; a BSTR that cannot be made leaves VT_ERROR holding E_OUTOFMEMORY in the value.
void StoreText(VARIANT* value, std::u16string_view text)
{
    // The old content is overwritten without being freed, so callers clear the value first. The
    // type is set only once the pointer is known, so a VT_BSTR made here holds a string.
    value->bstrVal = zrl::AllocBstr(text);
    if (value->bstrVal != nullptr) {
        value->vt = VT_BSTR;
    } else {
        value->vt = VT_ERROR;
        value->scode = CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// Frees a record's property array with its texts and values; the record becomes empty.
void FreeRecord(OPCITEMPROPERTIES& record) noexcept
{
    // Resetting the record after the free leaves no dangling pointers behind, so a later cleanup
    // of the array that holds it finds nothing to free twice.
    zrl::TaskMemCleanup<OPCITEMPROPERTIES>::Free(record);
    record = OPCITEMPROPERTIES{};
}

} // namespace

// ---- The table -------------------------------------------------------------------------------

HRESULT COPCItemPropertyTable::Add(const std::u16string& name, DWORD id, VARTYPE vt, const std::u16string& description,
                                   DWORD rights)
{
    // Both keys must be new. A taken name or a taken ID is refused with E_FAIL before anything
    // changes, which keeps the two maps describing the same set of definitions.
    if (m_byName.count(name) != 0 || m_byID.count(id) != 0)
        return E_FAIL;
    try {
        // A refused allocation is thrown as bad_alloc so that it takes the same path as a real
        // one: nothing is added and the failure is counted once below.
        if (!zrl::AllocationAllowed())
            throw std::bad_alloc();
        auto entry = std::make_unique<COPCPropertyDef>(name, id, vt, description, rights);
        // m_byID owns the definition and m_byName only points to it. The raw pointer has to be
        // taken here, because the move below empties entry.
        COPCPropertyDef* raw = entry.get();
        m_byName.emplace(name, raw);
        try {
            m_byID.emplace(id, std::move(entry));
        } catch (...) {
            // If the second insertion fails, the definition is destroyed with its unique_ptr. The
            // name must go too, or m_byName would keep a pointer to freed memory.
            m_byName.erase(name);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

const COPCPropertyDef* COPCItemPropertyTable::FindByID(DWORD id) const noexcept
{
    const auto it = m_byID.find(id);
    return it == m_byID.end() ? nullptr : it->second.get();
}

const COPCPropertyDef* COPCItemPropertyTable::FindByName(const std::u16string& name) const noexcept
{
    const auto it = m_byName.find(name);
    return it == m_byName.end() ? nullptr : it->second;
}

// The search is for the first ID strictly above the given one, so that ID need not exist itself.
// With the built-in rows, 0 gives 1, 8 gives 100 and 108 gives 200; after the highest ID the
// result is null.
const COPCPropertyDef* COPCItemPropertyTable::Next(DWORD after) const noexcept
{
    const auto it = m_byID.upper_bound(after);
    return it == m_byID.end() ? nullptr : it->second.get();
}

void COPCItemPropertyTable::Clear() noexcept
{
    // The names go first because they point into the definitions that m_byID owns.
    m_byName.clear();
    m_byID.clear();
}

HRESULT COPCNameSpaceBase::InitItemProperties()
{
    // The first failure ends the loop and the rows added before it stay. As Add refuses
    // duplicates, filling a table that already holds these rows fails at the first of them.
    for (const PropertyRow& row : kItemProperties) {
        const HRESULT hr = AddProperty(row.name, row.id, row.vt, row.description);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCNameSpaceBase::AddPropertyEx(const std::u16string& name, DWORD propertyID, VARTYPE vt,
                                         const std::u16string& description, DWORD rights)
{
    return m_properties.Add(name, propertyID, vt, description, rights);
}

// Properties added without explicit rights are readable and nothing more.
HRESULT COPCNameSpaceBase::AddProperty(const std::u16string& name, DWORD propertyID, VARTYPE vt,
                                       const std::u16string& description)
{
    return AddPropertyEx(name, propertyID, vt, description, OPC_READABLE);
}

// The entry pointer is optional. When given, it is set to null for an unknown ID. The definition
// still belongs to the table, so it is valid only until the table is cleared.
bool COPCNameSpaceBase::FindPropertyByID(DWORD propertyID, const COPCPropertyDef** entry) const noexcept
{
    const COPCPropertyDef* found = m_properties.FindByID(propertyID);
    if (entry != nullptr)
        *entry = found;
    return found != nullptr;
}

bool COPCNameSpaceBase::FindPropertyByName(const std::u16string& name, const COPCPropertyDef** entry) const noexcept
{
    const COPCPropertyDef* found = m_properties.FindByName(name);
    if (entry != nullptr)
        *entry = found;
    return found != nullptr;
}

// An unknown name gives E_FAIL and leaves propertyID untouched, whereas the lookups by ID below
// answer OPC_E_INVALID_PID.
HRESULT COPCNameSpaceBase::FindPropertyIDByName(const std::u16string& name, DWORD* propertyID)
{
    const COPCPropertyDef* entry = m_properties.FindByName(name);
    if (entry == nullptr)
        return E_FAIL;
    *propertyID = entry->propertyID;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetPropertyName(DWORD propertyID, std::u16string& name)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    name = entry->name;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetPropertyCount(DWORD* count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    *count = m_properties.Count();
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetPropertyAccessRights(COPCLeafHandle*, DWORD propertyID, DWORD* rights)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    *rights = entry->accessRights;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetPropertyLeafTypeByID(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE* vt)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    // The table has no fixed type for Value, so the item is asked. The leaf here is a property
    // node whose parent handle stands for the item, which is why a parent that is a real branch is
    // refused.
    if (propertyID == OPC_PROPERTY_VALUE) {
        if (leaf == nullptr || leaf->parent == nullptr || leaf->parent->isBranch)
            return E_FAIL;
        return GetItemRefDataType(leaf->parent->itemRef, 0, vt);
    }
    *vt = entry->dataType;
    return S_OK;
}

// ---- Properties of an item -------------------------------------------------------------------

HRESULT COPCNameSpaceBase::IsItemPropertyUnsupported(OPCNODEREF, DWORD propertyID)
{
    // The answer runs against the name: S_OK means the item has the property and S_FALSE that it
    // does not. S_FALSE is also a success code, so callers must compare with S_OK and not rely on
    // SUCCEEDED.
    switch (propertyID) {
    case OPC_PROPERTY_DATATYPE:
    case OPC_PROPERTY_VALUE:
    case OPC_PROPERTY_QUALITY:
    case OPC_PROPERTY_TIMESTAMP:
    case OPC_PROPERTY_ACCESS_RIGHTS:
    case OPC_PROPERTY_SCAN_RATE:
    case OPC_PROPERTY_ITEM_ID:
    case OPC_PROPERTY_NAME:
    case OPC_PROPERTY_USAGE_COUNT:
    case OPC_PROPERTY_DATATYPE_TEXT:
    case OPC_PROPERTY_DATA_EXPIRED:
        return S_OK;
    default:
        return S_FALSE;
    }
}

// Steps through the table in ascending ID order and returns the first property after the given one
// that the item has. Passing each result back in as the next start visits them all, until
// OPC_E_NS_NOMOREELEMENTS ends the walk.
HRESULT COPCNameSpaceBase::GetNextItemProperty(OPCNODEREF ref, DWORD after, DWORD* propertyID)
{
    if (propertyID == nullptr)
        return E_INVALIDARG;
    // 0 is the start of a walk and needs no entry. Any other start must be a known ID, so a stale
    // or invented one is an error and not a silent jump to its successor.
    if (after != 0 && m_properties.FindByID(after) == nullptr)
        return E_INVALIDARG;
    // With only the built-in rows, a start of 6 passes over 7, 8 and everything from 100 to 312,
    // each answered with S_FALSE, and stops at the ItemID row.
    for (const COPCPropertyDef* entry = m_properties.Next(after); entry != nullptr;
         entry = m_properties.Next(entry->propertyID)) {
        const HRESULT hr = IsItemPropertyUnsupported(ref, entry->propertyID);
        if (FAILED(hr))
            return hr;
        if (hr == S_OK) {
            *propertyID = entry->propertyID;
            return S_OK;
        }
    }
    return OPC_E_NS_NOMOREELEMENTS;
}

HRESULT COPCNameSpaceBase::GetItemPropertyAccessRights(OPCNODEREF, DWORD propertyID, DWORD* rights)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    *rights = entry->accessRights;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetItemPropertyDataType(OPCNODEREF ref, DWORD propertyID, VARTYPE* vt)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    // Value is declared as VT_EMPTY in the table, so its type comes from the item itself; the
    // other properties have the same type for every item.
    if (propertyID == OPC_PROPERTY_VALUE)
        return GetItemRefDataType(ref, 0, vt);
    *vt = entry->dataType;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetItemPropertyDescription(OPCNODEREF, DWORD propertyID, std::u16string& description)
{
    const COPCPropertyDef* entry = m_properties.FindByID(propertyID);
    if (entry == nullptr)
        return OPC_E_INVALID_PID;
    description = entry->description;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetItemPropertyScanRate(OPCNODEREF, DWORD propertyID, float* rate)
{
    // This is the rate of the property, a constant for every known ID. The scan rate of the item
    // is the value of property 6, which GetItemPropertyValue gets from GetItemRefScanRate.
    if (m_properties.FindByID(propertyID) == nullptr)
        return OPC_E_INVALID_PID;
    *rate = kPropertyScanRate;
    return S_OK;
}

// A value the item cannot give (its rights, scan rate or ID) is a failure, never an empty
// value with success: a client would take VT_EMPTY for the answer.
HRESULT COPCNameSpaceBase::GetItemPropertyValue(OPCNODEREF ref, DWORD propertyID, LCID, VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    HRESULT hr = S_OK;
    switch (propertyID) {
    case OPC_PROPERTY_DATATYPE: {
        VARTYPE vt = VT_EMPTY;
        if (FAILED(hr = GetItemRefDataType(ref, 0, &vt)))
            return hr;
        // The old value is cleared only after the query has succeeded, so a failed query leaves
        // the caller's value as it was. The other cases keep the same order. VariantClear also
        // means the value must be initialized on entry.
        VariantClear(value);
        value->vt = VT_I2;
        // Property 1 carries the type code as a signed 16-bit number: an item of type VT_R8 gives
        // 5, and an array of them 0x2005, or 8197.
        value->iVal = static_cast<SHORT>(vt);
        return S_OK;
    }
    case OPC_PROPERTY_ACCESS_RIGHTS: {
        DWORD rights = 0;
        if (FAILED(hr = GetItemRefAccessRights(ref, &rights)))
            return hr;
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = static_cast<LONG>(rights);
        return S_OK;
    }
    case OPC_PROPERTY_SCAN_RATE: {
        float rate = 0.0f;
        if (FAILED(hr = GetItemRefScanRate(ref, &rate)))
            return hr;
        VariantClear(value);
        value->vt = VT_R4;
        value->fltVal = rate;
        return S_OK;
    }
    case OPC_PROPERTY_ITEM_ID: {
        // The ID is built relative to the root branch. That reference is released before the
        // result is tested, so the failure path gives it back as well.
        OPCNODEREF rootRef = 0;
        if (FAILED(hr = GetRootBranchRef(&rootRef)))
            return hr;
        std::u16string itemID;
        hr = GetItemRefItemID(rootRef, ref, itemID);
        ReleaseBranchRef(rootRef);
        if (FAILED(hr))
            return hr;
        VariantClear(value);
        StoreText(value, itemID);
        return S_OK;
    }
    case OPC_PROPERTY_NAME: {
        std::u16string name;
        if (FAILED(hr = GetItemRefName(ref, name)))
            return hr;
        VariantClear(value);
        StoreText(value, name);
        return hr;
    }
    case OPC_PROPERTY_DATATYPE_TEXT: {
        VARTYPE vt = VT_EMPTY;
        if (FAILED(hr = GetItemRefDataType(ref, 0, &vt)))
            return hr;
        VariantClear(value);
        // This is the same type code as in property 1, but turned into text for display.
        StoreText(value, VarTypeToText(vt));
        return S_OK;
    }
    default:
        return OPC_E_INVALID_PID;
    }
}

// ---- Properties of a leaf --------------------------------------------------------------------

HRESULT COPCNameSpaceBase::IsLeafPropertyUnsupported(COPCLeafHandle* leaf, DWORD propertyID)
{
    // A leaf handle stands either for an item (isItem) or for one property of an item. A property
    // has no properties of its own, so it gets S_FALSE for every ID.
    if (leaf == nullptr)
        return E_INVALIDARG;
    return leaf->isItem ? IsItemPropertyUnsupported(leaf->itemRef, propertyID) : S_FALSE;
}

// Turns the three-way answer of IsLeafPropertyUnsupported into a plain pass or fail. Without it
// the S_FALSE for a property the item lacks would slip through the FAILED tests of the
// GetLeafProperty methods.
HRESULT COPCNameSpaceBase::CheckLeafProperty(COPCLeafHandle* leaf, DWORD propertyID)
{
    const HRESULT hr = IsLeafPropertyUnsupported(leaf, propertyID);
    if (FAILED(hr))
        return hr;
    return hr == S_OK && leaf->isItem ? S_OK : OPC_E_INVALID_PID;
}

HRESULT COPCNameSpaceBase::GetNextLeafProperty(COPCLeafHandle* leaf, DWORD after, DWORD* propertyID)
{
    if (leaf == nullptr || propertyID == nullptr)
        return E_INVALIDARG;
    // A property leaf reports the end of the walk and not an error, so the loops below finish with
    // an empty list or a count of 0.
    if (!leaf->isItem)
        return OPC_E_NS_NOMOREELEMENTS;
    return GetNextItemProperty(leaf->itemRef, after, propertyID);
}

// Lists the IDs in ascending order. On a failure midway the vector still holds the IDs found so
// far, so callers must look at the result before using it.
HRESULT COPCNameSpaceBase::CollectLeafProperties(COPCLeafHandle* leaf, std::vector<DWORD>& ids)
{
    ids.clear();
    DWORD id = 0;
    for (;;) {
        // The same variable is both start and result. That works because the start is passed by
        // value, and it is what moves the walk forward on each round.
        const HRESULT hr = GetNextLeafProperty(leaf, id, &id);
        if (hr == OPC_E_NS_NOMOREELEMENTS)
            return S_OK;
        if (FAILED(hr))
            return hr;
        try {
            ids.push_back(id);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
}

// Walks as CollectLeafProperties does but without a list, so it needs no memory of its own. After
// a failure the count covers only the properties reached.
HRESULT COPCNameSpaceBase::CountLeafProperties(COPCLeafHandle* leaf, DWORD* count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    *count = 0;
    DWORD id = 0;
    for (;;) {
        const HRESULT hr = GetNextLeafProperty(leaf, id, &id);
        if (hr == OPC_E_NS_NOMOREELEMENTS)
            return S_OK;
        if (FAILED(hr))
            return hr;
        ++*count;
    }
}

HRESULT COPCNameSpaceBase::GetLeafPropertyAccessRights(COPCLeafHandle* leaf, DWORD propertyID, DWORD* rights)
{
    if (rights == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = CheckLeafProperty(leaf, propertyID);
    return FAILED(hr) ? hr : GetItemPropertyAccessRights(leaf->itemRef, propertyID, rights);
}

HRESULT COPCNameSpaceBase::GetLeafPropertyDataType(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = CheckLeafProperty(leaf, propertyID);
    return FAILED(hr) ? hr : GetItemPropertyDataType(leaf->itemRef, propertyID, vt);
}

// The text is a copy in task memory that the caller must free. The pointer is null from the start,
// so a failed check leaves nothing to free.
HRESULT COPCNameSpaceBase::GetLeafPropertyDescription(COPCLeafHandle* leaf, DWORD propertyID, LPWSTR* description)
{
    if (description == nullptr)
        return E_INVALIDARG;
    *description = nullptr;
    HRESULT hr = CheckLeafProperty(leaf, propertyID);
    if (FAILED(hr))
        return hr;
    std::u16string text;
    hr = GetItemPropertyDescription(leaf->itemRef, propertyID, text);
    return FAILED(hr) ? hr : WStringToCoTaskMem(text, description);
}

HRESULT COPCNameSpaceBase::GetLeafPropertyScanRate(COPCLeafHandle* leaf, DWORD propertyID, float* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = CheckLeafProperty(leaf, propertyID);
    return FAILED(hr) ? hr : GetItemPropertyScanRate(leaf->itemRef, propertyID, rate);
}

HRESULT COPCNameSpaceBase::GetLeafPropertyValue(COPCLeafHandle* leaf, DWORD propertyID, LCID locale, VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    // The output is initialized, not cleared, so it may arrive uninitialized; content it already
    // owned would leak. GetLeafPropertyInfo differs here and expects a valid VARIANT.
    VariantInit(value);
    HRESULT hr = CheckLeafProperty(leaf, propertyID);
    if (FAILED(hr))
        return hr;
    // The value is built in a holder of its own and moved out only on success, so after a failure
    // the caller sees VT_EMPTY and a half-made value is freed here.
    zrl::UniqueVariant result;
    hr = GetItemPropertyValue(leaf->itemRef, propertyID, locale, result.get());
    if (SUCCEEDED(hr))
        *value = result.release();
    return hr;
}

HRESULT COPCNameSpaceBase::GetLeafPropertyInfo(COPCLeafHandle* leaf, DWORD propertyID, BOOL returnValue, LCID locale,
                                               LPWSTR* description, VARTYPE* vt, VARIANT* value)
{
    if (description == nullptr || vt == nullptr || value == nullptr)
        return E_INVALIDARG;
    HRESULT hr = CheckLeafProperty(leaf, propertyID);
    if (FAILED(hr))
        return hr;
    // A value that cannot be had does not fail the call: the result is left out of hr, the value
    // stays VT_EMPTY, and the type and description are still returned. Without returnValue the
    // caller's VARIANT is not touched.
    if (returnValue) {
        VariantClear(value);
        zrl::UniqueVariant result;
        if (SUCCEEDED(GetItemPropertyValue(leaf->itemRef, propertyID, locale, result.get())))
            *value = result.release();
    }
    if (FAILED(hr = GetItemPropertyDataType(leaf->itemRef, propertyID, vt)))
        return hr;
    std::u16string text;
    if (FAILED(hr = GetItemPropertyDescription(leaf->itemRef, propertyID, text)))
        return hr;
    return ReplaceCoTaskMemString(text, description);
}

// ---- The property-node view ------------------------------------------------------------------

HRESULT COPCNameSpaceBase::FindPropertyLeaf(COPCBranchHandle* item, const std::u16string& name, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    *leaf = nullptr;
    // Items are held as branch handles with isBranch false, and property leaves hang only from
    // those. A real branch has none.
    if (item == nullptr || item->isBranch)
        return E_FAIL;
    DWORD id = 0;
    // The name is looked up in the shared table, whereas GetFirstPropertyLeaf and
    // GetNextPropertyLeaf walk only the properties the item itself reports.
    const HRESULT hr = FindPropertyIDByName(name, &id);
    return FAILED(hr) ? hr : NewPropertyLeafHandle(item, id, leaf);
}

HRESULT COPCNameSpaceBase::GetFirstPropertyLeaf(COPCBranchHandle* item, COPCLeafHandle** leaf)
{
    if (leaf == nullptr)
        return E_INVALIDARG;
    *leaf = nullptr;
    if (item == nullptr || item->isBranch)
        return E_FAIL;
    DWORD id = 0;
    // Starting after 0 finds the lowest ID. An item with no properties passes
    // OPC_E_NS_NOMOREELEMENTS on to the caller.
    const HRESULT hr = GetNextItemProperty(item->itemRef, 0, &id);
    return FAILED(hr) ? hr : NewPropertyLeafHandle(item, id, leaf);
}

// Goes on from the property the leaf stands for and makes a new handle under the same parent. The
// given leaf is not released here, so the caller still has both handles to release.
HRESULT COPCNameSpaceBase::GetNextPropertyLeaf(COPCLeafHandle* leaf, COPCLeafHandle** next)
{
    if (leaf == nullptr || next == nullptr)
        return E_INVALIDARG;
    *next = nullptr;
    // Only a property leaf has a position in the walk. An item leaf, or one whose parent is
    // missing or a real branch, has no item whose properties could be continued.
    if (leaf->isItem || leaf->parent == nullptr || leaf->parent->isBranch)
        return E_FAIL;
    DWORD id = 0;
    const HRESULT hr = GetNextItemProperty(leaf->parent->itemRef, leaf->propertyID, &id);
    return FAILED(hr) ? hr : NewPropertyLeafHandle(leaf->parent, id, next);
}

HRESULT COPCNameSpaceBase::GetPropertyLeafName(COPCLeafHandle* leaf, std::u16string& name)
{
    if (leaf == nullptr || leaf->isItem)
        return E_FAIL;
    return GetPropertyName(leaf->propertyID, name);
}

HRESULT COPCNameSpaceBase::GetPropertyLeafItemID(COPCBranchHandle* root, COPCLeafHandle* leaf, std::u16string& itemID)
{
    if (leaf == nullptr || leaf->isItem || leaf->parent == nullptr || leaf->parent->isBranch)
        return E_FAIL;
    std::u16string name;
    HRESULT hr = GetPropertyName(leaf->propertyID, name);
    if (FAILED(hr))
        return hr;
    OPCNODEREF rootRef = 0;
    if (FAILED(hr = GetBranchReference(root, &rootRef)))
        return hr;
    if (FAILED(hr = BuildItemID(rootRef, leaf->parent, itemID)))
        return hr;
    // The address is the item's ID relative to root, then the separator and the property's table
    // name. With "." as the separator, an item "Dev.Tag" and property 3 give "Dev.Tag.Quality".
    itemID += GetLeafSeparator() + name;
    return S_OK;
}

HRESULT COPCNameSpaceBase::GetPropertyLeafAccessRights(COPCLeafHandle* leaf, DWORD* rights)
{
    if (leaf == nullptr || leaf->isItem)
        return E_FAIL;
    return GetPropertyAccessRights(leaf, leaf->propertyID, rights);
}

HRESULT COPCNameSpaceBase::GetPropertyLeafDataType(COPCLeafHandle* leaf, VARTYPE* vt)
{
    if (leaf == nullptr || leaf->isItem)
        return E_FAIL;
    // The leaf is passed along because the type of Value is found through its parent; for other
    // IDs the table alone is enough.
    return GetPropertyLeafTypeByID(leaf, leaf->propertyID, vt);
}

HRESULT COPCNameSpaceBase::GetPropertyLeafScanRate(COPCLeafHandle* leaf, float* rate)
{
    if (leaf == nullptr || leaf->isItem)
        return E_FAIL;
    *rate = kPropertyScanRate;
    return S_OK;
}

// ---- IOPCItemProperties and IOPCBrowse back ends ---------------------------------------------

HRESULT COPCNameSpaceBase::QueryAvailableProperties(LPCWSTR itemID, DWORD* count, DWORD** propertyIDs,
                                                    LPWSTR** descriptions, VARTYPE** types)
{
    // Each output that was given is cleared before any is rejected, so even a call with one null
    // pointer leaves no stale pointers for the client to free.
    if (count != nullptr)
        *count = 0;
    if (propertyIDs != nullptr)
        *propertyIDs = nullptr;
    if (descriptions != nullptr)
        *descriptions = nullptr;
    if (types != nullptr)
        *types = nullptr;
    if (count == nullptr || propertyIDs == nullptr || descriptions == nullptr || types == nullptr)
        return E_INVALIDARG;

    DWORD pathCount = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    // From here on the leaf and path are held. Errors after this point are kept in hr and not
    // returned at once, so that control reaches the two releases below.
    HRESULT hr = ParseItemPathString(Text(itemID), &pathCount, &path, &leaf);
    if (FAILED(hr))
        return hr;
    // The IDs are taken first and the arrays sized to them, so a property that appears meanwhile
    // can never write past the arrays.
    std::vector<DWORD> list;
    hr = CollectLeafProperties(leaf, list);
    zrl::TaskMemArray<DWORD> ids;
    zrl::TaskMemArray<LPWSTR> texts;
    zrl::TaskMemArray<VARTYPE> vts;
    DWORD appended = 0;
    // An item without properties skips this block and still succeeds, with a count of 0.
    if (SUCCEEDED(hr) && !list.empty()) {
        const bool idsMade = ids.allocate(list.size());
        const bool textsMade = texts.allocate(list.size());
        const bool vtsMade = vts.allocate(list.size());
        if (!idsMade || !textsMade || !vtsMade)
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        // Types and descriptions of the IDs listed, without asking again whether the item has
        // them: a reload between the two steps must not fail the whole answer.
        for (std::size_t i = 0; SUCCEEDED(hr) && i < list.size(); ++i) {
            VARTYPE vt = VT_EMPTY;
            std::u16string text;
            if (FAILED(hr = GetItemPropertyDataType(leaf->itemRef, list[i], &vt)) ||
                FAILED(hr = GetItemPropertyDescription(leaf->itemRef, list[i], text)))
                break;
            // appended serves as the write position and then as the count returned, so the count
            // covers the entries written and not merely those listed.
            hr = AppendPropertyEntry(appended, ids.get(), vts.get(), texts.get(), list[i], vt, text.c_str());
        }
    }
    // The loop reads leaf->itemRef, so the handles are given up only after it. The arrays pass to
    // the client last, once nothing can fail any more.
    ReleaseLeafHandle(leaf);
    ReleasePath(pathCount, path);
    if (FAILED(hr))
        return hr;
    *count = appended;
    *propertyIDs = ids.release();
    *descriptions = texts.release();
    *types = vts.release();
    return S_OK;
}

HRESULT COPCNameSpaceBase::LookupItemIDs(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, LPWSTR** itemIDs,
                                         HRESULT** errors)
{
    if (itemIDs != nullptr)
        *itemIDs = nullptr;
    if (errors != nullptr)
        *errors = nullptr;
    if (count == 0 || propertyIDs == nullptr || itemIDs == nullptr || errors == nullptr)
        return E_INVALIDARG;
    // Sized by the client: running out here says nothing about the server's health.
    zrl::TaskMemArray<LPWSTR> ids;
    zrl::TaskMemArray<HRESULT> results;
    // The arrays are made before the path is parsed, so running out of memory here can return at
    // once with no handles to release.
    const bool idsMade = ids.allocate(count);
    const bool resultsMade = results.allocate(count);
    if (!idsMade || !resultsMade)
        return ClientOutOfMemory(E_OUTOFMEMORY);
    DWORD pathCount = 0;
    COPCBranchHandle** path = nullptr;
    COPCLeafHandle* leaf = nullptr;
    HRESULT hr = ParseItemPathString(Text(itemID), &pathCount, &path, &leaf);
    if (FAILED(hr))
        return hr;
    // The IDs are built on the text the client sent, whereas GetProperties asks the namespace for
    // the item's ID first.
    const std::u16string prefix = Text(itemID) + GetLeafSeparator();
    bool anyFailed = false;
    // Each property has its own result, and one failure does not stop the rest. A client asking
    // for 2 and 100 gets OPC_E_INVALID_PID for both, the first as an attribute and the second as
    // unsupported, with null IDs and S_FALSE overall.
    for (DWORD i = 0; i < count; ++i) {
        ids[i] = nullptr;
        const DWORD id = propertyIDs[i];
        HRESULT result = OPC_E_INVALID_PID;
        // 1 to 6 are the item's own attributes; they have no item IDs of their own.
        if (id > OPC_PROPERTY_SCAN_RATE) {
            result = IsLeafPropertyUnsupported(leaf, id);
            // S_FALSE would pass the SUCCEEDED test below and produce an ID for a property the
            // item does not have, so it is turned into a failure first.
            if (result == S_FALSE)
                result = OPC_E_INVALID_PID;
            if (SUCCEEDED(result)) {
                std::u16string name;
                result = GetPropertyName(id, name);
                if (SUCCEEDED(result))
                    result = WStringToCoTaskMem(prefix + name, &ids[i]);
            }
        }
        results[i] = result;
        anyFailed |= FAILED(result);
    }
    ReleaseLeafHandle(leaf);
    ReleasePath(pathCount, path);
    *itemIDs = ids.release();
    *errors = results.release();
    return anyFailed ? S_FALSE : S_OK;
}

// Fills one record and gives S_OK, S_FALSE when at least one property failed, or a failure code.
// With all set, the count and IDs passed in are ignored and the item's own list is used.
HRESULT COPCNameSpaceBase::FillItemProperties(COPCLeafHandle* leaf, const std::u16string& itemID, BOOL all, BOOL values,
                                              DWORD count, const DWORD* ids, OPCITEMPROPERTIES* properties)
{
    if (properties == nullptr)
        return E_INVALIDARG;
    *properties = OPCITEMPROPERTIES{};
    std::vector<DWORD> available;
    // With all set, list points into the vector above, so that vector must outlive the loop and
    // must not change while it runs.
    const DWORD* list = ids;
    DWORD n = count;
    if (all) {
        // An item whose properties cannot be listed shows none.
        if (FAILED(CollectLeafProperties(leaf, available)))
            available.clear();
        list = available.data();
        n = static_cast<DWORD>(available.size());
    } else if (list == nullptr) {
        // Without an ID list there is nothing to read, so a count left over from the caller must
        // not drive the loop.
        n = 0;
    }
    // Without "all" the count is the client's.
    if (!(all ? AllocItemPropertyArray(n, properties) : AllocClientItemPropertyArray(n, properties)))
        return E_OUTOFMEMORY; // counted by the allocation
    const std::u16string prefix = itemID + GetLeafSeparator();
    HRESULT recordError = S_OK;
    for (DWORD i = 0; i < n; ++i) {
        OPCITEMPROPERTY& property = properties->pItemProperties[i];
        // The ID is set before the lookup so that a failed entry still tells the client which
        // property it answers.
        property.dwPropertyID = list[i];
        HRESULT hr = GetLeafPropertyInfo(leaf, list[i], values, LOCALE_SYSTEM_DEFAULT, &property.szDescription,
                                         &property.vtDataType, &property.vValue);
        if (FAILED(hr)) {
            // The texts stay as allocated (empty), so a client never meets a null text.
            VariantClear(&property.vValue);
            property.vtDataType = VT_EMPTY;
            // Whatever the cause, the client sees OPC_E_INVALID_PID for this property. The loop
            // goes on, and only the record as a whole is marked with S_FALSE.
            property.hrErrorID = OPC_E_INVALID_PID;
            recordError = S_FALSE;
            continue;
        }
        std::u16string name;
        hr = GetPropertyName(list[i], name);
        if (SUCCEEDED(hr))
            hr = ReplaceCoTaskMemString(prefix + name, &property.szItemID);
        // Unlike an unsupported property, a missing name or a failed text copy ends the call. The
        // partly filled record is freed here, and GetProperties then gives up the whole answer.
        if (FAILED(hr)) {
            FreeRecord(*properties);
            return hr;
        }
        property.hrErrorID = S_OK;
    }
    properties->hrErrorID = recordError;
    return recordError;
}

// Makes one record per item, in the order asked. A bad item ID or property shows up inside its
// record and as S_FALSE overall; other failures end the call and leave results null.
HRESULT COPCNameSpaceBase::GetProperties(DWORD itemCount, const LPCWSTR* itemIDs, BOOL returnValues,
                                         DWORD propertyCount, const DWORD* propertyIDs, OPCITEMPROPERTIES** results)
{
    if (itemIDs == nullptr || results == nullptr)
        return E_INVALIDARG;
    *results = nullptr;
    if ((propertyCount != 0 && propertyIDs == nullptr) || itemCount == 0)
        return E_INVALIDARG;
    // A property count of 0 asks for every property of each item, which is why a null ID array is
    // accepted only together with it.
    const BOOL all = propertyCount == 0;
    zrl::TaskMemArray<OPCITEMPROPERTIES> records;
    if (!records.allocate(itemCount))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    bool anyFailed = false;
    for (DWORD i = 0; i < itemCount; ++i) {
        DWORD pathCount = 0;
        COPCBranchHandle** path = nullptr;
        COPCLeafHandle* leaf = nullptr;
        HRESULT hr = ParseItemPathString(Text(itemIDs[i]), &pathCount, &path, &leaf);
        if (FAILED(hr)) {
            // An item that cannot be parsed keeps the parse error in its own record, and the items
            // after it are still answered. Nothing is released, as on the other parse failures
            // above.
            records[i].hrErrorID = hr;
            anyFailed = true;
            continue;
        }
        zrl::TaskMemPtr<OLECHAR> id;
        // The ID is built from the parsed handles, relative to path[0], and serves as the prefix
        // of the property IDs in this record.
        hr = GetLeafItemID(path[0], leaf, id.put());
        if (SUCCEEDED(hr)) {
            hr = FillItemProperties(leaf, Text(id.get()), all, returnValues, propertyCount, propertyIDs, &records[i]);
            // FillItemProperties reports bad properties with S_FALSE, a success code, so it has to
            // be noted here or the overall result would be S_OK.
            anyFailed |= hr == S_FALSE;
        }
        // Both releases come before the test of hr, because the return below would otherwise leave
        // this item's handles held.
        ReleaseLeafHandle(leaf);
        ReleasePath(pathCount, path);
        if (FAILED(hr))
            return hr;
    }
    *results = records.release();
    return anyFailed ? S_FALSE : S_OK;
}
