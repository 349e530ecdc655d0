// The document's XML export, validation and import.
#include "configurator/document/OPCDocument.h"

#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <libxml/tree.h>

#include <functional>
#include <set>

namespace {

// The texts by message id. %1 and %2 take the arguments in order: 40067 with 3 and 5 reads
// "Inserted: 3, updated: 5."
const CMessageEntry kXmlMessages[] = {
    {40052, "Failed to create the XML Parser compoment."},
    {40053, "Import XML File"},
    {40055, "Failed to load the specified XML file."},
    {40056, "Failed to create the XML Schema component."},
    {40057, "The specified XML file is not valid."},
    {40059, "The specified XML file passed validation."},
    {40062, "Failed to export XML file."},
    {40063, "Failed to export XML schema"},
    {40064, "XML file has been imported."},
    {40065, "Configuration data has been exported."},
    {40066, "XML schema has been exported."},
    {40067, "Inserted: %1, updated: %2."},
    {40069, "Not imported: %1 row(s) that could not be saved, %2 row(s) whose references name no row of the file."},
    {40070, "Left out of the export (the rows they name no longer exist):"},
    {40071, "The configuration has unsaved changes. They are discarded before the import. Do you want to go on?"},
    {40068, "\nItem '%1'"},
    {50311, "An error occured. Do you want to proceed import ?"},
    {50383, "Pass #%1\nElement '%2'"},
};
const CMessageTable kXmlMessageTable(kXmlMessages);

constexpr int kProgressXmlImport = 9;
constexpr int kProgressXmlExport = 10;
constexpr int kTransactionXmlImport = 50;
// New rows that refer forward in the file need one pass per link: if A names B and B names C, and
// they stand in that order, C is saved in pass 1, B in pass 2 and A in pass 3. Ten passes
// therefore settle a chain of ten such rows.
constexpr int kMaxPasses = 10;

std::string Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    // Needs no npos test: a first character that is not blank was found, so a last one exists.
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

void SetProgress(IProgress* progress, int kind, unsigned caption, int range)
{
    if (progress == nullptr)
        return;
    ProgressDlgParams params;
    params.Set(range, caption, 24630, kind, nullptr, 500, 1000, 24604);
    progress->SetParams(params);
}

// A hexadecimal text as bytes: "0a1B" gives 0x0A 0x1B; an odd or empty text gives nothing.
COleVariant HexBytes(const std::string& text)
{
    COleVariant out;
    if (text.empty() || text.size() % 2 != 0)
        return out;
    std::vector<BYTE> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t k = i; k < i + 2; ++k) {
            const char c = text[k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            // One character that is no hex digit makes the whole text come back as a string; bytes
            // already gathered are dropped.
            if (digit < 0)
                return COleVariant(std::string_view(text));
            // The high digit comes first: "1B" gives 1, then 1 * 16 + 11 = 27, which is 0x1B.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<BYTE>(value));
    }
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (psa == nullptr)
        return out;
    for (LONG i = 0; i < static_cast<LONG>(bytes.size()); ++i)
        SafeArrayPutElement(psa, &i, &bytes[static_cast<std::size_t>(i)]);
    zrl::UniqueVariant v;
    v->vt = VT_ARRAY | VT_UI1;
    v->parray = psa;
    out = *v;
    return out;
}

void LoadAll(IDataDocument& document, CTagLevel* level)
{
    // A level whose children cannot be loaded ends the descent on its branch only; its siblings
    // are still visited.
    if (!document.SafeLoadChildren(level))
        return;
    for (CTagLevel* child : level->m_levels)
        LoadAll(document, child);
}

bool HasPendingEdits(CTagLevel* level)
{
    if (level->GetEditState() != kEditStateUnchanged)
        return true;
    for (CTagItem* item : level->m_items)
        if (item->GetEditState() != kEditStateUnchanged)
            return true;
    for (CTagLevel* child : level->m_levels)
        if (HasPendingEdits(child))
            return true;
    return false;
}

// Gathers the changed rows bottom-up, child levels and items ahead of the level that holds them,
// so that discarding in this order reaches the contents before their container.
void CollectPending(CTagLevel* level, std::vector<DWORD>& ids)
{
    for (CTagLevel* child : level->m_levels)
        CollectPending(child, ids);
    for (CTagItem* item : level->m_items)
        if (item->GetEditState() != kEditStateUnchanged)
            ids.push_back(item->GetObjectId());
    if (level->GetEditState() != kEditStateUnchanged)
        ids.push_back(level->GetObjectId());
}

} // namespace

