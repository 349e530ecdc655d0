// Internals shared by the service stand-ins: the handle table, waitable objects and the wait
// machinery. Not for use outside platform/service.
#pragma once

#include "platform/service/sync.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace zrl::detail {

// Anything a handle can name.
class KernelObject
{
public:
    virtual ~KernelObject() = default;
};

HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the handle when `accepts` says it names the right kind of object.
bool RemoveHandle(HANDLE handle, bool (*accepts)(const KernelObject&));

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

class Waitable;
class MutexObject;

// One lock guards the state of every waitable object and every wait in progress, so that a wait
// for several objects sees and takes them at one instant. Nothing else is ever locked while it
// is held, and no kernel object's destructor takes it.
CRITICAL_SECTION& DispatcherLock();

// What a thread's ending must clean up; lives in a thread_local.
struct ThreadRecord
{
    DWORD id = 0;
    std::vector<std::shared_ptr<MutexObject>> ownedMutexes ZRL_GUARDED_BY(DispatcherLock());
};

ThreadRecord& CurrentThread();

inline constexpr DWORD kWaitPending = 0xFFFFFFFEu;

// One thread's wait, on its stack while it waits. A signalling thread satisfies it (takes the
// objects on the waiter's behalf), unlinks it and wakes it through its own condition variable.
struct WaitBlock
{
    ThreadRecord* thread = nullptr;
    std::span<Waitable* const> objects;
    bool waitAll = false;
    UINT filterMin = 0; // message filter of a queue wait
    UINT filterMax = 0;
    DWORD result = kWaitPending;
    std::condition_variable_any wake;
    std::vector<std::pair<Waitable*, std::list<WaitBlock*>::iterator>> links;
};

class Waitable : public KernelObject
{
public:
    // Both are called with DispatcherLock() held.
    virtual bool IsSignaledFor(const WaitBlock& wait) const ZRL_REQUIRES(DispatcherLock()) = 0;
    // Takes the object for the waiter; true when that took over an abandoned mutex.
    virtual bool Acquire(WaitBlock& wait) ZRL_REQUIRES(DispatcherLock()) = 0;

    // After a change that may have signalled the object: satisfies the waiters that now can be,
    // oldest first. DispatcherLock() held.
    void WakeWaiters() ZRL_REQUIRES(DispatcherLock());

    std::size_t WaiterCount() const ZRL_REQUIRES(DispatcherLock()) { return waiters_.size(); }

private:
    friend DWORD WaitLocked(CriticalSectionLock& lock, WaitBlock& wait, DWORD milliseconds);
    friend void UnlinkWait(WaitBlock& wait);
    std::list<WaitBlock*> waiters_ ZRL_GUARDED_BY(DispatcherLock());
};

// Waits with `lock` holding DispatcherLock(); the objects must stay alive meanwhile.
DWORD WaitLocked(CriticalSectionLock& lock, WaitBlock& wait, DWORD milliseconds) ZRL_REQUIRES(DispatcherLock());

// A blocking wait of the calling thread for objects that the caller keeps alive.
DWORD WaitForObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds);

// The objects of a wait, held alive for its length.
struct WaitSet
{
    std::vector<std::shared_ptr<Waitable>> held;
    std::vector<Waitable*> objects;

    void Add(std::shared_ptr<Waitable> object)
    {
        objects.push_back(object.get());
        held.push_back(std::move(object));
    }
};

// Lookup of wait handles for WaitForMultipleObjects and MsgWaitForMultipleObjects: false (with
// the last error set) when a handle is bad or, with waitAll, repeated.
bool LookupWaitables(DWORD count, const HANDLE* handles, bool waitAll, WaitSet& set);

// Notified, under DispatcherLock(), whenever a thread starts to block in a wait.
std::condition_variable_any& WaitersChanged();

// Test support: block until at least `count` threads are blocked waiting on the object (or on
// the thread's message queue); false when the time-out ends first or there is no such object.
bool WaitForWaiters(HANDLE handle, std::size_t count, DWORD milliseconds);
bool WaitForQueueWaiter(DWORD threadId, DWORD milliseconds);

// Called when a thread ends (message_queue.cpp).
void DropMessageQueue(DWORD threadId);

} // namespace zrl::detail
