// The server program with several clients in other processes: what a client that dies, a sink
// that calls back into the server and a sink that blocks do to the server and to other clients;
// and a class served by a service, started by its start command.
#include "platform/com/alloc.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_ae.h"
#include "platform/opc/opc_common.h"
#include "platform/opc/opc_da.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/service_start.h"
#include "tests/platform/rpc/cross_process.h"
#include "tests/platform/rpc/data_change_sink.h"
#include "tests/platform/rpc/peer/test_class.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zrl::test {
namespace {

using namespace std::chrono_literals;

// A datagram socket in the place of the service manager's notification socket (NOTIFY_SOCKET),
// which every process the test starts inherits.
class NotifySocket
{
public:
    explicit NotifySocket(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~NotifySocket()
    {
        ::unsetenv("NOTIFY_SOCKET");
        ::close(fd_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // Waits for a notice that holds `what`, passing over others; false when none came in time.
    bool WaitFor(const std::string& what, std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fd{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char notice[512];
            const ssize_t got = ::recv(fd_, notice, sizeof notice, 0);
            if (got > 0 && std::string(notice, static_cast<size_t>(got)).find(what) != std::string::npos)
                return true;
        }
    }

private:
    int fd_ = -1;
};

// The subscriber's next line of its own; the server program it started says "Service started" there too.
std::string SubscriberLine(Child& subscriber, std::chrono::milliseconds timeout)
{
    std::string line;
    while ((line = subscriber.ReadLine(timeout)) == "Service started") {
    }
    return line;
}

} // namespace

// A client that dies holds nothing in the server afterwards: its server objects, groups, items,
// sinks and event subscription are released at once. The server program offers no client a count
// of other clients' groups (a server object's status counts only its own), so the test watches
// the module lock instead: the subscriber is the only client, and the program that activation
// started tells its service manager "STOPPING=1" as soon as its last object went. An event
// subscription, once released, lives on for its five seconds of grace by design.
TEST_F(ConfiguredServerTest, KilledClientsGroupsAndSubscriptionGoWithinOneSecond)
{
    struct Case
    {
        const char* what;
        bool events;
        const char* blockedGroups; // more groups whose sink never returns
        std::chrono::milliseconds within;
    };
    const Case cases[] = {
        {"groups and items", false, nullptr, 1s},
        {"groups, items and an event subscription", true, nullptr, 5s + 1s},
        // Past its share of the delivery workers most of these wait in line when it dies.
        {"groups whose sinks block", false, "30", 1s},
    };
    NotifySocket manager((registry_.Path() / "notify").string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{ZRL_PEER_PATH, c.blockedGroups != nullptr ? "blocked-subscriber" : "subscriber",
                                      Name(kServerDA), "Device.Ramp"};
        if (c.events)
            args.push_back(Name(kServerAE));
        if (c.blockedGroups != nullptr)
            args.push_back(c.blockedGroups);
        Child subscriber(args);
        ASSERT_EQ(SubscriberLine(subscriber, 30s), "holding");
        ASSERT_EQ(SubscriberLine(subscriber, 20s), "update"); // the subscription is delivering
        const pid_t server = ServerPid(kServerDA);
        ASSERT_GT(server, 0);
        EXPECT_TRUE(manager.WaitFor("READY=1", std::chrono::steady_clock::now() + 20s));

        subscriber.Kill();
        EXPECT_TRUE(manager.WaitFor("STOPPING=1", std::chrono::steady_clock::now() + c.within));
        if (!EndpointGone(kServerDA, 20s)) {
            ADD_FAILURE() << "the server program did not end";
            ::kill(server, SIGKILL);
        }
    }
}

namespace {

// Calls the server from inside each data change: the group's state and a read of the item.
class CallingSink : public ComObjectRoot, public DataChangeSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CallingSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    struct Call
    {
        HRESULT state = E_FAIL;
        OPCHANDLE stateHandle = 0;
        HRESULT read = E_FAIL;
        OPCHANDLE readHandle = 0;
        double value = -1;
    };

    // The group and the item's server handle; Use(nullptr, nullptr, 0) lets them go.
    void Use(IOPCGroupStateMgt* group, IOPCSyncIO* io, OPCHANDLE item)
    {
        std::lock_guard lock(m_mutex);
        m_group = group;
        m_io = io;
        m_item = item;
    }

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        ComPtr<IOPCGroupStateMgt> group;
        ComPtr<IOPCSyncIO> io;
        OPCHANDLE item = 0;
        {
            std::lock_guard lock(m_mutex);
            group = m_group;
            io = m_io;
            item = m_item;
        }
        if (!group || !io)
            return S_OK;
        Call call;
        DWORD rate = 0, lcid = 0;
        BOOL active = FALSE;
        LPWSTR name = nullptr;
        LONG bias = 0;
        FLOAT deadband = 0;
        OPCHANDLE server = 0;
        call.state = group->GetState(&rate, &active, &name, &bias, &deadband, &lcid, &call.stateHandle, &server);
        CoTaskMemFree(name);
        OPCITEMSTATE* states = nullptr;
        HRESULT* errors = nullptr;
        call.read = io->Read(OPC_DS_CACHE, 1, &item, &states, &errors);
        if (SUCCEEDED(call.read)) {
            call.readHandle = states[0].hClient;
            VARIANT number;
            VariantInit(&number);
            if (SUCCEEDED(VariantChangeType(&number, &states[0].vDataValue, 0, VT_R8)))
                call.value = number.dblVal;
            VariantClear(&states[0].vDataValue);
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
        }
        std::lock_guard lock(m_mutex);
        m_calls.push_back(call);
        m_changed.notify_all();
        return S_OK;
    }

    std::vector<Call> WaitFor(size_t calls, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= calls; });
        return m_calls;
    }

private:
    std::mutex m_mutex;
    ComPtr<IOPCGroupStateMgt> m_group; // guarded by m_mutex
    ComPtr<IOPCSyncIO> m_io;           // guarded by m_mutex
    OPCHANDLE m_item = 0;              // guarded by m_mutex
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Every data change waits inside the sink until the test lets them go; calls are counted, and
// the groups they came from noted.
class BlockingSink : public ComObjectRoot, public DataChangeSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(BlockingSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE group, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        if (m_released)
            m_groupsAfterRelease.insert(group);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        return S_OK;
    }

