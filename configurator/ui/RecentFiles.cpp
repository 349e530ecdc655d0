/*
 * Keeps up to four file paths in fixed slots, newest first, and gives the section base class
 * pointers to them as string values. Add and Remove work on the packed copy from Files and write
 * every slot back, so gaps close. MenuText counts places in that same packed list.
 */
#include "configurator/ui/RecentFiles.h"

#include <algorithm>
#include <filesystem>

namespace cfgui {
namespace {

std::string Absolute(const std::string& path)
{
    // The error_code form does not throw; a path that can't be resolved is kept as given.
    // Normalising folds "a/../b" to "b" by text alone.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

} // namespace

CRecentFileList::CRecentFileList() : CRegSection("Recent File List") {}

int CRecentFileList::GetValueTable(CRegValueEntry* table)
{
    static const CString kEmpty;
    static const char* const kNames[kSize] = {"File1", "File2", "File3", "File4"};
    // The entries point into m_files, so they are valid only while this object lives.
    if (table != nullptr)
        for (int i = 0; i < kSize; ++i)
            table[i] = {CRegValueKind::String, &m_files[i], &kEmpty, kNames[i]};
    return kSize;
}

void CRecentFileList::Add(const std::string& path)
{
    if (path.empty())
        return;
    const std::string file = Absolute(path);
    std::vector<std::string> files = Files();
    // Erasing first moves a known file up: adding C to A, B, C, D gives C, A, B, D, while adding E
    // drops D.
    files.erase(std::remove(files.begin(), files.end(), file), files.end());
    files.insert(files.begin(), file);
    for (int i = 0; i < kSize; ++i)
        m_files[i] = i < static_cast<int>(files.size()) ? files[static_cast<std::size_t>(i)] : CString();
}

void CRecentFileList::Remove(const std::string& path)
{
    std::vector<std::string> files = Files();
    files.erase(std::remove(files.begin(), files.end(), Absolute(path)), files.end());
    for (int i = 0; i < kSize; ++i)
        m_files[i] = i < static_cast<int>(files.size()) ? files[static_cast<std::size_t>(i)] : CString();
}

std::vector<std::string> CRecentFileList::Files() const
{
    std::vector<std::string> files;
    for (const CString& file : m_files)
        if (!file.empty())
            files.push_back(file);
    return files;
}

std::string CRecentFileList::MenuText(int index) const
{
    const std::vector<std::string> files = Files();
    if (index < 0 || index >= static_cast<int>(files.size()))
        return {};
    const std::string& file = files[static_cast<std::size_t>(index)];
    const std::string name = std::filesystem::path(file).filename().string();
    // The entry counts itself, so 1 means no other shares its name.
    const bool unique = std::count_if(files.begin(), files.end(), [&](const std::string& other) {
                            return std::filesystem::path(other).filename().string() == name;
                        }) == 1;
    std::string shown = unique ? name : file;
    // A '&' in a file name is shown, not taken as a mnemonic.
    std::string escaped;
    for (char c : shown) {
        if (c == '&')
            escaped += '&';
        escaped += c;
    }
    return "&" + std::to_string(index + 1) + " " + escaped;
}

} // namespace cfgui