// Copies the connection's table tree into plain XmlTable records, which the schema and the data
// export both use. Without a table tree the result is an empty table with no children.
cfgdoc::XmlTable COPCDocument::DescribeTables()
{
    CTablesDef& tables = Connection().GetTables();
    // A std::function, because the lambda has to call itself for the child tables.
    std::function<void(CDABLeaf*, cfgdoc::XmlTable&)> describe = [&](CDABLeaf* node, cfgdoc::XmlTable& out) {
        CDataAccessBase* table = node->GetTable();
        out.name = table->m_tableName;
        out.kind = table->m_kind;
        // Set when some reference record names this table; XmlDataWriter writes an id attribute
        // only then.
        out.referenced = tables.FindReferenceRecord(table->m_tableName) != nullptr;
        int n = 0;
        CDABColumnInfo* columns = table->GetColumns(&n);
        // The columns keep the order of GetColumns. ExportLevel fetches the values of a row by the
        // same index, so leaving out or reordering a column here would put values under wrong
        // names.
        for (int i = 0; i < n; ++i) {
            const CDABColumnInfo& c = columns[i];
            cfgdoc::XmlColumn column;
            column.name = c.name;
            column.type = c.GetVarType();
            column.role = c.role;
            column.referencedTable = c.refTableName;
            column.nullable = c.isNullable != FALSE;
            // A default given as a resource id is left out of the description; others are
            // evaluated and then formatted for the column's type.
            if (c.hasDefault && !c.defaultIsResourceId) {
                COleVariant value;
                EvaluateDefaultValue(value, c.defaultText);
                column.defaultText = cfgdoc::FormatXdrDefault(value, column.type);
            }
            out.columns.push_back(std::move(column));
        }
        if (auto* branch = dynamic_cast<CDABBranch*>(node))
            for (CDABLeaf* child : branch->GetChildren()) {
                out.children.emplace_back();
                // The recursion adds to the new child's own list and not to out.children, so the
                // reference from back() stays valid throughout.
                describe(child, out.children.back());
            }
    };
    cfgdoc::XmlTable root;
    if (tables.m_tableTree != nullptr)
        describe(tables.m_tableTree, root);
    return root;
}

HRESULT COPCDocument::BuildXmlSchema(zrl::xml::Document& doc)
{
    std::optional<cfgdoc::XmlVersionInfo> info = GetVersionInfo();
    return cfgdoc::BuildXmlSchema(doc, DescribeTables(), info);
}

HRESULT COPCDocument::ExportXmlSchema(const std::filesystem::path& path)
{
    zrl::xml::Document doc;
    HRESULT hr = BuildXmlSchema(doc);
    if (FAILED(hr))
        return hr;
    return doc.SaveFile(path) ? S_OK : E_FAIL;
}

// Writes the rows below level, not level itself, so the root of the row tree gets no element of
// its own. Each child level is written before its contents, because its element is the parent they
// need. A failed AddRow leaves through COLEDBException, which ends the whole recursion at once.
void COPCDocument::ExportLevel(cfgdoc::XmlDataWriter& writer, zrl::xml::Node parent, CTagLevel* level,
                               const std::map<CString, const cfgdoc::XmlTable*, CNoCaseLess>& tables,
                               IProgress* progress)
{
    SafeLoadChildren(level);
    auto exportRow = [&](CTagItem* row) -> zrl::xml::Node {
        if (progress != nullptr)
            progress->SetTextFormatted(1, LoadMessage(40068), GetItemLocation(row), {});
        auto table = tables.find(row->GetTable()->m_tableName);
        // A row of a table that is not described gives an empty node, and the caller then leaves
        // out everything below it as well.
        if (table == tables.end())
            return {};
        std::vector<VARIANT> values;
        // AddRow reads one value per described column, so the count comes from the description and
        // not from the row.
        for (std::size_t i = 0; i < table->second->columns.size(); ++i)
            values.push_back(row->GetValue(static_cast<int>(i)));
        zrl::xml::Node element;
        const HRESULT hr = writer.AddRow(parent, *table->second, values.data(), GetItemName(row), &element);
        if (FAILED(hr))
            throw COLEDBException(hr, {});
        return element;
    };
    for (CTagLevel* child : level->m_levels) {
        zrl::xml::Node element = exportRow(child);
        if (element)
            ExportLevel(writer, element, child, tables, progress);
    }
    for (CTagItem* item : level->m_items)
        exportRow(item);
}

