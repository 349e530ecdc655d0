// OPC Alarms and Events 1.x: event server, subscription, area browser and client sink, with
// their structures and bit sets. Arrays handed out through double pointers are allocated with
// the COM task allocator and belong to the caller.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_categories.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"

// ---- Enumerations ----------------------------------------------------------------------------

enum OPCAEBROWSEDIRECTION : DWORD
{
    // Moves from the current position: UP to the parent, DOWN into the child that szString names,
    // TO straight to a fully qualified area.
    OPCAE_BROWSE_UP = 1,
    OPCAE_BROWSE_DOWN = 2,
    OPCAE_BROWSE_TO = 3,
};

enum OPCAEBROWSETYPE : DWORD
{
    // Values, not bits: one BrowseOPCAreas call lists either areas, which can be entered with
    // OPCAE_BROWSE_DOWN, or sources, the leaves.
    OPC_AREA = 1,
    OPC_SOURCE = 2,
};

enum OPCEVENTSERVERSTATE : DWORD
{
    // States start at 1, so a zero-filled OPCEVENTSERVERSTATUS names none of them.
    OPCAE_STATUS_RUNNING = 1,
    OPCAE_STATUS_FAILED = 2,
    OPCAE_STATUS_NOCONFIG = 3,
    OPCAE_STATUS_SUSPENDED = 4,
    OPCAE_STATUS_TEST = 5,
    OPCAE_STATUS_COMM_FAULT = 6,
};

// ---- Bit sets --------------------------------------------------------------------------------

// Event types (ONEVENTSTRUCT::dwEventType, event filters).
inline constexpr DWORD OPC_SIMPLE_EVENT = 0x0001;
inline constexpr DWORD OPC_TRACKING_EVENT = 0x0002;
inline constexpr DWORD OPC_CONDITION_EVENT = 0x0004;
inline constexpr DWORD OPC_ALL_EVENTS = OPC_SIMPLE_EVENT | OPC_TRACKING_EVENT | OPC_CONDITION_EVENT;

// Filter kinds a server supports (IOPCEventServer::QueryAvailableFilters).
inline constexpr DWORD OPC_FILTER_BY_EVENT = 0x0001;
inline constexpr DWORD OPC_FILTER_BY_CATEGORY = 0x0002;
inline constexpr DWORD OPC_FILTER_BY_SEVERITY = 0x0004;
inline constexpr DWORD OPC_FILTER_BY_AREA = 0x0008;
inline constexpr DWORD OPC_FILTER_BY_SOURCE = 0x0010;

// Condition state (ONEVENTSTRUCT::wNewState, OPCCONDITIONSTATE::wState).
inline constexpr WORD OPC_CONDITION_ENABLED = 0x0001;
// The three bits are independent: enabled and active but not acknowledged is 0x0003, acknowledging
// makes it 0x0007, and going inactive without acknowledgement leaves 0x0001.
inline constexpr WORD OPC_CONDITION_ACTIVE = 0x0002;
inline constexpr WORD OPC_CONDITION_ACKED = 0x0004;

// What changed in a condition event (ONEVENTSTRUCT::wChangeMask).
inline constexpr WORD OPC_CHANGE_ACTIVE_STATE = 0x0001;
// Bits combine when one event reports several changes: newly active with a new message is 0x0001 |
// 0x0040 = 0x0041.
inline constexpr WORD OPC_CHANGE_ACK_STATE = 0x0002;
inline constexpr WORD OPC_CHANGE_ENABLE_STATE = 0x0004;
inline constexpr WORD OPC_CHANGE_QUALITY = 0x0008;
inline constexpr WORD OPC_CHANGE_SEVERITY = 0x0010;
inline constexpr WORD OPC_CHANGE_SUBCONDITION = 0x0020;
inline constexpr WORD OPC_CHANGE_MESSAGE = 0x0040;
inline constexpr WORD OPC_CHANGE_ATTRIBUTE = 0x0080;

// ---- Structures --------------------------------------------------------------------------------

