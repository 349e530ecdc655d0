/*
 * Builds the column layout of each list from the table definitions, overlays the user's settings
 * from the registry, writes them back, and compares records for sorting. LoadAll has to run first,
 * because the getters and setters look only in the sets it fills. It builds a set from the child
 * tables of a branch and then loads the stored values over the defaults. Setters change memory
 * only; the registry is written on Reset or destruction. Sorting shares these sets: it turns a
 * column caption into the data column of the row's own table.
 */
#include "configurator/ui/ListColumns.h"

#include "configurator/data/Options.h"
#include "configurator/document/OPCDocument.h"
#include "platform/registry/regkey.h"

#include <QCollator>
#include <QString>

#include <algorithm>
#include <cstdio>

namespace cfgui {
namespace {

constexpr const char* kSection = "ListView_Columns";

// The settings are per user and per profile. Reading opens the key without creating it, so a user
// who never changed anything gets no empty key; only saving creates it.
LONG OpenColumnsKey(CRegKey& key, bool create)
{
    const std::u16string path = ToUtf16("Software\\" + GetRegistryKey() + "\\" + GetProfileName() + "\\" + kSection);
    return create ? key.Create(HKEY_CURRENT_USER, path.c_str()) : key.Open(HKEY_CURRENT_USER, path.c_str(), KEY_READ);
}

// The caption id is padded to five digits: table "Tags", caption 312 and value "Width" give
// "Tags.00312.Width". Stored settings are found again only by this exact name, so changing the
// format would orphan them.
std::string ColumnValueName(const std::string& table, UINT caption, const char* value)
{
    char number[16];
    std::snprintf(number, sizeof number, "%05ld", static_cast<long>(caption));
    return table + "." + number + "." + value;
}

// A key that did not open and a value that is absent both give the fallback, so callers need no
// error handling of their own.
int ReadInt(CRegKey& key, bool open, const std::string& name, int fallback)
{
    DWORD value = 0;
    if (!open || key.QueryDWORDValue(ToUtf16(name).c_str(), value) != ERROR_SUCCESS)
        return fallback;
    return static_cast<int>(value);
}

// Only departures from the default are stored. With a default width of 100, 120 is written, while
// going back to 100 deletes the value; otherwise the old 120 would return at the next load. A
// later change of the default also reaches users who never set their own.
void WriteInt(CRegKey& key, const std::string& name, int value, int fallback)
{
    if (value == fallback)
        key.DeleteValue(ToUtf16(name).c_str());
    else
        key.SetDWORDValue(ToUtf16(name).c_str(), static_cast<DWORD>(value));
}

int Sign(double d)
{
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

} // namespace

// --- Column sets --------------------------------------------------------------------------------

int CListViewColumns::Build(const CTablesDef& tables, const CDataAccessBase& table)
{
    if (built)
        return 0;
    built = true;
    tableName = table.m_tableName;
    auto* branch = dynamic_cast<CDABBranch*>(tables.LookupTableNode(table.m_tableName));
    if (branch == nullptr)
        return 0;
    int taken = 0;
    for (CDABLeaf* child : branch->GetChildren()) {
        AddTableColumns(*child->GetTable());
        ++taken;
    }
    // Stays 0 when no column is visible by default; Compare takes caption 0 as no chosen column
    // and sorts by name.
    defaultSortCaption = sortCaption = firstVisibleCaption;
    return taken;
}

// Merges one child table into the set. Columns are matched by caption, so tables that use the same
// caption share one list column even if it sits at different positions in their data.
void CListViewColumns::AddTableColumns(CDataAccessBase& child)
{
    int count = 0;
    CDABColumnInfo* info = child.GetColumns(&count);
    std::vector<int> order;
    for (int i = 0; i < count; ++i)
        if (!info[i].name.empty() && info[i].captionId != -1)
            order.push_back(i);
    // The stable sort keeps the definition order for columns with equal listOrder, so the layout
    // is the same on each run.
    std::stable_sort(order.begin(), order.end(),
                     [info](int a, int b) { return info[a].listOrder < info[b].listOrder; });
    for (int index : order) {
        const CDABColumnInfo& d = info[index];
        const UINT caption = static_cast<UINT>(d.captionId);
        CListViewColumn* column = Find(caption);
        if (column != nullptr) {
            // A shared column becomes as wide as its widest table needs. Format, visibility and
            // order stay as the first table set them.
            column->defaultWidth = std::max(column->defaultWidth, d.width);
            column->width = std::max(column->width, d.width);
        } else {
            CListViewColumn c;
            c.caption = caption;
            c.width = c.defaultWidth = d.width;
            c.format = d.alignment;
            c.visible = c.defaultVisible = d.shown != 0 ? 1 : 0;
            if (c.visible) {
                // Only visible columns take a position, so hidden ones leave no gaps in the
                // numbering.
                c.order = c.defaultOrder = visibleCount++;
                if (firstVisibleCaption == 0)
                    firstVisibleCaption = caption;
            }
            column = &columns.emplace(caption, c).first->second;
            captions.push_back(caption);
        }
        // The vector is indexed by table number and holds the column index plus one, so the zero
        // filler means no such column. For table number 3 and index 2 it grows to four entries and
        // entry 3 becomes 3; GetDataColumn then gives 2 for table 3 and -1 for tables 0 to 2.
        if (column->dataColumns.size() <= static_cast<std::size_t>(child.m_tableNumber))
            column->dataColumns.resize(static_cast<std::size_t>(child.m_tableNumber) + 1, 0);
        column->dataColumns[static_cast<std::size_t>(child.m_tableNumber)] = index + 1;
    }
}

int CListViewColumns::GetDataColumn(UINT caption, int tableNumber) const
{
    auto it = columns.find(caption);
    if (it == columns.end() || tableNumber < 0 ||
        static_cast<std::size_t>(tableNumber) >= it->second.dataColumns.size())
        return -1;
    return it->second.dataColumns[static_cast<std::size_t>(tableNumber)] - 1;
}

CListViewColumn* CListViewColumns::Find(UINT caption)
{
    auto it = columns.find(caption);
    return it == columns.end() ? nullptr : &it->second;
}

// --- Definitions --------------------------------------------------------------------------------

CListViewColDefinition::~CListViewColDefinition()
{
    SaveAll();
}

// Tables with the same effective name share one column set. Without loaded tables, or for a name
// they do not know, the name itself is the key.
std::string CListViewColDefinition::Key(std::string_view table) const
{
    if (m_tables != nullptr)
        if (CDataAccessBase* t = m_tables->FindTable(table))
            return t->GetEffectiveTableName();
    return std::string(table);
}

int CListViewColDefinition::LoadAll(const CTablesDef& tables)
{
    // Until Reset, a further call ignores its argument and only returns the count.
    if (m_loaded)
        return static_cast<int>(m_sets.size());
    // The pointer is kept, not owned: the tables must outlive the lookups made through Key, or
    // Reset must be called first.
    m_tables = &tables;
    m_loaded = true;
    for (CDataAccessBase* table : tables.m_tables) {
        const std::string key = table->GetEffectiveTableName();
        // Several tables may map to one effective name; the first that yields a set supplies it.
        if (m_sets.count(key) != 0)
            continue;
        CListViewColumns set;
        if (set.Build(tables, *table) == 0)
            continue;
        // Build stored the plain table name. The registry names are made from the effective one,
        // so it must be in place before Load.
        set.tableName = key;
        Load(m_sets.emplace(key, std::move(set)).first->second);
    }
    return static_cast<int>(m_sets.size());
}

// Relies on the defaults Build left in the set, since they stand in for each value not stored. A
// stored sort caption is not checked against the set; if it matches no column, GetDataColumn gives
// -1 and Compare falls back to the name.
void CListViewColDefinition::Load(CListViewColumns& set)
{
    CRegKey key;
    const bool open = OpenColumnsKey(key, false) == ERROR_SUCCESS;
    set.sortAscending = ReadInt(key, open, set.tableName + ".SortAscendant", 1);
    set.sortCaption =
        static_cast<UINT>(ReadInt(key, open, set.tableName + ".SortBy", static_cast<int>(set.defaultSortCaption)));
    for (auto& [caption, column] : set.columns) {
        column.width = ReadInt(key, open, ColumnValueName(set.tableName, caption, "Width"), column.defaultWidth);
        column.order = ReadInt(key, open, ColumnValueName(set.tableName, caption, "Order"), column.defaultOrder);
        column.visible =
            ReadInt(key, open, ColumnValueName(set.tableName, caption, "Visibility"), column.defaultVisible);
    }
}

void CListViewColDefinition::Save(const CListViewColumns& set)
{
    CRegKey key;
    // If the key cannot be created, nothing is written and no error is reported; the set in memory
    // is unchanged.
    if (OpenColumnsKey(key, true) != ERROR_SUCCESS)
        return;
    WriteInt(key, set.tableName + ".SortAscendant", set.sortAscending, 1);
    WriteInt(key, set.tableName + ".SortBy", static_cast<int>(set.sortCaption),
             static_cast<int>(set.defaultSortCaption));
    for (const auto& [caption, column] : set.columns) {
        WriteInt(key, ColumnValueName(set.tableName, caption, "Width"), column.width, column.defaultWidth);
        WriteInt(key, ColumnValueName(set.tableName, caption, "Order"), column.order, column.defaultOrder);
        WriteInt(key, ColumnValueName(set.tableName, caption, "Visibility"), column.visible, column.defaultVisible);
    }
}

void CListViewColDefinition::SaveAll()
{
    for (const auto& [name, set] : m_sets)
        Save(set);
}

// Saves before clearing, as unsaved changes would otherwise be lost. Pointers obtained from
// GetColumnSet are invalid afterwards, and LoadAll may then take other tables.
void CListViewColDefinition::Reset()
{
    SaveAll();
    m_sets.clear();
    m_loaded = false;
    m_tables = nullptr;
}

CListViewColumns* CListViewColDefinition::GetColumnSet(std::string_view table)
{
    auto it = m_sets.find(Key(table));
    return it == m_sets.end() ? nullptr : &it->second;
}

bool CListViewColDefinition::GetSortInfo(std::string_view table, bool& ascending, UINT& caption)
{
    CListViewColumns* set = GetColumnSet(table);
    if (set == nullptr)
        return false;
    ascending = set->sortAscending != 0;
    caption = set->sortCaption;
    return true;
}

bool CListViewColDefinition::SetSortInfo(std::string_view table, bool ascending, UINT caption)
{
    CListViewColumns* set = GetColumnSet(table);
    // A caption outside the set is refused and the current sort kept. A hidden column is accepted.
    if (set == nullptr || set->Find(caption) == nullptr)
        return false;
    set->sortAscending = ascending ? 1 : 0;
    set->sortCaption = caption;
    return true;
}

// Generates a getter and setter pair for one integer member. The getter gives -1 for an unknown
// table or caption; the setter returns false then and otherwise stores the value without a range
// check.
#define ZRL_COLUMN_ACCESS(Get, Set, member)                                                                            \
    int CListViewColDefinition::Get(std::string_view table, UINT caption)                                              \
    {                                                                                                                  \
        CListViewColumns* set = GetColumnSet(table);                                                                   \
        CListViewColumn* column = set == nullptr ? nullptr : set->Find(caption);                                       \
        return column == nullptr ? -1 : column->member;                                                                \
    }                                                                                                                  \
    bool CListViewColDefinition::Set(std::string_view table, UINT caption, decltype(CListViewColumn::member) value)    \
    {                                                                                                                  \
        CListViewColumns* set = GetColumnSet(table);                                                                   \
        CListViewColumn* column = set == nullptr ? nullptr : set->Find(caption);                                       \
        if (column == nullptr)                                                                                         \
            return false;                                                                                              \
        column->member = value;                                                                                        \
        return true;                                                                                                   \
    }

ZRL_COLUMN_ACCESS(GetColumnWidth, SetColumnWidth, width)
ZRL_COLUMN_ACCESS(GetColumnOrder, SetColumnOrder, order)
#undef ZRL_COLUMN_ACCESS

int CListViewColDefinition::GetColumnVisible(std::string_view table, UINT caption)
{
    CListViewColumns* set = GetColumnSet(table);
    CListViewColumn* column = set == nullptr ? nullptr : set->Find(caption);
    return column == nullptr ? -1 : column->visible;
}

bool CListViewColDefinition::SetColumnVisible(std::string_view table, UINT caption, bool visible)
{
    CListViewColumns* set = GetColumnSet(table);
    CListViewColumn* column = set == nullptr ? nullptr : set->Find(caption);
    // The first column (the name) is always shown.
    if (column == nullptr || (!set->captions.empty() && set->captions.front() == caption))
        return false;
    column->visible = visible ? 1 : 0;
    return true;
}

// Compares the effective names, so two different tables can match. The names count as equal when
// neither sorts before the other under CNoCaseLess.
bool CListViewColDefinition::IsSameColumnSet(std::string_view a, std::string_view b)
{
    CNoCaseLess less;
    const std::string ka = Key(a);
    const std::string kb = Key(b);
    return !less(ka, kb) && !less(kb, ka);
}

// --- Sorting ------------------------------------------------------------------------------------

void CListSortSupport::Set(bool descending, UINT caption, std::string setTable)
{
    m_descending = descending;
    m_caption = caption;
    m_setTable = std::move(setTable);
}

// Compares in stages: missing records first, then table number, then the chosen column, then the
// name and the remaining columns. The final negation covers all stages, so descending order also
// reverses the table groups: tables 2 and 5 give -1 ascending and 1 descending.
int CListSortSupport::Compare(DWORD a, DWORD b)
{
    CTagItem* ra = m_document.FindObject(a);
    CTagItem* rb = m_document.FindObject(b);
    int result = 0;
    if (ra == nullptr || rb == nullptr) {
        result = ra == nullptr ? (rb == nullptr ? 0 : -1) : 1;
    } else if (ra->GetTable() != rb->GetTable() && ra->GetTable()->m_tableNumber != rb->GetTable()->m_tableNumber) {
        // Rows of different tables are never compared by value, which keeps each table's rows
        // together whatever column is chosen.
        result = ra->GetTable()->m_tableNumber < rb->GetTable()->m_tableNumber ? -1 : 1;
    } else {
        const int tableNumber = ra->GetTable()->m_tableNumber;
        CListViewColumns* set = m_setTable.empty() ? nullptr : m_columns.GetColumnSet(m_setTable);
        if (m_caption != 0 && set != nullptr) {
            // The same caption can be a different data column in each table, hence the lookup by
            // table number; -1 leaves the decision to the name.
            const int column = set->GetDataColumn(m_caption, tableNumber);
            if (column >= 0)
                result = CompareValues(ra, rb, column);
        }
        if (result == 0) {
            // Name first, then the other columns in table order.
            const int name = ra->GetTable()->GetNameColumnIndex();
            if (name >= 0)
                result = CompareValues(ra, rb, name);
            const int count = ra->GetTable()->GetColumnCount();
            for (int i = 0; result == 0 && i < count; ++i)
                if (i != name)
                    result = CompareValues(ra, rb, i);
        }
    }
    return m_descending ? -result : result;
}

int CListSortSupport::CompareValues(CTagItem* a, CTagItem* b, int column)
{
    const VARIANT& va = a->GetValue(column);
    const VARIANT& vb = b->GetValue(column);
    const bool ea = va.vt == VT_EMPTY || va.vt == VT_NULL;
    const bool eb = vb.vt == VT_EMPTY || vb.vt == VT_NULL;
    // Empty values sort before filled ones and tie with each other, so the conversion below sees
    // only real values.
    if (ea || eb)
        return ea == eb ? 0 : (ea ? -1 : 1);
    // Converts a copy, leaving the record's own value untouched. The first value sets the type: 5
    // against the text "12" compares 5 with 12 and gives -1. If the conversion fails, the pair
    // ties and Compare goes on to other columns.
    COleVariant other(vb);
    if (other.vt != va.vt && FAILED(VariantChangeType(&other, &other, 0, va.vt)))
        return 0;
    switch (va.vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT: {
        // Widening both to one type lets a single union member serve every integer size of this
        // group.
        COleVariant x(va), y(other);
        VariantChangeType(&x, &x, 0, VT_I4);
        VariantChangeType(&y, &y, 0, VT_I4);
        return x.lVal < y.lVal ? -1 : (x.lVal > y.lVal ? 1 : 0);
    }
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT: {
        // Unsigned values need their own branch: read as signed, 4294967295 would be -1 and sort
        // before 1.
        COleVariant x(va), y(other);
        VariantChangeType(&x, &x, 0, VT_UI4);
        VariantChangeType(&y, &y, 0, VT_UI4);
        return x.ulVal < y.ulVal ? -1 : (x.ulVal > y.ulVal ? 1 : 0);
    }
    case VT_R4:
    case VT_R8:
    case VT_DECIMAL:
    case VT_DATE:
    case VT_CY: {
        // Values that differ only beyond the precision of a double compare as equal.
        COleVariant x(va), y(other);
        VariantChangeType(&x, &x, 0, VT_R8);
        VariantChangeType(&y, &y, 0, VT_R8);
        return Sign(x.dblVal - y.dblVal);
    }
    case VT_BOOL:
        // True (stored as -1) sorts before false.
        return va.boolVal == other.boolVal ? 0 : (va.boolVal < other.boolVal ? -1 : 1);
    case VT_BSTR: {
        // Text follows the collation rules of the locale rather than character codes. The result
        // is reduced to -1, 0 or 1 like that of the other branches.
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseSensitive);
        const QString x = QString::fromUtf16(va.bstrVal);
        const QString y = QString::fromUtf16(other.bstrVal);
        const int c = collator.compare(x, y);
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    default:
        // Types without an ordering here tie, which leaves the decision to the other columns.
        return 0;
    }
}

} // namespace cfgui
