#include "configurator/ui/ListView.h"

#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/document/widgets/TransferMime.h"
#include "configurator/ui/DragViews.h"
#include "configurator/ui/DynaMenu.h"
#include "configurator/ui/HoverSelect.h"
#include "configurator/ui/ListColumns.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/RowImages.h"
#include "configurator/ui/RowRename.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

namespace cfgui {
namespace {

constexpr int kObjectRole = Qt::UserRole + 1;

const CMessageEntry kListMessages[] = {
    {50206, "Are you sure you want to delete these %1 items ?"},
};
const CMessageTable kListMessageTable(kListMessages);

// Sorted through the frame's sort support, which compares rows by object id.
class CListRowItem : public QTreeWidgetItem
{
public:
    CListRowItem(DWORD id, CListSortSupport* sort) : m_id(id), m_sort(sort) { setData(0, kObjectRole, id); }
    bool operator<(const QTreeWidgetItem& other) const override
    {
        const auto& o = static_cast<const CListRowItem&>(other);
        // The view sorts ascending; the support already reverses for a descending sort.
        return m_sort->Compare(m_id, o.m_id) < 0;
    }
    DWORD m_id;
    CListSortSupport* m_sort;
};

} // namespace

COPCListView::COPCListView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent)
    : QTreeWidget(parent), m_document(document), m_frame(frame)
{
    setObjectName("ListView");
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    setColumnCount(0);
    header()->setSectionsMovable(true);
    header()->setSectionsClickable(true);
    header()->setContextMenuPolicy(Qt::CustomContextMenu);
    m_insertMenu = new CDMInsert(kMenuMainEdit);
    m_hover = new CHoverSelection(this);
    m_drag = new CViewDragSupport(this);
    m_columnsMenu = new CDynaMenuArrange(kCmdShowHideColumn, kMenuListViewColumns);
    SetMode(GetSettingsOptions().ListViewStyle & 3);
    connect(header(), &QHeaderView::sectionClicked, this, [this](int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= m_captions.size())
            return;
        bool ascending = true;
        UINT caption = 0;
        m_frame.Columns().GetSortInfo(m_setName, ascending, caption);
        const UINT clicked = m_captions[static_cast<std::size_t>(index)];
        const bool newAscending = clicked != caption ? true : !ascending;
        if (SortBy(clicked, newAscending))
            m_frame.Columns().SetSortInfo(m_setName, newAscending, clicked);
    });
    connect(header(), &QHeaderView::customContextMenuRequested, this,
            [this](const QPoint& pos) { ShowContextMenu(pos, true, true); });
    connect(this, &QTreeWidget::itemDoubleClicked, this,
            [this](QTreeWidgetItem* item, int) { m_document.SelectObject(GetItemObject(item), nullptr); });
    m_document.AddView(this);
}

COPCListView::~COPCListView()
{
    m_document.RemoveView(this);
    delete m_insertMenu;
    delete m_columnsMenu;
}

DWORD COPCListView::GetItemObject(const QTreeWidgetItem* item) const
{
    return item == nullptr ? 0 : item->data(0, kObjectRole).toUInt();
}

QTreeWidgetItem* COPCListView::FindItemByObject(DWORD objectId) const
{
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (GetItemObject(topLevelItem(i)) == objectId)
            return topLevelItem(i);
    return nullptr;
}

CListViewColumns* COPCListView::CurrentSet()
{
    return m_setName.empty() ? nullptr : m_frame.Columns().GetColumnSet(m_setName);
}

void COPCListView::SetMode(int mode)
{
    m_mode = mode & 3;
    // Only the report mode shows the header and the further columns.
    setHeaderHidden(m_mode != kReport);
    const int icon = m_mode == kLargeIcons ? 32 : 16;
    setIconSize(QSize(icon, icon));
    for (int i = 1; i < columnCount(); ++i)
        setColumnHidden(i, m_mode != kReport);
}

