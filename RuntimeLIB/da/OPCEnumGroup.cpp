/*
 * Enumerates a fixed list of groups, either as object pointers or as name strings. COPCEnumGroup
 * holds the list, the position and the scope under one lock, and the two small classes at the end
 * forward their calls to it, so a step through one interface also moves the other. A new
 * enumerator is filled through SetServer, SetGroups, SetPosition and SetScope. SetPosition has to
 * follow SetGroups, which sets the position back to 0, and Next fails until a valid scope is set.
 */
#include "RuntimeLIB/da/OPCEnumGroup.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/opc/opc_da.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

bool IsInternalName(LPCWSTR name)
{
    // The tests stop at the first mismatch, so null, an empty name and a lone "$" are handled
    // without reading past the terminator. "$$x" is internal, "$x" is not.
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
    // Drops the reference from creation. After a successful query the caller's pointer keeps the
    // object alive; after a failed one this call destroys it.
    object->Release();
    return hr;
}

void COPCEnumGroup::FinalRelease() noexcept
{
    // The tear-offs work on this object's fields, so they go before the groups and the server are
    // released.
    m_unknownTearOff.Reset();
    m_stringTearOff.Reset();
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    ReleaseGroups();
    m_server.Release();
}

void COPCEnumGroup::ReleaseGroups() noexcept
{
    // The caller holds the lock. Exactly m_count entries hold a reference, and clearing both
    // fields afterwards makes a second call harmless, since CoTaskMemFree accepts null.
    for (LONG i = 0; i < m_count; ++i)
        m_groups[i]->Release();
    CoTaskMemFree(m_groups);
    m_groups = nullptr;
    m_count = 0;
}

bool COPCEnumGroup::ListsNothing() const noexcept
{
    // With these two scopes Next ends at once with nothing fetched, whatever the snapshot
    // contains.
    return m_scope == OPC_ENUM_PUBLIC_CONNECTIONS || m_scope == OPC_ENUM_PUBLIC;
}

HRESULT COPCEnumGroup::NextGroup(IOPCInternalGroup** group)
{
    // A position set from outside may lie before the start.
    m_position = std::max<LONG>(m_position, 0);
    // At the end the output is left unset, so callers must not use it after a failure. Otherwise
    // the entry is handed out with an added reference, which the caller has to release or pass on.
    if (m_position >= m_count)
        return E_FAIL;
    *group = m_groups[m_position++];
    (*group)->AddRef();
    return S_OK;
}

// ---- IOPCEnumGroupInit -----------------------------------------------------------------------

HRESULT COPCEnumGroup::SetServer(IOPCInternalServer* server)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Only Clone uses the server; without one it returns E_FAIL.
    m_server = server;
    return S_OK;
}

