// OPC Data Access 1.0, 2.0 and 3.0: enumerations, structures and the server, group and
// callback interfaces. Arrays handed out through double pointers are allocated with the COM
// task allocator and belong to the caller.
#pragma once

#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_categories.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_props.h"
#include "platform/opc/opc_quality.h"

// ---- Enumerations ----------------------------------------------------------------------------
// Fixed 32-bit underlying types: these travel as DWORDs and a client may send any value.

enum OPCDATASOURCE : DWORD
{
    OPC_DS_CACHE = 1,
    OPC_DS_DEVICE = 2,
};

// The values are alternatives, not bits: OPC_FLAT is 3, which happens to equal OPC_BRANCH |
// OPC_LEAF, but it asks for the items as if the hierarchy below the current position did not
// exist. Test it with ==, not with a mask.
enum OPCBROWSETYPE : DWORD
{
    OPC_BRANCH = 1,
    OPC_LEAF = 2,
    OPC_FLAT = 3,
};

// The misspelling is the standard's own.
enum OPCNAMESPACETYPE : DWORD
{
    OPC_NS_HIERARCHIAL = 1,
    OPC_NS_FLAT = 2,
};

enum OPCBROWSEDIRECTION : DWORD
{
    OPC_BROWSE_UP = 1,
    OPC_BROWSE_DOWN = 2,
    OPC_BROWSE_TO = 3,
};

// Selects how OPCITEMATTRIBUTES::vEUInfo is to be read: the low and high limits for OPC_ANALOG, a
// list of state names for OPC_ENUMERATED, nothing for OPC_NOENUM. Zero is a valid member here, so
// a zero-filled record means "no engineering unit information".
enum OPCEUTYPE : DWORD
{
    OPC_NOENUM = 0,
    OPC_ANALOG = 1,
    OPC_ENUMERATED = 2,
};

enum OPCSERVERSTATE : DWORD
{
    // Numbering starts at 1, so a zero-filled OPCSERVERSTATUS holds no valid state until
    // dwServerState is set.
    OPC_STATUS_RUNNING = 1,
    OPC_STATUS_FAILED = 2,
    OPC_STATUS_NOCONFIG = 3,
    OPC_STATUS_SUSPENDED = 4,
    OPC_STATUS_TEST = 5,
    OPC_STATUS_COMM_FAULT = 6,
};

// Two runs of three, not a bit set: 1 | 2 happens to give OPC_ENUM_ALL_CONNECTIONS (3), but 4 | 5
// is 5, which is OPC_ENUM_PUBLIC and not OPC_ENUM_ALL (6).
enum OPCENUMSCOPE : DWORD
{
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};

// Not interchangeable with OPCBROWSETYPE, although both cover 1 to 3: the value 1 means everything
// here but branches there, so a cast between the two changes what is returned.
enum OPCBROWSEFILTER : DWORD
{
    OPC_BROWSE_FILTER_ALL = 1,
    OPC_BROWSE_FILTER_BRANCHES = 2,
    OPC_BROWSE_FILTER_ITEMS = 3,
};

// ---- Bit sets --------------------------------------------------------------------------------

// Access rights of an item.
inline constexpr DWORD OPC_READABLE = 0x1;
// The rights are combined with |, so an item that can be read and written reports 0x3.
inline constexpr DWORD OPC_WRITEABLE = 0x2;

// OPCBROWSEELEMENT::dwFlagValue.
inline constexpr DWORD OPC_BROWSE_HASCHILDREN = 0x1;
// Independent of OPC_BROWSE_HASCHILDREN: an element that is an item and also has children carries
// both bits, 0x3.
inline constexpr DWORD OPC_BROWSE_ISITEM = 0x2;

