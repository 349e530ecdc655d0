/*
 * Runs the server component that DA and AE share: it builds the sub-components and the runtime,
 * counts users, and starts or stops the whole with the first and the last of them. Acquire leads
 * through Initialize to the settings, the schedulers, the configuration, the runtime and an
 * optional periodic check; ReleaseUser leads to Stop, which takes these down. m_lifecycleLock
 * orders whole starts and stops, while m_stateLock covers the user counts, the sub-component map,
 * the configuration reference and the check's task id. Schedulers and creator functions are
 * process-wide, and the sub-component creators must be registered before a component is
 * constructed.
 */
#include "RuntimeLIB/framework/OPCComponent.h"

#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCStopwatch.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_common.h"
#include "platform/registry/text.h"
#include "platform/service/sync.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

namespace {

// A count on its own: no other data is read on the strength of it, so relaxed order is enough.
std::atomic<LONG> g_clientOutOfMemoryCount{0};

// Guards only the creator pointers. The factories copy a pointer under it and call the creator
// after letting go, so a slow creator does not block a registration.
CRITICAL_SECTION g_creatorLock;
zrl::CreatorFunction g_subComponentCreators[kUserKindCount] ZRL_GUARDED_BY(g_creatorLock) = {};
zrl::CreatorFunction g_configurationCreator ZRL_GUARDED_BY(g_creatorLock) = nullptr;

// The runtime engine reaches the first two schedulers through this port.
class COPCSchedulerPort final : public IOPCTaskScheduler
{
public:
    // Keeps a reference, not ownership: the port can be used only while its scheduler lives, so
    // the runtime has to drop the port before the scheduler is destroyed.
    explicit COPCSchedulerPort(COPCScheduler& scheduler) noexcept : m_scheduler(scheduler) {}
    virtual ~COPCSchedulerPort() = default;

    bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                  IUnknown* holder) override
    {
        return m_scheduler.Schedule(callback, context, due, periodMs, id, holder);
    }
    bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) override
    {
        return m_scheduler.Reschedule(id, due, periodMs);
    }
    bool Cancel(DWORD id, bool wait) override { return m_scheduler.Cancel(id, wait); }

private:
    COPCScheduler& m_scheduler;
};

// A non-null entry owns its scheduler: CreateScheduler releases a unique_ptr into it, and
// DestroyScheduler takes the pointer back into one.
std::atomic<COPCScheduler*> g_schedulers[kSchedulerCount];
std::unique_ptr<COPCSchedulerPort> g_ports[kSchedulerCount];

ULONGLONG ToTicks(const FILETIME& time) noexcept
{
    // The cast comes before the shift, because shifting a 32-bit DWORD by 32 is undefined. High 1
    // and low 5 give 4,294,967,301.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FromTicks(ULONGLONG ticks) noexcept
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Gives the caller a copy in task memory, to be freed with CoTaskMemFree. The out pointer is
// cleared before the copy is tried.
HRESULT CopyOut(std::u16string_view text, LPWSTR* out) noexcept
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    return WStringToCoTaskMem(text, out);
}

std::u16string Widen(const std::string& text)
{
    return AnsiToWString(std::string_view(text));
}

} // namespace

// ---- Process-wide -----------------------------------------------------------------------------

COPCScheduler* GetServerScheduler(unsigned slot) noexcept
{
    // The acquire load pairs with the release store in CreateScheduler, so whoever sees the
    // pointer sees a started scheduler. The caller gets no ownership: the pointer is dead once
    // DestroyScheduler has run on the slot.
    return slot < kSchedulerCount ? g_schedulers[slot].load(std::memory_order_acquire) : nullptr;
}

// Hands hr back unchanged, so that it can wrap a return value; only E_OUTOFMEMORY is counted.
HRESULT ClientOutOfMemory(HRESULT hr) noexcept
{
    if (hr == E_OUTOFMEMORY)
        g_clientOutOfMemoryCount.fetch_add(1, std::memory_order_relaxed);
    return hr;
}

LONG GetClientOutOfMemoryCount() noexcept
{
    return g_clientOutOfMemoryCount.load(std::memory_order_relaxed);
}

// FinalConstruct calls the creators, so one that is set later reaches only components constructed
// after it. A kind out of range is ignored.
void SetSubComponentCreator(DWORD userKind, zrl::CreatorFunction creator) noexcept
{
    if (userKind >= kUserKindCount)
        return;
    zrl::CriticalSectionLock lock(g_creatorLock);
    g_subComponentCreators[userKind] = creator;
}

// Read anew by each CreateConfiguration, so unlike the sub-component creators it can still be set
// after construction, as long as it is there before the first Acquire.
void SetConfigurationCreator(zrl::CreatorFunction creator) noexcept
{
    zrl::CriticalSectionLock lock(g_creatorLock);
    g_configurationCreator = creator;
}

// ---- Construction -----------------------------------------------------------------------------

COPCServerComponent::COPCServerComponent() : m_clock(&GetSystemClock())
{
    if (COPCComponentHost* host = COPCComponentHost::GetInstance())
        m_stopwatch = host->GetStopwatch();
}

COPCServerComponent::~COPCServerComponent() = default;