// One event as delivered to IOPCEventSink::OnEvent. The condition fields (change mask to
// dwCookie) mean something only for condition events; szActorID only for tracking events and
// acknowledgements.
struct ONEVENTSTRUCT
{
    WORD wChangeMask;
    WORD wNewState;
    LPWSTR szSource;
    FILETIME ftTime;
    LPWSTR szMessage;
    // Holds a single event type bit. Read it first, since it decides which of the other fields
    // count.
    DWORD dwEventType;
    DWORD dwEventCategory;
    DWORD dwSeverity;
    LPWSTR szConditionName;
    LPWSTR szSubconditionName;
    WORD wQuality;
    WORD wReserved;
    BOOL bAckRequired;
    // This time and dwCookie identify the occurrence. A client hands both back unchanged in
    // AckCondition, so it has to keep them with the event.
    FILETIME ftActiveTime;
    DWORD dwCookie;
    // Length of pEventAttributes. The values stand in the order chosen with
    // SelectReturnedAttributes for the event's category.
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    LPWSTR szActorID;
};

// Returned by GetStatus. The structure and the string in szVendorInfo are separate allocations, so
// the string is to be freed before the structure that points to it.
struct OPCEVENTSERVERSTATUS
{
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCEVENTSERVERSTATE dwServerState;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    LPWSTR szVendorInfo;
};

// The subcondition arrays (pszSCNames to pszSCDescriptions) hold dwNumSCs entries; the
// attribute values and their errors hold dwNumEventAttrs.
struct OPCCONDITIONSTATE
{
    WORD wState;
    WORD wReserved1;
    LPWSTR szActiveSubCondition;
    LPWSTR szASCDefinition;
    DWORD dwASCSeverity;
    LPWSTR szASCDescription;
    WORD wQuality;
    WORD wReserved2;
    FILETIME ftLastAckTime;
    FILETIME ftSubCondLastActive;
    FILETIME ftCondLastActive;
    FILETIME ftCondLastInactive;
    LPWSTR szAcknowledgerID;
    LPWSTR szComment;
    // An index means the same subcondition in all four arrays that follow.
    DWORD dwNumSCs;
    LPWSTR* pszSCNames;
    LPWSTR* pszSCDefinitions;
    DWORD* pdwSCSeverities;
    LPWSTR* pszSCDescriptions;
    DWORD dwNumEventAttrs;
    VARIANT* pEventAttributes;
    // Parallel to pEventAttributes: a value is usable only when the HRESULT at its index
    // succeeded.
    HRESULT* pErrors;
};

// ---- Interfaces ----------------------------------------------------------------------------------

struct IOPCEventServer : IUnknown
{
    // Callers find the interface by this identifier and reach its methods by their position in the
    // vtable, after those of IUnknown. Reordering, inserting or changing a method would make
    // existing binaries call the wrong one.
    ZRL_IID(0x65168851, 0x5783, 0x11D1, 0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9);
    virtual HRESULT GetStatus(OPCEVENTSERVERSTATUS** ppEventServerStatus) = 0;
    // hClientSubscription is the client's own value and comes back in OnEvent. The server may
    // adjust buffer time and size, so a client works with the revised values. riid selects the
    // interface returned in ppUnk.
    virtual HRESULT CreateEventSubscription(BOOL bActive, DWORD dwBufferTime, DWORD dwMaxSize,
                                            OPCHANDLE hClientSubscription, REFIID riid, IUnknown** ppUnk,
                                            DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;
    virtual HRESULT QueryAvailableFilters(DWORD* pdwFilterMask) = 0;
    virtual HRESULT QueryEventCategories(DWORD dwEventType, DWORD* pdwCount, DWORD** ppdwEventCategories,
                                         LPWSTR** ppszEventCategoryDescs) = 0;
    virtual HRESULT QueryConditionNames(DWORD dwEventCategory, DWORD* pdwCount, LPWSTR** ppszConditionNames) = 0;
    virtual HRESULT QuerySubConditionNames(LPWSTR szConditionName, DWORD* pdwCount, LPWSTR** ppszSubConditionNames) = 0;
    virtual HRESULT QuerySourceConditions(LPWSTR szSource, DWORD* pdwCount, LPWSTR** ppszConditionNames) = 0;
    virtual HRESULT QueryEventAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttrIDs,
                                         LPWSTR** ppszAttrDescs, VARTYPE** ppvtAttrTypes) = 0;
    virtual HRESULT TranslateToItemIDs(LPWSTR szSource, DWORD dwEventCategory, LPWSTR szConditionName,
                                       LPWSTR szSubconditionName, DWORD dwCount, DWORD* pdwAssocAttrIDs,
                                       LPWSTR** ppszAttrItemIDs, LPWSTR** ppszNodeNames, CLSID** ppCLSIDs) = 0;
    virtual HRESULT GetConditionState(LPWSTR szSource, LPWSTR szConditionName, DWORD dwNumEventAttrs,
                                      DWORD* pdwAttributeIDs, OPCCONDITIONSTATE** ppConditionState) = 0;
    // One HRESULT covers the whole list here, so a client cannot tell which area failed;
    // EnableConditionByArea2 reports per entry.
    virtual HRESULT EnableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
    virtual HRESULT EnableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
    virtual HRESULT DisableConditionByArea(DWORD dwNumAreas, LPWSTR* pszAreas) = 0;
    virtual HRESULT DisableConditionBySource(DWORD dwNumSources, LPWSTR* pszSources) = 0;
    // Entry i of the source, condition, time and cookie arrays together names one occurrence, and
    // ppErrors answers for it at the same index. The acknowledger and comment apply to the whole
    // call.
    virtual HRESULT AckCondition(DWORD dwCount, LPWSTR szAcknowledgerID, LPWSTR szComment, LPWSTR* pszSource,
                                 LPWSTR* pszConditionName, FILETIME* pftActiveTime, DWORD* pdwCookie,
                                 HRESULT** ppErrors) = 0;
    virtual HRESULT CreateAreaBrowser(REFIID riid, IUnknown** ppUnk) = 0;

protected:
    // Protected and not virtual: code holding an interface pointer cannot delete the object and
    // must use Release, and no destructor entry enters the vtable, where it would shift later
    // methods.
    ~IOPCEventServer() = default;
};

