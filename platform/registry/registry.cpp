/*
 * Implements the Win32-style registry calls on top of hives, which are trees of keys and values. A
 * handle is either one of four predefined numbers or an id in a process-wide table, and Resolve
 * turns both into a hive, a path of folded names and a set of rights. No call keeps a pointer into
 * the tree: the path is walked again from the root under the hive's read or write lock, so a key
 * deleted in the meantime is noticed. Changes run inside Hive::Write and report through its
 * changed flag whether they altered anything. The UTF-8 functions convert their text and then call
 * the wide ones.
 */
#include "platform/registry/registry.h"

#include "platform/base/critical_section.h"
#include "platform/registry/hive.h"
#include "platform/registry/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

using zrl::registry::Fold;
using zrl::registry::GetHive;
using zrl::registry::Hive;
using zrl::registry::Key;
using zrl::registry::SetLastErrorText;
using zrl::registry::Value;

namespace zrl {

std::filesystem::path MachineHivePath()
{
    // An empty variable counts as unset. The environment is read on every call, so a later change
    // affects the next use of a predefined key but not handles already open.
    if (const char* root = std::getenv("ZRL_REGISTRY_ROOT"); root != nullptr && *root != '\0')
        return std::filesystem::path(root) / "machine" / "machine.reg";
    return "/var/lib/zrl/registry/machine.reg";
}

std::filesystem::path UserHivePath()
{
    if (const char* root = std::getenv("ZRL_REGISTRY_ROOT"); root != nullptr && *root != '\0')
        return std::filesystem::path(root) / "user" / "user.reg";
    // Only an absolute XDG_CONFIG_HOME is used; a relative one such as "conf" is passed over and
    // HOME decides, so the hive does not depend on the working directory.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::filesystem::path(config) / "zrl" / "user.reg";
    const char* home = std::getenv("HOME");
    // With HOME unset or empty the result is /.config/zrl/user.reg.
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/") / ".config" / "zrl" / "user.reg";
}

} // namespace zrl

namespace {

// The rights that make CheckWritable ask whether the hive can be written. KEY_READ (0x00020019)
// shares no bit with this mask, while KEY_WRITE and KEY_ALL_ACCESS do.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_DELETE;

// What a handle stands for: a key of a hive, by its path of folded names.
struct OpenKey
{
    // Shared ownership keeps the hive alive for a call that is still running on its copy after
    // another thread closed the handle.
    std::shared_ptr<Hive> hive;
    std::vector<std::u16string> path;
    // The rights asked for at opening; NeedAccess tests later calls against them.
    REGSAM access = 0;
    // Only changes which error KeyGone reports.
    bool predefined = false;
};

// Maps handle numbers to open keys for the whole process. Each method takes the mutex itself, and
// entries go in and out by value, so no reference into the map escapes the lock.
class HandleTable
{
public:
    // Ids start at 0x1000, go up in steps of 4 and start over before 0x80000000: after 0x7FFFFFFC
    // comes 0x1000 again. They can therefore never be null or equal a predefined key. The loop
    // skips ids still in use after such a wrap.
    HKEY Add(OpenKey key)
    {
        zrl::CriticalSectionLock lock(mutex_);
        std::uintptr_t id;
        do
        {
            id = next_;
            next_ = next_ + 4 >= 0x80000000u ? 0x1000 : next_ + 4;
        } while (keys_.count(id) != 0);
        keys_.emplace(id, std::move(key));
        return reinterpret_cast<HKEY>(id);
    }

    // Hands out a copy, so the caller can go on without the lock even if another thread closes the
    // handle meanwhile.
    bool Get(HKEY h, OpenKey& out)
    {
        zrl::CriticalSectionLock lock(mutex_);
        const auto it = keys_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == keys_.end())
            return false;
        out = it->second;
        return true;
    }

