/*
 * Links an OPC group to its server and runtime engine, tracks its pending requests and passes
 * client calls on to the underscore-named implementations. Set-up has an order: the two components
 * and the runtime engine are stored first, then Initialize opens a runtime group and hands it the
 * settings. From then on the timed values are forwarded to that runtime group, while name, locale,
 * handle and time bias stay in members guarded by m_stateCs. Initialize with a null server drops
 * the link again, and SetRemoved ends the group's use by cancelling requests and dropping items.
 */
#include "RuntimeLIB/da/OPCGroup.h"

#include "RuntimeLIB/da/OPCAsyncIOTearOff.h"
#include "RuntimeLIB/da/OPCDataObjectTearOff.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCHandleRegistry.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/activation.h"
#include "platform/opc/opc_errors.h"

#include <new>

namespace {

// Counter indexes that CountCall and AddToCounter pass to the DA component. The numbers are not
// contiguous (56 is followed by 59, 60 by 74 and 81 by 90), so each one is written out. An entry
// added without a value would take the previous number plus one, which may not be the counter
// meant.
enum : DWORD
{
    kStatAddItems = 46,
    kStatValidateItems = 47,
    kStatRemoveItems = 48,
    kStatSetActiveState = 49,
    kStatSetClientHandles = 50,
    kStatSetDatatypes = 51,
    kStatCreateEnumerator = 52,
    kStatGetState = 53,
    kStatSetState = 54,
    kStatSetName = 55,
    kStatCloneGroup = 56,
    kStatSyncRead = 59,
    kStatSyncWrite = 60,
    kStatAsyncRead = 74,
    kStatAsyncWrite = 75,
    kStatRefresh2 = 76,
    kStatCancel2 = 77,
    kStatSetEnable = 78,
    kStatGetEnable = 79,
    kStatEnumConnectionPoints = 80,
    kStatFindConnectionPoint = 81,
    kStatSetKeepAlive = 90,
    kStatGetKeepAlive = 91,
    kStatSyncReadMaxAge = 92,
    kStatSyncWriteVQT = 93,
    kStatAsyncReadMaxAge = 94,
    kStatAsyncWriteVQT = 95,
    kStatRefreshMaxAge = 96,
};

} // namespace

// Makes a COPCGroupObject rather than a plain COPCGroup, because only the derived class refuses
// interfaces once the group is removed and answers for the two tear-offs. The new group has no
// links yet: the components, the engine and Initialize still have to follow.
HRESULT CreateGroupInstance(IOPCInternalGroup** group)
{
    return zrl::CreateComInstance<COPCGroupObject>(nullptr, IOPCInternalGroup::kIID, reinterpret_cast<void**>(group));
}

// One query fills both the live and the total count, so each of the two getters asks for the pair
// and returns its half. Both locals start at 0, which is the answer if the query writes nothing.
LONG COPCGroup::GetLiveCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountGroup, &live, &total);
    return live;
}

LONG COPCGroup::GetCreatedCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountGroup, &live, &total);
    return total;
}

COPCGroup::COPCGroup() {}

// Frees what no smart pointer holds. The two component pointers are plain members whose references
// were taken in SetServerComponent and SetDAComponent, so they are given back by hand. The runtime
// group is not closed here; FinalRelease does that.
COPCGroup::~COPCGroup()
{
    // Deleting a tear-off that was never made is harmless, since delete ignores null. No client
    // can still hold one here, because a reference on a tear-off is a reference on the group.
    delete m_asyncIOTearOff;
    delete m_dataObjectTearOff;
    if (m_serverComponent != nullptr)
        m_serverComponent->Release();
    if (m_daComponent != nullptr)
        m_daComponent->Release();
}

