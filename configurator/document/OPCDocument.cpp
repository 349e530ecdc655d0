/*
 * Keeps an open configuration database and its tree of rows in step with the views that show them.
 * Opening connects, prepares the sequence and deletion records and builds a root whose levels are
 * read when they are first needed. An edit goes from InsertNewItem or BeginEditItem, which work in
 * memory, to SaveItem, which writes through WriteItem, turns exceptions into messages and tells
 * the views. Deletion goes to the database first and to the views and the tree after it. Views get
 * object ids instead of pointers, because a rebuilt tree or a deletion ends the life of the rows.
 * The methods share the transaction state, the last error and the flag that decides whether errors
 * are shown.
 */
#include "configurator/document/OPCDocument.h"

#include "configurator/data/DBConnect.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"

#include <algorithm>

namespace {

// The document's texts in the program's catalogue.
const CMessageEntry kDocumentMessages[] = {
    {50017, "%1 with the name you specified already exists. Specify a different %1 name."},
    {50018, "Undefined error."},
    {50022, "Can't delete Item '%1'."},
    {50023, "Value in field '%1' is required."},
    {50207, "Can't insert %1 '%2'."},
    {50208, "Can't update %1 '%2'."},
    {50219, "%1 name contain invalid character(s)."},
    {50245, "Configuration database is connected in READ ONLY mode."},
    {50381, "Error reading %1 subitems (%2):"},
    {50382, "Details: %1"},
    {50042, "Deleting '%1'"},
    {50460, "A name must not contain '\\'."},
};
const CMessageTable kDocumentMessageTable(kDocumentMessages);

constexpr int kTransactionDelete = 30;
constexpr int kProgressDelete = 1;

// Two texts are equal when neither sorts before the other, so this agrees with the order that
// CNoCaseLess gives.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    CNoCaseLess less;
    return !less(a, b) && !less(b, a);
}

// The caption of the row's Name column, or the column's own name without one.
CString NameCaption(CTagItem* row)
{
    int n = 0;
    CDABColumnInfo* columns = row->GetTable() != nullptr ? row->GetTable()->GetColumns(&n) : nullptr;
    for (int i = 0; columns != nullptr && i < n; ++i)
        if (columns[i].name == "Name" && columns[i].captionId > 0 &&
            HasMessage(static_cast<UINT>(columns[i].captionId))) {
            CString text = LoadMessage(static_cast<UINT>(columns[i].captionId));
            // Captions are written for dialogs: the mnemonic mark and the closing colon have to go
            // before the text fits into a message, so "&Name: " becomes "Name".
            text.erase(std::remove(text.begin(), text.end(), '&'), text.end());
            while (!text.empty() && (text.back() == ':' || text.back() == ' '))
                text.pop_back();
            if (!text.empty())
                return text;
        }
    return "Name";
}

} // namespace

COPCDocument::COPCDocument() : m_transactions(this)
{
    SetDataDocument(this);
}

// The global pointer is cleared only while it still names this document, so another document that
// has registered since keeps its place.
COPCDocument::~COPCDocument()
{
    // The concrete document's database object is gone by now; CloseDatabase ran in its destructor.
    if (GetDataDocument() == this)
        SetDataDocument(nullptr);
}

// Adding a view twice has no effect, so each view is told once per hint.
void COPCDocument::AddView(IDocumentView* view)
{
    if (std::find(m_views.begin(), m_views.end(), view) == m_views.end())
        m_views.push_back(view);
}

void COPCDocument::RemoveView(IDocumentView* view)
{
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}

// The sender is told like the other views. It gets itself as an argument and can decide to skip
// the hint.
void COPCDocument::UpdateAllViews(IDocumentView* sender, UpdateHint hint, DWORD objectId,
                                  const CDAColVisChanged* column)
{
    // A copy: a view may go away while it handles the hint.
    const std::vector<IDocumentView*> views = m_views;
    for (IDocumentView* view : views)
        view->OnUpdate(sender, hint, objectId, column);
}

void COPCDocument::ShowMessage(const std::string& text, UINT style)
{
    GetDataPrompts().MessageBox(text, style);
}

// --- Connection --------------------------------------------------------------------------------

BOOL COPCDocument::IsConnected()
{
    return GetDBConnect() != nullptr && Connection().IsConnected();
}

BOOL COPCDocument::IsReadOnly()
{
    return IsConnected() && Connection().IsReadOnly();
}

