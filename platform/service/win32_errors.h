// The per-thread last-error slot, and the Win32 error codes that the service stand-ins report
// which platform/registry/winerror.h (the system's list) does not carry yet; typed like it.
#pragma once

#include "platform/com/types.h"
#include "platform/registry/winerror.h"

inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_NOT_OWNER = 288;
inline constexpr LONG ERROR_TOO_MANY_POSTS = 298;
inline constexpr LONG ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr LONG ERROR_INVALID_THREAD_ID = 1444;
inline constexpr LONG ERROR_NOT_ENOUGH_QUOTA = 1816;

DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;
