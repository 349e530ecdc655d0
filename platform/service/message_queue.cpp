/*
 * Gives each thread a queue that other threads post to and its owner reads. A post finds the queue
 * in a registry, appends under the dispatcher lock and wakes the waiters; a read tries to take a
 * message under that same lock and, in GetMessageW, blocks in the shared wait machinery while
 * there is none. The registry has its own lock, released before the dispatcher lock is taken. A
 * signal handler cannot take these locks, so it writes a record to a pipe, and a relay thread
 * turns the record into an ordinary post.
 */
#include "platform/service/message_queue.h"

#include "platform/base/critical_section.h"
#include "platform/service/kernel.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace zrl::detail {
namespace {

// Only 0 and 0 together mean no filter. With 0x0400 to 0x04FF, 0x0400 matches and so does WM_QUIT
// (0x0012), but WM_TIMER (0x0113) does not.
bool Matches(UINT message, UINT filterMin, UINT filterMax)
{
    return (filterMin == 0 && filterMax == 0) || message == WM_QUIT || (message >= filterMin && message <= filterMax);
}

// Only its own thread takes messages out; any thread posts.
class MessageQueue final : public Waitable
{
public:
    // Must agree with Take: if this were true where Take finds nothing, GetMessageW would wake and
    // go round its loop without end.
    bool IsSignaledFor(const WaitBlock& wait) const override ZRL_REQUIRES(DispatcherLock())
    {
        return quitPending_ || Find(wait.filterMin, wait.filterMax) != messages_.end();
    }
    // Takes nothing out, so after a wait the message is still queued for the thread to fetch with
    // Take. False because no abandoned mutex is involved.
    bool Acquire(WaitBlock&) override ZRL_REQUIRES(DispatcherLock()) { return false; }

    DWORD Post(const MSG& msg) ZRL_REQUIRES(DispatcherLock())
    {
        if (closed_)
            return ERROR_INVALID_THREAD_ID;
        if (messages_.size() >= zrl::kMaxPostedMessages)
            return ERROR_NOT_ENOUGH_QUOTA;
        messages_.push_back(msg);
        WakeWaiters();
        return ERROR_SUCCESS;
    }

    // The quit is a mark, not a queued message, so a full queue cannot refuse it. A second call
    // before the mark is taken replaces the exit code.
    void PostQuit(int exitCode) ZRL_REQUIRES(DispatcherLock())
    {
        quitPending_ = true;
        quitCode_ = exitCode;
        WakeWaiters();
    }

    // The quit mark comes after every posted message that matches.
    bool Take(MSG& msg, UINT filterMin, UINT filterMax, bool remove) ZRL_REQUIRES(DispatcherLock())
    {
        auto it = Find(filterMin, filterMax);
        if (it != messages_.end()) {
            msg = *it;
            if (remove)
                messages_.erase(it);
            return true;
        }
        // Messages outside the filter do not hold the quit back: with 0x0400 queued and a filter
        // of 0x0500 to 0x05FF, WM_QUIT is returned and 0x0400 stays queued.
        if (quitPending_) {
            msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(quitCode_), 0, GetTickCount()};
            if (remove)
                quitPending_ = false;
            return true;
        }
        return false;
    }

    void Close() ZRL_REQUIRES(DispatcherLock())
    {
        closed_ = true;
        quitPending_ = false;
        messages_.clear();
    }

private:
    std::deque<MSG>::const_iterator Find(UINT filterMin, UINT filterMax) const ZRL_REQUIRES(DispatcherLock())
    {
        for (auto it = messages_.begin(); it != messages_.end(); ++it)
            if (Matches(it->message, filterMin, filterMax))
                return it;
        return messages_.end();
    }

    std::deque<MSG> messages_ ZRL_GUARDED_BY(DispatcherLock());
    bool quitPending_ ZRL_GUARDED_BY(DispatcherLock()) = false;
    int quitCode_ ZRL_GUARDED_BY(DispatcherLock()) = 0;
    bool closed_ ZRL_GUARDED_BY(DispatcherLock()) = false;
};

