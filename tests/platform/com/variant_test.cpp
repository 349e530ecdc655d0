/*
 * Tests how VARIANTs are converted, copied and cleared. A table of conversions runs first, each
 * result compared as text that names type and value; separate tests then cover ownership,
 * references, objects, arrays and failing allocations. Test values mostly live in an owning
 * wrapper that clears them at scope end, so reference counts return to their start and a double
 * free or leak can show. The conversion fixture sets the locale of the whole process and puts it
 * back afterwards.
 */
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/interfaces.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Owning VARIANT for tests.
struct Var
{
    VARIANT v;
    Var() { VariantInit(&v); }
    // Gives the new Var its own copy of strings, arrays and references, so both can be cleared.
    // The case table needs this, since a vector built from a braced list copies its elements.
    Var(const Var& other)
    {
        // VariantCopy clears its destination first, so vt must hold a valid type before the call.
        VariantInit(&v);
        EXPECT_EQ(VariantCopy(&v, &other.v), S_OK);
    }
    Var& operator=(const Var&) = delete;
    // Clearing must succeed, so a Var may not end its life with an invalid vt.
    ~Var() { EXPECT_EQ(VariantClear(&v), S_OK); }
};

// Sets the type, then lets the setter fill the union. The setter must write the member that
// belongs to vt, because clearing and Describe pick the member by vt.
template <class Setter>
Var Make(VARTYPE vt, Setter set)
{
    Var r;
    r.v.vt = vt;
    set(r.v);
    return r;
}

Var Empty()
{
    return Var();
}
Var Null()
{
    return Make(VT_NULL, [](VARIANT&) {});
}
Var I1(int x)
{
    // The cast drops high bits without a warning, so callers must pass a value that fits. The same
    // holds for the other 8 and 16 bit makers.
    return Make(VT_I1, [x](VARIANT& v) { v.cVal = static_cast<CHAR>(x); });
}
Var UI1(unsigned x)
{
    return Make(VT_UI1, [x](VARIANT& v) { v.bVal = static_cast<BYTE>(x); });
}
Var I2(int x)
{
    return Make(VT_I2, [x](VARIANT& v) { v.iVal = static_cast<SHORT>(x); });
}
Var UI2(unsigned x)
{
    return Make(VT_UI2, [x](VARIANT& v) { v.uiVal = static_cast<USHORT>(x); });
}
Var I4(LONG x)
{
    return Make(VT_I4, [x](VARIANT& v) { v.lVal = x; });
}
Var UI4(ULONG x)
{
    return Make(VT_UI4, [x](VARIANT& v) { v.ulVal = x; });
}
Var I8(LONGLONG x)
{
    return Make(VT_I8, [x](VARIANT& v) { v.llVal = x; });
}
Var UI8(ULONGLONG x)
{
    return Make(VT_UI8, [x](VARIANT& v) { v.ullVal = x; });
}
Var Int(INT x)
{
    return Make(VT_INT, [x](VARIANT& v) { v.intVal = x; });
}
Var UInt(UINT x)
{
    return Make(VT_UINT, [x](VARIANT& v) { v.uintVal = x; });
}
Var R4(float x)
{
    return Make(VT_R4, [x](VARIANT& v) { v.fltVal = x; });
}
Var R8(double x)
{
    return Make(VT_R8, [x](VARIANT& v) { v.dblVal = x; });
}
Var Date(double x)
{
    return Make(VT_DATE, [x](VARIANT& v) { v.date = x; });
}
Var Cy(LONGLONG ticks)
{
    // A currency counts ten-thousandths, so Cy(15000) is 1.5 and Cy(-5) is -0.0005.
    return Make(VT_CY, [ticks](VARIANT& v) { v.cyVal.int64 = ticks; });
}
Var Bool(bool b)
{
    // True is stored as -1, not 1, which is why the table expects Bool(true) to become I4(-1) and
    // to overflow an unsigned byte.
    return Make(VT_BOOL, [b](VARIANT& v) { v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE; });
}
Var Err(HRESULT e)
{
    return Make(VT_ERROR, [e](VARIANT& v) { v.scode = e; });
}
Var Str(std::u16string_view s)
{
    // The new BSTR belongs to the returned Var, which frees it.
    return Make(VT_BSTR, [s](VARIANT& v) { v.bstrVal = zrl::AllocBstr(s); });
}
// Builds the value (hi * 2^64 + lo) / 10^scale, negative when neg is set. Dec(true, 0, 5, 4) is
// -0.0005.
Var Dec(bool neg, ULONG hi, ULONGLONG lo, BYTE scale)
{
    Var r;
    r.v.decVal.scale = scale;
    r.v.decVal.sign = neg ? DECIMAL_NEG : 0;
    r.v.decVal.Hi32 = hi;
    r.v.decVal.Lo64 = lo;
    // The DECIMAL overlays the start of the VARIANT, and its reserved first word shares storage
    // with vt. Setting vt after the decimal fields makes sure the type is what remains there.
    r.v.vt = VT_DECIMAL;
    return r;
}