    bool Remove(HKEY h)
    {
        // Locals are destroyed in reverse order, so this must be declared before the lock: the
        // mutex is released first, and only then may the last reference to the hive go.
        std::shared_ptr<Hive> last; // released outside the lock
        zrl::CriticalSectionLock lock(mutex_);
        const auto it = keys_.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == keys_.end())
            return false;
        last = std::move(it->second.hive);
        keys_.erase(it);
        return true;
    }

private:
    CRITICAL_SECTION mutex_;
    std::unordered_map<std::uintptr_t, OpenKey> keys_ ZRL_GUARDED_BY(mutex_);
    std::uintptr_t next_ ZRL_GUARDED_BY(mutex_) = 0x1000;
};

// The table is never deleted, so handles can still be used and closed by destructors that run at
// process exit.
HandleTable& Handles()
{
    static HandleTable* table = new HandleTable; // lives as long as the process
    return *table;
}

// Stores the explanation for the caller to fetch and passes the code through, so a failure can be
// reported in one return statement.
LONG Fail(LONG code, std::string text)
{
    SetLastErrorText(std::move(text));
    return code;
}

// Fills out with the hive, path and rights behind a handle. Predefined keys get theirs computed
// afresh each time; other handles are looked up in the table.
LONG Resolve(HKEY h, OpenKey& out)
{
    const auto raw = reinterpret_cast<std::uintptr_t>(h);
    if (raw >= 0x80000000u && raw <= 0x80000003u)
    {
        // HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE lie in the machine hive, the other two in the
        // user hive.
        const bool machine = h == HKEY_CLASSES_ROOT || h == HKEY_LOCAL_MACHINE;
        out.hive = GetHive(machine ? zrl::MachineHivePath() : zrl::UserHivePath(), machine);
        out.path.clear();
        // The names must be written in folded form here, because Find compares them with folded
        // names and nothing folds them on the way.
        if (h == HKEY_CLASSES_ROOT)
            out.path = {u"SOFTWARE", u"CLASSES"};
        out.access = KEY_ALL_ACCESS;
        out.predefined = true;
        return ERROR_SUCCESS;
    }
    if (h == nullptr || !Handles().Get(h, out))
        return Fail(ERROR_INVALID_HANDLE, "invalid registry key handle");
    return ERROR_SUCCESS;
}

// Splits a subkey path into names (original case). One trailing backslash is allowed.
LONG SplitPath(LPCWSTR sub, std::vector<std::u16string>& names)
{
    names.clear();
    if (sub == nullptr || *sub == u'\0')
        return ERROR_SUCCESS;
    std::u16string_view path(sub);
    if (path.back() == u'\\')
        path.remove_suffix(1);
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = path.find(u'\\', start);
        // Without a further backslash the count is npos, which takes the rest of the string as the
        // last name.
        const std::u16string_view name = path.substr(start, end == std::u16string_view::npos ? end : end - start);
        if (name.empty())
            return Fail(ERROR_BAD_PATHNAME, "empty key name in a registry path");
        if (!zrl::registry::IsValidKeyName(name))
            return Fail(ERROR_INVALID_PARAMETER, "invalid registry key name (too long, control character or "
                                                 "ill-formed text)");
        names.emplace_back(name);
        if (end == std::u16string_view::npos)
            return ERROR_SUCCESS;
        start = end + 1;
    }
}

// Walks down one folded name at a time and returns null at the first one missing. An empty path
// yields the root itself, so it never fails.
const Key* Find(const Key& root, const std::vector<std::u16string>& folded)
{
    const Key* k = &root;
    for (const auto& name : folded)
    {
        k = k->FindSubkey(name);
        if (k == nullptr)
            return nullptr;
    }
    return k;
}

Key* Find(Key& root, const std::vector<std::u16string>& folded)
{
    // The cast is sound because the caller passed a root that is not const.
    return const_cast<Key*>(Find(static_cast<const Key&>(root), folded));
}

