// The Data Access sub-component of the server component: the registry of the DA server objects
// (new configurations, shutdown and disconnection reach them through it), the update-rate limits
// handed to every group, the DA call statistics, the public-group registry and background
// polling, which keeps the items marked for it subscribed on a server object of its own.
//
// Locks: the object lock comes before the server objects' locks (it is held while they are told
// about a configuration, a shutdown or a disconnection, so that none of them is destroyed
// meanwhile); the counter lock is taken last and nothing is called under it.
#pragma once

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <map>
#include <set>
#include <string>

struct COPCBranchHandle;
struct COPCLeafHandle;
struct IOPCItemMgt;

class COPCDAComponent : public COPCComponent, public IOPCDAComponent, public IOPCDAStatistics
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDAComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAComponent)
    ZRL_INTERFACE_ENTRY(IOPCDAStatistics)
    ZRL_INTERFACE_ENTRY2(IDispatch, IOPCDAStatistics)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_END_INTERFACE_MAP()

    static constexpr DWORD kInitialMinUpdateRate = 2;
    static constexpr DWORD kInitialDefaultUpdateRate = 50;

    COPCDAComponent();
    ~COPCDAComponent() override;

    void FinalRelease() noexcept;

    // ---- IOPCComponent
    HRESULT SetConfiguration(IOPCConfiguration* configuration) override;
    HRESULT NotifyShutdown(LPCWSTR reason) override;
    HRESULT DisconnectClients() override;
    HRESULT OnStart() override;
    HRESULT OnStop() override;
    HRESULT OnInitialize() override { return ReadSettings(); }

    // ---- IOPCDAComponent
    HRESULT CreateServer(IOPCServer** server) override;
    HRESULT GetBandwidth(DWORD* bandwidth) override;
    HRESULT GetTimeBias(LONG* bias) override;
    HRESULT GetServerState(OPCSERVERSTATE* state) override;
    HRESULT RegisterServer(IOPCInternalServer* server) override;
    HRESULT UnregisterServer(IOPCInternalServer* server) override;
    HRESULT AddPublicGroup(IOPCPublicGroupDef* definition) override;
    HRESULT RemovePublicGroup(LPCWSTR name) override;
    HRESULT GetPublicGroupByName(LPCWSTR name, IOPCPublicGroupDef** definition) override;
    HRESULT GetMinUpdateRate(DWORD* rate) override;
    HRESULT GetDefaultUpdateRate(DWORD* rate) override;
    HRESULT SetMinUpdateRate(DWORD rate) override;
    HRESULT SetDefaultUpdateRate(DWORD rate) override;
    HRESULT IncrementCounter(DWORD index) override;
    HRESULT AddToCounter(DWORD index, DWORD amount) override;

    // ---- IDispatch: there is no type library on this platform; the statistics are read
    // through the interface's own slots.
    HRESULT GetTypeInfoCount(UINT* pctinfo) override;
    HRESULT GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) override;
    HRESULT Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams,
                   VARIANT* pVarResult, EXCEPINFO* pExcepInfo, UINT* puArgErr) override;

    // ---- IOPCDAStatistics
    HRESULT ResetCounters() override;
    HRESULT GetCounter(DWORD index, DWORD* value) override;
    HRESULT GetResetTime(DATE* resetTime) override;

    // ---- Start hooks and background polling
    virtual HRESULT ReadSettings();
    virtual HRESULT PrepareStart();
    virtual HRESULT ScanAddressSpace();
    virtual HRESULT AddItemToGroup(IOPCPublicGroupDef* definition, LPCWSTR itemID);
    virtual HRESULT GetBackgroundPollGroup(DWORD rateMs, IOPCPublicGroupDef** definition);
    virtual HRESULT MakeBackgroundPollName(std::u16string* name, DWORD rateMs);
    virtual HRESULT IsBranchPolled(COPCBranchHandle* branch, BOOL* polled);
    virtual HRESULT GetItemBackgroundPoll(COPCLeafHandle* leaf, BOOL* polled);
    virtual HRESULT GetItemBackgroundPollRate(COPCLeafHandle* leaf, DWORD* rateMs);

    HRESULT StartBackgroundPolling();
    HRESULT StopBackgroundPolling();
    HRESULT SetUpBackgroundPolling();
    HRESULT ReleaseBackgroundPolling();
    HRESULT ClearPublicGroups();

    // For diagnostics and tests: the background-poll groups by name (null until instantiated),
    // the internal server (null when none) and the number of registered server objects.
    std::map<std::u16string, zrl::ComPtr<IOPCItemMgt>> GetBackgroundPollGroups();
    zrl::ComPtr<IOPCServer> GetInternalServer();
    size_t GetServerCount();
    DWORD GetSetUpTaskId();

protected:
    HRESULT ScanBranch(COPCBranchHandle* branch);
    HRESULT ScanItem(COPCLeafHandle* leaf);
    HRESULT ReadItemProperty(COPCLeafHandle* leaf, DWORD propertyID, VARTYPE vt, VARIANT* value) ZRL_REQUIRES(m_cs);
    void ReleaseRoot() noexcept ZRL_REQUIRES(m_cs);
    static void BackgroundPollTask(LPVOID context);

private:
    // Object lock.
    CRITICAL_SECTION m_cs;
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace ZRL_GUARDED_BY(m_cs);
    COPCBranchHandle* m_root ZRL_GUARDED_BY(m_cs) = nullptr;
    std::set<IOPCInternalServer*> m_servers ZRL_GUARDED_BY(m_cs);
    std::map<std::u16string, zrl::ComPtr<IOPCPublicGroupDef>> m_publicGroups ZRL_GUARDED_BY(m_cs);
    BOOL m_backgroundPoll ZRL_GUARDED_BY(m_cs) = FALSE;
    DWORD m_backgroundPollRate ZRL_GUARDED_BY(m_cs) = 500;
    std::map<std::u16string, zrl::ComPtr<IOPCItemMgt>> m_backgroundGroups ZRL_GUARDED_BY(m_cs);
    zrl::ComPtr<IOPCServer> m_internalServer ZRL_GUARDED_BY(m_cs);
    DWORD m_setUpTaskId ZRL_GUARDED_BY(m_cs) = 0;

    // Read by groups that are being set up while their server holds its group-list lock, which
    // comes after the object lock: kept outside it.
    std::atomic<DWORD> m_minUpdateRate{kInitialMinUpdateRate};
    std::atomic<DWORD> m_defaultUpdateRate{kInitialDefaultUpdateRate};

    // Counter lock.
    CRITICAL_SECTION m_counterLock ZRL_ACQUIRED_AFTER(m_cs);
    COPCCounterTable<kStatCounterCount> m_counters ZRL_GUARDED_BY(m_counterLock);
    FILETIME m_resetTime ZRL_GUARDED_BY(m_counterLock){};
};

// The creator of the DA sub-component (SetSubComponentCreator with kUserKindDA).
HRESULT CreateDAComponent(IUnknown* outer, REFIID riid, void** ppv);
