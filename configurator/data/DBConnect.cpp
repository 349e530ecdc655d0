/*
 * Opens, checks, creates, copies and compacts the database behind the configurator. A connection
 * is built in layers: the data source, a session on it, then the ID allocator on the session; they
 * are released in the reverse order. Open and Reconnect both end in RunChecksAndAttach, which
 * compares version and tables and tells the document last. Operations that switch files do their
 * risky work first and change the connection afterwards. Expected refusals show a message and
 * return FALSE, while provider errors are thrown as COLEDBException.
 */
#include "configurator/data/DBConnect.h"

#include "configurator/data/DataHooks.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Options.h"
#include "configurator/data/Upgrade.h"
#include "platform/db/backend.h"
#include "platform/db/database_files.h"
#include "platform/db/provider_names.h"
#include "platform/db/sqlite_backend.h"
#include "platform/db/text.h"
#include "platform/service/process.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sqlite3.h>

namespace {

// Empty unless SetProgramPathForTesting was called; GetProgramPath then asks the system instead.
std::filesystem::path g_programPath;

// Gives the extension without its dot, for comparison with the message texts that hold the
// accepted extensions. A name without one gives an empty text.
CString Extension(std::string_view path)
{
    std::filesystem::path p{std::string(path)};
    CString ext = p.extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

CString ReplaceLastThree(const std::filesystem::path& program, std::string_view extension)
{
    // "<name>.<ext>" takes the new extension; a program without one gets it appended.
    std::filesystem::path p = program;
    // The size includes the dot, so 4 means three letters. With "mdb", tool.exe becomes tool.mdb,
    // while tool.x86_64 becomes tool.x86_64.mdb.
    if (p.has_extension() && p.extension().string().size() == 4)
        return p.replace_extension(CString(".") + CString(extension)).string();
    return p.string() + "." + CString(extension);
}

// Whether a file is an SQLite database: its header says so (the first 16 bytes).
bool LooksLikeDatabase(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char header[16] = {};
    in.read(header, sizeof header);
    // The explicit length 16 keeps the zero byte that ends the header in the comparison. A missing
    // or shorter file yields fewer bytes and gives false.
    return in.gcount() == 16 && std::string_view(header, 16) == std::string_view("SQLite format 3\0", 16);
}

} // namespace

std::filesystem::path GetProgramPath()
{
    if (!g_programPath.empty())
        return g_programPath;
    char buffer[4096] = {};
    // The count returned, not the buffer's end, sets the length; on failure it is 0 and the path
    // is empty.
    DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    return std::filesystem::path(std::string(buffer, n));
}

void SetProgramPathForTesting(const std::filesystem::path& programFile)
{
    g_programPath = programFile;
}

bool IsSameFile(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    // The weak form accepts a path whose last parts do not exist yet, as with the target of a new
    // database. If it fails, the absolute path is compared instead.
    auto ca = std::filesystem::weakly_canonical(a, ec);
    if (ec)
        ca = std::filesystem::absolute(a).lexically_normal();
    auto cb = std::filesystem::weakly_canonical(b, ec);
    if (ec)
        cb = std::filesystem::absolute(b).lexically_normal();
    if (ca == cb)
        return true;
    // Different names can still lead to one file, through a hard link for instance. Both must
    // exist before the file system can be asked.
    return std::filesystem::exists(a, ec) && std::filesystem::exists(b, ec) && std::filesystem::equivalent(a, b, ec);
}

CDBConnect::CDBConnect()
{
    if (m_tables.m_upgradeManager)
        m_tables.m_upgradeManager->RegisterSteps();
}

// Goes against the order of construction: the allocator was made from the session, and the session
// was opened on the data source. Unlike Close, this does not notify the document.
CDBConnect::~CDBConnect()
{
    m_ids.reset();
    m_session.reset();
    m_dataSource.reset();
}

// Callers give up when this returns FALSE; this implementation does not do so.
BOOL CDBConnect::GetLogin(CString& user, CString& password)
{
    user = "Admin";
    password.clear();
    return TRUE;
}

// Without an upgrade manager the requirement is 0.0. ReadDatabaseVersion then reports 0.0 as well,
// so CheckStructure lets the version pass.
void CDBConnect::GetRequiredVersion(int& major, int& minor)
{
    major = minor = 0;
    if (m_tables.m_upgradeManager) {
        major = m_tables.m_upgradeManager->m_requiredMajor;
        minor = m_tables.m_upgradeManager->m_requiredMinor;
    }
}

CString CDBConnect::GetDefaultFileName()
{
    return std::filesystem::path(ReplaceLastThree(GetProgramPath(), "mdb")).filename().string();
}

CString CDBConnect::GetTemplatePath()
{
    return ReplaceLastThree(GetProgramPath(), GetTemplateExtension());
}

// The caller owns the result; RunChecksAndAttach puts it into m_ids. Null means there is no
// session.
COPCIDs* CDBConnect::CreateIDAllocator()
{
    return m_session ? new COPCIDs(*m_session) : nullptr;
}

void CDBConnect::ReportConnectError(UINT messageId, std::initializer_list<std::string_view> inserts)
{
    CString name;
    GetDataSourceName(name);
    GetDataPrompts().MessageBox(FormatMessageText(50408, {name}) + FormatMessageText(messageId, inserts),
                                MB_OK | MB_ICONSTOP);
}

// Gives the name the user knows: for a connection made through a data-link file that is the link's
// path, not the database's. On FALSE the argument is left unchanged.
BOOL CDBConnect::GetDataSourceName(CString& out) const
{
    if (m_dataLink) {
        out = m_dataLinkPath;
        return TRUE;
    }
    if (!m_dataSource || !m_dataSource->IsOpen())
        return FALSE;
    out = m_dataSource->GetDataSourcePath().string();
    return TRUE;
}

// Gives the real database file even if a link led to it. The path is empty when nothing is open,
// so callers test for that before they compare files.
std::filesystem::path CDBConnect::GetDatabaseFile() const
{
    if (!m_dataSource || !m_dataSource->IsOpen())
        return {};
    return m_dataSource->GetDataSourcePath();
}

// FALSE means the version could not be read. Without a database ID there is nothing to look up,
// and 0.0 with TRUE is the answer.
BOOL CDBConnect::ReadDatabaseVersion(int& major, int& minor)
{
    major = minor = 0;
    if (!m_session)
        return FALSE;
    CString id = m_tables.m_upgradeManager ? m_tables.m_upgradeManager->m_databaseId : CString();
    if (id.empty())
        return TRUE;
    return ReadVersionRow(*m_session, id, major, minor);
}

int CDBConnect::AskOpenFileName(CString& path)
{
    CFileDialogRequest request;
    request.open = TRUE;
    request.initialPath = path;
    request.filters = {{LoadMessage(50350), LoadMessage(50351)}, {LoadMessage(50352), LoadMessage(50353)}};
    return GetDataPrompts().ChooseFile(request, path);
}

// Opens into the caller's data source and leaves this object's connection alone. The extension
// decides between a database and a data link; 0 means success, other results are the kOpenSource
// codes.
int CDBConnect::OpenDataSourceOnly(std::string_view path, std::string_view, std::string_view, CDataSource& dataSource)
{
    CString ext = Extension(path);
    HRESULT hr;
    if (zrl::db::EqualsNoCase(ext, LoadMessage(50350)))
        hr = dataSource.Open(GetProviderName(), std::filesystem::path(std::string(path)), GetOpenMode());
    else if (zrl::db::EqualsNoCase(ext, LoadMessage(50352)))
        hr = dataSource.OpenFromFileName(std::filesystem::path(std::string(path)));
    else
        return kOpenSourceWrongType;
    return SUCCEEDED(hr) ? 0 : kOpenSourceCannotOpen;
}

// Needs an open m_dataSource. A failure throws rather than returning FALSE, and m_session is
// replaced only once the new session is open.
BOOL CDBConnect::CreateSession(std::string_view sourceName)
{
    auto session = std::make_unique<CSession>();
    HRESULT hr = session->Open(*m_dataSource);
    if (FAILED(hr)) {
        CDBErrorInfo errors = session->GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {sourceName});
    }
    m_session = std::move(session);
    return TRUE;
}

