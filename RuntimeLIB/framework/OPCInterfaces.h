// The server's private COM interfaces that cross layers: the server component, the configuration
// store and the sub-components (DA and AE). All are in-process only; texts returned as
// std::u16string never cross a process boundary. The diagnostics and statistics interfaces, which
// other processes may call, are in platform/opc/opc_diagnostics.h.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_diagnostics.h"

#include <string>

struct IOPCServerComponent;
struct IOPCConfiguration;
struct IOPCNameSpaceInternal;
struct IOPCConversion;
struct IOPCSimulationSignal;
struct IOPCRuntime;

// User kinds of the server component.
inline constexpr DWORD kUserKindDA = 1;
inline constexpr DWORD kUserKindAE = 2;
inline constexpr DWORD kUserKindCount = 4; // counts are kept for kinds 0 to 3

// ---- Sub-components (the DA and the AE component) --------------------------------------------

struct IOPCServer;
struct IOPCInternalServer;
struct IOPCPublicGroupDef;
struct IOPCEventCategory;
struct IOPCConditionDefinition;
struct IOPCEventSubscriptionPrivate;
struct IOPCEventServerPrivate;
struct IOPCSourceCondition;
class COPCEventNotification;
// A position in the AE component's condition-instance registry.
struct OPCCONDITIONCURSOR;

