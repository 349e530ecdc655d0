/*
 * Lists the monitorable rows of the level selected in the tree and keeps their values current. A
 * timer follows the selection, moves queued updates into the rows, retries rows without an item ID
 * and refreshes the status line. Document hints add, remove or rebuild rows, with insertions and
 * removals between BatchBegins and BatchEnds collected and applied at the end. Check boxes and
 * menu commands both store the row's flag through ApplyMonitorState and then change the server
 * group. m_rows ties object ids to list items, m_filling marks the view's own edits, and m_busy a
 * bulk change in progress.
 */
#include "configurator/ui/monitor/MonitorView.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "configurator/data/TablesDef.h"
#include "configurator/document/Progress.h"
#include "configurator/document/widgets/ProgressDlg.h"
#include "configurator/ui/Commands.h"
#include "configurator/ui/HoverSelect.h"
#include "configurator/ui/monitor/MonitorTexts.h"
#include "platform/service/sync.h"

#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <memory>

using namespace monitor;

namespace {

// The id stored under this role ties a list item to its document row. Sorting moves items about,
// so an item's position cannot serve for that.
constexpr int kObjectIdRole = Qt::UserRole + 1;
constexpr int kTransactionMonitorState = 60;
constexpr int kProgressUpdating = 7;

const CMessageEntry kViewTexts[] = {
    {50043, "Updating '%1'"},
};
const CMessageTable kViewTextTable(kViewTexts);

QString Q(const CString& text)
{
    return QString::fromStdString(text);
}

DWORD ObjectIdOf(const QTreeWidgetItem* item)
{
    return item == nullptr ? 0 : item->data(0, kObjectIdRole).toUInt();
}

} // namespace

COPCMonitorView::COPCMonitorView(COPCDocument* document, QWidget* parent) : QWidget(parent), m_document(document)
{
    setObjectName(kClassName);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_status = new QLabel(this);
    m_status->setObjectName("status");
    m_status->setVisible(false);
    layout->addWidget(m_status);
    m_list = new QTreeWidget(this);
    m_list->setObjectName("list");
    m_list->setRootIsDecorated(false);
    m_list->setColumnCount(kColumnCount);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setAllColumnsShowFocus(true);
    // With the header not clickable, the order set below, ascending by item ID, stays in force.
    m_list->header()->setSectionsClickable(false);
    m_list->setSortingEnabled(true);
    m_list->sortByColumn(kColItemID, Qt::AscendingOrder);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_list);
    m_hover = new cfgui::CHoverSelection(m_list);
    SetHeaderTexts();
    const CPositionOpt& position = GetPositionOptions();
    // The widths are in column order, the same order as the titles in SetHeaderTexts.
    const int widths[] = {position.ItemIDWidth,  position.ValueWidth,      position.TimestampWidth,
                          position.QualityWidth, position.SubQualityWidth, position.LimitBFWidth};
    for (int i = 0; i < kColumnCount; ++i)
        m_list->setColumnWidth(i, widths[i]);

    // itemChanged comes for text changes as well as for the check box. Only the first column has a
    // box, and OnCheckChanged sorts out the rest.
    connect(m_list, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem* item, int column) {
        if (column == kColItemID)
            OnCheckChanged(item);
    });
    connect(m_list, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) { ShowContextMenu(at); });

    m_lastRefresh = m_lastRetry = GetTickCount();
    m_timer = new QTimer(this);
    // The tick is short so that the pane follows the tree's selection quickly; values and retries
    // wait for their own periods, which OnTimer measures.
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, [this] { OnTimer(); });
    m_timer->start();
    if (m_document != nullptr)
        m_document->AddView(this);
    UpdateState();
}

COPCMonitorView::~COPCMonitorView()
{
    if (m_document != nullptr) {
        // Leaving the document's views first means no hint can reach the view while it is being
        // taken down. RemoveAllRows then ends the subscriptions; it can still use m_list, because
        // Qt deletes child widgets later, in the base class destructor.
        m_document->RemoveView(this);
        RemoveAllRows();
    }
}

