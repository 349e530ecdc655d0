/*
 * Runs callbacks at their due times on a fixed set of worker threads. ScheduleEx puts a task
 * record into a queue ordered by deadline. The dispatcher wakes on the timer, takes what is due
 * and posts it to an idle worker, which makes the call and then, through RunEnded, requeues or
 * finishes the record. Queue, task states and worker sets change under the scheduler lock, while
 * callbacks, thread joins and the release of holders are kept outside it. Stop joins the
 * dispatcher first, then the workers, and drops what is left.
 */
#include "RuntimeLIB/framework/OPCScheduler.h"

#include "RuntimeLIB/framework/OPCFileTime.h"
#include "platform/base/critical_section.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/comtime.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

// Beyond this the UTC time is taken to have moved apart from the monotonic time, and due
// times are mapped afresh.
constexpr std::chrono::milliseconds kDriftTolerance{1};

// A FILETIME counts units of 100 ns. The 64-bit type matters: a period of 500,000 ms is
// 5,000,000,000 ticks, which a DWORD product could not hold.
constexpr ULONGLONG kTicksPerMillisecond = 10'000;

// Shared by the starter and the new thread, because the thread may end before the starter has
// stored the handle. Neither side can know that it is the last user without the count.
struct ThreadStart
{
    OPCThreadProc routine;
    LPVOID argument;
    HANDLE handle = nullptr;
    std::atomic<int> parties{2}; // the starter and the thread; the last one closes the handle
};

void LeaveThreadStart(ThreadStart* start) noexcept
{
    // fetch_sub gives the value before the subtraction: the first to leave gets 2 and goes away,
    // the second gets 1 and cleans up.
    if (start->parties.fetch_sub(1) == 1) {
        CloseHandle(start->handle);
        delete start;
    }
}

DWORD ThreadStartRoutine(LPVOID parameter)
{
    auto* start = static_cast<ThreadStart*>(parameter);
    start->routine(start->argument);
    LeaveThreadStart(start);
    return 0;
}

void DestroyTasks(std::vector<COPCScheduledTask*>& tasks) noexcept
{
    for (COPCScheduledTask* task : tasks)
        delete task;
    tasks.clear();
}

} // namespace

HANDLE StartThread(OPCThreadProc routine, unsigned stackSize, LPVOID argument) noexcept
{
    if (routine == nullptr)
        return INVALID_HANDLE_VALUE;
    auto* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr)
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateThread(nullptr, stackSize, ThreadStartRoutine, start, 0, nullptr);
    if (handle == nullptr) {
        // No thread exists to leave as the second party, so the block is deleted directly;
        // LeaveThreadStart would only count down to 1.
        delete start;
        return INVALID_HANDLE_VALUE;
    }
    // Stored before leaving, so that whichever side is last finds the handle. After the leave the
    // block may be gone, hence the return of the local copy.
    start->handle = handle;
    LeaveThreadStart(start);
    return handle;
}

// ---- COPCScheduledTask ----------------------------------------------------------------------

COPCScheduledTask::COPCScheduledTask(COPCScheduler* scheduler, const FILETIME& due, DWORD periodMs, DWORD mode,
                                     OPCTaskProc callback, LPVOID context, IUnknown* holder) noexcept
    : m_pScheduler(scheduler), m_ftDue(due), m_dwPeriod(periodMs), m_dwMode(mode), m_pfnCallback(callback),
      m_pContext(context), m_pHolder(holder)
{
    if (m_pHolder)
        m_pHolder->AddRef();
}

COPCScheduledTask::~COPCScheduledTask()
{
    // This release may run the holder's own destruction code, which is why the record of a task
    // with a holder is deleted outside the scheduler lock.
    if (m_pHolder)
        m_pHolder->Release();
}

// ---- COPCTaskRegistry -----------------------------------------------------------------------

COPCTaskRegistry::COPCTaskRegistry() = default;

COPCTaskRegistry::~COPCTaskRegistry() = default;

COPCTaskRegistry& COPCTaskRegistry::Instance() noexcept
{
    static COPCTaskRegistry registry;
    return registry;
}

