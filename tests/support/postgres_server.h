// A PostgreSQL server of a test's own: a cluster made by initdb in a temporary folder, listening on
// a free port of 127.0.0.1 and on a socket in that folder only, stopped and removed at the end. When
// the tests run as root the cluster belongs to, and runs as, the unprivileged user "nobody".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zrl::test {

class PostgresServer
{
public:
    // Makes and starts the cluster. When the server's programs are missing, Available() is false
    // and SkipReason() says what is missing; any other failure throws std::runtime_error.
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    bool Available() const noexcept { return m_available; }
    const std::string& SkipReason() const noexcept { return m_skipReason; }

    int Port() const noexcept { return m_port; }
    const std::string& User() const noexcept { return m_user; }
    // libpq connection keywords for a database of this server, as "host=... port=... dbname=... user=...".
    std::string ConnectionString(const std::string& database) const;
    // Creates an empty database (the name is the caller's: letters, digits and '_').
    void CreateDatabase(const std::string& name);

    // Stops the server (fast shutdown: clients are disconnected) and starts it again on its port.
    void Stop();
    void Start();
    bool Running() const noexcept { return m_running; }

    const std::filesystem::path& Folder() const noexcept { return m_folder; }

private:
    int Run(const std::string& program, const std::vector<std::string>& arguments, bool quietFailure = false);

    bool m_available = false;
    std::string m_skipReason;
    std::filesystem::path m_binDir;
    std::filesystem::path m_folder;
    std::filesystem::path m_data;
    std::string m_user = "zrl_test";
    int m_port = 0;
    bool m_running = false;
    bool m_dropPrivileges = false;
    unsigned m_uid = 0;
    unsigned m_gid = 0;
};

} // namespace zrl::test