HRESULT COPCDocument::ExportXmlData(const std::filesystem::path& path, IProgress* progress)
{
    m_xmlProblems.clear();
    m_xmlCancelled = FALSE;
    if (m_root == nullptr)
        return E_FAIL;
    SetProgress(progress, kProgressXmlExport, 50033, CountAllRows());
    const cfgdoc::XmlTable description = DescribeTables();
    // Holds pointers into description, which must therefore stay alive and unchanged until
    // ExportLevel is done.
    std::map<CString, const cfgdoc::XmlTable*, CNoCaseLess> tables;
    std::function<void(const cfgdoc::XmlTable&)> index = [&](const cfgdoc::XmlTable& t) {
        tables[t.name] = &t;
        for (const auto& child : t.children)
            index(child);
    };
    index(description);
    // Every row is loaded first, so that a reference can be checked against the rows that exist.
    LoadAll(*this, m_root);
    cfgdoc::XmlDataWriter writer;
    CDocDatabase* database = GetDBConnect();
    // Has to be set before the first AddRow, which asks it about each reference that holds an id.
    writer.referenceExists = [&](const std::string& table, LONG id) {
        return database->m_index.FindByID(table, id) != nullptr;
    };
    HRESULT hr = writer.Begin(GetVersionInfo());
    if (FAILED(hr))
        return hr;
    try {
        ExportLevel(writer, writer.Root(), m_root, tables, progress);
    } catch (const CUserException&) {
        // Nothing is written: an earlier file keeps what it held.
        m_xmlCancelled = TRUE;
        // S_FALSE is a success code, so OnXmlExportData passes its FAILED test and then leaves
        // quietly on m_xmlCancelled.
        return S_FALSE;
    } catch (const COLEDBException& e) {
        return e.GetResult();
    }
    m_xmlProblems = writer.problems;
    zrl::xml::Error error;
    if (!writer.Save(path, &error))
        return E_FAIL;
    return S_OK;
}

// Validates the file against a schema built from the current tables and, unless validateOnly is
// set, imports it. Failures to build the schema, to read the file or to validate it are shown
// here, so a caller that gets false adds no message of its own. On success with validateOnly the
// caller has to report.
bool COPCDocument::LoadAndValidateXml(const std::filesystem::path& path, bool validateOnly, IProgress* progress)
{
    auto fail = [&](UINT id, const std::string& reason) {
        ShowMessage(LoadMessage(id) + "\n\n" + reason, MB_OK);
        return false;
    };
    zrl::xml::Document built;
    if (FAILED(BuildXmlSchema(built)))
        return fail(40056, {});
    // The schema is read back from its text, as a schema cache would take it.
    zrl::xml::Document schemaDoc;
    zrl::xml::Error error;
    cfgdoc::XdrSchema schema;
    cfgdoc::XdrIssue issue;
    if (!schemaDoc.LoadBuffer(built.Serialise(), &error) || !schema.Load(schemaDoc, &issue))
        return fail(40056, issue.Describe());

    zrl::xml::Document data;
    zrl::xml::LoadOptions options;
    // ImportElement takes the first text child as the row's name; a text of mere indentation in
    // front of it would be trimmed to an empty name.
    options.dropBlankText = true;
    if (!data.LoadFile(path, &error, options))
        return fail(40055, error.line > 0 ? "Line " + std::to_string(error.line) + ": " + error.reason : error.reason);
    // The import relies on this step: it asks the same schema which attributes are ids and
    // references, so a file that does not match must not get there.
    if (!schema.Validate(data, &issue))
        return fail(40057, issue.Describe());
    if (validateOnly)
        return true;
    try {
        return ImportXml(data, schema, progress);
    } catch (const std::exception& e) {
        return fail(40055, e.what());
    }
}

