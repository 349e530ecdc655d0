/*
 * Runs OLE DB style data access on top of SQLite database files. A data source checks the provider
 * name, the file and the mode, and keeps a connection of its own; a session opened from it makes a
 * second connection to the same file, and commands borrow the session's handle. A command
 * translates its text, prepares and binds it, and takes the first step at once, so that MoveNext
 * delivers that waiting row before it steps again. Failures are collected in the object's m_errors
 * and returned as HRESULTs. The functions at the end build, copy and compact whole files from
 * these same pieces.
 */
#include "platform/db/provider.h"

#include "platform/db/data_link.h"
#include "platform/db/dialect.h"
#include "platform/db/provider_names.h"
#include "platform/db/text.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

using zrl::db::Fail;

namespace {

// How long a connection waits on another's lock before SQLite gives up with a busy error.
// OpenResolved picks between the two by mode when the data source has no timeout of its own yet;
// building a database from a script uses the read-write one.
constexpr int kReadOnlyBusyTimeoutMs = 2000;
constexpr int kReadWriteBusyTimeoutMs = 5000;

// Compares the trimmed name without regard to case against the three names served here. `jet` is
// written on both outcomes and is true just for the Jet name; the data source keeps it, and
// GetProviderFileName answers from it.
bool IsKnownProvider(std::string_view provider, bool& jet)
{
    const std::string_view name = zrl::db::Trim(provider);
    jet = zrl::db::EqualsNoCase(name, zrl::db::kJetProviderName);
    return jet || zrl::db::EqualsNoCase(name, zrl::db::kProviderName) ||
           zrl::db::EqualsNoCase(name, zrl::db::kVersionIndependentProviderName);
}

// Read-only when the mode asks only to read, or asks for no access but denies others writing
// (how a consumer that accepted a read-only database opens it).
bool ModeIsReadOnly(LONG mode)
{
    // The two access bits are judged first: read alone is read-only, while write, or read and
    // write, falls through to the last line with access not 0 and so gives false.
    const LONG access = mode & DB_MODE_READWRITE;
    if (access == DB_MODE_READ)
        return true;
    // The mask keeps all the sharing bits, so the comparison holds only when deny-write stands
    // alone. Share-exclusive contains the deny-write bit but also deny-read, so it does not match
    // and the file is opened for writing; so is one with deny-none.
    return access == 0 && (mode & (DB_MODE_SHARE_EXCLUSIVE | DB_MODE_SHARE_DENY_NONE)) == DB_MODE_SHARE_DENY_WRITE;
}

// A name in the same folder as the file, so that a later rename stays within one file system and
// can replace the target in one step. The process id keeps processes apart and the counter keeps
// calls within one process apart: "a.db" becomes "a.db.tmp-412-0", then "a.db.tmp-412-1".
std::filesystem::path TemporaryBeside(const std::filesystem::path& file)
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path temp = file;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    return temp;
}

// Takes the side files along with the database, because a write-ahead log or journal left under
// the same name could be applied to the next database created there. Errors are dropped on purpose
// of the error_code overload: a file that is not there is the usual case, and callers go on either
// way.
void RemoveDatabaseFiles(const std::filesystem::path& file)
{
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-wal"), ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-shm"), ec);
    std::filesystem::remove(std::filesystem::path(file.string() + "-journal"), ec);
}

// Opens and sets up a connection: extended result codes, the lock wait, foreign keys on, double
// quotes never taken as text, and a first read so that a file that is not a database fails here.
int Connect(const std::string& file, bool readOnly, bool create, int busyTimeoutMs, sqlite3** out)
{
    // Without the create flag a missing file is an error rather than a new empty database;
    // CreateDatabaseFromScript is the one caller that asks for creation, and it passes readOnly as
    // false.
    int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    if (create)
        flags |= SQLITE_OPEN_CREATE;
    *out = nullptr;
    // SQLite usually hands back a handle even when opening fails, and that handle carries the
    // message. So no failure path here closes it: the caller words the error from *out first and
    // then closes it, which is harmless when it is null.
    int rc = sqlite3_open_v2(file.c_str(), out, flags, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    sqlite3* db = *out;
    sqlite3_extended_result_codes(db, 1);
    // Set before the first read below, so that this read already waits for a lock instead of
    // failing at once.
    sqlite3_busy_timeout(db, busyTimeoutMs);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Defensive mode refuses SQL that could damage the file itself, such as direct edits of the
    // schema table through writable_schema.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    int foreignKeys = 0;
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreignKeys);
    if (rc != SQLITE_OK)
        return rc;
    // The call reports the resulting setting through its last argument, and that is checked as
    // well as the return code: a connection that does not enforce foreign keys is refused rather
    // than used.
    if (foreignKeys != 1)
        return SQLITE_MISUSE;
    // sqlite3_open_v2 does not read the file yet. Counting the schema rows forces the header and
    // schema to be read, so a text file with a database's name is reported while opening and not
    // by the first query.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return rc;
    if (!readOnly)
    {
        // Readers then never block the writer, nor the writer the readers. A database that another
        // connection holds in the old journal mode simply stays in it.
        sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    }
    return SQLITE_OK;
}

// The binding type a declared column type stands for, and the character limit of TEXT(n).
DBTYPE TypeFromDeclared(const std::string& declared, DBLENGTH& maxLength)
{
    // Splits "TEXT(50)" into the name TEXT and the limit 50. A missing ')' lets the number run to
    // the end of the text, and anything that is not a number, as in "TEXT(n)", leaves the limit at
    // 0, which stands for no limit given. For "DECIMAL(10,2)" parsing stops at the comma and
    // yields 10.
    maxLength = 0;
    std::string upper = zrl::db::ToUpperAscii(declared);
    const std::size_t open = upper.find('(');
    if (open != std::string::npos)
    {
        const std::size_t close = upper.find(')', open);
        unsigned long n = 0;
        const char* first = upper.data() + open + 1;
        const char* last = upper.data() + (close == std::string::npos ? upper.size() : close);
        if (std::from_chars(first, last, n).ec == std::errc())
            maxLength = n;
        upper = std::string(zrl::db::Trim(std::string_view(upper).substr(0, open)));
    }
    const std::string_view t = zrl::db::Trim(upper);
    const auto has = [&](std::string_view part) { return t.find(part) != std::string_view::npos; };
    // The order of these tests matters. The exact names come before the search for "INT", since
    // SMALLINT, TINYINT and BIGINT all contain it and would otherwise become 4-byte integers.
    // INTEGER, INT and MEDIUMINT reach that search and do become DBTYPE_I4.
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
        // A length given for a binary type, as in "VARBINARY(16)", is dropped again, because
        // maxLength counts characters of text.
        maxLength = 0;
        return DBTYPE_BYTES;
    }
    // Whatever matched nothing above is treated as text, including a column declared with no type
    // at all.
    return DBTYPE_WSTR;
}

// Copies bytes instead of assigning through a cast pointer, since a binding's offset into the
// record need not be aligned for T. The number of bytes written is the size of the argument's
// type, so callers cast to the width the binding expects before they call.
template <class T>
void Store(BYTE* p, T v)
{
    std::memcpy(p, &v, sizeof v);
}

// Tries the whole text as an integer first, then as a real. "42" and "+42" give an integer; "1.5"
// stops the integer parse at the dot and gives the real 1.5; "9223372036854775808" is one too
// large for 64 bits and also ends up real. "12abc" fails both ways. `out` may hold a partial
// result when isReal is set, so the caller must choose by isReal.
bool ParseInteger(std::string_view text, LONGLONG& out, double& real, bool& isReal)
{
    text = zrl::db::Trim(text);
    isReal = false;
    if (text.empty())
        return false;
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is taken off first.
    if (text.front() == '+')
        text.remove_prefix(1);
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && p == text.data() + text.size())
        return true;
    const auto [q, ec2] = std::from_chars(text.data(), text.data() + text.size(), real);
    isReal = true;
    return ec2 == std::errc() && q == text.data() + text.size();
}

// A column value as a number: an integer, or a real for REAL columns and real-looking text.
enum class NumberKind { None, Integer, Real };

