/*
 * Feeds the document's rows to Qt through two models: a tree that reads its levels on demand, and
 * a flat list that shows one level of that tree. Hints from the document reach the tree's
 * OnUpdate, which changes its nodes; the list follows the signals the tree then sends and keeps
 * its own order, filter and copy of the names. Indexes of both models carry object ids, and the
 * row is looked up in the document when it is needed. A rename started in either view is held by
 * the tree model.
 */
#include "configurator/ui/RowModel.h"

#include "configurator/data/Messages.h"
#include "configurator/document/OPCDocument.h"
#include "configurator/ui/ListColumns.h"
#include "configurator/ui/MainFrame.h"
#include "configurator/ui/RowImages.h"
#include "configurator/ui/RowRename.h"

#include <QApplication>
#include <QFont>
#include <QPalette>

#include <algorithm>

namespace cfgui {
namespace {

// The edit transaction of a monitoring change.
constexpr int kMonitoringChange = 60;

// New rows and rows marked for cutting are drawn greyed in both views.
QVariant GreyedIf(const CTagItem& row)
{
    // The tree view's palette is used for the list as well, so both grey alike; an empty value
    // leaves the view's own colour.
    if (row.GetEditState() == kEditStateNew || row.m_cut)
        return QApplication::palette("QTreeView").brush(QPalette::Disabled, QPalette::Text);
    return {};
}

// A row of either view can be selected, dragged and dropped on; the empty space (no row) takes
// drops only.
Qt::ItemFlags RowFlags(DWORD id, bool editable)
{
    if (id == 0)
        return Qt::ItemIsDropEnabled;
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    if (editable)
        flags |= Qt::ItemIsEditable;
    return flags;
}

} // namespace

CRowTreeModel::CRowTreeModel(COPCDocument& document, COPCMainFrame& frame, QObject* parent)
    : QAbstractItemModel(parent), m_document(document), m_frame(frame)
{
    // From here on the document's hints arrive in OnUpdate. The destructor takes the model out
    // again through the same reference, so the document has to outlive the model.
    m_document.AddView(this);
}

CRowTreeModel::~CRowTreeModel()
{
    m_document.RemoveView(this);
}

// --- Shape --------------------------------------------------------------------------------------

QModelIndex CRowTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0)
        return {};
    // An invalid parent stands for the root level, so the top rows are looked up under m_root; the
    // root itself has no index.
    const auto found = m_nodes.find(parent.isValid() ? ObjectOf(parent) : m_root);
    if (found == m_nodes.end() || static_cast<std::size_t>(row) >= found->second.children.size())
        return {};
    // The index holds the object id, which stays right when the row moves; parent() and ObjectOf
    // work from it.
    return createIndex(row, 0, static_cast<quintptr>(found->second.children[static_cast<std::size_t>(row)]));
}

QModelIndex CRowTreeModel::parent(const QModelIndex& child) const
{
    const auto found = m_nodes.find(ObjectOf(child));
    return found == m_nodes.end() ? QModelIndex() : ParentIndex(found->second.parent);
}

int CRowTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.column() > 0)
        return 0;
    const auto found = m_nodes.find(parent.isValid() ? ObjectOf(parent) : m_root);
    return found == m_nodes.end() ? 0 : static_cast<int>(found->second.children.size());
}

int CRowTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool CRowTreeModel::hasChildren(const QModelIndex& parent) const
{
    // Lets a view draw the branch mark without reading the level: known children decide first, an
    // unread level says yes, and a level read and found empty says no.
    const DWORD id = parent.isValid() ? ObjectOf(parent) : m_root;
    const auto found = m_nodes.find(id);
    if (found == m_nodes.end() || parent.column() > 0)
        return false;
    if (!found->second.children.empty())
        return true;
    // A level not read yet offers to open.
    return !found->second.loaded && m_document.IsLevel(m_document.FindObject(id));
}

QModelIndex CRowTreeModel::ParentIndex(DWORD parentId) const
{
    return parentId == m_root ? QModelIndex() : IndexOf(parentId);
}

QModelIndex CRowTreeModel::IndexOf(DWORD objectId) const
{
    // The row number is not stored but found by a search among the siblings, so each call costs
    // time in proportion to the size of the level. The root and id 0 give the invalid index.
    const auto node = m_nodes.find(objectId);
    if (objectId == 0 || objectId == m_root || node == m_nodes.end())
        return {};
    const auto parent = m_nodes.find(node->second.parent);
    if (parent == m_nodes.end())
        return {};
    const std::vector<DWORD>& siblings = parent->second.children;
    const auto at = std::find(siblings.begin(), siblings.end(), objectId);
    if (at == siblings.end())
        return {};
    return createIndex(static_cast<int>(at - siblings.begin()), 0, static_cast<quintptr>(objectId));
}