// ---- Data Access 1.0 data streams -------------------------------------------------------------
// Names of the registered clipboard formats that a 1.0 client advises on the group's IDataObject.
inline constexpr LPCWSTR OPCSTMFORMATDATA = u"OPCSTMFORMATDATA";
// Client and server each register the name and get the format number from it, so the spelling is
// part of the protocol. This format uses the 20-byte OPCITEMHEADER1 where OPCSTMFORMATDATA uses
// the 12-byte OPCITEMHEADER2; a reader has to pick the header by format, since the stream itself
// does not say which one it holds.
inline constexpr LPCWSTR OPCSTMFORMATDATATIME = u"OPCSTMFORMATDATATIME";
inline constexpr LPCWSTR OPCSTMFORMATWRITECOMPLETE = u"OPCSTMFORMATWRITECOMPLETE";

// Stream headers. They are written byte for byte into the stream, so their sizes are part of the
// format and must not depend on the platform.
struct OPCGROUPHEADER
{
    // Size of the whole stream in bytes, this header included. With three items in
    // "OPCSTMFORMATDATATIME" the headers alone take 20 + 3 * 20 = 80 bytes, and the values come on
    // top.
    DWORD dwSize;
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;
    HRESULT hrStatus;
};

// Item header of "OPCSTMFORMATDATATIME".
struct OPCITEMHEADER1
{
    OPCHANDLE hClient;
    // Counted in bytes from the start of the stream, not from this header. Values differ in
    // length, so a reader has to use the offset rather than step from one value to the next.
    DWORD dwValueOffset;
    WORD wQuality;
    // Named filler that brings ftTimeStampItem to offset 12. Left out, the compiler would insert
    // two unnamed bytes instead, and their contents would go into the stream undefined.
    WORD wReserved;
    FILETIME ftTimeStampItem;
};

// Item header of "OPCSTMFORMATDATA".
struct OPCITEMHEADER2
{
    OPCHANDLE hClient;
    DWORD dwValueOffset;
    WORD wQuality;
    WORD wReserved;
};

// Starts with the item count: unlike OPCGROUPHEADER it has no dwSize, so the two cannot be read
// through one common type. Its length follows from the count, 16 + 8 * dwItemCount bytes.
struct OPCGROUPHEADERWRITE
{
    DWORD dwItemCount;
    OPCHANDLE hClientGroup;
    DWORD dwTransactionID;
    HRESULT hrStatus;
};

struct OPCITEMHEADERWRITE
{
    OPCHANDLE hClient;
    HRESULT dwError;
};

// Catches a platform whose types change the layout. If FILETIME were aligned to 8 bytes, for
// example, the time stamp in OPCITEMHEADER1 would move from offset 12 to 16 and the size would
// grow from 20 to 24. Only sizes are checked: swapping two fields of equal size would still
// compile, yet break the format.
static_assert(sizeof(OPCGROUPHEADER) == 20 && sizeof(OPCITEMHEADER1) == 20 && sizeof(OPCITEMHEADER2) == 12 &&
              sizeof(OPCGROUPHEADERWRITE) == 16 && sizeof(OPCITEMHEADERWRITE) == 8);

// ---- Structures --------------------------------------------------------------------------------

struct OPCITEMSTATE
{
    // The number the client chose for the item, handed back so that it can find its own record;
    // the server's handle is a different number.
    OPCHANDLE hClient;
    FILETIME ftTimeStamp;
    WORD wQuality;
    WORD wReserved;
    // May own a string or an array, so the receiver clears each VARIANT before freeing the array
    // that contains it.
    VARIANT vDataValue;
};

struct OPCSERVERSTATUS
{
    FILETIME ftStartTime;
    FILETIME ftCurrentTime;
    FILETIME ftLastUpdateTime;
    OPCSERVERSTATE dwServerState;
    DWORD dwGroupCount;
    DWORD dwBandWidth;
    WORD wMajorVersion;
    WORD wMinorVersion;
    WORD wBuildNumber;
    WORD wReserved;
    // A separate allocation inside the structure: the caller frees this string first and then the
    // structure itself.
    LPWSTR szVendorInfo;
};

// Input only: strings and blob stay the client's, so a server that needs them after the call has
// to copy them.
struct OPCITEMDEF
{
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    // Length of pBlob in bytes; with zero there is no blob and pBlob is not to be read.
    DWORD dwBlobSize;
    BYTE* pBlob;
    // VT_EMPTY asks for the item's canonical type; with another type the server converts the value
    // before delivering it.
    VARTYPE vtRequestedDataType;
    WORD wReserved;
};

