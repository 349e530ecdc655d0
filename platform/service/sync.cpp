/*
 * Implements Windows-style handles, waitable objects and threads on the C++ standard library. A
 * create call puts a shared object into the handle table; later calls look it up there and then
 * work on it under one dispatcher lock. A wait first tries to take its objects at once, and
 * otherwise links its WaitBlock into each object's waiter list and sleeps. Whoever changes an
 * object's state walks that list, completes the waits that can now succeed and wakes their
 * threads. The table has its own lock, which is released before the dispatcher lock is taken.
 */
#include "platform/service/sync.h"

#include "platform/service/kernel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <unordered_map>

namespace zrl::detail {
namespace {

// ---- Handle table -------------------------------------------------------------------------

struct HandleTable
{
    CRITICAL_SECTION lock;
    // The table holds one reference for each handle. Running threads and mutex owners hold their
    // own, so closing a handle does not destroy an object they still use.
    std::unordered_map<std::uint32_t, std::shared_ptr<KernelObject>> objects ZRL_GUARDED_BY(lock);
    std::uint32_t last ZRL_GUARDED_BY(lock) = 0;
};

// Process-lifetime singletons are never destroyed, so thread exits during process exit still
// find them.
HandleTable& Table()
{
    static auto* table = new HandleTable;
    return *table;
}

std::uint32_t HandleValue(HANDLE handle)
{
    const auto raw = reinterpret_cast<std::uintptr_t>(handle);
    // A value too wide for 32 bits becomes 0, which InsertHandle never gives out, so it ends as an
    // unknown handle instead of matching an entry by its low bits.
    return raw > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(raw);
}

// ---- Threads ------------------------------------------------------------------------------

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD presetThreadId = 0; // set by CreateThread before the record is made

void ThreadEnding(ThreadRecord& thread);

struct ThreadRecordHolder
{
    ThreadRecord record;
    // CreateThread draws the number itself, so that it can report it to its caller, and passes it
    // in through presetThreadId. Other threads draw theirs here.
    ThreadRecordHolder() { record.id = presetThreadId != 0 ? presetThreadId : nextThreadId.fetch_add(1); }
    // Covers threads that CreateThread did not start. For its own threads this is a second call,
    // which only has to deal with mutexes taken since the first.
    ~ThreadRecordHolder() { ThreadEnding(record); }
    ThreadRecordHolder(const ThreadRecordHolder&) = delete;
    ThreadRecordHolder& operator=(const ThreadRecordHolder&) = delete;
};

// ---- Objects ------------------------------------------------------------------------------

class EventObject final : public Waitable
{
public:
    EventObject(bool manualReset, bool signaled) : manualReset_(manualReset), signaled_(signaled) {}

    bool IsSignaledFor(const WaitBlock&) const override ZRL_REQUIRES(DispatcherLock()) { return signaled_; }
    // The result says whether the object was abandoned, which an event never is. Clearing the
    // signal here is what lets an auto-reset event release a single wait.
    bool Acquire(WaitBlock&) override ZRL_REQUIRES(DispatcherLock())
    {
        if (!manualReset_)
            signaled_ = false;
        return false;
    }
    void Set() ZRL_REQUIRES(DispatcherLock())
    {
        // Must come before WakeWaiters, which asks IsSignaledFor. The first wait satisfied by an
        // auto-reset event clears the signal again and the others stay linked; with no waiter the
        // signal remains for the next wait.
        signaled_ = true;
        WakeWaiters();
    }
    void Reset() ZRL_REQUIRES(DispatcherLock()) { signaled_ = false; }

private:
    const bool manualReset_;
    bool signaled_ ZRL_GUARDED_BY(DispatcherLock());
};

class SemaphoreObject final : public Waitable
{
public:
    SemaphoreObject(LONG count, LONG maximum) : count_(count), maximum_(maximum) {}

