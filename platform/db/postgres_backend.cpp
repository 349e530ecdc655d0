#include "platform/db/postgres_backend.h"

#include "platform/db/column_info.h"
#include "platform/db/text.h"

#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace zrl::db {

namespace {

constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// A text with every occurrence of the password blanked out: servers and libpq may quote what they
// were given.
std::string WithoutSecret(std::string text, const std::string& password)
{
    if (password.empty())
        return text;
    for (std::size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 3))
        text.replace(at, password.size(), "***");
    return text;
}

std::string TrimMessage(const char* message)
{
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

HRESULT HResultFromSqlState(const char* state)
{
    const std::string s = state != nullptr ? state : "";
    if (s.size() != 5)
        return E_FAIL;
    if (s == "42P01")
        return DB_E_NOTABLE;
    if (s == "25006" || s == "42501")
        return DB_SEC_E_PERMISSIONDENIED;
    if (s == "40001" || s == "40P01" || s == "55P03")
        return DB_E_TABLEINUSE;
    if (s == "22003")
        return DB_E_DATAOVERFLOW;
    if (s == "25P02" || s == "25001")
        return XACT_E_XTIONEXISTS;
    const std::string cls = s.substr(0, 2);
    if (cls == "23")
        return DB_E_INTEGRITYVIOLATION;
    if (cls == "22")
        return DB_E_CANTCONVERTVALUE;
    if (cls == "42")
        return DB_E_ERRORSINCOMMAND;
    if (cls == "28")
        return DB_SEC_E_AUTH_FAILED;
    if (cls == "53")
        return E_OUTOFMEMORY;
    if (cls == "57")
        return E_ABORT;
    return E_FAIL;
}

// A failure the server reported, worded as every error of this backend is.
HRESULT FailFromServer(const char* state, const std::string& message, const std::string& display,
                       const std::string& password, CDBErrorInfo& errors, const FailureContext& where)
{
    const HRESULT hr = state != nullptr ? HResultFromSqlState(state) : E_FAIL;
    return Fail(errors, hr, where.provider, where.source,
                "Database '" + display + "': " + WithoutSecret(message, password));
}

// Rows copied out of libpq's results: every value as the server's text, or NULL.
struct RowBatch
{
    struct Cell
    {
        std::uint32_t offset;
        std::int32_t length; // -1: NULL
    };
    // Flushed well below 4 GiB, so that an offset (a value is at most 1 GiB) always fits.
    static constexpr std::size_t kMaxRows = 1024;
    static constexpr std::size_t kMaxBytes = std::size_t{64} << 20;

    std::string bytes;
    std::vector<Cell> cells;
    std::size_t rows = 0;

    void Append(const PGresult* result, int columns)
    {
        ++rows;
        for (int c = 0; c < columns; ++c)
        {
            if (PQgetisnull(result, 0, c))
            {
                cells.push_back({0, -1});
                continue;
            }
            const int length = PQgetlength(result, 0, c);
            cells.push_back({static_cast<std::uint32_t>(bytes.size()), length});
            bytes.append(PQgetvalue(result, 0, c), static_cast<std::size_t>(length));
        }
    }
    bool Full() const { return rows >= kMaxRows || bytes.size() >= kMaxBytes; }
};

// The rows of one statement, taken from the server one at a time (libpq's single-row mode). What
// has arrived is read at once; while more is still on its way, a reader thread of the rowset's
// own takes it, so that the caller works on the first rows while the server sends the rest. Until
// that thread is done the connection is the rowset's: the connection finishes it (Finish) before
// it runs anything else.
class CPostgresRows final : public IRowset
{
public:
    // `first` is the statement's first result (a row, or the end of no rows); it is consumed.
    CPostgresRows(PGconn* conn, PGresult* first, std::string display, std::string password)
        : m_display(std::move(display)), m_password(std::move(password))
    {
        const int columns = PQnfields(first);
        m_kinds.reserve(static_cast<std::size_t>(columns));
        m_bool.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c)
        {
            const char* name = PQfname(first, c);
            m_names.emplace_back(name != nullptr ? name : "");
            const Oid type = PQftype(first, c);
            m_bool.push_back(type == kBoolOid);
            switch (type)
            {
            case kBoolOid:
            case kInt2Oid:
            case kInt4Oid:
            case kInt8Oid:
            case kOidOid: m_kinds.push_back(ColumnKind::Integer); break;
            case kFloat4Oid:
            case kFloat8Oid:
            case kNumericOid: m_kinds.push_back(ColumnKind::Real); break;
            case kByteaOid: m_kinds.push_back(ColumnKind::Blob); break;
            default: m_kinds.push_back(ColumnKind::Text); break;
            }
        }
        RowBatch arrived;
        bool done = Take(first, arrived);
        // What libpq holds already is read here, so that a small result never needs the thread.
        while (!done && PQisBusy(conn) == 0)
            done = Take(PQgetResult(conn), arrived);
        Hand(std::move(arrived), done);
        if (!done)
            m_reader = std::thread([this, conn] { Read(conn); });
    }
    ~CPostgresRows() override
    {
        m_discard.store(true, std::memory_order_relaxed);
        Finish();
        if (m_owner != nullptr && *m_owner == this)
            *m_owner = nullptr;
    }
    CPostgresRows(const CPostgresRows&) = delete;
    CPostgresRows& operator=(const CPostgresRows&) = delete;

    // The connection's slot for its unfinished rowset, cleared when the rowset goes first.
    void SetOwner(CPostgresRows** owner) noexcept { m_owner = owner; }
    bool Reading() const noexcept { return m_reader.joinable(); }

    // Waits until the server has sent everything, keeping the rows not yet read; the connection
    // is free again afterwards.
    void Finish() noexcept
    {
        if (m_reader.joinable())
            m_reader.join();
    }
    // A failure the server reported after the first row, in the connection's words.
    bool Failed() const
    {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }
    HRESULT Failure(CDBErrorInfo& errors, const FailureContext& where) const
    {
        std::lock_guard lock(m_mutex);
        return FailFromServer(m_state.empty() ? nullptr : m_state.c_str(), m_message, m_display, m_password, errors,
                              where);
    }

    int ColumnCount() const noexcept override { return static_cast<int>(m_kinds.size()); }
    std::string ColumnName(int col) const override { return m_names[static_cast<std::size_t>(col)]; }
    HRESULT Next(bool& row, CDBErrorInfo& errors, const FailureContext& where) override
    {
        if (m_onRow && ++m_row < m_batch.rows)
        {
            row = true;
            return S_OK;
        }
        m_onRow = false;
        row = false;
        if (!NextBatch())
            return Failed() ? Failure(errors, where) : S_OK;
        m_row = 0;
        m_onRow = row = true;
        return S_OK;
    }

    ColumnKind Kind(int col) const override
    {
        if (!m_onRow || Cell(col).length < 0)
            return ColumnKind::Null;
        return m_kinds[static_cast<std::size_t>(col)];
    }
    LONGLONG Integer(int col) const override
    {
        const std::string_view text = Value(col);
        if (m_bool[static_cast<std::size_t>(col)])
            return text == "t" ? -1 : 0;
        LONGLONG value = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
            return static_cast<LONGLONG>(Real(col));
        return value;
    }
    double Real(int col) const override
    {
        const std::string_view text = Value(col);
        if (m_bool[static_cast<std::size_t>(col)])
            return text == "t" ? -1.0 : 0.0;
        if (text == "NaN")
            return std::numeric_limits<double>::quiet_NaN();
        if (text == "Infinity")
            return std::numeric_limits<double>::infinity();
        if (text == "-Infinity")
            return -std::numeric_limits<double>::infinity();
        double value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }
    std::string_view Text(int col) const override
    {
        if (m_bool[static_cast<std::size_t>(col)])
            return Value(col) == "t" ? std::string_view("-1") : std::string_view("0");
        return Value(col);
    }
    std::u16string_view Text16(int col) override
    {
        Utf8ToUtf16(Text(col), m_wide);
        return m_wide;
    }
    std::basic_string_view<BYTE> Blob(int col) const override
    {
        const std::string_view text = Value(col);
        if (m_kinds[static_cast<std::size_t>(col)] != ColumnKind::Blob)
            return {reinterpret_cast<const BYTE*>(text.data()), text.size()};
        // bytea comes as "\x" and hex digits.
        m_bytes.clear();
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return 0;
        };
        for (std::size_t i = 2; i + 1 < text.size(); i += 2)
            m_bytes.push_back(static_cast<BYTE>(nibble(text[i]) * 16 + nibble(text[i + 1])));
        return {m_bytes.data(), m_bytes.size()};
    }

