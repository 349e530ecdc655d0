// The program's string table.
#include "platform/service/process.h"
#include "server/resource.h"

namespace {

const zrl::ResourceRegistration kServiceName(zrl::kStringResource, IDS_SERVICENAME, "ZAVARADA and ZAVARAAE");

} // namespace
