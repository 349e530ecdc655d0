// The outbound side of the runtime group: data changes and completions to the IOPCDataCallback
// connections, refreshes, the keep-alive and the cutting of client connections.
#include "RuntimeLIB/da/OPCRuntimeGroup.h"

#include "RuntimeLIB/framework/OPCCallSlots.h"
#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/comtime.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <string>
#include <vector>

namespace {

// Counters of the DA component for outbound calls.
constexpr DWORD kCounterOnDataChange = 86;
constexpr DWORD kCounterOnReadComplete = 87;
constexpr DWORD kCounterOnWriteComplete = 88;
constexpr DWORD kCounterOnCancelComplete = 89;
constexpr DWORD kCounterItemsSent = 116;

// FILETIME counts in units of 100 ns, so 10,000 of them make one millisecond.
constexpr ULONGLONG kTicksPerMs = 10'000;

// The mask keeps the two main quality bits, so substatus and limit bits don't matter: 0xD8 masks
// to 0xC0 and counts as good, while 0x40 (uncertain) gives S_FALSE. With count 0 the array isn't
// touched and the answer is S_OK, which is what an empty keep-alive sends.
HRESULT MasterQuality(DWORD count, const WORD* qualities) noexcept
{
    for (DWORD i = 0; i < count; ++i)
        if ((qualities[i] & OPC_QUALITY_MASK) != OPC_QUALITY_GOOD)
            return S_FALSE;
    return S_OK;
}

// Compares with S_OK rather than testing FAILED, so a success code such as S_FALSE in one item
// also turns the master error into S_FALSE.
HRESULT MasterError(DWORD count, const HRESULT* results) noexcept
{
    for (DWORD i = 0; i < count; ++i)
        if (results[i] != S_OK)
            return S_FALSE;
    return S_OK;
}

// May be null; callers test the pointer before use.
IOPCTaskScheduler* Scheduler() noexcept
{
    return GetRuntimeScheduler(kRuntimeSchedulerSecond);
}

} // namespace

// Called by FanOut once per sink and before the call itself, so a call that fails is counted too.
// Ten items sent to two sinks add 20 to the items counter.
void COPCRuntimeGroup::CountCall(DWORD counter, DWORD items, const char16_t* callee)
{
    zrl::ComPtr<IOPCDAComponent> component;
    zrl::ComPtr<IOPCServerComponent> traceSink;
    {
        // The lock covers just the copying of the two pointers. Their references keep both objects
        // alive, so the calls below run without the settings lock and can't block or deadlock on
        // it.
        zrl::CriticalSectionLock lock(m_settingsCs);
        component = m_daComponent;
        traceSink = m_traceSink;
    }
    // A send racing with the group's disconnection finds no component: nothing is counted.
    if (component && counter != 0) {
        component->IncrementCounter(counter);
        if (counter == kCounterOnDataChange)
            component->AddToCounter(kCounterItemsSent, items);
    }
    if (traceSink) {
        // Building the text can run out of memory. The trace line is then dropped and the client
        // is still called.
        try {
            const std::u16string text = std::u16string(u"Calling ") + callee;
            traceSink->Trace(text.c_str(), 100);
        } catch (const std::bad_alloc&) {
        }
    }
}

// Both answers are success codes, so a caller has to compare with S_OK; SUCCEEDED would be true
// even without a connection.
HRESULT COPCRuntimeGroup::HasCallbackConnection()
{
    return m_callback.GetConnectionCount() != 0 ? S_OK : S_FALSE;
}

