/*
 * Hands out named periodic tasks and keeps the poll rate in step with its rate clients. Tasks live
 * in m_tasks under m_cs, several to a name once the earlier ones are full; JoinPeriodicTask gets
 * one through GetPeriodicTask and adds the node to it. The client functions record a rate per
 * node, work out the new m_pollRate and pass it to the scheduler through ReschedulePoll. They take
 * m_rateCs first and m_pollCs second, an order new code must keep to avoid deadlock.
 */
#include "RuntimeLIB/framework/OPCRuntime.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "RuntimeLIB/framework/OPCOutOfMemory.h"
#include "platform/base/critical_section.h"

#include <algorithm>
#include <new>

namespace {

std::u16string TextOf(LPCWSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

} // namespace

// ---- Periodic tasks -------------------------------------------------------------------------

HRESULT COPCRuntime::GetPeriodicTask(LPCWSTR name, DWORD rateMs, IOPCPeriodicTask** task)
{
    if (task == nullptr)
        return E_POINTER;
    *task = nullptr;
    const std::u16string key = TextOf(name);
    // Held until the new task is set up, so no other caller of this function can be given a task
    // that is only half started.
    zrl::CriticalSectionLock lock(m_cs);
    auto named = m_tasks.find(key);
    if (named != m_tasks.end()) {
        for (const auto& candidate : named->second) {
            DWORD pairs = 0;
            const HRESULT hr = candidate->GetPairCount(&pairs);
            if (FAILED(hr))
                return hr;
            // A task takes part only with S_OK and room to spare. With channelMaxTags 100, one
            // holding 99 pairs is reused and one holding 100 is passed over. A reused task keeps
            // its rate; rateMs is applied only to a new one.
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
    // While the runtime is not running, the new task is listed and returned without runtime, rate,
    // name or start.
    if (m_running.load()) {
        hr = created->SetRuntime(this);
        if (SUCCEEDED(hr))
            hr = created->SetRate(rateMs);
        if (SUCCEEDED(hr))
            hr = created->SetName(key.c_str());
        if (SUCCEEDED(hr))
            hr = created->Start();
        if (FAILED(hr)) {
            // Undoes the listing, so later callers do not find a task that failed to start. An
            // emptied list goes with its name, as in ReleasePeriodicTask.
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
    // Declared outside the locked block so that the reference taken from the list is dropped after
    // m_cs is released, along with any teardown this causes.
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
    // Starting with the retry code lets the loop run its first round. Any other result ends it,
    // and after eight refusals the caller receives this code.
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
    // Expects m_pollCs to be held, as it reads m_pollRate and may set m_pollTaskId. The task is
    // scheduled once and afterwards only given new rates.
    if (m_pollTaskId != 0) {
        scheduler->Reschedule(m_pollTaskId, kZeroFileTime, m_pollRate);
        return S_OK;
    }
    DWORD id = 0;
    if (!scheduler->Schedule(&PollCallback, static_cast<IOPCRuntime*>(this), kZeroFileTime, m_pollRate, &id,
                             GetUnknown()))
        return E_FAIL;
    // Stored only on success. After a failure the ID stays 0, and the next AddRateClient tries to
    // schedule again.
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
        // Adding a node that is already listed replaces its rate.
        m_rateClients[item] = rateMs;
    } catch (const std::bad_alloc&) {
        return CountOutOfMemory(E_OUTOFMEMORY);
    }
    zrl::CriticalSectionLock pollLock(m_pollCs);
    // Adding can only lower the poll rate; SetClientRate and RemoveRateClient are the ones that
    // raise it. The test for 0 starts the task even when the rate itself does not change.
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
    // The client may have been the one setting the pace, so the minimum is taken afresh over rates
    // that already include the new one. With 100, 250 and 500, changing 100 to 400 gives 250.
    // Changing 500 to 50 needs no search, as 50 is below the current rate.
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
    // The scheduled task is not cancelled when the last client goes; it is given kNoPollRate and
    // keeps its ID for the next client.
    if (m_rateClients.empty()) {
        m_pollRate = kNoPollRate;
        ReschedulePoll();
    } else if (old == m_pollRate) {
        DWORD pollRate = kNoPollRate;
        for (const auto& client : m_rateClients)
            pollRate = std::min(pollRate, client.second);
        // If another client has the same lowest rate, the minimum does not move and the scheduler
        // is left alone: removing one of two clients at 100 keeps 100.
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
