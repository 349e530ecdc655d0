/*
 * Moves the rows of one record type between the document and a comma-separated file, and writes an
 * import's results to a file of their own. BuildColumns fixes the layout in parallel lists, with
 * the parent's location at position 0, and export and import both go by these positions. Export
 * loads the whole tree, writes a temporary file and renames it over the target. Import passes each
 * readable record to ImportRecord, which finds or creates the parent, inserts or updates the row
 * and notes the outcome in m_results, from which CountResults takes its totals.
 */
#include "configurator/document/CsvExchange.h"

#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"
#include "configurator/document/OPCDocument.h"
#include "platform/com/bstr.h"

#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <list>

namespace {

const CMessageEntry kCsvMessages[] = {
    {50041, "From: '%1'\nTo: '%2'"},
    {50052, "Confirm CSV import proceeding"},
    {50072, "Can't convert value from field '%1'."},
    {50310, "Item Location"},
    {50311, "An error occured. Do you want to proceed import ?"},
    {50312, "Location path doesn't exists."},
    {50314, "Can't import record from line %1. "},
    {50315, "Can't open error log file: \n"},
    {50316, "Can't import data:\n"},
    {50317, "Can't export data:\n"},
    {50320, "%1 item(s) have been exported into file '%2\"."},
    {50053, "Line #"},
    {50054, "Item Location"},
    {50055, "Item Name"},
    {50056, "Action "},
    {50057, "Error Description"},
    {50058, "Rejected"},
    {50059, "Inserted"},
    {50060, "Updated"},
    {50061, "Rejected - Error Occurred"},
    {50062, "Rejected - Item doesn't exist"},
    {50063, "Rejected - Item already exists"},
    {50064, "Rejected - Invalid location path"},
};
const CMessageTable kCsvMessageTable(kCsvMessages);

constexpr int kProgressCsvExport = 4;
constexpr int kProgressCsvImport = 5;
constexpr int kTransactionCsvImport = 40;

// Allocates a string that the returned VARIANT carries. A plain VARIANT frees nothing by itself,
// so whoever receives it has to release it.
VARIANT TextValue(const std::string& text)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = zrl::AllocBstr(ToUtf16(text));
    return v;
}

// Everything but a string gives an empty text, so a field left empty and a quoted empty field look
// alike here. Code that must tell them apart has to test vt.
std::string TextOf(const VARIANT& v)
{
    return v.vt == VT_BSTR ? ToUtf8(zrl::BstrView(v.bstrVal)) : std::string();
}

void SetProgress(IProgress* progress, int kind, unsigned caption, int range)
{
    if (progress == nullptr)
        return;
    ProgressDlgParams params;
    params.Set(range, caption, 24630, kind, nullptr, 500, 1000, 24604);
    progress->SetParams(params);
}

// Goes depth first. A level whose children cannot be loaded is passed over with all that is below
// it, while its siblings are still loaded.
void LoadAll(COPCDocument& document, CTagLevel* level)
{
    if (!document.SafeLoadChildren(level))
        return;
    for (CTagLevel* child : level->m_levels)
        LoadAll(document, child);
}

} // namespace

COPCCsvFile::COPCCsvFile(int recordType, COPCDocument& document, CsvExchangeOptions options)
    : m_recordType(recordType), m_document(document), m_options(std::move(options))
{
    BuildColumns();
}

// Several tables may share the record type. They come in the order of the connection's list, and
// BuildColumns takes the first as the model for the columns.
std::vector<CDataAccessBase*> COPCCsvFile::Tables() const
{
    std::vector<CDataAccessBase*> out;
    for (CDataAccessBase* table : m_document.Connection().GetTables().m_tables)
        if (table->m_recordType == m_recordType && table->m_kind != kTableKindRoot)
            out.push_back(table);
    return out;
}

