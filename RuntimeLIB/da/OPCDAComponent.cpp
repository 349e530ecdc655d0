/*
 * Runs the Data Access side of the server: it passes configuration, shutdown and disconnection on
 * to the registered server objects, keeps public groups by name, and holds the rate limits and
 * call counters. OnStart copies the poll settings and schedules a task that walks the address
 * space, sorts polled items into public groups named after their rate, then instantiates those
 * groups on an internal server. OnStop undoes this and lets the store go. The object lock m_cs is
 * re-entrant, which the nested calls rely on, while the counters have a lock of their own.
 */
#include "RuntimeLIB/da/OPCDAComponent.h"

#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/da/OPCInternalServer.h"
#include "RuntimeLIB/da/OPCPublicGroupDef.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/activation.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <cstdio>
#include <new>
#include <vector>

namespace {

// Tested as a single bit, so flags of 0x6 mark a branch as polled and flags of 0x3 do not.
constexpr DWORD kBranchPolledFlag = 0x4;
// Read as VT_BOOL; an item that has it overrides the component-wide switch m_backgroundPoll in
// either direction.
constexpr DWORD kPropertyBackgroundPoll = 5006;
// Read as VT_UI4 in milliseconds; an item without it, or with 0, takes m_backgroundPollRate.
constexpr DWORD kPropertyBackgroundPollRate = 5007;
constexpr LCID kPropertyLocale = 0x800;

} // namespace

HRESULT CreateDAComponent(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCDAComponent>(outer, riid, ppv);
}

COPCDAComponent::COPCDAComponent()
{
    // Also stamps m_resetTime, so GetResetTime has a real time to report before any client resets
    // the counters.
    ResetCounters();
}

COPCDAComponent::~COPCDAComponent() {}

// The maps and the internal server are moved into locals that outlive the lock's block, so their
// references are dropped after m_cs is free. Destroying them can run code of other objects, which
// should not happen under this lock. m_servers holds plain pointers, so clearing it releases
// nothing.
void COPCDAComponent::FinalRelease() noexcept
{
    std::map<std::u16string, zrl::ComPtr<IOPCPublicGroupDef>> publicGroups;
    std::map<std::u16string, zrl::ComPtr<IOPCItemMgt>> groups;
    zrl::ComPtr<IOPCServer> internalServer;
    {
        zrl::CriticalSectionLock lock(m_cs);
        publicGroups.swap(m_publicGroups);
        groups.swap(m_backgroundGroups);
        internalServer = std::move(m_internalServer);
        ReleaseRoot();
        m_nameSpace.Release();
        m_servers.clear();
    }
}

// The root handle can only be given back to the store that issued it. Callers must therefore call
// this before they release or replace m_nameSpace; the handle is null afterwards, so a second call
// does nothing.
void COPCDAComponent::ReleaseRoot() noexcept
{
    if (m_root != nullptr && m_nameSpace)
        m_nameSpace->ReleaseBranchHandle(m_root);
    m_root = nullptr;
}

// ---- Configuration, start and stop ----------------------------------------------------------