// The old database is closed first, so a failed open leaves the document empty and not on the
// previous database. The sequences are attached before the tree is read.
BOOL COPCDocument::OpenDatabase(const std::string& path)
{
    CloseDatabase();
    BOOL ok = FALSE;
    try {
        ok = Connection().Connect(path);
    } catch (const COLEDBException& e) {
        ReportOleDbError(nullptr, e);
    }
    if (ok) {
        m_transactions.SetConnection(&Connection());
        m_transactions.SetSession(Connection().GetSession());
        CSession* session = Connection().GetSession();
        if (session != nullptr)
            OnAfterConnect(*session);
    }
    // Also runs after a failure: it clears the path and the selection and stops there, because
    // nothing is connected.
    ResetAfterConnect();
    return ok;
}

// The order matters. Transactions end while their session still exists, views let go of the rows
// before the tree is destroyed, and sequences and deletion records are detached before the
// connection closes. Calling it with nothing open is harmless.
void COPCDocument::CloseDatabase()
{
    m_transactions.CloseAll();
    if (m_root != nullptr) {
        UpdateAllViews(nullptr, UpdateHint::TreeDestroying);
        DestroyLevel(m_root);
        m_root = nullptr;
    }
    if (GetDBConnect() != nullptr && Connection().IsConnected()) {
        OnBeforeDisconnect();
        Connection().Close();
    }
    m_transactions.SetSession(nullptr);
    m_pathName.clear();
}

// Throws the tree away and starts again from the open connection. Each row pointer taken before is
// invalid afterwards, and the selection is reset because its ids belonged to the old tree.
void COPCDocument::ResetAfterConnect()
{
    if (m_root != nullptr) {
        UpdateAllViews(nullptr, UpdateHint::TreeDestroying);
        DestroyLevel(m_root);
        m_root = nullptr;
    }
    m_pathName.clear();
    m_selectedId = 0;
    m_selectedType = 0;
    m_contextId = 0;
    m_modified = FALSE;
    if (!IsConnected())
        return;
    Connection().GetDataSourceName(m_pathName);
    Connection().GetTables().ResetLoaded();
    // Only the first level is read here; deeper ones are read through SafeLoadChildren when
    // something asks for them.
    m_root = new CRootLevel(GetDBConnect());
    SafeLoadChildren(m_root);
}

void COPCDocument::ReloadAndShowAfterAbort()
{
    ResetAfterConnect();
    // Without the hint the views stay empty; the frame also selects the tree's caret again.
    if (m_frame != nullptr)
        m_frame->UpdateMainFrame();
    else
        UpdateAllViews(nullptr, UpdateHint::All);
}

// Sequence numbers and deletion records are kept only in a writable database with at least one
// Sequence column. Otherwise both stay closed, which is why the writing and deleting code asks
// IsActive and IsOpen before using them.
void COPCDocument::OnAfterConnect(CSession& session)
{
    if (IsReadOnly())
        return;
    CTablesDef& tables = Connection().GetTables();
    bool anySequence = false;
    for (CDataAccessBase* table : tables.m_tables)
        anySequence = anySequence || table->GetSequenceColumn() != nullptr;
    if (!anySequence)
        return;
    m_deleted.Open(session);
    m_sequences.Attach(session);
    for (CDataAccessBase* table : tables.m_tables) {
        if (table->GetLink() != nullptr || table->GetSequenceColumn() == nullptr)
            continue;
        m_sequences.RegisterTable(table);
        m_deleted.RegisterTable(table);
        // Deletions have a counter of their own: a table Tags counts its deletions under
        // "$Del$Tags" and its writes, in WriteItem, under "$Tags".
        m_deleted.InitSequence("$Del$" + table->GetEffectiveTableName());
    }
    m_deleted.ClearDeletedObjects(0);
}

void COPCDocument::OnBeforeDisconnect()
{
    m_sequences.Detach();
    m_deleted.Close();
}

void COPCDocument::OnFirstTransactionOpened()
{
    UpdateAllViews(nullptr, UpdateHint::BatchBegins);
}

// Inside a transaction WriteItem leaves the sequence numbers unflushed, so they are flushed here
// once for the whole batch. BatchEnds pairs with the BatchBegins sent when the first transaction
// opened.
void COPCDocument::OnLastTransactionClosed()
{
    m_deleted.CloseRowset();
    if (m_sequences.IsActive())
        m_sequences.Flush();
    UpdateAllViews(nullptr, UpdateHint::BatchEnds);
}

// --- Rows ---------------------------------------------------------------------------------------

CString COPCDocument::GetItemName(CTagItem* row)
{
    if (row == nullptr)
        return {};
    const COleVariant* name = GetItemValueByName(row, "Name");
    if (name == nullptr || name->vt == VT_EMPTY || name->vt == VT_NULL)
        return {};
    if (name->vt == VT_BSTR)
        return name->GetText();
    return VariantToText(*name);
}

