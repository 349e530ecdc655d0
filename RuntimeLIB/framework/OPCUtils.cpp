/*
 * Converts and compares OLE Automation values, and handles the dates, strings and safe arrays that
 * go with them. A conversion enters at ConvertVariant, which passes to ConvertVariantCore; that
 * sorts out scalar and array shapes and sends single values through ConvertScalar. Array elements
 * are read and written by GetSafeArrayElement and PutSafeArrayElement, and the finished array
 * reaches the destination through AssignArray. Equality runs between SerializeSafeArray and
 * COPCSafeArray::AreEqual, which call each other for arrays of VARIANTs. One UTF-8 decoder serves
 * both text conversion and the switch search. The only changing shared state is an atomic count of
 * failed allocations.
 */
#include "RuntimeLIB/framework/OPCUtils.h"

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comtime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <atomic>
#include <cstring>
#include <limits>

namespace {

// Raised only by CountOutOfMemory and read by GetOutOfMemoryCount. Relaxed ordering is enough
// because no other data is published through it.
std::atomic<LONG> g_outOfMemoryCount{0};

// ---- Calendar -----------------------------------------------------------------------------

bool IsLeapYear(unsigned year) noexcept
{
    // Centuries are leap years only when divisible by 400: 1900 has no 29 February, 2000 has one.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table unchecked; SystemTimeToDate tests it
// first.
unsigned DaysInMonth(unsigned year, unsigned month) noexcept
{
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1 January 1970 in the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) noexcept
{
    // Years are counted from March, so January and February belong to the year before. The leap
    // day then falls at the end of the year and shifts no later month.
    y -= m <= 2 ? 1 : 0;
    // An era is 400 years, or 146097 days. Subtracting 399 from negative years makes the division
    // round down, so yoe stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // 30 December 1899 gives era 4, yoe 299, doy 275 + 29 = 304 and doe 109511. The result is 4 *
    // 146097 + 109511 - 719468 = -25569, which is the OLE epoch constant below.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// 30 December 1899, the OLE Automation epoch, counted from 1 January 1970.
constexpr long long kOleEpochFromUnix = -25569;

// ---- VARIANT helpers ----------------------------------------------------------------------

// The array a VT_ARRAY VARIANT holds (through its pointer when it is by reference).
SAFEARRAY* ArrayOf(const VARIANT& v) noexcept
{
    if ((v.vt & VT_ARRAY) == 0)
        return nullptr;
    // By reference, the VARIANT holds the address of the caller's array pointer, so there is one
    // more level to follow and either level may be null.
    if (v.vt & VT_BYREF)
        return v.pparray != nullptr ? *v.pparray : nullptr;
    return v.parray;
}

// Takes over `psa` as the destination's new value.
HRESULT AssignArray(VARIANT* destination, VARTYPE elementType, SAFEARRAY* psa) noexcept
{
    // Ownership of psa passes in on every path: if the destination cannot be cleared, the array is
    // destroyed here and the caller must not touch it. The clear also frees the old value, so a
    // source that shares the destination must have been read completely before this call.
    const HRESULT hr = VariantClear(destination);
    if (FAILED(hr)) {
        SafeArrayDestroy(psa);
        return hr;
    }
    destination->vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
    destination->parray = psa;
    return S_OK;
}

// Equality of two VARIANTs that must hold plain scalar values.
bool ScalarEqual(const VARIANT& a, const VARIANT& b) noexcept
{
    // Types are not converted for the comparison: a VT_I2 holding 5 differs from a VT_I4 holding
    // 5.
    if (a.vt != b.vt)
        return false;
    switch (a.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return true;
    // Signed and unsigned types of one width share the same bytes in the union, so one member can
    // compare both.
    case VT_I1:
    case VT_UI1:
        return a.bVal == b.bVal;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return a.iVal == b.iVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_ERROR:
        return a.lVal == b.lVal;
    case VT_I8:
    case VT_UI8:
    case VT_CY:
        return a.llVal == b.llVal;
    // Floating-point comparison: a NaN differs from itself, while 0.0 and -0.0 are equal.
    case VT_R4:
        return a.fltVal == b.fltVal;
    case VT_R8:
    case VT_DATE:
        return a.dblVal == b.dblVal;
    case VT_BSTR: {
        // The byte length takes in embedded null characters. A null BSTR has length 0 and
        // therefore equals an empty one, and memcmp is never given a null pointer.
        const UINT length = SysStringByteLen(a.bstrVal);
        return length == SysStringByteLen(b.bstrVal) &&
               (length == 0 || std::memcmp(a.bstrVal, b.bstrVal, length) == 0);
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
        return a.punkVal == b.punkVal;
    // Types without a case, such as VT_DECIMAL or a by-reference scalar, count as different
    // whatever they hold.
    default:
        return false;
    }
}

// ---- UTF-8 --------------------------------------------------------------------------------

constexpr char32_t kInvalidCodePoint = 0xFFFFFFFFu;

// Decodes the code point at text[pos]; `length` receives the bytes taken. An invalid sequence
// gives kInvalidCodePoint and takes its longest valid-looking start (at least one byte).
char32_t DecodeUtf8(std::string_view text, std::size_t pos, std::size_t& length) noexcept
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned b0 = byte(pos);
    // Set before any check, so that a caller stepping by the length moves forward even over an
    // invalid byte.
    length = 1;
    if (b0 < 0x80)
        return b0;

    // The lead byte fixes how many bytes follow and narrows the range of the second one. E0 and F0
    // raise its lower limit to refuse encodings longer than necessary; F4 lowers the upper limit
    // to stop at U+10FFFF.
    std::size_t need = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            low = 0xA0;
        else if (b0 == 0xED)
            high = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            low = 0x90;
        else if (b0 == 0xF4)
            high = 0x8F;
    } else {
        // Reached by a stray continuation byte, by C0 and C1, which could only start overlong
        // forms, and by F5 and above. Just the one byte is taken.
        return kInvalidCodePoint;
    }

    // E2 82 AC builds 02, then 82, then 20AC. With E2 82 41 the third byte is refused while the
    // length is 2, so the next call starts at 41 and that letter is not lost.
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= text.size())
            return kInvalidCodePoint;
        const unsigned b = byte(pos + k);
        const unsigned lo = k == 1 ? low : 0x80;
        const unsigned hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi)
            return kInvalidCodePoint;
        cp = (cp << 6) | (b & 0x3F);
        length = k + 1;
    }
    return cp;
}

