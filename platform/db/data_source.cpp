/*
 * Opens a database, either a file or a PostgreSQL server, and owns the connection. Each public way
 * of opening closes the old connection and forgets the old data link, then settles provider, mode
 * and location, and ends in OpenResolved for a file or OpenServer for a server. Those two set the
 * members describing the connection only after the backend has opened it, so a failed open does
 * not overwrite them. Failures are gathered in m_errors, under the name of the public method that
 * was called.
 */
#include "platform/db/data_source.h"

#include "platform/db/backend.h"
#include "platform/db/data_link.h"
#include "platform/db/postgres_backend.h"
#include "platform/db/provider_names.h"
#include "platform/db/sqlite_backend.h"
#include "platform/db/text.h"

#include <system_error>
#include <utility>

using zrl::db::Fail;

namespace {

// Used when m_busyTimeoutMs holds no positive value; a connection that may write is given the
// longer wait.
constexpr int kReadOnlyBusyTimeoutMs = 2000;
constexpr int kReadWriteBusyTimeoutMs = 5000;

// Sets jet whatever the answer. The Jet name is accepted as an alias: it leads to the same SQLite
// connection and is remembered for the provider file name reported later.
bool IsKnownProvider(std::string_view provider, bool& jet)
{
    const std::string_view name = zrl::db::Trim(provider);
    jet = zrl::db::EqualsNoCase(name, zrl::db::kJetProviderName);
    return jet || zrl::db::EqualsNoCase(name, zrl::db::kProviderName) ||
           zrl::db::EqualsNoCase(name, zrl::db::kVersionIndependentProviderName);
}

// Tested before IsKnownProvider, which does not recognise the server names and would have them
// reported as not installed.
bool IsPostgresProvider(std::string_view provider)
{
    const std::string_view name = zrl::db::Trim(provider);
    return zrl::db::EqualsNoCase(name, zrl::db::kPostgresProviderName) ||
           zrl::db::EqualsNoCase(name, zrl::db::kVersionIndependentPostgresProviderName);
}

// Read-only when the mode asks only to read, or asks for no access but denies others writing
// (how a consumer that accepted a read-only database opens it).
bool ModeIsReadOnly(LONG mode)
{
    // Read alone is read-only; Write or ReadWrite is not. With no access bits, the sharing bits
    // decide on the line below.
    const LONG access = mode & DB_MODE_READWRITE;
    if (access == DB_MODE_READ)
        return true;
    // In OLE DB the exclusive mode is made of both deny bits, so comparing under this mask tells
    // "Share Deny Write" alone, which counts as read-only, from "Share Exclusive", which does not.
    return access == 0 && (mode & (DB_MODE_SHARE_EXCLUSIVE | DB_MODE_SHARE_DENY_NONE)) == DB_MODE_SHARE_DENY_WRITE;
}

} // namespace

CDataSource::CDataSource() = default;

// Built on the move assignment, so the list of members to carry over is kept in one place. A new
// member has to be added there or a move will lose it.
CDataSource::CDataSource(CDataSource&& other) noexcept
{
    *this = std::move(other);
}

CDataSource& CDataSource::operator=(CDataSource&& other) noexcept
{
    // Without this test a self-move would close the connection it is about to take.
    if (this != &other)
    {
        Close();
        m_connection = std::move(other.m_connection);
        m_path = std::move(other.m_path);
        m_dataLink = std::move(other.m_dataLink);
        m_provider = std::move(other.m_provider);
        // Mode and flags are copied, so the source keeps its own values but no longer has a
        // connection.
        m_mode = other.m_mode;
        m_readOnly = other.m_readOnly;
        m_jet = other.m_jet;
        m_postgres = other.m_postgres;
        m_busyTimeoutMs = other.m_busyTimeoutMs;
        m_errors = std::move(other.m_errors);
    }
    return *this;
}

CDataSource::~CDataSource()
{
    Close();
}

// Drops only the connection. Path, provider, mode and flags stay, so the getters go on describing
// the database that was last opened.
void CDataSource::Close()
{
    m_connection.reset();
}

