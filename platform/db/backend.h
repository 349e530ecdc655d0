// What a database engine behind CDataSource, CSession and CCommand has to do. The classes above it
// own the OLE DB rules (bindings, statuses, transactions' answers, error records); a backend only
// connects, runs statements in its own SQL and hands out typed column values.
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct CColumnInfo;

namespace zrl::db {

enum class BackendKind
{
    SQLite,
    PostgreSQL,
};

enum class ColumnKind
{
    Null,
    Integer,
    Real,
    Text,
    Blob,
};

// Where a failure is reported: the provider name and the operation that failed.
struct FailureContext
{
    const std::string& provider;
    const char* source;
};

// The rows of one statement, read forward once. Column indexes count from 0.
class IRowset
{
public:
    virtual ~IRowset() = default;
    virtual int ColumnCount() const noexcept = 0;
    virtual std::string ColumnName(int col) const = 0;
    // Moves to the next row: `row` false after the last. A failure is recorded in `errors`.
    virtual HRESULT Next(bool& row, CDBErrorInfo& errors, const FailureContext& where) = 0;

    virtual ColumnKind Kind(int col) const = 0;
    virtual LONGLONG Integer(int col) const = 0;
    virtual double Real(int col) const = 0;
    virtual std::string_view Text(int col) const = 0;
    virtual std::u16string_view Text16(int col) = 0;
    virtual std::basic_string_view<BYTE> Blob(int col) const = 0;
};

// One connection to the database. Used by one thread at a time.
class IConnection
{
public:
    virtual ~IConnection() = default;

    virtual BackendKind Kind() const noexcept = 0;
    // How the database is named in error texts: a file path, or a connection without its password.
    virtual const std::string& DisplayName() const noexcept = 0;

    // Another connection to the same database with the same settings (a session's own).
    virtual HRESULT Reopen(std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where) = 0;

    // Runs one statement of the backend's SQL with its parameters (from 1). A statement that
    // returns rows answers a rowset before its first row; any other reports the rows it changed.
    virtual HRESULT Execute(const std::string& sql, const CParameters& parameters, std::unique_ptr<IRowset>& rows,
                            DBROWCOUNT* rowsAffected, CDBErrorInfo& errors, const FailureContext& where) = 0;

    // Several statements that stand or fall together, inside or outside a transaction.
    virtual HRESULT BeginGroup(CDBErrorInfo& errors, const FailureContext& where) = 0;
    virtual HRESULT EndGroup(bool commit, CDBErrorInfo& errors, const FailureContext& where) = 0;

    virtual HRESULT Begin(bool write, CDBErrorInfo& errors, const FailureContext& where) = 0;
    virtual HRESULT Commit(CDBErrorInfo& errors, const FailureContext& where) = 0;
    virtual HRESULT Rollback(CDBErrorInfo& errors, const FailureContext& where) = 0;
    virtual bool InTransaction() const noexcept = 0;
    virtual LONGLONG LastInsertId() const noexcept = 0;

    // The table found without regard to case, and its columns in order; none for an unknown table.
    virtual HRESULT GetColumns(std::string_view table, std::vector<CColumnInfo>& columns, CDBErrorInfo& errors,
                               const FailureContext& where) = 0;
    virtual HRESULT GetTableNames(std::vector<std::string>& tables, CDBErrorInfo& errors,
                                  const FailureContext& where) = 0;

    // Copies of the database as files, where the engine keeps one.
    virtual HRESULT BackupTo(const std::filesystem::path& destination, CDBErrorInfo& errors,
                             const FailureContext& where) = 0;
    virtual HRESULT CompactInto(const std::filesystem::path& destination, CDBErrorInfo& errors,
                                const FailureContext& where) = 0;
};

} // namespace zrl::db
