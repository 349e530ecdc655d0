// The COM task allocator. Every allocation that the system reports as E_OUTOFMEMORY goes
// through it, so tests can make the N-th allocation fail and walk each failure path.
#pragma once

#include "platform/com/types.h"

void* CoTaskMemAlloc(SIZE_T cb) noexcept;
void* CoTaskMemRealloc(void* pv, SIZE_T cb) noexcept;
void CoTaskMemFree(void* pv) noexcept;

namespace zrl {

// Makes the allocation `n` calls from now (1 = the next one) fail, once; 0 disarms the hook.
// Counts allocations and reallocations of every thread.
void FailNthAllocation(unsigned long n) noexcept;

// Live blocks of the task allocator in the process (for leak checks in tests).
std::size_t TaskBlockCount() noexcept;

// For allocations that do not go through CoTaskMemAlloc (objects made with new, containers) but
// are reported as E_OUTOFMEMORY: counts as one allocation of the hook and answers false when the
// hook chose it to fail.
bool AllocationAllowed() noexcept;

// Scope guard for tests: arms the hook and disarms it on exit.
class ScopedAllocationFailure
{
public:
    explicit ScopedAllocationFailure(unsigned long n) noexcept { FailNthAllocation(n); }
    ~ScopedAllocationFailure() { FailNthAllocation(0); }
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

// Typed helper: count elements of T, uninitialised; null on failure or overflow.
template <class T>
T* TaskAllocArray(std::size_t count) noexcept
{
    if (count > SIZE_MAX / sizeof(T))
        return nullptr;
    return static_cast<T*>(CoTaskMemAlloc(count == 0 ? sizeof(T) : count * sizeof(T)));
}

} // namespace zrl
