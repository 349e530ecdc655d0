// The group's items: adding, validating and removing them, their active state, client handles,
// requested types and own deadbands, and the look-up of an item by its server handle.
#include "RuntimeLIB/da/OPCGroup.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCEnumInterfaces.h"
#include "RuntimeLIB/da/OPCEnumItemAttributes.h"
#include "RuntimeLIB/da/OPCGroupItem.h"
#include "RuntimeLIB/da/OPCHandleRegistry.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <cmath>
#include <memory>
#include <new>
#include <set>
#include <vector>

namespace {

// Counter numbers. Each client call passes its own number to CountCall before anything is checked,
// so refused calls are counted too; the last three go to AddToCounter with an amount.
enum : DWORD
{
    kStatAddItems = 46,
    kStatValidateItems = 47,
    kStatRemoveItems = 48,
    kStatSetActiveState = 49,
    kStatSetClientHandles = 50,
    kStatSetDatatypes = 51,
    kStatCreateEnumerator = 52,
    kStatSetItemDeadband = 97,
    kStatGetItemDeadband = 98,
    kStatClearItemDeadband = 99,
    // When an add runs to its end, requested equals added plus refused: five definitions of which
    // two fail give 5, 3 and 2. An add that ends early, on a null argument for example, moves only
    // the requested count.
    kStatItemsRequested = 105,
    kStatItemsAdded = 106,
    kStatItemsRefused = 107,
};

// Marks an item that has no deadband of its own. It lies outside the 0 to 100 that
// _SetItemDeadband accepts, so no client value can be taken for it, and -1 is exact as a FLOAT, so
// comparing with == works.
constexpr FLOAT kNoItemDeadband = -1.0f;

// Begins a change of the runtime group's item set for the scope; ends it when left.
class ItemChangeScope
{
public:
    // A null group gives E_FAIL, so a caller that has tested Result() may use the runtime group
    // without testing the pointer again.
    explicit ItemChangeScope(IOPCInternalRuntimeGroup* runtimeGroup) noexcept : m_runtimeGroup(runtimeGroup)
    {
        m_result = m_runtimeGroup != nullptr ? m_runtimeGroup->BeginItemChanges() : E_FAIL;
    }
    // Only a begin that succeeded is matched by an end. Success also implies that the pointer is
    // not null.
    ~ItemChangeScope()
    {
        if (SUCCEEDED(m_result))
            m_runtimeGroup->EndItemChanges();
    }
    // A copy would end the same change twice.
    ItemChangeScope(const ItemChangeScope&) = delete;
    ItemChangeScope& operator=(const ItemChangeScope&) = delete;
    HRESULT Result() const noexcept { return m_result; }

private:
    // Borrowed without a reference: the group's own pointer must keep the object alive for as long
    // as the scope lasts.
    IOPCInternalRuntimeGroup* m_runtimeGroup;
    HRESULT m_result;
};

} // namespace

// ---- Look-up --------------------------------------------------------------------------------------