HRESULT COPCDAComponent::SetConfiguration(IOPCConfiguration* configuration)
{
    zrl::CriticalSectionLock lock(m_cs);
    COPCComponent::SetConfiguration(configuration);
    // The old store is let go before the new one is looked at. After a null configuration or any
    // failure below, the component therefore has no store and no root, and a scan returns E_FAIL
    // until one is set.
    ReleaseRoot();
    m_nameSpace.Release();
    if (configuration == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    HRESULT hr = configuration->GetNameSpace(&nameSpace);
    if (FAILED(hr))
        return hr;
    if (!nameSpace)
        return E_FAIL;
    COPCBranchHandle* root = nullptr;
    hr = nameSpace->GetRootHandle(&root);
    if (FAILED(hr))
        return hr;
    // Store and root are installed together, and only once both were obtained, so a non-null
    // m_root belongs to the current m_nameSpace.
    m_nameSpace = nameSpace;
    m_root = root;

    // A server object that goes away meanwhile leaves the registry under this lock (re-entrantly
    // when it is released by the call itself), so each is checked again before it is called.
    const std::vector<IOPCInternalServer*> servers(m_servers.begin(), m_servers.end());
    bool failed = false;
    // One server's failure does not keep the others from getting the configuration. It only turns
    // the result into S_FALSE, since the component itself already uses the new store.
    for (IOPCInternalServer* server : servers) {
        if (m_servers.count(server) == 0)
            continue;
        if (FAILED(server->SetConfiguration(configuration)))
            failed = true;
    }
    return failed ? S_FALSE : S_OK;
}

// Each limit is replaced only when the host answers exactly S_OK; otherwise it keeps its earlier
// value. With MinUpdateRate set to 100 and no DefaultUpdateRate, a fresh component ends up with
// 100 and 50. Without a host nothing changes and the call still succeeds.
HRESULT COPCDAComponent::ReadSettings()
{
    IOPCServerComponent* host = GetHost();
    if (host == nullptr)
        return S_OK;
    DWORD minRate = 0;
    DWORD defaultRate = 0;
    const bool haveMin = host->GetDwordSetting(u"MinUpdateRate", &minRate) == S_OK;
    const bool haveDefault = host->GetDwordSetting(u"DefaultUpdateRate", &defaultRate) == S_OK;
    if (haveMin)
        m_minUpdateRate.store(minRate);
    if (haveDefault)
        m_defaultUpdateRate.store(defaultRate);
    return S_OK;
}

// Does nothing here; a derived class can override it to act after the base component has started
// and before polling is scheduled. A failure returned from it ends the start.
HRESULT COPCDAComponent::PrepareStart()
{
    return S_OK;
}

HRESULT COPCDAComponent::OnStart()
{
    // These values stand when there is no host or when it leaves them untouched: no polling, and a
    // rate of 500 ms. The host is asked before m_cs is taken.
    BOOL poll = FALSE;
    DWORD pollRate = 500;
    if (IOPCServerComponent* host = GetHost()) {
        host->GetBackgroundPoll(&poll);
        host->GetBackgroundPollRate(&pollRate);
    }
    {
        zrl::CriticalSectionLock lock(m_cs);
        m_backgroundPoll = poll;
        m_backgroundPollRate = pollRate;
        // A start after a stop without a new configuration walks the store it still has.
        if (!m_nameSpace && GetConfiguration() != nullptr) {
            zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
            COPCBranchHandle* root = nullptr;
            // A failure here does not stop the start. The component then runs without a store, and
            // the set-up task, if polling is on, gets E_FAIL from ScanAddressSpace and releases
            // its work.
            if (SUCCEEDED(GetConfiguration()->GetNameSpace(&nameSpace)) && nameSpace &&
                SUCCEEDED(nameSpace->GetRootHandle(&root))) {
                m_nameSpace = nameSpace;
                m_root = root;
            }
        }
    }
    HRESULT hr = COPCComponent::OnStart();
    if (FAILED(hr))
        return hr;
    hr = PrepareStart();
    if (FAILED(hr))
        return hr;
    // Comes last because it reads the switch stored above and schedules a scan that needs the
    // store. S_FALSE, for polling switched off, counts as success.
    hr = StartBackgroundPolling();
    if (FAILED(hr))
        return hr;
    return S_OK;
}

HRESULT COPCDAComponent::OnStop()
{
    // AddPublicGroup refuses a name that is already there, so the definitions of the last scan
    // have to go before a later start can scan again and create the same names.
    ClearPublicGroups();
    StopBackgroundPolling();
    {
        // Polling is stopped by now: a set-up task that still runs finds its id cleared and
        // returns before it touches the store or the root.
        zrl::CriticalSectionLock lock(m_cs);
        ReleaseRoot();
        m_nameSpace.Release();
    }
    return COPCComponent::OnStop();
}

HRESULT COPCDAComponent::ClearPublicGroups()
{
    // Declared before the lock and so destroyed after it: the definitions are released once m_cs
    // is free.
    std::map<std::u16string, zrl::ComPtr<IOPCPublicGroupDef>> groups;
    zrl::CriticalSectionLock lock(m_cs);
    groups.swap(m_publicGroups);
    return S_OK;
}

// ---- Shutdown ---------------------------------------------------------------------------------

HRESULT COPCDAComponent::NotifyShutdown(LPCWSTR reason)
{
    zrl::CriticalSectionLock lock(m_cs);
    const std::vector<IOPCInternalServer*> servers(m_servers.begin(), m_servers.end());
    bool failed = false;
    for (IOPCInternalServer* server : servers) {
        if (m_servers.count(server) == 0)
            continue;
        // Servers are told one by one and a failure does not end the loop; S_FALSE reports that at
        // least one of them failed.
        if (FAILED(server->ShutdownClients(reason)))
            failed = true;
    }
    return failed ? S_FALSE : S_OK;
}

// Any result other than S_OK, success codes included, counts as a failure and gives S_FALSE, but
// the remaining servers are still disconnected.
HRESULT COPCDAComponent::DisconnectClients()
{
    // The internal server goes first, outside the object lock: its groups leave the runtime.
    StopBackgroundPolling();
    zrl::CriticalSectionLock lock(m_cs);
    const std::vector<IOPCInternalServer*> servers(m_servers.begin(), m_servers.end());
    bool failed = false;
    for (IOPCInternalServer* server : servers) {
        if (m_servers.count(server) == 0)
            continue;
        if (server->DisconnectGroups() != S_OK)
            failed = true;
        // DisconnectGroups can lead to the server's destruction and so to its removal from the
        // registry. The pointer is not counted, so it has to be looked up again before it is used
        // a second time.
        if (m_servers.count(server) == 0)
            continue;
        if (CoDisconnectObject(server, 0) != S_OK)
            failed = true;
    }
    return failed ? S_FALSE : S_OK;
}

// ---- IOPCDAComponent ---------------------------------------------------------------------------

HRESULT COPCDAComponent::CreateServer(IOPCServer** server)
{
    return CountOutOfMemory(CreateInternalServerObject(server));
}

HRESULT COPCDAComponent::GetBandwidth(DWORD* bandwidth)
{
    if (bandwidth == nullptr)
        return E_INVALIDARG;
    IOPCServerComponent* host = GetHost();
    return host != nullptr ? host->GetBandwidth(bandwidth) : E_FAIL;
}

HRESULT COPCDAComponent::GetTimeBias(LONG* bias)
{
    if (bias == nullptr)
        return E_INVALIDARG;
    return GetTimeZoneBias(bias) ? S_OK : E_FAIL;
}

HRESULT COPCDAComponent::GetServerState(OPCSERVERSTATE* state)
{
    if (state == nullptr)
        return E_INVALIDARG;
    IOPCServerComponent* host = GetHost();
    return host != nullptr ? host->GetServerState(state) : E_FAIL;
}

// The registry keeps the plain pointer without a reference, so a server must unregister before it
// is destroyed. Registering the same server twice leaves one entry.
HRESULT COPCDAComponent::RegisterServer(IOPCInternalServer* server)
{
    if (server == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    try {
        m_servers.insert(server);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Waits for m_cs, and so for a configuration, shutdown or disconnection loop running on another
// thread. A server that is not registered, null included, gives E_INVALIDARG.
HRESULT COPCDAComponent::UnregisterServer(IOPCInternalServer* server)
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_servers.erase(server) == 0 ? E_INVALIDARG : S_OK;
}

// The name is read once, here, and becomes the key; renaming the definition later does not move
// it. A null name is stored as the empty string, which is also how the lookups treat null. A name
// already present gives OPC_E_DUPLICATENAME and leaves the existing entry alone.
HRESULT COPCDAComponent::AddPublicGroup(IOPCPublicGroupDef* definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    LPWSTR rawName = nullptr;
    const HRESULT hr = definition->GetName(&rawName);
    if (FAILED(hr))
        return hr;
    try {
        std::u16string name = rawName != nullptr ? CoTaskMemToWString(rawName) : std::u16string();
        if (m_publicGroups.count(name) != 0)
            return OPC_E_DUPLICATENAME;
        m_publicGroups.emplace(std::move(name), zrl::ComPtr<IOPCPublicGroupDef>(definition));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCDAComponent::RemovePublicGroup(LPCWSTR name)
{
    // Outlives the lock below, so what may be the last reference to the definition is dropped
    // outside m_cs.
    zrl::ComPtr<IOPCPublicGroupDef> removed;
    zrl::CriticalSectionLock lock(m_cs);
    auto it = m_publicGroups.find(name != nullptr ? std::u16string(name) : std::u16string());
    if (it == m_publicGroups.end())
        return E_FAIL;
    BOOL removable = FALSE;
    const HRESULT hr = it->second->GetRemovable(&removable);
    if (FAILED(hr))
        return hr;
    // An unknown name and a definition that may not be removed both give E_FAIL. The
    // background-poll groups are of the second kind and leave through ClearPublicGroups or
    // FinalRelease.
    if (!removable)
        return E_FAIL;
    removed = std::move(it->second);
    m_publicGroups.erase(it);
    return S_OK;
}

HRESULT COPCDAComponent::GetPublicGroupByName(LPCWSTR name, IOPCPublicGroupDef** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    zrl::CriticalSectionLock lock(m_cs);
    auto it = m_publicGroups.find(name != nullptr ? std::u16string(name) : std::u16string());
    if (it == m_publicGroups.end())
        return E_FAIL;
    return it->second.CopyTo(definition);
}

HRESULT COPCDAComponent::GetMinUpdateRate(DWORD* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    *rate = m_minUpdateRate.load();
    return S_OK;
}

HRESULT COPCDAComponent::GetDefaultUpdateRate(DWORD* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    *rate = m_defaultUpdateRate.load();
    return S_OK;
}

// Stored as given, without a comparison with the default rate. The two limits are separate
// atomics, so a reader may see one new and one old value.
HRESULT COPCDAComponent::SetMinUpdateRate(DWORD rate)
{
    m_minUpdateRate.store(rate);
    return S_OK;
}

HRESULT COPCDAComponent::SetDefaultUpdateRate(DWORD rate)
{
    m_defaultUpdateRate.store(rate);
    return S_OK;
}

HRESULT COPCDAComponent::IncrementCounter(DWORD index)
{
    return AddToCounter(index, 1);
}

// The table counts in LONG, so an amount above 2147483647 is added as a negative number:
// 4294967295 adds -1.
HRESULT COPCDAComponent::AddToCounter(DWORD index, DWORD amount)
{
    zrl::CriticalSectionLock lock(m_counterLock);
    return m_counters.Add(index, static_cast<LONG>(amount));
}

// ---- IDispatch and IOPCDAStatistics -------------------------------------------------------------

HRESULT COPCDAComponent::GetTypeInfoCount(UINT* pctinfo)
{
    if (pctinfo == nullptr)
        return E_INVALIDARG;
    *pctinfo = 0;
    return S_OK;
}

HRESULT COPCDAComponent::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    // Cleared even though the call fails, so the caller is not left with an unset pointer to
    // release.
    if (ppTInfo != nullptr)
        *ppTInfo = nullptr;
    return E_NOTIMPL;
}

HRESULT COPCDAComponent::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*)
{
    return E_NOTIMPL;
}

HRESULT COPCDAComponent::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)
{
    return E_NOTIMPL;
}

// Counters and reset time change under one hold of the lock, so no increment can fall between
// them.
HRESULT COPCDAComponent::ResetCounters()
{
    zrl::CriticalSectionLock lock(m_counterLock);
    m_counters.Reset();
    GetCurrentFileTime(&m_resetTime);
    return S_OK;
}

HRESULT COPCDAComponent::GetCounter(DWORD index, DWORD* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    // The signed count is handed back as its unsigned bit pattern, so a stored -1 reads as
    // 4294967295. On failure the caller's value stays untouched.
    zrl::CriticalSectionLock lock(m_counterLock);
    LONG counted = 0;
    const HRESULT hr = m_counters.Get(index, &counted);
    if (FAILED(hr))
        return hr;
    *value = static_cast<DWORD>(counted);
    return S_OK;
}

HRESULT COPCDAComponent::GetResetTime(DATE* resetTime)
{
    if (resetTime == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_counterLock);
    return FileTimeToLocalDate(m_resetTime, resetTime) ? S_OK : E_FAIL;
}

// ---- Background polling -------------------------------------------------------------------------

HRESULT COPCDAComponent::StartBackgroundPolling()
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_backgroundPoll)
        return S_FALSE;
    COPCScheduler* scheduler = GetServerScheduler(kSchedulerFirst);
    if (scheduler == nullptr)
        return S_OK;
    DWORD id = 0;
    scheduler->Schedule(&COPCDAComponent::BackgroundPollTask, this, kZeroFileTime, 0, &id,
                        static_cast<IOPCDAComponent*>(this));
    m_setUpTaskId = id;
    return S_OK;
}

