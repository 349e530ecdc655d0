// The sensor plug-in's runtime engine. When the device side starts it walks the devices of the
// address space and makes, per device, a device state, a socket to the Modbus port, a socket to
// the text-command port and, for event logging, a listener thread per distinct event port that
// takes connections only from the devices configured on that port; the operations find these
// objects through IZRLRuntime. When the device side stops it switches the devices' event
// sending off, closes every socket and ends every listener.
//
// Locks, outermost first (below the engine's stop lock, under which StartDevices/StopDevices
// run; see OPCRuntime.h):
//   a device's exclusive use (ZRLDeviceState) -> a socket's exclusive use (LockExclusive)
//   -> the device table lock (leaf: guards the three tables, the event-port map and the
//      listener table; held for look-ups and changes only, never across a socket operation,
//      a listener's set-up or stop, or a call into the namespace or the component).
// A socket is closed only while its exclusive use is held, so no exchange runs on a closed or
// reopened descriptor.
#pragma once

#include "Runtime/ZRLDeviceRuntime.h"
#include "Runtime/ZRLEventListener.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceInterfaces.h"
#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCRuntime.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class COPCByteStream;

class ZRLRuntime : public COPCRuntime, public IZRLRuntime
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ZRLRuntime)
    ZRL_INTERFACE_ENTRY(IZRLRuntime)
    ZRL_INTERFACE_ENTRY_CHAIN(COPCRuntime)
    ZRL_END_INTERFACE_MAP()

    static constexpr LONG kMaxListeners = 100;
    static constexpr WORD kCommandPort = 3246;
    static constexpr DWORD kListenerPeriodMs = 1000;
    static constexpr DWORD kListenerStackSize = 1024;

    ZRLRuntime();
    ~ZRLRuntime() override;

    void FinalRelease() noexcept;

    // COPCRuntime
    HRESULT Attach(IOPCServerComponent* component) override;
    HRESULT CreateReadOperation(IOPCReadOperation** operation) override;
    HRESULT CreateWriteOperation(IOPCWriteOperation** operation) override;
    HRESULT StartDevices() override;
    HRESULT StopDevices() override;

    // IZRLRuntime
    HRESULT GetDeviceState(IZRLDevice* device, IZRLDeviceState** state) override;
    HRESULT GetNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override;
    HRESULT GetFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override;
    // Always E_FAIL: each listener owns the socket of its event port.
    HRESULT GetEventNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket) override;

    virtual HRESULT CreateDeviceState(IZRLDevice* device, IZRLDeviceState** state);
    virtual HRESULT CreateNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket);
    virtual HRESULT CreateFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket);
    virtual HRESULT EnableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket);
    virtual HRESULT DisableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket);
    // Kept in the virtual table the runtime publishes, though nothing here calls it yet.
    virtual HRESULT SendCommand(IZRLDevice* device, IZRLNetworkIO* socket, COPCByteStream& stream, DWORD* error);

    // Takes the namespace whose top-level devices the next start walks (Attach does this with
    // the component's namespace); null forgets it. Resets the listener count and event ports.
    void AttachNameSpace(IOPCNameSpaceInternal* nameSpace);

    // The clock of the device states made from now on (suspension times). Tests pass a manual
    // clock; it must outlive the states.
    void SetClock(COPCClock& clock) noexcept;

    // For tests and diagnostics.
    LONG GetListenerCount() const;
    std::vector<WORD> GetEventPorts() const;

protected:
    // Makes (not starts) the listener of the device's event port, listening on every local
    // address; the runtime owns it. Fails when the port cannot be bound.
    virtual HRESULT CreateEventListener(IZRLDevice* device, std::unique_ptr<ZRLEventListener>& listener);

    void TraceText(LPCWSTR text, WORD level);

private:
    template <class T>
    using DeviceTable = std::map<IZRLDevice*, std::pair<zrl::ComPtr<IZRLDevice>, zrl::ComPtr<T>>>;

    template <class T>
    HRESULT Find(const DeviceTable<T>& table, IZRLDevice* device, T** value) ZRL_REQUIRES(m_deviceCs);
    template <class T>
    void Enter(DeviceTable<T>& table, IZRLDevice* device, T* value, zrl::ComPtr<T>& replaced) ZRL_REQUIRES(m_deviceCs);
    HRESULT CreateClientSocket(IZRLDevice* device, bool fixedPort, IZRLNetworkIO** socket);
    void StartDevice(IZRLDevice* device, IUnknown* node);
    void StartEventListener(IZRLDevice* device, IUnknown* node, IZRLNetworkIO* command);
    // Lets the listener take the device's connections and name the device in their events.
    void AddListenerDevice(ZRLEventListener& listener, IZRLDevice* device, IUnknown* node);
    // Closes under the socket's exclusive use; false when the close failed.
    static bool CloseExclusive(IZRLNetworkIO* socket);

    mutable CRITICAL_SECTION m_deviceCs; // the device table lock
    zrl::ComPtr<IOPCNameSpaceLoader> m_nodeLookup ZRL_GUARDED_BY(m_deviceCs);
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace ZRL_GUARDED_BY(m_deviceCs);
    // Event port -> its listener (owned by m_listeners). Listeners are deleted only by a stop,
    // which never runs alongside a start (engine stop lock), so a start may use one unlocked.
    std::map<WORD, ZRLEventListener*> m_eventPorts ZRL_GUARDED_BY(m_deviceCs);
    LONG m_listenerCount ZRL_GUARDED_BY(m_deviceCs) = 0;
    // m_listenerCount entries
    std::vector<std::unique_ptr<ZRLEventListener>> m_listeners ZRL_GUARDED_BY(m_deviceCs);
    DeviceTable<IZRLDeviceState> m_states ZRL_GUARDED_BY(m_deviceCs);
    DeviceTable<IZRLNetworkIO> m_modbusSockets ZRL_GUARDED_BY(m_deviceCs);
    DeviceTable<IZRLNetworkIO> m_commandSockets ZRL_GUARDED_BY(m_deviceCs);
    COPCClock* m_clock ZRL_GUARDED_BY(m_deviceCs);
    WORD m_commandPort ZRL_GUARDED_BY(m_deviceCs) = kCommandPort;
};

// The server component's runtime factory.
HRESULT CreateZRLRuntime(IUnknown* outer, REFIID riid, void** ppv);
