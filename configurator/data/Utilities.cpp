/*
 * Converts column values between three forms: the database layer's CDBValue, the VARIANT held in
 * memory and readable text. DBTypeToVarType picks the in-memory type for a column, and
 * TryChangeVariantType does the conversions that the two CDBValue functions and ChangeVariantType
 * build on. The same code turns default texts into values, searches and replaces text byte by
 * byte, measures bitmap blocks through one header check, and reads version resources. Apart from
 * CModuleVersion, which must load a resource block before GetValue can answer, the functions keep
 * no state between calls.
 */
#include "configurator/data/Utilities.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/registry/text.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Unsigned and 64-bit types go to a wider type: 65535 in a DBTYPE_UI2 column does not fit VT_I2,
// so it becomes VT_I4, and DBTYPE_UI4 becomes VT_R8, which holds each 32-bit number exactly. A
// 64-bit integer is exact in VT_R8 only up to 2^53. An unlisted type gives VT_EMPTY, which
// DBValueToVariant takes to mean that no conversion is wanted.
VARTYPE DBTypeToVarType(DBTYPE type) noexcept
{
    switch (type) {
    case DBTYPE_I1:
    case DBTYPE_I2:
        return VT_I2;
    case DBTYPE_I4:
    case DBTYPE_UI2:
        return VT_I4;
    case DBTYPE_R4:
        return VT_R4;
    case DBTYPE_R8:
    case DBTYPE_UI4:
    case DBTYPE_I8:
    case DBTYPE_UI8:
        return VT_R8;
    case DBTYPE_CY:
        return VT_CY;
    case DBTYPE_DATE:
    case DBTYPE_FILETIME:
    case DBTYPE_DBDATE:
    case DBTYPE_DBTIME:
    case DBTYPE_DBTIMESTAMP:
        return VT_DATE;
    case DBTYPE_BOOL:
        return VT_BOOL;
    case DBTYPE_VARIANT:
        return VT_VARIANT;
    case DBTYPE_IUNKNOWN:
        return static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
    case DBTYPE_UI1:
        return VT_UI1;
    case DBTYPE_STR:
    case DBTYPE_WSTR:
        return VT_BSTR;
    default:
        return VT_EMPTY;
    }
}

CString VarTypeName(VARTYPE vt)
{
    switch (vt) {
    case VT_EMPTY:
        return "VT_EMPTY";
    case VT_NULL:
        return "VT_NULL";
    case VT_I2:
        return "VT_I2";
    case VT_I4:
        return "VT_I4";
    case VT_R4:
        return "VT_R4";
    case VT_R8:
        return "VT_R8";
    case VT_CY:
        return "VT_CY";
    case VT_DATE:
        return "VT_DATE";
    case VT_BSTR:
        return "VT_BSTR";
    case VT_BOOL:
        return "VT_BOOL";
    case VT_UI1:
        return "VT_UI1";
    case VT_VARIANT:
        return "VT_VARIANT";
    default:
        return "VT_" + std::to_string(vt);
    }
}

CString VariantToText(const VARIANT& value)
{
    if (value.vt == VT_BSTR)
        return static_cast<const COleVariant&>(value).GetText();
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return {};
    COleVariant text;
    // Locale 0x409 is US English, so decimal points and date order do not follow the user's
    // settings. A value with no text form gives "?", which lets a caller still build its message.
    if (FAILED(VariantChangeTypeEx(&text, &value, 0x409, 0, VT_BSTR)))
        return "?";
    return text.GetText();
}

// Works in place and may already have altered the value when it returns FALSE, so a caller that
// needs the old value must keep a copy, as ChangeVariantType does.
BOOL TryChangeVariantType(VARIANT& value, VARTYPE target) noexcept
{
    if (target == VT_VARIANT || value.vt == target)
        return TRUE;
    // VARIANT_TRUE is stored as -1. Going through VT_I2 first makes a true value 1 in VT_I4 and
    // "1" in VT_BSTR, not -1.
    if (value.vt == VT_BOOL) {
        // Booleans convert as 1/0, whatever their stored sign.
        SHORT b = value.boolVal ? 1 : 0;
        value.vt = VT_I2;
        value.iVal = b;
    }
    // NaN has no meaning as an integer, date or boolean, so it is refused here; only text can
    // express it.
    if (value.vt == VT_R8 && std::isnan(value.dblVal) && target != VT_BSTR)
        return FALSE;
    HRESULT hr = VariantChangeTypeEx(&value, &value, 0x409, 0, target);
    if (FAILED(hr))
        return FALSE;
    // Brings each nonzero result to VARIANT_TRUE, so that later comparisons with that constant
    // hold.
    if (target == VT_BOOL && value.boolVal != 0)
        value.boolVal = VARIANT_TRUE;
    return TRUE;
}

