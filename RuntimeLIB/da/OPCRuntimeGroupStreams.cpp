// The runtime group's DA 1.0 side: the IDataObject that renders the data streams, the advises
// kept in the advise holder, and the two send paths (every advise on a data change, one advise
// for a refresh or a completion).
#include "RuntimeLIB/da/OPCRuntimeGroup.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/formatetc.h"
#include "platform/com/hglobal.h"
#include "platform/com/variant.h"

#include <cstring>

namespace {

constexpr DWORD kCounterDAdvise = 82;
constexpr DWORD kCounterDUnadvise = 83;
constexpr DWORD kCounterEnumAdvise = 84;
constexpr DWORD kCounterSendOnDataChange = 85;

constexpr std::size_t kDataHeaderSize = 20;
constexpr std::size_t kWriteHeaderSize = 16;
constexpr std::size_t kWriteRecordSize = 8;
constexpr std::size_t kItemHeaderTimeSize = 20;
constexpr std::size_t kItemHeaderSize = 12;

template <class T>
void Put(BYTE* block, std::size_t offset, T value) noexcept
{
    std::memcpy(block + offset, &value, sizeof(T));
}

void ReleaseStatData(STATDATA& data) noexcept
{
    zrl::FreeFormatEtc(&data.formatetc);
    if (data.pAdvSink != nullptr) {
        data.pAdvSink->Release();
        data.pAdvSink = nullptr;
    }
}

} // namespace

// ---- Formats --------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::ValidateFormatEtc(DWORD allowed, bool checkMedium, const FORMATETC* format)
{
    if (format->dwAspect != DVASPECT_CONTENT || format->ptd != nullptr)
        return DV_E_FORMATETC;
    if (format->lindex != -1)
        return DV_E_LINDEX;
    if (checkMedium && (format->tymed & TYMED_HGLOBAL) == 0)
        return DV_E_TYMED;
    const CLIPFORMAT cf = format->cfFormat;
    if ((allowed & kStreamFormatsData) != 0 && (cf == GetStreamFormatData() || cf == GetStreamFormatDataTime()))
        return S_OK;
    if ((allowed & kStreamFormatsWriteComplete) != 0 && cf == GetStreamFormatWriteComplete())
        return S_OK;
    return DV_E_FORMATETC;
}

