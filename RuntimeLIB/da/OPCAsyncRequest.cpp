/*
 * Carries one asynchronous request from its preparation to its end. The links from AttachGroup
 * come first, since the connection and items are resolved through them; then Register obtains the
 * ids and Execute enters the request in the group's tables and schedules a task that ends in Run
 * and PerformKind. The atomic run state decides between Run and Cancel: whichever first moves it
 * away from Queued wins. m_cs guards the links and item arrays, but calls into the group and the
 * release of old references and arrays are made with it left.
 */
#include "RuntimeLIB/da/OPCAsyncRequest.h"

#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/com/alloc.h"
#include "platform/com/formatetc.h"
#include "platform/com/taskmem.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_errors.h"

#include <new>
#include <utility>

namespace {

constexpr FILETIME kDueNow{0, 0};

// The arrays of one SetItems call, owned until they are handed to the request. Every element of
// `count` is valid (filled or zero), so each array frees all of them.
struct ItemArrays
{
    // Has one slot per item the client named, where a refused item keeps 0; the handle arrays
    // after it are packed. If the second of three items is refused, this one reads c0, 0, c2 and
    // clientHandles reads c0, c2, 0.
    zrl::TaskMemPtr<OPCHANDLE> clientHandlesByPosition;
    zrl::TaskMemPtr<OPCHANDLE> clientHandles;
    zrl::TaskMemPtr<OPCHANDLE> serverHandles;
    zrl::TaskMemArray<IOPCInternalGroupItem*> items;
    zrl::TaskMemPtr<FILETIME> timestamps;
    zrl::TaskMemPtr<WORD> qualities;
    // A read fills in readValues, timestamps and qualities, a write only writeValues; the arrays
    // of the other kind stay null.
    zrl::TaskMemArray<VARIANT> readValues;
    zrl::TaskMemArray<VARIANT> writeValues;
    zrl::TaskMemPtr<HRESULT> results;
};

} // namespace

// ---- Id registries -------------------------------------------------------------------------

COPCRequestRegistry::COPCRequestRegistry() {}

COPCRequestRegistry::~COPCRequestRegistry() {}

// The search starts after the last id handed out, so a freed id is not reused at once. On failure
// *id is 0 (when id is not null) and m_lastId stays as it was.
HRESULT COPCRequestRegistry::Add(IUnknown* request, DWORD* id)
{
    if (request == nullptr || id == nullptr)
        return E_INVALIDARG;
    *id = 0;
    zrl::CriticalSectionLock lock(m_cs);
    DWORD next = m_lastId;
    do {
        ++next;
        // 0 is skipped because it stands for no id. After 0xFFFFFFFF the counter wraps to 0 and
        // becomes 1; if 1 is still in use, the loop goes on to 2.
        if (next == 0)
            next = 1;
    } while (m_requests.contains(next));
    try {
        m_requests.emplace(next, request);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    m_lastId = next;
    *id = next;
    return S_OK;
}

// The pointer must match as well as the id, so a request cannot remove an entry that by now
// belongs to another one.
HRESULT COPCRequestRegistry::Remove(DWORD id, IUnknown* request)
{
    zrl::CriticalSectionLock lock(m_cs);
    const auto it = m_requests.find(id);
    if (it == m_requests.end() || it->second != request)
        return E_FAIL;
    m_requests.erase(it);
    return S_OK;
}

bool COPCRequestRegistry::Contains(DWORD id)
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_requests.contains(id);
}

size_t COPCRequestRegistry::GetCount()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_requests.size();
}

// Moves the point where the next search starts: after SetLastId(0xFFFFFFFE) the next free ids
// tried are 0xFFFFFFFF and then 1.
void COPCRequestRegistry::SetLastId(DWORD id)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_lastId = id;
}

// ---- The request: construction and bookkeeping ------------------------------------------------

COPCAsyncRequest::COPCAsyncRequest() {}

COPCAsyncRequest::~COPCAsyncRequest() {}

HRESULT COPCAsyncRequest::FinalConstruct() noexcept
{
    {
        zrl::CriticalSectionLock lock(m_cs);
        m_acceptedCount = 0;
    }
    m_registered.store(false);
    return S_OK;
}

void COPCAsyncRequest::FinalRelease() noexcept
{
    // A request that never ran (or was cancelled) still gives its ids back.
    Unregister();
    FreeArrays();
    // Declared outside the locked block so that the target is released after m_cs is left; its
    // release may run other code.
    zrl::ComPtr<IOPCAsyncRequest> target;
    {
        zrl::CriticalSectionLock lock(m_cs);
        target = std::move(m_target);
    }
}

