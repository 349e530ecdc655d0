/*
 * Events come in through ProcessEvent or ProcessSharedEvent, are filtered and given the attributes
 * chosen for their category, and wait in a queue until a timed flush, a full queue or a smaller
 * size limit moves them as one batch to the delivery list. DrainDeliveries then calls the sinks,
 * one thread at a time, with this object's locks left. A refresh bypasses the queue: its task
 * walks the conditions and calls a single sink. Both tasks hold a link instead of the
 * subscription, and destruction cuts it before deleting. Locks nest as state, activity, filter or
 * queue, then delivery.
 */
#include "RuntimeLIB/ae/OPCEventSubscription.h"

#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCCallSlots.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCDeferredDestruction.h"
#include "RuntimeLIB/framework/OPCEntryTrace.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/alloc.h"
#include "platform/com/module.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <string>

namespace {

// Call counter indexes of IOPCEventSubscriptionMgt and of the sink calls.
constexpr DWORD kCountSetFilter = 29;
constexpr DWORD kCountGetFilter = 30;
constexpr DWORD kCountSelectReturnedAttributes = 31;
constexpr DWORD kCountGetReturnedAttributes = 32;
constexpr DWORD kCountRefresh = 33;
constexpr DWORD kCountCancelRefresh = 34;
constexpr DWORD kCountGetState = 35;
constexpr DWORD kCountSetState = 36;
constexpr DWORD kCountOnEvent = 39;

// The area browser's private interface; CreateAreaBrowser is asked for it first.
constexpr IID kIIDEventAreaBrowserPrivate = {
    0xC13722F1, 0x0233, 0x11D3, {0xB0, 0x78, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59}};

// How long a destruction waits for a flush or refresh run still using the subscription (a
// client's OnEvent that does not come back). After it the object is left alive.
constexpr auto kRunDrainTimeout = std::chrono::seconds(60);

// Start time given in all Schedule and Reschedule calls here. The flush task adds the buffer time
// as its interval; refresh and wake-up tasks pass 0 instead.
constexpr FILETIME kNow{};

void FreeEventArray(DWORD count, ONEVENTSTRUCT* events) noexcept
{
    zrl::FreeTaskMemArray(events, count);
}

void TraceText(IOPCServerComponent* component, const char16_t* prefix, const char16_t* name) noexcept
{
    // Building the text may throw, and this function is noexcept: without the catch a shortage of
    // memory would end the process. With it just the trace line is lost.
    try {
        const std::u16string text = std::u16string(prefix) + name;
        component->Trace(text.c_str(), kTraceLevelInfo);
    } catch (const std::bad_alloc&) {
    }
}

// Sink calls in progress on this thread: a last Release from inside one must not destroy the
// object under the caller's feet.
thread_local unsigned t_sinkCallDepth = 0;

} // namespace

// ---- Task link ----------------------------------------------------------------------------------

// The context and holder of the subscription's scheduled tasks. A run reaches the subscription
// only between Enter and Leave; Detach cuts the link and waits for the runs inside it, so a task
// that runs after the subscription has gone finds nothing.
class COPCSubscriptionTaskLink : public zrl::ComObjectRoot, public IUnknown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCSubscriptionTaskLink)
    ZRL_INTERFACE_ENTRY(IUnknown)
    ZRL_END_INTERFACE_MAP()

    explicit COPCSubscriptionTaskLink(COPCEventSubscription* target) noexcept : m_target(target) {}

    // A non-null result counts as a run and must be paired with Leave; until then Detach waits, so
    // the subscription stays alive without a reference. A null result was not counted and needs no
    // Leave.
    COPCEventSubscription* Enter() noexcept
    {
        zrl::CriticalSectionLock lock(m_lock);
        if (m_target != nullptr)
            ++m_runs;
        return m_target;
    }
    // After this call the caller must not touch the subscription, since a waiting Detach may now
    // let it be deleted. The lock is left before the notification so that the woken thread can
    // take it at once.
    void Leave() noexcept
    {
        {
            zrl::CriticalSectionLock lock(m_lock);
            --m_runs;
        }
        m_changed.notify_all();
    }
    // The client whose share of the third scheduler's workers the flushes take: the first event
    // server set (a key, not held), else the link itself. Fixed once set, so that a slot handed
    // to the link is found again after the subscription has gone.
    IUnknown* Client() noexcept
    {
        IUnknown* client = m_client.load();
        return client != nullptr ? client : this;
    }
    void SetClient(IUnknown* client) noexcept
    {
        IUnknown* none = nullptr;
        // The exchange succeeds just while m_client is null: after SetClient(A), a later
        // SetClient(B) leaves A in place.
        m_client.compare_exchange_strong(none, client);
    }
    // False when a run was still inside after the time-out.
    bool Detach() noexcept
    {
        zrl::CriticalSectionLock lock(m_lock);
        // Cleared before the wait, so no new run can enter and m_runs can only fall. WaitFor gives
        // the lock up while it sleeps, which lets Leave count down.
        m_target = nullptr;
        return lock.WaitFor(m_changed, kRunDrainTimeout, [this]() ZRL_REQUIRES(m_lock) { return m_runs == 0; });
    }

private:
    CRITICAL_SECTION m_lock;
    // The "any" variant is needed because the wait uses the project's own lock over a
    // CRITICAL_SECTION, not a std::unique_lock on a std::mutex.
    std::condition_variable_any m_changed;
    // Not a counted reference: the subscription owns the link, and a reference back would keep
    // both alive for good.
    COPCEventSubscription* m_target ZRL_GUARDED_BY(m_lock);
    // Runs between Enter and Leave. Several can be inside at once, for example a flush, a refresh
    // and a delivery scope on another thread.
    unsigned m_runs ZRL_GUARDED_BY(m_lock) = 0;
    std::atomic<IUnknown*> m_client{nullptr};
};

namespace {

// The context of one refresh task: the link and the refresh it belongs to.
class RefreshRun : public zrl::ComObjectRoot, public IUnknown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RefreshRun)
    ZRL_INTERFACE_ENTRY(IUnknown)
    ZRL_END_INTERFACE_MAP()

    RefreshRun(COPCSubscriptionTaskLink* link, DWORD sequence) noexcept : m_link(link), m_sequence(sequence) {}

    COPCSubscriptionTaskLink* Link() const noexcept { return m_link.Get(); }
    DWORD Sequence() const noexcept { return m_sequence; }

private:
    zrl::ComPtr<COPCSubscriptionTaskLink> m_link;
    // Compared with m_refreshSequence when the task runs, to tell a cancelled refresh from the
    // current one.
    const DWORD m_sequence;
};

// Can be null, so callers test it: scheduling then counts as refused, and rescheduling or
// cancelling is skipped or reported as failed.
COPCScheduler* AEScheduler() noexcept
{
    return GetServerScheduler(kSchedulerThird);
}

// The thread's open delivery scopes and the subscriptions with a full queue taken out meanwhile,
// in the order their queues filled.
thread_local unsigned t_deliveryDepth = 0;
thread_local std::vector<zrl::ComPtr<COPCSubscriptionTaskLink>> t_pendingDeliveries;

} // namespace

// ---- Delivery scopes ----------------------------------------------------------------------------

