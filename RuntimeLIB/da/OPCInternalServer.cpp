/*
 * Implements the DA server object: joining a component, holding its configuration and browse
 * position, and passing the client's calls on. FinalConstruct binds the component, attaches
 * configuration and namespace, stores the runtime and then registers the object with the DA
 * component; FinalRelease undoes this, starting with the registration. The links to runtime,
 * configuration and namespace are shared by later calls and replaced under m_linkCs, while browse
 * position, groups and update time have locks of their own. The interface methods hand a lambda to
 * EntryWrapper together with the method's name, and an inner method does the work.
 */
#include "RuntimeLIB/da/OPCInternalServer.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCHandleRegistry.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"

#include <new>

namespace {

// Counter indexes of the server object's calls in the DA statistics.
enum : DWORD
{
    kStatAddGroup = 0,
    kStatGetErrorString = 1,
};

} // namespace

HRESULT CreateInternalServerObject(IOPCServer** server)
{
    // The cast to void** hides the type from the compiler, so the interface ID must name the type
    // that server points to.
    return zrl::CreateComInstance<COPCInternalServer>(nullptr, IOPCServer::kIID, reinterpret_cast<void**>(server));
}

LONG COPCInternalServer::GetLiveCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountInternalServer, &live, &total);
    return live;
}

LONG COPCInternalServer::GetCreatedCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountInternalServer, &live, &total);
    return total;
}

COPCInternalServer::COPCInternalServer() {}

COPCInternalServer::~COPCInternalServer() {}

void COPCInternalServer::CountCall(DWORD index) noexcept
{
    // Without a DA component, as before BindComponent has run, the call is simply not counted.
    if (m_daComponent)
        m_daComponent->IncrementCounter(index);
}

// ---- Joining ------------------------------------------------------------------------------------

HRESULT COPCInternalServer::FinalConstruct() noexcept
{
    return EntryWrapper(u"COPCInternalServer::FinalConstruct", [&] { return ConnectToComponent(); });
}

HRESULT COPCInternalServer::GetComponentId(DWORD* id)
{
    if (id == nullptr)
        return E_INVALIDARG;
    *id = 0;
    return S_OK;
}

// No other thread reaches the object before it is registered; binding the component may
// initialise it, which calls the DA component: no lock of this object is held meanwhile.
HRESULT COPCInternalServer::ConnectToComponent()
{
    // The order matters: BindComponent sets m_serverComponent, from which the configuration and
    // the runtime are then fetched. A failure returns at once and leaves the earlier steps in
    // place, so FinalRelease checks how far the joining got.
    HRESULT hr = GetComponentId(&m_componentId);
    if (FAILED(hr))
        return hr;
    hr = BindComponent();
    if (FAILED(hr))
        return hr;
    hr = AttachConfiguration();
    if (FAILED(hr))
        return hr;
    {
        zrl::ComPtr<IOPCRuntime> runtime;
        hr = m_serverComponent->GetRuntime(&runtime);
        if (FAILED(hr))
            return hr;
        zrl::CriticalSectionLock linkLock(m_linkCs);
        m_runtime = runtime;
    }
    if (!m_daComponent)
        return E_NOINTERFACE;
    // Registration comes after the links are set, because from here on other threads can reach the
    // object.
    hr = m_daComponent->RegisterServer(this);
    if (FAILED(hr))
        return hr;
    // FinalRelease unregisters only when this is set, so it must follow a successful
    // RegisterServer.
    m_registered = true;
    SetComponent(kServerKindDA);
    {
        // The object is reachable by now, so even this first value needs the lock.
        zrl::CriticalSectionLock groupLock(m_groupCs);
        m_groupNameCounter = 1;
    }
    return S_OK;
}