BOOL CDBConnect::Open(std::string_view path, std::string_view user, std::string_view password)
{
    m_readOnly = FALSE;
    m_user = CString(user);
    m_password = CString(password);
    CString ext = Extension(path);
    const bool udl = zrl::db::EqualsNoCase(ext, LoadMessage(50352));
    // The file type is settled before Close, so a name with a wrong extension does not cost the
    // user the present connection.
    if (!udl && !zrl::db::EqualsNoCase(ext, LoadMessage(50350))) {
        DataMessageBox(50003, MB_OK | MB_ICONSTOP, {path});
        return FALSE;
    }
    Close();
    // The new source stays local until it is open. If that fails, the object remains disconnected
    // instead of holding a broken source.
    auto source = std::make_unique<CDataSource>();
    std::filesystem::path file{std::string(path)};
    HRESULT hr;
    if (udl) {
        hr = source->OpenFromFileName(file);
        if (hr == REGDB_E_CLASSNOTREG || hr == CO_E_CLASSSTRING) {
            DataMessageBox(50026, MB_OK | MB_ICONSTOP, {path});
            return FALSE;
        }
    } else {
        hr = source->Open(GetProviderName(), file, GetOpenMode());
        if (hr == REGDB_E_CLASSNOTREG) {
            DataMessageBox(50025, MB_OK | MB_ICONSTOP, {GetProviderName()});
            return FALSE;
        }
        // The user may agree to a second attempt in another mode. m_readOnly can be set here
        // because Close, which resets it, has already run; it makes the upgrade below be skipped.
        if (hr == DB_SEC_E_PERMISSIONDENIED) {
            if (DataMessageBox(50029, MessageBoxStyle(50029), {path}) != IDYES)
                return FALSE;
            hr = source->Open(GetProviderName(), file, 8);
            m_readOnly = TRUE;
        }
    }
    // Catches a failure of the first attempt as well as of the second one after a refused
    // permission.
    if (FAILED(hr)) {
        CDBErrorInfo errors = source->GetErrorInfo();
        ThrowOLEDBException(hr, &errors, 50002, {path});
    }
    m_dataSource = std::move(source);
    m_dataLink = udl;
    m_dataLinkPath = udl ? CString(path) : CString();
    if (m_dataSource->IsReadOnly())
        m_readOnly = TRUE;
    CString name;
    GetDataSourceName(name);
    try {
        CreateSession(name);
        // A read-only database cannot be upgraded, so it goes straight to CheckStructure, which
        // refuses it if its version differs.
        if (!m_readOnly) {
            int major = 0, minor = 0, requiredMajor = 0, requiredMinor = 0;
            BOOL known = ReadDatabaseVersion(major, minor);
            GetRequiredVersion(requiredMajor, requiredMinor);
            // Any difference goes to the upgrade manager: with 4.2 required, 4.1 does and so does
            // 5.0. CheckStructure reads the version again afterwards and has the last word.
            if (m_tables.m_upgradeManager && (!known || major != requiredMajor || minor != requiredMinor)) {
                // The upgrade works on the data source itself, so the session is given up before
                // it and a new one is made after it.
                m_session.reset();
                if (!m_tables.m_upgradeManager->UpgradeDatabase(name, *m_dataSource)) {
                    Close();
                    return FALSE;
                }
                CreateSession(name);
            }
        }
        return RunChecksAndAttach(name);
    } catch (COLEDBException& e) {
        // Adds the source's name to the error and closes before passing it on, so the caller does
        // not meet a half-open connection.
        e.AddMessage(50002, {name});
        Close();
        throw;
    }
}

