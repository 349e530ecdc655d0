// The two exports of the shown page: CSV for a spreadsheet program and HTML for a browser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zrl::lorimel {

// What the results window shows, as the exports write it.
struct PageView
{
    std::string caption;
    std::string moduleName;
    std::string moduleVersion;
    std::string entriesText;                    // the "Entries a to b of n" label
    std::vector<std::string> labels;            // the visible columns' labels, in order
    std::vector<std::vector<std::string>> rows; // per row in the order shown: cells 1..C
    std::vector<long long> severities;          // per row
    bool colorCode = true;
};

// One CSV field, quoted when it holds a comma, a quote or a line break (RFC 4180).
std::string CsvField(std::string_view text);
// The CSV file: module, version, entries and an empty line, then the labels and one line per row
// with the visible cells. Every line has the same number of fields; lines end with CR LF.
std::string CsvText(const PageView& page);

// Text for HTML content and attribute values: markup characters and everything outside ASCII as
// character references, so the page reads the same in any encoding.
std::string HtmlEscape(std::string_view text);
// A cell's text for the HTML page, wrapped in a font colour by severity when colour coding is on.
std::string ColorCodedText(std::string_view text, long long severity, bool colorCode);
std::string HtmlText(const PageView& page);

} // namespace zrl::lorimel
