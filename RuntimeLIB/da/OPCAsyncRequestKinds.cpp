/*
 * Creates the request object for a kind and carries out that kind's work when its queued task
 * runs. PerformKind takes the links and a work snapshot, gives up with E_FAIL when a link it needs
 * is missing, makes its calls without the request lock, and ends by handing the outcome to the
 * runtime group. The DA 1.0 and 2.0 reads and writes fill the arrays held by the base class and
 * send a completion even when the engine call fails. The DA 3.0 kinds own the arrays the group
 * hands back and send nothing when the group call fails. SetMaxAges and SetVQTs pack their
 * argument by accepted count, so SetItems must come first.
 */
#include "RuntimeLIB/da/OPCAsyncRequestKinds.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/alloc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_taskmem.h"

#include <utility>

namespace {

// The test for 0 comes first, so an advise without a format cannot match even if a format getter
// were to return 0.
bool IsDataFormat(CLIPFORMAT format)
{
    return format != 0 && (format == GetStreamFormatData() || format == GetStreamFormatDataTime());
}

// Writes *request only on success; the caller has already set it to null for the failure path. The
// cast to IOPCAsyncRequest matters because the DA 3.0 kinds have several interface bases at
// different offsets.
template <class Kind>
HRESULT Make(IOPCAsyncRequest** request)
{
    zrl::ComObject<Kind>* object = nullptr;
    const HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    *request = static_cast<IOPCAsyncRequest*>(object);
    return S_OK;
}

} // namespace

HRESULT CreateAsyncRequest(OPCAsyncRequestKind kind, IOPCAsyncRequest** request)
{
    if (request == nullptr)
        return E_INVALIDARG;
    *request = nullptr;
    switch (kind) {
    case OPCAsyncRequestKind::Read1:
        return Make<COPCAsyncRequestRead1>(request);
    case OPCAsyncRequestKind::Refresh1:
        return Make<COPCAsyncRequestRefresh1>(request);
    case OPCAsyncRequestKind::Write1:
        return Make<COPCAsyncRequestWrite1>(request);
    case OPCAsyncRequestKind::Cancel2:
        return Make<COPCAsyncRequestCancel2>(request);
    case OPCAsyncRequestKind::Read2:
        return Make<COPCAsyncRequestRead2>(request);
    case OPCAsyncRequestKind::Refresh2:
        return Make<COPCAsyncRequestRefresh2>(request);
    case OPCAsyncRequestKind::Write2:
        return Make<COPCAsyncRequestWrite2>(request);
    case OPCAsyncRequestKind::ReadMaxAge:
        return Make<COPCAsyncRequestReadMaxAge>(request);
    case OPCAsyncRequestKind::WriteVQT:
        return Make<COPCAsyncRequestWriteVQT>(request);
    case OPCAsyncRequestKind::RefreshMaxAge:
        return Make<COPCAsyncRequestRefreshMaxAge>(request);
    }
    // Reached only by a value outside the enumeration, since each kind returns from the switch;
    // *request is null then.
    return E_INVALIDARG;
}

// ---- DA 1.0 -----------------------------------------------------------------------------------

HRESULT COPCAsyncRequestRead1::IsFormatAccepted(CLIPFORMAT format)
{
    return IsDataFormat(format) ? S_OK : S_FALSE;
}

HRESULT COPCAsyncRequestRead1::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    HRESULT hr = S_OK;
    // With no accepted item the read is skipped, and an empty completion with S_OK is still sent.
    if (accepted != 0) {
        // The cache is read through the group by item pointer. Any other source, also the initial
        // 0, goes to the device through the engine, which gets this request as the item source for
        // resolving positions.
        if (work.source == kDataSourceCache)
            hr = links.group->ReadCache(accepted, nullptr, work.items, work.clientHandlesByPosition, work.timestamps,
                                        work.qualities, work.readValues, work.results);
        else
            hr = links.runtime->ReadDevice(this, accepted, work.serverHandles, 0, work.clientHandlesByPosition,
                                           work.timestamps, work.qualities, work.readValues, work.results);
        // If three items were accepted and the call returns E_FAIL, all three results become
        // E_FAIL before the stream is built, so no entry shows an outcome from a partly done call.
        if (FAILED(hr))
            FailAllResults(hr);
    }
    // Format 0: the advise's own data format.
    return links.runtimeGroup->SendAdviseStream(work.connection, 0, m_transactionID.load(), hr, accepted,
                                                work.clientHandles, work.timestamps, work.qualities, work.readValues,
                                                work.results);
}

HRESULT COPCAsyncRequestRefresh1::IsFormatAccepted(CLIPFORMAT format)
{
    return IsDataFormat(format) ? S_OK : S_FALSE;
}

// Reads no items here: connection and source are passed on and the runtime group produces the
// data. That is why only its link is required.
HRESULT COPCAsyncRequestRefresh1::PerformKind()
{
    const Links links = GetLinks();
    const Work work = GetWork();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->SendAdviseRefresh(work.connection, work.source, m_transactionID.load());
}

