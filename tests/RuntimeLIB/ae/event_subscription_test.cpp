/*
 * Exercises an event subscription end to end: a fixture builds the AE component inside a host
 * server component, attaches a subscription and lets recording sinks note what it sends. Fired
 * events pass the subscription's filter into its queue and leave by a timed flush or a full queue,
 * while a refresh sends current conditions instead. Time comes from a manual clock, so tests move
 * it by hand and wait for the scheduler to go idle before reading a sink. A subscription outlives
 * its last client reference, so teardown releases it, forces its destruction and then gives the
 * host component back.
 */
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCAEInterfaces.h"
#include "RuntimeLIB/ae/OPCEventCategory.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/ae/OPCSourceCondition.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/com/alloc.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerators.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using zrl::ComPtr;
using namespace comptest;

// Upper limit in real milliseconds for waits on the scheduler or on destruction; it has nothing to
// do with the manual clock that drives buffer times.
constexpr DWORD kIdleMs = 10000;
// The client handle that the helpers give to a new subscription, so a delivery can be matched
// against it.
constexpr OPCHANDLE kHandle = 7;

// ---- The client's sink --------------------------------------------------------------------------

struct SeenEvent
{
    // A deep copy of one delivered event. The texts are copied into strings because the
    // subscription frees the event after sending it, while the test inspects it later.
    DWORD type;
    DWORD category;
    std::u16string source;
    DWORD severity;
    std::u16string condition;
    std::vector<double> values; // VT_R8 attributes; -1 for any other type
};

struct SeenCall
{
    // One OnEvent call with its arguments. Calls stay separate because the tests check how events
    // are grouped, not just which events arrive.
    OPCHANDLE handle;
    BOOL refresh;
    BOOL lastRefresh;
    std::vector<SeenEvent> events;
};

// Number of sinks now alive. It lets a test see whether a subscription still holds a reference to
// a sink after the test has dropped its own.
std::atomic<int> g_liveSinks{0};

// A client sink that stores its calls under a lock, since a delivery can come from a scheduler
// worker or from the thread that fires an event.
class RecordingSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(RecordingSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    RecordingSink() { ++g_liveSinks; }
    ~RecordingSink() override { --g_liveSinks; }

    HRESULT OnEvent(OPCHANDLE handle, BOOL refresh, BOOL lastRefresh, DWORD count, ONEVENTSTRUCT* events) override
    {
        // The record is built from the arguments before the lock is taken, so the lock covers just
        // the append and the copy of the hook.
        SeenCall call{handle, refresh, lastRefresh, {}};
        for (DWORD i = 0; i < count; ++i) {
            const ONEVENTSTRUCT& e = events[i];
            // A null source or condition name is stored as an empty string, since a std::u16string
            // cannot be built from a null pointer.
            SeenEvent seen{e.dwEventType,
                           e.dwEventCategory,
                           e.szSource != nullptr ? e.szSource : u"",
                           e.dwSeverity,
                           e.szConditionName != nullptr ? e.szConditionName : u"",
                           {}};
            // The values keep the order in which the subscription sent them, which is what the
            // attribute selection tests compare.
            for (DWORD a = 0; a < e.dwNumEventAttrs; ++a)
                seen.values.push_back(e.pEventAttributes[a].vt == VT_R8 ? e.pEventAttributes[a].dblVal : -1.0);
            call.events.push_back(std::move(seen));
        }
        // The hook is copied under the lock but runs after it is released. A hook may block for
        // seconds or release the subscription, and the test must still be able to call Calls() or
        // Take() meanwhile. The call is recorded first, so it is visible even while the hook
        // waits.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_calls.push_back(std::move(call));
            hook = onEvent;
        }
        if (hook)
            hook();
        // Read after the hook has run; a test sets a failure code here to play a failing client.
        return result.load();
    }

    std::vector<SeenCall> Calls()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_calls;
    }
    // Hands over the recorded calls and leaves the list empty, so the next check sees just what
    // arrived since. Calls() leaves the list as it is.
    std::vector<SeenCall> Take()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return std::exchange(m_calls, {});
    }

    // Atomic because a test may change it after Advise, when a worker could already be inside
    // OnEvent.
    std::atomic<HRESULT> result{S_OK};
    std::function<void()> onEvent; // set before the sink is advised

private:
    std::mutex m_lock;
    std::vector<SeenCall> m_calls;
};

// Reduces a call to its source names in delivery order, so that one comparison checks content,
// count and order.
std::vector<std::u16string> Sources(const SeenCall& call)
{
    std::vector<std::u16string> sources;
    for (const SeenEvent& e : call.events)
        sources.push_back(e.source);
    return sources;
}

// ---- Stand-ins for the event server object and its area browser ---------------------------------

// One level of areas and sources at the root of the area space.
class FlatAreaBrowser : public zrl::ComObjectRoot, public IOPCEventAreaBrowser
{
public:
    ZRL_BEGIN_INTERFACE_MAP(FlatAreaBrowser)
    ZRL_INTERFACE_ENTRY(IOPCEventAreaBrowser)
    ZRL_END_INTERFACE_MAP()

