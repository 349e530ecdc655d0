/*
 * Waits on a private copy of the caller's entries, with the waker's descriptor added as the last
 * one, so a single poll call watches both. The loop measures against one fixed deadline, and only
 * revents travels back to the caller.
 */
#include "platform/net/poll.h"

#include "platform/net/errors.h"
#include "platform/net/waker.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace zrl::net {

int Poll(std::span<pollfd> entries, std::chrono::milliseconds timeout, const Waker* waker)
{
    using Clock = std::chrono::steady_clock;
    if (timeout.count() < 0)
        timeout = std::chrono::milliseconds(0);
    const auto deadline = Clock::now() + timeout;

    // Single-socket waits are the common case; they need no allocation.
    std::array<pollfd, 8> small{};
    std::vector<pollfd> large;
    std::span<pollfd> all;
    const std::size_t count = entries.size() + (waker ? 1 : 0);
    if (count <= small.size())
        all = std::span<pollfd>(small.data(), count);
    else
    {
        large.resize(count);
        all = large;
    }
    std::copy(entries.begin(), entries.end(), all.begin());
    if (waker)
        all.back() = pollfd{waker->Handle(), POLLIN, 0};

    for (;;)
    {
        // Rounding up keeps a rest of 0.3 ms from becoming a zero wait that ends early. The cap of
        // 1 << 30 ms fits poll's int; a longer wait simply goes round the loop again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int wait_ms = left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), 1 << 30)) : 0;
        for (pollfd& entry : all)
            entry.revents = 0;
        const int ready = ::poll(all.data(), all.size(), wait_ms);
        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            return WinsockError(errno);
        }
        for (std::size_t i = 0; i < entries.size(); ++i)
            entries[i].revents = all[i].revents;
        // The waker wins over ready sockets, whose revents have already been copied.
        if (waker && all.back().revents != 0)
            return WSAEINTR;
        if (ready > 0)
            return 0;
        if (wait_ms == 0)
            return WSAETIMEDOUT;
    }
}

} // namespace zrl::net
