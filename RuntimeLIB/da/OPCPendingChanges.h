// The queue of a runtime group in subscription mode 1: at most one change per client handle,
// always the latest. Each handle keeps its slot while it is in use, so queueing a change is a
// look-up and a store, and only the handles queued since the last send are visited when the
// queue is taken. Not locked: the runtime group guards it with its pending lock.
#pragma once

#include "platform/com/types.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_common.h"

#include <cstdint>
#include <vector>

class COPCPendingChanges
{
public:
    COPCPendingChanges() = default;
    ~COPCPendingChanges();
    COPCPendingChanges(const COPCPendingChanges&) = delete;
    COPCPendingChanges& operator=(const COPCPendingChanges&) = delete;

    // Queues the change of a handle, replacing the one queued before. The value is taken over
    // (left VT_EMPTY); the replaced value is handed back in `replaced` to be cleared after the
    // caller's lock. E_OUTOFMEMORY leaves `value` with the caller. `expected` is how many
    // handles the queue is likely to hold (the group's items): the slots grow to it in one step,
    // not past it.
    HRESULT Put(OPCHANDLE handle, const FILETIME& timestamp, WORD quality, HRESULT result, VARIANT& value,
                VARIANT& replaced, std::size_t expected = 0) noexcept;

    std::size_t Count() const noexcept { return m_count; }
    bool Empty() const noexcept { return m_count == 0; }

    // Moves every queued change into the arrays (Count() elements each) in ascending handle
    // order; the queue is empty afterwards. `values` must hold empty VARIANTs.
    void TakeAll(OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* timestamps, HRESULT* results) noexcept;

    // Forgets a handle (no item uses it any more); a change queued for it is dropped and its
    // value handed back in `dropped`.
    void Forget(OPCHANDLE handle, VARIANT& dropped) noexcept;

    // Gives up every slot when the slots exceed twice `inUse` (handles of items that changed
    // their handle stay behind), so the queue never grows past its items. Only right after a
    // take.
    void Trim(std::size_t inUse) noexcept;

    void Swap(COPCPendingChanges& other) noexcept;

    std::size_t SlotCount() const noexcept { return m_slots.size(); }
    std::size_t SlotCapacity() const noexcept { return m_slots.capacity(); }

private:
    struct Slot
    {
        OPCHANDLE handle = 0;
        bool queued = false; // holds a change to send
        bool listed = false; // in m_listed (a forgotten slot stays there until the next take)
        WORD quality = 0;
        HRESULT result = S_OK;
        FILETIME timestamp{};
        zrl::UniqueVariant value;
    };

    // Handle -> slot by open addressing: a hashed node and its bucket took 40 bytes a handle, an
    // entry here takes 8, the table at most three quarters full.
    class HandleIndex
    {
    public:
        static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

        std::uint32_t Find(OPCHANDLE handle) const noexcept;
        // The handle must not be in the index. std::bad_alloc leaves the index as it was.
        void Insert(OPCHANDLE handle, std::uint32_t slot);
        void Erase(OPCHANDLE handle) noexcept;
        // Room for `count` handles without growing; std::bad_alloc leaves the index as it was.
        void Reserve(std::size_t count);
        void Release() noexcept;
        void Swap(HandleIndex& other) noexcept;

    private:
        struct Entry
        {
            OPCHANDLE handle = 0;
            std::uint32_t slot = kNone;
        };
        std::size_t Home(OPCHANDLE handle) const noexcept
        {
            return static_cast<std::size_t>((handle * 0x9E3779B97F4A7C15ull) >> m_shift);
        }
        void Rehash(std::size_t entries);

        std::vector<Entry> m_entries; // a power of two of them, or none
        std::size_t m_used = 0;
        unsigned m_shift = 64;
    };

    HandleIndex m_index; // handle -> slot
    std::vector<Slot> m_slots;
    std::vector<std::uint32_t> m_free;   // slots of forgotten handles
    std::vector<std::uint32_t> m_listed; // slots queued since the last take, in queueing order
    std::size_t m_count = 0;             // of those, the ones still queued
};