// Each record owns several allocations: the two strings, the blob and whatever vEUInfo holds. All
// of them have to be released per record before the array is freed.
struct OPCITEMATTRIBUTES
{
    LPWSTR szAccessPath;
    LPWSTR szItemID;
    BOOL bActive;
    OPCHANDLE hClient;
    OPCHANDLE hServer;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
    VARTYPE vtRequestedDataType;
    VARTYPE vtCanonicalDataType;
    OPCEUTYPE dwEUType;
    VARIANT vEUInfo;
};

// One result per OPCITEMDEF, at the same index. An entry is meaningful where the matching error
// code reports success; hServer is then the handle that the other item calls of the group expect.
struct OPCITEMRESULT
{
    OPCHANDLE hServer;
    VARTYPE vtCanonicalDataType;
    WORD wReserved;
    DWORD dwAccessRights;
    DWORD dwBlobSize;
    BYTE* pBlob;
};

struct OPCITEMPROPERTY
{
    VARTYPE vtDataType;
    WORD wReserved;
    DWORD dwPropertyID;
    LPWSTR szItemID;
    LPWSTR szDescription;
    VARIANT vValue;
    // Result for this one property. OPCITEMPROPERTIES::hrErrorID speaks for the item as a whole,
    // so both levels have to be checked before vValue is used.
    HRESULT hrErrorID;
    DWORD dwReserved;
};

struct OPCITEMPROPERTIES
{
    HRESULT hrErrorID;
    DWORD dwNumProperties;
    OPCITEMPROPERTY* pItemProperties;
    DWORD dwReserved;
};

struct OPCBROWSEELEMENT
{
    LPWSTR szName;
    LPWSTR szItemID;
    DWORD dwFlagValue;
    DWORD dwReserved;
    // Embedded by value, but its pItemProperties array is allocated separately. Releasing a browse
    // result goes from the inside out: strings and values of the properties, the property array,
    // the element's own strings, then the element array.
    OPCITEMPROPERTIES ItemProperties;
};

struct OPCITEMVQT
{
    VARIANT vDataValue;
    // Tells whether wQuality is to be written. The flag is needed because a quality of 0 is a
    // legitimate value and cannot stand for "not given"; bTimeStampSpecified does the same for
    // ftTimeStamp.
    BOOL bQualitySpecified;
    WORD wQuality;
    WORD wReserved;
    BOOL bTimeStampSpecified;
    DWORD dwReserved;
    FILETIME ftTimeStamp;
};

// ---- Server interfaces ---------------------------------------------------------------------------

