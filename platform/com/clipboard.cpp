/*
 * Keeps one process-wide table that gives each registered clipboard format name a number and
 * answers the name back from the number. The W and A entry points hand UTF-16 text to
 * RegisterClipboardFormatName, which looks up a case-folded key and adds an entry when none
 * matches. Reading goes through ClipboardFormatName, which copies the name out, and
 * WithFormatName, which leaves cutting and encoding to the lambda of each entry point. Both
 * directions hold the table's lock while they use its containers, and a finished entry is not
 * removed, so a number once given keeps its name.
 */
#include "platform/com/clipboard.h"

#include "platform/base/critical_section.h"
#include "platform/com/bstr.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

constexpr UINT kFirstRegisteredFormat = 0xC000;
constexpr UINT kLastRegisteredFormat = 0xFFFF;

// Names compare like atom names: without regard to case. Folds the letters of the Latin,
// Greek and Cyrillic blocks, which covers every name this system registers and more.
char16_t FoldCase(char16_t c) noexcept
{
    if (c >= u'a' && c <= u'z')
        return static_cast<char16_t>(c - 0x20);
    // U+00F7, the division sign, and U+03C2, the final sigma, lie inside these ranges but have no
    // capital 0x20 below, so they stay as they are.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
        return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return static_cast<char16_t>(c - 0x50);
    return c;
}

std::u16string Folded(std::u16string_view name)
{
    std::u16string folded(name);
    for (char16_t& c : folded)
        c = FoldCase(c);
    return folded;
}

// The two containers describe the same entries: names keeps each spelling as first registered,
// byName finds the number by the folded spelling. They must grow together under the mutex, as the
// next number comes from names.size().
struct FormatTable
{
    CRITICAL_SECTION mutex;
    std::vector<std::u16string> names ZRL_GUARDED_BY(mutex); // index = format - kFirstRegisteredFormat
    std::unordered_map<std::u16string, UINT> byName ZRL_GUARDED_BY(mutex);
};

FormatTable& Table()
{
    // Built on first use, so a registration made during static initialisation finds it ready.
    static FormatTable table;
    return table;
}

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string FromUtf8(std::string_view text)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        char32_t cp = 0xFFFD;
        std::size_t length = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if (lead >= 0xC2 && lead < 0xF5) {
            // The lead byte gives the length, and the mask keeps its payload bits: E2 82 AC has
            // length 3, starts with value 2 and ends as 0x20AC.
            length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            char32_t value = lead & (0x3F >> (length - 1));
            // Tested before the loop, so a sequence cut off by the end of the text is not read
            // past it.
            bool valid = i + length <= text.size();
            for (std::size_t k = 1; valid && k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                valid = (next & 0xC0) == 0x80;
                value = (value << 6) | (next & 0x3F);
            }
            const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
            // A bad sequence uses up only its lead byte, so decoding resumes at the very next byte
            // and a valid character there is not lost.
            if (valid && !overlong && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF))
                cp = value;
            else
                length = 1;
        }
        i += length;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

// UTF-16 to UTF-8, one string per character so that a cut never splits one.
std::vector<std::string> ToUtf8Characters(std::u16string_view text)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A paired high surrogate also consumes the low one through ++i; an unpaired half becomes
        // U+FFFD.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;
        std::string c;
        if (cp < 0x80) {
            c.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            c.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            c.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            c.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            c.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            c.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            c.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            c.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            c.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            c.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        out.push_back(std::move(c));
    }
    return out;
}

} // namespace

namespace zrl {

UINT RegisterClipboardFormatName(std::u16string_view name) noexcept
{
    if (name.empty())
        return 0;
    try {
        std::u16string key = Folded(name);
        FormatTable& table = Table();
        zrl::CriticalSectionLock lock(table.mutex);
        if (auto it = table.byName.find(key); it != table.byName.end())
            return it->second;
        const std::size_t count = table.names.size();
        // The last index is 0x3FFF, which gives 0xFFFF; a table of 0x4000 names is full. Names
        // already present were answered above and still work then.
        if (count > kLastRegisteredFormat - kFirstRegisteredFormat)
            return 0;
        const UINT format = kFirstRegisteredFormat + static_cast<UINT>(count);
        table.names.emplace_back(name);
        // If the map insert throws, the name is taken out again; otherwise the table would hold a
        // number that no lookup by name can find, and the same name would later get a second one.
        try {
            table.byName.emplace(std::move(key), format);
        } catch (...) {
            table.names.pop_back();
            throw;
        }
        return format;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

std::optional<std::u16string> ClipboardFormatName(UINT format)
{
    if (format < kFirstRegisteredFormat || format > kLastRegisteredFormat)
        return std::nullopt;
    FormatTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    const std::size_t index = format - kFirstRegisteredFormat;
    if (index >= table.names.size())
        return std::nullopt;
    // The copy is made while the lock is held, since a registration may move the vector's strings.
    return table.names[index];
}

} // namespace zrl

UINT RegisterClipboardFormatW(LPCWSTR lpszFormat) noexcept
{
    if (lpszFormat == nullptr)
        return 0;
    return zrl::RegisterClipboardFormatName(std::u16string_view(lpszFormat, zrl::WideLength(lpszFormat)));
}

UINT RegisterClipboardFormatA(LPCSTR lpszFormat) noexcept
{
    if (lpszFormat == nullptr)
        return 0;
    try {
        return zrl::RegisterClipboardFormatName(FromUtf8(lpszFormat));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

namespace {

// Runs copy(name) for a registered format when there is room for a terminator; 0 otherwise.
template <class Copy>
int WithFormatName(UINT format, bool hasRoom, Copy&& copy) noexcept
{
    if (!hasRoom)
        return 0;
    try {
        const std::optional<std::u16string> name = zrl::ClipboardFormatName(format);
        return name ? copy(*name) : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

} // namespace

int GetClipboardFormatNameW(UINT format, LPWSTR lpszFormatName, int cchMaxCount) noexcept
{
    return WithFormatName(format, lpszFormatName != nullptr && cchMaxCount > 0, [&](const std::u16string& name) {
        std::size_t count = std::min<std::size_t>(name.size(), static_cast<std::size_t>(cchMaxCount - 1));
        // Never keep half of a surrogate pair.
        if (count > 0 && count < name.size() && name[count - 1] >= 0xD800 && name[count - 1] < 0xDC00)
            --count;
        std::copy_n(name.begin(), count, lpszFormatName);
        lpszFormatName[count] = u'\0';
        return static_cast<int>(count);
    });
}

int GetClipboardFormatNameA(UINT format, LPSTR lpszFormatName, int cchMaxCount) noexcept
{
    return WithFormatName(format, lpszFormatName != nullptr && cchMaxCount > 0, [&](const std::u16string& name) {
        const std::size_t room = static_cast<std::size_t>(cchMaxCount - 1);
        std::size_t written = 0;
        for (const std::string& character : ToUtf8Characters(name)) {
            // Stops at the first character that does not fit whole: with room for 4 bytes, a name
            // of U+00E9 and U+20AC yields only the first, 2 bytes, since 2 + 3 is more than 4.
            if (written + character.size() > room)
                break;
            std::copy(character.begin(), character.end(), lpszFormatName + written);
            written += character.size();
        }
        lpszFormatName[written] = '\0';
        return static_cast<int>(written);
    });
}