// Imports in repeated passes over the file, because an element may refer to one that comes later.
// All passes share one transaction, and either the whole import is closed or all of it is undone.
// Returns true for a cancelled import too, with m_xmlCancelled set, so callers have to test both.
bool COPCDocument::ImportXml(const zrl::xml::Document& data, const cfgdoc::XdrSchema& schema, IProgress* progress)
{
    m_xmlCounts = {};
    m_xmlIds.clear();
    m_xmlOutcomes.clear();
    m_xmlCancelled = FALSE;
    // A "yes to all" given in an earlier import must not silence the errors of this one.
    m_showImportErrors = TRUE;
    if (m_root == nullptr || IsReadOnly())
        return false;
    // Unsaved edits are never overwritten silently: the user agrees to discard them first.
    if (HasPendingEdits(m_root)) {
        if (GetDataPrompts().MessageBox(LoadMessage(40071), MB_YESNO | MB_ICONQUESTION) != IDYES)
            return false;
        // Ids are kept instead of pointers and looked up again one by one, so that a row which an
        // earlier discard took away is skipped.
        std::vector<DWORD> pending;
        CollectPending(m_root, pending);
        for (DWORD id : pending)
            if (CTagItem* row = FindObject(id))
                DiscardItemChanges(row, nullptr);
    }
    if (progress != nullptr) {
        int total = 0;
        std::function<void(xmlNode*)> count = [&](xmlNode* n) {
            for (; n != nullptr; n = n->next)
                if (n->type == XML_ELEMENT_NODE) {
                    ++total;
                    count(n->children);
                }
        };
        count(data.Root().Raw());
        // The range covers the worst case: a root, its info and two rows are 4 elements, which
        // gives 40 steps, though the import may well end after the first pass.
        SetProgress(progress, kProgressXmlImport, 50034, total * kMaxPasses);
    }
    bool completed = false;
    CString failure; // the database's refusal of the whole import
    // Declared outside the try block, so that it is still open when the handlers have run and
    // AbortAll is called.
    CTransactionOb transaction(m_transactions, kTransactionXmlImport, TRUE);
    try {
        CDABLeaf* rootNode = Connection().GetTables().m_tableTree;
        for (int pass = 0; pass < kMaxPasses; ++pass) {
            // Counted afresh in each pass, so after the loop it tells what the last pass left open
            // and not a sum over all passes.
            m_xmlPending = 0;
            m_xmlFirstPass = pass == 0;
            if (progress != nullptr)
                progress->SetTextFormatted(0, LoadMessage(50383), std::to_string(pass + 1), {});
            for (zrl::xml::Node child : data.Root().Children())
                if (child.IsElement())
                    ImportElement(child, rootNode, m_root, schema, progress, pass);
            // No element is waiting for a reference, so a further pass would find nothing new to
            // resolve.
            if (m_xmlPending == 0)
                break;
        }
        // Two new rows that refer to each other can never be saved: each waits for the other's id
        // in all ten passes, and both are counted here.
        m_xmlCounts.unresolved = m_xmlPending;
        // Comes before completed is set: if closing throws a COLEDBException, the import counts as
        // failed and is rolled back.
        transaction.Close();
        completed = true;
    } catch (const CUserException&) {
        m_xmlCancelled = TRUE;
    } catch (const COLEDBException& e) {
        ReportOleDbError(nullptr, e);
        failure = e.GetErrorText();
    }
    // The ids hold for this file only; the same text in another file may name a different row.
    m_xmlIds.clear();
    if (!completed) {
        m_xmlOutcomes.clear();
        // Nothing of a cancelled or failed import stays: the database transaction is rolled
        // back while it is still open, and the row tree is read again.
        m_transactions.AbortAll();
        ReloadAndShowAfterAbort();
        // The errors dialog names the database's fault; this says what became of the import.
        if (!m_xmlCancelled)
            ShowMessage(LoadMessage(40055) + "\n\n" + failure, MB_OK);
        // True for a cancel, which needs no message; false for a failure, which has just been
        // reported.
        return m_xmlCancelled != FALSE;
    }
    // Counts elements and not passes, since each has one outcome however often it was visited.
    // Existing rows that were left as they are have no outcome and appear in no count.
    for (const auto& [node, result] : m_xmlOutcomes) {
        (void)node;
        if (result == 1)
            ++m_xmlCounts.inserted;
        else if (result == 2)
            ++m_xmlCounts.updated;
        else if (result == 3)
            ++m_xmlCounts.failed;
    }
    m_xmlOutcomes.clear();
    return true;
}

