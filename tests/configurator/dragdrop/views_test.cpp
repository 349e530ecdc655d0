// Drops onto the main window's tree and list, delivered as the system delivers them, and the
// panes the program's start registers.
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/Commands.h"
#include "configurator/ui/DragViews.h"
#include "configurator/ui/ListView.h"
#include "configurator/ui/TreeView.h"
#include "configurator/ui/monitor/MonitorView.h"
#include "tests/configurator/ui/list_rows.h"
#include "tests/configurator/ui/ui_fixture.h"

#include <QAction>
#include <QCursor>
#include <QDrag>
#include <QDropEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTimer>

#include <memory>

namespace {

using cfgtest::QueryText;

// Sends drag, drop and mouse events to the main window's tree and list and checks what they leave
// in the database, the menus or the view. Rows travel as CTransferMimeData made from object ids,
// and an enter event goes to the viewport before each move or drop. Tests that start a drag or
// expect a drop menu install a runner on the view's drag support, which takes the place of the
// blocking call and returns the outcome. Most tests first select a path in the tree, which also
// decides what the list shows.
class ViewDropTest : public cfguitest::FrameTest
{
protected:
    // Delivers a drop at the item's place, or at an empty place of the view without one.
    static bool Drop(QAbstractItemView* view, const QModelIndex& at, QMimeData* data, Qt::DropAction action,
                     Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        // Positions are in viewport coordinates, since the events go to the viewport and not to
        // the view. The empty place is five pixels above the lower edge, so the list must be short
        // enough to leave that spot free.
        const QPoint pos = at.isValid() ? view->visualRect(at).center() : QPoint(5, view->viewport()->height() - 5);
        QDropEvent event(QPointF(pos), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, modifiers);
        event.setDropAction(action);
        // The drop goes where the drag entered.
        QDragEnterEvent enter(pos, Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, modifiers);
        QApplication::sendEvent(view->viewport(), &enter);
        QApplication::sendEvent(view->viewport(), &event);
        return event.isAccepted();
    }

    // The tests treat 0 as no such row and assert against it before they use the id.
    DWORD RowId(const char* name) { return frame->GetTreeView()->GetItemObject(TreeItem(name)); }
};

TEST_F(ViewDropTest, RowsDroppedOnTheTreeOrTheListAreCopiedUnderTheTargetLevel)
{
    // The selection also makes the list show F1, which the drop on the list's empty place relies
    // on.
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    const DWORD item = RowId("I1");
    ASSERT_NE(item, 0u);

    // On the tree's folder that holds it, with Ctrl: a copy of I1 in F1, under a name of its own.
    auto rows = std::make_unique<CTransferMimeData>(doc.get(), std::vector<DWORD>{item}, false);
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    // The decision is asked for on its own first, so that a refusal shows up here, with the
    // formats offered, and not merely as a drop that was not accepted.
    ASSERT_EQ(DropActionFor(doc.get(), rows.get(), RowId("F1"), Qt::ControlModifier), Qt::CopyAction)
        << rows->formats().join(",").toStdString();
    ASSERT_TRUE(Drop(tree, TreeItem("F1"), rows.get(), Qt::CopyAction, Qt::ControlModifier)) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "2");

    // On an empty place of the list, which shows F1: the level shown takes it.
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    // The same MIME object serves a second time: a copy does not use up the rows it carries. The
    // count goes from 2 to 3.
    ASSERT_TRUE(Drop(list, {}, rows.get(), Qt::CopyAction, Qt::ControlModifier)) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2"), "3");

    // A data item is no target in the tree.
    const QModelIndex leaf = TreeItem("I2");
    ASSERT_TRUE(leaf.isValid());
    EXPECT_FALSE(Drop(tree, leaf, rows.get(), Qt::CopyAction, Qt::ControlModifier));
}

