// Item updates from item nodes through runtime groups to an IOPCDataCallback client, against two
// floors measured in every iteration, in turn with the delivery:
//   fair  each update recorded into a slot per group item (value, quality, time, a dirty list)
//         under that group's lock, then per group, under its lock, the callback arrays built from
//         the dirty slots and, after the lock, the same client called: the work a delivery must do;
//   bare  only the callback arrays built from the same values and the same client called.
// Counters: ratio_to_fair and ratio (delivery time over the fair floor's, over the bare loop's),
// updates_per_s (delivered through the groups), fair_updates_per_s, bare_updates_per_s,
// cpu_ns_per_update (process CPU of the delivery, update cycles on the scheduler's threads
// included).
// BM_MemoryPerItem: heap held per item node and per subscribed group item (the group item,
// its subscription at the node, its queue slot and its initial update), one group of 10,000.
// BM_EqualRateLoss: a thread of its own polls 100 items every 10 or 40 ms (each round of deliveries in
// a poll scope, as a periodic task's tick), one group on the second scheduler on the system
// clock at the same rate; the poll's phase against the group's timer steps through the period
// in eight runs. lost_pct: values polled but never sent, of all values polled; crowded_pct: of
// those, the ones whose next poll came less than a period later (the poller itself late), which
// a group at that rate cannot send.
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "platform/service/sync.h"
#include "tests/RuntimeLIB/da/runtime_group_test_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

class CountingCallback : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingCallback)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles, VARIANT* values, WORD*,
                         FILETIME*, HRESULT*) override
    {
        // Touch what a client reads, so the bare loop and the delivery pay the same.
        LONG sum = 0;
        for (DWORD i = 0; i < count; ++i)
            sum += static_cast<LONG>(handles[i]) + values[i].lVal;
        checksum.fetch_add(sum, std::memory_order_relaxed);
        items.fetch_add(count, std::memory_order_relaxed);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) override
    {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) override { return S_OK; }

    std::atomic<unsigned long long> items{0};
    std::atomic<long long> checksum{0};
};

// The arrays of one data change in task memory, as the server hands them to a client; the
// values must be initialised before the arrays are sent or dropped.
struct CallbackArrays
{
    explicit CallbackArrays(DWORD n)
        : count(n), handles(static_cast<OPCHANDLE*>(CoTaskMemAlloc(n * sizeof(OPCHANDLE)))),
          values(static_cast<VARIANT*>(CoTaskMemAlloc(n * sizeof(VARIANT)))),
          qualities(static_cast<WORD*>(CoTaskMemAlloc(n * sizeof(WORD)))),
          times(static_cast<FILETIME*>(CoTaskMemAlloc(n * sizeof(FILETIME)))),
          errors(static_cast<HRESULT*>(CoTaskMemAlloc(n * sizeof(HRESULT))))
    {}
    CallbackArrays(const CallbackArrays&) = delete;
    CallbackArrays& operator=(const CallbackArrays&) = delete;
    ~CallbackArrays()
    {
        for (DWORD i = 0; i < count; ++i)
            VariantClear(&values[i]);
        CoTaskMemFree(handles);
        CoTaskMemFree(values);
        CoTaskMemFree(qualities);
        CoTaskMemFree(times);
        CoTaskMemFree(errors);
    }
    void Send(CountingCallback& client, OPCHANDLE group)
    {
        client.OnDataChange(0, group, S_OK, S_OK, count, handles, values, qualities, times, errors);
    }

