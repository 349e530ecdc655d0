/*
 * Checks the helper functions for timestamps and dates, VARIANT conversion and comparison, safe
 * arrays, type names, strings, and counting of failed allocations. The tests are mostly tables of
 * input and expected result, with rows placed on both sides of a limit. VARIANTs are held in a
 * small owner that clears them at scope end, so handing over an array or string means storing it
 * there and detaching it from its former owner. Output variables often start with a marker value
 * to show whether a call wrote to them.
 */
#include "RuntimeLIB/framework/OPCBits.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVarType.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Helpers ------------------------------------------------------------------------------

struct Var
{
    // The destructor reads the type to decide what to free, so the type has to be valid from the
    // start.
    Var() { VariantInit(&v); }
    ~Var() { VariantClear(&v); }
    // A copy would hold the same string or array pointer and free it a second time.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
    // Lets `&var` go straight to functions that take a VARIANT*. The price is that `&` no longer
    // gives the address of the Var itself.
    VARIANT* operator&() { return &v; }
    VARIANT v;
};

// The old value is overwritten without being cleared, so `v` must not own a string or array when
// this is called. SetBstr and SetI4Array have the same precondition.
void SetI4(VARIANT& v, LONG value)
{
    v.vt = VT_I4;
    v.lVal = value;
}

void SetBstr(VARIANT& v, std::u16string_view text)
{
    v.vt = VT_BSTR;
    // From here the string belongs to `v`; when that sits in a Var, its destructor frees it.
    v.bstrVal = zrl::AllocBstr(text);
}

// A one-dimensional VT_I4 array held by `v`.
void SetI4Array(VARIANT& v, LONG lowerBound, std::initializer_list<LONG> values)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, lowerBound, static_cast<ULONG>(values.size()));
    ASSERT_NE(psa, nullptr);
    LONG index = lowerBound;
    for (LONG value : values) {
        // Elements are stored under their real index: with lower bound 5 and three values the
        // index runs 5, 6, 7.
        ASSERT_EQ(SafeArrayPutElement(psa, &index, &value), S_OK);
        ++index;
    }
    // The type and pointer are set only after every element is stored, so `v` is unchanged if an
    // assertion above returns early.
    v.vt = VT_ARRAY | VT_I4;
    v.parray = psa;
}

template <class T>
T Element(const VARIANT& v, LONG index)
{
    T value{};
    // SafeArrayGetElement hands out a copy. For a BSTR that is a new string the caller has to
    // free, as BstrElement does.
    EXPECT_EQ(SafeArrayGetElement(v.parray, &index, &value), S_OK);
    return value;
}

std::u16string BstrElement(const VARIANT& v, LONG index)
{
    BSTR b = Element<BSTR>(v, index);
    // The text is copied before the BSTR is freed, so the result does not depend on it.
    std::u16string text(zrl::BstrView(b));
    SysFreeString(b);
    return text;
}

// Sets TZ for the scope and restores it.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
    {
        // The value is copied because the pointer from getenv may become invalid once setenv
        // changes the variable.
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        // The C library keeps the parsed time zone, so it must be told to read TZ again, here and
        // after restoring.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set at all. That differs from a TZ set to an empty string, and the
    // destructor unsets the variable only in the first case.
    std::optional<std::string> m_old;
};

// ---- Timestamps and dates -----------------------------------------------------------------

TEST(FileTimeCompare, OrdersAsUnsigned64BitNumbers)
{
    // FILETIME lists its low half first: this is 0x1FFFFFFFF, and the next value is 0x200000000,
    // larger by one.
    const FILETIME low{0xFFFFFFFFu, 1}; // the low half alone would say "larger"
    const FILETIME high{0, 2};
    const FILETIME top{0, 0x80000000u}; // would be negative as a signed number
    EXPECT_TRUE(FileTimeLess(low, high));
    EXPECT_TRUE(FileTimeLessOrEqual(low, low));
    EXPECT_TRUE(FileTimeGreater(top, high));
    EXPECT_TRUE(FileTimeGreaterOrEqual(high, high));
    EXPECT_FALSE(FileTimeGreater(high, high));
    EXPECT_TRUE(FileTimeEqual(high, FILETIME{0, 2}));
    EXPECT_TRUE(FileTimeNotEqual(low, high));
    EXPECT_FALSE(IsFileTimeSet(kZeroFileTime));
    EXPECT_TRUE(IsFileTimeSet(FILETIME{1, 0}));
    EXPECT_EQ(zrl::FileTimeToUInt64(MaxFileTime(low, high)), zrl::FileTimeToUInt64(high));
    EXPECT_EQ(zrl::FileTimeToUInt64(MaxFileTime(top, high)), zrl::FileTimeToUInt64(top));
}

