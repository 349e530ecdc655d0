/*
 * Runs a table of UTF-8 inputs through the conversion to UTF-16 and compares each result with the
 * expected text. Each row is tried three ways: by return value, into a string reused from row to
 * row, and as a round trip through UTF-8. In the ill-formed rows every bad byte yields its own
 * U+FFFD.
 */
#include "platform/db/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Utf8ToUtf16Test, DecodesMixesOfAsciiOtherCharactersAndIllFormedBytes)
{
    const struct
    {
        std::string_view in;
        std::u16string_view out;
    } cases[] = {
        {"", u""},
        {"Device1.Tag_07", u"Device1.Tag_07"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"a\xE2\x82\xAC"
         "b",
         u"a\u20ACb"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"x\xF0\x9F\x98\x80y\xF0\x9F\x98\x80", u"x\U0001F600y\U0001F600"},
        {"a\xFF"
         "b",
         u"a\uFFFDb"},
        {"\x80\x80", u"\uFFFD\uFFFD"},
        {"\xC0\xAF", u"\uFFFD\uFFFD"}, // overlong
        {"a\xED\xA0\x80"
         "b",
         u"a\uFFFD\uFFFD\uFFFDb"},     // encoded surrogate
        {"\xE2\x82", u"\uFFFD\uFFFD"}, // cut off at the end
        {"\xE2\x82"
         "x",
         u"\uFFFD\uFFFDx"},
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
    };
    // Starts longer than any expected result, so a conversion that appended or left an old tail
    // behind would fail.
    std::u16string reused = u"left over from an earlier, longer value";
    for (const auto& c : cases) {
        EXPECT_EQ(zrl::db::Utf8ToUtf16(c.in), c.out) << c.in;
        zrl::db::Utf8ToUtf16(c.in, reused);
        EXPECT_EQ(reused, c.out) << c.in;
        // Starts from the expected text, so ill-formed rows test that U+FFFD itself survives the
        // trip.
        EXPECT_EQ(zrl::db::Utf8ToUtf16(zrl::db::Utf16ToUtf8(c.out)), c.out) << c.in;
    }
}

} // namespace
