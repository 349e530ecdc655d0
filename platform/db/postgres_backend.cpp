/*
 * Runs the database interface over libpq: connection properties become keywords, a PGconn is
 * opened or reused, and statements are executed whose rows may still be arriving while the caller
 * reads them. An open first asks a process-wide pool for an idle connection with the same
 * settings, and a destroyed connection is offered back to it. The PGconn is shared with at most
 * one streaming rowset, so the connection settles that rowset before it sends anything else.
 * Inside a caller's transaction a statement runs to its end under a savepoint, so that a failure
 * undoes that statement alone. Schema queries use the same Execute and translate PostgreSQL's
 * types and defaults into the file database's names.
 */
#include "platform/db/postgres_backend.h"

#include "platform/db/column_info.h"
#include "platform/db/postgres_rows.h"
#include "platform/db/text.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zrl::db {

namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A column's binding type from its PostgreSQL type; the domains stand for Jet's BIT and DATETIME.
DBTYPE TypeFromPostgres(const std::string& dataType, const std::string& domain)
{
    // The domains are tested before the data type because the type reported beside them is their
    // base type: zrl_bit would otherwise answer as smallint (DBTYPE_I2) and zrl_datetime as double
    // precision (DBTYPE_R8).
    if (domain == "zrl_bit")
        return DBTYPE_BOOL;
    if (domain == "zrl_datetime")
        return DBTYPE_DATE;
    if (dataType == "integer")
        return DBTYPE_I4;
    if (dataType == "smallint")
        return DBTYPE_I2;
    if (dataType == "bigint")
        return DBTYPE_I8;
    if (dataType == "boolean")
        return DBTYPE_BOOL;
    if (dataType == "real")
        return DBTYPE_R4;
    if (dataType == "double precision" || dataType == "numeric")
        return DBTYPE_R8;
    if (dataType == "bytea")
        return DBTYPE_BYTES;
    // A prefix test, since format_type spells the type out as "timestamp without time zone" or
    // "timestamp with time zone".
    if (dataType.rfind("timestamp", 0) == 0 || dataType == "date")
        return DBTYPE_DATE;
    return DBTYPE_WSTR;
}

// The declared type in the names the SQLite schema uses, so that structure checks read the same.
std::string DeclaredFromPostgres(DBTYPE type, const std::string& dataType, DBLENGTH maxLength)
{
    switch (type)
    {
    case DBTYPE_BOOL:
        return "BIT";
    case DBTYPE_DATE:
        return "DATETIME";
    case DBTYPE_I4:
        return "INTEGER";
    case DBTYPE_I2:
        return "SMALLINT";
    case DBTYPE_I8:
        return "BIGINT";
    case DBTYPE_R4:
        return "REAL";
    case DBTYPE_R8:
        return "DOUBLE";
    case DBTYPE_BYTES:
        return "BLOB";
    default:
        // With a length of 50 this gives "TEXT(50)"; a length of 0 means that the catalog gave
        // none, so "text" becomes "TEXT" and any other type, such as "uuid", keeps its PostgreSQL
        // name.
        return maxLength > 0 ? "TEXT(" + std::to_string(maxLength) + ")" : dataType == "text" ? "TEXT" : dataType;
    }
}

// "'-1'::integer" -> "-1", "''::character varying" -> "''": the default as the schema wrote it.
std::string DefaultFromPostgres(std::string text, DBTYPE type)
{
    // Only the last cast goes, and only when no quote follows it, because a "::" with a quote
    // after it may lie inside the literal: "'a::b'::text" becomes "'a::b'", and "'a::b'" stays
    // whole.
    const std::size_t cast = text.rfind("::");
    if (cast != std::string::npos && text.find('\'', cast) == std::string::npos)
        text.erase(cast);
    // Runs after the cast is gone, so that "(-1)::smallint" is first "(-1)" and then "-1".
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = text.substr(1, text.size() - 2);
    // Everything but text and bytes counts as numeric here, BIT and DATETIME included, so
    // "'0'::smallint" ends as "0". A text default keeps its quotes, which tell an empty string
    // from no text at all.
    const bool numeric = type != DBTYPE_WSTR && type != DBTYPE_STR && type != DBTYPE_BYTES;
    if (numeric && text.size() >= 2 && text.front() == '\'' && text.back() == '\'')
        text = text.substr(1, text.size() - 2);
    return text;
}

// Connections closed in good order, kept a while for the next open with the same settings: a
// configuration load opens several sessions one after another, and a new connection (a process
// on the server, its catalog caches cold) costs more than the statements a session runs.
class CConnectionPool
{
public:
    // The limit is for the whole pool and not for each key: a fifth connection pushes out the
    // oldest one, whatever its settings.
    static constexpr std::size_t kMaxIdle = 4;
    // Age is looked at only in Take. No timer runs, so an idle connection can stay open longer
    // than this until the next open.
    static constexpr auto kMaxIdleTime = std::chrono::seconds(60);