// Replaces each code unit outside ASCII with '?', so such texts can differ and still compare
// equal. The expected strings in the table are plain ASCII and do not run into this.
std::string Narrow(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// Gives the shortest digits that read back to the same value, so two different finite numbers
// never print alike. Unlike printf, to_chars ignores the locale, which keeps the comparison valid
// in the German run.
template <class T>
std::string Shortest(T value)
{
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

// Type and exact value, for comparison and for messages.
std::string Describe(const VARIANT& v)
{
    // The type number comes first, so equal numbers of different types stay different: I4(5) is
    // "3:5" and UI1(5) is "17:5".
    const std::string t = std::to_string(v.vt) + ":";
    switch (v.vt) {
    case VT_EMPTY:
        return "EMPTY";
    case VT_NULL:
        return "NULL";
    case VT_I1:
        // Plain char is unsigned on some platforms; going through signed char makes -5 print as -5
        // there too.
        return t + std::to_string(static_cast<int>(static_cast<signed char>(v.cVal)));
    case VT_UI1:
        return t + std::to_string(v.bVal);
    case VT_I2:
        return t + std::to_string(v.iVal);
    case VT_UI2:
        return t + std::to_string(v.uiVal);
    case VT_I4:
        return t + std::to_string(v.lVal);
    case VT_UI4:
        return t + std::to_string(v.ulVal);
    case VT_I8:
        return t + std::to_string(v.llVal);
    case VT_UI8:
        return t + std::to_string(v.ullVal);
    case VT_INT:
        return t + std::to_string(v.intVal);
    case VT_UINT:
        return t + std::to_string(v.uintVal);
    case VT_R4:
        return t + Shortest(v.fltVal);
    case VT_R8:
        return t + Shortest(v.dblVal);
    case VT_DATE:
        return t + Shortest(v.date);
    case VT_CY:
        return t + std::to_string(v.cyVal.int64);
    case VT_BOOL:
        // Prints the stored number, so a true value kept as 1 instead of -1 would not match.
        return t + std::to_string(v.boolVal);
    case VT_ERROR:
        return t + std::to_string(v.scode);
    case VT_BSTR:
        return t + "\"" + Narrow(zrl::BstrView(v.bstrVal)) + "\"";
    case VT_DECIMAL:
        // Shows the raw parts, not the number: 15 with scale 1 and 150 with scale 2 are both 1.5
        // but differ here. Dec(false, 0, 1, 1) gives "14:0/0/1e-1", so the table also fixes which
        // scale a conversion picks.
        return t + std::to_string(v.decVal.sign) + "/" + std::to_string(v.decVal.Hi32) + "/" +
               std::to_string(v.decVal.Lo64) + "e-" + std::to_string(v.decVal.scale);
    // Interfaces, arrays and references end up here, so for them a comparison would cover the type
    // alone.
    default:
        return t + "?";
    }
}

// One row of the table: converting src to vt with flags must return hr.
struct Case
{
    Var src;
    USHORT flags;
    VARTYPE vt;
    HRESULT hr;
    // Read only when hr is S_OK; rows that fail leave it empty.
    Var expected;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr HRESULT OK = S_OK;
constexpr HRESULT OVERFLOW_ = DISP_E_OVERFLOW;
constexpr HRESULT MISMATCH = DISP_E_TYPEMISMATCH;
// Dates count in days, so one second is this fraction of a day, and 0.75 is 6 PM.
constexpr double kSecond = 1.0 / 86400.0;

// The conversion table; also run under LC_ALL=de_DE.UTF-8 (see CMakeLists.txt), where printf
// and strtod would use ',' as decimal separator.
class VariantConversion : public ::testing::Test
{
protected:
    // Takes the locale from the environment, as a program does that calls setlocale with an empty
    // name. If German was asked for but is not installed, setlocale returns null and the process
    // stays in the "C" locale; the assertions turn that into a failure, so the run cannot pass
    // without having tested the comma.
    static void SetUpTestSuite()
    {
        const char* requested = std::getenv("LC_ALL");
        const char* active = std::setlocale(LC_ALL, "");
        if (requested != nullptr && std::string_view(requested).starts_with("de_DE")) {
            ASSERT_NE(active, nullptr) << "locale " << requested << " is not installed";
            ASSERT_STREQ(std::localeconv()->decimal_point, ",");
        }
    }
    // The locale belongs to the process, so it is reset for the suites that run later in the same
    // program.
    static void TearDownTestSuite() { std::setlocale(LC_ALL, "C"); }
};

// Converts each row into a fresh destination and checks the result code, then either the value or
// that the destination was left untouched. To cover a new rule, add a row; the loop needs no
// change.
TEST_F(VariantConversion, Table)
{
    if (std::string_view(std::localeconv()->decimal_point) == ",") {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        EXPECT_STREQ(buf, "1,5"); // the trap the conversions must not fall into
    }
    // Ranges are checked after rounding. R8(-32768.4) rounds to -32768 and fits VT_I2, while
    // R8(32767.5) rounds to the even 32768 and overflows. Currency rounds on its fourth decimal:
    // 1.23455 is 12345.5 ticks and becomes 12346, 1.23445 is 12344.5 and becomes 12344. The
    // largest whole amount that fits is 922337203685477, because times 10000 it still stays below
    // the limit of a signed 64-bit integer; one more overflows.
    const std::vector<Case> cases = {
        // Integer ranges.
        {I4(-1), 0, VT_UI4, OVERFLOW_, {}},
        {UI4(0x80000000u), 0, VT_I4, OVERFLOW_, {}},
        {I2(-1), 0, VT_UI1, OVERFLOW_, {}},
        {UI1(200), 0, VT_I1, OVERFLOW_, {}},
        {UI2(40000), 0, VT_I2, OVERFLOW_, {}},
        {I4(70000), 0, VT_UI2, OVERFLOW_, {}},
        {I4(-128), 0, VT_I1, OK, I1(-128)},
        {UI8(std::numeric_limits<ULONGLONG>::max()), 0, VT_I8, OVERFLOW_, {}},
        {I8(-1), 0, VT_UI8, OVERFLOW_, {}},
        {UInt(4000000000u), 0, VT_INT, OVERFLOW_, {}},
        {I2(123), 0, VT_UINT, OK, UInt(123)},
        {Int(-7), 0, VT_I8, OK, I8(-7)},
        {I8(9007199254740993), 0, VT_R8, OK, R8(9007199254740992.0)},
        // Floating point to integers rounds half to even.
        {R8(2.5), 0, VT_I4, OK, I4(2)},
        {R8(3.5), 0, VT_I4, OK, I4(4)},
        {R8(-2.5), 0, VT_I4, OK, I4(-2)},
        {R8(-3.5), 0, VT_I4, OK, I4(-4)},
        {R8(0.5), 0, VT_I4, OK, I4(0)},
        {R8(2.5000001), 0, VT_I4, OK, I4(3)},
        {R8(32767.5), 0, VT_I2, OVERFLOW_, {}},
        {R8(-32768.4), 0, VT_I2, OK, I2(-32768)},
        {R8(255.5), 0, VT_UI1, OVERFLOW_, {}},
        {R4(2.5f), 0, VT_UI1, OK, UI1(2)},
        {R8(1e10), 0, VT_I4, OVERFLOW_, {}},
        {R8(kNaN), 0, VT_I4, OVERFLOW_, {}},
        {R8(kInf), 0, VT_I8, OVERFLOW_, {}},
        {R8(1e300), 0, VT_R4, OVERFLOW_, {}},
        {R8(0.1), 0, VT_R4, OK, R4(0.1f)},
        {R4(0.1f), 0, VT_R8, OK, R8(0.10000000149011612)},
        // Dates are numbers in range.
        {Date(1.5), 0, VT_R8, OK, R8(1.5)},
        {Date(2.5), 0, VT_I4, OK, I4(2)},
        {I4(36526), 0, VT_DATE, OK, Date(36526)},
        {R8(-657435), 0, VT_DATE, OVERFLOW_, {}},
        {R8(2958466), 0, VT_DATE, OVERFLOW_, {}},
        // Booleans are -1 and 0.
        {Bool(true), 0, VT_I4, OK, I4(-1)},
        {Bool(true), 0, VT_R8, OK, R8(-1)},
        {Bool(true), 0, VT_UI1, OVERFLOW_, {}},
        {I4(5), 0, VT_BOOL, OK, Bool(true)},
        {I4(0), 0, VT_BOOL, OK, Bool(false)},
        {R8(0.1), 0, VT_BOOL, OK, Bool(true)},
        {R8(0.0), 0, VT_BOOL, OK, Bool(false)},
        {Bool(true), 0, VT_BSTR, OK, Str(u"-1")},
        {Bool(false), 0, VT_BSTR, OK, Str(u"0")},
        {Bool(true), VARIANT_ALPHABOOL, VT_BSTR, OK, Str(u"True")},
        {Bool(false), VARIANT_ALPHABOOL, VT_BSTR, OK, Str(u"False")},
        {Bool(true), VARIANT_LOCALBOOL, VT_BSTR, OK, Str(u"True")},
        // Empty, null, error.
        {Empty(), 0, VT_I4, OK, I4(0)},
        {Empty(), 0, VT_R8, OK, R8(0)},
        {Empty(), 0, VT_BSTR, OK, Str(u"")},
        {Empty(), 0, VT_BOOL, OK, Bool(false)},
        {Empty(), 0, VT_DATE, OK, Date(0)},
        {Empty(), 0, VT_NULL, OK, Null()},
        {Null(), 0, VT_I4, MISMATCH, {}},
        {Null(), 0, VT_BSTR, MISMATCH, {}},
        {Null(), 0, VT_NULL, OK, Null()},
        {Null(), 0, VT_EMPTY, OK, Empty()},
        {Err(E_FAIL), 0, VT_I4, MISMATCH, {}},
        {Err(E_FAIL), 0, VT_BSTR, MISMATCH, {}},
        {Err(E_FAIL), 0, VT_ERROR, OK, Err(E_FAIL)},
        {I4(5), 0, VT_ERROR, MISMATCH, {}},
        {Str(u"x"), 0, VT_EMPTY, OK, Empty()},
        {Str(u"x"), 0, VT_BSTR, OK, Str(u"x")},
        // Currency: four decimals, half to even.
        {Cy(15000), 0, VT_I4, OK, I4(2)},
        {Cy(25000), 0, VT_I4, OK, I4(2)},
        {Cy(15000), 0, VT_BSTR, OK, Str(u"1.5")},
        {Cy(123456789), 0, VT_BSTR, OK, Str(u"12345.6789")},
        {Cy(-5), 0, VT_BSTR, OK, Str(u"-0.0005")},
        {Cy(120000), 0, VT_BSTR, OK, Str(u"12")},
        {Cy(15000), 0, VT_R8, OK, R8(1.5)},
        {R8(1.23455), 0, VT_CY, OK, Cy(12346)},
        {R8(1.23445), 0, VT_CY, OK, Cy(12344)},
        {I8(922337203685477), 0, VT_CY, OK, Cy(9223372036854770000)},
        {I8(922337203685478), 0, VT_CY, OVERFLOW_, {}},
        {Str(u"12.34567"), 0, VT_CY, OK, Cy(123457)},
        {Str(u"$5"), 0, VT_CY, MISMATCH, {}},
        // Decimal: 96-bit mantissa, scale up to 28.
        {I4(-42), 0, VT_DECIMAL, OK, Dec(true, 0, 42, 0)},
        {Dec(false, 0, 15, 1), 0, VT_I4, OK, I4(2)},
        {Dec(false, 0, 25, 1), 0, VT_I4, OK, I4(2)},
        {Dec(false, 0, 15, 1), 0, VT_R8, OK, R8(1.5)},
        {Dec(true, 0, 5, 4), 0, VT_BSTR, OK, Str(u"-0.0005")},
        {R8(0.1), 0, VT_DECIMAL, OK, Dec(false, 0, 1, 1)},
        {Str(u"12345678901234567890.123"), 0, VT_DECIMAL, OK, Dec(false, 0x29d, 0x42b64e76714244cbull, 3)},
        {Dec(false, 0x29d, 0x42b64e76714244cbull, 3), 0, VT_BSTR, OK, Str(u"12345678901234567890.123")},
        {Str(u"79228162514264337593543950335"), 0, VT_DECIMAL, OK, Dec(false, 0xFFFFFFFFu, ~0ull, 0)},
        {Str(u"79228162514264337593543950336"), 0, VT_DECIMAL, OVERFLOW_, {}},
        {Str(u"0.1234567890123456789012345678901"), 0, VT_DECIMAL, OK,
         Dec(false, 0x3fd35eb, 0x6d797a91be38f34full, 28)},
        // Doubles as text: 15 significant digits, plain while that fits in 15 positions.
        {R8(0.1), 0, VT_BSTR, OK, Str(u"0.1")},
        {R8(1.5), 0, VT_BSTR, OK, Str(u"1.5")},
        {R8(1e20), 0, VT_BSTR, OK, Str(u"1E+20")},
        {R8(1e15), 0, VT_BSTR, OK, Str(u"1E+15")},
        {R8(123456789012345.0), 0, VT_BSTR, OK, Str(u"123456789012345")},
        {R8(1234567890123456.0), 0, VT_BSTR, OK, Str(u"1.23456789012346E+15")},
        {R8(0.0001), 0, VT_BSTR, OK, Str(u"0.0001")},
        {R8(0.00001), 0, VT_BSTR, OK, Str(u"0.00001")},
        {R8(-2.5e-5), 0, VT_BSTR, OK, Str(u"-0.000025")},
        {R8(1.0 / 3), 0, VT_BSTR, OK, Str(u"0.333333333333333")},
        {R8(1.0 / 30), 0, VT_BSTR, OK, Str(u"3.33333333333333E-02")},
        {R8(1e-15), 0, VT_BSTR, OK, Str(u"0.000000000000001")},
        {R8(1e-16), 0, VT_BSTR, OK, Str(u"1E-16")},
        {R8(0.1 + 0.2), 0, VT_BSTR, OK, Str(u"0.3")},
        {R8(-0.0), 0, VT_BSTR, OK, Str(u"0")},
        {R8(1e100), 0, VT_BSTR, OK, Str(u"1E+100")},
        {R8(-1234.5), VARIANT_NOUSEROVERRIDE, VT_BSTR, OK, Str(u"-1234.5")},
        {R8(std::ldexp(1.0, -20)), 0, VT_BSTR, OK, Str(u"9.5367431640625E-07")},
        {R4(0.1f), 0, VT_BSTR, OK, Str(u"0.1")},
        {R4(1.0f / 3), 0, VT_BSTR, OK, Str(u"0.3333333")},
        {R4(16777216.0f), 0, VT_BSTR, OK, Str(u"1.677722E+07")},
        {R4(1234567.0f), 0, VT_BSTR, OK, Str(u"1234567")},
        // Integers as text.
        {I1(-5), 0, VT_BSTR, OK, Str(u"-5")},
        {I8(std::numeric_limits<LONGLONG>::min()), 0, VT_BSTR, OK, Str(u"-9223372036854775808")},
        {UI8(std::numeric_limits<ULONGLONG>::max()), 0, VT_BSTR, OK, Str(u"18446744073709551615")},
        // Dates as text (M/D/YYYY h:mm:ss AM).
        {Date(0), 0, VT_BSTR, OK, Str(u"12:00:00 AM")},
        {Date(1.5), 0, VT_BSTR, OK, Str(u"12/31/1899 12:00:00 PM")},
        {Date(36526), 0, VT_BSTR, OK, Str(u"1/1/2000")},
        {Date(0.75), 0, VT_BSTR, OK, Str(u"6:00:00 PM")},
        {Date(36526 + kSecond), 0, VT_BSTR, OK, Str(u"1/1/2000 12:00:01 AM")},
        {Date(-1.25), 0, VT_BSTR, OK, Str(u"12/29/1899 6:00:00 AM")},
        {Date(45292.5), 0, VT_BSTR, OK, Str(u"1/1/2024 12:00:00 PM")},
        {Date(-657434), 0, VT_BSTR, OK, Str(u"1/1/0100")},
        {Date(3e6), 0, VT_BSTR, E_INVALIDARG, {}},
        // Text to numbers.
        {Str(u" 42 "), 0, VT_I4, OK, I4(42)},
        {Str(u"-1,234"), 0, VT_I4, OK, I4(-1234)},
        {Str(u"1,000.5"), 0, VT_R8, OK, R8(1000.5)},
        {Str(u"1,5"), 0, VT_R8, MISMATCH, {}},
        {Str(u"1234,567"), 0, VT_I4, MISMATCH, {}},
        {Str(u"1.5"), 0, VT_I4, OK, I4(2)},
        {Str(u"2.5"), 0, VT_I4, OK, I4(2)},
        {Str(u"-0.5"), 0, VT_I4, OK, I4(0)},
        {Str(u"1e3"), 0, VT_I4, OK, I4(1000)},
        {Str(u"&HFF"), 0, VT_I4, OK, I4(255)},
        {Str(u"&o17"), 0, VT_I4, OK, I4(15)},
        {Str(u"abc"), 0, VT_I4, MISMATCH, {}},
        {Str(u""), 0, VT_I4, MISMATCH, {}},
        {Str(u"   "), 0, VT_R8, MISMATCH, {}},
        {Str(u"3.5e"), 0, VT_R8, MISMATCH, {}},
        {Str(u"1 2"), 0, VT_I4, MISMATCH, {}},
        {Str(u"\u0663"), 0, VT_I4, MISMATCH, {}},
        {Str(u"99999999999"), 0, VT_I4, OVERFLOW_, {}},
        {Str(u"+7"), 0, VT_UI1, OK, UI1(7)},
        {Str(u"-1"), 0, VT_UI1, OVERFLOW_, {}},
        {Str(u"18446744073709551615"), 0, VT_UI8, OK, UI8(std::numeric_limits<ULONGLONG>::max())},
        {Str(u"18446744073709551616"), 0, VT_UI8, OVERFLOW_, {}},
        {Str(u"-9223372036854775808"), 0, VT_I8, OK, I8(std::numeric_limits<LONGLONG>::min())},
        {Str(u"0.1"), 0, VT_R8, OK, R8(0.1)},
        {Str(u".5"), 0, VT_R8, OK, R8(0.5)},
        {Str(u"5."), 0, VT_R8, OK, R8(5)},
        {Str(u"1E+20"), 0, VT_R8, OK, R8(1e20)},
        {Str(u"1.7976931348623157e308"), 0, VT_R8, OK, R8(1.7976931348623157e308)},
        {Str(u"1e309"), 0, VT_R8, OVERFLOW_, {}},
        {Str(u"1e-400"), 0, VT_R8, OK, R8(0)},
        {Str(u"0.1"), 0, VT_R4, OK, R4(0.1f)},
        {Str(u"3.4e39"), 0, VT_R4, OVERFLOW_, {}},
        {Str(u"1e-50"), 0, VT_R4, OK, R4(0)},
        // Text to booleans.
        {Str(u"True"), 0, VT_BOOL, OK, Bool(true)},
        {Str(u" TRUE "), 0, VT_BOOL, OK, Bool(true)},
        {Str(u"false"), 0, VT_BOOL, OK, Bool(false)},
        {Str(u"#TRUE#"), 0, VT_BOOL, OK, Bool(true)},
        {Str(u"#False#"), 0, VT_BOOL, OK, Bool(false)},
        {Str(u"0"), 0, VT_BOOL, OK, Bool(false)},
        {Str(u"2"), 0, VT_BOOL, OK, Bool(true)},
        {Str(u"-1"), 0, VT_BOOL, OK, Bool(true)},
        {Str(u"yes"), 0, VT_BOOL, MISMATCH, {}},
        {Str(u""), 0, VT_BOOL, MISMATCH, {}},
        // Text to dates.
        {Str(u"1/2/2000 3:04:05 PM"), 0, VT_DATE, OK, Date(36527 + (15 * 3600 + 4 * 60 + 5) * kSecond)},
        {Str(u"2000-01-02T15:04:05"), 0, VT_DATE, OK, Date(36527 + (15 * 3600 + 4 * 60 + 5) * kSecond)},
        {Str(u"2000-01-02 15:04:05.5"), 0, VT_DATE, OK,
         Date(36527 + (15 * 3600 + 4 * 60 + 5) * kSecond + 0.5 * kSecond)},
        {Str(u"12:00:00 AM"), 0, VT_DATE, OK, Date(0)},
        {Str(u"6:00 PM"), 0, VT_DATE, OK, Date(0.75)},
        {Str(u"2/29/2000"), 0, VT_DATE, OK, Date(36585)},
        {Str(u"1/2/99"), 0, VT_DATE, OK, Date(36162)},
        {Str(u"2/29/1900"), 0, VT_DATE, MISMATCH, {}},
        {Str(u"13/1/2000"), 0, VT_DATE, MISMATCH, {}},
        {Str(u"25:00"), 0, VT_DATE, MISMATCH, {}},
        {Str(u"36526"), 0, VT_DATE, MISMATCH, {}},
        // Interfaces only convert among themselves.
        {Make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }), 0, VT_I4, MISMATCH, {}},
        {Make(VT_UNKNOWN, [](VARIANT& v) { v.punkVal = nullptr; }), 0, VT_EMPTY, OK, Empty()},
    };

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Rows have no names, so a failure message carries the index, the source value and the
        // target type.
        SCOPED_TRACE("case " + std::to_string(i) + ": " + Describe(c.src.v) + " -> vt " + std::to_string(c.vt));
        Var out;
        // The rows share one locale id, and their expected texts hold whether the process runs in
        // the "C" or the German locale.
        const HRESULT hr = VariantChangeTypeEx(&out.v, &c.src.v, 0x0407, c.flags, c.vt);
        // Does not stop the test, so one run reports all rows that fail.
        EXPECT_EQ(hr, c.hr);
        // Success compares type and value together, so the right number in the wrong type still
        // fails.
        if (c.hr == S_OK)
            EXPECT_EQ(Describe(out.v), Describe(c.expected.v));
        else
            EXPECT_EQ(out.v.vt, VT_EMPTY) << "a failed conversion must leave the destination alone";
    }
}

