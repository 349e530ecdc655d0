#include "RuntimeLIB/framework/OPCRuntime.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOperation.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCPeriodicTask.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"
#include "platform/opc/opc_quality.h"

#include <algorithm>
#include <new>

namespace {

std::atomic<LONG> g_liveRuntimes{0};
std::atomic<LONG> g_totalRuntimes{0};
std::atomic<ULONGLONG> g_startTime{0};
std::atomic<IOPCTaskScheduler*> g_schedulers[2]{};
std::atomic<const OPCRUNTIMENAMESPACEHOOKS*> g_nameSpaceHooks{nullptr};

constexpr ULONGLONG kTicksPerMs = 10'000;

ULONGLONG ToTicks(const FILETIME& ft) noexcept
{
    return (ULONGLONG{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

FILETIME FromTicks(ULONGLONG ticks) noexcept
{
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

FILETIME NowPlusMs(DWORD ms) noexcept
{
    return FromTicks(ToTicks(GetCurrentFileTime()) + ULONGLONG{ms} * kTicksPerMs);
}

std::u16string TextOf(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

bool IsNodeRemoved(IOPCItemNode* node) noexcept
{
    BOOL removed = FALSE;
    return SUCCEEDED(node->IsRemoved(&removed)) && removed;
}

LONG UsageOf(IOPCItemNode* node) noexcept
{
    LONG count = 0;
    return SUCCEEDED(node->AddUsage(0, &count)) ? count : 0;
}

// The holder and context of one delayed stop: the runtime it stops and the stop it stands for.
class COPCDelayedStop : public zrl::ComObjectRoot, public IUnknown
{
public:
    ZRL_BEGIN_INTERFACE_MAP(COPCDelayedStop)
        ZRL_INTERFACE_ENTRY(IUnknown)
    ZRL_END_INTERFACE_MAP()

    void Set(COPCRuntime* runtime, ULONGLONG token) noexcept
    {
        m_runtime = runtime;
        m_holder = static_cast<IOPCRuntime*>(runtime);
        m_token = token;
    }

    static void Callback(void* context)
    {
        auto* self = static_cast<COPCDelayedStop*>(static_cast<IUnknown*>(context));
        self->m_runtime->OnDelayedStop(self->m_token);
    }

private:
    COPCRuntime* m_runtime = nullptr;
    zrl::ComPtr<IOPCRuntime> m_holder;
    ULONGLONG m_token = 0;
};

} // namespace

void SetRuntimeScheduler(unsigned slot, IOPCTaskScheduler* scheduler) noexcept
{
    if (slot < 2)
        g_schedulers[slot].store(scheduler, std::memory_order_release);
}

IOPCTaskScheduler* GetRuntimeScheduler(unsigned slot) noexcept
{
    return slot < 2 ? g_schedulers[slot].load(std::memory_order_acquire) : nullptr;
}

void SetRuntimeNameSpaceHooks(const OPCRUNTIMENAMESPACEHOOKS* hooks) noexcept
{
    g_nameSpaceHooks.store(hooks, std::memory_order_release);
}

const OPCRUNTIMENAMESPACEHOOKS* GetRuntimeNameSpaceHooks() noexcept
{
    return g_nameSpaceHooks.load(std::memory_order_acquire);
}

// ---- Construction ---------------------------------------------------------------------------

COPCRuntime::COPCRuntime()
{
    g_liveRuntimes.fetch_add(1, std::memory_order_relaxed);
    g_totalRuntimes.fetch_add(1, std::memory_order_relaxed);
}

COPCRuntime::~COPCRuntime()
{
    g_liveRuntimes.fetch_sub(1, std::memory_order_relaxed);
}

HRESULT COPCRuntime::FinalConstruct() noexcept
{
    HRESULT created = m_readers.Create(kReaderCount);
    if (SUCCEEDED(created))
        created = m_writers.Create(kWriterCount);
    if (created == E_OUTOFMEMORY)
        return CountOutOfMemory(E_OUTOFMEMORY);
    if (FAILED(created) || !m_gate.Create(TRUE))
        return E_FAIL;
    m_gate.Set();
    // The factories are virtual: the pools hold the most-derived runtime's operations.
    for (DWORD i = 0; i < kReaderCount; ++i) {
        zrl::ComPtr<IOPCReadOperation> reader;
        const HRESULT hr = NewReader(&reader);
        if (FAILED(hr))
            return hr;
        m_readers.Fill(std::move(reader));
    }
    for (DWORD i = 0; i < kWriterCount; ++i) {
        zrl::ComPtr<IOPCWriteOperation> writer;
        const HRESULT hr = NewWriter(&writer);
        if (FAILED(hr))
            return hr;
        m_writers.Fill(std::move(writer));
    }
    return S_OK;
}

void COPCRuntime::FinalRelease() noexcept
{
    m_readers.Clear();
    m_writers.Clear();
    m_groups.clear();
    m_items.clear();
    m_tasks.clear();
    m_store.Release();
    m_component.Release();
}

LONG COPCRuntime::GetInstanceCount() noexcept
{
    return g_liveRuntimes.load(std::memory_order_relaxed);
}

LONG COPCRuntime::GetTotalInstanceCount() noexcept
{
    return g_totalRuntimes.load(std::memory_order_relaxed);
}

FILETIME COPCRuntime::GetStartTime() noexcept
{
    return FromTicks(g_startTime.load(std::memory_order_relaxed));
}

void COPCRuntime::SetSettings(const COPCRuntimeSettings& settings)
{
    zrl::CriticalSectionLock lock(m_cs);
    m_settings = settings;
    m_settings.maxTags = std::min<DWORD>(m_settings.maxTags, 0x7FFFFFFF);
}

COPCRuntimeSettings COPCRuntime::GetSettings() const
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_settings;
}

// ---- Factories and hooks --------------------------------------------------------------------

HRESULT COPCRuntime::CreateReadOperation(IOPCReadOperation** operation)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCReadOperation>(
        nullptr, IOPCReadOperation::kIID, reinterpret_cast<void**>(operation)));
}

HRESULT COPCRuntime::CreateWriteOperation(IOPCWriteOperation** operation)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCWriteOperation>(
        nullptr, IOPCWriteOperation::kIID, reinterpret_cast<void**>(operation)));
}