// Fills six lists in step: the same index in each describes the same field, so a column must be
// added to all of them or to none. If no table has the record type, only the location remains.
void COPCCsvFile::BuildColumns()
{
    m_captions = {LoadMessage(50310)};
    m_types = {VT_BSTR};
    m_required = {1};
    m_columns = {""};
    m_roles = {kColumnRolePlain};
    m_refTables = {""};
    const auto tables = Tables();
    if (tables.empty())
        return;
    int n = 0;
    CDABColumnInfo* columns = tables.front()->GetColumns(&n);
    // A column whose caption has no text is not one the user sees, and is not exchanged. Without
    // the user-interface texts at all (a run without windows) the columns go by their names.
    bool captionsLoaded = false;
    for (int i = 0; i < n; ++i)
        captionsLoaded =
            captionsLoaded || (columns[i].captionId > 0 && HasMessage(static_cast<UINT>(columns[i].captionId)));
    bool first = true;
    for (int i = 0; i < n; ++i) {
        const CDABColumnInfo& c = columns[i];
        // Nameless columns and those with other roles, such as the ID or the sequence, are not
        // exchanged.
        if (c.name.empty() ||
            (c.role != kColumnRolePlain && c.role != kColumnRoleReference && c.role != kColumnRoleBytes))
            continue;
        const CString caption =
            c.captionId <= 0 || !captionsLoaded ? c.name : LoadMessage(static_cast<UINT>(c.captionId));
        if (caption.empty())
            continue;
        m_captions.push_back(caption);
        m_types.push_back(VT_BSTR);
        // Besides the location only the first exchanged column is required: the flags run 1, 1, 0,
        // 0 and so on.
        m_required.push_back(first ? 1 : 0);
        m_columns.push_back(c.name);
        m_roles.push_back(c.role);
        m_refTables.push_back(c.refTableName);
        first = false;
    }
}

// Outcome 1 is rejected, 2 inserted, 3 updated. A rejection with reason 1 is counted as an error
// as well, so errors are a part of the rejected and must not be added to them.
CsvResultCounts COPCCsvFile::CountResults() const
{
    CsvResultCounts counts;
    for (const CCSVInfo& info : m_results) {
        ++counts.read;
        if (info.outcome == 1) {
            ++counts.rejected;
            if (info.reason == 1)
                ++counts.errors;
        } else if (info.outcome == 2) {
            ++counts.inserted;
        } else if (info.outcome == 3) {
            ++counts.updated;
        }
    }
    counts.skippedLines = m_skippedLines;
    return counts;
}

// --- Export -------------------------------------------------------------------------------------

bool COPCCsvFile::ExportRow(CTagItem* row)
{
    CsvRecord record(m_captions.size());
    record[0] = TextValue(m_document.GetItemLocation(row->GetParent()));
    for (std::size_t i = 1; i < m_columns.size(); ++i) {
        // Each row's own table is asked for the position, since tables of the same record type
        // need not order their columns alike. A column the row lacks leaves its field empty.
        const int index = row->GetColumnIndex(m_columns[i]);
        if (index < 0)
            continue;
        // What the views show: texts of enumerations, item IDs of references, "Yes"/"No".
        COleVariant value = m_document.GetItemValue(row, index, FALSE);
        if (value.vt == VT_NULL)
            value.Clear();
        // Detach hands the value over to the record, so that the local variant does not free it at
        // the end of the loop.
        record[i] = value.Detach();
    }
    WriteRecord(record);
    return true;
}

// Returns the number of rows written, 0 without a root level, or -1 after an error that has been
// shown. The target is touched only by the final rename, so an export that fails while writing
// leaves an existing file as it was.
int COPCCsvFile::Export(const std::string& path, IProgress* progress)
{
    m_results.clear();
    m_parents.clear();
    CTagLevel* root = m_document.GetRootLevel();
    if (root == nullptr)
        return 0;
    LoadAll(m_document, root);
    // The temporary file lies beside the target, so the rename stays within one directory. The
    // process id keeps two running programs from writing to the same name.
    std::filesystem::path temporary = path;
    temporary += "." + std::to_string(::getpid()) + ".tmp";
    std::error_code ec;
    std::filesystem::remove(temporary, ec);
    int count = 0;
    try {
        Open(temporary.string(), CsvOpen::ReadWrite);
        SetProgress(progress, kProgressCsvExport, 50033, m_document.CountAllRows());
        // The tree is walked once for each table, which keeps the rows of one table together in
        // the file.
        for (CDataAccessBase* table : Tables()) {
            // A level is written before its contents, and sublevels before plain items. The walk
            // is a std::function because it has to call itself.
            std::function<void(CTagLevel*)> walk = [&](CTagLevel* level) {
                for (CTagLevel* child : level->m_levels) {
                    if (child->GetTable() == table) {
                        if (progress != nullptr)
                            progress->SetTextFormatted(1, LoadMessage(50041), m_document.GetItemLocation(child), path);
                        ExportRow(child);
                        ++count;
                    }
                    walk(child);
                }
                for (CTagItem* item : level->m_items)
                    if (item->GetTable() == table) {
                        if (progress != nullptr)
                            progress->SetTextFormatted(1, LoadMessage(50041), m_document.GetItemLocation(item), path);
                        ExportRow(item);
                        ++count;
                    }
            };
            walk(root);
        }
        Close();
    } catch (const CUserException&) {
        Close();
        std::filesystem::remove(temporary, ec);
        return count;
    } catch (const std::exception& e) {
        Close();
        std::filesystem::remove(temporary, ec);
        const auto* csv = dynamic_cast<const CCsvFileException*>(&e);
        m_lastError = LoadMessage(50317) + (csv != nullptr ? csv->GetErrorMessage() : CString(e.what()));
        GetDataPrompts().MessageBox(m_lastError, MB_OK | MB_ICONSTOP);
        return -1;
    }
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        std::filesystem::remove(temporary, ec);
        m_lastError = LoadMessage(50317) + ec.message();
        GetDataPrompts().MessageBox(m_lastError, MB_OK | MB_ICONSTOP);
        return -1;
    }
    return count;
}

