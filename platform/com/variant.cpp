/*
 * Initialises, copies, releases and converts VARIANT values, with number and date text read and
 * written in one fixed English form whatever locale is passed. A public call checks the type,
 * reads through VT_BYREF into a view that owns nothing, and builds its result in a local VARIANT.
 * Assign then clears the destination and moves the result in, so source and destination may be the
 * same or share memory. Numeric conversions pass through Number, which holds a 128-bit integer, a
 * double or an exact decimal until the target's rounding and range check. ConvertValue and
 * ConvertArray call each other for array elements, and ConvertValue turns a failed allocation into
 * E_OUTOFMEMORY.
 */
#include "platform/com/variant.h"

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/interfaces.h"
#include "platform/com/safearray.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using Int128 = __int128;
using UInt128 = unsigned __int128;

// The two modifier bits a VARIANT type may carry. IsValidVariantType refuses a type with bits
// outside these and VT_TYPEMASK, VT_VECTOR for example.
constexpr VARTYPE kFlagBits = VT_ARRAY | VT_BYREF;

// True for the types a VARIANT can hold directly. VT_VARIANT is left out on purpose: it is valid
// only behind VT_BYREF or as an array element, and IsValidVariantType handles those two cases
// itself.
bool IsScalarType(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

// A target of VariantChangeType: a scalar type or an array of an element type.
bool IsValidTarget(VARTYPE vt) noexcept
{
    // An array target may have no bits besides VT_ARRAY and the element type, so VT_ARRAY |
    // VT_BYREF | VT_I4 is refused. A plain VT_BYREF target fails too, because the switch in
    // IsScalarType does not know it.
    if (vt & VT_ARRAY)
        return (vt & ~(VT_ARRAY | VT_TYPEMASK)) == 0 && zrl::SafeArrayElementSize(vt & VT_TYPEMASK) != 0;
    return IsScalarType(vt);
}

// The address shared by the union members, so a value of a known size can be moved with memcpy
// whatever its type. DECIMAL is the exception: it covers the whole VARIANT including vt, so its
// users go through decVal instead.
void* ValueAddress(VARIANT& v) noexcept
{
    return &v.llVal;
}

// ---- Reading through VT_BYREF -------------------------------------------------------------

// A non-owning VARIANT with the value a VT_BYREF source points to.
HRESULT Dereference(const VARIANT& src, VARIANT& view, int depth = 0) noexcept
{
    // Without VT_BYREF the view is a plain bit copy. It shares the source's BSTR, array or
    // interface pointer, so a view must not be passed to VariantClear, and it is good only while
    // the source lives.
    std::memcpy(static_cast<void*>(&view), &src, sizeof(VARIANT));
    if (!(src.vt & VT_BYREF))
        return S_OK;
    if (src.byref == nullptr)
        return E_INVALIDARG;
    const auto base = static_cast<VARTYPE>(src.vt & ~VT_BYREF);
    // Wipes the copied bits, so a small value read below leaves zeros rather than parts of the old
    // pointer in the rest of the view.
    VariantInit(&view);
    if (base & VT_ARRAY) {
        // The reference is to the SAFEARRAY pointer, not to the descriptor, hence the one extra
        // dereference. A null array pointer is passed on as a null array.
        view.vt = base;
        view.parray = *src.pparray;
        return S_OK;
    }
    switch (base) {
    case VT_VARIANT:
        // One further level is allowed, as a VT_BYREF | VT_VARIANT may point to a VT_BYREF value.
        if (depth > 0 || src.pvarVal->vt == (VT_BYREF | VT_VARIANT))
            return E_INVALIDARG;
        if (!zrl::IsValidVariantType(src.pvarVal->vt))
            return DISP_E_BADVARTYPE;
        // With depth 1 the call can resolve one more reference and then stops, so a chain of
        // VARIANTs that point to each other cannot recurse without end.
        return Dereference(*src.pvarVal, view, depth + 1);
    case VT_DECIMAL:
        // decVal overlaps vt, so the type has to be written after the value; the other order would
        // overwrite it.
        view.decVal = *src.pdecVal;
        view.vt = VT_DECIMAL;
        return S_OK;
    default:
        view.vt = base;
        // Copies just the bytes of the type, for example 2 for VT_I2. Reading a full 8 bytes could
        // run past the end of the caller's variable.
        std::memcpy(ValueAddress(view), src.byref, zrl::SafeArrayElementSize(base));
        return S_OK;
    }
}

// ---- Copying ------------------------------------------------------------------------------

// Deep copy into an empty VARIANT; on failure `out` stays empty.
HRESULT CopyInto(VARIANT& out, const VARIANT& src) noexcept
{
    // Starts from a bit copy, then replaces what needs its own ownership. The old content of `out`
    // is overwritten without being released, which is why it must hold nothing; an uninitialised
    // VARIANT is fine.
    std::memcpy(static_cast<void*>(&out), &src, sizeof(VARIANT));
    // A reference owns nothing, so the copy simply points to the same variable.
    if (src.vt & VT_BYREF)
        return S_OK;
    if (src.vt & VT_ARRAY) {
        // Drops the borrowed array pointer before the copy is made, so `out` does not hold the
        // source's array if SafeArrayCopy fails.
        out.parray = nullptr;
        const HRESULT hr = SafeArrayCopy(src.parray, &out.parray);
        if (FAILED(hr))
            VariantInit(&out);
        return hr;
    }
    switch (src.vt) {
    case VT_BSTR:
        if (src.bstrVal != nullptr) {
            // Copies by byte length rather than up to a terminator, so embedded nulls and an odd
            // number of bytes survive. A null BSTR stays null.
            out.bstrVal =
                SysAllocStringByteLen(reinterpret_cast<const char*>(src.bstrVal), SysStringByteLen(src.bstrVal));
            if (out.bstrVal == nullptr) {
                // `out` still has the type and no string at this point; emptying it keeps the
                // promise made to the callers.
                VariantInit(&out);
                return E_OUTOFMEMORY;
            }
        }
        return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        // Serves both interface types through punkVal, as IDispatch derives from IUnknown. Both
        // VARIANTs hold the same object, and each has its own reference.
        if (src.punkVal != nullptr)
            src.punkVal->AddRef();
        return S_OK;
    default:
        return S_OK;
    }
}

// Replaces the destination with `result` (owned); when clearing fails, `result` is freed.
HRESULT Assign(VARIANT* dest, VARIANT& result) noexcept
{
    // The old value is released only now, when the new one is complete. A source that lives inside
    // the destination has therefore already been copied. Clearing fails for an invalid type or a
    // locked array, and the destination then keeps its value.
    const HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    // Moves ownership by bit copy. The caller must not clear `result` afterwards, or the string,
    // array or interface would be released twice.
    std::memcpy(static_cast<void*>(dest), &result, sizeof(VARIANT));
    return S_OK;
}

// ---- Numbers ------------------------------------------------------------------------------

// An exact decimal: (neg ? -1 : 1) * digits * 10^exp10; digits have no leading zeros and are
// empty for zero.
struct Exact
{
    // Stays false for zero in the values built here, so there is no negative zero in exact form.
    bool neg = false;
    // ASCII digits, most significant first. Trailing zeros may remain: -12.50 can be neg, "1250"
    // and exp10 -2.
    std::string digits;
    int exp10 = 0;

    bool IsZero() const noexcept { return digits.empty(); }
};

// Restores the form that IsZero relies on. "007" becomes "7" with the exponent untouched, while
// "000" becomes empty and its exponent is reset to 0, so later sums with exp10 need no special
// case for zero.
void StripLeadingZeros(Exact& x)
{
    const auto first = x.digits.find_first_not_of('0');
    x.digits.erase(0, first == std::string::npos ? x.digits.size() : first);
    if (x.digits.empty())
        x.exp10 = 0;
}

std::string UInt128ToString(UInt128 v)
{
    // Filled from the end, lowest digit first. The largest 128-bit value has 39 digits, so 40
    // characters are enough without a terminator.
    char buf[40];
    char* p = buf + sizeof buf;
    // Runs at least once and so gives "0" for zero. Callers that build an Exact skip the call for
    // zero, which is stored there as no digits.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf);
}

Exact ExactFromInt(Int128 v)
{
    Exact x;
    x.neg = v < 0;
    // Negates in unsigned arithmetic, because the most negative Int128 has no positive counterpart
    // and negating it as signed would overflow.
    const UInt128 mag = x.neg ? static_cast<UInt128>(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v);
    if (mag != 0)
        x.digits = UInt128ToString(mag);
    return x;
}

// Rounds half to even so that exp10 becomes at least `exp10`.
void RoundTo(Exact& x, int exp10)
{
    // A value that is already coarse enough keeps its digits and exponent, so after the call exp10
    // may be above the requested one.
    if (x.IsZero() || x.exp10 >= exp10)
        return;
    // Number of digits to cut off the end. 12.345 is "12345" with exp10 -3; rounding to -2 gives
    // drop 1. The subtraction is done in 64 bits because the two exponents can lie far apart.
    const auto drop = static_cast<std::size_t>(static_cast<std::int64_t>(exp10) - x.exp10);
    const std::size_t len = x.digits.size();
    bool up = false;
    if (drop <= len) {
        const char first = x.digits[len - drop];
        // Looks for a non-zero digit behind the first dropped one, which tells a true half from
        // something above it.
        const bool restNonZero = x.digits.find_first_not_of('0', len - drop + 1) != std::string::npos;
        // Ties go to the even neighbour: 12.345 becomes 12.34 because 4 is even, and 12.355
        // becomes 12.36 because 5 is odd. When every digit is dropped the kept part is 0, which is
        // even, so 0.5 becomes 0 and 0.6 becomes 1.
        const bool keptOdd = drop < len && ((x.digits[len - drop - 1] - '0') & 1) != 0;
        up = first > '5' || (first == '5' && (restNonZero || keptOdd));
        x.digits.resize(len - drop);
    } else {
        // More digits are dropped than exist, so the value is below a tenth of the last kept
        // position and rounds to zero.
        x.digits.clear();
    }
    x.exp10 = exp10;
    if (up) {
        // Carries through trailing nines. 9.996 rounded to -2 keeps "999", which turns into "000",
        // and the inserted 1 makes "1000", that is 10.00. With no digits kept, the insertion alone
        // produces "1".
        std::size_t i = x.digits.size();
        while (i > 0 && x.digits[i - 1] == '9')
            x.digits[--i] = '0';
        if (i == 0)
            x.digits.insert(x.digits.begin(), '1');
        else
            ++x.digits[i - 1];
    }
    StripLeadingZeros(x);
    if (x.IsZero())
        x.neg = false;
    else
        x.exp10 = exp10;
}

// The integer value of x rounded half to even; false when it does not fit 38 digits.
bool ExactToInt(Exact x, Int128& out)
{
    // Leaves exp10 at 0 or above, which makes the cast to size_t in the next check valid.
    RoundTo(x, 0);
    // 38 digits stay below 10^38, which fits a signed 128-bit integer (about 1.7 * 10^38). The
    // check comes before the loops, so a huge exponent is refused instead of being multiplied out.
    if (x.digits.size() + static_cast<std::size_t>(x.exp10) > 38)
        return false;
    UInt128 mag = 0;
    for (char c : x.digits)
        mag = mag * 10 + static_cast<unsigned>(c - '0');
    for (int i = 0; i < x.exp10; ++i)
        mag *= 10;
    out = x.neg ? -static_cast<Int128>(mag) : static_cast<Int128>(mag);
    return true;
}

// The double nearest to x; false on overflow. Underflow gives a signed zero.
bool ExactToDouble(const Exact& x, double& out)
{
    if (x.IsZero()) {
        out = 0.0;
        return true;
    }
    // The value lies below 10^magnitude and not below 10^(magnitude - 1). Beyond 400 either way it
    // is far outside the range of a double, so the answer is known without parsing.
    const std::int64_t magnitude = static_cast<std::int64_t>(x.digits.size()) + x.exp10;
    if (magnitude > 400)
        return false;
    if (magnitude < -400) {
        out = x.neg ? -0.0 : 0.0;
        return true;
    }
    std::string text = x.digits;
    text += 'e';
    text += std::to_string(x.exp10);
    double value = 0;
    // Lets from_chars do the correctly rounded conversion from text such as "12345e-2",
    // independent of the C locale. The sign is applied afterwards.
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports overflow and underflow with the same code, so the magnitude separates
    // them: 1e310 has 311 and fails, while 1e-350 has -349 and becomes zero.
    if (r.ec == std::errc::result_out_of_range) {
        if (magnitude > 0)
            return false;
        value = 0.0;
    } else if (r.ec != std::errc{}) {
        return false;
    }
    out = x.neg ? -value : value;
    return true;
}

// The decimal form of a binary floating-point value with `significant` digits (the digits
// its text shows).
Exact ExactFromReal(double value, int significant)
{
    Exact x;
    // NaN and infinity have no decimal form and would come out as zero here. ToExact refuses them
    // before calling.
    if (value == 0 || !std::isfinite(value))
        return x;
    char buf[64];
    const auto r =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, significant - 1);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.')
            x.digits += c;
    int exponent = 0;
    const std::string_view expText = text.substr(e + 1);
    // to_chars writes a plus sign for exponents from zero up, and from_chars does not accept one,
    // so it is skipped.
    std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(), exponent);
    while (x.digits.size() > 1 && x.digits.back() == '0')
        x.digits.pop_back();
    // Moves the point from behind the first digit to behind the last. 1234.5 prints with exponent
    // 3 and is trimmed to "12345", so exp10 is 3 - 5 + 1 = -1.
    x.exp10 = exponent - static_cast<int>(x.digits.size()) + 1;
    x.neg = value < 0;
    StripLeadingZeros(x);
    return x;
}

