// Handle wrappers over events, semaphores and mutexes, the server's clock, global memory and system message pass-throughs, the
// factory of the server's data advise holder, the wildcard matcher of the browse and event
// filters, and the call-duration statistic behind the bandwidth figure.
#pragma once

#include "platform/com/hglobal.h"
#include "platform/com/types.h"
#include "platform/service/sync.h"

#include <atomic>
#include <cstdarg>
#include <deque>
#include <string_view>
#include <utility>

struct IDataAdviseHolder;

// ---- Handle wrappers ----------------------------------------------------------------------
// Each owns its handle (0 when none) and closes it at the latest when it is destroyed.

class COPCHandle
{
public:
    COPCHandle() noexcept = default;
    ~COPCHandle() { Close(); }
    COPCHandle(const COPCHandle&) = delete;
    COPCHandle& operator=(const COPCHandle&) = delete;
    COPCHandle(COPCHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    COPCHandle& operator=(COPCHandle&& other) noexcept
    {
        if (this != &other) {
            Close();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }

    HANDLE GetHandle() const noexcept { return m_handle; }
    bool IsOpen() const noexcept { return m_handle != nullptr; }
    DWORD Wait(DWORD timeoutMs) const { return WaitForSingleObject(m_handle, timeoutMs); }
    void Close() noexcept;

protected:
    // Replaces (and closes) the handle held; true when the new one is valid.
    bool Assign(HANDLE handle) noexcept;

    HANDLE m_handle = nullptr;
};

class COPCEvent : public COPCHandle
{
public:
    // Not signalled, unnamed.
    bool Create(BOOL manualReset) noexcept;
    BOOL Set() const noexcept { return SetEvent(m_handle); }
    BOOL Reset() const noexcept { return ResetEvent(m_handle); }
    // A wait with time-out 0: consumes an auto-reset event.
    bool IsSignaled() const { return Wait(0) == WAIT_OBJECT_0; }
};

class COPCSemaphore : public COPCHandle
{
public:
    bool Create(LONG initialCount, LONG maximumCount) noexcept;
    bool CreateEmpty(LONG maximumCount) noexcept { return Create(0, maximumCount); }
    BOOL Release(LONG count = 1) const noexcept { return ReleaseSemaphore(m_handle, count, nullptr); }
};

class COPCMutex : public COPCHandle
{
public:
    bool Create(BOOL owned) noexcept;
    BOOL Release() const noexcept { return ReleaseMutex(m_handle); }
};

// ---- System wrappers ----------------------------------------------------------------------

// The server's clock: the current UTC time from the COM clock.
void GetCurrentFileTime(FILETIME* now) noexcept;
FILETIME GetCurrentFileTime() noexcept;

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
DWORD FormatSystemMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                          LPSTR buffer, DWORD size, va_list* arguments) noexcept;

// ---- Name matching ------------------------------------------------------------------------

// Whole-string wildcard match: '?' any character, '#' a digit, '*' any run, "[...]" / "[!...]"
// a character class with ranges "x-y"; anything else matches itself. Without case sensitivity
// a-z compare as A-Z. A class the pattern's end cuts off matches nothing. Runs in
// O(text x pattern) time without recursion.
BOOL MatchPattern(std::u16string_view text, std::u16string_view pattern, BOOL caseSensitive) noexcept;
// Null texts are empty.
BOOL MatchPattern(const WCHAR* text, const WCHAR* pattern, BOOL caseSensitive) noexcept;

// ---- Call-duration statistic --------------------------------------------------------------

class COPCStopwatch
{
public:
    static constexpr std::size_t kWindowSize = 20;

    COPCStopwatch() = default;
    COPCStopwatch(const COPCStopwatch&) = delete;
    COPCStopwatch& operator=(const COPCStopwatch&) = delete;

    void SetEnabled(BOOL enabled);
    BOOL IsEnabled() const;
    // Records one call that began at `start` and took `duration` (milliseconds of any 32-bit
    // clock that wraps); ignored while disabled. The last kWindowSize samples are kept.
    void AddSample(DWORD start, DWORD duration);
    // The summed durations over the time from the first sample's start to the last one's: the
    // busy share of that time. E_FAIL while fewer than kWindowSize samples are held (or they
    // all started at once).
    HRESULT GetAverage(double* average) const;

private:
    struct Sample
    {
        DWORD start;
        DWORD duration;
    };

    mutable CRITICAL_SECTION m_cs;
    BOOL m_enabled = TRUE;
    std::deque<Sample> m_samples;
};
