// Asynchronous request objects on the real stack: a real group with real items and devices, its
// runtime group delivering to a recording IOPCDataCallback client or a DA 1.0 advise sink, and
// the real second scheduler behind a port that can hold one-shot tasks until the test lets them go.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "tests/RuntimeLIB/da/da_test_support.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include "RuntimeLIB/da/OPCAsyncRequest.h"
#include "RuntimeLIB/framework/OPCRecords.h"

#include <atomic>
#include <random>
#include <thread>

namespace datest {
namespace {

using rgtest::RecordingCallback;

// Refuses every task: the second scheduler out of service.
class RefusingPort final : public IOPCTaskScheduler
{
public:
    virtual ~RefusingPort() = default;
    // Returns false without writing a task id, so the caller must notice the refusal from the
    // result alone.
    bool Schedule(Callback, void*, const FILETIME&, DWORD, DWORD*, IUnknown*) override { return false; }
    bool Reschedule(DWORD, const FILETIME&, DWORD) override { return false; }
    bool Cancel(DWORD, bool) override { return false; }
};

// Drives request objects directly, one step at a time, instead of through the group's client
// interfaces. Prepare creates a request, attaches the group and sets its items; RegisterAndExecute
// then gives it ids and queues it on the second scheduler, where its task delivers to the
// recording callback or an advise sink. The id registries and the object counters are static and
// shared by all tests, so each test must end with its requests released and its tasks finished.
// Tests that need a request to stay queued set port->hold before executing it.
class AsyncRequestTest : public HeldGroupIOTest
{
protected:
    void SetUp() override
    {
        groupActive = FALSE; // no device reads while the devices are attached
        HeldGroupIOTest::SetUp();
        ASSERT_EQ(internal->GetRuntimeGroup(&runtimeGroup), S_OK);
        handles = AddItems(
            {ItemDef(u"Line1.Temp", TRUE, 11), ItemDef(u"Line1.Flag", TRUE, 12), ItemDef(u"Line1.Count", FALSE, 13)});
        // The starting values 1.5, 1.0 and 7.0 are what later tests expect from a device read or
        // an untouched cache. The devices stand in the order of the handles, with client handles
        // 11, 12 and 13.
        devices = {AttachDevice(handles[0], 1.5), AttachDevice(handles[1], 1.0), AttachDevice(handles[2], 7.0)};
        // The group becomes active only once all devices are attached. Both schedulers are then
        // drained, so that no first read is still under way when a test begins.
        ASSERT_EQ(internal->SetActive(TRUE), S_OK);
        IdleFirstScheduler(); // the first reads of the devices reach the caches
        Idle();
        // Taken after everything is idle. Tests compare the live count with this baseline and not
        // with zero.
        liveBefore = COPCAsyncRequest::GetLiveCount();
    }
    // Held tasks must finish while the sink, the devices and the runtime group still exist. The
    // test's own references go next, and the base class takes down the group last.
    void TearDown() override
    {
        if (port) {
            port->Release();
            Idle();
        }
        if (sink)
            Disconnect();
        devices.clear();
        runtimeGroup.Release();
        HeldGroupIOTest::TearDown();
    }

    void Idle() { IdleSecondScheduler(); }

    // Connects through the runtime group, which delivers the completions. The cookie is kept for
    // Disconnect.
    void Connect()
    {
        sink = rgtest::Make<RecordingCallback>();
        zrl::ComPtr<IConnectionPointContainer> container;
        ASSERT_EQ(runtimeGroup.As(container), S_OK);
        zrl::ComPtr<IConnectionPoint> point;
        ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
        ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    }
    // Works whether or not the group still gives out its connection point: if a step fails, the
    // Unadvise is skipped and the sink is dropped all the same.
    void Disconnect()
    {
        zrl::ComPtr<IConnectionPointContainer> container;
        zrl::ComPtr<IConnectionPoint> point;
        if (runtimeGroup && SUCCEEDED(runtimeGroup.As(container)) &&
            SUCCEEDED(container->FindConnectionPoint(IOPCDataCallback::kIID, &point)))
            point->Unadvise(cookie);
        sink.Release();
    }