// ---- Fan-out --------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::FanOut(Callback kind, DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                 VARIANT* values, WORD* qualities, FILETIME* timestamps, HRESULT* results)
{
    // A snapshot with a reference on each sink: a client that unadvises while the loop below runs
    // changes neither this vector nor the lifetime of the sinks in it.
    std::vector<zrl::ComPtr<IOPCDataCallback>> sinks;
    HRESULT hr = m_callback.GetSinks(sinks);
    if (FAILED(hr))
        return hr;
    OPCHANDLE group = 0;
    hr = GetClientGroupHandle(&group);
    if (FAILED(hr))
        return hr;
    // S_FALSE tells the sender of a data change that nobody received it. For completions a missing
    // connection is plain success.
    if (sinks.empty())
        return kind == Callback::DataChange ? S_FALSE : S_OK;

    // Has to come before MasterError, which would otherwise report S_FALSE for a read whose items
    // all succeeded. It writes into the caller's array, and RefreshComplete is left out: its
    // S_FALSE results reach the client unchanged.
    if (kind == Callback::ReadComplete)
        for (DWORD i = 0; i < count; ++i)
            if (results[i] == S_FALSE)
                results[i] = S_OK;
    HRESULT masterQuality = S_OK;
    HRESULT masterError = S_OK;
    // Write completions arrive with a null qualities array and a real count, so MasterQuality must
    // not run for them. Cancel completions carry no arrays at all.
    if (kind != Callback::CancelComplete) {
        if (kind != Callback::WriteComplete)
            masterQuality = MasterQuality(count, qualities);
        masterError = MasterError(count, results);
    }

    // A failing client doesn't stop the loop, so the remaining sinks still get their call. The
    // failure comes back as S_FALSE, which passes a FAILED test in the callers.
    bool failed = false;
    for (const zrl::ComPtr<IOPCDataCallback>& sink : sinks) {
        HRESULT call = S_OK;
        switch (kind) {
        case Callback::DataChange:
            CountCall(kCounterOnDataChange, count, u"IOPCDataCallback::OnDataChange");
            call = sink->OnDataChange(transactionId, group, masterQuality, masterError, count, clientHandles, values,
                                      qualities, timestamps, results);
            break;
        case Callback::ReadComplete:
        // A refresh completion reaches the client through OnReadComplete and shares the read
        // counter; it differs from a read just in keeping its S_FALSE results.
        case Callback::RefreshComplete:
            CountCall(kCounterOnReadComplete, 0, u"IOPCDataCallback::OnReadComplete");
            call = sink->OnReadComplete(transactionId, group, masterQuality, masterError, count, clientHandles, values,
                                        qualities, timestamps, results);
            break;
        case Callback::WriteComplete:
            CountCall(kCounterOnWriteComplete, 0, u"IOPCDataCallback::OnWriteComplete");
            call = sink->OnWriteComplete(transactionId, group, masterError, count, clientHandles, results);
            break;
        case Callback::CancelComplete:
            CountCall(kCounterOnCancelComplete, 0, u"IOPCDataCallback::OnCancelComplete");
            call = sink->OnCancelComplete(transactionId, group);
            break;
        }
        if (FAILED(call))
            failed = true;
    }
    return failed ? S_FALSE : S_OK;
}

HRESULT COPCRuntimeGroup::FireOnDataChange(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles, VARIANT* values,
                                           WORD* qualities, FILETIME* timestamps, HRESULT* results)
{
    return FanOut(Callback::DataChange, transactionId, count, clientHandles, values, qualities, timestamps, results);
}

HRESULT COPCRuntimeGroup::FireMaxAgeDataChange(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                               VARIANT* values, WORD* qualities, FILETIME* timestamps, HRESULT* results)
{
    return FireOnDataChange(transactionId, count, clientHandles, values, qualities, timestamps, results);
}

// The parameters come as timestamps, qualities, values, while FanOut takes values, qualities,
// timestamps; the call below reorders them.
HRESULT COPCRuntimeGroup::FireOnReadComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                             FILETIME* timestamps, WORD* qualities, VARIANT* values, HRESULT* results)
{
    return FanOut(Callback::ReadComplete, transactionId, count, clientHandles, values, qualities, timestamps, results);
}

HRESULT COPCRuntimeGroup::FireRefreshComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                              VARIANT* values, WORD* qualities, FILETIME* timestamps, HRESULT* results)
{
    return FanOut(Callback::RefreshComplete, transactionId, count, clientHandles, values, qualities, timestamps,
                  results);
}

HRESULT COPCRuntimeGroup::FireOnWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                              HRESULT* results)
{
    return FanOut(Callback::WriteComplete, transactionId, count, clientHandles, nullptr, nullptr, nullptr, results);
}

HRESULT COPCRuntimeGroup::FireVQTWriteComplete(DWORD transactionId, DWORD count, OPCHANDLE* clientHandles,
                                               HRESULT* results)
{
    return FireOnWriteComplete(transactionId, count, clientHandles, results);
}

