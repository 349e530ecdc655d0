// The AE server object: one per client connection of the OPC AE class. It joins server component
// 0 as a user of the AE kind and answers each client call by checking its arguments and asking
// the AE component, a category, a condition definition or a condition instance. Every client
// method is a traced entry point whose implementation counts the call in the AE component's
// statistics before anything else.
//
// Locks: the main lock (re-entrant) is held by every implementation for its whole run, the five
// unsupported methods excepted, and serialises the calls: the members it would guard are fixed
// between FinalConstruct and FinalRelease. The time lock guards only the last update time and
// is taken after the main lock. ShutdownClients takes no lock of this object: it runs under the
// AE component's client lock and calls the clients' sinks.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/framework/OPCServer.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/opc/opc_ae.h"
#include "platform/service/sync.h"

#include <array>
#include <atomic>

struct IOPCRuntime;

class COPCEventServer : public zrl::ComObjectRoot,
                        public zrl::ConnectionPointContainerImpl<COPCEventServer>,
                        public COPCServer,
                        public IOPCEventServer,
                        public IOPCEventServerPrivate
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCEventServer)
    ZRL_INTERFACE_ENTRY(IOPCEventServer)
    ZRL_INTERFACE_ENTRY(IOPCCommon)
    ZRL_INTERFACE_ENTRY(IOPCEventServerPrivate)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_END_INTERFACE_MAP()

    // The class creator of the AE class: refuses aggregation, creates the object (which joins
    // the server component) and asks it for `riid`; a failure destroys it.
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);

    // The filters the server supports: by event type, category, severity, area and source.
    static constexpr DWORD kAvailableFilters = OPC_FILTER_BY_EVENT | OPC_FILTER_BY_CATEGORY | OPC_FILTER_BY_SEVERITY |
                                               OPC_FILTER_BY_AREA | OPC_FILTER_BY_SOURCE;

    // Process-wide diagnostic counts: live objects and objects ever created.
    static LONG GetInstanceCount() noexcept;
    static LONG GetTotalInstanceCount() noexcept;

    COPCEventServer();
    ~COPCEventServer() override;

    // Joins the AE component of server component 0; a failure destroys the object.
    HRESULT FinalConstruct() noexcept;
    // Leaves everything FinalConstruct joined.
    void FinalRelease() noexcept;

    auto ConnectionPoints() noexcept { return std::array<zrl::ConnectionPoint*, 1>{&m_shutdown}; }

    // ---- IOPCEventServer (entry points)
    HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) override;
    HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize, OPCHANDLE hClientSubscription,
                                    REFIID riid, IUnknown** ppUnk, DWORD* pdwRevisedBufferTime,
                                    DWORD* pdwRevisedMaxSize) override;
    HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) override;
    HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                 LPWSTR** ppszEventCategoryDescs) override;
    HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount, LPWSTR** ppszConditionNames) override;
    HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount, LPWSTR** ppszSubConditionNames) override;
    HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount, LPWSTR** ppszConditionNames) override;
    HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs, LPWSTR** ppszAttrDescs,
                                 VARTYPE** ppvtAttrTypes) override;
    HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                               LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                               LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames, CLSID** ppCLSIDs) override;
    HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs, DWORD* pdwAttributeIDs,
                              OPCCONDITIONSTATE** ppConditionState) override;
    HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
    HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override;
    HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) override;
    HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) override;
    HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment, LPWSTR* pszSource,
                         LPWSTR* pszConditionName, FILETIME* pftActiveTime, DWORD* pdwCookie,
                         HRESULT** ppErrors) override;
    HRESULT CreateAreaBrowser(REFIID riid, IUnknown** ppUnk) override;

    // ---- IOPCEventServerPrivate
    HRESULT GetComponent(IOPCServerComponent** component) override;
    HRESULT SetLastUpdateTime(FILETIME time) override;
    HRESULT ShutdownClients(LPCWSTR reason) override;

    // ---- Implementations, in the order of their slots
    virtual HRESULT _AckCondition(DWORD count, LPWSTR acknowledgerID, LPWSTR comment, LPWSTR* sources,
                                  LPWSTR* conditionNames, FILETIME* activeTimes, DWORD* cookies, HRESULT** errors);
    virtual HRESULT _CreateAreaBrowser(REFIID riid, IUnknown** browser);
    virtual HRESULT _CreateEventSubscription(BOOL active, DWORD bufferTime, DWORD maxSize, OPCHANDLE clientHandle,
                                             REFIID riid, IUnknown** subscription, DWORD* revisedBufferTime,
                                             DWORD* revisedMaxSize);
    virtual HRESULT _DisableConditionByArea(DWORD count, LPWSTR* areas);
    virtual HRESULT _DisableConditionBySource(DWORD count, LPWSTR* sources);
    virtual HRESULT _EnableConditionByArea(DWORD count, LPWSTR* areas);
    virtual HRESULT _EnableConditionBySource(DWORD count, LPWSTR* sources);
    virtual HRESULT _GetConditionState(LPWSTR source, LPWSTR conditionName, DWORD attributeCount, DWORD* attributeIds,
                                       OPCCONDITIONSTATE** state);
    virtual HRESULT _GetStatus(OPCEVENTSERVERSTATUS** status);
    virtual HRESULT _QueryAvailableFilters(DWORD* filterMask);
    virtual HRESULT _QueryConditionNames(DWORD categoryId, DWORD* count, LPWSTR** names);
    virtual HRESULT _QueryEventAttributes(DWORD categoryId, DWORD* count, DWORD** ids, LPWSTR** descriptions,
                                          VARTYPE** types);
    virtual HRESULT _QueryEventCategories(DWORD eventType, DWORD* count, DWORD** ids, LPWSTR** descriptions);
    virtual HRESULT _QuerySourceConditions(LPWSTR source, DWORD* count, LPWSTR** names);
    virtual HRESULT _QuerySubConditionNames(LPWSTR conditionName, DWORD* count, LPWSTR** names);
    virtual HRESULT _TranslateToItemIDs(LPWSTR source, DWORD categoryId, LPWSTR conditionName, LPWSTR subconditionName,
                                        DWORD count, DWORD* attributeIds, LPWSTR** itemIDs, LPWSTR** nodeNames,
                                        CLSID** clsids);

    // The ID of the server component the object joins: always 0.
    virtual HRESULT GetComponentID(DWORD* id);
    // Hands a new subscription this object's settings, in a fixed order; the first failure is
    // returned, else the buffer time's success code when it is not S_OK, else the size's.
    virtual HRESULT InitializeSubscription(IOPCEventSubscriptionPrivate* subscription, BOOL active, DWORD bufferTime,
                                           DWORD maxSize, OPCHANDLE clientHandle);

private:
    HRESULT ConnectToComponent();
    void CountCall(DWORD index) noexcept;
    HRESULT LookUpCategory(DWORD categoryId, zrl::ComPtr<IOPCEventCategory>& category);

    // Set by FinalConstruct and dropped by FinalRelease, when no other thread can reach the object:
    // read without a lock in between.
    DWORD m_componentId = 0;
    zrl::ComPtr<IOPCServerComponent> m_component;
    zrl::ComPtr<IOPCAEComponentPrivate> m_ae;
    // The AE sub-component as the host handed it out; handed back when the object leaves.
    zrl::ComPtr<IOPCComponent> m_aeComponent;
    zrl::ComPtr<IOPCRuntime> m_runtime;
    bool m_acquired = false;
    bool m_registered = false;
    bool m_runtimeUser = false;

    FILETIME m_lastUpdateTime ZRL_GUARDED_BY(m_timeCs){};
    CRITICAL_SECTION m_cs;
    CRITICAL_SECTION m_timeCs ZRL_ACQUIRED_AFTER(m_cs);

    zrl::ConnectionPointFor<IOPCShutdown> m_shutdown{this};

    static std::atomic<LONG> s_live;
    static std::atomic<LONG> s_total;
};
