/*
 * Runs a test component against a temporary registry root and checks what it reports: the trace
 * log it writes, the diagnostic counters, and the properties of its diagnostics interface.
 * Settings are written first, then the component is made, then the interface is queried, and
 * DiagnosticsTest keeps that order for its tests. Instance counts are compared with a reading
 * taken just before, because other objects may already be counted. Users acquired from the
 * component are released again by the test that acquired them.
 */
#include "comp_test_support.h"

#include "RuntimeLIB/framework/OPCOperation.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "RuntimeLIB/framework/OPCRuntime.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/bstr.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace comptest;

namespace {

// Binary mode keeps the log's bytes as written. A file that cannot be opened gives an empty
// string, so the searches in the caller then fail.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TraceContext, ResultsAreTracedAsTheirCodeAndTextsAsGiven)
{
    RegistryRoot root;
    const auto log = root.Dir() / "component.xml";
    // Level and log path are stored before MakeComponent, because nothing later in the test asks
    // the component to read its settings again.
    SetDword(u"MinimumLevel", 100, u"Trace");
    SetString(u"LogFile", std::u16string(log.u16string()), u"Trace");
    CompSetup setup;
    auto component = MakeComponent(setup);
    // The S_OK expected here is the outcome of tracing, not the traced result. The levels 200, 150
    // and 100 all reach the log, so a level equal to the minimum of 100 still passes.
    EXPECT_EQ(component->TraceResult(u"Leaving IOPCServer::AddGroup", 200, E_FAIL), S_OK);
    EXPECT_EQ(component->TraceResult(u"Leaving IOPCServer::RemoveGroup", 150, S_FALSE), S_OK);
    // The percent sequences must arrive unchanged, which shows that the text is not used as a
    // format string.
    EXPECT_EQ(component->Trace(u"100% done %s %n %x", 100), S_OK);
    const std::string text = ReadFile(log);
    EXPECT_NE(text.find("<HRESULT>0x80004005</HRESULT>"), std::string::npos) << text;
    EXPECT_NE(text.find("<HRESULT>0x00000001</HRESULT>"), std::string::npos);
    EXPECT_NE(text.find("100% done %s %n %x"), std::string::npos);
    EXPECT_NE(text.find("level=\"150\""), std::string::npos);
}

TEST(TraceContext, ASourceThatCannotBeMadeLeavesTracingSilent)
{
    RegistryRoot root;
    {
        // The braces end the simulated allocation failure before the formatting checks below.
        // Creation reports the failure as a null pointer.
        zrl::ScopedAllocationFailure failure(1);
        EXPECT_EQ(COPCTraceContext::Create("SOFTWARE\\ZRLTest\\ZRL Test Server"), nullptr);
    }
    EXPECT_EQ(FormatHResult(E_OUTOFMEMORY), "0x8007000e");
    EXPECT_EQ(TraceLevelOf(S_OK), kTraceLevelInfo);
    EXPECT_EQ(TraceLevelOf(S_FALSE), kTraceLevelSuccess);
    EXPECT_EQ(TraceLevelOf(E_FAIL), kTraceLevelFailure);
}

TEST(DiagnosticCounters, CounterTablesCheckIndexesAndWrap)
{
    COPCCounterTable<4> table;
    LONG value = -1;
    EXPECT_EQ(table.Add(3, 5), S_OK);
    EXPECT_EQ(table.Get(3, &value), S_OK);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(table.Add(4, 1), E_INVALIDARG);
    // Indexes are unsigned, so this is a huge index and not -1; the valid ones are 0 to 3.
    EXPECT_EQ(table.Add(0xFFFFFFFFu, 1), E_INVALIDARG);
    EXPECT_EQ(table.Get(4, &value), E_INVALIDARG);
    EXPECT_EQ(table.Get(0, nullptr), E_POINTER);
    // INT32_MAX + 1 must come out as INT32_MIN: the counter wraps and does not saturate.
    EXPECT_EQ(table.Add(1, INT32_MAX), S_OK);
    EXPECT_EQ(table.Add(1, 1), S_OK);
    table.Get(1, &value);
    EXPECT_EQ(value, INT32_MIN);
    table.Reset();
    table.Get(3, &value);
    EXPECT_EQ(value, 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&table] {
            // Four threads add 1 a thousand times each to one slot. A lost update would leave the
            // sum below 4000.
            for (int i = 0; i < 1000; ++i)
                table.Add(2, 1);
        });
    for (auto& thread : threads)
        thread.join();
    table.Get(2, &value);
    EXPECT_EQ(value, 4000);
}

