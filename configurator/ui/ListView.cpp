/*
 * Shows the child rows of one table row as a flat, sortable list with user-arranged columns. Two
 * selections meet here: the document's selected row decides which level is listed, while the
 * list's own selection feeds delete, copy, rename and drag. ShowLevel drives the display: it picks
 * the column set, gives the row model its level, then sorts. The set name, the shown captions and
 * the width pairs describe the current header together and are rebuilt or cleared as one. Layout
 * changes go back to the frame's column definitions before another set replaces them, because the
 * saving code needs the old name and captions.
 */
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
#include "configurator/ui/RowModel.h"

#include <QContextMenuEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>

namespace cfgui {
namespace {

// OnCommand asks with this text before it deletes several rows; the number of selected rows takes
// the place of %1, so three rows read "these 3 items".
const CMessageEntry kListMessages[] = {
    {50206, "Are you sure you want to delete these %1 items ?"},
};
const CMessageTable kListMessageTable(kListMessages);

// The logical column at each display position, from the columns' stored orders (by logical index).
// An order is the column's display position; an order outside the shown columns, or one an earlier
// column already holds, leaves the column at its own index when that is free, else at the first free
// position, so it never moves the others.
std::vector<int> HeaderOrder(const std::vector<int>& orders)
{
    // Example: orders {2, 0, 0, 7}. Column 0 takes position 2 and column 1 takes position 0.
    // Column 2 finds position 0 held and column 3 is out of range, so both wait. Column 3 then
    // gets its own index 3; column 2 finds index 2 held and fills the first gap, position 1. The
    // result is {1, 2, 0, 3}: each column appears exactly once.
    const int count = static_cast<int>(orders.size());
    std::vector<int> logical(orders.size(), -1);
    std::vector<int> unplaced;
    for (int i = 0; i < count; ++i) {
        const int order = orders[static_cast<std::size_t>(i)];
        if (order >= 0 && order < count && logical[static_cast<std::size_t>(order)] < 0)
            logical[static_cast<std::size_t>(order)] = i;
        else
            unplaced.push_back(i);
    }
    // Columns whose own index is free are settled before the gaps are filled; filling gaps at once
    // could take an index that a later waiting column is entitled to.
    std::vector<int> later;
    for (int i : unplaced) {
        if (logical[static_cast<std::size_t>(i)] < 0)
            logical[static_cast<std::size_t>(i)] = i;
        else
            later.push_back(i);
    }
    auto next = later.begin();
    for (int& at : logical)
        if (at < 0 && next != later.end())
            at = *next++;
    return logical;
}

} // namespace

// The row model sits on top of the frame's shared one and must exist before the body runs, since
// the callbacks, setModel and SetMode all use it. The view joins the document's views as the last
// step, when its menus and helpers are in place for OnUpdate.
COPCListView::COPCListView(COPCDocument& document, COPCMainFrame& frame, QWidget* parent)
    : QTreeView(parent), m_document(document), m_frame(frame),
      m_rows(new CListRowModel(*frame.RowModel(), document, frame, this))
{
    setObjectName("ListView");
    m_rows->SetSkip([this](CTagItem* row) { return SkipRow(row) != FALSE; });
    // The shown row was deleted or read again from above: the list shows nothing until a row is
    // selected.
    m_rows->SetLevelGone([this] { ShowLevel(nullptr, false); });
    setModel(m_rows);
    setRootIsDecorated(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DragDrop);
    header()->setSectionsMovable(true);
    header()->setSectionsClickable(true);
    header()->setContextMenuPolicy(Qt::CustomContextMenu);
    m_insertMenu = new CDMInsert(kMenuMainEdit);
    m_hover = new CHoverSelection(this);
    m_drag = new CViewDragSupport(this);
    m_columnsMenu = new CDynaMenuArrange(kCmdShowHideColumn, kMenuListViewColumns);
    // The two low bits of the stored style are the view mode, so the value is in the range 0 to 3.
    SetMode(GetSettingsOptions().ListViewStyle & 3);
    // A click on the current sort column turns the direction round; a click on another column
    // starts ascending. The choice is stored only when SortBy accepted the column, so a failed
    // sort leaves the stored one as it was.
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
    connect(this, &QAbstractItemView::doubleClicked, this,
            [this](const QModelIndex& item) { m_document.SelectObject(GetItemObject(item), nullptr); });
    m_document.AddView(this);
}

COPCListView::~COPCListView()
{
    // Leaves the document first, so no update reaches a view that is being taken apart. The two
    // menu builders were created without a parent and are deleted here by hand.
    m_document.RemoveView(this);
    delete m_insertMenu;
    delete m_columnsMenu;
}

DWORD COPCListView::GetItemObject(const QModelIndex& item) const
{
    return m_rows->ObjectOf(item);
}

QModelIndex COPCListView::FindItemByObject(DWORD objectId) const
{
    return m_rows->IndexOf(objectId);
}

int COPCListView::RowCount() const
{
    return m_rows->rowCount();
}

DWORD COPCListView::GetShownLevel() const
{
    return m_rows->Level();
}

// Null while no set is named. The pointer leads into the frame's column definitions, so changes
// made through it are changes to the shared set.
CListViewColumns* COPCListView::CurrentSet()
{
    return m_setName.empty() ? nullptr : m_frame.Columns().GetColumnSet(m_setName);
}

void COPCListView::SetMode(int mode)
{
    // The mask keeps the mode in 0 to 3. Column 0 is never hidden here, as the other modes show a
    // row by that column alone. The loop covers just the columns the model has now, which is why
    // RebuildHeader calls this again after giving it new ones.
    m_mode = mode & 3;
    // Only the report mode shows the header and the further columns.
    setHeaderHidden(m_mode != kReport);
    const int icon = m_mode == kLargeIcons ? 32 : 16;
    setIconSize(QSize(icon, icon));
    for (int i = 1; i < m_rows->columnCount(); ++i)
        setColumnHidden(i, m_mode != kReport);
}

// With useSelection, a null row stands for the document's selected row; without it, null empties
// the list. The column set is chosen before the level is set, and sorting comes last because it
// needs both the captions and the rows.
BOOL COPCListView::ShowLevel(CTagItem* row, bool useSelection)
{
    if (row == nullptr && useSelection)
        row = m_document.GetSelectedRow();
    if (row == nullptr) {
        // Must come before the name and captions are cleared: with an empty set name
        // SaveColumnLayout returns at once and the user's widths and order would be lost.
        SaveColumnLayout();
        m_setName.clear();
        m_captions.clear();
        m_widths.clear();
        m_rows->SetLevel(0);
        m_rows->SetColumns({}, {});
        return TRUE;
    }
    // The level is already shown with its columns, so nothing is rebuilt. A caller that needs a
    // fresh read has to set the level to 0 first, as OnUpdate does for UpdateHint::All.
    if (row->GetObjectId() == m_rows->Level() && !m_setName.empty())
        return TRUE;
    if (!SetColumnSet(row->GetTable() != nullptr ? row->GetTable()->m_tableName : std::string()))
        return FALSE;
    if (!m_rows->SetLevel(row->GetObjectId()))
        return FALSE;
    SortWithStoredInfo();
    return TRUE;
}

// Empties the list like ShowLevel without a row, but does not write the column layout first.
void COPCListView::Clear()
{
    m_rows->SetLevel(0);
    m_rows->SetColumns({}, {});
    m_captions.clear();
    m_widths.clear();
    m_setName.clear();
}

BOOL COPCListView::SetColumnSet(const std::string& table)
{
    CListViewColDefinition& columns = m_frame.Columns();
    // Tables that share a column set keep the header as it stands, with its widths and positions.
    // The set name then stays that of the earlier table, and layout and sort order continue to be
    // read and stored under it.
    if (!m_setName.empty() && !table.empty() && columns.IsSameColumnSet(m_setName, table) && m_rows->columnCount() > 0)
        return TRUE;
    SaveColumnLayout();
    m_setName = table;
    RebuildHeader();
    return TRUE;
}

// Builds the header from the stored set alone. Widths or positions changed on screen must be saved
// beforehand if they are to survive. Afterwards an index into m_captions is the column's logical
// index in the header, which sorting and saving rely on.
void COPCListView::RebuildHeader()
{
    m_captions.clear();
    m_widths.clear();
    CListViewColumns* set = CurrentSet();
    if (set == nullptr) {
        m_rows->SetColumns(m_setName, {});
        return;
    }
    std::vector<int> widths;
    std::vector<int> orders;
    for (std::size_t i = 0; i < set->captions.size(); ++i) {
        const CListViewColumn& column = set->columns[set->captions[i]];
        // The first column is shown even when its visible flag is 0, so a set with captions gives
        // the list at least one column.
        if (i != 0 && column.visible == 0)
            continue;
        m_captions.push_back(column.caption);
        widths.push_back(column.width);
        orders.push_back(column.order);
    }
    m_rows->SetColumns(m_setName, m_captions);
    for (int i = 0; i < static_cast<int>(widths.size()); ++i) {
        const bool right = set->columns[m_captions[static_cast<std::size_t>(i)]].format == 1;
        // A right-aligned caption that does not fit loses its first letters and reads as another
        // word: such a column is shown at least as wide as its caption (what is stored stays).
        const int given = widths[static_cast<std::size_t>(i)];
        const int shown = right && given > 0 ? std::max(given, header()->sectionSizeHint(i)) : given;
        setColumnWidth(i, shown);
        // Keeps the stored width beside the shown one. With 40 stored and a caption that needs 65,
        // the pair is {40, 65}: SaveColumnLayout finds 65 unchanged and stores 40 again, whereas a
        // column dragged to 80 is stored as 80.
        m_widths.push_back({given, shown});
    }
    // Position by position: a section moved into place is not moved again by a later one.
    const std::vector<int> logical = HeaderOrder(orders);
    for (int at = 0; at < static_cast<int>(logical.size()); ++at)
        if (const int from = header()->visualIndex(logical[static_cast<std::size_t>(at)]); from != at)
            header()->moveSection(from, at);
    SetMode(m_mode);
}

// Stores the mode, widths and positions under the current set name, and does nothing without one.
// It reads the live header, so it has to run while m_captions still matches the header's columns.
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
        // Widths count only in report mode, and a width of 0, which Qt also reports for a hidden
        // column, never replaces a stored one. Positions are written in every mode.
        if (m_mode == kReport && width > 0)
            m_frame.Columns().SetColumnWidth(m_setName, m_captions[i], width);
        m_frame.Columns().SetColumnOrder(m_setName, m_captions[i], header()->visualIndex(logical));
    }
}

