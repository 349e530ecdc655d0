/*
 * Writes trace records to an XML log that is complete after each successful append, because each
 * record overwrites the closing tag and writes it again behind itself. ForPath gives a process one
 * shared writer per path, and a file lock keeps other processes out, which then fall back to a
 * name with their process id. Append opens the file on first use and rotates it when the size
 * limit would be passed. Methods ending in Locked work on the descriptor, tail offset and active
 * path, and need m_mutex held.
 */
#include "platform/logbridge/log_file.h"

#include "platform/base/critical_section.h"
#include "platform/logbridge/trace_xsl.h" // generated from trace.xsl
#include "platform/logbridge/xml_text.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace zrl::logbridge {

namespace {

// Classify compares a log's last bytes with this text and its first bytes with kProlog. If this
// text changes, existing logs count as broken and are rotated away; if kProlog changes, they count
// as foreign and are not opened.
constexpr std::string_view kClosing = "</Trace>\n";
constexpr std::string_view kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<?xml-stylesheet type=\"text/xsl\" href=\"";
constexpr std::string_view kXmlEnding = ".xml";
// After a failed open, records are refused for this long without touching the file system, so that
// a log that cannot be opened does not slow each caller.
constexpr auto kRetryDelay = std::chrono::seconds(10);

// The log's path without its ".xml" ending.
std::string BaseName(const fs::path& log)
{
    std::string name = log.string();
    if (name.size() > kXmlEnding.size() && name.ends_with(kXmlEnding))
        name.resize(name.size() - kXmlEnding.size());
    return name;
}

// For app.xml and process 412 this gives app.412.xml.
fs::path ProcessPath(const fs::path& log)
{
    return BaseName(log) + "." + std::to_string(::getpid()) + std::string(kXmlEnding);
}

// Writes both pieces in order from the offset, going on after short writes. With pieces of 100 and
// 9 bytes and 104 written, the first is done and the second goes on from its fifth byte. Empty
// pieces are skipped, which Append relies on when it restores only the closing tag.
bool WriteAt(int fd, std::string_view first, std::string_view second, off_t offset)
{
    iovec iov[2] = {{const_cast<char*>(first.data()), first.size()}, {const_cast<char*>(second.data()), second.size()}};
    int index = 0;
    while (index < 2 && iov[index].iov_len == 0)
        ++index;
    while (index < 2)
    {
        const ssize_t written = ::pwritev(fd, iov + index, 2 - index, offset);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure, or the loop might never end.
        if (written <= 0)
            return false;
        offset += written;
        auto left = static_cast<std::size_t>(written);
        while (index < 2 && left >= iov[index].iov_len)
        {
            left -= iov[index].iov_len;
            ++index;
        }
        if (index < 2)
        {
            iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
            iov[index].iov_len -= left;
        }
    }
    return true;
}

// True only if all the bytes were read; reaching the end of the file early is a failure.
bool ReadAt(int fd, std::string& out, std::size_t size, off_t offset)
{
    out.assign(size, '\0');
    std::size_t done = 0;
    while (done < size)
    {
        const ssize_t got = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

enum class Existing
{
    Intact,  // a log of ours that ends with the closing tag
    Broken,  // a log of ours cut short (the program died while writing)
    Foreign, // not a trace log: left alone
};

// The comparison stops before the style sheet's name, so logs with different names still match. A
// file shorter than the prolog is ours if it agrees as far as it goes, and then counts as broken.
Existing Classify(int fd, std::uint64_t size)
{
    std::string head;
    const std::size_t headSize = size < kProlog.size() ? static_cast<std::size_t>(size) : kProlog.size();
    if (!ReadAt(fd, head, headSize, 0) || kProlog.substr(0, headSize) != head)
        return Existing::Foreign;
    std::string tail;
    if (size < kProlog.size() + kClosing.size() ||
        !ReadAt(fd, tail, kClosing.size(), static_cast<off_t>(size - kClosing.size())) || tail != kClosing)
        return Existing::Broken;
    return Existing::Intact;
}

// Written to a temporary file and renamed, so that a reader never sees half a style sheet.
void InstallStyleSheet(const fs::path& target, bool replace)
{
    std::error_code ec;
    if (!replace && fs::exists(target, ec))
        return;
    // The process id keeps two processes from writing the same temporary file, and a name beside
    // the target keeps the rename within one directory.
    fs::path temporary = target;
    temporary += ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << StyleSheetText();
        if (!out.flush())
        {
            fs::remove(temporary, ec);
            return;
        }
    }
    fs::rename(temporary, target, ec);
    if (ec)
        fs::remove(temporary, ec);
}

void InstallStyleSheets(const fs::path& log, bool replace)
{
    InstallStyleSheet(StyleSheetPath(log), replace);
    // For app.xml the sheets are app.xml.xsl and app.xsl. Without the .xml ending both names are
    // the same, and one copy is enough.
    if (RotatedStyleSheetPath(log) != StyleSheetPath(log))
        InstallStyleSheet(RotatedStyleSheetPath(log), replace);
}

// Holds weak pointers, so the table does not keep a log open once its last user has let go.
struct Writers
{
    CRITICAL_SECTION mutex;
    std::map<std::string, std::weak_ptr<LogFile>> byPath;
};

// Never destroyed: sources that live in static objects may outlast every other static.
Writers& AllWriters()
{
    static auto* writers = new Writers;
    return *writers;
}

} // namespace

fs::path RotatedPath(const fs::path& log)
{
    return BaseName(log) + ".old" + std::string(kXmlEnding);
}

fs::path StyleSheetPath(const fs::path& log)
{
    return log.string() + ".xsl";
}

fs::path RotatedStyleSheetPath(const fs::path& log)
{
    return BaseName(log) + ".xsl";
}

std::string_view StyleSheetText() noexcept
{
    return {generated::kTraceStyleSheet, sizeof(generated::kTraceStyleSheet) - 1};
}

LogFile::LogFile(LogOptions options) : m_options(std::move(options)) {}

LogFile::~LogFile()
{
    zrl::CriticalSectionLock lock(m_mutex);
    CloseLocked();
}

// Different spellings of a path, such as logs/../app.xml and app.xml, lead to the same writer. If
// one exists, the options of later callers are ignored. The table stays locked from lookup to
// insertion, so two threads cannot each make a writer; the second would find the file lock taken.
std::shared_ptr<LogFile> LogFile::ForPath(const LogOptions& options)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(options.path, ec);
    if (ec)
        absolute = options.path;
    const std::string key = absolute.lexically_normal().string();

