// The server program with the test as its client in another process: a stop by signal warns the
// connected client first, an activation that made no object leaves no server behind, and a server
// run in a terminal says there why its configuration could not be loaded.
#include "platform/com/object.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "tests/platform/rpc/cross_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using zrl::test::kServerDA;

// Whether the process ended within the time; works for a process that is not our child.
bool Ends(pid_t pid, std::chrono::milliseconds timeout)
{
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return errno == ESRCH;
    pollfd ready{fd, POLLIN, 0};
    const bool ended = ::poll(&ready, 1, static_cast<int>(timeout.count())) == 1;
    ::close(fd);
    return ended;
}

using ServerProcessTest = zrl::test::CrossProcessTest;

TEST_F(ServerProcessTest, SigtermToAnActivatedServerWarnsItsClientFirst)
{
    RegisterServerProgram();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    const auto sink = zrl::test::AdviseShutdownSink(server.Get());
    ASSERT_TRUE(sink);

    const pid_t pid = ServerPid(kServerDA);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const std::optional<std::u16string> reason = sink->Wait(20s);
    ASSERT_TRUE(reason.has_value()) << "the client learnt of the stop only from its next call";
    EXPECT_EQ(*reason, u"Service being stopped");
    EXPECT_TRUE(Ends(pid, 20s));
}

TEST_F(ServerProcessTest, AnActivationThatMadeNoObjectLeavesNoServerRunning)
{
    RegisterServerProgram();
    zrl::ComPtr<zrl::ComObject<zrl::test::ShutdownSink>> outer;
    ASSERT_EQ(zrl::CreateObject(outer), S_OK);
    zrl::ComPtr<IUnknown> object;
    EXPECT_EQ(CoCreateInstance(kServerDA, outer->GetUnknown(), CLSCTX_LOCAL_SERVER, IUnknown::kIID,
                               object.ReleaseAndGetVoidAddress()),
              CLASS_E_NOAGGREGATION);
    EXPECT_TRUE(EndpointGone(kServerDA, 20s)) << "the server started for it still runs";

    // The next activation starts a server again and is served.
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    EXPECT_EQ(hr, S_OK);
}

// The server started by hand with its standard error on a terminal (a pseudo-terminal here).
class TerminalServer
{
public:
    TerminalServer()
    {
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(m_master, 0);
        EXPECT_EQ(::grantpt(m_master), 0);
        EXPECT_EQ(::unlockpt(m_master), 0);
        const int terminal = ::open(::ptsname(m_master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(terminal, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, terminal, STDERR_FILENO);
        char program[] = ZRL_VESSORA_PATH;
        char* argv[] = {program, nullptr};
        EXPECT_EQ(::posix_spawn(&m_pid, program, &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(terminal);
    }
    ~TerminalServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_master);
    }
    TerminalServer(const TerminalServer&) = delete;
    TerminalServer& operator=(const TerminalServer&) = delete;

    // Reads the terminal until it shows `text` or the time runs out; what it showed.
    std::string WaitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (m_shown.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{m_master, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
                break;
            char chunk[512];
            const ssize_t got = ::read(m_master, chunk, sizeof chunk);
            if (got <= 0)
                break;
            m_shown.append(chunk, static_cast<size_t>(got));
        }
        return m_shown;
    }

private:
    int m_master = -1;
    pid_t m_pid = 0;
    std::string m_shown;
};

TEST_F(ServerProcessTest, InATerminalTheServerSaysWhyItsConfigurationFailed)
{
    RegisterServerProgram();
    const std::string missing = (registry_.Path() / "gone.mdb").string();
    SetConfigurationFile(missing);

    TerminalServer server;
    ASSERT_TRUE(zrl::test::EndpointAppears(endpoints_, Endpoint(kServerDA), 20s));
    // The first client makes the server load its configuration.
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> client = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    const std::string shown = server.WaitFor("does not exist", 20s);
    EXPECT_NE(shown.find("vessora: the configuration \"" + missing + "\" cannot be loaded: Database file '" + missing +
                         "' does not exist."),
              std::string::npos)
        << shown;
}

} // namespace
