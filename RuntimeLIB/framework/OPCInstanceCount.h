// Live and total instance counts of the server's classes, read by the diagnostics.
#pragma once

#include "platform/com/types.h"

// Each counted class raises its pair in its constructor and lowers the live count in its
// destructor (COPCInstanceCount does both). Indexes outside the table are refused.

enum OPCCountedClass : unsigned
{
    kCountInternalServer,
    kCountGroup,
    kCountRuntimeGroup,
    kCountGroupItem,
    kCountNode,
    kCountBranch,
    kCountDataTag,
    kCountPropertyDef,
    kCountRuntime,
    kCountItemNode,
    kCountReadOperation,
    kCountWriteOperation,
    kCountPeriodicTask,
    kCountAsyncRequest,
    kCountLeafHandle,
    kCountBranchHandle,
    kCountNodeRef2,
    kCountNodeRef,
    kCountScheduledTask,
    kCountedClassCount
};

void OPCCountConstructed(unsigned countedClass) noexcept;
void OPCCountDestroyed(unsigned countedClass) noexcept;
// E_INVALIDARG for an index outside the table or a null out argument.
HRESULT OPCGetInstanceCounts(unsigned countedClass, LONG* live, LONG* total) noexcept;

// A member (or base) that counts its owner.
template <unsigned CountedClass>
class COPCInstanceCount
{
    static_assert(CountedClass < kCountedClassCount);

public:
    COPCInstanceCount() noexcept { OPCCountConstructed(CountedClass); }
    COPCInstanceCount(const COPCInstanceCount&) noexcept { OPCCountConstructed(CountedClass); }
    COPCInstanceCount& operator=(const COPCInstanceCount&) noexcept { return *this; }
    ~COPCInstanceCount() { OPCCountDestroyed(CountedClass); }

    static LONG Live() noexcept
    {
        LONG live = 0, total = 0;
        OPCGetInstanceCounts(CountedClass, &live, &total);
        return live;
    }
    static LONG Total() noexcept
    {
        LONG live = 0, total = 0;
        OPCGetInstanceCounts(CountedClass, &live, &total);
        return total;
    }
};
