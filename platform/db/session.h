// A session: a connection of its own to a data source, with local transactions and schema
// information.
#pragma once

#include "platform/com/types.h"
#include "platform/db/column_info.h"
#include "platform/db/errors.h"
#include "platform/db/oledb.h"
#include "platform/db/value.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CDataSource;

namespace zrl::db {
class IConnection;
enum class BackendKind;
} // namespace zrl::db

class CSession
{
public:
    CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    CSession(CSession&& other) noexcept;
    CSession& operator=(CSession&& other) noexcept;
    ~CSession();

    HRESULT Open(const CDataSource& dataSource);
    void Close();
    bool IsOpen() const noexcept { return m_connection != nullptr; }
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

    zrl::db::BackendKind GetBackendKind() const noexcept;
    // On a database server: makes the types and the collation that translated schemas use (the
    // domains zrl_bit and zrl_datetime, the collation zrl_nocase). A database file needs none.
    HRESULT PrepareSchemaNames();
    // Runs a script in the file database's SQL (the schema script, or rows) on a database server,
    // translated by zrl::db::TranslateScript, all in one transaction, after PrepareSchemaNames. A
    // database file is made by zrl::db::CreateDatabaseFromScript instead: here it answers
    // DB_E_NOTSUPPORTED.
    HRESULT ExecuteScript(std::string_view script);

    const CDBErrorInfo& GetErrorInfo() const noexcept { return m_errors; }
    const std::string& GetFileName() const noexcept { return m_file; }
    const std::string& GetProviderName() const noexcept { return m_provider; }

private:
    friend class CCommand;
    std::unique_ptr<zrl::db::IConnection> m_connection;
    std::string m_file;
    std::string m_provider;
    bool m_readOnly = false;
    CDBErrorInfo m_errors;
};
