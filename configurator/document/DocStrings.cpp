#include "configurator/document/DocStrings.h"

#include <algorithm>
#include <array>
#include <utility>

namespace cfgdoc {

namespace {

// Sorted by id.
constexpr std::array<std::pair<unsigned, const char*>, 22> kStrings{{
    {40310, "No Error."},
    {40311, "Can't read header data from file '%1'."},
    {40312, "File '%1' has invalid structure. "},
    {40313, "Can't convert value(s) from file '%1'. "},
    {40314, "Text files (*.csv)\n*.csv\nText files (*.txt)\n*.txt\nAll files (*.*)\n*.*\n\n"},
    {40315, "Text files (*.csv)\n*.csv\nText files (*.txt)\n*.txt\n\n"},
    {40316, "csv"},
    {50030, "Multiplying..."},
    {50031, "Copying..."},
    {50032, "Moving..."},
    {50033, "Exporting..."},
    {50034, "Importing..."},
    {50035, "Deleting..."},
    {50036, "Updating..."},
    {50037, "Preparing..."},
    {50038, "Reading source data..."},
    {50317, "Can't export data:\n"},
    {50350, "mdb"},
    {50351, "Microsoft Access Databases"},
    {50352, "udl"},
    {50353, "Microsoft Data Link Files"},
    {61446, "an unnamed file"},
}};

} // namespace

const char* LoadDocString(unsigned id) noexcept
{
    auto it = std::lower_bound(kStrings.begin(), kStrings.end(), id,
                               [](const auto& entry, unsigned key) { return entry.first < key; });
    return it != kStrings.end() && it->first == id ? it->second : "";
}

std::string FormatMessage2(const std::string& pattern, const std::string& insert1, const std::string& insert2)
{
    std::string out;
    out.reserve(pattern.size() + insert1.size() + insert2.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
            out += pattern[i + 1] == '1' ? insert1 : insert2;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string FormatDocString(unsigned id, const std::string& insert1, const std::string& insert2)
{
    return FormatMessage2(LoadDocString(id), insert1, insert2);
}

} // namespace cfgdoc
