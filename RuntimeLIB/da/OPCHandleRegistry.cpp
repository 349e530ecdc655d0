#include "RuntimeLIB/da/OPCHandleRegistry.h"

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"

COPCHandleRegistry<IOPCInternalGroup>& GetServerGroupRegistry() noexcept
{
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory at first use ends the process
    static auto* registry = new COPCHandleRegistry<IOPCInternalGroup>();
    return *registry;
}

COPCHandleRegistry<IOPCInternalGroupItem>& GetItemHandleRegistry() noexcept
{
    // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory at first use ends the process
    static auto* registry = new COPCHandleRegistry<IOPCInternalGroupItem>();
    return *registry;
}
