/*
 * Decides whether a right press on an item view leads to a context menu or to a drag, and asks
 * what a right drop is to do. CViewDragSupport watches the viewport's events, remembers the last
 * press, swallows a mouse context-menu event that comes while the right button is down and sends a
 * new one at the release. DragRows clears that waiting state before the drag starts. The filter
 * returns true for the held-back menu alone, so the view still handles the other events itself.
 */
#include "configurator/ui/DragViews.h"

#include "configurator/ui/Commands.h"

#include <QAbstractItemView>
#include <QAction>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QMenu>
#include <QMouseEvent>

#include <memory>

namespace cfgui {

Qt::DropAction AskRightDropMenu(QWidget* owner, const QPoint& globalPos, Qt::DropActions allowed,
                                Qt::DropAction defaultAction, const MenuRunner& run)
{
    // The answer is read from the chosen action, so execute does nothing. The update handler must
    // enable each command, because a CCmdUI starts out disabled.
    const CCommandSink sink{[](UINT) {}, [](CCmdUI& ui) { ui.Enable(); }, {}};
    std::unique_ptr<QMenu> menu(LoadPopupMenu(kMenuOnRightDrop, owner, sink));
    if (menu == nullptr)
        return Qt::IgnoreAction;
    QAction* move = FindMenuAction(menu.get(), kCmdMoveHere);
    QAction* copy = FindMenuAction(menu.get(), kCmdCopyHere);
    QAction* cancel = FindMenuAction(menu.get(), kCmdDropCancel);
    // removeAction takes the item out of the menu without deleting it. The pointer is nulled so
    // that the default-item choice below can't pick it.
    if (move != nullptr && (allowed & Qt::MoveAction) == 0) {
        menu->removeAction(move);
        move = nullptr;
    }
    if (copy != nullptr && (allowed & Qt::CopyAction) == 0) {
        menu->removeAction(copy);
        copy = nullptr;
    }
    // With a default of CopyAction where only moving is allowed, copy is null by now and "Cancel"
    // becomes the default item.
    QAction* preferred = defaultAction == Qt::CopyAction ? copy : defaultAction == Qt::MoveAction ? move : cancel;
    menu->setDefaultAction(preferred != nullptr ? preferred : cancel);
    const QAction* chosen = run ? run(*menu, globalPos) : menu->exec(globalPos);
    // This must come before the comparisons: move or copy may be null here, and a dismissed menu
    // would then compare equal to it.
    if (chosen == nullptr)
        return Qt::IgnoreAction;
    if (chosen == move)
        return Qt::MoveAction;
    if (chosen == copy)
        return Qt::CopyAction;
    return Qt::IgnoreAction;
}

CViewDragSupport::CViewDragSupport(QAbstractItemView* view) : QObject(view), m_view(view), m_viewport(view->viewport())
{
    m_viewport->installEventFilter(this);
}

bool CViewDragSupport::eventFilter(QObject* watched, QEvent* event)
{
    // Compared by the pointer kept: the view may be half destroyed when its viewport's last
    // events arrive.
    if (watched != m_viewport)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        const auto* press = static_cast<const QMouseEvent*>(event);
        if (press->button() == Qt::LeftButton || press->button() == Qt::RightButton) {
            m_pressPoint = press->position().toPoint();
            m_pressButton = press->button();
        }
        if (press->button() == Qt::RightButton) {
            m_rightDown = true;
            m_menuHeld = false;
        }
        break;
    }
    case QEvent::ContextMenu:
        // Where the menu comes with the press, it waits for the release: the mouse may yet drag.
        if (m_rightDown && !m_passing &&
            static_cast<const QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse) {
            m_menuHeld = true;
            return true;
        }
        break;
    case QEvent::MouseButtonRelease: {
        const auto* release = static_cast<const QMouseEvent*>(event);
        if (release->button() != Qt::RightButton)
            break;
        m_rightDown = false;
        if (m_menuHeld) {
            m_menuHeld = false;
            // sendEvent runs this same filter again before it returns. With m_rightDown cleared
            // and m_passing set, the event goes through to the view instead of being held once
            // more.
            m_passing = true;
            QContextMenuEvent menu(QContextMenuEvent::Mouse, release->position().toPoint(),
                                   release->globalPosition().toPoint(), release->modifiers());
            QCoreApplication::sendEvent(m_viewport, &menu);
            m_passing = false;
        }
        break;
    }
    default:
        break;
    }
    return false;
}

RowDragImage CViewDragSupport::ItemImage(const QModelIndex& index, bool atPress) const
{
    // Clipping to the viewport limits the image to the visible part of the item; an item scrolled
    // out of view gives an empty image.
    const QRect rect = m_view->visualRect(index).intersected(m_view->viewport()->rect());
    if (!index.isValid() || rect.isEmpty())
        return {};
    RowDragImage image;
    image.pixmap = m_view->viewport()->grab(rect);
    // A press at (50, 30) on an item whose visible part starts at (10, 20) gives the hot spot (40,
    // 10).
    if (atPress)
        image.hotSpot = m_pressPoint - rect.topLeft();
    return image;
}

bool CViewDragSupport::NearEdge(const QPoint& viewportPos) const
{
    // With a margin of 16 and a viewport 200 wide, x from 16 to 183 is inside, while 15 and 184
    // are near the edge. Points outside the viewport count as near too.
    const int margin = m_view->autoScrollMargin();
    return m_view->hasAutoScroll() &&
           !m_view->viewport()->rect().marginsRemoved(QMargins(margin, margin, margin, margin)).contains(viewportPos);
}

Qt::DropAction CViewDragSupport::DragRows(COPCDocument* document, const std::vector<DWORD>& objectIds,
                                          const RowDragImage& image)
{
    // The drag takes the release: no menu follows it.
    const bool right = m_pressButton == Qt::RightButton;
    m_menuHeld = false;
    m_rightDown = false;
    return StartRowDrag(m_view, document, objectIds, right, image, m_dragRunner);
}

Qt::DropAction CViewDragSupport::AskRightDrop(const QPoint& globalPos, Qt::DropActions allowed,
                                              Qt::DropAction defaultAction)
{
    return AskRightDropMenu(m_view->window(), globalPos, allowed, defaultAction, m_menuRunner);
}

} // namespace cfgui
