// What the viewer asks of the desktop: message boxes, a save-file question, opening a file in the
// user's programs. Each goes through a replaceable hook so that tests see what would be shown or
// started and nothing real opens.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

namespace zrl::lorimel {

enum class Icon
{
    None,
    Question,
    Warning,
    Information,
};

enum class Buttons
{
    Ok,
    YesNo,
};

inline constexpr int IDOK = 1;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

struct DesktopHooks
{
    // Shows a message box; answers IDOK, IDYES or IDNO.
    std::function<int(const QString& text, const QString& caption, Icon icon, Buttons buttons)> messageBox;
    // Asks for the name of a file to save; nullopt when the user cancels.
    std::function<std::optional<QString>(const QString& title, const QString& filter)> saveFileName;
    // Opens a URL with the desktop's default program for it.
    std::function<bool(const QUrl& url)> openUrl;
    // Starts a program on its own (not waited for).
    std::function<bool(const QString& program, const QStringList& arguments)> startProgram;
    // Finds a program on PATH; empty when there is none.
    std::function<QString(const QString& name)> findProgram;
};

// The hooks in use; tests replace members. Touched on the GUI thread only.
DesktopHooks& Desktop();
// Puts back the hooks that show real windows and start real programs.
void ResetDesktop();

int MessageBox(const QString& text, const QString& caption, Icon icon, Buttons buttons = Buttons::Ok);

// A filter "description | patterns;" in Qt's form "description (patterns)"; a description that
// already ends with its patterns in parentheses is taken as it is.
QString QtFileFilter(const QString& filter);

// Opens the file in a spreadsheet program; false when none can be started.
bool LaunchExcel(const QString& fileName);
// Opens the file in the user's text editor ($VISUAL, then $EDITOR), else with the desktop's
// default program; on failure tells the user and answers false.
bool LaunchNotepad(const QString& fileName);

} // namespace zrl::lorimel
