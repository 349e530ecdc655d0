// Copies of FORMATETC and STATDATA with their own target device. A target device handed to a
// caller (by an enumerator) is allocated with the task allocator and belongs to the caller.
#pragma once

#include "platform/com/comptr.h"
#include "platform/com/interfaces.h"

namespace zrl {

// A copy of `source` (null for null) allocated with the task allocator. E_OUTOFMEMORY, or
// E_INVALIDARG for a device whose size is smaller than its fixed part.
HRESULT CopyTargetDevice(const DVTARGETDEVICE* source, DVTARGETDEVICE** copy) noexcept;

// *dest = source with its own copy of the target device. On failure dest's device is null.
HRESULT CopyFormatEtc(FORMATETC* dest, const FORMATETC& source) noexcept;
// Frees the target device of a FORMATETC that owns one and sets it to null.
void FreeFormatEtc(FORMATETC* format) noexcept;

// A FORMATETC that owns its target device.
class OwnedFormatEtc
{
public:
    OwnedFormatEtc() noexcept = default;
    OwnedFormatEtc(const OwnedFormatEtc&) = delete;
    OwnedFormatEtc& operator=(const OwnedFormatEtc&) = delete;
    OwnedFormatEtc(OwnedFormatEtc&& other) noexcept : m_value(other.m_value) { other.m_value.ptd = nullptr; }
    OwnedFormatEtc& operator=(OwnedFormatEtc&& other) noexcept;
    ~OwnedFormatEtc() { FreeFormatEtc(&m_value); }

    // Replaces the value by a copy of `source`; the old value stays on failure.
    HRESULT Assign(const FORMATETC& source) noexcept;
    const FORMATETC& Get() const noexcept { return m_value; }

private:
    FORMATETC m_value{};
};

// One advise connection of a data object, as an enumerator of IEnumSTATDATA keeps it.
struct StatDataEntry
{
    OwnedFormatEtc format;
    DWORD advf = 0;
    ComPtr<IAdviseSink> sink;
    DWORD connection = 0;

    HRESULT Assign(const StatDataEntry& source) noexcept;
};

} // namespace zrl