DWORD CRowTreeModel::ObjectOf(const QModelIndex& index) const
{
    // An index of another model gives 0, since its internal id means nothing here; callers take 0
    // as "no row".
    return index.isValid() && index.model() == this ? static_cast<DWORD>(index.internalId()) : 0;
}

bool CRowTreeModel::IsLoaded(DWORD levelId) const
{
    const auto found = m_nodes.find(levelId);
    return found != m_nodes.end() && found->second.loaded;
}

// --- Cells --------------------------------------------------------------------------------------

QString CRowTreeModel::DisplayText(DWORD objectId) const
{
    // Before sorts by this text too, so the bracketed kind of a nameless new row is also what
    // places it among its siblings.
    CTagItem* row = m_document.FindObject(objectId);
    if (row == nullptr)
        return {};
    const std::string name = m_document.GetItemName(row);
    // A new row without a name yet (its form is open) shows its kind instead of a blank line.
    if (name.empty() && row->GetEditState() == kEditStateNew && m_editing != objectId)
        return QString::fromStdString("(" + row->GetTypeName() + ")");
    return QString::fromStdString(name);
}

QVariant CRowTreeModel::data(const QModelIndex& index, int role) const
{
    const DWORD id = ObjectOf(index);
    CTagItem* row = id != 0 ? m_document.FindObject(id) : nullptr;
    if (row == nullptr)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return DisplayText(id);
    case Qt::EditRole:
        // The plain name, without the bracketed kind, so that the editor of a nameless row opens
        // empty.
        return QString::fromStdString(m_document.GetItemName(row));
    case Qt::DecorationRole: {
        int image = -1;
        int selectedImage = -1;
        m_frame.GetItemImage(row, image, selectedImage);
        return RowIcon(image, selectedImage);
    }
    case Qt::FontRole:
        if (row->GetEditState() != kEditStateUnchanged) {
            QFont font = QApplication::font("QTreeView");
            font.setBold(true);
            return font;
        }
        return {};
    case Qt::ForegroundRole:
        return GreyedIf(*row);
    case kObjectRole:
        return static_cast<uint>(id);
    default:
        return {};
    }
}

Qt::ItemFlags CRowTreeModel::flags(const QModelIndex& index) const
{
    const DWORD id = ObjectOf(index);
    // Only the row under rename is editable, so a view can't open an editor before BeginRename has
    // succeeded. With no rename open, id 0 matches m_editing, but RowFlags deals with 0 first.
    return RowFlags(id, id == m_editing);
}

bool CRowTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // The test for 0 is needed: without a rename, a foreign or invalid index would give 0 and
    // match m_editing.
    if (role != Qt::EditRole || m_editing == 0 || ObjectOf(index) != m_editing)
        return false;
    return EndRename(value.toString(), true);
}

// --- Order --------------------------------------------------------------------------------------

bool CRowTreeModel::Before(DWORD a, DWORD b) const
{
    CTagItem* ra = m_document.FindObject(a);
    CTagItem* rb = m_document.FindObject(b);
    // The table number decides first and the text, without regard to case, second. A row that is
    // missing or has no table counts as table 0.
    const int ta = ra != nullptr && ra->GetTable() != nullptr ? ra->GetTable()->m_tableNumber : 0;
    const int tb = rb != nullptr && rb->GetTable() != nullptr ? rb->GetTable()->m_tableNumber : 0;
    if (ta != tb)
        return ta < tb;
    return DisplayText(a).compare(DisplayText(b), Qt::CaseInsensitive) < 0;
}

// Gives the place the row should have, counted with the row itself taken out; for a row not yet
// among the children this is simply where to insert it. The other children must already be in
// order, as the binary search relies on it.
std::size_t CRowTreeModel::SortedPlace(const std::vector<DWORD>& children, DWORD objectId) const
{
    // Among the others (kept in order), after every row that does not sort behind it: a batch of
    // thousands of rows into one level stays a search per row.
    const auto behind = [this](DWORD row, DWORD other) { return Before(row, other); };
    const auto at = std::find(children.begin(), children.end(), objectId);
    if (at == children.end())
        return static_cast<std::size_t>(std::upper_bound(children.begin(), children.end(), objectId, behind) -
                                        children.begin());
    const auto from = static_cast<std::size_t>(at - children.begin());
    // The row sorts before its left neighbour, so only the part in front of it is searched, and
    // taking it out shifts nothing there.
    if (from > 0 && Before(objectId, children[from - 1]))
        return static_cast<std::size_t>(std::upper_bound(children.begin(), at, objectId, behind) - children.begin());
    // The row belongs further back, and its own old place must be taken off. With children E, B,
    // D, F, where E was just renamed, the search ends at 3 and the result is 2: B, D, E, F.
    if (from + 1 < children.size() && Before(children[from + 1], objectId))
        return static_cast<std::size_t>(std::upper_bound(at + 1, children.end(), objectId, behind) - children.begin()) -
               1;
    // A row still in order with both neighbours stays, so a change that doesn't touch the sort key
    // moves nothing, even among equal names.
    return from;
}