private:
    const RowBatch::Cell& Cell(int col) const
    {
        return m_batch.cells[m_row * m_kinds.size() + static_cast<std::size_t>(col)];
    }
    std::string_view Value(int col) const
    {
        const RowBatch::Cell& cell = Cell(col);
        if (!m_onRow || cell.length < 0)
            return {};
        return {m_batch.bytes.data() + cell.offset, static_cast<std::size_t>(cell.length)};
    }

    // Files one result of the statement into `batch`; true once the statement has ended.
    bool Take(PGresult* result, RowBatch& batch)
    {
        if (result == nullptr)
            return true;
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE)
        {
            if (!m_discard.load(std::memory_order_relaxed))
                batch.Append(result, static_cast<int>(m_kinds.size()));
        }
        else if (status != PGRES_TUPLES_OK)
        {
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            std::lock_guard lock(m_mutex);
            if (!m_failed)
            {
                m_failed = true;
                m_state = state != nullptr ? state : "";
                m_message = TrimMessage(PQresultErrorMessage(result));
            }
        }
        PQclear(result);
        return false;
    }

    // The reader thread: the statement's remaining results, handed over whenever libpq would
    // wait for the network or a batch is full.
    void Read(PGconn* conn)
    {
        RowBatch batch;
        bool done = false;
        while (!done)
        {
            if (batch.rows != 0 && (PQisBusy(conn) != 0 || batch.Full()))
                Hand(std::exchange(batch, {}), false);
            done = Take(PQgetResult(conn), batch);
        }
        Hand(std::move(batch), true);
    }

    void Hand(RowBatch batch, bool done)
    {
        {
            std::lock_guard lock(m_mutex);
            if (batch.rows != 0 && !m_discard.load(std::memory_order_relaxed))
                m_ready.push_back(std::move(batch));
            m_done = m_done || done;
        }
        m_arrived.notify_one();
    }

    bool NextBatch()
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait(lock, [this] { return !m_ready.empty() || m_done; });
        if (m_ready.empty())
            return false;
        m_batch = std::move(m_ready.front());
        m_ready.pop_front();
        return true;
    }

    std::vector<std::string> m_names;
    std::vector<ColumnKind> m_kinds;
    std::vector<bool> m_bool;
    std::string m_display;
    std::string m_password;
    CPostgresRows** m_owner = nullptr;

    RowBatch m_batch;
    std::size_t m_row = 0;
    bool m_onRow = false;
    std::u16string m_wide;
    mutable std::vector<BYTE> m_bytes;

    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<RowBatch> m_ready;
    bool m_done = false;
    bool m_failed = false;
    std::string m_state;
    std::string m_message;
    std::atomic<bool> m_discard{false};
    std::thread m_reader;
};