void COPCMonitorView::SetHeaderTexts()
{
    // The titles are in column order, not in id order: Timestamp, 50256, comes third.
    static const UINT kTitles[] = {50251, 50252, 50256, 50253, 50254, 50255};
    QStringList titles;
    for (UINT id : kTitles)
        titles << Q(LoadMessage(id));
    m_list->setHeaderLabels(titles);
}

// Applies the document's change hints to the list. Row changes hold only for the level shown, and
// during a batch insertions, removals and retries are put off, so that a large change touches the
// list and the group once.
void COPCMonitorView::OnUpdate(IDocumentView*, UpdateHint hint, DWORD objectId, const CDAColVisChanged*)
{
    switch (hint) {
    case UpdateHint::All:
        m_selection = m_document->GetSelectedObject();
        ShowLevel(m_selection, false);
        break;
    case UpdateHint::TreeDestroying:
        // The rows go away: nothing of them may be used from here on.
        RemoveAllRows();
        DropQueuedUpdates();
        m_level = 0;
        break;
    case UpdateHint::SubtreeReloaded:
        // The level's id has not changed, so the reload has to be forced; ShowLevel would
        // otherwise keep the old rows.
        if (objectId == m_level)
            ShowLevel(objectId, true);
        break;
    case UpdateHint::ItemInserted:
        OnItemInserted(objectId);
        break;
    case UpdateHint::ItemRemoved:
        OnItemDeleted(objectId);
        break;
    case UpdateHint::ItemWritten:
        // In a batch, any number of written rows leads to a single retry at the end.
        if (m_batch)
            m_retryPending = true;
        else
            RetryUnresolvedItems();
        break;
    case UpdateHint::LanguageReloaded:
        SetHeaderTexts();
        // Cell texts come from the catalogue too, so each row is written again from its stored
        // record; the subscriptions stay as they are.
        for (auto& [id, item] : m_rows)
            if (CTagItem* row = m_document->FindObject(id))
                UpdateRowTexts(item, row);
        UpdateState();
        break;
    case UpdateHint::BatchBegins:
        m_list->setUpdatesEnabled(false);
        m_batch = true;
        m_retryPending = false;
        m_batchInserted.clear();
        m_batchRemoved.clear();
        m_batchGroupRemovals.clear();
        break;
    case UpdateHint::BatchEnds: {
        m_batch = false;
        // Removals come before insertions. A row removed and inserted again under the same id in
        // one batch thus loses its old item first and then gets a new one; in the other order the
        // insertion would be skipped as already shown and the row then deleted.
        for (DWORD id : m_batchRemoved)
            DeleteRow(id);
        if (!m_batchGroupRemovals.empty())
            m_document->RemoveMonitorItems(m_batchGroupRemovals);
        std::vector<DWORD> add;
        for (DWORD id : m_batchInserted) {
            CTagItem* row = m_document->FindObject(id);
            // An inserted row may have gone again before the batch ended, or its id may have been
            // reported twice.
            if (row == nullptr || m_rows.count(id) != 0)
                continue;
            AddRow(row);
            if (HasKnownItemID(row) && GetMonitorFlag(row))
                add.push_back(id);
        }
        AddToGroup(add);
        m_batchInserted.clear();
        m_batchRemoved.clear();
        m_batchGroupRemovals.clear();
        // The retry runs after the insertions, so it also covers new rows that have no item ID
        // yet.
        if (m_retryPending)
            RetryUnresolvedItems();
        m_retryPending = false;
        m_list->setUpdatesEnabled(true);
        m_list->viewport()->update();
        break;
    }
    case UpdateHint::OptionsApplied:
        // The rows are rebuilt under the new options. The update periods need nothing here, since
        // OnTimer reads them afresh.
        ShowLevel(m_level, true);
        m_hover->ApplySettings();
        break;
    default:
        break;
    }
}