// --- Changes ------------------------------------------------------------------------------------

bool CRowTreeModel::Shown(CTagItem* row) const
{
    // Null is allowed, so OnUpdate can pass the result of FindObject on to Insert unchecked.
    return row != nullptr && row->m_treeMarker != 0;
}

void CRowTreeModel::Clear()
{
    // Raised before Qt's begin signal and lowered after the end signal, so the count is above zero
    // while connected slots run.
    ++m_changing;
    beginResetModel();
    m_nodes.clear();
    m_root = 0;
    m_editing = 0;
    m_reloading.clear();
    endResetModel();
    --m_changing;
}

void CRowTreeModel::Rebuild()
{
    ++m_changing;
    beginResetModel();
    m_nodes.clear();
    m_root = 0;
    m_editing = 0;
    m_reloading.clear();
    // Only the root level is read here; deeper levels wait for LoadChildren. Without a row tree,
    // or when the read fails, m_root stays 0 and the model is empty.
    CTagLevel* root = m_document.HasRowTree() ? m_document.GetRootLevel() : nullptr;
    if (root != nullptr && m_document.SafeLoadChildren(root)) {
        m_root = root->GetObjectId();
        Node& node = m_nodes[m_root];
        node.loaded = true;
        for (CTagItem* child : root->m_items)
            if (Shown(child))
                node.children.push_back(child->GetObjectId());
        for (CTagLevel* child : root->m_levels)
            if (Shown(child))
                node.children.push_back(child->GetObjectId());
        // Items and levels were gathered one after the other and are now mixed by table number and
        // text; rows that compare equal keep the gathered order.
        std::stable_sort(node.children.begin(), node.children.end(), [this](DWORD a, DWORD b) { return Before(a, b); });
        for (DWORD id : m_nodes[m_root].children)
            m_nodes[id].parent = m_root;
    }
    endResetModel();
    --m_changing;
}

bool CRowTreeModel::LoadChildren(DWORD levelId)
{
    const auto found = m_nodes.find(levelId);
    CTagLevel* level =
        m_document.GetDocDatabase() != nullptr ? m_document.GetDocDatabase()->FindLevel(levelId) : nullptr;
    // The level needs a node already, which it gets when the level above it is read. Levels must
    // therefore be read from the top down.
    if (found == m_nodes.end() || level == nullptr)
        return false;
    if (found->second.loaded)
        return true;
    if (!m_document.SafeLoadChildren(level))
        return false;
    // Set only after a successful read, so a failed one can be tried again.
    found->second.loaded = true;
    std::vector<DWORD> fresh;
    // A row that already has a node is passed over, or its id would stand in two places.
    for (CTagItem* child : level->m_items)
        if (Shown(child) && m_nodes.count(child->GetObjectId()) == 0)
            fresh.push_back(child->GetObjectId());
    for (CTagLevel* child : level->m_levels)
        if (Shown(child) && m_nodes.count(child->GetObjectId()) == 0)
            fresh.push_back(child->GetObjectId());
    // Invalid for the root, which is just what Qt's begin calls expect as the parent of top rows.
    const QModelIndex at = IndexOf(levelId);
    if (fresh.empty()) {
        // The level's branch mark goes.
        if (at.isValid())
            emit dataChanged(at, at);
        return true;
    }
    ++m_changing;
    // An empty level takes all the new rows as one sorted block with a single signal: three rows
    // are reported as 0 to 2. Otherwise the places may be scattered, and as Qt's insert signal
    // covers only adjoining rows, each row is reported alone.
    if (m_nodes[levelId].children.empty()) {
        std::stable_sort(fresh.begin(), fresh.end(), [this](DWORD a, DWORD b) { return Before(a, b); });
        beginInsertRows(at, 0, static_cast<int>(fresh.size()) - 1);
        m_nodes[levelId].children = fresh;
        for (DWORD id : fresh)
            m_nodes[id].parent = levelId;
        endInsertRows();
    } else {
        for (DWORD id : fresh) {
            // Looked up anew for each row, because m_nodes grows inside the loop and connected
            // slots run with every insert.
            std::vector<DWORD>& children = m_nodes[levelId].children;
            const auto place = static_cast<int>(SortedPlace(children, id));
            beginInsertRows(at, place, place);
            children.insert(children.begin() + place, id);
            m_nodes[id].parent = levelId;
            endInsertRows();
        }
    }
    --m_changing;
    return true;
}

