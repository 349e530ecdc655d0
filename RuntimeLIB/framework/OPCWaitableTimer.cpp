/*
 * Emulates one-shot waitable timers by pairing an auto-reset event with a deadline, an armed flag
 * and a clock in a fixed table. Arming, cancelling and clock changes alter the slot under its lock
 * and then signal the event. The wait loop wakes, reads the slot again and decides from the clock
 * whether the deadline has passed, so a signal by itself does not mean that the timer fired. A
 * slot must be created before it is armed or waited on, and closing it frees its number for reuse.
 * The class at the end holds one slot for its lifetime and adds a sliced wait that notices UTC
 * going backwards.
 */
#include "RuntimeLIB/framework/OPCWaitableTimer.h"

#include "platform/base/critical_section.h"
#include "platform/com/comtime.h"

#include <algorithm>
#include <array>

namespace {

using std::chrono::nanoseconds;

// A slot is free while its event is null. The lock outlives each claim, so a number can be tested
// under it whether or not the slot is in use.
struct TimerSlot final : COPCClockObserver
{
    HANDLE event = nullptr; // claimed by compare-exchange from null
    CRITICAL_SECTION lock;  // only clock readings are taken under it
    // Null stands for the system clock. The slot observes the clock but does not own it.
    COPCClock* clock ZRL_GUARDED_BY(lock) = nullptr;
    bool armed ZRL_GUARDED_BY(lock) = false;
    // Latched, so a change that arrives while nobody is waiting is still reported by the next
    // wait.
    bool clockChanged ZRL_GUARDED_BY(lock) = false;
    COPCClock::SteadyTime deadline ZRL_GUARDED_BY(lock){};

    // The deadline is left alone: the woken waiter compares it with the clock's new reading.
    void OnClockChanged() noexcept override
    {
        HANDLE wake = nullptr;
        {
            zrl::CriticalSectionLock guard(lock);
            clockChanged = true;
            wake = event;
        }
        if (wake)
            SetEvent(wake);
    }

    COPCClock& Clock() const noexcept ZRL_REQUIRES(lock) { return clock ? *clock : GetSystemClock(); }
};

std::array<TimerSlot, kWaitableTimerSlots>& Slots() noexcept
{
    static std::array<TimerSlot, kWaitableTimerSlots> slots;
    return slots;
}

TimerSlot* FindSlot(DWORD timer) noexcept
{
    // Zero, which creation returns on failure, is refused here, so a failed creation's result can
    // be passed on without touching the table. Timer 20 maps to index 19.
    if (timer < 1 || timer > kWaitableTimerSlots)
        return nullptr;
    return &Slots()[timer - 1];
}

// Replaces any earlier deadline. One already in the past is accepted and fires at the waiter's
// next look; the signal makes a sleeping waiter work out its sleep anew.
bool Arm(TimerSlot& slot, COPCClock::SteadyTime deadline) noexcept
{
    HANDLE wake = nullptr;
    {
        zrl::CriticalSectionLock guard(slot.lock);
        if (slot.event == nullptr)
            return false;
        slot.deadline = deadline;
        slot.armed = true;
        wake = slot.event;
    }
    return SetEvent(wake) != FALSE;
}

} // namespace

DWORD EmuCreateWaitableTimer(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR) noexcept
{
    // The event is made before a slot is sought because its handle is also the mark of a claimed
    // slot. When the table is full it is closed again.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return 0;
    auto& slots = Slots();
    for (DWORD i = 0; i < kWaitableTimerSlots; ++i) {
        TimerSlot& slot = slots[i];
        zrl::CriticalSectionLock guard(slot.lock);
        if (InterlockedCompareExchangePointer(&slot.event, event, nullptr) == nullptr) {
            // Clears what the previous holder left. The old deadline may stay, as it is read only
            // while the slot is armed.
            slot.clock = nullptr;
            slot.armed = false;
            slot.clockChanged = false;
            // The first kernel wait on a new slot returns at once; the wait loop then checks the
            // slot and sleeps again.
            SetEvent(event);
            return i + 1;
        }
    }
    CloseHandle(event);
    return 0;
}