    DWORD count;
    OPCHANDLE* handles;
    VARIANT* values;
    WORD* qualities;
    FILETIME* times;
    HRESULT* errors;
};

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// groups runtime groups of itemsPerGroup items each; the items of one group have nodes of their
// own, further groups subscribe the first group's nodes again.
class DeliveryRig : public rgtest::RuntimeGroupFixture
{
public:
    DeliveryRig(int groupCount, int itemsPerGroup, bool measureHeap = false)
    {
        const std::size_t heap0 = measureHeap ? HeapInUse() : 0;
        m_nodes.reserve(static_cast<std::size_t>(itemsPerGroup));
        for (int i = 0; i < itemsPerGroup; ++i)
            m_nodes.push_back(NewNode(u"N" + ToText(i)));
        const std::size_t heap1 = measureHeap ? HeapInUse() : 0;
        sink = rgtest::Make<CountingCallback>();
        for (int g = 0; g < groupCount; ++g) {
            zrl::ComPtr<IOPCInternalRuntimeGroup> target = rg;
            zrl::ComPtr<COPCRuntimeGroup> object = runtimeGroup;
            if (g != 0) {
                zrl::ComPtr<IOPCRuntimeGroup> created;
                COPCRuntimeGroup::CreateInstance(&created);
                object = zrl::ComPtr<COPCRuntimeGroup>(static_cast<COPCRuntimeGroup*>(created.Get()));
                target = zrl::ComPtr<IOPCInternalRuntimeGroup>(static_cast<IOPCInternalRuntimeGroup*>(object.Get()));
                created->SetRuntime(nodes.runtime.Get());
                created->SetGroup(static_cast<IOPCInternalGroup*>(group.Get()));
                target->SetDAComponent(component.Get());
                target->SetMinUpdateRate(10);
                target->SetDefaultUpdateRate(50);
                target->SetClientGroupHandle(static_cast<OPCHANDLE>(77 + g));
                target->SetUpdateRate(50);
            }
            target->BeginItemChanges();
            for (int i = 0; i < itemsPerGroup; ++i)
                target->AddItem(NewItem(m_nodes[static_cast<std::size_t>(i)].Get(), static_cast<OPCHANDLE>(i + 1), TRUE,
                                        target.Get())
                                    .Get());
            target->EndItemChanges();
            target->SetActive(TRUE);
            target->SetEnable(TRUE);
            zrl::ComPtr<IConnectionPoint> point;
            object->FindConnectionPoint(IOPCDataCallback::kIID, &point);
            DWORD cookie = 0;
            point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &cookie);
            m_groups.push_back({target, object, point, cookie});
        }
        // The first cycle sends every item's initial state.
        AdvanceMs(50);
        const std::size_t heap2 = measureHeap ? HeapInUse() : 0;
        nodeBytes = static_cast<double>(heap1 - heap0) / itemsPerGroup;
        subscribedItemBytes = static_cast<double>(heap2 - heap1) / (static_cast<double>(itemsPerGroup) * groupCount);
    }
    ~DeliveryRig() override
    {
        for (auto& entry : m_groups) {
            entry.point->Unadvise(entry.cookie);
            entry.group->SetActive(FALSE);
            entry.group->SetEnable(FALSE);
            entry.group->SetOwner(nullptr);
        }
        m_groups.clear();
    }
    void TestBody() override {}

    // One round: every node takes a new value, one update cycle delivers it.
    void DeliverRound(LONG value)
    {
        for (const auto& node : m_nodes)
            Deliver(node.Get(), value);
        AdvanceMs(50);
    }

    // The same arrays as one data change per group, built from the same values, to the same client.
    void BareRound(LONG value)
    {
        const DWORD count = static_cast<DWORD>(m_nodes.size());
        const FILETIME now = GetCurrentFileTime();
        for (std::size_t g = 0; g < m_groups.size(); ++g) {
            CallbackArrays arrays(count);
            for (DWORD i = 0; i < count; ++i) {
                arrays.handles[i] = i + 1;
                VARIANT v = rgtest::I4(value);
                VariantInit(&arrays.values[i]);
                VariantCopy(&arrays.values[i], &v);
                arrays.qualities[i] = OPC_QUALITY_GOOD;
                arrays.times[i] = now;
                arrays.errors[i] = S_OK;
            }
            arrays.Send(*sink, static_cast<OPCHANDLE>(77 + g));
        }
    }

    // The fair floor: every node's update goes to its slot in each group, under that group's
    // lock; each group then hands its dirty slots to the client.
    void FairRound(LONG value)
    {
        if (m_floor.size() != m_groups.size()) {
            m_floor.clear();
            for (std::size_t g = 0; g < m_groups.size(); ++g)
                m_floor.push_back(std::make_unique<FloorGroup>(m_nodes.size()));
        }
        for (std::size_t i = 0; i < m_nodes.size(); ++i) {
            VARIANT v = rgtest::I4(value);
            const FILETIME now = GetCurrentFileTime();
            for (auto& floor : m_floor)
                floor->Record(static_cast<DWORD>(i), v, OPC_QUALITY_GOOD, now);
        }
        for (std::size_t g = 0; g < m_floor.size(); ++g)
            m_floor[g]->Send(*sink, static_cast<OPCHANDLE>(77 + g));
    }

    std::size_t Updates() const { return m_nodes.size() * m_groups.size(); }

    zrl::ComPtr<CountingCallback> sink;
    double nodeBytes = 0.0;
    double subscribedItemBytes = 0.0;

    static std::size_t HeapInUse()
    {
        malloc_trim(0);
        return mallinfo2().uordblks;
    }

