#include "configurator/ui/TreeView.h"

#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/DragViews.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/HoverSelect.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/RowImages.h"
#include "configurator/ui/RowRename.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QTimer>
#include <QTreeWidgetItemIterator>

#include <algorithm>

namespace cfgui {
namespace {

constexpr int kObjectRole = Qt::UserRole + 1;

// Sorted as the document's sort support orders rows: by table number, then by name.
class CRowItem : public QTreeWidgetItem
{
public:
    CRowItem(DWORD id, int tableNumber) : m_id(id), m_tableNumber(tableNumber) { setData(0, kObjectRole, id); }
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const auto& o = static_cast<const CRowItem&>(other);
        if (m_tableNumber != o.m_tableNumber)
            return m_tableNumber < o.m_tableNumber;
        return text(0).compare(o.text(0), Qt::CaseInsensitive) < 0;
    }
    DWORD m_id;
    int m_tableNumber;
};

} // namespace

COPCTreeView::COPCTreeView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent)
    : QTreeWidget(parent), m_document(document), m_frame(frame)
{
    setObjectName("TreeView");
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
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
    connect(m_hoverExpand, &QTimer::timeout, this, [this] {
        if (QTreeWidgetItem* item = FindItem(m_dragHover); item != nullptr && !item->isExpanded())
            expandItem(item);
    });
    m_insertMenu = new CDMInsert(kMenuTreeEdit);
    m_hover = new CHoverSelection(this);
    m_drag = new CViewDragSupport(this);
    connect(this, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current, QTreeWidgetItem* previous) { OnCurrentChanged(current, previous); });
    connect(this, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) { OnExpanding(item); });
    m_document.AddView(this);
}

COPCTreeView::~COPCTreeView()
{
    m_document.RemoveView(this);
    delete m_insertMenu;
}

DWORD COPCTreeView::GetItemObject(const QTreeWidgetItem* item) const
{
    return item == nullptr ? 0 : item->data(0, kObjectRole).toUInt();
}

QTreeWidgetItem* COPCTreeView::FindItem(DWORD objectId) const
{
    auto it = m_items.find(objectId);
    return it == m_items.end() ? nullptr : it->second.item;
}

void COPCTreeView::Reset()
{
    m_selecting = true;
    m_items.clear();
    m_deferredSorts.clear();
    clear();
    m_selecting = false;
}

namespace {

// An item's place by the names from the top: what stays the same when the rows are read again.
QStringList NamePath(const QTreeWidgetItem* item)
{
    QStringList path;
    for (; item != nullptr; item = item->parent())
        path.prepend(item->text(0));
    return path;
}

} // namespace

QTreeWidgetItem* COPCTreeView::FindByNamePath(const QStringList& path)
{
    QTreeWidgetItem* found = nullptr;
    for (const QString& name : path) {
        QTreeWidgetItem* next = nullptr;
        if (found != nullptr && !m_items[GetItemObject(found)].childrenLoaded)
            LoadChildren(GetItemObject(found));
        const int count = found == nullptr ? topLevelItemCount() : found->childCount();
        for (int i = 0; i < count && next == nullptr; ++i) {
            QTreeWidgetItem* child = found == nullptr ? topLevelItem(i) : found->child(i);
            if (child->text(0) == name)
                next = child;
        }
        if (next == nullptr)
            return nullptr;
        found = next;
    }
    return found;
}

void COPCTreeView::KeepOpenState()
{
    if (topLevelItemCount() == 0)
        return;
    m_keptExpanded.clear();
    for (QTreeWidgetItemIterator it(this); *it != nullptr; ++it)
        if ((*it)->isExpanded())
            m_keptExpanded.push_back(NamePath(*it));
    m_keptCurrent = NamePath(currentItem());
}