// Collects the names upward and writes them in reverse. Row T below A below Srv gives \\Srv\A\T.
// The root has no parent and adds no name, so its own location is a single backslash.
CString COPCDocument::GetItemLocation(CTagItem* row)
{
    std::vector<CString> names;
    for (CTagItem* r = row; r != nullptr && r->GetParent() != nullptr; r = r->GetParent())
        names.push_back(GetItemName(r));
    CString path = "\\";
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path += "\\" + *it;
    return path;
}

// The children are read first; otherwise a row that exists in the database but hasn't been loaded
// would seem to be missing.
CTagItem* COPCDocument::FindChildItem(CTagLevel* level, CDataAccessBase* table, std::string_view name)
{
    if (level == nullptr || !SafeLoadChildren(level))
        return nullptr;
    return level->FindChild(table, name);
}

// The path has to start with two backslashes, and nothing after them means the root. Names compare
// without regard to case. When accept refuses a level, the search goes back and tries the next
// level with the same names.
CTagLevel* COPCDocument::FindLevelByPath(std::string_view path, const std::function<bool(CTagLevel*)>& accept)
{
    if (m_root == nullptr || path.substr(0, 2) != "\\\\")
        return nullptr;
    // Names may repeat among levels of different tables, so every match is followed.
    std::function<CTagLevel*(CTagLevel*, std::string_view)> search = [&](CTagLevel* level,
                                                                         std::string_view rest) -> CTagLevel* {
        if (rest.empty())
            return !accept || accept(level) ? level : nullptr;
        const std::size_t sep = rest.find('\\');
        const std::string_view name = rest.substr(0, sep);
        // After the last name nothing is left, so the next call reaches the empty rest and makes
        // the decision.
        const std::string_view next = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (!SafeLoadChildren(level))
            return nullptr;
        // Levels that haven't been saved yet are passed over, so a path leads only to levels that
        // the database has.
        for (CTagLevel* child : level->m_levels)
            if (child->GetEditState() != kEditStateNew && EqualNoCase(GetItemName(child), name))
                if (CTagLevel* found = search(child, next))
                    return found;
        return nullptr;
    };
    return search(m_root, path.substr(2));
}

// Splits at the last backslash: \\Srv\A\T looks for T in the level \\Srv\A. If several levels
// match that path, the test passed along picks the one that really holds such a row of the table.
CTagItem* COPCDocument::FindItemByPath(CDataAccessBase* table, std::string_view path)
{
    const std::size_t sep = path.rfind('\\');
    if (sep == std::string_view::npos || sep < 2)
        return nullptr;
    const std::string_view name = path.substr(sep + 1);
    CTagLevel* level = FindLevelByPath(
        path.substr(0, sep), [&](CTagLevel* candidate) { return FindChildItem(candidate, table, name) != nullptr; });
    return level == nullptr ? nullptr : FindChildItem(level, table, name);
}

LONG COPCDocument::GetItemID(CTagItem* row)
{
    return row == nullptr ? 0 : VariantToLong(row->GetID());
}

// An unchanged row is put into editing first. The views are not told about that, unlike in
// BeginEditItem, and nothing is written until SaveItem. FALSE means no row, no such column or an
// edit that was refused.
BOOL COPCDocument::SetItemValueByName(CTagItem* row, std::string_view column, const VARIANT& value)
{
    const int index = row == nullptr ? -1 : row->GetColumnIndex(column);
    if (index < 0)
        return FALSE;
    if (row->GetEditState() == kEditStateUnchanged && !row->BeginEdit())
        return FALSE;
    row->SetValue(index, value);
    return TRUE;
}

// Returns a pointer to the value itself, not a copy, so it must not be kept once the row changes
// or goes. Null means that the row or the column doesn't exist.
const COleVariant* COPCDocument::GetItemValueByName(CTagItem* row, std::string_view column)
{
    const int index = row == nullptr ? -1 : row->GetColumnIndex(column);
    return index < 0 ? nullptr : &row->GetValue(index);
}

// Asks the database table by table, so rows that the tree hasn't loaded are counted too. Tables
// with a link are left out.
int COPCDocument::CountAllRows()
{
    int total = 0;
    CSession* session = IsConnected() ? Connection().GetSession() : nullptr;
    if (session == nullptr)
        return 0;
    for (CDataAccessBase* table : Connection().GetTables().m_tables)
        if (table->m_kind != kTableKindRoot && table->GetLink() == nullptr)
            total += static_cast<int>(table->GetRecordCount(*session));
    return total;
}

