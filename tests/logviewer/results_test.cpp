/*
 * Tests the results window through its own widgets: paging, page size, sorting, colours, layout
 * and unusual logs. Most tests write a log, call Show() with a lambda that runs while the window
 * is open, and look up controls by object name to operate them and read their texts. The page size
 * lives in the registry, so it carries over from one viewing to the next within a test. Show()
 * tells whether the log was accepted, which is separate from whether a window opened. List columns
 * count a hidden column 0, so a label's index is one lower than its column.
 */
#include "tests/logviewer/viewer_fixture.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

namespace zrl::lorimel::test {
namespace {

using ResultsTest = ViewerTest;

// Leaves out the hidden first column: "Message" is index 2 here but column 3 in the list.
const std::vector<std::string> kTraceLabels = {"Timestamp", "Level", "Message", "HRESULT", "File", "Line #", "Thread"};

// Reads top to bottom in the order now displayed, so after a sort the result shows the new order.
std::vector<std::string> Column(QTreeWidget* list, int column)
{
    std::vector<std::string> texts;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        texts.push_back(list->topLevelItem(i)->text(column).toStdString());
    return texts;
}

// The message column stands for the whole row; colours of the other cells are not looked at.
QColor Colour(QTreeWidget* list, int row)
{
    return list->topLevelItem(row)->foreground(3).color();
}

TEST_F(ResultsTest, LogOpensOnItsLastPageAndPagesComeFromTheCacheWhenShownAgain)
{
    // The five levels repeat through the log, so entry 201 starts the cycle again at 100 and entry
    // 250 ends it at 800. At 100 to a page there are three pages, the last with 50 entries.
    const fs::path log = WriteLog(250, {100, 600, 601, 799, 800});
    const bool shown = Show(log, true, [](ResultsForm& form) {
        auto* list = Find<QTreeWidget>(form, "ListView1");
        EXPECT_EQ(form.windowTitle().toStdString(), "Logbridge Trace 1.0");
        EXPECT_EQ(Labels(list), kTraceLabels);
        EXPECT_TRUE(list->isColumnHidden(0));
        // The widths are in twips and are rounded to whole pixels. The index is shifted by one
        // because the hidden column has no entry.
        const std::vector<int> widths = {2100, 700, 5000, 1000, 1500, 700, 1000};
        for (int j = 1; j < list->columnCount(); ++j)
            EXPECT_EQ(list->columnWidth(j),
                      std::lround(widths[static_cast<std::size_t>(j - 1)] / double(kTwipsPerPixel)))
                << j;
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 201 to 250 of 250");
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtpagenum")), " 3");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblMaxEntries")), "of 3");
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtEntPerPage")), "100");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblinfo")), "Module -- Lorimel Test");
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix and leaves the version itself open.
        EXPECT_EQ(Text(Find<QLabel>(form, "lblVersionINfo")).rfind("Version -- ", 0), 0u);

        const auto lastPage = Rows(list);
        ASSERT_EQ(lastPage.size(), 50u);
        EXPECT_EQ(lastPage.front()[2], "message 201");
        EXPECT_EQ(lastPage.back()[2], "message 250");
        EXPECT_EQ(lastPage.back()[1], "800");
        EXPECT_EQ(lastPage.back()[3], "0x80004005");
        EXPECT_EQ(lastPage.back()[4], "Server/Component.cpp");
        EXPECT_EQ(lastPage.back()[5], "250");
        // Opening on the last page must not read the two pages before it.
        EXPECT_EQ(form.PagesRead(), 1);
        // The progress window counted the entries of the last page.
        auto* progress = form.parentWidget()->findChild<QProgressBar*>(QStringLiteral("ProgressBar1"));
        ASSERT_NE(progress, nullptr);
        EXPECT_EQ(form.parentWidget()->objectName().toStdString(), "frmScroller");
        EXPECT_EQ(progress->maximum(), 50);
        EXPECT_EQ(progress->value(), 50);

        // Levels 100, 600, 601, 799, 800 from entry 201 on.
        const std::vector<QColor> expected = {QColor(0, 0, 0), QColor(0, 0, 0), QColor(0, 0, 255), QColor(0, 0, 255),
                                              QColor(255, 0, 0)};
        // The levels sit on both sides of each limit: 600 is black and 601 blue, 799 is still blue
        // and 800 red.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Colour(list, i), expected[static_cast<std::size_t>(i)]) << i;

        auto* scroll = Find<QScrollBar>(form, "scrpagenum");
        // Moving the scroll bar is enough to change the page; the page box and the entry range
        // must follow it.
        scroll->setValue(1);
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 1 to 100 of 250");
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtpagenum")), " 1");
        const auto firstPage = Rows(list);
        ASSERT_EQ(firstPage.size(), 100u);
        EXPECT_EQ(firstPage.front()[2], "message 1");
        EXPECT_EQ(form.PagesRead(), 2);

        scroll->setValue(3);
        EXPECT_EQ(form.PagesRead(), 2) << "page 3 is served from the cache";
        // The cached page must match the first showing in its texts and, below, in its colours
        // too.
        EXPECT_EQ(Rows(list), lastPage);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Colour(list, i), expected[static_cast<std::size_t>(i)]) << i;

        auto* colour = Find<QCheckBox>(form, "chkcolor");
        // Switching colour coding off repaints the rows already in the list, and switching it on
        // again brings the colours back without changing the page.
        colour->click();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Colour(list, i), QColor(0, 0, 0)) << i;
        colour->click();
        EXPECT_EQ(Colour(list, 4), QColor(255, 0, 0));
        EXPECT_EQ(Colour(list, 2), QColor(0, 0, 255));
    });
    EXPECT_TRUE(shown);
    EXPECT_TRUE(messages.empty());
}

