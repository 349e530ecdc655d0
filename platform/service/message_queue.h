// Per-thread message queues in the Windows shape: PostThreadMessage, GetMessage, PeekMessage,
// PostQuitMessage, MsgWaitForMultipleObjects. There are no windows: every message is a thread
// message (hwnd null), and DispatchMessage has nothing to deliver it to.
//
// A thread's queue is made the first time the thread calls GetMessage, PeekMessage,
// PostQuitMessage, MsgWaitForMultipleObjects or zrl::EnsureMessageQueue, and removed when the
// thread ends; posting to a thread without a queue fails with ERROR_INVALID_THREAD_ID.
#pragma once

#include "platform/service/sync.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;

inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;

struct MSG
{
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time; // GetTickCount() when posted
};
using LPMSG = MSG*;

// FALSE when the thread has no queue (ERROR_INVALID_THREAD_ID) or its queue is full.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
inline BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept
{
    return PostThreadMessageW(threadId, message, wParam, lParam);
}

// Marks the calling thread's queue to return WM_QUIT (wParam = exitCode) once the messages
// posted before it have been taken.
void PostQuitMessage(int exitCode) noexcept;

// Blocks until a message in [filterMin, filterMax] (both 0: any) or WM_QUIT is there, oldest
// first. 1 for a message, 0 for WM_QUIT, -1 on an error (null msg, or hwnd other than null or
// (HWND)-1, since there are no windows).
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
inline BOOL GetMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax)
{
    return GetMessageW(msg, hwnd, filterMin, filterMax);
}

// As GetMessage without waiting; PM_REMOVE takes the message out of the queue.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
inline BOOL PeekMessage(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    return PeekMessageW(msg, hwnd, filterMin, filterMax, removeFlags);
}

LRESULT DispatchMessageW(const MSG* msg) noexcept;
inline LRESULT DispatchMessage(const MSG* msg) noexcept
{
    return DispatchMessageW(msg);
}

// Waits for the handles (as WaitForMultipleObjects) or for a message in the calling thread's
// queue when wakeMask includes posted messages; a message gives WAIT_OBJECT_0 + count. Unlike
// Windows, a message counts while it is in the queue, whether or not it was seen before.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask);

namespace zrl {

// A queue holds at most this many posted messages; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA, as on Windows.
inline constexpr DWORD kMaxPostedMessages = 10000;

// Makes the calling thread's queue now, so others can post to it before it first waits.
void EnsureMessageQueue();

// Posting WM_QUIT from a signal handler. StartSignalRelay opens a self-pipe and starts a relay
// thread that reads it; PostQuitFromSignal only writes one record to the pipe (async-signal-
// safe, errno preserved), and the relay thread posts WM_QUIT (wParam = exitCode) to the thread.
// Call StartSignalRelay before installing the handler and StopSignalRelay after removing it.
bool StartSignalRelay();
void StopSignalRelay();
// False when the relay is not running or the pipe is full.
bool PostQuitFromSignal(DWORD threadId, int exitCode = 0) noexcept;

} // namespace zrl
