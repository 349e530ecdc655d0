/*
 * Reads file and disk sizes from the POSIX status calls and shortens paths by cutting at
 * separators. Failures come back as 0 or false, not as exceptions.
 */
#include "configurator/document/UiUtil.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace cfgdoc {

std::uint64_t GetFileSizeByName(const std::string& path) noexcept
{
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

bool GetFreeDiskSpace(const std::string& path, double& freeBytes) noexcept
{
    struct statvfs vfs
    {};
    if (::statvfs(path.c_str(), &vfs) != 0)
        return false;
    // f_bavail counts blocks open to unprivileged callers, in units of f_frsize.
    freeBytes = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    return true;
}

std::size_t LengthFromLastSeparator(std::string_view text, char separator) noexcept
{
    const std::size_t last = text.rfind(separator);
    return (last == std::string_view::npos ? text.size() : text.size() - last) + 1;
}

std::string ShortenPathForDisplay(std::string_view path, std::size_t maxLength, std::string_view prefix, char separator)
{
    const std::size_t n = path.size();
    if (maxLength >= n)
        return std::string(path);
    const std::size_t t = LengthFromLastSeparator(path, separator) - 1;
    const std::size_t last = path.rfind(separator);
    std::string tail(last == std::string_view::npos ? path : path.substr(last));
    if (maxLength < t)
        return tail;
    const std::size_t f = path.find(separator, prefix.size());
    if (f == std::string_view::npos || last == std::string_view::npos || f >= last)
        return tail;
    // h is where the kept head ends: after the second name if that fits, else after the first.
    std::size_t h = f;
    if (last > f + 1) {
        const std::size_t next = path.find(separator, f + 1);
        if (next != std::string_view::npos && next < last)
            h = next;
    }
    if (maxLength < h + t + 5) {
        h = f;
        if (maxLength < f + t + 5)
            return tail;
    }
    std::size_t r = h;
    while (n - r + h + 4 > maxLength) {
        const std::size_t next = path.find(separator, r + 1);
        if (next == std::string_view::npos)
            break;
        r = next;
    }
    std::string out(path.substr(0, h + 1));
    out += "...";
    out += path.substr(r);
    return out;
}

} // namespace cfgdoc
