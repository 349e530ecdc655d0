/*
 * Hands out the attributes of a group's items from a snapshot of item pointers, each with one
 * reference. SetItems, SetGroup and SetPosition load a new object; Next then takes a run of items,
 * moves the position and has the items fill their records at that moment, so the values date from
 * the call and not from the snapshot. Clone repeats the same set-up on an enumerator obtained from
 * the group. Array, count, position and group are shared state under the object's lock, which Next
 * and Clone leave before they call an item or the group.
 */
#include "RuntimeLIB/da/OPCEnumItemAttributes.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"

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
    // Gives up the creation reference: after a successful query the caller's pointer is the sole
    // owner, and after a refused riid the object is destroyed here.
    object->Release();
    return hr;
}

void COPCEnumItemAttributes::FinalRelease() noexcept
{
    // The last references of a removed group and its items may go here; nothing is released
    // under the lock.
    IOPCInternalGroupItem** items = nullptr;
    LONG count = 0;
    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        std::swap(items, m_items);
        std::swap(count, m_count);
        group = std::move(m_group);
    }
    // Pointer and count were swapped out together, so an enumerator that never got items runs no
    // loop and frees null, which CoTaskMemFree accepts.
    for (LONG i = 0; i < count; ++i)
        items[i]->Release();
    CoTaskMemFree(items);
}

// Expects the lock to be held. Null and 0 are left behind, so a SetItems that fails afterwards
// still leaves a consistent, empty enumerator.
void COPCEnumItemAttributes::ReleaseItems() noexcept
{
    for (LONG i = 0; i < m_count; ++i)
        m_items[i]->Release();
    CoTaskMemFree(m_items);
    m_items = nullptr;
    m_count = 0;
}

// Needs no lock: the acquire load pairs with the release store in SetHost. Calls made before a
// host is set are not counted.
void COPCEnumItemAttributes::CountCall(DWORD index) const
{
    if (IOPCDAComponent* host = m_host.load(std::memory_order_acquire))
        host->IncrementCounter(index);
}

// ---- IEnumOPCItemAttributes ------------------------------------------------------------------

