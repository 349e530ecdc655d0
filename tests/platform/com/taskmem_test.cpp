/*
 * Checks the owners of task memory, arrays, file descriptors, global blocks and safe arrays: each
 * frees what it holds at the end of its scope, unless it was released or moved from. Most tests
 * compare the number of live blocks before and after, and the TaskMem fixture repeats that
 * comparison around each of its tests. Other tests count references or closed handles for the same
 * purpose. Injected allocation failures show that an owner ends up empty and not with a stale
 * pointer.
 */
#include "platform/com/handle.h"
#include "platform/com/hglobal.h"
#include "platform/com/safearray.h"
#include "platform/com/taskmem.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace {

// Counts its references without ever deleting itself, so a test can read the count afterwards.
class Counted final : public IUnknown
{
public:
    HRESULT QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

// Blocks of the task allocator this test left behind.
class TaskMem : public ::testing::Test
{
protected:
    // Runs after the test body's locals are gone, so owners that free in their destructors have
    // done so by now. The starting count is taken when the fixture is constructed, once per test.
    void TearDown() override { EXPECT_EQ(zrl::TaskBlockCount(), m_before); }
    std::size_t m_before = zrl::TaskBlockCount();
};

using TaskMemPtrTest = TaskMem;
using TaskMemArrayTest = TaskMem;

} // namespace

TEST_F(TaskMemPtrTest, FreesOnScopeExitAndHandsOverOnRelease)
{
    const std::size_t before = zrl::TaskBlockCount();
    {
        zrl::TaskMemPtr<DWORD> scratch;
        ASSERT_TRUE(scratch.allocate(4));
        // The OR is 0 just when all four values are 0, so new memory has to come back zeroed.
        EXPECT_EQ(scratch[0] | scratch[1] | scratch[2] | scratch[3], 0u);
        EXPECT_EQ(zrl::TaskBlockCount(), before + 1);
    }
    EXPECT_EQ(zrl::TaskBlockCount(), before);

    zrl::TaskMemPtr<OLECHAR> name = zrl::TaskMemString(u"Tag.1");
    ASSERT_TRUE(name);
    EXPECT_EQ(std::u16string_view(name.get()), u"Tag.1");
    zrl::TaskMemPtr<OLECHAR> moved(std::move(name));
    EXPECT_FALSE(name);
    // Neither the move nor the release frees anything. The block is still counted afterwards, and
    // the caller has to free it.
    LPWSTR out = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(zrl::TaskBlockCount(), before + 1);
    CoTaskMemFree(out);

    // put() frees what was owned before a call allocates anew.
    zrl::TaskMemPtr<OLECHAR> slot = zrl::TaskMemString(u"old");
    *slot.put() = zrl::TaskMemString(u"new").release();
    EXPECT_EQ(std::u16string_view(slot.get()), u"new");
    // One block and not two: "old" was freed when put() handed out the slot.
    EXPECT_EQ(zrl::TaskBlockCount(), before + 1);
}

TEST_F(TaskMemPtrTest, AllocationFailureLeavesItEmpty)
{
    zrl::TaskMemPtr<DWORD> block;
    ASSERT_TRUE(block.allocate());
    {
        zrl::ScopedAllocationFailure fail(1);
        // The owner already holds a block. When the new allocation fails it ends up empty and
        // doesn't fall back to the old one.
        EXPECT_FALSE(block.allocate(2));
    }
    EXPECT_FALSE(block);
    // Stays in force for both lines below, but just the first allocation fails. The empty string
    // then succeeds and is not null, since it still needs room for its terminator.
    zrl::ScopedAllocationFailure fail(1);
    EXPECT_FALSE(zrl::TaskMemString(u"x"));
    EXPECT_TRUE(zrl::TaskMemString(u""));
}

TEST_F(TaskMemArrayTest, FreesEveryElementsMemoryOnFailure)
{
    // Declared outside the scope so that its count can be read after the arrays are gone.
    Counted object;
    {
        zrl::TaskMemArray<LPWSTR> names;
        ASSERT_TRUE(names.allocate(3));
        names[0] = zrl::TaskMemString(u"a").release();
        names[2] = zrl::TaskMemString(u"c").release(); // names[1] was never filled: still null

        zrl::TaskMemArray<VARIANT> values;
        ASSERT_TRUE(values.allocate(2));
        EXPECT_EQ(values[1].vt, VT_EMPTY);
        values[0].vt = VT_BSTR;
        values[0].bstrVal = SysAllocString(u"text");

        // BSTR and LPWSTR are the same pointer type to the compiler, yet they are freed by
        // different functions, so the cleanup has to be named here.
        zrl::TaskMemArray<BSTR, zrl::BstrCleanup> strings;
        ASSERT_TRUE(strings.allocate(1));
        strings[0] = SysAllocString(u"b");

        zrl::TaskMemArray<IUnknown*> objects;
        ASSERT_TRUE(objects.allocate(2));
        // Storing a raw pointer doesn't count a reference. This one is taken by hand for the
        // array, which releases it at the end of the scope.
        object.AddRef();
        objects[0] = &object;
        EXPECT_EQ(object.refs, 2u);
    }
    EXPECT_EQ(object.refs, 1u);
}

