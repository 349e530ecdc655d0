/*
 * Tests the main module of the server program: finding the command line switch, registering and
 * unregistering, and running as a local server. The fixture points the registry and the service
 * directory at test locations, installs small registry scripts and attaches a RecordingHost, whose
 * call list shows which steps ran and in what order. Tests that need a running server first call
 * Main with -RegServer, because a run needs the application key, and then start Main on a second
 * thread. A run ends when the lock count falls to zero, on a stop code, or through a failure while
 * starting, and the tests wait for that with a time limit.
 */
#include "RuntimeLIB/framework/OPCServiceModule.h"

#include "RuntimeLIB/framework/OPCComponentHost.h"
#include "platform/com/activation.h"
#include "platform/com/comptr.h"
#include "platform/registry/registry.h"
#include "platform/registry/regkey.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using zrl::ServerSwitch;

// The rows fit a comparison, ignoring case, of the text behind the last "-" or "/" with the switch
// names. So "/opt/x-RegServer/vessora" yields "vessora" and no switch, "--RegServer" still
// matches, and a trailing blank spoils the match.
TEST(ServerSwitch, OnlyAWholeSwitchAtTheEndOfTheLineCounts)
{
    const struct
    {
        const char* line;
        ServerSwitch expected;
    } cases[] = {
        {"/usr/bin/vessora -RegServer", ServerSwitch::RegServer},
        {"/usr/bin/vessora /regserver", ServerSwitch::RegServer},
        {"/usr/bin/vessora -rEgSeRvEr", ServerSwitch::RegServer},
        {"/opt/zrl-opc/bin/vessora -UnregServer", ServerSwitch::UnregServer},
        {"/opt/a-b/c/vessora /SERVICE", ServerSwitch::Service},
        {"./vessora --RegServer", ServerSwitch::RegServer},
        {"/opt/x-RegServer/vessora", ServerSwitch::None},
        {"/usr/bin/vessora -RegServer ", ServerSwitch::None},
        {"/usr/bin/vessora -RegServer -Embedding", ServerSwitch::None},
        {"/usr/bin/vessora -RegServer /Automation", ServerSwitch::None},
        {"/usr/bin/vessora -RegServerX", ServerSwitch::None},
        {"/usr/bin/vessora RegServer", ServerSwitch::None},
        {"/usr/bin/vessora - RegServer", ServerSwitch::None},
        {"/usr/bin/vessora -Embedding", ServerSwitch::None},
        // The last token decides; an earlier switch is just text before it.
        {"/usr/bin/vessora -RegServer -Service", ServerSwitch::Service},
        {"/usr/bin/vessora", ServerSwitch::None},
        {"", ServerSwitch::None},
        {"-", ServerSwitch::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zrl::FindServerSwitch(c.line), c.expected) << '"' << c.line << '"';
}

// ---- Module fixture -----------------------------------------------------------------------------

constexpr GUID kTestAppId{0x1B0F2C11, 0x5A3D, 0x4C6E, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// This id and the application id above are spelled again as text in the scripts, the key paths and
// AppIdValue, so they have to be changed together.
constexpr CLSID kTestClassA{0x1B0F2C12, 0x5A3D, 0x4C6E, {0x9A, 0x01, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
// SetUp registers the script texts under these numbers. The module finds the first through
// m_scriptId and the second through the object map entry.
constexpr UINT kAppIdScript = 9103;
constexpr UINT kClassScript = 9100;

// NoRemove keeps the shared AppID key when the script is undone, so unregistering takes away only
// the key of this application.
constexpr const char* kAppIdScriptText = R"(
HKCR
{
    NoRemove AppID
    {
        {1B0F2C11-5A3D-4C6E-9A01-223344556677} = s 'Test Server'
    }
}
)";

// ForceRemove clears an existing class key before writing it again, so no old values survive a
// second registration.
constexpr const char* kClassScriptText = R"(
HKCR
{
    NoRemove CLSID
    {
        ForceRemove {1B0F2C12-5A3D-4C6E-9A01-223344556677} = s 'TestClassA'
        {
            LocalServer32 = s '%MODULE%'
        }
    }
}
)";

// Registers some other application id.
constexpr UINT kOtherAppIdScript = 9104;
// The script itself runs without error but writes a different id, so the key for kTestAppId is
// still missing when the module goes on to open it.
constexpr const char* kOtherAppIdScriptText = R"(
HKCR
{
    NoRemove AppID
    {
        {1B0F2C19-5A3D-4C6E-9A01-223344556677} = s 'Other Server'
    }
}
)";

constexpr const char16_t* kAppIdKey = u"AppID\\{1B0F2C11-5A3D-4C6E-9A01-223344556677}";
constexpr const char16_t* kClassKey = u"CLSID\\{1B0F2C12-5A3D-4C6E-9A01-223344556677}";

// Refuses to create anything, which is enough here: the tests ask for the class object but never
// for an instance. The out pointer is cleared, as COM expects of a failing call.
HRESULT NoInstance(IUnknown*, REFIID, void** ppv)
{
    *ppv = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}

// The script number in the entry is what makes -RegServer write the CLSID key; the broken map
// below has 0 there.
constexpr std::array<zrl::ObjectMapEntry, 1> kObjectMap{{{&kTestClassA, &NoInstance, kClassScript, nullptr, nullptr}}};
// The second entry cannot be registered as a class object.
constexpr std::array<zrl::ObjectMapEntry, 2> kBrokenObjectMap{{
    {&kTestClassA, &NoInstance, 0, nullptr, nullptr},
    {nullptr, &NoInstance, 0, nullptr, nullptr},
}};

// Records the hooks the module calls.
class RecordingHost : public COPCComponentHost
{
public:
    // The call is recorded before started_ is set, so once WaitStarted returns, the entry is
    // already in the list. Record locks mutex_ itself, and the mutex is not recursive, so the flag
    // gets a lock of its own afterwards.
    HRESULT Start(BOOL service) override
    {
        Record(service ? "Start(service)" : "Start(local)");
        {
            std::lock_guard lock(mutex_);
            started_ = true;
        }
        startedChanged_.notify_all();
        return startResult;
    }
    HRESULT Stop() override { return Record("Stop"); }
    HRESULT RegisterComponents() override { return Record("RegisterComponents"); }
    HRESULT UnregisterComponents() override { return Record("UnregisterComponents"); }
    HRESULT OnServiceControl(DWORD code) override { return Record("OnServiceControl(" + std::to_string(code) + ")"); }
    HRESULT OnServiceStarted(DWORD) override { return Record("OnServiceStarted"); }

    // Waits up to ten seconds. The predicate covers a Start that came before the wait as well as
    // spurious wakeups. Nothing resets started_, so one host can signal only one run.
    bool WaitStarted()
    {
        std::unique_lock lock(mutex_);
        return startedChanged_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
    }
    // Hands out a copy made under the lock, because the module's thread may still be appending.
    std::vector<std::string> Calls()
    {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Read on the module's thread without the lock, so a test has to set it before it starts the
    // run.
    HRESULT startResult = S_OK;

private:
    // Returns S_OK so that the hooks can pass it straight on; Start ignores it and answers
    // startResult instead.
    HRESULT Record(std::string call)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        return S_OK;
    }

    std::mutex mutex_;
    std::condition_variable startedChanged_;
    bool started_ = false;
    std::vector<std::string> calls_;
};

class ServiceModuleTest : public ::testing::Test
{
protected:
    // Keeps service installation inside the test's own directory through ZRL_SERVICE_DIR.
    // NOTIFY_SOCKET and INVOCATION_ID are variables that systemd gives its services; they are
    // cleared so that a test run started from a unit does not hand them on to the module.
    void SetUp() override
    {
        serviceDir_ = registry_.Path() / "services";
        fs::create_directories(serviceDir_);
        ::setenv("ZRL_SERVICE_DIR", serviceDir_.c_str(), 1);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("INVOCATION_ID");
        // Done for each test, since a test may replace the text under the same number, as
        // RegistrationReportsItsFirstFailure does with the class script.
        zrl::RegisterResource(zrl::kRegistryResource, kAppIdScript, kAppIdScriptText);
        zrl::RegisterResource(zrl::kRegistryResource, kClassScript, kClassScriptText);
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    }
    void TearDown() override
    {
        CoUninitialize();
        ::unsetenv("ZRL_SERVICE_DIR");
    }

    // Fills in by hand what ServerMain takes as arguments, so tests that call Main directly need
    // this first. The ASSERT leaves only this function when it fails, not the calling test.
    void Init(std::span<const zrl::ObjectMapEntry> map = kObjectMap)
    {
        ASSERT_EQ(module_.Init(map, nullptr, nullptr), S_OK);
        module_.m_pAppId = &kTestAppId;
        module_.m_scriptId = kAppIdScript;
        module_.m_pCategories = g_OPCServerCategories;
        // This name reappears in the expected results: as the LocalService value, as the prefix of
        // the error message and, in another spelling, as the unit file name.
        std::strcpy(module_.m_szServiceName, "Test Server");
        module_.SetHost(&host_);
    }

    static bool KeyExists(const char16_t* path)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }

    // Gives nullopt for a missing key, a missing value, a type other than REG_SZ, and a value that
    // does not fit into the buffer.
    static std::optional<std::string> AppIdValue(const char* name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID\\{1B0F2C11-5A3D-4C6E-9A01-223344556677}", 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return std::nullopt;
        char buffer[256];
        DWORD size = sizeof buffer;
        DWORD type = 0;
        const LONG error = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
        // Closed before the result is looked at, so the early return below does not leak the key.
        RegCloseKey(key);
        if (error != ERROR_SUCCESS || type != REG_SZ)
            return std::nullopt;
        return std::string(buffer);
    }

    // The service name "Test Server" becomes "test-server" in the file name: lower case, with a
    // dash for the blank.
    bool UnitExists() const { return fs::exists(serviceDir_ / "test-server.service"); }

    // Asks COM for the class factory just as a client would, so it sees what is published at this
    // moment; the ComPtr lets the factory go on return.
    static bool ClassObjectRegistered()
    {
        zrl::ComPtr<IClassFactory> factory;
        return CoGetClassObject(kTestClassA, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory,
                                factory.ReleaseAndGetVoidAddress()) == S_OK;
    }

    // Runs the module without a switch on a thread of its own.
    std::future<int> StartRun()
    {
        // The async policy is needed because Main blocks until the server ends; a deferred call
        // would not begin before get(), and WaitStarted would time out. The future's destructor
        // waits for Main too, so a test has to bring the run to its end.
        return std::async(std::launch::async, [this] { return module_.Main("/usr/bin/vessora"); });
    }

    // Declared first, so the test registry is in place before the module is constructed and is
    // still there when the module is destroyed.
    zrl::test::ScopedRegistryRoot registry_;
    fs::path serviceDir_;
    // Declared before module_, which is given a pointer to it, so the host is destroyed after the
    // module.
    RecordingHost host_;
    COPCServiceModule module_;
};