// --- Import -------------------------------------------------------------------------------------

void COPCCsvFile::ReportRecordError(long number, const std::string& text)
{
    // Silent once displayErrors is off, which also happens when the user answers yes to all during
    // an import; the callers still record the error in m_results.
    if (m_options.displayErrors)
        GetDataPrompts().MessageBox(FormatMessageText(50314, {std::to_string(number)}) + text, MB_OK | MB_ICONSTOP);
}

// A path does not say which tables its parts belong to, so their number decides: "\\A\B" gives the
// names A and B and fits the first table with exactly two levels between the root and itself.
// Returns the last level of the path, or null if no table fits or a level cannot be created.
CTagLevel* COPCCsvFile::CreateMissingParents(const std::string& path)
{
    std::vector<std::string> names;
    // Cuts the two leading backslashes, whose presence FindParentLevel has checked; a shorter path
    // would make substr throw.
    std::string_view rest = std::string_view(path).substr(2);
    while (!rest.empty()) {
        const auto sep = rest.find('\\');
        names.emplace_back(rest.substr(0, sep));
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    }
    CTablesDef& tables = m_document.Connection().GetTables();
    for (CDataAccessBase* table : Tables()) {
        std::list<CDataAccessBase*> chain;
        tables.GetAncestorChain(chain, table->m_tableName);
        std::vector<CDataAccessBase*> levels;
        for (CDataAccessBase* t : chain)
            if (t->m_kind != kTableKindRoot && t != table)
                levels.push_back(t);
        // names[i] is paired with levels[i] below, which relies on the chain running from the root
        // downwards.
        if (levels.size() != names.size())
            continue;
        CTagLevel* level = m_document.GetRootLevel();
        for (std::size_t i = 0; i < names.size() && level != nullptr; ++i) {
            // Parts of the path that exist are reused, so only those from the first missing one on
            // are created.
            auto* found = dynamic_cast<CTagLevel*>(m_document.FindChildItem(level, levels[i], names[i]));
            if (found == nullptr) {
                auto* created = dynamic_cast<CTagLevel*>(m_document.InsertNewItem(level, levels[i]->m_recordType));
                if (created == nullptr)
                    return nullptr;
                m_document.SetItemValueByName(created, "Name", COleVariant(std::string_view(names[i])));
                // A new level is saved before the next one is inserted under it.
                if (!m_document.SaveItem(created, nullptr, m_options.displayErrors)) {
                    m_document.DiscardItemChanges(created, nullptr);
                    return nullptr;
                }
                found = created;
            }
            level = found;
        }
        return level;
    }
    return nullptr;
}

// Caches the level by path and record type, as many records tend to share a parent. A failure is
// not cached, so the same path is searched again for the next record. The map holds plain
// pointers, and Export and Import empty it before they start.
CTagLevel* COPCCsvFile::FindParentLevel(const std::string& path)
{
    const std::string key = path + "_" + std::to_string(m_recordType);
    if (auto it = m_parents.find(key); it != m_parents.end())
        return it->second;
    CTablesDef& tables = m_document.Connection().GetTables();
    // A path alone may not settle the level, so a candidate counts only if its table has a child
    // table of this record type.
    CTagLevel* level = m_document.FindLevelByPath(path, [&](CTagLevel* candidate) {
        return tables.FindChildTable(candidate->GetTable(), m_recordType) != nullptr;
    });
    // Parents are created only when both insert options are on and the path starts with two
    // backslashes.
    if (level == nullptr && m_options.insertNewItems && m_options.insertMissingParentItems &&
        path.rfind("\\\\", 0) == 0)
        level = CreateMissingParents(path);
    if (level != nullptr)
        m_parents[key] = level;
    return level;
}

