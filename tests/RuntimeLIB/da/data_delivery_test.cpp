// Data changes, completions, refreshes and keep-alive from the runtime group to its clients.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include "RuntimeLIB/framework/OPCRecords.h"
#include "tests/RuntimeLIB/da/da_test_support.h"

#include "platform/opc/opc_errors.h"

#include <set>
#include <thread>

using namespace rgtest;

namespace {

using DataDeliveryTest = RuntimeGroupFixture;

// Counts the recorded data changes that carry no items, which is how a keep-alive shows up in the
// recorder. Refreshes and completions have other kinds, and a data change with values has items,
// so neither is counted.
std::size_t EmptyDataChanges(RecordingCallback* sink)
{
    std::size_t empty = 0;
    for (const auto& call : sink->Calls())
        if (call.kind == 'D' && call.items.empty())
            ++empty;
    return empty;
}

// Runs on the fixture's stepped clock, so the keep-alive period can be checked to the millisecond.
// The sequence covers revision of the time, the first schedule, two quiet periods, a busy stretch
// and switching off, and each part relies on the counts left by the one before.
TEST_F(DataDeliveryTest, KeepAliveRevisionAndEmptyDataChanges)
{
    DWORD revised = 0;
    // A time of 1 is raised to 2 and reported with a success code that says so; asking for 2
    // itself is then plain S_OK. A caller must therefore read the revised value and not just test
    // for success.
    EXPECT_EQ(rg->SetKeepAlive(1, &revised), OPC_S_UNSUPPORTEDRATE);
    EXPECT_EQ(revised, 2u);
    EXPECT_EQ(rg->SetKeepAlive(2, &revised), S_OK);
    EXPECT_EQ(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u) << "inactive: no check scheduled";
    EXPECT_EQ(rg->SetKeepAlive(5000, &revised), S_OK);
    DWORD keepAlive = 0;
    rg->GetKeepAlive(&keepAlive);
    EXPECT_EQ(keepAlive, 5000u);

    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    Idle();
    EXPECT_NE(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u) << "the timer's start schedules it";
    // The one call so far is the item's first update. The loop below measures its first 5000 ms
    // from here, so a further call at this point would shift every count that follows.
    ASSERT_EQ(sink->Count(), 1u);

    // A quiet group is heard from once per keep-alive time.
    for (int step = 0; step < 2; ++step) {
        // 4999 ms is one short of the period and must add nothing; the next 1 ms completes 5000
        // and must add exactly one. The second round shows that an empty data change starts a new
        // period itself, so the next comes 5000 ms after it.
        AdvanceMs(4999);
        EXPECT_EQ(EmptyDataChanges(sink.Get()), static_cast<std::size_t>(step));
        AdvanceMs(1);
        EXPECT_EQ(EmptyDataChanges(sink.Get()), static_cast<std::size_t>(step + 1));
    }
    const auto calls = sink->Calls();
    // A keep-alive is not the answer to a client request, so it carries transaction id 0. The
    // group handle is still filled in, so the client can tell which group is alive.
    EXPECT_EQ(calls.back().transactionId, 0u);
    EXPECT_EQ(calls.back().group, 77u);

    // Data changes every second keep the keep-alive quiet.
    for (LONG second = 1; second <= 12; ++second) {
        // Each delivery is sent within its 1000 ms step and restarts the 5000 ms wait. Without
        // that restart the twelve seconds would hold keep-alives at about 5 and 10 seconds, and
        // the empty count would rise above 2.
        Deliver(node.Get(), second);
        AdvanceMs(1000);
    }
    EXPECT_EQ(EmptyDataChanges(sink.Get()), 2u);
    // Two empty changes, one first update and twelve deliveries make 15 calls, so no delivery was
    // merged with another or sent twice.
    EXPECT_EQ(sink->Count(), 2u + 1u + 12u);

    // Zero switches the keep-alive off and drops the scheduled check at once. The 20000 ms that
    // follow would have held four periods of 5000.
    EXPECT_EQ(rg->SetKeepAlive(0, &revised), S_OK);
    EXPECT_EQ(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u);
    AdvanceMs(20000);
    EXPECT_EQ(EmptyDataChanges(sink.Get()), 2u);
}

// A client that changes the keep-alive time from inside the keep-alive's own empty data change:
// the check that calls it is spent, yet the change must succeed and move the next check.
class KeepAliveChangingCallback : public RecordingCallback
{
public:
    // Runs inside the group's own send, so SetKeepAlive is entered again from the callback. The
    // exchange on the flag lets only the first empty data change do this. The call is passed on to
    // the recorder afterwards, so the keep-alive that triggers the change is counted too.
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT masterQuality, HRESULT masterError, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* timestamps,
                         HRESULT* results) override
    {
        if (count == 0 && target != nullptr && !changed.exchange(true)) {
            DWORD revised = 0;
            answer = target->SetKeepAlive(3000, &revised);
        }
        return RecordingCallback::OnDataChange(transactionId, group, masterQuality, masterError, count, handles, values,
                                               qualities, timestamps, results);
    }