// Created on first use and shared by all requests. Transaction and cancel ids are numbered in
// separate registries, so equal numbers in the two do not mean the same request.
COPCRequestRegistry& COPCAsyncRequest::TransactionRegistry()
{
    static COPCRequestRegistry registry;
    return registry;
}

COPCRequestRegistry& COPCAsyncRequest::CancelRegistry()
{
    static COPCRequestRegistry registry;
    return registry;
}

LONG COPCAsyncRequest::GetLiveCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountAsyncRequest, &live, &total);
    return live;
}

LONG COPCAsyncRequest::GetCreatedCount() noexcept
{
    LONG live = 0;
    LONG total = 0;
    OPCGetInstanceCounts(kCountAsyncRequest, &live, &total);
    return total;
}

// Gives null for a null pointer and for a request that is not a COPCAsyncRequest.
COPCAsyncRequest* COPCAsyncRequest::FromInterface(IOPCAsyncRequest* request) noexcept
{
    return dynamic_cast<COPCAsyncRequest*>(request);
}

DWORD COPCAsyncRequest::GetAcceptedCount()
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_acceptedCount;
}

// *count is the full accepted count, not the number copied. With five accepted and a capacity of
// 3, three handles are copied, *count is 5 and the answer is S_FALSE; a capacity of 0 with a null
// array just asks for the count.
HRESULT COPCAsyncRequest::CopyAcceptedClientHandles(DWORD capacity, OPCHANDLE* clientHandles, DWORD* count)
{
    if (count == nullptr || (capacity != 0 && clientHandles == nullptr))
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    *count = m_acceptedCount;
    for (DWORD i = 0; i < m_acceptedCount && i < capacity; ++i)
        clientHandles[i] = m_clientHandles[i];
    return capacity < m_acceptedCount ? S_FALSE : S_OK;
}

// ---- Preparation --------------------------------------------------------------------------

HRESULT COPCAsyncRequest::AttachGroup(IOPCInternalGroup* group)
{
    if (group == nullptr)
        return E_INVALIDARG;
    // All three links are gathered in locals before any is stored, so a failure leaves an earlier
    // attachment whole.
    zrl::ComPtr<IOPCInternalGroup> held(group);
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    zrl::ComPtr<IOPCRuntime> runtime;
    HRESULT hr = group->GetRuntimeGroup(runtimeGroup.GetAddressOf());
    // Success with a null pointer counts as a failure, so the stored links are never partly
    // filled.
    if (SUCCEEDED(hr) && !runtimeGroup)
        hr = E_FAIL;
    if (SUCCEEDED(hr))
        hr = group->GetRuntimeEngine(runtime.GetAddressOf());
    if (SUCCEEDED(hr) && !runtime)
        hr = E_FAIL;
    if (FAILED(hr))
        return hr;
    // Receive the old links, which are released only after the lock is left.
    zrl::ComPtr<IOPCInternalGroup> oldGroup;
    zrl::ComPtr<IOPCInternalRuntimeGroup> oldRuntimeGroup;
    zrl::ComPtr<IOPCRuntime> oldRuntime;
    zrl::CriticalSectionLock lock(m_cs);
    oldGroup = std::exchange(m_group, std::move(held));
    oldRuntimeGroup = std::exchange(m_runtimeGroup, std::move(runtimeGroup));
    oldRuntime = std::exchange(m_runtime, std::move(runtime));
    lock.Unlock();
    return S_OK;
}

HRESULT COPCAsyncRequest::SetClientTransactionID(DWORD transactionID)
{
    m_clientTransactionID.store(transactionID);
    return S_OK;
}

HRESULT COPCAsyncRequest::CheckCallback()
{
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    {
        zrl::CriticalSectionLock lock(m_cs);
        runtimeGroup = m_runtimeGroup;
    }
    if (!runtimeGroup)
        return E_FAIL;
    // Any success code other than S_OK means there is no connection, and becomes an error for the
    // caller.
    const HRESULT hr = runtimeGroup->HasCallbackConnection();
    if (FAILED(hr))
        return hr;
    return hr == S_OK ? S_OK : CONNECT_E_NOCONNECTION;
}