TEST_F(ViewDropTest, CutAndPasteThroughTheClipboardMovesTheRowsOnlyWhenThePasteTookThem)
{
    CTagLevel* space = RootLevel("AddressSpaceRoot");
    ASSERT_NE(space, nullptr);
    // The second device gives the cut rows a place to go that is not their present parent.
    auto* second = dynamic_cast<CTagLevel*>(Add(space, cfguitest::kDevice, "Dev2"));
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    const DWORD folder = RowId("F1");
    ASSERT_NE(folder, 0u);

    // Cutting only marks the rows. They stay in the database and in the cut list until a paste has
    // taken them.
    frame->CopyRows({folder}, true);
    EXPECT_EQ(doc->CutItems(), (std::vector<DWORD>{folder}));
    // Nowhere to go under the conversions: the clipboard is not pasteable there and nothing moves.
    CTagLevel* conversions = RootLevel("ConversionsRoot");
    ASSERT_NE(conversions, nullptr);
    EXPECT_FALSE(frame->CanPasteUnder(conversions));
    // The paste is called although the check above said no, to show that it refuses by itself. F1
    // must then still exist exactly once, neither lost nor doubled.
    frame->PasteRows(conversions->GetObjectId());
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'F1'"), "1");

    // The refused paste did not spend the cut: the same clipboard can still be pasted in a valid
    // place.
    ASSERT_TRUE(frame->CanPasteUnder(second));
    frame->PasteRows(second->GetObjectId());
    EXPECT_EQ(QueryText(db.Path(), "SELECT d.Name FROM Folders1 f JOIN Devices d ON f.ParentID = d.ID "
                                   "WHERE f.Name = 'F1'"),
              "Dev2");
    // The item below the folder came along, and a count of 1 shows that none stayed behind under
    // the old parent.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2 WHERE Name = 'I1'"), "1");
    // The cut list must be empty after the move, or a later paste could treat rows already moved
    // as still waiting.
    EXPECT_TRUE(doc->CutItems().empty());
}

TEST_F(ViewDropTest, TheProgramsStartRegistersTheMonitorPane)
{
    const cfgui::ViewFactory factory = cfgui::GetMonitorViewFactory();
    ASSERT_TRUE(factory);
    // The pane is created without a parent, so the test owns it and the pointer deletes it.
    std::unique_ptr<QWidget> pane(factory(*doc, nullptr));
    EXPECT_NE(dynamic_cast<COPCMonitorView*>(pane.get()), nullptr);
    EXPECT_NE(GetMonitorConnectionFactory(), nullptr);
}

} // namespace

namespace {

using cfgui::CViewDragSupport;

// Covers whole drags, from the mouse press to the result, and the timed behaviour of a drag over a
// view. The runners get the finished QDrag or QMenu and return what a user or a drop target would
// have chosen, so nothing waits for real input.
class ViewDragTest : public cfguitest::FrameTest
{
protected:
    DWORD RowId(const char* name) { return frame->GetTreeView()->GetItemObject(TreeItem(name)); }

    // The first button is the one that changed, the second argument is the state held afterwards.
    // A move therefore passes NoButton with the held button, and a release passes the button with
    // NoButton.
    static void Mouse(QWidget* viewport, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons buttons,
                      const QPoint& pos)
    {
        QMouseEvent event(type, QPointF(pos), QPointF(viewport->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }

    // A right press as the X11 platform delivers it: the context menu request follows at once.
    static void RightPress(QWidget* viewport, const QPoint& pos)
    {
        Mouse(viewport, QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton, pos);
        QContextMenuEvent menu(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos));
        QApplication::sendEvent(viewport, &menu);
    }

    // Runs on the next turn of an event loop: a popup then open is closed and counted.
    void CountPopups()
    {
        // A menu may run its own event loop and not return until it closes, so this must be called
        // before the event that could open one. The timer then fires inside that loop, and closing
        // the popup lets the call return. Each call makes a single check. With the frame as its
        // context, the timer is dropped if the frame goes first.
        QTimer::singleShot(0, frame.get(), [this] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                ++popups;
                popup->close();
            }
        });
    }

    // The list showing Dev1's rows (F1 and I2).
    cfgui::COPCListView* ShowDevice()
    {
        if (!SelectInTree({"Address Space", "Dev1"}).isValid())
            return nullptr;
        cfgui::COPCListView* list = frame->GetListView();
        // Null also stands for a list that does not show I2, so callers need only one assertion.
        return list != nullptr && list->FindItemByObject(RowId("I2")).isValid() ? list : nullptr;
    }

    // Adds up over the whole test and is not reset between checks.
    int popups = 0;
};

