/*
 * Implements the connection and rowset interfaces on SQLite's C API, and creates, checks and
 * removes database files. OpenSQLiteConnection opens a handle through Connect and gives it to a
 * CSQLiteConnection. Its Execute takes a prepared statement from the connection's cache or
 * prepares one, binds the values and steps once; the statement then goes back to the cache, or is
 * lent to a rowset that returns it when destroyed. The first write outside a transaction tries to
 * switch the file to write-ahead logging. Backups are written under a temporary name, checked and
 * flushed to disk, and then renamed into place.
 */
#include "platform/db/sqlite_backend.h"

#include "platform/db/provider.h"
#include "platform/db/text.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>

namespace zrl::db {

namespace {

// Opens and sets up a connection: extended result codes, the lock wait, foreign keys on, double
// quotes never taken as text, and a first read so that a file that is not a database fails here.
// Whether the file's header marks it for write-ahead logging (both format bytes 2).
bool UsesWriteAheadLog(const std::string& file)
{
    unsigned char header[20] = {};
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr)
        return false;
    const std::size_t n = std::fread(header, 1, sizeof header, f);
    std::fclose(f);
    // A file shorter than 20 bytes, such as an empty one, counts as not logged, as does one that
    // cannot be opened.
    return n == sizeof header && header[18] == 2 && header[19] == 2;
}

// A write-ahead-logged file read through the log would create its -wal and -shm beside it (and
// cannot be opened at all in a folder that may not be written). A reader that denies others
// writing, with no log present, has nothing pending to read: the file alone is the database and
// is opened immutable, which touches no side file. A log that exists belongs to a live writer and
// is read as usual; a reader that shares the file with writers always reads through the log.
std::string ReadOnlyUri(const std::string& file, bool denyWrite)
{
    std::string uri = "file:";
    for (const char c : file)
    {
        // These three characters have a meaning in a URI and would cut the path short or be
        // decoded. A file "a?b.db" becomes "file:a%3Fb.db": '?' is 0x3F, giving the digits 3 and
        // F.
        if (c == '%' || c == '?' || c == '#')
        {
            static constexpr char kHex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        }
        else
            uri += c;
    }
    uri += "?mode=ro";
    std::error_code ec;
    if (denyWrite && UsesWriteAheadLog(file) && !std::filesystem::exists(file + "-wal", ec))
        uri += "&immutable=1";
    return uri;
}

// Answers an SQLite result code. On failure *out may still hold a handle, which carries the error
// text; the caller reads the error first and then closes the handle, here and in every use below.
int Connect(const std::string& file, bool readOnly, bool create, int busyTimeoutMs, sqlite3** out,
            bool denyWrite = false)
{
    // A connection is used by one thread at a time (IConnection), so SQLite need not take the
    // connection's mutex on every call: a row's columns cost three calls each.
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    *out = nullptr;
    // The URI form is used for readers alone, since immutable can only be given that way. A
    // writer's path is passed as it stands and needs no escaping.
    int rc = readOnly ? sqlite3_open_v2(ReadOnlyUri(file, denyWrite).c_str(), out, flags | SQLITE_OPEN_URI, nullptr)
                      : sqlite3_open_v2(file.c_str(), out, flags, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3* db = *out;
    sqlite3_extended_result_codes(db, 1);
    // Set before the first read at the end, so that this read too waits for a lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, busyTimeoutMs);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Defensive mode refuses SQL that could damage the file directly, such as writes to the schema
    // table's content or to shadow tables.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    int foreignKeys = 0;
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreignKeys);
    if (rc != SQLITE_OK)
        return rc;
    // The call reports the setting now in force. If enforcement did not come on, the connection is
    // refused rather than used without its foreign keys.
    if (foreignKeys != 1)
        return SQLITE_MISUSE;
    // SQLite opens files lazily, so until something is read even a text file appears to open
    // successfully.
    return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

// Readers then never block the writer, nor the writer the readers. A database that another
// connection holds in the old journal mode simply stays in it.
void UseWriteAheadLog(sqlite3* db)
{
    // The result is ignored on purpose: the database works in either journal mode. The mode is
    // stored in the file, so later connections find it already set.
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
}

// The binding type a declared column type stands for, and the character limit of TEXT(n).
DBTYPE TypeFromDeclared(const std::string& declared, DBLENGTH& maxLength)
{
    maxLength = 0;
    std::string upper = ToUpperAscii(declared);
    const std::size_t open = upper.find('(');
    if (open != std::string::npos)
    {
        const std::size_t close = upper.find(')', open);
        unsigned long n = 0;
        const char* first = upper.data() + open + 1;
        const char* last = upper.data() + (close == std::string::npos ? upper.size() : close);
        // Parsing stops at the first character that is not a digit, so "(10,2)" yields 10. No
        // digits at the start, or a number too large, leaves the limit at 0. Without a closing
        // bracket the rest of the text is read.
        if (std::from_chars(first, last, n).ec == std::errc())
            maxLength = n;
        upper = std::string(Trim(std::string_view(upper).substr(0, open)));
    }
    const std::string_view t = Trim(upper);
    const auto has = [&](std::string_view part) { return t.find(part) != std::string_view::npos; };
    // The exact names come before the substring tests and must stay there: SMALLINT, TINYINT and
    // BIGINT all contain "INT" and would otherwise become DBTYPE_I4.
    if (t == "BIT" || t == "BOOLEAN" || t == "YESNO" || t == "LOGICAL")
        return DBTYPE_BOOL;
    if (t == "SMALLINT" || t == "SHORT" || t == "INTEGER2")
        return DBTYPE_I2;
    if (t == "TINYINT" || t == "BYTE")
        return DBTYPE_UI1;
    if (t == "BIGINT" || t == "INT8")
        return DBTYPE_I8;
    if (has("INT") || t == "LONG" || t == "COUNTER")
        return DBTYPE_I4;
    if (t == "DATETIME" || t == "DATE" || t == "TIME" || t == "TIMESTAMP")
        return DBTYPE_DATE;
    if (t == "REAL" || t == "SINGLE" || t == "FLOAT4")
        return DBTYPE_R4;
    if (has("DOUB") || has("FLOA") || t == "NUMERIC" || t == "DECIMAL" || t == "CURRENCY")
        return DBTYPE_R8;
    if (has("BLOB") || has("BINARY"))
    {
        // A length given for binary data, as in BINARY(16), is dropped, because maxLength is a
        // limit in characters.
        maxLength = 0;
        return DBTYPE_BYTES;
    }
    return DBTYPE_WSTR;
}

// Statements kept prepared between commands of one connection: a command text comes back often
// (one child query per level of a tree), and preparing it again cost more than reading its rows.
// Only reset statements wait here, so none holds a snapshot or blocks a schema change.
class CStatementCache
{
public:
    CStatementCache() = default;
    CStatementCache(const CStatementCache&) = delete;
    CStatementCache& operator=(const CStatementCache&) = delete;
    ~CStatementCache()
    {
        for (auto& entry : m_idle)
            sqlite3_finalize(entry.second);
    }

    // Taking removes the entry, so a statement has one user at a time. A second command with the
    // same text, run while the first still reads, finds nothing here and prepares its own.
    sqlite3_stmt* Take(const std::string& sql)
    {
        const auto it = m_idle.find(sql);
        if (it == m_idle.end())
            return nullptr;
        sqlite3_stmt* stmt = it->second;
        m_idle.erase(it);
        return stmt;
    }

    // Takes over the statement in every case. Clearing the bindings frees the copies of text and
    // blobs that SQLite made, so an idle statement does not hold on to large values.
    void Give(std::string sql, sqlite3_stmt* stmt)
    {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // Nothing is evicted: with 64 statements waiting, the returning one is finalized. The same
        // happens when an equal text is already waiting, as after two rowsets of one query, since
        // emplace then inserts nothing.
        if (m_idle.size() >= kMaxIdle || !m_idle.emplace(std::move(sql), stmt).second)
            sqlite3_finalize(stmt);
    }

    // A statement whose connection has gone is finalized.
    static void Return(const std::weak_ptr<CStatementCache>& cache, std::string sql, sqlite3_stmt* stmt)
    {
        if (const auto owner = cache.lock())
            owner->Give(std::move(sql), stmt);
        else
            sqlite3_finalize(stmt);
    }

private:
    static constexpr std::size_t kMaxIdle = 64;
    std::unordered_map<std::string, sqlite3_stmt*> m_idle;
};

// Reads the rows of a statement that Execute has already stepped once. It owns the statement until
// destruction and may outlive the connection: sqlite3_close_v2 keeps the handle alive until its
// last statement is finalized, so m_db stays usable here.
class CSQLiteRowset final : public IRowset
{
public:
    CSQLiteRowset(sqlite3* db, sqlite3_stmt* stmt, bool rowPending, const std::string& file,
                  std::weak_ptr<CStatementCache> cache, std::string sql)
        : m_db(db), m_stmt(stmt), m_rowPending(rowPending), m_atEnd(!rowPending), m_file(file),
          m_cache(std::move(cache)), m_sql(std::move(sql))
    {
        // An empty result ends its read at once, so that a reader holds no snapshot.
        if (m_atEnd)
            sqlite3_reset(m_stmt);
    }
    ~CSQLiteRowset() override { CStatementCache::Return(m_cache, std::move(m_sql), m_stmt); }

    int ColumnCount() const noexcept override { return sqlite3_column_count(m_stmt); }
    std::string ColumnName(int col) const override
    {
        const char* name = sqlite3_column_name(m_stmt, col);
        return name != nullptr ? name : "";
    }

    HRESULT Next(bool& row, CDBErrorInfo& errors, const FailureContext& where) override
    {
        row = false;
        // Once a statement has been reset, another step would run the query again from its first
        // row, so the end is remembered and later calls keep answering "no row".
        if (m_atEnd)
            return S_OK;
        // The first row was fetched by the step in Execute and is only handed over here. For two
        // rows, the first call steps nothing, the second steps to row two, and the third meets
        // SQLITE_DONE.
        if (m_rowPending)
        {
            m_rowPending = false;
            row = true;
            return S_OK;
        }
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
        {
            row = true;
            return S_OK;
        }
        if (rc == SQLITE_DONE)
        {
            m_atEnd = true;
            // Ends the statement's read, so that a reader holds no snapshot once it is through.
            sqlite3_reset(m_stmt);
            return S_OK;
        }
        return FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
    }

    // Ask for the kind before reading the value: a read that converts the column, such as Text on
    // an integer, leaves SQLite's answer about its type undefined.
    ColumnKind Kind(int col) const override
    {
        switch (sqlite3_column_type(m_stmt, col))
        {
        case SQLITE_INTEGER:
            return ColumnKind::Integer;
        case SQLITE_FLOAT:
            return ColumnKind::Real;
        case SQLITE_TEXT:
            return ColumnKind::Text;
        case SQLITE_BLOB:
            return ColumnKind::Blob;
        default:
            return ColumnKind::Null;
        }
    }
    LONGLONG Integer(int col) const override { return sqlite3_column_int64(m_stmt, col); }
    double Real(int col) const override { return sqlite3_column_double(m_stmt, col); }
    // The view points into the statement and lasts until the next step, reset or conversion of the
    // column. The text is fetched before its size, because fetching may convert the value and
    // change its length in bytes.
    std::string_view Text(int col) const override
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return {text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))};
    }
    // May convert the value to UTF-16 inside the statement, which invalidates a view that Text
    // gave for the same column. The size comes in bytes: three plain letters are 6 bytes, hence a
    // length of 3.
    std::u16string_view Text16(int col) override
    {
        const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(m_stmt, col));
        return {text ? text : u"", static_cast<std::size_t>(sqlite3_column_bytes16(m_stmt, col)) / sizeof(char16_t)};
    }
    std::basic_string_view<BYTE> Blob(int col) const override
    {
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, col));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col));
        // SQLite gives a null pointer for a blob of no bytes as well as for NULL, so both become
        // an empty view; Kind tells them apart.
        return data != nullptr ? std::basic_string_view<BYTE>(data, size) : std::basic_string_view<BYTE>();
    }

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt;
    bool m_rowPending;
    bool m_atEnd;
    std::string m_file; // a copy: a command may outlive its session
    // Weak, so that a rowset does not keep the cache alive after its connection;
    // CStatementCache::Return then finalizes the statement instead.
    std::weak_ptr<CStatementCache> m_cache;
    std::string m_sql;
};