// Code points above FFFF become a surrogate pair: 1F600 less 10000 is F600, whose upper ten bits
// give D83D and lower ten bits DE00. The input must be a valid code point, so the decoder's
// invalid marker has to be replaced before the call.
void AppendUtf16(std::u16string& out, char32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

} // namespace

// ---- Timestamps ---------------------------------------------------------------------------

bool FileTimeEqual(const FILETIME& a, const FILETIME& b) noexcept
{
    return a.dwHighDateTime == b.dwHighDateTime && a.dwLowDateTime == b.dwLowDateTime;
}

bool FileTimeNotEqual(const FILETIME& a, const FILETIME& b) noexcept
{
    return !FileTimeEqual(a, b);
}

// The ordering functions join both halves into one 64-bit number, because the low half alone says
// nothing: high 1, low 0 is later than high 0, low FFFFFFFF.
bool FileTimeLess(const FILETIME& a, const FILETIME& b) noexcept
{
    return zrl::FileTimeToUInt64(a) < zrl::FileTimeToUInt64(b);
}

bool FileTimeLessOrEqual(const FILETIME& a, const FILETIME& b) noexcept
{
    return zrl::FileTimeToUInt64(a) <= zrl::FileTimeToUInt64(b);
}

bool FileTimeGreater(const FILETIME& a, const FILETIME& b) noexcept
{
    return zrl::FileTimeToUInt64(a) > zrl::FileTimeToUInt64(b);
}

bool FileTimeGreaterOrEqual(const FILETIME& a, const FILETIME& b) noexcept
{
    return zrl::FileTimeToUInt64(a) >= zrl::FileTimeToUInt64(b);
}

// A time equal to kZeroFileTime stands for "no time".
bool IsFileTimeSet(const FILETIME& a) noexcept
{
    return FileTimeNotEqual(a, kZeroFileTime);
}

// ---- Dates --------------------------------------------------------------------------------

