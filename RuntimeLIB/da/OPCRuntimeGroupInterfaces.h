// The private interfaces of the runtime group and of the group item, by which the group, the
// asynchronous requests, the item nodes and the enumerators reach them. Slot order matters.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"

struct IOPCInternalGroup;
struct IOPCInternalGroupItem;

// What an item node asks of a subscriber: the engine's rate source. The secondary flag is the
// client-subscription flag, the primary flag the background-poll flag.
using IOPCNodeSubscriber = IOPCRateSource;

// Subscription modes (SubscriptionUpdateMethod).
inline constexpr DWORD kSubscriptionModeChangedFlags = 0;
inline constexpr DWORD kSubscriptionModeQueue = 1;

// Data sources of refreshes.
inline constexpr DWORD kDataSourceCache = 1;
inline constexpr DWORD kDataSourceDevice = 2;

// Stream-format bits of the runtime group: what GetData may render now.
inline constexpr DWORD kStreamFormatsData = 1;
inline constexpr DWORD kStreamFormatsWriteComplete = 2;

struct IOPCInternalRuntimeGroup : IUnknown
{
    ZRL_IID(0xCB2A7620, 0xF6F1, 0x11D1, 0x9C, 0x24, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    // E_INVALIDARG for an inactive or already present item.
    virtual HRESULT AddItem(IOPCInternalGroupItem* item) = 0;
    virtual HRESULT SendAdviseRefresh(DWORD connection, DWORD source, DWORD transactionId) = 0;
    // S_FALSE results in the caller's array become S_OK.
    virtual HRESULT FireOnReadComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                       WORD* qualities, VARIANT* values, HRESULT* results) = 0;
    virtual HRESULT SendCallbackRefresh(DWORD transactionId, DWORD source) = 0;
    virtual HRESULT FireOnWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                        HRESULT* results) = 0;
    // The DA 1.0 advise with that connection; the sink comes with a reference.
    virtual HRESULT GetAdvise(DWORD connection, STATDATA* statData) = 0;
    virtual HRESULT IsActive() = 0;
    virtual HRESULT GetClientGroupHandle(OPCHANDLE* handle) = 0;
    virtual HRESULT GetEnable(BOOL* enable) = 0;
    virtual HRESULT GetPercentDeadband(FLOAT* deadband) = 0;
    virtual HRESULT GetUpdateRate(DWORD* rateMs) = 0;
    virtual HRESULT HasCallbackConnection() = 0;
    // Returns holding the item lock; EndItemChanges must follow on the same thread.
    virtual HRESULT BeginItemChanges() = 0;
    virtual HRESULT SendAdviseStream(DWORD connection, CLIPFORMAT format, DWORD transactionId, HRESULT status,
                                     DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                     VARIANT* values, HRESULT* results) = 0;
    virtual HRESULT RemoveItem(IOPCInternalGroupItem* item) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetEnable(BOOL enable) = 0;
    virtual HRESULT SetClientGroupHandle(OPCHANDLE handle) = 0;
    virtual HRESULT SetOwner(IOPCInternalGroup* group) = 0;
    virtual HRESULT SetPercentDeadband(FLOAT deadband) = 0;
    virtual HRESULT SetUpdateRate(DWORD rateMs) = 0;
    virtual HRESULT EndItemChanges() = 0;
    virtual HRESULT FireOnCancelComplete(DWORD transactionId, DWORD unused) = 0;
    virtual HRESULT SetRuntimeEngine(IOPCRuntime* runtime) = 0;
    virtual HRESULT SetMinUpdateRate(DWORD rateMs) = 0;
    virtual HRESULT SetDefaultUpdateRate(DWORD rateMs) = 0;
    virtual HRESULT SetBackgroundPoll() = 0;
    virtual HRESULT SetTraceSink(IOPCServerComponent* traceSink) = 0;
    virtual HRESULT SetDAComponent(IOPCDAComponent* component) = 0;
    virtual HRESULT HasDataAdvise() = 0;
    // OPC_S_UNSUPPORTEDRATE when the time was revised.
    virtual HRESULT SetKeepAlive(DWORD ms, DWORD* revisedMs) = 0;
    virtual HRESULT GetKeepAlive(DWORD* ms) = 0;
    virtual HRESULT FireRefreshComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                                        WORD* qualities, FILETIME* timestamps, HRESULT* results) = 0;
    virtual HRESULT FireVQTWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                         HRESULT* results) = 0;
    virtual HRESULT FireMaxAgeDataChange(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                                         WORD* qualities, FILETIME* timestamps, HRESULT* results) = 0;
    virtual HRESULT DisconnectClients() = 0;
    virtual HRESULT SetSubscriptionMode(DWORD mode) = 0;
    virtual HRESULT QueueChange(OPCHANDLE* clientHandle, FILETIME* timestamp, WORD* quality, HRESULT* result,
                                VARIANT* value) = 0;
    virtual HRESULT GetSubscriptionMode(DWORD* mode) = 0;

