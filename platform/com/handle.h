// Owners of handles that are closed by a call: the handle is closed on scope exit unless
// release() hands it on. A traits class names the handle type, its invalid value and the close:
//
//     struct Traits { using Handle = ...; static Handle Invalid() noexcept; static void Close(Handle) noexcept; };
//
// The owners for this layer's handles are zrl::UniqueFd here, zrl::HGlobalHandle in
// platform/com/hglobal.h, zrl::SafeArrayHandle in platform/com/safearray.h and zrl::KernelHandle
// in platform/service/sync.h.
#pragma once

#include <unistd.h>

#include <utility>

namespace zrl {

template <class Traits>
class UniqueHandle
{
public:
    using Handle = typename Traits::Handle;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : m_handle(handle) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Handle get() const noexcept { return m_handle; }
    explicit operator bool() const noexcept { return m_handle != Traits::Invalid(); }

    // Hands the handle to the caller, who closes it from now on.
    [[nodiscard]] Handle release() noexcept { return std::exchange(m_handle, Traits::Invalid()); }

    // Closes the handle owned (if any) and owns `handle`.
    void reset(Handle handle = Traits::Invalid()) noexcept
    {
        const Handle old = std::exchange(m_handle, handle);
        if (old != Traits::Invalid())
            Traits::Close(old);
    }

    // Closes the handle owned and gives the address to a call that opens one.
    Handle* put() noexcept
    {
        reset();
        return &m_handle;
    }

private:
    Handle m_handle = Traits::Invalid();
};

struct FdTraits
{
    using Handle = int;
    static constexpr Handle Invalid() noexcept { return -1; }
    static void Close(Handle fd) noexcept { ::close(fd); }
};

// A POSIX file descriptor.
using UniqueFd = UniqueHandle<FdTraits>;

} // namespace zrl