// Reads by the type the value is stored with, not the one the column was declared with, since
// SQLite may keep text in an integer column. Just one of `i` and `d` is meaningful afterwards, as
// the returned kind says. Blobs and NULL give None; GetData has dealt with NULL before it gets
// here.
NumberKind ColumnNumber(sqlite3_stmt* stmt, int col, LONGLONG& i, double& d)
{
    switch (sqlite3_column_type(stmt, col))
    {
    case SQLITE_INTEGER:
        i = sqlite3_column_int64(stmt, col);
        return NumberKind::Integer;
    case SQLITE_FLOAT:
        d = sqlite3_column_double(stmt, col);
        return NumberKind::Real;
    case SQLITE_TEXT:
    {
        // The text is fetched before its byte count: sqlite3_column_bytes then reports the size of
        // the UTF-8 form just produced. The explicit length also keeps text with embedded zero
        // bytes whole.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        bool isReal = false;
        if (zrl::db::EqualsNoCase(zrl::db::Trim(view), "true") || zrl::db::EqualsNoCase(zrl::db::Trim(view), "yes"))
        {
            // -1 is VARIANT_TRUE, the value a true Boolean has in OLE Automation, so text "true"
            // or "yes" reads as that number in an integer binding.
            i = -1;
            return NumberKind::Integer;
        }
        if (zrl::db::EqualsNoCase(zrl::db::Trim(view), "false") || zrl::db::EqualsNoCase(zrl::db::Trim(view), "no"))
        {
            i = 0;
            return NumberKind::Integer;
        }
        if (!ParseInteger(view, i, d, isReal))
            return NumberKind::None;
        return isReal ? NumberKind::Real : NumberKind::Integer;
    }
    default:
        return NumberKind::None;
    }
}

// Integer of a binding's type, with range and sign checks. Reals round half to even.
template <class T>
DBSTATUS StoreInteger(sqlite3_stmt* stmt, int col, BYTE* value)
{
    LONGLONG i = 0;
    double d = 0;
    const NumberKind kind = ColumnNumber(stmt, col, i, d);
    if (kind == NumberKind::None)
        return DBSTATUS_E_CANTCONVERTVALUE;
    if (kind == NumberKind::Real)
    {
        // Text such as "inf" or "nan" can parse as a real, and neither has an integer value, so
        // both are turned away before rounding.
        if (!std::isfinite(d))
            return DBSTATUS_E_DATAOVERFLOW;
        // With the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
        d = std::nearbyint(d);
        // Casting a double outside the 64-bit range is undefined, so the range is checked first.
        // The bounds are -2^63 and 2^63: the lower one is itself a valid integer and passes, while
        // the upper one is one past the largest and is refused.
        if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            return DBSTATUS_E_DATAOVERFLOW;
        i = static_cast<LONGLONG>(d);
    }
    // The sign is tested apart from the size so that the consumer can tell the two apart. For an
    // unsigned byte, -1 gives SIGNMISMATCH and 300 gives DATAOVERFLOW; the cast to ULONGLONG is
    // sound because negatives are already gone. For a signed byte, both 200 and -200 give
    // DATAOVERFLOW.
    if constexpr (std::is_unsigned_v<T>)
    {
        if (i < 0)
            return DBSTATUS_E_SIGNMISMATCH;
        if (static_cast<ULONGLONG>(i) > std::numeric_limits<T>::max())
            return DBSTATUS_E_DATAOVERFLOW;
    }
    else
    {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
            return DBSTATUS_E_DATAOVERFLOW;
    }
    Store(value, static_cast<T>(i));
    return DBSTATUS_S_OK;
}

// Shares ColumnNumber with the integer path, so numeric text is accepted here too. An integer
// beyond 2^53 may lose its lowest digits on the way to a double.
DBSTATUS StoreReal(sqlite3_stmt* stmt, int col, BYTE* value, bool single)
{
    LONGLONG i = 0;
    double d = 0;
    const NumberKind kind = ColumnNumber(stmt, col, i, d);
    if (kind == NumberKind::None)
        return DBSTATUS_E_CANTCONVERTVALUE;
    if (kind == NumberKind::Integer)
        d = static_cast<double>(i);
    if (single)
    {
        // Finite values too large for a float, such as 1e39, are an overflow; infinities and NaN
        // pass through because a float can hold them. Digits lost in narrowing are not reported.
        if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max())
            return DBSTATUS_E_DATAOVERFLOW;
        Store(value, static_cast<float>(d));
    }
    else
    {
        Store(value, d);
    }
    return DBSTATUS_S_OK;
}

// One column into the record as the binding asks; the length goes to `length`.
DBSTATUS FetchColumn(sqlite3_stmt* stmt, int col, const DBBINDING& b, BYTE* value, DBLENGTH& length)
{
    // `length` is the size of the complete value even when less was copied, so a consumer that
    // sees TRUNCATED can tell how large a buffer it needs. For the fixed-size types it is set
    // before the conversion and stays set if that fails.
    length = 0;
    switch (b.wType)
    {
    case DBTYPE_I1: length = 1; return StoreInteger<std::int8_t>(stmt, col, value);
    case DBTYPE_UI1: length = 1; return StoreInteger<std::uint8_t>(stmt, col, value);
    case DBTYPE_I2: length = 2; return StoreInteger<std::int16_t>(stmt, col, value);
    case DBTYPE_UI2: length = 2; return StoreInteger<std::uint16_t>(stmt, col, value);
    case DBTYPE_I4: length = 4; return StoreInteger<std::int32_t>(stmt, col, value);
    case DBTYPE_UI4: length = 4; return StoreInteger<std::uint32_t>(stmt, col, value);
    case DBTYPE_I8: length = 8; return StoreInteger<std::int64_t>(stmt, col, value);
    case DBTYPE_UI8: length = 8; return StoreInteger<std::uint64_t>(stmt, col, value);
    case DBTYPE_R4: length = 4; return StoreReal(stmt, col, value, true);
    case DBTYPE_R8:
    // A date travels as a plain double. A column holding the text "2024-01-31" is not a number to
    // ColumnNumber and so ends as CANTCONVERTVALUE.
    case DBTYPE_DATE: length = 8; return StoreReal(stmt, col, value, false);
    case DBTYPE_BOOL:
    {
        length = sizeof(VARIANT_BOOL);
        LONGLONG i = 0;
        double d = 0;
        const NumberKind kind = ColumnNumber(stmt, col, i, d);
        if (kind == NumberKind::None)
            return DBSTATUS_E_CANTCONVERTVALUE;
        // Anything other than zero is true, so 2 and 0.5 both are, and the record receives
        // VARIANT_TRUE rather than the number itself.
        const bool truth = kind == NumberKind::Integer ? i != 0 : d != 0.0;
        Store(value, truth ? VARIANT_TRUE : VARIANT_FALSE);
        return DBSTATUS_S_OK;
    }
    case DBTYPE_STR:
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
        const std::string_view view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, col)));
        length = view.size();
        if (b.cbMaxLen == 0)
            return view.empty() ? DBSTATUS_S_OK : DBSTATUS_S_TRUNCATED;
        // One byte of the buffer is kept for the closing zero. "hello" into cbMaxLen 4 copies at
        // most 3 bytes, ends them with 0, reports length 5 and returns TRUNCATED. With cbMaxLen 0
        // there is no room even for the zero, and nothing is written.
        const std::size_t n = zrl::db::Utf8PrefixLength(view, b.cbMaxLen - 1);
        std::memcpy(value, view.data(), n);
        value[n] = 0;
        return n < view.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    case DBTYPE_WSTR:
    {
        const auto* text = static_cast<const char16_t*>(sqlite3_column_text16(stmt, col));
        const std::u16string_view view(text ? text : u"",
                                       static_cast<std::size_t>(sqlite3_column_bytes16(stmt, col)) / sizeof(char16_t));
        length = view.size() * sizeof(char16_t);
        // cbMaxLen counts bytes for this type too, so 10 bytes hold 5 units: 4 of text and the
        // closing zero. An odd byte at the end goes unused, and a buffer of 1 byte counts as
        // having no room.
        const std::size_t capacity = b.cbMaxLen / sizeof(char16_t);
        if (capacity == 0)
            return view.empty() ? DBSTATUS_S_OK : DBSTATUS_S_TRUNCATED;
        const std::size_t n = zrl::db::Utf16PrefixLength(view, capacity - 1);
        std::memcpy(value, view.data(), n * sizeof(char16_t));
        Store(value + n * sizeof(char16_t), char16_t(0));
        return n < view.size() ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    case DBTYPE_BYTES:
    {
        const void* blob = sqlite3_column_blob(stmt, col);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, col));
        length = size;
        const std::size_t n = size < b.cbMaxLen ? size : b.cbMaxLen;
        // SQLite returns a null pointer for an empty blob, and memcpy must not be given one even
        // for 0 bytes. Blobs get no closing zero, so the whole of cbMaxLen is available for data.
        if (n > 0)
            std::memcpy(value, blob, n);
        return n < size ? DBSTATUS_S_TRUNCATED : DBSTATUS_S_OK;
    }
    default:
        return DBSTATUS_E_BADACCESSOR;
    }
}