HRESULT COPCRuntimeGroup::BuildDataStream(const FORMATETC* format, DWORD transactionId, HRESULT status, DWORD count,
                                          OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                          VARIANT* values, HRESULT* results, STGMEDIUM* medium, BOOL allocate,
                                          BOOL includeAll)
{
    if (format == nullptr || medium == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_settingsCs);
    const CLIPFORMAT cf = format->cfFormat;
    const bool withTime = cf == GetStreamFormatDataTime();
    const bool data = withTime || cf == GetStreamFormatData();
    const bool writeComplete = cf == GetStreamFormatWriteComplete();
    if (!data && !writeComplete)
        return E_INVALIDARG;
    if (count != 0) {
        if (clientHandles == nullptr ||
            (data && (timestamps == nullptr || qualities == nullptr || values == nullptr)) ||
            (writeComplete && results == nullptr))
            return E_INVALIDARG;
        for (DWORD i = 0; i < count; ++i) {
            if (qualities != nullptr && values != nullptr)
                ClearValueIfBad(qualities[i], &values[i]);
            if (includeAll && results != nullptr && results[i] == S_FALSE)
                results[i] = S_OK;
        }
    }

    const std::size_t itemHeader = withTime ? kItemHeaderTimeSize : kItemHeaderSize;
    auto included = [&](DWORD i) { return includeAll || results == nullptr || results[i] != S_FALSE; };
    std::size_t size = 0;
    DWORD written = 0;
    if (FAILED(status)) {
        size = data ? kDataHeaderSize : kWriteHeaderSize;
    } else if (writeComplete) {
        size = kWriteHeaderSize + kWriteRecordSize * count;
        written = count;
    } else {
        size = kDataHeaderSize;
        for (DWORD i = 0; i < count; ++i) {
            if (!included(i))
                continue;
            size += itemHeader + GetStreamVariantSize(values[i]);
            ++written;
            // Only the bad and uncertain classes lower the status.
            if (IsQualityBad(qualities[i]) || IsQualityUncertain(qualities[i]))
                status = S_FALSE;
        }
    }

    HGLOBAL block = nullptr;
    if (allocate) {
        block = GlobalAlloc(GMEM_FIXED, size);
        if (block == nullptr)
            return CountOutOfMemory(E_OUTOFMEMORY);
    } else {
        if (medium->tymed != TYMED_HGLOBAL)
            return DV_E_TYMED;
        const SIZE_T available = GlobalSize(medium->hGlobal);
        if (available == 0)
            return E_FAIL;
        if (available < size)
            return STG_E_MEDIUMFULL;
        block = medium->hGlobal;
    }
    BYTE* bytes = static_cast<BYTE*>(GlobalLock(block));
    if (bytes == nullptr) {
        if (allocate)
            GlobalFree(block);
        return CountOutOfMemory(E_OUTOFMEMORY);
    }

    OPCHANDLE group = m_clientGroupHandle;
    if (data) {
        Put<DWORD>(bytes, 0, static_cast<DWORD>(size));
        Put<DWORD>(bytes, 4, written);
        Put<OPCHANDLE>(bytes, 8, group);
        Put<DWORD>(bytes, 12, transactionId);
        Put<HRESULT>(bytes, 16, status);
        if (written != 0) {
            std::size_t header = kDataHeaderSize;
            std::size_t valueOffset = kDataHeaderSize + itemHeader * written;
            for (DWORD i = 0; i < count; ++i) {
                if (!included(i))
                    continue;
                Put<OPCHANDLE>(bytes, header, clientHandles[i]);
                Put<DWORD>(bytes, header + 4, static_cast<DWORD>(valueOffset));
                Put<WORD>(bytes, header + 8, qualities[i]);
                Put<WORD>(bytes, header + 10, 0);
                if (withTime)
                    Put<FILETIME>(bytes, header + 12, timestamps[i]);
                header += itemHeader;
                valueOffset += WriteStreamVariant(bytes + valueOffset, values[i]);
            }
        }
    } else {
        Put<DWORD>(bytes, 0, written);
        Put<OPCHANDLE>(bytes, 4, group);
        Put<DWORD>(bytes, 8, transactionId);
        Put<HRESULT>(bytes, 12, status);
        for (DWORD i = 0; i < written; ++i) {
            Put<OPCHANDLE>(bytes, kWriteHeaderSize + kWriteRecordSize * i, clientHandles[i]);
            Put<HRESULT>(bytes, kWriteHeaderSize + kWriteRecordSize * i + 4, results[i]);
        }
    }
    GlobalUnlock(block);
    if ((GlobalFlags(block) & GMEM_INVALID_HANDLE) != 0) {
        if (allocate)
            GlobalFree(block);
        return E_FAIL;
    }
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = block;
    medium->pUnkForRelease = nullptr;
    return S_OK;
}

HRESULT COPCRuntimeGroup::RenderData(FORMATETC* format, STGMEDIUM* medium, BOOL allocate)
{
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        const HRESULT hr = ValidateFormatEtc(m_streamFormats, true, format);
        if (FAILED(hr))
            return hr;
    }
    SendArrays arrays;
    HRESULT status = S_OK;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        HRESULT hr = arrays.Allocate(static_cast<DWORD>(m_items.size()));
        if (FAILED(hr))
            return hr;
        DWORD i = 0;
        for (IOPCInternalGroupItem* item : m_items) {
            item->GetClientHandle(&arrays.clientHandles[i]);
            item->ReadValue(&arrays.values[i], &arrays.qualities[i], &arrays.timestamps[i], &arrays.results[i]);
            if (arrays.results[i] != S_OK)
                status = S_FALSE;
            ++i;
        }
    }
    const HRESULT hr =
        BuildDataStream(format, 0, status, arrays.count, arrays.clientHandles.get(), arrays.timestamps.get(),
                        arrays.qualities.get(), arrays.values.get(), arrays.results.get(), medium, allocate, FALSE);
    arrays.Free();
    return hr;
}

