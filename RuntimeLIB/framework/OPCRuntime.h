// The runtime engine: between the address space and the devices. It counts its users and
// starts and stops the device side, keeps the item nodes in use by item ID, runs synchronous
// device reads and writes through pools of operations, hands out the named periodic tasks and
// raises AE events. The sensor plug-in derives its device runtime from it. One file a concern:
// OPCRuntime.cpp (lifecycle), OPCRuntimeItems.cpp, OPCRuntimeDeviceIO.cpp, OPCRuntimePeriodic.cpp,
// OPCRuntimeEvents.cpp.
//
// Locks, outermost first (a thread holding one takes only those below it):
//   stop lock (users, running flag, delayed-stop token; StartDevices/StopDevices run under it)
//   -> rate lock -> poll lock
//   -> an item node's subscriber lock (it asks for periodic tasks while holding it)
//   -> runtime lock (component/store references, item map, open group runtimes, named tasks)
//   -> a periodic task's object lock -> its pending lock
//   -> scheduler locks; the reader and writer pool locks are leaves.
// Under the runtime lock item nodes are asked only for usage, idle time and removal state;
// everything else that leaves the engine (namespace, runtime groups, AE side, node hooks, task
// Stop) is called with no engine lock held: snapshot, release, call.
#pragma once

#include "RuntimeLIB/framework/OPCHandle.h"
#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCOperationPool.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

// The settings the engine copies from the server component at Start.
// The maker of the runtime groups that the engine opens for DA groups; the DA layer registers it.
// Without one the engine answers E_NOTIMPL.
void SetRuntimeGroupCreator(zrl::CreatorFunction creator) noexcept;

struct COPCRuntimeSettings
{
    DWORD dormantTime = 0;           // ms
    DWORD dormantCollectionRate = 0; // ms
    DWORD scannerStopDelay = 0;      // ms
    DWORD maxTags = 0x7FFFFFFF;
    DWORD channelMaxTags = 1000;
    DWORD trackingWrites = 0;
};

