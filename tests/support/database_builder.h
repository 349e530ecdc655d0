// Fixture databases for tests, built from the checked-in schema script (the same script the build
// turns into the template database).
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"

#include <filesystem>
#include <string>

namespace zrl::test {

// The schema script configurator/sensor/schema/configuration.sql of this source tree.
std::filesystem::path SchemaScriptPath();
std::string ReadSchemaScript();

// Builds a configuration database at `file`, which must not exist. S_OK or the failure, with its
// records in `errors` when given.
HRESULT BuildConfigurationDatabase(const std::filesystem::path& file, CDBErrorInfo* errors = nullptr);

// A fresh directory under the system's temporary directory, removed with everything in it.
class DatabaseScratchDir
{
public:
    DatabaseScratchDir();
    ~DatabaseScratchDir();
    DatabaseScratchDir(const DatabaseScratchDir&) = delete;
    DatabaseScratchDir& operator=(const DatabaseScratchDir&) = delete;

    const std::filesystem::path& Path() const noexcept { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// A configuration database built from the schema in its own scratch directory.
class ConfigurationDatabase
{
public:
    // Builds "<scratch>/<fileName>"; a failure to build throws std::runtime_error with the records.
    explicit ConfigurationDatabase(const std::string& fileName = "config.mdb");

    const std::filesystem::path& Path() const noexcept { return m_file; }
    const DatabaseScratchDir& Dir() const noexcept { return m_dir; }

private:
    DatabaseScratchDir m_dir;
    std::filesystem::path m_file;
};

} // namespace zrl::test