class CSQLiteConnection final : public IConnection
{
public:
    CSQLiteConnection(sqlite3* db, std::filesystem::path file, bool readOnly, int busyTimeoutMs, bool denyWrite = false)
        : m_db(db), m_path(std::move(file)), m_file(m_path.string()), m_readOnly(readOnly), m_denyWrite(denyWrite),
          m_busyTimeoutMs(busyTimeoutMs)
    {}
    ~CSQLiteConnection() override
    {
        // Finalizes the idle statements before the handle is closed. Rowsets hold weak references,
        // so this is the cache's last owner.
        m_statements.reset();
        // If a rowset still holds a statement, sqlite3_close_v2 postpones the real close. Rolling
        // back explicitly keeps an open transaction, and its locks, from lasting until then.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }

    BackendKind Kind() const noexcept override { return BackendKind::SQLite; }
    const std::string& DisplayName() const noexcept override { return m_file; }

    HRESULT Reopen(std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where) override
    {
        sqlite3* db = nullptr;
        // Repeats the way this connection was opened, including the denial of writers, but never
        // creates the file: one deleted in the meantime makes the call fail.
        const int rc = Connect(m_file, m_readOnly, false, m_busyTimeoutMs, &db, m_denyWrite);
        if (rc != SQLITE_OK)
        {
            const HRESULT hr = FailSQLite(errors, db, rc, where.provider, where.source, m_file);
            sqlite3_close_v2(db);
            return hr;
        }
        out = std::make_unique<CSQLiteConnection>(db, m_path, m_readOnly, m_busyTimeoutMs, m_denyWrite);
        return S_OK;
    }

    HRESULT Execute(const std::string& sql, const CParameters& parameters, std::unique_ptr<IRowset>& rows,
                    DBROWCOUNT* rowsAffected, CDBErrorInfo& errors, const FailureContext& where) override
    {
        // Dropping the caller's previous rowset first sends its statement back to the cache, where
        // the lookup below can find it if the text is the same.
        rows.reset();
        sqlite3_stmt* stmt = m_statements->Take(sql);
        HRESULT hr = S_OK;
        if (stmt == nullptr)
        {
            hr = Prepare(sql, &stmt, errors, where);
            if (FAILED(hr))
                return hr;
        }
        hr = BindParameters(stmt, parameters, errors, where);
        if (FAILED(hr))
        {
            m_statements->Give(sql, stmt);
            return hr;
        }
        // SQLite cannot enter write-ahead logging inside a transaction, so the switch is tried
        // only while none is open, and before this statement starts one by itself.
        if (!sqlite3_stmt_readonly(stmt) && sqlite3_get_autocommit(m_db))
            BeforeFirstWrite();
        // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE through other
        // statements. After an UPDATE of 3 rows, a CREATE TABLE would still show 3; the total has
        // not moved, so 0 is reported instead.
        const sqlite3_int64 before = sqlite3_total_changes64(m_db);
        const int rc = sqlite3_step(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        {
            // The error is read before Give, whose calls on the same connection could replace it.
            hr = FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
            m_statements->Give(sql, stmt);
            return hr;
        }
        // A query without rows still has columns, and the caller needs a rowset to see their
        // names. The number of rows is not known yet, hence -1.
        if (rc == SQLITE_ROW || sqlite3_column_count(stmt) > 0)
        {
            rows = std::make_unique<CSQLiteRowset>(m_db, stmt, rc == SQLITE_ROW, m_file, m_statements, sql);
            if (rowsAffected != nullptr)
                *rowsAffected = -1;
            return S_OK;
        }
        // Only the statement's own rows count, not those its triggers or cascades touched.
        if (rowsAffected != nullptr)
            *rowsAffected =
                sqlite3_total_changes64(m_db) != before ? static_cast<DBROWCOUNT>(sqlite3_changes64(m_db)) : 0;
        m_statements->Give(sql, stmt);
        return S_OK;
    }

    HRESULT BeginGroup(CDBErrorInfo& errors, const FailureContext& where) override
    {
        if (sqlite3_get_autocommit(m_db))
            BeforeFirstWrite();
        // Outside a transaction a savepoint starts one, and releasing it commits; inside one it
        // nests, and its work remains subject to the outer commit or rollback.
        return Run("SAVEPOINT zrl_command", errors, where);
    }

    HRESULT EndGroup(bool commit, CDBErrorInfo& errors, const FailureContext& where) override
    {
        if (commit)
            return Run("RELEASE zrl_command", errors, where);
        // ROLLBACK TO undoes the work but leaves the savepoint in place, so the RELEASE is needed
        // to remove it and to end a transaction that the savepoint itself started.
        sqlite3_exec(m_db, "ROLLBACK TO zrl_command", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "RELEASE zrl_command", nullptr, nullptr, nullptr);
        return S_OK;
    }

    HRESULT Begin(bool write, CDBErrorInfo& errors, const FailureContext& where) override
    {
        // A writer takes the write lock at once, so that a read followed by a write cannot find the
        // database changed under it.
        if (write)
            BeforeFirstWrite();
        return Run(write ? "BEGIN IMMEDIATE" : "BEGIN", errors, where);
    }
    HRESULT Commit(CDBErrorInfo& errors, const FailureContext& where) override { return Run("COMMIT", errors, where); }
    HRESULT Rollback(CDBErrorInfo& errors, const FailureContext& where) override
    {
        return Run("ROLLBACK", errors, where);
    }
    bool InTransaction() const noexcept override { return sqlite3_get_autocommit(m_db) == 0; }
    LONGLONG LastInsertId() const noexcept override { return sqlite3_last_insert_rowid(m_db); }

    HRESULT GetColumns(std::string_view table, std::vector<CColumnInfo>& columns, CDBErrorInfo& errors,
                       const FailureContext& where) override
    {
        columns.clear();
        std::unique_ptr<IRowset> rows;
        // Finds the table's name as stored, whatever case the caller used. NOCASE folds the 26
        // ASCII letters alone, so other letters must match exactly.
        HRESULT hr = Execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                             CParameters{CDBValue::Text(std::string(table))}, rows, nullptr, errors, where);
        bool row = false;
        if (SUCCEEDED(hr))
            hr = rows->Next(row, errors, where);
        if (FAILED(hr) || !row)
            return hr;
        // Copied before the rowset goes, since the view points into its statement.
        const std::string tableName(rows->Text(0));
        rows.reset();

        hr = Execute("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid",
                     CParameters{CDBValue::Text(tableName)}, rows, nullptr, errors, where);
        while (SUCCEEDED(hr) && SUCCEEDED(hr = rows->Next(row, errors, where)) && row)
        {
            CColumnInfo c;
            c.tableName = tableName;
            // SQLite numbers columns from 0, while ordinals and bindings count from 1.
            c.ordinal = static_cast<ULONG>(rows->Integer(0) + 1);
            c.columnName = std::string(rows->Text(1));
            c.declaredType = rows->Kind(2) == ColumnKind::Text ? std::string(rows->Text(2)) : std::string();
            c.type = TypeFromDeclared(c.declaredType, c.maxLength);
            // pk is the column's place within the primary key, counted from 1, or 0 outside it.
            // "Id INTEGER PRIMARY KEY" reports notnull 0 and pk 1, and is therefore given as not
            // nullable.
            const bool primaryKey = rows->Kind(5) == ColumnKind::Integer && rows->Integer(5) != 0;
            c.isNullable = rows->Integer(3) == 0 && !primaryKey;
            c.hasDefault = rows->Kind(4) != ColumnKind::Null;
            // The default is the expression as written in the schema, so a text default still has
            // its quotes.
            c.defaultText = rows->Kind(4) == ColumnKind::Text ? std::string(rows->Text(4)) : std::string();
            columns.push_back(std::move(c));
        }
        // A failure midway must not leave a list that looks like a table with fewer columns.
        if (FAILED(hr))
            columns.clear();
        return FAILED(hr) ? hr : S_OK;
    }

    HRESULT GetTableNames(std::vector<std::string>& tables, CDBErrorInfo& errors, const FailureContext& where) override
    {
        tables.clear();
        std::unique_ptr<IRowset> rows;
        // An unescaped underscore in LIKE matches any character and would also hide a table named
        // "sqliteX"; with '|' before it, it stands for itself and hides just SQLite's internal
        // tables.
        HRESULT hr = Execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite|_%' ESCAPE "
                             "'|' ORDER BY name",
                             CParameters{}, rows, nullptr, errors, where);
        bool row = false;
        while (SUCCEEDED(hr) && SUCCEEDED(hr = rows->Next(row, errors, where)) && row)
            tables.emplace_back(rows->Text(0));
        return FAILED(hr) ? hr : S_OK;
    }