DWORD COPCTaskRegistry::Register(COPCScheduledTask* task)
{
    zrl::CriticalSectionLock lock(m_cs);
    // The search starts after the last id rather than at the lowest free one, so a freed id is not
    // reused soon. With 7 as the last id and 8 still in use, the task gets 9; 0 is passed over
    // because ScheduleEx reports it for a failure.
    DWORD id = m_dwLastId;
    do {
        ++id;
        if (id == 0)
            id = 1;
    } while (m_tasks.contains(id));
    // The insertion can throw, so it comes before the last id and the task's id are changed.
    m_tasks.emplace(id, task);
    m_dwLastId = id;
    task->m_dwId = id;
    return id;
}

void COPCTaskRegistry::Unregister(DWORD id) noexcept
{
    zrl::CriticalSectionLock lock(m_cs);
    m_tasks.erase(id);
}

COPCScheduledTask* COPCTaskRegistry::Find(DWORD id, const COPCScheduler* scheduler) const noexcept
{
    // The owner is compared here: a task of another scheduler may be destroyed as soon as this
    // critical section is left.
    zrl::CriticalSectionLock lock(m_cs);
    const auto found = m_tasks.find(id);
    if (found == m_tasks.end() || found->second->m_pScheduler != scheduler)
        return nullptr;
    // The pointer stays valid after this lock is left only because the caller holds its
    // scheduler's lock: tasks are unregistered under that lock before they are destroyed.
    return found->second;
}

DWORD COPCTaskRegistry::GetLastId() const noexcept
{
    zrl::CriticalSectionLock lock(m_cs);
    return m_dwLastId;
}

void COPCTaskRegistry::SetLastId(DWORD id) noexcept
{
    zrl::CriticalSectionLock lock(m_cs);
    m_dwLastId = id;
}

// ---- COPCWorkerThread -----------------------------------------------------------------------

COPCWorkerThread::COPCWorkerThread(COPCWorkerPool* pool) noexcept : m_pPool(pool) {}

COPCWorkerThread::~COPCWorkerThread()
{
    if (m_thread.joinable())
        Quit();
}

bool COPCWorkerThread::Start(int priority) noexcept
{
    m_nPriority = priority;
    try {
        // The thread constructor throws when no thread can be made. That becomes false here, so
        // the pool can carry on with the workers it already has.
        m_thread = std::thread(&COPCWorkerThread::Run, this);
        return true;
    } catch (...) {
        return false;
    }
}

void COPCWorkerThread::Post(DWORD code, COPCScheduledTask* task)
{
    {
        zrl::CriticalSectionLock lock(m_lock);
        // The command slot holds one entry, and overwriting a full one would lose a run. The
        // worker empties it before it starts the task, so a quit can be posted during a run and
        // lies there until that run is over.
        lock.Wait(m_commandChanged, [this]() ZRL_REQUIRES(m_lock) { return m_dwCode == kNoCommand; });
        m_dwCode = code;
        m_pTask = task;
    }
    // Poster and worker wait on the same condition variable for opposite states of the slot, so
    // all waiters are woken.
    m_commandChanged.notify_all();
}

void COPCWorkerThread::PostRun(COPCScheduledTask* task)
{
    Post(kRun, task);
}

void COPCWorkerThread::Quit()
{
    if (!m_thread.joinable())
        return;
    Post(kQuit, nullptr);
    m_thread.join();
}

void COPCWorkerThread::Run() noexcept
{
    // Stored before the first command is taken, so a callback that cancels its own task is
    // recognised by CancelEx as being on the worker's thread.
    m_dwThreadId.store(GetCurrentThreadId());
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        DWORD code = kNoCommand;
        COPCScheduledTask* task = nullptr;
        {
            zrl::CriticalSectionLock lock(m_lock);
            lock.Wait(m_commandChanged, [this]() ZRL_REQUIRES(m_lock) { return m_dwCode != kNoCommand; });
            code = std::exchange(m_dwCode, kNoCommand);
            task = std::exchange(m_pTask, nullptr);
        }
        m_commandChanged.notify_all();
        if (code == kQuit)
            break;
        // After a run the worker goes on with the next due task itself when there is one.
        while (code == kRun && task != nullptr) {
            IUnknown* holder = task->m_pHolder;
            if (holder)
                holder->AddRef();
            try {
                task->m_pfnCallback(task->m_pContext);
            } catch (...) {
                // A task reports its own failures; an escaped exception must not leave the
                // worker busy for ever.
            }
            // Let go before RunEnded, so the reference taken for this run is already gone when
            // others see the run as ended.
            if (holder)
                holder->Release();
            // RunEnded may delete the record or put it back into the queue, where another worker
            // can pick it up. From here on the old pointer must not be used, and it is replaced by
            // the next task or null.
            task = m_pPool->RunEnded(this, task);
        }
    }
    // S_FALSE, given when the thread was already initialised, counts as success and needs its
    // matching uninitialise too.
    if (SUCCEEDED(initialized))
        CoUninitialize();
}

