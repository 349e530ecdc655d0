// A group's asynchronous I/O of DA 2.0 and 3.0 on the real stack: requests queued on the second
// scheduler, completing through a real IOPCDataCallback client connected to the group.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/da/da_test_support.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

namespace datest {
namespace {

using rgtest::RecordingCallback;

// Drives the asynchronous interfaces of one group holding three items with client handles 1, 2 and
// 3, the third inactive. A test calls Connect first, since requests are refused without a
// callback, then issues a request through io, lets held tasks go with port->Release and looks for
// the completion in sink by kind and transaction id. To show that something did not arrive, it
// idles the second scheduler before counting. TearDown follows the same path backwards, using the
// cookie that Connect stored.
class AsyncIOTest : public HeldGroupIOTest
{
protected:
    void SetUp() override
    {
        HeldGroupIOTest::SetUp();
        ASSERT_EQ(group.items.As(io), S_OK);
        handles = AddItems(
            {ItemDef(u"Line1.Temp", TRUE, 1), ItemDef(u"Line1.Flag", TRUE, 2), ItemDef(u"Line1.Count", FALSE, 3)});
        IdlePolls();
    }
    // Held tasks are let go and finished first, while the sink and the group are still there to
    // receive them. Only then is the callback unadvised and the test's references dropped, before
    // the base class takes down the rest.
    void TearDown() override
    {
        if (port) {
            port->Release();
            IdleSecondScheduler();
        }
        // The sink is null when the test never connected or has already dropped it. On a removed
        // group Point fails, and the Unadvise is skipped.
        if (sink) {
            zrl::ComPtr<IConnectionPoint> point;
            if (SUCCEEDED(Point(&point)))
                point->Unadvise(cookie);
        }
        sink.Release();
        io.Release();
        HeldGroupIOTest::TearDown();
    }

    // Hands back the group's IOPCDataCallback connection point, or the failure of whichever step
    // refused. A removed group answers E_FAIL here.
    HRESULT Point(IConnectionPoint** point)
    {
        zrl::ComPtr<IConnectionPointContainer> container;
        HRESULT hr = group.items.As(container);
        return FAILED(hr) ? hr : container->FindConnectionPoint(IOPCDataCallback::kIID, point);
    }

    void Connect()
    {
        sink = rgtest::Make<RecordingCallback>();
        zrl::ComPtr<IConnectionPoint> point;
        ASSERT_EQ(Point(&point), S_OK);
        ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    }

    // Waits for the completion of that kind with that transaction id.
    std::optional<RecordingCallback::Call> Completion(char kind, DWORD transactionId)
    {
        if (!sink->WaitFor([&](const auto& call) { return call.kind == kind && call.transactionId == transactionId; }))
            return std::nullopt;
        // Calls() is read afresh after the wait, and the first match is returned. A duplicate
        // completion would go unnoticed here, which is why tests that care also use CountOf.
        for (const auto& call : sink->Calls())
            if (call.kind == kind && call.transactionId == transactionId)
                return call;
        return std::nullopt;
    }

    // Counts what has been recorded so far and does not wait, so idle the second scheduler first
    // or a late call is missed.
    size_t CountOf(char kind, DWORD transactionId)
    {
        size_t n = 0;
        for (const auto& call : sink->Calls())
            n += call.kind == kind && call.transactionId == transactionId ? 1 : 0;
        return n;
    }

    // Keeps the order in which the callback listed the items. Tests either compare that order
    // directly or sort first when it does not matter.
    static std::vector<OPCHANDLE> ClientHandles(const RecordingCallback::Call& call)
    {
        std::vector<OPCHANDLE> out;
        for (const auto& item : call.items)
            out.push_back(item.handle);
        return out;
    }

