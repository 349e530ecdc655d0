/*
 * Checks conversions between FILETIME, SYSTEMTIME and variant dates, then local time, time zone
 * rules and clock readings. Calendar results are compared as text that includes the weekday, while
 * tick counts are compared as 64-bit integers. Known dates and range limits come first in the
 * calendar tests, followed by round trips over a wide range. The zone tests change the TZ variable
 * of the whole process through a scope object, so they must not run beside other threads that use
 * local time.
 */
#include "platform/com/comtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// Sets TZ for the scope and restores it.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char* tz)
    {
        // The old value is copied into a string, since the pointer from getenv may become invalid
        // once setenv runs.
        if (const char* old = std::getenv("TZ")) {
            m_had = true;
            m_saved = old;
        }
        setenv("TZ", tz, 1);
        // The C library keeps its own parsed copy of TZ, and localtime_r need not refresh it, so
        // tzset is called after each change.
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An unset TZ and an empty one are different states; the flag lets the destructor bring
        // back the right one.
        if (m_had)
            setenv("TZ", m_saved.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // A copy would restore the environment a second time, possibly in the middle of another scope.
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool m_had = false;
    std::string m_saved;
};

// POSIX offsets count westward, so CET-1 is one hour ahead of UTC. Summer time runs from the last
// Sunday in March at 02:00, the default hour, to the last Sunday in October at 03:00.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// The weekday is left at 0. Tests that compare output fill it in separately.
SYSTEMTIME St(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0)
{
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

// Comparing text checks every field at once and makes a failure readable.
std::string Show(const SYSTEMTIME& st)
{
    return std::to_string(st.wYear) + "-" + std::to_string(st.wMonth) + "-" + std::to_string(st.wDay) + " " +
           std::to_string(st.wHour) + ":" + std::to_string(st.wMinute) + ":" + std::to_string(st.wSecond) + "." +
           std::to_string(st.wMilliseconds) + " dow " + std::to_string(st.wDayOfWeek);
}

std::uint64_t Ticks(const SYSTEMTIME& st)
{
    FILETIME ft{};
    EXPECT_TRUE(SystemTimeToFileTime(&st, &ft)) << Show(st);
    return zrl::FileTimeToUInt64(ft);
}

// FILETIME counts in units of 100 ns, so an hour is 3600 x 10,000,000 = 36,000,000,000 ticks.
constexpr std::uint64_t kHour = 3600 * zrl::kFileTimeTicksPerSecond;

TEST(ComTime, FileTimeCalendar)
{
    struct Known
    {
        std::uint64_t ticks;
        SYSTEMTIME st;
        WORD dayOfWeek;
    };
    // The third row carries 1.2345678 seconds and is cut to 1 s 234 ms, not rounded. The last row
    // is the largest tick count with a clear top bit.
    for (const Known& k : {Known{0, St(1601, 1, 1), 1}, Known{zrl::kUnixEpochAsFileTime, St(1970, 1, 1), 4},
                           Known{zrl::kUnixEpochAsFileTime + 12'345'678, St(1970, 1, 1, 0, 0, 1, 234), 4},
                           Known{0x7FFFFFFFFFFFFFFFull, St(30828, 9, 14, 2, 48, 5, 477), 4}}) {
        SYSTEMTIME st{};
        const FILETIME ft = zrl::UInt64ToFileTime(k.ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
        SYSTEMTIME expected = k.st;
        expected.wDayOfWeek = k.dayOfWeek;
        EXPECT_EQ(Show(st), Show(expected));
    }
    // One tick beyond the last row above sets the top bit, and the conversion has to refuse it.
    FILETIME tooLate = zrl::UInt64ToFileTime(0x8000000000000000ull);
    SYSTEMTIME st{};
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &st));

    EXPECT_EQ(Ticks(St(1601, 1, 1)), 0u);
    // 10,000 ticks are one millisecond, so the last millisecond of 29 February 2000 runs straight
    // into 1 March.
    EXPECT_EQ(Ticks(St(2000, 2, 29, 23, 59, 59, 999)) + 10'000, Ticks(St(2000, 3, 1)));
    FILETIME ft{};
    // 1600 lies before the FILETIME epoch. 1900 was not a leap year although 2000 was, as a
    // century year needs to be divisible by 400. The other rows push one field just past its
    // range.
    for (const SYSTEMTIME& bad :
         {St(1600, 12, 31), St(1900, 2, 29), St(2001, 2, 29), St(2000, 4, 31), St(2000, 0, 1), St(2000, 1, 0),
          St(2000, 1, 1, 24), St(2000, 1, 1, 0, 60), St(2000, 1, 1, 0, 0, 60), St(2000, 1, 1, 0, 0, 0, 1000)})
        EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft)) << Show(bad);

    // Round trips across the whole range, to the millisecond.
    std::uint64_t x = 88172645463325252ull;
    for (int i = 0; i < 2000; ++i) {
        // A xorshift generator with a fixed seed gives the same values on each run, so a failure
        // can be repeated. The seed must not be 0, which would stay 0 for ever.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The mask keeps the value in the accepted range. Rounding down to 10,000 ticks removes
        // what SYSTEMTIME cannot hold, so the way back can be exact.
        const std::uint64_t ticks = (x & 0x7FFFFFFFFFFFFFFFull) / 10'000 * 10'000;
        const FILETIME in = zrl::UInt64ToFileTime(ticks);
        ASSERT_TRUE(FileTimeToSystemTime(&in, &st));
        // Reading ticks can reach the year 30828, but the way back is documented only up to 30827.
        if (st.wYear > 30827)
            continue;
        EXPECT_EQ(Ticks(st), ticks) << Show(st);
    }
}

