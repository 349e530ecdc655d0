/*
 * Shows the shared row model as a tree and keeps its caret and the document's selection in step. A
 * row the user picks goes to the document, which can refuse it; hints from the document come back
 * through OnUpdate, and m_selecting keeps caret moves made here from being reported as the user's
 * choice. Open levels and the caret are saved as name paths just before a model reset and put back
 * on the All hint. Rows are passed on by object id, since an index can go stale once rows move.
 */
#include "configurator/ui/TreeView.h"

#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/DragViews.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/HoverSelect.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/RowModel.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QTimer>

#include <algorithm>

namespace cfgui {

COPCTreeView::COPCTreeView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent)
    : QTreeView(parent), m_document(document), m_frame(frame), m_model(frame.RowModel())
{
    setObjectName("TreeView");
    setModel(m_model);
    setHeaderHidden(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // No click or key opens the label editor by itself: RenameRow does, after the row has been put
    // in edit.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setRootIsDecorated(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    // A collapsed level opens when a drag rests on it (our own timer: the view's restarts with
    // every move).
    setAutoExpandDelay(-1);
    m_hoverExpand = new QTimer(this);
    m_hoverExpand->setSingleShot(true);
    // The row is looked up by id when the timer fires, because it may have moved or gone since the
    // drag came to rest on it.
    connect(m_hoverExpand, &QTimer::timeout, this, [this] {
        if (const QModelIndex item = FindItem(m_dragHover); item.isValid() && !isExpanded(item))
            expand(item);
    });
    m_insertMenu = new CDMInsert(kMenuTreeEdit);
    m_hover = new CHoverSelection(this);
    m_drag = new CViewDragSupport(this);
    // setModel gives the view a new selection model, so this connection has to be made after it.
    connect(selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) { OnCurrentChanged(current, previous); });
    connect(this, &QTreeView::expanded, this, [this](const QModelIndex& item) { LoadChildren(GetItemObject(item)); });
    // This is the last moment at which the old rows can still be read; the reset then drops the
    // view's expanded state and caret.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] { KeepOpenState(); });
    // After the model, made before this view: each hint reaches the rows before the view.
    m_document.AddView(this);
}

COPCTreeView::~COPCTreeView()
{
    m_document.RemoveView(this);
    delete m_insertMenu;
}

DWORD COPCTreeView::GetItemObject(const QModelIndex& item) const
{
    return m_model->ObjectOf(item);
}

QModelIndex COPCTreeView::FindItem(DWORD objectId) const
{
    return m_model->IndexOf(objectId);
}

BOOL COPCTreeView::LoadChildren(DWORD levelId)
{
    return m_model->LoadChildren(levelId);
}

namespace {

// An item's place by the names from the top: what stays the same when the rows are read again.
QStringList NamePath(QModelIndex item)
{
    QStringList path;
    // Climbing from the item and prepending gives the names from the top down: C under B under A
    // becomes A, B, C.
    for (; item.isValid(); item = item.parent())
        path.prepend(item.data().toString());
    return path;
}

} // namespace

// Goes down one name at a time, reading each level before searching it, so the path may lead
// through levels that were never opened. Among siblings of the same name the first one wins. A
// missing name or an empty path gives an invalid index.
QModelIndex COPCTreeView::FindByNamePath(const QStringList& path)
{
    QModelIndex found;
    for (const QString& name : path) {
        if (found.isValid())
            LoadChildren(GetItemObject(found));
        QModelIndex next;
        for (int i = 0, count = m_model->rowCount(found); i < count && !next.isValid(); ++i)
            if (const QModelIndex child = m_model->index(i, 0, found); child.data().toString() == name)
                next = child;
        if (!next.isValid())
            return {};
        found = next;
    }
    return found;
}

void COPCTreeView::KeepOpenState()
{
    // A reset of an already empty model keeps what an earlier reset saved; overwriting it here
    // would lose the open levels before the rows are back.
    if (m_model->rowCount() == 0)
        return;
    m_keptExpanded.clear();
    // Only open items are searched further, so an open level below a closed one is not kept. A
    // parent is stored before its children, which lets RestoreOpenState open the levels from the
    // outside in.
    std::vector<QModelIndex> stack{QModelIndex()};
    while (!stack.empty()) {
        const QModelIndex parent = stack.back();
        stack.pop_back();
        for (int i = 0, count = m_model->rowCount(parent); i < count; ++i)
            if (const QModelIndex child = m_model->index(i, 0, parent); isExpanded(child)) {
                m_keptExpanded.push_back(NamePath(child));
                stack.push_back(child);
            }
    }
    m_keptCurrent = NamePath(currentIndex());
}