    // A plain pointer that holds no reference: the runtime group must outlive the calls made
    // through it. While it is null the sink only records.
    IOPCInternalRuntimeGroup* target = nullptr;
    std::atomic<bool> changed{false};
    // Starts as a failure code, so a SetKeepAlive that was never made cannot pass for one that
    // returned S_OK.
    std::atomic<HRESULT> answer{E_UNEXPECTED};
};

TEST_F(DataDeliveryTest, KeepAliveChangedWhileItsCheckSendsMovesTheNextCheck)
{
    DWORD revised = 0;
    ASSERT_EQ(rg->SetKeepAlive(1000, &revised), S_OK);
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Make<KeepAliveChangingCallback>();
    // Set before Advise, because from then on the group may call the sink.
    sink->target = rg.Get();
    zrl::ComPtr<IConnectionPoint> point;
    // The sink is this test's own class, so the test advises it by hand and keeps the cookie for
    // the Unadvise at the end.
    ASSERT_EQ(runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    Add(NewItem(node.Get(), 1).Get());
    Idle();

    // Completes the first period of 1000 ms. The check sends the empty data change, and the sink
    // sets the time to 3000 from within it.
    AdvanceMs(1000);
    ASSERT_TRUE(sink->changed.load()) << "the keep-alive was sent";
    EXPECT_EQ(sink->answer.load(), S_OK);
    // The running check has used up its own task, so a nonzero id here means that a new one was
    // scheduled.
    EXPECT_NE(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u);
    // The next check comes after the new time, not the old one.
    AdvanceMs(2999);
    // Only the first keep-alive has been counted 2999 ms later. Had the old time of 1000 stayed in
    // force, two more would have come by now; the last millisecond completes 3000 and brings the
    // second.
    EXPECT_EQ(EmptyDataChanges(sink.Get()), 1u);
    AdvanceMs(1);
    EXPECT_EQ(EmptyDataChanges(sink.Get()), 2u);
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
}

// The keep-alive check lives and dies with the group's update timer: deactivating the group must
// remove it, and a new time set meanwhile must not bring it back.
TEST_F(DataDeliveryTest, KeepAliveStopsWithTheTimer)
{
    auto node = NewNode(u"A");
    DWORD revised = 0;
    rg->SetKeepAlive(1000, &revised);
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto item = NewItem(node.Get(), 1);
    Add(item.Get());
    // No client is connected in this test, so the check is scheduled whether or not there is
    // anyone to send to.
    EXPECT_NE(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u);
    rg->SetActive(FALSE);
    EXPECT_EQ(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u);
    // The new time is accepted, but the id stays 0 because the group has no running timer for the
    // check to go with.
    EXPECT_EQ(rg->SetKeepAlive(3000, &revised), S_OK) << "inactive: nothing to schedule";
    EXPECT_EQ(runtimeGroup->GetKeepAliveTaskIdForTesting(), 0u);
}

// With no client connected the completions still answer S_OK, since there is nobody to fail. Only
// the max-age data change answers S_FALSE, as does the query for a connection, so a caller can
// tell that nothing was delivered.
TEST_F(DataDeliveryTest, FanOutWithoutConnections)
{
    OPCHANDLE handles[1] = {1};
    HRESULT results[1] = {S_OK};
    VARIANT values[1];
    VariantInit(&values[0]);
    WORD qualities[1] = {OPC_QUALITY_GOOD};
    FILETIME times[1] = {};
    // The array order differs between these methods: the read completion takes times, qualities,
    // values, while the refresh takes values, qualities, times.
    EXPECT_EQ(rg->FireOnReadComplete(1, 1, handles, times, qualities, values, results), S_OK);
    EXPECT_EQ(rg->FireRefreshComplete(1, 1, handles, values, qualities, times, results), S_OK);
    EXPECT_EQ(rg->FireOnWriteComplete(1, 1, handles, results), S_OK);
    EXPECT_EQ(rg->FireVQTWriteComplete(1, 1, handles, results), S_OK);
    EXPECT_EQ(rg->FireOnCancelComplete(1, 0), S_OK);
    EXPECT_EQ(rg->FireMaxAgeDataChange(1, 1, handles, values, qualities, times, results), S_FALSE);
    EXPECT_EQ(rg->HasCallbackConnection(), S_FALSE);
    // The counters are unsigned, so a sum of 0 shows with one check that none of the four has
    // moved.
    EXPECT_EQ(component->Counter(86) + component->Counter(87) + component->Counter(88) + component->Counter(89), 0u);
}

// Two clients get the same five notifications, and one of them answers E_FAIL to the first four.
// The group must still reach the other client each time and report the partial failure as S_FALSE
// rather than as an error.
TEST_F(DataDeliveryTest, FailingClientDoesNotStopTheOthers)
{
    auto failing = Connect();
    auto healthy = Connect();
    failing->answer = E_FAIL;
    EXPECT_EQ(rg->HasCallbackConnection(), S_OK);

    OPCHANDLE handles[2] = {1, 2};
    HRESULT results[2] = {S_OK, S_FALSE};
    VARIANT values[2];
    VariantInit(&values[0]);
    VariantInit(&values[1]);
    WORD qualities[2] = {OPC_QUALITY_GOOD, OPC_QUALITY_GOOD};
    FILETIME times[2] = {};

    // The refresh passes the item results on as they are, so the S_FALSE of the second item makes
    // the master error S_FALSE. Both qualities are good, so the master quality stays S_OK.
    EXPECT_EQ(rg->FireRefreshComplete(5, 2, handles, values, qualities, times, results), S_FALSE);
    ASSERT_EQ(healthy->Count(), 1u);
    EXPECT_EQ(healthy->Calls()[0].kind, 'R');
    EXPECT_EQ(healthy->Calls()[0].transactionId, 5u);
    EXPECT_EQ(healthy->Calls()[0].masterError, S_FALSE) << "S_FALSE is not S_OK";
    EXPECT_EQ(healthy->Calls()[0].masterQuality, S_OK);

    qualities[1] = OPC_QUALITY_UNCERTAIN;
    // This call rewrites the caller's results array before sending, so the master error becomes
    // S_OK although the same array gave S_FALSE above. The uncertain quality set just before turns
    // the master quality to S_FALSE instead.
    EXPECT_EQ(rg->FireOnReadComplete(6, 2, handles, times, qualities, values, results), S_FALSE);
    EXPECT_EQ(results[1], S_OK) << "the read completion turns S_FALSE into S_OK";
    EXPECT_EQ(healthy->Calls()[1].masterError, S_OK);
    EXPECT_EQ(healthy->Calls()[1].masterQuality, S_FALSE);

    EXPECT_EQ(rg->FireOnWriteComplete(7, 2, handles, results), S_FALSE);
    EXPECT_EQ(rg->FireOnCancelComplete(8, 0), S_FALSE);
    failing->answer = S_OK;
    // With both clients answering S_OK the return is S_OK again, so an earlier failure neither
    // sticks nor disconnects the client.
    EXPECT_EQ(runtimeGroup->FireOnDataChange(0, 2, handles, values, qualities, times, results), S_OK);
    const auto calls = healthy->Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[2].kind, 'W');
    EXPECT_EQ(calls[3].kind, 'C');
    EXPECT_EQ(calls[3].group, 77u);
    EXPECT_EQ(calls[4].kind, 'D');
    EXPECT_EQ(failing->Count(), 5u);
    // Five notifications to two clients are ten calls, and the counters 86 to 89 add up to ten: 2
    // + 4 + 2 + 2. A call that the client fails is therefore counted like one it accepts.
    EXPECT_EQ(component->Counter(87), 4u);
    EXPECT_EQ(component->Counter(88), 2u);
    EXPECT_EQ(component->Counter(89), 2u);
    EXPECT_EQ(component->Counter(86), 2u);
    EXPECT_EQ(component->Counter(116), 4u);
}