TEST_F(VariantConversion, TextRoundTripsAndSingleConversions)
{
    // The text keeps 15 significant digits, so reading it back may miss the original by up to
    // about 5e-15 of its size. The tolerance of 1e-14 is relative for that reason: 1.0 / 3 comes
    // back as 0.333333333333333, about 1e-15 of its size too small, and 1e-300 is held to the same
    // standard as 6e23.
    for (double d : {0.1, 1.0 / 3, 123456.789, -2.5e-5, 6.02214076e23, 1e-300}) {
        BSTR text = nullptr;
        // The function allocates the string and the caller owns it, hence the SysFreeString at the
        // end of each pass.
        ASSERT_EQ(VarBstrFromR8(d, LOCALE_USER_DEFAULT, 0, &text), S_OK);
        double back = 0;
        EXPECT_EQ(VarR8FromStr(text, LOCALE_USER_DEFAULT, 0, &back), S_OK);
        EXPECT_NEAR(back, d, std::fabs(d) * 1e-14) << Narrow(zrl::BstrView(text));
        SysFreeString(text);
    }
    // Before day 0 the whole part counts backwards but the fraction still runs forwards through
    // the day: -1.25 is 12/29/1899 at 6 AM, not 6 PM on the day before. The last value is the
    // highest whole day the table's range rules allow, as 2958466 overflows there.
    for (double date : {0.0, 1.5, -1.25, 36526.0, 45292.5 + 17 * kSecond, 2958465.0}) {
        BSTR text = nullptr;
        ASSERT_EQ(VarBstrFromDate(date, 0x409, 0, &text), S_OK);
        DATE back = 0;
        EXPECT_EQ(VarDateFromStr(text, 0x409, 0, &back), S_OK) << Narrow(zrl::BstrView(text));
        // A billionth of a day is under a tenth of a millisecond, so a result that is one second
        // off fails.
        EXPECT_NEAR(back, date, 1e-9);
        SysFreeString(text);
    }
    EXPECT_EQ(zrl::FormatDouble(2.5), "2.5");
    // A float needs its own, shorter digit count. Widened to double, 0.2f would print as
    // 0.200000002980232 with 15 digits.
    EXPECT_EQ(zrl::FormatFloat(0.2f), "0.2");
}

