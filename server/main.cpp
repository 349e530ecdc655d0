// The server program's entry: hands the module, the object map and the registration resources
// to ServerMain and returns its result as the exit status.
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCServiceModule.h"
#include "platform/rpc/rpc.h"
#include "server/ZRLApplication.h"
#include "server/resource.h"

#include <cstdio>

COPCServiceModule g_serviceModule;

namespace {
constexpr DWORD kSubscriptionShutdownWaitMs = 10000;
} // namespace

int main()
{
    // Class objects registered for a local server are served to other processes from here on.
    zrl::rpc::Install();
    const int result = ServerMain(GetModuleHandleA(nullptr), GetCommandLineA(), &g_serviceModule, GetServerObjectMap(),
                                  IDR_ZAVARALOCALSERVER, &APPID_ZRLOPCServer, IDS_SERVICENAME,
                                  &LIBID_ZRLOPCServer, g_OPCServerCategories);
    // Released event subscriptions linger a few seconds for late deliveries; end that now.
    DestroyReleasedSubscriptions(kSubscriptionShutdownWaitMs);
    if (result >= 0 && result <= 255)
        return result;
    // An HRESULT does not fit an exit status: report it whole, and never let a failure end as 0.
    std::fprintf(stderr, "vessora: exit code 0x%08X\n", static_cast<unsigned>(result));
    const int low = result & 0xFF;
    return low != 0 ? low : 1;
}