struct DateCase
{
    WORD year, month, day, hour, minute, second;
    // No value means that the fields must be refused.
    std::optional<double> expected;
};

TEST(SystemTimeToDate, ValidatesFieldsAndCountsFromTheEpoch)
{
    // 29 December 1899 at 06:00 is day -1 with a quarter day added to the magnitude, hence -1.25.
    // The leap rows separate the century rules: 29 February exists in 2000 but not in 1900 or
    // 2001.
    const DateCase cases[] = {
        {1899, 12, 30, 0, 0, 0, 0.0},         {1899, 12, 31, 12, 0, 0, 1.5},
        {1899, 12, 29, 6, 0, 0, -1.25}, // before the epoch the fraction counts away from zero
        {1900, 1, 1, 0, 0, 0, 2.0},           {2000, 2, 29, 0, 0, 0, 36585.0},
        {2000, 1, 1, 18, 0, 0, 36526.75},     {9999, 12, 31, 23, 59, 59, 2958465.0 + 86399.0 / 86400.0},
        {1900, 2, 29, 0, 0, 0, std::nullopt}, {2001, 2, 29, 0, 0, 0, std::nullopt},
        {2000, 4, 31, 0, 0, 0, std::nullopt}, {10000, 1, 1, 0, 0, 0, std::nullopt},
        {2000, 0, 1, 0, 0, 0, std::nullopt},  {2000, 13, 1, 0, 0, 0, std::nullopt},
        {2000, 1, 0, 0, 0, 0, std::nullopt},  {2000, 1, 1, 24, 0, 0, std::nullopt},
        {2000, 1, 1, 0, 60, 0, std::nullopt}, {2000, 1, 1, 0, 0, 60, std::nullopt},
    };
    for (const DateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day << ' ' << c.hour << ':' << c.minute
                                        << ':' << c.second);
        // This marker must still be there after a refused date, which shows that failure leaves
        // the output alone.
        DATE date = -99999.0;
        const BOOL ok = SystemTimeToDate(c.year, c.month, c.day, c.hour, c.minute, c.second, &date);
        ASSERT_EQ(ok != FALSE, c.expected.has_value());
        if (c.expected)
            EXPECT_DOUBLE_EQ(date, *c.expected);
        else
            EXPECT_EQ(date, -99999.0);
    }
}

TEST(TimeZone, LocalDateAndStandardBias)
{
    {
        ScopedTimeZone tz("UTC0");
        DATE date = 0;
        // 1 January 2000 18:00:00.5 UTC; milliseconds are dropped.
        const FILETIME ft = zrl::UInt64ToFileTime(125911584000000000ull + 648000000000ull + 5000000ull);
        // 1 January 2000 is day 36526, and 18:00 adds three quarters of a day.
        ASSERT_TRUE(FileTimeToLocalDate(ft, &date));
        EXPECT_DOUBLE_EQ(date, 36526.75);
        // Starts with a nonzero value so that the 0 expected for UTC must have been written by the
        // call.
        LONG bias = 12345;
        ASSERT_TRUE(GetTimeZoneBias(&bias));
        EXPECT_EQ(bias, 0);
    }
    {
        // Daylight saving time the whole year: the bias must stay the standard one.
        ScopedTimeZone tz("XST3XDT,J1/0,J365/25");
        LONG bias = 0;
        // The bias is in minutes and is what must be added to local time to get UTC: three hours
        // west gives 180, and one hour east, in the next block, gives -60.
        ASSERT_TRUE(GetTimeZoneBias(&bias));
        EXPECT_EQ(bias, 180);
    }
    {
        ScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
        LONG bias = 0;
        ASSERT_TRUE(GetTimeZoneBias(&bias));
        EXPECT_EQ(bias, -60);
        DATE date = 0;
        // 1 July 2000 10:00 UTC is 12:00 summer time.
        const FILETIME july = zrl::UInt64ToFileTime(125911584000000000ull + 182ull * 864000000000ull + 360000000000ull);
        ASSERT_TRUE(FileTimeToLocalDate(july, &date));
        // 1 July is 182 days after 1 January in the leap year 2000, so 36526 + 182 = 36708, and
        // noon local time adds 0.5.
        EXPECT_DOUBLE_EQ(date, 36708.5);
    }
}

// ---- VARIANT conversion -------------------------------------------------------------------

