// The tree of rows in the left pane: one item per row, levels loaded when first opened;
// selecting an item selects its row in the document. Rename, delete, multiply, cut, copy and
// paste work on the selected row or, from the context menu, on the context row.
#pragma once

#include "configurator/document/DocumentViews.h"
#include "configurator/ui/Commands.h"

#include <QTreeWidget>

#include <string>

#include <unordered_map>
#include <vector>

class COPCDocument;
class QTimer;
class CTagItem;
class CTagLevel;

namespace cfgui {

class COPCMainFrame;
class CDMInsert;
class CHoverSelection;
class CViewDragSupport;

class COPCTreeView : public QTreeWidget, public IDocumentView, public ICommandTarget
{
public:
    COPCTreeView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent);
    ~COPCTreeView() override;

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(CCmdUI& ui) override;

    // Rebuilds the tree from the document's root level.
    void OnInitialUpdate();
    // Selects the row's item (loading the levels above it) without calling the document back.
    BOOL SelectRow(DWORD objectId);
    BOOL LoadChildren(DWORD levelId);
    QTreeWidgetItem* FindItem(DWORD objectId) const;
    DWORD GetItemObject(const QTreeWidgetItem* item) const;
    // Starts the label edit of the row (a Rename command).
    bool RenameRow(DWORD objectId);
    // Opens the context menu for the item as the mouse would; returns it (tests read it).
    QMenu* ShowContextMenu(QTreeWidgetItem* item, const QPoint& globalPos, bool exec = true);
    // Whether hint 13 turned redrawing off.
    bool IsRedrawOff() const noexcept { return !m_redraw; }

    // Overridable, as the sensor tree does.
    // Hover selection, as the Settings options ask for it.
    CHoverSelection* HoverSelection() const noexcept { return m_hover; }
    // The drags this view starts and the right-drop menu of the drops it takes.
    CViewDragSupport* DragSupport() const noexcept { return m_drag; }

    virtual BOOL SkipRow(CTagItem* /*row*/) { return FALSE; }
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
    void commitData(QWidget* editor) override;

    BOOL DeleteRow(CTagItem* row, bool confirm);
    COPCDocument& m_document;
    COPCMainFrame& m_frame;

private:
    DWORD DropTarget(const QPoint& viewportPos) const;
    QTreeWidgetItem* InsertRowItem(CTagItem* row);
    void SortChildren(QTreeWidgetItem* parent);
    void UpdateItemState(CTagItem* row);
    void Reset();
    // The item at that path of names from the top, its levels loaded on the way; null when gone.
    QTreeWidgetItem* FindByNamePath(const QStringList& path);
    void OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous);
    void OnExpanding(QTreeWidgetItem* item);
    void EndLabelEdit(const QString& text, bool accepted);

    struct ItemEntry
    {
        QTreeWidgetItem* item = nullptr;
        bool childrenLoaded = false;
    };
    std::unordered_map<DWORD, ItemEntry> m_items;
    bool m_selecting = false;
    bool m_redraw = true;
    std::vector<QTreeWidgetItem*> m_deferredSorts;
    bool m_renameRequested = false;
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
