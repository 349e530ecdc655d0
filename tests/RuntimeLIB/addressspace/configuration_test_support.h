// Test helpers for the configuration store and the definition loaders: databases built and edited
// by the sqlite3 command-line tool as a separate process (the way a configurator other than ours
// would), the bookkeeping a configurator writes with its edits, and a server component stand-in.
#pragma once

#include "RuntimeLIB/addressspace/OPCConfiguration.h"
#include "tests/RuntimeLIB/framework/runtime_test_component.h"

#include "platform/com/alloc.h"
#include "platform/com/object.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace cfgtest {

inline std::filesystem::path SchemaScript()
{
    return std::filesystem::path(ZRL_SOURCE_DIR) / "configurator/sensor/schema/configuration.sql";
}

// A directory of its own under the system's temporary directory, removed afterwards.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::random_device random;
        m_path = std::filesystem::temp_directory_path() /
                 ("zrl-cfg-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
        std::filesystem::create_directories(m_path);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Runs `sqlite3 -bail <db>` with `input` as its standard input; answers the exit status.
inline int RunSqliteFile(const std::filesystem::path& db, const std::filesystem::path& input)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "sqlite3";
    std::string bail = "-bail";
    std::string file = db.string();
    char* argv[] = {program.data(), bail.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void RunSqlite(const std::filesystem::path& db, const std::string& sql)
{
    const std::filesystem::path script = db.string() + ".input.sql";
    {
        std::ofstream out(script);
        out << sql << "\n";
    }
    const int status = RunSqliteFile(db, script);
    std::filesystem::remove(script);
    ASSERT_EQ(status, 0) << "sqlite3 failed on:\n" << sql;
}

inline void BuildDatabase(const std::filesystem::path& db)
{
    ASSERT_EQ(RunSqliteFile(db, SchemaScript()), 0);
}

// The next ID of a table and the next value of its Sequence series, as the configurator keeps them.
inline std::string EnsureSequences(const std::string& table)
{
    return "INSERT OR IGNORE INTO IDSequences (SeqName, ID) VALUES ('" + table +
           "', 1);\n"
           "INSERT OR IGNORE INTO IDSequences (SeqName, ID) VALUES ('$" +
           table + "', 1);\n";
}
inline std::string NextId(const std::string& table)
{
    return "(SELECT ID FROM IDSequences WHERE SeqName = '" + table + "')";
}
inline std::string NextSequence(const std::string& table)
{
    return "(SELECT ID FROM IDSequences WHERE SeqName = '$" + table + "')";
}

// One new row: ID and Sequence from the series, both series advanced. `columns` and `values`
// name the further columns.
inline std::string AddRow(const std::string& table, LONG parentId, const std::string& name,
                          const std::string& columns = {}, const std::string& values = {})
{
    std::string sql = "BEGIN;\n" + EnsureSequences(table);
    sql += "INSERT INTO " + table + " (ID, ParentID, Name, Sequence" + (columns.empty() ? "" : ", " + columns) +
           ") VALUES (" + NextId(table) + ", " + std::to_string(parentId) + ", '" + name + "', " + NextSequence(table) +
           (values.empty() ? "" : ", " + values) + ");\n";
    sql += "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName IN ('" + table + "', '$" + table + "');\nCOMMIT;";
    return sql;
}

// An edit: the row gets the next Sequence number, so that readers take it again.
inline std::string EditRow(const std::string& table, LONG id, const std::string& assignments)
{
    return "BEGIN;\n" + EnsureSequences(table) + "UPDATE " + table + " SET " + assignments +
           ", Sequence = " + NextSequence(table) + " WHERE ID = " + std::to_string(id) + ";\n" +
           "UPDATE IDSequences SET ID = ID + 1 WHERE SeqName = '$" + table + "';\nCOMMIT;";
}

// A deletion with its DeletedObjects record and the realigned "$Del$" series.
inline std::string DeleteRow(const std::string& table, LONG id)
{
    return "BEGIN;\nDELETE FROM " + table + " WHERE ID = " + std::to_string(id) + ";\n" +
           "INSERT INTO DeletedObjects (TableID, ObjectID) VALUES ((SELECT ID FROM TableIDs WHERE TableName = '" +
           table + "'), " + std::to_string(id) + ");\n" +
           "INSERT OR REPLACE INTO IDSequences (SeqName, ID) VALUES ('$Del$" + table +
           "', (SELECT MAX(Sequence) + 1 FROM DeletedObjects));\nCOMMIT;";
}

// A server component that answers the configured source and records traces.
class FakeServerComponent : public zrl::ComObjectRoot, public rt_test::StubServerComponent
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(FakeServerComponent)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    std::mutex lock;
    std::u16string fileName = u"ZRL OPC Server";
    std::u16string dataLinkName;
    bool hasDataLink = false;
    std::vector<std::pair<WORD, std::u16string>> traces;

    std::vector<std::pair<WORD, std::u16string>> Traces()
    {
        const std::lock_guard guard(lock);
        return traces;
    }
    bool HasTrace(WORD level, const std::u16string& part)
    {
        for (const auto& [l, text] : Traces())
            if (l == level && text.find(part) != std::u16string::npos)
                return true;
        return false;
    }

    HRESULT GetConfigurationFileName(LPWSTR* name) override
    {
        const std::lock_guard guard(lock);
        return WStringCopy(fileName, name);
    }
    HRESULT GetDataLinkName(LPWSTR* name) override
    {
        const std::lock_guard guard(lock);
        if (!hasDataLink)
            return E_FAIL;
        return WStringCopy(dataLinkName, name);
    }
    HRESULT Trace(LPCWSTR text, WORD level) override
    {
        const std::lock_guard guard(lock);
        traces.emplace_back(level, text);
        return S_OK;
    }

private:
    static HRESULT WStringCopy(const std::u16string& text, LPWSTR* out)
    {
        auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = 0;
        *out = copy;
        return S_OK;
    }
};

} // namespace cfgtest