    static CConnectionPool& Instance()
    {
        static CConnectionPool pool;
        return pool;
    }
    // False once the process's static objects are going: a connection closed then is finished.
    static bool Open() noexcept { return s_open.load(std::memory_order_acquire); }

    ~CConnectionPool()
    {
        // Cleared before the members are destroyed, so that a connection object destroyed later in
        // the shutdown finishes its PGconn itself instead of calling Instance().
        s_open.store(false, std::memory_order_release);
        for (Idle& idle : m_idle)
            Close(idle);
    }

    // The newest idle connection with these settings that is still connected, or null.
    PGconn* Take(const std::string& key)
    {
        std::vector<Idle> stale;
        {
            // The lock covers only the list. Expired entries are moved out under it and closed
            // afterwards, since PQfinish talks to the server and would hold up other threads.
            zrl::CriticalSectionLock lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            // The partition has to be stable: m_idle is ordered from oldest to newest, and both
            // the eviction in Give and the backward search in TakeNewest rely on that order.
            const auto old = std::stable_partition(
                m_idle.begin(), m_idle.end(), [now](const Idle& idle) { return now - idle.since <= kMaxIdleTime; });
            stale.assign(old, m_idle.end());
            m_idle.erase(old, m_idle.end());
        }
        for (Idle& idle : stale)
            Close(idle);
        // TakeNewest removes what it returns, so each pass owns its connection alone and must
        // either return it or finish it; the loop ends because the list shrinks.
        while (PGconn* found = TakeNewest(key))
        {
            // An idle connection is sent nothing; anything waiting on it (the server's goodbye when
            // it shut down, or the closed socket) makes it no longer worth keeping.
            pollfd socket{PQsocket(found), POLLIN, 0};
            // With a timeout of 0 poll answers at once. Only 0, nothing to report, keeps the
            // connection; a readable or closed socket, or an error of poll itself, discards it.
            if (socket.fd >= 0 && ::poll(&socket, 1, 0) == 0)
                return found;
            PQfinish(found);
        }
        return nullptr;
    }

    // Keeps `conn` when it is connected and outside any transaction, else closes it. The oldest
    // kept connection makes room.
    void Give(std::string key, PGconn* conn)
    {
        // A connection in an open or failed transaction must not reach the next user. Closing it
        // also ends the transaction, because the server rolls back when a session goes away.
        if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE)
        {
            PQfinish(conn);
            return;
        }
        // Holds the evicted entry until the lock is released, so that closing it does not block
        // the pool.
        std::optional<Idle> oldest;
        {
            zrl::CriticalSectionLock lock(m_mutex);
            if (m_idle.size() >= kMaxIdle)
            {
                oldest = std::move(m_idle.front());
                m_idle.erase(m_idle.begin());
            }
            m_idle.push_back({std::move(key), conn, std::chrono::steady_clock::now(), ::getpid()});
        }
        if (oldest)
            Close(*oldest);
    }

private:
    // An entry owns its PGconn only by being in the list: there is no destructor, so whoever
    // removes one has to close the connection or hand it on. `owner` is the process that put it
    // there.
    struct Idle
    {
        std::string key;
        PGconn* conn;
        std::chrono::steady_clock::time_point since;
        pid_t owner;
    };

    PGconn* TakeNewest(const std::string& key)
    {
        zrl::CriticalSectionLock lock(m_mutex);
        // A forked child sees its parent's connections, which are not its to use.
        const auto it = std::find_if(m_idle.rbegin(), m_idle.rend(),
                                     [&](const Idle& idle) { return idle.key == key && idle.owner == ::getpid(); });
        if (it == m_idle.rend())
            return nullptr;
        PGconn* conn = it->conn;
        // A reverse iterator's base() is one place past its element, so the next one's base() is
        // the element itself: for the last of three entries, `it.base()` is end() and
        // `std::next(it).base()` is index 2.
        m_idle.erase(std::next(it).base());
        return conn;
    }

    // A forked child leaves its parent's connections to the parent.
    static void Close(Idle& idle)
    {
        // PQfinish in the child would send the server a goodbye over the socket it shares with the
        // parent and end the parent's session.
        if (idle.owner == ::getpid())
            PQfinish(idle.conn);
    }

    // An atomic flag has a trivial destructor, so Open() can still be asked after the pool's mutex
    // and list are gone.
    static inline std::atomic<bool> s_open{true};
    CRITICAL_SECTION m_mutex;
    std::vector<Idle> m_idle ZRL_GUARDED_BY(m_mutex);
};

