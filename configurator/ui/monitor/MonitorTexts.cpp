/*
 * Turns a value, its quality word and its timestamp into cell texts. The quality word is read in
 * three parts: the top two bits give the quality, the top six the substatus, and the low two the
 * limit. For example, 86 gives Uncertain, Engineering Units Exceeded and High Limited. Values go
 * through VariantToDisplayText, which calls itself for array elements and leaves single values to
 * ScalarText.
 */
#include "configurator/ui/monitor/MonitorTexts.h"

#include "configurator/data/Messages.h"
#include "platform/com/comtime.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cstdio>
#include <ctime>

namespace {

// Callers fill %1 and %2 in the order of their argument list. The %ld of 50293 is different:
// VariantToDisplayText replaces it by hand, so a translation has to keep it exactly.
const CMessageEntry kMonitorTexts[] = {
    {50251, "Item ID"},
    {50252, "Value"},
    {50253, "Quality"},
    {50254, "Subquality"},
    {50255, "Limit"},
    {50256, "Timestamp"},
    {50257, "%1 (not available)"},
    {50258, "NA"},
    {50259, "N/A"},
    {50260, "???"},
    {50261, "Can't update monitor state for the %1  '%2'."},
    {50262, "Can't add/remove the %1  '%2' into/from OPC DA group."},
    {50267, "Bad"},
    {50268, "Uncertain"},
    {50269, "Good"},
    {50272, "Non-specific"},
    {50275, "Configuration Error"},
    {50276, "Not Connected"},
    {50277, "Device Failure"},
    {50278, "Sensor Failure"},
    {50279, "Last Known Value"},
    {50280, "Comm Failure"},
    {50281, "Out of Service"},
    {50285, "Last Usable Value"},
    {50286, "Sensor not Accurate"},
    {50287, "Engineering Units Exceeded"},
    {50288, "Sub-normal"},
    {50290, "Local Override"},
    {50292, "Bad timestamp"},
    {50293, "LowerBound = %ld"},
    {50294, "Multidimensional Array"},
    {50295, "Not Limited"},
    {50296, "Low Limited"},
    {50297, "High Limited"},
    {50298, "Constant"},
};
const CMessageTable kMonitorTextTable(kMonitorTexts);

// Booleans become 1 or 0 and strings are put in quotes, a null BSTR giving an empty pair. Other
// types go through VariantChangeType; one it cannot convert gives an empty text.
CString ScalarText(const VARIANT& value)
{
    if (value.vt == VT_BOOL)
        return value.boolVal != 0 ? "1" : "0";
    if (value.vt == VT_BSTR)
        return "\"" + ToUtf8(value.bstrVal != nullptr ? value.bstrVal : u"") + "\"";
    zrl::UniqueVariant text;
    if (SUCCEEDED(VariantChangeType(text.get(), &value, 0, VT_BSTR)) && text->bstrVal != nullptr)
        return ToUtf8(text->bstrVal);
    return CString();
}

} // namespace

