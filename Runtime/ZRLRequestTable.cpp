/*
 * Turns sets of Modbus addresses, collected per device, into requests and exchanges them with
 * several devices at once. Addresses go into a ZRLAddressMap; ZRLRequestTable::AddAddresses merges
 * them into spans and builds one request per span, grouped by device. ZRLRequestTable::Perform
 * then makes one job per device and hands the jobs to the shared exchange pool, which returns when
 * the last one has ended. Requests of one device therefore run one after another, while different
 * devices run in parallel. Results land in a response table with one slot per device, in the order
 * of the request table.
 */
#include "Runtime/ZRLRequestTable.h"

#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

// ---- Exchange pool -------------------------------------------------------------------------

struct ZRLExchangePool::Impl
{
    // A batch's count is guarded by the pool's lock.
    struct Batch
    {
        // Jobs of the batch that have not ended yet, the caller's own included; RunAll leaves only
        // when this reaches 0.
        std::size_t remaining = 0;
        std::condition_variable_any done;
    };
    struct Job
    {
        // Both pointers are borrowed from the RunAll call that queued the job: the function lives
        // in its jobs vector, the batch on its stack. They stay valid because RunAll waits for the
        // batch.
        std::function<void()>* work;
        Batch* batch;
    };

    CRITICAL_SECTION lock;
    std::condition_variable_any jobReady;
    std::deque<Job> queue ZRL_GUARDED_BY(lock);
    std::vector<std::thread> threads ZRL_GUARDED_BY(lock);
    // Threads inside the wait of WorkerLoop. A thread just started is not counted until it first
    // gets the lock.
    std::size_t idle ZRL_GUARDED_BY(lock) = 0;
    bool quit ZRL_GUARDED_BY(lock) = false;

    // Runs on each pool thread. The lock is held except while a job runs, so exchanges do not
    // block each other. A quit request ends the loop only once the queue is empty, so jobs already
    // queued are still run.
    void WorkerLoop()
    {
        zrl::CriticalSectionLock guard(lock);
        for (;;) {
            ++idle;
            guard.Wait(jobReady, [this]() ZRL_REQUIRES(lock) { return quit || !queue.empty(); });
            --idle;
            if (queue.empty())
                return; // quit
            const Job job = queue.front();
            queue.pop_front();
            guard.Unlock();
            (*job.work)();
            guard.Lock();
            // The notification is sent with the lock held: the batch is on the caller's stack, and
            // once the lock is free the caller may see 0, return and destroy the condition
            // variable.
            if (--job.batch->remaining == 0)
                job.batch->done.notify_all();
        }
    }
};

ZRLExchangePool& ZRLExchangePool::Instance()
{
    static ZRLExchangePool pool;
    return pool;
}

ZRLExchangePool::ZRLExchangePool() : m_impl(std::make_unique<Impl>()) {}

ZRLExchangePool::~ZRLExchangePool()
{
    // The threads are moved out under the lock but joined without it, since a worker needs the
    // lock to wake up, see the quit flag and return.
    std::vector<std::thread> threads;
    {
        zrl::CriticalSectionLock guard(m_impl->lock);
        m_impl->quit = true;
        threads.swap(m_impl->threads);
    }
    m_impl->jobReady.notify_all();
    for (std::thread& thread : threads)
        thread.join();
}

