/*
 * Runs the device side of the runtime on three tables keyed by device (states, Modbus sockets,
 * command sockets), plus the event listeners and their port map, all under m_deviceCs.
 * AttachNameSpace must supply a namespace before StartDevices can find anything. StartDevices then
 * passes each top-level device to StartDevice, which fills the tables through the Create methods
 * and adds or joins a listener. Operations later fetch these objects through the Get methods.
 * StopDevices swaps sockets and listeners out of the members under the lock and closes them after
 * it is released.
 */
#include "Runtime/ZRLRuntime.h"

#include "Runtime/OPCByteStream.h"
#include "Runtime/ZAVARAOperations.h"
#include "Runtime/ZRLEventLogging.h"
#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"

#include <algorithm>
#include <string>
#include <utility>

namespace {

// Levels passed to the component's Trace: 800 for problems while starting a device, 700 for a
// socket that fails to close during a stop.
constexpr WORD kTraceSerious = 800;
constexpr WORD kTraceFailure = 700;

} // namespace

// Starting with the system clock keeps m_clock non-null, which CreateDeviceState and
// CreateEventListener rely on when they dereference it.
ZRLRuntime::ZRLRuntime() : m_clock(&GetSystemClock()) {}

ZRLRuntime::~ZRLRuntime() = default;

void ZRLRuntime::FinalRelease() noexcept
{
    // Listeners hold the runtime, so any left here were never started; end them anyway.
    std::vector<std::unique_ptr<ZRLEventListener>> listeners;
    {
        // Swapping into a local empties the members under the lock, while the stopping and
        // deleting below run without it.
        zrl::CriticalSectionLock lock(m_deviceCs);
        listeners.swap(m_listeners);
        m_listenerCount = 0;
        m_eventPorts.clear();
    }
    for (auto& listener : listeners)
        if (listener)
            listener->Stop();
    listeners.clear();
    // The base class is released last, after the listeners, which were given a pointer to this
    // runtime, have ended.
    COPCRuntime::FinalRelease();
}

void ZRLRuntime::SetClock(COPCClock& clock) noexcept
{
    // States and listeners that already exist keep the clock they were made with; only later ones
    // get this one.
    zrl::CriticalSectionLock lock(m_deviceCs);
    m_clock = &clock;
}

LONG ZRLRuntime::GetListenerCount() const
{
    zrl::CriticalSectionLock lock(m_deviceCs);
    return m_listenerCount;
}

std::vector<WORD> ZRLRuntime::GetEventPorts() const
{
    zrl::CriticalSectionLock lock(m_deviceCs);
    // The ports come out in ascending order without duplicates because they are map keys; devices
    // sharing a port add one entry.
    std::vector<WORD> ports;
    for (const auto& entry : m_eventPorts)
        ports.push_back(entry.first);
    return ports;
}

void ZRLRuntime::TraceText(LPCWSTR text, WORD level)
{
    // The text is dropped when no component is attached. Since this calls into the component,
    // callers must not hold m_deviceCs.
    zrl::ComPtr<IOPCServerComponent> component;
    if (SUCCEEDED(GetComponent(&component)) && component)
        component->Trace(text, level);
}

// ---- Engine overrides -----------------------------------------------------------------------

HRESULT ZRLRuntime::Attach(IOPCServerComponent* component)
{
    const HRESULT hr = COPCRuntime::Attach(component);
    if (FAILED(hr))
        return hr;
    // The namespace stays null when the component is null or has no configuration store. Attach
    // still succeeds then, and StartDevices later finds nothing to walk.
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    zrl::ComPtr<IOPCConfiguration> store;
    if (component != nullptr && SUCCEEDED(GetConfiguration(&store)) && store)
        store->GetNameSpace(&nameSpace);
    AttachNameSpace(nameSpace.Get());
    return S_OK;
}