void COPCTreeView::RestoreOpenState()
{
    const std::string path = m_document.GetPathName();
    if (m_model->rowCount() == 0) {
        // Emptied before the rows are read again: what was open is kept for them.
        if (m_document.HasRowTree()) {
            m_shownPath = path;
            m_keptExpanded.clear();
            m_keptCurrent.clear();
        }
        return;
    }
    // The same database read again (Refresh, a new device's rows): the levels stay open and the
    // caret stays where it was.
    std::vector<QStringList> expanded = std::move(m_keptExpanded);
    const QStringList current = std::move(m_keptCurrent);
    m_keptExpanded.clear();
    m_keptCurrent.clear();
    // Name paths count only for the database they were taken from, as another one may hold equal
    // names by chance. An empty path name never counts as the same.
    const bool same = !m_shownPath.empty() && m_shownPath == path;
    m_shownPath = path;
    // Without the flag, placing the caret below would run OnCurrentChanged and select a row in the
    // document.
    m_selecting = true;
    if (same)
        for (const QStringList& open : expanded)
            if (const QModelIndex item = FindByNamePath(open); item.isValid())
                expand(item);
    // For another database, or when the old row cannot be found by its names, the caret goes to
    // the first top row.
    QModelIndex caret = same && !current.isEmpty() ? FindByNamePath(current) : QModelIndex();
    if (!caret.isValid())
        caret = m_model->index(0, 0);
    if (caret.isValid()) {
        setCurrentIndex(caret);
        scrollTo(caret);
    }
    m_selecting = false;
}

void COPCTreeView::OnCurrentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    // The model moving or dropping rows moves the caret without the user choosing a row.
    if (m_selecting || m_model->IsChanging())
        return;
    const DWORD id = GetItemObject(current);
    if (!m_document.SelectObject(id, this)) {
        // Pending edits kept the selection where it was.
        m_selecting = true;
        // Setting the caret back raises currentChanged again inside this handler; the flag keeps
        // the document from being asked a second time.
        setCurrentIndex(previous);
        m_selecting = false;
        return;
    }
    // Choosing a level reads its children even while it stays collapsed in the tree.
    if (m_document.IsLevel(m_document.FindObject(id)))
        LoadChildren(id);
}

// Puts the caret on a row without reporting it to the document, reading the levels above it where
// needed. Id 0, or a row that cannot be shown, clears the caret and returns false.
BOOL COPCTreeView::SelectRow(DWORD objectId)
{
    const QModelIndex item = objectId != 0 ? m_model->Reveal(objectId) : QModelIndex();
    m_selecting = true;
    setCurrentIndex(item);
    if (item.isValid())
        scrollTo(item);
    m_selecting = false;
    return item.isValid();
}

void COPCTreeView::OnUpdate(IDocumentView* /*sender*/, UpdateHint hint, DWORD objectId, const CDAColVisChanged*)
{
    // The rows themselves follow the document through the model, which took the hint first.
    switch (hint) {
    case UpdateHint::All:
        RestoreOpenState();
        break;
    case UpdateHint::SubtreeReloaded:
        SelectRow(objectId);
        break;
    case UpdateHint::BatchBegins:
        // Painting stays off until BatchEnds arrives, so the two hints have to come as a pair.
        m_redraw = false;
        setUpdatesEnabled(false);
        break;
    case UpdateHint::BatchEnds:
        m_redraw = true;
        setUpdatesEnabled(true);
        break;
    case UpdateHint::OptionsApplied:
        m_hover->ApplySettings();
        break;
    default:
        break;
    }
}

// --- Label editing ------------------------------------------------------------------------------

bool COPCTreeView::RenameRow(DWORD objectId)
{
    const QModelIndex item = FindItem(objectId);
    // The order matters: the model makes the row editable only once BeginRename succeeds, and
    // edit() opens no editor on an index that is not editable.
    if (!item.isValid() || !m_model->BeginRename(objectId, this))
        return false;
    m_editing = objectId;
    scrollTo(item);
    edit(item);
    return true;
}

void COPCTreeView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // An accepted text reached the model before the editor closes; closing without it keeps
    // the name.
    QTreeView::closeEditor(editor, hint);
    const DWORD id = m_editing;
    // Cleared before EndRename, so that a further close during the save or discard finds no rename
    // left to end.
    m_editing = 0;
    if (id != 0 && m_model->RenamingObject() == id)
        m_model->EndRename(QString(), false);
}

// --- Commands -----------------------------------------------------------------------------------