TEST_F(ServiceModuleTest, RegistrationSwitchesWriteAndRemoveTheServiceEntry)
{
    Init();
    // The path contains a dash of its own, which must not be taken for the start of the switch.
    EXPECT_EQ(module_.Main("/opt/a-b/vessora /RegServer"), 0);
    EXPECT_TRUE(KeyExists(kAppIdKey));
    EXPECT_TRUE(KeyExists(kClassKey));
    // Neither script writes this key; it comes from the module's handling of categories.
    EXPECT_TRUE(KeyExists(u"Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}"));
    EXPECT_EQ(AppIdValue("LocalService"), std::nullopt);
    EXPECT_FALSE(UnitExists());

    EXPECT_EQ(module_.Main("/opt/a-b/vessora -service"), 0);
    EXPECT_EQ(AppIdValue("LocalService"), "Test Server");
    EXPECT_EQ(AppIdValue("ServiceParameters"), "-Service");
    EXPECT_TRUE(UnitExists());
    EXPECT_TRUE(module_.IsInstalled());

    // Only "LocalService" marks the service registration; "ServiceParameters" stays behind.
    EXPECT_EQ(module_.Main("/opt/a-b/vessora -RegServer"), 0);
    EXPECT_EQ(AppIdValue("LocalService"), std::nullopt);
    EXPECT_EQ(AppIdValue("ServiceParameters"), "-Service");
    EXPECT_FALSE(UnitExists());

    // Registers as a service again so that -UnregServer has a unit file to remove along with the
    // keys.
    EXPECT_EQ(module_.Main("/opt/a-b/vessora -Service"), 0);
    EXPECT_EQ(module_.Main("/opt/a-b/vessora -UnregServer"), 0);
    EXPECT_FALSE(KeyExists(kAppIdKey));
    EXPECT_FALSE(KeyExists(kClassKey));
    EXPECT_FALSE(UnitExists());

    // Four registrations, two with each switch, and one removal: both kinds of registration call
    // the same host hook.
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"RegisterComponents", "RegisterComponents", "RegisterComponents",
                                                       "RegisterComponents", "UnregisterComponents"}));
}

