// Text helpers of the registry: strict UTF-8/UTF-16 conversion and the case folding under which
// key and value names compare equal.
#pragma once

#include <string>
#include <string_view>

namespace zrl::registry {

// Strict conversions: false for ill-formed input (a lone surrogate, a bad UTF-8 sequence).
bool Utf8ToUtf16(std::string_view in, std::u16string& out);
bool Utf16ToUtf8(std::u16string_view in, std::string& out);
bool IsWellFormedUtf16(std::u16string_view text) noexcept;

// Simple (one unit to one unit) upper-case folding of every BMP character; names that fold to the
// same text are the same name.
std::u16string Fold(std::u16string_view name);
bool EqualFolded(std::u16string_view a, std::u16string_view b);

} // namespace zrl::registry