    HRESULT ChangeBrowsePosition(OPCAEBROWSEDIRECTION, LPCWSTR name) override
    {
        // There is a single level, so a null or empty name, meaning the root, succeeds and a move
        // to a named area fails.
        return name == nullptr || *name == 0 ? S_OK : E_FAIL;
    }
    HRESULT BrowseOPCAreas(OPCAEBROWSETYPE type, LPCWSTR, IEnumString** names) override
    {
        // These names are the whole area space that filters are checked against: the areas Line1
        // and Line2, the sources Pump and Tank. A filter on "p*" or "Tank" is therefore accepted,
        // and one on "Line9" is refused.
        if (type == OPC_AREA)
            return zrl::CreateEnumString({u"Line1", u"Line2"}, names);
        return zrl::CreateEnumString({u"Pump", u"Tank"}, names);
    }
    HRESULT GetQualifiedAreaName(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT GetQualifiedSourceName(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
};

// Supplies what the subscription needs from its server object: an area browser for checking filter
// names and a place to report the last update time. Both uses are counted for the tests; the
// unrelated server methods answer E_NOTIMPL.
class StandInEventServer : public zrl::ComObjectRoot, public IOPCEventServerPrivate, public IOPCEventServer
{
public:
    ZRL_BEGIN_INTERFACE_MAP(StandInEventServer)
    ZRL_INTERFACE_ENTRY(IOPCEventServerPrivate)
    ZRL_INTERFACE_ENTRY(IOPCEventServer)
    ZRL_END_INTERFACE_MAP()

    HRESULT GetComponent(IOPCServerComponent**) override { return E_NOTIMPL; }
    HRESULT SetLastUpdateTime(FILETIME) override
    {
        // A delivery to the sinks raises this once, however many sinks there are, and an empty
        // flush does not raise it at all.
        ++updates;
        return S_OK;
    }
    HRESULT ShutdownClients(LPCWSTR) override { return S_OK; }

    HRESULT CreateAreaBrowser(REFIID riid, IUnknown** browser) override
    {
        ++browsers;
        // The smart pointer owns the new browser until Detach passes that reference to the caller,
        // so the failure path needs no explicit release.
        ComPtr<zrl::ComObject<FlatAreaBrowser>> created;
        HRESULT hr = zrl::CreateObject(created);
        if (FAILED(hr))
            return hr;
        // The real browser answers its private interface too; the subscription asks for it.
        (void)riid;
        *browser = static_cast<IOPCEventAreaBrowser*>(created.Detach());
        return S_OK;
    }
    HRESULT GetStatus(OPCEVENTSERVERSTATUS**) override { return E_NOTIMPL; }
    HRESULT CreateEventSubscription(BOOL, DWORD, DWORD, OPCHANDLE, REFIID, IUnknown**, DWORD*, DWORD*) override
    {
        return E_NOTIMPL;
    }
    HRESULT QueryAvailableFilters(DWORD*) override { return E_NOTIMPL; }
    HRESULT QueryEventCategories(DWORD, DWORD*, DWORD**, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT QueryConditionNames(DWORD, DWORD*, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT QuerySubConditionNames(LPWSTR, DWORD*, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT QuerySourceConditions(LPWSTR, DWORD*, LPWSTR**) override { return E_NOTIMPL; }
    HRESULT QueryEventAttributes(DWORD, DWORD*, DWORD**, LPWSTR**, VARTYPE**) override { return E_NOTIMPL; }
    HRESULT TranslateToItemIDs(LPWSTR, DWORD, LPWSTR, LPWSTR, DWORD, DWORD*, LPWSTR**, LPWSTR**, CLSID**) override
    {
        return E_NOTIMPL;
    }
    HRESULT GetConditionState(LPWSTR, LPWSTR, DWORD, DWORD*, OPCCONDITIONSTATE**) override { return E_NOTIMPL; }
    HRESULT EnableConditionByArea(DWORD, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT EnableConditionBySource(DWORD, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT DisableConditionByArea(DWORD, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT DisableConditionBySource(DWORD, LPWSTR*) override { return E_NOTIMPL; }
    HRESULT AckCondition(DWORD, LPWSTR, LPWSTR, LPWSTR*, LPWSTR*, FILETIME*, DWORD*, HRESULT**) override
    {
        return E_NOTIMPL;
    }

    // Atomic because deliveries may run on scheduler workers while the test thread reads the
    // count.
    std::atomic<int> updates{0};
    std::atomic<int> browsers{0};
};

// ---- The server component with the real AE component ------------------------------------------

class AEHostComponent : public TestComponent
{
public:
    // Stores the AE component without taking a reference. The fixture keeps it alive through
    // m_aeComponent, which is declared before m_host and therefore destroyed after it.
    AEHostComponent(CompSetup* setup, IOPCComponent* ae) : TestComponent(setup), m_ae(ae) {}

    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        // Other kinds fall through to the test component; just the AE kind is replaced by the
        // component that the test already holds.
        if (kind != kUserKindAE)
            return TestComponent::CreateSubComponent(kind, sub);
        // The caller receives a reference of its own, as COM requires for an output pointer.
        m_ae->AddRef();
        *sub = m_ae;
        return S_OK;
    }

private:
    IOPCComponent* m_ae;
};

class SubscriptionTest : public ::testing::Test
{
protected:
    // Builds the objects from the inside out: AE component, host, scheduler, event server and last
    // the subscription that needs them. An ASSERT stops the set-up at the first failure, which is
    // why TearDown checks what exists.
    void SetUp() override
    {
        IOPCComponent* component = nullptr;
        ASSERT_EQ(
            COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(&component)),
            S_OK);
        // Adopt takes over the reference returned by CreateInstance instead of adding another. The
        // raw pointer stays usable below because m_aeComponent now holds the object.
        m_aeComponent = ComPtr<IOPCComponent>::Adopt(component);
        ASSERT_EQ(component->QueryInterface(IOPCAEComponentPrivate::kIID, reinterpret_cast<void**>(&m_ae)), S_OK);
        ASSERT_EQ(component->QueryInterface(IOPCAEComponentStatistics::kIID, reinterpret_cast<void**>(&m_statistics)),
                  S_OK);
        ASSERT_EQ(zrl::CreateObject(m_host, &m_setup, component), S_OK);
        m_host->SetShutdownWait(0);
        // A DA user initialises the server component (schedulers on the manual clock) without
        // starting the AE component's alarm binding.
        ASSERT_EQ(m_host->Acquire(kUserKindDA, &m_da), S_OK);
        // The scheduler exists once the host component has been initialised, so it is fetched
        // after the DA user is acquired. Fetched earlier it would be null.
        m_scheduler = GetServerScheduler(kSchedulerThird);
        ASSERT_NE(m_scheduler, nullptr);
        ASSERT_EQ(zrl::CreateObject(m_server), S_OK);
        m_sub = MakeSubscription(TRUE, 1000, 10);
    }

    // The order matters. Both pointers refer to the same subscription, so both must go before it
    // counts as released; it is then destroyed while the component and its scheduler still exist,
    // and the DA user is given back last.
    void TearDown() override
    {
        m_sub.Release();
        m_mgt.Release();
        EXPECT_TRUE(DestroyReleasedSubscriptions(kIdleMs));
        if (m_host && m_da)
            m_host->ReleaseUser(kUserKindDA, m_da.Get());
    }

    // Set up the way the event server object does it.
    ComPtr<IOPCEventSubscriptionPrivate> MakeSubscription(BOOL active, DWORD bufferTime, DWORD maxSize)
    {
        // EXPECT is used rather than ASSERT because ASSERT can return only from functions without
        // a result.
        ComPtr<IOPCEventSubscriptionPrivate> sub;
        EXPECT_EQ(m_ae->CreateSubscription(&sub), S_OK);
        if (!sub)
            return sub;
        EXPECT_EQ(sub->SetComponent(m_host.Get()), S_OK);
        EXPECT_EQ(sub->SetServer(m_server.Get()), S_OK);
        EXPECT_EQ(sub->SetBufferTime(bufferTime), S_OK);
        EXPECT_EQ(sub->SetMaxSize(maxSize), S_OK);
        EXPECT_EQ(sub->SetClientHandle(kHandle), S_OK);
        // Buffer time and maximum size are set before activation, because activation starts the
        // flush task that works with them.
        EXPECT_EQ(sub->SetActive(active), S_OK);
        EXPECT_EQ(m_ae->AddSubscription(sub.Get()), S_OK);
        // Activation makes a first flush due at once. Letting it run here on an empty queue puts
        // the next one a full buffer time away, so tests can count from the moment this helper
        // returns.
        Idle();
        return sub;
    }

    // Fetches the client's interface on first use and keeps it, which also keeps a second
    // reference to the subscription. Tests about the last reference therefore avoid it, and the
    // concurrent test calls it before starting its threads, since the lazy assignment has no lock.
    IOPCEventSubscriptionMgt* Mgt()
    {
        if (!m_mgt) {
            EXPECT_EQ(m_sub->QueryInterface(IOPCEventSubscriptionMgt::kIID, reinterpret_cast<void**>(&m_mgt)), S_OK);
        }
        return m_mgt.Get();
    }

    // Looks the connection point up afresh. A cookie from one lookup is accepted by a later one,
    // so callers need to keep only the cookie.
    static ComPtr<IConnectionPoint> Point(IUnknown* sub)
    {
        ComPtr<IConnectionPointContainer> container;
        EXPECT_EQ(sub->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container)), S_OK);
        ComPtr<IConnectionPoint> point;
        EXPECT_EQ(container->FindConnectionPoint(IOPCEventSink::kIID, &point), S_OK);
        return point;
    }

    // Advises a new sink on the subscription and returns the test's own reference to it. The
    // subscription holds another until Unadvise or its destruction.
    ComPtr<zrl::ComObject<RecordingSink>> Connect(IUnknown* sub, DWORD* cookie = nullptr,
                                                  std::function<void()> onEvent = nullptr)
    {
        ComPtr<zrl::ComObject<RecordingSink>> sink;
        EXPECT_EQ(zrl::CreateObject(sink), S_OK);
        // The hook goes in before Advise, because from then on another thread may call OnEvent and
        // read it.
        sink->onEvent = std::move(onEvent);
        DWORD advised = 0;
        EXPECT_EQ(Point(sub)->Advise(static_cast<IOPCEventSink*>(sink.Get()), &advised), S_OK);
        if (cookie != nullptr)
            *cookie = advised;
        return sink;
    }

    // Builds a record ready to fire. The default severity 500 passes a filter of 1 to 1000, and
    // several areas go in one string separated by newlines, as in "Line1\nLine2".
    ComPtr<COPCEventNotification> MakeEvent(DWORD categoryId, LPCWSTR source, DWORD severity = 500, LPCWSTR areas = u"")
    {
        ComPtr<IOPCEventCategory> category;
        EXPECT_EQ(m_ae->FindCategory(categoryId, &category), S_OK);
        COPCEventNotification* record = nullptr;
        EXPECT_EQ(COPCEventNotification::CreateEventNotification(category.Get(), &record), S_OK);
        // Takes over the creation reference at once, so the record is released when the last smart
        // pointer to it goes.
        auto owned = ComPtr<COPCEventNotification>::Adopt(record);
        owned->SetCategory(category.Get());
        owned->SetSource(source);
        owned->SetSeverity(severity);
        owned->SetAreas(areas);
        owned->SetMessage(u"message");
        return owned;
    }

    // Fires through the component, which offers the event to the subscriptions added to it. The
    // result is S_OK even when a filter rejects the event, so tests that need the verdict of one
    // subscription call ProcessEvent directly and look for S_OK or S_FALSE.
    HRESULT Fire(DWORD categoryId, LPCWSTR source, DWORD severity = 500, LPCWSTR areas = u"")
    {
        // The temporary record lives until the call returns; whatever a subscription queues must
        // last beyond that without the test's reference.
        return m_ae->FireEvent(MakeEvent(categoryId, source, severity, areas).Get());
    }

    // Tests compare these counts with exact numbers, so they rely on the new component made for
    // each test starting from zero.
    DWORD Counter(DWORD index)
    {
        DWORD value = 0;
        EXPECT_EQ(m_statistics->GetCounter(index, &value), S_OK);
        return value;
    }

    // Waits until the scheduler has no work that is due. On a timeout the ASSERT records a fatal
    // failure but returns from this helper alone, so the test goes on.
    void Idle() { ASSERT_TRUE(m_scheduler->WaitForIdle(kIdleMs)); }
    void AdvanceMs(int ms)
    {
        // Moving the clock makes tasks due; the wait that follows ensures their deliveries have
        // reached the sinks before the caller looks. With a buffer time of 1000, a step of 999
        // sends nothing and one more millisecond does.
        m_setup.clock.Advance(std::chrono::milliseconds(ms));
        Idle();
    }

    // Members are destroyed in reverse order of declaration, so the subscription pointers go first
    // and the setup with its clock outlasts the components that use it.
    RegistryRoot m_root;
    CompSetup m_setup;
    ComPtr<IOPCComponent> m_aeComponent;
    ComPtr<IOPCAEComponentPrivate> m_ae;
    ComPtr<IOPCAEComponentStatistics> m_statistics;
    ComPtr<zrl::ComObject<AEHostComponent>> m_host;
    ComPtr<IOPCComponent> m_da;
    COPCScheduler* m_scheduler = nullptr;
    ComPtr<zrl::ComObject<StandInEventServer>> m_server;
    ComPtr<IOPCEventSubscriptionPrivate> m_sub;
    ComPtr<IOPCEventSubscriptionMgt> m_mgt;
};

// ---- Set-up and state ---------------------------------------------------------------------------

TEST_F(SubscriptionTest, SetUpByTheServerObjectGivesTheRequestedState)
{
    BOOL active = FALSE;
    DWORD bufferTime = 0;
    DWORD maxSize = 0;
    OPCHANDLE handle = 0;
    EXPECT_EQ(Mgt()->GetState(&active, &bufferTime, &maxSize, &handle), S_OK);
    EXPECT_EQ(active, TRUE);
    EXPECT_EQ(bufferTime, 1000u);
    EXPECT_EQ(maxSize, 10u);
    EXPECT_EQ(handle, kHandle);
    // One missing output is enough to refuse the call.
    EXPECT_EQ(Mgt()->GetState(nullptr, &bufferTime, &maxSize, &handle), E_INVALIDARG);
    EXPECT_EQ(Counter(35), 2u) << "rejected calls are counted too";

    ComPtr<IOPCEventServerPrivate> server;
    ASSERT_EQ(m_sub->GetServer(&server), S_OK);
    EXPECT_EQ(server.Get(), static_cast<IOPCEventServerPrivate*>(m_server.Get()));

    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(m_sub->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container)), S_OK);
    ComPtr<IConnectionPoint> none;
    // The container offers a connection point for the event sink but none for the shutdown
    // interface.
    EXPECT_EQ(container->FindConnectionPoint(IOPCShutdown::kIID, &none), CONNECT_E_NOCONNECTION);

    // Every category the component knew at set-up starts with an empty selection.
    DWORD count = 9;
    DWORD* ids = nullptr;
    EXPECT_EQ(Mgt()->GetReturnedAttributes(kCategoryDeviceFailure, &count, &ids), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    // An unknown category is an error, unlike a known category with nothing selected, which gives
    // S_OK, a count of 0 and a null array.
    EXPECT_EQ(Mgt()->GetReturnedAttributes(0x1234, &count, &ids), E_INVALIDARG);
    EXPECT_TRUE(m_setup.Traced(u"Entering IOPCEventSubscriptionMgt::GetState", 100));
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventSubscriptionMgt::GetReturnedAttributes", 200));
}

TEST_F(SubscriptionTest, SetStateRevisesBufferTimeAndMaxSize)
{
    // One SetState call with its expected outcome. A null pointer means that the setting is to
    // stay as it is, and the revised values still report its current value.
    struct Case
    {
        DWORD* bufferTime;
        DWORD* maxSize;
        HRESULT hr;
        DWORD revisedBufferTime;
        DWORD revisedMaxSize;
    };
    // The values need names because SetState takes its optional inputs by address.
    DWORD t20 = 20, t0 = 0, t50 = 50, t700 = 700, m0 = 0, m10001 = 10001, m5 = 5;
    const Case cases[] = {
        {&t20, nullptr, OPC_S_INVALIDBUFFERTIME, 50, 10},
        {&t0, nullptr, OPC_S_INVALIDBUFFERTIME, 50, 10},
        {&t50, nullptr, S_OK, 50, 10},
        {&t700, &m5, S_OK, 700, 5},
        {nullptr, &m0, OPC_S_INVALIDMAXSIZE, 700, 10000},
        {nullptr, &m10001, OPC_S_INVALIDMAXSIZE, 700, 10000},
        {&t20, &m0, OPC_S_INVALIDMAXSIZE, 50, 10000},
    };
    // The rows depend on their order, since each call starts from the state left by the one
    // before. Row four sets 700 and 5, so the next two rows still expect 700 while a size of 0 or
    // 10001 becomes 10000. The last row revises both values, 20 to 50 and 0 to 10000, and the code
    // for the maximum size is the one returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.bufferTime ? *c.bufferTime : 99999) << " "
                                        << (c.maxSize ? *c.maxSize : 99999));
        DWORD revisedBufferTime = 0;
        DWORD revisedMaxSize = 0;
        EXPECT_EQ(Mgt()->SetState(nullptr, c.bufferTime, c.maxSize, kHandle, &revisedBufferTime, &revisedMaxSize),
                  c.hr);
        EXPECT_EQ(revisedBufferTime, c.revisedBufferTime);
        EXPECT_EQ(revisedMaxSize, c.revisedMaxSize);
    }
    EXPECT_TRUE(m_setup.Traced(u"Leaving IOPCEventSubscriptionMgt::SetState", 150));

    // A missing revised output changes nothing at all.
    BOOL inactive = FALSE;
    DWORD revised = 0;
    // The other arguments are valid and differ from the current state, so a partial change,
    // including handle 99, would show in the GetState call below.
    EXPECT_EQ(Mgt()->SetState(&inactive, &t700, &m5, 99, nullptr, &revised), E_INVALIDARG);
    EXPECT_EQ(Mgt()->SetState(&inactive, &t700, &m5, 99, &revised, nullptr), E_INVALIDARG);
    BOOL active = FALSE;
    DWORD bufferTime = 0;
    DWORD maxSize = 0;
    OPCHANDLE handle = 0;
    ASSERT_EQ(Mgt()->GetState(&active, &bufferTime, &maxSize, &handle), S_OK);
    EXPECT_EQ(active, TRUE);
    // These are the values left by the last table row, not the 700 and 5 of the refused calls.
    EXPECT_EQ(bufferTime, 50u);
    EXPECT_EQ(maxSize, 10000u);
    EXPECT_EQ(handle, kHandle);
    // Seven table rows plus the two refused calls.
    EXPECT_EQ(Counter(36), 9u);
}

// ---- Delivery -----------------------------------------------------------------------------------

TEST_F(SubscriptionTest, QueuedEventsGoOutOncePerBufferTime)
{
    auto sink = Connect(m_sub.Get());
    // Three categories are mixed to show that one delivery carries them together, in the order
    // they were fired.
    ASSERT_EQ(Fire(kCategorySystemMessage, u"A"), S_OK);
    ASSERT_EQ(Fire(kCategoryDeviceFailure, u"B"), S_OK);
    ASSERT_EQ(Fire(kCategoryBatchStatus, u"C"), S_OK);
    Idle();
    // Stops one millisecond short of the buffer time, which proves that the events wait for the
    // timer rather than go out when fired.
    AdvanceMs(999);
    EXPECT_TRUE(sink->Calls().empty());

    AdvanceMs(1);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handle, kHandle);
    EXPECT_FALSE(calls[0].refresh);
    EXPECT_FALSE(calls[0].lastRefresh);
    EXPECT_EQ(Sources(calls[0]), (std::vector<std::u16string>{u"A", u"B", u"C"}));
    EXPECT_EQ(calls[0].events[1].category, kCategoryDeviceFailure);
    EXPECT_EQ(calls[0].events[1].type, OPC_SIMPLE_EVENT);
    EXPECT_EQ(Counter(39), 1u);
    // The delivery also reported its time to the server object once, not once per event.
    EXPECT_EQ(m_server->updates.load(), 1);
    EXPECT_TRUE(m_setup.Traced(u"Calling IOPCEventSink::OnEvent", 100));

