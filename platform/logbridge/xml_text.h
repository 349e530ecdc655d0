// XML text for the trace log: whatever bytes or UTF-16 units a caller passes, the output is
// well-formed UTF-8 character data.
#pragma once

#include <string>
#include <string_view>

namespace zrl::logbridge {

enum class XmlContext
{
    Content,   // between tags
    Attribute, // inside a double-quoted attribute value
};

// Appends the text escaped for its place. Ill-formed UTF-8 or UTF-16, and characters that XML
// 1.0 cannot carry (control characters, U+FFFE, U+FFFF), become U+FFFD. Carriage returns (and
// tabs and line feeds in attributes) are written as character references so they survive
// parsing unchanged.
void AppendXmlText(std::string& out, std::string_view utf8, XmlContext where);
void AppendXmlText(std::string& out, std::u16string_view utf16, XmlContext where);

// A name usable as an element name: an ASCII letter or '_', then letters, digits, '_', '-', '.'.
bool IsXmlName(std::string_view name) noexcept;

// Percent-encodes a file name for a URI reference (RFC 3986 unreserved characters stay).
std::string UriEscape(std::string_view utf8);

} // namespace zrl::logbridge