HRESULT COPCGroup::FindItem(OPCHANDLE serverHandle, IOPCInternalGroupItem** item)
{
    if (item == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    // Holds the reference while the checks run. Detach passes it to the caller, who has to release
    // it; an early return drops it and leaves *item null.
    zrl::ComPtr<IOPCInternalGroupItem> found;
    if (FAILED(GetItemHandleRegistry().Lookup(serverHandle, found)))
        return OPC_E_INVALIDHANDLE;
    zrl::ComPtr<IOPCInternalGroup> owner;
    const HRESULT hr = found->GetGroup(&owner);
    if (FAILED(hr))
        return hr;
    // The registry can return an item that belongs to another group. Without this test, a client
    // could change or remove that group's item through this one.
    if (owner.Get() != static_cast<IOPCInternalGroup*>(this))
        return OPC_E_INVALIDHANDLE;
    *item = found.Detach();
    return S_OK;
}

// Takes the item from `items` when that array is given, and otherwise looks up the server handle
// through FindItem. The serverHandles array may therefore be null when `items` is not. The index
// is checked against count for both: with a count of 3, index 3 is refused.
HRESULT COPCGroup::GetItemAt(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                             DWORD index, OPCHANDLE* clientHandle, IOPCInternalGroupItem** item)
{
    if (item == nullptr || clientHandle == nullptr)
        return E_INVALIDARG;
    *item = nullptr;
    if (index >= count)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCInternalGroupItem> found;
    if (items != nullptr) {
        // An entry may be null. It gets the same answer as a handle that is not known.
        found = items[index];
        if (!found)
            return OPC_E_INVALIDHANDLE;
    } else {
        if (serverHandles == nullptr)
            return E_INVALIDARG;
        const HRESULT hr = FindItem(serverHandles[index], &found);
        if (FAILED(hr))
            return hr;
    }
    // Read before the item is handed out, so that a failure here leaves *item null and the caller
    // has nothing to release.
    const HRESULT hr = found->GetClientHandle(clientHandle);
    if (FAILED(hr))
        return hr;
    *item = found.Detach();
    return S_OK;
}

// ---- Adding ---------------------------------------------------------------------------------------

HRESULT COPCGroup::_AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors)
{
    CountCall(kStatAddItems);
    return AddItemsCore(TRUE, dwCount, pItemArray, ppAddResults, ppErrors);
}

// The unnamed BOOL is the client's wish for blobs in the results. It has no effect here.
HRESULT COPCGroup::_ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL, OPCITEMRESULT** ppValidationResults,
                                  HRESULT** ppErrors)
{
    CountCall(kStatValidateItems);
    return AddItemsCore(FALSE, dwCount, pItemArray, ppValidationResults, ppErrors);
}

// Serves both adding and validating; `add` decides whether the runtime group's item set is opened
// for change and whether the counters move. One bad definition does not stop the rest: its entry
// in the error array holds the failure and the call answers S_FALSE. The state lock is taken
// before the item lock, and the other methods that hold both must keep to that order.
HRESULT COPCGroup::AddItemsCore(BOOL add, DWORD count, const OPCITEMDEF* definitions, OPCITEMRESULT** results,
                                HRESULT** errors)
{
    if (add)
        AddToCounter(kStatItemsRequested, count);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    // The outputs are cleared before the first exit, so that a client never finds an old pointer
    // in them after a failure and tries to free it.
    if (results != nullptr)
        *results = nullptr;
    if (errors != nullptr)
        *errors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (count == 0 || definitions == nullptr || results == nullptr || errors == nullptr)
        return E_INVALIDARG;
    // Both arrays are task memory because the client frees them. Until release() they belong to
    // this method, so each early return frees them.
    zrl::TaskMemArray<OPCITEMRESULT> resultArray;
    zrl::TaskMemPtr<HRESULT> errorArray;
    // The size is the client's choice: not a failure of the server.
    if (!resultArray.allocate(count) || !errorArray.allocate(count))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    // Held by pointer because the scope exists only when adding, and because it is ended by hand
    // before the counters are moved.
    std::unique_ptr<ItemChangeScope> change;
    if (add) {
        change = std::make_unique<ItemChangeScope>(m_runtimeGroup.Get());
        if (FAILED(change->Result()))
            return change->Result();
    }
    HRESULT callResult = S_OK;
    DWORD added = 0;
    DWORD refused = 0;
    for (DWORD i = 0; i < count; ++i) {
        errorArray[i] = ResolveAndAddItem(add, &definitions[i], &resultArray[i]);
        if (FAILED(errorArray[i])) {
            // A failed attempt may have filled in part of the result, such as the canonical type,
            // or a server handle that has been taken back since. The client gets an empty entry
            // instead.
            resultArray[i] = OPCITEMRESULT{};
            callResult = S_FALSE;
            ++refused;
        } else {
            ++added;
        }
    }
    // Ends the change while both locks are still held. When validating, the pointer is empty and
    // nothing happens.
    change.reset();
    if (add) {
        AddToCounter(kStatItemsAdded, added);
        AddToCounter(kStatItemsRefused, refused);
    }
    *results = resultArray.release();
    *errors = errorArray.release();
    return callResult;
}

