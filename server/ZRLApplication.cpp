#include "server/ZRLApplication.h"

#include "Runtime/ZRLConfiguration.h"
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/da/OPCDAComponent.h"
#include "RuntimeLIB/da/OPCInternalServer.h"
#include "RuntimeLIB/da/OPCRuntimeGroup.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "platform/com/object.h"
#include "platform/opc/opc_categories.h"
#include "server/resource.h"

#include <array>

ZRLApplication theApp;

ZRLApplication::ZRLApplication()
{
    SetSubComponentCreator(kUserKindDA, &CreateDAComponent);
    SetSubComponentCreator(kUserKindAE, &COPCAEComponentImpl::CreateInstance);
    SetRuntimeGroupCreator(&zrl::CreateComInstance<COPCRuntimeGroup>);
}

HRESULT ZRLApplication::CreateComponent(DWORD id, IOPCServerComponent** component)
{
    if (id != 0)
        return E_FAIL;
    if (component == nullptr)
        return E_POINTER;
    // The result is the caller's to judge: this path does not count out-of-memory failures.
    return zrl::CreateComInstance<ZRLServerComponent>(nullptr, IOPCServerComponent::kIID,
                                                       reinterpret_cast<void**>(component));
}

namespace {

HRESULT CreateOPCServerDA(IUnknown* outer, REFIID riid, void** ppv)
{
    return zrl::CreateComInstance<COPCDAServerObject>(outer, riid, ppv);
}

// The AE server object is not part of the program yet: its class is registered and offered,
// and asking it for an object answers that the class is not available.
HRESULT CreateOPCServerAE(IUnknown* /*outer*/, REFIID /*riid*/, void** ppv)
{
    if (ppv != nullptr)
        *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

constexpr std::array<zrl::CategoryMapEntry, 2> kDACategories{{
    {zrl::CategoryKind::Implemented, &CATID_OPCDAServer10},
    {zrl::CategoryKind::Implemented, &CATID_OPCDAServer20},
}};

constexpr std::array<zrl::CategoryMapEntry, 1> kAECategories{{
    {zrl::CategoryKind::Implemented, &CATID_OPCAEServer10},
}};

std::span<const zrl::CategoryMapEntry> DACategories() noexcept
{
    return kDACategories;
}

std::span<const zrl::CategoryMapEntry> AECategories() noexcept
{
    return kAECategories;
}

const std::array<zrl::ObjectMapEntry, 2> kObjectMap{{
    {&CLSID_OPCServerDA, &CreateOPCServerDA, IDR_OPCSERVERDA, nullptr, &DACategories},
    {&CLSID_OPCServerAE, &CreateOPCServerAE, IDR_OPCSERVERAE, nullptr, &AECategories},
}};

} // namespace

std::span<const zrl::ObjectMapEntry> GetServerObjectMap() noexcept
{
    return kObjectMap;
}