// Winds the group down in a fixed order: tell the server, cancel requests and drop items through
// SetRemoved, empty the links under the state lock, then close the runtime group with no lock
// held. SetRemoved returns at once if the group was removed earlier, so its clean-up does not run
// twice.
void COPCGroup::FinalRelease() noexcept
{
    // A removed group's server object may be gone already.
    if (m_server != nullptr && !m_removed.load())
        m_server->OnGroupReleased(this);
    SetRemoved(TRUE);
    // Declared outside the locked block so that the reference outlives it. CloseGroup needs a live
    // pointer after m_engineGroup has been emptied, and the engine is then called without
    // m_stateCs held.
    zrl::ComPtr<IOPCRuntimeGroup> engineGroup;
    {
        zrl::CriticalSectionLock lock(m_stateCs);
        engineGroup = std::move(m_engineGroup);
        m_runtimeGroup.Release();
        m_runtimeDataObject.Release();
        m_runtimeConnectionPoints.Release();
        m_nameSpace.Release();
    }
    if (engineGroup && m_runtime != nullptr)
        m_runtime->CloseGroup(engineGroup.Get());
}

// Makes the requested tear-off on first use and hands out the same one afterwards. The lock covers
// both the null test and the creation, so two threads asking at once cannot make two. The
// allocation must not throw, as an exception leaving a noexcept method would end the process; a
// null result becomes E_OUTOFMEMORY instead.
HRESULT COPCGroup::QueryTearOff(REFIID riid, void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    zrl::CriticalSectionLock lock(m_tearOffCs);
    if (riid == IOPCAsyncIO::kIID) {
        if (m_asyncIOTearOff == nullptr)
            m_asyncIOTearOff = new (std::nothrow) COPCAsyncIOTearOff(this);
        if (m_asyncIOTearOff == nullptr)
            return CountOutOfMemory(E_OUTOFMEMORY);
        *ppv = static_cast<IOPCAsyncIO*>(m_asyncIOTearOff);
    } else if (riid == IDataObject::kIID) {
        if (m_dataObjectTearOff == nullptr)
            m_dataObjectTearOff = new (std::nothrow) COPCDataObjectTearOff(this);
        if (m_dataObjectTearOff == nullptr)
            return CountOutOfMemory(E_OUTOFMEMORY);
        *ppv = static_cast<IDataObject*>(m_dataObjectTearOff);
    } else {
        return E_NOINTERFACE;
    }
    // The pointer was stored as an interface pointer just above, so it can be read back as
    // IUnknown. The reference is added before the lock is released and belongs to the caller.
    static_cast<IUnknown*>(*ppv)->AddRef();
    return S_OK;
}

size_t COPCGroup::GetItemCount()
{
    zrl::CriticalSectionLock lock(m_itemCs);
    return m_items.size();
}

// ---- Tracing and counting -----------------------------------------------------------------------

void COPCGroup::CountCall(DWORD index) noexcept
{
    // A group without a DA component still works, but its calls are not counted. AddToCounter
    // follows the same rule.
    if (m_daComponent != nullptr)
        m_daComponent->IncrementCounter(index);
}

void COPCGroup::AddToCounter(DWORD index, DWORD amount) noexcept
{
    if (m_daComponent != nullptr)
        m_daComponent->AddToCounter(index, amount);
}

// ---- Links and set-up -----------------------------------------------------------------------------

// The group holds its components counted: a client may keep a removed group beyond the server
// object and the server component that made it, and its entry points still trace and count.
HRESULT COPCGroup::SetServerComponent(IOPCServerComponent* component)
{
    // The new component gains its reference before the old one loses its own, which matters when
    // both are the same object. If this group held the sole reference, the count goes 1, 2, 1; in
    // the other order it would reach 0 and the component would be destroyed before being stored.
    // No lock is taken, and EntryWrapper reads the pointer without one too, so this belongs to
    // set-up, before clients call in.
    if (component != nullptr)
        component->AddRef();
    if (m_serverComponent != nullptr)
        m_serverComponent->Release();
    m_serverComponent = component;
    return S_OK;
}

// Same order of AddRef and Release as in SetServerComponent. Initialize passes this pointer to the
// runtime group, so it has to be set before Initialize; a later change here does not reach the
// runtime group by itself.
HRESULT COPCGroup::SetDAComponent(IOPCDAComponent* component)
{
    if (component != nullptr)
        component->AddRef();
    if (m_daComponent != nullptr)
        m_daComponent->Release();
    m_daComponent = component;
    return S_OK;
}

