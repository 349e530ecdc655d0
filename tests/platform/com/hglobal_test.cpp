/*
 * Checks the global memory functions by following blocks through allocation, locking, resizing,
 * discarding and freeing, and then ReleaseStgMedium, which disposes of a block through a medium.
 * Handles and addresses are separate here, so a block can move or lose its memory while its handle
 * stays the same. GlobalBlockCount serves as the leak check.
 */
#include "platform/com/hglobal.h"

#include "platform/com/alloc.h"

#include "com_test_objects.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zrl::test {
namespace {

TEST(GlobalMemory, LockCountsAndFlags)
{
    // Both kinds must behave alike. On Windows a fixed block's handle is its address and it keeps
    // no lock count; here it has a distinct handle and counts locks too.
    for (UINT kind : {GMEM_FIXED, GMEM_MOVEABLE}) {
        SCOPED_TRACE(kind);
        HGLOBAL block = GlobalAlloc(kind | GMEM_ZEROINIT, 16);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalSize(block), 16u);
        // No locks and not discarded; GMEM_MOVEABLE is not reported back.
        EXPECT_EQ(GlobalFlags(block), 0u);

        auto* first = static_cast<BYTE*>(GlobalLock(block));
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first[15], 0);
        EXPECT_NE(static_cast<void*>(first), block); // a handle is never the address
        // A second lock gives the same address and raises the count to 2, so two unlocks are
        // needed.
        EXPECT_EQ(GlobalLock(block), first);
        EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 2u);
        EXPECT_EQ(GlobalUnlock(block), TRUE);  // still locked once
        EXPECT_EQ(GlobalUnlock(block), FALSE); // now unlocked
        EXPECT_EQ(GlobalUnlock(block), FALSE); // was not locked
        EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 0u);

        EXPECT_EQ(GlobalFree(block), nullptr);
        // The handle is gone for good.
        EXPECT_EQ(GlobalLock(block), nullptr);
        EXPECT_EQ(GlobalSize(block), 0u);
        EXPECT_EQ(GlobalFlags(block), GMEM_INVALID_HANDLE);
        // GlobalFree answers null for success and the handle itself for failure.
        EXPECT_EQ(GlobalFree(block), block);
    }
    EXPECT_EQ(GlobalFree(nullptr), nullptr);
}

TEST(GlobalMemory, ReAllocation)
{
    HGLOBAL block = GlobalAlloc(GHND, 4);
    ASSERT_NE(block, nullptr);
    // This lock is held until the GlobalUnlock below, and the resizing in between depends on it.
    std::memcpy(GlobalLock(block), "abcd", 4);
    // Locked: may shrink, may not move to grow.
    EXPECT_EQ(GlobalReAlloc(block, 2, 0), block);
    EXPECT_EQ(GlobalSize(block), 2u);
    // A null result means only that the resize failed: the handle stays valid and the size remains
    // 2.
    EXPECT_EQ(GlobalReAlloc(block, 4096, 0), nullptr);
    EXPECT_EQ(GlobalSize(block), 2u);
    GlobalUnlock(block);

    ASSERT_EQ(GlobalReAlloc(block, 4096, GMEM_ZEROINIT), block);
    EXPECT_EQ(GlobalSize(block), 4096u);
    const auto* bytes = static_cast<const char*>(GlobalLock(block));
    EXPECT_EQ(std::memcmp(bytes, "ab", 2), 0);
    // This byte held 'c' before the shrink to 2. Reading 0 shows that GMEM_ZEROINIT clears from
    // the current size onwards, not from the original size of 4.
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[4095], 0);
    GlobalUnlock(block);

    // A moveable block of size 0 is discarded: the handle lives, the memory does not.
    ASSERT_EQ(GlobalReAlloc(block, 0, GMEM_MOVEABLE), block);
    EXPECT_EQ(GlobalFlags(block) & GMEM_DISCARDED, GMEM_DISCARDED);
    EXPECT_EQ(GlobalLock(block), nullptr);
    // Growing a discarded block gives it memory again under the same handle.
    ASSERT_EQ(GlobalReAlloc(block, 8, 0), block);
    EXPECT_NE(GlobalLock(block), nullptr);
    GlobalUnlock(block);
    // GMEM_MODIFY changes the flags only, so the size of 0 does not discard the block here.
    EXPECT_EQ(GlobalReAlloc(block, 0, GMEM_MODIFY | GMEM_DISCARDABLE), block);
    EXPECT_EQ(GlobalFlags(block) & GMEM_DISCARDABLE, GMEM_DISCARDABLE);
    EXPECT_EQ(GlobalFree(block), nullptr);

    // A fixed block grows only when allowed to move.
    HGLOBAL fixed = GlobalAlloc(GMEM_FIXED, 8);
    EXPECT_EQ(GlobalReAlloc(fixed, 4096, 0), nullptr);
    // The handle is unchanged even if the memory moved, so callers must lock again to get the
    // address.
    EXPECT_EQ(GlobalReAlloc(fixed, 4096, GMEM_MOVEABLE), fixed);
    EXPECT_EQ(GlobalSize(fixed), 4096u);
    GlobalFree(fixed);

    HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
    // A moveable block of size 0 starts out with a valid handle but no memory, hence the null
    // lock.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(GlobalLock(empty), nullptr);
    GlobalFree(empty);
}

TEST(GlobalMemory, AllocationFailureAndReleaseStgMedium)
{
    const std::size_t blocks = GlobalBlockCount();
    {
        ScopedAllocationFailure failure(1);
        EXPECT_EQ(GlobalAlloc(GMEM_FIXED, 10), nullptr);
    }
    HGLOBAL block = GlobalAlloc(GMEM_FIXED, 10);
    {
        ScopedAllocationFailure failure(1);
        // The failed growth to 1,048,576 bytes leaves the old block and its 10 bytes in place.
        EXPECT_EQ(GlobalReAlloc(block, 1 << 20, GMEM_MOVEABLE), nullptr);
        EXPECT_EQ(GlobalSize(block), 10u);
    }

    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    // Without a release object the medium owns the block, so this call frees it and the count
    // returns to the baseline.
    ReleaseStgMedium(&medium);
    EXPECT_EQ(medium.tymed, static_cast<DWORD>(TYMED_NULL));
    EXPECT_EQ(medium.hGlobal, nullptr);
    EXPECT_EQ(GlobalBlockCount(), blocks);

    // With an owner, the owner is released and the block left to it.
    auto owner = MakeSink();
    block = GlobalAlloc(GMEM_FIXED, 10);
    medium.tymed = TYMED_HGLOBAL;
    medium.hGlobal = block;
    medium.pUnkForRelease = owner->GetUnknown();
    // Gives the medium a reference of its own, which ReleaseStgMedium then gives back: the count
    // goes from 2 to 1.
    owner->AddRef();
    ReleaseStgMedium(&medium);
    EXPECT_EQ(owner->GetRefCountForTesting(), 1u);
    EXPECT_EQ(medium.pUnkForRelease, nullptr);
    EXPECT_EQ(GlobalSize(block), 10u);
    GlobalFree(block);
    ReleaseStgMedium(nullptr);
}

} // namespace
} // namespace zrl::test