    // An empty queue sends nothing: no keep-alive.
    AdvanceMs(1000);
    AdvanceMs(1000);
    EXPECT_TRUE(sink->Calls().empty());
    EXPECT_EQ(m_server->updates.load(), 1);

    // A new client handle is carried by the next delivery.
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    // Null pointers leave activity, buffer time and size alone; the handle is a plain value and is
    // set by this call.
    ASSERT_EQ(Mgt()->SetState(nullptr, nullptr, nullptr, 42, &revisedBufferTime, &revisedMaxSize), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"D"), S_OK);
    AdvanceMs(1000);
    calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].handle, 42u);
}

TEST_F(SubscriptionTest, FullQueueIsSentAtOnceAndTheNextEventQueuedAlone)
{
    auto sink = Connect(m_sub.Get());
    // Sends the sources a to j, which fills the queue to its limit of ten.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(Fire(kCategorySystemMessage, std::u16string(1, static_cast<char16_t>(u'a' + i)).c_str()), S_OK);
    // Reaching the limit sends nothing; it takes an event that no longer fits.
    EXPECT_TRUE(sink->Calls().empty());
    // The clock does not move and there is no wait before the sink is read, so the delivery must
    // happen on this thread inside Fire. The event k is queued after the ten have left.
    ASSERT_EQ(Fire(kCategorySystemMessage, u"k"), S_OK);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u) << "the eleventh event sends the ten queued ones before it returns";
    EXPECT_EQ(calls[0].events.size(), 10u);
    EXPECT_EQ(calls[0].events.front().source, u"a");

    AdvanceMs(1000);
    calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Sources(calls[0]), std::vector<std::u16string>{u"k"});
}

