// The call-duration statistic behind the bandwidth figure.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/types.h"

#include <deque>

class COPCStopwatch
{
public:
    static constexpr std::size_t kWindowSize = 20;

    COPCStopwatch() = default;
    COPCStopwatch(const COPCStopwatch&) = delete;
    COPCStopwatch& operator=(const COPCStopwatch&) = delete;

    void SetEnabled(BOOL enabled);
    BOOL IsEnabled() const;
    // Records one call that began at `start` and took `duration` (milliseconds of any 32-bit
    // clock that wraps); ignored while disabled. The last kWindowSize samples are kept.
    void AddSample(DWORD start, DWORD duration);
    // The summed durations over the time from the first sample's start to the last one's: the
    // busy share of that time. E_FAIL while fewer than kWindowSize samples are held (or they
    // all started at once).
    HRESULT GetAverage(double* average) const;

private:
    struct Sample
    {
        DWORD start;
        DWORD duration;
    };

    mutable CRITICAL_SECTION m_cs;
    BOOL m_enabled ZRL_GUARDED_BY(m_cs) = TRUE;
    std::deque<Sample> m_samples ZRL_GUARDED_BY(m_cs);
};
