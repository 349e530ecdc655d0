// Error records of the database layer: what the provider says about a failure, kept on the failing
// object and as the calling thread's current error information (the OLE DB error object's role).
#pragma once

#include "platform/com/types.h"

#include <string>
#include <vector>

struct sqlite3;

// One record of a failure. Descriptions name the database file; they never carry a password.
struct CDBErrorRecord
{
    HRESULT hr = S_OK;
    std::string provider;    // the provider's name, e.g. "ZRL.SQLite.1"
    std::string source;      // the operation that failed, e.g. "CCommand::Open"
    std::string description; // readable text, naming the database file where there is one
    int sqliteCode = 0;      // SQLite's extended result code; 0 when SQLite was not involved
};

// The records of one failure, newest last.
class CDBErrorInfo
{
public:
    bool Empty() const noexcept { return m_records.empty(); }
    std::size_t Count() const noexcept { return m_records.size(); }
    const CDBErrorRecord& operator[](std::size_t i) const { return m_records[i]; }
    const std::vector<CDBErrorRecord>& Records() const noexcept { return m_records; }
    void Clear() noexcept { m_records.clear(); }
    void Add(CDBErrorRecord record) { m_records.push_back(std::move(record)); }

    // All descriptions, one per line.
    std::string Text() const;

private:
    std::vector<CDBErrorRecord> m_records;
};

// Takes the calling thread's current error information and clears it (GetErrorInfo's rule).
CDBErrorInfo GetDBErrorInfo();
// Replaces the calling thread's current error information.
void SetDBErrorInfo(const CDBErrorInfo& info);

namespace zrl::db {

// The HRESULT that stands for an SQLite result code (extended or primary) and its message.
HRESULT HResultFromSQLite(int extendedCode, const char* message) noexcept;

// Records a failure on `target` (cleared first) and as the thread's error information; answers hr.
HRESULT Fail(CDBErrorInfo& target, HRESULT hr, const std::string& provider, const std::string& source,
             const std::string& description, int sqliteCode = 0);

// The same for an SQLite failure on connection `db`: the HRESULT follows from the extended code and
// the description is "Database '<file>': <SQLite's message>".
HRESULT FailSQLite(CDBErrorInfo& target, sqlite3* db, int code, const std::string& provider, const std::string& source,
                   const std::string& file);

} // namespace zrl::db
