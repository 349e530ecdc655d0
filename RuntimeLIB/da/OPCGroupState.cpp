// The group's state as a client sees it: GetState and SetState (split between the group's own
// fields and its runtime group's), renaming, cloning with the items, and the keep-alive time.
#include "RuntimeLIB/da/OPCGroup.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_taskmem.h"

#include <cmath>
#include <new>
#include <string>
#include <vector>

namespace {

enum : DWORD
{
    kStatGetState = 53,
    kStatSetState = 54,
    kStatSetName = 55,
    kStatCloneGroup = 56,
    kStatSetKeepAlive = 90,
    kStatGetKeepAlive = 91,
};

// Both limits are allowed: 0 and 100 pass, while 100.5 and NaN do not. _SetState asks this before
// it calls the first setter.
bool IsValidDeadband(FLOAT deadband) noexcept
{
    return !std::isnan(deadband) && deadband >= 0.0f && deadband <= 100.0f;
}

// One item's definition for a copy, owning its texts.
struct ItemCopy
{
    // The definitions built in CopyItemsTo point into these texts, so a copy must stay in place
    // and unchanged until AddItems has returned.
    std::u16string accessPath;
    std::u16string itemID;
    BOOL active = FALSE;
    OPCHANDLE clientHandle = 0;
    VARTYPE requestedType = VT_EMPTY;
};

} // namespace

// ---- Private setters ------------------------------------------------------------------------------

HRESULT COPCGroup::SetUpdateRate(DWORD rateMs)
{
    // Takes the lock for itself, since _SetState calls it after leaving its own. The runtime group
    // may settle on another rate than the one asked for, which is why _SetState reads the rate
    // back.
    zrl::CriticalSectionLock lock(m_stateCs);
    if (!m_runtimeGroup)
        return E_FAIL;
    const HRESULT hr = m_runtimeGroup->SetUpdateRate(rateMs);
    DWORD inEffect = 0;
    m_runtimeGroup->GetUpdateRate(&inEffect);
    return hr;
}

// ---- GetState and SetState --------------------------------------------------------------------------

HRESULT COPCGroup::_GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup)
{
    CountCall(kStatGetState);
    zrl::CriticalSectionLock lock(m_stateCs);
    // Each output that was given is cleared before the first exit, so a failing call leaves no
    // stale values and no stale name pointer.
    if (pUpdateRate != nullptr)
        *pUpdateRate = 0;
    if (pActive != nullptr)
        *pActive = FALSE;
    if (ppName != nullptr)
        *ppName = nullptr;
    if (pTimeBias != nullptr)
        *pTimeBias = 0;
    if (pPercentDeadband != nullptr)
        *pPercentDeadband = 0.0f;
    if (pLCID != nullptr)
        *pLCID = 0;
    if (phClientGroup != nullptr)
        *phClientGroup = 0;
    if (phServerGroup != nullptr)
        *phServerGroup = 0;
    if (m_removed.load() || !m_runtimeGroup)
        return E_FAIL;
    if (pUpdateRate == nullptr || pActive == nullptr || ppName == nullptr || pTimeBias == nullptr ||
        pPercentDeadband == nullptr || pLCID == nullptr || phClientGroup == nullptr || phServerGroup == nullptr)
        return E_INVALIDARG;

    HRESULT hr = m_runtimeGroup->GetUpdateRate(pUpdateRate);
    if (FAILED(hr))
        return hr;
    // S_OK means active and S_FALSE inactive. Both are successes, so the code itself has to be
    // compared after the failure test.
    hr = m_runtimeGroup->IsActive();
    if (FAILED(hr))
        return hr;
    *pActive = hr == S_OK ? TRUE : FALSE;
    *pTimeBias = m_timeBias;
    m_runtimeGroup->GetPercentDeadband(pPercentDeadband);
    *pLCID = m_locale;
    hr = m_runtimeGroup->GetClientGroupHandle(phClientGroup);
    if (FAILED(hr))
        return hr;
    *phServerGroup = m_serverHandle;
    // The name is copied last: it is the one output the client has to free, and no later step can
    // fail and leave it allocated.
    hr = WStringToCoTaskMem(m_name, ppName);
    return FAILED(hr) ? CountOutOfMemory(hr) : hr;
}

