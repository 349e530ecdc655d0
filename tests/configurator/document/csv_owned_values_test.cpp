// What a CSV record owns: every value read is freed once, whatever the header looks like.
#include "configurator/document/CsvFile.h"

#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

// The record slots follow this order, so record[0] is Name and record[2] is Tags in the test,
// whichever order the header uses.
class NamedCsv : public CCsvFile
{
public:
    int GetColumnCount() const override { return 3; }
    std::vector<std::string> GetColumnNames() const override { return {"Name", "Count", "Tags"}; }
    std::vector<VARTYPE> GetColumnTypes() const override
    {
        return {VT_BSTR, VT_I4, static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)};
    }
    std::vector<int> GetRequiredColumns() const override { return {1, 0, 0}; }
    bool AllowUnknownColumns() const override { return false; }
    char GetDelimiter() const override { return ','; }
};

// A header that names a column twice: the last field is the value and the one before it is
// freed, not dropped.
TEST(CsvOwnedValues, AColumnNamedTwiceKeepsItsLastFieldAndFreesTheFirst)
{
    struct Case
    {
        const char* text;
        int fields;
        std::u16string name;
        std::vector<std::u16string> tags;
    };
    // The result counts the fields of the file, not the distinct columns. In the third case four
    // fields go to slots 2, 0, 2 and 0, so "two" replaces "one" and the array of b and c replaces
    // the array of a.
    const Case cases[] = {
        {"name,count,NAME\nfirst,1,second\n", 3, u"second", {}},
        {"name,tags,Tags\nx,\"'a';'b'\",\"'c'\"\n", 3, u"x", {u"c"}},
        {"tags,name,tags,name\n\"'a'\",one,\"'b';'c'\",two\n", 4, u"two", {u"b", u"c"}},
    };
    zrl::test::DatabaseScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = (dir / "twice.csv").string();
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        // Taken before the inner scope opens. The reader and the record are both destroyed at its
        // closing brace, so the count afterwards must be back at this number.
        const std::size_t blocksBefore = zrl::TaskBlockCount();
        {
            NamedCsv csv;
            csv.Open(file, CsvOpen::Read);
            CsvRecord record;
            ASSERT_EQ(csv.ReadRecord(record), c.fields);
            ASSERT_EQ(record[0].vt, VT_BSTR);
            EXPECT_EQ(std::u16string(zrl::BstrView(record[0].bstrVal)), c.name);
            if (c.tags.empty()) {
                // A column absent from the header has no value at all, which is not the same as an
                // array without elements.
                EXPECT_EQ(record[2].vt, VT_EMPTY);
            } else {
                ASSERT_EQ(record[2].vt, VT_ARRAY | VT_BSTR);
                ASSERT_EQ(zrl::SafeArrayElementCount(record[2].parray), c.tags.size());
                for (LONG i = 0; i < static_cast<LONG>(c.tags.size()); ++i) {
                    // SafeArrayGetElement hands out a copy of the string that belongs to the
                    // caller. Without SysFreeString the test itself would raise the block count
                    // and look like a leak of the reader.
                    BSTR tag = nullptr;
                    ASSERT_EQ(SafeArrayGetElement(record[2].parray, &i, &tag), S_OK);
                    EXPECT_EQ(std::u16string(zrl::BstrView(tag)), c.tags[static_cast<std::size_t>(i)]);
                    SysFreeString(tag);
                }
            }
            csv.Close();
        }
        EXPECT_EQ(zrl::TaskBlockCount(), blocksBefore) << "a value read was never freed";
    }
}

} // namespace