TEST(DiagnosticCounters, InstanceCountsAndItemStatistics)
{
    LONG live = 0, total = 0;
    ASSERT_EQ(OPCGetInstanceCounts(kCountGroup, &live, &total), S_OK);
    const LONG live0 = live, total0 = total;
    {
        COPCInstanceCount<kCountGroup> a;
        // A copy counts as an instance of its own. Otherwise two destructors would run against one
        // counted construction and the live count would end too low.
        COPCInstanceCount<kCountGroup> b(a);
        OPCGetInstanceCounts(kCountGroup, &live, &total);
        EXPECT_EQ(live, live0 + 2);
        EXPECT_EQ(total, total0 + 2);
    }
    OPCGetInstanceCounts(kCountGroup, &live, &total);
    EXPECT_EQ(live, live0);
    EXPECT_EQ(total, total0 + 2);
    EXPECT_EQ(OPCGetInstanceCounts(kCountedClassCount, &live, &total), E_INVALIDARG);
    OPCCountConstructed(kCountedClassCount + 5); // ignored

    OPCAddItemStatistic(kItemReads, 3);
    OPCAddItemStatistic(kItemHookCount1, 2);
    OPCAddItemStatistic(kItemStatisticCount, 9); // ignored
    EXPECT_EQ(OPCGetItemStatistic(kItemStatisticCount), 0);
    // Read before the reset, since this statistic must survive it while the read count returns to
    // 0.
    const LONG hooks = OPCGetItemStatistic(kItemHookCount1);
    OPCResetItemStatistics();
    EXPECT_EQ(OPCGetItemStatistic(kItemReads), 0);
    EXPECT_EQ(OPCGetItemStatistic(kItemHookCount1), hooks);
}

class DiagnosticsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetDword(u"ComponentNumThreads", 2);
        SetDword(u"PeriodicConfigurationUpdate", 0);
        component = MakeComponent(setup);
        ASSERT_EQ(component->QueryInterface(IOPCServerDiagnostics::kIID, diagnostics.ReleaseAndGetVoidAddress()), S_OK);
    }

    // Members are destroyed in reverse order, so both interface pointers are released before the
    // setup and the registry root go away.
    RegistryRoot root;
    CompSetup setup;
    zrl::ComPtr<TestComponentObject> component;
    zrl::ComPtr<IOPCServerDiagnostics> diagnostics;
};

TEST_F(DiagnosticsTest, GetServerStatusNeedsEveryOutArgument)
{
    OPCSERVERSTATE state = OPC_STATUS_TEST;
    DATE now = -1, start = -1;
    LONG bandwidth = 7, major = 7, minor = 7, build = 7;
    BSTR vendor = nullptr;
    // Each of the eight rounds passes exactly one null pointer. The start values checked
    // afterwards show that a refused call writes nothing, even to the valid arguments before the
    // missing one.
    for (int missing = 0; missing < 8; ++missing) {
        EXPECT_EQ(diagnostics->GetServerStatus(missing == 0 ? nullptr : &state, missing == 1 ? nullptr : &now,
                                               missing == 2 ? nullptr : &start, missing == 3 ? nullptr : &bandwidth,
                                               missing == 4 ? nullptr : &major, missing == 5 ? nullptr : &minor,
                                               missing == 6 ? nullptr : &build, missing == 7 ? nullptr : &vendor),
                  E_INVALIDARG);
    }
    EXPECT_EQ(state, OPC_STATUS_TEST);
    EXPECT_EQ(now, -1);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(vendor, nullptr);

    zrl::ComPtr<IOPCComponent> sub;
    ASSERT_EQ(component->Acquire(kUserKindDA, &sub), S_OK);
    ASSERT_EQ(diagnostics->GetServerStatus(&state, &now, &start, &bandwidth, &major, &minor, &build, &vendor), S_OK);
    OPCSERVERSTATE expected{};
    component->GetServerState(&expected);
    EXPECT_EQ(state, expected);
    EXPECT_GT(now, 0);
    EXPECT_GT(start, 0);
    EXPECT_EQ(bandwidth, -1);
    EXPECT_EQ(major, 3);
    EXPECT_EQ(minor, 1);
    EXPECT_EQ(build, 0);
    EXPECT_EQ(zrl::BstrView(vendor), std::u16string(kMaker) + u" " + kServer);
    // The returned BSTR belongs to the caller.
    SysFreeString(vendor);
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, sub.Get()), S_OK);
}