// ---- COPCWorkerPool -------------------------------------------------------------------------

COPCWorkerPool::COPCWorkerPool(COPCScheduler* scheduler, DWORD workerCount, int priority) noexcept
    : m_pScheduler(scheduler), m_dwWorkers(workerCount), m_nPriority(priority)
{}

COPCWorkerPool::~COPCWorkerPool()
{
    Destroy();
}

DWORD COPCWorkerPool::Create()
{
    // Reserved now so that moving workers between the sets never allocates.
    m_workers.reserve(m_dwWorkers);
    m_idle.reserve(m_dwWorkers);
    m_busy.reserve(m_dwWorkers);
    for (DWORD i = 0; i < m_dwWorkers; ++i) {
        auto worker = std::make_unique<COPCWorkerThread>(this);
        if (!worker->Start(m_nPriority))
            break;
        m_workers.push_back(std::move(worker));
    }
    // Only the workers that really started count: if the third of four fails, the pool goes on
    // with two, and Start sizes m_running from that number.
    m_dwWorkers = static_cast<DWORD>(m_workers.size());
    zrl::CriticalSectionLock lock(m_pScheduler->m_lock);
    for (const auto& worker : m_workers)
        m_idle.push_back(worker.get());
    return m_dwWorkers;
}

COPCWorkerThread* COPCWorkerPool::Dispatch(COPCScheduledTask* task, zrl::CriticalSectionLock& lock)
{
    // The wait gives up the scheduler lock, which a worker needs in RunEnded to become idle and
    // end this wait.
    lock.Wait(m_freeWorker, [this] { return !m_idle.empty() || m_bStopping; });
    // Stopping wins even when a worker is idle. The task then stays in m_running, from where
    // TakeAllTasks drops it.
    if (m_bStopping)
        return nullptr;
    COPCWorkerThread* worker = m_idle.back();
    m_idle.pop_back();
    m_busy.push_back(worker);
    // Worker and state are set before the run is posted, so a CancelEx that comes in between
    // already sees a running task with a valid worker and waits for it.
    task->m_pWorker = worker;
    task->m_state = COPCScheduledTask::State::Running;
    return worker;
}

void COPCWorkerPool::SetStopping()
{
    m_bStopping = true;
    m_freeWorker.notify_all();
}

void COPCWorkerPool::Destroy()
{
    // Joining under the scheduler lock would deadlock, since a worker that ends a run needs that
    // lock. A second call finds the vectors empty, so the destructor can repeat it after Stop.
    for (auto& worker : m_workers)
        worker->Quit();
    m_workers.clear();
    m_idle.clear();
    m_busy.clear();
}