void COPCTreeView::OnInitialUpdate()
{
    // The same database read again (Refresh, a new device's rows): the levels stay open and the
    // caret stays where it was.
    KeepOpenState();
    std::vector<QStringList> expanded = std::move(m_keptExpanded);
    const QStringList current = m_keptCurrent;
    m_keptExpanded.clear();
    m_keptCurrent.clear();
    if (m_shownPath.empty() || m_shownPath != m_document.GetPathName()) {
        expanded.clear();
        m_keptCurrent.clear();
    }
    const QStringList caretPath = m_shownPath == m_document.GetPathName() ? current : QStringList();
    Reset();
    m_shownPath = m_document.GetPathName();
    CTagLevel* root = m_document.HasRowTree() ? m_document.GetRootLevel() : nullptr;
    if (root == nullptr)
        return;
    LoadChildren(root->GetObjectId());
    m_selecting = true;
    for (const QStringList& path : expanded)
        if (QTreeWidgetItem* item = FindByNamePath(path))
            expandItem(item);
    QTreeWidgetItem* caret = caretPath.isEmpty() ? nullptr : FindByNamePath(caretPath);
    if (caret == nullptr && topLevelItemCount() > 0)
        caret = topLevelItem(0);
    if (caret != nullptr) {
        setCurrentItem(caret);
        scrollToItem(caret);
    }
    m_selecting = false;
}

QTreeWidgetItem* COPCTreeView::InsertRowItem(CTagItem* row)
{
    if (row == nullptr || row->m_treeMarker == 0 || SkipRow(row))
        return nullptr;
    CTagLevel* parent = row->GetParent();
    QTreeWidgetItem* parentItem = nullptr;
    if (parent != nullptr && parent != m_document.GetRootLevel()) {
        parentItem = FindItem(parent->GetObjectId());
        if (parentItem == nullptr)
            return nullptr;
    }
    const int tableNumber = row->GetTable() != nullptr ? row->GetTable()->m_tableNumber : 0;
    auto* item = new CRowItem(row->GetObjectId(), tableNumber);
    item->setText(0, QString::fromStdString(m_document.GetItemName(row)));
    if (m_document.IsLevel(row))
        item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
    if (parentItem != nullptr)
        parentItem->addChild(item);
    else
        addTopLevelItem(item);
    m_items[row->GetObjectId()] = {item, false};
    UpdateItemState(row);
    return item;
}

BOOL COPCTreeView::LoadChildren(DWORD levelId)
{
    CTagLevel* level = m_document.GetDocDatabase()->FindLevel(levelId);
    if (level == nullptr)
        return FALSE;
    QTreeWidgetItem* parentItem = FindItem(levelId);
    if (parentItem == nullptr && level != m_document.GetRootLevel())
        return FALSE;
    if (!m_document.SafeLoadChildren(level))
        return FALSE;
    for (CTagItem* child : level->m_items)
        if (FindItem(child->GetObjectId()) == nullptr)
            InsertRowItem(child);
    for (CTagLevel* child : level->m_levels)
        if (FindItem(child->GetObjectId()) == nullptr)
            InsertRowItem(child);
    SortChildren(parentItem);
    if (parentItem != nullptr) {
        m_items[levelId].childrenLoaded = true;
        if (parentItem->childCount() == 0)
            parentItem->setChildIndicatorPolicy(QTreeWidgetItem::DontShowIndicatorWhenChildless);
    }
    return TRUE;
}

void COPCTreeView::SortChildren(QTreeWidgetItem* parent)
{
    if (!m_redraw) {
        if (std::find(m_deferredSorts.begin(), m_deferredSorts.end(), parent) == m_deferredSorts.end())
            m_deferredSorts.push_back(parent);
        return;
    }
    const bool selecting = m_selecting;
    m_selecting = true;
    if (parent != nullptr)
        parent->sortChildren(0, Qt::AscendingOrder);
    else
        sortItems(0, Qt::AscendingOrder);
    m_selecting = selecting;
}

