// The thread, message-queue, signal and event-log plumbing of the service module.
#pragma once

#include "platform/com/types.h"

#include <functional>

namespace zrl::service_module {

DWORD CurrentThreadId() noexcept;
DWORD LastError() noexcept;

// Makes the calling thread's message queue, so that a quit posted before its loop is kept.
void EnsureQueue();
bool PostQuit(DWORD threadId) noexcept;
// GetMessage/DispatchMessage until WM_QUIT (or an error).
void RunMessageLoop();

// SIGTERM and SIGINT call onSignal on a watcher thread, which takes them from a signalfd. Called
// on the run thread, which then blocks both, as do the threads it starts later.
// RemoveQuitSignals, on the same thread, waits for a call in progress and restores the mask.
bool InstallQuitSignals(std::function<void()> onSignal);
void RemoveQuitSignals();

// One information entry in the event log under the source name.
bool WriteEventLog(const char* source, const char* text) noexcept;

} // namespace zrl::service_module
