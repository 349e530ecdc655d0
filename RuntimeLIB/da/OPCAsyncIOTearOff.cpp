/*
 * Serves the group's DA 1.0 asynchronous calls by turning a read, write or refresh into a request
 * object and queuing it. An entry point passes through the group's EntryWrapper to the method of
 * the same name with an underscore, which counts the call, takes the group's locks and creates the
 * request. Read and write share QueueItems; a refresh carries no item list and is set up in place.
 * Cancel creates nothing: it finds the request by transaction id in the group's table and leaves
 * the decision to the request.
 */
#include "RuntimeLIB/da/OPCAsyncIOTearOff.h"

#include "RuntimeLIB/da/OPCGroup.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"

namespace {

// Ids for CountCall. The implementations count on entry, before their locks and checks, so refused
// calls are counted too.
enum : DWORD
{
    kStatRead = 61,
    kStatWrite = 62,
    kStatRefresh = 63,
    kStatCancel = 64,
};

} // namespace

// IUnknown goes to the group, so a query for it made here gives the same pointer as one made on
// the group, as COM identity demands. The cast names one interface as the path there.
HRESULT COPCAsyncIOTearOff::QueryInterface(REFIID riid, void** ppv)
{
    return static_cast<IOPCItemMgt*>(m_group)->QueryInterface(riid, ppv);
}

ULONG COPCAsyncIOTearOff::AddRef()
{
    return static_cast<IOPCItemMgt*>(m_group)->AddRef();
}

// The group owns this object, so the last Release made here can destroy it together with the
// group; no member may be touched after the call.
ULONG COPCAsyncIOTearOff::Release()
{
    return static_cast<IOPCItemMgt*>(m_group)->Release();
}

// ---- Entry points ---------------------------------------------------------------------------------

HRESULT COPCAsyncIOTearOff::Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                 DWORD* pTransactionID, HRESULT** ppErrors)
{
    // The body captures the arguments by reference, so it may run only while this call is on the
    // stack.
    return m_group->EntryWrapper(u"IOPCAsyncIO::Read", [&] {
        return _Read(dwConnection, dwSource, dwCount, phServer, pTransactionID, ppErrors);
    });
}

HRESULT COPCAsyncIOTearOff::Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                  DWORD* pTransactionID, HRESULT** ppErrors)
{
    return m_group->EntryWrapper(u"IOPCAsyncIO::Write", [&] {
        return _Write(dwConnection, dwCount, phServer, pItemValues, pTransactionID, ppErrors);
    });
}

HRESULT COPCAsyncIOTearOff::Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID)
{
    return m_group->EntryWrapper(u"IOPCAsyncIO::Refresh",
                                 [&] { return _Refresh(dwConnection, dwSource, pTransactionID); });
}

HRESULT COPCAsyncIOTearOff::Cancel(DWORD dwTransactionID)
{
    return m_group->EntryWrapper(u"IOPCAsyncIO::Cancel", [&] { return _Cancel(dwTransactionID); });
}

// ---- Request creators -----------------------------------------------------------------------------

HRESULT COPCAsyncIOTearOff::CreateRead1Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Read1, request);
}

HRESULT COPCAsyncIOTearOff::CreateRefresh1Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Refresh1, request);
}

HRESULT COPCAsyncIOTearOff::CreateWrite1Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Write1, request);
}

// ---- Implementations ------------------------------------------------------------------------------

// Items that the group does not accept are left out of the request, which is queued all the same
// (its stream then carries the accepted items, or none); the call answers S_FALSE for them, as
// DA 1.0 clients expect.
HRESULT COPCAsyncIOTearOff::QueueItems(IOPCAsyncRequest* request, DWORD connection, const DWORD* source, DWORD count,
                                       OPCHANDLE* serverHandles, VARIANT* values, DWORD* transactionID,
                                       HRESULT** errors)
{
    // AttachGroup comes first because SetConnection and SetItems work through the links it stores
    // and answer E_FAIL without them.
    HRESULT hr = request->AttachGroup(m_group->Self());
    if (SUCCEEDED(hr))
        hr = request->SetConnection(connection);
    if (SUCCEEDED(hr) && source != nullptr)
        hr = request->SetSource(*source);
    if (FAILED(hr))
        return hr;
    // Tested only now, so a bad connection or source is reported ahead of a null transaction id
    // pointer.
    if (transactionID == nullptr)
        return E_INVALIDARG;
    DWORD accepted = 0;
    // A call that fails after the client's result array was made hands back none.
    zrl::TaskMemPtr<HRESULT> results;
    // A null errors goes on as null and makes SetItems answer E_INVALIDARG, so the store through
    // errors below is reached only with a real pointer. The accepted count is not read here, but
    // SetItems insists on a place for it.
    const HRESULT items =
        request->SetItems(count, serverHandles, values, errors != nullptr ? results.put() : nullptr, &accepted);
    if (FAILED(items))
        return items;
    // Queued even when items is S_FALSE. With three handles of which the second is unknown, two
    // items go into the request, the client's array holds a failure at index 1, and the call
    // returns S_FALSE once queuing has succeeded.
    hr = COPCGroup::RegisterAndExecute(request, transactionID, true);
    if (FAILED(hr))
        return hr;
    *errors = results.release();
    return items;
}

