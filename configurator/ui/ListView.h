// The list of the selected level's children in the right pane, a view of the frame's row model
// through the list's own rows (CListRowModel): one row per child, columns from the level's column
// set; sorting by header click, label editing after Rename, edit commands on the selected rows and
// the three context menus (header, row, empty space).
#pragma once

#include "configurator/document/DocumentViews.h"
#include "configurator/ui/Commands.h"

#include <QTreeView>

#include <string>
#include <vector>

class COPCDocument;
class CTagItem;
class CTagLevel;

namespace cfgui {

class COPCMainFrame;
class CDMInsert;
class CHoverSelection;
class CViewDragSupport;
class CDynaMenuArrange;
class CListViewColumns;
class CListRowModel;

class COPCListView : public QTreeView, public IDocumentView, public ICommandTarget
{
public:
    // View modes, as the Settings value ListViewStyle stores them.
    enum Mode
    {
        kLargeIcons = 0,
        kReport = 1,
        kSmallIcons = 2,
        kList = 3,
    };

    COPCListView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent);
    ~COPCListView() override;

    void OnUpdate(IDocumentView* sender, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column) override;
    bool OnCommand(UINT id) override;
    bool OnUpdateCommand(CCmdUI& ui) override;

    // Shows the children of row (null with useSelection: the document's selected row).
    BOOL ShowLevel(CTagItem* row, bool useSelection);
    // Shows no rows and no columns, storing nothing: the rows or the column sets are going.
    void Clear();
    BOOL SetColumnSet(const std::string& table);
    BOOL SortBy(UINT caption, bool ascending);
    void SortWithStoredInfo();
    void SaveColumnLayout();
    CTagItem* GetSelectedRow();
    std::vector<DWORD> GetSelectedObjects() const;
    DWORD GetItemObject(const QModelIndex& item) const;
    // The row's index in the list (column 0); invalid when the list does not show it.
    QModelIndex FindItemByObject(DWORD objectId) const;
    int RowCount() const;
    CListRowModel* Rows() const noexcept { return m_rows; }
    DWORD GetShownLevel() const;
    // The captions of the shown columns, in insertion order.
    const std::vector<UINT>& ColumnCaptions() const noexcept { return m_captions; }
    int GetMode() const noexcept { return m_mode; }
    void SetMode(int mode);
    void SelectAllRows();
    void InvertSelection();
    // Deletes the selected rows; the number deleted.
    int DeleteSelected();
    bool RenameRow(DWORD objectId);
    // The context menu at a point of the viewport (header: onHeader); returned when not run.
    QMenu* ShowContextMenu(const QPoint& viewportPos, bool onHeader, bool exec = true);

    // Hover selection, as the Settings options ask for it.
    CHoverSelection* HoverSelection() const noexcept { return m_hover; }
    // The drags this view starts and the right-drop menu of the drops it takes.
    CViewDragSupport* DragSupport() const noexcept { return m_drag; }

    virtual BOOL SkipRow(CTagItem* /*row*/) { return FALSE; }

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    // Rows are dragged out and dropped in through the document (copy with Ctrl, else move).
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;

    COPCDocument& m_document;
    COPCMainFrame& m_frame;

private:
    DWORD DropTarget(const QPoint& viewportPos) const;
    void InsertColumnForCaption(UINT caption);
    void RebuildHeader();
    CListViewColumns* CurrentSet();

    CListRowModel* m_rows = nullptr;
    std::string m_setName;
    std::vector<UINT> m_captions;
    // Per shown column: the width its set gives and the width it was shown with, so that a column
    // widened only for its caption stores the set's width again.
    std::vector<std::pair<int, int>> m_widths;
    int m_mode = kReport;
    DWORD m_editing = 0;
    CDMInsert* m_insertMenu = nullptr;
    CHoverSelection* m_hover = nullptr;
    CViewDragSupport* m_drag = nullptr;
    CDynaMenuArrange* m_columnsMenu = nullptr;
};

} // namespace cfgui
