// The timed side of one DA group: its active items and their subscriptions to the item nodes,
// the update rate, the active and enable flags, the keep-alive, the IOPCDataCallback connection
// point, the DA 1.0 advises, and the update cycle that runs on the second scheduler and decides
// in every tick what to send.
//
// Locks, outermost first: state lock -> item lock -> pending lock. AddItem and RemoveItem take
// the item lock only; the active flag changes under both locks, and the update rate is readable
// without any, because item nodes ask for it while our item lock is held (Subscribe). The
// settings, advise and keep-alive locks are taken alone or innermost. No client sink is called
// while any of them is held: sends take what they need under the locks and call out after.
//
// A periodic task's poll that queues changes here (COPCPollScope) sets the phase of the update:
// at the poll's end the update task is made due now, or a period after the tick that sent last
// when that is later, and its period runs from there; a tick that meets such a poll still
// delivering leaves the send to its end. So a poll at the group's own rate is sent whole, right
// after it, and its values are never overwritten by the next poll's before they are sent.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCPendingChanges.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dataobject.h"
#include "platform/com/object.h"
#include "platform/com/taskmem.h"
#include "platform/service/sync.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>

class COPCClock;

class COPCRuntimeGroup : public zrl::ComObjectRoot,
                         public zrl::ConnectionPointContainerImpl<COPCRuntimeGroup>,
                         public IDataObject,
                         public IOPCInternalRuntimeGroup,
                         public IOPCNodeSubscriber,
                         public IOPCRuntimeGroup
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCRuntimeGroup)
    ZRL_INTERFACE_ENTRY(IDataObject)
    ZRL_INTERFACE_ENTRY(IOPCInternalRuntimeGroup)
    ZRL_INTERFACE_ENTRY(IOPCNodeSubscriber)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_INTERFACE_ENTRY(IOPCRuntimeGroup)
    ZRL_END_INTERFACE_MAP()

    // A delay given to a task whose first update must be retried soon (100 ms).
    static constexpr ULONGLONG kRetryDelayTicks = 1'000'000;
    static constexpr DWORD kRetryRateThresholdMs = 100;

    COPCRuntimeGroup();
    ~COPCRuntimeGroup() override;

    HRESULT QueryInterface(REFIID riid, void** ppv) override = 0;
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // The runtime engine's factory: a new runtime group as the engine's interface.
    static HRESULT CreateInstance(IOPCRuntimeGroup** runtimeGroup);
    // The clock of every runtime group (null: the system clock). Tests use a manual clock that
    // also drives the scheduler.
    static void SetClock(COPCClock* clock) noexcept;

    static LONG GetLiveCount() noexcept;
    static LONG GetCreatedCount() noexcept;

    auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_callback}; }

    // ---- The class's own operations ----
    virtual void OnUpdateTimer();
    virtual HRESULT CollectAndSend(BOOL all);
    virtual HRESULT SendPendingChanges();

    // ---- IOPCRuntimeGroup (what the engine's OpenGroup calls) ----
    HRESULT SetComponent(IOPCServerComponent* component) override;
    HRESULT SetRuntime(IOPCRuntime* runtime) override;
    HRESULT SetGroup(IUnknown* group) override;

    // ---- IOPCNodeSubscriber ----
    HRESULT GetSecondaryFlag(DWORD* flag) override;
    HRESULT GetPrimaryFlag(DWORD* flag) override;

    // ---- IOPCInternalRuntimeGroup ----
    HRESULT AddItem(IOPCInternalGroupItem* item) override;
    HRESULT SendAdviseRefresh(DWORD connection, DWORD source, DWORD transactionId) override;
    HRESULT FireOnReadComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                               WORD* qualities, VARIANT* values, HRESULT* results) override;
    HRESULT SendCallbackRefresh(DWORD transactionId, DWORD source) override;
    HRESULT FireOnWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, HRESULT* results) override;
    HRESULT GetAdvise(DWORD connection, STATDATA* statData) override;
    HRESULT IsActive() override;
    HRESULT GetClientGroupHandle(OPCHANDLE* handle) override;
    HRESULT GetEnable(BOOL* enable) override;
    HRESULT GetPercentDeadband(FLOAT* deadband) override;
    HRESULT GetUpdateRate(DWORD* rateMs) override;
    HRESULT HasCallbackConnection() override;
    // The item lock is held from BeginItemChanges to the matching EndItemChanges.
    HRESULT BeginItemChanges() ZRL_ACQUIRE(m_itemCs) override;
    HRESULT SendAdviseStream(DWORD connection, CLIPFORMAT format, DWORD transactionId, HRESULT status, DWORD count,
                             OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                             HRESULT* results) override;
    HRESULT RemoveItem(IOPCInternalGroupItem* item) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetEnable(BOOL enable) override;
    HRESULT SetClientGroupHandle(OPCHANDLE handle) override;
    HRESULT SetOwner(IOPCInternalGroup* group) override;
    HRESULT SetPercentDeadband(FLOAT deadband) override;
    HRESULT SetUpdateRate(DWORD rateMs) override;
    HRESULT EndItemChanges() ZRL_RELEASE(m_itemCs) override;
    HRESULT FireOnCancelComplete(DWORD transactionId, DWORD unused) override;
    HRESULT SetRuntimeEngine(IOPCRuntime* runtime) override;
    HRESULT SetMinUpdateRate(DWORD rateMs) override;
    HRESULT SetDefaultUpdateRate(DWORD rateMs) override;
    HRESULT SetBackgroundPoll() override;
    HRESULT SetTraceSink(IOPCServerComponent* traceSink) override;
    HRESULT SetDAComponent(IOPCDAComponent* component) override;
    HRESULT HasDataAdvise() override;
    HRESULT SetKeepAlive(DWORD ms, DWORD* revisedMs) override;
    HRESULT GetKeepAlive(DWORD* ms) override;
    HRESULT FireRefreshComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                                WORD* qualities, FILETIME* timestamps, HRESULT* results) override;
    HRESULT FireVQTWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, HRESULT* results) override;
    HRESULT FireMaxAgeDataChange(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                                 WORD* qualities, FILETIME* timestamps, HRESULT* results) override;
    HRESULT DisconnectClients() override;
    HRESULT SetSubscriptionMode(DWORD mode) override;
    HRESULT QueueChange(OPCHANDLE* clientHandle, FILETIME* timestamp, WORD* quality, HRESULT* result,
                        VARIANT* value) override;
    HRESULT GetSubscriptionMode(DWORD* mode) override;

    // ---- IDataObject (the DA 1.0 streams; the group's IDataObject forwards here) ----
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override;
    HRESULT QueryGetData(FORMATETC* format) override;
    HRESULT GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out) override;
    HRESULT SetData(FORMATETC* format, STGMEDIUM* medium, BOOL release) override;
    HRESULT EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats) override;
    HRESULT DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection) override;
    HRESULT DUnadvise(DWORD connection) override;
    HRESULT EnumDAdvise(IEnumSTATDATA** advises) override;

    // ---- Delivery ----
    HRESULT SendDataChange(DWORD streamFormats, DWORD unused, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                           WORD* qualities, FILETIME* timestamps, HRESULT* results);
    HRESULT FireOnDataChange(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                             WORD* qualities, FILETIME* timestamps, HRESULT* results);
    // The DA 1.0 half of a data change: every advise gets the group's current data.
    HRESULT SendStreamOnDataChange();
    // One keep-alive check (the keep-alive task's run).
    void OnKeepAliveTimer();

    // Builds one stream into `medium` (allocating its block when `allocate` is set).
    HRESULT BuildDataStream(const FORMATETC* format, DWORD transactionId, HRESULT status, DWORD count,
                            OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                            HRESULT* results, STGMEDIUM* medium, BOOL allocate, BOOL includeAll);

    // For tests and diagnostics.
    DWORD GetTimerIdForTesting();
    DWORD GetKeepAliveTaskIdForTesting();
    bool IsInitialUpdateDoneForTesting() const noexcept { return m_initialUpdate.load(); }
    std::size_t GetPendingCountForTesting();

