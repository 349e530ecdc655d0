#include "platform/com/alloc.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<unsigned long> g_failCountdown{0};

// True when this allocation is the one the test hook chose to fail.
bool ShouldFail() noexcept
{
    unsigned long current = g_failCountdown.load(std::memory_order_relaxed);
    while (current != 0) {
        if (g_failCountdown.compare_exchange_weak(current, current - 1, std::memory_order_relaxed))
            return current == 1;
    }
    return false;
}

} // namespace

void* CoTaskMemAlloc(SIZE_T cb) noexcept
{
    if (ShouldFail())
        return nullptr;
    return std::malloc(cb == 0 ? 1 : cb);
}

void* CoTaskMemRealloc(void* pv, SIZE_T cb) noexcept
{
    if (ShouldFail())
        return nullptr;
    if (pv != nullptr && cb == 0) {
        std::free(pv);
        return nullptr;
    }
    return std::realloc(pv, cb == 0 ? 1 : cb);
}

void CoTaskMemFree(void* pv) noexcept
{
    std::free(pv);
}

namespace zrl {

void FailNthAllocation(unsigned long n) noexcept
{
    g_failCountdown.store(n, std::memory_order_relaxed);
}

bool AllocationAllowed() noexcept
{
    return !ShouldFail();
}

} // namespace zrl
