/*
 * Turns a snapshot of the shown page into CSV or HTML text without touching a window or a file.
 * CsvText sends each line through AppendLine, which pads it to a common width and quotes its
 * fields with CsvField. HtmlText escapes the page's texts with HtmlEscape, which reads them one
 * code point at a time through NextCodePoint. Both exports cut a row at the number of labels, so
 * they show the same cells.
 */
#include "logviewer/exports.h"

#include <algorithm>
#include <cstdint>

namespace zrl::lorimel {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

void AppendLine(std::string& out, const std::vector<std::string>& fields, std::size_t count)
{
    // A missing field still gets its comma: with a count of 4, "Module:" and "X" become
    // "Module:,X,,".
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ',';
        if (i < fields.size())
            out += CsvField(fields[i]);
    }
    out += kLineEnd;
}

// Decodes one UTF-8 sequence at `i`; an invalid byte stands for U+FFFD.
char32_t NextCodePoint(std::string_view text, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text uses up one byte only. The bytes after it are then
    // decoded on their own, so E2 82 at the end gives two U+FFFD.
    if (i + static_cast<std::size_t>(length) > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char next = byte(i + static_cast<std::size_t>(k));
        // Not a continuation byte, so it may start a character itself; moving on by one keeps it
        // for a later call.
        if ((next & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: C3 A9 starts with 3 and gives 3 * 64 + 0x29 =
        // 0xE9.
        cp = (cp << 6) | (next & 0x3F);
    }
    i += static_cast<std::size_t>(length);
    return cp;
}

} // namespace

std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: a"b is written as "a""b".
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string CsvText(const PageView& page)
{
    // The visible columns set the width; the module and version lines need two fields.
    const std::size_t count = std::max<std::size_t>(page.labels.size(), 2);
    std::string out;
    AppendLine(out, {"Module:", page.moduleName}, count);
    AppendLine(out, {"Version:", page.moduleVersion}, count);
    AppendLine(out, {page.entriesText}, count);
    // With no fields this line holds only commas, which keeps the field count equal.
    AppendLine(out, {}, count);
    AppendLine(out, page.labels, count);
    for (const auto& row : page.rows) {
        // Cell j lies under label j; a last cell without a label is not shown.
        std::vector<std::string> shown(
            row.begin(), row.begin() + static_cast<std::ptrdiff_t>(std::min(row.size(), page.labels.size())));
        AppendLine(out, shown, count);
    }
    return out;
}

std::string HtmlEscape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // NextCodePoint moves i on by at least one byte, so the loop ends on malformed text too.
        const char32_t cp = NextCodePoint(text, i);
        switch (cp) {
        case U'&':
            out += "&amp;";
            break;
        case U'<':
            out += "&lt;";
            break;
        case U'>':
            out += "&gt;";
            break;
        case U'"':
            out += "&quot;";
            break;
        case U'\'':
            out += "&#39;";
            break;
        default:
            // ASCII passes through as it is; 0xE9 becomes "&#233;".
            if (cp < 0x80)
                out += static_cast<char>(cp);
            else
                out += "&#" + std::to_string(static_cast<std::uint32_t>(cp)) + ";";
        }
    }
    return out;
}

std::string ColorCodedText(std::string_view text, long long severity, bool colorCode)
{
    std::string escaped = HtmlEscape(text);
    // Up to 600 stays plain, 601 to 799 is blue and 800 upwards red, the limits ColorCodeItem uses
    // on screen.
    if (!colorCode || severity <= 600)
        return escaped;
    if (severity >= 800)
        return "<font color=red>" + escaped + "</font>";
    return "<font color=blue>" + escaped + "</font>";
}

std::string HtmlText(const PageView& page)
{
    std::string out;
    const auto line = [&out](const std::string& text) {
        out += text;
        out += kLineEnd;
    };
    line("<html>");
    line("<head>");
    line("</head>");
    line("<body>");
    line("<h1>" + HtmlEscape(page.caption) + "</h1>");
    line("<h3>Module - " + HtmlEscape(page.moduleName) + " -- version " + HtmlEscape(page.moduleVersion) + "</h3>");
    line("<h3>" + HtmlEscape(page.entriesText) + "</h3>");
    line("<table border='1' cellpadding='10'>");
    line("<tr>");
    for (const std::string& label : page.labels)
        line("<th align='left'>" + HtmlEscape(label) + "</th>");
    line("</tr>");
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
        line("<tr>");
        // A row without a severity counts as 0 and so stays uncoloured.
        const long long severity = r < page.severities.size() ? page.severities[r] : 0;
        // One cell under each label, as in the CSV export: a last cell without a label is not shown.
        const std::size_t cells = std::min(page.rows[r].size(), page.labels.size());
        for (std::size_t c = 0; c < cells; ++c)
            line("<td>" + ColorCodedText(page.rows[r][c], severity, page.colorCode) + "</td>");
        line("</tr>");
    }
    line("</table>");
    line("</body>");
    line("</html>");
    return out;
}

} // namespace zrl::lorimel
