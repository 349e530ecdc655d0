// Multiply: numbered copies of one row next to it, optionally with the rows below a level.
#include "configurator/document/OPCDocument.h"

#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"

#include <cstdio>

namespace {

const CMessageEntry kMultiplyMessages[] = {
    {50030, "Multiplying..."},
    {50040, "Inserting '%1'"},
    {50214, "%1 items have been successfuly inserted."},
    {50215, "%1 item has been successfuly inserted."},
    {50216, "%1 error(s) occurred."},
    {50217, "Can't insert item '%1'."},
    {50218, "\nProceed with multiplying ?"},
    {50219, "%1 name contain invalid character(s)."},
};
const CMessageTable kMultiplyMessageTable(kMultiplyMessages);

constexpr int kProgressMultiply = 0;
constexpr int kTransactionMultiply = 10;

} // namespace

// With base text "Tag", first number 8 and 3 places, index 2 gives "Tag010". The places are a
// minimum width, so 100 with 2 places stays "100". MultiplyItem allows at most 40 places, which
// fits the buffer.
CString COPCDocument::FormatMultiplyName(int index, const MultiplyParams& params)
{
    char number[64];
    std::snprintf(number, sizeof number, "%0*d", params.numberOfDecPlaces, params.firstNumber + index);
    return params.baseText + number;
}

// Makes a new row in memory only; the caller has to save or discard it. A null parent puts the
// copy beside its source.
CTagItem* COPCDocument::CopyItem(CTagItem* source, CTagLevel* parent)
{
    if (parent == nullptr)
        parent = source->GetParent();
    CTagItem* copy = InsertNewItem(parent, source->GetTable()->m_recordType);
    if (copy == nullptr)
        return nullptr;
    // Every value but the keys and the Sequence number, which the write gives the copy.
    int n = 0;
    CDABColumnInfo* columns = source->GetTable()->GetColumns(&n);
    for (int i = 0; i < n; ++i) {
        const int role = columns[i].role;
        if (columns[i].name.empty() || role == kColumnRoleID || role == kColumnRoleParentID ||
            role == kColumnRoleSequence)
            continue;
        copy->SetValue(i, source->GetValue(i));
    }
    return copy;
}

// Copies the rows below source depth first and stops at the first failure. Rows saved before that
// stay, and counter tells how many there were.
BOOL COPCDocument::CopyChildren(CTagLevel* target, CTagLevel* source, int& counter, IProgress* progress)
{
    if (!SafeLoadChildren(source))
        return FALSE;
    auto copyOne = [&](CTagItem* child) -> CTagItem* {
        CTagItem* copy = CopyItem(child, target);
        if (copy == nullptr)
            return nullptr;
        if (progress != nullptr)
            progress->SetTextFormatted(1, LoadMessage(50040), GetItemLocation(copy), {});
        // Each copy is saved before anything is copied below it, because WriteItem takes the
        // parent ID of a new row from its parent. A copy that can't be saved is destroyed by the
        // discard, so its pointer must not be used afterwards.
        if (!SaveItem(copy, nullptr, TRUE)) {
            DiscardItemChanges(copy, nullptr);
            return nullptr;
        }
        ++counter;
        return copy;
    };
    // The loop runs over its own copy of the list, so it doesn't depend on the level's list
    // staying the same while rows are inserted and views are told.
    const std::list<CTagItem*> items = source->m_items;
    for (CTagItem* child : items)
        if (CanCopyChild(child) && copyOne(child) == nullptr)
            return FALSE;
    const std::list<CTagLevel*> levels = source->m_levels;
    for (CTagLevel* child : levels) {
        if (!CanCopyChild(child))
            continue;
        // The cast turns a null result into null as well, so one test covers a failed copy and a
        // copy that isn't a level.
        auto* copy = dynamic_cast<CTagLevel*>(copyOne(child));
        if (copy == nullptr || !CopyChildren(copy, child, counter, progress))
            return FALSE;
    }
    return TRUE;
}

// Counts the rows below the level without the level itself, loading each level on the way. Three
// items and one sublevel with two items give 4 + 2 = 6. A level that can't be read adds nothing
// below itself.
int COPCDocument::CountSubtree(CTagLevel* level)
{
    if (!SafeLoadChildren(level))
        return 0;
    int count = static_cast<int>(level->m_items.size() + level->m_levels.size());
    for (CTagLevel* child : level->m_levels)
        count += CountSubtree(child);
    return count;
}

// The question whether to go on makes sense only while copies are left. With 5 copies, an error at
// index 3 asks, while one at index 4 just shows the message and returns TRUE.
BOOL COPCDocument::ConfirmMultiplyError(CTagItem* copy, const MultiplyParams& params, int index)
{
    std::string text = FormatMessageText(50217, {copy != nullptr ? GetItemLocation(copy) : CString()});
    if (index < params.numberOfItems - 1)
        return GetDataPrompts().MessageBox(text + LoadMessage(50218), MB_YESNO | MB_ICONQUESTION) == IDYES;
    ShowMessage(text, MB_OK | MB_ICONSTOP);
    return TRUE;
}