class COPCRuntime : public zrl::ComObjectRoot, public IOPCRuntime
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCRuntime)
    ZRL_INTERFACE_ENTRY(IOPCRuntime)
    ZRL_END_INTERFACE_MAP()

    static constexpr DWORD kReaderCount = 20;
    static constexpr DWORD kWriterCount = 5;
    static constexpr DWORD kNoPollRate = 0xFFFFFFFF;
    // Longest wait for a free pooled operation or for the gate to open.
    static constexpr DWORD kDefaultWaitTimeoutMs = 60000;

    COPCRuntime();
    ~COPCRuntime() override;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // IOPCRuntime
    HRESULT OpenGroup(IUnknown* group, IOPCRuntimeGroup** runtimeGroup) override;
    HRESULT Start() override;
    HRESULT Stop() override;
    HRESULT NewReader(IOPCReadOperation** reader) override;
    HRESULT NewWriter(IOPCWriteOperation** writer) override;
    HRESULT ReadDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                       OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                       HRESULT* errors) override;
    HRESULT WriteDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                        const VARIANT* values, HRESULT* errors) override;
    HRESULT WriteDeviceVQT(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                           const VARIANT* values, const BOOL* qualityGiven, const WORD* qualities,
                           const BOOL* timestampGiven, const FILETIME* timestamps, HRESULT* errors) override;
    HRESULT ReleaseItem(IOPCItemNode* item) override;
    HRESULT CloseGroup(IOPCRuntimeGroup* runtimeGroup) override;
    HRESULT AcquireItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) override;
    HRESULT Attach(IOPCServerComponent* component) override;
    HRESULT SetConfiguration(IOPCConfiguration* store) override;
    HRESULT AcquireItemEx(LPCWSTR accessPath, LPCWSTR itemID, DWORD reserved, IOPCItemNode** item) override;
    HRESULT ReleaseItemEx(DWORD reserved, IOPCItemNode* item) override;
    HRESULT AddUser() override;
    HRESULT RemoveUser() override;
    HRESULT PerformRead(IOPCReadOperation* operation, DWORD requestTag, DWORD count, OPCHANDLE* clientHandles,
                        FILETIME* timestamps, WORD* qualities, VARIANT* values, HRESULT* errors) override;
    HRESULT PerformWrite(IOPCWriteOperation* operation, DWORD requestTag, DWORD count, const VARIANT* values,
                         const BOOL* qualityGiven, const WORD* qualities, const BOOL* timestampGiven,
                         const FILETIME* timestamps, HRESULT* errors) override;
    HRESULT CloseGate() override;
    HRESULT OpenGate() override;
    HRESULT FindItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) override;
    HRESULT GetNameSpace(IUnknown** nameSpace) override;
    HRESULT GetConfiguration(IOPCConfiguration** store) override;
    HRESULT GetComponent(IOPCServerComponent** component) override;
    HRESULT QueryItemNode(IOPCItemNode* item, DWORD* value) override;
    HRESULT GetPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCPeriodicTask** task) override;
    HRESULT ReleasePeriodicTask(LPCWSTR name, IOPCPeriodicTask* task) override;
    HRESULT GetDormantItemCount(DWORD* count) override;
    HRESULT GetActiveItemCount(DWORD* count) override;
    HRESULT GetExpiredItemCount(DWORD* count) override;
    HRESULT GetGoodItemCount(DWORD* count) override;
    HRESULT GetBadItemCount(DWORD* count) override;
    HRESULT GetExpiredPrimaryItemCount(DWORD* count) override;
    HRESULT GetItemCount(DWORD* count) override;
    HRESULT GetSecondaryItemCount(DWORD* count) override;
    HRESULT GetPrimaryItemCount(DWORD* count) override;
    HRESULT GetPrimaryOnlyItemCount(DWORD* count) override;
    HRESULT GetSecondaryOnlyItemCount(DWORD* count) override;
    HRESULT UpdateItems(DWORD count, const OPCRUNTIMEITEMUPDATE* records) override;
    HRESULT RemoveItem(LPCWSTR itemID) override;
    HRESULT NotifyItem(LPCWSTR itemID, const VARIANT* value) override;
    HRESULT RaiseEvent(DWORD kind, const OPCRUNTIMEEVENTARGS* args) override;
    HRESULT RaiseConditionEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                DWORD categoryId, DWORD severity, LPCWSTR c1, LPCWSTR c2, LPCWSTR c3, WORD c4, WORD c5,
                                WORD c6, DWORD c7, const FILETIME& c8, DWORD c9, DWORD attributeCount,
                                const DWORD* attributeIds, const VARIANT* attributeValues) override;
    HRESULT RaiseSimpleEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                             DWORD categoryId, DWORD severity, DWORD attributeCount, const DWORD* attributeIds,
                             const VARIANT* attributeValues) override;
    HRESULT RaiseTrackingEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                               DWORD categoryId, DWORD severity, LPCWSTR actorID, DWORD attributeCount,
                               const DWORD* attributeIds, const VARIANT* attributeValues) override;
    HRESULT AddRateClient(IOPCItemNode* item, DWORD rateMs) override;
    HRESULT RemoveRateClient(IOPCItemNode* item) override;
    HRESULT SetClientRate(IOPCItemNode* item, DWORD rateMs) override;
    HRESULT WaitGate() override;
    HRESULT FindItemByID(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) override;
    HRESULT OnPollTimer() override;
    HRESULT JoinPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCItemNode* node, DWORD key,
                             IOPCPeriodicTask** task) override;

    // Factories and hooks; the sensor plug-in overrides the operation factories and the device
    // start and stop.
    virtual HRESULT CreateReadOperation(IOPCReadOperation** operation);
    virtual HRESULT CreateWriteOperation(IOPCWriteOperation** operation);
    virtual HRESULT CreatePeriodicTask(IOPCPeriodicTask** task);
    virtual HRESULT CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup);
    virtual HRESULT CreateItemNode(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item);
    virtual HRESULT OnItemRemoved(LPCWSTR itemID, IOPCItemNode* item);
    virtual HRESULT OnItemActivated(LPCWSTR itemID, IOPCItemNode* item);
    virtual HRESULT GetDormantTime(IOPCItemNode* item, DWORD* ms);
    virtual HRESULT OnItemDormant(IOPCItemNode* item);
    virtual HRESULT StartDevices();
    virtual HRESULT StopDevices();

    // The dormant-item scan (every DormantCollectionRate ms on the first scheduler).
    HRESULT ScanDormantItems();
    // The delayed stop's run; `token` names the stop it was scheduled for. A stop that a new
    // user cancelled meanwhile does nothing.
    HRESULT OnDelayedStop(ULONGLONG token);

    // The settings used until Start reads them from the component (without a component Start
    // keeps these).
    void SetSettings(const COPCRuntimeSettings& settings);
    COPCRuntimeSettings GetSettings() const;
    void SetWaitTimeout(DWORD ms) noexcept { m_waitTimeoutMs.store(ms); }

    bool IsDeviceSideRunning() const noexcept { return m_running.load(); }
    bool IsStopPending() const;
    ULONGLONG GetStopToken() const;
    LONG GetUserCount() const;
    DWORD GetPollRate() const;

    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountRuntime>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountRuntime>::Total(); }
    // The time of the last Start of any runtime.
    static FILETIME GetStartTime() noexcept;