    Writers& writers = AllWriters();
    zrl::CriticalSectionLock lock(writers.mutex);
    if (auto found = writers.byPath.find(key); found != writers.byPath.end())
    {
        if (auto existing = found->second.lock())
            return existing;
    }
    // Entries whose writer is gone are dropped here, when a new one is added, so the table does
    // not grow without end.
    std::erase_if(writers.byPath, [](const auto& entry) { return entry.second.expired(); });
    LogOptions effective = options;
    effective.path = absolute.lexically_normal();
    if (effective.maxSize < kMinimumMaxSize)
        effective.maxSize = kMinimumMaxSize;
    auto writer = std::make_shared<LogFile>(std::move(effective));
    writers.byPath[key] = writer;
    return writer;
}

bool LogFile::Append(std::string_view record)
{
    zrl::CriticalSectionLock lock(m_mutex);
    if (m_fd < 0)
    {
        if (std::chrono::steady_clock::now() < m_retryAt)
            return false;
        if (!OpenLocked())
        {
            m_retryAt = std::chrono::steady_clock::now() + kRetryDelay;
            return false;
        }
    }
    // With a limit of 1000 and the tail at 900, a record of 91 bytes just fits with the 9 of the
    // closing tag, and one of 92 rotates. A file without records is not rotated, so a record
    // larger than the limit is still written.
    if (m_hasRecords && m_tail + record.size() + kClosing.size() > m_options.maxSize)
    {
        RotateLocked();
        // The descriptor tells the outcome: if the rename failed the old file is still open and
        // takes the record beyond the limit, while -1 means that no new file could be opened.
        if (m_fd < 0)
        {
            m_retryAt = std::chrono::steady_clock::now() + kRetryDelay;
            return false;
        }
    }
    if (!WriteAt(m_fd, record, kClosing, static_cast<off_t>(m_tail)))
    {
        // Put the closing tag back where it was, so that the file stays well-formed.
        if (::ftruncate(m_fd, static_cast<off_t>(m_tail)) == 0)
            WriteAt(m_fd, {}, kClosing, static_cast<off_t>(m_tail));
        // The tail has not moved, so the next record starts at the same place.
        return false;
    }
    // The tail stays in front of the closing tag: from 900, a record of 50 bytes moves it to 950
    // in a file of 959 bytes.
    m_tail += record.size();
    m_hasRecords = true;
    return true;
}