BOOL COPCListView::ShowLevel(CTagItem* row, bool useSelection)
{
    if (row == nullptr && useSelection)
        row = m_document.GetSelectedRow();
    if (row == nullptr) {
        SaveColumnLayout();
        m_setName.clear();
        m_captions.clear();
        clear();
        setColumnCount(0);
        m_shownLevel = 0;
        return TRUE;
    }
    if (row->GetObjectId() == m_shownLevel && topLevelItemCount() >= 0 && !m_setName.empty())
        return TRUE;
    if (!SetColumnSet(row->GetTable() != nullptr ? row->GetTable()->m_tableName : std::string()))
        return FALSE;
    clear();
    if (auto* level = dynamic_cast<CTagLevel*>(row); level != nullptr && m_document.IsLevel(row))
        if (!FillRows(level))
            return FALSE;
    m_shownLevel = row->GetObjectId();
    return TRUE;
}

BOOL COPCListView::SetColumnSet(const std::string& table)
{
    CListViewColDefinition& columns = m_frame.Columns();
    if (!m_setName.empty() && !table.empty() && columns.IsSameColumnSet(m_setName, table) && columnCount() > 0)
        return TRUE;
    SaveColumnLayout();
    m_setName = table;
    RebuildHeader();
    return TRUE;
}

void COPCListView::RebuildHeader()
{
    m_captions.clear();
    m_widths.clear();
    CListViewColumns* set = CurrentSet();
    if (set == nullptr) {
        setColumnCount(0);
        return;
    }
    QStringList labels;
    std::vector<int> widths;
    std::vector<int> orders;
    for (std::size_t i = 0; i < set->captions.size(); ++i) {
        const CListViewColumn& column = set->columns[set->captions[i]];
        if (i != 0 && column.visible == 0)
            continue;
        m_captions.push_back(column.caption);
        std::string text = LoadMessage(column.caption);
        labels << QString::fromStdString(text.empty() ? "#" + std::to_string(column.caption) : text);
        widths.push_back(column.width);
        orders.push_back(column.order);
    }
    setColumnCount(static_cast<int>(labels.size()));
    setHeaderLabels(labels);
    for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
        const bool right = set->columns[m_captions[static_cast<std::size_t>(i)]].format == 1;
        headerItem()->setTextAlignment(i, right ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
        // A right-aligned caption that does not fit loses its first letters and reads as another
        // word: such a column is shown at least as wide as its caption (what is stored stays).
        const int given = widths[static_cast<std::size_t>(i)];
        const int shown = right && given > 0 ? std::max(given, header()->sectionSizeHint(i)) : given;
        setColumnWidth(i, shown);
        m_widths.push_back({given, shown});
    }
    // An order outside the shown columns leaves that column where it was inserted.
    const int shown = static_cast<int>(orders.size());
    for (int i = 0; i < shown; ++i) {
        const int order = orders[static_cast<std::size_t>(i)];
        if (order >= 0 && order < shown && header()->visualIndex(i) != order)
            header()->moveSection(header()->visualIndex(i), order);
    }
    SetMode(m_mode);
}

void COPCListView::SaveColumnLayout()
{
    if (m_setName.empty())
        return;
    GetSettingsOptions().ListViewStyle = m_mode;
    for (std::size_t i = 0; i < m_captions.size(); ++i) {
        const int logical = static_cast<int>(i);
        int width = columnWidth(logical);
        if (i < m_widths.size() && width == m_widths[i].second)
            width = m_widths[i].first;
        if (m_mode == kReport && width > 0)
            m_frame.Columns().SetColumnWidth(m_setName, m_captions[i], width);
        m_frame.Columns().SetColumnOrder(m_setName, m_captions[i], header()->visualIndex(logical));
    }
}

BOOL COPCListView::FillRows(CTagLevel* level)
{
    if (!m_document.SafeLoadChildren(level))
        return FALSE;
    m_redraw = false;
    setUpdatesEnabled(false);
    for (CTagItem* child : level->m_items)
        if (child->m_treeMarker != 0 && !SkipRow(child))
            AddRow(child);
    for (CTagLevel* child : level->m_levels)
        if (child->m_treeMarker != 0 && !SkipRow(child))
            AddRow(child);
    m_redraw = true;
    setUpdatesEnabled(true);
    SortWithStoredInfo();
    return TRUE;
}