COPCScheduledTask* COPCWorkerPool::RunEnded(COPCWorkerThread* worker, COPCScheduledTask* task)
{
    COPCScheduledTask* finished = nullptr;
    COPCScheduledTask* next = nullptr;
    {
        zrl::CriticalSectionLock lock(m_pScheduler->m_lock);
        // Ending the old run and taking the next task happen in one locked stretch. FinishRun
        // removes its entry from m_running before TakeDueTask adds one, which keeps the vector
        // within its reserved capacity.
        finished = m_pScheduler->FinishRun(task);
        // A task the dispatcher holds is older than any in the queue: then the worker goes
        // idle and takes that one from the dispatcher instead.
        if (!m_bStopping && m_pScheduler->m_nTaken == 0)
            next = m_pScheduler->TakeDueTask();
        if (next) {
            // The worker stays in the busy set and gets the task as the return value, without a
            // detour through the dispatcher or its own command slot.
            next->m_pWorker = worker;
            next->m_state = COPCScheduledTask::State::Running;
        } else {
            std::erase(m_busy, worker);
            m_idle.push_back(worker);
            // The dispatcher is the one thread that waits for a free worker, so waking one waiter
            // is enough.
            m_freeWorker.notify_one();
        }
        if (finished && finished->m_pHolder == nullptr) {
            // Nothing outside runs when it goes.
            m_pScheduler->m_nFinishing--;
            delete finished;
            finished = nullptr;
        }
    }
    if (finished) {
        // Releases the holder, outside the lock.
        delete finished;
        // The count drops only after the holder has been released, so WaitForIdle does not return
        // while that release is still running.
        zrl::CriticalSectionLock lock(m_pScheduler->m_lock);
        --m_pScheduler->m_nFinishing;
    }
    m_pScheduler->m_changed.notify_all();
    return next;
}

// ---- COPCScheduler --------------------------------------------------------------------------

COPCScheduler::COPCScheduler(DWORD workerCount, int workerPriority, COPCClock& clock)
    : m_clock(clock), m_dwWorkerCount(workerCount), m_nWorkerPriority(workerPriority), m_timer(clock),
      m_seenClockChanges(m_timer.GetSeenChanges())
{}

COPCScheduler::~COPCScheduler()
{
    // Does nothing when the scheduler is not started; the queue can still hold tasks then, because
    // ScheduleEx accepts them without a running dispatcher.
    Stop();
    // Tasks queued while the scheduler was not running.
    std::vector<COPCScheduledTask*> tasks;
    {
        zrl::CriticalSectionLock lock(m_lock);
        TakeAllTasks(tasks);
    }
    DestroyTasks(tasks);
}

DWORD COPCScheduler::GetWorkerCount() const noexcept
{
    // While started this is the number of workers that came up, which can be lower than the number
    // asked for; before Start and after Stop it is the latter.
    return m_bStarted.load() ? m_dwStartedWorkers.load() : m_dwWorkerCount;
}