void COPCListView::SortWithStoredInfo()
{
    bool ascending = true;
    UINT caption = 0;
    if (!m_frame.Columns().GetSortInfo(m_setName, ascending, caption))
        return;
    // The stored sort column may be hidden now. The first shown column then takes over, ascending,
    // and this choice is stored, so showing the old column again does not bring its sort back.
    if (std::find(m_captions.begin(), m_captions.end(), caption) == m_captions.end()) {
        if (m_captions.empty())
            return;
        caption = m_captions.front();
        ascending = true;
        m_frame.Columns().SetSortInfo(m_setName, true, caption);
    }
    SortBy(caption, ascending);
}

// Sorts by a shown column only; FALSE means the caption is not in the header and nothing changed.
// The indicator takes the logical index, so it stays with its column when the user moves sections.
BOOL COPCListView::SortBy(UINT caption, bool ascending)
{
    auto it = std::find(m_captions.begin(), m_captions.end(), caption);
    if (it == m_captions.end())
        return FALSE;
    m_rows->SortBy(caption, ascending);
    header()->setSortIndicatorShown(true);
    header()->setSortIndicator(static_cast<int>(it - m_captions.begin()),
                               ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    return TRUE;
}

// Called after the visible flag of the caption has changed. Example: captions A, B, C, D with C
// hidden, displayed as D, A, B. When C is shown again, two shown captions precede it in the set,
// so it goes to position 2, and D, A, C, B get the orders 0 to 3.
void COPCListView::InsertColumnForCaption(UINT caption)
{
    // The shown columns keep their display order; a column shown again goes to the position of its
    // place among the shown captions (a hidden column's stored order means nothing), and one hidden
    // leaves no gap behind.
    std::vector<UINT> display(m_captions.size());
    for (std::size_t i = 0; i < m_captions.size(); ++i)
        if (const int at = header()->visualIndex(static_cast<int>(i));
            at >= 0 && static_cast<std::size_t>(at) < display.size())
            display[static_cast<std::size_t>(at)] = m_captions[i];
    // Saves dragged widths before RebuildHeader reads them back. The positions it writes still
    // belong to the old header and are overwritten below, so the order of these steps matters.
    SaveColumnLayout();
    if (CListViewColumns* set = CurrentSet(); set != nullptr && !set->captions.empty()) {
        display.erase(std::remove(display.begin(), display.end(), caption), display.end());
        if (const CListViewColumn* column = set->Find(caption); column != nullptr && column->visible != 0) {
            std::size_t count = 0;
            // Counts as RebuildHeader does: the first caption is taken as shown whatever its flag
            // says.
            for (std::size_t i = 0; i < set->captions.size() && set->captions[i] != caption; ++i)
                if (i == 0 || set->columns[set->captions[i]].visible != 0)
                    ++count;
            display.insert(display.begin() + static_cast<std::ptrdiff_t>(std::min(count, display.size())), caption);
        }
        for (std::size_t at = 0; at < display.size(); ++at)
            m_frame.Columns().SetColumnOrder(m_setName, display[at], static_cast<int>(at));
    }
    RebuildHeader();
    SortWithStoredInfo();
}

// The current row wins if it is selected. Qt can leave the current row unselected, for instance
// after a Ctrl click, and then the first selected row found is taken. Null when nothing is
// selected.
CTagItem* COPCListView::GetSelectedRow()
{
    QModelIndex item = currentIndex().siblingAtColumn(0);
    if (!item.isValid() || !selectionModel()->isSelected(item)) {
        item = {};
        for (const QModelIndex& selected : selectionModel()->selectedIndexes())
            if (selected.column() == 0) {
                item = selected;
                break;
            }
    }
    return item.isValid() ? m_document.FindObject(GetItemObject(item)) : nullptr;
}

// Returns the ids in display order from top to bottom, not in the order of selection. It depends
// on the model's Objects() running parallel to its rows.
std::vector<DWORD> COPCListView::GetSelectedObjects() const
{
    std::vector<DWORD> ids;
    for (int i = 0; i < m_rows->rowCount(); ++i)
        if (selectionModel()->isSelected(m_rows->index(i, 0)))
            ids.push_back(m_rows->Objects()[static_cast<std::size_t>(i)]);
    return ids;
}

void COPCListView::SelectAllRows()
{
    selectAll();
}

void COPCListView::InvertSelection()
{
    const int rows = m_rows->rowCount();
    const int columns = m_rows->columnCount();
    // Toggles the whole table as one range. Both counts must be above 0, since the corner indexes
    // would otherwise be invalid.
    if (rows > 0 && columns > 0)
        selectionModel()->select(QItemSelection(m_rows->index(0, 0), m_rows->index(rows - 1, columns - 1)),
                                 QItemSelectionModel::Toggle);
}

void COPCListView::OnUpdate(IDocumentView* /*sender*/, UpdateHint hint, DWORD objectId, const CDAColVisChanged* column)
{
    // The rows themselves follow the row model; these hints concern what is shown and how.
    switch (hint) {
    case UpdateHint::All:
        // Dropping the level first defeats the early return in ShowLevel, so the same row is read
        // anew.
        m_rows->SetLevel(0);
        ShowLevel(nullptr, true);
        break;
    case UpdateHint::TreeDestroying:
        Clear();
        break;
    case UpdateHint::SubtreeReloaded:
        // A hidden list ignores the reload; showEvent picks up the document's selected row when
        // the list appears.
        if (isVisible())
            ShowLevel(objectId != 0 ? m_document.FindObject(objectId) : nullptr, false);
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
    case UpdateHint::OptionsApplied:
        m_hover->ApplySettings();
        break;
    case UpdateHint::BatchBegins:
        setUpdatesEnabled(false);
        break;
    case UpdateHint::BatchEnds:
        setUpdatesEnabled(true);
        // Rows changed by a monitoring change show their names and places now.
        m_rows->TakeDeferred();
        break;
    default:
        break;
    }
}

void COPCListView::showEvent(QShowEvent* event)
{
    QTreeView::showEvent(event);
    // A spontaneous event comes from the window system, such as a restored window; the level is
    // looked up only when the application itself shows the view.
    if (!event->spontaneous())
        ShowLevel(nullptr, true);
}

void COPCListView::hideEvent(QHideEvent* event)
{
    QTreeView::hideEvent(event);
    // Kept alive while hidden; its columns stay, the rows are read again when shown.
}

// --- Label editing ------------------------------------------------------------------------------

bool COPCListView::RenameRow(DWORD objectId)
{
    const QModelIndex item = FindItemByObject(objectId);
    if (!item.isValid() || !m_rows->Rows().BeginRename(objectId, this))
        return false;
    // Set before the editor opens: keyPressEvent uses it to leave the Delete key alone, and
    // closeEditor uses it to know which rename to finish.
    m_editing = objectId;
    scrollTo(item);
    edit(item);
    return true;
}

void COPCListView::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint)
{
    // An accepted text reached the row model before the editor closes; closing without it keeps
    // the name.
    QTreeView::closeEditor(editor, hint);
    const DWORD id = m_editing;
    m_editing = 0;
    // If the row model is still renaming this object, no text was accepted, and the rename is
    // ended as cancelled.
    if (id != 0 && m_rows->Rows().RenamingObject() == id)
        m_rows->Rows().EndRename(QString(), false);
    // A new name may have moved the row in the sort order.
    if (const QModelIndex item = FindItemByObject(id); item.isValid())
        scrollTo(item);
}