// The engine is stored without a reference, so its owner must keep it alive for as long as the
// group may use it. Initialize fails with E_FAIL if this has not been called.
HRESULT COPCGroup::SetRuntimeEngine(IOPCRuntime* runtime)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_runtime = runtime;
    return S_OK;
}

HRESULT COPCGroup::AttachConfiguration(IOPCConfiguration* configuration)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    if (configuration == nullptr)
        return E_INVALIDARG;
    // The name space is fetched into a local first, so a configuration that fails to supply one
    // leaves the previous m_nameSpace in place.
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    const HRESULT hr = configuration->GetNameSpace(&nameSpace);
    if (FAILED(hr))
        return hr;
    m_nameSpace = nameSpace;
    return S_OK;
}

// Opens the link to the server, or closes it when server is null. Opening stores the server and
// its name space, asks the engine for a runtime group, takes the three interfaces needed from it,
// and then passes the configured rates and modes on. The link counts as open only once all three
// interfaces have been obtained.
HRESULT COPCGroup::Initialize(IOPCInternalServer* server)
{
    // Closing goes in three steps: copy the pointers under the lock, call CloseGroup without it,
    // then lock again to clear the members. If CloseGroup fails, its error is returned with the
    // links untouched, so the call can be repeated. The engine pointer and the name space stay
    // set, which leaves the group able to be initialised again.
    if (server == nullptr) {
        zrl::ComPtr<IOPCRuntimeGroup> engineGroup;
        IOPCRuntime* runtime = nullptr;
        {
            zrl::CriticalSectionLock lock(m_stateCs);
            engineGroup = m_engineGroup;
            runtime = m_runtime;
        }
        if (engineGroup && runtime != nullptr) {
            const HRESULT hr = runtime->CloseGroup(engineGroup.Get());
            if (FAILED(hr))
                return hr;
        }
        zrl::CriticalSectionLock lock(m_stateCs);
        // The runtime group may outlive the link while its timer task winds down; it must not
        // keep this group alive meanwhile.
        if (m_runtimeGroup)
            m_runtimeGroup->SetOwner(nullptr);
        m_engineGroup.Release();
        m_runtimeGroup.Release();
        m_runtimeDataObject.Release();
        m_runtimeConnectionPoints.Release();
        // Cleared under the state lock, so GetServer and ReportLastUpdateTime see either a server
        // that is still linked or null.
        m_server = nullptr;
        return S_OK;
    }

    zrl::CriticalSectionLock lock(m_stateCs);
    m_server = server;
    zrl::ComPtr<IOPCConfiguration> configuration;
    HRESULT hr = server->GetConfiguration(&configuration);
    if (FAILED(hr))
        return hr;
    // AttachConfiguration takes m_stateCs again while this method already holds it. That works
    // because a critical section can be entered repeatedly by the thread that owns it; a lock
    // without this property would hang here.
    AttachConfiguration(configuration.Get());
    if (m_runtime == nullptr)
        return E_FAIL;
    zrl::ComPtr<IOPCRuntimeGroup> engineGroup;
    // The group passes itself as the owner of the new runtime group. That tie is why the closing
    // path calls SetOwner(nullptr), so that a runtime group still winding down does not hold on to
    // this group.
    hr = m_runtime->OpenGroup(static_cast<IOPCInternalGroup*>(this), &engineGroup);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    zrl::ComPtr<IDataObject> dataObject;
    zrl::ComPtr<IConnectionPointContainer> connectionPoints;
    if (FAILED(engineGroup.As(runtimeGroup)) || FAILED(engineGroup.As(dataObject)) ||
        FAILED(engineGroup.As(connectionPoints))) {
        // The engine counted the runtime group as a user; it gets it back.
        m_runtime->CloseGroup(engineGroup.Get());
        m_engineGroup.Release();
        m_runtimeGroup.Release();
        m_runtimeDataObject.Release();
        m_runtimeConnectionPoints.Release();
        return E_NOINTERFACE;
    }
    // On a repeated Initialize the old runtime group is kept aside until the new pointers are
    // stored, and is closed only then. If the engine returned the same group as before, it is not
    // closed, since that would close the one now in use.
    zrl::ComPtr<IOPCRuntimeGroup> previous = std::move(m_engineGroup);
    m_engineGroup = engineGroup;
    m_runtimeGroup = runtimeGroup;
    m_runtimeDataObject = dataObject;
    m_runtimeConnectionPoints = connectionPoints;
    if (previous && previous.Get() != engineGroup.Get())
        m_runtime->CloseGroup(previous.Get());

    runtimeGroup->SetDAComponent(m_daComponent);
    if (m_serverComponent != nullptr) {
        // Each local is preset before its query, and the member changes only if the query
        // succeeds. Without a server component, or after a failed query, the members keep what
        // they had, at first FALSE, TRUE and 1. The flag is set to TRUE before the second query
        // because it still holds the first answer.
        BOOL flag = FALSE;
        if (SUCCEEDED(m_serverComponent->GetAlwaysForceUpdate(&flag)))
            m_alwaysForceUpdate = flag;
        flag = TRUE;
        if (SUCCEEDED(m_serverComponent->GetAlwaysUpdateTimestamp(&flag)))
            m_alwaysUpdateTimestamp = flag;
        DWORD mode = 1;
        if (SUCCEEDED(m_serverComponent->GetSubscriptionUpdateMethod(&mode)))
            m_subscriptionMode = mode;
    }
    if (m_daComponent != nullptr) {
        // The minimum rate is passed on before the default one. Each is forwarded only if its own
        // query succeeded, so a failure leaves the runtime group with its own setting for that
        // rate.
        DWORD rate = 0;
        if (SUCCEEDED(m_daComponent->GetMinUpdateRate(&rate)))
            runtimeGroup->SetMinUpdateRate(rate);
        if (SUCCEEDED(m_daComponent->GetDefaultUpdateRate(&rate)))
            runtimeGroup->SetDefaultUpdateRate(rate);
    }
    // Sent even when there is no server component; the runtime group then gets the initial mode 1.
    runtimeGroup->SetSubscriptionMode(m_subscriptionMode);
    return S_OK;
}