// The settings that make two connections interchangeable.
std::string PoolKey(const ConnectionKeywords& keywords, bool readOnly)
{
    std::string key = readOnly ? "r" : "w";
    for (const auto& [name, value] : keywords)
    {
        // A zero byte cannot be part of a value that libpq takes as a C string, so it separates
        // settings without doubt: a dbname of "a user=b" differs from dbname "a" with user "b".
        key += '\0';
        key += name;
        key += '=';
        key += value;
    }
    return key;
}

// Owns its PGconn from construction until the destructor gives it to the pool or finishes it.
// libpq allows one thread at a time on a PGconn, and a rowset's reader thread may be using it,
// which is why Settle comes before each use.
class CPostgresConnection final : public IConnection
{
public:
    // m_display is built from m_keywords and not from the parameter, which has been moved from by
    // then; this relies on m_keywords being declared before m_display.
    CPostgresConnection(PGconn* conn, ConnectionKeywords keywords, bool readOnly)
        : m_conn(conn), m_keywords(std::move(keywords)), m_display(DescribeConnection(m_keywords)), m_readOnly(readOnly)
    {
        for (const auto& [key, value] : m_keywords)
            if (key == "password")
                m_password = value;
    }
    ~CPostgresConnection() override
    {
        // Must come first: the reader thread may still be on the connection, and an unfinished
        // statement would make Give close it. The rowset keeps its rows and can outlive this
        // object.
        Settle();
        if (CConnectionPool::Open())
            CConnectionPool::Instance().Give(PoolKey(m_keywords, m_readOnly), m_conn);
        else
            PQfinish(m_conn);
    }

    BackendKind Kind() const noexcept override { return BackendKind::PostgreSQL; }
    const std::string& DisplayName() const noexcept override { return m_display; }

    // Gives a second, independent session. This object's own PGconn is in use and so not in the
    // pool, and cannot be handed out here.
    HRESULT Reopen(std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where) override
    {
        return OpenPostgresConnection(m_keywords, m_readOnly, out, errors, where);
    }

