/*
 * Exercises the Windows-style service calls on top of systemd: creating a service writes a unit
 * file, opening one looks for that file, and deleting removes it. The fixture points
 * ZRL_SERVICE_DIR at a fresh directory, so the service manager tests work on files there and read
 * the units back as text. The dispatcher tests run a service function inside the test process,
 * with a local datagram socket standing in for systemd's notification socket. That service, its
 * control handler and the test share the global status handle, stop event and control list, so the
 * event must exist before the dispatcher starts.
 */
#include "platform/service/systemd.h"

#include "platform/service/sync.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The process id separates parallel test processes, the counter separates calls within one
// process, and the random number avoids a directory left by an earlier process with the same id.
// The caller has to remove the directory.
fs::path UniqueTempDir(const char* stem)
{
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    fs::path dir = fs::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++) + "-" + std::to_string(rd()));
    fs::create_directories(dir);
    return dir;
}

// A file that cannot be opened yields an empty string instead of an error, so a missing unit shows
// up as a failed text search in the caller.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A service directory of its own, and no trace of systemd in the environment.
class ServiceManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The directory must exist before the variable names it, since a missing directory counts
        // as having no service manager at all. The other variables are cleared because the
        // environment is shared by the whole process and would change the units or the
        // dispatcher's behaviour.
        dir_ = UniqueTempDir("zrl-services");
        ::setenv("ZRL_SERVICE_DIR", dir_.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        ::unsetenv("ZRL_REGISTRY_ROOT");
    }
    void TearDown() override
    {
        ::unsetenv("ZRL_SERVICE_DIR");
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Dependencies are a list of null-terminated strings closed by an empty one. The literal
    // "RPCSS\0" has one written null and one implicit null, which together end the entry and the
    // list. The caller owns the returned handle and reads the failure code from error_.
    SC_HANDLE Create(const char* name, const char* path, DWORD startType = SERVICE_DEMAND_START,
                     const char* dependencies = "RPCSS\0")
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        EXPECT_NE(manager, nullptr);
        SC_HANDLE service =
            CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, startType,
                           SERVICE_ERROR_NORMAL, path, nullptr, nullptr, dependencies, nullptr, nullptr);
        // Taken before the manager handle is closed, because a later call may overwrite the
        // thread's last error.
        error_ = GetLastError();
        CloseServiceHandle(manager);
        return service;
    }

    fs::path dir_;
    DWORD error_ = 0;
};