// Handles one element in one pass: finds its table and row, sorts the attributes, resolves the
// references, saves and then descends. An element whose references are not known yet only raises
// m_xmlPending and is tried again in the next pass. The outcome is kept under the address of the
// XML node, so the document must stay unchanged until the import ends.
void COPCDocument::ImportElement(zrl::xml::Node element, CDABLeaf* node, CTagLevel* parent,
                                 const cfgdoc::XdrSchema& schema, IProgress* progress, int pass)
{
    const std::string tag = element.Name();
    std::string name;
    for (zrl::xml::Node child : element.Children())
        if (child.IsText()) {
            name = Trim(child.Text());
            break;
        }
    if (progress != nullptr)
        progress->SetTextFormatted(1, LoadMessage(50383), std::to_string(pass + 1), name);

    auto* branch = dynamic_cast<CDABBranch*>(node);
    CDABLeaf* tableNode = nullptr;
    // Only tables directly below node are considered, so the nesting in the file has to follow the
    // table tree; an element with any other tag is skipped together with its contents.
    for (CDABLeaf* child : branch != nullptr ? branch->GetChildren() : std::vector<CDABLeaf*>())
        if (child->GetTable()->m_tableName == tag) {
            tableNode = child;
            break;
        }
    if (tableNode == nullptr)
        return;
    CDataAccessBase* table = tableNode->GetTable();

    // Rows are matched by parent, table and name. The id in the file plays no part, as it may
    // belong to another database.
    CTagItem* row = FindChildItem(parent, table, name);
    // Every pass walks the whole file; an element written in an earlier pass is not written
    // again (each write takes a new Sequence number), but its id and children still count.
    const bool done = m_xmlOutcomes.find(element.Raw()) != m_xmlOutcomes.end();
    // The element was dealt with earlier but has no row, as after a failed insert; it must not be
    // inserted a second time.
    if (done && row == nullptr)
        return;
    const bool isNew = row == nullptr;
    if (isNew) {
        // Without permission to add rows, the children are passed over too, as they would have no
        // parent.
        if (!m_xmlAddNewItems)
            return;
        row = InsertNewItem(parent, table->m_recordType);
        if (row == nullptr) {
            m_xmlOutcomes[element.Raw()] = 3;
            return;
        }
    }

    // The element's attributes by column: plain values, the id, references.
    const std::string prefix = tag + "_";
    std::map<CString, COleVariant> values;
    std::map<CString, std::string> references;
    std::string idText;
    for (const auto& [attribute, text] : element.Attributes()) {
        if (attribute.compare(0, prefix.size(), prefix) != 0)
            continue;
        const CString column = attribute.substr(prefix.size());
        // The schema decides the kind, not the attribute's name. This runs for elements already
        // written as well, because their id text is needed further down.
        const std::string type = schema.AttributeDataType(tag, attribute);
        if (type == "id") {
            idText = text;
            continue;
        }
        if (type == "idref") {
            references[column] = text;
            continue;
        }
        int index = -1;
        CDABColumnInfo* info = table->FindColumn(column, &index);
        if (info == nullptr)
            continue;
        COleVariant value;
        if (info->role == kColumnRoleBytes) {
            value = HexBytes(text);
        } else if (!text.empty() || info->GetVarType() == VT_BSTR) {
            // An empty text stays one; a text column without a value has no attribute.
            value = COleVariant(std::string_view(text));
            // A text that does not convert to the column's type leaves an empty value, which is
            // still stored and so is set on the row. Only a column without an attribute stays
            // untouched.
            if (!TryChangeVariantType(value, info->GetVarType()))
                value.Clear();
        }
        values[column] = std::move(value);
    }
    std::map<CString, COleVariant> resolved;
    bool allResolved = true;
    for (const auto& [column, text] : references) {
        // The whole text is the key: "Conversions_105" is looked up as written and gives the id
        // that row has in this database, perhaps 12.
        auto id = m_xmlIds.find(text);
        if (id == m_xmlIds.end()) {
            allResolved = false;
            break;
        }
        resolved[column] = COleVariant(id->second);
    }

    if (done) {
        // Written in an earlier pass.
    } else if (isNew) {
        // A new row is saved with all its references or not at all. The one just made is deleted,
        // its children are not visited, and the next pass starts it anew.
        if (!allResolved) {
            ++m_xmlPending;
            DeleteItem(row, nullptr, FALSE);
            return;
        }
        if (!ApplyAttributeValues(row, values, resolved)) {
            // Leaves before the id is recorded, so elements that refer to this row stay
            // unresolved.
            m_xmlOutcomes[element.Raw()] = 3;
            return;
        }
        m_xmlOutcomes[element.Raw()] = 1;
    } else if (m_xmlUpdateExistingItems && table->m_fixed == 0) {
        bool apply = allResolved;
        if (!allResolved) {
            // While rows may be added, a missing target can still turn up, so the update waits.
            // Otherwise the first pass has met every existing row and recorded its id; the second
            // pass then applies what it has and leaves nothing pending.
            if (m_xmlAddNewItems || m_xmlFirstPass)
                ++m_xmlPending;
            else
                apply = true; // the references resolved so far, the rest keep their values
        }
        // If editing cannot begin, no outcome is stored, and the element is tried again should
        // another pass follow.
        if (apply && BeginEditItem(row)) {
            if (ApplyAttributeValues(row, values, resolved)) {
                if (m_xmlOutcomes.find(element.Raw()) == m_xmlOutcomes.end())
                    m_xmlOutcomes[element.Raw()] = 2;
            } else {
                m_xmlOutcomes[element.Raw()] = 3;
            }
        }
    }
    // Runs after the save, so a new row already has its database id. An existing row whose own
    // update is still waiting is recorded as well, which lets existing rows that refer to each
    // other resolve in the next pass.
    if (!idText.empty())
        m_xmlIds[idText] = GetItemID(row);
    auto* level = dynamic_cast<CTagLevel*>(row);
    // Children come last, because they are inserted below a row that has to exist first.
    if (level != nullptr && table->m_kind == kTableKindLevel)
        for (zrl::xml::Node child : element.Children())
            if (child.IsElement())
                ImportElement(child, tableNode, level, schema, progress, pass);
}