// --- Commands -----------------------------------------------------------------------------------

int COPCListView::DeleteSelected()
{
    const std::unique_ptr<IProgress> progress = m_document.CreateProgress();
    return m_document.DeleteItems(GetSelectedObjects(), this, progress.get());
}

// True means the command belongs to this view, even if there was nothing to act on; false leaves
// it to others.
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
        // Pastes under the row whose children are listed, while kCmdPasteOnRow pastes under the
        // row selected in the list, which must be a level.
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
        // One fixed row among the selected ones is enough to disable deletion of them all; copy
        // and cut below follow the same pattern with CanCopyItem.
        bool enable = !selected.empty();
        for (DWORD id : selected)
            enable = enable && !m_document.IsFixedItem(m_document.FindObject(id));
        ui.Enable(enable);
        return true;
    }
    case kCmdMultiply: {
        CTagItem* row = GetSelectedRow();
        // Falls back to the document's selected row just as the command does, so the state shown
        // matches the row that would be multiplied.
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
        ui.Enable(RowCount() > 0);
        return true;
    case kCmdInvertSelection:
        ui.Enable(!selected.empty());
        return true;
    default:
        return false;
    }
}

// Offers the column menu on the header, the row menu on a row and the insert menu on empty space.
// With exec false the built menu is returned unopened; otherwise it runs here and the result is
// null, as it also is when the document has no selected row.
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
        // The menu builders are members used again for each popup, so the previous popup is
        // destroyed before a new one is created. Sink, key and source are set before Build.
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
    } else if (const QModelIndex item = indexAt(viewportPos); item.isValid()) {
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
        // The key has no mouse position, so the menu opens at the centre of the current row if
        // that is selected, else at the viewport's corner.
        const QModelIndex item = currentIndex();
        pos = item.isValid() && selectionModel()->isSelected(item) ? visualRect(item).center() : QPoint(0, 0);
    }
    ShowContextMenu(pos, false, true);
}

