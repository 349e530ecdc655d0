/*
 * Drives a TestComponent through its life: users acquire and release it, configurations are loaded
 * and checked again, and clients are told to shut down. Acquire starts the runtime and the
 * schedulers for the first user, ReleaseUser undoes that for the last, and the fakes in CompSetup
 * show what happened in between. Registry settings are written before the component is made, and
 * time moves through the manual clock. The schedulers sit in process-wide slots, so a test must
 * release the users it acquired before it ends.
 */
#include "comp_test_support.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/com/enumerators.h"
#include "platform/opc/opc_common.h"

#include <chrono>
#include <future>
#include <thread>

using namespace comptest;
using namespace std::chrono_literals;

namespace {

class ComponentTest : public ::testing::Test
{
protected:
    // Runs after the locals of the test body are gone, so a scheduler still in its slot here
    // belongs to a component that was not fully stopped.
    void TearDown() override
    {
        for (unsigned slot = 0; slot < kSchedulerCount; ++slot)
            EXPECT_EQ(GetServerScheduler(slot), nullptr) << "a scheduler outlived its component";
    }

    // Drops the interface pointer on return but leaves the user counted; only a matching
    // ReleaseUser takes that user away.
    HRESULT AcquireKind(TestComponentObject* component, DWORD kind)
    {
        zrl::ComPtr<IOPCComponent> sub;
        return component->Acquire(kind, &sub);
    }

    // True only when every slot is filled. A false result therefore means that at least one is
    // empty; TearDown is what checks that all of them are.
    bool Running() const
    {
        for (unsigned slot = 0; slot < kSchedulerCount; ++slot)
            if (GetServerScheduler(slot) == nullptr)
                return false;
        return true;
    }

    // Lets work that is already due finish before a test reads its effects. Without a scheduler it
    // does nothing, so it can also be called on a stopped component.
    void Settle()
    {
        if (COPCScheduler* first = GetServerScheduler(kSchedulerFirst)) {
            ASSERT_TRUE(first->WaitForIdle(10000));
        }
    }

    // Declared before m_setup so that the registry is redirected before the fakes exist and
    // restored after they are destroyed.
    RegistryRoot m_root;
    CompSetup m_setup;
};

TEST_F(ComponentTest, UsersOfBothKindsShareOneStartAndTheLastStops)
{
    auto component = MakeComponent(m_setup);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_NOCONFIG);

    EXPECT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    EXPECT_TRUE(Running());
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_RUNNING);
    // S_OK marks the user that started the component and S_FALSE one that joined it. The count is
    // now two DA users and one AE user.
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindDA), S_FALSE);
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindAE), S_FALSE);
    EXPECT_EQ(m_setup.da->starts, 1);
    EXPECT_EQ(m_setup.ae->starts, 1);
    EXPECT_EQ(m_setup.runtime->starts, 1);
    EXPECT_EQ(m_setup.store->component.load(), static_cast<IOPCServerComponent*>(component.Get()));

    // The DA count goes from 2 to 1, so its sub-component keeps running. The next release takes it
    // to 0 and stops that part, while the AE user keeps the runtime and the schedulers alive.
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_FALSE);
    EXPECT_EQ(m_setup.da->stops, 0);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_FALSE);
    EXPECT_EQ(m_setup.da->stops, 1);
    EXPECT_TRUE(Running());
    EXPECT_EQ(component->ReleaseUser(kUserKindAE, nullptr), S_OK);
    EXPECT_EQ(m_setup.ae->stops, 1);
    EXPECT_FALSE(Running());
    EXPECT_EQ(m_setup.runtime->stops, 1);
    // The store holds a plain pointer, so the component must detach itself before it goes away.
    EXPECT_EQ(m_setup.store->component.load(), nullptr);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_FAILED);
    EXPECT_EQ(component->ReleaseUser(kUserKindAE, nullptr), E_INVALIDARG) << "no user left to release";
}

TEST_F(ComponentTest, FirstUserWhoseSubComponentFailsToStartStopsTheComponent)
{
    m_setup.da->startResult = E_ACCESSDENIED;
    auto component = MakeComponent(m_setup);
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindDA), E_ACCESSDENIED);
    EXPECT_FALSE(Running());
    // The failure comes after the runtime was started, so the start has to be undone, and the
    // caller still gets the sub-component's own error.
    EXPECT_EQ(m_setup.runtime->stops, 1);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_FAILED);
}