TEST_F(SubscriptionTest, SmallerMaxSizeSendsTheQueueFirst)
{
    auto sink = Connect(m_sub.Get());
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(Fire(kCategorySystemMessage, u"x"), S_OK);
    // Six queued events do not fit a limit of four, so they leave in one call before the new limit
    // applies. That call is larger than the new maximum.
    EXPECT_EQ(m_sub->SetMaxSize(4), S_OK);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events.size(), 6u);
    // The first four fill the queue and the fifth pushes them out, leaving itself queued; hence
    // one call with four events.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Fire(kCategorySystemMessage, u"y"), S_OK);
    calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events.size(), 4u);
}

TEST_F(SubscriptionTest, InactiveSubscriptionKeepsItsQueueUntilActivated)
{
    auto sink = Connect(m_sub.Get());
    ASSERT_EQ(Fire(kCategorySystemMessage, u"A"), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"B"), S_OK);
    BOOL inactive = FALSE;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    // Deactivation keeps A and B in the queue, although new events are now turned away.
    ASSERT_EQ(Mgt()->SetState(&inactive, nullptr, nullptr, kHandle, &revisedBufferTime, &revisedMaxSize), S_OK);
    // An inactive subscription answers S_FALSE and queues nothing, which is why C is missing from
    // the delivery below.
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategorySystemMessage, u"C").Get()), S_FALSE);
    AdvanceMs(1000);
    AdvanceMs(1000);
    EXPECT_TRUE(sink->Calls().empty());

    // The clock is not moved after this, so the delivery comes from the flush that activation
    // makes due immediately.
    ASSERT_EQ(m_sub->SetActive(TRUE), S_OK);
    Idle();
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u) << "the first flush runs at once";
    EXPECT_EQ(Sources(calls[0]), (std::vector<std::u16string>{u"A", u"B"}));
}

TEST_F(SubscriptionTest, EverySinkGetsTheEventsAndUnadviseStopsOne)
{
    DWORD firstCookie = 0;
    auto first = Connect(m_sub.Get(), &firstCookie);
    auto second = Connect(m_sub.Get());
    // Set after the connection is made and before any event is fired, so the first delivery
    // already meets the failure.
    first->result = E_FAIL;
    ASSERT_EQ(Fire(kCategorySystemMessage, u"A"), S_OK);
    ASSERT_EQ(Fire(kCategoryBatchStatus, u"B"), S_OK);
    AdvanceMs(1000);
    const auto firstCalls = first->Take();
    const auto secondCalls = second->Take();
    ASSERT_EQ(firstCalls.size(), 1u);
    ASSERT_EQ(secondCalls.size(), 1u) << "a failing sink does not keep the others from their events";
    EXPECT_EQ(Sources(firstCalls[0]), Sources(secondCalls[0]));
    EXPECT_EQ(m_server->updates.load(), 1) << "a failing sink does not make the delivery fail";

    ASSERT_EQ(Point(m_sub.Get())->Unadvise(firstCookie), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"C"), S_OK);
    AdvanceMs(1000);
    EXPECT_TRUE(first->Calls().empty());
    EXPECT_EQ(second->Take().size(), 1u);
    // The cookie is spent once its connection has been removed.
    EXPECT_EQ(Point(m_sub.Get())->Unadvise(firstCookie), CONNECT_E_NOCONNECTION);
}

TEST_F(SubscriptionTest, BufferTimeChangeTakesEffectAtOnce)
{
    auto sink = Connect(m_sub.Get());
    EXPECT_EQ(m_sub->SetBufferTime(200), S_OK);
    // Lets the flush caused by the change run on the empty queue, so the 200 milliseconds are
    // counted from here. With the old buffer time of 1000, nothing would arrive within the 200
    // tested below.
    Idle();
    ASSERT_EQ(Fire(kCategorySystemMessage, u"A"), S_OK);
    AdvanceMs(199);
    EXPECT_TRUE(sink->Calls().empty());
    AdvanceMs(1);
    EXPECT_EQ(sink->Take().size(), 1u);
}

// ---- Filter and returned attributes through the subscription ------------------------------------