HRESULT COPCRuntime::CreatePeriodicTask(IOPCPeriodicTask** task)
{
    return CountOutOfMemory(zrl::CreateComInstance<COPCPeriodicTask>(
        nullptr, IOPCPeriodicTask::kIID, reinterpret_cast<void**>(task)));
}

namespace {
std::atomic<zrl::CreatorFunction> g_runtimeGroupCreator{nullptr};
} // namespace

void SetRuntimeGroupCreator(zrl::CreatorFunction creator) noexcept
{
    g_runtimeGroupCreator.store(creator);
}

HRESULT COPCRuntime::CreateRuntimeGroup(IOPCRuntimeGroup** runtimeGroup)
{
    if (runtimeGroup == nullptr)
        return E_POINTER;
    *runtimeGroup = nullptr;
    const zrl::CreatorFunction creator = g_runtimeGroupCreator.load();
    if (creator == nullptr)
        return CountOutOfMemory(E_NOTIMPL);
    return CountOutOfMemory(creator(nullptr, IOPCRuntimeGroup::kIID, reinterpret_cast<void**>(runtimeGroup)));
}

// Called without the runtime lock: the namespace makes the node under the address-space lock.
HRESULT COPCRuntime::CreateItemNode(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item)
{
    if (item == nullptr)
        return E_POINTER;
    *item = nullptr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    zrl::ComPtr<IOPCConfiguration> store;
    {
        zrl::CriticalSectionLock lock(m_cs);
        store = m_store;
    }
    if (hooks == nullptr || hooks->createItemNode == nullptr)
        return E_NOTIMPL;
    if (!store)
        return E_UNEXPECTED;
    zrl::ComPtr<IUnknown> node;
    HRESULT hr = hooks->createItemNode(store.Get(), GetUnknown(), accessPath != nullptr ? accessPath : u"",
                                       itemID != nullptr ? itemID : u"", &node);
    if (FAILED(hr))
        return hr;
    if (!node)
        return E_FAIL;
    return node->QueryInterface(IOPCItemNode::kIID, reinterpret_cast<void**>(item));
}

HRESULT COPCRuntime::OnItemRemoved(LPCWSTR, IOPCItemNode* item)
{
    return item->OnRemoved();
}

HRESULT COPCRuntime::OnItemActivated(LPCWSTR, IOPCItemNode* item)
{
    return item->OnActivated();
}

HRESULT COPCRuntime::GetDormantTime(IOPCItemNode*, DWORD* ms)
{
    zrl::CriticalSectionLock lock(m_cs);
    *ms = m_settings.dormantTime;
    return S_OK;
}

HRESULT COPCRuntime::OnItemDormant(IOPCItemNode* item)
{
    return item->OnDormant();
}

HRESULT COPCRuntime::StartDevices()
{
    return S_OK;
}

HRESULT COPCRuntime::StopDevices()
{
    return S_OK;
}

HRESULT COPCRuntime::NewReader(IOPCReadOperation** reader)
{
    if (reader == nullptr)
        return E_POINTER;
    *reader = nullptr;
    const HRESULT hr = CreateReadOperation(reader);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT COPCRuntime::NewWriter(IOPCWriteOperation** writer)
{
    if (writer == nullptr)
        return E_POINTER;
    *writer = nullptr;
    const HRESULT hr = CreateWriteOperation(writer);
    return FAILED(hr) ? hr : S_OK;
}

// ---- Component and configuration ------------------------------------------------------------

HRESULT COPCRuntime::Attach(IOPCServerComponent* component)
{
    zrl::ComPtr<IOPCServerComponent> old;
    zrl::ComPtr<IOPCConfiguration> oldStore;
    {
        zrl::CriticalSectionLock lock(m_cs);
        old = std::move(m_component);
        m_component = component;
        if (component == nullptr)
            oldStore = std::move(m_store);
    }
    if (component == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCConfiguration> store;
    const HRESULT hr = component->GetConfiguration(&store);
    if (FAILED(hr))
        return hr;
    return SetConfiguration(store.Get());
}

HRESULT COPCRuntime::SetConfiguration(IOPCConfiguration* store)
{
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
    }
    if (!component)
        return S_FALSE;
    BOOL showPropertyNodes = FALSE;
    HRESULT hr = component->GetShowPropertyNodes(&showPropertyNodes);
    if (FAILED(hr))
        return hr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    if (store != nullptr && hooks != nullptr && hooks->setShowPropertyNodes != nullptr) {
        hr = hooks->setShowPropertyNodes(store, showPropertyNodes);
        if (FAILED(hr))
            return hr;
    }
    zrl::ComPtr<IOPCConfiguration> old;
    {
        zrl::CriticalSectionLock lock(m_cs);
        old = std::move(m_store);
        m_store = store;
    }
    return S_OK;
}

HRESULT COPCRuntime::GetNameSpace(IUnknown** nameSpace)
{
    if (nameSpace == nullptr)
        return E_POINTER;
    *nameSpace = nullptr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    zrl::ComPtr<IOPCConfiguration> store;
    {
        zrl::CriticalSectionLock lock(m_cs);
        store = m_store;
    }
    if (hooks == nullptr || hooks->getNameSpace == nullptr)
        return E_NOTIMPL;
    if (!store)
        return E_UNEXPECTED;
    return hooks->getNameSpace(store.Get(), nameSpace);
}

HRESULT COPCRuntime::GetConfiguration(IOPCConfiguration** store)
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_store.CopyTo(store);
}

HRESULT COPCRuntime::GetComponent(IOPCServerComponent** component)
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_component.CopyTo(component);
}

// ---- Start and stop -------------------------------------------------------------------------

void COPCRuntime::ScanCallback(void* context)
{
    static_cast<COPCRuntime*>(static_cast<IOPCRuntime*>(context))->ScanDormantItems();
}

void COPCRuntime::PollCallback(void* context)
{
    static_cast<IOPCRuntime*>(context)->OnPollTimer();
}

