/*
 * Keeps a live and a total count per class in a static table of atomics: construction raises both,
 * destruction lowers only the live one.
 */
#include "RuntimeLIB/framework/OPCInstanceCount.h"

#include <atomic>

namespace {

struct InstancePair
{
    std::atomic<LONG> live{0};
    std::atomic<LONG> total{0};
};

InstancePair g_instances[kCountedClassCount];

} // namespace

void OPCCountConstructed(unsigned countedClass) noexcept
{
    if (countedClass >= kCountedClassCount)
        return;
    // Relaxed order is enough because the counts guard no other data; a reader between the two
    // additions can see the live count raised before the total.
    g_instances[countedClass].live.fetch_add(1, std::memory_order_relaxed);
    g_instances[countedClass].total.fetch_add(1, std::memory_order_relaxed);
}

void OPCCountDestroyed(unsigned countedClass) noexcept
{
    if (countedClass >= kCountedClassCount)
        return;
    g_instances[countedClass].live.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT OPCGetInstanceCounts(unsigned countedClass, LONG* live, LONG* total) noexcept
{
    if (countedClass >= kCountedClassCount || live == nullptr || total == nullptr)
        return E_INVALIDARG;
    *live = g_instances[countedClass].live.load(std::memory_order_relaxed);
    *total = g_instances[countedClass].total.load(std::memory_order_relaxed);
    return S_OK;
}
