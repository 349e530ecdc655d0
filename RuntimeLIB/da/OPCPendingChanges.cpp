/*
 * Keeps the latest unsent change of each handle in a vector of slots, with an index from handle to
 * slot and two lists of slot numbers, one for slots to visit and one for slots to reuse. Put fills
 * a slot and lists it, TakeAll empties the listed slots into the caller's arrays, and Forget cuts
 * a handle off from its slot. Slots are referred to by number, not by pointer, so the vector may
 * grow, but the members only make sense together.
 */
#include "RuntimeLIB/da/OPCPendingChanges.h"

#include <algorithm>
#include <bit>
#include <new>

COPCPendingChanges::~COPCPendingChanges() = default;

HRESULT COPCPendingChanges::Put(OPCHANDLE handle, const FILETIME& timestamp, WORD quality, HRESULT result,
                                VARIANT& value, VARIANT& replaced, std::size_t expected) noexcept
{
    VariantInit(&replaced);
    std::uint32_t index = 0;
    if (const std::uint32_t found = m_index.Find(handle); found != HandleIndex::kNone) {
        index = found;
    } else {
        try {
            if (m_free.empty()) {
                // Every slot can be listed at once and every one can be forgotten: the list
                // and the free list grow with the slots, so that queueing, taking and
                // forgetting never allocate. The group's items set the size at once: doubling up
                // to them would leave up to half of a large group's slots unused.
                if (m_slots.size() == m_slots.capacity()) {
                    // Without a hint the capacity runs 16, 48, 112; with 500 expected handles the
                    // first step goes straight to 500.
                    const std::size_t capacity = std::max(expected, m_slots.size() * 2 + 16);
                    m_listed.reserve(capacity);
                    m_free.reserve(capacity);
                    m_slots.reserve(capacity);
                    m_index.Reserve(capacity);
                }
                index = static_cast<std::uint32_t>(m_slots.size());
                // The index goes first because it can throw. The slot is then added within
                // reserved capacity, so a failure never leaves an indexed handle without its slot.
                m_index.Insert(handle, index);
                m_slots.emplace_back();
            } else {
                index = m_free.back();
                // Taken off the free list only after the insertion succeeded, or a bad_alloc here
                // would lose the slot.
                m_index.Insert(handle, index);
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
    // The struct copy shares any string or array pointer, so the source is reset without being
    // cleared; otherwise both sides would free it.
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

// With handles 7, 3 and 5 listed and 5 forgotten since, Count() is 2: handle 3 goes to element 0,
// 7 to element 1, and the slot of 5 to the free list. Taken slots stay indexed for their handle's
// next change.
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
    const std::uint32_t index = m_index.Find(handle);
    if (index == HandleIndex::kNone)
        return;
    m_index.Erase(handle);
    Slot& slot = m_slots[index];
    dropped = slot.value.release();
    // A slot whose change was already taken is no longer counted.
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
    // For 10 items in use, 84 slots are kept and 85 are given up. An empty list means that no
    // change is queued, so m_count is already 0.
    if (!m_listed.empty() || m_slots.size() <= inUse * 2 + 64)
        return;
    m_index.Release();
    // Swapping with a temporary frees the memory, which clear() would keep. The next Put then
    // finds no capacity and reserves all the vectors together again.
    std::vector<Slot>().swap(m_slots);
    std::vector<std::uint32_t>().swap(m_free);
    std::vector<std::uint32_t>().swap(m_listed);
}

// Allocates and clears nothing, so CollectAndSend can exchange the queue for an empty one under
// the pending lock and let the old values go after it.
void COPCPendingChanges::Swap(COPCPendingChanges& other) noexcept
{
    m_index.Swap(other.m_index);
    m_slots.swap(other.m_slots);
    m_free.swap(other.m_free);
    m_listed.swap(other.m_listed);
    std::swap(m_count, other.m_count);
}

// ---- HandleIndex ----------------------------------------------------------------------------

std::uint32_t COPCPendingChanges::HandleIndex::Find(OPCHANDLE handle) const noexcept
{
    // Also keeps Home from shifting a 64-bit value by 64, which is undefined.
    if (m_entries.empty())
        return kNone;
    const std::size_t mask = m_entries.size() - 1;
    for (std::size_t i = Home(handle);; i = (i + 1) & mask) {
        const Entry& entry = m_entries[i];
        // A free entry carries kNone, so one return serves both outcomes. The table is never full,
        // so the probe ends.
        if (entry.slot == kNone || entry.handle == handle)
            return entry.slot;
    }
}

void COPCPendingChanges::HandleIndex::Insert(OPCHANDLE handle, std::uint32_t slot)
{
    // Of 16 entries 12 may be used; the 13th insertion doubles the table first, before anything
    // has changed.
    if ((m_used + 1) * 4 > m_entries.size() * 3)
        Rehash(std::max<std::size_t>(16, m_entries.size() * 2));
    const std::size_t mask = m_entries.size() - 1;
    std::size_t i = Home(handle);
    while (m_entries[i].slot != kNone)
        i = (i + 1) & mask;
    m_entries[i] = Entry{handle, slot};
    ++m_used;
}

void COPCPendingChanges::HandleIndex::Erase(OPCHANDLE handle) noexcept
{
    if (m_entries.empty())
        return;
    const std::size_t mask = m_entries.size() - 1;
    std::size_t hole = Home(handle);
    while (m_entries[hole].slot != kNone && m_entries[hole].handle != handle)
        hole = (hole + 1) & mask;
    if (m_entries[hole].slot == kNone)
        return;
    // Entries after the hole move back into it unless their home lies after the hole, so every
    // entry stays reachable from its home without tombstones.
    for (std::size_t next = (hole + 1) & mask; m_entries[next].slot != kNone; next = (next + 1) & mask) {
        const std::size_t home = Home(m_entries[next].handle);
        // With the hole at 3 and an entry at 5, home 4 stays and home 3 moves. Across the end of
        // the table, with the hole at 14 and an entry at 1, home 15 stays and home 14 moves.
        const bool staysReachable = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!staysReachable) {
            m_entries[hole] = m_entries[next];
            hole = next;
        }
    }
    m_entries[hole] = Entry{};
    --m_used;
}

void COPCPendingChanges::HandleIndex::Reserve(std::size_t count)
{
    // 48 handles need 64 entries, exactly three quarters full.
    std::size_t entries = 16;
    while (entries * 3 < count * 4)
        entries *= 2;
    if (entries > m_entries.size())
        Rehash(entries);
}

void COPCPendingChanges::HandleIndex::Rehash(std::size_t entries)
{
    HandleIndex bigger;
    bigger.m_entries.resize(entries);
    // For 16 entries the shift is 60, so Home yields the top four bits, 0 to 15. This holds only
    // for a power of two.
    bigger.m_shift = 64 - static_cast<unsigned>(std::countr_zero(entries));
    // Homes depend on the shift, so entries are inserted anew instead of copied in place.
    for (const Entry& entry : m_entries)
        if (entry.slot != kNone)
            bigger.Insert(entry.handle, entry.slot);
    Swap(bigger);
}

void COPCPendingChanges::HandleIndex::Release() noexcept
{
    HandleIndex().Swap(*this);
}

void COPCPendingChanges::HandleIndex::Swap(HandleIndex& other) noexcept
{
    m_entries.swap(other.m_entries);
    std::swap(m_used, other.m_used);
    // The shift belongs to the table size and must travel with the entries, or look-ups would
    // start at wrong homes.
    std::swap(m_shift, other.m_shift);
}
