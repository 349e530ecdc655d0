// Drops onto the main window's tree and list, delivered as the system delivers them, and the
// panes the program's start registers.
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/TreeView.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <QDropEvent>

#include <memory>

namespace {

using cfgtest::QueryText;

class ViewDropTest : public cfguitest::FrameTest
{
protected:
    // Delivers a drop at the item's place, or at an empty place of the view without one.
    static bool Drop(QTreeWidget* view, QTreeWidgetItem* at, QMimeData* data, Qt::DropAction action,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        const QPoint pos = at != nullptr ? view->visualItemRect(at).center()
                                         : QPoint(5, view->viewport()->height() - 5);
        QDropEvent event(QPointF(pos), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, modifiers);
        event.setDropAction(action);
        // The drop goes where the drag entered.
        QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, modifiers);
        QApplication::sendEvent(view->viewport(), &enter);
        QApplication::sendEvent(view->viewport(), &event);
        return event.isAccepted();
    }

    DWORD RowId(const char* name)
    {
        QTreeWidgetItem* item = TreeItem(name);
        return item != nullptr ? frame->GetTreeView()->GetItemObject(item) : 0;
    }
};

TEST_F(ViewDropTest, RowsDroppedOnTheTreeOrTheListAreCopiedUnderTheTargetLevel)
{
    ASSERT_NE(SelectInTree({"Address Space", "Dev1", "F1"}), nullptr);
    const DWORD item = RowId("I1");
    ASSERT_NE(item, 0u);

    // On the tree's folder that holds it, with Ctrl: a copy of I1 in F1, under a name of its own.
    auto rows = std::make_unique<CTransferMimeData>(doc.get(), std::vector<DWORD>{item}, false);
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    ASSERT_EQ(DropActionFor(doc.get(), rows.get(), RowId("F1"), Qt::ControlModifier), Qt::CopyAction)
        << rows->formats().join(",").toStdString();
    ASSERT_TRUE(Drop(tree, TreeItem("F1"), rows.get(), Qt::CopyAction, Qt::ControlModifier)) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "2");

    // On an empty place of the list, which shows F1: the level shown takes it.
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_TRUE(Drop(list, nullptr, rows.get(), Qt::CopyAction, Qt::ControlModifier)) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "3");

    // A data item is no target in the tree.
    QTreeWidgetItem* leaf = TreeItem("I2");
    ASSERT_NE(leaf, nullptr);
    EXPECT_FALSE(Drop(tree, leaf, rows.get(), Qt::CopyAction, Qt::ControlModifier));
}

TEST_F(ViewDropTest, CutAndPasteThroughTheClipboardMovesTheRowsOnlyWhenThePasteTookThem)
{
    CTagLevel* space = RootLevel("AddressSpaceRoot");
    ASSERT_NE(space, nullptr);
    auto* second = dynamic_cast<CTagLevel*>(Add(space, cfguitest::kDevice, "Dev2"));
    ASSERT_NE(second, nullptr);
    ASSERT_NE(SelectInTree({"Address Space", "Dev1", "F1"}), nullptr);
    const DWORD folder = RowId("F1");
    ASSERT_NE(folder, 0u);

    frame->CopyRows({folder}, true);
    EXPECT_EQ(doc->CutItems(), (std::vector<DWORD>{folder}));
    // Nowhere to go under the conversions: the clipboard is not pasteable there and nothing moves.
    CTagLevel* conversions = RootLevel("ConversionsRoot");
    ASSERT_NE(conversions, nullptr);
    EXPECT_FALSE(frame->CanPasteUnder(conversions));
    frame->PasteRows(conversions->GetObjectId());
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F1'"), "1");

    ASSERT_TRUE(frame->CanPasteUnder(second));
    frame->PasteRows(second->GetObjectId());
    EXPECT_EQ(QueryText(db.Path(), "SELECT d.Name FROM Folders1 f JOIN Devices d ON f.ParentID = d.ID "
                                   "WHERE f.Name = 'F1'"),
              "Dev2");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2 WHERE Name = 'I1'"), "1");
    EXPECT_TRUE(doc->CutItems().empty());
}

TEST_F(ViewDropTest, TheProgramsStartRegistersTheMonitorPane)
{
    const cfgui::ViewFactory factory = cfgui::GetMonitorViewFactory();
    ASSERT_TRUE(factory);
    std::unique_ptr<QWidget> pane(factory(*doc, nullptr));
    EXPECT_NE(dynamic_cast<COPCMonitorView*>(pane.get()), nullptr);
    EXPECT_NE(GetMonitorConnectionFactory(), nullptr);
}

} // namespace