// Splits the client's item ID into the name of a node and a property ID, then leaves the work to
// AddOneItem. A null item ID is resolved as empty text.
HRESULT COPCGroup::ResolveAndAddItem(BOOL add, const OPCITEMDEF* definition, OPCITEMRESULT* result)
{
    *result = OPCITEMRESULT{};
    if (!m_nameSpace)
        return E_FAIL;
    zrl::TaskMemPtr<OLECHAR> name;
    DWORD propertyID = 0;
    const HRESULT hr = m_nameSpace->ResolveItemID(definition->szItemID != nullptr ? definition->szItemID : u"",
                                                  name.put(), &propertyID);
    if (FAILED(hr))
        return hr;
    // The resolved name serves to find the node, while the ID as the client wrote it travels in
    // the definition and is stored in the item.
    return AddOneItem(add, definition, name ? name.get() : u"", propertyID, result);
}

HRESULT COPCGroup::CreateGroupItem(IOPCInternalGroupItem** item)
{
    return CountOutOfMemory(COPCGroupItem::CreateInstance(item));
}

// Works in a fixed order: make the item, get the node, fill the item, issue the handle, tell the
// runtime group if the item is active, and store it in m_items. Each failure takes back the steps
// done so far, so a new step needs its undo in every failure branch after it. Validation stops
// once the item is filled; its item and handle-less result never reach the registry or m_items.
HRESULT COPCGroup::AddOneItem(BOOL add, const OPCITEMDEF* definition, LPCWSTR itemName, DWORD propertyID,
                              OPCITEMRESULT* result)
{
    *result = OPCITEMRESULT{};
    LPCWSTR accessPath = definition->szAccessPath != nullptr ? definition->szAccessPath : u"";
    LPCWSTR itemID = definition->szItemID != nullptr ? definition->szItemID : u"";
    if (m_runtime == nullptr)
        return E_FAIL;
    zrl::ComPtr<IOPCInternalGroupItem> item;
    // Made before the node is acquired, so a failure here has nothing to give back.
    HRESULT hr = CreateGroupItem(&item);
    if (FAILED(hr))
        return hr;

    zrl::ComPtr<IOPCItemNode> node;
    if (add) {
        // An acquired node has to be given back with ReleaseItem, in the failure branches below or
        // later in RemoveOneItem. Dropping the ComPtr does not replace that call.
        hr = m_runtime->AcquireItem(accessPath, itemName, &node);
    } else {
        // A node already in use is asked as it is; otherwise one is made for the question and
        // dropped after it, so that validation binds nothing.
        hr = m_runtime->FindItem(accessPath, itemName, &node);
        // Anything but S_OK with a node, S_FALSE included, leads to a new node. The pointer is
        // emptied first because As fills it again.
        if (hr != S_OK || !node) {
            node.Release();
            if (!m_nameSpace)
                return E_FAIL;
            zrl::ComPtr<IUnknown> created;
            hr = m_nameSpace->CreateItemNodeForID(m_runtime, accessPath, itemName, &created);
            if (SUCCEEDED(hr))
                hr = created.As(node);
        }
    }
    if (FAILED(hr))
        return hr;
    // A success code without a node counts as a failure, since the steps below use the node.
    if (!node)
        return E_FAIL;

    // Kept apart from hr because it is the final answer for an item added inactive, where a
    // success code other than S_OK has to survive.
    const HRESULT initialized =
        InitGroupItem(item.Get(), itemID, node.Get(), propertyID, definition->bActive, definition->hClient,
                      definition->vtRequestedDataType, &result->vtCanonicalDataType, &result->dwAccessRights);
    // No handle was issued, so the server handle is 0. The canonical type and access rights are
    // already in the result, which is what a validating client asks for.
    if (!add) {
        result->hServer = 0;
        return initialized;
    }
    if (FAILED(initialized)) {
        m_runtime->ReleaseItem(node.Get());
        return initialized;
    }
    OPCHANDLE handle = 0;
    // The handle is issued and stored before the runtime group hears of the item, so an active
    // item already carries it when the runtime group receives it.
    hr = GetItemHandleRegistry().Issue(item.Get(), &handle);
    if (FAILED(hr)) {
        m_runtime->ReleaseItem(node.Get());
        return CountOutOfMemory(hr);
    }
    item->SetServerHandle(handle);
    result->hServer = handle;
    HRESULT answer = initialized;
    // An inactive item is not given to the runtime group. _SetActiveState hands it over when it is
    // switched on, and RemoveOneItem relies on the same split.
    if (definition->bActive) {
        answer = m_runtimeGroup ? m_runtimeGroup->AddItem(item.Get()) : E_FAIL;
        // The item is not in m_items yet, so only the handle and the node have to be taken back.
        if (FAILED(answer)) {
            zrl::ComPtr<IOPCInternalGroupItem> registered;
            GetItemHandleRegistry().Remove(handle, registered);
            m_runtime->ReleaseItem(node.Get());
            return answer;
        }
    }
    // The insertion can run out of memory, and the exception must not leave through a COM call.
    // The undo runs backwards: runtime group, handle, node.
    try {
        m_items.insert(item);
    } catch (const std::bad_alloc&) {
        if (definition->bActive && m_runtimeGroup)
            m_runtimeGroup->RemoveItem(item.Get());
        zrl::ComPtr<IOPCInternalGroupItem> registered;
        GetItemHandleRegistry().Remove(handle, registered);
        m_runtime->ReleaseItem(node.Get());
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return answer;
}

// Runs the setters as a chain in which hr keeps the first failure and every later step is skipped.
// A failed item is left partly filled, so the caller has to drop it. The canonical type and access
// rights are asked for only after the node and the requested type are set.
HRESULT COPCGroup::InitGroupItem(IOPCInternalGroupItem* item, LPCWSTR itemID, IOPCItemNode* node, DWORD propertyID,
                                 BOOL active, OPCHANDLE clientHandle, VARTYPE requestedType, VARTYPE* canonicalType,
                                 DWORD* accessRights)
{
    DWORD rate = 0;
    HRESULT hr = m_runtimeGroup ? m_runtimeGroup->GetUpdateRate(&rate) : E_FAIL;
    if (SUCCEEDED(hr))
        hr = item->Attach(this);
    if (SUCCEEDED(hr))
        hr = item->SetRuntimeGroup(m_runtimeGroup.Get());
    if (SUCCEEDED(hr))
        hr = item->SetItemID(itemID);
    if (SUCCEEDED(hr))
        hr = item->SetPropertyID(propertyID);
    if (SUCCEEDED(hr))
        hr = item->SetClientHandle(clientHandle);
    if (SUCCEEDED(hr))
        hr = item->SetItemNode(node);
    if (SUCCEEDED(hr))
        hr = item->SetRequestedDataType(requestedType);
    if (SUCCEEDED(hr))
        hr = item->SetActive(active);
    if (SUCCEEDED(hr))
        hr = item->GetCanonicalDataType(canonicalType);
    if (SUCCEEDED(hr))
        hr = item->GetAccessRights(accessRights);
    if (FAILED(hr))
        return hr;
    // Done only when the item is completely set up, and for validated items too. It has no
    // influence on the answer.
    item->LoadValue();
    return hr;
}

// Adds one active item per property ID, all on the same item ID: property IDs 2 and 5 give two
// AddOneItem calls that differ only in the property. The items share one definition, so each
// starts with client handle 0 and no requested type.
HRESULT COPCGroup::AddPropertyItems(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, OPCITEMRESULT** results,
                                    HRESULT** errors)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (results != nullptr)
        *results = nullptr;
    if (errors != nullptr)
        *errors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    // Unlike AddItemsCore, a count of 0 is accepted, and propertyIDs may then be null.
    if (results == nullptr || errors == nullptr || (count != 0 && propertyIDs == nullptr))
        return E_INVALIDARG;
    if (!m_nameSpace)
        return E_FAIL;
    OPCITEMDEF definition{};
    definition.bActive = TRUE;
    definition.vtRequestedDataType = VT_EMPTY;
    DWORD namedProperty = 0;
    {
        zrl::TaskMemPtr<OLECHAR> name;
        const HRESULT hr = m_nameSpace->ResolveItemID(itemID != nullptr ? itemID : u"", name.put(), &namedProperty);
        if (FAILED(hr))
            return hr;
    }
    // An item ID that already names a property cannot be combined with the property IDs of the
    // list.
    if (namedProperty != 0)
        return E_NOTIMPL;
    zrl::TaskMemArray<OPCITEMRESULT> resultArray;
    zrl::TaskMemPtr<HRESULT> errorArray;
    if (!resultArray.allocate(count) || !errorArray.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);
    // Declared after the locks and therefore destroyed before them: the change ends while both
    // locks are still held.
    ItemChangeScope change(m_runtimeGroup.Get());
    if (FAILED(change.Result()))
        return change.Result();
    HRESULT callResult = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        errorArray[i] =
            AddOneItem(TRUE, &definition, itemID != nullptr ? itemID : u"", propertyIDs[i], &resultArray[i]);
        if (FAILED(errorArray[i]))
            callResult = S_FALSE;
    }
    *results = resultArray.release();
    *errors = errorArray.release();
    return callResult;
}

