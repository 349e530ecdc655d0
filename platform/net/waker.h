// Lets one thread interrupt another thread's socket waits, for example to stop a server loop.
// The waker stays signalled once woken, so every wait that watches it, now or later, returns
// at once until Reset.
#pragma once

namespace zrl::net {

class Waker
{
public:
    Waker(); // throws std::system_error when no eventfd can be made
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    void Wake() noexcept;
    void Reset() noexcept;
    bool IsWoken() const noexcept;

    // The descriptor to watch for reading.
    int Handle() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

} // namespace zrl::net
