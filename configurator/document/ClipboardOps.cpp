// Copy, cut and paste of rows through the clipboard payload. Cut rows are remembered by object id
// and looked up when the move completes, so a refresh in between cannot leave a dangling row.
#include "configurator/document/OPCDocument.h"

#include "configurator/data/Clipboard.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"

#include <set>

namespace {

constexpr int kProgressCopy = 2;
constexpr int kProgressMove = 3;
constexpr int kTransactionPaste = 20;

// 50228 and 50229 end in a space because ReportPasteRefused appends one of the reasons 50224 to
// 50226 to them.
const CMessageEntry kClipboardMessages[] = {
    {50031, "Copying..."},
    {50032, "Moving..."},
    {50220, "Copy_of_"},
    {50221, "Copy_%1_of_"},
    {50222, "Source: '%1'\nDestination: '%2'\n\n"},
    {50224, "Can't create whole source structure in the destination."},
    {50225, "The destination database has diferent structure than the source database."},
    {50226, "An unspecified error occured."},
    {50227, "An error occured while inserting record to the destination database."},
    {50228, "Can't move source to destination. "},
    {50229, "Can't copy source to destination. "},
    {50232, "Source database: '%1'\n"},
    {50396, "The clipboard data cannot be pasted: %1"},
    {50462, "These references name rows this database does not have; they were left empty:\n%1"},
};
const CMessageTable kClipboardMessageTable(kClipboardMessages);

} // namespace

// Packs the rows into a payload and returns its bytes. An id that names no row, or a row that may
// not be copied, is skipped without a message, so the payload can hold fewer rows than were asked
// for. A cut deletes nothing here: the rows are only marked and remembered until DeleteCutItems
// runs.
std::vector<BYTE> COPCDocument::CopyItems(const std::vector<DWORD>& objectIds, BOOL cut)
{
    CDataStorage payload(this, cut, FALSE);
    std::vector<DWORD> copied;
    // References travel as the location of the row they name, which must be in memory to be
    // found: the referenced tables are loaded first.
    if (!objectIds.empty() && IsConnected()) {
        // The set ignores case, so a table that several columns refer to is loaded once.
        std::set<CString, CNoCaseLess> referenced;
        for (CDataAccessBase* table : Connection().GetTables().m_tables) {
            int n = 0;
            CDABColumnInfo* columns = table->GetColumns(&n);
            for (int i = 0; columns != nullptr && i < n; ++i)
                if (columns[i].role == kColumnRoleReference && !columns[i].refTableName.empty())
                    referenced.insert(columns[i].refTableName);
        }
        for (const CString& name : referenced)
            GetTableRows(Connection().GetTables().FindTable(name));
    }
    for (DWORD id : objectIds) {
        CTagItem* row = FindObject(id);
        if (row == nullptr || !CanCopyItem(row))
            continue;
        if (auto* level = dynamic_cast<CTagLevel*>(row))
            payload.AddLevel(level, TRUE);
        else
            payload.AddItem(row);
        copied.push_back(id);
    }
    // The marks of an earlier cut go first, for a plain copy too, so that only the latest cut is
    // ever pending.
    ClearCutMarks();
    if (cut) {
        m_cutIds = copied;
        for (DWORD id : m_cutIds) {
            if (CTagItem* row = FindObject(id))
                row->m_cut = TRUE;
            UpdateAllViews(nullptr, UpdateHint::CutMarkChanged, id);
        }
    }
    return payload.Save();
}

void COPCDocument::ClearCutMarks()
{
    for (DWORD id : m_cutIds) {
        // A row that a refresh replaced is simply gone.
        if (CTagItem* row = FindObject(id)) {
            row->m_cut = FALSE;
            UpdateAllViews(nullptr, UpdateHint::CutMarkChanged, id);
        }
    }
    m_cutIds.clear();
}

// Tries names until one is unique, each time putting the prefix before the original name and not
// before the last try: "Pump" becomes "Copy_of_Pump", then "Copy_1_of_Pump", then
// "Copy_2_of_Pump". A row without a Name column, a parent or a name is left as it is. Only the row
// in memory changes, so the call belongs before SaveItem.
void COPCDocument::MakeUniqueCopyName(CTagItem* row)
{
    const int index = row != nullptr ? row->GetColumnIndex("Name") : -1;
    if (index < 0 || row->GetParent() == nullptr)
        return;
    const CString original = GetItemName(row);
    if (original.empty())
        return;
    for (int n = 0; n < 10000 && !IsNameUnique(row); ++n) {
        const CString prefix = n == 0 ? LoadMessage(50220) : FormatMessageText(50221, {std::to_string(n)});
        const CString candidate = prefix + original;
        row->SetValue(index, COleVariant(std::string_view(candidate)));
    }
}

