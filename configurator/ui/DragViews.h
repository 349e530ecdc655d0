// What the tree and the list share for the drags they start and the drops they take: the last
// left or right button press, the context menu of a right press held back until the release (a
// move with the button down starts a drag instead), the drag image and the right-drop menu.
#pragma once

#include "configurator/document/widgets/TransferMime.h"

#include <QObject>
#include <QPoint>

#include <functional>
#include <vector>

class QAbstractItemView;
class QAction;
class QMenu;
class QModelIndex;

namespace cfgui {

// Runs a popup menu at a screen point; the action chosen (null: none). Tests replace it.
using MenuRunner = std::function<QAction*(QMenu& menu, const QPoint& globalPos)>;

// The right-drop menu (resource 24623): "Move Here" and "Copy Here" as far as allowed, then
// "Cancel"; the default effect's item is the default one. The effect chosen; IgnoreAction: none.
Qt::DropAction AskRightDropMenu(QWidget* owner, const QPoint& globalPos, Qt::DropActions allowed,
                                Qt::DropAction defaultAction, const MenuRunner& run = {});

class CViewDragSupport : public QObject
{
public:
    explicit CViewDragSupport(QAbstractItemView* view);

    // The point (viewport coordinates) and button of the last left or right press.
    QPoint PressPoint() const noexcept { return m_pressPoint; }
    Qt::MouseButton PressButton() const noexcept { return m_pressButton; }

    // The image of one item, grabbed where the press was (atPress) or at its top-left corner.
    RowDragImage ItemImage(const QModelIndex& index, bool atPress) const;
    // Whether a drag at the point is near enough an edge for the view to scroll on.
    bool NearEdge(const QPoint& viewportPos) const;
    // Drags the rows with the button that was pressed; the drop's action.
    Qt::DropAction DragRows(COPCDocument* document, const std::vector<DWORD>& objectIds, const RowDragImage& image);
    // The right-drop question for a drop on the view.
    Qt::DropAction AskRightDrop(const QPoint& globalPos, Qt::DropActions allowed, Qt::DropAction defaultAction);
    RightDropAsk RightDropQuestion()
    {
        return [this](const QPoint& at, Qt::DropActions allowed, Qt::DropAction preferred) {
            return AskRightDrop(at, allowed, preferred);
        };
    }

    void SetDragRunner(DragRunner run) { m_dragRunner = std::move(run); }
    void SetMenuRunner(MenuRunner run) { m_menuRunner = std::move(run); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractItemView* m_view;
    QObject* m_viewport;
    QPoint m_pressPoint;
    Qt::MouseButton m_pressButton = Qt::NoButton;
    bool m_rightDown = false;
    bool m_menuHeld = false;
    bool m_passing = false;
    DragRunner m_dragRunner;
    MenuRunner m_menuRunner;
};

} // namespace cfgui
