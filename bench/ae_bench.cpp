// Events from the AE component's FireEvent to 10 filtered subscriptions and their sinks, against
// a bare loop that copies the same ONEVENTSTRUCTs into arrays of the same size for the same
// sinks, both measured in every iteration. Counters: ratio (FireEvent time over the bare
// loop's), cpu_ratio (the same in process CPU time), events_per_s (events fired), cpu_ns_per_event.
#include "RuntimeLIB/ae/OPCAEComponentImpl.h"
#include "RuntimeLIB/ae/OPCEventNotification.h"
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCScheduler.h"
#include "platform/com/alloc.h"
#include "platform/opc/opc_ae.h"
#include "tests/RuntimeLIB/framework/comp_test_support.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <vector>

namespace {

using zrl::ComPtr;

// One iteration fires 10,000 events at ten subscriptions, so a full round is 100,000 deliveries.
// CopyAll makes the same round as 100 arrays of 100 events per sink, 1,000 OnEvent calls in all.
constexpr int kSubscriptions = 10;
constexpr DWORD kMaxSize = 100;
constexpr int kEventsPerIteration = 10'000;

// Stands at the receiving end of both loops: the subscriptions reach it through Advise, CopyAll
// calls it directly. Neither the handle nor the flags are looked at, so only the array's length
// and contents affect its cost.
class CountingSink : public zrl::ComObjectRoot, public IOPCEventSink
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingSink)
    ZRL_INTERFACE_ENTRY(IOPCEventSink)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnEvent(OPCHANDLE, BOOL, BOOL, DWORD count, ONEVENTSTRUCT* events) override
    {
        // Touch what a client reads, so both loops pay the same.
        DWORD sum = 0;
        // A null szSource adds nothing; otherwise its first character is read, which touches the
        // separately allocated string as well as the struct.
        for (DWORD i = 0; i < count; ++i)
            sum += events[i].dwSeverity + (events[i].szSource != nullptr ? events[i].szSource[0] : 0u);
        // Relaxed order is enough because the counters are plain totals and no other data is
        // published through them.
        checksum.fetch_add(sum, std::memory_order_relaxed);
        received.fetch_add(count, std::memory_order_relaxed);
        return S_OK;
    }

    std::atomic<unsigned long long> received{0};
    std::atomic<unsigned long long> checksum{0};
};

// The server component with the real AE component; traces go the real way, unrecorded.
class AEHost : public comptest::TestComponent
{
public:
    // The pointer is stored without a reference, so whoever builds the host must keep the
    // component alive for as long as the host may ask for it. EventRig does this with
    // m_aeComponent.
    AEHost(comptest::CompSetup* setup, IOPCComponent* ae) : TestComponent(setup), m_ae(ae) {}
    HRESULT CreateSubComponent(DWORD kind, IOPCComponent** sub) override
    {
        if (kind != kUserKindAE)
            return TestComponent::CreateSubComponent(kind, sub);
        // The reference handed out through sub belongs to the caller, so it is added here; without
        // it the caller's Release would eat into the rig's own reference.
        m_ae->AddRef();
        *sub = m_ae;
        return S_OK;
    }
    HRESULT Trace(LPCWSTR text, WORD level) override { return COPCServerComponent::Trace(text, level); }
    HRESULT TraceResult(LPCWSTR text, WORD level, HRESULT hr) override
    {
        return COPCServerComponent::TraceResult(text, level, hr);
    }

private:
    IOPCComponent* m_ae;
};

