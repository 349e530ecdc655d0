/*
 * Keeps a registry hive as a tree in memory, backed by a text file that other processes may
 * replace. RefreshLocked compares the file's stat data with the remembered signature and has
 * LoadLocked parse it again when they differ. A write runs BeginWriteLocked, a change of the tree,
 * then CommitLocked, with the FileLock held throughout so that processes take turns; the commit
 * renames a temporary over the hive. Methods ending in Locked expect the caller to hold mutex_.
 * GetHive shares one Hive per path within the process, and failures leave a text for the calling
 * thread.
 */
#include "platform/registry/hive.h"

#include "platform/base/critical_section.h"
#include "platform/registry/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

namespace zrl::registry {

// ---- Key tree -----------------------------------------------------------------------------

namespace {

// Binary search over subkeys, which must stay sorted by folded name. The result is the place where
// the name is or would be inserted: with "a" and "c" present, "b" yields the position of "c", so
// callers still have to compare for equality.
auto SubkeyLowerBound(const std::vector<std::unique_ptr<Key>>& subkeys, std::u16string_view folded)
{
    return std::lower_bound(subkeys.begin(), subkeys.end(), folded,
                            [](const std::unique_ptr<Key>& k, std::u16string_view f) { return k->folded < f; });
}

} // namespace

// Expects a name that is already folded, unlike AddSubkey, which folds it itself; an unfolded name
// would miss an existing key.
Key* Key::FindSubkey(std::u16string_view foldedName) const
{
    const auto it = SubkeyLowerBound(subkeys, foldedName);
    return it != subkeys.end() && (*it)->folded == foldedName ? it->get() : nullptr;
}

// Finds or creates. An existing key keeps the spelling it was created with. The returned reference
// outlives later insertions, because the vector moves the owning pointers and not the keys.
Key& Key::AddSubkey(std::u16string_view subkeyName, bool* created)
{
    std::u16string foldedName = Fold(subkeyName);
    const auto it = SubkeyLowerBound(subkeys, foldedName);
    if (it != subkeys.end() && (*it)->folded == foldedName)
    {
        if (created)
            *created = false;
        return **it;
    }
    auto key = std::make_unique<Key>();
    key->name = std::u16string(subkeyName);
    key->folded = std::move(foldedName);
    if (created)
        *created = true;
    // Inserting at the search position keeps the order that the binary search relies on.
    return **subkeys.insert(it, std::move(key));
}

// Erasing the pointer destroys the key with its whole subtree, so pointers into that subtree
// dangle afterwards.
bool Key::RemoveSubkey(std::u16string_view foldedName)
{
    const auto it = SubkeyLowerBound(subkeys, foldedName);
    if (it == subkeys.end() || (*it)->folded != foldedName)
        return false;
    subkeys.erase(it);
    return true;
}

// Values are unsorted, hence the linear search. The result points into the vector and becomes
// invalid once SetValue appends or RemoveValue erases.
Value* Key::FindValue(std::u16string_view foldedName)
{
    for (auto& v : values)
        if (v.folded == foldedName)
            return &v;
    return nullptr;
}

const Value* Key::FindValue(std::u16string_view foldedName) const
{
    return const_cast<Key*>(this)->FindValue(foldedName);
}

// Returns whether the tree changed. Setting the same type and bytes again gives false, and an
// existing value keeps its original spelling and position.
bool Key::SetValue(std::u16string_view valueName, DWORD type, std::vector<BYTE> data)
{
    std::u16string foldedName = Fold(valueName);
    if (Value* v = FindValue(foldedName))
    {
        if (v->type == type && v->data == data)
            return false;
        v->type = type;
        v->data = std::move(data);
        return true;
    }
    values.push_back(Value{std::u16string(valueName), std::move(foldedName), type, std::move(data)});
    return true;
}

bool Key::RemoveValue(std::u16string_view foldedName)
{
    const auto it = std::find_if(values.begin(), values.end(), [&](const Value& v) { return v.folded == foldedName; });
    if (it == values.end())
        return false;
    values.erase(it);
    return true;
}

namespace {

bool HasControlCharacter(std::u16string_view name) noexcept
{
    return std::any_of(name.begin(), name.end(), [](char16_t c) { return c < 0x20 || c == 0x7F; });
}

} // namespace

// The backslash is refused because it separates keys in a path, and an empty name because it could
// not be addressed. The length counts UTF-16 units, so a character outside the basic plane uses
// two.
bool IsValidKeyName(std::u16string_view name) noexcept
{
    return !name.empty() && name.size() <= REG_MAX_KEY_NAME && name.find(u'\\') == std::u16string_view::npos &&
           !HasControlCharacter(name) && IsWellFormedUtf16(name);
}

// Looser than the key rule: an empty name is allowed, since it denotes a key's default value, and
// so is a backslash, since value names are not part of a path.
bool IsValidValueName(std::u16string_view name) noexcept
{
    return name.size() <= REG_MAX_VALUE_NAME && !HasControlCharacter(name) && IsWellFormedUtf16(name);
}

// ---- Errors -------------------------------------------------------------------------------

namespace {
// One text per thread, so that a failure elsewhere cannot replace it. Success does not clear it,
// so it has meaning just after a failed call.
thread_local std::string t_lastErrorText;
std::atomic<long long> g_lockTimeoutMs{10000};

struct DamageNote
{
    CRITICAL_SECTION lock;
    std::string text ZRL_GUARDED_BY(lock);
};

DamageNote& Damage()
{
    // Allocated once and not destroyed, so the note can still be read while static objects are
    // being torn down at exit.
    static auto* note = new DamageNote;
    return *note;
}
} // namespace

void SetLastErrorText(std::string text)
{
    t_lastErrorText = std::move(text);
}

// Meant for write paths: an unlisted errno becomes ERROR_CANTWRITE. Read paths in RefreshLocked
// and LoadLocked choose their codes themselves.
LONG ErrorFromErrno(int err) noexcept
{
    switch (err)
    {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOTDIR:
    case EEXIST:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
        return ERROR_OUTOFMEMORY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    default:
        return ERROR_CANTWRITE;
    }
}

// ---- Hive file ----------------------------------------------------------------------------

namespace {

// Compares identity, size and both times to the nanosecond. The change time catches an edit whose
// modification time was set back afterwards.
bool SameFile(const struct stat& a, const struct stat& b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

FILETIME FileTimeOf(const struct timespec& ts) noexcept
{
    // 100 ns ticks since 1601-01-01.
    constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
    // The Unix time is scaled to ticks and shifted. For 1 s and 500 ns this adds 10000000 and 5 to
    // the delta, giving 116444736010000005, which is then split into low and high halves.
    const std::uint64_t ticks = kEpochDelta + static_cast<std::uint64_t>(ts.tv_sec) * 10000000ull +
                                static_cast<std::uint64_t>(ts.tv_nsec) / 100u;
    return FILETIME{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
}

std::string Describe(const std::filesystem::path& file, const char* what, int err)
{
    return file.string() + ": " + what + ": " + std::strerror(err);
}

// A write may accept part of the text, so the loop drops what was taken and goes on. On failure
// errno is left for the caller's message.
bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty())
    {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// Does no file access; the first RefreshLocked loads the hive. lockFile_ is built from file_, so
// file_ has to be declared before it in the class.
Hive::Hive(std::filesystem::path file, std::u16string rootName, bool machine)
    : file_(std::move(file)), lockFile_(file_.string() + ".lock"), rootName_(std::move(rootName)), machine_(machine)
{}

Hive::~Hive()
{
    SetCachedFd(-1);
}

Hive::FileLock::~FileLock()
{
    if (fd >= 0)
        ::close(fd); // also releases the flock
}

// Takes ownership of the descriptor and closes the previous one; -1 means none. An open descriptor
// keeps the file's inode number from being given to a new file, which would weaken the SameFile
// test.
void Hive::SetCachedFd(int fd) noexcept
{
    if (cachedFd_ >= 0)
        ::close(cachedFd_);
    cachedFd_ = fd;
}

void Hive::EnsureStructure()
{
    // HKEY_CLASSES_ROOT is the machine's SOFTWARE\Classes and must always be there.
    if (machine_)
        root_->AddSubkey(u"SOFTWARE").AddSubkey(u"Classes");
}

// Replaces the whole tree, so Key pointers obtained earlier dangle.
void Hive::ResetEmptyLocked()
{
    root_ = std::make_unique<Key>();
    root_->name = rootName_;
    root_->folded = Fold(rootName_);
    EnsureStructure();
}

LONG Hive::RefreshLocked()
{
    struct stat st
    {};
    if (::stat(file_.c_str(), &st) != 0)
    {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
        {
            // An absent file counts as an empty hive, not as an error. The tree is rebuilt when
            // the file has just vanished or when a failed commit cleared loaded_.
            if (!(loaded_ && missing_))
            {
                ResetEmptyLocked();
                SetCachedFd(-1);
                loaded_ = true;
                missing_ = true;
                corrupt_ = false;
                lastWrite_ = FILETIME{0, 0};
            }
            return ERROR_SUCCESS;
        }
        SetLastErrorText(Describe(file_, "cannot read the registry hive", err));
        return err == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTREAD;
    }
    if (!S_ISREG(st.st_mode))
    {
        // Not damage a reader could mend by itself: the program's exit names the path too.
        std::string text = file_.string() + ": the registry hive is " +
                           (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file") +
                           "; move it away so that the hive can be made anew";
        SetLastErrorText(text);
        DamageNote& note = Damage();
        zrl::CriticalSectionLock guard(note.lock);
        note.text = std::move(text);
        return ERROR_BADDB;
    }
    if (loaded_ && !missing_ && SameFile(st, sig_))
    {
        if (corrupt_)
        {
            // The damaged file is not parsed again while it stays unchanged, but the text is set
            // anew because the calling thread may not be the one that found the damage.
            SetLastErrorText(corruptText_);
            return ERROR_BADDB;
        }
        return ERROR_SUCCESS;
    }
    return LoadLocked();
}

void Hive::SweepDeadWritersLocked()
{
    // A reader holds no lock, so only temporaries whose writer process is gone are safe to remove;
    // the first write sweeps the rest under the file lock.
    deadSwept_ = true;
    const std::string prefix = file_.filename().string() + ".tmp.";
    std::error_code ec;
    // Paths are collected first and removed after the loop, so the directory does not change under
    // the iterator.
    std::vector<std::filesystem::path> stale;
    for (std::filesystem::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec))
    {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        long pid = 0;
        const char* first = name.data() + prefix.size();
        const auto [ptr, err] = std::from_chars(first, name.data() + name.size(), pid);
        // For a name ending in ".tmp.4321.2" the number parsed is 4321 and the next character is
        // the dot. Signal 0 merely probes: ESRCH means the process is gone, while EPERM means it
        // lives under another user. Zero or negative numbers are excluded because kill would
        // address process groups.
        if (err == std::errc() && ptr != first && *ptr == '.' && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 &&
            errno == ESRCH)
            stale.push_back(it->path());
    }
    for (const auto& path : stale)
        std::filesystem::remove(path, ec);
}

LONG Hive::LoadLocked()
{
    // Cleared first so that an early return on an open or read error makes the next refresh try
    // again.
    loaded_ = false;
    if (!deadSwept_)
        SweepDeadWritersLocked();
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        const int err = errno;
        if (err == ENOENT) // replaced or removed just now: look again
            return RefreshLocked();
        SetLastErrorText(Describe(file_, "cannot open the registry hive", err));
        return err == EACCES ? ERROR_ACCESS_DENIED : ERROR_CANTOPEN;
    }
    struct stat st
    {};
    std::string text;
    // The signature comes from the opened descriptor, not from the earlier stat, so it describes
    // the bytes read here even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0;
    if (ok)
    {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        for (;;)
        {
            // Growing the full buffer leaves room for the read that reports the end, and for a
            // file that has grown. A 10-byte file fills 10 bytes, grows to 4106, reads 0 and is
            // trimmed to 10.
            if (got == text.size())
                text.resize(text.size() + 4096);
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                ok = n == 0;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
    }
    if (!ok)
    {
        const int err = errno;
        ::close(fd);
        SetLastErrorText(Describe(file_, "cannot read the registry hive", err));
        return ERROR_CANTREAD;
    }

    auto root = std::make_unique<Key>();
    HiveParseError perr;
    // These fields are set before parsing so that a damaged file is remembered by its signature as
    // well.
    SetCachedFd(fd);
    sig_ = st;
    missing_ = false;
    loaded_ = true;
    lastWrite_ = FileTimeOf(st.st_mtim);
    // Parsing fills a local tree, so a failure half way leaves no partial tree in root_; readers
    // then find an empty one and ERROR_BADDB.
    if (!ParseHiveText(text, rootName_, *root, perr))
    {
        corrupt_ = true;
        corruptText_ = file_.string() + ":" + std::to_string(perr.line) + ": " + perr.message +
                       " (the registry hive is damaged; it will not be written until it is repaired)";
        ResetEmptyLocked();
        SetLastErrorText(corruptText_);
        {
            // The program's exit explains an ERROR_BADDB with it, whichever thread met it.
            DamageNote& note = Damage();
            zrl::CriticalSectionLock guard(note.lock);
            note.text = corruptText_;
        }
        return ERROR_BADDB;
    }
    corrupt_ = false;
    corruptText_.clear();
    root_ = std::move(root);
    root_->name = rootName_;
    root_->folded = Fold(rootName_);
    EnsureStructure();
    return ERROR_SUCCESS;
}

// Looks for the nearest existing ancestor, since missing directories can be created: if just /a
// exists of /a/b/c, the answer depends on /a. The hive's own mode does not matter, because a
// commit replaces the file through its directory.
bool Hive::CanWrite() const
{
    std::error_code ec;
    std::filesystem::path dir = file_.parent_path();
    while (!dir.empty())
    {
        const auto status = std::filesystem::status(dir, ec);
        if (!ec && std::filesystem::exists(status))
            return std::filesystem::is_directory(status) && ::access(dir.c_str(), W_OK | X_OK) == 0;
        if (dir == dir.parent_path())
            break;
        dir = dir.parent_path();
    }
    return false;
}

// The order matters: the lock file needs its directory, and the refresh has to follow the lock, so
// that the change starts from what the previous writer left. A damaged hive ends here with
// ERROR_BADDB.
LONG Hive::BeginWriteLocked(FileLock& lock)
{
    std::error_code ec;
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (ec)
    {
        SetLastErrorText(file_.parent_path().string() + ": cannot create the registry directory: " + ec.message());
        return ErrorFromErrno(ec.value());
    }
    if (const LONG r = AcquireFileLock(lock); r != ERROR_SUCCESS)
        return r;
    if (!tempsSwept_)
    {
        // Temporaries exist only while their writer holds the lock, so any seen now were left by
        // a writer that died.
        tempsSwept_ = true;
        const std::string prefix = file_.filename().string() + ".tmp.";
        std::vector<std::filesystem::path> stale;
        for (std::filesystem::directory_iterator it(file_.parent_path(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(prefix, 0) == 0)
                stale.push_back(it->path());
        for (const auto& path : stale)
            std::filesystem::remove(path, ec);
    }
    return RefreshLocked();
}

// The lock is on a separate file because each commit puts a new inode at the hive's path; a lock
// on the hive would stay with the replaced one.
LONG Hive::AcquireFileLock(FileLock& lock)
{
    const mode_t mode = machine_ ? 0644 : 0600;
    lock.fd = ::open(lockFile_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    // A machine lock file made by another user may be readable but not writable here; flock works
    // on a read-only descriptor too.
    if (lock.fd < 0 && errno == EACCES)
        lock.fd = ::open(lockFile_.c_str(), O_RDONLY | O_CLOEXEC);
    if (lock.fd < 0)
    {
        const int err = errno;
        SetLastErrorText(Describe(lockFile_, "cannot open the lock file", err));
        return ErrorFromErrno(err);
    }
    if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
        return ERROR_SUCCESS;
    if (errno != EWOULDBLOCK)
    {
        const int err = errno;
        SetLastErrorText(Describe(lockFile_, "cannot lock", err));
        return ERROR_LOCK_VIOLATION;
    }

    // Another process is writing. Its closing of the lock file wakes us (an exiting holder closes
    // it too), so the wait needs no polling; the time-out guards against a stopped holder.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0 || ::inotify_add_watch(watch, lockFile_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0)
    {
        if (watch >= 0)
            ::close(watch);
        // Without inotify, a plain blocking lock: the holder only ever holds it for one write.
        while (::flock(lock.fd, LOCK_EX) != 0)
            if (errno != EINTR)
            {
                SetLastErrorText(Describe(lockFile_, "cannot lock", errno));
                return ERROR_LOCK_VIOLATION;
            }
        return ERROR_SUCCESS;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(g_lockTimeoutMs.load(std::memory_order_relaxed));
    LONG result = ERROR_LOCK_VIOLATION;
    for (;;)
    {
        // Tried again after the watch is in place: a holder that let go before that would cause no
        // event, and the wait would run to its end.
        if (::flock(lock.fd, LOCK_EX | LOCK_NB) == 0)
        {
            result = ERROR_SUCCESS;
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            SetLastErrorText(lockFile_.string() + ": another process holds the registry lock");
            break;
        }
        pollfd p{watch, POLLIN, 0};
        // The remaining time is truncated to whole milliseconds, so 9.7 ms becomes 9 and the added
        // 1 keeps poll from waking too early. The cap fits an int; a longer wait goes round the
        // loop again.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        if (n > 0)
        {
            alignas(inotify_event) char buf[4096];
            // Drains the queued events until the non-blocking read fails; left in place, they
            // would make the next poll return at once.
            while (::read(watch, buf, sizeof buf) > 0)
            {}
        }
    }
    ::close(watch);
    return result;
}

// Expects BeginWriteLocked to have succeeded and its FileLock to be still held. Readers take no
// lock; the rename lets them see either the old file or the new one in full.
LONG Hive::CommitLocked()
{
    const std::string text = FormatHiveText(*root_, rootName_);
    // Process id and counter keep names apart between processes and between commits.
    // SweepDeadWritersLocked parses this form, so the two must change together.
    const std::string temp =
        file_.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++tempCounter_);
    // An existing hive keeps its permission bits; a new machine hive is readable by others, a
    // user's is private.
    const mode_t mode = !missing_ && loaded_ ? (sig_.st_mode & 07777) : (machine_ ? 0644 : 0600);

    const auto fail = [&](const char* what, int err, int fd) ZRL_REQUIRES(mutex_) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        loaded_ = false; // the tree in memory holds a change the file does not have
        SetLastErrorText(Describe(file_, what, err));
        // A missing path during a commit is reported as a write error, so that callers do not take
        // it for an absent key.
        return ErrorFromErrno(err) == ERROR_FILE_NOT_FOUND ? ERROR_CANTWRITE : ErrorFromErrno(err);
    };

    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return fail("cannot create the new registry hive", errno, -1);
    // fchmod is needed because the umask may have removed bits at creation. The sync comes before
    // the rename, so that after a crash the new name does not lead to unwritten data.
    if (::fchmod(fd, mode) != 0 || !WriteAll(fd, text) || ::fdatasync(fd) != 0)
        return fail("cannot write the new registry hive", errno, fd);
    if (::rename(temp.c_str(), file_.c_str()) != 0)
        return fail("cannot replace the registry hive", errno, fd);
    struct stat st
    {};
    // Taken after the rename, because renaming can alter the change time that SameFile compares;
    // an earlier signature would force a needless reload.
    if (::fstat(fd, &st) != 0)
    {
        // Written, but we cannot tell its identity: read it again next time.
        ::close(fd);
        loaded_ = false;
        return ERROR_SUCCESS;
    }
    SetCachedFd(fd);
    sig_ = st;
    missing_ = false;
    corrupt_ = false;
    loaded_ = true;
    lastWrite_ = FileTimeOf(st.st_mtim);
    return ERROR_SUCCESS;
}

// Syncs the directory to make earlier renames durable. A missing directory counts as success,
// since there is nothing in it to sync.
LONG Hive::Flush()
{
    zrl::CriticalSectionLock lock(mutex_);
    // The file's data is synced before it is renamed into place; the rename itself lives in the
    // directory.
    const int dir = ::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
    const int r = ::fsync(dir);
    const int err = errno;
    ::close(dir);
    return r == 0 ? ERROR_SUCCESS : ErrorFromErrno(err);
}

std::shared_ptr<Hive> GetHive(const std::filesystem::path& file, bool machine)
{
    static CRITICAL_SECTION mutex;
    static std::map<std::string, std::shared_ptr<Hive>> hives ZRL_GUARDED_BY(mutex);
    zrl::CriticalSectionLock lock(mutex);
    // Normalised by text alone, so "a/./b" and "a/b" share a hive but a symbolic link gives a
    // second one. The machine flag counts at creation; later calls for the path get the hive as
    // first made.
    const std::string key = file.lexically_normal().string();
    if (auto it = hives.find(key); it != hives.end())
        return it->second;
    // Drop hives no handle refers to any more (tests make many roots).
    if (hives.size() >= 16)
        std::erase_if(hives, [](const auto& entry) { return entry.second.use_count() == 1; });
    auto hive = std::make_shared<Hive>(
        file, machine ? std::u16string(u"HKEY_LOCAL_MACHINE") : std::u16string(u"HKEY_CURRENT_USER"), machine);
    hives.emplace(key, hive);
    return hive;
}

} // namespace zrl::registry

namespace zrl {

std::string RegGetLastErrorText()
{
    return registry::t_lastErrorText;
}

// Returns a copy made under the lock, since another thread may replace the text. The text stays
// after the hive has been repaired.
std::string RegGetDamagedHiveText()
{
    registry::DamageNote& note = registry::Damage();
    zrl::CriticalSectionLock guard(note.lock);
    return note.text;
}

// A wait reads the value once when it begins, so a change affects later waits, not one in
// progress.
void SetRegistryLockTimeout(std::chrono::milliseconds timeout) noexcept
{
    registry::g_lockTimeoutMs.store(timeout.count(), std::memory_order_relaxed);
}

} // namespace zrl
