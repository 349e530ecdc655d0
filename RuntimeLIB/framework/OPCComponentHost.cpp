/*
 * Keeps at most one server component per id in a map and ties its lifetime to its users. Acquiring
 * finds or creates the entry and then adds the user through the component; releasing removes the
 * user and drops the entry once the component reports that none is left. A service start takes a
 * DA user on id 0 and holds it until the service stops, so the component survives periods without
 * clients. Stop and shutdown controls reach that same component through the map.
 */
#include "RuntimeLIB/framework/OPCComponentHost.h"

#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStopwatch.h"

#include <atomic>
#include <new>

namespace {

std::atomic<COPCComponentHost*> g_instance{nullptr};

} // namespace

// A failed allocation leaves the stopwatch null instead of throwing, so callers of GetStopwatch
// can receive null.
COPCComponentHost::COPCComponentHost() : m_stopwatch(new (std::nothrow) COPCStopwatch)
{
    COPCComponentHost* none = nullptr;
    // The exchange succeeds only while no host is registered, so a second host leaves the first in
    // place.
    g_instance.compare_exchange_strong(none, this);
}

COPCComponentHost::~COPCComponentHost()
{
    COPCComponentHost* self = this;
    // Clears the pointer only if it names this host; destroying an unregistered one changes
    // nothing.
    g_instance.compare_exchange_strong(self, nullptr);
}

COPCComponentHost* COPCComponentHost::GetInstance() noexcept
{
    return g_instance.load();
}

HRESULT COPCComponentHost::CreateComponent(DWORD /*id*/, IOPCServerComponent** component)
{
    if (component == nullptr)
        return E_POINTER;
    return CountOutOfMemory(zrl::CreateComInstance<COPCServerComponent>(nullptr, IOPCServerComponent::kIID,
                                                                        reinterpret_cast<void**>(component)));
}