TEST_F(DataDeliveryTest, RefreshFromCacheClearsChangedFlags)
{
    rg->SetSubscriptionMode(kSubscriptionModeChangedFlags);
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto itemA = NewItem(a.Get(), 1);
    auto itemB = NewItem(b.Get(), 2);
    Add(itemA.Get());
    Add(itemB.Get());
    Idle();
    // Connected only after the items have settled, so the recorder starts empty and the refresh
    // below is its first call.
    auto sink = Connect();
    Deliver(a.Get(), 7);
    // A cache refresh sends both items, though only A has changed, and has reached the sink by the
    // time it returns. That is why the calls can be read without advancing the clock.
    ASSERT_EQ(rg->SendCallbackRefresh(33, kDataSourceCache), S_OK);
    auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].transactionId, 33u);
    ASSERT_EQ(calls[0].items.size(), 2u);
    for (const auto& item : calls[0].items) {
        if (item.handle == 1) {
            EXPECT_EQ(item.value, 7.0);
        }
    }
    AdvanceMs(50); // the first full update of the new subscriber
    AdvanceMs(50);
    calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].items.size(), 2u) << "full update";
    AdvanceMs(50);
    EXPECT_EQ(sink->Count(), 2u) << "the refresh took the changes: the mode-0 tick sends nothing";
}