void ChangeVariantType(VARIANT& value, VARTYPE target, BOOL report)
{
    // Taken before the attempt, because a failed conversion can leave a boolean behind as VT_I2
    // and the message would then name the wrong type.
    VARTYPE source = value.vt;
    COleVariant original(value);
    if (TryChangeVariantType(value, target))
        return;
    // Puts the caller's value back before the message and the exception, so whoever catches it
    // finds the value unchanged.
    VariantCopy(&value, &original);
    if (report)
        GetDataPrompts().MessageBox(
            FormatMessageText(50019, {VarTypeName(source), VarTypeName(target), VariantToText(original)}) + "\n" +
                "Type mismatch.",
            MB_OK | MB_ICONERROR);
    throw CUserException();
}

namespace {

// Returns a view into the same characters, so the result lives no longer than the text passed in.
// The casts to unsigned char matter because isspace is undefined for negative values, which bytes
// above 127 can be.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool IsNumberText(std::string_view text)
{
    if (text.empty())
        return false;
    double value = 0;
    std::string_view digits = text;
    // from_chars accepts a leading minus but no plus, so "+5" must lose its sign first.
    if (digits.front() == '+')
        digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed, so "12abc" fails although 12 was read. from_chars also
    // accepts "inf" and "nan", which isfinite turns away, and "1e999" fails with a range error.
    return ec == std::errc() && end == digits.data() + digits.size() && std::isfinite(value);
}

} // namespace

void EvaluateDefaultValue(VARIANT& out, std::string_view defaultText)
{
    // Clearing first means that each later return without a value leaves VT_EMPTY, the sign for no
    // default.
    VariantClear(&out);
    std::string_view text = Trim(defaultText);
    // SQLite keeps parentheses around expression defaults; a literal in them is still a literal.
    while (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = Trim(text.substr(1, text.size() - 2));
    if (text.empty())
        return;
    // The length test keeps a lone quote character from serving as both the opening and the
    // closing quote.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
        CString inner;
        char quote = text.front();
        // Walks the characters between the outer quotes. For 'it''s', the quote at index 3 is
        // copied and the one at index 4 skipped, giving it's. The i + 2 bound keeps the closing
        // quote from being taken as the second half of a pair.
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            inner += text[i];
            if (text[i] == quote && i + 2 < text.size() && text[i + 1] == quote)
                ++i; // a doubled quote stands for one
        }
        static_cast<COleVariant&>(out) = COleVariant(std::string_view(inner));
        return;
    }
    if (EqualsNoCaseAscii(text, "True") || EqualsNoCaseAscii(text, "Yes")) {
        out.vt = VT_BOOL;
        out.boolVal = VARIANT_TRUE;
        return;
    }
    if (EqualsNoCaseAscii(text, "False") || EqualsNoCaseAscii(text, "No")) {
        out.vt = VT_BOOL;
        out.boolVal = VARIANT_FALSE;
        return;
    }
    // These are compared as whole texts, not parsed, so a variant with inner spaces such as
    // "Getdate( )" does not match and ends as no default.
    if (EqualsNoCaseAscii(text, "Date()+Time()") || EqualsNoCaseAscii(text, "Getdate()") ||
        EqualsNoCaseAscii(text, "CURRENT_TIMESTAMP")) {
        SYSTEMTIME now{};
        GetLocalTime(&now);
        DOUBLE date = 0;
        SystemTimeToVariantTime(&now, &date);
        out.vt = VT_DATE;
        out.date = date;
        return;
    }
    if (IsNumberText(text)) {
        // The text itself is stored, not the double that IsNumberText parsed; converting it to the
        // column's type is left to the caller.
        static_cast<COleVariant&>(out) = COleVariant(text);
        return;
    }
    // Anything else (an expression) is no default: it is never run.
}

// Declared ahead because Counts calls it, while its definition comes after the helpers it needs
// itself.
BOOL IsWholeWord(std::string_view text, std::size_t length, std::size_t position);

