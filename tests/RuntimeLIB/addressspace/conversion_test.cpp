/*
 * Sends VARIANT values through a conversion in both directions and checks scaling, clamping,
 * coercion to double, arrays, refused settings and reloading under concurrent readers. FromDevice
 * maps the IR range onto the EU range and then clamps, while ToDevice maps back without clamping.
 * Most tests describe a conversion as a row, have CreateConversion build it, and use helpers that
 * wrap a double in a VARIANT and unwrap the result. CreateConversion builds a new object when
 * handed a null pointer and refills the existing one otherwise.
 */
#include "RuntimeLIB/addressspace/OPCConversion.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A VARIANT that clears itself.
struct Var : VARIANT
{
    // The initialisation sets VT_EMPTY, without which the destructor would clear a random type.
    // The other constructor delegates here for the same reason.
    Var() { VariantInit(this); }
    explicit Var(double value) : Var()
    {
        vt = VT_R8;
        dblVal = value;
    }
    // Frees whatever the VARIANT holds at the end, including a BSTR or an array. The tests store
    // allocated strings and arrays in a Var and therefore never free them themselves.
    ~Var() { VariantClear(this); }
    // A copy would hold the same BSTR or array pointer, and both destructors would free it.
    Var(const Var&) = delete;
    Var& operator=(const Var&) = delete;
};

zrl::ComPtr<IOPCConversion> Make(const ConversionDefinition& row)
{
    zrl::ComPtr<IOPCConversion> conversion;
    EXPECT_EQ(CreateConversion(row, &conversion), S_OK);
    return conversion;
}

// Goes round CreateConversion to get the values of a freshly constructed object: no scaling, EU
// range 0 to 1, IR range 0 to 10000 and clamping on the EU range.
zrl::ComPtr<IOPCConversion> MakeDefault()
{
    zrl::ComPtr<zrl::ComObject<COPCConversion>> object;
    EXPECT_EQ(zrl::CreateObject(object), S_OK);
    return zrl::ComPtr<IOPCConversion>(object.Get());
}

double From(IOPCConversion* conversion, double x)
{
    Var in(x);
    Var out;
    EXPECT_EQ(conversion->FromDevice(&in, &out), S_OK);
    EXPECT_EQ(out.vt, VT_R8);
    return out.dblVal;
}

double To(IOPCConversion* conversion, double x)
{
    Var in(x);
    Var out;
    EXPECT_EQ(conversion->ToDevice(&in, &out), S_OK);
    EXPECT_EQ(out.vt, VT_R8);
    return out.dblVal;
}

// NaN compares unequal to everything, itself included, so an expected NaN needs its own test.
// EXPECT_NEAR would fail even when the conversion gave the right answer.
void ExpectSame(double expected, double actual)
{
    if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(actual)) << actual;
    else
        EXPECT_NEAR(expected, actual, 1e-9);
}

// Type, EU low/high, IR low/high, clamp mode, clamp low/high.
ConversionDefinition Row(LONG type, double euLow, double euHigh, double irLow, double irHigh,
                         LONG clamping = kClampNone, double clampLow = 0.0, double clampHigh = 1.0)
{
    // The values are assigned by position, so their order must match the members of
    // ConversionDefinition. The default clamp range is 0 to 1 even for rows that do not clamp,
    // because CreateConversion refuses a row whose clamp range is empty.
    return ConversionDefinition{type, euLow, euHigh, irLow, irHigh, clamping, clampLow, clampHigh};
}