// The record size of a type, with 0 meaning its size varies. IsSupportedBindingType, the default
// length in CAccessor::Column and the clearing of NULL values in GetData all rest on it, so a type
// added to FetchColumn needs its entry here as well.
std::size_t FixedSize(DBTYPE type)
{
    switch (type)
    {
    case DBTYPE_I1:
    case DBTYPE_UI1: return 1;
    case DBTYPE_I2:
    case DBTYPE_UI2:
    case DBTYPE_BOOL: return 2;
    case DBTYPE_I4:
    case DBTYPE_UI4:
    case DBTYPE_R4: return 4;
    case DBTYPE_I8:
    case DBTYPE_UI8:
    case DBTYPE_R8:
    case DBTYPE_DATE: return 8;
    default: return 0;
    }
}

bool IsSupportedBindingType(DBTYPE type)
{
    return FixedSize(type) != 0 || type == DBTYPE_STR || type == DBTYPE_WSTR || type == DBTYPE_BYTES;
}

} // namespace

// ---- CDataSource ------------------------------------------------------------------------------

CDataSource::CDataSource(CDataSource&& other) noexcept
{
    *this = std::move(other);
}

// Serves the move constructor too, where Close must find m_db null. The handle is exchanged for
// null so that the moved-from object's destructor does not close the connection that now lives
// here, and the self-check keeps `x = std::move(x)` from closing its own handle.
CDataSource& CDataSource::operator=(CDataSource&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_db = std::exchange(other.m_db, nullptr);
        m_path = std::move(other.m_path);
        m_dataLink = std::move(other.m_dataLink);
        m_provider = std::move(other.m_provider);
        m_mode = other.m_mode;
        m_readOnly = other.m_readOnly;
        m_jet = other.m_jet;
        m_busyTimeoutMs = other.m_busyTimeoutMs;
        m_errors = std::move(other.m_errors);
    }
    return *this;
}

CDataSource::~CDataSource()
{
    Close();
}

void CDataSource::Close()
{
    // The _v2 form accepts statements that are still open: SQLite then keeps the connection until
    // the last of them is finalized, instead of refusing to close.
    if (m_db != nullptr)
        sqlite3_close_v2(m_db);
    m_db = nullptr;
}

HRESULT CDataSource::Open(std::string_view provider, const std::filesystem::path& file, LONG mode)
{
    // Drops the earlier connection before anything is checked, so a failed Open leaves the object
    // closed rather than on the old database. m_dataLink is cleared because this database was not
    // reached through a data-link file.
    Close();
    m_dataLink.clear();
    return OpenResolved(provider, file, mode, "CDataSource::Open");
}

// The common last part of the three ways to open. It expects m_db to be closed already, as each of
// them ensures, and `source` is the caller's name for the error records. The members that describe
// the database change only after each check has passed, so a failure leaves no half-set state.
HRESULT CDataSource::OpenResolved(std::string_view provider, const std::filesystem::path& file, LONG mode,
                                  const char* source)
{
    m_errors.Clear();
    bool jet = false;
    if (!IsKnownProvider(provider, jet))
        return Fail(m_errors, REGDB_E_CLASSNOTREG, zrl::db::kProviderName, source,
                    "OLE DB provider '" + std::string(provider) + "' is not installed (data source '" + file.string() +
                        "').");
    if (file.empty())
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source, "No database file is named.");
    std::error_code ec;
    // Checked ahead of SQLite so that a missing file and a folder get messages of their own. The
    // error_code overloads turn file-system errors into a plain false instead of an exception.
    if (!std::filesystem::is_regular_file(file, ec))
        return Fail(m_errors, HRESULT_FROM_WIN32(2), zrl::db::kProviderName, source,
                    "Database file '" + file.string() +
                        (std::filesystem::exists(file, ec) ? "' is not a regular file." : "' does not exist."));

    const bool readOnly = ModeIsReadOnly(mode);
    const int timeout = m_busyTimeoutMs > 0 ? m_busyTimeoutMs : readOnly ? kReadOnlyBusyTimeoutMs : kReadWriteBusyTimeoutMs;
    sqlite3* db = nullptr;
    const int rc = Connect(file.string(), readOnly, false, timeout, &db);
    if (rc != SQLITE_OK)
    {
        // The failure is worded before the handle is closed, since the message is read through the
        // handle.
        const HRESULT hr = zrl::db::FailSQLite(m_errors, db, rc, zrl::db::kProviderName, source, file.string());
        sqlite3_close_v2(db);
        return hr;
    }
    // When the file may not be written, SQLite quietly falls back to a read-only connection and
    // still reports success. Asking here makes the caller learn of it now and not at the first
    // INSERT.
    if (!readOnly && sqlite3_db_readonly(db, "main") == 1)
    {
        sqlite3_close_v2(db);
        return Fail(m_errors, DB_SEC_E_PERMISSIONDENIED, zrl::db::kProviderName, source,
                    "Database '" + file.string() + "' cannot be opened for writing.");
    }
    m_db = db;
    m_path = file;
    m_provider = std::string(zrl::db::Trim(provider));
    m_mode = mode;
    m_readOnly = readOnly;
    m_jet = jet;
    // Kept as resolved, because CSession::Open and BackupTo use this value for the connections
    // they make.
    m_busyTimeoutMs = timeout;
    return S_OK;
}

HRESULT CDataSource::OpenFromInitializationString(std::string_view initString, const std::filesystem::path& baseFolder)
{
    Close();
    m_errors.Clear();
    m_dataLink.clear();
    CDataLink link;
    std::string error;
    if (FAILED(zrl::db::ParseInitializationString(initString, link, error)))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string is not valid: " + error + ".");
    const std::string provider = link.Provider();
    if (provider.empty())
        return Fail(m_errors, CO_E_CLASSSTRING, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string names no provider.");
    // Used when the string has no Mode at all. It names no access and does not deny writing, so
    // ModeIsReadOnly gives false and the database is opened for writing.
    LONG mode = DB_MODE_SHARE_DENY_NONE;
    if (const auto text = link.Find("Mode"); text && !zrl::db::ParseMode(*text, mode))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, "CDataSource::OpenFromInitializationString",
                    "The initialisation string has an unknown Mode '" + *text + "'.");
    // A relative path is taken from baseFolder: "db/main.sqlite" with "/srv/app" gives
    // "/srv/app/db/main.sqlite". With no base folder it stays relative to the working directory.
    // An empty path is passed on as it is, for OpenResolved to report.
    std::filesystem::path file = link.DataSource();
    if (!file.empty() && file.is_relative() && !baseFolder.empty())
        file = baseFolder / file;
    return OpenResolved(provider, file, mode, "CDataSource::OpenFromInitializationString");
}

HRESULT CDataSource::OpenFromFileName(const std::filesystem::path& dataLinkFile)
{
    Close();
    m_errors.Clear();
    m_dataLink.clear();
    CDataLink link;
    HRESULT hr = zrl::db::LoadDataLinkFile(dataLinkFile, link, m_errors);
    if (FAILED(hr))
        return hr;
    const char* source = "CDataSource::OpenFromFileName";
    const std::string provider = link.Provider();
    const std::string where = "Data-link file '" + dataLinkFile.string() + "'";
    bool jet = false;
    if (provider.empty())
        return Fail(m_errors, CO_E_CLASSSTRING, zrl::db::kProviderName, source, where + " names no provider.");
    // OpenResolved makes this check again; it is made here first so that the message can name the
    // data-link file, which is where the name would have to be corrected.
    if (!IsKnownProvider(provider, jet))
        return Fail(m_errors, REGDB_E_CLASSNOTREG, zrl::db::kProviderName, source,
                    where + " names OLE DB provider '" + provider + "', which is not installed.");
    LONG mode = DB_MODE_SHARE_DENY_NONE;
    if (const auto text = link.Find("Mode"); text && !zrl::db::ParseMode(*text, mode))
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source, where + " has an unknown Mode '" + *text + "'.");
    std::filesystem::path file = link.DataSource();
    if (file.empty())
        return Fail(m_errors, E_INVALIDARG, zrl::db::kProviderName, source, where + " names no Data Source.");
    // A relative data source is taken from the folder of the data-link file, not from the working
    // directory, so the two files can be moved together.
    if (file.is_relative())
        file = dataLinkFile.parent_path() / file;
    hr = OpenResolved(provider, file, mode, source);
    if (FAILED(hr))
    {
        // The record names the database; say which data-link file led to it.
        CDBErrorInfo errors = m_errors;
        // Added after the call, because OpenResolved clears m_errors when it starts. The extended
        // list is then published again with SetDBErrorInfo, so that the extra record is seen there
        // as well.
        errors.Add(CDBErrorRecord{hr, zrl::db::kProviderName, source, "Opened through " + where + ".", 0});
        m_errors = errors;
        SetDBErrorInfo(m_errors);
        return hr;
    }
    m_dataLink = dataLinkFile;
    return S_OK;
}

