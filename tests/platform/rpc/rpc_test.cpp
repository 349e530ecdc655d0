// Cross-process COM between real processes: the server program activated through the registry,
// and the test peer as a server or a client that the test can refuse, cut off or kill.
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/bstr.h"
#include "platform/com/clipboard.h"
#include "platform/com/formatetc.h"
#include "platform/com/guid.h"
#include "platform/com/hglobal.h"
#include "platform/com/object.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"
#include "platform/opc/opc_taskmem.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/tls.h"
#include "tests/platform/registry/registry_fixture.h"
#include "tests/platform/rpc/cross_process.h"
#include "tests/platform/rpc/data_change_sink.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <gtest/gtest.h>
#include <kj/compat/tls.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zrl::test::Activate;
using zrl::test::Child;
using zrl::test::ConfiguredServerTest;
using zrl::test::CrossProcessTest;
using zrl::test::EndpointAppears;
using zrl::test::FileTimeBits;
using zrl::test::kServerAE;
using zrl::test::kServerDA;
using zrl::test::RunAs;
using zrl::test::SetText;

// Four references end up on one remote object: common, again, unknown1 and unknown2. The program
// that activation started may end only after all four are gone, so a test that keeps one more
// reference here must drop it before the final wait. The server is found through the registry, so
// registration has to come before the first activation.
TEST_F(CrossProcessTest, ActivatesTheServerProgramAndEndsItWithTheLastRelease)
{
    RegisterServerProgram();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(common);

    LCID lcid = 0;
    EXPECT_EQ(common->GetLocaleID(&lcid), S_OK);
    DWORD count = 0;
    LCID* lcids = nullptr;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &lcids), S_OK);
    EXPECT_GE(count, 1u);
    // The array comes from the callee, with its length in count, and belongs to the caller from
    // then on. The same holds for the error text below. Both are freed with the COM task
    // allocator, not with delete or free.
    CoTaskMemFree(lcids);
    LPWSTR text = nullptr;
    ASSERT_EQ(common->GetErrorString(E_FAIL, &text), S_OK);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::u16string_view(text).size(), 0u);
    CoTaskMemFree(text);
    EXPECT_EQ(common->SetClientName(u"rpc test"), S_OK);

    // One identity, however it is asked for.
    zrl::ComPtr<IUnknown> unknown1, unknown2;
    ASSERT_EQ(common->QueryInterface(IID_IUnknown, unknown1.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IOPCCommon> again;
    ASSERT_EQ(unknown1->QueryInterface(IID_IOPCCommon, again.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(again->QueryInterface(IID_IUnknown, unknown2.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(unknown1.Get(), unknown2.Get());
    // The way through IUnknown leads back to the very pointer that activation gave, not to a
    // second proxy of the same interface. Code that compares interface pointers of a remote object
    // depends on this.
    EXPECT_EQ(again.Get(), common.Get());
    zrl::ComPtr<IClassFactory> none;
    EXPECT_EQ(common->QueryInterface(IID_IClassFactory, none.ReleaseAndGetVoidAddress()), E_NOINTERFACE);

    // The process ID is read while the proxies still hold the server. After the releases below the
    // endpoint is expected to disappear, and there would be no server left to ask.
    const pid_t server = ServerPid(kServerDA);
    EXPECT_GT(server, 0);
    common = nullptr;
    again = nullptr;
    unknown1 = nullptr;
    unknown2 = nullptr;
    // The module lock ends the program that activation started.
    EXPECT_TRUE(EndpointGone(kServerDA, 10s));
}

// The peer's class gives fixed answers chosen for their edge cases, so each check here compares
// exact values. The answers also cover success codes other than S_OK and failures, which have to
// arrive unchanged as the method's own result.
TEST_F(CrossProcessTest, ArgumentsKeepNullTextsSurrogatesAndCalleeArrays)
{
    RegisterPeer();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);

    DWORD count = 0;
    LCID* lcids = nullptr;
    ASSERT_EQ(common->QueryAvailableLocaleIDs(&count, &lcids), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(lcids[0], 0x409u);
    EXPECT_EQ(lcids[1], 0x407u);
    // A value with all 32 bits set shows that a locale ID keeps its full unsigned range on the
    // way. It is the third of three elements, so the count and the order are checked with it.
    EXPECT_EQ(lcids[2], 0xFFFFFFFFu);
    CoTaskMemFree(lcids);

    // The pointer starts as the non-null value 1, so finding null afterwards proves that the call
    // wrote the output. S_FALSE is a success code: outputs are delivered with it, and a null text
    // is a legal one.
    LPWSTR text = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(common->GetErrorString(E_FAIL, &text), S_FALSE);
    EXPECT_EQ(text, nullptr);
    ASSERT_EQ(common->GetErrorString(E_INVALIDARG, &text), S_OK);
    ASSERT_NE(text, nullptr);
    // The text is five UTF-16 units: a, the unpaired D800, z, and the pair D83D DE00 for U+1F600.
    // A conversion that insists on valid Unicode would replace D800, so units must travel as they
    // are. The z also ends the hex escape, as it is no hex digit.
    EXPECT_EQ(std::u16string_view(text), std::u16string_view(u"a\xD800z\U0001F600"));
    CoTaskMemFree(text);

    // Null and the empty text get different answers, E_POINTER and S_FALSE. A transport that
    // turned one into the other would make these two lines fail.
    EXPECT_EQ(common->SetClientName(nullptr), E_POINTER);
    EXPECT_EQ(common->SetClientName(u""), S_FALSE);
    EXPECT_EQ(common->SetLocaleID(0x407), E_INVALIDARG);
}

TEST_F(CrossProcessTest, DisconnectedObjectAnswersRpcEDisconnected)
{
    RegisterPeer();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    // This particular client name acts as a command to the peer's object. The call that carries it
    // still completes with S_OK; the next call on the same proxy is the first to find the object
    // gone.
    EXPECT_EQ(common->SetClientName(u"disconnect"), S_OK);
    LCID lcid = 0;
    EXPECT_EQ(common->GetLocaleID(&lcid), RPC_E_DISCONNECTED);
    // The constant is also compared with its number, because clients of the Windows API test for
    // 80010108 and a different local definition would pass the check above unnoticed.
    EXPECT_EQ(static_cast<unsigned>(RPC_E_DISCONNECTED), 0x80010108u);
}

// A server whose last client has left is on its way out, yet still holds its endpoint: a client
// must not be handed an object there, but get one from a new server that activation starts.
TEST_F(CrossProcessTest, ActivationWhileTheServerIsEndingReachesANewServer)
{
    RegisterPeer();
    // This server is started by hand in a mode where it stays around after its last object has
    // gone. Its output lines ready, released and stopping are the synchronisation points: waiting
    // for each of them puts the test into the exact phase it wants, without sleeps.
    Child ending({ZRL_PEER_PATH, "server", "linger"});
    ASSERT_EQ(ending.ReadLine(20s), "ready");
    // The ID is taken now, because after the second activation the same question is answered by
    // the new server.
    const pid_t endingPid = ServerPid(zrl::test::kTestClsid);
    ASSERT_GT(endingPid, 0);
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> first = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    zrl::ComPtr<IClassFactory> earlyFactory;
    ASSERT_EQ(CoGetClassObject(zrl::test::kTestClsid, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                               earlyFactory.ReleaseAndGetVoidAddress()),
              S_OK);
    // The early class object is still held when this object goes, and the server nevertheless
    // reports that it is stopping. A class object alone therefore does not keep the server
    // running; objects do.
    first = nullptr;
    ASSERT_EQ(ending.ReadLine(20s), "released");
    ASSERT_EQ(ending.ReadLine(20s), "stopping");

    // A class object handed out before the end creates nothing in the ending server.
    zrl::ComPtr<IOPCCommon> late;
    EXPECT_EQ(earlyFactory->CreateInstance(nullptr, IID_IOPCCommon, late.ReleaseAndGetVoidAddress()),
              CO_E_SERVER_STOPPING);
    EXPECT_FALSE(late);
    earlyFactory = nullptr;

    zrl::ComPtr<IOPCCommon> fresh = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    const pid_t freshPid = ServerPid(zrl::test::kTestClsid);
    EXPECT_GT(freshPid, 0);
    // A different process proves that the activation passed over the endpoint the ending server
    // still held and had a new server started from the registered command.
    EXPECT_NE(freshPid, endingPid);

    // The ending server goes; the object lives on in the new one.
    ASSERT_EQ(::kill(endingPid, SIGUSR1), 0);
    EXPECT_EQ(ending.ReadLine(20s), ""); // its output ends with it
    LCID live = 0;
    // The peer's class answers GetLocaleID with the number of its live objects. The value 1
    // therefore means that the new server holds this object and no other; several tests below
    // count objects in the same way.
    ASSERT_EQ(fresh->GetLocaleID(&live), S_OK);
    EXPECT_EQ(live, 1u);
    EXPECT_EQ(ServerPid(zrl::test::kTestClsid), freshPid);
}

// A client that activates a class while the registry's server is still publishing its classes is
// served by it: the server that the activation starts ends at once, refused beside the first one,
// and the activation waits for the first one's endpoint.
TEST_F(CrossProcessTest, ActivationWhileTheRegistrysServerIsStillStartingWaitsForIt)
{
    // The marker's path is on the command line of both servers. A server that is refused beside
    // the first one leaves its process ID in this file, which tells the test that the activation
    // did start a second program and lets it wait for that program's end.
    const fs::path marker = registry_.Path() / "refused";
    // This replaces the default value of the class's LocalServer32 key, so that the activation
    // starts the peer in the same staged mode as the server started by hand below.
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + Name(zrl::test::kTestClsid) + "\\LocalServer32", nullptr,
            std::string(ZRL_PEER_PATH) + " staged " + marker.string());
    Child starting({ZRL_PEER_PATH, "staged", marker.string()});
    ASSERT_EQ(starting.ReadLine(20s), "half");
    // The activation blocks until the first server has its endpoint, which happens only after the
    // signal sent further down. It must run on a thread of its own, or this test would wait for
    // itself. Its result is that of a real call on the object, so S_OK means a working object and
    // not just a pointer.
    std::future<HRESULT> activation = std::async(std::launch::async, [] {
        HRESULT hr = E_FAIL;
        zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
        LCID live = 0;
        return SUCCEEDED(hr) ? common->GetLocaleID(&live) : hr;
    });
    ASSERT_TRUE(EndpointAppears(registry_.Path(), marker.string(), 20s)) << "no second server was started";
    pid_t refused = 0;
    std::ifstream(marker) >> refused;
    ASSERT_GT(refused, 0);
    // A pidfd becomes readable when its process exits, also for a process that is not this one's
    // child and that waitpid could not wait for. If opening it fails, for instance because the
    // process has already gone, the wait is skipped.
    const int exited = static_cast<int>(::syscall(SYS_pidfd_open, refused, 0));
    if (exited >= 0) {
        pollfd ready{exited, POLLIN, 0};
        EXPECT_EQ(::poll(&ready, 1, 20000), 1);
        ::close(exited);
    }
    // Here a timeout is the wanted outcome: half a second after the second server's exit the
    // activation must still be waiting. An activation that took that exit for the final answer
    // would be finished by now.
    EXPECT_EQ(activation.wait_for(500ms), std::future_status::timeout) << "gave up on the starting server";
    // The first server stops halfway through publishing its classes and waits for this signal.
    // Only then can the waiting activation find the endpoint and complete.
    ASSERT_EQ(::kill(starting.Pid(), SIGUSR2), 0);
    EXPECT_EQ(starting.ReadLine(20s), "ready");
    EXPECT_EQ(activation.get(), S_OK);
}

TEST_F(CrossProcessTest, RefusedCallerGetsAccessDenied)
{
    // The registered command carries the same argument as the running server. Whichever of the two
    // the activation reached, it would meet a server that refuses, so E_ACCESSDENIED cannot be
    // hidden by a second, more generous one.
    RegisterPeer(" refuse");
    Child server({ZRL_PEER_PATH, "server", "refuse"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_FALSE(common);
}

TEST_F(CrossProcessTest, AppIdAccessListAdmitsACallerByGroupAndRefusesOthers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running callers as other users needs root";
    // The access list is reached in two steps: the class's key names an AppID, and the key of that
    // AppID holds AllowedGroups. Both values are written before the server starts.
    RegisterPeer();
    const std::string appId = "{5A0C2E71-7B3D-4C19-9E84-2F6D0B1A3C55}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + Name(zrl::test::kTestClsid)).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size given for a registry string counts its terminating zero, hence the one added here
    // and at the other string values written this way.
    ASSERT_EQ(RegSetValueExA(key, "AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                             static_cast<DWORD>(appId.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appId).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The list mixes a group name that should not exist with a numeric group ID, separated by a
    // comma and a space. The admitted case below passes only if the unknown name is skipped rather
    // than spoiling the whole list, and if the number is understood.
    const std::string groups = "no-such-group-zrl, 4242";
    ASSERT_EQ(RegSetValueExA(key, "AllowedGroups", 0, REG_SZ, reinterpret_cast<const BYTE*>(groups.c_str()),
                             static_cast<DWORD>(groups.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The callers must reach the endpoint directory; the socket's credentials decide the rest.
    fs::permissions(registry_.Path(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);

    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    // This object also keeps the server running between the cases. Without it, the end of the
    // first client could release the last object, and the second client would meet an ending
    // server or a fresh one.
    zrl::ComPtr<IOPCCommon> keepAlive = Activate<IOPCCommon>(zrl::test::kTestClsid, hr); // root: the default admits it
    ASSERT_EQ(hr, S_OK);
    struct Case
    {
        const char* what;
        RunAs as;
        const char* answer;
    };
    // Only the first caller's group list holds 4242, the number in AllowedGroups. The second has
    // 4243 instead and is refused with 80070005, which is E_ACCESSDENIED as the client program
    // prints it. Neither is root, which the default would admit.
    const Case cases[] = {
        {"a member of an admitted group", {4244, 4243, {4242}}, "holding"},
        {"a user in no admitted group", {4245, 4243, {4243}}, "failed 80070005"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Child client({ZRL_PEER_PATH, "client"}, c.as);
        EXPECT_EQ(client.ReadLine(20s), c.answer);
    }
}

TEST_F(CrossProcessTest, ServiceClassWithoutSystemdGetsAClearError)
{
    // A class served by a service only: its AppID names the service, and no program is registered.
    const std::string appId = "{0E3B6C2D-18A4-4F7E-B5C9-7D21E4A80F36}";
    const std::string service = "ZRL Test Service";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + Name(zrl::test::kTestClsid)).c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "AppID", 0, REG_SZ, reinterpret_cast<const BYTE*>(appId.c_str()),
                             static_cast<DWORD>(appId.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appId).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The name is turned into a unit name: letters in lower case, spaces as hyphens, and the
    // suffix .service, so "ZRL Test Service" becomes zrl-test-service.service. The check below
    // compares the whole command, argument by argument.
    ASSERT_EQ(RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(service.c_str()),
                             static_cast<DWORD>(service.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // What systemd would be asked: the unit made from the registered service name.
    EXPECT_EQ(zrl::rpc::ServiceStartCommand(zrl::test::kTestClsid),
              (std::vector<std::string>{"systemctl", "start", "zrl-test-service.service"}));

    struct Case
    {
        const char* what;
        const char* units; // ZRL_SERVICE_DIR, or none
    };
    const std::string units = (registry_.Path() / "units").string();
    const Case cases[] = {
        {"units in a directory of their own are not systemd's to start", units.c_str()},
        {"systemd does not run this machine", nullptr},
    };
    // The cases change the environment of this process, which the activation runs in. The first
    // one names a private unit directory. The second needs a machine that systemd does not run,
    // and is passed over where /run/systemd/system exists, because a real start would be attempted
    // there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.units != nullptr)
            ::setenv("ZRL_SERVICE_DIR", c.units, 1);
        else if (::access("/run/systemd/system", F_OK) == 0)
            continue; // systemd would start the unit here
        else
            ::unsetenv("ZRL_SERVICE_DIR");
        HRESULT hr = E_FAIL;
        zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
        // HRESULT_FROM_WIN32 puts the code into the low half of an HRESULT: 1063 is 0x427, giving
        // 80070427. The caller can thus tell that no service controller was available from a
        // service that failed to start.
        EXPECT_EQ(hr, HRESULT_FROM_WIN32(1063)); // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
        EXPECT_FALSE(common);
    }

    // A service name with nothing a unit can be named after starts nothing.
    const std::string unnamed = "***";
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, ("AppID\\" + appId).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(unnamed.c_str()),
                             static_cast<DWORD>(unnamed.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(zrl::rpc::ServiceStartCommand(zrl::test::kTestClsid).empty());
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
    EXPECT_FALSE(common);
}

TEST_F(CrossProcessTest, ServerFreesAKilledClientsObjectsWithinOneSecond)
{
    RegisterPeer();
    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    // The client prints holding once it has its object, so the server has one object before this
    // process adds its own. Without that wait the count of 2 below would depend on which of the
    // two was quicker.
    Child client({ZRL_PEER_PATH, "client"});
    ASSERT_EQ(client.ReadLine(20s), "holding");

    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> mine = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    LCID live = 0;
    ASSERT_EQ(mine->GetLocaleID(&live), S_OK);
    EXPECT_EQ(live, 2u);

    // A killed process releases nothing itself; the kernel closes its socket, and the server has
    // to take that as the release of the client's references. The second allowed for it is part of
    // what is tested. The object held here keeps the server running, so the count can be asked
    // again and must have gone from 2 to 1.
    client.Kill();
    EXPECT_EQ(server.ReadLine(1s), "released");
    ASSERT_EQ(mine->GetLocaleID(&live), S_OK);
    EXPECT_EQ(live, 1u);
}

TEST_F(CrossProcessTest, ServerCutsOffAClientThatStopsAnsweringAndKeepsServingOthers)
{
    RegisterPeer();
    // The argument makes the server check its clients often enough for the 3 s limit below. Unlike
    // the killed client of the previous test, a stopped one leaves the connection open, so no end
    // of stream arrives to trigger the clean-up.
    Child server({ZRL_PEER_PATH, "server", "quick-heartbeat"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    Child client({ZRL_PEER_PATH, "client"});
    ASSERT_EQ(client.ReadLine(20s), "holding");
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> mine = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);

    // A stopped process keeps its socket open but reads nothing: only the heartbeat notices.
    client.Stop();
    EXPECT_EQ(server.ReadLine(3s), "released");
    LCID live = 0;
    ASSERT_EQ(mine->GetLocaleID(&live), S_OK);
    // The count went down by the stopped client's object alone. This process answered its
    // heartbeats in the meantime and kept both its connection and its object.
    EXPECT_EQ(live, 1u);
}

// Certificates made for the test: a CA and a server certificate for "localhost" it signed, client
// certificates it signed (their common names: "client", naming no user; the test's own user;
// "nobody"), and a second CA with a server certificate and a client certificate (naming the test's
// own user) of its own.
class Certificates
{
public:
    // All files are made by one shell script, and the outcome is only recorded: a failure does not
    // throw. Whoever creates this object has to check Ok() before using a file, and can point to
    // openssl.log for the reason. The directory is created if it does not exist.
    explicit Certificates(const fs::path& dir) : dir_(dir)
    {
        fs::create_directories(dir);
        const std::string d = dir.string();
        // The start shared by all requests: a new P-256 key, stored without a passphrase so that
        // the programs can load it unattended. Adding -x509 turns the request into a self-signed
        // certificate, which is how the two authorities are made.
        const std::string key = "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 ";
        // One certificate takes three steps: a key with its signing request, a small extension
        // file, and the signing by the given authority. For the stem own-user this leaves
        // own-user.key, .csr, .ext and .pem in the directory. The authority's own files must exist
        // by then.
        auto sign = [&](const std::string& name, const std::string& ca, const std::string& ext, std::string cn = {}) {
            // Without a common name of its own a certificate is named after its file, so
            // client.pem says "client" and nobody.pem says "nobody".
            if (cn.empty())
                cn = name;
            return key + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj /CN=" + cn +
                   " && printf '" + ext + "' > " + d + "/" + name + ".ext && openssl x509 -req -in " + d + "/" + name +
                   ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d + "/" + ca + ".key -CAcreateserial -days 2 -out " +
                   d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext";
        };
        // The order matters: both authorities come first, because every signing below reads its
        // authority's certificate and key. Error output goes to the log file from the start of the
        // script.
        const std::string script = "set -e; exec 2>" + d + "/openssl.log; " + key + "-x509 -keyout " + d +
                                   "/ca.key -out " + d + "/ca.pem -subj /CN=test-ca; " + key + "-x509 -keyout " + d +
                                   "/rogue-ca.key -out " + d + "/rogue-ca.pem -subj /CN=rogue-ca; " +
                                   sign("server", "ca", "subjectAltName=DNS:localhost") + "; " +
                                   sign("rogue", "rogue-ca", "subjectAltName=DNS:localhost") + "; " +
                                   sign("client", "ca", "extendedKeyUsage=clientAuth") + "; " +
                                   sign("own-user", "ca", "extendedKeyUsage=clientAuth", OwnUserName()) + "; " +
                                   sign("nobody", "ca", "extendedKeyUsage=clientAuth") + "; " +
                                   sign("rogue-client", "rogue-ca", "extendedKeyUsage=clientAuth", OwnUserName());
        // The script is handed to the shell inside double quotes. The pieces above therefore quote
        // with single quotes, and neither they nor the directory's path may contain a double quote
        // or a dollar sign, which the outer shell would act on.
        ok_ = std::system(("/bin/sh -c \"" + script + "\"").c_str()) == 0;
    }
    bool Ok() const { return ok_; }
    std::string operator()(const std::string& file) const { return (dir_ / file).string(); }

    // The servers in these tests run as the same user as the test itself, so this is the name a
    // certificate needs to be taken for the server's own user.
    static std::string OwnUserName()
    {
        const passwd* user = ::getpwuid(::geteuid());
        return user != nullptr ? user->pw_name : "root"; // root: admitted as well
    }

private:
    fs::path dir_;
    bool ok_ = false;
};

// Server and client settings lie under the same key. The server's are in place before it is
// started, while the client's may change between two calls of this process, as the certificate
// test does for each of its cases.
void SetRemoteValue(const char* name, const std::string& text)
{
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\RPC", name, text);
}

// Binding to port 0 makes the kernel choose a free port, and getsockname tells which one. The
// socket is closed again so that the server can bind the port itself. The number comes in network
// byte order and is returned in the host's.
DWORD FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The server's TLS listener on a free loopback port, with the test certificates.
void ListenOverTls(const Certificates& certificates, DWORD& port)
{
    // The port goes out through a parameter because the fatal assertions of GoogleTest need a
    // function returning void. They leave this function only, which is why callers wrap the call
    // in ASSERT_NO_FATAL_FAILURE. It has to run before the server starts.
    port = FreeLoopbackPort();
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\RPC", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The port is a number of type REG_DWORD, while the helper for the other settings writes
    // texts. It is therefore written through the registry functions directly.
    ASSERT_EQ(RegSetValueExA(key, "TcpPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_SUCCESS);
    RegCloseKey(key);
    SetRemoteValue("TcpAddress", "127.0.0.1");
    SetRemoteValue("CertificateFile", certificates("server.pem"));
    SetRemoteValue("KeyFile", certificates("server.key"));
}

// Asks the named host for one interface of the peer's class. The pointer that comes back already
// carries a reference, so it is attached without adding another; after a failure it is null and
// out ends up empty. The host's text is only borrowed for the call.
HRESULT CreateRemote(const std::u16string& host, zrl::ComPtr<IOPCCommon>& out)
{
    COSERVERINFO server{};
    server.pwszName = const_cast<LPWSTR>(host.c_str());
    MULTI_QI wanted{&IID_IOPCCommon, nullptr, S_OK};
    const HRESULT hr = CoCreateInstanceEx(zrl::test::kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &wanted);
    out.Attach(static_cast<IOPCCommon*>(wanted.pItf));
    return hr;
}

TEST_F(CrossProcessTest, RemoteClientsComeOverTlsAndCheckTheServersCertificate)
{
    const Certificates certificates(registry_.Path() / "tls");
    ASSERT_TRUE(certificates.Ok()) << certificates("openssl.log");
    DWORD port = 0;
    // The listener's settings and the class's AppID are the same for all phases and are written
    // once. What differs is written inside the loops: the server's part before each server starts,
    // the client's part before each call.
    ASSERT_NO_FATAL_FAILURE(ListenOverTls(certificates, port));
    const std::string appId = "{3C7D9A15-64B2-4E08-A1F3-58C0D2E7B946}";
    SetText(HKEY_CLASSES_ROOT, "CLSID\\" + Name(zrl::test::kTestClsid), "AppID", appId);
    RegisterPeer();
    const std::string portText = std::to_string(port);
    // The digits are plain ASCII, so copying them one by one into 16-bit units is a correct
    // conversion. With port 40123 the host becomes localhost:40123, and localhost is also the name
    // the server's certificate is made out to.
    const std::u16string host = u"localhost:" + std::u16string(portText.begin(), portText.end());

    struct Case
    {
        const char* what;
        const char* trusted;
        const char* clientCertificate; // the files' stem; null: none
        HRESULT expected;
    };
    // A server started with the client authorities ("ClientCAFile") and the class's AppID list
    // ("AllowedUsers") given, then called with each case in turn. A case that gets its class comes
    // last: the server ends once its last object is released.
    struct Phase
    {
        const char* clientAuthorities;
        const char* allowedUsers;
        std::vector<Case> cases;
    };
    // 1722 is 0x6BA, so this is 800706BA. It stands for a connection that never came about,
    // including a failed handshake on either side. E_ACCESSDENIED in the table means the opposite:
    // the connection stood, and the caller was then refused by name.
    const HRESULT unavailable = HRESULT_FROM_WIN32(1722);
    // A certificate's common name is the caller's user, checked as a local caller would be: the
    // server admits its own user and root, and those its class's list names. A caller without a
    // certificate is anonymous: admitted only where everyone is.
    const Phase phases[] = {
        {"ca.pem",
         "",
         {
             {"a server certificate from another CA", "rogue-ca.pem", "own-user", unavailable},
             {"no client certificate, as an anonymous caller", "ca.pem", nullptr, E_ACCESSDENIED},
             {"a client certificate from another CA, refused at the handshake", "ca.pem", "rogue-client", unavailable},
             {"a certificate naming no user", "ca.pem", "client", E_ACCESSDENIED},
             {"a certificate naming a user the server does not admit", "ca.pem", "nobody", E_ACCESSDENIED},
             {"a certificate naming the server's own user", "ca.pem", "own-user", S_OK},
         }},
        {"ca.pem",
         "nobody",
         {
             {"no client certificate where the class's list names a user", "ca.pem", nullptr, E_ACCESSDENIED},
             {"a certificate naming a user the class's list admits", "ca.pem", "nobody", S_OK},
         }},
        {"ca.pem",
         "*",
         {
             {"a client certificate from another CA where everyone is admitted", "ca.pem", "rogue-client", unavailable},
             {"no client certificate where everyone is admitted", "ca.pem", nullptr, S_OK},
         }},
        // Without client authorities nobody vouches for a caller: a certificate is not asked for.
        {"",
         "nobody",
         {
             {"no client certificate and no client authorities", "ca.pem", nullptr, E_ACCESSDENIED},
             {"a certificate nobody asked for", "ca.pem", "own-user", E_ACCESSDENIED},
         }},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(std::string("ClientCAFile ") + phase.clientAuthorities + ", AllowedUsers " + phase.allowedUsers);
        // An empty setting means that no authority is configured. The last phase relies on this:
        // the client does have a certificate there, but it names nobody to the server, and the
        // caller stays anonymous.
        SetRemoteValue("ClientCAFile", *phase.clientAuthorities ? certificates(phase.clientAuthorities) : "");
        SetText(HKEY_CLASSES_ROOT, "AppID\\" + appId, "AllowedUsers", phase.allowedUsers);
        Child server({ZRL_PEER_PATH, "server"});
        ASSERT_EQ(server.ReadLine(20s), "ready");
        for (const Case& c : phase.cases) {
            SCOPED_TRACE(c.what);
            // The client's trust and certificate are set anew for each case while the server keeps
            // running. This process must therefore read them for each new connection; settings
            // remembered from the first call would make the later cases fail.
            SetRemoteValue("TrustedCAFile", certificates(c.trusted));
            // A missing certificate is written as empty settings instead of being left out.
            // Otherwise the files of the previous case would still be registered, and an anonymous
            // case would present them.
            const std::string stem = c.clientCertificate ? c.clientCertificate : "";
            SetRemoteValue("ClientCertificateFile", stem.empty() ? "" : certificates(stem + ".pem"));
            SetRemoteValue("ClientKeyFile", stem.empty() ? "" : certificates(stem + ".key"));
            zrl::ComPtr<IOPCCommon> common;
            EXPECT_EQ(CreateRemote(host, common), c.expected);
            if (c.expected == S_OK) {
                ASSERT_TRUE(common);
                LCID live = 0;
                EXPECT_EQ(common->GetLocaleID(&live), S_OK);
                // A count of 1 says that none of the callers refused earlier in this phase left an
                // object behind in the server.
                EXPECT_EQ(live, 1u);
            } else {
                EXPECT_FALSE(common);
            }
        }
    }
}

// Reads the whole file unchanged. A file that cannot be opened gives an empty text and no error,
// so the certificates are checked with Ok() first.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The server's side of TLS on its own, with kj-tls as the client over an in-memory pipe: which
// client certificates it takes and whom they name, then bytes both ways and each side's close.
TEST_F(CrossProcessTest, TlsServerAsksForAClientCertificateWithoutRequiringOne)
{
    const Certificates certificates(registry_.Path() / "tls");
    ASSERT_TRUE(certificates.Ok()) << certificates("openssl.log");
    // Both ends of the connection run on this one thread. Their promises make progress only while
    // the loop is polled or waited for, so no step may block in any other way.
    kj::EventLoop loop;
    kj::WaitScope waitScope(loop);
    const kj::TlsCertificate authority(ReadText(certificates("ca.pem")));

    struct Case
    {
        const char* what;
        bool clientAuthorities;
        const char* clientCertificate; // the files' stem; null: none
        bool accepted;
        std::optional<std::string> user;
    };
    // The cases need no server process: the third argument of TlsServer stands for the registry's
    // client authorities, and the user found by the handshake is read directly. A user of nullopt
    // is an accepted but anonymous client.
    const Case cases[] = {
        {"no client certificate: anonymous", true, nullptr, true, std::nullopt},
        {"a certificate the client CA signed names its user", true, "own-user", true, Certificates::OwnUserName()},
        {"a certificate from another CA fails the handshake", true, "rogue-client", false, std::nullopt},
        {"without client authorities a certificate is not asked for", false, "own-user", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zrl::rpc::TlsServer server({ReadText(certificates("server.pem")), ReadText(certificates("server.key")),
                                    c.clientAuthorities ? ReadText(certificates("ca.pem")) : std::string()});
        kj::Maybe<kj::TlsKeypair> keypair;
        if (c.clientCertificate != nullptr)
            keypair =
                kj::TlsKeypair{kj::TlsPrivateKey(ReadText(certificates(c.clientCertificate + std::string(".key")))),
                               kj::TlsCertificate(ReadText(certificates(c.clientCertificate + std::string(".pem"))))};
        kj::TlsContext::Options options;
        // Only the test's own authority may count. With the system's store left on, the result
        // would depend on the machine that runs the test.
        options.useSystemTrustStore = false;
        options.trustedCertificates = kj::arrayPtr(&authority, 1);
        KJ_IF_MAYBE (pair, keypair)
            options.defaultKeypair = *pair;
        kj::TlsContext client(kj::mv(options));

        auto pipe = kj::newTwoWayPipe();
        // Both handshakes are started before either is waited for, because each needs messages
        // from the other. Waiting for the server's side first, with no client under way, could not
        // end. The name given to the client must match the one in the server's certificate.
        auto accepting = server.Accept(kj::mv(pipe.ends[0]));
        auto connecting = client.wrapClient(kj::mv(pipe.ends[1]), "localhost");
        if (!c.accepted) {
            // TLS 1.3 ends the client's handshake before the server has checked its certificate:
            // the client hears of the refusal when it reads.
            char byte = 0;
            // The stream is attached to the read, so it lives until the read has finished. Without
            // that it would be destroyed when this function returns, with the read still under
            // way.
            auto reading = connecting.then([&byte](kj::Own<kj::AsyncIoStream> stream) {
                return stream->tryRead(&byte, 1, 1).attach(kj::mv(stream));
            });
            // Polling before waiting turns a hang into a failed assertion: poll returns false when
            // the loop has nothing more to do and the promise is still open. The other waits of
            // this test are guarded the same way.
            ASSERT_TRUE(accepting.poll(waitScope) && reading.poll(waitScope));
            // runCatchingExceptions returns the exception, or null if there was none, so a
            // non-null result is success here. Both sides have to fail: the server by rejecting
            // the certificate, the client when it reads.
            EXPECT_NE(kj::runCatchingExceptions([&] { accepting.wait(waitScope); }), nullptr);
            EXPECT_NE(kj::runCatchingExceptions([&] { reading.wait(waitScope); }), nullptr);
            continue;
        }
        ASSERT_TRUE(accepting.poll(waitScope));
        zrl::rpc::TlsAccepted accepted = accepting.wait(waitScope);
        EXPECT_EQ(accepted.user, c.user);
        ASSERT_TRUE(connecting.poll(waitScope));
        kj::Own<kj::AsyncIoStream> near = connecting.wait(waitScope);
        // This is a reference into the accepted connection, which owns the stream. That object
        // therefore has to outlive all uses of the reference down to the end of the loop's body.
        kj::AsyncIoStream& far = *accepted.stream;

        // More than one record each way: first the server's alone, with no read of its own to carry
        // it out, then both ways at once.
        std::string up(300000, '\0'), down(200000, '\0');
        // A TLS record carries at most 16384 bytes of data, so 300000 bytes up need at least 19
        // records and 200000 down at least 13. The two patterns start 0, 7, 14 and 1, 14, 27, so a
        // buffer that stayed zero or got the other direction's bytes does not compare equal.
        for (size_t i = 0; i < up.size(); ++i)
            up[i] = static_cast<char>(i * 7);
        for (size_t i = 0; i < down.size(); ++i)
            down[i] = static_cast<char>(i * 13 + 1);
        for (const bool both : {false, true}) {
            std::string atServer(up.size(), '\0'), atClient(down.size(), '\0');
            auto sentDown = far.write(down.data(), down.size());
            auto readDown = near->read(atClient.data(), atClient.size());
            // Promises that are already fulfilled stand in for the upward direction in the first
            // round, so the same polling and waiting serves both rounds.
            kj::Promise<void> sentUp = kj::READY_NOW, readUp = kj::READY_NOW;
            if (both) {
                sentUp = near->write(up.data(), up.size());
                readUp = far.read(atServer.data(), atServer.size());
            }
            ASSERT_TRUE(sentDown.poll(waitScope) && readDown.poll(waitScope) && sentUp.poll(waitScope) &&
                        readUp.poll(waitScope));
            sentDown.wait(waitScope);
            readDown.wait(waitScope);
            sentUp.wait(waitScope);
            readUp.wait(waitScope);
            EXPECT_TRUE(atClient == down);
            // In the first round nothing is sent up and atServer keeps its zeros, so its content
            // counts only in the second.
            EXPECT_TRUE(!both || atServer == up);
        }

        // Each side's close reaches the other as the end of the stream.
        char byte = 0;
        // Closing the writing side ends one direction only. The server reads the end as zero
        // bytes, can still write, and then closes its own side, which the client sees in the same
        // way. An end without a proper TLS close would surface as an error instead of as zero
        // bytes.
        near->shutdownWrite();
        auto serverEnd = far.tryRead(&byte, 1, 1);
        ASSERT_TRUE(serverEnd.poll(waitScope));
        EXPECT_EQ(serverEnd.wait(waitScope), 0u);
        far.shutdownWrite();
        auto clientEnd = near->tryRead(&byte, 1, 1);
        ASSERT_TRUE(clientEnd.poll(waitScope));
        EXPECT_EQ(clientEnd.wait(waitScope), 0u);
    }

    // A key that does not match the certificate is refused, and the reason shows none of it.
    const std::string key = ReadText(certificates("rogue.key"));
    // The first 40 characters after the PEM header line are the beginning of the encoded key. They
    // serve as the sample to look for: an error text that quoted the key's contents would contain
    // them.
    const std::string keyLine = key.substr(key.find('\n') + 1, 40);
    // The branch is taken when the constructor throws, and the exception is the expected result.
    // The key belongs to the rogue certificate, so each half is well formed and only their
    // combination is wrong.
    KJ_IF_MAYBE (error, kj::runCatchingExceptions([&] {
                     zrl::rpc::TlsServer mismatched({ReadText(certificates("server.pem")), key, std::string()});
                 })) {
        EXPECT_EQ(std::string(error->getDescription().cStr()).find(keyLine), std::string::npos);
    } else {
        ADD_FAILURE() << "a server with another certificate's key";
    }
}

// TCP connections from other machines (other loopback addresses) that never begin their TLS
// handshake, more than the server handshakes at once: a real remote client and the local socket
// are served throughout.
TEST_F(CrossProcessTest, HalfOpenTlsHandshakesStopNeitherTheListenerNorTheLocalSocket)
{
    const Certificates certificates(registry_.Path() / "tls");
    ASSERT_TRUE(certificates.Ok()) << certificates("openssl.log");
    DWORD port = 0;
    ASSERT_NO_FATAL_FAILURE(ListenOverTls(certificates, port));
    // The client presents the server's own user, who is admitted by default. A failing call below
    // can then be put down to the waiting handshakes and not to a refused caller.
    SetRemoteValue("ClientCAFile", certificates("ca.pem"));
    SetRemoteValue("TrustedCAFile", certificates("ca.pem"));
    SetRemoteValue("ClientCertificateFile", certificates("own-user.pem"));
    SetRemoteValue("ClientKeyFile", certificates("own-user.key"));
    RegisterPeer();
    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> keeper = Activate<IOPCCommon>(zrl::test::kTestClsid, hr); // the server lives on
    ASSERT_EQ(hr, S_OK);
    const std::string portText = std::to_string(port);
    const std::u16string host = u"localhost:" + std::u16string(portText.begin(), portText.end());

    // The connections come from several addresses so that a limit for a single address does not
    // decide the test alone. Each address holds 4 connections after the first round and 12 after
    // the third.
    constexpr int kAddresses = 12;
    constexpr int kRounds = 3;
    constexpr int kPerAddressEachRound = 4; // 48 a round, 144 in all: past the 64 handshakes at once
    std::vector<int> halfOpen;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (int i = 0; i < kAddresses * kPerAddressEachRound; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 2 + static_cast<uint32_t>(i % kAddresses));
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            halfOpen.push_back(fd); // and never a byte of a handshake
        }
        // Queued behind them: the listener took them first.
        zrl::ComPtr<IOPCCommon> remote;
        EXPECT_EQ(CreateRemote(host, remote), S_OK);
        LCID live = 0;
        // A failed creation is recorded without ending the test, so the pointer has to be checked
        // before it is used. The local call is then still made and shows whether both ways in are
        // affected or only one.
        if (remote) {
            EXPECT_EQ(remote->GetLocaleID(&live), S_OK);
        }
        zrl::ComPtr<IOPCCommon> local = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
        EXPECT_EQ(hr, S_OK);
        if (local) {
            EXPECT_EQ(local->GetLocaleID(&live), S_OK);
        }
    }
    // The sockets stay open until all rounds are over. Closed earlier, they would free the
    // server's handshakes, and the later rounds would not add to the earlier ones: 48, then 96,
    // then 144.
    for (int fd : halfOpen)
        ::close(fd);
}

TEST_F(CrossProcessTest, ClientCallsFailPromptlyWhenTheServerDies)
{
    RegisterPeer();
    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> common = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    // The proxy outlives its server. The closed connection has to fail the call at once with the
    // code for a lost object; waiting for the deadline would give an answer too, but far too late
    // for the limit below.
    server.Kill();
    const auto before = std::chrono::steady_clock::now();
    LCID lcid = 0;
    EXPECT_EQ(common->GetLocaleID(&lcid), RPC_E_DISCONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s); // well inside the 10 s call deadline
}

} // namespace

// ---- The data-access server across processes ----------------------------------------------------

namespace {

// Counts what the server calls back with, and wakes a waiting test.
class DataSink : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(DataSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        // The list of calls holds two kinds of number: the count of items for a data change and
        // the transaction for a completed read. The other two callbacks are answered without being
        // recorded.
        Note(count);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD transaction, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*,
                           FILETIME*, HRESULT*) noexcept override
    {
        Note(transaction);
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) noexcept override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) noexcept override { return S_OK; }

    bool WaitFor(size_t calls, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= calls; });
    }
    std::vector<DWORD> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    // The value is added and the waiters are woken under the same mutex, so a waiter that has just
    // found too few calls cannot miss the one that completes them.
    void Note(DWORD value)
    {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(value);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DWORD> m_calls;
};

} // namespace

TEST_F(CrossProcessTest, DataAccessGroupsItemsAndCallbacksAcrossProcesses)
{
    // This is the real server program with no configuration. Groups, enumerators and callbacks
    // work without items, so the test covers the calls themselves; values are left to the tests on
    // a configured server.
    RegisterServerProgram();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);

    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    // No configuration here: the server says so, and its clock still runs.
    EXPECT_EQ(status->dwServerState, OPC_STATUS_NOCONFIG);
    // FILETIME counts steps of 100 ns from the year 1601. The 11644473600 seconds from there to
    // 1970 make 116444736000000000 steps, so a larger value is a real clock reading and not a zero
    // or half-filled one.
    EXPECT_GT(FileTimeBits(status->ftCurrentTime), 116444736000000000u); // after 1970
    EXPECT_NE(status->szVendorInfo, nullptr);
    // The vendor text is an allocation of its own, reached only through the status block. It has
    // to be freed first, or its address is lost with the block.
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    // A group, with the optional inputs given and not given.
    LONG bias = 60;
    OPCHANDLE group = 0;
    DWORD revised = 0;
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(server->AddGroup(u"g1", TRUE, 1000, 77, &bias, nullptr, 0x409, &group, &revised, IID_IOPCGroupStateMgt,
                               reinterpret_cast<IUnknown**>(state.ReleaseAndGetVoidAddress())),
              S_OK);
    EXPECT_NE(group, 0u);
    DWORD rate = 0, lcid = 0;
    BOOL active = FALSE;
    LPWSTR name = nullptr;
    LONG timeBias = 0;
    FLOAT deadband = -1;
    OPCHANDLE clientHandle = 0, serverHandle = 0;
    ASSERT_EQ(state->GetState(&rate, &active, &name, &timeBias, &deadband, &lcid, &clientHandle, &serverHandle), S_OK);
    EXPECT_EQ(std::u16string_view(name), u"g1");
    CoTaskMemFree(name);
    // The bias was passed by pointer and has to arrive as its value, 60. The deadband was passed
    // as null, which leaves the choice to the server, so nothing is expected of it beyond the call
    // succeeding.
    EXPECT_EQ(timeBias, 60);
    EXPECT_EQ(clientHandle, 77u);
    EXPECT_EQ(serverHandle, group);
    EXPECT_EQ(active, TRUE);
    DWORD newRate = 500;
    // Only the rate is given; null for the rest means leave unchanged. The rate may be adjusted by
    // the server, hence the loose check on the revised one.
    ASSERT_EQ(state->SetState(&newRate, &revised, nullptr, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_GT(revised, 0u);

    // Unknown items: a partial answer with per-item errors.
    zrl::ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(state->QueryInterface(IID_IOPCItemMgt, items.ReleaseAndGetVoidAddress()), S_OK);
    OPCITEMDEF defs[2]{};
    defs[0].szAccessPath = const_cast<LPWSTR>(u"");
    defs[0].szItemID = const_cast<LPWSTR>(u"no.such.item");
    defs[0].bActive = TRUE;
    defs[0].hClient = 1;
    defs[1] = defs[0];
    defs[1].szItemID = const_cast<LPWSTR>(u"");
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    // Failed items do not fail the call: the result is S_FALSE, and the reason for each stands in
    // the error array at the same index. Both arrays are allocated by the server and are freed
    // here even though no item was added.
    ASSERT_EQ(items->AddItems(2, defs, &results, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_TRUE(FAILED(errors[0]));
    EXPECT_TRUE(FAILED(errors[1]));
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    // A callback sink in this process, reached from the server's process.
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(state->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
    IID iid{};
    ASSERT_EQ(point->GetConnectionInterface(&iid), S_OK);
    EXPECT_EQ(iid, IID_IOPCDataCallback);
    zrl::ComPtr<zrl::ComObject<DataSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD cookie = 0;
    // From here on the roles are swapped: the server holds a proxy of an object that lives in this
    // process, and calls made through it come in here. The cookie is what identifies the
    // connection when it is taken back.
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);

    // Texts inside a caller's array: the group's name.
    zrl::ComPtr<IEnumString> names;
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IID_IEnumString,
                                            reinterpret_cast<IUnknown**>(names.ReleaseAndGetVoidAddress())),
              S_OK);
    LPWSTR got[4]{};
    ULONG fetched = 0;
    // There is room for four names and one group exists, so the enumerator delivers one and says
    // S_FALSE. The unused places must stay null, since a caller may free the whole array.
    EXPECT_EQ(names->Next(4, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(std::u16string_view(got[0]), u"g1");
    CoTaskMemFree(got[0]);
    EXPECT_EQ(got[1], nullptr);
    zrl::ComPtr<IEnumUnknown> groups;
    ASSERT_EQ(server->CreateGroupEnumerator(OPC_ENUM_ALL_CONNECTIONS, IID_IEnumUnknown,
                                            reinterpret_cast<IUnknown**>(groups.ReleaseAndGetVoidAddress())),
              S_OK);
    IUnknown* members[2]{};
    ASSERT_EQ(groups->Next(2, members, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    zrl::ComPtr<IUnknown> identity;
    ASSERT_EQ(state->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(members[0], identity.Get()); // the same proxy: one identity
    // The enumerator handed out a counted reference into a plain array. It has to be released by
    // hand, or the group would stay referenced after all the smart pointers are gone.
    members[0]->Release();
    identity = nullptr;
    names = nullptr;
    groups = nullptr;

    // The group is still held here: removing it says so.
    EXPECT_EQ(server->RemoveGroup(group, FALSE), OPC_S_INUSE);
    point = nullptr;
    container = nullptr;
    items = nullptr;
    state = nullptr;
}

TEST_F(CrossProcessTest, StoppingTheServiceSendsTheShutdownNoticeToTheClientsSink)
{
    {
        // The program first runs once to register itself as a service and is gone at the end of
        // this block, before the service proper starts. Waiting for a line, or for the end of its
        // output, gives the registration time to finish.
        Child registration({ZRL_VESSORA_PATH, "-Service"});
        registration.ReadLine(20s);
    }
    ::setenv("ZRL_SERVICE_DIR", (registry_.Path() / "services").c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef", 1); // as systemd starts it
    Child service({ZRL_VESSORA_PATH});
    ::unsetenv("INVOCATION_ID");
    // The service prints no ready line that the test could wait for, so its endpoint's appearance
    // is the sign. An activation before that moment could try to start a server of its own.
    ASSERT_TRUE(EndpointAppears(endpoints_, Endpoint(kServerDA), 20s));

    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    const auto sink = zrl::test::AdviseShutdownSink(server.Get());
    ASSERT_TRUE(sink);

    const pid_t pid = ServerPid(kServerDA);
    ASSERT_GT(pid, 0);
    // SIGTERM is how systemd asks a service to stop. The sink was advised beforehand, so the
    // notice has to reach it during the shutdown, while the server's process still exists.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const std::optional<std::u16string> reason = sink->Wait(20s);
    ASSERT_TRUE(reason.has_value());
    // The reason has to be a text of its own. Formatting a null pointer as a string commonly
    // yields the literal (null), which would pass for a non-empty reason.
    EXPECT_NE(*reason, u"(null)");
}

// Random bytes and random frames at the endpoint: each connection is dropped or answered, and the
// server goes on serving.
TEST_F(CrossProcessTest, RandomFramesNeitherCrashNorStallTheServer)
{
    RegisterPeer();
    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCCommon> keeper = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);

    // The seed is fixed, and this generator gives the same sequence on every platform. A failing
    // round can therefore be repeated exactly.
    std::mt19937 random(20261217);
    const std::string path = Endpoint(zrl::test::kTestClsid);
    for (int round = 0; round < 200; ++round) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::vector<uint32_t> frame;
        if (round % 2 == 0) {
            // A frame header that claims one segment, then words that may or may not fit it.
            const uint32_t words = random() % 64;
            frame.push_back(0);
            // Every fourth round states the true size, and the other even rounds a random one.
            // With words = 5 the header says 5, and 10 numbers of 4 bytes follow, that is 5 words
            // of 8 bytes. Such a frame is complete and its content gets parsed, while a wrong size
            // tests the framing.
            frame.push_back(round % 4 == 0 ? words : static_cast<uint32_t>(random()));
            for (uint32_t i = 0; i < words * 2; ++i)
                frame.push_back(static_cast<uint32_t>(random()));
        } else {
            // Odd rounds have no header at all, just up to 255 random numbers. With n = 0 the
            // connection is opened and closed without a byte, which is a case of its own.
            for (uint32_t i = 0, n = random() % 256; i < n; ++i)
                frame.push_back(static_cast<uint32_t>(random()));
        }
        // The flag keeps a write to a closed connection from raising SIGPIPE, which would end the
        // test process. The result may be an error or a short count, and both are acceptable here.
        const ssize_t sent = ::send(fd, frame.data(), frame.size() * sizeof(uint32_t), MSG_NOSIGNAL);
        (void)sent; // the server may already have hung up
        ::close(fd);
    }
    // Still serving the connection it had, and new ones.
    LCID live = 0;
    EXPECT_EQ(keeper->GetLocaleID(&live), S_OK);
    // A count of 1 shows more than survival: no random frame created an object, and none released
    // the one held here.
    EXPECT_EQ(live, 1u);
    zrl::ComPtr<IOPCCommon> another = Activate<IOPCCommon>(zrl::test::kTestClsid, hr);
    EXPECT_EQ(hr, S_OK);
}

// VARIANTs by value in both directions: scalars of every travelling type, texts with embedded NULs,
// multi-dimensional arrays with their bounds, arrays of VARIANTs, exact FILETIMEs and a partial
// answer; values that cannot travel are refused before anything is sent.
TEST_F(CrossProcessTest, VariantsArraysAndTimestampsTravelExactly)
{
    RegisterPeer();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCSyncIO> io = Activate<IOPCSyncIO>(zrl::test::kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);

    // The peer stores what is written and gives it back on reading, so each value makes the trip
    // twice. The list holds one value for each kind of representation that could lose something on
    // the way.
    std::vector<VARIANT> values(9);
    for (VARIANT& v : values)
        VariantInit(&v);
    values[0].vt = VT_I4;
    values[0].lVal = -5;
    values[1].vt = VT_BSTR;
    // The length is given explicitly because the text contains a zero. SysAllocString would stop
    // there and keep only the a.
    values[1].bstrVal = SysAllocStringLen(u"a\0b", 3);
    values[2].vt = VT_R8;
    values[2].dblVal = 0.1;
    values[3].vt = VT_CY;
    // A currency value is a 64-bit integer counting ten-thousandths, so this is -12345678901.2345.
    // It is compared as the integer, which no rounding can hide.
    values[3].cyVal.int64 = -123456789012345;
    values[4].vt = VT_BOOL;
    values[4].boolVal = VARIANT_TRUE;
    values[5].vt = VT_UI8;
    values[5].ullVal = 0xFFFFFFFFFFFFFFFFull;
    values[6].vt = VT_DECIMAL;
    values[6].decVal.scale = 4;
    values[6].decVal.sign = 0x80;
    values[6].decVal.Hi32 = 7;
    values[6].decVal.Lo64 = 99;
    // In the standard layout a DECIMAL covers the whole VARIANT, including the place of its type.
    // The type is set again after the fields, so that it holds whatever the assignments touched.
    values[6].vt = VT_DECIMAL;
    // A bound is the number of elements and then the lowest index: {2, 1} runs from 1 to 2, and
    // {3, -1} from -1 to 1. Different lengths and lower bounds make swapped dimensions or lost
    // bounds visible.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, -1}};
    SAFEARRAY* grid = SafeArrayCreate(VT_I2, 2, bounds);
    for (LONG i = 1; i <= 2; ++i)
        for (LONG j = -1; j <= 1; ++j) {
            const LONG at[2] = {i, j};
            // The six values are 9, 10, 11 for the first row and 19, 20, 21 for the second. All
            // differ, so elements stored in another order are noticed.
            SHORT value = static_cast<SHORT>(i * 10 + j);
            SafeArrayPutElement(grid, at, &value);
        }
    values[7].vt = VT_ARRAY | VT_I2;
    values[7].parray = grid;
    SAFEARRAY* mixed = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT element;
    VariantInit(&element);
    element.vt = VT_R4;
    element.fltVal = 1.5f;
    LONG at = 0;
    // The array takes a copy of the element, which is why one variable can be filled and put
    // twice. Its text still belongs to this function afterwards and is cleared below.
    SafeArrayPutElement(mixed, &at, &element);
    element.vt = VT_BSTR;
    element.bstrVal = SysAllocString(u"x");
    at = 1;
    SafeArrayPutElement(mixed, &at, &element);
    VariantClear(&element);
    values[8].vt = VT_ARRAY | VT_VARIANT;
    values[8].parray = mixed;

    // The handles written are all 0, while the reads below ask for 0 to 8 and find the values in
    // order. The peer thus goes by position when it stores and by handle when it answers.
    std::vector<OPCHANDLE> handles(values.size());
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Write(static_cast<DWORD>(values.size()), handles.data(), values.data(), &errors), S_OK);
    CoTaskMemFree(errors);

    // Handle 99 belongs to no value. It turns the answer into a partial one: S_FALSE for the call,
    // an error at index 9, and the other nine entries still complete.
    std::vector<OPCHANDLE> wanted{0, 1, 2, 3, 4, 5, 6, 7, 8, 99};
    OPCITEMSTATE* states = nullptr;
    ASSERT_EQ(io->Read(OPC_DS_CACHE, static_cast<DWORD>(wanted.size()), wanted.data(), &states, &errors), S_FALSE);
    for (size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], S_OK);
        EXPECT_EQ(states[i].hClient, wanted[i]);
        // The low half depends on the handle, for example 89ABCDF7 for handle 8, so no two items
        // share a timestamp. It has its top bit set, and the times would not survive a conversion
        // to whole seconds or milliseconds.
        EXPECT_EQ(states[i].ftTimeStamp.dwLowDateTime, 0x89ABCDEFu + wanted[i]);
        EXPECT_EQ(states[i].ftTimeStamp.dwHighDateTime, 0x01D9ABCDu);
        EXPECT_EQ(states[i].vDataValue.vt, values[i].vt);
    }
    EXPECT_EQ(errors[9], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(states[0].vDataValue.lVal, -5);
    // The length is taken from the string's own count. Measured up to the first zero, it would be
    // 1, and the check would miss a text that had been cut.
    EXPECT_EQ(std::u16string_view(states[1].vDataValue.bstrVal, SysStringLen(states[1].vDataValue.bstrVal)),
              std::u16string_view(u"a\0b", 3));
    EXPECT_EQ(states[2].vDataValue.dblVal, 0.1);
    EXPECT_EQ(states[3].vDataValue.cyVal.int64, -123456789012345);
    EXPECT_EQ(states[4].vDataValue.boolVal, VARIANT_TRUE);
    EXPECT_EQ(states[5].vDataValue.ullVal, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(states[6].vDataValue.decVal.scale, 4);
    EXPECT_EQ(states[6].vDataValue.decVal.sign, 0x80);
    EXPECT_EQ(states[6].vDataValue.decVal.Hi32, 7u);
    EXPECT_EQ(states[6].vDataValue.decVal.Lo64, 99u);
    SAFEARRAY* back = states[7].vDataValue.parray;
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(SafeArrayGetDim(back), 2u);
    LONG lower = 0, upper = 0;
    // Dimensions are numbered from 1 here, whereas the bounds given at creation were indexed from
    // 0. Dimension 1 is bounds[0] and dimension 2 is bounds[1].
    SafeArrayGetLBound(back, 1, &lower);
    SafeArrayGetUBound(back, 1, &upper);
    EXPECT_EQ(lower, 1);
    EXPECT_EQ(upper, 2);
    SafeArrayGetLBound(back, 2, &lower);
    SafeArrayGetUBound(back, 2, &upper);
    EXPECT_EQ(lower, -1);
    EXPECT_EQ(upper, 1);
    for (LONG i = 1; i <= 2; ++i)
        for (LONG j = -1; j <= 1; ++j) {
            const LONG index[2] = {i, j};
            SHORT value = 0;
            SafeArrayGetElement(back, index, &value);
            EXPECT_EQ(value, i * 10 + j);
        }
    VARIANT got;
    at = 1;
    ASSERT_EQ(SafeArrayGetElement(states[8].vDataValue.parray, &at, &got), S_OK);
    EXPECT_EQ(got.vt, VT_BSTR);
    EXPECT_EQ(std::u16string_view(got.bstrVal), u"x");
    VariantClear(&got);
    // Clearing covers the refused entry too and has to come before the array is freed, because
    // texts and arrays inside the values are allocations of their own.
    for (size_t i = 0; i < wanted.size(); ++i)
        VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    // Interfaces and references inside a VARIANT do not travel.
    VARIANT refused[1];
    VariantInit(&refused[0]);
    refused[0].vt = VT_UNKNOWN;
    // The pointer is borrowed without a reference of its own. This VARIANT is therefore not
    // cleared anywhere below: clearing it would release a reference that belongs to io.
    refused[0].punkVal = io.Get();
    OPCHANDLE one = 0;
    errors = nullptr;
    EXPECT_EQ(io->Write(1, &one, refused, &errors), DISP_E_BADVARTYPE);
    // The error array was set to null before the call and is still null, so a refused value leaves
    // the caller with nothing to free.
    EXPECT_EQ(errors, nullptr);
    LONG target = 3;
    refused[0].vt = VT_BYREF | VT_I4;
    refused[0].plVal = &target;
    EXPECT_EQ(io->Write(1, &one, refused, &errors), DISP_E_BADVARTYPE);

    for (VARIANT& v : values)
        VariantClear(&v);
}

TEST_F(CrossProcessTest, CreateInstanceExAnswersSeveralInterfacesOfOneRemoteObject)
{
    RegisterPeer();
    // Each result starts as E_FAIL, so an S_OK found afterwards was written by the call. The
    // peer's class does not offer IOPCServer, which makes the answer partial: two interfaces are
    // delivered and the third gets its own error and a null pointer.
    MULTI_QI wanted[3] = {
        {&IID_IOPCCommon, nullptr, E_FAIL}, {&IID_IOPCSyncIO, nullptr, E_FAIL}, {&IID_IOPCServer, nullptr, E_FAIL}};
    ASSERT_EQ(CoCreateInstanceEx(zrl::test::kTestClsid, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 3, wanted),
              CO_S_NOTALLINTERFACES);
    EXPECT_EQ(wanted[0].hr, S_OK);
    EXPECT_EQ(wanted[1].hr, S_OK);
    EXPECT_EQ(wanted[2].hr, E_NOINTERFACE);
    EXPECT_EQ(wanted[2].pItf, nullptr);
    zrl::ComPtr<IUnknown> a, b;
    ASSERT_EQ(wanted[0].pItf->QueryInterface(IID_IUnknown, a.ReleaseAndGetVoidAddress()), S_OK);
    ASSERT_EQ(wanted[1].pItf->QueryInterface(IID_IUnknown, b.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    // The structure holds plain pointers with one reference each. Those that were delivered are
    // released by hand; the refused one is null and must be left out.
    wanted[0].pItf->Release();
    wanted[1].pItf->Release();

    // Another machine is not reachable yet, and says so before anything starts.
    COSERVERINFO elsewhere{0, const_cast<LPWSTR>(u"some-other-host.invalid"), nullptr, 0};
    MULTI_QI one{&IID_IOPCCommon, nullptr, E_FAIL};
    EXPECT_EQ(CoCreateInstanceEx(zrl::test::kTestClsid, nullptr, CLSCTX_REMOTE_SERVER, &elsewhere, 1, &one),
              HRESULT_FROM_WIN32(1722));
}

namespace {

// Accepts events without looking at them. The test that uses it checks only that an object of this
// process can be advised and taken back across the processes; AlarmSink below looks at the
// content.
class EventSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(EventSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD, ONEVENTSTRUCT*) noexcept override { return S_OK; }
};

} // namespace

TEST_F(CrossProcessTest, AlarmsAndEventsServerSubscriptionAndAreaBrowserAcrossProcesses)
{
    RegisterServerProgram();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCEventServer> server = Activate<IOPCEventServer>(kServerAE, hr);
    ASSERT_EQ(hr, S_OK);

    OPCEVENTSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    EXPECT_GT(FileTimeBits(status->ftCurrentTime), 116444736000000000u);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    DWORD filters = 0;
    EXPECT_EQ(server->QueryAvailableFilters(&filters), S_OK);

    DWORD revisedTime = 0, revisedSize = 0;
    zrl::ComPtr<IOPCEventSubscriptionMgt> subscription;
    // The number 42 is the client's own handle for the subscription. The server stores it without
    // interpreting it, and GetState has to bring it back. The buffer time and size are wishes, to
    // which the server answers with revised values.
    ASSERT_EQ(server->CreateEventSubscription(TRUE, 1000, 100, 42, IID_IOPCEventSubscriptionMgt,
                                              reinterpret_cast<IUnknown**>(subscription.ReleaseAndGetVoidAddress()),
                                              &revisedTime, &revisedSize),
              S_OK);
    BOOL active = FALSE;
    DWORD bufferTime = 0, maxSize = 0;
    OPCHANDLE client = 0;
    ASSERT_EQ(subscription->GetState(&active, &bufferTime, &maxSize, &client), S_OK);
    EXPECT_EQ(client, 42u);
    EXPECT_EQ(active, TRUE);

    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(subscription->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCEventSink, &point), S_OK);
    zrl::ComPtr<zrl::ComObject<EventSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);

    zrl::ComPtr<IOPCEventAreaBrowser> areas;
    ASSERT_EQ(server->CreateAreaBrowser(IID_IOPCEventAreaBrowser,
                                        reinterpret_cast<IUnknown**>(areas.ReleaseAndGetVoidAddress())),
              S_OK);
    zrl::ComPtr<IEnumString> names;
    const HRESULT browsed = areas->BrowseOPCAreas(OPC_AREA, u"", &names);
    // Both codes are fine, because this server has no configuration and may have no areas to list.
    // The point is that the enumerator interface can be returned as an output at all.
    EXPECT_TRUE(browsed == S_OK || browsed == S_FALSE);
}

// ---- The server program on a configuration with items --------------------------------------------

namespace {

// Keeps what each data change carried.
class ValueSink : public zrl::ComObjectRoot, public zrl::test::DataChangeSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ValueSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE group, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles, VARIANT* values,
                         WORD* qualities, FILETIME*, HRESULT* errors) noexcept override
    {
        // Callbacks come in while the test's own thread waits or reads, so the list is touched
        // only under the mutex. The arrays belong to the caller and are valid for this call alone;
        // what is needed is copied out.
        std::lock_guard lock(m_mutex);
        for (DWORD i = 0; i < count; ++i) {
            // Items with an error or without a value yet are left out. A first update may well
            // contain such items, and counting them would add values that the device never had.
            if (SUCCEEDED(errors[i]) && values[i].vt != VT_EMPTY) {
                VARIANT number;
                VariantInit(&number);
                // Converting into a second variable leaves the caller's value untouched. A number
                // of type VT_R8 owns no memory, so the variable needs no clearing. Values that
                // cannot be converted are dropped.
                if (SUCCEEDED(VariantChangeType(&number, &values[i], 0, VT_R8)))
                    m_values.push_back({group, handles[i], number.dblVal, qualities[i]});
            }
        }
        m_changed.notify_all();
        return S_OK;
    }

    struct Change
    {
        OPCHANDLE group;
        OPCHANDLE item;
        double value;
        WORD quality;
    };

    // Waits for `distinct` different values of one item.
    bool WaitForValues(OPCHANDLE item, size_t distinct, std::chrono::milliseconds timeout)
    {
        // The predicate recounts the whole history on each wake-up, so values that came before the
        // call count as well. The sequence 10, 11, 10 has two different values, not three: a
        // steady value repeated by the server does not satisfy the wait.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            std::vector<double> seen;
            for (const Change& change : m_values)
                if (change.item == item && std::find(seen.begin(), seen.end(), change.value) == seen.end())
                    seen.push_back(change.value);
            return seen.size() >= distinct;
        });
    }
    std::vector<Change> Changes()
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Change> m_values;
};

// Takes the names in batches of eight until the enumerator stops answering S_OK. With ten names
// the first batch is full and S_OK, and the second brings two with S_FALSE, which ends the loop
// after they are stored. Each text is the caller's to free once it has been copied.
std::vector<std::u16string> Drain(IEnumString* strings)
{
    std::vector<std::u16string> out;
    LPWSTR got[8]{};
    ULONG fetched = 0;
    HRESULT hr = S_OK;
    while (hr == S_OK) {
        hr = strings->Next(8, got, &fetched);
        for (ULONG i = 0; i < fetched; ++i) {
            out.emplace_back(got[i]);
            CoTaskMemFree(got[i]);
        }
        // Ends the loop even if an enumerator says S_OK and delivers nothing, which would
        // otherwise repeat for ever.
        if (fetched == 0)
            break;
    }
    return out;
}

} // namespace

TEST_F(ConfiguredServerTest, ReadsWritesSubscribesBrowsesAndListsPropertiesAcrossProcesses)
{
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);

    // Browsing: the configured items by their full names.
    zrl::ComPtr<IOPCBrowseServerAddressSpace> browse;
    ASSERT_EQ(server->QueryInterface(IID_IOPCBrowseServerAddressSpace, browse.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IEnumString> names;
    ASSERT_EQ(browse->BrowseOPCItemIDs(OPC_FLAT, u"", VT_EMPTY, 0, &names), S_OK);
    const std::vector<std::u16string> flat = Drain(names.Get());
    for (const char16_t* id : {u"Device.Manual", u"Device.Ramp"})
        EXPECT_NE(std::find(flat.begin(), flat.end(), id), flat.end()) << std::string(id, id + 6);

    // Properties of an item: its canonical type among them.
    zrl::ComPtr<IOPCItemProperties> properties;
    ASSERT_EQ(server->QueryInterface(IID_IOPCItemProperties, properties.ReleaseAndGetVoidAddress()), S_OK);
    DWORD count = 0;
    DWORD* ids = nullptr;
    LPWSTR* descriptions = nullptr;
    VARTYPE* types = nullptr;
    ASSERT_EQ(
        properties->QueryAvailableProperties(const_cast<LPWSTR>(u"Device.Ramp"), &count, &ids, &descriptions, &types),
        S_OK);
    ASSERT_GE(count, 2u);
    // Property 1 is the item's canonical data type in the OPC specification, and the test expects
    // it first. Its value, read below, is a number that itself names a VARTYPE.
    EXPECT_EQ(ids[0], 1u);
    EXPECT_NE(descriptions[0], nullptr);
    // The outer array and each text in it are separate allocations, so the texts go first.
    for (DWORD i = 0; i < count; ++i)
        CoTaskMemFree(descriptions[i]);
    CoTaskMemFree(ids);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(types);
    // The second ID is unknown on purpose. The call then says S_FALSE and keeps the valid property
    // usable, with the failure standing at its own index.
    DWORD wanted[] = {1, 99999};
    VARIANT* propertyValues = nullptr;
    HRESULT* propertyErrors = nullptr;
    ASSERT_EQ(
        properties->GetItemProperties(const_cast<LPWSTR>(u"Device.Ramp"), 2, wanted, &propertyValues, &propertyErrors),
        S_FALSE);
    EXPECT_EQ(propertyErrors[0], S_OK);
    EXPECT_EQ(propertyValues[0].vt, VT_I2);
    EXPECT_TRUE(FAILED(propertyErrors[1]));
    VariantClear(&propertyValues[0]);
    VariantClear(&propertyValues[1]);
    CoTaskMemFree(propertyValues);
    CoTaskMemFree(propertyErrors);

    // A group with both items, and a sink in this process.
    OPCHANDLE group = 0;
    DWORD revised = 0;
    zrl::ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(server->AddGroup(u"live", TRUE, 100, 5, nullptr, nullptr, 0x409, &group, &revised, IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress())),
              S_OK);
    OPCITEMDEF defs[2]{};
    defs[0].szAccessPath = const_cast<LPWSTR>(u"");
    defs[0].szItemID = const_cast<LPWSTR>(u"Device.Manual");
    defs[0].bActive = TRUE;
    defs[0].hClient = 1;
    defs[1] = defs[0];
    defs[1].szItemID = const_cast<LPWSTR>(u"Device.Ramp");
    defs[1].hClient = 2;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(items->AddItems(2, defs, &results, &errors), S_OK);
    // The server's handles are copied out before the results are freed. They are what the server
    // wants in later calls on these items, while callbacks carry the client's handles 1 and 2.
    const OPCHANDLE manual = results[0].hServer, ramp = results[1].hServer;
    EXPECT_EQ(results[1].vtCanonicalDataType, VT_I2);
    // Each result can carry a blob of its own, allocated by the server. It is freed on its own
    // before the array that points to it.
    CoTaskMemFree(results[0].pBlob);
    CoTaskMemFree(results[1].pBlob);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);

    zrl::ComPtr<zrl::ComObject<ValueSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(items->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);

    // Subscription updates reach this process while the ramp moves.
    EXPECT_TRUE(sink->WaitForValues(2, 3, 20s));
    // The group in a callback is the client's handle given to AddGroup, 5, and not the one the
    // server returned. A client with several groups tells them apart by it.
    for (const ValueSink::Change& change : sink->Changes())
        EXPECT_EQ(change.group, 5u);

    // Synchronous read from the device (the simulation) and a write of the manual value.
    zrl::ComPtr<IOPCSyncIO> io;
    ASSERT_EQ(items->QueryInterface(IID_IOPCSyncIO, io.ReleaseAndGetVoidAddress()), S_OK);
    OPCHANDLE both[2] = {manual, ramp};
    OPCITEMSTATE* states = nullptr;
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 2, both, &states, &errors), S_OK);
    EXPECT_EQ(states[0].hClient, 1u);
    EXPECT_EQ(states[0].vDataValue.vt, VT_I2);
    EXPECT_EQ(states[0].vDataValue.iVal, 42);
    // The mask leaves the bits for good, uncertain or bad. The remaining bits hold details that
    // may differ without making the value worse.
    EXPECT_EQ(states[0].wQuality & OPC_QUALITY_MASK, OPC_QUALITY_GOOD);
    EXPECT_GT(FileTimeBits(states[1].ftTimeStamp), 116444736000000000u);
    for (int i = 0; i < 2; ++i)
        VariantClear(&states[i].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I2;
    value.iVal = 1234;
    // The count is 1, so only the first handle of the array, the manual item, is written and then
    // read back. The ramp computes its own value and would not keep one.
    ASSERT_EQ(io->Write(1, both, &value, &errors), S_OK);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);
    ASSERT_EQ(io->Read(OPC_DS_DEVICE, 1, both, &states, &errors), S_OK);
    EXPECT_EQ(states[0].vDataValue.iVal, 1234);
    VariantClear(&states[0].vDataValue);
    CoTaskMemFree(states);
    CoTaskMemFree(errors);

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    // All references to the group and its parts are dropped first. With one of them left, the
    // removal would answer OPC_S_INUSE instead of S_OK.
    point = nullptr;
    container = nullptr;
    io = nullptr;
    items = nullptr;
    EXPECT_EQ(server->RemoveGroup(group, FALSE), S_OK);
}

namespace {

// Keeps the condition events it is sent.
class AlarmSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AlarmSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    struct Event
    {
        // The fields needed later are copied, texts included, because the structures passed to the
        // sink end with the call. The active time and the cookie are kept because an
        // acknowledgement has to name them.
        std::u16string source, condition, message;
        WORD state;
        BOOL ackRequired;
        FILETIME activeTime;
        DWORD cookie;
        DWORD severity;
    };

    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD count, ONEVENTSTRUCT* events) noexcept override
    {
        std::lock_guard lock(m_mutex);
        for (DWORD i = 0; i < count; ++i) {
            const ONEVENTSTRUCT& e = events[i];
            // Simple and tracking events are passed over: only condition events have an active
            // state and can be acknowledged. The subscription sets no filter, so other kinds may
            // arrive.
            if (e.dwEventType != OPC_CONDITION_EVENT)
                continue;
            // Texts may be null in an event and are stored as empty, since a string cannot be
            // built from a null pointer.
            m_events.push_back({e.szSource ? e.szSource : u"", e.szConditionName ? e.szConditionName : u"",
                                e.szMessage ? e.szMessage : u"", e.wNewState, e.bAckRequired, e.ftActiveTime,
                                e.dwCookie, e.dwSeverity});
        }
        m_changed.notify_all();
        return S_OK;
    }

    // Searches everything received so far, so an event that arrived before the call is found at
    // once. The test function runs with the mutex held and must not call back into this sink. The
    // event is returned as a copy; nullopt means that the time ran out.
    std::optional<Event> WaitFor(const std::function<bool(const Event&)>& wanted, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        std::optional<Event> found;
        m_changed.wait_for(lock, timeout, [&] {
            for (const Event& e : m_events)
                if (wanted(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

} // namespace

TEST_F(ConfiguredServerTest, AlarmReachesTheEventSinkAndIsAcknowledgedAcrossProcesses)
{
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCEventServer> server = Activate<IOPCEventServer>(kServerAE, hr);
    ASSERT_EQ(hr, S_OK);

    DWORD revisedTime = 0, revisedSize = 0;
    zrl::ComPtr<IOPCEventSubscriptionMgt> subscription;
    ASSERT_EQ(server->CreateEventSubscription(TRUE, 100, 100, 9, IID_IOPCEventSubscriptionMgt,
                                              reinterpret_cast<IUnknown**>(subscription.ReleaseAndGetVoidAddress()),
                                              &revisedTime, &revisedSize),
              S_OK);
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(subscription->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCEventSink, &point), S_OK);
    zrl::ComPtr<zrl::ComObject<AlarmSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);

    // The ramp passes its high limit within one period.
    const auto raised = sink->WaitFor(
        [](const AlarmSink::Event& e) { return (e.state & OPC_CONDITION_ACTIVE) != 0 && e.ackRequired; }, 20s);
    // The ramp may have raised its alarm more than once by the end of the test. The first match is
    // used throughout, so that its source, time and cookie belong together.
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->source, u"Device.Ramp");
    EXPECT_EQ(raised->severity, 700u);
    EXPECT_NE(raised->message.find(u"ramp high"), std::u16string::npos);

    LPWSTR source = const_cast<LPWSTR>(raised->source.c_str());
    LPWSTR condition = const_cast<LPWSTR>(raised->condition.c_str());
    // The acknowledgement returns the event's own active time and cookie. They tell the server
    // which occurrence of the condition is meant, so that an alarm raised again in the meantime is
    // not acknowledged by mistake. This cookie has nothing to do with the one from Advise.
    FILETIME active = raised->activeTime;
    DWORD conditionCookie = raised->cookie;
    HRESULT* errors = nullptr;
    ASSERT_EQ(server->AckCondition(1, const_cast<LPWSTR>(u"operator"), const_cast<LPWSTR>(u"seen"), &source, &condition,
                                   &active, &conditionCookie, &errors),
              S_OK);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    CoTaskMemFree(errors);

    // The acknowledgement comes back as an event, too.
    EXPECT_TRUE(sink->WaitFor(
        [&](const AlarmSink::Event& e) {
            // Comparing source and cookie picks the acknowledged occurrence out of the events of a
            // ramp that keeps moving. The acknowledged bit may come together with other state
            // bits, so it is tested on its own.
            return e.source == raised->source && e.cookie == raised->cookie && (e.state & OPC_CONDITION_ACKED) != 0;
        },
        20s));
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// The configuration store behind the server object, through its file persistence.
TEST_F(ConfiguredServerTest, PersistFileNamesTheLoadedConfigurationAcrossProcesses)
{
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    zrl::ComPtr<IPersistFile> persist;
    ASSERT_EQ(server->QueryInterface(IID_IPersistFile, persist.ReleaseAndGetVoidAddress()), S_OK);
    // S_FALSE is the answer for an unchanged configuration, S_OK would mean that there is
    // something to save. Testing it with SUCCEEDED would accept both.
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    LPOLESTR file = nullptr;
    ASSERT_EQ(persist->GetCurFile(&file), S_OK);
    ASSERT_NE(file, nullptr);
    const std::string expected = database_->Path().string();
    // The path is widened character by character, which is right as long as it is plain ASCII, as
    // a temporary test path usually is.
    EXPECT_EQ(std::u16string_view(file), std::u16string(expected.begin(), expected.end()));
    CoTaskMemFree(file);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // With a database loaded the state is running. The server without one reports
    // OPC_STATUS_NOCONFIG in the test above, so the two states are told apart.
    EXPECT_EQ(status->dwServerState, OPC_STATUS_RUNNING);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);
}

TEST_F(CrossProcessTest, AProxyThatComesBackToItsOwnProcessIsTheOriginalObject)
{
    RegisterServerProgram();
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    OPCHANDLE group = 0;
    DWORD revised = 0;
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server->AddGroup(u"home", TRUE, 1000, 1, nullptr, nullptr, 0x409, &group, &revised,
                               IID_IConnectionPointContainer,
                               reinterpret_cast<IUnknown**>(container.ReleaseAndGetVoidAddress())),
              S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
    zrl::ComPtr<zrl::ComObject<DataSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(sink->GetUnknown(), &cookie), S_OK);

    // The server holds a proxy of the sink; enumerated back here it is the sink itself.
    zrl::ComPtr<IEnumConnections> connections;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    CONNECTDATA got[2]{};
    ULONG fetched = 0;
    EXPECT_EQ(connections->Next(2, got, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(got[0].dwCookie, cookie);
    // The comparison is by pointer. A proxy of the proxy would also answer calls, but each call
    // would travel to the server and back, and the client could not recognise its own object.
    EXPECT_EQ(got[0].pUnk, sink->GetUnknown());
    zrl::ComPtr<IOPCDataCallback> callback;
    ASSERT_EQ(got[0].pUnk->QueryInterface(IID_IOPCDataCallback, callback.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(callback->OnCancelComplete(7, 8), S_OK); // a direct call: nothing crosses
    got[0].pUnk->Release();
    zrl::ComPtr<IEnumConnections> copy;
    ASSERT_EQ(connections->Clone(&copy), S_OK);
    // A clone starts at the position of its original, which has already delivered the one
    // connection. Reset takes it to the start, Skip passes that connection, and Next finds nothing
    // left: S_FALSE and zero fetched.
    EXPECT_EQ(copy->Reset(), S_OK);
    EXPECT_EQ(copy->Skip(1), S_OK);
    EXPECT_EQ(copy->Next(1, got, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    callback = nullptr;
    connections = nullptr;
    copy = nullptr;
    point = nullptr;
    container = nullptr;
    // Any success code will do here, including OPC_S_INUSE; how references affect the removal is
    // checked elsewhere.
    EXPECT_TRUE(SUCCEEDED(server->RemoveGroup(group, FALSE)));
}

namespace {

// A Data Access 1.0 client's sink: keeps what each stream carried, parsed.
class StreamSink : public zrl::ComObjectRoot, public IAdviseSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StreamSink)
    ZRL_INTERFACE_ENTRY(IAdviseSink)
    ZRL_END_INTERFACE_MAP()

    struct Item
    {
        OPCHANDLE client;
        double value;
        WORD quality;
        uint64_t time;
    };
    struct Stream
    {
        CLIPFORMAT format;
        OPCHANDLE group;
        DWORD transaction;
        std::vector<Item> items;
    };

    // Takes the memory block apart into plain values before the list is locked, so waiting threads
    // are not held up by the parsing. The medium stays the caller's property: it is unlocked here
    // but not released. A stream of another storage kind is ignored.
    void OnDataChange(FORMATETC* format, STGMEDIUM* medium) noexcept override
    {
        if (format == nullptr || medium == nullptr || medium->tymed != TYMED_HGLOBAL)
            return;
        const SIZE_T size = GlobalSize(medium->hGlobal);
        const auto* bytes = static_cast<const BYTE*>(GlobalLock(medium->hGlobal));
        if (bytes == nullptr || size < sizeof(OPCGROUPHEADER))
            return;
        Stream stream{format->cfFormat, 0, 0, {}};
        OPCGROUPHEADER header;
        // Headers and values are copied out with memcpy because the block is a packed byte image,
        // in which an item need not lie at an address fit for its type.
        std::memcpy(&header, bytes, sizeof header);
        stream.group = header.hClientGroup;
        stream.transaction = header.dwTransactionID;
        // The item count comes from the stream and is not taken on its word: a header is read only
        // if it ends within the block. For i = 0 this asks for the group header and one item
        // header, for i = 1 for two.
        for (DWORD i = 0; i < header.dwItemCount && sizeof header + (i + 1) * sizeof(OPCITEMHEADER1) <= size; ++i) {
            OPCITEMHEADER1 item;
            std::memcpy(&item, bytes + sizeof header + i * sizeof item, sizeof item);
            double value = 0;
            // A value needs 16 bytes at its offset, the size of the stored image. If they do not
            // fit, or the type is neither VT_I2 nor VT_R8, the item is still recorded, with the
            // value 0.
            if (item.dwValueOffset + 16 <= size) {
                // The value's image: its type, then its data at byte 8.
                VARTYPE vt = 0;
                std::memcpy(&vt, bytes + item.dwValueOffset, sizeof vt);
                const BYTE* data = bytes + item.dwValueOffset + 8;
                if (vt == VT_I2) {
                    SHORT x;
                    std::memcpy(&x, data, sizeof x);
                    value = x;
                } else if (vt == VT_R8) {
                    std::memcpy(&value, data, sizeof value);
                }
            }
            stream.items.push_back({item.hClient, value, item.wQuality, FileTimeBits(item.ftTimeStampItem)});
        }
        GlobalUnlock(medium->hGlobal);
        std::lock_guard lock(m_mutex);
        m_streams.push_back(std::move(stream));
        m_changed.notify_all();
    }
    void OnViewChange(DWORD, LONG) noexcept override {}
    void OnRename(IMoniker*) noexcept override {}
    void OnSave() noexcept override {}
    void OnClose() noexcept override {}

    // The predicate sees the whole history of streams under the mutex, so it can count across
    // updates. It must only look at what it is given and not call this sink again.
    bool WaitFor(const std::function<bool(const std::vector<Stream>&)>& done, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return done(m_streams); });
    }
    std::vector<Stream> Streams()
    {
        std::lock_guard lock(m_mutex);
        return m_streams;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Stream> m_streams;
};

// Counts how many different values one item has had over all the streams. A resent value is not
// counted again, so reaching 3 proves that the ramp moved between updates.
size_t DistinctValues(const std::vector<StreamSink::Stream>& streams, OPCHANDLE client)
{
    std::vector<double> seen;
    for (const auto& stream : streams)
        for (const auto& item : stream.items)
            if (item.client == client && std::find(seen.begin(), seen.end(), item.value) == seen.end())
                seen.push_back(item.value);
    return seen.size();
}

} // namespace

TEST_F(ConfiguredServerTest, DataAccess10StreamsReachAnAdviseSinkInAnotherProcess)
{
    // Registered numbers differ between the processes: this one takes another first.
    ASSERT_NE(RegisterClipboardFormatW(u"rpc test: a format of this process only"), 0u);
    // Having taken a number first for another name, this process is likely to have a different
    // number for this format than the server has. The checks below then pass only if the format
    // travels by its name and is registered again on arrival.
    const CLIPFORMAT withTime = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(OPCSTMFORMATDATATIME));
    ASSERT_NE(withTime, 0);

    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    OPCHANDLE group = 0;
    DWORD revised = 0;
    zrl::ComPtr<IOPCItemMgt> items;
    ASSERT_EQ(server->AddGroup(u"stream", TRUE, 100, 33, nullptr, nullptr, 0x409, &group, &revised, IID_IOPCItemMgt,
                               reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress())),
              S_OK);
    OPCITEMDEF defs[2]{};
    defs[0].szAccessPath = const_cast<LPWSTR>(u"");
    defs[0].szItemID = const_cast<LPWSTR>(u"Device.Manual");
    defs[0].bActive = TRUE;
    defs[0].hClient = 1;
    defs[1] = defs[0];
    defs[1].szItemID = const_cast<LPWSTR>(u"Device.Ramp");
    defs[1].hClient = 2;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(items->AddItems(2, defs, &results, &errors), S_OK);
    // The temporary takes the results over together with their count and is gone at the end of the
    // statement. Nothing else frees them, so no result may be used after this line.
    zrl::TaskMemArray<OPCITEMRESULT>().adopt(results, 2);
    CoTaskMemFree(errors);

    zrl::ComPtr<IDataObject> data;
    ASSERT_EQ(items->QueryInterface(IID_IDataObject, data.ReleaseAndGetVoidAddress()), S_OK);
    // The index -1 asks for all of the data, and the storage kind is a block of global memory. The
    // same description serves for the advise and for fetching the data later.
    FORMATETC format{withTime, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    EXPECT_EQ(data->QueryGetData(nullptr), E_INVALIDARG); // null stays null across

    zrl::ComPtr<zrl::ComObject<StreamSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    DWORD connection = 0;
    ASSERT_EQ(data->DAdvise(&format, 0, sink.Get(), &connection), S_OK);

    // Subscription updates arrive as streams in this process's own format number.
    EXPECT_TRUE(sink->WaitFor([](const auto& streams) { return DistinctValues(streams, 2) >= 3; }, 20s));
    // The streams are checked as a copy, since further updates keep arriving while the loop runs.
    // Client handle 1 is the manual item, which stays at 42 because nothing is written to it in
    // this test.
    for (const StreamSink::Stream& stream : sink->Streams()) {
        EXPECT_EQ(stream.format, withTime);
        EXPECT_EQ(stream.group, 33u);
        for (const StreamSink::Item& item : stream.items) {
            EXPECT_TRUE(item.client == 1 || item.client == 2);
            EXPECT_GT(item.time, 116444736000000000u);
            if (item.client == 1) {
                EXPECT_EQ(item.value, 42);
            }
        }
    }

    // A 1.0 refresh answers on the same advise, with its transaction.
    zrl::ComPtr<IOPCAsyncIO> async;
    ASSERT_EQ(items->QueryInterface(IID_IOPCAsyncIO, async.ReleaseAndGetVoidAddress()), S_OK);
    DWORD transaction = 0;
    // The connection number from DAdvise tells the server which sink to answer. The transaction is
    // non-zero, and the wait looks for it in particular, since ordinary updates keep coming on the
    // same sink.
    ASSERT_EQ(async->Refresh(connection, OPC_DS_CACHE, &transaction), S_OK);
    EXPECT_NE(transaction, 0u);
    EXPECT_TRUE(sink->WaitFor(
        [&](const auto& streams) {
            return std::any_of(streams.begin(), streams.end(),
                               [&](const auto& s) { return s.transaction == transaction; });
        },
        20s));

    // The whole group by value, as the last update left it.
    STGMEDIUM medium{};
    ASSERT_EQ(data->GetData(&format, &medium), S_OK);
    ASSERT_EQ(medium.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
    // With no releasing object named, ReleaseStgMedium frees the memory block itself. The block is
    // thus a local copy that does not depend on the server.
    EXPECT_EQ(medium.pUnkForRelease, nullptr);
    ASSERT_GE(GlobalSize(medium.hGlobal), sizeof(OPCGROUPHEADER));
    OPCGROUPHEADER header{};
    std::memcpy(&header, GlobalLock(medium.hGlobal), sizeof header);
    GlobalUnlock(medium.hGlobal);
    EXPECT_EQ(header.dwItemCount, 2u);
    EXPECT_EQ(header.hClientGroup, 33u);
    // The stream states its own length, and the block has exactly that size after the transfer. A
    // block rounded up on the way would fail here.
    EXPECT_EQ(header.dwSize, GlobalSize(medium.hGlobal));
    ReleaseStgMedium(&medium);

    // The advise as the server keeps it: the format by name, the sink as this process's own.
    zrl::ComPtr<IEnumSTATDATA> advises;
    ASSERT_EQ(data->EnumDAdvise(&advises), S_OK);
    STATDATA advise[2]{};
    ULONG fetched = 0;
    EXPECT_EQ(advises->Next(2, advise, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(advise[0].formatetc.cfFormat, withTime);
    EXPECT_EQ(advise[0].formatetc.tymed, static_cast<DWORD>(TYMED_HGLOBAL));
    EXPECT_EQ(advise[0].dwConnection, connection);
    // The server holds only a proxy of this sink, and the enumeration turns it back into the
    // original pointer. The entry carries a reference of its own, which is released separately.
    EXPECT_EQ(advise[0].pAdvSink, static_cast<IAdviseSink*>(sink.Get()));
    if (advise[0].pAdvSink != nullptr)
        advise[0].pAdvSink->Release();
    zrl::FreeFormatEtc(&advise[0].formatetc);

    EXPECT_EQ(data->DUnadvise(connection), S_OK);
    // The second attempt proves that the first one really removed the connection, and that this
    // failure code comes back unchanged.
    EXPECT_EQ(data->DUnadvise(connection), OLE_E_NOCONNECTION);
}

TEST_F(ConfiguredServerTest, BrowseContinuesAndReturnsPropertiesAcrossProcesses)
{
    HRESULT hr = E_FAIL;
    zrl::ComPtr<IOPCBrowse> browse = Activate<IOPCBrowse>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);

    // One element a call: the continuation point carries the rest.
    LPWSTR point = nullptr;
    std::vector<std::u16string> names;
    DWORD wanted[] = {1};
    // Two calls are expected, one for each item. The limit of four keeps a server that always
    // promises more from holding the test for ever; the list of names would then show the surplus.
    for (int call = 0; call < 4; ++call) {
        BOOL more = FALSE;
        DWORD count = 0;
        OPCBROWSEELEMENT* elements = nullptr;
        // The call asks for one element, items only, without filters on name or vendor. It does
        // not want all properties, but the values of the one listed in wanted. The continuation
        // point goes in and out: null at first, and afterwards what the server left there.
        hr = browse->Browse(const_cast<LPWSTR>(u"Device"), &point, 1, OPC_BROWSE_FILTER_ITEMS, const_cast<LPWSTR>(u""),
                            const_cast<LPWSTR>(u""), FALSE, TRUE, 1, wanted, &more, &count, &elements);
        ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
        zrl::TaskMemArray<OPCBROWSEELEMENT> owned;
        owned.adopt(elements, count);
        ASSERT_EQ(count, 1u);
        names.emplace_back(owned[0].szName);
        EXPECT_EQ(owned[0].dwFlagValue, OPC_BROWSE_ISITEM);
        ASSERT_EQ(owned[0].ItemProperties.dwNumProperties, 1u);
        const OPCITEMPROPERTY& type = owned[0].ItemProperties.pItemProperties[0];
        EXPECT_EQ(type.dwPropertyID, 1u);
        EXPECT_EQ(type.hrErrorID, S_OK);
        EXPECT_EQ(type.vValue.vt, VT_I2);
        if (!more)
            break;
        // If more elements remain, the point must be set. A null one would start the browse again
        // from the beginning and deliver the first item twice.
        ASSERT_NE(point, nullptr);
    }
    CoTaskMemFree(point);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Manual", u"Ramp"}));

    // Properties of several items at once, one of them unknown: a partial answer.
    LPWSTR ids[] = {const_cast<LPWSTR>(u"Device.Ramp"), const_cast<LPWSTR>(u"no.such.item")};
    OPCITEMPROPERTIES* properties = nullptr;
    hr = browse->GetProperties(2, ids, TRUE, 1, wanted, &properties);
    // The outer result only says that something is missing. Each item has an error of its own, and
    // the known item's properties stay usable beside the unknown one's failure.
    EXPECT_EQ(hr, S_FALSE);
    ASSERT_NE(properties, nullptr);
    zrl::TaskMemArray<OPCITEMPROPERTIES> owned;
    owned.adopt(properties, 2);
    EXPECT_EQ(owned[0].hrErrorID, S_OK);
    ASSERT_EQ(owned[0].dwNumProperties, 1u);
    EXPECT_EQ(owned[0].pItemProperties[0].vValue.vt, VT_I2);
    EXPECT_EQ(owned[0].pItemProperties[0].vValue.iVal, VT_I2); // the canonical type of the ramp
    EXPECT_TRUE(FAILED(owned[1].hrErrorID));
}