BOOL SystemTimeToDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second,
                      DATE* date) noexcept
{
    // The order matters: the month is checked before DaysInMonth uses it as an index. On any
    // refusal the output is left unchanged.
    if (date == nullptr || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return FALSE;
    // Moves the day count to the OLE epoch: 1 January 1900 is -25567 from 1970, so -25567 + 25569
    // = 2, and noon on that day gives 2.5.
    const long long days = DaysFromCivil(year, month, day) - kOleEpochFromUnix;
    const double fraction = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
    // Before the epoch the fraction counts away from zero: -1.25 is 29 December 1899 06:00.
    *date = days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;
    return TRUE;
}

// The result has whole seconds, as the milliseconds of the SYSTEMTIME are not passed on. If either
// time conversion fails, the date is not written.
BOOL FileTimeToLocalDate(const FILETIME& fileTime, DATE* date) noexcept
{
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &st))
        return FALSE;
    return SystemTimeToDate(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, date);
}

// ---- VARIANT conversion -------------------------------------------------------------------

HRESULT ConvertVariant(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    // VARIANT_TRUE is -1, so the value is first replaced by a VT_I4 of 1 or 0 and the text becomes
    // "1" or "0". This applies only to a single VT_BOOL going to VT_BSTR; arrays of VT_BOOL take
    // the normal path.
    if ((flags & kConvertBoolAsDigits) && source->vt == VT_BOOL && vt == VT_BSTR) {
        VARIANT digit;
        VariantInit(&digit);
        digit.vt = VT_I4;
        digit.lVal = source->boolVal != VARIANT_FALSE ? 1 : 0;
        return ConvertVariantCore(destination, &digit, flags & 0xFFFFu, vt);
    }
    return ConvertVariantCore(destination, source, flags, vt);
}

// Four shapes are handled in turn: scalar to scalar, scalar to a one-element array, array to
// scalar using its first element, and array to array element by element. In the array results the
// destination is changed only at the end, so an earlier failure leaves it as it was.
HRESULT ConvertVariantCore(VARIANT* destination, const VARIANT* source, DWORD flags,
                           VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    const bool sourceIsArray = (source->vt & VT_ARRAY) != 0;
    const bool targetIsArray = (vt & VT_ARRAY) != 0;
    const auto elementType = static_cast<VARTYPE>(vt & ~VT_ARRAY);

    if (!sourceIsArray && !targetIsArray)
        return ConvertScalar(destination, source, flags, vt);

    // The new array has lower bound 0. SafeArrayPutElement stores its own copy of the element, so
    // the local one is cleared whether or not the store worked.
    if (!sourceIsArray) {
        VARIANT element;
        VariantInit(&element);
        HRESULT hr = ConvertScalar(&element, source, flags, elementType);
        if (FAILED(hr))
            return hr;
        COPCSafeArray array;
        if (!array.CreateVector(elementType, 0, 1)) {
            VariantClear(&element);
            return DISP_E_BADVARTYPE;
        }
        hr = array.PutElement(0, &element);
        VariantClear(&element);
        if (FAILED(hr))
            return hr;
        return AssignArray(destination, elementType, array.Detach());
    }

    SAFEARRAY* psa = ArrayOf(*source);
    if (psa == nullptr)
        return E_INVALIDARG;
    // Only one-dimensional arrays are converted, because the code below walks a single index.
    if (SafeArrayGetDim(psa) != 1)
        return DISP_E_BADVARTYPE;
    LONG lower = 0;
    LONG upper = -1;
    SafeArrayGetLBound(psa, 1, &lower);
    SafeArrayGetUBound(psa, 1, &upper);

    if (!targetIsArray) {
        VARIANT element;
        // Reads the element at the lower bound, whatever that bound is. An empty array has no such
        // element, so the read fails and its error is returned.
        HRESULT hr = GetSafeArrayElement(source, &lower, &element);
        if (FAILED(hr))
            return hr;
        hr = ConvertScalar(destination, &element, flags, vt);
        VariantClear(&element);
        return hr;
    }

    // In place with the same type there is nothing to do. With a different destination the loop
    // still runs, since the destination needs an array of its own.
    if (destination == source && source->vt == vt)
        return S_OK;
    // Computed in 64 bits so that extreme bounds do not overflow a LONG. Bounds 1 to 3 give 3; an
    // empty array has its upper bound one below the lower, which gives 0 and an empty result.
    const auto count = static_cast<ULONG>(static_cast<long long>(upper) - lower + 1);
    COPCSafeArray result;
    if (!result.CreateVector(elementType, lower, count))
        return DISP_E_BADVARTYPE;
    for (ULONG i = 0; i < count; ++i) {
        // The result keeps the source's lower bound, so one index serves both arrays.
        const LONG index = static_cast<LONG>(lower + static_cast<long long>(i));
        VARIANT element;
        HRESULT hr = GetSafeArrayElement(source, &index, &element);
        if (FAILED(hr))
            return hr;
        VARIANT converted;
        VariantInit(&converted);
        hr = ConvertScalar(&converted, &element, flags, elementType);
        VariantClear(&element);
        if (SUCCEEDED(hr))
            hr = result.PutElement(index, &converted);
        // Cleared on success as well as failure, since the result array holds its own copy.
        VariantClear(&converted);
        if (FAILED(hr))
            return hr;
    }
    // Built aside, so a conversion in place never reads a half-written array.
    return AssignArray(destination, elementType, result.Detach());
}