    bool IsSignaledFor(const WaitBlock&) const override ZRL_REQUIRES(DispatcherLock()) { return count_ > 0; }
    bool Acquire(WaitBlock&) override ZRL_REQUIRES(DispatcherLock())
    {
        --count_;
        return false;
    }
    DWORD Release(LONG releaseCount, LONG* previousCount) ZRL_REQUIRES(DispatcherLock())
    {
        if (releaseCount <= 0)
            return ERROR_INVALID_PARAMETER;
        // Written as a subtraction because count_ + releaseCount could overflow. With a count of 3
        // and a maximum of 5, a release of 3 is refused since 3 > 2, before anything is written.
        if (releaseCount > maximum_ - count_)
            return ERROR_TOO_MANY_POSTS;
        if (previousCount)
            *previousCount = count_;
        count_ += releaseCount;
        // Each satisfied wait lowers count_ again: raising it from 0 to 2 with three single waits
        // linked lets two through, and the third finds 0.
        WakeWaiters();
        return ERROR_SUCCESS;
    }

private:
    LONG count_ ZRL_GUARDED_BY(DispatcherLock());
    const LONG maximum_;
};

} // namespace

// The owner is a plain pointer to the thread's record, so ThreadEnding must abandon the mutex
// before that record goes away. While the mutex is owned, the thread's ownedMutexes holds a
// reference, which keeps it alive even after its handle is closed. Taking that reference needs
// shared_from_this, so a mutex has to be made with make_shared.
class MutexObject final : public Waitable, public std::enable_shared_from_this<MutexObject>
{
public:
    bool IsSignaledFor(const WaitBlock& wait) const override ZRL_REQUIRES(DispatcherLock())
    {
        return owner_ == nullptr || owner_ == wait.thread;
    }
    bool Acquire(WaitBlock& wait) override ZRL_REQUIRES(DispatcherLock()) { return Take(*wait.thread); }