void COPCTreeView::UpdateItemState(CTagItem* row)
{
    QTreeWidgetItem* item = row == nullptr ? nullptr : FindItem(row->GetObjectId());
    if (item == nullptr)
        return;
    QFont font = item->font(0);
    const int state = row->GetEditState();
    font.setBold(state != kEditStateUnchanged);
    item->setFont(0, font);
    int image = -1;
    int selectedImage = -1;
    m_frame.GetItemImage(row, image, selectedImage);
    SetRowIcon(item, image, selectedImage);
    // A new row without a name yet (its form is open) shows its kind instead of a blank line.
    if (state == kEditStateNew && m_document.GetItemName(row).empty() && m_editing != row->GetObjectId())
        item->setText(0, QString::fromStdString("(" + row->GetTypeName() + ")"));
    SetRowGreyed(item, state == kEditStateNew || row->m_cut, this);
}

void COPCTreeView::OnExpanding(QTreeWidgetItem* item)
{
    const DWORD id = GetItemObject(item);
    auto it = m_items.find(id);
    if (it != m_items.end() && !it->second.childrenLoaded)
        LoadChildren(id);
}

void COPCTreeView::OnCurrentChanged(QTreeWidgetItem* current, QTreeWidgetItem* previous)
{
    if (m_selecting)
        return;
    const DWORD id = GetItemObject(current);
    if (!m_document.SelectObject(id, this)) {
        // Pending edits kept the selection where it was.
        m_selecting = true;
        setCurrentItem(previous);
        m_selecting = false;
        return;
    }
    auto it = m_items.find(id);
    if (it != m_items.end() && !it->second.childrenLoaded && m_document.IsLevel(m_document.FindObject(id)))
        LoadChildren(id);
}

BOOL COPCTreeView::SelectRow(DWORD objectId)
{
    QTreeWidgetItem* item = FindItem(objectId);
    if (item == nullptr && objectId != 0) {
        // Open the levels above the row from the top down.
        std::vector<CTagLevel*> chain;
        CTagItem* row = m_document.FindObject(objectId);
        for (CTagLevel* p = row != nullptr ? row->GetParent() : nullptr; p != nullptr && p != m_document.GetRootLevel();
             p = p->GetParent())
            chain.push_back(p);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            if (FindItem((*it)->GetObjectId()) != nullptr && !m_items[(*it)->GetObjectId()].childrenLoaded)
                LoadChildren((*it)->GetObjectId());
        item = FindItem(objectId);
    }
    m_selecting = true;
    setCurrentItem(item);
    if (item != nullptr)
        scrollToItem(item);
    m_selecting = false;
    return item != nullptr;
}

