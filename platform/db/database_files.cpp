/*
 * Creates, copies and compacts whole SQLite database files, reporting failures through the
 * caller's CDBErrorInfo, which the functions clear on entry. Creation goes to the SQLite backend
 * once the target is known not to exist; copying and compaction open the source through a local
 * CDataSource and take over its errors. Compaction builds a new file beside the old one, verifies
 * it, empties the write-ahead log, closes its connection and then renames, so the old file stays
 * in place until the last step.
 */
#include "platform/db/database_files.h"

#include "platform/db/command.h"
#include "platform/db/data_source.h"
#include "platform/db/provider_names.h"
#include "platform/db/session.h"
#include "platform/db/sqlite_backend.h"

#include <system_error>

namespace zrl::db {

namespace {

constexpr int kCreateBusyTimeoutMs = 5000;

} // namespace

HRESULT CreateDatabaseFromScript(const std::filesystem::path& file, std::string_view script, CDBErrorInfo& errors)
{
    errors.Clear();
    const std::string reporter = kProviderName;
    const char* source = "CreateDatabaseFromScript";
    std::error_code ec;
    if (std::filesystem::exists(file, ec))
        return Fail(errors, E_INVALIDARG, reporter, source, "Database file '" + file.string() + "' already exists.");
    return CreateSQLiteDatabase(file, script, kCreateBusyTimeoutMs, errors, {reporter, source});
}

HRESULT CopyDatabase(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CDBErrorInfo& errors)
{
    errors.Clear();
    std::error_code ec;
    // The first test sees through links when both files exist; the second compares resolved paths
    // and so also works for a destination that does not exist yet.
    if (destination.empty() || std::filesystem::equivalent(source, destination, ec) ||
        std::filesystem::weakly_canonical(source, ec) == std::filesystem::weakly_canonical(destination, ec))
        return Fail(errors, E_INVALIDARG, kProviderName, "CopyDatabase",
                    "Database '" + source.string() + "' cannot be copied onto itself.");
    CDataSource ds;
    HRESULT hr = ds.Open(kProviderName, source, DB_MODE_READ);
    if (SUCCEEDED(hr))
        hr = ds.BackupTo(destination);
    errors = ds.GetErrorInfo();
    return hr;
}

HRESULT CompactDatabase(const std::filesystem::path& file, CDBErrorInfo& errors)
{
    errors.Clear();
    CDataSource ds;
    HRESULT hr = ds.Open(kProviderName, file, DB_MODE_SHARE_DENY_NONE);
    const std::filesystem::path temp = TemporaryBeside(file);
    // A file left by an interrupted run has to go first, because CompactInto requires that its
    // destination does not exist.
    RemoveDatabaseFiles(temp);
    if (SUCCEEDED(hr))
        hr = ds.CompactInto(temp);
    errors = ds.GetErrorInfo();
    if (SUCCEEDED(hr))
    {
        const std::string reporter = kProviderName;
        hr = VerifyDatabaseFile(temp, errors, {reporter, "CompactDatabase"});
    }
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
        if (SUCCEEDED(hr) && (checkpoint.GetValue(1).AsInteger() != 0 || checkpoint.GetValue(2).AsInteger() > 0))
            hr = Fail(errors, DB_E_TABLEINUSE, kProviderName, "CompactDatabase",
                      "Database '" + file.string() + "' is in use and cannot be compacted now.");
        else if (FAILED(hr))
            errors = session.IsOpen() ? checkpoint.GetErrorInfo() : session.GetErrorInfo();
    }
    // The session and command above have already gone out of scope; closing here releases the file
    // before the rename, which Windows refuses on an open file.
    ds.Close();
    if (SUCCEEDED(hr))
    {
        std::error_code ec;
        std::filesystem::rename(temp, file, ec);
        if (ec)
            hr = Fail(errors, E_FAIL, kProviderName, "CompactDatabase",
                      "Database '" + file.string() + "' could not be replaced by its compacted copy: " + ec.message() +
                          ".");
    }
    if (FAILED(hr))
        RemoveDatabaseFiles(temp);
    return hr;
}

} // namespace zrl::db
