// The namespace's way to the server component and the runtime engine: owner (the
// configuration store) -> server component -> settings / runtime.
#include "RuntimeLIB/addressspace/OPCNameSpaceBase.h"
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"

#include "platform/com/comptr.h"

namespace {

zrl::ComPtr<IOPCServerComponent> ServerComponentOf(IUnknown* owner)
{
    zrl::ComPtr<IOPCConfiguration> configuration = QueryInterfaceAs<IOPCConfiguration>(owner);
    if (!configuration)
        return nullptr;
    IOPCServerComponent* raw = nullptr;
    if (FAILED(configuration->GetServerComponent(&raw)) || raw == nullptr)
        return nullptr;
    // Whatever interface the store answers with, ask it for the component's own.
    zrl::ComPtr<IOPCServerComponent> component = QueryInterfaceAs<IOPCServerComponent>(raw);
    raw->Release();
    return component;
}

} // namespace

HRESULT ReadNameSpaceOwnerSettings(IUnknown* owner, BOOL* namesCaseSensitive, DWORD* strictness)
{
    zrl::ComPtr<IOPCServerComponent> component = ServerComponentOf(owner);
    if (!component)
        return S_OK;
    component->GetNamesCaseSensitive(namesCaseSensitive);
    component->GetConversionStrictness(strictness);
    return S_OK;
}

HRESULT ReportItemChangeToRuntime(IUnknown* owner, DWORD kind, LPCWSTR itemID, const VARIANT* argument)
{
    zrl::ComPtr<IOPCServerComponent> component = ServerComponentOf(owner);
    if (!component)
        return S_OK;
    zrl::ComPtr<IOPCRuntime> runtime;
    if (FAILED(component->GetRuntime(&runtime)) || !runtime)
        return S_OK;
    return kind == kItemChangeRemoved ? runtime->RemoveItem(itemID) : runtime->NotifyItem(itemID, argument);
}