struct IOPCServer : IUnknown
{
    // Clients call through the virtual table, so the order and signatures of the methods are the
    // binary contract that goes with this identifier. Reordering, inserting or removing one would
    // make existing clients call the wrong entry; additions belong in a new interface with an
    // identifier of its own.
    ZRL_IID(0x39C13A4D, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // The requested update rate is a wish: the server writes the rate it will really use to
    // *pRevisedUpdateRate. hClientGroup comes back in callbacks, while *phServerGroup is what
    // RemoveGroup takes. riid chooses the interface of the new group returned in *ppUnk, as a
    // reference the caller releases.
    virtual HRESULT AddGroup(LPCWSTR szName, BOOL bActive, DWORD dwRequestedUpdateRate, OPCHANDLE hClientGroup,
                             LONG* pTimeBias, FLOAT* pPercentDeadband, DWORD dwLCID, OPCHANDLE* phServerGroup,
                             DWORD* pRevisedUpdateRate, REFIID riid, IUnknown** ppUnk) = 0;
    // Takes the locale with each call, unlike IOPCCommon::GetErrorString, which depends on the one
    // set through SetLocaleID.
    virtual HRESULT GetErrorString(HRESULT dwError, LCID dwLocale, LPWSTR* ppString) = 0;
    virtual HRESULT GetGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT GetStatus(OPCSERVERSTATUS** ppServerStatus) = 0;
    virtual HRESULT RemoveGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;
    // riid decides what is enumerated: group objects with IEnumUnknown, group names with
    // IEnumString.
    virtual HRESULT CreateGroupEnumerator(OPCENUMSCOPE dwScope, REFIID riid, IUnknown** ppUnk) = 0;

protected:
    // Protected, so that deleting through an interface pointer does not compile: lifetime is
    // governed by Release. It is not virtual because a virtual destructor would add entries to the
    // table that clients do not expect.
    ~IOPCServer() = default;
};

struct IOPCServerPublicGroups : IUnknown
{
    ZRL_IID(0x39C13A4E, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    virtual HRESULT GetPublicGroupByName(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;
    virtual HRESULT RemovePublicGroup(OPCHANDLE hServerGroup, BOOL bForce) = 0;

protected:
    ~IOPCServerPublicGroups() = default;
};

// Browsing here has state: ChangeBrowsePosition moves a position kept by the server object, and
// both BrowseOPCItemIDs and GetItemID work relative to it. Two users of the same object therefore
// disturb each other, and a name has to be turned into an item ID before the position moves on.
struct IOPCBrowseServerAddressSpace : IUnknown
{
    ZRL_IID(0x39C13A4F, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    virtual HRESULT QueryOrganization(OPCNAMESPACETYPE* pNameSpaceType) = 0;
    virtual HRESULT ChangeBrowsePosition(OPCBROWSEDIRECTION dwBrowseDirection, LPCWSTR szString) = 0;
    virtual HRESULT BrowseOPCItemIDs(OPCBROWSETYPE dwBrowseFilterType, LPCWSTR szFilterCriteria,
                                     VARTYPE vtDataTypeFilter, DWORD dwAccessRightsFilter,
                                     IEnumString** ppIEnumString) = 0;
    // Needed because browsing a hierarchy yields names that may be unique just within their
    // branch, whereas OPCITEMDEF wants the full item ID.
    virtual HRESULT GetItemID(LPWSTR szItemDataID, LPWSTR* szItemID) = 0;
    virtual HRESULT BrowseAccessPaths(LPCWSTR szItemID, IEnumString** ppIEnumString) = 0;

protected:
    ~IOPCBrowseServerAddressSpace() = default;
};

struct IOPCItemProperties : IUnknown
{
    ZRL_IID(0x39C13A72, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // Fills three parallel arrays of *pdwCount entries. Each description is an allocation of its
    // own, to be freed before the array of pointers.
    virtual HRESULT QueryAvailableProperties(LPWSTR szItemID, DWORD* pdwCount, DWORD** ppPropertyIDs,
                                             LPWSTR** ppDescriptions, VARTYPE** ppvtDataTypes) = 0;
    virtual HRESULT GetItemProperties(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, VARIANT** ppvData,
                                      HRESULT** ppErrors) = 0;
    virtual HRESULT LookupItemIDs(LPWSTR szItemID, DWORD dwCount, DWORD* pdwPropertyIDs, LPWSTR** ppszNewItemIDs,
                                  HRESULT** ppErrors) = 0;

protected:
    ~IOPCItemProperties() = default;
};

// Data Access 3.0 browsing: one call returns branches, items and their properties.
struct IOPCBrowse : IUnknown
{
    ZRL_IID(0x39227004, 0xA18F, 0x4B57, 0x8B, 0x0A, 0x52, 0x35, 0x67, 0x0F, 0x44, 0x68);
    // One OPCITEMPROPERTIES is returned per item ID. With bReturnPropertyValues false the
    // properties are described but their vValue carries no data.
    virtual HRESULT GetProperties(DWORD dwItemCount, LPWSTR* pszItemIDs, BOOL bReturnPropertyValues,
                                  DWORD dwPropertyCount, DWORD* pdwPropertyIDs,
                                  OPCITEMPROPERTIES** ppItemProperties) = 0;
    // *pszContinuationPoint is in and out: the server frees the one it receives.
    virtual HRESULT Browse(LPWSTR szItemID, LPWSTR* pszContinuationPoint, DWORD dwMaxElementsReturned,
                           OPCBROWSEFILTER dwBrowseFilter, LPWSTR szElementNameFilter, LPWSTR szVendorFilter,
                           BOOL bReturnAllProperties, BOOL bReturnPropertyValues, DWORD dwPropertyCount,
                           DWORD* pdwPropertyIDs, BOOL* pbMoreElements, DWORD* pdwCount,
                           OPCBROWSEELEMENT** ppBrowseElements) = 0;

protected:
    ~IOPCBrowse() = default;
};

// Data Access 3.0 reads and writes by item ID, without a group.
struct IOPCItemIO : IUnknown
{
    ZRL_IID(0x85C0B427, 0x2893, 0x4CBC, 0xBD, 0x78, 0xE5, 0xFC, 0x51, 0x46, 0xF0, 0x8F);
    // pdwMaxAge gives, per item, the greatest acceptable age in milliseconds. A value cached 300
    // ms ago satisfies a limit of 500, while a limit of 200 sends the server to the device. All
    // arrays, in and out, share the index of pszItemIDs.
    virtual HRESULT Read(DWORD dwCount, LPCWSTR* pszItemIDs, DWORD* pdwMaxAge, VARIANT** ppvValues, WORD** ppwQualities,
                         FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
    virtual HRESULT WriteVQT(DWORD dwCount, LPCWSTR* pszItemIDs, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;

protected:
    ~IOPCItemIO() = default;
};

// ---- Group interfaces ----------------------------------------------------------------------------

struct IOPCGroupStateMgt : IUnknown
{
    ZRL_IID(0x39C13A50, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    virtual HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                             OPCHANDLE* phServerGroup) = 0;
    // Null in-pointers leave the corresponding setting unchanged.
    virtual HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                             FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) = 0;
    virtual HRESULT SetName(LPCWSTR szName) = 0;
    virtual HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) = 0;

protected:
    ~IOPCGroupStateMgt() = default;
};

// Derived from the first version, so its methods follow the inherited ones in the table and a
// pointer to it also serves callers that know just IOPCGroupStateMgt.
struct IOPCGroupStateMgt2 : IOPCGroupStateMgt
{
    ZRL_IID(0x8E368666, 0xD72E, 0x4F78, 0x87, 0xED, 0x64, 0x76, 0x11, 0xC6, 0x1C, 0x9F);
    // When nothing has changed for this time, in milliseconds, the server sends an OnDataChange
    // with no items, so a callback has to cope with dwCount of 0. A time of zero turns this off.
    virtual HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) = 0;
    virtual HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) = 0;

protected:
    ~IOPCGroupStateMgt2() = default;
};

struct IOPCPublicGroupStateMgt : IUnknown
{
    ZRL_IID(0x39C13A51, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // Shares its name with IOPCGroupStateMgt::GetState but has other parameters, so a group class
    // that implements both interfaces overrides the two separately.
    virtual HRESULT GetState(BOOL* pPublic) = 0;
    virtual HRESULT MoveToPublic() = 0;

protected:
    ~IOPCPublicGroupStateMgt() = default;
};

struct IOPCSyncIO : IUnknown
{
    ZRL_IID(0x39C13A52, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // Errors are reported per item: with three handles of which the second is invalid, the call
    // returns S_FALSE and (*ppErrors)[1] holds the failure, while entries 0 and 2 are usable.
    // Testing the return value with SUCCEEDED alone would miss this.
    virtual HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                         HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) = 0;

protected:
    ~IOPCSyncIO() = default;
};

struct IOPCSyncIO2 : IOPCSyncIO
{
    ZRL_IID(0x730F5F0F, 0x55B1, 0x4C81, 0x9E, 0x18, 0xFF, 0x8A, 0x09, 0x04, 0xE1, 0xFA);
    virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                               WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors) = 0;
    virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) = 0;

protected:
    ~IOPCSyncIO2() = default;
};

// Data Access 1.0 asynchronous I/O: completions go to the IDataObject advise of dwConnection.
struct IOPCAsyncIO : IUnknown
{
    ZRL_IID(0x39C13A53, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // The server makes up the transaction ID and returns it, whereas in IOPCAsyncIO2 the client
    // supplies it. A completion may arrive before this call has returned the ID.
    virtual HRESULT Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                         DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                          DWORD* pTransactionID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID) = 0;
    virtual HRESULT Cancel(DWORD dwTransactionID) = 0;

protected:
    ~IOPCAsyncIO() = default;
};

// Data Access 2.0 asynchronous I/O: completions go to the group's IOPCDataCallback.
struct IOPCAsyncIO2 : IUnknown
{
    ZRL_IID(0x39C13A71, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // Two numbers are in play: dwTransactionID is the client's and comes back in the callback,
    // *pdwCancelID is the server's and is what Cancel2 takes. Items refused in *ppErrors do not
    // appear in the completion.
    virtual HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                         HRESULT** ppErrors) = 0;
    virtual HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                          DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;
    virtual HRESULT Cancel2(DWORD dwCancelID) = 0;
    // Switches the change notifications of the subscription; completions of Read and Write and the
    // result of Refresh2 are still delivered.
    virtual HRESULT SetEnable(BOOL bEnable) = 0;
    virtual HRESULT GetEnable(BOOL* pbEnable) = 0;

protected:
    ~IOPCAsyncIO2() = default;
};

struct IOPCAsyncIO3 : IOPCAsyncIO2
{
    ZRL_IID(0x0967B97B, 0x36EF, 0x423E, 0xB6, 0xF8, 0x6B, 0xFF, 0x1E, 0x40, 0xD3, 0x9D);
    virtual HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                               DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                             DWORD* pdwCancelID, HRESULT** ppErrors) = 0;
    virtual HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) = 0;

protected:
    ~IOPCAsyncIO3() = default;
};

