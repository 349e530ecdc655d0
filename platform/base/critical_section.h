// CRITICAL_SECTION and the one scope lock of the code, with the process-wide lock statistics.
// Header-only and below every other platform library, so that each of them can use it.
#pragma once

#include "platform/base/thread_safety.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A recursive mutex. The mutex lives in the structure, so there is nothing to initialise or
// delete; a scope waits on a condition through CriticalSectionLock::Wait.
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
// back in; Wait and WaitUntil wait on a condition with the section released meanwhile (held once:
// a recursive hold would keep it). Header-only, so every platform library can use it.
class ZRL_SCOPED_CAPABILITY CriticalSectionLock
{
public:
    explicit CriticalSectionLock(CRITICAL_SECTION& cs, unsigned pair = kLockCountersFirst) ZRL_ACQUIRE(cs)
        : cs_(&cs), counters_(&GetLockCounters(pair))
    {
        cs_->lock();
        Count();
    }
    // Takes nothing yet: TryLock or Lock follows.
    CriticalSectionLock(CRITICAL_SECTION& cs, std::defer_lock_t, unsigned pair = kLockCountersFirst) ZRL_EXCLUDES(cs)
        : cs_(&cs), counters_(&GetLockCounters(pair)), held_(false)
    {}
    explicit CriticalSectionLock(LPCRITICAL_SECTION cs, unsigned pair = kLockCountersFirst) ZRL_ACQUIRE(cs)
        : CriticalSectionLock(*cs, pair)
    {}
    ~CriticalSectionLock() ZRL_RELEASE()
    {
        if (held_) {
            counters_->current.fetch_sub(1, std::memory_order_relaxed);
            cs_->unlock();
        }
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    void Unlock() noexcept ZRL_RELEASE()
    {
        if (held_) {
            held_ = false;
            counters_->current.fetch_sub(1, std::memory_order_relaxed);
            cs_->unlock();
        }
    }
    // False when another thread holds the section.
    bool TryLock() ZRL_TRY_ACQUIRE(true)
    {
        if (!held_) {
            if (!cs_->try_lock())
                return false;
            held_ = true;
            Count();
        }
        return true;
    }
    void Lock() ZRL_ACQUIRE()
    {
        if (!held_) {
            cs_->lock();
            held_ = true;
            Count();
        }
    }

    // The predicate runs with the section held; give it ZRL_REQUIRES(section) so that what it
    // reads stays checked: `[this]() ZRL_REQUIRES(m_cs) { return m_done; }`.
    template <class Predicate>
    void Wait(std::condition_variable_any& changed, Predicate ready)
    {
        assert(held_);
        changed.wait(*cs_, std::move(ready));
    }
    // False when the time passed with the predicate still false.
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable_any& changed, const std::chrono::duration<Rep, Period>& time, Predicate ready)
    {
        assert(held_);
        return changed.wait_for(*cs_, time, std::move(ready));
    }
    // False when the deadline passed with the predicate still false.
    template <class Clock, class Duration, class Predicate>
    bool WaitUntil(std::condition_variable_any& changed, const std::chrono::time_point<Clock, Duration>& deadline,
                   Predicate ready)
    {
        assert(held_);
        return changed.wait_until(*cs_, deadline, std::move(ready));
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
