/*
 * Wraps malloc, realloc and free with two atomics shared by all threads: a countdown that makes
 * one chosen request fail and a tally of live blocks. Both allocating calls ask ShouldFail first,
 * so an injected failure leaves heap and tally untouched. CoTaskMemFree lowers the tally again.
 */
#include "platform/com/alloc.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<unsigned long> g_failCountdown{0};
std::atomic<std::size_t> g_liveBlocks{0};

// True when this allocation is the one the test hook chose to fail.
bool ShouldFail() noexcept
{
    unsigned long current = g_failCountdown.load(std::memory_order_relaxed);
    while (current != 0) {
        // The exchange lets one thread take each step. With 2 stored, the first call passes and
        // the second, moving 1 to 0, fails.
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
    void* block = std::malloc(cb == 0 ? 1 : cb);
    if (block != nullptr)
        g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void* CoTaskMemRealloc(void* pv, SIZE_T cb) noexcept
{
    if (ShouldFail())
        return nullptr;
    if (pv != nullptr && cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    void* block = std::realloc(pv, cb == 0 ? 1 : cb);
    // Resizing a live block keeps the tally; a null pv makes a new block.
    if (block != nullptr && pv == nullptr)
        g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

void CoTaskMemFree(void* pv) noexcept
{
    if (pv == nullptr)
        return;
    g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(pv);
}

namespace zrl {

void FailNthAllocation(unsigned long n) noexcept
{
    g_failCountdown.store(n, std::memory_order_relaxed);
}

std::size_t TaskBlockCount() noexcept
{
    return g_liveBlocks.load(std::memory_order_relaxed);
}

bool AllocationAllowed() noexcept
{
    return !ShouldFail();
}

} // namespace zrl
