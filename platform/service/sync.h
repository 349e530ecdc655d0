// Windows-shaped synchronisation: critical sections, events, semaphores, mutexes and threads
// behind handles, the wait functions, interlocked operations, thread ids and the tick count.
//
// Handles are values from a process-wide table, never addresses; a closed handle is not reused
// until the 32-bit counter wraps, so a stale handle fails with ERROR_INVALID_HANDLE. Objects are
// unnamed: a name makes the create call fail with ERROR_NOT_SUPPORTED.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/handle.h"
#include "platform/com/types.h"
#include "platform/service/win32_errors.h"

#include <atomic>

using HANDLE = void*;
using PHANDLE = HANDLE*;
using UINT_PTR = std::uintptr_t;

struct SECURITY_ATTRIBUTES
{
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;
inline constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080u;
inline constexpr DWORD WAIT_ABANDONED = WAIT_ABANDONED_0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD STILL_ACTIVE = 259;

// ---- Critical sections --------------------------------------------------------------------

// CRITICAL_SECTION itself is in platform/base/critical_section.h; it needs no initialisation.
void EnterCriticalSection(LPCRITICAL_SECTION cs) ZRL_ACQUIRE(cs);
// The analysis needs the success value as a literal (TRUE is a constant).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) noexcept ZRL_TRY_ACQUIRE(1, cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs) noexcept ZRL_RELEASE(cs);

// ---- Kernel objects and waits -------------------------------------------------------------

BOOL CloseHandle(HANDLE handle) noexcept;

// Events: a manual-reset event stays signalled until reset; an auto-reset event releases one
// waiter and resets itself. There is no PulseEvent.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept;
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name) noexcept;
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept
{
    return CreateEventW(attributes, manualReset, initialState, name);
}
BOOL SetEvent(HANDLE event) noexcept;
BOOL ResetEvent(HANDLE event) noexcept;

// Semaphores: 0 <= initial <= maximum, maximum > 0. A release that would pass the maximum
// fails with ERROR_TOO_MANY_POSTS and leaves the count as it was.
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCWSTR name) noexcept;
HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount, LPCSTR name) noexcept;
inline HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                              LPCWSTR name) noexcept
{
    return CreateSemaphoreW(attributes, initialCount, maximumCount, name);
}
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) noexcept;

// Mutexes: owned by a thread, re-entrant for it; a mutex whose owner thread ends is abandoned
// and its next waiter gets WAIT_ABANDONED_0 + index together with the ownership.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept;
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) noexcept;
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) noexcept
{
    return CreateMutexW(attributes, initialOwner, name);
}
BOOL ReleaseMutex(HANDLE mutex) noexcept;

// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, WAIT_TIMEOUT or WAIT_FAILED (GetLastError tells why).
// With waitAll the objects are taken together at one instant, or none of them is taken; the
// same handle twice in such a wait is ERROR_INVALID_PARAMETER.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// ---- Threads ------------------------------------------------------------------------------

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID parameter);

// Starts a thread whose handle is signalled when it has ended; GetExitCodeThread reads the
// routine's result (STILL_ACTIVE before). The stack size is the system's; creation flags other
// than 0 are not supported.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId) noexcept;
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) noexcept;

// A small non-zero id, unique in the process for its lifetime and never reused.
DWORD GetCurrentThreadId() noexcept;

// For code that must let time pass; never a substitute for waiting on an object.
void Sleep(DWORD milliseconds);

// Milliseconds of the monotonic clock; the 32-bit count wraps after 49.7 days.
DWORD GetTickCount() noexcept;
ULONGLONG GetTickCount64() noexcept;

// ---- Interlocked operations ---------------------------------------------------------------
// They wrap around like the Windows ones.

inline LONG InterlockedIncrement(LONG* target) noexcept
{
    return static_cast<LONG>(static_cast<ULONG>(std::atomic_ref<LONG>(*target).fetch_add(1)) + 1u);
}
inline LONG InterlockedDecrement(LONG* target) noexcept
{
    return static_cast<LONG>(static_cast<ULONG>(std::atomic_ref<LONG>(*target).fetch_sub(1)) - 1u);
}
inline LONG InterlockedExchange(LONG* target, LONG value) noexcept
{
    return std::atomic_ref<LONG>(*target).exchange(value);
}
inline LONG InterlockedExchangeAdd(LONG* target, LONG value) noexcept
{
    return std::atomic_ref<LONG>(*target).fetch_add(value);
}
// Stores exchange when *target equals comparand; returns the value found either way.
inline LONG InterlockedCompareExchange(LONG* target, LONG exchange, LONG comparand) noexcept
{
    std::atomic_ref<LONG>(*target).compare_exchange_strong(comparand, exchange);
    return comparand;
}
inline void* InterlockedExchangePointer(void** target, void* value) noexcept
{
    return std::atomic_ref<void*>(*target).exchange(value);
}
inline void* InterlockedCompareExchangePointer(void** target, void* exchange, void* comparand) noexcept
{
    std::atomic_ref<void*>(*target).compare_exchange_strong(comparand, exchange);
    return comparand;
}

namespace zrl {

struct KernelHandleTraits
{
    using Handle = HANDLE;
    static constexpr Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { CloseHandle(handle); }
};

// Owns an event, semaphore, mutex, timer or thread handle; CloseHandle on scope exit unless
// released.
using KernelHandle = UniqueHandle<KernelHandleTraits>;

} // namespace zrl
