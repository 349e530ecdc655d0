/*
 * Holds the document's message texts and fills their placeholders. FormatDocString fetches a text
 * by id through LoadDocString and passes it to FormatMessage2 for the inserts.
 */
#include "configurator/document/DocStrings.h"

#include "configurator/data/Messages.h"

namespace cfgdoc {

namespace {

const CMessageEntry kStrings[] = {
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
};
const CMessageTable kStringTable(kStrings);

} // namespace

std::string LoadDocString(unsigned id)
{
    return LoadMessage(id);
}

// Makes a single pass over the pattern, so inserted text is never scanned again: a file name
// containing "%2" stays as it is.
std::string FormatMessage2(const std::string& pattern, const std::string& insert1, const std::string& insert2)
{
    std::string out;
    out.reserve(pattern.size() + insert1.size() + insert2.size());
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // Only one digit is read, so "%12" gives the first insert followed by "2". A trailing "%"
        // or any other pair is copied literally.
        if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == '1' || pattern[i + 1] == '2')) {
            out += pattern[i + 1] == '1' ? insert1 : insert2;
            // Steps over the digit, which would otherwise be copied after the insert.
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
