#include "RuntimeLIB/da/OPCRuntimeGroup.h"

#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/da/OPCDataAdviseHolder.h"
#include "RuntimeLIB/framework/OPCCallSlots.h"
#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/com/comtime.h"
#include "platform/com/variant.h"

#include <algorithm>
#include <vector>

namespace {

std::atomic<COPCClock*> g_clock{nullptr};

IOPCTaskScheduler* Scheduler() noexcept
{
    return GetRuntimeScheduler(kRuntimeSchedulerSecond);
}

constexpr ULONGLONG kTicksPerMs = 10'000;

} // namespace

// ---- Construction ---------------------------------------------------------------------------

COPCRuntimeGroup::COPCRuntimeGroup() {}

COPCRuntimeGroup::~COPCRuntimeGroup() {}

HRESULT COPCRuntimeGroup::FinalConstruct() noexcept
{
    zrl::ComPtr<IDataAdviseHolder> holder;
    const HRESULT hr = COPCDataAdviseHolder::CreateInstance(&holder);
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(m_adviseCs);
    m_adviseHolder = std::move(holder);
    return S_OK;
}

void COPCRuntimeGroup::FinalRelease() noexcept
{
    SetActive(FALSE);
    SetEnable(FALSE);
    std::set<IOPCInternalGroupItem*> items;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        items.swap(m_items);
    }
    for (IOPCInternalGroupItem* item : items)
        item->Release();
    zrl::ComPtr<IDataAdviseHolder> holder;
    {
        zrl::CriticalSectionLock lock(m_adviseCs);
        holder = std::move(m_adviseHolder);
    }
    holder.Release();
    zrl::ComPtr<IOPCServerComponent> traceSink;
    zrl::ComPtr<IOPCDAComponent> daComponent;
    zrl::ComPtr<IOPCInternalGroup> owner;
    zrl::ComPtr<IOPCRuntime> runtime;
    zrl::ComPtr<IDataObject> ownerData;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        traceSink = std::move(m_traceSink);
        daComponent = std::move(m_daComponent);
        owner = std::move(m_owner);
        runtime = std::move(m_runtime);
        ownerData = std::move(m_ownerDataObject);
    }
    m_callback.UnadviseAll();
}

HRESULT COPCRuntimeGroup::CreateInstance(IOPCRuntimeGroup** runtimeGroup)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCRuntimeGroup>(nullptr, IOPCRuntimeGroup::kIID,
                                                                     reinterpret_cast<void**>(runtimeGroup)));
}

void COPCRuntimeGroup::SetClock(COPCClock* clock) noexcept
{
    g_clock.store(clock);
}

FILETIME COPCRuntimeGroup::Now() noexcept
{
    if (COPCClock* clock = g_clock.load())
        return clock->Now();
    FILETIME now{};
    CoFileTimeNow(&now);
    return now;
}

FILETIME COPCRuntimeGroup::NowPlus(ULONGLONG ticks) noexcept
{
    return zrl::UInt64ToFileTime(zrl::FileTimeToUInt64(Now()) + ticks);
}

LONG COPCRuntimeGroup::GetLiveCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountRuntimeGroup, &live, &total);
    return live;
}

LONG COPCRuntimeGroup::GetCreatedCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountRuntimeGroup, &live, &total);
    return total;
}

DWORD COPCRuntimeGroup::GetTimerIdForTesting()
{
    zrl::CriticalSectionLock lock(m_stateCs);
    return m_timerRunning.load() ? m_timerId : 0;
}

DWORD COPCRuntimeGroup::GetKeepAliveTaskIdForTesting()
{
    zrl::CriticalSectionLock lock(m_keepAliveCs);
    return m_keepAliveTaskId;
}

std::size_t COPCRuntimeGroup::GetPendingCountForTesting()
{
    zrl::CriticalSectionLock lock(m_pendingCs);
    return m_pending.Count();
}

// ---- Links ----------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::SetComponent(IOPCServerComponent* component)
{
    return SetTraceSink(component);
}

HRESULT COPCRuntimeGroup::SetRuntime(IOPCRuntime* runtime)
{
    return SetRuntimeEngine(runtime);
}