// ---- Life cycle ---------------------------------------------------------------------------

// Counts references; lives on the stack of the test.
class Counted final : public IDispatch
{
public:
    // Hands out the same pointer for both interfaces and adds a reference, which the caller must
    // release.
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IDispatch::kIID) {
            *ppv = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes the object; it only lowers the count, so a test can still read refs after the
    // last holder is gone.
    ULONG Release() override { return --refs; }
    // Type information and name lookup are refused, so reading the value property has to work
    // through Invoke alone.
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    // Answers just one request, a property read of DISPID_VALUE with somewhere to put the result.
    // The answer is the text "2.5" and not a number, so a caller that wants VT_R8 must read the
    // property and then convert what it got.
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override
    {
        if (id != DISPID_VALUE || flags != DISPATCH_PROPERTYGET || result == nullptr)
            return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_BSTR;
        // The caller takes over this string and has to clear it.
        result->bstrVal = SysAllocString(u"2.5");
        return S_OK;
    }

    // Starts at 1 for the test itself, so a return to 1 means all other holders have let go.
    ULONG refs = 1;
};

TEST(Variant, CopyIsDeepAndClearReleasesWhatItOwns)
{
    Var text = Str(u"abc");
    Var copy;
    ASSERT_EQ(VariantCopy(&copy.v, &text.v), S_OK);
    // Two Vars sharing one BSTR would free it twice.
    EXPECT_NE(copy.v.bstrVal, text.v.bstrVal);
    EXPECT_EQ(zrl::BstrView(copy.v.bstrVal), u"abc");

    Counted object;
    {
        Var holder;
        holder.v.vt = VT_DISPATCH;
        holder.v.pdispVal = &object;
        // Storing the pointer adds no reference by itself, and holder will release one when it is
        // cleared.
        object.AddRef();
        Var second;
        ASSERT_EQ(VariantCopy(&second.v, &holder.v), S_OK);
        // One reference each for the test, holder and second.
        EXPECT_EQ(object.refs, 3u);
        // Copying over a value releases what the destination held.
        ASSERT_EQ(VariantCopy(&second.v, &text.v), S_OK);
        EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);

    // A by-reference value owns nothing: clearing it frees nothing (ASan would see it).
    BSTR owned = SysAllocString(u"kept");
    Var byref;
    byref.v.vt = VT_BYREF | VT_BSTR;
    byref.v.pbstrVal = &owned;
    Var shallow;
    ASSERT_EQ(VariantCopy(&shallow.v, &byref.v), S_OK);
    // VariantCopy keeps the reference as it is, so both VARIANTs point at the same variable.
    EXPECT_EQ(shallow.v.pbstrVal, &owned);
    Var deep;
    // VariantCopyInd follows the reference instead: the result loses VT_BYREF and owns a string of
    // its own.
    ASSERT_EQ(VariantCopyInd(&deep.v, &byref.v), S_OK);
    EXPECT_EQ(deep.v.vt, VT_BSTR);
    EXPECT_NE(deep.v.bstrVal, owned);
    EXPECT_EQ(zrl::BstrView(deep.v.bstrVal), u"kept");
    ASSERT_EQ(VariantClear(&byref.v), S_OK);
    EXPECT_EQ(zrl::BstrView(owned), u"kept");
    // The one free of this string. shallow still points at the variable when it is destroyed
    // afterwards, but clearing a reference does not follow it.
    SysFreeString(owned);
}