// The order matters: the structure must be right before the ID table is checked, and the document
// hears of the connection only when both checks have passed. Each failed check closes the
// connection.
BOOL CDBConnect::RunChecksAndAttach(std::string_view)
{
    if (!CheckStructure()) {
        Close();
        return FALSE;
    }
    m_ids.reset(CreateIDAllocator());
    if (!m_ids || !m_ids->CheckTable()) {
        Close();
        return FALSE;
    }
    if (IDataDocument* document = GetDataDocument())
        document->OnAfterConnect(*m_session);
    return TRUE;
}

BOOL CDBConnect::CheckStructure()
{
    int major = 0, minor = 0, requiredMajor = 0, requiredMinor = 0;
    BOOL known = ReadDatabaseVersion(major, minor);
    GetRequiredVersion(requiredMajor, requiredMinor);
    // A version that cannot be read, or 0.0, means the file is not recognised as a database of
    // this program; it is reported apart from one that is too new or too old.
    if (m_tables.m_upgradeManager && (!known || (major == 0 && minor == 0))) {
        ReportConnectError(50405);
        return FALSE;
    }
    // The major number decides first. With 4.2 required, 4.3 and 5.0 are too new, while 4.1 and
    // 3.9 are caught by the next test.
    if (major > requiredMajor || (major == requiredMajor && minor > requiredMinor)) {
        ReportConnectError(50406);
        return FALSE;
    }
    if (major < requiredMajor || (major == requiredMajor && minor < requiredMinor)) {
        ReportConnectError(50407);
        return FALSE;
    }
    CString name;
    GetDataSourceName(name);
    // Stops at the first table with a problem, so the user sees one message. The root kind is
    // passed over.
    for (CDataAccessBase* table : m_tables.m_tables) {
        if (table->m_kind == kTableKindRoot)
            continue;
        std::vector<CString> missing;
        CString detail;
        // FALSE means the table's columns could not be read at all; otherwise the missing list
        // names the columns that were not found.
        if (!table->ReadColumnInformation(*m_session, missing))
            detail = FormatMessageText(50401, {table->GetEffectiveTableName()});
        else if (!missing.empty()) {
            CString list;
            for (const CString& column : missing)
                list += (list.empty() ? "" : ", ") + column;
            detail = FormatMessageText(50400, {table->GetEffectiveTableName(), list});
        }
        if (!detail.empty()) {
            GetDataPrompts().MessageBox(FormatMessageText(50028, {name}) + detail, MB_OK | MB_ICONSTOP);
            return FALSE;
        }
    }
    return TRUE;
}

