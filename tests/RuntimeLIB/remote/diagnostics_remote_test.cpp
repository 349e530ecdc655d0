// A real server component's diagnostics, handed to another process through the endpoint, report
// what they report at home.
#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/rpc/rpc.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"
#include "tests/platform/rpc/peer/diagnostics_report.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>

// Runs one diagnostics component in this process and has a spawned peer process read it over RPC.
// The test publishes a class factory whose create function hands out interfaces of the existing
// component, then passes the class id to the peer as text and collects its standard output through
// a pipe. The peer's lines are compared with a report taken here through the same helper. The
// order matters: the home report comes before the peer runs, because the peer also resets the
// statistics.
extern char** environ;

namespace {

using namespace comptest;

constexpr CLSID kDiagnosticsClsid{0x5A1D0C3E, 0x7B21, 0x4E8F, {0x9C, 0x44, 0x2D, 0x61, 0xE0, 0x3B, 0x7A, 0x19}};

// What the published class hands out: the component under test.
IUnknown* g_component = nullptr;

// The endpoint lets its last reference go on a worker some time after the peer has gone: the test
// waits for the component's end before what it was made with goes.
class WatchedComponent : public TestComponent
{
public:
    WatchedComponent(CompSetup* setup, std::promise<void>* gone) : TestComponent(setup), m_gone(gone) {}
    ~WatchedComponent() override { m_gone->set_value(); }

private:
    std::promise<void>* m_gone;
};

// Creates nothing: each call adds a reference to the one component behind g_component, which is a
// borrowed pointer and must be set before the class is registered.
HRESULT CreateDiagnostics(IUnknown* outer, REFIID iid, void** out)
{
    if (outer != nullptr)
        return CLASS_E_NOAGGREGATION;
    return g_component->QueryInterface(iid, out);
}

// Runs the peer to its end and gives all it printed ("" when it took longer than the deadline).
std::string RunPeer(const std::string& clsid)
{
    int out[2];
    // Close-on-exec keeps both pipe ends out of the peer; the copy that dup2 makes on its standard
    // output lacks that flag and survives. Once the parent closes its own write end, the peer's
    // exit brings end of file.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string path = ZRL_PEER_PATH, mode = "diagnostics", argument = clsid;
    char* argv[] = {path.data(), mode.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (spawned == 0) {
        // The time left is worked out anew on each pass, so a peer that keeps printing slowly
        // still can't stretch the 60 seconds.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd fd{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            ::kill(pid, SIGKILL);
            text.clear();
            break;
        }
        char chunk[4096];
        const ssize_t got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break; // the end of its output
        text.append(chunk, static_cast<size_t>(got));
    }
    ::close(out[0]);
    // Reaps the child, whether it ended by itself or was killed above, so no zombie stays behind.
    if (spawned == 0)
        ::waitpid(pid, nullptr, 0);
    return text;
}

std::string ClsidText(REFCLSID clsid)
{
    // The braced text form takes 38 characters plus the terminator, so 40 are enough. All are
    // ASCII, so the narrowing below loses nothing.
    OLECHAR wide[40]{};
    StringFromGUID2(clsid, wide, 40);
    std::string text;
    for (const OLECHAR* p = wide; *p != 0; ++p)
        text.push_back(static_cast<char>(*p));
    return text;
}

TEST(RemoteDiagnostics, AnotherProcessReadsTheSameCountersAndNames)
{
    RegistryRoot root;
    ::setenv("ZRL_RPC_DIR", (root.Dir() / "rpc").c_str(), 1);
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);

    SetDword(u"PeriodicConfigurationUpdate", 0);
    CompSetup setup;
    std::promise<void> gone;
    std::future<void> ended = gone.get_future();
    zrl::ComPtr<zrl::ComObject<WatchedComponent>> component;
    ASSERT_EQ(zrl::CreateObject(component, &setup, &gone), S_OK);
    component->SetShutdownWait(0);
    zrl::ComPtr<IOPCServerDiagnostics> diagnostics;
    ASSERT_EQ(component->QueryInterface(IOPCServerDiagnostics::kIID, diagnostics.ReleaseAndGetVoidAddress()), S_OK);
    g_component = diagnostics.Get();

    // Counts and statistics no other test would leave at these values.
    COPCInstanceCount<kCountGroupItem> items[3];
    COPCInstanceCount<kCountNode> nodes[5];
    // The statistics are process-wide, so earlier tests may have left counts; after the reset the
    // sums are exactly those added here.
    OPCResetItemStatistics();
    OPCAddItemStatistic(kItemReads, 41);
    OPCAddItemStatistic(kItemWrites, 7);
    OPCAddItemStatistic(kItemUpdates, 1234567);

    zrl::ComPtr<IClassFactory> factory;
    ASSERT_EQ(zrl::CreateClassFactory(&CreateDiagnostics, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kDiagnosticsClsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              S_OK);

    const std::string home = zrl::test::DiagnosticsReport(diagnostics.Get());
    // The guard count can move between reads, so equality isn't asked for. With 100 before and 120
    // after, any remote value from 100 to 120 passes.
    LONG guardsBefore = 0;
    diagnostics->get_LockGuardsTaken(&guardsBefore);
    const std::string printed = RunPeer(ClsidText(kDiagnosticsClsid));
    LONG guardsAfter = 0;
    diagnostics->get_LockGuardsTaken(&guardsAfter);
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);

    std::istringstream lines(printed);
    std::string away, guards, reset;
    std::getline(lines, away);
    std::getline(lines, guards);
    std::getline(lines, reset);
    EXPECT_EQ(away, home);
    EXPECT_NE(home.find("GroupItemLive=3 "), std::string::npos) << home;
    EXPECT_NE(home.find("ValueUpdates=1234567 "), std::string::npos) << home;
    long remoteGuards = -1;
    ASSERT_EQ(std::sscanf(guards.c_str(), "guards %ld", &remoteGuards), 1) << printed;
    EXPECT_LE(guardsBefore, remoteGuards);
    EXPECT_LE(remoteGuards, guardsAfter);
    // The peer's reset reached this process.
    EXPECT_EQ(reset, "reset 00000000");
    // Starts at -1 so that a 0 must have been written by the call; before the peer's reset the
    // count was 41.
    LONG reads = -1;
    EXPECT_EQ(diagnostics->get_ItemReads(&reads), S_OK);
    EXPECT_EQ(reads, 0);
    g_component = nullptr;
    diagnostics.Release();
    component.Release();
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ::unsetenv("ZRL_RPC_DIR");
}

} // namespace
