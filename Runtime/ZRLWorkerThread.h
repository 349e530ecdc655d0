// A thread that runs one step again and again, waiting up to a period between two steps, until
// it is stopped. The sensor plug-in's event listeners run on it.
#pragma once

#include "platform/com/types.h"
#include "platform/service/message_queue.h"
#include "platform/service/sync.h"

#include <atomic>

inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;

class ZRLWorkerThread
{
public:
    // stopEvent: a manual-reset event that the caller owns, or null to make one of our own.
    ZRLWorkerThread(DWORD periodMs, DWORD stackSize, int priority, bool pumpMessages, HANDLE stopEvent = nullptr);
    // A derived class must call Stop() in its own destructor: the thread calls Step, which no
    // longer exists once the derived part is gone.
    virtual ~ZRLWorkerThread();

    ZRLWorkerThread(const ZRLWorkerThread&) = delete;
    ZRLWorkerThread& operator=(const ZRLWorkerThread&) = delete;

    // Starts the thread unless one exists; the first step runs at once.
    void Start();
    // Ends the thread after its current step and waits for it; 0 when it has ended or when there
    // was nothing to stop. Never call it on the worker thread itself.
    DWORD Stop();
    // Ends the current (or next) wait at once; false when no thread runs.
    bool Trigger();

    bool IsRunning() const noexcept { return m_running.load(); }
    DWORD GetThreadId() const noexcept { return m_threadId.load(); }
    int GetPriority() const noexcept { return m_priority.load(); }
    HANDLE GetStopEvent() const noexcept { return m_stopEvent; }

    // Waits for the handle up to timeoutMs (INFINITE allowed) and dispatches the calling
    // thread's messages at least every 100 ms meanwhile. WAIT_OBJECT_0 or WAIT_TIMEOUT.
    DWORD WaitPumpingMessages(HANDLE handle, DWORD timeoutMs);

protected:
    virtual void Step() = 0;
    // Joins the multithreaded COM apartment.
    virtual void OnThreadStart();
    // Leaves it.
    virtual void OnThreadExit();
    // One message taken from the thread's queue while waiting.
    virtual void OnMessage(const MSG& message);

private:
    static DWORD ThreadProc(LPVOID parameter);
    void Run();

    HANDLE m_stopEvent = nullptr;
    bool m_ownsStopEvent = false;
    HANDLE m_thread = nullptr;
    std::atomic<int> m_priority;
    DWORD m_stackSize;
    DWORD m_period;
    std::atomic<bool> m_running{false};
    bool m_pumpMessages;
    std::atomic<DWORD> m_threadId{0};
    bool m_comJoined = false; // worker thread only
};