void ZRLRuntime::AttachNameSpace(IOPCNameSpaceInternal* nameSpace)
{
    zrl::ComPtr<IOPCNameSpaceLoader> lookup;
    if (nameSpace != nullptr)
        nameSpace->QueryInterface(IOPCNameSpaceLoader::kIID, reinterpret_cast<void**>(&lookup));
    // The old pointers are declared before the lock and outlive it, so releasing them, which may
    // destroy a namespace, happens outside m_deviceCs.
    zrl::ComPtr<IOPCNameSpaceLoader> oldLookup;
    zrl::ComPtr<IOPCNameSpaceInternal> oldNameSpace;
    zrl::CriticalSectionLock lock(m_deviceCs);
    oldLookup = std::exchange(m_nodeLookup, lookup);
    // The namespace is kept only if it also offers IOPCNameSpaceLoader, so the two members are
    // either both set or both null.
    oldNameSpace = std::exchange(m_nameSpace, zrl::ComPtr<IOPCNameSpaceInternal>(lookup ? nameSpace : nullptr));
    // Attach comes while the device side is stopped, so no listener runs.
    m_listenerCount = static_cast<LONG>(m_listeners.size());
    m_eventPorts.clear();
    lock.Unlock();
}

// Operation is named by the caller and Interface is deduced from the out pointer. The local
// pointer drops its own reference on return, so the caller's reference from QueryInterface is the
// one left; if that query fails, the object goes away here.
template <class Operation, class Interface>
static HRESULT CreateOperation(Interface** operation)
{
    if (operation == nullptr)
        return E_POINTER;
    *operation = nullptr;
    zrl::ComPtr<zrl::ComObject<Operation>> object;
    const HRESULT hr = zrl::CreateObject(object);
    if (FAILED(hr))
        return hr;
    return object->QueryInterface(Interface::kIID, reinterpret_cast<void**>(operation));
}

HRESULT ZRLRuntime::CreateReadOperation(IOPCReadOperation** operation)
{
    return CreateOperation<ZRLReadOperation>(operation);
}

HRESULT ZRLRuntime::CreateWriteOperation(IOPCWriteOperation** operation)
{
    return CreateOperation<ZRLWriteOperation>(operation);
}

// ---- Look-ups -------------------------------------------------------------------------------

template <class T>
HRESULT ZRLRuntime::Find(const DeviceTable<T>& table, IZRLDevice* device, T** value)
{
    if (value == nullptr)
        return E_POINTER;
    *value = nullptr;
    // An unknown device, a null one included, gives E_FAIL with *value already cleared.
    const auto it = table.find(device);
    if (it == table.end())
        return E_FAIL;
    return it->second.second.CopyTo(value);
}

// Adds or replaces a device's entry; the caller holds m_deviceCs. The previous value moves to
// replaced, null for a first entry, so that the caller can close or release it after unlocking.
template <class T>
void ZRLRuntime::Enter(DeviceTable<T>& table, IZRLDevice* device, T* value, zrl::ComPtr<T>& replaced)
{
    // operator[] creates an empty pair for a new device. Storing the device as a counted pointer
    // keeps it alive as long as the entry, so the raw key cannot come to mean a different object
    // at the same address.
    auto& entry = table[device];
    if (!entry.first)
        entry.first = device;
    replaced = std::exchange(entry.second, zrl::ComPtr<T>(value));
}

HRESULT ZRLRuntime::GetDeviceState(IZRLDevice* device, IZRLDeviceState** state)
{
    if (device == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_deviceCs);
    return Find(m_states, device, state);
}

HRESULT ZRLRuntime::GetNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket)
{
    zrl::CriticalSectionLock lock(m_deviceCs);
    return Find(m_modbusSockets, device, socket);
}

HRESULT ZRLRuntime::GetFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket)
{
    zrl::CriticalSectionLock lock(m_deviceCs);
    return Find(m_commandSockets, device, socket);
}

HRESULT ZRLRuntime::GetEventNetworkIO(IZRLDevice*, IZRLNetworkIO** socket)
{
    if (socket == nullptr)
        return E_POINTER;
    *socket = nullptr;
    return E_FAIL;
}

// ---- Factories ------------------------------------------------------------------------------