TEST(ComTime, VariantTimeKnownDates)
{
    struct Known
    {
        SYSTEMTIME st;
        double date;
    };
    // The whole part counts days from 30 December 1899, and the fraction is the time of day even
    // when the number is negative: -1.25 is one day earlier at 06:00, not a day and a quarter
    // earlier. Milliseconds are dropped, so 999 ms leave 36526.0 unchanged.
    for (const Known& k :
         {Known{St(1899, 12, 30), 0.0}, Known{St(1899, 12, 31, 12), 1.5}, Known{St(1899, 12, 29, 6), -1.25},
          Known{St(2000, 1, 1), 36526.0}, Known{St(2000, 2, 29), 36585.0}, Known{St(100, 1, 1), -657434.0},
          Known{St(9999, 12, 31), 2958465.0}, Known{St(2000, 1, 1, 0, 0, 0, 999), 36526.0}}) {
        // Starting at -1 makes the row expecting 0.0 prove that the result was written.
        double date = -1;
        ASSERT_TRUE(SystemTimeToVariantTime(&k.st, &date)) << Show(k.st);
        EXPECT_EQ(date, k.date) << Show(k.st);
    }
    double date = 0;
    // Variant dates cover the years 100 to 9999, so 99 and 10000 fall just outside.
    for (const SYSTEMTIME& bad : {St(1900, 2, 29), St(2000, 13, 1), St(99, 12, 31), St(10000, 1, 1), St(2000, 1, 1, 24),
                                  St(2000, 4, 31), St(2000, 1, 0)})
        EXPECT_FALSE(SystemTimeToVariantTime(&bad, &date)) << Show(bad);

    struct Back
    {
        double date;
        SYSTEMTIME st;
        WORD dayOfWeek;
    };
    const double second = 1.0 / 86400;
    // Times go to the nearest second: 0.49 s falls to 0, 0.51 s rises to 1, and 0.2 s before
    // midnight becomes the next day. The last row is under a millisecond from the year 10000, so
    // it has to stay at 23:59:59. -0.5 names noon on day 0, just as 0.5 would.
    for (const Back& b :
         {Back{1.5, St(1899, 12, 31, 12), 0}, Back{-1.25, St(1899, 12, 29, 6), 5}, Back{-0.5, St(1899, 12, 30, 12), 6},
          Back{36526 + 0.49 * second, St(2000, 1, 1), 6}, Back{36526 + 0.51 * second, St(2000, 1, 1, 0, 0, 1), 6},
          Back{36526 - 0.2 * second, St(2000, 1, 1), 6}, Back{2958465.99999999, St(9999, 12, 31, 23, 59, 59), 5}}) {
        SYSTEMTIME st{};
        ASSERT_TRUE(VariantTimeToSystemTime(b.date, &st)) << b.date;
        SYSTEMTIME expected = b.st;
        expected.wDayOfWeek = b.dayOfWeek;
        EXPECT_EQ(Show(st), Show(expected)) << b.date;
    }
    SYSTEMTIME st{};
    // Each of the two numbers is one full day outside the range, whose ends are -657434 and
    // 2958465.
    EXPECT_FALSE(VariantTimeToSystemTime(-657435.0, &st));
    EXPECT_FALSE(VariantTimeToSystemTime(2958466.0, &st));
    // NaN fails every ordered comparison, so a range test has to be written with that in mind to
    // reject it.
    EXPECT_FALSE(VariantTimeToSystemTime(std::nan(""), &st));

    // The step samples about 3600 days on both sides of day 0, where the sign of the fraction
    // changes its handling.
    for (double day = -657434; day <= 2958465; day += 997) {
        for (const auto& time : {St(1, 1, 1, 0, 0, 0), St(1, 1, 1, 6, 30, 15), St(1, 1, 1, 23, 59, 59)}) {
            SYSTEMTIME when{};
            // The date comes from the day number; only the hour, minute and second are taken from
            // the row.
            ASSERT_TRUE(VariantTimeToSystemTime(day, &when));
            when.wHour = time.wHour;
            when.wMinute = time.wMinute;
            when.wSecond = time.wSecond;
            double value = 0;
            ASSERT_TRUE(SystemTimeToVariantTime(&when, &value));
            SYSTEMTIME back{};
            ASSERT_TRUE(VariantTimeToSystemTime(value, &back));
            EXPECT_EQ(Show(back), Show(when));
        }
    }
}

