/*
 * Turns a table's column descriptors into SQL text with numbered parameters, runs it through a
 * command object and hands rows back as variants held in column order. Derived classes supply the
 * column map and the command; the base builds the map on first use, and name lookups, role lookups
 * and statements all work from it. A column's index ties everything together: it is its place in
 * the SELECT list, in the value vectors and in the descriptor array. Failures in opening,
 * executing or fetching become exceptions carrying the provider's errors. The last part holds the
 * tree nodes that own the tables and the walk that loads levels down to a referenced one.
 */
#include "configurator/data/DataAccess.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/TablesDef.h"
#include "configurator/data/TagItem.h"
#include "configurator/data/Utilities.h"
#include "platform/db/text.h"

#include <algorithm>
#include <cstring>

VARTYPE CDABColumnInfo::GetVarType() const noexcept
{
    return DBTypeToVarType(binding.wType);
}

CDataAccessBase::CDataAccessBase() = default;

CDataAccessBase::~CDataAccessBase() = default;

// The result 1 is no COM failure but means there is no map. GetColumns accepts nothing but 0 from
// its second call, so a class without an override ends up with a null column array.
HRESULT CDataAccessBase::GetColumnMap(int& count, CDABColumnInfo*)
{
    count = 0;
    return 1;
}

// The 1 marks a class that cannot run commands; OpenRowset and ExecuteCommand test for it beside
// FAILED and turn it into E_FAIL.
HRESULT CDataAccessBase::OpenCommand(CSession&, std::string_view, const CParameters*, DBROWCOUNT*, BOOL)
{
    return 1;
}

// Copies the description of a table, not its state: the loaded flag and the cached ID, name and
// sequence indexes stay as they are here. A source without a column map leaves this object's
// columns untouched while the remaining fields are still copied.
void CDataAccessBase::CopyDefinition(const CDataAccessBase& source)
{
    int count = 0;
    // GetColumns may have to build the source's map first, which changes its cache; hence the
    // const_cast.
    CDABColumnInfo* columns = const_cast<CDataAccessBase&>(source).GetColumns(&count);
    if (columns) {
        m_columns = std::make_unique<CDABColumnInfo[]>(static_cast<std::size_t>(count));
        std::copy(columns, columns + count, m_columns.get());
        m_columnCount = count;
        m_listOrder = source.m_listOrder;
    }
    m_kind = source.m_kind;
    m_recordType = source.m_recordType;
    m_tableName = source.m_tableName;
    m_parentTableName = source.m_parentTableName;
    m_accessorName = source.m_accessorName;
    m_tableNumber = source.m_tableNumber;
    m_image = source.m_image;
    m_selectedImage = source.m_selectedImage;
    m_fixed = source.m_fixed;
    m_treeFlag = source.m_treeFlag;
    m_viewClass = source.m_viewClass;
    m_link = source.m_link;
    m_notStored = source.m_notStored;
    m_structureChecked = source.m_structureChecked;
}

// Finds the binding to describe by its value offset in the record, so the offset in the definition
// must equal the bound obValue. Returns 1 after the first match and 0 when no binding has that
// offset, in which case nothing is changed.
int CDataAccessBase::DefineColumn(const CDABColumnDefinition& d, int bindingCount, CDABColumnInfo* descriptors,
                                  CDataAccessBase* table)
{
    for (int i = 0; i < bindingCount; ++i) {
        CDABColumnInfo& c = descriptors[i];
        if (c.binding.obValue != d.valueOffset)
            continue;
        c.name = d.name ? d.name : "";
        c.captionId = d.captionId;
        c.refTableName = d.refTableName ? d.refTableName : "";
        c.shown = d.shown;
        c.role = d.role;
        c.listOrder = d.listOrder;
        c.width = d.width;
        c.alignment = d.alignment;
        c.depth = d.depth;
        c.notStored = d.notStored;
        // The table-wide flag makes GetRowValues call the document's OnRowRead, and
        // ReadColumnInformation ask it for overrides.
        if (d.notStored && table)
            table->m_notStored = TRUE;
        return 1;
    }
    return 0;
}

