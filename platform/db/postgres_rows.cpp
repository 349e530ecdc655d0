/*
 * Turns the results libpq delivers row by row into a rowset that can be read while the rest is
 * still arriving. The constructor files what is there already; a reader thread then gathers
 * further rows into batches and queues them under m_mutex, and Next moves one batch at a time into
 * m_batch, which only the reading side touches. Cells keep PostgreSQL's text form until an
 * accessor converts them. A server failure is stored and comes out of Next after the rows that
 * arrived before it. Once Finish has joined the thread, the connection can take another statement.
 */
#include "platform/db/postgres_rows.h"

#include "platform/db/text.h"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

namespace zrl::db {

namespace {

// Fixed type numbers of PostgreSQL's built-in types, as PQftype reports them. A domain's column is
// reported with its base type, so zrl_bit arrives as int2 and zrl_datetime as float8.
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kNumericOid = 1700;

HRESULT HResultFromSqlState(const char* state)
{
    const std::string s = state != nullptr ? state : "";
    if (s.size() != 5)
        return E_FAIL;
    // Whole codes are tested before the two-character classes, which would otherwise claim them:
    // 42P01 would end as a mere command error of class 42, and 22003 as a failed conversion of
    // class 22.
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
    // The first two characters are the class: "23505", a duplicate key, has class "23" and becomes
    // DB_E_INTEGRITYVIOLATION.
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

} // namespace

std::string WithoutSecret(std::string text, const std::string& password)
{
    // An empty password would be found at every position, and the loop below would insert
    // asterisks without end.
    if (password.empty())
        return text;
    // The search goes on behind the three asterisks just written, so that a password which is
    // itself "*" does not match its own mask forever.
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

HRESULT FailFromServer(const char* state, const std::string& message, const std::string& display,
                       const std::string& password, CDBErrorInfo& errors, const FailureContext& where)
{
    const HRESULT hr = state != nullptr ? HResultFromSqlState(state) : E_FAIL;
    return Fail(errors, hr, where.provider, where.source,
                "Database '" + display + "': " + WithoutSecret(message, password));
}

void CPostgresRowBatch::Append(const PGresult* result, int columns)
{
    // In single-row mode each result holds one row, so the cells are read from row 0.
    ++rows;
    for (int c = 0; c < columns; ++c)
    {
        if (PQgetisnull(result, 0, c))
        {
            // Length -1 marks a null, as an empty string has length 0. Nulls take a cell too, so
            // that each row fills exactly `columns` cells.
            cells.push_back({0, -1});
            continue;
        }
        const int length = PQgetlength(result, 0, c);
        // Offsets are stored and not pointers, because `bytes` moves as it grows. The row "ab",
        // null, "cde" in an empty batch gives {0, 2}, {0, -1} and {2, 3}.
        cells.push_back({static_cast<std::uint32_t>(bytes.size()), length});
        bytes.append(PQgetvalue(result, 0, c), static_cast<std::size_t>(length));
    }
}

// `first` is the statement's first result (a row, or the end of no rows); it is consumed.
CPostgresRows::CPostgresRows(PGconn* conn, PGresult* first, std::string display, std::string password)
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
        // A boolean has the Integer kind but arrives as "t" or "f", so the accessors need this
        // flag to translate it.
        m_bool.push_back(type == kPgBoolOid);
        switch (type)
        {
        case kPgBoolOid:
        case kInt2Oid:
        case kInt4Oid:
        case kInt8Oid:
        case kOidOid:
            m_kinds.push_back(ColumnKind::Integer);
            break;
        case kFloat4Oid:
        case kFloat8Oid:
        case kNumericOid:
            m_kinds.push_back(ColumnKind::Real);
            break;
        case kPgByteaOid:
            m_kinds.push_back(ColumnKind::Blob);
            break;
        default:
            m_kinds.push_back(ColumnKind::Text);
            break;
        }
    }
    CPostgresRowBatch arrived;
    // Take clears `first`, so everything needed from it, the column names and types, has been read
    // above.
    bool done = Take(first, arrived);
    // What libpq holds already is read here, so that a small result never needs the thread.
    while (!done && PQisBusy(conn) == 0)
        done = Take(PQgetResult(conn), arrived);
    Hand(std::move(arrived), done);
    if (done)
        return;
    try
    {
        // Started last, when the column data the thread relies on is complete; that data does not
        // change afterwards and needs no lock.
        m_reader = std::thread([this, conn] { Read(conn); });
    }
    catch (const std::system_error&)
    {
        Read(conn); // no thread to be had: the rest is read now
    }
}

CPostgresRows::~CPostgresRows()
{
    // Set before the join: the thread still has to read the statement to its end to free the
    // connection, but it stops storing rows.
    m_discard.store(true, std::memory_order_relaxed);
    Finish();
    if (m_owner != nullptr && *m_owner == this)
        *m_owner = nullptr;
}

// Waits until the server has sent everything, keeping the rows not yet read; the connection
// is free again afterwards.
void CPostgresRows::Finish() noexcept
{
    // Not joinable when no thread was started or it has been joined already, so Finish may be
    // called repeatedly.
    if (m_reader.joinable())
        m_reader.join();
}

// A failure the server reported after the first row, in the connection's words.
bool CPostgresRows::Failed() const
{
    zrl::CriticalSectionLock lock(m_mutex);
    return m_failed;
}

HRESULT CPostgresRows::Failure(CDBErrorInfo& errors, const FailureContext& where) const
{
    zrl::CriticalSectionLock lock(m_mutex);
    return FailFromServer(m_state.empty() ? nullptr : m_state.c_str(), m_message, m_display, m_password, errors, where);
}

HRESULT CPostgresRows::Next(bool& row, CDBErrorInfo& errors, const FailureContext& where)
{
    // m_row advances only while on a row. With a batch of two, the first call loads it at row 0,
    // the second moves to row 1, and the third reaches 2, leaves the batch and waits for another.
    if (m_onRow && ++m_row < m_batch.rows)
    {
        row = true;
        return S_OK;
    }
    m_onRow = false;
    row = false;
    // Answers false only when the queue is empty and the statement has ended, so a failure is
    // reported after the good rows; calling again gives the same answer.
    if (!NextBatch())
        return Failed() ? Failure(errors, where) : S_OK;
    // Row 0 exists without a check, since Hand queues no empty batch.
    m_row = 0;
    m_onRow = row = true;
    return S_OK;
}

ColumnKind CPostgresRows::Kind(int col) const
{
    if (!m_onRow || Cell(col).length < 0)
        return ColumnKind::Null;
    return m_kinds[static_cast<std::size_t>(col)];
}

LONGLONG CPostgresRows::Integer(int col) const
{
    const std::string_view text = Value(col);
    // True is -1, as in OLE Automation's VARIANT_TRUE.
    if (m_bool[static_cast<std::size_t>(col)])
        return text == "t" ? -1 : 0;
    LONGLONG value = 0;
    // from_chars stops at the first character that does not fit, so "12.7" gives 12. Text with no
    // leading integer, or one too large, goes through Real; a null cell is empty text and gives 0.
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc())
        return static_cast<LONGLONG>(Real(col));
    return value;
}