// The test calls CollectAndSend directly to see its result. The update time is reported to the
// owning group before the clients are called, so a failing report stops the send and becomes the
// return value.
TEST_F(DataDeliveryTest, FailedUpdateTimeReportSuppressesTheSend)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    group->reportResult = E_FAIL;
    EXPECT_EQ(runtimeGroup->CollectAndSend(TRUE), E_FAIL);
    EXPECT_EQ(sink->Count(), 0u);
    group->reportResult = S_OK;
    // The same call succeeds once the report does, and the client gets its update: the failed
    // attempt did not use up the data.
    EXPECT_EQ(runtimeGroup->CollectAndSend(TRUE), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(runtimeGroup->CollectAndSend(FALSE), S_FALSE) << "nothing changed";
}

// The runtime group can outlive its links to the owning group and the DA component. With both set
// to null a send must still reach the client and merely skip the report and the counter.
TEST_F(DataDeliveryTest, SendAfterTheGroupLetGoNeitherReportsNorCounts)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    rg->SetOwner(nullptr);
    rg->SetDAComponent(nullptr);
    EXPECT_EQ(runtimeGroup->CollectAndSend(TRUE), S_OK);
    EXPECT_EQ(sink->Count(), 1u);
    EXPECT_EQ(group->reports.load(), 0);
    EXPECT_EQ(component->Counter(86), 0u);
}

// Disconnecting the clients also clears the enable flag and stops the update timer, so the group
// does not go on ticking with nobody to send to.
TEST_F(DataDeliveryTest, DisconnectClientsDisablesTheGroup)
{
    auto node = NewNode(u"A");
    rg->SetActive(TRUE);
    rg->SetEnable(TRUE);
    auto sink = Connect();
    Add(NewItem(node.Get(), 1).Get());
    Idle();
    EXPECT_EQ(rg->DisconnectClients(), S_OK);
    // Preset to TRUE, so a GetEnable that wrote nothing would fail the check below.
    BOOL enable = TRUE;
    rg->GetEnable(&enable);
    EXPECT_FALSE(enable);
    EXPECT_EQ(runtimeGroup->GetTimerIdForTesting(), 0u);
}

} // namespace

namespace {

TEST_F(DataDeliveryTest, RefreshFromTheDeviceReadsEveryItemThroughTheEngine)
{
    auto a = NewNode(u"A");
    auto b = NewNode(u"B");
    rg->SetActive(TRUE);
    Add(NewItem(a.Get(), 1).Get());
    Add(NewItem(b.Get(), 2).Get());
    auto sink = Connect();
    // The refresh reads through the engine and has called the sink when it returns. Its result is
    // tested for success in general, because the items themselves fail.
    const HRESULT hr = rg->SendCallbackRefresh(12, kDataSourceDevice);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].transactionId, 12u);
    ASSERT_EQ(calls[0].items.size(), 2u);
    // The base item node has no device behind it: each item carries the node's own answer.
    std::set<OPCHANDLE> handles;
    for (const auto& item : calls[0].items) {
        handles.insert(item.handle);
        EXPECT_EQ(item.result, OPC_E_INVALID_PID);
        EXPECT_EQ(item.vt, VT_EMPTY);
    }
    // Together with the size of 2 asserted above, the set proves that each handle came exactly
    // once, without depending on the order of the items.
    EXPECT_EQ(handles, (std::set<OPCHANDLE>{1, 2}));
    // Failed items do not fail the callback: they lower the master error to S_FALSE, and each item
    // carries its own code.
    EXPECT_EQ(calls[0].masterError, S_FALSE);
}

} // namespace