TEST_F(SubscriptionTest, FilterDecidesWhichEventsAreQueued)
{
    auto sink = Connect(m_sub.Get());
    // Given in this order on purpose: GetFilter returns the categories sorted, not as they were
    // passed.
    DWORD categories[] = {kCategoryOperatorProcessChange, kCategorySystemMessage};
    LPWSTR sources[] = {const_cast<LPWSTR>(u"p*")};
    // Only tracking events of the two categories, severities 100 to 800, sources named p*.
    ASSERT_EQ(Mgt()->SetFilter(OPC_TRACKING_EVENT, 2, categories, 100, 800, 0, nullptr, 1, sources), S_OK);
    // Checking the source names made the subscription ask the server object for an area browser
    // once.
    EXPECT_EQ(m_server->browsers.load(), 1);
    EXPECT_EQ(Fire(kCategoryOperatorProcessChange, u"Pump", 500), S_OK);
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategorySystemMessage, u"Pump").Get()), S_FALSE) << "simple";
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategorySystemConfiguration, u"Pump").Get()), S_FALSE) << "category";
    // The severity bounds are inclusive: 99 and 801 are refused here, while 800 passes below.
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategoryOperatorProcessChange, u"Pump", 99).Get()), S_FALSE);
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategoryOperatorProcessChange, u"Pump", 801).Get()), S_FALSE);
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategoryOperatorProcessChange, u"Tank").Get()), S_FALSE);
    // "pipe" and "Pump" both match "p*", so the comparison ignores case.
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategoryOperatorProcessChange, u"pipe", 800).Get()), S_OK);
    AdvanceMs(1000);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Sources(calls[0]), (std::vector<std::u16string>{u"Pump", u"pipe"}));

    // A name that the area space lacks is refused and the filter stays as it was.
    LPWSTR areas[] = {const_cast<LPWSTR>(u"Line9")};
    EXPECT_EQ(Mgt()->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 1, areas, 0, nullptr), E_INVALIDARG);
    DWORD unknownCategory[] = {0xEC000004};
    EXPECT_EQ(Mgt()->SetFilter(OPC_ALL_EVENTS, 1, unknownCategory, 1, 1000, 0, nullptr, 0, nullptr), E_INVALIDARG);
    DWORD type = 0, numCategories = 0, low = 0, high = 0, numAreas = 0, numSources = 0;
    DWORD* gotCategories = nullptr;
    LPWSTR* gotAreas = nullptr;
    LPWSTR* gotSources = nullptr;
    ASSERT_EQ(Mgt()->GetFilter(&type, &numCategories, &gotCategories, &low, &high, &numAreas, &gotAreas, &numSources,
                               &gotSources),
              S_OK);
    // The first filter is still in force, although two calls have been refused since.
    EXPECT_EQ(type, OPC_TRACKING_EVENT);
    ASSERT_EQ(numCategories, 2u);
    EXPECT_EQ(gotCategories[0], kCategorySystemMessage) << "ascending";
    EXPECT_EQ(low, 100u);
    EXPECT_EQ(high, 800u);
    EXPECT_EQ(numAreas, 0u);
    EXPECT_EQ(gotAreas, nullptr);
    ASSERT_EQ(numSources, 1u);
    EXPECT_EQ(std::u16string(gotSources[0]), u"p*");
    // The caller owns the returned memory. Each source string is freed before the array that holds
    // its pointer; the area array is null, so it needs no release.
    CoTaskMemFree(gotCategories);
    CoTaskMemFree(gotSources[0]);
    CoTaskMemFree(gotSources);
    EXPECT_EQ(Mgt()->GetFilter(nullptr, &numCategories, &gotCategories, &low, &high, &numAreas, &gotAreas, &numSources,
                               &gotSources),
              E_INVALIDARG);

    // An area filter: an event passes when one of its areas matches.
    LPWSTR lineAreas[] = {const_cast<LPWSTR>(u"Line2")};
    // A new filter replaces the old one as a whole, so the source pattern no longer applies and
    // the source "T" can pass.
    ASSERT_EQ(Mgt()->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 1, lineAreas, 0, nullptr), S_OK);
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategorySystemMessage, u"T", 500, u"Line1\nLine2").Get()), S_OK);
    // An event without areas cannot match an area filter.
    EXPECT_EQ(m_sub->ProcessEvent(MakeEvent(kCategorySystemMessage, u"T", 500, u"").Get()), S_FALSE);
    // Two accepted and two refused SetFilter calls make four; the valid and the refused GetFilter
    // call make two.
    EXPECT_EQ(Counter(29), 4u);
    EXPECT_EQ(Counter(30), 2u);
}

TEST_F(SubscriptionTest, SelectedAttributesTravelInTheSelectedOrder)
{
    auto sink = Connect(m_sub.Get());
    // The same attribute appears twice to show that a selection is an ordered list in which
    // duplicates are kept.
    DWORD selection[] = {kAttrNewValue, kAttrPrevValue, kAttrNewValue};
    ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryOperatorProcessChange, 3, selection), S_OK);
    DWORD count = 0;
    DWORD* ids = nullptr;
    ASSERT_EQ(Mgt()->GetReturnedAttributes(kCategoryOperatorProcessChange, &count, &ids), S_OK);
    EXPECT_EQ(std::vector<DWORD>(ids, ids + count), std::vector<DWORD>(selection, selection + 3));
    CoTaskMemFree(ids);

    // Refused selections keep the old one.
    DWORD foreign[] = {kAttrNewValue, kAttrCV};
    // A single id that the category does not have refuses the whole selection, even though the
    // other id is valid.
    EXPECT_EQ(Mgt()->SelectReturnedAttributes(kCategoryOperatorProcessChange, 2, foreign), E_INVALIDARG);
    // The array pointer is required even with a count of 0; the call further down that clears the
    // selection passes one.
    EXPECT_EQ(Mgt()->SelectReturnedAttributes(kCategoryOperatorProcessChange, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(Mgt()->SelectReturnedAttributes(0x1234, 1, selection), E_INVALIDARG);
    EXPECT_EQ(Mgt()->GetReturnedAttributes(kCategoryOperatorProcessChange, nullptr, &ids), E_INVALIDARG);

    auto event = MakeEvent(kCategoryOperatorProcessChange, u"Pump");
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_R8;
    value.dblVal = 1.5;
    ASSERT_EQ(event->SetAttribute(kAttrPrevValue, &value), S_OK);
    // The same variant is reused for the second attribute. The earlier 1.5 survives in the event,
    // so SetAttribute has copied it.
    value.dblVal = 2.5;
    ASSERT_EQ(event->SetAttribute(kAttrNewValue, &value), S_OK);
    ASSERT_EQ(m_ae->FireEvent(event.Get()), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"Other"), S_OK);
    AdvanceMs(1000);
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].events.size(), 2u);
    // New, previous, new: the stored 2.5 and 1.5 come out as 2.5, 1.5, 2.5. The other event
    // belongs to a category without a selection and carries no values.
    EXPECT_EQ(calls[0].events[0].values, (std::vector<double>{2.5, 1.5, 2.5}));
    EXPECT_TRUE(calls[0].events[1].values.empty());

    // A count of 0 clears the selection.
    ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryOperatorProcessChange, 0, selection), S_OK);
    // The record itself still holds both values; they are left out because the selection is
    // applied for the subscription, not stored in the event.
    ASSERT_EQ(m_ae->FireEvent(event.Get()), S_OK);
    AdvanceMs(1000);
    calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].events[0].values.empty());
    // One accepted selection, three refused ones and the clearing call make five.
    EXPECT_EQ(Counter(31), 5u);
    EXPECT_EQ(Counter(32), 2u);
}

