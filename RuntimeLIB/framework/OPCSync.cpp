/*
 * Wraps the platform's synchronisation handles, clock and global memory, looks up system message
 * texts and keeps a windowed busy-time statistic. Each Create goes through COPCHandle::Assign,
 * which closes the handle held before storing the new one, so a wrapper owns at most one.
 * FormatSystemMessage reads constant tables through SystemText and reports failure through the
 * last error. COPCStopwatch guards its samples with its own critical section.
 */
#include "RuntimeLIB/framework/OPCSync.h"

#include "RuntimeLIB/framework/OPCUtils.h"
#include "platform/com/comtime.h"

#include <cstring>
#include <string_view>

namespace {

// ---- System messages ----------------------------------------------------------------------

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorMessageNotFound = 317;

// The texts carry no line ending; FormatSystemMessage appends it and counts it in the length.
struct MessageText
{
    DWORD code;
    std::string_view text;
};

constexpr MessageText kWin32Texts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "File not found."},
    {3, "Path not found."},
    {5, "Access denied."},
    {6, "Invalid handle."},
    {8, "Not enough memory."},
    {14, "Out of memory."},
    {32, "The file is in use by another process."},
    {50, "The request is not supported."},
    {87, "Invalid parameter."},
    {122, "The buffer is too small."},
    {183, "The file already exists."},
    {258, "The wait timed out."},
    {288, "The caller does not own the mutex."},
    {298, "Too many posts to the semaphore."},
    {1460, "The operation timed out."},
};

constexpr MessageText kHResultTexts[] = {
    {0x8000FFFFu, "Unexpected failure."},
    {0x80004001u, "Not implemented."},
    {0x80004002u, "No such interface supported."},
    {0x80004003u, "Invalid pointer."},
    {0x80004004u, "Operation aborted."},
    {0x80004005u, "Unspecified error."},
    {0x80010108u, "The object has disconnected from its clients."},
    {0x80020005u, "Type mismatch."},
    {0x80020008u, "Bad variable type."},
    {0x8002000Au, "Out of present range."},
    {0x8002000Bu, "Invalid index."},
    {0x80040110u, "The class does not support aggregation."},
    {0x80040111u, "The class is not available."},
    {0x80040154u, "The class is not registered."},
    {0x800401F0u, "COM has not been initialised."},
};

// The result points into a constant table, so it stays valid after the call; null means the code
// is not listed.
const std::string_view* FindText(const MessageText* begin, const MessageText* end, DWORD code) noexcept
{
    for (const MessageText* entry = begin; entry != end; ++entry)
        if (entry->code == code)
            return &entry->text;
    return nullptr;
}

// The full code is tried as an HRESULT first. 0x80070057 is not listed there, so it is cut to 0x57
// and finds entry 87.
const std::string_view* SystemText(DWORD code) noexcept
{
    if (const auto* text = FindText(std::begin(kHResultTexts), std::end(kHResultTexts), code))
        return text;
    // A Win32 error wrapped in an HRESULT reads as the error itself.
    if ((code & 0xFFFF0000u) == 0x80070000u)
        code &= 0xFFFFu;
    return FindText(std::begin(kWin32Texts), std::end(kWin32Texts), code);
}

} // namespace

// ---- Handle wrappers ----------------------------------------------------------------------

void COPCHandle::Close() noexcept
{
    // Clearing the member lets the destructor run after an explicit Close without closing the same
    // handle twice.
    if (m_handle != nullptr) {
        CloseHandle(m_handle);
        m_handle = nullptr;
    }
}

bool COPCHandle::Assign(HANDLE handle) noexcept
{
    // The new handle was created before this call, so both exist for a moment. A null one from a
    // failed Create still ends the old handle and leaves the wrapper empty.
    Close();
    m_handle = handle;
    return handle != nullptr;
}

bool COPCEvent::Create(BOOL manualReset) noexcept
{
    return Assign(CreateEvent(nullptr, manualReset, FALSE, nullptr));
}

