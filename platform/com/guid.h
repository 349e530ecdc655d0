// GUID text form "{C628E37B-5FF0-4B45-94B0-611D760100AC}".
#pragma once

#include "platform/com/types.h"

#include <optional>
#include <string>
#include <string_view>

// Writes the 38-character braced form and its NUL; returns the characters written including the
// NUL, or 0 when cchMax is too small.
INT StringFromGUID2(REFGUID guid, LPOLESTR lpsz, INT cchMax) noexcept;
// Accepts the braced form in any case; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) noexcept;
HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid) noexcept;
BOOL IsEqualGUID(REFGUID a, REFGUID b) noexcept;
inline BOOL IsEqualIID(REFIID a, REFIID b) noexcept
{
    return IsEqualGUID(a, b);
}
inline BOOL IsEqualCLSID(REFCLSID a, REFCLSID b) noexcept
{
    return IsEqualGUID(a, b);
}

namespace zrl {

std::string GuidToString(const GUID& guid); // upper-case braced form
std::u16string GuidToWString(const GUID& guid);
// Braced or bare form, any case; nullopt for malformed text.
std::optional<GUID> ParseGuid(std::string_view text) noexcept;
std::optional<GUID> ParseGuid(std::u16string_view text) noexcept;

} // namespace zrl