    // A DA 1.0 advise on the runtime group's data object in that format; its connection number.
    DWORD Advise(AdviseStreamSink* adviseSink, CLIPFORMAT format)
    {
        zrl::ComPtr<IDataObject> dataObject;
        EXPECT_EQ(runtimeGroup.As(dataObject), S_OK);
        // The lindex of -1 asks for the whole content, handed over in global memory. The format
        // chosen here decides which request kinds may later name this connection in SetConnection.
        FORMATETC formatEtc{format, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        DWORD connection = 0;
        EXPECT_EQ(dataObject->DAdvise(&formatEtc, 0, adviseSink, &connection), S_OK);
        return connection;
    }

    // The common preparation up to Register, safe on any thread; null when a step failed.
    zrl::ComPtr<IOPCAsyncRequest> MakeRequest(OPCAsyncRequestKind kind, DWORD clientTransactionID,
                                              std::vector<OPCHANDLE> serverHandles, std::vector<VARIANT> values,
                                              HRESULT* setItems, std::vector<HRESULT>* results, DWORD* accepted)
    {
        zrl::ComPtr<IOPCAsyncRequest> request;
        // The steps run from left to right and stop at the first failure. Returning an empty
        // pointer instead of asserting lets worker threads use this method.
        if (FAILED(CreateAsyncRequest(kind, &request)) || FAILED(request->AttachGroup(internal.Get())) ||
            FAILED(request->SetClientTransactionID(clientTransactionID)))
            return {};
        // Refresh and cancel requests name no items. For them SetItems is not called, and the
        // caller's result variables keep their old contents.
        if (!serverHandles.empty()) {
            HRESULT* out = nullptr;
            *setItems = request->SetItems(static_cast<DWORD>(serverHandles.size()), serverHandles.data(),
                                          values.empty() ? nullptr : values.data(), &out, accepted);
            // When SetItems hands back no array, the range is empty and so is results; otherwise
            // there is one result for each requested handle, refused ones included.
            results->assign(out, out + (out != nullptr ? serverHandles.size() : 0));
            CoTaskMemFree(out);
            // The values are cleared before the request is ever executed, so the request has to
            // work from its own copies.
            for (VARIANT& value : values)
                VariantClear(&value);
        }
        return request;
    }

    // The same on the test's thread, keeping SetItems' answers.
    zrl::ComPtr<IOPCAsyncRequest> Prepare(OPCAsyncRequestKind kind, DWORD clientTransactionID,
                                          std::vector<OPCHANDLE> serverHandles = {}, std::vector<VARIANT> values = {})
    {
        // The answers go into lastSetItems and lastResults, which the next Prepare with handles
        // overwrites. Pass lastResults to SetMaxAges or SetVQTs before preparing another such
        // request. As these are plain members, worker threads call MakeRequest with their own
        // variables instead.
        DWORD accepted = 0;
        auto request = MakeRequest(kind, clientTransactionID, std::move(serverHandles), std::move(values),
                                   &lastSetItems, &lastResults, &accepted);
        EXPECT_TRUE(request);
        return request;
    }

    // Register must come first because it gives the request the ids under which Execute enters it
    // in the group's tables. The first failure is returned and a failed Register leaves nothing
    // queued.
    HRESULT RegisterAndExecute(IOPCAsyncRequest* request)
    {
        const HRESULT hr = request->Register();
        return FAILED(hr) ? hr : request->Execute();
    }

    static std::vector<OPCHANDLE> Handles(const RecordingCallback::Call& call)
    {
        std::vector<OPCHANDLE> out;
        for (const auto& item : call.items)
            out.push_back(item.handle);
        return out;
    }

    // Returns the matching calls recorded so far without waiting. An empty or single result proves
    // something only after Idle.
    std::vector<RecordingCallback::Call> CallsOf(char kind, DWORD transactionID)
    {
        std::vector<RecordingCallback::Call> out;
        for (const auto& call : sink->Calls())
            if (call.kind == kind && call.transactionId == transactionID)
                out.push_back(call);
        return out;
    }

    // The entry is missing from the tables for a moment during the check, so use this only when
    // the request's task cannot run, for instance while the port holds it.
    bool InGroupTables(IOPCAsyncRequest* request)
    {
        DWORD transactionID = 0;
        DWORD cancelID = 0;
        request->GetTransactionID(&transactionID);
        request->GetCancelID(&cancelID);
        // Taking the entries out answers whether they were there; put them back if so.
        const HRESULT hr = internal->UnregisterRequest(transactionID, cancelID);
        if (SUCCEEDED(hr))
            internal->RegisterRequest(transactionID, cancelID, request);
        return SUCCEEDED(hr);
    }

    // True if even one of the two ids is still registered, so a false answer means both were given
    // back. Only the number is looked up, not its holder: another live request with the same id
    // would also count.
    static bool IdsHeld(IOPCAsyncRequest* request)
    {
        DWORD transactionID = 0;
        DWORD cancelID = 0;
        request->GetTransactionID(&transactionID);
        request->GetCancelID(&cancelID);
        return COPCAsyncRequest::TransactionRegistry().Contains(transactionID) ||
               COPCAsyncRequest::CancelRegistry().Contains(cancelID);
    }

    // A VT_R8 variant owns no memory, so callers may drop it without VariantClear.
    static VARIANT R8(double value)
    {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_R8;
        v.dblVal = value;
        return v;
    }

    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    std::vector<OPCHANDLE> handles;
    std::vector<zrl::ComPtr<TestDevice>> devices;
    zrl::ComPtr<RecordingCallback> sink;
    DWORD cookie = 0;
    HRESULT lastSetItems = E_FAIL;
    std::vector<HRESULT> lastResults;
    LONG liveBefore = 0;
};

// ---- Ids ------------------------------------------------------------------------------------

TEST(RequestRegistryTest, IdsCountUpWrapToOneAndSkipHeldIds)
{
    COPCRequestRegistry registry;
    // The registry has to treat its holders as bare identities. These two pointers lead to plain
    // ints, so any call through them, even AddRef, would go astray.
    int a = 0;
    int b = 0;
    IUnknown* first = reinterpret_cast<IUnknown*>(&a);
    IUnknown* second = reinterpret_cast<IUnknown*>(&b);
    DWORD id = 0;
    ASSERT_EQ(registry.Add(first, &id), S_OK);
    EXPECT_EQ(id, 1u);
    ASSERT_EQ(registry.Add(second, &id), S_OK);
    EXPECT_EQ(id, 2u);
    EXPECT_EQ(registry.Remove(2, first), E_FAIL) << "an id is given back only by its holder";
    EXPECT_EQ(registry.Remove(2, second), S_OK);
    EXPECT_EQ(registry.Remove(2, second), E_FAIL);

    // The next id is 0xFFFFFFFF, the last one before the wrap. The one after that passes over 0,
    // then over 1, which first still holds, and lands on 2, which was given back above.
    registry.SetLastId(0xFFFFFFFE);
    ASSERT_EQ(registry.Add(second, &id), S_OK);
    EXPECT_EQ(id, 0xFFFFFFFFu);
    ASSERT_EQ(registry.Add(second, &id), S_OK);
    EXPECT_EQ(id, 2u) << "0 is never handed out and 1 is still held";
    // The three entries are 1 for first and 0xFFFFFFFF and 2 for second; one holder may have
    // several ids.
    EXPECT_EQ(registry.GetCount(), 3u);
}

TEST_F(AsyncRequestTest, TransactionAndCancelIdsAreSeparateSeriesUniqueAmongLiveRequests)
{
    // The registries outlive each test, so an id left behind by an earlier test would upset the
    // numbers expected below.
    ASSERT_EQ(COPCAsyncRequest::TransactionRegistry().GetCount(), 0u);
    ASSERT_EQ(COPCAsyncRequest::CancelRegistry().GetCount(), 0u);
    // Both series are set so that the next id is 1, the transaction ids by counting up from 0 and
    // the cancel ids by wrapping from 0xFFFFFFFF past 0.
    COPCAsyncRequest::TransactionRegistry().SetLastId(0);
    COPCAsyncRequest::CancelRegistry().SetLastId(0xFFFFFFFF);

    auto first = Prepare(OPCAsyncRequestKind::Read2, 1);
    ASSERT_EQ(first->Register(), S_OK);
    DWORD transactionID = 0;
    DWORD cancelID = 0;
    EXPECT_EQ(first->GetTransactionID(&transactionID), S_OK);
    EXPECT_EQ(first->GetCancelID(&cancelID), S_OK);
    EXPECT_EQ(transactionID, 1u);
    EXPECT_EQ(cancelID, 1u);

    // Only the transaction series is turned back. It meets 1 again, finds it held and moves on to
    // 2, while the cancel series simply counts from 1 to 2.
    COPCAsyncRequest::TransactionRegistry().SetLastId(0);
    auto second = Prepare(OPCAsyncRequestKind::Write2, 2);
    ASSERT_EQ(second->Register(), S_OK);
    second->GetTransactionID(&transactionID);
    second->GetCancelID(&cancelID);
    EXPECT_EQ(transactionID, 2u) << "id 1 is held by a live request";
    EXPECT_EQ(cancelID, 2u);

    // A request released without running gives its ids back.
    first.Release();
    EXPECT_FALSE(COPCAsyncRequest::TransactionRegistry().Contains(1));
    EXPECT_FALSE(COPCAsyncRequest::CancelRegistry().Contains(1));
    // Unregister may be repeated: the second call finds nothing to give back and still answers
    // S_OK.
    EXPECT_EQ(second->Unregister(), S_OK);
    EXPECT_EQ(second->Unregister(), S_OK);
    EXPECT_EQ(COPCAsyncRequest::TransactionRegistry().GetCount(), 0u);

    EXPECT_EQ(first.Get(), nullptr);
    EXPECT_EQ(second->GetTransactionID(nullptr), E_INVALIDARG);
    EXPECT_EQ(second->GetCancelID(nullptr), E_INVALIDARG);
}

// ---- Preparation ----------------------------------------------------------------------------

TEST_F(AsyncRequestTest, SetItemsLeavesOutRejectedItemsAndKeepsTheOthersInOrder)
{
    const LONG createdBefore = COPCAsyncRequest::GetCreatedCount();
    auto request = Prepare(OPCAsyncRequestKind::Read2, 5, {handles[0], 0xBAD0BAD0, handles[2]});
    EXPECT_EQ(COPCAsyncRequest::GetCreatedCount(), createdBefore + 1);
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore + 1);
    EXPECT_EQ(lastSetItems, S_FALSE);
    EXPECT_EQ(lastResults, (std::vector<HRESULT>{S_OK, OPC_E_INVALIDHANDLE, S_OK}));
    COPCAsyncRequest* object = COPCAsyncRequest::FromInterface(request.Get());
    ASSERT_NE(object, nullptr);
    // The accepted items close up without a gap. The third requested handle, client handle 13,
    // becomes entry 1 and the count is 2.
    OPCHANDLE clientHandles[3] = {};
    DWORD count = 0;
    EXPECT_EQ(object->CopyAcceptedClientHandles(3, clientHandles, &count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(clientHandles[0], 11u);
    EXPECT_EQ(clientHandles[1], 13u);

    // A handle of another group's item is not this group's.
    AddedGroup other = AddGroup(server.Get(), u"other", kSlowRate);
    OPCITEMDEF def = ItemDef(u"Line1.Temp", TRUE, 99);
    OPCITEMRESULT* added = nullptr;
    HRESULT* addErrors = nullptr;
    ASSERT_EQ(other.items->AddItems(1, &def, &added, &addErrors), S_OK);
    const OPCHANDLE foreign = added[0].hServer;
    CoTaskMemFree(added);
    CoTaskMemFree(addErrors);
    HRESULT* results = nullptr;
    // Starts at 7 so that the later check for 0 shows that SetItems wrote it. A call that accepts
    // nothing still answers S_FALSE and returns its results array.
    DWORD accepted = 7;
    EXPECT_EQ(request->SetItems(1, &foreign, nullptr, &results, &accepted), S_FALSE);
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results[0], OPC_E_INVALIDHANDLE);
    EXPECT_EQ(accepted, 0u);
    CoTaskMemFree(results);

    // Argument checks.
    const OPCHANDLE one = handles[0];
    struct Case
    {
        DWORD count;
        const OPCHANDLE* handles;
        bool withResults;
        bool withAccepted;
    };
    for (const Case& c : {Case{0, &one, true, true}, Case{1, nullptr, true, true}, Case{1, &one, false, true},
                          Case{1, &one, true, false}}) {
        // A pointer that is not null goes in so that the check below proves that SetItems clears
        // it even when it refuses its arguments. It points to a local variable and must not be
        // freed.
        results = reinterpret_cast<HRESULT*>(&accepted);
        EXPECT_EQ(request->SetItems(c.count, c.handles, nullptr, c.withResults ? &results : nullptr,
                                    c.withAccepted ? &accepted : nullptr),
                  E_INVALIDARG);
        if (c.withResults) {
            EXPECT_EQ(results, nullptr);
        }
    }
    EXPECT_EQ(request->SetSource(3), E_INVALIDARG);
    EXPECT_EQ(request->SetSource(0), E_INVALIDARG);
    EXPECT_EQ(request->SetSource(kDataSourceDevice), S_OK);
    EXPECT_EQ(request->IsFormatAccepted(GetStreamFormatData()), S_FALSE) << "DA 2.0 kinds carry no stream";

    request.Release();
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore);
}

// Lets the first allocation inside SetItems fail, then the second and so on, until a run succeeds
// because n lies beyond the last one. After each failure the outputs must be cleared, the request
// must hold no items and the out-of-memory counter must have grown by exactly one. The same
// request is used again each time, so a failure must also leave it usable.
TEST_F(AsyncRequestTest, AllocationFailureInSetItemsIsCountedAndLeavesNothing)
{
    auto request = Prepare(OPCAsyncRequestKind::Write2, 1);
    VARIANT values[2] = {R8(1.0), R8(2.0)};
    const OPCHANDLE two[2] = {handles[0], handles[1]};
    for (unsigned long n = 1; n <= 8; ++n) {
        const LONG before = GetOutOfMemoryCount();
        HRESULT* results = nullptr;
        DWORD accepted = 5;
        HRESULT hr;
        {
            // The scope covers nothing but the call under test, so the allocations of the test
            // framework are not hit.
            zrl::ScopedAllocationFailure failure(n);
            hr = request->SetItems(2, two, values, &results, &accepted);
        }
        if (hr == S_OK) {
            CoTaskMemFree(results);
            break; // past the last allocation
        }
        EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
        EXPECT_EQ(results, nullptr);
        EXPECT_EQ(accepted, 0u);
        EXPECT_EQ(GetOutOfMemoryCount(), before + 1);
        EXPECT_EQ(COPCAsyncRequest::FromInterface(request.Get())->GetAcceptedCount(), 0u);
    }
}

TEST_F(AsyncRequestTest, CheckCallbackNeedsAConnectionAndAttachGroupNeedsALinkedGroup)
{
    auto request = Prepare(OPCAsyncRequestKind::Read2, 1);
    EXPECT_EQ(request->CheckCallback(), CONNECT_E_NOCONNECTION);
    Connect();
    EXPECT_EQ(request->CheckCallback(), S_OK);

    // A group instance created on its own has not been linked to a server, and AttachGroup has to
    // refuse it. The test asks for a failure but does not fix which code.
    zrl::ComPtr<IOPCInternalGroup> unlinked;
    ASSERT_EQ(CreateGroupInstance(&unlinked), S_OK);
    zrl::ComPtr<IOPCAsyncRequest> other;
    ASSERT_EQ(CreateAsyncRequest(OPCAsyncRequestKind::Read2, &other), S_OK);
    EXPECT_TRUE(FAILED(other->AttachGroup(unlinked.Get())));
    EXPECT_EQ(other->AttachGroup(nullptr), E_INVALIDARG);
    EXPECT_EQ(other->CheckCallback(), E_FAIL) << "nothing attached";
    EXPECT_EQ(other->Execute(), E_FAIL) << "neither attached nor registered";
}

// ---- DA 2.0 kinds ---------------------------------------------------------------------------

TEST_F(AsyncRequestTest, ReadFromTheDeviceCompletesOnceWithTheAcceptedItems)
{
    Connect();
    auto request = Prepare(OPCAsyncRequestKind::Read2, 0x1234, {handles[0], 0xBAD0BAD0, handles[2]});
    ASSERT_EQ(request->CheckCallback(), S_OK);
    ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
    DWORD cancelID = 0;
    request->GetCancelID(&cancelID);
    EXPECT_NE(cancelID, 0u);
    request.Release(); // the caller's part ends here

    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'R'; }));
    // The wait ends as soon as the callback is recorded, while the task may still be running.
    // Idling lets a second completion show up and lets the task drop its reference before the
    // counts are checked.
    Idle();
    const auto reads = CallsOf('R', 0x1234);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(Handles(reads[0]), (std::vector<OPCHANDLE>{11, 13})) << "inactive items are read too";
    EXPECT_DOUBLE_EQ(reads[0].items[0].value, 1.5);
    EXPECT_DOUBLE_EQ(reads[0].items[1].value, 7.0);
    EXPECT_EQ(reads[0].items[0].result, S_OK);
    EXPECT_EQ(reads[0].items[0].quality, OPC_QUALITY_GOOD);
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore) << "the request died with the task";
    EXPECT_EQ(COPCAsyncRequest::TransactionRegistry().GetCount(), 0u);
}