void COPCListView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Delete && m_editing == 0) {
        m_frame.PostCommand(kCmdDelete);
        return;
    }
    QTreeView::keyPressEvent(event);
}

// ---- Drag and drop ----------------------------------------------------------------------------

DWORD COPCListView::DropTarget(const QPoint& viewportPos) const
{
    // A level under the point, else the level whose rows the list shows.
    const DWORD id = GetItemObject(indexAt(viewportPos));
    return m_document.GetDBConnect()->FindLevel(id) != nullptr ? id : GetShownLevel();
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
    // Rows that cannot be copied are left out of the drag, and with none left no drag starts. The
    // image depends on the whole selection: two selected rows of which one can be copied are
    // dragged without an image.
    std::vector<DWORD> ids;
    for (DWORD id : GetSelectedObjects())
        if (CTagItem* row = m_document.FindObject(id); row != nullptr && m_document.CanCopyItem(row))
            ids.push_back(id);
    if (ids.empty())
        return;
    // One row is dragged with its image, held where it was grabbed; several without one.
    RowDragImage image;
    if (const std::vector<DWORD> selected = GetSelectedObjects(); selected.size() == 1)
        image = m_drag->ItemImage(FindItemByObject(selected.front()), true);
    m_drag->DragRows(&m_document, ids, image);
}

void COPCListView::dragEnterEvent(QDragEnterEvent* event)
{
    // Accepted without a test, because Qt sends move events only after an accepted enter;
    // dragMoveEvent then decides for each position.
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
    // Ends the scrolling that dragMoveEvent may have started, since the base class handler is not
    // called here.
    stopAutoScroll();
    DropOnto(this, &m_document, event, DropTarget(event->position().toPoint()), m_drag->RightDropQuestion());
}

} // namespace cfgui