// Clearing the id under the lock settles the race with the set-up task. If the task gets the lock
// later, it sees 0 and does nothing; if it got there first, it has finished and
// ReleaseBackgroundPolling drops what it built. A repeated stop finds id 0 and nothing to release.
HRESULT COPCDAComponent::StopBackgroundPolling()
{
    DWORD id = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        if (!m_backgroundPoll)
            return S_FALSE;
        id = m_setUpTaskId;
        m_setUpTaskId = 0;
    }
    if (id != 0) {
        if (COPCScheduler* scheduler = GetServerScheduler(kSchedulerFirst))
            scheduler->Cancel(id, false);
    }
    ReleaseBackgroundPolling();
    return S_OK;
}

// Detaches groups and server under the lock and releases them outside it. The definitions stay in
// m_publicGroups.
HRESULT COPCDAComponent::ReleaseBackgroundPolling()
{
    std::map<std::u16string, zrl::ComPtr<IOPCItemMgt>> groups;
    zrl::ComPtr<IOPCServer> internalServer;
    {
        zrl::CriticalSectionLock lock(m_cs);
        groups.swap(m_backgroundGroups);
        internalServer = std::move(m_internalServer);
    }
    // The groups go before their server, whose destruction removes them.
    groups.clear();
    internalServer.Release();
    return S_OK;
}