HRESULT COPCServerComponent::FinalConstruct() noexcept
{
    try {
        // Tracing is optional: if the path cannot be converted or memory runs out, construction
        // goes on without a trace context and TraceAt writes nothing.
        std::string path;
        if (zrl::registry::Utf16ToUtf8(MakeServerKeyPath(GetMakerName(), GetServerName()), path))
            m_trace = COPCTraceContext::Create(path);
    } catch (const std::bad_alloc&) {
        m_trace.reset();
    }
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        m_users.fill(0);
    }
    for (DWORD kind : {kUserKindDA, kUserKindAE}) {
        zrl::ComPtr<IOPCComponent> sub;
        const HRESULT hr = CreateSubComponent(kind, &sub);
        if (FAILED(hr))
            return hr;
        if (!sub)
            return E_POINTER;
        // A counted pointer back to this component would form a cycle with the reference in the
        // map and keep both alive.
        sub->SetHost(this);
        try {
            zrl::CriticalSectionLock lock(m_stateLock);
            m_subComponents[kind] = sub;
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    zrl::ComPtr<IOPCRuntime> runtime;
    const HRESULT hr = CreateRuntime(&runtime);
    if (FAILED(hr))
        return hr;
    if (!runtime)
        return E_POINTER;
    m_runtime = runtime;
    // No configuration is loaded during construction; that waits until the first Acquire runs
    // Initialize.
    m_state.store(OPC_STATUS_NOCONFIG);
    return S_OK;
}

void COPCServerComponent::FinalRelease() noexcept
{
    // The map and the configuration are moved out under the lock and taken apart outside it, so
    // that no sub-component or store is called or released while m_stateLock is held.
    SubComponentMap subComponents;
    zrl::ComPtr<IOPCConfiguration> configuration;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        subComponents.swap(m_subComponents);
        configuration = std::move(m_configuration);
    }
    // Sub-components keep an uncounted pointer to their owner.
    for (auto& entry : subComponents)
        entry.second->SetHost(nullptr);
    subComponents.clear();
    m_runtime.Release();
    // The store keeps an uncounted pointer to its component.
    if (configuration)
        configuration->SetServerComponent(nullptr);
    configuration.Release();
    // The trace goes last, so that the steps before it can still write to it.
    m_trace.reset();
}

// ---- Names, version, time -------------------------------------------------------------------

std::u16string COPCServerComponent::GetMakerName()
{
    // The maker and server names do more than show up in the vendor text: the trace path and the
    // settings reader are built from them, so another return value leads to other settings.
    return u"Brevane";
}

std::u16string COPCServerComponent::GetServerName()
{
    return u"Marrowdale OPC Server";
}

std::u16string COPCServerComponent::GetToolkitKeyName()
{
    // Goes into the lookup of the configuration file name and serves as the application name in
    // RegisterTrace.
    return u"Marrowdale";
}

std::u16string COPCServerComponent::GetVendorText()
{
    return GetMakerName() + u" " + GetServerName();
}

void COPCServerComponent::GetVersionNumbers(WORD* major, WORD* minor, WORD* build)
{
    // Each pointer may be null, so a caller can ask for just one of the numbers.
    if (major != nullptr)
        *major = 3;
    if (minor != nullptr)
        *minor = 1;
    if (build != nullptr)
        *build = 0;
}

HRESULT COPCServerComponent::GetVersion(WORD* major, WORD* minor, WORD* build)
{
    GetVersionNumbers(major, minor, build);
    return S_OK;
}