// Answers from the flag set by the last successful open, so it needs no live connection.
zrl::db::BackendKind CDataSource::GetBackendKind() const noexcept
{
    return m_postgres ? zrl::db::BackendKind::PostgreSQL : zrl::db::BackendKind::SQLite;
}

HRESULT CDataSource::Open(std::string_view provider, const std::filesystem::path& file, LONG mode)
{
    Close();
    m_dataLink.clear();
    // A server needs connection keywords, which a bare file path cannot carry, so the request is
    // refused before any file is looked for.
    if (IsPostgresProvider(provider))
    {
        m_errors.Clear();
        return Fail(m_errors, E_INVALIDARG, zrl::db::kPostgresProviderName, "CDataSource::Open",
                    "A PostgreSQL database is named by a data-link file or an initialisation string, not a file.");
    }
    return OpenResolved(provider, file, mode, "CDataSource::Open");
}

bool CDataSource::NamesDatabaseServer(std::string_view provider)
{
    return IsPostgresProvider(provider);
}

// Takes a link that is already parsed and the caller's own mode; for a database file, a Mode key
// inside the link is not consulted here.
HRESULT CDataSource::OpenFromDataLink(const CDataLink& link, LONG mode, const std::filesystem::path& baseFolder)
{
    Close();
    m_errors.Clear();
    m_dataLink.clear();
    const char* source = "CDataSource::OpenFromDataLink";
    const std::string provider = link.Provider();
    if (provider.empty())
        return Fail(m_errors, CO_E_CLASSSTRING, zrl::db::kProviderName, source, "The data link names no provider.");
    if (IsPostgresProvider(provider))
        return OpenServer(provider, link, mode, source);
    std::filesystem::path file = link.DataSource();
    // "data/a.mdb" with the base folder "/srv" becomes "/srv/data/a.mdb". An empty name is left
    // empty, so OpenResolved reports that no file is named instead of trying the folder itself.
    // Without a base folder a relative name is taken from the working directory.
    if (!file.empty() && file.is_relative() && !baseFolder.empty())
        file = baseFolder / file;
    return OpenResolved(provider, file, mode, source);
}

// The server counterpart of OpenResolved. The link's properties become connection keywords, and a
// property that cannot be used ends the attempt before anything is contacted.
HRESULT CDataSource::OpenServer(std::string_view provider, const CDataLink& link, LONG mode, const char* source)
{
    m_errors.Clear();
    const std::string reporter = zrl::db::kPostgresProviderName;
    zrl::db::ConnectionKeywords keywords;
    std::string error;
    if (FAILED(zrl::db::PostgresKeywordsFromProperties(link.properties, keywords, error)))
        return Fail(m_errors, E_INVALIDARG, reporter, source, "The connection is not valid: " + error + ".");
    const bool readOnly = ModeIsReadOnly(mode);
    const HRESULT hr = zrl::db::OpenPostgresConnection(keywords, readOnly, m_connection, m_errors, {reporter, source});
    if (FAILED(hr))
        return hr;
    // A server has no file, so the connection's display name takes the place of the path.
    m_path = m_connection->DisplayName();
    m_provider = std::string(zrl::db::Trim(provider));
    m_mode = mode;
    m_readOnly = readOnly;
    m_jet = false;
    m_postgres = true;
    return S_OK;
}