void COPCListView::FillCells(QTreeWidgetItem* item, CTagItem* row)
{
    item->setText(0, QString::fromStdString(m_document.GetItemName(row)));
    CListViewColumns* set = CurrentSet();
    const int tableNumber = row->GetTable() != nullptr ? row->GetTable()->m_tableNumber : -1;
    for (std::size_t i = 1; set != nullptr && i < m_captions.size(); ++i) {
        const int column = set->GetDataColumn(m_captions[i], tableNumber);
        item->setText(static_cast<int>(i),
                      column >= 0 ? QString::fromStdString(m_document.GetItemValueText(row, column)) : QString());
        if (set->columns[m_captions[i]].format == 1)
            item->setTextAlignment(static_cast<int>(i), Qt::AlignRight | Qt::AlignVCenter);
    }
    int image = -1;
    int selectedImage = -1;
    m_frame.GetItemImage(row, image, selectedImage);
    SetRowIcon(item, image, image);
    SetRowGreyed(item, row->m_cut || row->GetEditState() == kEditStateNew, this);
}

void COPCListView::AddRow(CTagItem* row)
{
    auto* item = new CListRowItem(row->GetObjectId(), &m_frame.SortSupport());
    FillCells(item, row);
    addTopLevelItem(item);
}

void COPCListView::SortWithStoredInfo()
{
    if (!m_redraw) {
        m_sortPending = true;
        return;
    }
    bool ascending = true;
    UINT caption = 0;
    if (!m_frame.Columns().GetSortInfo(m_setName, ascending, caption))
        return;
    if (std::find(m_captions.begin(), m_captions.end(), caption) == m_captions.end()) {
        if (m_captions.empty())
            return;
        caption = m_captions.front();
        ascending = true;
        m_frame.Columns().SetSortInfo(m_setName, true, caption);
    }
    SortBy(caption, ascending);
}