// ---- With the real group, server object and engine ---------------------------------------------

namespace {

// These tests run in real time with a 10 ms group, so they wait for a matching call instead of
// stepping a clock, and check counters only against a lower bound.
class DataDeliveryStackTest : public datest::DAStackTest
{};

TEST_F(DataDeliveryStackTest, ClientReceivesNodeValuesThroughTheRealGroup)
{
    auto server = NewClient();
    AddedGroup group = AddGroup(server.Get(), u"live", 10);
    ASSERT_TRUE(SUCCEEDED(group.hr));
    OPCITEMDEF def{};
    def.szAccessPath = const_cast<LPWSTR>(u"");
    def.szItemID = const_cast<LPWSTR>(u"Line1.Temp");
    def.bActive = TRUE;
    // The client's own handle for the item. The callback identifies the item by it, so the wait
    // below looks for 5.
    def.hClient = 5;
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.items->AddItems(1, &def, &results, &errors), S_OK);
    // AddItems allocates both arrays and the caller must free them; the results go through the
    // helper, the error codes straight to CoTaskMemFree.
    FreeItemResultArray(1, results);
    CoTaskMemFree(errors);

    auto sink = Make<RecordingCallback>();
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    // Waiting for the first update before changing the node keeps the two apart. Otherwise 12.5
    // could arrive as part of the first update, and the counters would not be sure to reach 2.
    ASSERT_TRUE(sink->WaitFor([](const RecordingCallback::Call& call) { return call.items.size() == 1; }))
        << "the first update";

    zrl::ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(Component()->GetRuntime(&runtime), S_OK);
    zrl::ComPtr<IOPCItemNode> node;
    ASSERT_EQ(runtime->FindItem(u"", u"Line1.Temp", &node), S_OK);
    VARIANT value = itemtest::R8(12.5);
    const FILETIME now = GetCurrentFileTime();
    // Puts the value into the node directly, with no device read, and the group's next update
    // picks it up from there.
    node->UpdateValue(0, now, now, OPC_QUALITY_GOOD, &value, S_OK);
    EXPECT_TRUE(sink->WaitFor([](const RecordingCallback::Call& call) {
        return call.items.size() == 1 && call.items[0].handle == 5 && call.items[0].value == 12.5;
    })) << "the node's value reaches the client";
    EXPECT_TRUE(datest::Traces().Has(u"Calling IOPCDataCallback::OnDataChange", 100));
    EXPECT_GE(Counter(86), 2u);
    EXPECT_GE(Counter(116), 2u);

    // The connection and every interface on the group are given up before the removal, since
    // references still held would keep the group in use.
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    point.Release();
    container.Release();
    group.items.Release();
    // A tick of the 10 ms cycle may still hold the group for a moment, which a plain removal
    // answers as in use; that answer is the group tests' concern.
    EXPECT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
}

// Subscribers receive the type they asked for, or the conversion's failure for that item alone.
TEST_F(DataDeliveryStackTest, DataChangesCarryTheRequestedType)
{
    auto server = NewClient();
    AddedGroup group = AddGroup(server.Get(), u"typed", 10);
    ASSERT_TRUE(SUCCEEDED(group.hr));
    // The same item is added twice, with client handles 1 and 2, and only the requested type
    // differs. One node value must therefore produce two different outcomes.
    OPCITEMDEF defs[2]{};
    const VARTYPE types[] = {VT_BSTR, VT_I1};
    for (int i = 0; i < 2; ++i) {
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = const_cast<LPWSTR>(u"Line1.Count");
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
        defs[i].vtRequestedDataType = types[i];
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    ASSERT_EQ(group.items->AddItems(2, defs, &results, &errors), S_OK);
    FreeItemResultArray(2, results);
    CoTaskMemFree(errors);

    auto sink = Make<RecordingCallback>();
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);

    zrl::ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(Component()->GetRuntime(&runtime), S_OK);
    zrl::ComPtr<IOPCItemNode> node;
    ASSERT_EQ(runtime->FindItem(u"", u"Line1.Count", &node), S_OK);
    VARIANT value = I4(1000);
    const FILETIME now = GetCurrentFileTime();
    node->UpdateValue(0, now, now, OPC_QUALITY_GOOD, &value, S_OK);
    // The predicate searches every item of a call, because both items may share one data change or
    // come in separate ones. It also passes over earlier updates that do not yet hold 1000, so no
    // wait for the first update is needed.
    EXPECT_TRUE(sink->WaitFor([](const RecordingCallback::Call& call) {
        for (const auto& item : call.items)
            if (item.handle == 1 && item.value == 1000.0)
                return item.vt == VT_BSTR;
        return false;
    })) << "the text of the node's value";
    // VT_I1 holds -128 to 127, so converting 1000 overflows. The item then carries DISP_E_OVERFLOW
    // and an empty value, while the text item is still delivered.
    EXPECT_TRUE(sink->WaitFor([](const RecordingCallback::Call& call) {
        for (const auto& item : call.items)
            if (item.handle == 2 && item.result == DISP_E_OVERFLOW)
                return item.vt == VT_EMPTY;
        return false;
    })) << "1000 does not fit one byte";

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    point.Release();
    container.Release();
    group.items.Release();
    EXPECT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
}

