/*
 * Keeps the runtime's map from item ID to item node and counts how many users each node has.
 * AcquireItemEx finds or creates a node and raises its usage; ReleaseItemEx lowers it, and a node
 * that reaches zero either leaves the map at once or stays dormant until it is acquired again or
 * ScanDormantItems collects it. RemoveItem only marks a node: lookups then pass it over while its
 * present users keep it. m_cs guards the map and m_dormantCount, and nested calls take it again,
 * so it has to be re-entrant. Nodes are created, announced and tested for statistics outside that
 * lock.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/comtime.h"
#include "platform/com/taskmem.h"

#include <algorithm>
#include <new>

namespace {

// FILETIME counts in units of 100 ns, so one millisecond is 10,000 ticks.
constexpr ULONGLONG kTicksPerMs = 10'000;

std::u16string TextOf(LPCWSTR text)
{
    // Building a std::u16string from a null pointer is undefined, so null is turned into the empty
    // string here.
    return text != nullptr ? std::u16string(text) : std::u16string();
}

bool IsNodeRemoved(IOPCItemNode* node) noexcept
{
    // A node that fails to answer counts as not removed, so lookups still hand it out.
    BOOL removed = FALSE;
    return SUCCEEDED(node->IsRemoved(&removed)) && removed;
}

LONG UsageOf(IOPCItemNode* node) noexcept
{
    // Adding 0 leaves the usage as it is and just reads it back. A failed call reads as 0, which
    // ScanDormantItems takes to mean unused.
    LONG count = 0;
    return SUCCEEDED(node->AddUsage(0, &count)) ? count : 0;
}

} // namespace

// Called without the runtime lock: the namespace makes the node under the address-space lock.
HRESULT COPCRuntime::CreateItemNode(LPCWSTR accessPath, LPCWSTR itemID, IOPCItemNode** item)
{
    if (item == nullptr)
        return E_POINTER;
    *item = nullptr;
    const OPCRUNTIMENAMESPACEHOOKS* hooks = GetRuntimeNameSpaceHooks();
    zrl::ComPtr<IOPCConfiguration> store;
    {
        // The local reference keeps the configuration alive through the hook call below, even if
        // m_store is replaced once the lock is gone.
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
    // A hook may report success and still deliver nothing; without this test the QueryInterface
    // call would go through a null pointer.
    if (!node)
        return E_FAIL;
    // The caller's reference comes from QueryInterface; the local one is dropped on return.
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

// ---- Item map -------------------------------------------------------------------------------

HRESULT COPCRuntime::FindLiveNode(const std::u16string& itemID, zrl::ComPtr<IOPCItemNode>& node)
{
    // Callers such as AcquireItemEx already hold m_cs here; taking it again makes the function
    // usable without it too.
    zrl::CriticalSectionLock lock(m_cs);
    // One ID can have several entries: nodes marked removed but still in use, next to the live
    // node that replaced them. The first one not marked is the answer.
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
    // A miss returns S_FALSE with a null item, so callers must compare with S_OK; SUCCEEDED would
    // let the null through. The ID is matched as given, without the namespace resolution that
    // AcquireItemEx does, so it has to be the ID the node is stored under.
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
    // The access path matters only when a node has to be created. A live node found under the ID
    // is returned whatever path the caller names.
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
            zrl::TaskMemPtr<WCHAR> canonical;
            DWORD propertyID = 0;
            const HRESULT resolved = hooks->resolveItemID(store.Get(), id.c_str(), canonical.put(), &propertyID);
            // Only running out of memory ends the call. Any other failure to resolve goes on with
            // the caller's own text.
            if (resolved == E_OUTOFMEMORY)
                return resolved;
            try {
                // A property or an unknown ID keeps its text: making its node reports the error.
                if (SUCCEEDED(resolved) && canonical && propertyID == 0)
                    id = canonical.get();
            } catch (const std::bad_alloc&) {
                return CountOutOfMemory(E_OUTOFMEMORY);
            }
        }
    }

    zrl::ComPtr<IOPCItemNode> node;
    zrl::ComPtr<IOPCItemNode> spare; // made meanwhile by another caller's race; dropped unlocked
    bool inserted = false;
    LONG usage = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // A hit leaves a reference in node and skips creation, so the tag limit below never blocks
        // an item that already has a live node, dormant or not.
        if (FindLiveNode(id, node) == S_FALSE) {
            // Only nodes in use count towards the limit. With maxTags 100, 120 entries of which 30
            // are dormant make 90, so another node may be created; with 20 dormant the call fails.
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
            zrl::TaskMemPtr<WCHAR> createdID;
            if (SUCCEEDED(created->GetItemID(createdID.put())) && createdID) {
                try {
                    id = createdID.get();
                } catch (const std::bad_alloc&) {
                    return CountOutOfMemory(E_OUTOFMEMORY);
                }
            }
            lock.Lock();
            // The map was open to other threads during creation, so both the lookup and the limit
            // are checked again, this time under the final ID.
            if (FindLiveNode(id, node) == S_FALSE) {
                if (m_items.size() - m_dormantCount >= m_settings.maxTags) {
                    // Returning destroys created, which may release the node for good; unlocking
                    // first keeps that work outside m_cs.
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
                // created goes out of scope while the lock is still held. spare was declared
                // before the locked block, so it lets go of the surplus node after the unlock.
                spare = std::move(created);
            }
        }
        // Raised under the same lock as the insertion: ScanDormantItems would otherwise find a new
        // node with usage 0 and could collect it.
        node->AddUsage(1, &usage);
        // A node already in the map that goes from 0 to 1 was dormant until now and leaves that
        // count. A new node was never in it. The test for zero keeps the unsigned counter from
        // wrapping.
        if (!inserted && usage == 1 && m_dormantCount > 0)
            --m_dormantCount;
    }
    // Callbacks run after the unlock, OnInserted before activation. A second user, who brings
    // usage to 2, triggers neither.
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
    zrl::TaskMemPtr<WCHAR> rawID;
    const HRESULT hr = item->GetItemID(rawID.put());
    if (FAILED(hr))
        return hr;
    const std::u16string id = rawID ? std::u16string(rawID.get()) : std::u16string();

    // Once the lock is gone, another thread may collect the node and drop the map's reference;
    // this one keeps it valid for the calls that follow.
    zrl::ComPtr<IOPCItemNode> hold(item);
    std::vector<RemovedEntry> removed;
    LONG usage = 0;
    {
        zrl::CriticalSectionLock lock(m_cs);
        auto [first, last] = m_items.equal_range(id);
        // The ID alone is not enough, as a removed node and its replacement can share it. The
        // pointer picks the entry being released.
        auto entry = std::find_if(first, last, [item](const auto& e) { return e.second.Get() == item; });
        if (entry == last)
            return E_FAIL;
        item->AddUsage(-1, &usage);
        if (usage == 0) {
            // Keeping a node makes sense only if its dormant time is at least one collection
            // interval. With a rate of 1000 ms, a dormant time of 500 drops the node now, while
            // 5000 leaves it in the map as dormant.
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
    // Runs without m_cs, after the entries have left the map. The list holds the references taken
    // from the map, so each node is still valid during its callback.
    for (auto& entry : removed)
        OnItemRemoved(entry.itemID.c_str(), entry.node.Get());
    removed.clear();
}

HRESULT COPCRuntime::ScanDormantItems()
{
    std::vector<RemovedEntry> removed;
    {
        zrl::CriticalSectionLock lock(m_cs);
        // Cheap way out: the full walk over the map is made only when at least one node is counted
        // as dormant.
        if (m_dormantCount == 0)
            return S_OK;
        const ULONGLONG now = zrl::FileTimeToUInt64(GetCurrentFileTime());
        for (auto it = m_items.begin(); it != m_items.end();) {
            IOPCItemNode* node = it->second.Get();
            bool collect = false;
            if (UsageOf(node) == 0) {
                // A node marked removed cannot be revived by a lookup, so its dormant time is not
                // waited for.
                if (IsNodeRemoved(node)) {
                    collect = true;
                } else {
                    FILETIME idleSince = kZeroFileTime;
                    DWORD dormantTime = 0;
                    node->GetIdleSince(&idleSince);
                    GetDormantTime(node, &dormantTime);
                    // The sum is done in 64 bits, as 32 would wrap above 429,496 ms. A dormant
                    // time of 2000 ms adds 20,000,000 ticks to the idle start, and the node is
                    // collected once that moment is reached.
                    collect = zrl::FileTimeToUInt64(idleSince) + ULONGLONG{dormantTime} * kTicksPerMs <= now;
                }
            }
            if (collect) {
                try {
                    removed.push_back(RemovedEntry{it->first, std::move(it->second)});
                } catch (const std::bad_alloc&) {
                    CountOutOfMemory(E_OUTOFMEMORY);
                    break;
                }
                // erase invalidates the current iterator, so the walk goes on from the one it
                // returns.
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
    // A missing ID gives E_INVALIDARG only if it sorts after every key. With keys A and C, asking
    // for D gives E_INVALIDARG, but B falls through to E_FAIL.
    if (m_items.lower_bound(id) == m_items.end())
        return E_INVALIDARG;
    auto [first, last] = m_items.equal_range(id);
    // Marking leaves the entry in the map, since its users still have to release it by ID. The
    // next AcquireItemEx for this ID then creates a fresh node beside it.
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
    // Called after the unlock; the reference in node keeps it alive even if it leaves the map
    // meanwhile.
    return node->Notify(value);
}

HRESULT COPCRuntime::UpdateItems(DWORD count, const OPCRUNTIMEITEMUPDATE* records)
{
    if (count == 0 || records == nullptr)
        return E_INVALIDARG;
    for (DWORD i = 0; i < count; ++i) {
        const OPCRUNTIMEITEMUPDATE& record = records[i];
        zrl::ComPtr<IOPCItemNode> node;
        // Records for unknown or removed items are skipped, and the call still returns S_OK.
        if (FindItem(record.accessPath, record.itemID, &node) != S_OK)
            continue;
        node->StoreWrittenValue(record.key, record.updateTime, record.timestamp, record.quality, &record.value,
                                record.result);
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
        // The one allocation here: the copies that follow fit the reserved space. If it fails the
        // snapshot is empty, and counts based on it read 0.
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
    // The snapshot's references keep nodes alive during the tests, but the total may already be
    // out of date when it is returned.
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
    // Nodes marked removed still count here while somebody uses them. Ten entries with three
    // dormant give 7.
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
    // Compared with S_OK because S_FALSE is a success code too and would pass SUCCEEDED.
    return CountItems([](IOPCItemNode* node) { return node->IsQualityGoodFor(0) == S_OK; }, count);
}

HRESULT COPCRuntime::GetBadItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return node->IsQualityBadFor(0) == S_OK; }, count);
}

HRESULT COPCRuntime::GetExpiredPrimaryItemCount(DWORD* count)
{
    // Counts expired nodes that have primary subscriptions only; one that also has a secondary
    // subscription is left out.
    return CountItems([](IOPCItemNode* node) { return HasPrimary(node) && !HasSecondary(node) && IsExpired(node); },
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
    return CountItems([](IOPCItemNode* node) { return HasPrimary(node) && !HasSecondary(node); }, count);
}

HRESULT COPCRuntime::GetSecondaryOnlyItemCount(DWORD* count)
{
    return CountItems([](IOPCItemNode* node) { return HasSecondary(node) && !HasPrimary(node); }, count);
}