TEST_F(ResultsTest, PageNumbersAreEnteredInTheEntryWindow)
{
    const fs::path log = WriteLog(250);
    Show(log, true, [](ResultsForm& form) {
        auto* page = Find<QLineEdit>(form, "txtpagenum");
        struct Case
        {
            const char* entered;
            const char* box;
            const char* entries;
        };
        // The order matters. "2.5" moves from page 3 to page 2, then "7", beyond the last page,
        // and "abc" are refused and must leave page 2 in place. "3" shows that a valid number
        // still works after the refusals.
        for (const Case& c :
             {Case{"2.5", " 2", "Entries 101 to 200 of 250"}, Case{"7", " 2", "Entries 101 to 200 of 250"},
              Case{"abc", " 2", "Entries 101 to 200 of 250"}, Case{"3", " 3", "Entries 201 to 250 of 250"}}) {
            // Has to exist before the click, because the entry window opens and is answered during
            // it.
            PageSetAnswer entry(QString::fromLatin1(c.entered));
            QTest::mouseClick(page, Qt::LeftButton);
            EXPECT_TRUE(entry.Opened()) << c.entered;
            EXPECT_EQ(Text(page), c.box) << c.entered;
            EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), c.entries) << c.entered;
        }
    });
}

TEST_F(ResultsTest, PageSizeChangesAreStoredAndReloadTheLog)
{
    const fs::path log = WriteLog(250);
    Show(log, true, [](ResultsForm& form) {
        auto* size = Find<QLineEdit>(form, "txtEntPerPage");
        // Neither zero nor text is a page size; the size, the page and the entry range all stay as
        // they were.
        for (const char* refused : {"0", "abc"}) {
            PageSetAnswer entry(QString::fromLatin1(refused));
            QTest::mouseClick(size, Qt::LeftButton);
            EXPECT_TRUE(entry.Opened()) << refused;
            EXPECT_EQ(Text(size), "100") << refused;
            EXPECT_EQ(Text(Find<QLineEdit>(form, "txtpagenum")), " 3") << refused;
            EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 201 to 250 of 250") << refused;
        }
        {
            // The inner block ends this answer's life right after the click it is meant for.
            PageSetAnswer entry(QStringLiteral("50"));
            QTest::mouseClick(size, Qt::LeftButton);
        }
        EXPECT_EQ(Text(size), "50");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 201 to 250 of 250");
        // With 50 to a page, 250 entries make five pages and the last one again holds 201 to 250.
        // The entry range therefore reads as before, and the page numbers and the stored value
        // show the change.
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtpagenum")), " 5");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblMaxEntries")), "of 5");
        EXPECT_EQ(Find<QTreeWidget>(form, "ListView1")->topLevelItemCount(), 50);
        EXPECT_EQ(form.windowTitle().toStdString(), "Logbridge Trace 1.0") << "the version is appended once";
    });
    CRegKey key;
    ASSERT_EQ(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brevane\\Logbridge\\Viewer", KEY_READ), ERROR_SUCCESS);
    // Starts at 0, so the comparison with 50 cannot pass on a value that was never read.
    DWORD stored = 0;
    ASSERT_EQ(key.QueryDWORDValue(u"EntriesPerPage", stored), ERROR_SUCCESS);
    EXPECT_EQ(stored, 50u);
    key.Close();

    // The next viewing starts with the stored size.
    Show(log, true, [](ResultsForm& form) {
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 201 to 250 of 250");
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtpagenum")), " 5");
    });
}