// Level 0 empties the pane, and the level already shown is left alone unless forced. Old rows are
// unsubscribed before the queue is drained, so their values do not keep coming in behind the
// drain. The drain matters on a forced reload: the same ids return, and updates queued for the
// earlier rows would otherwise be written to the new ones.
void COPCMonitorView::ShowLevel(DWORD levelId, bool forced)
{
    if (levelId == 0) {
        RemoveAllRows();
        DropQueuedUpdates();
        m_level = 0;
    } else if (levelId != m_level || forced) {
        RemoveAllRows();
        DropQueuedUpdates();
        m_level = levelId;
        // When the level is not found or fails to load, the pane stays empty but m_level is kept,
        // so a later SubtreeReloaded for that level fills it.
        if (CTagLevel* level = m_document->GetDBConnect()->FindLevel(levelId))
            FillFromLevel(level);
    }
    // Both periods start again, so a newly shown level waits a full period before its first
    // refresh and retry.
    m_lastRefresh = m_lastRetry = GetTickCount();
}

void COPCMonitorView::RemoveAllRows()
{
    // The checked ids are gathered first, because clear() deletes the items that hold the boxes.
    // From clear() until m_rows is emptied the map holds dangling pointers, so nothing may look up
    // a row in between.
    std::vector<DWORD> checked;
    for (const auto& [id, item] : m_rows)
        if (item->checkState(kColItemID) == Qt::Checked)
            checked.push_back(id);
    if (!checked.empty())
        m_document->RemoveMonitorItems(checked);
    m_filling = true;
    m_list->clear();
    m_filling = false;
    m_rows.clear();
}

void COPCMonitorView::DropQueuedUpdates()
{
    CDataUpdateRecord update;
    while (m_document->GetNextDataUpdate(update, FALSE)) {
    }
}

bool COPCMonitorView::IsInAddressSpace(CTagItem* row)
{
    if (!m_document->IsConnected())
        return false;
    CDataAccessBase* addressSpace = m_document->Connection().GetTables().m_addressSpaceTable;
    // The walk starts at the row itself and goes up through its parents, so a row of the address
    // space table counts, and so does anything below one.
    for (CTagItem* at = row; at != nullptr; at = at->GetParent())
        if (at->GetTable() == addressSpace)
            return true;
    return false;
}

// Returns false only when the children could not be loaded. A level outside the address space is a
// success that shows no rows.
bool COPCMonitorView::FillFromLevel(CTagLevel* level)
{
    level->LoadChildren();
    if (level->m_loadFailed)
        return false;
    if (!IsInAddressSpace(level))
        return true;
    m_list->setUpdatesEnabled(false);
    std::vector<DWORD> add;
    for (CTagItem* row : level->m_items) {
        if (row->IsDeleted() || !m_document->IsMonitorable(row))
            continue;
        AddRow(row);
        // This test has to follow AddRow, which asks the document for the item ID. The ids are
        // collected so that the whole level joins the group in one call.
        if (HasKnownItemID(row) && GetMonitorFlag(row))
            add.push_back(row->GetObjectId());
    }
    m_list->setUpdatesEnabled(true);
    AddToGroup(add);
    return true;
}

// Creates the list item for a row and enters it in m_rows; the list owns the item. The item ID is
// requested first because the texts depend on it. Subscribing is left to the caller. m_filling is
// false on return whatever it was before, so a caller cannot rely on holding it across this call.
QTreeWidgetItem* COPCMonitorView::AddRow(CTagItem* row)
{
    OnAddRow(row);
    m_document->GetMonitorItemID(row);
    m_filling = true;
    auto* item = new QTreeWidgetItem();
    item->setData(0, kObjectIdRole, static_cast<uint>(row->GetObjectId()));
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The box is set before UpdateRowTexts, which reads it to decide whether values are shown.
    item->setCheckState(kColItemID, GetMonitorFlag(row) ? Qt::Checked : Qt::Unchecked);
    m_list->addTopLevelItem(item);
    m_rows[row->GetObjectId()] = item;
    UpdateRowTexts(item, row);
    m_filling = false;
    return item;
}

// Takes away the list item only; callers end the subscription themselves. An id without a row is
// ignored, so one reported twice in a batch does no harm.
void COPCMonitorView::DeleteRow(DWORD objectId)
{
    auto found = m_rows.find(objectId);
    if (found == m_rows.end())
        return;
    m_filling = true;
    // Deleting a QTreeWidgetItem also takes it out of its tree.
    delete found->second;
    m_filling = false;
    m_rows.erase(found);
}