// ---- Removing ---------------------------------------------------------------------------------------

HRESULT COPCGroup::_RemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors)
{
    CountCall(kStatRemoveItems);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    // Allocated before the change is begun, so running out of memory leaves the runtime group
    // undisturbed.
    zrl::TaskMemPtr<HRESULT> errorArray;
    if (!errorArray.allocate(dwCount))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    ItemChangeScope change(m_runtimeGroup.Get());
    if (FAILED(change.Result()))
        return change.Result();
    HRESULT callResult = S_OK;
    // A handle given twice is removed once. For handles 7 and 7 the first entry is S_OK, the
    // second OPC_E_INVALIDHANDLE because the registry no longer knows it, and the call answers
    // S_FALSE.
    for (DWORD i = 0; i < dwCount; ++i) {
        errorArray[i] = RemoveOneItem(phServer[i]);
        if (FAILED(errorArray[i]))
            callResult = S_FALSE;
    }
    *ppErrors = errorArray.release();
    return callResult;
}

// Takes back what AddOneItem did. The handle goes first, so that no new look-up can reach the
// item; the runtime group, the node and m_items follow. The local pointer keeps the item alive
// after it has left m_items. The callers hold the item lock.
HRESULT COPCGroup::RemoveOneItem(OPCHANDLE serverHandle)
{
    zrl::ComPtr<IOPCInternalGroupItem> item;
    HRESULT hr = FindItem(serverHandle, &item);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCInternalGroupItem> registered;
    if (FAILED(GetItemHandleRegistry().Remove(serverHandle, registered)))
        return E_FAIL;
    // Three answers are possible: S_OK for active, S_FALSE for inactive, or a failure. The value
    // is kept because it decides below whether the runtime group has the item.
    const HRESULT active = item->IsActive();
    if (FAILED(active))
        return active;
    zrl::ComPtr<IOPCItemNode> node;
    hr = item->GetItemNode(&node);
    if (FAILED(hr))
        return hr;
    if (active == S_OK) {
        hr = m_runtimeGroup ? m_runtimeGroup->RemoveItem(item.Get()) : E_FAIL;
        if (FAILED(hr))
            return hr;
    }
    // The node is given back only after the runtime group has let go of the item. If that fails,
    // the item still leaves m_items and the failure is the answer.
    hr = m_runtime != nullptr ? m_runtime->ReleaseItem(node.Get()) : E_FAIL;
    if (auto it = m_items.find(item.Get()); it != m_items.end())
        m_items.erase(it);
    return hr;
}

