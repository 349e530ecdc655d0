// Task-allocator strings and UTF-8 text.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <string_view>

// A new CoTaskMem copy of the text with its terminator; with nullForEmpty an empty text gives a
// null pointer. On failure *out is null and the result is E_OUTOFMEMORY (counted).
HRESULT WStringToCoTaskMem(std::u16string_view text, LPWSTR* out, bool nullForEmpty = false) noexcept;
// Stores a copy of the text and frees the old string (when there is one); on failure the old
// string stays.
HRESULT ReplaceCoTaskMemString(std::u16string_view text, LPWSTR* inOut) noexcept;
// Copies the text and frees the block; the text must not be null.
std::u16string CoTaskMemToWString(LPWSTR text);
void CoTaskMemToWString(std::u16string& out, LPWSTR text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD. A null text is empty.
std::u16string AnsiToWString(const char* text);
std::u16string AnsiToWString(std::string_view text);
std::u16string ConcatWString(const WCHAR* text, const std::u16string& tail);

// Just after the first character of the UTF-8 text that is one of the set's characters, or
// null when there is none.
const char* FindNextSwitch(const char* text, const char* set) noexcept;