TEST(ConversionTest, NewConversionClampsOnItsDefaultEURange)
{
    auto conversion = MakeDefault();
    // The default type does not scale: 5 stays 5 and is then cut to the EU high of 1. Linear
    // scaling would have given 0.0005. The write below returns 5 because writes are not clamped.
    EXPECT_DOUBLE_EQ(From(conversion.Get(), 5.0), 1.0);
    EXPECT_DOUBLE_EQ(To(conversion.Get(), 5.0), 5.0);

    VARTYPE type = VT_EMPTY;
    EXPECT_EQ(conversion->GetCanonicalDataType(&type), S_OK);
    EXPECT_EQ(type, VT_R8);
    LPWSTR name = nullptr;
    ASSERT_EQ(conversion->GetName(&name), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(CoTaskMemToWString(name), u"");
    EXPECT_EQ(conversion->SetName(u"Flow"), S_OK);
    ASSERT_EQ(conversion->GetName(&name), S_OK);
    EXPECT_EQ(CoTaskMemToWString(name), u"Flow");
}

struct ScalarCase
{
    const char* what;
    ConversionDefinition row;
    bool fromDevice;
    double in;
    double expected;
};

// Linear reads take the position in the IR range and apply it to the EU range: 2500 of 0 to 10000
// is 0.25, which on a range from 100 down to 0 gives 100 - 25 = 75. Square root reads take the
// root of the position first: 25 of 0 to 100 is 0.25, its root 0.5, and on 0 to 10 the result is
// 5. Writes square it again: 0.5 becomes 0.25 and then 25.
TEST(ConversionTest, ScalesClampsAndInverts)
{
    // Clamping works on the scaled value: 9000 scales to 0.9 and is cut to 0.8. A downward range
    // still has 0 as its lower limit, so 12000 scales to -20 and gives 0, while -500 scales to 105
    // and gives 100. Below the range the square root has a negative argument and yields NaN, which
    // clamping replaces by the EU low.
    const ScalarCase cases[] = {
        {"none clamps to EU high", Row(kConversionNone, 0, 100, 0, 10000, kClampEURange), true, 150, 100},
        {"none clamps to EU low", Row(kConversionNone, 0, 100, 0, 10000, kClampEURange), true, -3, 0},
        {"none never clamps a write", Row(kConversionNone, 0, 100, 0, 10000, kClampEURange), false, 150, 150},
        {"linear read", Row(kConversionLinear, 0, 1, 0, 10000), true, 2500, 0.25},
        {"linear write", Row(kConversionLinear, 0, 1, 0, 10000), false, 0.25, 2500},
        {"linear write past EU high", Row(kConversionLinear, 0, 1, 0, 10000, kClampEURange), false, 2, 20000},
        {"square root read", Row(kConversionSquareRoot, 0, 10, 0, 100), true, 25, 5},
        {"square root write", Row(kConversionSquareRoot, 0, 10, 0, 100), false, 5, 25},
        {"square root below range", Row(kConversionSquareRoot, 0, 10, 0, 100), true, -1, kNaN},
        {"square root below range clamped", Row(kConversionSquareRoot, 0, 10, 0, 100, kClampEURange), true, -1, 0},
        {"clamp range high", Row(kConversionLinear, 0, 1, 0, 10000, kClampClampRange, 0.2, 0.8), true, 9000, 0.8},
        {"clamp range low", Row(kConversionLinear, 0, 1, 0, 10000, kClampClampRange, 0.2, 0.8), true, 1000, 0.2},
        {"clamp range inside", Row(kConversionLinear, 0, 1, 0, 10000, kClampClampRange, 0.2, 0.8), true, 5000, 0.5},
        {"downward EU range", Row(kConversionLinear, 100, 0, 0, 10000, kClampEURange), true, 2500, 75},
        {"downward EU range above", Row(kConversionLinear, 100, 0, 0, 10000, kClampEURange), true, 12000, 0},
        {"downward EU range below", Row(kConversionLinear, 100, 0, 0, 10000, kClampEURange), true, -500, 100},
        {"downward EU range write", Row(kConversionLinear, 100, 0, 0, 10000, kClampEURange), false, 75, 2500},
        {"downward IR range", Row(kConversionLinear, 0, 1, 10000, 0), true, 2500, 0.75},
        {"unknown type acts as none", Row(9, 0, 1, 0, 10000), true, 150, 150},
        {"unknown clamp mode does not clamp", Row(kConversionNone, 0, 100, 0, 10000, 7), true, 150, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conversion = Make(c.row);
        ExpectSame(c.expected, c.fromDevice ? From(conversion.Get(), c.in) : To(conversion.Get(), c.in));
    }
}

TEST(ConversionTest, WriteUndoesRead)
{
    for (const auto& row : {Row(kConversionLinear, -50, 150, 4000, 20000), Row(kConversionSquareRoot, 0, 10, 0, 100),
                            Row(kConversionLinear, 100, 0, 10000, 0)}) {
        auto conversion = Make(row);
        // Several values lie outside the IR range of a row, such as 64 for the range 4000 to
        // 20000. They survive the round trip because no row clamps and both formulas extend past
        // the ends: on the square root row 4000 reads as about 63.25 and writes back as 4000.
        for (double raw : {4000.0, 7321.5, 19999.0, 64.0})
            EXPECT_NEAR(To(conversion.Get(), From(conversion.Get(), raw)), raw, 1e-9) << raw;
    }
}

TEST(ConversionTest, AnyInputTurnsIntoDouble)
{
    auto conversion = Make(Row(kConversionNone, 0, 1, 0, 10000));
    Var text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"12.5");
    Var empty;
    Var flag;
    flag.vt = VT_BOOL;
    // VARIANT_TRUE is the 16-bit value -1, so the expected double is -1.0 and not 1.0.
    flag.boolVal = VARIANT_TRUE;
    Var small;
    small.vt = VT_I2;
    small.iVal = -7;
    const struct
    {
        const VARIANT* in;
        double expected;
    } cases[] = {{&text, 12.5}, {&empty, 0.0}, {&flag, -1.0}, {&small, -7.0}};
    for (const auto& c : cases) {
        // An output that held another type is cleared, not overwritten (the leak check sees it).
        Var out;
        out.vt = VT_BSTR;
        out.bstrVal = SysAllocString(u"previous");
        ASSERT_EQ(conversion->FromDevice(c.in, &out), S_OK);
        EXPECT_EQ(out.vt, VT_R8);
        EXPECT_DOUBLE_EQ(out.dblVal, c.expected);
    }
}

// A scalar that cannot be converted must fail before the output is cleared, so the previous VT_I4
// value 7 survives in both directions. "1e400" is a well-formed number but exceeds the largest
// double, about 1.8e308, hence an overflow and not a type mismatch.
TEST(ConversionTest, InputThatIsNoNumberLeavesOutputAlone)
{
    auto conversion = Make(Row(kConversionLinear, 0, 1, 0, 10000));
    const struct
    {
        const char16_t* text;
        HRESULT expected;
    } cases[] = {{u"abc", DISP_E_TYPEMISMATCH}, {u"1e400", DISP_E_OVERFLOW}};
    for (const auto& c : cases) {
        Var in;
        in.vt = VT_BSTR;
        in.bstrVal = SysAllocString(c.text);
        Var out;
        out.vt = VT_I4;
        out.lVal = 7;
        EXPECT_EQ(conversion->FromDevice(&in, &out), c.expected);
        EXPECT_EQ(conversion->ToDevice(&in, &out), c.expected);
        EXPECT_EQ(out.vt, VT_I4);
        EXPECT_EQ(out.lVal, 7);
    }
    Var out;
    EXPECT_EQ(conversion->FromDevice(nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(conversion->ToDevice(&out, nullptr), E_INVALIDARG);
}

// The caller owns the returned array and passes it on by storing it in a Var. SafeArrayPutElement
// expects real indices, not offsets, so counting starts at the lower bound: three values with
// lower bound 1 go to indices 1, 2 and 3.
SAFEARRAY* ShortVector(LONG lower, std::initializer_list<SHORT> values)
{
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I2, lower, static_cast<ULONG>(values.size()));
    LONG i = lower;
    for (SHORT v : values) {
        EXPECT_EQ(SafeArrayPutElement(psa, &i, &v), S_OK);
        ++i;
    }
    return psa;
}

std::vector<double> Elements(const VARIANT& array, LONG* lower)
{
    EXPECT_EQ(array.vt, VT_ARRAY | VT_R8);
    LONG upper = 0;
    EXPECT_EQ(SafeArrayGetLBound(array.parray, 1, lower), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(array.parray, 1, &upper), S_OK);
    std::vector<double> values;
    // The upper bound is inclusive. An empty array has an upper bound one below its lower bound,
    // so the loop does not run.
    for (LONG i = *lower; i <= upper; ++i) {
        double v = 0;
        EXPECT_EQ(SafeArrayGetElement(array.parray, &i, &v), S_OK);
        values.push_back(v);
    }
    return values;
}

TEST(ConversionTest, ArraysConvertElementByElementKeepingBounds)
{
    auto conversion = Make(Row(kConversionLinear, 0, 1, 0, 10000));
    Var in;
    in.vt = VT_ARRAY | VT_I2;
    in.parray = ShortVector(1, {1000, 2000, 3000});
    Var out(3.0); // a scalar output becomes the array
    ASSERT_EQ(conversion->FromDevice(&in, &out), S_OK);
    LONG lower = 0;
    const auto values = Elements(out, &lower);
    EXPECT_EQ(lower, 1);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values[0], 0.1);
    EXPECT_DOUBLE_EQ(values[2], 0.3);

    // In place, the other way.
    ASSERT_EQ(conversion->ToDevice(&out, &out), S_OK);
    // As input and output are the same VARIANT here, the source elements have to be read before
    // the output is replaced. The middle element was 0.2 and comes back as 2000.
    const auto raw = Elements(out, &lower);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_DOUBLE_EQ(raw[1], 2000.0);
}

TEST(ConversionTest, ArrayStopsAtFirstBadElement)
{
    auto conversion = Make(Row(kConversionNone, 0, 1, 0, 10000));
    Var in;
    in.vt = VT_ARRAY | VT_VARIANT;
    in.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
    const char16_t* texts[] = {u"4", u"four", u"5"};
    for (LONG i = 0; i < 3; ++i) {
        Var element;
        element.vt = VT_BSTR;
        element.bstrVal = SysAllocString(texts[i]);
        // SafeArrayPutElement stores a copy of the VARIANT together with its string, so each
        // `element` can free its own at the end of the pass.
        ASSERT_EQ(SafeArrayPutElement(in.parray, &i, &element), S_OK);
    }
    Var out;
    EXPECT_EQ(conversion->FromDevice(&in, &out), DISP_E_TYPEMISMATCH);
    LONG lower = -1;
    // Unlike a failing scalar, a failing array still leaves a result in the output. It has full
    // length, with "4" converted and the last element at 0 although "5" is a valid number, which
    // shows that the work stopped at "four".
    const auto values = Elements(out, &lower);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values[0], 4.0);
    EXPECT_DOUBLE_EQ(values[2], 0.0);
}