struct QueueRegistry
{
    CRITICAL_SECTION lock;
    std::unordered_map<DWORD, std::shared_ptr<MessageQueue>> queues ZRL_GUARDED_BY(lock);
};

QueueRegistry& Queues()
{
    static auto* registry = new QueueRegistry;
    return *registry;
}

std::shared_ptr<MessageQueue> FindQueue(DWORD threadId)
{
    auto& registry = Queues();
    zrl::CriticalSectionLock lock(registry.lock);
    auto it = registry.queues.find(threadId);
    return it == registry.queues.end() ? nullptr : it->second;
}

std::shared_ptr<MessageQueue> OwnQueue()
{
    const DWORD self = GetCurrentThreadId();
    auto& registry = Queues();
    zrl::CriticalSectionLock lock(registry.lock);
    auto& queue = registry.queues[self];
    if (!queue)
        queue = std::make_shared<MessageQueue>();
    return queue;
}

bool ThreadMessagesOnly(HWND hwnd)
{
    return hwnd == nullptr || hwnd == reinterpret_cast<HWND>(~std::uintptr_t{0});
}

// ---- Signal relay -------------------------------------------------------------------------

struct SignalRecord
{
    DWORD threadId;
    int exitCode;
};
static_assert(sizeof(SignalRecord) <= PIPE_BUF, "a record must be written in one piece");

// The only state a signal handler touches.
std::atomic<int> relayWriteFd{-1};
// A handler may interrupt code at any point, even inside a lock, so the atomic it reads must not
// use one internally.
static_assert(std::atomic<int>::is_always_lock_free);

struct SignalRelay
{
    CRITICAL_SECTION lock;
    std::thread thread ZRL_GUARDED_BY(lock);
    int readFd ZRL_GUARDED_BY(lock) = -1;
};

SignalRelay& Relay()
{
    static auto* relay = new SignalRelay;
    return *relay;
}

void RelayLoop(int readFd)
{
    for (;;) {
        SignalRecord record{};
        std::size_t got = 0;
        while (got < sizeof record) {
            const ssize_t n = ::read(readFd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
            if (n > 0)
                got += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                return; // the write end was closed
        }
        // The target needs its queue by now, for instance through EnsureMessageQueue; otherwise
        // the post fails and the quit is lost. Unlike the mark set by PostQuitMessage, this is a
        // normal message and counts toward the queue's limit.
        PostThreadMessageW(record.threadId, WM_QUIT, static_cast<WPARAM>(record.exitCode), 0);
    }
}

} // namespace

void DropMessageQueue(DWORD threadId)
{
    std::shared_ptr<MessageQueue> queue;
    {
        auto& registry = Queues();
        zrl::CriticalSectionLock lock(registry.lock);
        auto it = registry.queues.find(threadId);
        if (it == registry.queues.end())
            return;
        // Out of the registry first, so no new post can find the queue; the shared pointer keeps
        // it alive for Close and for posts already holding it.
        queue = std::move(it->second);
        registry.queues.erase(it);
    }
    zrl::CriticalSectionLock lock(DispatcherLock());
    queue->Close(); // a post that found the queue before it left the registry now fails
}

bool WaitForQueueWaiter(DWORD threadId, DWORD milliseconds)
{
    auto queue = FindQueue(threadId);
    if (!queue)
        return false;
    zrl::CriticalSectionLock lock(DispatcherLock());
    return lock.WaitFor(WaitersChanged(), std::chrono::milliseconds(milliseconds),
                        [&]() ZRL_REQUIRES(DispatcherLock()) { return queue->WaiterCount() > 0; });
}

} // namespace zrl::detail

