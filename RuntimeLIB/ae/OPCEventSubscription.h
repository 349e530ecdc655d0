// One AE client's event subscription: IOPCEventSubscriptionMgt, the IOPCEventSink connection
// point and the AE component's private side. Events that pass the filter are queued (at most
// max size) and sent to every connected sink by a periodic flush on the server's third
// scheduler, or at once when the queue is full; a refresh sends the current condition states to
// one connection from a task of the same scheduler.
//
// The last Release does not destroy the object: it keeps working for a grace period and is then
// destroyed on a thread of its own, once no flush or refresh run and no event hand-out uses it.
//
// Locks (all recursive): state lock -> activity lock -> filter lock (the filter test) -> queue
// lock, and state lock -> filter lock (SetFilter); the returned-attribute table, the reference
// slots and the delivery list have leaf locks. No sink is called under any of them, nor under a
// foreign lock: a queue that an event fills is taken out under the locks and sent when the
// thread's outermost COPCEventDeliveryScope ends.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCSubscriptionFilter.h"
#include "RuntimeLIB/framework/OPCDeferredDestruction.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/com/types.h"
#include "platform/opc/opc_ae.h"
#include "platform/service/sync.h"

#include <array>
#include <atomic>
#include <deque>
#include <vector>

class COPCSubscriptionTaskLink;

// Full queues taken out on this thread are sent to their sinks when the outermost scope ends.
// Whoever takes a server lock (an instance, a condition, an event server object, the AE
// component's client lock) on a way that can hand out events opens one before the lock, so that
// a sink that calls back (AckCondition from inside OnEvent) finds no lock held. The order of
// events per subscription is kept.
class COPCEventDeliveryScope
{
public:
    COPCEventDeliveryScope() noexcept { Enter(); }
    ~COPCEventDeliveryScope() { Leave(); }
    COPCEventDeliveryScope(const COPCEventDeliveryScope&) = delete;
    COPCEventDeliveryScope& operator=(const COPCEventDeliveryScope&) = delete;

    // For scopes that do not follow a block (BeginUpdate ... EndUpdate).
    static void Enter() noexcept;
    static void Leave() noexcept;
    static bool IsOpen() noexcept;
};