TEST_F(ViewDragTest, ARightButtonDragCarriesItsMarkAndTheRowsImageAndTakesNoContextMenu)
{
    cfgui::COPCListView* list = ShowDevice();
    ASSERT_NE(list, nullptr);
    const QModelIndex row = list->FindItemByObject(RowId("I2"));
    // Rows with their images are taller: the row may lie below the short list's edge.
    list->scrollTo(row);
    // Read after the scrolling, which moves the row within the viewport.
    const QRect rect = list->visualRect(row);
    // Seven pixels in and half the row's height down: this offset is the hot spot expected below.
    const QPoint grab = rect.topLeft() + QPoint(7, rect.height() / 2);

    struct Seen
    {
        bool started = false;
        bool right = false;
        bool imageFormat = false;
        QPixmap pixmap;
        QPoint hotSpot;
        RowDragImage carried;
    } seen;
    // The runner copies what it needs while the drag object is at hand. It reports a copy, so the
    // source has no reason to delete its row.
    list->DragSupport()->SetDragRunner([&seen](QDrag& drag) {
        seen.started = true;
        seen.right = drag.mimeData()->hasFormat(kRightClickDragFormat);
        seen.imageFormat = DecodeDragImage(drag.mimeData()->data(kBitmapDragFormat), seen.carried);
        seen.pixmap = drag.pixmap();
        seen.hotSpot = drag.hotSpot();
        return Qt::CopyAction;
    });

    QWidget* viewport = list->viewport();
    RightPress(viewport, grab);
    CountPopups();
    // Runs the timer set just above. The press and the menu request have both been delivered by
    // now, and still no menu may be open.
    QCoreApplication::processEvents();
    EXPECT_EQ(popups, 0) << "the menu waits for the release";
    // The first move stays below Qt's usual start distance of 10 pixels and the second goes well
    // beyond it, so the drag starts from a movement that builds up.
    for (int step : {4, 30})
        Mouse(viewport, QEvent::MouseMove, Qt::NoButton, Qt::RightButton, grab + QPoint(step, 0));
    ASSERT_TRUE(seen.started);
    EXPECT_TRUE(seen.right);
    ASSERT_FALSE(seen.pixmap.isNull());
    // The image has to stay under the pointer where the row was grabbed, so the hot spot is the
    // grab point relative to the row's corner.
    EXPECT_EQ(seen.hotSpot, grab - rect.topLeft());
    ASSERT_TRUE(seen.imageFormat);
    // The image sent along as data must agree with the one the drag itself shows, in hot spot and
    // in size.
    EXPECT_EQ(seen.carried.hotSpot, seen.hotSpot);
    EXPECT_EQ(seen.carried.pixmap.size(), seen.pixmap.size());
    // The drag took the release: no menu after it, and the copy left the source alone.
    CountPopups();
    Mouse(viewport, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, grab + QPoint(30, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(popups, 0);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name = 'I2'"), "1");

    // A right click without a move shows the row's menu at the release.
    RightPress(viewport, grab);
    CountPopups();
    Mouse(viewport, QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton, grab);
    // No events are processed between the release and this check: the timer can only have run
    // inside the menu's own loop.
    EXPECT_EQ(popups, 1);
}

TEST_F(ViewDragTest, SeveralRowsDragWithoutImageAndAMoveDeletesThemFromTheSource)
{
    CTagLevel* space = RootLevel("AddressSpaceRoot");
    ASSERT_NE(space, nullptr);
    CTagItem* second = Add(space, cfguitest::kDevice, "Dev2");
    ASSERT_NE(second, nullptr);
    const DWORD target = second->GetObjectId();
    cfgui::COPCListView* list = ShowDevice();
    ASSERT_NE(list, nullptr);
    // Whatever the list had selected before would otherwise be dragged along with the two rows.
    list->clearSelection();
    cfguitest::SelectListRow(list, list->FindItemByObject(RowId("F1")));
    cfguitest::SelectListRow(list, list->FindItemByObject(RowId("I2")));
    ASSERT_EQ(list->GetSelectedObjects().size(), 2u);

    // Both start as true, so the checks for false below also fail if the runner is never called.
    bool imageShown = true;
    bool right = true;
    list->DragSupport()->SetDragRunner([&](QDrag& drag) {
        imageShown = !drag.pixmap().isNull() || drag.mimeData()->hasFormat(kBitmapDragFormat);
        right = drag.mimeData()->hasFormat(kRightClickDragFormat);
        // The target takes the rows as a move.
        return DropRows(doc.get(), drag.mimeData(), target, Qt::MoveAction) ? Qt::MoveAction : Qt::IgnoreAction;
    });
    QWidget* viewport = list->viewport();
    // The press lands on one of the two selected rows, and the drag must still carry both.
    const QPoint grab = list->visualRect(list->FindItemByObject(RowId("I2"))).center();
    Mouse(viewport, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, grab);
    for (int step : {4, 30})
        Mouse(viewport, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, grab + QPoint(0, step));
    Mouse(viewport, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, grab + QPoint(0, 30));
    EXPECT_FALSE(imageShown);
    EXPECT_FALSE(right);
    // The names of all parents that hold an I2 are joined, so a row left in the source would give
    // two names. "Dev2" alone proves both the arrival and the deletion.
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(d.Name) FROM DataItems1 i JOIN Devices d ON i.ParentID = d.ID "
                                   "WHERE i.Name = 'I2'"),
              "Dev2")
        << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(d.Name) FROM Folders1 f JOIN Devices d ON f.ParentID = d.ID "
                                   "WHERE f.Name = 'F1'"),
              "Dev2");
}