// A column's binding type from its PostgreSQL type; the domains stand for Jet's BIT and DATETIME.
DBTYPE TypeFromPostgres(const std::string& dataType, const std::string& domain)
{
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
    if (dataType.rfind("timestamp", 0) == 0 || dataType == "date")
        return DBTYPE_DATE;
    return DBTYPE_WSTR;
}

// The declared type in the names the SQLite schema uses, so that structure checks read the same.
std::string DeclaredFromPostgres(DBTYPE type, const std::string& dataType, DBLENGTH maxLength)
{
    switch (type)
    {
    case DBTYPE_BOOL: return "BIT";
    case DBTYPE_DATE: return "DATETIME";
    case DBTYPE_I4: return "INTEGER";
    case DBTYPE_I2: return "SMALLINT";
    case DBTYPE_I8: return "BIGINT";
    case DBTYPE_R4: return "REAL";
    case DBTYPE_R8: return "DOUBLE";
    case DBTYPE_BYTES: return "BLOB";
    default: return maxLength > 0 ? "TEXT(" + std::to_string(maxLength) + ")" : dataType == "text" ? "TEXT" : dataType;
    }
}

// "'-1'::integer" -> "-1", "''::character varying" -> "''": the default as the schema wrote it.
std::string DefaultFromPostgres(std::string text, DBTYPE type)
{
    const std::size_t cast = text.rfind("::");
    if (cast != std::string::npos && text.find('\'', cast) == std::string::npos)
        text.erase(cast);
    if (text.size() >= 2 && text.front() == '(' && text.back() == ')')
        text = text.substr(1, text.size() - 2);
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
    static constexpr std::size_t kMaxIdle = 4;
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
        s_open.store(false, std::memory_order_release);
        for (Idle& idle : m_idle)
            Close(idle);
    }

    // The newest idle connection with these settings that is still connected, or null.
    PGconn* Take(const std::string& key)
    {
        std::vector<Idle> stale;
        PGconn* found = nullptr;
        {
            std::lock_guard lock(m_mutex);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = m_idle.begin(); it != m_idle.end();)
            {
                if (now - it->since > kMaxIdleTime)
                {
                    stale.push_back(*it);
                    it = m_idle.erase(it);
                }
                else
                    ++it;
            }
            // A forked child sees its parent's connections, which are not its to use.
            for (auto it = m_idle.rbegin(); found == nullptr && it != m_idle.rend(); ++it)
                if (it->key == key && it->owner == ::getpid())
                {
                    found = it->conn;
                    m_idle.erase(std::next(it).base());
                }
        }
        for (Idle& idle : stale)
            Close(idle);
        // An idle connection is sent nothing; anything waiting on it (the server's goodbye when it
        // shut down, or the closed socket) makes it no longer worth keeping.
        if (found != nullptr)
        {
            pollfd socket{PQsocket(found), POLLIN, 0};
            if (socket.fd < 0 || ::poll(&socket, 1, 0) != 0)
            {
                PQfinish(found);
                return Take(key);
            }
        }
        return found;
    }

    // Keeps `conn` when it is connected and outside any transaction, else closes it. The oldest
    // kept connection makes room.
    void Give(std::string key, PGconn* conn)
    {
        if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE)
        {
            PQfinish(conn);
            return;
        }
        std::optional<Idle> oldest;
        {
            std::lock_guard lock(m_mutex);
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
    struct Idle
    {
        std::string key;
        PGconn* conn;
        std::chrono::steady_clock::time_point since;
        pid_t owner;
    };
    // A forked child leaves its parent's connections to the parent.
    static void Close(Idle& idle)
    {
        if (idle.owner == ::getpid())
            PQfinish(idle.conn);
    }

    static inline std::atomic<bool> s_open{true};
    std::mutex m_mutex;
    std::vector<Idle> m_idle;
};

