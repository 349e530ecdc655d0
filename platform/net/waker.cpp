/*
 * Keeps the woken state in the counter of an eventfd: Wake adds to it, Reset empties it, and the
 * descriptor polls readable while it is above zero.
 */
#include "platform/net/waker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zrl::net {

Waker::Waker()
{
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

Waker::~Waker()
{
    ::close(fd_);
}

void Waker::Wake() noexcept
{
    const std::uint64_t one = 1;
    // Only fails when the counter would overflow, and then the waker is signalled anyway.
    [[maybe_unused]] const auto written = ::write(fd_, &one, sizeof one);
}

void Waker::Reset() noexcept
{
    std::uint64_t count = 0;
    // One read takes the whole count, so several Wake calls need one Reset; without a pending wake
    // the non-blocking read fails and nothing changes.
    [[maybe_unused]] const auto read = ::read(fd_, &count, sizeof count);
}

bool Waker::IsWoken() const noexcept
{
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

} // namespace zrl::net