// Alarms and Events 1.10: enabling with per-entry results, and reading the enable state.
struct IOPCEventServer2 : IOPCEventServer
{
    // These methods follow those of IOPCEventServer in the vtable, so a pointer to this interface
    // also serves as the older one. A client asks QueryInterface for it by its own identifier.
    ZRL_IID(0x71BBE88E, 0x9564, 0x4BCD, 0xBC, 0xFC, 0x71, 0xC5, 0x58, 0xD9, 0x4F, 0x2D);
    virtual HRESULT EnableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas, HRESULT** ppErrors) = 0;
    virtual HRESULT EnableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources, HRESULT** ppErrors) = 0;
    virtual HRESULT DisableConditionByArea2(DWORD dwNumAreas, LPWSTR* pszAreas, HRESULT** ppErrors) = 0;
    virtual HRESULT DisableConditionBySource2(DWORD dwNumSources, LPWSTR* pszSources, HRESULT** ppErrors) = 0;
    // The first flag is the area's own setting; the second also takes the areas above it into
    // account, so an enabled area inside a disabled one is not effectively enabled.
    virtual HRESULT GetEnableStateByArea(DWORD dwNumAreas, LPWSTR* pszAreas, BOOL** pbEnabled,
                                         BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) = 0;
    virtual HRESULT GetEnableStateBySource(DWORD dwNumSources, LPWSTR* pszSources, BOOL** pbEnabled,
                                           BOOL** pbEffectivelyEnabled, HRESULT** ppErrors) = 0;

protected:
    ~IOPCEventServer2() = default;
};

