// The process's own command line, program file and module handle in the Windows shape, and the
// resources (string table, registry scripts) that a program carries. A program registers its
// resources from static initialisers (zrl::ResourceRegistration); only the program's own module
// has resources, so a null instance handle and the program's handle mean the same.
//
// Only platform/com/types.h is included, so that this header goes together with the registry's.
#pragma once

#include "platform/com/types.h"

#include <optional>
#include <string_view>

struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

// The program path and the arguments as the process received them, joined by single blanks
// (an argument is not quoted). The text lives as long as the process.
LPSTR GetCommandLineA() noexcept;

// Null: the program's handle (never null). Named modules are not supported (ERROR_MOD_NOT_FOUND).
HMODULE GetModuleHandleA(LPCSTR moduleName) noexcept;

// The program file's full path. A buffer that is too small gets the path cut to size - 1
// characters plus the terminator; the answer is then `size` and the last error
// ERROR_INSUFFICIENT_BUFFER. 0 on failure.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) noexcept;

// The string of that id from the program's string table, cut to bufferMax - 1 characters and
// terminated; the answer is the number of characters copied, 0 when there is no such string.
int LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int bufferMax) noexcept;
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) noexcept;

namespace zrl {

// Resource types of a program.
inline constexpr std::string_view kStringResource = "STRING";
inline constexpr std::string_view kRegistryResource = "REGISTRY";

// Adds a resource (UTF-8 text or bytes whose storage outlives the process, e.g. a literal);
// a second resource of the same type and id replaces the first.
void RegisterResource(std::string_view type, UINT id, std::string_view data);

// The data of a resource, or nullopt.
std::optional<std::string_view> FindResourceData(std::string_view type, UINT id) noexcept;

// Registers a resource while the program's static objects are made.
struct ResourceRegistration
{
    ResourceRegistration(std::string_view type, UINT id, std::string_view data) { RegisterResource(type, id, data); }
};

} // namespace zrl
