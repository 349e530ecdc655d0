/*
 * Wraps the Win32 registry calls in a class that owns one key handle and reads and writes values
 * by type. Text readers fetch the raw bytes, check the stored type and build UTF-16 units, from
 * which the overloads fill either a caller's buffer or a container; number readers use a
 * fixed-size read and assemble the bytes themselves. The typed writers turn their argument into
 * bytes and pass them to SetValue. Outcomes are Win32 error codes, and the value methods expect
 * Open, Create or Attach to have set the handle.
 */
#include "platform/registry/regkey.h"

#include <cstring>
#include <new>

namespace {

bool IsStringType(DWORD type) noexcept
{
    // Both kinds of text are taken alike; the variable parts of a REG_EXPAND_SZ value are handed
    // on unexpanded.
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

std::size_t WideLength(LPCWSTR text) noexcept
{
    std::size_t n = 0;
    while (text[n] != u'\0')
        ++n;
    return n;
}

// The units of a text value read into memory.
LONG ReadUnits(HKEY key, LPCWSTR name, DWORD wantType, std::u16string& units)
{
    DWORD type = 0;
    DWORD size = 0;
    std::vector<BYTE> data;
    LONG r;
    // The value may change between the size call and the data call. If it grew, the second call
    // answers ERROR_MORE_DATA and both are made again.
    do
    {
        r = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
        if (r != ERROR_SUCCESS)
            return r;
        data.resize(size);
        r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
    } while (r == ERROR_MORE_DATA);
    if (r != ERROR_SUCCESS)
        return r;
    // A request for REG_MULTI_SZ demands that exact type; any other wantType accepts REG_SZ and
    // REG_EXPAND_SZ.
    if (wantType == REG_MULTI_SZ ? type != REG_MULTI_SZ : !IsStringType(type))
        return ERROR_INVALID_DATA;
    // size is now what the second call delivered, which may be less than was allocated. An odd
    // last byte is dropped: 5 bytes give 2 units.
    units.resize(size / 2);
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return ERROR_SUCCESS;
}

// Copies units into a caller buffer of *pnChars characters, answering the size needed.
LONG CopyUnits(const std::u16string& units, LPWSTR out, ULONG* pnChars) noexcept
{
    const auto need = static_cast<ULONG>(units.size());
    if (out == nullptr)
    {
        *pnChars = need;
        return ERROR_SUCCESS;
    }
    // Nothing is copied into a buffer that is too small; with need 3 and *pnChars 2 the caller
    // gets 3 back and can retry.
    if (*pnChars < need)
    {
        *pnChars = need;
        return ERROR_MORE_DATA;
    }
    std::copy(units.begin(), units.end(), out);
    *pnChars = need;
    return ERROR_SUCCESS;
}

// A value of the given type and exactly `size` bytes, read into out.
LONG QueryFixed(HKEY key, LPCWSTR name, DWORD wantType, BYTE* out, ULONG size) noexcept
{
    DWORD type = 0;
    ULONG got = size;
    const LONG r = RegQueryValueExW(key, name, nullptr, &type, out, &got);
    // A value larger than the buffer has the wrong size for its type, so a retry with more room is
    // not suggested.
    if (r == ERROR_MORE_DATA)
        return ERROR_INVALID_DATA;
    if (r != ERROR_SUCCESS)
        return r;
    // A shorter value fails here: a REG_DWORD of 2 bytes leaves got at 2, not 4.
    return type == wantType && got == size ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Lets noexcept methods use containers: a failed allocation comes back as an error code instead of
// ending the process. Only std::bad_alloc is handled.
template <class F>
LONG NoThrow(F&& f) noexcept
{
    try
    {
        return f();
    }
    catch (const std::bad_alloc&)
    {
        return ERROR_OUTOFMEMORY;
    }
}

} // namespace

CRegKey& CRegKey::operator=(CRegKey&& other) noexcept
{
    if (this != &other)
    {
        Close();
        m_hKey = other.Detach();
    }
    return *this;
}

LONG CRegKey::Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired) noexcept
{
    // The new handle goes to a local first, so a failed open leaves the present key in place. The
    // old key is closed only afterwards, which lets hKeyParent be this object's own handle.
    HKEY key = nullptr;
    const LONG r = RegOpenKeyExW(hKeyParent, lpszKeyName, 0, samDesired, &key);
    if (r == ERROR_SUCCESS)
    {
        Close();
        m_hKey = key;
    }
    return r;
}

LONG CRegKey::Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass, DWORD dwOptions, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES lpSecAttr, LPDWORD lpdwDisposition) noexcept
{
    HKEY key = nullptr;
    // Stays 0 unless the call sets it, so lpdwDisposition receives a defined value on failure too.
    DWORD disposition = 0;
    const LONG r =
        RegCreateKeyExW(hKeyParent, lpszKeyName, 0, lpszClass, dwOptions, samDesired, lpSecAttr, &key, &disposition);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = disposition;
    if (r == ERROR_SUCCESS)
    {
        Close();
        m_hKey = key;
    }
    return r;
}