    // The mutex must be free or already owned by this thread, which IsSignaledFor checks for
    // waits. True means the previous owner ended without releasing it; the exchange clears the
    // mark, so only one taker is told.
    bool Take(ThreadRecord& thread) ZRL_REQUIRES(DispatcherLock())
    {
        if (owner_ == &thread) {
            ++recursion_;
            return false;
        }
        owner_ = &thread;
        recursion_ = 1;
        thread.ownedMutexes.push_back(shared_from_this());
        return std::exchange(abandoned_, false);
    }
    // The caller keeps the returned reference until DispatcherLock() is released.
    DWORD Release(ThreadRecord& thread, std::shared_ptr<MutexObject>& dropped) ZRL_REQUIRES(DispatcherLock())
    {
        if (owner_ != &thread)
            return ERROR_NOT_OWNER;
        // After two takes recursion_ goes from 2 to 1 to 0, and only the second release frees the
        // mutex. The list's reference is moved to the caller because it may be the last one, and
        // the mutex must survive the WakeWaiters call below.
        if (--recursion_ == 0) {
            owner_ = nullptr;
            auto& owned = thread.ownedMutexes;
            auto it = std::find_if(owned.begin(), owned.end(), [this](const auto& m) { return m.get() == this; });
            if (it != owned.end()) {
                dropped = std::move(*it);
                owned.erase(it);
            }
            WakeWaiters();
        }
        return ERROR_SUCCESS;
    }
    void Abandon() ZRL_REQUIRES(DispatcherLock())
    {
        // Ownership ends however deep the recursion was. The thread's list is not touched here,
        // because ThreadEnding has already emptied it and is walking its own copy.
        owner_ = nullptr;
        recursion_ = 0;
        abandoned_ = true;
        WakeWaiters();
    }

private:
    ThreadRecord* owner_ ZRL_GUARDED_BY(DispatcherLock()) = nullptr;
    LONG recursion_ ZRL_GUARDED_BY(DispatcherLock()) = 0;
    bool abandoned_ ZRL_GUARDED_BY(DispatcherLock()) = false;
};

namespace {

class ThreadObject final : public Waitable
{
public:
    bool IsSignaledFor(const WaitBlock&) const override ZRL_REQUIRES(DispatcherLock()) { return ended_; }
    bool Acquire(WaitBlock&) override ZRL_REQUIRES(DispatcherLock()) { return false; }
    void End(DWORD exitCode) ZRL_REQUIRES(DispatcherLock())
    {
        exitCode_ = exitCode;
        ended_ = true;
        WakeWaiters();
    }
    // A routine that itself returns 259 looks as if it were still running; waiting on the handle
    // tells the two apart.
    DWORD ExitCode() const ZRL_REQUIRES(DispatcherLock()) { return ended_ ? exitCode_ : STILL_ACTIVE; }

private:
    bool ended_ ZRL_GUARDED_BY(DispatcherLock()) = false;
    DWORD exitCode_ ZRL_GUARDED_BY(DispatcherLock()) = 0;
};

void ThreadEnding(ThreadRecord& thread)
{
    DropMessageQueue(thread.id);
    std::vector<std::shared_ptr<MutexObject>> owned;
    {
        zrl::CriticalSectionLock lock(DispatcherLock());
        // Moving the list out lets the references go after the lock is released, and keeps a
        // second call for the same thread from abandoning the same mutexes again.
        owned.swap(thread.ownedMutexes);
        for (auto& mutex : owned)
            mutex->Abandon();
    }
}

// Completes the wait, or returns false with every object as it was. With waitAll the whole set is
// tested before the first Acquire, since IsSignaledFor changes nothing; taking objects one by one
// could leave some taken when a later one is not ready.
bool TrySatisfy(WaitBlock& wait) ZRL_REQUIRES(DispatcherLock())
{
    const auto& objects = wait.objects;
    if (wait.waitAll) {
        for (Waitable* object : objects)
            if (!object->IsSignaledFor(wait))
                return false;
        DWORD result = WAIT_OBJECT_0;
        // The first abandoned mutex decides the result: if those at index 1 and 2 were abandoned,
        // the answer is 0x80 + 1 = 0x81. All objects are still acquired.
        for (std::size_t i = 0; i < objects.size(); ++i)
            if (objects[i]->Acquire(wait) && result == WAIT_OBJECT_0)
                result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        wait.result = result;
        return true;
    }
    // The lowest signalled index wins, and only that object is changed.
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i]->IsSignaledFor(wait)) {
            const DWORD base = objects[i]->Acquire(wait) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            wait.result = base + static_cast<DWORD>(i);
            return true;
        }
    }
    return false;
}

bool IsWaitable(const KernelObject& object)
{
    return dynamic_cast<const Waitable*>(&object) != nullptr;
}