protected:
    using ItemMap = std::multimap<std::u16string, zrl::ComPtr<IOPCItemNode>>;
    struct RemovedEntry
    {
        std::u16string itemID;
        zrl::ComPtr<IOPCItemNode> node;
    };

    HRESULT StartIfStopped() ZRL_REQUIRES(m_stopCs);
    HRESULT StopAfterDelay() ZRL_REQUIRES(m_stopCs);
    HRESULT StopDevicesNow() ZRL_REQUIRES(m_stopCs);
    HRESULT ReschedulePoll() ZRL_REQUIRES(m_pollCs);
    HRESULT FindLiveNode(const std::u16string& itemID, zrl::ComPtr<IOPCItemNode>& node);
    HRESULT CountItems(bool (*test)(IOPCItemNode*), DWORD* count);
    std::vector<zrl::ComPtr<IOPCItemNode>> SnapshotNodes();
    void AnnounceRemoved(std::vector<RemovedEntry>& removed);
    HRESULT NewEvent(DWORD categoryId, DWORD expectedKind, zrl::ComPtr<IOPCEventRaiser>& raiser,
                     zrl::ComPtr<IOPCEventCategoryInfo>& category, zrl::ComPtr<IOPCRaisedEvent>& event);
    HRESULT FillEvent(IOPCRaisedEvent* event, IOPCEventCategoryInfo* category, LPCWSTR source, LPCWSTR secondText,
                      const FILETIME& time, LPCWSTR message, DWORD severity);
    static HRESULT AddAttributes(IOPCRaisedEvent* event, DWORD count, const DWORD* ids, const VARIANT* values);
    static void ScanCallback(void* context);
    static void PollCallback(void* context);

    // Runtime lock.
    mutable CRITICAL_SECTION m_cs ZRL_ACQUIRED_AFTER(m_pollCs);
    zrl::ComPtr<IOPCServerComponent> m_component;
    zrl::ComPtr<IOPCConfiguration> m_store;
    std::map<IOPCRuntimeGroup*, zrl::ComPtr<IOPCRuntimeGroup>> m_groups;
    ItemMap m_items;
    DWORD m_dormantCount = 0;
    COPCRuntimeSettings m_settings;
    std::map<std::u16string, std::list<zrl::ComPtr<IOPCPeriodicTask>>> m_tasks;
    DWORD m_scanTaskId = 0;

    // The device operations, each pool a leaf lock.
    COPCOperationPool<IOPCReadOperation> m_readers;
    COPCOperationPool<IOPCWriteOperation> m_writers;

    // Stop lock: users and the device side.
    mutable CRITICAL_SECTION m_stopCs;
    LONG m_userCount ZRL_GUARDED_BY(m_stopCs) = 0;
    std::atomic<bool> m_running{false};
    bool m_stopPending ZRL_GUARDED_BY(m_stopCs) = false;
    DWORD m_stopTaskId ZRL_GUARDED_BY(m_stopCs) = 0;
    ULONGLONG m_stopToken ZRL_GUARDED_BY(m_stopCs) = 0;

    // Rate lock, then poll lock.
    mutable CRITICAL_SECTION m_rateCs ZRL_ACQUIRED_AFTER(m_stopCs);
    std::map<IOPCItemNode*, DWORD> m_rateClients ZRL_GUARDED_BY(m_rateCs);
    mutable CRITICAL_SECTION m_pollCs ZRL_ACQUIRED_AFTER(m_rateCs);
    DWORD m_pollRate ZRL_GUARDED_BY(m_pollCs) = kNoPollRate;
    DWORD m_pollTaskId ZRL_GUARDED_BY(m_pollCs) = 0;

    COPCEvent m_gate;
    std::atomic<DWORD> m_waitTimeoutMs{kDefaultWaitTimeoutMs};

private:
    COPCInstanceCount<kCountRuntime> m_instanceCount;
};
