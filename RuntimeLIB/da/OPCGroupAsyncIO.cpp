// The group's asynchronous I/O of DA 2.0 and 3.0: each read, write and refresh becomes one
// request that is queued on the second scheduler and completes through the client's
// IOPCDataCallback (called by the runtime group on a worker thread); Cancel2, the enable flag
// and the refresh with a maximum age that the requests run.
#include "RuntimeLIB/da/OPCGroup.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"

#include <new>
#include <vector>

namespace {

// Numbers that the entry points below pass to CountCall. The values are fixed and not contiguous
// (79 is followed by 94), so a new entry needs an explicit value of its own.
enum : DWORD
{
    kStatAsyncRead = 74,
    kStatAsyncWrite = 75,
    kStatRefresh2 = 76,
    kStatCancel2 = 77,
    kStatSetEnable = 78,
    kStatGetEnable = 79,
    kStatAsyncReadMaxAge = 94,
    kStatAsyncWriteVQT = 95,
    kStatRefreshMaxAge = 96,
};

} // namespace

// Last step of the item requests and both refreshes. Each step depends on the one before: the
// request is registered, its id is written to the caller's variable, and only then is it executed.
// The callers in this document all pass false and so receive the cancel id; true would give the
// transaction id instead.
HRESULT COPCGroup::RegisterAndExecute(IOPCAsyncRequest* request, DWORD* id, bool transactionID)
{
    HRESULT hr = request->Register();
    if (FAILED(hr))
        return hr;
    // The id is fetched before Execute because the request can run on another thread as soon as it
    // is queued. Reading it afterwards would race with the request's completion.
    hr = transactionID ? request->GetTransactionID(id) : request->GetCancelID(id);
    // Without an id the client could never name this request, so the registration is taken back
    // and nothing is queued.
    if (FAILED(hr)) {
        request->Unregister();
        return hr;
    }
    hr = request->Execute();
    // The id was already written above. It goes back to 0 so that a failed call does not leave the
    // client with an id for a request that was not queued.
    if (FAILED(hr))
        *id = 0;
    return hr;
}

// ---- Request factories --------------------------------------------------------------------------

HRESULT COPCGroup::CreateReadMaxAgeRequest(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::ReadMaxAge, request);
}

// The created object must also offer IOPCAsyncRequestWriteVQT, through which the values reach it;
// SetItems gets no values for this kind.
HRESULT COPCGroup::CreateWriteVQTRequest(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::WriteVQT, request);
}

// _RefreshMaxAge queries the result for IOPCAsyncRequestRefreshMaxAge and fails if that interface
// is absent.
HRESULT COPCGroup::CreateRefreshMaxAgeRequest(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::RefreshMaxAge, request);
}

// Unlike the other kinds, this request acts on another request, which _Cancel2 hands over with
// SetTarget.
HRESULT COPCGroup::CreateCancel2Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Cancel2, request);
}

HRESULT COPCGroup::CreateRead2Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Read2, request);
}

HRESULT COPCGroup::CreateRefresh2Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Refresh2, request);
}

HRESULT COPCGroup::CreateWrite2Request(IOPCAsyncRequest** request)
{
    return CreateAsyncRequest(OPCAsyncRequestKind::Write2, request);
}

// ---- Requests with items --------------------------------------------------------------------------

