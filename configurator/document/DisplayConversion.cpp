/*
 * Converts row values between their stored form and the form shown to users, in both directions,
 * and finds rows by the dotted path that stands in for a reference ID. Reading runs from
 * GetItemValue through ItemValueToDisplay to ValueToDisplay; writing runs from SetItemValue
 * through ItemDisplayToValue to DisplayToValue. Both directions try references first, then the
 * UpdateRate scaling, then Convert, and Yes/No texts last. The reference branches depend on
 * GetTableRows, which loads tree levels on demand, so a conversion can load children into the
 * tree.
 */
#include "configurator/data/Messages.h"
#include "configurator/data/Utilities.h"
#include "configurator/document/OPCDocument.h"

#include <algorithm>
#include <list>

namespace {

const CMessageEntry kDisplayMessages[] = {
    {50021, "Lookup Error"},
    {50210, "Yes"},
    {50211, "No"},
    {50240, "<empty>"},
};
const CMessageTable kDisplayMessageTable(kDisplayMessages);

constexpr int kRecordTypeDigitalAlarm = 40500;
constexpr int kRecordTypeLimitAlarm = 40501;

// Marks where a path stops climbing: a row without a table, in a fixed table or in the root table
// contributes no name.
bool IsFixedTable(const CDataAccessBase* table)
{
    return table == nullptr || table->m_fixed != 0 || table->m_kind == kTableKindRoot;
}

} // namespace

// Scales UpdateRate of the two alarm record types between stored seconds and shown milliseconds,
// in place. Other columns and record types, and missing values, are left untouched.
BOOL COPCDocument::ConvertSpecialValue(BOOL toDisplay, VARIANT& value, std::string_view column, int recordType)
{
    if (column != "UpdateRate" || (recordType != kRecordTypeDigitalAlarm && recordType != kRecordTypeLimitAlarm))
        return FALSE;
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return FALSE;
    // Work on a copy, so that a value that won't convert to a double keeps its original type and
    // content.
    COleVariant v(value);
    if (!TryChangeVariantType(v, VT_R8))
        return FALSE;
    COleVariant out;
    if (toDisplay) {
        // Whole milliseconds; rounding keeps 0.25 s from showing as 249.
        out.vt = VT_I4;
        // The cast truncates toward zero, so the half must carry the value's sign: 0.25 gives
        // 250.5 and then 250, -0.25 gives -250.5 and then -250.
        out.lVal = static_cast<LONG>(v.dblVal * 1000.0 + (v.dblVal >= 0 ? 0.5 : -0.5));
    } else {
        out.vt = VT_R8;
        out.dblVal = v.dblVal * 0.001;
    }
    static_cast<COleVariant&>(value) = out;
    return FALSE;
}

void COPCDocument::ValueToDisplay(VARIANT& value, std::string_view column, int recordType)
{
    if (!IsConnected())
        return;
    CDABColumnInfo* info = Connection().GetTables().FindColumn(column, recordType);
    if (info != nullptr && info->role == kColumnRoleReference) {
        // A missing reference counts as ID 0, which skips the lookup and yields an empty text, not
        // an empty variant.
        const LONG id = value.vt == VT_EMPTY || value.vt == VT_NULL ? 0 : VariantToLong(value);
        CString text;
        if (id != 0) {
            CDataAccessBase* target = Connection().GetTables().FindTable(info->refTableName);
            CTagItem* row = nullptr;
            if (target != nullptr) {
                // The index is tried first because GetTableRows walks and sorts the whole table.
                // That call is made only for its loading; its result is dropped and the index is
                // asked again.
                row = GetDBConnect()->m_index.FindByID(target->m_tableName, id);
                if (row == nullptr) {
                    // Referenced rows are loaded on first use.
                    GetTableRows(target);
                    row = GetDBConnect()->m_index.FindByID(target->m_tableName, id);
                }
            }
            text = row != nullptr ? GetItemPath(row) : LoadMessage(50021);
        }
        static_cast<COleVariant&>(value) = COleVariant(std::string_view(text));
        return;
    }
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return;
    // Must precede Convert, which then sees milliseconds.
    ConvertSpecialValue(TRUE, value, column, recordType);
    if (Convert(TRUE, value, column, recordType))
        return;
    if (IsEnumerated(column, recordType))
        return; // a value without a text stays the number
    if (info != nullptr && info->binding.wType == DBTYPE_BOOL) {
        COleVariant v(value);
        // A value that can't be converted to VT_BOOL takes the "No" text.
        const bool set = TryChangeVariantType(v, VT_BOOL) && v.boolVal != 0;
        static_cast<COleVariant&>(value) = COleVariant(std::string_view(LoadMessage(set ? 50210 : 50211)));
    }
}

