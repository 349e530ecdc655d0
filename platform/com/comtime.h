// System time in the Windows shapes: FILETIME (100 ns ticks since 1 January 1601 UTC, from
// CLOCK_REALTIME), SYSTEMTIME, OLE Automation DATE and the local time zone (from TZ).
//
// OLE Automation DATE: days since 30 December 1899 plus the fraction of the day; before that
// day the fraction is subtracted (-1.25 is 29 December 1899 06:00). Valid from 1 January 100
// (-657434.0; its last second is -657434.99999) to 31 December 9999.
#pragma once

#include "platform/com/types.h"

#include <chrono>
#include <cstdint>

struct TIME_ZONE_INFORMATION
{
    LONG Bias; // minutes; UTC = local standard time + Bias
    WCHAR StandardName[32];
    SYSTEMTIME StandardDate; // change to standard time (wYear 0: month, weekday, week 1-5 (5 = last))
    LONG StandardBias;
    WCHAR DaylightName[32];
    SYSTEMTIME DaylightDate;
    LONG DaylightBias;
};

inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;

HRESULT CoFileTimeNow(FILETIME* lpFileTime) noexcept;
void GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime) noexcept;
void GetSystemTime(SYSTEMTIME* lpSystemTime) noexcept;
void GetLocalTime(SYSTEMTIME* lpSystemTime) noexcept;

// FALSE for a FILETIME of 0x8000000000000000 or more.
BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) noexcept;
// FALSE for an invalid field (years 1601 to 30827); wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime) noexcept;
// Both use the offset in force at the given instant (daylight saving time included), so a
// winter timestamp converts with the winter offset even in summer. A local reading skipped by a
// change is taken with the offset before the change (02:30 becomes 03:30 summer time); one that
// occurs twice is taken as the later occurrence.
BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) noexcept;
BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime) noexcept;
// -1, 0 or 1.
LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) noexcept;

// TRUE on success. wMilliseconds and wDayOfWeek are ignored; fields are validated (years 100
// to 9999, 29 February only in leap years).
INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime) noexcept;
// Rounds to the nearest second (wMilliseconds is 0) and fills wDayOfWeek.
INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime) noexcept;

// Bias is the standard-time bias; when the zone has daylight saving time, the change dates
// of the current year are given in the recurring form and the result says which one is in
// force now; TIME_ZONE_ID_UNKNOWN for a zone without daylight saving time.
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* lpTimeZoneInformation) noexcept;

namespace zrl {

inline constexpr std::uint64_t kFileTimeTicksPerSecond = 10'000'000;
// 1 January 1970 00:00 UTC.
inline constexpr std::uint64_t kUnixEpochAsFileTime = 116'444'736'000'000'000;

constexpr std::uint64_t FileTimeToUInt64(const FILETIME& ft) noexcept
{
    return (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

constexpr FILETIME UInt64ToFileTime(std::uint64_t ticks) noexcept
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

// Conversions to and from the system clock (for injectable clocks).
FILETIME ToFileTime(std::chrono::system_clock::time_point tp) noexcept;
std::chrono::system_clock::time_point ToTimePoint(const FILETIME& ft) noexcept;

} // namespace zrl