// Objects are unnamed: a name cannot be honoured within one process' table.
template <class Char>
bool Unnamed(const Char* name)
{
    if (name == nullptr || *name == 0)
        return true;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

// Makes the object with `make` and gives it a handle; null with the last error set on failure.
template <class Char, class Make>
HANDLE CreateObject(const Char* name, Make&& make) noexcept
{
    if (!Unnamed(name))
        return nullptr;
    try {
        auto object = make();
        // make has already set the last error when it returns null, so it is left alone here.
        if (!object)
            return nullptr;
        HANDLE handle = InsertHandle(std::move(object));
        if (handle == nullptr)
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

template <class T, class F>
BOOL WithObject(HANDLE handle, F&& operation)
{
    // This reference keeps the object alive if another thread closes the handle meanwhile. It is
    // declared outside the locked block, so it is dropped after the dispatcher lock.
    auto object = LookupHandleAs<T>(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    DWORD error;
    {
        zrl::CriticalSectionLock lock(DispatcherLock());
        error = operation(*object);
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

HANDLE InsertHandle(std::shared_ptr<KernelObject> object)
{
    auto& table = Table();
    try {
        zrl::CriticalSectionLock lock(table.lock);
        // The first handles are 4, 8 and 12. After 0xFFFFFFFC the sum wraps to 0, which is skipped
        // because it means no handle, and so are values still in the table.
        do
            table.last += 4;
        while (table.last == 0 || table.objects.contains(table.last));
        table.objects.emplace(table.last, std::move(object));
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(table.last));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle)
{
    const std::uint32_t value = HandleValue(handle);
    if (value == 0)
        return nullptr;
    auto& table = Table();
    zrl::CriticalSectionLock lock(table.lock);
    auto it = table.objects.find(value);
    return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle, bool (*accepts)(const KernelObject&))
{
    const std::uint32_t value = HandleValue(handle);
    std::shared_ptr<KernelObject> object; // released after the table lock
    auto& table = Table();
    zrl::CriticalSectionLock lock(table.lock);
    auto it = table.objects.find(value);
    // Lookup, the accepts test and removal happen under one lock, so the entry that was tested is
    // the one removed.
    if (value == 0 || it == table.objects.end() || !accepts(*it->second))
        return false;
    object = std::move(it->second);
    table.objects.erase(it);
    return true;
}

bool LookupWaitables(DWORD count, const HANDLE* handles, bool waitAll, WaitSet& set)
{
    {
        auto& table = Table();
        zrl::CriticalSectionLock lock(table.lock);
        for (DWORD i = 0; i < count; ++i) {
            auto it = table.objects.find(HandleValue(handles[i]));
            // An unknown handle and a handle to something that cannot be waited on fail alike.
            auto object = it == table.objects.end() ? nullptr : std::dynamic_pointer_cast<Waitable>(it->second);
            if (!object) {
                SetLastError(ERROR_INVALID_HANDLE);
                return false;
            }
            set.Add(std::move(object));
        }
    }
    const auto& objects = set.objects;
    if (waitAll) {
        // A repeated object would be tested once but acquired twice: a semaphore with a count of 1
        // would pass both tests and end at -1. A wait for any object takes just one, so repeats
        // are allowed there.
        for (std::size_t i = 0; i < objects.size(); ++i)
            for (std::size_t j = i + 1; j < objects.size(); ++j)
                if (objects[i] == objects[j]) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return false;
                }
    }
    return true;
}

ThreadRecord& CurrentThread()
{
    // Made on the thread's first call and destroyed at its exit, so presetThreadId has to be set
    // before anything in a new thread comes here.
    thread_local ThreadRecordHolder holder;
    return holder.record;
}

CRITICAL_SECTION& DispatcherLock()
{
    // One lock serves all objects, because a waitAll wait must test and take several of them at
    // one instant.
    static auto* lock = new CRITICAL_SECTION;
    return *lock;
}

std::condition_variable_any& WaitersChanged()
{
    static auto* changed = new std::condition_variable_any;
    return *changed;
}

// Blocks until at least count waits are linked to the object, or the time is up. Waits that
// succeed at once or have a zero timeout are never linked, so they do not count.
bool WaitForWaiters(HANDLE handle, std::size_t count, DWORD milliseconds)
{
    auto object = LookupHandleAs<Waitable>(handle);
    if (!object)
        return false;
    zrl::CriticalSectionLock lock(DispatcherLock());
    return lock.WaitFor(WaitersChanged(), std::chrono::milliseconds(milliseconds),
                        [&]() ZRL_REQUIRES(DispatcherLock()) { return object->WaiterCount() >= count; });
}

void UnlinkWait(WaitBlock& wait) ZRL_REQUIRES(DispatcherLock())
{
    // Leaves the lists of all linked objects, not just the one that was signalled; an entry left
    // behind would point at a WaitBlock whose function has returned.
    for (auto& [object, position] : wait.links)
        object->waiters_.erase(position);
    wait.links.clear();
}

void Waitable::WakeWaiters()
{
    for (auto it = waiters_.begin(); it != waiters_.end();) {
        WaitBlock* wait = *it;
        ++it; // a satisfied wait leaves this list; it is linked to each object once
        // The waking thread takes the objects on the waiter's behalf, so no other thread can grab
        // them before the waiter runs. Asking this object first skips waits that its change cannot
        // help, such as those after an auto-reset signal has been used up.
        if (IsSignaledFor(*wait) && TrySatisfy(*wait)) {
            UnlinkWait(*wait);
            wait->wake.notify_one();
        }
    }
}

DWORD WaitLocked(CriticalSectionLock& lock, WaitBlock& wait, DWORD milliseconds)
{
    // Ready objects are taken without queueing, which also makes a zero timeout a plain poll.
    if (TrySatisfy(wait))
        return wait.result;
    if (milliseconds == 0)
        return WAIT_TIMEOUT;
    try {
        for (Waitable* object : wait.objects) {
            // In a wait for any object the same one may appear twice; a second link would break
            // the single entry that WakeWaiters relies on when it steps ahead.
            const bool linked = std::any_of(wait.links.begin(), wait.links.end(),
                                            [object](const auto& link) { return link.first == object; });
            if (!linked)
                wait.links.emplace_back(object, object->waiters_.insert(object->waiters_.end(), &wait));
        }
    } catch (...) {
        UnlinkWait(wait);
        throw;
    }
    WaitersChanged().notify_all();
    // The stored result is the only sign of success, so a spurious wake-up goes back to sleep.
    auto satisfied = [&wait]() ZRL_REQUIRES(DispatcherLock()) { return wait.result != kWaitPending; };
    if (milliseconds == INFINITE) {
        lock.Wait(wait.wake, satisfied);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // A satisfied wait was unlinked by WakeWaiters; a timed-out one is still linked and has to
        // leave the lists before the caller's WaitBlock disappears.
        if (!lock.WaitUntil(wait.wake, deadline, satisfied)) {
            UnlinkWait(wait);
            return WAIT_TIMEOUT;
        }
    }
    return wait.result;
}

DWORD WaitForObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds)
{
    WaitBlock wait;
    // A mutex compares its owner with this record, so the block must carry the waiting thread's
    // own.
    wait.thread = &CurrentThread();
    wait.objects = objects;
    wait.waitAll = waitAll;
    zrl::CriticalSectionLock lock(DispatcherLock());
    return WaitLocked(lock, wait, milliseconds);
}

} // namespace zrl::detail

using namespace zrl::detail;

// ---- Critical sections ----------------------------------------------------------

// The analysis sees these as the lock's acquire and release; their bodies work on the mutex.
void EnterCriticalSection(LPCRITICAL_SECTION cs) ZRL_NO_THREAD_SAFETY_ANALYSIS
{
    cs->mutex.lock();
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) noexcept ZRL_NO_THREAD_SAFETY_ANALYSIS
{
    return cs->mutex.try_lock() ? TRUE : FALSE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION cs) noexcept ZRL_NO_THREAD_SAFETY_ANALYSIS
{
    cs->mutex.unlock();
}

// ---- Kernel objects -----------------------------------------------------------------------

BOOL CloseHandle(HANDLE handle) noexcept
{
    // Handles to objects that are not waitable are refused and stay in the table.
    if (!RemoveHandle(handle, IsWaitable)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) noexcept
{
    return CreateObject(name,
                        [&] { return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE); });
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) noexcept
{
    return CreateObject(name,
                        [&] { return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE); });
}

BOOL SetEvent(HANDLE event) noexcept
{
    return WithObject<EventObject>(event, [](EventObject& e) ZRL_REQUIRES(DispatcherLock()) {
        e.Set();
        return ERROR_SUCCESS;
    });
}

BOOL ResetEvent(HANDLE event) noexcept
{
    return WithObject<EventObject>(event, [](EventObject& e) ZRL_REQUIRES(DispatcherLock()) {
        e.Reset();
        return ERROR_SUCCESS;
    });
}

namespace {

std::shared_ptr<SemaphoreObject> MakeSemaphore(LONG initialCount, LONG maximumCount)
{
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return std::make_shared<SemaphoreObject>(initialCount, maximumCount);
}

std::shared_ptr<MutexObject> MakeMutex(BOOL initialOwner)
{
    auto mutex = std::make_shared<MutexObject>();
    if (initialOwner) {
        ThreadRecord& self = CurrentThread();
        zrl::CriticalSectionLock lock(DispatcherLock());
        // The mutex is new and has no handle yet, so this take always succeeds and cannot report
        // abandonment.
        mutex->Take(self);
    }
    return mutex;
}

} // namespace

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCWSTR name) noexcept
{
    return CreateObject(name, [&] { return MakeSemaphore(initialCount, maximumCount); });
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) noexcept
{
    return CreateObject(name, [&] { return MakeSemaphore(initialCount, maximumCount); });
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) noexcept
{
    return WithObject<SemaphoreObject>(semaphore, [&](SemaphoreObject& s) ZRL_REQUIRES(DispatcherLock()) {
        return s.Release(releaseCount, previousCount);
    });
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) noexcept
{
    return CreateObject(name, [&] { return MakeMutex(initialOwner); });
}

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) noexcept
{
    return CreateObject(name, [&] { return MakeMutex(initialOwner); });
}

