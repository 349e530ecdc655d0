/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, and adds cuts at character
 * boundaries and ASCII-only helpers. From UTF-8, DecodeUtf8 moves the caller's index itself; from
 * UTF-16, the loop joins surrogate pairs and hands each code point to EncodeUtf8. Bad input
 * becomes U+FFFD and the conversion goes on. No state is kept between calls, so a character split
 * over two calls is not joined again.
 */
#include "platform/db/text.h"

#include <cstdint>

namespace zrl::db {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one character at text[i]; advances i. Ill-formed sequences give U+FFFD and consume one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i) noexcept
{
    // Bytes are read as unsigned because char may be signed, and a negative value would pass the
    // test for ASCII below.
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(i);
    if (b0 < 0x80)
    {
        ++i;
        return b0;
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs a sequence of this length. It exposes overlong forms: C0
    // 80 decodes to 0, which is below 0x80, and is refused.
    char32_t minimum = 0;
    if ((b0 & 0xE0) == 0xC0)
    {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    }
    else if ((b0 & 0xF0) == 0xE0)
    {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    }
    else if ((b0 & 0xF8) == 0xF0)
    {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    }
    else
    {
        ++i;
        return kReplacement;
    }
    // When the text ends inside a sequence only the lead byte is consumed here, and the bytes
    // after it are judged on their own: a final E2 82 gives two U+FFFD.
    if (i + length > text.size())
    {
        ++i;
        return kReplacement;
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        const std::uint8_t b = byte(i + k);
        if ((b & 0xC0) != 0x80)
        {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++i;
        return kReplacement;
    }
    i += length;
    return cp;
}

// Does not check for surrogates or values above 0x10FFFF; Utf16ToUtf8 replaces unpaired surrogates
// before it calls.
void EncodeUtf8(char32_t cp, std::string& out)
{
    if (cp < 0x80)
    {
        out += static_cast<char>(cp);
    }
    else if (cp < 0x800)
    {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else if (cp < 0x10000)
    {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    else
    {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

char ToUpper(char c) noexcept
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view text)
{
    std::u16string out;
    Utf8ToUtf16(text, out);
    return out;
}

void Utf8ToUtf16(std::string_view text, std::u16string& out)
{
    // No UTF-8 sequence, nor a byte replaced on its own, gives more units than it has bytes, so the
    // units are written in place and the string is cut to length once; ASCII skips the decoder.
    out.resize(text.size());
    char16_t* const first = out.data();
    char16_t* p = first;
    std::size_t i = 0;
    while (i < text.size())
    {
        const auto b0 = static_cast<std::uint8_t>(text[i]);
        if (b0 < 0x80)
        {
            *p++ = b0;
            ++i;
            continue;
        }
        const char32_t cp = DecodeUtf8(text, i);
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // which splits into D83D and DE00.
        if (cp >= 0x10000)
        {
            *p++ = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            *p++ = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
        {
            *p++ = static_cast<char16_t>(cp);
        }
    }
    out.resize(static_cast<std::size_t>(p - first));
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        char32_t cp = text[i];
        // The bound on i + 1 comes first, so a high surrogate in the last unit is treated as
        // unpaired and replaced.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
        {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xD800 && cp <= 0xDFFF)
        {
            cp = kReplacement;
        }
        EncodeUtf8(cp, out);
    }
    return out;
}

std::size_t Utf8PrefixLength(std::string_view text, std::size_t maxBytes) noexcept
{
    if (text.size() <= maxBytes)
        return text.size();
    // The text is longer than maxBytes here, so text[n] exists. For the bytes 61 C3 A9 and a limit
    // of 2, text[2] is a continuation byte and the cut moves back to 1.
    std::size_t n = maxBytes;
    // Back off over continuation bytes so that the cut falls before a lead byte.
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

std::size_t Utf16PrefixLength(std::u16string_view text, std::size_t maxUnits) noexcept
{
    if (text.size() <= maxUnits)
        return text.size();
    std::size_t n = maxUnits;
    // One step back is enough, since a pair has only two units. An unpaired surrogate is left
    // where it is.
    if (n > 0 && text[n] >= 0xDC00 && text[n] <= 0xDFFF && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF)
        --n;
    return n;
}

// Only the letters a to z are folded, whatever the locale, so accented letters must match byte for
// byte.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToUpper(a[i]) != ToUpper(b[i]))
            return false;
    return true;
}

std::string ToUpperAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ToUpper(c);
    return out;
}

// The result is a view into the caller's storage and lives no longer than that. Text made up of
// blanks alone gives an empty view.
std::string_view Trim(std::string_view text) noexcept
{
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace zrl::db