// A write completion carries no data, so an advise in one of the data formats is refused here.
HRESULT COPCAsyncRequestWrite1::IsFormatAccepted(CLIPFORMAT format)
{
    return format != 0 && format == GetStreamFormatWriteComplete() ? S_OK : S_FALSE;
}

// Writes go to the device whatever the source field holds. A failed write is still reported, both
// as the overall hr and in each result.
HRESULT COPCAsyncRequestWrite1::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    HRESULT hr = S_OK;
    if (accepted != 0) {
        hr = links.runtime->WriteDevice(this, accepted, work.serverHandles, 0, work.writeValues, work.results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    // Names the format explicitly, unlike the read. Timestamps, qualities and values are null
    // because only handles and results are reported.
    return links.runtimeGroup->SendAdviseStream(work.connection, GetStreamFormatWriteComplete(), m_transactionID.load(),
                                                hr, accepted, work.clientHandles, nullptr, nullptr, nullptr,
                                                work.results);
}

// ---- DA 2.0 -----------------------------------------------------------------------------------

HRESULT COPCAsyncRequestCancel2::BeforeQueue()
{
    zrl::ComPtr<IOPCAsyncRequest> target;
    {
        // The target is moved out under the lock and cancelled after it is left, since the request
        // lock must not be held across a call to another request. A second call finds no target
        // and answers E_FAIL.
        zrl::CriticalSectionLock lock(m_cs);
        target = std::move(m_target);
    }
    if (!target)
        return E_FAIL;
    // Saved here because the reference to the target is dropped on return, while PerformKind needs
    // the id later on the worker.
    if (COPCAsyncRequest* request = FromInterface(target.Get()))
        m_targetClientTransactionID.store(request->GetClientTransactionID());
    // Cancelled now or never: a target that already runs completes normally instead, and the
    // client hears of the one outcome only.
    return target->Cancel() == S_OK ? S_OK : E_FAIL;
}

// Reports the id of the cancelled request, not this one's own: cancelling a read the client
// started as transaction 7 is announced with 7.
HRESULT COPCAsyncRequestCancel2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->FireOnCancelComplete(m_targetClientTransactionID.load(), 0);
}