// Marks the group removed or not. Setting the current value again does nothing, so repeated
// removal is harmless. The flag is stored last, so during the clean-up IsRemoved still answers
// S_FALSE, and a caller that sees the flag set knows the clean-up has run. Clearing the flag
// brings back neither requests nor items.
HRESULT COPCGroup::SetRemoved(BOOL removed)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    const bool value = removed != FALSE;
    if (m_removed.load() == value)
        return S_OK;
    if (value) {
        CancelAllRequests();
        RemoveAllItems();
    }
    m_removed.store(value);
    return S_OK;
}

// Both answers are success codes, so callers must compare with S_OK; SUCCEEDED would be true for a
// group that is not removed as well. The flag is atomic and is read without the state lock.
HRESULT COPCGroup::IsRemoved()
{
    return m_removed.load() ? S_OK : S_FALSE;
}

// Every pending request is asked to cancel its task. The tables are emptied first: a request that
// its cancel removes takes itself out of them, which then finds nothing.
HRESULT COPCGroup::CancelAllRequests()
{
    std::map<DWORD, zrl::ComPtr<IOPCAsyncRequest>> byTransaction;
    std::map<DWORD, zrl::ComPtr<IOPCAsyncRequest>> byCancel;
    {
        zrl::CriticalSectionLock lock(m_requestCs);
        byTransaction.swap(m_requestsByTransaction);
        byCancel.swap(m_requestsByCancel);
    }
    // A failed cancel does not stop the loop. The remaining requests are still asked, and S_FALSE
    // tells the caller that at least one refused. The request lock is no longer held here, so a
    // request may call back into UnregisterRequest from its Cancel.
    HRESULT result = S_OK;
    for (auto& [id, request] : byTransaction)
        if (FAILED(request->Cancel()))
            result = S_FALSE;
    return result;
}