HRESULT COPCServerComponent::GetVendorInfo(LPWSTR* vendorInfo)
{
    try {
        return CopyOut(GetVendorText(), vendorInfo);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// The ticks are kept in one atomic value, so a reader cannot get halves of two different times.
// The value is set when a configuration is first loaded after a start, not at construction, and a
// later reload for a changed configuration leaves it alone.
HRESULT COPCServerComponent::GetStartTime(FILETIME* startTime)
{
    if (startTime == nullptr)
        return E_POINTER;
    *startTime = FromTicks(m_startTime.load());
    return S_OK;
}

HRESULT COPCServerComponent::GetCurrentTime(FILETIME* now)
{
    if (now == nullptr)
        return E_POINTER;
    *now = m_clock->Now();
    return S_OK;
}

HRESULT COPCServerComponent::GetBandwidth(DWORD* bandwidth)
{
    if (bandwidth == nullptr)
        return E_POINTER;
    double average = 0.0;
    // 0xFFFFFFFF stands for no measurement, whether the stopwatch is absent or GetAverage fails;
    // the call itself still succeeds.
    if (m_stopwatch == nullptr || FAILED(m_stopwatch->GetAverage(&average))) {
        *bandwidth = 0xFFFFFFFFu;
        return S_OK;
    }
    // The result is a percentage of the scale: an average of a quarter of GetBandwidthScale gives
    // 25, three times the scale gives 300. The limits are tested before the cast, because
    // converting a double outside the DWORD range is undefined.
    const double scaled = average / GetBandwidthScale() * 100.0;
    *bandwidth = scaled <= 0.0 ? 0 : scaled >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<DWORD>(scaled);
    return S_OK;
}

// A non-zero GetOutOfMemoryCount overrides the answer with OPC_STATUS_FAILED; m_state itself is
// left as it is.
HRESULT COPCServerComponent::GetServerState(OPCSERVERSTATE* state)
{
    if (state == nullptr)
        return E_POINTER;
    *state = GetOutOfMemoryCount() != 0 ? OPC_STATUS_FAILED : m_state.load();
    return S_OK;
}

// ---- References -------------------------------------------------------------------------------

HRESULT COPCServerComponent::GetRuntime(IOPCRuntime** runtime)
{
    if (runtime == nullptr)
        return E_POINTER;
    // Needs no lock: m_runtime is set in FinalConstruct and changes again only in FinalRelease.
    return m_runtime.CopyTo(runtime);
}

HRESULT COPCServerComponent::GetConfiguration(IOPCConfiguration** configuration)
{
    if (configuration == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_stateLock);
    return m_configuration.CopyTo(configuration);
}

HRESULT COPCServerComponent::GetSubComponent(DWORD userKind, IOPCComponent** subComponent)
{
    if (subComponent == nullptr)
        return E_POINTER;
    *subComponent = nullptr;
    zrl::CriticalSectionLock lock(m_stateLock);
    const auto it = m_subComponents.find(userKind);
    if (it == m_subComponents.end() || !it->second)
        return E_FAIL;
    return it->second.CopyTo(subComponent);
}

// Copies counted references under the lock, so that callers can call into the sub-components
// without holding it while the references keep them alive.
std::vector<zrl::ComPtr<IOPCComponent>> COPCServerComponent::SnapshotSubComponents()
{
    std::vector<zrl::ComPtr<IOPCComponent>> result;
    zrl::CriticalSectionLock lock(m_stateLock);
    result.reserve(m_subComponents.size());
    for (const auto& entry : m_subComponents)
        result.push_back(entry.second);
    return result;
}

// The caller must hold m_stateLock. Kind 0 is left out because Acquire and ReleaseUser refuse it,
// so it has no users.
bool COPCServerComponent::HasUsersLocked() const noexcept
{
    for (DWORD kind = 1; kind < kUserKindCount; ++kind)
        if (m_users[kind] != 0)
            return true;
    return false;
}

HRESULT COPCServerComponent::GetDAStatistics(zrl::ComPtr<IOPCDAComponent>& statistics)
{
    zrl::ComPtr<IOPCComponent> da;
    HRESULT hr = GetSubComponent(kUserKindDA, &da);
    if (FAILED(hr))
        return hr;
    return da->QueryInterface(IOPCDAComponent::kIID, statistics.ReleaseAndGetVoidAddress());
}

// ---- Factories --------------------------------------------------------------------------------

HRESULT COPCServerComponent::CreateConfiguration(IOPCConfiguration** configuration)
{
    if (configuration == nullptr)
        return E_POINTER;
    *configuration = nullptr;
    zrl::CreatorFunction creator = nullptr;
    {
        zrl::CriticalSectionLock lock(g_creatorLock);
        creator = g_configurationCreator;
    }
    // This code travels up through LoadConfiguration, Start and Initialize, so without a
    // registered creator the first Acquire fails.
    if (creator == nullptr)
        return E_NOTIMPL;
    return CountOutOfMemory(creator(nullptr, IOPCConfiguration::kIID, reinterpret_cast<void**>(configuration)));
}

HRESULT COPCServerComponent::CreateRuntime(IOPCRuntime** runtime)
{
    if (runtime == nullptr)
        return E_POINTER;
    *runtime = nullptr;
    return CountOutOfMemory(
        zrl::CreateComInstance<COPCRuntime>(nullptr, IOPCRuntime::kIID, reinterpret_cast<void**>(runtime)));
}

HRESULT COPCServerComponent::CreateSubComponent(DWORD userKind, IOPCComponent** subComponent)
{
    if (subComponent == nullptr)
        return E_POINTER;
    *subComponent = nullptr;
    if (userKind != kUserKindDA && userKind != kUserKindAE)
        return E_FAIL;
    zrl::CreatorFunction creator = nullptr;
    {
        zrl::CriticalSectionLock lock(g_creatorLock);
        creator = g_subComponentCreators[userKind];
    }
    // This fails FinalConstruct as well: a component is not built with only one of the two kinds.
    if (creator == nullptr)
        return CLASS_E_CLASSNOTAVAILABLE;
    return CountOutOfMemory(creator(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(subComponent)));
}

// ---- Users ------------------------------------------------------------------------------------

HRESULT COPCServerComponent::Acquire(DWORD userKind, IOPCComponent** subComponent)
{
    if (subComponent == nullptr)
        return E_POINTER;
    *subComponent = nullptr;
    if (userKind == 0 || userKind >= kUserKindCount)
        return E_INVALIDARG;

    // Held through the whole start, so that another Acquire or a ReleaseUser cannot meet a
    // half-started component. m_stateLock is taken inside it; taking the two in reverse order
    // could deadlock.
    zrl::CriticalSectionLock lifecycle(m_lifecycleLock);
    bool first = false;
    bool kindIsNew = false;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        first = !HasUsersLocked();
        kindIsNew = m_users[userKind] == 0;
    }
    if (first) {
        const HRESULT hr = Initialize();
        if (FAILED(hr)) {
            m_state.store(OPC_STATUS_FAILED);
            return hr;
        }
    }
    // Whatever fails from here on must not leave an initialised component without users: the
    // host drops a component it created in this call.
    auto undoFirst = [&] {
        if (first) {
            Stop();
            m_state.store(OPC_STATUS_FAILED);
        }
    };
    zrl::ComPtr<IOPCComponent> sub;
    HRESULT hr = GetSubComponent(userKind, &sub);
    if (FAILED(hr)) {
        undoFirst();
        return hr;
    }
    if (kindIsNew) {
        // Comes after Initialize, so the settings, the schedulers and the runtime are in place
        // when a sub-component starts.
        hr = sub->Start();
        if (FAILED(hr)) {
            // Users of the other kind keep the component running.
            undoFirst();
            return hr;
        }
    }
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        ++m_users[userKind];
    }
    *subComponent = sub.Detach();
    return first ? S_OK : S_FALSE;
}

