// The DA component: call statistics, the registries of server objects and public groups, the
// update-rate settings and background polling.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "RuntimeLIB/da/OPCPublicGroupDef.h"
#include "RuntimeLIB/framework/OPCRecords.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace datest {
namespace {

using DAObject = zrl::ComObject<COPCDAComponent>;

// A failed creation is only reported by EXPECT_EQ, so the caller gets its pointer back either way
// and goes on with the test.
zrl::ComPtr<DAObject> NewComponent()
{
    zrl::ComPtr<DAObject> component;
    EXPECT_EQ(zrl::CreateObject(component), S_OK);
    return component;
}

// The definition is created through its interface and then given its name and removable flag, the
// two properties that the registry tests below depend on.
zrl::ComPtr<IOPCPublicGroupDef> NewDefinition(const char16_t* name, BOOL removable)
{
    zrl::ComPtr<IOPCPublicGroupDef> definition;
    EXPECT_EQ(zrl::CreateComInstance<COPCPublicGroupDef>(nullptr, IOPCPublicGroupDef::kIID,
                                                         reinterpret_cast<void**>(&definition)),
              S_OK);
    definition->SetName(name);
    definition->SetRemovable(removable);
    return definition;
}

// The returned addresses are compared raw. IUnknown shares its pointer with IOPCDAComponent, while
// IDispatch shares one with IOPCDAStatistics, so a change to the order of base classes or of the
// interface map can break this test.
TEST(DAComponentTest, AnswersItsInterfacesWithOneIdentity)
{
    zrl::ComPtr<DAObject> component = NewComponent();
    void* unknown = nullptr;
    void* da = nullptr;
    void* statistics = nullptr;
    void* dispatch = nullptr;
    void* base = nullptr;
    ASSERT_EQ(component->QueryInterface(IUnknown::kIID, &unknown), S_OK);
    ASSERT_EQ(component->QueryInterface(IOPCDAComponent::kIID, &da), S_OK);
    ASSERT_EQ(component->QueryInterface(IOPCDAStatistics::kIID, &statistics), S_OK);
    ASSERT_EQ(component->QueryInterface(IDispatch::kIID, &dispatch), S_OK);
    ASSERT_EQ(component->QueryInterface(IOPCComponent::kIID, &base), S_OK);
    EXPECT_EQ(unknown, da);
    EXPECT_EQ(dispatch, statistics);
    // Each successful QueryInterface added a reference that no smart pointer owns here. The cast
    // from void* to IUnknown* works for all five because every COM interface starts with the
    // IUnknown methods.
    for (void* p : {unknown, da, statistics, dispatch, base})
        static_cast<IUnknown*>(p)->Release();
    // The count starts at 5 so that the zero below must have been written by the call. Zero type
    // infos means that IDispatch offers no type library description.
    UINT count = 5;
    EXPECT_EQ(component->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// Four threads make 1000 passes each. Counter 7 gains 1 per pass and ends at 4 * 1000 = 4000;
// counter 999 gains 2 per pass and ends at 8000. A lost update in either method would leave a
// smaller total.
TEST(DAComponentTest, CountersAddUpAcrossThreadsAndRefuseIndexesOutsideTheTable)
{
    zrl::ComPtr<DAObject> component = NewComponent();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                component->IncrementCounter(7);
                component->AddToCounter(999, 2);
            }
        });
    // The threads capture the component by reference and must end before the totals are read.
    // Destroying a thread that was not joined would also end the process.
    for (auto& thread : threads)
        thread.join();
    DWORD value = 0;
    EXPECT_EQ(component->GetCounter(7, &value), S_OK);
    EXPECT_EQ(value, 4000u);
    EXPECT_EQ(component->GetCounter(999, &value), S_OK);
    EXPECT_EQ(value, 8000u);

    // Index 999 was accepted above, so 1000 is the first one outside the table. A null output
    // pointer is refused even when the index is valid.
    EXPECT_EQ(component->IncrementCounter(1000), E_INVALIDARG);
    EXPECT_EQ(component->AddToCounter(1000, 1), E_INVALIDARG);
    EXPECT_EQ(component->GetCounter(1000, &value), E_INVALIDARG);
    EXPECT_EQ(component->GetCounter(7, nullptr), E_INVALIDARG);
}