void COPCEventDeliveryScope::Enter() noexcept
{
    // Scopes nest per thread. While one is open, full queues taken out by ProcessSharedEvent are
    // noted instead of delivered, so a caller can raise events under its own locks and have the
    // sinks called afterwards.
    ++t_deliveryDepth;
}

bool COPCEventDeliveryScope::IsOpen() noexcept
{
    return t_deliveryDepth != 0;
}

void COPCEventDeliveryScope::Leave() noexcept
{
    // Depth 2 goes to 1 and returns; depth 1 goes to 0 and delivers. A Leave without an open scope
    // does nothing, which also keeps the unsigned depth from wrapping.
    if (t_deliveryDepth == 0 || --t_deliveryDepth != 0)
        return;
    // A sink may raise events of its own (an acknowledgement); their deliveries join the list.
    while (!t_pendingDeliveries.empty()) {
        std::vector<zrl::ComPtr<COPCSubscriptionTaskLink>> pending;
        // The list is swapped out because a sink may add to it during the loop, which would
        // invalidate the iteration. The outer loop then picks up what was added.
        pending.swap(t_pendingDeliveries);
        for (const auto& link : pending) {
            // The list holds links, so a subscription may have gone since its queue filled. Enter
            // then gives null and there is nothing to send.
            if (COPCEventSubscription* subscription = link->Enter()) {
                subscription->DrainDeliveries();
                link->Leave();
            }
        }
    }
}

// ---- Creation and destruction -------------------------------------------------------------------

COPCEventSubscription::COPCEventSubscription() noexcept
{
    // Keeps the module loaded for the whole life of the object, including the grace period between
    // the client's last Release and the actual deletion. The destructor unlocks it as its last
    // step.
    zrl::GetModule().Lock();
}

COPCEventSubscription::~COPCEventSubscription()
{
    // Events still waiting are freed, not delivered. No lock is taken, because Destroy has already
    // cut the link and detached the object from the AE component, or CreateInstance failed before
    // anyone saw it.
    FreeQueued(m_count, m_queue, m_queueShared);
    m_queue = nullptr;
    m_queueShared = nullptr;
    m_count = 0;
    for (const Batch& batch : m_batches)
        FreeQueued(batch.count, batch.events, batch.shared);
    m_batches.clear();
    m_server.Release();
    m_component.Release();
    m_sinks.UnadviseAll();
    m_link.Release();
    zrl::GetModule().Unlock();
}

HRESULT COPCEventSubscription::CreateInstance(IOPCEventSubscriptionPrivate** subscription) noexcept
{
    if (subscription == nullptr)
        return E_INVALIDARG;
    *subscription = nullptr;
    if (!zrl::AllocationAllowed())
        return E_OUTOFMEMORY;
    auto* object = new (std::nothrow) COPCEventSubscription();
    if (object == nullptr)
        return E_OUTOFMEMORY;
    zrl::ComObjectNoLock<COPCSubscriptionTaskLink>* link = nullptr;
    // The link gets a plain pointer to the new object. On failure the object is deleted directly,
    // as it has no references yet.
    const HRESULT created = zrl::CreateObject(&link, object);
    if (FAILED(created)) {
        delete object;
        return created;
    }
    object->m_link = zrl::ComPtr<COPCSubscriptionTaskLink>::Adopt(link);
    // A temporary reference covers QueryInterface: on success the count goes 1, 2, 1 and the
    // caller owns the last one. InternalRelease is used instead of Release so that a failure,
    // which brings the count to 0, does not also start the delayed destruction.
    object->InternalAddRef();
    const HRESULT hr =
        object->QueryInterface(IOPCEventSubscriptionPrivate::kIID, reinterpret_cast<void**>(subscription));
    object->InternalRelease();
    if (FAILED(hr)) {
        // Never set up, never seen by anyone: it goes at once.
        delete object;
        return hr;
    }
    return S_OK;
}

HRESULT COPCEventSubscription::QueryInterface(REFIID riid, void** ppv) noexcept
{
    return InternalQueryInterface(riid, ppv);
}

ULONG COPCEventSubscription::AddRef() noexcept
{
    return InternalAddRef();
}

ULONG COPCEventSubscription::Release() noexcept
{
    // Reaching 0 does not delete here: the object lives on through the grace period, and Destroy
    // deletes it.
    const ULONG count = InternalRelease();
    if (count == 0)
        StartDestruction();
    return count;
}

// Hands the object to a destruction delayed by kDestructionDelay, so Destroy may run on another
// thread. The atomic exchange lets one caller through even if the count reaches 0 several times.
void COPCEventSubscription::StartDestruction() noexcept
{
    // Own calls (a task's enumeration, a sink snapshot) may take the count from 0 to 1 and back
    // during the grace period; only the first last-release counts.
    if (m_released.exchange(true))
        return;
    // Without a thread it goes at once, unless a sink call of this thread is still inside it.
    COPCDeferredDestruction::Start(this, &COPCEventSubscription::DestroyReleased, kDestructionDelay,
                                   t_sinkCallDepth == 0);
}

// Plain function for the deferred destruction, which passes the object back as an untyped pointer.
void COPCEventSubscription::DestroyReleased(void* subscription) noexcept
{
    static_cast<COPCEventSubscription*>(subscription)->Destroy();
}

// The order matters: stop new tasks, wait for the runs under way, let the AE component drop its
// pointer, then delete. Deleting earlier would leave a task, a sink call or an event hand-out
// working on freed memory.
void COPCEventSubscription::Destroy() noexcept
{
    // Stops the flush task and a pending refresh (also one asked for while inactive).
    SetActive(FALSE);
    CancelRefreshTask();
    // A flush or refresh run that is under way ends before the object goes; later runs find
    // the link cut.
    if (!m_link->Detach()) {
        if (zrl::ComPtr<IOPCServerComponent> component = GetComponentRef())
            component->Trace(u"COPCEventSubscription: a sink call did not return; the subscription "
                             u"is left in memory",
                             kTraceLevelFailure);
        // A sink call is still on another stack and will come back into this object, so keeping
        // the memory is the price for not crashing there.
        return;
    }
    // The AE component hands out events under its client lock: once it has let go, no event
    // hand-out (and no flush forced by one) is inside the object.
    if (IOPCAEComponentPrivate* ae = m_ae.load())
        ae->RemoveSubscription(this);
    delete this;
}

// ---- Helpers ------------------------------------------------------------------------------------

void COPCEventSubscription::CountCall(DWORD index) noexcept
{
    // Calls made before SetComponent has stored the AE component go uncounted.
    if (IOPCAEComponentPrivate* ae = m_ae.load())
        ae->CountCall(index);
}

zrl::ComPtr<IOPCServerComponent> COPCEventSubscription::GetComponentRef() const
{
    // The copy is made under the lock but used after it, and carries its own reference:
    // SetComponent may swap m_component meanwhile without the caller losing its object.
    // GetServerRef works the same way.
    zrl::CriticalSectionLock lock(m_refLock);
    return m_component;
}

zrl::ComPtr<IOPCEventServerPrivate> COPCEventSubscription::GetServerRef() const
{
    zrl::CriticalSectionLock lock(m_refLock);
    return m_server;
}

template <class F>
HRESULT COPCEventSubscription::Entry(const char16_t* name, F&& call)
{
    // Held for the whole call, so the component used for tracing outlives a SetComponent on
    // another thread. It is null before the component is set.
    const zrl::ComPtr<IOPCServerComponent> component = GetComponentRef();
    return TracedEntry(component.Get(), name, std::forward<F>(call));
}