HRESULT COPCServerComponent::ReleaseUser(DWORD userKind, IOPCComponent* /*subComponent*/)
{
    if (userKind == 0 || userKind >= kUserKindCount)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lifecycle(m_lifecycleLock);
    bool kindGone = false;
    bool othersRemain = false;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        // Refuses a release without a matching Acquire, which would otherwise take the count below
        // zero.
        if (m_users[userKind] == 0)
            return E_INVALIDARG;
        kindGone = --m_users[userKind] == 0;
        othersRemain = HasUsersLocked();
    }
    // The sub-component stops before the shared parts, the reverse of the order in Acquire. With
    // one DA and one AE user, releasing DA stops only DA and returns S_FALSE; releasing AE then
    // stops AE and the rest and returns S_OK.
    if (kindGone) {
        zrl::ComPtr<IOPCComponent> sub;
        if (SUCCEEDED(GetSubComponent(userKind, &sub)))
            sub->Stop();
    }
    if (othersRemain)
        return S_FALSE;
    const HRESULT hr = Stop();
    if (FAILED(hr))
        return hr;
    // A component without users reports this state until the next Acquire initialises it again.
    m_state.store(OPC_STATUS_FAILED);
    return S_OK;
}

// ---- Initialise, start, stop ------------------------------------------------------------------