// Runs with the state lock held, when the group is being removed.
HRESULT COPCGroup::RemoveAllItems()
{
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (m_items.empty())
        return S_OK;
    ItemChangeScope change(m_runtimeGroup.Get());
    // A runtime group that refuses the change stops the removal. When there is none at all, the
    // scope fails too, but the removal goes on.
    if (FAILED(change.Result()) && m_runtimeGroup)
        return change.Result();
    HRESULT result = S_OK;
    // The handles are collected first because RemoveOneItem erases from m_items, which would break
    // a loop running over that container.
    std::set<OPCHANDLE> handles;
    for (const auto& item : m_items) {
        OPCHANDLE handle = 0;
        // An item that cannot tell its handle is passed over and the others are still removed;
        // S_FALSE reports that something was left.
        if (FAILED(item->GetServerHandle(&handle))) {
            result = S_FALSE;
            continue;
        }
        try {
            handles.insert(handle);
        } catch (const std::bad_alloc&) {
            result = S_FALSE;
        }
    }
    for (OPCHANDLE handle : handles)
        if (FAILED(RemoveOneItem(handle)))
            result = S_FALSE;
    return result;
}

// Stops at the first item that is active or fails to answer, and returns that item's answer.
// S_FALSE means that no item is active, which includes an empty group.
HRESULT COPCGroup::HasActiveItem()
{
    zrl::CriticalSectionLock itemLock(m_itemCs);
    for (const auto& item : m_items) {
        const HRESULT hr = item->IsActive();
        if (hr == S_OK || FAILED(hr))
            return hr;
    }
    return S_FALSE;
}