// Imports one record and leaves an entry for it in m_results. True means that Import can go
// straight on, which includes records passed over because of the options. False makes Import ask
// whether to proceed and copy the record to the error file, if one is set.
bool COPCCsvFile::ImportRecord(long number, CsvRecord& values)
{
    CCSVInfo info;
    info.record = number;
    info.line = RecordLine();
    info.location = TextOf(values[0]);
    for (std::size_t i = 1; i < m_columns.size(); ++i)
        if (m_columns[i] == "Name")
            info.name = TextOf(values[i]);
    // The entry is added before any work, so every way out leaves a result. The reference below
    // stays valid only while nothing else is added to m_results.
    m_results.push_back(info);
    CCSVInfo& entry = m_results.back();

    CTagLevel* parent = FindParentLevel(entry.location);
    if (parent == nullptr) {
        entry.reason = 4;
        entry.error = LoadMessage(50312);
        ReportRecordError(number, entry.error);
        return false;
    }
    CDataAccessBase* table = m_document.Connection().GetTables().FindChildTable(parent->GetTable(), m_recordType);
    // A record without a name cannot be matched with an existing row and counts as new.
    CTagItem* row = entry.name.empty() ? nullptr : m_document.FindChildItem(parent, table, entry.name);
    const bool isNew = row == nullptr;
    // A record left out by choice is no error: nothing is reported and the answer is true. Reason
    // 3 says that the row does not exist, reason 2 below that it already does.
    if (isNew && !m_options.insertNewItems) {
        entry.reason = 3;
        return true;
    }
    if (!isNew && !m_options.updateExistingItems) {
        entry.reason = 2;
        return true;
    }
    if (isNew)
        row = m_document.InsertNewItem(parent, m_recordType);
    else if (!m_document.BeginEditItem(row))
        row = nullptr;
    if (row == nullptr)
        return false;
    // Kept for fail, which looks the row up again before discarding, as the pointer may not
    // outlive a failed save.
    const DWORD objectId = row->GetObjectId();
    // Takes back the unsaved changes, so that no half-filled row stays in the document, and
    // records the text. It shows no message; the callers do that where it is needed.
    auto fail = [&](const std::string& text) {
        entry.reason = 1;
        entry.error = text;
        if (CTagItem* still = m_document.FindObject(objectId))
            m_document.DiscardItemChanges(still, nullptr);
        return false;
    };
    for (std::size_t i = 1; i < m_columns.size(); ++i) {
        // IsColumnInFile counts from 1, hence i + 1. A column the file lacks is left alone, so an
        // update keeps its present value instead of clearing it.
        if (!IsColumnInFile(static_cast<unsigned>(i + 1)))
            continue;
        // VT_EMPTY: the field was left empty; a quoted empty field is an empty text.
        const bool missing = values[i].vt == VT_EMPTY;
        const std::string text = TextOf(values[i]);
        int index = -1;
        CDABColumnInfo* column = table->FindColumn(m_columns[i], &index);
        if (column == nullptr)
            continue;
        COleVariant value;
        if (!missing)
            value = COleVariant(std::string_view(text));
        bool ok = m_document.SetItemValue(row, index, value, FALSE) != FALSE;
        // A reference that names no row would be cleared silently: refuse the record instead.
        if (ok && m_roles[i] == kColumnRoleReference && !text.empty())
            ok = row->GetValue(index).vt != VT_EMPTY;
        if (!ok) {
            const std::string error = FormatMessageText(50072, {m_captions[i]});
            ReportRecordError(number, error);
            return fail(error);
        }
        // An update refuses a required field left without a value when it writes; a new row
        // would take the column's default without a word.
        if (isNew && column->isNullable == FALSE && row->GetValue(index).vt == VT_EMPTY) {
            const std::string error = FormatMessageText(50207, {row->GetTypeName(), m_document.GetItemLocation(row)}) +
                                      " " + FormatMessageText(50023, {m_captions[i]});
            ReportRecordError(number, error);
            return fail(error);
        }
    }
    // SaveItem shows its own message when errors are displayed, so the text is only recorded here
    // and not reported a second time.
    if (!m_document.SaveItem(row, nullptr, m_options.displayErrors))
        return fail(m_document.GetLastErrorText());
    entry.outcome = isNew ? 2 : 3;
    return true;
}