HRESULT COPCServerComponent::CreateScheduler(unsigned slot, DWORD workerCount)
{
    if (slot >= kSchedulerCount)
        return E_INVALIDARG;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    std::unique_ptr<COPCScheduler> scheduler;
    std::unique_ptr<COPCSchedulerPort> port;
    try {
        scheduler = std::make_unique<COPCScheduler>(workerCount, OPC_THREAD_PRIORITY_NORMAL, *m_clock);
        port = std::make_unique<COPCSchedulerPort>(*scheduler);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Started before it is published, so GetServerScheduler cannot hand out one that failed to
    // start. On failure the port goes first and then its scheduler, as locals are destroyed in
    // reverse order.
    if (!scheduler->Start())
        return kSchedulerStartFailed;
    g_ports[slot] = std::move(port);
    g_schedulers[slot].store(scheduler.release(), std::memory_order_release);
    // Only the first two slots have a counterpart in the runtime; the port of the third is kept
    // but not registered. The port has to be in g_ports before this, because the runtime gets a
    // plain pointer to it.
    if (slot == kSchedulerFirst)
        SetRuntimeScheduler(kRuntimeSchedulerFirst, g_ports[slot].get());
    else if (slot == kSchedulerSecond)
        SetRuntimeScheduler(kRuntimeSchedulerSecond, g_ports[slot].get());
    return S_OK;
}

void COPCServerComponent::DestroyScheduler(unsigned slot) noexcept
{
    if (slot >= kSchedulerCount)
        return;
    // The runtime loses the port first, so that it gets no new way to a scheduler that is about to
    // stop.
    if (slot == kSchedulerFirst)
        SetRuntimeScheduler(kRuntimeSchedulerFirst, nullptr);
    else if (slot == kSchedulerSecond)
        SetRuntimeScheduler(kRuntimeSchedulerSecond, nullptr);
    // The exchange hides the scheduler from GetServerScheduler before it stops, and gives the
    // ownership to one caller only.
    std::unique_ptr<COPCScheduler> scheduler(g_schedulers[slot].exchange(nullptr, std::memory_order_acq_rel));
    if (scheduler)
        scheduler->Stop();
    scheduler.reset();
    g_ports[slot].reset();
}

HRESULT COPCServerComponent::Initialize()
{
    // The settings come first because they hold the worker counts of the schedulers. They are read
    // again whenever a first user arrives.
    HRESULT hr = ReadSettings();
    if (FAILED(hr))
        return hr;
    hr = CreateScheduler(kSchedulerFirst, m_settings.componentNumThreads);
    if (SUCCEEDED(hr))
        hr = CreateScheduler(kSchedulerSecond, m_settings.daComponentNumThreads);
    if (SUCCEEDED(hr))
        hr = CreateScheduler(kSchedulerThird, m_settings.aeComponentNumThreads);
    if (SUCCEEDED(hr))
        hr = Start();
    if (FAILED(hr)) {
        {
            zrl::CriticalSectionLock lock(m_stateLock);
            // The id is taken and zeroed under the lock, and the lock is dropped before Cancel, so
            // that the scheduler is not called with m_stateLock held.
            const DWORD task = std::exchange(m_checkTaskId, 0);
            lock.Unlock();
            if (task != 0)
                if (COPCScheduler* first = GetServerScheduler(kSchedulerFirst))
                    first->Cancel(task, false);
        }
        // Covers a partial start too: for a slot that was not created, DestroyScheduler finds null
        // and has nothing to stop.
        for (unsigned slot = 0; slot < kSchedulerCount; ++slot)
            DestroyScheduler(slot);
        return hr;
    }
    return S_OK;
}

HRESULT COPCServerComponent::Start()
{
    // A success code other than S_OK still leaves the new store installed. The later check needs
    // it, as CheckConfigurationUpdate gives up when m_configuration is null.
    const HRESULT loaded = LoadConfiguration();
    if (FAILED(loaded))
        return loaded;
    if (loaded == S_OK) {
        m_startTime.store(ToTicks(m_clock->Now()));
        m_state.store(OPC_STATUS_RUNNING);
    } else {
        m_state.store(OPC_STATUS_NOCONFIG);
        // Nothing could be loaded: the server runs without a configuration and the
        // configuration check tries again.
        TraceResult(u"The configuration could not be loaded; the server has no configuration until "
                    u"a later configuration check loads it.",
                    kTraceLevelFatal, loaded);
    }
    // The attached runtime holds this component: a start that fails detaches it again, or the
    // two would keep each other alive.
    HRESULT hr = m_runtime->Attach(this);
    if (SUCCEEDED(hr)) {
        hr = m_runtime->Start();
        if (FAILED(hr))
            m_runtime->Attach(nullptr);
    }
    if (FAILED(hr))
        return hr;
    if (m_settings.periodicConfigurationUpdate) {
        COPCScheduler* first = GetServerScheduler(kSchedulerFirst);
        const DWORD rate = m_settings.configurationUpdateRate;
        // A FILETIME has 10,000 ticks to the millisecond: a rate of 5000 ms puts the first check
        // 50,000,000 ticks ahead. Widening before the multiplication avoids a 32-bit overflow,
        // which would begin at 429,497 ms.
        const FILETIME due = FromTicks(ToTicks(m_clock->Now()) + static_cast<ULONGLONG>(rate) * 10000u);
        DWORD id = 0;
        if (first == nullptr ||
            !first->Schedule(&COPCServerComponent::ConfigurationTimerCallback, this, due, rate, &id, GetUnknown())) {
            // The runtime is attached and running by now, so both steps are undone here;
            // Initialize then destroys the schedulers.
            m_runtime->Stop();
            m_runtime->Attach(nullptr);
            return first == nullptr ? E_UNEXPECTED : CountOutOfMemory(E_OUTOFMEMORY);
        }
        zrl::CriticalSectionLock lock(m_stateLock);
        m_checkTaskId = id;
    }
    return S_OK;
}

void COPCServerComponent::ConfigurationTimerCallback(LPVOID context)
{
    // The context has to be the very COPCServerComponent pointer that Start passes, because a cast
    // from void* cannot adjust a pointer to one of its bases.
    static_cast<COPCServerComponent*>(context)->OnConfigurationTimer();
}

HRESULT COPCServerComponent::Stop()
{
    DWORD task = 0;
    zrl::ComPtr<IOPCConfiguration> configuration;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        // Leaves 0 behind, so a second Stop has no task to cancel.
        task = std::exchange(m_checkTaskId, 0);
        // Copied, not moved: m_configuration stays set after a stop, until the next load replaces
        // it or FinalRelease drops it.
        configuration = m_configuration;
    }
    if (task != 0)
        if (COPCScheduler* first = GetServerScheduler(kSchedulerFirst))
            first->Cancel(task, false);

    // Each step runs only if the one before it succeeded: the store loses its way back to this
    // component once the runtime has stopped and let go of it.
    if (SUCCEEDED(m_runtime->Stop()) && SUCCEEDED(m_runtime->Attach(nullptr)) && configuration)
        configuration->SetServerComponent(nullptr);

    // Follows the runtime's stop, because the runtime reaches the first two schedulers through
    // their ports.
    for (unsigned slot = 0; slot < kSchedulerCount; ++slot)
        DestroyScheduler(slot);

    zrl::ComPtr<IOPCComponent> da;
    HRESULT hr = GetSubComponent(kUserKindDA, &da);
    if (FAILED(hr))
        return hr;
    // Only the closing statistics are left. If DA does not offer this interface, both counts stay
    // 0 and the line is written all the same.
    zrl::ComPtr<IOPCDAStatistics> view;
    DWORD calls = 0;
    DWORD items = 0;
    if (SUCCEEDED(da->QueryInterface(IOPCDAStatistics::kIID, view.ReleaseAndGetVoidAddress()))) {
        view->GetCounter(kStatDataChangeCalls, &calls);
        view->GetCounter(kStatDataChangeItems, &items);
    }
    // Running out of memory costs only the trace line; the stop still succeeds.
    try {
        const std::u16string text = u"IOPCDataCallback::OnDataChange call statistics:   Overall call count = " +
                                    Widen(std::to_string(calls)) + u" ;  Overall item count: " +
                                    Widen(std::to_string(items));
        Trace(text.c_str(), kTraceLevelInfo);
    } catch (const std::bad_alloc&) {
    }
    return S_OK;
}

