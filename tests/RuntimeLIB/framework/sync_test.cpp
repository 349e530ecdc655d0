/*
 * Checks wildcard matching, the wrappers around kernel objects, counted critical-section locks,
 * the averaging stopwatch, and the clock, memory and message wrappers. There is no shared fixture.
 * The lock counters outlive a single test, so the lock test takes a snapshot first and compares
 * differences instead of absolute values. Object state is polled with zero timeouts; one real wait
 * has to be ended by a signal from the main thread. The stopwatch is fed explicit tick values,
 * which makes its averages exact and repeatable.
 */
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCHandle.h"
#include "RuntimeLIB/framework/OPCPattern.h"
#include "RuntimeLIB/framework/OPCStopwatch.h"
#include "RuntimeLIB/framework/OPCSystem.h"
#include "platform/com/comtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// ---- MatchPattern -------------------------------------------------------------------------

// The text and the pattern live in buffers of exactly their length, so a read past either end
// is caught by the address sanitizer.
bool Match(std::u16string_view text, std::u16string_view pattern, BOOL caseSensitive)
{
    // Neither buffer gets a terminator, so the lengths in the two views are all the matcher has to
    // go by. An empty string still gives a valid zero-length allocation.
    auto t = std::make_unique<char16_t[]>(text.size());
    auto p = std::make_unique<char16_t[]>(pattern.size());
    std::copy(text.begin(), text.end(), t.get());
    std::copy(pattern.begin(), pattern.end(), p.get());
    return MatchPattern(std::u16string_view(t.get(), text.size()), std::u16string_view(p.get(), pattern.size()),
                        caseSensitive) != FALSE;
}

TEST(MatchPattern, Table)
{
    // For "mississippi" against "m*iss*ppi", the first star takes nothing, "iss" matches at index
    // 1, the second star takes "issi" and "ppi" ends the text. With "x" as the tail no split of
    // the text works, so the row expects false.
    const struct
    {
        std::u16string_view text;
        std::u16string_view pattern;
        BOOL caseSensitive;
        bool expected;
    } cases[] = {
        {u"Tag12", u"Tag##", TRUE, true},
        {u"Tag1", u"Tag##", TRUE, false},
        {u"TagX2", u"Tag##", TRUE, false},
        {u"abc", u"A*", FALSE, true},
        {u"abc", u"A*", TRUE, false},
        {u"ABC", u"abc", FALSE, true},
        {u"\u00E9", u"\u00C9", FALSE, false}, // only a-z change case
        {u"", u"*", TRUE, true},
        {u"", u"", TRUE, true},
        {u"a", u"", TRUE, false},
        {u"", u"?", TRUE, false},
        {u"", u"#", TRUE, false},
        {u"", u"[a]", TRUE, false},
        {u"abc", u"???", TRUE, true},
        {u"ab", u"???", TRUE, false},
        {u"abc", u"a*c", TRUE, true},
        {u"abc", u"a*b", TRUE, false},
        {u"ab", u"a**b", TRUE, true},
        {u"mississippi", u"m*iss*ppi", TRUE, true},
        {u"mississippi", u"m*iss*x", TRUE, false},
        {u"abcab", u"*a?c*", TRUE, true},
        {u"Device1.Level", u"Device?.*", TRUE, true},
        {u"a*b", u"a[*]b", TRUE, true},
        {u"a-b", u"a-b", TRUE, true},
        // classes and ranges
        {u"b", u"[a-c]", TRUE, true},
        {u"b", u"[!a-c]", TRUE, false},
        {u"d", u"[!a-c]", TRUE, true},
        {u"B", u"[a-c]", FALSE, true},
        {u"b", u"[A-C]", FALSE, true},
        {u"b", u"[A-C]", TRUE, false},
        {u"q", u"[xyq]", TRUE, true},
        {u"5", u"[-9]", TRUE, true}, // a leading '-' starts its range at 0
        {u"a", u"[-9]", TRUE, false},
        {u"d", u"[a-c-e]", TRUE, true}, // the second range starts at the first one's end
        {u"f", u"[a-c-e]", TRUE, false},
        {u"x", u"[x-]", TRUE, true},  // x matches before the '-' is reached
        {u"y", u"[x-]", TRUE, false}, // upper bound would be ']'
        {u"q", u"[!x-]", TRUE, false},
        {u"]", u"[]]", TRUE, false}, // ']' first ends an empty class
        {u"ab1", u"[a-z][!0-9]#", TRUE, true},
        {u"xa", u"*[a-c]", TRUE, true},
        // a class that the pattern's end cuts off matches nothing
        {u"a", u"[abc", TRUE, false},
        {u"a", u"[ab", TRUE, false},
        {u"a", u"[a-", TRUE, false},
        {u"b", u"[!a", TRUE, false},
        {u"a", u"[", TRUE, false},
        {u"a", u"a[", TRUE, false},
        {u"ab", u"*[b", TRUE, false},
        {u"x", u"[!", TRUE, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Match(c.text, c.pattern, c.caseSensitive), c.expected)
            << "text \"" << std::string(c.text.begin(), c.text.end()) << "\" pattern \""
            << std::string(c.pattern.begin(), c.pattern.end()) << "\" case-sensitive " << c.caseSensitive;
    }
    // The pointer overload takes a null text as an empty one, which "*" accepts.
    EXPECT_TRUE(MatchPattern(static_cast<const WCHAR*>(nullptr), u"*", TRUE));
    EXPECT_TRUE(MatchPattern(u"Tag", u"T?g", TRUE));
}