void ZRLExchangePool::RunAll(std::vector<std::function<void()>>& jobs)
{
    if (jobs.empty())
        return;
    // A single job runs on the calling thread, without the lock or a pool thread.
    if (jobs.size() == 1) {
        jobs.front()();
        return;
    }
    Impl& impl = *m_impl;
    Impl::Batch batch;
    zrl::CriticalSectionLock guard(impl.lock);
    batch.remaining = jobs.size();
    // The caller takes the first job itself; the others go to the pool.
    for (std::size_t i = 1; i < jobs.size(); ++i)
        impl.queue.push_back({&jobs[i], &batch});
    // New threads are started only for jobs that idle threads cannot cover. With 3 jobs queued and
    // 1 idle thread, the loop starts two: 1 < 3, then 1 < 2, then 1 < 1 stops it. The local count
    // drops per start because the new thread cannot raise the idle count while this lock is held.
    std::size_t waitingJobs = impl.queue.size();
    while (impl.idle < waitingJobs && impl.threads.size() < kMaxThreads) {
        try {
            impl.threads.emplace_back([&impl] { impl.WorkerLoop(); });
        } catch (const std::exception&) {
            break; // the caller runs what no thread takes
        }
        --waitingJobs;
    }
    impl.jobReady.notify_all();
    guard.Unlock();

    jobs.front()();
    guard.Lock();
    --batch.remaining;
    // Jobs of this batch that no thread has taken yet run here, so the wait always ends.
    for (auto it = impl.queue.begin(); it != impl.queue.end();) {
        if (it->batch != &batch) {
            ++it;
            continue;
        }
        std::function<void()>* work = it->work;
        impl.queue.erase(it);
        guard.Unlock();
        (*work)();
        guard.Lock();
        --batch.remaining;
        // The lock was released during the job, so other threads may have changed the queue and
        // invalidated the iterator; the search starts over.
        it = impl.queue.begin();
    }
    // Every job left runs on a pool thread and ends within its device's time-outs.
    guard.Wait(batch.done, [&batch]() ZRL_REQUIRES(impl.lock) { return batch.remaining == 0; });
}

// ---- Address maps --------------------------------------------------------------------------