void COPCDocument::DisplayToValue(VARIANT& value, std::string_view column, int recordType)
{
    if (!IsConnected())
        return;
    CDABColumnInfo* info = Connection().GetTables().FindColumn(column, recordType);
    if (info != nullptr && info->role == kColumnRoleReference) {
        // Only text is looked up as a path; a value of another type is handled as an ID below.
        const CString text = value.vt == VT_BSTR ? VariantToText(value) : CString();
        CDataAccessBase* target = Connection().GetTables().FindTable(info->refTableName);
        CTagItem* row = text.empty() || target == nullptr ? nullptr : FindItemByItemPath(target, text);
        if (row == nullptr && value.vt != VT_BSTR && value.vt != VT_EMPTY && value.vt != VT_NULL)
            return; // already an ID (forms write the chosen row's ID)
        // Empty text, a missing value and a path that matches no row all clear the reference.
        static_cast<COleVariant&>(value) = row != nullptr ? COleVariant(row->GetIDValue()) : COleVariant();
        return;
    }
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return;
    ConvertSpecialValue(FALSE, value, column, recordType);
    if (Convert(FALSE, value, column, recordType) || IsEnumerated(column, recordType))
        return;
    // Texts other than the two shown ones pass through unchanged; SetItemValue's type change then
    // deals with forms such as "1".
    if (info != nullptr && info->binding.wType == DBTYPE_BOOL && value.vt == VT_BSTR) {
        // "Yes" and "No" as shown; the stored forms (1/0, true/false) are read as well so that
        // files written before still import.
        const CString text = VariantToText(value);
        if (text == LoadMessage(50210))
            static_cast<COleVariant&>(value) = COleVariant::Bool(true);
        else if (text == LoadMessage(50211))
            static_cast<COleVariant&>(value) = COleVariant::Bool(false);
    }
}

void COPCDocument::ItemValueToDisplay(VARIANT& value, std::string_view column, CTagItem* row)
{
    if (row != nullptr && row->GetTable() != nullptr)
        ValueToDisplay(value, column, row->GetTable()->m_recordType);
}

void COPCDocument::ItemDisplayToValue(VARIANT& value, std::string_view column, CTagItem* row)
{
    if (row != nullptr && row->GetTable() != nullptr)
        DisplayToValue(value, column, row->GetTable()->m_recordType);
}

CString COPCDocument::GetItemPath(CTagItem* row)
{
    std::vector<CString> names;
    // Names are gathered from the row upwards and joined in reverse: C, B, A becomes "A.B.C".
    for (CTagItem* r = row; r != nullptr && !IsFixedTable(r->GetTable()); r = r->GetParent()) {
        CString name = GetItemName(r);
        names.push_back(name.empty() ? LoadMessage(50240) : name);
    }
    CString path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += (path.empty() ? "" : ".") + *it;
    return path;
}