// ---- Changing -----------------------------------------------------------------------------------------

HRESULT COPCGroup::_SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors)
{
    CountCall(kStatSetActiveState);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    zrl::TaskMemPtr<HRESULT> errorArray;
    if (!errorArray.allocate(dwCount))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    ItemChangeScope change(m_runtimeGroup.Get());
    if (FAILED(change.Result()))
        return change.Result();
    *ppErrors = errorArray.release();
    // The array already belongs to the client, so the overload that fills an existing array is
    // used. Passing S_OK for the unknown handle keeps the look-up's own failure code.
    return ForEachItem(dwCount, phServer, *ppErrors, S_OK, [&](DWORD, IOPCInternalGroupItem* item) {
        // An item already in the wanted state is left alone, and its entry is this answer: S_FALSE
        // when switching off an inactive item. That is not a failure, so the call can still return
        // S_OK.
        const HRESULT active = item->IsActive();
        if (FAILED(active))
            return active;
        // The flag is taken as given: only 1 and 0 can match an item's state.
        if ((bActive == 1 && active == S_OK) || (bActive == 0 && active == S_FALSE))
            return active;
        // An item leaves the runtime group before it is marked inactive, and is marked active
        // before it joins. The pointer needs no test, because the change could not have begun
        // without a runtime group.
        if (bActive == 0)
            m_runtimeGroup->RemoveItem(item);
        HRESULT hr = item->SetActive(bActive);
        if (SUCCEEDED(hr) && bActive != 0)
            hr = m_runtimeGroup->AddItem(item);
        return hr;
    });
}

HRESULT COPCGroup::_SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors)
{
    CountCall(kStatSetClientHandles);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || phClient == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    // The two arrays run in parallel: phClient[i] becomes the client handle of the item behind
    // phServer[i].
    return ForEachItem(dwCount, phServer, ppErrors, S_OK,
                       [&](DWORD i, IOPCInternalGroupItem* item) { return item->SetClientHandle(phClient[i]); });
}

