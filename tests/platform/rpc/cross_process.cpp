/*
 * Starts peer and server processes, feeds them a registry and an endpoint directory of the test's
 * own, and watches what they do from outside. The fixture's SetUp has to run before a child is
 * started, because children take the endpoint directory from the environment they inherit. What
 * comes back arrives by three routes: lines on a pipe, socket files appearing in or leaving the
 * endpoint directory, and a shutdown notice handed over through a sink. Waits on these routes are
 * bounded by a timeout.
 */
#include "tests/platform/rpc/cross_process.h"

#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

// Handed to both ways of starting a child, so variables set with setenv before the start reach it.
extern char** environ;

namespace zrl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits for inotify events on watch until the deadline and reads them all; false when none came.
bool AwaitChange(int watch, std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.6 ms left counts as 0 and ends the wait.
    if (left.count() <= 0)
        return false;
    pollfd fd{watch, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char events[4096];
    // The watch must be non-blocking: this loop ends when read fails because the queue is empty.
    // Emptying it keeps old events from waking the next poll at once. The events' contents are
    // ignored, since callers look at the file system again.
    while (::read(watch, events, sizeof events) > 0) {
    }
    return true;
}

} // namespace

// ---- Child ------------------------------------------------------------------------------------

Child::Child(std::vector<std::string> args, const RunAs& as)
{
    int out[2];
    // With O_CLOEXEC both pipe ends vanish at exec; the copy dup2 makes on standard output lacks
    // that flag and survives.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Filled before the fork, as allocating in the forked child is not safe. The pointers refer
    // into args, which lives until the constructor returns.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Groups and gid are changed before the uid, because giving up root first would take away
        // the right to change them. A failure in any step ends the child with 127, so it never
        // runs the program under the wrong identity.
        if (::dup2(out[1], STDOUT_FILENO) < 0 || ::setgroups(as.groups.size(), as.groups.data()) != 0 ||
            ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
}

Child::Child(std::vector<std::string> args)
{
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // argv[0] is used as a path as it stands, with no search through PATH.
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
}

// Reaps the child as well as killing it, so no zombie is left behind. SIGKILL also ends a child
// that Stop has suspended.
Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
}

// Serves lines from buffer_ first and reads the pipe only when no complete line is there. An empty
// result can mean a timeout, the end of the output or a line that is itself empty.
std::string Child::ReadLine(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto at = buffer_.find('\n'); at != std::string::npos) {
            std::string line = buffer_.substr(0, at);
            // Anything after the newline stays for the next call: from "a\nbc" this returns "a"
            // and keeps "bc" until its own newline arrives.
            buffer_.erase(0, at + 1);
            return line;
        }
        // Past the deadline it still takes what has already arrived (a timeout of 0 asks just that).
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     deadline - std::chrono::steady_clock::now()));
        pollfd fd{out_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return {};
        char chunk[256];
        // At the end of the output poll reports the pipe ready and read gives 0, so a finished
        // child ends the wait before the deadline.
        const ssize_t got = ::read(out_, chunk, sizeof chunk);
        if (got <= 0)
            return {};
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

// SIGSTOP cannot be caught, so the process stays alive with its descriptors open but stops
// answering.
void Child::Stop()
{
    ::kill(pid_, SIGSTOP);
}

void Child::Kill()
{
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The pid is reaped and may be reused, so zero keeps the destructor from signalling it.
    pid_ = 0;
}

// ---- CrossProcessTest ---------------------------------------------------------------------------

void CrossProcessTest::SetUpTestSuite()
{
    rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

void CrossProcessTest::SetUp()
{
    endpoints_ = registry_.Path() / "rpc";
    ::setenv("ZRL_RPC_DIR", endpoints_.c_str(), 1);
    rpc::Settings settings;
    settings.callTimeout = 10s;
    settings.activationTimeout = 20s;
    rpc::SetSettings(settings);
}

void CrossProcessTest::TearDown()
{
    ::unsetenv("ZRL_RPC_DIR");
    ::unsetenv("ZRL_SERVICE_DIR");
}

void CrossProcessTest::RegisterPeer(const std::string& extra)
{
    // extra is appended without a separator, so it has to begin with a space: " x" gives "server
    // x".
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + Name(kTestClsid) + "\\LocalServer32", nullptr,
            std::string(ZRL_PEER_PATH) + " server" + extra);
}

void CrossProcessTest::RegisterServerProgram()
{
    // Leaving this scope kills the child if it still runs, so the wait below has to come first.
    Child registration({ZRL_VESSORA_PATH, "-RegServer"});
    registration.ReadLine(20s); // ends with the program
}

void CrossProcessTest::SetConfigurationFile(const std::string& file)
{
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration", "FileName", file);
}

std::string CrossProcessTest::Endpoint(const GUID& clsid) const
{
    return rpc::EndpointPath(endpoints_.string(), clsid);
}

pid_t CrossProcessTest::ServerPid(const GUID& clsid) const
{
    return rpc::ListeningProcess(Endpoint(clsid));
}

bool CrossProcessTest::EndpointGone(const GUID& clsid, std::chrono::milliseconds timeout) const
{
    const std::string path = Endpoint(clsid);
    // The watch is in place before the first look at the path. A removal between that look and the
    // poll is then queued and not missed.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, endpoints_.c_str(), IN_DELETE | IN_MOVED_FROM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool gone = false;
    // Events for other files wake the loop too, so each one only leads to another check of this
    // path.
    while (!(gone = !fs::exists(path)) && AwaitChange(watch, deadline)) {
    }
    ::close(watch);
    return gone;
}

// ---- ConfiguredServerTest -------------------------------------------------------------------------

namespace {

// The limit alarm is checked every 0.1 s (the definition's rate is in seconds). The device is
// never reached (nothing listens on its loopback port), which the simulated items do not mind.
const char* const kConfiguredPlant = R"sql(
INSERT INTO SimulationSignals (ID, ParentID, Name, Sequence, Type, Position, Amplitude, Period)
    VALUES (20, 4, 'Ramp', 1, 3, 0, 100, 2);
INSERT INTO LimitAlarmDefinitions (ID, ParentID, Name, Sequence, UpdateRate, HiEnable, HiValue, HiMessageBody,
    HiSeverity, HiAckRequired) VALUES (30, 5, 'High', 1, 0.1, -1, 50, 'ramp high', 700, -1);
INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type)
    VALUES (10, 1, 'Device', 1, '127.0.0.1', 9, 1, 1);
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationType, ManualValue)
    VALUES (41, 10, 'Manual', 1, 4, 3, -1, 1, '42');
INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, Simulate, SimulationSignal,
    GenerateAlarms, LimitAlarmDefinition) VALUES (42, 10, 'Ramp', 2, 4, 3, -1, 20, -1, 30);
)sql";

} // namespace

void ConfiguredServerTest::SetUp()
{
    // Has to come first: the registration below starts a child that needs the environment set
    // there.
    CrossProcessTest::SetUp();
    database_ = std::make_unique<ConfigurationDatabase>();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database_->Path().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, kConfiguredPlant, nullptr, nullptr, &message);
    // Copied before sqlite3_free releases the text; message stays null when the script succeeds.
    const std::string error = message == nullptr ? "" : message;
    sqlite3_free(message);
    sqlite3_close(db);
    // Checked only after the close, because a failed ASSERT returns from SetUp at once.
    ASSERT_EQ(rc, SQLITE_OK) << error;

    RegisterServerProgram();
    SetConfigurationFile(database_->Path().string());
}

// ---- Helpers ------------------------------------------------------------------------------------

void SetText(HKEY root, const std::string& path, const char* name, const std::string& text)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), ERROR_SUCCESS);
    // The key is created even when a value is to be deleted, and the delete's result is ignored,
    // so a missing value is no failure.
    if (text.empty())
        RegDeleteValueA(key, name);
    else
        ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1)),
                  ERROR_SUCCESS);
    RegCloseKey(key);
}

uint64_t FileTimeBits(const FILETIME& time)
{
    // Widened before the shift, which would otherwise exceed the 32-bit type. High 1 and low 5
    // give 4294967301.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool EndpointAppears(const fs::path& directory, const std::string& path, std::chrono::milliseconds timeout)
{
    // inotify can only watch a directory that exists, and the server may not have created it yet.
    fs::create_directories(directory);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool there = false;
    while (!(there = fs::exists(path)) && AwaitChange(watch, deadline)) {
    }
    ::close(watch);
    return there;
}

// ---- ShutdownSink -------------------------------------------------------------------------------

HRESULT ShutdownSink::ShutdownRequest(LPCWSTR reason) noexcept
{
    std::lock_guard lock(m_mutex);
    // A null reason is stored as text, so m_reason being set always means that a notice came. A
    // later notice replaces an earlier one.
    m_reason = reason == nullptr ? u"(null)" : reason;
    m_changed.notify_all();
    return S_OK;
}

std::optional<std::u16string> ShutdownSink::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_mutex);
    // Testing m_reason covers a notice that came before the wait as well as spurious wakeups. The
    // reason is not cleared, so a second call returns it at once.
    m_changed.wait_for(lock, timeout, [&] { return m_reason.has_value(); });
    return m_reason;
}

ComPtr<ComObject<ShutdownSink>> AdviseShutdownSink(IUnknown* server)
{
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    ComPtr<ComObject<ShutdownSink>> sink;
    DWORD cookie = 0;
    // Each step runs only if the one before succeeded, so hr ends up holding the first failure.
    HRESULT hr = server->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr))
        hr = container->FindConnectionPoint(IID_IOPCShutdown, &point);
    if (SUCCEEDED(hr))
        hr = CreateObject(sink);
    if (SUCCEEDED(hr))
        hr = point->Advise(sink->GetUnknown(), &cookie);
    EXPECT_EQ(hr, S_OK) << "the shutdown sink could not be advised";
    return SUCCEEDED(hr) ? sink : nullptr;
}

} // namespace zrl::test