void COPCMonitorView::UpdateRowTexts(QTreeWidgetItem* item, CTagItem* row)
{
    // The earlier value is restored at the end, because AddRow calls this with m_filling already
    // set and still needs it.
    const bool wasFilling = m_filling;
    m_filling = true;
    item->setText(kColItemID,
                  HasKnownItemID(row) ? Q(row->m_itemId) : Q(FormatMessageText(50257, {m_document->GetItemName(row)})));
    // The box decides here, not the stored flag, so a caller changing both has to set the box
    // first.
    const bool shown = HasKnownItemID(row) && item->checkState(kColItemID) == Qt::Checked;
    for (int column = kColValue; column < kColumnCount; ++column) {
        CString text;
        if (!shown) {
            text = LoadMessage(50258);
        } else if (!row->m_monitorRecord) {
            text = LoadMessage(50260);
        } else {
            const CMonitorRecord& record = *row->m_monitorRecord;
            switch (column) {
            case kColValue:
                text = IsValueShownFor(record.quality) ? ValueCellText(record.value) : LoadMessage(50260);
                break;
            case kColTimestamp:
                text = FormatTimestamp(record.timestamp);
                break;
            case kColQuality:
                text = QualityText(record.quality);
                break;
            case kColSubquality:
                text = SubstatusText(record.quality);
                break;
            default:
                text = LimitText(record.quality);
                break;
            }
        }
        item->setText(column, Q(text));
    }
    m_filling = wasFilling;
}

bool COPCMonitorView::IsValueShownFor(WORD quality) const
{
    return IsValueShown(quality);
}

void COPCMonitorView::OnItemInserted(DWORD objectId)
{
    CTagItem* row = m_document->FindObject(objectId);
    // Only direct children of the level shown get a row; levels, and rows deeper down or
    // elsewhere, are ignored.
    if (row == nullptr || m_level == 0 || m_document->IsLevel(row) || row->GetParent() == nullptr ||
        row->GetParent()->GetObjectId() != m_level || !IsInAddressSpace(row))
        return;
    if (m_batch) {
        // Just the id is kept, and the row is looked up again when the batch ends.
        m_batchInserted.push_back(objectId);
        return;
    }
    AddRow(row);
    if (HasKnownItemID(row) && GetMonitorFlag(row))
        AddToGroup({objectId});
}

void COPCMonitorView::OnItemDeleted(DWORD objectId)
{
    auto found = m_rows.find(objectId);
    if (found == m_rows.end())
        return;
    // The box tells whether the row is in the group. It is read now because BatchEnds deletes the
    // item before it makes the group removals.
    const bool subscribed = found->second->checkState(kColItemID) == Qt::Checked;
    if (m_batch) {
        m_batchRemoved.push_back(objectId);
        if (subscribed)
            m_batchGroupRemovals.push_back(objectId);
        return;
    }
    // Removing it also drops what is still queued for it, so its values reach no other row.
    m_document->RemoveMonitorItems({objectId});
    DeleteRow(objectId);
}

void COPCMonitorView::OnTimer()
{
    // The progress of a monitoring change dispatches events: the rows stay as they are under it.
    if (m_busy)
        return;
    // The pane shows the level selected in the tree; a selection change tells the views nothing.
    if (const DWORD selected = m_document->GetSelectedObject(); selected != m_selection) {
        m_selection = selected;
        ShowLevel(selected, false);
    }
    // Taken after ShowLevel, which sets both stamps to the current tick: a value from before it
    // could be smaller than the stamps, and the unsigned difference would then be huge. The same
    // arithmetic carries the periods over the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32
    // ms.
    const DWORD now = GetTickCount();
    const CSettingsOpt& settings = GetSettingsOptions();
    if (now - m_lastRefresh > static_cast<DWORD>(settings.UpdateRate))
        RefreshValues();
    if (now - m_lastRetry > static_cast<DWORD>(settings.DBUpdateRate))
        RetryUnresolvedItems();
    UpdateState();
}