TEST_F(AsyncRequestTest, WriteCompletionCarriesOnlyTheAcceptedItemsWithTheirResults)
{
    Connect();
    // The device refuses the write, so this item is accepted by SetItems and fails only when the
    // request runs. The two kinds of error stay apart: the bad handle shows in lastResults, the
    // refused write in the completion.
    devices[1]->writeResult = E_ACCESSDENIED;
    // Values run parallel to the requested handles, the bad one included. 9.0 belongs to the bad
    // handle and must be dropped with it, leaving 4.25 and 1.0 for the two accepted items.
    auto request =
        Prepare(OPCAsyncRequestKind::Write2, 77, {handles[0], 0xBAD0BAD0, handles[1]}, {R8(4.25), R8(9.0), R8(1.0)});
    EXPECT_EQ(lastSetItems, S_FALSE);
    ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
    request.Release();

    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'W'; }));
    Idle();
    const auto writes = CallsOf('W', 77);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Handles(writes[0]), (std::vector<OPCHANDLE>{11, 12}));
    EXPECT_EQ(writes[0].items[0].result, S_OK);
    EXPECT_TRUE(FAILED(writes[0].items[1].result));
    // One item failed and one succeeded, so the completion as a whole carries S_FALSE.
    EXPECT_EQ(writes[0].masterError, S_FALSE);
    EXPECT_DOUBLE_EQ(devices[0]->Value(), 4.25);
}