// In a read-only database each row counts as fixed.
BOOL COPCDocument::IsFixedItem(CTagItem* row)
{
    return IsReadOnly() || row == nullptr || row->GetTable() == nullptr || row->GetTable()->m_fixed != 0 ||
           row->GetTable()->m_kind == kTableKindRoot;
}

// --- Editing ------------------------------------------------------------------------------------

CTagItem* COPCDocument::InsertNewItem(CTagLevel* parent, int recordType, IDocumentView* sender)
{
    // The parent must be the level that the connection knows under this id, not one from another
    // tree.
    if (parent == nullptr || GetDBConnect()->FindLevel(parent->GetObjectId()) != parent)
        return nullptr;
    if (!SafeLoadChildren(parent) || !CanInsertChild(parent, recordType))
        return nullptr;
    CDataAccessBase* table = Connection().GetTables().FindChildTable(parent->GetTable(), recordType);
    if (table == nullptr)
        return nullptr;
    CTagItem* row = nullptr;
    if (table->m_kind == kTableKindLevel) {
        CTagLevel* level = CreateLevel(parent, table);
        // A row that can't be set up has not joined its parent yet, so it is destroyed directly,
        // with no view to tell.
        if (level == nullptr || !level->Create(parent, table, nullptr, GetDBConnect(), TRUE)) {
            if (level != nullptr)
                DestroyLevel(level);
            return nullptr;
        }
        row = level;
    } else if (table->m_kind == kTableKindItem) {
        CTagItem* item = CreateItem(parent, table);
        if (item == nullptr || !item->Create(parent, table, nullptr, GetDBConnect(), TRUE)) {
            if (item != nullptr)
                DestroyItem(item);
            return nullptr;
        }
        row = item;
    } else {
        return nullptr;
    }
    // The row joins its parent before the views are told, since they get only its id and have to
    // find it in the tree. It exists in memory only until SaveItem writes it; DiscardItemChanges
    // takes it away again.
    parent->AddChild(row);
    UpdateAllViews(sender, UpdateHint::ItemInserted, row->GetObjectId());
    UpdateAllViews(sender, UpdateHint::ItemStateChanged, row->GetObjectId());
    OnItemInserted(row);
    return row;
}

BOOL COPCDocument::BeginEditItem(CTagItem* row, IDocumentView* sender)
{
    if (row == nullptr || !row->BeginEdit())
        return FALSE;
    UpdateAllViews(sender, UpdateHint::ItemStateChanged, row->GetObjectId());
    return TRUE;
}

BOOL COPCDocument::IsValidItemName(CTagItem* row)
{
    return IsValidName(row, GetItemName(row));
}

// Works on a plain text, so MultiplyItem can test names for rows that don't exist yet.
BOOL COPCDocument::IsValidName(CTagItem* /*row*/, const CString& name)
{
    // The location separator would split the row's path in two.
    return name.find('\\') == CString::npos;
}

CString COPCDocument::GetNameRuleText(CTagItem* /*row*/)
{
    return LoadMessage(50460);
}

// A new row always counts as renamed. For an edited one the stored and the pending value are
// compared, so typing the old name again is no change.
BOOL COPCDocument::IsNameChanged(CTagItem* row)
{
    if (row == nullptr || row->GetEditState() == kEditStateUnchanged)
        return FALSE;
    if (row->GetEditState() == kEditStateNew)
        return TRUE;
    const int index = row->GetColumnIndex("Name");
    if (index < 0)
        return FALSE;
    const auto i = static_cast<std::size_t>(index);
    // If either array is too short to compare, the name counts as changed, and WriteItem then
    // applies the naming rule.
    if (i >= row->m_values.size() || i >= row->m_pending.size())
        return TRUE;
    return !VariantEquals(row->m_values[i], row->m_pending[i]);
}

// Compares with the siblings in memory only, of the same record type and without regard to case. A
// row with no parent or no name passes. WriteItem asks this after a failed save, to find the
// reason.
BOOL COPCDocument::IsNameUnique(CTagItem* row)
{
    CTagLevel* parent = row == nullptr ? nullptr : row->GetParent();
    const CString name = GetItemName(row);
    if (parent == nullptr || name.empty())
        return TRUE;
    auto clash = [&](CTagItem* other) {
        return other != row && other->GetTable() != nullptr &&
               other->GetTable()->m_recordType == row->GetTable()->m_recordType &&
               EqualNoCase(GetItemName(other), name);
    };
    if (IsLevel(row))
        return std::none_of(parent->m_levels.begin(), parent->m_levels.end(), clash);
    return std::none_of(parent->m_items.begin(), parent->m_items.end(), clash);
}