// Files one request under two ids, with a reference in each table, so that it can be found by
// either. An object that does not offer IOPCAsyncRequest is turned away before the tables are
// touched.
HRESULT COPCGroup::RegisterRequest(DWORD transactionID, DWORD cancelID, IUnknown* request)
{
    if (request == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAsyncRequest> asyncRequest;
    const HRESULT hr = request->QueryInterface(IOPCAsyncRequest::kIID, reinterpret_cast<void**>(&asyncRequest));
    if (FAILED(hr))
        return hr;
    // Requests displaced by a reused id are moved into these locals. They are declared before the
    // lock, and locals are destroyed in reverse order, so the displaced references are released
    // only after m_requestCs is free. Releasing the last reference can run a request's destructor,
    // which should not happen under this lock.
    zrl::ComPtr<IOPCAsyncRequest> replacedTransaction;
    zrl::ComPtr<IOPCAsyncRequest> replacedCancel;
    zrl::CriticalSectionLock lock(m_requestCs);
    try {
        auto& byTransaction = m_requestsByTransaction[transactionID];
        auto& byCancel = m_requestsByCancel[cancelID];
        replacedTransaction = std::move(byTransaction);
        replacedCancel = std::move(byCancel);
        byTransaction = asyncRequest;
        byCancel = asyncRequest;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Each table is searched on its own, so one missing id does not stop the other entry from being
// removed. With ids 7 and 9 and only 9 present, the entry for 9 goes and the result is E_FAIL.
// After CancelAllRequests has emptied the tables, E_FAIL is the normal answer.
HRESULT COPCGroup::UnregisterRequest(DWORD transactionID, DWORD cancelID)
{
    // Declared before the lock for the same reason as in RegisterRequest: the references are
    // dropped after the lock has been released.
    zrl::ComPtr<IOPCAsyncRequest> first;
    zrl::ComPtr<IOPCAsyncRequest> second;
    zrl::CriticalSectionLock lock(m_requestCs);
    bool missing = false;
    auto it = m_requestsByTransaction.find(transactionID);
    if (it == m_requestsByTransaction.end()) {
        missing = true;
    } else {
        first = std::move(it->second);
        m_requestsByTransaction.erase(it);
    }
    auto jt = m_requestsByCancel.find(cancelID);
    if (jt == m_requestsByCancel.end()) {
        missing = true;
    } else {
        second = std::move(jt->second);
        m_requestsByCancel.erase(jt);
    }
    return missing ? E_FAIL : S_OK;
}

// Takes its own reference to the runtime group under the lock and makes the calls outside it, so a
// slow disconnect does not block the group's other methods. Without a runtime group there is
// nobody to disconnect, which counts as success.
HRESULT COPCGroup::DisconnectClients()
{
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    {
        zrl::CriticalSectionLock lock(m_stateCs);
        runtimeGroup = m_runtimeGroup;
    }
    if (!runtimeGroup)
        return S_OK;
    runtimeGroup->DisconnectClients();
    // The runtime group loses its way back to this group and to the DA component before its remote
    // connections are cut. CoDisconnectObject then ends the connections held by clients in other
    // processes, which may no longer be there to release them.
    runtimeGroup->SetOwner(nullptr);
    runtimeGroup->SetDAComponent(nullptr);
    return CoDisconnectObject(runtimeGroup.Get(), 0);
}

// Under the state lock: the server object detaches its groups (taking this lock) before it goes,
// so it is still there. Its last-update lock is taken last of all.
HRESULT COPCGroup::ReportLastUpdateTime(const FILETIME* time)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    if (m_server == nullptr || m_removed.load())
        return E_FAIL;
    return m_server->SetLastUpdateTime(time);
}

// ---- Plain fields -----------------------------------------------------------------------------

HRESULT COPCGroup::GetLocaleID(LCID* locale)
{
    if (locale == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *locale = m_locale;
    return S_OK;
}

HRESULT COPCGroup::SetLocaleID(LCID locale)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_locale = locale;
    return S_OK;
}

HRESULT COPCGroup::GetName(LPWSTR* name)
{
    if (name == nullptr)
        return E_INVALIDARG;
    // The string is copied while the lock is held, because StoreName can replace the buffer behind
    // m_name at any moment.
    zrl::CriticalSectionLock lock(m_stateCs);
    return WStringToCoTaskMem(m_name, name);
}

// Changes the stored name and nothing else: the server is not told. A client's rename arrives
// through ClientSetName and _SetName instead. A null name is stored as an empty string, because
// assigning a null pointer to a string is undefined.
HRESULT COPCGroup::StoreName(LPCWSTR name)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    try {
        m_name = name != nullptr ? name : u"";
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Hands out a counted reference although the group itself holds none, so the caller must release
// it. Without a server the output is set to null and the result is E_FAIL. The lock keeps
// Initialize(nullptr) from clearing the pointer between the test and the AddRef.
HRESULT COPCGroup::GetServer(IOPCInternalServer** server)
{
    if (server == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *server = m_server;
    if (m_server == nullptr)
        return E_FAIL;
    m_server->AddRef();
    return S_OK;
}

// Works like GetServer: the caller gets a reference of its own to an engine that the group keeps
// uncounted.
HRESULT COPCGroup::GetRuntimeEngine(IOPCRuntime** runtime)
{
    if (runtime == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *runtime = m_runtime;
    if (m_runtime == nullptr)
        return E_FAIL;
    m_runtime->AddRef();
    return S_OK;
}

HRESULT COPCGroup::GetRuntimeGroup(IOPCInternalRuntimeGroup** runtimeGroup)
{
    if (runtimeGroup == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *runtimeGroup = nullptr;
    if (!m_runtimeGroup)
        return E_FAIL;
    return m_runtimeGroup.CopyTo(runtimeGroup);
}

HRESULT COPCGroup::GetServerHandle(OPCHANDLE* handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *handle = m_serverHandle;
    return S_OK;
}

HRESULT COPCGroup::SetServerHandle(OPCHANDLE handle)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_serverHandle = handle;
    return S_OK;
}

HRESULT COPCGroup::SetTimeBias(LONG bias)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_timeBias = bias;
    return S_OK;
}

// Answers with S_OK or S_FALSE, as IsRemoved does. It stays TRUE unless Initialize obtained
// another value from the server component.
HRESULT COPCGroup::IsAlwaysUpdateTimestamp()
{
    return m_alwaysUpdateTimestamp ? S_OK : S_FALSE;
}

HRESULT COPCGroup::IsAlwaysForceUpdate()
{
    return m_alwaysForceUpdate ? S_OK : S_FALSE;
}

// ---- Values kept by the runtime group -------------------------------------------------------------

HRESULT COPCGroup::GetClientGroupHandle(OPCHANDLE* handle)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->GetClientGroupHandle(handle) : E_FAIL;
}

HRESULT COPCGroup::GetPercentDeadband(FLOAT* deadband)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->GetPercentDeadband(deadband) : E_FAIL;
}

HRESULT COPCGroup::GetUpdateRate(DWORD* rateMs)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->GetUpdateRate(rateMs) : E_FAIL;
}

// The private form behind SetEnable on IOPCInternalGroup. A client's SetEnable takes the other
// route, through ClientSetEnable, the trace and _SetEnable.
HRESULT COPCGroup::StoreEnable(BOOL enable)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->SetEnable(enable) : E_FAIL;
}

