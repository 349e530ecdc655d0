/*
 * Converts text to escaped UTF-8 for XML, and also checks element names and percent-encodes
 * strings. Both text overloads append to the output, copying plain ASCII directly and passing
 * other characters as code points through one escaping routine. Malformed input is not an error:
 * U+FFFD takes its place and the conversion goes on, so callers get no failure to handle.
 */
#include "platform/logbridge/xml_text.h"

namespace zrl::logbridge {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point that AppendChar has already checked, since surrogates and values above
// 0x10FFFF are not refused here. U+20AC, for example, becomes the bytes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80)
        out.push_back(static_cast<char>(cp));
    else if (cp < 0x800)
    {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    else if (cp < 0x10000)
    {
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

void AppendChar(std::string& out, char32_t cp, XmlContext where)
{
    switch (cp)
    {
    case U'<':
        out += "&lt;";
        return;
    // Escaped so that the sequence "]]>" cannot arise, which XML forbids in content.
    case U'>':
        out += "&gt;";
        return;
    case U'&':
        out += "&amp;";
        return;
    // Single quotes pass unescaped, so attribute values must be enclosed in double quotes, as
    // BeginTrace does.
    case U'"':
        if (where == XmlContext::Attribute)
            out += "&quot;";
        else
            out.push_back('"');
        return;
    // A parser turns a raw carriage return into a line feed, so it is written as a reference in
    // both contexts.
    case U'\r':
        out += "&#13;";
        return;
    // In attributes a parser turns raw tabs and line feeds into spaces; references preserve them.
    case U'\t':
        if (where == XmlContext::Attribute)
            out += "&#9;";
        else
            out.push_back('\t');
        return;
    case U'\n':
        if (where == XmlContext::Attribute)
            out += "&#10;";
        else
            out.push_back('\n');
        return;
    default:
        break;
    }
    // Tab, line feed and carriage return have already returned above. The other control characters
    // are not allowed in XML 1.0 even as references, so they are replaced.
    if (cp < 0x20 || cp == 0xFFFE || cp == 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacement;
    AppendUtf8(out, cp);
}

// Decodes one UTF-8 sequence at text[i]; an ill-formed one yields U+FFFD and consumes one byte.
char32_t DecodeUtf8(std::string_view text, std::size_t& i)
{
    // The index must lie inside the text. Every path moves it on by at least one byte, which is
    // what lets the caller's loop end.
    const auto b0 = static_cast<unsigned char>(text[i]);
    int extra;
    char32_t cp;
    if (b0 < 0x80)
    {
        ++i;
        return b0;
    }
    // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
    // them may lead a sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF)
    {
        extra = 1;
        cp = b0 & 0x1Fu;
    }
    else if (b0 >= 0xE0 && b0 <= 0xEF)
    {
        extra = 2;
        cp = b0 & 0x0Fu;
    }
    else if (b0 >= 0xF0 && b0 <= 0xF4)
    {
        extra = 3;
        cp = b0 & 0x07u;
    }
    else
    {
        ++i;
        return kReplacement;
    }
    // Checks that the continuation bytes exist before they are read: a three-byte lead at index 5
    // of 7 bytes leaves 2, which is not more than 2, and is rejected.
    if (text.size() - i <= static_cast<std::size_t>(extra))
    {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k)
    {
        const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80)
        {
            // Only the lead byte is consumed, so the byte that broke the sequence is decoded in
            // its own right: C3 41 gives U+FFFD and then "A".
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The smallest code point for each count of continuation bytes, which exposes overlong forms:
    // E0 80 AF decodes to 0x2F, below 0x800, and is rejected.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    {
        ++i;
        return kReplacement;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Errs on the side of the slow path: quotes, tabs and line feeds are caught in content too, where
// AppendChar writes them unchanged.
bool NeedsWork(unsigned char c)
{
    return c < 0x20 || c >= 0x80 || c == '<' || c == '>' || c == '&' || c == '"';
}

} // namespace

void AppendXmlText(std::string& out, std::string_view utf8, XmlContext where)
{
    // A lower bound only; escapes and replacements can make the output longer.
    out.reserve(out.size() + utf8.size());
    std::size_t i = 0;
    while (i < utf8.size())
    {
        // Runs of plain ASCII go across unchanged.
        std::size_t run = i;
        while (run < utf8.size() && !NeedsWork(static_cast<unsigned char>(utf8[run])))
            ++run;
        out.append(utf8.data() + i, run - i);
        i = run;
        if (i < utf8.size())
            AppendChar(out, DecodeUtf8(utf8, i), where);
    }
}

void AppendXmlText(std::string& out, std::u16string_view utf16, XmlContext where)
{
    out.reserve(out.size() + utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i)
    {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF)
        {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // U+1F600. The low half is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp < 0x80 && !NeedsWork(static_cast<unsigned char>(cp)))
            out.push_back(static_cast<char>(cp));
        else
            AppendChar(out, cp, where); // a lone surrogate becomes U+FFFD there
    }
}

bool IsXmlName(std::string_view name) noexcept
{
    if (name.empty())
        return false;
    // Narrower than XML itself: only ASCII letters and the underscore may start a name, and a
    // colon is refused, so prefixed names fail.
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!letter(name[0]))
        return false;
    for (char c : name)
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

std::string UriEscape(std::string_view utf8)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : utf8)
    {
        // Unsigned, because a negative char would index the hex table out of range.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(ch);
        else
        {
            // Each byte is encoded separately, so a space becomes %20 and the two bytes C3 A9
            // become %C3%A9. Slashes are encoded too, so a whole path does not keep its
            // separators.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

} // namespace zrl::logbridge
