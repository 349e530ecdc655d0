// Timed and periodic tasks on a pool of worker threads. Each scheduler has one dispatcher
// thread that waits for the earliest due task and hands it to an idle worker; task ids are
// unique across all schedulers of the process.
//
// Due times are UTC FILETIMEs; each one becomes a deadline on the clock's monotonic time when
// the task is queued, so periods and waits are not moved by changes of the system time. A
// system time set back still makes every waiting task due at once, in ascending id order.
//
// Locks: the scheduler lock (the pool's mutex) before the task registry's critical section.
// No callback, and no release of a task's holder, runs under either. A task record's run state
// and the pool's worker sets are guarded by their scheduler's lock too; the build does not check
// those, because the scheduler reaches them through pointers (task->m_pScheduler->m_lock) that
// the analysis cannot prove to be its own lock.
#pragma once

#include "RuntimeLIB/framework/OPCClock.h"
#include "RuntimeLIB/framework/OPCInstanceCount.h"
#include "RuntimeLIB/framework/OPCWaitableTimer.h"
#include "platform/base/critical_section.h"
#include "platform/com/types.h"
#include "platform/service/sync.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class COPCScheduler;
class COPCWorkerPool;
class COPCWorkerThread;

// A task's work, called with the task's context on a worker thread.
using OPCTaskProc = void (*)(LPVOID context);
// The routine of a thread started by StartThread.
using OPCThreadProc = void (*)(LPVOID argument);

// Reschedule modes of ScheduleEx.
inline constexpr DWORD OPC_RESCHEDULE_FROM_DUE = 0; // next due = previous due + period
inline constexpr DWORD OPC_RESCHEDULE_FROM_END = 1; // next due = end of the run + period

// Windows thread priorities; kept as a setting (threads here run at the default priority).
inline constexpr int OPC_THREAD_PRIORITY_NORMAL = 0;
inline constexpr int OPC_THREAD_PRIORITY_HIGHEST = 2;

// Starts a detached thread running routine(argument). The handle is a mark that the thread
// started, not owned by the caller (it is closed when the thread ends); INVALID_HANDLE_VALUE
// when the thread could not be started. A stack size of 0 is the default one.
HANDLE StartThread(OPCThreadProc routine, unsigned stackSize, LPVOID argument) noexcept;

// ---- COPCScheduledTask ----------------------------------------------------------------------

// One scheduled task, owned by its scheduler; allocated once and reused for every run.
class COPCScheduledTask
{
public:
    ~COPCScheduledTask();
    COPCScheduledTask(const COPCScheduledTask&) = delete;
    COPCScheduledTask& operator=(const COPCScheduledTask&) = delete;

    DWORD GetId() const noexcept { return m_dwId; }

    // Task records alive now and ever made, in the process.
    static LONG GetInstanceCount() noexcept { return COPCInstanceCount<kCountScheduledTask>::Live(); }
    static LONG GetTotalInstanceCount() noexcept { return COPCInstanceCount<kCountScheduledTask>::Total(); }

private:
    friend class COPCScheduler;
    friend class COPCWorkerPool;
    friend class COPCWorkerThread;
    friend class COPCTaskRegistry;
    friend class COPCSchedulerTestAccess;

    using Queue = std::multimap<COPCClock::SteadyTime, COPCScheduledTask*>;

    enum class State
    {
        Waiting,  // in the queue
        Taken,    // out of the queue, the dispatcher looks for a free worker
        Running,  // handed to a worker
        Finished, // its last run ended, or it was cancelled or dropped
    };

    COPCScheduledTask(COPCScheduler* scheduler, const FILETIME& due, DWORD periodMs, DWORD mode, OPCTaskProc callback,
                      LPVOID context, IUnknown* holder) noexcept;

