// Text helpers of the database layer: UTF-8 / UTF-16 conversion, truncation on a character
// boundary, and ASCII comparisons without regard to case (keywords, names, provider names).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zrl::db {

// Ill-formed input becomes U+FFFD; the conversions never fail.
std::u16string Utf8ToUtf16(std::string_view text);
// The same into `out`, whose storage is reused.
void Utf8ToUtf16(std::string_view text, std::u16string& out);
std::string Utf16ToUtf8(std::u16string_view text);

// The longest prefix of at most maxBytes bytes (maxUnits units) that ends on a character boundary.
std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) noexcept;
std::size_t Utf16PrefixLength(std::u16string_view text, std::size_t maxUnits) noexcept;

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;
std::string ToUpperAscii(std::string_view text);
std::string_view Trim(std::string_view text) noexcept;

} // namespace zrl::db
