/*
 * Keeps a sliding window of call starts and durations behind one critical section and turns a full
 * window into a busy share. AddSample feeds the window, and GetAverage reads it without emptying
 * it.
 */
#include "RuntimeLIB/framework/OPCStopwatch.h"

void COPCStopwatch::SetEnabled(BOOL enabled)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_enabled = enabled;
}

BOOL COPCStopwatch::IsEnabled() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_enabled;
}

void COPCStopwatch::AddSample(DWORD start, DWORD duration)
{
    zrl::CriticalSectionLock lock(m_cs);
    if (!m_enabled)
        return;
    m_samples.push_back(Sample{start, duration});
    if (m_samples.size() > kWindowSize)
        m_samples.pop_front();
}

HRESULT COPCStopwatch::GetAverage(double* average) const
{
    if (average == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_cs);
    if (m_samples.size() < kWindowSize)
        return E_FAIL;
    // Unsigned difference, so a wrap of the clock between the samples does no harm.
    const DWORD span = m_samples.back().start - m_samples.front().start;
    if (span == 0)
        return E_FAIL;
    // Twenty calls of 50 ms starting 100 ms apart give busy 1000 over span 1900, about 0.53.
    double busy = 0.0;
    for (const Sample& sample : m_samples)
        busy += sample.duration;
    *average = busy / span;
    return S_OK;
}