bool COPCSemaphore::Create(LONG initialCount, LONG maximumCount) noexcept
{
    return Assign(CreateSemaphore(nullptr, initialCount, maximumCount, nullptr));
}

bool COPCMutex::Create(BOOL owned) noexcept
{
    // With owned nonzero the creating thread holds the mutex from the start and must call Release
    // before another thread can take it.
    return Assign(CreateMutex(nullptr, owned, nullptr));
}

// ---- Scope locks --------------------------------------------------------------------------

// ---- System wrappers ----------------------------------------------------------------------

void GetCurrentFileTime(FILETIME* now) noexcept
{
    CoFileTimeNow(now);
}

FILETIME GetCurrentFileTime() noexcept
{
    FILETIME now{};
    CoFileTimeNow(&now);
    return now;
}

// These forwarders add no checks and no ownership: the caller frees the block and pairs each lock
// with an unlock.
HGLOBAL GlobalMemAlloc(UINT flags, SIZE_T bytes) noexcept
{
    return GlobalAlloc(flags, bytes);
}

HGLOBAL GlobalMemFree(HGLOBAL memory) noexcept
{
    return GlobalFree(memory);
}

SIZE_T GlobalMemSize(HGLOBAL memory) noexcept
{
    return GlobalSize(memory);
}

LPVOID GlobalMemLock(HGLOBAL memory) noexcept
{
    return GlobalLock(memory);
}

BOOL GlobalMemUnlock(HGLOBAL memory) noexcept
{
    return GlobalUnlock(memory);
}

DWORD FormatSystemMessage(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/,
                          LPSTR buffer, DWORD size, va_list* /*arguments*/) noexcept
{
    // With the allocate flag, buffer would be the address of a pointer rather than room for text,
    // so that mode is refused before anything is written.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) ||
        buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string_view* text = SystemText(messageId);
    if (text == nullptr) {
        SetLastError(kErrorMessageNotFound);
        return 0;
    }
    const std::size_t length = text->size() + 2; // with "\r\n"
    // "File not found." has 15 characters, so length is 17 and size must be at least 18; the
    // terminator is not part of the returned length.
    if (length + 1 > size) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buffer, text->data(), text->size());
    // The third byte is the literal's own terminator.
    std::memcpy(buffer + text->size(), "\r\n", 3);
    return static_cast<DWORD>(length);
}

// ---- COPCStopwatch ------------------------------------------------------------------------

void COPCStopwatch::SetEnabled(BOOL enabled)
{
    // Disabling keeps the samples already held, so GetAverage can still answer from them.
    zrl::CriticalSectionLock lock(m_cs);
    m_enabled = enabled;
}

BOOL COPCStopwatch::IsEnabled() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_enabled;
}

void COPCStopwatch::AddSample(DWORD start, DWORD duration)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_enabled)
        return;
    m_samples.push_back(Sample{start, duration});
    if (m_samples.size() > kWindowSize)
        m_samples.pop_front();
}

HRESULT COPCStopwatch::GetAverage(double* average) const
{
    if (average == nullptr)
        return E_POINTER;
    // The lock is held to the end so that the size check, the span and the sum all see the same
    // window.
    zrl::CriticalSectionLock lock(m_cs);
    if (m_samples.size() < kWindowSize)
        return E_FAIL;
    // Unsigned difference, so a wrap of the clock between the samples does no harm.
    const DWORD span = m_samples.back().start - m_samples.front().start;
    if (span == 0)
        return E_FAIL;
    // Overlapping calls add up, and the last duration counts although the span ends at its start,
    // so the result can exceed 1: twenty 30 ms calls starting 10 ms apart give 600 / 190, about
    // 3.16.
    double busy = 0.0;
    for (const Sample& sample : m_samples)
        busy += sample.duration;
    *average = busy / span;
    return S_OK;
}