// ---- Configuration ----------------------------------------------------------------------------

void COPCServerComponent::SetConfigurationReference(IOPCConfiguration* configuration)
{
    // Declared outside the locked block, so that the old store is told and released after
    // m_stateLock is free. Passing the current store again leaves it attached.
    zrl::ComPtr<IOPCConfiguration> old;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        old = std::move(m_configuration);
        m_configuration = configuration;
    }
    if (old && old.Get() != configuration)
        old->SetServerComponent(nullptr);
}

HRESULT COPCServerComponent::InstallConfiguration(IOPCConfiguration* configuration)
{
    // The runtime goes first because its refusal ends the call: the sub-components and
    // m_configuration are then still unchanged.
    HRESULT hr = m_runtime->SetConfiguration(configuration);
    if (FAILED(hr))
        return hr;
    for (const auto& sub : SnapshotSubComponents())
        sub->SetConfiguration(configuration);
    SetConfigurationReference(configuration);
    return S_OK;
}

HRESULT COPCServerComponent::LoadConfiguration()
{
    zrl::ComPtr<IOPCConfiguration> store;
    HRESULT hr = CreateConfiguration(&store);
    if (FAILED(hr))
        return hr;
    if (!store)
        return E_POINTER;
    // Attached before the load, so that the store can reach this component while it loads; the
    // failures below detach it again. The store is installed only after its load, so a failed load
    // leaves m_configuration as it was.
    hr = store->SetServerComponent(this);
    if (FAILED(hr))
        return hr;
    const HRESULT loaded = SetConfigurationSource(store.Get(), FALSE);
    if (FAILED(loaded)) {
        store->SetServerComponent(nullptr);
        return loaded;
    }
    hr = InstallConfiguration(store.Get());
    if (FAILED(hr)) {
        store->SetServerComponent(nullptr);
        return hr;
    }
    // Returns the result of the load, not of the installation, so that Start can tell S_OK from
    // S_FALSE.
    return loaded;
}

HRESULT COPCServerComponent::SetConfigurationSource(IOPCConfiguration* configuration, BOOL incremental)
{
    if (configuration == nullptr)
        return E_POINTER;
    zrl::ComPtr<IOPCPersistDataLink> dataLink;
    // The data link has precedence: once its name is found, the result of its Load is final and no
    // file is tried. Without the interface or the name, the file comes next.
    if (SUCCEEDED(configuration->QueryInterface(IOPCPersistDataLink::kIID, dataLink.ReleaseAndGetVoidAddress()))) {
        zrl::TaskMemPtr<OLECHAR> name;
        if (SUCCEEDED(GetDataLinkName(name.put()))) {
            HRESULT hr = configuration->SetIncrementalLoad(incremental);
            if (FAILED(hr))
                return hr;
            return dataLink->Load(name.get(), 0);
        }
    }
    zrl::ComPtr<IPersistFile> file;
    if (SUCCEEDED(configuration->QueryInterface(IPersistFile::kIID, file.ReleaseAndGetVoidAddress()))) {
        HRESULT hr = configuration->SetIncrementalLoad(incremental);
        if (FAILED(hr))
            return hr;
        zrl::TaskMemPtr<OLECHAR> name;
        // Having no file name is not an error: S_FALSE lets the server start without a
        // configuration.
        if (FAILED(GetConfigurationFileName(name.put())))
            return S_FALSE;
        return file->Load(name.get(), 0);
    }
    return S_FALSE;
}

HRESULT COPCServerComponent::OnConfigurationTimer()
{
    return CheckConfigurationUpdate();
}

HRESULT COPCServerComponent::CheckConfigurationUpdate()
{
    zrl::ComPtr<IOPCConfiguration> store;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        store = m_configuration;
    }
    if (!store)
        return E_NOINTERFACE;
    if (m_state.load() == OPC_STATUS_NOCONFIG) {
        // The last load found no configuration: load it again in full.
        const HRESULT hr = ReloadConfiguration(2);
        if (hr == S_OK) {
            OPCSERVERSTATE expected = OPC_STATUS_NOCONFIG;
            m_startTime.store(ToTicks(m_clock->Now()));
            // Replaces only OPC_STATUS_NOCONFIG, so a state that was stored by a stop during the
            // load is not overwritten with RUNNING.
            m_state.compare_exchange_strong(expected, OPC_STATUS_RUNNING);
        }
        // S_FALSE, which means there was still nothing to load, counts as success here; the state
        // stays as it is and the next check tries again.
        return FAILED(hr) ? hr : S_OK;
    }
    // Code 0 means no change, 1 leads to an incremental load and other values to a full one.
    WORD code = 0;
    const HRESULT hr = store->CheckForUpdate(&code);
    if (FAILED(hr))
        return hr;
    if (code == 0)
        return S_OK;
    const HRESULT reloaded = ReloadConfiguration(code);
    return FAILED(reloaded) ? reloaded : S_OK;
}