HRESULT COPCRuntime::Start()
{
    g_startTime.store(ToTicks(GetCurrentFileTime()), std::memory_order_relaxed);

    zrl::ComPtr<IOPCServerComponent> component;
    COPCRuntimeSettings settings;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
        settings = m_settings;
    }
    if (component) {
        component->GetDormantTime(&settings.dormantTime);
        component->GetDormantCollectionRate(&settings.dormantCollectionRate);
        component->GetScannerStopDelay(&settings.scannerStopDelay);
        component->GetMaxTags(&settings.maxTags);
        component->GetChannelMaxTags(&settings.channelMaxTags);
        component->GetTrackingWrites(&settings.trackingWrites);
        SetSettings(settings);
    }

    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    DWORD oldScan = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        oldScan = std::exchange(m_scanTaskId, 0);
    }
    if (scheduler != nullptr) {
        if (oldScan != 0)
            scheduler->Cancel(oldScan, false);
        DWORD id = 0;
        const DWORD rate = settings.dormantCollectionRate;
        if (scheduler->Schedule(&ScanCallback, static_cast<IOPCRuntime*>(this), NowPlusMs(rate),
                                rate, &id, GetUnknown())) {
            zrl::CriticalSectionLock lock(m_cs);
            m_scanTaskId = id;
        }
    }
    zrl::CriticalSectionLock pollLock(m_pollCs);
    ReschedulePoll();
    return S_OK;
}

HRESULT COPCRuntime::Stop()
{
    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    DWORD scanId = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        scanId = std::exchange(m_scanTaskId, 0);
    }
    if (scanId != 0 && scheduler != nullptr)
        scheduler->Cancel(scanId, false);
    {
        zrl::CriticalSectionLock pollLock(m_pollCs);
        const DWORD pollId = std::exchange(m_pollTaskId, 0);
        if (pollId != 0 && scheduler != nullptr)
            scheduler->Cancel(pollId, false);
        m_pollRate = kNoPollRate;
    }
    {
        // Running devices are stopped whether or not a delayed stop is pending.
        zrl::CriticalSectionLock stopLock(m_stopCs);
        if (m_stopPending) {
            m_stopPending = false;
            ++m_stopToken;
            const DWORD stopId = std::exchange(m_stopTaskId, 0);
            if (stopId != 0 && scheduler != nullptr)
                scheduler->Cancel(stopId, false);
        }
        if (m_running.load())
            StopDevicesNow();
    }
    std::vector<RemovedEntry> removed;
    std::vector<zrl::ComPtr<IOPCPeriodicTask>> tasks;
    {
        zrl::CriticalSectionLock lock(m_cs);
        try {
            removed.reserve(m_items.size());
            for (auto& [id, node] : m_items)
                removed.push_back(RemovedEntry{id, std::move(node)});
            for (auto& [name, list] : m_tasks)
                for (auto& task : list)
                    tasks.push_back(std::move(task));
        } catch (const std::bad_alloc&) {
            CountOutOfMemory(E_OUTOFMEMORY);
        }
        m_items.clear();
        m_dormantCount = 0;
        m_tasks.clear();
    }
    AnnounceRemoved(removed);
    for (auto& task : tasks)
        task->Stop();
    return S_OK;
}

// ---- Users and the delayed stop -------------------------------------------------------------

HRESULT COPCRuntime::AddUser()
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    if (m_userCount == 0) {
        const HRESULT hr = StartIfStopped();
        if (FAILED(hr))
            return hr;
    }
    ++m_userCount;
    return S_OK;
}

HRESULT COPCRuntime::RemoveUser()
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    if (m_userCount <= 0)
        return E_UNEXPECTED;
    if (m_userCount == 1) {
        const HRESULT hr = StopAfterDelay();
        if (FAILED(hr))
            return hr;
    }
    --m_userCount;
    return S_OK;
}

HRESULT COPCRuntime::StartIfStopped()
{
    if (m_stopPending) {
        // A run that has already begun finds the token changed and leaves the devices alone.
        m_stopPending = false;
        ++m_stopToken;
        const DWORD id = std::exchange(m_stopTaskId, 0);
        if (IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst); scheduler && id)
            scheduler->Cancel(id, false);
        if (m_running.load())
            return S_OK;
    }
    if (m_running.load())
        return S_OK;
    const HRESULT hr = StartDevices();
    if (SUCCEEDED(hr))
        m_running.store(true);
    return hr;
}

HRESULT COPCRuntime::StopDevicesNow()
{
    const HRESULT hr = StopDevices();
    if (SUCCEEDED(hr))
        m_running.store(false);
    return hr;
}

HRESULT COPCRuntime::StopAfterDelay()
{
    if (!m_running.load())
        return S_OK;
    DWORD delay = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        delay = m_settings.scannerStopDelay;
    }
    if (delay == 0)
        return StopDevicesNow();

    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    zrl::ComPtr<zrl::ComObject<COPCDelayedStop>> ticket;
    if (scheduler == nullptr || FAILED(zrl::CreateObject(ticket)))
        return StopDevicesNow();
    const ULONGLONG token = ++m_stopToken;
    ticket->Set(this, token);
    IUnknown* holder = static_cast<IUnknown*>(ticket.Get());
    // The run waits for the stop lock, which is held here until the id is stored.
    m_stopPending = true;
    DWORD id = 0;
    if (!scheduler->Schedule(&COPCDelayedStop::Callback, holder, NowPlusMs(delay), 0, &id, holder)) {
        m_stopPending = false;
        ++m_stopToken;
        return StopDevicesNow();
    }
    m_stopTaskId = id;
    return S_OK;
}

HRESULT COPCRuntime::OnDelayedStop(ULONGLONG token)
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    if (!m_stopPending || token != m_stopToken)
        return S_FALSE;
    m_stopPending = false;
    m_stopTaskId = 0;
    if (!m_running.load())
        return S_OK;
    return StopDevicesNow();
}

bool COPCRuntime::IsStopPending() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_stopPending;
}

ULONGLONG COPCRuntime::GetStopToken() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_stopToken;
}

LONG COPCRuntime::GetUserCount() const
{
    zrl::CriticalSectionLock stopLock(m_stopCs);
    return m_userCount;
}

// ---- Group runtimes -------------------------------------------------------------------------

