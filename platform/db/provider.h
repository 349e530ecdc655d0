// The database layer in the shape the code expects of OLE DB, on SQLite: data sources (from a file
// path, a data-link file or an initialisation string), sessions with local transactions and schema
// information, commands with bound parameters whose rowsets are read through accessors bound by
// column position with a status per column, and copy, backup and compaction of database files.
//
// Every operation answers an HRESULT; a failure leaves error records on the object (GetErrorInfo)
// and as the thread's error information (GetDBErrorInfo). Values travel as bound parameters only.
// Objects are used by one thread at a time; each session has a connection of its own.
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zrl::db {
struct SqlTranslation;
}

// Column information of a table (the COLUMNS schema rowset).
struct CColumnInfo
{
    std::string tableName;
    std::string columnName;
    ULONG ordinal = 0;            // position from 1
    bool isNullable = true;
    bool hasDefault = false;
    std::string defaultText;      // as written in the schema, e.g. "0", "'text'", "-1"
    DBTYPE type = DBTYPE_WSTR;    // the binding type the column stands for
    DBLENGTH maxLength = 0;       // characters of a TEXT(n) column; 0 when unbounded or not text
    std::string declaredType;     // e.g. "INTEGER", "TEXT(50)", "BIT"
};

class CDataSource
{
public:
    CDataSource() = default;
    CDataSource(const CDataSource&) = delete;
    CDataSource& operator=(const CDataSource&) = delete;
    CDataSource(CDataSource&& other) noexcept;
    CDataSource& operator=(CDataSource&& other) noexcept;
    ~CDataSource();

    // Opens an existing database file through the named provider ("ZRL.SQLite.1" or
    // "Microsoft.Jet.OLEDB.4.0"). The mode decides the access: read-only when it has DB_MODE_READ
    // without DB_MODE_WRITE, or no access bit but DB_MODE_SHARE_DENY_WRITE; read-write otherwise,
    // and then a file that cannot be written fails with DB_SEC_E_PERMISSIONDENIED.
    HRESULT Open(std::string_view provider, const std::filesystem::path& file,
                 LONG mode = DB_MODE_SHARE_DENY_NONE);
    // Opens the data source a data-link file names. A relative Data Source is taken from the
    // data-link file's folder; Mode defaults to read-write.
    HRESULT OpenFromFileName(const std::filesystem::path& dataLinkFile);
    // Opens from "Provider=...;Data Source=...;Mode=..." (relative paths against baseFolder).
    HRESULT OpenFromInitializationString(std::string_view initString,
                                         const std::filesystem::path& baseFolder = {});
    void Close();

    bool IsOpen() const noexcept { return m_db != nullptr; }
    bool IsReadOnly() const noexcept { return m_readOnly; }
    LONG GetMode() const noexcept { return m_mode; }
    const std::filesystem::path& GetDataSourcePath() const noexcept { return m_path; } // DBPROP_INIT_DATASOURCE
    const std::filesystem::path& GetDataLinkFile() const noexcept { return m_dataLink; } // empty unless from a .udl
    const std::string& GetProviderName() const noexcept { return m_provider; }            // as asked for
    std::string GetProviderFileName() const;                                               // DBPROP_PROVIDERFILENAME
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

    sqlite3* m_db = nullptr;
    std::filesystem::path m_path;
    std::filesystem::path m_dataLink;
    std::string m_provider;
    LONG m_mode = 0;
    bool m_readOnly = false;
    bool m_jet = false;
    int m_busyTimeoutMs = 0;
    CDBErrorInfo m_errors;
};

class CSession
{
public:
    CSession() = default;
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    CSession(CSession&& other) noexcept;
    CSession& operator=(CSession&& other) noexcept;
    ~CSession();

    HRESULT Open(const CDataSource& dataSource);
    void Close();
    bool IsOpen() const noexcept { return m_db != nullptr; }
    bool IsReadOnly() const noexcept { return m_readOnly; }

    // Local transactions (ITransactionLocal). Nested transactions are refused (XACT_E_XTIONEXISTS);
    // Commit and Abort without one answer XACT_E_NOTRANSACTION. Retaining starts the next at once.
    HRESULT StartTransaction(ISOLEVEL isolationLevel = ISOLATIONLEVEL_READCOMMITTED);
    HRESULT Commit(bool retaining = false);
    HRESULT Abort(bool retaining = false);
    bool InTransaction() const noexcept; // ITransaction::GetTransactionInfo answering S_OK

    // The columns of a table, found without regard to case, in column order; an unknown table gives
    // S_OK and no columns, as a schema rowset restricted to it would.
    HRESULT GetColumns(std::string_view table, std::vector<CColumnInfo>& columns);
    HRESULT GetTableNames(std::vector<std::string>& tables);
    HRESULT GetProcedureNames(std::vector<std::string>& procedures);

    // Runs one statement that returns no rows.
    HRESULT Execute(std::string_view sql, const CParameters* parameters = nullptr, DBROWCOUNT* rowsAffected = nullptr);
    // Inserts one row into `table` from a record laid out by bindings (IRowsetChange::InsertRow):
    // a binding whose status is DBSTATUS_S_IGNORE or DBSTATUS_S_DEFAULT leaves its column to the
    // database, DBSTATUS_S_ISNULL stores NULL.
    HRESULT InsertRow(std::string_view table, const DBBINDING* bindings, std::size_t count, const void* record);
    LONGLONG GetLastInsertRowId() const noexcept;

    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_errors; }
    const std::string& GetFileName() const noexcept { return m_file; }
    const std::string& GetProviderName() const noexcept { return m_provider; }

