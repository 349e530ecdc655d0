// The row model shows the document's rows as they are after any command, in the tree's order,
// with no view keeping step, and stays a consistent Qt item model throughout.
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/TreeView.h"

#include <QAbstractItemModelTester>

#include <algorithm>
#include <functional>

namespace {

using namespace cfguitest;

// Checks that the tree's row model agrees with the document behind it. Expected derives names and
// order from the document, Shown reads them from the model, and ExpectTrue compares the two from
// the root down through the loaded levels. Rows are found by the text shown in levels already
// read, so the tests open a path with SelectInTree first, then run commands and let Settle deliver
// posted messages before comparing. The rename test drives the model directly, and the Go test
// checks the tree's caret against the document's selected row.
class RowModelTest : public FrameTest
{
protected:
    // The rows the document holds under the level, in the tree's order: by table number, then by
    // name without case.
    QStringList Expected(CTagLevel* level)
    {
        // Items and levels live in separate containers; they are merged first so that one sort
        // rule covers both.
        std::vector<CTagItem*> rows;
        for (CTagItem* row : level->m_items)
            rows.push_back(row);
        for (CTagLevel* row : level->m_levels)
            rows.push_back(row);
        // A row whose m_treeMarker is 0 is not expected, so the comparison fails if the model
        // shows it.
        std::erase_if(rows, [](CTagItem* row) { return row->m_treeMarker == 0; });
        // Rows of one table stay together whatever their names. Lower-casing puts "i7" between
        // "I5" and "I9", where a plain comparison would put it after both.
        const auto key = [this](CTagItem* row) {
            return std::make_pair(row->GetTable()->m_tableNumber, Text(row).toLower());
        };
        // Rows with equal keys keep the order in which they were collected, items before levels.
        std::stable_sort(rows.begin(), rows.end(), [&](CTagItem* a, CTagItem* b) { return key(a) < key(b); });
        QStringList names;
        for (CTagItem* row : rows)
            names << Text(row);
        return names;
    }

    // A row without a name is expected as its type name in parentheses, so a new row can be
    // compared before it is named.
    QString Text(CTagItem* row)
    {
        const std::string name = doc->GetItemName(row);
        return QString::fromStdString(name.empty() ? "(" + row->GetTypeName() + ")" : name);
    }

    QStringList Shown(const QModelIndex& parent)
    {
        QStringList names;
        for (int i = 0; i < model()->rowCount(parent); ++i)
            names << model()->index(i, 0, parent).data().toString();
        return names;
    }

    // Every level the model has read shows what the document holds.
    void ExpectTrue(const QModelIndex& parent = {})
    {
        const DWORD id = parent.isValid() ? model()->ObjectOf(parent) : doc->GetRootLevel()->GetObjectId();
        auto* level = dynamic_cast<CTagLevel*>(doc->FindObject(id));
        // The root is taken straight from the document, so the walk does not depend on FindObject
        // returning it.
        if (!parent.isValid())
            level = doc->GetRootLevel();
        // This ends the recursion: a plain item gives null from the cast, and a level the model
        // has not loaded has no rows to compare yet.
        if (level == nullptr || !model()->IsLoaded(id))
            return;
        EXPECT_EQ(Shown(parent), Expected(level)) << Text(level).toStdString();
        for (int i = 0; i < model()->rowCount(parent); ++i)
            ExpectTrue(model()->index(i, 0, parent));
    }

    cfgui::CRowTreeModel* model() { return frame->RowModel(); }

