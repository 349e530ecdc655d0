// The per-thread last-error slot of the Win32-shaped calls (registry, sync objects, sockets).
#pragma once

#include "platform/base/types.h"
#include "platform/base/winerror.h"

namespace zrl::detail {
inline thread_local DWORD t_lastError = static_cast<DWORD>(ERROR_SUCCESS);
} // namespace zrl::detail

inline DWORD GetLastError() noexcept
{
    return zrl::detail::t_lastError;
}

inline void SetLastError(DWORD error) noexcept
{
    zrl::detail::t_lastError = error;
}