private:
    friend class CCommand;
    sqlite3* m_db = nullptr;
    std::string m_file;
    std::string m_provider;
    bool m_readOnly = false;
    CDBErrorInfo m_errors;
};

// The bindings of a record buffer: which column goes where, by position.
class CAccessor
{
public:
    CAccessor() = default;
    explicit CAccessor(void* record) : m_record(record) {}

    // Column `ordinal` (from 1) as `type` at valueOffset; maxLength is the byte capacity of a text
    // or byte buffer, terminator included.
    CAccessor& Column(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, DBLENGTH maxLength = 0);
    // The same with a DBSTATUS at statusOffset (and, when lengthOffset is given, a DBLENGTH there).
    CAccessor& ColumnWithStatus(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, std::size_t statusOffset,
                                DBLENGTH maxLength = 0);
    CAccessor& ColumnWithStatusAndLength(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                         std::size_t statusOffset, std::size_t lengthOffset, DBLENGTH maxLength = 0);
    CAccessor& Add(const DBBINDING& binding);

    const DBBINDING* Bindings() const noexcept { return m_bindings.data(); }
    std::size_t Count() const noexcept { return m_bindings.size(); }
    void* Record() const noexcept { return m_record; }
    void SetRecord(void* record) noexcept { m_record = record; }

private:
    std::vector<DBBINDING> m_bindings;
    void* m_record = nullptr;
};

// A command and, when it returns rows, its rowset.
class CCommand
{
public:
    CCommand() = default;
    CCommand(const CCommand&) = delete;
    CCommand& operator=(const CCommand&) = delete;
    ~CCommand();

    // Translates the Jet text (platform/db/dialect.h), prepares it (a statement must take the whole
    // text: anything but blanks and ';' after it is refused), binds the parameters and runs it.
    // A statement that returns rows leaves a rowset open before its first row; any other reports
    // the rows it changed.
    HRESULT Open(CSession& session, std::string_view sql, const CParameters* parameters = nullptr,
                 DBROWCOUNT* rowsAffected = nullptr);
    // Binds the record that MoveNext fills (an automatic accessor). The accessor must outlive the
    // rowset or be bound again.
    HRESULT Bind(const CAccessor& accessor);
    // Next row: S_OK, DB_S_ENDOFROWSET after the last, or a failure. With an accessor bound the
    // record is filled as GetData does, and its result (DB_S_ERRORSOCCURRED, DB_E_ERRORSOCCURRED)
    // is answered when a column could not be delivered.
    HRESULT MoveNext();
    // Fills a record from the current row: S_OK (truncation is a warning in the status only),
    // DB_S_ERRORSOCCURRED when some columns failed, DB_E_ERRORSOCCURRED when all failed.
    HRESULT GetData(const DBBINDING* bindings, std::size_t count, void* record);
    HRESULT GetData(const CAccessor& accessor) { return GetData(accessor.Bindings(), accessor.Count(), accessor.Record()); }
    // The current row's value of a column (from 1); NULL outside a row.
    CDBValue GetValue(DBORDINAL ordinal) const;

    bool HasRowset() const noexcept { return m_stmt != nullptr; }
    DBORDINAL GetColumnCount() const noexcept;
    std::string GetColumnName(DBORDINAL ordinal) const;
    void Close();

    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_errors; }

private:
    HRESULT Prepare(const std::string& sql, sqlite3_stmt** stmt);
    HRESULT BindParameters(sqlite3_stmt* stmt, const CParameters& parameters);
    HRESULT Step(sqlite3_stmt* stmt, bool& row);
    HRESULT Fail(HRESULT hr, const std::string& description);
    HRESULT FailSQLite(int code);
    HRESULT RunProcedure(const zrl::db::SqlTranslation& call, const CParameters* parameters, DBROWCOUNT* rowsAffected);
    HRESULT Run(sqlite3_stmt* stmt, DBROWCOUNT* rowsAffected);

    sqlite3* m_db = nullptr;
    std::string m_file;
    std::string m_provider;
    sqlite3_stmt* m_stmt = nullptr;
    bool m_rowPending = false;  // the first row was fetched by Open and not yet handed out
    bool m_onRow = false;
    bool m_atEnd = false;
    CAccessor m_accessor;
    bool m_bound = false;
    CDBErrorInfo m_errors;
};

namespace zrl::db {

// Creates a new database file from a schema script (the schema's own SQL, several statements).
// The file must not exist.
HRESULT CreateDatabaseFromScript(const std::filesystem::path& file, std::string_view script, CDBErrorInfo& errors);
// A consistent copy of a database file, live or not, through SQLite (never a file copy).
HRESULT CopyDatabase(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CDBErrorInfo& errors);
// Compacts a database file in place: VACUUM INTO a temporary file beside it, then rename.
// The caller's own connections to the file must be closed first.
HRESULT CompactDatabase(const std::filesystem::path& file, CDBErrorInfo& errors);

} // namespace zrl::db