// Has no caller to report to, so a failed set-up is rolled back here. S_FALSE from a stopped run
// is not a failure and releases nothing.
void COPCDAComponent::BackgroundPollTask(LPVOID context)
{
    auto* self = static_cast<COPCDAComponent*>(context);
    if (FAILED(self->SetUpBackgroundPolling()))
        self->ReleaseBackgroundPolling();
}

// Holds m_cs from the id check to the last group, so a stop cannot cut in halfway. The scan fills
// m_backgroundGroups with empty entries; the loop then instantiates the definition of the same
// name on the internal server and fills the entry in. An early return leaves a partial result for
// BackgroundPollTask to release.
HRESULT COPCDAComponent::SetUpBackgroundPolling()
{
    zrl::CriticalSectionLock lock(m_cs);
    // A stop that came between the scheduling and this run has the last word.
    if (m_setUpTaskId == 0)
        return S_FALSE;
    HRESULT hr = ScanAddressSpace();
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCServer> server;
    hr = CreateServer(&server);
    if (FAILED(hr))
        return hr;
    // Stored before the groups are made, so that a failure in the loop still lets
    // ReleaseBackgroundPolling find and release the server.
    m_internalServer = server;
    for (auto& [name, group] : m_backgroundGroups) {
        zrl::ComPtr<IOPCPublicGroupDef> definition;
        hr = GetPublicGroupByName(name.c_str(), &definition);
        if (FAILED(hr))
            return hr;
        OPCHANDLE serverGroup = 0;
        zrl::ComPtr<IUnknown> instance;
        hr = definition->Instantiate(server.Get(), &serverGroup, &instance);
        if (FAILED(hr))
            return hr;
        zrl::ComPtr<IOPCItemMgt> itemMgt;
        hr = instance.As(itemMgt);
        if (FAILED(hr))
            return hr;
        group = itemMgt;
    }
    return S_OK;
}

