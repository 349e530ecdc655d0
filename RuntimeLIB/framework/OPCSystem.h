// Global memory and system message pass-throughs.
#pragma once

#include "platform/com/hglobal.h"
#include "platform/com/types.h"

#include <cstdarg>

HGLOBAL GlobalMemAlloc(UINT flags, SIZE_T bytes) noexcept;
HGLOBAL GlobalMemFree(HGLOBAL memory) noexcept;
SIZE_T GlobalMemSize(HGLOBAL memory) noexcept;
LPVOID GlobalMemLock(HGLOBAL memory) noexcept;
BOOL GlobalMemUnlock(HGLOBAL memory) noexcept;

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

// FormatMessageA for system messages only (FORMAT_MESSAGE_FROM_SYSTEM; inserts are never
// expanded; the language is ignored): the UTF-8 text of a Win32 error code or of an HRESULT,
// ending in "\r\n", with its length as the result. 0 with the last error set when the code has
// no text or the buffer is too small.
DWORD FormatSystemMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                          va_list* arguments) noexcept;
