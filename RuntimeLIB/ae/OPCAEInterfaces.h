// The private interfaces of the AE objects: event categories, condition definitions, the event
// server object's private side and the event subscription's private side. In-process only; the
// IIDs are never registered.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"

class COPCEventNotification;
class COPCSharedEvent;

// Category IDs of the nine event categories.
inline constexpr DWORD kCategoryDeviceFailure = 0xEC000005;
inline constexpr DWORD kCategoryBatchStatus = 0xEC000006;
inline constexpr DWORD kCategorySystemMessage = 0xEC000007;
inline constexpr DWORD kCategoryOperatorProcessChange = 0xEC000008;
inline constexpr DWORD kCategorySystemConfiguration = 0xEC000009;
inline constexpr DWORD kCategoryAdvancedControl = 0xEC00000A;
inline constexpr DWORD kCategoryLimit = 0xEC000100;
inline constexpr DWORD kCategoryDigital = 0xEC000101;
inline constexpr DWORD kCategoryAlarmActive = 0xEC000102;

// Event attribute IDs.
inline constexpr DWORD kAttrAckComment = 0xEA000000;
inline constexpr DWORD kAttrCV = 0xEA000002;
inline constexpr DWORD kAttrLimitValueExceeded = 0xEA000003;
inline constexpr DWORD kAttrNextLimit = 0xEA000004;
inline constexpr DWORD kAttrPrevLimit = 0xEA000005;
inline constexpr DWORD kAttrDeadband = 0xEA000006;
inline constexpr DWORD kAttrLoopDesc = 0xEA000007;
inline constexpr DWORD kAttrNormalState = 0xEA000008;
inline constexpr DWORD kAttrDeviceName = 0xEA00000B;
inline constexpr DWORD kAttrErrorCode = 0xEA00000C;
inline constexpr DWORD kAttrBatchID = 0xEA00000D;
inline constexpr DWORD kAttrPrevValue = 0xEA00000F;
inline constexpr DWORD kAttrNewValue = 0xEA000010;
inline constexpr DWORD kAttrParameterName = 0xEA000011;
inline constexpr DWORD kAttrComment = 0xEA000012;

// One event category: its ID, event type (1 simple, 2 tracking, 4 condition), description,
// attributes and, for condition categories, condition names. Strings and arrays handed out are
// task-allocated and belong to the caller.
struct IOPCEventCategory : IUnknown
{
    ZRL_IID(0xE91BC011, 0xF66E, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetDescription(LPWSTR* description) = 0;
    virtual HRESULT GetID(DWORD* id) = 0;
    virtual HRESULT GetEventType(DWORD* eventType) = 0;
    // E_INVALIDARG for simple and tracking categories.
    virtual HRESULT QueryConditionNames(DWORD* count, LPWSTR** names) = 0;
    // In ascending attribute ID order.
    virtual HRESULT QueryEventAttributes(DWORD* count, DWORD** ids, LPWSTR** descriptions, VARTYPE** types) = 0;
    virtual HRESULT SetID(DWORD id) = 0;
    virtual HRESULT SetDescription(LPCWSTR description) = 0;
    virtual HRESULT SetEventType(DWORD eventType) = 0;
    // E_FAIL for an attribute the category does not hold.
    virtual HRESULT GetAttributeType(DWORD attributeId, VARTYPE* type) = 0;
    // E_FAIL when the ID is already there.
    virtual HRESULT AddAttribute(DWORD attributeId, LPCWSTR description, VARTYPE type) = 0;

protected:
    ~IOPCEventCategory() = default;
};

// One condition by name with its subconditions (definition text, severity, description).
struct IOPCConditionDefinition : IUnknown
{
    ZRL_IID(0x9C9E1671, 0xF722, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT AddSubcondition(LPCWSTR name) = 0;
    virtual HRESULT GetName(LPWSTR* name) = 0;
    // E_FAIL when the name is not a subcondition of this condition.
    virtual HRESULT GetSubcondition(LPCWSTR name, LPWSTR* definition, DWORD* severity, LPWSTR* description) = 0;
    // In ordinal (code unit) order of the names.
    virtual HRESULT QuerySubConditionNames(DWORD* count, LPWSTR** names) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // Adds the subcondition or replaces the data of the one of that name.
    virtual HRESULT AddSubconditionEx(LPCWSTR name, LPCWSTR definition, DWORD severity, LPCWSTR description) = 0;

protected:
    ~IOPCConditionDefinition() = default;
};

// The event server object's side that the AE component, its subscriptions and its area
// browsers use.
struct IOPCEventServerPrivate : IUnknown
{
    ZRL_IID(0x6BBBF541, 0xF633, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    // With a reference added.
    virtual HRESULT GetComponent(IOPCServerComponent** component) = 0;
    virtual HRESULT SetLastUpdateTime(FILETIME time) = 0;
    // Sends IOPCShutdown::ShutdownRequest with the reason to the object's clients.
    virtual HRESULT ShutdownClients(LPCWSTR reason) = 0;

protected:
    ~IOPCEventServerPrivate() = default;
};

// The event subscription's side that the AE component and the event server object use. The
// underscore operations are the implementations of IOPCEventSubscriptionMgt.
struct IOPCEventSubscriptionPrivate : IUnknown
{
    ZRL_IID(0x826FC311, 0xF31D, 0x11D2, 0xB0, 0x76, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetActive(BOOL* active) = 0;
    virtual HRESULT GetBufferTime(DWORD* bufferTime) = 0;
    virtual HRESULT GetClientHandle(OPCHANDLE* clientHandle) = 0;
    virtual HRESULT GetMaxSize(DWORD* maxSize) = 0;
    // S_FALSE when inactive or when the filter rejects the event.
    virtual HRESULT ProcessEvent(COPCEventNotification* event) = 0;
    // The same for an event already filled once for every subscription (`shared`, made from
    // `event`); the returned attributes still come from `event`.
    virtual HRESULT ProcessSharedEvent(COPCEventNotification* event, COPCSharedEvent* shared) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetBufferTime(DWORD bufferTime) = 0;
    virtual HRESULT SetClientHandle(OPCHANDLE clientHandle) = 0;
    virtual HRESULT SetComponent(IOPCServerComponent* component) = 0;
    virtual HRESULT SetServer(IOPCEventServerPrivate* server) = 0;
    virtual HRESULT SetMaxSize(DWORD maxSize) = 0;
    // With a reference added; null when none.
    virtual HRESULT GetServer(IOPCEventServerPrivate** server) = 0;
    virtual HRESULT _SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories, DWORD dwLowSeverity,
                               DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList, DWORD dwNumSources,
                               LPWSTR* pszSourceList) = 0;
    virtual HRESULT _GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                               DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList,
                               DWORD* pdwNumSources, LPWSTR** ppszSourceList) = 0;
    virtual HRESULT _SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs) = 0;
    virtual HRESULT _GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs) = 0;
    virtual HRESULT _Refresh(DWORD dwConnection) = 0;
    virtual HRESULT _CancelRefresh(DWORD dwConnection) = 0;
    virtual HRESULT _GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                              OPCHANDLE* phClientSubscription) = 0;
    virtual HRESULT _SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                              DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;
    virtual HRESULT ScheduleFlush() = 0;
    virtual HRESULT CancelFlush() = 0;
    // S_OK when the name matches the pattern (case-insensitive), S_FALSE otherwise.
    virtual HRESULT MatchName(LPCWSTR name, LPCWSTR pattern) = 0;

protected:
    ~IOPCEventSubscriptionPrivate() = default;
};