// Sets the given columns and saves the row; columns in neither map keep their values. False means
// that this row was refused and its changes discarded, while the import goes on. CUserException
// means that the user chose to stop, and ImportXml then undoes everything.
bool COPCDocument::ApplyAttributeValues(CTagItem* row, const std::map<CString, COleVariant>& values,
                                        const std::map<CString, COleVariant>& references)
{
    for (const auto& [column, value] : values)
        SetItemValueByName(row, column, value);
    for (const auto& [column, value] : references)
        SetItemValueByName(row, column, value);
    if (SaveItem(row, nullptr, m_showImportErrors))
        return true;
    // The location and the error text are taken before the discard, which may change or remove the
    // row.
    m_xmlProblems.push_back(GetItemLocation(row) + ": " + m_lastError);
    DiscardItemChanges(row, nullptr);
    // After "yes to all", or without a prompt object, refused rows are only noted in m_xmlProblems
    // and the import continues.
    if (m_showImportErrors && m_prompts != nullptr) {
        const int answer = m_prompts->YesToAll(LoadMessage(40053), LoadMessage(50311));
        if (answer == IDYESTOALL)
            m_showImportErrors = FALSE;
        else if (answer == IDNO)
            throw CUserException();
    }
    return false;
}

// --- Commands ----------------------------------------------------------------------------------

