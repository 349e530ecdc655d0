// The thread, message-queue, signal and event-log calls of the service module. They live in a
// translation unit of their own because the headers of the service stand-ins and of the
// registry both declare some of the same Win32 error codes.
#pragma once

#include "platform/com/types.h"

namespace zrl::service_module {

DWORD CurrentThreadId() noexcept;
DWORD LastError() noexcept;

// Makes the calling thread's message queue, so that a quit posted before its loop is kept.
void EnsureQueue();
bool PostQuit(DWORD threadId) noexcept;
// GetMessage/DispatchMessage until WM_QUIT (or an error).
void RunMessageLoop();

// SIGTERM and SIGINT post WM_QUIT to the thread. Called on the run thread, which then blocks
// both (and so do the threads it starts); RemoveQuitSignals, on the same thread, restores all.
bool InstallQuitSignals(DWORD threadId);
void RemoveQuitSignals();

// One information entry in the event log under the source name.
bool WriteEventLog(const char* source, const char* text) noexcept;

} // namespace zrl::service_module