// Gets the component in one of two ways. With m_acquire set, the object becomes a user of it and
// UnbindComponent has to give that use back; otherwise it merely looks the component up. Both ways
// end with the DA subcomponent in sub.
HRESULT COPCInternalServer::BindComponent()
{
    COPCComponentHost* host = COPCComponentHost::GetInstance();
    if (host == nullptr)
        return E_FAIL;
    zrl::ComPtr<IOPCComponent> sub;
    HRESULT hr = S_OK;
    if (m_acquire != 0) {
        hr = host->AcquireComponent(m_componentId, &m_serverComponent, kUserKindDA, &sub);
        if (FAILED(hr)) {
            // A failed acquisition holds no user: nothing to release later.
            m_serverComponent.Release();
            // Cleared so that UnbindComponent does not return a use that was not granted.
            m_acquire = 0;
            return hr;
        }
    } else {
        hr = host->GetComponent(m_componentId, &m_serverComponent);
        if (FAILED(hr))
            return hr;
        hr = m_serverComponent->GetSubComponent(kUserKindDA, &sub);
        if (FAILED(hr))
            return hr;
    }
    // If the subcomponent lacks the interface, m_daComponent stays empty and the call still
    // succeeds; ConnectToComponent turns that into E_NOINTERFACE.
    if (sub)
        sub.As(m_daComponent);
    SetDAStatistics(m_daComponent.Get());
    SetServerComponent(m_serverComponent.Get());
    return S_OK;
}

HRESULT COPCInternalServer::AttachConfiguration()
{
    // SetConfiguration takes m_cs again while it is held here, so the lock has to be re-entrant.
    zrl::CriticalSectionLock lock(m_cs);
    zrl::ComPtr<IOPCConfiguration> store;
    const HRESULT hr = m_serverComponent->GetConfiguration(&store);
    if (FAILED(hr))
        return hr;
    return SetConfiguration(store.Get());
}

