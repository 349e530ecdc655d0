// The private interfaces between the runtime engine, its device operations, its periodic tasks
// and the objects around them (item nodes, item sources and client elements, runtime groups, the
// AE side's events), and the scheduler port through which the engine times its work.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_common.h"

// A pool wait or a gate wait that ran out of time.
inline constexpr HRESULT kRuntimeWaitTimeout = HRESULT_FROM_WIN32(258 /* WAIT_TIMEOUT */);
// AddPair on a periodic task that has stopped: the caller asks the runtime for a task again.
inline constexpr HRESULT kPeriodicTaskStopped = E_ABORT;

// ---- Scheduler port -----------------------------------------------------------------------
// What the engine needs of a scheduler: timed and periodic tasks by id. Due times are UTC
// FILETIMEs (zero = now), periods milliseconds (0 = once). The holder, when given, is kept for
// the task's life and around each run.

class IOPCTaskScheduler
{
public:
    using Callback = void (*)(void* context);

    virtual bool Schedule(Callback callback, void* context, const FILETIME& due, DWORD periodMs, DWORD* id,
                          IUnknown* holder) = 0;
    virtual bool Reschedule(DWORD id, const FILETIME& due, DWORD periodMs) = 0;
    virtual bool Cancel(DWORD id, bool wait) = 0;

protected:
    ~IOPCTaskScheduler() = default;
};

// Process-wide scheduler slots read by the engine: 0 the first scheduler (scan, poll, delayed
// stop), 1 the second (periodic tasks). Set by the server component while it initialises and
// cleared when it stops; null while there is none (the engine then times nothing).
inline constexpr unsigned kRuntimeSchedulerFirst = 0;
inline constexpr unsigned kRuntimeSchedulerSecond = 1;
void SetRuntimeScheduler(unsigned slot, IOPCTaskScheduler* scheduler) noexcept;
IOPCTaskScheduler* GetRuntimeScheduler(unsigned slot) noexcept;

// ---- Item namespace -------------------------------------------------------------------------
// The namespace's own interface belongs to the address-space layer; the engine reaches it
// through these functions, which that layer registers (null: not registered). Each takes the
// configuration store whose namespace is meant.

struct OPCRUNTIMENAMESPACEHOOKS
{
    // The store's item namespace (its IUnknown, AddRef'd).
    HRESULT (*getNameSpace)(IOPCConfiguration* store, IUnknown** nameSpace);
    HRESULT (*setShowPropertyNodes)(IOPCConfiguration* store, BOOL show);
    // A new item node for the item ID, owned by `runtime`; comes out as its IUnknown.
    using CreateItemNode = HRESULT(IOPCConfiguration* store, IUnknown* runtime, LPCWSTR accessPath, LPCWSTR itemID,
                                   IUnknown** node);
    CreateItemNode* createItemNode;
    // The canonical ID of an item ID (task-allocated) and the property it names (0: the item
    // itself). Optional: without it the engine keys items by the caller's text.
    using ResolveItemID = HRESULT(IOPCConfiguration* store, LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID);
    ResolveItemID* resolveItemID = nullptr;
};
// The hooks must outlive every runtime engine (a static object of the registering layer).
void SetRuntimeNameSpaceHooks(const OPCRUNTIMENAMESPACEHOOKS* hooks) noexcept;
const OPCRUNTIMENAMESPACEHOOKS* GetRuntimeNameSpaceHooks() noexcept;

// ---- Item nodes -----------------------------------------------------------------------------
// The address-space layer's types that item nodes take by pointer.
struct IOPCConversion;
struct IOPCSimulationSignal;
struct IOPCNameSpaceInternal;
struct COPCBranchHandle;
struct COPCLeafHandle;
struct IOPCPeriodicTask;

