/*
 * Turns data-link files and initialisation strings into an ordered list of key and value pairs,
 * and mode texts into a bit mask. LoadDataLinkFile reads a bounded number of bytes, ParseDataLink
 * brings them to UTF-8 and checks the header line, and each remaining line that is neither blank
 * nor a comment goes to ParseInitializationString, which appends its pairs. The parsers explain a
 * failure only in their error text; LoadDataLinkFile adds the file's name and records it in the
 * caller's CDBErrorInfo.
 */
#include "platform/db/data_link.h"

#include "platform/db/oledb.h"
#include "platform/db/provider_names.h"
#include "platform/db/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs through the whole list without stopping, so a later match replaces an earlier one:
// "Mode=Read;Mode=Write" answers "Write". A key with an empty value gives an empty string, while a
// missing key gives no value.
std::optional<std::string> CDataLink::Find(std::string_view key) const
{
    std::optional<std::string> value;
    for (const auto& [k, v] : properties)
        if (zrl::db::EqualsNoCase(k, key))
            value = v;
    return value;
}

namespace zrl::db {

namespace {

// Success is told by error staying empty, not by the result, since an empty file also decodes to
// empty text. Text without a byte-order mark is passed on unchanged and is not checked for valid
// UTF-8.
std::string DecodeFile(std::string_view bytes, std::string& error)
{
    // substr shortens itself to what is there, so a file shorter than the mark simply does not
    // match.
    const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (starts("\xFF\xFE"))
    {
        bytes.remove_prefix(2);
        if (bytes.size() % 2 != 0)
        {
            error = "odd number of bytes in UTF-16 text";
            return {};
        }
        std::u16string wide;
        wide.reserve(bytes.size() / 2);
        // The low byte comes first: 5B 00 becomes 0x005B, '['. The casts to unsigned char keep
        // bytes from 0x80 up from being sign-extended into the other half.
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            wide += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        return Utf16ToUtf8(wide);
    }
    if (starts("\xFE\xFF"))
    {
        error = "big-endian UTF-16 is not supported";
        return {};
    }
    if (starts("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    return std::string(bytes);
}

} // namespace

// Each turn of the loop takes one piece up to its semicolon. Pairs found before an error stay in
// out, so a caller that must not see half a result passes a fresh CDataLink.
HRESULT ParseInitializationString(std::string_view text, CDataLink& out, std::string& error)
{
    std::size_t i = 0;
    while (i < text.size())
    {
        const std::size_t eq = text.find('=', i);
        const std::size_t semicolon = text.find(';', i);
        // A semicolon before the next '=' closes a piece without a pair. Blank pieces are skipped,
        // so "A=1;;B=2" is accepted, while "A=1;junk;B=2" fails and names 'junk'.
        if (semicolon != std::string_view::npos && (eq == std::string_view::npos || semicolon < eq))
        {
            if (!Trim(text.substr(i, semicolon - i)).empty())
            {
                error = "'" + std::string(Trim(text.substr(i, semicolon - i))) + "' is not a Key=Value pair";
                return E_INVALIDARG;
            }
            i = semicolon + 1;
            continue;
        }
        if (eq == std::string_view::npos)
        {
            if (!Trim(text.substr(i)).empty())
            {
                error = "'" + std::string(Trim(text.substr(i))) + "' is not a Key=Value pair";
                return E_INVALIDARG;
            }
            break;
        }
        // The key ends at the first '=', so an unquoted value may contain more of them: "K=a=b"
        // gives K the value "a=b".
        const std::string key(Trim(text.substr(i, eq - i)));
        if (key.empty())
        {
            error = "a value without a key";
            return E_INVALIDARG;
        }
        i = eq + 1;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        std::string value;
        if (i < text.size() && (text[i] == '"' || text[i] == '\''))
        {
            const char quote = text[i++];
            bool closed = false;
            while (i < text.size())
            {
                // A doubled quote stands for one, so 'it''s' reads as it's. Semicolons, blanks and
                // the other kind of quote are kept as they are inside the quotes.
                if (text[i] == quote)
                {
                    if (i + 1 < text.size() && text[i + 1] == quote)
                    {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed)
            {
                error = "the value of '" + key + "' has no closing quote";
                return E_INVALIDARG;
            }
            const std::size_t end = text.find(';', i);
            // Only blanks may stand between the closing quote and the semicolon; anything else is
            // refused rather than dropped.
            if (!Trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)).empty())
            {
                error = "text after the quoted value of '" + key + "'";
                return E_INVALIDARG;
            }
            i = end == std::string_view::npos ? text.size() : end + 1;
        }
        else
        {
            const std::size_t end = text.find(';', i);
            value = std::string(Trim(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i)));
            i = end == std::string_view::npos ? text.size() : end + 1;
        }
        out.properties.emplace_back(key, std::move(value));
    }
    return S_OK;
}

// Expects error to be empty on entry, because a text already in it would be taken for a decoding
// failure.
HRESULT ParseDataLink(std::string_view bytes, CDataLink& out, std::string& error)
{
    const std::string text = DecodeFile(bytes, error);
    if (!error.empty())
        return E_INVALIDARG;
    bool header = false;
    std::size_t pos = 0;
    // The <= lets the last line be read without a newline after it, and gives an empty text one
    // empty line, which leads to the "file is empty" answer below.
    while (pos <= text.size())
    {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty())
            continue;
        if (!header)
        {
            // Tested before the comment check, so blank lines may precede "[oledb]" but a comment
            // may not.
            if (!EqualsNoCase(line, "[oledb]"))
            {
                error = "the first line is not \"[oledb]\"";
                return E_INVALIDARG;
            }
            header = true;
            continue;
        }
        if (line.front() == ';')
            continue;
        // Every line is parsed by itself, so a quoted value cannot run on to the next line.
        const HRESULT hr = ParseInitializationString(line, out, error);
        if (FAILED(hr))
            return hr;
    }
    if (!header)
    {
        error = "the file is empty";
        return E_INVALIDARG;
    }
    return S_OK;
}

HRESULT LoadDataLinkFile(const std::filesystem::path& file, CDataLink& out, CDBErrorInfo& errors)
{
    const char* source = "CDataSource::OpenFromFileName";
    const std::string where = "Data-link file '" + file.string() + "'";
    // Non-blocking, so that a FIFO cannot hold the open; only a regular file is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Fail(errors, HRESULT_FROM_WIN32(2), kProviderName, source, where + " cannot be read.");
    struct stat info
    {};
    // Asks about the open descriptor, not the path, so the answer concerns the very file that is
    // read below.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    {
        ::close(fd);
        return Fail(errors, E_INVALIDARG, kProviderName, source, where + " is not a regular file.");
    }
    // Sized by the file, and grown should it grow meanwhile, up to one byte past the limit.
    std::string bytes;
    // The extra byte lets a read reach the end of the file without growing the buffer: for 100
    // bytes the buffer is 101, the first read can fill 100 and the next returns 0.
    bytes.resize(std::min<std::size_t>(static_cast<std::size_t>(info.st_size), kMaxDataLinkFileSize) + 1);
    std::size_t size = 0;
    bool failed = false;
    for (;;)
    {
        if (size == bytes.size())
        {
            // A full buffer of the limit plus one proves the file too large, so reading stops
            // there. Otherwise the buffer doubles, even from the single byte it starts with when
            // the reported size is 0.
            if (size > kMaxDataLinkFileSize)
                break;
            bytes.resize(std::min(size * 2, kMaxDataLinkFileSize + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            failed = n < 0;
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed)
        return Fail(errors, HRESULT_FROM_WIN32(2), kProviderName, source, where + " cannot be read.");
    if (size > kMaxDataLinkFileSize)
        return Fail(errors, E_INVALIDARG, kProviderName, source,
                    where + " is larger than " + std::to_string(kMaxDataLinkFileSize) + " bytes.");
    // Cuts off the unread tail, whose zero bytes would otherwise be parsed as text.
    bytes.resize(size);
    std::string error;
    // Parsed into a local, so out is replaced as a whole on success and left untouched on failure.
    CDataLink link;
    if (FAILED(ParseDataLink(bytes, link, error)))
        return Fail(errors, E_INVALIDARG, kProviderName, "CDataSource::OpenFromFileName",
                    where + " is not valid: " + error + ".");
    out = std::move(link);
    return S_OK;
}

// Writes mode only on success, so a caller's default survives a refused text.
bool ParseMode(std::string_view text, LONG& mode)
{
    text = Trim(text);
    if (text.empty())
        return false;
    if (text.front() >= '0' && text.front() <= '9')
    {
        LONG value = 0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be a number that fits a LONG: "3x" is refused. A minus sign is not a
        // digit, so "-1" is tried as a name and fails.
        if (ec != std::errc() || ptr != text.data() + text.size())
            return false;
        mode = value;
        return true;
    }
    static constexpr std::pair<std::string_view, LONG> kNames[] = {
        {"Read", DB_MODE_READ},
        {"Write", DB_MODE_WRITE},
        {"ReadWrite", DB_MODE_READWRITE},
        {"Share Deny None", DB_MODE_SHARE_DENY_NONE},
        {"Share Deny Read", DB_MODE_SHARE_DENY_READ},
        {"Share Deny Write", DB_MODE_SHARE_DENY_WRITE},
        {"Share Exclusive", DB_MODE_SHARE_EXCLUSIVE},
    };
    LONG result = 0;
    // Takes one name per turn and joins the bits. An empty name between bars, as in "Read||Write",
    // matches nothing and is refused, but "Read|" passes because nothing is left after the bar.
    while (!text.empty())
    {
        const std::size_t bar = text.find('|');
        const std::string_view name = Trim(text.substr(0, bar));
        bool found = false;
        for (const auto& [n, v] : kNames)
            if (EqualsNoCase(n, name))
            {
                result |= v;
                found = true;
            }
        if (!found)
            return false;
        text = bar == std::string_view::npos ? std::string_view() : text.substr(bar + 1);
    }
    mode = result;
    return true;
}

} // namespace zrl::db
