// Whole database files: creation from a schema script, consistent copies and compaction.
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"

#include <filesystem>
#include <string_view>

namespace zrl::db {

// Creates a new database file from a schema script (the schema's own SQL, several statements).
// The file must not exist.
HRESULT CreateDatabaseFromScript(const std::filesystem::path& file, std::string_view script, CDBErrorInfo& errors);
// A consistent copy of a database file, live or not, through SQLite (never a file copy).
HRESULT CopyDatabase(const std::filesystem::path& source, const std::filesystem::path& destination,
                     CDBErrorInfo& errors);
// Compacts a database file in place: VACUUM INTO a temporary file beside it, then rename.
// The caller's own connections to the file must be closed first.
HRESULT CompactDatabase(const std::filesystem::path& file, CDBErrorInfo& errors);

} // namespace zrl::db
