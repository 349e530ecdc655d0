// The SQLite backend: database files opened through SQLite.
#pragma once

#include "platform/db/backend.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zrl::db {

// Opens an existing database file. Opened to write, a file that cannot be written fails with
// DB_SEC_E_PERMISSIONDENIED; the file is switched to write-ahead logging only on its first write,
// so that opening a file that then fails the caller's checks leaves it untouched. A reader that
// denies others writing creates no file beside the database when no writer's log is present.
HRESULT OpenSQLiteConnection(const std::filesystem::path& file, bool readOnly, int busyTimeoutMs,
                             std::unique_ptr<IConnection>& out, CDBErrorInfo& errors, const FailureContext& where,
                             bool denyWrite = false);

// Creates a new database file from a script; on failure nothing is left behind.
HRESULT CreateSQLiteDatabase(const std::filesystem::path& file, std::string_view script, int busyTimeoutMs,
                             CDBErrorInfo& errors, const FailureContext& where);

// Whether a database file reads back whole (SQLite's quick check), written through to the disk.
HRESULT VerifyDatabaseFile(const std::filesystem::path& file, CDBErrorInfo& errors, const FailureContext& where);

// A fresh name beside `file` for a temporary copy, and removal of a database file with its logs.
std::filesystem::path TemporaryBeside(const std::filesystem::path& file);
void RemoveDatabaseFiles(const std::filesystem::path& file);

} // namespace zrl::db