HRESULT COPCAsyncRequest::SetConnection(DWORD connection)
{
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    {
        zrl::CriticalSectionLock lock(m_cs);
        runtimeGroup = m_runtimeGroup;
    }
    if (!runtimeGroup)
        return E_FAIL;
    STATDATA advise{};
    const HRESULT hr = runtimeGroup->GetAdvise(connection, &advise);
    if (FAILED(hr))
        return hr;
    // The format is copied first, because the FORMATETC is freed next. The STATDATA filled by
    // GetAdvise belongs to this method, so the sink reference is released here too, before the
    // format can be refused.
    const CLIPFORMAT format = advise.formatetc.cfFormat;
    zrl::FreeFormatEtc(&advise.formatetc);
    if (advise.pAdvSink != nullptr)
        advise.pAdvSink->Release();
    if (IsFormatAccepted(format) != S_OK)
        return CONNECT_E_NOCONNECTION;
    zrl::CriticalSectionLock lock(m_cs);
    m_connection = connection;
    return S_OK;
}

// Refuses every format, so SetConnection ends in CONNECT_E_NOCONNECTION unless a derived class
// overrides this.
HRESULT COPCAsyncRequest::IsFormatAccepted(CLIPFORMAT)
{
    return S_FALSE;
}

HRESULT COPCAsyncRequest::SetSource(DWORD source)
{
    if (source != kDataSourceCache && source != kDataSourceDevice)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cs);
    m_source = source;
    return S_OK;
}

HRESULT COPCAsyncRequest::SetTarget(IOPCAsyncRequest* target)
{
    zrl::ComPtr<IOPCAsyncRequest> previous;
    zrl::CriticalSectionLock lock(m_cs);
    previous = std::exchange(m_target, zrl::ComPtr<IOPCAsyncRequest>(target));
    lock.Unlock();
    return S_OK;
}

// Resolves the client's handles one by one and packs the accepted items at the front of the
// arrays, while the results keep the client's positions. For three handles with the second
// unknown, slots 0 and 1 take items 0 and 2, *acceptedCount is 2 and the answer is S_FALSE. A
// refused item is no failure of the call, even when none is accepted.
HRESULT COPCAsyncRequest::SetItems(DWORD count, const OPCHANDLE* serverHandles, const VARIANT* values,
                                   HRESULT** results, DWORD* acceptedCount)
{
    if (results != nullptr)
        *results = nullptr;
    if (acceptedCount != nullptr)
        *acceptedCount = 0;
    if (count == 0 || serverHandles == nullptr || results == nullptr || acceptedCount == nullptr)
        return E_INVALIDARG;
    // Comes after the argument checks, so a call refused there keeps the earlier arrays, while a
    // later failure leaves the request without items.
    FreeArrays();

    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(m_cs);
        group = m_group;
    }
    if (!group)
        return E_FAIL;

    // The value array alone tells a write from a read.
    const bool read = values == nullptr;
    ItemArrays arrays;
    if (read) {
        if (!arrays.readValues.allocate(count) || !arrays.timestamps.allocate(count) ||
            !arrays.qualities.allocate(count))
            return CountOutOfMemory(E_OUTOFMEMORY);
    } else if (!arrays.writeValues.allocate(count)) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    // The client's own array, separate from arrays.results, which stays with the request. It is
    // released to the caller only at the end, so an early return frees it.
    zrl::TaskMemPtr<HRESULT> clientResults;
    if (!arrays.clientHandlesByPosition.allocate(count) || !arrays.clientHandles.allocate(count) ||
        !arrays.serverHandles.allocate(count) || !arrays.items.allocate(count) || !arrays.results.allocate(count) ||
        !clientResults.allocate(count))
        return CountOutOfMemory(E_OUTOFMEMORY);

    // Items are resolved with no lock of ours held: the group takes its own locks.
    DWORD accepted = 0;
    HRESULT answer = S_OK;
    for (DWORD i = 0; i < count; ++i) {
        zrl::ComPtr<IOPCInternalGroupItem> item;
        HRESULT hr = group->FindItem(serverHandles[i], item.GetAddressOf());
        // A lookup that succeeds without an item is turned into a bad handle, since the item is
        // used next.
        if (SUCCEEDED(hr) && !item)
            hr = OPC_E_INVALIDHANDLE;
        OPCHANDLE clientHandle = 0;
        if (SUCCEEDED(hr))
            hr = item->GetClientHandle(&clientHandle);
        // Writes to the next packed slot. If the copy fails, accepted does not advance and the
        // next accepted item overwrites the same slot.
        if (SUCCEEDED(hr) && !read)
            hr = VariantCopy(&arrays.writeValues[accepted], &values[i]);
        if (SUCCEEDED(hr)) {
            // The reference moves into the array, which releases it when it is freed.
            arrays.items[accepted] = item.Detach();
            arrays.serverHandles[accepted] = serverHandles[i];
            arrays.clientHandles[accepted] = clientHandle;
            arrays.clientHandlesByPosition[i] = clientHandle;
            ++accepted;
            // Other success codes from the calls above are reported to the client as plain S_OK.
            hr = S_OK;
        } else {
            answer = S_FALSE;
        }
        clientResults[i] = hr;
    }

    // The previous arrays are freed after the lock is left.
    ItemArrays previous;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // The old count has to leave together with the old arrays: the item and VARIANT arrays
        // need it to release each element. It is the requested count, not the accepted one,
        // because the arrays were allocated at that length.
        const DWORD previousCount = std::exchange(m_requestedCount, count);
        previous.clientHandlesByPosition.reset(
            std::exchange(m_clientHandlesByPosition, arrays.clientHandlesByPosition.release()));
        previous.clientHandles.reset(std::exchange(m_clientHandles, arrays.clientHandles.release()));
        previous.serverHandles.reset(std::exchange(m_serverHandles, arrays.serverHandles.release()));
        previous.items.adopt(std::exchange(m_items, arrays.items.release()), previousCount);
        previous.timestamps.reset(std::exchange(m_timestamps, arrays.timestamps.release()));
        previous.qualities.reset(std::exchange(m_qualities, arrays.qualities.release()));
        previous.readValues.adopt(std::exchange(m_readValues, arrays.readValues.release()), previousCount);
        previous.writeValues.adopt(std::exchange(m_writeValues, arrays.writeValues.release()), previousCount);
        previous.results.reset(std::exchange(m_results, arrays.results.release()));
        m_acceptedCount = accepted;
    }
    *results = clientResults.release();
    *acceptedCount = accepted;
    return answer;
}