    // Waits until `groups` distinct groups have called since Unblock.
    bool WaitForGroupsAfterRelease(size_t groups, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_groupsAfterRelease.size() >= groups; });
    }

    bool WaitForCalls(size_t calls, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls >= calls; });
    }
    size_t Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void Unblock()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_calls = 0;
    bool m_released = false;
    std::set<OPCHANDLE> m_groupsAfterRelease;
};

// Lets a blocking sink go at the end of a scope, whatever way the test leaves it.
struct Unblocker
{
    BlockingSink* sink;
    ~Unblocker() { sink->Unblock(); }
};

// An active group of the ramp at 100 ms with a sink advised; released in reverse order.
struct RampGroup
{
    ComPtr<IOPCServer> server;
    ComPtr<IOPCItemMgt> items;
    ComPtr<IConnectionPoint> point;
    OPCHANDLE group = 0;
    OPCHANDLE ramp = 0;
    DWORD cookie = 0;

    // On a server object of its own, or on `shared`.
    void Add(OPCHANDLE clientHandle, IOPCServer* shared = nullptr)
    {
        HRESULT hr = E_FAIL;
        server = shared != nullptr ? ComPtr<IOPCServer>(shared) : Activate<IOPCServer>(kServerDA, hr);
        ASSERT_TRUE(server);
        DWORD revised = 0;
        ASSERT_EQ(server->AddGroup(shared != nullptr ? u"" : u"ramp", TRUE, 100, clientHandle, nullptr, nullptr, 0x409,
                                   &group, &revised, IID_IOPCItemMgt,
                                   reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress())),
                  S_OK);
        OPCITEMDEF def{};
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.szItemID = const_cast<LPWSTR>(u"Device.Ramp");
        def.bActive = TRUE;
        def.hClient = 7;
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(items->AddItems(1, &def, &results, &errors), S_OK);
        ramp = results[0].hServer;
        CoTaskMemFree(results[0].pBlob);
        CoTaskMemFree(results);
        CoTaskMemFree(errors);
    }
    void Advise(IUnknown* sink)
    {
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(items->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCDataCallback, &point), S_OK);
        ASSERT_EQ(point->Advise(sink, &cookie), S_OK);
    }
    ~RampGroup()
    {
        if (point) {
            EXPECT_EQ(point->Unadvise(cookie), S_OK);
        }
        point = nullptr;
        items = nullptr;
        // A data change still on its way may hold the group a moment longer (OPC_S_INUSE).
        if (server && group != 0) {
            EXPECT_TRUE(SUCCEEDED(server->RemoveGroup(group, FALSE)));
        }
    }
};

} // namespace