TEST_F(ResultsTest, PageSizeChangeIsRefusedWhenTheSettingCannotBeWritten)
{
    const fs::path log = WriteLog(20);
    // The machine hive's folder is taken by a file: nothing can be read or written there.
    fs::remove_all(Dir() / "registry" / "machine");
    WriteFile("registry/machine", "not a folder");
    Show(log, true, [](ResultsForm& form) {
        // This answer stays unused: the refusal has to come at the click, before a number can be
        // entered.
        PageSetAnswer entry(QStringLiteral("5"));
        QTest::mouseClick(Find<QLineEdit>(form, "txtEntPerPage"), Qt::LeftButton);
        EXPECT_FALSE(entry.Opened()) << "the entry window is not opened";
        // With the setting unreadable the page size is 100, so all 20 entries fit on one page.
        EXPECT_EQ(Text(Find<QLineEdit>(form, "txtEntPerPage")), "100");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 1 to 20 of 20");
    });
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "You must be an administrator or power user to modify this setting");
    EXPECT_EQ(messages[0].caption, "Logbridge32");
    EXPECT_EQ(messages[0].icon, Icon::Information);
}

TEST_F(ResultsTest, HeaderClicksSortAscendingThenDescendingAndKeepTheDirectionAcrossColumns)
{
    const fs::path log = WriteLog(6, {300, 100, 800, 200, 700, 150});
    Show(log, true, [](ResultsForm& form) {
        auto* list = Find<QTreeWidget>(form, "ListView1");
        // Column 6 holds the line number, which equals the record's number in these logs and so
        // shows the original order.
        EXPECT_EQ(Column(list, 6), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"})) << "log order first";
        auto click = [list](int column) {
            QHeaderView* header = list->header();
            // Aims at the middle of the header section, away from the edges where a press would
            // start a resize. The events go to the viewport because that is the widget which
            // receives a header's mouse input.
            const QPoint at(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                            header->height() / 2);
            QTest::mousePress(header->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, at);
        };
        // The first click sorts ascending and the second turns the order round. The click on
        // another column then sorts by that column but keeps descending, so message 6 comes first.
        click(2); // Level
        EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"100", "150", "200", "300", "700", "800"}));
        click(2);
        EXPECT_EQ(Column(list, 2), (std::vector<std::string>{"800", "700", "300", "200", "150", "100"}));
        click(3); // Message, still descending
        EXPECT_EQ(Column(list, 3), (std::vector<std::string>{"message 6", "message 5", "message 4", "message 3",
                                                             "message 2", "message 1"}));
    });
}

TEST_F(ResultsTest, EntriesOfOtherNamesKeepTheirPlaceButMakeNoRow)
{
    // The style sheet is found by the log's name with ".xsl" added, so it is placed beside the log
    // under that name.
    fs::copy_file(SourceDir() + "/platform/logbridge/trace.xsl", Dir() / "mixed.xml.xsl");
    // Whitespace between the elements is not an entry.
    const fs::path log = WriteFile("mixed.xml", "<?xml version=\"1.0\"?>\n<Trace>\n  <info version=\"2.0\" "
                                                "ModuleName=\"m\" ModuleVersion=\"1\"/>\n  <record level=\"799.6\" "
                                                "time=\"t1\"><message>a</message></record>\n  <note/>\n  <record "
                                                "level=\"x\" time=\"t3\"><message>c</message></record>\n</Trace>\n");
    EXPECT_TRUE(Show(log, true, [](ResultsForm& form) {
        auto* list = Find<QTreeWidget>(form, "ListView1");
        // Both records and the note count as entries, which makes three, but the note gives no
        // row. The info element is not counted.
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 1 to 3 of 3");
        ASSERT_EQ(list->topLevelItemCount(), 2);
        // Row 0 is the record with level 799.6, rounded up to the red limit; row 1 is the one
        // whose level is "x".
        EXPECT_EQ(Colour(list, 0), QColor(255, 0, 0)) << "799.6 counts as 800";
        EXPECT_EQ(Colour(list, 1), QColor(0, 0, 0)) << "no leading number counts as 0";
        EXPECT_EQ(form.windowTitle().toStdString(), "Logbridge Trace 2.0");
    }));
}