BOOL COPCListView::SortBy(UINT caption, bool ascending)
{
    auto it = std::find(m_captions.begin(), m_captions.end(), caption);
    if (it == m_captions.end())
        return FALSE;
    m_frame.SortSupport().Set(!ascending, caption, m_setName);
    sortItems(0, Qt::AscendingOrder);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(static_cast<int>(it - m_captions.begin()),
                               ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    return TRUE;
}

void COPCListView::UpdateRowText(CTagItem* row)
{
    if (row == nullptr || row->IsDeleted())
        return;
    QTreeWidgetItem* item = FindItemByObject(row->GetObjectId());
    if (item == nullptr)
        return;
    FillCells(item, row);
    SortWithStoredInfo();
}

void COPCListView::InsertColumnForCaption(UINT /*caption*/)
{
    SaveColumnLayout();
    RebuildHeader();
    CTagLevel* level = m_document.GetDocDatabase()->FindLevel(m_shownLevel);
    for (int i = 0; level != nullptr && i < topLevelItemCount(); ++i)
        if (CTagItem* row = m_document.FindObject(GetItemObject(topLevelItem(i))))
            FillCells(topLevelItem(i), row);
    SortWithStoredInfo();
}

CTagItem* COPCListView::GetSelectedRow()
{
    QTreeWidgetItem* item = currentItem();
    if (item == nullptr || !item->isSelected()) {
        const QList<QTreeWidgetItem*> selected = selectedItems();
        item = selected.isEmpty() ? nullptr : selected.front();
    }
    return item == nullptr ? nullptr : m_document.FindObject(GetItemObject(item));
}

std::vector<DWORD> COPCListView::GetSelectedObjects() const
{
    std::vector<DWORD> ids;
    for (int i = 0; i < topLevelItemCount(); ++i)
        if (topLevelItem(i)->isSelected())
            ids.push_back(GetItemObject(topLevelItem(i)));
    return ids;
}

void COPCListView::SelectAllRows()
{
    selectAll();
}

void COPCListView::InvertSelection()
{
    for (int i = 0; i < topLevelItemCount(); ++i)
        topLevelItem(i)->setSelected(!topLevelItem(i)->isSelected());
}

void COPCListView::OnUpdate(IDocumentView* /*sender*/, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column)
{
    CTagItem* row = objectId != 0 ? m_document.FindObject(objectId) : nullptr;
    switch (hint) {
    case UpdateHint::All:
        m_shownLevel = 0;
        ShowLevel(nullptr, true);
        break;
    case UpdateHint::TreeDestroying:
        clear();
        setColumnCount(0);
        m_captions.clear();
        m_setName.clear();
        m_shownLevel = 0;
        break;
    case UpdateHint::SubtreeReloaded:
        if (isVisible())
            ShowLevel(row, false);
        break;
    case UpdateHint::ItemInserted:
        // The list may keep a level while a row below it is selected (Multiply of a list row):
        // it must still gain the level's new rows, or showing that level again misses them.
        if (row != nullptr && row->GetParent() != nullptr && row->GetParent()->GetObjectId() == m_shownLevel &&
            FindItemByObject(objectId) == nullptr) {
            AddRow(row);
            SortWithStoredInfo();
        }
        break;
    case UpdateHint::ItemWritten:
        if (row != nullptr && row->GetParent() != nullptr && row->GetParent()->GetObjectId() == m_shownLevel)
            UpdateRowText(row);
        break;
    case UpdateHint::ItemRemoved:
        delete FindItemByObject(objectId);
        if (objectId == m_shownLevel)
            ShowLevel(nullptr, false);
        break;
    case UpdateHint::SortChanged:
        SortWithStoredInfo();
        break;
    case UpdateHint::ColumnVisibility:
        if (column != nullptr)
            InsertColumnForCaption(column->caption);
        break;
    case UpdateHint::LanguageReloaded:
        RebuildHeader();
        break;
    case UpdateHint::ItemStateChanged:
    case UpdateHint::CutMarkChanged:
        if (QTreeWidgetItem* item = row == nullptr ? nullptr : FindItemByObject(objectId))
            FillCells(item, row);
        break;
    case UpdateHint::OptionsApplied:
        m_hover->ApplySettings();
        break;
    case UpdateHint::SubtreeReloading:
        if (objectId == m_shownLevel) {
            clear();
            m_shownLevel = 0;
        }
        break;
    case UpdateHint::BatchBegins:
        m_redraw = false;
        m_sortPending = false;
        setUpdatesEnabled(false);
        break;
    case UpdateHint::BatchEnds:
        m_redraw = true;
        setUpdatesEnabled(true);
        if (m_sortPending) {
            m_sortPending = false;
            SortWithStoredInfo();
        }
        break;
    default:
        break;
    }
}

void COPCListView::showEvent(QShowEvent* event)
{
    QTreeWidget::showEvent(event);
    if (!event->spontaneous())
        ShowLevel(nullptr, true);
}

void COPCListView::hideEvent(QHideEvent* event)
{
    QTreeWidget::hideEvent(event);
    // Kept alive while hidden; its columns stay, the rows are read again when shown.
}

// --- Label editing ------------------------------------------------------------------------------

bool COPCListView::RenameRow(DWORD objectId)
{
    QTreeWidgetItem* item = FindItemByObject(objectId);
    if (item == nullptr || !BeginRowRename(m_document, m_document.FindObject(objectId), this))
        return false;
    m_editing = objectId;
    scrollToItem(item);
    item->setFlags(item->flags() | Qt::ItemIsEditable);
    editItem(item, 0);
    return true;
}

void COPCListView::commitData(QWidget* editor)
{
    auto* edit = qobject_cast<QLineEdit*>(editor);
    if (edit != nullptr && m_editing != 0) {
        EndLabelEdit(edit->text(), true);
        return;
    }
    QTreeWidget::commitData(editor);
}

void COPCListView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    QTreeWidget::closeEditor(editor, hint);
    if (m_editing != 0)
        EndLabelEdit(QString(), false);
}

void COPCListView::EndLabelEdit(const QString& text, bool accepted)
{
    const DWORD id = m_editing;
    m_editing = 0;
    if (QTreeWidgetItem* item = FindItemByObject(id))
        item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    if (EndRowRename(m_document, id, text, accepted, this) == RenameOutcome::NotEditing)
        return;
    if (CTagItem* again = m_document.FindObject(id))
        UpdateRowText(again);
}

// --- Commands -----------------------------------------------------------------------------------

