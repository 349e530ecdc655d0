// Edit paths that write many rows at once leave tree and list showing what the database holds.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <functional>

namespace {

using namespace cfguitest;
using cfgtest::QueryText;

// Compares a row's foreground brush with the disabled text colour of the tree's palette, for list
// rows as well as tree rows. The second condition matters where a palette draws disabled and
// normal text alike: nothing then counts as greyed.
bool Greyed(cfgui::COPCTreeView* tree, const QVariant& foreground)
{
    const QColor color = foreground.value<QBrush>().color();
    return color == tree->palette().brush(QPalette::Disabled, QPalette::Text).color() &&
           color != tree->palette().brush(QPalette::Text).color();
}

// Each case stores its copies in the same database, and reopening it keeps them. Cases one and
// three both multiply I1 inside F1, so the third needs another base name: Copy1 to Copy3 are
// already taken there.
TEST_F(FrameTest, MultiplyShowsEveryCopyInListAndTreeAsStored)
{
    struct Case
    {
        QStringList path;   // the level shown, then the row multiplied
        QString copy;       // a copy's name
        QString base;       // the copies' base name
        bool frameDisabled; // as the progress window disables the frame while it runs
    };
    const Case cases[] = {
        {{"Address Space", "Dev1", "F1"}, "I1", "Copy", false},
        {{"Address Space", "Dev1"}, "F1", "Copy", false},
        {{"Address Space", "Dev1", "F1"}, "I1", "Busy", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.copy.toStdString());
        ASSERT_TRUE(frame->OpenDatabase(db.Path().string()));
        Settle();
        ASSERT_TRUE(SelectInTree(c.path).isValid());
        auto* level = dynamic_cast<CTagLevel*>(doc->GetSelectedRow());
        ASSERT_NE(level, nullptr);
        CTagItem* source = nullptr;
        // Child levels and plain items hang in separate lists. I1 is found among the items, F1
        // among the levels, so both are searched.
        for (CTagItem* row : level->m_items)
            if (doc->GetItemName(row) == c.copy.toStdString())
                source = row;
        for (CTagLevel* row : level->m_levels)
            if (doc->GetItemName(row) == c.copy.toStdString())
                source = row;
        ASSERT_NE(source, nullptr);
        cfgui::COPCListView* list = frame->GetListView();
        // The expected count is relative, because earlier cases leave rows behind: F1 starts with
        // one row, so the first case goes from 1 to 4 and the third from 4 to 7.
        const int before = list->RowCount();
        // The row multiplied is the one selected, as the Multiply command takes it.
        ASSERT_TRUE(SelectInTree(c.path + QStringList{c.copy}).isValid());
        COPCDocument::MultiplyParams params;
        params.baseText = c.base.toStdString();
        params.numberOfItems = 3;
        const std::unique_ptr<IProgress> progress = doc->CreateProgress();
        frame->setEnabled(!c.frameDisabled);
        // The result is kept and asserted only after the frame is enabled again, since a failing
        // ASSERT returns at once and would leave the frame disabled.
        const BOOL multiplied = doc->MultiplyItem(source, params, progress.get());
        frame->setEnabled(true);
        ASSERT_TRUE(multiplied);
        Settle();
        ASSERT_TRUE(SelectInTree(c.path).isValid());
        list = frame->GetListView();
        EXPECT_EQ(list->RowCount(), before + 3);
        cfgui::COPCTreeView* tree = frame->GetTreeView();
        // The copies are named base plus number, such as Copy1. Each must appear exactly once in
        // the list, so a row added twice fails as surely as one left out.
        for (const char* number : {"1", "2", "3"}) {
            const QString name = c.base + number;
            const QModelIndex item = TreeItem(name);
            ASSERT_EQ(cfguitest::ListRowsNamed(list, name).size(), 1) << name.toStdString();
            EXPECT_FALSE(Greyed(tree, cfguitest::ListRow(list, name).data(Qt::ForegroundRole))) << name.toStdString();
            ASSERT_TRUE(item.isValid()) << name.toStdString();
            EXPECT_FALSE(Greyed(tree, item.data(Qt::ForegroundRole))) << name.toStdString();
            EXPECT_FALSE(item.data(Qt::FontRole).value<QFont>().bold()) << name.toStdString();
        }
    }
}

} // namespace

namespace {

using namespace cfguitest;

// A cancelled Multiply or XML import reads the tree again; the views show it again at once.
TEST_F(FrameTest, TakenBackEditsLeaveTheTreeShowingTheDatabase)
{
    // Exported before the first case runs, so the file describes the untouched database.
    const auto file = db.Dir() / "export.xml";
    ASSERT_EQ(doc->ExportXmlData(file), S_OK);
    struct Case
    {
        const char* what;
        std::function<void(IProgress*)> run;
    };
    // A failing ASSERT inside the lambda leaves only the lambda; the loop below still goes on to
    // its own checks.
    const Case cases[] = {
        {"multiply",
         [&](IProgress* progress) {
             ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
             COPCDocument::MultiplyParams params;
             params.baseText = "Copy";
             params.numberOfItems = 20;
             doc->MultiplyItem(doc->GetSelectedRow(), params, progress);
         }},
        {"xml import", [&](IProgress* progress) { doc->OnXmlImport(file, progress); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(frame->OpenDatabase(db.Path().string()));
        Settle();
        CRecordingProgress progress;
        // The cancel comes at step 2, while the multiply case asks for 20 copies.
        progress.cancelAtStep = 2;
        c.run(&progress);
        Settle();
        EXPECT_TRUE(TreeItem("Address Space").isValid());
        ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
        // F1 holds just I1 to begin with, so any copy or imported row that was not taken back
        // raises the count above 1.
        EXPECT_EQ(frame->GetListView()->RowCount(), 1);
    }
}

} // namespace