void COPCTreeView::OnUpdate(IDocumentView* /*sender*/, UpdateHint hint, DWORD objectId, const CDAColVisChanged*)
{
    CTagItem* row = objectId != 0 ? m_document.FindObject(objectId) : nullptr;
    switch (hint) {
    case UpdateHint::All:
        OnInitialUpdate();
        break;
    case UpdateHint::TreeDestroying:
        KeepOpenState();
        Reset();
        break;
    case UpdateHint::SubtreeReloaded:
        SelectRow(objectId);
        break;
    case UpdateHint::ItemInserted: {
        if (row == nullptr)
            break;
        CTagLevel* parent = row->GetParent();
        const bool topLevel = parent == nullptr || parent == m_document.GetRootLevel();
        if (!topLevel && FindItem(parent->GetObjectId()) == nullptr)
            break;
        if (!topLevel && !m_items[parent->GetObjectId()].childrenLoaded) {
            LoadChildren(parent->GetObjectId());
            break;
        }
        QTreeWidgetItem* item = InsertRowItem(row);
        if (item != nullptr) {
            if (!topLevel)
                FindItem(parent->GetObjectId())->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            SortChildren(item->parent());
        }
        break;
    }
    case UpdateHint::ItemWritten:
        if (QTreeWidgetItem* item = FindItem(objectId); item != nullptr && row != nullptr) {
            const QString name = QString::fromStdString(m_document.GetItemName(row));
            if (item->text(0) != name) {
                item->setText(0, name);
                SortChildren(item->parent());
            }
            UpdateItemState(row);
        }
        break;
    case UpdateHint::ItemRemoved:
        if (QTreeWidgetItem* item = FindItem(objectId)) {
            // The item's own children leave the map with it.
            std::vector<QTreeWidgetItem*> stack{item};
            while (!stack.empty()) {
                QTreeWidgetItem* i = stack.back();
                stack.pop_back();
                m_items.erase(GetItemObject(i));
                std::erase(m_deferredSorts, i);
                for (int c = 0; c < i->childCount(); ++c)
                    stack.push_back(i->child(c));
            }
            m_selecting = true;
            delete item;
            m_selecting = false;
        }
        break;
    case UpdateHint::ItemStateChanged:
    case UpdateHint::CutMarkChanged:
        UpdateItemState(row);
        break;
    case UpdateHint::BatchBegins:
        m_redraw = false;
        setUpdatesEnabled(false);
        break;
    case UpdateHint::BatchEnds: {
        m_redraw = true;
        const std::vector<QTreeWidgetItem*> pending = std::move(m_deferredSorts);
        m_deferredSorts.clear();
        for (QTreeWidgetItem* parent : pending)
            SortChildren(parent);
        setUpdatesEnabled(true);
        break;
    }
    case UpdateHint::OptionsApplied:
        m_hover->ApplySettings();
        break;
    case UpdateHint::SubtreeReloading:
        if (QTreeWidgetItem* item = FindItem(objectId)) {
            m_selecting = true;
            for (QTreeWidgetItem* child : item->takeChildren()) {
                std::vector<QTreeWidgetItem*> stack{child};
                while (!stack.empty()) {
                    QTreeWidgetItem* i = stack.back();
                    stack.pop_back();
                    m_items.erase(GetItemObject(i));
                    for (int c = 0; c < i->childCount(); ++c)
                        stack.push_back(i->child(c));
                }
                delete child;
            }
            m_selecting = false;
            item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
            m_items[objectId].childrenLoaded = false;
        }
        break;
    default:
        break;
    }
}

// --- Label editing ------------------------------------------------------------------------------

bool COPCTreeView::RenameRow(DWORD objectId)
{
    QTreeWidgetItem* item = FindItem(objectId);
    CTagItem* row = m_document.FindObject(objectId);
    if (item == nullptr || !BeginRowRename(m_document, row, this))
        return false;
    m_editing = objectId;
    item->setText(0, QString::fromStdString(m_document.GetItemName(row)));
    scrollToItem(item);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    editItem(item, 0);
    return true;
}

void COPCTreeView::commitData(QWidget* editor)
{
    auto* edit = qobject_cast<QLineEdit*>(editor);
    if (edit != nullptr && m_editing != 0) {
        const QString text = edit->text();
        // The label changes only when the save succeeds.
        EndLabelEdit(text, true);
        return;
    }
    QTreeWidget::commitData(editor);
}

void COPCTreeView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    QTreeWidget::closeEditor(editor, hint);
    if (m_editing != 0)
        EndLabelEdit(QString(), false);
}

void COPCTreeView::EndLabelEdit(const QString& text, bool accepted)
{
    const DWORD id = m_editing;
    m_editing = 0;
    QTreeWidgetItem* item = FindItem(id);
    if (item != nullptr)
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    const RenameOutcome outcome = EndRowRename(m_document, id, text, accepted, this);
    CTagItem* row = m_document.FindObject(id);
    if (outcome == RenameOutcome::NotEditing || row == nullptr)
        return;
    if (QTreeWidgetItem* again = FindItem(id)) {
        again->setText(0, QString::fromStdString(m_document.GetItemName(row)));
        if (outcome == RenameOutcome::Saved)
            SortChildren(again->parent());
    }
    if (outcome == RenameOutcome::Saved)
        UpdateItemState(row);
}

// --- Commands -----------------------------------------------------------------------------------

