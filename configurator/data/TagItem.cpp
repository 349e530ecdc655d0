/*
 * Keeps database rows in memory as a tree, where a level owns its child rows, and writes edits
 * back through the row's table access object. LoadChildren reads a level's children on first use,
 * turns the fetched values into rows and enters them in three lookups: object id in CDocDatabase,
 * table and ID in CTagItemIndex, name in the parent. Edits begin with BeginInsert, BeginEdit or
 * creation without values, gather in m_pending and move to m_values once Save has run its
 * statement. The lookups hold plain pointers and a row's destructor calls into its CDocDatabase,
 * so rows must be destroyed before that object.
 */
#include "configurator/data/TagItem.h"

#include "configurator/data/DBConnect.h"
#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"
#include "platform/db/text.h"

#include <algorithm>

namespace {

// Gives getters that return a reference something to refer to when there is no such column. The
// static lives until the program ends, so the reference stays valid.
const COleVariant& EmptyValue()
{
    static const COleVariant empty;
    return empty;
}

// The document, when there is one, supplies its own row class. A row made here has to be released
// through DestroyRow, which hands it back the same way.
CTagLevel* MakeLevel(CTagLevel* parent, CDataAccessBase* table)
{
    IDataDocument* document = GetDataDocument();
    return document ? document->CreateLevel(parent, table) : new CTagLevel;
}

CTagItem* MakeItem(CTagLevel* parent, CDataAccessBase* table)
{
    IDataDocument* document = GetDataDocument();
    return document ? document->CreateItem(parent, table) : new CTagItem;
}

// Levels and items go back through different document calls, so the cast picks the route. The
// document is looked up again here, so it must be the one that was present when the row was made.
void DestroyRow(CTagItem* row)
{
    IDataDocument* document = GetDataDocument();
    if (auto* level = dynamic_cast<CTagLevel*>(row)) {
        if (document)
            document->DestroyLevel(level);
        else
            delete level;
    } else if (document)
        document->DestroyItem(row);
    else
        delete row;
}

// Turns a missing database or session into an exception, so callers can use the returned reference
// without a check.
CSession& SessionOf(CDocDatabase* database)
{
    CSession* session = database ? database->GetConnection().GetSession() : nullptr;
    if (!session)
        ThrowOLEDBException(E_UNEXPECTED, nullptr, 50002, {""});
    return *session;
}

// The record type's display name: its catalogue text up to a tab, without '&'.
CString TypeName(const CDataAccessBase& table)
{
    // A text "&Device\tCtrl+D" gives "Device". Without a tab, find returns npos and substr keeps
    // the whole text.
    CString text = LoadMessage(static_cast<UINT>(table.m_recordType));
    text = text.substr(0, text.find('\t'));
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
}

// What the user calls a column: its caption, or its name when it has none.
CString FieldName(const CDABColumnInfo& column)
{
    if (column.captionId > 0 && HasMessage(static_cast<UINT>(column.captionId)))
        return LoadMessage(static_cast<UINT>(column.captionId));
    return column.name;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. The two bytes
// C3 A9 count as one character.
std::size_t CharacterCount(std::string_view text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The error carries no provider details, just the message, because the check fails before any
// statement is sent.
[[noreturn]] void ThrowFieldError(UINT messageId, std::initializer_list<std::string_view> inserts)
{
    COLEDBException e(DB_E_INTEGRITYVIOLATION, CDBErrorInfo());
    e.AddMessage(messageId, inserts);
    throw e;
}

// One rule for every path that writes a row (forms, paste, Multiply, imports): a column that may
// not be NULL needs a value, and an empty text is no value there; a text fits its column. Only
// the columns an update changes are checked, so rows stored before keep loading and saving.
void CheckValuesToWrite(CDataAccessBase& table, const std::vector<COleVariant>& stored,
                        const std::vector<COleVariant>& values, bool insert)
{
    int n = 0;
    CDABColumnInfo* columns = table.GetColumns(&n);
    // Values are matched to columns by index. If the value array is shorter than the column list,
    // the remaining columns go unchecked.
    for (int i = 0; columns && i < n && i < static_cast<int>(values.size()); ++i) {
        const CDABColumnInfo& c = columns[i];
        const auto u = static_cast<std::size_t>(i);
        // ID, parent ID and sequence columns are passed over, so an empty value in them raises no
        // message here.
        if (c.name.empty() || c.notStored || !c.exists || c.role == kColumnRoleID || c.role == kColumnRoleParentID ||
            c.role == kColumnRoleSequence)
            continue;
        const COleVariant& v = values[u];
        if (!insert && u < stored.size() && VariantEquals(stored[u], v))
            continue;
        const bool emptyText = v.vt == VT_BSTR && v.GetText().empty();
        // A value the row never got takes the column's default, unless that default is empty too.
        const bool emptyDefault = c.defaultText.empty() || c.defaultText == "''";
        // On an insert into a column that may not be NULL, an untouched value (VT_EMPTY) passes
        // when the default is 5 but fails when it is ''. An explicit VT_NULL fails even with a
        // default, since a default does not replace a NULL that is written.
        const bool missing = v.vt == VT_NULL || emptyText || (v.vt == VT_EMPTY && (!c.hasDefault || emptyDefault));
        if (missing && !c.isNullable)
            ThrowFieldError(50023, {FieldName(c)});
        // A maxLength of 0 means no limit. The limit counts characters, so 50 two-byte characters
        // fit a length of 50 although they take 100 bytes.
        if (v.vt == VT_BSTR && c.maxLength > 0 && CharacterCount(v.GetText()) > c.maxLength)
            ThrowFieldError(50020, {FieldName(c), std::to_string(c.maxLength)});
    }
}

} // namespace

// The common numeric types are read straight from the variant. Other types are converted on a
// copy, leaving the argument unchanged, and the fallback is returned when that conversion fails.
LONG VariantToLong(const VARIANT& value, LONG fallback)
{
    switch (value.vt) {
    case VT_I4:
        return value.lVal;
    case VT_I2:
        return value.iVal;
    case VT_UI1:
        return value.bVal;
    // The cast cuts off the fraction: 2.9 gives 2 and -2.9 gives -2.
    case VT_R8:
        return static_cast<LONG>(value.dblVal);
    default: {
        COleVariant v(value);
        return TryChangeVariantType(v, VT_I4) ? v.lVal : fallback;
    }
    }
}

// ---- CTagItem ------------------------------------------------------------------------------

CTagItem::~CTagItem()
{
    // The index finds the row by its table and ID, so it is removed while those members still
    // exist. Without both removals the maps would keep a pointer to freed memory.
    if (m_database) {
        m_database->m_index.Remove(this);
        m_database->RemoveRow(this);
    }
}

// Walks the siblings of this row, not its children: null asks for the first, and the last one or a
// row not in the list gives null. Each step searches the list from the start, so a full walk costs
// quadratic time.
CTagItem* CTagItem::GetNextItem(CTagItem* item)
{
    if (!m_parent)
        return nullptr;
    auto& items = m_parent->m_items;
    if (!item)
        return items.empty() ? nullptr : items.front();
    auto it = std::find(items.begin(), items.end(), item);
    if (it == items.end() || ++it == items.end())
        return nullptr;
    return *it;
}

// Works as GetNextItem does, over the parent's list of levels.
CTagLevel* CTagItem::GetNextLevel(CTagLevel* level)
{
    if (!m_parent)
        return nullptr;
    auto& levels = m_parent->m_levels;
    if (!level)
        return levels.empty() ? nullptr : levels.front();
    auto it = std::find(levels.begin(), levels.end(), level);
    if (it == levels.end() || ++it == levels.end())
        return nullptr;
    return *it;
}

// Clears just the flag and leaves the old text in m_itemId. FindByName ignores the row until the
// flag is set again.
void CTagItem::InvalidateItemID()
{
    m_itemIdValid = FALSE;
}

// Common end of the creation calls. Given values make an unchanged row that is indexed at once;
// without them the row starts as new with defaults and is indexed by Save. The row is not put in
// the parent's lists here, which is left to the caller.
BOOL CTagItem::CreateBase(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                          CDocDatabase* database, BOOL evaluateDefaults)
{
    m_parent = parent;
    m_table = table;
    m_database = database;
    m_treeMarker = table ? table->m_treeFlag : 1;
    // The id has to be assigned before AddRow, which uses it as the map key.
    if (database) {
        m_objectId = database->NewObjectId();
        database->AddRow(this);
    }
    if (values) {
        // CreateFromRow passes the address of m_values itself, and then there is nothing to copy.
        if (values != &m_values)
            m_values = *values;
        m_editState = kEditStateUnchanged;
        // Add reads the ID through GetValue, which depends on the edit state, so both the values
        // and the state must be set first.
        if (database)
            database->m_index.Add(this);
    } else
        SetDefaults(evaluateDefaults);
    // The hook runs before the name is indexed, so the name is read as the hook left it.
    OnCreated();
    if (m_editState == kEditStateUnchanged && m_parent)
        m_parent->IndexName(this);
    return TRUE;
}

void CTagItem::SetDefaults(BOOL evaluateDefaults)
{
    int n = 0;
    CDABColumnInfo* columns = m_table ? m_table->GetColumns(&n) : nullptr;
    // One empty value per column, including columns without a default, keeps column indexes valid
    // for GetValue and SetValue.
    m_values.assign(static_cast<std::size_t>(n), COleVariant());
    IDataDocument* document = GetDataDocument();
    for (int i = 0; columns && i < n; ++i) {
        const CDABColumnInfo& c = columns[i];
        if (c.name.empty() || !c.hasDefault)
            continue;
        COleVariant value;
        std::string_view text = c.defaultText;
        // Quotes are removed only as a pair: 'abc' becomes abc, while 5 or a single quote
        // character stays as it is.
        CString unquoted = text.size() >= 2 && text.front() == '\'' && text.back() == '\''
                               ? CString(text.substr(1, text.size() - 2))
                               : CString(text);
        // Resource texts are resolved even when evaluateDefaults is FALSE. Other defaults then
        // stay empty, and the evaluator below receives the original text with its quotes.
        if (IsResourceIdText(unquoted))
            value = COleVariant(std::string_view(ResolveResourceIdText(unquoted)));
        else if (evaluateDefaults) {
            if (document)
                document->EvaluateDefaultValue(value, c.defaultText);
            else
                EvaluateDefaultValue(value, c.defaultText);
        }
        // A default that does not convert to the column's type is dropped, leaving the value as if
        // no default had been evaluated.
        if (value.vt != VT_EMPTY && !TryChangeVariantType(value, c.GetVarType()))
            value.Clear();
        m_values[static_cast<std::size_t>(i)] = std::move(value);
    }
    // A new row is read and edited through m_pending, so it needs the defaults there too.
    m_pending = m_values;
    m_editState = kEditStateNew;
}

BOOL CTagItem::Create(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                      CDocDatabase* database, BOOL evaluateDefaults)
{
    return CreateBase(parent, table, values, database, evaluateDefaults);
}

// The values are moved in first, and CreateBase then gets a pointer to this row's own array, so a
// row that was just read is not copied.
BOOL CTagItem::CreateFromRow(CTagLevel* parent, CDataAccessBase* table, std::vector<COleVariant>&& values,
                             CDocDatabase* database)
{
    m_values = std::move(values);
    return CreateBase(parent, table, &m_values, database, FALSE);
}

// Copies the stored values, not pending edits. The copy gets its own object id but has the same ID
// value, so with a database it takes over the source's entry in the ID index.
BOOL CTagItem::CreateCopy(const CTagItem& source)
{
    return CreateBase(source.m_parent, source.m_table, &source.m_values, source.m_database, FALSE);
}

// Restarts the pending values from the stored ones, discarding edits made so far. The edit state
// stays as it was.
void CTagItem::InitValueArray(BOOL)
{
    m_pending = m_values;
}

// Makes an existing row the template for an insert: its values become the pending ones and Save
// will build an INSERT. A row already being edited is refused, which protects its pending values.
BOOL CTagItem::BeginInsert()
{
    if (m_editState != kEditStateUnchanged)
        return FALSE;
    m_pending = m_values;
    m_editState = kEditStateNew;
    return TRUE;
}

// SetValue now changes the copy, so m_values still holds the old values that Save compares with to
// build the UPDATE.
BOOL CTagItem::BeginEdit()
{
    if (m_editState != kEditStateUnchanged)
        return FALSE;
    m_pending = m_values;
    m_editState = kEditStateModified;
    return TRUE;
}

// Both indexes still describe the stored values during an edit, so dropping the pending ones is
// enough.
void CTagItem::CancelEdit()
{
    if (m_editState == kEditStateUnchanged)
        return;
    m_pending.clear();
    m_editState = kEditStateUnchanged;
}

// Checks the pending values, runs the INSERT or UPDATE and then makes them the stored ones. FALSE
// means nothing was written; failures are thrown and leave the row in its edit state.
BOOL CTagItem::Save()
{
    if (m_editState == kEditStateUnchanged || !m_table)
        return FALSE;
    CSession& session = SessionOf(m_database);
    CParameters parameters;
    const BOOL insert = m_editState == kEditStateNew;
    CheckValuesToWrite(*m_table, m_values, m_pending, insert);
    CString sql = insert ? m_table->BuildInsertStatement(m_pending, parameters)
                         : m_table->BuildUpdateStatement(m_values, m_pending, parameters);
    // An empty statement means there is nothing to write, so the edit ends and the pending values
    // are dropped.
    if (sql.empty()) {
        m_pending.clear();
        m_editState = kEditStateUnchanged;
        return FALSE;
    }
    // A failure throws before anything in the tree changed.
    m_table->ExecuteCommand(session, sql, &parameters);
    // The document needs the old and the new values side by side, so this call has to come before
    // the move below.
    if (m_table->HasNotStoredColumns())
        if (IDataDocument* document = GetDataDocument())
            document->OnRowWritten(m_table, m_values, m_pending, insert);
    // The old name and ID entries go before the values are replaced and are added again
    // afterwards, when the getters read the new stored values.
    if (m_parent)
        m_parent->UnindexName(this);
    if (m_database)
        m_database->m_index.Remove(this);
    m_values = std::move(m_pending);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly.
    m_pending.clear();
    m_editState = kEditStateUnchanged;
    if (m_parent)
        m_parent->IndexName(this);
    if (m_database)
        m_database->m_index.Add(this);
    // The call is virtual: a level also clears the flag on the loaded rows below it.
    InvalidateItemID();
    return TRUE;
}

// Deletes the database row and marks this object. It stays in the parent's lists and the indexes
// until the caller removes and destroys it. A new row has nothing to delete and returns FALSE.
BOOL CTagItem::Delete()
{
    if (m_editState == kEditStateNew || !m_table)
        return FALSE;
    CParameters parameters;
    CString sql = m_table->BuildDeleteStatement(GetID(), parameters);
    if (sql.empty())
        return FALSE;
    // BuildDeleteStatement has already put the ID into the parameters, and the check reuses them
    // for its queries. It throws when a reference exists, so the DELETE is not reached.
    CheckNotReferenced(parameters);
    m_table->ExecuteCommand(SessionOf(m_database), sql, &parameters);
    m_deleted = TRUE;
    return TRUE;
}

// Queries the tables that the registry lists as referring to this one and throws at the first row
// found. A table without a reference record needs no query.
void CTagItem::CheckNotReferenced(const CParameters& idParameter)
{
    if (!m_database || !m_table)
        return;
    CTablesDef& tables = m_database->GetConnection().GetTables();
    const CTableRefInfo* record = tables.FindReferenceRecord(m_table->GetEffectiveTableName());
    if (!record)
        return;
    CSession& session = SessionOf(m_database);
    for (const auto& [referrer, index] : record->m_references) {
        int n = 0;
        CDABColumnInfo* columns = referrer->GetColumns(&n);
        if (!columns || index < 0 || index >= n || referrer->GetLink() != nullptr)
            continue;
        const CDABColumnInfo& column = columns[index];
        int nameIndex = -1;
        // The message names the referring row if its table has a Name column. Otherwise the query
        // selects the constant 1, so there is still one column to read.
        const bool named = referrer->FindColumn("Name", &nameIndex) != nullptr;
        const CString sql = "SELECT " + CString(named ? "[Name]" : "1") + " FROM [" +
                            referrer->GetEffectiveTableName() + "] WHERE [" + column.name + "] = ?";
        CCommand command;
        HRESULT hr = command.Open(session, sql, &idParameter);
        // One fetched row is enough to prove a reference. Failures of Open and of MoveNext both
        // reach the check below.
        if (SUCCEEDED(hr))
            hr = command.MoveNext();
        if (FAILED(hr)) {
            CDBErrorInfo errors = command.GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 0);
        }
        // A success code other than S_OK means no row was fetched, so the next referring table is
        // tried.
        if (hr != S_OK)
            continue;
        const CDBValue name = command.GetValue(1);
        COLEDBException e(DB_E_INTEGRITYVIOLATION, CDBErrorInfo());
        e.AddMessage(50084, {TypeName(*referrer), named && name.IsText() ? name.AsText() : CString()});
        throw e;
    }
}

// The walk starts at this row, so a row counts as within itself.
BOOL CTagItem::IsWithin(const CTagItem* other) const
{
    if (!other)
        return FALSE;
    for (const CTagItem* row = this; row; row = row->m_parent)
        if (row == other)
            return TRUE;
    return FALSE;
}

// The table's kind decides, not the C++ class: a CTagLevel whose table is of the root kind gives
// FALSE.
BOOL CTagItem::IsLevel() const
{
    return m_table && m_table->m_kind == kTableKindLevel;
}

// The row's own table is compared too, before those of its ancestors, and case is ignored.
BOOL CTagItem::HasAncestorTable(std::string_view tableName) const
{
    for (const CTagItem* row = this; row; row = row->m_parent)
        if (row->m_table && zrl::db::EqualsNoCase(row->m_table->m_tableName, tableName))
            return TRUE;
    return FALSE;
}

int CTagItem::GetTypeID() const
{
    return m_table ? m_table->m_recordType : 0;
}

CString CTagItem::GetTypeName() const
{
    CString text = LoadMessage(static_cast<UINT>(GetTypeID()));
    text = text.substr(0, text.find('\t'));
    text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
    return text;
}

// The index starts at -1, the result for a row without a table. GetValue answers -1 with an empty
// value and SetValue ignores it.
int CTagItem::GetColumnIndex(std::string_view columnName) const
{
    int index = -1;
    if (m_table)
        m_table->FindColumn(columnName, &index);
    return index;
}

// The record is allocated with the first value and overwritten by later ones, so an unmonitored
// row costs one pointer.
void CTagItem::SetMonitorValue(const VARIANT& value, WORD quality, FILETIME timestamp)
{
    if (!m_monitorRecord)
        m_monitorRecord = std::make_unique<CMonitorRecord>();
    m_monitorRecord->value = value;
    m_monitorRecord->quality = quality;
    m_monitorRecord->timestamp = timestamp;
}

const COleVariant& CTagItem::GetValue(int column) const
{
    // During an edit with no pending array the stored values are still returned. SetValue has no
    // such fallback and ignores the write then.
    const auto& values = m_editState != kEditStateUnchanged && !m_pending.empty() ? m_pending : m_values;
    if (column < 0 || static_cast<std::size_t>(column) >= values.size())
        return EmptyValue();
    return values[static_cast<std::size_t>(column)];
}

// Outside an edit the stored value changes directly, with no statement and no index update. An
// index out of range is ignored.
void CTagItem::SetValue(int column, const VARIANT& value)
{
    auto& values = m_editState != kEditStateUnchanged ? m_pending : m_values;
    if (column >= 0 && static_cast<std::size_t>(column) < values.size())
        values[static_cast<std::size_t>(column)] = value;
}

COleVariant CTagItem::GetID() const
{
    return GetIDValue();
}

// Returns a reference, which spares the index a copy per row. It is good until the row's values
// change; GetID gives a copy that can be kept.
const COleVariant& CTagItem::GetIDValue() const
{
    int index = -1;
    if (!m_table || !m_table->GetIDColumn(&index))
        return EmptyValue();
    return GetValue(index);
}

// Follows GetValue, so during an edit this is the pending name. A table without a name column
// gives an empty text, which IndexName leaves out.
CString CTagItem::GetName() const
{
    int index = m_table ? m_table->GetNameColumnIndex() : -1;
    if (index < 0)
        return {};
    return VariantToText(GetValue(index));
}

// ---- CTagLevel -----------------------------------------------------------------------------

CTagLevel::~CTagLevel()
{
    // The qualified name states what a destructor does anyway: an override in a derived class no
    // longer runs at this point.
    CTagLevel::UnloadChildren();
}

void CTagLevel::InvalidateItemID()
{
    CTagItem::InvalidateItemID();
    for (CTagItem* item : m_items)
        item->InvalidateItemID();
    for (CTagLevel* level : m_levels)
        level->InvalidateItemID();
}

BOOL CTagLevel::Save()
{
    return CTagItem::Save();
}

BOOL CTagLevel::Create(CTagLevel* parent, CDataAccessBase* table, const std::vector<COleVariant>* values,
                       CDocDatabase* database, BOOL evaluateDefaults, CTagLevel* owner)
{
    // The owner is set before CreateBase so that OnCreated can already read it.
    m_owner = owner;
    return CreateBase(parent, table, values, database, evaluateDefaults);
}

// The children are not copied. The new level starts unloaded and reads its own rows by ID when
// LoadChildren is called.
BOOL CTagLevel::CreateCopy(const CTagLevel& source)
{
    m_owner = source.m_owner;
    return CreateBase(source.m_parent, source.m_table, &source.m_values, source.m_database, FALSE);
}

void CTagLevel::LoadChildren()
{
    // A new level has no rows in the database yet. After a failed read, later calls return quietly
    // with whatever was loaded, so the error is thrown once and not at every access.
    if (m_loaded || m_editState == kEditStateNew || m_loadFailed)
        return;
    try {
        ReadChildren();
        m_loaded = TRUE;
    } catch (const COLEDBException&) {
        m_loadFailed = TRUE;
        throw;
    }
}

// Reads the child tables one after another in table-tree order. A table that has no branch in the
// tree has no children, and the level then counts as loaded.
void CTagLevel::ReadChildren()
{
    if (!m_database || !m_table)
        return;
    CTablesDef& tables = m_database->GetConnection().GetTables();
    auto* branch = dynamic_cast<CDABBranch*>(tables.LookupTableNode(m_table->m_tableName));
    if (!branch)
        return;
    CSession& session = SessionOf(m_database);
    // The root has no row of its own, so its children are requested with a NULL parent.
    COleVariant id = m_table->m_kind == kTableKindRoot ? COleVariant::Null() : GetID();
    COleVariant nesting = COleVariant::Null();
    for (CDABLeaf* node : branch->GetChildren()) {
        CDataAccessBase* child = node->GetTable();
        // A listed table was read before or had a row added through AddChild. Reading it again
        // would create second objects for the same rows.
        if (std::find(m_loadedTables.begin(), m_loadedTables.end(), child) != m_loadedTables.end())
            continue;
        // Rows read first, then the tree changes: a failed read leaves the level as it was.
        std::vector<std::vector<COleVariant>> rows;
        try {
            for (BOOL more = child->OpenChildren(session, id, nesting); more; more = child->MoveNext()) {
                rows.emplace_back();
                child->GetRowValues(rows.back());
            }
        } catch (...) {
            // The table object belongs to the registry and serves other levels too, so its open
            // rowset must not be left behind when the read fails.
            child->Close();
            throw;
        }
        child->Close();
        AddChildrenFromRows(std::move(rows), child);
    }
}

// For callers that keep their rows: the copy is handed to the moving overload.
void CTagLevel::AddChildrenFromRows(const std::vector<std::vector<COleVariant>>& rows, CDataAccessBase* table)
{
    AddChildrenFromRows(std::vector<std::vector<COleVariant>>(rows), table);
}

void CTagLevel::AddChildrenFromRows(std::vector<std::vector<COleVariant>>&& rows, CDataAccessBase* table)
{
    for (auto& values : rows) {
        if (table->m_kind == kTableKindLevel) {
            CTagLevel* level = MakeLevel(this, table);
            // CreateFromRow takes no owner, so it is set here, ahead of the creation hook.
            level->m_owner = this;
            if (!level->CreateFromRow(this, table, std::move(values), m_database)) {
                DestroyRow(level);
                continue;
            }
            m_levels.push_back(level);
        } else {
            CTagItem* item = MakeItem(this, table);
            if (!item->CreateFromRow(this, table, std::move(values), m_database)) {
                DestroyRow(item);
                continue;
            }
            m_items.push_back(item);
        }
    }
    // The table is listed even when it gave no rows, so an empty result is not queried again.
    m_loadedTables.push_back(table);
}

void CTagLevel::UnloadChildren()
{
    // The lists are emptied before any row is destroyed, so code that runs during destruction
    // finds no half-freed children here. A child level unloads its own children in its destructor.
    auto items = std::move(m_items);
    auto levels = std::move(m_levels);
    m_items.clear();
    m_levels.clear();
    for (CTagLevel* level : levels)
        DestroyRow(level);
    for (CTagItem* item : items)
        DestroyRow(item);
    // The names still point to the destroyed rows, and a filled m_loadedTables would make the next
    // ReadChildren skip those tables.
    m_names.clear();
    m_loadedTables.clear();
}

// A level that was not loaded has nothing to refresh and returns 0. All child objects are
// replaced, so pointers to them become invalid and object ids change.
int CTagLevel::Reload()
{
    if (!m_loaded)
        return 0;
    UnloadChildren();
    ReadChildren();
    return 1;
}

// May query the database, and may throw, because the children have to be loaded before they can be
// counted.
BOOL CTagLevel::IsEmpty()
{
    LoadChildren();
    return m_items.empty() && m_levels.empty();
}

// Looks at loaded descendants at any depth. The level's own edit state is not considered.
BOOL CTagLevel::IsBeingEdited() const
{
    for (const CTagItem* item : m_items)
        if (item->m_editState != kEditStateUnchanged)
            return TRUE;
    for (const CTagLevel* level : m_levels)
        if (level->m_editState != kEditStateUnchanged || level->IsBeingEdited())
            return TRUE;
    return FALSE;
}

// Finds the nearest ancestor whose table is the one this level's table links to. Without such an
// ancestor the level counts as its own owner.
CTagLevel* CTagLevel::FindOwnerLevel()
{
    for (CTagLevel* level = m_parent; level; level = level->m_parent)
        if (level->m_table && m_table && m_table->GetLink() == level->m_table)
            return level;
    return this;
}

// Searches indexed children without loading any, ignoring case. A child that is still new is not
// found until Save has indexed it.
CTagItem* CTagLevel::FindChild(CDataAccessBase* table, std::string_view name) const
{
    auto it = m_names.find(table);
    if (it == m_names.end())
        return nullptr;
    auto row = it->second.find(name);
    return row == it->second.end() ? nullptr : row->second;
}

// Counts children, not marker values: a marker of 2 adds 1.
int CTagLevel::CountMarkedChildren() const
{
    int count = 0;
    for (const CTagItem* item : m_items)
        count += item->m_treeMarker ? 1 : 0;
    for (const CTagLevel* level : m_levels)
        count += level->m_treeMarker ? 1 : 0;
    return count;
}

void CTagLevel::AddChild(CTagItem* child)
{
    if (auto* level = dynamic_cast<CTagLevel*>(child))
        m_levels.push_back(level);
    else
        m_items.push_back(child);
    // A row that is new or being edited has an unconfirmed name; Save indexes it once it is
    // written.
    if (child->m_editState == kEditStateUnchanged)
        IndexName(child);
    if (child->m_table &&
        std::find(m_loadedTables.begin(), m_loadedTables.end(), child->m_table) == m_loadedTables.end())
        m_loadedTables.push_back(child->m_table);
}

// Takes the row out of the lists but does not destroy it, so the caller must still release it.
void CTagLevel::RemoveChild(CTagItem* child)
{
    UnindexName(child);
    if (auto* level = dynamic_cast<CTagLevel*>(child))
        m_levels.remove(level);
    else
        m_items.remove(child);
}

void CTagLevel::IndexName(CTagItem* child)
{
    if (!child->m_table)
        return;
    CString name = child->GetName();
    // With two children of the same table and name, the one indexed last is found.
    if (!name.empty())
        m_names[child->m_table][name] = child;
}

void CTagLevel::UnindexName(CTagItem* child)
{
    auto it = m_names.find(child->m_table);
    if (it == m_names.end())
        return;
    // Searches by pointer because GetName may already differ from the key: when Save calls this,
    // it returns the pending name.
    for (auto row = it->second.begin(); row != it->second.end(); ++row)
        if (row->second == child) {
            it->second.erase(row);
            return;
        }
}

// ---- CRootLevel ----------------------------------------------------------------------------

CRootLevel::CRootLevel(CDocDatabase* database)
{
    // The root stands for no database row, so it registers itself rather than going through
    // Create. The first table is the root's because m_tables lists parents before children. The
    // database must not be null.
    m_database = database;
    CTablesDef& tables = database->GetConnection().GetTables();
    m_table = tables.m_tables.empty() ? nullptr : tables.m_tables.front();
    m_objectId = database->NewObjectId();
    database->AddRow(this);
    m_values.emplace_back(std::string_view(tables.m_rootText));
    m_values.emplace_back(LONG{0});
}

// ---- CTagItemIndex -------------------------------------------------------------------------

CTagItem* CTagItemIndex::FindByID(std::string_view tableName, LONG id) const
{
    auto table = m_tables.find(tableName);
    if (table == m_tables.end())
        return nullptr;
    auto row = table->second.find(id);
    return row == table->second.end() ? nullptr : row->second;
}

// Scans the table's rows, comparing stored texts, so its cost grows with the row count. Rows whose
// m_itemId is not marked valid are passed over, not computed here.
CTagItem* CTagItemIndex::FindByName(std::string_view tableName, std::string_view dottedName, IDataDocument*) const
{
    auto table = m_tables.find(tableName);
    if (table == m_tables.end())
        return nullptr;
    for (const auto& [id, row] : table->second)
        if (row->m_itemIdValid && row->m_itemId == dottedName)
            return row;
    return nullptr;
}

void CTagItemIndex::Add(CTagItem* row)
{
    if (!row->m_table)
        return;
    const COleVariant& id = row->GetIDValue();
    // A new row without an ID yet is left out; Save adds it later if it then has one.
    if (id.vt != VT_I4)
        return;
    // Rows come table by table: the last table's map is kept at hand.
    if (row->m_table != m_lastTable) {
        m_lastTable = row->m_table;
        // The pointer stays good while other tables are added, because std::map does not move its
        // elements and no table is erased here.
        m_lastMap = &m_tables[row->m_table->m_tableName];
    }
    (*m_lastMap)[id.lVal] = row;
}

void CTagItemIndex::Remove(CTagItem* row)
{
    if (!row->m_table)
        return;
    std::unordered_map<LONG, CTagItem*>* map = nullptr;
    if (row->m_table == m_lastTable)
        map = m_lastMap;
    else {
        auto table = m_tables.find(row->m_table->m_tableName);
        if (table == m_tables.end())
            return;
        map = &table->second;
    }
    const COleVariant& id = row->GetIDValue();
    if (id.vt == VT_I4) {
        auto it = map->find(id.lVal);
        // Another row with the same ID, such as a copy, may have taken the entry; it must survive
        // the removal of this one.
        if (it != map->end() && it->second == row)
            map->erase(it);
    }
}

// ---- CDocDatabase --------------------------------------------------------------------------

CDocDatabase::CDocDatabase() = default;

// The row maps do not own their rows, so none are deleted here.
CDocDatabase::~CDocDatabase() = default;

// The counter may wrap: after 0xFFFFFFFF comes 0, which is skipped because it marks a row without
// an id, and then ids still in use are skipped. The id is not taken until AddRow.
DWORD CDocDatabase::NewObjectId()
{
    for (;;) {
        DWORD id = m_objectIdCounter++;
        if (id != 0 && m_rows.find(id) == m_rows.end())
            return id;
    }
}

void CDocDatabase::AddRow(CTagItem* row)
{
    m_rows[row->m_objectId] = row;
    if (auto* level = dynamic_cast<CTagLevel*>(row))
        m_levels[row->m_objectId] = level;
}

void CDocDatabase::RemoveRow(CTagItem* row)
{
    auto it = m_rows.find(row->m_objectId);
    if (it != m_rows.end() && it->second == row) {
        m_rows.erase(it);
        // Erased without testing the type: in the CTagItem destructor a dynamic_cast to CTagLevel
        // would already fail. For an item the key is simply absent.
        m_levels.erase(row->m_objectId);
    }
}

CTagItem* CDocDatabase::FindRow(DWORD objectId) const
{
    auto it = m_rows.find(objectId);
    return it == m_rows.end() ? nullptr : it->second;
}

CTagLevel* CDocDatabase::FindLevel(DWORD objectId) const
{
    auto it = m_levels.find(objectId);
    return it == m_levels.end() ? nullptr : it->second;
}

// ---- CTagItemDataStore ---------------------------------------------------------------------

void CTagItemDataStore::Add(LONG key, CItemData row)
{
    m_rows[key].push_back(std::move(row));
}

// Null means that no row was added under the key. The pointer refers to the stored rows and is
// good until the key is removed.
std::vector<CTagItemDataStore::CItemData>* CTagItemDataStore::Find(LONG key)
{
    auto it = m_rows.find(key);
    return it == m_rows.end() ? nullptr : &it->second;
}

void CTagItemDataStore::Remove(LONG key)
{
    m_rows.erase(key);
}
