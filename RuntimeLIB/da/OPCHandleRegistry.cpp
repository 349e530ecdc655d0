#include "RuntimeLIB/da/OPCHandleRegistry.h"

#include "RuntimeLIB/da/OPCDAInterfaces.h"
#include "RuntimeLIB/da/OPCRuntimeGroupInterfaces.h"

COPCHandleRegistry<IOPCInternalGroup>& GetServerGroupRegistry() noexcept
{
    static auto* registry = new COPCHandleRegistry<IOPCInternalGroup>();
    return *registry;
}

COPCHandleRegistry<IOPCInternalGroupItem>& GetItemHandleRegistry() noexcept
{
    static auto* registry = new COPCHandleRegistry<IOPCInternalGroupItem>();
    return *registry;
}