// Reads from the device without looking at the source. The completion call takes no overall
// status, so a failure of the whole read reaches the client only through the per-item results.
HRESULT COPCAsyncRequestRead2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    if (accepted != 0) {
        const HRESULT hr =
            links.runtime->ReadDevice(this, accepted, work.serverHandles, 0, work.clientHandlesByPosition,
                                      work.timestamps, work.qualities, work.readValues, work.results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    return links.runtimeGroup->FireOnReadComplete(m_clientTransactionID.load(), accepted, work.clientHandles,
                                                  work.timestamps, work.qualities, work.readValues, work.results);
}

// Passes the client's id and the source on; the runtime group gathers the items, so the work
// arrays are not used.
HRESULT COPCAsyncRequestRefresh2::PerformKind()
{
    const Links links = GetLinks();
    const Work work = GetWork();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->SendCallbackRefresh(m_clientTransactionID.load(), work.source);
}

// As with the read, the completion has no overall status, and FailAllResults is what makes a
// failed call visible to the client.
HRESULT COPCAsyncRequestWrite2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    if (accepted != 0) {
        const HRESULT hr =
            links.runtime->WriteDevice(this, accepted, work.serverHandles, 0, work.writeValues, work.results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    return links.runtimeGroup->FireOnWriteComplete(m_clientTransactionID.load(), accepted, work.clientHandles,
                                                   work.results);
}

// ---- DA 3.0 -----------------------------------------------------------------------------------

HRESULT COPCAsyncRequestReadMaxAge::SetMaxAges(DWORD count, const HRESULT* results, const DWORD* maxAges)
{
    if (count == 0)
        return E_FAIL;
    if (results == nullptr || maxAges == nullptr)
        return E_INVALIDARG;
    // Held from reading the accepted count until the list is stored, so both belong to the same
    // SetItems result.
    zrl::CriticalSectionLock lock(m_cs);
    zrl::TaskMemPtr<DWORD> kept;
    if (!kept.allocate(m_acceptedCount)) {
        // The lock is left first, so that the arrays are not freed while it is held.
        lock.Unlock();
        FreeArrays();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // Packs by acceptance: results S_OK, E_FAIL, S_OK with ages 100, 200, 300 and two accepted
    // items give 100, 300. The bound on position keeps writes inside the list if results holds
    // more successes than were accepted.
    DWORD position = 0;
    for (DWORD i = 0; i < count && position < m_acceptedCount; ++i)
        if (SUCCEEDED(results[i]))
            kept[position++] = maxAges[i];
    m_maxAges = std::move(kept);
    return S_OK;
}

void COPCAsyncRequestReadMaxAge::FreeExtra() noexcept
{
    // Declared outside the locked block, so the memory is released after the lock is left.
    zrl::TaskMemPtr<DWORD> maxAges;
    {
        zrl::CriticalSectionLock lock(m_cs);
        maxAges = std::move(m_maxAges);
    }
}

HRESULT COPCAsyncRequestReadMaxAge::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    VARIANT* readValues = nullptr;
    zrl::TaskMemPtr<WORD> qualities;
    zrl::TaskMemPtr<FILETIME> timestamps;
    zrl::TaskMemPtr<HRESULT> errors;
    const DWORD* maxAges = nullptr;
    {
        // Only the pointer is read under the lock; the list is used after it is left. SetMaxAges
        // must therefore not be called once the request is executed, as it would replace the list
        // in use.
        zrl::CriticalSectionLock lock(m_cs);
        maxAges = m_maxAges.get();
    }
    HRESULT hr = links.group->ReadMaxAgeItems(accepted, work.items, maxAges, &readValues, qualities.put(),
                                              timestamps.put(), errors.put());
    zrl::TaskMemArray<VARIANT> values;
    // Adopted before hr is checked, so values returned along with a failure are released too.
    values.adopt(readValues, accepted);
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireRefreshComplete(m_clientTransactionID.load(), accepted, work.clientHandles,
                                                     values.get(), qualities.get(), timestamps.get(), errors.get());
    return hr;
}

HRESULT COPCAsyncRequestWriteVQT::SetVQTs(DWORD count, const HRESULT* results, const OPCITEMVQT* vqts)
{
    if (count == 0)
        return E_FAIL;
    if (results == nullptr || vqts == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    const DWORD accepted = m_acceptedCount;
    zrl::TaskMemArray<OPCITEMVQT> kept;
    if (!kept.allocate(accepted)) {
        lock.Unlock();
        FreeArrays();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    DWORD position = 0;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < count && position < accepted && SUCCEEDED(hr); ++i) {
        if (FAILED(results[i]))
            continue;
        // Fields are copied singly because a plain struct assignment would share the string or
        // array inside the variant with the client. VariantCopy clears its target first, so
        // entries have to start out as empty variants.
        OPCITEMVQT& entry = kept[position++];
        entry.bQualitySpecified = vqts[i].bQualitySpecified;
        entry.wQuality = vqts[i].wQuality;
        entry.wReserved = vqts[i].wReserved;
        entry.bTimeStampSpecified = vqts[i].bTimeStampSpecified;
        entry.dwReserved = vqts[i].dwReserved;
        entry.ftTimeStamp = vqts[i].ftTimeStamp;
        hr = VariantCopy(&entry.vDataValue, &vqts[i].vDataValue);
    }
    // Here kept releases the entries copied so far and m_vqts stays as it was.
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    m_vqts = std::move(kept);
    return S_OK;
}

void COPCAsyncRequestWriteVQT::FreeExtra() noexcept
{
    // Freed after the lock is left.
    zrl::TaskMemArray<OPCITEMVQT> vqts;
    {
        zrl::CriticalSectionLock lock(m_cs);
        vqts = std::move(m_vqts);
    }
}

// Writes through the group by server handle, so the engine link is not required. The errors come
// from the group, not from the work results.
HRESULT COPCAsyncRequestWriteVQT::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    const Work work = GetWork();
    const DWORD accepted = work.accepted;
    zrl::TaskMemPtr<HRESULT> errors;
    const OPCITEMVQT* vqts = nullptr;
    {
        zrl::CriticalSectionLock lock(m_cs);
        vqts = m_vqts.get();
    }
    HRESULT hr = links.group->WriteVQTItems(accepted, work.serverHandles, vqts, errors.put());
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireVQTWriteComplete(m_clientTransactionID.load(), accepted, work.clientHandles,
                                                      errors.get());
    return hr;
}

HRESULT COPCAsyncRequestRefreshMaxAge::SetMaxAge(DWORD maxAge)
{
    m_maxAge.store(maxAge);
    return S_OK;
}

// The group decides which items take part, so count and client handles come from its call and the
// work snapshot is not read.
HRESULT COPCAsyncRequestRefreshMaxAge::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    // Starts at 0 so that adopt below has a defined length if the call fails without setting it.
    DWORD count = 0;
    zrl::TaskMemPtr<OPCHANDLE> clientHandles;
    VARIANT* readValues = nullptr;
    zrl::TaskMemPtr<WORD> qualities;
    zrl::TaskMemPtr<FILETIME> timestamps;
    zrl::TaskMemPtr<HRESULT> errors;
    HRESULT hr = links.group->RefreshMaxAgeItems(m_maxAge.load(), &count, clientHandles.put(), &readValues,
                                                 qualities.put(), timestamps.put(), errors.put());
    zrl::TaskMemArray<VARIANT> values;
    values.adopt(readValues, count);
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireMaxAgeDataChange(m_clientTransactionID.load(), count, clientHandles.get(),
                                                      values.get(), qualities.get(), timestamps.get(), errors.get());
    return hr;
}