TEST(ConversionTest, ArraysOfMoreDimensionsAreRefused)
{
    auto conversion = Make(Row(kConversionNone, 0, 1, 0, 10000));
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
    Var in;
    in.vt = VT_ARRAY | VT_R8;
    in.parray = SafeArrayCreate(VT_R8, 2, bounds);
    Var out(1.0);
    // The array has two dimensions of two elements each. It is refused before the output is
    // touched, which keeps its VT_R8 type.
    EXPECT_EQ(conversion->FromDevice(&in, &out), E_INVALIDARG);
    EXPECT_EQ(out.vt, VT_R8);
}

TEST(ConversionTest, SettersRefuseDegenerateRangesAndKeepThePrevious)
{
    auto conversion = MakeDefault();
    zrl::ComPtr<IOPCConversionRanges> ranges;
    zrl::ComPtr<IOPCConversionClamp> clamp;
    ASSERT_EQ(conversion.As(ranges), S_OK);
    ASSERT_EQ(conversion.As(clamp), S_OK);

    EXPECT_EQ(ranges->SetEURange(5, 5), E_INVALIDARG);
    // Comparisons with NaN are false, so a plain test for equal limits would let this pair through
    // and later results would all be NaN.
    EXPECT_EQ(ranges->SetEURange(kNaN, 1), E_INVALIDARG);
    EXPECT_EQ(ranges->SetIRRange(3, 3), E_INVALIDARG);
    // The clamp range must rise from low to high, whereas EU ranges may run downwards and are
    // refused only when both ends are equal or not numbers.
    EXPECT_EQ(clamp->SetClampRange(2, 1), E_INVALIDARG);
    EXPECT_EQ(clamp->SetClampRange(1, 1), E_INVALIDARG);
    EXPECT_EQ(clamp->SetClampRange(kNaN, 1), E_INVALIDARG);
    double low = -1;
    double high = -1;
    ranges->GetEURange(&low, &high);
    EXPECT_EQ(low, 0.0);
    EXPECT_EQ(high, 1.0);
    ranges->GetIRRange(&low, &high);
    EXPECT_EQ(high, 10000.0);
    clamp->GetClampRange(&low, &high);
    EXPECT_EQ(high, 1.0);

    EXPECT_EQ(ranges->SetEURange(100, 0), S_OK);
    EXPECT_EQ(conversion->SetConversionType(kConversionLinear), S_OK);
    // Only the EU range and the type were set, so the IR range is still the default 0 to 10000:
    // 2500 is a quarter of it, and 100 - 25 = 75.
    EXPECT_DOUBLE_EQ(From(conversion.Get(), 2500), 75.0);
}