// A null pointer leaves that setting as it is, but the revised rate must have somewhere to go. The
// state lock is held only for the check of removal, not across the setters.
HRESULT COPCGroup::_SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup)
{
    CountCall(kStatSetState);
    {
        zrl::CriticalSectionLock lock(m_stateCs);
        if (m_removed.load())
            return E_FAIL;
    }
    if (pRevisedUpdateRate == nullptr)
        return E_INVALIDARG;
    // Nothing changes unless every argument is acceptable.
    if (pPercentDeadband != nullptr && !IsValidDeadband(*pPercentDeadband))
        return E_INVALIDARG;

    HRESULT hr = S_OK;
    if (pRequestedUpdateRate != nullptr && FAILED(hr = SetUpdateRate(*pRequestedUpdateRate)))
        return hr;
    if (pTimeBias != nullptr && FAILED(hr = SetTimeBias(*pTimeBias)))
        return hr;
    if (pPercentDeadband != nullptr && FAILED(hr = SetPercentDeadband(*pPercentDeadband)))
        return hr;
    if (pLCID != nullptr)
        SetLocaleID(*pLCID);
    if (phClientGroup != nullptr && FAILED(hr = SetClientGroupHandle(*phClientGroup)))
        return hr;
    DWORD inEffect = 0;
    if (FAILED(hr = GetUpdateRate(&inEffect)))
        return hr;
    // Activation comes after the other settings, so a group switched on by this call starts with
    // its new rate, deadband and client handle. The revised rate is written only when this has
    // succeeded too.
    if (pActive != nullptr && FAILED(hr = SetActive(*pActive)))
        return hr;
    *pRevisedUpdateRate = inEffect;
    // If 150 is asked for and 200 is in effect, the client gets 200 and OPC_S_UNSUPPORTEDRATE,
    // which is a success code. Without a requested rate the answer is S_OK.
    return pRequestedUpdateRate != nullptr && inEffect != *pRequestedUpdateRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

// ---- Renaming ---------------------------------------------------------------------------------------

// The server renames under its group-list lock, which comes before this group's locks: no lock of
// the group is held while it is asked.
HRESULT COPCGroup::_SetName(LPCWSTR szName)
{
    CountCall(kStatSetName);
    IOPCInternalServer* server = nullptr;
    std::u16string current;
    {
        zrl::CriticalSectionLock lock(m_stateCs);
        if (m_removed.load())
            return E_FAIL;
        if (szName == nullptr || szName[0] == 0)
            return E_INVALIDARG;
        if (m_server == nullptr)
            return E_FAIL;
        // The name is copied because m_name may be read only under the lock, and the server is
        // asked after it is left.
        try {
            current = m_name;
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        server = m_server;
        // This reference keeps the server alive between leaving the lock and the end of the call;
        // it is released right after the renaming.
        server->AddRef();
    }
    const HRESULT hr = server->RenameGroup(current.c_str(), szName);
    server->Release();
    return hr;
}

// ---- Cloning ----------------------------------------------------------------------------------------

// The new group is made through the server's AddGroup, which takes the server's group-list lock:
// the state is read under our state lock, and the server and the new group are called after it
// is left (the server takes its lock before ours when it removes groups).
HRESULT COPCGroup::_CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk)
{
    CountCall(kStatCloneGroup);
    if (ppUnk == nullptr)
        return E_INVALIDARG;
    *ppUnk = nullptr;

    zrl::ComPtr<IOPCServer> server;
    DWORD rate = 0;
    FLOAT deadband = 0.0f;
    OPCHANDLE clientGroup = 0;
    LONG timeBias = 0;
    LCID locale = 0;
    {
        zrl::CriticalSectionLock lock(m_stateCs);
        if (m_removed.load() || m_server == nullptr || !m_runtimeGroup)
            return E_FAIL;
        // Besides giving the interface that has AddGroup, the query takes a reference that keeps
        // the server usable after the lock is left.
        HRESULT hr = m_server->QueryInterface(IOPCServer::kIID, reinterpret_cast<void**>(&server));
        if (FAILED(hr))
            return hr;
        if (FAILED(hr = m_runtimeGroup->GetUpdateRate(&rate)) ||
            FAILED(hr = m_runtimeGroup->GetPercentDeadband(&deadband)) ||
            FAILED(hr = m_runtimeGroup->GetClientGroupHandle(&clientGroup)))
            return hr;
        timeBias = m_timeBias;
        locale = m_locale;
    }

    OPCHANDLE newHandle = 0;
    DWORD revisedRate = 0;
    zrl::ComPtr<IOPCItemMgt> newItems;
    // The new group starts inactive whatever the state of this one, and takes over its rate,
    // client handle, time bias, deadband and locale.
    HRESULT hr = server->AddGroup(szName, FALSE, rate, clientGroup, &timeBias, &deadband, locale, &newHandle,
                                  &revisedRate, IOPCItemMgt::kIID, reinterpret_cast<IUnknown**>(&newItems));
    if (FAILED(hr))
        return hr;
    if (!newItems)
        return E_FAIL;

    // Asked before the items are copied, so an interface the group does not have is found out
    // without copying anything.
    hr = newItems->QueryInterface(riid, reinterpret_cast<void**>(ppUnk));
    if (hr == E_INVALIDARG)
        hr = E_NOINTERFACE;
    if (SUCCEEDED(hr))
        hr = CopyItemsTo(newItems.Get());
    // A failed clone must leave no group behind. Both references are dropped before RemoveGroup,
    // which is not told to force the removal and could otherwise find the group still in use.
    if (FAILED(hr)) {
        if (*ppUnk != nullptr)
            (*ppUnk)->Release();
        *ppUnk = nullptr;
        newItems.Release();
        server->RemoveGroup(newHandle, FALSE);
        return hr;
    }
    return S_OK;
}

// The definitions are taken under the item lock; the new group is called after it is left.
HRESULT COPCGroup::CopyItemsTo(IOPCItemMgt* target)
{
    if (target == nullptr)
        return E_INVALIDARG;
    std::vector<ItemCopy> copies;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        // Needed for more than speed: AddItems refuses a count of 0, so cloning an empty group
        // would otherwise fail.
        if (m_items.empty())
            return S_OK;
        try {
            copies.reserve(m_items.size());
            for (const auto& item : m_items) {
                ItemCopy copy;
                LPWSTR text = nullptr;
                HRESULT hr = item->GetAccessPath(&text);
                if (FAILED(hr))
                    return hr;
                copy.accessPath = text != nullptr ? CoTaskMemToWString(text) : std::u16string();
                text = nullptr;
                if (FAILED(hr = item->GetItemID(&text)))
                    return hr;
                copy.itemID = text != nullptr ? CoTaskMemToWString(text) : std::u16string();
                // The active state is copied per item, although the new group itself is inactive.
                const HRESULT active = item->IsActive();
                if (FAILED(active))
                    return active;
                copy.active = active == S_OK ? TRUE : FALSE;
                if (FAILED(hr = item->GetClientHandle(&copy.clientHandle)) ||
                    FAILED(hr = item->GetRequestedDataType(&copy.requestedType)))
                    return hr;
                copies.push_back(std::move(copy));
            }
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    std::vector<OPCITEMDEF> definitions;
    try {
        definitions.resize(copies.size());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (size_t i = 0; i < copies.size(); ++i) {
        OPCITEMDEF& definition = definitions[i];
        definition = OPCITEMDEF{};
        // Only pointers are stored here; `copies` owns the texts and must not be changed before
        // AddItems returns.
        definition.szAccessPath = copies[i].accessPath.data();
        definition.szItemID = copies[i].itemID.data();
        definition.bActive = copies[i].active;
        definition.hClient = copies[i].clientHandle;
        definition.vtRequestedDataType = copies[i].requestedType;
    }
    OPCITEMRESULT* added = nullptr;
    zrl::TaskMemPtr<HRESULT> errors;
    const HRESULT hr =
        target->AddItems(static_cast<DWORD>(definitions.size()), definitions.data(), &added, errors.put());
    zrl::TaskMemArray<OPCITEMRESULT> results;
    // Takes over the results so that they are freed here, as the clone's caller never sees them.
    // After a failure the length is 0, so no element is touched.
    results.adopt(added, SUCCEEDED(hr) ? definitions.size() : 0);
    return hr;
}

// ---- Keep-alive ---------------------------------------------------------------------------------------

HRESULT COPCGroup::_SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime)
{
    CountCall(kStatSetKeepAlive);
    zrl::CriticalSectionLock lock(m_stateCs);
    if (m_removed.load() || !m_runtimeGroup)
        return E_FAIL;
    if (pdwRevisedKeepAliveTime == nullptr)
        return E_INVALIDARG;
    // The runtime group may change the time; it writes the one it settled on through the second
    // pointer.
    return m_runtimeGroup->SetKeepAlive(dwKeepAliveTime, pdwRevisedKeepAliveTime);
}

HRESULT COPCGroup::_GetKeepAlive(DWORD* pdwKeepAliveTime)
{
    CountCall(kStatGetKeepAlive);
    zrl::CriticalSectionLock lock(m_stateCs);
    // Tested before the pointer, so a removed group answers E_FAIL even when the argument is null.
    if (m_removed.load() || !m_runtimeGroup)
        return E_FAIL;
    if (pdwKeepAliveTime == nullptr)
        return E_INVALIDARG;
    return m_runtimeGroup->GetKeepAlive(pdwKeepAliveTime);
}
