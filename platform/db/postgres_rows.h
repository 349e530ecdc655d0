// The PostgreSQL backend's rowset and the wording of the server's failures; inside platform/db.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/db/backend.h"

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zrl::db {

inline constexpr Oid kPgBoolOid = 16;
inline constexpr Oid kPgByteaOid = 17;

// A text with every occurrence of the password blanked out: servers and libpq may quote what they
// were given.
std::string WithoutSecret(std::string text, const std::string& password);
// libpq's message without its trailing line break.
std::string TrimMessage(const char* message);
// A failure the server reported (its SQLSTATE, when it gave one), worded as every error of the
// backend is.
HRESULT FailFromServer(const char* state, const std::string& message, const std::string& display,
                       const std::string& password, CDBErrorInfo& errors, const FailureContext& where);

// Rows copied out of libpq's results: every value as the server's text, or NULL.
struct CPostgresRowBatch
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

    // The one row of a single-row result.
    void Append(const PGresult* result, int columns);
    bool Full() const noexcept { return rows >= kMaxRows || bytes.size() >= kMaxBytes; }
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
    // `display` and `password` word a failure met later as the connection words its own.
    CPostgresRows(PGconn* conn, PGresult* first, std::string display, std::string password);
    ~CPostgresRows() override;
    CPostgresRows(const CPostgresRows&) = delete;
    CPostgresRows& operator=(const CPostgresRows&) = delete;

    // The connection's slot for its unfinished rowset, cleared when the rowset goes first.
    void SetOwner(CPostgresRows** owner) noexcept { m_owner = owner; }
    bool Reading() const noexcept { return m_reader.joinable(); }
    // Waits until the server has sent everything, keeping the rows not yet read; the connection
    // is free again afterwards.
    void Finish() noexcept;
    // Whether the server reported a failure after the first row, and that failure.
    bool Failed() const;
    HRESULT Failure(CDBErrorInfo& errors, const FailureContext& where) const;

    int ColumnCount() const noexcept override { return static_cast<int>(m_kinds.size()); }
    std::string ColumnName(int col) const override { return m_names[static_cast<std::size_t>(col)]; }
    HRESULT Next(bool& row, CDBErrorInfo& errors, const FailureContext& where) override;
    ColumnKind Kind(int col) const override;
    LONGLONG Integer(int col) const override;
    double Real(int col) const override;
    std::string_view Text(int col) const override;
    std::u16string_view Text16(int col) override;
    std::basic_string_view<BYTE> Blob(int col) const override;

private:
    const CPostgresRowBatch::Cell& Cell(int col) const
    {
        return m_batch.cells[m_row * m_kinds.size() + static_cast<std::size_t>(col)];
    }
    std::string_view Value(int col) const;
    bool Take(PGresult* result, CPostgresRowBatch& batch);
    void Read(PGconn* conn);
    void Hand(CPostgresRowBatch batch, bool done);
    bool NextBatch();

    std::vector<std::string> m_names;
    std::vector<ColumnKind> m_kinds;
    std::vector<bool> m_bool;
    std::string m_display;
    std::string m_password;
    CPostgresRows** m_owner = nullptr;

    CPostgresRowBatch m_batch;
    std::size_t m_row = 0;
    bool m_onRow = false;
    std::u16string m_wide;
    mutable std::vector<BYTE> m_bytes;

    mutable CRITICAL_SECTION m_mutex;
    std::condition_variable_any m_arrived;
    std::deque<CPostgresRowBatch> m_ready ZRL_GUARDED_BY(m_mutex);
    bool m_done ZRL_GUARDED_BY(m_mutex) = false;
    bool m_failed ZRL_GUARDED_BY(m_mutex) = false;
    std::string m_state ZRL_GUARDED_BY(m_mutex);
    std::string m_message ZRL_GUARDED_BY(m_mutex);
    std::atomic<bool> m_discard{false};
    std::thread m_reader;
};

} // namespace zrl::db
