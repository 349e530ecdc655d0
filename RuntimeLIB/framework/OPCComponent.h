// The server component: the server's central object. It owns the settings, the three schedulers,
// the configuration store, the runtime engine, the DA and AE sub-components and the trace
// context; it counts its users, initialises everything for the first and tears it down after the
// last, reports the server state, checks the configuration periodically and broadcasts the
// shutdown notices.
//
// Locks (outermost first): the component host's locks, then this component's lifecycle lock
// (Acquire, Release and what they start and stop), then the configuration store's lock and the
// runtime's lock, which the store and the runtime take inside calls made under the lifecycle
// lock. The component's state lock is innermost: it guards the users, the sub-component map,
// the store reference and the check task id, and nothing is called while it is held. No
// component lock is held while calling a sub-component's ShutdownClients/DisconnectClients or a
// client's sink.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCSettings.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/module.h"
#include "platform/com/object.h"

#include <array>
#include <atomic>
#include <map>
#include <memory>

class COPCClock;
class COPCScheduler;
class COPCStopwatch;

// ---- Process-wide state ---------------------------------------------------------------------

// Scheduler slots: the first serves the component and the runtime, the second the DA side, the
// third the AE side. Written only by the component's Initialize and Stop; null meanwhile.
inline constexpr unsigned kSchedulerFirst = 0;
inline constexpr unsigned kSchedulerSecond = 1;
inline constexpr unsigned kSchedulerThird = 2;
inline constexpr unsigned kSchedulerCount = 3;
COPCScheduler* GetServerScheduler(unsigned slot) noexcept;

// A scheduler that could not be started.
inline constexpr HRESULT kSchedulerStartFailed = MakeHResult(0xC0040406u);

// For allocation failures whose size a client chose (a huge count): returns the result
// unchanged and does not raise the out-of-memory counter, so the server does not report itself
// failed because of one client's request. Such failures are counted apart.
HRESULT ClientOutOfMemory(HRESULT hr) noexcept;
LONG GetClientOutOfMemoryCount() noexcept;

// The makers of the sub-components live in the layers above (DA, AE); each registers its
// creator here. CreateSubComponent fails with CLASS_E_CLASSNOTAVAILABLE for a kind with none.
void SetSubComponentCreator(DWORD userKind, zrl::CreatorFunction creator) noexcept;
// The maker of the base configuration store, which lives in the address-space layer; without
// one the base CreateConfiguration answers E_NOTIMPL (the plug-in's component makes its own).
void SetConfigurationCreator(zrl::CreatorFunction creator) noexcept;

// ---- COPCServerComponent ----------------------------------------------------------------------

