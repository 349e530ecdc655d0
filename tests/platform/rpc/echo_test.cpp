// Every method of every marshalled interface, across processes: the same calls on an echo object
// here and on one in the test peer (started by activation) must bring the same arguments to the
// echo and the same results back, whatever the argument kinds (null and empty texts, BSTRs with
// NULs, optional inputs left out, counted and nested outputs, multi-dimensional SAFEARRAYs, exact
// FILETIMEs, S_FALSE with outputs, failures, interface pointers both ways and in arrays).
#include "platform/com/activation.h"
#include "platform/com/guid.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/platform/rpc/echo_generated.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

using namespace std::chrono_literals;
namespace echo = zrl::test::echo;

class EchoTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zrl::rpc::Install();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }

    void SetUp() override
    {
        ::setenv("ZRL_RPC_DIR", (registry_.Path() / "rpc").c_str(), 1);
        zrl::rpc::Settings settings;
        settings.callTimeout = 10s;
        settings.activationTimeout = 20s;
        zrl::rpc::SetSettings(settings);

        OLECHAR wide[40]{};
        StringFromGUID2(zrl::test::kEchoClsid, wide, 40);
        std::string key = "CLSID\\";
        for (const OLECHAR* p = wide; *p != 0; ++p)
            key.push_back(static_cast<char>(*p));
        key += "\\LocalServer32";
        HKEY handle = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
                  ERROR_SUCCESS);
        const std::string command = std::string(ZRL_PEER_PATH) + " echo";
        ASSERT_EQ(RegSetValueExA(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(handle);
    }

    void TearDown() override { ::unsetenv("ZRL_RPC_DIR"); }

    zrl::test::ScopedRegistryRoot registry_;
};

TEST_F(EchoTest, EveryMethodOfEveryInterfaceBringsTheSameAcrossProcesses)
{
    constexpr int kRounds = 12; // distinct arguments each round
    // One server for the whole run: between two objects it would otherwise end with its last one.
    zrl::ComPtr<IUnknown> keeper;
    ASSERT_EQ(CoCreateInstance(zrl::test::kEchoClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               keeper.ReleaseAndGetVoidAddress()),
              S_OK);
    for (const echo::EchoInterface& entry : echo::kEchoInterfaces) {
        SCOPED_TRACE(entry.name);
        zrl::ComPtr<IUnknown> here, there;
        ASSERT_EQ(echo::CreateEcho(entry.iid, 0, here.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_EQ(CoCreateInstance(zrl::test::kEchoClsid, nullptr, CLSCTX_LOCAL_SERVER, entry.iid,
                                   there.ReleaseAndGetVoidAddress()),
                  S_OK);
        for (int round = 0; round < kRounds; ++round) {
            echo::Transcripts local, remote;
            entry.callEvery(here.Get(), round, local);
            entry.callEvery(there.Get(), round, remote);
            ASSERT_EQ(local.size(), remote.size());
            for (size_t i = 0; i < local.size(); ++i)
                EXPECT_EQ(local[i].second, remote[i].second) << local[i].first;
        }
    }
}

} // namespace