    // Copies the live database page by page into a temporary file beside the destination. Every
    // failure path removes that file, so the destination keeps its old content until the final
    // rename.
    HRESULT BackupTo(const std::filesystem::path& destination, CDBErrorInfo& errors,
                     const FailureContext& where) override
    {
        const std::filesystem::path temp = TemporaryBeside(destination);
        RemoveDatabaseFiles(temp);
        sqlite3* out = nullptr;
        int rc = sqlite3_open_v2(temp.string().c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK)
        {
            const HRESULT hr = FailSQLite(errors, out, rc, where.provider, where.source, destination.string());
            sqlite3_close_v2(out);
            RemoveDatabaseFiles(temp);
            return hr;
        }
        sqlite3_busy_timeout(out, m_busyTimeoutMs);
        sqlite3_backup* backup = sqlite3_backup_init(out, "main", m_db, "main");
        if (backup == nullptr)
        {
            const HRESULT hr =
                FailSQLite(errors, out, sqlite3_errcode(out), where.provider, where.source, destination.string());
            sqlite3_close_v2(out);
            RemoveDatabaseFiles(temp);
            return hr;
        }
        // -1 copies all remaining pages in one step, so the copy shows a single state of the
        // source.
        rc = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (rc != SQLITE_DONE)
        {
            const HRESULT hr = FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
            sqlite3_close_v2(out);
            RemoveDatabaseFiles(temp);
            return hr;
        }
        // Plain sqlite3_close, unlike sqlite3_close_v2, refuses while anything is still open on
        // the handle. Success therefore means the copy is really closed before it is checked and
        // renamed.
        rc = sqlite3_close(out);
        // The copy takes the destination's name only once it reads back whole.
        if (rc == SQLITE_OK)
        {
            const HRESULT verified = VerifyDatabaseFile(temp, errors, where);
            if (FAILED(verified))
            {
                RemoveDatabaseFiles(temp);
                return verified;
            }
        }
        std::error_code ec;
        if (rc == SQLITE_OK)
            std::filesystem::rename(temp, destination, ec);
        if (rc != SQLITE_OK || ec)
        {
            RemoveDatabaseFiles(temp);
            return Fail(errors, E_FAIL, where.provider, where.source,
                        "Database '" + m_file + "' could not be copied to '" + destination.string() +
                            "': " + (ec ? ec.message() : std::string(sqlite3_errstr(rc))) + ".");
        }
        return S_OK;
    }