private:
    static std::u16string ToText(int n)
    {
        std::u16string text;
        for (char c : std::to_string(n))
            text.push_back(static_cast<char16_t>(c));
        return text;
    }

    class FloorGroup
    {
    public:
        explicit FloorGroup(std::size_t items) : m_slots(items) { m_dirty.reserve(items); }
        ~FloorGroup()
        {
            for (Slot& slot : m_slots)
                VariantClear(&slot.value);
        }
        FloorGroup(const FloorGroup&) = delete;
        FloorGroup& operator=(const FloorGroup&) = delete;

        void Record(DWORD index, const VARIANT& value, WORD quality, const FILETIME& time)
        {
            zrl::CriticalSectionLock lock(m_lock);
            Slot& slot = m_slots[index];
            VariantCopy(&slot.value, &value);
            slot.quality = quality;
            slot.time = time;
            if (!slot.dirty) {
                slot.dirty = true;
                m_dirty.push_back(index);
            }
        }

        void Send(CountingCallback& client, OPCHANDLE groupHandle)
        {
            std::optional<CallbackArrays> arrays;
            {
                zrl::CriticalSectionLock lock(m_lock);
                const DWORD count = static_cast<DWORD>(m_dirty.size());
                if (count == 0)
                    return;
                arrays.emplace(count);
                for (DWORD i = 0; i < count; ++i) {
                    Slot& slot = m_slots[m_dirty[i]];
                    arrays->handles[i] = m_dirty[i] + 1;
                    VariantInit(&arrays->values[i]);
                    VariantCopy(&arrays->values[i], &slot.value);
                    arrays->qualities[i] = slot.quality;
                    arrays->times[i] = slot.time;
                    arrays->errors[i] = S_OK;
                    slot.dirty = false;
                }
                m_dirty.clear();
            }
            arrays->Send(client, groupHandle);
        }

    private:
        struct Slot
        {
            VARIANT value{};
            WORD quality = 0;
            FILETIME time{};
            bool dirty = false;
        };
        CRITICAL_SECTION m_lock;
        std::vector<Slot> m_slots ZRL_GUARDED_BY(m_lock);
        std::vector<DWORD> m_dirty ZRL_GUARDED_BY(m_lock);
    };

    struct GroupEntry
    {
        zrl::ComPtr<IOPCInternalRuntimeGroup> group;
        zrl::ComPtr<COPCRuntimeGroup> object;
        zrl::ComPtr<IConnectionPoint> point;
        DWORD cookie;
    };
    std::vector<zrl::ComPtr<COPCItemNode>> m_nodes;
    std::vector<GroupEntry> m_groups;
    std::vector<std::unique_ptr<FloorGroup>> m_floor;
};