TEST(ConversionTest, CreateRefillsInPlaceOrChangesNothing)
{
    const auto first = Row(kConversionLinear, 0, 100, 0, 1000, kClampClampRange, 10, 90);
    auto conversion = Make(first);
    LONG value = -1;
    conversion->GetConversionType(&value);
    EXPECT_EQ(value, kConversionLinear);
    conversion->GetClampMode(&value);
    EXPECT_EQ(value, kClampClampRange);
    // 950 of 0 to 1000 scales to 95 and is cut to the clamp limit 90. After the refill below
    // nothing is scaled, and the same input is cut to the new EU high of 10.
    EXPECT_DOUBLE_EQ(From(conversion.Get(), 950), 90.0);

    // A borrowed pointer without a reference of its own. Being non-null, it makes CreateConversion
    // refill this object and leave the pointer as it is.
    IOPCConversion* same = conversion.Get();
    EXPECT_EQ(CreateConversion(Row(kConversionNone, 0, 10, 0, 20, kClampEURange), &same), S_OK);
    EXPECT_EQ(same, conversion.Get());
    EXPECT_DOUBLE_EQ(From(conversion.Get(), 950), 10.0);

    // A row whose clamp range is empty is refused even when it does not clamp; nothing of it
    // is applied.
    const ConversionDefinition bad[] = {
        Row(kConversionLinear, 0, 1, 0, 10, kClampNone, 5, 5),
        Row(kConversionLinear, 1, 1, 0, 10),
        Row(kConversionLinear, 0, 1, kNaN, 10),
    };
    // All the bad rows are linear while the object currently does not scale, so a type that is
    // still kConversionNone shows that not even the valid fields were taken over. With a null
    // target the pointer stays null.
    for (const auto& row : bad) {
        EXPECT_EQ(CreateConversion(row, &same), E_INVALIDARG);
        conversion->GetConversionType(&value);
        EXPECT_EQ(value, kConversionNone);
        IOPCConversion* fresh = nullptr;
        EXPECT_EQ(CreateConversion(row, &fresh), E_INVALIDARG);
        EXPECT_EQ(fresh, nullptr);
    }
}

