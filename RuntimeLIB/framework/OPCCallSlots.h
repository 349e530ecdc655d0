// How many workers of one scheduler the callbacks to one client may hold at once. A call into a
// client's sink keeps its worker until the sink returns, and across processes a sink that blocks
// (or a client that stopped) returns only at the call deadline; without a bound, one client's
// due deliveries would take every worker and stall every other client. Past its share, a
// client's further deliveries wait in line (each waiter once) and are handed a slot, in the
// order in which they asked, as that client's calls return.
//
// A waiter handed a slot is woken through its wake routine and must then either take the slot
// (Acquire) or give it back (Forfeit), which hands it on. The table's lock is a leaf: no wake
// routine runs and no reference is released while it is held.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/com/comptr.h"
#include "platform/com/types.h"

#include <deque>
#include <map>
#include <vector>

class COPCCallSlots
{
public:
    // Called with no lock of the table held; it may call back into the table.
    using WakeProc = void (*)(IUnknown* client, IUnknown* waiter);

    // The table of one of the server's schedulers (kSchedulerFirst..kSchedulerThird): a quarter
    // of its workers per client, at least one (4 while the scheduler is not running).
    static COPCCallSlots& ForScheduler(unsigned schedulerSlot) noexcept;

    // A table whose limit follows the scheduler's workers, or a fixed one when given (tests).
    explicit COPCCallSlots(unsigned schedulerSlot, DWORD fixedLimit = 0) noexcept;
    ~COPCCallSlots();
    COPCCallSlots(const COPCCallSlots&) = delete;
    COPCCallSlots& operator=(const COPCCallSlots&) = delete;

    enum class Take
    {
        Granted, // a slot is held: Release it after the call
        Queued,  // no slot: the waiter is in line and will be woken
        Busy,    // TryAcquire: no slot free, nothing queued
        Free,    // not counted (no memory for the table): call, and release nothing
    };

    // `client` is the client's identity, a key only: never held, so that no client object is
    // ever released by the table (on a worker of the scheduler it counts). `waiter`, the unit
    // that calls the client, is held while it is in line or has a slot handed to it.
    Take Acquire(IUnknown* client, IUnknown* waiter, WakeProc wake);
    // A slot only when one is free and nobody waits; never queues.
    Take TryAcquire(IUnknown* client);
    // Ends a call that took a slot; the slot goes to the client's first waiter.
    void Release(IUnknown* client);
    // The waiter no longer wants a slot: it leaves the line, and a slot handed to it goes on.
    void Forfeit(IUnknown* client, IUnknown* waiter);

    DWORD GetLimit() const noexcept;
    // Slots of the client held by calls or handed to waiters, and its waiters in line.
    DWORD GetHeldCount(IUnknown* client);
    DWORD GetWaitingCount(IUnknown* client);

private:
    struct Waiter
    {
        zrl::ComPtr<IUnknown> unit;
        WakeProc wake = nullptr;
    };
    struct Client
    {
        DWORD held = 0;
        std::deque<Waiter> waiting;
        std::vector<Waiter> handed; // woken, their slot counted in `held`
    };
    // What leaves the table under the lock, woken and released after it.
    struct Aftermath
    {
        IUnknown* client = nullptr; // of the woken waiter
        Waiter woken;
        zrl::ComPtr<IUnknown> released;
        void Run() noexcept;
    };

    // Under the lock: a slot of the client's is free again.
    void HandOn(std::map<IUnknown*, Client>::iterator client, Aftermath& after) ZRL_REQUIRES(m_lock);
    void DropIfIdle(std::map<IUnknown*, Client>::iterator client) ZRL_REQUIRES(m_lock);

    // Under the lock: the limit now; a table that outlived its scheduler's run is emptied first
    // (that run's Stop dropped the wake-ups of its waiters), the entries coming out in `stale`.
    DWORD CurrentLimit(std::map<IUnknown*, Client>& stale) ZRL_REQUIRES(m_lock);

    unsigned m_schedulerSlot;
    DWORD m_fixedLimit;
    CRITICAL_SECTION m_lock;
    std::map<IUnknown*, Client> m_clients ZRL_GUARDED_BY(m_lock);
    ULONGLONG m_run ZRL_GUARDED_BY(m_lock) = 0; // the scheduler run the entries belong to
};
