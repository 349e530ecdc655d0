// The DA server object's IPersistFile, forwarded to the configuration store, and its part in the
// shutdown: the notice to the clients' IOPCShutdown sinks and the disconnection of its groups.
#include "RuntimeLIB/framework/OPCStrings.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "platform/com/activation.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace datest {
namespace {

// Builds the address space on the first load only: a later load of the same store finds it there.
class ReloadStore : public TestStore
{
protected:
    HRESULT LoadNameSpace(IOPCNameSpaceInternal* nameSpace, DWORD kind, const std::u16string& name) override
    {
        if (built)
            return S_OK;
        // Set before the base class builds anything, so the build is tried once per store even if
        // it fails. Building a second time would add the same branches and tags to a namespace
        // that already holds them.
        built = true;
        return TestStore::LoadNameSpace(nameSpace, kind, name);
    }
    // Belongs to the store object and not to the process, so a new store in the next test builds
    // its address space again.
    bool built = false;
};

class PersistComponent : public TestComponent
{
public:
    HRESULT CreateConfiguration(IOPCConfiguration** store) override
    {
        // Creates a ReloadStore instead of the usual store, which is what lets the tests below
        // call Load repeatedly on one server.
        return zrl::CreateComInstance<ReloadStore>(nullptr, IOPCConfiguration::kIID, reinterpret_cast<void**>(store));
    }
};

class PersistHost : public TestHost
{
public:
    HRESULT CreateComponent(DWORD, IOPCServerComponent** component) override
    {
        ++created;
        return zrl::CreateComInstance<PersistComponent>(nullptr, IOPCServerComponent::kIID,
                                                        reinterpret_cast<void**>(component));
    }
};

// A client's IOPCShutdown sink. With `probe` set, it checks from another thread that the server
// object's locks are free while it is being called.
class ShutdownSink : public zrl::ComObjectRoot, public IOPCShutdown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ShutdownSink)
    ZRL_INTERFACE_ENTRY(IOPCShutdown)
    ZRL_END_INTERFACE_MAP()

    HRESULT ShutdownRequest(LPCWSTR reason) override
    {
        // A null reason is recorded as "(null)", so the tests can tell it from the empty string
        // that a sink receives when ShutdownClients is given null.
        reasons.push_back(reason != nullptr ? reason : u"(null)");
        if (probe) {
            IOPCServer* server = probe;
            // A second thread is needed because a lock held by the calling thread might let that
            // same thread in again. The server pointer is copied to a local first, so the lambda
            // does not reach into the sink from the other thread.
            auto other = std::async(std::launch::async, [server] {
                LONG bias = 0;
                OPCHANDLE handle = 0;
                DWORD revised = 0;
                zrl::ComPtr<IUnknown> group;
                server->AddGroup(u"probe", FALSE, 100, 0, &bias, nullptr, 0, &handle, &revised, IOPCItemMgt::kIID,
                                 &group);
                zrl::ComPtr<IOPCBrowseServerAddressSpace> browse;
                server->QueryInterface(IOPCBrowseServerAddressSpace::kIID, reinterpret_cast<void**>(&browse));
                // Together the calls cover adding a group, moving the browse position and removing
                // a group, so a lock held around any of these would keep the thread from
                // finishing.
                browse->ChangeBrowsePosition(OPC_BROWSE_TO, u"");
                // The probe gives up its own reference first, since RemoveGroup is called without
                // force.
                group.Release();
                return server->RemoveGroup(handle, FALSE);
            });
            // The time limit turns a blocked probe into a false flag for the test to check. A
            // future from std::async waits for its thread on destruction, so the probe has ended
            // before the sink returns.
            probeFinished = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        }
        return result;
    }

    std::vector<std::u16string> reasons;
    // What the sink answers to the server. A test sets a failure here to see whether the remaining
    // sinks are still called.
    HRESULT result = S_OK;
    // Holds no reference, so the server and a sink it is advised of do not keep each other alive.
    // The test must keep the server alive while this is set.
    IOPCServer* probe = nullptr;
    bool probeFinished = false;
};