TEST_F(ComponentTest, FailedSubComponentStartKeepsTheOtherKindsUsersRunning)
{
    auto component = MakeComponent(m_setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    m_setup.ae->startResult = E_FAIL;
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindAE), E_FAIL);
    EXPECT_TRUE(Running());
    EXPECT_EQ(m_setup.runtime->stops, 0);
    EXPECT_EQ(m_setup.da->stops, 0);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_RUNNING);

    // The failed attempt must not leave a user behind. The retry joins a running component, hence
    // S_FALSE, and a single AE release is then enough to make the DA user the last one.
    m_setup.ae->startResult = S_OK;
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindAE), S_FALSE);
    EXPECT_EQ(component->ReleaseUser(kUserKindAE, nullptr), S_FALSE);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
}

TEST_F(ComponentTest, FirstUserOfAKindWithoutSubComponentLeavesNothingRunning)
{
    auto component = MakeComponent(m_setup);
    // Kind 3 is accepted by Acquire but has no sub-component, so it fails with E_FAIL and the
    // runtime is stopped again. Kinds 4 and 0 are refused as arguments with E_INVALIDARG.
    EXPECT_EQ(AcquireKind(component.Get(), 3), E_FAIL);
    EXPECT_FALSE(Running());
    EXPECT_EQ(m_setup.runtime->stops, 1);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_FAILED);
    EXPECT_EQ(AcquireKind(component.Get(), 4), E_INVALIDARG);
    EXPECT_EQ(AcquireKind(component.Get(), 0), E_INVALIDARG);
}

TEST_F(ComponentTest, RuntimeThatFailsToStartFailsTheFirstUser)
{
    m_setup.runtime->startResult = E_UNEXPECTED;
    auto component = MakeComponent(m_setup);
    EXPECT_EQ(AcquireKind(component.Get(), kUserKindDA), E_UNEXPECTED);
    EXPECT_FALSE(Running());
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_FAILED);
    // m_setup still owns the runtime, so a component reference left inside it would last beyond
    // this test's own pointer.
    zrl::ComPtr<IOPCServerComponent> attached;
    m_setup.runtime->GetComponent(&attached);
    EXPECT_FALSE(attached) << "the runtime must not keep the failed component alive";
}

// Which Configuration values the server loads: the configurator writes "DataLinkFile", older
// set-ups "DataLinkName"; empty values count as absent.
TEST_F(ComponentTest, ConfigurationSourceFollowsTheConfigurationValues)
{
    struct Case
    {
        // In these three columns null means the value is not written at all, while u"" writes an
        // empty one.
        const char16_t* dataLinkFile;
        const char16_t* dataLinkName;
        const char16_t* fileName;
        bool storeHasDataLink;
        bool expectDataLink;
        std::u16string expectName;
    };
    // The order is DataLinkFile, DataLinkName, FileName, then the toolkit key name. With both
    // b.udl and a.udl present, b.udl wins. In the last case the store offers no data link
    // interface, so b.udl is passed over and c.mdb is loaded as a file.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, true, false, kToolkit},  {nullptr, u"a.udl", u"c.mdb", true, true, u"a.udl"},
        {u"b.udl", nullptr, u"c.mdb", true, true, u"b.udl"}, {u"b.udl", u"a.udl", nullptr, true, true, u"b.udl"},
        {u"", u"a.udl", nullptr, true, true, u"a.udl"},      {u"", u"", u"c.mdb", true, false, u"c.mdb"},
        {nullptr, nullptr, u"", true, false, kToolkit},      {u"b.udl", nullptr, u"c.mdb", false, false, u"c.mdb"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index++);
        // A root of its own for each case keeps values written by earlier cases from being found;
        // it hides the fixture's root until the end of the pass.
        RegistryRoot root;
        // Creates the Configuration key even when none of the three values is written, so the
        // first case covers missing values rather than a missing key.
        SetDword(u"Unused", 0, u"Configuration");
        if (c.dataLinkFile != nullptr)
            SetString(u"DataLinkFile", c.dataLinkFile, u"Configuration");
        if (c.dataLinkName != nullptr)
            SetString(u"DataLinkName", c.dataLinkName, u"Configuration");
        if (c.fileName != nullptr)
            SetString(u"FileName", c.fileName, u"Configuration");
        // Declared before the component, so that it is destroyed after it.
        CompSetup setup;
        setup.store->hasDataLink = c.storeHasDataLink;
        auto component = MakeComponent(setup);
        EXPECT_EQ(component->SetConfigurationSource(setup.store.Get(), FALSE), S_OK);
        const auto loads = setup.store->Loads();
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].dataLink, c.expectDataLink);
        EXPECT_EQ(loads[0].name, c.expectName);
    }
}