// The settings that make two connections interchangeable.
std::string PoolKey(const ConnectionKeywords& keywords, bool readOnly)
{
    std::string key = readOnly ? "r" : "w";
    for (const auto& [name, value] : keywords)
    {
        key += '\0';
        key += name;
        key += '=';
        key += value;
    }
    return key;
}

class CPostgresConnection final : public IConnection
{
public:
    CPostgresConnection(PGconn* conn, ConnectionKeywords keywords, bool readOnly)
        : m_conn(conn), m_keywords(std::move(keywords)), m_display(DescribeConnection(m_keywords)), m_readOnly(readOnly)
    {
        for (const auto& [key, value] : m_keywords)
            if (key == "password")
                m_password = value;
    }
    ~CPostgresConnection() override
    {
        Settle();
        if (CConnectionPool::Open())
            CConnectionPool::Instance().Give(PoolKey(m_keywords, m_readOnly), m_conn);
        else
            PQfinish(m_conn);
    }

    BackendKind Kind() const noexcept override { return BackendKind::PostgreSQL; }
    const std::string& DisplayName() const noexcept override { return m_display; }

    HRESULT Reopen(std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where) override
    {
        return OpenPostgresConnection(m_keywords, m_readOnly, out, errors, where);
    }

    HRESULT Execute(const std::string& sql, const CParameters& parameters, std::unique_ptr<IRowset>& rows,
                    DBROWCOUNT* rowsAffected, CDBErrorInfo& errors, const FailureContext& where) override
    {
        rows.reset();
        if (HRESULT hr = Reconnect(errors, where); FAILED(hr))
            return hr;
        // A failed statement spoils PostgreSQL's whole transaction; a savepoint keeps the failure to
        // the statement, as the other backend does.
        const bool inTransaction = InTransaction();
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
        std::vector<Oid> types(parameters.Count());
        for (std::size_t i = 0; i < parameters.Count(); ++i)
        {
            const CDBValue& v = parameters.Get(i + 1);
            if (v.IsNull())
            {
                values[i] = nullptr;
                continue;
            }
            if (v.IsInteger())
                texts[i] = std::to_string(v.AsInteger());
            else if (v.IsReal())
            {
                char buffer[64];
                const double d = v.AsReal();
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
                texts[i].assign(v.AsBlob().begin(), v.AsBlob().end());
                formats[i] = 1;
                types[i] = kByteaOid;
            }
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>(texts[i].size());
        }
        if (PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(parameters.Count()), types.data(), values.data(),
                              lengths.data(), formats.data(), 0) == 0)
            return Unguard(FailResult(nullptr, errors, where), guarded, errors, where);
        PQsetSingleRowMode(m_conn);
        PGresult* result = PQgetResult(m_conn);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK)
        {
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
                if (rowsAffected != nullptr)
                    *rowsAffected = std::atoll(PQcmdTuples(result));
            }
            else
                hr = FailResult(result, errors, where);
            PQclear(result);
            while (PGresult* rest = PQgetResult(m_conn))
                PQclear(rest);
            if (FAILED(hr))
                return Unguard(hr, guarded, errors, where);
        }
        if (guarded)
            return Simple("RELEASE SAVEPOINT zrl_statement", errors, where);
        return S_OK;
    }

    HRESULT BeginGroup(CDBErrorInfo& errors, const FailureContext& where) override
    {
        m_groupOwnsTransaction = !InTransaction();
        const HRESULT hr = Simple(m_groupOwnsTransaction ? "BEGIN" : "SAVEPOINT zrl_command", errors, where);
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
        CDBErrorInfo ignored;
        Simple("ROLLBACK TO SAVEPOINT zrl_command", ignored, where);
        Simple("RELEASE SAVEPOINT zrl_command", ignored, where);
        return S_OK;
    }

    HRESULT Begin(bool, CDBErrorInfo& errors, const FailureContext& where) override
    {
        return Simple("BEGIN ISOLATION LEVEL READ COMMITTED", errors, where);
    }
    HRESULT Commit(CDBErrorInfo& errors, const FailureContext& where) override
    {
        // COMMIT of a failed transaction answers success and rolls back; that is a failure here.
        Settle();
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
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
    }
    LONGLONG LastInsertId() const noexcept override
    {
        // lastval() fails before any insert took a counter; that must not spoil a transaction.
        Settle();
        const bool guarded = InTransaction();
        if (guarded)
            PQclear(PQexec(m_conn, "SAVEPOINT zrl_lastval"));
        ResultPtr result(PQexec(m_conn, "SELECT lastval()"), &PQclear);
        const bool ok = PQresultStatus(result.get()) == PGRES_TUPLES_OK && PQntuples(result.get()) == 1;
        if (guarded)
        {
            if (!ok)
                PQclear(PQexec(m_conn, "ROLLBACK TO SAVEPOINT zrl_lastval"));
            PQclear(PQexec(m_conn, "RELEASE SAVEPOINT zrl_lastval"));
        }
        return ok ? std::atoll(PQgetvalue(result.get(), 0, 0)) : 0;
    }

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
        while (SUCCEEDED(hr) && SUCCEEDED(hr = rows->Next(row, errors, where)) && row)
        {
            CColumnInfo c;
            c.tableName = std::string(rows->Text(0));
            if (!columns.empty() && columns.front().tableName != c.tableName)
                break; // two tables whose names differ in case only: the first one
            c.columnName = std::string(rows->Text(1));
            c.ordinal = static_cast<ULONG>(columns.size() + 1);
            c.isNullable = rows->Text(3) == "YES";
            const std::string dataType(rows->Text(5));
            const std::string domain = rows->Kind(7) == ColumnKind::Null ? std::string() : std::string(rows->Text(7));
            c.type = TypeFromPostgres(dataType, domain);
            c.maxLength = rows->Kind(6) == ColumnKind::Null ? 0 : static_cast<DBLENGTH>(rows->Integer(6));
            c.declaredType = DeclaredFromPostgres(c.type, dataType, c.maxLength);
            c.hasDefault = rows->Kind(4) != ColumnKind::Null;
            c.defaultText = c.hasDefault ? DefaultFromPostgres(std::string(rows->Text(4)), c.type) : std::string();
            columns.push_back(std::move(c));
        }
        if (FAILED(hr))
            columns.clear();
        return FAILED(hr) ? hr : S_OK;
    }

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
            SetDBErrorInfo(errors);
        }
        return hr;
    }

    // A connection the server dropped is made again before the next statement: the server may be
    // back. Nothing of an open transaction survives that, so a lost transaction stays an error.
    HRESULT Reconnect(CDBErrorInfo& errors, const FailureContext& where)
    {
        Settle();
        if (PQstatus(m_conn) != CONNECTION_BAD)
            return S_OK;
        PQreset(m_conn);
        if (PQstatus(m_conn) == CONNECTION_OK)
            return S_OK;
        return Fail(errors, E_FAIL, where.provider, where.source,
                    "Database '" + m_display + "' cannot be reached: " +
                        WithoutSecret(TrimMessage(PQerrorMessage(m_conn)), m_password));
    }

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
        const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const std::string message = TrimMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(m_conn));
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
    mutable CPostgresRows* m_stream = nullptr;
};

