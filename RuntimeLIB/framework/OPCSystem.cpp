/*
 * Forwards global memory calls to the platform and turns system error codes into short English
 * texts. FormatSystemMessage checks its arguments, asks SystemText for the text and copies it to
 * the caller's buffer; SystemText searches two constant tables through FindText. Nothing here
 * keeps mutable state of its own, and message failures are reported as 0 plus the last error.
 */
#include "RuntimeLIB/framework/OPCSystem.h"

#include "platform/base/lasterror.h"
#include "platform/base/winerror.h"

#include <cstring>
#include <iterator>
#include <string_view>

namespace {

// ---- System messages ----------------------------------------------------------------------

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorMessageNotFound = 317;

// code is the lookup key: a full HRESULT in one table, a plain Win32 error in the other.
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

// A linear search whose result points into the table, so callers must not free it; an unlisted
// code gives null.
const std::string_view* FindText(const MessageText* begin, const MessageText* end, DWORD code) noexcept
{
    for (const MessageText* entry = begin; entry != end; ++entry)
        if (entry->code == code)
            return &entry->text;
    return nullptr;
}

// 0x80070005 is not among the HRESULT texts, so it is reduced to 5 and reads "Access denied." A
// code such as 0x80040005 is not reduced and gives null.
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

// Ownership stays with the caller, who must hand the block to GlobalMemFree or to an API that
// takes it over.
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

DWORD FormatSystemMessage(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD /*languageId*/, LPSTR buffer,
                          DWORD size, va_list* /*arguments*/) noexcept
{
    // A system lookup into the caller's own buffer is the one mode served, so other requests fail
    // before the tables are searched.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string_view* text = SystemText(messageId);
    if (text == nullptr) {
        SetLastError(kErrorMessageNotFound);
        return 0;
    }
    const std::size_t length = text->size() + 2; // with "\r\n"
    // Nothing is written unless the whole message fits. "Access denied." needs 14 characters, two
    // for the line ending and one for the terminator, so size must be at least 17.
    if (length + 1 > size) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    std::memcpy(buffer, text->data(), text->size());
    // Copying three bytes brings the literal's terminator along, since the table texts are copied
    // without one.
    std::memcpy(buffer + text->size(), "\r\n", 3);
    return static_cast<DWORD>(length);
}
