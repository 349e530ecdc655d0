// The update queue, the cell texts, and the connection's failures against a server in this
// process: a connect that fails half way, items the server refuses, a server that stops
// answering, and a callback the server keeps after it was told to let go.
#include "configurator/data/Messages.h"
#include "configurator/ui/monitor/DataUpdateQueue.h"
#include "configurator/ui/monitor/MonitorTexts.h"
#include "configurator/ui/monitor/OPCServerConnect.h"
#include "platform/com/safearray.h"
#include "platform/opc/opc_quality.h"
#include "tests/configurator/ui/monitor/fake_server.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace monitor;

namespace {

using namespace std::chrono_literals;
using monitortest::State;

// Drives the update queue and the text functions directly, and the connection through the fake
// server. In the connection tests, State() is the other end: a test sets a switch there, calls the
// connection and compares its answer with what the server counted. Values go the opposite way,
// from Deliver through the sink saved in Advise to the connection's queue, where the test pops
// them. So Deliver needs a successful Connect first. Each of these tests starts from reset
// counters and switches, since the fixture holds a fresh registration.
COleVariant Number(LONG value)
{
    COleVariant v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

TEST(DataUpdateQueueTest, KeepsOneUpdatePerHandleOldestFirstAndRecyclesAtMost256Nodes)
{
    CDataUpdateQueue queue;
    const DWORD sink = queue.AttachSink();
    for (DWORD handle : {1u, 2u, 3u})
        queue.Accept(handle);
    queue.Push(sink, 1, Number(10), OPC_QUALITY_GOOD, {});
    queue.Push(sink, 2, Number(20), OPC_QUALITY_GOOD, {});
    queue.Push(sink, 1, Number(11), OPC_QUALITY_UNCERTAIN, {});
    EXPECT_EQ(queue.PendingCount(), 2u);

    CDataUpdateRecord out;
    ASSERT_TRUE(queue.PopOldest(out));
    EXPECT_EQ(out.handle, 1u); // the second value of 1 took the place of the first
    EXPECT_EQ(out.value.lVal, 11);
    EXPECT_EQ(out.quality, OPC_QUALITY_UNCERTAIN);
    // Handle 3 was accepted but never given a value, so there is nothing to pop, even though the
    // record passed in already names it.
    out.handle = 3;
    EXPECT_FALSE(queue.PopForHandle(3, out));
    ASSERT_TRUE(queue.PopForHandle(2, out));
    EXPECT_EQ(out.value.lVal, 20);
    EXPECT_FALSE(queue.PopOldest(out));

    // Nothing is popped in this loop, so 300 updates wait at once. Draining them releases more
    // nodes than the reuse limit of 256, and the free count must stop there.
    for (DWORD handle = 100; handle < 400; ++handle) {
        queue.Accept(handle);
        queue.Push(sink, handle, Number(static_cast<LONG>(handle)), OPC_QUALITY_GOOD, {});
    }
    while (queue.PopOldest(out)) {
    }
    EXPECT_EQ(queue.FreeCount(), CDataUpdateQueue::kReuseLimit);
}

TEST(DataUpdateQueueTest, DropsValuesOfRefusedHandlesAndOfADetachedSink)
{
    CDataUpdateQueue queue;
    const DWORD first = queue.AttachSink();
    queue.Accept(1);
    queue.Accept(2);
    queue.Push(first, 1, Number(1), OPC_QUALITY_GOOD, {});
    queue.Refuse(1); // the row left the monitor: its queued value goes too
    queue.Push(first, 1, Number(2), OPC_QUALITY_GOOD, {});
    queue.Push(first, 9, Number(3), OPC_QUALITY_GOOD, {}); // never accepted
    EXPECT_EQ(queue.PendingCount(), 0u);

    const DWORD second = queue.AttachSink();
    // Handle 2 is still accepted, so only the outdated sink number can be the reason this value is
    // dropped.
    queue.Push(first, 2, Number(4), OPC_QUALITY_GOOD, {});
    EXPECT_EQ(queue.PendingCount(), 0u);
    queue.Push(second, 2, Number(5), OPC_QUALITY_GOOD, {});
    // Detaching stops new values but keeps what is queued: 5 is still popped, 6 never got in.
    queue.DetachSink();
    queue.Push(second, 2, Number(6), OPC_QUALITY_GOOD, {});
    CDataUpdateRecord out;
    ASSERT_TRUE(queue.PopOldest(out));
    EXPECT_EQ(out.value.lVal, 5);
}

TEST(MonitorTextsTest, QualitySubstatusLimitAndWhetherTheValueIsShown)
{
    struct Case
    {
        WORD quality;
        const char* quality_text;
        const char* substatus;
        const char* limit;
        bool shown;
    };
    // In the low byte the top two bits give the quality, the next four the substatus, the last two
    // the limit. 0x51 is 01 0100 01: Uncertain, substatus 4, Low Limited. 0x14 and 0x04 are both
    // Bad, but only the first still has a value worth showing. The top bits 10, as in 0x80 and
    // 0xB0, name no quality and give N/A, yet the value is shown.
    const Case cases[] = {
        {0x14, "Bad", "Last Known Value", "Not Limited", true},
        {0x04, "Bad", "Configuration Error", "Not Limited", false},
        {0x08, "Bad", "Not Connected", "Not Limited", false},
        {0xC0, "Good", "Non-specific", "Not Limited", true},
        {0x80, "N/A", "Non-specific", "Not Limited", true},
        {0xB0, "N/A", "N/A", "Not Limited", true},
        {0x51, "Uncertain", "Sensor not Accurate", "Low Limited", true},
        {0xDA, "Good", "Local Override", "High Limited", true},
        {0x43, "Uncertain", "Non-specific", "Constant", true},
        {0x47, "Uncertain", "Last Usable Value", "Constant", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        EXPECT_EQ(QualityText(c.quality), c.quality_text);
        EXPECT_EQ(SubstatusText(c.quality), c.substatus);
        EXPECT_EQ(LimitText(c.quality), c.limit);
        EXPECT_EQ(IsValueShown(c.quality), c.shown);
    }
}

TEST(MonitorTextsTest, ValuesWithTheirTypes)
{
    // Two elements, lower bound 1. Indexes therefore run from 1 to 2, and 6 + i stores 7 and 8.
    SAFEARRAYBOUND bound{2, 1};
    COleVariant array;
    array.vt = VT_ARRAY | VT_I4;
    array.parray = SafeArrayCreate(VT_I4, 1, &bound);
    for (LONG i = 1; i <= 2; ++i) {
        LONG value = 6 + i;
        SafeArrayPutElement(array.parray, &i, &value);
    }
    EXPECT_EQ(ValueCellText(array), "[ 7; 8 ] LowerBound = 1 (VT_ARRAY | VT_I4)");
    // With lower bound 0 the text leaves the bound out. SafeArrayCreate zeroes the elements, hence
    // the two zeros.
    bound.lLbound = 0;
    COleVariant zeroBased;
    zeroBased.vt = VT_ARRAY | VT_I4;
    zeroBased.parray = SafeArrayCreate(VT_I4, 1, &bound);
    EXPECT_EQ(ValueCellText(zeroBased), "[ 0; 0 ] (VT_ARRAY | VT_I4)");

    EXPECT_EQ(ValueCellText(COleVariant(std::string_view("abc"))), "\"abc\" (VT_BSTR)");
    COleVariant flag;
    flag.vt = VT_BOOL;
    // VARIANT_TRUE is -1 in memory, but the cell shows 1.
    flag.boolVal = VARIANT_TRUE;
    EXPECT_EQ(ValueCellText(flag), "1 (VT_BOOL)");
    EXPECT_EQ(ValueCellText(Number(-5)), "-5 (VT_I4)");
    EXPECT_EQ(VarTypeName(72), "72");

    SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
    COleVariant matrix;
    matrix.vt = VT_ARRAY | VT_R8;
    matrix.parray = SafeArrayCreate(VT_R8, 2, square);
    EXPECT_EQ(VariantToDisplayText(matrix), "Multidimensional Array");
    EXPECT_EQ(FormatTimestamp(FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}), "Bad timestamp");
}

class MonitorConnectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

    static CMonitorSettings Quick()
    {
        CMonitorSettings settings;
        settings.commandTimeout = 300ms;
        return settings;
    }

    // Delivers values as the server would, through the sink the client advised.
    static void Deliver(std::vector<OPCHANDLE> handles, LONG value)
    {
        // OnDataChange takes parallel arrays, so each has one entry per handle, and all handles
        // get the same value. The call is made directly on the test's thread, and the sink must
        // not be null.
        std::vector<VARIANT> values(handles.size());
        for (VARIANT& v : values) {
            v.vt = VT_I4;
            v.lVal = value;
        }
        std::vector<WORD> qualities(handles.size(), OPC_QUALITY_GOOD);
        std::vector<FILETIME> times(handles.size());
        std::vector<HRESULT> errors(handles.size(), S_OK);
        State().sink->OnDataChange(0, 0, S_OK, S_OK, static_cast<DWORD>(handles.size()), handles.data(), values.data(),
                                   qualities.data(), times.data(), errors.data());
    }

    monitortest::FakeServerRegistration registration_;
};

TEST_F(MonitorConnectionTest, AFailedConnectRemovesTheGroupItAdded)
{
    // Set after the registration's reset and before Connect. The connection point is asked of the
    // group, so the group already exists when the refusal comes and the failed connect has
    // something to clean up.
    State().refuseConnectionPoint = true;
    COPCServerConnect connection(Quick());
    EXPECT_FALSE(connection.Connect(monitortest::kFakeServerClass));
    EXPECT_EQ(State().groupsAdded, 1);
    EXPECT_EQ(State().groupsRemoved, 1);
    CString reason;
    EXPECT_EQ(connection.GetState(&reason), MonitorState::NotConnected);
    EXPECT_EQ(reason, LoadMessage(50024));
}

TEST_F(MonitorConnectionTest, RefusedItemsGetNoValuesAndResolvingBrowsesDownTheNames)
{
    COPCServerConnect connection(Quick());
    ASSERT_TRUE(connection.Connect(monitortest::kFakeServerClass));
    EXPECT_EQ(connection.GetState(), MonitorState::Connected);

    CString id;
    ASSERT_TRUE(connection.GetItemIDFromPath({"Top"}, id));
    EXPECT_EQ(id, "Top");
    // A name at the root needs no step down; Dev/F1/Temp needs two, as the last name is handed to
    // GetItemID and not browsed into.
    EXPECT_EQ(State().browseDownCalls, 0);
    ASSERT_TRUE(connection.GetItemIDFromPath({"Dev", "F1", "Temp"}, id));
    EXPECT_EQ(id, "Dev.F1.Temp");
    EXPECT_EQ(State().browseDownCalls, 2);

    // A false result means that an item was refused; 1 and 3 are in use all the same. Deliver then
    // sends a value for 2 as well, to show that the client side drops it.
    EXPECT_FALSE(connection.AddItems({{1, "Dev.A"}, {2, "Bad.B"}, {3, "Dev.C"}}));
    Deliver({1, 2, 3}, 42);
    std::vector<DWORD> got;
    CDataUpdateRecord update;
    while (connection.PopOldest(update))
        got.push_back(update.handle);
    EXPECT_EQ(got, (std::vector<DWORD>{1, 3}));

    // Removing ids never added asks the server nothing.
    EXPECT_TRUE(connection.RemoveItems({77, 78}));
    EXPECT_EQ(State().itemsRemoved, 0);
    EXPECT_TRUE(connection.RemoveItems({1}));
    EXPECT_EQ(State().itemsRemoved, 1);
    // The fake goes on sending for the removed item 1, so the drop has to happen in the client.
    Deliver({1, 3}, 43);
    ASSERT_TRUE(connection.PopOldest(update));
    EXPECT_EQ(update.handle, 3u);
    EXPECT_FALSE(connection.PopOldest(update));

    connection.Disconnect();
    EXPECT_EQ(State().groupsRemoved, 1);
    EXPECT_EQ(connection.GetState(), MonitorState::NotConnected);
}

TEST_F(MonitorConnectionTest, ACallbackKeptByTheServerNeverReachesTheQueueAfterUnadviseOrItsEnd)
{
    {
        // The inner scope destroys the connection while State() still holds its sink. The last
        // delivery therefore reaches a sink whose connection is gone, and the check is that this
        // call does not crash.
        COPCServerConnect connection(Quick());
        ASSERT_TRUE(connection.Connect(monitortest::kFakeServerClass));
        ASSERT_TRUE(connection.AddItems({{1, "Dev.A"}}));
        connection.Disconnect();
        ASSERT_TRUE(State().sink);
        Deliver({1}, 5);
        CDataUpdateRecord update;
        EXPECT_FALSE(connection.PopOldest(update));
    }
    // The connection is gone; the server still calls what it kept.
    Deliver({1}, 6);
}

TEST_F(MonitorConnectionTest, AServerThatDoesNotAnswerLeavesTheCallerWaitingNoLongerThanTheTimeOut)
{
    std::promise<void> release;
    auto before = std::chrono::steady_clock::now();
    {
        COPCServerConnect connection(Quick());
        ASSERT_TRUE(connection.Connect(monitortest::kFakeServerClass));
        State().hold = release.get_future().share();
        State().holding = true;

        before = std::chrono::steady_clock::now();
        CString id;
        EXPECT_FALSE(connection.GetItemIDFromPath({"Dev", "A"}, id));
        EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
        CString reason;
        EXPECT_EQ(connection.GetState(&reason), MonitorState::Lost);
        EXPECT_EQ(reason, LoadMessage(50299));
        // While the worker is still inside the call, further commands fail at once.
        EXPECT_FALSE(connection.AddItems({{1, "Dev.A"}}));
        // Restarted here so that the check after the scope times only the connection's destructor.
        before = std::chrono::steady_clock::now();
    }
    // Closing the window does not wait for the server either.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    // Once the server answers, the worker lets go of the group and ends.
    auto removed = std::make_shared<std::promise<void>>();
    std::future<void> done = removed->get_future();
    // Armed before the promise is released, otherwise the worker could call RemoveGroup before the
    // signal is there and the wait below would run its full ten seconds. holding goes false too,
    // so no later GetItemID waits.
    State().groupRemovedSignal = removed;
    State().holding = false;
    release.set_value();
    // Waiting also keeps the late RemoveGroup from being counted in the next test.
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
}

} // namespace