QModelIndex CRowTreeModel::Reveal(DWORD objectId)
{
    // For a row in level B inside level A the chain is B, A, and walking it backwards reads A
    // first, which gives B the node that LoadChildren asks for. If a read fails, the row gets no
    // node and the result is an invalid index.
    if (m_nodes.count(objectId) == 0) {
        // Read the levels above the row from the top down.
        std::vector<CTagLevel*> chain;
        CTagItem* row = m_document.FindObject(objectId);
        for (CTagLevel* p = row != nullptr ? row->GetParent() : nullptr; p != nullptr && p != m_document.GetRootLevel();
             p = p->GetParent())
            chain.push_back(p);
        for (auto it = chain.rbegin(); it != chain.rend(); ++it)
            LoadChildren((*it)->GetObjectId());
    }
    return IndexOf(objectId);
}

void CRowTreeModel::Insert(CTagItem* row)
{
    // A row already in the tree is ignored, so a repeated insert hint does no harm to the order.
    if (!Shown(row) || m_nodes.count(row->GetObjectId()) != 0)
        return;
    CTagLevel* parent = row->GetParent();
    // A row at the top has its parent translated to m_root, which is 0 while no root is read; the
    // row is then dropped, and a later Rebuild reads it.
    const DWORD parentId = parent == nullptr || parent == m_document.GetRootLevel() ? m_root : parent->GetObjectId();
    const auto found = m_nodes.find(parentId);
    if (parentId == 0 || found == m_nodes.end())
        return;
    if (!found->second.loaded) {
        // Reading the level brings the new row with it.
        LoadChildren(parentId);
        return;
    }
    const DWORD id = row->GetObjectId();
    // The place is worked out before beginInsertRows, as Qt must be told of it while the children
    // are still unchanged.
    const auto place = static_cast<int>(SortedPlace(found->second.children, id));
    ++m_changing;
    beginInsertRows(ParentIndex(parentId), place, place);
    std::vector<DWORD>& children = m_nodes[parentId].children;
    children.insert(children.begin() + place, id);
    m_nodes[id].parent = parentId;
    endInsertRows();
    --m_changing;
}

void CRowTreeModel::Forget(DWORD objectId)
{
    const auto found = m_nodes.find(objectId);
    if (found == m_nodes.end())
        return;
    // The list is moved out before the node is erased, since the loop below needs it afterwards
    // and the recursion erases from the same map. No signals are sent here: the callers put the
    // call between Qt's begin and end.
    const std::vector<DWORD> children = std::move(found->second.children);
    m_nodes.erase(found);
    if (objectId == m_editing)
        m_editing = 0;
    for (DWORD child : children)
        Forget(child);
}

void CRowTreeModel::Remove(DWORD objectId)
{
    const QModelIndex index = IndexOf(objectId);
    if (!index.isValid())
        return;
    // Read now, because Forget erases the node that holds it.
    const DWORD parentId = m_nodes[objectId].parent;
    ++m_changing;
    // The signal goes out while the nodes are still in place; the list model uses that moment to
    // look up the ids of the leaving rows.
    beginRemoveRows(index.parent(), index.row(), index.row());
    std::vector<DWORD>& siblings = m_nodes[parentId].children;
    siblings.erase(siblings.begin() + index.row());
    Forget(objectId);
    endRemoveRows();
    --m_changing;
}

void CRowTreeModel::RemoveChildren(DWORD levelId)
{
    const auto found = m_nodes.find(levelId);
    if (found == m_nodes.end())
        return;
    ++m_changing;
    // An empty level must not be announced, as the range would run from 0 to -1.
    if (!found->second.children.empty()) {
        beginRemoveRows(IndexOf(levelId), 0, static_cast<int>(found->second.children.size()) - 1);
        const std::vector<DWORD> children = std::move(m_nodes[levelId].children);
        // A vector that was moved from has no promised content, so it is emptied explicitly.
        m_nodes[levelId].children.clear();
        for (DWORD child : children)
            Forget(child);
        endRemoveRows();
    }
    // The level counts as unread again: hasChildren offers to open it and LoadChildren will read
    // it afresh. The signal below makes the views look at its branch mark again.
    m_nodes[levelId].loaded = false;
    --m_changing;
    if (const QModelIndex at = IndexOf(levelId); at.isValid())
        emit dataChanged(at, at);
}

void CRowTreeModel::Refresh(DWORD objectId)
{
    const QModelIndex index = IndexOf(objectId);
    if (!index.isValid())
        return;
    const DWORD parentId = m_nodes[objectId].parent;
    const auto from = static_cast<std::size_t>(index.row());
    // Counted with the row taken out, so erasing and then inserting at this place is right in both
    // directions.
    const std::size_t to = SortedPlace(m_nodes[parentId].children, objectId);
    if (to != from) {
        const QModelIndex parent = index.parent();
        ++m_changing;
        // Qt counts the target before the row is taken out, so a move down needs one more: from 1
        // to final place 3 passes 4, while from 3 to 1 passes 1.
        beginMoveRows(parent, index.row(), index.row(), parent, static_cast<int>(to > from ? to + 1 : to));
        std::vector<DWORD>& siblings = m_nodes[parentId].children;
        siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(from));
        siblings.insert(siblings.begin() + static_cast<std::ptrdiff_t>(to), objectId);
        endMoveRows();
        --m_changing;
    }
    // Asked for again, since the first index holds the old row number after a move. The signal is
    // sent even when the row stayed, for its text, font or colour may have changed.
    const QModelIndex now = IndexOf(objectId);
    emit dataChanged(now, now);
}

