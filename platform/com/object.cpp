#include "platform/com/object.h"

namespace zrl::detail {

HRESULT QueryInterfaceMap(void* self, std::span<const InterfaceEntry> map, IUnknown* identity, REFIID riid,
                          void** ppv) noexcept
{
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (identity == nullptr)
        identity = map.front().cast(self);
    // IUnknown always comes from the identity, whichever interface was asked: that is what
    // makes two pointers comparable as the same object.
    if (riid == IUnknown::kIID) {
        identity->AddRef();
        *ppv = identity;
        return S_OK;
    }
    for (const InterfaceEntry& entry : map) {
        if (entry.iid == nullptr) {
            const HRESULT hr = entry.query(self, identity, riid, ppv);
            if (hr != E_NOINTERFACE)
                return hr;
            continue;
        }
        if (*entry.iid != riid)
            continue;
        if (entry.cast != nullptr) {
            IUnknown* unknown = entry.cast(self);
            unknown->AddRef();
            *ppv = unknown;
            return S_OK;
        }
        return entry.query(self, identity, riid, ppv);
    }
    return E_NOINTERFACE;
}

} // namespace zrl::detail