BOOL ReleaseMutex(HANDLE mutex) noexcept
{
    ThreadRecord& self = CurrentThread();
    std::shared_ptr<MutexObject> dropped; // outlives the lock below
    const auto release = [&](MutexObject& m) ZRL_REQUIRES(DispatcherLock()) { return m.Release(self, dropped); };
    return WithObject<MutexObject>(mutex, release);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (handles == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    WaitSet set;
    if (!LookupWaitables(count, handles, waitAll != FALSE, set))
        return WAIT_FAILED;
    // The wait works on plain pointers, so set has to live until it returns.
    return WaitForObjects(set.objects, waitAll != FALSE, milliseconds);
}

// ---- Threads ------------------------------------------------------------------------------

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                    DWORD creationFlags, DWORD* threadId) noexcept
{
    if (startAddress == nullptr || creationFlags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = nullptr;
    try {
        auto thread = std::make_shared<ThreadObject>();
        // The handle comes before the thread, because a started thread could not be taken back if
        // the table had no room. The catch block removes the handle if starting the thread fails.
        handle = InsertHandle(thread);
        if (handle == nullptr)
            throw std::bad_alloc();
        const DWORD id = nextThreadId.fetch_add(1);
        // The captured reference lets the thread record its exit code even when the creator has
        // closed the handle.
        std::thread([thread, id, startAddress, parameter] {
            presetThreadId = id;
            ThreadRecord& self = CurrentThread();
            const DWORD exitCode = startAddress(parameter);
            // Clean up before the handle is signalled, so a waiter sees the thread gone.
            ThreadEnding(self);
            zrl::CriticalSectionLock lock(DispatcherLock());
            thread->End(exitCode);
        }).detach();
        // The new thread may already be running, or have ended, when this is written, so its
        // routine cannot count on finding its id there.
        if (threadId)
            *threadId = id;
        return handle;
    } catch (...) {
        if (handle)
            RemoveHandle(handle, IsWaitable);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) noexcept
{
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both the ended flag and the code are read under the dispatcher lock, so a caller never sees
    // one without the other.
    return WithObject<ThreadObject>(thread, [exitCode](ThreadObject& t) ZRL_REQUIRES(DispatcherLock()) {
        *exitCode = t.ExitCode();
        return ERROR_SUCCESS;
    });
}

DWORD GetCurrentThreadId() noexcept
{
    return CurrentThread().id;
}

void Sleep(DWORD milliseconds)
{
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    // Taken as a plain number, INFINITE would end after about 49.7 days; the loop never returns.
    if (milliseconds == INFINITE)
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(24));
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ULONGLONG GetTickCount64() noexcept
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

DWORD GetTickCount() noexcept
{
    // Keeps the low 32 bits. Unsigned subtraction still gives the right interval across one wrap:
    // from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
    return static_cast<DWORD>(GetTickCount64());
}