// Callers have already joined a relative name to its folder. The checks run from provider to file
// name to the file itself, so the error tells the first thing that is wrong.
HRESULT CDataSource::OpenResolved(std::string_view provider, const std::filesystem::path& file, LONG mode,
                                  const char* source)
{
    m_errors.Clear();
    bool jet = false;
    if (!IsKnownProvider(provider, jet))
        return Fail(m_errors, REGDB_E_CLASSNOTREG, zrl::db::kProviderName, source,
                    "OLE DB provider '" + std::string(provider) + "' is not installed (data source '" + file.string() +
                        "').");
    if (file.empty())
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source, "No database file is named.");
    std::error_code ec;
    // The error_code overloads keep a filesystem error from throwing; it then counts as not being
    // a regular file. The second query only chooses the wording of the message.
    if (!std::filesystem::is_regular_file(file, ec))
        return Fail(m_errors, HRESULT_FROM_WIN32(2), zrl::db::kProviderName, source,
                    "Database file '" + file.string() +
                        (std::filesystem::exists(file, ec) ? "' is not a regular file." : "' does not exist."));

    const bool readOnly = ModeIsReadOnly(mode);
    // A positive m_busyTimeoutMs wins; otherwise the wait is 2000 ms for a read-only connection
    // and 5000 ms for one that may write.
    const int timeout = m_busyTimeoutMs > 0 ? m_busyTimeoutMs
                        : readOnly          ? kReadOnlyBusyTimeoutMs
                                            : kReadWriteBusyTimeoutMs;
    const std::string reporter = zrl::db::kProviderName;
    // Passed apart from readOnly because the two can differ: "ReadWrite|Share Deny Write" gives a
    // connection that writes and denies writing to others, while "Read" alone is read-only and
    // denies nothing.
    const bool denyWrite = (mode & (DB_MODE_SHARE_EXCLUSIVE | DB_MODE_SHARE_DENY_NONE)) == DB_MODE_SHARE_DENY_WRITE;
    HRESULT hr =
        zrl::db::OpenSQLiteConnection(file, readOnly, timeout, m_connection, m_errors, {reporter, source}, denyWrite);
    if (FAILED(hr))
        return hr;
    m_path = file;
    m_provider = std::string(zrl::db::Trim(provider));
    m_mode = mode;
    m_readOnly = readOnly;
    m_jet = jet;
    m_postgres = false;
    m_busyTimeoutMs = timeout;
    return S_OK;
}