// ---- Simple state -------------------------------------------------------------------------------

HRESULT COPCEventSubscription::GetActive(BOOL* active)
{
    if (active == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_activityLock);
    *active = m_active;
    return S_OK;
}

HRESULT COPCEventSubscription::GetBufferTime(DWORD* bufferTime)
{
    if (bufferTime == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_activityLock);
    *bufferTime = m_bufferTime;
    return S_OK;
}

HRESULT COPCEventSubscription::GetClientHandle(OPCHANDLE* clientHandle)
{
    if (clientHandle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateLock);
    *clientHandle = m_clientHandle.load();
    return S_OK;
}

HRESULT COPCEventSubscription::GetMaxSize(DWORD* maxSize)
{
    if (maxSize == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateLock);
    *maxSize = m_maxSize;
    return S_OK;
}

HRESULT COPCEventSubscription::SetClientHandle(OPCHANDLE clientHandle)
{
    zrl::CriticalSectionLock lock(m_stateLock);
    // Atomic although the setters hold the state lock, because CallOnEvent reads the handle
    // without that lock while it delivers.
    m_clientHandle.store(clientHandle);
    return S_OK;
}

HRESULT COPCEventSubscription::SetServer(IOPCEventServerPrivate* server)
{
    // Takes over the old reference so that it is released on return, after m_refLock is left. A
    // last Release can run foreign code, which should not happen under the lock.
    zrl::ComPtr<IOPCEventServerPrivate> old;
    {
        zrl::CriticalSectionLock lock(m_refLock);
        old = std::move(m_server);
        m_server = server;
    }
    // The link remembers the first server as its client key, so clearing the server or setting
    // another does not change whose share the flushes use.
    if (server != nullptr && m_link)
        m_link->SetClient(server);
    return S_OK;
}

HRESULT COPCEventSubscription::GetServer(IOPCEventServerPrivate** server)
{
    if (server == nullptr)
        return E_INVALIDARG;
    *server = GetServerRef().Detach();
    // The caller owns the reference handed out. With no server set the result is a null pointer
    // and still S_OK.
    return S_OK;
}

HRESULT COPCEventSubscription::SetComponent(IOPCServerComponent* component)
{
    // As in SetServer, the old component is released after the lock is left.
    zrl::ComPtr<IOPCServerComponent> old;
    {
        zrl::CriticalSectionLock lock(m_refLock);
        old = std::move(m_component);
        m_component = component;
    }
    if (component == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCComponent> sub;
    // From here on each step can fail, and m_ae is stored after the last one. A first set-up that
    // fails thus leaves it null, and a refresh then ends without sending anything.
    HRESULT hr = component->GetSubComponent(kUserKindAE, &sub);
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCAEComponentPrivate> ae;
    hr = sub->QueryInterface(IOPCAEComponentPrivate::kIID, reinterpret_cast<void**>(&ae));
    if (FAILED(hr))
        return hr;
    DWORD count = 0;
    zrl::TaskMemPtr<DWORD> ids;
    LPWSTR* rawDescriptions = nullptr;
    hr = ae->QueryEventCategories(OPC_ALL_EVENTS, &count, ids.put(), &rawDescriptions);
    // The descriptions are not used, but they were allocated for the caller. They are adopted
    // before hr is tested so that they are freed on each way out, failure included.
    zrl::TaskMemArray<LPWSTR> descriptions;
    descriptions.adopt(rawDescriptions, count);
    if (FAILED(hr))
        return hr;
    // The attribute selections start over with the categories of all event types just read.
    hr = m_attributes.Reset(count, ids.get());
    if (FAILED(hr))
        return hr;
    // The server component owns the AE component, and this object holds the server component.
    m_ae.store(ae.Get());
    return S_OK;
}

// ---- Activity and timing ------------------------------------------------------------------------

HRESULT COPCEventSubscription::SetActive(BOOL active)
{
    zrl::CriticalSectionLock lock(m_activityLock);
    // Any non-zero BOOL counts as active. Without this a value such as 5 would differ from a
    // stored TRUE, and the comparison below would take it for a change.
    active = active ? TRUE : FALSE;
    if (active == m_active)
        return S_OK;
    m_active = active;
    // A flush task exists just while the subscription is active and has a buffer time. Activated
    // with a buffer time of 0 it gets none yet; SetBufferTime then sees m_active and schedules it.
    const bool wanted = m_active && m_bufferTime != 0;
    if (wanted && !m_flushScheduled)
        return ScheduleFlush();
    if (!wanted && m_flushScheduled)
        return CancelFlush();
    return S_OK;
}

HRESULT COPCEventSubscription::ScheduleFlush()
{
    // SetActive and SetBufferTime call this with the lock already held. That works because a
    // critical section can be entered again by its owner.
    zrl::CriticalSectionLock lock(m_activityLock);
    m_flushScheduled = true;
    COPCScheduler* scheduler = AEScheduler();
    DWORD id = 0;
    // The link is passed twice, as the callback's context and as the object the task holds. The
    // task thereby keeps the link alive but not the subscription.
    if (scheduler == nullptr || !scheduler->Schedule(&COPCEventSubscription::FlushCallback, m_link.Get(), kNow,
                                                     m_bufferTime, &id, m_link.Get())) {
        m_flushScheduled = false;
        m_flushTaskId = 0;
        return E_FAIL;
    }
    m_flushTaskId = id;
    return S_OK;
}

HRESULT COPCEventSubscription::CancelFlush()
{
    zrl::CriticalSectionLock lock(m_activityLock);
    m_flushScheduled = false;
    // The id is zeroed as it is read, so it is not cancelled a second time. It is 0 when no task
    // was scheduled.
    if (const DWORD id = std::exchange(m_flushTaskId, 0); id != 0) {
        if (COPCScheduler* scheduler = AEScheduler())
            scheduler->Cancel(id, false);
    }
    // Deactivation also withdraws a refresh. With none in progress this gives E_FAIL, which does
    // not matter here.
    CancelRefreshTask();
    return S_OK;
}

HRESULT COPCEventSubscription::SetBufferTime(DWORD bufferTime)
{
    zrl::CriticalSectionLock lock(m_activityLock);
    // Too short a time is raised to kMinBufferTime, not refused. _SetState compares the stored
    // value with the wish to tell the client about the change.
    m_bufferTime = bufferTime < kMinBufferTime ? kMinBufferTime : bufferTime;
    // An existing task keeps its id and gets the new interval.
    if (m_flushScheduled && m_flushTaskId != 0) {
        if (COPCScheduler* scheduler = AEScheduler())
            scheduler->Reschedule(m_flushTaskId, kNow, m_bufferTime);
    } else if (m_active) {
        // Activated before it had a buffer time, or the scheduler refused earlier: without a
        // flush task the events would leave only when the queue fills.
        ScheduleFlush();
    }
    return S_OK;
}

HRESULT COPCEventSubscription::SetMaxSize(DWORD maxSize)
{
    // Set when a batch was taken out. The sinks are called after the state lock is left, since a
    // client may call back into this object from OnEvent, possibly through another thread.
    bool drain = false;
    HRESULT hr;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        hr = ApplyMaxSize(maxSize, &drain);
    }
    if (drain)
        DrainDeliveries();
    return hr;
}