TEST(MatchPattern, ManyStarsAgainstALongTextFinish)
{
    std::u16string pattern;
    for (int i = 0; i < 40; ++i)
        pattern += u"*a";
    const std::u16string text(5000, u'a');
    // A backtracking matcher that recursed per star would not finish these.
    EXPECT_TRUE(Match(text, pattern, TRUE));
    // The text holds no b, so no way of spreading 5000 letters over 40 stars can succeed. Trying
    // them all grows combinatorially; moving only the latest star forward is enough, because an
    // earlier star gains nothing from taking more.
    EXPECT_FALSE(Match(text, pattern + u"b", TRUE));
    EXPECT_FALSE(Match(text, pattern + u"*b", FALSE));
}

// ---- Handle wrappers ----------------------------------------------------------------------

TEST(HandleWrappers, EventsSemaphoresAndMutexes)
{
    COPCEvent autoReset;
    ASSERT_TRUE(autoReset.Create(FALSE));
    EXPECT_FALSE(autoReset.IsSignaled());
    EXPECT_TRUE(autoReset.Set());
    EXPECT_TRUE(autoReset.IsSignaled());
    EXPECT_FALSE(autoReset.IsSignaled()); // the first look consumed it

    COPCEvent manual;
    ASSERT_TRUE(manual.Create(TRUE));
    manual.Set();
    EXPECT_TRUE(manual.IsSignaled());
    EXPECT_TRUE(manual.IsSignaled());
    manual.Reset();
    EXPECT_EQ(manual.Wait(0), WAIT_TIMEOUT);

    COPCSemaphore semaphore;
    ASSERT_TRUE(semaphore.CreateEmpty(2));
    EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT);
    EXPECT_TRUE(semaphore.Release(2));
    // The refused release must leave the count at 2: the next two waits succeed and the third
    // times out.
    EXPECT_FALSE(semaphore.Release(1)); // beyond the maximum
    EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(semaphore.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(semaphore.Wait(0), WAIT_TIMEOUT);

    COPCMutex mutex;
    // TRUE makes the creating thread the owner at once. The first Release gives the mutex up, and
    // the second fails because nothing is owned.
    ASSERT_TRUE(mutex.Create(TRUE));
    EXPECT_TRUE(mutex.Release());
    EXPECT_FALSE(mutex.Release());

    // A thread waiting on the event is woken by Set.
    std::thread waiter([&] { EXPECT_EQ(manual.Wait(10000), WAIT_OBJECT_0); });
    // The event was reset above and, being manual-reset, stays set from here on, so the waiter
    // gets through whether it begins waiting before or after this call. The join has to precede
    // Close, since the waiter uses the same handle.
    manual.Set();
    waiter.join();

    HANDLE handle = nullptr;
    {
        COPCEvent scoped;
        ASSERT_TRUE(scoped.Create(TRUE));
        handle = scoped.GetHandle();
    }
    // The copied value does not keep the event open, and this test creates no handle in between
    // that could reuse it.
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED); // closed with its owner
    manual.Close();
    EXPECT_FALSE(manual.IsOpen());
}

