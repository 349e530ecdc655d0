/*
 * Carries out a session's work on the one backend connection it owns, which Open obtains by asking
 * the data source's connection for another like itself. Transaction and schema calls go straight
 * to that connection; SQL text from Execute, InsertRow and GetProcedureNames runs through a
 * CCommand whose error records are copied back when it fails. Whether a transaction is open is not
 * stored here but asked of the connection, and the transaction methods rely on that answer before
 * they act.
 */
#include "platform/db/session.h"

#include "platform/db/backend.h"
#include "platform/db/command.h"
#include "platform/db/data_source.h"
#include "platform/db/dialect.h"
#include "platform/db/postgres_backend.h"
#include "platform/db/provider_names.h"

#include <cstring>
#include <utility>

using zrl::db::Fail;

// Defined here because the header merely forward-declares IConnection, and unique_ptr needs the
// complete type wherever it may have to destroy the connection.
CSession::CSession() = default;

CSession::CSession(CSession&& other) noexcept
{
    *this = std::move(other);
}

CSession& CSession::operator=(CSession&& other) noexcept
{
    if (this != &other)
    {
        // A transaction still open on this session ends before the other's connection moves in.
        // The moved-from session is left without a connection, so its IsOpen answers false.
        Close();
        m_connection = std::move(other.m_connection);
        m_file = std::move(other.m_file);
        m_provider = std::move(other.m_provider);
        m_readOnly = other.m_readOnly;
        m_errors = std::move(other.m_errors);
    }
    return *this;
}

CSession::~CSession()
{
    Close();
}

void CSession::Close()
{
    // The connection rolls back what is still open when it closes.
    m_connection.reset();
}

HRESULT CSession::Open(const CDataSource& dataSource)
{
    Close();
    m_errors.Clear();
    if (!dataSource.IsOpen())
        return Fail(m_errors, E_UNEXPECTED, zrl::db::kProviderName, "CSession::Open", "The data source is not open.");
    // The names are taken before Reopen, so that its error records, and later calls on a session
    // that failed to open, name this source. The check above passes kProviderName because
    // m_provider may still be empty or belong to an earlier source.
    m_file = dataSource.m_connection->DisplayName();
    m_provider = dataSource.m_provider;
    m_readOnly = dataSource.m_readOnly;
    return dataSource.m_connection->Reopen(m_connection, m_errors, {m_provider, "CSession::Open"});
}

// The backend is asked each time, so a transaction that SQL text or the engine itself has ended is
// not reported as open.
bool CSession::InTransaction() const noexcept
{
    return m_connection != nullptr && m_connection->InTransaction();
}

// The isolation level is accepted but has no effect. A session that may write asks the backend for
// a writing transaction, a read-only one for a reading transaction.
HRESULT CSession::StartTransaction(ISOLEVEL)
{
    m_errors.Clear();
    const char* source = "CSession::StartTransaction";
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, m_provider, source, "The session is not open.");
    if (InTransaction())
        return Fail(m_errors, XACT_E_XTIONEXISTS, m_provider, source,
                    "Database '" + m_file + "': a transaction is already open on this session.");
    return m_connection->Begin(!m_readOnly, m_errors, {m_provider, source});
}

HRESULT CSession::Commit(bool retaining)
{
    m_errors.Clear();
    const char* source = "CSession::Commit";
    if (!InTransaction())
        return Fail(m_errors, XACT_E_NOTRANSACTION, m_provider, source,
                    "Database '" + m_file + "': no transaction is open.");
    const HRESULT hr = m_connection->Commit(m_errors, {m_provider, source});
    if (FAILED(hr))
        return hr;
    // With retaining, the result is that of the new StartTransaction: a failure from here means
    // the work is already committed but no next transaction is open.
    return retaining ? StartTransaction() : S_OK;
}

