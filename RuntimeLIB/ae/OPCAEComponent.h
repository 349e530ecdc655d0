// The Alarms and Events sub-component, generic layer: the registries every AE object consults
// (categories, condition definitions, condition instances, subscriptions, server objects), the
// single way in for events (FireEvent), the shutdown of its clients and the call counters of the
// AE client interfaces. It also answers the runtime engine's event interface, so that events
// raised by the engine reach the subscriptions.
#pragma once

#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/framework/OPCComponentBase.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/service/sync.h"

#include <map>
#include <set>
#include <string>

class COPCAEComponent : public COPCComponent,
                        public IOPCAEComponentPrivate,
                        public IOPCAEComponentStatistics,
                        public IOPCEventRaiser
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCAEComponent)
    ZRL_INTERFACE_ENTRY(IOPCComponent)
    ZRL_INTERFACE_ENTRY(IOPCAEComponentPrivate)
    ZRL_INTERFACE_ENTRY(IOPCAEComponentStatistics)
    ZRL_INTERFACE_ENTRY2(IDispatch, IOPCAEComponentStatistics)
    ZRL_INTERFACE_ENTRY(IOPCEventRaiser)
    ZRL_END_INTERFACE_MAP()

    COPCAEComponent();
    ~COPCAEComponent() override;

    // Creates the categories and the condition definitions; a failure destroys the component.
    HRESULT FinalConstruct();

    // ---- Component interface
    HRESULT NotifyShutdown(LPCWSTR reason) override;
    HRESULT DisconnectClients() override;
    HRESULT OnStart() override;
    HRESULT OnStop() override;

    // The component's own virtual operations.
    virtual HRESULT CreateSourceConditionObject(IOPCSourceCondition** instance);
    virtual HRESULT CreateCategories();
    virtual HRESULT CreateConditions();
    // Nothing here; the concrete component creates the condition instances.
    virtual HRESULT RegisterSourceConditions();

    // ---- IOPCAEComponentPrivate
    HRESULT QueryEventCategories(DWORD eventType, DWORD* count, DWORD** ids, LPWSTR** descriptions) override;
    HRESULT FindCategory(DWORD categoryId, IOPCEventCategory** category) override;
    HRESULT FindCondition(LPCWSTR name, IOPCConditionDefinition** definition) override;
    HRESULT AddSubscription(IOPCEventSubscriptionPrivate* subscription) override;
    HRESULT FireEvent(COPCEventNotification* event) override;
    HRESULT GetServerState(DWORD* state) override;
    HRESULT RemoveSubscription(IOPCEventSubscriptionPrivate* subscription) override;
    HRESULT CreateSubscription(IOPCEventSubscriptionPrivate** subscription) override;
    HRESULT FindSourceCondition(LPCWSTR source, LPCWSTR condition, IOPCSourceCondition** instance) override;
    HRESULT QuerySourceConditions(LPCWSTR source, DWORD* count, LPWSTR** conditions) override;
    HRESULT OpenConditionEnum(OPCCONDITIONCURSOR** cursor) override;
    HRESULT CloseConditionEnum(OPCCONDITIONCURSOR* cursor) override;
    HRESULT GetEnumCondition(OPCCONDITIONCURSOR* cursor, IOPCSourceCondition** instance) override;
    HRESULT NextEnumCondition(OPCCONDITIONCURSOR* cursor) override;
    HRESULT IsEnumAtEnd(OPCCONDITIONCURSOR* cursor) override;
    HRESULT CreateSourceCondition(IOPCConditionDefinition* definition, LPCWSTR areas, LPCWSTR source,
                                  IOPCSourceCondition** instance) override;
    HRESULT GetDefaultAlarmMessageFormat(LPWSTR* format) override;
    HRESULT AcknowledgeSourceCondition(IOPCSourceCondition* instance, LPCWSTR acknowledgerID, LPCWSTR comment) override;
    HRESULT RemoveServerSubscriptions(IOPCEventServerPrivate* server) override;
    HRESULT RegisterServer(IOPCEventServerPrivate* server) override;
    HRESULT UnregisterServer(IOPCEventServerPrivate* server) override;
    // E_INVALIDARG for an index outside the table.
    HRESULT CountCall(DWORD index) override;
    HRESULT AddCallCount(DWORD index, DWORD amount) override;

    // ---- IOPCAEComponentStatistics (no type library: the IDispatch side answers E_NOTIMPL)
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) override;
    HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
    HRESULT Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* exception, UINT* argError) override;
    HRESULT ResetCounters() override;
    HRESULT GetCounter(DWORD index, DWORD* value) override;
    HRESULT GetResetTime(DATE* resetTime) override;

    // ---- IOPCEventRaiser (the runtime engine's way in)
    HRESULT GetEventCategory(DWORD categoryId, IOPCEventCategoryInfo** category) override;
    HRESULT CreateEventNotification(DWORD kind, IOPCRaisedEvent** event) override;
    HRESULT FireEvent(IOPCRaisedEvent* event) override;

    // Registers a category or a condition definition under its ID or name; E_FAIL when taken.
    HRESULT RegisterCategory(IOPCEventCategory* category);
    HRESULT RegisterCondition(IOPCConditionDefinition* definition);

    // The registry lock, for the concrete component's walks (taken before FindCondition and
    // CreateSourceCondition, which take it again).
    CRITICAL_SECTION& RegistryLock() noexcept ZRL_RETURN_CAPABILITY(m_registryLock) { return m_registryLock; }

private:
    using InstanceRegistry = std::multimap<std::u16string, zrl::ComPtr<IOPCSourceCondition>>;
    friend struct ::OPCCONDITIONCURSOR;

    std::map<DWORD, zrl::ComPtr<IOPCEventCategory>> m_categories ZRL_GUARDED_BY(m_registryLock);
    std::map<std::u16string, zrl::ComPtr<IOPCConditionDefinition>> m_conditions ZRL_GUARDED_BY(m_registryLock);
    InstanceRegistry m_instances ZRL_GUARDED_BY(m_registryLock);
    // Raised whenever instances leave the registry, so that an open cursor notices.
    unsigned long m_instanceGeneration ZRL_GUARDED_BY(m_registryLock) = 0;
    // Neither set holds a reference: each object leaves its set when it is destroyed.
    std::set<IOPCEventSubscriptionPrivate*> m_subscriptions ZRL_GUARDED_BY(m_clientLock);
    std::set<IOPCEventServerPrivate*> m_servers ZRL_GUARDED_BY(m_clientLock);
    COPCCounterTable<kStatCounterCount> m_counters ZRL_GUARDED_BY(m_counterLock);
    FILETIME m_resetTime ZRL_GUARDED_BY(m_counterLock){};

    CRITICAL_SECTION m_registryLock;
    CRITICAL_SECTION m_clientLock;
    // A leaf: nothing is called under it.
    CRITICAL_SECTION m_counterLock ZRL_ACQUIRED_AFTER(m_registryLock, m_clientLock);
};
