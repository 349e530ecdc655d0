// A data source: one database, opened from a file path, a data-link file or an initialisation
// string, through the backend its provider name chooses.
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zrl::db {
class IConnection;
enum class BackendKind;
} // namespace zrl::db

struct CDataLink;

class CDataSource
{
public:
    CDataSource();
    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;
    CDataSource(CDataSource&& other) noexcept;
    CDataSource& operator=(CDataSource&& other) noexcept;
    ~CDataSource();

    // Opens an existing database file through the named provider ("ZRL.SQLite.1" or
    // "Microsoft.Jet.OLEDB.4.0"). The mode decides the access: read-only when it has DB_MODE_READ
    // without DB_MODE_WRITE, or no access bit but DB_MODE_SHARE_DENY_WRITE; read-write otherwise,
    // and then a file that cannot be written fails with DB_SEC_E_PERMISSIONDENIED.
    HRESULT Open(std::string_view provider, const std::filesystem::path& file, LONG mode = DB_MODE_SHARE_DENY_NONE);
    // Opens the data source a data-link file names. A relative Data Source is taken from the
    // data-link file's folder; Mode defaults to read-write. A file naming the PostgreSQL provider
    // carries libpq's connection keywords (platform/db/postgres_backend.h) in place of a Data Source.
    HRESULT OpenFromFileName(const std::filesystem::path& dataLinkFile);
    // Opens from "Provider=...;Data Source=...;Mode=..." (relative paths against baseFolder).
    HRESULT OpenFromInitializationString(std::string_view initString, const std::filesystem::path& baseFolder = {});
    // Opens the data source a parsed data link names, with `mode` in place of the link's own.
    HRESULT OpenFromDataLink(const CDataLink& link, LONG mode, const std::filesystem::path& baseFolder = {});
    // Whether a provider name stands for a database server rather than a database file.
    static bool NamesDatabaseServer(std::string_view provider);
    void Close();

    bool IsOpen() const noexcept { return m_connection != nullptr; }
    // The engine behind the open data source: only a database file can be copied, compacted or
    // upgraded in place.
    zrl::db::BackendKind GetBackendKind() const noexcept;
    bool IsReadOnly() const noexcept { return m_readOnly; }
    LONG GetMode() const noexcept { return m_mode; }
    const std::filesystem::path& GetDataSourcePath() const noexcept { return m_path; }   // DBPROP_INIT_DATASOURCE
    const std::filesystem::path& GetDataLinkFile() const noexcept { return m_dataLink; } // empty unless from a .udl
    const std::string& GetProviderName() const noexcept { return m_provider; }           // as asked for
    std::string GetProviderFileName() const;                                             // DBPROP_PROVIDERFILENAME
    std::string GetProviderFriendlyName() const;
    std::string GetProviderVersion() const;

    // Lock wait of the connections opened from now on; by default 2 s read-only, 5 s read-write.
    void SetBusyTimeout(int milliseconds) noexcept { m_busyTimeoutMs = milliseconds; }
    int GetBusyTimeout() const noexcept { return m_busyTimeoutMs; }

    // A consistent copy of the live database into a new file (SQLite's backup API, written to a
    // temporary name beside `destination` and renamed over it).
    HRESULT BackupTo(const std::filesystem::path& destination);
    // A compacted copy into `destination`, which must not exist (VACUUM INTO).
    HRESULT CompactInto(const std::filesystem::path& destination);

    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_errors; }

private:
    friend class CSession;
    HRESULT OpenResolved(std::string_view provider, const std::filesystem::path& file, LONG mode, const char* source);
    HRESULT OpenServer(std::string_view provider, const CDataLink& link, LONG mode, const char* source);

    std::unique_ptr<zrl::db::IConnection> m_connection;
    std::filesystem::path m_path;
    std::filesystem::path m_dataLink;
    std::string m_provider;
    LONG m_mode = 0;
    bool m_readOnly = false;
    bool m_jet = false;
    bool m_postgres = false;
    int m_busyTimeoutMs = 0;
    CDBErrorInfo m_errors;
};
