// The client's OPC group: identity and bookkeeping of a group (name, handles, time bias, locale,
// links, items, pending requests). The timed side (update rate, active and enable flags, client
// group handle, deadband, keep-alive, delivery, the client's callbacks) lives in the group's
// runtime group, which the runtime engine makes for it. Every client call passes a traced entry
// point that counts the call in the DA statistics before the implementation checks anything.
//
// Locks: the state lock before the item lock, and the state lock before the request lock. The
// item-handle registry's lock and the runtime group's locks are taken inside them. A group calls
// its server object's operations that take the group-list lock (renaming) with none of its own
// locks held.
#pragma once

#include "RuntimeLIB/da/OPCAsyncRequest.h"
#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"
#include "RuntimeLIB/framework/OPCEntryTrace.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/service/sync.h"

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

struct IOPCNameSpaceInternal;
// Declared without their definitions, because this header uses the tear-offs only as pointers and
// friends.
class COPCAsyncIOTearOff;
class COPCDataObjectTearOff;

// The client interfaces and the private one share two method shapes (SetName, SetEnable) with
// different meanings; these shims give each its own name.
class COPCGroupStateShim : public IOPCGroupStateMgt2
{
public:
    // Final, so that COPCGroup cannot override SetName itself. One SetName(LPCWSTR) there would
    // override the client's method and the private one together, and the two must act differently.
    HRESULT SetName(LPCWSTR szName) final { return ClientSetName(szName); }
    virtual HRESULT ClientSetName(LPCWSTR szName) = 0;

protected:
    // Protected and not virtual: nobody can delete a group through a pointer to this shim. Its
    // life is governed by the reference count.
    ~COPCGroupStateShim() = default;
};

// Sends the client's SetEnable to ClientSetEnable, which is traced, while COPCInternalGroupShim
// sends the private one to StoreEnable, which goes straight to the runtime group.
class COPCAsyncIOShim : public IOPCAsyncIO3
{
public:
    HRESULT SetEnable(BOOL bEnable) final { return ClientSetEnable(bEnable); }
    virtual HRESULT ClientSetEnable(BOOL bEnable) = 0;

protected:
    ~COPCAsyncIOShim() = default;
};

class COPCInternalGroupShim : public IOPCInternalGroup
{
public:
    // The caller's interface decides the route: through IOPCInternalGroup a new name is simply
    // stored, through IOPCGroupStateMgt it takes the client's traced path.
    HRESULT SetName(LPCWSTR name) final { return StoreName(name); }
    HRESULT SetEnable(BOOL enable) final { return StoreEnable(enable); }
    virtual HRESULT StoreName(LPCWSTR name) = 0;
    virtual HRESULT StoreEnable(BOOL enable) = 0;

protected:
    ~COPCInternalGroupShim() = default;
};