// Plain text of an exact decimal without trailing fraction zeros ("1.5", "-0.0005", "1200").
std::string ExactToText(Exact x)
{
    if (x.IsZero())
        return "0";
    // Removes zeros only while they stand behind the point: "1500" with exp10 -3 becomes "15" with
    // -1, that is 1.5. It stops at exp10 0, so the zeros of a whole number stay.
    while (x.exp10 < 0 && !x.digits.empty() && x.digits.back() == '0') {
        x.digits.pop_back();
        ++x.exp10;
    }
    std::string out = x.neg ? "-" : "";
    if (x.exp10 >= 0) {
        out += x.digits;
        out.append(static_cast<std::size_t>(x.exp10), '0');
        return out;
    }
    const auto fraction = static_cast<std::size_t>(-x.exp10);
    if (x.digits.size() > fraction) {
        out += x.digits.substr(0, x.digits.size() - fraction);
        out += '.';
        out += x.digits.substr(x.digits.size() - fraction);
    } else {
        // No digit lies before the point, so the gap is filled with zeros: "5" with exp10 -4 gets
        // three of them and reads 0.0005.
        out += "0.";
        out.append(fraction - x.digits.size(), '0');
        out += x.digits;
    }
    return out;
}

// Text of a binary floating-point value with up to `precision` significant digits: plain
// notation when it needs at most `precision` digit positions, else d.dddE+XX.
std::string FormatReal(double value, int precision)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-Infinity" : "Infinity";
    if (value == 0)
        return "0";
    char buf[64];
    std::to_chars_result r;
    // Float precision selects the float overload. Seven digits hide the binary tail of a float, so
    // 0.1f prints as 0.1 and not as 0.100000001490116.
    if (precision <= 7)
        r = std::to_chars(buf, buf + sizeof buf, std::fabs(static_cast<float>(value)), std::chars_format::scientific,
                          precision - 1);
    else
        r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, precision - 1);
    const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits += c;
    // Drops padding zeros but keeps one digit, so that digits[0] exists below.
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    int exponent = 0;
    const std::string_view expText = text.substr(e + 1);
    std::from_chars(expText.data() + (expText[0] == '+' ? 1 : 0), expText.data() + expText.size(), exponent);

    const auto n = static_cast<int>(digits.size());
    std::string out = value < 0 ? "-" : "";
    // Counts the positions plain notation needs. With precision 15, 1e14 is plain and 1e15 becomes
    // 1E+15. For 0.00012 the exponent is -4 and n is 2, so 3 zeros and 2 digits make 5 and it
    // stays plain.
    const bool plain = exponent >= 0 ? exponent < precision : (-exponent - 1) + n <= precision;
    if (plain) {
        if (exponent >= 0) {
            const auto intDigits = static_cast<std::size_t>(exponent) + 1;
            // Either the digits end before the point and zeros fill up the integer part, or the
            // point goes in after intDigits digits.
            if (digits.size() <= intDigits) {
                out += digits;
                out.append(intDigits - digits.size(), '0');
            } else {
                out += digits.substr(0, intDigits);
                out += '.';
                out += digits.substr(intDigits);
            }
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exponent < 0 ? "E-" : "E+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1E-05.
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
    return out;
}

// Half-to-even rounding of a finite double to an integral double.
double RoundHalfEven(double v) noexcept
{
    const double floor = std::floor(v);
    // Measured from the floor, so it lies between 0 and 1 for negative values too: -2.5 has floor
    // -3 and difference 0.5.
    const double diff = v - floor;
    if (diff > 0.5)
        return floor + 1;
    if (diff < 0.5)
        return floor;
    // On a tie the even neighbour wins: 2.5 gives 2, 3.5 gives 4, and -2.5 gives -2 because the
    // floor -3 is odd.
    return std::fmod(floor, 2.0) == 0 ? floor : floor + 1;
}

// ---- Text ---------------------------------------------------------------------------------

bool IsBlank(char16_t c) noexcept
{
    // Includes the non-breaking space (0xA0), which is not ASCII and would otherwise make
    // AsciiTrimmed refuse the text.
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f' || c == 0xA0;
}

// The text without surrounding blanks, as ASCII; nullopt when another character remains.
std::optional<std::string> AsciiTrimmed(std::u16string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        // An embedded null is refused like a non-ASCII character, so text behind it cannot be
        // silently ignored. Blank text gives an empty string, not nullopt, and callers check for
        // that themselves.
        if (c == 0 || c > 0x7F)
            return std::nullopt;
        out += static_cast<char>(c);
    }
    return out;
}