// The component interface: the base component's own virtual operations, in slot order.
struct IOPCComponent : IUnknown
{
    ZRL_IID(0x5B606E11, 0x13DF, 0x11D5, 0xB0, 0xE5, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    // Kept without a reference: the server component owns the sub-component.
    virtual HRESULT SetHost(IOPCServerComponent* host) = 0;
    virtual HRESULT SetConfiguration(IOPCConfiguration* configuration) = 0;
    // Tells every client object that the server goes away, with the reason text.
    virtual HRESULT NotifyShutdown(LPCWSTR reason) = 0;
    virtual HRESULT DisconnectClients() = 0;
    virtual HRESULT OnStart() = 0;
    virtual HRESULT OnStop() = 0;
    virtual HRESULT OnInitialize() = 0;

protected:
    ~IOPCComponent() = default;
};

// Counter indexes of the sub-components' statistics tables used outside them.
inline constexpr DWORD kStatShutdownRequests = 33;
inline constexpr DWORD kStatDataChangeCalls = 86;
inline constexpr DWORD kStatDataChangeItems = 116;
inline constexpr DWORD kStatCounterCount = 1000;

// The DA component's private interface, used by the DA server objects, groups, runtime groups and
// enumerators; the server component counts its shutdown requests through it.
struct IOPCDAComponent : IUnknown
{
    ZRL_IID(0x5E8AE1B2, 0x090E, 0x11D3, 0xAF, 0xF2, 0x00, 0xA0, 0x24, 0x9E, 0x35, 0x2D);
    virtual HRESULT CreateServer(IOPCServer** server) = 0;
    virtual HRESULT GetBandwidth(DWORD* bandwidth) = 0;
    // Minutes; E_FAIL when the machine's bias is not known.
    virtual HRESULT GetTimeBias(LONG* bias) = 0;
    virtual HRESULT GetServerState(OPCSERVERSTATE* state) = 0;
    virtual HRESULT RegisterServer(IOPCInternalServer* server) = 0;
    // E_INVALIDARG for a server object that is not registered.
    virtual HRESULT UnregisterServer(IOPCInternalServer* server) = 0;
    virtual HRESULT AddPublicGroup(IOPCPublicGroupDef* definition) = 0;
    virtual HRESULT RemovePublicGroup(LPCWSTR name) = 0;
    virtual HRESULT GetPublicGroupByName(LPCWSTR name, IOPCPublicGroupDef** definition) = 0;
    virtual HRESULT GetMinUpdateRate(DWORD* rate) = 0;
    virtual HRESULT GetDefaultUpdateRate(DWORD* rate) = 0;
    virtual HRESULT SetMinUpdateRate(DWORD rate) = 0;
    virtual HRESULT SetDefaultUpdateRate(DWORD rate) = 0;
    // E_INVALIDARG for an index outside the table.
    virtual HRESULT IncrementCounter(DWORD index) = 0;
    virtual HRESULT AddToCounter(DWORD index, DWORD amount) = 0;

protected:
    ~IOPCDAComponent() = default;
};

// The AE component's private interface, used by the AE objects and the runtime engine.
struct IOPCAEComponentPrivate : IUnknown
{
    ZRL_IID(0x5E8AE1B3, 0x090E, 0x11D3, 0xAF, 0xF2, 0x00, 0xA0, 0x24, 0x9E, 0x35, 0x2D);
    virtual HRESULT QueryEventCategories(DWORD eventType, DWORD* count, DWORD** ids, LPWSTR** descriptions) = 0;
    virtual HRESULT FindCategory(DWORD categoryId, IOPCEventCategory** category) = 0;
    virtual HRESULT FindCondition(LPCWSTR name, IOPCConditionDefinition** definition) = 0;
    virtual HRESULT AddSubscription(IOPCEventSubscriptionPrivate* subscription) = 0;
    virtual HRESULT FireEvent(COPCEventNotification* event) = 0;
    virtual HRESULT GetServerState(DWORD* state) = 0;
    virtual HRESULT RemoveSubscription(IOPCEventSubscriptionPrivate* subscription) = 0;
    virtual HRESULT CreateSubscription(IOPCEventSubscriptionPrivate** subscription) = 0;
    virtual HRESULT FindSourceCondition(LPCWSTR source, LPCWSTR condition, IOPCSourceCondition** instance) = 0;
    virtual HRESULT QuerySourceConditions(LPCWSTR source, DWORD* count, LPWSTR** conditions) = 0;
    virtual HRESULT OpenConditionEnum(OPCCONDITIONCURSOR** cursor) = 0;
    virtual HRESULT CloseConditionEnum(OPCCONDITIONCURSOR* cursor) = 0;
    virtual HRESULT GetEnumCondition(OPCCONDITIONCURSOR* cursor, IOPCSourceCondition** instance) = 0;
    virtual HRESULT NextEnumCondition(OPCCONDITIONCURSOR* cursor) = 0;
    virtual HRESULT IsEnumAtEnd(OPCCONDITIONCURSOR* cursor) = 0;
    // The area list: the names of the source's areas separated by line feeds.
    virtual HRESULT CreateSourceCondition(IOPCConditionDefinition* definition, LPCWSTR areas, LPCWSTR source,
                                          IOPCSourceCondition** instance) = 0;
    virtual HRESULT GetDefaultAlarmMessageFormat(LPWSTR* format) = 0;
    virtual HRESULT AcknowledgeSourceCondition(IOPCSourceCondition* instance, LPCWSTR acknowledgerID,
                                               LPCWSTR comment) = 0;
    virtual HRESULT RemoveServerSubscriptions(IOPCEventServerPrivate* server) = 0;
    virtual HRESULT RegisterServer(IOPCEventServerPrivate* server) = 0;
    virtual HRESULT UnregisterServer(IOPCEventServerPrivate* server) = 0;
    virtual HRESULT CountCall(DWORD index) = 0;
    virtual HRESULT AddCallCount(DWORD index, DWORD amount) = 0;

protected:
    ~IOPCAEComponentPrivate() = default;
};

// ---- Configuration store ---------------------------------------------------------------------

// Loading from a data-link file; the same operations as IPersistFile.
struct IOPCPersistDataLink : IPersist
{
    ZRL_IID(0xF1ED3411, 0xDAF6, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT IsDirty() = 0;
    virtual HRESULT Load(LPCOLESTR pszFileName, DWORD dwMode) = 0;
    virtual HRESULT Save(LPCOLESTR pszFileName, BOOL fRemember) = 0;
    virtual HRESULT SaveCompleted(LPCOLESTR pszFileName) = 0;
    virtual HRESULT GetCurFile(LPOLESTR* ppszFileName) = 0;

protected:
    ~IOPCPersistDataLink() = default;
};

struct IOPCConfiguration : IUnknown
{
    ZRL_IID(0x7FE23461, 0xCD6C, 0x11D2, 0xB0, 0x75, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetNameSpace(IOPCNameSpaceInternal** nameSpace) = 0;
    virtual HRESULT GetConversion(DWORD id, IOPCConversion** conversion) = 0;
    virtual HRESULT GetSimulationSignal(DWORD id, IOPCSimulationSignal** signal) = 0;
    virtual HRESULT GetDigitalAlarmDefinition(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetLimitAlarmDefinition(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetDigitalAlarmDefinitionIDs(DWORD* count, DWORD** ids) = 0;
    virtual HRESULT GetLimitAlarmDefinitionIDs(DWORD* count, DWORD** ids) = 0;
    // 0 unchanged, 1 rows added (incremental reload), 2 another database (full reload).
    virtual HRESULT CheckForUpdate(WORD* changeCode) = 0;
    virtual HRESULT SetServerComponent(IOPCServerComponent* component) = 0;
    virtual HRESULT GetSpareDefinition1(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetSpareDefinition2(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetSpareDefinition3(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetSpareDefinition4IDs(DWORD* count, DWORD** ids) = 0;
    virtual HRESULT GetSpareDefinition4(DWORD id, IUnknown** definition) = 0;
    virtual HRESULT GetServerComponent(IOPCServerComponent** component) = 0;
    virtual HRESULT SetIncrementalLoad(BOOL incremental) = 0;
    virtual HRESULT GetSequenceValue(LPCWSTR sequenceName, LONG* value) = 0;
    virtual HRESULT GetTableID(LPCWSTR tableName, LONG* tableId) = 0;

protected:
    ~IOPCConfiguration() = default;
};

// ---- Server component ------------------------------------------------------------------------

struct IOPCServerComponent : IUnknown
{
    ZRL_IID(0x74409101, 0x593B, 0x11D2, 0x89, 0xE9, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    virtual HRESULT GetBandwidth(DWORD* bandwidth) = 0;
    virtual HRESULT GetRuntime(IOPCRuntime** runtime) = 0;
    virtual HRESULT Acquire(DWORD userKind, IOPCComponent** subComponent) = 0;
    // "Release" of the user: IUnknown::Release owns that name.
    virtual HRESULT ReleaseUser(DWORD userKind, IOPCComponent* subComponent) = 0;
    virtual HRESULT GetVendorInfo(LPWSTR* vendorInfo) = 0;
    virtual HRESULT GetStartTime(FILETIME* startTime) = 0;
    virtual HRESULT GetVersion(WORD* major, WORD* minor, WORD* build) = 0;
    virtual HRESULT GetConfiguration(IOPCConfiguration** configuration) = 0;
    virtual HRESULT GetCurrentTime(FILETIME* now) = 0;
    virtual HRESULT GetShowPropertyNodes(BOOL* value) = 0;
    virtual HRESULT BroadcastShutdown(IEnumConnections* connections, LPCWSTR reason) = 0;
    virtual HRESULT GetAlwaysUpdateTimestamp(BOOL* value) = 0;
    virtual HRESULT GetDefaultAlarmMessageFormat(LPWSTR* format) = 0;
    virtual HRESULT GetSubComponent(DWORD userKind, IOPCComponent** subComponent) = 0;
    virtual HRESULT GetServerState(OPCSERVERSTATE* state) = 0;
    virtual HRESULT GetDormantTime(DWORD* value) = 0;
    virtual HRESULT GetDormantCollectionRate(DWORD* value) = 0;
    virtual HRESULT GetScannerStopDelay(DWORD* value) = 0;
    // Any value of the server key: S_OK, or E_FAIL with *value unchanged.
    virtual HRESULT GetDwordSetting(LPCWSTR valueName, DWORD* value) = 0;
    virtual HRESULT GetBoolSetting(LPCWSTR valueName, BOOL* value) = 0;
    // The buffer holds the default on entry and keeps it when the value cannot be read or does
    // not fit in `capacity` characters with its terminator.
    virtual HRESULT GetStringSetting(LPCWSTR valueName, LPWSTR buffer, DWORD capacity) = 0;
    virtual HRESULT GetAlwaysForceUpdate(BOOL* value) = 0;
    virtual HRESULT GetMaxTags(DWORD* value) = 0;
    virtual HRESULT GetScanRate(DWORD* value) = 0;
    virtual HRESULT GetBackgroundDelay(DWORD* value) = 0;
    virtual HRESULT GetBackgroundMinIdle(DWORD* value) = 0;
    virtual HRESULT GetBackgroundPoll(BOOL* value) = 0;
    virtual HRESULT SetBackgroundPoll(BOOL value) = 0;
    virtual HRESULT GetBackgroundPollRate(DWORD* value) = 0;
    virtual HRESULT SetBackgroundPollRate(DWORD value) = 0;
    virtual HRESULT ShutdownClients(LPCWSTR reason) = 0;
    virtual HRESULT GetNamesCaseSensitive(BOOL* value) = 0;
    virtual HRESULT GetConversionStrictness(DWORD* value) = 0;
    virtual HRESULT GetConfigurationFileName(LPWSTR* fileName) = 0;
    virtual HRESULT GetChannelMaxTags(DWORD* value) = 0;
    virtual HRESULT GetTrackingWrites(DWORD* value) = 0;
    virtual HRESULT RegisterTrace() = 0;
    virtual HRESULT UnregisterTrace() = 0;
    // The text is the whole message; nothing in it is taken as a format.
    virtual HRESULT Trace(LPCWSTR text, WORD level) = 0;
    virtual HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT result) = 0;
    virtual HRESULT OnConfigurationTimer() = 0;
    virtual HRESULT GetSubscriptionUpdateMethod(DWORD* value) = 0;
    // The object's identity, without a new reference.
    virtual IUnknown* GetUnknown() = 0;
    virtual std::u16string GetVendorText() = 0;
    virtual void GetVersionNumbers(WORD* major, WORD* minor, WORD* build) = 0;
    virtual std::u16string GetMakerName() = 0;
    virtual std::u16string GetServerName() = 0;
    virtual HRESULT CheckConfigurationUpdate() = 0;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT CreateConfiguration(IOPCConfiguration** configuration) = 0;
    virtual HRESULT CreateRuntime(IOPCRuntime** runtime) = 0;
    virtual HRESULT CreateSubComponent(DWORD userKind, IOPCComponent** subComponent) = 0;
    virtual HRESULT Stop() = 0;
    virtual std::u16string GetToolkitKeyName() = 0;
    virtual HRESULT GetDataLinkName(LPWSTR* dataLinkName) = 0;
    virtual double GetBandwidthScale() = 0;
    virtual HRESULT SetConfigurationSource(IOPCConfiguration* configuration, BOOL incremental) = 0;
    virtual HRESULT ReadSettings() = 0;
    virtual HRESULT ReloadConfiguration(WORD changeCode) = 0;

protected:
    ~IOPCServerComponent() = default;
};