// Tells a key that vanished under an open handle from a predefined key that is not there. Among
// the predefined keys only HKEY_CLASSES_ROOT can get here, since the others have an empty path.
LONG KeyGone(const OpenKey& key)
{
    return key.predefined ? Fail(ERROR_FILE_NOT_FOUND, "registry key not found")
                          : Fail(ERROR_KEY_DELETED, "the registry key has been deleted");
}

LONG NeedAccess(const OpenKey& key, REGSAM rights)
{
    // All the requested bits must be present; having some of them is not enough.
    if ((key.access & rights) != rights)
        return Fail(ERROR_ACCESS_DENIED, "the registry key was not opened with the access this call needs");
    return ERROR_SUCCESS;
}

// Refuses write rights at opening when the user may not write the hive, rather than at the first
// change. KEY_ALL_ACCESS contains write rights, so it is refused there too, while KEY_READ passes.
LONG CheckWritable(const OpenKey& key, REGSAM sam)
{
    if ((sam & kWriteRights) != 0 && !key.hive->CanWrite())
        return Fail(ERROR_ACCESS_DENIED, key.hive->File().string() + ": this user may not write the registry hive");
    return ERROR_SUCCESS;
}

// The hive root, the machine's SOFTWARE and SOFTWARE\Classes (HKEY_CLASSES_ROOT) stay.
bool IsProtected(const Hive& hive, const std::vector<std::u16string>& folded)
{
    if (folded.empty())
        return true;
    return hive.IsMachine() && folded[0] == u"SOFTWARE" &&
           (folded.size() == 1 || (folded.size() == 2 && folded[1] == u"CLASSES"));
}

// The base must be folded already; only the added names are folded here.
std::vector<std::u16string> Folded(std::vector<std::u16string> base, const std::vector<std::u16string>& names)
{
    base.reserve(base.size() + names.size());
    for (const auto& n : names)
        base.push_back(Fold(n));
    return base;
}

// Follows the size protocol of the query calls. The type is delivered even when the buffer is too
// small. For a value of 10 bytes, a null buffer gives success and the size 10; a buffer of 4 gives
// ERROR_MORE_DATA and the size 10, with no data copied.
LONG CopyData(const Value& v, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType != nullptr)
        *lpType = v.type;
    if (lpcbData == nullptr)
        return ERROR_SUCCESS;
    const auto need = static_cast<DWORD>(v.data.size());
    if (lpData != nullptr)
    {
        if (*lpcbData < need)
        {
            *lpcbData = need;
            // Returned without Fail, since it is a normal step of sizing a buffer and leaves the
            // last error text alone.
            return ERROR_MORE_DATA;
        }
        // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
        // bytes.
        if (need != 0)
            std::memcpy(lpData, v.data.data(), need);
    }
    *lpcbData = need;
    return ERROR_SUCCESS;
}

// Runs an API body, turning an allocation failure into the documented code.
template <class F>
LSTATUS Guard(F&& f) noexcept
{
    try
    {
        return f();
    }
    catch (const std::bad_alloc&)
    {
        return Fail(ERROR_OUTOFMEMORY, "out of memory");
    }
    catch (const std::exception& e)
    {
        return Fail(ERROR_CANTWRITE, e.what());
    }
}

// Runs `read(key, lastWrite)` on the key that `hKey` names, under the hive's read lock, once the
// handle holds `access`.
template <class F>
LSTATUS ReadKey(HKEY hKey, REGSAM access, F&& read) noexcept
{
    return Guard([&]() -> LSTATUS {
        OpenKey key;
        if (LONG r = Resolve(hKey, key); r != ERROR_SUCCESS)
            return r;
        if (LONG r = NeedAccess(key, access); r != ERROR_SUCCESS)
            return r;
        return key.hive->Read([&](const Key& root, const FILETIME& lastWrite) -> LSTATUS {
            const Key* k = Find(root, key.path);
            if (k == nullptr)
                return KeyGone(key);
            return read(*k, lastWrite);
        });
    });
}