HRESULT COPCInternalServer::SetConfiguration(IOPCConfiguration* configuration)
{
    if (configuration == nullptr)
        return E_INVALIDARG;
    // Locks are nested in this order: m_cs, m_browseCs, then m_linkCs or m_groupCs, which are not
    // held together here.
    zrl::CriticalSectionLock lock(m_cs);
    zrl::CriticalSectionLock browseLock(m_browseCs);
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    // Namespace and organization are fetched before anything is changed, so if either fails the
    // previous configuration stays in use.
    HRESULT hr = configuration->GetNameSpace(&nameSpace);
    if (FAILED(hr))
        return hr;
    if (!nameSpace)
        return E_FAIL;
    OPCNAMESPACETYPE organization = OPC_NS_HIERARCHIAL;
    hr = nameSpace->QueryOrganization(&organization);
    if (FAILED(hr))
        return hr;
    // Must come before the swap: the branch handles belong to the old namespace and are given back
    // through m_nameSpace, which still points to it.
    ResetBrowsePosition();
    zrl::ComPtr<IPersistFile> persist;
    // File persistence is optional: if the configuration does not offer it, persist stays empty
    // and m_persist becomes empty with the swap.
    configuration->QueryInterface(IPersistFile::kIID, persist.ReleaseAndGetVoidAddress());
    // The names fit only after the swap: until then these hold the new objects, afterwards the old
    // ones. The old references are thus dropped at the end of the method, when m_linkCs is no
    // longer held.
    zrl::ComPtr<IOPCConfiguration> previousStore(configuration);
    zrl::ComPtr<IOPCNameSpaceInternal> previousNameSpace(nameSpace);
    {
        zrl::CriticalSectionLock linkLock(m_linkCs);
        m_configuration.Swap(previousStore);
        m_persist.Swap(persist);
        m_nameSpace.Swap(previousNameSpace);
        m_organization = organization;
    }

    // The position starts with the root, so its depth is 1 afterwards. A failure from this point
    // on leaves the new configuration in place with an empty position.
    COPCBranchHandle* root = nullptr;
    hr = m_nameSpace->GetRootHandle(&root);
    if (FAILED(hr))
        return hr;
    try {
        m_browsePosition.push_back(root);
    } catch (const std::bad_alloc&) {
        m_nameSpace->ReleaseBranchHandle(root);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    zrl::CriticalSectionLock groupLock(m_groupCs);
    // m_groupCs keeps the map from changing while each group is told; what a group answers does
    // not affect the result.
    for (auto& [name, group] : m_groups)
        group->AttachConfiguration(configuration);
    return S_OK;
}

// The caller holds m_browseCs. Handles can be returned only to a namespace, so m_nameSpace must
// still be the one they came from; with none set, the lists are just emptied.
void COPCInternalServer::ResetBrowsePosition() noexcept
{
    if (m_nameSpace) {
        for (COPCBranchHandle* handle : m_browsePosition)
            m_nameSpace->ReleaseBranchHandle(handle);
        for (COPCBranchHandle* handle : m_retired)
            m_nameSpace->ReleaseBranchHandle(handle);
    }
    m_browsePosition.clear();
    m_retired.clear();
}

size_t COPCInternalServer::GetBrowseDepth()
{
    zrl::CriticalSectionLock lock(m_browseCs);
    return m_browsePosition.size();
}

// ---- Teardown ---------------------------------------------------------------------------------

void COPCInternalServer::FinalRelease() noexcept
{
    // Unregistering comes first, so the DA component is told before the object is taken apart.
    if (m_daComponent && m_registered)
        m_daComponent->UnregisterServer(this);
    m_registered = false;

    std::map<std::u16string, zrl::ComPtr<IOPCInternalGroup>> groups;
    {
        // The map is moved out so that detaching and releasing the groups, which call into other
        // objects, run without m_groupCs.
        zrl::CriticalSectionLock lock(m_groupCs);
        groups.swap(m_groups);
    }
    for (auto& [name, group] : groups) {
        OPCHANDLE handle = 0;
        // Takes over the registry's reference, which is then dropped at the end of the pass, after
        // DetachGroup and outside the registry's lock.
        zrl::ComPtr<IOPCInternalGroup> registered;
        if (SUCCEEDED(group->GetServerHandle(&handle)))
            GetServerGroupRegistry().Remove(handle, registered);
        DetachGroup(group.Get());
    }
    groups.clear();

    {
        // Has to happen before m_nameSpace is moved away below, since the branch handles are
        // returned through it.
        zrl::CriticalSectionLock lock(m_browseCs);
        ResetBrowsePosition();
    }
    zrl::ComPtr<IOPCRuntime> runtime;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    {
        zrl::CriticalSectionLock lock(m_linkCs);
        // Moved out under the lock and released after it, so no foreign code runs while m_linkCs
        // is held.
        runtime = std::move(m_runtime);
        nameSpace = std::move(m_nameSpace);
    }
    runtime.Release();
    nameSpace.Release();
    UnbindComponent();
    zrl::ComPtr<IPersistFile> persist;
    zrl::ComPtr<IOPCConfiguration> configuration;
    {
        zrl::CriticalSectionLock lock(m_linkCs);
        // These two are released when the locals go out of scope, after UnadviseAll.
        persist = std::move(m_persist);
        configuration = std::move(m_configuration);
    }
    m_shutdown.UnadviseAll();
}

void COPCInternalServer::UnbindComponent() noexcept
{
    // An acquired component is returned to the host with the same ID, kind and subcomponent that
    // BindComponent got; the member pointers stay set until the object is destroyed.
    if (m_acquire != 0) {
        if (m_serverComponent) {
            zrl::ComPtr<IOPCComponent> sub;
            if (m_daComponent)
                m_daComponent.As(sub);
            if (COPCComponentHost* host = COPCComponentHost::GetInstance())
                host->ReleaseComponent(m_componentId, m_serverComponent.Get(), kUserKindDA, sub.Get());
        }
        return;
    }
    // SetDAStatistics and SetServerComponent were given plain pointers in BindComponent, so they
    // are reset before the references behind them are dropped.
    SetDAStatistics(nullptr);
    SetServerComponent(nullptr);
    m_daComponent.Release();
    m_serverComponent.Release();
}

// ---- IOPCInternalServer getters and small operations -------------------------------------------

HRESULT COPCInternalServer::GetNameSpace(IOPCNameSpaceInternal** nameSpace)
{
    // Copied under the lock, so SetConfiguration cannot swap the pointer halfway; the caller gets
    // a reference of its own. The next three getters work the same way.
    zrl::CriticalSectionLock lock(m_linkCs);
    return m_nameSpace.CopyTo(nameSpace);
}

HRESULT COPCInternalServer::GetConfiguration(IOPCConfiguration** configuration)
{
    zrl::CriticalSectionLock lock(m_linkCs);
    return m_configuration.CopyTo(configuration);
}

HRESULT COPCInternalServer::GetRuntime(IOPCRuntime** runtime)
{
    zrl::CriticalSectionLock lock(m_linkCs);
    return m_runtime.CopyTo(runtime);
}

HRESULT COPCInternalServer::GetServerComponent(IOPCServerComponent** component)
{
    zrl::CriticalSectionLock lock(m_linkCs);
    return m_serverComponent.CopyTo(component);
}

HRESULT COPCInternalServer::OnGroupReleased(IOPCInternalGroup*)
{
    return S_OK;
}

HRESULT COPCInternalServer::SetLastUpdateTime(const FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    // A FILETIME has two halves; the lock keeps GetLastUpdateTime from seeing one old and one new.
    zrl::CriticalSectionLock lock(m_updateCs);
    m_lastUpdate = *time;
    return S_OK;
}

HRESULT COPCInternalServer::GetLastUpdateTime(FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_updateCs);
    *time = m_lastUpdate;
    return S_OK;
}