struct OverflowCase
{
    VARTYPE from;
    // Wide enough to hold both -1 and 0x80000000 without change, so signed and unsigned sources
    // share one table.
    long long value;
    VARTYPE to;
    HRESULT expected;
};

void SetInteger(VARIANT& v, VARTYPE vt, long long value)
{
    v.vt = vt;
    switch (vt) {
    case VT_I1:
        v.cVal = static_cast<CHAR>(value);
        break;
    case VT_I2:
        v.iVal = static_cast<SHORT>(value);
        break;
    case VT_I4:
        v.lVal = static_cast<LONG>(value);
        break;
    case VT_UI1:
        v.bVal = static_cast<BYTE>(value);
        break;
    case VT_UI2:
        v.uiVal = static_cast<USHORT>(value);
        break;
    case VT_UI4:
        v.ulVal = static_cast<ULONG>(value);
        break;
    default:
        // FAIL returns from this helper only; the calling test goes on with the type set and no
        // value stored.
        FAIL() << "no integer type " << vt;
    }
}

TEST(ConvertVariant, RefusesConversionsThatWouldWrap)
{
    // A plain cast would turn -1 into 0xFFFFFFFF and an unsigned byte 128 into -128. The rows with
    // 127, 32767 and 0x7FFFFFFF are the largest values that still fit, each one below a refused
    // value.
    const OverflowCase cases[] = {
        {VT_I4, -1, VT_UI4, DISP_E_OVERFLOW},
        {VT_I4, -1, VT_UI2, DISP_E_OVERFLOW},
        {VT_I2, -1, VT_UI1, DISP_E_OVERFLOW},
        {VT_I1, -1, VT_UI4, DISP_E_OVERFLOW},
        {VT_UI1, 128, VT_I1, DISP_E_OVERFLOW},
        {VT_UI2, 32768, VT_I2, DISP_E_OVERFLOW},
        {VT_UI2, 128, VT_I1, DISP_E_OVERFLOW},
        {VT_UI4, 32768, VT_I2, DISP_E_OVERFLOW},
        {VT_UI4, 0x80000000ll, VT_I4, DISP_E_OVERFLOW},
        {VT_UI4, 128, VT_I1, DISP_E_OVERFLOW},
        {VT_I4, 0, VT_UI4, S_OK},
        {VT_UI1, 127, VT_I1, S_OK},
        {VT_UI2, 32767, VT_I2, S_OK},
        {VT_UI4, 0x7FFFFFFFll, VT_I4, S_OK},
        {VT_I2, -5, VT_I4, S_OK},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " value " << c.value << " to " << c.to);
        Var source;
        Var destination;
        SetInteger(source.v, c.from, c.value);
        EXPECT_EQ(ConvertVariant(&destination, &source, 0, c.to), c.expected);
        if (c.expected == S_OK) {
            Var check;
            // Widening to 64 bits lets one comparison serve all target types, keeping the sign and
            // the full unsigned range.
            ASSERT_EQ(VariantChangeType(&check, &destination, 0, VT_I8), S_OK);
            EXPECT_EQ(check.v.llVal, c.value);
        } else {
            // The destination started empty, and a refused conversion must not leave a partial
            // result in it.
            EXPECT_EQ(destination.v.vt, VT_EMPTY);
        }
    }
}

TEST(ConvertVariant, BooleanAsDigitsOrAsTheSystemText)
{
    // VARIANT_TRUE is stored as -1, which is why the text without flags is "-1". When both flags
    // are given, the digit form wins over the word.
    const struct
    {
        VARIANT_BOOL value;
        DWORD flags;
        std::u16string_view text;
    } cases[] = {
        {VARIANT_TRUE, kConvertBoolAsDigits, u"1"},
        {VARIANT_FALSE, kConvertBoolAsDigits, u"0"},
        {VARIANT_TRUE, 0, u"-1"},
        {VARIANT_TRUE, VARIANT_ALPHABOOL, u"True"},
        {VARIANT_TRUE, kConvertBoolAsDigits | VARIANT_ALPHABOOL, u"1"},
    };
    for (const auto& c : cases) {
        Var source;
        Var destination;
        source.v.vt = VT_BOOL;
        source.v.boolVal = c.value;
        ASSERT_EQ(ConvertVariant(&destination, &source, c.flags, VT_BSTR), S_OK);
        EXPECT_EQ(zrl::BstrView(destination.v.bstrVal), c.text) << "flags " << c.flags;
    }
}