// The source database is named only when it differs from the open one; within one database the two
// locations say enough.
void COPCDocument::ReportPasteRefused(const CDataStorage& payload, const CString& entry, CTagLevel* target, UINT reason)
{
    std::string text;
    if (payload.GetSourceDatabase() != GetPathName())
        text += FormatMessageText(50232, {payload.GetSourceDatabase()});
    text += FormatMessageText(50222, {entry, GetItemLocation(target)});
    text += LoadMessage(payload.IsMove() ? 50228 : 50229) + LoadMessage(reason);
    ShowMessage(text, MB_OK | MB_ICONSTOP);
}

// Pastes one level of the payload under target: the plain items first, then each sublevel followed
// at once by its own contents, since those need a saved row to hang under. It stops at the first
// failure and undoes nothing itself; PasteItems aborts the transaction. The count in pasted covers
// newly saved rows only.
BOOL COPCDocument::PasteRecords(const CDataStorage& payload, const CDataLevel& records, CTagLevel* target, int& pasted,
                                IProgress* progress, BOOL skipExisting)
{
    CTablesDef& tables = Connection().GetTables();
    UINT reason = 0;
    CString failedEntry;
    // Returns the pasted row, or null with reason set to the text to show. A null with reason 0
    // means that the user has already been told.
    auto pasteOne = [&](const CDataItem& record) -> CTagItem* {
        failedEntry = record.GetLocation();
        CDataAccessBase* sourceTable = tables.FindTable(record.GetTableName());
        CDataAccessBase* table = nullptr;
        // The record's own table only supplies the record type. The table to paste into is the
        // child of the target's table with that type, so a row can go under another kind of
        // parent, provided the accessor names agree.
        if (sourceTable != nullptr)
            table = tables.FindChildTable(target->GetTable(), sourceTable->m_recordType);
        if (table == nullptr || table->m_accessorName != record.GetAccessorName()) {
            reason = 50224;
            return nullptr;
        }
        // Rows from a database whose table has other columns would be stored half or wrongly.
        if (!CDataLevel::RecordMatchesTable(record, table)) {
            reason = 50225;
            return nullptr;
        }
        if (skipExisting) {
            // The rows a new level got by itself (a device's defaults) are not pasted twice.
            CString name;
            for (std::size_t j = 0; j < record.m_columnNames.size(); ++j)
                if (record.m_columnNames[j] == "Name" && record.m_values[j].vt == VT_BSTR)
                    name = record.m_values[j].GetText();
            // A row found by its name stands in for the pasted one and becomes the parent of the
            // records below it; its own values are not overwritten.
            if (CTagItem* existing = FindChildItem(target, table, name))
                return existing;
        }
        const std::vector<COleVariant> values = CDataLevel::ValuesForTable(record, table, this);
        CTagItem* row = InsertNewItem(target, sourceTable->m_recordType);
        if (row == nullptr) {
            reason = 50226;
            return nullptr;
        }
        int n = 0;
        CDABColumnInfo* columns = row->GetTable()->GetColumns(&n);
        for (int i = 0; i < n && static_cast<std::size_t>(i) < values.size(); ++i) {
            const int role = columns[i].role;
            // The source's ID, parent and sequence are not carried over, because they describe the
            // place the row was copied from.
            if (columns[i].name.empty() || role == kColumnRoleID || role == kColumnRoleParentID ||
                role == kColumnRoleSequence)
                continue;
            const COleVariant& value = values[static_cast<std::size_t>(i)];
            // An empty value can also mean that the source had no reference. The record's own text
            // decides: only one longer than two characters is noted as lost.
            if (role == kColumnRoleReference && (value.vt == VT_EMPTY || value.vt == VT_NULL)) {
                // A reference the source had that names no row here is said, not dropped silently.
                for (std::size_t j = 0; j < record.m_columnNames.size(); ++j)
                    if (record.m_columnNames[j] == columns[i].name && record.m_values[j].vt == VT_BSTR &&
                        record.m_values[j].GetText().size() > 2)
                        m_unresolvedReferences.push_back(record.GetLocation() + ": " + columns[i].name + " -> " +
                                                         record.m_values[j].GetText());
            }
            row->SetValue(i, value);
        }
        // Needs the pasted Name to be set already, and must come before the save so that the
        // unique name is the one stored.
        MakeUniqueCopyName(row);
        if (progress != nullptr)
            progress->SetTextFormatted(1, LoadMessage(50041), record.GetLocation(), GetItemLocation(row));
        // The id is kept because, after a failed save, the row is looked up afresh instead of
        // being reached through the old pointer.
        const DWORD id = row->GetObjectId();
        if (!SaveItem(row, nullptr, TRUE)) {
            if (CTagItem* still = FindObject(id))
                DiscardItemChanges(still, nullptr);
            reason = 0; // SaveItem said why
            return nullptr;
        }
        ++pasted;
        return row;
    };
    // Reports at the level where the paste failed. A nested PasteRecords has done its own
    // reporting, so its FALSE is passed up without calling this again.
    auto failed = [&]() {
        if (reason != 0)
            ReportPasteRefused(payload, failedEntry, target, reason);
        return FALSE;
    };
    for (const auto& item : records.Items())
        if (pasteOne(*item) == nullptr)
            return failed();
    for (const auto& level : records.Levels()) {
        CTagItem* pastedRow = pasteOne(*level);
        auto* row = dynamic_cast<CTagLevel*>(pastedRow);
        // Contents can only go under a level. If the pasted row is a plain item, the structures
        // differ and 50224 is shown; if it is null, the reason pasteOne set is kept.
        if (row == nullptr) {
            if (pastedRow != nullptr)
                reason = 50224;
            return failed();
        }
        // Below the top level rows with a known name are reused. At the top, where PasteItems
        // passes FALSE, they are pasted again under a copy name.
        if (!PasteRecords(payload, *level, row, pasted, progress, TRUE))
            return FALSE;
    }
    return TRUE;
}