// Can be called again without harm, as the second call finds null pointers and zero counts.
// Pointers handed out earlier by GetWork are dead afterwards.
HRESULT COPCAsyncRequest::FreeArrays()
{
    // Freed after the lock is left.
    ItemArrays arrays;
    {
        zrl::CriticalSectionLock lock(m_cs);
        const DWORD count = std::exchange(m_requestedCount, 0);
        arrays.clientHandlesByPosition.reset(std::exchange(m_clientHandlesByPosition, nullptr));
        arrays.clientHandles.reset(std::exchange(m_clientHandles, nullptr));
        arrays.serverHandles.reset(std::exchange(m_serverHandles, nullptr));
        arrays.items.adopt(std::exchange(m_items, nullptr), count);
        arrays.timestamps.reset(std::exchange(m_timestamps, nullptr));
        arrays.qualities.reset(std::exchange(m_qualities, nullptr));
        arrays.readValues.adopt(std::exchange(m_readValues, nullptr), count);
        arrays.writeValues.adopt(std::exchange(m_writeValues, nullptr), count);
        arrays.results.reset(std::exchange(m_results, nullptr));
        m_acceptedCount = 0;
    }
    // The derived class's part is called with m_cs left.
    FreeExtra();
    return S_OK;
}

// ---- Ids --------------------------------------------------------------------------------------

HRESULT COPCAsyncRequest::Register()
{
    zrl::CriticalSectionLock lock(m_cs);
    // A second call keeps the ids already given out.
    if (m_registered.load())
        return S_OK;
    // Unregister makes the same cast, because Remove compares this pointer with the stored one.
    IUnknown* self = static_cast<IOPCAsyncRequest*>(this);
    DWORD transactionID = 0;
    HRESULT hr = TransactionRegistry().Add(self, &transactionID);
    if (FAILED(hr))
        return hr;
    DWORD cancelID = 0;
    hr = CancelRegistry().Add(self, &cancelID);
    if (FAILED(hr)) {
        // A request has both ids or neither, so the first is given back when the second cannot be
        // had.
        TransactionRegistry().Remove(transactionID, self);
        return hr;
    }
    // The ids are stored before the flag, so Execute, which tests the flag first, cannot read ids
    // that are not yet set.
    m_transactionID.store(transactionID);
    m_cancelID.store(cancelID);
    m_registered.store(true);
    return S_OK;
}