// ---- IDataObject ----------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::GetData(FORMATETC* format, STGMEDIUM* medium)
{
    if (format == nullptr || medium == nullptr)
        return E_INVALIDARG;
    return RenderData(format, medium, TRUE);
}

HRESULT COPCRuntimeGroup::GetDataHere(FORMATETC* format, STGMEDIUM* medium)
{
    if (format == nullptr || medium == nullptr)
        return E_INVALIDARG;
    return RenderData(format, medium, FALSE);
}

HRESULT COPCRuntimeGroup::QueryGetData(FORMATETC* format)
{
    if (format == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_settingsCs);
    return ValidateFormatEtc(m_streamFormats, true, format);
}

HRESULT COPCRuntimeGroup::GetCanonicalFormatEtc(FORMATETC* in, FORMATETC* out)
{
    if (in == nullptr || out == nullptr)
        return E_INVALIDARG;
    const HRESULT hr = ValidateFormatEtc(kStreamFormatsData | kStreamFormatsWriteComplete, false, in);
    if (FAILED(hr))
        return hr;
    *out = *in;
    out->ptd = nullptr;
    return DATA_S_SAMEFORMATETC;
}

HRESULT COPCRuntimeGroup::SetData(FORMATETC* format, STGMEDIUM* medium, BOOL /*release*/)
{
    if (medium == nullptr)
        return E_INVALIDARG;
    return format != nullptr ? E_NOTIMPL : E_INVALIDARG;
}

HRESULT COPCRuntimeGroup::EnumFormatEtc(DWORD direction, IEnumFORMATETC** formats)
{
    if (formats == nullptr)
        return E_INVALIDARG;
    *formats = nullptr;
    return direction == DATADIR_GET || direction == DATADIR_SET ? E_NOTIMPL : E_INVALIDARG;
}

HRESULT COPCRuntimeGroup::DAdvise(FORMATETC* format, DWORD advf, IAdviseSink* sink, DWORD* connection)
{
    if (format == nullptr || sink == nullptr || connection == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IDataObject> ownerData;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        const HRESULT hr = ValidateFormatEtc(kStreamFormatsData | kStreamFormatsWriteComplete, true, format);
        if (FAILED(hr))
            return hr;
        ownerData = m_ownerDataObject;
    }
    CountCall(kCounterDAdvise, 0, u"IDataAdviseHolder.Advise");
    zrl::CriticalSectionLock adviseLock(m_adviseCs);
    if (!m_adviseHolder)
        return E_FAIL;
    return m_adviseHolder->Advise(ownerData.Get(), format, advf, sink, connection);
}

HRESULT COPCRuntimeGroup::DUnadvise(DWORD connection)
{
    CountCall(kCounterDUnadvise, 0, u"IDataAdviseHolder.Unadvise");
    zrl::ComPtr<IDataAdviseHolder> holder;
    {
        zrl::CriticalSectionLock adviseLock(m_adviseCs);
        holder = m_adviseHolder;
    }
    // Unadvise releases the client's sink: done outside our lock.
    return holder ? holder->Unadvise(connection) : OLE_E_NOCONNECTION;
}

HRESULT COPCRuntimeGroup::EnumDAdvise(IEnumSTATDATA** advises)
{
    CountCall(kCounterEnumAdvise, 0, u"IDataAdviseHolder.EnumAdvise");
    zrl::CriticalSectionLock adviseLock(m_adviseCs);
    if (!m_adviseHolder) {
        if (advises != nullptr)
            *advises = nullptr;
        return E_FAIL;
    }
    return m_adviseHolder->EnumAdvise(advises);
}

