// Small services of the user-interface layer that the document and the data layer call: file and
// disk sizes, and shortening a location path for a one-line display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfgdoc {

// The file's size in bytes; 0 when its status cannot be read (a missing file).
std::uint64_t GetFileSizeByName(const std::string& path) noexcept;

// The bytes free for the caller on the file system that holds path. False when it cannot be read.
bool GetFreeDiskSpace(const std::string& path, double& freeBytes) noexcept;

// Length of the text from its last separator on, plus 1 (the whole text plus 1 without one).
std::size_t LengthFromLastSeparator(std::string_view text, char separator) noexcept;

// Shortens path to at most maxLength bytes by replacing middle names with "...", keeping the
// first name after the prefix and the last name: \\Dev1\...\Item1. A maximum shorter than the
// last name gives the last name with its separator. Lengths count bytes; a cut never splits a
// UTF-8 character because it only happens at separators.
std::string ShortenPathForDisplay(std::string_view path, std::size_t maxLength, std::string_view prefix,
                                  char separator);

} // namespace cfgdoc
