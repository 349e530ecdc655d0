/*
 * Checks per-thread message queues from the caller's side: posting, filtering, quitting, the size
 * limit, waiting, and a quit sent from a signal handler. A queue belongs to one thread, so a test
 * either posts to itself on a short-lived thread or starts a receiver thread and posts to its id.
 * Each receiver stores its id before it sets the ready event, and the poster waits for that event
 * before it reads the id. Where the receiver must already be blocked, WaitForQueueWaiter comes
 * before the first post or signal.
 */
#include "platform/service/message_queue.h"

#include "platform/service/kernel.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <pthread.h>
#include <thread>

namespace {

// Upper bound in milliseconds for waits that should succeed; they return once signalled, so only a
// failing run spends it.
constexpr DWORD kLong = 10000;

// Each test gets a thread of its own, so its queue starts empty and goes away with it.
void OnFreshThread(const std::function<void()>& body)
{
    // Joining before the return lets a body capture the caller's locals by reference.
    std::thread(body).join();
}

HWND ThreadMessagesOnly()
{
    // A window handle with all bits set is the Win32 filter value for messages that were posted to
    // the thread and belong to no window.
    return reinterpret_cast<HWND>(~std::uintptr_t{0});
}

TEST(MessageQueue, PostingNeedsTheTargetsQueue)
{
    // Cleared first so that the code read below must come from the failing call.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessage(0, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    // Both events are auto-reset: a successful wait consumes the set, so the same pair can serve
    // two rounds of the handshake.
    HANDLE ready = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    HANDLE go = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    std::thread target([&] {
        id = GetCurrentThreadId();
        SetEvent(ready);
        EXPECT_EQ(WaitForSingleObject(go, kLong), WAIT_OBJECT_0);
        zrl::EnsureMessageQueue();
        SetEvent(ready);
        // Keeps the thread, and with it the queue, alive until the main thread has posted.
        EXPECT_EQ(WaitForSingleObject(go, kLong), WAIT_OBJECT_0);
    });
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    EXPECT_FALSE(PostThreadMessage(id, WM_APP, 0, 0)); // no queue yet
    SetEvent(go);
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    EXPECT_TRUE(PostThreadMessage(id, WM_APP, 0, 0));
    SetEvent(go);
    target.join();
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessage(id, WM_APP, 0, 0)); // the queue ended with its thread
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    CloseHandle(ready);
    CloseHandle(go);
}

TEST(MessageQueue, OrderPeekAndFilters)
{
    OnFreshThread([] {
        const DWORD self = GetCurrentThreadId();
        MSG msg{};
        // Besides finding nothing, this peek gives the thread its queue; there is no
        // EnsureMessageQueue call here, and the posts below need one.
        EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
        const DWORD before = GetTickCount();
        // The wParam values 1 to 4 tag the messages in posting order, so later checks can tell
        // which one was taken.
        ASSERT_TRUE(PostThreadMessage(self, WM_USER + 1, 1, -1));
        ASSERT_TRUE(PostThreadMessage(self, WM_TIMER, 2, 0));
        ASSERT_TRUE(PostThreadMessage(self, WM_APP + 1, 3, 0));
        ASSERT_TRUE(PostThreadMessage(self, WM_USER + 2, 4, 0));

        for (int i = 0; i < 2; ++i) // PM_NOREMOVE leaves it at the front
        {
            ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE));
            EXPECT_EQ(msg.hwnd, nullptr);
            EXPECT_EQ(msg.message, WM_USER + 1);
            EXPECT_EQ(msg.wParam, 1u);
            EXPECT_EQ(msg.lParam, -1);
            // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
            // gives 0x20.
            EXPECT_LE(static_cast<DWORD>(msg.time - before), static_cast<DWORD>(GetTickCount() - before));
        }
        // The filter reaches past the two messages in front and takes number 3, leaving 1, 2 and 4
        // in order.
        EXPECT_EQ(GetMessage(&msg, nullptr, WM_APP, WM_APP + 0xFF), 1);
        EXPECT_EQ(msg.message, WM_APP + 1);
        EXPECT_TRUE(PeekMessage(&msg, ThreadMessagesOnly(), WM_TIMER, WM_TIMER, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_TIMER);
        // Messages 1 and 4 are still queued, but neither is a WM_TIMER, so the filtered peek finds
        // nothing.
        EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE));
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.wParam, 1u);
        EXPECT_EQ(GetMessage(&msg, ThreadMessagesOnly(), 0, 0), 1);
        EXPECT_EQ(msg.wParam, 4u);
        EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
    });
}

