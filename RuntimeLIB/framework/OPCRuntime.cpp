/*
 * Drives the lifecycle of a runtime: building its operation pools, binding it to a component and
 * its configuration, starting and stopping the periodic work, and switching the devices on and off
 * with the number of users. Attach supplies the component whose settings Start reads, but Start
 * only schedules the scan and the polling; the devices start with the first user, which OpenGroup
 * adds for its group. When the last user leaves, the devices stop at once or after a delay, and a
 * token tells a delayed stop that is still valid from a cancelled one. Stop ends all of this
 * regardless of users. Shared pointers are copied or moved out under the runtime lock and used
 * after it is released.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOperation.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "platform/base/critical_section.h"

#include <algorithm>
#include <new>

namespace {

// Kept as one 64-bit number, so a reader cannot see the high half of one start time with the low
// half of another.
std::atomic<ULONGLONG> g_startTime{0};
// Plain pointers without a reference: whoever registers a scheduler or a hook table keeps it alive
// for as long as it is registered.
std::atomic<IOPCTaskScheduler*> g_schedulers[2]{};
std::atomic<const OPCRUNTIMENAMESPACEHOOKS*> g_nameSpaceHooks{nullptr};

// FILETIME counts units of 100 ns, so a millisecond has 10,000 of them.
constexpr ULONGLONG kTicksPerMs = 10'000;

// Joins the halves by shifting instead of casting the pointer, since FILETIME is only aligned for
// 32-bit access. High 1 and low 5 give 4,294,967,301.
ULONGLONG ToTicks(const FILETIME& ft) noexcept
{
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(ULONGLONG ticks) noexcept
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME NowPlusMs(DWORD ms) noexcept
{
    // The product is formed in 64 bits: 60,000 ms adds 600,000,000 ticks, while a 32-bit product
    // would wrap for any delay above 429,496 ms.
    return FromTicks(ToTicks(GetCurrentFileTime()) + ULONGLONG{ms} * kTicksPerMs);
}

// The holder and context of one delayed stop: the runtime it stops and the stop it stands for.
class COPCDelayedStop : public zrl::ComObjectRoot, public IUnknown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDelayedStop)
    ZRL_INTERFACE_ENTRY(IUnknown)
    ZRL_END_INTERFACE_MAP()

    void Set(COPCRuntime* runtime, ULONGLONG token) noexcept
    {
        // OnDelayedStop is not part of IOPCRuntime, so the class pointer is kept for the call, and
        // the interface pointer beside it holds the reference that keeps the runtime alive until
        // the ticket goes.
        m_runtime = runtime;
        m_holder = static_cast<IOPCRuntime*>(runtime);
        m_token = token;
    }

    static void Callback(void* context)
    {
        // The context was passed as IUnknown*, so it must first be cast back to exactly that type;
        // going straight from void* to the class could give a wrong address, because the class has
        // more than one base.
        auto* self = static_cast<COPCDelayedStop*>(static_cast<IUnknown*>(context));
        self->m_runtime->OnDelayedStop(self->m_token);
    }

private:
    COPCRuntime* m_runtime = nullptr;
    zrl::ComPtr<IOPCRuntime> m_holder;
    ULONGLONG m_token = 0;
};

} // namespace

void SetRuntimeScheduler(unsigned slot, IOPCTaskScheduler* scheduler) noexcept
{
    // A slot other than 0 or 1 is ignored here and reads as null in GetRuntimeScheduler. The
    // release store pairs with the acquire load there, so a thread that sees the pointer also sees
    // the scheduler's finished setup.
    if (slot < 2)
        g_schedulers[slot].store(scheduler, std::memory_order_release);
}

IOPCTaskScheduler* GetRuntimeScheduler(unsigned slot) noexcept
{
    return slot < 2 ? g_schedulers[slot].load(std::memory_order_acquire) : nullptr;
}

void SetRuntimeNameSpaceHooks(const OPCRUNTIMENAMESPACEHOOKS* hooks) noexcept
{
    g_nameSpaceHooks.store(hooks, std::memory_order_release);
}

const OPCRUNTIMENAMESPACEHOOKS* GetRuntimeNameSpaceHooks() noexcept
{
    return g_nameSpaceHooks.load(std::memory_order_acquire);
}

// ---- Construction ---------------------------------------------------------------------------

COPCRuntime::COPCRuntime() = default;

COPCRuntime::~COPCRuntime() = default;

// Runs after construction, when virtual calls already reach the derived class. Creates both pools,
// opens the gate and then fills the pools with 20 readers and 5 writers; the first failure ends it
// and is returned.
HRESULT COPCRuntime::FinalConstruct() noexcept
{
    HRESULT created = m_readers.Create(kReaderCount);
    if (SUCCEEDED(created))
        created = m_writers.Create(kWriterCount);
    if (created == E_OUTOFMEMORY)
        return CountOutOfMemory(E_OUTOFMEMORY);
    if (FAILED(created) || !m_gate.Create(TRUE))
        return E_FAIL;
    // The gate starts open, so device operations need no OpenGate call before the first CloseGate.
    m_gate.Set();
    // The factories are virtual: the pools hold the most-derived runtime's operations.
    for (DWORD i = 0; i < kReaderCount; ++i) {
        zrl::ComPtr<IOPCReadOperation> reader;
        const HRESULT hr = NewReader(&reader);
        if (FAILED(hr))
            return hr;
        m_readers.Fill(std::move(reader));
    }
    for (DWORD i = 0; i < kWriterCount; ++i) {
        zrl::ComPtr<IOPCWriteOperation> writer;
        const HRESULT hr = NewWriter(&writer);
        if (FAILED(hr))
            return hr;
        m_writers.Fill(std::move(writer));
    }
    return S_OK;
}

void COPCRuntime::FinalRelease() noexcept
{
    m_readers.Clear();
    m_writers.Clear();
    m_groups.clear();
    m_items.clear();
    m_tasks.clear();
    m_store.Release();
    m_component.Release();
}

// Zero until some runtime has been started; the value is shared by all runtimes of the process.
FILETIME COPCRuntime::GetStartTime() noexcept
{
    return FromTicks(g_startTime.load(std::memory_order_relaxed));
}

void COPCRuntime::SetSettings(const COPCRuntimeSettings& settings)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_settings = settings;
    // Keeps the limit within the positive range of a signed 32-bit number: 0xFFFFFFFF is stored as
    // 0x7FFFFFFF, and 500 stays 500.
    m_settings.maxTags = std::min<DWORD>(m_settings.maxTags, 0x7FFFFFFF);
}

COPCRuntimeSettings COPCRuntime::GetSettings() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_settings;
}

// ---- Factories and hooks --------------------------------------------------------------------

HRESULT COPCRuntime::CreateReadOperation(IOPCReadOperation** operation)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCReadOperation>(nullptr, IOPCReadOperation::kIID,
                                                                      reinterpret_cast<void**>(operation)));
}

HRESULT COPCRuntime::CreateWriteOperation(IOPCWriteOperation** operation)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCWriteOperation>(nullptr, IOPCWriteOperation::kIID,
                                                                       reinterpret_cast<void**>(operation)));
}

HRESULT COPCRuntime::CreatePeriodicTask(IOPCPeriodicTask** task)
{
    return CountOutOfMemory(
        zrl::CreateComInstance<COPCPeriodicTask>(nullptr, IOPCPeriodicTask::kIID, reinterpret_cast<void**>(task)));
}

namespace {
std::atomic<zrl::CreatorFunction> g_runtimeGroupCreator{nullptr};
} // namespace

void SetRuntimeGroupCreator(zrl::CreatorFunction creator) noexcept
{
    g_runtimeGroupCreator.store(creator);
}

HRESULT COPCRuntime::CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup)
{
    if (runtimeGroup == nullptr)
        return E_POINTER;
    *runtimeGroup = nullptr;
    const zrl::CreatorFunction creator = g_runtimeGroupCreator.load();
    if (creator == nullptr)
        return CountOutOfMemory(E_NOTIMPL);
    return CountOutOfMemory(creator(nullptr, IOPCRuntimeGroup::kIID, reinterpret_cast<void**>(runtimeGroup)));
}

// ---- Component and configuration ------------------------------------------------------------

HRESULT COPCRuntime::Attach(IOPCServerComponent* component)
{
    // Declared outside the locked block so that the old references are released when the method
    // returns, after the lock is gone. A final release may run foreign code, which must not happen
    // under the runtime lock.
    zrl::ComPtr<IOPCServerComponent> old;
    zrl::ComPtr<IOPCConfiguration> oldStore;
    {
        zrl::CriticalSectionLock lock(m_cs);
        old = std::move(m_component);
        m_component = component;
        // Detaching drops the store together with the component. When a new component is attached,
        // the old store stays in place until SetConfiguration has succeeded with the new one.
        if (component == nullptr)
            oldStore = std::move(m_store);
    }
    if (component == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCConfiguration> store;
    const HRESULT hr = component->GetConfiguration(&store);
    if (FAILED(hr))
        return hr;
    return SetConfiguration(store.Get());
}

HRESULT COPCRuntime::SetConfiguration(IOPCConfiguration* store)
{
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
    }
    // The display setting comes from the component, so without one the store is not taken over and
    // S_FALSE says so.
    if (!component)
        return S_FALSE;
    BOOL showPropertyNodes = FALSE;
    HRESULT hr = component->GetShowPropertyNodes(&showPropertyNodes);
    if (FAILED(hr))
        return hr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    // The hook prepares the new store before it is published; if the hook fails, the previous
    // store stays in use.
    if (store != nullptr && hooks != nullptr && hooks->setShowPropertyNodes != nullptr) {
        hr = hooks->setShowPropertyNodes(store, showPropertyNodes);
        if (FAILED(hr))
            return hr;
    }
    zrl::ComPtr<IOPCConfiguration> old;
    {
        zrl::CriticalSectionLock lock(m_cs);
        old = std::move(m_store);
        m_store = store;
    }
    return S_OK;
}

HRESULT COPCRuntime::GetNameSpace(IUnknown** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    *nameSpace = nullptr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    // This reference keeps the store alive during the hook call, even if another thread replaces
    // m_store meanwhile.
    zrl::ComPtr<IOPCConfiguration> store;
    {
        zrl::CriticalSectionLock lock(m_cs);
        store = m_store;
    }
    if (hooks == nullptr || hooks->getNameSpace == nullptr)
        return E_NOTIMPL;
    if (!store)
        return E_UNEXPECTED;
    return hooks->getNameSpace(store.Get(), nameSpace);
}

HRESULT COPCRuntime::GetConfiguration(IOPCConfiguration** store)
{
    // The lock covers the copy, so that Attach or SetConfiguration cannot drop the reference
    // between reading the pointer and copying it.
    zrl::CriticalSectionLock lock(m_cs);
    return m_store.CopyTo(store);
}

HRESULT COPCRuntime::GetComponent(IOPCServerComponent** component)
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_component.CopyTo(component);
}

// ---- Start and stop -------------------------------------------------------------------------

void COPCRuntime::ScanCallback(void* context)
{
    // Start passes the context as IOPCRuntime*, so the cast goes back through that type before it
    // reaches the class.
    static_cast<COPCRuntime*>(static_cast<IOPCRuntime*>(context))->ScanDormantItems();
}

void COPCRuntime::PollCallback(void* context)
{
    static_cast<IOPCRuntime*>(context)->OnPollTimer();
}

HRESULT COPCRuntime::Start()
{
    g_startTime.store(ToTicks(GetCurrentFileTime()), std::memory_order_relaxed);

    zrl::ComPtr<IOPCServerComponent> component;
    // Starts from the settings in force. The getters' results are not checked, so a field that a
    // getter leaves untouched keeps its earlier value.
    COPCRuntimeSettings settings;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
        settings = m_settings;
    }
    if (component) {
        component->GetDormantTime(&settings.dormantTime);
        component->GetDormantCollectionRate(&settings.dormantCollectionRate);
        component->GetScannerStopDelay(&settings.scannerStopDelay);
        component->GetMaxTags(&settings.maxTags);
        component->GetChannelMaxTags(&settings.channelMaxTags);
        component->GetTrackingWrites(&settings.trackingWrites);
        // Goes through SetSettings so that the component's maxTags gets the same upper limit as
        // one set directly.
        SetSettings(settings);
    }

    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    DWORD oldScan = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // Taking the id and zeroing it in one step under the lock lets only one thread cancel a
        // given scan. A repeated Start thus replaces the earlier scan instead of adding a second.
        oldScan = std::exchange(m_scanTaskId, 0);
    }
    if (scheduler != nullptr) {
        if (oldScan != 0)
            scheduler->Cancel(oldScan, false);
        DWORD id = 0;
        const DWORD rate = settings.dormantCollectionRate;
        // The first scan is due one full period from now, not at once: a rate of 10,000 ms gives
        // the first run after 10 seconds. The id is stored only when scheduling succeeded.
        if (scheduler->Schedule(&ScanCallback, static_cast<IOPCRuntime*>(this), NowPlusMs(rate), rate, &id,
                                GetUnknown())) {
            zrl::CriticalSectionLock lock(m_cs);
            m_scanTaskId = id;
        }
    }
    // The poll lock ranks above the runtime lock, so it is taken only now that the runtime lock
    // has been released.
    zrl::CriticalSectionLock pollLock(m_pollCs);
    ReschedulePoll();
    return S_OK;
}

// Ends the timers first, then the devices, and last drops the item nodes and the named tasks. The
// three locks are taken one after another, never nested, which keeps the lock order.
HRESULT COPCRuntime::Stop()
{
    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    DWORD scanId = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        scanId = std::exchange(m_scanTaskId, 0);
    }
    if (scanId != 0 && scheduler != nullptr)
        scheduler->Cancel(scanId, false);
    {
        zrl::CriticalSectionLock pollLock(m_pollCs);
        const DWORD pollId = std::exchange(m_pollTaskId, 0);
        if (pollId != 0 && scheduler != nullptr)
            scheduler->Cancel(pollId, false);
        // Back to the initial value, which stands for no polling.
        m_pollRate = kNoPollRate;
    }
    {
        // Running devices are stopped whether or not a delayed stop is pending.
        zrl::CriticalSectionLock stopLock(m_stopCs);
        if (m_stopPending) {
            m_stopPending = false;
            // A delayed run may already be waiting for the stop lock, too late to be cancelled;
            // the cleared flag and the new token make it return without touching the devices.
            ++m_stopToken;
            const DWORD stopId = std::exchange(m_stopTaskId, 0);
            if (stopId != 0 && scheduler != nullptr)
                scheduler->Cancel(stopId, false);
        }
        // The user count is left alone. Users who leave after this still balance it, because
        // StopAfterDelay does nothing while the devices are not running.
        if (m_running.load())
            StopDevicesNow();
    }
    std::vector<RemovedEntry> removed;
    std::vector<zrl::ComPtr<IOPCPeriodicTask>> tasks;
    {
        zrl::CriticalSectionLock lock(m_cs);
        try {
            removed.reserve(m_items.size());
            // The nodes are moved out under the lock and announced after it, since announcing
            // calls hooks that must not run under the runtime lock. The same holds for stopping
            // the tasks.
            for (auto& [id, node] : m_items)
                removed.push_back(RemovedEntry{id, std::move(node)});
            for (auto& [name, list] : m_tasks)
                for (auto& task : list)
                    tasks.push_back(std::move(task));
        } catch (const std::bad_alloc&) {
            CountOutOfMemory(E_OUTOFMEMORY);
        }
        m_items.clear();
        m_dormantCount = 0;
        m_tasks.clear();
    }
    AnnounceRemoved(removed);
    for (auto& task : tasks)
        task->Stop();
    return S_OK;
}

// ---- Users and the delayed stop -------------------------------------------------------------

HRESULT COPCRuntime::AddUser()
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    if (m_userCount == 0) {
        // The count rises only after a successful start, so after a failure it is still 0 and the
        // next AddUser tries again. The stop lock is held throughout, so a second user waits until
        // the start has finished.
        const HRESULT hr = StartIfStopped();
        if (FAILED(hr))
            return hr;
    }
    ++m_userCount;
    return S_OK;
}

HRESULT COPCRuntime::RemoveUser()
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    // A call without a matching AddUser is refused, which keeps the count from going negative.
    if (m_userCount <= 0)
        return E_UNEXPECTED;
    // The stop is arranged while the count is still 1; if it fails, the user stays counted and the
    // removal can be repeated.
    if (m_userCount == 1) {
        const HRESULT hr = StopAfterDelay();
        if (FAILED(hr))
            return hr;
    }
    --m_userCount;
    return S_OK;
}

// A user who arrives during the delay takes back the pending stop and finds the devices still
// running. With a delay of 5,000 ms, a user coming after 2,000 ms causes neither a stop nor a new
// start.
HRESULT COPCRuntime::StartIfStopped()
{
    if (m_stopPending) {
        // A run that has already begun finds the token changed and leaves the devices alone.
        m_stopPending = false;
        ++m_stopToken;
        const DWORD id = std::exchange(m_stopTaskId, 0);
        if (IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst); scheduler && id)
            scheduler->Cancel(id, false);
        if (m_running.load())
            return S_OK;
    }
    if (m_running.load())
        return S_OK;
    const HRESULT hr = StartDevices();
    // The flag follows success only: after a failed start the devices count as stopped, and after
    // a failed stop, in StopDevicesNow, they still count as running, so a later call tries again.
    if (SUCCEEDED(hr))
        m_running.store(true);
    return hr;
}

HRESULT COPCRuntime::StopDevicesNow()
{
    const HRESULT hr = StopDevices();
    if (SUCCEEDED(hr))
        m_running.store(false);
    return hr;
}

// Stops at once when the delay is 0, or when no scheduler, ticket or schedule can be had, so the
// last user's departure never leaves the devices running for want of a timer.
HRESULT COPCRuntime::StopAfterDelay()
{
    if (!m_running.load())
        return S_OK;
    DWORD delay = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        delay = m_settings.scannerStopDelay;
    }
    if (delay == 0)
        return StopDevicesNow();

    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    zrl::ComPtr<zrl::ComObject<COPCDelayedStop>> ticket;
    if (scheduler == nullptr || FAILED(zrl::CreateObject(ticket)))
        return StopDevicesNow();
    // Each delayed stop gets its own number. If the token was 7, the ticket carries 8; a cancel
    // raises it to 9, and a run that still arrives with 8 is turned away in OnDelayedStop.
    const ULONGLONG token = ++m_stopToken;
    ticket->Set(this, token);
    IUnknown* holder = static_cast<IUnknown*>(ticket.Get());
    // The run waits for the stop lock, which is held here until the id is stored.
    m_stopPending = true;
    DWORD id = 0;
    // The period is 0 where the scan passes its rate, as this stop is meant to run once. The
    // ticket serves both as the callback's context and as its holder.
    if (!scheduler->Schedule(&COPCDelayedStop::Callback, holder, NowPlusMs(delay), 0, &id, holder)) {
        m_stopPending = false;
        ++m_stopToken;
        return StopDevicesNow();
    }
    m_stopTaskId = id;
    return S_OK;
}

HRESULT COPCRuntime::OnDelayedStop(ULONGLONG token)
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    // Both tests are needed: after a cancel, a newer stop may be pending again, and only the token
    // shows that this run belongs to the older one.
    if (!m_stopPending || token != m_stopToken)
        return S_FALSE;
    m_stopPending = false;
    // This run has used up its task, so no later caller should try to cancel that id.
    m_stopTaskId = 0;
    if (!m_running.load())
        return S_OK;
    return StopDevicesNow();
}

// Waits for the stop lock, which is also held while devices start or stop, so the call can take as
// long as they do. GetStopToken and GetUserCount behave the same.
bool COPCRuntime::IsStopPending() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_stopPending;
}

ULONGLONG COPCRuntime::GetStopToken() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_stopToken;
}

LONG COPCRuntime::GetUserCount() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_userCount;
}

// ---- Group runtimes -------------------------------------------------------------------------

HRESULT COPCRuntime::OpenGroup(IUnknown* group, IOPCRuntimeGroup** runtimeGroup)
{
    if (runtimeGroup == nullptr)
        return E_POINTER;
    *runtimeGroup = nullptr;
    // Owns the new group until the end, so every early return releases it and the caller's pointer
    // stays null.
    zrl::ComPtr<IOPCRuntimeGroup> created;
    HRESULT hr = CreateRuntimeGroup(&created);
    if (FAILED(hr))
        return hr;
    // CreateRuntimeGroup can be overridden, so success with a null pointer is caught here before
    // the pointer is used.
    if (!created)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
    }
    hr = created->SetComponent(component.Get());
    if (SUCCEEDED(hr))
        hr = created->SetRuntime(this);
    if (SUCCEEDED(hr))
        hr = created->SetGroup(group);
    if (FAILED(hr))
        return hr;
    // The devices start outside the runtime lock: the plug-in connects them over the network.
    hr = AddUser();
    if (FAILED(hr))
        return hr;
    {
        zrl::CriticalSectionLock lock(m_cs);
        try {
            // The map keeps a reference of its own beside the one the caller receives, and
            // CloseGroup later finds the group by its pointer.
            m_groups.emplace(created.Get(), created);
        } catch (const std::bad_alloc&) {
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    if (FAILED(hr)) {
        // Takes back the user added above. The runtime lock has been released by now, as
        // RemoveUser needs the stop lock, which ranks above it.
        RemoveUser();
        return hr;
    }
    *runtimeGroup = created.Detach();
    return S_OK;
}

HRESULT COPCRuntime::CloseGroup(IOPCRuntimeGroup* runtimeGroup)
{
    zrl::ComPtr<IOPCRuntimeGroup> closed;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // The pointer serves only as a search key and is not dereferenced, so an unknown or
        // already closed group just gets E_INVALIDARG.
        auto it = m_groups.find(runtimeGroup);
        if (runtimeGroup == nullptr || it == m_groups.end())
            return E_INVALIDARG;
        closed = std::move(it->second);
        // The entry goes before the user is removed, so closing the same group twice lowers the
        // count once. The group's reference lives on in the local pointer and is released outside
        // the lock.
        m_groups.erase(it);
    }
    return RemoveUser();
}