    COPCScheduler* const m_pScheduler;
    DWORD m_dwId = 0;
    FILETIME m_ftDue;
    DWORD m_dwPeriod;
    DWORD m_dwMode;
    const OPCTaskProc m_pfnCallback;
    const LPVOID m_pContext;
    IUnknown* const m_pHolder;
    COPCWorkerThread* m_pWorker = nullptr; // the worker of the last run
    State m_state = State::Waiting;
    bool m_bCancelled = false;
    unsigned m_nCancelWaiters = 0;
    Queue::iterator m_entry{}; // while waiting
    Queue::node_type m_node;   // while out of the queue; its key is the last deadline

private:
    COPCInstanceCount<kCountScheduledTask> m_instanceCount;
};

// ---- COPCTaskRegistry -----------------------------------------------------------------------

// The process-wide map from task id to task record.
class COPCTaskRegistry
{
public:
    static COPCTaskRegistry& Instance() noexcept;

    // Gives the task the id after the last one handed out, wrapping from 0xFFFFFFFF to 1 and
    // skipping ids in use. Throws std::bad_alloc (nothing is changed then).
    DWORD Register(COPCScheduledTask* task);
    void Unregister(DWORD id) noexcept;
    // The task with the id when it belongs to the scheduler, else null.
    COPCScheduledTask* Find(DWORD id, const COPCScheduler* scheduler) const noexcept;

    DWORD GetLastId() const noexcept;
    // Test hook: the next id handed out is the one after `id`.
    void SetLastId(DWORD id) noexcept;

    COPCTaskRegistry(const COPCTaskRegistry&) = delete;
    COPCTaskRegistry& operator=(const COPCTaskRegistry&) = delete;

private:
    COPCTaskRegistry();
    ~COPCTaskRegistry();

    mutable CRITICAL_SECTION m_cs;
    DWORD m_dwLastId ZRL_GUARDED_BY(m_cs) = 0;
    std::map<DWORD, COPCScheduledTask*> m_tasks ZRL_GUARDED_BY(m_cs);
};

// ---- COPCWorkerThread -----------------------------------------------------------------------

class COPCWorkerThread
{
public:
    explicit COPCWorkerThread(COPCWorkerPool* pool) noexcept;
    ~COPCWorkerThread();
    COPCWorkerThread(const COPCWorkerThread&) = delete;
    COPCWorkerThread& operator=(const COPCWorkerThread&) = delete;

    // False when the thread could not be started.
    bool Start(int priority) noexcept;
    // Waits until the worker has taken its previous command, then posts the run.
    void PostRun(COPCScheduledTask* task);
    // Posts the quit and joins the thread, so its current run, if any, has ended.
    void Quit();
    // 0 until the thread has begun.
    DWORD GetThreadId() const noexcept { return m_dwThreadId.load(); }

private:
    enum : DWORD
    {
        kNoCommand = 0,
        kQuit = 1,
        kRun = 2,
    };

    void Post(DWORD code, COPCScheduledTask* task);
    void Run() noexcept;

    COPCWorkerPool* const m_pPool;
    std::thread m_thread;
    std::atomic<DWORD> m_dwThreadId{0};
    int m_nPriority = OPC_THREAD_PRIORITY_NORMAL;
    CRITICAL_SECTION m_lock;
    std::condition_variable_any m_commandChanged;
    DWORD m_dwCode ZRL_GUARDED_BY(m_lock) = kNoCommand;
    COPCScheduledTask* m_pTask ZRL_GUARDED_BY(m_lock) = nullptr;
};

// ---- COPCWorkerPool -------------------------------------------------------------------------

// The workers of one scheduler. Its lock is the scheduler's lock.
class COPCWorkerPool
{
public:
    COPCWorkerPool(COPCScheduler* scheduler, DWORD workerCount, int priority) noexcept;
    ~COPCWorkerPool();
    COPCWorkerPool(const COPCWorkerPool&) = delete;
    COPCWorkerPool& operator=(const COPCWorkerPool&) = delete;

    // Starts the workers one by one, stopping at the first that fails; the number started.
    DWORD Create();
    DWORD GetWorkerCount() const noexcept { return m_dwWorkers; }

    // Dispatcher thread, `lock` holding the scheduler lock: waits, with the lock released
    // meanwhile, for an idle worker and marks the task running on it. Returns with the lock
    // held; the caller posts the run to the worker after leaving the lock. Null when the pool
    // is stopping (the task was not handed out).
    COPCWorkerThread* Dispatch(COPCScheduledTask* task, zrl::CriticalSectionLock& lock);
    // Under the scheduler lock: ends a Dispatch wait and refuses further ones.
    void SetStopping();
    // Quits and joins every worker; not under the scheduler lock.
    void Destroy();