HRESULT ConvertScalar(VARIANT* destination, const VARIANT* source, DWORD flags, VARTYPE vt) noexcept
{
    if (destination == nullptr || source == nullptr)
        return E_INVALIDARG;
    // These checks refuse the listed integer conversions that would change the value, before
    // VariantChangeType is called: a VT_I2 of -1 to VT_UI2, or a VT_UI1 of 200 to VT_I1, gives
    // DISP_E_OVERFLOW and leaves the destination unchanged. Other pairs are left to
    // VariantChangeType.
    const bool toUnsigned = vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4;
    bool overflow = false;
    switch (source->vt) {
    case VT_I2:
        overflow = toUnsigned && source->iVal < 0;
        break;
    case VT_I4:
        overflow = toUnsigned && source->lVal < 0;
        break;
    case VT_I1:
        overflow = toUnsigned && static_cast<signed char>(source->cVal) < 0;
        break;
    case VT_UI1:
        overflow = vt == VT_I1 && source->bVal >= 128;
        break;
    case VT_UI2:
        overflow = (vt == VT_I2 && source->uiVal > 32767) || (vt == VT_I1 && source->uiVal >= 128);
        break;
    case VT_UI4:
        overflow = (vt == VT_I2 && source->ulVal > 32767) ||
                   (vt == VT_I4 && source->ulVal > 0x7FFFFFFFu) ||
                   (vt == VT_I1 && source->ulVal >= 128);
        break;
    default:
        break;
    }
    if (overflow)
        return DISP_E_OVERFLOW;
    // Only the low 16 bits are flags for VariantChangeType; the higher bits belong to this
    // module's own options and are cut off.
    return VariantChangeType(destination, source, static_cast<USHORT>(flags & 0xFFFFu), vt);
}

HRESULT GetSafeArrayElement(const VARIANT* array, const LONG* indices, VARIANT* element) noexcept
{
    if (array == nullptr || indices == nullptr || element == nullptr || (array->vt & VT_ARRAY) == 0)
        return E_INVALIDARG;
    SAFEARRAY* psa = ArrayOf(*array);
    if (psa == nullptr)
        return E_INVALIDARG;
    // When the array does not reveal its element type, the VARIANT's own tag is used: VT_ARRAY |
    // VT_I4 gives VT_I4.
    VARTYPE type = COPCSafeArray::GetVartype(psa);
    if (type == VT_EMPTY)
        type = static_cast<VARTYPE>(array->vt & ~(VT_ARRAY | VT_BYREF));

    // The element is initialised, not cleared, so the caller must not pass one that still owns a
    // value. After success the caller owns the copy and releases it with VariantClear.
    VariantInit(element);
    HRESULT hr = S_OK;
    switch (type) {
    case VT_VARIANT:
        hr = SafeArrayGetElement(psa, indices, element);
        if (FAILED(hr))
            VariantInit(element);
        return hr;
    // A DECIMAL covers the whole VARIANT, including the type field, so the type has to be written
    // after the value.
    case VT_DECIMAL: {
        DECIMAL value{};
        hr = SafeArrayGetElement(psa, indices, &value);
        if (SUCCEEDED(hr)) {
            element->decVal = value;
            element->vt = VT_DECIMAL;
        }
        return hr;
    }
    default:
        // Every other element fits the VARIANT's 8 value bytes.
        if (SafeArrayGetElemsize(psa) > sizeof(element->llVal))
            return DISP_E_BADVARTYPE;
        // The raw element is copied straight into the value union. The type is set only on
        // success, so a failed read leaves VT_EMPTY and a later VariantClear frees nothing.
        hr = SafeArrayGetElement(psa, indices, &element->llVal);
        if (SUCCEEDED(hr))
            element->vt = type;
        return hr;
    }
}

