// One server per registry: with no endpoint folder set, the server and its clients meet in the
// folder of the registry they share, a second server on that registry refuses to start, and a
// socket left by a killed server is taken over.
#include "platform/opc/opc_da.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/rpc/cross_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zrl::test::kServerDA;

class RegistryEndpointTest : public zrl::test::ConfiguredServerTest
{
protected:
    void SetUp() override
    {
        ConfiguredServerTest::SetUp();
        // Only the registry is set, as for a user who starts the programs by hand.
        ::unsetenv("ZRL_RPC_DIR");
        folder_ = zrl::rpc::PublishDirectory();
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        ConfiguredServerTest::TearDown();
    }

    std::string EndpointOf(const GUID& clsid) const { return zrl::rpc::EndpointPath(folder_.string(), clsid); }

    // The process listening at the endpoint; 0 for none.
    pid_t ListeningPid(const GUID& clsid) const { return zrl::rpc::ListeningProcess(EndpointOf(clsid)); }

    // The server started by hand; its first line says it runs.
    std::unique_ptr<zrl::test::Child> StartServer()
    {
        auto server = std::make_unique<zrl::test::Child>(std::vector<std::string>{ZRL_VESSORA_PATH});
        EXPECT_EQ(server->ReadLine(30s), "Service started");
        return server;
    }

    fs::path folder_;
};

TEST_F(RegistryEndpointTest, TheFolderIsTheRegistrysWhateverTheSpellingOfItsPath)
{
    EXPECT_EQ(folder_.filename().string(), zrl::rpc::RegistryDirectoryName());
    EXPECT_EQ(zrl::rpc::RegistryDirectoryName().rfind("reg-", 0), 0u);
    const std::string name = zrl::rpc::RegistryDirectoryName();
    const fs::path root = registry_.Path();
    const std::string spellings[] = {root.string() + "/", (root / "machine" / "..").string(),
                                     fs::relative(root).string()};
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        ::setenv("ZRL_REGISTRY_ROOT", spelling.c_str(), 1);
        EXPECT_EQ(zrl::rpc::RegistryDirectoryName(), name);
    }
    ::setenv("ZRL_REGISTRY_ROOT", (root / "other").c_str(), 1);
    EXPECT_NE(zrl::rpc::RegistryDirectoryName(), name);
    ::setenv("ZRL_REGISTRY_ROOT", root.c_str(), 1);
}

TEST_F(RegistryEndpointTest, ASecondServerRefusesAndTheFirstKeepsServingItsClients)
{
    auto first = StartServer();
    ASSERT_EQ(ListeningPid(kServerDA), first->Pid());

    // The client finds the running server by the registry alone and starts none of its own.
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(ListeningPid(kServerDA), first->Pid());

    // Its standard error and its exit status come through the shell's standard output.
    zrl::test::Child second(
        {"/bin/sh", "-c", "\"$0\" 2>&1 & echo \"pid $!\"; wait $!; echo \"exit $?\"", ZRL_VESSORA_PATH});
    const std::string pidLine = second.ReadLine(30s);
    ASSERT_EQ(pidLine.rfind("pid ", 0), 0u) << pidLine;
    const pid_t secondPid = std::stoi(pidLine.substr(4));
    std::string said, line;
    while ((line = second.ReadLine(30s)).rfind("exit ", 0) != 0) {
        if (line.empty()) {
            ::kill(secondPid, SIGKILL); // it took over: no server of the test outlives it
            FAIL() << "the second server still runs; it said:\n" << said;
        }
        said += line + "\n";
    }
    EXPECT_EQ(line, "exit 3") << said;
    EXPECT_NE(said.find("vessora: another server already serves the registry " + registry_.MachineFile().string() +
                        " (process " + std::to_string(first->Pid()) + ", endpoint " + EndpointOf(kServerDA) + ")"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Service started"), std::string::npos) << said;

    // Still the first: its client's calls and a new client's activation are served there.
    OPCSERVERSTATUS* status = nullptr;
    EXPECT_EQ(server->GetStatus(&status), S_OK);
    if (status != nullptr) {
        CoTaskMemFree(status->szVendorInfo);
        CoTaskMemFree(status);
    }
    EXPECT_EQ(ListeningPid(kServerDA), first->Pid());
    zrl::ComPtr<IOPCServer> another = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ListeningPid(kServerDA), first->Pid());
}

TEST_F(RegistryEndpointTest, ASocketLeftByAKilledServerIsTakenOver)
{
    auto killed = StartServer();
    const pid_t gone = killed->Pid();
    killed->Kill();
    ASSERT_TRUE(fs::exists(EndpointOf(kServerDA))) << "the killed server left no socket to take over";
    ASSERT_EQ(ListeningPid(kServerDA), 0);

    auto next = StartServer();
    EXPECT_EQ(ListeningPid(kServerDA), next->Pid());
    EXPECT_NE(next->Pid(), gone);
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = zrl::test::Activate<IOPCServer>(kServerDA, hr);
    EXPECT_EQ(hr, S_OK);
}

} // namespace