// One fired event reaches several subscriptions, each with its own filter and attribute
// selection; a copy sent and freed by one does not take the texts from another's queue.
TEST_F(SubscriptionTest, OneEventKeepsEverySubscriptionsOwnView)
{
    auto buffered = Connect(m_sub.Get());
    DWORD selection[] = {kAttrNewValue};
    ASSERT_EQ(Mgt()->SelectReturnedAttributes(kCategoryOperatorProcessChange, 1, selection), S_OK);
    // With a maximum size of 1 the first event stays queued and the second pushes it out at once,
    // so this subscription sends and frees its copy while the first subscription still holds both
    // events.
    auto atOnce = MakeSubscription(TRUE, 1000, 1);
    auto atOnceSink = Connect(atOnce.Get());
    auto strict = MakeSubscription(TRUE, 1000, 1);
    // The record made below has the default severity 500, so a lower bound of 900 keeps it out of
    // this subscription.
    ASSERT_EQ(strict->_SetFilter(OPC_ALL_EVENTS, 0, nullptr, 900, 1000, 0, nullptr, 0, nullptr), S_OK);
    auto strictSink = Connect(strict.Get());
    auto idle = MakeSubscription(FALSE, 1000, 1);
    auto idleSink = Connect(idle.Get());

    {
        // The block drops the test's own reference before the buffered delivery, which must then
        // live on what the queue holds.
        auto event = MakeEvent(kCategoryOperatorProcessChange, u"Pump");
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_R8;
        value.dblVal = 2.5;
        ASSERT_EQ(event->SetAttribute(kAttrNewValue, &value), S_OK);
        ASSERT_EQ(m_ae->FireEvent(event.Get()), S_OK);
        ASSERT_EQ(m_ae->FireEvent(event.Get()), S_OK); // sends the first to `atOnce` and frees it
    }
    auto sent = atOnceSink->Take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].events.size(), 1u);
    EXPECT_EQ(sent[0].events[0].source, u"Pump");
    EXPECT_TRUE(sent[0].events[0].values.empty()) << "no selection of its own";

    AdvanceMs(1000);
    auto calls = buffered->Take();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].events.size(), 2u);
    for (const SeenEvent& e : calls[0].events) {
        EXPECT_EQ(e.source, u"Pump");
        EXPECT_EQ(e.category, kCategoryOperatorProcessChange);
        EXPECT_EQ(e.values, std::vector<double>{2.5});
    }
    // The second event was left queued by the forced send and went out with the timer.
    EXPECT_EQ(atOnceSink->Take().size(), 1u);
    EXPECT_TRUE(strictSink->Calls().empty()) << "severity 500 is below its filter";
    EXPECT_TRUE(idleSink->Calls().empty());
    // MakeSubscription added these three to the component, so they are taken off its list before
    // the local pointers go. Those pointers are released when the test body ends, and TearDown
    // then destroys the subscriptions.
    for (auto* sub : {atOnce.Get(), strict.Get(), idle.Get()})
        EXPECT_EQ(m_ae->RemoveSubscription(sub), S_OK);
}

// ---- Refresh ------------------------------------------------------------------------------------

class RefreshTest : public SubscriptionTest
{
protected:
    // Creates a source condition that is normal and acknowledged until Activate is called.
    // Requiring acknowledgement is what makes a condition reportable after it has become inactive
    // again.
    ComPtr<IOPCSourceCondition> AddCondition(LPCWSTR source)
    {
        ComPtr<IOPCConditionDefinition> definition;
        EXPECT_EQ(m_ae->FindCondition(u"LIMIT_EXCEEDED", &definition), S_OK);
        ComPtr<IOPCSourceCondition> instance;
        EXPECT_EQ(m_ae->CreateSourceCondition(definition.Get(), u"Line1", source, &instance), S_OK);
        ComPtr<IOPCEventCategory> category;
        EXPECT_EQ(m_ae->FindCategory(kCategoryLimit, &category), S_OK);
        EXPECT_EQ(instance->SetCategory(category.Get()), S_OK);
        EXPECT_EQ(instance->SetAckRequired(TRUE), S_OK);
        return instance;
    }
    static void Activate(IOPCSourceCondition* instance)
    {
        const FILETIME time = GetCurrentFileTime();
        // The state change is enclosed by BeginUpdate and EndUpdate, and Deactivate follows the
        // same pattern.
        instance->BeginUpdate();
        EXPECT_EQ(instance->Activate(u"HI", &time), S_OK);
        instance->EndUpdate();
    }
    static void Deactivate(IOPCSourceCondition* instance)
    {
        const FILETIME time = GetCurrentFileTime();
        instance->BeginUpdate();
        EXPECT_EQ(instance->Deactivate(&time), S_OK);
        instance->EndUpdate();
    }
    // Picks out the calls flagged as refresh, so ordinary notifications caused by the state
    // changes do not disturb the counts.
    static std::vector<SeenCall> RefreshCalls(const std::vector<SeenCall>& calls)
    {
        std::vector<SeenCall> refresh;
        for (const SeenCall& call : calls)
            if (call.refresh)
                refresh.push_back(call);
        return refresh;
    }
};

TEST_F(RefreshTest, RefreshSendsReportableConditionsInChunksToOneConnection)
{
    DWORD cookie = 0;
    auto sink = Connect(m_sub.Get(), &cookie);
    auto other = Connect(m_sub.Get());
    auto a = AddCondition(u"Line1.A");
    auto b = AddCondition(u"Line1.B");
    auto c = AddCondition(u"Line1.C");
    auto d = AddCondition(u"Line1.D");
    auto e = AddCondition(u"Line1.E"); // normal and acknowledged: left out
    for (auto* instance : {a.Get(), b.Get(), c.Get(), d.Get()})
        Activate(instance);
    Deactivate(d.Get()); // inactive but unacknowledged: still reported
    // Two events per call: with four reportable conditions this forces the refresh to split.
    DWORD maxSize = 2;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    ASSERT_EQ(Mgt()->SetState(nullptr, nullptr, &maxSize, kHandle, &revisedBufferTime, &revisedMaxSize), S_OK);
    Idle();
    // Discards what the activations and the smaller size have already delivered, so the checks
    // below start from empty sinks.
    sink->Take();
    other->Take();

    // Refresh only starts the work; the sending is done by a scheduler task, hence the wait.
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    Idle();
    const auto calls = RefreshCalls(sink->Take());
    // Four conditions at two per call give two full calls, and a closing empty call carries the
    // last-refresh flag. A client must therefore expect the final call to hold no events.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].events.size(), 2u);
    EXPECT_EQ(calls[1].events.size(), 2u);
    EXPECT_EQ(calls[2].events.size(), 0u);
    EXPECT_FALSE(calls[0].lastRefresh);
    EXPECT_FALSE(calls[1].lastRefresh);
    EXPECT_TRUE(calls[2].lastRefresh);
    EXPECT_EQ(Sources(calls[0]), (std::vector<std::u16string>{u"Line1.A", u"Line1.B"}));
    EXPECT_EQ(Sources(calls[1]), (std::vector<std::u16string>{u"Line1.C", u"Line1.D"}));
    EXPECT_EQ(calls[0].events[0].condition, u"LIMIT_EXCEEDED");
    EXPECT_EQ(calls[0].handle, kHandle);
    EXPECT_TRUE(other->Take().empty()) << "only the named connection is refreshed";

    // The filter applies to a refresh too.
    LPWSTR sources[] = {const_cast<LPWSTR>(u"Tank")};
    ASSERT_EQ(Mgt()->SetFilter(OPC_ALL_EVENTS, 0, nullptr, 1, 1000, 0, nullptr, 1, sources), S_OK);
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    Idle();
    const auto filtered = RefreshCalls(sink->Take());
    // No condition comes from the source "Tank", yet the client still gets the empty closing call
    // that tells it the refresh is over.
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_TRUE(filtered[0].events.empty());
    EXPECT_TRUE(filtered[0].lastRefresh);
}

