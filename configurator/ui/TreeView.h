// The tree of rows in the left pane, a view of the frame's row model: levels are read when first
// opened; selecting an item selects its row in the document. Rename, delete, multiply, cut, copy and
// paste work on the selected row or, from the context menu, on the context row.
#pragma once

#include "configurator/document/DocumentViews.h"
#include "configurator/ui/Commands.h"

#include <QTreeView>

#include <string>
#include <vector>

class COPCDocument;
class QTimer;
class CTagItem;
class CTagLevel;

namespace cfgui {

class COPCMainFrame;
class CDMInsert;
class CHoverSelection;
class CRowTreeModel;
class CViewDragSupport;

class COPCTreeView : public QTreeView, public IDocumentView, public ICommandTarget
{
public:
    COPCTreeView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent);
    ~COPCTreeView() override;

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(CCmdUI& ui) override;

    // Selects the row's item (loading the levels above it) without calling the document back.
    BOOL SelectRow(DWORD objectId);
    BOOL LoadChildren(DWORD levelId);
    CRowTreeModel* RowModel() const noexcept { return m_model; }
    QModelIndex FindItem(DWORD objectId) const;
    DWORD GetItemObject(const QModelIndex& item) const;
    // Starts the label edit of the row (a Rename command).
    bool RenameRow(DWORD objectId);
    // Opens the context menu for the item as the mouse would; returns it (tests read it).
    QMenu* ShowContextMenu(const QModelIndex& item, const QPoint& globalPos, bool exec = true);
    // Whether hint 13 turned redrawing off.
    bool IsRedrawOff() const noexcept { return !m_redraw; }

    // Hover selection, as the Settings options ask for it.
    CHoverSelection* HoverSelection() const noexcept { return m_hover; }
    // The drags this view starts and the right-drop menu of the drops it takes.
    CViewDragSupport* DragSupport() const noexcept { return m_drag; }

    // How long a drag rests on a collapsed item before it opens (ms).
    virtual int GetAutoExpandDelay() const { return 1000; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    // Rows are dragged out and dropped in through the document (copy with Ctrl, else move).
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

    BOOL DeleteRow(CTagItem* row, bool confirm);
    COPCDocument& m_document;
    COPCMainFrame& m_frame;

private:
    DWORD DropTarget(const QPoint& viewportPos) const;
    // The item at that path of names from the top, its levels loaded on the way; invalid when gone.
    QModelIndex FindByNamePath(const QStringList& path);
    void OnCurrentChanged(const QModelIndex& current, const QModelIndex& previous);
    // After the model was read afresh: the levels open and the caret as kept, on the same database.
    void RestoreOpenState();

    CRowTreeModel* m_model = nullptr;
    bool m_selecting = false;
    bool m_redraw = true;
    DWORD m_editing = 0;
    CDMInsert* m_insertMenu = nullptr;
    CHoverSelection* m_hover = nullptr;
    CViewDragSupport* m_drag = nullptr;
    // The item a drag rests on; it opens once when the drag stays there for the delay.
    QTimer* m_hoverExpand = nullptr;
    DWORD m_dragHover = 0;
    // The database the tree showed last: only its own levels are opened again after a reload.
    std::string m_shownPath;
    // What was open and where the caret was when the rows were last thrown away.
    void KeepOpenState();
    std::vector<QStringList> m_keptExpanded;
    QStringList m_keptCurrent;
};

} // namespace cfgui