// The common sequence of the item requests: attach, transaction id, callback check, items, the
// kind's own preparation, register and queue. With no item accepted nothing is queued and the
// items' answer (S_FALSE) is returned.
template <class Prepare>
HRESULT COPCGroup::QueueItemRequest(IOPCAsyncRequest* request, DWORD count, OPCHANDLE* serverHandles, VARIANT* values,
                                    DWORD transactionID, DWORD* cancelID, HRESULT** errors, Prepare&& prepare)
{
    // The group is attached and the callback checked before any item is looked at, so a call that
    // stops here has produced no per-item results.
    HRESULT hr = request->AttachGroup(Self());
    if (SUCCEEDED(hr))
        hr = request->SetClientTransactionID(transactionID);
    if (SUCCEEDED(hr))
        hr = request->CheckCallback();
    if (FAILED(hr))
        return hr;
    DWORD accepted = 0;
    // A call that fails after the client's result array was made hands back none.
    zrl::TaskMemPtr<HRESULT> results;
    // The answer is kept apart from hr because a success code other than S_OK has to survive the
    // later steps and be returned at the end.
    const HRESULT items =
        request->SetItems(count, serverHandles, values, errors != nullptr ? results.put() : nullptr, &accepted);
    if (FAILED(items))
        return items;
    // Runs before the request is queued, since a running request needs its arguments complete. It
    // is called even when no item was accepted, and it gets the per-item results of SetItems, or
    // null if the caller gave no place for them.
    hr = prepare(results.get());
    if (FAILED(hr))
        return hr;
    // With 3 handles of which 2 are accepted, the request is queued and the client gets a cancel
    // id together with 3 results. With 0 accepted, this block is skipped, the cancel id stays at
    // the 0 set by the caller, and the result array is still handed over.
    if (accepted != 0) {
        hr = RegisterAndExecute(request, cancelID, false);
        if (FAILED(hr))
            return hr;
    }
    *errors = results.release();
    return items;
}

