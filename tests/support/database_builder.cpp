/*
 * Builds test databases by running the checked-in schema script through the database provider.
 * ConfigurationDatabase gets a scratch directory of its own first, then has
 * BuildConfigurationDatabase read the script and create the file in it. A failed build comes back
 * as an HRESULT from that function, while an unreadable script, a failed directory search or a
 * failed fixture throws std::runtime_error.
 */
#include "tests/support/database_builder.h"

#include "platform/db/provider.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

namespace zrl::test {

std::filesystem::path SchemaScriptPath()
{
    return std::filesystem::path(ZRL_SOURCE_DIR) / "configurator" / "sensor" / "schema" / "configuration.sql";
}

std::string ReadSchemaScript()
{
    std::ifstream in(SchemaScriptPath(), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the schema script " + SchemaScriptPath().string());
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

HRESULT BuildConfigurationDatabase(const std::filesystem::path& file, CDBErrorInfo* errors)
{
    CDBErrorInfo records;
    const HRESULT hr = zrl::db::CreateDatabaseFromScript(file, ReadSchemaScript(), records);
    if (errors != nullptr)
        *errors = records;
    return hr;
}

DatabaseScratchDir::DatabaseScratchDir()
{
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate =
            base / ("zrl-db-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
                    std::to_string(random()));
        std::error_code ec;
        // create_directory returns false without an error when the name exists, so another
        // process's directory is never adopted and the next counter value is tried.
        if (std::filesystem::create_directory(candidate, ec)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch directory under " + base.string());
}

DatabaseScratchDir::~DatabaseScratchDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// m_dir is declared before m_file, so the directory exists when the file path is formed. A throw
// from the body still destroys m_dir and with it the directory.
ConfigurationDatabase::ConfigurationDatabase(const std::string& fileName) : m_file(m_dir / fileName)
{
    CDBErrorInfo errors;
    if (FAILED(BuildConfigurationDatabase(m_file, &errors)))
        throw std::runtime_error("cannot build " + m_file.string() + ": " + errors.Text());
}

} // namespace zrl::test
