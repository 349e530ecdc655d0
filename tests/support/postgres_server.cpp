/*
 * Runs a private PostgreSQL cluster for tests by calling initdb and pg_ctl as child processes. The
 * constructor finds the programs, makes a temporary folder, initialises the cluster there, appends
 * its settings and starts it; without the programs it only records a skip reason. Run executes
 * those programs and gives up root first when needed. Start and Stop maintain the running state,
 * and the port Start settles on goes into every connection string, so CreateDatabase needs a
 * running server.
 */
#include "tests/support/postgres_server.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace zrl::test {

namespace {

// The folder of initdb and pg_ctl: $ZRL_PG_BINDIR, pg_config's answer, or the newest Debian version.
std::filesystem::path FindBinDir()
{
    if (const char* dir = std::getenv("ZRL_PG_BINDIR"); dir != nullptr && *dir != '\0')
        return dir;
    // With an error_code a missing directory gives an empty loop instead of a throw; the empty
    // result then becomes the skip reason.
    std::error_code ec;
    std::filesystem::path best;
    int bestVersion = -1;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        // Versions are compared as numbers, so 15 beats 9, which a text comparison would order the
        // other way round. A name that is not a number counts as 0.
        const int version = std::atoi(name.c_str());
        if (version > bestVersion && std::filesystem::exists(entry.path() / "bin" / "initdb", ec)) {
            best = entry.path() / "bin";
            bestVersion = version;
        }
    }
    return best;
}

// A port of 127.0.0.1 that nothing listens on now. Another process may take it before the server
// does; Start() then tries another.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    // The port stays 0, which lets the system pick a free one; getsockname then tells which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

PostgresServer::PostgresServer()
{
    m_binDir = FindBinDir();
    if (m_binDir.empty() || !std::filesystem::exists(m_binDir / "initdb") ||
        !std::filesystem::exists(m_binDir / "pg_ctl")) {
        m_skipReason = "PostgreSQL's server programs (initdb, pg_ctl) are not installed: install the Debian "
                       "package postgresql (scripts/setup does) or set ZRL_PG_BINDIR.";
        // m_folder stays empty and m_available false, so the destructor removes nothing and Start
        // does nothing.
        return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "zrl-pg-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    m_folder = pattern;
    m_data = m_folder / "data";

    // The server refuses to run as root.
    if (::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr)
            throw std::runtime_error("the tests run as root and there is no user 'nobody' to run PostgreSQL as");
        m_dropPrivileges = true;
        m_uid = nobody->pw_uid;
        m_gid = nobody->pw_gid;
        // Root made this folder, but initdb and the server create their files in it as the other
        // user.
        if (::chown(m_folder.c_str(), m_uid, m_gid) != 0)
            throw std::runtime_error("chown " + m_folder.string() + ": " + std::strerror(errno));
    }
    if (Run("initdb",
            {"-D", m_data.string(), "-U", m_user, "--auth=trust", "-E", "UTF8", "--no-locale", "--no-sync"}) != 0)
        throw std::runtime_error("initdb failed; see " + (m_folder / "command.log").string());
    // PostgreSQL takes the last value given for a setting, so appended lines override those initdb
    // wrote. Durability is switched off for speed, since the data does not outlive the test.
    std::ofstream conf(m_data / "postgresql.conf", std::ios::app);
    conf << "\nlisten_addresses = '127.0.0.1'\nunix_socket_directories = '" << m_folder.string()
         << "'\nfsync = off\nsynchronous_commit = off\nfull_page_writes = off\nmax_connections = 40\n";
    conf.close();
    // This must come before Start, which returns at once while m_available is false.
    m_available = true;
    Start();
}

PostgresServer::~PostgresServer()
{
    if (m_running)
        Stop();
    if (!m_folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_folder, ec);
    }
}

int PostgresServer::Run(const std::string& program, const std::vector<std::string>& arguments)
{
    const std::string path = (m_binDir / program).string();
    const std::string log = (m_folder / "command.log").string();
    // argv points into these strings, so the vector must be complete before the pointers are taken
    // and stay unchanged until execv.
    std::vector<std::string> all{path};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only async-signal-safe calls between fork and exec.
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (child == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        if (m_dropPrivileges) {
            if (out >= 0)
                ::fchown(out, m_uid, m_gid);
            // Groups go before the user, because after setuid the process no longer has the right
            // to change them. Exit code 126 reports a failure here, 127 a failed execv.
            if (::setgroups(0, nullptr) != 0 || ::setgid(m_gid) != 0 || ::setuid(m_uid) != 0)
                ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait; without the retry the child would stay unreaped and its
    // status unread.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal has no exit code, so 128 stands in and callers still see a
    // failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void PostgresServer::Start()
{
    if (!m_available || m_running)
        return;
    // pg_ctl -w returns once the server accepts connections, or fails after its time-out.
    for (int attempt = 0; attempt < 5 && !m_running; ++attempt) {
        // A restart tries the earlier port first, so connection strings already handed out keep
        // working. Later attempts each ask for a fresh port.
        const int port = m_port != 0 && attempt == 0 ? m_port : FreePort();
        const int rc = Run("pg_ctl", {"-D", m_data.string(), "-w", "-t", "60", "-l", (m_folder / "server.log").string(),
                                      "-o", "-p " + std::to_string(port), "start"});
        if (rc == 0) {
            m_port = port;
            m_running = true;
        }
    }
    if (!m_running)
        throw std::runtime_error("PostgreSQL did not start:\n" + ReadFile(m_folder / "server.log"));
}

void PostgresServer::Stop()
{
    if (!m_running)
        return;
    Run("pg_ctl", {"-D", m_data.string(), "-w", "-t", "60", "-m", "fast", "stop"});
    m_running = false;
}

std::string PostgresServer::ConnectionString(const std::string& database) const
{
    return "host=127.0.0.1 port=" + std::to_string(m_port) + " dbname=" + database + " user=" + m_user;
}

void PostgresServer::CreateDatabase(const std::string& name)
{
    // The name goes unquoted into the SQL text, where PostgreSQL folds it to lower case: Abc would
    // be created as abc, and a connection string with dbname=Abc would not find it.
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!plain)
        throw std::invalid_argument("database name '" + name + "' is not lower-case letters, digits and '_'");
    // A connection to an existing database is needed to create another, hence "postgres". libpq
    // returns an object even when connecting fails, so PQfinish is due in both cases.
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(ConnectionString("postgres").c_str()), &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("connecting to the test server: " + std::string(PQerrorMessage(conn.get())));
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn.get(), ("CREATE DATABASE " + name).c_str()),
                                                         &PQclear);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw std::runtime_error("CREATE DATABASE " + name + ": " + PQerrorMessage(conn.get()));
}

} // namespace zrl::test