TEST(ComTime, LocalTimeFollowsTheZoneAtThatInstant)
{
    const std::uint64_t winter = Ticks(St(2024, 1, 15, 12));
    const std::uint64_t summer = Ticks(St(2024, 7, 1, 12));
    FILETIME local{};
    FILETIME utc{};
    {
        // With no offset local time must equal UTC. The block ends this zone before the next one
        // is set.
        ScopedTimeZone zone("UTC0");
        const FILETIME in = zrl::UInt64ToFileTime(summer);
        ASSERT_TRUE(FileTimeToLocalFileTime(&in, &local));
        EXPECT_EQ(zrl::FileTimeToUInt64(local), summer);
    }
    ScopedTimeZone zone(kCentralEurope);
    for (const auto& [time, offset] : {std::pair{winter, kHour}, std::pair{summer, 2 * kHour}}) {
        // The extra 1234 ticks are less than a millisecond. They have to survive both directions,
        // which they would not if the value were reduced to SYSTEMTIME precision.
        const FILETIME in = zrl::UInt64ToFileTime(time + 1234);
        ASSERT_TRUE(FileTimeToLocalFileTime(&in, &local));
        EXPECT_EQ(zrl::FileTimeToUInt64(local), time + 1234 + offset);
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &utc));
        EXPECT_EQ(zrl::FileTimeToUInt64(utc), time + 1234);
    }
    // 02:30 on 31 March 2024 is skipped: it is read with the winter offset (03:30 summer time).
    FILETIME skipped = zrl::UInt64ToFileTime(Ticks(St(2024, 3, 31, 2, 30)));
    ASSERT_TRUE(LocalFileTimeToFileTime(&skipped, &utc));
    EXPECT_EQ(zrl::FileTimeToUInt64(utc), Ticks(St(2024, 3, 31, 1, 30)));
    // 02:30 on 27 October 2024 happens twice: the later one (winter time) is taken.
    FILETIME twice = zrl::UInt64ToFileTime(Ticks(St(2024, 10, 27, 2, 30)));
    ASSERT_TRUE(LocalFileTimeToFileTime(&twice, &utc));
    // The summer reading of the same clock time would be 00:30 UTC, an hour earlier.
    EXPECT_EQ(zrl::FileTimeToUInt64(utc), Ticks(St(2024, 10, 27, 1, 30)));
}