TEST(Variant, FailedCopyLeavesTheFailureInTheDestination)
{
    Var text = Str(u"abc");
    Var dest = Str(u"old"); // must be freed on the way
    {
        // Makes the first allocation within this scope fail. Both strings are created before it,
        // so the allocation hit is the one VariantCopy makes for the new string.
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(VariantCopy(&dest.v, &text.v), E_OUTOFMEMORY);
    }
    // A failed copy has already given up the old value and stores the error code in its place. A
    // failed VariantChangeType differs: it leaves the destination as it was.
    EXPECT_EQ(dest.v.vt, VT_ERROR);
    EXPECT_EQ(dest.v.scode, E_OUTOFMEMORY);
}

TEST(Variant, InvalidTypesAreRefused)
{
    // A plain VARIANT and not a Var, whose destructor expects a clear to succeed; here the clear
    // must be refused.
    VARIANT bad;
    VariantInit(&bad);
    // 15 falls between VT_DECIMAL (14) and VT_I1 (16) and names no type.
    bad.vt = 15;
    Var out;
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&out.v, &bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out.v, &bad, 0, VT_I4), DISP_E_BADVARTYPE);
    Var four = I4(4);
    // The source is valid in these three calls, so the target type is what gets refused: a
    // reference, a bare VT_VARIANT and a vector. VT_VARIANT is accepted as an element type, as the
    // array tests show.
    EXPECT_EQ(VariantChangeType(&out.v, &four.v, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out.v, &four.v, 0, VT_VARIANT), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantChangeType(&out.v, &four.v, 0, VT_VECTOR | VT_I4), DISP_E_BADVARTYPE);
    EXPECT_EQ(out.v.vt, VT_EMPTY);
}