// ---- Scope locks --------------------------------------------------------------------------

bool OtherThreadCanEnter(CRITICAL_SECTION& cs)
{
    // A critical section can be entered again by the thread that owns it, so trying on the calling
    // thread would succeed even while the lock is held. A second thread gives the real answer.
    bool entered = false;
    std::thread other([&] {
        // The attempt returns at once when the lock is taken, so the join below cannot hang on a
        // lock the caller holds.
        if (TryEnterCriticalSection(&cs)) {
            entered = true;
            LeaveCriticalSection(&cs);
        }
    });
    other.join();
    return entered;
}

struct CounterSnapshot
{
    LONG current[2];
    LONG total[2];
};

CounterSnapshot Snapshot()
{
    CounterSnapshot s{};
    for (unsigned pair = 0; pair < 2; ++pair) {
        // Each load is atomic, but the four together are not one moment. That is enough here
        // because a single thread takes the counted locks.
        s.current[pair] = zrl::GetLockCounters(pair).current.load();
        s.total[pair] = zrl::GetLockCounters(pair).total.load();
    }
    return s;
}

TEST(ScopeLocks, CountInTheirPairWhileHeld)
{
    CRITICAL_SECTION a;
    const CounterSnapshot start = Snapshot();
    {
        zrl::CriticalSectionLock lock(a);
        EXPECT_FALSE(OtherThreadCanEnter(a));
        EXPECT_EQ(Snapshot().current[0], start.current[0] + 1);
        EXPECT_EQ(Snapshot().current[1], start.current[1]);
    }
    {
        zrl::CriticalSectionLock lock(&a, zrl::kLockCountersSecond);
        EXPECT_EQ(Snapshot().current[1], start.current[1] + 1);
        lock.Unlock(); // stepping out early, e.g. before calling a client
        EXPECT_TRUE(OtherThreadCanEnter(a));
        EXPECT_EQ(Snapshot().current[1], start.current[1]);
        // Locking again counts as a new entry, which is why the second pair's total ends 2 higher
        // and the first pair's only 1.
        lock.Lock();
        EXPECT_FALSE(OtherThreadCanEnter(a));
        EXPECT_EQ(Snapshot().current[1], start.current[1] + 1);
    }
    const CounterSnapshot after = Snapshot();
    EXPECT_TRUE(OtherThreadCanEnter(a));
    EXPECT_EQ(after.current[0], start.current[0]);
    EXPECT_EQ(after.current[1], start.current[1]);
    EXPECT_EQ(after.total[0], start.total[0] + 1);
    EXPECT_EQ(after.total[1], start.total[1] + 2);
}

// ---- Stopwatch ----------------------------------------------------------------------------