// The reset time cannot be known exactly, so the test takes the clock just before and just after
// the call and expects the recorded time to lie between the two.
TEST(DAComponentTest, ResetClearsEveryCounterAndRecordsTheTime)
{
    zrl::ComPtr<DAObject> component = NewComponent();
    component->IncrementCounter(0);
    component->AddToCounter(116, 40);
    const FILETIME before = GetCurrentFileTime();
    EXPECT_EQ(component->ResetCounters(), S_OK);
    const FILETIME after = GetCurrentFileTime();
    DWORD value = 1;
    for (DWORD index : {0u, 116u}) {
        EXPECT_EQ(component->GetCounter(index, &value), S_OK);
        EXPECT_EQ(value, 0u);
    }
    DATE reset = 0;
    DATE low = 0;
    DATE high = 0;
    ASSERT_EQ(component->GetResetTime(&reset), S_OK);
    ASSERT_TRUE(FileTimeToLocalDate(before, &low));
    ASSERT_TRUE(FileTimeToLocalDate(after, &high));
    // Local dates drop the milliseconds.
    EXPECT_GE(reset, low - 1.0 / 86400);
    // A DATE counts in days, so 1.0 / 86400 is one second. That much slack on both sides covers
    // the lost fraction of a second and the rounding of the floating point value.
    EXPECT_LE(reset, high + 1.0 / 86400);
}

// The pointer 0x1000 refers to no object. The test therefore also requires the registry to store
// server objects as plain pointers: an AddRef or any other call through it would crash.
TEST(DAComponentTest, ServerRegistryKeepsEachServerOnce)
{
    zrl::ComPtr<DAObject> component = NewComponent();
    auto* fake = reinterpret_cast<IOPCInternalServer*>(0x1000);
    EXPECT_EQ(component->UnregisterServer(fake), E_INVALIDARG);
    EXPECT_EQ(component->RegisterServer(fake), S_OK);
    // Registering the same server again succeeds without adding a second entry. The count stays 1,
    // and a single UnregisterServer call is enough to remove it.
    EXPECT_EQ(component->RegisterServer(fake), S_OK);
    EXPECT_EQ(component->GetServerCount(), 1u);
    EXPECT_EQ(component->UnregisterServer(fake), S_OK);
    EXPECT_EQ(component->UnregisterServer(fake), E_INVALIDARG);
}

// Group names are unique and compared with regard to case, and a definition's removable flag
// decides whether RemovePublicGroup may take it out.
TEST(DAComponentTest, PublicGroupRegistry)
{
    zrl::ComPtr<DAObject> component = NewComponent();
    zrl::ComPtr<IOPCPublicGroupDef> removable = NewDefinition(u"Shared", TRUE);
    zrl::ComPtr<IOPCPublicGroupDef> fixed = NewDefinition(u"Fixed", FALSE);
    EXPECT_EQ(component->AddPublicGroup(removable.Get()), S_OK);
    EXPECT_EQ(component->AddPublicGroup(fixed.Get()), S_OK);
    // The name alone makes the duplicate, since this is a different definition object. It is a
    // temporary that lives until the end of this statement.
    EXPECT_EQ(component->AddPublicGroup(NewDefinition(u"Shared", TRUE).Get()), OPC_E_DUPLICATENAME);

    zrl::ComPtr<IOPCPublicGroupDef> found;
    EXPECT_EQ(component->GetPublicGroupByName(u"Shared", &found), S_OK);
    EXPECT_EQ(found.Get(), removable.Get());
    // The variable still held the definition of Shared before this call, so the check that follows
    // shows that a failed lookup leaves the caller with an empty pointer.
    EXPECT_EQ(component->GetPublicGroupByName(u"shared", &found), E_FAIL);
    EXPECT_FALSE(found);

    // E_FAIL is the answer both for a group that may not be removed and for an unknown name. The
    // lookup after it tells the two apart: Fixed is still registered.
    EXPECT_EQ(component->RemovePublicGroup(u"Fixed"), E_FAIL);
    EXPECT_EQ(component->GetPublicGroupByName(u"Fixed", &found), S_OK);
    EXPECT_EQ(component->RemovePublicGroup(u"Shared"), S_OK);
    EXPECT_EQ(component->RemovePublicGroup(u"Shared"), E_FAIL);
}

// ---- In the running server ----------------------------------------------------------------------

using DAComponentStackTest = DAStackTest;