TEST_F(AsyncRequestTest, RefreshSendsTheActiveItemsThroughOnDataChangeWithTheClientsId)
{
    Connect();
    Deliver(handles[0], 2.5, GetCurrentFileTime());
    for (DWORD source : {kDataSourceCache, kDataSourceDevice}) {
        // Adding the source to the id gives each round its own completion to wait for, apart from
        // ordinary data changes, whose id is 0.
        auto request = Prepare(OPCAsyncRequestKind::Refresh2, 500 + source);
        ASSERT_EQ(request->SetSource(source), S_OK);
        ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
        request.Release();
        ASSERT_TRUE(sink->WaitFor([&](const auto& call) { return call.transactionId == 500 + source; }));
        Idle();
        const auto changes = CallsOf('D', 500 + source);
        ASSERT_EQ(changes.size(), 1u) << source;
        auto got = Handles(changes[0]);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<OPCHANDLE>{11, 12})) << source;
    }
}

// ---- Cancellation ---------------------------------------------------------------------------

TEST_F(AsyncRequestTest, CancelBeforeTheRunSendsOnCancelCompleteAndNoReadCompletion)
{
    Connect();
    // With the port holding tasks, the read is certain to be still queued when the cancel arrives.
    // Without the hold it might already have completed.
    port->hold = true;
    auto target = Prepare(OPCAsyncRequestKind::Read2, 0x51, {handles[0]});
    ASSERT_EQ(RegisterAndExecute(target.Get()), S_OK);
    EXPECT_TRUE(InGroupTables(target.Get()));

    // The cancel is itself a request with its own ids and its own task. Its client id of 0 is not
    // what the client sees: the cancel completion carries the target's id, 0x51.
    auto cancel = Prepare(OPCAsyncRequestKind::Cancel2, 0);
    ASSERT_EQ(cancel->SetTarget(target.Get()), S_OK);
    ASSERT_EQ(RegisterAndExecute(cancel.Get()), S_OK);
    EXPECT_FALSE(InGroupTables(target.Get())) << "a removed task leaves the group's tables";
    EXPECT_FALSE(IdsHeld(target.Get())) << "and gives its ids back";
    EXPECT_EQ(target->Cancel(), E_FAIL) << "a second cancel";
    cancel.Release();

    // The cancel's task was queued under the hold as well, so its completion can arrive only from
    // here on.
    port->Release();
    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'C'; }));
    Idle();
    EXPECT_EQ(CallsOf('C', 0x51).size(), 1u);
    EXPECT_TRUE(CallsOf('R', 0x51).empty());
    target.Release();
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore);
}