TEST_F(ComponentTest, ConfigurationThatCannotBeOpenedLeavesNoConfigAndIsRetried)
{
    // S_FALSE is a success code, yet the component must treat it as a configuration that was not
    // opened. The user is still accepted, and only the state shows NOCONFIG.
    m_setup.store->loadResult = S_FALSE;
    m_setup.store->hasDataLink = false;
    auto component = MakeComponent(m_setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_NOCONFIG);
    EXPECT_TRUE(m_setup.Traced(u"could not be loaded", kTraceLevelFatal));
    FILETIME start{};
    component->GetStartTime(&start);
    // The start time is set by the first successful load, not by the first user.
    EXPECT_FALSE(IsFileTimeSet(start));

    // The check loads again in full, whatever the store's own change test says.
    m_setup.store->changeCode = 0;
    EXPECT_EQ(component->OnConfigurationTimer(), S_OK);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_NOCONFIG);
    m_setup.store->loadResult = S_OK;
    EXPECT_EQ(component->OnConfigurationTimer(), S_OK);
    EXPECT_EQ(component->GetStateField(), OPC_STATUS_RUNNING);
    component->GetStartTime(&start);
    EXPECT_TRUE(IsFileTimeSet(start));
    // With nothing loaded there is no change to ask about, so CheckForUpdate is not called. The
    // three loads are the one at start, the failed retry and the successful retry.
    EXPECT_EQ(m_setup.store->checks, 0);
    EXPECT_EQ(m_setup.store->Loads().size(), 3u);

    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
}

TEST_F(ComponentTest, ConfigurationCheckReloadsByChangeCode)
{
    struct Case
    {
        WORD code;
        HRESULT checkResult;
        std::size_t loads; // after the first one
        BOOL incremental;
    };
    // Code 1 asks for an incremental load and code 2 for a full one. In the last case the check
    // itself fails, so its code 2 is ignored and E_POINTER is returned.
    const Case cases[] = {
        {0, S_OK, 0, FALSE},
        {1, S_OK, 1, TRUE},
        {2, S_OK, 1, FALSE},
        {2, E_POINTER, 0, FALSE},
    };
    // Turns the periodic check off, so that the direct call to OnConfigurationTimer is the only
    // one that runs.
    SetDword(u"PeriodicConfigurationUpdate", 0);
    // A configuration behind a data link reloads by the same code as one in a file.
    for (const bool dataLink : {false, true}) {
        // The value stays in the fixture's registry once written, so the file pass has to come
        // before the data link pass.
        if (dataLink)
            SetString(u"DataLinkName", u"a.udl", u"Configuration");
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "code " << c.code << (dataLink ? ", data link" : ", file"));
            CompSetup setup;
            setup.store->hasDataLink = dataLink;
            auto component = MakeComponent(setup);
            ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
            setup.store->changeCode = c.code;
            setup.store->checkResult = c.checkResult;
            const HRESULT hr = component->OnConfigurationTimer();
            EXPECT_EQ(hr, c.checkResult);
            const auto loads = setup.store->Loads();
            // The 1 is the load made when the first user was acquired.
            ASSERT_EQ(loads.size(), 1 + c.loads);
            EXPECT_EQ(loads.back().dataLink, dataLink);
            // Without a reload the last entry is still the one from the start, whose flag says
            // nothing about the change code.
            if (c.loads != 0) {
                EXPECT_EQ(loads.back().incremental, c.incremental);
            }
            EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
        }
    }
}