    // VACUUM INTO writes a copy without free pages. SQLite refuses it inside a transaction and
    // when the destination already exists with content. It writes directly under the final name,
    // and no check is run on the result here.
    HRESULT CompactInto(const std::filesystem::path& destination, CDBErrorInfo& errors,
                        const FailureContext& where) override
    {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(m_db, "VACUUM INTO ?1", -1, &stmt, nullptr);
        if (rc == SQLITE_OK)
        {
            const std::string target = destination.string();
            sqlite3_bind_text(stmt, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
            rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                rc = SQLITE_OK;
        }
        HRESULT hr = S_OK;
        if (rc != SQLITE_OK)
            hr = FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
        sqlite3_finalize(stmt);
        return hr;
    }

private:
    void BeforeFirstWrite()
    {
        if (m_readOnly || m_journalChecked)
            return;
        // Set before the attempt, so the switch is tried once per connection even if another
        // connection prevents it.
        m_journalChecked = true;
        UseWriteAheadLog(m_db);
    }

    HRESULT Run(const char* sql, CDBErrorInfo& errors, const FailureContext& where)
    {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        return rc == SQLITE_OK ? S_OK : FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
    }

    HRESULT Prepare(const std::string& sql, sqlite3_stmt** stmt, CDBErrorInfo& errors, const FailureContext& where)
    {
        *stmt = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), stmt, &tail);
        if (rc != SQLITE_OK)
        {
            const HRESULT hr = FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return hr;
        }
        // SQLite reports success without a statement when the text holds nothing but blanks or
        // comments.
        if (*stmt == nullptr)
            return Fail(errors, DB_E_NOCOMMAND, where.provider, where.source,
                        "Database '" + m_file + "': the command text is empty.");
        // One statement per command: what follows it may only be blanks and ';'.
        const char* end = sql.data() + sql.size();
        // For "SELECT 1; SELECT 2" the tail begins after the first ';': the blank is passed over
        // and the 'S' refuses the command, quoting at most 40 bytes from there. A comment after
        // the ';' is refused as well.
        for (const char* p = tail; p != nullptr && p < end; ++p)
            if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\f' && *p != '\v')
            {
                sqlite3_finalize(*stmt);
                *stmt = nullptr;
                return Fail(errors, DB_E_ERRORSINCOMMAND, where.provider, where.source,
                            "Database '" + m_file + "': more text follows the statement: \"" +
                                std::string(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, 40))) +
                                "\".");
            }
        return S_OK;
    }

    HRESULT BindParameters(sqlite3_stmt* stmt, const CParameters& parameters, CDBErrorInfo& errors,
                           const FailureContext& where)
    {
        // This is the highest parameter number, not the number of markers: "?1" used twice needs
        // one value, while "?3" alone needs three.
        const int markers = sqlite3_bind_parameter_count(stmt);
        const auto fail = [&](HRESULT hr, const std::string& text) {
            return Fail(errors, hr, where.provider, where.source, "Database '" + m_file + "': " + text);
        };
        // Surplus values are refused, and so are missing ones below, though SQLite would quietly
        // treat an unbound parameter as NULL. A NULL has to be passed as a value.
        if (parameters.Count() > static_cast<std::size_t>(markers))
            return fail(DB_E_BADBINDINFO,
                        std::to_string(parameters.Count()) + " values for " + std::to_string(markers) + " parameters.");
        for (int i = 1; i <= markers; ++i)
        {
            if (static_cast<std::size_t>(i) > parameters.Count())
                return fail(DB_E_PARAMNOTOPTIONAL, "no value for parameter " + std::to_string(i) + ".");
            const CDBValue& v = parameters.Get(static_cast<std::size_t>(i));
            int rc = SQLITE_OK;
            if (v.IsNull())
                rc = sqlite3_bind_null(stmt, i);
            else if (v.IsInteger())
                rc = sqlite3_bind_int64(stmt, i, v.AsInteger());
            else if (v.IsReal())
                rc = sqlite3_bind_double(stmt, i, v.AsReal());
            else if (v.IsText())
                rc = sqlite3_bind_text64(stmt, i, v.AsText().data(), v.AsText().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            else
                rc = sqlite3_bind_blob64(stmt, i, v.AsBlob().data(), v.AsBlob().size(), SQLITE_TRANSIENT);
            if (rc != SQLITE_OK)
                return FailSQLite(errors, m_db, rc, where.provider, where.source, m_file);
        }
        return S_OK;
    }

    sqlite3* m_db;
    std::filesystem::path m_path;
    std::string m_file;
    bool m_readOnly;
    bool m_denyWrite;
    int m_busyTimeoutMs;
    bool m_journalChecked = false;
    // The one lasting strong reference to the cache; that is what lets the destructor finalize the
    // idle statements by resetting it.
    std::shared_ptr<CStatementCache> m_statements = std::make_shared<CStatementCache>();
};

} // namespace

