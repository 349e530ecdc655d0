// The connection to the configuration database: open (file or data link) with its version and
// structure checks and upgrades, new database from the template, Save As, close, and upkeep.
#pragma once

#include "configurator/data/DataTypes.h"
#include "configurator/data/IDs.h"
#include "configurator/data/TablesDef.h"
#include "platform/db/provider.h"

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

// A template the program may carry inside: the schema script that builds a new database, used
// by File New unless the machine option ForceUseMDBTemplateFile asks for the file beside the program.
inline constexpr std::string_view kSourceDatabaseResource = "SourceDatabase";
inline constexpr UINT kSourceDatabaseId = 24640;

// OpenDataSourceOnly results.
inline constexpr int kOpenSourceCannotOpen = -2;
inline constexpr int kOpenSourceWrongType = -3;

class CDBConnect
{
public:
    CDBConnect();
    CDBConnect(const CDBConnect&) = delete;
    CDBConnect& operator=(const CDBConnect&) = delete;

    // Virtual operations, in this order.
    virtual ~CDBConnect();
    virtual BOOL Open(std::string_view path, std::string_view user, std::string_view password);
    virtual BOOL CreateNewDatabase(std::string_view user, std::string_view password);
    virtual int OpenDataSourceOnly(std::string_view path, std::string_view user, std::string_view password,
                                   CDataSource& dataSource);
    virtual void Close();
    virtual BOOL ReadDatabaseVersion(int& major, int& minor);
    virtual int AskOpenFileName(CString& path);
    virtual void GetRequiredVersion(int& major, int& minor);
    virtual LONG GetOpenMode() { return 16; }
    virtual CString GetProviderName() { return "Microsoft.Jet.OLEDB.4.0"; }
    virtual CString GetTemplateExtension() { return "src"; }
    virtual BOOL GetLogin(CString& user, CString& password);
    virtual COPCIDs* CreateIDAllocator();
    virtual CString GetDefaultFileName();
    virtual CString GetTemplatePath();
    virtual BOOL CheckStructure();
    virtual void ReportConnectError(UINT messageId, std::initializer_list<std::string_view> inserts = {});

    BOOL Connect(std::string_view path);
    BOOL OpenWithDialog(CString& path);
    BOOL CreateNew();
    BOOL SaveAs();
    // The Save dialog for a database file: a name without extension takes "mdb"; another extension
    // asks 50009 (Yes: choose again) and ends with 50001 and IDCANCEL. IDOK or IDCANCEL.
    int AskSaveFileName(CString& path, std::string_view title, std::string_view sourcePath = {});
    // Takes an already opened data source in place of the current one and runs the checks.
    BOOL Reconnect(CDataSource&& dataSource, std::string_view sourceName);
    BOOL GetDataSourceName(CString& out) const;
    void ReserveIDs(std::string_view sequenceName, int n);

    // Upkeep. The database file of the connection (empty for none or a non-file source).
    std::filesystem::path GetDatabaseFile() const;
    // Compact/Repair: integrity check, VACUUM INTO a temporary file beside it, rename. The open
    // database is detached for the time and attached again. Sizes in bytes go out.
    // The connected database compacted the same way; a database server does its own upkeep, so
    // there the answer is message 50082 before anything is touched.
    BOOL CompactConnectedDatabase(BOOL backup, ULONGLONG& sizeBefore, ULONGLONG& sizeAfter);
    // The backup copy before a compaction: TRUE to go on (with or without a copy), FALSE to stop.
    using BackupFunction = std::function<BOOL(const std::filesystem::path& file)>;
    // With backupFunction empty the copy is made here (backup API, ".~db" beside the file).
    BOOL CompactDatabaseFile(const std::filesystem::path& file, BOOL backup, ULONGLONG& sizeBefore,
                             ULONGLONG& sizeAfter, const BackupFunction& backupFunction = {});
    // Detaches the data source (the session is closed) so that the file may be replaced.
    CDataSource DetachDataSource();
    // The provider's properties of the data source, as (name, value) rows.
    std::vector<std::pair<CString, CString>> GetProperties() const;
    // Whether the open data source is a database file that Compact/Repair can work on.
    BOOL CanCompact() const;

    BOOL IsConnected() const noexcept { return m_session != nullptr; }
    BOOL IsReadOnly() const noexcept { return m_readOnly; }
    CSession* GetSession() noexcept { return m_session.get(); }
    CDataSource* GetDataSource() noexcept { return m_dataSource.get(); }
    COPCIDs* GetIDAllocator() noexcept { return m_ids.get(); }
    CTablesDef& GetTables() noexcept { return m_tables; }

    // Members, in this order.
    CTablesDef m_tables;

protected:
    std::unique_ptr<CSession> m_session;
    std::unique_ptr<CDataSource> m_dataSource;
    BOOL m_dataLink = FALSE;
    CString m_dataLinkPath;
    std::unique_ptr<COPCIDs> m_ids;
    BOOL m_readOnly = FALSE;
    CString m_user;
    CString m_password;

    BOOL RunChecksAndAttach(std::string_view sourceName);
    BOOL CreateSession(std::string_view sourceName);
};

// The folder of the program (the template database stands beside it); tests may relocate it.
std::filesystem::path GetProgramPath();
void SetProgramPathForTesting(const std::filesystem::path& programFile);

// The provider's friendly name (else its file name), then ", " and its version when known.
CString GetProviderDescription(const CDataSource& dataSource);

// The backup beside a database before a compaction: its extension replaced by ".~db", or ".~db"
// appended where that would name the file itself.
std::filesystem::path GetBackupPath(const std::filesystem::path& file);

// Compares two paths as the same file (canonical, resolving links), even when one does not exist.
bool IsSameFile(const std::filesystem::path& a, const std::filesystem::path& b);