HRESULT COPCRuntimeGroup::SetGroup(IUnknown* group)
{
    if (group == nullptr)
        return SetOwner(nullptr);
    zrl::ComPtr<IOPCInternalGroup> internal;
    const HRESULT hr = group->QueryInterface(IOPCInternalGroup::kIID, reinterpret_cast<void**>(&internal));
    if (FAILED(hr))
        return hr;
    return SetOwner(internal.Get());
}

HRESULT COPCRuntimeGroup::SetTraceSink(IOPCServerComponent* traceSink)
{
    zrl::ComPtr<IOPCServerComponent> previous(traceSink);
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        m_traceSink.Swap(previous);
    }
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetRuntimeEngine(IOPCRuntime* runtime)
{
    zrl::ComPtr<IOPCRuntime> previous(runtime);
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        m_runtime.Swap(previous);
    }
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetDAComponent(IOPCDAComponent* component)
{
    zrl::ComPtr<IOPCDAComponent> previous(component);
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        m_daComponent.Swap(previous);
    }
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetOwner(IOPCInternalGroup* group)
{
    zrl::ComPtr<IOPCInternalGroup> owner(group);
    zrl::ComPtr<IDataObject> data;
    zrl::ComPtr<IOPCInternalServer> server;
    zrl::ComPtr<IUnknown> client;
    if (group != nullptr) {
        group->QueryInterface(IDataObject::kIID, reinterpret_cast<void**>(&data));
        if (SUCCEEDED(group->GetServer(&server)) && server)
            server->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&client));
    }
    // Fixed once set: a slot handed to this group under the key must be found under it again,
    // also after the owner has gone.
    IUnknown* none = nullptr;
    if (client)
        m_deliveryClient.compare_exchange_strong(none, client.Get());
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        m_owner.Swap(owner);
        m_ownerDataObject.Swap(data);
    }
    // The previous links are released here, outside the lock.
    return S_OK;
}