HRESULT ZRLAddressMap::Add(IZRLDevice* device, WORD address, WORD count)
{
    // The sum is taken in 32 bits so that it cannot wrap: address 65535 with count 1 passes, with
    // count 2 it gives 65536 and is refused. Address 0 is refused too.
    if (device == nullptr || address == 0 || DWORD{address} + count - 1 > 0xFFFF)
        return E_INVALIDARG;
    if (!zrl::AllocationAllowed())
        return E_OUTOFMEMORY;
    try {
        Entry& entry = m_devices[device];
        if (!entry.device)
            entry.device = device;
        // The counter is a DWORD because a WORD would wrap from 65535 to 0 and the loop would not
        // end for a range that reaches the last address.
        for (DWORD a = address; a < DWORD{address} + count; ++a)
            entry.addresses.insert(static_cast<WORD>(a));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Relies on the ascending order of the set. For addresses 1, 2, 5, 20 with a gap of 3 and a
// maximum of 10, 5 joins the first span since only 3 and 4 lie between, and 20 starts a new one:
// the result is start 1 count 5, then start 20 count 1.
std::vector<ZRLRequestSpan> ZRLMergeAddresses(const std::set<WORD>& addresses, WORD mergeGap, WORD maximum)
{
    // A maximum of 0 counts as 1, giving one span per address.
    const DWORD limit = maximum == 0 ? 1 : maximum;
    std::vector<ZRLRequestSpan> spans;
    bool open = false;
    DWORD start = 0;
    DWORD next = 0;
    for (const WORD address : addresses) {
        const DWORD a = address;
        // The first test keeps the span, this address included, within the limit; the second
        // counts the unrequested addresses that would be carried along.
        if (open && a - start < limit && a - next <= mergeGap) {
            next = a + 1;
            continue;
        }
        if (open)
            spans.push_back({static_cast<WORD>(start), static_cast<WORD>(next - start)});
        open = true;
        start = a;
        next = a + 1;
    }
    if (open)
        spans.push_back({static_cast<WORD>(start), static_cast<WORD>(next - start)});
    return spans;
}

// ---- Device requests -----------------------------------------------------------------------

namespace {

// The device state as the Modbus exchange sees it.
class StateGate final : public IZRLModbusDeviceGate
{
public:
    // The state is borrowed; the ComPtr in ZRLDeviceRequests::Perform outlives the gate.
    explicit StateGate(IZRLDeviceState* state) noexcept : m_state(state) {}
    HRESULT AcquireExclusive() override { return m_state->AcquireExclusive(); }
    HRESULT IsAvailable() override { return m_state->IsAvailable(); }
    HRESULT ReportTimeout(BOOL timedOut) override { return m_state->ReportTimeout(timedOut); }
    HRESULT ReleaseExclusive() override { return m_state->ReleaseExclusive(); }

private:
    IZRLDeviceState* m_state;
};

// Without the clamp, a setting of -1 would become 4294967295 when converted.
DWORD NonNegative(LONG value) noexcept
{
    return value < 0 ? 0 : static_cast<DWORD>(value);
}

// The unit and both time-outs are required, and the first failure is returned with the settings
// untouched. The suspend period before a read is optional and falls back to 10.
HRESULT ReadSettings(IZRLDevice* device, ZRLModbusDeviceSettings* settings)
{
    BYTE unit = 0;
    LONG readTimeout = 0;
    LONG writeTimeout = 0;
    HRESULT hr = device->GetAddress(&unit);
    if (SUCCEEDED(hr))
        hr = device->GetReadTimeout(&readTimeout);
    if (SUCCEEDED(hr))
        hr = device->GetWriteTimeout(&writeTimeout);
    if (FAILED(hr))
        return hr;
    settings->unit = unit;
    settings->readTimeout = NonNegative(readTimeout);
    settings->writeTimeout = NonNegative(writeTimeout);
    LONG before = 10;
    settings->suspendBeforeRead = SUCCEEDED(device->GetSuspendPeriodBeforeRead(&before)) ? NonNegative(before) : 10;
    return S_OK;
}

} // namespace

ZRLDeviceRequests::ZRLDeviceRequests(IZRLDevice* device, LONG kind) : m_device(device), m_kind(kind) {}

// Requests added before a failure stay in the list.
HRESULT ZRLDeviceRequests::AddAddresses(LONG locationType, const std::set<WORD>& addresses, WORD mergeGap, WORD maximum)
{
    std::vector<ZRLRequestSpan> spans;
    try {
        spans = ZRLMergeAddresses(addresses, mergeGap, maximum);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const ZRLRequestSpan& span : spans) {
        std::unique_ptr<ZRLModbusRequest> request(new (std::nothrow)
                                                      ZRLModbusRequest(m_kind, locationType, span.start, span.count));
        if (!request)
            return E_OUTOFMEMORY;
        const HRESULT hr = AddRequest(std::move(request));
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Takes ownership in every case, so a request that cannot be built or stored is destroyed here.
// The request is built now, for the device's current unit address, and only exchanged in Perform.
HRESULT ZRLDeviceRequests::AddRequest(std::unique_ptr<ZRLModbusRequest> request)
{
    if (!request)
        return E_POINTER;
    BYTE unit = 0;
    HRESULT hr = m_device->GetAddress(&unit);
    if (FAILED(hr))
        return hr;
    if (m_kind == kZRLReadRequest)
        hr = request->BuildReadRequest(unit);
    else if (m_kind == kZRLWriteRequest)
        hr = request->BuildWriteRequest(unit);
    else
        hr = E_INVALIDARG;
    if (FAILED(hr))
        return hr;
    try {
        m_requests.push_back(std::move(request));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Has no return value: a failure to get the socket, state or settings goes to linkResult and
// nothing is exchanged. Otherwise each request has its own result at the same index, and a failed
// one does not stop those after it.
void ZRLDeviceRequests::Perform(IZRLRuntime& runtime, ZRLDeviceResponses& responses)
{
    responses.device = m_device;
    responses.kind = m_kind;
    responses.entries.clear();
    try {
        responses.entries.resize(m_requests.size());
    } catch (const std::bad_alloc&) {
        responses.linkResult = E_OUTOFMEMORY;
        return;
    }
    for (ZRLDeviceResponses::Entry& entry : responses.entries)
        entry.result = E_FAIL; // not exchanged until proven otherwise
    zrl::ComPtr<IZRLNetworkIO> socket;
    zrl::ComPtr<IZRLDeviceState> state;
    ZRLModbusDeviceSettings settings;
    HRESULT hr = runtime.GetNetworkIO(m_device.Get(), &socket);
    if (SUCCEEDED(hr) && !socket)
        hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = runtime.GetDeviceState(m_device.Get(), &state);
    if (SUCCEEDED(hr) && !state)
        hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = ReadSettings(m_device.Get(), &settings);
    responses.linkResult = hr;
    if (FAILED(hr))
        return;
    StateGate gate(state.Get());
    for (std::size_t i = 0; i < m_requests.size(); ++i) {
        ZRLDeviceResponses::Entry& entry = responses.entries[i];
        entry.result = m_requests[i]->Perform(settings, &gate, socket.Get(), &entry.response);
    }
}

// ---- Tables --------------------------------------------------------------------------------

const ZRLDeviceResponses* ZRLResponseTable::Find(IZRLDevice* device) const noexcept
{
    // Devices are matched by interface pointer, so the caller must pass the same IZRLDevice
    // pointer the requests were made with.
    for (const ZRLDeviceResponses& slot : m_slots) {
        if (slot.device.Get() == device)
            return &slot;
    }
    return nullptr;
}

ZRLDeviceRequests* ZRLRequestTable::Find(IZRLDevice* device) noexcept
{
    for (const auto& requests : m_devices) {
        if (requests->GetDevice() == device)
            return requests.get();
    }
    return nullptr;
}

// Can be called again for another location type: a device already in the table gets the further
// requests in its existing entry, which keeps it to one job. The limits are asked for per device
// and location type.
HRESULT ZRLRequestTable::AddAddresses(LONG locationType, const ZRLAddressMap& map)
{
    for (const auto& [device, entry] : map.Devices()) {
        ZRLDeviceRequests* requests = Find(device);
        if (requests == nullptr) {
            std::unique_ptr<ZRLDeviceRequests> created(new (std::nothrow) ZRLDeviceRequests(device, m_kind));
            if (!created || !zrl::AllocationAllowed())
                return E_OUTOFMEMORY;
            try {
                m_devices.push_back(std::move(created));
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            requests = m_devices.back().get();
        }
        USHORT maximum = 0;
        USHORT gap = 0;
        HRESULT hr = S_OK;
        if (m_kind == kZRLReadRequest) {
            hr = device->GetReadLimits(locationType, &maximum, &gap);
        } else if (m_kind == kZRLWriteRequest) {
            hr = device->GetWriteLimit(locationType, &maximum, &gap);
            // Writes merge only adjacent addresses, since bridging a gap would write to addresses
            // nobody asked for.
            gap = 0;
        } else {
            hr = E_INVALIDARG;
        }
        if (FAILED(hr))
            return hr;
        hr =
            requests->AddAddresses(locationType, entry.addresses, gap, ZRLClampQuantity(m_kind, locationType, maximum));
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// S_OK means the jobs were run, not that the devices answered; that is in linkResult and the entry
// results of each slot. The output is emptied first and filled only after the last job has ended.
HRESULT ZRLRequestTable::Perform(IZRLRuntime& runtime, std::unique_ptr<ZRLResponseTable>* responses)
{
    if (responses == nullptr)
        return E_POINTER;
    responses->reset();
    if (!zrl::AllocationAllowed())
        return E_OUTOFMEMORY;
    std::unique_ptr<ZRLResponseTable> table(new (std::nothrow) ZRLResponseTable(m_kind));
    if (!table)
        return E_OUTOFMEMORY;
    std::vector<std::function<void()>> jobs;
    try {
        // Every device gets its own slot before any task starts: no task looks for a free one.
        table->Slots().resize(m_devices.size());
        jobs.reserve(m_devices.size());
        for (std::size_t i = 0; i < m_devices.size(); ++i) {
            ZRLDeviceRequests* requests = m_devices[i].get();
            // The job keeps this raw pointer into the slot vector, so the vector must not be
            // resized from here on.
            ZRLDeviceResponses* slot = &table->Slots()[i];
            jobs.emplace_back([requests, slot, &runtime] { requests->Perform(runtime, *slot); });
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // Blocks until the last job has ended, which keeps the slots, the requests and the runtime
    // reference captured by the jobs valid. The runtime can be called from several threads at once
    // during this time.
    ZRLExchangePool::Instance().RunAll(jobs);
    *responses = std::move(table);
    return S_OK;
}