// The cancel completion is sent like the others, with no lock held while the clients run.
HRESULT COPCRuntimeGroup::FireOnCancelComplete(DWORD transactionId, DWORD /*unused*/)
{
    return FanOut(Callback::CancelComplete, transactionId, 0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- Data change ----------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::RecordUpdateTime(bool noReport, const FILETIME& time)
{
    {
        // The keep-alive lock guards the time because OnKeepAliveTimer measures the silence from
        // it. It is released before the settings lock is taken, so this method doesn't nest the
        // two.
        zrl::CriticalSectionLock lock(m_keepAliveCs);
        m_lastUpdateTime = time;
    }
    // The keep-alive passes true: an empty message restarts the silent period but is not reported
    // to the owner as an update.
    if (noReport)
        return S_OK;
    zrl::ComPtr<IOPCInternalGroup> owner;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        owner = m_owner;
    }
    // A group that is disconnecting has cleared its link: there is nobody to report to.
    if (!owner)
        return S_OK;
    return owner->ReportLastUpdateTime(&time);
}

HRESULT COPCRuntimeGroup::SendDataChange(DWORD streamFormats, DWORD /*unused*/, DWORD count, OPCHANDLE* clientHandles,
                                         VARIANT* values, WORD* qualities, FILETIME* timestamps, HRESULT* results)
{
    // The time is recorded before anything is sent, so a keep-alive check that runs while a slow
    // client is still being called already sees this update. If recording fails, nothing is sent.
    const FILETIME now = Now();
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        m_streamFormats = streamFormats;
    }
    HRESULT hr = RecordUpdateTime(false, now);
    if (FAILED(hr))
        return hr;
    const HRESULT streams = SendStreamOnDataChange();
    // Transaction ID 0 marks a subscription update; SendCallbackRefresh passes the client's own ID
    // through the same callback.
    const HRESULT callbacks = FireOnDataChange(0, count, clientHandles, values, qualities, timestamps, results);
    // A failed send is not passed on as a failure. The S_FALSE of FireOnDataChange, for no
    // connection or a failing client, gets through if the streams succeeded as well.
    return SUCCEEDED(streams) && SUCCEEDED(callbacks) ? callbacks : S_OK;
}

// ---- Refreshes ------------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::CollectFromCache(SendArrays& arrays)
{
    // Held from the sizing of the arrays to the last item. If an item could be added in between, i
    // would run past the allocated entries.
    zrl::CriticalSectionLock itemLock(m_itemCs);
    HRESULT hr = arrays.Allocate(static_cast<DWORD>(m_items.size()));
    if (FAILED(hr))
        return hr;
    // One item's failure doesn't end the collection: its code goes into results[i] and the whole
    // answer becomes S_FALSE, which callers still send. Just a failed allocation stops the
    // refresh.
    HRESULT answer = S_OK;
    DWORD i = 0;
    for (IOPCInternalGroupItem* item : m_items) {
        HRESULT call = item->GetClientHandle(&arrays.clientHandles[i]);
        if (SUCCEEDED(call))
            call = item->TakeValue(&arrays.values[i], &arrays.qualities[i], &arrays.timestamps[i], &arrays.results[i]);
        if (FAILED(call)) {
            arrays.results[i] = call;
            answer = S_FALSE;
        } else {
            ClearValueIfBad(arrays.qualities[i], &arrays.values[i]);
            // As for reads, S_FALSE from an item is turned into S_OK, so that it doesn't set the
            // master error of the message.
            if (arrays.results[i] == S_FALSE)
                arrays.results[i] = S_OK;
        }
        ++i;
    }
    return answer;
}

namespace {

// The items of one device refresh as the engine's item source: entry i is the i-th item, so
// the read needs no handle look-up in the group.
class COPCItemListSource : public zrl::ComObjectRoot, public IOPCItemSource
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCItemListSource)
    ZRL_INTERFACE_ENTRY(IOPCItemSource)
    ZRL_END_INTERFACE_MAP()

    HRESULT ResolveItem(DWORD count, const OPCHANDLE* /*handles*/, DWORD /*options*/, DWORD index,
                        OPCHANDLE* clientHandle, IOPCClientElement** element) override
    {
        if (clientHandle == nullptr || element == nullptr)
            return E_INVALIDARG;
        *element = nullptr;
        // Checked against both the caller's count and the list itself, since the handles are
        // ignored and the index alone selects the item.
        if (index >= count || index >= items.size())
            return E_INVALIDARG;
        IOPCInternalGroupItem* item = items[index].Get();
        const HRESULT hr = item->GetClientHandle(clientHandle);
        if (FAILED(hr))
            return hr;
        // QueryInterface adds a reference that the caller must release. On failure the client
        // handle has already been written, so the returned code decides, not the output.
        return item->QueryInterface(IOPCClientElement::kIID, reinterpret_cast<void**>(element));
    }
    HRESULT GetLocale(LCID* value) override
    {
        if (value == nullptr)
            return E_INVALIDARG;
        *value = locale;
        return S_OK;
    }

    // The references keep the items alive during the device read, even when the group removes one
    // after its lock has been released.
    std::vector<zrl::ComPtr<IOPCInternalGroupItem>> items;
    LCID locale = 0;
};

} // namespace