// The configured name is tried first each time, so a process that fell back to its own file may
// return to the shared one at its next rotation.
bool LogFile::OpenLocked()
{
    for (const fs::path& candidate : {m_options.path, ProcessPath(m_options.path)})
    {
        const int fd = OpenCandidateLocked(candidate);
        if (fd >= 0)
        {
            m_fd = fd;
            m_active = candidate;
            return true;
        }
    }
    return false;
}

// Returns a descriptor that holds the file lock, with the tail and record flag set to match, or
// -1. The caller stores the descriptor and path.
int LogFile::OpenCandidateLocked(const fs::path& candidate)
{
    std::error_code ec;
    fs::create_directories(candidate.parent_path(), ec);
    // A few tries: another process may rename the file (rotation) between our open and our lock.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return -1;
        struct stat opened
        {};
        struct stat named
        {};
        // The lock is not waited for: if another writer has it, this fails at once and OpenLocked
        // goes on to the next name.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))
        {
            ::close(fd);
            return -1;
        }
        // Compares the file now under the name with the one locked. If they differ, writing would
        // go to a file that has since been renamed or replaced.
        if (::stat(candidate.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
        {
            ::close(fd);
            continue;
        }
        const auto size = static_cast<std::uint64_t>(opened.st_size);
        if (size == 0)
        {
            if (StartFreshLocked(fd, candidate))
                return fd;
            ::close(fd);
            return -1;
        }
        switch (Classify(fd, size))
        {
        case Existing::Intact:
            // Appending resumes over the old closing tag: a file of 959 bytes gives a tail of 950.
            m_tail = size - kClosing.size();
            m_hasRecords = true;
            InstallStyleSheets(candidate, false);
            return fd;
        case Existing::Foreign:
            ::close(fd);
            return -1;
        case Existing::Broken:
            // Keep what it holds as the rotated log and begin a new one.
            {
                // Renamed while the lock is still held, so that no other writer can take up the
                // broken file under this name. An earlier rotated log is replaced.
                const bool moved = ::rename(candidate.c_str(), RotatedPath(candidate).c_str()) == 0;
                ::close(fd);
                if (!moved)
                    return -1;
            }
            // Leaves only the switch; the next attempt finds the name free and creates an empty
            // file, unless another process was quicker.
            break;
        }
    }
    return -1;
}

bool LogFile::StartFreshLocked(int fd, const fs::path& path)
{
    std::string header(kProlog);
    // Only the file name goes into the header, since the sheet lies in the log's own directory.
    header += UriEscape(StyleSheetPath(path).filename().string());
    header += "\"?>\n<Trace\n><info version=\"";
    header += kFormatVersion;
    header += "\" ModuleName=\"";
    AppendXmlText(header, m_options.moduleName, XmlContext::Attribute);
    header += "\" ModuleVersion=\"";
    AppendXmlText(header, m_options.moduleVersion, XmlContext::Attribute);
    header += "\"\n/>";
    if (::ftruncate(fd, 0) != 0 || !WriteAt(fd, header, kClosing, 0))
        return false;
    // Set only after the header is on file, so a failed start leaves the earlier tail alone.
    m_tail = header.size();
    m_hasRecords = false;
    // A new log replaces the sheets with the current text, while a resumed or rotated one only
    // adds those that are absent.
    InstallStyleSheets(path, true);
    return true;
}

bool LogFile::RotateLocked()
{
    // A copy, because OpenLocked assigns m_active anew.
    const fs::path current = m_active;
    if (::rename(current.c_str(), RotatedPath(current).c_str()) != 0)
        return false; // keep writing to the file we have
    // The old file is closed only after the rename, which keeps it locked until it has left the
    // current name.
    CloseLocked();
    // The rotated log still names the sheet of its former path, so that sheet must be present even
    // if the next log opens under another name.
    InstallStyleSheets(current, false);
    return OpenLocked();
}

// Closing also gives up the file lock. The -1 makes a second call harmless and tells Append to
// open again.
void LogFile::CloseLocked()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace zrl::logbridge