    static constexpr OPCHANDLE kBadHandle = 0x7FFFFFF0;
    zrl::ComPtr<IOPCAsyncIO3> io;
    std::vector<OPCHANDLE> handles;
    zrl::ComPtr<RecordingCallback> sink;
    DWORD cookie = 0;
};

TEST_F(AsyncIOTest, ReadCompletesOnceWithTheClientsTransactionIdAndTheAcceptedItems)
{
    Connect();
    AttachDevice(handles[0], 42.0);
    AttachDevice(handles[2], 5.0);
    OPCHANDLE h[3] = {handles[0], kBadHandle, handles[2]};
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    // S_FALSE because one of the three handles is refused while the request still goes ahead. The
    // errors array has one entry for each requested handle, but the completion lists just the two
    // accepted items.
    ASSERT_EQ(io->Read(3, h, 0x51, &cancelID, &errors), S_FALSE);
    EXPECT_NE(cancelID, 0u);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], S_OK);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(errors[2], S_OK);
    CoTaskMemFree(errors);
    port->Release();

    auto read = Completion('R', 0x51);
    ASSERT_TRUE(read);
    EXPECT_EQ(ClientHandles(*read), (std::vector<OPCHANDLE>{1, 3})) << "an inactive item is read as well";
    EXPECT_EQ(read->items[0].value, 42.0);
    EXPECT_EQ(read->items[1].value, 5.0);
    EXPECT_EQ(read->group, 7u);
    // A second completion for the same request would have arrived by the time the scheduler is
    // idle, so the count of 1 means exactly once.
    IdleSecondScheduler();
    EXPECT_EQ(CountOf('R', 0x51), 1u);
    EXPECT_EQ(Counter(74), 1u);
}

