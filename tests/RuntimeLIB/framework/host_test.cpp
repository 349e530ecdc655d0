/*
 * Checks how COPCComponentHost shares one component among clients, drops it, passes service
 * controls on and registers it. TestHost builds each component over a CompSetup that it keeps, so
 * a test can still read the counters after the host has dropped the component. Connect and
 * Disconnect pair an acquire with its release, and a Client carries both pointers between the two
 * calls. Each test declares its RegistryRoot before the host, so the host is destroyed first.
 */
#include "comp_test_support.h"

#include "RuntimeLIB/framework/OPCComponentHost.h"

#include <memory>
#include <thread>

using namespace comptest;

namespace {

// The plug-in's shape of host: component 0 only.
class TestHost : public COPCComponentHost
{
public:
    // Only id 0 gets as far as a setup, so Created() counts attempts for component 0 and leaves
    // refused ids out. The setup is stored before the component is built and stays stored if
    // building fails.
    HRESULT CreateComponent(DWORD id, IOPCServerComponent** component) override
    {
        if (id != 0)
            return E_FAIL;
        std::lock_guard<std::mutex> lock(m_lock);
        m_setups.push_back(std::make_unique<CompSetup>());
        CompSetup& setup = *m_setups.back();
        // The start result is copied at creation, so a later change of nextDAStart affects the
        // next component and not this one.
        setup.da->startResult = nextDAStart;
        zrl::ComPtr<TestComponentObject> created = MakeComponent(setup);
        if (!created)
            return E_FAIL;
        *component = created.Detach();
        return S_OK;
    }

    // The lock covers the lookup only. The reference stays good afterwards because the vector
    // holds pointers: growth moves the pointers, not the setups. An index that was not created
    // makes at() throw.
    CompSetup& SetupOf(std::size_t index)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return *m_setups.at(index);
    }
    std::size_t Created()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_setups.size();
    }

    // Tests write this without m_lock, so change it only while no other thread can be connecting.
    HRESULT nextDAStart = S_OK;

private:
    std::mutex m_lock;
    std::vector<std::unique_ptr<CompSetup>> m_setups;
};

struct Client
{
    zrl::ComPtr<IOPCServerComponent> component;
    zrl::ComPtr<IOPCComponent> sub;
};

HRESULT Connect(TestHost& host, Client& client, DWORD kind = kUserKindDA)
{
    return host.AcquireComponent(0, &client.component, kind, &client.sub);
}

// The host gets raw pointers, so the client's own references are let go only after the call.
// S_FALSE means that other users remain, S_OK that this was the last one.
HRESULT Disconnect(TestHost& host, Client& client, DWORD kind = kUserKindDA)
{
    const HRESULT hr = host.ReleaseComponent(0, client.component.Get(), kind, client.sub.Get());
    client.component.Release();
    client.sub.Release();
    return hr;
}

TEST(ComponentHost, ClientsShareTheComponentAndTheNextAfterThemGetsANewOne)
{
    RegistryRoot root;
    TestHost host;
    Client a, b, c;
    EXPECT_EQ(Connect(host, a), S_OK);
    EXPECT_EQ(Connect(host, b), S_FALSE);
    // The second client gets the same object, and the DA part is not started again: starts stays
    // 1.
    EXPECT_EQ(a.component, b.component);
    EXPECT_EQ(host.SetupOf(0).da->starts, 1);
    EXPECT_EQ(Disconnect(host, a), S_FALSE);
    EXPECT_EQ(Disconnect(host, b), S_OK);
    // With the last user gone the component has left the host, so both a lookup and one release
    // too many fail.
    zrl::ComPtr<IOPCServerComponent> none;
    EXPECT_EQ(host.GetComponent(0, &none), E_FAIL);
    EXPECT_EQ(host.ReleaseComponent(0, nullptr, kUserKindDA, nullptr), E_FAIL);

    EXPECT_EQ(Connect(host, c), S_OK);
    EXPECT_EQ(host.Created(), 2u);
    EXPECT_EQ(Disconnect(host, c), S_OK);
}

TEST(ComponentHost, ComponentThatFailsItsFirstUserIsDroppedStoppedAndMadeAnew)
{
    RegistryRoot root;
    TestHost host;
    host.nextDAStart = E_ACCESSDENIED;
    Client a;
    EXPECT_EQ(Connect(host, a), E_ACCESSDENIED);
    EXPECT_FALSE(a.component);
    zrl::ComPtr<IOPCServerComponent> none;
    EXPECT_EQ(host.GetComponent(0, &none), E_FAIL);
    // The setup outlives the dropped component, which is what makes the stop count readable here.
    EXPECT_EQ(host.SetupOf(0).runtime->stops, 1);
    EXPECT_EQ(GetServerScheduler(kSchedulerFirst), nullptr);

    host.nextDAStart = S_OK;
    EXPECT_EQ(Connect(host, a), S_OK);
    EXPECT_EQ(host.Created(), 2u);
    EXPECT_EQ(Disconnect(host, a), S_OK);
    // TestHost refuses id 1, and that failure reaches the caller.
    Client other;
    EXPECT_EQ(host.AcquireComponent(1, &other.component, kUserKindDA, &other.sub), E_FAIL);
}