HRESULT COPCServerComponent::ReloadConfiguration(WORD changeCode)
{
    zrl::ComPtr<IOPCConfiguration> store;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        store = m_configuration;
    }
    if (!store)
        return E_NOINTERFACE;
    // Loads into the installed store itself, so the runtime and the sub-components keep the object
    // they were given and InstallConfiguration is not run again. The retry's code 2 gives FALSE
    // here, a full load.
    return SetConfigurationSource(store.Get(), changeCode == 1 ? TRUE : FALSE);
}

// ---- Settings ---------------------------------------------------------------------------------

COPCSettingsReader COPCServerComponent::MakeSettingsReader()
{
    return COPCSettingsReader(GetMakerName(), GetServerName());
}

HRESULT COPCServerComponent::ReadSettings()
{
    try {
        return ReadServerSettings(MakeSettingsReader(), m_settings, m_stopwatch,
                                  [this](const std::u16string& text, WORD level) { Trace(text.c_str(), level); });
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCServerComponent::GetDataLinkName(LPWSTR* dataLinkName)
{
    if (dataLinkName == nullptr)
        return E_POINTER;
    *dataLinkName = nullptr;
    try {
        std::u16string name;
        const HRESULT hr = MakeSettingsReader().ReadDataLinkName(&name);
        // A failure here sends SetConfigurationSource on to the configuration file.
        if (FAILED(hr))
            return CountOutOfMemory(hr);
        return WStringToCoTaskMem(name, dataLinkName);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCServerComponent::GetConfigurationFileName(LPWSTR* fileName)
{
    if (fileName == nullptr)
        return E_POINTER;
    *fileName = nullptr;
    try {
        return WStringToCoTaskMem(MakeSettingsReader().ReadConfigurationFileName(GetToolkitKeyName()), fileName);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCServerComponent::GetDwordSetting(LPCWSTR valueName, DWORD* value)
{
    if (value == nullptr)
        return E_POINTER;
    try {
        return MakeSettingsReader().ReadDwordSetting(valueName, value);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCServerComponent::GetBoolSetting(LPCWSTR valueName, BOOL* value)
{
    if (value == nullptr)
        return E_POINTER;
    try {
        return MakeSettingsReader().ReadBoolSetting(valueName, value);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

HRESULT COPCServerComponent::GetStringSetting(LPCWSTR valueName, LPWSTR buffer, DWORD capacity)
{
    if (buffer == nullptr || capacity == 0)
        return E_POINTER;
    try {
        std::u16string text;
        // One character is kept for the terminator: a capacity of 16 allows 15 characters. The
        // text must stay within maxChars, because the copy below has no check of its own.
        const DWORD maxChars = std::min<DWORD>(capacity - 1, kMaxStringSetting);
        const HRESULT hr = MakeSettingsReader().ReadStringSetting(valueName, &text, maxChars);
        if (FAILED(hr))
            return hr;
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = u'\0';
        return S_OK;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// Each getter refuses a null pointer and evaluates expr at the time of the call. The two
// background poll values have setters that work while the server runs, so they are atomics and are
// read with load().
#define ZRL_GETTER(Name, Type, expr)                                                                                   \
    HRESULT COPCServerComponent::Name(Type* value)                                                                     \
    {                                                                                                                  \
        if (value == nullptr)                                                                                          \
            return E_POINTER;                                                                                          \
        *value = (expr);                                                                                               \
        return S_OK;                                                                                                   \
    }

ZRL_GETTER(GetShowPropertyNodes, BOOL, m_settings.showPropertyNodes)
ZRL_GETTER(GetAlwaysUpdateTimestamp, BOOL, m_settings.alwaysUpdateTimestamp)
ZRL_GETTER(GetDormantTime, DWORD, m_settings.dormantTime)
ZRL_GETTER(GetDormantCollectionRate, DWORD, m_settings.dormantCollectionRate)
ZRL_GETTER(GetScannerStopDelay, DWORD, m_settings.scannerStopDelay)
ZRL_GETTER(GetAlwaysForceUpdate, BOOL, m_settings.alwaysForceUpdate)
ZRL_GETTER(GetMaxTags, DWORD, m_settings.maxTags)
ZRL_GETTER(GetScanRate, DWORD, m_settings.scanRate)
ZRL_GETTER(GetBackgroundDelay, DWORD, m_settings.backgroundDelay)
ZRL_GETTER(GetBackgroundMinIdle, DWORD, m_settings.backgroundMinIdle)
ZRL_GETTER(GetBackgroundPoll, BOOL, m_settings.backgroundPoll.load())
ZRL_GETTER(GetBackgroundPollRate, DWORD, m_settings.backgroundPollRate.load())
ZRL_GETTER(GetNamesCaseSensitive, BOOL, m_settings.namesCaseSensitive)
ZRL_GETTER(GetConversionStrictness, DWORD, m_settings.conversionStrictness)
ZRL_GETTER(GetChannelMaxTags, DWORD, m_settings.channelMaxTags)
ZRL_GETTER(GetTrackingWrites, DWORD, m_settings.trackingWrites)
ZRL_GETTER(GetSubscriptionUpdateMethod, DWORD, m_settings.subscriptionUpdateMethod)

#undef ZRL_GETTER

HRESULT COPCServerComponent::SetBackgroundPoll(BOOL value)
{
    // Changes the running value only; nothing is written back to the stored settings.
    m_settings.backgroundPoll.store(value);
    return S_OK;
}

HRESULT COPCServerComponent::SetBackgroundPollRate(DWORD value)
{
    m_settings.backgroundPollRate.store(value);
    return S_OK;
}

HRESULT COPCServerComponent::GetDefaultAlarmMessageFormat(LPWSTR* format)
{
    try {
        return CopyOut(m_settings.defaultAlarmMessageFormat, format);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
}

// ---- Shutdown ---------------------------------------------------------------------------------

HRESULT COPCServerComponent::ShutdownClients(LPCWSTR reason)
{
    // A null BSTR is the empty text; the clients' sinks must never see a null reason.
    if (reason == nullptr)
        reason = u"";
    bool failed = false;
    // Tells the clients of all sub-components, waits once, then disconnects them: with a wait of
    // 5000 ms and two sub-components the pause is 5 seconds, not 10. A sub-component that fails
    // does not hold up the others; it only turns the result into S_FALSE.
    for (const auto& sub : SnapshotSubComponents())
        if (sub->NotifyShutdown(reason) != S_OK)
            failed = true;
    const DWORD wait = m_shutdownWaitMs.load();
    if (wait != 0)
        Sleep(wait); // lets the clients react before they are cut off
    for (const auto& sub : SnapshotSubComponents())
        if (sub->DisconnectClients() != S_OK)
            failed = true;
    return failed ? S_FALSE : S_OK;
}

HRESULT COPCServerComponent::BroadcastShutdown(IEnumConnections* connections, LPCWSTR reason)
{
    if (connections == nullptr)
        return E_POINTER;
    if (reason == nullptr)
        reason = u"";
    zrl::ComPtr<IOPCDAComponent> statistics;
    // The result can be ignored: without the DA statistics the requests are still sent, just not
    // counted.
    GetDAStatistics(statistics);
    bool failed = false;
    for (;;) {
        CONNECTDATA data{nullptr, 0};
        ULONG fetched = 0;
        const HRESULT next = connections->Next(1, &data, &fetched);
        // S_FALSE is the normal end of the enumeration, while a failure goes back to the caller. A
        // pointer left in data is released by hand, because no ComPtr has adopted it yet.
        if (next != S_OK) {
            if (data.pUnk != nullptr)
                data.pUnk->Release();
            if (FAILED(next))
                return next;
            break;
        }
        // Takes over the reference that Next handed out, so it is released at the end of each
        // round without an extra AddRef.
        zrl::ComPtr<IUnknown> sink = zrl::ComPtr<IUnknown>::Adopt(data.pUnk);
        // Counted before the call, so the counter shows the clients that were tried, not those
        // that accepted.
        if (statistics)
            statistics->AddToCounter(kStatShutdownRequests, 1);
        Trace(u"Calling IOPCShutdown::ShutdownRequest", kTraceLevelInfo);
        zrl::ComPtr<IOPCShutdown> shutdown;
        // A sink that is null, lacks the interface or fails the call marks the result, and the
        // loop goes on to the next client.
        if (!sink || FAILED(sink->QueryInterface(IOPCShutdown::kIID, shutdown.ReleaseAndGetVoidAddress())) ||
            FAILED(shutdown->ShutdownRequest(reason)))
            failed = true;
    }
    return failed ? S_FALSE : S_OK;
}

// ---- Tracing ----------------------------------------------------------------------------------

void COPCServerComponent::TraceAt(LPCWSTR text, WORD level, const HRESULT* result, int line) noexcept
{
    // Does nothing without a trace context or a text, so callers need no test. A null result marks
    // a message that carries no HRESULT.
    if (m_trace && text != nullptr)
        m_trace->Write(text, level, result, __FILE__, line);
}

HRESULT COPCServerComponent::Trace(LPCWSTR text, WORD level)
{
    // The position passed on is that of this helper, so messages are told apart by their text, not
    // by the line.
    TraceAt(text, level, nullptr, __LINE__);
    return S_OK;
}

HRESULT COPCServerComponent::TraceResult(LPCWSTR text, WORD level, HRESULT result)
{
    TraceAt(text, level, &result, __LINE__);
    return S_OK;
}

HRESULT COPCServerComponent::RegisterTrace()
{
    // Running out of memory leaves the trace unregistered and still returns S_OK, as the server
    // can run without it.
    try {
        const std::u16string path = MakeServerKeyPath(GetMakerName(), GetServerName());
        const std::u16string application = GetToolkitKeyName();
        ORelTrace::Register(path.c_str(), application.c_str(), nullptr);
    } catch (const std::bad_alloc&) {
    }
    return S_OK;
}

HRESULT COPCServerComponent::UnregisterTrace()
{
    ORelTrace::Unregister(nullptr);
    return S_OK;
}