// Gives a record that could not be parsed an entry too, so that the counts and the saved results
// include it.
void COPCCsvFile::AddUnreadableRecord(long number, const CCsvFileException& e)
{
    CCSVInfo info;
    info.record = number;
    info.line = RecordLine();
    info.reason = 1;
    info.error = e.GetErrorMessage();
    // What can still be read of the record helps to find it.
    std::string rest = RecordText();
    // The first field is the location; if at least that much can be split off, the entry shows
    // where the record belonged.
    std::string field;
    if (SplitField(field, rest, GetDelimiter(), '"'))
        info.location = field;
    m_results.push_back(info);
    ReportRecordError(number, info.error);
}

// Returns false if the import cannot start or stops before the end of the file. Rejected records
// alone do not make it false; they are found in m_results.
bool COPCCsvFile::Import(const std::string& path, IProgress* progress, IPrompts* prompts)
{
    m_results.clear();
    m_parents.clear();
    m_skippedLines = 0;
    m_lastError.clear();
    if (m_document.IsReadOnly()) {
        GetDataPrompts().MessageBox(LoadMessage(50245), MB_OK | MB_ICONSTOP);
        return false;
    }
    if (!m_document.IsConnected())
        return false;
    bool stopped = false;
    bool rollBack = false;
    std::FILE* invalid = nullptr;
    // Counts records, the unreadable ones included; blank lines go to m_skippedLines instead.
    long number = 0;
    {
        // The enclosing block ends the transaction before the views are refreshed at the end.
        CTransactionOb transaction(m_document.Transactions(), kTransactionCsvImport, TRUE);
        try {
            Open(path, CsvOpen::Read);
            // The total serves as the range of the progress display and also tells below whether
            // records are left to proceed to.
            const int total = CountRecords();
            SetProgress(progress, kProgressCsvImport, 50034, total);
            bool yesToAll = false;
            CsvRecord values;
            for (;;) {
                bool readable = true;
                try {
                    // A result of 0 stands for a blank line as well as for the end of the file, so
                    // AtEnd has to tell them apart.
                    if (ReadRecord(values) == 0) {
                        if (AtEnd())
                            break;
                        // A blank line ends nothing: the records after it are read too.
                        ++m_skippedLines;
                        continue;
                    }
                } catch (const CCsvFileException& e) {
                    // A record the reader has passed whole is one bad record; anything else
                    // leaves the reader lost in the file.
                    if (!RecordConsumed())
                        throw;
                    readable = false;
                    ++number;
                    AddUnreadableRecord(number, e);
                }
                if (readable) {
                    ++number;
                    if (progress != nullptr)
                        progress->SetTextFormatted(1, LoadMessage(50041), path, TextOf(values[0]));
                    if (ImportRecord(number, values))
                        continue;
                }
                // The question is put only while records remain. Without a prompts object, or with
                // messages off, the import goes on unasked.
                if (number < total && !yesToAll && m_options.displayErrors && prompts != nullptr) {
                    const int answer = prompts->YesToAll(LoadMessage(50052), LoadMessage(50311));
                    if (answer == IDNO) {
                        stopped = true;
                        break;
                    }
                    if (answer == IDYESTOALL) {
                        yesToAll = true;
                        // Switching off the option as well silences ReportRecordError and SaveItem
                        // for the remaining records.
                        m_options.displayErrors = false;
                    }
                }
                if (!m_options.errorFileName.empty()) {
                    // The failed records as they stood in the file, under its own header, so that
                    // they can be mended and imported again; a record that could not be read has
                    // no other form.
                    std::string text;
                    // The first failed record creates the error file, and the header goes out in
                    // the same write. Later records are appended through the open handle.
                    if (invalid == nullptr) {
                        std::error_code ec;
                        std::filesystem::remove(m_options.errorFileName, ec);
                        invalid = std::fopen(m_options.errorFileName.c_str(), "wb");
                        if (invalid == nullptr)
                            throw CsvIoError(errno, m_options.errorFileName);
                        text = HeaderText() + GetLineSeparator();
                    }
                    text += RecordText() + GetLineSeparator();
                    if (std::fwrite(text.data(), 1, text.size(), invalid) != text.size())
                        throw CsvIoError(errno, m_options.errorFileName);
                }
            }
        } catch (const CUserException&) {
            // A stop by the user shows no message, and the records saved so far are kept.
            stopped = true;
        } catch (const CCsvFileException& e) {
            // The reader failed before number was raised, so the record at fault is the next one:
            // after 4 records the text names 5. With none behind it, the general text is used.
            m_lastError = (number == 0 ? LoadMessage(50316) : FormatMessageText(50314, {std::to_string(number + 1)})) +
                          e.GetErrorMessage();
            GetDataPrompts().MessageBox(m_lastError, MB_OK | MB_ICONSTOP);
            stopped = true;
        } catch (const CsvIoError& e) {
            // Both files raise the same exception, and its file name picks the text. The test for
            // an empty name keeps an unset error file from matching an exception that names no
            // file.
            m_lastError = (e.FileName() == m_options.errorFileName && !e.FileName().empty() ? LoadMessage(50315)
                                                                                            : LoadMessage(50316)) +
                          e.what();
            GetDataPrompts().MessageBox(m_lastError, MB_OK | MB_ICONSTOP);
            stopped = true;
        } catch (const COLEDBException& e) {
            m_lastError = e.GetErrorText();
            GetDataPrompts().MessageBox(m_lastError, MB_OK | MB_ICONSTOP);
            stopped = true;
            rollBack = true;
        }
        if (invalid != nullptr)
            std::fclose(invalid);
        Close();
        // Only a database error sets rollBack; a bad file or a stop by the user takes the other
        // branch.
        if (rollBack) {
            // The database failed under the import: nothing of it stays, and the results say so.
            m_document.Transactions().AbortAll();
            // Entries already rejected keep their own error. The others would claim rows that the
            // rollback removed, so they become errors with the database's text.
            for (CCSVInfo& info : m_results)
                if (info.outcome != 1) {
                    info.outcome = 1;
                    info.reason = 1;
                    info.error = m_lastError;
                }
        } else {
            // The records saved before a stop stay, as the results list them.
            transaction.Close();
        }
    }
    // After a rollback the rows in memory no longer match the database and have to be loaded
    // again; otherwise refreshing the views is enough.
    if (rollBack)
        m_document.ReloadAndShowAfterAbort();
    else
        m_document.UpdateAllViews(nullptr, UpdateHint::All);
    return !stopped;
}