bool IsDigit(char c) noexcept
{
    return c >= '0' && c <= '9';
}

char Lower(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i]))
            return false;
    return true;
}

// A number in the 0x409 form; nullopt when the text is not one.
std::optional<Exact> ParseNumber(std::u16string_view source)
{
    const auto ascii = AsciiTrimmed(source);
    if (!ascii || ascii->empty())
        return std::nullopt;
    std::string_view s = *ascii;
    Exact x;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') {
        x.neg = s[i] == '-';
        ++i;
    }
    // Hexadecimal "&H1F" and octal "&O17", in either case, with an optional sign in front. The
    // value is read as unsigned, so "&HFFFFFFFF" is 4294967295 and not -1.
    if (i + 1 < s.size() && s[i] == '&' && (Lower(s[i + 1]) == 'h' || Lower(s[i + 1]) == 'o')) {
        const unsigned base = Lower(s[i + 1]) == 'h' ? 16 : 8;
        const std::string_view digits = s.substr(i + 2);
        std::uint64_t value = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value, static_cast<int>(base));
        // Refuses a bare prefix, a value over 64 bits and trailing characters, such as the 9 in
        // "&O19".
        if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size())
            return std::nullopt;
        const bool neg = x.neg;
        x = ExactFromInt(static_cast<Int128>(value));
        x.neg = neg && !x.IsZero();
        return x;
    }
    bool anyDigit = false;
    std::size_t groupDigits = 0; // digits since the last ','
    bool grouped = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (IsDigit(c)) {
            x.digits += c;
            anyDigit = true;
            ++groupDigits;
        } else if (c == ',' && anyDigit && (grouped ? groupDigits == 3 : groupDigits <= 3)) {
            grouped = true;
            groupDigits = 0;
        } else {
            break;
        }
    }
    // Checks the last group, which has no comma behind it: "12,34" ends with two digits and is
    // refused.
    if (grouped && groupDigits != 3)
        return std::nullopt;
    if (i < s.size() && s[i] == '.') {
        for (++i; i < s.size() && IsDigit(s[i]); ++i) {
            x.digits += s[i];
            // Fraction digits join the same string and lower the exponent, so "1.25" is stored as
            // "125" with exp10 -2. Digits may be absent on one side of the point, but not on both.
            --x.exp10;
            anyDigit = true;
        }
    }
    if (!anyDigit)
        return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negExp = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            negExp = s[i] == '-';
            ++i;
        }
        if (i >= s.size() || !IsDigit(s[i]))
            return std::nullopt;
        std::int64_t e = 0;
        for (; i < s.size() && IsDigit(s[i]); ++i)
            e = e < 10'000'000 ? e * 10 + (s[i] - '0') : e; // saturates far beyond any range
        x.exp10 += static_cast<int>(negExp ? -e : e);
    }
    // The whole text has to be used up; "12abc" is not the number 12.
    if (i != s.size())
        return std::nullopt;
    StripLeadingZeros(x);
    if (x.IsZero())
        x.neg = false;
    return x;
}

std::optional<bool> ParseBool(std::u16string_view source)
{
    const auto ascii = AsciiTrimmed(source);
    if (!ascii)
        return std::nullopt;
    if (EqualsNoCase(*ascii, "true") || EqualsNoCase(*ascii, "#true#"))
        return true;
    if (EqualsNoCase(*ascii, "false") || EqualsNoCase(*ascii, "#false#"))
        return false;
    // Falls back to a number, where any non-zero value is true: "2" is true and "0.0" is false.
    // Blank text reaches this point as well and is refused by ParseNumber.
    const auto number = ParseNumber(source);
    if (!number)
        return std::nullopt;
    return !number->IsZero();
}

// Reads 1 to maxDigits digits.
bool ReadUnsigned(std::string_view s, std::size_t& i, std::size_t maxDigits, unsigned& value,
                  std::size_t* count = nullptr)
{
    const std::size_t start = i;
    value = 0;
    while (i < s.size() && IsDigit(s[i]) && i - start < maxDigits)
        value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    if (count != nullptr)
        *count = i - start;
    // Fails when no digit was read or when another digit follows the limit, so "12345" with a
    // limit of 4 is refused instead of being split. `i` has moved even on failure.
    return i > start && (i >= s.size() || !IsDigit(s[i]));
}