TEST(ComponentHost, ServiceHoldsComponentZeroAndControlsReachEverySubComponent)
{
    RegistryRoot root;
    TestHost host;
    EXPECT_EQ(host.OnServiceControl(SERVICE_CONTROL_STOP), S_OK) << "nothing to notify";
    EXPECT_EQ(host.Start(FALSE), S_OK);
    zrl::ComPtr<IOPCServerComponent> component;
    EXPECT_EQ(host.GetComponent(0, &component), E_FAIL) << "a local server waits for its first client";

    EXPECT_EQ(host.Start(TRUE), S_OK);
    ASSERT_EQ(host.GetComponent(0, &component), S_OK);
    // Gives up the test's own reference before the controls and Stop run.
    component.Release();
    CompSetup& setup = host.SetupOf(0);
    // This control succeeds but passes no reason on. Shutdown and stop each add one reason and one
    // disconnect, hence the two entries in this order below.
    EXPECT_EQ(host.OnServiceControl(SERVICE_CONTROL_INTERROGATE), S_OK);
    EXPECT_TRUE(setup.da->reasons.empty());
    EXPECT_EQ(host.OnServiceControl(SERVICE_CONTROL_SHUTDOWN), S_OK);
    EXPECT_EQ(host.OnServiceControl(SERVICE_CONTROL_STOP), S_OK);
    const std::vector<std::u16string> expected{u"Service being shutdown", u"Service being stopped"};
    EXPECT_EQ(setup.da->reasons, expected);
    EXPECT_EQ(setup.ae->reasons, expected);
    EXPECT_EQ(setup.da->disconnects, 2);

    EXPECT_EQ(host.Stop(), S_OK);
    EXPECT_EQ(host.GetComponent(0, &component), E_FAIL);
    // Stopping again with no component left still succeeds.
    EXPECT_EQ(host.Stop(), S_OK);
}

// The DA part fails with E_FAIL, yet Start answers S_OK, and the Stop that follows succeeds too.
TEST(ComponentHost, ServiceStartSurvivesAComponentThatFails)
{
    RegistryRoot root;
    TestHost host;
    host.nextDAStart = E_FAIL;
    EXPECT_EQ(host.Start(TRUE), S_OK);
    EXPECT_EQ(host.Stop(), S_OK);
}

bool TraceKeyExists()
{
    HKEY key = nullptr;
    // Opening, unlike creating, leaves the registry as it was, so the check cannot bring about the
    // key it looks for.
    const bool exists =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServerKey(u"Trace").c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (exists)
        RegCloseKey(key);
    return exists;
}

TEST(ComponentHost, RegistrationRegistersTheTraceOfComponentZeroOnly)
{
    RegistryRoot root;
    TestHost host;
    EXPECT_EQ(host.RegisterComponents(), S_OK);
    EXPECT_EQ(host.Created(), 1u);
    EXPECT_TRUE(TraceKeyExists());
    EXPECT_EQ(host.UnregisterComponents(), S_OK);
    EXPECT_FALSE(TraceKeyExists());
    zrl::ComPtr<IOPCServerComponent> none;
    EXPECT_EQ(host.GetComponent(0, &none), E_FAIL) << "registration enters nothing into the map";
}

TEST(ComponentHost, ConcurrentClientsStress)
{
    RegistryRoot root;
    TestHost host;
    // The anchor stays a user throughout, so the component cannot lose its last user while the
    // threads run. That is why each connect and disconnect in the loops must answer S_FALSE, and
    // why one component is made in all.
    Client anchor;
    ASSERT_EQ(Connect(host, anchor, kUserKindAE), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&host, t] {
            for (int i = 0; i < 40; ++i) {
                Client client;
                // Neighbouring threads start with different kinds and then alternate: thread 0
                // begins with DA, thread 1 with AE.
                const DWORD kind = (t + i) % 2 == 0 ? kUserKindDA : kUserKindAE;
                ASSERT_EQ(Connect(host, client, kind), S_FALSE);
                zrl::ComPtr<IOPCServerComponent> looked;
                EXPECT_EQ(host.GetComponent(0, &looked), S_OK);
                EXPECT_EQ(Disconnect(host, client, kind), S_FALSE);
            }
        });
    }
    threads.emplace_back([&host] {
        for (int i = 0; i < 20; ++i)
            host.OnServiceControl(SERVICE_CONTROL_SHUTDOWN);
    });
    // The threads must be finished before the anchor leaves, or its release might not be the last
    // one and would not give S_OK.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Disconnect(host, anchor, kUserKindAE), S_OK);
    EXPECT_EQ(host.Created(), 1u);
}

} // namespace