    // Runs one statement in steps: reconnect if needed, set a savepoint inside a transaction, bind
    // and send the parameters, then let the first result decide between a rowset and a row count.
    // Once the savepoint exists, a failure of the statement leaves through Unguard, which undoes
    // it.
    HRESULT Execute(const std::string& sql, const CParameters& parameters, std::unique_ptr<IRowset>& rows,
                    DBROWCOUNT* rowsAffected, CDBErrorInfo& errors, const FailureContext& where) override
    {
        // Dropping the caller's previous rowset first lets its destructor discard the rows still
        // to come; settling it in Reconnect would store them all for nothing.
        rows.reset();
        if (HRESULT hr = Reconnect(errors, where); FAILED(hr))
            return hr;
        // A failed statement spoils PostgreSQL's whole transaction; a savepoint keeps the failure to
        // the statement, as the other backend does.
        const bool inTransaction = InTransaction();
        // Statements of a group have no savepoint of their own: BeginGroup has set one or opened a
        // transaction, and a failure is undone for the group as a whole by EndGroup.
        const bool guarded = inTransaction && !m_inGroup;
        if (guarded)
        {
            const HRESULT hr = Simple("SAVEPOINT zrl_statement", errors, where);
            if (FAILED(hr))
                return hr;
        }
        std::vector<std::string> texts(parameters.Count());
        std::vector<const char*> values(parameters.Count());
        std::vector<int> lengths(parameters.Count());
        std::vector<int> formats(parameters.Count());
        // Types and formats start at 0: the value is sent as text and the server infers its type
        // from the statement. An integer sent as "5" thus fits a smallint, a bigint or a zrl_bit
        // column alike.
        std::vector<Oid> types(parameters.Count());
        for (std::size_t i = 0; i < parameters.Count(); ++i)
        {
            // Parameters count from one, like $1 in the statement, while the vectors count from
            // zero.
            const CDBValue& v = parameters.Get(i + 1);
            if (v.IsNull())
            {
                // A null pointer is how libpq is told of an SQL NULL; an empty string has a valid
                // pointer and length 0.
                values[i] = nullptr;
                continue;
            }
            if (v.IsInteger())
                texts[i] = std::to_string(v.AsInteger());
            else if (v.IsReal())
            {
                char buffer[64];
                const double d = v.AsReal();
                // These spellings are PostgreSQL's own output forms, the same ones
                // CPostgresRows::Real recognises when the value is read back. For finite values
                // to_chars writes the shortest text that gives the same double again, whatever the
                // locale, and no terminating zero, so its end pointer sets the length.
                if (std::isnan(d))
                    texts[i] = "NaN";
                else if (std::isinf(d))
                    texts[i] = d > 0 ? "Infinity" : "-Infinity";
                else
                    texts[i].assign(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
            }
            else if (v.IsText())
                texts[i] = v.AsText();
            else
            {
                // A blob goes in binary format with its type stated, because its bytes may include
                // zeros and only a binary parameter is measured by its length.
                texts[i].assign(v.AsBlob().begin(), v.AsBlob().end());
                formats[i] = 1;
                types[i] = kPgByteaOid;
            }
            // The pointer stays valid until the send because `texts` was given its full size
            // beforehand; growing it inside the loop would move short strings and leave earlier
            // pointers dangling.
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>(texts[i].size());
        }
        // The last argument, 0, asks for results in text form, which the accessors of
        // CPostgresRows parse. When nothing could be sent there is no result, and FailResult takes
        // the connection's message.
        if (PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(parameters.Count()), types.data(), values.data(),
                              lengths.data(), formats.data(), 0) == 0)
            return Unguard(FailResult(nullptr, errors, where), guarded, errors, where);
        // Has to stand between the send and the first PQgetResult; anywhere else libpq refuses it
        // and collects the whole result before answering.
        PQsetSingleRowMode(m_conn);
        PGresult* result = PQgetResult(m_conn);
        const ExecStatusType status = PQresultStatus(result);
        // PGRES_SINGLE_TUPLE carries the first row, and PGRES_TUPLES_OK at this point means a
        // query without rows. Both describe the columns, so both become a rowset.
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK)
        {
            // The rowset takes over `result` and may start a thread on m_conn, so neither is
            // touched again here before Finish or Settle.
            auto stream = std::make_unique<CPostgresRows>(m_conn, result, m_display, m_password);
            if (rowsAffected != nullptr)
                *rowsAffected = -1;
            if (inTransaction)
            {
                // Inside a transaction a statement has ended, and answered, before the next one; a
                // failure after the first rows would otherwise spoil the transaction unseen.
                stream->Finish();
                if (stream->Failed())
                    return Unguard(stream->Failure(errors, where), guarded, errors, where);
            }
            else if (stream->Reading())
            {
                // Links both ways: Settle can find the rowset that holds the connection, and a
                // rowset destroyed earlier sets m_stream back to null.
                m_stream = stream.get();
                stream->SetOwner(&m_stream);
            }
            rows = std::move(stream);
        }
        else
        {
            HRESULT hr = S_OK;
            if (status == PGRES_COMMAND_OK)
            {
                // PQcmdTuples gives an empty string for statements without a count, such as CREATE
                // TABLE, which atoll turns into 0.
                if (rowsAffected != nullptr)
                    *rowsAffected = std::atoll(PQcmdTuples(result));
            }
            else
                hr = FailResult(result, errors, where);
            // Cleared only now because FailResult reads the message and SQLSTATE out of it. The
            // results after it are drained until null, since libpq refuses the next
            // PQsendQueryParams before that.
            PQclear(result);
            while (PGresult* rest = PQgetResult(m_conn))
                PQclear(rest);
            if (FAILED(hr))
                return Unguard(hr, guarded, errors, where);
        }
        // Released after success as well, so that a long transaction does not pile up one
        // savepoint for each statement.
        if (guarded)
            return Simple("RELEASE SAVEPOINT zrl_statement", errors, where);
        return S_OK;
    }

    HRESULT BeginGroup(CDBErrorInfo& errors, const FailureContext& where) override
    {
        // Remembered for EndGroup: a group started outside a transaction opens and ends its own,
        // while one inside the caller's transaction uses a savepoint and leaves COMMIT to the
        // caller.
        m_groupOwnsTransaction = !InTransaction();
        const HRESULT hr = Simple(m_groupOwnsTransaction ? "BEGIN" : "SAVEPOINT zrl_command", errors, where);
        // Set only when the group has really begun; otherwise Execute would leave out its own
        // savepoint with nothing in its place.
        m_inGroup = SUCCEEDED(hr);
        return hr;
    }

    HRESULT EndGroup(bool commit, CDBErrorInfo& errors, const FailureContext& where) override
    {
        m_inGroup = false;
        if (m_groupOwnsTransaction)
            return Simple(commit ? "COMMIT" : "ROLLBACK", errors, where);
        if (commit)
            return Simple("RELEASE SAVEPOINT zrl_command", errors, where);
        // The caller is already dealing with the failure that led here, so errors of the undoing
        // go to a separate object and do not replace it.
        CDBErrorInfo ignored;
        // ROLLBACK TO undoes the work but keeps the savepoint itself, which is why a RELEASE
        // follows.
        Simple("ROLLBACK TO SAVEPOINT zrl_command", ignored, where);
        Simple("RELEASE SAVEPOINT zrl_command", ignored, where);
        return S_OK;
    }

    HRESULT Begin(bool, CDBErrorInfo& errors, const FailureContext& where) override
    {
        // The isolation level is named so that a different default on the server does not change
        // what the caller gets.
        return Simple("BEGIN ISOLATION LEVEL READ COMMITTED", errors, where);
    }
    HRESULT Commit(CDBErrorInfo& errors, const FailureContext& where) override
    {
        // COMMIT of a failed transaction answers success and rolls back; that is a failure here.
        Settle();
        // Must be read before COMMIT is sent, since afterwards the connection reports itself idle
        // either way.
        const bool failed = PQtransactionStatus(m_conn) == PQTRANS_INERROR;
        const HRESULT hr = Simple("COMMIT", errors, where);
        if (SUCCEEDED(hr) && failed)
            return Fail(errors, XACT_E_COMMITFAILED, where.provider, where.source,
                        "Database '" + m_display + "': the transaction failed and was rolled back.");
        return hr;
    }
    HRESULT Rollback(CDBErrorInfo& errors, const FailureContext& where) override
    {
        return Simple("ROLLBACK", errors, where);
    }
    bool InTransaction() const noexcept override
    {
        Settle();
        const PGTransactionStatusType status = PQtransactionStatus(m_conn);
        // A failed transaction counts as open, because it still needs a ROLLBACK. A lost
        // connection reports PQTRANS_UNKNOWN and so counts as none.
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
    }
    LONGLONG LastInsertId() const noexcept override
    {
        // lastval() fails before any insert took a counter; that must not spoil a transaction.
        Settle();
        const bool guarded = InTransaction();
        if (guarded)
            PQclear(PQexec(m_conn, "SAVEPOINT zrl_lastval"));
        // lastval() answers the value this session last took from a sequence, whichever table it
        // was for, so it has to be asked before another insert.
        ResultPtr result(PQexec(m_conn, "SELECT lastval()"), &PQclear);
        const bool ok = PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1;
        if (guarded)
        {
            if (!ok)
                PQclear(PQexec(m_conn, "ROLLBACK TO SAVEPOINT zrl_lastval"));
            // Needed after a rollback to the savepoint as well as after success; 0 is then the
            // answer when there was no value.
            PQclear(PQexec(m_conn, "RELEASE SAVEPOINT zrl_lastval"));
        }
        return ok ? std::atoll(PQgetvalue(result.get(), 0, 0)) : 0;
    }

    // Finds the table in the current schema without regard to case; an unknown table gives an
    // empty list and S_OK. As an example, a zrl_bit column with default '0'::smallint has data
    // type "smallint" and domain "zrl_bit", and is reported as DBTYPE_BOOL, "BIT" and "0".
    HRESULT GetColumns(std::string_view table, std::vector<CColumnInfo>& columns, CDBErrorInfo& errors,
                       const FailureContext& where) override
    {
        columns.clear();
        std::unique_ptr<IRowset> rows;
        // The catalog itself, with information_schema's own rules for each column: its views answer
        // the same but read every column of the database first, which dominates a table's load.
        HRESULT hr = Execute(
            "SELECT c.relname, a.attname, a.attnum, "
            "CASE WHEN a.attnotnull OR (t.typtype = 'd' AND t.typnotnull) THEN 'NO' ELSE 'YES' END, "
            "pg_get_expr(ad.adbin, ad.adrelid), "
            "format_type(CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END, NULL), "
            "information_schema._pg_char_max_length(information_schema._pg_truetypid(a.*, t.*), "
            "information_schema._pg_truetypmod(a.*, t.*)), "
            "CASE WHEN t.typtype = 'd' THEN t.typname END "
            "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
            "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
            "LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum "
            "WHERE c.relnamespace = (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = current_schema()) "
            "AND c.relkind IN ('r', 'p') AND lower(c.relname) = lower($1) AND a.attnum > 0 AND NOT a.attisdropped "
            "ORDER BY c.relname, a.attnum",
            CParameters{CDBValue::Text(std::string(table))}, rows, nullptr, errors, where);
        bool row = false;
        // The order of the tests matters: after a failed Execute `rows` may be null, and the first
        // test keeps it from being used. A failing Next leaves its code in `hr` for the end of the
        // method.
        while (SUCCEEDED(hr) && SUCCEEDED(hr = rows->Next(row, errors, where)) && row)
        {
            CColumnInfo c;
            // Copied at once, because the view Text returns points into the rowset's current
            // batch.
            c.tableName = std::string(rows->Text(0));
            if (!columns.empty() && columns.front().tableName != c.tableName)
                break; // two tables whose names differ in case only: the first one
            c.columnName = std::string(rows->Text(1));
            // Counted from the columns kept and not taken from attnum, which has gaps where
            // columns were dropped: attnum 1 and 3 become ordinals 1 and 2.
            c.ordinal = static_cast<ULONG>(columns.size() + 1);
            c.isNullable = rows->Text(3) == "YES";
            const std::string dataType(rows->Text(5));
            const std::string domain = rows->Kind(7) == ColumnKind::Null ? std::string() : std::string(rows->Text(7));
            c.type = TypeFromPostgres(dataType, domain);
            // A null length, from a type without a limit or one that is not text, becomes 0, which
            // DeclaredFromPostgres takes as no length. The type is settled first because the
            // declared name and the default both depend on it.
            c.maxLength = rows->Kind(6) == ColumnKind::Null ? 0 : static_cast<DBLENGTH>(rows->Integer(6));
            c.declaredType = DeclaredFromPostgres(c.type, dataType, c.maxLength);
            c.hasDefault = rows->Kind(4) != ColumnKind::Null;
            c.defaultText = c.hasDefault ? DefaultFromPostgres(std::string(rows->Text(4)), c.type) : std::string();
            columns.push_back(std::move(c));
        }
        // A failure halfway must not pass for a table with fewer columns.
        if (FAILED(hr))
            columns.clear();
        return FAILED(hr) ? hr : S_OK;
    }

    // Lists ordinary tables only, since views have another table_type. information_schema shows a
    // user just the tables that user has some right to.
    HRESULT GetTableNames(std::vector<std::string>& tables, CDBErrorInfo& errors, const FailureContext& where) override
    {
        tables.clear();
        std::unique_ptr<IRowset> rows;
        HRESULT hr = Execute("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema() "
                             "AND table_type = 'BASE TABLE' ORDER BY table_name",
                             CParameters{}, rows, nullptr, errors, where);
        bool row = false;
        while (SUCCEEDED(hr) && SUCCEEDED(hr = rows->Next(row, errors, where)) && row)
            tables.emplace_back(rows->Text(0));
        return FAILED(hr) ? hr : S_OK;
    }

    HRESULT BackupTo(const std::filesystem::path&, CDBErrorInfo& errors, const FailureContext& where) override
    {
        return Fail(errors, DB_E_NOTSUPPORTED, where.provider, where.source,
                    "Database '" + m_display + "' is kept by a database server; copy it with the server's own tools.");
    }
    HRESULT CompactInto(const std::filesystem::path&, CDBErrorInfo& errors, const FailureContext& where) override
    {
        return Fail(errors, DB_E_NOTSUPPORTED, where.provider, where.source,
                    "Database '" + m_display + "' is kept by a database server, which compacts it itself.");
    }

