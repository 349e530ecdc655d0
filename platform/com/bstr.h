// BSTR: length-prefixed UTF-16 text that may hold embedded NULs. The 32-bit byte length sits
// just before the characters and a terminating NUL follows them.
#pragma once

#include "platform/com/types.h"

#include <memory>
#include <string>
#include <string_view>

// Copies up to the first NUL; null gives null. The caller owns the result and releases it with
// SysFreeString.
BSTR SysAllocString(const OLECHAR* psz) noexcept;
// A null pch gives cch zero characters; embedded NULs are copied as text.
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch) noexcept;
BSTR SysAllocStringByteLen(const char* psz, UINT len) noexcept;
INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz) noexcept;
INT SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT cch) noexcept;
void SysFreeString(BSTR bstr) noexcept;
UINT SysStringLen(BSTR bstr) noexcept;
UINT SysStringByteLen(BSTR bstr) noexcept;

namespace zrl {

// Length of a NUL-terminated wide text.
std::size_t WideLength(const OLECHAR* text) noexcept;

// An empty view gives an allocated string of length 0, not null.
inline BSTR AllocBstr(std::u16string_view text) noexcept
{
    return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

// The BSTR's characters (a null BSTR is the empty text).
inline std::u16string_view BstrView(BSTR b) noexcept
{
    return b == nullptr ? std::u16string_view{} : std::u16string_view(b, SysStringLen(b));
}

// Owning BSTR wrapper.
class CComBSTR
{
public:
    CComBSTR() noexcept = default;
    explicit CComBSTR(std::u16string_view text) noexcept : m_str(AllocBstr(text)) {}
    explicit CComBSTR(const OLECHAR* text) noexcept : m_str(text ? SysAllocString(text) : nullptr) {}
    CComBSTR(const CComBSTR& other) noexcept : m_str(other.Copy()) {}
    CComBSTR(CComBSTR&& other) noexcept : m_str(other.Detach()) {}
    CComBSTR& operator=(const CComBSTR& other) noexcept
    {
        // Needs std::addressof, because operator& here yields the address of m_str.
        if (this != std::addressof(other))
            Attach(other.Copy());
        return *this;
    }
    CComBSTR& operator=(CComBSTR&& other) noexcept
    {
        if (this != std::addressof(other))
            Attach(other.Detach());
        return *this;
    }
    ~CComBSTR() { SysFreeString(m_str); }

    // Lends the pointer; the wrapper still owns and frees it.
    operator BSTR() const noexcept { return m_str; }
    // For out parameters. The held string is not freed first, so call Empty() before a callee
    // overwrites it.
    BSTR* operator&() noexcept { return &m_str; }
    // Copies by byte length, so embedded NULs and an odd last byte survive. A null result means
    // nothing was held or the allocation failed.
    BSTR Copy() const noexcept
    {
        return m_str ? SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), SysStringByteLen(m_str)) : nullptr;
    }
    BSTR Detach() noexcept
    {
        BSTR b = m_str;
        m_str = nullptr;
        return b;
    }
    // Takes ownership of b, which must not be the string already held, since that one is freed
    // first.
    void Attach(BSTR b) noexcept
    {
        SysFreeString(m_str);
        m_str = b;
    }
    void Empty() noexcept { Attach(nullptr); }
    UINT Length() const noexcept { return SysStringLen(m_str); }
    std::u16string_view View() const noexcept { return BstrView(m_str); }

    BSTR m_str = nullptr;
};

} // namespace zrl