// May be called with nothing open. The user name and password are kept, which SaveAs relies on
// when it opens the copy.
void CDBConnect::Close()
{
    m_readOnly = FALSE;
    m_ids.reset();
    if (m_session) {
        // The document is told while the session still exists. This also happens after failed
        // checks, when OnAfterConnect has not been called for this session.
        if (IDataDocument* document = GetDataDocument())
            document->OnBeforeDisconnect();
        m_session.reset();
    }
    m_dataSource.reset();
    m_dataLink = FALSE;
    m_dataLinkPath.clear();
}

BOOL CDBConnect::Connect(std::string_view path)
{
    CString user, password;
    if (!GetLogin(user, password))
        return FALSE;
    return Open(path, user, password);
}

BOOL CDBConnect::OpenWithDialog(CString& path)
{
    CString user, password;
    if (!GetLogin(user, password))
        return FALSE;
    if (AskOpenFileName(path) != IDOK) {
        // An empty path tells the caller that the user cancelled, as opposed to a file that could
        // not be opened.
        path.clear();
        return FALSE;
    }
    Close();
    return Open(path, user, password);
}

// Returns IDOK with a name that has the database extension, or IDCANCEL. After a rejected name the
// path may have changed even on IDCANCEL, so it is to be used only on IDOK.
int CDBConnect::AskSaveFileName(CString& path, std::string_view title, std::string_view sourcePath)
{
    CFileDialogRequest request;
    request.open = FALSE;
    request.title = CString(title);
    request.sourcePath = CString(sourcePath);
    request.filters = {{LoadMessage(50350), LoadMessage(50351)}};
    const CString start = path;
    // Only a database file name is taken, before anything is written or closed: another
    // extension is asked about until the user picks a good name or gives up.
    for (;;) {
        request.initialPath = path.empty() ? start : path;
        CString chosen;
        if (GetDataPrompts().ChooseFile(request, chosen) != IDOK)
            return IDCANCEL;
        // A name typed without an extension gets the database one. A wrong extension is not
        // replaced but leads to the question below.
        if (!std::filesystem::path(chosen).has_extension())
            chosen += "." + LoadMessage(50350);
        if (zrl::db::EqualsNoCase(Extension(chosen), LoadMessage(50350))) {
            path = chosen;
            return IDOK;
        }
        if (DataMessageBox(50009, MB_YESNO | MB_ICONQUESTION, {chosen}) != IDYES) {
            DataMessageBox(50001, MB_OK | MB_ICONSTOP, {chosen});
            return IDCANCEL;
        }
        // The next dialog starts from the rejected name, so the user can correct it instead of
        // typing it again.
        path = chosen;
    }
}