HRESULT ZRLRuntime::CreateDeviceState(IZRLDevice* device, IZRLDeviceState** state)
{
    if (state == nullptr)
        return E_POINTER;
    *state = nullptr;
    COPCClock* clock = nullptr;
    {
        // Just the pointer is read under the lock; creating and initialising the state calls other
        // objects and must run without it.
        zrl::CriticalSectionLock lock(m_deviceCs);
        clock = m_clock;
    }
    zrl::ComPtr<zrl::ComObject<ZRLDeviceState>> object;
    HRESULT hr = zrl::CreateObject(object, *clock);
    if (FAILED(hr))
        return hr;
    hr = object->QueryInterface(IZRLDeviceState::kIID, reinterpret_cast<void**>(state));
    if (FAILED(hr))
        return hr;
    // The caller already owns a reference here, so it must release *state even when Init fails.
    return (*state)->Init(device);
}

// Builds and opens a client socket from the device's settings. From the moment *socket is set, a
// failure still leaves the caller owning the socket; StartDevice holds it in a ComPtr, which
// releases it on every path.
HRESULT ZRLRuntime::CreateClientSocket(IZRLDevice* device, bool fixedPort, IZRLNetworkIO** socket)
{
    if (socket == nullptr)
        return E_POINTER;
    *socket = nullptr;
    if (device == nullptr)
        return E_POINTER;
    zrl::ComPtr<zrl::ComObject<ZRLNetworkIO>> object;
    HRESULT hr = zrl::CreateObject(object);
    if (FAILED(hr))
        return hr;
    hr = object->Init();
    if (FAILED(hr))
        return hr;
    *socket = static_cast<IZRLNetworkIO*>(object.Detach());

    zrl::TaskMemPtr<WCHAR> address;
    hr = device->GetIPAddress(address.put());
    if (FAILED(hr))
        return hr;
    // The Modbus port is configured per device, whereas the command port is one value for the
    // whole runtime, 3246 by default.
    USHORT port = 0;
    if (!fixedPort) {
        hr = device->GetTCPPort(&port);
        if (FAILED(hr))
            return hr;
    } else {
        zrl::CriticalSectionLock lock(m_deviceCs);
        port = m_commandPort;
    }
    LONG writeTimeout = 0;
    hr = device->GetWriteTimeout(&writeTimeout);
    if (FAILED(hr))
        return hr;
    LONG readTimeout = 0;
    hr = device->GetReadTimeout(&readTimeout);
    if (FAILED(hr))
        return hr;

    IZRLNetworkIO* io = *socket;
    // Address, port and timeouts go in before OpenClient. The chain stops at the first failing
    // setter and returns that setter's code.
    if (FAILED(hr = io->SetAddress(address ? address.get() : u"")) || FAILED(hr = io->SetPort(port)) ||
        FAILED(hr = io->SetWriteTimeout(static_cast<DWORD>(writeTimeout))) ||
        FAILED(hr = io->SetReadTimeout(static_cast<DWORD>(readTimeout))))
        return hr;
    hr = io->OpenClient();
    // Any other success code, such as S_FALSE, is flattened to S_OK.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT ZRLRuntime::CreateNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket)
{
    return CreateClientSocket(device, false, socket);
}

HRESULT ZRLRuntime::CreateFixedPortNetworkIO(IZRLDevice* device, IZRLNetworkIO** socket)
{
    return CreateClientSocket(device, true, socket);
}

HRESULT ZRLRuntime::CreateEventListener(IZRLDevice* device, std::unique_ptr<ZRLEventListener>& listener)
{
    if (device == nullptr)
        return E_POINTER;
    LONG readTimeout = 0;
    USHORT port = 0;
    HRESULT hr = S_OK;
    if (FAILED(hr = device->GetReadTimeout(&readTimeout)) || FAILED(hr = device->GetEventLoggingPort(&port)))
        return hr;
    auto made = std::make_unique<ZRLEventListener>(kListenerPeriodMs, kListenerStackSize, THREAD_PRIORITY_NORMAL, true,
                                                   nullptr);
    COPCClock* clock = nullptr;
    {
        zrl::CriticalSectionLock lock(m_deviceCs);
        clock = m_clock;
    }
    made->SetClock(*clock);
    // A negative read timeout is raised to 0 before the cast; -1 would otherwise become
    // 4294967295.
    hr = made->Init(port, static_cast<DWORD>(std::max<LONG>(readTimeout, 0)), static_cast<IZRLRuntime*>(this));
    if (FAILED(hr))
        return hr;
    listener = std::move(made);
    return S_OK;
}

// ---- Start and stop -------------------------------------------------------------------------

bool ZRLRuntime::CloseExclusive(IZRLNetworkIO* socket)
{
    // Taking the exclusive use first waits for an exchange that holds it, so the caller must not
    // hold m_deviceCs.
    socket->LockExclusive();
    const HRESULT hr = socket->Close();
    socket->UnlockExclusive();
    return SUCCEEDED(hr);
}

HRESULT ZRLRuntime::StartDevices()
{
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    zrl::ComPtr<IOPCNameSpaceLoader> lookup;
    {
        // Local references keep the namespace alive through the walk without holding the lock
        // across calls into it.
        zrl::CriticalSectionLock lock(m_deviceCs);
        nameSpace = m_nameSpace;
        lookup = m_nodeLookup;
    }
    if (!nameSpace || !lookup)
        return S_OK; // no address space, no devices
    // The walk by node references needs COPCNameSpaceBase. The cast pointer carries no reference
    // of its own; nameSpace keeps the object alive.
    auto* references = dynamic_cast<COPCNameSpaceBase*>(nameSpace.Get());
    if (references == nullptr)
        return E_NOINTERFACE;

    OPCNODEREF root = 0;
    HRESULT hr = references->GetRootBranchRef(&root);
    if (FAILED(hr))
        return hr;
    OPCNODEREF child = 0;
    hr = references->GetFirstChildBranchRef(root, &child);
    while (hr == S_OK) {
        zrl::ComPtr<IOPCBranchElement> element;
        // Children that cannot be resolved or are not devices are passed over, and StartDevice
        // returns nothing, so one bad device does not end the walk.
        if (SUCCEEDED(lookup->GetBranchRefElement(child, &element)) && element) {
            zrl::ComPtr<IZRLDevice> device;
            if (SUCCEEDED(element.As(device)) && device)
                StartDevice(device.Get(), element.Get());
        }
        OPCNODEREF next = 0;
        // The next sibling is looked up from the current child, so this must come before the
        // child's reference is released.
        hr = references->GetNextSiblingBranchRef(child, &next);
        references->ReleaseBranchRef(child);
        child = next;
    }
    // Running out of siblings is the normal end of the loop, and also covers a root without
    // children. Any other failure is returned once the root reference is released.
    if (hr == OPC_E_NS_NOMOREELEMENTS)
        hr = S_OK;
    references->ReleaseBranchRef(root);
    return FAILED(hr) ? hr : S_OK;
}

// Sets up one device in independent steps: a failed Modbus socket or state does not prevent the
// command socket, but event logging needs the command socket. Replaced sockets are collected and
// closed last, when their successors are already in the tables.
void ZRLRuntime::StartDevice(IZRLDevice* device, IUnknown* node)
{
    zrl::ComPtr<IZRLDevice> hold(device);
    std::vector<zrl::ComPtr<IZRLNetworkIO>> replacedSockets;
    zrl::ComPtr<IZRLNetworkIO> replaced;

    LONG readTimeout = 0;
    LONG writeTimeout = 0;
    // Both timeouts are later cast to DWORD, where -1 would turn into 4294967295.
    if (SUCCEEDED(device->GetReadTimeout(&readTimeout)) && SUCCEEDED(device->GetWriteTimeout(&writeTimeout)) &&
        (readTimeout < 0 || writeTimeout < 0)) {
        TraceText(u"Invalid ReadTimeout or WriteTimeout of a device.", kTraceSerious);
        return; // no socket that could wait for weeks
    }

    zrl::ComPtr<IZRLNetworkIO> modbus;
    if (SUCCEEDED(CreateNetworkIO(device, &modbus))) {
        {
            zrl::CriticalSectionLock lock(m_deviceCs);
            Enter(m_modbusSockets, device, modbus.Get(), replaced);
        }
        replacedSockets.push_back(std::move(replaced));
    }

    zrl::ComPtr<IZRLDeviceState> state;
    HRESULT hr = CreateDeviceState(device, &state);
    if (SUCCEEDED(hr)) {
        // Declared before the lock because locals are destroyed in reverse order: the lock is
        // released first, then the old state.
        zrl::ComPtr<IZRLDeviceState> oldState;
        zrl::CriticalSectionLock lock(m_deviceCs);
        Enter(m_states, device, state.Get(), oldState); // the old state goes after the lock
    } else if (hr == E_INVALIDARG) {
        TraceText(u"Invalid TimeoutsToSuspend or SuspendPeriod of a device.", kTraceSerious);
    }

    zrl::ComPtr<IZRLNetworkIO> command;
    if (FAILED(CreateFixedPortNetworkIO(device, &command))) {
        TraceText(u"Failed to create ZRLNetworkIO.", kTraceSerious);
    } else {
        {
            zrl::CriticalSectionLock lock(m_deviceCs);
            Enter(m_commandSockets, device, command.Get(), replaced);
        }
        replacedSockets.push_back(std::move(replaced));
        LONG enabled = 0;
        if (SUCCEEDED(device->GetEventLoggingEnabled(&enabled)) && enabled != 0) {
            // The listener is set up before the device is told to send events, so that its port is
            // already open when the device connects.
            StartEventListener(device, node, command.Get());
            EnableEventLogging(device, command.Get());
        }
    }

    // A start over a start: the sockets that were replaced are closed like at a stop.
    for (auto& socket : replacedSockets)
        if (socket)
            CloseExclusive(socket.Get());
}

void ZRLRuntime::AddListenerDevice(ZRLEventListener& listener, IZRLDevice* device, IUnknown* node)
{
    // The name stays empty when the node is null or gives none; the device is still added to the
    // listener.
    std::u16string name;
    zrl::ComPtr<IOPCNode> named;
    if (node != nullptr && SUCCEEDED(node->QueryInterface(IOPCNode::kIID, reinterpret_cast<void**>(&named))) && named) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(named->GetName(&text)) && text != nullptr)
            name = CoTaskMemToWString(text);
    }
    zrl::TaskMemPtr<WCHAR> address;
    if (FAILED(device->GetIPAddress(address.put())) || FAILED(listener.AddDevice(address.get(), name.c_str())))
        TraceText(u"No dotted IPv4 address of a device; its event connections are refused.", kTraceSerious);
}