namespace monitor {

CString QualityText(WORD quality)
{
    switch (quality & 0xC0) {
    case 0x00:
        return LoadMessage(50267);
    case 0x40:
        return LoadMessage(50268);
    case 0xC0:
        return LoadMessage(50269);
    // The remaining pattern, 0x80, belongs to none of the three qualities.
    default:
        return LoadMessage(50259);
    }
}

CString SubstatusText(WORD quality)
{
    static const struct
    {
        WORD status;
        UINT id;
    } kTexts[] = {
        {4, 50275},  {8, 50276},  {12, 50277}, {16, 50278}, {20, 50279}, {24, 50280},
        {28, 50281}, {68, 50285}, {80, 50286}, {84, 50287}, {88, 50288}, {216, 50290},
    };
    // The limit bits are masked off before the comparison, so 84 to 87 all match entry 84. Without
    // a match, a word whose four substatus bits are zero, such as 0, 64 or 192, is Non-specific;
    // any other, such as 32, is N/A.
    for (const auto& entry : kTexts)
        if ((quality & 0xFC) == entry.status)
            return LoadMessage(entry.id);
    return LoadMessage((quality & 0x3C) == 0 ? 50272 : 50259);
}

CString LimitText(WORD quality)
{
    static const UINT kIds[] = {50295, 50296, 50297, 50298};
    // The mask keeps the index within the four entries.
    return LoadMessage(kIds[quality & 3]);
}

CString FormatTimestamp(const FILETIME& timestamp)
{
    FILETIME local{};
    SYSTEMTIME parts{};
    if (!FileTimeToLocalFileTime(&timestamp, &local) || !FileTimeToSystemTime(&local, &parts))
        return LoadMessage(50292);
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
    // months from 1.
    tm.tm_year = parts.wYear - 1900;
    tm.tm_mon = parts.wMonth - 1;
    tm.tm_mday = parts.wDay;
    tm.tm_hour = parts.wHour;
    tm.tm_min = parts.wMinute;
    tm.tm_sec = parts.wSecond;
    tm.tm_wday = parts.wDayOfWeek;
    char text[96];
    // The locale's own date form, as the user reads dates elsewhere on the desktop.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-y2k"
#endif
    const std::size_t length = std::strftime(text, sizeof text, "%x %H:%M:%S.", &tm);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    // strftime returns 0 when the text does not fit, and the buffer's content is then undefined.
    if (length == 0)
        return LoadMessage(50292);
    char millis[8];
    // strftime has no milliseconds, so they follow the format's closing dot, padded to three
    // digits: 7 becomes 007.
    std::snprintf(millis, sizeof millis, "%03d", static_cast<int>(parts.wMilliseconds));
    return CString(text, length) + millis;
}

bool IsValueShown(WORD quality)
{
    // 0x14 is the Last Known Value substatus, 20, so 20 to 23 are shown whatever their limit bits,
    // while 24 is not.
    return (quality & 0xC0) != 0 || (quality & 0xFC) == 0x14;
}

CString VarTypeName(VARTYPE vt)
{
    static const char* const kNames[] = {
        "VT_EMPTY", "VT_NULL",     "VT_I2",    "VT_I4",   "VT_R4",      "VT_R8",      "VT_CY",      "VT_DATE",
        "VT_BSTR",  "VT_DISPATCH", "VT_ERROR", "VT_BOOL", "VT_VARIANT", "VT_UNKNOWN", "VT_DECIMAL", nullptr,
        "VT_I1",    "VT_UI1",      "VT_UI2",   "VT_UI4",  nullptr,      nullptr,      "VT_INT",     "VT_UINT",
    };
    // The mask drops the array and by-reference flags. Only the array flag comes back in the name,
    // so 0x2003 gives "VT_ARRAY | VT_I4". A type without a name, such as 20, is shown as its
    // number.
    const unsigned base = vt & 0xFFFu;
    CString name;
    if (base < std::size(kNames) && kNames[base] != nullptr)
        name = kNames[base];
    else
        name = std::to_string(base);
    return (vt & VT_ARRAY) != 0 ? "VT_ARRAY | " + name : name;
}

// A one-dimensional array is listed in brackets, and a lower bound other than 0 is added behind:
// the numbers 1 and 2 from index 1 on give "[ 1; 2 ] LowerBound = 1" with the English texts. A
// null array gives an empty text.
CString VariantToDisplayText(const VARIANT& value)
{
    if ((value.vt & VT_ARRAY) == 0)
        return ScalarText(value);
    SAFEARRAY* array =
        (value.vt & VT_BYREF) != 0 ? (value.pparray != nullptr ? *value.pparray : nullptr) : value.parray;
    if (array == nullptr)
        return {};
    if (SafeArrayGetDim(array) != 1)
        return LoadMessage(50294);
    LONG lower = 0;
    // These starting bounds describe an empty array, so the loop does nothing if the bounds cannot
    // be read.
    LONG upper = -1;
    SafeArrayGetLBound(array, 1, &lower);
    SafeArrayGetUBound(array, 1, &upper);
    const auto elementType = static_cast<VARTYPE>(value.vt & ~(VT_ARRAY | VT_BYREF));
    CString out = "[ ";
    for (LONG i = lower; i <= upper; ++i) {
        if (i != lower)
            out += "; ";
        zrl::UniqueVariant element;
        // Elements of a VARIANT array carry their own types and may be arrays themselves, which
        // the recursive call below handles.
        if (elementType == VT_VARIANT) {
            SafeArrayGetElement(array, &i, element.get());
        } else {
            element->vt = elementType;
            if (FAILED(SafeArrayGetElement(array, &i, &element->lVal)))
                element->vt = VT_EMPTY;
        }
        out += VariantToDisplayText(*element);
    }
    out += " ]";
    if (lower != 0) {
        CString bound = LoadMessage(50293);
        if (const auto at = bound.find("%ld"); at != CString::npos)
            bound.replace(at, 3, std::to_string(lower));
        out += " " + bound;
    }
    return out;
}

CString ValueCellText(const VARIANT& value)
{
    return VariantToDisplayText(value) + " (" + VarTypeName(value.vt) + ")";
}

} // namespace monitor