// The order must match record[0] to record[4] in Save.
std::vector<std::string> CCSVSaveImportResults::GetColumnNames() const
{
    return {LoadMessage(50053), LoadMessage(50054), LoadMessage(50055), LoadMessage(50056), LoadMessage(50057)};
}

// The outcome is looked at first, so the reason counts only for a record that was neither inserted
// nor updated. The numbers do not run in parallel: reason 2 is text 50063 and reason 3 is 50062.
std::string CCSVSaveImportResults::ActionText(const CCSVInfo& info)
{
    if (info.outcome == 2)
        return LoadMessage(50059);
    if (info.outcome == 3)
        return LoadMessage(50060);
    switch (info.reason) {
    case 1:
        return LoadMessage(50061);
    case 2:
        return LoadMessage(50063);
    case 3:
        return LoadMessage(50062);
    case 4:
        return LoadMessage(50064);
    default:
        return LoadMessage(50058);
    }
}

// Writes one line for each result and returns their number. It catches nothing, so a failure to
// open or write the file reaches the caller.
int CCSVSaveImportResults::Save(const std::string& path, const std::vector<CCSVInfo>& results)
{
    std::error_code ec;
    // An old results file is removed first, so that nothing of it can remain in the new one.
    std::filesystem::remove(path, ec);
    Open(path, CsvOpen::ReadWrite);
    CsvRecord record(5);
    int written = 0;
    for (const CCSVInfo& info : results) {
        std::string error = info.error;
        // Line breaks within an error text become spaces, so "a\r\nb" is written as "a b" and does
        // not split the record over two lines.
        for (std::size_t at = error.find("\r\n"); at != std::string::npos; at = error.find("\r\n", at))
            error.replace(at, 2, " ");
        record.Clear();
        record[0].vt = VT_I4;
        record[0].lVal = info.record;
        record[1] = TextValue(info.location);
        record[2] = TextValue(info.name);
        record[3] = TextValue(ActionText(info));
        record[4] = TextValue(error);
        WriteRecord(record);
        ++written;
    }
    Close();
    return written;
}