TEST_F(ResultsTest, BrokenAndUnusualLogsShowAWindowAndNeverCrash)
{
    const std::string sheet = ReadFile(SourceDir() + "/platform/logbridge/trace.xsl");
    // Needed only for its text, which the truncated case cuts at two thirds so that its elements
    // are left unclosed.
    const fs::path full = WriteLog(30);
    const std::string whole = ReadFile(full);
    struct Case
    {
        std::string name;
        std::string text;
        bool shown;
        int rows;
        std::string entries;
    };
    // What decides acceptance is a well-formed document with a Trace root: a foreign root, a
    // cut-off file and an empty one give false, while a Trace without records gives true. In each
    // case the window opens with all its column labels and no rows.
    const std::vector<Case> cases = {
        {"other.xml", "<?xml version=\"1.0\"?><Settings><record level=\"800\"/></Settings>", false, 0,
         "Entries 0 to 0 of 0"},
        {"truncated.xml", whole.substr(0, whole.size() * 2 / 3), false, 0, "Entries 0 to 0 of 0"},
        {"empty.xml", "", false, 0, "Entries 0 to 0 of 0"},
        {"none.xml", "<Trace><info ModuleName=\"m\"/></Trace>", true, 0, "Entries 0 to 0 of 0"},
        {"bare.xml", "<Trace/>", true, 0, "Entries 0 to 0 of 0"},
    };
    for (const Case& c : cases) {
        const fs::path log = WriteFile(c.name, c.text);
        WriteFile(c.name + ".xsl", sheet);
        const bool shown = Show(log, true, [&c](ResultsForm& form) {
            auto* list = Find<QTreeWidget>(form, "ListView1");
            EXPECT_EQ(Labels(list), kTraceLabels) << c.name;
            EXPECT_EQ(list->topLevelItemCount(), c.rows) << c.name;
            EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), c.entries) << c.name;
        });
        EXPECT_TRUE(windowOpened) << c.name;
        EXPECT_EQ(shown, c.shown) << c.name;
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(ResultsTest, ThousandsOfRecordsFitOnOnePage)
{
    const fs::path log = WriteLog(3000);
    CRegKey key;
    // The size is stored before the window opens, since it is read from there on opening. At 5000
    // to a page the 3000 records make a single page.
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Brevane\\Logbridge\\Viewer"), ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(u"EntriesPerPage", 5000), ERROR_SUCCESS);
    key.Close();
    EXPECT_TRUE(Show(log, true, [](ResultsForm& form) {
        EXPECT_EQ(Find<QTreeWidget>(form, "ListView1")->topLevelItemCount(), 3000);
        EXPECT_EQ(Text(Find<QLabel>(form, "lblentries")), "Entries 1 to 3000 of 3000");
        EXPECT_EQ(Text(Find<QLabel>(form, "lblMaxEntries")), "of 1");
    }));
}

TEST_F(ResultsTest, MaximizingLaysOutForTheLargeSizeAndRestoringPutsEverythingBack)
{
    const fs::path log = WriteLog(5);
    Show(log, true, [](ResultsForm& form) {
        auto* list = Find<QTreeWidget>(form, "ListView1");
        auto* close = Find<QPushButton>(form, "cmdclose");
        // Both rectangles are copies, so they keep the original layout while the widgets move.
        const QRect listBefore = list->geometry();
        const QRect closeBefore = close->geometry();
        EXPECT_EQ(listBefore, QRect(0, 0, 9615 / kTwipsPerPixel, 7455 / kTwipsPerPixel));
        form.showMaximized();
        // Lets the pending resize events run, so that the geometry read next is that of the new
        // layout.
        QApplication::processEvents();
        ASSERT_TRUE(form.isMaximized());
        EXPECT_GT(list->width(), listBefore.width());
        EXPECT_GT(close->x(), closeBefore.x());
        // The expected position is worked out from the form's actual width, so it holds for any
        // screen size.
        EXPECT_EQ(close->x() * kTwipsPerPixel, (form.width() * kTwipsPerPixel + 45) - 1710);
        form.showNormal();
        QApplication::processEvents();
        EXPECT_EQ(list->geometry(), listBefore);
        EXPECT_EQ(close->geometry(), closeBefore);
    });
}

TEST_F(ResultsTest, LabelsShowTheirWholeTextAtEverySize)
{
    const fs::path log = WriteLog(5);
    Show(log, true, [](ResultsForm& form) {
        auto* colour = Find<QCheckBox>(form, "chkcolor");
        auto* perPage = Find<QLabel>(form, "lblEntPg");
        auto* perPageBox = Find<QLineEdit>(form, "txtEntPerPage");
        auto* csv = Find<QPushButton>(form, "cmdCsv");
        auto check = [&](const char* when) {
            // Adds the stage to each failure message, since the same checks run three times.
            SCOPED_TRACE(when);
            for (QWidget* w : {static_cast<QWidget*>(colour), static_cast<QWidget*>(perPage)}) {
                // A widget at least as large as its size hint has room for its whole text.
                EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
                EXPECT_GE(w->height(), w->sizeHint().height()) << w->objectName().toStdString();
            }
            // Neither label may run on into the control to its right. right() is the last pixel
            // column inside the widget, so it may at most meet the neighbour's first.
            EXPECT_LE(perPage->geometry().right(), perPageBox->x());
            EXPECT_LE(colour->geometry().right(), csv->x());
        };
        check("first shown");
        form.showMaximized();
        QApplication::processEvents();
        check("maximized");
        // Checked once more after restoring, because going back lays the controls out again.
        form.showNormal();
        QApplication::processEvents();
        check("restored");
    });
}

} // namespace
} // namespace zrl::lorimel::test
