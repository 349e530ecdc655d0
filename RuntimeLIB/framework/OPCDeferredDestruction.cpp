#include "RuntimeLIB/framework/OPCDeferredDestruction.h"

#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/base/critical_section.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

// Objects whose destruction has not ended yet.
struct PendingDestructions
{
    CRITICAL_SECTION lock;
    std::condition_variable_any changed;
    unsigned pending = 0;
    unsigned long long graceEnds = 0; // raised by EndGracePeriods
};

// Never destroyed: a destruction thread may still wait in its grace period at process exit.
PendingDestructions& Pending() noexcept
{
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
        std::unique_lock<CRITICAL_SECTION> lock(pending.lock);
        pending.changed.wait_for(lock, std::chrono::milliseconds(run.delayMs),
                                 [&] { return pending.graceEnds != run.graceEnds; });
    }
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
    std::unique_lock<CRITICAL_SECTION> lock(pending.lock);
    return pending.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return pending.pending == 0; });
}