void COPCDocument::ReportMultiplyResult(int inserted, int errors)
{
    std::string text = FormatMessageText(inserted == 1 ? 50215 : 50214, {std::to_string(inserted)}) + "\n";
    if (errors > 0)
        text += FormatMessageText(50216, {std::to_string(errors)});
    ShowMessage(text, MB_OK | MB_ICONINFORMATION);
}

// Checks everything that can be checked before the first write, then makes, names and saves the
// copies one at a time inside one transaction. TRUE means that the run ended without a cancel;
// single copies may still have failed, and the closing message counts them.
BOOL COPCDocument::MultiplyItem(CTagItem* row, MultiplyParams params, IProgress* progress)
{
    if (IsReadOnly()) {
        ShowMessage(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    if (row == nullptr || IsFixedItem(row))
        return FALSE;
    if (params.baseText.empty())
        params.baseText = GetItemName(row);
    const bool level = IsLevel(row);
    // The casts to CTagLevel further down rely on this: the subtree is copied only when the row is
    // a level.
    if (!level)
        params.includeSubtree = false;
    if (params.numberOfItems < 1 || params.numberOfItems > 100000 || params.numberOfDecPlaces < 1 ||
        params.numberOfDecPlaces > 40)
        return FALSE;
    // The copies differ in their numbers only: the first and the last name show whether the
    // pattern keeps the naming rule, before anything is written.
    for (const int index : {0, params.numberOfItems - 1}) {
        const CString name = FormatMultiplyName(index, params);
        if (!IsValidName(row, name)) {
            CString text = FormatMessageText(50219, {row->GetTypeName()});
            if (const CString rule = GetNameRuleText(row); !rule.empty())
                text += " " + rule;
            ShowMessage(FormatMessageText(50217, {name}) + "\n" + text, MB_OK | MB_ICONSTOP);
            return FALSE;
        }
    }
    if (!CheckMultiply(row, params))
        return FALSE;
    CTransactionOb transaction(m_transactions, kTransactionMultiply, TRUE);
    // Each copy counts for itself and for the rows below it: 6 rows below and 5 copies give (6 +
    // 1) * 5 = 35 steps.
    const int range = params.includeSubtree ? (CountSubtree(static_cast<CTagLevel*>(row)) + 1) * params.numberOfItems
                                            : params.numberOfItems;
    if (progress != nullptr) {
        ProgressDlgParams p;
        p.Set(range, 50030, 24630, kProgressMultiply, nullptr, 500, 1000, 24604);
        progress->SetParams(p);
    }
    int inserted = 0;
    int errors = 0;
    try {
        for (int i = 0; i < params.numberOfItems; ++i) {
            CTagItem* copy = CopyItem(row, nullptr);
            if (copy == nullptr)
                break;
            // The name is set before the hook and the progress text, since both may need the
            // copy's final name; the location shown is built from it.
            SetItemValueByName(copy, "Name", COleVariant(std::string_view(FormatMultiplyName(i, params))));
            OnMultiplyCopyCreated(row, copy, params, i);
            if (progress != nullptr)
                progress->SetTextFormatted(1, LoadMessage(50040), GetItemLocation(copy), {});
            // The id is kept so that the copy can be looked up after the save. FindObject then
            // tells whether it still exists, without touching the old pointer.
            const DWORD copyId = copy->GetObjectId();
            bool goOn = true;
            if (SaveItem(copy, nullptr, TRUE)) {
                if (params.includeSubtree) {
                    int below = 0;
                    if (!CopyChildren(static_cast<CTagLevel*>(copy), static_cast<CTagLevel*>(row), below, progress)) {
                        // A copy whose subtree broke off counts as an error, not as inserted,
                        // although the copy itself and the rows saved below it remain.
                        ++errors;
                        goOn = ConfirmMultiplyError(copy, params, i) != FALSE;
                    } else {
                        ++inserted;
                    }
                } else {
                    ++inserted;
                }
            } else {
                ++errors;
                goOn = ConfirmMultiplyError(copy, params, i) != FALSE;
            }
            // A copy that was not saved never stays in the tree.
            if (CTagItem* still = FindObject(copyId); still != nullptr && still->GetEditState() == kEditStateNew)
                DiscardItemChanges(still, nullptr);
            if (!goOn)
                break;
        }
    } catch (const CUserException&) {
        // Cancel takes back every copy of this Multiply.
        if (progress != nullptr)
            progress->Close();
        // The abort undoes the database side only. The tree still holds the copies, so it is
        // rebuilt from the database, which also ends the life of row and of every other row
        // pointer the caller holds.
        m_transactions.AbortAll();
        ReloadAndShowAfterAbort();
        return FALSE;
    }
    if (progress != nullptr)
        progress->Close();
    // Closed before the result is shown, so that the transaction doesn't stay open while the
    // message box waits.
    transaction.Close();
    ReportMultiplyResult(inserted, errors);
    return TRUE;
}