// Stores a copy of the value. The conversion to the array's element type happens in the caller's
// VARIANT itself, so its type and content may differ afterwards.
HRESULT PutSafeArrayElement(SAFEARRAY* psa, const LONG* indices, VARIANT* value) noexcept
{
    if (psa == nullptr || indices == nullptr || value == nullptr)
        return E_INVALIDARG;
    // An array is refused as an element, even where the target holds VARIANTs.
    if (value->vt & VT_ARRAY)
        return DISP_E_BADVARTYPE;
    VARTYPE type = COPCSafeArray::GetVartype(psa);
    if (type == VT_VARIANT)
        return SafeArrayPutElement(psa, indices, value);
    if (type == VT_EMPTY)
        type = value->vt;
    // The array stores raw elements of its own type, so a value of another type is converted
    // first rather than reinterpreted.
    if (value->vt != type) {
        const HRESULT hr = VariantChangeType(value, value, 0, type);
        if (FAILED(hr))
            return hr;
    }
    // SafeArrayPutElement expects the pointer itself for strings and interfaces, but the address
    // of the value for everything else.
    switch (type) {
    case VT_BSTR:
        return SafeArrayPutElement(psa, indices, value->bstrVal);
    case VT_UNKNOWN:
    case VT_DISPATCH:
        return SafeArrayPutElement(psa, indices, value->punkVal);
    case VT_DECIMAL:
        return SafeArrayPutElement(psa, indices, &value->decVal);
    default:
        if (SafeArrayGetElemsize(psa) > sizeof(value->llVal))
            return DISP_E_BADVARTYPE;
        return SafeArrayPutElement(psa, indices, &value->llVal);
    }
}

// ---- VARIANT equality ---------------------------------------------------------------------

bool SerializeSafeArray(const VARIANT& a, const VARIANT& b) noexcept
{
    // One object always equals itself, even when it holds a NaN or a type that ScalarEqual does
    // not know.
    if (&a == &b)
        return true;
    if (a.vt != b.vt)
        return false;
    // The types matched above including the VT_BYREF bit, so both sides are arrays held in the
    // same way.
    if (a.vt & VT_ARRAY)
        return COPCSafeArray::AreEqual(ArrayOf(a), ArrayOf(b));
    // Follows one pointer level. The inner values are compared as scalars, so two separate inner
    // VARIANTs that hold arrays are reported as different.
    if (a.vt == VT_VARIANT || a.vt == (VT_VARIANT | VT_BYREF)) {
        if (a.pvarVal == b.pvarVal)
            return true;
        return a.pvarVal != nullptr && b.pvarVal != nullptr && ScalarEqual(*a.pvarVal, *b.pvarVal);
    }
    return ScalarEqual(a, b);
}

// ---- VARTYPE ------------------------------------------------------------------------------

BOOL IsValidVarType(VARTYPE vt) noexcept
{
    // Vectors are refused. The by-reference and array bits are masked off, so VT_ARRAY | VT_I4 is
    // judged as VT_I4.
    if (vt & VT_VECTOR)
        return FALSE;
    switch (vt & VT_TYPEMASK) {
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
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_RECORD:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
        return TRUE;
    default:
        return FALSE;
    }
}

// Compares the whole type including its flags, so VT_ARRAY | VT_I4 is not numeric. VT_BOOL and
// VT_DATE do not count as numbers either.
BOOL IsNumericVarType(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
        return TRUE;
    default:
        return FALSE;
    }
}