HRESULT COPCDAComponent::ScanAddressSpace()
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace || m_root == nullptr)
        return E_FAIL;
    return ScanBranch(m_root);
}

// Walks depth first, the branch's own leaves before its child branches. A branch without the
// polled flag ends the walk there, so nothing below it is polled even if an item asks for it. The
// first real failure ends the whole scan.
HRESULT COPCDAComponent::ScanBranch(COPCBranchHandle* branch)
{
    zrl::CriticalSectionLock lock(m_cs);
    BOOL polled = FALSE;
    HRESULT hr = IsBranchPolled(branch, &polled);
    if (FAILED(hr))
        return hr;
    if (!polled)
        return S_OK;

    COPCLeafHandle* leaf = nullptr;
    hr = m_nameSpace->GetFirstLeaf(branch, &leaf);
    while (SUCCEEDED(hr) && leaf != nullptr) {
        hr = ScanItem(leaf);
        if (FAILED(hr)) {
            m_nameSpace->ReleaseLeafHandle(leaf);
            return hr;
        }
        COPCLeafHandle* next = nullptr;
        // The next handle is derived from the current one, so the current one is released only
        // afterwards. Each handle obtained is released once, on the error path above as well.
        hr = m_nameSpace->GetNextLeaf(leaf, &next);
        m_nameSpace->ReleaseLeafHandle(leaf);
        leaf = SUCCEEDED(hr) ? next : nullptr;
    }
    // OPC_E_NS_NOMOREELEMENTS is the normal end of the list, or an empty list when it comes from
    // GetFirstLeaf, and the walk goes on to the child branches.
    if (FAILED(hr) && hr != OPC_E_NS_NOMOREELEMENTS)
        return hr;

    COPCBranchHandle* child = nullptr;
    hr = m_nameSpace->GetFirstBranch(branch, &child);
    while (SUCCEEDED(hr) && child != nullptr) {
        hr = ScanBranch(child);
        if (hr != S_OK) {
            m_nameSpace->ReleaseBranchHandle(child);
            return hr;
        }
        COPCBranchHandle* next = nullptr;
        hr = m_nameSpace->GetNextBranch(child, &next);
        m_nameSpace->ReleaseBranchHandle(child);
        child = SUCCEEDED(hr) ? next : nullptr;
    }
    if (hr == OPC_E_NS_NOMOREELEMENTS || SUCCEEDED(hr))
        return S_OK;
    return hr;
}

