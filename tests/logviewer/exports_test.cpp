/*
 * Checks the two exports of the results window, CSV and HTML, by clicking their buttons on a shown
 * log and reading the files back with independent parsers: Python's csv module and libxml2. What
 * comes back is compared with the page the form reports through CurrentPage(), so an escaping
 * mistake shows up as a difference in text or cell count. The fixture's members decide how dialogs
 * and program starts turn out and record what was asked, started, opened and reported. The last
 * tests call the text helpers directly, without a window.
 */
#include "tests/logviewer/viewer_fixture.h"

#include "logviewer/exports.h"

#include <QCheckBox>
#include <QDir>
#include <QPushButton>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

namespace zrl::lorimel::test {
namespace {

using ExportTest = ViewerTest;

// Record texts that break naive CSV and HTML writers.
std::u16string Awkward(int i)
{
    // The texts repeat every five records, so a record's number tells its text: 101 gives the
    // two-line text, 102 the script element and 105 the commas and quotes.
    switch (i % 5) {
    case 0:
        return u"a, b and \"c\"";
    case 1:
        return u"line one\r\nline two";
    case 2:
        return u"<script>alert('x')</script> & more";
    case 3:
        return u"caf\u00e9 \u2013 \u00fcber";
    default:
        return u"message " + QString::number(i).toStdU16String();
    }
}

// Reads a CSV file with Python's csv module; rows as fields, joined for comparison.
std::vector<std::vector<std::string>> ReadWithPython(const fs::path& csv, const fs::path& out)
{
    // Fields are joined with the control character 0x1f and rows end with 0x1e, because commas,
    // quotes and line breaks all occur inside the test texts. Opening both files with newline=''
    // keeps a CR LF inside a field unchanged, and passing the paths as arguments avoids quoting
    // them in the script.
    const std::string script = "import csv, sys\n"
                               "with open(sys.argv[1], newline='', encoding='utf-8') as f, "
                               "open(sys.argv[2], 'w', encoding='utf-8', newline='') as o:\n"
                               "    for row in csv.reader(f):\n"
                               "        o.write('\\x1f'.join(row) + '\\x1e')\n";
    EXPECT_EQ(Run({"python3", "-c", script, csv.string(), out.string()}), 0);
    std::vector<std::vector<std::string>> rows;
    const std::string text = ReadFile(out);
    std::size_t start = 0;
    // Relies on the script ending each row with 0x1e, so that the search finds an end and start
    // moves just past it. An empty file gives no rows.
    while (start < text.size()) {
        const std::size_t end = text.find('\x1e', start);
        const std::string line = text.substr(start, end - start);
        std::vector<std::string> fields;
        std::size_t f = 0;
        // The last field has no separator after it; the oversized count is then cut at the end of
        // the line by substr. For a, 0x1f, b the first pass takes "a" and sets f to 2, and the
        // second takes "b" and stops. An empty line still yields one empty field.
        for (;;) {
            const std::size_t sep = line.find('\x1f', f);
            fields.push_back(line.substr(f, sep - f));
            if (sep == std::string::npos)
                break;
            f = sep + 1;
        }
        rows.push_back(fields);
        start = end + 1;
    }
    return rows;
}

std::string NodeText(xmlNode* node)
{
    // libxml2 hands over a newly allocated buffer, so it is copied into the string and freed here.
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

// Walks the node, its following siblings and all their descendants in document order, comparing
// names without regard to case. A match is searched too, so nested elements of the same name are
// found as well. A null node ends the recursion.
void Collect(xmlNode* node, const char* name, std::vector<xmlNode*>& found)
{
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0)
            found.push_back(node);
        Collect(node->children, name, found);
    }
}

std::vector<xmlNode*> Elements(xmlNode* root, const char* name)
{
    std::vector<xmlNode*> found;
    Collect(root, name, found);
    return found;
}

TEST_F(ExportTest, CsvReadsBackAsTheShownPageWithTheSameFieldCountOnEveryLine)
{
    // 130 records at 100 to a page leave 30 on the second page, the one the window opens on.
    const fs::path log = WriteLog(130, {100, 800}, &Awkward);
    const fs::path csv = Dir() / "page.csv";
    saveAs = csv;
    ::setenv("VISUAL", "my-editor --new-window", 1);
    PageView page;
    // The page is copied while the window is open, because the comparisons run after it has
    // closed.
    Show(log, true, [&page](ResultsForm& form) {
        Find<QPushButton>(form, "cmdCsv")->click();
        page = form.CurrentPage();
    });
    ASSERT_EQ(saveQuestions, (std::vector<std::string>{"CSV File Name|Comma Delimited CSV File (*.CSV) | *.CSV;"}));
    ASSERT_EQ(page.rows.size(), 30u);

    const auto rows = ReadWithPython(csv, Dir() / "page.out");
    const std::size_t fields = page.labels.size();
    // Five lines precede the records: module, version, entry range, a blank one and the column
    // labels. With 30 records that makes 35.
    ASSERT_EQ(rows.size(), 5 + page.rows.size());
    for (const auto& row : rows)
        EXPECT_EQ(row.size(), fields);
    EXPECT_EQ(rows[0][0], "Module:");
    EXPECT_EQ(rows[0][1], "Lorimel Test");
    EXPECT_EQ(rows[1][0], "Version:");
    EXPECT_EQ(rows[2][0], "Entries 101 to 130 of 130");
    // Even the blank line is made of empty fields, one per label, which keeps the field count
    // equal throughout.
    EXPECT_EQ(rows[3], std::vector<std::string>(fields));
    EXPECT_EQ(rows[4], page.labels);
    for (std::size_t r = 0; r < page.rows.size(); ++r) {
        const std::vector<std::string> shown(page.rows[r].begin(), page.rows[r].begin() + static_cast<long>(fields));
        EXPECT_EQ(rows[5 + r], shown) << r;
    }
    // Row 9 is the fifth record of the page, number 105, and row 6 is number 102.
    EXPECT_EQ(rows[9][2], "a, b and \"c\"");
    EXPECT_EQ(rows[6][2], "<script>alert('x')</script> & more");
    EXPECT_NE(ReadFile(csv).find("\r\n"), std::string::npos);

    // No spreadsheet program: the editor from $VISUAL, with its options, gets the file.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "my-editor");
    EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"--new-window", csv.string()}));
    EXPECT_TRUE(opened.empty());
}

