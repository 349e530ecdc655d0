// The document's commands on the database as a whole: the CE export, the connection's
// properties, Compact/Repair, and single statements on the session.
#include "configurator/data/DBConnect.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Options.h"
#include "configurator/document/CeExport.h"
#include "configurator/document/OPCDocument.h"
#include "platform/db/database_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {

const CMessageEntry kUpkeepMessages[] = {
    {40046, "Export all data into extended CSV file.\nExport All"},
    {50041, "From: '%1'\nTo: '%2'"},
    {50317, "Can't export data:\n"},
    {50330, "Text files (*.txt)\n*.txt\nAll files (*.*)\n*.*\n\n"},
    {50331, "txt"},
    {50374, "Can't export data from table '%1'.\n"},
};
const CMessageTable kUpkeepTable(kUpkeepMessages);

// Passed as the kind in ProgressDlgParams.
constexpr int kProgressCeExport = 4;

// Rounds to whole units of 1024 bytes: 1536 gives "2" and 500 gives "0". The division is done in
// double so that the fraction reaches the rounding.
std::string SizeInKB(ULONGLONG bytes)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(bytes) / 1024.0);
    return text;
}

// The positions of a table's columns in the export: a descriptor goes to its binding's ordinal.
void ColumnPositions(CDataAccessBase& table, std::vector<std::string>& names, std::vector<VARTYPE>& types,
                     std::vector<int>& descriptorAt)
{
    int count = 0;
    CDABColumnInfo* columns = table.GetColumns(&count);
    names.clear();
    types.clear();
    descriptorAt.clear();
    for (int k = 0; columns != nullptr && k < count; ++k) {
        const DBORDINAL ordinal = columns[k].binding.iOrdinal;
        // Ordinals of data columns count from 1; 0 is the bookmark column in OLE DB and has no
        // place in the export. Without this test, ordinal - 1 would wrap around to a huge
        // position.
        if (ordinal == 0)
            continue;
        const std::size_t position = static_cast<std::size_t>(ordinal - 1);
        // The lists grow to the highest ordinal seen, whatever order the descriptors come in.
        // Ordinals 1 and 3 give three positions; the middle one keeps descriptor -1, an empty name
        // and VT_BSTR.
        if (descriptorAt.size() <= position) {
            descriptorAt.resize(position + 1, -1);
            names.resize(position + 1);
            types.resize(position + 1, VT_BSTR);
        }
        descriptorAt[position] = k;
        names[position] = columns[k].name;
        types[position] = columns[k].GetVarType();
    }
}

// Closes the table's rowset however the export of the table ends.
class CRowsetGuard
{
public:
    explicit CRowsetGuard(CDataAccessBase& table) : m_table(table) {}
    ~CRowsetGuard() { m_table.Close(); }
    // A copy would close the same rowset a second time. The guard holds a reference, so the table
    // must outlive it.
    CRowsetGuard(const CRowsetGuard&) = delete;
    CRowsetGuard& operator=(const CRowsetGuard&) = delete;

private:
    CDataAccessBase& m_table;
};

} // namespace

// Null when no factory is set; callers must then run without progress.
std::unique_ptr<IProgress> COPCDocument::CreateProgress()
{
    return m_progressFactory ? m_progressFactory() : nullptr;
}

// TRUE says that the command belongs to this group, not that it succeeded; the handlers report
// their own failures.
BOOL COPCDocument::OnUpkeepCommand(UINT command)
{
    switch (command) {
    case kCmdWindowsCEExport:
        OnWindowsCEExport();
        return TRUE;
    case kCmdConnectionProperties:
        OnConnectionProperties();
        return TRUE;
    case kCmdCompactRepair:
        OnCompactRepair();
        return TRUE;
    default:
        return FALSE;
    }
}

std::optional<bool> COPCDocument::IsUpkeepCommandEnabled(UINT command)
{
    switch (command) {
    case kCmdWindowsCEExport:
    case kCmdConnectionProperties:
        return IsConnected() != FALSE;
    case kCmdCompactRepair:
        // Enabled without a connection too, since the dialog can name a database that is not open.
        return true;
    default:
        return std::nullopt;
    }
}