// Shows the connection's reason above the list while it is not connected. Without a document, a
// connection or a reason the line is hidden, so a monitor that was never started shows no message.
void COPCMonitorView::UpdateState()
{
    IMonitorConnection* connection = m_document != nullptr ? m_document->GetMonitorConnection() : nullptr;
    CString reason;
    const MonitorState state = connection != nullptr ? connection->GetState(&reason) : MonitorState::NotConnected;
    const bool show = state != MonitorState::Connected && !reason.empty();
    m_status->setText(show ? Q(reason) : QString());
    m_status->setVisible(show);
}

// Empties the queue into the rows. An update's handle is the object id, the key of m_rows. The
// value is stored in the document row first, because UpdateRowTexts reads it from there.
void COPCMonitorView::RefreshValues()
{
    CDataUpdateRecord update;
    while (m_document->GetNextDataUpdate(update, FALSE)) {
        auto found = m_rows.find(update.handle);
        if (found == m_rows.end())
            continue; // a row no longer shown
        CTagItem* row = m_document->FindObject(update.handle);
        if (row == nullptr)
            continue;
        row->SetMonitorValue(update.value, update.quality, update.timestamp);
        UpdateRowTexts(found->second, row);
    }
    // Stamped after the drain, so the time spent on it does not shorten the pause before the next
    // one.
    m_lastRefresh = GetTickCount();
}

// Asks again for the item ID of each row that has none. Such a row is first taken out of the group
// and, if it now has an ID and its flag is set, added back. The two lists are applied in that
// order; the reverse would remove the rows just added.
void COPCMonitorView::RetryUnresolvedItems()
{
    if (m_level != 0) {
        std::vector<DWORD> remove;
        std::vector<DWORD> add;
        for (auto& [id, item] : m_rows) {
            CTagItem* row = m_document->FindObject(id);
            if (row == nullptr || HasKnownItemID(row))
                continue;
            remove.push_back(id);
            m_document->GetMonitorItemID(row);
            UpdateRowTexts(item, row);
            if (HasKnownItemID(row) && GetMonitorFlag(row))
                add.push_back(id);
        }
        if (!remove.empty())
            m_document->RemoveMonitorItems(remove);
        AddToGroup(add);
    }
    // Stamped even when no level is shown, so the timer waits a full period again.
    m_lastRetry = GetTickCount();
}

void COPCMonitorView::AddToGroup(const std::vector<DWORD>& ids)
{
    if (ids.empty())
        return;
    std::vector<CTagItem*> rows;
    // Ids whose rows have gone in the meantime are left out.
    for (DWORD id : ids)
        if (CTagItem* row = m_document->FindObject(id))
            rows.push_back(row);
    m_document->AddMonitorItems(rows);
}

// The flag has two homes: the monitor column where the row's table has one, and otherwise the
// row's own m_monitor. A missing column value counts as off, and any number but 0 as on.
bool COPCMonitorView::GetMonitorFlag(CTagItem* row)
{
    if (row->GetColumnIndex(GetMonitorColumnName()) < 0)
        return row->m_monitor != FALSE;
    const COleVariant* value = m_document->GetItemValueByName(row, GetMonitorColumnName());
    return value != nullptr && VariantToLong(*value) != 0;
}

// Stores the flag in the place GetMonitorFlag reads. Without the column it is set directly and
// cannot fail; with it, the row is edited and saved through the document, with the view as the
// editor. An unchanged flag starts no edit.
bool COPCMonitorView::SetMonitorFlag(CTagItem* row, bool flag)
{
    if (row->GetColumnIndex(GetMonitorColumnName()) < 0) {
        row->m_monitor = flag ? TRUE : FALSE;
        return true;
    }
    if (GetMonitorFlag(row) == flag)
        return true;
    if (!m_document->BeginEditItem(row, this))
        return false;
    COleVariant value;
    value.vt = VT_I4;
    value.lVal = flag ? -1 : 0;
    if (!m_document->SetItemValueByName(row, GetMonitorColumnName(), value) || !m_document->SaveItem(row, this, TRUE)) {
        // A failed set or save ends the edit, so the row does not keep a half-made change.
        m_document->DiscardItemChanges(row, this);
        return false;
    }
    return true;
}

