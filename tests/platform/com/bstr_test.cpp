/*
 * Checks the lengths kept by BSTRs, the forced failure of chosen allocations, and the text form of
 * GUIDs in both directions.
 */
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/guid.h"
#include "platform/com/interfaces.h"

#include <gtest/gtest.h>

TEST(Bstr, KeepsEmbeddedNulsAndByteLength)
{
    const char16_t text[] = {u'a', 0, u'b'};
    BSTR b = SysAllocStringLen(text, 3);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 3u);
    EXPECT_EQ(SysStringByteLen(b), 6u);
    // The terminator comes after the three counted characters.
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(zrl::BstrView(b), std::u16string_view(text, 3));
    SysFreeString(b);

    BSTR odd = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(odd), 3u);
    // Three bytes hold one whole 16-bit character; the odd byte counts only in the byte length.
    EXPECT_EQ(SysStringLen(odd), 1u);
    SysFreeString(odd);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
}

TEST(TaskAllocator, FailsExactlyTheChosenAllocation)
{
    zrl::ScopedAllocationFailure fail(2);
    void* first = CoTaskMemAlloc(8);
    void* second = CoTaskMemAlloc(8);
    void* third = CoTaskMemAlloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    CoTaskMemFree(first);
    CoTaskMemFree(third);

    // SysAllocString draws on the same failure counter as CoTaskMemAlloc.
    zrl::FailNthAllocation(1);
    EXPECT_EQ(SysAllocString(u"x"), nullptr);
}

TEST(Guid, TextFormRoundTripsAndRejectsMalformed)
{
    const auto g = zrl::ParseGuid(std::string_view("{c628e37b-5ff0-4b45-94b0-611d760100ac}"));
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(zrl::GuidToString(*g), "{C628E37B-5FF0-4B45-94B0-611D760100AC}");
    OLECHAR buf[39];
    // 38 characters and the terminator make 39; a buffer of 38 gives 0.
    EXPECT_EQ(StringFromGUID2(*g, buf, 39), 39);
    CLSID back{};
    EXPECT_EQ(CLSIDFromString(buf, &back), S_OK);
    EXPECT_EQ(back, *g);
    EXPECT_EQ(StringFromGUID2(*g, buf, 38), 0);

    // In order: empty, a digit short, a wrong separator, a letter that is not hexadecimal, and the
    // right length without braces.
    for (const char* bad : {"", "{C628E37B-5FF0-4B45-94B0-611D760100A}", "{C628E37B+5FF0-4B45-94B0-611D760100AC}",
                            "{G628E37B-5FF0-4B45-94B0-611D760100AC}", "C628E37B-5FF0-4B45-94B0-611D760100ACXX"})
        EXPECT_FALSE(zrl::ParseGuid(std::string_view(bad)).has_value()) << bad;
    EXPECT_EQ(zrl::GuidToString(IID_IConnectionPoint), "{B196B286-BAB4-101A-B69C-00AA00341D07}");
}
