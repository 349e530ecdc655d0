#include "RuntimeLIB/da/OPCAsyncRequestKinds.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/alloc.h"
#include "platform/com/variant.h"

#include <utility>

namespace {

bool IsDataFormat(CLIPFORMAT format)
{
    return format != 0 && (format == GetStreamFormatData() || format == GetStreamFormatDataTime());
}

void FreeVariants(DWORD count, VARIANT* values) noexcept
{
    if (values != nullptr)
        for (DWORD i = 0; i < count; ++i)
            VariantClear(&values[i]);
    CoTaskMemFree(values);
}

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
    const DWORD accepted = m_acceptedCount;
    HRESULT hr = S_OK;
    if (accepted != 0) {
        if (m_source == kDataSourceCache)
            hr = links.group->ReadCache(accepted, nullptr, m_items, m_clientHandlesByPosition, m_timestamps,
                                        m_qualities, m_readValues, m_results);
        else
            hr = links.runtime->ReadDevice(this, accepted, m_serverHandles, 0, m_clientHandlesByPosition,
                                           m_timestamps, m_qualities, m_readValues, m_results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    // Format 0: the advise's own data format.
    return links.runtimeGroup->SendAdviseStream(m_connection, 0, m_transactionID.load(), hr, accepted,
                                                m_clientHandles, m_timestamps, m_qualities, m_readValues,
                                                m_results);
}

HRESULT COPCAsyncRequestRefresh1::IsFormatAccepted(CLIPFORMAT format)
{
    return IsDataFormat(format) ? S_OK : S_FALSE;
}

HRESULT COPCAsyncRequestRefresh1::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->SendAdviseRefresh(m_connection, m_source, m_transactionID.load());
}

HRESULT COPCAsyncRequestWrite1::IsFormatAccepted(CLIPFORMAT format)
{
    return format != 0 && format == GetStreamFormatWriteComplete() ? S_OK : S_FALSE;
}

HRESULT COPCAsyncRequestWrite1::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const DWORD accepted = m_acceptedCount;
    HRESULT hr = S_OK;
    if (accepted != 0) {
        hr = links.runtime->WriteDevice(this, accepted, m_serverHandles, 0, m_writeValues, m_results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    return links.runtimeGroup->SendAdviseStream(m_connection, GetStreamFormatWriteComplete(),
                                                m_transactionID.load(), hr, accepted, m_clientHandles, nullptr,
                                                nullptr, nullptr, m_results);
}

// ---- DA 2.0 -----------------------------------------------------------------------------------

HRESULT COPCAsyncRequestCancel2::BeforeQueue()
{
    zrl::ComPtr<IOPCAsyncRequest> target;
    {
        zrl::CriticalSectionLock lock(m_cs);
        target = std::move(m_target);
    }
    if (!target)
        return E_FAIL;
    if (COPCAsyncRequest* request = FromInterface(target.Get()))
        m_targetClientTransactionID.store(request->GetClientTransactionID());
    // Cancelled now or never: a target that already runs completes normally instead, and the
    // client hears of the one outcome only.
    return target->Cancel() == S_OK ? S_OK : E_FAIL;
}

HRESULT COPCAsyncRequestCancel2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->FireOnCancelComplete(m_targetClientTransactionID.load(), 0);
}

HRESULT COPCAsyncRequestRead2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const DWORD accepted = m_acceptedCount;
    if (accepted != 0) {
        const HRESULT hr = links.runtime->ReadDevice(this, accepted, m_serverHandles, 0, m_clientHandlesByPosition,
                                                     m_timestamps, m_qualities, m_readValues, m_results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    return links.runtimeGroup->FireOnReadComplete(m_clientTransactionID.load(), accepted, m_clientHandles,
                                                  m_timestamps, m_qualities, m_readValues, m_results);
}

HRESULT COPCAsyncRequestRefresh2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup)
        return E_FAIL;
    return links.runtimeGroup->SendCallbackRefresh(m_clientTransactionID.load(), m_source);
}

HRESULT COPCAsyncRequestWrite2::PerformKind()
{
    const Links links = GetLinks();
    if (!links.runtimeGroup || !links.runtime)
        return E_FAIL;
    const DWORD accepted = m_acceptedCount;
    if (accepted != 0) {
        const HRESULT hr = links.runtime->WriteDevice(this, accepted, m_serverHandles, 0, m_writeValues, m_results);
        if (FAILED(hr))
            FailAllResults(hr);
    }
    return links.runtimeGroup->FireOnWriteComplete(m_clientTransactionID.load(), accepted, m_clientHandles,
                                                   m_results);
}

// ---- DA 3.0 -----------------------------------------------------------------------------------