LONG CRegKey::Close() noexcept
{
    LONG r = ERROR_SUCCESS;
    if (m_hKey != nullptr)
    {
        r = RegCloseKey(m_hKey);
        // Cleared whatever RegCloseKey answered, so that a second Close, such as the destructor's,
        // does nothing.
        m_hKey = nullptr;
    }
    return r;
}

// Takes over ownership after closing the key held so far, so hKey must not be that same handle.
void CRegKey::Attach(HKEY hKey) noexcept
{
    Close();
    m_hKey = hKey;
}

HKEY CRegKey::Detach() noexcept
{
    HKEY key = m_hKey;
    // With the member null the destructor no longer closes the handle; that is now the caller's
    // duty.
    m_hKey = nullptr;
    return key;
}

LONG CRegKey::QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept
{
    return RegQueryValueExW(m_hKey, pszValueName, nullptr, pdwType, static_cast<LPBYTE>(pData), pnBytes);
}

LONG CRegKey::SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept
{
    return RegSetValueExW(m_hKey, pszValueName, 0, dwType, static_cast<const BYTE*>(pValue), nBytes);
}

// A stored "ab" without its NUL is reported as 3 characters, because the NUL is added before
// CopyUnits measures the text.
LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept
{
    if (pnChars == nullptr)
        return ERROR_INVALID_PARAMETER;
    return NoThrow([&]() -> LONG {
        std::u16string units;
        if (const LONG r = ReadUnits(m_hKey, pszValueName, REG_SZ, units); r != ERROR_SUCCESS)
            return r;
        // Always hand back a terminated text, whatever was stored.
        if (units.empty() || units.back() != u'\0')
            units.push_back(u'\0');
        return CopyUnits(units, pszValue, pnChars);
    });
}

LONG CRegKey::QueryStringValue(LPCWSTR pszValueName, std::u16string& value)
{
    std::u16string units;
    if (const LONG r = ReadUnits(m_hKey, pszValueName, REG_SZ, units); r != ERROR_SUCCESS)
        return r;
    // Text ends at the first NUL; without one, find gives npos and substr takes everything.
    const auto end = units.find(u'\0');
    value = units.substr(0, end);
    return ERROR_SUCCESS;
}

LONG CRegKey::SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType) noexcept
{
    if (pszValue == nullptr || !IsStringType(dwType))
        return ERROR_INVALID_PARAMETER;
    // The size is in bytes and includes the NUL: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    return SetValue(pszValueName, dwType, pszValue, static_cast<ULONG>((WideLength(pszValue) + 1) * sizeof(WCHAR)));
}