HRESULT COPCComponentHost::AcquireComponent(DWORD id, IOPCServerComponent** component, DWORD userKind,
                                            IOPCComponent** subComponent)
{
    if (component == nullptr || subComponent == nullptr)
        return E_POINTER;
    *component = nullptr;
    *subComponent = nullptr;
    // Released after the host lock: a last release destroys the component.
    zrl::ComPtr<IOPCServerComponent> entry;
    zrl::ComPtr<IOPCServerComponent> dropped;
    zrl::CriticalSectionLock host(m_hostLock);
    bool created = false;
    {
        zrl::CriticalSectionLock map(m_mapLock);
        const auto it = m_components.find(id);
        if (it != m_components.end())
            entry = it->second;
    }
    if (!entry) {
        const HRESULT hr = CreateComponent(id, &entry);
        if (FAILED(hr))
            return hr;
        // CreateComponent is virtual, so an override may report success and still deliver no
        // object.
        if (!entry)
            return E_POINTER;
        try {
            zrl::CriticalSectionLock map(m_mapLock);
            // The entry is published before Acquire runs, which lets GetComponent find the
            // component while it is still initialising.
            m_components[id] = entry;
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        created = true;
    }
    const HRESULT hr = entry->Acquire(userKind, subComponent);
    if (FAILED(hr)) {
        // Only the call that inserted the entry takes it back. A component that existed before may
        // still have other users, so its entry stays after a failed Acquire.
        if (created) {
            zrl::CriticalSectionLock map(m_mapLock);
            const auto it = m_components.find(id);
            if (it != m_components.end()) {
                dropped = std::move(it->second);
                m_components.erase(it);
            }
        }
        return hr;
    }
    *component = entry.Detach();
    return created ? S_OK : S_FALSE;
}

HRESULT COPCComponentHost::ReleaseComponent(DWORD id, IOPCServerComponent* /*component*/, DWORD userKind,
                                            IOPCComponent* subComponent)
{
    zrl::ComPtr<IOPCServerComponent> entry;
    zrl::ComPtr<IOPCServerComponent> dropped;
    zrl::CriticalSectionLock host(m_hostLock);
    {
        zrl::CriticalSectionLock map(m_mapLock);
        const auto it = m_components.find(id);
        if (it == m_components.end())
            return E_FAIL;
        entry = it->second;
    }
    const HRESULT hr = entry->ReleaseUser(userKind, subComponent);
    // The test is for S_OK exactly, not SUCCEEDED: any other success code keeps the entry in the
    // map.
    if (hr == S_OK) {
        zrl::CriticalSectionLock map(m_mapLock);
        const auto it = m_components.find(id);
        if (it != m_components.end() && it->second == entry) {
            dropped = std::move(it->second);
            m_components.erase(it);
        }
    }
    return hr;
}

HRESULT COPCComponentHost::GetComponent(DWORD id, IOPCServerComponent** component)
{
    if (component == nullptr)
        return E_POINTER;
    *component = nullptr;
    zrl::CriticalSectionLock map(m_mapLock);
    const auto it = m_components.find(id);
    if (it == m_components.end())
        return E_FAIL;
    // The reference is taken under the map lock, so the entry cannot be erased between the lookup
    // and the copy.
    return it->second.CopyTo(component);
}

HRESULT COPCComponentHost::Start(BOOL service)
{
    if (!service)
        return S_OK;
    zrl::ComPtr<IOPCServerComponent> component;
    zrl::ComPtr<IOPCComponent> sub;
    // S_FALSE also passes here: if a client created component 0 first, the service still adds its
    // own user and holds it.
    if (SUCCEEDED(AcquireComponent(0, &component, kUserKindDA, &sub))) {
        zrl::CriticalSectionLock host(m_hostLock);
        m_heldComponent = std::move(component);
        m_heldSubComponent = std::move(sub);
        m_held = true;
    }
    // A service keeps running when the component failed; its clients see the state.
    return S_OK;
}

HRESULT COPCComponentHost::Stop()
{
    zrl::ComPtr<IOPCServerComponent> component;
    zrl::ComPtr<IOPCComponent> sub;
    {
        zrl::CriticalSectionLock host(m_hostLock);
        if (!m_held)
            return S_OK;
        component = std::move(m_heldComponent);
        sub = std::move(m_heldSubComponent);
        // Cleared before the release, so a repeated Stop returns at the check above and does not
        // remove the user twice.
        m_held = false;
    }
    // The host lock is free again here because ReleaseComponent takes it itself. The two locals
    // keep both objects alive until the call has returned.
    ReleaseComponent(0, component.Get(), kUserKindDA, sub.Get());
    return S_OK;
}

HRESULT COPCComponentHost::RegisterComponents()
{
    // Ids 0, 1 and 2 each get a temporary component that never enters the map and is released at
    // the end of its pass. A failed creation skips that id, and the result stays S_OK.
    for (DWORD id = 0; id < 3; ++id) {
        zrl::ComPtr<IOPCServerComponent> component;
        if (SUCCEEDED(CreateComponent(id, &component)) && component)
            component->RegisterTrace();
    }
    return S_OK;
}

HRESULT COPCComponentHost::UnregisterComponents()
{
    for (DWORD id = 0; id < 3; ++id) {
        zrl::ComPtr<IOPCServerComponent> component;
        if (SUCCEEDED(CreateComponent(id, &component)) && component)
            component->UnregisterTrace();
    }
    return S_OK;
}

HRESULT COPCComponentHost::OnServiceControl(DWORD code)
{
    const char16_t* reason = code == SERVICE_CONTROL_STOP       ? kReasonServiceStopped
                             : code == SERVICE_CONTROL_SHUTDOWN ? kReasonServiceShutdown
                                                                : nullptr;
    if (reason == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCServerComponent> component;
    // With no component under id 0 there is nobody to notify, so the control still succeeds.
    if (FAILED(GetComponent(0, &component)))
        return S_OK;
    // The local reference keeps the component alive during the call, even if its last user leaves
    // meanwhile.
    return component->ShutdownClients(reason);
}

HRESULT COPCComponentHost::OnServiceStarted(DWORD /*unused*/)
{
    return S_OK;
}

SC_HANDLE COPCComponentHost::CreateService(SC_HANDLE scManager, LPCSTR serviceName, LPCSTR displayName,
                                           DWORD desiredAccess, DWORD serviceType, DWORD startType, DWORD errorControl,
                                           LPCSTR binaryPathName, LPCSTR loadOrderGroup, LPDWORD tagId,
                                           LPCSTR dependencies, LPCSTR serviceStartName, LPCSTR password)
{
    return CreateServiceA(scManager, serviceName, displayName, desiredAccess, serviceType, startType, errorControl,
                          binaryPathName, loadOrderGroup, tagId, dependencies, serviceStartName, password);
}