std::optional<DATE> ParseDate(std::u16string_view source)
{
    const auto ascii = AsciiTrimmed(source);
    if (!ascii || ascii->empty())
        return std::nullopt;
    const std::string_view s = *ascii;
    std::size_t i = 0;
    SYSTEMTIME st{};
    // Day zero of the DATE type. A text with just a time keeps this date and so converts to a pure
    // fraction of a day.
    st.wYear = 1899;
    st.wMonth = 12;
    st.wDay = 30;
    bool haveDate = false;
    bool iso = false;

    // Date: the first number is followed by '/' or '-'.
    {
        // Probes with its own index, so text such as "12:30" leaves `i` at 0 and is read as a time
        // below.
        std::size_t j = 0;
        unsigned first = 0;
        std::size_t firstLen = 0;
        // Once the separator has been seen the text must be a date, and later mismatches return
        // nullopt instead of falling back to a time.
        if (ReadUnsigned(s, j, 4, first, &firstLen) && j < s.size() && (s[j] == '/' || s[j] == '-')) {
            const char sep = s[j++];
            unsigned second = 0;
            unsigned third = 0;
            std::size_t thirdLen = 0;
            if (!ReadUnsigned(s, j, 2, second) || j >= s.size() || s[j] != sep)
                return std::nullopt;
            ++j;
            if (!ReadUnsigned(s, j, 4, third, &thirdLen))
                return std::nullopt;
            // A dash means year-month-day with a four-digit year; a slash means month/day/year
            // with a two- or four-digit year. "2024-03-05" and "3/5/24" are the same day.
            if (sep == '-') {
                if (firstLen != 4)
                    return std::nullopt;
                st.wYear = static_cast<WORD>(first);
                st.wMonth = static_cast<WORD>(second);
                st.wDay = static_cast<WORD>(third);
                iso = true;
            } else {
                if (firstLen > 2 || (thirdLen != 2 && thirdLen != 4))
                    return std::nullopt;
                if (thirdLen == 2)
                    third += third < 30 ? 2000 : 1900;
                st.wMonth = static_cast<WORD>(first);
                st.wDay = static_cast<WORD>(second);
                st.wYear = static_cast<WORD>(third);
            }
            haveDate = true;
            i = j;
        }
    }

    double fraction = 0; // milliseconds as a fraction of the day
    if (haveDate && i < s.size()) {
        // A 'T' may join date and time only in the dash form; blanks work for both. A 'T' with
        // nothing behind it is refused.
        if (iso && (s[i] == 'T' || s[i] == 't'))
            ++i;
        else if (s[i] == ' ' || s[i] == '\t')
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
                ++i;
        else
            return std::nullopt;
        if (i >= s.size())
            return std::nullopt;
    }
    if (i < s.size()) {
        unsigned hour = 0;
        unsigned minute = 0;
        unsigned second = 0;
        std::size_t len = 0;
        // The hour needs a colon behind it, so a lone number such as "5" is not taken for a time.
        // Minutes and seconds must have two digits.
        if (!ReadUnsigned(s, i, 2, hour) || i >= s.size() || s[i] != ':')
            return std::nullopt;
        ++i;
        if (!ReadUnsigned(s, i, 2, minute, &len) || len != 2)
            return std::nullopt;
        if (i < s.size() && s[i] == ':') {
            ++i;
            if (!ReadUnsigned(s, i, 2, second, &len) || len != 2)
                return std::nullopt;
            if (i < s.size() && s[i] == '.') {
                ++i;
                unsigned ms = 0;
                std::size_t msLen = 0;
                if (!ReadUnsigned(s, i, 3, ms, &msLen))
                    return std::nullopt;
                // Scales a short fraction to milliseconds: ".5" is read as 5 and multiplied twice
                // to 500. More than three digits are refused by ReadUnsigned.
                for (std::size_t k = msLen; k < 3; ++k)
                    ms *= 10;
                // Kept apart from SYSTEMTIME, whose millisecond field stays zero here, and added
                // to the finished date at the end.
                fraction = ms / 86'400'000.0;
            }
        }
        std::size_t k = i;
        while (k < s.size() && (s[k] == ' ' || s[k] == '\t'))
            ++k;
        const std::string_view suffix = s.substr(k);
        if (EqualsNoCase(suffix, "AM") || EqualsNoCase(suffix, "PM")) {
            if (hour < 1 || hour > 12)
                return std::nullopt;
            // Taking the hour modulo 12 first makes 12 AM hour 0 and 12 PM hour 12, while 1 PM
            // becomes 13.
            hour = hour % 12 + (Lower(suffix[0]) == 'p' ? 12 : 0);
        } else if (!suffix.empty()) {
            return std::nullopt;
        }
        st.wHour = static_cast<WORD>(hour);
        st.wMinute = static_cast<WORD>(minute);
        st.wSecond = static_cast<WORD>(second);
    }
    DATE date = 0;
    if (!SystemTimeToVariantTime(&st, &date))
        return std::nullopt;
    // In a negative DATE the whole part counts days backwards but the fraction still counts
    // forward within the day: -1.25 is 06:00 on 29 December 1899. The milliseconds must therefore
    // be subtracted to make the time later.
    return date >= 0 ? date + fraction : date - fraction;
}

std::string FormatDate(DATE date, bool& ok)
{
    SYSTEMTIME st{};
    ok = VariantTimeToSystemTime(date, &st) != 0;
    if (!ok)
        return {};
    // Day zero stands for "no date", so such a value is written as a time alone. A midnight on
    // another day is written as a date alone.
    const bool dateZero = st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30;
    const bool midnight = st.wHour == 0 && st.wMinute == 0 && st.wSecond == 0;
    std::string out;
    if (!dateZero) {
        out += std::to_string(st.wMonth) + '/' + std::to_string(st.wDay) + '/';
        const std::string year = std::to_string(st.wYear);
        // Pads the year to four digits: the year 100 reads 0100.
        out.append(4 - year.size(), '0');
        out += year;
    }
    // Day zero at midnight still gets its time, so the DATE 0 gives "12:00:00 AM" and not an empty
    // string.
    if (!midnight || dateZero) {
        if (!out.empty())
            out += ' ';
        const unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        out += std::to_string(hour12) + ':';
        if (st.wMinute < 10)
            out += '0';
        out += std::to_string(st.wMinute) + ':';
        if (st.wSecond < 10)
            out += '0';
        out += std::to_string(st.wSecond);
        out += st.wHour < 12 ? " AM" : " PM";
    }
    return out;
}

HRESULT MakeBstr(std::string_view ascii, BSTR& out) noexcept
{
    // Allocates the length without copying, and the loop then widens the ASCII characters. Empty
    // text gives an empty BSTR that is not null, which is what VT_EMPTY converts to.
    out = SysAllocStringLen(nullptr, static_cast<UINT>(ascii.size()));
    if (out == nullptr)
        return E_OUTOFMEMORY;
    for (std::size_t i = 0; i < ascii.size(); ++i)
        out[i] = static_cast<unsigned char>(ascii[i]);
    return S_OK;
}

// ---- Scalar conversion --------------------------------------------------------------------

// A numeric source value in the form that loses nothing.
struct Number
{
    enum class Kind
    {
        Int,
        Real,
        Exact,
    } kind = Kind::Int;
    // Wide enough for the full ranges of both VT_I8 and VT_UI8, so signed and unsigned sources
    // share one path.
    Int128 i = 0;
    double d = 0;
    // 15 suits VT_R8 and VT_DATE; GetNumber lowers it to 7 for VT_R4.
    int significant = 15; // digits of a Real that its text shows
    Exact x;
};

// Must stay in step with ReadInteger, IntegerRange and WriteInteger: a type accepted here but
// unknown to them would be read as 0 or written without a value.
bool IsIntegerType(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return true;
    default:
        return false;
    }
}

Int128 ReadInteger(const VARIANT& v) noexcept
{
    switch (v.vt) {
    case VT_I1:
        // The cast makes the sign explicit, as plain char is unsigned on some platforms and -1
        // would then read as 255.
        return static_cast<signed char>(v.cVal);
    case VT_UI1:
        return v.bVal;
    case VT_I2:
        return v.iVal;
    case VT_UI2:
        return v.uiVal;
    case VT_I4:
        return v.lVal;
    case VT_UI4:
        return v.ulVal;
    case VT_I8:
        return v.llVal;
    case VT_UI8:
        return v.ullVal;
    case VT_INT:
        return v.intVal;
    case VT_UINT:
        return v.uintVal;
    case VT_BOOL:
        // VARIANT_TRUE is -1, so True converts to the number -1 and not to 1. For an unsigned
        // target that is an overflow.
        return v.boolVal;
    default:
        return 0;
    }
}