HRESULT COPCRuntime::OpenGroup(IUnknown* group, IOPCRuntimeGroup** runtimeGroup)
{
    if (runtimeGroup == nullptr)
        return E_POINTER;
    *runtimeGroup = nullptr;
    zrl::ComPtr<IOPCRuntimeGroup> created;
    HRESULT hr = CreateRuntimeGroup(&created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
    }
    hr = created->SetComponent(component.Get());
    if (SUCCEEDED(hr))
        hr = created->SetRuntime(this);
    if (SUCCEEDED(hr))
        hr = created->SetGroup(group);
    if (FAILED(hr))
        return hr;
    // The devices start outside the runtime lock: the plug-in connects them over the network.
    hr = AddUser();
    if (FAILED(hr))
        return hr;
    {
        zrl::CriticalSectionLock lock(m_cs);
        try {
            m_groups.emplace(created.Get(), created);
        } catch (const std::bad_alloc&) {
            hr = CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    if (FAILED(hr)) {
        RemoveUser();
        return hr;
    }
    *runtimeGroup = created.Detach();
    return S_OK;
}

HRESULT COPCRuntime::CloseGroup(IOPCRuntimeGroup* runtimeGroup)
{
    zrl::ComPtr<IOPCRuntimeGroup> closed;
    {
        zrl::CriticalSectionLock lock(m_cs);
        auto it = m_groups.find(runtimeGroup);
        if (runtimeGroup == nullptr || it == m_groups.end())
            return E_INVALIDARG;
        closed = std::move(it->second);
        m_groups.erase(it);
    }
    return RemoveUser();
}

// ---- Item map -------------------------------------------------------------------------------

HRESULT COPCRuntime::FindLiveNode(const std::u16string& itemID, zrl::ComPtr<IOPCItemNode>& node)
{
    zrl::CriticalSectionLock lock(m_cs);
    auto [first, last] = m_items.equal_range(itemID);
    for (auto it = first; it != last; ++it) {
        if (!IsNodeRemoved(it->second.Get())) {
            node = it->second;
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT COPCRuntime::FindItemByID(LPCWSTR, LPCWSTR itemID, IOPCItemNode** item)
{
    if (item == nullptr)
        return E_POINTER;
    *item = nullptr;
    zrl::ComPtr<IOPCItemNode> node;
    const HRESULT hr = FindLiveNode(TextOf(itemID), node);
    *item = node.Detach();
    return hr;
}

HRESULT COPCRuntime::FindItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item)
{
    return FindItemByID(accessPath, itemID, item);
}

HRESULT COPCRuntime::AcquireItem(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item)
{
    return AcquireItemEx(accessPath, itemID, 0, item);
}

HRESULT COPCRuntime::AcquireItemEx(LPCWSTR accessPath, LPCWSTR itemID, DWORD, IOPCItemNode** item)
{
    if (item == nullptr)
        return E_POINTER;
    *item = nullptr;
    const std::u16string path = TextOf(accessPath);
    // Items are kept under the namespace's canonical ID, the one it reports removals by, so every
    // spelling of one item meets one node. Resolved before the runtime lock is taken.
    std::u16string id = TextOf(itemID);
    {
        zrl::ComPtr<IOPCConfiguration> store;
        {
            zrl::CriticalSectionLock lock(m_cs);
            store = m_store;
        }
        const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
        if (store && hooks != nullptr && hooks->resolveItemID != nullptr) {
            LPWSTR canonical = nullptr;
            DWORD propertyID = 0;
            const HRESULT resolved = hooks->resolveItemID(store.Get(), id.c_str(), &canonical, &propertyID);
            if (resolved == E_OUTOFMEMORY)
                return resolved;
            try {
                // A property or an unknown ID keeps its text: making its node reports the error.
                if (SUCCEEDED(resolved) && canonical != nullptr && propertyID == 0)
                    id = canonical;
            } catch (const std::bad_alloc&) {
                CoTaskMemFree(canonical);
                return CountOutOfMemory(E_OUTOFMEMORY);
            }
            CoTaskMemFree(canonical);
        }
    }

    zrl::ComPtr<IOPCItemNode> node;
    zrl::ComPtr<IOPCItemNode> spare; // made meanwhile by another caller's race; dropped unlocked
    bool inserted = false;
    LONG usage = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        if (FindLiveNode(id, node) == S_FALSE) {
            if (m_items.size() - m_dormantCount >= m_settings.maxTags)
                return E_FAIL;
            // The namespace makes the node under its own lock: not under the runtime lock.
            lock.Unlock();
            zrl::ComPtr<IOPCItemNode> created;
            HRESULT hr = CreateItemNode(path.c_str(), id.c_str(), &created);
            if (FAILED(hr))
                return hr;
            if (!created)
                return E_UNEXPECTED;
            // The node's own ID is what it is released and removed by; the namespace may have
            // changed since the ID was resolved.
            LPWSTR createdID = nullptr;
            if (SUCCEEDED(created->GetItemID(&createdID)) && createdID != nullptr) {
                try {
                    id = createdID;
                } catch (const std::bad_alloc&) {
                    CoTaskMemFree(createdID);
                    return CountOutOfMemory(E_OUTOFMEMORY);
                }
                CoTaskMemFree(createdID);
            }
            lock.Lock();
            if (FindLiveNode(id, node) == S_FALSE) {
                if (m_items.size() - m_dormantCount >= m_settings.maxTags) {
                    lock.Unlock();
                    return E_FAIL;
                }
                try {
                    m_items.emplace(id, created);
                } catch (const std::bad_alloc&) {
                    lock.Unlock();
                    return CountOutOfMemory(E_OUTOFMEMORY);
                }
                node = std::move(created);
                inserted = true;
            } else {
                spare = std::move(created);
            }
        }
        node->AddUsage(1, &usage);
        if (!inserted && usage == 1 && m_dormantCount > 0)
            --m_dormantCount;
    }
    if (inserted)
        node->OnInserted();
    if (inserted || usage == 1)
        OnItemActivated(id.c_str(), node.Get());
    *item = node.Detach();
    return S_OK;
}

HRESULT COPCRuntime::ReleaseItem(IOPCItemNode* item)
{
    return ReleaseItemEx(0, item);
}

HRESULT COPCRuntime::ReleaseItemEx(DWORD, IOPCItemNode* item)
{
    if (item == nullptr)
        return E_INVALIDARG;
    LPWSTR rawID = nullptr;
    const HRESULT hr = item->GetItemID(&rawID);
    if (FAILED(hr))
        return hr;
    const std::u16string id = rawID != nullptr ? CoTaskMemToWString(rawID) : std::u16string();

    zrl::ComPtr<IOPCItemNode> hold(item);
    std::vector<RemovedEntry> removed;
    LONG usage = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        auto [first, last] = m_items.equal_range(id);
        auto entry = std::find_if(first, last, [item](const auto& e) { return e.second.Get() == item; });
        if (entry == last)
            return E_FAIL;
        item->AddUsage(-1, &usage);
        if (usage == 0) {
            DWORD dormantTime = 0;
            GetDormantTime(item, &dormantTime);
            // A removed node is never handed out again: it goes as soon as nobody uses it.
            if (IsNodeRemoved(item) || dormantTime < m_settings.dormantCollectionRate) {
                removed.push_back(RemovedEntry{id, std::move(entry->second)});
                m_items.erase(entry);
            } else {
                ++m_dormantCount;
            }
        }
    }
    if (usage == 0)
        OnItemDormant(item);
    AnnounceRemoved(removed);
    return S_OK;
}

void COPCRuntime::AnnounceRemoved(std::vector<RemovedEntry>& removed)
{
    for (auto& entry : removed)
        OnItemRemoved(entry.itemID.c_str(), entry.node.Get());
    removed.clear();
}

HRESULT COPCRuntime::ScanDormantItems()
{
    std::vector<RemovedEntry> removed;
    {
        zrl::CriticalSectionLock lock(m_cs);
        if (m_dormantCount == 0)
            return S_OK;
        const ULONGLONG now = ToTicks(GetCurrentFileTime());
        for (auto it = m_items.begin(); it != m_items.end();) {
            IOPCItemNode* node = it->second.Get();
            bool collect = false;
            if (UsageOf(node) == 0) {
                if (IsNodeRemoved(node)) {
                    collect = true;
                } else {
                    FILETIME idleSince = kZeroFileTime;
                    DWORD dormantTime = 0;
                    node->GetIdleSince(&idleSince);
                    GetDormantTime(node, &dormantTime);
                    collect = ToTicks(idleSince) + ULONGLONG{dormantTime} * kTicksPerMs <= now;
                }
            }
            if (collect) {
                try {
                    removed.push_back(RemovedEntry{it->first, std::move(it->second)});
                } catch (const std::bad_alloc&) {
                    CountOutOfMemory(E_OUTOFMEMORY);
                    break;
                }
                it = m_items.erase(it);
                if (m_dormantCount > 0)
                    --m_dormantCount;
            } else {
                ++it;
            }
        }
    }
    AnnounceRemoved(removed);
    return S_OK;
}

HRESULT COPCRuntime::RemoveItem(LPCWSTR itemID)
{
    const std::u16string id = TextOf(itemID);
    zrl::CriticalSectionLock lock(m_cs);
    if (m_items.lower_bound(id) == m_items.end())
        return E_INVALIDARG;
    auto [first, last] = m_items.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (!IsNodeRemoved(it->second.Get()))
            return it->second->MarkRemoved();
    }
    return E_FAIL;
}

HRESULT COPCRuntime::NotifyItem(LPCWSTR itemID, const VARIANT* value)
{
    const std::u16string id = TextOf(itemID);
    zrl::ComPtr<IOPCItemNode> node;
    {
        zrl::CriticalSectionLock lock(m_cs);
        if (m_items.lower_bound(id) == m_items.end())
            return E_INVALIDARG;
        if (FindLiveNode(id, node) != S_OK)
            return E_FAIL;
    }
    return node->Notify(value);
}

HRESULT COPCRuntime::UpdateItems(DWORD count, const OPCRUNTIMEITEMUPDATE* records)
{
    if (count == 0 || records == nullptr)
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        const OPCRUNTIMEITEMUPDATE& record = records[i];
        zrl::ComPtr<IOPCItemNode> node;
        if (FindItem(record.accessPath, record.itemID, &node) != S_OK)
            continue;
        node->StoreWrittenValue(record.key, record.updateTime, record.timestamp, record.quality,
                                &record.value, record.result);
    }
    return S_OK;
}