TEST(MessageQueue, QuitMarkComesAfterPostedMessagesPostedQuitKeepsItsPlace)
{
    OnFreshThread([] {
        const DWORD self = GetCurrentThreadId();
        MSG msg{};
        zrl::EnsureMessageQueue();
        PostThreadMessage(self, WM_APP, 1, 0);
        PostQuitMessage(3);
        PostThreadMessage(self, WM_APP, 2, 0);
        // The quit mark passes any filter; unfiltered, the posted messages come first.
        EXPECT_TRUE(PeekMessage(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
        // Both queued messages are WM_APP and miss the WM_USER filter, so the quit mark shows;
        // PM_NOREMOVE leaves it pending for later.
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.wParam, 1u);
        // Message 2 was posted after PostQuitMessage and still comes before the quit.
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.wParam, 2u);
        // GetMessage returns 0 for WM_QUIT, and this call also clears the mark.
        EXPECT_EQ(GetMessage(&msg, nullptr, WM_USER, WM_USER), 0);
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 3u);
        EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)); // taken once

        // A WM_QUIT posted like any other message is queued in order: 5 comes out before 6, and 6
        // can still be read afterwards.
        PostThreadMessage(self, WM_QUIT, 5, 0);
        PostThreadMessage(self, WM_APP, 6, 0);
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 0);
        EXPECT_EQ(msg.wParam, 5u);
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.wParam, 6u);
    });
}