std::string CDataSource::GetProviderFileName() const
{
    return m_jet ? zrl::db::kJetProviderFileName : zrl::db::kProviderFileName;
}

std::string CDataSource::GetProviderFriendlyName() const
{
    return zrl::db::kProviderFriendlyName;
}

std::string CDataSource::GetProviderVersion() const
{
    return zrl::db::kProviderVersion;
}

// Copies the open database into a temporary file next to the destination and renames it into place
// at the end. Until that rename the destination is untouched, so a copy that fails midway leaves
// what stood there before; each failure path removes the temporary files.
HRESULT CDataSource::BackupTo(const std::filesystem::path& destination)
{
    m_errors.Clear();
    const char* source = "CDataSource::BackupTo";
    if (m_db == nullptr)
        return Fail(m_errors, E_UNEXPECTED, zrl::db::kProviderName, source, "The data source is not open.");
    const std::filesystem::path temp = TemporaryBeside(destination);
    RemoveDatabaseFiles(temp);
    sqlite3* out = nullptr;
    int rc = sqlite3_open_v2(temp.string().c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = zrl::db::FailSQLite(m_errors, out, rc, zrl::db::kProviderName, source, destination.string());
        sqlite3_close_v2(out);
        RemoveDatabaseFiles(temp);
        return hr;
    }
    sqlite3_busy_timeout(out, m_busyTimeoutMs);
    sqlite3_backup* backup = sqlite3_backup_init(out, "main", m_db, "main");
    if (backup == nullptr)
    {
        const HRESULT hr = zrl::db::FailSQLite(m_errors, out, sqlite3_errcode(out), zrl::db::kProviderName, source,
                                               destination.string());
        sqlite3_close_v2(out);
        RemoveDatabaseFiles(temp);
        return hr;
    }
    // -1 asks for all the pages in one step, so SQLITE_DONE is the one good result. SQLITE_OK
    // would mean pages remain, and a busy or locked database counts as a failure, not as a reason
    // to retry. The step's code is kept because finish only releases the backup object.
    rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
    {
        const HRESULT hr = zrl::db::FailSQLite(m_errors, m_db, rc, zrl::db::kProviderName, source, m_path.string());
        sqlite3_close_v2(out);
        RemoveDatabaseFiles(temp);
        return hr;
    }
    // The plain close, unlike the _v2 form, reports whether the connection really ended. The file
    // must be finished and closed before it is renamed, so the rename depends on this result.
    rc = sqlite3_close(out);
    std::error_code ec;
    if (rc == SQLITE_OK)
        std::filesystem::rename(temp, destination, ec);
    if (rc != SQLITE_OK || ec)
    {
        RemoveDatabaseFiles(temp);
        // Either the close or the rename failed; `ec` is set only by the rename and so decides
        // whose message is quoted.
        return Fail(m_errors, E_FAIL, zrl::db::kProviderName, source,
                    "Database '" + m_path.string() + "' could not be copied to '" + destination.string() +
                        "': " + (ec ? ec.message() : std::string(sqlite3_errstr(rc))) + ".");
    }
    return S_OK;
}

HRESULT CDataSource::CompactInto(const std::filesystem::path& destination)
{
    m_errors.Clear();
    const char* source = "CDataSource::CompactInto";
    if (m_db == nullptr)
        return Fail(m_errors, E_UNEXPECTED, zrl::db::kProviderName, source, "The data source is not open.");
    sqlite3_stmt* stmt = nullptr;
    // SQLite writes a fresh, packed copy and leaves the open database as it is. The target must be
    // absent or empty, which is why CompactDatabase clears its temporary name first. Binding the
    // path as a parameter spares any quoting of apostrophes in it.
    int rc = sqlite3_prepare_v2(m_db, "VACUUM INTO ?1", -1, &stmt, nullptr);
    if (rc == SQLITE_OK)
    {
        const std::string target = destination.string();
        sqlite3_bind_text(stmt, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        // A statement that ran to its end reports DONE, not OK; mapping it lets one test below
        // cover failures of both prepare and step.
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
    }
    HRESULT hr = S_OK;
    if (rc != SQLITE_OK)
        hr = zrl::db::FailSQLite(m_errors, m_db, rc, zrl::db::kProviderName, source, m_path.string());
    sqlite3_finalize(stmt);
    return hr;
}

// ---- CSession ---------------------------------------------------------------------------------

CSession::CSession(CSession&& other) noexcept
{
    *this = std::move(other);
}

CSession& CSession::operator=(CSession&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_db = std::exchange(other.m_db, nullptr);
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
    if (m_db != nullptr)
    {
        // Rolls back explicitly because sqlite3_close_v2 puts off the real close while a command
        // still has a statement open. Without this, an unfinished transaction could keep its locks
        // until that command goes away. Uncommitted work is therefore lost when a session is
        // closed, destroyed or reopened.
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }
    m_db = nullptr;
}

HRESULT CSession::Open(const CDataSource& dataSource)
{
    Close();
    m_errors.Clear();
    if (!dataSource.IsOpen())
        return Fail(m_errors, E_UNEXPECTED, zrl::db::kProviderName, "CSession::Open", "The data source is not open.");
    // The session copies what it needs and opens a connection of its own, so it goes on working
    // after the data source is closed. The members are set before connecting so that a failure can
    // name the file and the provider.
    m_file = dataSource.m_path.string();
    m_provider = dataSource.m_provider;
    m_readOnly = dataSource.m_readOnly;
    sqlite3* db = nullptr;
    const int rc = Connect(m_file, m_readOnly, false, dataSource.m_busyTimeoutMs, &db);
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = zrl::db::FailSQLite(m_errors, db, rc, m_provider, "CSession::Open", m_file);
        sqlite3_close_v2(db);
        return hr;
    }
    m_db = db;
    return S_OK;
}

bool CSession::InTransaction() const noexcept
{
    // Asks SQLite instead of keeping a flag. That way a BEGIN run through Execute counts as well,
    // and so does a transaction that SQLite rolled back by itself after a serious error.
    return m_db != nullptr && sqlite3_get_autocommit(m_db) == 0;
}