// The exchange lets only one caller give the ids back, so Run, Cancel and FinalRelease may each
// call this. The links are dropped even if the request was never registered, which also breaks the
// tie to the group. The id values remain readable through GetCancelID and GetTransactionID.
HRESULT COPCAsyncRequest::Unregister()
{
    zrl::ComPtr<IOPCInternalGroup> group;
    zrl::ComPtr<IOPCInternalRuntimeGroup> runtimeGroup;
    zrl::ComPtr<IOPCRuntime> runtime;
    zrl::CriticalSectionLock lock(m_cs);
    if (m_registered.exchange(false)) {
        IUnknown* self = static_cast<IOPCAsyncRequest*>(this);
        TransactionRegistry().Remove(m_transactionID.load(), self);
        CancelRegistry().Remove(m_cancelID.load(), self);
    }
    // Moved into locals declared before the lock, so the references are released after it is left.
    group = std::move(m_group);
    runtimeGroup = std::move(m_runtimeGroup);
    runtime = std::move(m_runtime);
    lock.Unlock();
    return S_OK;
}

HRESULT COPCAsyncRequest::GetCancelID(DWORD* cancelID)
{
    if (cancelID == nullptr)
        return E_INVALIDARG;
    *cancelID = m_cancelID.load();
    return S_OK;
}

HRESULT COPCAsyncRequest::GetTransactionID(DWORD* transactionID)
{
    if (transactionID == nullptr)
        return E_INVALIDARG;
    *transactionID = m_transactionID.load();
    return S_OK;
}

// ---- Execution ----------------------------------------------------------------------------

HRESULT COPCAsyncRequest::Execute()
{
    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(m_cs);
        group = m_group;
    }
    // A request is executed at most once: no path leads back to Idle, and a request refused below
    // ends as Done.
    if (!group || !m_registered.load() || m_state.load() != RunState::Idle)
        return E_FAIL;
    const DWORD transactionID = m_transactionID.load();
    const DWORD cancelID = m_cancelID.load();
    IOPCAsyncRequest* self = this;

    // Runs before the group knows the request, so a refusal here has no table entry to undo.
    HRESULT hr = BeforeQueue();
    if (FAILED(hr)) {
        m_state.store(RunState::Done);
        Unregister();
        return hr;
    }
    hr = group->RegisterRequest(transactionID, cancelID, self);
    if (FAILED(hr)) {
        m_state.store(RunState::Done);
        Unregister();
        return hr;
    }
    // From here a Cancel that finds the request in the group's tables can win the race.
    RunState expected = RunState::Idle;
    // Queued must be set before Schedule, since the task may start at once and Run gives up on any
    // other state. Cancel also accepts only Queued, so one that arrives before this line gets
    // E_FAIL.
    if (!m_state.compare_exchange_strong(expected, RunState::Queued))
        return E_FAIL;
    // Cancel must ask this same scheduler, because the task id is its own.
    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerSecond);
    DWORD taskID = 0;
    if (scheduler == nullptr || !scheduler->Schedule(&COPCAsyncRequest::RunCallback, this, kDueNow, 0, &taskID, self)) {
        // Cleans up only if the request is still Queued; if Cancel came first, it has done the
        // removal itself. The caller gets E_FAIL either way.
        expected = RunState::Queued;
        if (m_state.compare_exchange_strong(expected, RunState::Done)) {
            group->UnregisterRequest(transactionID, cancelID);
            Unregister();
        }
        return E_FAIL;
    }
    m_taskID.store(taskID);
    return S_OK;
}

void COPCAsyncRequest::RunCallback(void* context)
{
    static_cast<COPCAsyncRequest*>(context)->Run();
}

void COPCAsyncRequest::Run()
{
    // The change from Queued to Running shuts out Cancel, which from here on answers E_FAIL.
    RunState expected = RunState::Queued;
    if (!m_state.compare_exchange_strong(expected, RunState::Running))
        return; // cancelled: the task was taken before Cancel could remove it
    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(m_cs);
        group = m_group;
    }
    // A request that left the group's tables (group removed) performs nothing; neither does one
    // that entered them while the group was being removed.
    const HRESULT hr = group ? group->UnregisterRequest(m_transactionID.load(), m_cancelID.load()) : E_FAIL;
    // The table entry is gone before the work starts, so the client can no longer find a running
    // request by its id. IsRemoved answers S_OK for a removed group; any other answer lets the
    // work go on. The result of Perform is dropped, as no caller waits for it.
    if (SUCCEEDED(hr) && group->IsRemoved() != S_OK)
        Perform();
    group.Release();
    m_state.store(RunState::Done);
    Unregister();
    // Only after Perform, which may work on the bare array pointers from GetWork.
    FreeArrays();
}

