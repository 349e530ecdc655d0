/*
 * Checks the process queries and string resources against values the test gets independently. The
 * symbolic link /proc/self/exe supplies the expected program path, and a string registered under
 * an id is read back in narrow and wide form.
 */
#include "platform/service/process.h"

#include "platform/service/sync.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace {

TEST(ProcessCommandLine, IsTheArgumentsJoinedByBlanks)
{
    const std::string line = GetCommandLineA();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_NE(line.find(self), std::string::npos) << line;
    EXPECT_EQ(line.find('\0'), std::string::npos);
    EXPECT_EQ(GetCommandLineA(), GetCommandLineA());
}

TEST(ProcessModuleFileName, IsTheProgramPathAndCutsToTheBuffer)
{
    const std::string path = std::filesystem::read_symlink("/proc/self/exe").string();
    char buffer[4096];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), path.size());
    EXPECT_EQ(buffer, path);
    // Five bytes hold four characters and the terminator; the result is the buffer size, which
    // marks a cut.
    EXPECT_EQ(GetModuleFileNameA(GetModuleHandleA(nullptr), buffer, 5), 5u);
    EXPECT_EQ(GetLastError(), 122u);
    EXPECT_EQ(std::string(buffer), path.substr(0, 4));
    EXPECT_EQ(GetModuleHandleA("other.so"), nullptr);
}

TEST(ProcessResources, StringsAreFoundByIdAndCutWhole)
{
    zrl::RegisterResource(zrl::kStringResource, 7001, "Grüße");
    char narrow[8];
    // In UTF-8 'ü' and 'ß' take two bytes each, so five letters make seven bytes.
    EXPECT_EQ(LoadStringA(nullptr, 7001, narrow, sizeof narrow), 7);
    EXPECT_STREQ(narrow, "Grüße");
    // "Gr" + the two bytes of 'ü' do not fit in 3 characters: the cut never splits it.
    EXPECT_EQ(LoadStringA(nullptr, 7001, narrow, 4), 2);
    EXPECT_STREQ(narrow, "Gr");
    char16_t wide[4];
    // Here 'ü' is one UTF-16 unit, so three letters and the terminator fit.
    EXPECT_EQ(LoadStringW(nullptr, 7001, wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"Grü");
    EXPECT_EQ(LoadStringA(nullptr, 7002, narrow, sizeof narrow), 0);
    EXPECT_STREQ(narrow, "");
    // Lookup goes by kind and id together.
    EXPECT_FALSE(zrl::FindResourceData(zrl::kRegistryResource, 7001).has_value());
}

} // namespace