// Puts one polled leaf into the group for its rate; an item that is not polled is skipped with
// S_OK. Two items at 500 ms share one group, while an item at 1000 ms gets another.
HRESULT COPCDAComponent::ScanItem(COPCLeafHandle* leaf)
{
    zrl::CriticalSectionLock lock(m_cs);
    BOOL polled = FALSE;
    HRESULT hr = GetItemBackgroundPoll(leaf, &polled);
    if (FAILED(hr))
        return hr;
    if (!polled)
        return S_OK;
    DWORD rate = 0;
    hr = GetItemBackgroundPollRate(leaf, &rate);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCPublicGroupDef> definition;
    hr = GetBackgroundPollGroup(rate, &definition);
    if (FAILED(hr))
        return hr;
    zrl::TaskMemPtr<OLECHAR> itemID;
    hr = m_nameSpace->GetLeafItemID(m_root, leaf, itemID.put());
    if (FAILED(hr))
        return hr;
    hr = AddItemToGroup(definition.Get(), itemID.get());
    return FAILED(hr) ? hr : S_OK;
}

HRESULT COPCDAComponent::IsBranchPolled(COPCBranchHandle* branch, BOOL* polled)
{
    if (polled == nullptr)
        return E_INVALIDARG;
    *polled = FALSE;
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_nameSpace)
        return E_FAIL;
    DWORD flags = 0;
    const HRESULT hr = m_nameSpace->GetBranchFlags(branch, &flags);
    if (FAILED(hr))
        return hr;
    *polled = (flags & kBranchPolledFlag) != 0 ? TRUE : FALSE;
    return S_OK;
}

// S_OK with the property's value converted to `vt`; S_FALSE, value empty,
// when the item does not have the property or its value does not convert; else the failure.
HRESULT COPCDAComponent::ReadItemProperty(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE vt, VARIANT* value)
{
    // Done before any return, so the caller's variant can be cleared whatever the result.
    VariantInit(value);
    if (!m_nameSpace)
        return E_FAIL;
    zrl::UniqueVariant raw;
    HRESULT hr = m_nameSpace->GetLeafPropertyValue(leaf, propertyID, kPropertyLocale, raw.get());
    // A missing property is not an error: S_FALSE tells the two callers to keep the component-wide
    // value, while other failures end the scan.
    if (hr == OPC_E_INVALID_PID)
        return S_FALSE;
    if (FAILED(hr))
        return hr;
    hr = VariantChangeType(value, raw.get(), 0, vt);
    if (FAILED(hr)) {
        VariantClear(value);
        return S_FALSE;
    }
    return S_OK;
}