TEST_F(ComponentTest, ConfigurationCheckRunsOneRateAfterStartAndOnlyWhenEnabled)
{
    SetDword(u"ConfigurationUpdateRate", 10000);
    {
        auto component = MakeComponent(m_setup);
        ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
        // Waits for the start-up work to finish before time moves, so that the first check is
        // timed from the start.
        Settle();
        m_setup.clock.Advance(9999ms);
        Settle();
        EXPECT_EQ(m_setup.store->checks, 0);
        // 9999 + 1 = 10000 ms, exactly one rate after the start; the next 10000 ms bring the
        // second check.
        m_setup.clock.Advance(1ms);
        Settle();
        EXPECT_EQ(m_setup.store->checks, 1);
        m_setup.clock.Advance(10000ms);
        Settle();
        EXPECT_EQ(m_setup.store->checks, 2);
        EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
    }
    // The rate of 10000 still applies, so the 60000 ms below span six periods, and no check may
    // run in any of them.
    SetDword(u"PeriodicConfigurationUpdate", 0);
    CompSetup setup;
    auto component = MakeComponent(setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    setup.clock.Advance(60000ms);
    Settle();
    EXPECT_EQ(setup.store->checks, 0);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
}

// The process-wide out-of-memory counter can only be watched from a fresh process.
TEST(ComponentStateDeathTest, OutOfMemoryLatchesFailedUnlessTheClientChoseTheSize)
{
    // This style runs the test binary again for the child process, which therefore begins with its
    // own unused out-of-memory counters.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code names the step that failed: 1 for the acquire, 2 for the state after it, 3
    // for the client's failure, which must be counted but leave the server RUNNING, and 4 for the
    // server's own failure, which must turn it to FAILED. Code 0 is reached only past all four.
    EXPECT_EXIT(
        {
            RegistryRoot root;
            CompSetup setup;
            auto component = MakeComponent(setup);
            zrl::ComPtr<IOPCComponent> sub;
            if (component->Acquire(kUserKindDA, &sub) != S_OK)
                std::_Exit(1);
            OPCSERVERSTATE state{};
            component->GetServerState(&state);
            if (state != OPC_STATUS_RUNNING)
                std::_Exit(2);
            ClientOutOfMemory(E_OUTOFMEMORY);
            component->GetServerState(&state);
            if (state != OPC_STATUS_RUNNING || GetClientOutOfMemoryCount() != 1)
                std::_Exit(3);
            CountOutOfMemory(E_OUTOFMEMORY);
            component->GetServerState(&state);
            if (state != OPC_STATUS_FAILED)
                std::_Exit(4);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ComponentTest, VersionVendorAndBandwidthWithoutSamples)
{
    auto component = MakeComponent(m_setup);
    // The build number starts at 9 so that the expected 0 can come only from the call.
    WORD major = 0, minor = 0, build = 9;
    EXPECT_EQ(component->GetVersion(&major, &minor, &build), S_OK);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 0);
    LPWSTR vendor = nullptr;
    ASSERT_EQ(component->GetVendorInfo(&vendor), S_OK);
    EXPECT_EQ(CoTaskMemToWString(vendor), std::u16string(kMaker) + u" " + kServer);
    DWORD bandwidth = 0;
    EXPECT_EQ(component->GetBandwidth(&bandwidth), S_OK);
    // This value stands for a bandwidth that is not known yet, as no samples have been taken.
    EXPECT_EQ(bandwidth, 0xFFFFFFFFu);
}

class ShutdownSink : public zrl::ComObjectRoot, public IOPCShutdown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(ShutdownSink)
    ZRL_INTERFACE_ENTRY(IOPCShutdown)
    ZRL_END_INTERFACE_MAP()
    HRESULT ShutdownRequest(LPCWSTR reason) override
    {
        // The marker keeps a null reason distinct from an empty one, which the last part of the
        // broadcast test depends on.
        received = reason != nullptr ? reason : u"<null>";
        return result;
    }
    std::u16string received;
    HRESULT result = S_OK;
};

// A valid COM object that does not offer IOPCShutdown, used as a connection that cannot be told to
// shut down.
class NotASink : public zrl::ComObjectRoot, public IOPCCommon
{
public:
    ZRL_BEGIN_INTERFACE_MAP(NotASink)
    ZRL_INTERFACE_ENTRY(IOPCCommon)
    ZRL_END_INTERFACE_MAP()
    HRESULT SetLocaleID(LCID) override { return E_NOTIMPL; }
    HRESULT GetLocaleID(LCID*) override { return E_NOTIMPL; }
    HRESULT QueryAvailableLocaleIDs(DWORD*, LCID**) override { return E_NOTIMPL; }
    HRESULT GetErrorString(HRESULT, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT SetClientName(LPCWSTR) override { return E_NOTIMPL; }
};

TEST_F(ComponentTest, BroadcastShutdownCallsEverySinkAndReportsFailures)
{
    auto component = MakeComponent(m_setup);
    zrl::ComPtr<IEnumConnections> none;
    ASSERT_EQ(zrl::CreateEnumConnections({}, &none), S_OK);
    EXPECT_EQ(component->BroadcastShutdown(none.Get(), u"bye"), S_OK);
    // Starts at 99 so that a 0 afterwards must have been written by GetCounter.
    DWORD sent = 99;
    m_setup.da->GetCounter(kStatShutdownRequests, &sent);
    EXPECT_EQ(sent, 0u);

    zrl::ComPtr<zrl::ComObject<ShutdownSink>> good, bad;
    zrl::ComPtr<zrl::ComObject<NotASink>> other;
    ASSERT_EQ(zrl::CreateObject(good), S_OK);
    ASSERT_EQ(zrl::CreateObject(bad), S_OK);
    ASSERT_EQ(zrl::CreateObject(other), S_OK);
    // The failing sink comes second, between the good one and the object that is no sink, so the
    // broadcast has to go on past a failure.
    bad->result = E_FAIL;
    std::vector<zrl::ConnectionData> items;
    items.push_back({zrl::ComPtr<IUnknown>(static_cast<IOPCShutdown*>(good.Get())), 1});
    items.push_back({zrl::ComPtr<IUnknown>(static_cast<IOPCShutdown*>(bad.Get())), 2});
    items.push_back({zrl::ComPtr<IUnknown>(static_cast<IOPCCommon*>(other.Get())), 3});
    zrl::ComPtr<IEnumConnections> three;
    ASSERT_EQ(zrl::CreateEnumConnections(std::move(items), &three), S_OK);
    // Two of the three connections fail, which gives S_FALSE instead of an error, and both real
    // sinks still receive the reason.
    EXPECT_EQ(component->BroadcastShutdown(three.Get(), u"Service being stopped"), S_FALSE);
    EXPECT_EQ(good->received, u"Service being stopped");
    EXPECT_EQ(bad->received, u"Service being stopped");
    m_setup.da->GetCounter(kStatShutdownRequests, &sent);
    // Counts the connections tried, not the successful calls, so the object without IOPCShutdown
    // is included. The count lies in the DA fake even though no user was acquired.
    EXPECT_EQ(sent, 3u);
    EXPECT_TRUE(m_setup.Traced(u"Calling IOPCShutdown::ShutdownRequest", kTraceLevelInfo));

    // A null reason reaches the sink as the empty text.
    std::vector<zrl::ConnectionData> one;
    one.push_back({zrl::ComPtr<IUnknown>(static_cast<IOPCShutdown*>(good.Get())), 1});
    zrl::ComPtr<IEnumConnections> single;
    ASSERT_EQ(zrl::CreateEnumConnections(std::move(one), &single), S_OK);
    EXPECT_EQ(component->BroadcastShutdown(single.Get(), nullptr), S_OK);
    EXPECT_EQ(good->received, u"");
}

// A sub-component's clients may call back into the component while it shuts them down.
TEST_F(ComponentTest, ShutdownClientsHoldsNoLockWhileSubComponentsRun)
{
    auto component = MakeComponent(m_setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    bool calledBack = false;
    // A value of 1 is a success code in COM terms, but anything other than S_OK from a
    // sub-component makes ShutdownClients return S_FALSE.
    m_setup.ae->shutdownResult = 1;
    m_setup.da->onShutdown = [&] {
        // Uses a second thread because a recursive lock held by the calling thread would let a
        // callback on that same thread pass and hide the problem.
        auto other = std::async(std::launch::async, [&] {
            zrl::ComPtr<IOPCConfiguration> store;
            component->GetConfiguration(&store);
            return AcquireKind(component.Get(), kUserKindDA);
        });
        ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "a component lock is held";
        // S_FALSE shows that the other thread joined the running component. It also leaves a
        // second DA user behind, which is why two releases follow at the end.
        calledBack = other.get() == S_FALSE;
    };
    EXPECT_EQ(component->ShutdownClients(u"Service being shutdown"), S_FALSE) << "one sub-component failed";
    EXPECT_TRUE(calledBack);
    EXPECT_EQ(m_setup.da->disconnects, 1);
    // The AE part is told and disconnected as well, although it has no user.
    EXPECT_EQ(m_setup.ae->disconnects, 1);
    EXPECT_EQ(m_setup.ae->reasons, std::vector<std::u16string>{u"Service being shutdown"});
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_FALSE);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
}

TEST_F(ComponentTest, StopTracesTheDataChangeStatistics)
{
    auto component = MakeComponent(m_setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindDA), S_OK);
    // The component reads these totals back from the DA fake while stopping, so they must be added
    // before the last release.
    m_setup.da->AddToCounter(kStatDataChangeCalls, 7);
    m_setup.da->AddToCounter(kStatDataChangeItems, 42);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, nullptr), S_OK);
    // Compared as exact text inside one trace line, so the runs of spaces and the punctuation
    // matter as much as the numbers 7 and 42.
    EXPECT_TRUE(m_setup.Traced(u"IOPCDataCallback::OnDataChange call statistics:   Overall call count = 7 ;  "
                               u"Overall item count: 42",
                               kTraceLevelInfo));
}

