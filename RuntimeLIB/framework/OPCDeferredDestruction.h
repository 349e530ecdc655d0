// Destruction after a grace period, on a thread of its own: for an object whose last Release may
// come from inside a call still running in it (a client's sink call, a scheduled run), so the
// object keeps working a while and goes once nothing uses it.
#pragma once

#include "platform/com/types.h"

class COPCDeferredDestruction
{
public:
    using DestroyFunction = void (*)(void* object) noexcept;

    // Runs destroy(object) once `delayMs` have passed or the grace periods are ended, on a new
    // thread. Without a thread: at once on this thread when `destroyNowAllowed`, else never
    // (the object stays in memory rather than go from under a call of this thread).
    static void Start(void* object, DestroyFunction destroy, DWORD delayMs, bool destroyNowAllowed) noexcept;
    // Ends the grace period of every object started so far: their destruction begins now.
    static void EndGracePeriods() noexcept;
    // Waits until no started object awaits its destruction; false after the time-out.
    static bool WaitForDestructions(DWORD timeoutMs) noexcept;
};