BOOL COPCTreeView::DeleteRow(CTagItem* row, bool confirm)
{
    if (row == nullptr)
        return FALSE;
    // The id, the selection and the neighbour are all taken before the deletion, since afterwards
    // neither the row nor its index can be relied on.
    const DWORD id = row->GetObjectId();
    const bool wasSelected = m_document.GetSelectedObject() == id;
    const QModelIndex item = FindItem(id);
    DWORD next = 0;
    if (item.isValid()) {
        // Looks for the next sibling below, stepping over the item's own children: with A open on
        // X and Y and followed by B, it passes X and Y and stops at B. Meeting a row with any
        // other parent ends the search, and the row above is taken instead, as when the item is
        // the last of its level.
        QModelIndex sibling = indexBelow(item);
        while (sibling.isValid() && sibling.parent() != item.parent())
            sibling = sibling.parent() == item ? indexBelow(sibling) : QModelIndex();
        if (!sibling.isValid())
            sibling = indexAbove(item);
        next = GetItemObject(sibling);
    }
    const BOOL deleted = confirm ? m_document.ConfirmDeleteItem(row, this) : m_document.DeleteItem(row, this, TRUE);
    if (!deleted)
        return FALSE;
    // OnCurrentChanged ignores caret moves made while the model removes rows, so the new selection
    // is given to the document here and the caret set to match.
    if (wasSelected) {
        m_document.SelectObject(next, this);
        SelectRow(next);
    }
    return TRUE;
}

// The plain commands act on the selected row, the kCmdTree ones on the row the context menu was
// opened for, which may be another. A known command counts as handled even when there is no row
// for it.
bool COPCTreeView::OnCommand(UINT id)
{
    CTagItem* selected = m_document.GetSelectedRow();
    CTagItem* context = m_document.FindObject(m_document.GetContextObject());
    switch (id) {
    case kCmdDelete:
        DeleteRow(selected, true);
        return true;
    case kCmdTreeDelete:
        DeleteRow(context, true);
        return true;
    case kCmdRename:
    case kCmdRenameContext:
        if (selected != nullptr)
            RenameRow(selected->GetObjectId());
        return true;
    case kCmdTreeRename:
    case kCmdTreeRenameNew:
        if (context != nullptr)
            RenameRow(context->GetObjectId());
        return true;
    case kCmdMultiply:
    case kCmdTreeMultiply:
        m_frame.RunMultiply(id == kCmdMultiply ? selected : context);
        return true;
    case kCmdCopy:
    case kCmdCut:
    case kCmdTreeCopy:
    case kCmdTreeCut: {
        CTagItem* row = id == kCmdCopy || id == kCmdCut ? selected : context;
        if (row != nullptr)
            m_frame.CopyRows({row->GetObjectId()}, id == kCmdCut || id == kCmdTreeCut);
        return true;
    }
    case kCmdPaste:
    case kCmdTreePaste: {
        CTagItem* row = id == kCmdPaste ? selected : context;
        if (m_document.IsLevel(row))
            m_frame.PasteRows(row->GetObjectId());
        return true;
    }
    default:
        return false;
    }
}

// Decides only for the context menu's commands; false leaves the state of any other command to be
// settled elsewhere.
bool COPCTreeView::OnUpdateCommand(CCmdUI& ui)
{
    CTagItem* context = m_document.FindObject(m_document.GetContextObject());
    switch (ui.id) {
    case kCmdTreeDelete:
        ui.Enable(!m_document.IsFixedItem(context));
        return true;
    case kCmdTreeMultiply:
        ui.Enable(context != nullptr && !m_document.IsFixedItem(context) && m_document.CanModifyItem(context));
        return true;
    case kCmdTreeRename:
    case kCmdTreeRenameNew:
        ui.Enable(m_document.CanRenameItem(context));
        return true;
    case kCmdTreeCut:
    case kCmdTreeCopy:
        ui.Enable(m_document.CanCopyItem(context));
        return true;
    case kCmdTreePaste:
        ui.Enable(m_frame.CanPasteUnder(context));
        return true;
    default:
        return false;
    }
}