// Builds the map on first use; a negative m_columnCount means not built yet. On failure it returns
// null without writing count, so callers set their variable to 0 beforehand, and the next call
// tries again.
CDABColumnInfo* CDataAccessBase::GetColumns(int* count)
{
    if (m_columnCount < 0) {
        int n = 0;
        // The first call asks for the number of columns, the second fills an array of that size.
        // The members are set after both succeed, so a failure leaves no half-built map.
        if (FAILED(GetColumnMap(n, nullptr)) || n < 0)
            return nullptr;
        auto columns = std::make_unique<CDABColumnInfo[]>(static_cast<std::size_t>(n));
        if (GetColumnMap(n, columns.get()) != 0)
            return nullptr;
        m_columns = std::move(columns);
        m_columnCount = n;
        m_listOrder.clear();
        for (int i = 0; i < n; ++i) {
            const CDABColumnInfo& c = m_columns[static_cast<std::size_t>(i)];
            if (c.name.empty() || c.captionId < 0)
                continue;
            // Gaps are filled with -1: list orders 0 and 3 give four entries, of which 1 and 2 are
            // -1. Where two columns share a list order, the later one wins.
            if (c.listOrder >= static_cast<int>(m_listOrder.size()))
                m_listOrder.resize(static_cast<std::size_t>(c.listOrder) + 1, -1);
            if (c.listOrder >= 0)
                m_listOrder[static_cast<std::size_t>(c.listOrder)] = i;
        }
    }
    if (count)
        *count = m_columnCount;
    return m_columns.get();
}

int CDataAccessBase::GetColumnCount()
{
    int n = 0;
    return GetColumns(&n) ? n : 0;
}

// Reads the list made by GetColumns without building it, so before that call every position gives
// -1, as do gaps and positions out of range.
int CDataAccessBase::GetColumnByListOrder(int listOrder) const
{
    if (listOrder < 0 || listOrder >= static_cast<int>(m_listOrder.size()))
        return -1;
    return m_listOrder[static_cast<std::size_t>(listOrder)];
}

CDABColumnInfo* CDataAccessBase::FindColumn(std::string_view name, int* index)
{
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    for (int i = 0; columns && i < n; ++i)
        if (!columns[i].name.empty() && zrl::db::EqualsNoCase(columns[i].name, name)) {
            if (index)
                *index = i;
            return &columns[i];
        }
    if (index)
        *index = -1;
    return nullptr;
}

namespace {

// Returns the first named column with the role. The pointer refers to the name inside the column
// map and lives no longer than that entry.
const char* ColumnOfRole(CDataAccessBase& table, int role, int* index)
{
    int n = 0;
    CDABColumnInfo* columns = table.GetColumns(&n);
    for (int i = 0; columns && i < n; ++i)
        if (columns[i].role == role && !columns[i].name.empty()) {
            if (index)
                *index = i;
            return columns[i].name.c_str();
        }
    if (index)
        *index = -1;
    return nullptr;
}

// Quotes an identifier for SQL. A closing bracket inside the name is doubled so that it doesn't
// end the quoting: a]b becomes [a]]b].
CString Bracket(std::string_view name)
{
    CString out = "[";
    for (char c : name) {
        out += c;
        if (c == ']')
            out += ']';
    }
    return out + "]";
}

} // namespace

const char* CDataAccessBase::GetIDColumn(int* index)
{
    // A miss is cached as -1 too, so the roles must be in the map before the first call; a role
    // assigned later would not be noticed.
    if (!m_idColumn) {
        int i = -1;
        ColumnOfRole(*this, kColumnRoleID, &i);
        m_idColumn = i;
    }
    if (index)
        *index = *m_idColumn;
    return *m_idColumn >= 0 ? m_columns[static_cast<std::size_t>(*m_idColumn)].name.c_str() : nullptr;
}

int CDataAccessBase::GetNameColumnIndex()
{
    if (!m_nameColumn) {
        int i = -1;
        // This column is found by its literal name, compared without case, and not by a role.
        FindColumn("Name", &i);
        m_nameColumn = i;
    }
    return *m_nameColumn;
}
const char* CDataAccessBase::GetParentIDColumn(int* index)
{
    return ColumnOfRole(*this, kColumnRoleParentID, index);
}