// The client is held for the whole test because the component is only reachable through the host
// while it has a user.
TEST_F(DAComponentStackTest, RatesAreTwoAndFiftyWithoutSettings)
{
    zrl::ComPtr<IOPCServer> client = NewClient();
    zrl::ComPtr<DAObject> da = DA();
    ASSERT_TRUE(da);
    DWORD rate = 0;
    EXPECT_EQ(da->GetMinUpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 2u);
    EXPECT_EQ(da->GetDefaultUpdateRate(&rate), S_OK);
    EXPECT_EQ(rate, 50u);
    // Without background polling nothing is scheduled or made.
    EXPECT_EQ(da->GetSetUpTaskId(), 0u);
    EXPECT_FALSE(da->GetInternalServer());
}

TEST_F(DAComponentStackTest, RatesComeFromTheSettingsAtStart)
{
    // Both settings have to be written before NewClient, since the rates are taken over when the
    // component starts.
    comptest::SetDword(u"MinUpdateRate", 20);
    comptest::SetDword(u"DefaultUpdateRate", 400);
    zrl::ComPtr<IOPCServer> client = NewClient();
    zrl::ComPtr<DAObject> da = DA();
    ASSERT_TRUE(da);
    DWORD rate = 0;
    da->GetMinUpdateRate(&rate);
    EXPECT_EQ(rate, 20u);
    da->GetDefaultUpdateRate(&rate);
    EXPECT_EQ(rate, 400u);
    // Each group's runtime group applies them.
    EXPECT_EQ(AddGroup(client.Get(), u"zero", 0).revisedRate, 400u);
    // A requested rate of 0 means the default and is revised to 400. A request of 5 lies below the
    // minimum and is raised to 20.
    EXPECT_EQ(AddGroup(client.Get(), u"fast", 5).revisedRate, 20u);
}

// One thread keeps handing the same configuration to the component while this thread adds and
// removes 50 groups. It exercises the locking between SetConfiguration and the servers' group
// handling.
TEST_F(DAComponentStackTest, NewConfigurationsReachServersWhileTheirClientsAddGroups)
{
    zrl::ComPtr<IOPCServer> client = NewClient();
    zrl::ComPtr<DAObject> da = DA();
    zrl::ComPtr<IOPCConfiguration> store;
    ASSERT_EQ(Component()->GetConfiguration(&store), S_OK);
    EXPECT_EQ(da->SetConfiguration(nullptr), E_INVALIDARG);

    std::atomic<bool> done{false};
    std::thread reloads([&] {
        while (!done.load())
            EXPECT_EQ(da->SetConfiguration(store.Get()), S_OK);
    });
    for (int i = 0; i < 50; ++i) {
        AddedGroup added = AddGroup(client.Get(), nullptr);
        ASSERT_TRUE(SUCCEEDED(added.hr));
        EXPECT_EQ(client->RemoveGroup(added.handle, TRUE), S_OK);
    }
    // The flag has to be set before the join, because the reload loop has no other end.
    done.store(true);
    reloads.join();
    // Each server object is back at the root of the (same) address space.
    zrl::ComPtr<IOPCInternalServer> internal;
    ASSERT_EQ(client.As(internal), S_OK);
    // The cast down to the concrete class is needed because the browse depth is not read through
    // the interface. A depth of 1 means that only the root is on the browse path.
    EXPECT_EQ(static_cast<COPCInternalServer*>(internal.Get())->GetBrowseDepth(), 1u);
}

// The settings go in after the base SetUp and before the first client, whose creation starts the
// component that reads them. Releasing the DA object and the client comes before the base
// TearDown, which destroys the host.
class BackgroundPollTest : public DAStackTest
{
protected:
    void SetUp() override
    {
        DAStackTest::SetUp();
        comptest::SetDword(u"BackgroundPoll", 1);
        comptest::SetDword(u"BackgroundPollRate", 500);
        client = NewClient();
        ASSERT_TRUE(client);
        // Polling is set up by a scheduled task. Without this wait the tests could look at the
        // groups before they exist.
        IdleFirstScheduler();
        da = DA();
        ASSERT_TRUE(da);
    }
    void TearDown() override
    {
        da.Release();
        client.Release();
        DAStackTest::TearDown();
    }

    zrl::ComPtr<IOPCServer> client;
    zrl::ComPtr<DAObject> da;
};

