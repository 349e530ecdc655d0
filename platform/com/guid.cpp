/*
 * Converts GUIDs to and from text, with C-style COM entry points over helpers in zrl. Formatting
 * goes through one narrow-string routine, whose ASCII result is widened where needed. Parsing uses
 * one template for both character widths, which strips optional braces, checks the dashes and
 * builds the fields from pairs of hex digits.
 */
#include "platform/com/guid.h"

#include <cstdio>

namespace zrl {

std::string GuidToString(const GUID& g)
{
    // Holds the 38 characters and the NUL, with one byte to spare.
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                  static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return buf;
}

std::u16string GuidToWString(const GUID& guid)
{
    const std::string narrow = GuidToString(guid);
    return {narrow.begin(), narrow.end()};
}

namespace {

// Takes the full character so that a wide one is not cut down to a digit: U+0141 stays different
// from 'A' (0x41). Gives -1 for a non-digit, hence the sign checks in Parse.
int HexDigit(char32_t c) noexcept
{
    if (c >= '0' && c <= '9')
        return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<int>(c - 'A' + 10);
    return -1;
}

template <class CharT>
std::optional<GUID> Parse(std::basic_string_view<CharT> text) noexcept
{
    if (text.size() == 38) {
        if (text.front() != '{' || text.back() != '}')
            return std::nullopt;
        text = text.substr(1, 36);
    }
    // Has to come before the dash test, which indexes up to 23.
    if (text.size() != 36)
        return std::nullopt;
    // Positions of the dashes in the 36-character form.
    for (std::size_t dash : {std::size_t{8}, std::size_t{13}, std::size_t{18}, std::size_t{23}})
        if (text[dash] != '-')
            return std::nullopt;
    std::uint8_t bytes[16];
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        const int hi = HexDigit(static_cast<char32_t>(text[i]));
        const int lo = HexDigit(static_cast<char32_t>(text[i + 1]));
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    GUID g{};
    // The text lists the high byte first, so the shifts give the same value on any host byte
    // order: C6 28 E3 7B becomes 0xC628E37B.
    g.Data1 =
        (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = bytes[8 + i];
    return g;
}

} // namespace

std::optional<GUID> ParseGuid(std::string_view text) noexcept
{
    return Parse(text);
}

std::optional<GUID> ParseGuid(std::u16string_view text) noexcept
{
    return Parse(text);
}

} // namespace zrl

INT StringFromGUID2(REFGUID guid, LPOLESTR lpsz, INT cchMax) noexcept
{
    // 39 is the 38 characters plus the NUL; a smaller buffer is left untouched.
    if (lpsz == nullptr || cchMax < 39)
        return 0;
    const std::string text = zrl::GuidToString(guid);
    for (std::size_t i = 0; i < text.size(); ++i)
        lpsz[i] = static_cast<OLECHAR>(text[i]);
    lpsz[text.size()] = 0;
    return static_cast<INT>(text.size() + 1);
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) noexcept
{
    if (lpsz == nullptr || pclsid == nullptr)
        return E_INVALIDARG;
    std::u16string_view text(lpsz);
    // ParseGuid would also take the bare 36-character form, which this function refuses.
    if (text.size() != 38)
        return CO_E_CLASSSTRING;
    const auto parsed = zrl::ParseGuid(text);
    if (!parsed)
        return CO_E_CLASSSTRING;
    *pclsid = *parsed;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid) noexcept
{
    // CO_E_CLASSSTRING is folded into E_INVALIDARG, so callers see one error for malformed text
    // and null pointers.
    return CLSIDFromString(lpsz, piid) == S_OK ? S_OK : E_INVALIDARG;
}

BOOL IsEqualGUID(REFGUID a, REFGUID b) noexcept
{
    return a == b ? TRUE : FALSE;
}