TEST(ConvertVariant, ArraysAndScalars)
{
    { // array -> scalar takes the element at the lower bound
        Var source;
        Var destination;
        // The single element sits at index 3, so a conversion that read index 0 would fail.
        SetI4Array(source.v, 3, {42});
        ASSERT_EQ(ConvertVariant(&destination, &source, 0, VT_R8), S_OK);
        EXPECT_EQ(destination.v.vt, VT_R8);
        EXPECT_EQ(destination.v.dblVal, 42.0);
    }
    { // scalar -> array gives a one-element vector at 0
        Var source;
        Var destination;
        SetI4(source.v, 7);
        ASSERT_EQ(ConvertVariant(&destination, &source, 0, VT_ARRAY | VT_R8), S_OK);
        ASSERT_EQ(destination.v.vt, VT_ARRAY | VT_R8);
        COPCSafeArray view(destination.v.parray);
        EXPECT_EQ(view.GetLBound(), 0);
        EXPECT_EQ(view.GetElementCount(), 1u);
        // The view wraps an array that `destination` still owns. Without Detach both would destroy
        // it.
        view.Detach();
        EXPECT_EQ(Element<double>(destination.v, 0), 7.0);
    }
    { // array -> array keeps the bounds, element by element, also in place
        Var value;
        SetI4Array(value.v, 5, {1, -2, 3});
        // Source and destination are the same VARIANT, so all elements must be read before the old
        // array is given up. The bounds 5 to 7 carry over.
        ASSERT_EQ(ConvertVariant(&value, &value, 0, VT_ARRAY | VT_BSTR), S_OK);
        ASSERT_EQ(value.v.vt, VT_ARRAY | VT_BSTR);
        EXPECT_EQ(BstrElement(value.v, 5), u"1");
        EXPECT_EQ(BstrElement(value.v, 6), u"-2");
        EXPECT_EQ(BstrElement(value.v, 7), u"3");
        SAFEARRAY* before = value.v.parray;
        ASSERT_EQ(ConvertVariant(&value, &value, 0, VT_ARRAY | VT_BSTR), S_OK);
        EXPECT_EQ(value.v.parray, before); // same type in place: untouched
    }
    { // the first failing element ends the conversion; the destination stays as it was
        Var source;
        Var destination;
        // The first element converts, then -1 at index 1 does not fit an unsigned type. The 99
        // shows that a partly built array does not reach the destination.
        SetI4Array(source.v, 0, {1, -1, 2});
        SetI4(destination.v, 99);
        EXPECT_EQ(ConvertVariant(&destination, &source, 0, VT_ARRAY | VT_UI4), DISP_E_OVERFLOW);
        EXPECT_EQ(destination.v.vt, VT_I4);
        EXPECT_EQ(destination.v.lVal, 99);
    }
    { // more than one dimension is refused
        // Each bound is an element count followed by a lower bound, so this is a 2 by 2 array. It
        // is refused both for a scalar and for an array target.
        SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
        Var source;
        Var destination;
        source.v.vt = VT_ARRAY | VT_I4;
        source.v.parray = SafeArrayCreate(VT_I4, 2, bounds);
        EXPECT_EQ(ConvertVariant(&destination, &source, 0, VT_R8), DISP_E_BADVARTYPE);
        EXPECT_EQ(ConvertVariant(&destination, &source, 0, VT_ARRAY | VT_R8), DISP_E_BADVARTYPE);
    }
    { // an array of VARIANTs converts through its elements' own types
        Var source;
        Var destination;
        source.v.vt = VT_ARRAY | VT_VARIANT;
        source.v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
        Var a;
        Var b;
        SetBstr(a.v, u"12");
        b.v.vt = VT_R8;
        b.v.dblVal = 2.0;
        LONG i = 0;
        // The array stores a copy of each VARIANT, so `a` still owns its string and clears it
        // separately.
        ASSERT_EQ(SafeArrayPutElement(source.v.parray, &i, &a.v), S_OK);
        i = 1;
        ASSERT_EQ(SafeArrayPutElement(source.v.parray, &i, &b.v), S_OK);
        ASSERT_EQ(ConvertVariant(&destination, &source, 0, VT_ARRAY | VT_I2), S_OK);
        EXPECT_EQ(Element<SHORT>(destination.v, 0), 12);
        EXPECT_EQ(Element<SHORT>(destination.v, 1), 2);
        Var scalar;
        // The scalar comes from the element at the lower bound, which is the text "12" and has to
        // be parsed into a number.
        ASSERT_EQ(ConvertVariant(&scalar, &source, 0, VT_I4), S_OK);
        EXPECT_EQ(scalar.v.lVal, 12);
    }
}