// Works on snapshots: the engine and owner are copied under the settings lock, the items under the
// item lock, and the two locks are not held together. Changes to the group after that don't affect
// this read.
HRESULT COPCRuntimeGroup::CollectFromDevice(SendArrays& arrays)
{
    zrl::ComPtr<IOPCRuntime> runtime;
    zrl::ComPtr<IOPCInternalGroup> owner;
    {
        zrl::CriticalSectionLock lock(m_settingsCs);
        runtime = m_runtime;
        owner = m_owner;
    }
    if (!runtime)
        return E_FAIL;
    zrl::ComPtr<zrl::ComObject<COPCItemListSource>> source;
    HRESULT hr = zrl::CreateObject(source);
    if (FAILED(hr))
        return CountOutOfMemory(hr);
    // Without an owner the source keeps its initial locale 0.
    if (owner)
        owner->GetLocaleID(&source->locale);
    // Both lists are filled in the same pass, so entry i of the handles and entry i of the source
    // are the same item. ResolveItem depends on this order.
    std::vector<OPCHANDLE> handles;
    {
        zrl::CriticalSectionLock itemLock(m_itemCs);
        try {
            handles.reserve(m_items.size());
            source->items.reserve(m_items.size());
            for (IOPCInternalGroupItem* item : m_items) {
                OPCHANDLE handle = 0;
                item->GetServerHandle(&handle);
                handles.push_back(handle);
                source->items.emplace_back(item);
            }
        } catch (const std::bad_alloc&) {
            return CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    // Sized from the snapshot and not from m_items, which may have changed since the item lock was
    // released.
    hr = arrays.Allocate(static_cast<DWORD>(handles.size()));
    if (FAILED(hr))
        return hr;
    // The device read runs without our locks: it delivers through the nodes to our items.
    return runtime->ReadDevice(source.Get(), arrays.count, handles.data(), 0, arrays.clientHandles.get(),
                               arrays.timestamps.get(), arrays.qualities.get(), arrays.values.get(),
                               arrays.results.get());
}

// Any source other than kDataSourceDevice reads the cache. A collection that answers S_FALSE is
// still sent, with the item errors in the results array; with no callback connection the return
// value is S_FALSE.
HRESULT COPCRuntimeGroup::SendCallbackRefresh(DWORD transactionId, DWORD source)
{
    SendArrays arrays;
    const HRESULT collected = source == kDataSourceDevice ? CollectFromDevice(arrays) : CollectFromCache(arrays);
    if (FAILED(collected)) {
        arrays.Free();
        return collected;
    }
    const HRESULT hr = FireOnDataChange(transactionId, arrays.count, arrays.clientHandles.get(), arrays.values.get(),
                                        arrays.qualities.get(), arrays.timestamps.get(), arrays.results.get());
    arrays.Free();
    return hr;
}

HRESULT COPCRuntimeGroup::SendAdviseRefresh(DWORD connection, DWORD source, DWORD transactionId)
{
    SendArrays arrays;
    const HRESULT collected = source == kDataSourceDevice ? CollectFromDevice(arrays) : CollectFromCache(arrays);
    if (FAILED(collected)) {
        arrays.Free();
        return collected;
    }
    // Unlike the callback refresh, the collection's own code goes along as the status, so S_FALSE
    // from a partly failed collection is handed to the stream. The arrays are in the order
    // timestamps, qualities, values here.
    const HRESULT hr =
        SendAdviseStream(connection, 0, transactionId, collected, arrays.count, arrays.clientHandles.get(),
                         arrays.timestamps.get(), arrays.qualities.get(), arrays.values.get(), arrays.results.get());
    arrays.Free();
    return hr;
}

// ---- Keep-alive -----------------------------------------------------------------------------

void COPCRuntimeGroup::KeepAliveCallback(void* context)
{
    static_cast<COPCRuntimeGroup*>(context)->OnKeepAliveTimer();
}

// The callers in this code hold the keep-alive lock, which guards the task ID. An inactive group
// gets S_OK without a task, and the ID is written just when scheduling succeeds.
HRESULT COPCRuntimeGroup::ScheduleKeepAlive(DWORD delayMs)
{
    if (!m_active.load())
        return S_OK;
    IOPCTaskScheduler* scheduler = Scheduler();
    DWORD id = 0;
    // The cast widens before multiplying: in 32 bits, any delay above 429,496 ms, about seven
    // minutes, would overflow when converted to ticks.
    if (scheduler == nullptr ||
        !scheduler->Schedule(&COPCRuntimeGroup::KeepAliveCallback, this,
                             NowPlus(static_cast<ULONGLONG>(delayMs) * kTicksPerMs), 0, &id, TaskHolder()))
        return E_FAIL;
    m_keepAliveTaskId = id;
    return S_OK;
}

// Moves the pending task and keeps its ID. The caller must hold the keep-alive lock, as the
// sending flag and the ID are read here.
HRESULT COPCRuntimeGroup::RescheduleKeepAlive(DWORD delayMs)
{
    // A check that is sending now is spent; it schedules the next one with the new time.
    if (!m_active.load() || m_keepAliveSending)
        return S_OK;
    IOPCTaskScheduler* scheduler = Scheduler();
    if (scheduler == nullptr)
        return E_FAIL;
    // A check already taken to run waits for the keep-alive lock that the caller holds, and then
    // reads the new time itself: the change stands.
    scheduler->Reschedule(m_keepAliveTaskId, NowPlus(static_cast<ULONGLONG>(delayMs) * kTicksPerMs), 0);
    return S_OK;
}

// The zero ID is the stop signal as well as the bookkeeping: a check that was already waiting for
// the lock, or is sending now, finds it and ends without scheduling another.
HRESULT COPCRuntimeGroup::CancelKeepAlive()
{
    if (IOPCTaskScheduler* scheduler = Scheduler())
        scheduler->Cancel(m_keepAliveTaskId, false);
    m_keepAliveTaskId = 0;
    return S_OK;
}

HRESULT COPCRuntimeGroup::SetKeepAlive(DWORD ms, DWORD* revisedMs)
{
    if (revisedMs == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_keepAliveCs);
    // An unchanged time returns early, so repeating the same setting doesn't push the pending
    // check further away.
    if (ms == m_keepAlive) {
        *revisedMs = ms;
        return S_OK;
    }
    // The shortest period is 2 ms: a request for 1 is stored and returned as 2 with
    // OPC_S_UNSUPPORTEDRATE. Zero stays zero and switches the keep-alive off.
    const DWORD revised = ms == 1 ? 2 : ms;
    *revisedMs = revised;
    HRESULT hr = revised != ms ? OPC_S_UNSUPPORTEDRATE : S_OK;
    const DWORD previous = m_keepAlive;
    m_keepAlive = revised;
    HRESULT scheduled = S_OK;
    // Zero cancels a pending check; a change from 5000 to 2000 moves the existing task to 2000 ms
    // from now; a change from 0 to 5000 finds no task and creates one.
    if (revised == 0) {
        if (m_keepAliveTaskId != 0)
            scheduled = CancelKeepAlive();
    } else if (previous != 0 && m_keepAliveTaskId != 0) {
        scheduled = RescheduleKeepAlive(revised);
    } else if (m_keepAliveTaskId == 0) {
        scheduled = ScheduleKeepAlive(revised);
    }
    // A scheduling failure takes precedence over the notice that the rate was revised.
    return FAILED(scheduled) ? scheduled : hr;
}

HRESULT COPCRuntimeGroup::GetKeepAlive(DWORD* ms)
{
    if (ms == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_keepAliveCs);
    *ms = m_keepAlive;
    return S_OK;
}

// Each run either sends an empty data change or finds that data went out recently and waits for
// the rest of the period. Data changes therefore just record their time and needn't move the task.
void COPCRuntimeGroup::OnKeepAliveTimer()
{
    bool send = false;
    {
        zrl::CriticalSectionLock lock(m_keepAliveCs);
        // The keep-alive may have been switched off or cancelled between the scheduler taking this
        // task and the lock being granted.
        if (m_keepAlive == 0 || m_keepAliveTaskId == 0)
            return;
        const ULONGLONG now = zrl::FileTimeToUInt64(Now());
        const ULONGLONG last = zrl::FileTimeToUInt64(m_lastUpdateTime);
        // If the system clock was set back, the unsigned difference would wrap to a huge value and
        // send at once; zero makes the check wait a full period.
        const ULONGLONG elapsed = now > last ? now - last : 0;
        const ULONGLONG period = static_cast<ULONGLONG>(m_keepAlive) * kTicksPerMs;
        // With a period of 5000 ms and the last update 1234.5 ms ago, 3765.5 ms remain. The
        // division rounds up to 3766, since a check that came early would find the period not yet
        // over and need another short wait.
        if (elapsed >= period) {
            send = true;
            // The task ID stays set while sending. That way RescheduleKeepAlive sees from the flag
            // that this task is spent, and a cancellation during the send shows as a zero ID
            // afterwards.
            m_keepAliveSending = true;
        } else {
            // This one-shot task is spent: the next check is a new task.
            const DWORD remainingMs = static_cast<DWORD>((period - elapsed + kTicksPerMs - 1) / kTicksPerMs);
            // Cleared first because ScheduleKeepAlive leaves the ID alone when the group is
            // inactive or scheduling fails; the spent task's ID would otherwise look like a
            // pending one.
            m_keepAliveTaskId = 0;
            ScheduleKeepAlive(remainingMs);
        }
    }
    if (!send)
        return;
    // The empty data change goes out with no lock held; the next check follows it. A client
    // whose calls hold all of its share of the workers is not answering now: no keep-alive
    // joins them.
    IUnknown* const client = DeliveryClient();
    COPCCallSlots& slots = COPCCallSlots::ForScheduler(kSchedulerSecond);
    const COPCCallSlots::Take slot = slots.TryAcquire(client);
    if (slot != COPCCallSlots::Take::Busy) {
        // The count is 0, but the array parameters of OnDataChange must not be null when the call
        // is marshalled, so each gets the address of a local.
        OPCHANDLE handle = 0;
        VARIANT value;
        VariantInit(&value);
        WORD quality = 0;
        FILETIME timestamp{};
        HRESULT result = S_OK;
        FireOnDataChange(0, 0, &handle, &value, &quality, &timestamp, &result);
        // A slot is given back just when one was granted; any other answer that allowed the send
        // took nothing that has to be released.
        if (slot == COPCCallSlots::Take::Granted)
            slots.Release(client);
        // Recorded after the clients have returned, so the silent period starts from the end of
        // the send. When the client was busy, nothing was sent and the time stays as it was.
        RecordUpdateTime(true, Now());
    }
    zrl::CriticalSectionLock lock(m_keepAliveCs);
    m_keepAliveSending = false;
    if (m_keepAlive == 0 || m_keepAliveTaskId == 0)
        return; // switched off or stopped meanwhile
    m_keepAliveTaskId = 0;
    // Reads the period again, so a change made during the send takes effect here. A data change
    // that goes out before the next check makes that check wait for the remainder.
    ScheduleKeepAlive(m_keepAlive);
}

// ---- Disconnection --------------------------------------------------------------------------

HRESULT COPCRuntimeGroup::DisconnectClients()
{
    // The group is disabled before any connection is cut; if that fails, the clients stay
    // connected.
    HRESULT hr = SetEnable(FALSE);
    if (FAILED(hr))
        return hr;
    std::vector<zrl::ComPtr<IUnknown>> sinks;
    hr = m_callback.GetSinkUnknowns(sinks);
    if (FAILED(hr))
        return hr;
    // A sink that can't be disconnected turns the answer into S_FALSE, and the loop goes on to the
    // others. The vector's references keep each sink valid for its call.
    HRESULT answer = S_OK;
    for (zrl::ComPtr<IUnknown>& sink : sinks)
        if (FAILED(CoDisconnectObject(sink.Get(), 0)))
            answer = S_FALSE;
    return answer;
}