// The sender is ignored, so the tree also follows changes that one of its own views has made.
void CRowTreeModel::OnUpdate(IDocumentView* /*sender*/, UpdateHint hint, DWORD objectId, const CDAColVisChanged*)
{
    switch (hint) {
    case UpdateHint::All:
        Rebuild();
        break;
    case UpdateHint::TreeDestroying:
        Clear();
        break;
    case UpdateHint::SubtreeReloading:
        // Must come before RemoveChildren, which clears the loaded flag. Only levels that were
        // open to reading are noted, so an unread one isn't read just because it was reloaded.
        if (IsLoaded(objectId))
            m_reloading.push_back(objectId);
        RemoveChildren(objectId);
        break;
    case UpdateHint::SubtreeReloaded:
        // A level that was read before is read again at once: its open branch shows the new rows.
        if (const auto at = std::find(m_reloading.begin(), m_reloading.end(), objectId); at != m_reloading.end()) {
            m_reloading.erase(at);
            LoadChildren(objectId);
        }
        break;
    case UpdateHint::ItemInserted:
        Insert(m_document.FindObject(objectId));
        break;
    case UpdateHint::ItemRemoved:
        Remove(objectId);
        break;
    // These all go to Refresh, as a new name or state can change both the look of a row and its
    // place.
    case UpdateHint::ItemWritten:
    case UpdateHint::ItemStateChanged:
    case UpdateHint::CutMarkChanged:
        Refresh(objectId);
        break;
    default:
        break;
    }
}

// --- Rename -------------------------------------------------------------------------------------

bool CRowTreeModel::BeginRename(DWORD objectId, IDocumentView* sender)
{
    // The row must already be in the tree, so a row in an unread level needs Reveal first.
    const QModelIndex index = IndexOf(objectId);
    if (!index.isValid() || !BeginRowRename(m_document, m_document.FindObject(objectId), sender))
        return false;
    // Set before the signal, because the views answer it by asking for flags and text, and both
    // depend on m_editing.
    m_editing = objectId;
    m_editSender = sender;
    emit dataChanged(index, index);
    return true;
}

bool CRowTreeModel::EndRename(const QString& text, bool accepted)
{
    const DWORD id = m_editing;
    if (id == 0)
        return false;
    // Cleared before the row is written, so that a second call arriving meanwhile finds no rename
    // open and returns false.
    m_editing = 0;
    IDocumentView* sender = m_editSender;
    m_editSender = nullptr;
    const RenameOutcome outcome = EndRowRename(m_document, id, text, accepted, sender);
    // Runs after a cancelled or failed rename as well, to bring back the proper text and place.
    // Only a saved name returns true, which setData passes on to Qt.
    Refresh(id);
    return outcome == RenameOutcome::Saved;
}

// --- The list's rows ----------------------------------------------------------------------------

CListRowModel::CListRowModel(CRowTreeModel& rows, COPCDocument& document, COPCMainFrame& frame, QObject* parent)
    : QAbstractItemModel(parent), m_rows(rows), m_document(document), m_frame(frame)
{
    // Taken after the insert, when the new ids can be read from the tree; rows outside the shown
    // level are ignored.
    connect(&m_rows, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex& level, int first, int last) {
        if (!IsLevelParent(level))
            return;
        for (int i = first; i <= last; ++i)
            Insert(m_rows.ObjectOf(m_rows.index(i, 0, level)));
    });
    // Taken before the removal, as afterwards the tree could no longer tell the ids.
    connect(&m_rows, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex& level, int first, int last) { OnRowsAboutToBeRemoved(level, first, last); });
    connect(&m_rows, &QAbstractItemModel::dataChanged, this, [this](const QModelIndex& from, const QModelIndex& to) {
        if (!from.isValid() || !IsLevelParent(from.parent()))
            return;
        for (int i = from.row(); i <= to.row(); ++i)
            Changed(m_rows.ObjectOf(from.siblingAtRow(i)));
    });
    // The row model read afresh has none of the shown rows; the list is shown again by the hint
    // that read it (the row model is told first, being the older view of the document).
    connect(&m_rows, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        beginResetModel();
        Forget();
        endResetModel();
    });
}

QModelIndex CListRowModel::index(int row, int column, const QModelIndex& parent) const
{
    if (parent.isValid() || row < 0 || column < 0 || static_cast<std::size_t>(row) >= m_ids.size() ||
        static_cast<std::size_t>(column) >= m_captions.size())
        return {};
    // All cells of a row carry the same object id, and the column tells them apart.
    return createIndex(row, column, static_cast<quintptr>(m_ids[static_cast<std::size_t>(row)]));
}