const char* CDataAccessBase::GetSequenceColumn(int* index)
{
    if (!m_sequenceColumn) {
        int i = -1;
        ColumnOfRole(*this, kColumnRoleSequence, &i);
        m_sequenceColumn = i;
    }
    if (index)
        *index = *m_sequenceColumn;
    return *m_sequenceColumn >= 0 ? m_columns[static_cast<std::size_t>(*m_sequenceColumn)].name.c_str() : nullptr;
}

// Follows the links to the last table, whose name is the one used in SQL. The chain must end; a
// cycle would loop forever.
void CDataAccessBase::GetEffectiveTableName(CString& out) const
{
    const CDataAccessBase* owner = this;
    while (owner->m_link)
        owner = owner->m_link;
    out = owner->m_tableName;
}

CString CDataAccessBase::GetEffectiveTableName() const
{
    CString out;
    GetEffectiveTableName(out);
    return out;
}

// The flag is kept on the last table of the link chain, so tables linked to the same one share a
// single loaded state. SetLoaded writes it in the same place.
BOOL CDataAccessBase::IsLoaded() const noexcept
{
    const CDataAccessBase* last = this;
    while (last->m_link)
        last = last->m_link;
    return last->m_loaded;
}

void CDataAccessBase::SetLoaded(BOOL loaded) noexcept
{
    CDataAccessBase* last = this;
    while (last->m_link)
        last = last->m_link;
    last->m_loaded = loaded;
}

// Each column yields one result field at its own position, stored or not, because GetRowValues
// reads field i + 1 for column i. Dropping the placeholders for unnamed or not stored columns
// would shift the fields after them.
CString CDataAccessBase::BuildSelectStatement()
{
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    CString sql = "SELECT ";
    for (int i = 0; columns && i < n; ++i) {
        if (i)
            sql += ", ";
        const CDABColumnInfo& c = columns[i];
        if (!c.name.empty() && !c.notStored)
            sql += "[T1]." + Bracket(c.name);
        else
            sql += c.binding.wType == DBTYPE_BOOL ? "0" : "NULL";
    }
    sql += " FROM " + Bracket(GetEffectiveTableName()) + " AS [T1] ";
    return sql;
}

namespace {

// The nesting column of a table (role 3), or -1.
int NestingColumn(CDataAccessBase& table)
{
    int i = -1;
    ColumnOfRole(table, kColumnRoleNesting, &i);
    return i;
}

} // namespace

// VT_NULL as a value means no condition on that column. For the nesting column VT_EMPTY asks for
// rows where it is NULL, and another value for equality. With a parent of 5 and an empty nesting
// value, the text has one marker for the parent and an IS NULL test.
CString CDataAccessBase::BuildChildQuery(const VARIANT& parentValue, const VARIANT& nestingValue)
{
    CString sql = BuildSelectStatement();
    CString conditions;
    const char* parent = GetParentIDColumn();
    if (parent && parentValue.vt != VT_NULL)
        conditions = "([T1]." + Bracket(parent) + " = ?)";
    int nesting = NestingColumn(*this);
    if (nesting >= 0 && nestingValue.vt != VT_NULL) {
        if (!conditions.empty())
            conditions += " AND ";
        const CString& name = m_columns[static_cast<std::size_t>(nesting)].name;
        conditions +=
            nestingValue.vt == VT_EMPTY ? "([T1]." + Bracket(name) + " IS NULL) " : "([T1]." + Bracket(name) + " = ?)";
    }
    if (!conditions.empty())
        sql += " WHERE " + conditions;
    const char* id = GetIDColumn();
    if (id)
        sql += " ORDER BY [T1]." + Bracket(id);
    return sql;
}