// The isolation level is accepted but not used. Transactions do not nest: a second start is
// refused with XACT_E_XTIONEXISTS. A read-only session uses a plain BEGIN, because BEGIN IMMEDIATE
// asks for the write lock, which it cannot have.
HRESULT CSession::StartTransaction(ISOLEVEL)
{
    m_errors.Clear();
    const char* source = "CSession::StartTransaction";
    if (m_db == nullptr)
        return Fail(m_errors, E_UNEXPECTED, m_provider, source, "The session is not open.");
    if (InTransaction())
        return Fail(m_errors, XACT_E_XTIONEXISTS, m_provider, source,
                    "Database '" + m_file + "': a transaction is already open on this session.");
    // A writer takes the write lock at once, so that a read followed by a write cannot find the
    // database changed under it.
    const int rc = sqlite3_exec(m_db, m_readOnly ? "BEGIN" : "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return zrl::db::FailSQLite(m_errors, m_db, rc, m_provider, source, m_file);
    return S_OK;
}

HRESULT CSession::Commit(bool retaining)
{
    m_errors.Clear();
    const char* source = "CSession::Commit";
    if (!InTransaction())
        return Fail(m_errors, XACT_E_NOTRANSACTION, m_provider, source, "Database '" + m_file + "': no transaction is open.");
    // A COMMIT that fails because the database is busy leaves the transaction open, so the caller
    // may try again or call Abort.
    const int rc = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return zrl::db::FailSQLite(m_errors, m_db, rc, m_provider, source, m_file);
    // Retaining means that a new transaction follows at once. The result is then that of the new
    // start, so a failure returned from here can come after the commit itself has taken effect.
    return retaining ? StartTransaction() : S_OK;
}

HRESULT CSession::Abort(bool retaining)
{
    m_errors.Clear();
    const char* source = "CSession::Abort";
    if (!InTransaction())
        return Fail(m_errors, XACT_E_NOTRANSACTION, m_provider, source, "Database '" + m_file + "': no transaction is open.");
    const int rc = sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return zrl::db::FailSQLite(m_errors, m_db, rc, m_provider, source, m_file);
    return retaining ? StartTransaction() : S_OK;
}

// A table that does not exist is not an error: the result is S_OK with no columns, and
// GetProcedureNames and InsertRow both test for that. The first query finds the name without
// regard to case and yields its stored spelling, which the second query and the results use. Views
// are not found, as only type 'table' is searched.
HRESULT CSession::GetColumns(std::string_view table, std::vector<CColumnInfo>& columns)
{
    columns.clear();
    m_errors.Clear();
    CCommand find;
    CParameters name{CDBValue::Text(std::string(table))};
    HRESULT hr = find.Open(*this, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE",
                           &name);
    if (SUCCEEDED(hr))
        hr = find.MoveNext();
    if (FAILED(hr))
    {
        m_errors = find.GetErrorInfo();
        return hr;
    }
    // DB_S_ENDOFROWSET is a success code, so the FAILED test above lets it through and it needs a
    // test of its own.
    if (hr == DB_S_ENDOFROWSET)
        return S_OK;
    const std::string tableName = find.GetValue(1).AsText();
    find.Close();

    CCommand info;
    CParameters exact{CDBValue::Text(tableName)};
    // [notnull] is bracketed because NOTNULL is a keyword in SQLite. The columns come in cid
    // order, so that position i in the vector is ordinal i + 1, which InsertRow relies on.
    hr = info.Open(*this, "SELECT cid, name, type, [notnull], dflt_value, pk FROM pragma_table_info(?1) ORDER BY cid", &exact);
    while (SUCCEEDED(hr) && (hr = info.MoveNext()) == S_OK)
    {
        CColumnInfo c;
        c.tableName = tableName;
        // cid counts from 0 and ordinals count from 1, so the first column becomes 1.
        c.ordinal = static_cast<ULONG>(info.GetValue(1).AsInteger() + 1);
        c.columnName = info.GetValue(2).AsText();
        const CDBValue declared = info.GetValue(3);
        c.declaredType = declared.IsText() ? declared.AsText() : std::string();
        c.type = TypeFromDeclared(c.declaredType, c.maxLength);
        // pk is the column's place within the primary key, from 1, or 0 outside it, so both parts
        // of a two-column key count. Such columns are reported as not nullable even when they were
        // declared without NOT NULL.
        const bool primaryKey = info.GetValue(6).IsInteger() && info.GetValue(6).AsInteger() != 0;
        c.isNullable = info.GetValue(4).AsInteger() == 0 && !primaryKey;
        const CDBValue dflt = info.GetValue(5);
        // The default arrives as the text of an SQL expression, so a default of 'x' keeps its
        // quotes. SQL NULL here means that no default was declared.
        c.hasDefault = !dflt.IsNull();
        c.defaultText = dflt.IsText() ? dflt.AsText() : std::string();
        columns.push_back(std::move(c));
    }
    if (FAILED(hr))
    {
        m_errors = info.GetErrorInfo();
        columns.clear();
        return hr;
    }
    return S_OK;
}

HRESULT CSession::GetTableNames(std::vector<std::string>& tables)
{
    tables.clear();
    m_errors.Clear();
    CCommand cmd;
    // The underscore is a wildcard in LIKE, so it is escaped with '|'. The pattern then leaves out
    // SQLite's own tables such as sqlite_sequence but keeps a user table named sqliteX.
    HRESULT hr = cmd.Open(*this, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite|_%' ESCAPE '|' ORDER BY name");
    while (SUCCEEDED(hr) && (hr = cmd.MoveNext()) == S_OK)
        tables.push_back(cmd.GetValue(1).AsText());
    if (FAILED(hr))
        m_errors = cmd.GetErrorInfo();
    // The loop ends with DB_S_ENDOFROWSET in `hr` when all went well; callers get S_OK for that
    // and see other codes only for failures.
    return FAILED(hr) ? hr : S_OK;
}

HRESULT CSession::GetProcedureNames(std::vector<std::string>& procedures)
{
    procedures.clear();
    m_errors.Clear();
    std::vector<CColumnInfo> columns;
    // Looks for the table first, because a database without it simply has no procedures: that
    // returns S_OK and an empty list, where the query below would fail.
    HRESULT hr = GetColumns("ZrlProcedures", columns);
    if (FAILED(hr) || columns.empty())
        return hr;
    CCommand cmd;
    hr = cmd.Open(*this, "SELECT Name FROM ZrlProcedures ORDER BY Name");
    while (SUCCEEDED(hr) && (hr = cmd.MoveNext()) == S_OK)
        procedures.push_back(cmd.GetValue(1).AsText());
    if (FAILED(hr))
        m_errors = cmd.GetErrorInfo();
    return FAILED(hr) ? hr : S_OK;
}

// Runs the text in a command that lives just for this call. A query is therefore started, its
// first row fetched and the rest discarded. The command's errors are copied on success too, which
// replaces those of an earlier call.
HRESULT CSession::Execute(std::string_view sql, const CParameters* parameters, DBROWCOUNT* rowsAffected)
{
    CCommand cmd;
    const HRESULT hr = cmd.Open(*this, sql, parameters, rowsAffected);
    m_errors = cmd.GetErrorInfo();
    return hr;
}

// Builds one INSERT from the bindings that take part and runs it through Execute. Ordinals in the
// bindings are table columns, while the statement numbers its parameters from 1 without gaps. With
// columns 2, 3 and 5 bound and the status of 3 set to IGNORE, columns 2 and 5 are named and become
// ?1 and ?2.
HRESULT CSession::InsertRow(std::string_view table, const DBBINDING* bindings, std::size_t count, const void* record)
{
    m_errors.Clear();
    const char* source = "CSession::InsertRow";
    std::vector<CColumnInfo> columns;
    HRESULT hr = GetColumns(table, columns);
    if (FAILED(hr))
        return hr;
    if (columns.empty())
        return Fail(m_errors, DB_E_NOTABLE, m_provider, source, "Database '" + m_file + "': no such table: " + std::string(table));
    std::string names;
    std::string markers;
    CParameters values;
    const auto* base = static_cast<const BYTE*>(record);
    for (std::size_t i = 0; i < count; ++i)
    {
        DBBINDING b = bindings[i];
        if (b.iOrdinal == 0 || b.iOrdinal > columns.size())
            return Fail(m_errors, DB_E_BADBINDINFO, m_provider, source,
                        "Database '" + m_file + "': table " + columns.front().tableName + " has no column " +
                            std::to_string(b.iOrdinal) + ".");
        if (b.dwPart & DBPART_STATUS)
        {
            DBSTATUS status = 0;
            // The status is copied out because its offset in the record need not be aligned.
            // IGNORE and DEFAULT both leave the column out of the statement, so the table's own
            // default applies.
            std::memcpy(&status, base + b.obStatus, sizeof status);
            if (status == DBSTATUS_S_IGNORE || status == DBSTATUS_S_DEFAULT)
                continue;
        }
        // Names cannot be passed as parameters, so they go into the text quoted; a name for which
        // the quoting gives an empty result stops the insert.
        const std::string column = zrl::db::QuoteIdentifier(columns[b.iOrdinal - 1].columnName);
        if (column.empty())
            return Fail(m_errors, DB_E_BADBINDINFO, m_provider, source, "Database '" + m_file + "': unusable column name.");
        const std::size_t position = values.Count() + 1;
        // `b` is a copy, renumbered from the table column to the parameter position so that the
        // value is stored under that number. The message below goes back to bindings[i] because
        // the original ordinal is gone from `b`.
        b.iOrdinal = position;
        hr = values.SetFromBindings(&b, 1, record);
        if (FAILED(hr))
            return Fail(m_errors, hr, m_provider, source,
                        "Database '" + m_file + "': the value for column " + columns[bindings[i].iOrdinal - 1].columnName +
                            " cannot be read from its binding.");
        names += (names.empty() ? "" : ", ") + column;
        markers += (markers.empty() ? "?" : ", ?") + std::to_string(position);
    }
    const std::string target = zrl::db::QuoteIdentifier(columns.front().tableName);
    // If no column took part, an empty column list would not be valid SQL, so the row is made of
    // defaults alone.
    const std::string sql = names.empty() ? "INSERT INTO " + target + " DEFAULT VALUES"
                                          : "INSERT INTO " + target + " (" + names + ") VALUES (" + markers + ")";
    return Execute(sql, &values);
}

// The value belongs to this session's connection, so inserts made by other sessions do not show.
// It is 0 before the first insert and when the session is closed.
LONGLONG CSession::GetLastInsertRowId() const noexcept
{
    return m_db != nullptr ? sqlite3_last_insert_rowid(m_db) : 0;
}

// ---- CAccessor --------------------------------------------------------------------------------

CAccessor& CAccessor::Add(const DBBINDING& binding)
{
    m_bindings.push_back(binding);
    return *this;
}

CAccessor& CAccessor::Column(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset, DBLENGTH maxLength)
{
    DBBINDING b{};
    b.iOrdinal = ordinal;
    b.obValue = valueOffset;
    b.dwPart = DBPART_VALUE;
    b.dwMemOwner = DBMEMOWNER_CLIENTOWNED;
    b.eParamIO = DBPARAMIO_NOTPARAM;
    // Fixed-size types may leave maxLength at 0 and get their own size. For text and bytes the
    // buffer size has to be given: with 0 FetchColumn copies nothing and reports any value that is
    // not empty as truncated.
    b.cbMaxLen = maxLength != 0 ? maxLength : FixedSize(type);
    b.wType = type;
    return Add(b);
}

CAccessor& CAccessor::ColumnWithStatus(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                       std::size_t statusOffset, DBLENGTH maxLength)
{
    Column(ordinal, type, valueOffset, maxLength);
    // Column has just appended its binding, so back() is that one; the status part is added to the
    // value part already set.
    m_bindings.back().obStatus = statusOffset;
    m_bindings.back().dwPart |= DBPART_STATUS;
    return *this;
}

CAccessor& CAccessor::ColumnWithStatusAndLength(DBORDINAL ordinal, DBTYPE type, std::size_t valueOffset,
                                                std::size_t statusOffset, std::size_t lengthOffset, DBLENGTH maxLength)
{
    ColumnWithStatus(ordinal, type, valueOffset, statusOffset, maxLength);
    m_bindings.back().obLength = lengthOffset;
    m_bindings.back().dwPart |= DBPART_LENGTH;
    return *this;
}

// ---- CCommand ---------------------------------------------------------------------------------

CCommand::~CCommand()
{
    Close();
}

// Ends the rowset and forgets the binding, so Bind has to be called again after each Open.
// m_errors stays as it is, which lets Open close a failed statement and still report why it
// failed.
void CCommand::Close()
{
    if (m_stmt != nullptr)
        sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    m_rowPending = false;
    m_onRow = false;
    m_atEnd = false;
    m_bound = false;
    m_accessor = CAccessor();
}

HRESULT CCommand::Fail(HRESULT hr, const std::string& description)
{
    return zrl::db::Fail(m_errors, hr, m_provider, "CCommand", "Database '" + m_file + "': " + description);
}

HRESULT CCommand::FailSQLite(int code)
{
    return zrl::db::FailSQLite(m_errors, m_db, code, m_provider, "CCommand", m_file);
}

// On success the caller owns *stmt and must finalize it or hand it to Run; on each failure it is
// null and there is nothing to release.
HRESULT CCommand::Prepare(const std::string& sql, sqlite3_stmt** stmt)
{
    *stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(m_db, sql.data(), static_cast<int>(sql.size()), stmt, &tail);
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = FailSQLite(rc);
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
        return hr;
    }
    // SQLite reports success but gives no statement when the text holds only blanks or comments.
    if (*stmt == nullptr)
        return Fail(DB_E_NOCOMMAND, "the command text is empty.");
    // One statement per command: what follows it may only be blanks and ';'.
    const char* end = sql.data() + sql.size();
    // SQLite compiles just the first statement and points `tail` behind it. "SELECT 1; " passes,
    // while "SELECT 1; DELETE FROM t" is refused instead of silently dropping the second part. The
    // message quotes at most 40 bytes of the rest.
    for (const char* p = tail; p != nullptr && p < end; ++p)
        if (*p != ';' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '\f' && *p != '\v')
        {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
            return Fail(DB_E_ERRORSINCOMMAND, "more text follows the statement: \"" +
                                                  std::string(p, static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, 40))) + "\".");
        }
    return S_OK;
}

