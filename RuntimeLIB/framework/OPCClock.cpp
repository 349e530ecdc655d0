/*
 * Supplies the time and the wait lengths to code that waits, either from the operating system or
 * from a clock moved by hand. The system clock asks the platform on each call. The manual clock
 * keeps a UTC and a steady reading under one lock; a change updates them, raises the change count
 * and then calls the observers under a second lock.
 */
#include "RuntimeLIB/framework/OPCClock.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "platform/com/comtime.h"
#include "platform/service/sync.h"

#include <algorithm>

namespace {

class COPCSystemClock final : public COPCClock
{
public:
    FILETIME Now() const noexcept override { return GetCurrentFileTime(); }
    SteadyTime SteadyNow() const noexcept override { return std::chrono::steady_clock::now(); }
    DWORD WaitMilliseconds(std::chrono::nanoseconds left) const noexcept override
    {
        if (left <= std::chrono::nanoseconds::zero())
            return 0;
        // Rounding up turns 1.2 ms into 2. A span of INFINITE milliseconds or more becomes
        // INFINITE - 1, since INFINITE itself would wait for ever.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
};

} // namespace

void COPCClock::Read(FILETIME* now, SteadyTime* steadyNow) const noexcept
{
    *steadyNow = SteadyNow();
    *now = Now();
}

COPCClock& GetSystemClock() noexcept
{
    static COPCSystemClock clock;
    return clock;
}

std::chrono::nanoseconds FileTimeSpan(ULONGLONG from, ULONGLONG to) noexcept
{
    // 10^16 ticks times 100 is 10^18 ns, which fits a signed 64-bit count. Taking the magnitude
    // first keeps the unsigned subtraction from wrapping: from 500 to 200 gives 300 ticks, then
    // -30,000 ns.
    constexpr ULONGLONG kLimit = 10'000'000'000'000'000ull;
    const ULONGLONG magnitude = to >= from ? to - from : from - to;
    const auto ticks = static_cast<long long>(std::min(magnitude, kLimit));
    return std::chrono::nanoseconds(to >= from ? ticks * 100 : -ticks * 100);
}

// ---- COPCManualClock ----------------------------------------------------------------------

COPCManualClock::COPCManualClock(ULONGLONG startFileTime) noexcept
    // Far from the epoch, so that deadlines before the start stay representable.
    : m_fileTime(startFileTime), m_steady(std::chrono::hours(24 * 365))
{}

FILETIME COPCManualClock::Now() const noexcept
{
    zrl::CriticalSectionLock lock(m_timeLock);
    return zrl::UInt64ToFileTime(m_fileTime);
}

COPCClock::SteadyTime COPCManualClock::SteadyNow() const noexcept
{
    zrl::CriticalSectionLock lock(m_timeLock);
    return m_steady;
}

void COPCManualClock::Read(FILETIME* now, SteadyTime* steadyNow) const noexcept
{
    zrl::CriticalSectionLock lock(m_timeLock);
    *now = zrl::UInt64ToFileTime(m_fileTime);
    *steadyNow = m_steady;
}

DWORD COPCManualClock::WaitMilliseconds(std::chrono::nanoseconds left) const noexcept
{
    return left <= std::chrono::nanoseconds::zero() ? 0 : INFINITE;
}

void COPCManualClock::AddObserver(COPCClockObserver* observer)
{
    zrl::CriticalSectionLock lock(m_observerLock);
    m_observers.push_back(observer);
}

void COPCManualClock::RemoveObserver(COPCClockObserver* observer) noexcept
{
    zrl::CriticalSectionLock lock(m_observerLock);
    std::erase(m_observers, observer);
}

void COPCManualClock::Advance(std::chrono::nanoseconds duration)
{
    if (duration < std::chrono::nanoseconds::zero())
        return;
    {
        zrl::CriticalSectionLock lock(m_timeLock);
        m_steady += duration;
        // Whole ticks only: 250 ns moves the steady time by 250 ns but the UTC time by 2 ticks.
        m_fileTime += static_cast<ULONGLONG>(duration.count() / 100);
    }
    Notify();
}

void COPCManualClock::SetTime(ULONGLONG fileTime)
{
    {
        zrl::CriticalSectionLock lock(m_timeLock);
        m_fileTime = fileTime;
    }
    Notify();
}

void COPCManualClock::SetTime(const FILETIME& now)
{
    SetTime(zrl::FileTimeToUInt64(now));
}

void COPCManualClock::Notify()
{
    m_changes.fetch_add(1);
    // m_timeLock is free by now, so an observer can read the clock. It must not add or remove
    // observers from its callback, as that would change the vector under this loop.
    zrl::CriticalSectionLock lock(m_observerLock);
    for (COPCClockObserver* observer : m_observers)
        observer->OnClockChanged();
}