HRESULT COPCAsyncIOTearOff::_Read(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD dwCount, OPCHANDLE* phServer,
                                  DWORD* pTransactionID, HRESULT** ppErrors)
{
    m_group->CountCall(kStatRead);
    // The state lock comes before the item lock here, in _Write and in _Refresh; taking them the
    // other way round could deadlock. Both stay held until the request is queued.
    zrl::CriticalSectionLock stateLock(m_group->m_stateCs);
    zrl::CriticalSectionLock itemLock(m_group->m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (pTransactionID != nullptr)
        *pTransactionID = 0;
    if (m_group->m_removed.load())
        return E_FAIL;
    zrl::ComPtr<IOPCAsyncRequest> request;
    const HRESULT hr = CreateRead1Request(&request);
    if (FAILED(hr))
        return hr;
    const DWORD source = static_cast<DWORD>(dwSource);
    return QueueItems(request.Get(), dwConnection, &source, dwCount, phServer, nullptr, pTransactionID, ppErrors);
}

HRESULT COPCAsyncIOTearOff::_Write(DWORD dwConnection, DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues,
                                   DWORD* pTransactionID, HRESULT** ppErrors)
{
    m_group->CountCall(kStatWrite);
    zrl::CriticalSectionLock stateLock(m_group->m_stateCs);
    zrl::CriticalSectionLock itemLock(m_group->m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (pTransactionID != nullptr)
        *pTransactionID = 0;
    if (m_group->m_removed.load())
        return E_FAIL;
    // SetItems takes a null value array to mean a read, so a write without values has to be
    // stopped here.
    if (pItemValues == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAsyncRequest> request;
    const HRESULT hr = CreateWrite1Request(&request);
    if (FAILED(hr))
        return hr;
    return QueueItems(request.Get(), dwConnection, nullptr, dwCount, phServer, pItemValues, pTransactionID, ppErrors);
}

HRESULT COPCAsyncIOTearOff::_Refresh(DWORD dwConnection, OPCDATASOURCE dwSource, DWORD* pTransactionID)
{
    m_group->CountCall(kStatRefresh);
    zrl::CriticalSectionLock stateLock(m_group->m_stateCs);
    zrl::CriticalSectionLock itemLock(m_group->m_itemCs);
    if (pTransactionID != nullptr)
        *pTransactionID = 0;
    // CheckRefreshable stands where read and write test m_removed, and its answer comes ahead of
    // the null check on pTransactionID.
    HRESULT hr = m_group->CheckRefreshable();
    if (FAILED(hr))
        return hr;
    if (pTransactionID == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAsyncRequest> request;
    hr = CreateRefresh1Request(&request);
    if (SUCCEEDED(hr))
        hr = request->AttachGroup(m_group->Self());
    if (SUCCEEDED(hr))
        hr = request->SetConnection(dwConnection);
    if (SUCCEEDED(hr))
        hr = request->SetSource(static_cast<DWORD>(dwSource));
    if (FAILED(hr))
        return hr;
    return COPCGroup::RegisterAndExecute(request.Get(), pTransactionID, true);
}

// A request found in the table is cancelled only if its task has not started; a cancelled DA 1.0
// request sends nothing.
HRESULT COPCAsyncIOTearOff::_Cancel(DWORD dwTransactionID)
{
    m_group->CountCall(kStatCancel);
    zrl::CriticalSectionLock stateLock(m_group->m_stateCs);
    if (m_group->m_removed.load())
        return E_FAIL;
    zrl::ComPtr<IOPCAsyncRequest> target;
    {
        zrl::CriticalSectionLock requestLock(m_group->m_requestCs);
        auto it = m_group->m_requestsByTransaction.find(dwTransactionID);
        if (it == m_group->m_requestsByTransaction.end())
            return E_FAIL;
        // This reference keeps the request alive once the request lock is left. Its Cancel calls
        // back into the group to take the request out of the tables.
        target = it->second;
    }
    return target->Cancel();
}