TEST_F(AsyncRequestTest, CancelAfterCompletionFailsAndSendsNoCancelCompletion)
{
    Connect();
    auto target = Prepare(OPCAsyncRequestKind::Read2, 0x52, {handles[0]});
    ASSERT_EQ(RegisterAndExecute(target.Get()), S_OK);
    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'R'; }));
    // The callback is recorded before the task has ended. The cancel below is meant to meet a
    // finished request, so the scheduler must be idle first.
    Idle();
    EXPECT_EQ(target->Cancel(), E_FAIL);

    auto cancel = Prepare(OPCAsyncRequestKind::Cancel2, 0);
    ASSERT_EQ(cancel->SetTarget(target.Get()), S_OK);
    // Register succeeds, but Execute finds that the target can no longer be cancelled. The failure
    // comes back to the caller at once and no cancel completion is queued.
    EXPECT_EQ(RegisterAndExecute(cancel.Get()), E_FAIL);
    EXPECT_FALSE(IdsHeld(cancel.Get())) << "a failed execution gives the ids back";
    cancel.Release();
    Idle();
    EXPECT_TRUE(CallsOf('C', 0x52).empty());
    EXPECT_EQ(CallsOf('R', 0x52).size(), 1u);

    // Without a target there is nothing to cancel.
    auto lone = Prepare(OPCAsyncRequestKind::Cancel2, 0);
    EXPECT_EQ(RegisterAndExecute(lone.Get()), E_FAIL);
}

TEST_F(AsyncRequestTest, RequestOfARemovedGroupCompletesNothingAndFreesEverything)
{
    Connect();
    port->hold = true;
    std::vector<zrl::ComPtr<IOPCAsyncRequest>> requests;
    requests.push_back(Prepare(OPCAsyncRequestKind::Read2, 1, {handles[0]}));
    requests.push_back(Prepare(OPCAsyncRequestKind::Write2, 2, {handles[0]}, {R8(3.0)}));
    // This request is held both here and in the vector, so both references have to go before the
    // live count can return to the baseline.
    auto refresh = Prepare(OPCAsyncRequestKind::Refresh2, 3);
    refresh->SetSource(kDataSourceCache);
    requests.push_back(refresh);
    for (auto& request : requests)
        ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);

    // Removing the group takes its queued requests with it. They end without any completion, their
    // ids are given back, and a later Cancel finds nothing left to stop.
    ASSERT_TRUE(SUCCEEDED(server->RemoveGroup(group.handle, TRUE)));
    port->Release();
    Idle();
    for (auto& request : requests) {
        EXPECT_FALSE(IdsHeld(request.Get()));
        EXPECT_EQ(request->Cancel(), E_FAIL);
    }
    requests.clear();
    refresh.Release();
    // Ordinary data changes with id 0 may have reached the sink and are fine. Any call with
    // another id would be a completion for one of the three requests.
    for (const auto& call : sink->Calls())
        EXPECT_EQ(call.transactionId, 0u) << call.kind;
    EXPECT_EQ(devices[0]->writes, 0);
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore);
    EXPECT_EQ(COPCAsyncRequest::TransactionRegistry().GetCount(), 0u);
    EXPECT_EQ(COPCAsyncRequest::CancelRegistry().GetCount(), 0u);
}

TEST_F(AsyncRequestTest, SchedulingFailureLeavesTheTablesAndGivesTheIdsBack)
{
    RefusingPort refusing;
    auto request = Prepare(OPCAsyncRequestKind::Read2, 1, {handles[0]});
    ASSERT_EQ(request->Register(), S_OK);
    // The scheduler is swapped after Register, so only Execute meets the refusal. The real port
    // goes back before any check, because the refusing one is a local object and TearDown still
    // needs a working scheduler.
    SetRuntimeScheduler(kRuntimeSchedulerSecond, &refusing);
    const HRESULT hr = request->Execute();
    SetRuntimeScheduler(kRuntimeSchedulerSecond, port.get());
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(InGroupTables(request.Get()));
    EXPECT_FALSE(IdsHeld(request.Get()));
    // The real port is back in place here, so this failure comes from the request itself: a failed
    // attempt uses it up.
    EXPECT_EQ(request->Execute(), E_FAIL) << "a request runs at most once";
}

// ---- DA 1.0 kinds ---------------------------------------------------------------------------

TEST_F(AsyncRequestTest, DA10ConnectionMustNameAnAdviseInAFormatTheKindAccepts)
{
    auto dataSink = rgtest::Make<AdviseStreamSink>();
    const DWORD data = Advise(dataSink.Get(), GetStreamFormatDataTime());
    const DWORD writeComplete = Advise(dataSink.Get(), GetStreamFormatWriteComplete());

    struct Case
    {
        OPCAsyncRequestKind kind;
        DWORD connection;
        HRESULT expected;
    };
    // Reads and refreshes need a data format and writes need the write-complete format. A
    // connection in the wrong format and an unknown number get the same answer,
    // CONNECT_E_NOCONNECTION.
    for (const Case& c : {Case{OPCAsyncRequestKind::Read1, data, S_OK},
                          Case{OPCAsyncRequestKind::Read1, writeComplete, CONNECT_E_NOCONNECTION},
                          Case{OPCAsyncRequestKind::Read1, 0xDEAD, CONNECT_E_NOCONNECTION},
                          Case{OPCAsyncRequestKind::Refresh1, data, S_OK},
                          Case{OPCAsyncRequestKind::Refresh1, writeComplete, CONNECT_E_NOCONNECTION},
                          Case{OPCAsyncRequestKind::Write1, writeComplete, S_OK},
                          Case{OPCAsyncRequestKind::Write1, data, CONNECT_E_NOCONNECTION}}) {
        auto request = Prepare(c.kind, 0);
        EXPECT_EQ(request->SetConnection(c.connection), c.expected) << static_cast<int>(c.kind) << " " << c.connection;
    }
}