HRESULT COPCGroup::_SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors)
{
    CountCall(kStatSetDatatypes);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || phServer == nullptr || pRequestedDatatypes == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    return ForEachItem(dwCount, phServer, ppErrors, S_OK, [&](DWORD i, IOPCInternalGroupItem* item) {
        VARTYPE requested = pRequestedDatatypes[i];
        // VT_EMPTY asks for the item's own type, so the canonical type is looked up and stored in
        // its place. The local copy leaves the client's array unchanged.
        if (requested == VT_EMPTY) {
            const HRESULT hr = item->GetCanonicalDataType(&requested);
            if (FAILED(hr))
                return hr;
        }
        return item->SetRequestedDataType(requested);
    });
}

// Allocates the client's error array (one entry per handle) and fills it by ForEachItem.
template <class PerItem>
HRESULT COPCGroup::ForEachItem(DWORD count, const OPCHANDLE* handles, HRESULT** errors, HRESULT unknownHandle,
                               PerItem&& perItem)
{
    // Once the array is allocated it goes to the client whatever the entries say, because S_FALSE
    // sends the client there to look for the failures.
    zrl::TaskMemPtr<HRESULT> errorArray;
    if (!errorArray.allocate(count))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    *errors = errorArray.release();
    return ForEachItem(count, handles, *errors, unknownHandle, std::forward<PerItem>(perItem));
}

// Entry i of `errors` is the answer for handles[i]: a handle this group does not hold gives
// `unknownHandle` (or the look-up's own failure when that is S_OK), else what perItem(i, item)
// answers. S_FALSE when any entry is a failure.
template <class PerItem>
HRESULT COPCGroup::ForEachItem(DWORD count, const OPCHANDLE* handles, HRESULT* errors, HRESULT unknownHandle,
                               PerItem&& perItem)
{
    HRESULT result = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        // Declared inside the loop, so each item's reference is dropped before the next handle is
        // looked up.
        zrl::ComPtr<IOPCInternalGroupItem> item;
        HRESULT hr = FindItem(handles[i], &item);
        if (FAILED(hr))
            hr = unknownHandle != S_OK ? unknownHandle : hr;
        else
            hr = perItem(i, item.Get());
        // Success codes such as S_FALSE are stored as they are and do not change the call's
        // result. With handles 4 and 9, where 9 is unknown, entry 0 is perItem's answer, entry 1 a
        // failure, and the call returns S_FALSE.
        errors[i] = hr;
        if (FAILED(hr))
            result = S_FALSE;
    }
    return result;
}

// ---- Enumerating --------------------------------------------------------------------------------------

HRESULT COPCGroup::CreateItemAttributesEnumerator(IUnknown** enumerator)
{
    if (enumerator == nullptr)
        return E_INVALIDARG;
    *enumerator = nullptr;
    return COPCEnumItemAttributes::Create(IOPCEnumItemAttributesInit::kIID, reinterpret_cast<void**>(enumerator));
}