protected:
    ~IOPCInternalRuntimeGroup() = default;
};

// The group item. Operations that ask the item node answer E_POINTER while no node is set.
struct IOPCInternalGroupItem : IUnknown
{
    ZRL_IID(0xD541C8B0, 0xF6EC, 0x11D1, 0x9C, 0x24, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetClientHandle(OPCHANDLE handle) = 0;
    virtual HRESULT GetCanonicalDataType(VARTYPE* vt) = 0;
    // OPC_E_BADTYPE when the node cannot deliver that type.
    virtual HRESULT SetRequestedDataType(VARTYPE vt) = 0;
    virtual HRESULT SetItemNode(IOPCItemNode* node) = 0;
    virtual HRESULT GetAccessRights(DWORD* rights) = 0;
    virtual HRESULT IsActive() = 0;
    virtual HRESULT GetClientHandle(OPCHANDLE* handle) = 0;
    virtual HRESULT GetAccessPath(LPWSTR* accessPath) = 0;
    virtual HRESULT GetEUInfo(VARIANT* info) = 0;
    virtual HRESULT GetEURange(double* span) = 0;
    virtual HRESULT GetEUType(DWORD* type) = 0;
    virtual HRESULT GetItemID(LPWSTR* itemID) = 0;
    virtual HRESULT GetItemAttributes(OPCITEMATTRIBUTES* attributes) = 0;
    virtual HRESULT GetItemNode(IOPCItemNode** node) = 0;
    virtual HRESULT GetRequestedDataType(VARTYPE* vt) = 0;
    // The item node's delivery; the update time is the node's own.
    virtual HRESULT UpdateValue(HRESULT* result, FILETIME* updateTime, FILETIME* timestamp, WORD* quality,
                                VARIANT* value) = 0;
    virtual HRESULT Attach(IOPCInternalGroup* group) = 0;
    virtual HRESULT GetServerHandle(OPCHANDLE* handle) = 0;
    virtual HRESULT SetPropertyID(DWORD propertyID) = 0;
    virtual HRESULT GetPropertyID(DWORD* propertyID) = 0;
    virtual HRESULT SetItemID(LPCWSTR itemID) = 0;
    virtual HRESULT GetGroup(IOPCInternalGroup** group) = 0;
    virtual HRESULT SetServerHandle(OPCHANDLE handle) = 0;
    virtual HRESULT SetLastUpdateTime(FILETIME* time) = 0;
    virtual HRESULT GetChangedFlag(BOOL* changed) = 0;
    // One-element task-allocated arrays; clears the changed flag.
    virtual HRESULT TakeValues(DWORD* count, VARIANT** values, WORD** qualities, FILETIME** timestamps,
                               HRESULT** results) = 0;
    virtual HRESULT TakeValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result) = 0;
    // S_FALSE (value left empty) when the stored result is a failure.
    virtual HRESULT ReadValue(VARIANT* value, WORD* quality, FILETIME* timestamp, HRESULT* result) = 0;
    virtual HRESULT Unused1(DWORD, DWORD) = 0;
    virtual HRESULT Unused2(DWORD, DWORD) = 0;
    virtual HRESULT Unused3(DWORD, DWORD) = 0;
    virtual HRESULT Unused4(DWORD, DWORD) = 0;
    virtual HRESULT GetPercentDeadband(FLOAT* deadband) = 0;
    // -1.0 means the group's deadband applies.
    virtual HRESULT SetPercentDeadband(FLOAT deadband) = 0;
    // S_FALSE when there is no value yet or it is older than maxAgeMs before now.
    virtual HRESULT ReadIfFresh(FILETIME now, DWORD maxAgeMs, VARIANT* value, WORD* quality, FILETIME* timestamp,
                                HRESULT* result) = 0;
    virtual HRESULT SetRuntimeGroup(IOPCInternalRuntimeGroup* runtimeGroup) = 0;
    virtual HRESULT LoadValue() = 0;

protected:
    ~IOPCInternalGroupItem() = default;
};