HRESULT COPCAsyncRequest::Perform()
{
    return PerformKind();
}

HRESULT COPCAsyncRequest::Cancel()
{
    // The caller's table entry may be the last reference besides the task's.
    zrl::ComPtr<IOPCAsyncRequest> keep(this);
    RunState expected = RunState::Queued;
    // Succeeds only from Queued: a request that is running, done or already cancelled is left
    // alone and answers E_FAIL.
    if (!m_state.compare_exchange_strong(expected, RunState::Cancelled))
        return E_FAIL;
    const DWORD taskID = m_taskID.load();
    // Without a task id the scheduler is not asked. The task may then still start, but Run finds
    // the state Cancelled and returns at once.
    if (taskID != 0)
        if (IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerSecond))
            scheduler->Cancel(taskID, false);
    zrl::ComPtr<IOPCInternalGroup> group;
    {
        zrl::CriticalSectionLock lock(m_cs);
        group = m_group;
    }
    if (group)
        group->UnregisterRequest(m_transactionID.load(), m_cancelID.load());
    group.Release();
    // Gives back ids and links only; the item arrays stay until FinalRelease.
    Unregister();
    return S_OK;
}

// ---- The engine's item source ---------------------------------------------------------------

HRESULT COPCAsyncRequest::ResolveItem(DWORD count, const OPCHANDLE*, DWORD, DWORD index, OPCHANDLE* clientHandle,
                                      IOPCClientElement** element)
{
    if (clientHandle == nullptr || element == nullptr)
        return E_INVALIDARG;
    *element = nullptr;
    zrl::ComPtr<IOPCInternalGroupItem> item;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // The index counts accepted items, not the client's positions. It is checked against the
        // stored count as well as the caller's, and the null test covers arrays that have been
        // freed.
        if (index >= count || index >= m_acceptedCount || m_items == nullptr)
            return E_INVALIDARG;
        // Takes its own reference under the lock, so the item outlives a FreeArrays that runs
        // during the calls below.
        item = m_items[index];
    }
    const HRESULT hr = item->GetClientHandle(clientHandle);
    if (FAILED(hr))
        return hr;
    return item->QueryInterface(IOPCClientElement::kIID, reinterpret_cast<void**>(element));
}

HRESULT COPCAsyncRequest::GetLocale(LCID* locale)
{
    if (locale == nullptr)
        return E_INVALIDARG;
    // The engine asks under its operation lock, which must never wait for the group's state
    // lock: the answer was read before the engine was called (GetLinks).
    *locale = m_locale.load();
    return S_OK;
}

// The copies keep the group, runtime group and runtime alive for the caller even if Unregister
// clears the members meanwhile. It must run before the engine is called, because it stores the
// locale that GetLocale answers; without a group that is 0.
COPCAsyncRequest::Links COPCAsyncRequest::GetLinks()
{
    Links links;
    {
        zrl::CriticalSectionLock lock(m_cs);
        links.group = m_group;
        links.runtimeGroup = m_runtimeGroup;
        links.runtime = m_runtime;
    }
    LCID locale = 0;
    if (links.group)
        links.group->GetLocaleID(&locale);
    m_locale.store(locale);
    return links;
}

// A snapshot of bare pointers without ownership, valid until FreeArrays or the next SetItems.
COPCAsyncRequest::Work COPCAsyncRequest::GetWork()
{
    zrl::CriticalSectionLock lock(m_cs);
    Work work;
    work.accepted = m_acceptedCount;
    work.source = m_source;
    work.connection = m_connection;
    work.clientHandlesByPosition = m_clientHandlesByPosition;
    work.clientHandles = m_clientHandles;
    work.serverHandles = m_serverHandles;
    work.items = m_items;
    work.timestamps = m_timestamps;
    work.qualities = m_qualities;
    work.readValues = m_readValues;
    work.writeValues = m_writeValues;
    work.results = m_results;
    return work;
}

// Touches the request's own results, not the array the client got from SetItems. Only accepted
// slots are set: with two of three items accepted, slots 0 and 1 get hr and slot 2 stays as it is.
void COPCAsyncRequest::FailAllResults(HRESULT hr) noexcept
{
    zrl::CriticalSectionLock lock(m_cs);
    if (m_results != nullptr)
        for (DWORD i = 0; i < m_acceptedCount; ++i)
            m_results[i] = hr;
}