HRESULT CCommand::BindParameters(sqlite3_stmt* stmt, const CParameters& parameters)
{
    // This is the highest parameter number, not the number of markers: a text that uses ?1 and ?3
    // gives 3 and needs three values. Values and markers must match exactly; too many is a binding
    // error, and too few names the first one missing.
    const int markers = sqlite3_bind_parameter_count(stmt);
    if (parameters.Count() > static_cast<std::size_t>(markers))
        return Fail(DB_E_BADBINDINFO, std::to_string(parameters.Count()) + " values for " + std::to_string(markers) +
                                          " parameters.");
    for (int i = 1; i <= markers; ++i)
    {
        if (static_cast<std::size_t>(i) > parameters.Count())
            return Fail(DB_E_PARAMNOTOPTIONAL, "no value for parameter " + std::to_string(i) + ".");
        const CDBValue& v = parameters.Get(static_cast<std::size_t>(i));
        int rc = SQLITE_OK;
        // SQLITE_TRANSIENT makes SQLite copy text and blobs, because a rowset is still being
        // stepped after Open has returned and the caller's parameters may be gone by then.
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
            return FailSQLite(rc);
    }
    return S_OK;
}

HRESULT CCommand::Step(sqlite3_stmt* stmt, bool& row)
{
    const int rc = sqlite3_step(stmt);
    row = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE)
        return S_OK;
    return FailSQLite(rc);
}

// Takes over `stmt`: it is finalized here, or kept in m_stmt when it yields rows. The first step
// is taken at once, so that an INSERT has run and errors have shown by the time Open returns.
HRESULT CCommand::Run(sqlite3_stmt* stmt, DBROWCOUNT* rowsAffected)
{
    // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, so after a CREATE
    // TABLE it would still report the earlier one. Comparing the running total shows whether this
    // statement changed any rows.
    const sqlite3_int64 before = sqlite3_total_changes64(m_db);
    bool row = false;
    const HRESULT hr = Step(stmt, row);
    if (FAILED(hr))
    {
        sqlite3_finalize(stmt);
        return hr;
    }
    // A query that finds nothing is still a rowset: its columns can be counted and named, and
    // MoveNext reports the end straight away. The count of affected rows is -1, as it does not
    // apply.
    if (row || sqlite3_column_count(stmt) > 0)
    {
        m_stmt = stmt;
        m_rowPending = row;
        m_atEnd = !row;
        // Ends the read of an empty result. Stepping a reset statement would run it again, which
        // m_atEnd prevents in MoveNext.
        if (!row)
            sqlite3_reset(stmt);
        if (rowsAffected != nullptr)
            *rowsAffected = -1;
        return S_OK;
    }
    // Only the statement's own rows count, not those its triggers or cascades touched.
    if (rowsAffected != nullptr)
        *rowsAffected = sqlite3_total_changes64(m_db) != before ? static_cast<DBROWCOUNT>(sqlite3_changes64(m_db)) : 0;
    sqlite3_finalize(stmt);
    return S_OK;
}