HRESULT COPCEventSubscription::ApplyMaxSize(DWORD maxSize, bool* drain)
{
    zrl::CriticalSectionLock lock(m_stateLock);
    // 0 stands for "no limit wished" and becomes the largest size, as does anything above it.
    // Through _SetState a client asking for 0 is therefore told the revised size.
    if (maxSize == 0 || maxSize > kMaxQueueSize)
        maxSize = kMaxQueueSize;
    m_maxSize = maxSize;
    return ResizeQueue(maxSize, drain);
}

HRESULT COPCEventSubscription::ResizeQueue(DWORD capacity, bool* drain)
{
    zrl::CriticalSectionLock lock(m_queueLock);
    if (capacity == m_capacity)
        return S_OK;
    // Events that no longer fit are not dropped: with 80 queued and a new capacity of 50, all 80
    // leave as one batch and the queue starts empty. With 30 queued they are copied to the new
    // arrays below.
    if (m_count > capacity) {
        const HRESULT hr = TakeBatch();
        if (FAILED(hr))
            return hr;
        *drain = true;
    }
    // Both arrays are made anew, so a failure leaves the queue as it was.
    zrl::TaskMemPtr<ONEVENTSTRUCT> events(zrl::TaskAllocArray<ONEVENTSTRUCT>(capacity));
    if (!events)
        return CountOutOfMemory(E_OUTOFMEMORY);
    zrl::TaskMemPtr<COPCSharedEvent*> shared(zrl::TaskAllocArray<COPCSharedEvent*>(capacity));
    if (!shared)
        return CountOutOfMemory(E_OUTOFMEMORY);
    if (m_count != 0) {
        // The structures are moved bit by bit together with the pointers they own. The two arrays
        // run in parallel: entry i of m_queueShared holds the strings that entry i of m_queue
        // points to.
        std::memcpy(static_cast<void*>(events.get()), m_queue,
                    static_cast<std::size_t>(m_count) * sizeof(ONEVENTSTRUCT));
        std::memcpy(static_cast<void*>(shared.get()), m_queueShared,
                    static_cast<std::size_t>(m_count) * sizeof(COPCSharedEvent*));
    }
    // Just the old blocks are freed. Freeing their entries too would destroy what the new arrays
    // now own.
    CoTaskMemFree(m_queue);
    CoTaskMemFree(m_queueShared);
    m_queue = events.release();
    m_queueShared = shared.release();
    m_capacity = capacity;
    return S_OK;
}

// ---- Events -------------------------------------------------------------------------------------

HRESULT COPCEventSubscription::PrepareEvent(COPCEventNotification* event, ONEVENTSTRUCT* prepared)
{
    // Used by the refresh. On S_OK and S_FALSE the structure is filled and the caller must free it
    // with FreeOnEventStruct, unlike queued entries, which share their strings.
    if (event == nullptr || prepared == nullptr)
        return E_INVALIDARG;
    InitOnEventStruct(prepared);
    DWORD categoryId = 0;
    HRESULT hr = event->GetCategoryID(&categoryId);
    if (FAILED(hr))
        return hr;
    std::vector<DWORD> attributes;
    hr = m_attributes.Copy(categoryId, &attributes);
    if (FAILED(hr))
        return hr;
    hr = event->FillEventStruct(static_cast<DWORD>(attributes.size()), attributes.data(), prepared);
    if (FAILED(hr))
        return hr;
    zrl::TaskMemPtr<WCHAR> areas;
    hr = event->GetAreas(areas.put());
    if (FAILED(hr)) {
        // The structure is already filled here, and callers do not free it after a failure.
        FreeOnEventStruct(prepared);
        return hr;
    }
    const bool passes = PassesFilter(*prepared, areas ? std::u16string_view(areas.get()) : std::u16string_view());
    // S_FALSE means filtered out, not failed: the refresh skips such an event and goes on.
    return passes ? S_OK : S_FALSE;
}

bool COPCEventSubscription::PassesFilter(const ONEVENTSTRUCT& event, std::u16string_view areas)
{
    zrl::CriticalSectionLock lock(m_filterLock);
    return m_filter.Passes(event, areas);
}

HRESULT COPCEventSubscription::ProcessEvent(COPCEventNotification* event)
{
    if (event == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_activityLock);
    // Tested before the shared event is made, so an inactive subscription does no work.
    // ProcessSharedEvent tests again, because the state can change once the lock is left.
    if (!m_active)
        return S_FALSE;
    COPCSharedEvent* filled = nullptr;
    const HRESULT hr = COPCSharedEvent::Create(event, &filled);
    if (FAILED(hr))
        return hr;
    // Owns the reference from Create. If the event is queued, QueueEvent adds one of its own, so
    // the data outlives this pointer.
    const COPCSharedEventPtr shared(filled);
    // Must be left here: ProcessSharedEvent leaves just its own hold on the lock, and with this
    // one still in place the sinks would be called under it.
    lock.Unlock();
    return ProcessSharedEvent(event, shared.get());
}

HRESULT COPCEventSubscription::ProcessSharedEvent(COPCEventNotification* event, COPCSharedEvent* shared)
{
    if (event == nullptr || shared == nullptr)
        return E_INVALIDARG;
    HRESULT hr;
    bool drain = false;
    {
        zrl::CriticalSectionLock lock(m_activityLock);
        if (!m_active)
            return S_FALSE;
        // Looked up before the filter: the category gains its (empty) entry either way.
        std::vector<DWORD> attributes;
        // The selection is copied at queueing time. A later SelectReturnedAttributes affects new
        // events, while those already queued keep the attributes they were given.
        hr = m_attributes.Copy(shared->CategoryId(), &attributes);
        if (FAILED(hr))
            return hr;
        if (!PassesFilter(shared->Base(), shared->Areas()))
            return S_FALSE;
        // A shallow copy: its strings still belong to the shared event, which lets several
        // subscriptions use one set. The attributes depend on this subscription's selection, so
        // their fields are cleared and filled with an array of its own.
        ONEVENTSTRUCT queued = shared->Base();
        queued.pEventAttributes = nullptr;
        queued.dwNumEventAttrs = 0;
        hr = event->FillAttributes(static_cast<DWORD>(attributes.size()), attributes.data(), &queued);
        if (FAILED(hr))
            return hr;
        hr = QueueEvent(&queued, shared, &drain);
        // Just the attribute array is freed, since the strings belong to the shared event. On
        // success QueueEvent has taken the array over and emptied this copy.
        if (FAILED(hr))
            zrl::FreeTaskMemArray(queued.pEventAttributes, queued.dwNumEventAttrs);
    }
    // A full queue was taken out: it goes to the sinks when the caller's locks are left.
    if (drain) {
        // Without an open scope the sinks are called on this thread before the event's source gets
        // control back.
        if (!COPCEventDeliveryScope::IsOpen())
            DrainDeliveries();
        else if (t_pendingDeliveries.empty() || t_pendingDeliveries.back().Get() != m_link.Get()) {
            // Only the last entry was compared, so the list can read A, B, A. That is harmless:
            // the second turn of A merely finds no batch or sends newer ones.
            try {
                t_pendingDeliveries.push_back(m_link);
            } catch (const std::bad_alloc&) {
                // Left in the delivery list: the next flush sends it.
                CountOutOfMemory(E_OUTOFMEMORY);
            }
        }
    }
    return hr;
}