TEST_F(ViewDragTest, ARightDropAsksWithTheMenuAndDoesWhatWasChosen)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    // I2 lies beside F1 under Dev1, so dropping it on F1 is a real change of parent.
    const DWORD item = RowId("I2");
    ASSERT_NE(item, 0u);
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    struct Case
    {
        const char* name;
        Qt::DropActions allowed;
        // 0 means that the menu is closed without a choice.
        UINT choice;
        // Compared as a sequence, so the order of the menu entries counts as well.
        std::vector<UINT> offered;
        bool accepted;
        int copies; // of I2 in F1 afterwards (a clash makes it Copy_of_I2, Copy_1_of_I2)
    };
    // The cases share one database and build on each other, so their order matters. The copy gives
    // 1, cancelling leaves 1, the move brings the original in for 2, the next copy makes 3, and
    // closing the menu leaves 3.
    const Case cases[] = {
        {"copy chosen",
         Qt::CopyAction | Qt::MoveAction,
         cfgui::kCmdCopyHere,
         {cfgui::kCmdMoveHere, cfgui::kCmdCopyHere, cfgui::kCmdDropCancel},
         true,
         1},
        {"cancel chosen",
         Qt::CopyAction | Qt::MoveAction,
         cfgui::kCmdDropCancel,
         {cfgui::kCmdMoveHere, cfgui::kCmdCopyHere, cfgui::kCmdDropCancel},
         false,
         1},
        {"move chosen",
         Qt::CopyAction | Qt::MoveAction,
         cfgui::kCmdMoveHere,
         {cfgui::kCmdMoveHere, cfgui::kCmdCopyHere, cfgui::kCmdDropCancel},
         true,
         2},
        {"only copy allowed",
         Qt::CopyAction,
         cfgui::kCmdCopyHere,
         {cfgui::kCmdCopyHere, cfgui::kCmdDropCancel},
         true,
         3},
        {"menu closed",
         Qt::CopyAction | Qt::MoveAction,
         0,
         {cfgui::kCmdMoveHere, cfgui::kCmdCopyHere, cfgui::kCmdDropCancel},
         false,
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UINT> offered;
        UINT preferred = 0;
        // Set again for each case, because the lambda refers to variables that live for one turn
        // of the loop.
        tree->DragSupport()->SetMenuRunner([&](QMenu& menu, const QPoint&) -> QAction* {
            // Separators are left out, so that only commands are compared.
            for (QAction* action : menu.actions())
                if (!action->isSeparator())
                    offered.push_back(cfgui::ActionCommandId(action));
            preferred = cfgui::ActionCommandId(menu.defaultAction());
            return c.choice == 0 ? nullptr : cfgui::FindMenuAction(&menu, c.choice);
        });
        CTransferMimeData rows(doc.get(), {item}, false, true);
        // Worked out anew each time, since the drop before may have changed the tree's rows.
        const QPoint pos = tree->visualRect(TreeItem("F1")).center();
        QDragEnterEvent enter(pos, c.allowed, &rows, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &enter);
        QDropEvent drop(QPointF(pos), c.allowed, &rows, Qt::RightButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &drop);
        EXPECT_EQ(offered, c.offered);
        // Without Ctrl a drop moves, so "Move Here" is the default where it is offered.
        EXPECT_EQ(preferred, (c.allowed & Qt::MoveAction) ? cfgui::kCmdMoveHere : cfgui::kCmdDropCancel);
        EXPECT_EQ(drop.isAccepted(), c.accepted);
        // The backslash makes the underscore before I2 literal, since LIKE would take it for any
        // character. The percent sign covers both "_" and "_1_", so either form of the new name is
        // counted.
        EXPECT_EQ(QueryText(db.Path(),
                            "SELECT count(*) FROM DataItems2 i JOIN Folders1 f ON i.ParentID = f.ID "
                            "WHERE f.Name = 'F1' AND (i.Name = 'I2' OR i.Name LIKE 'Copy%of\\_I2' ESCAPE '\\')"),
                  std::to_string(c.copies))
            << prompts.All();
    }
}

