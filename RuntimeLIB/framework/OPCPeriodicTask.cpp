/*
 * Reads a changing set of node and key pairs on a timer. Pair changes are queued under the pending
 * lock; a tick merges them into the item set, passes the set to the read operation if it changed,
 * then performs the read inside a poll scope that calls its subscribers back when it ends. Start
 * needs the runtime first, because it obtains the operation from it. Stop, which a tick also calls
 * when its merge leaves the set empty, moves all references out under both locks and releases them
 * afterwards.
 */
#include "RuntimeLIB/framework/OPCPeriodicTask.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"
#include "platform/com/alloc.h"

#include <new>

namespace {

// Serial of the latest poll. The first scope gets 1, which leaves 0 free to mean that no poll is
// open.
std::atomic<std::uint64_t> g_lastPoll{0};
// Innermost open scope of this thread; m_outer links it to the one it was opened inside.
thread_local COPCPollScope* t_poll = nullptr;

} // namespace

// ---- Poll scope -----------------------------------------------------------------------------

COPCPollScope::COPCPollScope() noexcept : m_serial(g_lastPoll.fetch_add(1) + 1), m_outer(t_poll)
{
    t_poll = this;
}

COPCPollScope::~COPCPollScope()
{
    t_poll = m_outer;
    // A subscriber told here may join no poll of this thread any more: it is closed.
    for (Entry& entry : m_joined)
        entry.callback(entry.subscriber.Get());
}

std::uint64_t COPCPollScope::Current() noexcept
{
    return t_poll != nullptr ? t_poll->m_serial : 0;
}

bool COPCPollScope::Join(IUnknown* subscriber, Callback callback) noexcept
{
    COPCPollScope* scope = t_poll;
    if (scope == nullptr || subscriber == nullptr || callback == nullptr)
        return false;
    // The function is noexcept, so a failed growth of the list has to become false here instead of
    // ending the process.
    try {
        scope->m_joined.push_back(Entry{zrl::ComPtr<IUnknown>(subscriber), callback});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// ---- Periodic task --------------------------------------------------------------------------

COPCPeriodicTask::COPCPeriodicTask() = default;

COPCPeriodicTask::~COPCPeriodicTask()
{
    // Reached with an operation when a started task dies without Stop, which would have moved
    // m_operation out.
    if (m_operation)
        m_operation->SetRuntime(nullptr);
}

HRESULT COPCPeriodicTask::SetRuntime(IOPCRuntime* runtime)
{
    // Declared before the lock, so the old runtime is released after it; a final release could
    // otherwise run foreign code under m_objectCs.
    zrl::ComPtr<IOPCRuntime> old;
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        old = std::move(m_runtime);
        m_runtime = runtime;
    }
    return S_OK;
}

// Leaves a scheduled timer alone: ScheduleTimer passes the rate by value, so a new rate counts
// from the next scheduling.
HRESULT COPCPeriodicTask::SetRate(DWORD rateMs)
{
    zrl::CriticalSectionLock lock(m_objectCs);
    m_rate = rateMs;
    return S_OK;
}

HRESULT COPCPeriodicTask::GetRate(DWORD* rateMs)
{
    if (rateMs == nullptr)
        return E_POINTER;
    zrl::CriticalSectionLock lock(m_objectCs);
    *rateMs = m_rate;
    return S_OK;
}

HRESULT COPCPeriodicTask::SetName(LPCWSTR name)
{
    zrl::CriticalSectionLock lock(m_objectCs);
    m_name = name != nullptr ? std::u16string(name) : std::u16string();
    return S_OK;
}

HRESULT COPCPeriodicTask::Start()
{
    zrl::ComPtr<IOPCRuntime> runtime;
    std::u16string name;
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        runtime = m_runtime;
        name = m_name;
    }
    if (!runtime)
        return E_UNEXPECTED;

    zrl::ComPtr<IOPCReadOperation> operation;
    HRESULT hr = runtime->NewReader(&operation);
    if (SUCCEEDED(hr) && !operation)
        hr = E_UNEXPECTED;
    if (SUCCEEDED(hr))
        hr = operation->SetRuntime(runtime.Get());
    if (SUCCEEDED(hr))
        hr = operation->SetName(name.c_str());
    if (FAILED(hr)) {
        if (operation)
            operation->SetRuntime(nullptr);
        return hr;
    }
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        // Stored before the timer can fire: a tick without an operation would merge the queued
        // pairs and then return without passing them on.
        m_operation = operation;
    }
    if (!ScheduleTimer()) {
        {
            zrl::CriticalSectionLock lock(m_objectCs);
            // The local reference keeps the operation alive past this point, so its SetRuntime
            // call can run outside the lock.
            m_operation.Release();
        }
        operation->SetRuntime(nullptr);
        return E_FAIL;
    }
    return S_OK;
}