    // The lookup goes by the text now shown, so after a rename the row must be asked for by its
    // new name.
    CTagItem* Named(const char* name) { return doc->FindObject(model()->ObjectOf(TreeItem(name))); }
};

TEST_F(RowModelTest, EveryCommandLeavesTheModelShowingTheDocument)
{
    // The tester watches the model's signals until the test ends, and Fatal aborts the run at the
    // first inconsistency.
    QAbstractItemModelTester tester(model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    auto* folder = dynamic_cast<CTagLevel*>(Named("F1"));
    ASSERT_NE(folder, nullptr);
    struct Case
    {
        const char* what;
        std::function<void()> run;
        const char* shown; // a name that must be in the tree afterwards, or null
        const char* gone;  // a name that must not be, or null
    };
    // The cases build on one another: "renamed" needs A0 from "added", "deleted" needs Zed from
    // "renamed". "device deleted" takes F1 away, and with it the row behind the folder pointer, so
    // it comes last.
    const Case cases[] = {
        {"added", [&] { Add(folder, kDataItem, "A0"); }, "A0", nullptr},
        {"renamed",
         [&] {
             CTagItem* row = Named("A0");
             doc->BeginEditItem(row, nullptr);
             doc->SetItemValueByName(row, "Name", COleVariant(std::string_view("Zed")));
             ASSERT_TRUE(doc->SaveItem(row, nullptr, TRUE));
         },
         "Zed", "A0"},
        {"new and unnamed", [&] { ASSERT_NE(doc->InsertNewItem(folder, kDataItem), nullptr); }, nullptr, nullptr},
        {"discarded",
         [&] {
             for (CTagItem* row : folder->m_items)
                 if (row->GetEditState() == kEditStateNew) {
                     doc->DiscardItemChanges(row, nullptr);
                     // The loop is left at once, because discarding a new row can change the list
                     // being walked.
                     break;
                 }
         },
         nullptr, nullptr},
        {"multiplied",
         [&] {
             COPCDocument::MultiplyParams params;
             params.baseText = "M";
             params.numberOfItems = 3;
             ASSERT_TRUE(doc->MultiplyItem(Named("I1"), params));
         },
         "M2", nullptr},
        {"deleted", [&] { ASSERT_TRUE(doc->DeleteItem(Named("Zed"))); }, nullptr, "Zed"},
        {"device added", [&] { Add(RootLevel("AddressSpaceRoot"), kDevice, "Dev0"); }, "Dev0", nullptr},
        {"device deleted", [&] { ASSERT_TRUE(doc->DeleteItem(Named("Dev1"))); }, nullptr, "F1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        Settle();
        // The loaded tree is compared as a whole after every command, so a change in an unrelated
        // level is noticed too.
        ExpectTrue();
        if (c.shown != nullptr) {
            EXPECT_TRUE(TreeItem(c.shown).isValid());
        }
        if (c.gone != nullptr) {
            EXPECT_FALSE(TreeItem(c.gone).isValid());
        }
    }
}

TEST_F(RowModelTest, RenamingInPlaceMovesTheRowToItsPlaceAndARefusedNameKeepsIt)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    auto* folder = dynamic_cast<CTagLevel*>(Named("F1"));
    // With the fixture's I1 these give a renamed row somewhere to move: I1 to i7 lands between I5
    // and I9, and I9 to A1 goes to the front.
    Add(folder, kDataItem, "I5");
    Add(folder, kDataItem, "I9");
    struct Case
    {
        const char* from;
        const char* typed;
        bool accepted;
        QStringList shown;
        bool refused;
    };
    // Each case starts from the names the one before it left, so their order matters.
    const Case cases[] = {
        {"I1", "i7", true, {"I5", "i7", "I9"}, false},    {"I9", "A1", true, {"A1", "I5", "i7"}, false},
        {"A1", "Q", false, {"A1", "I5", "i7"}, false},    // Esc: the name stays
        {"I5", "9Lives", true, {"A1", "I5", "i7"}, true}, // refused: the stored name is back
        {"i7", "", true, {"A1", "I5", "i7"}, false},      // an empty text changes nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        prompts.messages.clear();
        // The id is taken before the rename, since the name that found the row may be gone
        // afterwards.
        const DWORD id = Named(c.from)->GetObjectId();
        ASSERT_TRUE(model()->BeginRename(id, nullptr));
        const QModelIndex at = model()->IndexOf(id);
        EXPECT_TRUE(model()->flags(at) & Qt::ItemIsEditable);
        if (c.accepted)
            model()->setData(at, QString(c.typed));
        else
            model()->EndRename(c.typed, false);
        Settle();
        EXPECT_EQ(model()->RenamingObject(), 0u);
        // The index is asked for again by id, because an accepted name may have moved the row.
        EXPECT_FALSE(model()->flags(model()->IndexOf(id)) & Qt::ItemIsEditable);
        EXPECT_EQ(Shown(TreeItem("F1")), c.shown);
        // A message must appear exactly when the name is refused; the list was cleared above, so
        // earlier cases do not count.
        EXPECT_EQ(prompts.messages.empty(), !c.refused) << prompts.All();
        ExpectTrue();
    }
}

// A level read again while it is open shows its rows again at once.
TEST_F(RowModelTest, ARefreshedOpenLevelShowsItsRowsAgain)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    const QStringList before = Shown(TreeItem("F1"));
    // Without this, two empty lists would compare equal after the refresh and prove nothing.
    ASSERT_FALSE(before.isEmpty());
    frame->ExecuteCommand(cfgui::kCmdSubtreeRefresh);
    Settle();
    // Looked up anew, as an index from before the refresh need not survive it.
    const QModelIndex folder = TreeItem("F1");
    ASSERT_TRUE(folder.isValid());
    EXPECT_TRUE(frame->GetTreeView()->isExpanded(folder));
    EXPECT_EQ(Shown(folder), before);
    EXPECT_EQ(frame->GetTreeView()->currentIndex(), folder);
}

} // namespace

namespace {

using namespace cfguitest;

// The Go commands move the tree's caret over the rows and the document's selection follows.
TEST_F(FrameTest, GoCommandsMoveTheCaretAndTheSelectionFollows)
{
    struct Case
    {
        QStringList from;
        bool collapsed; // the caret's level closed first
        UINT command;
        const char* to;
    };
    // Next from Address Space enters Dev1 while the level is open and passes on to Conversions
    // when it is closed. Down from a closed F1 must still reach I1.
    const Case cases[] = {
        {{"Address Space", "Dev1"}, false, cfgui::kCmdPrevItem, "Address Space"},
        {{"Address Space"}, false, cfgui::kCmdNextItem, "Dev1"},
        {{"Address Space"}, true, cfgui::kCmdNextItem, "Conversions"},
        {{"Address Space", "Dev1", "F1"}, false, cfgui::kCmdUpOneLevel, "Dev1"},
        {{"Address Space", "Dev1", "F1"}, true, cfgui::kCmdDownOneLevel, "I1"},
    };
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const QModelIndex from = SelectInTree(c.from);
        ASSERT_TRUE(from.isValid());
        // SelectInTree expands every level on the path, the last one included, so a closed level
        // has to be collapsed again here.
        if (c.collapsed)
            tree->collapse(from);
        frame->ExecuteCommand(c.command);
        Settle();
        EXPECT_EQ(tree->currentIndex().data().toString(), c.to);
        ASSERT_NE(doc->GetSelectedRow(), nullptr);
        EXPECT_EQ(doc->GetItemName(doc->GetSelectedRow()), c.to);
    }
}

} // namespace