// Must apply the same tests in the same order as BuildChildQuery, since parameters are matched to
// the markers by position. An empty nesting value adds none, because IS NULL has no marker.
CParameters CDataAccessBase::BuildChildParameters(const VARIANT& parentValue, const VARIANT& nestingValue)
{
    CParameters parameters;
    std::size_t next = 1;
    int parentIndex = -1;
    if (GetParentIDColumn(&parentIndex) && parentValue.vt != VT_NULL) {
        CDBValue v;
        VariantToDBValue(parentValue, m_columns[static_cast<std::size_t>(parentIndex)].binding.wType, v);
        parameters.Set(next++, v);
    }
    int nesting = NestingColumn(*this);
    if (nesting >= 0 && nestingValue.vt != VT_NULL && nestingValue.vt != VT_EMPTY) {
        CDBValue v;
        VariantToDBValue(nestingValue, m_columns[static_cast<std::size_t>(nesting)].binding.wType, v);
        parameters.Set(next++, v);
    }
    return parameters;
}

namespace {

// Converts to the column's bound type. A value that doesn't fit throws message 50019, naming both
// types and the value, so the statement under construction is never run.
CDBValue BindValue(const CDABColumnInfo& column, const VARIANT& value)
{
    CDBValue out;
    if (!VariantToDBValue(value, column.binding.wType, out)) {
        COLEDBException e(DISP_E_TYPEMISMATCH, CDBErrorInfo());
        e.AddMessage(50019, {VarTypeName(value.vt), VarTypeName(column.GetVarType()), VariantToText(value)});
        throw e;
    }
    return out;
}

bool Writable(const CDABColumnInfo& column)
{
    return !column.name.empty() && !column.notStored;
}

} // namespace

// Values are indexed by column, but parameters are numbered by the columns really written. If the
// second of three is empty and has a default, the names are the first and third, bound as
// parameters 1 and 2. An empty value without a default is still bound.
CString CDataAccessBase::BuildInsertStatement(const std::vector<COleVariant>& values, CParameters& parameters)
{
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    CString names, markers;
    std::size_t next = 1;
    for (int i = 0; columns && i < n && i < static_cast<int>(values.size()); ++i) {
        const CDABColumnInfo& c = columns[i];
        if (!Writable(c))
            continue;
        // A value the row never got leaves the column to the database's default.
        if (values[static_cast<std::size_t>(i)].vt == VT_EMPTY && c.hasDefault)
            continue;
        if (!names.empty()) {
            names += ", ";
            markers += ", ";
        }
        names += Bracket(c.name);
        markers += "?";
        parameters.Set(next++, BindValue(c, values[static_cast<std::size_t>(i)]));
    }
    return "INSERT INTO " + Bracket(GetEffectiveTableName()) + " (" + names + ") VALUES (" + markers + ")";
}

// Sets just the columns whose value differs from the stored row; those beyond the end of stored
// count as changed. Returns an empty string when there is no ID column or nothing to write, so the
// caller must test for that before executing.
CString CDataAccessBase::BuildUpdateStatement(const std::vector<COleVariant>& stored,
                                              const std::vector<COleVariant>& values, CParameters& parameters)
{
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    int idIndex = -1;
    const char* id = GetIDColumn(&idIndex);
    if (!id)
        return {};
    CString set;
    std::size_t next = 1;
    for (int i = 0; columns && i < n && i < static_cast<int>(values.size()); ++i) {
        const CDABColumnInfo& c = columns[i];
        auto u = static_cast<std::size_t>(i);
        if (!Writable(c) || i == idIndex || (u < stored.size() && VariantEquals(stored[u], values[u])))
            continue;
        if (!set.empty())
            set += ", ";
        set += Bracket(c.name) + " = ?";
        parameters.Set(next++, BindValue(c, values[u]));
    }
    if (set.empty())
        return {};
    // The key comes from the stored row, since that is the ID the database knows; an ID altered in
    // values is neither written nor used to find the row. Without a stored ID, values must reach
    // the ID column.
    const VARIANT& key = static_cast<std::size_t>(idIndex) < stored.size() ? stored[static_cast<std::size_t>(idIndex)]
                                                                           : values[static_cast<std::size_t>(idIndex)];
    // After the loop next is the number of the last marker, the one in WHERE: two changed columns
    // take 1 and 2, and the key takes 3.
    parameters.Set(next, BindValue(columns[idIndex], key));
    return "UPDATE " + Bracket(GetEffectiveTableName()) + " SET " + set + " WHERE " + Bracket(id) + " = ?";
}