// The sink runs on a worker of this process and its calls reach a server that is still waiting
// for the sink's answer: each is answered, and the updates go on.
// A final Release comes back once the server's object is released, not merely once it was asked.
TEST_F(CrossProcessTest, AFinalReleaseReturnsOnceTheServerReleased)
{
    RegisterPeer();
    Child server({ZRL_PEER_PATH, "server"});
    ASSERT_EQ(server.ReadLine(20s), "ready");
    HRESULT hr = E_FAIL;
    ComPtr<IOPCCommon> kept = Activate<IOPCCommon>(kTestClsid, hr);
    ASSERT_EQ(hr, S_OK);
    for (int round = 0; round < 20; ++round) {
        ComPtr<IOPCCommon> object = Activate<IOPCCommon>(kTestClsid, hr);
        ASSERT_EQ(hr, S_OK);
        ComPtr<IOPCSyncIO> io;
        ASSERT_EQ(object->QueryInterface(IID_IOPCSyncIO, io.ReleaseAndGetVoidAddress()), S_OK);
        io = nullptr;
        object = nullptr;
        EXPECT_EQ(server.ReadLine(0ms), "released") << "round " << round;
    }
}

// The last Release of a remote group returns once the server let go of it, so the client's next
// call finds the group unheld; the server releases on a worker, where the next call could overtake.
TEST_F(ConfiguredServerTest, AReleasedGroupIsRemovedAtOnce)
{
    HRESULT hr = E_FAIL;
    ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    for (int round = 0; round < 50; ++round) {
        OPCHANDLE group = 0;
        DWORD revised = 0;
        ComPtr<IOPCItemMgt> items;
        ASSERT_EQ(server->AddGroup(u"", FALSE, 1000, 1, nullptr, nullptr, 0x409, &group, &revised, IID_IOPCItemMgt,
                                   reinterpret_cast<IUnknown**>(items.ReleaseAndGetVoidAddress())),
                  S_OK);
        ComPtr<IOPCGroupStateMgt> state;
        ComPtr<IOPCSyncIO> io;
        ASSERT_EQ(items->QueryInterface(IID_IOPCGroupStateMgt, state.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_EQ(items->QueryInterface(IID_IOPCSyncIO, io.ReleaseAndGetVoidAddress()), S_OK);
        io = nullptr;
        state = nullptr;
        items = nullptr;
        ASSERT_EQ(server->RemoveGroup(group, FALSE), S_OK) << "round " << round;
    }
}

TEST_F(ConfiguredServerTest, SinkCallsTheServerFromInsideItsCallback)
{
    RampGroup ramp;
    ASSERT_NO_FATAL_FAILURE(ramp.Add(11));
    ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(ramp.items->QueryInterface(IID_IOPCGroupStateMgt, state.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<IOPCSyncIO> io;
    ASSERT_EQ(ramp.items->QueryInterface(IID_IOPCSyncIO, io.ReleaseAndGetVoidAddress()), S_OK);
    ComPtr<ComObject<CallingSink>> sink;
    ASSERT_EQ(CreateObject(sink), S_OK);
    sink->Use(state.Get(), io.Get(), ramp.ramp);
    ASSERT_NO_FATAL_FAILURE(ramp.Advise(sink->GetUnknown()));

    const std::vector<CallingSink::Call> calls = sink->WaitFor(5, 30s);
    ASSERT_GE(calls.size(), 5u);
    std::vector<double> values;
    for (const CallingSink::Call& call : calls) {
        EXPECT_EQ(call.state, S_OK);
        EXPECT_EQ(call.stateHandle, 11u);
        EXPECT_EQ(call.read, S_OK);
        EXPECT_EQ(call.readHandle, 7u);
        if (std::find(values.begin(), values.end(), call.value) == values.end())
            values.push_back(call.value);
    }
    EXPECT_GE(values.size(), 2u); // the ramp moved between the calls

    sink->Use(nullptr, nullptr, 0);
}

// A sink that does not return holds up its own group's deliveries only: another client, in
// another process (a connection of its own), keeps receiving meanwhile; once it returns, its
// group delivers again.
TEST_F(ConfiguredServerTest, BlockedSinkHoldsUpOnlyItsOwnDeliveries)
{
    RampGroup ramp;
    ASSERT_NO_FATAL_FAILURE(ramp.Add(12));
    ComPtr<ComObject<BlockingSink>> sink;
    ASSERT_EQ(CreateObject(sink), S_OK);
    ASSERT_NO_FATAL_FAILURE(ramp.Advise(sink->GetUnknown()));
    ASSERT_TRUE(sink->WaitForCalls(1, 20s));

    // Everything the other client receives comes while this sink is blocked.
    Child other({ZRL_PEER_PATH, "subscriber", Name(kServerDA), "Device.Ramp"});
    EXPECT_EQ(SubscriberLine(other, 30s), "holding");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SubscriberLine(other, 20s), "update") << i;
    EXPECT_EQ(sink->Calls(), 1u); // its own group's next changes wait, in order

    sink->Unblock();
    EXPECT_TRUE(sink->WaitForCalls(3, 20s));
}

// A client whose sinks all block holds no more of the server's delivery threads than its share:
// another client, in another process, keeps receiving meanwhile, and once the sinks return every
// group of the blocked client delivers again.
TEST_F(ConfiguredServerTest, ClientWithManyBlockedSinksDoesNotStallAnother)
{
    constexpr size_t kGroups = 30;
    HRESULT hr = E_FAIL;
    ComPtr<IOPCServer> server = Activate<IOPCServer>(kServerDA, hr);
    ASSERT_EQ(hr, S_OK);
    ComPtr<ComObject<BlockingSink>> sink;
    ASSERT_EQ(CreateObject(sink), S_OK);
    std::vector<RampGroup> groups(kGroups);
    Unblocker unblocker{sink.Get()};
    for (size_t i = 0; i < kGroups; ++i) {
        ASSERT_NO_FATAL_FAILURE(groups[i].Add(static_cast<OPCHANDLE>(100 + i), server.Get()));
        ASSERT_NO_FATAL_FAILURE(groups[i].Advise(sink->GetUnknown()));
    }
    ASSERT_TRUE(sink->WaitForCalls(1, 20s));

    Child other({ZRL_PEER_PATH, "subscriber", Name(kServerDA), "Device.Ramp"});
    EXPECT_EQ(SubscriberLine(other, 30s), "holding");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SubscriberLine(other, 20s), "update") << i;

    sink->Unblock();
    EXPECT_TRUE(sink->WaitForGroupsAfterRelease(kGroups, 30s));
}

namespace {

// Every call with events waits inside the sink until the test lets them go.
class BlockingEventSink : public ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(BlockingEventSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE subscription, BOOL, BOOL, DWORD, ONEVENTSTRUCT*) noexcept override
    {
        std::unique_lock lock(m_mutex);
        ++m_calls;
        if (m_released)
            m_subscriptionsAfterRelease.insert(subscription);
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
        return S_OK;
    }
    bool WaitForCalls(size_t calls, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_calls >= calls; });
    }
    void Unblock()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    bool WaitForSubscriptionsAfterRelease(size_t subscriptions, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_subscriptionsAfterRelease.size() >= subscriptions; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_calls = 0;
    bool m_released = false;
    std::set<OPCHANDLE> m_subscriptionsAfterRelease;
};

// The peer's next "event" line, passing over its other lines; "" when none came in time.
std::string NextEvent(Child& subscriber, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return "";
        const std::string line = subscriber.ReadLine(left);
        if (line.empty() || line == "event")
            return line;
    }
}

} // namespace