// Joins the process id and a counter to the full name, so "a.db" in process 12 gives
// "a.db.tmp-12-0", then "a.db.tmp-12-1". The atomic counter keeps threads apart; the file itself
// is not created here.
std::filesystem::path TemporaryBeside(const std::filesystem::path& file)
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return temp;
}

// The side files must go with the database: a log or journal left behind could be applied to a new
// database created under the same name. Errors are ignored, since a missing file is the usual
// case.
void RemoveDatabaseFiles(const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-wal"), ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-shm"), ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-journal"), ec);
}

HRESULT VerifyDatabaseFile(const std::filesystem::path& file, CDBErrorInfo& errors, const FailureContext& where)
{
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::string problem;
    if (rc == SQLITE_OK)
    {
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &stmt, nullptr);
        // A sound file gives the single row "ok"; otherwise the rows describe problems, of which
        // the first is reported. Ending without a row leaves rc at SQLITE_DONE, which counts as a
        // failure below.
        if (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
        {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            if (text == nullptr || std::string_view(text) != "ok")
                problem = text != nullptr ? text : "no answer";
            rc = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
    }
    HRESULT hr = S_OK;
    if (rc != SQLITE_OK)
        hr = FailSQLite(errors, db, rc, where.provider, where.source, file.string());
    else if (!problem.empty())
        hr = Fail(errors, DB_E_ERRORSOCCURRED, where.provider, where.source,
                  "The copy '" + file.string() + "' does not read back: " + problem);
    // Closed before the flush, because closing the last connection moves what is still in a
    // write-ahead log into the database file.
    sqlite3_close_v2(db);
    // Written through to the disk before it may take another file's place.
    if (SUCCEEDED(hr))
    {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0)
            hr = Fail(errors, E_FAIL, where.provider, where.source,
                      "The copy '" + file.string() + "' could not be written to the disk.");
        if (fd >= 0)
            ::close(fd);
    }
    return hr;
}

