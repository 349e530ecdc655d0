// The component host: the base of the server program's application object (one per process). It
// owns the server components by id, creates one on first demand, hands it to its users, drops it
// when the last user leaves, and carries the hooks the service module calls.
//
// Locks: the host lock serialises AcquireComponent and ReleaseComponent and is held while the
// component's Acquire/Release run (host before component). The map lock guards only the map and
// is innermost, so GetComponent (used for tracing from inside a configuration load) never waits
// for a component that is being initialised. Service controls look the component up and call it
// with no host lock held.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/service/systemd.h"

#include <map>
#include <memory>

class COPCStopwatch;

inline constexpr char16_t kReasonServiceStopped[] = u"Service being stopped";
inline constexpr char16_t kReasonServiceShutdown[] = u"Service being shutdown";

class COPCComponentHost
{
public:
    COPCComponentHost();
    virtual ~COPCComponentHost();
    COPCComponentHost(const COPCComponentHost&) = delete;
    COPCComponentHost& operator=(const COPCComponentHost&) = delete;

    // The application object of the process: the first host constructed and still alive.
    static COPCComponentHost* GetInstance() noexcept;

    virtual HRESULT Start(BOOL service);
    virtual HRESULT Stop();
    virtual HRESULT RegisterComponents();
    virtual HRESULT UnregisterComponents();
    virtual HRESULT OnServiceControl(DWORD code);
    virtual HRESULT OnServiceStarted(DWORD unused);
    virtual SC_HANDLE CreateService(SC_HANDLE scManager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                                    DWORD serviceType, DWORD startType, DWORD errorControl, LPCSTR binaryPathName,
                                    LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                                    LPCSTR password);
    virtual HRESULT CreateComponent(DWORD id, IOPCServerComponent** component);

    // S_OK when this call created the component, S_FALSE when it existed, else the failure.
    HRESULT AcquireComponent(DWORD id, IOPCServerComponent** component, DWORD userKind, IOPCComponent** subComponent);
    // The component's Release result (S_OK: no user left, the entry is gone); E_FAIL for an id
    // that is not in the map.
    HRESULT ReleaseComponent(DWORD id, IOPCServerComponent* component, DWORD userKind, IOPCComponent* subComponent);
    // A new reference, or E_FAIL; never creates a component.
    HRESULT GetComponent(DWORD id, IOPCServerComponent** component);

    COPCStopwatch* GetStopwatch() const noexcept { return m_stopwatch.get(); }

private:
    CRITICAL_SECTION m_hostLock;
    mutable CRITICAL_SECTION m_mapLock ZRL_ACQUIRED_AFTER(m_hostLock);
    std::map<DWORD, zrl::ComPtr<IOPCServerComponent>> m_components ZRL_GUARDED_BY(m_mapLock);

    // Only while the program runs as a service.
    zrl::ComPtr<IOPCServerComponent> m_heldComponent ZRL_GUARDED_BY(m_hostLock);
    zrl::ComPtr<IOPCComponent> m_heldSubComponent ZRL_GUARDED_BY(m_hostLock);
    bool m_held ZRL_GUARDED_BY(m_hostLock) = false;

    std::unique_ptr<COPCStopwatch> m_stopwatch;
};