namespace {

char Fold(char c)
{
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// A character not listed belongs to a word, including '_', '/' and the bytes of non-ASCII letters.
// So "log" is not a whole word in "log_file", but it is in "log-file".
bool IsSeparator(char c)
{
    switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '.':
    case ',':
    case ':':
    case ';':
    case '(':
    case ')':
    case '\'':
    case '"':
    case '?':
    case '!':
    case '`':
    case '-':
    case '+':
        return true;
    default:
        return false;
    }
}

// Tests for a match at one position. The caller must ensure that at + search.size() does not pass
// the end of the text, since the loop indexes without checking.
bool Counts(std::string_view text, std::size_t at, std::string_view search, BOOL matchCase, BOOL wholeWord)
{
    for (std::size_t i = 0; i < search.size(); ++i)
        if (matchCase ? text[at + i] != search[i] : Fold(text[at + i]) != Fold(search[i]))
            return false;
    return !wholeWord || IsWholeWord(text, search.size(), at);
}

} // namespace

// Looks only at the neighbours of the occurrence, and an edge of the text counts as a separator.
// In "the log." the 3 characters at position 4 have a space before and a full stop after, so they
// pass; in "the logs" the 's' after them fails.
BOOL IsWholeWord(std::string_view text, std::size_t length, std::size_t position)
{
    if (position == 0 && length >= text.size())
        return TRUE;
    if (position > 0 && !IsSeparator(text[position - 1]))
        return FALSE;
    if (position + length < text.size() && !IsSeparator(text[position + length]))
        return FALSE;
    return TRUE;
}

BOOL FindText(std::string_view text, std::string_view search, BOOL matchCase, BOOL wholeWord)
{
    // Spaces around the search text are ignored here, and a search of nothing but spaces finds
    // nothing. ReplaceText does not trim, so the two can disagree on such a text.
    search = Trim(search);
    if (search.empty() || search.size() > text.size())
        return FALSE;
    for (std::size_t at = 0; at + search.size() <= text.size(); ++at)
        if (Counts(text, at, search, matchCase, wholeWord))
            return TRUE;
    return FALSE;
}

// Returns the number of replacements. The scan goes left to right over the original and resumes
// after each match, so matches never overlap and inserted text is not searched again: replacing
// "aa" by "b" in "aaa" gives "ba" and 1.
int ReplaceText(CString& text, std::string_view search, std::string_view replacement, BOOL matchCase, BOOL wholeWord)
{
    if (search.empty())
        return 0;
    CString out;
    int count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (at + search.size() <= text.size() && Counts(text, at, search, matchCase, wholeWord)) {
            out += replacement;
            at += search.size();
            ++count;
        } else
            out += text[at++];
    }
    // The original stays intact until here, because the whole-word test needs the old neighbours
    // of each match.
    text = std::move(out);
    return count;
}

// The output is assigned only on the paths that return TRUE; a failure leaves it as it was.
BOOL VariantToDBValue(const VARIANT& value, DBTYPE columnType, CDBValue& out)
{
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) {
        out = CDBValue();
        return TRUE;
    }
    if (value.vt & (VT_ARRAY | VT_BYREF) || value.vt == VT_UNKNOWN || value.vt == VT_DISPATCH) {
        return FALSE;
    }
    // Converts a copy, since TryChangeVariantType works in place and the caller's value is const.
    COleVariant v(value);
    switch (columnType) {
    case DBTYPE_I1:
    case DBTYPE_I2:
    case DBTYPE_I4:
    case DBTYPE_UI1:
    case DBTYPE_UI2:
    case DBTYPE_UI4:
    case DBTYPE_I8:
        // All these integer columns pass through VT_I4, so a value outside the signed 32-bit
        // range, such as 3000000000, gives FALSE and is not cut down.
        if (!TryChangeVariantType(v, VT_I4))
            return FALSE;
        out = CDBValue::Integer(v.lVal);
        return TRUE;
    case DBTYPE_BOOL:
        if (!TryChangeVariantType(v, VT_BOOL))
            return FALSE;
        out = CDBValue::Bool(v.boolVal != 0);
        return TRUE;
    case DBTYPE_R4:
    case DBTYPE_R8:
    case DBTYPE_DATE:
        // A date is stored as its day number, a double. The finite test is needed because a value
        // that is already VT_R8 returns early from TryChangeVariantType, before its NaN check.
        if (!TryChangeVariantType(v, VT_R8) || !std::isfinite(v.dblVal))
            return FALSE;
        out = CDBValue::Real(v.dblVal);
        return TRUE;
    case DBTYPE_STR:
    case DBTYPE_WSTR:
    case DBTYPE_BSTR:
        if (!TryChangeVariantType(v, VT_BSTR))
            return FALSE;
        out = CDBValue::Text(v.GetText());
        return TRUE;
    default:
        return FALSE;
    }
}