HRESULT CSession::Abort(bool retaining)
{
    m_errors.Clear();
    const char* source = "CSession::Abort";
    if (!InTransaction())
        return Fail(m_errors, XACT_E_NOTRANSACTION, m_provider, source,
                    "Database '" + m_file + "': no transaction is open.");
    const HRESULT hr = m_connection->Rollback(m_errors, {m_provider, source});
    if (FAILED(hr))
        return hr;
    return retaining ? StartTransaction() : S_OK;
}

HRESULT CSession::GetColumns(std::string_view table, std::vector<CColumnInfo>& columns)
{
    columns.clear();
    m_errors.Clear();
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, m_provider, "CCommand",
                    "Database '" + m_file + "': the session is not open.");
    return m_connection->GetColumns(table, columns, m_errors, {m_provider, "CCommand"});
}

HRESULT CSession::GetTableNames(std::vector<std::string>& tables)
{
    tables.clear();
    m_errors.Clear();
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, m_provider, "CCommand",
                    "Database '" + m_file + "': the session is not open.");
    return m_connection->GetTableNames(tables, m_errors, {m_provider, "CCommand"});
}

HRESULT CSession::GetProcedureNames(std::vector<std::string>& procedures)
{
    procedures.clear();
    m_errors.Clear();
    std::vector<CColumnInfo> columns;
    // A database without the ZrlProcedures table is no error: GetColumns then answers S_OK with no
    // columns, and the list of names stays empty.
    HRESULT hr = GetColumns("ZrlProcedures", columns);
    if (FAILED(hr) || columns.empty())
        return hr;
    CCommand cmd;
    hr = cmd.Open(*this, "SELECT Name FROM ZrlProcedures ORDER BY Name");
    while (SUCCEEDED(hr) && (hr = cmd.MoveNext()) == S_OK)
        procedures.push_back(cmd.GetValue(1).AsText());
    if (FAILED(hr))
        m_errors = cmd.GetErrorInfo();
    // The loop also ends on a success code other than S_OK, when the rows run out; callers get
    // plain S_OK for that.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CSession::Execute(std::string_view sql, const CParameters* parameters, DBROWCOUNT* rowsAffected)
{
    CCommand cmd;
    const HRESULT hr = cmd.Open(*this, sql, parameters, rowsAffected);
    // The records live in the command, which is destroyed on return, so they are copied out on
    // success as well as on failure, replacing what an earlier call left.
    m_errors = cmd.GetErrorInfo();
    return hr;
}

// Builds the INSERT from the table's real columns and passes values as parameters. With bindings
// for columns 1, 3 and 4 where 3 has status DBSTATUS_S_IGNORE, the list names columns 1 and 4, the
// markers are "?1, ?2", and two values are bound.
HRESULT CSession::InsertRow(std::string_view table, const DBBINDING* bindings, std::size_t count, const void* record)
{
    m_errors.Clear();
    const char* source = "CSession::InsertRow";
    std::vector<CColumnInfo> columns;
    HRESULT hr = GetColumns(table, columns);
    if (FAILED(hr))
        return hr;
    if (columns.empty())
        return Fail(m_errors, DB_E_NOTABLE, m_provider, source,
                    "Database '" + m_file + "': no such table: " + std::string(table));
    std::string names;
    std::string markers;
    CParameters values;
    const auto* base = static_cast<const BYTE*>(record);
    for (std::size_t i = 0; i < count; ++i)
    {
        DBBINDING b = bindings[i];
        // Ordinals count from 1, so 0 is refused too; it would index before the first column
        // below.
        if (b.iOrdinal == 0 || b.iOrdinal > columns.size())
            return Fail(m_errors, DB_E_BADBINDINFO, m_provider, source,
                        "Database '" + m_file + "': table " + columns.front().tableName + " has no column " +
                            std::to_string(b.iOrdinal) + ".");
        if (b.dwPart & DBPART_STATUS)
        {
            DBSTATUS status = 0;
            // Copied bytewise because the record's layout need not align the status field.
            std::memcpy(&status, base + b.obStatus, sizeof status);
            if (status == DBSTATUS_S_IGNORE || status == DBSTATUS_S_DEFAULT)
                continue;
        }
        const std::string column = zrl::db::QuoteIdentifier(columns[b.iOrdinal - 1].columnName);
        if (column.empty())
            return Fail(m_errors, DB_E_BADBINDINFO, m_provider, source,
                        "Database '" + m_file + "': unusable column name.");
        const std::size_t position = values.Count() + 1;
        // SetFromBindings files the value under the binding's ordinal, so the local copy is
        // renumbered from the table's column to the next free parameter. Skipped bindings take no
        // number, which keeps the positions without gaps.
        b.iOrdinal = position;
        hr = values.SetFromBindings(&b, 1, record);
        if (FAILED(hr))
            return Fail(m_errors, hr, m_provider, source,
                        "Database '" + m_file + "': the value for column " +
                            columns[bindings[i].iOrdinal - 1].columnName + " cannot be read from its binding.");
        names += (names.empty() ? "" : ", ") + column;
        markers += (markers.empty() ? "?" : ", ?") + std::to_string(position);
    }
    const std::string target = zrl::db::QuoteIdentifier(columns.front().tableName);
    // When no column is left, because count is 0 or every binding was skipped, an empty column
    // list would not be valid SQL, so the row is made from defaults.
    const std::string sql = names.empty() ? "INSERT INTO " + target + " DEFAULT VALUES"
                                          : "INSERT INTO " + target + " (" + names + ") VALUES (" + markers + ")";
    return Execute(sql, &values);
}

LONGLONG CSession::GetLastInsertRowId() const noexcept
{
    return m_connection != nullptr ? m_connection->LastInsertId() : 0;
}

// Without a connection the answer is SQLite, so it does not tell whether the session is open.
zrl::db::BackendKind CSession::GetBackendKind() const noexcept
{
    return m_connection != nullptr ? m_connection->Kind() : zrl::db::BackendKind::SQLite;
}

HRESULT CSession::PrepareSchemaNames()
{
    m_errors.Clear();
    const char* source = "CSession::PrepareSchemaNames";
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, m_provider, source, "The session is not open.");
    if (m_connection->Kind() != zrl::db::BackendKind::PostgreSQL)
        return S_OK;
    return zrl::db::PreparePostgresDatabase(*m_connection, m_errors, {m_provider, source});
}