TEST(ConversionTest, OutOfMemoryWhileCreatingIsCounted)
{
    const LONG before = GetOutOfMemoryCount();
    IOPCConversion* conversion = nullptr;
    {
        // The forced failure is confined to this block, so the checks after it can allocate
        // normally. The counter is compared with its earlier value because other tests may have
        // raised it.
        zrl::ScopedAllocationFailure fail(1);
        EXPECT_EQ(CreateConversion(Row(kConversionNone, 0, 1, 0, 1), &conversion), E_OUTOFMEMORY);
    }
    EXPECT_EQ(conversion, nullptr);
    EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
}

// Readers convert while the loader refills the conversion between two rows: every result must
// come wholly from one row or the other.
TEST(ConversionTest, ReloadIsNeverSeenHalfApplied)
{
    const auto rowA = Row(kConversionLinear, 0, 1, 0, 10000, kClampNone, 0, 1);
    const auto rowB = Row(kConversionSquareRoot, -100, 300, 1000, 5000, kClampClampRange, -50, 250);
    auto conversion = Make(rowA);
    const double raw = 4000.0;
    // Both expected values come from the same code without any concurrency, so the readers can
    // compare them exactly. Row A gives 0.4 and row B about 246.4. A mixture would stand out: row
    // B's ranges with row A's linear type give 0.75 * 400 - 100 = 200.
    const double expectedA = From(Make(rowA).Get(), raw);
    const double expectedB = From(Make(rowB).Get(), raw);
    ASSERT_NE(expectedA, expectedB);

    constexpr int kReaders = 3;
    std::atomic<int> readersDone{0};
    std::atomic<int> mixed{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                Var in(raw);
                Var out;
                if (FAILED(conversion->FromDevice(&in, &out)) || (out.dblVal != expectedA && out.dblVal != expectedB))
                    ++mixed;
            }
            ++readersDone;
        });
    }
    IOPCConversion* target = conversion.Get();
    HRESULT reload = S_OK;
    // The number of reads is fixed and the reloading runs until the last reader is done, so every
    // read can meet a refill. The first pass applies row B, because the object starts out with row
    // A.
    for (int i = 0; readersDone.load() < kReaders; ++i) {
        // Refills the object the readers are using; `conversion` keeps it alive until they have
        // been joined. A failure is only remembered here and checked after the join, so the loop
        // always lets the threads finish.
        const HRESULT hr = CreateConversion(i % 2 ? rowA : rowB, &target);
        if (FAILED(hr))
            reload = hr;
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(reload, S_OK);
    EXPECT_EQ(mixed.load(), 0);
}

} // namespace
