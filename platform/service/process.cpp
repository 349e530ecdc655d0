/*
 * Answers Windows-style questions about the running program from Linux's /proc and keeps a table
 * of its resources. Registration fills that table under a lock; the two string loaders share one
 * argument check, look the text up there and cut it to the caller's buffer. The table holds views,
 * not copies, so registered bytes must stay in place for as long as lookups can happen. The module
 * and string functions report failure with a null or zero result and the last error.
 */
#include "platform/service/process.h"

#include "platform/base/critical_section.h"
#include "platform/registry/text.h"
#include "platform/service/win32_errors.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace {

constexpr DWORD kErrorInsufficientBuffer = 122;
constexpr DWORD kErrorModNotFound = 126;
constexpr DWORD kErrorResourceNameNotFound = 1814;

// The arguments prog, a and an empty one arrive as prog NUL a NUL NUL and leave as "prog a " with
// its closing blank. A file that cannot be opened gives an empty text.
std::string ReadCommandLine()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Every argument ends with a NUL; only the last one goes, so an empty last argument stays.
    if (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    std::replace(raw.begin(), raw.end(), '\0', ' ');
    return raw;
}

// The program's module handle: any fixed non-null value does, nothing dereferences it.
char g_programModule;

struct ResourceTable
{
    CRITICAL_SECTION mutex;
    std::map<std::pair<std::string, UINT>, std::string_view, std::less<>> entries ZRL_GUARDED_BY(mutex);
};

ResourceTable& Resources()
{
    // A local static is made on first use, so registrations from static initialisers in other
    // source files work whatever order those run in.
    static ResourceTable table;
    return table;
}

} // namespace

LPSTR GetCommandLineA() noexcept
{
    // Read once: the process's arguments do not change, and the text must stay valid.
    static std::string commandLine = [] {
        try {
            return ReadCommandLine();
        } catch (...) {
            // No exception may leave a noexcept function, so a failed read settles for an empty
            // line, which later calls then keep returning.
            return std::string();
        }
    }();
    return commandLine.data();
}

HMODULE GetModuleHandleA(LPCSTR moduleName) noexcept
{
    if (moduleName != nullptr) {
        SetLastError(kErrorModNotFound);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(&g_programModule);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) noexcept
{
    if (module != nullptr && module != GetModuleHandleA(nullptr)) {
        SetLastError(kErrorModNotFound);
        return 0;
    }
    if (fileName == nullptr && size != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no terminator and cuts silently, so a result that fills the whole array may be
    // incomplete and counts as a failure.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) {
        SetLastError(kErrorModNotFound);
        return 0;
    }
    const auto needed = static_cast<DWORD>(length);
    if (size == 0) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    // needed leaves out the terminator: a path of 10 characters wants a size of 11. With size 10
    // the caller gets 9 characters and a NUL, and the answer 10; an uncut path answers less than
    // size.
    if (needed >= size) {
        std::memcpy(fileName, path, size - 1);
        fileName[size - 1] = '\0';
        SetLastError(kErrorInsufficientBuffer);
        return size;
    }
    std::memcpy(fileName, path, needed);
    fileName[needed] = '\0';
    SetLastError(ERROR_SUCCESS);
    return needed;
}

namespace zrl {

void RegisterResource(std::string_view type, UINT id, std::string_view data)
{
    ResourceTable& table = Resources();
    zrl::CriticalSectionLock lock(table.mutex);
    table.entries.insert_or_assign(std::pair<std::string, UINT>(std::string(type), id), data);
}

std::optional<std::string_view> FindResourceData(std::string_view type, UINT id) noexcept
{
    try {
        ResourceTable& table = Resources();
        zrl::CriticalSectionLock lock(table.mutex);
        const auto it = table.entries.find(std::pair<std::string, UINT>(std::string(type), id));
        if (it == table.entries.end())
            return std::nullopt;
        // The view stays usable after the lock is released because it points at the registered
        // bytes, not into the map.
        return it->second;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace zrl

namespace {

bool StringArgumentsValid(HINSTANCE instance, const void* buffer, int bufferMax) noexcept
{
    if (instance != nullptr && instance != GetModuleHandleA(nullptr)) {
        SetLastError(kErrorModNotFound);
        return false;
    }
    // The terminator needs one element; this also keeps bufferMax - 1 from being negative when the
    // loaders cast it to an unsigned size.
    if (buffer == nullptr || bufferMax <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) noexcept
{
    if (!StringArgumentsValid(instance, buffer, bufferMax))
        return 0;
    buffer[0] = '\0';
    const auto text = zrl::FindResourceData(zrl::kStringResource, id);
    if (!text) {
        SetLastError(kErrorResourceNameNotFound);
        return 0;
    }
    // Cut at a character boundary: a UTF-8 continuation byte never starts the cut-off part.
    std::size_t count = std::min(text->size(), static_cast<std::size_t>(bufferMax - 1));
    // For "a" followed by the two bytes C3 A9 and a bufferMax of 3, count starts at 2, finds A9
    // there and steps back to 1, so only "a" is copied. The size test keeps the index inside the
    // text.
    if (count < text->size())
        while (count > 0 && (static_cast<unsigned char>((*text)[count]) & 0xC0) == 0x80)
            --count;
    std::memcpy(buffer, text->data(), count);
    buffer[count] = '\0';
    return static_cast<int>(count);
}

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept
{
    if (!StringArgumentsValid(instance, buffer, bufferMax))
        return 0;
    buffer[0] = u'\0';
    const auto text = zrl::FindResourceData(zrl::kStringResource, id);
    std::u16string wide;
    try {
        if (!text || !zrl::registry::Utf8ToUtf16(*text, wide)) {
            SetLastError(kErrorResourceNameNotFound);
            return 0;
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    // Counted in UTF-16 units: "a" followed by the pair D83D DE00 with a bufferMax of 3 starts at
    // 2, sees DE00 as the first unit cut off, and drops to 1.
    std::size_t count = std::min(wide.size(), static_cast<std::size_t>(bufferMax - 1));
    // Never split a surrogate pair.
    if (count < wide.size() && count > 0 && wide[count] >= 0xDC00 && wide[count] <= 0xDFFF)
        --count;
    std::copy_n(wide.data(), count, buffer);
    buffer[count] = u'\0';
    return static_cast<int>(count);
}
