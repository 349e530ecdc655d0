// Storage for the address space's tag records. A load makes one record per data item, 100,000
// and more at a time, into a heap that a torn-down tree has left in pieces; taking them from
// blocks of many makes a few hundred allocations of that instead. A block is given back when
// the last record in it has gone; records may go on any thread.
#pragma once

#include <cstddef>

namespace zrl_records {

// Null when no memory is left. Blocks are filled by the thread that allocates.
void* AllocateRecord(std::size_t size) noexcept;
void FreeRecord(void* record) noexcept;

// Blocks alive (tests: every record gone gives back every block but the thread's open one).
std::size_t LiveRecordBlocks() noexcept;

} // namespace zrl_records

// The operators a record class takes from its storage.
#define ZRL_RECORD_STORAGE()                                                                     \
    static void* operator new(std::size_t size)                                                  \
    {                                                                                            \
        if (void* p = zrl_records::AllocateRecord(size))                                         \
            return p;                                                                            \
        throw std::bad_alloc();                                                                  \
    }                                                                                            \
    static void* operator new(std::size_t size, const std::nothrow_t&) noexcept                  \
    {                                                                                            \
        return zrl_records::AllocateRecord(size);                                                \
    }                                                                                            \
    static void operator delete(void* p) noexcept { zrl_records::FreeRecord(p); }                \
    static void operator delete(void* p, const std::nothrow_t&) noexcept { zrl_records::FreeRecord(p); }