HRESULT COPCRuntime::QueryItemNode(IOPCItemNode* item, DWORD* value)
{
    if (item == nullptr)
        return E_INVALIDARG;
    return item->Query(value);
}

// ---- Statistics -----------------------------------------------------------------------------

std::vector<zrl::ComPtr<IOPCItemNode>> COPCRuntime::SnapshotNodes()
{
    std::vector<zrl::ComPtr<IOPCItemNode>> nodes;
    zrl::CriticalSectionLock lock(m_cs);
    try {
        nodes.reserve(m_items.size());
        for (const auto& entry : m_items)
            nodes.push_back(entry.second);
    } catch (const std::bad_alloc&) {
        CountOutOfMemory(E_OUTOFMEMORY);
    }
    return nodes;
}

// The tests may take a node's subscriber lock: they run on a snapshot, unlocked.
HRESULT COPCRuntime::CountItems(bool (*test)(IOPCItemNode*), DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    *count = 0;
    for (const auto& node : SnapshotNodes())
        *count += test(node.Get()) ? 1 : 0;
    return S_OK;
}

namespace {

bool HasPrimary(IOPCItemNode* node)
{
    BOOL has = FALSE;
    return SUCCEEDED(node->HasPrimarySubscriptions(0, &has)) && has;
}

bool HasSecondary(IOPCItemNode* node)
{
    BOOL has = FALSE;
    return SUCCEEDED(node->HasSecondarySubscriptions(0, &has)) && has;
}

bool IsExpired(IOPCItemNode* node)
{
    BOOL expired = FALSE;
    return SUCCEEDED(node->IsDataExpired(&expired)) && expired;
}

} // namespace

HRESULT COPCRuntime::GetDormantItemCount(DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_cs);
    *count = m_dormantCount;
    return S_OK;
}

HRESULT COPCRuntime::GetActiveItemCount(DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_cs);
    *count = static_cast<DWORD>(m_items.size()) - m_dormantCount;
    return S_OK;
}