TEST_F(ExportTest, CsvOpensInASpreadsheetProgramFirstAndElseFallsBackToTheDesktop)
{
    const fs::path log = WriteLog(3);
    const fs::path csv = Dir() / "page.csv";
    saveAs = csv;
    programs["libreoffice"] = "/opt/office/libreoffice";
    Show(log, true, [](ResultsForm& form) { Find<QPushButton>(form, "cmdCsv")->click(); });
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "/opt/office/libreoffice");
    EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"--calc", csv.string()}));

    // Nothing starts: the desktop's default program, and when that fails too, a message.
    programs.clear();
    // The start recorded by the first viewing is dropped, so the count below covers the second
    // alone.
    started.clear();
    ::setenv("EDITOR", "missing-editor", 1);
    startSucceeds = false;
    openSucceeds = false;
    Show(log, true, [](ResultsForm& form) { Find<QPushButton>(form, "cmdCsv")->click(); });
    // An attempt is recorded even when it fails, so the editor appears here before the desktop is
    // tried.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, "missing-editor");
    EXPECT_EQ(opened, (std::vector<std::string>{csv.string()}));
    // The file existed: the overwrite question came first and was answered Yes.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "The file " + csv.string() + " already exists.  Do you want to overwrite?");
    EXPECT_EQ(messages[0].caption, "File Already Exists");
    EXPECT_EQ(messages[0].icon, Icon::Question);
    EXPECT_EQ(messages[1].text, "There was an error opening " + csv.string());
    EXPECT_EQ(messages[1].caption, "Error opening file");
    EXPECT_EQ(messages[1].icon, Icon::Warning);
}

TEST_F(ExportTest, CsvCancelAndDeclinedOverwriteWriteNothing)
{
    const fs::path log = WriteLog(3);
    const fs::path csv = WriteFile("kept.csv", "keep me");
    // With no file name set the save question is in effect cancelled. The second viewing names an
    // existing file and answers No, and that overwrite question is the single message expected at
    // the end.
    Show(log, true, [](ResultsForm& form) { Find<QPushButton>(form, "cmdCsv")->click(); });
    EXPECT_EQ(saveQuestions.size(), 1u);
    saveAs = csv;
    answer = IDNO;
    Show(log, true, [](ResultsForm& form) { Find<QPushButton>(form, "cmdCsv")->click(); });
    EXPECT_EQ(ReadFile(csv), "keep me");
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(messages.size(), 1u);
}

