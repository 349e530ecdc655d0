/*
 * Runs a piece of SQL text on a session's connection and hands its rows to the caller. Open
 * translates the text for the connection's dialect, then takes one of three paths: a stored
 * procedure looked up in ZrlProcedures, several statements inside one group, or a single
 * statement. Run executes the resulting text and leaves any rowset in m_rows. MoveNext steps that
 * rowset and, once Bind has accepted an accessor, fills the caller's record through GetData. The
 * connection is a raw pointer borrowed from the session, so it has to outlive the command's use of
 * it.
 */
#include "platform/db/command.h"

#include "platform/db/backend.h"
#include "platform/db/column_binding.h"
#include "platform/db/dialect.h"
#include "platform/db/provider_names.h"
#include "platform/db/session.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>

namespace {

// The target is a byte offset inside a caller's record and may not be aligned for T, hence memcpy
// rather than a cast pointer. T decides how many bytes are written, so callers pass exactly the
// type the record expects.
template <class T>
void Store(BYTE* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Commands repeat their texts (one child query per level of a tree), so each thread keeps the
// translations it made; a bounded table, emptied when full.
HRESULT TranslateOnce(std::string_view sql, zrl::db::SqlTranslation& out, std::string& error,
                      zrl::db::SqlDialect dialect)
{
    // Failures are kept as well, with their code and text, so a text that cannot be translated
    // gets the same answer again without another attempt.
    struct Entry
    {
        HRESULT hr;
        zrl::db::SqlTranslation translation;
        std::string error;
    };
    // One table per dialect, because the same text may translate differently in each. Being
    // thread_local, they need no lock.
    thread_local std::unordered_map<std::string, Entry> cache[2];
    auto& table = cache[dialect == zrl::db::SqlDialect::PostgreSQL ? 1 : 0];
    const std::string key(sql);
    if (const auto it = table.find(key); it != table.end())
    {
        out = it->second.translation;
        error = it->second.error;
        return it->second.hr;
    }
    const HRESULT hr = zrl::db::Translate(sql, out, error, dialect);
    // Emptied before the insert, so a table never holds more than 256 entries: the 257th distinct
    // text clears it and is then stored alone.
    if (table.size() >= 256)
        table.clear();
    table.emplace(key, Entry{hr, out, error});
    return hr;
}

} // namespace

// Constructor and destructor are defined here, where IRowset is a complete type; the header only
// declares it, and unique_ptr needs the full type to destroy m_rows.
CCommand::CCommand() = default;

CCommand::~CCommand()
{
    Close();
}

// Leaves m_errors, m_connection, m_file and m_provider alone, so Open can call it between
// statements and still report a failure from Run. The binding is dropped too, so a record has to
// be bound again after each Open.
void CCommand::Close()
{
    m_rows.reset();
    m_onRow = false;
    m_atEnd = false;
    m_bound = false;
    m_accessor = CAccessor();
}

// Uses m_provider and m_file, which is why Open sets both before its first check that can fail.
HRESULT CCommand::Fail(HRESULT hr, const std::string& description)
{
    return zrl::db::Fail(m_errors, hr, m_provider, "CCommand", "Database '" + m_file + "': " + description);
}

// Resets m_atEnd only; m_onRow is already false because Open calls Close before any path that
// leads here.
HRESULT CCommand::Run(const std::string& sql, const CParameters& parameters, DBROWCOUNT* rowsAffected)
{
    const HRESULT hr = m_connection->Execute(sql, parameters, m_rows, rowsAffected, m_errors, {m_provider, "CCommand"});
    m_atEnd = false;
    return hr;
}

HRESULT CCommand::Open(CSession& session, std::string_view sql, const CParameters* parameters, DBROWCOUNT* rowsAffected)
{
    // Releases the old rowset before m_connection is replaced, so a command can be reopened on
    // another session and a failed Open leaves no earlier rows behind.
    Close();
    m_errors.Clear();
    m_connection = session.m_connection.get();
    m_file = session.m_file;
    m_provider = session.m_provider.empty() ? zrl::db::kProviderName : session.m_provider;
    // Zeroed ahead of the early returns below, so they do not leave the caller with an old count.
    if (rowsAffected != nullptr)
        *rowsAffected = 0;
    if (m_connection == nullptr)
        return Fail(E_UNEXPECTED, "the session is not open.");

    zrl::db::SqlTranslation translation;
    std::string error;
    const zrl::db::SqlDialect dialect = m_connection->Kind() == zrl::db::BackendKind::PostgreSQL
                                            ? zrl::db::SqlDialect::PostgreSQL
                                            : zrl::db::SqlDialect::SQLite;
    HRESULT hr = TranslateOnce(sql, translation, error, dialect);
    if (FAILED(hr))
        return Fail(hr, error + ".");
    // A procedure name marks the text as a call; the list of statements is not looked at in that
    // case.
    if (!translation.procedure.empty())
        return RunProcedure(translation, parameters, rowsAffected);

    static const CParameters kNone;
    const CParameters& values = parameters != nullptr ? *parameters : kNone;
    if (translation.statements.size() > 1)
    {
        // Each statement below runs with kNone, so supplied values would reach none of them. An
        // empty list is accepted like a null one.
        if (values.Count() > 0)
            return Fail(E_INVALIDARG, "parameters for a command that runs as several statements.");
        // The statements of one command stand or fall together.
        const zrl::db::FailureContext where{m_provider, "CCommand"};
        hr = m_connection->BeginGroup(m_errors, where);
        if (FAILED(hr))
            return hr;
        DBROWCOUNT total = 0;
        for (const std::string& text : translation.statements)
        {
            DBROWCOUNT rows = 0;
            hr = Run(text, kNone, &rows);
            // Releases any rowset before the next statement or the end of the group, so a command
            // of several statements finishes without rows to read. It comes before the failure
            // check so that a rollback does not meet an open rowset either.
            Close();
            if (FAILED(hr))
            {
                // EndGroup reports into m_errors as well, so the statement's own failure is saved
                // first, then restored and published again as the error the caller sees.
                const CDBErrorInfo errors = m_errors;
                m_connection->EndGroup(false, m_errors, where);
                m_errors = errors;
                SetDBErrorInfo(m_errors);
                return hr;
            }
            // A count of zero or less adds nothing: counts of 3, -1 and 2 give a total of 5.
            total += rows > 0 ? rows : 0;
        }
        hr = m_connection->EndGroup(true, m_errors, where);
        if (FAILED(hr))
            return hr;
        // Written only once the group has ended well; until then the counts stay in locals and the
        // caller's value remains 0.
        if (rowsAffected != nullptr)
            *rowsAffected = total;
        return S_OK;
    }
    return Run(translation.statements.front(), values, rowsAffected);
}

// Finds the body by name, checks the number of arguments, then runs the body with the call's
// argument i as its parameter i + 1. For a call with the literal 5 and then the caller's parameter
// 2, the body sees 5 as its first parameter and the caller's second value as its second.
HRESULT CCommand::RunProcedure(const zrl::db::SqlTranslation& call, const CParameters* parameters,
                               DBROWCOUNT* rowsAffected)
{
    std::unique_ptr<zrl::db::IRowset> lookup;
    CDBErrorInfo ignored;
    const zrl::db::FailureContext where{m_provider, "CCommand"};
    const bool postgres = m_connection->Kind() == zrl::db::BackendKind::PostgreSQL;
    // Errors of the lookup go to a local that is dropped, and the caller gets DB_E_NOTABLE with
    // the procedure's name instead of a message about a table it never mentioned.
    HRESULT hr =
        m_connection->Execute(postgres ? "SELECT Body, ParameterCount FROM ZrlProcedures WHERE lower(Name) = lower($1)"
                                       : "SELECT Body, ParameterCount FROM ZrlProcedures WHERE Name = ?1",
                              CParameters{CDBValue::Text(call.procedure)}, lookup, nullptr, ignored, where);
    if (FAILED(hr))
        return Fail(DB_E_NOTABLE, "no stored procedure " + call.procedure + " (the database has no procedures).");
    bool row = false;
    hr = lookup->Next(row, m_errors, where);
    if (FAILED(hr))
        return hr;
    if (!row)
        return Fail(DB_E_NOTABLE, "no stored procedure " + call.procedure + ".");
    // Body and count are taken before the lookup is released, and it is released before the body
    // runs, so its statement is not left open on the connection meanwhile.
    const std::string body(lookup->Text(0));
    // A negative stored count turns into a huge unsigned number and so fails the comparison below.
    const auto expected = static_cast<std::size_t>(lookup->Integer(1));
    lookup.reset();
    if (expected != call.arguments.size())
        return Fail(DB_E_ERRORSINCOMMAND, "procedure " + call.procedure + " takes " + std::to_string(expected) +
                                              " arguments, not " + std::to_string(call.arguments.size()) + ".");
    CParameters values;
    for (std::size_t i = 0; i < call.arguments.size(); ++i)
    {
        const zrl::db::ProcedureArgument& a = call.arguments[i];
        if (!a.isParameter)
        {
            values.Set(i + 1, a.value);
            continue;
        }
        // Ordinals count from 1. With two values supplied, 1 and 2 pass while 0 and 3 are refused.
        if (parameters == nullptr || a.parameterOrdinal == 0 || a.parameterOrdinal > parameters->Count())
            return Fail(DB_E_PARAMNOTOPTIONAL, "no value for parameter " + std::to_string(a.parameterOrdinal) + ".");
        values.Set(i + 1, parameters->Get(a.parameterOrdinal));
    }
    // A procedure's body is kept in the file database's SQL, which a server's dialect translates.
    if (postgres)
    {
        const std::string translated = zrl::db::TranslateStatement(body, zrl::db::SqlDialect::PostgreSQL);
        // An empty result is how a body that cannot be translated shows itself here.
        if (translated.empty())
            return Fail(DB_E_ERRORSINCOMMAND, "procedure " + call.procedure + " cannot be translated.");
        return Run(translated, values, rowsAffected);
    }
    return Run(body, values, rowsAffected);
}

// Checks every binding before storing anything, so a refused accessor leaves the previous binding
// in force.
HRESULT CCommand::Bind(const CAccessor& accessor)
{
    if (m_rows == nullptr)
        return Fail(E_UNEXPECTED, "no rowset to bind.");
    const auto columns = static_cast<DBORDINAL>(m_rows->ColumnCount());
    for (std::size_t i = 0; i < accessor.Count(); ++i)
    {
        const DBBINDING& b = accessor.Bindings()[i];
        if (b.iOrdinal == 0 || b.iOrdinal > columns)
            return Fail(DB_E_BADBINDINFO, "binding " + std::to_string(i + 1) + " names column " +
                                              std::to_string(b.iOrdinal) + " of " + std::to_string(columns) + ".");
        // A binding has to ask for the value or the status; one that asks for the length alone is
        // refused.
        if (!zrl::db::IsSupportedBindingType(b.wType) || !(b.dwPart & (DBPART_VALUE | DBPART_STATUS)))
            return Fail(DB_E_BADBINDINFO, "binding " + std::to_string(i + 1) + " has an unsupported type or parts.");
    }
    if (accessor.Record() == nullptr && accessor.Count() > 0)
        return Fail(E_INVALIDARG, "the accessor has no record.");
    m_accessor = accessor;
    m_bound = true;
    return S_OK;
}

// Moves forward only. After the end, m_atEnd answers without asking the rowset again; after a
// failure it stays false, so another call does ask again.
HRESULT CCommand::MoveNext()
{
    if (m_rows == nullptr)
        return Fail(E_UNEXPECTED, "no rowset is open.");
    if (m_atEnd)
        return DB_S_ENDOFROWSET;
    bool row = false;
    const HRESULT hr = m_rows->Next(row, m_errors, {m_provider, "CCommand"});
    if (FAILED(hr))
    {
        m_onRow = false;
        return hr;
    }
    if (!row)
    {
        m_onRow = false;
        m_atEnd = true;
        return DB_S_ENDOFROWSET;
    }
    // Set before GetData, which refuses to work without a current row. The row stays current even
    // if a column fails, so GetValue can still read it.
    m_onRow = true;
    return m_bound ? GetData(m_accessor) : S_OK;
}

// Treats each column on its own: a failure marks that column's status and the rest are still
// delivered. With three bindings, one failure gives DB_S_ERRORSOCCURRED and three give
// DB_E_ERRORSOCCURRED; a count of zero gives S_OK.
HRESULT CCommand::GetData(const DBBINDING* bindings, std::size_t count, void* record)
{
    if (!m_onRow)
        return Fail(DB_E_BADROWHANDLE, "no current row.");
    auto* base = static_cast<BYTE*>(record);
    const int columns = m_rows->ColumnCount();
    std::size_t failed = 0;
    std::string firstFailure;
    for (std::size_t i = 0; i < count; ++i)
    {
        const DBBINDING& b = bindings[i];
        DBSTATUS status = DBSTATUS_S_OK;
        DBLENGTH length = 0;
        const bool hasValue = (b.dwPart & DBPART_VALUE) != 0;
        BYTE* value = base + b.obValue;
        // Bindings can come straight from a caller without passing through Bind, so ordinal and
        // type are tested again here before the column is read.
        if (b.iOrdinal == 0 || b.iOrdinal > static_cast<DBORDINAL>(columns) ||
            !zrl::db::IsSupportedBindingType(b.wType))
        {
            status = DBSTATUS_E_BADACCESSOR;
        }
        else
        {
            const int col = static_cast<int>(b.iOrdinal - 1);
            const zrl::db::ColumnKind kind = m_rows->Kind(col);
            if (kind == zrl::db::ColumnKind::Null)
            {
                // Without a status to say NULL the value reads as cleared: 0 or the empty text.
                if (hasValue)
                {
                    // FixedSize is 0 for types of variable length; those get at most two cleared
                    // bytes, and only one when cbMaxLen is 1, so a short buffer is not overrun.
                    const std::size_t fixed = zrl::db::FixedSize(b.wType);
                    const std::size_t size = fixed != 0 ? fixed : std::min<DBLENGTH>(b.cbMaxLen, 2);
                    std::memset(value, 0, size);
                }
                status = (b.dwPart & DBPART_STATUS) ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
            }
            else if (hasValue && kind == zrl::db::ColumnKind::Integer && b.wType == DBTYPE_I4)
            {
                // The most common column of a row layout, delivered without the general conversion.
                const LONGLONG v = m_rows->Integer(col);
                length = sizeof(LONG);
                // 2147483647 is stored, while 2147483648 sets the overflow status and leaves the
                // record's value untouched.
                if (v < std::numeric_limits<LONG>::min() || v > std::numeric_limits<LONG>::max())
                    status = DBSTATUS_E_DATAOVERFLOW;
                else
                    Store(value, static_cast<LONG>(v));
            }
            else if (hasValue)
            {
                status = zrl::db::FetchColumn(*m_rows, col, kind, b, value, length);
            }
        }
        const bool error = status != DBSTATUS_S_OK && status != DBSTATUS_S_ISNULL && status != DBSTATUS_S_TRUNCATED;
        // The count rises only for real errors, and the post-increment makes the test true just
        // for the first, whose text is the one reported.
        if (error && failed++ == 0)
            firstFailure = "column " + std::to_string(b.iOrdinal) + " cannot be delivered as type " +
                           std::to_string(b.wType) + " (status " + std::to_string(status) + ").";
        if (b.dwPart & DBPART_STATUS)
            Store(base + b.obStatus, status);
        if (b.dwPart & DBPART_LENGTH)
            Store(base + b.obLength, length);
    }
    if (failed == 0)
        return S_OK;
    // Partial success goes through Fail as well, so the error info names the first bad column
    // although the code is not a failure.
    return Fail(failed == count ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED, firstFailure);
}

// m_onRow is set only by MoveNext with a rowset open, and Close clears both, so m_rows is not null
// once the first test passes.
CDBValue CCommand::GetValue(DBORDINAL ordinal) const
{
    if (!m_onRow || ordinal == 0 || ordinal > static_cast<DBORDINAL>(m_rows->ColumnCount()))
        return CDBValue();
    const int col = static_cast<int>(ordinal - 1);
    switch (m_rows->Kind(col))
    {
    case zrl::db::ColumnKind::Integer:
        return CDBValue::Integer(m_rows->Integer(col));
    case zrl::db::ColumnKind::Real:
        return CDBValue::Real(m_rows->Real(col));
    case zrl::db::ColumnKind::Text:
        return CDBValue::Text(std::string(m_rows->Text(col)));
    case zrl::db::ColumnKind::Blob: {
        const std::basic_string_view<BYTE> blob = m_rows->Blob(col);
        return CDBValue::Blob(CDBValue::Bytes(blob.begin(), blob.end()));
    }
    default:
        return CDBValue();
    }
}

DBORDINAL CCommand::GetColumnCount() const noexcept
{
    return m_rows != nullptr ? static_cast<DBORDINAL>(m_rows->ColumnCount()) : 0;
}

// Needs a rowset but no current row, so names can be read before the first MoveNext.
std::string CCommand::GetColumnName(DBORDINAL ordinal) const
{
    if (m_rows == nullptr || ordinal == 0 || ordinal > GetColumnCount())
        return {};
    return m_rows->ColumnName(static_cast<int>(ordinal - 1));
}
