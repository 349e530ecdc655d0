/*
 * Checks how a trace style sheet turns into table headers and how the viewer finds and judges the
 * sheet for a log. The case tables build small sheets with Sheet, put them on disk through the
 * fixture and compare what ReadStyleSheet returns. The later tests go through Show, so the
 * messages and the windowOpened flag recorded by the fixture tell what a user would have seen.
 * Column 0 is hidden and has no label to compare, so three header labels give four columns.
 */
#include "tests/logviewer/viewer_fixture.h"

#include "logviewer/style_sheet.h"

namespace zrl::lorimel::test {
namespace {

using StyleSheetTest = ViewerTest;

// Only the root takes `prefix`. With "x" the root binds x to the XSLT namespace while the
// templates still say xsl:, a prefix then bound to nothing, and the sheet is rejected.
std::string Sheet(const std::string& templates, const std::string& prefix = "xsl")
{
    return "<?xml version=\"1.0\"?>\n<" + prefix + ":stylesheet version=\"1.0\" xmlns:" + prefix +
           "=\"http://www.w3.org/1999/XSL/Transform\">\n" + templates + "\n</" + prefix + ":stylesheet>\n";
}

const std::string kHeader = "<xsl:template match=\"/\"><html><body><table><tr><th>Timestamp</th><th>Level</th>"
                            "<th>Message</th></tr></table></body></html></xsl:template>";

// Includes the hidden column, so the result is one longer than the labels compared below whenever
// there are columns at all.
std::vector<std::string> Keys(const TableHeaders& headers)
{
    std::vector<std::string> keys;
    for (const Column& c : headers.columns)
        keys.push_back(c.key);
    return keys;
}

TEST_F(StyleSheetTest, TheShippedStyleSheetGivesTheTraceColumns)
{
    const TableHeaders headers = ReadStyleSheet(SourceDir() + "/platform/logbridge/trace.xsl");
    EXPECT_TRUE(headers.ok);
    EXPECT_TRUE(headers.messages.empty());
    // Stops here on a wrong count, because the next line indexes the first column.
    ASSERT_EQ(headers.columns.size(), 8u);
    EXPECT_EQ(headers.columns[0].widthTwips, 0);
    // Keys fill from column 0 on. Seven fields meet eight columns, so the last key stays empty.
    EXPECT_EQ(Keys(headers),
              (std::vector<std::string>{"time", "level", "message", "HRESULT", "file", "line", "thread", ""}));
    EXPECT_EQ(headers.caption, "Logbridge Trace");
}

TEST_F(StyleSheetTest, TemplatesAreReadByTheirMatchAndFaultsGiveTheirMessages)
{
    struct Case
    {
        std::string name;
        std::string sheet;
        bool ok;
        std::vector<std::string> messages;
        std::vector<std::string> labels; // after the hidden column
        std::vector<std::string> keys;   // all columns
        std::optional<std::string> caption;
    };
    // The second cell holds plain text and gives no key, so the keys are time, level and message,
    // and the fourth column is left with an empty one.
    const std::string record = "<xsl:template match=\"record\"><tr><td><xsl:value-of select=\"@time\"/></td>"
                               "<td>fixed</td><td><xsl:value-of select=\"@level\"/></td>"
                               "<td><xsl:value-of select=\"message\"/></td></tr></xsl:template>";
    // When no record cell names a field, the first key is "Null". With the record before the
    // header row only the hidden column exists yet: it takes "time", "level" finds no column, and
    // reading stops before the labels. "@a" and "a" give the same key "a", so the second one is a
    // duplicate and a fault.
    const std::vector<Case> cases = {
        {"named cells pair with labels in order, a cell without value-of uses none",
         Sheet(kHeader + record),
         true,
         {},
         {"Timestamp", "Level", "Message"},
         {"time", "level", "message", ""},
         std::nullopt},
        {"the last h1 of info is the caption",
         Sheet(kHeader + "<xsl:template match=\"info\"><h1>One</h1><h1>Two</h1></xsl:template>"),
         true,
         {},
         {"Timestamp", "Level", "Message"},
         {"Null", "", "", ""},
         "Two"},
        {"record before the header row",
         Sheet(record + kHeader),
         false,
         {"An Error occured while parsing XML Style Sheet"},
         {},
         {"time"},
         std::nullopt},
        {"a field named twice",
         Sheet(kHeader + "<xsl:template match=\"record\"><tr><td><xsl:value-of select=\"@a\"/></td>"
                         "<td><xsl:value-of select=\"a\"/></td></tr></xsl:template>"),
         false,
         {"An Error occured while parsing XML Style Sheet"},
         {"Timestamp", "Level", "Message"},
         {"a", "", "", ""},
         std::nullopt},
        {"no xsl prefix", Sheet(kHeader, "x"), false, {"Invalid XML Style Sheet"}, {}, {}, std::nullopt},
        {"not XML", "<xsl:stylesheet", false, {"Invalid XML Style Sheet"}, {}, {}, std::nullopt},
        {"missing parts are each reported and the rest is read",
         Sheet("<xsl:template/><xsl:template match=\"/\"><html><body/></html></xsl:template>"
               "<xsl:template match=\"record\"/><xsl:template match=\"info\"><h1>T</h1></xsl:template>"),
         false,
         {"Unable to find 'html' information in style sheet",
          "Failed to find Table for Header Information in Style Sheet", "Syle Sheet Missing category labels"},
         {},
         {"Null"},
         "T"},
        {"no html",
         Sheet("<xsl:template match=\"/\"><p/></xsl:template>"),
         false,
         {"Style Sheet has no HTML"},
         {},
         {"Null"},
         std::nullopt},
        {"no body",
         Sheet("<xsl:template match=\"/\"><html/></xsl:template>"),
         false,
         {"Style Sheet has no body"},
         {},
         {"Null"},
         std::nullopt},
        {"no row",
         Sheet("<xsl:template match=\"/\"><html><body><table/></body></html></xsl:template>"),
         false,
         {"Failed to find Header Information in Style Sheet"},
         {},
         {"Null"},
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case overwrites the same file in the test's folder.
        const TableHeaders headers = ReadStyleSheet(WriteFile("sheet.xsl", c.sheet));
        EXPECT_EQ(headers.ok, c.ok) << c.name;
        EXPECT_EQ(headers.messages, c.messages) << c.name;
        std::vector<std::string> labels;
        // Starts behind the hidden column; with no columns at all the loop does not run and the
        // labels stay empty.
        for (std::size_t i = 1; i < headers.columns.size(); ++i)
            labels.push_back(headers.columns[i].label);
        EXPECT_EQ(labels, c.labels) << c.name;
        EXPECT_EQ(Keys(headers), c.keys) << c.name;
        EXPECT_EQ(headers.caption, c.caption) << c.name;
    }
}

// The match is case sensitive: "Level" gives 700 but "level" gives 1000.
TEST(ColumnWidth, FollowsTheLabel)
{
    EXPECT_EQ(ColumnWidthTwips("Timestamp"), 2100);
    EXPECT_EQ(ColumnWidthTwips("Level"), 700);
    EXPECT_EQ(ColumnWidthTwips("Message"), 5000);
    EXPECT_EQ(ColumnWidthTwips("Line #"), 700);
    EXPECT_EQ(ColumnWidthTwips("File"), 1500);
    EXPECT_EQ(ColumnWidthTwips("Thread"), 1000);
    EXPECT_EQ(ColumnWidthTwips("level"), 1000);
}

// Leading blanks and trailing text are skipped and an exponent counts, so "1e3" is 1000. A tie
// goes to the even neighbour: 799.5 to 800, but 798.5 to 798. Text without a finite number gives
// 0.
TEST(SeverityText, IsTheLeadingNumberRoundedHalfToEven)
{
    const std::vector<std::pair<std::string, long long>> cases = {
        {"800", 800}, {" 799.6", 800}, {"799.5", 800}, {"798.5", 798}, {"601abc", 601}, {"-3", -3},
        {"abc", 0},   {"", 0},         {"inf", 0},     {"1e3", 1000},  {".5", 0},       {"1.5", 2}};
    for (const auto& [text, severity] : cases)
        EXPECT_EQ(Severity(text), severity) << text;
}

TEST_F(StyleSheetTest, FileChecksReportOnlyWhenAsked)
{
    const std::string sheet = ReadFile(SourceDir() + "/platform/logbridge/trace.xsl");
    const std::string log = "<Trace><info/><record level=\"1\"/></Trace>";
    // a.xsl does not serve a.xml: the short sheet name is tried only for logs ending in
    // ".old.xml", so b.old.xml finds b.xsl. The ending is case sensitive, which leaves C.OLD.XML
    // without a sheet.
    WriteFile("a.xml", log);
    WriteFile("a.xsl", sheet);
    WriteFile("b.old.xml", log);
    WriteFile("b.xsl", sheet);
    WriteFile("C.OLD.XML", log);
    WriteFile("C.xsl", sheet);
    WriteFile("d.old.xml", log);
    WriteFile("d.old.xml.xsl", sheet);
    // Would fail to load if it were picked, so d.old.xml being shown proves that the full name
    // plus ".xsl" comes first.
    WriteFile("d.xsl", "not a style sheet");
    struct Case
    {
        std::string file;
        bool shown;
        // Null means that no message is expected with either setting.
        const char* message; // with ShowFileErrors true
    };
    const std::vector<Case> cases = {
        {"missing.xml", false, "The Specified File Does not Exist"},
        {"a.xml", false, "Missing XML Style Sheet"},
        {"b.old.xml", true, nullptr},
        {"C.OLD.XML", false, "Missing XML Style Sheet"},
        {"d.old.xml", true, nullptr},
    };
    for (const Case& c : cases) {
        for (const bool showErrors : {true, false}) {
            // Show resets windowOpened itself but leaves the recorded messages, which would
            // otherwise add up over the cases.
            messages.clear();
            EXPECT_EQ(Show(Dir() / c.file, showErrors), c.shown) << c.file;
            EXPECT_EQ(windowOpened, c.shown) << c.file;
            if (c.message != nullptr && showErrors) {
                ASSERT_EQ(messages.size(), 1u) << c.file;
                EXPECT_EQ(messages[0].text, c.message);
                EXPECT_EQ(messages[0].caption, "Missing File");
                EXPECT_EQ(messages[0].icon, Icon::Warning);
            } else {
                EXPECT_TRUE(messages.empty()) << c.file << " " << showErrors;
            }
        }
    }
    EXPECT_EQ(StyleSheetFor(Dir() / "b.old.xml"), Dir() / "b.xsl");
    EXPECT_EQ(StyleSheetFor(Dir() / "d.old.xml"), Dir() / "d.old.xml.xsl");
}

TEST_F(StyleSheetTest, AStyleSheetWithoutThePrefixOpensAnEmptyWindowAndSaysWhy)
{
    const fs::path log = WriteLog(5);
    std::string sheet = ReadFile(log.string() + ".xsl");
    // Makes the XSLT namespace the default one, so the elements keep their meaning but lose the
    // prefix.
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"xmlns:xsl=", "xmlns="}, {"<xsl:", "<"}, {"</xsl:", "</"}}) {
        // Goes on behind the inserted text, so a replacement is never searched again.
        for (std::size_t at = sheet.find(from); at != std::string::npos; at = sheet.find(from, at + to.size()))
            sheet.replace(at, from.size(), to);
    }
    // Replaces the sheet that WriteLog put beside its default trace.xml.
    WriteFile("trace.xml.xsl", sheet);
    // The window opens although the result is false, and the fault is reported although showErrors
    // is false: that switch silences only the checks for missing files.
    EXPECT_FALSE(Show(log, false, [](ResultsForm& form) {
        EXPECT_EQ(Find<QTreeWidget>(form, "ListView1")->columnCount(), 0);
        EXPECT_EQ(Find<QTreeWidget>(form, "ListView1")->topLevelItemCount(), 0);
    }));
    EXPECT_TRUE(windowOpened);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Invalid XML Style Sheet");
    EXPECT_EQ(messages[0].caption, "Lorimel");
    EXPECT_EQ(messages[0].icon, Icon::None);
}

} // namespace
} // namespace zrl::lorimel::test