QMenu* COPCTreeView::ShowContextMenu(const QModelIndex& item, const QPoint& globalPos, bool exec)
{
    if (!item.isValid())
        return nullptr;
    const DWORD id = GetItemObject(item);
    // Set before the menu is built, because OnCommand and OnUpdateCommand find their row through
    // the context object.
    m_document.SetContextObject(id);
    CTagItem* row = m_document.FindObject(id);
    QMenu* menu = LoadPopupMenu(kMenuTreeEdit, this, m_frame.Sink());
    // One insert menu serves each call, so what the previous call built is taken down before it is
    // attached to the new menu.
    m_insertMenu->DestroyPopup();
    m_insertMenu->CreatePopup();
    m_insertMenu->SetSink(m_frame.Sink());
    m_insertMenu->Attach(menu);
    m_insertMenu->SetKey(row != nullptr && row->GetTable() != nullptr ? row->GetTable()->m_tableName : std::string());
    m_insertMenu->RegisterItemIDs();
    m_insertMenu->SetSource(m_document.IsConnected() ? &m_document.Connection().GetTables() : nullptr);
    m_insertMenu->Build();
    m_frame.SetContextMenuSource(kMenuTreeEdit);
    UpdateMenuActions(menu, m_frame.Sink());
    // With exec the call blocks until the menu closes and then disposes of it; without it the
    // caller receives the built menu, its insert entries still in place.
    if (exec) {
        menu->exec(globalPos);
        m_insertMenu->DestroyPopup();
        menu->deleteLater();
        return nullptr;
    }
    return menu;
}

void COPCTreeView::contextMenuEvent(QContextMenuEvent* event)
{
    // A menu opened from the keyboard belongs to the current row, wherever the mouse is, and
    // appears at that row's centre.
    const QModelIndex item = event->reason() == QContextMenuEvent::Keyboard ? currentIndex() : indexAt(event->pos());
    if (!item.isValid())
        return;
    const QPoint at = event->reason() == QContextMenuEvent::Keyboard
                          ? viewport()->mapToGlobal(visualRect(item).center())
                          : event->globalPos();
    ShowContextMenu(item, at, true);
}

void COPCTreeView::keyPressEvent(QKeyEvent* event)
{
    // While a label is being edited, Delete goes on to the base class and must not remove the row.
    if (event->key() == Qt::Key_Delete && m_editing == 0) {
        m_frame.PostCommand(kCmdDelete);
        return;
    }
    QTreeView::keyPressEvent(event);
}

void COPCTreeView::resizeEvent(QResizeEvent* event)
{
    QTreeView::resizeEvent(event);
    // Widths the layout gives before the view is visible are not stored as the splitter position.
    if (isVisible())
        GetPositionOptions().SpltXSize = width();
}

// ---- Drag and drop ----------------------------------------------------------------------------

DWORD COPCTreeView::DropTarget(const QPoint& viewportPos) const
{
    // Only a level takes rows; a point over no item gives no target.
    const DWORD id = GetItemObject(indexAt(viewportPos));
    return m_document.GetDBConnect()->FindLevel(id) != nullptr ? id : 0;
}

void COPCTreeView::startDrag(Qt::DropActions)
{
    // The item the button went down on: a right press need not have moved the selection.
    QModelIndex item = indexAt(m_drag->PressPoint());
    if (!item.isValid())
        item = currentIndex();
    const DWORD id = GetItemObject(item);
    CTagItem* row = m_document.FindObject(id);
    if (row == nullptr || !m_document.CanCopyItem(row))
        return;
    m_drag->DragRows(&m_document, {id}, m_drag->ItemImage(item, false));
}

void COPCTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    // Qt sends no move events for a drag refused on entry, so every drag is let in and
    // dragMoveEvent judges it by the row under it.
    event->acceptProposedAction();
}

void COPCTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    // Near an edge the view scrolls on while the drag stays there.
    if (m_drag->NearEdge(event->position().toPoint()))
        startAutoScroll();
    const DWORD hovered = GetItemObject(indexAt(event->position().toPoint()));
    // The wait restarts only when the row under the drag changes, so small moves within one row do
    // not delay its opening. Empty space gives 0 and just stops the timer.
    if (hovered != m_dragHover) {
        m_dragHover = hovered;
        m_hoverExpand->stop();
        if (hovered != 0)
            m_hoverExpand->start(GetAutoExpandDelay());
    }
    AcceptDragOver(&m_document, event, DropTarget(event->position().toPoint()));
}

void COPCTreeView::dragLeaveEvent(QDragLeaveEvent* event)
{
    m_hoverExpand->stop();
    // Forgotten so that a drag coming back onto the same row counts as new and starts the timer
    // again.
    m_dragHover = 0;
    QTreeView::dragLeaveEvent(event);
}

void COPCTreeView::dropEvent(QDropEvent* event)
{
    // The base class's dropEvent is not called, so the scrolling begun in dragMoveEvent has to be
    // stopped here.
    stopAutoScroll();
    m_hoverExpand->stop();
    m_dragHover = 0;
    const DWORD target = DropTarget(event->position().toPoint());
    if (!DropOnto(this, &m_document, event, target, m_drag->RightDropQuestion()))
        return;
    // The target is found again by id, as the drop may have shifted the rows, and opened to show
    // what arrived.
    if (const QModelIndex item = FindItem(target); item.isValid())
        expand(item);
}

} // namespace cfgui