double CPostgresRows::Real(int col) const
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

std::string_view CPostgresRows::Text(int col) const
{
    // The boolean answers are literals, while other views point into m_batch and last only until
    // Next loads another batch. A null boolean reads as "0" here; Kind tells it apart.
    if (m_bool[static_cast<std::size_t>(col)])
        return Value(col) == "t" ? std::string_view("-1") : std::string_view("0");
    return Value(col);
}

std::u16string_view CPostgresRows::Text16(int col)
{
    // The view refers to m_wide, which the next call overwrites whatever its column.
    Utf8ToUtf16(Text(col), m_wide);
    return m_wide;
}

std::basic_string_view<BYTE> CPostgresRows::Blob(int col) const
{
    const std::string_view text = Value(col);
    // Other column types give the bytes of their text unchanged.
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
    // Starts behind the "\x" and takes two digits at a time: "\x4a6f" gives 4*16+10 = 74 and
    // 6*16+15 = 111. A null cell has no text and gives no bytes. The result lies in m_bytes until
    // the next call on a bytea column.
    for (std::size_t i = 2; i + 1 < text.size(); i += 2)
        m_bytes.push_back(static_cast<BYTE>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    return {m_bytes.data(), m_bytes.size()};
}

std::string_view CPostgresRows::Value(int col) const
{
    const CPostgresRowBatch::Cell& cell = Cell(col);
    if (!m_onRow || cell.length < 0)
        return {};
    return {m_batch.bytes.data() + cell.offset, static_cast<std::size_t>(cell.length)};
}

// Files one result of the statement into `batch`; true once the statement has ended.
bool CPostgresRows::Take(PGresult* result, CPostgresRowBatch& batch)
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
        // PGRES_TUPLES_OK is the empty result that closes a successful query; whatever else comes
        // here is a failure. The first one is kept, its texts copied before PQclear releases them.
        const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        zrl::CriticalSectionLock lock(m_mutex);
        if (!m_failed)
        {
            m_failed = true;
            m_state = state != nullptr ? state : "";
            m_message = TrimMessage(PQresultErrorMessage(result));
        }
    }
    PQclear(result);
    // False even after a failure, because only a null result ends the statement and the connection
    // is not free before it.
    return false;
}

// The reader thread: the statement's remaining results, handed over whenever libpq would
// wait for the network or a batch is full.
void CPostgresRows::Read(PGconn* conn)
{
    CPostgresRowBatch batch;
    bool done = false;
    while (!done)
    {
        // PQgetResult blocks when libpq is busy, so gathered rows are handed over first and the
        // caller need not wait for the network to see them.
        if (batch.rows != 0 && (PQisBusy(conn) != 0 || batch.Full()))
            Hand(std::exchange(batch, {}), false);
        done = Take(PQgetResult(conn), batch);
    }
    // Called even with an empty batch, since this is what sets m_done and wakes a caller waiting
    // in NextBatch.
    Hand(std::move(batch), true);
}

void CPostgresRows::Hand(CPostgresRowBatch batch, bool done)
{
    {
        zrl::CriticalSectionLock lock(m_mutex);
        if (batch.rows != 0 && !m_discard.load(std::memory_order_relaxed))
            m_ready.push_back(std::move(batch));
        m_done = m_done || done;
    }
    // Notified after the lock is released, so that the woken thread does not run straight into it.
    m_arrived.notify_one();
}

bool CPostgresRows::NextBatch()
{
    zrl::CriticalSectionLock lock(m_mutex);
    lock.Wait(m_arrived, [this]() ZRL_REQUIRES(m_mutex) { return !m_ready.empty() || m_done; });
    // The queue is tested and not m_done, so that batches queued before the end are still
    // delivered.
    if (m_ready.empty())
        return false;
    m_batch = std::move(m_ready.front());
    m_ready.pop_front();
    return true;
}

} // namespace zrl::db