TEST_F(ViewDragTest, ADragRestingOnACollapsedLevelOpensItOnceMovingOnCancels)
{
    cfgui::COPCTreeView* tree = frame->GetTreeView();
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1"}).isValid());
    const QModelIndex device = TreeItem("Dev1");
    const QModelIndex conversions = TreeItem("Conversions");
    ASSERT_TRUE(conversions.isValid());
    // Both levels start closed, so one found open later was opened by the drag.
    tree->collapse(device);
    tree->collapse(conversions);
    CTransferMimeData rows(doc.get(), {RowId("I2")}, false);
    // The place is looked up at each call, as opening or closing a level moves the rows below it.
    auto move = [&](const QModelIndex& at) {
        const QPoint pos = tree->visualRect(at).center();
        QDragMoveEvent event(pos, Qt::CopyAction | Qt::MoveAction, &rows, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree->viewport(), &event);
    };
    QDragEnterEvent enter(tree->visualRect(conversions).center(), Qt::CopyAction | Qt::MoveAction, &rows,
                          Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(tree->viewport(), &enter);
    // Passing over the conversions on the way to the device: only the device opens.
    move(conversions);
    move(device);
    // A second move over the same row stands for a drag that rests there, and must not keep the
    // level from opening.
    move(device);
    // The level opens after a delay, so the event loop has to run meanwhile. The wait ends as soon
    // as the level is open, and the 20 seconds are only the limit.
    QTRY_VERIFY_WITH_TIMEOUT(tree->isExpanded(device), 20000);
    EXPECT_FALSE(tree->isExpanded(conversions));
    // Once per hover: closed again while the drag stays, it stays closed.
    tree->collapse(device);
    move(device);
    // Ends the drag for the view while the rows it carries still exist.
    QDragLeaveEvent leave;
    QApplication::sendEvent(tree->viewport(), &leave);
    QCoreApplication::processEvents();
    EXPECT_FALSE(tree->isExpanded(device));
}

TEST_F(ViewDragTest, ADragNearTheListsEdgeScrollsIt)
{
    ASSERT_TRUE(SelectInTree({"Address Space", "Dev1", "F1"}).isValid());
    CTagLevel* folder = dynamic_cast<CTagLevel*>(doc->FindObject(RowId("F1")));
    ASSERT_NE(folder, nullptr);
    // Enough rows to overfill the list. The assertion on the scroll range below makes sure of it,
    // as a list that cannot scroll would prove nothing.
    for (int i = 0; i < 40; ++i)
        ASSERT_NE(Add(folder, cfguitest::kDataItem, "Row" + std::to_string(i)), nullptr);
    Settle();
    cfgui::COPCListView* list = frame->GetListView();
    ASSERT_NE(list, nullptr);
    ASSERT_GT(list->verticalScrollBar()->maximum(), 0);
    // Starting at the top means that any value above 0 comes from the drag.
    list->verticalScrollBar()->setValue(0);

    CTransferMimeData rows(doc.get(), {RowId("I2")}, false);
    const QPoint edge(list->viewport()->width() / 2, list->viewport()->height() - 3);
    // Scrolling goes on between events, when there is no event to give a position, so the cursor
    // itself is put where the events say the drag is.
    QCursor::setPos(list->viewport()->mapToGlobal(edge));
    QDragEnterEvent enter(edge, Qt::CopyAction | Qt::MoveAction, &rows, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &enter);
    QDragMoveEvent move(edge, Qt::CopyAction | Qt::MoveAction, &rows, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &move);
    // A single move is enough: the drag stays still and the list must scroll by itself while the
    // loop runs.
    QTRY_VERIFY_WITH_TIMEOUT(list->verticalScrollBar()->value() > 0, 10000);
    // Takes the drag out of the list, so that it is over for the view before the rows are
    // destroyed.
    QDragLeaveEvent leave;
    QApplication::sendEvent(list->viewport(), &leave);
}

} // namespace