// What sets how fast an item is polled for a subscriber: a DA runtime group.
struct IOPCRateSource : IUnknown
{
    ZRL_IID(0xC14A7041, 0x9AEF, 0x11D5, 0xB0, 0xF5, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetUpdateRate(DWORD* rateMs) = 0;
    virtual HRESULT GetSecondaryFlag(DWORD* flag) = 0;
    virtual HRESULT GetPrimaryFlag(DWORD* flag) = 0;

protected:
    ~IOPCRateSource() = default;
};

// What takes each update of a subscribed item: a DA group item. Called under the item node's
// subscriber lock; it must not call into the runtime engine or take the address-space lock.
struct IOPCItemSink : IUnknown
{
    ZRL_IID(0x3A7C1E5F, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT UpdateValue(HRESULT* result, FILETIME* updateTime, FILETIME* timestamp, WORD* quality,
                                VARIANT* value) = 0;

protected:
    ~IOPCItemSink() = default;
};

// The runtime item node, in slot order. The engine and its operations use the methods without
// a body; the others answer E_NOTIMPL unless the node class gives them (the address-space
// layer's COPCItemNode gives all of them).
struct IOPCItemNode : IUnknown
{
    ZRL_IID(0xD93DCBC0, 0xF6F2, 0x11D1, 0x9C, 0x24, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    virtual HRESULT Subscribe(IOPCRateSource*, DWORD, IOPCItemSink*) { return E_NOTIMPL; }
    virtual HRESULT ValidateRequestedType(DWORD, VARTYPE) { return E_NOTIMPL; }
    virtual HRESULT OnRateChanged(IOPCRateSource*, DWORD) { return E_NOTIMPL; }
    virtual HRESULT ConvertForRead(VARIANT* value, VARTYPE requested, LCID locale) = 0;
    virtual HRESULT ConvertForWrite(VARIANT* value, VARTYPE requested, LCID locale) = 0;
    virtual HRESULT ConvertFromDevice(DWORD key, const VARIANT* device, VARIANT* value) = 0;
    virtual HRESULT ConvertToDevice(DWORD key, const VARIANT* value, VARIANT* device) = 0;
    virtual HRESULT AddUsage(LONG delta, LONG* count) = 0;
    virtual HRESULT ReadProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality,
                                 VARIANT* value) = 0;
    virtual HRESULT WriteProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                                  const VARIANT* value) = 0;
    virtual HRESULT GetAccessPath(LPWSTR*) { return E_NOTIMPL; }
    virtual HRESULT GetAccessRights(DWORD key, DWORD* rights) = 0;
    virtual HRESULT GetRateSourceCount(DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetTotalRateSourceCount(DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetItemID(LPWSTR* itemID) = 0;
    virtual HRESULT GetDataType(DWORD, VARTYPE*) { return E_NOTIMPL; }
    virtual HRESULT GetPollTask(IOPCPeriodicTask**) { return E_NOTIMPL; }
    virtual HRESULT IsDataExpired(BOOL* expired) = 0;
    virtual HRESULT GetCanonicalDataType(DWORD key, VARTYPE* vt, DWORD reserved) = 0;
    virtual HRESULT GetDeviceDataType(DWORD, VARTYPE*, DWORD) { return E_NOTIMPL; }
    virtual HRESULT GetEUInfo(VARIANT*) { return E_NOTIMPL; }
    virtual HRESULT GetEUSpan(double*) { return E_NOTIMPL; }
    virtual HRESULT GetEUType(DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetActiveSince(FILETIME*) { return E_NOTIMPL; }
    virtual HRESULT GetIdleSince(FILETIME* since) = 0;
    virtual HRESULT IsForced(BOOL* forced) = 0;
    virtual HRESULT GetForcedValue(VARIANT* value) = 0;
    virtual HRESULT GetExpiryPeriod(DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT GetConfiguredScanRate(DWORD, float*) { return E_NOTIMPL; }
    virtual HRESULT GetKeyRate(DWORD, DWORD*) { return E_NOTIMPL; }
    virtual HRESULT Query(DWORD* value) = 0;
    virtual HRESULT GetSignal(IOPCSimulationSignal**) { return E_NOTIMPL; }
    virtual HRESULT GetTimeToExpiry(DWORD, ULONGLONG*) { return E_NOTIMPL; }
    virtual HRESULT GetUpdateTime(DWORD, FILETIME*) { return E_NOTIMPL; }
    virtual HRESULT GetTimestamp(DWORD, FILETIME*) { return E_NOTIMPL; }
    virtual HRESULT HasPrimarySubscriptions(DWORD reserved, BOOL* has) = 0;
    virtual HRESULT HasSecondarySubscriptions(DWORD reserved, BOOL* has) = 0;
    virtual HRESULT IsQualityBadFor(DWORD key) = 0;
    virtual HRESULT IsQualityGoodFor(DWORD key) = 0;
    virtual HRESULT IsQualityUncertainFor(DWORD) { return E_NOTIMPL; }
    virtual HRESULT OnActivated() = 0;
    virtual HRESULT OnInserted() = 0;
    virtual HRESULT OnDormant() = 0;
    virtual HRESULT OnRemoved() = 0;
    virtual HRESULT SetAccessPath(LPCWSTR) { return E_NOTIMPL; }
    virtual HRESULT SetConversion(IOPCConversion*) { return E_NOTIMPL; }
    virtual HRESULT SetItemID(LPCWSTR) { return E_NOTIMPL; }
    virtual HRESULT SetPollTask(IOPCPeriodicTask*) { return E_NOTIMPL; }
    virtual HRESULT SetEURange(double, double) { return E_NOTIMPL; }
    virtual HRESULT ClearEURange() { return E_NOTIMPL; }
    virtual HRESULT SetForced(BOOL) { return E_NOTIMPL; }
    virtual HRESULT SetForcedValue(const VARIANT* value) = 0;
    virtual HRESULT SetSignal(IOPCSimulationSignal*) { return E_NOTIMPL; }
    virtual HRESULT Attach(IOPCNameSpaceInternal*, DWORD, COPCBranchHandle**, COPCLeafHandle*) { return E_NOTIMPL; }
    virtual HRESULT Initialize(IOPCNameSpaceInternal*, DWORD, COPCBranchHandle**, COPCLeafHandle*) { return E_NOTIMPL; }
    virtual HRESULT SetLockPointer(IUnknown*) { return E_NOTIMPL; }
    virtual HRESULT SetSimulated(BOOL) { return E_NOTIMPL; }
    virtual HRESULT SetConversionEnabled(BOOL) { return E_NOTIMPL; }
    virtual HRESULT Unsubscribe(IOPCRateSource*, DWORD, IOPCItemSink*) { return E_NOTIMPL; }
    virtual HRESULT PrepareRead(IUnknown* operation, DWORD keyCount, const DWORD* keys) = 0;
    virtual HRESULT PrepareWrite(IUnknown* operation, DWORD keyCount, const DWORD* keys) = 0;
    virtual HRESULT ReadValue(DWORD, FILETIME*, FILETIME*, WORD*, VARIANT*, HRESULT*) { return E_NOTIMPL; }
    virtual HRESULT StoreWrittenValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                                      const VARIANT* value, HRESULT result) = 0;
    virtual HRESULT UpdateValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                                const VARIANT* value, HRESULT result) = 0;
    virtual HRESULT SetConversionStrictness(DWORD) { return E_NOTIMPL; }
    virtual HRESULT MarkRemoved() = 0;
    virtual HRESULT IsRemoved(BOOL* removed) = 0;
    virtual HRESULT Notify(const VARIANT* value) = 0;

protected:
    ~IOPCItemNode() = default;
};

// ---- Item sources and client elements (the DA side's groups and group items) ---------------

// The client's view of one item: its node, element key and requested data type.
struct IOPCClientElement : IUnknown
{
    ZRL_IID(0x3A7C1E52, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT GetItemNode(IOPCItemNode** node) = 0;
    virtual HRESULT GetElementKey(DWORD* key) = 0;
    virtual HRESULT GetRequestedDataType(VARTYPE* vt) = 0;

protected:
    ~IOPCClientElement() = default;
};

// Resolves a caller's item handles (a DA group or anything that offers the same).
struct IOPCItemSource : IUnknown
{
    ZRL_IID(0x3A7C1E53, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT ResolveItem(DWORD count, const OPCHANDLE* handles, DWORD options, DWORD index,
                                OPCHANDLE* clientHandle, IOPCClientElement** element) = 0;
    virtual HRESULT GetLocale(LCID* locale) = 0;

protected:
    ~IOPCItemSource() = default;
};

// ---- Device operations ----------------------------------------------------------------------

// What every operation offers whatever its kind.
struct IOPCOperation : IUnknown
{
    ZRL_IID(0x3A7C1E54, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    // With none, the items, the target map and the item source are dropped first.
    virtual HRESULT SetRuntime(IOPCRuntime* runtime) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    virtual DWORD GetRequestTag() = 0;
    virtual HRESULT GetRuntime(IOPCRuntime** runtime) = 0;

protected:
    ~IOPCOperation() = default;
};

// The perform interface of a read operation.
struct IOPCReadOperation : IOPCOperation
{
    ZRL_IID(0xC46DA791, 0x4783, 0x11D2, 0x89, 0xDE, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    virtual HRESULT PerformNow(DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                               VARIANT* values, HRESULT* errors) = 0;
    virtual HRESULT PerformEx(DWORD requestTag, DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps,
                              WORD* qualities, VARIANT* values, HRESULT* errors) = 0;
    virtual HRESULT GetLocale(LCID* locale) = 0;
    virtual HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) = 0;
    virtual HRESULT SetItemsDirect(DWORD count, IOPCItemNode* const* nodes, const DWORD* keys) = 0;
    virtual HRESULT PerformAll() = 0;

protected:
    ~IOPCReadOperation() = default;
};

// The perform interface of a write operation.
struct IOPCWriteOperation : IOPCOperation
{
    ZRL_IID(0x7DDB8391, 0x4791, 0x11D2, 0x89, 0xDE, 0x00, 0x20, 0xAF, 0xD0, 0xAF, 0xD1);
    virtual HRESULT PerformNow(DWORD count, const VARIANT* values, const BOOL* qualityGiven, const WORD* qualities,
                               const BOOL* timestampGiven, const FILETIME* timestamps, HRESULT* errors) = 0;
    virtual HRESULT PerformEx(DWORD requestTag, DWORD count, const VARIANT* values, const BOOL* qualityGiven,
                              const WORD* qualities, const BOOL* timestampGiven, const FILETIME* timestamps,
                              HRESULT* errors) = 0;
    virtual HRESULT GetLocale(LCID* locale) = 0;
    virtual HRESULT SetItems(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options) = 0;
    virtual HRESULT SetTrackingMode(DWORD mode) = 0;

protected:
    ~IOPCWriteOperation() = default;
};

// ---- Periodic tasks -------------------------------------------------------------------------

struct IOPCPeriodicTask : IUnknown
{
    ZRL_IID(0x3A7C1E57, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT Start() = 0;
    virtual HRESULT SetRuntime(IOPCRuntime* runtime) = 0;
    virtual HRESULT SetRate(DWORD rateMs) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    virtual HRESULT GetRate(DWORD* rateMs) = 0;
    // S_FALSE when the task is not started or has stopped.
    virtual HRESULT GetPairCount(DWORD* count) = 0;
    // kPeriodicTaskStopped when the task has stopped.
    virtual HRESULT AddPair(IOPCItemNode* node, DWORD key) = 0;
    virtual HRESULT RemovePair(IOPCItemNode* node, DWORD key) = 0;
    virtual HRESULT RemoveNode(IOPCItemNode* node) = 0;
    virtual HRESULT MarkChanged() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT OnTimer() = 0;
    virtual bool ScheduleTimer() = 0;
    virtual void CancelTimer() = 0;

protected:
    ~IOPCPeriodicTask() = default;
};

// ---- DA runtime groups ----------------------------------------------------------------------

struct IOPCRuntimeGroup : IUnknown
{
    ZRL_IID(0x3A7C1E58, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT SetComponent(IOPCServerComponent* component) = 0;
    virtual HRESULT SetRuntime(IOPCRuntime* runtime) = 0;
    virtual HRESULT SetGroup(IUnknown* group) = 0;

protected:
    ~IOPCRuntimeGroup() = default;
};

// ---- AE events raised by the engine ---------------------------------------------------------

inline constexpr DWORD kEventKindSimple = 1;
inline constexpr DWORD kEventKindTracking = 2;
inline constexpr DWORD kEventKindCondition = 4;

struct IOPCEventCategoryInfo : IUnknown
{
    ZRL_IID(0x3A7C1E59, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT GetEventKind(DWORD* kind) = 0;

protected:
    ~IOPCEventCategoryInfo() = default;
};

// One event being built: the setters in the order the engine calls them.
struct IOPCRaisedEvent : IUnknown
{
    ZRL_IID(0x3A7C1E5A, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT SetSource(LPCWSTR source) = 0;
    virtual HRESULT SetSecondText(LPCWSTR text) = 0;
    virtual HRESULT SetTime(const FILETIME& time) = 0;
    virtual HRESULT SetMessage(LPCWSTR message) = 0;
    virtual HRESULT SetCategory(IOPCEventCategoryInfo* category) = 0;
    virtual HRESULT SetSeverity(DWORD severity) = 0;
    virtual HRESULT AddAttribute(DWORD id, const VARIANT* value) = 0;
    // Tracking events only.
    virtual HRESULT SetActorID(LPCWSTR actorID) = 0;

protected:
    ~IOPCRaisedEvent() = default;
};

// The condition fields of a condition event, in slot order.
struct IOPCConditionEventFields : IUnknown
{
    ZRL_IID(0x3A7C1E5B, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT SetField2(LPCWSTR text) = 0;
    virtual HRESULT SetField3(LPCWSTR text) = 0;
    virtual HRESULT SetField4(WORD value) = 0;
    virtual HRESULT SetField5(WORD value) = 0;
    virtual HRESULT SetField6(WORD value) = 0;
    virtual HRESULT SetField7(DWORD value) = 0;
    virtual HRESULT SetField8(const FILETIME& value) = 0;
    virtual HRESULT SetField9(DWORD value) = 0;
    virtual HRESULT SetField1(LPCWSTR text) = 0;

protected:
    ~IOPCConditionEventFields() = default;
};

// The AE sub-component's event interface.
struct IOPCEventRaiser : IUnknown
{
    ZRL_IID(0x3A7C1E5C, 0x6D0B, 0x4F4E, 0x9B, 0x21, 0x5C, 0x11, 0x7E, 0x2A, 0x90, 0x41);
    virtual HRESULT GetEventCategory(DWORD categoryId, IOPCEventCategoryInfo** category) = 0;
    // An event object of that kind (E_INVALIDARG for an unknown kind).
    virtual HRESULT CreateEventNotification(DWORD kind, IOPCRaisedEvent** event) = 0;
    virtual HRESULT FireEvent(IOPCRaisedEvent* event) = 0;

protected:
    ~IOPCEventRaiser() = default;
};

// ---- The runtime engine ---------------------------------------------------------------------

// One record of UpdateItems: an item by access path and ID, an element key and a value record.
struct OPCRUNTIMEITEMUPDATE
{
    LPCWSTR accessPath;
    LPCWSTR itemID;
    DWORD key;
    FILETIME updateTime;
    FILETIME timestamp;
    WORD quality;
    VARIANT value;
    HRESULT result;
};

// The arguments of RaiseEvent, one field per value of the three raise operations.
struct OPCRUNTIMEEVENTARGS
{
    LPCWSTR source;
    LPCWSTR secondText;
    FILETIME time;
    LPCWSTR message;
    DWORD categoryId;
    DWORD severity;
    LPCWSTR actorID;    // tracking events
    LPCWSTR condition1; // condition events: c1 to c9
    LPCWSTR condition2;
    LPCWSTR condition3;
    WORD condition4;
    WORD condition5;
    WORD condition6;
    DWORD condition7;
    FILETIME condition8;
    DWORD condition9;
    DWORD attributeCount;
    const DWORD* attributeIds;
    const VARIANT* attributeValues;
};

struct IOPCRuntime : IUnknown
{
    ZRL_IID(0x8F090663, 0x9345, 0x11D1, 0x9B, 0xFC, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    virtual HRESULT OpenGroup(IUnknown* group, IOPCRuntimeGroup** runtimeGroup) = 0;
    virtual HRESULT Start() = 0;
    virtual HRESULT Stop() = 0;
    virtual HRESULT NewReader(IOPCReadOperation** reader) = 0;
    virtual HRESULT NewWriter(IOPCWriteOperation** writer) = 0;
    virtual HRESULT ReadDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                               OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                               HRESULT* errors) = 0;
    virtual HRESULT WriteDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                                const VARIANT* values, HRESULT* errors) = 0;
    virtual HRESULT WriteDeviceVQT(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles, DWORD options,
                                   const VARIANT* values, const BOOL* qualityGiven, const WORD* qualities,
                                   const BOOL* timestampGiven, const FILETIME* timestamps, HRESULT* errors) = 0;
    virtual HRESULT ReleaseItem(IOPCItemNode* item) = 0;
    virtual HRESULT CloseGroup(IOPCRuntimeGroup* runtimeGroup) = 0;
    virtual HRESULT AcquireItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) = 0;
    virtual HRESULT Attach(IOPCServerComponent* component) = 0;
    virtual HRESULT SetConfiguration(IOPCConfiguration* store) = 0;
    virtual HRESULT AcquireItemEx(LPCWSTR accessPath, LPCWSTR itemID, DWORD reserved, IOPCItemNode** item) = 0;
    virtual HRESULT ReleaseItemEx(DWORD reserved, IOPCItemNode* item) = 0;
    virtual HRESULT AddUser() = 0;
    virtual HRESULT RemoveUser() = 0;
    virtual HRESULT PerformRead(IOPCReadOperation* operation, DWORD requestTag, DWORD count, OPCHANDLE* clientHandles,
                                FILETIME* timestamps, WORD* qualities, VARIANT* values, HRESULT* errors) = 0;
    virtual HRESULT PerformWrite(IOPCWriteOperation* operation, DWORD requestTag, DWORD count, const VARIANT* values,
                                 const BOOL* qualityGiven, const WORD* qualities, const BOOL* timestampGiven,
                                 const FILETIME* timestamps, HRESULT* errors) = 0;
    virtual HRESULT CloseGate() = 0;
    virtual HRESULT OpenGate() = 0;
    virtual HRESULT FindItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) = 0;
    virtual HRESULT GetNameSpace(IUnknown** nameSpace) = 0;
    virtual HRESULT GetConfiguration(IOPCConfiguration** store) = 0;
    virtual HRESULT GetComponent(IOPCServerComponent** component) = 0;
    virtual HRESULT QueryItemNode(IOPCItemNode* item, DWORD* value) = 0;
    virtual HRESULT GetPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCPeriodicTask** task) = 0;
    virtual HRESULT ReleasePeriodicTask(LPCWSTR name, IOPCPeriodicTask* task) = 0;
    virtual HRESULT GetDormantItemCount(DWORD* count) = 0;
    virtual HRESULT GetActiveItemCount(DWORD* count) = 0;
    virtual HRESULT GetExpiredItemCount(DWORD* count) = 0;
    virtual HRESULT GetGoodItemCount(DWORD* count) = 0;
    virtual HRESULT GetBadItemCount(DWORD* count) = 0;
    virtual HRESULT GetExpiredPrimaryItemCount(DWORD* count) = 0;
    virtual HRESULT GetItemCount(DWORD* count) = 0;
    virtual HRESULT GetSecondaryItemCount(DWORD* count) = 0;
    virtual HRESULT GetPrimaryItemCount(DWORD* count) = 0;
    virtual HRESULT GetPrimaryOnlyItemCount(DWORD* count) = 0;
    virtual HRESULT GetSecondaryOnlyItemCount(DWORD* count) = 0;
    virtual HRESULT UpdateItems(DWORD count, const OPCRUNTIMEITEMUPDATE* records) = 0;
    virtual HRESULT RemoveItem(LPCWSTR itemID) = 0;
    virtual HRESULT NotifyItem(LPCWSTR itemID, const VARIANT* value) = 0;
    virtual HRESULT RaiseEvent(DWORD kind, const OPCRUNTIMEEVENTARGS* args) = 0;
    virtual HRESULT RaiseConditionEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                        DWORD categoryId, DWORD severity, LPCWSTR c1, LPCWSTR c2, LPCWSTR c3, WORD c4,
                                        WORD c5, WORD c6, DWORD c7, const FILETIME& c8, DWORD c9, DWORD attributeCount,
                                        const DWORD* attributeIds, const VARIANT* attributeValues) = 0;
    virtual HRESULT RaiseSimpleEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                     DWORD categoryId, DWORD severity, DWORD attributeCount, const DWORD* attributeIds,
                                     const VARIANT* attributeValues) = 0;
    virtual HRESULT RaiseTrackingEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time, LPCWSTR message,
                                       DWORD categoryId, DWORD severity, LPCWSTR actorID, DWORD attributeCount,
                                       const DWORD* attributeIds, const VARIANT* attributeValues) = 0;
    virtual HRESULT AddRateClient(IOPCItemNode* item, DWORD rateMs) = 0;
    virtual HRESULT RemoveRateClient(IOPCItemNode* item) = 0;
    virtual HRESULT SetClientRate(IOPCItemNode* item, DWORD rateMs) = 0;
    // kRuntimeWaitTimeout when the gate stayed closed for the whole time-out.
    virtual HRESULT WaitGate() = 0;
    virtual HRESULT FindItemByID(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item) = 0;
    virtual HRESULT OnPollTimer() = 0;
    // GetPeriodicTask, then AddPair; a task that stopped in between is given up and the runtime
    // is asked again. The task that took the pair is handed out.
    virtual HRESULT JoinPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCItemNode* node, DWORD key,
                                     IOPCPeriodicTask** task) = 0;

protected:
    ~IOPCRuntime() = default;
};