// Clients come and go on many threads while a configuration check runs.
TEST_F(ComponentTest, ConcurrentUsersAndChecksStress)
{
    // At this rate each advance of 1 ms can make another check due, so checks overlap with the
    // users coming and going.
    SetDword(u"ConfigurationUpdateRate", 1);
    auto component = MakeComponent(m_setup);
    ASSERT_EQ(AcquireKind(component.Get(), kUserKindAE), S_OK); // keeps it running throughout
    std::vector<std::thread> threads;
    // Four threads with 50 rounds make 200 balanced acquire and release pairs. The AE user holds
    // the component, so both calls must return S_FALSE in every round.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                zrl::ComPtr<IOPCComponent> sub;
                ASSERT_EQ(component->Acquire(kUserKindDA, &sub), S_FALSE);
                OPCSERVERSTATE state{};
                component->GetServerState(&state);
                LONG waiting = 0;
                component->get_WaitingTasks1(&waiting);
                ASSERT_EQ(component->ReleaseUser(kUserKindDA, sub.Get()), S_FALSE);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
            m_setup.clock.Advance(1ms);
    });
    for (auto& thread : threads)
        thread.join();
    Settle();
    // How many checks the 50 advances lead to depends on thread timing, so only the fact that some
    // ran is tested.
    EXPECT_GT(m_setup.store->checks, 0);
    // S_OK confirms that the DA users balanced out and that the AE user really was the last.
    EXPECT_EQ(component->ReleaseUser(kUserKindAE, nullptr), S_OK);
}

} // namespace

