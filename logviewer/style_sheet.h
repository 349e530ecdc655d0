// The list columns, their field keys and the window title, as read from the XSL style sheet that
// lies beside a log.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zrl::lorimel {

struct Column
{
    std::string label;
    int widthTwips = 0;
    std::string key; // empty when none
};

struct TableHeaders
{
    // Column 1 (index 0) is the hidden one.
    std::vector<Column> columns;
    std::optional<std::string> caption;
    // The messages the reading gave, in order.
    std::vector<std::string> messages;
    bool ok = true;
};

TableHeaders ReadStyleSheet(const std::filesystem::path& path);

int ColumnWidthTwips(const std::string& label);

} // namespace zrl::lorimel