TEST_F(AsyncIOTest, WithoutACallbackConnectionNothingIsQueued)
{
    // Both outputs start with junk so that the checks for 0 and null prove that the refused call
    // wrote them. The fake pointer must not be freed.
    DWORD cancelID = 99;
    HRESULT* errors = reinterpret_cast<HRESULT*>(1);
    EXPECT_EQ(io->Read(1, handles.data(), 1, &cancelID, &errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(cancelID, 0u);
    EXPECT_EQ(errors, nullptr);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(io->Write(1, handles.data(), &value, 1, &cancelID, &errors), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancelID), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(io->SetEnable(FALSE), CONNECT_E_NOCONNECTION);
    BOOL enabled = FALSE;
    EXPECT_EQ(io->GetEnable(&enabled), CONNECT_E_NOCONNECTION);
}

TEST_F(AsyncIOTest, EveryItemRejectedAnswersSFalseWithoutARequest)
{
    Connect();
    OPCHANDLE bad[2] = {kBadHandle, kBadHandle + 1};
    DWORD cancelID = 99;
    HRESULT* errors = nullptr;
    // No handle is accepted, so nothing is queued and the cancel id comes back as 0. The caller
    // still receives the errors array and must free it.
    EXPECT_EQ(io->Read(2, bad, 7, &cancelID, &errors), S_FALSE);
    EXPECT_EQ(cancelID, 0u);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[0], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    EXPECT_EQ(io->Read(0, bad, 7, &cancelID, &errors), E_INVALIDARG);
    port->Release();
    IdleSecondScheduler();
    EXPECT_EQ(CountOf('R', 7), 0u);
}

TEST_F(AsyncIOTest, WriteCompletesWithThePerItemResults)
{
    Connect();
    auto temp = AttachDevice(handles[0], 0.0);
    AttachDevice(handles[2], 5.0);
    VARIANT values[2];
    for (VARIANT& v : values) {
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = 8.25;
    }
    OPCHANDLE h[2] = {handles[0], handles[2]};
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    // Write itself answers S_OK for both items, although the second cannot be written. The missing
    // write right only comes to light when the request runs, and is reported as that item's result
    // in the completion.
    ASSERT_EQ(io->Write(2, h, values, 0x52, &cancelID, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(io->Write(2, h, nullptr, 0x52, &cancelID, &errors), E_INVALIDARG);
    port->Release();
    auto write = Completion('W', 0x52);
    ASSERT_TRUE(write);
    ASSERT_EQ(write->items.size(), 2u);
    EXPECT_EQ(write->items[0].result, S_OK);
    EXPECT_EQ(write->items[1].result, OPC_E_BADRIGHTS) << "Line1.Count is read-only";
    EXPECT_EQ(temp->Value(), 8.25);
}

TEST_F(AsyncIOTest, RefreshSendsTheActiveItemsAndNeedsAnActiveGroupWithActiveItems)
{
    Connect();
    Deliver(handles[0], 7.0, HoursAgo(1));
    DWORD cancelID = 0;
    EXPECT_EQ(io->Refresh2(static_cast<OPCDATASOURCE>(3), 1, &cancelID), E_INVALIDARG);
    ASSERT_EQ(io->Refresh2(OPC_DS_CACHE, 0x53, &cancelID), S_OK);
    EXPECT_NE(cancelID, 0u);
    port->Release();
    auto refresh = Completion('D', 0x53);
    ASSERT_TRUE(refresh);
    auto got = ClientHandles(*refresh);
    // The order of the items in a cache refresh is not under test, so the handles are sorted
    // before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<OPCHANDLE>{1, 2}));

    // Only inactive items left: nothing to refresh.
    HRESULT* errors = nullptr;
    // The first two handles are the active items; the third was added inactive. After this call
    // the group is still active but has nothing to send.
    ASSERT_EQ(group.items->SetActiveState(2, handles.data(), FALSE, &errors), S_OK);
    CoTaskMemFree(errors);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 0x54, &cancelID), E_FAIL);
    EXPECT_EQ(cancelID, 0u);
    EXPECT_EQ(io->RefreshMaxAge(0, 0x54, &cancelID), E_FAIL);
    // One item is made active again so that the failure below can only come from the inactive
    // group and not from a lack of active items.
    ASSERT_EQ(group.items->SetActiveState(1, handles.data(), TRUE, &errors), S_OK);
    CoTaskMemFree(errors);
    // An inactive group has nothing to refresh either.
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(group.items.As(state), S_OK);
    BOOL inactive = FALSE;
    DWORD revised = 0;
    ASSERT_EQ(state->SetState(nullptr, &revised, &inactive, nullptr, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 0x55, &cancelID), E_FAIL);
}

TEST_F(AsyncIOTest, Cancel2OfAQueuedReadSendsOnlyTheCancelCompletion)
{
    Connect();
    AttachDevice(handles[0], 42.0);
    port->hold.store(true);
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(1, handles.data(), 0x56, &cancelID, &errors), S_OK);
    CoTaskMemFree(errors);
    ASSERT_NE(cancelID, 0u);
    // The read stays held from before, while tasks queued from now on are not held. The 'C'
    // completion is awaited before port->Release, so with the hold still on the cancel's own work
    // could be stuck behind it.
    port->hold.store(false);
    EXPECT_EQ(io->Cancel2(cancelID), S_OK);
    ASSERT_TRUE(Completion('C', 0x56));
    port->Release();
    IdleSecondScheduler();
    EXPECT_EQ(CountOf('R', 0x56), 0u);
    // The id is gone: neither cancelled again nor known.
    EXPECT_EQ(io->Cancel2(cancelID), E_FAIL);
    EXPECT_EQ(io->Cancel2(0xFFFFFFF0), E_FAIL);
}

TEST_F(AsyncIOTest, RemovingTheGroupCancelsItsQueuedRequests)
{
    Connect();
    port->hold.store(true);
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    ASSERT_EQ(io->Read(1, handles.data(), 0x5A, &cancelID, &errors), S_OK);
    CoTaskMemFree(errors);
    // Taken while the held read is still alive, so the count includes it. After the removal and an
    // idle scheduler exactly this one request must be gone, giving live - 1.
    const LONG live = COPCAsyncRequest::GetLiveCount();
    EXPECT_GE(live, 1);
    ASSERT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    port->Release();
    IdleSecondScheduler();
    EXPECT_EQ(CountOf('R', 0x5A), 0u);
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), live - 1) << "the cancelled request is gone";
    // Dropping the sink here makes TearDown skip the Unadvise, as the removed group no longer
    // gives out its connection point.
    sink.Release();
}

