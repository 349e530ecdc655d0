// The writer of one XML trace log. The file stays well-formed after every record: each record
// is written over the closing tag of the root element, followed by that tag again. One process
// owns a log file (an advisory lock held while it is open); a second process writes beside it
// to "<name>.<pid>.xml".
#pragma once

#include "platform/base/critical_section.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zrl::logbridge {

struct LogOptions
{
    std::filesystem::path path; // the log, normally ending in ".xml"
    std::uint64_t maxSize = 0;  // rotate when a record would take the file beyond this
    std::string moduleName;     // "ModuleName" of the info element
    std::string moduleVersion;  // "ModuleVersion" of the info element
};

inline constexpr std::string_view kFormatVersion = "1.0";
inline constexpr std::uint64_t kMinimumMaxSize = 1024;

// "<name>.old.xml" for a log "<name>.xml" (or for "<name>" without that ending).
std::filesystem::path RotatedPath(const std::filesystem::path& log);
// The style sheet names the viewer looks for: "<log>.xsl" and, for the rotated log, "<name>.xsl".
std::filesystem::path StyleSheetPath(const std::filesystem::path& log);
std::filesystem::path RotatedStyleSheetPath(const std::filesystem::path& log);
// The style sheet that ships with the library.
std::string_view StyleSheetText() noexcept;

class LogFile
{
public:
    explicit LogFile(LogOptions options);
    ~LogFile();

    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // The writer of a path, shared by everyone who names the same file; the options of the first
    // caller hold while the writer lives.
    static std::shared_ptr<LogFile> ForPath(const LogOptions& options);

    // Writes one complete "record" element. The file is opened (or created) by the first record;
    // false when the record did not reach the file.
    bool Append(std::string_view record);

private:
    bool OpenLocked() ZRL_REQUIRES(m_mutex);
    int OpenCandidateLocked(const std::filesystem::path& candidate) ZRL_REQUIRES(m_mutex);
    bool StartFreshLocked(int fd, const std::filesystem::path& path) ZRL_REQUIRES(m_mutex);
    bool RotateLocked() ZRL_REQUIRES(m_mutex);
    void CloseLocked() ZRL_REQUIRES(m_mutex);

    const LogOptions m_options;
    mutable CRITICAL_SECTION m_mutex;
    int m_fd ZRL_GUARDED_BY(m_mutex) = -1;
    std::filesystem::path m_active ZRL_GUARDED_BY(m_mutex);
    std::uint64_t m_tail ZRL_GUARDED_BY(m_mutex) = 0; // offset of the closing tag
    // The file holds at least one record (or is an older log we append to).
    bool m_hasRecords ZRL_GUARDED_BY(m_mutex) = false;
    std::chrono::steady_clock::time_point m_retryAt ZRL_GUARDED_BY(m_mutex){};
};

} // namespace zrl::logbridge