TEST_F(BackgroundPollTest, OneActiveGroupPerRateOnTheComponentsOwnServer)
{
    // The map key carries the rate padded to ten digits, so a rate of 500 gives the suffix
    // 0000000500. The four marked tags under Poll yield two groups.
    auto groups = da->GetBackgroundPollGroups();
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups.count(u"$BackgroundPoll_0000000500"), 1u);
    ASSERT_EQ(groups.count(u"$BackgroundPoll_0000002000"), 1u);
    // No rate, or rate 0, joins the default rate's group; poll FALSE stays out, and so does an
    // item of a branch that is not marked.
    EXPECT_EQ(ItemIDs(groups[u"$BackgroundPoll_0000000500"].Get()), (std::set<std::u16string>{u"Poll.A", u"Poll.C"}));
    EXPECT_EQ(ItemIDs(groups[u"$BackgroundPoll_0000002000"].Get()), (std::set<std::u16string>{u"Poll.B"}));

    zrl::ComPtr<IOPCServer> internal = da->GetInternalServer();
    ASSERT_TRUE(internal);
    zrl::ComPtr<IUnknown> found;
    ASSERT_EQ(internal->GetGroupByName(u"$BackgroundPoll_0000002000", IOPCItemMgt::kIID, &found), S_OK);
    zrl::ComPtr<IOPCInternalGroup> group = Internal(found.Get());
    DWORD rate = 0;
    EXPECT_EQ(group->GetUpdateRate(&rate), S_OK);
    // The group runs at half the rate in its name: the items ask for 2000 and the group updates
    // every 1000.
    EXPECT_EQ(rate, 1000u);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    ASSERT_EQ(group->GetRuntimeGroup(&runtimeGroup), S_OK);
    EXPECT_EQ(runtimeGroup->IsActive(), S_OK);
    zrl::ComPtr<IOPCRateSource> subscriber;
    ASSERT_EQ(runtimeGroup.As(subscriber), S_OK);
    DWORD primary = 0;
    EXPECT_EQ(subscriber->GetPrimaryFlag(&primary), S_OK);
    EXPECT_NE(primary, 0u);

    // The definitions are registered, and not removable.
    EXPECT_EQ(da->RemovePublicGroup(u"$BackgroundPoll_0000000500"), E_FAIL);
    zrl::ComPtr<IOPCPublicGroupDef> definition;
    EXPECT_EQ(da->GetPublicGroupByName(u"$BackgroundPoll_0000000500", &definition), S_OK);
    // The client sees none of it.
    EXPECT_EQ(GroupCount(client.Get()), 0u);
}

// The component's own server must not count as a user. If it did, the two would hold each other
// and the component would stay after its last client.
TEST_F(BackgroundPollTest, TheOwnServerDoesNotKeepTheComponentAlive)
{
    // The count includes both the client and the component's own server, hence the drop by 2
    // further down.
    const LONG live = COPCInternalServer::GetLiveCount();
    ASSERT_TRUE(da->GetInternalServer());
    // This removes the last user, so the host gives up the component. The reference in da keeps
    // the DA object itself alive, which makes it possible to ask for its state afterwards.
    client.Release();
    EXPECT_FALSE(Component());
    EXPECT_FALSE(da->GetInternalServer());
    EXPECT_TRUE(da->GetBackgroundPollGroups().empty());
    EXPECT_EQ(COPCInternalServer::GetLiveCount(), live - 2);
    zrl::ComPtr<IOPCPublicGroupDef> definition;
    EXPECT_EQ(da->GetPublicGroupByName(u"$BackgroundPoll_0000000500", &definition), E_FAIL);
}

TEST_F(BackgroundPollTest, StartsAgainAfterAStopWithoutANewConfiguration)
{
    // An AE user keeps the component (and its configuration) while the DA side stops and starts.
    zrl::ComPtr<IOPCServerComponent> component;
    zrl::ComPtr<IOPCComponent> ae;
    // Acquiring with the AE kind registers a second user, so releasing the client below stops only
    // the DA side.
    ASSERT_TRUE(SUCCEEDED(host->AcquireComponent(0, &component, kUserKindAE, &ae)));
    client.Release();
    EXPECT_FALSE(da->GetInternalServer());
    client = NewClient();
    IdleFirstScheduler();
    // The restart reuses the same DA object, so whatever the stop cleared must be built again by
    // that object. The wait before this line lets the new setup task finish.
    EXPECT_EQ(DA().Get(), da.Get());
    EXPECT_EQ(da->GetBackgroundPollGroups().size(), 2u);
    EXPECT_TRUE(da->GetInternalServer());
    client.Release();
    // The acquisition was made by hand and has to be given back by hand, with the same component
    // and sub-component pointers.
    EXPECT_EQ(host->ReleaseComponent(0, component.Get(), kUserKindAE, ae.Get()), S_OK);
}

