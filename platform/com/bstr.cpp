/*
 * Builds and frees strings whose pointer aims at the text, four bytes into a block from the task
 * allocator. The allocating functions all end in AllocateBytes, which writes length and
 * terminator, and then fill in the text. SysFreeString and SysStringByteLen step back with
 * BlockOf, so they need a pointer made here, or null.
 */
#include "platform/com/bstr.h"

#include "platform/com/alloc.h"

#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kPrefix = sizeof(std::uint32_t);

// Allocates room for `bytes` of text plus the prefix and a two-byte terminator.
BSTR AllocateBytes(std::size_t bytes) noexcept
{
    // Keeps the whole block, prefix and terminator included, within 32 bits: more than 4294967289
    // bytes is refused.
    if (bytes > std::numeric_limits<std::uint32_t>::max() - kPrefix - 2)
        return nullptr;
    // Keep the characters aligned for char16_t: the prefix is 4 bytes.
    auto* block = static_cast<char*>(CoTaskMemAlloc(kPrefix + bytes + 2));
    if (block == nullptr)
        return nullptr;
    const auto len = static_cast<std::uint32_t>(bytes);
    std::memcpy(block, &len, kPrefix);
    // Written as single bytes, since an odd byte length puts the terminator at an odd address. Two
    // characters take 10 bytes: text at offset 4, NUL at 8 and 9.
    block[kPrefix + bytes] = 0;
    block[kPrefix + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + kPrefix);
}

char* BlockOf(BSTR b) noexcept
{
    return reinterpret_cast<char*>(b) - kPrefix;
}

} // namespace

namespace zrl {

std::size_t WideLength(const OLECHAR* text) noexcept
{
    std::size_t n = 0;
    if (text != nullptr)
        while (text[n] != 0)
            ++n;
    return n;
}

} // namespace zrl

BSTR SysAllocString(const OLECHAR* psz) noexcept
{
    if (psz == nullptr)
        return nullptr;
    return SysAllocStringLen(psz, static_cast<UINT>(zrl::WideLength(psz)));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) noexcept
{
    BSTR b = AllocateBytes(static_cast<std::size_t>(cch) * sizeof(OLECHAR));
    if (b == nullptr)
        return nullptr;
    if (pch != nullptr)
        std::memcpy(b, pch, static_cast<std::size_t>(cch) * sizeof(OLECHAR));
    else
        std::memset(b, 0, static_cast<std::size_t>(cch) * sizeof(OLECHAR));
    return b;
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) noexcept
{
    BSTR b = AllocateBytes(len);
    if (b == nullptr)
        return nullptr;
    char* bytes = reinterpret_cast<char*>(b);
    if (psz != nullptr)
        std::memcpy(bytes, psz, len);
    else
        std::memset(bytes, 0, len);
    return b;
}

INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) noexcept
{
    // A null psz has length 0 and so yields an empty string, where SysAllocString returns null.
    return SysReAllocStringLen(pbstr, psz, static_cast<UINT>(zrl::WideLength(psz)));
}

INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT cch) noexcept
{
    if (pbstr == nullptr)
        return FALSE;
    // Copies before freeing, so psz may point into the old string and a failed allocation leaves
    // *pbstr as it was.
    BSTR fresh = SysAllocStringLen(psz, cch);
    if (fresh == nullptr)
        return FALSE;
    SysFreeString(*pbstr);
    *pbstr = fresh;
    return TRUE;
}

void SysFreeString(BSTR bstr) noexcept
{
    if (bstr != nullptr)
        CoTaskMemFree(BlockOf(bstr));
}

UINT SysStringByteLen(BSTR bstr) noexcept
{
    if (bstr == nullptr)
        return 0;
    std::uint32_t len;
    std::memcpy(&len, BlockOf(bstr), kPrefix);
    return len;
}

UINT SysStringLen(BSTR bstr) noexcept
{
    // An odd byte length rounds down: 5 bytes count as 2 characters.
    return SysStringByteLen(bstr) / sizeof(OLECHAR);
}