COleVariant DBValueToVariant(const CDBValue& value, DBTYPE columnType)
{
    COleVariant v;
    if (value.IsNull())
        return v;
    // The common cases straight into the column's in-memory type.
    if (value.IsInteger()) {
        const LONGLONG n = value.AsInteger();
        switch (columnType) {
        case DBTYPE_I4:
        case DBTYPE_UI2:
            // The cast and comparison check that the number fits. For DBTYPE_I2, 40000 fails the
            // matching test below and goes on to the general path, where the conversion to VT_I2
            // overflows and the result is empty.
            if (n == static_cast<LONG>(n)) {
                v.vt = VT_I4;
                v.lVal = static_cast<LONG>(n);
                return v;
            }
            break;
        case DBTYPE_I1:
        case DBTYPE_I2:
            if (n == static_cast<SHORT>(n)) {
                v.vt = VT_I2;
                v.iVal = static_cast<SHORT>(n);
                return v;
            }
            break;
        case DBTYPE_BOOL:
            v.vt = VT_BOOL;
            v.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
            return v;
        case DBTYPE_R8:
            v.vt = VT_R8;
            v.dblVal = static_cast<double>(n);
            return v;
        default:
            break;
        }
    } else if (value.IsReal() && (columnType == DBTYPE_R8 || columnType == DBTYPE_DATE)) {
        // VT_R8 and VT_DATE share the same double in the VARIANT's union, so setting dblVal below
        // also sets the date.
        v.vt = columnType == DBTYPE_R8 ? VT_R8 : VT_DATE;
        v.dblVal = value.AsReal();
        return v;
    } else if (value.IsText() && (columnType == DBTYPE_STR || columnType == DBTYPE_WSTR))
        return COleVariant(std::string_view(value.AsText()));
    if (value.IsInteger()) {
        v.vt = VT_I4;
        // Narrows first and then compares: 5000000000 comes back changed from the cast, so it is
        // stored as VT_R8 instead.
        v.lVal = static_cast<LONG>(value.AsInteger());
        if (value.AsInteger() != v.lVal) {
            v.vt = VT_R8;
            v.dblVal = static_cast<double>(value.AsInteger());
        }
    } else if (value.IsReal())
        v = COleVariant(value.AsReal());
    else if (value.IsText())
        v = COleVariant(std::string_view(value.AsText()));
    else
        return v;
    VARTYPE target = DBTypeToVarType(columnType);
    // A value that does not convert to the column's type comes back empty; nothing is thrown or
    // reported.
    if (target != VT_EMPTY && target != VT_VARIANT && !TryChangeVariantType(v, target))
        v.Clear();
    return v;
}

namespace {

constexpr std::size_t kInfoHeader = 40;
constexpr std::size_t kCoreHeader = 12;

// Copies the bytes because the block may not be aligned for T. It checks no bounds, so callers
// first get a nonzero HeaderSize and stay within that header.
template <class T>
T Read(const BYTE* data, std::size_t at)
{
    T value{};
    std::memcpy(&value, data + at, sizeof value);
    return value;
}

// The header's size when the block holds a whole header of a known kind, else 0.
std::size_t HeaderSize(const BYTE* dib, std::size_t size)
{
    if (!dib || size < 4)
        return 0;
    const DWORD n = Read<DWORD>(dib, 0);
    // Longer headers start with the same 40 bytes of fields, so they count as this kind, but the
    // block must hold their full stated length.
    if (n >= kInfoHeader && size >= n)
        return kInfoHeader;
    if (n == kCoreHeader && size >= kCoreHeader)
        return kCoreHeader;
    return 0;
}

} // namespace

int DIBWidth(const BYTE* dib, std::size_t size)
{
    switch (HeaderSize(dib, size)) {
    case kInfoHeader:
        return Read<LONG>(dib, 4);
    case kCoreHeader:
        return Read<WORD>(dib, 4);
    default:
        return 0;
    }
}

int DIBHeight(const BYTE* dib, std::size_t size)
{
    switch (HeaderSize(dib, size)) {
    case kInfoHeader:
        // The sign is kept: a negative height marks a bitmap stored from the top row down.
        return Read<LONG>(dib, 8);
    case kCoreHeader:
        return Read<WORD>(dib, 6);
    default:
        return 0;
    }
}