private:
    // A rowset still reading holds the connection; anything else waits until it has all its rows.
    void Settle() const noexcept
    {
        if (m_stream != nullptr)
        {
            m_stream->Finish();
            // The rowset stays with the caller, perhaps longer than this connection lives, so it
            // must not keep a pointer to m_stream.
            m_stream->SetOwner(nullptr);
        }
        m_stream = nullptr;
    }

    // A failed statement's savepoint is rolled back, so that the transaction goes on.
    HRESULT Unguard(HRESULT hr, bool guarded, CDBErrorInfo& errors, const FailureContext& where)
    {
        if (guarded)
        {
            CDBErrorInfo ignored;
            Simple("ROLLBACK TO SAVEPOINT zrl_statement", ignored, where);
            Simple("RELEASE SAVEPOINT zrl_statement", ignored, where);
            // Puts the statement's own error back in place, since the two commands above may have
            // failed with errors of their own.
            SetDBErrorInfo(errors);
        }
        return hr;
    }

    // A connection the server dropped is made again before the next statement: the server may be
    // back. Nothing of an open transaction survives that, so a lost transaction stays an error.
    HRESULT Reconnect(CDBErrorInfo& errors, const FailureContext& where)
    {
        Settle();
        // libpq notices a dropped connection only when a send or a read fails, so the statement
        // that meets the drop fails and it is the next one that reconnects. PQreset uses the
        // original parameters again.
        if (PQstatus(m_conn) != CONNECTION_BAD)
            return S_OK;
        PQreset(m_conn);
        if (PQstatus(m_conn) == CONNECTION_OK)
            return S_OK;
        return Fail(errors, E_FAIL, where.provider, where.source,
                    "Database '" + m_display +
                        "' cannot be reached: " + WithoutSecret(TrimMessage(PQerrorMessage(m_conn)), m_password));
    }

    // For commands that return no rows: any status but PGRES_COMMAND_OK is a failure, so a SELECT
    // sent through here would be reported as one.
    HRESULT Simple(const char* sql, CDBErrorInfo& errors, const FailureContext& where)
    {
        if (HRESULT hr = Reconnect(errors, where); FAILED(hr))
            return hr;
        ResultPtr result(PQexec(m_conn, sql), &PQclear);
        if (PQresultStatus(result.get()) == PGRES_COMMAND_OK)
            return S_OK;
        return FailResult(result.get(), errors, where);
    }

    HRESULT FailResult(const PGresult* result, CDBErrorInfo& errors, const FailureContext& where)
    {
        // Without a result, as after a failed send, there is no SQLSTATE and the code becomes
        // E_FAIL. The connection's message also stands in when the result's own is empty.
        const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string message =
            TrimMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
        return FailFromServer(state, message.empty() ? TrimMessage(PQerrorMessage(m_conn)) : message, m_display,
                              m_password, errors, where);
    }

    PGconn* m_conn;
    ConnectionKeywords m_keywords;
    std::string m_display;
    std::string m_password;
    bool m_readOnly;
    bool m_inGroup = false;
    bool m_groupOwnsTransaction = false;
    // Not owned: the rowset belongs to Execute's caller. Mutable because InTransaction and
    // LastInsertId are const and still have to settle it.
    mutable CPostgresRows* m_stream = nullptr;
};

