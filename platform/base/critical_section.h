// CRITICAL_SECTION and the one scope lock of the code, with the process-wide lock statistics.
// Header-only and below every other platform library, so that each of them can use it.
#pragma once

#include "platform/base/thread_safety.h"

#include <atomic>
#include <cstdint>
#include <mutex>

// A recursive mutex. The mutex lives in the structure, so there is nothing to initialise or
// delete; lock()/unlock() let std::condition_variable_any wait on it.
struct ZRL_CAPABILITY("mutex") CRITICAL_SECTION
{
    std::recursive_mutex mutex;

    void lock() ZRL_ACQUIRE() { mutex.lock(); }
    bool try_lock() ZRL_TRY_ACQUIRE(true) { return mutex.try_lock(); }
    void unlock() ZRL_RELEASE() { mutex.unlock(); }
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

namespace zrl {

// Lock statistics, read by the server's trace context: the locks held now and the locks ever
// taken through CriticalSectionLock. Two pairs: kLockCountersFirst counts the objects' own locks,
// kLockCountersSecond the process-wide locks a scope names with it.
struct LockCounters
{
    std::atomic<std::int32_t> current{0};
    std::atomic<std::int32_t> total{0};
};
inline constexpr unsigned kLockCountersFirst = 0;
inline constexpr unsigned kLockCountersSecond = 1;
inline LockCounters& GetLockCounters(unsigned pair) noexcept
{
    static LockCounters counters[2];
    return counters[pair == kLockCountersFirst ? 0 : 1];
}

// The one scope lock of the code: holds a critical section for a scope, counted in the given
// pair of the statistics. Unlock and Lock let a scope step out (to call out of the object) and
// back in. Header-only, so every platform library can use it.
class ZRL_SCOPED_CAPABILITY CriticalSectionLock
{
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs, unsigned pair = kLockCountersFirst)
        ZRL_ACQUIRE(cs)
        : cs_(&cs), counters_(&GetLockCounters(pair))
    {
        cs_->lock();
        Count();
    }
    explicit CriticalSectionLock(LPCRITICAL_SECTION cs, unsigned pair = kLockCountersFirst)
        ZRL_ACQUIRE(cs)
        : CriticalSectionLock(*cs, pair)
    {
    }
    ~CriticalSectionLock() ZRL_RELEASE()
    {
        if (held_)
        {
            counters_->current.fetch_sub(1, std::memory_order_relaxed);
            cs_->unlock();
        }
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    void Unlock() noexcept ZRL_RELEASE()
    {
        if (held_)
        {
            held_ = false;
            counters_->current.fetch_sub(1, std::memory_order_relaxed);
            cs_->unlock();
        }
    }
    void Lock() ZRL_ACQUIRE()
    {
        if (!held_)
        {
            cs_->lock();
            held_ = true;
            Count();
        }
    }

private:
    void Count() noexcept
    {
        counters_->current.fetch_add(1, std::memory_order_relaxed);
        counters_->total.fetch_add(1, std::memory_order_relaxed);
    }

    LPCRITICAL_SECTION cs_;
    LockCounters* counters_;
    bool held_ = true;
};

} // namespace zrl