CString CDataAccessBase::BuildDeleteStatement(const VARIANT& idValue, CParameters& parameters)
{
    int idIndex = -1;
    const char* id = GetIDColumn(&idIndex);
    // Without an ID column the result is empty rather than a DELETE lacking its condition.
    if (!id)
        return {};
    parameters.Set(1, BindValue(m_columns[static_cast<std::size_t>(idIndex)], idValue));
    return "DELETE FROM " + Bracket(GetEffectiveTableName()) + " WHERE " + Bracket(id) + " = ?";
}

// Leaves the cursor on the first row and returns TRUE, or returns FALSE for an empty result. A
// caller reads the current row first and calls MoveNext afterwards; calling MoveNext at once would
// skip a row.
BOOL CDataAccessBase::OpenRowset(CSession& session, std::string_view sql, const CParameters* parameters)
{
    CloseRowset();
    HRESULT hr = OpenCommand(session, sql, parameters, nullptr, TRUE);
    CCommand* rowset = GetRowset();
    if (FAILED(hr) || hr == 1 || !rowset) {
        // The errors are copied before CloseRowset, which closes the command they are read from.
        CDBErrorInfo errors = rowset ? rowset->GetErrorInfo() : CDBErrorInfo();
        CloseRowset();
        ThrowOLEDBException(FAILED(hr) ? hr : E_FAIL, &errors, 50013);
    }
    return MoveNext();
}

BOOL CDataAccessBase::OpenAll(CSession& session)
{
    // Two VT_NULL values switch both conditions off, so the query has no WHERE and needs no
    // parameters; the order by ID remains.
    COleVariant null = COleVariant::Null();
    CParameters none;
    return OpenRowset(session, BuildChildQuery(null, null), &none);
}

BOOL CDataAccessBase::OpenChildren(CSession& session, const VARIANT& parentValue, const VARIANT& nestingValue)
{
    CParameters parameters = BuildChildParameters(parentValue, nestingValue);
    return OpenRowset(session, BuildChildQuery(parentValue, nestingValue), &parameters);
}

// Reads the current row into one variant per column. Not stored columns start as Null; with no
// rowset the others stay VT_EMPTY.
void CDataAccessBase::GetRowValues(std::vector<COleVariant>& values)
{
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    values.clear();
    values.resize(static_cast<std::size_t>(n));
    CCommand* rowset = GetRowset();
    for (int i = 0; columns && i < n; ++i) {
        const CDABColumnInfo& c = columns[i];
        COleVariant& v = values[static_cast<std::size_t>(i)];
        if (c.notStored) {
            v = COleVariant::Null();
            continue;
        }
        if (!rowset)
            continue;
        CDBValue value = rowset->GetValue(static_cast<DBORDINAL>(i) + 1);
        // Text in resource ID form is replaced by the text it resolves to, so the caller sees that
        // and not what the database holds.
        if (value.IsText() && c.binding.wType == DBTYPE_STR && IsResourceIdText(value.AsText())) {
            v = COleVariant(std::string_view(ResolveResourceIdText(value.AsText())));
            continue;
        }
        v = DBValueToVariant(value, c.binding.wType);
    }
    // The hook runs after the loop, so the document sees the complete row when it supplies the not
    // stored values.
    if (m_notStored)
        if (IDataDocument* document = GetDataDocument())
            document->OnRowRead(this, values);
}

BOOL CDataAccessBase::MoveNext()
{
    CCommand* rowset = GetRowset();
    if (!rowset)
        return FALSE;
    HRESULT hr = rowset->MoveNext();
    // A row fetched with column errors still counts as a row. End of data and a missing rowset
    // both give FALSE; other results throw 50014.
    if (hr == S_OK || hr == DB_S_ERRORSOCCURRED)
        return TRUE;
    if (hr == DB_S_ENDOFROWSET)
        return FALSE;
    CDBErrorInfo errors = rowset->GetErrorInfo();
    ThrowOLEDBException(hr, &errors, 50014);
}

void CDataAccessBase::Close()
{
    CloseRowset();
}