struct IOPCItemMgt : IUnknown
{
    ZRL_IID(0x39C13A54, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    virtual HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults,
                             HRESULT** ppErrors) = 0;
    // Performs the checks of AddItems without adding anything, so the results give no server
    // handle to work with.
    virtual HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                  OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors) = 0;
    virtual HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    virtual HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) = 0;
    virtual HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) = 0;
    // Can fail for single items, when the server cannot convert to the requested type; such an
    // item keeps its former type.
    virtual HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes,
                                 HRESULT** ppErrors) = 0;
    virtual HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) = 0;

protected:
    ~IOPCItemMgt() = default;
};

struct IEnumOPCItemAttributes : IUnknown
{
    ZRL_IID(0x39C13A55, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // Unlike other enumerators the server allocates the array: *ppItemArray holds
    // *pceltFetched records.
    virtual HRESULT Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched) = 0;
    virtual HRESULT Skip(ULONG celt) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumOPCItemAttributes** ppEnumItemAttributes) = 0;

protected:
    ~IEnumOPCItemAttributes() = default;
};

// Overrides the group's deadband for single items; ClearItemDeadband makes an item follow the
// group again. The figure is a percentage of the item's engineering unit range: with a range of 0
// to 200 and a deadband of 5, a change has to exceed 10 to be reported.
struct IOPCItemDeadbandMgt : IUnknown
{
    ZRL_IID(0x5946DA93, 0x8B39, 0x4EC8, 0xAB, 0x3D, 0xAA, 0x73, 0xDF, 0x5B, 0xC8, 0x6F);
    virtual HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband,
                                    HRESULT** ppErrors) = 0;
    virtual HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband,
                                    HRESULT** ppErrors) = 0;
    virtual HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;