HRESULT CCommand::Open(CSession& session, std::string_view sql, const CParameters* parameters, DBROWCOUNT* rowsAffected)
{
    Close();
    m_errors.Clear();
    // The handle is borrowed, and the session remains its owner. The file and provider names are
    // copied for the wording of errors.
    m_db = session.m_db;
    m_file = session.m_file;
    m_provider = session.m_provider.empty() ? zrl::db::kProviderName : session.m_provider;
    if (rowsAffected != nullptr)
        *rowsAffected = 0;
    if (m_db == nullptr)
        return Fail(E_UNEXPECTED, "the session is not open.");

    zrl::db::SqlTranslation translation;
    std::string error;
    HRESULT hr = zrl::db::Translate(sql, translation, error);
    if (FAILED(hr))
        return Fail(hr, error + ".");
    // A procedure call takes its text from the database, so RunProcedure goes its own way to
    // Prepare and Run.
    if (!translation.procedure.empty())
        return RunProcedure(translation, parameters, rowsAffected);

    static const CParameters kNone;
    const CParameters& values = parameters != nullptr ? *parameters : kNone;
    if (translation.statements.size() > 1)
    {
        // With several statements it would not be clear which one a numbered value belongs to, so
        // parameters are refused outright.
        if (values.Count() > 0)
            return Fail(E_INVALIDARG, "parameters for a command that runs as several statements.");
        // The statements of one command stand or fall together.
        int rc = sqlite3_exec(m_db, "SAVEPOINT zrl_command", nullptr, nullptr, nullptr);
        // A savepoint works both inside an open transaction and outside one. Outside, it starts a
        // transaction itself and its RELEASE commits.
        if (rc != SQLITE_OK)
            return FailSQLite(rc);
        DBROWCOUNT total = 0;
        for (const std::string& text : translation.statements)
        {
            sqlite3_stmt* stmt = nullptr;
            DBROWCOUNT rows = 0;
            hr = Prepare(text, &stmt);
            if (SUCCEEDED(hr))
                hr = Run(stmt, &rows);
            // Finalizes a query's statement before the next one runs and before the savepoint
            // ends, so a command of several statements leaves no rowset behind, even if the last
            // one is a SELECT.
            Close();
            if (FAILED(hr))
            {
                const CDBErrorInfo errors = m_errors;
                // ROLLBACK TO undoes the changes but leaves the savepoint on the stack; without
                // the RELEASE a transaction would stay open on the session.
                sqlite3_exec(m_db, "ROLLBACK TO zrl_command", nullptr, nullptr, nullptr);
                sqlite3_exec(m_db, "RELEASE zrl_command", nullptr, nullptr, nullptr);
                m_errors = errors;
                SetDBErrorInfo(m_errors);
                return hr;
            }
            // Queries report -1 and must not lower the sum: an INSERT of 3 rows, a SELECT and an
            // UPDATE of 2 rows give 3 + 0 + 2 = 5.
            total += rows > 0 ? rows : 0;
        }
        rc = sqlite3_exec(m_db, "RELEASE zrl_command", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return FailSQLite(rc);
        if (rowsAffected != nullptr)
            *rowsAffected = total;
        return S_OK;
    }

    sqlite3_stmt* stmt = nullptr;
    hr = Prepare(translation.statements.front(), &stmt);
    if (FAILED(hr))
        return hr;
    hr = BindParameters(stmt, values);
    if (FAILED(hr))
    {
        sqlite3_finalize(stmt);
        return hr;
    }
    return Run(stmt, rowsAffected);
}

// Looks up the body and the argument count by name, lines up the call's arguments and runs the
// body like any other single statement. The body goes straight to Prepare without Translate, so it
// must be stored as SQL that SQLite understands, and as one statement.
HRESULT CCommand::RunProcedure(const zrl::db::SqlTranslation& call, const CParameters* parameters, DBROWCOUNT* rowsAffected)
{
    sqlite3_stmt* lookup = nullptr;
    int rc = sqlite3_prepare_v2(m_db, "SELECT Body, ParameterCount FROM ZrlProcedures WHERE Name = ?1", -1, &lookup, nullptr);
    if (rc != SQLITE_OK)
    {
        sqlite3_finalize(lookup);
        return Fail(DB_E_NOTABLE, "no stored procedure " + call.procedure + " (the database has no procedures).");
    }
    sqlite3_bind_text(lookup, 1, call.procedure.c_str(), static_cast<int>(call.procedure.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(lookup);
    if (rc != SQLITE_ROW)
    {
        const HRESULT hr = rc == SQLITE_DONE ? Fail(DB_E_NOTABLE, "no stored procedure " + call.procedure + ".") : FailSQLite(rc);
        sqlite3_finalize(lookup);
        return hr;
    }
    const auto* bodyText = reinterpret_cast<const char*>(sqlite3_column_text(lookup, 0));
    // Copied because the pointer belongs to `lookup` and ends with the finalize below.
    const std::string body = bodyText != nullptr ? bodyText : "";
    const auto expected = static_cast<std::size_t>(sqlite3_column_int64(lookup, 1));
    sqlite3_finalize(lookup);
    if (expected != call.arguments.size())
        return Fail(DB_E_ERRORSINCOMMAND, "procedure " + call.procedure + " takes " + std::to_string(expected) +
                                              " arguments, not " + std::to_string(call.arguments.size()) + ".");
    CParameters values;
    // The body's parameters are numbered by argument position, the caller's by their own ordinals.
    // For a call with the arguments 7 and the caller's parameter 3, ?1 in the body gets 7 and ?2
    // gets the caller's third value. The same parameter may be passed in several places.
    for (std::size_t i = 0; i < call.arguments.size(); ++i)
    {
        const zrl::db::ProcedureArgument& a = call.arguments[i];
        if (!a.isParameter)
        {
            values.Set(i + 1, a.value);
            continue;
        }
        if (parameters == nullptr || a.parameterOrdinal == 0 || a.parameterOrdinal > parameters->Count())
            return Fail(DB_E_PARAMNOTOPTIONAL, "no value for parameter " + std::to_string(a.parameterOrdinal) + ".");
        values.Set(i + 1, parameters->Get(a.parameterOrdinal));
    }
    sqlite3_stmt* stmt = nullptr;
    HRESULT hr = Prepare(body, &stmt);
    if (FAILED(hr))
        return hr;
    hr = BindParameters(stmt, values);
    if (FAILED(hr))
    {
        sqlite3_finalize(stmt);
        return hr;
    }
    return Run(stmt, rowsAffected);
}

// Needs an open rowset and checks each binding before it accepts any. It can follow Open without
// losing a row, because the first row is still waiting for MoveNext. From then on each MoveNext
// writes into the accessor's record, so that memory has to live until Close, the next Open or
// another Bind.
HRESULT CCommand::Bind(const CAccessor& accessor)
{
    if (m_stmt == nullptr)
        return Fail(E_UNEXPECTED, "no rowset to bind.");
    const auto columns = static_cast<DBORDINAL>(sqlite3_column_count(m_stmt));
    for (std::size_t i = 0; i < accessor.Count(); ++i)
    {
        const DBBINDING& b = accessor.Bindings()[i];
        if (b.iOrdinal == 0 || b.iOrdinal > columns)
            return Fail(DB_E_BADBINDINFO, "binding " + std::to_string(i + 1) + " names column " +
                                              std::to_string(b.iOrdinal) + " of " + std::to_string(columns) + ".");
        // A binding must ask for the value or the status; one that asks for the length alone is
        // turned away.
        if (!IsSupportedBindingType(b.wType) || !(b.dwPart & (DBPART_VALUE | DBPART_STATUS)))
            return Fail(DB_E_BADBINDINFO, "binding " + std::to_string(i + 1) + " has an unsupported type or parts.");
    }
    if (accessor.Record() == nullptr && accessor.Count() > 0)
        return Fail(E_INVALIDARG, "the accessor has no record.");
    m_accessor = accessor;
    m_bound = true;
    return S_OK;
}

HRESULT CCommand::MoveNext()
{
    if (m_stmt == nullptr)
        return Fail(E_UNEXPECTED, "no rowset is open.");
    if (m_atEnd)
        return DB_S_ENDOFROWSET;
    // Run has already stepped onto this row, so it is delivered as it is; stepping here would skip
    // the first row of every result.
    if (m_rowPending)
    {
        m_rowPending = false;
    }
    else
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_DONE)
        {
            m_onRow = false;
            m_atEnd = true;
            // Ends the statement's read, so that a reader holds no snapshot once it is through.
            sqlite3_reset(m_stmt);
            return DB_S_ENDOFROWSET;
        }
        if (rc != SQLITE_ROW)
        {
            m_onRow = false;
            return FailSQLite(rc);
        }
    }
    m_onRow = true;
    // With a binding, the result is that of the conversion. DB_S_ERRORSOCCURRED means that some
    // columns failed, yet it is a success code and the row stays current, so a loop that compares
    // with S_OK stops there while one using SUCCEEDED goes on.
    return m_bound ? GetData(m_accessor) : S_OK;
}

// Fills the record column by column and does not stop at a failure, so each binding gets its own
// status. The row can be read again with other bindings until the next MoveNext.
HRESULT CCommand::GetData(const DBBINDING* bindings, std::size_t count, void* record)
{
    if (!m_onRow)
        return Fail(DB_E_BADROWHANDLE, "no current row.");
    auto* base = static_cast<BYTE*>(record);
    const int columns = sqlite3_column_count(m_stmt);
    std::size_t failed = 0;
    std::string firstFailure;
    for (std::size_t i = 0; i < count; ++i)
    {
        const DBBINDING& b = bindings[i];
        DBSTATUS status = DBSTATUS_S_OK;
        DBLENGTH length = 0;
        const bool hasValue = (b.dwPart & DBPART_VALUE) != 0;
        BYTE* value = base + b.obValue;
        // Checked here as well as in Bind, because this function can be called directly with
        // bindings that Bind has not seen.
        if (b.iOrdinal == 0 || b.iOrdinal > static_cast<DBORDINAL>(columns) || !IsSupportedBindingType(b.wType))
        {
            status = DBSTATUS_E_BADACCESSOR;
        }
        else
        {
            const int col = static_cast<int>(b.iOrdinal - 1);
            if (sqlite3_column_type(m_stmt, col) == SQLITE_NULL)
            {
                // Without a status to say NULL the value reads as cleared: 0 or the empty text.
                if (hasValue)
                {
                    // A fixed-size type is cleared over its whole size. For the others up to 2
                    // bytes are cleared, enough for the closing zero of UTF-16 text, and fewer if
                    // the buffer is smaller.
                    const std::size_t size = FixedSize(b.wType) != 0 ? FixedSize(b.wType) : std::min<DBLENGTH>(b.cbMaxLen, 2);
                    std::memset(value, 0, size);
                }
                status = (b.dwPart & DBPART_STATUS) ? DBSTATUS_S_ISNULL : DBSTATUS_S_OK;
            }
            else if (hasValue)
            {
                status = FetchColumn(m_stmt, col, b, value, length);
            }
        }
        // Truncation is told through the status and the length and does not count as a failure.
        // Only the first failing column is worded in the error; the others show in their status,
        // if they bound one.
        const bool error = status != DBSTATUS_S_OK && status != DBSTATUS_S_ISNULL && status != DBSTATUS_S_TRUNCATED;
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
    // If 1 of 3 bindings fails, the result is DB_S_ERRORSOCCURRED and the other two values are
    // usable; if all 3 fail, it is DB_E_ERRORSOCCURRED.
    return Fail(failed == count ? DB_E_ERRORSOCCURRED : DB_S_ERRORSOCCURRED, firstFailure);
}

// Gives the value in the type SQLite stored it with, unlike GetData, which converts to the
// binding's type. An empty CDBValue stands for NULL, for an ordinal out of range and for no
// current row alike, so callers that must tell these apart have to check beforehand.
CDBValue CCommand::GetValue(DBORDINAL ordinal) const
{
    if (!m_onRow || ordinal == 0 || ordinal > static_cast<DBORDINAL>(sqlite3_column_count(m_stmt)))
        return CDBValue();
    const int col = static_cast<int>(ordinal - 1);
    switch (sqlite3_column_type(m_stmt, col))
    {
    case SQLITE_INTEGER:
        return CDBValue::Integer(sqlite3_column_int64(m_stmt, col));
    case SQLITE_FLOAT:
        return CDBValue::Real(sqlite3_column_double(m_stmt, col));
    case SQLITE_TEXT:
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, col));
        return CDBValue::Text(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col))));
    }
    case SQLITE_BLOB:
    {
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, col));
        return CDBValue::Blob(CDBValue::Bytes(data, data + sqlite3_column_bytes(m_stmt, col)));
    }
    default:
        return CDBValue();
    }
}