// Checks and completes the row, then writes it. FALSE means refused; a database error that is
// neither a missing value nor a duplicate name is thrown on to SaveItem. TRUE with written still
// FALSE means that the save succeeded without writing anything.
BOOL COPCDocument::WriteItem(CTagItem* row, BOOL& written, IDocumentView* sender)
{
    written = FALSE;
    if (IsReadOnly()) {
        ReportItemError(row, 50245);
        return FALSE;
    }
    // Names stored before the rule existed stay; only a new or changed name must keep it.
    if (IsNameChanged(row) && row->GetParent() != nullptr && row->GetColumnIndex("Name") >= 0) {
        if (GetItemName(row).empty()) {
            ReportItemError(row, 50023, NameCaption(row));
            return FALSE;
        }
        if (!IsValidItemName(row)) {
            ReportItemError(row, 50219);
            return FALSE;
        }
    }
    if (row->GetEditState() == kEditStateUnchanged)
        return FALSE;
    CDataAccessBase* table = row->GetTable();
    // The keys are filled in at the last moment. The parent's ID is taken now, so the parent has
    // to be saved before its children.
    if (row->GetEditState() == kEditStateNew) {
        int parentIndex = -1;
        if (table->GetParentIDColumn(&parentIndex) != nullptr && parentIndex >= 0 && row->GetParent() != nullptr)
            row->m_pending[static_cast<std::size_t>(parentIndex)] = row->GetParent()->GetID();
        int idIndex = -1;
        if (table->GetIDColumn(&idIndex) != nullptr && idIndex >= 0 && Connection().GetIDAllocator() != nullptr)
            row->m_pending[static_cast<std::size_t>(idIndex)] =
                Connection().GetIDAllocator()->GetID(table->GetEffectiveTableName());
    }
    // Copied before the save for BeforeWriteItem, which can compare old and pending values. A new
    // row has no old values, so the list is empty.
    const std::vector<COleVariant> oldValues =
        row->GetEditState() == kEditStateNew ? std::vector<COleVariant>() : row->m_values;
    int sequenceIndex = -1;
    // Each write draws a new number, for a changed row as well as for a new one, so the column
    // orders rows by their last write.
    if (table->GetSequenceColumn(&sequenceIndex) != nullptr && sequenceIndex >= 0 && m_sequences.IsActive())
        row->m_pending[static_cast<std::size_t>(sequenceIndex)] =
            COleVariant(static_cast<LONG>(m_sequences.GetNextValue("$" + table->GetEffectiveTableName())));
    // A refusal comes after the number was drawn, so outside a transaction the counter is flushed
    // here just as after a successful save.
    if (!BeforeWriteItem(row, oldValues, row->m_pending)) {
        if (!m_transactions.IsActive() && m_sequences.IsActive())
            m_sequences.Flush();
        return FALSE;
    }
    try {
        written = row->Save();
    } catch (const COLEDBException& e) {
        if (!m_transactions.IsActive() && m_sequences.IsActive())
            m_sequences.Flush();
        int n = 0;
        CDABColumnInfo* columns = table->GetColumns(&n);
        // The database's refusal is narrowed down to something a user can act on. The first
        // required column that is empty, null or an empty text is named; only if none is found
        // does the duplicate name come into question. Keys are skipped because the user doesn't
        // fill them in.
        for (int i = 0; i < n; ++i) {
            const CDABColumnInfo& c = columns[i];
            if (c.name.empty() || c.role == kColumnRoleID || c.role == kColumnRoleParentID || c.isNullable)
                continue;
            const COleVariant& v = row->m_pending[static_cast<std::size_t>(i)];
            if (v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_BSTR && v.GetText().empty())) {
                ReportItemError(row, 50023,
                                c.captionId > 0 && HasMessage(static_cast<UINT>(c.captionId))
                                    ? LoadMessage(static_cast<UINT>(c.captionId))
                                    : c.name);
                return FALSE;
            }
        }
        if (!IsNameUnique(row)) {
            ReportItemError(row, 50017);
            return FALSE;
        }
        // The caught exception is constant, so the line saying which row failed is added to a
        // copy.
        COLEDBException copy = e;
        copy.AddMessage(row->GetEditState() == kEditStateNew ? 50207 : 50208,
                        {row->GetTypeName(), GetItemLocation(row)});
        throw copy;
    }
    UpdateAllViews(sender, UpdateHint::ItemStateChanged, row->GetObjectId());
    m_transactions.CountChange();
    if (!m_transactions.IsActive() && m_sequences.IsActive())
        m_sequences.Flush();
    return TRUE;
}

