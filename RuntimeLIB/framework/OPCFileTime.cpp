/*
 * Compares FILETIME values, turns calendar fields and UTC file times into OLE Automation dates,
 * and reads the COM clock. The ordering functions join both halves into one 64-bit number first.
 * FileTimeToLocalDate goes through local time and SYSTEMTIME fields to SystemTimeToDate, which
 * checks the fields, counts days with DaysFromCivil and joins the time of day as a fraction.
 */
#include "RuntimeLIB/framework/OPCFileTime.h"

#include "platform/com/comtime.h"

namespace {

// ---- Calendar -----------------------------------------------------------------------------

bool IsLeapYear(unsigned year) noexcept
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table; SystemTimeToDate tests it before it calls
// this.
unsigned DaysInMonth(unsigned year, unsigned month) noexcept
{
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1 January 1970 in the proleptic Gregorian calendar.
long long DaysFromCivil(long long y, unsigned m, unsigned d) noexcept
{
    // Years run from March here, so a leap day falls at the year's end, and January and February
    // belong to the year before. For 30 December 1899: era 4, yoe 299, doy 304, doe 109511, so 4 *
    // 146097 + 109511 - 719468 gives -25569.
    y -= m <= 2 ? 1 : 0;
    // Division truncates toward zero, so a negative year is shifted by 399 to round down; yoe then
    // stays within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// 30 December 1899, the OLE Automation epoch, counted from 1 January 1970.
constexpr long long kOleEpochFromUnix = -25569;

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

bool IsFileTimeSet(const FILETIME& a) noexcept
{
    return FileTimeNotEqual(a, kZeroFileTime);
}

// ---- Dates --------------------------------------------------------------------------------

BOOL SystemTimeToDate(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second, DATE* date) noexcept
{
    if (date == nullptr || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return FALSE;
    const long long days = DaysFromCivil(year, month, day) - kOleEpochFromUnix;
    // 1 January 1970 12:00 gives 25569 days and the fraction 0.5, so the date 25569.5.
    const double fraction = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
    // Before the epoch the fraction counts away from zero: -1.25 is 29 December 1899 06:00.
    *date = days < 0 ? static_cast<double>(days) - fraction : static_cast<double>(days) + fraction;
    return TRUE;
}

BOOL FileTimeToLocalDate(const FILETIME& fileTime, DATE* date) noexcept
{
    FILETIME local{};
    SYSTEMTIME st{};
    if (!FileTimeToLocalFileTime(&fileTime, &local) || !FileTimeToSystemTime(&local, &st))
        return FALSE;
    return SystemTimeToDate(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, date);
}

// ---- The server's clock -------------------------------------------------------------------

void GetCurrentFileTime(FILETIME* now) noexcept
{
    CoFileTimeNow(now);
}

FILETIME GetCurrentFileTime() noexcept
{
    FILETIME now{};
    CoFileTimeNow(&now);
    return now;
}