TEST_F(AsyncRequestTest, DA10ReadAndWriteSendOneStreamWithTheirTransactionId)
{
    auto dataSink = rgtest::Make<AdviseStreamSink>();
    const DWORD data = Advise(dataSink.Get(), GetStreamFormatDataTime());
    const DWORD writeComplete = Advise(dataSink.Get(), GetStreamFormatWriteComplete());
    const FILETIME delivered = HoursAgo(-1); // newer than what the devices gave the caches
    Deliver(handles[1], 0.0, delivered);

    // Cache read of two items (one rejected).
    auto read = Prepare(OPCAsyncRequestKind::Read1, 0, {handles[1], 0xBAD0BAD0, handles[0]});
    ASSERT_EQ(read->SetConnection(data), S_OK);
    ASSERT_EQ(read->SetSource(kDataSourceCache), S_OK);
    ASSERT_EQ(RegisterAndExecute(read.Get()), S_OK);
    // DA 1.0 requests are prepared with a client id of 0, and the stream carries the id given out
    // by the server. It has to be fetched before the test drops its reference.
    DWORD readID = 0;
    read->GetTransactionID(&readID);
    read.Release();
    // In a data stream the group header takes 20 bytes, with the item count at 4 and the
    // transaction id at 12. Item headers of 20 bytes follow, each beginning with the client
    // handle, so the handles lie at 20 and 40 and the first item's time at 20 + 12 = 32.
    auto stream = dataSink->WaitFor(GetStreamFormatDataTime(), readID, 12);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->first, GetStreamFormatDataTime()) << "the advise's own format";
    EXPECT_EQ(AdviseStreamSink::At<DWORD>(stream->second, 4), 2u);
    EXPECT_EQ(AdviseStreamSink::At<OPCHANDLE>(stream->second, 20), 12u);
    EXPECT_EQ(AdviseStreamSink::At<OPCHANDLE>(stream->second, 40), 11u);
    EXPECT_EQ(AdviseStreamSink::At<ULONGLONG>(stream->second, 32), zrl::FileTimeToUInt64(delivered))
        << "from the cache";

    // Device write of two items.
    auto write = Prepare(OPCAsyncRequestKind::Write1, 0, {handles[0], handles[1]}, {R8(8.0), R8(0.0)});
    ASSERT_EQ(write->SetConnection(writeComplete), S_OK);
    ASSERT_EQ(RegisterAndExecute(write.Get()), S_OK);
    DWORD writeID = 0;
    write->GetTransactionID(&writeID);
    EXPECT_NE(writeID, readID);
    write.Release();
    // The write-complete header is shorter, 16 bytes with the count at 0 and the transaction id at
    // 8. The first item follows with its client handle at 16 and its result at 20.
    stream = dataSink->WaitFor(GetStreamFormatWriteComplete(), writeID, 8);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(stream->first, GetStreamFormatWriteComplete());
    EXPECT_EQ(AdviseStreamSink::At<DWORD>(stream->second, 0), 2u);
    EXPECT_EQ(AdviseStreamSink::At<OPCHANDLE>(stream->second, 16), 11u);
    EXPECT_EQ(AdviseStreamSink::At<HRESULT>(stream->second, 20), S_OK);
    EXPECT_DOUBLE_EQ(devices[0]->Value(), 8.0);

    // Refresh of the active items from the device.
    auto refresh = Prepare(OPCAsyncRequestKind::Refresh1, 0);
    ASSERT_EQ(refresh->SetConnection(data), S_OK);
    ASSERT_EQ(refresh->SetSource(kDataSourceDevice), S_OK);
    ASSERT_EQ(RegisterAndExecute(refresh.Get()), S_OK);
    DWORD refreshID = 0;
    refresh->GetTransactionID(&refreshID);
    refresh.Release();
    stream = dataSink->WaitFor(GetStreamFormatDataTime(), refreshID, 12);
    ASSERT_TRUE(stream.has_value());
    // Two items, because the third one is inactive and a refresh leaves it out.
    EXPECT_EQ(AdviseStreamSink::At<DWORD>(stream->second, 4), 2u);
    Idle();
}

TEST_F(AsyncRequestTest, DA10CancelledReadSendsNoStream)
{
    auto dataSink = rgtest::Make<AdviseStreamSink>();
    const DWORD data = Advise(dataSink.Get(), GetStreamFormatData());
    port->hold = true;
    auto read = Prepare(OPCAsyncRequestKind::Read1, 0, {handles[0]});
    ASSERT_EQ(read->SetConnection(data), S_OK);
    ASSERT_EQ(read->SetSource(kDataSourceDevice), S_OK);
    ASSERT_EQ(RegisterAndExecute(read.Get()), S_OK);
    // Cancelled directly and not through a Cancel2 request, so no cancel completion is involved.
    // The second attempt fails because the first has already taken the task away.
    EXPECT_EQ(read->Cancel(), S_OK);
    EXPECT_EQ(read->Cancel(), E_FAIL);
    port->Release();
    Idle();
    // The block list is read directly, so the sink's own mutex is needed. Offset 12 is the
    // transaction id of a data stream: 0 marks a data change, and the cancelled read would have
    // shown its own id.
    std::lock_guard lock(dataSink->mutex);
    for (const auto& block : dataSink->blocks)
        EXPECT_EQ(AdviseStreamSink::At<DWORD>(block.second, 12), 0u) << "only data changes, no completion";
}

// ---- DA 3.0 kinds ---------------------------------------------------------------------------

