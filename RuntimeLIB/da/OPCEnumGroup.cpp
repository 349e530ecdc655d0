#include "RuntimeLIB/da/OPCEnumGroup.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_da.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

bool IsInternalName(LPCWSTR name)
{
    return name != nullptr && name[0] == u'$' && name[1] == u'$';
}

} // namespace

HRESULT COPCEnumGroup::Create(REFIID riid, void** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    zrl::ComObject<COPCEnumGroup>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}

void COPCEnumGroup::FinalRelease() noexcept
{
    m_unknownTearOff.Reset();
    m_stringTearOff.Reset();
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_groups.Clear();
    m_server.Release();
}

bool COPCEnumGroup::ListsNothing() const noexcept
{
    return m_scope == OPC_ENUM_PUBLIC_CONNECTIONS || m_scope == OPC_ENUM_PUBLIC;
}

HRESULT COPCEnumGroup::NextGroup(zrl::ComPtr<IOPCInternalGroup>& group)
{
    const auto next = m_groups.Peek(1);
    if (next.empty())
        return E_FAIL;
    group = next.front();
    m_groups.Advance(1);
    return S_OK;
}

// ---- IOPCEnumGroupInit -----------------------------------------------------------------------

HRESULT COPCEnumGroup::SetServer(IOPCInternalServer* server)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_server = server;
    return S_OK;
}

HRESULT COPCEnumGroup::SetGroups(LONG count, IOPCInternalGroup** groups)
{
    if (count < 0 || (count > 0 && groups == nullptr))
        return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i)
        if (groups[i] == nullptr)
            return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_groups.Clear();
    if (count == 0)
        return S_OK;

    std::vector<zrl::ComPtr<IOPCInternalGroup>> kept;
    try {
        kept.reserve(static_cast<std::size_t>(count));
        for (LONG i = 0; i < count; ++i) {
            zrl::TaskMemPtr<OLECHAR> name;
            // A group whose name cannot be read could not be listed by name either.
            if (SUCCEEDED(groups[i]->GetName(name.put())) && !IsInternalName(name.get()))
                kept.emplace_back(groups[i]);
        }
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (kept.empty())
        return S_OK;
    const HRESULT hr = m_groups.Assign(std::move(kept));
    return FAILED(hr) ? CountOutOfMemory(hr) : hr;
}

HRESULT COPCEnumGroup::SetPosition(LONG position)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_groups.SetPosition(position);
    return S_OK;
}

HRESULT COPCEnumGroup::SetScope(DWORD scope)
{
    if (scope < OPC_ENUM_PRIVATE_CONNECTIONS || scope > OPC_ENUM_ALL)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_scope = scope;
    return S_OK;
}

// ---- Enumeration -----------------------------------------------------------------------------

HRESULT COPCEnumGroup::NextUnknown(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (pceltFetched != nullptr)
        *pceltFetched = 0;
    if (rgelt == nullptr)
        return E_INVALIDARG;
    if (m_scope < OPC_ENUM_PRIVATE_CONNECTIONS || m_scope > OPC_ENUM_ALL)
        return E_FAIL;
    ULONG fetched = 0;
    while (!ListsNothing() && fetched < celt) {
        zrl::ComPtr<IOPCInternalGroup> group;
        if (FAILED(NextGroup(group)))
            break;
        rgelt[fetched++] = group.Detach();
    }
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::NextString(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (pceltFetched != nullptr)
        *pceltFetched = 0;
    if (rgelt == nullptr)
        return E_INVALIDARG;
    if (m_scope < OPC_ENUM_PRIVATE_CONNECTIONS || m_scope > OPC_ENUM_ALL)
        return E_FAIL;
    // The names are handed out only once all of them could be read.
    std::vector<zrl::TaskMemPtr<OLECHAR>> names;
    try {
        names.reserve(ListsNothing() ? 0 : m_groups.Peek(celt).size());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    while (!ListsNothing() && names.size() < celt) {
        zrl::ComPtr<IOPCInternalGroup> group;
        if (FAILED(NextGroup(group)))
            break;
        zrl::TaskMemPtr<OLECHAR> name;
        const HRESULT hr = group->GetName(name.put());
        if (FAILED(hr))
            return hr;
        names.push_back(std::move(name));
    }
    ULONG fetched = 0;
    for (auto& name : names)
        rgelt[fetched++] = name.release();
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::Skip(ULONG celt)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    if (ListsNothing())
        return S_OK;
    if (m_scope < OPC_ENUM_PRIVATE_CONNECTIONS || m_scope > OPC_ENUM_ALL)
        return E_FAIL;
    return m_groups.Skip(celt);
}

HRESULT COPCEnumGroup::Reset()
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_groups.Reset();
    return S_OK;
}

HRESULT COPCEnumGroup::Clone(REFIID riid, void** ppEnum)
{
    if (ppEnum == nullptr)
        return E_INVALIDARG;
    *ppEnum = nullptr;

    // The state is copied under the lock; the server and the new enumerator are called outside it.
    zrl::ComPtr<IOPCInternalServer> server;
    zrl::EnumCursor<zrl::ComPtr<IOPCInternalGroup>> held;
    DWORD scope = 0;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        server = m_server;
        held = m_groups;
        scope = m_scope;
    }
    if (!server)
        return E_FAIL;

    zrl::ComPtr<IUnknown> created;
    HRESULT hr = server->CreateGroupEnumeratorObject(&created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_FAIL;
    zrl::ComPtr<IOPCEnumGroupInit> clone;
    hr = created.As(clone);
    if (FAILED(hr))
        return hr;
    std::vector<IOPCInternalGroup*> groups;
    try {
        if (held.Snapshot())
            for (const auto& group : *held.Snapshot())
                groups.push_back(group.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    hr = clone->SetServer(server.Get());
    if (SUCCEEDED(hr))
        hr = clone->SetGroups(static_cast<LONG>(groups.size()), groups.data());
    if (SUCCEEDED(hr))
        hr = clone->SetPosition(static_cast<LONG>(held.Position()));
    if (SUCCEEDED(hr))
        hr = clone->SetScope(scope);
    if (FAILED(hr))
        return hr;
    return clone->QueryInterface(riid, ppEnum);
}

// ---- The two interface objects ---------------------------------------------------------------

HRESULT COPCEnumGroupUnknown::Next(ULONG celt, IUnknown** rgelt, ULONG* pceltFetched)
{
    return GetOwner()->NextUnknown(celt, rgelt, pceltFetched);
}

HRESULT COPCEnumGroupUnknown::Skip(ULONG celt)
{
    return GetOwner()->Skip(celt);
}

HRESULT COPCEnumGroupUnknown::Reset()
{
    return GetOwner()->Reset();
}

HRESULT COPCEnumGroupUnknown::Clone(IEnumUnknown** ppEnum)
{
    return GetOwner()->Clone(IEnumUnknown::kIID, reinterpret_cast<void**>(ppEnum));
}

HRESULT COPCEnumGroupString::Next(ULONG celt, LPOLESTR* rgelt, ULONG* pceltFetched)
{
    return GetOwner()->NextString(celt, rgelt, pceltFetched);
}

HRESULT COPCEnumGroupString::Skip(ULONG celt)
{
    return GetOwner()->Skip(celt);
}

HRESULT COPCEnumGroupString::Reset()
{
    return GetOwner()->Reset();
}

HRESULT COPCEnumGroupString::Clone(IEnumString** ppEnum)
{
    return GetOwner()->Clone(IEnumString::kIID, reinterpret_cast<void**>(ppEnum));
}
