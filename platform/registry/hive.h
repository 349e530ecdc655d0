// Inside the registry: the key tree of one hive, its REGEDIT4 text form, and the hive file with
// its cache and its cross-process lock. Used by the registry calls; tests use it directly for
// the file format.
#pragma once

#include "platform/base/critical_section.h"
#include "platform/registry/registry.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zrl::registry {

struct Value
{
    std::u16string name;
    std::u16string folded;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key
{
    std::u16string name;
    std::u16string folded;
    std::vector<std::unique_ptr<Key>> subkeys; // sorted by folded name
    std::vector<Value> values;                 // in creation order

    Key* FindSubkey(std::u16string_view foldedName) const;
    // The subkey of that name, created when missing (created tells which).
    Key& AddSubkey(std::u16string_view subkeyName, bool* created = nullptr);
    bool RemoveSubkey(std::u16string_view foldedName);
    Value* FindValue(std::u16string_view foldedName);
    const Value* FindValue(std::u16string_view foldedName) const;
    // Sets or adds the value; answers whether anything changed.
    bool SetValue(std::u16string_view valueName, DWORD type, std::vector<BYTE> data);
    bool RemoveValue(std::u16string_view foldedName);
};

// A name of one key (path component) or of a value that the file can hold: well-formed UTF-16,
// no control characters, within the documented lengths; key names have no backslash and are not
// empty.
bool IsValidKeyName(std::u16string_view name) noexcept;
bool IsValidValueName(std::u16string_view name) noexcept;

struct HiveParseError
{
    std::size_t line = 0;
    std::string message;
};

// Reads hive text; every key must lie under rootName (e.g. u"HKEY_LOCAL_MACHINE"). On failure
// root is left unspecified.
bool ParseHiveText(std::string_view text, std::u16string_view rootName, Key& root, HiveParseError& error);
// Writes the whole tree, every key (empty ones too) in name order, each followed by its values.
std::string FormatHiveText(const Key& root, std::u16string_view rootName);

// Records the explanation that zrl::RegGetLastErrorText returns on this thread.
void SetLastErrorText(std::string text);

// One hive file. Reads take the in-process lock and re-read the file when it changed since the
// last look (identity, size and times); writes also take the advisory lock of the file beside
// it, re-read, change the tree, and replace the file by a renamed temporary.
class Hive
{
public:
    Hive(std::filesystem::path file, std::u16string rootName, bool machine);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    const std::filesystem::path& File() const noexcept { return file_; }
    bool IsMachine() const noexcept { return machine_; }

    // fn(const Key& root, const FILETIME& lastWrite) -> LONG
    template <class F>
    LONG Read(F&& fn)
    {
        zrl::CriticalSectionLock lock(mutex_);
        if (const LONG r = RefreshLocked(); r != ERROR_SUCCESS)
            return r;
        return fn(static_cast<const Key&>(*root_), lastWrite_);
    }

    // fn(Key& root, bool& changed) -> LONG; the file is written when fn succeeds and changed
    // something. A failure after a change drops the change.
    template <class F>
    LONG Write(F&& fn)
    {
        zrl::CriticalSectionLock lock(mutex_);
        FileLock fileLock;
        if (const LONG r = BeginWriteLocked(fileLock); r != ERROR_SUCCESS)
            return r;
        bool changed = false;
        LONG r;
        try
        {
            r = fn(*root_, changed);
        }
        catch (...)
        {
            loaded_ = false;
            throw;
        }
        if (r != ERROR_SUCCESS)
        {
            if (changed)
                loaded_ = false;
            return r;
        }
        return changed ? CommitLocked() : ERROR_SUCCESS;
    }

    // Whether this process may create and replace the hive file (the directory, or the nearest
    // existing ancestor of it, is writable).
    bool CanWrite() const;
    LONG Flush();

private:
    struct FileLock
    {
        int fd = -1;
        FileLock() = default;
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;
        ~FileLock();
    };

    LONG RefreshLocked() ZRL_REQUIRES(mutex_);
    LONG LoadLocked() ZRL_REQUIRES(mutex_);
    void ResetEmptyLocked() ZRL_REQUIRES(mutex_);
    LONG BeginWriteLocked(FileLock& lock) ZRL_REQUIRES(mutex_);
    LONG AcquireFileLock(FileLock& lock);
    LONG CommitLocked() ZRL_REQUIRES(mutex_);
    void EnsureStructure() ZRL_REQUIRES(mutex_);
    void SetCachedFd(int fd) noexcept ZRL_REQUIRES(mutex_);
    void SweepDeadWritersLocked() ZRL_REQUIRES(mutex_);

    const std::filesystem::path file_;
    const std::filesystem::path lockFile_;
    const std::u16string rootName_;
    const bool machine_;

    CRITICAL_SECTION mutex_;
    std::unique_ptr<Key> root_ ZRL_GUARDED_BY(mutex_);
    bool loaded_ ZRL_GUARDED_BY(mutex_) = false;  // root_ reflects the file as last seen
    bool missing_ ZRL_GUARDED_BY(mutex_) = false; // the file did not exist then
    bool corrupt_ ZRL_GUARDED_BY(mutex_) = false;
    std::string corruptText_ ZRL_GUARDED_BY(mutex_);
    struct stat sig_ ZRL_GUARDED_BY(mutex_)
    {};
    // Kept open so that the inode we compare with cannot be reused by a newer file.
    int cachedFd_ ZRL_GUARDED_BY(mutex_) = -1;
    FILETIME lastWrite_ ZRL_GUARDED_BY(mutex_){0, 0};
    unsigned tempCounter_ ZRL_GUARDED_BY(mutex_) = 0;
    bool tempsSwept_ ZRL_GUARDED_BY(mutex_) = false;
    bool deadSwept_ ZRL_GUARDED_BY(mutex_) = false;
};

// The shared Hive object of a file (one per file per process).
std::shared_ptr<Hive> GetHive(const std::filesystem::path& file, bool machine);

// Map of errno to the registry's error codes.
LONG ErrorFromErrno(int err) noexcept;

} // namespace zrl::registry