// Stores the flag, then brings the group into line. A failure to store or to change the group is
// reported to the user here, so callers only act on the result.
BOOL COPCMonitorView::ApplyMonitorState(DWORD objectId, bool flag)
{
    CTagItem* row = m_document->FindObject(objectId);
    if (row == nullptr)
        return FALSE;
    if (!SetMonitorFlag(row, flag)) {
        ShowError(FormatMessageText(50261, {row->GetTypeName(), m_document->GetItemName(row)}));
        return FALSE;
    }
    // During a bulk change the group and the texts are left to EnableMonitoring, which sends all
    // ids together instead of one call per row.
    if (!m_busy) {
        BOOL ok = TRUE;
        if (!flag) {
            ok = m_document->RemoveMonitorItems({objectId});
        } else {
            m_document->GetMonitorItemID(row);
            // A flagged row without an item ID is no failure: its flag is stored, and
            // RetryUnresolvedItems adds it once the ID is known.
            if (HasKnownItemID(row))
                ok = m_document->AddMonitorItems({row});
        }
        if (auto found = m_rows.find(objectId); found != m_rows.end())
            UpdateRowTexts(found->second, row);
        if (!ok) {
            ShowError(FormatMessageText(50262, {row->GetTypeName(), m_document->GetItemName(row)}));
            return FALSE;
        }
    }
    OnMonitorStateChanged(row);
    return TRUE;
}

void COPCMonitorView::OnCheckChanged(QTreeWidgetItem* item)
{
    if (m_filling)
        return;
    const DWORD id = ObjectIdOf(item);
    CTagItem* row = m_document->FindObject(id);
    if (row == nullptr)
        return;
    const bool flag = item->checkState(kColItemID) == Qt::Checked;
    // The signal does not say what changed in the column. A box that agrees with the stored flag
    // means there is nothing to store.
    if (flag == GetMonitorFlag(row))
        return;
    if (!ApplyMonitorState(id, flag)) {
        // Refused: the box keeps its old state.
        m_filling = true;
        item->setCheckState(kColItemID, flag ? Qt::Unchecked : Qt::Checked);
        m_filling = false;
    }
    UpdateRowTexts(item, row);
}

// Sets or clears monitoring for the selected rows under a progress display. Flags are stored row
// by row, while the group changes are gathered and made once at the end. m_busy holds off the
// timer and a second command, and tells ApplyMonitorState to leave the group alone.
void COPCMonitorView::EnableMonitoring(bool flag)
{
    // One at a time: the progress dispatches events, a second command among them.
    if (m_busy)
        return;
    // By id, in list order: a row may go while events are dispatched.
    std::vector<DWORD> selected;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* item = m_list->topLevelItem(i); item->isSelected())
            selected.push_back(ObjectIdOf(item));
    if (selected.empty())
        return;
    m_busy = true;
    // The document's progress is the main window's, which keeps the window's commands out meanwhile.
    std::unique_ptr<IProgress> progress = m_progressFactory ? m_progressFactory() : m_document->CreateProgress();
    // A document without a progress display of its own gets a dialog over this window.
    if (!progress)
        progress = std::make_unique<CProgressDlg>(window());
    ProgressDlgParams params;
    params.Set(static_cast<int>(selected.size()), 50036, 24634, kProgressUpdating, nullptr, 500, 1000, 24604);
    progress->SetParams(params);
    std::vector<DWORD> add;
    std::vector<DWORD> remove;
    {
        // One transaction spans the flags of all selected rows and the group changes after them.
        CTransactionOb transaction(m_document->Transactions(), kTransactionMonitorState, TRUE);
        try {
            for (DWORD id : selected) {
                CTagItem* row = m_document->FindObject(id);
                if (row == nullptr || m_rows.count(id) == 0)
                    continue;
                progress->SetTextFormatted(1, LoadMessage(50043), m_document->GetItemLocation(row), {});
                // The progress text may have dispatched events, so the row is looked up again and
                // has to be the same object as before.
                auto found = m_rows.find(id);
                if (found == m_rows.end() || m_document->FindObject(id) != row)
                    continue;
                // The first row that fails ends the run, so the user sees one error rather than
                // one per row; rows already done stay changed.
                if (!ApplyMonitorState(id, flag))
                    break;
                QTreeWidgetItem* item = found->second;
                m_filling = true;
                item->setCheckState(kColItemID, flag ? Qt::Checked : Qt::Unchecked);
                m_filling = false;
                if (!flag) {
                    remove.push_back(id);
                } else if (HasKnownItemID(row)) {
                    add.push_back(id);
                } else {
                    // Without an ID the row goes on the removal list, and also on the other one if
                    // the ID can be found now. Removals are sent first, so it ends up in the
                    // group.
                    remove.push_back(id);
                    m_document->GetMonitorItemID(row);
                    if (HasKnownItemID(row))
                        add.push_back(id);
                }
                UpdateRowTexts(item, row);
            }
        } catch (const CUserException&) {
            // Cancelled: the rows done so far keep their new state.
        }
        // This stands after the catch, so a cancelled run still brings the group into line with
        // the flags it stored: cancelled at the third of five rows, it sends the first two.
        if (!remove.empty())
            m_document->RemoveMonitorItems(remove);
        AddToGroup(add);
        transaction.Close();
    }
    progress->Close();
    // Cleared only after the progress has closed, so events dispatched while it closes still find
    // the view busy.
    m_busy = false;
}