std::u16string VarTypeToText(VARTYPE vt)
{
    // Must come first: VT_ILLEGAL has all bits set and would otherwise be printed as a list of
    // flags.
    if (vt == VT_ILLEGAL)
        return u"VT_ILLEGAL";
    // The position in the table is the type number, so entries cannot be moved. No type has number
    // 15; its null entry leads to "(Invalid type)".
    static constexpr const char16_t* kLow[32] = {
        u"VT_EMPTY", u"VT_NULL", u"VT_I2", u"VT_I4", u"VT_R4", u"VT_R8", u"VT_CY", u"VT_DATE",
        u"VT_BSTR", u"VT_DISPATCH", u"VT_ERROR", u"VT_BOOL", u"VT_VARIANT", u"VT_UNKNOWN",
        u"VT_DECIMAL", nullptr, u"VT_I1", u"VT_UI1", u"VT_UI2", u"VT_UI4", u"VT_I8", u"VT_UI8",
        u"VT_INT", u"VT_UINT", u"VT_VOID", u"VT_HRESULT", u"VT_PTR", u"VT_SAFEARRAY",
        u"VT_CARRAY", u"VT_USERDEFINED", u"VT_LPSTR", u"VT_LPWSTR"};
    static constexpr const char16_t* kHigh[9] = {
        u"VT_FILETIME", u"VT_BLOB", u"VT_STREAM", u"VT_STORAGE", u"VT_STREAMED_OBJECT",
        u"VT_STORED_OBJECT", u"VT_BLOB_OBJECT", u"VT_CF", u"VT_CLSID"};

    const unsigned base = vt & VT_TYPEMASK;
    const char16_t* name = nullptr;
    if (base < 32)
        name = kLow[base];
    else if (base == VT_RECORD)
        name = u"VT_RECORD";
    else if (base >= VT_FILETIME && base <= VT_CLSID)
        name = kHigh[base - VT_FILETIME];
    else if (base == VT_BSTR_BLOB)
        name = u"VT_BSTR_BLOB";

    std::u16string text = name != nullptr ? name : u"(Invalid type)";
    // Each prefix goes in at the front, so the flag tested last is printed first: VT_BYREF |
    // VT_ARRAY | VT_I4 comes out in just that order.
    if (vt & VT_VECTOR)
        text.insert(0, u"VT_VECTOR | ");
    if (vt & VT_ARRAY)
        text.insert(0, u"VT_ARRAY | ");
    if (vt & VT_BYREF)
        text.insert(0, u"VT_BYREF | ");
    if (vt & VT_RESERVED)
        text.insert(0, u"VT_RESERVED | ");
    return text;
}

// Any non-zero value counts as true, so VARIANT_TRUE, which is -1, becomes 1.
BOOL VariantBoolToBool(VARIANT_BOOL value) noexcept
{
    return value != 0 ? TRUE : FALSE;
}

// ---- Task-allocator strings ---------------------------------------------------------------

HRESULT WStringToCoTaskMem(std::u16string_view text, LPWSTR* out, bool nullForEmpty) noexcept
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    // With nullForEmpty, empty text succeeds with a null pointer; otherwise the caller gets an
    // allocated string holding just the terminator. Any non-null result is to be freed with
    // CoTaskMemFree.
    if (nullForEmpty && text.empty())
        return S_OK;
    // Keeps (size + 1) * sizeof(WCHAR) from wrapping round to a small allocation that the copy
    // would overrun.
    if (text.size() >= std::numeric_limits<std::size_t>::max() / sizeof(WCHAR))
        return CountOutOfMemory(E_OUTOFMEMORY);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    if (!text.empty())
        std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = u'\0';
    *out = copy;
    return S_OK;
}

HRESULT ReplaceCoTaskMemString(std::u16string_view text, LPWSTR* inOut) noexcept
{
    if (inOut == nullptr)
        return E_INVALIDARG;
    // The old string goes only once the copy exists, so a failure leaves it in place.
    LPWSTR copy = nullptr;
    // Copying before freeing also lets the text be a view into the very string that is being
    // replaced.
    const HRESULT hr = WStringToCoTaskMem(text, &copy);
    if (FAILED(hr))
        return hr;
    CoTaskMemFree(*inOut);
    *inOut = copy;
    return S_OK;
}

// Takes ownership of the text and frees it, so the pointer is dead after the call. It must not be
// null.
std::u16string CoTaskMemToWString(LPWSTR text)
{
    std::u16string result(text);
    CoTaskMemFree(text);
    return result;
}

void CoTaskMemToWString(std::u16string& out, LPWSTR text)
{
    out = CoTaskMemToWString(text);
}

std::u16string AnsiToWString(const char* text)
{
    return text == nullptr ? std::u16string{} : AnsiToWString(std::string_view(text));
}

std::u16string AnsiToWString(std::string_view text)
{
    std::u16string result;
    // UTF-16 never needs more units than UTF-8 has bytes (four bytes become two units), so this
    // one reservation is enough.
    result.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length = 0;
        const char32_t cp = DecodeUtf8(text, pos, length);
        // Each invalid sequence becomes one U+FFFD, and decoding goes on behind it.
        AppendUtf16(result, cp == kInvalidCodePoint ? U'\uFFFD' : cp);
        pos += length;
    }
    return result;
}

