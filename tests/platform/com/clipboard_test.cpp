/*
 * Checks that clipboard format names are registered without regard to case and read back as first
 * written, and that a short buffer yields a shortened, terminated name without broken characters.
 */
#include "platform/com/clipboard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ClipboardFormat, RegisteredNamesAndNumbers)
{
    const UINT data = RegisterClipboardFormatW(u"ZrlTestFormatData");
    // Registered formats take numbers from 0xC000 up, clear of predefined ones such as CF_TEXT.
    EXPECT_GE(data, 0xC000u);
    EXPECT_EQ(RegisterClipboardFormatW(u"ZRLTESTFORMATDATA"), data);
    EXPECT_EQ(RegisterClipboardFormatA("zrltestformatdata"), data);
    const UINT time = RegisterClipboardFormatW(u"ZrlTestFormatDataTime");
    EXPECT_GE(time, 0xC000u);
    EXPECT_NE(time, data);
    // Case is folded beyond ASCII, and the narrow name is decoded as UTF-8 before the comparison.
    EXPECT_EQ(RegisterClipboardFormatW(u"Ärger-ñ"), RegisterClipboardFormatA("äRGER-Ñ"));

    EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
    EXPECT_EQ(RegisterClipboardFormatW(nullptr), 0u);
    EXPECT_EQ(RegisterClipboardFormatA(nullptr), 0u);
}

TEST(ClipboardFormat, NamesComeBackAsFirstRegistered)
{
    const UINT format = RegisterClipboardFormatW(u"ZrlTestName");
    RegisterClipboardFormatW(u"ZRLTESTNAME");
    WCHAR wide[64] = {};
    EXPECT_EQ(GetClipboardFormatNameW(format, wide, 64), 11);
    EXPECT_EQ(std::u16string(wide), u"ZrlTestName");
    // The room includes the terminator and the result does not, so room for 4 gives 3 characters.
    EXPECT_EQ(GetClipboardFormatNameW(format, wide, 4), 3);
    EXPECT_EQ(std::u16string(wide), u"Zrl");
    EXPECT_EQ(GetClipboardFormatNameW(format, wide, 0), 0);

    struct Case
    {
        UINT format;
        int room;
        int expected;
    };
    const Case unnamed[] = {{CF_TEXT, 64, 0}, {CF_UNICODETEXT, 64, 0}, {0xFFFF, 64, 0}};
    for (const Case& c : unnamed)
        EXPECT_EQ(GetClipboardFormatNameW(c.format, wide, c.room), c.expected) << c.format;

    // Narrow text is UTF-8; a cut never splits a character.
    const UINT accented = RegisterClipboardFormatW(u"ab\u00E9\U0001F600");
    char narrow[16] = {};
    // The name takes 1+1+2+4 = 8 bytes. Room 8 leaves 7, too few for the last character, giving 4;
    // room 4 leaves 3, which drops the accented letter too, giving 2.
    const Case cuts[] = {{accented, 16, 8}, {accented, 8, 4}, {accented, 4, 2}, {accented, 3, 2}};
    for (const Case& c : cuts) {
        EXPECT_EQ(GetClipboardFormatNameA(c.format, narrow, c.room), c.expected) << c.room;
        EXPECT_EQ(std::string(narrow).size(), static_cast<std::size_t>(c.expected));
    }
    WCHAR three[3] = {};
    const UINT surrogate = RegisterClipboardFormatW(u"a\U0001F600");
    EXPECT_EQ(GetClipboardFormatNameW(surrogate, three, 3), 1); // not half of the pair
}

} // namespace