private:
    // Five task-allocated arrays of one send.
    struct SendArrays
    {
        DWORD count = 0;
        zrl::TaskMemPtr<OPCHANDLE> clientHandles;
        zrl::TaskMemArray<VARIANT> values;
        zrl::TaskMemPtr<WORD> qualities;
        zrl::TaskMemPtr<FILETIME> timestamps;
        zrl::TaskMemPtr<HRESULT> results;

        HRESULT Allocate(DWORD n) noexcept;
        void Free() noexcept;
    };

    static void UpdateTimerCallback(void* context);
    // A slot of the client's deliveries was handed to this group: one run of the update now.
    static void WakeForSlot(IUnknown* client, IUnknown* group);
    // Whose share of the second scheduler's workers this group's deliveries take: its server
    // object's identity (a key, not held), or the group itself when it never had one.
    IUnknown* DeliveryClient() noexcept;
    static void KeepAliveCallback(void* context);
    // A poll that queued changes here has delivered all of its results.
    static void PollDelivered(IUnknown* group);
    static FILETIME Now() noexcept;
    static FILETIME NowPlus(ULONGLONG ticks) noexcept;

    IUnknown* TaskHolder() noexcept { return static_cast<IOPCInternalRuntimeGroup*>(this); }

    // State lock held (the item lock is taken inside).
    HRESULT ReconcileTimer() ZRL_REQUIRES(m_stateCs);
    void RescheduleSoon(IOPCTaskScheduler& scheduler) ZRL_REQUIRES(m_stateCs);
    // The due time of the tick that runs now, from the task's phase and the rate.
    ULONGLONG TickDue() ZRL_REQUIRES(m_stateCs);
    HRESULT StartTimer() ZRL_REQUIRES(m_stateCs);
    HRESULT StopTimer();
    // Replaces a task that is not waiting by one due now (or at `due`).
    HRESULT RestartTimerNow(IOPCTaskScheduler* scheduler, const FILETIME& due) ZRL_REQUIRES(m_stateCs);
    // Item lock held: subscribes or unsubscribes one item with its node.
    void SubscribeItem(IOPCInternalGroupItem* item, bool subscribe);
    // Item lock held: whether an item of the set has this client handle.
    bool HasClientHandle(OPCHANDLE clientHandle) ZRL_REQUIRES(m_itemCs);
    // Keep-alive lock held.
    HRESULT ScheduleKeepAlive(DWORD delayMs);
    HRESULT RescheduleKeepAlive(DWORD delayMs) ZRL_REQUIRES(m_keepAliveCs);
    HRESULT CancelKeepAlive();

    HRESULT RecordUpdateTime(bool noReport, const FILETIME& time);
    HRESULT CollectFromCache(SendArrays& arrays);
    HRESULT CollectFromDevice(SendArrays& arrays);
    HRESULT ValidateFormatEtc(DWORD allowed, bool checkMedium, const FORMATETC* format);
    HRESULT RenderData(FORMATETC* format, STGMEDIUM* medium, BOOL allocate);

    enum class Callback
    {
        DataChange,
        ReadComplete,
        RefreshComplete,
        WriteComplete,
        CancelComplete
    };
    HRESULT FanOut(Callback kind, DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                   WORD* qualities, FILETIME* timestamps, HRESULT* results);
    // Counter and trace of one outbound call.
    void CountCall(DWORD counter, DWORD items, const char16_t* callee);

    COPCInstanceCount<kCountRuntimeGroup> m_instanceCount;

    zrl::ConnectionPointFor<IOPCDataCallback> m_callback{this};

    // Settings lock.
    CRITICAL_SECTION m_settingsCs;
    zrl::ComPtr<IOPCServerComponent> m_traceSink;
    zrl::ComPtr<IOPCDAComponent> m_daComponent;
    zrl::ComPtr<IOPCInternalGroup> m_owner;
    zrl::ComPtr<IOPCRuntime> m_runtime;
    zrl::ComPtr<IDataObject> m_ownerDataObject;
    OPCHANDLE m_clientGroupHandle = 0;
    FLOAT m_deadband = 0.0f;
    DWORD m_streamFormats = 0;

    // The first owner's server object, taken when the owner is set (a key, never held: a
    // worker must not release a server, which could end it and its schedulers on that worker).
    std::atomic<IUnknown*> m_deliveryClient{nullptr};
    std::atomic<DWORD> m_backgroundPoll{FALSE};
    std::atomic<DWORD> m_clientSubscription{TRUE};
    std::atomic<DWORD> m_subscriptionMode{kSubscriptionModeQueue};

    // Advise lock.
    CRITICAL_SECTION m_adviseCs;
    zrl::ComPtr<IDataAdviseHolder> m_adviseHolder;

    // Item lock.
    CRITICAL_SECTION m_itemCs ZRL_ACQUIRED_AFTER(m_stateCs);
    // Each holds a reference, so a tick that outlives the group's own references to its items
    // (the update task keeps this object alive) never reaches a destroyed item.
    std::set<IOPCInternalGroupItem*> m_items;

    std::atomic<bool> m_itemsChanged{false};
    std::atomic<bool> m_initialUpdate{false};
    std::atomic<bool> m_timerRunning{false};

    // State lock.
    CRITICAL_SECTION m_stateCs;
    DWORD m_minRate = 0;
    DWORD m_defaultRate = 0;
    // Written under the state lock; read without it, as the item nodes ask for it while our
    // item lock is held.
    std::atomic<DWORD> m_rate{0};
    DWORD m_timerId = 0;
    bool m_tickInProgress ZRL_GUARDED_BY(m_stateCs) = false; // a run of OnUpdateTimer is in its passes
    bool m_tickAgain ZRL_GUARDED_BY(m_stateCs) = false;      // that run makes one more pass
    // The due time (FILETIME ticks) from which the update task's period runs, and the due time
    // of the tick that sent last (written under the state lock).
    ULONGLONG m_phaseDue ZRL_GUARDED_BY(m_stateCs) = 0;
    std::atomic<ULONGLONG> m_lastSendDue{0};
    std::atomic<BOOL> m_active{FALSE}; // written under the state and the item lock
    BOOL m_enable = FALSE;

    // Keep-alive lock.
    CRITICAL_SECTION m_keepAliveCs;
    DWORD m_keepAlive = 0;
    DWORD m_keepAliveTaskId = 0;
    bool m_keepAliveSending ZRL_GUARDED_BY(m_keepAliveCs) = false;
    FILETIME m_lastUpdateTime{};

    // Pending lock.
    CRITICAL_SECTION m_pendingCs ZRL_ACQUIRED_AFTER(m_itemCs);
    COPCPendingChanges m_pending ZRL_GUARDED_BY(m_pendingCs);
    // Polls that queued a change here and have not yet delivered all of their results; a tick
    // that meets one leaves the send to its end.
    int m_pollsDelivering ZRL_GUARDED_BY(m_pendingCs) = 0;
    // The poll this group joined last (COPCPollScope::Current), so it joins each poll once.
    std::atomic<std::uint64_t> m_joinedPoll{0};
    // The size of the item set, read with the pending lock alone to bound the queue's slots.
    std::atomic<std::size_t> m_itemCount{0};
};