namespace {

// The base component makes its parts through the creators the upper layers register.
TEST_F(ComponentTest, BaseFactoriesUseTheRegisteredCreators)
{
    // Makes a plain COPCServerComponent, whose own factories are under test, and returns the
    // result together with the pointer so that failure can be checked too.
    auto create = [] {
        zrl::ComPtr<IOPCServerComponent> component;
        const HRESULT hr = zrl::CreateComInstance<COPCServerComponent>(nullptr, IOPCServerComponent::kIID,
                                                                       component.ReleaseAndGetVoidAddress());
        return std::make_pair(hr, component);
    };
    // Must run before the creators are registered: without one for the DA part the component
    // cannot be created at all.
    EXPECT_EQ(create().first, CLASS_E_CLASSNOTAVAILABLE) << "no DA component to make";

    SetSubComponentCreator(kUserKindDA, &zrl::CreateComInstance<FakeSubComponent>);
    SetSubComponentCreator(kUserKindAE, &zrl::CreateComInstance<FakeSubComponent>);
    auto [hr, component] = create();
    ASSERT_EQ(hr, S_OK);
    zrl::ComPtr<IOPCRuntime> runtime;
    EXPECT_EQ(component->GetRuntime(&runtime), S_OK);
    EXPECT_TRUE(runtime);
    zrl::ComPtr<IOPCComponent> sub;
    EXPECT_EQ(component->CreateSubComponent(3, &sub), E_FAIL);
    zrl::ComPtr<IOPCConfiguration> store;
    // The store's creator is looked up when the store is asked for, so its absence did not prevent
    // the component from being made.
    EXPECT_EQ(component->CreateConfiguration(&store), E_NOTIMPL);
    SetConfigurationCreator(&zrl::CreateComInstance<FakeStore>);
    EXPECT_EQ(component->CreateConfiguration(&store), S_OK);
    EXPECT_TRUE(store);
    EXPECT_EQ(component->GetMakerName(), u"Brevane");

    // The registrations outlast this test, so they are cleared here; otherwise a repeated run in
    // the same process would not get the failure expected at the top.
    SetConfigurationCreator(nullptr);
    SetSubComponentCreator(kUserKindDA, nullptr);
    SetSubComponentCreator(kUserKindAE, nullptr);
}

} // namespace