TEST_F(TaskMemArrayTest, ReleaseHandsTheArrayAndItsElementsOver)
{
    zrl::TaskMemArray<LPWSTR> names;
    ASSERT_TRUE(names.allocate(2));
    for (LPWSTR& name : names)
        name = zrl::TaskMemString(u"n").release();
    EXPECT_EQ(names.size(), 2u);

    zrl::TaskMemArray<LPWSTR> moved;
    moved = std::move(names);
    EXPECT_FALSE(names);
    // Gives back just the pointer and sets the size to 0, so the caller has to know the count of 2
    // to free the elements.
    LPWSTR* out = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_EQ(std::u16string_view(out[1]), u"n");
    zrl::FreeTaskMemArray(out, 2);
    // The free function takes the pointer by reference and sets it to null.
    EXPECT_EQ(out, nullptr);
}

TEST_F(TaskMemArrayTest, EmptyArrayIsStillABlockAndFailureOwnsNothing)
{
    zrl::TaskMemArray<HRESULT> errors;
    ASSERT_TRUE(errors.allocate(0));
    EXPECT_NE(errors.get(), nullptr);
    EXPECT_EQ(errors.begin(), errors.end());

    zrl::ScopedAllocationFailure fail(1);
    // The failed call also drops the block that was held before, so both the pointer and the size
    // are reset.
    EXPECT_FALSE(errors.allocate(5));
    EXPECT_FALSE(errors);
    EXPECT_EQ(errors.size(), 0u);
}

TEST_F(TaskMemArrayTest, AdoptTakesAnArrayBuiltElsewhere)
{
    auto* raw = zrl::TaskAllocArray<LPWSTR>(2);
    ASSERT_NE(raw, nullptr);
    raw[0] = zrl::TaskMemString(u"x").release();
    raw[1] = nullptr;
    zrl::TaskMemArray<LPWSTR> names;
    // The caller supplies the count, as a raw pointer carries none. From here on names frees the
    // block and its string, and the fixture's count would show it if not.
    names.adopt(raw, 2);
    EXPECT_EQ(names.get(), raw);
}

namespace {

// Global because the traits close handles through a static function with no object to count in.
// The test resets it first.
int g_closed = 0;

struct CountingTraits
{
    using Handle = int;
    // Marks the empty state, so an owner holding 0 closes nothing.
    static constexpr Handle Invalid() noexcept { return 0; }
    static void Close(Handle) noexcept { ++g_closed; }
};

} // namespace

TEST(UniqueHandle, ClosesUnlessReleased)
{
    g_closed = 0;
    {
        zrl::UniqueHandle<CountingTraits> owned(7);
        zrl::UniqueHandle<CountingTraits> handedOn(8);
        EXPECT_EQ(handedOn.release(), 8);
        zrl::UniqueHandle<CountingTraits> empty;
        EXPECT_FALSE(empty);
        *empty.put() = 9; // put() on an empty owner closes nothing
        zrl::UniqueHandle<CountingTraits> moved(std::move(owned));
        EXPECT_FALSE(owned);
        EXPECT_EQ(moved.get(), 7);
    }
    // Handles 7 and 9 are closed, 7 by the owner it was moved to. 8 was released, and owned is
    // empty after the move, so neither adds to the count.
    EXPECT_EQ(g_closed, 2);
}

TEST(UniqueHandle, OwnersOfThisLayersHandlesCloseThem)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        zrl::UniqueFd reader(fds[0]);
        zrl::UniqueFd writer(fds[1]);
    }
    // fcntl returns -1 for a descriptor that isn't open, which shows that both ends of the pipe
    // were closed.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
    EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);

    const std::size_t blocks = zrl::GlobalBlockCount();
    {
        zrl::HGlobalHandle block(GlobalAlloc(GHND, 16));
        ASSERT_TRUE(block);
        EXPECT_EQ(zrl::GlobalBlockCount(), blocks + 1);
    }
    EXPECT_EQ(zrl::GlobalBlockCount(), blocks);

    const std::size_t taskBlocks = zrl::TaskBlockCount();
    {
        zrl::SafeArrayHandle array(SafeArrayCreateVector(VT_BSTR, 0, 2));
        ASSERT_TRUE(array);
        BSTR text = SysAllocString(u"kept by the array");
        LONG index = 1;
        ASSERT_EQ(SafeArrayPutElement(array.get(), &index, text), S_OK);
        // Frees the test's own string. The array holds a copy, which goes together with the array
        // at the end of the scope.
        SysFreeString(text);
    }
    EXPECT_EQ(zrl::TaskBlockCount(), taskBlocks);
}
