// Copy, cut and paste of rows through the clipboard payload. Cut rows are remembered by object id
// and looked up when the move completes, so a refresh in between cannot leave a dangling row.
#include "configurator/document/OPCDocument.h"

#include "configurator/data/Clipboard.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"

namespace {

constexpr int kProgressCopy = 2;
constexpr int kProgressMove = 3;
constexpr int kTransactionPaste = 20;

const CMessageEntry kClipboardMessages[] = {
    {50031, "Copying..."},
    {50032, "Moving..."},
    {50396, "The clipboard data cannot be pasted: %1"},
};
const CMessageTable kClipboardMessageTable(kClipboardMessages);

} // namespace

std::vector<BYTE> COPCDocument::CopyItems(const std::vector<DWORD>& objectIds, BOOL cut)
{
    CDataStorage payload(this, cut, FALSE);
    std::vector<DWORD> copied;
    for (DWORD id : objectIds) {
        CTagItem* row = FindObject(id);
        if (row == nullptr || IsFixedItem(row) || row->GetEditState() == kEditStateNew)
            continue;
        if (auto* level = dynamic_cast<CTagLevel*>(row))
            payload.AddLevel(level, TRUE);
        else
            payload.AddItem(row);
        copied.push_back(id);
    }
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

BOOL COPCDocument::PasteRecords(const CDataLevel& records, CTagLevel* target, int& pasted, IProgress* progress,
                                BOOL skipExisting)
{
    CTablesDef& tables = Connection().GetTables();
    auto pasteOne = [&](const CDataItem& record) -> CTagItem* {
        CDataAccessBase* sourceTable = tables.FindTable(record.GetTableName());
        if (sourceTable == nullptr)
            return nullptr;
        if (skipExisting) {
            // The rows a new level got by itself (a device's defaults) are not pasted twice.
            CString name;
            for (std::size_t j = 0; j < record.m_columnNames.size(); ++j)
                if (record.m_columnNames[j] == "Name" && record.m_values[j].vt == VT_BSTR)
                    name = record.m_values[j].GetText();
            CDataAccessBase* table = tables.FindChildTable(target->GetTable(), sourceTable->m_recordType);
            if (CTagItem* existing = FindChildItem(target, table, name))
                return existing;
        }
        CTagItem* row = InsertNewItem(target, sourceTable->m_recordType);
        if (row == nullptr)
            return nullptr;
        const std::vector<COleVariant> values = CDataLevel::ValuesForTable(record, row->GetTable(), this);
        int n = 0;
        CDABColumnInfo* columns = row->GetTable()->GetColumns(&n);
        for (int i = 0; i < n && static_cast<std::size_t>(i) < values.size(); ++i) {
            const int role = columns[i].role;
            if (columns[i].name.empty() || role == kColumnRoleID || role == kColumnRoleParentID ||
                role == kColumnRoleSequence)
                continue;
            row->SetValue(i, values[static_cast<std::size_t>(i)]);
        }
        if (progress != nullptr)
            progress->SetTextFormatted(1, LoadMessage(50041), record.GetLocation(), GetItemLocation(row));
        const DWORD id = row->GetObjectId();
        if (!SaveItem(row, nullptr, TRUE)) {
            if (CTagItem* still = FindObject(id))
                DiscardItemChanges(still, nullptr);
            return nullptr;
        }
        ++pasted;
        return row;
    };
    for (const auto& item : records.Items())
        if (pasteOne(*item) == nullptr)
            return FALSE;
    for (const auto& level : records.Levels()) {
        auto* row = dynamic_cast<CTagLevel*>(pasteOne(*level));
        if (row == nullptr)
            return FALSE;
        if (!PasteRecords(*level, row, pasted, progress, TRUE))
            return FALSE;
    }
    return TRUE;
}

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
    try {
        ok = PasteRecords(*payload, target, pasted, progress, FALSE) != FALSE;
    } catch (const CUserException&) {
        ok = false;
    }
    if (progress != nullptr)
        progress->Close();
    if (!ok) {
        // A paste that stops half way takes back what it pasted.
        m_transactions.AbortAll();
        ResetAfterConnect();
        return FALSE;
    }
    transaction.Close();
    return TRUE;
}

int COPCDocument::DeleteCutItems()
{
    const std::vector<DWORD> ids = m_cutIds;
    m_cutIds.clear();
    int deleted = 0;
    CTransactionOb transaction(m_transactions, 30, TRUE);
    for (DWORD id : ids)
        if (CTagItem* row = FindObject(id); row != nullptr && DeleteItem(row, nullptr, FALSE))
            ++deleted;
    return deleted;
}