// Wraps WriteItem so that the failures of a write end as a message and FALSE. With showErrors off
// the text still goes into m_lastError. The flag is shared by all reports, so it is set back to
// TRUE on both ways out.
BOOL COPCDocument::SaveItem(CTagItem* row, IDocumentView* sender, BOOL showErrors)
{
    if (row == nullptr)
        return FALSE;
    m_showErrors = showErrors;
    m_lastError.clear();
    BOOL ok = FALSE;
    BOOL written = FALSE;
    // Noted before the write, because a successful save ends the new state and OnItemFirstSaved
    // has to run just once per row.
    const bool wasNew = row->GetEditState() == kEditStateNew;
    try {
        ok = WriteItem(row, written, sender);
    } catch (const COLEDBException& e) {
        ReportOleDbError(row, e);
    } catch (const CUserException&) {
    } catch (const std::exception& e) {
        ReportItemError(row, 50382, std::string(e.what()).substr(0, 512));
    }
    if (ok) {
        UpdateAllViews(sender, written ? UpdateHint::ItemWritten : UpdateHint::NothingWritten, row->GetObjectId());
        // Rows that refer to this one may show its values, so their views are refreshed too, but
        // only when something was written.
        if (written)
            NotifyReferrers(sender, row, UpdateHint::ItemWritten);
        m_showErrors = TRUE;
        if (wasNew && written)
            OnItemFirstSaved(row);
        return TRUE;
    } else if (row->GetEditState() != kEditStateUnchanged && GetDBConnect()->FindRow(row->GetObjectId()) == row) {
        row->InitValueArray();
    }
    m_showErrors = TRUE;
    return ok;
}

void COPCDocument::DestroyObject(CTagItem* row)
{
    if (row == nullptr)
        return;
    // The parent has to forget the row first, or its list would keep a pointer to a destroyed
    // object.
    if (CTagLevel* parent = row->GetParent())
        parent->RemoveChild(row);
    if (auto* level = dynamic_cast<CTagLevel*>(row))
        DestroyLevel(level);
    else
        DestroyItem(row);
}

// A new row disappears altogether, while an edited one goes back to its stored values. The sender
// must be a view or null, since the pointer is cast back to IDocumentView. After discarding a new
// row its pointer is dead.
void COPCDocument::DiscardItemChanges(CTagItem* row, void* sender)
{
    if (m_discarding || row == nullptr || row->GetEditState() == kEditStateUnchanged)
        return;
    // Views may react to the hints below by discarding again. The flag makes such a nested call
    // return at once, before it can destroy the same row twice.
    m_discarding = TRUE;
    auto* view = static_cast<IDocumentView*>(sender);
    if (row->GetEditState() == kEditStateNew) {
        UpdateAllViews(view, UpdateHint::ItemRemoved, row->GetObjectId());
        DestroyObject(row);
        // The row is gone by now, so the hint carries 0 in place of its id.
        UpdateAllViews(view, UpdateHint::ItemStateChanged, 0);
    } else {
        row->CancelEdit();
        UpdateAllViews(view, UpdateHint::ItemStateChanged, row->GetObjectId());
    }
    m_discarding = FALSE;
}

// Goes from the bottom up, so a view loses the children before the level that holds them. It must
// run before DestroyObject, because the ids and the table are still read from the rows.
void COPCDocument::RemoveSubtreeFromViews(CTagItem* row, IDocumentView* sender)
{
    if (auto* level = dynamic_cast<CTagLevel*>(row)) {
        const std::list<CTagLevel*> levels = level->m_levels;
        for (CTagLevel* child : levels)
            RemoveSubtreeFromViews(child, sender);
        for (CTagItem* child : level->m_items)
            UpdateAllViews(sender, UpdateHint::ItemRemoved, child->GetObjectId());
    }
    NotifyReferrers(sender, row, UpdateHint::ItemRemoved);
    UpdateAllViews(sender, UpdateHint::ItemRemoved, row->GetObjectId());
}