// The same for events: a client whose event sinks all block holds only its share of the workers
// that flush subscriptions; another client's subscription keeps receiving meanwhile, and once the
// sinks return every subscription of the blocked client delivers again.
TEST_F(ConfiguredServerTest, ClientWithBlockedEventSinksDoesNotStallAnother)
{
    constexpr size_t kSubscriptions = 4;
    HRESULT hr = E_FAIL;
    ComPtr<IOPCEventServer> events = Activate<IOPCEventServer>(kServerAE, hr);
    ASSERT_EQ(hr, S_OK);
    RampGroup ramp; // the ramp's alarm is evaluated while the ramp is read
    ASSERT_NO_FATAL_FAILURE(ramp.Add(1));
    ComPtr<ComObject<BlockingEventSink>> sink;
    ASSERT_EQ(CreateObject(sink), S_OK);
    struct Subscription
    {
        ComPtr<IUnknown> object;
        ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        ~Subscription()
        {
            if (point) {
                EXPECT_EQ(point->Unadvise(cookie), S_OK);
            }
        }
    };
    std::vector<Subscription> subscriptions(kSubscriptions);
    struct Release
    {
        BlockingEventSink* sink;
        ~Release() { sink->Unblock(); }
    } release{sink.Get()};
    for (size_t i = 0; i < kSubscriptions; ++i) {
        Subscription& s = subscriptions[i];
        DWORD revisedTime = 0, revisedSize = 0;
        ASSERT_EQ(events->CreateEventSubscription(TRUE, 100, 1000, static_cast<OPCHANDLE>(i + 1),
                                                  IID_IOPCEventSubscriptionMgt, &s.object, &revisedTime, &revisedSize),
                  S_OK);
        ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(s.object->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress()), S_OK);
        ASSERT_EQ(container->FindConnectionPoint(IID_IOPCEventSink, &s.point), S_OK);
        ASSERT_EQ(s.point->Advise(sink->GetUnknown(), &s.cookie), S_OK);
    }
    ASSERT_TRUE(sink->WaitForCalls(1, 30s));

    Child other({ZRL_PEER_PATH, "subscriber", Name(kServerDA), "Device.Ramp", Name(kServerAE), "events"});
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(NextEvent(other, 30s), "event") << i;

    sink->Unblock();
    EXPECT_TRUE(sink->WaitForSubscriptionsAfterRelease(kSubscriptions, 30s));
}