// Returns true for the commands the view carries out itself and false for others, so the caller
// can tell whether the command was taken.
bool COPCMonitorView::OnCommand(UINT command)
{
    switch (command) {
    case kCmdEnableMonitoring:
        EnableMonitoring(true);
        return true;
    case kCmdDisableMonitoring:
        EnableMonitoring(false);
        return true;
    case kCmdSelectAll:
        m_list->selectAll();
        return true;
    case kCmdInvertSelection:
        for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = m_list->topLevelItem(i);
            item->setSelected(!item->isSelected());
        }
        return true;
    default:
        return false;
    }
}

bool COPCMonitorView::OnUpdateCommand(cfgui::CCmdUI& ui)
{
    switch (ui.id) {
    case kCmdEnableMonitoring:
    case kCmdDisableMonitoring:
        // Enabled even without a selection, in which case EnableMonitoring returns at once.
        ui.Enable(true);
        return true;
    case kCmdSelectAll:
        ui.Enable(RowCount() > 0);
        return true;
    case kCmdInvertSelection:
        ui.Enable(!m_list->selectedItems().isEmpty());
        return true;
    default:
        return false;
    }
}

void COPCMonitorView::ShowContextMenu(const QPoint& at)
{
    if (m_list->selectedItems().isEmpty())
        return;
    // The menu has the view as its parent, but is deleted as soon as it closes; otherwise each
    // opening would leave one behind until the view goes.
    std::unique_ptr<QMenu> menu(MakeContextMenu(this));
    // For a scrolling widget the requested position is relative to the viewport, so the viewport
    // has to map it.
    menu->exec(m_list->viewport()->mapToGlobal(at));
}

QMenu* COPCMonitorView::MakeContextMenu(QWidget* parent)
{
    cfgui::CCommandSink sink;
    sink.execute = [this](UINT id) { OnCommand(id); };
    sink.update = [this](cfgui::CCmdUI& ui) {
        // Menu entries the view does not know stay enabled.
        if (!OnUpdateCommand(ui))
            ui.Enable(true);
    };
    QMenu* menu = cfgui::LoadPopupMenu(cfgui::kMenuMonitoring, parent, sink);
    cfgui::UpdateMenuActions(menu, sink);
    return menu;
}

void COPCMonitorView::ShowError(const CString& text)
{
    GetDataPrompts().MessageBox(text, MB_OK | MB_ICONSTOP);
}

QString COPCMonitorView::StatusText() const
{
    // isVisible is also false while a parent window is hidden, so a text that has been set reads
    // as empty until the view is on screen.
    return m_status->isVisible() ? m_status->text() : QString();
}

QString COPCMonitorView::CellText(DWORD objectId, int column) const
{
    auto found = m_rows.find(objectId);
    // An object without a row gives an empty text, the same as an empty cell.
    return found == m_rows.end() ? QString() : found->second->text(column);
}

int COPCMonitorView::RowCount() const
{
    return m_list->topLevelItemCount();
}
