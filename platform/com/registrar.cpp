/*
 * Runs a registry script in three stages: Tokenize cuts the text into words and quoted pieces,
 * Parser builds a tree of entries under root keys and fills in the replacements, and Applier walks
 * that tree against the live registry. Syntax errors travel as ParseError exceptions up to Apply,
 * while registry errors travel as HRESULT values; both leave their text in m_lastError. Apply
 * clears that text first, because the Applier takes an empty string to mean that nothing has
 * failed yet. Replacements are read during parsing, so they have to be added before the script
 * that uses them is run.
 */
#include "platform/com/registrar.h"

#include "platform/registry/registry.h"
#include "platform/registry/text.h"

#include <memory>
#include <new>
#include <optional>

namespace {

struct Token
{
    std::u16string text;
    // Quoted text is never matched against keywords, braces or root names, so the parser needs to
    // know how the token was written as well as what it says.
    bool quoted = false;
    // Line on which the token starts, counted from 1. Quoted text may run over several lines, and
    // errors then point at its beginning.
    std::size_t line = 0;
};

struct ScriptValue
{
    DWORD type = REG_SZ;
    // The bytes exactly as they go to the registry, string terminators included; the vector's size
    // is passed on as the size of the value.
    std::vector<BYTE> data;
};

// The parser takes at most one flag in front of a key name and rejects any flag in front of val,
// so value entries stay at None.
enum class Flag
{
    None,
    NoRemove,
    ForceRemove,
    Delete,
};

// A node of the script tree. A val entry holds a value and no children; a key may have a default
// value, children, both or neither.
struct Entry
{
    bool isValue = false;
    Flag flag = Flag::None;
    std::u16string name;
    std::optional<ScriptValue> value; // a key's default value, or the value of a val entry
    std::vector<Entry> children;
};

// The root is one of the predefined handles, so it is used as a parent directly and is neither
// opened nor closed here.
struct RootBlock
{
    HKEY root = nullptr;
    std::vector<Entry> entries;
};

// Thrown from any depth of the tokenizer or the recursive parser and caught in Apply, which turns
// it into DISP_E_EXCEPTION. The line number is kept apart from the message until Text joins them.
class ParseError
{
public:
    ParseError(std::size_t line, std::string message) : line_(line), message_(std::move(message)) {}
    std::string Text() const { return "line " + std::to_string(line_) + ": " + message_; }

private:
    std::size_t line_;
    std::string message_;
};

// Makes script text printable in error messages. Text that cannot be converted becomes a single
// '?', so reporting one error does not raise another.
std::string Narrow(std::u16string_view text)
{
    std::string out;
    if (!zrl::registry::Utf16ToUtf8(text, out))
        return std::string(1, '?');
    return out;
}

bool IsSpace(char16_t c) noexcept
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

// Folds the letters a to z and leaves other characters alone, so comparisons do not depend on the
// locale; accented letters match only in the same case.
char16_t Upper(char16_t c) noexcept
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Upper(a[i]) != Upper(b[i]))
            return false;
    return true;
}

