// The interface utilities: sizes of files and disks, and paths shortened for display.
#include "configurator/document/UiUtil.h"

#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace cfgdoc;

TEST(UiUtilTest, ShortenPathForDisplay)
{
    struct Case
    {
        std::string path;
        std::size_t max;
        std::string expected;
    };
    const std::string p = "\\\\Dev1\\Folder1\\Folder2\\Folder3\\Item1";
    // A shortened path must stay below the limit: the 16-character \\Dev1\...\Item1 is refused at
    // 16 and taken at 17, though the whole path fits at exactly its 36. Folders return to the head
    // before the tail.
    const Case cases[] = {
        {p, p.size(), p},   // fits
        {p, 5, "\\Item1"},  // shorter than the last name
        {p, 16, "\\Item1"}, // no room for head, dots and tail
        {p, 17, "\\\\Dev1\\...\\Item1"},
        {p, 30, "\\\\Dev1\\Folder1\\...\\Item1"},
        {p, 33, "\\\\Dev1\\Folder1\\...\\Folder3\\Item1"},
        {"\\\\Dev1\\Item1", 8, "\\Item1"},
    };
    for (const auto& c : cases) {
        const std::string got = ShortenPathForDisplay(c.path, c.max, "\\\\", '\\');
        EXPECT_EQ(got, c.expected) << c.max;
        // The last name is kept whole even over the limit: for 5 the bound is max(5, 7 - 1) = 6,
        // the size of \Item1.
        EXPECT_LE(got.size(), std::max(c.max, LengthFromLastSeparator(c.path, '\\') - 1)) << c.max;
    }
    // The result is one more than the characters counted: 3 + 1 for abc without a separator, 3 + 1
    // for \bc.
    EXPECT_EQ(LengthFromLastSeparator("abc", '\\'), 4u);
    EXPECT_EQ(LengthFromLastSeparator("a\\bc", '\\'), 4u);
}

TEST(UiUtilTest, FileAndDiskSizesBeyondFourGigabytes)
{
    zrl::test::DatabaseScratchDir dir;
    const std::string file = (dir / "big.bin").string();
    {
        std::ofstream out(file, std::ios::binary);
        // Seeking first makes the size 5 GiB + 1 with one byte written, a value that 32 bits
        // cannot hold.
        out.seekp(5ll * 1024 * 1024 * 1024);
        out.put('x');
    }
    EXPECT_EQ(GetFileSizeByName(file), 5ull * 1024 * 1024 * 1024 + 1);
    EXPECT_EQ(GetFileSizeByName((dir / "missing").string()), 0u);
    // The negative start value shows that the call really stored a result.
    double free = -1;
    EXPECT_TRUE(GetFreeDiskSpace(dir.Path().string(), free));
    EXPECT_GE(free, 0.0);
    EXPECT_FALSE(GetFreeDiskSpace((dir / "missing" / "x").string(), free));
}

} // namespace