protected:
    ~IOPCItemDeadbandMgt() = default;
};

// Lets an item be sampled at another pace than the group's update rate. With an update every 1000
// ms, sampling every 250 ms and buffering enabled, one notification can carry up to four samples
// of the same item, so a client must not assume that each handle occurs once.
struct IOPCItemSamplingMgt : IUnknown
{
    ZRL_IID(0x3E22D313, 0xF08B, 0x41A5, 0x86, 0xC8, 0x95, 0xE9, 0x5C, 0xB4, 0x9F, 0xFC);
    virtual HRESULT SetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwRequestedSamplingRate,
                                        DWORD** ppdwRevisedSamplingRate, HRESULT** ppErrors) = 0;
    virtual HRESULT GetItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, DWORD** ppdwSamplingRate,
                                        HRESULT** ppErrors) = 0;
    virtual HRESULT ClearItemSamplingRate(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) = 0;
    virtual HRESULT SetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer, BOOL* pbEnable, HRESULT** ppErrors) = 0;
    virtual HRESULT GetItemBufferEnable(DWORD dwCount, OPCHANDLE* phServer, BOOL** ppbEnable, HRESULT** ppErrors) = 0;

protected:
    ~IOPCItemSamplingMgt() = default;
};

// ---- Client callback -----------------------------------------------------------------------------