TEST(ServiceUnitName, SafeFormOfTheServiceName)
{
    // Letters become lower case, each run of other characters becomes one dash, and dashes at
    // either end vanish. So "a__b--c" gives a-b-c, and "../../etc/passwd" gives etc-passwd with no
    // path separator left. Non-ASCII letters count as separators too: the leading one disappears
    // and the inner one turns into a dash. A name with nothing usable gives an empty string, not a
    // bare ".service".
    const struct
    {
        const char* name;
        const char* unit;
    } cases[] = {
        {"ZAVARADA and ZAVARAAE", "zavarada-and-zavaraae.service"},
        {"  Leading/trailing..", "leading-trailing.service"},
        {"a__b--c", "a-b-c.service"},
        {"Ünïcode name", "n-code-name.service"},
        {"../../etc/passwd", "etc-passwd.service"},
        {"%$!", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zrl::ServiceUnitName(c.name), c.unit) << c.name;
}

TEST_F(ServiceManagerTest, CreateWritesADemandStartNotifyUnit)
{
    SC_HANDLE service = Create("ZAVARADA and ZAVARAAE", "/opt/zrl/bin/vessora");
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    const std::string unit = ReadFile(dir_ / "zavarada-and-zavaraae.service");
    // The newlines around the searched text pin a whole line, so extra characters before or after
    // the value would fail the check.
    EXPECT_NE(unit.find("\nDescription=ZAVARADA and ZAVARAAE\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"/opt/zrl/bin/vessora\"\n"), std::string::npos) << unit;
    // A demand-start service has no [Install] section, so there is nothing for systemd to enable
    // at boot. The default RPCSS dependency leaves no trace either.
    EXPECT_EQ(unit.find("[Install]"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("rpcss"), std::string::npos) << unit;
    EXPECT_EQ(unit.find("Environment="), std::string::npos) << unit;
    // Masking with perms::all and comparing for equality demands exactly mode 0644: the owner may
    // write, everyone may read and no execute bit is set.
    EXPECT_EQ(fs::status(dir_ / "zavarada-and-zavaraae.service").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(ServiceManagerTest, AutoStartDependenciesAndRegistryRootGoIntoTheUnit)
{
    ::setenv("ZRL_REGISTRY_ROOT", "/var/tmp/reg 100%", 1);
    // Characters special to systemd must reach the program literally. Percent and dollar signs are
    // doubled, so %h becomes %%h and $HOME becomes $$HOME, while quotes and backslashes get a
    // backslash. The outer quotes keep "/opt/a b" in one argument.
    SC_HANDLE service = Create("Auto", "/opt/a b/%h $HOME \"q\"\\x", SERVICE_AUTO_START, "Other Svc\0RPCSS\0");
    ASSERT_NE(service, nullptr);
    CloseServiceHandle(service);
    const std::string unit = ReadFile(dir_ / "auto.service");
    // The list holds "Other Svc" and RPCSS, yet the line ends right after other-svc.service.
    // Dependencies go through the same name conversion as services, and RPCSS is left out.
    EXPECT_NE(unit.find("\nAfter=other-svc.service\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nExecStart=\"/opt/a b/%%h $$HOME \\\"q\\\"\\\\x\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=\"ZRL_REGISTRY_ROOT=/var/tmp/reg 100%%\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
}

TEST_F(ServiceManagerTest, RefusesUnsafeOrUnsupportedEntries)
{
    // A line break in the path would add a directive of its own to the unit, and a relative path
    // is refused too. "%%%" converts to an empty unit name, while "Bad\nName" is refused although
    // it has usable letters, since the raw name also goes into the Description line.
    const struct
    {
        const char* name;
        const char* path;
        DWORD error;
    } cases[] = {
        {"Line", "/bin/x\nExecStartPre=/bin/evil", ERROR_INVALID_PARAMETER},
        {"Relative", "bin/x", ERROR_INVALID_PARAMETER},
        {"%%%", "/bin/x", ERROR_INVALID_NAME},
        {"Bad\nName", "/bin/x", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Create(c.name, c.path), nullptr) << c.name;
        EXPECT_EQ(error_, c.error) << c.name;
    }
    // Refusal has to come before anything is written; even an empty or partial unit would fail
    // here.
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(ServiceManagerTest, InstalledWhileTheUnitFileExists)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceA(manager, "Svc", SERVICE_QUERY_CONFIG), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // This handle stays open across the deletion further down, to show what a handle does once its
    // unit is gone.
    SC_HANDLE created = Create("Svc", "/bin/true");
    ASSERT_NE(created, nullptr);
    // Both spellings convert to svc.service, so the second creation collides. The path check below
    // proves that the existing unit was not overwritten.
    EXPECT_EQ(Create("SVC", "/bin/false"), nullptr);
    EXPECT_EQ(error_, ERROR_SERVICE_EXISTS);
    EXPECT_NE(ReadFile(dir_ / "svc.service").find("/bin/true"), std::string::npos);

    SC_HANDLE readOnly = OpenServiceA(manager, "svc", SERVICE_QUERY_CONFIG);
    ASSERT_NE(readOnly, nullptr);
    // Rights are fixed when the handle is opened: one opened for SERVICE_QUERY_CONFIG alone cannot
    // delete, even though the same unit can be deleted through another handle.
    EXPECT_FALSE(DeleteService(readOnly));
    // No systemd manages a directory of our own, so there is nothing running to stop.
    SC_HANDLE full = OpenServiceA(manager, "Svc", SERVICE_STOP | SERVICE_DELETE);
    ASSERT_NE(full, nullptr);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(full, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_TRUE(DeleteService(full));
    EXPECT_FALSE(fs::exists(dir_ / "svc.service"));
    // This handle carries full access, so the refusal comes from the missing unit file and not
    // from its rights.
    EXPECT_FALSE(DeleteService(created));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

    // Handles remain valid objects after their service is deleted and still have to be closed,
    // each exactly once.
    for (SC_HANDLE h : {readOnly, full, created, manager})
        EXPECT_TRUE(CloseServiceHandle(h));
    // A second close must be recognised and answered with an error, not treated as a live handle.
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManagerTest, AMissingDirectoryIsNoServiceManager)
{
    ::setenv("ZRL_SERVICE_DIR", (dir_ / "missing").c_str(), 1);
    EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
    EXPECT_EQ(OpenSCManagerA("other-host", nullptr, SC_MANAGER_CONNECT), nullptr);
}

// ---- Dispatcher -------------------------------------------------------------------------------

std::vector<DWORD> g_controls;
// Set by the service function and deliberately left in place after the dispatcher returns, so the
// test can try the expired handle.
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Created by the test before the dispatcher runs and closed after it; the control handler signals
// it and the service function waits on it.
HANDLE g_stopEvent = nullptr;

// The control is recorded before the event is set, so the entry is already in the list when the
// waiting service function wakes.
void RecordControl(DWORD control)
{
    g_controls.push_back(control);
    if (control == SERVICE_CONTROL_STOP)
        SetEvent(g_stopEvent);
}

// SERVICE_ACCEPT_STOP goes along with every state reported here. The four zeros are the two exit
// codes, the checkpoint and the wait hint.
void SetState(DWORD state)
{
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
    SetServiceStatus(g_statusHandle, &status);
}

// Reports start and running, stops itself with SIGTERM and waits for the STOP control.
void SelfStoppingService(DWORD argc, LPSTR* argv)
{
    // The dispatcher passes the service name as the only argument. An early return here sends no
    // status, so the test fails on its missing datagrams.
    if (argc != 1 || std::string(argv[0]) != "Test Service")
        return;
    // Registered in another case than the table entry, which shows that service names compare
    // without case.
    g_statusHandle = RegisterServiceCtrlHandlerA("TEST SERVICE", RecordControl);
    if (g_statusHandle == nullptr)
        return;
    SetState(SERVICE_START_PENDING);
    SetState(SERVICE_RUNNING);
    ::kill(::getpid(), SIGTERM);
    // The time limit keeps a lost signal from hanging the run. On a time-out the stopping states
    // are not reported and the test fails on them.
    if (WaitForSingleObject(g_stopEvent, 10000) != WAIT_OBJECT_0)
        return;
    SetState(SERVICE_STOP_PENDING);
    SetState(SERVICE_STOPPED);
}

// Plays systemd's side of the notification protocol: the constructor binds a socket and publishes
// its path in NOTIFY_SOCKET, and the destructor withdraws both. It must be constructed before the
// dispatcher starts.
class NotifySocket
{
public:
    NotifySocket()
    {
        path_ = UniqueTempDir("zrl-notify") / "notify.sock";
        // Datagrams keep message boundaries, so one Receive returns exactly one status report,
        // even when several are waiting.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~NotifySocket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
        std::error_code ec;
        fs::remove_all(path_.parent_path(), ec);
    }
    // The next datagram, or "" after the time-out.
    std::string Receive(int milliseconds = 10000)
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, milliseconds) != 1)
            return {};
        char buffer[512];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    // The socket has a directory to itself, which lets the destructor remove the whole parent
    // directory.
    fs::path path_;
    int fd_ = -1;
};

TEST_F(ServiceManagerTest, DispatcherNeedsSystemd)
{
    // The entry with two nulls ends the table. SetUp has cleared NOTIFY_SOCKET, so the dispatcher
    // must refuse without calling the service function, and no control handler can be registered.
    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Test Service"), SelfStoppingService}, {nullptr, nullptr}};
    EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
    EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(RegisterServiceCtrlHandlerA("Test Service", RecordControl), nullptr);
    EXPECT_FALSE(zrl::NotifyServiceManager("READY=1"));
}

TEST_F(ServiceManagerTest, DispatcherTurnsSigtermIntoStopAndReportsBySdNotify)
{
    NotifySocket notify;
    // Manual reset and initially unsignalled: once STOP sets it, it stays set, so the signal is
    // not lost if it arrives before the service function begins to wait.
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Captured before the dispatcher installs its own SIGTERM handling, for comparison at the end.
    struct sigaction before
    {};
    ::sigaction(SIGTERM, nullptr, &before);

    SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>("Test Service"), SelfStoppingService}, {nullptr, nullptr}};
    // The call returns only once the service has finished. Its datagrams queue in the bound socket
    // meanwhile, so they can be read afterwards in the order they were sent.
    ASSERT_TRUE(StartServiceCtrlDispatcherA(table));

    // One SIGTERM must give exactly one STOP, with no other control before or after it.
    EXPECT_EQ(g_controls, std::vector<DWORD>{SERVICE_CONTROL_STOP});
    EXPECT_EQ(notify.Receive(), "STATUS=Starting");
    EXPECT_EQ(notify.Receive(), "READY=1\nSTATUS=Running");
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.Receive(), "STATUS=Stopped");
    // The status handle ends with the dispatcher, and SIGTERM gets its old disposition back.
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
    EXPECT_FALSE(SetServiceStatus(g_statusHandle, &status));
    struct sigaction after
    {};
    ::sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    CloseHandle(g_stopEvent);
}

} // namespace