TEST_F(AsyncRequestTest, ReadMaxAgeGivesEachAcceptedItemTheMaxAgeTheClientGaveIt)
{
    Connect();
    // The cache now holds 100 with a time one hour ahead, while the device still has 1.5. The
    // value in the completion therefore tells where the read took it from.
    Deliver(handles[0], 100.0, HoursAgo(-1));
    devices[1]->SetValue(0.0); // the cache still holds the device's first value, 1
    auto request = Prepare(OPCAsyncRequestKind::ReadMaxAge, 0x3A, {handles[0], 0xBAD0BAD0, handles[1]});
    zrl::ComPtr<IOPCAsyncRequestReadMaxAge> maxAges;
    ASSERT_EQ(request.As(maxAges), S_OK);
    // Ages are given for all three requested handles, and lastResults tells SetMaxAges which to
    // skip. Client handle 12 must get the third age, 0, and so read 0 from its device; with the
    // refused handle's age it would take the cached 1.
    const DWORD ages[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0};
    EXPECT_EQ(maxAges->SetMaxAges(0, lastResults.data(), ages), E_FAIL);
    EXPECT_EQ(maxAges->SetMaxAges(3, nullptr, ages), E_INVALIDARG);
    EXPECT_EQ(maxAges->SetMaxAges(3, lastResults.data(), nullptr), E_INVALIDARG);
    ASSERT_EQ(maxAges->SetMaxAges(3, lastResults.data(), ages), S_OK);
    ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
    // Both interface pointers belong to the same request, so both are dropped to leave it to its
    // task.
    maxAges.Release();
    request.Release();

    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'R'; }));
    Idle();
    const auto reads = CallsOf('R', 0x3A);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(Handles(reads[0]), (std::vector<OPCHANDLE>{11, 12}));
    EXPECT_DOUBLE_EQ(reads[0].items[0].value, 100.0) << "any age: from the cache";
    EXPECT_DOUBLE_EQ(reads[0].items[1].value, 0.0) << "age 0: from the device";
}

TEST_F(AsyncRequestTest, WriteVQTKeepsTheRecordsOfTheAcceptedItems)
{
    Connect();
    // The bad handle comes first on purpose. If the records were not matched against the results,
    // the accepted item would get records[0] and the device would end with -1.0 instead of 6.5.
    auto request = Prepare(OPCAsyncRequestKind::WriteVQT, 0x3B, {0xBAD0BAD0, handles[0]});
    zrl::ComPtr<IOPCAsyncRequestWriteVQT> vqts;
    ASSERT_EQ(request.As(vqts), S_OK);
    OPCITEMVQT records[2] = {};
    records[0].vDataValue = R8(-1.0);
    records[1].vDataValue = R8(6.5);
    records[1].bQualitySpecified = TRUE;
    records[1].wQuality = OPC_QUALITY_GOOD;
    EXPECT_EQ(vqts->SetVQTs(0, lastResults.data(), records), E_FAIL);
    EXPECT_EQ(vqts->SetVQTs(2, lastResults.data(), nullptr), E_INVALIDARG);
    ASSERT_EQ(vqts->SetVQTs(2, lastResults.data(), records), S_OK);
    ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
    vqts.Release();
    request.Release();

    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.kind == 'W'; }));
    Idle();
    const auto writes = CallsOf('W', 0x3B);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(Handles(writes[0]), (std::vector<OPCHANDLE>{11}));
    EXPECT_EQ(writes[0].items[0].result, S_OK);
    EXPECT_DOUBLE_EQ(devices[0]->Value(), 6.5);
}

TEST_F(AsyncRequestTest, RefreshMaxAgeSendsTheActiveItemsThroughOnDataChange)
{
    Connect();
    Deliver(handles[0], 5.0, HoursAgo(-1));
    auto request = Prepare(OPCAsyncRequestKind::RefreshMaxAge, 0x3C);
    zrl::ComPtr<IOPCAsyncRequestRefreshMaxAge> maxAge;
    ASSERT_EQ(request.As(maxAge), S_OK);
    // With the largest age any cached value is fresh enough, so Line1.Temp must arrive as the
    // delivered 5.0 and not as the 1.5 its device holds.
    ASSERT_EQ(maxAge->SetMaxAge(0xFFFFFFFF), S_OK);
    ASSERT_EQ(RegisterAndExecute(request.Get()), S_OK);
    maxAge.Release();
    request.Release();

    ASSERT_TRUE(sink->WaitFor([](const auto& call) { return call.transactionId == 0x3C; }));
    Idle();
    const auto changes = CallsOf('D', 0x3C);
    ASSERT_EQ(changes.size(), 1u);
    std::map<OPCHANDLE, double> values;
    for (const auto& item : changes[0].items)
        values[item.handle] = item.value;
    EXPECT_EQ(values.size(), 2u) << "the inactive item is left out";
    EXPECT_DOUBLE_EQ(values[11], 5.0);
    EXPECT_TRUE(values.contains(12));
}

TEST_F(AsyncRequestTest, DA30KindsSendNothingWhenTheWholeOperationFails)
{
    // With every item rejected the group's operation refuses the empty list.
    Connect();
    auto read = Prepare(OPCAsyncRequestKind::ReadMaxAge, 0x3E, {0xBAD0BAD0});
    zrl::ComPtr<IOPCAsyncRequestReadMaxAge> maxAges;
    ASSERT_EQ(read.As(maxAges), S_OK);
    const DWORD age = 0;
    // lastResults still belongs to the read here. The next Prepare replaces it, so the ages have
    // to be set first.
    ASSERT_EQ(maxAges->SetMaxAges(1, lastResults.data(), &age), S_OK);
    auto write = Prepare(OPCAsyncRequestKind::WriteVQT, 0x3F, {0xBAD0BAD0});
    zrl::ComPtr<IOPCAsyncRequestWriteVQT> vqts;
    ASSERT_EQ(write.As(vqts), S_OK);
    OPCITEMVQT record{};
    ASSERT_EQ(vqts->SetVQTs(1, lastResults.data(), &record), S_OK);
    // Execute only queues the request and succeeds. The operation is refused later, inside the
    // task, where the failure leads to no completion at all, yet the ids must still be given back.
    ASSERT_EQ(RegisterAndExecute(read.Get()), S_OK);
    ASSERT_EQ(RegisterAndExecute(write.Get()), S_OK);
    Idle();
    EXPECT_TRUE(CallsOf('R', 0x3E).empty());
    EXPECT_TRUE(CallsOf('W', 0x3F).empty());
    EXPECT_FALSE(IdsHeld(read.Get()));
    EXPECT_FALSE(IdsHeld(write.Get()));
}