void COPCPeriodicTask::TimerCallback(void* context)
{
    // The context must be cast back to the very pointer type it was scheduled with, since the
    // interface base may lie at another address than the object.
    static_cast<IOPCPeriodicTask*>(context)->OnTimer();
}

bool COPCPeriodicTask::ScheduleTimer()
{
    IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerSecond);
    DWORD rate = 0;
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        rate = m_rate;
    }
    DWORD id = 0;
    const bool scheduled =
        scheduler != nullptr && scheduler->Schedule(&TimerCallback, static_cast<IOPCPeriodicTask*>(this), kZeroFileTime,
                                                    rate, &id, static_cast<IOPCPeriodicTask*>(this));
    zrl::CriticalSectionLock lock(m_objectCs);
    // Id 0 stands for no timer, which CancelTimer takes as nothing to cancel.
    m_timerId = scheduled ? id : 0;
    m_started = scheduled;
    return scheduled;
}

void COPCPeriodicTask::CancelTimer()
{
    DWORD id = 0;
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        // Swapping the id for 0 under the lock lets one of several concurrent callers do the
        // cancelling.
        id = std::exchange(m_timerId, 0);
    }
    if (id != 0) {
        if (IOPCTaskScheduler* scheduler = GetRuntimeScheduler(kRuntimeSchedulerSecond))
            scheduler->Cancel(id, false);
    }
}

HRESULT COPCPeriodicTask::Stop()
{
    CancelTimer();

    zrl::ComPtr<IOPCReadOperation> operation;
    zrl::ComPtr<IOPCRuntime> runtime;
    std::u16string name;
    // The pairs hold the nodes, whose poll-task references hold this task: drop them outside
    // the locks so that a node's destruction cannot come back into them.
    PairMap items, added, removed;
    {
        zrl::CriticalSectionLock objectLock(m_objectCs);
        zrl::CriticalSectionLock pendingLock(m_pendingCs);
        // There is no early return when this is already set: a tick that empties the set marks the
        // stop before it calls here, and the references still have to be moved out.
        m_stopped = true;
        operation = std::move(m_operation);
        runtime = std::move(m_runtime);
        name = m_name;
        items.swap(m_items);
        added.swap(m_pendingAdd);
        removed.swap(m_pendingRemove);
    }
    if (operation)
        operation->SetRuntime(nullptr);
    if (runtime)
        runtime->ReleasePeriodicTask(name.c_str(), this);
    return S_OK;
}

HRESULT COPCPeriodicTask::GetPairCount(DWORD* count)
{
    if (count == nullptr)
        return E_POINTER;
    // Counts the merged set alone: with 3 pairs in it and 2 more queued the result is 3 until a
    // tick merges them. The count is written for S_FALSE too.
    zrl::CriticalSectionLock objectLock(m_objectCs);
    *count = static_cast<DWORD>(m_items.size());
    zrl::CriticalSectionLock pendingLock(m_pendingCs);
    return m_started && !m_stopped ? S_OK : S_FALSE;
}