    // Worker thread: its run of the task has ended. Answers the next due task, which the
    // worker runs at once, or null when the worker has gone idle.
    COPCScheduledTask* RunEnded(COPCWorkerThread* worker, COPCScheduledTask* task);

private:
    COPCScheduler* const m_pScheduler;
    DWORD m_dwWorkers;
    const int m_nPriority;
    std::vector<std::unique_ptr<COPCWorkerThread>> m_workers;
    // Guarded by the scheduler lock (unchecked by the build, see the head of this file).
    std::vector<COPCWorkerThread*> m_idle;
    std::vector<COPCWorkerThread*> m_busy;
    bool m_bStopping = false;
    std::condition_variable_any m_freeWorker;
};

// ---- COPCScheduler --------------------------------------------------------------------------

class COPCScheduler
{
public:
    enum class CancelResult
    {
        NotFound,      // no task of this scheduler has the id
        Removed,       // it was waiting; it is gone and will not run
        RunInProgress, // its run is in progress or about to start; it will not be requeued
        WaitedForRun,  // its run was in progress and has ended; it will not run again
    };

    COPCScheduler(DWORD workerCount, int workerPriority, COPCClock& clock = GetSystemClock());
    ~COPCScheduler();
    COPCScheduler(const COPCScheduler&) = delete;
    COPCScheduler& operator=(const COPCScheduler&) = delete;

    // Starts the workers and the dispatcher; false when no worker or the dispatcher could be
    // started, or the timer got no slot. True at once when already started. The priorities
    // are kept as settings only: every thread runs at the default priority.
    bool Start();
    // Ends the dispatcher and the workers (a run in progress is let finish) and destroys the
    // waiting tasks without running them. Always true. Not from a task of this scheduler.
    // The caller holds no lock that a callback may take.
    bool Stop();

    // A zero first due time means now; a period of 0 runs the task once. The holder, when
    // given, is held until the task is destroyed and again around each run. False, with id 0,
    // when the task record cannot be made (or the callback is null).
    bool Schedule(OPCTaskProc callback, LPVOID context, const FILETIME& firstDue, DWORD periodMs, DWORD* pId,
                  IUnknown* holder = nullptr);
    bool ScheduleEx(OPCTaskProc callback, LPVOID context, const FILETIME& firstDue, DWORD periodMs, DWORD mode,
                    DWORD* pId, IUnknown* holder = nullptr);
    // True when the task was waiting and now waits for the new due time (zero = now) with the
    // new period. A task whose run is in progress keeps its due time and gives false, but
    // takes the new period for its next due time. A cancelled task gives false.
    bool Reschedule(DWORD id, const FILETIME& newDue, DWORD newPeriodMs);
    // With wait, a run in progress on another thread is waited for. It is not waited for when
    // the task has not yet been handed to a worker or runs on the calling thread
    // (RunInProgress then).
    CancelResult CancelEx(DWORD id, bool wait);
    // True for Removed and WaitedForRun, and for RunInProgress without wait.
    bool Cancel(DWORD id, bool wait = false);

    // Statistics, read without the lock.
    LONG GetWaitingCount() const noexcept { return m_lWaiting.load(); }
    LONG GetActiveCount() const noexcept { return m_lActive.load(); }
    LONG GetCompletedCount() const noexcept { return m_lCompleted.load(); }
    DWORD GetWorkerCount() const noexcept;
    bool IsStarted() const noexcept { return m_bStarted.load(); }
    // Which start of a scheduler in the process this run is (1, 2, ...): what was left waiting
    // by an earlier run, which Stop dropped unrun, belongs to no later one.
    ULONGLONG GetRunNumber() const noexcept { return m_runNumber.load(); }
    COPCClock& GetClock() const noexcept { return m_clock; }