class COPCServerComponent : public zrl::ComObjectRoot, public IOPCServerComponent, public IOPCServerDiagnostics
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(COPCServerComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerDiagnostics)
    ZRL_INTERFACE_ENTRY2(IDispatch, IOPCServerDiagnostics)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    COPCServerComponent();
    ~COPCServerComponent() override;

    HRESULT FinalConstruct() noexcept;
    void FinalRelease() noexcept;

    // How long ShutdownClients lets the clients react before it disconnects them (2000 ms).
    void SetShutdownWait(DWORD milliseconds) noexcept
    {
        m_shutdownWaitMs.store(milliseconds);
    }

    // ---- IOPCServerComponent
    HRESULT GetBandwidth(DWORD* bandwidth) override;
    HRESULT GetRuntime(IOPCRuntime** runtime) override;
    HRESULT Acquire(DWORD userKind, IOPCComponent** subComponent) override;
    HRESULT ReleaseUser(DWORD userKind, IOPCComponent* subComponent) override;
    HRESULT GetVendorInfo(LPWSTR* vendorInfo) override;
    HRESULT GetStartTime(FILETIME* startTime) override;
    HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) override;
    HRESULT GetConfiguration(IOPCConfiguration** configuration) override;
    HRESULT GetCurrentTime(FILETIME* now) override;
    HRESULT GetShowPropertyNodes(BOOL* value) override;
    HRESULT BroadcastShutdown(IEnumConnections* connections, LPCWSTR reason) override;
    HRESULT GetAlwaysUpdateTimestamp(BOOL* value) override;
    HRESULT GetDefaultAlarmMessageFormat(LPWSTR* format) override;
    HRESULT GetSubComponent(DWORD userKind, IOPCComponent** subComponent) override;
    HRESULT GetServerState(OPCSERVERSTATE* state) override;
    HRESULT GetDormantTime(DWORD* value) override;
    HRESULT GetDormantCollectionRate(DWORD* value) override;
    HRESULT GetScannerStopDelay(DWORD* value) override;
    HRESULT GetDwordSetting(LPCWSTR valueName, DWORD* value) override;
    HRESULT GetBoolSetting(LPCWSTR valueName, BOOL* value) override;
    HRESULT GetStringSetting(LPCWSTR valueName, LPWSTR buffer, DWORD capacity) override;
    HRESULT GetAlwaysForceUpdate(BOOL* value) override;
    HRESULT GetMaxTags(DWORD* value) override;
    HRESULT GetScanRate(DWORD* value) override;
    HRESULT GetBackgroundDelay(DWORD* value) override;
    HRESULT GetBackgroundMinIdle(DWORD* value) override;
    HRESULT GetBackgroundPoll(BOOL* value) override;
    HRESULT SetBackgroundPoll(BOOL value) override;
    HRESULT GetBackgroundPollRate(DWORD* value) override;
    HRESULT SetBackgroundPollRate(DWORD value) override;
    HRESULT ShutdownClients(LPCWSTR reason) override;
    HRESULT GetNamesCaseSensitive(BOOL* value) override;
    HRESULT GetConversionStrictness(DWORD* value) override;
    HRESULT GetConfigurationFileName(LPWSTR* fileName) override;
    HRESULT GetChannelMaxTags(DWORD* value) override;
    HRESULT GetTrackingWrites(DWORD* value) override;
    HRESULT RegisterTrace() override;
    HRESULT UnregisterTrace() override;
    HRESULT Trace(LPCWSTR text, WORD level) override;
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT result) override;
    HRESULT OnConfigurationTimer() override;
    HRESULT GetSubscriptionUpdateMethod(DWORD* value) override;
    std::u16string GetVendorText() override;
    void GetVersionNumbers(WORD* major, WORD* minor, WORD* build) override;
    std::u16string GetMakerName() override;
    std::u16string GetServerName() override;
    HRESULT CheckConfigurationUpdate() override;
    HRESULT Initialize() override;
    HRESULT Start() override;
    HRESULT CreateConfiguration(IOPCConfiguration** configuration) override;
    HRESULT CreateRuntime(IOPCRuntime** runtime) override;
    HRESULT CreateSubComponent(DWORD userKind, IOPCComponent** subComponent) override;
    HRESULT Stop() override;
    std::u16string GetToolkitKeyName() override;
    HRESULT GetDataLinkName(LPWSTR* dataLinkName) override;
    double GetBandwidthScale() override
    {
        return 0.7;
    }
    HRESULT SetConfigurationSource(IOPCConfiguration* configuration, BOOL incremental) override;
    HRESULT ReadSettings() override;
    HRESULT ReloadConfiguration(WORD changeCode) override;

    // ---- IDispatch (the diagnostics are reached through their vtable only)
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // ---- IOPCServerDiagnostics
    HRESULT get_Bandwidth(LONG* value) override;
    HRESULT get_DormantItemCount(LONG* value) override;
    HRESULT get_ActiveItemCount(LONG* value) override;
    HRESULT get_ExpiredItemCount(LONG* value) override;
    HRESULT get_GoodItemCount(LONG* value) override;
    HRESULT get_BadItemCount(LONG* value) override;
    HRESULT get_ExpiredPrimaryItemCount(LONG* value) override;
    HRESULT get_ItemCount(LONG* value) override;
    HRESULT get_SecondaryOnlyItemCount(LONG* value) override;
    HRESULT get_PrimaryOnlyItemCount(LONG* value) override;
    HRESULT get_SecondaryItemCount(LONG* value) override;
    HRESULT get_PrimaryItemCount(LONG* value) override;
    HRESULT get_InternalServerLive(LONG* value) override;
    HRESULT get_InternalServerTotal(LONG* value) override;
    HRESULT get_GroupLive(LONG* value) override;
    HRESULT get_GroupTotal(LONG* value) override;
    HRESULT get_RuntimeGroupLive(LONG* value) override;
    HRESULT get_RuntimeGroupTotal(LONG* value) override;
    HRESULT get_GroupItemLive(LONG* value) override;
    HRESULT get_GroupItemTotal(LONG* value) override;
    HRESULT get_NodeLive(LONG* value) override;
    HRESULT get_NodeTotal(LONG* value) override;
    HRESULT get_BranchLive(LONG* value) override;
    HRESULT get_BranchTotal(LONG* value) override;
    HRESULT get_DataTagLive(LONG* value) override;
    HRESULT get_DataTagTotal(LONG* value) override;
    HRESULT get_Reserved1(LONG* value) override;
    HRESULT get_Reserved2(LONG* value) override;
    HRESULT get_PropertyDefLive(LONG* value) override;
    HRESULT get_PropertyDefTotal(LONG* value) override;
    HRESULT get_RuntimeLive(LONG* value) override;
    HRESULT get_RuntimeTotal(LONG* value) override;
    HRESULT get_ItemNodeLive(LONG* value) override;
    HRESULT get_ItemNodeTotal(LONG* value) override;
    HRESULT get_ReadOperationLive(LONG* value) override;
    HRESULT get_ReadOperationTotal(LONG* value) override;
    HRESULT get_WriteOperationLive(LONG* value) override;
    HRESULT get_WriteOperationTotal(LONG* value) override;
    HRESULT get_PeriodicTaskLive(LONG* value) override;
    HRESULT get_PeriodicTaskTotal(LONG* value) override;
    HRESULT get_AsyncRequestLive(LONG* value) override;
    HRESULT get_AsyncRequestTotal(LONG* value) override;
    HRESULT get_LockGuardsHeld(LONG* value) override;
    HRESULT get_LockGuardsTaken(LONG* value) override;
    HRESULT get_LockGuards2Held(LONG* value) override;
    HRESULT get_LockGuards2Taken(LONG* value) override;
    HRESULT get_LeafHandleLive(LONG* value) override;
    HRESULT get_LeafHandleTotal(LONG* value) override;
    HRESULT get_BranchHandleLive(LONG* value) override;
    HRESULT get_BranchHandleTotal(LONG* value) override;
    HRESULT get_NodeRef2Live(LONG* value) override;
    HRESULT get_NodeRef2Total(LONG* value) override;
    HRESULT get_NodeRefLive(LONG* value) override;
    HRESULT get_NodeRefTotal(LONG* value) override;
    HRESULT get_ScheduledTaskLive(LONG* value) override;
    HRESULT get_ScheduledTaskTotal(LONG* value) override;
    HRESULT get_ItemNodeHookCount1(LONG* value) override;
    HRESULT get_ItemNodeHookCount2(LONG* value) override;
    HRESULT get_SubscriptionUpdateMethod(LONG* value) override;
    HRESULT get_ComponentNumThreads(LONG* value) override;
    HRESULT get_DAComponentNumThreads(LONG* value) override;
    HRESULT get_WaitingTasks1(LONG* value) override;
    HRESULT get_WaitingTasks2(LONG* value) override;
    HRESULT get_WaitingTasks3(LONG* value) override;
    HRESULT get_ActiveTasks1(LONG* value) override;
    HRESULT get_ActiveTasks2(LONG* value) override;
    HRESULT get_ActiveTasks3(LONG* value) override;
    HRESULT get_CompletedRuns1(LONG* value) override;
    HRESULT get_CompletedRuns2(LONG* value) override;
    HRESULT get_CompletedRuns3(LONG* value) override;
    HRESULT get_ItemReads(LONG* value) override;
    HRESULT get_ItemWrites(LONG* value) override;
    HRESULT get_ValueUpdates(LONG* value) override;
    HRESULT ResetStatistics() override;
    HRESULT Reserved3(LONG ignored) override;
    HRESULT ShutdownClients(BSTR reason) override;
    HRESULT GetServerStatus(OPCSERVERSTATE* state, DATE* currentTime, DATE* startTime, LONG* bandwidth, LONG* major,
                            LONG* minor, LONG* build, BSTR* vendorInfo) override;
    HRESULT get_MakerName(BSTR* name) override;
    HRESULT get_ServerName(BSTR* name) override;