// ---- Entry points -------------------------------------------------------------------------------

HRESULT COPCInternalServer::AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                                     LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                                     DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk)
{
    // The lambda captures by reference, so EntryWrapper has to run it before it returns. The same
    // holds for the entry points below.
    return EntryWrapper(u"IOPCServer::AddGroup", [&] {
        return AddGroupForClient(szName, bActive, dwRequestedUpdateRate, hClientGroup, pTimeBias, pPercentDeadband,
                                 dwLCID, phServerGroup, pRevisedUpdateRate, riid, ppUnk);
    });
}

HRESULT COPCInternalServer::AddGroupForClient(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate,
                                              OPCHANDLE hClientGroup, LONG* pTimeBias, FLOAT* pPercentDeadband,
                                              DWORD dwLCID, OPCHANDLE* phServerGroup, DWORD* pRevisedUpdateRate,
                                              REFIID riid, IUnknown** ppUnk)
{
    CountCall(kStatAddGroup);
    return _AddGroup(szName, bActive, TRUE, dwRequestedUpdateRate, hClientGroup, pTimeBias, pPercentDeadband, dwLCID,
                     phServerGroup, pRevisedUpdateRate, riid, ppUnk);
}

HRESULT COPCInternalServer::GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString)
{
    return EntryWrapper(u"IOPCServer::GetErrorString", [&] { return FormatSystemError(dwError, dwLocale, ppString); });
}

HRESULT COPCInternalServer::FormatSystemError(HRESULT code, LCID locale, LPWSTR* text)
{
    CountCall(kStatGetErrorString);
    // The qualified name is needed: without it the method would call itself.
    return COPCServer::FormatSystemError(code, locale, text);
}

HRESULT COPCInternalServer::_SetLocaleID(LCID locale)
{
    const HRESULT hr = COPCServer::_SetLocaleID(locale);
    // Only S_OK records the locale; another success code leaves the old one. The store is atomic,
    // so readers need no lock.
    if (hr == S_OK)
        m_clientLocale.store(locale);
    return hr;
}

bool COPCInternalServer::IsServerFailed()
{
    // A missing DA component or a failed state query counts as not failed; only a reported
    // OPC_STATUS_FAILED gives true.
    OPCSERVERSTATE state = OPC_STATUS_RUNNING;
    return m_daComponent && SUCCEEDED(m_daComponent->GetServerState(&state)) && state == OPC_STATUS_FAILED;
}

HRESULT COPCInternalServer::GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk)
{
    return EntryWrapper(u"IOPCServer::GetGroupByName", [&] { return _GetGroupByName(szName, riid, ppUnk); });
}

HRESULT COPCInternalServer::GetStatus(OPCSERVERSTATUS** ppServerStatus)
{
    return EntryWrapper(u"IOPCServer::GetStatus", [&] { return _GetStatus(ppServerStatus); });
}

HRESULT COPCInternalServer::RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce)
{
    return EntryWrapper(u"IOPCServer::RemoveGroup", [&] { return _RemoveGroup(hServerGroup, bForce); });
}

HRESULT COPCInternalServer::CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk)
{
    return EntryWrapper(u"IOPCServer::CreateGroupEnumerator",
                        [&] { return _CreateGroupEnumerator(dwScope, riid, ppUnk); });
}

HRESULT COPCInternalServer::QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType)
{
    return EntryWrapper(u"IOPCBrowseServerAddressSpace::QueryOrganization",
                        [&] { return _QueryOrganization(pNameSpaceType); });
}

HRESULT COPCInternalServer::ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString)
{
    return EntryWrapper(u"IOPCBrowseServerAddressSpace::ChangeBrowsePosition",
                        [&] { return _ChangeBrowsePosition(dwBrowseDirection, szString); });
}

HRESULT COPCInternalServer::BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                             VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                             IEnumString** ppIEnumString)
{
    return EntryWrapper(u"IOPCBrowseServerAddressSpace::BrowseOPCItemIDs", [&] {
        return _BrowseOPCItemIDs(dwBrowseFilterType, szFilterCriteria, vtDataTypeFilter, dwAccessRightsFilter,
                                 ppIEnumString);
    });
}

