/*
 * Hands an object to a new thread that waits out a grace period and then calls the object's
 * destroy function. Start, the threads, EndGracePeriods and WaitForDestructions meet in one
 * process-wide record under one lock: a count of unfinished destructions and a number raised to
 * cut grace periods short. Start raises the count before it creates the thread, so a wait begun
 * right after Start already covers the object.
 */
#include "RuntimeLIB/framework/OPCDeferredDestruction.h"

#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/base/critical_section.h"

#include <chrono>
#include <condition_variable>
#include <new>

namespace {

// Objects whose destruction has not ended yet.
struct PendingDestructions
{
    CRITICAL_SECTION lock;
    std::condition_variable_any changed;
    unsigned pending ZRL_GUARDED_BY(lock) = 0;
    unsigned long long graceEnds ZRL_GUARDED_BY(lock) = 0; // raised by EndGracePeriods
};

// Never destroyed: a destruction thread may still wait in its grace period at process exit.
PendingDestructions& Pending() noexcept
{
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory at first use ends the process
    static PendingDestructions* const pending = new PendingDestructions;
    return *pending;
}

struct DestructionStart
{
    void* object;
    COPCDeferredDestruction::DestroyFunction destroy;
    DWORD delayMs;
    unsigned long long graceEnds;
};

void Ended(PendingDestructions& pending) noexcept
{
    zrl::CriticalSectionLock lock(pending.lock);
    --pending.pending;
    pending.changed.notify_all();
}

void DestructionThread(LPVOID argument)
{
    auto* start = static_cast<DestructionStart*>(argument);
    const DestructionStart run = *start;
    delete start;
    PendingDestructions& pending = Pending();
    {
        zrl::CriticalSectionLock lock(pending.lock);
        // The predicate looks for a change since Start, so an EndGracePeriods that came before
        // this thread took the lock is not lost: with 4 noted at Start and 5 now, the wait ends at
        // once.
        lock.WaitFor(pending.changed, std::chrono::milliseconds(run.delayMs),
                     [&]() ZRL_REQUIRES(pending.lock) { return pending.graceEnds != run.graceEnds; });
    }
    // Runs without the lock, so a long destruction holds up no other Start or wait.
    run.destroy(run.object);
    Ended(pending);
}

} // namespace

void COPCDeferredDestruction::Start(void* object, DestroyFunction destroy, DWORD delayMs,
                                    bool destroyNowAllowed) noexcept
{
    PendingDestructions& pending = Pending();
    DestructionStart* start = nullptr;
    {
        zrl::CriticalSectionLock lock(pending.lock);
        ++pending.pending;
        start = new (std::nothrow) DestructionStart{object, destroy, delayMs, pending.graceEnds};
    }
    if (start != nullptr && StartThread(&DestructionThread, 0, start) != INVALID_HANDLE_VALUE)
        return;
    delete start;
    if (destroyNowAllowed)
        destroy(object);
    // Also reached when the object stays in memory: the count must come down all the same, or
    // WaitForDestructions would run to its time-out.
    Ended(pending);
}

void COPCDeferredDestruction::EndGracePeriods() noexcept
{
    PendingDestructions& pending = Pending();
    {
        zrl::CriticalSectionLock lock(pending.lock);
        ++pending.graceEnds;
    }
    pending.changed.notify_all();
}

bool COPCDeferredDestruction::WaitForDestructions(DWORD timeoutMs) noexcept
{
    PendingDestructions& pending = Pending();
    zrl::CriticalSectionLock lock(pending.lock);
    return lock.WaitFor(pending.changed, std::chrono::milliseconds(timeoutMs),
                        [&]() ZRL_REQUIRES(pending.lock) { return pending.pending == 0; });
}