HRESULT COPCGroup::_CreateEnumerator(REFIID riid, IUnknown** ppUnk)
{
    CountCall(kStatCreateEnumerator);
    if (ppUnk == nullptr)
        return E_INVALIDARG;
    *ppUnk = nullptr;
    // The items are taken under the group's locks; the enumerator is filled after they are left,
    // because it asks the items (and they their group) while holding its own lock.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> snapshot;
    {
        zrl::CriticalSectionLock stateLock(m_stateCs);
        zrl::CriticalSectionLock itemLock(m_itemCs);
        if (m_removed.load())
            return E_FAIL;
        // An empty group gives S_FALSE and a null pointer; no enumerator is made.
        if (m_items.empty())
            return S_FALSE;
        try {
            snapshot.reserve(m_items.size());
            // Each copy holds a reference, so the items live on even if another thread removes
            // them once the locks are left.
            for (const auto& item : m_items)
                snapshot.push_back(item);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    zrl::ComPtr<IUnknown> created;
    HRESULT hr = CreateItemAttributesEnumerator(&created);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCEnumItemAttributesInit> enumerator;
    hr = created.As(enumerator);
    if (FAILED(hr))
        return hr;
    hr = enumerator->SetHost(m_daComponent);
    if (SUCCEEDED(hr))
        hr = enumerator->SetGroup(this);
    if (FAILED(hr))
        return hr;
    // SetItems takes plain pointers. The snapshot still owns the items and has to outlive that
    // call.
    std::vector<IOPCInternalGroupItem*> items;
    try {
        items.reserve(snapshot.size());
        for (auto& item : snapshot)
            items.push_back(item.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    hr = enumerator->SetItems(static_cast<LONG>(items.size()), items.data());
    if (FAILED(hr))
        return hr;
    // The client's reference comes from this query. The local pointers drop theirs on return, so
    // an enumerator that lacks the wanted interface goes away with them.
    hr = enumerator->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (hr == E_NOINTERFACE)
        return E_INVALIDARG;
    return hr;
}

// ---- Item deadbands -----------------------------------------------------------------------------------

HRESULT COPCGroup::_SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband, HRESULT** ppErrors)
{
    CountCall(kStatSetItemDeadband);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    if (phServer == nullptr || pPercentDeadband == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return ForEachItem(dwCount, phServer, ppErrors, OPC_E_INVALIDHANDLE, [&](DWORD i, IOPCInternalGroupItem* item) {
        const FLOAT deadband = pPercentDeadband[i];
        // NaN is tested by name because both comparisons are false for it and would let it
        // through. The limits 0 and 100 are accepted; -1 is refused, which keeps the "not set"
        // mark out of clients' reach.
        if (std::isnan(deadband) || deadband < 0.0f || deadband > 100.0f)
            return E_INVALIDARG;
        return item->SetPercentDeadband(deadband);
    });
}

HRESULT COPCGroup::_GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband, HRESULT** ppErrors)
{
    CountCall(kStatGetItemDeadband);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    if (phServer == nullptr || ppPercentDeadband == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    *ppPercentDeadband = nullptr;
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    zrl::TaskMemPtr<FLOAT> deadbandArray;
    zrl::TaskMemPtr<HRESULT> errorArray;
    // Both arrays are allocated before either is handed over, so the client gets both or none.
    if (!deadbandArray.allocate(dwCount) || !errorArray.allocate(dwCount))
        return ClientOutOfMemory(E_OUTOFMEMORY);
    // The plain pointer lets the lambda write into the array after it has passed to the client. A
    // deadband counts only where the error entry of the same index is a success.
    FLOAT* deadbands = deadbandArray.release();
    *ppPercentDeadband = deadbands;
    *ppErrors = errorArray.release();
    return ForEachItem(dwCount, phServer, *ppErrors, OPC_E_INVALIDHANDLE, [&](DWORD i, IOPCInternalGroupItem* item) {
        // Starts as the mark, so an item that succeeds without writing a value is also reported as
        // having no deadband.
        FLOAT deadband = kNoItemDeadband;
        const HRESULT hr = item->GetPercentDeadband(&deadband);
        if (FAILED(hr))
            return hr;
        if (deadband == kNoItemDeadband)
            return OPC_E_DEADBANDNOTSET;
        deadbands[i] = deadband;
        return S_OK;
    });
}

HRESULT COPCGroup::_ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    CountCall(kStatClearItemDeadband);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    if (phServer == nullptr || ppErrors == nullptr)
        return E_INVALIDARG;
    *ppErrors = nullptr;
    if (dwCount == 0)
        return E_INVALIDARG;
    return ForEachItem(dwCount, phServer, ppErrors, OPC_E_INVALIDHANDLE, [&](DWORD, IOPCInternalGroupItem* item) {
        FLOAT deadband = kNoItemDeadband;
        const HRESULT hr = item->GetPercentDeadband(&deadband);
        if (FAILED(hr))
            return hr;
        // Clearing a deadband that is not set is an error. For handles 3 and 3 on an item that has
        // one, the first entry reports the clearing and the second is OPC_E_DEADBANDNOTSET.
        if (deadband == kNoItemDeadband)
            return OPC_E_DEADBANDNOTSET;
        return item->SetPercentDeadband(kNoItemDeadband);
    });
}