// ---- Advises --------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::HasDataAdvise()
{
    zrl::ComPtr<IEnumSTATDATA> advises;
    {
        zrl::CriticalSectionLock adviseLock(m_adviseCs);
        if (!m_adviseHolder)
            return S_FALSE;
        const HRESULT hr = m_adviseHolder->EnumAdvise(&advises);
        if (FAILED(hr))
            return hr;
    }
    if (!advises)
        return S_FALSE;
    STATDATA data{};
    ULONG fetched = 0;
    if (advises->Next(1, &data, &fetched) != S_OK || fetched != 1)
        return S_FALSE;
    ReleaseStatData(data);
    return S_OK;
}

HRESULT COPCRuntimeGroup::GetAdvise(DWORD connection, STATDATA* statData)
{
    if (statData == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IEnumSTATDATA> advises;
    {
        zrl::CriticalSectionLock adviseLock(m_adviseCs);
        if (!m_adviseHolder)
            return CONNECT_E_NOCONNECTION;
        const HRESULT hr = m_adviseHolder->EnumAdvise(&advises);
        if (FAILED(hr))
            return hr;
    }
    if (!advises)
        return CONNECT_E_NOCONNECTION;
    for (;;) {
        STATDATA data{};
        ULONG fetched = 0;
        const HRESULT hr = advises->Next(1, &data, &fetched);
        if (FAILED(hr))
            return hr;
        if (hr != S_OK || fetched != 1)
            return CONNECT_E_NOCONNECTION;
        if (data.dwConnection == connection) {
            *statData = data;
            return S_OK;
        }
        ReleaseStatData(data);
    }
}

HRESULT COPCRuntimeGroup::SendAdviseStream(DWORD connection, CLIPFORMAT format, DWORD transactionId, HRESULT status,
                                           DWORD count, OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                           VARIANT* values, HRESULT* results)
{
    STATDATA advise{};
    HRESULT hr = GetAdvise(connection, &advise);
    if (FAILED(hr))
        return hr;
    if (format != 0)
        advise.formatetc.cfFormat = format;
    STGMEDIUM medium{};
    hr = BuildDataStream(&advise.formatetc, transactionId, status, count, clientHandles, timestamps, qualities, values,
                         results, &medium, TRUE, TRUE);
    if (FAILED(hr)) {
        ReleaseStatData(advise);
        return hr;
    }
    CountCall(0, 0, u"IAdviseSink::OnDataChange");
    advise.pAdvSink->OnDataChange(&advise.formatetc, &medium);
    ReleaseStatData(advise);
    return GlobalFree(medium.hGlobal) == nullptr ? S_OK : E_FAIL;
}

HRESULT COPCRuntimeGroup::SendStreamOnDataChange()
{
    CountCall(kCounterEnumAdvise, 0, u"IDataAdviseHolder.EnumAdvise");
    zrl::ComPtr<IDataAdviseHolder> holder;
    zrl::ComPtr<IEnumSTATDATA> advises;
    {
        zrl::CriticalSectionLock adviseLock(m_adviseCs);
        holder = m_adviseHolder;
        if (!holder)
            return S_OK;
        const HRESULT hr = holder->EnumAdvise(&advises);
        if (FAILED(hr))
            return hr;
    }
    if (!advises)
        return S_OK;
    advises.Release();
    zrl::ComPtr<IDataObject> data;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        data = m_ownerDataObject;
    }
    // Without an owner's data object the renderings come from our own.
    if (!data)
        data = static_cast<IDataObject*>(this);
    CountCall(kCounterSendOnDataChange, 0, u"IDataAdviseHolder::SendOnDataChange");
    return holder->SendOnDataChange(data.Get(), 0, 0);
}