// A class served by a service: once systemd was found to run the machine, the start command
// (systemctl start <unit>) must end well within the activation time-out and leave the class served.
TEST_F(CrossProcessTest, ServiceStartCommandIsWaitedForThenTheClassIsReached)
{
    // A command that does not end before the test lets it: a shell reading a pipe it inherits,
    // until the test closes the other end.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(hold[0], F_SETFD, 0), 0);
    struct Case
    {
        const char* what;
        std::vector<std::string> command;
    };
    const Case failures[] = {
        {"the command cannot be started", {(registry_.Path() / "no-such-systemctl").string()}},
        {"the command fails", {"/bin/sh", "-c", "exit 1"}},
        {"the command succeeds, yet nothing serves the class", {"/bin/sh", "-c", "exit 0"}},
        {"the command outlives the time-out", {"/bin/sh", "-c", "read -r line <&\"$0\"", std::to_string(hold[0])}},
    };
    rpc::Settings settings = rpc::GetSettings();
    settings.activationTimeout = 1s;
    rpc::SetSettings(settings);
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        ComPtr<IOPCCommon> common;
        EXPECT_EQ(rpc::StartServiceAndConnect(c.command, kTestClsid, IID_IOPCCommon, common.ReleaseAndGetVoidAddress()),
                  CO_E_SERVER_EXEC_FAILURE);
        EXPECT_FALSE(common);
    }
    ::close(hold[0]);
    ::close(hold[1]); // the hanging command ends

    // The peer as a service: the command ends once the server it started serves the class.
    settings.activationTimeout = 20s;
    rpc::SetSettings(settings);
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(rpc::StartServiceAndConnect({ZRL_PEER_PATH, "server", "detach"}, kTestClsid, IID_IClassFactory,
                                          factory.ReleaseAndGetVoidAddress()),
              S_OK);
    ComPtr<IOPCCommon> common;
    if (factory) {
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOPCCommon, common.ReleaseAndGetVoidAddress()), S_OK);
    }
    LCID live = 0;
    if (common) {
        EXPECT_EQ(common->GetLocaleID(&live), S_OK);
        EXPECT_EQ(live, 1u);
    }
    const pid_t server = ServerPid(kTestClsid);
    common = nullptr;
    factory = nullptr;
    // The started server ends with its last object; one that does not is ended here.
    if (!EndpointGone(kTestClsid, 20s)) {
        ADD_FAILURE() << "the started server did not end";
        if (server > 0)
            ::kill(server, SIGKILL);
    }
}

} // namespace zrl::test