    // Waits until no run is in progress or being cleaned up after, no waiting task is due and
    // the dispatcher has seen every change of the clock; false when `milliseconds` of real time
    // passed first.
    bool WaitForIdle(DWORD milliseconds);

private:
    friend class COPCWorkerPool;
    friend class COPCSchedulerTestAccess; // tests look at the dispatcher's and cancellers' state
    using Queue = COPCScheduledTask::Queue;
    using SteadyTime = COPCClock::SteadyTime;

    void DispatcherLoop() noexcept;
    void RunDueTasks();
    void RequeueAll();
    // The rest under the scheduler lock.
    COPCScheduledTask* TakeDueTask() noexcept ZRL_REQUIRES(m_lock);
    COPCScheduledTask* FinishRun(COPCScheduledTask* task) noexcept ZRL_REQUIRES(m_lock);
    SteadyTime ToDeadline(FILETIME* due) noexcept ZRL_REQUIRES(m_lock);
    void ArmTimer() noexcept ZRL_REQUIRES(m_lock);
    void TakeAllTasks(std::vector<COPCScheduledTask*>& tasks) ZRL_REQUIRES(m_lock);
    void RemoveRunning(COPCScheduledTask* task) noexcept ZRL_REQUIRES(m_lock);
    COPCScheduledTask* Lookup(DWORD id) const noexcept ZRL_REQUIRES(m_lock);
    void UpdateWaitingCount() noexcept ZRL_REQUIRES(m_lock) { m_lWaiting.store(static_cast<LONG>(m_queue.size())); }

    COPCClock& m_clock;
    const DWORD m_dwWorkerCount;
    const int m_nWorkerPriority;
    int m_nDispatcherPriority ZRL_GUARDED_BY(m_stateLock) = OPC_THREAD_PRIORITY_NORMAL;

    CRITICAL_SECTION m_stateLock; // serialises Start, Stop and the destructor; taken before m_lock
    CRITICAL_SECTION m_lock ZRL_ACQUIRED_AFTER(m_stateLock); // the scheduler lock (pool mutex)
    std::condition_variable_any m_changed;                   // a run ended, a task left, the dispatcher looked again
    Queue m_queue ZRL_GUARDED_BY(m_lock);
    // Capacity reserved for every worker + 1.
    std::vector<COPCScheduledTask*> m_running ZRL_GUARDED_BY(m_lock);
    // Finished tasks being destroyed by their worker.
    unsigned m_nFinishing ZRL_GUARDED_BY(m_lock) = 0;
    // 1 while the dispatcher holds a task and waits for a worker.
    unsigned m_nTaken ZRL_GUARDED_BY(m_lock) = 0;
    // Handing out tasks: it looks at the queue before it waits.
    bool m_bDispatcherAwake ZRL_GUARDED_BY(m_lock) = false;
    // Set and reset under both locks, so read under either (Stop destroys the workers holding
    // only the state lock, the dispatcher uses it under the scheduler lock).
    std::unique_ptr<COPCWorkerPool> m_pool;
    std::thread m_dispatcher ZRL_GUARDED_BY(m_stateLock);
    std::atomic<DWORD> m_dwStartedWorkers{0};
    std::atomic<bool> m_bStarted{false};
    std::atomic<ULONGLONG> m_runNumber{0};
    std::atomic<bool> m_bRun{false};
    bool m_bDispatching ZRL_GUARDED_BY(m_lock) = false; // the dispatcher thread is inside its loop
    COPCWaitableTimer m_timer;
    ULONGLONG m_seenClockChanges ZRL_GUARDED_BY(m_lock);

    // The pair of readings that maps due times onto monotonic deadlines; taken again when the
    // UTC time drifts away from it, so that equal due times map to equal deadlines meanwhile.
    bool m_bHaveBase ZRL_GUARDED_BY(m_lock) = false;
    ULONGLONG m_baseFileTime ZRL_GUARDED_BY(m_lock) = 0;
    SteadyTime m_baseSteady ZRL_GUARDED_BY(m_lock){};

    std::atomic<LONG> m_lWaiting{0};
    std::atomic<LONG> m_lActive{0};
    std::atomic<LONG> m_lCompleted{0};
};