// Joins the listener already on the device's event port or makes a new one. A new one requires
// that the device's command port accepts a connection; joining does not test this.
void ZRLRuntime::StartEventListener(IZRLDevice* device, IUnknown* node, IZRLNetworkIO* command)
{
    USHORT port = 0;
    if (FAILED(device->GetEventLoggingPort(&port)))
        return;
    ZRLEventListener* existing = nullptr;
    {
        zrl::CriticalSectionLock lock(m_deviceCs);
        const auto it = m_eventPorts.find(port);
        // The port is looked up before the limit is tested, so with 100 listeners a device on a
        // known port still joins, while a new port is refused.
        if (it != m_eventPorts.end()) {
            existing = it->second;
        } else if (m_listenerCount >= kMaxListeners) {
            // Unlocked early because TraceText calls into the component.
            lock.Unlock();
            TraceText(u"Too many event ports; no listener for a further one.", kTraceSerious);
            return;
        }
    }
    // A device sharing the port joins the listener that a device before it started.
    if (existing != nullptr) {
        AddListenerDevice(*existing, device, node);
        return;
    }

    command->LockExclusive();
    // Only S_OK counts as connected; S_FALSE, though a success code, does not.
    const bool connected = command->Connect() == S_OK;
    command->UnlockExclusive();
    if (!connected) {
        TraceText(u"ZRLNetworkIO connection failed.", kTraceSerious);
        return;
    }

    // The listener's own socket is the device's event socket.
    std::unique_ptr<ZRLEventListener> listener;
    if (FAILED(CreateEventListener(device, listener)) || !listener) {
        TraceText(u"Failed to create ZRLEventNetworkIO.", kTraceSerious);
        return;
    }
    // The device is registered before the thread starts, so its first connection is already
    // recognised.
    AddListenerDevice(*listener, device, node);
    // The raw pointer is taken before the move below empties listener. It stays valid when
    // m_listeners grows, since the vector relocates the unique_ptrs and not the listeners.
    ZRLEventListener* started = listener.get();
    {
        zrl::CriticalSectionLock lock(m_deviceCs);
        m_eventPorts.emplace(port, started);
        m_listeners.push_back(std::move(listener));
        m_listenerCount = static_cast<LONG>(m_listeners.size());
    }
    started->Start();
    started->Trigger();
}

