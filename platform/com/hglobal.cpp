/*
 * Keeps global memory blocks in a process-wide table that maps handle values to records of memory,
 * size, flags and lock count. GlobalAlloc adds a record, GlobalFree removes it, and the calls
 * between them look it up under the table's mutex. Callers pair GlobalLock with GlobalUnlock, and
 * a nonzero count keeps GlobalReAlloc from moving the memory. ReleaseStgMedium sits on top and
 * disposes of a medium's data or releases its owner.
 */
#include "platform/com/hglobal.h"

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace {

struct Block
{
    void* data = nullptr; // null: a discarded moveable block
    SIZE_T size = 0;
    // Bytes allocated, at least 1 while data is set. Shrinking lowers size but not this, so a
    // later growth may fit in place.
    SIZE_T capacity = 0;
    UINT flags = 0;
    UINT locks = 0;
};

struct BlockTable
{
    CRITICAL_SECTION mutex;
    std::unordered_map<std::uintptr_t, Block> blocks ZRL_GUARDED_BY(mutex);
    std::uintptr_t lastId ZRL_GUARDED_BY(mutex) = 0;
};

BlockTable& Table()
{
    // Built on first use, so calls made during static initialisation find it ready; the language
    // makes that first use thread-safe.
    static BlockTable table;
    return table;
}

// Handle values: a counter shifted and tagged, so that a handle is never null, never reused
// and never mistaken for a small integer.
std::uintptr_t KeyOf(HGLOBAL handle) noexcept
{
    return reinterpret_cast<std::uintptr_t>(handle);
}

HGLOBAL HandleOf(std::uintptr_t key) noexcept
{
    return reinterpret_cast<HGLOBAL>(key);
}

// The pointer is good only while the mutex is held, since GlobalFree on another thread may erase
// the record.
Block* Find(BlockTable& table, HGLOBAL handle) noexcept ZRL_REQUIRES(table.mutex)
{
    auto it = table.blocks.find(KeyOf(handle));
    return it == table.blocks.end() ? nullptr : &it->second;
}

bool IsMoveable(const Block& block) noexcept
{
    return (block.flags & GMEM_MOVEABLE) != 0;
}

} // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) noexcept
{
    Block block;
    block.flags = uFlags & (GMEM_MOVEABLE | GMEM_DISCARDABLE);
    // Only a moveable block of size 0 starts without memory. A fixed one gets 1 byte, so that null
    // data keeps meaning discarded, while its size stays 0.
    if (dwBytes != 0 || !IsMoveable(block)) {
        block.data = CoTaskMemAlloc(std::max<SIZE_T>(dwBytes, 1));
        if (block.data == nullptr)
            return nullptr;
        if ((uFlags & GMEM_ZEROINIT) != 0)
            std::memset(block.data, 0, dwBytes);
        block.size = dwBytes;
        block.capacity = std::max<SIZE_T>(dwBytes, 1);
    }
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    // The first handles are 0x18, 0x28 and 0x38.
    const std::uintptr_t key = (++table.lastId << 4) | 0x8;
    try {
        table.blocks.emplace(key, block);
    } catch (const std::bad_alloc&) {
        CoTaskMemFree(block.data);
        return nullptr;
    }
    return HandleOf(key);
}

LPVOID GlobalLock(HGLOBAL hMem) noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    Block* block = Find(table, hMem);
    if (block == nullptr || block->data == nullptr)
        return nullptr;
    // Fixed blocks are counted too, so their address also holds until the matching GlobalUnlock.
    ++block->locks;
    return block->data;
}

BOOL GlobalUnlock(HGLOBAL hMem) noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    Block* block = Find(table, hMem);
    // The zero test keeps the unsigned count from wrapping.
    if (block == nullptr || block->locks == 0)
        return FALSE;
    --block->locks;
    return block->locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    const Block* block = Find(table, hMem);
    return block == nullptr ? 0 : block->size;
}