HRESULT COPCDAComponent::GetItemBackgroundPoll(COPCLeafHandle* leaf, BOOL* polled)
{
    if (polled == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    *polled = m_backgroundPoll;
    zrl::UniqueVariant value;
    const HRESULT hr = ReadItemProperty(leaf, kPropertyBackgroundPoll, VT_BOOL, value.get());
    if (FAILED(hr))
        return hr;
    // VARIANT_TRUE, sign-extended, is non-zero.
    if (hr == S_OK)
        *polled = static_cast<BOOL>(value->boolVal);
    return S_OK;
}

HRESULT COPCDAComponent::GetItemBackgroundPollRate(COPCLeafHandle* leaf, DWORD* rateMs)
{
    if (rateMs == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    *rateMs = m_backgroundPollRate;
    zrl::UniqueVariant value;
    const HRESULT hr = ReadItemProperty(leaf, kPropertyBackgroundPollRate, VT_UI4, value.get());
    if (FAILED(hr))
        return hr;
    // 0 keeps the default rate.
    if (hr == S_OK && value->ulVal != 0)
        *rateMs = value->ulVal;
    return S_OK;
}

HRESULT COPCDAComponent::MakeBackgroundPollName(std::u16string* name, DWORD rateMs)
{
    if (name == nullptr)
        return E_INVALIDARG;
    char text[40];
    // Padding to ten digits gives a rate one fixed name: 500 becomes $BackgroundPoll_0000000500.
    // The prefix takes 16 characters and the number at most 11, so with the terminator 28 of the
    // 40 bytes are enough.
    std::snprintf(text, sizeof text, "$BackgroundPoll_%010d", static_cast<int>(rateMs));
    try {
        *name = AnsiToWString(text);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

// Finds or creates the definition for a rate, with the generated name as the key in both maps. The
// first item with a rate creates it and later ones get the same definition. If another public
// group already uses the name, AddPublicGroup fails and so does the scan.
HRESULT COPCDAComponent::GetBackgroundPollGroup(DWORD rateMs, IOPCPublicGroupDef** definition)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    *definition = nullptr;
    zrl::CriticalSectionLock lock(m_cs);
    std::u16string name;
    HRESULT hr = MakeBackgroundPollName(&name, rateMs);
    if (FAILED(hr))
        return hr;
    if (m_backgroundGroups.count(name) == 0) {
        zrl::ComPtr<IOPCPublicGroupDef> created;
        hr = CountOutOfMemory(zrl::CreateComInstance<COPCPublicGroupDef>(nullptr, IOPCPublicGroupDef::kIID,
                                                                         reinterpret_cast<void**>(&created)));
        if (FAILED(hr))
            return hr;
        hr = created->SetName(name.c_str());
        if (FAILED(hr))
            return hr;
        // Keeps RemovePublicGroup from taking away a definition that the set-up task still has to
        // look up by name.
        created->SetRemovable(FALSE);
        hr = created->SetBackgroundPoll(TRUE);
        if (FAILED(hr))
            return hr;
        hr = AddPublicGroup(created.Get());
        if (FAILED(hr))
            return hr;
        try {
            // The empty entry tells SetUpBackgroundPolling which definitions to instantiate.
            m_backgroundGroups.emplace(name, nullptr);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    return GetPublicGroupByName(name.c_str(), definition);
}

// Only the item ID is set, with null taken as an empty one; the item's other settings stay as the
// new definition has them.
HRESULT COPCDAComponent::AddItemToGroup(IOPCPublicGroupDef* definition, LPCWSTR itemID)
{
    if (definition == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCPublicItemDef> item;
    HRESULT hr = CountOutOfMemory(
        zrl::CreateComInstance<COPCPublicItemDef>(nullptr, IOPCPublicItemDef::kIID, reinterpret_cast<void**>(&item)));
    if (FAILED(hr))
        return hr;
    hr = item->SetItemID(itemID != nullptr ? itemID : u"");
    if (FAILED(hr))
        return hr;
    return definition->AddItem(item.Get());
}

// ---- Diagnostics ---------------------------------------------------------------------------------

std::map<std::u16string, zrl::ComPtr<IOPCItemMgt>> COPCDAComponent::GetBackgroundPollGroups()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_backgroundGroups;
}

zrl::ComPtr<IOPCServer> COPCDAComponent::GetInternalServer()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_internalServer;
}

size_t COPCDAComponent::GetServerCount()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_servers.size();
}

// Non-zero from scheduling until a stop; it stays set after the task has run, so it does not show
// whether set-up is finished.
DWORD COPCDAComponent::GetSetUpTaskId()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_setUpTaskId;
}