// First gathers the columns that refer to this row's table, then goes through the rows in memory
// and compares their values with its ID. Rows that haven't been loaded are not found. A row that
// refers to it through two columns is listed once.
std::vector<CTagItem*> COPCDocument::CollectReferrers(CTagItem* row)
{
    std::vector<CTagItem*> referrers;
    if (row == nullptr || row->GetTable() == nullptr || !IsConnected())
        return referrers;
    const CString& tableName = row->GetTable()->m_tableName;
    const LONG id = GetItemID(row);
    // 0 stands for no ID, and without this test rows holding 0 in a reference would match.
    if (id == 0)
        return referrers;
    // (table, column) pairs that reference the row's table.
    std::map<CDataAccessBase*, std::vector<int>> columnsOf;
    for (CDataAccessBase* table : Connection().GetTables().m_tables) {
        int n = 0;
        CDABColumnInfo* columns = table->GetColumns(&n);
        for (int i = 0; columns != nullptr && i < n; ++i)
            if (columns[i].role == kColumnRoleReference && EqualNoCase(columns[i].refTableName, tableName))
                columnsOf[table].push_back(i);
    }
    if (columnsOf.empty())
        return referrers;
    for (const auto& [objectId, other] : GetDBConnect()->m_rows) {
        const auto found = columnsOf.find(other->GetTable());
        if (other == row || found == columnsOf.end())
            continue;
        for (int column : found->second) {
            const COleVariant& value = other->GetValue(column);
            if (value.vt != VT_EMPTY && value.vt != VT_NULL && VariantToLong(value) == id) {
                referrers.push_back(other);
                break;
            }
        }
    }
    // Sorted by object id, so that the views are told in a fixed order.
    std::sort(referrers.begin(), referrers.end(),
              [](const CTagItem* a, const CTagItem* b) { return a->GetObjectId() < b->GetObjectId(); });
    return referrers;
}

void COPCDocument::NotifyReferrers(IDocumentView* sender, CTagItem* row, UpdateHint hint)
{
    const std::vector<CTagItem*> referrers = CollectReferrers(row);
    if (referrers.empty())
        return;
    if (hint == UpdateHint::ItemRemoved) {
        // The database emptied these references (ON DELETE SET NULL) and kept the rows: the tree
        // keeps them too, with the reference emptied, rather than showing an ID that is gone.
        const CString& tableName = row->GetTable()->m_tableName;
        const LONG id = GetItemID(row);
        for (CTagItem* other : referrers) {
            int n = 0;
            CDABColumnInfo* columns = other->GetTable()->GetColumns(&n);
            for (int i = 0; i < n; ++i) {
                if (columns[i].role != kColumnRoleReference || !EqualNoCase(columns[i].refTableName, tableName))
                    continue;
                const auto k = static_cast<std::size_t>(i);
                // Both arrays are cleaned, or a later cancel or save would bring the old ID back.
                // Each is tested by itself: a pending value that already points to another row is
                // left alone.
                for (std::vector<COleVariant>* values : {&other->m_values, &other->m_pending})
                    if (k < values->size() && (*values)[k].vt != VT_EMPTY && (*values)[k].vt != VT_NULL &&
                        VariantToLong((*values)[k]) == id)
                        (*values)[k] = COleVariant::Null();
            }
            // The cached item ID may have been worked out through the lost reference, so
            // GetMonitorItemID has to find it again.
            other->m_itemIdValid = FALSE;
        }
    }
    for (CTagItem* other : referrers)
        UpdateAllViews(sender, UpdateHint::ItemWritten, other->GetObjectId());
}

// The way to read a level from code that can't handle a database error: the error is reported here
// and the result is FALSE. An empty level gives TRUE, so callers can tell the two apart.
BOOL COPCDocument::SafeLoadChildren(CTagLevel* level)
{
    if (level == nullptr)
        return FALSE;
    // A level that could not be read is reported once; it does not pretend to be empty after.
    if (level->m_loadFailed)
        return FALSE;
    try {
        level->LoadChildren();
        return TRUE;
    } catch (const COLEDBException& e) {
        COLEDBException copy = e;
        copy.AddMessage(50381, {level->GetTypeName(), GetItemLocation(level)});
        ReportOleDbError(level, copy);
        return FALSE;
    }
}

// The database goes first; if it refuses, the tree and the views stay untouched. Then the deletion
// is recorded, the views drop the subtree and the object is destroyed, in this order because the
// earlier steps still read the row. After TRUE the pointer must not be used.
BOOL COPCDocument::DeleteItem(CTagItem* row, IDocumentView* sender, BOOL openTransaction)
{
    if (row == nullptr)
        return FALSE;
    CTransactionOb transaction(m_transactions, kTransactionDelete, openTransaction);
    if (!CanDeleteItem(row))
        return FALSE;
    // A row that was never saved has nothing in the database, so discarding it is enough and no
    // deletion is recorded.
    if (row->GetEditState() == kEditStateNew) {
        DiscardItemChanges(row, sender);
        return TRUE;
    }
    try {
        if (!row->Delete())
            return FALSE;
    } catch (const COLEDBException& e) {
        COLEDBException copy = e;
        copy.AddMessage(50022, {GetItemLocation(row)});
        ReportOleDbError(row, copy);
        return FALSE;
    }
    if (m_deleted.IsOpen())
        m_deleted.AddDeletedObject(row, m_transactions.IsActive());
    m_transactions.CountChange();
    OnItemDeleted(row);
    RemoveSubtreeFromViews(row, sender);
    DestroyObject(row);
    return TRUE;
}