HRESULT COPCGroup::SetActive(BOOL active)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->SetActive(active) : E_FAIL;
}

HRESULT COPCGroup::SetClientGroupHandle(OPCHANDLE handle)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->SetClientGroupHandle(handle) : E_FAIL;
}

HRESULT COPCGroup::SetPercentDeadband(FLOAT deadband)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_runtimeGroup ? m_runtimeGroup->SetPercentDeadband(deadband) : E_FAIL;
}

// ---- Entry points -------------------------------------------------------------------------------

HRESULT COPCGroup::AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::AddItems",
                        [&] { return _AddItems(dwCount, pItemArray, ppAddResults, ppErrors); });
}

HRESULT COPCGroup::ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                 OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::ValidateItems", [&] {
        return _ValidateItems(dwCount, pItemArray, bBlobUpdate, ppValidationResults, ppErrors);
    });
}

HRESULT COPCGroup::RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::RemoveItems", [&] { return _RemoveItems(dwCount, phServer, ppErrors); });
}

HRESULT COPCGroup::SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::SetActiveState",
                        [&] { return _SetActiveState(dwCount, phServer, bActive, ppErrors); });
}

HRESULT COPCGroup::SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::SetClientHandles",
                        [&] { return _SetClientHandles(dwCount, phServer, phClient, ppErrors); });
}