TEST(SafeArrayElements, PutConvertsToTheArrayTypeAndGetReadsIt)
{
    COPCSafeArray array;
    ASSERT_TRUE(array.CreateVector(VT_I4, 0, 2));
    Var value;
    value.v.vt = VT_I2;
    value.v.iVal = -7; // stored as a 4-byte -7, not reinterpreted bytes
    ASSERT_EQ(array.PutElement(0, &value), S_OK);
    Var text;
    SetBstr(text.v, u"31");
    // The text "31" has to become the number 31, because the array holds only 4-byte integers.
    ASSERT_EQ(array.PutElement(1, &text), S_OK);
    EXPECT_EQ(text.v.vt, VT_I4); // the caller's VARIANT was converted in place

    Var holder;
    holder.v.vt = VT_ARRAY | VT_I4;
    // Detach moves ownership into `holder`; from here its VARIANT clears the array and `array` no
    // longer does.
    holder.v.parray = array.Detach();
    Var element;
    LONG index = 0;
    ASSERT_EQ(GetSafeArrayElement(&holder, &index, &element), S_OK);
    EXPECT_EQ(element.v.vt, VT_I4);
    EXPECT_EQ(element.v.lVal, -7);
    index = 1;
    ASSERT_EQ(GetSafeArrayElement(&holder, &index, &element.v), S_OK);
    EXPECT_EQ(element.v.lVal, 31);
    // The vector has two elements, so 1 is the last valid index.
    index = 2;
    EXPECT_EQ(GetSafeArrayElement(&holder, &index, &element.v), DISP_E_BADINDEX);

    Var scalar;
    SetI4(scalar.v, 1);
    EXPECT_EQ(GetSafeArrayElement(&scalar, &index, &element.v), E_INVALIDARG);
    // An array cannot become a single element. The index is still 2, outside the array, yet the
    // type error is what gets reported.
    EXPECT_EQ(PutSafeArrayElement(holder.v.parray, &index, &holder.v), DISP_E_BADVARTYPE);

    COPCSafeArray strings;
    ASSERT_TRUE(strings.CreateVector(VT_BSTR, 0, 1));
    Var real;
    real.v.vt = VT_R8;
    real.v.dblVal = 2.5;
    ASSERT_EQ(strings.PutElement(0, &real), S_OK);
    // The integer array has to be released before the fields are overwritten, or its last pointer
    // would be lost.
    VariantClear(&holder);
    holder.v.vt = VT_ARRAY | VT_BSTR;
    holder.v.parray = strings.Detach();
    EXPECT_EQ(BstrElement(holder.v, 0), u"2.5");
}

TEST(SafeArrayElements, OwnerQueries)
{
    // Three elements from 1 and four from -2, so the second dimension ends at -2 + 4 - 1 = 1. That
    // makes 12 elements, or 96 bytes at 8 each. Dimensions are numbered from 1 in the queries
    // below.
    SAFEARRAYBOUND bounds[2] = {{3, 1}, {4, -2}};
    COPCSafeArray array(SafeArrayCreate(VT_R8, 2, bounds));
    EXPECT_EQ(array.GetDim(), 2u);
    EXPECT_EQ(array.GetElemsize(), 8u);
    EXPECT_EQ(array.GetLBound(1), 1);
    EXPECT_EQ(array.GetUBound(2), 1);
    EXPECT_EQ(array.GetElementCount(), 12u);
    EXPECT_EQ(array.GetDataSize(), 96u);
    EXPECT_EQ(COPCSafeArray::GetVartype(array.Get()), VT_R8);

    void* data = nullptr;
    ASSERT_EQ(array.AccessData(&data), S_OK);
    // Accessing the data locks the array, and a locked array cannot be destroyed. After the unlock
    // the same call succeeds and the owner becomes empty.
    EXPECT_EQ(array.DestroyArray(), DISP_E_ARRAYISLOCKED);
    EXPECT_NE(array.Get(), nullptr); // kept while the destroy failed
    ASSERT_EQ(array.UnaccessData(), S_OK);
    EXPECT_EQ(array.DestroyArray(), S_OK);
    EXPECT_EQ(array.Get(), nullptr);
    EXPECT_EQ(array.GetElementCount(), 0u);
}

// ---- VARIANT equality ---------------------------------------------------------------------