HRESULT COPCEventSubscription::QueueEvent(ONEVENTSTRUCT* event, COPCSharedEvent* shared, bool* drain)
{
    zrl::CriticalSectionLock lock(m_queueLock);
    // The full queue leaves before the new event goes in. With a capacity of 3 the fourth event
    // turns the first three into a batch and becomes entry 0 of the emptied queue. If no batch can
    // be made, the event is refused and the queue stays as it was.
    if (m_count == m_capacity && m_count != 0) {
        const HRESULT hr = TakeBatch();
        if (FAILED(hr))
            return hr;
        *drain = true;
    }
    // Reached with a capacity of 0, when there are no arrays to write to. The test above excludes
    // that case by asking for m_count != 0.
    if (m_count >= m_capacity)
        return E_FAIL;
    // The queue takes the prepared structure over; the caller's copy is left empty.
    shared->AddRef();
    // One reference per queue entry, given back by FreeQueued.
    m_queueShared[m_count] = shared;
    m_queue[m_count++] = *event;
    InitOnEventStruct(event);
    return S_OK;
}

void COPCEventSubscription::FreeQueued(DWORD count, ONEVENTSTRUCT* events, COPCSharedEvent** shared) noexcept
{
    // Mirrors how entries are filled: the attributes belong to the entry, the strings to the
    // shared event, which goes with its last reference. FreeOnEventStruct would be wrong here, as
    // it would free the shared strings.
    for (DWORD i = 0; i < count; ++i) {
        zrl::FreeTaskMemArray(events[i].pEventAttributes, events[i].dwNumEventAttrs);
        shared[i]->Release();
    }
    // With no arrays both pointers are null, which CoTaskMemFree accepts.
    CoTaskMemFree(events);
    CoTaskMemFree(shared);
}

