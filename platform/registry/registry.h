// The registry: keys holding typed values, kept in REGEDIT4 text files (one per machine, one per
// user) and shared by every program. The calls have the shape and the documented values of the
// Win32 registry functions; the wide (char16_t) form is the primary one, the "A" form takes and
// returns UTF-8.
//
// Where the hives live (see MachineHivePath/UserHivePath):
//   machine (HKEY_LOCAL_MACHINE; HKEY_CLASSES_ROOT is its SOFTWARE\Classes key)
//       $ZRL_REGISTRY_ROOT/machine/machine.reg, else /var/lib/zrl/registry/machine.reg
//   user (HKEY_CURRENT_USER; HKEY_USERS is the same key)
//       $ZRL_REGISTRY_ROOT/user/user.reg, else $XDG_CONFIG_HOME/zrl/user.reg or ~/.config/zrl/user.reg
// The variable is read whenever a predefined key is used, so a handle stays with the hive it was
// opened in.
#pragma once

#include "platform/base/types.h"
#include "platform/registry/winerror.h"

#include <chrono>
#include <filesystem>
#include <string>

// ---- Types --------------------------------------------------------------------------------

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = DWORD;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using LPCBYTE = const BYTE*;
using PFILETIME = FILETIME*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Predefined keys. They are always open; closing one does nothing.
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u));
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u));
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000003u));

// ---- Access rights ------------------------------------------------------------------------

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_DELETE = 0x00010000; // the standard DELETE right
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = 0x00020019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// ---- Value types --------------------------------------------------------------------------

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// ---- Options and dispositions -------------------------------------------------------------

// Every key is stored; a volatile key is accepted and kept like any other.
inline constexpr DWORD REG_OPTION_RESERVED = 0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Longest key name (one path component) and value name, in characters.
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;
// Deepest nesting of keys below a hive's root.
inline constexpr DWORD REG_MAX_KEY_DEPTH = 512;

// ---- Functions ----------------------------------------------------------------------------
// Sizes of data are in bytes; sizes of names in characters. A null or empty value name is the
// key's default value. RegQueryValueEx with a null buffer reports the size; with a buffer that
// is too small it answers ERROR_MORE_DATA and the size needed.

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegFlushKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys.
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// With a null subkey, deletes the values and subkeys of hKey and keeps hKey itself.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
// Subkeys are enumerated in name order (without regard to case), values in the order they were
// created. The last-write time is that of the hive file.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);

// UTF-8 forms. Names are UTF-8; the data of REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ values is
// UTF-8 on this side and is stored as UTF-16, other types pass unchanged.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// The unsuffixed names are the wide forms.
inline LSTATUS RegOpenKeyEx(HKEY k, LPCWSTR sub, DWORD opt, REGSAM sam, PHKEY out)
{
    return RegOpenKeyExW(k, sub, opt, sam, out);
}
inline LSTATUS RegCreateKeyEx(HKEY k, LPCWSTR sub, DWORD res, LPWSTR cls, DWORD opt, REGSAM sam,
                              LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD disp)
{
    return RegCreateKeyExW(k, sub, res, cls, opt, sam, sa, out, disp);
}
inline LSTATUS RegQueryValueEx(HKEY k, LPCWSTR name, LPDWORD res, LPDWORD type, LPBYTE data, LPDWORD cb)
{
    return RegQueryValueExW(k, name, res, type, data, cb);
}
inline LSTATUS RegSetValueEx(HKEY k, LPCWSTR name, DWORD res, DWORD type, const BYTE* data, DWORD cb)
{
    return RegSetValueExW(k, name, res, type, data, cb);
}
inline LSTATUS RegDeleteValue(HKEY k, LPCWSTR name)
{
    return RegDeleteValueW(k, name);
}
inline LSTATUS RegDeleteKey(HKEY k, LPCWSTR sub)
{
    return RegDeleteKeyW(k, sub);
}
inline LSTATUS RegDeleteTree(HKEY k, LPCWSTR sub)
{
    return RegDeleteTreeW(k, sub);
}
inline LSTATUS RegEnumKeyEx(HKEY k, DWORD i, LPWSTR name, LPDWORD cch, LPDWORD res, LPWSTR cls, LPDWORD cchCls,
                            PFILETIME ft)
{
    return RegEnumKeyExW(k, i, name, cch, res, cls, cchCls, ft);
}
inline LSTATUS RegEnumValue(HKEY k, DWORD i, LPWSTR name, LPDWORD cch, LPDWORD res, LPDWORD type, LPBYTE data,
                            LPDWORD cb)
{
    return RegEnumValueW(k, i, name, cch, res, type, data, cb);
}
inline LSTATUS RegQueryInfoKey(HKEY k, LPWSTR cls, LPDWORD cchCls, LPDWORD res, LPDWORD subKeys, LPDWORD maxSubKeyLen,
                               LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                               LPDWORD cbSecurity, PFILETIME ft)
{
    return RegQueryInfoKeyW(k, cls, cchCls, res, subKeys, maxSubKeyLen, maxClassLen, values, maxValueNameLen,
                            maxValueLen, cbSecurity, ft);
}

namespace zrl {

// The largest value RegSetValueEx takes; larger ones get ERROR_INVALID_PARAMETER.
inline constexpr DWORD kMaxRegistryValueBytes = 1u << 20;

// Explanation of the last registry call of this thread that failed, e.g. for ERROR_BADDB the
// hive file, the line and what is wrong there. Empty when no call has failed.
std::string RegGetLastErrorText();

// The explanation of the last damaged hive any thread of the process met (the hive file, the
// line and what is wrong there); empty when none was.
std::string RegGetDamagedHiveText();

// Hive files as the current environment places them.
std::filesystem::path MachineHivePath();
std::filesystem::path UserHivePath();

// How long a writer waits for another process's lock on a hive before giving up with
// ERROR_LOCK_VIOLATION. Default 10 seconds.
void SetRegistryLockTimeout(std::chrono::milliseconds timeout) noexcept;

} // namespace zrl
