// The namespace's way to the server component and the runtime engine (owner, the configuration
// store -> server component -> settings / runtime), and the runtime engine's way to the namespace.
#include "RuntimeLIB/addressspace/OPCItemNode.h"
#include "RuntimeLIB/addressspace/OPCNameSpace.h"
#include "RuntimeLIB/addressspace/OPCNode.h"

#include "RuntimeLIB/framework/OPCInterfaces.h"
#include "RuntimeLIB/framework/OPCOperation.h"
#include "RuntimeLIB/framework/OPCRuntimeInterfaces.h"

#include "platform/com/comptr.h"

namespace {

// Goes from the owner to its configuration store and on to the server component. Null covers every
// way this can fail, and callers take it as having no component to ask.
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
    // Released only after the query, which needs raw alive. The returned pointer holds its own
    // reference, and raw is let go even when the query finds nothing.
    raw->Release();
    return component;
}

// On success the pointer is never null, so callers need to test only hr before using it.
zrl::ComPtr<IOPCNameSpaceInternal> NameSpaceOf(IOPCConfiguration* store, HRESULT& hr)
{
    hr = E_UNEXPECTED;
    if (store == nullptr)
        return nullptr;
    IOPCNameSpaceInternal* raw = nullptr;
    hr = store->GetNameSpace(&raw);
    if (SUCCEEDED(hr) && raw == nullptr)
        hr = E_UNEXPECTED; // the store has no component, hence no namespace
    // Takes over the reference that GetNameSpace handed out, without adding another.
    return zrl::ComPtr<IOPCNameSpaceInternal>::Adopt(raw);
}

HRESULT HookGetNameSpace(IOPCConfiguration* store, IUnknown** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    *nameSpace = nullptr;
    HRESULT hr = S_OK;
    zrl::ComPtr<IOPCNameSpaceInternal> found = NameSpaceOf(store, hr);
    if (FAILED(hr))
        return hr;
    *nameSpace = found.Detach();
    return S_OK;
}

HRESULT HookSetShowPropertyNodes(IOPCConfiguration* store, BOOL show)
{
    HRESULT hr = S_OK;
    zrl::ComPtr<IOPCNameSpaceInternal> found = NameSpaceOf(store, hr);
    // The store test separates two cases that share E_UNEXPECTED: a null store is an error, while
    // a store without a namespace gives S_FALSE.
    if (hr == E_UNEXPECTED && store != nullptr)
        return S_FALSE; // no namespace yet: nothing to tell
    return FAILED(hr) ? hr : found->SetShowPropertyNodes(show);
}

HRESULT HookCreateItemNode(IOPCConfiguration* store, IUnknown* runtime, LPCWSTR accessPath, LPCWSTR itemID,
                           IUnknown** node)
{
    if (node == nullptr)
        return E_POINTER;
    *node = nullptr;
    HRESULT hr = S_OK;
    zrl::ComPtr<IOPCNameSpaceInternal> found = NameSpaceOf(store, hr);
    return FAILED(hr) ? hr : found->CreateItemNodeForID(runtime, accessPath, itemID, node);
}

HRESULT HookResolveItemID(IOPCConfiguration* store, LPCWSTR itemID, LPWSTR* canonicalID, DWORD* propertyID)
{
    // Both outputs are checked and then cleared before the lookup, so a failure to find the
    // namespace leaves null and 0 behind.
    if (canonicalID == nullptr || propertyID == nullptr)
        return E_POINTER;
    *canonicalID = nullptr;
    *propertyID = 0;
    HRESULT hr = S_OK;
    zrl::ComPtr<IOPCNameSpaceInternal> found = NameSpaceOf(store, hr);
    return FAILED(hr) ? hr : found->ResolveItemID(itemID != nullptr ? itemID : u"", canonicalID, propertyID);
}

// The initialisers are positional and must follow the field order of OPCRUNTIMENAMESPACEHOOKS.
// Static storage keeps the table valid after its address has been registered.
constexpr OPCRUNTIMENAMESPACEHOOKS kRuntimeHooks{&HookGetNameSpace, &HookSetShowPropertyNodes, &HookCreateItemNode,
                                                 &HookResolveItemID};

} // namespace

void RegisterNameSpaceRuntimeHooks() noexcept
{
    SetRuntimeNameSpaceHooks(&kRuntimeHooks);
    SetItemAccessCounters(&COPCItemNode::AddReadCount, &COPCItemNode::AddWriteCount);
}

// Without a component both outputs stay untouched and the answer is still S_OK, so the caller must
// fill in its defaults beforehand.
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
    // With no runtime there is nobody to tell, which counts as success and not as a failure of the
    // change.
    if (FAILED(component->GetRuntime(&runtime)) || !runtime)
        return S_OK;
    // Only a removal has its own call and drops the argument; any other kind goes to NotifyItem
    // with it.
    return kind == kItemChangeRemoved ? runtime->RemoveItem(itemID) : runtime->NotifyItem(itemID, argument);
}
