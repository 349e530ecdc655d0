/*
 * Checks that a version block built in memory can be found and queried through the Windows version
 * calls. One sample block is registered as the running program's resource, fetched by way of the
 * program's own path and searched by key path. A second test cuts such a block short at every even
 * length and checks that lookups stay inside the bytes that remain.
 */
#include "platform/service/version.h"

#include "platform/base/lasterror.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string SampleBlock()
{
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    // The high word is the major and the low word the minor number, so this is version 2.3.
    fixed.dwFileVersionMS = 0x00020003;
    return zrl::BuildVersionBlock(fixed, 0x0409, 0x04b0,
                                  {{"CompanyName", "ZRL"}, {"ProductName", "Tärnwick"}, {"Empty", ""}});
}

// The reported length counts characters including the terminating null, hence the minus one. An
// empty value has length 1 and gives an empty string; a length of 0 would wrap around and must not
// be passed.
std::u16string Text(LPVOID value, UINT length)
{
    return std::u16string(static_cast<const char16_t*>(value), length - 1);
}

} // namespace

TEST(VersionResource, TheProgramsBlockAnswersItsPaths)
{
    // Static storage keeps the bytes valid for the rest of the run, beyond the end of this test.
    static const std::string block = SampleBlock();
    zrl::RegisterResource(zrl::kVersionResource, zrl::kVersionInfoId, block);

    // Starts at 1 so that the zero written by the call can be told from a variable left alone.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeA("/proc/self/exe", &handle);
    ASSERT_EQ(size, block.size());
    EXPECT_EQ(handle, 0u);
    std::vector<BYTE> copy(size);
    ASSERT_TRUE(GetFileVersionInfoA("/proc/self/exe", 0, size, copy.data()));

    LPVOID value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(copy.data(), u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    // Copied out because a pointer into a byte buffer need not be aligned for the structure.
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00020003u);

    // The pair holds language and code page. Written as hexadecimal digits, 0409 and 04b0 form the
    // 040904b0 key of the string paths below.
    ASSERT_TRUE(VerQueryValueW(copy.data(), u"\\VarFileInfo\\Translation", &value, &length));
    ASSERT_EQ(length, 4u);
    WORD pair[2];
    std::memcpy(pair, value, 4);
    EXPECT_EQ(pair[0], 0x0409);
    EXPECT_EQ(pair[1], 0x04b0);

    ASSERT_TRUE(VerQueryValueW(copy.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length));
    EXPECT_EQ(Text(value, length), u"Tärnwick");
    ASSERT_TRUE(VerQueryValueW(copy.data(), u"\\StringFileInfo\\040904b0\\CompanyName", &value, &length));
    EXPECT_EQ(Text(value, length), u"ZRL");
    ASSERT_TRUE(VerQueryValueW(copy.data(), u"\\StringFileInfo\\040904b0\\Empty", &value, &length));
    EXPECT_EQ(Text(value, length), u"");

    // One path fails at each level: an unknown string name, an unknown language table and an
    // unknown top-level key.
    for (const char16_t* missing :
         {u"\\StringFileInfo\\040904b0\\FileVersion", u"\\StringFileInfo\\04070000\\CompanyName", u"\\Nothing"})
        EXPECT_FALSE(VerQueryValueW(copy.data(), missing, &value, &length)) << std::string(missing, missing + 8);
}

TEST(VersionResource, OtherFilesHaveNoneAndDamagedBlocksAnswerNothing)
{
    // A missing file and an existing file without a version block both give size 0; the last error
    // is checked for the missing one.
    EXPECT_EQ(GetFileVersionInfoSizeA("/etc/hostname-that-is-not-there", nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GetFileVersionInfoSizeA("/bin/sh", nullptr), 0u);

    const std::string good = SampleBlock();
    LPVOID value = nullptr;
    UINT length = 0;
    // Every cut of the block, its root length word claiming just the bytes kept: the block has no
    // other size, so a reader can only trust that word and must stay inside what it claims.
    for (std::size_t cut = 0; cut < good.size(); cut += 2) {
        // Exactly the bytes kept, so that the address sanitizer sees any read past them.
        std::vector<BYTE> damaged(good.begin(),
                                  good.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(cut, 2)));
        // At cut 0 the buffer still has two bytes, so the length word itself fits while claiming
        // nothing.
        const WORD claimed = static_cast<WORD>(cut);
        std::memcpy(damaged.data(), &claimed, 2);
        // The result is ignored because a cut block may or may not still hold the name. What
        // matters is that the search reads nothing beyond the buffer.
        VerQueryValueW(damaged.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &length);
        if (VerQueryValueW(damaged.data(), u"\\", &value, &length)) {
            // A value that is found must also end within the claimed length, so the caller can
            // read all of it.
            EXPECT_LE(static_cast<const BYTE*>(value) + length, damaged.data() + cut) << cut;
        }
    }
}
