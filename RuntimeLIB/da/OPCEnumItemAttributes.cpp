#include "RuntimeLIB/da/OPCEnumItemAttributes.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/base/critical_section.h"
#include "platform/com/taskmem.h"
#include "platform/opc/opc_taskmem.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

HRESULT COPCEnumItemAttributes::Create(REFIID riid, void** out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    zrl::ComObject<COPCEnumItemAttributes>* object = nullptr;
    HRESULT hr = zrl::CreateObject(&object);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    hr = object->QueryInterface(riid, out);
    object->Release();
    return hr;
}

void COPCEnumItemAttributes::FinalRelease() noexcept
{
    // The last references of a removed group and its items may go here; nothing is released
    // under the lock.
    zrl::EnumCursor<zrl::ComPtr<IOPCInternalGroupItem>> items;
    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        std::swap(items, m_items);
        group = std::move(m_group);
    }
}

void COPCEnumItemAttributes::CountCall(DWORD index) const
{
    if (IOPCDAComponent* host = m_host.load(std::memory_order_acquire))
        host->IncrementCounter(index);
}

// ---- IEnumOPCItemAttributes ------------------------------------------------------------------

HRESULT COPCEnumItemAttributes::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched)
{
    CountCall(kStatEnumItemAttributesNext);
    if (pceltFetched != nullptr)
        *pceltFetched = 0;
    if (ppItemArray == nullptr)
        return E_INVALIDARG;
    *ppItemArray = nullptr;

    // The items are taken under the lock and asked after it is left: an item reaches its group,
    // and the group may be filling an enumerator under its own lock meanwhile.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> batch;
    zrl::TaskMemArray<OPCITEMATTRIBUTES> block;
    std::size_t start = 0;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        // Only as many records as can be filled: a large celt is a valid request, not a reason to
        // fail the allocation and mark the server out of memory.
        const auto items = m_items.Peek(celt);
        try {
            batch.assign(items.begin(), items.end());
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        if (!block.allocate(items.size()))
            return CountOutOfMemory(E_OUTOFMEMORY);
        start = m_items.Position();
        m_items.Advance(items.size());
    }

    ULONG fetched = 0;
    for (const auto& item : batch) {
        const HRESULT hr = item->GetItemAttributes(&block[fetched]);
        if (FAILED(hr)) {
            // The items filled before stay consumed, unless the position was moved meanwhile.
            zrl::CriticalSectionLock lock(ObjectCriticalSection());
            if (m_items.Position() == start + batch.size())
                m_items.SetPosition(static_cast<LONG>(start + fetched));
            return hr;
        }
        ++fetched;
    }
    *ppItemArray = block.release();
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemAttributes::Skip(ULONG celt)
{
    CountCall(kStatEnumItemAttributesSkip);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    return m_items.Skip(celt);
}

HRESULT COPCEnumItemAttributes::Reset()
{
    CountCall(kStatEnumItemAttributesReset);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_items.Reset();
    return S_OK;
}

HRESULT COPCEnumItemAttributes::Clone(IEnumOPCItemAttributes** ppEnum)
{
    CountCall(kStatEnumItemAttributesClone);
    if (ppEnum == nullptr)
        return E_INVALIDARG;
    *ppEnum = nullptr;

    // The state is copied under the lock; the group and the new enumerator are called outside it.
    zrl::ComPtr<IOPCInternalGroup> group;
    zrl::EnumCursor<zrl::ComPtr<IOPCInternalGroupItem>> held;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        group = m_group;
        held = m_items;
    }
    if (!group)
        return E_FAIL;

    zrl::ComPtr<IUnknown> created;
    HRESULT hr = group->CreateItemAttributesEnumerator(&created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_FAIL;
    zrl::ComPtr<IOPCEnumItemAttributesInit> clone;
    hr = created.As(clone);
    if (FAILED(hr))
        return hr;
    std::vector<IOPCInternalGroupItem*> items;
    try {
        if (held.Snapshot())
            for (const auto& item : *held.Snapshot())
                items.push_back(item.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    hr = clone->SetHost(m_host.load(std::memory_order_acquire));
    if (SUCCEEDED(hr))
        hr = clone->SetGroup(group.Get());
    if (SUCCEEDED(hr))
        hr = clone->SetItems(static_cast<LONG>(items.size()), items.data());
    if (SUCCEEDED(hr))
        hr = clone->SetPosition(static_cast<LONG>(held.Position()));
    if (FAILED(hr))
        return hr;
    return clone->QueryInterface(IEnumOPCItemAttributes::kIID, reinterpret_cast<void**>(ppEnum));
}

// ---- IOPCEnumItemAttributesInit --------------------------------------------------------------

HRESULT COPCEnumItemAttributes::SetItems(LONG count, IOPCInternalGroupItem** items)
{
    if (count < 0 || (count > 0 && items == nullptr))
        return E_INVALIDARG;
    for (LONG i = 0; i < count; ++i)
        if (items[i] == nullptr)
            return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> snapshot;
    try {
        snapshot.assign(items, items + count);
    } catch (const std::bad_alloc&) {
        m_items.Clear();
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    const HRESULT hr = m_items.Assign(std::move(snapshot));
    return FAILED(hr) ? CountOutOfMemory(hr) : hr;
}

HRESULT COPCEnumItemAttributes::SetPosition(LONG position)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_items.SetPosition(position);
    return S_OK;
}

HRESULT COPCEnumItemAttributes::SetGroup(IOPCInternalGroup* group)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_group = group;
    return S_OK;
}

HRESULT COPCEnumItemAttributes::SetHost(IOPCDAComponent* component)
{
    m_host.store(component, std::memory_order_release);
    return S_OK;
}
