// Data-link files (".udl") and OLE DB initialisation strings.
//
// A data-link file is UTF-16LE with a byte-order mark, or UTF-8 (with or without one): an "[oledb]"
// line, comment lines beginning with ';', then the initialisation string, `Key=Value;` pairs such
// as "Provider=ZRL.SQLite.1;Data Source=/var/lib/zrl/config.mdb;Mode=Read". Keys are compared
// without regard to case; a value may be quoted with " or ' (a quote inside written twice).
#pragma once

#include "platform/com/types.h"
#include "platform/db/errors.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CDataLink
{
    std::vector<std::pair<std::string, std::string>> properties; // in file order, UTF-8

    // The value of a key (the last one when repeated), compared without regard to case.
    std::optional<std::string> Find(std::string_view key) const;
    std::string Provider() const { return Find("Provider").value_or(std::string()); }
    std::string DataSource() const { return Find("Data Source").value_or(std::string()); }
};

namespace zrl::db {

// Parses one initialisation string into `out` (pairs are appended). Answers S_OK, or E_INVALIDARG
// with `error` saying what is wrong.
HRESULT ParseInitializationString(std::string_view text, CDataLink& out, std::string& error);

// Parses the bytes of a data-link file.
HRESULT ParseDataLink(std::string_view bytes, CDataLink& out, std::string& error);

// A data-link file holds a few lines; anything larger is refused unread.
inline constexpr std::size_t kMaxDataLinkFileSize = 64 * 1024;

// Reads and parses a data-link file, which must be a regular file of at most
// kMaxDataLinkFileSize bytes; failures are recorded in `errors` with the file's name.
HRESULT LoadDataLinkFile(const std::filesystem::path& file, CDataLink& out, CDBErrorInfo& errors);

// Reads an initialisation mode: a number, or names joined by '|' ("Read", "Write", "ReadWrite",
// "Share Deny None", "Share Deny Read", "Share Deny Write", "Share Exclusive").
bool ParseMode(std::string_view text, LONG& mode);

} // namespace zrl::db
