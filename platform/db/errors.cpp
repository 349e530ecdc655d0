/*
 * Turns SQLite failures into OLE DB result codes and records each in the caller's error object and
 * in a slot of the calling thread. FailSQLite chooses the code and message, HResultFromSQLite maps
 * them, and Fail stores the record and hands the HRESULT back for the caller to return.
 * GetDBErrorInfo empties the slot, so a failure can be taken from it once.
 */
#include "platform/db/errors.h"

#include "platform/db/oledb.h"

#include <sqlite3.h>

#include <cstring>

namespace {

// One per thread, so no lock is needed, but a failure must be read on the thread where it
// happened.
thread_local CDBErrorInfo t_errorInfo;

} // namespace

std::string CDBErrorInfo::Text() const
{
    std::string text;
    for (const auto& r : m_records)
    {
        if (!text.empty())
            text += '\n';
        text += r.description;
    }
    return text;
}

CDBErrorInfo GetDBErrorInfo()
{
    CDBErrorInfo info = std::move(t_errorInfo);
    t_errorInfo.Clear();
    return info;
}

void SetDBErrorInfo(const CDBErrorInfo& info)
{
    t_errorInfo = info;
}

namespace zrl::db {

HRESULT HResultFromSQLite(int extendedCode, const char* message) noexcept
{
    // The low byte of an extended code is the primary code: 2067 (a unique violation) & 0xFF is
    // 19, SQLITE_CONSTRAINT.
    switch (extendedCode & 0xFF)
    {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return S_OK;
    case SQLITE_ERROR:
        // SQLite has no separate code for a missing table; only these 13 leading characters of the
        // message tell it apart.
        if (message != nullptr && std::strncmp(message, "no such table", 13) == 0)
            return DB_E_NOTABLE;
        return DB_E_ERRORSINCOMMAND;
    case SQLITE_CONSTRAINT:
        return DB_E_INTEGRITYVIOLATION;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return DB_E_TABLEINUSE;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return DB_SEC_E_PERMISSIONDENIED;
    case SQLITE_NOMEM:
        return E_OUTOFMEMORY;
    case SQLITE_FULL:
        return STG_E_MEDIUMFULL;
    case SQLITE_CANTOPEN:
        return HRESULT_FROM_WIN32(2); // ERROR_FILE_NOT_FOUND
    case SQLITE_MISMATCH:
        return DB_E_CANTCONVERTVALUE;
    case SQLITE_RANGE:
        return DB_E_BADBINDINFO;
    case SQLITE_TOOBIG:
        return DB_E_DATAOVERFLOW;
    case SQLITE_ABORT:
    case SQLITE_INTERRUPT:
        return E_ABORT;
    default:
        return E_FAIL;
    }
}

HRESULT Fail(CDBErrorInfo& target, HRESULT hr, const std::string& provider, const std::string& source,
             const std::string& description, int sqliteCode)
{
    // Frees the old records, so no string argument may refer into target.
    target.Clear();
    target.Add(CDBErrorRecord{hr, provider, source, description, sqliteCode});
    SetDBErrorInfo(target);
    return hr;
}

HRESULT FailSQLite(CDBErrorInfo& target, sqlite3* db, int code, const std::string& provider, const std::string& source,
                   const std::string& file)
{
    int extended = code;
    const char* message = sqlite3_errstr(code);
    if (db != nullptr)
    {
        extended = sqlite3_extended_errcode(db);
        // The connection's last error may belong to another call, so it counts only when the
        // primary codes agree: for code 5, a reported 261 (261 & 0xFF = 5) is taken with its
        // message, while 0 leaves 5 and the generic text.
        if ((extended & 0xFF) != (code & 0xFF))
            extended = code;
        else
            message = sqlite3_errmsg(db);
    }
    const HRESULT hr = HResultFromSQLite(extended, message);
    return Fail(target, hr, provider, source, "Database '" + file + "': " + message, extended);
}

} // namespace zrl::db