HRESULT CSession::ExecuteScript(std::string_view script)
{
    m_errors.Clear();
    const char* source = "CSession::ExecuteScript";
    if (!m_connection)
        return Fail(m_errors, E_UNEXPECTED, m_provider, source, "The session is not open.");
    if (m_connection->Kind() != zrl::db::BackendKind::PostgreSQL)
        return Fail(m_errors, DB_E_NOTSUPPORTED, m_provider, source,
                    "Database '" + m_file + "' is a file; it is made from its script when it is created.");
    std::vector<std::string> statements;
    std::string error;
    // The whole script is translated before the transaction starts, so one that cannot be read
    // leaves the database untouched.
    if (FAILED(zrl::db::TranslateScript(script, zrl::db::SqlDialect::PostgreSQL, statements, error)))
        return Fail(m_errors, DB_E_ERRORSINCOMMAND, m_provider, source,
                    "The schema script cannot be read: " + error + ".");
    const zrl::db::FailureContext where{m_provider, source};
    HRESULT hr = StartTransaction();
    if (SUCCEEDED(hr))
        hr = zrl::db::PreparePostgresDatabase(*m_connection, m_errors, where);
    for (std::size_t i = 0; SUCCEEDED(hr) && i < statements.size(); ++i)
    {
        std::unique_ptr<zrl::db::IRowset> none;
        hr = m_connection->Execute(statements[i], CParameters{}, none, nullptr, m_errors, where);
    }
    if (FAILED(hr))
    {
        // Abort clears m_errors and may record a failure of its own. The records that explain the
        // failed statement are kept aside and put back, for the session and for the thread.
        const CDBErrorInfo errors = m_errors;
        if (InTransaction())
            Abort();
        m_errors = errors;
        SetDBErrorInfo(m_errors);
        return hr;
    }
    return Commit();
}