using namespace zrl::detail;

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept
{
    auto queue = FindQueue(threadId);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    DWORD error;
    try {
        zrl::CriticalSectionLock lock(DispatcherLock());
        error = queue->Post(MSG{nullptr, message, wParam, lParam, GetTickCount()});
    } catch (const std::bad_alloc&) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

void PostQuitMessage(int exitCode) noexcept
{
    try {
        auto queue = OwnQueue();
        zrl::CriticalSectionLock lock(DispatcherLock());
        queue->PostQuit(exitCode);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
}

BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (!ThreadMessagesOnly(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    auto queue = OwnQueue();
    Waitable* const objects[] = {queue.get()};
    ThreadRecord& self = CurrentThread();
    zrl::CriticalSectionLock lock(DispatcherLock());
    // The check and the start of the wait happen under one lock, so a post cannot slip in between
    // unseen. Each round needs a fresh WaitBlock, because its result and links describe a single
    // wait.
    while (!queue->Take(*msg, filterMin, filterMax, true)) {
        WaitBlock wait;
        wait.thread = &self;
        wait.objects = objects;
        wait.filterMin = filterMin;
        wait.filterMax = filterMax;
        WaitLocked(lock, wait, INFINITE);
    }
    return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!ThreadMessagesOnly(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    auto queue = OwnQueue();
    zrl::CriticalSectionLock lock(DispatcherLock());
    // TRUE for WM_QUIT as well, unlike GetMessageW. When nothing matches, FALSE comes back without
    // the last error being set.
    return queue->Take(*msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG*) noexcept
{
    return 0;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask)
{
    const bool watchQueue = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
    // The count must stay below the maximum because the queue may take one more place in the wait.
    if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr) || (count == 0 && !watchQueue)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    WaitSet set;
    if (!LookupWaitables(count, handles, waitAll != FALSE, set))
        return WAIT_FAILED;
    // Added last so that its index equals count: with two handles, a message gives WAIT_OBJECT_0 +
    // 2. With waitAll, the handles and a message must all be ready together.
    if (watchQueue)
        set.Add(OwnQueue());
    return WaitForObjects(set.objects, waitAll != FALSE, milliseconds);
}

namespace zrl {

void EnsureMessageQueue()
{
    OwnQueue();
}

bool StartSignalRelay()
{
    auto& relay = Relay();
    zrl::CriticalSectionLock lock(relay.lock);
    if (relay.thread.joinable())
        return true;
    int fds[2];
    // O_CLOEXEC keeps the write end out of programs started by exec; a copy there would hold off
    // the end of file that StopSignalRelay relies on.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // A full pipe must make the handler's write fail, never block it.
    if (::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    try {
        relay.thread = std::thread(RelayLoop, fds[0]);
    } catch (const std::system_error&) {
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    relay.readFd = fds[0];
    // Published last, once the thread exists; until then PostQuitFromSignal finds -1 and returns
    // false.
    relayWriteFd.store(fds[1]);
    return true;
}

void StopSignalRelay()
{
    auto& relay = Relay();
    zrl::CriticalSectionLock lock(relay.lock);
    if (!relay.thread.joinable())
        return;
    ::close(relayWriteFd.exchange(-1)); // end of file ends the relay loop
    // The join comes before readFd is closed, or the descriptor number could be reused while the
    // loop still reads from it. The loop must not take relay.lock, which is held here throughout.
    relay.thread.join();
    ::close(relay.readFd);
    relay.readFd = -1;
}

bool PostQuitFromSignal(DWORD threadId, int exitCode) noexcept
{
    const int fd = relayWriteFd.load();
    if (fd < 0)
        return false;
    // errno belongs to the interrupted code, which may be about to read it after its own failed
    // call.
    const int savedErrno = errno;
    const SignalRecord record{threadId, exitCode};
    const ssize_t written = ::write(fd, &record, sizeof record);
    errno = savedErrno;
    // True means only that the record is in the pipe; whether the relay thread's post then
    // succeeds is not reported back.
    return written == static_cast<ssize_t>(sizeof record);
}

} // namespace zrl