// Erases one entry at most, because a pair that was added twice needs two removals.
bool COPCPeriodicTask::ErasePair(PairMap& map, IOPCItemNode* node, DWORD key)
{
    auto [first, last] = map.equal_range(node);
    for (auto it = first; it != last; ++it) {
        if (it->second.key == key) {
            map.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t COPCPeriodicTask::CountPair(const PairMap& map, IOPCItemNode* node, DWORD key)
{
    std::size_t n = 0;
    auto [first, last] = map.equal_range(node);
    for (auto it = first; it != last; ++it)
        n += it->second.key == key ? 1 : 0;
    return n;
}

// A queued change and its opposite cancel each other, so the pair ends as it stood before both.
HRESULT COPCPeriodicTask::AddPair(IOPCItemNode* node, DWORD key)
{
    if (node == nullptr)
        return E_INVALIDARG;
    // Keeps the node alive while ErasePair drops the queued entry's reference, so that drop cannot
    // destroy the node under the lock.
    zrl::ComPtr<IOPCItemNode> hold(node);
    zrl::CriticalSectionLock lock(m_pendingCs);
    // Tested under the lock that guards the mark, so no pair can enter a queue that Stop has
    // already emptied.
    if (m_stopped)
        return kPeriodicTaskStopped;
    if (ErasePair(m_pendingRemove, node, key))
        return S_OK;
    m_pendingAdd.emplace(node, Pair{std::move(hold), key});
    return S_OK;
}

HRESULT COPCPeriodicTask::RemovePair(IOPCItemNode* node, DWORD key)
{
    if (node == nullptr)
        return E_INVALIDARG;
    zrl::ComPtr<IOPCItemNode> hold(node);
    zrl::ComPtr<IOPCItemNode> cancelled; // released after the lock
    zrl::CriticalSectionLock lock(m_pendingCs);
    if (m_stopped)
        return S_OK;
    auto [first, last] = m_pendingAdd.equal_range(node);
    for (auto it = first; it != last; ++it) {
        if (it->second.key == key) {
            cancelled = std::move(it->second.node);
            m_pendingAdd.erase(it);
            return S_OK;
        }
    }
    // Not checked against the item set: a removal that matches nothing there is simply discarded
    // by the tick.
    m_pendingRemove.emplace(node, Pair{std::move(hold), key});
    return S_OK;
}

HRESULT COPCPeriodicTask::RemoveNode(IOPCItemNode* node)
{
    if (node == nullptr)
        return E_INVALIDARG;
    // Declared before the locks, so the references of the extracted entries are released after
    // both.
    PairMap dropped;
    zrl::CriticalSectionLock objectLock(m_objectCs);
    zrl::CriticalSectionLock pendingLock(m_pendingCs);
    if (m_stopped)
        return S_OK;
    auto [addFirst, addLast] = m_pendingAdd.equal_range(node);
    for (auto it = addFirst; it != addLast;) {
        auto next = std::next(it);
        dropped.insert(m_pendingAdd.extract(it));
        it = next;
    }
    // Queue as many removals per key as the set holds, counting those already queued.
    auto [first, last] = m_items.equal_range(node);
    // With (A, 5) twice in the set and one removal queued, the first pass finds 1 < 2 and queues
    // another; the second finds 2 < 2 false and adds none.
    for (auto it = first; it != last; ++it) {
        const DWORD key = it->second.key;
        const std::size_t inSet = CountPair(m_items, node, key);
        if (CountPair(m_pendingRemove, node, key) < inSet)
            m_pendingRemove.emplace(node, Pair{it->second.node, key});
    }
    return S_OK;
}

// Makes the next merging tick hand the set to the operation again even when no pair was added or
// removed.
HRESULT COPCPeriodicTask::MarkChanged()
{
    m_changed.store(true, std::memory_order_release);
    return S_OK;
}

HRESULT COPCPeriodicTask::OnTimer()
{
    // Holds the task through the tick, during which Stop can drop the other references to it.
    zrl::ComPtr<IOPCPeriodicTask> self(this);

    zrl::ComPtr<IOPCRuntime> runtime;
    {
        zrl::CriticalSectionLock lock(m_objectCs);
        runtime = m_runtime;
    }
    if (!runtime)
        return S_FALSE;
    const HRESULT gate = runtime->WaitGate();
    if (FAILED(gate))
        return gate;

    if (m_ticking.exchange(true, std::memory_order_acq_rel))
        return S_FALSE;
    struct TickEnd
    {
        std::atomic<bool>& flag;
        ~TickEnd() { flag.store(false, std::memory_order_release); }
    } tickEnd{m_ticking};

    bool stopNow = false;
    bool changed = false;
    zrl::ComPtr<IOPCReadOperation> operation;
    std::vector<zrl::ComPtr<IOPCItemNode>> nodes;
    std::vector<DWORD> keys;
    bool arraysMade = false;
    PairMap applied; // removed entries, released after the locks
    {
        zrl::CriticalSectionLock objectLock(m_objectCs);
        zrl::CriticalSectionLock pendingLock(m_pendingCs);
        if (m_stopped)
            return S_OK;
        // An empty set with nothing queued just waits, so a task started before its first AddPair
        // does not stop itself.
        if (m_pendingAdd.empty() && m_pendingRemove.empty()) {
            if (!m_started || m_items.empty())
                return S_OK;
        } else {
            for (auto& [node, pair] : m_pendingRemove) {
                auto [first, last] = m_items.equal_range(node);
                for (auto it = first; it != last; ++it) {
                    if (it->second.key == pair.key) {
                        // Moves the entry over without releasing its node under the locks. The
                        // break is required: one removal takes one entry, and the iterator no
                        // longer belongs to m_items.
                        applied.insert(m_items.extract(it));
                        break;
                    }
                }
            }
            for (auto& [node, pair] : m_pendingAdd)
                m_items.emplace(node, std::move(pair));
            applied.merge(m_pendingRemove);
            m_pendingRemove.clear();
            m_pendingAdd.clear(); // moved from: holds no references
            if (m_items.empty()) {
                // Decided under the pending lock: a later AddPair sees the stop and goes elsewhere.
                m_stopped = true;
                stopNow = true;
            } else {
                changed = true;
            }
        }
        if (!stopNow) {
            // Taken even if the pairs changed as well, so one hand-over serves both reasons.
            if (m_changed.exchange(false, std::memory_order_acq_rel))
                changed = true;
            if (changed && zrl::AllocationAllowed()) {
                try {
                    nodes.reserve(m_items.size());
                    keys.reserve(m_items.size());
                    for (const auto& [node, pair] : m_items) {
                        nodes.push_back(pair.node);
                        keys.push_back(pair.key);
                    }
                    arraysMade = true;
                } catch (const std::bad_alloc&) {
                    nodes.clear();
                    keys.clear();
                }
            }
            operation = m_operation;
        }
    }

    if (stopNow) {
        // Outside the task's locks: Stop goes back to the runtime.
        Stop();
        return S_OK;
    }
    if (!operation)
        return S_FALSE;
    if (changed) {
        if (arraysMade) {
            std::vector<IOPCItemNode*> raw;
            raw.reserve(nodes.size());
            for (const auto& node : nodes)
                raw.push_back(node.Get());
            operation->SetItemsDirect(static_cast<DWORD>(raw.size()), raw.data(), keys.data());
        } else {
            CountOutOfMemory(E_OUTOFMEMORY);
        }
    }
    // Whoever the results reach is told after the last of them, outside the task's locks.
    COPCPollScope poll;
    // The poll scope is destroyed before tickEnd, so subscribers are called while m_ticking is
    // still set and a tick arriving meanwhile is dropped.
    operation->PerformAll();
    return S_OK;
}
