/*
 * Converts between FILETIME, SYSTEMTIME, variant dates, local time and the C++ system clock, and
 * reports the time zone's rules. Calendar work goes through a day count from 1970-01-01, made by
 * DaysFromCivil and undone by CivilFromDays, and FILETIME values through signed 64-bit ticks of
 * 100 ns from 1601. Local offsets come from the C library by way of LocalStateAt.
 * GetTimeZoneInformation finds the year's changes of offset by walking it day by day, and keeps
 * the last answer in a cache behind a lock.
 */
#include "platform/com/comtime.h"

#include "platform/base/critical_section.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * kSecondsPerDay;
constexpr std::int64_t kUnixEpochSeconds = 11'644'473'600; // 1601-01-01 to 1970-01-01

// Days from 1970-01-01 to the given proleptic Gregorian date (the well-known era algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) noexcept
{
    // Years are counted from March here, so the leap day falls at the end of a year and the month
    // lengths follow one formula. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe
    // 135080, and 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate
{
    std::int64_t year;
    unsigned month;
    unsigned day;
};

constexpr CivilDate CivilFromDays(std::int64_t z) noexcept
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The three corrections take out the leap days, so that dividing by 365 gives the year: day 0
    // has doe 135080, which becomes 134991 and yields yoe 369. The last one keeps the final day of
    // an era, a 29 February, in year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kFileTimeEpochDays = DaysFromCivil(1601, 1, 1);
constexpr std::int64_t kVariantEpochDays = DaysFromCivil(1899, 12, 30);
static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(-kFileTimeEpochDays * kSecondsPerDay == kUnixEpochSeconds);

constexpr bool IsLeapYear(unsigned y) noexcept
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

constexpr unsigned DaysInMonth(unsigned y, unsigned m) noexcept
{
    constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Sunday = 0, as in SYSTEMTIME.
constexpr WORD DayOfWeek(std::int64_t daysSince1970) noexcept
{
    const std::int64_t wd = (daysSince1970 + 4) % 7; // 1970-01-01 was a Thursday
    // The remainder can be negative for early days: day -5 gives -1, which becomes 6, Saturday.
    return static_cast<WORD>(wd < 0 ? wd + 7 : wd);
}

bool ValidDate(const SYSTEMTIME& st, unsigned minYear, unsigned maxYear) noexcept
{
    // The month is tested before the day because DaysInMonth uses it as an array index. wDayOfWeek
    // is not looked at, so a wrong weekday does not fail.
    return st.wYear >= minYear && st.wYear <= maxYear && st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 &&
           st.wDay <= DaysInMonth(st.wYear, st.wMonth);
}

bool ValidTimeOfDay(const SYSTEMTIME& st) noexcept
{
    return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60;
}

std::int64_t NowTicks() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<std::int64_t>(ts.tv_sec) + kUnixEpochSeconds) * kTicksPerSecond + ts.tv_nsec / 100;
}