QModelIndex CListRowModel::parent(const QModelIndex&) const
{
    return {};
}

int CListRowModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_ids.size());
}

int CListRowModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_captions.size());
}

QModelIndex CListRowModel::IndexOf(DWORD objectId, int column) const
{
    const auto at = std::find(m_ids.begin(), m_ids.end(), objectId);
    return objectId == 0 || at == m_ids.end() ? QModelIndex() : index(static_cast<int>(at - m_ids.begin()), column);
}

DWORD CListRowModel::ObjectOf(const QModelIndex& index) const
{
    return index.isValid() && index.model() == this ? static_cast<DWORD>(index.internalId()) : 0;
}

QVariant CListRowModel::data(const QModelIndex& index, int role) const
{
    const DWORD id = ObjectOf(index);
    CTagItem* row = id != 0 ? m_document.FindObject(id) : nullptr;
    if (row == nullptr)
        return {};
    const auto column = static_cast<std::size_t>(index.column());
    // The first column is the row's name and needs no column set, so a null set there also leaves
    // it with the default alignment.
    CListViewColumns* set = column == 0 ? nullptr : m_frame.Columns().GetColumnSet(m_setName);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole: {
        // The shown name is the stored copy, which changes only when the row is read in or
        // refreshed. While changes are deferred, the list therefore keeps showing the old name;
        // the edit role reads the document.
        if (column == 0 && role == Qt::DisplayRole)
            if (const auto name = m_names.find(id); name != m_names.end())
                return name->second;
        if (column == 0)
            return QString::fromStdString(m_document.GetItemName(row));
        if (role == Qt::EditRole || set == nullptr)
            return {};
        // The same caption can stand for different data columns in different tables, so the column
        // is looked up by the row's table. A negative result leaves the cell blank.
        const int data =
            set->GetDataColumn(m_captions[column], row->GetTable() != nullptr ? row->GetTable()->m_tableNumber : -1);
        return data >= 0 ? QString::fromStdString(m_document.GetItemValueText(row, data)) : QString();
    }
    case Qt::DecorationRole: {
        if (column != 0)
            return {};
        int image = -1;
        int selectedImage = -1;
        m_frame.GetItemImage(row, image, selectedImage);
        return RowIcon(image);
    }
    case Qt::ForegroundRole:
        return column == 0 ? GreyedIf(*row) : QVariant();
    case Qt::TextAlignmentRole:
        if (set != nullptr && set->columns[m_captions[column]].format == 1)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        return {};
    case CRowTreeModel::kObjectRole:
        return static_cast<uint>(id);
    default:
        return {};
    }
}

QVariant CListRowModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || static_cast<std::size_t>(section) >= m_captions.size())
        return QAbstractItemModel::headerData(section, orientation, role);
    const UINT caption = m_captions[static_cast<std::size_t>(section)];
    // A caption id without a string heads its column with nothing; the column menus still name it.
    if (role == Qt::DisplayRole)
        return QString::fromStdString(LoadMessage(caption));
    if (role == Qt::TextAlignmentRole) {
        CListViewColumns* set = m_frame.Columns().GetColumnSet(m_setName);
        const auto* column = set != nullptr ? set->Find(caption) : nullptr;
        const bool right = column != nullptr && column->format == 1;
        return QVariant::fromValue(Qt::Alignment((right ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter));
    }
    return {};
}

Qt::ItemFlags CListRowModel::flags(const QModelIndex& index) const
{
    const DWORD id = ObjectOf(index);
    // The rename is held by the tree model, so a row is editable here, in its name column, exactly
    // while the tree has it under rename.
    return RowFlags(id, index.column() == 0 && m_rows.RenamingObject() == id);
}

bool CListRowModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    // The row model owns the rename; it tells every view of the new name.
    return index.column() == 0 && m_rows.setData(m_rows.IndexOf(ObjectOf(index)), value, role);
}

bool CListRowModel::Taken(DWORD objectId) const
{
    CTagItem* row = objectId != 0 ? m_document.FindObject(objectId) : nullptr;
    // The filter is optional; without one, every row the document can find is taken.
    return row != nullptr && !(m_skip && m_skip(row));
}

bool CListRowModel::IsLevelParent(const QModelIndex& sourceParent) const
{
    // Level 0 means that nothing is shown, so no row of the tree belongs here. Otherwise an
    // invalid parent is the top level and matches only when the root is shown.
    if (m_level == 0)
        return false;
    return sourceParent.isValid() ? m_rows.ObjectOf(sourceParent) == m_level : m_level == m_rows.RootObject();
}

