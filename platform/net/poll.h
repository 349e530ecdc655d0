// poll() over several descriptors with a time-out and an optional waker, for loops that serve
// several sockets at once.
#pragma once

#include <poll.h>

#include <chrono>
#include <span>

namespace zrl::net {

class Waker;

// Waits until an entry reports an event or the time-out ends; negative time-outs count as 0.
// Result: 0 when some entry's revents is set, WSAETIMEDOUT, WSAEINTR when the waker was woken
// (revents are then left as poll set them), or the Winsock number of a poll failure.
// Interrupted system calls are resumed with the remaining time.
int Poll(std::span<pollfd> entries, std::chrono::milliseconds timeout, const Waker* waker = nullptr);

} // namespace zrl::net