HRESULT COPCRuntime::GetItemCount(DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_cs);
    *count = static_cast<DWORD>(m_items.size());
    return S_OK;
}

HRESULT COPCRuntime::GetExpiredItemCount(DWORD* count)
{
    return CountItems(&IsExpired, count);
}

HRESULT COPCRuntime::GetGoodItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return node->IsQualityGoodFor(0) == S_OK; }, count);
}

HRESULT COPCRuntime::GetBadItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return node->IsQualityBadFor(0) == S_OK; }, count);
}

HRESULT COPCRuntime::GetExpiredPrimaryItemCount(DWORD* count)
{
    return CountItems(
        [](IOPCItemNode* node) { return HasPrimary(node) && !HasSecondary(node) && IsExpired(node); },
        count);
}

HRESULT COPCRuntime::GetSecondaryItemCount(DWORD* count)
{
    return CountItems(&HasSecondary, count);
}

HRESULT COPCRuntime::GetPrimaryItemCount(DWORD* count)
{
    return CountItems(&HasPrimary, count);
}

HRESULT COPCRuntime::GetPrimaryOnlyItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return HasPrimary(node) && !HasSecondary(node); },
                      count);
}

HRESULT COPCRuntime::GetSecondaryOnlyItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return HasSecondary(node) && !HasPrimary(node); },
                      count);
}

// ---- Device reads and writes ----------------------------------------------------------------

HRESULT COPCRuntime::ReadDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles,
                                DWORD options, OPCHANDLE* clientHandles, FILETIME* timestamps,
                                WORD* qualities, VARIANT* values, HRESULT* errors)
{
    zrl::ComPtr<IOPCReadOperation> reader;
    const HRESULT taken = m_readers.Take(m_waitTimeoutMs.load(), reader);
    if (FAILED(taken))
        return taken;
    HRESULT hr = E_FAIL;
    if (reader) {
        reader->SetRuntime(this);
        const HRESULT set = reader->SetItems(source, count, handles, options);
        if (FAILED(set)) {
            hr = set;
        } else {
            hr = PerformRead(reader.Get(), 0, count, clientHandles, timestamps, qualities, values, errors);
            if (hr == S_OK && set == S_FALSE)
                hr = S_FALSE;
        }
        reader->SetRuntime(nullptr);
    }
    m_readers.Return(std::move(reader));
    return hr;
}

HRESULT COPCRuntime::WriteDevice(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles,
                                 DWORD options, const VARIANT* values, HRESULT* errors)
{
    std::vector<BOOL> qualityGiven;
    std::vector<WORD> qualities;
    std::vector<BOOL> timestampGiven;
    std::vector<FILETIME> timestamps;
    if (!zrl::AllocationAllowed())
        return CountOutOfMemory(E_OUTOFMEMORY);
    try {
        qualityGiven.assign(count, FALSE);
        qualities.assign(count, OPC_QUALITY_GOOD);
        timestampGiven.assign(count, FALSE);
        timestamps.assign(count, kZeroFileTime);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return WriteDeviceVQT(source, count, handles, options, values, qualityGiven.data(),
                          qualities.data(), timestampGiven.data(), timestamps.data(), errors);
}

HRESULT COPCRuntime::WriteDeviceVQT(IOPCItemSource* source, DWORD count, const OPCHANDLE* handles,
                                    DWORD options, const VARIANT* values, const BOOL* qualityGiven,
                                    const WORD* qualities, const BOOL* timestampGiven,
                                    const FILETIME* timestamps, HRESULT* errors)
{
    zrl::ComPtr<IOPCWriteOperation> writer;
    const HRESULT taken = m_writers.Take(m_waitTimeoutMs.load(), writer);
    if (FAILED(taken))
        return taken;
    HRESULT hr = E_FAIL;
    if (writer) {
        DWORD tracking = 0;
        {
            zrl::CriticalSectionLock lock(m_cs);
            tracking = m_settings.trackingWrites;
        }
        writer->SetRuntime(this);
        const HRESULT set = writer->SetItems(source, count, handles, options);
        if (FAILED(set)) {
            hr = set;
        } else {
            writer->SetTrackingMode(tracking);
            hr = PerformWrite(writer.Get(), 0, count, values, qualityGiven, qualities,
                              timestampGiven, timestamps, errors);
            if (hr == S_OK && set == S_FALSE)
                hr = S_FALSE;
        }
        writer->SetRuntime(nullptr);
    }
    m_writers.Return(std::move(writer));
    return hr;
}

HRESULT COPCRuntime::PerformRead(IOPCReadOperation* operation, DWORD requestTag, DWORD count,
                                 OPCHANDLE* clientHandles, FILETIME* timestamps, WORD* qualities,
                                 VARIANT* values, HRESULT* errors)
{
    if (operation == nullptr)
        return E_INVALIDARG;
    return operation->PerformEx(requestTag, count, clientHandles, timestamps, qualities, values, errors);
}

HRESULT COPCRuntime::PerformWrite(IOPCWriteOperation* operation, DWORD requestTag, DWORD count,
                                  const VARIANT* values, const BOOL* qualityGiven,
                                  const WORD* qualities, const BOOL* timestampGiven,
                                  const FILETIME* timestamps, HRESULT* errors)
{
    if (operation == nullptr)
        return E_INVALIDARG;
    return operation->PerformEx(requestTag, count, values, qualityGiven, qualities, timestampGiven,
                                timestamps, errors);
}

// ---- Gate -----------------------------------------------------------------------------------

HRESULT COPCRuntime::CloseGate()
{
    return m_gate.Reset() ? S_OK : E_FAIL;
}

HRESULT COPCRuntime::OpenGate()
{
    return m_gate.Set() ? S_OK : E_FAIL;
}

HRESULT COPCRuntime::WaitGate()
{
    const DWORD wait = m_gate.Wait(m_waitTimeoutMs.load());
    if (wait == WAIT_OBJECT_0)
        return S_OK;
    return wait == WAIT_TIMEOUT ? kRuntimeWaitTimeout : E_FAIL;
}

// ---- Periodic tasks -------------------------------------------------------------------------

HRESULT COPCRuntime::GetPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCPeriodicTask** task)
{
    if (task == nullptr)
        return E_POINTER;
    *task = nullptr;
    const std::u16string key = TextOf(name);
    zrl::CriticalSectionLock lock(m_cs);
    auto named = m_tasks.find(key);
    if (named != m_tasks.end()) {
        for (const auto& candidate : named->second) {
            DWORD pairs = 0;
            const HRESULT hr = candidate->GetPairCount(&pairs);
            if (FAILED(hr))
                return hr;
            if (hr == S_OK && pairs < m_settings.channelMaxTags)
                return candidate.CopyTo(task);
        }
    }
    zrl::ComPtr<IOPCPeriodicTask> created;
    HRESULT hr = CreatePeriodicTask(&created);
    if (FAILED(hr))
        return hr;
    if (!created)
        return E_UNEXPECTED;
    try {
        m_tasks[key].push_back(created);
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    if (m_running.load()) {
        hr = created->SetRuntime(this);
        if (SUCCEEDED(hr))
            hr = created->SetRate(rateMs);
        if (SUCCEEDED(hr))
            hr = created->SetName(key.c_str());
        if (SUCCEEDED(hr))
            hr = created->Start();
        if (FAILED(hr)) {
            auto& list = m_tasks[key];
            list.remove(created);
            if (list.empty())
                m_tasks.erase(key);
            lock.Unlock();
            created->SetRuntime(nullptr);
            return hr;
        }
    }
    return created.CopyTo(task);
}

HRESULT COPCRuntime::ReleasePeriodicTask(LPCWSTR name, IOPCPeriodicTask* task)
{
    zrl::ComPtr<IOPCPeriodicTask> released;
    {
        zrl::CriticalSectionLock lock(m_cs);
        auto named = m_tasks.find(TextOf(name));
        if (task == nullptr || named == m_tasks.end())
            return E_INVALIDARG;
        auto& list = named->second;
        auto it = std::find_if(list.begin(), list.end(), [task](const auto& t) { return t.Get() == task; });
        if (it == list.end())
            return E_INVALIDARG;
        released = std::move(*it);
        list.erase(it);
        if (list.empty())
            m_tasks.erase(named);
    }
    return S_OK;
}

HRESULT COPCRuntime::JoinPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCItemNode* node, DWORD key,
                                      IOPCPeriodicTask** task)
{
    if (task == nullptr)
        return E_POINTER;
    *task = nullptr;
    // A task that stops between being handed out and AddPair refuses the pair and has left
    // the named tasks (or soon will): ask again.
    constexpr int kAttempts = 8;
    HRESULT hr = kPeriodicTaskStopped;
    for (int attempt = 0; attempt < kAttempts && hr == kPeriodicTaskStopped; ++attempt) {
        zrl::ComPtr<IOPCPeriodicTask> candidate;
        hr = GetPeriodicTask(name, rateMs, &candidate);
        if (FAILED(hr))
            return hr;
        hr = candidate->AddPair(node, key);
        if (SUCCEEDED(hr))
            *task = candidate.Detach();
    }
    return hr;
}