bool IntegerRange(VARTYPE vt, Int128& lo, Int128& hi) noexcept
{
    switch (vt) {
    case VT_I1:
        lo = -128;
        hi = 127;
        return true;
    case VT_UI1:
        lo = 0;
        hi = 255;
        return true;
    case VT_I2:
        lo = -32768;
        hi = 32767;
        return true;
    case VT_UI2:
        lo = 0;
        hi = 65535;
        return true;
    case VT_I4:
    case VT_INT:
        lo = std::numeric_limits<std::int32_t>::min();
        hi = std::numeric_limits<std::int32_t>::max();
        return true;
    case VT_UI4:
    case VT_UINT:
        lo = 0;
        hi = std::numeric_limits<std::uint32_t>::max();
        return true;
    case VT_I8:
        lo = std::numeric_limits<std::int64_t>::min();
        hi = std::numeric_limits<std::int64_t>::max();
        return true;
    case VT_UI8:
        lo = 0;
        hi = std::numeric_limits<std::uint64_t>::max();
        return true;
    default:
        return false;
    }
}

// Narrows without a check; NumberTo has compared the value with IntegerRange beforehand.
void WriteInteger(VARIANT& out, VARTYPE vt, Int128 value) noexcept
{
    out.vt = vt;
    switch (vt) {
    case VT_I1:
        out.cVal = static_cast<CHAR>(value);
        break;
    case VT_UI1:
        out.bVal = static_cast<BYTE>(value);
        break;
    case VT_I2:
        out.iVal = static_cast<SHORT>(value);
        break;
    case VT_UI2:
        out.uiVal = static_cast<USHORT>(value);
        break;
    case VT_I4:
        out.lVal = static_cast<LONG>(value);
        break;
    case VT_UI4:
        out.ulVal = static_cast<ULONG>(value);
        break;
    case VT_I8:
        out.llVal = static_cast<LONGLONG>(value);
        break;
    case VT_UI8:
        out.ullVal = static_cast<ULONGLONG>(value);
        break;
    case VT_INT:
        out.intVal = static_cast<INT>(value);
        break;
    case VT_UINT:
        out.uintVal = static_cast<UINT>(value);
        break;
    default:
        break;
    }
}

Exact ExactFromDecimal(const DECIMAL& dec)
{
    // Joins the 96-bit mantissa from its upper 32 and lower 64 bits. A mantissa of 12345 with
    // scale 2 is the value 123.45.
    const UInt128 mantissa = (static_cast<UInt128>(dec.Hi32) << 64) | dec.Lo64;
    Exact x;
    if (mantissa != 0)
        x.digits = UInt128ToString(mantissa);
    x.exp10 = -static_cast<int>(dec.scale);
    // A DECIMAL can carry a sign on zero; it is dropped here so that it does not print as "-0".
    x.neg = (dec.sign & DECIMAL_NEG) != 0 && mantissa != 0;
    StripLeadingZeros(x);
    return x;
}