int COPCListView::DeleteSelected()
{
    const std::unique_ptr<IProgress> progress = m_document.CreateProgress();
    return m_document.DeleteItems(GetSelectedObjects(), this, progress.get());
}

bool COPCListView::OnCommand(UINT id)
{
    const std::vector<DWORD> selected = GetSelectedObjects();
    switch (id) {
    case kCmdDelete:
        if (selected.size() == 1) {
            m_document.ConfirmDeleteItem(m_document.FindObject(selected.front()), this);
        } else if (selected.size() > 1) {
            const CString text = FormatMessageText(50206, {std::to_string(selected.size())});
            if (GetDataPrompts().MessageBox(text, MB_YESNO | MB_ICONQUESTION) == IDYES)
                DeleteSelected();
        }
        return true;
    case kCmdMultiply: {
        CTagItem* row = GetSelectedRow();
        m_frame.RunMultiply(row != nullptr ? row : m_document.GetSelectedRow());
        return true;
    }
    case kCmdRename:
    case kCmdRenameContext:
        if (CTagItem* row = GetSelectedRow())
            RenameRow(row->GetObjectId());
        return true;
    case kCmdCopy:
    case kCmdCut:
        if (!selected.empty())
            m_frame.CopyRows(selected, id == kCmdCut);
        return true;
    case kCmdPaste:
        if (m_document.GetSelectedRow() != nullptr)
            m_frame.PasteRows(m_document.GetSelectedObject());
        return true;
    case kCmdPasteOnRow:
        if (CTagItem* row = GetSelectedRow(); m_document.IsLevel(row))
            m_frame.PasteRows(row->GetObjectId());
        return true;
    case kCmdSelectAll:
        SelectAllRows();
        return true;
    case kCmdInvertSelection:
        InvertSelection();
        return true;
    default:
        return false;
    }
}

bool COPCListView::OnUpdateCommand(CCmdUI& ui)
{
    const std::vector<DWORD> selected = GetSelectedObjects();
    switch (ui.id) {
    case kCmdDelete: {
        bool enable = !selected.empty();
        for (DWORD id : selected)
            enable = enable && !m_document.IsFixedItem(m_document.FindObject(id));
        ui.Enable(enable);
        return true;
    }
    case kCmdMultiply: {
        CTagItem* row = GetSelectedRow();
        if (row == nullptr)
            row = m_document.GetSelectedRow();
        ui.Enable(row != nullptr && !m_document.IsFixedItem(row) && m_document.CanModifyItem(row));
        return true;
    }
    case kCmdRename:
    case kCmdRenameContext:
        ui.Enable(m_document.CanRenameItem(GetSelectedRow()));
        return true;
    case kCmdCopy:
    case kCmdCut: {
        bool enable = !selected.empty();
        for (DWORD id : selected)
            enable = enable && m_document.CanCopyItem(m_document.FindObject(id));
        ui.Enable(enable);
        return true;
    }
    case kCmdPaste:
        ui.Enable(m_frame.CanPasteUnder(m_document.GetSelectedRow()));
        return true;
    case kCmdPasteOnRow:
        ui.Enable(m_frame.CanPasteUnder(GetSelectedRow()));
        return true;
    case kCmdSelectAll:
        ui.Enable(topLevelItemCount() > 0);
        return true;
    case kCmdInvertSelection:
        ui.Enable(!selected.empty());
        return true;
    default:
        return false;
    }
}