// One object behind several client interfaces, a private one for the server side and an item
// source for the engine. It is used in stages: store the components and the engine, call
// Initialize, serve calls, then SetRemoved and Initialize(nullptr), or FinalRelease if the last
// reference goes first. Client pointers may outlast the removal, so methods have to cope with a
// group that has no server or runtime group left.
class COPCGroup : public zrl::ComObjectRoot,
                  public IOPCItemMgt,
                  public IConnectionPointContainer,
                  public IOPCSyncIO2,
                  public COPCAsyncIOShim,
                  public IOPCItemDeadbandMgt,
                  public COPCGroupStateShim,
                  public COPCInternalGroupShim,
                  public IOPCItemSource
{
public:
    // The two-argument entries name an older interface and the newer one it is reached through:
    // IOPCSyncIO, for instance, is answered with the IOPCSyncIO2 part. IOPCAsyncIO and IDataObject
    // are absent here because COPCGroupObject answers them with tear-offs before this map is
    // consulted.
    ZRL_BEGIN_INTERFACE_MAP(COPCGroup)
    ZRL_INTERFACE_ENTRY(IOPCItemMgt)
    ZRL_INTERFACE_ENTRY(IOPCSyncIO2)
    ZRL_INTERFACE_ENTRY(IOPCAsyncIO3)
    ZRL_INTERFACE_ENTRY(IOPCItemDeadbandMgt)
    ZRL_INTERFACE_ENTRY2(IOPCSyncIO, IOPCSyncIO2)
    ZRL_INTERFACE_ENTRY2(IOPCAsyncIO2, IOPCAsyncIO3)
    ZRL_INTERFACE_ENTRY(IConnectionPointContainer)
    ZRL_INTERFACE_ENTRY(IOPCInternalGroup)
    ZRL_INTERFACE_ENTRY(IOPCGroupStateMgt2)
    ZRL_INTERFACE_ENTRY2(IOPCGroupStateMgt, IOPCGroupStateMgt2)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    COPCGroup();
    // Defined in the source file, where the tear-off classes are complete. Deleting through a
    // pointer to an incomplete class would not run its destructor.
    ~COPCGroup() override;

    // Does the parting work that needs the links: telling the server, cancelling requests and
    // closing the runtime group. The destructor does none of this, so skipping FinalRelease would
    // leave the runtime group open in the engine.
    void FinalRelease() noexcept;

    // Reads the atomic flag without a lock, so QueryInterface never has to wait for m_stateCs.
    bool IsRemovedFlag() const noexcept { return m_removed.load(); }

    // ---- IOPCItemMgt (entry points)
    HRESULT AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors) override;
    HRESULT ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate, OPCITEMRESULT** ppValidationResults,
                          HRESULT** ppErrors) override;
    HRESULT RemoveItems(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;
    HRESULT SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors) override;
    HRESULT SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors) override;
    HRESULT SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors) override;
    HRESULT CreateEnumerator(REFIID riid, IUnknown** ppUnk) override;

    // ---- IConnectionPointContainer (entry points)
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
    HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;

    // ---- IOPCSyncIO2 (entry points)
    HRESULT Read(OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                 HRESULT** ppErrors) override;
    // Synchronous form. The overload with a transaction id and a cancel id further down is the
    // asynchronous one.
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors) override;
    HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues, WORD** ppwQualities,
                       FILETIME** ppftTimeStamps, HRESULT** ppErrors) override;
    HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors) override;

    // ---- IOPCAsyncIO3 (entry points)
    HRESULT Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                 HRESULT** ppErrors) override;
    HRESULT Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID, DWORD* pdwCancelID,
                  HRESULT** ppErrors) override;
    HRESULT Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID) override;
    HRESULT Cancel2(DWORD dwCancelID) override;
    HRESULT ClientSetEnable(BOOL bEnable) override;
    HRESULT GetEnable(BOOL* pbEnable) override;
    HRESULT ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID,
                       HRESULT** ppErrors) override;
    HRESULT WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                     DWORD* pdwCancelID, HRESULT** ppErrors) override;
    HRESULT RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID) override;

    // ---- IOPCItemDeadbandMgt (entry points)
    HRESULT SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband, HRESULT** ppErrors) override;
    HRESULT GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband, HRESULT** ppErrors) override;
    HRESULT ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors) override;

    // ---- IOPCGroupStateMgt2 (entry points)
    HRESULT GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias, FLOAT* pPercentDeadband,
                     DWORD* pLCID, OPCHANDLE* phClientGroup, OPCHANDLE* phServerGroup) override;
    HRESULT SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                     FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup) override;
    HRESULT ClientSetName(LPCWSTR szName) override;
    HRESULT CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk) override;
    HRESULT SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime) override;
    HRESULT GetKeepAlive(DWORD* pdwKeepAliveTime) override;

    // ---- IOPCInternalGroup
    HRESULT RegisterRequest(DWORD transactionID, DWORD cancelID, IUnknown* request) override;
    HRESULT AddPropertyItems(LPCWSTR itemID, DWORD count, const DWORD* propertyIDs, OPCITEMRESULT** results,
                             HRESULT** errors) override;
    HRESULT ReadCache(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                      OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities, VARIANT* values,
                      HRESULT* results) override;
    HRESULT CreateItemAttributesEnumerator(IUnknown** enumerator) override;
    // Answered by the runtime group, so it fails with E_FAIL while none is attached. The same
    // holds for the deadband and update rate getters and for the active, enable, handle and
    // deadband setters.
    HRESULT GetClientGroupHandle(OPCHANDLE* handle) override;
    HRESULT IsRemoved() override;
    HRESULT GetItemAt(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items, DWORD index,
                      OPCHANDLE* clientHandle, IOPCInternalGroupItem** item) override;
    HRESULT GetLocaleID(LCID* locale) override;
    HRESULT GetName(LPWSTR* name) override;
    HRESULT GetServer(IOPCInternalServer** server) override;
    HRESULT GetPercentDeadband(FLOAT* deadband) override;
    HRESULT GetRuntimeEngine(IOPCRuntime** runtime) override;
    // Kept in this object and not in the runtime group, so it can be read before Initialize and
    // after the link is closed. It is 0 until SetServerHandle is called.
    HRESULT GetServerHandle(OPCHANDLE* handle) override;
    HRESULT GetRuntimeGroup(IOPCInternalRuntimeGroup** runtimeGroup) override;
    HRESULT GetUpdateRate(DWORD* rateMs) override;
    HRESULT StoreEnable(BOOL enable) override;
    HRESULT UnregisterRequest(DWORD transactionID, DWORD cancelID) override;
    HRESULT FindItem(OPCHANDLE serverHandle, IOPCInternalGroupItem** item) override;
    HRESULT SetActive(BOOL active) override;
    HRESULT SetClientGroupHandle(OPCHANDLE handle) override;
    // TRUE cancels the requests and drops the items before the flag is set. FALSE only clears the
    // flag.
    HRESULT SetRemoved(BOOL removed) override;
    HRESULT SetLocaleID(LCID locale) override;
    HRESULT StoreName(LPCWSTR name) override;
    // A server opens the link, null closes it. The engine and both components must be set
    // beforehand: a missing engine is an error, while missing components mean that their settings
    // are not passed on.
    HRESULT Initialize(IOPCInternalServer* server) override;
    HRESULT SetPercentDeadband(FLOAT deadband) override;
    HRESULT SetServerHandle(OPCHANDLE handle) override;
    HRESULT SetTimeBias(LONG bias) override;
    HRESULT SetUpdateRate(DWORD rateMs) override;
    HRESULT AttachConfiguration(IOPCConfiguration* configuration) override;
    HRESULT IsAlwaysUpdateTimestamp() override;
    // Takes const handles, unlike the client's Read, and skips the trace. Both forms end in _Read.
    HRESULT Read(OPCDATASOURCE source, DWORD count, const OPCHANDLE* serverHandles, OPCITEMSTATE** itemValues,
                 HRESULT** errors) override;
    HRESULT RemoveItems(DWORD count, const OPCHANDLE* serverHandles, HRESULT** errors) override;
    // Stores the pointer without a reference, in contrast to the two component setters below,
    // which do count.
    HRESULT SetRuntimeEngine(IOPCRuntime* runtime) override;
    HRESULT ReportLastUpdateTime(const FILETIME* time) override;
    HRESULT IsAlwaysForceUpdate() override;
    HRESULT SetServerComponent(IOPCServerComponent* component) override;
    HRESULT SetDAComponent(IOPCDAComponent* component) override;
    HRESULT ReadMaxAgeItems(DWORD count, IOPCInternalGroupItem* const* items, const DWORD* maxAge, VARIANT** values,
                            WORD** qualities, FILETIME** timestamps, HRESULT** errors) override;
    HRESULT WriteVQTItems(DWORD count, const OPCHANDLE* serverHandles, const OPCITEMVQT* itemVQT,
                          HRESULT** errors) override;
    HRESULT RefreshMaxAgeItems(DWORD maxAge, DWORD* count, OPCHANDLE** clientHandles, VARIANT** values,
                               WORD** qualities, FILETIME** timestamps, HRESULT** errors) override;
    // Cuts the runtime group's clients off and detaches it from this group, but keeps
    // m_runtimeGroup set. Closing it in the engine is left to Initialize(nullptr) or FinalRelease.
    HRESULT DisconnectClients() override;

    // ---- IOPCItemSource (the runtime engine's device reads and writes resolve our handles):
    // handles[index] is a server handle of this group.
    HRESULT ResolveItem(DWORD count, const OPCHANDLE* handles, DWORD options, DWORD index, OPCHANDLE* clientHandle,
                        IOPCClientElement** element) override;
    HRESULT GetLocale(LCID* locale) override;

    // ---- Implementations behind the entry points
    virtual HRESULT _SetKeepAlive(DWORD dwKeepAliveTime, DWORD* pdwRevisedKeepAliveTime);
    // The implementations are virtual, so a derived class can change what a call does while the
    // entry point and its trace stay as they are. Code inside the group can call them directly
    // without adding a trace entry.
    virtual HRESULT _GetKeepAlive(DWORD* pdwKeepAliveTime);
    virtual HRESULT _AsyncIO3ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                                        DWORD* pdwCancelID, HRESULT** ppErrors);
    virtual HRESULT _ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, VARIANT** ppvValues,
                                WORD** ppwQualities, FILETIME** ppftTimeStamps, HRESULT** ppErrors);
    virtual HRESULT _AsyncIO3WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                                      DWORD* pdwCancelID, HRESULT** ppErrors);
    virtual HRESULT _WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, HRESULT** ppErrors);
    virtual HRESULT _RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID);
    virtual HRESULT _SetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT* pPercentDeadband, HRESULT** ppErrors);
    virtual HRESULT _GetItemDeadband(DWORD dwCount, OPCHANDLE* phServer, FLOAT** ppPercentDeadband, HRESULT** ppErrors);
    virtual HRESULT _ClearItemDeadband(DWORD dwCount, OPCHANDLE* phServer, HRESULT** ppErrors);
    virtual HRESULT _AddItems(DWORD dwCount, OPCITEMDEF* pItemArray, OPCITEMRESULT** ppAddResults, HRESULT** ppErrors);
    virtual HRESULT _Cancel2(DWORD dwCancelID);
    virtual HRESULT _CloneGroup(LPCWSTR szName, REFIID riid, IUnknown** ppUnk);
    virtual HRESULT _CreateEnumerator(REFIID riid, IUnknown** ppUnk);
    virtual HRESULT _EnumConnectionPoints(IEnumConnectionPoints** ppEnum);
    virtual HRESULT _FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP);
    virtual HRESULT _GetEnable(BOOL* pbEnable);
    virtual HRESULT _GetState(DWORD* pUpdateRate, BOOL* pActive, LPWSTR* ppName, LONG* pTimeBias,
                              FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup,
                              OPCHANDLE* phServerGroup);
    // The name carries the interface because _Read is already taken by the synchronous call. The
    // IOPCAsyncIO3 implementations are named in the same way.
    virtual HRESULT _AsyncIO2Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                                  HRESULT** ppErrors);
    // Takes const handles so that one body serves both callers, the client's entry point with its
    // plain pointer and the private form with its const one. _RemoveItems does the same.
    virtual HRESULT _Read(OPCDATASOURCE dwSource, DWORD dwCount, const OPCHANDLE* phServer, OPCITEMSTATE** ppItemValues,
                          HRESULT** ppErrors);
    virtual HRESULT _Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID);
    virtual HRESULT _RemoveItems(DWORD dwCount, const OPCHANDLE* phServer, HRESULT** ppErrors);
    virtual HRESULT _SetActiveState(DWORD dwCount, OPCHANDLE* phServer, BOOL bActive, HRESULT** ppErrors);
    virtual HRESULT _SetClientHandles(DWORD dwCount, OPCHANDLE* phServer, OPCHANDLE* phClient, HRESULT** ppErrors);
    virtual HRESULT _SetDatatypes(DWORD dwCount, OPCHANDLE* phServer, VARTYPE* pRequestedDatatypes, HRESULT** ppErrors);
    virtual HRESULT _SetEnable(BOOL bEnable);
    virtual HRESULT _SetName(LPCWSTR szName);
    virtual HRESULT _SetState(DWORD* pRequestedUpdateRate, DWORD* pRevisedUpdateRate, BOOL* pActive, LONG* pTimeBias,
                              FLOAT* pPercentDeadband, DWORD* pLCID, OPCHANDLE* phClientGroup);
    virtual HRESULT _ValidateItems(DWORD dwCount, OPCITEMDEF* pItemArray, BOOL bBlobUpdate,
                                   OPCITEMRESULT** ppValidationResults, HRESULT** ppErrors);
    virtual HRESULT _AsyncIO2Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                                   DWORD* pdwCancelID, HRESULT** ppErrors);
    virtual HRESULT _Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, HRESULT** ppErrors);
    // The caller must already hold m_itemCs, as the annotation states. A caller that also needs
    // m_stateCs has to take that one first.
    virtual HRESULT AddOneItem(BOOL add, const OPCITEMDEF* definition, LPCWSTR itemName, DWORD propertyID,
                               OPCITEMRESULT* result) ZRL_REQUIRES(m_itemCs);
    virtual HRESULT CreateGroupItem(IOPCInternalGroupItem** item);
    virtual HRESULT InitGroupItem(IOPCInternalGroupItem* item, LPCWSTR itemID, IOPCItemNode* node, DWORD propertyID,
                                  BOOL active, OPCHANDLE clientHandle, VARTYPE requestedType, VARTYPE* canonicalType,
                                  DWORD* accessRights);
    // Also needs m_itemCs held by the caller, so a batch can be removed under a single lock.
    virtual HRESULT RemoveOneItem(OPCHANDLE serverHandle) ZRL_REQUIRES(m_itemCs);

    HRESULT AddItemsCore(BOOL add, DWORD count, const OPCITEMDEF* definitions, OPCITEMRESULT** results,
                         HRESULT** errors);
    HRESULT ResolveAndAddItem(BOOL add, const OPCITEMDEF* definition, OPCITEMRESULT* result) ZRL_REQUIRES(m_itemCs);
    // SetRemoved calls this with m_stateCs held, which fits the lock order: the item lock may be
    // taken inside the state lock, not the other way round.
    HRESULT RemoveAllItems();
    HRESULT HasActiveItem();
    // Adds a copy of every item (access path, item ID, active state, client handle, requested
    // type) to another group in one AddItems call.
    HRESULT CopyItemsTo(IOPCItemMgt* target);

    static LONG GetLiveCount() noexcept;
    static LONG GetCreatedCount() noexcept;

    // For tests and diagnostics.
    size_t GetItemCount();

    // The request factories (each kind of asynchronous request, with one reference).
    virtual HRESULT CreateReadMaxAgeRequest(IOPCAsyncRequest** request);
    // Being virtual, the factories let a derived class supply its own request objects.
    // QueueMaxAgeOrVQTRequest receives one as a pointer to member, and a call through such a
    // pointer still reaches the override.
    virtual HRESULT CreateWriteVQTRequest(IOPCAsyncRequest** request);
    virtual HRESULT CreateRefreshMaxAgeRequest(IOPCAsyncRequest** request);
    virtual HRESULT CreateCancel2Request(IOPCAsyncRequest** request);
    virtual HRESULT CreateRead2Request(IOPCAsyncRequest** request);
    virtual HRESULT CreateRefresh2Request(IOPCAsyncRequest** request);
    virtual HRESULT CreateWrite2Request(IOPCAsyncRequest** request);