HRESULT COPCInternalServer::GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID)
{
    // As usual in COM, the client frees the returned string with CoTaskMemFree.
    return EntryWrapper(u"IOPCBrowseServerAddressSpace::GetItemID",
                        [&] { return _GetItemIDCoTaskMem(szItemDataID, szItemID); });
}

HRESULT COPCInternalServer::BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString)
{
    return EntryWrapper(u"IOPCBrowseServerAddressSpace::BrowseAccessPaths",
                        [&] { return _BrowseAccessPaths(szItemID, ppIEnumString); });
}

HRESULT COPCInternalServer::GetClassID(CLSID* pClassID)
{
    return EntryWrapper(u"IPersist::GetClassID", [&] { return _GetClassID(pClassID); });
}

HRESULT COPCInternalServer::IsDirty()
{
    // For IPersistFile S_OK means changed and S_FALSE unchanged, so callers must compare with S_OK
    // and not use SUCCEEDED.
    return EntryWrapper(u"IPersistFile::IsDirty", [&] { return _IsDirty(); });
}

HRESULT COPCInternalServer::Load(LPCOLESTR pszFileName, DWORD dwMode)
{
    return EntryWrapper(u"IPersistFile::Load", [&] { return _Load(pszFileName, dwMode); });
}

HRESULT COPCInternalServer::Save(LPCOLESTR pszFileName, BOOL fRemember)
{
    return EntryWrapper(u"IPersistFile::Save", [&] { return _Save(pszFileName, fRemember); });
}

HRESULT COPCInternalServer::SaveCompleted(LPCOLESTR pszFileName)
{
    return EntryWrapper(u"IPersistFile::SaveCompleted", [&] { return _SaveCompleted(pszFileName); });
}

HRESULT COPCInternalServer::GetCurFile(LPOLESTR* ppszFileName)
{
    return EntryWrapper(u"IPersistFile::GetCurFile", [&] { return _GetCurFile(ppszFileName); });
}

HRESULT COPCInternalServer::QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                                     LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes)
{
    return EntryWrapper(u"IOPCItemProperties::QueryAvailableProperties", [&] {
        return _QueryAvailableProperties(szItemID, pdwCount, ppPropertyIDs, ppDescriptions, ppvtDataTypes);
    });
}

HRESULT COPCInternalServer::GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                              HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemProperties::GetItemProperties",
                        [&] { return _GetItemProperties(szItemID, dwCount, pdwPropertyIDs, ppvData, ppErrors); });
}

HRESULT COPCInternalServer::LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs,
                                          LPWSTR** ppszNewItemIDs, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemProperties::LookupItemIDs",
                        [&] { return _LookupItemIDs(szItemID, dwCount, pdwPropertyIDs, ppszNewItemIDs, ppErrors); });
}

HRESULT COPCInternalServer::GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                          DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                          OPCITEMPROPERTIES** ppItemProperties)
{
    return EntryWrapper(u"IOPCBrowse::GetProperties", [&] {
        return _GetProperties(dwItemCount, pszItemIDs, bReturnPropertyValues, dwPropertyCount, pdwPropertyIDs,
                              ppItemProperties);
    });
}

HRESULT COPCInternalServer::Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                                   OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                                   BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                                   DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                                   OPCBROWSEELEMENT** ppBrowseElements)
{
    return EntryWrapper(u"IOPCBrowse::Browse", [&] {
        return _Browse(szItemID, pszContinuationPoint, dwMaxElementsReturned, dwBrowseFilter, szElementNameFilter,
                       szVendorFilter, bReturnAllProperties, bReturnPropertyValues, dwPropertyCount, pdwPropertyIDs,
                       pbMoreElements, pdwCount, ppBrowseElements);
    });
}

HRESULT COPCInternalServer::Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                 WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors)
{
    // Addresses items by ID, so the client needs no group or server handle for it.
    return EntryWrapper(u"IOPCItemIO::Read", [&] {
        return _Read(dwCount, pszItemIDs, pdwMaxAge, ppvValues, ppwQualities, ppftTimeStamps, ppErrors);
    });
}

HRESULT COPCInternalServer::WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors)
{
    return EntryWrapper(u"IOPCItemIO::WriteVQT", [&] { return _WriteVQT(dwCount, pszItemIDs, pItemVQT, ppErrors); });
}