QMenu* COPCListView::ShowContextMenu(const QPoint& viewportPos, bool onHeader, bool exec)
{
    CTagItem* selected = m_document.GetSelectedRow();
    if (selected == nullptr)
        return nullptr;
    const std::string table = selected->GetTable() != nullptr ? selected->GetTable()->m_tableName : std::string();
    QMenu* menu = nullptr;
    CDynaMenuBase* dynamic = nullptr;
    if (onHeader) {
        QMenu* holder = LoadPopupMenu(kMenuListViewColumns, this, m_frame.Sink());
        m_columnsMenu->DestroyPopup();
        m_columnsMenu->CreatePopup();
        m_columnsMenu->SetSink(m_frame.Sink());
        m_columnsMenu->Attach(holder);
        m_columnsMenu->SetKey(table);
        m_columnsMenu->SetSource(&m_frame.Columns());
        m_columnsMenu->Build();
        // The column menu itself is the popup.
        menu = m_columnsMenu->GetPopup();
        menu->setObjectName("ListViewColumns");
        dynamic = m_columnsMenu;
        holder->deleteLater();
    } else if (QTreeWidgetItem* item = itemAt(viewportPos)) {
        m_document.SetContextObject(GetItemObject(item));
        menu = LoadPopupMenu(kMenuMainEdt, this, m_frame.Sink());
    } else {
        menu = LoadPopupMenu(kMenuMainEdit, this, m_frame.Sink());
        m_insertMenu->DestroyPopup();
        m_insertMenu->CreatePopup();
        m_insertMenu->SetSink(m_frame.Sink());
        m_insertMenu->Attach(menu);
        m_insertMenu->SetKey(table);
        m_insertMenu->RegisterItemIDs();
        m_insertMenu->SetSource(&m_document.Connection().GetTables());
        m_insertMenu->Build();
        dynamic = m_insertMenu;
    }
    m_frame.SetContextMenuSource(onHeader ? kMenuListViewColumns : kMenuMainEdit);
    UpdateMenuActions(menu, m_frame.Sink());
    if (!exec)
        return menu;
    menu->exec(viewport()->mapToGlobal(viewportPos));
    if (dynamic != nullptr)
        dynamic->DestroyPopup();
    else
        menu->deleteLater();
    return nullptr;
}

void COPCListView::contextMenuEvent(QContextMenuEvent* event)
{
    QPoint pos = event->pos();
    if (event->reason() == QContextMenuEvent::Keyboard) {
        QTreeWidgetItem* item = currentItem();
        pos = item != nullptr && item->isSelected() ? visualItemRect(item).center() : QPoint(0, 0);
    }
    ShowContextMenu(pos, false, true);
}

void COPCListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete && m_editing == 0) {
        m_frame.PostCommand(kCmdDelete);
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

// ---- Drag and drop ----------------------------------------------------------------------------

DWORD COPCListView::DropTarget(const QPoint& viewportPos) const
{
    // A level under the point, else the level whose rows the list shows.
    const DWORD id = GetItemObject(itemAt(viewportPos));
    return m_document.GetDBConnect()->FindLevel(id) != nullptr ? id : m_shownLevel;
}

void COPCListView::mousePressEvent(QMouseEvent* event)
{
    // The list is flat, with no branch to open: the tree view's press handling, which takes a
    // press on a row with an image for one on a branch, is left out, so every press selects and
    // may start a drag.
    // NOLINTNEXTLINE(bugprone-parent-virtual-call): QTreeView's own handling is what is left out
    QAbstractItemView::mousePressEvent(event);
}

void COPCListView::startDrag(Qt::DropActions)
{
    std::vector<DWORD> ids;
    for (DWORD id : GetSelectedObjects())
        if (CTagItem* row = m_document.FindObject(id); row != nullptr && m_document.CanCopyItem(row))
            ids.push_back(id);
    if (ids.empty())
        return;
    // One row is dragged with its image, held where it was grabbed; several without one.
    RowDragImage image;
    if (const QList<QTreeWidgetItem*> selected = selectedItems(); selected.size() == 1)
        image = m_drag->ItemImage(indexFromItem(selected.front()), true);
    m_drag->DragRows(&m_document, ids, image);
}

void COPCListView::dragEnterEvent(QDragEnterEvent* event)
{
    event->acceptProposedAction();
}

void COPCListView::dragMoveEvent(QDragMoveEvent* event)
{
    // Near an edge the view scrolls on while the drag stays there.
    if (m_drag->NearEdge(event->position().toPoint()))
        startAutoScroll();
    AcceptDragOver(&m_document, event, DropTarget(event->position().toPoint()));
}

void COPCListView::dropEvent(QDropEvent* event)
{
    stopAutoScroll();
    DropOnto(this, &m_document, event, DropTarget(event->position().toPoint()), m_drag->RightDropQuestion());
}

} // namespace cfgui