TEST(Stopwatch, AverageOverAFullWindow)
{
    COPCStopwatch stopwatch;
    EXPECT_TRUE(stopwatch.IsEnabled());
    double average = -1;
    for (DWORD i = 0; i < 19; ++i)
        stopwatch.AddSample(1000 + 100 * i, 10);
    EXPECT_EQ(stopwatch.GetAverage(&average), E_FAIL);
    stopwatch.AddSample(2900, 10);
    ASSERT_EQ(stopwatch.GetAverage(&average), S_OK);
    // Twenty durations of 10 add up to 200, and the ticks run from 1000 to 2900, a span of 1900.
    EXPECT_DOUBLE_EQ(average, 200.0 / 1900.0);

    // The sample at tick 1000 drops out: 200 - 10 + 110 = 300, while the span from 1100 to 3000 is
    // still 1900.
    stopwatch.AddSample(3000, 110); // the oldest sample leaves the window
    ASSERT_EQ(stopwatch.GetAverage(&average), S_OK);
    EXPECT_DOUBLE_EQ(average, 300.0 / 1900.0);

    stopwatch.SetEnabled(FALSE);
    stopwatch.AddSample(3100, 1000);
    ASSERT_EQ(stopwatch.GetAverage(&average), S_OK);
    EXPECT_DOUBLE_EQ(average, 300.0 / 1900.0);
    EXPECT_FALSE(stopwatch.IsEnabled());

    COPCStopwatch wrapping; // the 32-bit clock wraps between the first and the last sample
    // The fourth tick, 0xFFFFFF00 + 300, wraps to 44. Unsigned subtraction of the first tick from
    // the last still gives 1900, and 20 * 19 = 380.
    for (DWORD i = 0; i < 20; ++i)
        wrapping.AddSample(0xFFFFFF00u + 100 * i, 19);
    ASSERT_EQ(wrapping.GetAverage(&average), S_OK);
    EXPECT_DOUBLE_EQ(average, 380.0 / 1900.0);

    COPCStopwatch instant;
    // All twenty samples share tick 5, so the span is zero and no average can be formed.
    for (int i = 0; i < 20; ++i)
        instant.AddSample(5, 1);
    EXPECT_EQ(instant.GetAverage(&average), E_FAIL);
}

// ---- System wrappers ----------------------------------------------------------------------

TEST(SystemWrappers, ClockAndGlobalMemory)
{
    FILETIME before{};
    FILETIME now{};
    FILETIME after{};
    // The two direct readings bracket the wrapper's. Equality is allowed because the clock may not
    // advance between calls.
    GetSystemTimeAsFileTime(&before);
    GetCurrentFileTime(&now);
    GetSystemTimeAsFileTime(&after);
    EXPECT_TRUE(FileTimeLessOrEqual(before, now));
    EXPECT_TRUE(FileTimeLessOrEqual(now, after));
    EXPECT_TRUE(FileTimeLessOrEqual(now, GetCurrentFileTime()));

    // A moveable block is named by a handle, not an address, so it must be locked before writing.
    HGLOBAL memory = GlobalMemAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(GlobalMemSize(memory), 16u);
    void* data = GlobalMemLock(memory);
    ASSERT_NE(data, nullptr);
    std::memset(data, 0x5A, 16);
    // FALSE is the good outcome: the block was locked once, and an unlock that brings the lock
    // count to zero returns FALSE.
    EXPECT_FALSE(GlobalMemUnlock(memory));
    EXPECT_EQ(GlobalMemFree(memory), nullptr);
}

TEST(SystemWrappers, SystemMessages)
{
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    // The expected texts include the closing CR LF. Win32 code 5 and the HRESULT that wraps it,
    // 0x80070005, share one text.
    const struct
    {
        DWORD code;
        const char* text;
    } cases[] = {
        {0x80004005u, "Unspecified error.\r\n"},
        {0x8007000Eu, "Out of memory.\r\n"},
        {5, "Access denied.\r\n"},
        {0x80070005u, "Access denied.\r\n"},
        {0x80004001u, "Not implemented.\r\n"},
        {0x8002000Au, "Out of present range.\r\n"},
    };
    for (const auto& c : cases) {
        char buffer[1024];
        const DWORD length = FormatSystemMessage(kFlags, nullptr, c.code, 0x409, buffer, sizeof buffer, nullptr);
        EXPECT_EQ(length, std::strlen(c.text)) << std::hex << c.code;
        EXPECT_STREQ(buffer, c.text);
    }
    // Eight bytes cannot hold the 20 characters of "Unspecified error.\r\n", so the second call
    // fails on size; the first fails because its code has no text. GetLastError is read straight
    // after each call, before anything can replace it.
    char buffer[8];
    EXPECT_EQ(FormatSystemMessage(kFlags, nullptr, 0xC0041234u, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 317u); // no text for the code
    EXPECT_EQ(FormatSystemMessage(kFlags, nullptr, 0x80004005u, 0, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_EQ(GetLastError(), 122u); // buffer too small
}

} // namespace
