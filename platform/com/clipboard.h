// Clipboard format numbers: the standard formats and the process-wide table of registered
// format names. Registered numbers start at 0xC000; names compare without regard to case and
// the same name always answers the same number. The numbers hold for this process only: what
// crosses to another process carries a registered format by its name.
#pragma once

#include "platform/com/types.h"

#include <optional>
#include <string>
#include <string_view>

inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_METAFILEPICT = 3;
inline constexpr UINT CF_SYLK = 4;
inline constexpr UINT CF_DIF = 5;
inline constexpr UINT CF_TIFF = 6;
inline constexpr UINT CF_OEMTEXT = 7;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_PALETTE = 9;
inline constexpr UINT CF_PENDATA = 10;
inline constexpr UINT CF_RIFF = 11;
inline constexpr UINT CF_WAVE = 12;
inline constexpr UINT CF_UNICODETEXT = 13;
inline constexpr UINT CF_ENHMETAFILE = 14;
inline constexpr UINT CF_HDROP = 15;
inline constexpr UINT CF_LOCALE = 16;
inline constexpr UINT CF_DIBV5 = 17;

// 0 for a null or empty name, or when the 16 bits of numbers are used up.
UINT RegisterClipboardFormatW(LPCWSTR lpszFormat) noexcept;
UINT RegisterClipboardFormatA(LPCSTR lpszFormat) noexcept; // UTF-8
inline UINT RegisterClipboardFormat(LPCWSTR lpszFormat) noexcept
{
    return RegisterClipboardFormatW(lpszFormat);
}

// Copies the name as first registered, cut to cchMaxCount - 1 characters (never inside a
// character) and NUL-terminated; answers the characters copied, 0 for a format that is not
// registered (the standard formats have no name here) or a buffer of no room.
int GetClipboardFormatNameW(UINT format, LPWSTR lpszFormatName, int cchMaxCount) noexcept;
int GetClipboardFormatNameA(UINT format, LPSTR lpszFormatName, int cchMaxCount) noexcept;
inline int GetClipboardFormatName(UINT format, LPWSTR lpszFormatName, int cchMaxCount) noexcept
{
    return GetClipboardFormatNameW(format, lpszFormatName, cchMaxCount);
}

namespace zrl {

UINT RegisterClipboardFormatName(std::u16string_view name) noexcept;
std::optional<std::u16string> ClipboardFormatName(UINT format);

} // namespace zrl