// The clock covers the CPU time of all threads in the process, so work done on other threads
// during a measured span is counted too. Only differences between two readings mean anything: 2 s
// and 500,000,000 ns read as 2.5.
double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class EventRig
{
public:
    // Builds everything the timed loops need, in dependency order: component, host, subscriptions
    // with their sinks, then the events. Creation cost therefore stays out of both measurements.
    EventRig()
    {
        IOPCComponent* component = nullptr;
        COPCAEComponentImpl::CreateInstance(nullptr, IOPCComponent::kIID, reinterpret_cast<void**>(&component));
        m_aeComponent = ComPtr<IOPCComponent>::Adopt(component);
        component->QueryInterface(IOPCAEComponentPrivate::kIID, reinterpret_cast<void**>(&m_ae));
        zrl::CreateObject(m_host, &m_setup, component);
        m_host->SetShutdownWait(0);
        // This user is handed back with ReleaseUser in the destructor.
        m_host->Acquire(kUserKindDA, &m_da);

        // Every subscription filters on category and severity; the events pass all ten.
        DWORD categories[] = {kCategorySystemMessage};
        for (int i = 0; i < kSubscriptions; ++i) {
            ComPtr<IOPCEventSubscriptionPrivate> sub;
            m_ae->CreateSubscription(&sub);
            sub->SetComponent(m_host.Get());
            sub->SetBufferTime(0);
            // The same limit sets the array length in CopyAll, so both sides are compared at equal
            // batch size. Changing only one of them would skew the ratio.
            sub->SetMaxSize(kMaxSize);
            sub->SetClientHandle(static_cast<OPCHANDLE>(i + 1));
            // The filter takes all event types, one category and severities 100 to 900, with no
            // area or source list. The events below carry that category and severity 500, so none
            // is filtered out.
            sub->_SetFilter(OPC_ALL_EVENTS, 1, categories, 100, 900, 0, nullptr, 0, nullptr);
            sub->SetActive(TRUE);
            m_ae->AddSubscription(sub.Get());
            ComPtr<IConnectionPointContainer> container;
            sub->QueryInterface(IConnectionPointContainer::kIID, reinterpret_cast<void**>(&container));
            ComPtr<IConnectionPoint> point;
            container->FindConnectionPoint(IOPCEventSink::kIID, &point);
            ComPtr<zrl::ComObject<CountingSink>> sink;
            zrl::CreateObject(sink);
            DWORD cookie = 0;
            // The cookie identifies this connection and is kept in the entry, because Unadvise in
            // the destructor needs it.
            point->Advise(static_cast<IOPCEventSink*>(sink.Get()), &cookie);
            m_subs.push_back({sub, point, cookie, sink});
        }

        ComPtr<IOPCEventCategory> category;
        m_ae->FindCategory(kCategorySystemMessage, &category);
        for (int i = 0; i < kEventsPerIteration; ++i) {
            COPCEventNotification* record = nullptr;
            COPCEventNotification::CreateEventNotification(category.Get(), &record);
            auto owned = ComPtr<COPCEventNotification>::Adopt(record);
            owned->SetCategory(category.Get());
            // Even events name one source and odd ones the other, so the sources alternate through
            // each batch.
            owned->SetSource(i % 2 == 0 ? u"Line1.Camera" : u"Line2.Camera");
            owned->SetSeverity(500);
            owned->SetMessage(u"inspection finished");
            FILETIME now = GetCurrentFileTime();
            owned->SetTime(&now);
            ONEVENTSTRUCT prepared;
            InitOnEventStruct(&prepared);
            static_cast<IOPCEventNotification*>(owned.Get())->FillEventStruct(0, nullptr, &prepared);
            m_events.push_back(owned);
            // The push copies only the struct, so the vector's element now holds the string
            // pointers. The local is not freed here; the destructor frees each element once.
            m_prepared.push_back(prepared);
        }
    }
    // The sinks are disconnected before the subscriptions are let go, and the released
    // subscriptions are dealt with before the host gives up its user.
    ~EventRig()
    {
        for (ONEVENTSTRUCT& event : m_prepared)
            FreeOnEventStruct(&event);
        for (auto& entry : m_subs)
            entry.point->Unadvise(entry.cookie);
        m_subs.clear();
        DestroyReleasedSubscriptions(10000);
        if (m_host && m_da)
            m_host->ReleaseUser(kUserKindDA, m_da.Get());
    }

    // Fires the same prepared notification objects in every round, so no event is created inside
    // the timed span.
    void FireAll()
    {
        for (const auto& event : m_events)
            m_ae->FireEvent(event.Get());
    }

    // What the subscriptions hand their sinks, built by hand: full arrays of copies.
    void CopyAll()
    {
        for (auto& entry : m_subs) {
            for (std::size_t first = 0; first < m_prepared.size(); first += kMaxSize) {
                // With 10,000 events each array is full. The minimum matters only for other
                // totals: 250 events would go out as 100, 100 and 50.
                const DWORD count = static_cast<DWORD>(std::min<std::size_t>(kMaxSize, m_prepared.size() - first));
                auto* events = static_cast<ONEVENTSTRUCT*>(CoTaskMemAlloc(count * sizeof(ONEVENTSTRUCT)));
                for (DWORD i = 0; i < count; ++i)
                    CopyOnEventStruct(m_prepared[first + i], &events[i]);
                entry.sink->OnEvent(static_cast<OPCHANDLE>(1), FALSE, FALSE, count, events);
                // Each copy owns its strings, so they are freed one by one before the array;
                // CoTaskMemFree on the array releases just that block.
                for (DWORD i = 0; i < count; ++i)
                    FreeOnEventStruct(&events[i]);
                CoTaskMemFree(events);
            }
        }
    }

    // The total runs over the rig's whole life and includes what CopyAll sent, so callers must
    // take the difference of two readings.
    unsigned long long Received()
    {
        unsigned long long total = 0;
        for (auto& entry : m_subs)
            total += entry.sink->received.load();
        return total;
    }

private:
    struct Entry
    {
        ComPtr<IOPCEventSubscriptionPrivate> sub;
        ComPtr<IConnectionPoint> point;
        DWORD cookie;
        // Held as the concrete class, so that CopyAll can call it without the connection point and
        // Received can read its counter.
        ComPtr<zrl::ComObject<CountingSink>> sink;
    };

    comptest::RegistryRoot m_root;
    comptest::CompSetup m_setup;
    // Members are destroyed in reverse order, so the rig drops m_host before this reference, which
    // backs the raw pointer inside the host.
    ComPtr<IOPCComponent> m_aeComponent;
    ComPtr<IOPCAEComponentPrivate> m_ae;
    ComPtr<zrl::ComObject<AEHost>> m_host;
    ComPtr<IOPCComponent> m_da;
    std::vector<Entry> m_subs;
    std::vector<ComPtr<COPCEventNotification>> m_events;
    std::vector<ONEVENTSTRUCT> m_prepared;
};