void BM_DeliveryRatio(benchmark::State& state)
{
    const int groups = static_cast<int>(state.range(0));
    const int itemsPerGroup = static_cast<int>(state.range(1));
    DeliveryRig rig(groups, itemsPerGroup);
    double ours = 0.0;
    double fair = 0.0;
    double bare = 0.0;
    double cpu = 0.0;
    unsigned long long delivered = 0;
    unsigned long long fairDelivered = 0;
    LONG value = 1;
    for (auto _ : state) {
        const unsigned long long before = rig.sink->items.load();
        const double cpu0 = ProcessCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        rig.DeliverRound(++value);
        const auto t1 = std::chrono::steady_clock::now();
        const double cpu1 = ProcessCpuSeconds();
        const unsigned long long between = rig.sink->items.load();
        delivered += between - before;
        rig.FairRound(value);
        const auto t2 = std::chrono::steady_clock::now();
        fairDelivered += rig.sink->items.load() - between;
        rig.BareRound(value);
        const auto t3 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        fair += std::chrono::duration<double>(t2 - t1).count();
        bare += std::chrono::duration<double>(t3 - t2).count();
        cpu += cpu1 - cpu0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const auto expected = static_cast<unsigned long long>(state.iterations()) * rig.Updates();
    if (delivered != expected || fairDelivered != expected)
        state.SkipWithError("not every update was delivered");
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.counters["ratio_to_fair"] = fair > 0.0 ? ours / fair : 0.0;
    state.counters["ratio"] = bare > 0.0 ? ours / bare : 0.0;
    state.counters["updates_per_s"] = ours > 0.0 ? static_cast<double>(delivered) / ours : 0.0;
    state.counters["fair_updates_per_s"] = fair > 0.0 ? static_cast<double>(delivered) / fair : 0.0;
    state.counters["bare_updates_per_s"] = bare > 0.0 ? static_cast<double>(delivered) / bare : 0.0;
    state.counters["cpu_ns_per_update"] = delivered != 0 ? cpu * 1e9 / static_cast<double>(delivered) : 0.0;
}
BENCHMARK(BM_DeliveryRatio)
    ->Args({1, 10})
    ->Args({1, 1000})
    ->Args({1, 100000})
    ->Args({100, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_MemoryPerItem(benchmark::State& state)
{
    for (auto _ : state) {
        DeliveryRig rig(1, static_cast<int>(state.range(0)), true);
        state.counters["node_bytes"] = rig.nodeBytes;
        state.counters["subscribed_item_bytes"] = rig.subscribedItemBytes;
    }
}
BENCHMARK(BM_MemoryPerItem)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Counts, per item, the values that never arrived (each poll raises every item's value by one).
class GapCallback : public CountingCallback
{
public:
    HRESULT OnDataChange(DWORD transactionId, OPCHANDLE group, HRESULT quality, HRESULT error, DWORD count,
                         OPCHANDLE* handles, VARIANT* values, WORD* qualities, FILETIME* times,
                         HRESULT* results) override
    {
        {
            const std::lock_guard lock(m_lock);
            for (DWORD i = 0; i < count; ++i) {
                if (values[i].vt != VT_I4)
                    continue;
                LONG& last = m_last[handles[i]];
                for (LONG gone = last + 1; gone < values[i].lVal; ++gone)
                    ++m_lostValues[gone];
                last = std::max(last, values[i].lVal);
            }
        }
        return CountingCallback::OnDataChange(transactionId, group, quality, error, count, handles, values, qualities,
                                              times, results);
    }
    // Values never received (those after an item's last one included); `crowded` counts those
    // whose next poll came less than a period later, which no group at that rate could send.
    unsigned long long Missing(LONG polls, std::size_t itemCount,
                               const std::vector<std::chrono::steady_clock::time_point>& polledAt,
                               std::chrono::milliseconds period, unsigned long long* crowded)
    {
        const std::lock_guard lock(m_lock);
        unsigned long long missing = 0;
        for (const auto& [value, items] : m_lostValues) {
            missing += static_cast<unsigned long long>(items);
            const auto next = static_cast<std::size_t>(value);
            if (next < polledAt.size() && polledAt[next] - polledAt[next - 1] < period)
                *crowded += static_cast<unsigned long long>(items);
        }
        for (OPCHANDLE h = 1; h <= itemCount; ++h)
            missing += static_cast<unsigned long long>(polls - m_last[h]);
        return missing;
    }

private:
    std::mutex m_lock;
    std::map<OPCHANDLE, LONG> m_last;
    std::map<LONG, int> m_lostValues; // value -> items that never received it
};

class EqualRateRig : public rgtest::RuntimeGroupFixture
{
public:
    EqualRateRig(int itemCount, DWORD rateMs) : m_system(2, 0), m_port(m_system)
    {
        m_system.Start();
        SetRuntimeScheduler(kRuntimeSchedulerSecond, &m_port);
        COPCRuntimeGroup::SetClock(nullptr);
        for (int i = 0; i < itemCount; ++i) {
            std::u16string name = u"E";
            for (const char c : std::to_string(i))
                name += static_cast<char16_t>(c);
            m_nodes.push_back(NewNode(name));
        }
        sink = rgtest::Make<GapCallback>();
        runtimeGroup->FindConnectionPoint(IOPCDataCallback::kIID, &m_point);
        m_point->Advise(static_cast<IOPCDataCallback*>(sink.Get()), &m_cookie);
        rg->SetUpdateRate(rateMs);
        rg->BeginItemChanges();
        for (int i = 0; i < itemCount; ++i)
            rg->AddItem(NewItem(m_nodes[static_cast<std::size_t>(i)].Get(), static_cast<OPCHANDLE>(i + 1)).Get());
        rg->EndItemChanges();
        rg->SetActive(TRUE);
        rg->SetEnable(TRUE); // the group's timer starts now
    }
    ~EqualRateRig() override
    {
        m_point->Unadvise(m_cookie);
        rg->SetActive(FALSE);
        rg->SetEnable(FALSE);
        m_system.Stop();
        SetRuntimeScheduler(kRuntimeSchedulerSecond, &port);
        COPCRuntimeGroup::SetClock(&clock);
    }
    void TestBody() override {}

    void Poll(LONG value)
    {
        {
            COPCPollScope poll;
            for (const auto& node : m_nodes)
                Deliver(node.Get(), value);
        }
        polledAt.push_back(std::chrono::steady_clock::now());
    }

    std::vector<std::chrono::steady_clock::time_point> polledAt{std::chrono::steady_clock::time_point{}};

    zrl::ComPtr<GapCallback> sink;
    std::vector<zrl::ComPtr<COPCItemNode>> m_nodes;

private:
    COPCScheduler m_system;
    rgtest::SchedulerPort m_port;
    zrl::ComPtr<IConnectionPoint> m_point;
    DWORD m_cookie = 0;
};

void BM_EqualRateLoss(benchmark::State& state)
{
    constexpr int kItems = 100;
    const int kRateMs = static_cast<int>(state.range(0));
    const LONG kPolls = kRateMs <= 10 ? 100 : 50;
    constexpr int kPhases = 8;
    unsigned long long lost = 0;
    unsigned long long crowded = 0;
    unsigned long long polled = 0;
    for (auto _ : state) {
        for (int phase = 0; phase < kPhases; ++phase) {
            EqualRateRig rig(kItems, kRateMs);
            const auto period = std::chrono::milliseconds(kRateMs);
            const auto start = std::chrono::steady_clock::now() + period * phase / kPhases;
            for (LONG k = 1; k <= kPolls; ++k) {
                std::this_thread::sleep_until(start + period * k);
                rig.Poll(k);
            }
            std::this_thread::sleep_for(period * 3); // the last poll goes out
            lost += rig.sink->Missing(kPolls, kItems, rig.polledAt, period, &crowded);
            polled += static_cast<unsigned long long>(kPolls) * kItems;
        }
    }
    state.counters["lost_pct"] = polled != 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(polled) : 0.0;
    state.counters["crowded_pct"] =
        polled != 0 ? 100.0 * static_cast<double>(crowded) / static_cast<double>(polled) : 0.0;
    state.counters["polled"] = static_cast<double>(polled);
}
BENCHMARK(BM_EqualRateLoss)->Arg(10)->Arg(40)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
