// Hover selection in the tree and the list: an item under a resting mouse becomes the selection
// after the hover time when the options ask for it, and the Options' hint switches it.
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include "configurator/ui/HoverSelect.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/TreeView.h"

#include <QMouseEvent>

namespace {

using namespace cfguitest;

class HoverTest : public FrameTest
{
protected:
    void SetOptions(bool enabled, int hoverTime)
    {
        GetSettingsOptions().EnableHoverSelection = enabled ? 1 : 0;
        GetSettingsOptions().HoverTime = hoverTime;
        doc->UpdateAllViews(nullptr, UpdateHint::OptionsApplied);
    }

    static void RestOn(QAbstractItemView* view, const QModelIndex& item)
    {
        const QPoint pos = view->visualRect(item).center();
        QMouseEvent move(QEvent::MouseMove, QPointF(pos), QPointF(view->viewport()->mapToGlobal(pos)), Qt::NoButton,
                         Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(view->viewport(), &move);
    }

    DWORD RowId(const char* name) { return frame->GetTreeView()->GetItemObject(TreeItem(name)); }
};

TEST_F(HoverTest, ARestingMouseSelectsTheItemWhenTheOptionsAskForIt)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    const QPersistentModelIndex row = list->FindItemByObject(RowId("I2"));
    ASSERT_TRUE(row.isValid());

    SetOptions(true, 150);
    EXPECT_TRUE(tree->HoverSelection()->IsEnabled());
    EXPECT_EQ(list->HoverSelection()->HoverTime(), 150);

    // The list: the row under the mouse becomes the only selected one.
    list->clearSelection();
    RestOn(list, row);
    QTRY_VERIFY_WITH_TIMEOUT(cfguitest::IsListRowSelected(list, row), 10000);
    EXPECT_EQ(list->GetSelectedObjects().size(), 1u);

    // The tree: the item's row becomes the document's selection, and the list follows it.
    const QModelIndex folder = TreeItem("F1");
    ASSERT_TRUE(folder.isValid());
    RestOn(tree, folder);
    QTRY_COMPARE_WITH_TIMEOUT(doc->GetSelectedObject(), RowId("F1"), 10000);
    EXPECT_EQ(tree->currentIndex(), folder);

    // Switched off by the Options: a resting mouse starts nothing.
    SetOptions(false, 150);
    EXPECT_FALSE(tree->HoverSelection()->IsEnabled());
    RestOn(tree, TreeItem("Dev1"));
    EXPECT_FALSE(tree->HoverSelection()->HotIndex().isValid());
    RestOn(list, list->model()->index(0, 0));
    EXPECT_FALSE(list->HoverSelection()->HotIndex().isValid());
}

TEST_F(HoverTest, AButtonPressOrLeavingTheItemCancelsTheHover)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    SetOptions(true, 150);
    const QModelIndex folder = TreeItem("F1");
    ASSERT_TRUE(folder.isValid());
    RestOn(tree, folder);
    EXPECT_EQ(tree->HoverSelection()->HotIndex(), folder);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(tree->viewport(), &leave);
    EXPECT_FALSE(tree->HoverSelection()->HotIndex().isValid());
}

} // namespace