std::u16string ConcatWString(const WCHAR* text, const std::u16string& tail)
{
    std::u16string result = text != nullptr ? std::u16string(text) : std::u16string{};
    result += tail;
    return result;
}

// ---- Others -------------------------------------------------------------------------------

HRESULT CountOutOfMemory(HRESULT hr) noexcept
{
    if (hr == E_OUTOFMEMORY)
        g_outOfMemoryCount.fetch_add(1, std::memory_order_relaxed);
    return hr;
}

LONG GetOutOfMemoryCount() noexcept
{
    return g_outOfMemoryCount.load(std::memory_order_relaxed);
}

// The lowest bit is taken first and pushed up by the later ones, so 0x0001 becomes 0x8000 and
// 0x0003 becomes 0xC000.
WORD ReverseBits16(WORD value) noexcept
{
    WORD result = 0;
    for (int bit = 0; bit < 16; ++bit) {
        result = static_cast<WORD>((result << 1) | (value & 1u));
        value = static_cast<WORD>(value >> 1);
    }
    return result;
}

LONG LogicalNot(LONG value) noexcept
{
    return value == 0 ? 1 : 0;
}

// Returns the position just after the first character of the text that occurs in the set: "a/b"
// with the set "-/" gives "b". A match at the end returns a pointer to the terminator; null means
// no match.
const char* FindNextSwitch(const char* text, const char* set) noexcept
{
    if (text == nullptr || set == nullptr)
        return nullptr;
    const std::string_view t(text);
    const std::string_view s(set);
    for (std::size_t pos = 0; pos < t.size();) {
        std::size_t length = 0;
        const char32_t cp = DecodeUtf8(t, pos, length);
        // Whole code points are compared, so a byte inside a longer character cannot match by
        // chance. Invalid sequences in the text are skipped, and those in the set match nothing.
        if (cp != kInvalidCodePoint) {
            for (std::size_t k = 0; k < s.size();) {
                std::size_t setLength = 0;
                if (DecodeUtf8(s, k, setLength) == cp)
                    return text + pos + length;
                k += setLength;
            }
        }
        pos += length;
    }
    return nullptr;
}

// ---- COPCSafeArray ------------------------------------------------------------------------

bool COPCSafeArray::CreateVector(VARTYPE vt, LONG lowerBound, ULONG count) noexcept
{
    // The old array goes first, so after a failed creation the object is empty and does not hold
    // its former content.
    Destroy();
    m_psa = SafeArrayCreateVector(vt, lowerBound, count);
    return m_psa != nullptr;
}

void COPCSafeArray::Destroy() noexcept
{
    if (m_psa != nullptr) {
        SafeArrayDestroy(m_psa);
        m_psa = nullptr;
    }
}

// Unlike Destroy, this reports the result and keeps the pointer when destruction fails, for
// example while the array is locked, so the caller can unlock it and try again.
HRESULT COPCSafeArray::DestroyArray() noexcept
{
    const HRESULT hr = SafeArrayDestroy(m_psa);
    if (SUCCEEDED(hr))
        m_psa = nullptr;
    return hr;
}

// The caller becomes the owner and must destroy the array or hand it on.
SAFEARRAY* COPCSafeArray::Detach() noexcept
{
    SAFEARRAY* psa = m_psa;
    m_psa = nullptr;
    return psa;
}

// Locks the array until UnaccessData is called; the two calls must be paired, since a locked array
// cannot be destroyed.
HRESULT COPCSafeArray::AccessData(void** data) noexcept
{
    return SafeArrayAccessData(m_psa, data);
}

HRESULT COPCSafeArray::UnaccessData() noexcept
{
    return SafeArrayUnaccessData(m_psa);
}

UINT COPCSafeArray::GetDim() const noexcept
{
    return m_psa != nullptr ? SafeArrayGetDim(m_psa) : 0;
}

UINT COPCSafeArray::GetElemsize() const noexcept
{
    return m_psa != nullptr ? SafeArrayGetElemsize(m_psa) : 0;
}

// Dimensions count from 1. A result of 0 may be a real bound, a missing array or a wrong
// dimension; GetDim tells these apart.
LONG COPCSafeArray::GetLBound(UINT dimension) const noexcept
{
    LONG bound = 0;
    if (m_psa == nullptr || FAILED(SafeArrayGetLBound(m_psa, dimension, &bound)))
        return 0;
    return bound;
}

