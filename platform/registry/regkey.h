// CRegKey: an owning wrapper of one registry key handle with typed value access, in the shape of
// the class library's registry key class. Text sizes are in characters with the terminating NUL,
// binary sizes in bytes; a value of the wrong type answers ERROR_INVALID_DATA.
#pragma once

#include "platform/registry/registry.h"

#include <string>
#include <vector>

class CRegKey
{
public:
    CRegKey() noexcept = default;
    explicit CRegKey(HKEY hKey) noexcept : m_hKey(hKey) {}
    CRegKey(CRegKey&& other) noexcept : m_hKey(other.Detach()) {}
    CRegKey& operator=(CRegKey&& other) noexcept;
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
    ~CRegKey() { Close(); }

    operator HKEY() const noexcept { return m_hKey; }

    LONG Open(HKEY hKeyParent, LPCWSTR lpszKeyName, REGSAM samDesired = KEY_READ | KEY_WRITE) noexcept;
    LONG Create(HKEY hKeyParent, LPCWSTR lpszKeyName, LPWSTR lpszClass = nullptr,
                DWORD dwOptions = REG_OPTION_NON_VOLATILE, REGSAM samDesired = KEY_READ | KEY_WRITE,
                LPSECURITY_ATTRIBUTES lpSecAttr = nullptr, LPDWORD lpdwDisposition = nullptr) noexcept;
    LONG Close() noexcept;
    void Attach(HKEY hKey) noexcept;
    HKEY Detach() noexcept;
    LONG Flush() noexcept { return RegFlushKey(m_hKey); }

    LONG QueryValue(LPCWSTR pszValueName, DWORD* pdwType, void* pData, ULONG* pnBytes) noexcept;
    LONG SetValue(LPCWSTR pszValueName, DWORD dwType, const void* pValue, ULONG nBytes) noexcept;

    LONG QueryStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
    LONG QueryStringValue(LPCWSTR pszValueName, std::u16string& value);
    LONG SetStringValue(LPCWSTR pszValueName, LPCWSTR pszValue, DWORD dwType = REG_SZ) noexcept;

    LONG QueryDWORDValue(LPCWSTR pszValueName, DWORD& dwValue) noexcept;
    LONG SetDWORDValue(LPCWSTR pszValueName, DWORD dwValue) noexcept;
    LONG QueryQWORDValue(LPCWSTR pszValueName, ULONGLONG& qwValue) noexcept;
    LONG SetQWORDValue(LPCWSTR pszValueName, ULONGLONG qwValue) noexcept;

    // The text is a list of NUL-terminated strings ended by an empty one.
    LONG QueryMultiStringValue(LPCWSTR pszValueName, LPWSTR pszValue, ULONG* pnChars) noexcept;
    LONG QueryMultiStringValue(LPCWSTR pszValueName, std::vector<std::u16string>& values);
    LONG SetMultiStringValue(LPCWSTR pszValueName, LPCWSTR pszValue) noexcept;
    LONG SetMultiStringValue(LPCWSTR pszValueName, const std::vector<std::u16string>& values);

    LONG QueryBinaryValue(LPCWSTR pszValueName, void* pValue, ULONG* pnBytes) noexcept;
    LONG QueryBinaryValue(LPCWSTR pszValueName, std::vector<BYTE>& value);
    LONG SetBinaryValue(LPCWSTR pszValueName, const void* pValue, ULONG nBytes) noexcept;

    // Creates the subkey when needed and sets one of its text values (the default one without a name).
    LONG SetKeyValue(LPCWSTR lpszKeyName, LPCWSTR lpszValue, LPCWSTR lpszValueName = nullptr) noexcept;

    LONG DeleteValue(LPCWSTR lpszValue) noexcept { return RegDeleteValueW(m_hKey, lpszValue); }
    // Fails on a subkey that has subkeys of its own.
    LONG DeleteSubKey(LPCWSTR lpszSubKey) noexcept { return RegDeleteKeyW(m_hKey, lpszSubKey); }
    LONG RecurseDeleteKey(LPCWSTR lpszKey) noexcept;
    LONG EnumKey(DWORD iIndex, LPWSTR pszName, LPDWORD pnNameLength, FILETIME* pftLastWriteTime = nullptr) noexcept;

    HKEY m_hKey = nullptr;
};