TEST_F(DiagnosticsTest, PropertiesReportSettingsCountersAndNames)
{
    LONG value = -1;
    EXPECT_EQ(diagnostics->get_WaitingTasks1(&value), S_OK);
    EXPECT_EQ(value, 0) << "no scheduler before the first user";
    zrl::ComPtr<IOPCComponent> sub;
    ASSERT_EQ(component->Acquire(kUserKindDA, &sub), S_OK);
    // The 2 is the thread count that SetUp stored; the two properties after it are not set by this
    // fixture.
    diagnostics->get_ComponentNumThreads(&value);
    EXPECT_EQ(value, 2);
    diagnostics->get_DAComponentNumThreads(&value);
    EXPECT_EQ(value, 13);
    diagnostics->get_SubscriptionUpdateMethod(&value);
    EXPECT_EQ(value, 1);
    diagnostics->get_Reserved1(&value);
    EXPECT_EQ(value, 0);
    LONG before = 0;
    diagnostics->get_GroupItemLive(&before);
    {
        COPCInstanceCount<kCountGroupItem> item;
        diagnostics->get_GroupItemLive(&value);
        EXPECT_EQ(value, before + 1);
    }
    diagnostics->get_ItemCount(&value);
    EXPECT_EQ(value, 0);
    // The number of scheduled tasks is not fixed by this test, so it is only required not to be
    // negative.
    diagnostics->get_ScheduledTaskLive(&value);
    EXPECT_GE(value, 0);
    BSTR name = nullptr;
    ASSERT_EQ(diagnostics->get_MakerName(&name), S_OK);
    EXPECT_EQ(zrl::BstrView(name), kMaker);
    SysFreeString(name);
    ASSERT_EQ(diagnostics->get_ServerName(&name), S_OK);
    EXPECT_EQ(zrl::BstrView(name), kServer);
    SysFreeString(name);
    EXPECT_EQ(diagnostics->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, nullptr), E_NOTIMPL);
    zrl::ComPtr<IDispatch> dispatch;
    EXPECT_EQ(component->QueryInterface(IDispatch::kIID, dispatch.ReleaseAndGetVoidAddress()), S_OK);

    // The null BSTR is the empty reason.
    EXPECT_EQ(diagnostics->ShutdownClients(static_cast<BSTR>(nullptr)), S_OK);
    // One call reaches both the DA and the AE side, each exactly once.
    EXPECT_EQ(setup.da->reasons, std::vector<std::u16string>{u""});
    EXPECT_EQ(setup.ae->reasons, std::vector<std::u16string>{u""});
    EXPECT_EQ(component->ReleaseUser(kUserKindDA, sub.Get()), S_OK);
}

// The creation result is dropped: on failure the pointer stays null, and the caller checks for
// that. The returned pointer holds the object's reference.
template <class T>
zrl::ComPtr<IUnknown> Make()
{
    zrl::ComPtr<IUnknown> object;
    zrl::CreateComInstance<T>(nullptr, IID_IUnknown, object.ReleaseAndGetVoidAddress());
    return object;
}

// The live counts follow the framework's own objects, not only the DA ones.
TEST_F(DiagnosticsTest, LiveCountsFollowTheFrameworkObjects)
{
    using Getter = HRESULT (IOPCServerDiagnostics::*)(LONG*);
    struct Case
    {
        const char* name;
        Getter live;
        // A factory and not a ready object, so that nothing is constructed before the loop has
        // read its starting count.
        std::function<zrl::ComPtr<IUnknown>()> make;
    };
    const Case cases[] = {
        {"read operation", &IOPCServerDiagnostics::get_ReadOperationLive, [] { return Make<COPCReadOperation>(); }},
        {"periodic task", &IOPCServerDiagnostics::get_PeriodicTaskLive, [] { return Make<COPCPeriodicTask>(); }},
        {"runtime", &IOPCServerDiagnostics::get_RuntimeLive, [] { return Make<COPCRuntime>(); }},
    };
    for (const Case& c : cases) {
        LONG before = -1;
        ASSERT_EQ((diagnostics.Get()->*c.live)(&before), S_OK) << c.name;
        LONG during = -1;
        {
            // The object must be released at the end of this block, before the last reading
            // expects the old count.
            zrl::ComPtr<IUnknown> object = c.make();
            ASSERT_TRUE(object) << c.name;
            (diagnostics.Get()->*c.live)(&during);
        }
        LONG after = -1;
        (diagnostics.Get()->*c.live)(&after);
        EXPECT_EQ(during, before + 1) << c.name;
        EXPECT_EQ(after, before) << c.name;
    }
}

} // namespace