// Implemented by the client and advised on the group's IConnectionPointContainer. The arrays
// belong to the server for the duration of the call.
struct IOPCDataCallback : IUnknown
{
    ZRL_IID(0x39C13A70, 0x011E, 0x11D0, 0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3);
    // dwTransid is 0 for a change notification and the client's own number after a refresh.
    // hrMasterquality and hrMastererror summarise the arrays: S_OK means that each entry is good,
    // anything else that the entries have to be looked at one by one. Values kept beyond the call
    // have to be copied.
    virtual HRESULT OnDataChange(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                                 DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                                 FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    virtual HRESULT OnReadComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMasterquality, HRESULT hrMastererror,
                                   DWORD dwCount, OPCHANDLE* phClientItems, VARIANT* pvValues, WORD* pwQualities,
                                   FILETIME* pftTimeStamps, HRESULT* pErrors) = 0;
    virtual HRESULT OnWriteComplete(DWORD dwTransid, OPCHANDLE hGroup, HRESULT hrMastererr, DWORD dwCount,
                                    OPCHANDLE* pClienthandles, HRESULT* pErrors) = 0;
    virtual HRESULT OnCancelComplete(DWORD dwTransid, OPCHANDLE hGroup) = 0;

protected:
    ~IOPCDataCallback() = default;
};

// Taken from the interfaces' own kIID, so the numbers are written down in one place and the two
// spellings cannot drift apart.
inline constexpr IID IID_IOPCServer = IOPCServer::kIID;
inline constexpr IID IID_IOPCServerPublicGroups = IOPCServerPublicGroups::kIID;
inline constexpr IID IID_IOPCBrowseServerAddressSpace = IOPCBrowseServerAddressSpace::kIID;
inline constexpr IID IID_IOPCItemProperties = IOPCItemProperties::kIID;
inline constexpr IID IID_IOPCBrowse = IOPCBrowse::kIID;
inline constexpr IID IID_IOPCItemIO = IOPCItemIO::kIID;
inline constexpr IID IID_IOPCGroupStateMgt = IOPCGroupStateMgt::kIID;
// Names the derived interface's own kIID, which hides the one inherited from IOPCGroupStateMgt.
// Without its own ZRL_IID line the derived type would silently yield the base's identifier here.
inline constexpr IID IID_IOPCGroupStateMgt2 = IOPCGroupStateMgt2::kIID;
inline constexpr IID IID_IOPCPublicGroupStateMgt = IOPCPublicGroupStateMgt::kIID;
inline constexpr IID IID_IOPCSyncIO = IOPCSyncIO::kIID;
inline constexpr IID IID_IOPCSyncIO2 = IOPCSyncIO2::kIID;
inline constexpr IID IID_IOPCAsyncIO = IOPCAsyncIO::kIID;
inline constexpr IID IID_IOPCAsyncIO2 = IOPCAsyncIO2::kIID;
inline constexpr IID IID_IOPCAsyncIO3 = IOPCAsyncIO3::kIID;
inline constexpr IID IID_IOPCItemMgt = IOPCItemMgt::kIID;
inline constexpr IID IID_IEnumOPCItemAttributes = IEnumOPCItemAttributes::kIID;
inline constexpr IID IID_IOPCItemDeadbandMgt = IOPCItemDeadbandMgt::kIID;
inline constexpr IID IID_IOPCItemSamplingMgt = IOPCItemSamplingMgt::kIID;
inline constexpr IID IID_IOPCDataCallback = IOPCDataCallback::kIID;