// ---- Settings -------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::SetClientGroupHandle(OPCHANDLE handle)
{
    zrl::CriticalSectionLock lock(m_settingsCs);
    m_clientGroupHandle = handle;
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetClientGroupHandle(OPCHANDLE* handle)
{
    if (handle == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_settingsCs);
    *handle = m_clientGroupHandle;
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetPercentDeadband(FLOAT deadband)
{
    zrl::CriticalSectionLock lock(m_settingsCs);
    m_deadband = deadband;
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetPercentDeadband(FLOAT* deadband)
{
    if (deadband == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_settingsCs);
    *deadband = m_deadband;
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetSubscriptionMode(DWORD mode)
{
    m_subscriptionMode.store(mode);
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetSubscriptionMode(DWORD* mode)
{
    if (mode == nullptr)
        return E_INVALIDARG;
    *mode = m_subscriptionMode.load();
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetBackgroundPoll()
{
    m_clientSubscription.store(FALSE);
    m_backgroundPoll.store(TRUE);
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetSecondaryFlag(DWORD* flag)
{
    if (flag == nullptr)
        return E_INVALIDARG;
    *flag = m_clientSubscription.load();
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetPrimaryFlag(DWORD* flag)
{
    if (flag == nullptr)
        return E_INVALIDARG;
    *flag = m_backgroundPoll.load();
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetMinUpdateRate(DWORD rateMs)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_minRate = rateMs;
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetDefaultUpdateRate(DWORD rateMs)
{
    zrl::CriticalSectionLock lock(m_stateCs);
    m_defaultRate = rateMs;
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetUpdateRate(DWORD* rateMs)
{
    if (rateMs == nullptr)
        return E_INVALIDARG;
    *rateMs = m_rate.load();
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetEnable(BOOL* enable)
{
    if (enable == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_stateCs);
    *enable = m_enable;
    return S_OK;
}

HRESULT COPCRuntimeGroup::IsActive()
{
    return m_active.load() ? S_OK : S_FALSE;
}

// ---- Items ----------------------------------------------------------------------------------

void COPCRuntimeGroup::SubscribeItem(IOPCInternalGroupItem* item, bool subscribe)
{
    zrl::ComPtr<IOPCItemNode> node;
    DWORD propertyID = 0;
    if (FAILED(item->GetItemNode(&node)) || !node || FAILED(item->GetPropertyID(&propertyID)))
        return;
    zrl::ComPtr<IOPCItemSink> sink;
    if (FAILED(item->QueryInterface(IOPCItemSink::kIID, reinterpret_cast<void**>(&sink))) || !sink)
        return;
    // The node's answers are not checked: a node that refuses simply delivers nothing.
    if (subscribe)
        node->Subscribe(this, propertyID, sink.Get());
    else
        node->Unsubscribe(this, propertyID, sink.Get());
}

HRESULT COPCRuntimeGroup::AddItem(IOPCInternalGroupItem* item)
{
    if (item == nullptr)
        return E_INVALIDARG;
    const HRESULT active = item->IsActive();
    if (FAILED(active))
        return active;
    if (active != S_OK)
        return E_INVALIDARG;
    // Only the item lock: the active flag changes under it too. Taking the state lock here, as
    // well, would invert the state -> item order of SetActive and could deadlock.
    zrl::CriticalSectionLock itemLock(m_itemCs);
    try {
        if (!m_items.insert(item).second)
            return E_INVALIDARG;
        item->AddRef();
        m_itemCount.store(m_items.size());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    m_itemsChanged.store(true);
    if (m_active.load())
        SubscribeItem(item, true);
    return S_OK;
}

HRESULT COPCRuntimeGroup::RemoveItem(IOPCInternalGroupItem* item)
{
    zrl::CriticalSectionLock itemLock(m_itemCs);
    auto it = m_items.find(item);
    if (item == nullptr || it == m_items.end())
        return E_INVALIDARG;
    m_items.erase(it);
    m_itemCount.store(m_items.size());
    m_itemsChanged.store(true);
    if (m_active.load())
        SubscribeItem(item, false);
    // An item that left the set (made inactive or removed) gets nothing more, not even a change
    // queued before it left. Unsubscribed first, so no delivery can queue one after this; a
    // change of another item with the same client handle stays.
    OPCHANDLE clientHandle = 0;
    if (SUCCEEDED(item->GetClientHandle(&clientHandle)) && !HasClientHandle(clientHandle)) {
        zrl::UniqueVariant dropped;
        {
            zrl::CriticalSectionLock pendingLock(m_pendingCs);
            m_pending.Forget(clientHandle, *dropped);
        }
    }
    item->Release();
    return S_OK;
}

bool COPCRuntimeGroup::HasClientHandle(OPCHANDLE clientHandle)
{
    for (IOPCInternalGroupItem* other : m_items) {
        OPCHANDLE handle = 0;
        if (SUCCEEDED(other->GetClientHandle(&handle)) && handle == clientHandle)
            return true;
    }
    return false;
}

HRESULT COPCRuntimeGroup::BeginItemChanges()
{
    EnterCriticalSection(&m_itemCs);
    zrl::ComPtr<IOPCRuntime> runtime;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        runtime = m_runtime;
    }
    if (runtime)
        runtime->CloseGate();
    return S_OK;
}

HRESULT COPCRuntimeGroup::EndItemChanges()
{
    zrl::ComPtr<IOPCRuntime> runtime;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        runtime = m_runtime;
        m_streamFormats = 0;
    }
    if (runtime)
        runtime->OpenGate();
    LeaveCriticalSection(&m_itemCs);
    if (!m_itemsChanged.load())
        return S_OK;
    // The item change itself has been made: a timer that could not follow it is not its failure.
    zrl::CriticalSectionLock stateLock(m_stateCs);
    ReconcileTimer();
    m_itemsChanged.store(false);
    return S_OK;
}

// ---- Active, enable, rate -------------------------------------------------------------------

HRESULT COPCRuntimeGroup::SetActive(BOOL active)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    active = active ? TRUE : FALSE;
    if (m_active.load() == active)
        return S_OK;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        m_active.store(active);
        zrl::ComPtr<IOPCRuntime> runtime;
        {
            zrl::CriticalSectionLock lock(m_settingsCs);
            runtime = m_runtime;
        }
        if (runtime)
            runtime->CloseGate();
        for (IOPCInternalGroupItem* item : m_items)
            SubscribeItem(item, active != FALSE);
        if (runtime)
            runtime->OpenGate();
    }
    return ReconcileTimer();
}

HRESULT COPCRuntimeGroup::SetEnable(BOOL enable)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    enable = enable ? TRUE : FALSE;
    if (m_enable == enable)
        return S_OK;
    m_enable = enable;
    return ReconcileTimer();
}

HRESULT COPCRuntimeGroup::SetUpdateRate(DWORD rateMs)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (rateMs == 0)
        rateMs = m_defaultRate;
    if (rateMs < m_minRate)
        rateMs = m_minRate;
    const DWORD previous = m_rate.exchange(rateMs);
    if (rateMs == previous)
        return S_OK;
    if (m_timerRunning.load()) {
        IOPCTaskScheduler* scheduler = Scheduler();
        if (scheduler != nullptr && scheduler->Reschedule(m_timerId, kZeroFileTime, rateMs))
            m_phaseDue = zrl::FileTimeToUInt64(Now());
    }
    if (m_active.load()) {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        for (IOPCInternalGroupItem* item : m_items) {
            zrl::ComPtr<IOPCItemNode> node;
            if (SUCCEEDED(item->GetItemNode(&node)) && node)
                node->OnRateChanged(this, rateMs);
        }
    }
    return S_OK;
}

// ---- Update timer (state lock held) ---------------------------------------------------------

HRESULT COPCRuntimeGroup::ReconcileTimer()
{
    bool shouldRun = false;
    const bool wasRunning = m_timerRunning.load();
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        shouldRun = m_active.load() && m_enable && !m_items.empty();
    }
    if (shouldRun != wasRunning)
        return shouldRun ? StartTimer() : StopTimer();
    if (shouldRun) {
        IOPCTaskScheduler* scheduler = Scheduler();
        if (scheduler == nullptr)
            return E_FAIL;
        if (scheduler->Reschedule(m_timerId, kZeroFileTime, m_rate.load())) {
            m_phaseDue = zrl::FileTimeToUInt64(Now());
        } else {
            // The task is not waiting: a tick in progress runs once more before it ends; a run
            // about to start or just ended is replaced by a task due now (ticks never overlap).
            if (m_tickInProgress)
                m_tickAgain = true;
            else
                return RestartTimerNow(scheduler, kZeroFileTime);
        }
    }
    return S_OK;
}

HRESULT COPCRuntimeGroup::RestartTimerNow(IOPCTaskScheduler* scheduler, const FILETIME& due)
{
    scheduler->Cancel(m_timerId, false);
    DWORD id = 0;
    if (!scheduler->Schedule(&COPCRuntimeGroup::UpdateTimerCallback, this, due, m_rate.load(), &id, TaskHolder()))
        return E_FAIL;
    m_timerId = id;
    m_phaseDue = IsFileTimeSet(due) ? zrl::FileTimeToUInt64(due) : zrl::FileTimeToUInt64(Now());
    return S_OK;
}

HRESULT COPCRuntimeGroup::StartTimer()
{
    IOPCTaskScheduler* scheduler = Scheduler();
    DWORD id = 0;
    if (scheduler == nullptr || !scheduler->Schedule(&COPCRuntimeGroup::UpdateTimerCallback, this, kZeroFileTime,
                                                     m_rate.load(), &id, TaskHolder()))
        return E_FAIL;
    m_timerId = id;
    m_phaseDue = zrl::FileTimeToUInt64(Now());
    m_timerRunning.store(true);
    m_initialUpdate.store(false);
    zrl::CriticalSectionLock keepAliveLock(m_keepAliveCs);
    if (m_keepAlive != 0 && m_keepAliveTaskId == 0)
        return ScheduleKeepAlive(m_keepAlive);
    return S_OK;
}

HRESULT COPCRuntimeGroup::StopTimer()
{
    if (IOPCTaskScheduler* scheduler = Scheduler())
        scheduler->Cancel(m_timerId, false);
    m_timerRunning.store(false);
    zrl::CriticalSectionLock keepAliveLock(m_keepAliveCs);
    if (m_keepAliveTaskId != 0)
        return CancelKeepAlive();
    return S_OK;
}

void COPCRuntimeGroup::UpdateTimerCallback(void* context)
{
    static_cast<COPCRuntimeGroup*>(context)->OnUpdateTimer();
}

// ---- The tick -------------------------------------------------------------------------------

// The timer's next run moves to a moment from now; a timer that cannot be rescheduled stops.
void COPCRuntimeGroup::RescheduleSoon(IOPCTaskScheduler& scheduler)
{
    scheduler.Cancel(m_timerId, false);
    m_timerId = 0;
    DWORD id = 0;
    const FILETIME due = NowPlus(kRetryDelayTicks);
    if (scheduler.Schedule(&COPCRuntimeGroup::UpdateTimerCallback, this, due, m_rate.load(), &id, TaskHolder())) {
        m_timerId = id;
        m_phaseDue = zrl::FileTimeToUInt64(due);
    } else {
        m_timerRunning.store(false);
    }
}

ULONGLONG COPCRuntimeGroup::TickDue()
{
    const ULONGLONG now = zrl::FileTimeToUInt64(Now());
    const ULONGLONG period = static_cast<ULONGLONG>(m_rate.load()) * kTicksPerMs;
    if (period == 0 || m_phaseDue == 0 || now < m_phaseDue)
        return now;
    return m_phaseDue + (now - m_phaseDue) / period * period;
}

void COPCRuntimeGroup::OnUpdateTimer()
{
    IUnknown* const client = DeliveryClient();
    COPCCallSlots& slots = COPCCallSlots::ForScheduler(kSchedulerSecond);
    bool idle = true; // the last pass neither sent nor waits for a slot
    zrl::CriticalSectionLock stateLock(m_stateCs);
    // One tick at a time: a run that meets another in progress leaves its work to that one.
    if (m_tickInProgress) {
        m_tickAgain = true;
        return;
    }
    m_tickInProgress = true;
    // A change that could not move the task while this tick ran (an item added while a slow
    // sink answered) is served by one more pass now, not a whole period later. Every pass ends
    // with the state lock held.
    do {
        m_tickAgain = false;
        idle = true;
        if (!m_active.load()) {
            m_initialUpdate.store(false);
            continue;
        }
        // An error while asking counts as a subscriber: better one send too many than none.
        const bool subscribed = HasCallbackConnection() != S_FALSE || HasDataAdvise() != S_FALSE;
        IOPCTaskScheduler* scheduler = Scheduler();
        if (m_enable && subscribed) {
            // The client's sends hold at most its share of the workers. Past it this group
            // waits in line with what it has to send kept (queued changes, changed flags) and
            // runs again when one of the client's calls returns and hands it the slot.
            const COPCCallSlots::Take slot = slots.Acquire(client, TaskHolder(), &WakeForSlot);
            if (slot == COPCCallSlots::Take::Queued) {
                idle = false;
                continue;
            }
            const DWORD rate = m_rate.load();
            const ULONGLONG due = TickDue();
            stateLock.Unlock();
            if (!m_initialUpdate.load()) {
                const HRESULT hr = CollectAndSend(TRUE);
                if (slot == COPCCallSlots::Take::Granted)
                    slots.Release(client);
                stateLock.Lock();
                if (hr == S_OK) {
                    m_initialUpdate.store(true);
                    m_lastSendDue.store(due);
                } else if (rate > kRetryRateThresholdMs && scheduler != nullptr) {
                    // Retry the first update soon instead of a whole period later; a timer
                    // stopped meanwhile stays stopped. That retry is the next pass.
                    if (m_timerRunning.load())
                        RescheduleSoon(*scheduler);
                    m_tickAgain = false;
                }
                continue;
            }
            HRESULT sent = S_FALSE;
            switch (m_subscriptionMode.load()) {
            case kSubscriptionModeChangedFlags:
                sent = CollectAndSend(FALSE);
                break;
            case kSubscriptionModeQueue:
                sent = SendPendingChanges();
                break;
            default:
                break;
            }
            if (sent == S_OK)
                m_lastSendDue.store(due);
            if (slot == COPCCallSlots::Take::Granted)
                slots.Release(client);
            stateLock.Lock();
            continue;
        }
        if (m_enable && m_timerRunning.load() && m_timerId != 0 && m_rate.load() > kRetryRateThresholdMs &&
            scheduler != nullptr)
            RescheduleSoon(*scheduler);
        m_initialUpdate.store(false);
    } while (m_tickAgain);
    m_tickInProgress = false;
    stateLock.Unlock();
    // A group that stopped sending gives back its place in line, or the slot it was handed.
    if (idle)
        slots.Forfeit(client, TaskHolder());
}

void COPCRuntimeGroup::PollDelivered(IUnknown* group)
{
    auto* self = static_cast<COPCRuntimeGroup*>(static_cast<IOPCInternalRuntimeGroup*>(group));
    {
        zrl::CriticalSectionLock pendingLock(self->m_pendingCs);
        if (--self->m_pollsDelivering > 0)
            return;
    }
    // The next tick comes now, or a period after the one that sent last when that is later,
    // and the period runs from there: sends follow the poll and keep to the rate. The period
    // is counted from due times, not from when a late tick ran, so the sends do not creep
    // towards the next poll. A task that is not waiting (its tick runs) is replaced by one due
    // then, whose run leaves the pass to a tick still in progress.
    zrl::CriticalSectionLock stateLock(self->m_stateCs);
    IOPCTaskScheduler* scheduler = Scheduler();
    if (scheduler == nullptr || !self->m_timerRunning.load() || self->m_timerId == 0)
        return;
    const DWORD rate = self->m_rate.load();
    const ULONGLONG now = zrl::FileTimeToUInt64(Now());
    const ULONGLONG earliest = self->m_lastSendDue.load() + static_cast<ULONGLONG>(rate) * kTicksPerMs;
    const FILETIME due = earliest > now ? zrl::UInt64ToFileTime(earliest) : kZeroFileTime;
    if (scheduler->Reschedule(self->m_timerId, due, rate))
        self->m_phaseDue = std::max(earliest, now);
    else
        self->RestartTimerNow(scheduler, due);
}

void COPCRuntimeGroup::WakeForSlot(IUnknown* client, IUnknown* group)
{
    auto* self = static_cast<COPCRuntimeGroup*>(static_cast<IOPCInternalRuntimeGroup*>(group));
    IOPCTaskScheduler* scheduler = Scheduler();
    DWORD id = 0;
    if (scheduler == nullptr ||
        !scheduler->Schedule(&COPCRuntimeGroup::UpdateTimerCallback, self, kZeroFileTime, 0, &id, group))
        COPCCallSlots::ForScheduler(kSchedulerSecond).Forfeit(client, group);
}

IUnknown* COPCRuntimeGroup::DeliveryClient() noexcept
{
    IUnknown* client = m_deliveryClient.load();
    return client != nullptr ? client : TaskHolder();
}

// ---- Collecting -----------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::SendArrays::Allocate(DWORD n) noexcept
{
    count = 0;
    if (!clientHandles.allocate(n) || !values.allocate(n) || !qualities.allocate(n) || !timestamps.allocate(n) ||
        !results.allocate(n)) {
        Free();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    count = n;
    return S_OK;
}

void COPCRuntimeGroup::SendArrays::Free() noexcept
{
    clientHandles.reset();
    values.reset();
    qualities.reset();
    timestamps.reset();
    results.reset();
    count = 0;
}

HRESULT COPCRuntimeGroup::CollectAndSend(BOOL all)
{
    struct Record
    {
        OPCHANDLE clientHandle = 0;
        VARIANT* value = nullptr;
        WORD* quality = nullptr;
        FILETIME* timestamp = nullptr;
        HRESULT* result = nullptr;
    };
    std::vector<Record> records;
    auto freeRecords = [&records]() {
        for (Record& record : records)
            FreeDataCallbackArrays(1, nullptr, record.value, record.quality, record.timestamp, record.result);
        records.clear();
    };
    auto take = [&records](IOPCInternalGroupItem* item) -> HRESULT {
        Record record;
        DWORD count = 0;
        item->GetClientHandle(&record.clientHandle);
        HRESULT hr = item->TakeValues(&count, &record.value, &record.quality, &record.timestamp, &record.result);
        if (FAILED(hr))
            return hr;
        try {
            records.push_back(record);
        } catch (const std::bad_alloc&) {
            FreeDataCallbackArrays(1, nullptr, record.value, record.quality, record.timestamp, record.result);
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        return S_OK;
    };

    HRESULT hr = S_OK;
    COPCPendingChanges discarded;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        if (all && m_subscriptionMode.load() == kSubscriptionModeQueue) {
            // A full update replaces whatever was queued before it.
            zrl::CriticalSectionLock pendingLock(m_pendingCs);
            discarded.Swap(m_pending);
        }
        for (IOPCInternalGroupItem* item : m_items) {
            if (!all) {
                BOOL changed = FALSE;
                if (FAILED(item->GetChangedFlag(&changed)) || !changed)
                    continue;
            }
            hr = take(item);
            if (FAILED(hr))
                break;
        }
    }
    if (FAILED(hr)) {
        freeRecords();
        return hr;
    }
    if (records.empty())
        return S_FALSE;

    SendArrays arrays;
    hr = arrays.Allocate(static_cast<DWORD>(records.size()));
    if (FAILED(hr)) {
        freeRecords();
        return hr;
    }
    for (DWORD i = 0; i < arrays.count; ++i) {
        const Record& record = records[i];
        arrays.clientHandles[i] = record.clientHandle;
        VariantCopy(&arrays.values[i], record.value);
        arrays.qualities[i] = *record.quality;
        arrays.timestamps[i] = *record.timestamp;
        arrays.results[i] = *record.result;
    }
    freeRecords();
    hr = SendDataChange(kStreamFormatsData, 0, arrays.count, arrays.clientHandles.get(), arrays.values.get(),
                        arrays.qualities.get(), arrays.timestamps.get(), arrays.results.get());
    arrays.Free();
    return hr;
}

HRESULT COPCRuntimeGroup::QueueChange(OPCHANDLE* clientHandle, FILETIME* timestamp, WORD* quality, HRESULT* result,
                                      VARIANT* value)
{
    if (m_subscriptionMode.load() != kSubscriptionModeQueue)
        return S_OK;
    if (clientHandle == nullptr || timestamp == nullptr || quality == nullptr || result == nullptr || value == nullptr)
        return E_INVALIDARG;
    // The copy is made before the lock, and the value it replaces is cleared after it.
    zrl::UniqueVariant copy;
    WORD storedQuality = 0;
    if (SUCCEEDED(*result)) {
        storedQuality = *quality;
        CopyVariant(copy.get(), value);
    }
    zrl::UniqueVariant replaced;
    HRESULT hr = S_OK;
    // A change that a poll delivers makes the group wait for the rest of that poll.
    const std::uint64_t poll = COPCPollScope::Current();
    const bool join = poll != 0 && m_joinedPoll.exchange(poll) != poll;
    {
        zrl::CriticalSectionLock pendingLock(m_pendingCs);
        hr = m_pending.Put(*clientHandle, *timestamp, storedQuality, *result, *copy, *replaced, m_itemCount.load());
        if (join && COPCPollScope::Join(TaskHolder(), &PollDelivered))
            ++m_pollsDelivering;
    }
    return FAILED(hr) ? CountOutOfMemory(hr) : S_OK;
}

HRESULT COPCRuntimeGroup::SendPendingChanges()
{
    SendArrays arrays;
    {
        zrl::CriticalSectionLock pendingLock(m_pendingCs);
        // A poll that is still delivering is sent whole, at its end (which makes the next
        // tick due). Sending part of it now would leave the rest to meet the next poll.
        if (m_pending.Empty() || m_pollsDelivering > 0)
            return S_FALSE;
        const HRESULT hr = arrays.Allocate(static_cast<DWORD>(m_pending.Count()));
        if (FAILED(hr))
            return hr;
        // The arrays take the values over.
        m_pending.TakeAll(arrays.clientHandles.get(), arrays.values.get(), arrays.qualities.get(),
                          arrays.timestamps.get(), arrays.results.get());
        m_pending.Trim(m_itemCount.load());
    }
    SendStreamOnDataChange();
    FireOnDataChange(0, arrays.count, arrays.clientHandles.get(), arrays.values.get(), arrays.qualities.get(),
                     arrays.timestamps.get(), arrays.results.get());
    arrays.Free();
    const HRESULT hr = RecordUpdateTime(false, Now());
    if (FAILED(hr))
        return hr;
    zrl::CriticalSectionLock lock(m_settingsCs);
    m_streamFormats = kStreamFormatsData;
    return S_OK;
}
