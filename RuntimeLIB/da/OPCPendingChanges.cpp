#include "RuntimeLIB/da/OPCPendingChanges.h"

#include <algorithm>
#include <new>

COPCPendingChanges::~COPCPendingChanges() = default;

HRESULT COPCPendingChanges::Put(OPCHANDLE handle, const FILETIME& timestamp, WORD quality, HRESULT result,
                                VARIANT& value, VARIANT& replaced, std::size_t expected) noexcept
{
    VariantInit(&replaced);
    std::uint32_t index = 0;
    if (auto it = m_index.find(handle); it != m_index.end()) {
        index = it->second;
    } else {
        try {
            if (m_free.empty()) {
                // Every slot can be listed at once and every one can be forgotten: the list
                // and the free list grow with the slots, so that queueing, taking and
                // forgetting never allocate. The group's items set the size at once: doubling up
                // to them would leave up to half of a large group's slots unused.
                if (m_slots.size() == m_slots.capacity()) {
                    const std::size_t capacity = std::max(expected, m_slots.size() * 2 + 16);
                    m_listed.reserve(capacity);
                    m_free.reserve(capacity);
                    m_slots.reserve(capacity);
                    m_index.reserve(capacity);
                }
                index = static_cast<std::uint32_t>(m_slots.size());
                m_index.emplace(handle, index);
                m_slots.emplace_back();
            } else {
                index = m_free.back();
                m_index.emplace(handle, index);
                m_free.pop_back();
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        m_slots[index].handle = handle;
    }
    Slot& slot = m_slots[index];
    replaced = slot.value.release();
    *slot.value = value;
    VariantInit(&value);
    slot.timestamp = timestamp;
    slot.quality = quality;
    slot.result = result;
    if (!slot.queued) {
        slot.queued = true;
        ++m_count;
        if (!slot.listed) {
            slot.listed = true;
            m_listed.push_back(index);
        }
    }
    return S_OK;
}

void COPCPendingChanges::TakeAll(OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* timestamps,
                                 HRESULT* results) noexcept
{
    const auto byHandle = [this](std::uint32_t a, std::uint32_t b) { return m_slots[a].handle < m_slots[b].handle; };
    // Devices mostly report in item order, which is mostly handle order: sorted already.
    if (!std::is_sorted(m_listed.begin(), m_listed.end(), byHandle))
        std::sort(m_listed.begin(), m_listed.end(), byHandle);
    std::size_t i = 0;
    for (const std::uint32_t index : m_listed) {
        Slot& slot = m_slots[index];
        slot.listed = false;
        if (!slot.queued) {
            m_free.push_back(index); // forgotten while listed
            continue;
        }
        handles[i] = slot.handle;
        values[i] = slot.value.release();
        qualities[i] = slot.quality;
        timestamps[i] = slot.timestamp;
        results[i] = slot.result;
        slot.queued = false;
        ++i;
    }
    m_listed.clear();
    m_count = 0;
}

void COPCPendingChanges::Forget(OPCHANDLE handle, VARIANT& dropped) noexcept
{
    VariantInit(&dropped);
    auto it = m_index.find(handle);
    if (it == m_index.end())
        return;
    const std::uint32_t index = it->second;
    m_index.erase(it);
    Slot& slot = m_slots[index];
    dropped = slot.value.release();
    if (slot.queued) {
        slot.queued = false;
        --m_count;
    }
    // A listed slot is freed by the next take, so it is never listed twice.
    if (!slot.listed)
        m_free.push_back(index);
}

void COPCPendingChanges::Trim(std::size_t inUse) noexcept
{
    if (!m_listed.empty() || m_slots.size() <= inUse * 2 + 64)
        return;
    std::unordered_map<OPCHANDLE, std::uint32_t>().swap(m_index);
    std::vector<Slot>().swap(m_slots);
    std::vector<std::uint32_t>().swap(m_free);
    std::vector<std::uint32_t>().swap(m_listed);
}

void COPCPendingChanges::Swap(COPCPendingChanges& other) noexcept
{
    m_index.swap(other.m_index);
    m_slots.swap(other.m_slots);
    m_free.swap(other.m_free);
    m_listed.swap(other.m_listed);
    std::swap(m_count, other.m_count);
}