class ServerPersistTest : public DAStackTest
{
protected:
    void SetUp() override
    {
        DAStackTest::SetUp();
        host.reset();
        host = std::make_unique<PersistHost>();
    }
    void TearDown() override
    {
        // Comes first because a hook may capture a test's local variables by reference. If a fatal
        // check ends the test early, the hook is still installed here, and releasing the server
        // must not call it.
        zrl::SetDisconnectHook(nullptr);
        persist.Release();
        server.Release();
        DAStackTest::TearDown();
    }

    void Connect()
    {
        server = NewClient();
        ASSERT_TRUE(server);
        ASSERT_EQ(server.As(persist), S_OK);
    }

    HRESULT CurFile(std::u16string* name)
    {
        LPOLESTR text = nullptr;
        const HRESULT hr = persist->GetCurFile(&text);
        *name = Take(text);
        return hr;
    }

    static std::u16string Wide(const std::filesystem::path& path) { return AnsiToWString(path.string()); }

    // Creates a sink and registers it at the server's IOPCShutdown connection point. The returned
    // pointer lets the test set the sink's behaviour and read its reasons, and the cookie is what
    // Unadvise needs to end the registration.
    zrl::ComPtr<zrl::ComObject<ShutdownSink>> Advise(DWORD* cookie)
    {
        zrl::ComPtr<zrl::ComObject<ShutdownSink>> sink;
        EXPECT_EQ(zrl::CreateObject(sink), S_OK);
        zrl::ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(server.As(container), S_OK);
        zrl::ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::kIID, &point), S_OK);
        EXPECT_EQ(point->Advise(static_cast<IOPCShutdown*>(sink.Get()), cookie), S_OK);
        return sink;
    }

    zrl::ComPtr<IOPCServer> server;
    zrl::ComPtr<IPersistFile> persist;
};

TEST_F(ServerPersistTest, PersistFileAnswersWhatTheStoreAnswers)
{
    Connect();
    CLSID clsid{};
    EXPECT_EQ(persist->GetClassID(&clsid), E_NOTIMPL);
    EXPECT_EQ(persist->IsDirty(), S_FALSE);
    EXPECT_EQ(persist->Save(u"x.mdb", TRUE), E_NOTIMPL);
    EXPECT_EQ(persist->SaveCompleted(u"x.mdb"), S_OK);
    // The configuration came from the registry's file name.
    std::u16string name;
    EXPECT_EQ(CurFile(&name), S_OK);
    EXPECT_EQ(name, Wide(database.Path()));

    // A file that is no configuration database is not loaded, but remembered.
    const std::filesystem::path text = database.Dir() / "notes.txt";
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before Load opens the file.
    std::ofstream(text) << "not a database";
    // S_FALSE is still a success code, so the result alone does not look like a failure. The
    // current file name changes all the same, which the next check shows.
    EXPECT_EQ(persist->Load(Wide(text).c_str(), 0), S_FALSE);
    EXPECT_EQ(CurFile(&name), S_OK);
    EXPECT_EQ(name, Wide(text));

    EXPECT_EQ(persist->Load(Wide(database.Path()).c_str(), 0), S_OK);
    EXPECT_EQ(CurFile(&name), S_OK);
    EXPECT_EQ(name, Wide(database.Path()));
    EXPECT_EQ(persist->GetCurFile(nullptr), E_POINTER);

    // Each pair is a counter's index and its expected count. Load was called twice and GetCurFile
    // four times, three of them through CurFile and one with the null pointer, so refused calls
    // are counted too.
    const DWORD counts[][2] = {{18, 1}, {19, 1}, {20, 2}, {21, 1}, {22, 1}, {23, 4}};
    for (const auto& [index, count] : counts)
        EXPECT_EQ(Counter(index), count) << index;
    EXPECT_TRUE(Traces().Has(u"Leaving IPersistFile::Load", kTraceLevelSuccess));
}