TEST_F(RefreshTest, RefreshWithoutConditionsOrWithAnUnknownCookie)
{
    DWORD cookie = 0;
    auto sink = Connect(m_sub.Get(), &cookie);
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    Idle();
    auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].refresh);
    EXPECT_TRUE(calls[0].lastRefresh);
    EXPECT_TRUE(calls[0].events.empty());

    // A cookie without a connection is accepted when the refresh is requested, but no sink is
    // called for it.
    ASSERT_EQ(Mgt()->Refresh(cookie + 1000), S_OK);
    Idle();
    EXPECT_TRUE(sink->Calls().empty());
    // The refresh of this connection has already finished, so there is nothing left to cancel.
    EXPECT_EQ(Mgt()->CancelRefresh(cookie), E_FAIL) << "no refresh pending";
    EXPECT_EQ(Counter(33), 2u);
    EXPECT_EQ(Counter(34), 1u);
}

TEST_F(RefreshTest, RefreshIsBusyWhileItRunsAndCancelLetsANewOneStart)
{
    // The gate holds the refresh task inside the client's call: entered tells the test that the
    // task has arrived, open lets it go on. Both flags are guarded by gateLock.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool entered = false;
    bool open = false;
    DWORD cookie = 0;
    auto sink = Connect(m_sub.Get(), &cookie, [&] {
        std::unique_lock<std::mutex> lock(gateLock);
        entered = true;
        gateChanged.notify_all();
        // The wait releases gateLock, so the test can lock it meanwhile, and the time limit keeps
        // a failed test from hanging. Since open stays true, the second refresh passes without
        // stopping.
        gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    });
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    {
        std::unique_lock<std::mutex> lock(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    // The refresh task is inside the client's OnEvent now.
    EXPECT_EQ(Mgt()->Refresh(cookie), OPC_E_BUSY);
    // The filter cannot change under a running refresh; the same call succeeds at the end, once
    // the scheduler is idle.
    EXPECT_EQ(Mgt()->SetFilter(OPC_SIMPLE_EVENT, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr), OPC_E_BUSY);
    // Cancelling ends the pending state at once, although the task is still inside OnEvent. That
    // is why a second cancel fails and a new refresh is accepted.
    EXPECT_EQ(Mgt()->CancelRefresh(cookie), S_OK);
    EXPECT_EQ(Mgt()->CancelRefresh(cookie), E_FAIL);
    EXPECT_EQ(Mgt()->Refresh(cookie), S_OK) << "a cancelled refresh lets a new one start at once";
    {
        // Set under the lock, so the waiting hook cannot check the flag and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    // Waits for both tasks, which use the gate variables on this stack frame, before the test may
    // return.
    Idle();
    const auto calls = sink->Take();
    // Without conditions a refresh is one empty call, and the first had already been recorded
    // before the hook blocked, so cancelling could not take it back.
    ASSERT_EQ(calls.size(), 2u) << "the running refresh ran to its end, then the new one ran";
    EXPECT_TRUE(calls[0].lastRefresh);
    EXPECT_TRUE(calls[1].lastRefresh);
    EXPECT_EQ(Mgt()->SetFilter(OPC_SIMPLE_EVENT, 0, nullptr, 1, 1000, 0, nullptr, 0, nullptr), S_OK);
}

TEST_F(RefreshTest, RefreshCancelledBeforeItRunsSendsNothing)
{
    DWORD cookie = 0;
    auto sink = Connect(m_sub.Get(), &cookie);
    // Every worker of the scheduler is kept busy, so the refresh task waits.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool open = false;
    int started = 0;
    // The scheduler passes a single untyped pointer, so the gate variables are bundled here. The
    // bundle must outlive the tasks, which the later Idle() ensures.
    struct Blocker
    {
        std::mutex* lock;
        std::condition_variable* changed;
        bool* open;
        int* started;
    } blocker{&gateLock, &gateChanged, &open, &started};
    const DWORD workers = m_scheduler->GetWorkerCount();
    // Queues one blocking task per worker. Each task holds its worker until the gate opens.
    for (DWORD i = 0; i < workers; ++i) {
        DWORD id = 0;
        ASSERT_TRUE(m_scheduler->Schedule(
            [](LPVOID context) {
                auto* b = static_cast<Blocker*>(context);
                std::unique_lock<std::mutex> lock(*b->lock);
                // Incremented under the lock, because the tasks on the different workers share
                // this counter.
                ++*b->started;
                b->changed->notify_all();
                b->changed->wait_for(lock, std::chrono::seconds(10), [b] { return *b->open; });
            },
            &blocker, FILETIME{}, 0, &id));
    }
    {
        std::unique_lock<std::mutex> lock(gateLock);
        // The refresh may be requested only after every blocker is running; a worker still free
        // could otherwise pick it up before it is cancelled.
        ASSERT_TRUE(
            gateChanged.wait_for(lock, std::chrono::seconds(10), [&] { return started == static_cast<int>(workers); }));
    }
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    // The task is queued but has not started, so the cancel takes effect before the first call to
    // the client.
    EXPECT_EQ(Mgt()->CancelRefresh(cookie), S_OK);
    {
        std::lock_guard<std::mutex> lock(gateLock);
        open = true;
    }
    gateChanged.notify_all();
    Idle();
    EXPECT_TRUE(sink->Calls().empty());
    // The cancelled task leaves no busy state behind: a later refresh runs normally and gives its
    // one closing call.
    ASSERT_EQ(Mgt()->Refresh(cookie), S_OK);
    Idle();
    EXPECT_EQ(sink->Take().size(), 1u);
}

// ---- Life cycle ---------------------------------------------------------------------------------

TEST_F(SubscriptionTest, ReleasedSubscriptionKeepsDeliveringUntilItsDestruction)
{
    // The inner block ends the test's own hold on the sink, so a count one higher afterwards must
    // come from the subscription.
    const int sinksBefore = g_liveSinks.load();
    {
        auto sink = Connect(m_sub.Get());
        // This is the last reference because the test never calls Mgt(), which would have kept
        // another one.
        m_sub.Release(); // the client's last reference
        ASSERT_EQ(Fire(kCategorySystemMessage, u"late"), S_OK);
        AdvanceMs(1000);
        const auto calls = sink->Take();
        ASSERT_EQ(calls.size(), 1u) << "still working during the grace period";
        EXPECT_EQ(Sources(calls[0]), std::vector<std::u16string>{u"late"});
    }
    EXPECT_EQ(g_liveSinks.load(), sinksBefore + 1) << "the subscription still holds the sink";
    EXPECT_TRUE(DestroyReleasedSubscriptions(kIdleMs));
    EXPECT_EQ(g_liveSinks.load(), sinksBefore) << "the destruction released the sink";
    EXPECT_EQ(Fire(kCategorySystemMessage, u"gone"), S_OK) << "the component no longer knows it";
    AdvanceMs(1000);
}

TEST_F(SubscriptionTest, SinkMayLetTheSubscriptionGoFromInsideItsCall)
{
    bool released = false;
    // Runs on the thread that fires the event, in the middle of a delivery. The subscription must
    // stay alive until that delivery has returned, even though its last reference goes and its
    // grace period ends here. The flag limits this to the first call.
    auto sink = Connect(m_sub.Get(), nullptr, [&] {
        if (!released) {
            released = true;
            m_sub.Release(); // the client's last reference, inside a forced flush
            COPCDeferredDestruction::EndGracePeriods();
        }
    });
    // With room for one event, firing B sends A from inside Fire, and that brings the hook onto
    // this thread.
    ASSERT_EQ(m_sub->SetMaxSize(1), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"A"), S_OK);
    ASSERT_EQ(Fire(kCategorySystemMessage, u"B"), S_OK);
    EXPECT_TRUE(released);
    EXPECT_TRUE(DestroyReleasedSubscriptions(kIdleMs));
    EXPECT_EQ(Fire(kCategorySystemMessage, u"C"), S_OK);
    AdvanceMs(1000);
    // The single call is the one that carried A. B was still queued when the subscription was
    // destroyed, and C found no subscription.
    EXPECT_EQ(sink->Take().size(), 1u);
}

TEST_F(SubscriptionTest, CreationFailureIsCountedAndLeavesNothing)
{
    // The counter is compared with its earlier value, since it may already have been raised.
    const LONG before = GetOutOfMemoryCount();
    for (unsigned long n = 1; n <= 2; ++n) { // the object, then its task link
        // Starts as a non-null dummy, so the check below proves that a failed creation sets the
        // output to null.
        IOPCEventSubscriptionPrivate* sub = reinterpret_cast<IOPCEventSubscriptionPrivate*>(1);
        // Makes the nth allocation fail while it is in scope, so each round ends before the next
        // one begins.
        zrl::ScopedAllocationFailure failure(n);
        EXPECT_EQ(m_ae->CreateSubscription(&sub), E_OUTOFMEMORY);
        EXPECT_EQ(sub, nullptr);
    }
    EXPECT_GT(GetOutOfMemoryCount(), before);
}

TEST_F(SubscriptionTest, ConcurrentEventsStateChangesRefreshesAndConnectionsStayConsistent)
{
    // The steady sink is never named in a refresh and never disconnected, so it must see ordinary
    // deliveries alone. The second sink takes the refreshes.
    auto steady = Connect(m_sub.Get());
    DWORD cookie = 0;
    auto refreshed = Connect(m_sub.Get(), &cookie);
    // Fetched before the threads start, because Mgt() fills its cached pointer without a lock.
    IOPCEventSubscriptionMgt* mgt = Mgt();
    std::atomic<bool> stop{false};
    std::atomic<int> fired{0};
    std::vector<std::thread> threads;
    // The first three threads fire 300 events each, 900 in total. They are joined first, and the
    // others run until they have finished.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                Fire(t == 0 ? kCategorySystemMessage : kCategoryOperatorProcessChange, u"S");
                ++fired;
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; !stop; ++i) {
            // Inactive in every third round. The buffer time cycles through 50, 100, 150 and 200
            // and the size through 3 to 7, so the values are valid and none exceeds the initial
            // size of 10.
            BOOL active = i % 3 != 0;
            DWORD bufferTime = 50 + static_cast<DWORD>(i % 4) * 50;
            DWORD maxSize = 3 + static_cast<DWORD>(i % 5);
            DWORD revisedBufferTime = 0;
            DWORD revisedMaxSize = 0;
            mgt->SetState(&active, &bufferTime, &maxSize, kHandle, &revisedBufferTime, &revisedMaxSize);
            DWORD categories[] = {kCategorySystemMessage, kCategoryOperatorProcessChange};
            // Alternates between a filter on two categories and none. Results are not checked
            // here, because a running refresh may answer busy.
            mgt->SetFilter(OPC_ALL_EVENTS, i % 2 == 0 ? 2 : 0, categories, 1, 1000, 0, nullptr, 0, nullptr);
            DWORD attributes[] = {kAttrNewValue};
            mgt->SelectReturnedAttributes(kCategoryOperatorProcessChange, static_cast<DWORD>(i % 2), attributes);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            // Refresh and cancel race with the task, so the cancel may come before, during or
            // after its run.
            mgt->Refresh(cookie);
            mgt->CancelRefresh(cookie);
        }
    });
    threads.emplace_back([&] {
        // Changes the list of connections while deliveries go through it. The new sink is
        // disconnected and released within the same round.
        ComPtr<IConnectionPoint> point = Point(m_sub.Get());
        while (!stop) {
            ComPtr<zrl::ComObject<RecordingSink>> extra;
            zrl::CreateObject(extra);
            DWORD extraCookie = 0;
            point->Advise(static_cast<IOPCEventSink*>(extra.Get()), &extraCookie);
            point->Unadvise(extraCookie);
        }
    });
    // Keeps time moving while the others work; a step of 50 milliseconds equals the shortest
    // buffer time used, so flushes keep falling due.
    threads.emplace_back([&] {
        while (!stop) {
            m_setup.clock.Advance(std::chrono::milliseconds(50));
            std::this_thread::yield();
        }
    });
    // The firing threads end by themselves; the rest loop until stop is set, so joining them
    // earlier would not return.
    for (int t = 0; t < 3; ++t)
        threads[static_cast<std::size_t>(t)].join();
    stop = true;
    for (std::size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    BOOL active = TRUE;
    DWORD revisedBufferTime = 0;
    DWORD revisedMaxSize = 0;
    // The last round may have left the subscription inactive. It is activated again, and the
    // advance of 1000 exceeds the longest buffer time used, so what is still queued goes out.
    ASSERT_EQ(Mgt()->SetState(&active, nullptr, nullptr, kHandle, &revisedBufferTime, &revisedMaxSize), S_OK);
    AdvanceMs(1000);

    std::size_t delivered = 0;
    for (const SeenCall& call : steady->Calls()) {
        EXPECT_FALSE(call.refresh);
        // The bound is the 10 from SetUp, as the state thread asks for 7 at most.
        EXPECT_LE(call.events.size(), 10u) << "never more than the largest max size";
        delivered += call.events.size();
    }
    EXPECT_GT(delivered, 0u);
    // Fewer may arrive, because events fired during an inactive phase are turned away; more would
    // mean that an event was sent twice.
    EXPECT_LE(delivered, static_cast<std::size_t>(fired.load()));
    // Released during the storm: destroyed while its tasks may still be due.
    m_mgt.Release();
    // With both pointers released no client reference remains, which is what lets the destruction
    // below go ahead.
    m_sub.Release();
    EXPECT_TRUE(DestroyReleasedSubscriptions(kIdleMs));
}