BOOL COPCTreeView::DeleteRow(CTagItem* row, bool confirm)
{
    if (row == nullptr)
        return FALSE;
    const DWORD id = row->GetObjectId();
    const bool wasSelected = m_document.GetSelectedObject() == id;
    QTreeWidgetItem* item = FindItem(id);
    DWORD next = 0;
    if (item != nullptr) {
        QTreeWidgetItem* sibling = itemBelow(item);
        while (sibling != nullptr && sibling->parent() != item->parent())
            sibling = sibling->parent() == item ? itemBelow(sibling) : nullptr;
        if (sibling == nullptr)
            sibling = itemAbove(item);
        next = GetItemObject(sibling);
    }
    const BOOL deleted = confirm ? m_document.ConfirmDeleteItem(row, this) : m_document.DeleteItem(row, this, TRUE);
    if (!deleted)
        return FALSE;
    if (wasSelected) {
        m_document.SelectObject(next, this);
        SelectRow(next);
    }
    if (QTreeWidgetItem* gone = FindItem(id)) {
        m_items.erase(id);
        delete gone;
    }
    return TRUE;
}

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

QMenu* COPCTreeView::ShowContextMenu(QTreeWidgetItem* item, const QPoint& globalPos, bool exec)
{
    if (item == nullptr)
        return nullptr;
    const DWORD id = GetItemObject(item);
    m_document.SetContextObject(id);
    CTagItem* row = m_document.FindObject(id);
    QMenu* menu = LoadPopupMenu(kMenuTreeEdit, this, m_frame.Sink());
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
    QTreeWidgetItem* item = event->reason() == QContextMenuEvent::Keyboard ? currentItem() : itemAt(event->pos());
    if (item == nullptr)
        return;
    const QPoint at = event->reason() == QContextMenuEvent::Keyboard
                          ? viewport()->mapToGlobal(visualItemRect(item).center())
                          : event->globalPos();
    ShowContextMenu(item, at, true);
}

void COPCTreeView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete && m_editing == 0) {
        m_frame.PostCommand(kCmdDelete);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void COPCTreeView::resizeEvent(QResizeEvent* event)
{
    QTreeWidget::resizeEvent(event);
    if (isVisible())
        GetPositionOptions().SpltXSize = width();
}

// ---- Drag and drop ----------------------------------------------------------------------------

DWORD COPCTreeView::DropTarget(const QPoint& viewportPos) const
{
    // Only a level takes rows; a point over no item gives no target.
    const DWORD id = GetItemObject(itemAt(viewportPos));
    return m_document.GetDBConnect()->FindLevel(id) != nullptr ? id : 0;
}

void COPCTreeView::startDrag(Qt::DropActions)
{
    // The item the button went down on: a right press need not have moved the selection.
    QTreeWidgetItem* item = itemAt(m_drag->PressPoint());
    if (item == nullptr)
        item = currentItem();
    const DWORD id = GetItemObject(item);
    CTagItem* row = m_document.FindObject(id);
    if (row == nullptr || !m_document.CanCopyItem(row))
        return;
    m_drag->DragRows(&m_document, {id}, m_drag->ItemImage(indexFromItem(item), false));
}

void COPCTreeView::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void COPCTreeView::dragMoveEvent(QDragMoveEvent* event)
{
    // Near an edge the view scrolls on while the drag stays there.
    if (m_drag->NearEdge(event->position().toPoint()))
        startAutoScroll();
    const DWORD hovered = GetItemObject(itemAt(event->position().toPoint()));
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
    m_dragHover = 0;
    QTreeWidget::dragLeaveEvent(event);
}

void COPCTreeView::dropEvent(QDropEvent* event)
{
    stopAutoScroll();
    m_hoverExpand->stop();
    m_dragHover = 0;
    const DWORD target = DropTarget(event->position().toPoint());
    if (!DropOnto(this, &m_document, event, target, m_drag->RightDropQuestion()))
        return;
    if (QTreeWidgetItem* item = FindItem(target))
        item->setExpanded(true);
}

} // namespace cfgui
