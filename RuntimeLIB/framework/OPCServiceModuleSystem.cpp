#include "RuntimeLIB/framework/OPCServiceModuleSystem.h"

#include "platform/service/event_log.h"
#include "platform/service/message_queue.h"
#include "platform/service/sync.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

namespace zrl::service_module {

namespace {

// SIGTERM and SIGINT are blocked and read from a signalfd by a thread of their own, so no signal
// handler runs at all and nothing depends on which thread the kernel would have picked.
struct QuitSignals
{
    CRITICAL_SECTION mutex;
    bool installed ZRL_GUARDED_BY(mutex) = false;
    sigset_t previousMask ZRL_GUARDED_BY(mutex){};
    int signalFd ZRL_GUARDED_BY(mutex) = -1;
    int stopFd ZRL_GUARDED_BY(mutex) = -1;
    std::thread watcher ZRL_GUARDED_BY(mutex);
};

QuitSignals& Quit()
{
    static QuitSignals quit;
    return quit;
}

sigset_t QuitSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

void WatchQuitSignals(int signalFd, int stopFd, const std::function<void()>& onSignal)
{
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0)
            return;
        signalfd_siginfo info{};
        bool signalled = false;
        while (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
            signalled = true;
        if (signalled)
            onSignal();
    }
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

bool InstallQuitSignals(std::function<void()> onSignal)
{
    QuitSignals& quit = Quit();
    zrl::CriticalSectionLock lock(quit.mutex);
    if (quit.installed)
        return true;
    // Blocked before the watcher starts, so it and every thread started later inherit the mask.
    const sigset_t set = QuitSignalSet();
    if (pthread_sigmask(SIG_BLOCK, &set, &quit.previousMask) != 0)
        return false;
    quit.signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    quit.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (quit.signalFd >= 0 && quit.stopFd >= 0) {
        try {
            quit.watcher = std::thread(WatchQuitSignals, quit.signalFd, quit.stopFd, std::move(onSignal));
            quit.installed = true;
            return true;
        } catch (const std::system_error&) {
        }
    }
    for (int* fd : {&quit.signalFd, &quit.stopFd})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    pthread_sigmask(SIG_SETMASK, &quit.previousMask, nullptr);
    return false;
}

void RemoveQuitSignals()
{
    QuitSignals& quit = Quit();
    zrl::CriticalSectionLock lock(quit.mutex);
    if (!quit.installed)
        return;
    const std::uint64_t one = 1;
    if (::write(quit.stopFd, &one, sizeof one) < 0) {
        // An eventfd write fails only on overflow; the watcher is then awake anyway.
    }
    quit.watcher.join();
    // A signal that came after the loop ended is taken here rather than left pending, where
    // unblocking it would end the process with the default action.
    signalfd_siginfo info{};
    while (::read(quit.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::close(quit.signalFd);
    ::close(quit.stopFd);
    quit.signalFd = quit.stopFd = -1;
    pthread_sigmask(SIG_SETMASK, &quit.previousMask, nullptr);
    quit.installed = false;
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
