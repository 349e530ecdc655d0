#include "RuntimeLIB/framework/OPCCallSlots.h"

#include "RuntimeLIB/framework/OPCComponent.h"
#include "RuntimeLIB/framework/OPCScheduler.h"

#include <algorithm>
#include <new>

namespace {

// Before the scheduler runs (or for a slot without one): the share of the smallest default pool.
constexpr DWORD kDefaultLimit = 4;

} // namespace

COPCCallSlots& COPCCallSlots::ForScheduler(unsigned schedulerSlot) noexcept
{
    // Never destroyed: workers may still deliver while the process ends.
    static COPCCallSlots* const tables[kSchedulerCount] = {
        // NOLINTNEXTLINE(bugprone-unhandled-exception-at-new): out of memory at first use ends the process
        new COPCCallSlots(kSchedulerFirst), new COPCCallSlots(kSchedulerSecond), new COPCCallSlots(kSchedulerThird)};
    return *tables[schedulerSlot < kSchedulerCount ? schedulerSlot : kSchedulerSecond];
}

COPCCallSlots::COPCCallSlots(unsigned schedulerSlot, DWORD fixedLimit) noexcept
    : m_schedulerSlot(schedulerSlot), m_fixedLimit(fixedLimit)
{}

COPCCallSlots::~COPCCallSlots() = default;

DWORD COPCCallSlots::GetLimit() const noexcept
{
    if (m_fixedLimit != 0)
        return m_fixedLimit;
    const COPCScheduler* scheduler = GetServerScheduler(m_schedulerSlot);
    if (scheduler == nullptr || !scheduler->IsStarted())
        return kDefaultLimit;
    return std::max<DWORD>(1, scheduler->GetWorkerCount() / 4);
}

DWORD COPCCallSlots::CurrentLimit(std::map<IUnknown*, Client>& stale)
{
    if (m_fixedLimit != 0)
        return m_fixedLimit;
    const COPCScheduler* scheduler = GetServerScheduler(m_schedulerSlot);
    const bool running = scheduler != nullptr && scheduler->IsStarted();
    const ULONGLONG run = running ? scheduler->GetRunNumber() : 0;
    if (run != m_run) {
        stale.swap(m_clients);
        m_run = run;
    }
    return running ? std::max<DWORD>(1, scheduler->GetWorkerCount() / 4) : kDefaultLimit;
}

void COPCCallSlots::Aftermath::Run() noexcept
{
    if (woken.wake != nullptr)
        woken.wake(client, woken.unit.Get());
    woken.unit = nullptr;
    released = nullptr;
}

void COPCCallSlots::DropIfIdle(std::map<IUnknown*, Client>::iterator client)
{
    const Client& entry = client->second;
    if (entry.held == 0 && entry.waiting.empty() && entry.handed.empty())
        m_clients.erase(client);
}

void COPCCallSlots::HandOn(std::map<IUnknown*, Client>::iterator client, Aftermath& after)
{
    Client& entry = client->second;
    if (entry.waiting.empty()) {
        if (entry.held != 0)
            --entry.held;
        DropIfIdle(client);
        return;
    }
    after.client = client->first;
    after.woken = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    try {
        entry.handed.push_back(after.woken);
    } catch (const std::bad_alloc&) {
        // Not handed: the slot is free again and the waiter, woken all the same, asks anew.
        if (entry.held != 0)
            --entry.held;
    }
}

COPCCallSlots::Take COPCCallSlots::Acquire(IUnknown* client, IUnknown* waiter, WakeProc wake)
{
    Aftermath after;
    std::map<IUnknown*, Client> stale; // released after the lock
    Take take = Take::Free;
    {
        zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
        const DWORD limit = CurrentLimit(stale);
        auto entry = m_clients.end();
        try {
            entry = m_clients.try_emplace(client).first;
            Client& state = entry->second;
            const auto handed = std::find_if(state.handed.begin(), state.handed.end(),
                                             [waiter](const Waiter& w) { return w.unit.Get() == waiter; });
            if (handed != state.handed.end()) {
                after.released = std::move(handed->unit);
                state.handed.erase(handed);
                take = Take::Granted;
            } else if (state.held < limit && state.waiting.empty()) {
                ++state.held;
                take = Take::Granted;
            } else {
                const auto queued = std::find_if(state.waiting.begin(), state.waiting.end(),
                                                 [waiter](const Waiter& w) { return w.unit.Get() == waiter; });
                if (queued == state.waiting.end()) {
                    state.waiting.push_back(Waiter{zrl::ComPtr<IUnknown>(waiter), wake});
                    take = Take::Queued;
                } else if (state.held < limit) {
                    // Slots free beside a line: the limit grew (a scheduler with more workers).
                    // A waiter that asks again takes one; its release wakes the next.
                    after.released = std::move(queued->unit);
                    state.waiting.erase(queued);
                    ++state.held;
                    take = Take::Granted;
                } else {
                    take = Take::Queued;
                }
            }
        } catch (const std::bad_alloc&) {
            take = Take::Free;
            if (entry != m_clients.end())
                DropIfIdle(entry);
        }
    }
    after.Run();
    return take;
}

COPCCallSlots::Take COPCCallSlots::TryAcquire(IUnknown* client)
{
    std::map<IUnknown*, Client> stale; // released after the lock
    Take take = Take::Free;
    {
        zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
        const DWORD limit = CurrentLimit(stale);
        try {
            auto entry = m_clients.try_emplace(client).first;
            Client& state = entry->second;
            if (state.held < limit && state.waiting.empty()) {
                ++state.held;
                take = Take::Granted;
            } else {
                take = Take::Busy;
                DropIfIdle(entry);
            }
        } catch (const std::bad_alloc&) {
            take = Take::Free;
        }
    }
    return take;
}

void COPCCallSlots::Release(IUnknown* client)
{
    Aftermath after;
    {
        zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
        const auto entry = m_clients.find(client);
        if (entry == m_clients.end())
            return;
        HandOn(entry, after);
    }
    after.Run();
}

void COPCCallSlots::Forfeit(IUnknown* client, IUnknown* waiter)
{
    Aftermath after;
    {
        zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
        const auto entry = m_clients.find(client);
        if (entry == m_clients.end())
            return;
        Client& state = entry->second;
        const auto isWaiter = [waiter](const Waiter& w) { return w.unit.Get() == waiter; };
        if (const auto queued = std::find_if(state.waiting.begin(), state.waiting.end(), isWaiter);
            queued != state.waiting.end()) {
            after.released = std::move(queued->unit);
            state.waiting.erase(queued);
            DropIfIdle(entry);
        } else if (const auto handed = std::find_if(state.handed.begin(), state.handed.end(), isWaiter);
                   handed != state.handed.end()) {
            after.released = std::move(handed->unit);
            state.handed.erase(handed);
            HandOn(entry, after);
        }
    }
    after.Run();
}

DWORD COPCCallSlots::GetHeldCount(IUnknown* client)
{
    zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
    const auto entry = m_clients.find(client);
    return entry == m_clients.end() ? 0 : entry->second.held;
}

DWORD COPCCallSlots::GetWaitingCount(IUnknown* client)
{
    zrl::CriticalSectionLock lock(m_lock, zrl::kLockCountersSecond);
    const auto entry = m_clients.find(client);
    return entry == m_clients.end() ? 0 : static_cast<DWORD>(entry->second.waiting.size());
}