class COPCEventSubscription final : public zrl::ComObjectRoot,
                                    public IOPCEventSubscriptionPrivate,
                                    public IOPCEventSubscriptionMgt,
                                    public zrl::ConnectionPointContainerImpl<COPCEventSubscription>
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEventSubscription)
    ZRL_INTERFACE_ENTRY(IOPCEventSubscriptionPrivate)
    ZRL_INTERFACE_ENTRY(IOPCEventSubscriptionMgt)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    static constexpr DWORD kMinBufferTime = 50;      // ms
    static constexpr DWORD kMaxQueueSize = 10000;    // events
    static constexpr DWORD kDestructionDelay = 5000; // ms after the last Release

    // A new subscription with one reference, not yet set up.
    static HRESULT CreateInstance(IOPCEventSubscriptionPrivate** subscription) noexcept;

    // ---- IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override;
    ULONG AddRef() noexcept override;
    // The last one starts the delayed destruction.
    ULONG Release() noexcept override;

    // ---- IOPCEventSubscriptionPrivate
    HRESULT GetActive(BOOL* active) override;
    HRESULT GetBufferTime(DWORD* bufferTime) override;
    HRESULT GetClientHandle(OPCHANDLE* clientHandle) override;
    HRESULT GetMaxSize(DWORD* maxSize) override;
    HRESULT ProcessEvent(COPCEventNotification* event) override;
    HRESULT ProcessSharedEvent(COPCEventNotification* event, COPCSharedEvent* shared) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetBufferTime(DWORD bufferTime) override;
    HRESULT SetClientHandle(OPCHANDLE clientHandle) override;
    HRESULT SetComponent(IOPCServerComponent* component) override;
    HRESULT SetServer(IOPCEventServerPrivate* server) override;
    HRESULT SetMaxSize(DWORD maxSize) override;
    HRESULT GetServer(IOPCEventServerPrivate** server) override;
    HRESULT _SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories, DWORD dwLowSeverity,
                       DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList, DWORD dwNumSources,
                       LPWSTR* pszSourceList) override;
    HRESULT _GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                       DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                       LPWSTR** ppszSourceList) override;
    HRESULT _SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs) override;
    HRESULT _GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs) override;
    HRESULT _Refresh(DWORD dwConnection) override;
    HRESULT _CancelRefresh(DWORD dwConnection) override;
    HRESULT _GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                      OPCHANDLE* phClientSubscription) override;
    HRESULT _SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                      DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) override;
    HRESULT ScheduleFlush() override;
    HRESULT CancelFlush() override;
    HRESULT MatchName(LPCWSTR name, LPCWSTR pattern) override;

    // ---- IOPCEventSubscriptionMgt (traced entry points)
    HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories, DWORD dwLowSeverity,
                      DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList, DWORD dwNumSources,
                      LPWSTR* pszSourceList) override;
    HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories, DWORD* pdwLowSeverity,
                      DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList, DWORD* pdwNumSources,
                      LPWSTR** ppszSourceList) override;
    HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs) override;
    HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs) override;
    HRESULT Refresh(DWORD dwConnection) override;
    HRESULT CancelRefresh(DWORD dwConnection) override;
    HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE* phClientSubscription) override;
    HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                     DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) override;

    // ---- Connection points (IConnectionPointContainer)
    auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_sinks}; }

    // One event made ready for this subscription: filled with the returned attributes of its
    // category, then tested. S_OK passes, S_FALSE rejected (filled; the caller frees it),
    // a failure leaves nothing allocated.
    HRESULT PrepareEvent(COPCEventNotification* event, ONEVENTSTRUCT* prepared);
    // The queued events to every sink now (the flush task's work).
    HRESULT FlushEvents();