HRESULT COPCEventSubscription::TakeBatch()
{
    zrl::CriticalSectionLock lock(m_queueLock);
    if (m_count == 0)
        return S_OK;
    // The batch takes the queued structures over only once it is stored, so a failure leaves
    // them in the queue: the block alone is given back.
    zrl::TaskMemPtr<ONEVENTSTRUCT> events(zrl::TaskAllocArray<ONEVENTSTRUCT>(m_count));
    if (!events)
        return CountOutOfMemory(E_OUTOFMEMORY);
    zrl::TaskMemPtr<COPCSharedEvent*> shared(zrl::TaskAllocArray<COPCSharedEvent*>(m_count));
    if (!shared)
        return CountOutOfMemory(E_OUTOFMEMORY);
    // The batch gets blocks of the exact size, and the queue keeps its own arrays with their
    // capacity for the next events.
    std::memcpy(static_cast<void*>(events.get()), m_queue, static_cast<std::size_t>(m_count) * sizeof(ONEVENTSTRUCT));
    std::memcpy(static_cast<void*>(shared.get()), m_queueShared,
                static_cast<std::size_t>(m_count) * sizeof(COPCSharedEvent*));
    try {
        // Taken inside the queue lock, so batches enter the list in the order in which their
        // events were queued.
        zrl::CriticalSectionLock delivery(m_deliveryLock);
        m_batches.push_back(Batch{m_count, events.get(), shared.get()});
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    (void)events.release();
    (void)shared.release();
    // Just the count is reset: the old entries stay as bytes in the arrays, but the batch owns
    // what they point to.
    m_count = 0;
    return S_OK;
}

HRESULT COPCEventSubscription::FlushEvents()
{
    // An empty queue is no failure, so batches left over from an earlier full queue are still sent
    // below.
    HRESULT hr = TakeBatch();
    if (FAILED(hr))
        return hr;
    return DrainDeliveries();
}

HRESULT COPCEventSubscription::DrainDeliveries()
{
    // One thread delivers at a time, which keeps the batches in order. Others return S_OK at once,
    // possibly before their batch is sent; so does a sink that causes another drain from inside
    // OnEvent.
    zrl::CriticalSectionLock lock(m_deliveryLock);
    // The thread delivering now also sends what was added meanwhile, in queue order.
    if (m_delivering)
        return S_OK;
    m_delivering = true;
    HRESULT result = S_OK;
    while (!m_batches.empty()) {
        const Batch batch = m_batches.front();
        // Removed before the lock is left, so this thread alone owns the batch while the sinks run
        // and others append to the list.
        m_batches.pop_front();
        lock.Unlock();
        const HRESULT hr = DeliverEvents(batch.count, batch.events);
        // Freed whatever the sinks answered: a batch is sent once and not tried again.
        FreeQueued(batch.count, batch.events, batch.shared);
        // The first failure is kept, and a failure outranks S_FALSE. For the results S_FALSE,
        // E_FAIL, S_OK the value goes S_FALSE, E_FAIL, E_FAIL.
        if (FAILED(hr) || (result == S_OK && hr != S_OK))
            result = FAILED(result) ? result : hr;
        // The lock is needed again for the loop's test. As m_delivering is cleared under the same
        // hold, a batch added at the last moment is either seen here or sent by the thread that
        // added it.
        lock.Lock();
    }
    m_delivering = false;
    return result;
}

HRESULT COPCEventSubscription::CallOnEvent(IOPCEventSink* sink, BOOL refresh, BOOL lastRefresh, DWORD count,
                                           ONEVENTSTRUCT* events)
{
    CountCall(kCountOnEvent);
    if (const zrl::ComPtr<IOPCServerComponent> component = GetComponentRef())
        TraceText(component.Get(), u"Calling ", u"IOPCEventSink::OnEvent");
    // While this is above 0, a last Release made by the sink may not destroy the object on this
    // thread. Destroy would also wait in Detach for the very run that this call belongs to.
    ++t_sinkCallDepth;
    // The handle is read anew for each call, so a change reaches the client with the next call
    // even for events queued before it.
    const HRESULT hr = sink->OnEvent(m_clientHandle.load(), refresh, lastRefresh, count, events);
    --t_sinkCallDepth;
    return hr;
}

void COPCEventSubscription::TellLastUpdateTime()
{
    if (const zrl::ComPtr<IOPCEventServerPrivate> server = GetServerRef())
        server->SetLastUpdateTime(GetCurrentFileTime());
}

HRESULT COPCEventSubscription::DeliverEvents(DWORD count, ONEVENTSTRUCT* events)
{
    // A snapshot with references: a client may advise or unadvise during the loop without
    // disturbing it, and a sink removed meanwhile may still get this batch.
    std::vector<zrl::ComPtr<IOPCEventSink>> sinks;
    HRESULT hr = m_sinks.GetSinks(sinks);
    if (FAILED(hr))
        return hr;
    hr = S_OK;
    for (const zrl::ComPtr<IOPCEventSink>& sink : sinks) {
        // A failing sink does not stop the others. The result becomes S_FALSE, so the caller
        // learns that not all were reached.
        if (FAILED(CallOnEvent(sink.Get(), FALSE, FALSE, count, events)))
            hr = S_FALSE;
    }
    TellLastUpdateTime();
    return hr;
}

HRESULT COPCEventSubscription::DeliverRefresh(DWORD cookie, DWORD count, ONEVENTSTRUCT* events, BOOL lastRefresh)
{
    zrl::ComPtr<IUnknown> unknown;
    // The cookie picks the one sink that asked for the refresh. If it is no longer connected,
    // these events are not sent to anyone else.
    HRESULT hr = m_sinks.GetSinkUnknown(cookie, unknown);
    if (FAILED(hr))
        return hr;
    // The connection point keeps the sink interface itself.
    auto* sink = static_cast<IOPCEventSink*>(unknown.Get());
    hr = CallOnEvent(sink, TRUE, lastRefresh, count, events);
    TellLastUpdateTime();
    return FAILED(hr) ? S_FALSE : S_OK;
}

void COPCEventSubscription::FlushCallback(LPVOID context)
{
    auto* link = static_cast<COPCSubscriptionTaskLink*>(context);
    COPCCallSlots& slots = COPCCallSlots::ForScheduler(kSchedulerThird);
    COPCEventSubscription* subscription = link->Enter();
    if (subscription == nullptr) {
        // A slot handed to a subscription that has gone goes on.
        slots.Forfeit(link->Client(), link);
        return;
    }
    // A client's flushes hold at most its share of the workers. Past it this subscription waits
    // in line with its events kept in its queue, and flushes when one of the client's calls
    // returns and hands it the slot.
    const COPCCallSlots::Take slot = slots.Acquire(link->Client(), link, &WakeForSlot);
    if (slot != COPCCallSlots::Take::Queued)
        subscription->FlushEvents();
    // Only a granted slot was taken, so only that is given back. This comes after the flush,
    // because the slot has to cover the sink calls.
    if (slot == COPCCallSlots::Take::Granted)
        slots.Release(link->Client());
    link->Leave();
}

// Called when a slot is handed to a waiting link. It schedules a new flush run instead of flushing
// here, so the thread that gave the slot up is not held by another subscription's sinks. If
// scheduling is refused, the slot is passed on, or the client's share would stay smaller.
void COPCEventSubscription::WakeForSlot(IUnknown* client, IUnknown* link)
{
    COPCScheduler* scheduler = AEScheduler();
    DWORD id = 0;
    if (scheduler == nullptr || !scheduler->Schedule(&COPCEventSubscription::FlushCallback,
                                                     static_cast<COPCSubscriptionTaskLink*>(link), kNow, 0, &id, link))
        COPCCallSlots::ForScheduler(kSchedulerThird).Forfeit(client, link);
}

// ---- Refresh ------------------------------------------------------------------------------------

bool COPCEventSubscription::IsRefreshBusy()
{
    zrl::CriticalSectionLock lock(m_activityLock);
    return m_refreshRunning;
}

HRESULT COPCEventSubscription::_Refresh(DWORD dwConnection)
{
    CountCall(kCountRefresh);
    // Held together with the activity lock: _SetFilter changes the filter under the state lock, so
    // no refresh can start in the middle of that change.
    zrl::CriticalSectionLock state(m_stateLock);
    zrl::CriticalSectionLock activity(m_activityLock);
    if (m_refreshRunning)
        return OPC_E_BUSY;
    // Numbers each refresh. If refresh 1 is cancelled and 2 started, a late run of 1 finds the
    // sequence at 2 and sends nothing.
    const DWORD sequence = ++m_refreshSequence;
    zrl::ComObjectNoLock<RefreshRun>* run = nullptr;
    if (FAILED(zrl::CreateObject(&run, m_link.Get(), sequence)))
        return CountOutOfMemory(E_OUTOFMEMORY);
    // Set before scheduling. The task may start at once, but RunRefresh waits for the activity
    // lock, so it finds the flag and the cookie in place and cannot end before the task id is
    // stored.
    m_refreshRunning = true;
    m_refreshCookie = dwConnection;
    COPCScheduler* scheduler = AEScheduler();
    DWORD id = 0;
    const bool scheduled =
        scheduler != nullptr &&
        scheduler->Schedule(&COPCEventSubscription::RefreshCallback, static_cast<RefreshRun*>(run), kNow, 0, &id, run);
    // Gives back the reference from creation. The scheduled task holds its own; without one, the
    // run is freed here.
    run->Release();
    if (!scheduled) {
        m_refreshRunning = false;
        m_refreshTaskId = 0;
        return E_FAIL;
    }
    m_refreshTaskId = id;
    return S_OK;
}

HRESULT COPCEventSubscription::CancelRefreshTask()
{
    zrl::CriticalSectionLock lock(m_activityLock);
    if (!m_refreshRunning)
        return E_FAIL;
    COPCScheduler* scheduler = AEScheduler();
    // NotFound leaves the mark alone, as the run clears it itself in EndRefresh. In the other
    // cases the mark is cleared now, so a new refresh can start at once and a run that has not
    // begun sends nothing.
    if (scheduler == nullptr || scheduler->CancelEx(m_refreshTaskId, false) == COPCScheduler::CancelResult::NotFound)
        return E_FAIL;
    m_refreshRunning = false;
    m_refreshTaskId = 0;
    return S_OK;
}

HRESULT COPCEventSubscription::_CancelRefresh(DWORD)
{
    // The connection is not looked at, since a subscription has at most one refresh marked as
    // running.
    CountCall(kCountCancelRefresh);
    return CancelRefreshTask();
}

void COPCEventSubscription::RefreshCallback(LPVOID context)
{
    auto* run = static_cast<RefreshRun*>(context);
    COPCSubscriptionTaskLink* link = run->Link();
    if (COPCEventSubscription* subscription = link->Enter()) {
        subscription->RunRefresh(run->Sequence());
        link->Leave();
    }
}

void COPCEventSubscription::EndRefresh(DWORD sequence)
{
    zrl::CriticalSectionLock lock(m_activityLock);
    // A cancelled refresh leaves the mark of a newer one alone.
    if (m_refreshRunning && m_refreshSequence == sequence) {
        m_refreshRunning = false;
        m_refreshTaskId = 0;
    }
}

void COPCEventSubscription::RunRefresh(DWORD sequence)
{
    DWORD cookie = 0;
    {
        zrl::CriticalSectionLock lock(m_activityLock);
        // Cancelled before it began: nothing is sent.
        if (!m_refreshRunning || m_refreshSequence != sequence)
            return;
        // Copied under the lock, because a later _Refresh may overwrite the field while this run
        // is still sending.
        cookie = m_refreshCookie;
    }
    IOPCAEComponentPrivate* ae = m_ae.load();
    OPCCONDITIONCURSOR* cursor = nullptr;
    if (ae == nullptr || FAILED(ae->OpenConditionEnum(&cursor))) {
        EndRefresh(sequence);
        return;
    }
    DWORD chunkSize = 0;
    {
        zrl::CriticalSectionLock lock(m_queueLock);
        // The queue's capacity also limits a refresh call, so the client's maximum size holds for
        // both kinds of delivery.
        chunkSize = m_capacity;
    }
    // A capacity of 0 means the queue was not sized. The refresh then ends without a call, and
    // this is not counted as a shortage of memory.
    ONEVENTSTRUCT* chunk = chunkSize != 0 ? zrl::TaskAllocArray<ONEVENTSTRUCT>(chunkSize) : nullptr;
    if (chunk == nullptr) {
        if (chunkSize != 0)
            CountOutOfMemory(E_OUTOFMEMORY);
        ae->CloseConditionEnum(cursor);
        EndRefresh(sequence);
        return;
    }
    DWORD filled = 0;
    // S_FALSE means there is more to read. Any other answer ends the walk, an error included.
    while (ae->IsEnumAtEnd(cursor) == S_FALSE) {
        zrl::ComPtr<IOPCSourceCondition> instance;
        if (FAILED(ae->GetEnumCondition(cursor, &instance)) || !instance)
            break;
        // The preset values describe a condition that needs no report, so one whose state cannot
        // be read is skipped unless the call itself changed them.
        BOOL active = FALSE;
        BOOL acked = TRUE;
        instance->GetActive(&active);
        instance->GetAcked(&acked);
        // A refresh reports conditions that are active or still wait for an acknowledgement.
        if (active || !acked) {
            zrl::ComPtr<IUnknown> record;
            if (FAILED(instance->CreateEvent(&record)))
                break;
            COPCEventNotification* event = COPCEventNotification::FromUnknown(record.Get());
            if (event == nullptr)
                break;
            ONEVENTSTRUCT prepared;
            const HRESULT hr = PrepareEvent(event, &prepared);
            if (FAILED(hr))
                break;
            if (hr == S_FALSE) {
                FreeOnEventStruct(&prepared);
            } else {
                // The chunk takes over what the structure owns. When full it goes out at once:
                // with a size of 2 and 5 passing events the calls carry 2, 2 and 1; with 4 events
                // they carry 2, 2 and 0.
                chunk[filled++] = prepared;
                if (filled == chunkSize) {
                    DeliverRefresh(cookie, filled, chunk, FALSE);
                    // Just the entries are freed, as the block is used again for the next chunk.
                    for (DWORD i = 0; i < filled; ++i)
                        FreeOnEventStruct(&chunk[i]);
                    filled = 0;
                }
            }
        }
        ae->NextEnumCondition(cursor);
    }
    // Made even when no event is left or the walk broke off, because this is the call that tells
    // the client the refresh is over.
    DeliverRefresh(cookie, filled, chunk, TRUE);
    FreeEventArray(filled, chunk);
    ae->CloseConditionEnum(cursor);
    // The mark stays until the last call has returned, so unless the refresh was cancelled, a new
    // one or a filter change is answered with OPC_E_BUSY up to here.
    EndRefresh(sequence);
}

// ---- State --------------------------------------------------------------------------------------

HRESULT COPCEventSubscription::_GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                         OPCHANDLE* phClientSubscription)
{
    CountCall(kCountGetState);
    zrl::CriticalSectionLock lock(m_stateLock);
    if (pbActive == nullptr || pdwBufferTime == nullptr || pdwMaxSize == nullptr || phClientSubscription == nullptr)
        return E_INVALIDARG;
    {
        // The active flag and the buffer time belong to the activity lock, the size to the state
        // lock. One hold makes the first two a matching pair.
        zrl::CriticalSectionLock activity(m_activityLock);
        *pbActive = m_active;
        *pdwBufferTime = m_bufferTime;
    }
    *pdwMaxSize = m_maxSize;
    *phClientSubscription = m_clientHandle.load();
    return S_OK;
}