BOOL EmuSetWaitableTimer(DWORD timer, const FILETIME* dueTime, LONG period, PTIMERAPCROUTINE routine, LPVOID argument,
                         BOOL resume) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    if (slot == nullptr || dueTime == nullptr || period != 0 || routine != nullptr || argument != nullptr ||
        resume != FALSE)
        return FALSE;
    const ULONGLONG due = zrl::FileTimeToUInt64(*dueTime);
    if (due >> 63)
        return FALSE;
    // One Read supplies both times, so the UTC distance is added to the matching monotonic
    // instant: at 12:00:00, a due time of 12:00:05 gives steadyNow plus five seconds. An unclaimed
    // slot gets this far and is refused by Arm.
    FILETIME now{};
    COPCClock::SteadyTime steadyNow;
    {
        zrl::CriticalSectionLock guard(slot->lock);
        slot->Clock().Read(&now, &steadyNow);
    }
    return Arm(*slot, steadyNow + FileTimeSpan(zrl::FileTimeToUInt64(now), due)) ? TRUE : FALSE;
}

BOOL EmuSetWaitableTimerDeadline(DWORD timer, COPCClock::SteadyTime deadline) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    return slot && Arm(*slot, deadline) ? TRUE : FALSE;
}

// Succeeds on a claimed slot even if it was not armed. A waiter wakes and goes on with only its
// own time-out.
BOOL EmuCancelWaitableTimer(DWORD timer) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    if (slot == nullptr)
        return FALSE;
    HANDLE wake = nullptr;
    {
        zrl::CriticalSectionLock guard(slot->lock);
        if (slot->event == nullptr)
            return FALSE;
        slot->armed = false;
        wake = slot->event;
    }
    return SetEvent(wake);
}

// Works in three steps: find the old clock under the lock, swap the observer registration without
// it, then store the new clock under it. An armed deadline is not converted, so choose the clock
// before arming.
BOOL EmuSetWaitableTimerClock(DWORD timer, COPCClock* clock) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    if (slot == nullptr)
        return FALSE;
    COPCClock* old = nullptr;
    {
        zrl::CriticalSectionLock guard(slot->lock);
        if (slot->event == nullptr)
            return FALSE;
        old = slot->clock;
    }
    // Observers are told under the clock's own lock, which takes the slot's lock: never the
    // other way round.
    if (old)
        old->RemoveObserver(slot);
    BOOL observed = TRUE;
    try {
        if (clock)
            clock->AddObserver(slot);
    } catch (...) {
        // If registration throws, the slot falls back to the system clock and the caller gets
        // FALSE.
        clock = nullptr;
        observed = FALSE;
    }
    zrl::CriticalSectionLock guard(slot->lock);
    slot->clock = clock;
    slot->clockChanged = false;
    return observed;
}

BOOL EmuCloseWaitableTimer(DWORD timer) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    if (slot == nullptr)
        return FALSE;
    COPCClock* clock = nullptr;
    {
        zrl::CriticalSectionLock guard(slot->lock);
        if (slot->event == nullptr)
            return FALSE;
        clock = slot->clock;
    }
    // Unregistering comes before the slot is freed, so the old clock no longer notifies a slot
    // that a later creation may claim.
    if (clock)
        clock->RemoveObserver(slot);
    HANDLE event = nullptr;
    {
        zrl::CriticalSectionLock guard(slot->lock);
        slot->clock = nullptr;
        slot->armed = false;
        event = slot->event;
        InterlockedExchangePointer(&slot->event, nullptr);
    }
    return CloseHandle(event);
}