HRESULT COPCGroup::SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemMgt::SetDatatypes",
                        [&] { return _SetDatatypes(dwCount, phServer, pRequestedDatatypes, ppErrors); });
}

HRESULT COPCGroup::CreateEnumerator(REFIID riid, IUnknown** ppUnk)
{
    return EntryWrapper(u"IOPCItemMgt::CreateEnumerator", [&] { return _CreateEnumerator(riid, ppUnk); });
}

HRESULT COPCGroup::EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    return EntryWrapper(u"IConnectionPointContainer::EnumConnectionPoints",
                        [&] { return _EnumConnectionPoints(ppEnum); });
}

HRESULT COPCGroup::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    return EntryWrapper(u"IConnectionPointContainer::FindConnectionPoint",
                        [&] { return _FindConnectionPoint(riid, ppCP); });
}

// The client-side Read overloads are told apart by their arguments: a data source in front means
// the synchronous call, a transaction id and cancel id the asynchronous one. Write, ReadMaxAge and
// WriteVQT are split in the same way by the two ids.
HRESULT COPCGroup::Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                        HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCSyncIO::Read",
                        [&] { return _Read(dwSource, dwCount, phServer, ppItemValues, ppErrors); });
}

HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCSyncIO::Write", [&] { return _Write(dwCount, phServer, pItemValues, ppErrors); });
}

HRESULT COPCGroup::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                              WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCSyncIO2::ReadMaxAge", [&] {
        return _ReadMaxAge(dwCount, phServer, pdwMaxAge, ppvValues, ppwQualities, ppftTimeStamps, ppErrors);
    });
}

HRESULT COPCGroup::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCSyncIO2::WriteVQT", [&] { return _WriteVQT(dwCount, phServer, pItemVQT, ppErrors); });
}

// Asynchronous reads go to _AsyncIO2Read, not to _Read, which serves the synchronous call and the
// private form.
HRESULT COPCGroup::Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                        HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCASyncIO2::Read",
                        [&] { return _AsyncIO2Read(dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors); });
}

HRESULT COPCGroup::Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                         DWORD* pdwCancelID, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCASyncIO2::Write", [&] {
        return _AsyncIO2Write(dwCount, phServer, pItemValues, dwTransactionID, pdwCancelID, ppErrors);
    });
}

HRESULT COPCGroup::Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    return EntryWrapper(u"IOPCASyncIO2::Refresh2", [&] { return _Refresh2(dwSource, dwTransactionID, pdwCancelID); });
}

HRESULT COPCGroup::Cancel2(DWORD dwCancelID)
{
    return EntryWrapper(u"IOPCASyncIO2::Cancel2", [&] { return _Cancel2(dwCancelID); });
}

HRESULT COPCGroup::ClientSetEnable(BOOL bEnable)
{
    return EntryWrapper(u"IOPCASyncIO2::SetEnable", [&] { return _SetEnable(bEnable); });
}

HRESULT COPCGroup::GetEnable(BOOL* pbEnable)
{
    return EntryWrapper(u"IOPCASyncIO2::GetEnable", [&] { return _GetEnable(pbEnable); });
}

HRESULT COPCGroup::ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                              DWORD* pdwCancelID, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCAsyncIO3::ReadMaxAge", [&] {
        return _AsyncIO3ReadMaxAge(dwCount, phServer, pdwMaxAge, dwTransactionID, pdwCancelID, ppErrors);
    });
}

HRESULT COPCGroup::WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                            DWORD* pdwCancelID, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCAsyncIO3::WriteVQT", [&] {
        return _AsyncIO3WriteVQT(dwCount, phServer, pItemVQT, dwTransactionID, pdwCancelID, ppErrors);
    });
}

HRESULT COPCGroup::RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    return EntryWrapper(u"IOPCAsyncIO3::RefreshMaxAge",
                        [&] { return _RefreshMaxAge(dwMaxAge, dwTransactionID, pdwCancelID); });
}