HRESULT GetNumber(const VARIANT& v, Number& n)
{
    if (IsIntegerType(v.vt) || v.vt == VT_BOOL) {
        n.kind = Number::Kind::Int;
        n.i = ReadInteger(v);
        return S_OK;
    }
    switch (v.vt) {
    case VT_EMPTY:
        n.kind = Number::Kind::Int;
        n.i = 0;
        return S_OK;
    case VT_R4:
        n.kind = Number::Kind::Real;
        n.d = v.fltVal;
        n.significant = 7;
        return S_OK;
    case VT_R8:
    case VT_DATE:
        n.kind = Number::Kind::Real;
        n.d = v.vt == VT_R8 ? v.dblVal : v.date;
        return S_OK;
    case VT_CY:
        n.kind = Number::Kind::Exact;
        n.x = ExactFromInt(v.cyVal.int64);
        // Currency is an integer count of ten-thousandths: 12345 stands for 1.2345. Zero keeps
        // exponent 0, as the Exact form requires.
        n.x.exp10 = n.x.IsZero() ? 0 : -4;
        return S_OK;
    case VT_DECIMAL:
        // A DECIMAL has at most 28 fraction digits, so a larger scale marks a malformed value.
        if (v.decVal.scale > 28)
            return E_INVALIDARG;
        n.kind = Number::Kind::Exact;
        n.x = ExactFromDecimal(v.decVal);
        return S_OK;
    case VT_BSTR: {
        // Text stays an exact decimal. Going through a double would lose digits of a long number
        // that is meant for VT_DECIMAL or VT_I8.
        auto parsed = ParseNumber(zrl::BstrView(v.bstrVal));
        if (!parsed)
            return DISP_E_TYPEMISMATCH;
        n.kind = Number::Kind::Exact;
        n.x = std::move(*parsed);
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToInt(const Number& n, Int128& out)
{
    switch (n.kind) {
    case Number::Kind::Int:
        out = n.i;
        return S_OK;
    case Number::Kind::Real: {
        if (!std::isfinite(n.d))
            return DISP_E_OVERFLOW;
        const double r = RoundHalfEven(n.d);
        // Int128 reaches about 1.7 * 10^38, so this limit keeps the cast below in range; casting a
        // larger double would be undefined.
        if (std::fabs(r) >= 1e38)
            return DISP_E_OVERFLOW;
        out = static_cast<Int128>(r);
        return S_OK;
    }
    case Number::Kind::Exact:
        return ExactToInt(n.x, out) ? S_OK : DISP_E_OVERFLOW;
    }
    return E_UNEXPECTED;
}

HRESULT ToDouble(const Number& n, double& out)
{
    switch (n.kind) {
    case Number::Kind::Int:
        // Integers beyond 2^53 may be rounded to the nearest double here, without an error.
        out = static_cast<double>(n.i);
        return S_OK;
    case Number::Kind::Real:
        // NaN and infinity pass through unchanged. NumberTo stores them for VT_R8 and VT_R4 and
        // refuses them for VT_DATE.
        out = n.d;
        return S_OK;
    case Number::Kind::Exact:
        return ExactToDouble(n.x, out) ? S_OK : DISP_E_OVERFLOW;
    }
    return E_UNEXPECTED;
}

HRESULT ToExact(const Number& n, Exact& out)
{
    switch (n.kind) {
    case Number::Kind::Int:
        out = ExactFromInt(n.i);
        return S_OK;
    case Number::Kind::Real:
        if (!std::isfinite(n.d))
            return DISP_E_OVERFLOW;
        // Takes the decimal that the value's text shows, so a float of 0.1 becomes exactly 0.1 as
        // currency or DECIMAL instead of carrying its binary error along.
        out = ExactFromReal(n.d, n.significant);
        return S_OK;
    case Number::Kind::Exact:
        out = n.x;
        return S_OK;
    }
    return E_UNEXPECTED;
}

bool IsNonZero(const Number& n) noexcept
{
    switch (n.kind) {
    case Number::Kind::Int:
        return n.i != 0;
    case Number::Kind::Real:
        return n.d != 0;
    case Number::Kind::Exact:
        return !n.x.IsZero();
    }
    return false;
}

HRESULT ExactToDecimal(Exact x, DECIMAL& out)
{
    constexpr int kMaxScale = 28;
    const UInt128 limit = static_cast<UInt128>(1) << 96;
    // Cuts to 28 fraction digits first, the largest scale a DECIMAL can have. A tiny value may
    // become zero here and is then stored as a plain zero.
    if (x.exp10 < -kMaxScale)
        RoundTo(x, -kMaxScale);
    for (;;) {
        // Digits of the mantissa once a positive exponent is written out as zeros.
        const std::size_t length = x.digits.size() + static_cast<std::size_t>(x.exp10 > 0 ? x.exp10 : 0);
        UInt128 mantissa = 0;
        // 2^96 is about 7.9 * 10^28, a number of 29 digits. Up to 29 digits the sum fits 128 bits,
        // and the comparison with `limit` settles the rest.
        bool fits = length <= 29;
        if (fits) {
            for (char c : x.digits)
                mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
            for (int i = 0; i < x.exp10; ++i)
                mantissa *= 10;
            fits = mantissa < limit;
        }
        if (fits) {
            out = DECIMAL{};
            out.scale = static_cast<BYTE>(x.exp10 < 0 ? -x.exp10 : 0);
            out.sign = x.neg ? DECIMAL_NEG : 0;
            out.Hi32 = static_cast<ULONG>(mantissa >> 64);
            out.Lo64 = static_cast<ULONGLONG>(mantissa);
            return S_OK;
        }
        // With no fraction digits left to give up, the integer part itself is too large.
        if (x.exp10 >= 0)
            return DISP_E_OVERFLOW;
        // Too many digits: give up fraction digits, as many as the excess at once.
        const std::size_t excess = length > 29 ? length - 29 : 1;
        const std::int64_t target = static_cast<std::int64_t>(x.exp10) + static_cast<std::int64_t>(excess);
        // Raises the exponent by at least one per round and stops at 0, so the loop ends. A value
        // with 30 digits and exp10 -5 has excess 1 and goes to -4.
        RoundTo(x, static_cast<int>(target > 0 ? 0 : target));
    }
}

// Converts a number to a numeric, date, currency or boolean target.
HRESULT NumberTo(const Number& n, VARTYPE vt, VARIANT& out)
{
    if (IsIntegerType(vt)) {
        Int128 value = 0;
        HRESULT hr = ToInt(n, value);
        if (FAILED(hr))
            return hr;
        Int128 lo = 0;
        Int128 hi = 0;
        IntegerRange(vt, lo, hi);
        // Compares in 128 bits before narrowing, so 70000 for VT_I2 is an overflow and not a
        // wrapped value.
        if (value < lo || value > hi)
            return DISP_E_OVERFLOW;
        WriteInteger(out, vt, value);
        return S_OK;
    }
    switch (vt) {
    case VT_R8:
    case VT_R4:
    case VT_DATE: {
        // Rounding to double and then to float can end on the wrong neighbour when the first
        // rounding lands on a tie. Zero takes the ordinary path below.
        if (n.kind == Number::Kind::Exact && vt == VT_R4 && !n.x.IsZero()) {
            // Round the decimal straight to float, not through a double.
            const std::int64_t magnitude = static_cast<std::int64_t>(n.x.digits.size()) + n.x.exp10;
            // Floats end near 3.4 * 10^38, so magnitudes beyond 60 are decided without parsing:
            // too large is an overflow, too small leaves f at zero.
            if (magnitude > 60)
                return DISP_E_OVERFLOW;
            float f = 0;
            if (magnitude >= -60) {
                const std::string text = n.x.digits + 'e' + std::to_string(n.x.exp10);
                const auto r = std::from_chars(text.data(), text.data() + text.size(), f);
                if (r.ec == std::errc::result_out_of_range && magnitude > 0)
                    return DISP_E_OVERFLOW;
                if (r.ec != std::errc{})
                    f = 0;
            }
            out.vt = VT_R4;
            out.fltVal = n.x.neg ? -f : f;
            return S_OK;
        }
        double d = 0;
        HRESULT hr = ToDouble(n, d);
        if (FAILED(hr))
            return hr;
        if (vt == VT_R8) {
            out.vt = VT_R8;
            out.dblVal = d;
        } else if (vt == VT_R4) {
            const auto f = static_cast<float>(d);
            // Only a finite value that became infinite is an overflow; a source that was infinite
            // already is kept.
            if (std::isinf(f) && std::isfinite(d))
                return DISP_E_OVERFLOW;
            out.vt = VT_R4;
            out.fltVal = f;
        } else {
            // The open bounds admit dates from 1 January 100 to the end of 31 December 9999, time
            // of day included. Written as a negated condition so that NaN, for which both
            // comparisons are false, is refused too.
            if (!(d > -657435.0 && d < 2958466.0))
                return DISP_E_OVERFLOW;
            out.vt = VT_DATE;
            out.date = d;
        }
        return S_OK;
    }
    case VT_CY: {
        Exact x;
        HRESULT hr = ToExact(n, x);
        if (FAILED(hr))
            return hr;
        // Rounds to four decimals, then moves the exponent by 4 to count ten-thousandths. 1.23455
        // becomes 1.2346 and is stored as 12346.
        RoundTo(x, -4);
        if (!x.IsZero())
            x.exp10 += 4;
        Int128 value = 0;
        if (!ExactToInt(x, value) || value < std::numeric_limits<std::int64_t>::min() ||
            value > std::numeric_limits<std::int64_t>::max())
            return DISP_E_OVERFLOW;
        out.vt = VT_CY;
        out.cyVal.int64 = static_cast<LONGLONG>(value);
        return S_OK;
    }
    case VT_DECIMAL: {
        Exact x;
        HRESULT hr = ToExact(n, x);
        if (FAILED(hr))
            return hr;
        DECIMAL dec{};
        hr = ExactToDecimal(std::move(x), dec);
        if (FAILED(hr))
            return hr;
        out.decVal = dec;
        out.vt = VT_DECIMAL;
        return S_OK;
    }
    case VT_BOOL:
        out.vt = VT_BOOL;
        // Tests the unrounded value, so 0.3 is True although it would round to 0 as an integer.
        out.boolVal = IsNonZero(n) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ToText(const VARIANT& v, USHORT flags, std::string& text)
{
    // VT_BOOL is not an integer type here, so it reaches its own case below. Without one of the
    // two flags it prints as the number it holds, -1 or 0.
    if (IsIntegerType(v.vt)) {
        text = ExactToText(ExactFromInt(ReadInteger(v)));
        return S_OK;
    }
    switch (v.vt) {
    case VT_EMPTY:
        text.clear();
        return S_OK;
    case VT_BOOL:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            text = v.boolVal != 0 ? "True" : "False";
        else
            text = v.boolVal != 0 ? "-1" : "0";
        return S_OK;
    case VT_R4:
        text = FormatReal(v.fltVal, 7);
        return S_OK;
    case VT_R8:
        text = FormatReal(v.dblVal, 15);
        return S_OK;
    case VT_CY: {
        Number n;
        // The currency case of GetNumber has no failing path, so its result needs no check.
        GetNumber(v, n);
        text = ExactToText(n.x);
        return S_OK;
    }
    case VT_DECIMAL:
        if (v.decVal.scale > 28)
            return E_INVALIDARG;
        text = ExactToText(ExactFromDecimal(v.decVal));
        return S_OK;
    case VT_DATE: {
        bool ok = false;
        text = FormatDate(v.date, ok);
        return ok ? S_OK : E_INVALIDARG;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT ConvertValue(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT& out);

// A VT_DISPATCH source read through its value property.
HRESULT ConvertDispatch(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT& out)
{
    // Asks the object for IUnknown instead of reusing the pointer, which also gives the result its
    // own reference. A null object converts to a null VT_UNKNOWN.
    if (vt == VT_UNKNOWN) {
        out.vt = VT_UNKNOWN;
        if (src.pdispVal == nullptr)
            return S_OK;
        return src.pdispVal->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&out.punkVal));
    }
    if ((flags & VARIANT_NOVALUEPROP) || src.pdispVal == nullptr)
        return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    // Reads the object's default property without arguments. `value` then owns whatever the object
    // returned.
    HRESULT hr =
        src.pdispVal->Invoke(DISPID_VALUE, GUID_NULL, 0x409, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr))
        return hr;
    VARIANT view;
    hr = Dereference(value, view);
    if (SUCCEEDED(hr))
        hr = (view.vt == VT_DISPATCH) ? DISP_E_TYPEMISMATCH : ConvertValue(view, vt, flags | VARIANT_NOVALUEPROP, out);
    // Released after the conversion, because `view` borrows its string, array or interface.
    VariantClear(&value);
    return hr;
}

HRESULT ConvertScalar(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT& out)
{
    // Has to come first: VT_NULL, VT_ERROR and interface values can be copied to their own type
    // but are refused by the checks below.
    if (vt == src.vt)
        return CopyInto(out, src);
    if (vt == VT_EMPTY) {
        out.vt = VT_EMPTY;
        return S_OK;
    }
    if (src.vt == VT_DISPATCH)
        return ConvertDispatch(src, vt, flags, out);
    if (src.vt == VT_UNKNOWN) {
        if (vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_DISPATCH;
        if (src.punkVal == nullptr)
            return S_OK;
        // Another interface needs QueryInterface, which fails when the object does not support
        // IDispatch. ConvertValue then empties `out`.
        return src.punkVal->QueryInterface(IDispatch::kIID, reinterpret_cast<void**>(&out.pdispVal));
    }
    // Objects as source have been dealt with above. What passes from here on is empty, numeric,
    // date, boolean or text.
    if (src.vt == VT_NULL || src.vt == VT_ERROR || vt == VT_ERROR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_NULL) {
        if (src.vt != VT_EMPTY)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_NULL;
        return S_OK;
    }
    if (vt == VT_BSTR) {
        std::string text;
        HRESULT hr = ToText(src, flags, text);
        if (FAILED(hr))
            return hr;
        hr = MakeBstr(text, out.bstrVal);
        // The type is set only when the string exists, so clearing `out` after a failure finds
        // nothing to free.
        if (SUCCEEDED(hr))
            out.vt = VT_BSTR;
        return hr;
    }
    // Text for a boolean or a date has forms of its own ("True", "3/5/2024") and must be caught
    // before GetNumber, which accepts numbers only.
    if (src.vt == VT_BSTR && vt == VT_BOOL) {
        const auto b = ParseBool(zrl::BstrView(src.bstrVal));
        if (!b)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_BOOL;
        out.boolVal = *b ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    if (src.vt == VT_BSTR && vt == VT_DATE) {
        const auto d = ParseDate(zrl::BstrView(src.bstrVal));
        if (!d)
            return DISP_E_TYPEMISMATCH;
        out.vt = VT_DATE;
        out.date = *d;
        return S_OK;
    }
    Number n;
    const HRESULT hr = GetNumber(src, n);
    if (FAILED(hr))
        return hr;
    return NumberTo(n, vt, out);
}

// A new array of element type `to`, of the same shape, element by element.
HRESULT ConvertArray(SAFEARRAY* source, VARTYPE from, VARTYPE to, USHORT flags, VARIANT& out)
{
    // Set up first, so a null source array gives a typed null array and S_OK.
    out.vt = static_cast<VARTYPE>(VT_ARRAY | to);
    out.parray = nullptr;
    if (source == nullptr)
        return S_OK;
    if (from == to) {
        const HRESULT hr = SafeArrayCopy(source, &out.parray);
        if (FAILED(hr))
            VariantInit(&out);
        return hr;
    }
    // The loop steps through raw memory with the element size of `from`, so a descriptor that
    // disagrees with the type must not get that far.
    if (source->pvData == nullptr || source->cbElements != zrl::SafeArrayElementSize(from))
        return E_INVALIDARG;
    const UINT dims = source->cDims;
    SAFEARRAYBOUND stackBounds[8];
    // Up to 8 dimensions use the stack; more take a task-allocated block, which is freed right
    // after SafeArrayCreate.
    SAFEARRAYBOUND* bounds = dims <= 8 ? stackBounds : zrl::TaskAllocArray<SAFEARRAYBOUND>(dims);
    if (bounds == nullptr) {
        VariantInit(&out);
        return E_OUTOFMEMORY;
    }
    const SAFEARRAYBOUND* sourceBounds = source->rgsabound;
    // The descriptor stores the last dimension first, while SafeArrayCreate expects dimension 1
    // first. A 2 by 3 array is stored as {3, 2} and passed on as {2, 3}. With equal shapes,
    // element k in memory has the same indices in both arrays.
    for (UINT i = 0; i < dims; ++i)
        bounds[i] = sourceBounds[dims - 1 - i];
    SAFEARRAY* result = SafeArrayCreate(to, dims, bounds);
    if (bounds != stackBounds)
        CoTaskMemFree(bounds);
    if (result == nullptr) {
        VariantInit(&out);
        return E_OUTOFMEMORY;
    }
    // Keeps the source's data in place during the loop, where converting a VT_DISPATCH element
    // calls into the object's own code.
    HRESULT hr = SafeArrayLock(source);
    if (FAILED(hr)) {
        SafeArrayDestroy(result);
        VariantInit(&out);
        return hr;
    }
    const std::size_t count = zrl::SafeArrayElementCount(source);
    const auto* in = static_cast<const unsigned char*>(source->pvData);
    auto* slots = static_cast<unsigned char*>(result->pvData);
    const UINT outSize = result->cbElements;
    for (std::size_t k = 0; k < count && SUCCEEDED(hr); ++k) {
        // A view that borrows from the source element, so it is not cleared at the end of the
        // pass.
        VARIANT element;
        VariantInit(&element);
        if (from == VT_VARIANT) {
            const auto* stored = reinterpret_cast<const VARIANT*>(in + k * source->cbElements);
            // Elements of a VARIANT array bring their own types, which are checked one by one, and
            // references are resolved here because ConvertValue takes none.
            hr = zrl::IsValidVariantType(stored->vt) ? Dereference(*stored, element) : DISP_E_BADVARTYPE;
        } else if (from == VT_DECIMAL) {
            std::memcpy(&element.decVal, in + k * source->cbElements, sizeof(DECIMAL));
            element.vt = VT_DECIMAL;
        } else {
            element.vt = from;
            std::memcpy(ValueAddress(element), in + k * source->cbElements, source->cbElements);
        }
        if (FAILED(hr))
            break;
        VARIANT converted;
        VariantInit(&converted);
        unsigned char* slot = slots + k * outSize;
        if (to == VT_VARIANT) {
            // The slot was zeroed by SafeArrayCreate, so it is an empty VARIANT as CopyInto
            // requires. A failure ends the loop through its condition.
            hr = CopyInto(*reinterpret_cast<VARIANT*>(slot), element);
            continue;
        }
        // A VARIANT element may hold an array, which has no scalar form; it can be carried over
        // only into another VARIANT element.
        if (element.vt & VT_ARRAY)
            hr = DISP_E_TYPEMISMATCH;
        else
            hr = ConvertValue(element, to, flags, converted);
        if (FAILED(hr))
            break;
        if (to == VT_DECIMAL)
            std::memcpy(slot, &converted.decVal, sizeof(DECIMAL));
        else
            std::memcpy(slot, ValueAddress(converted), outSize);
    }
    // Reached on success and on failure alike, as the loop is left by break and not by return. The
    // lock taken above must be given back once.
    SafeArrayUnlock(source);
    if (FAILED(hr)) {
        // Also frees the elements converted so far; slots not reached are still zero and hold
        // nothing.
        SafeArrayDestroy(result);
        VariantInit(&out);
        return hr;
    }
    out.parray = result;
    return S_OK;
}

// Converts a non-VT_BYREF source into an empty `out`; on failure `out` is left empty.
HRESULT ConvertValue(const VARIANT& src, VARTYPE vt, USHORT flags, VARIANT& out)
{
    const bool fromArray = (src.vt & VT_ARRAY) != 0;
    const bool toArray = (vt & VT_ARRAY) != 0;
    if (fromArray || toArray) {
        // There is no conversion between an array and a single value, not even for an array of one
        // element.
        if (!(fromArray && toArray))
            return DISP_E_TYPEMISMATCH;
        return ConvertArray(src.parray, src.vt & VT_TYPEMASK, vt & VT_TYPEMASK, flags, out);
    }
    HRESULT hr = E_UNEXPECTED;
    // The string-building helpers below can throw, while the exported functions are noexcept; an
    // exception that got past this point would end the process.
    try {
        hr = ConvertScalar(src, vt, flags, out);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    // A failing step may already have set a type in `out`; clearing brings it back to VT_EMPTY.
    if (FAILED(hr))
        VariantClear(&out);
    return hr;
}

// The text of one value of type vt, which `set` stores.
template <class Setter>
HRESULT BstrFrom(VARTYPE vt, Setter set, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    if (pbstrOut == nullptr)
        return E_INVALIDARG;
    *pbstrOut = nullptr;
    VARIANT v;
    VariantInit(&v);
    set(v);
    // Written after the value, because storing a DECIMAL overwrites vt. `v` borrows nothing that
    // needs freeing, so it is not cleared.
    v.vt = vt;
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = ConvertValue(v, VT_BSTR, static_cast<USHORT>(dwFlags & 0xFFFF), out);
    if (SUCCEEDED(hr))
        *pbstrOut = out.bstrVal;
    return hr;
}

} // namespace

namespace zrl {

bool IsValidVariantType(VARTYPE vt) noexcept
{
    if (vt & ~(kFlagBits | VT_TYPEMASK))
        return false;
    const auto base = static_cast<VARTYPE>(vt & VT_TYPEMASK);
    if (vt & VT_ARRAY)
        return SafeArrayElementSize(base) != 0;
    if (vt & VT_BYREF)
        return base == VT_VARIANT || (IsScalarType(base) && base != VT_EMPTY && base != VT_NULL);
    return IsScalarType(base);
}

std::string FormatDouble(double value)
{
    return FormatReal(value, 15);
}

std::string FormatFloat(float value)
{
    return FormatReal(value, 7);
}

} // namespace zrl

void VariantInit(VARIANTARG* pvarg) noexcept
{
    // All zero bits mean VT_EMPTY with null pointers. Nothing is released, so a VARIANT that owns
    // something must go through VariantClear.
    std::memset(static_cast<void*>(pvarg), 0, sizeof(VARIANT));
}

HRESULT VariantClear(VARIANTARG* pvarg) noexcept
{
    if (pvarg == nullptr)
        return E_INVALIDARG;
    // Refuses a type it does not know instead of guessing what to free, as may happen with an
    // uninitialised VARIANT, and leaves the contents alone.
    if (!zrl::IsValidVariantType(pvarg->vt))
        return DISP_E_BADVARTYPE;
    // With VT_BYREF the data belongs to someone else, so only the VARIANT itself is reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            // A locked array is not destroyed. The VARIANT then stays as it is, so the caller can
            // unlock the array and clear again.
            const HRESULT hr = SafeArrayDestroy(pvarg->parray);
            if (FAILED(hr))
                return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if ((pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) && pvarg->punkVal != nullptr) {
            pvarg->punkVal->Release();
        }
    }
    // Emptying it makes a second VariantClear harmless.
    VariantInit(pvarg);
    return S_OK;
}

HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) noexcept
{
    if (pvargDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if (pvargDest == pvargSrc)
        return S_OK;
    if (!zrl::IsValidVariantType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    VARIANT copy;
    // CopyInto overwrites all of `copy`, which is why it needs no VariantInit.
    HRESULT hr = CopyInto(copy, *pvargSrc);
    if (FAILED(hr)) {
        VARIANT failure;
        VariantInit(&failure);
        // A failed copy leaves the error code in the destination as VT_ERROR, and the call returns
        // it as well. If the destination cannot be cleared, that error is returned and the old
        // value stays.
        failure.vt = VT_ERROR;
        failure.scode = hr;
        const HRESULT cleared = Assign(pvargDest, failure);
        return FAILED(cleared) ? cleared : hr;
    }
    return Assign(pvargDest, copy);
}

HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) noexcept
{
    if (pvarDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if (!zrl::IsValidVariantType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    if (!(pvargSrc->vt & VT_BYREF))
        return VariantCopy(pvarDest, pvargSrc);
    VARIANT view;
    HRESULT hr = Dereference(*pvargSrc, view);
    // A bad reference, unlike a failed copy, leaves the destination untouched.
    if (FAILED(hr))
        return hr;
    VARIANT copy;
    // The view only borrows what the reference points to. The deep copy makes the result
    // independent of that variable and of the source.
    hr = CopyInto(copy, view);
    if (FAILED(hr)) {
        VariantInit(&copy);
        copy.vt = VT_ERROR;
        copy.scode = hr;
        const HRESULT cleared = Assign(pvarDest, copy);
        return FAILED(cleared) ? cleared : hr;
    }
    return Assign(pvarDest, copy);
}

HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc, LCID /*lcid*/, USHORT wFlags,
                            VARTYPE vt) noexcept
{
    if (pvargDest == nullptr || pvargSrc == nullptr)
        return E_INVALIDARG;
    if (!zrl::IsValidVariantType(pvargSrc->vt) || !IsValidTarget(vt))
        return DISP_E_BADVARTYPE;
    VARIANT view;
    HRESULT hr = Dereference(*pvargSrc, view);
    if (FAILED(hr))
        return hr;
    VARIANT result;
    VariantInit(&result);
    // Converts into a local result, so a failure leaves the destination as it was and a VARIANT
    // can be converted in place.
    hr = ConvertValue(view, vt, wFlags, result);
    if (FAILED(hr))
        return hr;
    return Assign(pvargDest, result);
}

HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc, USHORT wFlags, VARTYPE vt) noexcept
{
    return VariantChangeTypeEx(pvargDest, pvargSrc, 0x409, wFlags, vt);
}

HRESULT VarBstrFromR8(DOUBLE dblIn, LCID, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    return BstrFrom(
        VT_R8, [dblIn](VARIANT& v) { v.dblVal = dblIn; }, dwFlags, pbstrOut);
}

HRESULT VarBstrFromR4(FLOAT fltIn, LCID, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    return BstrFrom(
        VT_R4, [fltIn](VARIANT& v) { v.fltVal = fltIn; }, dwFlags, pbstrOut);
}

HRESULT VarBstrFromDate(DATE dateIn, LCID, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    return BstrFrom(
        VT_DATE, [dateIn](VARIANT& v) { v.date = dateIn; }, dwFlags, pbstrOut);
}

HRESULT VarBstrFromCy(CY cyIn, LCID, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    return BstrFrom(
        VT_CY, [cyIn](VARIANT& v) { v.cyVal = cyIn; }, dwFlags, pbstrOut);
}

HRESULT VarBstrFromDec(const DECIMAL* pdecIn, LCID, ULONG dwFlags, BSTR* pbstrOut) noexcept
{
    if (pdecIn == nullptr)
        return E_INVALIDARG;
    // The lambda copies the DECIMAL together with the bytes that overlap vt; BstrFrom sets the
    // type afterwards.
    return BstrFrom(
        VT_DECIMAL, [pdecIn](VARIANT& v) { v.decVal = *pdecIn; }, dwFlags, pbstrOut);
}

HRESULT VarR8FromStr(LPCOLESTR strIn, LCID, ULONG dwFlags, DOUBLE* pdblOut) noexcept
{
    if (strIn == nullptr || pdblOut == nullptr)
        return E_INVALIDARG;
    // Wraps the text in a BSTR because ConvertValue reads strings from a VARIANT. It is freed
    // below on both outcomes, since `v` is not cleared.
    BSTR text = zrl::AllocBstr(std::u16string_view(strIn, zrl::WideLength(strIn)));
    if (text == nullptr)
        return E_OUTOFMEMORY;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = ConvertValue(v, VT_R8, static_cast<USHORT>(dwFlags & 0xFFFF), out);
    SysFreeString(text);
    // The output is written only on success; after a failure it keeps its old value.
    if (SUCCEEDED(hr))
        *pdblOut = out.dblVal;
    return hr;
}

HRESULT VarDateFromStr(LPCOLESTR strIn, LCID, ULONG, DATE* pdateOut) noexcept
{
    if (strIn == nullptr || pdateOut == nullptr)
        return E_INVALIDARG;
    // Calls ParseDate directly and not through ConvertValue, so it needs its own handler for a
    // failed allocation.
    try {
        const auto d = ParseDate(std::u16string_view(strIn, zrl::WideLength(strIn)));
        if (!d)
            return DISP_E_TYPEMISMATCH;
        *pdateOut = *d;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