struct IOPCEventSubscriptionMgt : IUnknown
{
    ZRL_IID(0x65168855, 0x5783, 0x11D1, 0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9);
    // Kinds of criteria are combined with AND, entries within one list with OR. A count of 0
    // places no restriction by that list.
    virtual HRESULT SetFilter(DWORD dwEventType, DWORD dwNumCategories, DWORD* pdwEventCategories, DWORD dwLowSeverity,
                              DWORD dwHighSeverity, DWORD dwNumAreas, LPWSTR* pszAreaList, DWORD dwNumSources,
                              LPWSTR* pszSourceList) = 0;
    virtual HRESULT GetFilter(DWORD* pdwEventType, DWORD* pdwNumCategories, DWORD** ppdwEventCategories,
                              DWORD* pdwLowSeverity, DWORD* pdwHighSeverity, DWORD* pdwNumAreas, LPWSTR** ppszAreaList,
                              DWORD* pdwNumSources, LPWSTR** ppszSourceList) = 0;
    // dwAttributeIDs points to an array of dwCount ids. Their order fixes the order of
    // pEventAttributes in later events of this category.
    virtual HRESULT SelectReturnedAttributes(DWORD dwEventCategory, DWORD dwCount, DWORD* dwAttributeIDs) = 0;
    virtual HRESULT GetReturnedAttributes(DWORD dwEventCategory, DWORD* pdwCount, DWORD** ppdwAttributeIDs) = 0;
    // dwConnection is the cookie from Advise on the connection point, so only that sink gets the
    // refresh; the events arrive through OnEvent with bRefresh set.
    virtual HRESULT Refresh(DWORD dwConnection) = 0;
    virtual HRESULT CancelRefresh(DWORD dwConnection) = 0;
    virtual HRESULT GetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize,
                             OPCHANDLE* phClientSubscription) = 0;
    // Null in-pointers leave the corresponding setting unchanged.
    virtual HRESULT SetState(BOOL* pbActive, DWORD* pdwBufferTime, DWORD* pdwMaxSize, OPCHANDLE hClientSubscription,
                             DWORD* pdwRevisedBufferTime, DWORD* pdwRevisedMaxSize) = 0;

protected:
    ~IOPCEventSubscriptionMgt() = default;
};

// Alarms and Events 1.10: keep-alive callbacks on an otherwise idle subscription.
struct IOPCEventSubscriptionMgt2 : IOPCEventSubscriptionMgt
{
    ZRL_IID(0x94C955DC, 0x3684, 0x4CCB, 0xAF, 0xAB, 0xF8, 0x98, 0xCE, 0x19, 0xAA, 0xC3);
    virtual HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) = 0;
    virtual HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;

protected:
    ~IOPCEventSubscriptionMgt2() = default;
};

// Walks the area tree with a current position kept in the object: ChangeBrowsePosition moves it,
// and BrowseOPCAreas lists what lies beneath it. The names listed are short ones; the GetQualified
// methods turn them into the full names that filters and condition calls expect.
struct IOPCEventAreaBrowser : IUnknown
{
    ZRL_IID(0x65168857, 0x5783, 0x11D1, 0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9);
    virtual HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
    virtual HRESULT BrowseOPCAreas(OPCAEBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                   IEnumString** ppIEnumString) = 0;
    virtual HRESULT GetQualifiedAreaName(LPCWSTR szAreaName, LPWSTR* pszQualifiedAreaName) = 0;
    virtual HRESULT GetQualifiedSourceName(LPCWSTR szSourceName, LPWSTR* pszQualifiedSourceName) = 0;

protected:
    ~IOPCEventAreaBrowser() = default;
};

// Implemented by the client and advised on the subscription's IConnectionPointContainer.
struct IOPCEventSink : IUnknown
{
    ZRL_IID(0x6516885F, 0x5783, 0x11D1, 0x84, 0xA0, 0x00, 0x60, 0x8C, 0xB8, 0xA7, 0xE9);
    // pEvents and the strings in it belong to the caller and last only for the call, so a sink
    // copies what it keeps. bLastRefresh matters only with bRefresh set and marks the end of the
    // refresh.
    virtual HRESULT OnEvent(OPCHANDLE hClientSubscription, BOOL bRefresh, BOOL bLastRefresh, DWORD dwCount,
                            ONEVENTSTRUCT* pEvents) = 0;

protected:
    ~IOPCEventSink() = default;
};

// The customary IID_ names, each taken from its interface so that the identifier is written once.
inline constexpr IID IID_IOPCEventServer = IOPCEventServer::kIID;
inline constexpr IID IID_IOPCEventServer2 = IOPCEventServer2::kIID;
inline constexpr IID IID_IOPCEventSubscriptionMgt = IOPCEventSubscriptionMgt::kIID;
inline constexpr IID IID_IOPCEventSubscriptionMgt2 = IOPCEventSubscriptionMgt2::kIID;
inline constexpr IID IID_IOPCEventAreaBrowser = IOPCEventAreaBrowser::kIID;
inline constexpr IID IID_IOPCEventSink = IOPCEventSink::kIID;