HRESULT COPCEnumGroup::SetGroups(LONG count, IOPCInternalGroup** groups)
{
    if (count < 0 || (count > 0 && groups == nullptr))
        return E_INVALIDARG;
    // All entries are checked before the old snapshot is dropped, so a null among them leaves the
    // enumerator unchanged.
    for (LONG i = 0; i < count; ++i)
        if (groups[i] == nullptr)
            return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // From here on a failure leaves an empty enumerator, not the previous list.
    ReleaseGroups();
    m_position = 0;
    if (count == 0)
        return S_OK;

    std::vector<IOPCInternalGroup*> kept;
    try {
        // Reserving the full count up front means that the push_back calls below, which lie
        // outside the try block, cannot run out of memory.
        kept.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    for (LONG i = 0; i < count; ++i) {
        LPWSTR name = nullptr;
        const HRESULT hr = groups[i]->GetName(&name);
        // A group whose name cannot be read could not be listed by name either.
        const bool keep = SUCCEEDED(hr) && !IsInternalName(name);
        // GetName allocates the string for its caller, so it is freed for kept and rejected groups
        // alike.
        CoTaskMemFree(name);
        if (keep)
            kept.push_back(groups[i]);
    }
    if (kept.empty())
        return S_OK;
    m_groups = zrl::TaskAllocArray<IOPCInternalGroup*>(kept.size());
    if (m_groups == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    // m_count grows together with the stored references. Of five groups with one named "$$x", four
    // are stored, and positions count those four, not the caller's five.
    for (IOPCInternalGroup* group : kept) {
        group->AddRef();
        m_groups[m_count++] = group;
    }
    return S_OK;
}

HRESULT COPCEnumGroup::SetPosition(LONG position)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Stored unchecked: NextGroup and Skip treat a negative value as 0, and a value of m_count or
    // more means the end.
    m_position = position;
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
        IOPCInternalGroup* group = nullptr;
        if (FAILED(NextGroup(&group)))
            break;
        rgelt[fetched++] = group; // the reference NextGroup took is the caller's
    }
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    // With three groups left, a request for five returns three and S_FALSE. A request for none
    // returns S_OK.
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
    ULONG fetched = 0;
    while (!ListsNothing() && fetched < celt) {
        IOPCInternalGroup* group = nullptr;
        if (FAILED(NextGroup(&group)))
            break;
        LPWSTR name = nullptr;
        const HRESULT hr = group->GetName(&name);
        // Only the name is passed on, so the reference taken by NextGroup ends here.
        group->Release();
        if (FAILED(hr)) {
            CoTaskMemFree(name);
            // The caller gets all the names or none: those already stored are freed and nulled,
            // and the fetched count stays 0. The position is not moved back, so a later call
            // continues after the group that failed.
            for (ULONG i = 0; i < fetched; ++i) {
                CoTaskMemFree(rgelt[i]);
                rgelt[i] = nullptr;
            }
            return hr;
        }
        // The caller now owns the string and frees it with CoTaskMemFree.
        rgelt[fetched++] = name;
    }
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
    m_position = std::max<LONG>(m_position, 0);
    // The comparison keeps a position beyond the end from wrapping to a huge unsigned number. With
    // five groups and position 2, three remain, so Skip(4) moves to 5 and returns S_FALSE.
    const ULONG remaining = m_position < m_count ? static_cast<ULONG>(m_count - m_position) : 0;
    const ULONG skipped = std::min(celt, remaining);
    m_position += static_cast<LONG>(skipped);
    return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::Reset()
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_position = 0;
    return S_OK;
}

HRESULT COPCEnumGroup::Clone(REFIID riid, void** ppEnum)
{
    if (ppEnum == nullptr)
        return E_INVALIDARG;
    *ppEnum = nullptr;

    // The state is copied under the lock; the server and the new enumerator are called outside it.
    zrl::ComPtr<IOPCInternalServer> server;
    // Counted references keep the groups alive once the lock is left, even if SetGroups replaces
    // the snapshot meanwhile.
    std::vector<zrl::ComPtr<IOPCInternalGroup>> held;
    LONG position = 0;
    DWORD scope = 0;
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        server = m_server;
        held.assign(m_groups, m_groups + m_count);
        position = m_position;
        scope = m_scope;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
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
    // SetGroups takes plain pointers. These are borrowed from held, which must outlive the call.
    std::vector<IOPCInternalGroup*> groups;
    try {
        groups.reserve(held.size());
        for (const auto& group : held)
            groups.push_back(group.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The position comes after the groups because SetGroups resets it.
    hr = clone->SetServer(server.Get());
    if (SUCCEEDED(hr))
        hr = clone->SetGroups(static_cast<LONG>(groups.size()), groups.data());
    if (SUCCEEDED(hr))
        hr = clone->SetPosition(position);
    if (SUCCEEDED(hr))
        hr = clone->SetScope(scope);
    if (FAILED(hr))
        return hr;
    // The query adds the caller's reference. The local one ends on return, so a failed query also
    // discards the new enumerator.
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
    // Passing this interface's own identifier makes the copy come back as the same kind of
    // enumerator.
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