BOOL CDBConnect::CreateNewDatabase(std::string_view user, std::string_view password)
{
    CString path = GetDefaultFileName();
    if (AskSaveFileName(path, LoadMessage(50203)) != IDOK)
        return FALSE;
    std::filesystem::path target{path};
    // The template the program carries inside, unless the machine insists on the file beside it.
    const auto embedded = zrl::FindResourceData(kSourceDatabaseResource, kSourceDatabaseId);
    if (embedded && GetHKLMOptions().ForceUseMDBTemplateFile == 0) {
        // Only a connection to the target itself has to go now, because that file is about to be
        // replaced. A connection to another file stays until the new one is complete.
        if (!GetDatabaseFile().empty() && IsSameFile(GetDatabaseFile(), target))
            Close();
        // Built beside the target and renamed over it only when complete.
        const std::filesystem::path temp = zrl::db::TemporaryBeside(target);
        CDBErrorInfo errors;
        std::error_code ec;
        HRESULT hr = zrl::db::CreateDatabaseFromScript(temp, *embedded, errors);
        if (SUCCEEDED(hr)) {
            std::filesystem::rename(temp, target, ec);
            // A failed rename removes the finished temporary file and becomes an ordinary failure,
            // so that the message below covers both cases.
            if (ec) {
                zrl::db::RemoveDatabaseFiles(temp);
                hr = zrl::db::Fail(errors, E_FAIL, zrl::db::kProviderName, "CreateNewDatabase", ec.message());
            }
        }
        if (FAILED(hr)) {
            GetDataPrompts().MessageBox(FormatMessageText(50358, {path}) + errors.Text(), MB_OK | MB_ICONSTOP);
            return FALSE;
        }
        // From here on the new file is in place, and the connection moves over to it.
        Close();
        return Open(path, user, password);
    }
    std::filesystem::path templatePath{GetTemplatePath()};
    std::error_code ec;
    if (!std::filesystem::is_regular_file(templatePath, ec)) {
        DataMessageBox(50027, MB_OK | MB_ICONSTOP, {templatePath.string()});
        return FALSE;
    }
    if (!GetDatabaseFile().empty() && IsSameFile(GetDatabaseFile(), target))
        Close();
    // The template would be both source and target of the copy, so this choice is refused.
    if (IsSameFile(templatePath, target)) {
        DataMessageBox(50008, MB_OK | MB_ICONSTOP, {path});
        return FALSE;
    }
    CDBErrorInfo errors;
    HRESULT hr = zrl::db::CopyDatabase(templatePath, target, errors);
    if (FAILED(hr)) {
        GetDataPrompts().MessageBox(FormatMessageText(50358, {path}) + errors.Text(), MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    Close();
    return Open(path, user, password);
}

BOOL CDBConnect::CreateNew()
{
    CString user, password;
    if (!GetLogin(user, password))
        return FALSE;
    return CreateNewDatabase(user, password);
}

// Writes a copy and then continues in it: after success the connection is to the new file, and the
// old one stays as it was.
BOOL CDBConnect::SaveAs()
{
    if (!m_session)
        return FALSE;
    CString path = GetDatabaseFile().string();
    if (AskSaveFileName(path, {}, path) != IDOK)
        return FALSE;
    std::filesystem::path source = GetDatabaseFile();
    // Saving onto the connected file would make the live database its own backup target.
    if (IsSameFile(source, path)) {
        DataMessageBox(50008, MB_OK | MB_ICONSTOP, {path});
        return FALSE;
    }
    // A consistent copy of the live database (backup API), never a file copy.
    HRESULT hr = m_dataSource->BackupTo(path);
    if (FAILED(hr)) {
        GetDataPrompts().MessageBox(FormatMessageText(50359, {path}) + m_dataSource->GetErrorInfo().Text(),
                                    MB_OK | MB_ICONSTOP);
        return FALSE;
    }
    CString user = m_user, password = m_password;
    // Reached only after a successful backup; a failure above leaves the present connection open.
    Close();
    return Open(path, user, password);
}

// Takes over a data source that is already open and runs the same checks as Open, but without an
// upgrade: a database of another version is refused by CheckStructure.
BOOL CDBConnect::Reconnect(CDataSource&& dataSource, std::string_view sourceName)
{
    // The same database attached again (after a compaction) keeps the data-link file it came from.
    const BOOL keepLink = m_dataLink && m_dataLinkPath == sourceName;
    const CString linkPath = m_dataLinkPath;
    Close();
    if (keepLink) {
        m_dataLink = TRUE;
        m_dataLinkPath = linkPath;
    }
    m_dataSource = std::make_unique<CDataSource>(std::move(dataSource));
    // The empty source is dropped before the throw, so m_dataSource does not point to something
    // that is not open.
    if (!m_dataSource->IsOpen()) {
        m_dataSource.reset();
        ThrowOLEDBException(E_FAIL, nullptr, 50002, {sourceName});
    }
    m_readOnly = m_dataSource->IsReadOnly();
    try {
        CreateSession(sourceName);
        return RunChecksAndAttach(sourceName);
    } catch (COLEDBException&) {
        Close();
        throw;
    }
}

void CDBConnect::ReserveIDs(std::string_view sequenceName, int n)
{
    if (m_ids)
        m_ids->ReserveIDs(sequenceName, n);
}

// Gives up the connection like Close but hands the data source to the caller still open. The link
// fields are left as they are, because Reconnect needs them to recognise the same source. Without
// a source the result is an unopened one.
CDataSource CDBConnect::DetachDataSource()
{
    CDataSource out;
    if (m_session) {
        if (IDataDocument* document = GetDataDocument())
            document->OnBeforeDisconnect();
    }
    m_ids.reset();
    m_session.reset();
    if (m_dataSource)
        out = std::move(*m_dataSource);
    m_dataSource.reset();
    return out;
}

std::vector<std::pair<CString, CString>> CDBConnect::GetProperties() const
{
    // The initialisation properties a user may set, by name; the password never in clear.
    std::vector<std::pair<CString, CString>> rows;
    if (!m_dataSource || !m_dataSource->IsOpen())
        return rows;
    rows.emplace_back("Data Source", m_dataSource->GetDataSourcePath().string());
    rows.emplace_back("Mode", std::to_string(m_dataSource->GetMode()));
    // The mask has eight characters whatever the password's length, so the length does not show
    // either.
    rows.emplace_back("Password", m_password.empty() ? CString() : CString(8, '*'));
    rows.emplace_back("User ID", m_user);
    std::sort(rows.begin(), rows.end());
    return rows;
}

namespace {

// The integrity check a compaction must pass first: "ok", or the first problems found.
HRESULT CheckIntegrity(const std::filesystem::path& file, CString& problems)
{
    sqlite3* db = nullptr;
    // Opened read-only, so the check cannot change the file it judges.
    int rc = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        // A sound database answers with the single row "ok"; otherwise up to 20 rows describe
        // problems, and each is collected below.
        rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check(20)", -1, &stmt, nullptr);
        while (rc == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(stmt, 0);
            CString line = text ? reinterpret_cast<const char*>(text) : "";
            if (line != "ok")
                problems += line + "\n";
        }
        // Finalizing returns an error met while stepping, which the loop above takes simply as the
        // end of the rows.
        if (rc == SQLITE_OK)
            rc = sqlite3_finalize(stmt) == SQLITE_OK ? SQLITE_OK : sqlite3_errcode(db);
        if (rc != SQLITE_OK && problems.empty())
            problems = sqlite3_errmsg(db);
        sqlite3_stmt* fk = nullptr;
        // The integrity check does not cover foreign keys, so they need a query of their own. One
        // violation is enough to fail; only the first row's table is named.
        if (rc == SQLITE_OK && sqlite3_prepare_v2(db, "PRAGMA foreign_key_check", -1, &fk, nullptr) == SQLITE_OK) {
            if (sqlite3_step(fk) == SQLITE_ROW)
                problems += "foreign key violations in table " +
                            CString(reinterpret_cast<const char*>(sqlite3_column_text(fk, 0))) + "\n";
            sqlite3_finalize(fk);
        }
    } else
        problems = db ? sqlite3_errmsg(db) : "cannot open";
    // SQLite usually provides a handle even if opening failed, so it is closed on both paths; a
    // null handle is ignored.
    sqlite3_close_v2(db);
    return problems.empty() ? S_OK : E_FAIL;
}

} // namespace

std::filesystem::path GetBackupPath(const std::filesystem::path& file)
{
    std::filesystem::path backup = file;
    // plant.mdb gives plant.~db. A backup, plant.~db, would give its own name and so becomes
    // plant.~db.~db by the rule below.
    backup.replace_extension(".~db");
    // A name without an extension, or a backup compacted in its turn, would name the file itself.
    if (backup == file || !file.has_extension())
        backup = std::filesystem::path(file.string() + ".~db");
    return backup;
}

BOOL CDBConnect::CanCompact() const
{
    return m_dataSource && m_dataSource->IsOpen() && m_dataSource->GetBackendKind() == zrl::db::BackendKind::SQLite;
}

CString GetProviderDescription(const CDataSource& dataSource)
{
    CString text = dataSource.GetProviderFriendlyName();
    if (text.empty())
        text = dataSource.GetProviderFileName();
    const CString version = dataSource.GetProviderVersion();
    if (!version.empty())
        text += ", " + version;
    return text;
}

BOOL CDBConnect::CompactConnectedDatabase(BOOL backup, ULONGLONG& sizeBefore, ULONGLONG& sizeAfter)
{
    if (!m_dataSource)
        return FALSE;
    // The refusal names the provider, which is why the data source is tested for null first.
    if (!CanCompact()) {
        DataMessageBox(50082, MB_OK | MB_ICONSTOP, {GetProviderDescription(*m_dataSource)});
        return FALSE;
    }
    return CompactDatabaseFile(GetDatabaseFile(), backup, sizeBefore, sizeAfter);
}

namespace {

// Whether a file can be created beside the database (where the compacted copy is written).
bool CanCreateTemporaryBeside(const std::filesystem::path& file)
{
    const std::filesystem::path probe = zrl::db::TemporaryBeside(file);
    // The "x" makes creation fail if the name exists, so the probe cannot empty a file that is
    // already there.
    std::FILE* f = std::fopen(probe.string().c_str(), "wx");
    if (f == nullptr)
        return false;
    std::fclose(f);
    std::error_code ec;
    // Being able to create is not enough: the probe must also be removable, or the answer is
    // false.
    return std::filesystem::remove(probe, ec) && !ec;
}

} // namespace

// Works on any database file, connected or not. If it is the connected one, the connection is
// given up for the duration and each exit after that calls reattach. TRUE reports the compaction
// itself, not whether the connection came back; sizeAfter is set only then.
BOOL CDBConnect::CompactDatabaseFile(const std::filesystem::path& file, BOOL backup, ULONGLONG& sizeBefore,
                                     ULONGLONG& sizeAfter, const BackupFunction& backupFunction)
{
    std::error_code ec;
    sizeBefore = std::filesystem::file_size(file, ec);
    // Nothing has been detached yet, so a file that is missing or is not a database can be refused
    // without touching the connection.
    if (ec || !LooksLikeDatabase(file)) {
        DataMessageBox(50076, MB_OK | MB_ICONSTOP, {file.string()});
        return FALSE;
    }
    const bool isOpen = !GetDatabaseFile().empty() && IsSameFile(GetDatabaseFile(), file);
    CString sourceName;
    // Taken before the source is detached, since the name of an unlinked connection comes from the
    // data source.
    GetDataSourceName(sourceName);
    CDataSource detached;
    if (isOpen)
        detached = DetachDataSource();
    // Opens the database file directly, even if a link led to it; passing the old name lets
    // Reconnect restore the link. If the file does not open, the object stays disconnected.
    auto reattach = [&] {
        if (isOpen) {
            detached.Close();
            CDataSource again;
            if (SUCCEEDED(again.Open(GetProviderName(), file, GetOpenMode())))
                Reconnect(std::move(again), sourceName);
        }
    };
    // The common way out after detaching: shows the reason, restores the connection and gives
    // FALSE.
    auto fail = [&](const CString& reason) {
        GetDataPrompts().MessageBox(FormatMessageText(50076, {file.string()}) + "\n" + reason, MB_OK | MB_ICONSTOP);
        reattach();
        return FALSE;
    };
    // The file is released before it is checked, copied and compacted.
    if (isOpen)
        detached.Close();
    CString problems;
    // Checked before the backup is made, so that a copy of a damaged database does not replace an
    // older good backup.
    if (FAILED(CheckIntegrity(file, problems)))
        return fail(LoadMessage(50077) + "\n" + problems);
    if (backup) {
        // A function given by the caller replaces the built-in copy. If it returns FALSE the
        // compaction stops, and no message is shown here.
        if (backupFunction) {
            if (!backupFunction(file)) {
                reattach();
                return FALSE;
            }
        } else {
            // The copy replaces an older backup only once it is whole (CopyDatabase renames it
            // into place), so nothing is removed first.
            const std::filesystem::path backupFile = GetBackupPath(file);
            CDBErrorInfo errors;
            if (FAILED(zrl::db::CopyDatabase(file, backupFile, errors))) {
                GetDataPrompts().MessageBox(FormatMessageText(50081, {file.string()}) + "\n" + errors.Text(),
                                            MB_OK | MB_ICONSTOP);
                reattach();
                return FALSE;
            }
        }
    }
    if (!CanCreateTemporaryBeside(file))
        return fail(LoadMessage(50070));
    // Measured after the backup, which may have used space on the same disk. A file name without a
    // directory means the current one.
    const std::filesystem::space_info space =
        std::filesystem::space(file.parent_path().empty() ? "." : file.parent_path(), ec);
    // The compacted copy may need as much room as the original: a 500 MB file asks for 500 MB
    // free. If the space cannot be determined, this test is passed over.
    if (!ec && space.available < sizeBefore)
        return fail(LoadMessage(50075));
    CDBErrorInfo errors;
    HRESULT hr = zrl::db::CompactDatabase(file, errors);
    if (FAILED(hr))
        return fail(LoadMessage(50077) + "\n" + errors.Text());
    // Measured before reattaching, so that nothing the new connection writes counts towards the
    // compacted size.
    sizeAfter = std::filesystem::file_size(file, ec);
    reattach();
    return TRUE;
}