protected:
    // The clock of the start time, the server time and the schedulers; set before the first
    // user arrives (tests use a manual clock).
    void SetClock(COPCClock& clock) noexcept
    {
        m_clock = &clock;
    }
    COPCClock& GetClock() const noexcept
    {
        return *m_clock;
    }

    const COPCSettings& Settings() const noexcept
    {
        return m_settings;
    }
    COPCSettingsReader MakeSettingsReader();
    // The state field itself, without the out-of-memory rule of GetServerState.
    OPCSERVERSTATE GetStateField() const noexcept
    {
        return m_state.load();
    }

    HRESULT LoadConfiguration();
    HRESULT InstallConfiguration(IOPCConfiguration* configuration);
    void SetConfigurationReference(IOPCConfiguration* configuration);
    HRESULT CreateScheduler(unsigned slot, DWORD workerCount);
    void DestroyScheduler(unsigned slot) noexcept;
    static void ConfigurationTimerCallback(LPVOID context);

private:
    using SubComponentMap = std::map<DWORD, zrl::ComPtr<IOPCComponent>>;

    bool HasUsersLocked() const noexcept ZRL_REQUIRES(m_stateLock);
    std::vector<zrl::ComPtr<IOPCComponent>> SnapshotSubComponents();
    HRESULT GetDAStatistics(zrl::ComPtr<IOPCDAComponent>& statistics);
    HRESULT RuntimeCount(HRESULT (IOPCRuntime::*getter)(DWORD*), LONG* value);
    HRESULT InstanceCount(unsigned countedClass, bool total, LONG* value);
    HRESULT SchedulerCount(unsigned slot, int which, LONG* value);
    void TraceAt(LPCWSTR text, WORD level, const HRESULT* result, int line) noexcept;

    COPCStopwatch* m_stopwatch = nullptr;
    COPCClock* m_clock;

    // Serialises Acquire, Release and what they start and stop; it guards no member itself.
    CRITICAL_SECTION m_lifecycleLock;
    // Innermost; see the header comment.
    mutable CRITICAL_SECTION m_stateLock ZRL_ACQUIRED_AFTER(m_lifecycleLock);
    SubComponentMap m_subComponents ZRL_GUARDED_BY(m_stateLock);
    std::array<DWORD, kUserKindCount> m_users ZRL_GUARDED_BY(m_stateLock){};
    zrl::ComPtr<IOPCConfiguration> m_configuration ZRL_GUARDED_BY(m_stateLock);
    // Set by FinalConstruct and released by FinalRelease: read without a lock in between.
    zrl::ComPtr<IOPCRuntime> m_runtime;
    DWORD m_checkTaskId ZRL_GUARDED_BY(m_stateLock) = 0;

    COPCSettings m_settings;
    std::atomic<ULONGLONG> m_startTime{0};
    std::atomic<OPCSERVERSTATE> m_state{OPC_STATUS_NOCONFIG};
    std::atomic<DWORD> m_shutdownWaitMs{2000};
    std::unique_ptr<COPCTraceContext> m_trace;
};