DBORDINAL CCommand::GetColumnCount() const noexcept
{
    return m_stmt != nullptr ? static_cast<DBORDINAL>(sqlite3_column_count(m_stmt)) : 0;
}

std::string CCommand::GetColumnName(DBORDINAL ordinal) const
{
    if (m_stmt == nullptr || ordinal == 0 || ordinal > GetColumnCount())
        return {};
    const char* name = sqlite3_column_name(m_stmt, static_cast<int>(ordinal - 1));
    return name != nullptr ? name : "";
}

// ---- Files ------------------------------------------------------------------------------------

namespace zrl::db {

HRESULT CreateDatabaseFromScript(const std::filesystem::path& file, std::string_view script, CDBErrorInfo& errors)
{
    errors.Clear();
    const char* source = "CreateDatabaseFromScript";
    std::error_code ec;
    // Refusing an existing file also protects it from the clean-up below, which deletes the
    // database and its side files when the script fails.
    if (std::filesystem::exists(file, ec))
        return Fail(errors, E_INVALIDARG, kProviderName, source, "Database file '" + file.string() + "' already exists.");
    sqlite3* db = nullptr;
    int rc = Connect(file.string(), false, true, kReadWriteBusyTimeoutMs, &db);
    if (rc == SQLITE_OK)
    {
        // sqlite3_exec needs text that ends in a zero, which a string_view does not promise. It
        // runs all the statements of the script in turn and stops at the first that fails.
        const std::string text(script);
        rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK)
    {
        const HRESULT hr = FailSQLite(errors, db, rc, kProviderName, source, file.string());
        sqlite3_close_v2(db);
        RemoveDatabaseFiles(file);
        return hr;
    }
    sqlite3_close_v2(db);
    return S_OK;
}

// The source is opened for reading, so a database that may not be written can still be copied.
// BackupTo does the work and replaces the destination by a rename.
HRESULT CopyDatabase(const std::filesystem::path& source, const std::filesystem::path& destination, CDBErrorInfo& errors)
{
    CDataSource ds;
    HRESULT hr = ds.Open(kProviderName, source, DB_MODE_READ);
    if (SUCCEEDED(hr))
        hr = ds.BackupTo(destination);
    errors = ds.GetErrorInfo();
    return hr;
}

// Writes a packed copy beside the file, empties the write-ahead log of the old one, closes all its
// own connections and then renames the copy over it. Until the rename the old file stays in place,
// and a failure at any step removes the copy.
HRESULT CompactDatabase(const std::filesystem::path& file, CDBErrorInfo& errors)
{
    errors.Clear();
    CDataSource ds;
    HRESULT hr = ds.Open(kProviderName, file, DB_MODE_SHARE_DENY_NONE);
    const std::filesystem::path temp = TemporaryBeside(file);
    RemoveDatabaseFiles(temp);
    if (SUCCEEDED(hr))
        hr = ds.CompactInto(temp);
    errors = ds.GetErrorInfo();
    if (SUCCEEDED(hr))
    {
        // Only with the write-ahead log empty may the compacted file take the old one's place: a
        // log left behind would be replayed onto the new file.
        CSession session;
        hr = session.Open(ds);
        CCommand checkpoint;
        if (SUCCEEDED(hr))
            hr = checkpoint.Open(session, "PRAGMA wal_checkpoint(TRUNCATE)");
        if (SUCCEEDED(hr))
            hr = checkpoint.MoveNext();
        // The checkpoint returns a row rather than an error when it is held up. Column 1 is not 0
        // if another connection blocked it, and column 2 is the number of frames in the log: 0
        // after a full truncation, and -1 for a database that uses no such log, hence the test for
        // more than 0.
        if (SUCCEEDED(hr) && (checkpoint.GetValue(1).AsInteger() != 0 || checkpoint.GetValue(2).AsInteger() > 0))
            hr = Fail(errors, DB_E_TABLEINUSE, kProviderName, "CompactDatabase",
                      "Database '" + file.string() + "' is in use and cannot be compacted now.");
        else if (FAILED(hr))
            errors = session.IsOpen() ? checkpoint.GetErrorInfo() : session.GetErrorInfo();
    }
    // The command and the session ended with the block above, in that order; this closes the last
    // connection of this function before the file under it is replaced.
    ds.Close();
    if (SUCCEEDED(hr))
    {
        std::error_code ec;
        std::filesystem::rename(temp, file, ec);
        if (ec)
            hr = Fail(errors, E_FAIL, kProviderName, "CompactDatabase",
                      "Database '" + file.string() + "' could not be replaced by its compacted copy: " + ec.message() + ".");
    }
    if (FAILED(hr))
        RemoveDatabaseFiles(temp);
    return hr;
}

} // namespace zrl::db