// A server object that records the shutdown steps and answers as told.
class RecordingServer : public zrl::ComObjectRoot, public IOPCInternalServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RecordingServer)
    ZRL_INTERFACE_ENTRY(IOPCInternalServer)
    ZRL_END_INTERFACE_MAP()

    HRESULT ShutdownClients(LPCWSTR reason) override
    {
        // A null reason is stored as an empty string, because a std::u16string cannot be built
        // from a null pointer.
        reasons.push_back(reason != nullptr ? reason : u"");
        return shutdownResult;
    }
    HRESULT DisconnectGroups() override
    {
        ++disconnects;
        return disconnectResult;
    }
    // The shutdown steps need none of the remaining methods, so these only satisfy the interface.
    HRESULT RenameGroup(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
    HRESULT CreateGroupEnumeratorObject(IUnknown**) override { return E_NOTIMPL; }
    HRESULT GetNameSpace(IOPCNameSpaceInternal**) override { return E_NOTIMPL; }
    HRESULT GetConfiguration(IOPCConfiguration**) override { return E_NOTIMPL; }
    HRESULT GetRuntime(IOPCRuntime**) override { return E_NOTIMPL; }
    HRESULT LookupGroup(OPCHANDLE, IOPCInternalGroup**) override { return E_NOTIMPL; }
    HRESULT SetLastUpdateTime(const FILETIME*) override { return E_NOTIMPL; }
    HRESULT SetConfiguration(IOPCConfiguration*) override { return E_NOTIMPL; }
    HRESULT GetServerComponent(IOPCServerComponent**) override { return E_NOTIMPL; }
    HRESULT OnGroupReleased(IOPCInternalGroup*) override { return E_NOTIMPL; }

    HRESULT shutdownResult = S_OK;
    HRESULT disconnectResult = S_OK;
    std::vector<std::u16string> reasons;
    int disconnects = 0;
};

// Two recording servers join the real ones in the registry. A step must reach each of them and
// report S_FALSE as soon as one did not answer S_OK.
TEST_F(BackgroundPollTest, ShutdownStepsAnswerForEveryServerObject)
{
    ASSERT_EQ(AddGroup(client.Get(), u"Line").hr, S_OK);
    zrl::ComPtr<zrl::ComObject<RecordingServer>> good;
    zrl::ComPtr<zrl::ComObject<RecordingServer>> failing;
    ASSERT_EQ(zrl::CreateObject(good), S_OK);
    ASSERT_EQ(zrl::CreateObject(failing), S_OK);
    failing->shutdownResult = E_FAIL;
    // Any answer but S_OK from a disconnection step counts as a failure.
    failing->disconnectResult = S_FALSE;

    ASSERT_EQ(da->RegisterServer(good.Get()), S_OK);
    EXPECT_EQ(da->NotifyShutdown(kReasonServiceStopped), S_OK);
    ASSERT_EQ(da->RegisterServer(failing.Get()), S_OK);
    // One failing server object does not keep the notice from the others.
    EXPECT_EQ(da->NotifyShutdown(kReasonServiceStopped), S_FALSE);
    // The good server was registered for both notices and recorded two reasons. The failing one
    // joined between them and recorded one.
    EXPECT_EQ(good->reasons, (std::vector<std::u16string>(2, kReasonServiceStopped)));
    EXPECT_EQ(failing->reasons, (std::vector<std::u16string>{kReasonServiceStopped}));

    EXPECT_EQ(da->DisconnectClients(), S_FALSE);
    EXPECT_EQ(good->disconnects, 1);
    EXPECT_EQ(failing->disconnects, 1);
    // The client's groups are gone, and so is background polling.
    EXPECT_EQ(GroupCount(client.Get()), 0u);
    EXPECT_FALSE(da->GetInternalServer());
    EXPECT_TRUE(da->GetBackgroundPollGroups().empty());
    // The registry is left to the server objects themselves.
    EXPECT_EQ(da->UnregisterServer(good.Get()), S_OK);
    // Both objects are locals that go away when the test body ends, before TearDown. They have to
    // leave the registry first, because it would otherwise keep pointers to destroyed objects.
    EXPECT_EQ(da->UnregisterServer(failing.Get()), S_OK);
}

} // namespace
} // namespace datest
