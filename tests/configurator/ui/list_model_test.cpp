// The list shows its level's rows as they are after any command, through the row model alone: no
// hint to the list keeps it in step, and it stays a consistent Qt item model throughout.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/Commands.h"

#include <QAbstractItemModelTester>
#include <QHeaderView>
#include <QLineEdit>

#include <functional>

namespace {

using namespace cfguitest;

class ListModelTest : public FrameTest
{
protected:
    // Goes from the tree item to the object id to the document's row, never through the list, so a
    // list that shows wrong rows cannot mislead the lookup.
    CTagItem* Named(const char* name) { return doc->FindObject(frame->RowModel()->ObjectOf(TreeItem(name))); }

    // The second comparison guards the first: were the palette's disabled and normal text colours
    // the same, no row would count as greyed and the cases that expect a greyed row would fail.
    bool Greyed(const QModelIndex& row)
    {
        const QColor color = row.data(Qt::ForegroundRole).value<QBrush>().color();
        const QPalette palette = QApplication::palette("QTreeView");
        return color == palette.brush(QPalette::Disabled, QPalette::Text).color() &&
               color != palette.brush(QPalette::Text).color();
    }
};

// The cases run in order on one folder and each starts from the rows the one before left, so
// adding, removing or moving a case changes what the later ones must expect.
TEST_F(ListModelTest, EveryCommandShowsInTheListWithoutAHintToIt)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    auto* folder = dynamic_cast<CTagLevel*>(Named("F1"));
    ASSERT_NE(folder, nullptr);
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(ListNames(list), QStringList{"I1"});
    // Stays attached to the model through all cases; in Fatal mode the first inconsistent signal
    // or index ends the run at once.
    QAbstractItemModelTester tester(list->model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The list hears nothing from the document from here on.
    doc->RemoveView(list);
    // The id is kept, not the index, because the row's position changes as others are added,
    // renamed and sorted.
    const DWORD kept = Named("I1")->GetObjectId();
    list->setCurrentIndex(list->FindItemByObject(kept));

    struct Case
    {
        const char* what;
        // Rows are looked up inside the function when it runs, since many exist only after earlier
        // cases. An ASSERT in it leaves just that function; the checks of the loop still follow.
        std::function<void()> run;
        QStringList shown;
        // An empty string is not the same as null here: it names the new row that has no name yet.
        const char* greyed; // the row shown greyed afterwards (new or cut), or null
    };
    const Case cases[] = {
        {"added", [&] { Add(folder, kDataItem, "A0"); }, {"A0", "I1"}, nullptr},
        {"renamed and saved",
         [&] {
             CTagItem* row = Named("A0");
             doc->BeginEditItem(row, nullptr);
             doc->SetItemValueByName(row, "Name", COleVariant(std::string_view("Zed")));
             ASSERT_TRUE(doc->SaveItem(row, nullptr, TRUE));
         },
         {"I1", "Zed"},
         nullptr},
        {"new and unnamed", [&] { ASSERT_NE(doc->InsertNewItem(folder, kDataItem), nullptr); }, {"", "I1", "Zed"}, ""},
        {"discarded",
         [&] {
             for (CTagItem* row : folder->m_items)
                 if (row->GetEditState() == kEditStateNew) {
                     // The loop ends right after the discard, because the new row goes away with
                     // it and m_items must not be walked further once it may have changed.
                     doc->DiscardItemChanges(row, nullptr);
                     break;
                 }
         },
         {"I1", "Zed"},
         nullptr},
        {"multiplied",
         [&] {
             COPCDocument::MultiplyParams params;
             // The copies are named by the base text and a number, so two of them give M1 and M2.
             params.baseText = "M";
             params.numberOfItems = 2;
             ASSERT_TRUE(doc->MultiplyItem(Named("I1"), params));
         },
         {"I1", "M1", "M2", "Zed"},
         nullptr},
        {"cut", [&] { frame->CopyRows({Named("M2")->GetObjectId()}, true); }, {"I1", "M1", "M2", "Zed"}, "M2"},
        {"deleted", [&] { ASSERT_TRUE(doc->DeleteItem(Named("Zed"))); }, {"I1", "M1", "M2"}, "M2"},
        {"renamed in place",
         [&] {
             ASSERT_TRUE(list->RenameRow(Named("M1")->GetObjectId()));
             // RenameRow opens the editor as a child of the list. Return commits the text, and B1
             // then sorts before I1.
             auto* editor = list->findChild<QLineEdit*>();
             ASSERT_NE(editor, nullptr);
             editor->setText("B1");
             QTest::keyClick(editor, Qt::Key_Return);
         },
         {"B1", "I1", "M2"},
         "M2"},
        {"sorted the other way", [&] { emit list->header()->sectionClicked(0); }, {"M2", "I1", "B1"}, "M2"},
        {"read again", [&] { frame->ExecuteCommand(cfgui::kCmdSubtreeRefresh); }, {"M2", "I1", "B1"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        Settle();
        EXPECT_EQ(ListNames(list), c.shown);
        for (int i = 0; i < list->RowCount(); ++i) {
            const QModelIndex row = list->model()->index(i, 0);
            // In the case "cut" only M2 at index 2 must be greyed, and the other three must not.
            // Null is tested first, so a case without a greyed row expects false for each one.
            EXPECT_EQ(Greyed(row), c.greyed != nullptr && ListText(list, i) == c.greyed) << i;
        }
        // The row chosen at the start stays chosen while rows come, go and move around it.
        if (std::string_view(c.what) != "read again") {
            EXPECT_EQ(list->GetSelectedObjects(), std::vector<DWORD>{kept});
        }
    }
    doc->AddView(list);
}

TEST_F(ListModelTest, SelectAllAndInvertSelectionTakeWholeRows)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    for (const char* name : {"I2", "I3"})
        Add(dynamic_cast<CTagLevel*>(Named("F1")), kDataItem, name);
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(ListNames(list), (QStringList{"I1", "I2", "I3"}));
    frame->SetActiveView(list);
    // The starting point of the cases: with I3 chosen, the first inversion gives I1 and I2, the
    // second gives I3 back.
    list->setCurrentIndex(ListRow(list, "I3"));
    // Keeps the order in which the list reports its selection, and the comparison below depends on
    // that order.
    const auto selected = [&] {
        QStringList names;
        for (DWORD id : list->GetSelectedObjects())
            names << QString::fromStdString(doc->GetItemName(doc->FindObject(id)));
        return names;
    };
    struct Case
    {
        UINT command;
        QStringList selected;
    };
    const Case cases[] = {
        {cfgui::kCmdInvertSelection, {"I1", "I2"}},
        {cfgui::kCmdInvertSelection, {"I3"}},
        {cfgui::kCmdSelectAll, {"I1", "I2", "I3"}},
        {cfgui::kCmdInvertSelection, {}},
    };
    for (const Case& c : cases) {
        frame->ExecuteCommand(c.command);
        EXPECT_EQ(selected(), c.selected) << c.command;
        // A row is chosen whole: every cell of it, or none.
        for (int i = 0; i < list->RowCount(); ++i)
            for (int column = 1; column < list->model()->columnCount(); ++column)
                EXPECT_EQ(list->selectionModel()->isSelected(list->model()->index(i, column)),
                          IsListRowSelected(list, list->model()->index(i, 0)));
    }
}

// A written row shows its stored values under their captions, also after its place changed.
TEST_F(ListModelTest, AWrittenRowShowsItsValuesUnderTheirCaptions)
{
    ASSERT_TRUE(SelectInTree({"Address Space"}).isValid());
    CTagItem* second = Add(RootLevel("AddressSpaceRoot"), kDevice, "Dev2");
    ASSERT_NE(second, nullptr);
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    // The column is found by its heading, not by a fixed index. It stays -1 if no heading matches,
    // and the check after the loop also refuses column 0.
    int address = -1;
    for (int column = 0; column < list->model()->columnCount(); ++column)
        if (ListHeader(list, column) == "IP Address")
            address = column;
    ASSERT_GT(address, 0);
    doc->RemoveView(list);
    // Finds the row by name on each call, so it follows a row that moved. A missing name gives an
    // invalid index and an empty text, which fails the comparison.
    const auto cell = [&](const char* name) { return ListRow(list, name).siblingAtColumn(address).data().toString(); };
    struct Case
    {
        const char* row;
        const char* name;
        const char* ip;
        QStringList shown;
    };
    // Dev2 keeps its name and place while its address changes; Dev1 becomes Dev3 and moves behind
    // Dev2, so its address must move along.
    const Case cases[] = {
        {"Dev2", "Dev2", "127.0.0.5", {"Dev1", "Dev2"}},
        {"Dev1", "Dev3", "127.0.0.6", {"Dev2", "Dev3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CTagItem* row = Named(c.row);
        ASSERT_NE(row, nullptr);
        doc->BeginEditItem(row, nullptr);
        doc->SetItemValueByName(row, "Name", COleVariant(std::string_view(c.name)));
        doc->SetItemValueByName(row, "IPAddress", COleVariant(std::string_view(c.ip)));
        ASSERT_TRUE(doc->SaveItem(row, nullptr, TRUE)) << doc->GetLastErrorText();
        Settle();
        EXPECT_EQ(ListNames(list), c.shown);
        EXPECT_EQ(cell(c.name), c.ip);
    }
    doc->AddView(list);
}

// The rows of a level that goes away leave the list with it.
TEST_F(ListModelTest, TheShownLevelDeletedLeavesNoRowsBehind)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->RowCount(), 1);
    // Fetched while the folder still exists; the pointer is not used after the delete.
    CTagItem* folder = Named("F1");
    // With the list taken off the document's views, only the row model can tell it that the level
    // is gone.
    doc->RemoveView(list);
    ASSERT_TRUE(doc->DeleteItem(folder));
    Settle();
    EXPECT_EQ(list->RowCount(), 0);
    // A shown level of 0 means that the list has none, so it does not hold on to the id of the
    // deleted folder.
    EXPECT_EQ(list->GetShownLevel(), 0u);
    doc->AddView(list);
}

} // namespace