TEST_F(ExportTest, HtmlEscapesEveryTextAndLivesInTheTemporaryFolderUntilTheWindowCloses)
{
    const fs::path log = WriteLog(10, {100, 700, 800}, &Awkward);
    PageView page;
    std::string firstPath;
    Show(log, true, [&](ResultsForm& form) {
        Find<QPushButton>(form, "cmdExport")->click();
        page = form.CurrentPage();
        firstPath = form.TempFilePath();
        // A failed ASSERT leaves only this lambda, not the whole test.
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], firstPath);
        EXPECT_EQ(fs::path(firstPath).parent_path(), fs::path(QDir::tempPath().toStdString()));
        EXPECT_EQ(fs::path(firstPath).extension(), ".htm");

        htmlDocPtr doc = htmlReadFile(firstPath.c_str(), nullptr, HTML_PARSE_NONET | HTML_PARSE_NOERROR);
        ASSERT_NE(doc, nullptr);
        xmlNode* root = xmlDocGetRootElement(doc);
        EXPECT_TRUE(Elements(root, "script").empty()) << "record text stays text";
        const auto h1 = Elements(root, "h1");
        ASSERT_EQ(h1.size(), 1u);
        EXPECT_EQ(NodeText(h1[0]), "Logbridge Trace 1.0");
        std::vector<std::string> labels;
        for (xmlNode* th : Elements(root, "th"))
            labels.push_back(NodeText(th));
        EXPECT_EQ(labels, page.labels);
        auto rows = Elements(root, "tr");
        ASSERT_EQ(rows.size(), page.rows.size() + 1);
        for (std::size_t r = 0; r < page.rows.size(); ++r) {
            // The search starts at the row's children: started at the row itself, it would go on
            // to the following rows and collect their cells too.
            const auto cells = Elements(rows[r + 1]->children, "td");
            // One cell under each header cell, so that the columns line up.
            ASSERT_EQ(cells.size(), labels.size());
            ASSERT_LE(cells.size(), page.rows[r].size());
            for (std::size_t j = 0; j < cells.size(); ++j)
                EXPECT_EQ(NodeText(cells[j]), page.rows[r][j]) << r << "," << j;
            const auto fonts = Elements(rows[r + 1]->children, "font");
            // Of the levels in this log, 100 stays without a font, 700 is blue and 800 is red.
            const long long severity = page.severities[r];
            if (severity >= 800 || severity >= 601) {
                ASSERT_EQ(fonts.size(), cells.size());
                xmlChar* colour = xmlGetProp(fonts[0], reinterpret_cast<const xmlChar*>("color"));
                EXPECT_STREQ(reinterpret_cast<const char*>(colour), severity >= 800 ? "red" : "blue");
                xmlFree(colour);
            } else {
                EXPECT_TRUE(fonts.empty());
            }
        }
        xmlFreeDoc(doc);

        // Without colour coding no cell carries a font; the same file is reused.
        Find<QCheckBox>(form, "chkcolor")->click();
        Find<QPushButton>(form, "cmdExport")->click();
        EXPECT_EQ(form.TempFilePath(), firstPath);
        EXPECT_EQ(ReadFile(firstPath).find("<font"), std::string::npos);
        EXPECT_TRUE(fs::exists(firstPath));
    });
    EXPECT_FALSE(fs::exists(firstPath)) << "closing the window deletes the page";
    EXPECT_TRUE(messages.empty());
}

TEST_F(ExportTest, TwoViewersGetTheirOwnHtmlFilesAndAFailedBrowserIsReported)
{
    const fs::path log = WriteLog(3);
    openSucceeds = false;
    std::string first;
    std::string second;
    Show(log, true, [&](ResultsForm& form) {
        Find<QPushButton>(form, "cmdExport")->click();
        first = form.TempFilePath();
        // The second viewer is made while the first is still open, so both temporary files are in
        // use at once and their names must differ. Its click handler is called directly, and each
        // failed opening adds one message.
        ResultsForm other(nullptr);
        other.cmdExport_Click();
        second = other.TempFilePath();
        other.reject();
    });
    EXPECT_NE(first, second);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, "There was an error opening " + first);
}

TEST(ExportText, CsvFieldsAndHtmlTextAreEscaped)
{
    EXPECT_EQ(CsvField("plain"), "plain");
    EXPECT_EQ(CsvField("a,b"), "\"a,b\"");
    EXPECT_EQ(CsvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(CsvField("two\nlines"), "\"two\nlines\"");
    EXPECT_EQ(HtmlEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
    // The two UTF-8 bytes form U+00E9, decimal 233. The lone byte 0xff is not valid UTF-8 and
    // becomes the replacement character U+FFFD, decimal 65533.
    EXPECT_EQ(HtmlEscape("caf\xc3\xa9"), "caf&#233;");
    EXPECT_EQ(HtmlEscape("bad \xff byte"), "bad &#65533; byte");
    // The text is escaped before the font tag is put around it, so the tag stays markup. Colours
    // change exactly at 601 and 800.
    EXPECT_EQ(ColorCodedText("<x>", 800, true), "<font color=red>&lt;x&gt;</font>");
    EXPECT_EQ(ColorCodedText("x", 601, true), "<font color=blue>x</font>");
    EXPECT_EQ(ColorCodedText("x", 600, true), "x");
    EXPECT_EQ(ColorCodedText("x", 900, false), "x");
}

// The patterns after the bar are added in brackets unless the label already names them. "*.html"
// is added although the label holds "*.htm", since that is a different pattern, and a filter
// without a bar passes unchanged.
TEST(ExportText, FileFiltersNameTheirPatternsOnce)
{
    const std::pair<const char*, const char*> cases[] = {
        {"Comma Delimited CSV File (*.CSV) | *.CSV;", "Comma Delimited CSV File (*.CSV)"},
        {"Text | *.txt;*.log;", "Text (*.txt *.log)"},
        {"Pages (*.htm) | *.html;", "Pages (*.htm) (*.html)"},
        {"All files (*)", "All files (*)"},
    };
    for (const auto& [given, shown] : cases)
        EXPECT_EQ(QtFileFilter(QString::fromLatin1(given)).toStdString(), shown) << given;
}

} // namespace
} // namespace zrl::lorimel::test
