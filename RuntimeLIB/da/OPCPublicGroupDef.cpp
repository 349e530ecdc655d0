/*
 * Holds the settings of a group and its items as plain members and turns them into a live group on
 * request. Setters store what they are given without checking ranges, and getters hand out copies.
 * Instantiate first creates the group from the group settings, marks it for background polling if
 * asked, and then adds all the items in a single call. Item definitions are shared by reference,
 * so a change made to one after AddItem still counts at the next instantiation.
 */
#include "RuntimeLIB/da/OPCPublicGroupDef.h"

#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

#include <new>

namespace {

// A null text is stored as an empty one. The new string is built before the assignment, so running
// out of memory leaves the field as it was.
HRESULT StoreText(LPCWSTR text, std::u16string& field) noexcept
{
    try {
        field = text != nullptr ? std::u16string(text) : std::u16string();
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// T is deduced from both arguments, so a getter whose member type differs from its out parameter
// does not compile.
template <class T>
HRESULT Answer(T* out, T value) noexcept
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = value;
    return S_OK;
}

} // namespace

// ---- COPCPublicItemDef --------------------------------------------------------------------------

HRESULT COPCPublicItemDef::GetAccessPath(LPWSTR* accessPath)
{
    if (accessPath == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_accessPath, accessPath);
}

HRESULT COPCPublicItemDef::GetItemID(LPWSTR* itemID)
{
    if (itemID == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_itemID, itemID);
}

HRESULT COPCPublicItemDef::GetActive(BOOL* active)
{
    return Answer(active, m_active);
}

HRESULT COPCPublicItemDef::GetRequestedDataType(VARTYPE* type)
{
    return Answer(type, m_requestedType);
}

HRESULT COPCPublicItemDef::SetAccessPath(LPCWSTR accessPath)
{
    return StoreText(accessPath, m_accessPath);
}

HRESULT COPCPublicItemDef::SetItemID(LPCWSTR itemID)
{
    return StoreText(itemID, m_itemID);
}

HRESULT COPCPublicItemDef::SetActive(BOOL active)
{
    m_active = active;
    return S_OK;
}

HRESULT COPCPublicItemDef::SetRequestedDataType(VARTYPE type)
{
    // VT_EMPTY, the initial value, asks an OPC server for the item's canonical type.
    m_requestedType = type;
    return S_OK;
}

// ---- COPCPublicGroupDef -------------------------------------------------------------------------

HRESULT COPCPublicGroupDef::GetName(LPWSTR* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    return WStringToCoTaskMem(m_name, name);
}

HRESULT COPCPublicGroupDef::GetRemovable(BOOL* removable)
{
    return Answer(removable, m_removable);
}

HRESULT COPCPublicGroupDef::GetUpdateRate(DWORD* rateMs)
{
    return Answer(rateMs, m_updateRate);
}

HRESULT COPCPublicGroupDef::GetActive(BOOL* active)
{
    return Answer(active, m_active);
}

HRESULT COPCPublicGroupDef::GetTimeBias(LONG* bias)
{
    return Answer(bias, m_timeBias);
}

HRESULT COPCPublicGroupDef::GetPercentDeadband(FLOAT* deadband)
{
    return Answer(deadband, m_percentDeadband);
}

HRESULT COPCPublicGroupDef::GetLCID(DWORD* locale)
{
    return Answer(locale, m_locale);
}

HRESULT COPCPublicGroupDef::GetBackgroundPoll(BOOL* backgroundPoll)
{
    return Answer(backgroundPoll, m_backgroundPoll);
}

HRESULT COPCPublicGroupDef::AddItem(IOPCPublicItemDef* item)
{
    if (item == nullptr)
        return E_INVALIDARG;
    try {
        // The reference held in the entry keeps the object alive, so its address stays unique as
        // the key. Adding the same object twice changes nothing and still succeeds, while two
        // objects naming the same item ID are two entries.
        m_items.emplace(item, zrl::ComPtr<IOPCPublicItemDef>(item));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetName(LPCWSTR name)
{
    return StoreText(name, m_name);
}

HRESULT COPCPublicGroupDef::SetRemovable(BOOL removable)
{
    m_removable = removable;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetUpdateRate(DWORD rateMs)
{
    // This is the rate to ask for; the rate the server settles on is not written back here.
    m_updateRate = rateMs;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetActive(BOOL active)
{
    m_active = active;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetTimeBias(LONG bias)
{
    m_timeBias = bias;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetPercentDeadband(FLOAT deadband)
{
    m_percentDeadband = deadband;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetLCID(DWORD locale)
{
    m_locale = locale;
    return S_OK;
}

HRESULT COPCPublicGroupDef::SetBackgroundPoll(BOOL backgroundPoll)
{
    m_backgroundPoll = backgroundPoll;
    return S_OK;
}

// The caller receives the group's reference in `group`, which is written only on success. Success
// codes of the two steps, such as a revised update rate, are reported as plain S_OK.
HRESULT COPCPublicGroupDef::Instantiate(IOPCServer* server, OPCHANDLE* serverGroup, IUnknown** group)
{
    if (server == nullptr || group == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCItemMgt> created;
    const HRESULT added = AddGroupToServer(server, serverGroup, &created);
    if (FAILED(added))
        return added;
    const HRESULT hr = AddItemsToGroup(created.Get());
    if (FAILED(hr))
        return hr;
    *group = created.Detach();
    return S_OK;
}

HRESULT COPCPublicGroupDef::AddGroupToServer(IOPCServer* server, OPCHANDLE* serverGroup, IOPCItemMgt** group)
{
    // AddGroup takes these two by pointer, so it gets copies and the definition keeps its own
    // values. As the pointers are not null, a bias of 0 is passed as a real 0 and not as a request
    // for the server's default.
    LONG timeBias = m_timeBias;
    FLOAT deadband = m_percentDeadband;
    DWORD revisedRate = 0;
    zrl::ComPtr<IUnknown> unknown;
    // The interface asked for is IOPCItemMgt, which is what makes the downcast at the end valid;
    // with another IID it would need a query. The client handle is 0.
    const HRESULT added = server->AddGroup(m_name.c_str(), m_active, m_updateRate, 0, &timeBias, &deadband, m_locale,
                                           serverGroup, &revisedRate, IOPCItemMgt::kIID, &unknown);
    if (FAILED(added))
        return added;
    // Has to happen before AddItemsToGroup runs, so that no item is added while the group still
    // counts as a client subscription.
    if (m_backgroundPoll) {
        // The items are then held as background polling, not as a client subscription.
        zrl::ComPtr<IOPCInternalGroup> internal;
        zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
        // A group without the internal interfaces simply stays an ordinary one; that does not fail
        // the instantiation.
        if (SUCCEEDED(unknown.As(internal)) && SUCCEEDED(internal->GetRuntimeGroup(&runtimeGroup)) && runtimeGroup)
            runtimeGroup->SetBackgroundPoll();
    }
    *group = static_cast<IOPCItemMgt*>(unknown.Detach());
    return added;
}

HRESULT COPCPublicGroupDef::AddItemsToGroup(IOPCItemMgt* group)
{
    // A group without items is valid, and AddItems is not called with a count of 0.
    if (m_items.empty())
        return S_OK;
    const DWORD count = static_cast<DWORD>(m_items.size());
    zrl::TaskMemArray<OPCITEMDEF> defs;
    if (!defs.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    DWORD index = 0;
    // The map is ordered by object address, so the items do not necessarily go in the order they
    // were added.
    for (auto& [key, item] : m_items) {
        OPCITEMDEF& def = defs[index++];
        // Comes before the getters, which fill in four fields; the others, such as the client
        // handle, stay as set here.
        InitItemDef(&def);
        item->GetAccessPath(&def.szAccessPath);
        item->GetItemID(&def.szItemID);
        item->GetActive(&def.bActive);
        item->GetRequestedDataType(&def.vtRequestedDataType);
    }
    OPCITEMRESULT* added = nullptr;
    zrl::TaskMemPtr<HRESULT> errors;
    // OPC servers answer S_FALSE when some items were refused, with the reasons in `errors`. That
    // counts as success here, and neither output array is read.
    const HRESULT hr = group->AddItems(count, defs.get(), &added, errors.put());
    zrl::TaskMemArray<OPCITEMRESULT> results;
    // Adopted before the result is judged, so the array has an owner whether the call succeeded or
    // failed.
    results.adopt(added, count);
    // An item the address space does not know is simply left out of the group.
    return FAILED(hr) ? hr : S_OK;
}
