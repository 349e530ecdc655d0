// A module's version resource in the Windows block layout, so that readers written against
// GetFileVersionInfo/VerQueryValue keep working. A program carries its block as a registered
// resource of type "VERSION" (zrl::BuildVersionBlock makes one); only the program's own file has it.
#pragma once

#include "platform/service/process.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct VS_FIXEDFILEINFO
{
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

inline constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;
inline constexpr DWORD VS_FFI_STRUCVERSION = 0x00010000;

// The size of the file's version block, 0 when it has none (last error set).
DWORD GetFileVersionInfoSizeA(LPCSTR fileName, DWORD* handle) noexcept;
// Copies at most `size` bytes of the block.
BOOL GetFileVersionInfoA(LPCSTR fileName, DWORD handle, DWORD size, LPVOID data) noexcept;
// "\" gives the fixed part; "\VarFileInfo\Translation" the language and code page pairs;
// "\StringFileInfo\<lang><cp>\<name>" a string (length in characters with the terminator).
// FALSE when the path names nothing or the block is damaged.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) noexcept;

namespace zrl {

inline constexpr std::string_view kVersionResource = "VERSION";
inline constexpr UINT kVersionInfoId = 1;

// A whole block with one string table (language, code page) and its translation entry.
std::string BuildVersionBlock(const VS_FIXEDFILEINFO& fixed, WORD language, WORD codePage,
                              const std::vector<std::pair<std::string, std::string>>& strings);

} // namespace zrl