TEST(Variant, ConvertsInPlaceAndKeepsTheValueOnFailure)
{
    Var v = Str(u" 42 ");
    // Source and destination are the same VARIANT, so the text must be read in full before its
    // string is freed and the number takes its place.
    ASSERT_EQ(VariantChangeType(&v.v, &v.v, 0, VT_I4), S_OK); // the BSTR is freed (ASan)
    EXPECT_EQ(Describe(v.v), Describe(I4(42).v));

    Var text = Str(u"not a number");
    EXPECT_EQ(VariantChangeType(&text.v, &text.v, 0, VT_R8), DISP_E_TYPEMISMATCH);
    // The conversion must succeed before the old value is given up, so the failed call still
    // leaves the text readable.
    EXPECT_EQ(zrl::BstrView(text.v.bstrVal), u"not a number");
}

TEST(Variant, ReadsThroughReferences)
{
    LONG number = 7;
    Var ref;
    ref.v.vt = VT_BYREF | VT_I4;
    ref.v.plVal = &number;
    Var out;
    ASSERT_EQ(VariantChangeType(&out.v, &ref.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(zrl::BstrView(out.v.bstrVal), u"7");

    Var inner = Str(u"1.25");
    Var outer;
    // Two steps lie between outer and the value: the reference leads to inner, and inner holds the
    // text that becomes 1.25.
    outer.v.vt = VT_BYREF | VT_VARIANT;
    outer.v.pvarVal = &inner.v;
    // out still holds the string "7" from the call above, which has to be freed as the number
    // replaces it.
    ASSERT_EQ(VariantChangeType(&out.v, &outer.v, 0, VT_R8), S_OK);
    EXPECT_EQ(out.v.dblVal, 1.25);

    DECIMAL dec{};
    // 125 with scale 2 is 1.25. By reference, the decimal stays in its own variable and the
    // VARIANT holds a pointer to it.
    dec.Lo64 = 125;
    dec.scale = 2;
    Var decRef;
    decRef.v.vt = VT_BYREF | VT_DECIMAL;
    decRef.v.pdecVal = &dec;
    ASSERT_EQ(VariantChangeType(&out.v, &decRef.v, 0, VT_BSTR), S_OK);
    EXPECT_EQ(zrl::BstrView(out.v.bstrVal), u"1.25");

    // No pointer is stored, so this relies on VariantInit leaving plVal null. A null reference is
    // an invalid argument and not a zero value.
    Var nullRef;
    nullRef.v.vt = VT_BYREF | VT_I4;
    EXPECT_EQ(VariantChangeType(&out.v, &nullRef.v, 0, VT_I4), E_INVALIDARG);
}

TEST(Variant, ReadsAnObjectThroughItsValueProperty)
{
    Counted object;
    Var holder;
    holder.v.vt = VT_DISPATCH;
    holder.v.pdispVal = &object;
    object.AddRef();
    Var out;
    // Takes two conversions: Invoke supplies the text "2.5", which then becomes a double.
    ASSERT_EQ(VariantChangeType(&out.v, &holder.v, 0, VT_R8), S_OK);
    EXPECT_EQ(out.v.dblVal, 2.5);
    // The flag forbids reading the value property, and an object has no other way to become a
    // number.
    EXPECT_EQ(VariantChangeType(&out.v, &holder.v, VARIANT_NOVALUEPROP, VT_R8), DISP_E_TYPEMISMATCH);
    ASSERT_EQ(VariantChangeType(&out.v, &holder.v, 0, VT_UNKNOWN), S_OK);
    // The test, holder and out have one reference each. The two calls before must have kept none,
    // or the count would be higher.
    EXPECT_EQ(object.refs, 3u);
    ASSERT_EQ(VariantClear(&out.v), S_OK);
    // Clearing leaves the VARIANT empty, so the destructor can clear it again and still get S_OK.
    ASSERT_EQ(VariantClear(&holder.v), S_OK);
    EXPECT_EQ(object.refs, 1u);
}

// ---- Arrays -------------------------------------------------------------------------------

// A 2 x 3 array of VT_I4 with lower bounds 1 and -1 holding 10 * i + j.
SAFEARRAY* MakeGrid()
{
    // Each bound is a count followed by the lowest index: {2, 1} covers 1 to 2 and {3, -1} covers
    // -1 to 1. The six values are 9, 10, 11 and 19, 20, 21.
    const SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    for (LONG i = 1; i <= 2; ++i)
        for (LONG j = -1; j <= 1; ++j) {
            const LONG index[2] = {i, j};
            const LONG value = 10 * i + j;
            EXPECT_EQ(SafeArrayPutElement(psa, index, &value), S_OK);
        }
    // The caller owns the array; the tests hand it to a Var, whose clear destroys it.
    return psa;
}

TEST(VariantArray, ConvertsElementByElementKeepingTheShape)
{
    Var grid;
    grid.v.vt = VT_ARRAY | VT_I4;
    grid.v.parray = MakeGrid();

    Var text;
    ASSERT_EQ(VariantChangeType(&text.v, &grid.v, 0, VT_ARRAY | VT_BSTR), S_OK);
    ASSERT_EQ(text.v.vt, VT_ARRAY | VT_BSTR);
    LONG lo = 0;
    LONG hi = 0;
    // Dimensions are numbered from 1, so 2 asks for the one that runs from -1 to 1. A lower bound
    // other than 0 shows that the shape was copied and not rebuilt from the counts.
    ASSERT_EQ(SafeArrayGetLBound(text.v.parray, 2, &lo), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(text.v.parray, 2, &hi), S_OK);
    EXPECT_EQ(lo, -1);
    EXPECT_EQ(hi, 1);
    // Element {2, -1} holds 10 * 2 - 1 = 19.
    const LONG at[2] = {2, -1};
    BSTR element = nullptr;
    // Returns a copy of the string, which the test must free; the array keeps its own.
    ASSERT_EQ(SafeArrayGetElement(text.v.parray, at, &element), S_OK);
    EXPECT_EQ(zrl::BstrView(element), u"19");
    SysFreeString(element);

    Var variants;
    // Each number is wrapped in a VARIANT of its own and keeps the type VT_I4.
    ASSERT_EQ(VariantChangeType(&variants.v, &grid.v, 0, VT_ARRAY | VT_VARIANT), S_OK);
    Var item;
    ASSERT_EQ(SafeArrayGetElement(variants.v.parray, at, &item.v), S_OK);
    EXPECT_EQ(Describe(item.v), Describe(I4(19).v));

    // Back from VARIANT elements of mixed types.
    const LONG first[2] = {1, -1};
    Var mixed = Str(u"2.5");
    // Stores a copy in place of the 9 at {1, -1}, so mixed still owns its string. The array now
    // holds one text and five integers, and the next conversion has to look at the type of each
    // element.
    ASSERT_EQ(SafeArrayPutElement(variants.v.parray, first, &mixed.v), S_OK);
    Var doubles;
    ASSERT_EQ(VariantChangeType(&doubles.v, &variants.v, 0, VT_ARRAY | VT_R8), S_OK);
    double d = 0;
    ASSERT_EQ(SafeArrayGetElement(doubles.v.parray, first, &d), S_OK);
    EXPECT_EQ(d, 2.5);

    // In place.
    ASSERT_EQ(VariantChangeType(&grid.v, &grid.v, 0, VT_ARRAY | VT_R4), S_OK);
    float f = 0;
    ASSERT_EQ(SafeArrayGetElement(grid.v.parray, at, &f), S_OK);
    EXPECT_EQ(f, 19.0f);
}

TEST(VariantArray, FailsWholeOnABadElementAndNeverMixesArraysAndScalars)
{
    Var grid;
    grid.v.vt = VT_ARRAY | VT_I4;
    grid.v.parray = MakeGrid();
    Var out = I4(5);
    // The values 9 to 21 fit a signed byte, so this succeeds, and the array replaces the I4 that
    // out held.
    EXPECT_EQ(VariantChangeType(&out.v, &grid.v, 0, VT_ARRAY | VT_I1), S_OK);
    const LONG last[2] = {2, 1};
    const LONG big = 1000;
    // 1000 does not fit an unsigned byte. It sits in the last element, so a forward walk has
    // converted the other five by the time it fails and must drop them all.
    ASSERT_EQ(SafeArrayPutElement(grid.v.parray, last, &big), S_OK);
    EXPECT_EQ(VariantChangeType(&out.v, &grid.v, 0, VT_ARRAY | VT_UI1), DISP_E_OVERFLOW);
    EXPECT_EQ(out.v.vt, VT_ARRAY | VT_I1); // untouched
    EXPECT_EQ(VariantChangeType(&out.v, &grid.v, 0, VT_I4), DISP_E_TYPEMISMATCH);
    Var scalar = I4(1);
    // A scalar is not wrapped in an array of one element, just as an array is not reduced to a
    // scalar in the call above.
    EXPECT_EQ(VariantChangeType(&out.v, &scalar.v, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(VariantArray, EveryAllocationFailureIsReportedWithoutLeaks)
{
    Var grid;
    grid.v.vt = VT_ARRAY | VT_I4;
    grid.v.parray = MakeGrid();
    // Lets the first allocation fail, then the second, and so on, until the call succeeds because
    // it makes fewer than n allocations. Each failing pass stops the conversion at a different
    // point, with a different part of the result to free.
    for (unsigned long n = 1;; ++n) {
        // Ends the loop with a failure if the conversion never gets through.
        ASSERT_LT(n, 100u);
        Var out;
        HRESULT hr;
        {
            // The scope closes before the checks, so that they and their messages can allocate
            // normally.
            zrl::ScopedAllocationFailure fail(n);
            hr = VariantChangeType(&out.v, &grid.v, 0, VT_ARRAY | VT_BSTR);
        }
        if (hr == S_OK)
            break;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
        // The partly built array must not reach the destination.
        EXPECT_EQ(out.v.vt, VT_EMPTY);
    }
    Var text;
    // Built with no failure in force, since the second loop needs a complete array of strings to
    // copy.
    ASSERT_EQ(VariantChangeType(&text.v, &grid.v, 0, VT_ARRAY | VT_BSTR), S_OK);
    // The same walk for VariantCopy, which has to duplicate the array and each string in it.
    for (unsigned long n = 1;; ++n) {
        ASSERT_LT(n, 100u);
        Var copy;
        HRESULT hr;
        {
            zrl::ScopedAllocationFailure fail(n);
            hr = VariantCopy(&copy.v, &text.v);
        }
        if (hr == S_OK)
            break;
        EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n;
        // Here the destination holds the error, as after any failed copy, where the failed
        // conversion above left it empty.
        EXPECT_EQ(copy.v.vt, VT_ERROR);
    }
}

} // namespace