HRESULT OpenSQLiteConnection(const std::filesystem::path& file, bool readOnly, int busyTimeoutMs,
                             std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where,
                             bool denyWrite)
{
    sqlite3* db = nullptr;
    // denyWrite counts for readers alone. It is masked in the same way for the connection object,
    // so that Reopen repeats exactly this choice.
    const int rc = Connect(file.string(), readOnly, false, busyTimeoutMs, &db, readOnly && denyWrite);
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = FailSQLite(errors, db, rc, where.provider, where.source, file.string());
        sqlite3_close_v2(db);
        return hr;
    }
    // When a file may not be written, SQLite can fall back to opening it read-only and still
    // report success. Checking here gives a clear refusal now instead of an error at the first
    // write.
    if (!readOnly && sqlite3_db_readonly(db, "main") == 1)
    {
        sqlite3_close_v2(db);
        return Fail(errors, DB_SEC_E_PERMISSIONDENIED, where.provider, where.source,
                    "Database '" + file.string() + "' cannot be opened for writing.");
    }
    // From here on the connection object owns the handle; the failure paths above close it
    // themselves.
    out = std::make_unique<CSQLiteConnection>(db, file, readOnly, busyTimeoutMs, readOnly && denyWrite);
    return S_OK;
}

HRESULT CreateSQLiteDatabase(const std::filesystem::path& file, std::string_view script, int busyTimeoutMs,
                             CDBErrorInfo& errors, const FailureContext& where)
{
    sqlite3* db = nullptr;
    int rc = Connect(file.string(), false, true, busyTimeoutMs, &db);
    if (rc == SQLITE_OK)
    {
        // Set before the script runs, so its tables and rows are already written through the log.
        UseWriteAheadLog(db);
        // sqlite3_exec needs a terminating zero, which a string_view does not promise. It runs the
        // statements in turn and stops at the first failure.
        const std::string text(script);
        rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = FailSQLite(errors, db, rc, where.provider, where.source, file.string());
        sqlite3_close_v2(db);
        // Statements before the failing one may already be stored, so the file is removed along
        // with its side files rather than left half made.
        RemoveDatabaseFiles(file);
        return hr;
    }
    sqlite3_close_v2(db);
    return S_OK;
}

} // namespace zrl::db