// Braces and '=' become tokens of their own only when white space surrounds them: "CLSID {" gives
// two tokens, but "CLSID{" is a single word. A quote has meaning only as the first character of a
// token, so one in the middle of a bare word is ordinary text.
std::vector<Token> Tokenize(std::u16string_view text)
{
    std::vector<Token> tokens;
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        if (IsSpace(text[i])) {
            line += text[i] == u'\n';
            ++i;
            continue;
        }
        Token t;
        t.line = line;
        if (text[i] == u'\'') {
            t.quoted = true;
            ++i;
            for (;;) {
                if (i >= text.size())
                    throw ParseError(t.line, "quoted text without a closing quote");
                if (text[i] == u'\'') {
                    // Looks one character ahead, since a doubled quote stands for one quote and a
                    // lone one ends the token. 'it''s' therefore yields it's, and '' on its own
                    // yields an empty quoted token.
                    if (i + 1 < text.size() && text[i + 1] == u'\'') {
                        t.text.push_back(u'\'');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                // Line breaks inside quotes still count, otherwise the line numbers of later
                // tokens would be too low.
                line += text[i] == u'\n';
                t.text.push_back(text[i++]);
            }
        } else {
            while (i < text.size() && !IsSpace(text[i]))
                t.text.push_back(text[i++]);
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// Recursive descent over the token list with pos_ as the single cursor. Helpers that consume a
// token move the cursor forward and nothing moves it back; PeekIs looks without consuming, which
// is how the optional parts of a key are detected.
class Parser
{
public:
    Parser(std::vector<Token> tokens, const std::vector<std::pair<std::u16string, std::u16string>>& replacements)
        : tokens_(std::move(tokens)), replacements_(replacements)
    {}

    // An empty script gives an empty list and so counts as success. Every root key needs a braced
    // body, even if there is nothing in it.
    std::vector<RootBlock> Script()
    {
        std::vector<RootBlock> blocks;
        while (pos_ < tokens_.size()) {
            const Token& t = Next("a root key");
            RootBlock block;
            block.root = Root(t);
            Expect(u"{");
            block.entries = Body();
            blocks.push_back(std::move(block));
        }
        return blocks;
    }

private:
    const Token& Next(const char* what)
    {
        if (pos_ >= tokens_.size())
            throw ParseError(tokens_.empty() ? 1 : tokens_.back().line,
                             std::string("unexpected end of the script, expected ") + what);
        return tokens_[pos_++];
    }

    bool PeekIs(std::u16string_view word) const
    {
        return pos_ < tokens_.size() && !tokens_[pos_].quoted && EqualNoCase(tokens_[pos_].text, word);
    }

    static bool Is(const Token& t, std::u16string_view word) { return !t.quoted && EqualNoCase(t.text, word); }

    void Expect(std::u16string_view word)
    {
        // The temporary string behind c_str() lives until the end of this statement, and Next uses
        // it only during the call.
        const Token& t = Next(Narrow(word).c_str());
        if (!Is(t, word))
            throw ParseError(t.line, "expected '" + Narrow(word) + "' but found '" + Narrow(t.text) + "'");
    }

    static HKEY Root(const Token& t)
    {
        struct Name
        {
            std::u16string_view shortName, longName;
            HKEY key;
        };
        const Name names[] = {
            {u"HKCR", u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
            {u"HKCU", u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
            {u"HKLM", u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
            {u"HKU", u"HKEY_USERS", HKEY_USERS},
        };
        // A quoted root name falls through to the error, in line with the rule that quoted text is
        // not a keyword.
        if (!t.quoted)
            for (const auto& n : names)
                if (EqualNoCase(t.text, n.shortName) || EqualNoCase(t.text, n.longName))
                    return n.key;
        throw ParseError(t.line, "unknown root key '" + Narrow(t.text) + "'");
    }

    // The token's text with %NAME% replaced.
    std::u16string Expand(const Token& t) const
    {
        std::u16string out;
        std::size_t i = 0;
        while (i < t.text.size()) {
            if (t.text[i] != u'%') {
                out.push_back(t.text[i++]);
                continue;
            }
            const std::size_t close = t.text.find(u'%', i + 1);
            if (close == std::u16string::npos)
                throw ParseError(t.line, "'%' without a closing '%' in '" + Narrow(t.text) + "'");
            const std::u16string_view name = std::u16string_view(t.text).substr(i + 1, close - i - 1);
            if (name.empty())
                out.push_back(u'%');
            else {
                const std::u16string* item = nullptr;
                // The loop runs to the end, so a later match would win, but AddReplacement keeps
                // one entry for each name regardless of case.
                for (const auto& [key, value] : replacements_)
                    if (EqualNoCase(key, name))
                        item = &value;
                if (item == nullptr)
                    throw ParseError(t.line, "no replacement for %" + Narrow(name) + "%");
                out += *item;
            }
            i = close + 1;
        }
        return out;
    }

    // Reads entries up to the closing brace, which it consumes; the opening brace was consumed by
    // the caller. Nested keys come back here through recursion, so each call matches exactly one
    // pair of braces.
    std::vector<Entry> Body()
    {
        std::vector<Entry> entries;
        for (;;) {
            // A pointer rather than a reference, because after a flag it has to move on to the
            // token that holds the key name.
            const Token* t = &Next("'}'");
            if (Is(*t, u"}"))
                return entries;
            Entry e;
            if (Is(*t, u"NoRemove"))
                e.flag = Flag::NoRemove;
            else if (Is(*t, u"ForceRemove"))
                e.flag = Flag::ForceRemove;
            else if (Is(*t, u"Delete"))
                e.flag = Flag::Delete;
            if (e.flag != Flag::None)
                t = &Next("a key name");
            // Only the bare word counts, so a key that is really called val can be written in
            // quotes. The same holds for keys named like a flag.
            if (Is(*t, u"val")) {
                if (e.flag != Flag::None)
                    throw ParseError(t->line, "NoRemove, ForceRemove and Delete apply to keys, not to values");
                const Token& name = Next("a value name");
                e.isValue = true;
                e.name = Expand(name);
                // Checked after expansion, because the replacement text becomes part of the name
                // too.
                if (!zrl::registry::IsWellFormedUtf16(e.name))
                    throw ParseError(name.line, "ill-formed value name");
                Expect(u"=");
                e.value = Value();
            } else {
                // Tests the token as written, before expansion. A stray brace is reported here,
                // while a quoted brace, or one brought in by a replacement, is accepted as part of
                // a name.
                if (!t->quoted && (t->text == u"{" || t->text == u"}" || t->text == u"="))
                    throw ParseError(t->line, "expected a key name but found '" + Narrow(t->text) + "'");
                e.name = Expand(*t);
                if (e.name.empty())
                    throw ParseError(t->line, "empty key name");
                // The default value comes before the body. Both are optional, and a bare key name
                // followed by neither is complete.
                if (PeekIs(u"=")) {
                    ++pos_;
                    e.value = Value();
                }
                if (PeekIs(u"{")) {
                    ++pos_;
                    e.children = Body();
                }
            }
            entries.push_back(std::move(e));
        }
    }

    // Takes exactly two tokens, a type and its data, and encodes the data at once so that
    // malformed data is found while parsing. The data is expanded before it is decoded, so a
    // replacement can also supply a number or hex digits.
    ScriptValue Value()
    {
        const Token& type = Next("a value type (s, d, b or m)");
        const Token& dataToken = Next("the value's data");
        const std::u16string data = Expand(dataToken);
        ScriptValue v;
        // Writes each UTF-16 unit low byte first, the layout the registry expects for strings: 'A'
        // becomes 41 00.
        const auto appendUnits = [&v](std::u16string_view units) {
            for (const char16_t c : units) {
                v.data.push_back(static_cast<BYTE>(c & 0xFF));
                v.data.push_back(static_cast<BYTE>(c >> 8));
            }
        };
        if (Is(type, u"s")) {
            v.type = REG_SZ;
            appendUnits(data);
            // The length is given explicitly because a view built from the literal alone would
            // stop at the null and add nothing.
            appendUnits(std::u16string_view(u"\0", 1));
        } else if (Is(type, u"d")) {
            v.type = REG_DWORD;
            const DWORD d = Number(dataToken.line, data);
            // Low byte first, so 0x12345678 is stored as 78 56 34 12.
            v.data = {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                      static_cast<BYTE>(d >> 24)};
        } else if (Is(type, u"b")) {
            v.type = REG_BINARY;
            if (data.size() % 2 != 0)
                throw ParseError(dataToken.line, "binary data needs an even number of hex digits");
            for (std::size_t i = 0; i < data.size(); i += 2) {
                const int hi = Hex(data[i]), lo = Hex(data[i + 1]);
                if (hi < 0 || lo < 0)
                    throw ParseError(dataToken.line, "binary data must be hex digits");
                v.data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
        } else if (Is(type, u"m")) {
            v.type = REG_MULTI_SZ;
            std::size_t start = 0;
            for (;;) {
                // Searches for the two characters backslash and zero as they stand in the script,
                // not for a null character, which is why the next part starts two positions
                // further on.
                const std::size_t sep = data.find(u"\\0", start);
                const std::u16string_view part =
                    std::u16string_view(data).substr(start, sep == std::u16string::npos ? sep : sep - start);
                // Empty parts are dropped, since an empty string inside a REG_MULTI_SZ would mark
                // the end of the list. a\0\0b thus gives a and b, each with its null, followed by
                // the final null.
                if (!part.empty()) {
                    appendUnits(part);
                    appendUnits(std::u16string_view(u"\0", 1));
                }
                if (sep == std::u16string::npos)
                    break;
                start = sep + 2;
            }
            appendUnits(std::u16string_view(u"\0", 1));
        } else
            throw ParseError(type.line, "unknown value type '" + Narrow(type.text) + "' (expected s, d, b or m)");
        return v;
    }

    static int Hex(char16_t c) noexcept
    {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    }

    // Accepts an optional minus sign and decimal or 0x digits, and stores negatives in two's
    // complement: -1 becomes 0xFFFFFFFF.
    static DWORD Number(std::size_t line, std::u16string_view text)
    {
        bool negative = false;
        std::uint64_t v = 0;
        std::size_t i = 0;
        if (!text.empty() && text[0] == u'-') {
            negative = true;
            i = 1;
        }
        // Needs at least one character after the prefix. A bare "0x" is read as decimal instead
        // and is rejected at the x.
        const bool hex = text.size() > i + 2 && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X');
        if (hex)
            i += 2;
        if (i >= text.size())
            throw ParseError(line, "a number is needed");
        for (; i < text.size(); ++i) {
            const int d = hex ? Hex(text[i]) : (text[i] >= u'0' && text[i] <= u'9' ? text[i] - u'0' : -1);
            if (d < 0)
                throw ParseError(line, "'" + Narrow(text) + "' is not a number");
            v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
            // Checked after each digit, so v is below 2^32 before every multiplication and the
            // 64-bit sum cannot wrap, however long the text is.
            if (v > 0xFFFFFFFFull)
                throw ParseError(line, "'" + Narrow(text) + "' does not fit in 32 bits");
        }
        // A negative number may go down to -2147483648, whose magnitude 0x80000000 is the largest
        // that fits a signed 32-bit value.
        if (negative && v > 0x80000000ull)
            throw ParseError(line, "'" + Narrow(text) + "' does not fit in 32 bits");
        return negative ? static_cast<DWORD>(0u - static_cast<DWORD>(v)) : static_cast<DWORD>(v);
    }

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    // Held by reference, so the caller's list has to outlive the parser.
    const std::vector<std::pair<std::u16string, std::u16string>>& replacements_;
};

// ---- Applying --------------------------------------------------------------------------------

class Applier
{
public:
    explicit Applier(std::string& error) : error_(error) {}

    // Works in script order and stops at the first failure. Changes made up to that point stay in
    // the registry; there is no rollback.
    HRESULT Register(HKEY parent, const std::vector<Entry>& entries)
    {
        for (const Entry& e : entries) {
            if (e.isValue) {
                // The optional can be dereferenced unchecked because the parser sets a value on
                // every val entry.
                if (LONG r = SetValue(parent, e.name.c_str(), *e.value); r != ERROR_SUCCESS)
                    return Failed(r, e.name);
                continue;
            }
            if (e.flag == Flag::Delete || e.flag == Flag::ForceRemove) {
                const LONG r = RegDeleteTreeW(parent, e.name.c_str());
                // A missing key is fine here, as on a first registration there is nothing to clear
                // away yet.
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                    return Failed(r, e.name);
                // Delete ends here, so children or a default value written below such a key are
                // parsed but have no effect. ForceRemove goes on to create the key afresh.
                if (e.flag == Flag::Delete)
                    continue;
            }
            HKEY key = nullptr;
            // Opens the key if it already exists and creates it otherwise, so registering again
            // updates the values in place.
            if (LONG r = RegCreateKeyExW(parent, e.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
                r != ERROR_SUCCESS)
                return Failed(r, e.name);
            // Closes the handle on every way out of this iteration, including the early returns
            // below.
            const KeyCloser closer{key};
            if (e.value)
                if (LONG r = SetValue(key, nullptr, *e.value); r != ERROR_SUCCESS)
                    return Failed(r, e.name);
            if (const HRESULT hr = Register(key, e.children); FAILED(hr))
                return hr;
        }
        return S_OK;
    }

    // Goes on past a failure and answers the first one.
    HRESULT Unregister(HKEY parent, const std::vector<Entry>& entries)
    {
        HRESULT first = S_OK;
        const auto note = [&first](HRESULT hr) {
            if (SUCCEEDED(first) && FAILED(hr))
                first = hr;
        };
        for (const Entry& e : entries) {
            if (e.isValue) {
                const LONG r = RegDeleteValueW(parent, e.name.c_str());
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                    note(Failed(r, e.name));
                continue;
            }
            if (e.flag == Flag::Delete)
                continue;
            if (e.flag == Flag::ForceRemove) {
                const LONG r = RegDeleteTreeW(parent, e.name.c_str());
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                    note(Failed(r, e.name));
                continue;
            }
            HKEY key = nullptr;
            const LONG opened = RegOpenKeyExW(parent, e.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
            if (opened == ERROR_FILE_NOT_FOUND)
                continue;
            if (opened != ERROR_SUCCESS) {
                note(Failed(opened, e.name));
                continue;
            }
            // Declared outside the inner block because the count is needed after the handle has
            // been closed.
            DWORD subkeys = 0;
            {
                const KeyCloser closer{key};
                // A failure below is noted but does not end the work on this key; whatever could
                // not be removed shows up in the subkey count.
                note(Unregister(key, e.children));
                if (e.flag == Flag::NoRemove)
                    continue;
                if (LONG r = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr);
                    r != ERROR_SUCCESS) {
                    note(Failed(r, e.name));
                    continue;
                }
            }
            // Subkeys the script does not name, such as those added by another component, keep the
            // key alive. Values do not count: a key with leftover values and no subkeys is deleted
            // along with them.
            if (subkeys == 0) {
                const LONG r = RegDeleteKeyW(parent, e.name.c_str());
                if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND)
                    note(Failed(r, e.name));
            }
        }
        return first;
    }

private:
    struct KeyCloser
    {
        HKEY key;
        ~KeyCloser() { RegCloseKey(key); }
    };

    static LONG SetValue(HKEY key, LPCWSTR name, const ScriptValue& v)
    {
        return RegSetValueExW(key, name, 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    }

    // Every failure gets its own HRESULT, but the text is written only while error_ is empty, so
    // the text and the first result returned by Unregister describe the same failure.
    HRESULT Failed(LONG code, std::u16string_view name)
    {
        const std::string why = zrl::RegGetLastErrorText();
        if (error_.empty()) { // the first failure is the one answered
            error_.append("'").append(Narrow(name)).append("': registry error ").append(std::to_string(code));
            if (!why.empty())
                error_.append(" (").append(why).append(")");
        }
        return HRESULT_FROM_WIN32(static_cast<std::uint32_t>(code));
    }

    std::string& error_;
};

} // namespace

HRESULT CRegistrar::AddReplacement(LPCOLESTR key, LPCOLESTR item)
{
    if (key == nullptr || item == nullptr)
        return E_INVALIDARG;
    try {
        // Overwrites an existing entry whose name differs only in case, which keeps names unique
        // for Expand.
        for (auto& [k, v] : m_replacements)
            if (EqualNoCase(k, key)) {
                v = item;
                return S_OK;
            }
        m_replacements.emplace_back(key, item);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegistrar::ResourceRegisterSz(LPCOLESTR script, bool bRegister)
{
    if (script == nullptr)
        return E_INVALIDARG;
    return Apply(script, bRegister);
}

HRESULT CRegistrar::ResourceRegisterSz(std::string_view script, bool bRegister)
{
    std::u16string wide;
    if (!zrl::registry::Utf8ToUtf16(script, wide)) {
        // Set here because Apply, which otherwise manages the error text, is not reached.
        m_lastError = "the script is not valid UTF-8";
        return DISP_E_EXCEPTION;
    }
    return Apply(wide, bRegister);
}

// Common end of both script overloads. The outer try keeps an allocation failure during parsing or
// applying from leaving as an exception; the inner one deals with syntax errors alone.
HRESULT CRegistrar::Apply(std::u16string_view script, bool bRegister)
{
    m_lastError.clear();
    try {
        std::vector<RootBlock> blocks;
        try {
            blocks = Parser(Tokenize(script), m_replacements).Script();
        } catch (const ParseError& e) {
            m_lastError = e.Text();
            return DISP_E_EXCEPTION;
        }
        Applier applier(m_lastError);
        HRESULT first = S_OK;
        for (const RootBlock& block : blocks) {
            const HRESULT hr =
                bRegister ? applier.Register(block.root, block.entries) : applier.Unregister(block.root, block.entries);
            if (FAILED(hr)) {
                // Registration gives up at the first failing root block, whereas unregistration
                // goes through the remaining blocks to remove as much as it can and returns the
                // first failure.
                if (bRegister)
                    return hr;
                if (SUCCEEDED(first))
                    first = hr;
            }
        }
        return first;
    } catch (const std::bad_alloc&) {
        m_lastError = "out of memory";
        return E_OUTOFMEMORY;
    }
}