DWORD EmuWaitForWaitableTimer(DWORD timer, DWORD milliseconds) noexcept
{
    TimerSlot* slot = FindSlot(timer);
    if (slot == nullptr)
        return 0;
    COPCClock::SteadyTime end{};
    {
        zrl::CriticalSectionLock guard(slot->lock);
        if (slot->event == nullptr)
            return WAIT_FAILED;
        // For INFINITE this sum is computed too, but the loop does not use it.
        end = slot->Clock().SteadyNow() + std::chrono::milliseconds(milliseconds);
    }
    for (;;) {
        HANDLE event = nullptr;
        DWORD waitMs = 0;
        {
            zrl::CriticalSectionLock guard(slot->lock);
            if (slot->event == nullptr)
                return WAIT_FAILED;
            const COPCClock& clock = slot->Clock();
            const auto now = clock.SteadyNow();
            // The deadline is tested before the clock change and the time-out, so a timer due at
            // the same moment counts as fired. Disarming makes each arming fire once.
            if (slot->armed && slot->deadline <= now) {
                slot->armed = false;
                return 0;
            }
            if (slot->clockChanged) {
                slot->clockChanged = false;
                return WAIT_TIMEOUT;
            }
            // The maximum means no limit. With 500 ms of time-out left and a deadline 120 ms away,
            // the sleep is 120 ms.
            nanoseconds left = nanoseconds::max();
            if (milliseconds != INFINITE) {
                if (end <= now)
                    return WAIT_TIMEOUT;
                left = end - now;
            }
            if (slot->armed)
                left = std::min<nanoseconds>(left, slot->deadline - now);
            waitMs = left == nanoseconds::max() ? INFINITE : clock.WaitMilliseconds(left);
            event = slot->event;
        }
        // Woken by a set, a cancel or a change of the clock: look again.
        if (WaitForSingleObject(event, waitMs) == WAIT_FAILED)
            return WAIT_FAILED;
    }
}

// ---- COPCWaitableTimer --------------------------------------------------------------------

COPCWaitableTimer::COPCWaitableTimer(COPCClock& clock, DWORD sliceMs)
    : m_clock(clock), m_id(EmuCreateWaitableTimer(nullptr, FALSE, nullptr)), m_sliceMs(sliceMs == 0 ? 1 : sliceMs),
      m_lastReading(zrl::FileTimeToUInt64(clock.Now())), m_seenChanges(clock.GetChangeCount())
{
    // The system clock needs no registration, since a slot with a null clock already uses it.
    if (m_id != 0 && &clock != &GetSystemClock())
        EmuSetWaitableTimerClock(m_id, &clock);
}

COPCWaitableTimer::~COPCWaitableTimer()
{
    if (m_id != 0)
        EmuCloseWaitableTimer(m_id);
}

bool COPCWaitableTimer::Set(const FILETIME& dueTime) noexcept
{
    return EmuSetWaitableTimer(m_id, &dueTime, 0, nullptr, nullptr, FALSE) != FALSE;
}

bool COPCWaitableTimer::SetDeadline(COPCClock::SteadyTime deadline) noexcept
{
    return EmuSetWaitableTimerDeadline(m_id, deadline) != FALSE;
}

bool COPCWaitableTimer::Cancel() noexcept
{
    return EmuCancelWaitableTimer(m_id) != FALSE;
}

DWORD COPCWaitableTimer::Wait(DWORD milliseconds) noexcept
{
    return EmuWaitForWaitableTimer(m_id, milliseconds);
}

DWORD COPCWaitableTimer::WaitSliced(DWORD milliseconds) noexcept
{
    DWORD remaining = milliseconds;
    for (;;) {
        // The constructor raises a slice of 0 to 1, so a finite wait makes progress. A 250 ms wait
        // with 100 ms slices runs as 100, 100 and 50.
        const DWORD slice = milliseconds == INFINITE ? m_sliceMs : std::min(m_sliceMs, remaining);
        const DWORD result = Wait(slice);
        // The change count first: a change after this reading wakes the next wait again.
        const ULONGLONG changes = m_clock.GetChangeCount();
        const ULONGLONG reading = zrl::FileTimeToUInt64(m_clock.Now());
        // Takes precedence over the wait's own result.
        const bool setBack = reading < m_lastReading;
        const bool moved = changes != m_seenChanges;
        m_lastReading = reading;
        m_seenChanges = changes;
        if (setBack)
            return kWaitClockSetBack;
        // A time-out with an unchanged count only means that the slice ran out, so the loop goes
        // on; with a changed count it is passed to the caller early.
        if (result != WAIT_TIMEOUT || moved)
            return result;
        if (milliseconds != INFINITE) {
            remaining -= slice;
            if (remaining == 0)
                return WAIT_TIMEOUT;
        }
    }
}