HRESULT COPCGroup::SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemDeadbandMgt::SetItemDeadband",
                        [&] { return _SetItemDeadband(dwCount, phServer, pPercentDeadband, ppErrors); });
}

HRESULT COPCGroup::GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemDeadbandMgt::GetItemDeadband",
                        [&] { return _GetItemDeadband(dwCount, phServer, ppPercentDeadband, ppErrors); });
}

HRESULT COPCGroup::ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemDeadbandMgt::ClearItemDeadband",
                        [&] { return _ClearItemDeadband(dwCount, phServer, ppErrors); });
}

HRESULT COPCGroup::GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                            DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup)
{
    return EntryWrapper(u"IOPCGroupStateMgt::GetState", [&] {
        return _GetState(pUpdateRate, pActive, ppName, pTimeBias, pPercentDeadband, pLCID, phClientGroup,
                         phServerGroup);
    });
}

HRESULT COPCGroup::SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                            FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup)
{
    return EntryWrapper(u"IOPCGroupStateMgt::SetState", [&] {
        return _SetState(pRequestedUpdateRate, pRevisedUpdateRate, pActive, pTimeBias, pPercentDeadband, pLCID,
                         phClientGroup);
    });
}

HRESULT COPCGroup::ClientSetName(LPCWSTR szName)
{
    return EntryWrapper(u"IOPCGroupStateMgt::SetName", [&] { return _SetName(szName); });
}

HRESULT COPCGroup::CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk)
{
    return EntryWrapper(u"IOPCGroupStateMgt::CloneGroup", [&] { return _CloneGroup(szName, riid, ppUnk); });
}

HRESULT COPCGroup::SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime)
{
    return EntryWrapper(u"IOPCGroupStateMgt2::SetKeepAlive",
                        [&] { return _SetKeepAlive(dwKeepAliveTime, pdwRevisedKeepAliveTime); });
}

HRESULT COPCGroup::GetKeepAlive(DWORD* pdwKeepAliveTime)
{
    return EntryWrapper(u"IOPCGroupStateMgt2::GetKeepAlive", [&] { return _GetKeepAlive(pdwKeepAliveTime); });
}

// ---- Private-interface forms of client operations -------------------------------------------------

HRESULT COPCGroup::Read(OPCDATASOURCE source, DWORD count, const OPCHANDLE* serverHandles, OPCITEMSTATE** itemValues,
                        HRESULT** errors)
{
    return _Read(source, count, serverHandles, itemValues, errors);
}

// Differs from the client's RemoveItems only in the const handles. On a COPCGroup, a call with a
// non-const handle pointer picks the traced client form, so internal code needs a const pointer or
// the IOPCInternalGroup interface to land here.
HRESULT COPCGroup::RemoveItems(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors)
{
    return _RemoveItems(count, serverHandles, errors);
}

// ---- Connection points and renaming ----------------------------------------------------------------

HRESULT COPCGroup::_EnumConnectionPoints(IEnumConnectionPoints** ppEnum)
{
    // Counted before the checks, so calls that are then refused show up in the statistics too.
    CountCall(kStatEnumConnectionPoints);
    zrl::CriticalSectionLock lock(m_stateCs);
    // Interface pointers obtained before the removal stay callable, so the flag has to be tested
    // here as well as in QueryInterface. The state lock keeps SetRemoved from finishing between
    // this test and the forwarded call.
    if (m_removed.load())
        return E_FAIL;
    if (!m_runtimeConnectionPoints)
        return E_FAIL;
    return m_runtimeConnectionPoints->EnumConnectionPoints(ppEnum);
}

// The connection point comes from the runtime group, so a callback that the client registers is
// held there and not by this object. A group that is removed or has no runtime group answers
// E_FAIL for whatever interface is asked.
HRESULT COPCGroup::_FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP)
{
    CountCall(kStatFindConnectionPoint);
    zrl::CriticalSectionLock lock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    if (!m_runtimeConnectionPoints)
        return E_FAIL;
    return m_runtimeConnectionPoints->FindConnectionPoint(riid, ppCP);
}