private:
    // The tear-offs act for the group under the same identity, so they are allowed at its private
    // members.
    friend class COPCAsyncIOTearOff;
    friend class COPCDataObjectTearOff;

    // A template, so each lambda is passed on with its own type and needs no std::function around
    // it. The server component is read without a lock. The group's own reference keeps it alive,
    // even for a client that calls after the server object has gone.
    template <class Implementation>
    HRESULT EntryWrapper(const char16_t* name, Implementation&& implementation)
    {
        return TracedEntry(m_serverComponent, name, std::forward<Implementation>(implementation));
    }
    void CountCall(DWORD index) noexcept;
    void AddToCounter(DWORD index, DWORD amount) noexcept;
    // Returns S_FALSE, not an error, when a request refuses to cancel, and still asks the others.
    HRESULT CancelAllRequests();
    // Asynchronous requests (OPCGroupAsyncIO.cpp).
    template <class Prepare>
    HRESULT QueueItemRequest(IOPCAsyncRequest* request, DWORD count, OPCHANDLE* serverHandles, VARIANT* values,
                             DWORD transactionID, DWORD* cancelID, HRESULT** errors, Prepare&& prepare);
    // Second appears in no parameter, so it cannot be deduced and callers have to name it. Prepare
    // is deduced from the argument as usual.
    template <class Second, class Prepare>
    HRESULT QueueMaxAgeOrVQTRequest(HRESULT (COPCGroup::*create)(IOPCAsyncRequest**), DWORD count,
                                    OPCHANDLE* serverHandles, DWORD transactionID, DWORD* cancelID, HRESULT** errors,
                                    Prepare&& prepare);
    HRESULT CheckRefreshable();
    // Takes the request's ids, hands out one of them (the transaction id for DA 1.0, else the
    // cancel id) and queues the request; the id goes back to 0 when queueing fails.
    static HRESULT RegisterAndExecute(IOPCAsyncRequest* request, DWORD* id, bool transactionID);
    // Reads resolved items from the devices through the runtime engine's readers; the arrays
    // hold one entry per item, values initialised.
    HRESULT ReadItemsFromDevice(const std::vector<zrl::ComPtr<IOPCInternalGroupItem>>& items, OPCHANDLE* clientHandles,
                                FILETIME* timestamps, WORD* qualities, VARIANT* values, HRESULT* results);
    HRESULT ReadCacheEntry(DWORD count, const OPCHANDLE* serverHandles, IOPCInternalGroupItem* const* items,
                           DWORD index, OPCHANDLE* clientHandle, FILETIME* timestamp, WORD* quality, VARIANT* value,
                           bool groupActive);
    // The two overloads differ in one level of pointer on errors, HRESULT** here and HRESULT*
    // below. The argument's type selects one, and a bare nullptr would be ambiguous.
    template <class PerItem>
    HRESULT ForEachItem(DWORD count, const OPCHANDLE* handles, HRESULT** errors, HRESULT unknownHandle,
                        PerItem&& perItem);
    template <class PerItem>
    HRESULT ForEachItem(DWORD count, const OPCHANDLE* handles, HRESULT* errors, HRESULT unknownHandle,
                        PerItem&& perItem);
    // Gives code that needs an interface pointer one definite base. The group inherits IUnknown
    // along several paths, so converting this straight to IUnknown would be ambiguous.
    IOPCInternalGroup* Self() noexcept { return this; }

    // Uses the same kCountGroup key that GetLiveCount and GetCreatedCount query.
    COPCInstanceCount<kCountGroup> m_instanceCount;
    // Not counted, so a group does not keep its server alive. It is valid only until
    // Initialize(nullptr) clears it, which the server must bring about before it goes. Outside
    // FinalRelease, read it under m_stateCs, and call AddRef before handing it out.
    IOPCInternalServer* m_server = nullptr;
    // Not counted either, and not cleared when the link is closed, so the engine has to outlive
    // the group's last CloseGroup.
    IOPCRuntime* m_runtime = nullptr;
    // This and m_daComponent are counted by hand: the setters add the reference, and the
    // destructor gives it back.
    IOPCServerComponent* m_serverComponent = nullptr;
    IOPCDAComponent* m_daComponent = nullptr;
    // Set by AttachConfiguration and released in FinalRelease. Closing the link with
    // Initialize(nullptr) leaves it in place.
    zrl::ComPtr<IOPCNameSpaceInternal> m_nameSpace;
    // The engine's handle of the runtime group and the runtime group's own interfaces.
    zrl::ComPtr<IOPCRuntimeGroup> m_engineGroup;
    // These pointers and m_engineGroup refer to one runtime group and are set and cleared together
    // under m_stateCs. Changing one alone would leave the group talking to two different runtime
    // groups.
    zrl::ComPtr<IOPCInternalRuntimeGroup> m_runtimeGroup;
    zrl::ComPtr<IDataObject> m_runtimeDataObject;
    // The source of the connection points that clients receive. While it is null, both connection
    // point calls fail.
    zrl::ComPtr<IConnectionPointContainer> m_runtimeConnectionPoints;
    std::u16string m_name;
    LONG m_timeBias = 0;
    LCID m_locale = 0;
    OPCHANDLE m_serverHandle = 0;
    // Written by SetRemoved under m_stateCs. It is atomic because IsRemoved and IsRemovedFlag read
    // it with no lock; code that acts on the group's links tests it with the lock held.
    std::atomic<bool> m_removed{false};
    // This and the next two hold their initial values until Initialize obtains others from the
    // server component. They stay as they are if there is no component or its query fails.
    BOOL m_alwaysForceUpdate = FALSE;
    BOOL m_alwaysUpdateTimestamp = TRUE;
    DWORD m_subscriptionMode = 1;
    // The outermost of the group's state, item and request locks. Initialize enters it again
    // through AttachConfiguration, so it has to allow repeated entry by one thread.
    CRITICAL_SECTION m_stateCs;

    // The group's items, each with a reference, in address order; found by address. A set of the
    // references alone: a map from the address to the reference took a larger node per item.
    struct ItemOrder
    {
        using is_transparent = void;
        // The Key overloads turn a raw pointer and a counted one into the same address. With
        // is_transparent above, m_items can be searched with a raw pointer, without building a
        // ComPtr and changing the item's reference count for a mere lookup.
        static IOPCInternalGroupItem* Key(IOPCInternalGroupItem* item) noexcept { return item; }
        static IOPCInternalGroupItem* Key(const zrl::ComPtr<IOPCInternalGroupItem>& item) noexcept
        {
            return item.Get();
        }
        // Uses std::less because it orders pointers to unrelated objects consistently, which the
        // built-in < does not promise. A set needs that total order to find its entries again.
        template <class A, class B>
        bool operator()(const A& a, const B& b) const noexcept
        {
            return std::less<IOPCInternalGroupItem*>()(Key(a), Key(b));
        }
    };
    // Iteration follows addresses, not the order in which items were added. One item object can be
    // present only once, since inserting the same address again changes nothing.
    std::set<zrl::ComPtr<IOPCInternalGroupItem>, ItemOrder> m_items ZRL_GUARDED_BY(m_itemCs);
    // Taken after m_stateCs when both are needed. No order is declared between this lock and
    // m_requestCs, so the two should not be nested.
    CRITICAL_SECTION m_itemCs ZRL_ACQUIRED_AFTER(m_stateCs);

    // Each pending request sits in both tables with a reference in each. A request with
    // transaction id 7 and cancel id 9 is under 7 here and under 9 in the next table, and it stays
    // alive until both entries are gone. Registering an id again replaces the entry filed under
    // it.
    std::map<DWORD, zrl::ComPtr<IOPCAsyncRequest>> m_requestsByTransaction ZRL_GUARDED_BY(m_requestCs);
    std::map<DWORD, zrl::ComPtr<IOPCAsyncRequest>> m_requestsByCancel ZRL_GUARDED_BY(m_requestCs);
    CRITICAL_SECTION m_requestCs ZRL_ACQUIRED_AFTER(m_stateCs);

    // The cached tear-offs (IOPCAsyncIO and IDataObject), made on the first request under their
    // lock and deleted with the group; they share the group's identity and reference count.
    CRITICAL_SECTION m_tearOffCs;
    // Plain pointers on purpose. The tear-offs count on the group, so a counted reference held
    // here would be the group holding itself, and its count could never reach 0.
    COPCAsyncIOTearOff* m_asyncIOTearOff = nullptr;
    COPCDataObjectTearOff* m_dataObjectTearOff = nullptr;

protected:
    // The interface of a cached tear-off with a reference on the group; E_NOINTERFACE for
    // another id.
    HRESULT QueryTearOff(REFIID riid, void** ppv) noexcept;
};

// Once the server has removed the group, every QueryInterface fails with E_FAIL.
class COPCGroupObject : public COPCGroup
{
public:
    HRESULT InternalQueryInterface(REFIID riid, void** ppv) noexcept
    {
        // Tested before anything else, so a removed group refuses the tear-off interfaces as well.
        // The output is cleared if there is one, and the result is E_FAIL, which a caller can tell
        // from the E_NOINTERFACE of an unsupported interface. Pointers obtained earlier are not
        // affected.
        if (IsRemovedFlag()) {
            if (ppv != nullptr)
                *ppv = nullptr;
            return E_FAIL;
        }
        // These two ids are not in the interface map, so they have to be caught before the map is
        // asked.
        if (riid == IOPCAsyncIO::kIID || riid == IDataObject::kIID)
            return QueryTearOff(riid, ppv);
        return COPCGroup::InternalQueryInterface(riid, ppv);
    }
};

// A new group as its private interface.
HRESULT CreateGroupInstance(IOPCInternalGroup** group);