HGLOBAL GlobalFree(HGLOBAL hMem) noexcept
{
    if (hMem == nullptr)
        return nullptr;
    void* data = nullptr;
    {
        BlockTable& table = Table();
        zrl::CriticalSectionLock lock(table.mutex);
        auto it = table.blocks.find(KeyOf(hMem));
        if (it == table.blocks.end())
            return hMem;
        data = it->second.data;
        table.blocks.erase(it);
    }
    // Runs after the mutex is let go: with the record erased, no other call can find this memory.
    // A discarded block passes null, which CoTaskMemFree ignores.
    CoTaskMemFree(data);
    return nullptr;
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    Block* block = Find(table, hMem);
    if (block == nullptr)
        return nullptr;

    if ((uFlags & GMEM_MODIFY) != 0) {
        // Only flags change and dwBytes is ignored; a fixed block can become moveable here but not
        // go back.
        block->flags = (block->flags & ~GMEM_DISCARDABLE) | (uFlags & GMEM_DISCARDABLE);
        if ((uFlags & GMEM_MOVEABLE) != 0)
            block->flags |= GMEM_MOVEABLE;
        return hMem;
    }

    // A locked block must stay put because a caller holds its address.
    const bool mayMove = block->locks == 0 && (IsMoveable(*block) || (uFlags & GMEM_MOVEABLE) != 0);
    if (dwBytes == 0 && IsMoveable(*block) && block->locks == 0) {
        // Discards the contents; the handle stays valid.
        CoTaskMemFree(block->data);
        block->data = nullptr;
        block->size = 0;
        block->capacity = 0;
        return hMem;
    }

    // A discarded block gets fresh memory here. A block of capacity 100 that was cut to 10 and now
    // grows to 50 skips this and keeps its address.
    if (block->data == nullptr || dwBytes > block->capacity) {
        if (block->data != nullptr && !mayMove)
            return nullptr;
        void* data = CoTaskMemRealloc(block->data, std::max<SIZE_T>(dwBytes, 1));
        // A failed reallocation leaves the old memory allocated, and the record still describes
        // it.
        if (data == nullptr)
            return nullptr;
        block->data = data;
        block->capacity = std::max<SIZE_T>(dwBytes, 1);
    }
    // Clears from the old size, not the old capacity: growing from 10 to 50 clears bytes 10 to 49,
    // which may hold contents from before a shrink.
    if ((uFlags & GMEM_ZEROINIT) != 0 && dwBytes > block->size)
        std::memset(static_cast<BYTE*>(block->data) + block->size, 0, dwBytes - block->size);
    block->size = dwBytes;
    return hMem;
}

UINT GlobalFlags(HGLOBAL hMem) noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    const Block* block = Find(table, hMem);
    if (block == nullptr)
        return GMEM_INVALID_HANDLE;
    // The count is capped at 255 so that it cannot spill into the flag bits: 300 locks read as
    // 255.
    UINT flags = std::min<UINT>(block->locks, GMEM_LOCKCOUNT) | (block->flags & GMEM_DISCARDABLE);
    if (block->data == nullptr)
        flags |= GMEM_DISCARDED;
    return flags;
}

void ReleaseStgMedium(STGMEDIUM* pmedium) noexcept
{
    if (pmedium == nullptr)
        return;
    IUnknown* owner = pmedium->pUnkForRelease;
    if (owner == nullptr) {
        switch (pmedium->tymed) {
        case TYMED_HGLOBAL:
            GlobalFree(pmedium->hGlobal);
            break;
        case TYMED_FILE:
            CoTaskMemFree(pmedium->lpszFileName);
            break;
        default:
            // Streams, storages and GDI media are not used by this system.
            break;
        }
    } else {
        // The owner answers for the data, so nothing in the union is freed here as well.
        owner->Release();
    }
    pmedium->tymed = TYMED_NULL;
    // The union holds only pointers, so clearing this one clears whichever was in use.
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}

namespace zrl {

std::size_t GlobalBlockCount() noexcept
{
    BlockTable& table = Table();
    zrl::CriticalSectionLock lock(table.mutex);
    return table.blocks.size();
}

} // namespace zrl