void CListRowModel::PrepareSort() const
{
    // The sort support is the frame's and not this model's own, so the settings are put in before
    // each run of comparisons; Before relies on them.
    m_frame.SortSupport().Set(!m_ascending, m_sortCaption, m_setName);
}

bool CListRowModel::Before(DWORD a, DWORD b) const
{
    return m_frame.SortSupport().Compare(a, b) < 0;
}

void CListRowModel::ReadLevel()
{
    // Adds to m_ids without emptying it and sends no signals, so it has to run inside a reset and
    // after Forget, as in SetLevel.
    const bool top = m_level == m_rows.RootObject();
    const QModelIndex parent = top ? QModelIndex() : m_rows.IndexOf(m_level);
    if (!top && !parent.isValid())
        return;
    for (int i = 0; i < m_rows.rowCount(parent); ++i)
        if (const DWORD id = m_rows.ObjectOf(m_rows.index(i, 0, parent)); Taken(id)) {
            m_ids.push_back(id);
            m_names[id] = QString::fromStdString(m_document.GetItemName(m_document.FindObject(id)));
        }
    PrepareSort();
    // Rows that compare equal in the chosen column keep the order they have in the tree.
    std::stable_sort(m_ids.begin(), m_ids.end(), [this](DWORD a, DWORD b) { return Before(a, b); });
}

bool CListRowModel::SetLevel(DWORD objectId)
{
    beginResetModel();
    // Rows the row model reads on the way are taken in below, not one by one.
    Forget();
    bool read = true;
    // The root level is already read by the tree, while others are revealed first. A row that is
    // no level is accepted too and simply gives an empty list.
    if (objectId != 0 && objectId != m_rows.RootObject()) {
        CTagItem* row = m_document.FindObject(objectId);
        read = row != nullptr && m_rows.Reveal(objectId).isValid();
        if (read && m_document.IsLevel(row) && dynamic_cast<CTagLevel*>(row) != nullptr)
            read = m_rows.LoadChildren(objectId);
    }
    // When the read fails, the level stays 0 and the list stays empty. Id 0 is the way to empty it
    // on purpose, and returns true.
    if (read && objectId != 0) {
        m_level = objectId;
        ReadLevel();
    }
    endResetModel();
    return read;
}

void CListRowModel::SetColumns(const std::string& setName, const std::vector<UINT>& captions)
{
    const auto before = static_cast<int>(m_captions.size());
    const auto after = static_cast<int>(captions.size());
    // Only the difference in number is reported, at the right end: going from 5 captions to 3
    // removes columns 3 and 4. The columns that remain may mean something else now, so the header
    // and cells are reported as changed below.
    if (after < before) {
        beginRemoveColumns({}, after, before - 1);
        m_setName = setName;
        m_captions = captions;
        endRemoveColumns();
    } else if (after > before) {
        beginInsertColumns({}, before, after - 1);
        m_setName = setName;
        m_captions = captions;
        endInsertColumns();
    }
    // Needed for an equal number of captions, where neither branch above ran.
    m_setName = setName;
    m_captions = captions;
    if (after == 0)
        return;
    emit headerDataChanged(Qt::Horizontal, 0, after - 1);
    if (!m_ids.empty())
        emit dataChanged(index(0, 0), index(static_cast<int>(m_ids.size()) - 1, after - 1));
}

void CListRowModel::SortBy(UINT caption, bool ascending)
{
    m_sortCaption = caption;
    m_ascending = ascending;
    Resort();
}