HRESULT COPCGroup::_AsyncIO2Read(DWORD dwCount, OPCHANDLE* phServer, DWORD dwTransactionID, DWORD* pdwCancelID,
                                 HRESULT** ppErrors)
{
    CountCall(kStatAsyncRead);
    // Where both locks are taken in this code, the state lock comes first and the item lock
    // second. Keep that order, as the reverse could deadlock against another thread.
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    // The out parameters are cleared before the first check, so every early return leaves a null
    // result array and a cancel id of 0.
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (pdwCancelID != nullptr)
        *pdwCancelID = 0;
    if (m_removed.load())
        return E_FAIL;
    if (dwCount == 0 || pdwCancelID == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAsyncRequest> request;
    const HRESULT hr = CreateRead2Request(&request);
    if (FAILED(hr))
        return hr;
    // The read needs nothing beyond its handles, so there are no values and the preparation step
    // only reports success.
    return QueueItemRequest(request.Get(), dwCount, phServer, nullptr, dwTransactionID, pdwCancelID, ppErrors,
                            [](HRESULT*) { return S_OK; });
}

HRESULT COPCGroup::_AsyncIO2Write(DWORD dwCount, OPCHANDLE* phServer, VARIANT* pItemValues, DWORD dwTransactionID,
                                  DWORD* pdwCancelID, HRESULT** ppErrors)
{
    CountCall(kStatAsyncWrite);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (ppErrors != nullptr)
        *ppErrors = nullptr;
    if (pdwCancelID != nullptr)
        *pdwCancelID = 0;
    if (m_removed.load())
        return E_FAIL;
    // The removed check above comes first, so a removed group answers E_FAIL even when the
    // arguments are bad as well.
    if (dwCount == 0 || pItemValues == nullptr || pdwCancelID == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCAsyncRequest> request;
    const HRESULT hr = CreateWrite2Request(&request);
    if (FAILED(hr))
        return hr;
    // The values travel with the handles through SetItems, which leaves the preparation step
    // nothing to do.
    return QueueItemRequest(request.Get(), dwCount, phServer, pItemValues, dwTransactionID, pdwCancelID, ppErrors,
                            [](HRESULT*) { return S_OK; });
}

// The DA 3.0 item requests take no group lock while they are prepared: the request takes the
// group's locks when it runs. `prepare` gives the request its per-item arguments through the
// kind's second interface.
template <class Second, class Prepare>
HRESULT COPCGroup::QueueMaxAgeOrVQTRequest(HRESULT (COPCGroup::*create)(IOPCAsyncRequest**), DWORD count,
                                           OPCHANDLE* serverHandles, DWORD transactionID, DWORD* cancelID,
                                           HRESULT** errors, Prepare&& prepare)
{
    if (errors != nullptr)
        *errors = nullptr;
    if (cancelID == nullptr)
        return E_INVALIDARG;
    *cancelID = 0;
    {
        // The state lock covers only this check and is released at the end of the block. The group
        // may therefore be removed while the request is still being prepared.
        zrl::CriticalSectionLock stateLock(m_stateCs);
        if (m_removed.load())
            return E_FAIL;
    }
    zrl::ComPtr<IOPCAsyncRequest> request;
    HRESULT hr = (this->*create)(&request);
    if (FAILED(hr))
        return hr;
    // Second view of the same request object. It stays alive until QueueItemRequest returns, and
    // the lambda below runs within that call, so capturing it by reference is sound.
    zrl::ComPtr<Second> second;
    hr = request.As(second);
    if (FAILED(hr))
        return hr;
    return QueueItemRequest(request.Get(), count, serverHandles, nullptr, transactionID, cancelID, errors,
                            [&](HRESULT* results) { return prepare(second.Get(), results); });
}

HRESULT COPCGroup::_AsyncIO3ReadMaxAge(DWORD dwCount, OPCHANDLE* phServer, DWORD* pdwMaxAge, DWORD dwTransactionID,
                                       DWORD* pdwCancelID, HRESULT** ppErrors)
{
    CountCall(kStatAsyncReadMaxAge);
    return QueueMaxAgeOrVQTRequest<IOPCAsyncRequestReadMaxAge>(
        &COPCGroup::CreateReadMaxAgeRequest, dwCount, phServer, dwTransactionID, pdwCancelID, ppErrors,
        [&](IOPCAsyncRequestReadMaxAge* request, HRESULT* results) {
            // The ages are matched to the items with the help of the results, which show what
            // SetItems decided for each handle.
            return request->SetMaxAges(dwCount, results, pdwMaxAge);
        });
}

HRESULT COPCGroup::_AsyncIO3WriteVQT(DWORD dwCount, OPCHANDLE* phServer, OPCITEMVQT* pItemVQT, DWORD dwTransactionID,
                                     DWORD* pdwCancelID, HRESULT** ppErrors)
{
    CountCall(kStatAsyncWriteVQT);
    return QueueMaxAgeOrVQTRequest<IOPCAsyncRequestWriteVQT>(&COPCGroup::CreateWriteVQTRequest, dwCount, phServer,
                                                             dwTransactionID, pdwCancelID, ppErrors,
                                                             [&](IOPCAsyncRequestWriteVQT* request, HRESULT* results) {
                                                                 return request->SetVQTs(dwCount, results, pItemVQT);
                                                             });
}

// ---- Refreshes --------------------------------------------------------------------------------------

// An active group with an active item (state lock held): S_OK, else E_FAIL or the question's
// failure.
HRESULT COPCGroup::CheckRefreshable()
{
    if (m_removed.load() || !m_runtimeGroup)
        return E_FAIL;
    HRESULT hr = m_runtimeGroup->IsActive();
    // IsActive and HasActiveItem can answer with a success code other than S_OK, such as S_FALSE,
    // to mean no. That is turned into E_FAIL here, because the callers test with FAILED and would
    // otherwise take a no for a yes.
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_FAIL;
    hr = HasActiveItem();
    if (hr != S_OK)
        return FAILED(hr) ? hr : E_FAIL;
    return S_OK;
}

HRESULT COPCGroup::_Refresh2(OPCDATASOURCE dwSource, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    CountCall(kStatRefresh2);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (pdwCancelID == nullptr)
        return E_INVALIDARG;
    *pdwCancelID = 0;
    // A failure code from the group's own questions reaches the client unchanged here, whereas
    // _RefreshMaxAge reduces every such failure to E_FAIL.
    HRESULT hr = CheckRefreshable();
    if (FAILED(hr))
        return hr;
    zrl::ComPtr<IOPCAsyncRequest> request;
    hr = CreateRefresh2Request(&request);
    if (SUCCEEDED(hr))
        hr = request->AttachGroup(Self());
    if (SUCCEEDED(hr))
        hr = request->SetClientTransactionID(dwTransactionID);
    if (SUCCEEDED(hr))
        hr = request->CheckCallback();
    // The source must be set before the request is queued, as must the transaction id. From the
    // first failing step on, the remaining ones are skipped and the request is released with its
    // pointer.
    if (SUCCEEDED(hr))
        hr = request->SetSource(static_cast<DWORD>(dwSource));
    if (FAILED(hr))
        return hr;
    return RegisterAndExecute(request.Get(), pdwCancelID, false);
}

HRESULT COPCGroup::_RefreshMaxAge(DWORD dwMaxAge, DWORD dwTransactionID, DWORD* pdwCancelID)
{
    CountCall(kStatRefreshMaxAge);
    if (pdwCancelID == nullptr)
        return E_INVALIDARG;
    *pdwCancelID = 0;
    {
        // Only the check runs under the state lock; the request is built and queued after it has
        // been released.
        zrl::CriticalSectionLock stateLock(m_stateCs);
        if (FAILED(CheckRefreshable()))
            return E_FAIL;
    }
    zrl::ComPtr<IOPCAsyncRequest> request;
    zrl::ComPtr<IOPCAsyncRequestRefreshMaxAge> maxAge;
    HRESULT hr = CreateRefreshMaxAgeRequest(&request);
    if (SUCCEEDED(hr))
        hr = request.As(maxAge);
    if (SUCCEEDED(hr))
        hr = request->AttachGroup(Self());
    if (SUCCEEDED(hr))
        hr = request->SetClientTransactionID(dwTransactionID);
    if (SUCCEEDED(hr))
        hr = request->CheckCallback();
    // The age goes in through the second interface, while the other settings use the common one.
    // Both pointers refer to the same request.
    if (SUCCEEDED(hr))
        hr = maxAge->SetMaxAge(dwMaxAge);
    if (FAILED(hr))
        return hr;
    return RegisterAndExecute(request.Get(), pdwCancelID, false);
}

// Every active item: fresh ones from their value records first, the others after them from the
// devices (in the group's order each).
HRESULT COPCGroup::RefreshMaxAgeItems(DWORD maxAge, DWORD* count, OPCHANDLE** clientHandles, VARIANT** values,
                                      WORD** qualities, FILETIME** timestamps, HRESULT** errors)
{
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    zrl::CriticalSectionLock itemLock(m_itemCs);
    if (count == nullptr || clientHandles == nullptr || values == nullptr || qualities == nullptr ||
        timestamps == nullptr || errors == nullptr)
        return E_INVALIDARG;
    *count = 0;
    *clientHandles = nullptr;
    *values = nullptr;
    *qualities = nullptr;
    *timestamps = nullptr;
    *errors = nullptr;

    // Room for every item, active or not. Fresh and put-aside items together never exceed this
    // number, so neither the loop nor the device read can run past the arrays.
    const DWORD capacity = static_cast<DWORD>(m_items.size());
    zrl::TaskMemPtr<OPCHANDLE> outHandles;
    zrl::TaskMemArray<VARIANT> outValues;
    zrl::TaskMemPtr<WORD> outQualities;
    zrl::TaskMemPtr<FILETIME> outTimestamps;
    zrl::TaskMemPtr<HRESULT> outErrors;
    if (!outHandles.allocate(capacity) || !outValues.allocate(capacity) || !outQualities.allocate(capacity) ||
        !outTimestamps.allocate(capacity) || !outErrors.allocate(capacity))
        return CountOutOfMemory(E_OUTOFMEMORY);
    // Every slot starts out as bad and failed, so a slot that is never filled cannot pass for a
    // good value.
    for (DWORD i = 0; i < capacity; ++i) {
        outQualities[i] = OPC_QUALITY_BAD;
        outErrors[i] = E_FAIL;
    }

    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> deviceItems;
    HRESULT hr = S_OK;
    // Taken once, so that all items are measured against the same moment however long the loop
    // takes.
    const FILETIME now = GetCurrentFileTime();
    DWORD filled = 0;
    try {
        deviceItems.reserve(capacity);
        for (const auto& item : m_items) {
            if (item->IsActive() != S_OK)
                continue;
            OPCHANDLE clientHandle = 0;
            item->GetClientHandle(&clientHandle);
            hr = item->ReadIfFresh(now, maxAge, &outValues[filled], &outQualities[filled], &outTimestamps[filled],
                                   &outErrors[filled]);
            // One failing item ends the whole call. The out parameters are still null and the
            // count 0, so the caller never sees a partial result.
            if (FAILED(hr))
                return hr;
            // Only S_OK means the record was fresh enough. The slot is then kept and filled moves
            // on; any other success sends the item to the device read.
            if (hr == S_OK) {
                outHandles[filled++] = clientHandle;
            } else {
                // The slot is about to be reused by the next fresh item or by the device read, so
                // whatever the attempt left there is released and the starting state restored.
                VariantClear(&outValues[filled]);
                outQualities[filled] = OPC_QUALITY_BAD;
                outTimestamps[filled] = FILETIME{};
                outErrors[filled] = E_FAIL;
                deviceItems.emplace_back(item);
            }
        }
    } catch (const std::bad_alloc&) {
        // The vector may throw when it reserves or grows; the exception ends here and becomes a
        // return code.
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    const DWORD n = static_cast<DWORD>(deviceItems.size());
    // The device results go directly behind the fresh ones, which is why each array is passed with
    // an offset of filled. The client handles of these items are not stored in the loop, so this
    // call has to supply them too.
    if (n != 0) {
        // Held under the group's locks like any device read of the group (the delivery through
        // the nodes takes none of them).
        hr = ReadItemsFromDevice(deviceItems, outHandles.get() + filled, outTimestamps.get() + filled,
                                 outQualities.get() + filled, outValues.get() + filled, outErrors.get() + filled);
        if (FAILED(hr))
            return hr;
        filled += n;
    }
    *count = filled;
    *clientHandles = outHandles.release();
    *values = outValues.release();
    *qualities = outQualities.release();
    *timestamps = outTimestamps.release();
    *errors = outErrors.release();
    return S_OK;
}

// ---- Cancel2 and the enable flag ------------------------------------------------------------------

HRESULT COPCGroup::_Cancel2(DWORD dwCancelID)
{
    CountCall(kStatCancel2);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load())
        return E_FAIL;
    zrl::ComPtr<IOPCAsyncRequest> target;
    {
        // The request lock is held just for the lookup. The counted pointer keeps the target alive
        // afterwards, even if it finishes and leaves the map in the meantime.
        zrl::CriticalSectionLock requestLock(m_requestCs);
        auto it = m_requestsByCancel.find(dwCancelID);
        // An id that is not in the map, whether never issued or no longer registered, gives
        // E_FAIL.
        if (it == m_requestsByCancel.end())
            return E_FAIL;
        target = it->second;
    }
    zrl::ComPtr<IOPCAsyncRequest> request;
    HRESULT hr = CreateCancel2Request(&request);
    if (SUCCEEDED(hr))
        hr = request->AttachGroup(Self());
    if (SUCCEEDED(hr))
        hr = request->SetTarget(target.Get());
    if (SUCCEEDED(hr))
        hr = request->Register();
    if (FAILED(hr))
        return hr;
    // The cancel is itself a request, so success here means that it was accepted for execution,
    // not that the target has already stopped.
    return request->Execute();
}

HRESULT COPCGroup::_SetEnable(BOOL bEnable)
{
    CountCall(kStatSetEnable);
    zrl::CriticalSectionLock stateLock(m_stateCs);
    if (m_removed.load() || !m_runtimeGroup)
        return E_FAIL;
    const HRESULT connected = m_runtimeGroup->HasCallbackConnection();
    if (FAILED(connected))
        return connected;
    // The flag governs callbacks, so without a connected callback the client gets
    // CONNECT_E_NOCONNECTION and the flag stays untouched. The state lock is held through the
    // change.
    if (connected != S_OK)
        return CONNECT_E_NOCONNECTION;
    return m_runtimeGroup->SetEnable(bEnable);
}

HRESULT COPCGroup::_GetEnable(BOOL* pbEnable)
{
    CountCall(kStatGetEnable);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    {
        zrl::CriticalSectionLock stateLock(m_stateCs);
        if (m_removed.load() || !m_runtimeGroup)
            return E_FAIL;
        // The copy holds its own reference, so the runtime group can be questioned after the lock
        // is released even if the member is cleared meanwhile.
        runtimeGroup = m_runtimeGroup;
    }
    // Checked after the group's state, so a removed group answers E_FAIL even for a null pointer.
    if (pbEnable == nullptr)
        return E_INVALIDARG;
    const HRESULT connected = runtimeGroup->HasCallbackConnection();
    if (FAILED(connected))
        return connected;
    if (connected != S_OK)
        return CONNECT_E_NOCONNECTION;
    return runtimeGroup->GetEnable(pbEnable);
}