TEST_F(AsyncIOTest, DisabledGroupSendsNoDataChangesUntilEnabledAgain)
{
    Connect();
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    ASSERT_EQ(internal->GetRuntimeGroup(&runtimeGroup), S_OK);
    auto* rg = static_cast<COPCRuntimeGroup*>(runtimeGroup.Get());
    EXPECT_NE(rg->GetTimerIdForTesting(), 0u);

    EXPECT_EQ(io->SetEnable(FALSE), S_OK);
    // Disabling twice is allowed and answers S_OK again.
    EXPECT_EQ(io->SetEnable(FALSE), S_OK);
    BOOL enabled = TRUE;
    EXPECT_EQ(io->GetEnable(&enabled), S_OK);
    EXPECT_FALSE(enabled);
    EXPECT_EQ(io->GetEnable(nullptr), E_INVALIDARG);
    EXPECT_EQ(rg->GetTimerIdForTesting(), 0u) << "no update cycle runs";

    // The value arrives while the group is disabled. It must not be lost: once enabled, the group
    // has to send 17.0 for client handle 1 in an ordinary data change, which carries transaction
    // id 0.
    Deliver(handles[0], 17.0, GetCurrentFileTime());
    EXPECT_EQ(io->SetEnable(TRUE), S_OK);
    EXPECT_NE(rg->GetTimerIdForTesting(), 0u);
    EXPECT_TRUE(sink->WaitFor([](const auto& call) {
        return call.kind == 'D' && call.transactionId == 0 &&
               std::any_of(call.items.begin(), call.items.end(),
                           [](const auto& item) { return item.handle == 1 && item.value == 17.0; });
    }));
}

TEST_F(AsyncIOTest, ReadMaxAgeAndWriteVQTCompleteThroughTheCallback)
{
    Connect();
    Deliver(handles[0], 7.0, HoursAgo(1));
    AttachDevice(handles[0], 42.0);
    auto flag = AttachDevice(handles[1], 0.0);
    OPCHANDLE h[3] = {handles[0], kBadHandle, handles[1]};
    // The ages run parallel to all three requested handles, the bad one included. handles[1] must
    // therefore get ages[2] = 0 and not the entry of the refused handle next to it.
    DWORD ages[3] = {0xFFFFFFFF, 0, 0};
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    EXPECT_EQ(io->ReadMaxAge(3, h, ages, 0x57, nullptr, &errors), E_INVALIDARG);
    ASSERT_EQ(io->ReadMaxAge(3, h, ages, 0x57, &cancelID, &errors), S_FALSE);
    ASSERT_NE(errors, nullptr);
    EXPECT_EQ(errors[1], OPC_E_INVALIDHANDLE);
    CoTaskMemFree(errors);
    port->Release();
    auto read = Completion('R', 0x57);
    ASSERT_TRUE(read);
    ASSERT_EQ(ClientHandles(*read), (std::vector<OPCHANDLE>{1, 2}));
    EXPECT_EQ(read->items[0].value, 7.0) << "any age: from the cache";
    EXPECT_EQ(read->items[1].value, 0.0) << "no value yet: from the device";

    OPCITEMVQT vqt[2] = {};
    vqt[0].vDataValue.vt = VT_BOOL;
    vqt[0].vDataValue.boolVal = VARIANT_TRUE;
    vqt[0].bQualitySpecified = TRUE;
    vqt[0].wQuality = OPC_QUALITY_UNCERTAIN;
    OPCHANDLE w[2] = {handles[1], kBadHandle};
    ASSERT_EQ(io->WriteVQT(2, w, vqt, 0x58, &cancelID, &errors), S_FALSE);
    CoTaskMemFree(errors);
    auto write = Completion('W', 0x58);
    ASSERT_TRUE(write);
    ASSERT_EQ(ClientHandles(*write), (std::vector<OPCHANDLE>{2}));
    EXPECT_EQ(write->items[0].result, S_OK);
    // The quality given in the record must reach the device along with the value.
    EXPECT_EQ(flag->writtenQuality, OPC_QUALITY_UNCERTAIN);
    EXPECT_NE(flag->Value(), 0.0);
}