LONG CRegKey::QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept
{
    BYTE data[4];
    const LONG r = QueryFixed(m_hKey, pszValueName, REG_DWORD, data, sizeof data);
    // Byte 0 is the lowest: 78 56 34 12 reads as 0x12345678. On failure dwValue keeps its old
    // value.
    if (r == ERROR_SUCCESS)
        dwValue = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
                  (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
    return r;
}

LONG CRegKey::SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept
{
    const BYTE data[4] = {static_cast<BYTE>(dwValue), static_cast<BYTE>(dwValue >> 8), static_cast<BYTE>(dwValue >> 16),
                          static_cast<BYTE>(dwValue >> 24)};
    return SetValue(pszValueName, REG_DWORD, data, sizeof data);
}

LONG CRegKey::QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept
{
    BYTE data[8];
    const LONG r = QueryFixed(m_hKey, pszValueName, REG_QWORD, data, sizeof data);
    if (r == ERROR_SUCCESS)
    {
        qwValue = 0;
        // From the highest byte down, so that data[0], added last, ends up lowest.
        for (int i = 7; i >= 0; --i)
            qwValue = (qwValue << 8) | data[i];
    }
    return r;
}

LONG CRegKey::SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept
{
    BYTE data[8];
    for (int i = 0; i < 8; ++i)
        data[i] = static_cast<BYTE>(qwValue >> (8 * i));
    return SetValue(pszValueName, REG_QWORD, data, sizeof data);
}

// An empty value becomes two NULs, and an unterminated "a" becomes a, NUL, NUL; the size reported
// covers both.
LONG CRegKey::QueryMultiStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept
{
    if (pnChars == nullptr)
        return ERROR_INVALID_PARAMETER;
    return NoThrow([&]() -> LONG {
        std::u16string units;
        if (const LONG r = ReadUnits(m_hKey, pszValueName, REG_MULTI_SZ, units); r != ERROR_SUCCESS)
            return r;
        // Always hand back a list ended by an empty string.
        while (units.size() < 2 || units[units.size() - 1] != u'\0' || units[units.size() - 2] != u'\0')
            units.push_back(u'\0');
        return CopyUnits(units, pszValue, pnChars);
    });
}

LONG CRegKey::QueryMultiStringValue(LPCWSTR pszValueName, std::vector<std::u16string>& values)
{
    std::u16string units;
    if (const LONG r = ReadUnits(m_hKey, pszValueName, REG_MULTI_SZ, units); r != ERROR_SUCCESS)
        return r;
    values.clear();
    std::size_t start = 0;
    // For a, NUL, b, c, NUL, NUL the strings are found at 0 and 2, and the empty one at 5 stops
    // the loop. A last string without its NUL is still taken.
    while (start < units.size())
    {
        std::size_t end = units.find(u'\0', start);
        if (end == std::u16string::npos)
            end = units.size();
        if (end == start)
            break; // the empty string that ends the list
        values.push_back(units.substr(start, end - start));
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

LONG CRegKey::SetMultiStringValue(LPCWSTR pszValueName, LPCWSTR pszValue) noexcept
{
    if (pszValue == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Each step skips one string and its NUL. For a, NUL, b, c, NUL, NUL n goes 0, 2, 5, and the
    // closing NUL makes 6 units. The caller must supply that closing NUL, as nothing else stops
    // the scan.
    std::size_t n = 0;
    while (pszValue[n] != u'\0')
        n += WideLength(pszValue + n) + 1;
    return SetValue(pszValueName, REG_MULTI_SZ, pszValue, static_cast<ULONG>((n + 1) * sizeof(WCHAR)));
}

LONG CRegKey::SetMultiStringValue(LPCWSTR pszValueName, const std::vector<std::u16string>& values)
{
    std::u16string units;
    for (const auto& v : values)
    {
        if (v.empty() || v.find(u'\0') != std::u16string::npos)
            return ERROR_INVALID_PARAMETER; // would end the list early
        units += v;
        units.push_back(u'\0');
    }
    // An empty vector is stored as this single NUL.
    units.push_back(u'\0');
    return SetValue(pszValueName, REG_MULTI_SZ, units.data(), static_cast<ULONG>(units.size() * sizeof(WCHAR)));
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept
{
    if (pnBytes == nullptr)
        return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    const LONG r = QueryValue(pszValueName, &type, pValue, pnBytes);
    // ERROR_MORE_DATA goes on to the type check, so a value of another type is reported as such
    // rather than as a size problem.
    if (r != ERROR_SUCCESS && r != ERROR_MORE_DATA)
        return r;
    return type != REG_BINARY ? ERROR_INVALID_DATA : r;
}

LONG CRegKey::QueryBinaryValue(LPCWSTR pszValueName, std::vector<BYTE>& value)
{
    DWORD type = 0;
    ULONG size = 0;
    LONG r;
    do
    {
        r = QueryValue(pszValueName, &type, nullptr, &size);
        if (r != ERROR_SUCCESS)
            return r;
        if (type != REG_BINARY)
            return ERROR_INVALID_DATA;
        value.resize(size);
        r = QueryValue(pszValueName, &type, value.data(), &size);
    } while (r == ERROR_MORE_DATA);
    // The value may also have shrunk between the two calls, so the vector is cut to what was
    // delivered.
    if (r == ERROR_SUCCESS)
        value.resize(size);
    return r;
}

LONG CRegKey::SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept
{
    return SetValue(pszValueName, REG_BINARY, pValue, nBytes);
}

LONG CRegKey::SetKeyValue(LPCWSTR lpszKeyName, LPCWSTR lpszValue, LPCWSTR lpszValueName) noexcept
{
    if (lpszValue == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The temporary key closes its handle on return; this object's handle serves only as the
    // parent.
    CRegKey key;
    const LONG r = key.Create(m_hKey, lpszKeyName, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE);
    return r != ERROR_SUCCESS ? r : key.SetStringValue(lpszValueName, lpszValue);
}

LONG CRegKey::RecurseDeleteKey(LPCWSTR lpszKey) noexcept
{
    // Never the whole content of this key by accident.
    if (lpszKey == nullptr || *lpszKey == u'\0')
        return ERROR_INVALID_PARAMETER;
    return RegDeleteTreeW(m_hKey, lpszKey);
}

LONG CRegKey::EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength, FILETIME* pftLastWriteTime) noexcept
{
    // Received locally so that the caller's time is written only on success.
    FILETIME ft{};
    const LONG r = RegEnumKeyExW(m_hKey, iIndex, pszName, pnNameLength, nullptr, nullptr, nullptr, &ft);
    if (r == ERROR_SUCCESS && pftLastWriteTime != nullptr)
        *pftLastWriteTime = ft;
    return r;
}