HRESULT COPCEnumItemAttributes::Next(ULONG celt, OPCITEMATTRIBUTES** ppItemArray, ULONG* pceltFetched)
{
    CountCall(kStatEnumItemAttributesNext);
    // Cleared before the argument check, so each failing path reports 0 records.
    if (pceltFetched != nullptr)
        *pceltFetched = 0;
    if (ppItemArray == nullptr)
        return E_INVALIDARG;
    *ppItemArray = nullptr;

    // The items are taken under the lock and asked after it is left: an item reaches its group,
    // and the group may be filling an enumerator under its own lock meanwhile.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> batch;
    OPCITEMATTRIBUTES* block = nullptr;
    LONG start = 0;
    {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        // A position set from outside may lie before the start.
        m_position = std::max<LONG>(m_position, 0);
        // With 5 items, position 3 and celt 10, remaining and capacity are 2, the position becomes
        // 5 and the answer is S_FALSE. A position beyond the end leaves 0 remaining instead of a
        // negative difference turned into a huge unsigned number.
        const ULONG remaining = m_position < m_count ? static_cast<ULONG>(m_count - m_position) : 0;
        // Only as many records as can be filled: a large celt is a valid request, not a reason to
        // fail the allocation and mark the server out of memory.
        const ULONG capacity = std::min(celt, remaining);
        try {
            // The batch takes its own references, so the items survive a SetItems that replaces
            // the snapshot once the lock is left.
            batch.assign(m_items + m_position, m_items + m_position + capacity);
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
        block = zrl::TaskAllocArray<OPCITEMATTRIBUTES>(capacity);
        if (block == nullptr)
            return CountOutOfMemory(E_OUTOFMEMORY);
        start = m_position;
        // Moved before the records are filled, so a Next on another thread takes the items after
        // these and not the same ones.
        m_position += static_cast<LONG>(capacity);
    }

    ULONG fetched = 0;
    for (const auto& item : batch) {
        OPCITEMATTRIBUTES* record = &block[fetched];
        std::memset(record, 0, sizeof(*record));
        const HRESULT hr = item->GetItemAttributes(record);
        if (FAILED(hr)) {
            // The client gets no array on failure, so what the finished records own is freed
            // before the block that contains them.
            for (ULONG i = 0; i < fetched; ++i)
                FreeItemAttributes(&block[i]);
            CoTaskMemFree(block);
            // The items filled before stay consumed, unless the position was moved meanwhile.
            zrl::CriticalSectionLock lock(ObjectCriticalSection());
            // Example: start 2 and a batch of 4 put the position at 6; if the third item fails,
            // fetched is 2 and the position goes back to 4, the failing item. If another call has
            // moved it to 8, it stays at 8.
            if (m_position == start + static_cast<LONG>(batch.size()))
                m_position = start + static_cast<LONG>(fetched);
            return hr;
        }
        ++fetched;
    }
    *ppItemArray = block;
    if (pceltFetched != nullptr)
        *pceltFetched = fetched;
    return fetched == celt ? S_OK : S_FALSE;
}

// Clamps as Next does: with 5 items at position 4, Skip(3) stops at 5 and answers S_FALSE.
HRESULT COPCEnumItemAttributes::Skip(ULONG celt)
{
    CountCall(kStatEnumItemAttributesSkip);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_position = std::max<LONG>(m_position, 0);
    const ULONG remaining = m_position < m_count ? static_cast<ULONG>(m_count - m_position) : 0;
    const ULONG skipped = std::min(celt, remaining);
    m_position += static_cast<LONG>(skipped);
    return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemAttributes::Reset()
{
    CountCall(kStatEnumItemAttributesReset);
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    m_position = 0;
    return S_OK;
}

// The group makes the new enumerator, so without a group the answer is E_FAIL. The clone gets this
// snapshot, not the items the group has now.
HRESULT COPCEnumItemAttributes::Clone(IEnumOPCItemAttributes** ppEnum)
{
    CountCall(kStatEnumItemAttributesClone);
    if (ppEnum == nullptr)
        return E_INVALIDARG;
    *ppEnum = nullptr;

    // The state is copied under the lock; the group and the new enumerator are called outside it.
    zrl::ComPtr<IOPCInternalGroup> group;
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> held;
    LONG position = 0;
    try {
        zrl::CriticalSectionLock lock(ObjectCriticalSection());
        group = m_group;
        // These references keep the items alive until the clone's SetItems has taken its own.
        held.assign(m_items, m_items + m_count);
        position = m_position;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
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
        items.reserve(held.size());
        for (const auto& item : held)
            items.push_back(item.Get());
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    hr = clone->SetHost(m_host.load(std::memory_order_acquire));
    if (SUCCEEDED(hr))
        hr = clone->SetGroup(group.Get());
    // SetItems puts the clone's position back to 0, so SetPosition has to come after it.
    if (SUCCEEDED(hr))
        hr = clone->SetItems(static_cast<LONG>(items.size()), items.data());
    if (SUCCEEDED(hr))
        hr = clone->SetPosition(position);
    if (FAILED(hr))
        return hr;
    return clone->QueryInterface(IEnumOPCItemAttributes::kIID, reinterpret_cast<void**>(ppEnum));
}

// ---- IOPCEnumItemAttributesInit --------------------------------------------------------------

HRESULT COPCEnumItemAttributes::SetItems(LONG count, IOPCInternalGroupItem** items)
{
    if (count < 0 || (count > 0 && items == nullptr))
        return E_INVALIDARG;
    // The whole array is checked before anything changes, so a null entry leaves the old snapshot
    // and position in place.
    for (LONG i = 0; i < count; ++i)
        if (items[i] == nullptr)
            return E_INVALIDARG;
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    ReleaseItems();
    m_position = 0;
    if (count == 0)
        return S_OK;
    m_items = zrl::TaskAllocArray<IOPCInternalGroupItem*>(static_cast<std::size_t>(count));
    if (m_items == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    for (LONG i = 0; i < count; ++i) {
        m_items[i] = items[i];
        m_items[i]->AddRef();
    }
    m_count = count;
    return S_OK;
}

HRESULT COPCEnumItemAttributes::SetPosition(LONG position)
{
    zrl::CriticalSectionLock lock(ObjectCriticalSection());
    // Stored unchecked: Next and Skip raise a negative position to 0 and find nothing left at one
    // beyond the end.
    m_position = position;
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