TEST(ComTime, TimeZoneInformation)
{
    struct Zone
    {
        const char* tz;
        LONG bias;
        SYSTEMTIME toDaylight;
        SYSTEMTIME toStandard;
        const char16_t* standardName;
        const char16_t* daylightName;
    };
    // A year of 0 marks a yearly rule: the day field is then the week of the month, with 5 meaning
    // the last. So (3, 5, 2) is the last Sunday in March at 02:00.
    auto recurring = [](WORD month, WORD week, WORD hour) {
        SYSTEMTIME st{};
        st.wMonth = month;
        st.wDay = week;
        st.wHour = hour;
        return st; // Sunday
    };
    // Bias is the number of minutes to add to local time to get UTC, so zones east of Greenwich
    // are negative. The Australian row covers summer time that spans the new year, starting in
    // October and ending in April.
    for (const Zone& z :
         {Zone{kCentralEurope, -60, recurring(3, 5, 2), recurring(10, 5, 3), u"CET", u"CEST"},
          Zone{"EST5EDT,M3.2.0,M11.1.0", 300, recurring(3, 2, 2), recurring(11, 1, 2), u"EST", u"EDT"},
          Zone{"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, recurring(10, 1, 2), recurring(4, 1, 3), u"AEST", u"AEDT"}}) {
        SCOPED_TRACE(z.tz);
        ScopedTimeZone zone(z.tz);
        TIME_ZONE_INFORMATION tzi{};
        const DWORD id = GetTimeZoneInformation(&tzi);
        const time_t now = std::time(nullptr);
        tm parts{};
        ASSERT_NE(localtime_r(&now, &parts), nullptr);
        // Which half of the year applies depends on the day the test runs, so the C library is
        // asked for the expected answer.
        EXPECT_EQ(id, parts.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD);
        EXPECT_EQ(tzi.Bias, z.bias);
        EXPECT_EQ(tzi.StandardBias, 0);
        EXPECT_EQ(tzi.DaylightBias, -60);
        EXPECT_EQ(Show(tzi.DaylightDate), Show(z.toDaylight));
        EXPECT_EQ(Show(tzi.StandardDate), Show(z.toStandard));
        EXPECT_EQ(std::u16string_view(tzi.StandardName), z.standardName);
        EXPECT_EQ(std::u16string_view(tzi.DaylightName), z.daylightName);
    }
    ScopedTimeZone zone("UTC0");
    TIME_ZONE_INFORMATION tzi{};
    // A zone without summer time reports "unknown" rather than "standard", and its daylight bias
    // is 0 instead of -60.
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tzi.Bias, 0);
    EXPECT_EQ(tzi.DaylightBias, 0);
    // This scope sits inside the UTC one; destruction in reverse order restores UTC first and then
    // the original setting.
    ScopedTimeZone india("IST-5:30");
    EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN);
    EXPECT_EQ(tzi.Bias, -330);
    // The year's rules are kept between calls: a zone of the same name with another offset
    // must not be answered from them.
    for (const auto& [tz, bias] : {std::pair{"ABC5", 300L}, std::pair{"ABC6", 360L}, std::pair{"ABC5", 300L}}) {
        // The third pair returns to the first offset, so an answer kept from either earlier pair
        // would be noticed.
        ScopedTimeZone same(tz);
        EXPECT_EQ(GetTimeZoneInformation(&tzi), TIME_ZONE_ID_UNKNOWN) << tz;
        EXPECT_EQ(tzi.Bias, bias) << tz;
    }
}

TEST(ComTime, ClockReadings)
{
    // The two outer readings bracket the calls under test, which works as long as the system clock
    // is not set back meanwhile.
    const FILETIME before = zrl::ToFileTime(std::chrono::system_clock::now());
    FILETIME now{};
    ASSERT_EQ(CoFileTimeNow(&now), S_OK);
    SYSTEMTIME system{};
    GetSystemTime(&system);
    const FILETIME after = zrl::ToFileTime(std::chrono::system_clock::now());
    EXPECT_LE(zrl::FileTimeToUInt64(before), zrl::FileTimeToUInt64(now));
    EXPECT_LE(zrl::FileTimeToUInt64(now), zrl::FileTimeToUInt64(after));
    const std::uint64_t systemTicks = Ticks(system);
    // GetSystemTime delivers whole milliseconds, so the lower bound is rounded down in the same
    // way.
    EXPECT_LE(zrl::FileTimeToUInt64(before) / 10'000 * 10'000, systemTicks);
    EXPECT_LE(systemTicks, zrl::FileTimeToUInt64(after));
    // Both readings may fall on the same tick, so the expected result allows for equality.
    EXPECT_EQ(CompareFileTime(&before, &after),
              before.dwHighDateTime == after.dwHighDateTime && before.dwLowDateTime == after.dwLowDateTime ? 0 : -1);
    EXPECT_EQ(CoFileTimeNow(nullptr), E_INVALIDARG);

    ScopedTimeZone zone(kCentralEurope);
    SYSTEMTIME local{};
    GetLocalTime(&local);
    GetSystemTime(&system);
    // The unsigned difference wraps if local time is behind; the cast turns it back into a
    // negative number.
    const auto difference = static_cast<std::int64_t>(Ticks(local) - Ticks(system));
    const auto near = [difference](std::uint64_t offset) {
        return std::llabs(difference - static_cast<std::int64_t>(offset)) <= 10'000'000; // a second apart
    };
    // The two clocks are read one after the other, so a second of slack is allowed. Either offset
    // is accepted because the season depends on the date of the run.
    EXPECT_TRUE(near(kHour) || near(2 * kHour)) << difference;

    // A microsecond is exactly 10 ticks, so this value survives the round trip without rounding.
    const auto tp = std::chrono::system_clock::time_point(std::chrono::microseconds(1'700'000'000'123'456));
    EXPECT_EQ(zrl::ToTimePoint(zrl::ToFileTime(tp)), tp);
    EXPECT_EQ(zrl::FileTimeToUInt64(zrl::UInt64ToFileTime(0x0123456789ABCDEFull)), 0x0123456789ABCDEFull);
}

} // namespace