// Floor division for the tick-to-second step of times before 1970.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) noexcept
{
    const std::int64_t q = a / b;
    // C++ division rounds towards zero: -1 / 86400 is 0, but the second before 1970 belongs to day
    // -1.
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct LocalState
{
    long gmtoff;
    bool dst;
    char zone[16];
};

std::optional<LocalState> LocalStateAt(std::int64_t unixSeconds) noexcept
{
    const auto t = static_cast<time_t>(unixSeconds);
    tm parts{};
    if (localtime_r(&t, &parts) == nullptr)
        return std::nullopt;
    LocalState s{parts.tm_gmtoff, parts.tm_isdst > 0, {}};
    // Copies at most 15 bytes into a zeroed array, so the name stays terminated whatever its
    // length.
    if (parts.tm_zone != nullptr)
        std::strncpy(s.zone, parts.tm_zone, sizeof(s.zone) - 1);
    return s;
}

void CopyName(WCHAR (&target)[32], const char* name) noexcept
{
    std::size_t i = 0;
    for (; i < 31 && name[i] != 0; ++i)
        target[i] = static_cast<unsigned char>(name[i]);
    target[i] = 0;
}

// The local wall-clock reading just before a change of offset, in the recurring form of
// TIME_ZONE_INFORMATION.
SYSTEMTIME RecurringChangeDate(std::int64_t changeUnixSeconds, long offsetBefore) noexcept
{
    const std::int64_t local = changeUnixSeconds + offsetBefore;
    const std::int64_t days = FloorDiv(local, kSecondsPerDay);
    const std::int64_t secs = local - days * kSecondsPerDay;
    const CivilDate date = CivilFromDays(days);
    SYSTEMTIME st{};
    // Year 0 marks a rule that recurs: wDay is then the week of the month in which wDayOfWeek
    // falls, not a date.
    st.wYear = 0;
    st.wMonth = static_cast<WORD>(date.month);
    st.wDayOfWeek = DayOfWeek(days);
    const unsigned monthDays = DaysInMonth(static_cast<unsigned>(date.year), date.month);
    // A day with no same weekday after it in the month becomes 5, meaning the last one. 10 March
    // gives 9 / 7 + 1 = 2, the second; 31 March gives 5.
    st.wDay = static_cast<WORD>(date.day + 7 > monthDays ? 5 : (date.day - 1) / 7 + 1);
    st.wHour = static_cast<WORD>(secs / 3600);
    st.wMinute = static_cast<WORD>(secs / 60 % 60);
    st.wSecond = static_cast<WORD>(secs % 60);
    return st;
}

bool SameState(const LocalState& a, const LocalState& b) noexcept
{
    return a.gmtoff == b.gmtoff && a.dst == b.dst;
}

// First second at which the state differs from the one at `lo` (lo < hi, states differ).
std::int64_t FindChange(std::int64_t lo, std::int64_t hi, const LocalState& atLo) noexcept
{
    // Keeps atLo's state at lo and a different one at hi until they are neighbours; a day's span
    // takes about 17 halvings. A time the C library cannot convert counts as changed.
    while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        const auto s = LocalStateAt(mid);
        if (s && SameState(*s, atLo))
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The ticks of a FILETIME below 0x8000000000000000.
bool ReadTicks(const FILETIME* ft, std::int64_t& ticks) noexcept
{
    if (ft == nullptr)
        return false;
    const std::uint64_t raw = zrl::FileTimeToUInt64(*ft);
    if (raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    ticks = static_cast<std::int64_t>(raw);
    return true;
}

BOOL WriteTicks(std::int64_t ticks, FILETIME* ft) noexcept
{
    // A local shift can take a time near 1601 below zero, which these ticks cannot express; the
    // target is then left unchanged.
    if (ticks < 0)
        return FALSE;
    *ft = zrl::UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
    return TRUE;
}

} // namespace

namespace zrl {

FILETIME ToFileTime(std::chrono::system_clock::time_point tp) noexcept
{
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const std::int64_t ticks =
        std::chrono::duration_cast<Ticks>(tp.time_since_epoch()).count() + kUnixEpochSeconds * kTicksPerSecond;
    // Times before 1601 become 0, the earliest FILETIME, rather than wrapping to a huge value.
    return UInt64ToFileTime(static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks));
}

std::chrono::system_clock::time_point ToTimePoint(const FILETIME& ft) noexcept
{
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks =
        static_cast<std::int64_t>(FileTimeToUInt64(ft) & 0x7FFFFFFFFFFFFFFFull) - kUnixEpochSeconds * kTicksPerSecond;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks(ticks)));
}

} // namespace zrl

HRESULT CoFileTimeNow(FILETIME* lpFileTime) noexcept
{
    if (lpFileTime == nullptr)
        return E_INVALIDARG;
    GetSystemTimeAsFileTime(lpFileTime);
    return S_OK;
}

void GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime) noexcept
{
    *lpSystemTimeAsFileTime = zrl::UInt64ToFileTime(static_cast<std::uint64_t>(NowTicks()));
}

void GetSystemTime(SYSTEMTIME* lpSystemTime) noexcept
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, lpSystemTime);
}

