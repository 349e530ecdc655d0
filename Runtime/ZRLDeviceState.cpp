/*
 * Decides whether a device may be used now and lets one caller at a time hold it. Reported
 * time-outs raise a count that starts a suspension, and the next availability check after its end
 * lifts it. The state lock guards count and suspension; the semaphore is separate, so state stays
 * readable during an exchange.
 */
#include "Runtime/ZRLDeviceState.h"

namespace {

ULONGLONG Ticks(const FILETIME& time) noexcept
{
    // Widened before the shift, which would otherwise lose the high half.
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME FromTicks(ULONGLONG ticks) noexcept
{
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

} // namespace

HRESULT ZRLDeviceState::FinalConstruct() noexcept
{
    // One free slot of at most one: the first taker empties it, and a second take waits even on
    // the same thread.
    return m_exclusive.Create(1, 1) ? S_OK : E_OUTOFMEMORY;
}

HRESULT ZRLDeviceState::IsAvailable()
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_suspended)
        return 1;
    // No timer ends a suspension; the first call at or past the end does, and a full new run of
    // time-outs is then needed.
    if (Ticks(m_clock->Now()) >= Ticks(m_suspensionEnd)) {
        m_suspended = FALSE;
        m_timeoutCount = 0;
        return 1;
    }
    return 0;
}

HRESULT ZRLDeviceState::ReportTimeout(BOOL timedOut)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!timedOut) {
        // A success does not end a suspension; only IsAvailable does, when its time is up.
        m_timeoutCount = 0;
        return S_OK;
    }
    // A zero period turns suspension off, so nothing is counted.
    if (m_suspendPeriod == 0)
        return S_OK;
    ++m_timeoutCount;
    // A time-out reported while suspended also passes this test and restarts the period from now.
    // A threshold of 0 acts like 1.
    if (m_timeoutCount >= m_timeoutsToSuspend) {
        m_suspensionStart = m_clock->Now();
        // FILETIME counts 100 ns units, 10000 per millisecond: 5000 ms adds 50,000,000. The cast
        // keeps a one-day period from overflowing 32 bits.
        m_suspensionEnd = FromTicks(Ticks(m_suspensionStart) + static_cast<ULONGLONG>(m_suspendPeriod) * 10000u);
        m_suspended = TRUE;
    }
    return S_OK;
}

HRESULT ZRLDeviceState::Init(IZRLDevice* device)
{
    if (device == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_cs);
    LONG timeouts = 0;
    HRESULT hr = device->GetTimeoutsToSuspend(&timeouts);
    if (FAILED(hr))
        return hr;
    LONG period = 0;
    hr = device->GetSuspendPeriod(&period);
    if (FAILED(hr))
        return hr;
    if (timeouts < 0 || timeouts > kMaxTimeoutsToSuspend || period < 0 || period > kMaxSuspendPeriodMs)
        return E_INVALIDARG;
    // Stored only after both reads and the range check pass, so a failed call keeps the earlier
    // settings. A running suspension and the count are left alone.
    m_timeoutsToSuspend = timeouts;
    m_suspendPeriod = static_cast<DWORD>(period);
    m_device = device;
    return S_OK;
}

HRESULT ZRLDeviceState::AcquireExclusive()
{
    // Holders are bounded by their sockets' time-outs, so the wait ends.
    m_exclusive.Wait(INFINITE);
    return S_OK;
}

HRESULT ZRLDeviceState::TryAcquireExclusive(DWORD timeoutMs)
{
    return m_exclusive.Wait(timeoutMs) == WAIT_OBJECT_0 ? S_OK : S_FALSE;
}

HRESULT ZRLDeviceState::ReleaseExclusive()
{
    m_exclusive.Release(1);
    return S_OK;
}

LONG ZRLDeviceState::GetTimeoutCount() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_timeoutCount;
}

bool ZRLDeviceState::IsSuspended() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_suspended != FALSE;
}
