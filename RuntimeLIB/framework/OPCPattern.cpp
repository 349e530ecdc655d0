#include "RuntimeLIB/framework/OPCPattern.h"

#include <string_view>

namespace {

// Upper case in the C locale: only a to z change.
char16_t Fold(char16_t c, bool caseSensitive) noexcept
{
    return !caseSensitive && c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - (u'a' - u'A')) : c;
}

// The class that opens at pattern[open] ('[') against one character. On a match `next` is the
// position after the class's ']'. A range whose upper bound would be ']', and a class that the
// pattern's end cuts off, match nothing.
bool MatchClass(std::u16string_view pattern, std::size_t open, char16_t c, bool caseSensitive,
                std::size_t& next) noexcept
{
    const std::size_t size = pattern.size();
    std::size_t i = open + 1;
    const bool negated = i < size && pattern[i] == u'!';
    if (negated)
        ++i;
    c = Fold(c, caseSensitive);
    char16_t previous = 0; // lower bound of a range that opens the class
    bool found = false;
    while (!found) {
        if (i >= size)
            return false;
        const char16_t member = pattern[i];
        if (member == u']') {
            if (!negated)
                return false;
            next = i + 1;
            return true;
        }
        if (member == u'-') {
            if (i + 1 >= size || pattern[i + 1] == u']')
                return false;
            const char16_t upper = pattern[i + 1];
            found = c >= Fold(previous, caseSensitive) && c <= Fold(upper, caseSensitive);
            previous = upper;
            i += 2;
        } else {
            found = Fold(member, caseSensitive) == c;
            previous = member;
            ++i;
        }
    }
    if (negated)
        return false;
    while (i < size && pattern[i] != u']')
        ++i;
    if (i >= size)
        return false;
    next = i + 1;
    return true;
}

// Every token but '*' takes exactly one character.
bool MatchToken(std::u16string_view pattern, std::size_t at, char16_t c, bool caseSensitive, std::size_t& next) noexcept
{
    switch (pattern[at]) {
    case u'?':
        next = at + 1;
        return true;
    case u'#':
        next = at + 1;
        return c >= u'0' && c <= u'9';
    case u'[':
        return MatchClass(pattern, at, c, caseSensitive, next);
    default:
        next = at + 1;
        return Fold(pattern[at], caseSensitive) == Fold(c, caseSensitive);
    }
}

} // namespace

// Since every other token takes one character, a mismatch only needs to let the latest '*' take
// one more character and retry from just after it; earlier stars never need to grow.
BOOL MatchPattern(std::u16string_view text, std::u16string_view pattern, BOOL caseSensitive) noexcept
{
    const bool sensitive = caseSensitive != FALSE;
    constexpr std::size_t kNoStar = std::u16string_view::npos;
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t afterStar = kNoStar; // pattern position after the latest '*'
    std::size_t starText = 0;        // text position where that star's run ends

    for (;;) {
        if (p < pattern.size() && pattern[p] == u'*') {
            afterStar = ++p;
            starText = t;
            continue;
        }
        if (p == pattern.size()) {
            if (t == text.size())
                return TRUE;
        } else if (t < text.size()) {
            std::size_t next = 0;
            if (MatchToken(pattern, p, text[t], sensitive, next)) {
                p = next;
                ++t;
                continue;
            }
        }
        if (afterStar == kNoStar || starText >= text.size())
            return FALSE;
        t = ++starText;
        p = afterStar;
    }
}

BOOL MatchPattern(const WCHAR* text, const WCHAR* pattern, BOOL caseSensitive) noexcept
{
    return MatchPattern(text != nullptr ? std::u16string_view(text) : std::u16string_view{},
                        pattern != nullptr ? std::u16string_view(pattern) : std::u16string_view{}, caseSensitive);
}