TEST_F(ServerPersistTest, ADataLinkConfigurationHasNoCurrentFileUntilALoad)
{
    const std::filesystem::path udl = database.Dir() / "config.udl";
    // Data Source carries the bare file name without a directory, so the connection depends on how
    // a relative name is resolved. Binary mode keeps the line ends as the \r\n written here.
    std::ofstream(udl, std::ios::binary) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                                         << "Provider=ZRL.SQLite.1;Data Source=" << database.Path().filename().string()
                                         << ";Mode=ReadWrite\r\n";
    // Has to be in place before Connect, because the server picks up its configuration while it is
    // being created.
    comptest::SetString(u"DataLinkFile", Wide(udl), u"Configuration");
    Connect();
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    // Proves that the database was reached through the link file. Without this check, the missing
    // file name below could just as well mean that no configuration was loaded.
    EXPECT_NE(status->dwServerState, OPC_STATUS_NOCONFIG);
    CoTaskMemFree(status->szVendorInfo);
    CoTaskMemFree(status);

    std::u16string name;
    // S_FALSE is how GetCurFile says there is no current file, and the text is then a default file
    // name pattern. After a direct Load the same call returns S_OK with the path.
    EXPECT_EQ(CurFile(&name), S_FALSE);
    EXPECT_EQ(name, u"*.mdb");
    EXPECT_EQ(persist->Load(Wide(database.Path()).c_str(), 0), S_OK);
    EXPECT_EQ(CurFile(&name), S_OK);
    EXPECT_EQ(name, Wide(database.Path()));
}

TEST_F(ServerPersistTest, ShutdownNoticeReachesEveryAdvisedSinkWithNoServerLockHeld)
{
    Connect();
    zrl::ComPtr<IOPCInternalServer> internal;
    ASSERT_EQ(server.As(internal), S_OK);
    // Nobody to tell.
    EXPECT_EQ(internal->ShutdownClients(u"Service being stopped"), S_OK);
    EXPECT_EQ(Counter(33), 0u);

    DWORD first = 0, second = 0;
    auto failing = Advise(&first);
    // One sink fails and the other succeeds. The result is S_FALSE, and both lists hold the
    // reason, so a failing client does not keep the notice from the others.
    failing->result = E_FAIL;
    auto listening = Advise(&second);
    listening->probe = server.Get();
    EXPECT_EQ(internal->ShutdownClients(u"Service being stopped"), S_FALSE);
    EXPECT_EQ(failing->reasons, std::vector<std::u16string>{u"Service being stopped"});
    EXPECT_EQ(listening->reasons, std::vector<std::u16string>{u"Service being stopped"});
    EXPECT_TRUE(listening->probeFinished);
    EXPECT_EQ(Counter(33), 2u);
    EXPECT_EQ(Traces().Count(u"Calling IOPCShutdown::ShutdownRequest"), 2u);

    // An unadvised sink hears nothing more.
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCShutdown::kIID, &point), S_OK);
    ASSERT_EQ(point->Unadvise(first), S_OK);
    // The probe has served its purpose, and clearing it lets the last notice run without another
    // thread.
    listening->probe = nullptr;
    // The null reason reaches the remaining sink as an empty string, not as a null pointer, and a
    // single successful sink gives S_OK. The unadvised sink still has its one reason.
    EXPECT_EQ(internal->ShutdownClients(nullptr), S_OK);
    EXPECT_EQ(failing->reasons.size(), 1u);
    EXPECT_EQ(listening->reasons, (std::vector<std::u16string>{u"Service being stopped", u""}));
}