HRESULT COPCEventSubscription::_SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                         OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                                         DWORD* pdwRevisedMaxSize)
{
    CountCall(kCountSetState);
    bool drain = false;
    HRESULT hr = S_OK;
    {
        zrl::CriticalSectionLock lock(m_stateLock);
        if (pdwRevisedBufferTime == nullptr || pdwRevisedMaxSize == nullptr)
            return E_INVALIDARG;
        if (hClientSubscription != m_clientHandle.load())
            m_clientHandle.store(hClientSubscription);
        // A null pointer means "leave as it is". The settings are applied in turn and the first
        // failure stops the rest; what was applied before stays, and the revised values are then
        // not written.
        if (pbActive != nullptr)
            hr = SetActive(*pbActive);
        if (SUCCEEDED(hr) && pdwBufferTime != nullptr)
            hr = SetBufferTime(*pdwBufferTime);
        if (SUCCEEDED(hr) && pdwMaxSize != nullptr)
            hr = ApplyMaxSize(*pdwMaxSize, &drain);
        if (SUCCEEDED(hr)) {
            {
                zrl::CriticalSectionLock activity(m_activityLock);
                *pdwRevisedBufferTime = m_bufferTime;
            }
            *pdwRevisedMaxSize = m_maxSize;
            hr = S_OK;
            // The values are stored but differ from the wish, so these are success codes. If both
            // were changed, the size's code replaces the one for the buffer time.
            if (pdwBufferTime != nullptr && *pdwRevisedBufferTime != *pdwBufferTime)
                hr = OPC_S_INVALIDBUFFERTIME;
            if (pdwMaxSize != nullptr && *pdwRevisedMaxSize != *pdwMaxSize)
                hr = OPC_S_INVALIDMAXSIZE;
        }
    }
    if (drain)
        DrainDeliveries();
    return hr;
}

// ---- Filter and returned attributes -------------------------------------------------------------

HRESULT COPCEventSubscription::MatchName(LPCWSTR name, LPCWSTR pattern)
{
    return COPCSubscriptionFilter::MatchName(name, pattern) ? S_OK : S_FALSE;
}

