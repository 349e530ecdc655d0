// The four most recently used database files, newest first, kept in the user's options
// (section "Recent File List", values File1 to File4) and offered at the end of the File menu.
#pragma once

#include "configurator/data/Options.h"

#include <string>
#include <vector>

namespace cfgui {

class CRecentFileList : public CRegSection
{
public:
    static constexpr int kSize = 4;
    CRecentFileList();
    int GetValueTable(CRegValueEntry* table) override;

    // Puts the file first (once; the same file by its absolute path), the oldest falls off.
    void Add(const std::string& path);
    void Remove(const std::string& path);
    // The files, newest first, without the empty places.
    std::vector<std::string> Files() const;
    // "&1 name" for the menu: the file name alone when no other entry has the same.
    std::string MenuText(int index) const;

private:
    CString m_files[kSize];
};

} // namespace cfgui
