// The clock of code that waits on time: the UTC FILETIME the server hands out and a monotonic
// time that measures periods and time-outs. The system clock serves the server; the manual
// clock lets tests move time by hand, and tells the waiters each time it moves.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/types.h"

#include <atomic>
#include <chrono>
#include <vector>

// Told after every change of a clock that moves only when it is told to (the manual clock).
class COPCClockObserver
{
public:
    virtual void OnClockChanged() noexcept = 0;

protected:
    ~COPCClockObserver() = default;
};

class COPCClock
{
public:
    using SteadyTime = std::chrono::steady_clock::time_point;

    virtual ~COPCClock() = default;

    // The current UTC time (100 ns ticks since 1601).
    virtual FILETIME Now() const noexcept = 0;
    // Monotonic time: never set back, not moved by changes of the UTC time.
    virtual SteadyTime SteadyNow() const noexcept = 0;
    // Both readings of one instant.
    virtual void Read(FILETIME* now, SteadyTime* steadyNow) const noexcept;

    // How long a blocking wait of the operating system may last while `left` of this clock's
    // monotonic time has still to pass: rounded up to whole milliseconds, so that the waiter
    // never wakes before its time; INFINITE for a clock whose changes are told to observers.
    virtual DWORD WaitMilliseconds(std::chrono::nanoseconds left) const noexcept = 0;

    // Raised before the observers hear of a change; 0 for ever on the system clock.
    virtual ULONGLONG GetChangeCount() const noexcept { return 0; }
    // After RemoveObserver returns, the observer is not being called and will not be.
    virtual void AddObserver(COPCClockObserver* /*observer*/) {}
    virtual void RemoveObserver(COPCClockObserver* /*observer*/) noexcept {}
};

// The server's clock: GetCurrentFileTime and std::chrono::steady_clock.
COPCClock& GetSystemClock() noexcept;

// The time from one FILETIME (100 ns ticks) to another, held to about 31 years either way so
// that a deadline computed from it stays representable.
std::chrono::nanoseconds FileTimeSpan(ULONGLONG from, ULONGLONG to) noexcept;

// A clock for tests. Advance moves both readings; SetTime moves only the UTC time, as a change
// of the system time does.
class COPCManualClock final : public COPCClock
{
public:
    // 1 January 2024 00:00 UTC.
    static constexpr ULONGLONG kDefaultStart = 133'485'408'000'000'000ull;

    explicit COPCManualClock(ULONGLONG startFileTime = kDefaultStart) noexcept;

    FILETIME Now() const noexcept override;
    SteadyTime SteadyNow() const noexcept override;
    void Read(FILETIME* now, SteadyTime* steadyNow) const noexcept override;
    DWORD WaitMilliseconds(std::chrono::nanoseconds left) const noexcept override;

    ULONGLONG GetChangeCount() const noexcept override { return m_changes.load(); }
    void AddObserver(COPCClockObserver* observer) override;
    void RemoveObserver(COPCClockObserver* observer) noexcept override;

    // Negative durations are ignored.
    void Advance(std::chrono::nanoseconds duration);
    void SetTime(const FILETIME& now);
    void SetTime(ULONGLONG fileTime);

private:
    void Notify();

    CRITICAL_SECTION m_observerLock; // held while observers are told
    std::vector<COPCClockObserver*> m_observers ZRL_GUARDED_BY(m_observerLock);
    // Innermost: nothing is taken while it is held; an observer reads the time while it is told.
    mutable CRITICAL_SECTION m_timeLock ZRL_ACQUIRED_AFTER(m_observerLock);
    ULONGLONG m_fileTime ZRL_GUARDED_BY(m_timeLock);
    SteadyTime m_steady ZRL_GUARDED_BY(m_timeLock);
    std::atomic<ULONGLONG> m_changes{0};
};
