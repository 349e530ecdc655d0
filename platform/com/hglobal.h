// Global memory blocks (HGLOBAL) and storage media.
//
// A handle is a value from a process-wide table, never an address, for fixed blocks too: the
// memory is reached only through GlobalLock. A freed handle is not reused, so a stale one fails.
// Blocks are allocated with the task allocator and so follow its failure hook.
#pragma once

#include "platform/com/handle.h"
#include "platform/com/interfaces.h"
#include "platform/com/types.h"

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_NOCOMPACT = 0x0010;
inline constexpr UINT GMEM_NODISCARD = 0x0020;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_MODIFY = 0x0080;
inline constexpr UINT GMEM_DISCARDABLE = 0x0100;
inline constexpr UINT GMEM_SHARE = 0x2000;
inline constexpr UINT GMEM_DDESHARE = 0x2000;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// GlobalFlags results.
inline constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
inline constexpr UINT GMEM_DISCARDED = 0x4000;
inline constexpr UINT GMEM_INVALID_HANDLE = 0x8000;

// Null on failure. A moveable block of size 0 is created discarded (GlobalLock answers null).
HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) noexcept;
// Raises the lock count of a moveable block; null for a bad handle or a discarded block.
LPVOID GlobalLock(HGLOBAL hMem) noexcept;
// Lowers the lock count; nonzero while the block stays locked, FALSE when it is now unlocked,
// was not locked or the handle is bad.
BOOL GlobalUnlock(HGLOBAL hMem) noexcept;
// 0 for a bad handle.
SIZE_T GlobalSize(HGLOBAL hMem) noexcept;
// Null on success (also for a null handle); the handle itself when it is bad. A locked block is
// freed too.
HGLOBAL GlobalFree(HGLOBAL hMem) noexcept;
// The same handle on success, null on failure (the block is then unchanged). A fixed or locked
// block is never moved: it may shrink, and grows only when GMEM_MOVEABLE is passed for a fixed
// unlocked block. GMEM_MODIFY changes only GMEM_DISCARDABLE.
HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) noexcept;
// The lock count (GMEM_LOCKCOUNT bits) and GMEM_DISCARDABLE/GMEM_DISCARDED; GMEM_INVALID_HANDLE
// for a bad handle.
UINT GlobalFlags(HGLOBAL hMem) noexcept;

// Frees the medium's data (a global memory block; a file medium's name, the file itself is
// kept) unless pUnkForRelease is set, which is then released instead; then empties the medium.
void ReleaseStgMedium(STGMEDIUM* pmedium) noexcept;

namespace zrl {

// Live global memory blocks of the process (for leak checks in tests).
std::size_t GlobalBlockCount() noexcept;

} // namespace zrl

namespace zrl {

struct HGlobalTraits
{
    using Handle = HGLOBAL;
    static constexpr Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle block) noexcept { GlobalFree(block); }
};

// Owns a global memory block; GlobalFree on scope exit unless released.
using HGlobalHandle = UniqueHandle<HGlobalTraits>;

} // namespace zrl