WORD DIBNumColors(const BYTE* dib, std::size_t size)
{
    WORD bits = 0;
    switch (HeaderSize(dib, size)) {
    case kInfoHeader: {
        const DWORD used = Read<DWORD>(dib, 32);
        // A stated colour count wins over the bit depth: an 8-bit bitmap that states 16 has 16
        // entries, while one that states 0 has the full 256. The cap keeps a larger count from
        // wrapping in the WORD.
        if (used != 0)
            return static_cast<WORD>(used > 0xFFFF ? 0xFFFF : used);
        bits = Read<WORD>(dib, 14);
        break;
    }
    case kCoreHeader:
        bits = Read<WORD>(dib, 10);
        break;
    default:
        return 0;
    }
    switch (bits) {
    case 1:
        return 2;
    case 4:
        return 16;
    case 8:
        return 256;
    default:
        return 0;
    }
}

std::size_t PaletteSize(const BYTE* dib, std::size_t size)
{
    const std::size_t header = HeaderSize(dib, size);
    // Table entries take 4 bytes after a 40-byte style header and 3 after the 12-byte one, so 256
    // colours need 1024 or 768 bytes.
    return header == 0 ? 0 : DIBNumColors(dib, size) * (header == kInfoHeader ? 4u : 3u);
}

const BYTE* FindDIBBits(const BYTE* dib, std::size_t size)
{
    const std::size_t header = HeaderSize(dib, size);
    if (header == 0)
        return nullptr;
    // Uses the length stated in the block, not 40, so that longer headers are skipped whole. With
    // a 40-byte header and 256 colours the bits start at 40 + 1024 = 1064. An offset equal to the
    // size is accepted and points just past the block.
    const std::size_t offset = (header == kInfoHeader ? Read<DWORD>(dib, 0) : header) + PaletteSize(dib, size);
    return offset <= size ? dib + offset : nullptr;
}

CModuleVersion::CModuleVersion() noexcept : VS_FIXEDFILEINFO{} {}

BOOL CModuleVersion::GetFileVersionInfo(HMODULE module)
{
    // Everything from an earlier call is reset first, so a failed load cannot leave one module's
    // values to be read as another's.
    m_codePage = 1252;
    m_language = 0;
    m_block.reset();
    static_cast<VS_FIXEDFILEINFO&>(*this) = VS_FIXEDFILEINFO{};
    char fileName[4096];
    const DWORD n = GetModuleFileNameA(module, fileName, sizeof fileName);
    // A result as large as the buffer means that the path was cut off, so it is not used.
    if (n == 0 || n >= sizeof fileName)
        return FALSE;
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(fileName, &handle);
    if (size == 0)
        return FALSE;
    auto block = std::make_unique<BYTE[]>(size);
    if (!::GetFileVersionInfoA(fileName, handle, size, block.get()))
        return FALSE;
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.get(), u"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO))
        return FALSE;
    std::memcpy(static_cast<VS_FIXEDFILEINFO*>(this), value, sizeof(VS_FIXEDFILEINFO));
    // The table holds pairs of language and code page, two bytes each, and the first pair is used.
    // Without a table the defaults 0 and 1252 stay, which GetValue writes as 000004e4.
    if (VerQueryValueW(block.get(), u"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
        std::memcpy(&m_language, value, 2);
        std::memcpy(&m_codePage, static_cast<const BYTE*>(value) + 2, 2);
    }
    m_block = std::move(block);
    return dwSignature == VS_FFI_SIGNATURE;
}

CString CModuleVersion::GetValue(std::string_view name) const
{
    if (!m_block)
        return {};
    char table[64];
    // Language 1033 and code page 1200 give \StringFileInfo\040904b0\, the four-digit hexadecimal
    // form under which the resource files its strings.
    std::snprintf(table, sizeof table, "\\StringFileInfo\\%04x%04x\\", m_language, m_codePage);
    std::u16string path;
    if (!zrl::registry::Utf8ToUtf16(std::string(table) + std::string(name), path))
        return {};
    LPVOID value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(m_block.get(), path.c_str(), &value, &length) || length == 0)
        return {};
    std::u16string_view text(static_cast<const char16_t*>(value), length);
    // The reported length can include the terminating null, so the text is cut at the first one.
    if (const std::size_t end = text.find(u'\0'); end != std::u16string_view::npos)
        text = text.substr(0, end);
    std::string out;
    if (!zrl::registry::Utf16ToUtf8(text, out))
        return {};
    return CString(out);
}

CProgramVersion GetProgramVersion()
{
    CModuleVersion version;
    if (!version.GetFileVersionInfo(nullptr))
        return {};
    // The order must follow the members of CProgramVersion, as the values are assigned by
    // position.
    return {version.GetValue("CompanyName"), version.GetValue("ProductName"), version.GetValue("ProductVersion"),
            version.GetValue("FileVersion")};
}