// Returns -1 for a linked table, a failed query or a result that is no integer. It uses a command
// of its own, so a rowset open on this table isn't closed.
long CDataAccessBase::GetRecordCount(CSession& session)
{
    if (m_link)
        return -1;
    CCommand command;
    if (FAILED(command.Open(session, "SELECT COUNT(*) FROM " + Bracket(GetEffectiveTableName()))) ||
        command.MoveNext() != S_OK)
        return -1;
    CDBValue v = command.GetValue(1);
    return v.IsInteger() ? static_cast<long>(v.AsInteger()) : -1;
}

// For statements without rows to read: TRUE or an exception, never FALSE. Any rowset open on this
// table is closed first, so it cannot be used to change rows while looping over the same object.
BOOL CDataAccessBase::ExecuteCommand(CSession& session, std::string_view sql, const CParameters* parameters,
                                     DBROWCOUNT* rowsAffected)
{
    CloseRowset();
    HRESULT hr = OpenCommand(session, sql, parameters, rowsAffected, FALSE);
    if (FAILED(hr) || hr == 1) {
        // Taken from the object's own error record, which CCommandDAB::OpenCommand fills on
        // failure, whereas OpenRowset asks the command.
        CDBErrorInfo errors = GetDBErrorInfo();
        CloseRowset();
        ThrowOLEDBException(FAILED(hr) ? hr : E_FAIL, &errors, 0);
    }
    CloseRowset();
    return TRUE;
}

// Compares the map with the database and fills in nullability, defaults and lengths; the
// hasDefault set here lets BuildInsertStatement leave values out. FALSE means the database
// reported no columns for the table. Missing columns are appended to the caller's list and the
// result is still TRUE, so the list must be checked too.
BOOL CDataAccessBase::ReadColumnInformation(CSession& session, std::vector<CString>& missingColumns)
{
    std::vector<CColumnInfo> info;
    if (FAILED(session.GetColumns(GetEffectiveTableName(), info))) {
        CDBErrorInfo errors = session.GetErrorInfo();
        ThrowOLEDBException(E_FAIL, &errors, 50005);
    }
    if (info.empty())
        return FALSE;
    int n = 0;
    CDABColumnInfo* columns = GetColumns(&n);
    IDataDocument* document = m_notStored ? GetDataDocument() : nullptr;
    for (int i = 0; columns && i < n; ++i) {
        CDABColumnInfo& c = columns[i];
        if (c.name.empty())
            continue;
        if (c.notStored) {
            CString text;
            int value = 0;
            if (document && document->GetColumnInfoOverride(this, c.name, text, value)) {
                c.hasDefault = TRUE;
                c.defaultText = text;
            }
            // A not stored column has no counterpart in the database, so it is marked as existing
            // and not reported as missing.
            c.exists = TRUE;
            continue;
        }
        auto it = std::find_if(info.begin(), info.end(),
                               [&](const CColumnInfo& ci) { return zrl::db::EqualsNoCase(ci.columnName, c.name); });
        if (it == info.end()) {
            c.exists = FALSE;
            missingColumns.push_back(c.name);
            continue;
        }
        c.exists = TRUE;
        c.isNullable = it->isNullable;
        c.hasDefault = it->hasDefault;
        c.defaultText = it->defaultText;
        c.maxLength = it->maxLength;
        std::string_view text = c.defaultText;
        // The quotes are removed for the resource ID test alone; defaultText keeps them. The
        // length test keeps front and back from being called on an empty text.
        if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
            text = text.substr(1, text.size() - 2);
        c.defaultIsResourceId = IsResourceIdText(text);
    }
    m_structureChecked = TRUE;
    return TRUE;
}

// Named with its class because during destruction a derived override can no longer run.
CCommandDAB::~CCommandDAB()
{
    CCommandDAB::CloseRowset();
}

// The accessor keeps a pointer into m_record, so the buffer gets its final size first and must not
// be resized later. A new layout has to come through here again; recordSize must cover the bound
// values.
void CCommandDAB::SetRecordLayout(const std::vector<DBBINDING>& bindings, std::size_t recordSize)
{
    m_bindings = bindings;
    m_record.assign(recordSize, 0);
    m_accessor = CAccessor(m_record.data());
    for (const DBBINDING& b : m_bindings)
        m_accessor.Add(b);
}