LONG COPCSafeArray::GetUBound(UINT dimension) const noexcept
{
    LONG bound = 0;
    if (m_psa == nullptr || FAILED(SafeArrayGetUBound(m_psa, dimension, &bound)))
        return 0;
    return bound;
}

ULONG COPCSafeArray::GetElementCount() const noexcept
{
    if (m_psa == nullptr)
        return 0;
    // Multiplies the sizes of the dimensions: 3 by 4 gives 12, and any empty dimension makes it 0.
    ULONG count = 1;
    for (UINT i = 0; i < m_psa->cDims; ++i)
        count *= m_psa->rgsabound[i].cElements;
    return count;
}

ULONG COPCSafeArray::GetDataSize() const noexcept
{
    return GetElementCount() * GetElemsize();
}

HRESULT COPCSafeArray::PutElement(const LONG* indices, VARIANT* value) noexcept
{
    return PutSafeArrayElement(m_psa, indices, value);
}

// For one-dimensional arrays, since it passes the address of a single index.
HRESULT COPCSafeArray::PutElement(LONG index, VARIANT* value) noexcept
{
    return PutSafeArrayElement(m_psa, &index, value);
}

BOOL COPCSafeArray::IsEqual(const SAFEARRAY* other) const noexcept
{
    return AreEqual(m_psa, other) ? TRUE : FALSE;
}

bool COPCSafeArray::AreEqual(const SAFEARRAY* a, const SAFEARRAY* b) noexcept
{
    if (a == b)
        return true;
    if (a == nullptr || b == nullptr)
        return false;
    // Element type, number of dimensions and element size must agree before the bounds are
    // compared, as the loop uses the dimension count of the first array for both.
    const VARTYPE vt = GetVartype(a);
    if (vt != GetVartype(b) || a->cDims != b->cDims || a->cbElements != b->cbElements)
        return false;
    for (UINT i = 0; i < a->cDims; ++i) {
        // Lower bounds count too: the same three values at 0 to 2 and at 1 to 3 are different
        // arrays.
        if (a->rgsabound[i].cElements != b->rgsabound[i].cElements ||
            a->rgsabound[i].lLbound != b->rgsabound[i].lLbound)
            return false;
    }
    const std::size_t count = zrl::SafeArrayElementCount(a);
    if (count == 0)
        return true;
    if (a->pvData == nullptr || b->pvData == nullptr)
        return a->pvData == b->pvData;
    // The data block holds only pointers to the strings, so comparing bytes would find equal texts
    // different.
    if (vt == VT_BSTR) {
        const auto* x = static_cast<const BSTR*>(a->pvData);
        const auto* y = static_cast<const BSTR*>(b->pvData);
        for (std::size_t i = 0; i < count; ++i)
            if (zrl::BstrView(x[i]) != zrl::BstrView(y[i]))
                return false;
        return true;
    }
    // Goes back through SerializeSafeArray, so a VARIANT element that is itself an array is
    // compared by content.
    if (vt == VT_VARIANT) {
        const auto* x = static_cast<const VARIANT*>(a->pvData);
        const auto* y = static_cast<const VARIANT*>(b->pvData);
        for (std::size_t i = 0; i < count; ++i)
            if (!SerializeSafeArray(x[i], y[i]))
                return false;
        return true;
    }
    // Other types are compared bit by bit. Unlike in ScalarEqual, 0.0 and -0.0 differ here and a
    // NaN equals the same bits; interface pointers are equal only when identical.
    return std::memcmp(a->pvData, b->pvData, count * a->cbElements) == 0;
}

VARTYPE COPCSafeArray::GetVartype(const SAFEARRAY* psa) noexcept
{
    if (psa == nullptr)
        return VT_EMPTY;
    VARTYPE vt = VT_EMPTY;
    if (SUCCEEDED(SafeArrayGetVartype(psa, &vt)) && vt != VT_EMPTY)
        return vt;
    // When the library gives no type, the feature flags can still identify these three. VT_EMPTY
    // finally means "unknown", which the element functions replace with the type from the VARIANT
    // at hand.
    if (psa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    if (psa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (psa->fFeatures & FADF_RECORD)
        return VT_RECORD;
    return VT_EMPTY;
}
