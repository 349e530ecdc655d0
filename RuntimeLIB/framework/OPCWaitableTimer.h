// Waitable timers built on events, in a process-wide table of 20 slots numbered 1 to 20. A due
// time given as a UTC FILETIME becomes a deadline on the slot clock's monotonic time when the
// timer is armed, so a later change of the system time does not move it.
#pragma once

#include "RuntimeLIB/framework/OPCClock.h"
#include "platform/com/types.h"
#include "platform/service/sync.h"

using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);

inline constexpr DWORD kWaitableTimerSlots = 20;

// The slot number (1-20), or 0 when every slot is taken. The slot's event is auto-reset
// whatever `manualReset` says; it only wakes the waiter to look at the timer again.
DWORD EmuCreateWaitableTimer(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name) noexcept;
// Absolute due times only (a value with the top bit set would be a relative one); no period,
// completion routine or resume.
BOOL EmuSetWaitableTimer(DWORD timer, const FILETIME* dueTime, LONG period, PTIMERAPCROUTINE routine, LPVOID argument,
                         BOOL resume) noexcept;
BOOL EmuCancelWaitableTimer(DWORD timer) noexcept;
BOOL EmuCloseWaitableTimer(DWORD timer) noexcept;
// 0 when the timer fired (it is disarmed then), WAIT_TIMEOUT when the time-out passed or the
// slot's clock was changed by its owner (a manual clock), WAIT_FAILED when the wait failed. A
// slot number outside 1-20 gives 0 at once.
DWORD EmuWaitForWaitableTimer(DWORD timer, DWORD milliseconds) noexcept;

// The clock that measures the slot's deadline and time-outs (null: the system clock); the slot
// observes it, so that a manual clock's change wakes the waiter.
BOOL EmuSetWaitableTimerClock(DWORD timer, COPCClock* clock) noexcept;
// Arms the timer for a deadline on its clock's monotonic time.
BOOL EmuSetWaitableTimerDeadline(DWORD timer, COPCClock::SteadyTime deadline) noexcept;

// WaitSliced's answer when the UTC time was set back.
inline constexpr DWORD kWaitClockSetBack = 128;

// One slot with its clock and the slice length of the dispatcher's wait.
class COPCWaitableTimer
{
public:
    explicit COPCWaitableTimer(COPCClock& clock = GetSystemClock(), DWORD sliceMs = 100);
    ~COPCWaitableTimer();
    COPCWaitableTimer(const COPCWaitableTimer&) = delete;
    COPCWaitableTimer& operator=(const COPCWaitableTimer&) = delete;

    // False when the table had no free slot.
    bool IsValid() const noexcept { return m_id != 0; }
    DWORD GetId() const noexcept { return m_id; }

    bool Set(const FILETIME& dueTime) noexcept;
    bool SetDeadline(COPCClock::SteadyTime deadline) noexcept;
    bool Cancel() noexcept;
    DWORD Wait(DWORD milliseconds) noexcept;

    // Waits in slices of the slice length and reads the UTC time after each one: 0 when the
    // timer fired, kWaitClockSetBack when the time read is earlier than the one read before
    // (also across calls), WAIT_TIMEOUT when the time-out has passed or a manual clock moved,
    // WAIT_FAILED. Only the waiting thread may call it.
    DWORD WaitSliced(DWORD milliseconds) noexcept;
    // The clock's change count as read by the last WaitSliced.
    ULONGLONG GetSeenChanges() const noexcept { return m_seenChanges; }

private:
    COPCClock& m_clock;
    DWORD m_id;
    DWORD m_sliceMs;
    // Only the waiting thread reads and writes these; the slot's state has its own lock.
    ULONGLONG m_lastReading;
    ULONGLONG m_seenChanges;
};
