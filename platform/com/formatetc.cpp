/*
 * Deep-copies format descriptions so that each copy owns the target device it points to. Copies go
 * through CopyTargetDevice, and the owning class frees its old device only once the new copy
 * exists. StatDataEntry builds its own assignment on that class.
 */
#include "platform/com/formatetc.h"

#include "platform/com/alloc.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace zrl {

HRESULT CopyTargetDevice(const DVTARGETDEVICE* source, DVTARGETDEVICE** copy) noexcept
{
    *copy = nullptr;
    if (source == nullptr)
        return S_OK;
    // tdSize counts the whole block, so it must at least reach tdData at offset 12; the memcpy
    // below reads exactly tdSize bytes.
    if (source->tdSize < offsetof(DVTARGETDEVICE, tdData))
        return E_INVALIDARG;
    void* memory = CoTaskMemAlloc(source->tdSize);
    if (memory == nullptr)
        return E_OUTOFMEMORY;
    std::memcpy(memory, source, source->tdSize);
    *copy = static_cast<DVTARGETDEVICE*>(memory);
    return S_OK;
}

HRESULT CopyFormatEtc(FORMATETC* dest, const FORMATETC& source) noexcept
{
    DVTARGETDEVICE* device = nullptr;
    const HRESULT hr = CopyTargetDevice(source.ptd, &device);
    *dest = source;
    // Replaces the pointer borrowed from source, which two owners would otherwise both free.
    dest->ptd = device;
    return hr;
}

void FreeFormatEtc(FORMATETC* format) noexcept
{
    CoTaskMemFree(format->ptd);
    format->ptd = nullptr;
}

OwnedFormatEtc& OwnedFormatEtc::operator=(OwnedFormatEtc&& other) noexcept
{
    if (this != &other) {
        FreeFormatEtc(&m_value);
        m_value = other.m_value;
        other.m_value.ptd = nullptr;
    }
    return *this;
}

HRESULT OwnedFormatEtc::Assign(const FORMATETC& source) noexcept
{
    FORMATETC copy{};
    const HRESULT hr = CopyFormatEtc(&copy, source);
    if (FAILED(hr))
        return hr;
    FreeFormatEtc(&m_value);
    m_value = copy;
    return S_OK;
}

HRESULT StatDataEntry::Assign(const StatDataEntry& source) noexcept
{
    // The step that reports failure comes first, so a failure leaves the whole entry as it was.
    const HRESULT hr = format.Assign(source.format.Get());
    if (FAILED(hr))
        return hr;
    advf = source.advf;
    sink = source.sink;
    connection = source.connection;
    return S_OK;
}

} // namespace zrl