// Takes ids because deleting one row can destroy others in the list. A level and a row below it,
// listed in that order, count as one deletion. A row that can't be deleted is skipped and the loop
// goes on.
int COPCDocument::DeleteItems(const std::vector<DWORD>& objectIds, IDocumentView* sender, IProgress* progress)
{
    // Opens a transaction only if none is active; otherwise the deletions join the caller's. The
    // single DeleteItem calls open none of their own.
    CTransactionOb transaction(m_transactions, kTransactionDelete, !m_transactions.IsActive());
    if (progress != nullptr) {
        ProgressDlgParams params;
        params.Set(static_cast<int>(objectIds.size()), 50035, 24631, kProgressDelete, nullptr, 500, 1000, 24604);
        progress->SetParams(params);
    }
    int deleted = 0;
    try {
        for (DWORD id : objectIds) {
            // A row below one deleted earlier went with it.
            CTagItem* row = FindObject(id);
            if (row == nullptr)
                continue;
            if (progress != nullptr)
                progress->SetTextFormatted(1, LoadMessage(50042), GetItemLocation(row), {});
            if (DeleteItem(row, sender, FALSE))
                ++deleted;
        }
    } catch (const CUserException&) {
        // Cancel stops the loop; what was deleted stays deleted.
    }
    if (progress != nullptr)
        progress->Close();
    return deleted;
}

void COPCDocument::ReportOleDbError(CTagItem*, const std::exception& e)
{
    const auto* db = dynamic_cast<const COLEDBException*>(&e);
    // Set before the flag is tested, so a caller that saves without showing errors can still read
    // the reason.
    m_lastError = db != nullptr ? db->GetErrorText() : CString(e.what());
    if (!m_showErrors)
        return;
    std::vector<CString> records;
    if (db != nullptr)
        for (const CDBErrorRecord& r : db->GetErrorRecords())
            records.push_back(r.description);
    GetDataPrompts().ShowErrors(db != nullptr ? db->GetErrorText(FALSE) : m_lastError, records);
}

// Joins what failed and why. A new row T below Srv without a name gives "Can't insert", its type,
// '\\Srv\T' style location and then the required field. The extra text is used only by 50023 and
// 50382.
void COPCDocument::ReportItemError(CTagItem* row, UINT messageId, const std::string& extra)
{
    const CString typeName = row != nullptr ? row->GetTypeName() : CString();
    const CString location = row != nullptr ? GetItemLocation(row) : CString();
    // The edit state tells what was being attempted: new means insert, edited means update, and no
    // row or an unchanged one takes the delete text, which has a place for the location only.
    const UINT head = row == nullptr || row->GetEditState() == kEditStateUnchanged ? 50022
                      : row->GetEditState() == kEditStateNew                       ? 50207
                                                                                   : 50208;
    CString text = head == 50022 ? FormatMessageText(head, {location}) : FormatMessageText(head, {typeName, location});
    switch (messageId) {
    case 50017:
    case 50245:
        text += " " + FormatMessageText(messageId, {typeName});
        break;
    case 50219:
        text += " " + FormatMessageText(messageId, {typeName});
        if (const CString rule = row != nullptr ? GetNameRuleText(row) : CString(); !rule.empty())
            text += " " + rule;
        break;
    case 50023:
    case 50382:
        text += " " + FormatMessageText(messageId, {extra});
        break;
    default:
        // An id without a case here replaces the whole text, so a new message needs a case of its
        // own above.
        text = LoadMessage(50018);
        break;
    }
    m_lastError = text;
    if (m_showErrors)
        ShowMessage(text, MB_OK | MB_ICONSTOP);
}

// Gives no value when the version can't be read, so the caller has to do without it. The timestamp
// is made anew on each successful call.
std::optional<cfgdoc::XmlVersionInfo> COPCDocument::GetVersionInfo() const
{
    CModuleVersion version;
    if (!version.GetFileVersionInfo(nullptr))
        return std::nullopt;
    return cfgdoc::XmlVersionInfo{std::string(version.GetValue("CompanyName")),
                                  std::string(version.GetValue("ProductName")),
                                  std::string(version.GetValue("FileVersion")), cfgdoc::XmlTimestamp()};
}