TEST_F(ServiceModuleTest, RegistrationReportsItsFirstFailure)
{
    Init();
    // An application-id script that leaves no key to open: the Win32 error, nothing registered
    // after it, and the components still registered.
    zrl::RegisterResource(zrl::kRegistryResource, kOtherAppIdScript, kOtherAppIdScriptText);
    module_.m_scriptId = kOtherAppIdScript;
    for (const char* line : {"vessora -RegServer", "vessora -Service"}) {
        EXPECT_EQ(module_.Main(line), ERROR_FILE_NOT_FOUND) << line;
        EXPECT_FALSE(KeyExists(kClassKey)) << line;
        EXPECT_EQ(host_.Calls().back(), "RegisterComponents") << line;
    }
    module_.m_scriptId = kAppIdScript;

    // A script that does not parse is a failure, not a step to skip.
    zrl::RegisterResource(zrl::kRegistryResource, kClassScript, "HKCR { broken");
    // The exit value is an HRESULT here but a plain Win32 code in the loop above, so only zero has
    // one meaning for every failure path tested here.
    EXPECT_EQ(module_.Main("vessora -RegServer"), DISP_E_EXCEPTION);
    zrl::RegisterResource(zrl::kRegistryResource, kClassScript, kClassScriptText);

    // No service manager to install into.
    ::setenv("ZRL_SERVICE_DIR", (serviceDir_ / "missing").c_str(), 1);
    // ZRL_SERVICE_DIR now names a directory that was never created, which the module reports as a
    // missing service database.
    testing::internal::CaptureStderr();
    EXPECT_EQ(module_.Main("vessora -Service"), HRESULT_FROM_WIN32(ERROR_DATABASE_DOES_NOT_EXIST));
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("Test Server: Couldn't open service manager"));
    ::setenv("ZRL_SERVICE_DIR", serviceDir_.c_str(), 1);

    // Unregistering from a damaged registry fails instead of answering success.
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    // Cuts the backing file down to a section header without its closing bracket, so it cannot be
    // parsed. The temporary stream is closed at the end of this statement, so the damaged file is
    // complete before Main reads it.
    std::ofstream(registry_.MachineFile(), std::ios::trunc) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\n";
    EXPECT_NE(module_.Main("vessora -UnregServer"), 0);
    EXPECT_NE(module_.Main("vessora -RegServer"), 0);
}