// --- Single statements --------------------------------------------------------------------------

BOOL COPCDocument::ExecuteSQL(std::string_view commandText, DBROWCOUNT* rowsAffected, UINT messageId)
{
    try {
        CSession* session = IsConnected() ? Connection().GetSession() : nullptr;
        // A missing session is thrown like a failed statement, so both pass through the one
        // handler below and the caller sees FALSE plus a report.
        if (session == nullptr)
            ThrowOLEDBException(E_UNEXPECTED, nullptr, 0);
        const HRESULT hr = session->Execute(commandText, nullptr, rowsAffected);
        if (FAILED(hr)) {
            const CDBErrorInfo errors = session->GetErrorInfo();
            ThrowOLEDBException(hr, &errors, 0);
        }
        return TRUE;
    } catch (COLEDBException& e) {
        // Id 0 means that the caller has no text of its own to add to the provider's errors.
        if (messageId != 0)
            e.AddMessage(messageId);
        ReportOleDbError(nullptr, e);
        return FALSE;
    }
}

BOOL COPCDocument::SafeCreateNew()
{
    try {
        if (!Connection().CreateNew())
            return FALSE;
    } catch (const COLEDBException& e) {
        ReportOleDbError(nullptr, e);
        return FALSE;
    }
    // Reached only after CreateNew has succeeded. It stands outside the try block, so its own
    // exceptions go on to the caller.
    OnNewDatabase();
    return TRUE;
}

// Takes over the data source and brings connection and transactions into step. On failure, by
// result or by exception, the connection is closed and m_transactions gets null for both pointers,
// so it does not go on using an earlier session.
BOOL COPCDocument::SafeAttachDataSource(CDataSource&& dataSource, std::string_view sourceName)
{
    BOOL ok = FALSE;
    try {
        ok = Connection().Reconnect(std::move(dataSource), sourceName);
    } catch (const COLEDBException& e) {
        ReportOleDbError(nullptr, e);
    }
    if (!ok)
        Connection().Close();
    m_transactions.SetConnection(ok ? &Connection() : nullptr);
    m_transactions.SetSession(ok ? Connection().GetSession() : nullptr);
    return ok;
}

// --- Connection properties ----------------------------------------------------------------------

void COPCDocument::OnConnectionProperties()
{
    if (!IsConnected() || Connection().GetDataSource() == nullptr)
        return;
    GetDataPrompts().ShowProperties(m_pathName, GetProviderDescription(*Connection().GetDataSource()),
                                    Connection().GetProperties());
}

// --- Compact/Repair -----------------------------------------------------------------------------

CString COPCDocument::GetBackupFileName(const CString& fileName)
{
    return GetBackupPath(std::filesystem::path(fileName)).string();
}