TEST(SubscriptionWithoutScheduler, ActivationFailsButAFullQueueStillGoesOut)
{
    // A plain test without the fixture: no server component is running, so there is no scheduler
    // to give the flush task to.
    ASSERT_EQ(GetServerScheduler(kSchedulerThird), nullptr);
    ComPtr<IOPCEventSubscriptionPrivate> sub;
    // Created directly from the class, with no component and no server object set.
    ASSERT_EQ(COPCEventSubscription::CreateInstance(&sub), S_OK);
    ASSERT_EQ(sub->SetBufferTime(100), S_OK);
    ASSERT_EQ(sub->SetMaxSize(2), S_OK);
    // Setting the active flag and starting the flush task are separate steps: the first holds
    // although the second fails.
    EXPECT_EQ(sub->SetActive(TRUE), E_FAIL);
    BOOL active = FALSE;
    ASSERT_EQ(sub->GetActive(&active), S_OK);
    EXPECT_TRUE(active) << "marked active without a flush task";

    ComPtr<zrl::ComObject<RecordingSink>> sink;
    ASSERT_EQ(zrl::CreateObject(sink), S_OK);
    ComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(sub->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container)), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(IOPCEventSink::kIID, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IOPCEventSink*>(sink.Get()), &cookie), S_OK);

    IOPCEventCategory* category = nullptr;
    // The category is created by itself too, as there is no component to look it up in.
    ASSERT_EQ(CreateEventCategory<COPCSystemMessageCategory>(&category), S_OK);
    auto owned = ComPtr<IOPCEventCategory>::Adopt(category);
    // A and B fill the queue of two and C forces them out on this thread, which works without a
    // scheduler. C stays queued and is not delivered.
    for (const char16_t* source : {u"A", u"B", u"C"}) {
        COPCEventNotification* record = nullptr;
        ASSERT_EQ(COPCEventNotification::CreateEventNotification(category, &record), S_OK);
        auto event = ComPtr<COPCEventNotification>::Adopt(record);
        event->SetCategory(category);
        event->SetSource(source);
        EXPECT_EQ(sub->ProcessEvent(event.Get()), S_OK);
    }
    const auto calls = sink->Take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(Sources(calls[0]), (std::vector<std::u16string>{u"A", u"B"}));
    // The connection objects are released before the subscription, so that none of the test's
    // pointers into it is left when its destruction is requested.
    point.Release();
    container.Release();
    sub.Release();
    // Never set up with a component: its destruction needs nothing else.
    EXPECT_TRUE(DestroyReleasedSubscriptions(kIdleMs));
}

} // namespace