TEST_F(ServiceModuleTest, UnregisteredProgramExitsWithTheMissingKeyAndRunsNothing)
{
    // Through the main routine itself: the test program's own command line holds no switch.
    module_.SetHost(&host_);
    // The arguments supply what Init sets elsewhere. Nothing has been registered, so the
    // application key cannot be opened and the result is 2, the value of ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(
        ServerMain(nullptr, "", &module_, kObjectMap, kAppIdScript, &kTestAppId, 104, nullptr, g_OPCServerCategories),
        2);
    EXPECT_TRUE(host_.Calls().empty());
    EXPECT_FALSE(ClassObjectRegistered());
}

TEST_F(ServiceModuleTest, LocalServerRunsUntilTheLockCountFallsToZero)
{
    Init();
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    // Capturing begins before the run, because the module's thread prints its start message at a
    // moment the test does not control.
    testing::internal::CaptureStdout();
    std::future<int> run = StartRun();
    ASSERT_TRUE(host_.WaitStarted());
    EXPECT_TRUE(ClassObjectRegistered());
    EXPECT_FALSE(module_.IsService());

    // Plays a client that comes and goes. The count is zero before the Lock as well, and the
    // server keeps running then: it is the fall to zero that ends the run, not the value.
    zrl::GetModule().Lock();
    zrl::GetModule().Unlock();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\n");
    EXPECT_FALSE(ClassObjectRegistered());
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"RegisterComponents", "Start(local)", "Stop"}));
}

