/*
 * Counts E_OUTOFMEMORY results in one relaxed atomic, so threads can pass results through without
 * taking a lock.
 */
#include "RuntimeLIB/framework/OPCOutOfMemory.h"

#include <atomic>

namespace {

std::atomic<LONG> g_outOfMemoryCount{0};

} // namespace

HRESULT CountOutOfMemory(HRESULT hr) noexcept
{
    if (hr == E_OUTOFMEMORY)
        g_outOfMemoryCount.fetch_add(1, std::memory_order_relaxed);
    return hr;
}

LONG GetOutOfMemoryCount() noexcept
{
    return g_outOfMemoryCount.load(std::memory_order_relaxed);
}