TEST(SerializeSafeArray, ComparesTypeThenContents)
{
    Var i4;
    Var i2;
    SetI4(i4.v, 5);
    i2.v.vt = VT_I2;
    i2.v.iVal = 5;
    // The function answers whether two values are equal. Both hold 5, but the types differ and
    // nothing is converted, so the answer is no.
    EXPECT_FALSE(SerializeSafeArray(i4.v, i2.v));
    EXPECT_TRUE(SerializeSafeArray(i4.v, i4.v));

    Var abc;
    Var abcBlank;
    Var abc2;
    SetBstr(abc.v, u"abc");
    SetBstr(abcBlank.v, u"abc ");
    SetBstr(abc2.v, u"abc");
    // A trailing blank counts as a difference, while two separately allocated strings with the
    // same text are equal.
    EXPECT_FALSE(SerializeSafeArray(abc.v, abcBlank.v));
    EXPECT_TRUE(SerializeSafeArray(abc.v, abc2.v));

    Var empty1;
    Var empty2;
    EXPECT_TRUE(VariantEqual(empty1.v, empty2.v));

    Var r8a;
    Var r8b;
    r8a.v.vt = r8b.v.vt = VT_R8;
    r8a.v.dblVal = 0.1;
    r8b.v.dblVal = 0.1;
    EXPECT_TRUE(SerializeSafeArray(r8a.v, r8b.v));
    // Adds 1e-15, far more than the gap between neighbouring doubles near 0.1. It must be seen as
    // different, so no such tolerance is applied.
    r8b.v.dblVal = 0.1 + 1e-17 * 100;
    EXPECT_FALSE(SerializeSafeArray(r8a.v, r8b.v));

    // VT_VARIANT by reference: the referenced values are compared.
    VARIANT ref1{};
    VARIANT ref2{};
    // These two only point at VARIANTs owned elsewhere, so they are plain VARIANTs that nothing
    // clears.
    ref1.vt = ref2.vt = VT_BYREF | VT_VARIANT;
    ref1.pvarVal = &i4.v;
    Var other;
    SetI4(other.v, 5);
    ref2.pvarVal = &other.v;
    EXPECT_TRUE(SerializeSafeArray(ref1, ref2));
    // Changing the referenced value must change the result although neither reference was touched.
    other.v.lVal = 6;
    EXPECT_FALSE(SerializeSafeArray(ref1, ref2));

    Var dec1;
    Var dec2;
    dec1.v.vt = dec2.v.vt = VT_DECIMAL;
    EXPECT_FALSE(SerializeSafeArray(dec1.v, dec2.v));
}

TEST(SerializeSafeArray, ArraysByShapeAndElements)
{
    Var a;
    Var b;
    Var shifted;
    Var different;
    SetI4Array(a.v, 0, {1, 2, 3});
    SetI4Array(b.v, 0, {1, 2, 3});
    // The elements are the same but the lower bound is 1, and bounds are part of the shape being
    // compared.
    SetI4Array(shifted.v, 1, {1, 2, 3});
    SetI4Array(different.v, 0, {1, 2, 4});
    EXPECT_TRUE(SerializeSafeArray(a.v, b.v));
    EXPECT_FALSE(SerializeSafeArray(a.v, shifted.v));
    EXPECT_FALSE(SerializeSafeArray(a.v, different.v));

    Var s1;
    Var s2;
    Var converted;
    ASSERT_EQ(ConvertVariant(&s1, &a, 0, VT_ARRAY | VT_BSTR), S_OK);
    ASSERT_EQ(ConvertVariant(&s2, &b, 0, VT_ARRAY | VT_BSTR), S_OK);
    EXPECT_TRUE(SerializeSafeArray(s1.v, s2.v)); // different BSTR pointers, same texts
    ASSERT_EQ(ConvertVariant(&converted, &different, 0, VT_ARRAY | VT_BSTR), S_OK);
    EXPECT_FALSE(SerializeSafeArray(s1.v, converted.v));
}

// ---- VARTYPE ------------------------------------------------------------------------------

