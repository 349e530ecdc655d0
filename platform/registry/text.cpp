/*
 * Converts text between UTF-8 and UTF-16 and folds names for comparison without regard to case.
 * Each conversion clears its output, decodes one code point at a time and stops with false at the
 * first ill-formed sequence, leaving in the output what it had converted so far. Folding works
 * unit by unit through one locale object shared by Fold and EqualFolded, so the two agree on which
 * names are the same.
 */
#include "platform/registry/text.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

namespace zrl::registry {

bool Utf8ToUtf16(std::string_view in, std::u16string& out)
{
    out.clear();
    // UTF-8 never needs more UTF-16 units than it has bytes, so this one reservation is enough.
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size())
    {
        const auto b0 = static_cast<unsigned char>(in[i]);
        if (b0 < 0x80)
        {
            out.push_back(static_cast<char16_t>(b0));
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        if ((b0 & 0xE0) == 0xC0)
        {
            extra = 1;
            cp = b0 & 0x1F;
        }
        else if ((b0 & 0xF0) == 0xE0)
        {
            extra = 2;
            cp = b0 & 0x0F;
        }
        else if ((b0 & 0xF8) == 0xF0)
        {
            extra = 3;
            cp = b0 & 0x07;
        }
        else
            return false;
        // The last continuation byte, at i + extra, must lie inside the input; a 3-byte lead with
        // only one byte after it fails here.
        if (i + static_cast<std::size_t>(extra) >= in.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto b = static_cast<unsigned char>(in[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Smallest code point for each count of continuation bytes. It refuses overlong forms: C0
        // 80 decodes to 0, below 0x80.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        if (cp >= 0x10000)
        {
            // For U+1F600 this leaves 0xF600, whose upper ten bits give 0xD83D and lower ten
            // 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        else
            out.push_back(static_cast<char16_t>(cp));
        i += static_cast<std::size_t>(extra) + 1;
    }
    return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string& out)
{
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i)
    {
        char32_t cp = in[i];
        if (cp >= 0xD800 && cp <= 0xDBFF)
        {
            // A high surrogate counts only with a low one right after it; the pair is consumed
            // together.
            if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF)
                return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        }
        else if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false;
        if (cp < 0x80)
            out.push_back(static_cast<char>(cp));
        else if (cp < 0x800)
        {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else if (cp < 0x10000)
        {
            // U+20AC comes out as E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        else
        {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return true;
}

// Applies the pairing rule of Utf16ToUtf8 without building any output.
bool IsWellFormedUtf16(std::u16string_view text) noexcept
{
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char16_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF)
        {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return false;
            ++i;
        }
        else if (c >= 0xDC00 && c <= 0xDFFF)
            return false;
    }
    return true;
}

namespace {

// The C.UTF-8 locale carries the Unicode case tables whatever the process locale is; without it
// only ASCII letters fold.
locale_t FoldLocale()
{
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

char16_t FoldUnit(char16_t c, locale_t loc)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Surrogates stay as they are, so characters beyond the BMP match only when identical.
    if ((c >= 0xD800 && c <= 0xDFFF) || loc == static_cast<locale_t>(nullptr))
        return c;
    const wint_t up = towupper_l(static_cast<wint_t>(c), loc);
    // A result that does not fit one ordinary unit is ignored, which keeps the folded text as long
    // as its input.
    return up <= 0xFFFF && !(up >= 0xD800 && up <= 0xDFFF) ? static_cast<char16_t>(up) : c;
}

} // namespace

std::u16string Fold(std::u16string_view name)
{
    const locale_t loc = FoldLocale();
    std::u16string out(name);
    for (auto& c : out)
        c = FoldUnit(c, loc);
    return out;
}

bool EqualFolded(std::u16string_view a, std::u16string_view b)
{
    // Folding maps one unit to one unit, so names of different length cannot match.
    if (a.size() != b.size())
        return false;
    const locale_t loc = FoldLocale();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && FoldUnit(a[i], loc) != FoldUnit(b[i], loc))
            return false;
    return true;
}

} // namespace zrl::registry