bool IsLibpqKeyword(const std::string& key)
{
    // Built once, at the first call, from the libpq in use, so the accepted keys are those that
    // library knows. The array ends with a null keyword, and a null array, when memory ran out,
    // gives an empty list.
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        PQconninfoOption* options = PQconndefaults();
        for (PQconninfoOption* o = options; o != nullptr && o->keyword != nullptr; ++o)
            names.emplace_back(o->keyword);
        PQconninfoFree(options);
        return names;
    }();
    return std::find(known.begin(), known.end(), key) != known.end();
}

} // namespace

HRESULT PostgresKeywordsFromProperties(const std::vector<std::pair<std::string, std::string>>& properties,
                                       ConnectionKeywords& keywords, std::string& error)
{
    keywords.clear();
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"Data Source", "host"}, {"Initial Catalog", "dbname"}, {"User ID", "user"}, {"Password", "password"}};
    for (const auto& [key, value] : properties)
    {
        const std::string_view name = Trim(key);
        if (EqualsNoCase(name, "Provider") || EqualsNoCase(name, "Mode") || EqualsNoCase(name, "Persist Security Info"))
            continue;
        std::string keyword;
        for (const auto& [alias, libpq] : kAliases)
            if (EqualsNoCase(name, alias))
                keyword = libpq;
        // What is not an alias must be a libpq keyword, and those are lower case: "SSLMode" is
        // looked up as "sslmode". Only A to Z are changed, so the locale has no say.
        if (keyword.empty())
        {
            keyword = std::string(name);
            std::transform(keyword.begin(), keyword.end(), keyword.begin(),
                           [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
            if (!IsLibpqKeyword(keyword))
            {
                error = "'" + std::string(name) + "' is not a connection keyword of PostgreSQL";
                return E_INVALIDARG;
            }
        }
        // Later values win, as in the initialisation string.
        const auto it =
            std::find_if(keywords.begin(), keywords.end(), [&](const auto& p) { return p.first == keyword; });
        // Aliases are resolved before this search, so "host" and "Data Source" meet in one entry:
        // host=a followed by Data Source=b leaves a single host with value b, in its first
        // position.
        if (it != keywords.end())
            it->second = value;
        else
            keywords.emplace_back(keyword, value);
    }
    return S_OK;
}

std::string DescribeConnection(const ConnectionKeywords& keywords)
{
    std::string text;
    // Values are joined without quoting, so the text is for people to read: host h, password p and
    // user u give "host=h user=u".
    for (const auto& [key, value] : keywords)
    {
        if (key == "password")
            continue;
        text += (text.empty() ? "" : " ") + key + "=" + value;
    }
    return text;
}

HRESULT OpenPostgresConnection(const ConnectionKeywords& keywords, bool readOnly, std::unique_ptr<IConnection>& out,
                               CDBErrorInfo& errors, const FailureContext& where)
{
    if (CConnectionPool::Open())
        if (PGconn* idle = CConnectionPool::Instance().Take(PoolKey(keywords, readOnly)))
        {
            // A pooled connection was set up when it was first opened; its encoding, read-only
            // option and notice processor still hold.
            out = std::make_unique<CPostgresConnection>(idle, keywords, readOnly);
            return S_OK;
        }
    // These arrays hold pointers into `keywords` and the local strings, all of which have to live
    // until PQconnectdbParams returns.
    std::vector<const char*> names;
    std::vector<const char*> values;
    std::string password;
    bool hasTimeout = false;
    for (const auto& [key, value] : keywords)
    {
        names.push_back(key.c_str());
        values.push_back(value.c_str());
        if (key == "password")
            password = value;
        hasTimeout = hasTimeout || key == "connect_timeout";
    }
    // An unreachable server fails an open in bounded time.
    if (!hasTimeout)
    {
        names.push_back("connect_timeout");
        values.push_back("10");
    }
    // Comes after the caller's keywords because libpq lets the last mention of a keyword win. Text
    // must arrive as UTF-8, since CPostgresRows::Text16 converts from it.
    names.push_back("client_encoding");
    values.push_back("UTF8");
    // Read-only is a setting of the connection, so that it holds again after a reconnection.
    std::string options;
    if (readOnly)
    {
        // A second "options" would replace the caller's, so both are joined: "-c search_path=app"
        // becomes "-c search_path=app -c default_transaction_read_only=on". The erase shifts the
        // indexes, and the loop ends right after it.
        for (std::size_t i = 0; i < names.size(); ++i)
            if (std::strcmp(names[i], "options") == 0)
            {
                options = std::string(values[i]) + " ";
                names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
                values.erase(values.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        options += "-c default_transaction_read_only=on";
        names.push_back("options");
        // Taken only once `options` has its final text, because appending may move the string's
        // buffer.
        values.push_back(options.c_str());
    }
    names.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: a dbname is a name, never a connection string of its own.
    PGconn* conn = PQconnectdbParams(names.data(), values.data(), 0);
    const std::string display = DescribeConnection(keywords);
    if (conn == nullptr)
        return Fail(errors, E_OUTOFMEMORY, where.provider, where.source, "Database '" + display + "': out of memory.");
    if (PQstatus(conn) != CONNECTION_OK)
    {
        // A failed connection is still an object to be finished, and its message belongs to it, so
        // the text is copied before PQfinish.
        const std::string message = WithoutSecret(TrimMessage(PQerrorMessage(conn)), password);
        PQfinish(conn);
        // libpq offers no SQLSTATE for a failed connect, so the wording decides: "password
        // authentication failed for user" gives DB_SEC_E_AUTH_FAILED, "connection refused" gives
        // E_FAIL.
        const bool auth =
            message.find("authentication") != std::string::npos || message.find("password") != std::string::npos;
        return Fail(errors, auth ? DB_SEC_E_AUTH_FAILED : E_FAIL, where.provider, where.source,
                    "Database '" + display + "' cannot be reached: " + message);
    }
    // Notices (a schema step that finds its object made already) are no errors; they stay quiet.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    out = std::make_unique<CPostgresConnection>(conn, keywords, readOnly);
    return S_OK;
}

HRESULT PreparePostgresDatabase(IConnection& connection, CDBErrorInfo& errors, const FailureContext& where)
{
    // Each statement can be run again. CREATE DOMAIN has no IF NOT EXISTS, hence the DO blocks
    // that swallow duplicate_object. The collation has to be non-deterministic for equality to
    // ignore case. julianday answers only for 'now' with 'localtime' and gives NULL otherwise; an
    // epoch of 43200 seconds yields 0.5 + 2440587.5 = 2440588.
    static constexpr const char* kStatements[] = {
        "DO $$ BEGIN CREATE DOMAIN zrl_bit AS smallint; EXCEPTION WHEN duplicate_object THEN NULL; END $$",
        "DO $$ BEGIN CREATE DOMAIN zrl_datetime AS double precision; EXCEPTION WHEN duplicate_object THEN NULL; END $$",
        "CREATE COLLATION IF NOT EXISTS zrl_nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false)",
        // The schema's dates are OLE Automation dates taken from the file database's julianday().
        "CREATE OR REPLACE FUNCTION julianday(text, text) RETURNS double precision LANGUAGE sql STABLE AS "
        "$$ SELECT CASE WHEN $1 = 'now' AND $2 = 'localtime' "
        "THEN extract(epoch FROM localtimestamp)::double precision / 86400.0 + 2440587.5 END $$",
    };
    // The first failure ends the loop; outside a transaction, what earlier statements made stays,
    // and a later call goes over it again.
    for (const char* sql : kStatements)
    {
        std::unique_ptr<IRowset> none;
        const HRESULT hr = connection.Execute(sql, CParameters{}, none, nullptr, errors, where);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

} // namespace zrl::db