// Shared by RegOpenKeyExW and RegCreateKeyExW. The new handle gets the rights in samDesired,
// without regard to those of hKey. *phkResult is written only on success, so the callers set it to
// null beforehand.
LSTATUS OpenPath(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, PHKEY phkResult)
{
    OpenKey base;
    if (LONG r = Resolve(hKey, base); r != ERROR_SUCCESS)
        return r;
    std::vector<std::u16string> names;
    if (LONG r = SplitPath(lpSubKey, names); r != ERROR_SUCCESS)
        return r;
    if (LONG r = CheckWritable(base, samDesired); r != ERROR_SUCCESS)
        return r;
    OpenKey result{base.hive, Folded(base.path, names), samDesired, false};
    const LONG r = base.hive->Read([&](const Key& root, const FILETIME&) {
        // The base is checked first so that a deleted base gives the KeyGone error, and only a
        // missing subkey gives "not found".
        if (Find(root, base.path) == nullptr)
            return KeyGone(base);
        if (Find(root, result.path) == nullptr)
            return Fail(ERROR_FILE_NOT_FOUND, "registry key not found");
        return ERROR_SUCCESS;
    });
    if (r == ERROR_SUCCESS)
        *phkResult = Handles().Add(std::move(result));
    return r;
}

} // namespace

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, "no place for the key handle");
    *phkResult = nullptr;
    return Guard([&] { return OpenPath(hKey, lpSubKey, samDesired, phkResult); });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                        PHKEY phkResult, LPDWORD lpdwDisposition)
{
    if (phkResult == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, "no place for the key handle");
    *phkResult = nullptr;
    // Any failure of OpenPath leads into the slower path, which repeats the checks and reports the
    // error that then applies.
    return Guard([&]() -> LSTATUS {
        // Most calls find the key there already; only a creation needs the file lock.
        if (OpenPath(hKey, lpSubKey, samDesired, phkResult) == ERROR_SUCCESS)
        {
            if (lpdwDisposition != nullptr)
                *lpdwDisposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        OpenKey base;
        if (LONG r = Resolve(hKey, base); r != ERROR_SUCCESS)
            return r;
        std::vector<std::u16string> names;
        if (LONG r = SplitPath(lpSubKey, names); r != ERROR_SUCCESS)
            return r;
        // Counts from the hive root, not from hKey: a base at depth 510 can take two more levels
        // but not three.
        if (base.path.size() + names.size() > REG_MAX_KEY_DEPTH)
            return Fail(ERROR_INVALID_PARAMETER, "registry keys nest at most 512 levels deep");
        // The create right is added because reaching this point means something must be written,
        // even if the caller asked for KEY_READ only.
        if (LONG r = CheckWritable(base, samDesired | KEY_CREATE_SUB_KEY); r != ERROR_SUCCESS)
            return r;
        bool createdAny = false;
        // The tree is walked again under the write lock, as another program may have created the
        // key since OpenPath looked. In that case createdAny stays false and the caller learns
        // that an existing key was opened.
        const LONG r = base.hive->Write([&](Key& root, bool& changed) {
            Key* k = Find(root, base.path);
            if (k == nullptr)
                return KeyGone(base);
            for (const auto& name : names)
            {
                Key* existing = k->FindSubkey(Fold(name));
                if (existing == nullptr)
                {
                    // Below a key we created ourselves no further right is needed.
                    if (!createdAny)
                        if (LONG a = NeedAccess(base, KEY_CREATE_SUB_KEY); a != ERROR_SUCCESS)
                            return a;
                    createdAny = true;
                    changed = true;
                    // The name goes in as the caller spelled it; only the lookup above uses the
                    // folded form.
                    existing = &k->AddSubkey(name);
                }
                k = existing;
            }
            return ERROR_SUCCESS;
        });
        if (r != ERROR_SUCCESS)
            return r;
        if (lpdwDisposition != nullptr)
            *lpdwDisposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        *phkResult = Handles().Add(OpenKey{base.hive, Folded(base.path, names), samDesired, false});
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCloseKey(HKEY hKey)
{
    const auto raw = reinterpret_cast<std::uintptr_t>(hKey);
    // Predefined keys are not in the table, so they are answered before Remove would report them
    // as invalid.
    if (raw >= 0x80000000u && raw <= 0x80000003u)
        return ERROR_SUCCESS;
    if (hKey == nullptr || !Handles().Remove(hKey))
        return Fail(ERROR_INVALID_HANDLE, "invalid registry key handle");
    return ERROR_SUCCESS;
}

LSTATUS RegFlushKey(HKEY hKey)
{
    return Guard([&]() -> LSTATUS {
        OpenKey key;
        if (LONG r = Resolve(hKey, key); r != ERROR_SUCCESS)
            return r;
        return key.hive->Flush();
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER, "invalid argument");
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Key& key, const FILETIME&) -> LSTATUS {
        // A null name means the default value, which is looked up under the empty name.
        const Value* v = key.FindValue(Fold(lpValueName != nullptr ? lpValueName : u""));
        if (v == nullptr)
            return Fail(ERROR_FILE_NOT_FOUND, "registry value not found");
        return CopyData(*v, lpType, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0)
        return Fail(ERROR_INVALID_PARAMETER, "no data");
    // Every write rewrites the whole hive, which every program of the machine reads: no value may
    // make that slow for all of them.
    if (cbData > zrl::kMaxRegistryValueBytes)
        return Fail(ERROR_INVALID_PARAMETER, "registry value too large (" + std::to_string(cbData) +
                                                 " bytes; at most " + std::to_string(zrl::kMaxRegistryValueBytes) +
                                                 ")");
    const std::u16string_view name = lpValueName != nullptr ? lpValueName : u"";
    if (!zrl::registry::IsValidValueName(name))
        return Fail(ERROR_INVALID_PARAMETER, "invalid registry value name (too long, control character or "
                                             "ill-formed text)");
    return Guard([&]() -> LSTATUS {
        OpenKey key;
        if (LONG r = Resolve(hKey, key); r != ERROR_SUCCESS)
            return r;
        if (LONG r = NeedAccess(key, KEY_SET_VALUE); r != ERROR_SUCCESS)
            return r;
        // Copied before the write lock is taken, so running out of memory here leaves the hive
        // untouched.
        std::vector<BYTE> data(lpData, lpData + cbData);
        return key.hive->Write([&](Key& root, bool& changed) {
            Key* k = Find(root, key.path);
            if (k == nullptr)
                return KeyGone(key);
            changed = k->SetValue(name, dwType, std::move(data));
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return Guard([&]() -> LSTATUS {
        OpenKey key;
        if (LONG r = Resolve(hKey, key); r != ERROR_SUCCESS)
            return r;
        if (LONG r = NeedAccess(key, KEY_SET_VALUE); r != ERROR_SUCCESS)
            return r;
        const std::u16string folded = Fold(lpValueName != nullptr ? lpValueName : u"");
        // Deleting what is not there needs no write.
        const LONG present = key.hive->Read([&](const Key& root, const FILETIME&) {
            const Key* k = Find(root, key.path);
            if (k == nullptr)
                return KeyGone(key);
            return k->FindValue(folded) != nullptr ? ERROR_SUCCESS
                                                   : Fail(ERROR_FILE_NOT_FOUND, "registry value not found");
        });
        if (present != ERROR_SUCCESS)
            return present;
        return key.hive->Write([&](Key& root, bool& changed) {
            Key* k = Find(root, key.path);
            if (k == nullptr)
                return KeyGone(key);
            changed = k->RemoveValue(folded);
            // Another program may have removed the value between the two locks, so its absence is
            // reported here as well.
            return changed ? ERROR_SUCCESS : Fail(ERROR_FILE_NOT_FOUND, "registry value not found");
        });
    });
}

namespace {

// Deletes the subkey (whole tree when tree is set) below hKey.
LSTATUS DeleteKey(HKEY hKey, LPCWSTR lpSubKey, bool tree)
{
    OpenKey base;
    if (LONG r = Resolve(hKey, base); r != ERROR_SUCCESS)
        return r;
    std::vector<std::u16string> names;
    if (LONG r = SplitPath(lpSubKey, names); r != ERROR_SUCCESS)
        return r;
    const auto target = Folded(base.path, names);
    if (IsProtected(*base.hive, target))
        return Fail(ERROR_ACCESS_DENIED, "a root registry key cannot be deleted");
    const LONG found = base.hive->Read([&](const Key& root, const FILETIME&) {
        if (Find(root, base.path) == nullptr)
            return KeyGone(base);
        return Find(root, target) != nullptr ? ERROR_SUCCESS : Fail(ERROR_FILE_NOT_FOUND, "registry key not found");
    });
    if (found != ERROR_SUCCESS)
        return found;
    return base.hive->Write([&](Key& root, bool& changed) {
        if (Find(root, base.path) == nullptr)
            return KeyGone(base);
        // IsProtected has refused an empty target, so there is a last element to cut off. For
        // SOFTWARE\DEMO the parent path is SOFTWARE and the name to remove is DEMO.
        std::vector<std::u16string> parentPath(target.begin(), target.end() - 1);
        Key* parent = Find(root, parentPath);
        Key* k = parent != nullptr ? parent->FindSubkey(target.back()) : nullptr;
        if (k == nullptr)
            return Fail(ERROR_FILE_NOT_FOUND, "registry key not found");
        if (!tree && !k->subkeys.empty())
            return Fail(ERROR_ACCESS_DENIED, "the registry key has subkeys");
        changed = parent->RemoveSubkey(target.back());
        return ERROR_SUCCESS;
    });
}

} // namespace

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    // Only null is refused; an empty string goes on and stands for hKey itself.
    if (lpSubKey == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, "no subkey named");
    return Guard([&] { return DeleteKey(hKey, lpSubKey, false); });
}

LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey)
{
    return Guard([&]() -> LSTATUS {
        // A named subkey is removed together with its tree; a null or empty one empties hKey and
        // keeps it.
        if (lpSubKey != nullptr && *lpSubKey != u'\0')
            return DeleteKey(hKey, lpSubKey, true);
        OpenKey key;
        if (LONG r = Resolve(hKey, key); r != ERROR_SUCCESS)
            return r;
        return key.hive->Write([&](Key& root, bool& changed) {
            Key* k = Find(root, key.path);
            if (k == nullptr)
                return KeyGone(key);
            // Only direct subkeys are tested, and a protected one stays with everything in it.
            // Emptying HKEY_LOCAL_MACHINE therefore leaves SOFTWARE intact, and emptying SOFTWARE
            // leaves its CLASSES key.
            const auto removed = std::erase_if(k->subkeys, [&](const std::unique_ptr<Key>& sub) {
                auto path = key.path;
                path.push_back(sub->folded);
                return !IsProtected(*key.hive, path);
            });
            // Must be worked out before the values are cleared; a key that was already empty
            // reports no change.
            changed = removed != 0 || !k->values.empty();
            k->values.clear();
            return ERROR_SUCCESS;
        });
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved, LPWSTR lpClass,
                      LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, "invalid argument");
    return ReadKey(hKey, KEY_ENUMERATE_SUB_KEYS, [&](const Key& key, const FILETIME& lastWrite) -> LSTATUS {
        // The index is a position in the current list. Deleting a subkey moves the later ones down
        // by one, so a loop that deletes as it goes should stay at index 0 or count downwards.
        if (dwIndex >= key.subkeys.size())
            return ERROR_NO_MORE_ITEMS;
        const std::u16string& name = key.subkeys[dwIndex]->name;
        // The count passed in must leave room for the terminator, while the one passed back
        // excludes it: a name of 5 characters needs 6 and reports 5. When the buffer is too small
        // the count is left unchanged.
        if (*lpcchName <= name.size())
            return ERROR_MORE_DATA;
        std::copy(name.begin(), name.end(), lpName);
        lpName[name.size()] = u'\0';
        *lpcchName = static_cast<DWORD>(name.size());
        // Keys have no class here, so it is reported as an empty string, which still needs room
        // for its terminator.
        if (lpClass != nullptr && lpcchClass != nullptr)
        {
            if (*lpcchClass == 0)
                return ERROR_MORE_DATA;
            lpClass[0] = u'\0';
            *lpcchClass = 0;
        }
        if (lpftLastWriteTime != nullptr)
            *lpftLastWriteTime = lastWrite;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER, "invalid argument");
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Key& key, const FILETIME&) -> LSTATUS {
        if (dwIndex >= key.values.size())
            return ERROR_NO_MORE_ITEMS;
        const Value& v = key.values[dwIndex];
        if (*lpcchValueName <= v.name.size())
            return ERROR_MORE_DATA;
        std::copy(v.name.begin(), v.name.end(), lpValueName);
        lpValueName[v.name.size()] = u'\0';
        *lpcchValueName = static_cast<DWORD>(v.name.size());
        // The name and its length are already delivered when this answers ERROR_MORE_DATA. A
        // caller that retries must set *lpcchValueName back to its buffer size: after the name
        // "Path" it holds 4, which is too small for the same name.
        return CopyData(v, lpType, lpData, lpcbData);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime)
{
    if (lpReserved != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, "invalid argument");
    return ReadKey(hKey, KEY_QUERY_VALUE, [&](const Key& key, const FILETIME& lastWrite) -> LSTATUS {
        if (lpClass != nullptr && lpcchClass != nullptr)
        {
            if (*lpcchClass == 0)
                return ERROR_MORE_DATA;
            lpClass[0] = u'\0';
        }
        if (lpcchClass != nullptr)
            *lpcchClass = 0;
        // Name lengths are in characters without the terminator, data lengths in bytes. With
        // subkeys "A" and "Long" the maximum is 4, so a buffer for RegEnumKeyExW needs 5. A key
        // without entries gives 0.
        std::size_t maxKey = 0, maxName = 0, maxData = 0;
        for (const auto& sub : key.subkeys)
            maxKey = std::max(maxKey, sub->name.size());
        for (const auto& v : key.values)
        {
            maxName = std::max(maxName, v.name.size());
            maxData = std::max(maxData, v.data.size());
        }
        if (lpcSubKeys != nullptr)
            *lpcSubKeys = static_cast<DWORD>(key.subkeys.size());
        if (lpcbMaxSubKeyLen != nullptr)
            *lpcbMaxSubKeyLen = static_cast<DWORD>(maxKey);
        if (lpcbMaxClassLen != nullptr)
            *lpcbMaxClassLen = 0;
        if (lpcValues != nullptr)
            *lpcValues = static_cast<DWORD>(key.values.size());
        if (lpcbMaxValueNameLen != nullptr)
            *lpcbMaxValueNameLen = static_cast<DWORD>(maxName);
        if (lpcbMaxValueLen != nullptr)
            *lpcbMaxValueLen = static_cast<DWORD>(maxData);
        if (lpcbSecurityDescriptor != nullptr)
            *lpcbSecurityDescriptor = 0;
        if (lpftLastWriteTime != nullptr)
            *lpftLastWriteTime = lastWrite;
        return ERROR_SUCCESS;
    });
}

// ---- UTF-8 forms --------------------------------------------------------------------------

namespace {

bool IsTextType(DWORD type) noexcept
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

LONG BadUtf8()
{
    return Fail(ERROR_NO_UNICODE_TRANSLATION, "text is not valid UTF-8");
}

// Calls f with the UTF-16 form of a UTF-8 name (null stays null).
template <class F>
LSTATUS WithWide(LPCSTR text, F&& f) noexcept
{
    return Guard([&]() -> LSTATUS {
        std::u16string wide;
        if (text != nullptr && !zrl::registry::Utf8ToUtf16(text, wide))
            return BadUtf8();
        return f(text != nullptr ? wide.c_str() : nullptr);
    });
}

} // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    return WithWide(lpSubKey, [&](LPCWSTR p) { return RegOpenKeyExW(hKey, p, ulOptions, samDesired, phkResult); });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR, DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    return WithWide(lpSubKey, [&](LPCWSTR p) {
        // The wide form ignores the class, so it is dropped here rather than converted.
        return RegCreateKeyExW(hKey, p, Reserved, nullptr, dwOptions, samDesired, lpSecurityAttributes, phkResult,
                               lpdwDisposition);
    });
}

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    // Checked here as well, because the wide calls below get local buffers and never see the
    // caller's pointers.
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return Fail(ERROR_INVALID_PARAMETER, "invalid argument");
    return WithWide(lpValueName, [&](LPCWSTR p) -> LSTATUS {
        // The value is fetched whole even when only its size is wanted, since the length of the
        // UTF-8 form is known only after conversion.
        DWORD type = 0, size = 0;
        std::vector<BYTE> data;
        LONG r;
        do
        {
            r = RegQueryValueExW(hKey, p, nullptr, &type, nullptr, &size);
            if (r != ERROR_SUCCESS)
                return r;
            data.resize(size);
            r = RegQueryValueExW(hKey, p, nullptr, &type, data.data(), &size);
        } while (r == ERROR_MORE_DATA); // changed in between
        if (r != ERROR_SUCCESS)
            return r;
        // A value that shrank after it was measured leaves the buffer too long; size holds the
        // current length.
        data.resize(size);
        if (IsTextType(type))
        {
            // Pairs of bytes are joined low byte first: AC 20 becomes 0x20AC, the euro sign, which
            // takes 3 bytes in UTF-8 instead of the 2 stored. An odd last byte is dropped, so 5
            // bytes give 2 units.
            std::u16string wide(data.size() / 2, u'\0');
            for (std::size_t i = 0; i < wide.size(); ++i)
                wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            std::string narrow;
            if (!zrl::registry::Utf16ToUtf8(wide, narrow))
                return Fail(ERROR_NO_UNICODE_TRANSLATION, "the text value is not well-formed UTF-16");
            data.assign(narrow.begin(), narrow.end());
        }
        // The first two fields can stay empty because CopyData reads only the type and the data.
        // It applies the caller's buffer size to the converted bytes.
        Value v{{}, {}, type, std::move(data)};
        return CopyData(v, lpType, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0)
        return Fail(ERROR_INVALID_PARAMETER, "no data");
    return WithWide(lpValueName, [&](LPCWSTR p) -> LSTATUS {
        if (!IsTextType(dwType))
            return RegSetValueExW(hKey, p, Reserved, dwType, lpData, cbData);
        std::u16string wide;
        if (!zrl::registry::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(lpData), cbData), wide))
            return BadUtf8();
        std::vector<BYTE> bytes;
        bytes.reserve(wide.size() * 2);
        // Stores the low byte first whatever the machine's own byte order, matching how
        // RegQueryValueExA puts the units together.
        for (const char16_t c : wide)
        {
            bytes.push_back(static_cast<BYTE>(c & 0xFF));
            bytes.push_back(static_cast<BYTE>(c >> 8));
        }
        // The size limit applies to the UTF-16 bytes: 600000 ASCII characters become 1200000 bytes
        // and are refused, although the UTF-8 text is below the limit of 1048576.
        return RegSetValueExW(hKey, p, Reserved, dwType, bytes.data(), static_cast<DWORD>(bytes.size()));
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return WithWide(lpValueName, [&](LPCWSTR p) { return RegDeleteValueW(hKey, p); });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    return WithWide(lpSubKey, [&](LPCWSTR p) { return RegDeleteKeyW(hKey, p); });
}

LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    return WithWide(lpSubKey, [&](LPCWSTR p) { return RegDeleteTreeW(hKey, p); });
}