// ---- Races ----------------------------------------------------------------------------------

TEST_F(AsyncRequestTest, RequestsRacingCancelAndGroupRemovalCompleteAtMostOnce)
{
    Connect();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 40;
    std::mutex issuedLock;
    std::vector<zrl::ComPtr<IOPCAsyncRequest>> issued;
    std::atomic<int> cancelled{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread 0 uses 1000 to 1039, thread 3 uses 4000 to 4039, so each request has an
                // id of its own and none is 0. A count above 1 later on can thus only be a
                // repeated completion.
                const DWORD id = static_cast<DWORD>(1000 * (t + 1) + i);
                HRESULT setItems = E_FAIL;
                std::vector<HRESULT> results;
                DWORD accepted = 0;
                zrl::ComPtr<IOPCAsyncRequest> request =
                    i % 2 == 0 ? MakeRequest(OPCAsyncRequestKind::Read2, id, {handles[0], handles[1]}, {}, &setItems,
                                             &results, &accepted)
                               : MakeRequest(OPCAsyncRequestKind::Write2, id, {handles[0]}, {R8(i)}, &setItems,
                                             &results, &accepted);
                // What the group's entry points do: nothing accepted, nothing queued.
                if (!request || accepted == 0 || FAILED(request->Register()))
                    continue;
                if (FAILED(request->Execute()))
                    continue;
                // Only requests that were queued successfully are listed. The vector is shared
                // with the cancelling and the removing thread, hence the lock.
                std::lock_guard lock(issuedLock);
                issued.push_back(request);
            }
        });
    std::thread canceller([&] {
        // The fixed seed repeats the sequence of random numbers, though not the timing between the
        // threads.
        std::mt19937 random(7);
        while (!stop.load()) {
            zrl::ComPtr<IOPCAsyncRequest> victim;
            {
                // The lock covers only the copying of the reference. Cancel runs outside it, so it
                // can truly race with the producers, and the copy keeps the request alive
                // meanwhile.
                std::lock_guard lock(issuedLock);
                if (!issued.empty())
                    victim = issued[random() % issued.size()];
            }
            if (victim && victim->Cancel() == S_OK)
                ++cancelled;
            // Now and then requests wait in the queue, where a cancel or the removal finds them.
            port->hold = random() % 4 == 0;
            std::this_thread::yield();
        }
    });
    std::thread remover([&] {
        while (!stop.load()) {
            std::lock_guard lock(issuedLock);
            // The limit is 4 * 40 / 2 = 80 requests, so the group disappears while the producers
            // are still expected to be at work and the later ones meet a removed group.
            if (issued.size() >= kThreads * kPerThread / 2)
                break;
        }
        server->RemoveGroup(group.handle, TRUE);
    });
    for (auto& producer : producers)
        producer.join();
    // The remover is joined before stop is set, so the canceller keeps running through the whole
    // removal.
    remover.join();
    stop = true;
    canceller.join();
    // The canceller may have left the hold on, and tasks still waiting must run before the results
    // are counted.
    port->Release();
    Idle();

    // Id 0 marks ordinary data changes, which may come any number of times and are left out.
    // Keying by kind as well as id keeps a read and a write apart.
    std::map<std::pair<char, DWORD>, int> completions;
    for (const auto& call : sink->Calls())
        if (call.transactionId != 0)
            ++completions[{call.kind, call.transactionId}];
    for (const auto& [key, count] : completions)
        EXPECT_EQ(count, 1) << key.first << " " << key.second;
    // A successfully cancelled request must not complete too, so the two sets cannot overlap. The
    // sum may fall short of the total because the removal ends some requests silently.
    EXPECT_LE(completions.size() + static_cast<size_t>(cancelled.load()), issued.size());

    for (auto& request : issued) {
        EXPECT_FALSE(IdsHeld(request.Get()));
        EXPECT_EQ(request->Cancel(), E_FAIL);
    }
    issued.clear();
    EXPECT_EQ(COPCAsyncRequest::GetLiveCount(), liveBefore);
    EXPECT_EQ(COPCAsyncRequest::TransactionRegistry().GetCount(), 0u);
    EXPECT_EQ(COPCAsyncRequest::CancelRegistry().GetCount(), 0u);
}

TEST_F(AsyncRequestTest, LiveRequestsNeverShareAnId)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // Sixty ids remain before the wrap, and the threads ask for 4 * 50 = 200, so the transaction
    // series passes its end and starts again at 1 while many ids are held.
    COPCAsyncRequest::TransactionRegistry().SetLastId(0xFFFFFFFF - 60);
    std::vector<std::vector<zrl::ComPtr<IOPCAsyncRequest>>> kept(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                zrl::ComPtr<IOPCAsyncRequest> request;
                if (FAILED(CreateAsyncRequest(OPCAsyncRequestKind::Read2, &request)) || FAILED(request->Register()))
                    continue;
                if (i % 3 == 0)
                    continue; // released at once: its ids come back for reuse
                // Each thread writes only to its own list, and the outer vector already has its
                // full size, so no lock is needed. Keeping the reference keeps the ids taken until
                // the comparison.
                kept[t].push_back(request);
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::set<DWORD> transactionIDs;
    std::set<DWORD> cancelIDs;
    size_t live = 0;
    for (auto& list : kept)
        for (auto& request : list) {
            DWORD transactionID = 0;
            DWORD cancelID = 0;
            request->GetTransactionID(&transactionID);
            request->GetCancelID(&cancelID);
            EXPECT_NE(transactionID, 0u);
            EXPECT_NE(cancelID, 0u);
            transactionIDs.insert(transactionID);
            cancelIDs.insert(cancelID);
            ++live;
        }
    // A set drops duplicates, so two live requests sharing an id would make it smaller than live.
    // With i % 3 == 0 released, each thread keeps 33 of its 50 requests, 132 in all if every call
    // succeeds.
    EXPECT_EQ(transactionIDs.size(), live);
    EXPECT_EQ(cancelIDs.size(), live);
}

} // namespace
} // namespace datest