TEST_F(AsyncIOTest, RefreshMaxAgeSendsExactlyTheActiveItemsFreshOnesFirst)
{
    Connect();
    // Line1.Temp (client 1) goes to the device; Line1.Flag (client 2) is fresh enough.
    Deliver(handles[0], 7.0, HoursAgo(3));
    Deliver(handles[1], 0.0, HoursAgo(1));
    AttachDevice(handles[0], 42.0);
    AttachDevice(handles[1], 1.0);
    AttachDevice(handles[2], 5.0);
    DWORD cancelID = 0;
    EXPECT_EQ(io->RefreshMaxAge(2 * 3'600'000, 0x59, nullptr), E_INVALIDARG);
    // The limit is 2 * 3,600,000 ms, two hours. Line1.Temp was delivered with a time three hours
    // back and is read from its device as 42.0; Line1.Flag is one hour old and keeps its cached
    // 0.0 although its device holds 1.0.
    ASSERT_EQ(io->RefreshMaxAge(2 * 3'600'000, 0x59, &cancelID), S_OK);
    EXPECT_NE(cancelID, 0u);
    port->Release();
    auto refresh = Completion('D', 0x59);
    ASSERT_TRUE(refresh);
    // The order matters here and is not sorted away: the item served from the cache comes before
    // the one read from the device. Client handle 3 is inactive and stays out even though it has a
    // device.
    ASSERT_EQ(ClientHandles(*refresh), (std::vector<OPCHANDLE>{2, 1}));
    EXPECT_EQ(refresh->items[0].value, 0.0);
    EXPECT_EQ(refresh->items[1].value, 42.0);
}

TEST_F(AsyncIOTest, RemovedGroupRefusesEveryAsynchronousOperation)
{
    Connect();
    zrl::ComPtr<IOPCAsyncIO2> io2;
    ASSERT_EQ(group.items.As(io2), S_OK);
    // The client's interface pointers outlive the removal, so each call below reaches a group that
    // is no longer part of the server. As a callback was connected, E_FAIL stems from the removal
    // and not from a missing connection.
    ASSERT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
    DWORD cancelID = 0;
    HRESULT* errors = nullptr;
    DWORD age = 0;
    OPCITEMVQT vqt{};
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(io->Read(1, handles.data(), 1, &cancelID, &errors), E_FAIL);
    EXPECT_EQ(io->Write(1, handles.data(), &value, 1, &cancelID, &errors), E_FAIL);
    EXPECT_EQ(io->Refresh2(OPC_DS_CACHE, 1, &cancelID), E_FAIL);
    EXPECT_EQ(io->Cancel2(1), E_FAIL);
    EXPECT_EQ(io->SetEnable(TRUE), E_FAIL);
    BOOL enabled = FALSE;
    EXPECT_EQ(io->GetEnable(&enabled), E_FAIL);
    EXPECT_EQ(io->ReadMaxAge(1, handles.data(), &age, 1, &cancelID, &errors), E_FAIL);
    EXPECT_EQ(io->WriteVQT(1, handles.data(), &vqt, 1, &cancelID, &errors), E_FAIL);
    EXPECT_EQ(io->RefreshMaxAge(0, 1, &cancelID), E_FAIL);
    EXPECT_EQ(errors, nullptr);
    zrl::ComPtr<IConnectionPoint> point;
    EXPECT_EQ(Point(&point), E_FAIL);
    sink.Release();
}

} // namespace
} // namespace datest
