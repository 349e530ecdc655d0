// The DA server object: its interfaces, joining server component 0 as a client or as the DA
// component's own object, its traced and counted entry points.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

namespace datest {
namespace {

using InternalServerTest = DAStackTest;

// Running, unless an allocation failure counted in this process (other suites provoke them) has
// put every server into the failed state.
OPCSERVERSTATE ExpectedState()
{
    // The count is process-wide and read at the moment of comparison, so a test stays valid
    // whatever ran before it. With a count of 0 the answer is running, and from 1 upward it is
    // failed.
    return GetOutOfMemoryCount() == 0 ? OPC_STATUS_RUNNING : OPC_STATUS_FAILED;
}

TEST_F(InternalServerTest, AnswersItsInterfacesButNotPublicGroups)
{
    zrl::ComPtr<IOPCServer> server = NewClient();
    ASSERT_TRUE(server);

    zrl::ComPtr<IUnknown> unknown;
    ASSERT_EQ(server->QueryInterface(IUnknown::kIID, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identity compares IUnknown pointers. The raw addresses match only while the object
    // answers IUnknown with the same base subobject that serves as its IOPCServer, so handing out
    // another base's IUnknown would fail here.
    EXPECT_EQ(static_cast<void*>(unknown.Get()), static_cast<void*>(server.Get()));

    const IID offered[] = {
        IOPCBrowseServerAddressSpace::kIID, IPersist::kIID,   IPersistFile::kIID, IOPCCommon::kIID,
        IOPCItemProperties::kIID,           IOPCBrowse::kIID, IOPCItemIO::kIID,   IOPCInternalServer::kIID,
        IConnectionPointContainer::kIID};
    // Each answer is held as a plain IUnknown whatever was asked for, which is enough because p
    // only has to release the reference at the end of its pass.
    for (const IID& iid : offered) {
        zrl::ComPtr<IUnknown> p;
        EXPECT_EQ(server->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
    }
    zrl::ComPtr<IUnknown> publicGroups;
    EXPECT_EQ(server->QueryInterface(IOPCServerPublicGroups::kIID, reinterpret_cast<void**>(&publicGroups)),
              E_NOINTERFACE);
    // A refused query must also leave the out-pointer null, or the smart pointer would later
    // release something it never owned.
    EXPECT_FALSE(publicGroups);

    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(server.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> shutdown;
    EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::kIID, &shutdown), S_OK);
}

TEST_F(InternalServerTest, ClientObjectsAreDaUsersOfComponentZero)
{
    // The component is made on demand: there is none until the first client joins, and the second
    // client below must find the same one, so the host's creation count stays at 1.
    EXPECT_FALSE(Component());
    zrl::ComPtr<IOPCServer> first = NewClient();
    ASSERT_TRUE(first);
    ASSERT_TRUE(Component());
    EXPECT_EQ(host->created, 1);
    // Seeded with the failed state, so that where running is expected, a call that returned S_OK
    // without writing the state would be noticed.
    OPCSERVERSTATE state = OPC_STATUS_FAILED;
    EXPECT_EQ(Component()->GetServerState(&state), S_OK);
    EXPECT_EQ(state, ExpectedState());
    // This reference keeps the DA object alive after the component has been dropped, which lets
    // the server counts at the end of the test still be read.
    zrl::ComPtr<DAObject> da = DA();
    ASSERT_TRUE(da);
    EXPECT_EQ(da->GetServerCount(), 1u);
    // A DA user: the AE side is not started.
    zrl::ComPtr<IOPCComponent> ae;
    ASSERT_EQ(Component()->GetSubComponent(kUserKindAE, &ae), S_OK);
    EXPECT_EQ(static_cast<comptest::FakeSubComponent*>(ae.Get())->starts.load(), 0);

    zrl::ComPtr<IOPCServer> second = NewClient();
    EXPECT_EQ(host->created, 1);
    EXPECT_EQ(da->GetServerCount(), 2u);

    // An object of the DA component's own joins without becoming a user.
    zrl::ComPtr<IOPCServer> internal;
    ASSERT_EQ(da->CreateServer(&internal), S_OK);
    EXPECT_EQ(da->GetServerCount(), 3u);
    // The acquire flag is 0 because this object holds no use of the component, although it does
    // count among the DA object's servers: two clients plus this one make 3.
    EXPECT_EQ(static_cast<COPCInternalServer*>(static_cast<IOPCServer*>(internal.Get()))->GetAcquireFlag(), 0u);

    // One client is still a user after this release, so the component stays. The server count then
    // falls to 1 with the second client and to 0 with the internal object.
    first.Release();
    EXPECT_TRUE(Component());
    second.Release();
    // The last client's departure stops and drops the component, the internal object's presence
    // notwithstanding.
    EXPECT_FALSE(Component());
    EXPECT_EQ(da->GetServerCount(), 1u);
    internal.Release();
    EXPECT_EQ(da->GetServerCount(), 0u);
}

TEST_F(InternalServerTest, OwnObjectWithoutComponentCannotJoin)
{
    // Compared with a starting value instead of zero, so objects alive elsewhere do not matter. An
    // equal count afterwards shows that the failed creation left no half-built object behind.
    const LONG live = COPCInternalServer::GetLiveCount();
    zrl::ComPtr<IOPCServer> server;
    EXPECT_EQ(CreateInternalServerObject(&server), E_FAIL);
    EXPECT_FALSE(server);
    EXPECT_EQ(COPCInternalServer::GetLiveCount(), live);
}

TEST_F(InternalServerTest, EntryPointsTraceAndCountBeforeCheckingArguments)
{
    zrl::ComPtr<IOPCServer> server = NewClient();
    ASSERT_TRUE(server);
    const DWORD before = Counter(0);
    LONG bias = 0;
    // The time bias is valid, while the pointers for the server handle, the revised rate and the
    // group are null. The call is refused, yet its counter has risen by one and its leaving trace
    // carries the failure level.
    EXPECT_EQ(server->AddGroup(u"g", TRUE, 100, 0, &bias, nullptr, 0, nullptr, nullptr, IOPCItemMgt::kIID, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(Counter(0), before + 1);
    EXPECT_TRUE(Traces().Has(u"Entering IOPCServer::AddGroup", kTraceLevelInfo));
    EXPECT_TRUE(Traces().Has(u"Leaving IOPCServer::AddGroup", kTraceLevelFailure));

    zrl::ComPtr<IPersistFile> persist;
    ASSERT_EQ(server.As(persist), S_OK);
    CLSID clsid{};
    // The result is ignored on purpose of the check: only the trace and the counter matter. The
    // call goes through IPersistFile but is traced under IPersist, which declares the method.
    persist->GetClassID(&clsid);
    EXPECT_EQ(Traces().Count(u"Entering IPersist::GetClassID"), 1u);
    EXPECT_EQ(Counter(18), 1u);

    // IOPCCommon's error text passes the server's override: both counters rise.
    zrl::ComPtr<IOPCCommon> common;
    ASSERT_EQ(server.As(common), S_OK);
    LPWSTR text = nullptr;
    EXPECT_EQ(common->GetErrorString(OPC_E_INVALIDHANDLE, &text), S_OK);
    EXPECT_EQ(Take(text), u"The value of the handle is invalid.");
    EXPECT_EQ(Counter(9), 1u);
    EXPECT_EQ(Counter(1), 1u);
    // Called directly on the server, the same service raises only counter 1, from 1 to 2, while
    // counter 9 stays at 1. The forwarding therefore runs from IOPCCommon to the server and not
    // back.
    EXPECT_EQ(server->GetErrorString(OPC_E_DUPLICATENAME, 0x409, &text), S_OK);
    EXPECT_EQ(Take(text), u"Duplicate name not allowed.");
    EXPECT_EQ(Counter(9), 1u);
    EXPECT_EQ(Counter(1), 2u);
    EXPECT_TRUE(Traces().Has(u"Leaving IOPCServer::GetErrorString", kTraceLevelInfo));
}

TEST_F(InternalServerTest, StatusOfAFreshServer)
{
    zrl::ComPtr<IOPCServer> server = NewClient();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->GetStatus(nullptr), E_INVALIDARG);
    OPCSERVERSTATUS* status = nullptr;
    ASSERT_EQ(server->GetStatus(&status), S_OK);
    ASSERT_NE(status, nullptr);
    // A zero time means no data has been sent to this client yet, whereas the start and current
    // times must already be set.
    EXPECT_EQ(status->ftLastUpdateTime.dwLowDateTime, 0u);
    EXPECT_EQ(status->ftLastUpdateTime.dwHighDateTime, 0u);
    EXPECT_TRUE(IsFileTimeSet(status->ftStartTime));
    EXPECT_TRUE(IsFileTimeSet(status->ftCurrentTime));
    EXPECT_EQ(status->dwServerState, ExpectedState());
    EXPECT_EQ(status->dwGroupCount, 0u);
    EXPECT_EQ(status->wMajorVersion, 3);
    EXPECT_EQ(status->wMinorVersion, 1);
    EXPECT_EQ(status->wBuildNumber, 0);
    // The vendor string is reached through the status block, so it has to be taken before the
    // block itself is freed.
    EXPECT_EQ(Take(status->szVendorInfo), std::u16string(comptest::kMaker) + u" " + comptest::kServer);
    CoTaskMemFree(status);
    // The refused null call and the successful one both count, which makes 2.
    EXPECT_EQ(Counter(3), 2u);
}

} // namespace
} // namespace datest
