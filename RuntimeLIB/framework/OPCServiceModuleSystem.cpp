#include "RuntimeLIB/framework/OPCServiceModuleSystem.h"

#include "platform/service/event_log.h"
#include "platform/service/message_queue.h"
#include "platform/service/sync.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace zrl::service_module {

namespace {

std::atomic<DWORD> g_quitThread{0};

struct SavedSignals
{
    std::mutex mutex;
    bool installed = false;
    struct sigaction term{};
    struct sigaction interrupt{};
    sigset_t mask{};
};

SavedSignals& Saved()
{
    static SavedSignals saved;
    return saved;
}

void OnQuitSignal(int) noexcept
{
    zrl::PostQuitFromSignal(g_quitThread.load(), 0);
}

} // namespace

DWORD CurrentThreadId() noexcept
{
    return GetCurrentThreadId();
}

DWORD LastError() noexcept
{
    return GetLastError();
}

void EnsureQueue()
{
    zrl::EnsureMessageQueue();
}

bool PostQuit(DWORD threadId) noexcept
{
    return PostThreadMessageW(threadId, WM_QUIT, 0, 0) != FALSE;
}

void RunMessageLoop()
{
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
}

bool InstallQuitSignals(DWORD threadId)
{
    SavedSignals& saved = Saved();
    std::lock_guard lock(saved.mutex);
    if (saved.installed)
        return true;
    if (!zrl::StartSignalRelay())
        return false;
    g_quitThread.store(threadId);
    struct sigaction action{};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &saved.term) != 0) {
        zrl::StopSignalRelay();
        return false;
    }
    if (::sigaction(SIGINT, &action, &saved.interrupt) != 0) {
        ::sigaction(SIGTERM, &saved.term, nullptr);
        zrl::StopSignalRelay();
        return false;
    }
    // The signals go to the relay thread, which waits in a plain read, and not to the run thread
    // or the threads it starts later (they inherit the mask): a handler is then never held back
    // behind a thread that sleeps in a wait.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGTERM);
    sigaddset(&quitSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &quitSignals, &saved.mask);
    saved.installed = true;
    return true;
}

void RemoveQuitSignals()
{
    SavedSignals& saved = Saved();
    std::lock_guard lock(saved.mutex);
    if (!saved.installed)
        return;
    ::sigaction(SIGINT, &saved.interrupt, nullptr);
    ::sigaction(SIGTERM, &saved.term, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved.mask, nullptr);
    zrl::StopSignalRelay();
    saved.installed = false;
}

bool WriteEventLog(const char* source, const char* text) noexcept
{
    HANDLE eventSource = RegisterEventSourceA(nullptr, source);
    if (eventSource == nullptr)
        return false;
    LPCSTR strings[1] = {text};
    const BOOL ok = ReportEventA(eventSource, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(eventSource);
    return ok != FALSE;
}

} // namespace zrl::service_module
