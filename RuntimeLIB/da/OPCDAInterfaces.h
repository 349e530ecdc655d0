// The DA server's private interfaces between its own objects: the server object's (groups, the
// group enumerator and the DA component reach it through it), the group's (the server object,
// the runtime group, the asynchronous requests and the group items reach it through it), and the
// public-group definitions that the DA component keeps for background polling.
#pragma once

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"

struct IOPCConfiguration;
struct IOPCNameSpaceInternal;
struct IOPCRuntime;
struct IOPCServerComponent;
struct IOPCDAComponent;
struct IOPCInternalGroup;
// Declared by the runtime group and the group item (OPCRuntimeGroupInterfaces.h).
struct IOPCInternalRuntimeGroup;
struct IOPCInternalGroupItem;

// ---- The DA server object ------------------------------------------------------------------

struct IOPCInternalServer : IUnknown
{
    ZRL_IID(0x8F090661, 0x9345, 0x11D1, 0x9B, 0xFC, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    // OPC_E_DUPLICATENAME when the new name is taken; equal names change nothing.
    virtual HRESULT RenameGroup(LPCWSTR oldName, LPCWSTR newName) = 0;
    // An empty group enumerator, as its private interface.
    virtual HRESULT CreateGroupEnumeratorObject(IUnknown** enumerator) = 0;
    // The getters add a reference; they are meant for a joined server object.
    virtual HRESULT GetNameSpace(IOPCNameSpaceInternal** nameSpace) = 0;
    virtual HRESULT GetConfiguration(IOPCConfiguration** configuration) = 0;
    virtual HRESULT GetRuntime(IOPCRuntime** runtime) = 0;
    // OPC_E_INVALIDHANDLE for a handle of no group or of another server object's group.
    virtual HRESULT LookupGroup(OPCHANDLE serverGroup, IOPCInternalGroup** group) = 0;
    virtual HRESULT SetLastUpdateTime(const FILETIME* time) = 0;
    virtual HRESULT ShutdownClients(LPCWSTR reason) = 0;
    // A (new) configuration store: the browse position goes back to the root.
    virtual HRESULT SetConfiguration(IOPCConfiguration* configuration) = 0;
    virtual HRESULT GetServerComponent(IOPCServerComponent** component) = 0;
    virtual HRESULT OnGroupReleased(IOPCInternalGroup* group) = 0;
    // Disconnects and force-removes every group of the server object.
    virtual HRESULT DisconnectGroups() = 0;

protected:
    ~IOPCInternalServer() = default;
};

// ---- The group -----------------------------------------------------------------------------
// Operations that read or set a value of the runtime group forward to it. Arrays passed in for
// filling (ReadCache, GetItemAt) belong to the caller; arrays passed out through a double
// pointer are task-allocated and belong to the caller.

struct IOPCInternalGroup : IUnknown
{
    ZRL_IID(0x7F5457A0, 0xF6E6, 0x11D1, 0x9C, 0x24, 0x00, 0xA0, 0x24, 0xE7, 0xBC, 0x48);
    // The request is kept under both ids (one reference each), replacing what was there.
    virtual HRESULT RegisterRequest(DWORD transactionID, DWORD cancelID, IUnknown* request) = 0;
    // One active item per property of one item; E_NOTIMPL when the ID names a property.
    virtual HRESULT AddPropertyItems(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, OPCITEMRESULT** results,
                                     HRESULT** errors) = 0;
    // From the items' value records; either the server handles or the resolved items are given.
    // The five arrays hold `count` entries each and are filled.
    virtual HRESULT ReadCache(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                              OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                              HRESULT* results) = 0;
    virtual HRESULT CreateItemAttributesEnumerator(IUnknown** enumerator) = 0;
    virtual HRESULT GetClientGroupHandle(OPCHANDLE* handle) = 0;
    // S_OK when removed, S_FALSE when not.
    virtual HRESULT IsRemoved() = 0;
    // Entry `index` of a request: items[index] when items are given, else the item of
    // serverHandles[index]; E_INVALIDARG for an index not below the count.
    virtual HRESULT GetItemAt(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                              DWORD index, OPCHANDLE* clientHandle, IOPCInternalGroupItem** item) = 0;
    virtual HRESULT GetLocaleID(LCID* locale) = 0;
    virtual HRESULT GetName(LPWSTR* name) = 0;
    virtual HRESULT GetServer(IOPCInternalServer** server) = 0;
    virtual HRESULT GetPercentDeadband(FLOAT* deadband) = 0;
    virtual HRESULT GetRuntimeEngine(IOPCRuntime** runtime) = 0;
    virtual HRESULT GetServerHandle(OPCHANDLE* handle) = 0;
    virtual HRESULT GetRuntimeGroup(IOPCInternalRuntimeGroup** runtimeGroup) = 0;
    virtual HRESULT GetUpdateRate(DWORD* rateMs) = 0;
    virtual HRESULT SetEnable(BOOL enable) = 0;
    // E_FAIL when either id is not registered (the other is still removed).
    virtual HRESULT UnregisterRequest(DWORD transactionID, DWORD cancelID) = 0;
    // OPC_E_INVALIDHANDLE for an unknown handle or another group's item.
    virtual HRESULT FindItem(OPCHANDLE serverHandle, IOPCInternalGroupItem** item) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetClientGroupHandle(OPCHANDLE handle) = 0;
    virtual HRESULT SetRemoved(BOOL removed) = 0;
    virtual HRESULT SetLocaleID(LCID locale) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    // Links the group to its server object and opens its runtime group; null unlinks.
    virtual HRESULT Initialize(IOPCInternalServer* server) = 0;
    virtual HRESULT SetPercentDeadband(FLOAT deadband) = 0;
    virtual HRESULT SetServerHandle(OPCHANDLE handle) = 0;
    virtual HRESULT SetTimeBias(LONG bias) = 0;
    virtual HRESULT SetUpdateRate(DWORD rateMs) = 0;
    virtual HRESULT AttachConfiguration(IOPCConfiguration* configuration) = 0;
    // S_OK when set, S_FALSE when not.
    virtual HRESULT IsAlwaysUpdateTimestamp() = 0;
    virtual HRESULT Read(OPCDATASOURCE source, DWORD count, const OPCHANDLE* serverHandles, OPCITEMSTATE** itemValues,
                         HRESULT** errors) = 0;
    virtual HRESULT RemoveItems(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors) = 0;
    virtual HRESULT SetRuntimeEngine(IOPCRuntime* runtime) = 0;
    // E_FAIL without a server link.
    virtual HRESULT ReportLastUpdateTime(const FILETIME* time) = 0;
    // S_OK when set, S_FALSE when not.
    virtual HRESULT IsAlwaysForceUpdate() = 0;
    // Neither is counted: the server object outlives its groups' use of them.
    virtual HRESULT SetServerComponent(IOPCServerComponent* component) = 0;
    virtual HRESULT SetDAComponent(IOPCDAComponent* component) = 0;
    // An entry of `items` may be null (a handle that did not resolve); allocates the four arrays.
    virtual HRESULT ReadMaxAgeItems(DWORD count, IOPCInternalGroupItem* const* items, const DWORD* maxAge,
                                    VARIANT** values, WORD** qualities, FILETIME** timestamps, HRESULT** errors) = 0;
    // Allocates the result array.
    virtual HRESULT WriteVQTItems(DWORD count, const OPCHANDLE* serverHandles, const OPCITEMVQT* itemVQT,
                                  HRESULT** errors) = 0;
    // Every active item, from the cache when fresh enough, else from the device.
    virtual HRESULT RefreshMaxAgeItems(DWORD maxAge, DWORD* count, OPCHANDLE** clientHandles, VARIANT** values,
                                       WORD** qualities, FILETIME** timestamps, HRESULT** errors) = 0;
    virtual HRESULT DisconnectClients() = 0;

protected:
    ~IOPCInternalGroup() = default;
};

// ---- Public-group definitions --------------------------------------------------------------

struct IOPCPublicItemDef : IUnknown
{
    ZRL_IID(0xA0CD22E1, 0x5C2B, 0x11D5, 0xB0, 0xF0, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetAccessPath(LPWSTR* accessPath) = 0;
    virtual HRESULT GetItemID(LPWSTR* itemID) = 0;
    virtual HRESULT GetActive(BOOL* active) = 0;
    virtual HRESULT GetRequestedDataType(VARTYPE* type) = 0;
    virtual HRESULT SetAccessPath(LPCWSTR accessPath) = 0;
    virtual HRESULT SetItemID(LPCWSTR itemID) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetRequestedDataType(VARTYPE type) = 0;

protected:
    ~IOPCPublicItemDef() = default;
};

struct IOPCPublicGroupDef : IUnknown
{
    ZRL_IID(0xC3D458D1, 0x5B68, 0x11D5, 0xB0, 0xF0, 0x00, 0x90, 0x27, 0x24, 0x2C, 0x59);
    virtual HRESULT GetName(LPWSTR* name) = 0;
    virtual HRESULT GetRemovable(BOOL* removable) = 0;
    virtual HRESULT GetUpdateRate(DWORD* rateMs) = 0;
    virtual HRESULT GetActive(BOOL* active) = 0;
    virtual HRESULT GetTimeBias(LONG* bias) = 0;
    virtual HRESULT GetPercentDeadband(FLOAT* deadband) = 0;
    virtual HRESULT GetLCID(DWORD* locale) = 0;
    // Kept once however often it is added.
    virtual HRESULT AddItem(IOPCPublicItemDef* item) = 0;
    virtual HRESULT SetName(LPCWSTR name) = 0;
    virtual HRESULT SetRemovable(BOOL removable) = 0;
    virtual HRESULT SetUpdateRate(DWORD rateMs) = 0;
    virtual HRESULT SetActive(BOOL active) = 0;
    virtual HRESULT SetTimeBias(LONG bias) = 0;
    virtual HRESULT SetPercentDeadband(FLOAT deadband) = 0;
    virtual HRESULT SetLCID(DWORD locale) = 0;
    // A new group with the definition's state and items on `server`.
    virtual HRESULT Instantiate(IOPCServer* server, OPCHANDLE* serverGroup, IUnknown** group) = 0;
    virtual HRESULT GetBackgroundPoll(BOOL* backgroundPoll) = 0;
    virtual HRESULT SetBackgroundPoll(BOOL backgroundPoll) = 0;

protected:
    ~IOPCPublicGroupDef() = default;
};

inline constexpr IID IID_IOPCInternalServer = IOPCInternalServer::kIID;
inline constexpr IID IID_IOPCInternalGroup = IOPCInternalGroup::kIID;
inline constexpr IID IID_IOPCPublicItemDef = IOPCPublicItemDef::kIID;
inline constexpr IID IID_IOPCPublicGroupDef = IOPCPublicGroupDef::kIID;
