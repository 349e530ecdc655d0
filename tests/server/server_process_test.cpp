// The server program started by activation, with the test as its client in another process: a
// stop by signal warns the connected client first, and an activation that made no object leaves
// no server behind.
#include "platform/com/object.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "tests/platform/rpc/cross_process.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using zrl::test::kServerDA;

class ShutdownSink : public zrl::ComObjectRoot, public IOPCShutdown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ShutdownSink)
        ZRL_INTERFACE_ENTRY(IOPCShutdown)
    ZRL_END_INTERFACE_MAP()

    HRESULT ShutdownRequest(LPCWSTR reason) noexcept override
    {
        std::lock_guard lock(m_mutex);
        m_reason = reason == nullptr ? u"(null)" : reason;
        m_changed.notify_all();
        return S_OK;
    }

    std::optional<std::u16string> Wait(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_reason.has_value(); });
        return m_reason;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<std::u16string> m_reason;
};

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
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCShutdown, &point), S_OK);
    zrl::ComPtr<zrl::ComObject<ShutdownSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);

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
    zrl::ComPtr<zrl::ComObject<ShutdownSink>> outer;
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

} // namespace