HRESULT CCommandDAB::OpenCommand(CSession& session, std::string_view sql, const CParameters* parameters,
                                 DBROWCOUNT* rowsAffected, BOOL bind)
{
    CloseRowset();
    HRESULT hr = m_command.Open(session, sql, parameters, rowsAffected);
    if (FAILED(hr)) {
        // Saved on the object so that ExecuteCommand can report it.
        SetDBErrorInfo(m_command.GetErrorInfo());
        return hr;
    }
    m_open = TRUE;
    // A statement that is not to be read is closed at once; the affected row count has already
    // been passed to Open.
    if (!bind)
        CloseRowset();
    return S_OK;
}

void CCommandDAB::CloseRowset()
{
    m_command.Close();
    m_open = FALSE;
}

// Zeroes the buffer in place, which keeps the accessor's pointer valid.
HRESULT CCommandDAB::ClearRecord()
{
    std::fill(m_record.begin(), m_record.end(), BYTE{0});
    return 0;
}

CRootDAB::CRootDAB()
{
    m_tableName = "Root";
    m_kind = kTableKindRoot;
    m_recordType = 0;
    m_tableNumber = 0;
    m_image = -1;
    m_selectedImage = -1;
    m_fixed = 1;
    // The root has no rows to fetch, so it counts as loaded from the start.
    m_loaded = TRUE;
}

CDataAccessBase* CRootDAB::CreateInstance(std::string_view, std::string_view)
{
    return new CRootDAB;
}

// Serves both calls of GetColumns: a null array asks for the count alone. The two columns get no
// names, so lookups by name or role pass over them and no statement writes them.
HRESULT CRootDAB::GetColumnMap(int& count, CDABColumnInfo* descriptors)
{
    count = 2;
    if (descriptors) {
        descriptors[0].binding.iOrdinal = 1;
        descriptors[0].binding.wType = DBTYPE_STR;
        descriptors[1].binding.iOrdinal = 2;
        descriptors[1].binding.wType = DBTYPE_I4;
    }
    return 0;
}

// The node takes ownership of the table and registers under its name. That name must not change
// while the node lives, because the destructor unregisters with it.
CDABLeaf::CDABLeaf(CTablesDef* registry, CDataAccessBase* table, CDABBranch* parent)
    : m_registry(registry), m_table(table), m_parent(parent)
{
    if (m_registry)
        m_registry->RegisterNode(m_table->m_tableName, this);
}

CDABLeaf::~CDABLeaf()
{
    // Unregistering comes before the delete, as it still reads the table's name.
    if (m_registry)
        m_registry->UnregisterNode(m_table->m_tableName, this);
    delete m_table;
}

// The branch owns its children. Deleting them unregisters them, so the registry has to outlive the
// tree.
CDABBranch::~CDABBranch()
{
    for (CDABLeaf* child : m_children)
        delete child;
}

// Walks down the ancestor path, loading each level's children before looking for the next table
// among them. With a path of root, two fixed tables and one not fixed, it returns the level of the
// second fixed table. Null means a level couldn't be loaded or has no child for the table.
CTagLevel* CTableRefInfo::LoadPath(CTagLevel* start, IDataDocument* document)
{
    CTagLevel* level = start;
    for (CDABLeaf* node : m_ancestorPath) {
        CDataAccessBase* table = node->GetTable();
        if (table->m_kind == kTableKindRoot)
            continue;
        // From here on the path no longer names a single level, so the walk ends with the level
        // reached so far, which is start itself if no step was taken.
        if (!table->m_fixed || table->m_kind == kTableKindItem)
            break;
        if (!level || !document || !document->SafeLoadChildren(level))
            return nullptr;
        CTagLevel* next = nullptr;
        for (CTagLevel* child : level->m_levels)
            if (child->GetTable() == table) {
                next = child;
                break;
            }
        if (!next)
            return nullptr;
        level = next;
    }
    return level;
}