// The real group's state and item changes race with node deliveries and the update cycle.
TEST_F(DataDeliveryStackTest, StressStateChangesAgainstDeliveries)
{
    auto server = NewClient();
    AddedGroup group = AddGroup(server.Get(), u"busy", 10);
    ASSERT_TRUE(SUCCEEDED(group.hr));
    std::vector<OPCHANDLE> serverHandles;
    for (const char16_t* id : {u"Line1.Temp", u"Line1.Count"}) {
        OPCITEMDEF def{};
        def.szAccessPath = const_cast<LPWSTR>(u"");
        def.szItemID = const_cast<LPWSTR>(id);
        def.bActive = TRUE;
        def.hClient = static_cast<OPCHANDLE>(serverHandles.size() + 1);
        OPCITEMRESULT* results = nullptr;
        HRESULT* errors = nullptr;
        ASSERT_EQ(group.items->AddItems(1, &def, &results, &errors), S_OK);
        // The server handle must be copied out before the results array is freed; the item thread
        // below needs it.
        serverHandles.push_back(results[0].hServer);
        FreeItemResultArray(1, results);
        CoTaskMemFree(errors);
    }
    auto sink = Make<RecordingCallback>();
    zrl::ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(group.items.As(container), S_OK);
    zrl::ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCDataCallback::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie), S_OK);
    zrl::ComPtr<IOPCGroupStateMgt> state;
    ASSERT_EQ(group.items.As(state), S_OK);
    zrl::ComPtr<IOPCRuntime> runtime;
    ASSERT_EQ(Component()->GetRuntime(&runtime), S_OK);
    zrl::ComPtr<IOPCItemNode> temp;
    ASSERT_EQ(runtime->FindItem(u"", u"Line1.Temp", &temp), S_OK);

    std::vector<std::thread> threads;
    // Delivers 2000 values to the Temp node while the other two threads change the group and its
    // second item.
    threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
            VARIANT value = itemtest::R8(i);
            const FILETIME now = GetCurrentFileTime();
            temp->UpdateValue(0, now, now, OPC_QUALITY_GOOD, &value, S_OK);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            // Alternates from FALSE at 0 to TRUE at 199. The null arguments leave the group's
            // other settings alone, so only the active state changes.
            BOOL active = i % 2;
            DWORD revised = 0;
            state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
        }
        // Leaves the group active whatever the loop count, since the final wait needs a group that
        // can send.
        BOOL active = TRUE;
        DWORD revised = 0;
        state->SetState(nullptr, &revised, &active, nullptr, nullptr, nullptr, nullptr);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
            HRESULT* errors = nullptr;
            // Switches only the second item, Line1.Count, so Line1.Temp stays active throughout.
            // Each call allocates a new error array, which is freed in the same turn; a null
            // pointer would be harmless there.
            group.items->SetActiveState(1, &serverHandles[1], i % 2 == 0 ? FALSE : TRUE, &errors);
            CoTaskMemFree(errors);
        }
    });
    // The threads use this function's locals by reference, so all must have finished before the
    // interfaces are released below.
    for (auto& thread : threads)
        thread.join();
    // Any data change with items will do, as the interleaving decides which values are sent. The
    // test is mainly about getting through the races without a crash or a deadlock.
    EXPECT_TRUE(sink->WaitFor([](const RecordingCallback::Call& call) { return !call.items.empty(); }));

    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    point.Release();
    container.Release();
    state.Release();
    group.items.Release();
    // A tick of the 10 ms cycle may still hold the group for a moment, which a plain removal
    // answers as in use; that answer is the group tests' concern.
    EXPECT_EQ(server->RemoveGroup(group.handle, TRUE), S_OK);
}

} // namespace