// A client of a server started for it may take a class object and let it go while the server
// still publishes its other classes: that server ends as after its last client.
TEST_F(ServiceModuleTest, AClientThatLetsGoWhileClassesAreStillPublishedEndsTheRun)
{
    Init();
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    // The hook locks and unlocks as soon as a class is published, so the count falls to zero while
    // the module is still starting up. The request to end must not get lost at that early point.
    zrl::SetClassPublishHook([](REFCLSID, bool published) -> HRESULT {
        if (published) {
            zrl::GetModule().Lock();
            zrl::GetModule().Unlock();
        }
        return S_OK;
    });
    testing::internal::CaptureStdout();
    std::future<int> run = StartRun();
    // Kept in a variable instead of asserted, because leaving the test here would skip the stop
    // request and the removal of the hook below.
    const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended)
        module_.Handler(SERVICE_CONTROL_STOP);
    run.wait();
    // Removed only after the run has ended, as the module's thread may call it until then. It is
    // not tied to the fixture and would otherwise carry over into later tests.
    zrl::SetClassPublishHook({});
    // The text is not of interest; the call ends the capture so that later output appears again.
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended) << "the server kept running after its client had gone";
    EXPECT_EQ(run.get(), 0);
    EXPECT_FALSE(ClassObjectRegistered());
}

TEST_F(ServiceModuleTest, HandlerPassesEveryCodeToTheHostAndQuitsOnStop)
{
    Init();
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    testing::internal::CaptureStdout();
    std::future<int> run = StartRun();
    ASSERT_TRUE(host_.WaitStarted());
    const SERVICE_STATUS before = module_.GetStatus();

    for (DWORD code : {0u, 2u, 3u, 4u, 5u, 6u})
        module_.Handler(code);
    // A wait of zero only asks whether the run has ended; timeout means that none of the six codes
    // stopped it.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(module_.GetStatus().dwCurrentState, before.dwCurrentState);

    module_.Handler(SERVICE_CONTROL_STOP);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), 0);
    // Two of the seven codes draw the complaint, yet the list below shows that the host receives
    // all seven.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Service started\nBad service request\nBad service request\n");
    // SERVICE_CONTROL_STOP has the value 1. The host is told of it before its Stop hook is called.
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{"RegisterComponents", "Start(local)", "OnServiceControl(0)",
                                        "OnServiceControl(2)", "OnServiceControl(3)", "OnServiceControl(4)",
                                        "OnServiceControl(5)", "OnServiceControl(6)", "OnServiceControl(1)", "Stop"}));
}

TEST_F(ServiceModuleTest, AClassObjectThatFailsToRegisterEndsTheRun)
{
    // Both entries have script number 0, so -RegServer still succeeds and the null class id
    // matters only once the run publishes its classes.
    Init(kBrokenObjectMap);
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    std::future<int> run = StartRun();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(run.get(), E_INVALIDARG);
    // The first entry is valid, so this also shows that nothing stays published when a later entry
    // fails.
    EXPECT_FALSE(ClassObjectRegistered());
    // No Start and no Stop: classes are published before the host is started, so WaitStarted would
    // only time out here.
    EXPECT_EQ(host_.Calls(), std::vector<std::string>{"RegisterComponents"});
}

TEST_F(ServiceModuleTest, AHostThatCannotStartEndsTheRunAtOnce)
{
    Init();
    ASSERT_EQ(module_.Main("vessora -RegServer"), 0);
    host_.startResult = E_OUTOFMEMORY;
    testing::internal::CaptureStdout();
    std::future<int> run = StartRun();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.get(), E_OUTOFMEMORY);
    EXPECT_FALSE(ClassObjectRegistered());
    // A host whose Start failed gets no Stop call, unlike one that started normally.
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{"RegisterComponents", "Start(local)"}));
}

} // namespace