void COPCDocument::OnXmlExportData(const std::filesystem::path& path, IProgress* progress)
{
    const HRESULT hr = ExportXmlData(path, progress);
    // The progress display is closed before a message box appears, whatever the result was.
    if (progress != nullptr)
        progress->Close();
    if (FAILED(hr)) {
        ShowMessage(LoadMessage(40062), MB_OK);
        return;
    }
    // Tested after FAILED, since a cancelled export returns S_FALSE and must not be announced as
    // exported.
    if (m_xmlCancelled)
        return;
    std::string text = LoadMessage(40065);
    if (!m_xmlProblems.empty()) {
        // Reached only when the file was written: the export succeeded, but some references were
        // left out of it.
        text += "\n\n" + LoadMessage(40070);
        for (const auto& p : m_xmlProblems)
            text += "\n" + p;
    }
    ShowMessage(text, MB_OK | MB_ICONINFORMATION);
}

void COPCDocument::OnXmlExportSchema(const std::filesystem::path& path)
{
    if (FAILED(ExportXmlSchema(path)))
        ShowMessage(LoadMessage(40063), MB_OK);
    else
        ShowMessage(LoadMessage(40066), MB_OK | MB_ICONINFORMATION);
}

void COPCDocument::OnXmlValidate(const std::filesystem::path& path)
{
    if (LoadAndValidateXml(path, true))
        ShowMessage(LoadMessage(40059), MB_OK | MB_ICONINFORMATION);
}

void COPCDocument::OnXmlImport(const std::filesystem::path& path, IProgress* progress)
{
    // ImportXml refuses a read-only document as well, but without a word; testing here tells the
    // user and saves reading the file.
    if (IsReadOnly()) {
        ShowMessage(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return;
    }
    m_xmlProblems.clear();
    const bool ok = LoadAndValidateXml(path, false, progress);
    if (progress != nullptr)
        progress->Close();
    // A cancelled import returns true, so ok alone would lead to a success message after a
    // rollback.
    if (!ok || m_xmlCancelled)
        return;
    // Says what was and was not imported.
    std::string text =
        LoadMessage(40064) + "\n\n" +
        FormatMessageText(40067, {std::to_string(m_xmlCounts.inserted), std::to_string(m_xmlCounts.updated)});
    // The line on rows not imported appears only when there is something to tell, and the icon
    // changes to a warning under the same condition.
    if (m_xmlCounts.failed > 0 || m_xmlCounts.unresolved > 0)
        text += "\n" +
                FormatMessageText(40069, {std::to_string(m_xmlCounts.failed), std::to_string(m_xmlCounts.unresolved)});
    ShowMessage(text, m_xmlCounts.failed > 0 || m_xmlCounts.unresolved > 0 ? MB_OK | MB_ICONEXCLAMATION
                                                                           : MB_OK | MB_ICONINFORMATION);
}

BOOL COPCDocument::IsXmlCommandEnabled(UINT command)
{
    // Importing changes rows and so needs a connection that may be written to, while exporting
    // only reads them. Validation and the schema export work from the table definitions and are
    // always offered.
    switch (command) {
    case kCmdXmlImport:
        return IsConnected() && !IsReadOnly();
    case kCmdXmlExportData:
        return IsConnected();
    case kCmdXmlValidate:
    case kCmdXmlExportSchema:
        return TRUE;
    default:
        return FALSE;
    }
}

// TRUE means that the command is one of these four, not that it succeeded; the handlers report
// their results themselves.
BOOL COPCDocument::OnXmlCommand(UINT command, const std::filesystem::path& path, IProgress* progress)
{
    switch (command) {
    case kCmdXmlImport:
        OnXmlImport(path, progress);
        return TRUE;
    case kCmdXmlValidate:
        OnXmlValidate(path);
        return TRUE;
    case kCmdXmlExportData:
        OnXmlExportData(path, progress);
        return TRUE;
    case kCmdXmlExportSchema:
        OnXmlExportSchema(path);
        return TRUE;
    default:
        return FALSE;
    }
}