// Returns the table's undeleted rows in ascending ID order, loading each level it passes through.
std::vector<CTagItem*> COPCDocument::GetTableRows(CDataAccessBase* table)
{
    std::vector<CTagItem*> rows;
    if (table == nullptr || m_root == nullptr)
        return rows;
    // The chain of tables from below the root down to the table; the rows are reached level by
    // level along it.
    CTablesDef& tables = Connection().GetTables();
    std::list<CDataAccessBase*> chain;
    tables.GetAncestorChain(chain, table->m_tableName);
    std::vector<CTagLevel*> levels{m_root};
    for (CDataAccessBase* link : chain) {
        // The walk already starts at m_root, so the root's own link must not descend a level.
        if (link->m_kind == kTableKindRoot)
            continue;
        std::vector<CTagLevel*> next;
        for (CTagLevel* level : levels) {
            // A level that fails to load is skipped, and rows below it are absent from the result.
            if (!SafeLoadChildren(level))
                continue;
            if (link == table) {
                // Rows of the target table can sit in a level as plain items or as levels with
                // children, so both lists are searched.
                for (CTagItem* item : level->m_items)
                    if (item->GetTable() == table && !item->IsDeleted())
                        rows.push_back(item);
                for (CTagLevel* child : level->m_levels)
                    if (child->GetTable() == table && !child->IsDeleted())
                        rows.push_back(child);
            } else {
                for (CTagLevel* child : level->m_levels)
                    if (child->GetTable() == link)
                        next.push_back(child);
            }
        }
        levels = std::move(next);
    }
    std::sort(rows.begin(), rows.end(),
              [](CTagItem* a, CTagItem* b) { return VariantToLong(a->GetIDValue()) < VariantToLong(b->GetIDValue()); });
    return rows;
}

CTagItem* COPCDocument::FindItemByItemPath(CDataAccessBase* table, std::string_view itemPath)
{
    if (itemPath.empty())
        return nullptr;
    // Paths need not be unique; rows come sorted, so the lowest ID wins. Each call rebuilds paths
    // until one matches.
    for (CTagItem* row : GetTableRows(table))
        if (GetItemPath(row) == itemPath)
            return row;
    return nullptr;
}

COleVariant COPCDocument::GetItemValue(CTagItem* row, int column, BOOL noConvert, BOOL stored)
{
    if (row == nullptr || row->GetTable() == nullptr || column < 0)
        return {};
    int count = 0;
    CDABColumnInfo* columns = row->GetTable()->GetColumns(&count);
    if (column >= count)
        return {};
    COleVariant value;
    // With stored set, an edited row is read straight from m_values instead of through GetValue.
    if (stored && row->GetEditState() != kEditStateUnchanged)
        value = row->m_values[static_cast<std::size_t>(column)];
    else
        value = row->GetValue(column);
    if (!noConvert && !columns[column].name.empty())
        ItemValueToDisplay(value, columns[column].name, row);
    return value;
}

// Accepts values only for rows in the new or modified state. A shown "250" for an alarm's
// UpdateRate is scaled to 0.25 before the column's type is applied.
BOOL COPCDocument::SetItemValue(CTagItem* row, int column, const VARIANT& value, BOOL noConvert)
{
    if (row == nullptr || row->GetTable() == nullptr || column < 0)
        return FALSE;
    if (row->GetEditState() != kEditStateNew && row->GetEditState() != kEditStateModified)
        return FALSE;
    int count = 0;
    CDABColumnInfo* columns = row->GetTable()->GetColumns(&count);
    if (column >= count)
        return FALSE;
    COleVariant v(value);
    if (!noConvert)
        ItemDisplayToValue(v, columns[column].name, row);
    // Empty text in a non-text column means no value; left as text, it would go to the type change
    // below, where an empty string is no valid number.
    if (v.vt == VT_BSTR && v.GetText().empty() && columns[column].GetVarType() != VT_BSTR)
        v.Clear();
    // A failed conversion returns before SetValue, so the row keeps its old value.
    if (v.vt != VT_EMPTY && v.vt != VT_NULL && !TryChangeVariantType(v, columns[column].GetVarType()))
        return FALSE;
    row->SetValue(column, v);
    return TRUE;
}

// Gives the display text of the stored value; a missing value and a failed conversion both come
// back as an empty string.
CString COPCDocument::GetItemValueText(CTagItem* row, int column)
{
    COleVariant value = GetItemValue(row, column, FALSE, TRUE);
    if (value.vt == VT_EMPTY || value.vt == VT_NULL)
        return {};
    if (value.vt == VT_BSTR)
        return value.GetText();
    return TryChangeVariantType(value, VT_BSTR) ? value.GetText() : CString();
}
