/*
 * Keeps the runtime state of one address-space leaf: who subscribes to it, the poll task that
 * serves those subscriptions, its last values and its links to namespace, conversion and
 * simulation signal. Subscribe, Unsubscribe and OnRateChanged change the subscriber table and then
 * have UpdatePollTask bring the task into line. Values arrive through UpdateValue, which tells the
 * sinks first and then fills the cache behind ReadValue and the expiry queries. Separate locks
 * guard subscribers, poll task, cache, usage and links; UpdatePollTask takes the task lock before
 * the subscriber lock. Namespace queries need Attach first.
 */
#include "RuntimeLIB/addressspace/OPCItemNode.h"

#include "RuntimeLIB/addressspace/OPCConversion.h"
#include "RuntimeLIB/addressspace/OPCSimulationSignal.h"
#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "RuntimeLIB/framework/OPCRecords.h"
#include "RuntimeLIB/framework/OPCStrings.h"
#include "RuntimeLIB/framework/OPCVariant.h"
#include "platform/com/alloc.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_da.h"
#include "platform/opc/opc_errors.h"
#include "platform/opc/opc_quality.h"

#include <algorithm>
#include <new>
#include <vector>

namespace {

// These counters are shared by all nodes of the process. Increments are atomic and take no lock;
// the mutex below is for the getters and ResetStatistics, so that a getter waits for a running
// reset to finish.
std::atomic<LONG> g_activations{0};
std::atomic<LONG> g_dormancies{0};
std::atomic<LONG> g_updates{0};
std::atomic<LONG> g_reads{0};
std::atomic<LONG> g_writes{0};
CRITICAL_SECTION g_statisticsMutex;

// Joins the two halves into one count of 100 ns units, so that times can be added and compared as
// integers. A high part of 1 with a low part of 0 gives 4294967296.
ULONGLONG Ticks(const FILETIME& time) noexcept
{
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsZero(const FILETIME& time) noexcept
{
    return time.dwLowDateTime == 0 && time.dwHighDateTime == 0;
}

// The numeric types that strictness 1 lets convert into one another in both directions. VT_BOOL,
// VT_BSTR and VT_DATE are not among them and depend on the widening table alone.
bool IsIntegerOrReal(VARTYPE vt) noexcept
{
    switch (vt) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
        return true;
    default:
        return false;
    }
}

// Table of the type changes that the stricter levels still accept. An array type passes only when
// both types are identical, because the string rule excludes arrays and the switch has no case for
// them.
bool IsLosslessWidening(VARTYPE from, VARTYPE to) noexcept
{
    if (from == to)
        return true;
    // Any scalar may be asked for as a string, including types that have no case below, such as
    // VT_R8 or VT_DATE.
    if (to == VT_BSTR && (from & VT_ARRAY) == 0)
        return true;
    auto in = [to](std::initializer_list<VARTYPE> list) {
        for (VARTYPE vt : list)
            if (vt == to)
                return true;
        return false;
    };
    switch (from) {
    case VT_I2:
        return in({VT_I4, VT_R4, VT_R8, VT_CY});
    // VT_R4 is left out on purpose of the rule: a float has 24 significant bits, so a 32-bit
    // integer such as 16777217 would be rounded. VT_I2 above always fits and therefore lists
    // VT_R4.
    case VT_I4:
        return in({VT_R8, VT_CY});
    case VT_R4:
        return in({VT_R8});
    case VT_CY:
        return in({VT_R8});
    case VT_BOOL:
        return in({VT_I1, VT_I2, VT_I4, VT_UI1, VT_UI2, VT_UI4, VT_R4, VT_R8});
    case VT_I1:
        return in({VT_I2, VT_I4, VT_R4, VT_R8, VT_CY});
    case VT_UI1:
        return in({VT_I2, VT_UI2, VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    case VT_UI2:
        return in({VT_I4, VT_UI4, VT_R4, VT_R8, VT_CY});
    case VT_UI4:
        return in({VT_R8, VT_CY});
    default:
        return false;
    }
}

} // namespace

// The destination is initialised, not cleared, so it must not own anything on entry or that
// content leaks. The copy cannot report failure to the caller directly: a failed one leaves a
// VT_ERROR variant that carries the HRESULT, for example E_OUTOFMEMORY, in scode.
VARIANT* CopyVariant(VARIANT* destination, const VARIANT* source) noexcept
{
    VariantInit(destination);
    const HRESULT hr = VariantCopy(destination, source);
    if (FAILED(hr)) {
        VariantInit(destination);
        destination->vt = VT_ERROR;
        destination->scode = hr;
    }
    return destination;
}

// ---- Construction ----------------------------------------------------------------------------

COPCItemNode::COPCItemNode() = default;

// The order matters. The node leaves its poll task first, so that the task drops its pairs while
// the members still exist, and the leaf handle goes back while the namespace reference is still
// held, since the namespace is what releases it.
COPCItemNode::~COPCItemNode()
{
    LeavePollTask();
    if (m_attached && m_nameSpace)
        m_nameSpace->ReleaseLeafHandle(m_leaf);
    m_attached = FALSE;
    m_nameSpace.Release();
    m_subscribers.clear();
    m_cache.clear();
    m_signal.Release();
    m_conversion.Release();
    delete m_extras.exchange(nullptr);
}

// Creates the rarely needed settings on first use without a lock. Two threads may both allocate;
// the exchange lets one pointer in, and the loser's object is destroyed by its unique_ptr. Null
// means out of memory, and callers report that themselves.
COPCItemNode::Extras* COPCItemNode::EnsureExtras() noexcept
{
    Extras* extras = m_extras.load(std::memory_order_acquire);
    if (extras != nullptr)
        return extras;
    auto made = std::unique_ptr<Extras>(new (std::nothrow) Extras);
    if (!made)
        return nullptr;
    // On failure the exchange writes the pointer that is already installed into extras, which is
    // what the last return hands out.
    if (m_extras.compare_exchange_strong(extras, made.get(), std::memory_order_acq_rel))
        return made.release();
    return extras; // another thread made them first
}

// ---- Subscriptions ---------------------------------------------------------------------------

HRESULT COPCItemNode::Subscribe(IOPCRateSource* source, DWORD key, IOPCItemSink* sink)
{
    if (source == nullptr || sink == nullptr)
        return E_INVALIDARG;
    // The rate source is another component: ask it before taking the subscriber lock.
    DWORD rate = kItemNoRate;
    DWORD primary = 0;
    DWORD secondary = 0;
    HRESULT hr = source->GetUpdateRate(&rate);
    if (FAILED(hr))
        return hr;
    if (FAILED(hr = source->GetPrimaryFlag(&primary)) || FAILED(hr = source->GetSecondaryFlag(&secondary)))
        return hr;

    // Transitions are noted under the lock and acted on after it, so the hooks and the poll task
    // are called without the subscriber lock.
    bool hadSubscriber = false;
    bool firstPrimary = false;
    bool firstSecondary = false;
    {
        zrl::CriticalSectionLock lock(m_subscriberCs);
        hadSubscriber = !m_subscribers.empty();
        BOOL newKey = FALSE;
        hr = AddSubscription(source, key, sink, rate, &newKey);
        if (FAILED(hr))
            return hr;
        // AddSubscription has just created this pair, so the lookup finds an existing entry. The
        // flags are counted per pair, which lets Unsubscribe undo what was counted here even if
        // the source answers differently by then.
        Subscription& subscription = m_subscribers[key].pairs[{source, sink}];
        if (primary != 0) {
            ++subscription.primary;
            firstPrimary = ++m_primary == 1;
        }
        if (secondary != 0) {
            ++subscription.secondary;
            firstSecondary = ++m_secondary == 1;
        }
    }
    if (firstPrimary)
        OnFirstPrimarySubscription();
    if (firstSecondary)
        OnFirstSecondarySubscription();

    // The subscription stays recorded when the task cannot be had; a later change retries.
    hr = UpdatePollTask();
    if (FAILED(hr))
        return hr;
    // S_OK tells the caller that this was the node's first subscriber, S_FALSE that there were
    // others before it.
    return hadSubscriber ? S_FALSE : S_OK;
}

// Needs the subscriber lock. One subscription is counted in three places: per source, per sink and
// per source and sink pair. Subscribing the same pair twice therefore gives counts of 2 and takes
// two removals to undo.
HRESULT COPCItemNode::AddSubscription(IOPCRateSource* source, DWORD key, IOPCItemSink* sink, DWORD rateMs, BOOL* newKey)
{
    *newKey = FALSE;
    try {
        auto [it, inserted] = m_subscribers.try_emplace(key);
        KeyEntry& entry = it->second;
        *newKey = inserted ? TRUE : FALSE;
        SourceEntry& sourceEntry = entry.sources[source];
        ++sourceEntry.pairs;
        sourceEntry.rate = rateMs;
        ++entry.sinks[sink];
        ++entry.pairs[{source, sink}].count;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    KeyEntry& entry = m_subscribers[key];
    // A rate is a period in milliseconds, so smaller means faster. A new source can only speed
    // things up here: with the key at 1000, a source at 500 lowers it to 500, and the node's poll
    // rate follows if it was above 500.
    if (rateMs < entry.rate) {
        entry.rate = rateMs;
        if (rateMs < m_pollRate)
            m_pollRate = rateMs;
    }
    return S_OK;
}

// Undoes one Subscribe of the same source, key and sink; an unknown combination gives E_INVALIDARG
// and changes nothing. S_OK means that no subscriber is left on the node, S_FALSE that some
// remain.
HRESULT COPCItemNode::Unsubscribe(IOPCRateSource* source, DWORD key, IOPCItemSink* sink)
{
    bool lastPrimary = false;
    bool lastSecondary = false;
    bool anyLeft = false;
    {
        zrl::CriticalSectionLock lock(m_subscriberCs);
        auto keyIt = m_subscribers.find(key);
        if (keyIt == m_subscribers.end())
            return E_INVALIDARG;
        auto pairIt = keyIt->second.pairs.find({source, sink});
        if (pairIt == keyIt->second.pairs.end())
            return E_INVALIDARG;
        // The flags counted are those the subscription was made with: the source may have
        // changed them since.
        Subscription& subscription = pairIt->second;
        // When a pair was added with differing flags, the unflagged subscriptions are taken to
        // leave first. With count 2 and primary 1, the first removal does not count as primary;
        // then count is 1 and primary 1, and the second one does.
        const bool wasPrimary = subscription.primary != 0 && subscription.primary >= subscription.count;
        const bool wasSecondary = subscription.secondary != 0 && subscription.secondary >= subscription.count;
        if (wasPrimary)
            --subscription.primary;
        if (wasSecondary)
            --subscription.secondary;
        // The two flags were saved above because this call may erase the pair, after which the
        // reference to the subscription is no longer valid.
        BOOL keyGone = FALSE;
        const HRESULT hr = RemoveSubscription(source, key, sink, &keyGone);
        if (FAILED(hr))
            return hr;
        anyLeft = !m_subscribers.empty();
        if (wasSecondary)
            lastSecondary = --m_secondary == 0;
        if (wasPrimary)
            lastPrimary = --m_primary == 0;
    }
    if (lastSecondary)
        OnLastSecondarySubscription();
    if (lastPrimary)
        OnLastPrimarySubscription();
    const HRESULT hr = UpdatePollTask();
    if (FAILED(hr))
        return hr;
    return anyLeft ? S_FALSE : S_OK;
}

// Needs the subscriber lock. Takes one count off the pair, the source and the sink, and erases
// whichever reaches zero. The key itself goes with its last sink.
HRESULT COPCItemNode::RemoveSubscription(IOPCRateSource* source, DWORD key, IOPCItemSink* sink, BOOL* keyGone)
{
    *keyGone = FALSE;
    auto keyIt = m_subscribers.find(key);
    if (keyIt == m_subscribers.end())
        return E_INVALIDARG;
    KeyEntry& entry = keyIt->second;
    auto pairIt = entry.pairs.find({source, sink});
    if (pairIt == entry.pairs.end())
        return E_INVALIDARG;
    if (--pairIt->second.count == 0)
        entry.pairs.erase(pairIt);
    // A source serving several sinks of the key stays until its last sink has gone.
    auto sourceIt = entry.sources.find(source);
    if (sourceIt != entry.sources.end() && --sourceIt->second.pairs == 0)
        entry.sources.erase(sourceIt);
    auto sinkIt = entry.sinks.find(sink);
    if (sinkIt != entry.sinks.end() && --sinkIt->second == 0)
        entry.sinks.erase(sinkIt);
    if (entry.sinks.empty()) {
        m_subscribers.erase(keyIt);
        *keyGone = TRUE;
    } else {
        // The source that left may have been the fastest, so the key's rate is rebuilt from those
        // remaining. With sources at 500 and 1000, losing the first moves the key to 1000.
        entry.rate = kItemNoRate;
        for (const auto& s : entry.sources)
            entry.rate = std::min(entry.rate, s.second.rate);
    }
    RecomputePollRate();
    return S_OK;
}

// Needs the subscriber lock. kItemNoRate is the starting value for the minimum, so it must not be
// smaller than a real rate; it is also the result when no key is left.
void COPCItemNode::RecomputePollRate()
{
    m_pollRate = kItemNoRate;
    for (const auto& entry : m_subscribers)
        m_pollRate = std::min(m_pollRate, entry.second.rate);
}

// Applies the new rate to every key that the source serves, then reconciles the poll task outside
// the subscriber lock. A failure to get a task is not reported here, and a source unknown to the
// node changes no rate.
HRESULT COPCItemNode::OnRateChanged(IOPCRateSource* source, DWORD rateMs)
{
    {
        zrl::CriticalSectionLock lock(m_subscriberCs);
        for (auto& [key, entry] : m_subscribers) {
            auto sourceIt = entry.sources.find(source);
            if (sourceIt == entry.sources.end())
                continue;
            sourceIt->second.rate = rateMs;
            if (rateMs < entry.rate) {
                entry.rate = rateMs;
                if (rateMs < m_pollRate)
                    m_pollRate = rateMs;
            } else {
                // A slower source does not raise the poll rate here; the next unsubscribe does.
                entry.rate = kItemNoRate;
                for (const auto& s : entry.sources)
                    entry.rate = std::min(entry.rate, s.second.rate);
            }
        }
    }
    UpdatePollTask();
    return S_OK;
}

DWORD COPCItemNode::GetPollRate() const
{
    zrl::CriticalSectionLock lock(m_subscriberCs);
    return m_pollRate;
}

// ---- The poll task ---------------------------------------------------------------------------

HRESULT COPCItemNode::UpdatePollTask()
{
    zrl::CriticalSectionLock taskLock(m_taskMutex);
    // Snapshot under the subscriber lock; the runtime and the task are called without it. The
    // task lock serialises the reconciliations, so the last change's run sees the last state.
    DWORD rate = kItemNoRate;
    KeySet keys;
    {
        zrl::CriticalSectionLock lock(m_subscriberCs);
        rate = m_pollRate;
        for (const auto& entry : m_subscribers)
            keys.insert(entry.first);
    }
    IOPCItemNode* self = this;
    // With no subscriber left, the node withdraws its pairs and drops its reference to the task,
    // so an idle node is not polled.
    if (keys.empty()) {
        if (m_pollTask) {
            for (DWORD key : m_taskKeys)
                m_pollTask->RemovePair(self, key);
        }
        m_taskKeys.clear();
        m_pollTask.Release();
        m_taskRate = kItemNoRate;
        return S_OK;
    }
    // The node moves to another task when its rate changes, taking all its keys along. Going from
    // 1000 to 500 leaves the old task here, and the loop at the end then joins one for 500 because
    // m_pollTask is empty.
    if (m_pollTask && rate != kItemNoRate && m_taskRate != rate) {
        m_pollTask->RemoveNode(self);
        m_pollTask.Release();
        m_taskKeys.clear();
        m_taskRate = kItemNoRate;
    }
    if (m_pollTask) {
        // Withdraws keys that no longer have subscribers. A key is erased from m_taskKeys after
        // the task has let it go, so a failed removal stays recorded and is tried again by the
        // next run.
        for (auto it = m_taskKeys.begin(); it != m_taskKeys.end();) {
            if (keys.count(*it) == 0) {
                const HRESULT hr = m_pollTask->RemovePair(self, *it);
                if (FAILED(hr))
                    return hr;
                it = m_taskKeys.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Subscribers without a rate do not need polling, so no task is requested for them.
    if (rate == kItemNoRate)
        return S_OK;
    // Adds what is missing. With keys 0 and 5 wanted and 0 already joined, only 5 is added. If
    // there is no task yet, JoinPollTask takes over with the full key set and records the result
    // itself.
    for (DWORD key : keys) {
        if (m_taskKeys.count(key) != 0)
            continue;
        HRESULT hr = S_OK;
        if (m_pollTask) {
            hr = m_pollTask->AddPair(self, key);
            if (hr == kPeriodicTaskStopped) {
                // The task stopped under us: start over with a task the runtime hands out.
                m_pollTask.Release();
                m_taskKeys.clear();
                return JoinPollTask(rate, keys);
            }
        } else {
            return JoinPollTask(rate, keys);
        }
        if (FAILED(hr))
            return hr;
        m_taskKeys.insert(key);
    }
    return S_OK;
}

// Withdraws the whole node in one call, whatever keys it has, and resets the bookkeeping so that a
// later UpdatePollTask would start from nothing.
void COPCItemNode::LeavePollTask()
{
    zrl::CriticalSectionLock taskLock(m_taskMutex);
    if (m_pollTask) {
        IOPCItemNode* self = this;
        m_pollTask->RemoveNode(self);
    }
    m_pollTask.Release();
    m_taskKeys.clear();
    m_taskRate = kItemNoRate;
}

// Needs the link made by SetLockPointer; without it the answer is E_UNEXPECTED. The name depends
// on the rate alone, so nodes with equal rates ask the runtime for the same task name.
HRESULT COPCItemNode::FindPollTask(DWORD rateMs, IOPCPeriodicTask** task)
{
    *task = nullptr;
    IOPCRuntime* runtime = Runtime();
    if (runtime == nullptr)
        return E_UNEXPECTED;
    return runtime->GetPeriodicTask(GetPeriodicTaskName(rateMs).c_str(), rateMs, task);
}

// A rate of 500 gives "$$Default@500". Widening char by char is enough because std::to_string
// yields plain digits here.
std::u16string COPCItemNode::GetPeriodicTaskName(DWORD rateMs)
{
    std::u16string name = u"$$Default@";
    for (char c : std::to_string(rateMs))
        name.push_back(static_cast<char16_t>(c));
    return name;
}

// Success with a null pointer means that the node has no task at present. The reference is added
// under the lock, before another thread can swap the task out, and the caller has to release it.
HRESULT COPCItemNode::GetPollTask(IOPCPeriodicTask** task)
{
    if (task == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock taskLock(m_taskMutex);
    *task = m_pollTask.Get();
    if (*task != nullptr)
        (*task)->AddRef();
    return S_OK;
}

// Puts a given task in place without adding any pair to it. The key set is emptied, so the next
// UpdatePollTask adds every key, or changes to another task if this one's rate differs from the
// poll rate. S_FALSE means that the task was already set.
HRESULT COPCItemNode::SetPollTask(IOPCPeriodicTask* task)
{
    zrl::CriticalSectionLock taskLock(m_taskMutex);
    if (m_pollTask.Get() == task)
        return S_FALSE;
    m_pollTask = task;
    m_taskKeys.clear();
    m_taskRate = kItemNoRate;
    if (task != nullptr)
        task->GetRate(&m_taskRate);
    return S_OK;
}

// Task lock held; the task's old pairs are already gone.
HRESULT COPCItemNode::JoinPollTask(DWORD rateMs, const KeySet& keys)
{
    IOPCItemNode* self = this;
    // A task that stops between being handed out and taking the pairs is given up.
    constexpr int kAttempts = 8;
    HRESULT hr = kPeriodicTaskStopped;
    // The loop goes round again only for kPeriodicTaskStopped; another failure from AddPair ends
    // it and is returned. The members are set once every key was accepted, so a failed attempt
    // leaves the node without a task.
    for (int attempt = 0; attempt < kAttempts && hr == kPeriodicTaskStopped; ++attempt) {
        zrl::ComPtr<IOPCPeriodicTask> task;
        hr = FindPollTask(rateMs, &task);
        if (FAILED(hr))
            return hr;
        if (!task)
            return E_UNEXPECTED;
        KeySet added;
        for (DWORD key : keys) {
            hr = task->AddPair(self, key);
            if (FAILED(hr))
                break;
            added.insert(key);
        }
        // A partly joined task would go on serving some keys unrecorded by the node, so the pairs
        // added in this attempt are withdrawn before the next one.
        if (FAILED(hr)) {
            if (!added.empty())
                task->RemoveNode(self);
            continue;
        }
        m_pollTask = std::move(task);
        m_taskRate = rateMs;
        m_taskKeys = std::move(added);
        return S_OK;
    }
    return hr;
}

// ---- Conversions -----------------------------------------------------------------------------

HRESULT COPCItemNode::ValidateRequestedType(DWORD key, VARTYPE requested)
{
    RefreshSettings();
    return CheckRequestedType(key, requested);
}

// Converts into a separate variant and replaces the value after success, so a failed conversion
// leaves the caller's value as it was. A request for VT_EMPTY means no preference and changes
// nothing. With exact set, a result of another type than the one asked for is answered with
// E_FAIL.
HRESULT COPCItemNode::ChangeTypeInPlace(VARIANT* value, VARTYPE requested, bool exact)
{
    if (value == nullptr)
        return E_INVALIDARG;
    if (requested == VT_EMPTY)
        return S_OK;
    zrl::UniqueVariant converted;
    const HRESULT hr = ChangeType(converted.get(), value, 0, requested);
    if (FAILED(hr))
        return hr;
    VariantClear(value);
    *value = converted.release();
    return exact && value->vt != requested ? E_FAIL : S_OK;
}

// A reader must receive precisely the type it asked for, hence the exact check that
// ConvertForWrite leaves out. The locale does not influence either conversion.
HRESULT COPCItemNode::ConvertForRead(VARIANT* value, VARTYPE requested, LCID)
{
    return ChangeTypeInPlace(value, requested, true);
}

HRESULT COPCItemNode::ConvertForWrite(VARIANT* value, VARTYPE requested, LCID)
{
    return ChangeTypeInPlace(value, requested, false);
}

// Works in two steps: scale between device and engineering units, then change the result to the
// type that the leaf declares for that side. The output must be an initialised variant and must
// not be the input, because it is cleared before the input is read.
HRESULT COPCItemNode::Convert(DWORD key, const VARIANT* in, VARIANT* out, bool toDevice)
{
    if (in == nullptr || out == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    HRESULT hr = S_OK;
    // Scaling applies to the item value alone, never to its properties, and is skipped for a
    // simulated node. In those cases the input is copied and goes straight to the type step.
    if (m_conversionEnabled.load() && key == kItemKeyValue && !m_simulated.load()) {
        const zrl::ComPtr<IOPCConversion> conversion = Conversion();
        if (!conversion)
            return E_FAIL;
        VariantClear(out);
        hr = toDevice ? conversion->ToDevice(in, out) : conversion->FromDevice(in, out);
    } else {
        VariantClear(out);
        hr = VariantCopy(out, in);
    }
    if (FAILED(hr))
        return hr;
    VARTYPE vt = VT_EMPTY;
    hr = toDevice ? GetDeviceDataType(key, &vt, 0) : GetCanonicalDataType(key, &vt, 0);
    if (FAILED(hr))
        return hr;
    // The type step is needed after scaling because a conversion answers in VT_R8: a leaf declared
    // as VT_I2 gets its result turned back into VT_I2 here. VT_EMPTY, the answer for property
    // keys, means that the type is left alone.
    if (vt != VT_EMPTY && vt != out->vt) {
        zrl::UniqueVariant converted;
        hr = ChangeType(converted.get(), out, 0, vt);
        if (FAILED(hr))
            return hr;
        VariantClear(out);
        *out = converted.release();
    }
    return S_OK;
}

HRESULT COPCItemNode::ConvertFromDevice(DWORD key, const VARIANT* device, VARIANT* value)
{
    return Convert(key, device, value, false);
}

HRESULT COPCItemNode::ConvertToDevice(DWORD key, const VARIANT* value, VARIANT* device)
{
    return Convert(key, value, device, true);
}

HRESULT COPCItemNode::ChangeType(VARIANT* destination, const VARIANT* source, USHORT flags, VARTYPE vt)
{
    return ConvertVariant(destination, source, flags, vt);
}

// Decides by strictness level whether a leaf of one type may be requested as another. Levels 0 and
// 5 accept everything and unknown levels nothing. VT_R8 to VT_I2 passes at level 1 but not at 2;
// VT_I4 to VT_R4 passes at 2 but not at 3; VT_I2 to VT_I4 passes at 3 but not at 4, which wants
// equal types.
bool COPCItemNode::IsTypeAccepted(DWORD strictness, VARTYPE from, VARTYPE to) noexcept
{
    switch (strictness) {
    case 0:
    case 5:
        return true;
    case 1:
        return IsLosslessWidening(from, to) || (IsIntegerOrReal(from) && IsIntegerOrReal(to));
    case 2:
        return IsLosslessWidening(from, to) || ((from == VT_I4 || from == VT_CY || from == VT_UI4) && to == VT_R4);
    case 3:
        return IsLosslessWidening(from, to);
    case 4:
        return from == to;
    default:
        return false;
    }
}

// S_FALSE is a refusal, not an error, so callers have to compare with S_OK instead of using
// SUCCEEDED. A leaf that declares no type accepts any request.
HRESULT COPCItemNode::CheckRequestedType(DWORD key, VARTYPE requested)
{
    VARTYPE vt = VT_EMPTY;
    const HRESULT hr = GetDataType(key, &vt);
    if (FAILED(hr))
        return hr;
    if (vt == VT_EMPTY)
        return S_OK;
    return IsTypeAccepted(m_strictness.load(), vt, requested) ? S_OK : S_FALSE;
}

// ---- Usage and removal (answered without the subscriber lock: the runtime asks under its own) --

HRESULT COPCItemNode::AddUsage(LONG delta, LONG* count)
{
    const FILETIME now = GetCurrentFileTime();
    zrl::CriticalSectionLock lock(m_usageMutex);
    if (delta > 0 && m_usage == 0)
        m_activeSince = now;
    m_usage += delta;
    if (count != nullptr)
        *count = m_usage;
    if (delta < 0 && m_usage == 0)
        m_idleSince = now;
    return S_OK;
}

HRESULT COPCItemNode::GetActiveSince(FILETIME* since)
{
    if (since == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_usageMutex);
    *since = m_activeSince;
    return S_OK;
}

HRESULT COPCItemNode::GetIdleSince(FILETIME* since)
{
    if (since == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_usageMutex);
    *since = m_idleSince;
    return S_OK;
}

HRESULT COPCItemNode::MarkRemoved()
{
    m_removed.store(1);
    return S_OK;
}

HRESULT COPCItemNode::IsRemoved(BOOL* removed)
{
    if (removed == nullptr)
        return E_INVALIDARG;
    *removed = m_removed.load();
    return S_OK;
}

// ---- Properties ------------------------------------------------------------------------------

HRESULT COPCItemNode::GetLocaleOf(IUnknown* operation, LCID* locale)
{
    *locale = 0;
    if (operation == nullptr)
        return S_OK;
    zrl::ComPtr<IOPCReadOperation> reader;
    if (SUCCEEDED(operation->QueryInterface(IOPCReadOperation::kIID, reader.ReleaseAndGetVoidAddress())))
        return reader->GetLocale(locale);
    zrl::ComPtr<IOPCWriteOperation> writer;
    if (SUCCEEDED(operation->QueryInterface(IOPCWriteOperation::kIID, writer.ReleaseAndGetVoidAddress())))
        return writer->GetLocale(locale);
    return S_OK;
}

// A removed node still answers with S_OK and reports its state through the quality; the value is
// left untouched in that case.
HRESULT COPCItemNode::ReadProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value)
{
    if (timestamp == nullptr || quality == nullptr || value == nullptr)
        return E_INVALIDARG;
    if (m_removed.load() != 0) {
        *quality = kItemQualityConfigError;
        *timestamp = GetCurrentFileTime();
        return S_OK;
    }
    RefreshSettings();
    return GetProperty(operation, key, timestamp, quality, value);
}

HRESULT COPCItemNode::WriteProperty(IUnknown* operation, DWORD key, const FILETIME& timestamp, WORD quality,
                                    const VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    if (m_removed.load() != 0)
        return E_ABORT;
    // SetProperty works on a private copy. If copying fails, CopyVariant turns it into a VT_ERROR
    // variant, and that is what gets passed on.
    zrl::UniqueVariant copy;
    CopyVariant(copy.get(), value);
    return SetProperty(operation, key, timestamp, quality, copy.get());
}

HRESULT COPCItemNode::GetProperty(IUnknown* operation, DWORD key, FILETIME* timestamp, WORD* quality, VARIANT* value)
{
    if (timestamp == nullptr || quality == nullptr || value == nullptr)
        return E_INVALIDARG;
    if (m_removed.load() != 0) {
        *quality = kItemQualityConfigError;
        *timestamp = GetCurrentFileTime();
        return S_OK;
    }
    // For a simulated node the signal is asked first and its answer, errors included, is final.
    // Only kSignalNotHandled lets the request go on to the node's own properties below.
    if (m_simulated.load()) {
        const zrl::ComPtr<IOPCSimulationSignal> signal = Signal();
        if (!signal)
            return E_FAIL;
        const HRESULT hr = signal->Read(key, timestamp, quality, value);
        if (hr != kSignalNotHandled)
            return hr;
    }
    if (key == kItemPropertyUsageCount) {
        LONG usage = 0;
        {
            // The count is copied out first, so that the usage lock is not held while the caller's
            // variant is cleared.
            zrl::CriticalSectionLock lock(m_usageMutex);
            usage = m_usage;
        }
        VariantClear(value);
        value->vt = VT_I4;
        value->lVal = usage;
    } else if (key == kItemPropertyDataExpired) {
        BOOL expired = FALSE;
        IsDataExpired(&expired);
        VariantClear(value);
        value->vt = VT_BOOL;
        value->boolVal = expired ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
        LCID locale = 0;
        GetLocaleOf(operation, &locale);
        const HRESULT hr = GetLeafPropertyValue(key, locale, value);
        if (FAILED(hr))
            return hr;
    }
    *quality = OPC_QUALITY_GOOD;
    *timestamp = GetCurrentFileTime();
    return S_OK;
}

// At this level properties are writable through a simulation signal only; without simulation every
// key is refused with OPC_E_INVALID_PID.
HRESULT COPCItemNode::SetProperty(IUnknown*, DWORD key, const FILETIME& timestamp, WORD quality, const VARIANT* value)
{
    if (m_removed.load() != 0)
        return E_ABORT;
    if (m_simulated.load()) {
        const zrl::ComPtr<IOPCSimulationSignal> held = Signal();
        if (!held)
            return E_FAIL;
        return held->Write(key, &timestamp, quality, value);
    }
    return OPC_E_INVALID_PID;
}

// Zero stands for no override, which makes GetExpiryPeriod derive the period from the key's rate.
DWORD COPCItemNode::GetExpiryOverride(DWORD)
{
    return 0;
}

HRESULT COPCItemNode::GetLeafPropertyAccessRights(DWORD key, DWORD* rights)
{
    return m_nameSpace ? m_nameSpace->GetLeafPropertyAccessRights(m_leaf, key, rights) : E_UNEXPECTED;
}

HRESULT COPCItemNode::GetLeafPropertyDataType(DWORD key, VARTYPE* vt)
{
    return m_nameSpace ? m_nameSpace->GetLeafPropertyDataType(m_leaf, key, vt) : E_UNEXPECTED;
}

HRESULT COPCItemNode::GetLeafPropertyScanRate(DWORD key, float* rate)
{
    return m_nameSpace ? m_nameSpace->GetLeafPropertyScanRate(m_leaf, key, rate) : E_UNEXPECTED;
}

HRESULT COPCItemNode::GetLeafPropertyValue(DWORD key, LCID locale, VARIANT* value)
{
    return m_nameSpace ? m_nameSpace->GetLeafPropertyValue(m_leaf, key, locale, value) : E_UNEXPECTED;
}

// ---- Attributes through the namespace --------------------------------------------------------

HRESULT COPCItemNode::GetAccessPath(LPWSTR* accessPath)
{
    if (accessPath == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    const Extras* extras = m_extras.load(std::memory_order_acquire);
    return WStringToCoTaskMem(extras != nullptr ? extras->accessPath : std::u16string(), accessPath);
}

HRESULT COPCItemNode::GetItemID(LPWSTR* itemID)
{
    if (itemID == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    return WStringToCoTaskMem(m_itemID ? std::u16string(m_itemID.get()) : std::u16string(), itemID);
}

HRESULT COPCItemNode::GetAccessRights(DWORD key, DWORD* rights)
{
    if (rights == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    if (key != kItemKeyValue)
        return GetLeafPropertyAccessRights(key, rights);
    if (!m_nameSpace)
        return E_UNEXPECTED;
    return m_nameSpace->GetLeafAccessRights(m_leaf, rights);
}

HRESULT COPCItemNode::GetDataType(DWORD key, VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    if (key != kItemKeyValue)
        return GetLeafPropertyDataType(key, vt);
    if (!m_nameSpace)
        return E_UNEXPECTED;
    return m_nameSpace->GetLeafDataType(m_leaf, 0, vt);
}

// Key 0: the leaf's canonical (device 0) or device (1) type; other keys have none.
HRESULT COPCItemNode::GetValueDataType(DWORD key, DWORD device, VARTYPE* vt)
{
    if (vt == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    *vt = VT_EMPTY;
    if (key != kItemKeyValue)
        return S_OK;
    if (!m_nameSpace)
        return E_UNEXPECTED;
    return m_nameSpace->GetLeafDataType(m_leaf, device, vt);
}

HRESULT COPCItemNode::GetCanonicalDataType(DWORD key, VARTYPE* vt, DWORD)
{
    return GetValueDataType(key, 0, vt);
}

HRESULT COPCItemNode::GetDeviceDataType(DWORD key, VARTYPE* vt, DWORD)
{
    return GetValueDataType(key, 1, vt);
}

HRESULT COPCItemNode::GetConfiguredScanRate(DWORD key, float* rate)
{
    if (rate == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    if (key != kItemKeyValue)
        return GetLeafPropertyScanRate(key, rate);
    if (!m_nameSpace)
        return E_UNEXPECTED;
    return m_nameSpace->GetLeafScanRate(m_leaf, rate);
}

HRESULT COPCItemNode::GetEUInfo(VARIANT* info)
{
    if (info == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    // The output is initialised without being cleared, so the caller must not pass a variant that
    // owns something. Without stored settings it stays VT_EMPTY and the answer is S_OK.
    VariantInit(info);
    const Extras* extras = m_extras.load(std::memory_order_acquire);
    return extras != nullptr ? VariantCopy(info, extras->euInfo.get()) : S_OK;
}

HRESULT COPCItemNode::GetEUSpan(double* span)
{
    if (span == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    const Extras* extras = m_extras.load(std::memory_order_acquire);
    *span = extras != nullptr ? extras->euHigh - extras->euLow : 0.0;
    return S_OK;
}

HRESULT COPCItemNode::GetEUType(DWORD* type)
{
    if (type == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    const Extras* extras = m_extras.load(std::memory_order_acquire);
    *type = extras != nullptr ? extras->euType : 0;
    return S_OK;
}

HRESULT COPCItemNode::IsForced(BOOL* forced)
{
    if (forced == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    *forced = m_forced.load();
    return S_OK;
}

HRESULT COPCItemNode::GetForcedValue(VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    VariantInit(value);
    // The copy is made under the cache lock because SetForcedValue may replace and free the stored
    // value at any moment.
    zrl::CriticalSectionLock lock(m_cacheCs);
    return m_forcedValue ? VariantCopy(value, m_forcedValue->get()) : S_OK;
}

HRESULT COPCItemNode::Query(DWORD* value)
{
    if (value != nullptr)
        *value = 0;
    return S_OK;
}

HRESULT COPCItemNode::GetSignal(IOPCSimulationSignal** signal)
{
    if (signal == nullptr)
        return E_INVALIDARG;
    RefreshSettings();
    // Signal returns a counted reference, and Detach hands it to the caller, who has to release
    // it. S_FALSE comes with a null pointer.
    zrl::ComPtr<IOPCSimulationSignal> held = Signal();
    *signal = held.Detach();
    return *signal == nullptr ? S_FALSE : S_OK;
}

// ---- Set-up ----------------------------------------------------------------------------------

HRESULT COPCItemNode::SetAccessPath(LPCWSTR accessPath)
{
    // Clearing the path does not create the extra settings: a node that never had them already
    // answers with an empty path.
    if (accessPath == nullptr || *accessPath == 0) {
        if (Extras* extras = m_extras.load(std::memory_order_acquire))
            extras->accessPath.clear();
        return S_OK;
    }
    Extras* extras = EnsureExtras();
    if (extras == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    extras->accessPath = accessPath;
    return S_OK;
}

HRESULT COPCItemNode::SetItemID(LPCWSTR itemID)
{
    const std::u16string_view text = itemID != nullptr ? std::u16string_view(itemID) : std::u16string_view();
    // The new text is complete before it replaces the old one, so running out of memory keeps the
    // previous ID. Null is stored as an empty string.
    auto copy = std::unique_ptr<char16_t[]>(new (std::nothrow) char16_t[text.size() + 1]);
    if (!copy)
        return CountOutOfMemory(E_OUTOFMEMORY);
    std::copy(text.begin(), text.end(), copy.get());
    copy[text.size()] = 0;
    m_itemID = std::move(copy);
    return S_OK;
}

// The swap leaves the old conversion in the local pointer, which lives longer than the lock scope.
// Its release, and a destructor that this may run, therefore happens without the link lock.
// SetSignal follows the same pattern.
HRESULT COPCItemNode::SetConversion(IOPCConversion* conversion)
{
    zrl::ComPtr<IOPCConversion> previous(conversion);
    {
        zrl::CriticalSectionLock lock(m_linkMutex);
        m_conversion.Swap(previous);
    }
    return S_OK;
}

// Returns a counted copy, so the caller can go on using the conversion after another thread has
// replaced it.
zrl::ComPtr<IOPCConversion> COPCItemNode::Conversion() const
{
    zrl::CriticalSectionLock lock(m_linkMutex);
    return m_conversion;
}

zrl::ComPtr<IOPCSimulationSignal> COPCItemNode::Signal() const
{
    zrl::CriticalSectionLock lock(m_linkMutex);
    return m_signal;
}

HRESULT COPCItemNode::SetSignal(IOPCSimulationSignal* signal)
{
    zrl::ComPtr<IOPCSimulationSignal> previous(signal);
    {
        zrl::CriticalSectionLock lock(m_linkMutex);
        m_signal.Swap(previous);
    }
    return S_OK;
}

HRESULT COPCItemNode::SetEURange(double low, double high)
{
    // Written as a negated comparison so that NaN ends fail too, along with equal and reversed
    // ones. Low 0 and high 100 pass; 100 and 0 do not.
    if (!(high - low > 0.0))
        return E_INVALIDARG;
    zrl::SafeArrayHandle array(SafeArrayCreateVector(VT_R8, 0, 2));
    if (!array)
        return CountOutOfMemory(E_OUTOFMEMORY);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array.get(), &data)))
        return CountOutOfMemory(E_OUTOFMEMORY);
    static_cast<double*>(data)[0] = low;
    static_cast<double*>(data)[1] = high;
    SafeArrayUnaccessData(array.get());
    // Everything that can fail comes before the first assignment, so an error leaves the former
    // range in place. Low 0 and high 100 end up as the two fields and as the array {0, 100}.
    Extras* extras = EnsureExtras();
    if (extras == nullptr)
        return CountOutOfMemory(E_OUTOFMEMORY);
    extras->euLow = low;
    extras->euHigh = high;
    extras->euType = 1;
    VARIANT* info = extras->euInfo.put();
    info->vt = VT_ARRAY | VT_R8;
    // The variant takes over the array; without release the handle would destroy it on return.
    info->parray = array.release();
    return S_OK;
}

HRESULT COPCItemNode::ClearEURange()
{
    if (Extras* extras = m_extras.load(std::memory_order_acquire)) {
        extras->euType = 0;
        extras->euInfo = zrl::UniqueVariant();
    }
    return S_OK;
}

HRESULT COPCItemNode::SetForced(BOOL forced)
{
    // ReadValue tests the flag and copies the forced value under this same lock, so the flag
    // cannot change between those two steps.
    zrl::CriticalSectionLock lock(m_cacheCs);
    m_forced = forced;
    return S_OK;
}

HRESULT COPCItemNode::SetForcedValue(const VARIANT* value)
{
    if (value == nullptr)
        return E_INVALIDARG;
    // Built outside the cache lock, swapped in under it: a concurrent read copies either value.
    std::unique_ptr<zrl::UniqueVariant> copy;
    // A VT_EMPTY value removes the forced value, because the null copy is swapped in; ReadValue
    // then returns to the cache even while the forced flag is set.
    if (value->vt != VT_EMPTY) {
        copy.reset(new (std::nothrow) zrl::UniqueVariant);
        if (!copy)
            return CountOutOfMemory(E_OUTOFMEMORY);
        CopyVariant(copy->get(), value);
    }
    std::unique_ptr<zrl::UniqueVariant> old;
    {
        zrl::CriticalSectionLock lock(m_cacheCs);
        old = std::move(m_forcedValue);
        m_forcedValue = std::move(copy);
    }
    return S_OK;
}

HRESULT COPCItemNode::Attach(IOPCNameSpaceInternal* nameSpace, DWORD count, COPCBranchHandle** path,
                             COPCLeafHandle* leaf)
{
    // The path is the caller's: only the leaf handle is kept (see IOPCItemNodeSetup).
    if (nameSpace == nullptr || (count != 0 && path == nullptr))
        return E_INVALIDARG;
    // A node that is attached again gives the earlier leaf handle back to the namespace it came
    // from before both members are overwritten. The handle kept now is released by the next Attach
    // or by the destructor.
    if (m_attached && m_nameSpace)
        m_nameSpace->ReleaseLeafHandle(m_leaf);
    m_leaf = leaf;
    m_nameSpace = nameSpace;
    m_attached = TRUE;
    return S_OK;
}

HRESULT COPCItemNode::Initialize(IOPCNameSpaceInternal*, DWORD, COPCBranchHandle**, COPCLeafHandle*)
{
    return S_OK;
}

// Passing null, or an object without the runtime interface, clears the link, and FindPollTask then
// answers E_UNEXPECTED.
HRESULT COPCItemNode::SetLockPointer(IUnknown* runtime)
{
    // The runtime owns the node: no reference, or the two would keep each other alive.
    IOPCRuntime* link = nullptr;
    if (runtime != nullptr) {
        zrl::ComPtr<IOPCRuntime> queried;
        if (SUCCEEDED(runtime->QueryInterface(IOPCRuntime::kIID, queried.ReleaseAndGetVoidAddress())))
            link = queried.Get();
    }
    m_runtime.store(link);
    return S_OK;
}

HRESULT COPCItemNode::SetSimulated(BOOL simulated)
{
    m_simulated = simulated;
    return S_OK;
}

HRESULT COPCItemNode::SetConversionEnabled(BOOL enabled)
{
    m_conversionEnabled = enabled;
    return S_OK;
}

HRESULT COPCItemNode::SetConversionStrictness(DWORD level)
{
    m_strictness.store(level);
    return S_OK;
}

// ---- Hooks -----------------------------------------------------------------------------------

HRESULT COPCItemNode::OnActivated()
{
    ++g_activations;
    return S_OK;
}

HRESULT COPCItemNode::OnInserted()
{
    return S_OK;
}

HRESULT COPCItemNode::OnDormant()
{
    ++g_dormancies;
    return S_OK;
}

HRESULT COPCItemNode::OnRemoved()
{
    return S_OK;
}

HRESULT COPCItemNode::PrepareRead(IUnknown*, DWORD, const DWORD*)
{
    return S_OK;
}

HRESULT COPCItemNode::PrepareWrite(IUnknown*, DWORD, const DWORD*)
{
    return S_OK;
}

HRESULT COPCItemNode::Notify(const VARIANT*)
{
    return S_OK;
}

// ---- Subscription queries --------------------------------------------------------------------

HRESULT COPCItemNode::GetRateSourceCount(DWORD key, DWORD* count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_subscriberCs);
    auto it = m_subscribers.find(key);
    *count = it == m_subscribers.end() ? 0 : static_cast<DWORD>(it->second.sources.size());
    return S_OK;
}

HRESULT COPCItemNode::GetTotalRateSourceCount(DWORD* count)
{
    if (count == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_subscriberCs);
    DWORD total = 0;
    for (const auto& entry : m_subscribers)
        total += static_cast<DWORD>(entry.second.sources.size());
    *count = total;
    return S_OK;
}

HRESULT COPCItemNode::GetKeyRate(DWORD key, DWORD* rateMs)
{
    if (rateMs == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_subscriberCs);
    auto it = m_subscribers.find(key);
    *rateMs = it == m_subscribers.end() ? kItemNoRate : it->second.rate;
    return S_OK;
}

// The counter covers the node as a whole; the key does not narrow the answer.
// HasSecondarySubscriptions works alike.
HRESULT COPCItemNode::HasPrimarySubscriptions(DWORD, BOOL* has)
{
    if (has == nullptr)
        return E_INVALIDARG;
    *has = m_primary.load() != 0;
    return S_OK;
}

HRESULT COPCItemNode::HasSecondarySubscriptions(DWORD, BOOL* has)
{
    if (has == nullptr)
        return E_INVALIDARG;
    *has = m_secondary.load() != 0;
    return S_OK;
}

// ---- Expiry ----------------------------------------------------------------------------------

HRESULT COPCItemNode::GetExpiryPeriod(DWORD key, DWORD* periodMs)
{
    if (periodMs == nullptr)
        return E_INVALIDARG;
    const DWORD own = GetExpiryOverride(key);
    if (own != 0) {
        *periodMs = own;
        return S_OK;
    }
    // Without an override, data may miss one update before it expires: a rate of 500 ms gives a
    // period of 1000 ms. kItemNoRate is passed on without doubling, since it is a marker and not a
    // time.
    DWORD rate = kItemNoRate;
    GetKeyRate(key, &rate);
    *periodMs = rate == kItemNoRate ? kItemNoRate : rate * 2;
    return S_OK;
}

HRESULT COPCItemNode::IsDataExpired(BOOL* expired)
{
    if (expired == nullptr)
        return E_INVALIDARG;
    FILETIME updateTime{};
    GetUpdateTime(kItemKeyValue, &updateTime);
    // A value that has never been updated counts as expired.
    if (IsZero(updateTime)) {
        *expired = TRUE;
        return S_OK;
    }
    DWORD period = 0;
    GetExpiryPeriod(kItemKeyValue, &period);
    // The period is in milliseconds and the ticks are 100 ns each, hence the factor 10000: 1000 ms
    // add 10000000 ticks. The cast comes first so that the product is formed in 64 bits. Data
    // whose deadline is exactly now is already expired.
    const ULONGLONG deadline = Ticks(updateTime) + static_cast<ULONGLONG>(period) * 10000u;
    *expired = deadline <= Ticks(GetCurrentFileTime()) ? TRUE : FALSE;
    return S_OK;
}

// The answer is in 100 ns units. Zero covers both a key that was never updated and one whose
// deadline has passed; the test before the subtraction keeps the unsigned difference from
// wrapping.
HRESULT COPCItemNode::GetTimeToExpiry(DWORD key, ULONGLONG* remaining)
{
    if (remaining == nullptr)
        return E_INVALIDARG;
    *remaining = 0;
    FILETIME updateTime{};
    GetUpdateTime(key, &updateTime);
    if (IsZero(updateTime))
        return S_OK;
    DWORD period = 0;
    GetExpiryPeriod(key, &period);
    const ULONGLONG deadline = Ticks(updateTime) + static_cast<ULONGLONG>(period) * 10000u;
    const ULONGLONG now = Ticks(GetCurrentFileTime());
    if (deadline > now)
        *remaining = deadline - now;
    return S_OK;
}

// ---- The value cache -------------------------------------------------------------------------

HRESULT COPCItemNode::GetUpdateTime(DWORD key, FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cacheCs);
    auto it = m_cache.find(key);
    *time = it == m_cache.end() ? FILETIME{} : it->second.updateTime;
    return S_OK;
}

HRESULT COPCItemNode::GetTimestamp(DWORD key, FILETIME* time)
{
    if (time == nullptr)
        return E_INVALIDARG;
    zrl::CriticalSectionLock lock(m_cacheCs);
    auto it = m_cache.find(key);
    *time = it == m_cache.end() ? FILETIME{} : it->second.timestamp;
    return S_OK;
}

// A key without a cache record counts as bad, so for such a key this answers S_OK while the good
// and uncertain queries answer S_FALSE.
HRESULT COPCItemNode::IsQualityBadFor(DWORD key)
{
    zrl::CriticalSectionLock lock(m_cacheCs);
    auto it = m_cache.find(key);
    return it == m_cache.end() || IsQualityBad(it->second.quality) ? S_OK : S_FALSE;
}

HRESULT COPCItemNode::IsQualityGoodFor(DWORD key)
{
    zrl::CriticalSectionLock lock(m_cacheCs);
    auto it = m_cache.find(key);
    return it != m_cache.end() && IsQualityGood(it->second.quality) ? S_OK : S_FALSE;
}

HRESULT COPCItemNode::IsQualityUncertainFor(DWORD key)
{
    zrl::CriticalSectionLock lock(m_cacheCs);
    auto it = m_cache.find(key);
    return it != m_cache.end() && IsQualityUncertain(it->second.quality) ? S_OK : S_FALSE;
}

// Takes in one new sample. The sinks receive it as it came, before the cache changes and even if
// the cache then rejects it as inconsistent. The subscriber lock is released before the cache lock
// is taken.
HRESULT COPCItemNode::UpdateValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                                  const VARIANT* value, HRESULT result)
{
    if (value == nullptr)
        return E_INVALIDARG;
    ++g_updates;
    NotifySubscribers(key, result, updateTime, timestamp, quality, value);

    // A last known value is kept with its bad quality, as a value read.
    const bool consistent =
        SUCCEEDED(result) ? IsQualityGood(quality) || IsQualityLastKnown(quality) : !IsQualityGood(quality);
    zrl::UniqueVariant copy;
    if (consistent)
        CopyVariant(copy.get(), value);
    // The replaced value is freed after the cache lock is let go.
    zrl::UniqueVariant old;
    try {
        zrl::CriticalSectionLock lock(m_cacheCs);
        CacheRecord& record = m_cache[key];
        old = std::move(record.value);
        if (consistent) {
            record.timestamp = timestamp;
            record.quality = quality;
            record.value = std::move(copy);
            record.result = result;
        } else {
            record.timestamp = FILETIME{};
            record.quality = 0;
            record.result = E_UNEXPECTED;
        }
        // The update time is set for inconsistent samples as well, because expiry measures when
        // the last sample arrived and not whether it was usable.
        record.updateTime = updateTime;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    return S_OK;
}

HRESULT COPCItemNode::NotifySubscribers(DWORD key, HRESULT result, const FILETIME& updateTime,
                                        const FILETIME& timestamp, WORD quality, const VARIANT* value)
{
    // The sinks run under the subscriber lock, in the reading thread, so that a group item sees
    // the updates of one node in order. Nothing else is called under it.
    zrl::CriticalSectionLock lock(m_subscriberCs);
    auto it = m_subscribers.find(key);
    if (it == m_subscribers.end())
        return S_OK;
    // A sink is called once per sample, even if it subscribed through several sources. It must not
    // subscribe or unsubscribe on this node from inside the call, since the loop is walking that
    // very table.
    for (const auto& sink : it->second.sinks) {
        // The sink takes these by pointer, so each one gets fresh copies and cannot alter what the
        // next sink sees.
        HRESULT sinkResult = result;
        FILETIME sinkUpdateTime = updateTime;
        FILETIME sinkTimestamp = timestamp;
        WORD sinkQuality = quality;
        // Sinks read the value and do not change it.
        sink.first->UpdateValue(&sinkResult, &sinkUpdateTime, &sinkTimestamp, &sinkQuality,
                                const_cast<VARIANT*>(value));
    }
    return S_OK;
}

// Serves a read from memory without going to the device. The return value reports whether the
// request could be processed, while the outcome for the item is in *result, so callers have to
// check both. The value must be an initialised variant, because it is cleared before being filled.
HRESULT COPCItemNode::ReadValue(DWORD key, FILETIME* updateTime, FILETIME* timestamp, WORD* quality, VARIANT* value,
                                HRESULT* result)
{
    if (updateTime == nullptr || timestamp == nullptr || quality == nullptr || value == nullptr || result == nullptr)
        return E_INVALIDARG;
    // The rights are fetched before the cache lock is taken, so the namespace is not called under
    // it. An unreadable item gives S_OK with OPC_E_BADRIGHTS in *result.
    DWORD rights = 0;
    HRESULT hr = GetAccessRights(key, &rights);
    if (FAILED(hr))
        return hr;
    if ((rights & OPC_READABLE) == 0) {
        *updateTime = FILETIME{};
        *timestamp = FILETIME{};
        *quality = 0;
        *result = OPC_E_BADRIGHTS;
        return S_OK;
    }
    const FILETIME now = GetCurrentFileTime();
    zrl::CriticalSectionLock lock(m_cacheCs);
    // A forced value hides the cache, for the item value and not for properties. It is stamped
    // with the current time, so it looks fresh on each read.
    if (m_forced && m_forcedValue && (*m_forcedValue)->vt != VT_EMPTY && key == kItemKeyValue) {
        *updateTime = now;
        *timestamp = now;
        *quality = kItemQualityForced;
        VariantClear(value);
        *result = VariantCopy(value, m_forcedValue->get());
        return S_OK;
    }
    auto it = m_cache.find(key);
    // Nothing has been stored for this key yet: quality 0 and E_FAIL in *result, with the caller's
    // value left as it was.
    if (it == m_cache.end()) {
        *updateTime = FILETIME{};
        *timestamp = now;
        *quality = 0;
        *result = E_FAIL;
        return S_OK;
    }
    const CacheRecord& record = it->second;
    *updateTime = record.updateTime;
    *timestamp = record.timestamp;
    *quality = record.quality;
    *result = record.result;
    VariantClear(value);
    // A record with a failed result delivers an empty variant. If copying a good one fails, that
    // error replaces the stored result for this caller; the record itself stays unchanged.
    if (SUCCEEDED(record.result)) {
        hr = VariantCopy(value, record.value.get());
        if (FAILED(hr))
            *result = hr;
    }
    return S_OK;
}

// Passes a written value on as if it had been read, so that sinks and cache see it at once. For an
// item without read access it is dropped, since ReadValue would refuse to hand it out anyway.
HRESULT COPCItemNode::StoreWrittenValue(DWORD key, const FILETIME& updateTime, const FILETIME& timestamp, WORD quality,
                                        const VARIANT* value, HRESULT result)
{
    DWORD rights = 0;
    const HRESULT hr = GetAccessRights(key, &rights);
    if (FAILED(hr))
        return hr;
    if ((rights & OPC_READABLE) == 0)
        return S_OK;
    return UpdateValue(key, updateTime, timestamp, quality, value, result);
}

// ---- Statistics ------------------------------------------------------------------------------

LONG COPCItemNode::GetHookCount1() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    return g_activations.load();
}

LONG COPCItemNode::GetHookCount2() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    return g_dormancies.load();
}

LONG COPCItemNode::GetReadCount() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    return g_reads.load();
}

LONG COPCItemNode::GetWriteCount() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    return g_writes.load();
}

LONG COPCItemNode::GetUpdateCount() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    return g_updates.load();
}

// Every sample counts: no lock for it.
void COPCItemNode::AddReadCount() noexcept
{
    ++g_reads;
}

void COPCItemNode::AddWriteCount() noexcept
{
    ++g_writes;
}

// The activation and dormancy counts are not reset. Increments do not take this lock, so a sample
// counted during the reset may fall on either side of it.
void COPCItemNode::ResetStatistics() noexcept
{
    zrl::CriticalSectionLock lock(g_statisticsMutex);
    g_reads = 0;
    g_writes = 0;
    g_updates.store(0);
}