TEST(VarType, TextOfEveryKind)
{
    // Flags come first in a fixed order, then the base type: 0x2003 is the array flag 0x2000 plus
    // 3, VT_I4. 0xFFFF would also split into flags and a base, but it has a name of its own as a
    // whole.
    const struct
    {
        VARTYPE vt;
        std::u16string_view text;
    } cases[] = {
        {VT_EMPTY, u"VT_EMPTY"},
        {VT_I4, u"VT_I4"},
        {VT_LPWSTR, u"VT_LPWSTR"},
        {15, u"(Invalid type)"},
        {32, u"(Invalid type)"},
        {VT_RECORD, u"VT_RECORD"},
        {VT_INT_PTR, u"(Invalid type)"},
        {VT_FILETIME, u"VT_FILETIME"},
        {VT_CLSID, u"VT_CLSID"},
        {VT_VERSIONED_STREAM, u"(Invalid type)"},
        {VT_BSTR_BLOB, u"VT_BSTR_BLOB"},
        {0x2003, u"VT_ARRAY | VT_I4"},
        {VT_BYREF | VT_BSTR, u"VT_BYREF | VT_BSTR"},
        {0xF003, u"VT_RESERVED | VT_BYREF | VT_ARRAY | VT_VECTOR | VT_I4"},
        {0xFFFF, u"VT_ILLEGAL"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VarTypeToText(c.vt), c.text) << "vt " << c.vt;
}

// The two whitelists answer different questions: what an item may be asked to deliver, and what a
// VARIANT may hold. They differ exactly at these types.
TEST(VarType, RequestedTypesAgainstTypesAVariantHolds)
{
    // One row is checked against both functions. VT_I8, for example, can be held but not
    // requested, while VT_RECORD can be requested but not held.
    struct Case
    {
        VARTYPE vt;
        bool requested;
        bool held;
    };
    const Case cases[] = {
        {VT_EMPTY, true, true},
        {VT_NULL, true, true},
        {VT_UINT, true, true},
        {VT_DECIMAL, true, true},
        {VT_I8, false, true},
        {VT_UI8, false, true},
        {VT_VARIANT, true, false},
        {VT_RECORD, true, false},
        {VT_LPSTR, false, false},
        {15, false, false},
        {VT_VECTOR | VT_I4, false, false},
        {VT_ARRAY | VT_I4, true, true},
        {VT_ARRAY | VT_I8, false, true},
        {VT_ARRAY | VT_VARIANT, true, true},
        {VT_ARRAY | VT_RECORD, true, false},
        {VT_ARRAY | VT_EMPTY, true, false},
        {VT_ARRAY | VT_BYREF | VT_R8, true, true},
        {VT_BYREF | VT_VARIANT, true, true},
        {VT_BYREF | VT_I4, true, true},
        {VT_BYREF | VT_NULL, true, false},
        {VT_RESERVED | VT_I4, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidVarType(c.vt) != FALSE, c.requested) << "vt 0x" << std::hex << c.vt;
        EXPECT_EQ(zrl::IsValidVariantType(c.vt), c.held) << "vt 0x" << std::hex << c.vt;
    }
}

TEST(VarType, ValidAndNumeric)
{
    EXPECT_TRUE(IsValidVarType(VT_ARRAY | VT_BYREF | VT_R8));
    EXPECT_TRUE(IsValidVarType(VT_RECORD));
    EXPECT_FALSE(IsValidVarType(VT_VECTOR | VT_I4));
    EXPECT_FALSE(IsValidVarType(VT_I8));
    EXPECT_FALSE(IsValidVarType(VT_LPSTR));

    // Numeric does not imply valid to request: VT_I8 passes here and is refused above. Dates and
    // booleans are not numeric although they are stored as numbers, and an array of numbers is not
    // either.
    EXPECT_TRUE(IsNumericVarType(VT_I8));
    EXPECT_TRUE(IsNumericVarType(VT_DECIMAL));
    EXPECT_FALSE(IsNumericVarType(VT_DATE));
    EXPECT_FALSE(IsNumericVarType(VT_BOOL));
    EXPECT_FALSE(IsNumericVarType(VT_ARRAY | VT_I4));

    EXPECT_TRUE(VariantBoolToBool(VARIANT_TRUE));
    // Any nonzero value should count as true, not only VARIANT_TRUE.
    EXPECT_TRUE(VariantBoolToBool(1));
    EXPECT_FALSE(VariantBoolToBool(VARIANT_FALSE));
}

// ---- Strings ------------------------------------------------------------------------------

TEST(CoTaskMemStrings, CopyReplaceAndTakeBack)
{
    // A pointer that is neither null nor usable, so the null expected below must have been written
    // by the call. With the third argument true, an empty text becomes null; without it, a string
    // holding just a terminator is allocated.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(WStringToCoTaskMem(u"", &text, true), S_OK);
    EXPECT_EQ(text, nullptr);

    ASSERT_EQ(WStringToCoTaskMem(u"", &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text[0], u'\0');

    ASSERT_EQ(ReplaceCoTaskMemString(u"tag", &text), S_OK);
    EXPECT_EQ(CoTaskMemToWString(text), u"tag");

    const LONG before = GetOutOfMemoryCount();
    {
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(WStringToCoTaskMem(u"x", &text), E_OUTOFMEMORY);
    }
    // After a failed allocation the output is null, so the caller is not left with the earlier
    // pointer.
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(GetOutOfMemoryCount(), before + 1);

    std::u16string out;
    ASSERT_EQ(WStringToCoTaskMem(u"back", &text), S_OK);
    CoTaskMemToWString(out, text);
    EXPECT_EQ(out, u"back");
    EXPECT_EQ(ConcatWString(u"Entering ", u"IOPCServer::AddGroup"), u"Entering IOPCServer::AddGroup");
}

TEST(AnsiToWString, DecodesUtf8AndReplacesInvalidSequences)
{
    // Some literals are split because a hex escape takes every hex digit that follows, so "\xFFb"
    // would be read as a single escape. A broken but valid beginning, E2 82, gives one replacement
    // character; bytes that cannot begin or continue a character are replaced one by one, so ED A0
    // 80 gives three.
    const struct
    {
        std::string_view in;
        std::u16string_view out;
    } cases[] = {
        {"Tag 1", u"Tag 1"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"}, // overlong
        {"a\xED\xA0\x80"
         "b",
         u"a\uFFFD\uFFFD\uFFFDb"}, // encoded surrogate
        {"\xE2\x82", u"\uFFFD"},   // cut off at the end
        {"\xE2\x82"
         "x",
         u"\uFFFDx"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnsiToWString(c.in), c.out) << c.in;
    // A null pointer is accepted and reads as an empty text.
    EXPECT_EQ(AnsiToWString(static_cast<const char*>(nullptr)), u"");
}

TEST(FindNextSwitch, FindsTheCharacterAfterASwitchMark)
{
    const char* line = "vessora -RegServer";
    // The result points into the given line, just past the mark; nothing is copied.
    EXPECT_STREQ(FindNextSwitch(line, "-/"), "RegServer");
    EXPECT_STREQ(FindNextSwitch("\xC3\xA9t\xC3\xA9/Service", "-/"), "Service");
    // The set holds one character of two bytes. The search has to match both and continue after
    // the second.
    EXPECT_STREQ(FindNextSwitch("a\xC2\xA7"
                                "b",
                                "\xC2\xA7"),
                 "b");
    // A continuation byte of another character never counts as the set's character.
    EXPECT_EQ(FindNextSwitch("\xC3\xA9", "\xA9"), nullptr);
    // Null means that no mark was found.
    EXPECT_EQ(FindNextSwitch("plain", "-/"), nullptr);
}

// ---- Others -------------------------------------------------------------------------------

TEST(CountOutOfMemory, CountsEveryOutOfMemoryFromAnyThread)
{
    const LONG before = GetOutOfMemoryCount();
    // The code passes through unchanged, so the call can wrap a return value. Only E_OUTOFMEMORY
    // moves the counter.
    EXPECT_EQ(CountOutOfMemory(E_FAIL), E_FAIL);
    EXPECT_EQ(CountOutOfMemory(S_OK), S_OK);
    EXPECT_EQ(GetOutOfMemoryCount(), before);

    constexpr int kThreads = 4;
    constexpr int kEach = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                CountOutOfMemory(E_OUTOFMEMORY);
        });
    for (auto& thread : threads)
        thread.join();
    // The counter must lose nothing under contention: 4 * 10000 makes 40000 more than before.
    EXPECT_EQ(GetOutOfMemoryCount(), before + kThreads * kEach);
}

TEST(SmallHelpers, BitsAndFlags)
{
    EXPECT_EQ(ReverseBits16(0x0001), 0x8000);
    // 0x1234 is 0001 0010 0011 0100; read backwards that is 0010 1100 0100 1000, or 0x2C48.
    EXPECT_EQ(ReverseBits16(0x1234), 0x2C48);
    EXPECT_EQ(ReverseBits16(0xFFFF), 0xFFFF);
    EXPECT_EQ(LogicalNot(0), 1);
    EXPECT_EQ(LogicalNot(-3), 0);
    // The result doubles as an HRESULT: TRUE gives 0, which is S_OK, and FALSE gives 1, which is
    // S_FALSE.
    EXPECT_EQ(LogicalNot(TRUE), S_OK);
    EXPECT_EQ(LogicalNot(FALSE), S_FALSE);
    std::pair<int, int> pair{1, 2};
    EXPECT_EQ(SecondFieldGetter(pair), 2);
}

} // namespace