bool COPCScheduler::Start()
{
    zrl::CriticalSectionLock state(m_stateLock);
    if (m_bStarted.load())
        return true;
    if (!m_timer.IsValid())
        return false;
    try {
        auto pool = std::make_unique<COPCWorkerPool>(this, m_dwWorkerCount, m_nWorkerPriority);
        if (pool->Create() == 0)
            return false;
        zrl::CriticalSectionLock lock(m_lock);
        // TakeDueTask is noexcept and must not allocate. Four workers can have four running tasks,
        // and the dispatcher can hold a fifth while it waits for a free worker, which gives the +
        // 1.
        m_running.reserve(pool->GetWorkerCount() + 1);
        m_dwStartedWorkers.store(pool->GetWorkerCount());
        m_pool = std::move(pool);
        // Set before the thread is made, because the dispatcher leaves its loop as soon as it
        // reads false.
        m_bRun.store(true);
        m_bDispatching = true;
        m_bDispatcherAwake = false;
        try {
            // Its first work waits for the lock, which is held until the start is complete.
            m_dispatcher = std::thread(&COPCScheduler::DispatcherLoop, this);
        } catch (...) {
            m_bRun.store(false);
            m_bDispatching = false;
            // The pool is moved back into the local variable so that its workers can be joined
            // after the lock is left.
            pool = std::move(m_pool);
            lock.Unlock();
            pool->Destroy();
            return false;
        }
        m_nDispatcherPriority = OPC_THREAD_PRIORITY_HIGHEST;
        static std::atomic<ULONGLONG> runs{0};
        m_runNumber.store(++runs);
        m_bStarted.store(true);
        // Tasks queued before the start did not aim the timer, as ArmTimer does nothing while
        // m_bRun is false; this call catches up for them.
        ArmTimer();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool COPCScheduler::Stop()
{
    zrl::CriticalSectionLock state(m_stateLock);
    if (!m_bStarted.load())
        return true;
    {
        zrl::CriticalSectionLock lock(m_lock);
        // Changed under the lock that ArmTimer runs under: an earlier aim is overridden by the
        // deadline set below, and a later call sees false and leaves the timer alone.
        m_bRun.store(false);
        m_pool->SetStopping();
        // Fires at once: the dispatcher leaves its loop; nothing re-arms it meanwhile.
        m_timer.SetDeadline(SteadyTime::min());
    }
    m_changed.notify_all();
    // Joined before the workers are destroyed, since the dispatcher may still be in Dispatch or
    // PostRun, which use the pool and its workers.
    m_dispatcher.join();
    // Runs in progress end normally (a periodic one may requeue itself meanwhile).
    m_pool->Destroy();

    std::vector<COPCScheduledTask*> tasks;
    {
        zrl::CriticalSectionLock lock(m_lock);
        TakeAllTasks(tasks);
        m_pool.reset();
        m_bStarted.store(false);
    }
    m_changed.notify_all();
    // Done after the scheduler lock is left, because each deletion may release a holder.
    DestroyTasks(tasks);
    return true;
}

void COPCScheduler::TakeAllTasks(std::vector<COPCScheduledTask*>& tasks)
{
    // Those taken from the queue but never handed to a worker, then the waiting ones.
    std::vector<COPCScheduledTask*> running;
    // The swap also gives away the reserved capacity of m_running; the next Start reserves it
    // again.
    running.swap(m_running);
    Queue queue;
    queue.swap(m_queue);
    // TakeDueTask counted these as active, and no FinishRun will come for them to take that back.
    m_lActive.fetch_sub(static_cast<LONG>(running.size()));
    m_nTaken = 0;
    UpdateWaitingCount();
    tasks.reserve(running.size() + queue.size());
    for (COPCScheduledTask* task : running)
        tasks.push_back(task);
    for (auto& entry : queue)
        tasks.push_back(entry.second);
    auto& registry = COPCTaskRegistry::Instance();
    for (COPCScheduledTask* task : tasks) {
        registry.Unregister(task->m_dwId);
        task->m_state = COPCScheduledTask::State::Finished;
    }
}

bool COPCScheduler::Schedule(OPCTaskProc callback, LPVOID context, const FILETIME& firstDue, DWORD periodMs, DWORD* pId,
                             IUnknown* holder)
{
    return ScheduleEx(callback, context, firstDue, periodMs, OPC_RESCHEDULE_FROM_DUE, pId, holder);
}

bool COPCScheduler::ScheduleEx(OPCTaskProc callback, LPVOID context, const FILETIME& firstDue, DWORD periodMs,
                               DWORD mode, DWORD* pId, IUnknown* holder)
{
    if (pId)
        *pId = 0;
    if (callback == nullptr || !zrl::AllocationAllowed())
        return false;
    auto* task = new (std::nothrow) COPCScheduledTask(this, firstDue, periodMs, mode, callback, context, holder);
    if (task == nullptr)
        return false;
    {
        zrl::CriticalSectionLock lock(m_lock);
        try {
            // Passed by pointer because an unset due time is replaced by the current time, which
            // FinishRun later needs as the base for the next due time.
            const SteadyTime deadline = ToDeadline(&task->m_ftDue);
            const DWORD id = COPCTaskRegistry::Instance().Register(task);
            try {
                task->m_entry = m_queue.emplace(deadline, task);
            } catch (...) {
                COPCTaskRegistry::Instance().Unregister(id);
                throw;
            }
            UpdateWaitingCount();
            // Only a new head of the queue changes when the timer must fire. A task with the same
            // deadline as the head goes in behind it and needs no new aim.
            if (task->m_entry == m_queue.begin())
                ArmTimer();
            // Written while the lock is held: no thread can take the task before the lock is left,
            // so the caller's id is set before the callback can run.
            if (pId)
                *pId = id;
            return true;
        } catch (const std::bad_alloc&) {
        }
    }
    // The record never reached the queue, or was taken out of the registry again; it is deleted
    // outside the lock because that releases the holder.
    delete task;
    return false;
}

bool COPCScheduler::Reschedule(DWORD id, const FILETIME& newDue, DWORD newPeriodMs)
{
    {
        zrl::CriticalSectionLock lock(m_lock);
        COPCScheduledTask* task = Lookup(id);
        if (task == nullptr || task->m_bCancelled)
            return false;
        // Set before the state is checked, since FinishRun reads the period when the run ends. A
        // new period of 0 makes the run in progress the last one.
        task->m_dwPeriod = newPeriodMs;
        if (task->m_state != COPCScheduledTask::State::Waiting)
            return false;
        FILETIME due = newDue;
        const SteadyTime deadline = ToDeadline(&due);
        const COPCScheduledTask* first = m_queue.begin()->second;
        // Moving the existing node changes its key without allocating, so the task cannot be lost
        // halfway for want of memory.
        auto node = m_queue.extract(task->m_entry);
        node.key() = deadline;
        task->m_entry = m_queue.insert(std::move(node));
        task->m_ftDue = due;
        // The head may be another task now, or the same one with a new deadline: moving the first
        // task from 10 to 15 while the next waits for 20 keeps it first, yet the timer still aims
        // at 10.
        if (m_queue.begin()->second != first || first == task)
            ArmTimer();
    }
    m_changed.notify_all();
    return true;
}

COPCScheduler::CancelResult COPCScheduler::CancelEx(DWORD id, bool wait)
{
    using State = COPCScheduledTask::State;
    zrl::CriticalSectionLock lock(m_lock);
    COPCScheduledTask* task = Lookup(id);
    if (task == nullptr)
        return CancelResult::NotFound;
    if (task->m_state == State::Waiting) {
        const bool wasFirst = task->m_entry == m_queue.begin();
        m_queue.erase(task->m_entry);
        UpdateWaitingCount();
        COPCTaskRegistry::Instance().Unregister(id);
        task->m_state = State::Finished;
        if (wasFirst)
            ArmTimer();
        lock.Unlock();
        m_changed.notify_all();
        delete task;
        return CancelResult::Removed;
    }
    // Taken or running: it ends after this run instead of going back to the queue.
    task->m_bCancelled = true;
    // A task that is only taken has no worker for this run yet, and a callback waiting for its own
    // run would wait for ever.
    if (!wait || task->m_state != State::Running || task->m_pWorker->GetThreadId() == GetCurrentThreadId())
        return CancelResult::RunInProgress;
    // A count above 0 tells FinishRun to leave the record alive, as the wait below still reads it.
    ++task->m_nCancelWaiters;
    m_changed.notify_all();
    lock.Wait(m_changed, [task] { return task->m_state == State::Finished; });
    // With two cancellers the first brings the count from 2 to 1 and leaves, the second reaches 0
    // and deletes. No new one can join, because FinishRun has already unregistered the id.
    const bool last = --task->m_nCancelWaiters == 0;
    lock.Unlock();
    if (last)
        delete task;
    return CancelResult::WaitedForRun;
}

bool COPCScheduler::Cancel(DWORD id, bool wait)
{
    switch (CancelEx(id, wait)) {
    case CancelResult::Removed:
    case CancelResult::WaitedForRun:
        return true;
    case CancelResult::RunInProgress:
        return !wait;
    case CancelResult::NotFound:
        break;
    }
    return false;
}

bool COPCScheduler::WaitForIdle(DWORD milliseconds)
{
    zrl::CriticalSectionLock lock(m_lock);
    return lock.WaitFor(m_changed, std::chrono::milliseconds(milliseconds), [this]() ZRL_REQUIRES(m_lock) {
        // A clock change the dispatcher has not dealt with may be about to make waiting tasks due,
        // so the scheduler does not count as idle until it has caught up.
        if (!m_running.empty() || m_nFinishing != 0 || m_seenClockChanges != m_clock.GetChangeCount())
            return false;
        // The queue is ordered by deadline, so if its first task is not due, none is.
        return m_queue.empty() || m_queue.begin()->first > m_clock.SteadyNow();
    });
}

COPCScheduledTask* COPCScheduler::Lookup(DWORD id) const noexcept
{
    return COPCTaskRegistry::Instance().Find(id, this);
}

COPCClock::SteadyTime COPCScheduler::ToDeadline(FILETIME* due) noexcept
{
    FILETIME now{};
    SteadyTime steadyNow;
    m_clock.Read(&now, &steadyNow);
    if (!IsFileTimeSet(*due)) {
        *due = now;
        return steadyNow;
    }
    const ULONGLONG nowTicks = zrl::FileTimeToUInt64(now);
    if (m_bHaveBase) {
        // Compares how far UTC and monotonic time have moved since the base was taken. If UTC
        // advanced 5,600 ms while 600 ms passed, the drift is 5,000 ms and the base is dropped; a
        // system time set back gives a negative drift, hence the two tests.
        const auto drift = FileTimeSpan(m_baseFileTime, nowTicks) - (steadyNow - m_baseSteady);
        if (drift > kDriftTolerance || drift < -kDriftTolerance)
            m_bHaveBase = false;
    }
    if (!m_bHaveBase) {
        m_bHaveBase = true;
        m_baseFileTime = nowTicks;
        m_baseSteady = steadyNow;
    }
    // With a base of UTC 1,000 ms and monotonic 50 ms, a due time of 3,000 ms becomes the deadline
    // 2,050 ms. A due time in the past gives a deadline already reached, so the task is due at
    // once.
    return m_baseSteady + FileTimeSpan(m_baseFileTime, zrl::FileTimeToUInt64(*due));
}

void COPCScheduler::ArmTimer() noexcept
{
    // After Stop has aimed the timer at its end nothing may aim it elsewhere; a dispatcher
    // handing out tasks looks at the queue again before it waits.
    if (!m_bRun.load() || m_bDispatcherAwake)
        return;
    if (m_queue.empty())
        m_timer.Cancel();
    else
        m_timer.SetDeadline(m_queue.begin()->first);
}

void COPCScheduler::RemoveRunning(COPCScheduledTask* task) noexcept
{
    const auto found = std::find(m_running.begin(), m_running.end(), task);
    if (found != m_running.end()) {
        *found = m_running.back();
        // The last entry fills the gap, so the order of m_running is not kept: removing A from A,
        // B, C leaves C, B.
        m_running.pop_back();
    }
}

void COPCScheduler::DispatcherLoop() noexcept
{
    ULONGLONG seenChanges = m_timer.GetSeenChanges();
    for (;;) {
        const DWORD result = m_timer.WaitSliced(INFINITE);
        if (result == WAIT_FAILED)
            break;
        if (result == kWaitClockSetBack)
            RequeueAll();
        if (!m_bRun.load())
            break;
        RunDueTasks();
        // Published only after RunDueTasks, so that when WaitForIdle sees the change as handled,
        // the tasks it made due have already gone out.
        if (m_timer.GetSeenChanges() != seenChanges) {
            seenChanges = m_timer.GetSeenChanges();
            {
                zrl::CriticalSectionLock lock(m_lock);
                m_seenClockChanges = seenChanges;
            }
            m_changed.notify_all();
        }
    }
    {
        zrl::CriticalSectionLock lock(m_lock);
        m_bDispatching = false;
    }
    m_changed.notify_all();
}

COPCScheduledTask* COPCScheduler::TakeDueTask() noexcept
{
    if (!m_bRun.load() || m_queue.empty() || m_queue.begin()->first > m_clock.SteadyNow())
        return nullptr;
    COPCScheduledTask* task = m_queue.begin()->second;
    // The node is kept in the task, so a periodic task can go back into the queue without
    // allocating, and FinishRun can work out the next deadline from its key.
    task->m_node = m_queue.extract(m_queue.begin());
    task->m_state = COPCScheduledTask::State::Taken;
    m_running.push_back(task); // never beyond the reserved capacity
    UpdateWaitingCount();
    m_lActive.fetch_add(1);
    return task;
}

void COPCScheduler::RunDueTasks()
{
    zrl::CriticalSectionLock lock(m_lock);
    // Every task that is due goes out in queue order before the timer is aimed again; until
    // then nothing needs to wake the dispatcher.
    m_bDispatcherAwake = true;
    while (COPCScheduledTask* task = TakeDueTask()) {
        // Keeps a worker that ends its run in the meantime from taking a later task from the queue
        // ahead of this one.
        m_nTaken = 1;
        // Waits for a free worker without the lock; Stop ends the wait.
        COPCWorkerThread* worker = m_pool->Dispatch(task, lock);
        // The task, m_nTaken and m_bDispatcherAwake stay as they are: Stop clears the first two
        // through TakeAllTasks, and the next Start resets the flag.
        if (worker == nullptr)
            return;
        m_nTaken = 0;
        // Posting may wait for the worker, which takes the lock when its run ends.
        lock.Unlock();
        worker->PostRun(task);
        lock.Lock();
    }
    // Cleared first, as ArmTimer returns early while it is set. The last look at the queue and the
    // new aim share one locked stretch, so a task scheduled by another thread cannot slip in
    // between unnoticed.
    m_bDispatcherAwake = false;
    ArmTimer();
}

void COPCScheduler::RequeueAll()
{
    {
        zrl::CriticalSectionLock lock(m_lock);
        m_bHaveBase = false;
        std::vector<COPCScheduledTask*> tasks;
        try {
            // All the memory needed is taken before the queue is touched, so a failure leaves
            // every task with its old deadline.
            tasks.reserve(m_queue.size());
        } catch (const std::bad_alloc&) {
            return;
        }
        for (auto& entry : m_queue)
            tasks.push_back(entry.second);
        std::sort(tasks.begin(), tasks.end(),
                  [](const COPCScheduledTask* a, const COPCScheduledTask* b) { return a->m_dwId < b->m_dwId; });
        // Equal keys keep their order of insertion.
        const SteadyTime now = m_clock.SteadyNow();
        for (COPCScheduledTask* task : tasks) {
            // Goes through the copied list because reinserting changes the order of the queue.
            // Tasks 7, 3 and 5 are sorted to 3, 5, 7 and go in with the same key, so they also
            // come out in that order. Their m_ftDue is left unchanged.
            auto node = m_queue.extract(task->m_entry);
            node.key() = now;
            task->m_entry = m_queue.insert(std::move(node));
        }
    }
}

COPCScheduledTask* COPCScheduler::FinishRun(COPCScheduledTask* task) noexcept
{
    using State = COPCScheduledTask::State;
    m_lActive.fetch_sub(1);
    m_lCompleted.fetch_add(1);
    RemoveRunning(task);
    if (task->m_dwPeriod != 0 && !task->m_bCancelled) {
        FILETIME now{};
        SteadyTime steadyNow;
        m_clock.Read(&now, &steadyNow);
        const auto period = std::chrono::milliseconds(task->m_dwPeriod);
        const ULONGLONG periodTicks = task->m_dwPeriod * kTicksPerMillisecond;
        SteadyTime& deadline = task->m_node.key();
        // UTC due time and monotonic deadline move on together. With a period of 1,000 ms and a
        // deadline of 5,000, a run ending at 5,300 is next due at 6,000, but one ending at 6,400
        // has missed that and gets 7,400. In the other mode the run ending at 5,300 gives 6,300.
        ULONGLONG due = zrl::FileTimeToUInt64(task->m_ftDue) + periodTicks;
        deadline += period;
        // A task that fell behind (a long run, a stall) runs once and goes on from now, instead
        // of running back to back until it has caught up.
        if (task->m_dwMode != OPC_RESCHEDULE_FROM_DUE || deadline < steadyNow) {
            deadline = steadyNow + period;
            due = zrl::FileTimeToUInt64(now) + periodTicks;
        }
        task->m_ftDue = zrl::UInt64ToFileTime(due);
        task->m_entry = m_queue.insert(std::move(task->m_node));
        task->m_state = State::Waiting;
        UpdateWaitingCount();
        if (task->m_entry == m_queue.begin())
            ArmTimer();
        return nullptr;
    }
    // From here Lookup no longer finds the id, so a later cancel or reschedule cannot reach a
    // record that is about to be deleted.
    COPCTaskRegistry::Instance().Unregister(task->m_dwId);
    task->m_state = State::Finished;
    // A waiting Cancel destroys it once it has seen it finished.
    if (task->m_nCancelWaiters != 0)
        return nullptr;
    // Raised in the same locked stretch that removed the task from m_running, so WaitForIdle sees
    // no gap between the end of the run and the clean-up in RunEnded.
    ++m_nFinishing;
    return task;
}
