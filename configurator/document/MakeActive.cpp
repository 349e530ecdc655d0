// Making the open database the server's active database.
#include "configurator/document/OPCDocument.h"

#include "configurator/data/Messages.h"
#include "configurator/data/Options.h"
#include "platform/registry/registry.h"

#include <filesystem>

namespace {

const CMessageEntry kMakeActiveMessages[] = {
    {50212, "No active database has been set. Active database is the database that the server will load when "
            "started.\n\nCurrently edited database is:\n'%1'.\n\nDo you want to set edited database as active "
            "database ?"},
    {50213, "Current active database is:\n'%1'.\nActive database is the database that the server will load when "
            "started.\n\nCurrently edited database is:\n'%2'.\n\nDo you want to set edited database as active "
            "database ?"},
    {50246, "Can't make active. Details:\nFailed to update registry database."},
    {50247, "\n\nThe server's settings are kept in '%1', which this user may not write. Register the server "
            "there once with 'vessora -RegServer' as a user who may, or set ZRL_REGISTRY_ROOT to a registry folder "
            "of your own for both programs."},
};
const CMessageTable kMakeActiveMessageTable(kMakeActiveMessages);

// Goes by the extension alone and lowers only A to Z, so the result doesn't depend on the locale:
// "Plant.UDL" is a data link, "plant.udl.bak" is not.
bool IsDataLink(const std::string& path)
{
    const std::filesystem::path p(path);
    std::string ext = p.extension().string();
    for (char& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".udl";
}

} // namespace

CString COPCDocument::GetActivePathName()
{
    // The server runs elsewhere, with another working directory: the path must be absolute and
    // canonical.
    std::error_code ec;
    // The weakly canonical form also accepts a path whose last parts don't exist. If it can't be
    // worked out, the path is returned as it was opened.
    const std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::filesystem::absolute(m_pathName), ec);
    return ec ? m_pathName : canonical.string();
}

// The comparison is by exact text. It works because MakeActive stores the result of the same
// GetActivePathName, and because only the option for this kind of path, data link or file, is
// looked at.
BOOL COPCDocument::IsActiveDatabase()
{
    if (!IsConnected() || m_pathName.empty())
        return FALSE;
    const CActiveDatabaseOpt& active = GetActiveDatabaseOptions();
    const CString& value = IsDataLink(m_pathName) ? active.DataLinkFile : active.FileName;
    return value == GetActivePathName();
}

// Empties the option of the other kind first, so that after the call just one of the two names is
// set. The options in memory are already changed when Save fails; PromptMakeActive keeps a copy
// for that case.
BOOL COPCDocument::MakeActive()
{
    CActiveDatabaseOpt& active = GetActiveDatabaseOptions();
    if (IsDataLink(m_pathName)) {
        active.SetFileName("");
        active.SetDataLinkFile(GetActivePathName());
    } else {
        active.SetDataLinkFile("");
        active.SetFileName(GetActivePathName());
    }
    return active.Save();
}

// TRUE means that the edited database is the active one, whether it was so before or has just
// become so. FALSE covers no open database, a refusal by the user and a failed save. Only the last
// shows an error here.
BOOL COPCDocument::PromptMakeActive()
{
    if (!IsConnected() || m_pathName.empty())
        return FALSE;
    if (IsActiveDatabase())
        return TRUE;
    CActiveDatabaseOpt& active = GetActiveDatabaseOptions();
    const CString current = IsDataLink(m_pathName) ? active.DataLinkFile : active.FileName;
    const CString text = current.empty() ? FormatMessageText(50212, {GetActivePathName()})
                                         : FormatMessageText(50213, {current, GetActivePathName()});
    if (GetDataPrompts().MessageBox(text, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return FALSE;
    // Must be copied before MakeActive changes the shared options. Since active is a reference,
    // assigning the copy back after a failure restores what IsActiveDatabase reads; otherwise it
    // would report a change that was never stored.
    const CActiveDatabaseOpt saved = active;
    if (MakeActive())
        return TRUE;
    active = saved;
    // A normal user meets this first: say which store refused and how to get one that works.
    ShowMessage(LoadMessage(50246) + FormatMessageText(50247, {zrl::MachineHivePath().string()}),
                MessageBoxStyle(50246));
    return FALSE;
}