void GetLocalTime(SYSTEMTIME* lpSystemTime) noexcept
{
    FILETIME now;
    FILETIME local;
    GetSystemTimeAsFileTime(&now);
    // When the zone cannot be read, or the shifted time would not fit, the result is UTC.
    if (!FileTimeToLocalFileTime(&now, &local))
        local = now;
    FileTimeToSystemTime(&local, lpSystemTime);
}

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) noexcept
{
    std::int64_t ticks = 0;
    if (lpSystemTime == nullptr || !ReadTicks(lpFileTime, ticks))
        return FALSE;
    const std::int64_t days = ticks / kTicksPerDay + kFileTimeEpochDays;
    const std::int64_t rest = ticks % kTicksPerDay;
    const CivilDate date = CivilFromDays(days);
    lpSystemTime->wYear = static_cast<WORD>(date.year);
    lpSystemTime->wMonth = static_cast<WORD>(date.month);
    lpSystemTime->wDay = static_cast<WORD>(date.day);
    lpSystemTime->wDayOfWeek = DayOfWeek(days);
    const std::int64_t secs = rest / kTicksPerSecond;
    lpSystemTime->wHour = static_cast<WORD>(secs / 3600);
    lpSystemTime->wMinute = static_cast<WORD>(secs / 60 % 60);
    lpSystemTime->wSecond = static_cast<WORD>(secs % 60);
    // 10,000 ticks make a millisecond; what is finer is dropped, so a round trip through
    // SYSTEMTIME can lose up to 9,999 ticks.
    lpSystemTime->wMilliseconds = static_cast<WORD>(rest % kTicksPerSecond / 10'000);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime) noexcept
{
    if (lpSystemTime == nullptr || lpFileTime == nullptr)
        return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    // The lower year keeps the ticks from going negative, and the upper one is the last whole year
    // that fits signed 64 bits, so ReadTicks can read the result back.
    if (!ValidDate(st, 1601, 30827) || !ValidTimeOfDay(st) || st.wMilliseconds > 999)
        return FALSE;
    const std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kFileTimeEpochDays;
    const std::int64_t secs = days * kSecondsPerDay + st.wHour * 3600 + st.wMinute * 60 + st.wSecond;
    const std::int64_t ticks = secs * kTicksPerSecond + st.wMilliseconds * std::int64_t{10'000};
    *lpFileTime = zrl::UInt64ToFileTime(static_cast<std::uint64_t>(ticks));
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* lpFileTime, FILETIME* lpLocalFileTime) noexcept
{
    std::int64_t ticks = 0;
    if (lpLocalFileTime == nullptr || !ReadTicks(lpFileTime, ticks))
        return FALSE;
    // Uses the offset in force at the given time, not today's, so a July time gets its summer
    // offset even when converted in January.
    const auto state = LocalStateAt(ticks / kTicksPerSecond - kUnixEpochSeconds);
    if (!state)
        return FALSE;
    const std::int64_t local = ticks + static_cast<std::int64_t>(state->gmtoff) * kTicksPerSecond;
    return WriteTicks(local, lpLocalFileTime);
}

BOOL LocalFileTimeToFileTime(const FILETIME* lpLocalFileTime, FILETIME* lpFileTime) noexcept
{
    std::int64_t ticks = 0;
    if (lpFileTime == nullptr || !ReadTicks(lpLocalFileTime, ticks))
        return FALSE;
    const std::int64_t localSeconds = ticks / kTicksPerSecond - kUnixEpochSeconds;
    // Guess with the offset at the reading taken as UTC, then use the offset at that guess.
    const auto first = LocalStateAt(localSeconds);
    if (!first)
        return FALSE;
    // With clocks going from UTC-5 to UTC-4 at 07:00 UTC, a reading of 03:30 that day first gets
    // -5 hours, which puts the guess at 08:30 UTC, after the change. The second offset is then -4
    // hours and the answer 07:30 UTC.
    const auto second = LocalStateAt(localSeconds - first->gmtoff);
    if (!second)
        return FALSE;
    const std::int64_t utc = ticks - static_cast<std::int64_t>(second->gmtoff) * kTicksPerSecond;
    return WriteTicks(utc, lpFileTime);
}

LONG CompareFileTime(const FILETIME* lpFileTime1, const FILETIME* lpFileTime2) noexcept
{
    const std::uint64_t a = zrl::FileTimeToUInt64(*lpFileTime1);
    const std::uint64_t b = zrl::FileTimeToUInt64(*lpFileTime2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

INT SystemTimeToVariantTime(const SYSTEMTIME* lpSystemTime, DOUBLE* pvtime) noexcept
{
    if (lpSystemTime == nullptr || pvtime == nullptr)
        return FALSE;
    const SYSTEMTIME& st = *lpSystemTime;
    if (!ValidDate(st, 100, 9999) || !ValidTimeOfDay(st))
        return FALSE;
    const auto days = static_cast<double>(DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kVariantEpochDays);
    // The fraction is the time of day and counts away from zero: 06:00 on 29 December 1899 is day
    // -1 and gives -1.25, not -0.75. Milliseconds are ignored.
    const double fraction = (st.wHour * 3600.0 + st.wMinute * 60.0 + st.wSecond) / 86400.0;
    *pvtime = days >= 0 ? days + fraction : days - fraction;
    return TRUE;
}

INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* lpSystemTime) noexcept
{
    // Before 30 December 1899 the time of day counts downwards: 1 January 100 23:59 is -657434.999.
    constexpr double kBefore = -657435.0; // 31 December 99
    constexpr double kEnd = 2958466.0;    // 1 January 10000
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (lpSystemTime == nullptr || !(vtime > kBefore && vtime < kEnd))
        return FALSE;
    // Truncation recovers the day on both sides of zero: -1.25 gives day -1 and 0.25 of a day,
    // 21600 seconds.
    auto days = static_cast<std::int64_t>(std::trunc(vtime));
    auto secs = static_cast<std::int64_t>(std::llround(std::fabs(vtime - static_cast<double>(days)) * 86400.0));
    // Rounding to whole seconds can reach a full day: 1.999999 gives 86400 and becomes day 2 at
    // 00:00. Day 2958465 is 31 December 9999, where moving on would leave the range.
    if (secs >= kSecondsPerDay) {
        if (days == static_cast<std::int64_t>(kEnd) - 1) {
            secs = kSecondsPerDay - 1; // stay inside 9999
        } else {
            ++days;
            secs -= kSecondsPerDay;
        }
    }
    const std::int64_t unixDays = days + kVariantEpochDays;
    const CivilDate date = CivilFromDays(unixDays);
    lpSystemTime->wYear = static_cast<WORD>(date.year);
    lpSystemTime->wMonth = static_cast<WORD>(date.month);
    lpSystemTime->wDay = static_cast<WORD>(date.day);
    lpSystemTime->wDayOfWeek = DayOfWeek(unixDays);
    lpSystemTime->wHour = static_cast<WORD>(secs / 3600);
    lpSystemTime->wMinute = static_cast<WORD>(secs / 60 % 60);
    lpSystemTime->wSecond = static_cast<WORD>(secs % 60);
    lpSystemTime->wMilliseconds = 0;
    return TRUE;
}

namespace {

// The zone's rules for one calendar year: a walk through the year, so worth keeping.
struct ZoneYear
{
    TIME_ZONE_INFORMATION tzi{};
    bool hasDaylight = false;
};

// What tells one zone set-up from another after tzset(): the TZ variable, the names and
// offsets that tzset() derived (they change when /etc/localtime is replaced), and the year.
struct ZoneKey
{
    std::string tz;
    // Keeps an unset TZ apart from one set to an empty string, which look alike in tz.
    bool tzSet = false;
    std::string standardName;
    std::string daylightName;
    long timezoneSeconds = 0;
    int daylight = 0;
    std::int64_t year = 0;

    bool operator==(const ZoneKey&) const = default;
};

std::optional<ZoneYear> WalkZoneYear(std::int64_t year) noexcept
{
    const std::int64_t yearStart = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
    const std::int64_t yearEnd = DaysFromCivil(year + 1, 1, 1) * kSecondsPerDay;

    // Walk the year a day at a time; offsets never change twice within a day.
    std::optional<LocalState> standard;
    std::optional<LocalState> summer;
    std::optional<SYSTEMTIME> toStandard;
    std::optional<SYSTEMTIME> toDaylight;
    auto previous = LocalStateAt(yearStart);
    if (!previous)
        return std::nullopt;
    std::int64_t previousTime = yearStart;
    for (std::int64_t t = yearStart;; t += kSecondsPerDay) {
        const std::int64_t sampleTime = t < yearEnd ? t : yearEnd;
        const auto s = LocalStateAt(sampleTime);
        if (!s)
            return std::nullopt;
        if (s->dst && !summer)
            summer = s;
        else if (!s->dst && !standard)
            standard = s;
        if (!SameState(*s, *previous)) {
            const std::int64_t change = FindChange(previousTime, sampleTime, *previous);
            // The offset before the change gives the reading the clocks reach as it happens: 07:00
            // UTC at UTC-5 is 02:00.
            const SYSTEMTIME when = RecurringChangeDate(change, previous->gmtoff);
            const auto after = LocalStateAt(change);
            if (after && after->dst && !toDaylight)
                toDaylight = when;
            else if (after && !after->dst && !toStandard)
                toStandard = when;
        }
        previous = s;
        previousTime = sampleTime;
        if (sampleTime == yearEnd)
            break;
    }

    ZoneYear result;
    TIME_ZONE_INFORMATION& tzi = result.tzi;
    // timezone counts seconds west of UTC and gmtoff seconds east, hence the sign.
    const long standardOffset = standard ? standard->gmtoff : -timezone;
    // Bias is what is added to local time to get UTC, in minutes: an offset of 3600 gives -60.
    tzi.Bias = static_cast<LONG>(-standardOffset / 60);
    tzi.StandardBias = 0;
    CopyName(tzi.StandardName, standard ? standard->zone : tzname[0]);
    // Without both states and a change in each direction there is no yearly rule to report, so the
    // dates and DaylightBias stay zero and hasDaylight false.
    if (!summer || !standard || !toDaylight || !toStandard) {
        CopyName(tzi.DaylightName, standard ? standard->zone : tzname[0]);
        return result;
    }
    CopyName(tzi.DaylightName, summer->zone);
    tzi.DaylightBias = static_cast<LONG>(-(summer->gmtoff - standardOffset) / 60);
    tzi.StandardDate = *toStandard;
    tzi.DaylightDate = *toDaylight;
    result.hasDaylight = true;
    return result;
}

CRITICAL_SECTION g_zoneCacheLock;
std::optional<std::pair<ZoneKey, ZoneYear>> g_zoneCache ZRL_GUARDED_BY(g_zoneCacheLock);

} // namespace

DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* tzi) noexcept
{
    if (tzi == nullptr)
        return TIME_ZONE_ID_INVALID;
    // Must come before the zone is read: it makes the C library take in the present TZ and sets
    // tzname, timezone and daylight, which go into the key.
    tzset();
    *tzi = TIME_ZONE_INFORMATION{};

    const std::int64_t now = NowTicks() / kTicksPerSecond - kUnixEpochSeconds;
    const auto current = LocalStateAt(now);
    if (!current)
        return TIME_ZONE_ID_INVALID;
    // The local date picks the year, which near New Year can differ from the UTC one.
    const CivilDate today = CivilFromDays(FloorDiv(now + current->gmtoff, kSecondsPerDay));

    std::optional<ZoneYear> year;
    try {
        ZoneKey key;
        if (const char* tz = std::getenv("TZ")) {
            key.tz = tz;
            key.tzSet = true;
        }
        key.standardName = tzname[0] != nullptr ? tzname[0] : "";
        key.daylightName = tzname[1] != nullptr ? tzname[1] : "";
        key.timezoneSeconds = timezone;
        key.daylight = daylight;
        key.year = today.year;

        // Held during the walk too, so callers arriving together wait for one result instead of
        // each walking the year.
        zrl::CriticalSectionLock lock(g_zoneCacheLock);
        if (!g_zoneCache || !(g_zoneCache->first == key)) {
            year = WalkZoneYear(today.year);
            // A failed walk is not stored, so the next call tries again.
            if (year)
                g_zoneCache.emplace(std::move(key), *year);
        } else {
            year = g_zoneCache->second;
        }
    } catch (const std::bad_alloc&) {
        year = WalkZoneYear(today.year); // uncached, still right
    }
    if (!year)
        return TIME_ZONE_ID_INVALID;
    *tzi = year->tzi;
    if (!year->hasDaylight)
        return TIME_ZONE_ID_UNKNOWN;
    // The rules may come from the cache, but the present state was read anew above, so a change of
    // season needs no fresh walk.
    return current->dst ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}