TEST_F(ServerPersistTest, ServiceStopNotifiesThenDisconnectsGroupsAndServers)
{
    Connect();
    std::mutex lock;
    std::vector<IUnknown*> disconnected;
    // Replaces the real disconnection with a recorder of the objects passed to it. The mutex
    // guards the list in case the calls come from another thread, and the cut lambda below takes
    // the same lock to read it.
    zrl::SetDisconnectHook([&](IUnknown* object) {
        std::lock_guard<std::mutex> guard(lock);
        disconnected.push_back(object);
        return S_OK;
    });
    DWORD cookie = 0;
    auto sink = Advise(&cookie);
    AddedGroup a = AddGroup(server.Get(), u"a");
    AddedGroup b = AddGroup(server.Get(), u"b");
    ASSERT_EQ(a.hr, S_OK);
    ASSERT_EQ(b.hr, S_OK);
    ASSERT_EQ(GroupCount(server.Get()), 2u);
    // Stored as a baseline, so that the check after the shutdown sees the two removals of groups a
    // and b and nothing from before.
    const DWORD removals = Counter(4);
    // Asked now: a removed group refuses QueryInterface.
    zrl::ComPtr<IOPCInternalGroup> groupA = Internal(a.items.Get());
    zrl::ComPtr<IOPCInternalGroup> groupB = Internal(b.items.Get());

    zrl::ComPtr<IOPCServerComponent> component = Component();
    ASSERT_TRUE(component);
    // Sets the wait to zero before the shutdown starts, so the test is not held up by it.
    static_cast<COPCServerComponent*>(component.Get())->SetShutdownWait(0);
    EXPECT_EQ(component->ShutdownClients(u"Service being stopped"), S_OK);

    EXPECT_EQ(sink->reasons, std::vector<std::u16string>{u"Service being stopped"});
    EXPECT_EQ(GroupCount(server.Get()), 0u);
    EXPECT_EQ(Counter(4), removals + 2);
    // The clients' group proxies are cut, and so is the server object's.
    auto cut = [&](IUnknown* object) {
        std::lock_guard<std::mutex> guard(lock);
        // Compares bare interface pointers, so the object passed in has to be the same interface
        // that the server gave to the hook. That is why the internal group and server interfaces
        // are used here.
        return std::find(disconnected.begin(), disconnected.end(), object) != disconnected.end();
    };
    EXPECT_TRUE(cut(groupA.Get()));
    EXPECT_TRUE(cut(groupB.Get()));
    // S_OK here means yes, the group is removed. The object itself still exists, because the
    // test's pointers hold references to it.
    EXPECT_EQ(groupA->IsRemoved(), S_OK);
    zrl::ComPtr<IOPCInternalServer> internal;
    ASSERT_EQ(server.As(internal), S_OK);
    EXPECT_TRUE(cut(internal.Get()));
    // What the client still holds of a group refuses to work.
    OPCHANDLE handle = a.handle;
    HRESULT* errors = nullptr;
    // The client's pointer stays valid after the shutdown, but the group refuses the work with
    // E_FAIL. The server no longer knows the handle either, hence the different error from
    // RemoveGroup.
    EXPECT_EQ(a.items->RemoveItems(1, &handle, &errors), E_FAIL);
    EXPECT_EQ(server->RemoveGroup(a.handle, FALSE), OPC_E_INVALIDHANDLE);

    // Nothing left to disconnect: the walk has nothing to fail on.
    EXPECT_EQ(internal->DisconnectGroups(), S_OK);

    // A step that fails does not keep the group, nor stop the walk.
    zrl::SetDisconnectHook([](IUnknown*) { return E_FAIL; });
    ASSERT_EQ(AddGroup(server.Get(), u"c").hr, S_OK);
    ASSERT_EQ(AddGroup(server.Get(), u"d").hr, S_OK);
    // S_FALSE reports that a disconnection failed, and the group count of 0 shows that both groups
    // were removed regardless.
    EXPECT_EQ(internal->DisconnectGroups(), S_FALSE);
    EXPECT_EQ(GroupCount(server.Get()), 0u);
    zrl::SetDisconnectHook(nullptr);
}

} // namespace
} // namespace datest