private:
    friend class COPCSubscriptionTaskLink;
    friend class COPCEventDeliveryScope;

    // Queued events borrow their texts from the shared event beside them and own only their
    // returned attributes.
    struct Batch
    {
        DWORD count;
        ONEVENTSTRUCT* events;
        COPCSharedEvent** shared;
    };
    static void FreeQueued(DWORD count, ONEVENTSTRUCT* events, COPCSharedEvent** shared) noexcept;

    COPCEventSubscription() noexcept;
    ~COPCEventSubscription() override;

    void CountCall(DWORD index) noexcept;
    zrl::ComPtr<IOPCServerComponent> GetComponentRef() const;
    zrl::ComPtr<IOPCEventServerPrivate> GetServerRef() const;
    template <class F>
    HRESULT Entry(const char16_t* name, F&& call);

    bool PassesFilter(const ONEVENTSTRUCT& event, std::u16string_view areas);
    bool IsRefreshBusy();
    HRESULT ApplyMaxSize(DWORD maxSize, bool* drain);
    HRESULT ResizeQueue(DWORD capacity, bool* drain);
    HRESULT QueueEvent(ONEVENTSTRUCT* event, COPCSharedEvent* shared, bool* drain);
    HRESULT TakeBatch();
    HRESULT DrainDeliveries();
    HRESULT DeliverEvents(DWORD count, ONEVENTSTRUCT* events);
    HRESULT DeliverRefresh(DWORD cookie, DWORD count, ONEVENTSTRUCT* events, BOOL lastRefresh);
    HRESULT CallOnEvent(IOPCEventSink* sink, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT* events);
    void TellLastUpdateTime();
    HRESULT CancelRefreshTask();
    HRESULT CheckFilterNames(DWORD numAreas, LPWSTR* areas, DWORD numSources, LPWSTR* sources);

    static void FlushCallback(LPVOID context);
    // A slot of the client's flushes was handed to the subscription of `link`: a flush now.
    static void WakeForSlot(IUnknown* client, IUnknown* link);
    static void RefreshCallback(LPVOID context);
    void RunRefresh(DWORD sequence);
    void EndRefresh(DWORD sequence);

    static void DestroyReleased(void* subscription) noexcept;
    void StartDestruction() noexcept;
    void Destroy() noexcept;

    // Reference slots (leaf lock).
    mutable CRITICAL_SECTION m_refLock;
    zrl::ComPtr<IOPCServerComponent> m_component ZRL_GUARDED_BY(m_refLock);
    zrl::ComPtr<IOPCEventServerPrivate> m_server ZRL_GUARDED_BY(m_refLock);
    std::atomic<IOPCAEComponentPrivate*> m_ae{nullptr}; // not counted

    // State lock: max size, refresh start. The client handle is atomic and the client's attribute
    // selection has a lock of its own.
    CRITICAL_SECTION m_stateLock;
    std::atomic<OPCHANDLE> m_clientHandle{0};
    DWORD m_maxSize ZRL_GUARDED_BY(m_stateLock) = 0;
    COPCReturnedAttributes m_attributes;

    // Filter lock.
    CRITICAL_SECTION m_filterLock ZRL_ACQUIRED_AFTER(m_activityLock);
    COPCSubscriptionFilter m_filter ZRL_GUARDED_BY(m_filterLock);

    // Queue lock: the queue (oldest first), each event with the reference of its shared event.
    CRITICAL_SECTION m_queueLock ZRL_ACQUIRED_AFTER(m_filterLock);
    ONEVENTSTRUCT* m_queue ZRL_GUARDED_BY(m_queueLock) = nullptr;
    COPCSharedEvent** m_queueShared ZRL_GUARDED_BY(m_queueLock) = nullptr;
    DWORD m_capacity ZRL_GUARDED_BY(m_queueLock) = 0;
    DWORD m_count ZRL_GUARDED_BY(m_queueLock) = 0;

    // Activity lock: active flag, buffer time, flush task, refresh.
    CRITICAL_SECTION m_activityLock ZRL_ACQUIRED_AFTER(m_stateLock);
    BOOL m_active ZRL_GUARDED_BY(m_activityLock) = FALSE;
    DWORD m_bufferTime ZRL_GUARDED_BY(m_activityLock) = 0;
    bool m_flushScheduled ZRL_GUARDED_BY(m_activityLock) = false;
    DWORD m_flushTaskId ZRL_GUARDED_BY(m_activityLock) = 0;
    bool m_refreshRunning ZRL_GUARDED_BY(m_activityLock) = false;
    DWORD m_refreshCookie ZRL_GUARDED_BY(m_activityLock) = 0;
    DWORD m_refreshTaskId ZRL_GUARDED_BY(m_activityLock) = 0;
    DWORD m_refreshSequence ZRL_GUARDED_BY(m_activityLock) = 0;

    // Batches taken from the queue wait here, in queue order, for the one thread that sends them.
    CRITICAL_SECTION m_deliveryLock;
    std::deque<Batch> m_batches ZRL_GUARDED_BY(m_deliveryLock);
    bool m_delivering ZRL_GUARDED_BY(m_deliveryLock) = false;

    zrl::ConnectionPointFor<IOPCEventSink> m_sinks{this};
    // What the scheduled tasks reach the subscription through; cut before destruction. Set once
    // when the subscription is made: read without a lock.
    zrl::ComPtr<COPCSubscriptionTaskLink> m_link;
    std::atomic<bool> m_released{false};
};

// Ends the grace period of released subscriptions and waits for their destruction; for the
// server's shutdown and for tests.
inline bool DestroyReleasedSubscriptions(DWORD timeoutMs) noexcept
{
    COPCDeferredDestruction::EndGracePeriods();
    return COPCDeferredDestruction::WaitForDestructions(timeoutMs);
}