// Handed to CompactDatabaseFile as its backup step. TRUE lets the work go on, which is not the
// same as a backup having been made.
BOOL COPCDocument::BackupDatabase(const std::filesystem::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // An unreadable size counts as 0. The space query below sets ec anew, so the test after it
    // sees that query's result.
    const double bytes = ec ? 0.0 : static_cast<double>(size);
    const std::filesystem::path folder = path.parent_path();
    // A bare file name has an empty parent path, so the current folder is asked instead.
    const std::filesystem::space_info space = std::filesystem::space(folder.empty() ? "." : folder, ec);
    if (path.filename().empty() || ec) {
        ShowMessage(FormatMessageText(50076, {path.string()}) + "\n" + LoadMessage(50010), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    // Asks for a tenth more than the file's size: a file of 100 MB brings up the question when
    // less than 110 MB is free. Yes returns TRUE at once without copying; the second button, No,
    // is the default.
    if (bytes * 1.1 > static_cast<double>(space.available))
        return GetDataPrompts().MessageBox(LoadMessage(50080), MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDYES;
    // The backup name is built from the file name alone and then joined to the folder, so the copy
    // lands beside the original.
    const std::filesystem::path backup = folder / GetBackupFileName(path.filename().string());
    // The copy goes through the database engine, so a live database is copied consistently.
    CDBErrorInfo errors;
    // No removal first: the copy takes the old backup's place only once it is whole.
    if (FAILED(zrl::db::CopyDatabase(path, backup, errors))) {
        ShowMessage(FormatMessageText(50081, {path.string()}) + "\n" + errors.Text(), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    return TRUE;
}

void COPCDocument::ReportCompacted(ULONGLONG sizeBefore, ULONGLONG sizeAfter, const std::string& path)
{
    ShowMessage(FormatMessageText(50079, {path, SizeInKB(sizeBefore), SizeInKB(sizeAfter)}),
                MB_OK | MB_ICONINFORMATION);
}

// Compacts the open database or another file. For the open one, the tree, the transactions and the
// data source are let go first, the file is compacted, and the connection is then opened again
// whether or not that worked. Another file leaves the document's own connection alone.
void COPCDocument::OnCompactRepair()
{
    CSettingsOpt& options = GetSettingsOptions();
    CCompactRepairRequest request;
    request.offerOpenDatabase = IsConnected() && !IsReadOnly();
    request.openDatabase = m_pathName;
    // CompactingMode 0 stands for the open database and 1 for another file. A stored 0 has no
    // effect while nothing is open or the open database is read-only.
    request.useOpenDatabase = request.offerOpenDatabase && options.CompactingMode == 0;
    request.otherDatabase = options.CompactDatabase;
    request.userName = options.CompactDatabaseUserName;
    request.useBlankPassword = options.CompactDatabaseUseBlankPwd != 0;
    request.backup = options.CompactOriginalDB != 0;
    if (GetDataPrompts().CompactRepair(request) != IDOK)
        return;
    // The choices are stored as soon as the dialog is confirmed, so they are kept even if the work
    // stops at a later check.
    options.CompactingMode = request.useOpenDatabase ? 0 : 1;
    options.CompactDatabase = request.otherDatabase;
    options.CompactDatabaseUserName = request.userName;
    options.CompactDatabaseUseBlankPwd = request.useBlankPassword ? 1 : 0;
    options.CompactOriginalDB = request.backup ? 1 : 0;

    std::filesystem::path file = request.otherDatabase;
    // Another spelling of the open database is the open database.
    const std::filesystem::path openFile = IsConnected() ? Connection().GetDatabaseFile() : std::filesystem::path();
    // From here on, connected means that the file to compact is the open one, not merely that a
    // connection exists. It also turns true when the user chose another file and picked the open
    // one.
    const bool connected =
        IsConnected() && (request.useOpenDatabase || (!openFile.empty() && IsSameFile(openFile, file)));
    // A database the user opened read-only is never written, under whatever spelling.
    if (connected && IsReadOnly()) {
        ShowMessage(FormatMessageText(50076, {file.string()}) + "\n" + LoadMessage(50083), MB_OK | MB_ICONSTOP);
        return;
    }
    if (connected) {
        CDataSource* source = Connection().GetDataSource();
        if (source == nullptr || !Connection().CanCompact()) {
            ShowMessage(FormatMessageText(50082, {source != nullptr ? GetProviderDescription(*source) : CString()}),
                        MB_OK | MB_ICONSTOP);
            return;
        }
        // Pending input has to be settled while its row still exists; the tree is destroyed
        // further down. A refusal returns here, with the connection still untouched.
        if (!SaveModified())
            return;
        if (m_deleted.IsOpen())
            m_deleted.ClearDeletedObjects(1);
        // With the open database chosen in the dialog, otherDatabase may name some different file,
        // so the path comes from the connection.
        file = openFile;
    }
    // Taken before the data source is detached; the reconnect and its error message both use this
    // name.
    const CString sourceName = connected ? m_pathName : CString(file.string());
    CDataSource detached;
    if (connected) {
        // The order matters: transactions end while their session exists, and views hear of the
        // tree's end before its rows are destroyed. m_root is set to null so that nothing reaches
        // the destroyed level through it.
        m_transactions.CloseAll();
        if (m_root != nullptr) {
            UpdateAllViews(nullptr, UpdateHint::TreeDestroying);
            DestroyLevel(m_root);
            m_root = nullptr;
        }
        detached = Connection().DetachDataSource();
        // The session goes with the detached source, so the transactions must drop their pointer
        // to it.
        m_transactions.SetSession(nullptr);
        // The file is replaced underneath: nothing may keep it open meanwhile.
        detached.Close();
    }
    ULONGLONG before = 0, after = 0;
    GetDataPrompts().BeginWait();
    // The callback captures this and runs during the call; before and after are filled in for the
    // final report.
    const BOOL ok =
        Connection().CompactDatabaseFile(file, request.backup, before, after,
                                         [this](const std::filesystem::path& path) { return BackupDatabase(path); });
    GetDataPrompts().EndWait();
    if (connected) {
        CDataSource again;
        // Opens with the same provider and mode as before. This also runs after a failed
        // compaction, because the document gave up its connection above and would otherwise stay
        // without one.
        const HRESULT hr = again.Open(Connection().GetProviderName(), file, Connection().GetOpenMode());
        if (FAILED(hr))
            ShowMessage(FormatMessageText(50002, {sourceName}) + again.GetErrorInfo().Text(), MB_OK | MB_ICONSTOP);
        else
            SafeAttachDataSource(std::move(again), sourceName);
        // Needed after a failed reopening as well, so that the document and the frame show the
        // state that was really reached.
        ResetAfterConnect();
        if (m_frame != nullptr)
            m_frame->UpdateMainFrame();
    }
    // The report waits until the document is connected again, and is left out when the compaction
    // failed.
    if (ok)
        ReportCompacted(before, after, file.string());
}

// --- CE export ----------------------------------------------------------------------------------

void COPCDocument::OnWindowsCEExport(IProgress* progress)
{
    if (!IsConnected() || Connection().GetSession() == nullptr)
        return;
    CSession& session = *Connection().GetSession();
    // The schema root holds no rows of its own; a nested copy of a table shares its rows with the
    // table and is written once, under the table.
    std::vector<CDataAccessBase*> tables;
    for (CDataAccessBase* table : Connection().GetTables().m_tables)
        if (table->m_kind != kTableKindRoot && table->GetLink() == nullptr)
            tables.push_back(table);
    long total = 0;
    GetDataPrompts().BeginWait();
    // A negative count is taken as 0, so it cannot shorten the bar: counts of 10, -1 and 5 give a
    // range of 15.
    for (CDataAccessBase* table : tables)
        total += std::max(0L, table->GetRecordCount(session));
    GetDataPrompts().EndWait();

    // Owns a progress made here until the method ends; one passed in stays the caller's. Either
    // way the pointer may still be null.
    std::unique_ptr<IProgress> own;
    if (progress == nullptr) {
        own = CreateProgress();
        progress = own.get();
    }
    if (progress != nullptr) {
        ProgressDlgParams params;
        // The range is the number of rows, matching the step of 1 for each row reported below.
        params.Set(static_cast<int>(total), 50033, 24630, kProgressCeExport, nullptr, 500, 1000, 24604);
        progress->SetParams(params);
    }

    std::string title = std::filesystem::path(m_pathName).filename().string();
    // Cuts at the last dot: "a.b.mdb" suggests "a.b.txt". A name without a dot is suggested as it
    // is.
    if (const std::size_t dot = title.rfind('.'); dot != std::string::npos)
        title = title.substr(0, dot) + ".txt";
    std::FILE* file = nullptr;
    std::string path;
    try {
        for (CDataAccessBase* table : tables) {
            std::vector<std::string> names;
            std::vector<VARTYPE> types;
            std::vector<int> descriptorAt;
            ColumnPositions(*table, names, types, descriptorAt);
            CExportCEDataSource source(table->m_tableName, names, types);
            // The file is asked for once, at the first table; later tables find it open and write
            // on behind. Closing the dialog leaves the loop with file still null, so nothing is
            // created.
            if (file == nullptr) {
                CFileDialogRequest request;
                request.open = FALSE;
                request.initialPath = title;
                request.filters = {{LoadMessage(50331), "Text files"}, {"*", "All files"}};
                CString chosen;
                if (GetDataPrompts().ChooseFile(request, chosen) != IDOK)
                    break;
                // An existing file is emptied by this mode, and binary mode writes line ends as
                // they are given.
                file = std::fopen(chosen.c_str(), "w+b");
                if (file == nullptr)
                    throw CsvIoError(errno, chosen);
                path = chosen;
            }
            const std::string fileName = std::filesystem::path(path).filename().string();
            const char* idColumn = table->GetIDColumn();
            CString sql = BuildCeExportSelect(*table, session);
            // Sorting by the id column gives the rows a repeatable order. It relies on the select
            // naming its main table T1.
            if (idColumn != nullptr)
                sql += " ORDER BY [T1].[" + CString(idColumn) + "]";
            try {
                // Declared before the rowset is opened, so the rowset is closed even when
                // OpenRowset throws.
                CRowsetGuard guard(*table);
                // more tells whether the rowset stands on a row not yet delivered. It starts false
                // for an empty table, and the first call of rows then ends the export of that
                // table.
                bool more = table->OpenRowset(session, sql) != FALSE;
                const int nameColumn = table->GetNameColumnIndex();
                std::vector<COleVariant> values;
                auto rows = [&](CsvRecord& record) {
                    if (!more)
                        return false;
                    // The values must be read before MoveNext, which leaves this row. The vector
                    // lives outside the callback because written takes the row's name from it.
                    table->GetRowValues(values);
                    for (std::size_t position = 0; position < descriptorAt.size(); ++position) {
                        const int k = descriptorAt[position];
                        // A position without a descriptor (-1), or one beyond the values
                        // delivered, is left as it is in the record.
                        if (k >= 0 && static_cast<std::size_t>(k) < values.size())
                            VariantCopy(&record[position], &values[static_cast<std::size_t>(k)]);
                    }
                    more = table->MoveNext() != FALSE;
                    return true;
                };
                auto written = [&](const CsvRecord&) {
                    if (progress == nullptr)
                        return;
                    std::string rowName;
                    // values still holds the row that rows read last, so this callback has to run
                    // before the next row is asked for. A table without a name column reports an
                    // empty name before the table's name.
                    if (nameColumn >= 0 && static_cast<std::size_t>(nameColumn) < values.size())
                        rowName = source.VariantToText(values[static_cast<std::size_t>(nameColumn)]);
                    // Throws CUserException once the user has cancelled; it passes through
                    // ExportTable to the handler that removes the file.
                    progress->SetTextFormatted(1, LoadMessage(50041), rowName + " (" + table->m_tableName + ")",
                                               fileName);
                };
                source.ExportTable(file, rows, written);
            } catch (COLEDBException& e) {
                // Adds the table's name while it is still known; the rethrow passes the same
                // exception on to the outer handler for the report.
                e.AddMessage(50374, {table->m_tableName});
                throw;
            }
        }
    } catch (const COLEDBException& e) {
        ReportOleDbError(nullptr, e);
    } catch (const CUserException&) {
        // A cancelled export leaves no file. It is closed before it is removed, and file is set to
        // null so that the end of the method does not close it again.
        if (file != nullptr) {
            std::fclose(file);
            file = nullptr;
            // With an error code, remove does not throw from inside the handler; a file that
            // cannot be removed simply stays.
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    } catch (const CsvIoError& e) {
        ShowMessage(LoadMessage(50317) + std::system_category().message(e.Error()), MB_OK | MB_ICONSTOP);
    } catch (const CCsvFileException& e) {
        ShowMessage(LoadMessage(50317) + e.GetErrorMessage(), MB_OK | MB_ICONSTOP);
    } catch (const std::exception& e) {
        ShowMessage(LoadMessage(50317) + e.what(), MB_OK | MB_ICONSTOP);
    }
    // The handlers above fall through to here, so the progress closes after an error or a cancel
    // as well.
    if (progress != nullptr)
        progress->Close();
    // fclose writes out what is still buffered, so a full disk may show up only here. This also
    // closes the file after a reported error, and what was written by then stays on disk.
    if (file != nullptr && std::fclose(file) != 0)
        ShowMessage(LoadMessage(50317) + std::system_category().message(errno), MB_OK | MB_ICONSTOP);
}