HRESULT COPCAsyncRequestReadMaxAge::SetMaxAges(DWORD count, const HRESULT* results, const DWORD* maxAges)
{
    if (count == 0)
        return E_FAIL;
    if (results == nullptr || maxAges == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    DWORD* kept = zrl::TaskAllocArray<DWORD>(m_acceptedCount);
    if (kept == nullptr) {
        lock.Unlock();
        FreeArrays();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    DWORD position = 0;
    for (DWORD i = 0; i < count && position < m_acceptedCount; ++i)
        if (SUCCEEDED(results[i]))
            kept[position++] = maxAges[i];
    for (; position < m_acceptedCount; ++position)
        kept[position] = 0;
    CoTaskMemFree(std::exchange(m_maxAges, kept));
    return S_OK;
}

void COPCAsyncRequestReadMaxAge::FreeExtra() noexcept
{
    zrl::CriticalSectionLock lock(m_cs);
    CoTaskMemFree(std::exchange(m_maxAges, nullptr));
}

HRESULT COPCAsyncRequestReadMaxAge::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    const DWORD accepted = m_acceptedCount;
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* timestamps = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = links.group->ReadMaxAgeItems(accepted, m_items, m_maxAges, &values, &qualities, &timestamps, &errors);
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireRefreshComplete(m_clientTransactionID.load(), accepted, m_clientHandles, values,
                                                     qualities, timestamps, errors);
    FreeVariants(values != nullptr ? accepted : 0, values);
    CoTaskMemFree(qualities);
    CoTaskMemFree(timestamps);
    CoTaskMemFree(errors);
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
    OPCITEMVQT* kept = zrl::TaskAllocArray<OPCITEMVQT>(accepted);
    if (kept == nullptr) {
        lock.Unlock();
        FreeArrays();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (DWORD i = 0; i < accepted; ++i) {
        kept[i] = OPCITEMVQT{};
        VariantInit(&kept[i].vDataValue);
    }
    DWORD position = 0;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < count && position < accepted && SUCCEEDED(hr); ++i) {
        if (FAILED(results[i]))
            continue;
        OPCITEMVQT& entry = kept[position++];
        entry.bQualitySpecified = vqts[i].bQualitySpecified;
        entry.wQuality = vqts[i].wQuality;
        entry.wReserved = vqts[i].wReserved;
        entry.bTimeStampSpecified = vqts[i].bTimeStampSpecified;
        entry.dwReserved = vqts[i].dwReserved;
        entry.ftTimeStamp = vqts[i].ftTimeStamp;
        hr = VariantCopy(&entry.vDataValue, &vqts[i].vDataValue);
    }
    if (FAILED(hr)) {
        for (DWORD i = 0; i < accepted; ++i)
            VariantClear(&kept[i].vDataValue);
        CoTaskMemFree(kept);
        return CountOutOfMemory(hr);
    }
    OPCITEMVQT* previous = std::exchange(m_vqts, kept);
    const DWORD previousCount = std::exchange(m_vqtCount, accepted);
    if (previous != nullptr)
        for (DWORD i = 0; i < previousCount; ++i)
            VariantClear(&previous[i].vDataValue);
    CoTaskMemFree(previous);
    return S_OK;
}

void COPCAsyncRequestWriteVQT::FreeExtra() noexcept
{
    OPCITEMVQT* vqts = nullptr;
    DWORD count = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        vqts = std::exchange(m_vqts, nullptr);
        count = std::exchange(m_vqtCount, 0);
    }
    if (vqts != nullptr)
        for (DWORD i = 0; i < count; ++i)
            VariantClear(&vqts[i].vDataValue);
    CoTaskMemFree(vqts);
}

HRESULT COPCAsyncRequestWriteVQT::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    const DWORD accepted = m_acceptedCount;
    HRESULT* errors = nullptr;
    HRESULT hr = links.group->WriteVQTItems(accepted, m_serverHandles, m_vqts, &errors);
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireVQTWriteComplete(m_clientTransactionID.load(), accepted, m_clientHandles, errors);
    CoTaskMemFree(errors);
    return hr;
}

HRESULT COPCAsyncRequestRefreshMaxAge::SetMaxAge(DWORD maxAge)
{
    m_maxAge.store(maxAge);
    return S_OK;
}

HRESULT COPCAsyncRequestRefreshMaxAge::PerformKind()
{
    const Links links = GetLinks();
    if (!links.group || !links.runtimeGroup)
        return E_FAIL;
    DWORD count = 0;
    OPCHANDLE* clientHandles = nullptr;
    VARIANT* values = nullptr;
    WORD* qualities = nullptr;
    FILETIME* timestamps = nullptr;
    HRESULT* errors = nullptr;
    HRESULT hr = links.group->RefreshMaxAgeItems(m_maxAge.load(), &count, &clientHandles, &values, &qualities,
                                                 &timestamps, &errors);
    if (SUCCEEDED(hr))
        hr = links.runtimeGroup->FireMaxAgeDataChange(m_clientTransactionID.load(), count, clientHandles, values,
                                                      qualities, timestamps, errors);
    CoTaskMemFree(clientHandles);
    FreeVariants(values != nullptr ? count : 0, values);
    CoTaskMemFree(qualities);
    CoTaskMemFree(timestamps);
    CoTaskMemFree(errors);
    return hr;
}