// The checks and the decoding of the payload come before the transaction, so a bad payload leaves
// nothing to undo. A reference left empty does not fail the paste; it is listed after the commit.
// The rows of a move are not deleted here, that is left to DeleteCutItems.
BOOL COPCDocument::PasteItems(const std::vector<BYTE>& data, DWORD targetLevelId, IProgress* progress)
{
    if (IsReadOnly()) {
        ShowMessage(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    CTagLevel* target = GetDBConnect()->FindLevel(targetLevelId);
    if (target == nullptr)
        return FALSE;
    std::unique_ptr<CDataStorage> payload;
    try {
        payload = CDataStorage::Load(data.data(), data.size());
    } catch (const std::exception& e) {
        ShowMessage(FormatMessageText(50396, {e.what()}), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    if (progress != nullptr) {
        ProgressDlgParams p;
        p.Set(payload->GetTotalCount(), payload->IsMove() ? 50032 : 50031, 24630,
              payload->IsMove() ? kProgressMove : kProgressCopy, nullptr, 500, 1000, 24604);
        progress->SetParams(p);
    }
    CTransactionOb transaction(m_transactions, kTransactionPaste, TRUE);
    int pasted = 0;
    bool ok = false;
    m_unresolvedReferences.clear();
    try {
        // The payload is passed twice: once for the texts of a refusal and once as the top level
        // of records.
        ok = PasteRecords(*payload, *payload, target, pasted, progress, FALSE) != FALSE;
    } catch (const CUserException&) {
        // A stop by the user is undone like a refusal, but without a message here.
        ok = false;
    }
    if (progress != nullptr)
        progress->Close();
    if (!ok) {
        // A paste that stops half way takes back what it pasted.
        m_transactions.AbortAll();
        // Comes after the abort, so that what is loaded and shown is the state without the pasted
        // rows.
        ReloadAndShowAfterAbort();
        return FALSE;
    }
    transaction.Close();
    if (!m_unresolvedReferences.empty()) {
        // Lists at most 20 references: 25 of them give 20 lines and "...".
        std::string list;
        for (std::size_t i = 0; i < m_unresolvedReferences.size() && i < 20; ++i)
            list += m_unresolvedReferences[i] + "\n";
        if (m_unresolvedReferences.size() > 20)
            list += "...\n";
        ShowMessage(FormatMessageText(50462, {list}), MB_OK | MB_ICONEXCLAMATION);
    }
    return TRUE;
}

// Finishes a move by deleting the rows remembered by CopyItems, and returns how many went. A row
// that is gone by now, or that DeleteItem refuses, is not counted.
int COPCDocument::DeleteCutItems()
{
    const std::vector<DWORD> ids = m_cutIds;
    // The list is emptied before the first deletion, so a second call finds nothing left to
    // delete.
    m_cutIds.clear();
    int deleted = 0;
    CTransactionOb transaction(m_transactions, 30, TRUE);
    for (DWORD id : ids)
        if (CTagItem* row = FindObject(id); row != nullptr && DeleteItem(row, nullptr, FALSE))
            ++deleted;
    return deleted;
}