void CListRowModel::Resort()
{
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Taken after the first signal, since views may create persistent indexes in answer to it.
    // They are matched by object id after the sort, so selection and current row follow their
    // rows.
    const QModelIndexList kept = persistentIndexList();
    PrepareSort();
    std::stable_sort(m_ids.begin(), m_ids.end(), [this](DWORD a, DWORD b) { return Before(a, b); });
    QModelIndexList now;
    now.reserve(kept.size());
    for (const QModelIndex& old : kept)
        now << IndexOf(static_cast<DWORD>(old.internalId()), old.column());
    changePersistentIndexList(kept, now);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void CListRowModel::Insert(DWORD objectId)
{
    // A row the filter skips, or one already listed, is left out.
    if (!Taken(objectId) || std::find(m_ids.begin(), m_ids.end(), objectId) != m_ids.end())
        return;
    PrepareSort();
    // The binary search holds only if m_ids is sorted by the same caption and direction; the
    // changes to either go through SortBy, which sorts again.
    const auto place = static_cast<int>(
        std::upper_bound(m_ids.begin(), m_ids.end(), objectId, [this](DWORD a, DWORD b) { return Before(a, b); }) -
        m_ids.begin());
    beginInsertRows({}, place, place);
    m_ids.insert(m_ids.begin() + place, objectId);
    m_names[objectId] = QString::fromStdString(m_document.GetItemName(m_document.FindObject(objectId)));
    endInsertRows();
}

void CListRowModel::Remove(DWORD objectId)
{
    const auto at = std::find(m_ids.begin(), m_ids.end(), objectId);
    // The tree reports ids the filter has kept out of the list, so an unknown id is normal here.
    if (at == m_ids.end())
        return;
    const auto row = static_cast<int>(at - m_ids.begin());
    beginRemoveRows({}, row, row);
    m_ids.erase(m_ids.begin() + row);
    m_names.erase(objectId);
    endRemoveRows();
}

void CListRowModel::Refresh(DWORD objectId)
{
    const auto at = std::find(m_ids.begin(), m_ids.end(), objectId);
    if (at == m_ids.end())
        return;
    const auto from = static_cast<std::size_t>(at - m_ids.begin());
    if (CTagItem* row = m_document.FindObject(objectId))
        m_names[objectId] = QString::fromStdString(m_document.GetItemName(row));
    PrepareSort();
    const auto less = [this](DWORD a, DWORD b) { return Before(a, b); };
    // Two comparisons with the neighbours settle the usual case, where the row keeps its place.
    const bool early = from > 0 && Before(objectId, m_ids[from - 1]);
    const bool late = from + 1 < m_ids.size() && Before(m_ids[from + 1], objectId);
    if (early || late) {
        // The search runs on a copy without the row, because a misplaced row would break the order
        // that upper_bound needs. The result is the final place, turned into Qt's count below just
        // as in the tree's Refresh.
        std::vector<DWORD> others = m_ids;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(from));
        const auto to =
            static_cast<std::size_t>(std::upper_bound(others.begin(), others.end(), objectId, less) - others.begin());
        if (to != from) {
            beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {},
                          static_cast<int>(to > from ? to + 1 : to));
            m_ids = std::move(others);
            m_ids.insert(m_ids.begin() + static_cast<std::ptrdiff_t>(to), objectId);
            endMoveRows();
        }
    }
    // The whole row is reported, as any of its values may have changed; without columns there is
    // no valid index to report.
    if (!m_captions.empty()) {
        const QModelIndex now = IndexOf(objectId);
        emit dataChanged(now, now.siblingAtColumn(static_cast<int>(m_captions.size()) - 1));
    }
}

bool CListRowModel::Deferring() const
{
    static constexpr int kKinds[] = {kMonitoringChange};
    return m_document.Transactions().HasTransactionOfType(kKinds, 1) != FALSE;
}

void CListRowModel::Changed(DWORD objectId)
{
    // During a monitoring change the ids are only collected, each once, so rows keep their place
    // and shown name until the transaction is over.
    if (Deferring()) {
        if (std::find(m_deferred.begin(), m_deferred.end(), objectId) == m_deferred.end())
            m_deferred.push_back(objectId);
        return;
    }
    // The waiting rows go first, so the first change after the transaction brings the whole list
    // up to date.
    TakeDeferred();
    Refresh(objectId);
}

void CListRowModel::TakeDeferred()
{
    // Moved to a local list first: the signals from Refresh can lead back to Changed, which may
    // add to m_deferred during the loop. Ids that have left the list meanwhile are ignored by
    // Refresh.
    const std::vector<DWORD> deferred = std::move(m_deferred);
    m_deferred.clear();
    for (DWORD id : deferred)
        Refresh(id);
}

void CListRowModel::Forget()
{
    // With level 0 the signals of the tree are ignored until SetLevel picks a level again. Column
    // set, captions and sort order are kept. The callers wrap this in a model reset, as no signal
    // is sent here.
    m_level = 0;
    m_ids.clear();
    m_names.clear();
    m_deferred.clear();
}

void CListRowModel::OnRowsAboutToBeRemoved(const QModelIndex& parent, int first, int last)
{
    if (m_level == 0)
        return;
    // The rows go but the level stays shown, so when the tree reads a reloaded level again, its
    // insert signals fill the list anew. Each row is removed singly, as neighbours in the tree may
    // be far apart in the sorted list.
    if (IsLevelParent(parent)) {
        for (int i = first; i <= last; ++i)
            Remove(m_rows.ObjectOf(m_rows.index(i, 0, parent)));
        return;
    }
    // The shown row, or a row above it, leaves: nothing is shown.
    for (QModelIndex at = m_rows.IndexOf(m_level); at.isValid(); at = at.parent()) {
        // Climbs from the shown level to the top, looking for the row that leaves. With C shown
        // inside B inside A, removing A passes C and B and stops at A, whose parent is the invalid
        // index given by the signal.
        if (at.parent() != parent || at.row() < first || at.row() > last)
            continue;
        beginResetModel();
        Forget();
        endResetModel();
        // Called after the reset, so the receiver meets an empty list, though the tree still holds
        // the leaving rows at this point.
        if (m_levelGone)
            m_levelGone();
        return;
    }
}

} // namespace cfgui