// Parses into a local link and checks provider and mode before choosing between server and file,
// so a malformed string never reaches a backend.
HRESULT CDataSource::OpenFromInitializationString(std::string_view initString, const std::filesystem::path& baseFolder)
{
    Close();
    m_errors.Clear();
    m_dataLink.clear();
    CDataLink link;
    std::string error;
    if (FAILED(zrl::db::ParseInitializationString(initString, link, error)))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string is not valid: " + error + ".");
    const std::string provider = link.Provider();
    if (provider.empty())
        return Fail(m_errors, CO_E_CLASSSTRING, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string names no provider.");
    // Without a Mode key this default stands. It has no access bits and does not deny writing, so
    // ModeIsReadOnly answers false and the database is opened for writing.
    LONG mode = DB_MODE_SHARE_DENY_NONE;
    // A key that is present but empty, "Mode=", is refused as well, since ParseMode does not
    // accept empty text.
    if (const auto text = link.Find("Mode"); text && !zrl::db::ParseMode(*text, mode))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string has an unknown Mode '" + *text + "'.");
    if (IsPostgresProvider(provider))
        return OpenServer(provider, link, mode, "CDataSource::OpenFromInitializationString");
    std::filesystem::path file = link.DataSource();
    if (!file.empty() && file.is_relative() && !baseFolder.empty())
        file = baseFolder / file;
    return OpenResolved(provider, file, mode, "CDataSource::OpenFromInitializationString");
}

// Reads the file, then follows the same steps as an initialisation string, but words its messages
// around the data-link file. m_dataLink is set only after the database has opened.
HRESULT CDataSource::OpenFromFileName(const std::filesystem::path& dataLinkFile)
{
    Close();
    m_errors.Clear();
    m_dataLink.clear();
    CDataLink link;
    // The loader has already recorded its own failure in m_errors, so the code is passed on
    // without another record.
    HRESULT hr = zrl::db::LoadDataLinkFile(dataLinkFile, link, m_errors);
    if (FAILED(hr))
        return hr;
    const char* source = "CDataSource::OpenFromFileName";
    const std::string provider = link.Provider();
    const std::string where = "Data-link file '" + dataLinkFile.string() + "'";
    bool jet = false;
    if (provider.empty())
        return Fail(m_errors, CO_E_CLASSSTRING, zrl::db::kProviderName, source, where + " names no provider.");
    if (IsPostgresProvider(provider))
    {
        LONG serverMode = DB_MODE_SHARE_DENY_NONE;
        if (const auto text = link.Find("Mode"); text && !zrl::db::ParseMode(*text, serverMode))
            return Fail(m_errors, E_INVALIDARG, zrl::db::kPostgresProviderName, source,
                        where + " has an unknown Mode '" + *text + "'.");
        hr = OpenServer(provider, link, serverMode, source);
        if (FAILED(hr))
        {
            // OpenServer's record names the connection; a second one is added to say which file
            // led there. The enlarged list is then published again, so the shared error info
            // carries both.
            CDBErrorInfo errors = m_errors;
            errors.Add(CDBErrorRecord{hr, zrl::db::kPostgresProviderName, source, "Opened through " + where + ".", 0});
            m_errors = errors;
            SetDBErrorInfo(m_errors);
            return hr;
        }
        m_dataLink = dataLinkFile;
        return S_OK;
    }
    // OpenResolved makes the same check, but doing it here lets the message name the data-link
    // file, where the wrong provider is written.
    if (!IsKnownProvider(provider, jet))
        return Fail(m_errors, REGDB_E_CLASSNOTREG, zrl::db::kProviderName, source,
                    where + " names OLE DB provider '" + provider + "', which is not installed.");
    LONG mode = DB_MODE_SHARE_DENY_NONE;
    if (const auto text = link.Find("Mode"); text && !zrl::db::ParseMode(*text, mode))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source,
                    where + " has an unknown Mode '" + *text + "'.");
    std::filesystem::path file = link.DataSource();
    // Has to come before the join below, which would turn an empty name into the folder of the
    // data-link file.
    if (file.empty())
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source, where + " names no Data Source.");
    // Relative to the data-link file, not to the working directory: "config.mdb" named in
    // "/srv/links/main.udl" means "/srv/links/config.mdb".
    if (file.is_relative())
        file = dataLinkFile.parent_path() / file;
    hr = OpenResolved(provider, file, mode, source);
    if (FAILED(hr))
    {
        // The record names the database; say which data-link file led to it.
        CDBErrorInfo errors = m_errors;
        errors.Add(CDBErrorRecord{hr, zrl::db::kProviderName, source, "Opened through " + where + ".", 0});
        m_errors = errors;
        SetDBErrorInfo(m_errors);
        return hr;
    }
    m_dataLink = dataLinkFile;
    return S_OK;
}

// The Jet flag matters only for a database file; OpenServer clears it, and the server is tested
// first.
std::string CDataSource::GetProviderFileName() const
{
    if (m_postgres)
        return zrl::db::kPostgresProviderFileName;
    return m_jet ? zrl::db::kJetProviderFileName : zrl::db::kProviderFileName;
}

std::string CDataSource::GetProviderFriendlyName() const
{
    return m_postgres ? zrl::db::kPostgresProviderFriendlyName : zrl::db::kProviderFriendlyName;
}

// The same version is reported for every backend, open or not.
std::string CDataSource::GetProviderVersion() const
{
    return zrl::db::kProviderVersion;
}

// The copying is the connection's work; this only refuses a closed source. m_errors is cleared
// first, so what it holds afterwards comes from this call alone.
HRESULT CDataSource::BackupTo(const std::filesystem::path& destination)
{
    m_errors.Clear();
    const std::string reporter = zrl::db::kProviderName;
    const char* source = "CDataSource::BackupTo";
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, reporter, source, "The data source is not open.");
    return m_connection->BackupTo(destination, m_errors, {reporter, source});
}

// Follows the same contract as BackupTo: an open connection is required, and its result is passed
// back unchanged.
HRESULT CDataSource::CompactInto(const std::filesystem::path& destination)
{
    m_errors.Clear();
    const std::string reporter = zrl::db::kProviderName;
    const char* source = "CDataSource::CompactInto";
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, reporter, source, "The data source is not open.");
    return m_connection->CompactInto(destination, m_errors, {reporter, source});
}