// Closes the Modbus sockets, then the command sockets, then the listeners. A failed close is
// traced and the stop carries on; the result is then S_FALSE, which still passes SUCCEEDED.
HRESULT ZRLRuntime::StopDevices()
{
    DeviceTable<IZRLNetworkIO> modbus;
    DeviceTable<IZRLNetworkIO> commands;
    std::vector<std::unique_ptr<ZRLEventListener>> listeners;
    {
        // Once the tables are swapped out, the socket look-ups return E_FAIL, so no new operation
        // obtains a socket that is about to close.
        zrl::CriticalSectionLock lock(m_deviceCs);
        modbus.swap(m_modbusSockets);
        commands.swap(m_commandSockets);
    }
    bool failed = false;
    for (auto& [key, entry] : modbus) {
        if (!CloseExclusive(entry.second.Get())) {
            failed = true;
            TraceText(u"Failed to stop NetworkIO", kTraceFailure);
        }
    }
    modbus.clear();
    for (auto& [key, entry] : commands) {
        // The command to stop sending events travels over this socket, so it must precede the
        // close. Its result is not checked, and the socket is closed either way.
        DisableEventLogging(entry.first.Get(), entry.second.Get());
        if (!CloseExclusive(entry.second.Get())) {
            failed = true;
            TraceText(u"Failed to stop ZRLNetworkIO", kTraceFailure);
        }
    }
    commands.clear();
    {
        zrl::CriticalSectionLock lock(m_deviceCs);
        // The listeners go last, after the devices have been told to stop sending.
        listeners.swap(m_listeners);
        m_listenerCount = 0;
        m_eventPorts.clear();
    }
    // Deleting a stopped listener closes its event port and the clients it kept.
    for (auto& listener : listeners)
        listener->Stop();
    listeners.clear();
    return failed ? S_FALSE : S_OK;
}

// ---- Event logging commands -----------------------------------------------------------------

HRESULT ZRLRuntime::SendCommand(IZRLDevice* device, IZRLNetworkIO* socket, COPCByteStream& stream, DWORD* error)
{
    // The view copies nothing, so the stream must stay unchanged during the call. Its explicit
    // length lets zero bytes through.
    const std::string_view bytes(reinterpret_cast<const char*>(stream.GetData()),
                                 static_cast<std::size_t>(stream.GetSize()));
    return ZRLSendCommand(device, socket, bytes, error);
}

HRESULT ZRLRuntime::EnableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket)
{
    return ZRLEnableEventLogging(static_cast<IZRLRuntime*>(this), device, socket);
}

HRESULT ZRLRuntime::DisableEventLogging(IZRLDevice* device, IZRLNetworkIO* socket)
{
    return ZRLDisableEventLogging(device, socket);
}

HRESULT CreateZRLRuntime(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<ZRLRuntime>(outer, riid, ppv);
}
