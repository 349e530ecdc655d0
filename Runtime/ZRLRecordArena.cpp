#include "Runtime/ZRLRecordArena.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zrl_records {

namespace {

constexpr std::size_t kAlign = 16;
constexpr std::size_t kBlockBytes = 64 * 1024;

std::atomic<std::size_t> g_liveBlocks{0};

struct alignas(kAlign) Block
{
    // One per record in it, plus one while it is the thread's open block.
    std::atomic<std::size_t> live{1};
    std::size_t used = 0;
    std::size_t capacity = 0;

    std::byte* Data() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
};

// Each record is preceded by its block, so that it finds it again on its own.
struct alignas(kAlign) Header
{
    Block* block;
};

constexpr std::size_t RoundUp(std::size_t n) noexcept
{
    return (n + kAlign - 1) & ~(kAlign - 1);
}

void Drop(Block* block) noexcept
{
    if (block->live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block->~Block();
        std::free(block);
        g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    }
}

Block* NewBlock(std::size_t capacity) noexcept
{
    void* memory = std::malloc(sizeof(Block) + capacity);
    if (memory == nullptr)
        return nullptr;
    auto* block = new (memory) Block;
    block->capacity = capacity;
    g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// The thread's open block, closed when the thread ends.
struct OpenBlock
{
    Block* block = nullptr;
    ~OpenBlock()
    {
        if (block != nullptr)
            Drop(block);
    }
};

thread_local OpenBlock t_open;

} // namespace

void* AllocateRecord(std::size_t size) noexcept
{
    if (size > kBlockBytes / 4) {
        // Too large to share a block: one of its own, whose open hold is the record's.
        if (size > SIZE_MAX - sizeof(Block) - sizeof(Header) - kAlign)
            return nullptr;
        Block* own = NewBlock(sizeof(Header) + RoundUp(size));
        if (own == nullptr)
            return nullptr;
        return new (own->Data()) Header{own} + 1;
    }
    const std::size_t need = sizeof(Header) + RoundUp(size);
    Block* block = t_open.block;
    if (block == nullptr || block->capacity - block->used < need) {
        Block* fresh = NewBlock(kBlockBytes);
        if (fresh == nullptr)
            return nullptr;
        if (block != nullptr)
            Drop(block);
        t_open.block = block = fresh;
    }
    auto* header = new (block->Data() + block->used) Header{block};
    block->used += need;
    block->live.fetch_add(1, std::memory_order_relaxed);
    return header + 1;
}

void FreeRecord(void* record) noexcept
{
    if (record == nullptr)
        return;
    Drop((static_cast<Header*>(record) - 1)->block);
}

std::size_t LiveRecordBlocks() noexcept
{
    return g_liveBlocks.load(std::memory_order_relaxed);
}

} // namespace zrl_records
