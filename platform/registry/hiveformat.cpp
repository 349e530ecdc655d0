// The REGEDIT4 text form of a hive.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\ZRL]
//   @="default value"
//   "Text"="C:\\path with \"quotes\""
//   "Count"=dword:0000000a
//   "Blob"=hex:01,02,ff
//   "List"=hex(7):61,00,00,00,00,00
//
// The file is UTF-8. A text value is written in quotes only when it reads back to the same bytes
// (UTF-16 with one terminating NUL, no control characters); any other value, and every type but
// REG_SZ, REG_DWORD of four bytes and REG_BINARY, is written as hex(type) of its raw bytes, so
// every value round-trips exactly. Long hex lists continue on the next line after a backslash.
#include "platform/registry/hive.h"

#include "platform/registry/text.h"

#include <cstdio>

namespace zrl::registry {

namespace {

// Limit in bytes for a line of a hex list, counted from the start of the value line. The
// continuation backslash comes on top, so a wrapped line can reach 78. A long value name is not
// wrapped itself; it only makes the first break come sooner.
constexpr std::size_t kWrapColumn = 77;

bool IsBlank(char c) noexcept
{
    return c == ' ' || c == '\t';
}

// Carriage returns are stripped along with blanks, so CRLF text parses the same as LF text. The
// result is a view into the same characters, not a copy.
std::string_view Trim(std::string_view s) noexcept
{
    while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Answers -1 for anything that is not a hex digit; callers test for that before they shift the
// result into a number.
int HexDigit(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only s is lowered, so prefix must be given in lower case. "DWORD:" and "Hex(7):" are accepted
// this way.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) noexcept
{
    if (s.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
    {
        char c = s[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// Reads the text in one pass, one line at a time, adding straight into the caller's tree. It holds
// views and references to the constructor's arguments, so these must outlive Run. Three members
// carry the state: line_ is advanced by Run and also by HexList, and is what Fail reports;
// current_ is the key that the last key line selected, and it stays valid while siblings are added
// because subkeys are held by pointer.
class Parser
{
public:
    Parser(std::string_view text, std::u16string_view rootName, Key& root, HiveParseError& error)
        : rootName_(rootName), root_(root), error_(error)
    {
        // A UTF-8 byte order mark would otherwise become part of the first line and make the
        // header comparison fail.
        if (text.substr(0, 3) == "\xEF\xBB\xBF")
            text.remove_prefix(3);
        std::size_t start = 0;
        // The test is <= so that the rest after the last newline is always stored, even when
        // empty: "a\n" gives the lines "a" and "". Empty text gives one empty line.
        while (start <= text.size())
        {
            const std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos)
            {
                lines_.push_back(text.substr(start));
                break;
            }
            lines_.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

    bool Run()
    {
        bool header = false;
        for (line_ = 0; line_ < lines_.size(); ++line_)
        {
            const std::string_view line = Trim(lines_[line_]);
            if (line.empty())
                continue;
            // This check comes before the one for comments, so only blank lines may precede the
            // header; a ';' line there is an error.
            if (!header)
            {
                if (line != "REGEDIT4")
                    return Fail("the file does not start with \"REGEDIT4\"");
                header = true;
                continue;
            }
            if (line.front() == ';')
                continue;
            if (line.front() == '[')
            {
                if (!KeyLine(line))
                    return false;
                continue;
            }
            if (line.front() == '"' || line.front() == '@')
            {
                if (!ValueLine(line))
                    return false;
                continue;
            }
            return Fail("expected a [key] or a \"name\"=value line");
        }
        return true; // a file with nothing in it is an empty hive
    }

private:
    bool Fail(std::string message)
    {
        // line_ counts from zero, the reported line from one.
        error_.line = line_ + 1;
        error_.message = std::move(message);
        return false;
    }

    // Selects the key that the following value lines belong to, creating every missing key along
    // the path. A key line that names an existing key goes on adding to it. Keys created before a
    // failure stay in the tree.
    bool KeyLine(std::string_view line)
    {
        // Run passes a non-empty line starting with '['. A lone "[" fails here, so the line has at
        // least two characters when the brackets are cut off below.
        if (line.back() != ']')
            return Fail("key line without a closing ']'");
        std::u16string path;
        if (!Utf8ToUtf16(line.substr(1, line.size() - 2), path))
            return Fail("key name is not valid UTF-8");
        // For the root key itself there is no backslash: pos is npos, the first component is the
        // whole path, the loop is skipped and the root becomes the current key.
        std::size_t pos = path.find(u'\\');
        const std::u16string_view first = std::u16string_view(path).substr(0, pos);
        if (!EqualFolded(first, rootName_))
        {
            std::string root;
            Utf16ToUtf8(rootName_, root);
            return Fail("key outside " + root);
        }
        Key* key = &root_;
        // The root does not count as a level.
        std::size_t depth = 0;
        while (pos != std::u16string::npos)
        {
            // Deeper keys would make every rewrite as large as the square of the depth.
            if (++depth > REG_MAX_KEY_DEPTH)
                return Fail("key nested deeper than " + std::to_string(REG_MAX_KEY_DEPTH) + " levels");
            // For R\A\B, pos is 1 and next is 3, so the name is the one character at 2, "A"; the
            // next round finds no further backslash and takes "B" up to the end. A doubled or
            // trailing backslash yields an empty name, which is not a valid key name.
            const std::size_t next = path.find(u'\\', pos + 1);
            const std::u16string_view name = std::u16string_view(path).substr(
                pos + 1, next == std::u16string::npos ? std::u16string::npos : next - pos - 1);
            if (!IsValidKeyName(name))
                return Fail("invalid key name");
            key = &key->AddSubkey(name);
            pos = next;
        }
        current_ = key;
        return true;
    }

    // A quoted text with \\ and \" escapes; pos is at the opening quote and ends after the closing one.
    bool Quoted(std::string_view line, std::size_t& pos, std::u16string& out)
    {
        // Bytes are gathered first and converted as a whole at the closing quote. Looking for
        // quotes and backslashes byte by byte works because UTF-8 never uses ASCII bytes inside a
        // longer sequence.
        std::string text;
        for (++pos; pos < line.size(); ++pos)
        {
            const char c = line[pos];
            if (c == '"')
            {
                ++pos;
                if (!Utf8ToUtf16(text, out))
                    return Fail("text is not valid UTF-8");
                return true;
            }
            if (c == '\\')
            {
                if (pos + 1 >= line.size() || (line[pos + 1] != '\\' && line[pos + 1] != '"'))
                    return Fail("unknown escape in quoted text (only \\\\ and \\\" are allowed)");
                text.push_back(line[++pos]);
                continue;
            }
            text.push_back(c);
        }
        return Fail("quoted text without a closing '\"'");
    }

    // Splits the line into name, '=' and data, turns the data into a type and raw bytes, and
    // stores them in the current key. The three data forms mirror those that AppendValue writes.
    bool ValueLine(std::string_view line)
    {
        if (current_ == nullptr)
            return Fail("value before the first [key] line");
        std::size_t pos = 0;
        std::u16string name;
        // '@' leaves the name empty, which is how the default value is stored.
        if (line.front() == '@')
            pos = 1;
        else if (!Quoted(line, pos, name))
            return false;
        if (!IsValidValueName(name))
            return Fail("invalid value name");
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            return Fail("expected '=' after the value name");
        ++pos;
        while (pos < line.size() && IsBlank(line[pos]))
            ++pos;
        const std::string_view data = line.substr(pos);

        DWORD type = REG_SZ;
        std::vector<BYTE> bytes;
        if (!data.empty() && data.front() == '"')
        {
            // p counts from the start of data, unlike pos, which counts from the start of the
            // line.
            std::size_t p = 0;
            std::u16string text;
            if (!Quoted(data, p, text))
                return false;
            if (!Trim(data.substr(p)).empty())
                return Fail("text after the closing quote");
            // Stored as little-endian UTF-16 with a terminating NUL: "A" becomes 41 00 00 00, and
            // an empty text becomes 00 00.
            bytes.reserve((text.size() + 1) * 2);
            for (const char16_t c : text)
            {
                bytes.push_back(static_cast<BYTE>(c & 0xFF));
                bytes.push_back(static_cast<BYTE>(c >> 8));
            }
            bytes.push_back(0);
            bytes.push_back(0);
        }
        else if (StartsWithNoCase(data, "dword:"))
        {
            // The digits are not trimmed, so a blank right after the colon is rejected. The limit
            // of eight digits keeps the number within 32 bits.
            const std::string_view digits = data.substr(6);
            if (digits.empty() || digits.size() > 8)
                return Fail("dword needs 1 to 8 hex digits");
            DWORD v = 0;
            for (const char c : digits)
            {
                const int d = HexDigit(c);
                if (d < 0)
                    return Fail("dword needs 1 to 8 hex digits");
                v = (v << 4) | static_cast<DWORD>(d);
            }
            type = REG_DWORD;
            // Low byte first: dword:0000000a is stored as 0a 00 00 00.
            bytes = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                     static_cast<BYTE>(v >> 24)};
        }
        else if (StartsWithNoCase(data, "hex"))
        {
            // Starts just after "hex". Without a type in parentheses the value is REG_BINARY. In
            // hex(7):61 the parentheses are at 3 and 5, giving one type digit, and p moves on to
            // 6, the colon.
            std::size_t p = 3;
            type = REG_BINARY;
            if (p < data.size() && data[p] == '(')
            {
                const std::size_t close = data.find(')', p);
                if (close == std::string_view::npos || close == p + 1 || close - p - 1 > 8)
                    return Fail("hex(type) needs a hex type number");
                // Every type number is accepted, including REG_SZ and REG_DWORD, because
                // AppendValue falls back to this form when their bytes do not fit the readable
                // one.
                type = 0;
                for (std::size_t i = p + 1; i < close; ++i)
                {
                    const int d = HexDigit(data[i]);
                    if (d < 0)
                        return Fail("hex(type) needs a hex type number");
                    type = (type << 4) | static_cast<DWORD>(d);
                }
                p = close + 1;
            }
            if (p >= data.size() || data[p] != ':')
                return Fail("expected ':' after hex");
            if (!HexList(data.substr(p + 1), bytes))
                return false;
        }
        else
            return Fail("unknown value data (expected \"text\", dword: or hex:)");
        // When a name is repeated under the same key, the later line replaces the earlier value.
        current_->SetValue(name, type, std::move(bytes));
        return true;
    }

    // Comma-separated bytes; a trailing backslash continues the list on the next line.
    bool HexList(std::string_view first, std::vector<BYTE>& bytes)
    {
        // Errors are reported at the line where the value starts, even after continuation lines
        // were consumed. On success line_ stays on the last consumed line, so that Run goes on
        // with the one after it.
        const std::size_t valueLine = line_;
        const auto fail = [&](const char* message) {
            line_ = valueLine;
            return Fail(message);
        };
        std::string list(Trim(first));
        // Each line is trimmed before it is appended, which drops the indentation and keeps the
        // backslash as the last character. Lines are joined with nothing in between, so a break
        // must follow a comma: "01\" and "02" would join to "0102", which is rejected as a byte.
        while (!list.empty() && list.back() == '\\')
        {
            list.pop_back();
            if (line_ + 1 >= lines_.size())
                return fail("hex list continues past the end of the file");
            ++line_;
            list.append(Trim(lines_[line_]));
        }
        std::string_view rest = list;
        while (true)
        {
            rest = Trim(rest);
            // "hex:" with nothing after it is a value of zero bytes, not an error.
            if (rest.empty())
                return bytes.empty() ? true : fail("hex list ends with ','");
            const std::size_t comma = rest.find(',');
            const std::string_view item = Trim(rest.substr(0, comma));
            // A single digit is a full byte, so "a" reads as 0a. The empty test catches two commas
            // in a row.
            if (item.empty() || item.size() > 2 || HexDigit(item[0]) < 0 || (item.size() == 2 && HexDigit(item[1]) < 0))
                return fail("bad byte in hex list");
            int v = HexDigit(item[0]);
            if (item.size() == 2)
                v = v * 16 + HexDigit(item[1]);
            bytes.push_back(static_cast<BYTE>(v));
            if (comma == std::string_view::npos)
                return true;
            rest = rest.substr(comma + 1);
            if (Trim(rest).empty())
                return fail("hex list ends with ','");
        }
    }

    std::vector<std::string_view> lines_;
    std::size_t line_ = 0;
    std::u16string_view rootName_;
    Key& root_;
    HiveParseError& error_;
    Key* current_ = nullptr;
};

// Counterpart of Quoted. Only backslash and quote are escaped, so the text must not contain a line
// break, which would split the value line.
void AppendQuoted(std::string& out, std::u16string_view text)
{
    std::string utf8;
    Utf16ToUtf8(text, utf8);
    out.push_back('"');
    for (const char c : utf8)
    {
        if (c == '\\' || c == '"')
            out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

// The text of a REG_SZ value when its bytes are one NUL-terminated, well-formed text without
// control characters.
bool AsPlainText(const std::vector<BYTE>& data, std::u16string& text)
{
    if (data.size() < 2 || data.size() % 2 != 0)
        return false;
    // Leaves out the terminator: the four bytes 41 00 00 00 hold one unit.
    const std::size_t units = data.size() / 2 - 1;
    text.resize(units);
    for (std::size_t i = 0; i < units; ++i)
    {
        const auto c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // This also turns away a NUL inside the text. A tab is let through, as the parser keeps it
        // unchanged between quotes.
        if (c < 0x20 && c != u'\t')
            return false;
        text[i] = c;
    }
    // An unpaired surrogate has no valid UTF-8 form, so such a text must go out as hex to keep its
    // bytes.
    return data[data.size() - 2] == 0 && data[data.size() - 1] == 0 && IsWellFormedUtf16(text);
}

void AppendValue(std::string& out, const Value& value)
{
    const std::size_t lineStart = out.size();
    if (value.name.empty())
        out.push_back('@');
    else
        AppendQuoted(out, value.name);
    out.push_back('=');

    std::u16string text;
    char buf[32];
    // The order of the cases matters: text or numbers whose bytes do not fit the readable form
    // fall through to hex with their type, so a REG_DWORD of three bytes is written as hex(4).
    if (value.type == REG_SZ && AsPlainText(value.data, text))
    {
        AppendQuoted(out, text);
    }
    else if (value.type == REG_DWORD && value.data.size() == 4)
    {
        // Each byte is widened to DWORD first; shifted as an int, a high byte of 0x80 or more
        // would run into the sign bit.
        const DWORD v = static_cast<DWORD>(value.data[0]) | (static_cast<DWORD>(value.data[1]) << 8) |
                        (static_cast<DWORD>(value.data[2]) << 16) | (static_cast<DWORD>(value.data[3]) << 24);
        std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(v));
        out += buf;
    }
    else
    {
        if (value.type == REG_BINARY)
            out += "hex:";
        else
        {
            std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(value.type));
            out += buf;
        }
        // Large values are written byte by byte; keep that to a few plain appends per byte.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::size_t column = out.size() - lineStart;
        for (std::size_t i = 0; i < value.data.size(); ++i)
        {
            const bool last = i + 1 == value.data.size();
            // A byte takes three columns with its comma, the last one two. After "Blob"=hex:,
            // which is 11 columns, 22 bytes fill the line to exactly 77 and the next byte starts a
            // new line.
            if (column + (last ? 2 : 3) > kWrapColumn)
            {
                // The break falls after a comma or right after the colon, where HexList can join
                // the lines again. The two blanks are trimmed on reading but count towards the new
                // line's width.
                out += "\\\n  ";
                column = 2;
            }
            out.push_back(kDigits[value.data[i] >> 4]);
            out.push_back(kDigits[value.data[i] & 0x0F]);
            if (!last)
                out.push_back(',');
            column += last ? 2 : 3;
        }
    }
    out.push_back('\n');
}

// Writes the key, its values and then its subkeys, recursively. Values must come before the first
// subkey, because a value line belongs to the nearest key line above it. The path is one shared
// UTF-8 buffer that each call returns as it got it.
void AppendKey(std::string& out, const Key& key, std::string& path)
{
    out.push_back('[');
    out += path;
    out += "]\n";
    for (const auto& value : key.values)
        AppendValue(out, value);
    out.push_back('\n');
    for (const auto& sub : key.subkeys)
    {
        // Cutting back to this length removes the subkey's name, so that the next sibling is
        // appended to the parent's path.
        const std::size_t keep = path.size();
        std::string name;
        Utf16ToUtf8(sub->name, name);
        path.push_back('\\');
        path += name;
        AppendKey(out, *sub, path);
        path.resize(keep);
    }
}

} // namespace

// The tree is not cleared first: what is read is added to whatever root already holds.
bool ParseHiveText(std::string_view text, std::u16string_view rootName, Key& root, HiveParseError& error)
{
    return Parser(text, rootName, root, error).Run();
}

// The root key is written even when it is empty, so an empty tree still gives the header and one
// key line.
std::string FormatHiveText(const Key& root, std::u16string_view rootName)
{
    std::string out = "REGEDIT4\n\n";
    std::string path;
    Utf16ToUtf8(rootName, path);
    AppendKey(out, root, path);
    return out;
}

} // namespace zrl::registry