HRESULT COPCEventSubscription::CheckFilterNames(DWORD numAreas, LPWSTR* areas, DWORD numSources, LPWSTR* sources)
{
    const zrl::ComPtr<IOPCEventServerPrivate> server = GetServerRef();
    // The names are looked up through the server's area browser, so without a server no filter can
    // be set, not even one without names.
    if (!server)
        return E_FAIL;
    zrl::ComPtr<IOPCEventServer> eventServer;
    HRESULT hr = server->QueryInterface(IOPCEventServer::kIID, reinterpret_cast<void**>(&eventServer));
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IUnknown> created;
    hr = eventServer->CreateAreaBrowser(kIIDEventAreaBrowserPrivate, &created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_FAIL;
    zrl::ComPtr<IOPCEventAreaBrowser> browser;
    hr = created->QueryInterface(IOPCEventAreaBrowser::kIID, reinterpret_cast<void**>(&browser));
    if (FAILED(hr))
        return hr;
    // The last argument tells areas (false) from sources (true). The first bad name ends the
    // check, and its result becomes that of SetFilter.
    for (DWORD i = 0; i < numAreas; ++i) {
        hr = CheckFilterName(browser.Get(), areas[i], false);
        if (FAILED(hr))
            return hr;
    }
    for (DWORD i = 0; i < numSources; ++i) {
        hr = CheckFilterName(browser.Get(), sources[i], true);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCEventSubscription::_SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                                          DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                                          LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList)
{
    CountCall(kCountSetFilter);
    HRESULT hr =
        COPCSubscriptionFilter::CheckArguments(dwEventType, dwNumCategories, pdwEventCategories, dwLowSeverity,
                                               dwHighSeverity, dwNumAreas, pszAreaList, dwNumSources, pszSourceList);
    if (FAILED(hr))
        return hr;
    // An early answer that spares the name lookup. It is not enough alone, so the test is repeated
    // below under the state lock.
    if (IsRefreshBusy())
        return OPC_E_BUSY;
    IOPCAEComponentPrivate* ae = m_ae.load();
    for (DWORD i = 0; i < dwNumCategories; ++i) {
        zrl::ComPtr<IOPCEventCategory> category;
        // One unknown category refuses the whole filter, and the old one stays in force.
        if (ae == nullptr || FAILED(ae->FindCategory(pdwEventCategories[i], &category)))
            return E_INVALIDARG;
    }
    // The area space is looked up with no lock of this object held: the browse runs through the
    // DA server, and the event path takes the filter lock.
    hr = CheckFilterNames(dwNumAreas, pszAreaList, dwNumSources, pszSourceList);
    if (FAILED(hr))
        return hr;
    // The state lock keeps a refresh from starting between the check and the change. (Not the
    // filter lock first: the event path takes the filter lock inside the activity lock.)
    zrl::CriticalSectionLock state(m_stateLock);
    // A refresh may have begun while the names were looked up.
    if (IsRefreshBusy())
        return OPC_E_BUSY;
    // PassesFilter takes the same lock, so an event is tested against the old filter or the new
    // one, not a half-changed mixture.
    zrl::CriticalSectionLock filter(m_filterLock);
    return m_filter.Assign(dwEventType, dwNumCategories, pdwEventCategories, dwLowSeverity, dwHighSeverity, dwNumAreas,
                           pszAreaList, dwNumSources, pszSourceList);
}

HRESULT COPCEventSubscription::_GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                                          DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                                          LPWSTR** ppszAreaList, DWORD* pdwNumSources, LPWSTR** ppszSourceList)
{
    CountCall(kCountGetFilter);
    zrl::CriticalSectionLock lock(m_filterLock);
    if (pdwEventType == nullptr || pdwNumCategories == nullptr || ppdwEventCategories == nullptr ||
        pdwLowSeverity == nullptr || pdwHighSeverity == nullptr || pdwNumAreas == nullptr || ppszAreaList == nullptr ||
        pdwNumSources == nullptr || ppszSourceList == nullptr)
        return E_INVALIDARG;
    return m_filter.Get(pdwEventType, pdwNumCategories, ppdwEventCategories, pdwLowSeverity, pdwHighSeverity,
                        pdwNumAreas, ppszAreaList, pdwNumSources, ppszSourceList);
}

HRESULT COPCEventSubscription::_SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs)
{
    CountCall(kCountSelectReturnedAttributes);
    zrl::CriticalSectionLock lock(m_stateLock);
    IOPCAEComponentPrivate* ae = m_ae.load();
    zrl::ComPtr<IOPCEventCategory> category;
    if (ae == nullptr || FAILED(ae->FindCategory(dwEventCategory, &category)) || !category)
        return E_INVALIDARG;
    if (dwAttributeIDs == nullptr)
        return E_INVALIDARG;
    DWORD count = 0;
    zrl::TaskMemPtr<DWORD> ids;
    LPWSTR* rawDescriptions = nullptr;
    zrl::TaskMemPtr<VARTYPE> types;
    HRESULT hr = category->QueryEventAttributes(&count, ids.put(), &rawDescriptions, types.put());
    // Adopted before hr is tested, as in SetComponent, so the unused descriptions are freed on
    // each way out.
    zrl::TaskMemArray<LPWSTR> descriptions;
    descriptions.adopt(rawDescriptions, count);
    if (FAILED(hr))
        return hr;
    // Each wanted id must be one the category offers. If it has 1, 2 and 3, a request for 2 and 7
    // is refused at 7 and the old selection stays. A count of 0 passes and selects no attributes.
    for (DWORD i = 0; i < dwCount && SUCCEEDED(hr); ++i) {
        if (std::find(ids.get(), ids.get() + count, dwAttributeIDs[i]) == ids.get() + count)
            hr = E_INVALIDARG;
    }
    if (FAILED(hr))
        return hr;
    return m_attributes.Select(dwEventCategory, dwCount, dwAttributeIDs);
}

HRESULT COPCEventSubscription::_GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs)
{
    CountCall(kCountGetReturnedAttributes);
    zrl::CriticalSectionLock lock(m_stateLock);
    if (pdwCount == nullptr || ppdwAttributeIDs == nullptr)
        return E_INVALIDARG;
    return m_attributes.Get(dwEventCategory, pdwCount, ppdwAttributeIDs);
}

// ---- IOPCEventSubscriptionMgt entry points ------------------------------------------------------

HRESULT COPCEventSubscription::SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories,
                                         DWORD dwLowSeverity, DWORD dwHighSeverity, DWORD dwNumAreas,
                                         LPWSTR* pszAreaList, DWORD dwNumSources, LPWSTR* pszSourceList)
{
    // Like the entry points below, this adds the traced call and leaves argument checks, locking
    // and call counting to the underscore method of the same name.
    return Entry(u"IOPCEventSubscriptionMgt::SetFilter", [&] {
        return _SetFilter(dwEventType, dwNumCategories, pdwEventCategories, dwLowSeverity, dwHighSeverity, dwNumAreas,
                          pszAreaList, dwNumSources, pszSourceList);
    });
}

HRESULT COPCEventSubscription::GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                                         DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas,
                                         LPWSTR** ppszAreaList, DWORD* pdwNumSources, LPWSTR** ppszSourceList)
{
    return Entry(u"IOPCEventSubscriptionMgt::GetFilter", [&] {
        return _GetFilter(pdwEventType, pdwNumCategories, ppdwEventCategories, pdwLowSeverity, pdwHighSeverity,
                          pdwNumAreas, ppszAreaList, pdwNumSources, ppszSourceList);
    });
}

HRESULT COPCEventSubscription::SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs)
{
    return Entry(u"IOPCEventSubscriptionMgt::SelectReturnedAttributes",
                 [&] { return _SelectReturnedAttributes(dwEventCategory, dwCount, dwAttributeIDs); });
}

HRESULT COPCEventSubscription::GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs)
{
    return Entry(u"IOPCEventSubscriptionMgt::GetReturnedAttributes",
                 [&] { return _GetReturnedAttributes(dwEventCategory, pdwCount, ppdwAttributeIDs); });
}

HRESULT COPCEventSubscription::Refresh(DWORD dwConnection)
{
    return Entry(u"IOPCEventSubscriptionMgt::Refresh", [&] { return _Refresh(dwConnection); });
}

HRESULT COPCEventSubscription::CancelRefresh(DWORD dwConnection)
{
    return Entry(u"IOPCEventSubscriptionMgt::CancelRefresh", [&] { return _CancelRefresh(dwConnection); });
}

HRESULT COPCEventSubscription::GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                        OPCHANDLE* phClientSubscription)
{
    return Entry(u"IOPCEventSubscriptionMgt::GetState",
                 [&] { return _GetState(pbActive, pdwBufferTime, pdwMaxSize, phClientSubscription); });
}

HRESULT COPCEventSubscription::SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                                        OPCHANDLE hClientSubscription, DWORD* pdwRevisedBufferTime,
                                        DWORD* pdwRevisedMaxSize)
{
    // May call the sinks on the client's own thread before it returns, when a smaller size pushes
    // out queued events.
    return Entry(u"IOPCEventSubscriptionMgt::SetState", [&] {
        return _SetState(pbActive, pdwBufferTime, pdwMaxSize, hClientSubscription, pdwRevisedBufferTime,
                         pdwRevisedMaxSize);
    });
}