void BM_FireEventRatio(benchmark::State& state)
{
    EventRig rig;
    double ours = 0.0;
    double bare = 0.0;
    double cpu = 0.0;
    double bareCpu = 0.0;
    unsigned long long delivered = 0;
    for (auto _ : state) {
        const unsigned long long before = rig.Received();
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        rig.FireAll();
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = ProcessCpuSeconds();
        // Read before CopyAll, which raises the same counters; otherwise the bare loop's events
        // would count as delivered by FireEvent.
        delivered += rig.Received() - before;
        rig.CopyAll();
        const auto t2 = std::chrono::steady_clock::now();
        const double cpu2 = ProcessCpuSeconds();
        ours += std::chrono::duration<double>(t1 - t0).count();
        bare += std::chrono::duration<double>(t2 - t1).count();
        cpu += cpu1 - cpu0;
        bareCpu += cpu2 - cpu1;
        // Only the FireEvent span is reported as iteration time, which takes effect through
        // UseManualTime on the registration. CopyAll shows up in the ratios alone.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // Each subscription sends full queues only: the last partial one waits for the next round.
    const double fired = static_cast<double>(state.iterations()) * kEventsPerIteration;
    state.SetItemsProcessed(static_cast<int64_t>(fired));
    state.counters["ratio"] = bare > 0.0 ? ours / bare : 0.0;
    state.counters["events_per_s"] = ours > 0.0 ? fired / ours : 0.0;
    // Counts an event once per sink it reached, so with all ten sinks served it is ten times
    // events_per_s.
    state.counters["sink_events_per_s"] = ours > 0.0 ? static_cast<double>(delivered) / ours : 0.0;
    // Seconds become nanoseconds per fired event, not per delivery: 0.5 s of CPU over 10,000
    // events gives 50,000.
    state.counters["cpu_ns_per_event"] = fired > 0.0 ? cpu * 1e9 / fired : 0.0;
    // The same in CPU time, which a busy machine's waits for a core do not swell.
    state.counters["cpu_ratio"] = bareCpu > 0.0 ? cpu / bareCpu : 0.0;
}
BENCHMARK(BM_FireEventRatio)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