TEST(MessageQueue, ErrorsAndTheQueueLimit)
{
    OnFreshThread([] {
        const DWORD self = GetCurrentThreadId();
        MSG msg{};
        zrl::EnsureMessageQueue();
        SetLastError(ERROR_SUCCESS);
        // Errors give -1, which is why a message loop has to test for a result above 0 and not
        // just for nonzero.
        EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(GetMessage(&msg, reinterpret_cast<HWND>(std::uintptr_t{0x1234}), 0, 0), -1);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_EQ(DispatchMessage(&msg), 0);

        // Fills the queue exactly to its limit, numbering the messages from 0.
        for (DWORD i = 0; i < zrl::kMaxPostedMessages; ++i)
            ASSERT_TRUE(PostThreadMessage(self, WM_APP, i, 0)) << i;
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(PostThreadMessage(self, WM_APP, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
        // The oldest message is still number 0, so the refused post pushed nothing out; taking it
        // frees the one place the next post needs.
        EXPECT_EQ(GetMessage(&msg, nullptr, 0, 0), 1);
        EXPECT_EQ(msg.wParam, 0u);
        EXPECT_TRUE(PostThreadMessage(self, WM_APP, 0, 0));
    });
}

TEST(MessageQueue, RunLoopOnAnotherThreadEndsOnQuit)
{
    HANDLE ready = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    DWORD runThread = 0;
    int received = 0;
    // Not a value GetMessage returns for an error (-1) or a quit (0), so a loop that never ran
    // would show.
    BOOL last = -2;
    WPARAM exitCode = 0;
    std::thread run([&] {
        runThread = GetCurrentThreadId();
        zrl::EnsureMessageQueue();
        SetEvent(ready);
        MSG msg{};
        while ((last = GetMessage(&msg, nullptr, 0, 0)) > 0) {
            EXPECT_EQ(msg.wParam, static_cast<WPARAM>(received));
            ++received;
            DispatchMessage(&msg);
        }
        exitCode = msg.wParam;
    });
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    // Without this the posts could arrive before the receiver waits, and waking a blocked
    // GetMessage would go untested.
    ASSERT_TRUE(zrl::detail::WaitForQueueWaiter(runThread, kLong)); // blocked in GetMessage
    // One thread posts everything, so the numbers arrive as 0 to 99 and the quit, posted last,
    // cannot overtake them.
    std::thread([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(PostThreadMessage(runThread, WM_APP + 1, static_cast<WPARAM>(i), 0));
        EXPECT_TRUE(PostThreadMessage(runThread, WM_QUIT, 9, 0));
    }).join();
    run.join();
    EXPECT_EQ(received, 100);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(exitCode, 9u);
    CloseHandle(ready);
}

TEST(MessageQueue, MsgWaitSeesHandlesAndMessages)
{
    OnFreshThread([] {
        const DWORD self = GetCurrentThreadId();
        // Manual-reset, so both successful waits further down can see the same set.
        HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        zrl::EnsureMessageQueue();
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_TIMEOUT);
        PostThreadMessage(self, WM_APP, 0, 0);
        // A result equal to the handle count stands for the queue: with one handle that is
        // WAIT_OBJECT_0 + 1.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
        // Wait-all needs the event as well as a message, and the event is not set yet.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, 0), WAIT_TIMEOUT); // not watched
        SetEvent(event);
        // Event and message are both ready here; the handle's index 0 is reported ahead of the
        // queue.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, TRUE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
        MSG msg{};
        EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE)); // waiting took nothing
        SetLastError(ERROR_SUCCESS);
        // No handles and an empty wake mask leave nothing that could end the wait, so the call is
        // refused.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        CloseHandle(event);
    });
}

// ---- WM_QUIT from a signal handler ---------------------------------------------------------

std::atomic<DWORD> signalTarget{0};

// A handler receives only the signal number, so the target thread's id has to reach it through a
// global atomic.
extern "C" void PostQuitOnSignal(int)
{
    zrl::PostQuitFromSignal(signalTarget.load(), 7);
}

TEST(MessageQueue, SignalHandlerPostsQuitThroughTheRelay)
{
    EXPECT_FALSE(zrl::PostQuitFromSignal(GetCurrentThreadId())); // no relay yet
    ASSERT_TRUE(zrl::StartSignalRelay());
    ASSERT_TRUE(zrl::StartSignalRelay()); // already running

    // The struct keyword is required because a function of the same name hides the type.
    struct sigaction action
    {};
    action.sa_handler = PostQuitOnSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous
    {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    HANDLE ready = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    BOOL result = -2;
    WPARAM exitCode = 0;
    std::thread run([&] {
        signalTarget = GetCurrentThreadId();
        zrl::EnsureMessageQueue();
        SetEvent(ready);
        MSG msg{};
        result = GetMessage(&msg, nullptr, 0, 0);
        exitCode = msg.wParam;
    });
    ASSERT_EQ(WaitForSingleObject(ready, kLong), WAIT_OBJECT_0);
    ASSERT_TRUE(zrl::detail::WaitForQueueWaiter(signalTarget, kLong));
    // The handler runs on the thread that is blocked inside GetMessage.
    ASSERT_EQ(pthread_kill(run.native_handle(), SIGUSR1), 0);
    run.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(exitCode, 7u);

    // The old handler goes back before the relay stops, so a later SIGUSR1 cannot enter this
    // handler without a relay.
    sigaction(SIGUSR1, &previous, nullptr);
    // One stop is enough after two successful starts: the post that follows already fails.
    zrl::StopSignalRelay();
    EXPECT_FALSE(zrl::PostQuitFromSignal(GetCurrentThreadId()));
    CloseHandle(ready);
}

} // namespace