// ---- Rate clients and the poll task ---------------------------------------------------------

HRESULT COPCRuntime::ReschedulePoll()
{
    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerFirst);
    if (scheduler == nullptr)
        return E_FAIL;
    if (m_pollTaskId != 0) {
        scheduler->Reschedule(m_pollTaskId, kZeroFileTime, m_pollRate);
        return S_OK;
    }
    DWORD id = 0;
    if (!scheduler->Schedule(&PollCallback, static_cast<IOPCRuntime*>(this), kZeroFileTime,
                             m_pollRate, &id, GetUnknown()))
        return E_FAIL;
    m_pollTaskId = id;
    return S_OK;
}

DWORD COPCRuntime::GetPollRate() const
{
    zrl::CriticalSectionLock pollLock(m_pollCs);
    return m_pollRate;
}

HRESULT COPCRuntime::AddRateClient(IOPCItemNode* item, DWORD rateMs)
{
    if (item == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock rateLock(m_rateCs);
    try {
        m_rateClients[item] = rateMs;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    zrl::CriticalSectionLock pollLock(m_pollCs);
    if (rateMs < m_pollRate || m_pollTaskId == 0) {
        m_pollRate = std::min(rateMs, m_pollRate);
        ReschedulePoll();
    }
    return S_OK;
}

HRESULT COPCRuntime::SetClientRate(IOPCItemNode* item, DWORD rateMs)
{
    zrl::CriticalSectionLock rateLock(m_rateCs);
    auto it = m_rateClients.find(item);
    if (it == m_rateClients.end())
        return E_INVALIDARG;
    const DWORD old = std::exchange(it->second, rateMs);
    zrl::CriticalSectionLock pollLock(m_pollCs);
    DWORD pollRate = m_pollRate;
    if (rateMs < pollRate)
        pollRate = rateMs;
    if (old == m_pollRate) {
        pollRate = kNoPollRate;
        for (const auto& client : m_rateClients)
            pollRate = std::min(pollRate, client.second);
    }
    if (pollRate != m_pollRate) {
        m_pollRate = pollRate;
        ReschedulePoll();
    }
    return S_OK;
}

HRESULT COPCRuntime::RemoveRateClient(IOPCItemNode* item)
{
    zrl::CriticalSectionLock rateLock(m_rateCs);
    auto it = m_rateClients.find(item);
    if (it == m_rateClients.end())
        return E_INVALIDARG;
    const DWORD old = it->second;
    m_rateClients.erase(it);
    zrl::CriticalSectionLock pollLock(m_pollCs);
    if (m_rateClients.empty()) {
        m_pollRate = kNoPollRate;
        ReschedulePoll();
    } else if (old == m_pollRate) {
        DWORD pollRate = kNoPollRate;
        for (const auto& client : m_rateClients)
            pollRate = std::min(pollRate, client.second);
        if (pollRate != m_pollRate) {
            m_pollRate = pollRate;
            ReschedulePoll();
        }
    }
    return S_OK;
}

HRESULT COPCRuntime::OnPollTimer()
{
    return S_OK;
}

// ---- AE events ------------------------------------------------------------------------------

HRESULT COPCRuntime::NewEvent(DWORD categoryId, DWORD expectedKind,
                              zrl::ComPtr<IOPCEventRaiser>& raiser,
                              zrl::ComPtr<IOPCEventCategoryInfo>& category,
                              zrl::ComPtr<IOPCRaisedEvent>& event)
{
    zrl::ComPtr<IOPCServerComponent> component;
    {
        zrl::CriticalSectionLock lock(m_cs);
        component = m_component;
    }
    if (!component)
        return E_UNEXPECTED;
    zrl::ComPtr<IOPCComponent> ae;
    HRESULT hr = component->GetSubComponent(kUserKindAE, &ae);
    if (FAILED(hr))
        return hr;
    if (!ae)
        return E_FAIL;
    hr = ae.As(raiser);
    if (FAILED(hr))
        return E_NOINTERFACE;
    hr = raiser->GetEventCategory(categoryId, &category);
    if (FAILED(hr))
        return hr;
    if (!category)
        return E_FAIL;
    DWORD kind = 0;
    hr = category->GetEventKind(&kind);
    if (FAILED(hr))
        return hr;
    if (kind != kEventKindSimple && kind != kEventKindTracking && kind != kEventKindCondition)
        return E_INVALIDARG;
    if (kind != expectedKind)
        return E_INVALIDARG;
    hr = raiser->CreateEventNotification(kind, &event);
    if (FAILED(hr))
        return hr;
    return event ? S_OK : E_FAIL;
}

HRESULT COPCRuntime::FillEvent(IOPCRaisedEvent* event, IOPCEventCategoryInfo* category,
                               LPCWSTR source, LPCWSTR secondText, const FILETIME& time,
                               LPCWSTR message, DWORD severity)
{
    HRESULT hr = event->SetSource(source);
    if (SUCCEEDED(hr))
        hr = event->SetSecondText(secondText);
    if (SUCCEEDED(hr))
        hr = event->SetTime(time);
    if (SUCCEEDED(hr))
        hr = event->SetMessage(message);
    if (SUCCEEDED(hr))
        hr = event->SetCategory(category);
    if (SUCCEEDED(hr))
        hr = event->SetSeverity(severity);
    return hr;
}

HRESULT COPCRuntime::AddAttributes(IOPCRaisedEvent* event, DWORD count, const DWORD* ids,
                                   const VARIANT* values)
{
    if (count != 0 && (ids == nullptr || values == nullptr))
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        const HRESULT hr = event->AddAttribute(ids[i], &values[i]);
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

HRESULT COPCRuntime::RaiseSimpleEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time,
                                      LPCWSTR message, DWORD categoryId, DWORD severity,
                                      DWORD attributeCount, const DWORD* attributeIds,
                                      const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindSimple, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

HRESULT COPCRuntime::RaiseTrackingEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time,
                                        LPCWSTR message, DWORD categoryId, DWORD severity,
                                        LPCWSTR actorID, DWORD attributeCount,
                                        const DWORD* attributeIds, const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindTracking, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    if (SUCCEEDED(hr))
        hr = event->SetActorID(actorID);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

HRESULT COPCRuntime::RaiseConditionEvent(LPCWSTR source, LPCWSTR secondText, const FILETIME& time,
                                         LPCWSTR message, DWORD categoryId, DWORD severity,
                                         LPCWSTR c1, LPCWSTR c2, LPCWSTR c3, WORD c4, WORD c5,
                                         WORD c6, DWORD c7, const FILETIME& c8, DWORD c9,
                                         DWORD attributeCount, const DWORD* attributeIds,
                                         const VARIANT* attributeValues)
{
    zrl::ComPtr<IOPCEventRaiser> raiser;
    zrl::ComPtr<IOPCEventCategoryInfo> category;
    zrl::ComPtr<IOPCRaisedEvent> event;
    HRESULT hr = NewEvent(categoryId, kEventKindCondition, raiser, category, event);
    if (SUCCEEDED(hr))
        hr = FillEvent(event.Get(), category.Get(), source, secondText, time, message, severity);
    zrl::ComPtr<IOPCConditionEventFields> fields;
    if (SUCCEEDED(hr))
        hr = event.As(fields);
    // From the last setter to the first.
    if (SUCCEEDED(hr))
        hr = fields->SetField1(c1);
    if (SUCCEEDED(hr))
        hr = fields->SetField9(c9);
    if (SUCCEEDED(hr))
        hr = fields->SetField8(c8);
    if (SUCCEEDED(hr))
        hr = fields->SetField7(c7);
    if (SUCCEEDED(hr))
        hr = fields->SetField6(c6);
    if (SUCCEEDED(hr))
        hr = fields->SetField5(c5);
    if (SUCCEEDED(hr))
        hr = fields->SetField4(c4);
    if (SUCCEEDED(hr))
        hr = fields->SetField3(c3);
    if (SUCCEEDED(hr))
        hr = fields->SetField2(c2);
    if (SUCCEEDED(hr))
        hr = AddAttributes(event.Get(), attributeCount, attributeIds, attributeValues);
    return FAILED(hr) ? hr : raiser->FireEvent(event.Get());
}

HRESULT COPCRuntime::RaiseEvent(DWORD kind, const OPCRUNTIMEEVENTARGS* args)
{
    if (args == nullptr)
        return E_INVALIDARG;
    const OPCRUNTIMEEVENTARGS& a = *args;
    switch (kind) {
    case kEventKindSimple:
        return RaiseSimpleEvent(a.source, a.secondText, a.time, a.message, a.categoryId, a.severity,
                                a.attributeCount, a.attributeIds, a.attributeValues);
    case kEventKindTracking:
        return RaiseTrackingEvent(a.source, a.secondText, a.time, a.message, a.categoryId,
                                  a.severity, a.actorID, a.attributeCount, a.attributeIds,
                                  a.attributeValues);
    case kEventKindCondition:
        return RaiseConditionEvent(a.source, a.secondText, a.time, a.message, a.categoryId,
                                   a.severity, a.condition1, a.condition2, a.condition3,
                                   a.condition4, a.condition5, a.condition6, a.condition7,
                                   a.condition8, a.condition9, a.attributeCount, a.attributeIds,
                                   a.attributeValues);
    default:
        return E_INVALIDARG;
    }
}