bool IsLibpqKeyword(const std::string& key)
{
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
        const auto it = std::find_if(keywords.begin(), keywords.end(), [&](const auto& p) { return p.first == keyword; });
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
            out = std::make_unique<CPostgresConnection>(idle, keywords, readOnly);
            return S_OK;
        }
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
    names.push_back("client_encoding");
    values.push_back("UTF8");
    // Read-only is a setting of the connection, so that it holds again after a reconnection.
    std::string options;
    if (readOnly)
    {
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
        const std::string message = WithoutSecret(TrimMessage(PQerrorMessage(conn)), password);
        PQfinish(conn);
        const bool auth = message.find("authentication") != std::string::npos ||
                          message.find("password") != std::string::npos;
        return Fail(errors, auth ? DB_SEC_E_AUTH_FAILED : E_FAIL, where.provider, where.source,
                    "Database '" + display + "' cannot be reached: " + message);
    }
    // Notices (a schema step that finds its object made already) are no errors; they stay quiet.
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    out = std::make_unique<CPostgresConnection>(conn, keywords, readOnly);
    return S_OK;
}

HRESULT PreparePostgresDatabase(IConnection& connection, CDBErrorInfo& errors, const FailureContext& where)
{
    static constexpr const char* kStatements[] = {
        "DO $$ BEGIN CREATE DOMAIN zrl_bit AS smallint; EXCEPTION WHEN duplicate_object THEN NULL; END $$",
        "DO $$ BEGIN CREATE DOMAIN zrl_datetime AS double precision; EXCEPTION WHEN duplicate_object THEN NULL; END $$",
        "CREATE COLLATION IF NOT EXISTS zrl_nocase (provider = icu, locale = 'und-u-ks-level2', deterministic = false)",
        // The schema's dates are OLE Automation dates taken from the file database's julianday().
        "CREATE OR REPLACE FUNCTION julianday(text, text) RETURNS double precision LANGUAGE sql STABLE AS "
        "$$ SELECT CASE WHEN $1 = 'now' AND $2 = 'localtime' "
        "THEN extract(epoch FROM localtimestamp)::double precision / 86400.0 + 2440587.5 END $$",
    };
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
