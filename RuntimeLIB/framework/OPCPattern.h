// The wildcard matcher of the browse and event filters.
#pragma once

#include "platform/com/types.h"

#include <string_view>

// Whole-string wildcard match: '?' any character, '#' a digit, '*' any run, "[...]" / "[!...]"
// a character class with ranges "x-y"; anything else matches itself. Without case sensitivity
// a-z compare as A-Z. A class the pattern's end cuts off matches nothing. Runs in
// O(text x pattern) time without recursion.
BOOL MatchPattern(std::u16string_view text, std::u16string_view pattern, BOOL caseSensitive) noexcept;
// Null texts are empty.
BOOL MatchPattern(const WCHAR* text, const WCHAR* pattern, BOOL caseSensitive) noexcept;
