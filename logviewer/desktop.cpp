/*
 * Carries the viewer's requests to the desktop through a table of replaceable hooks. Desktop()
 * fills the table on first use with functions that show Qt dialogs and start real programs.
 * MessageBox and the two launchers fetch their hook from it at each call, so a replaced member
 * takes effect at once. The launchers try their candidates in order and stop at the first that
 * starts.
 */
#include "logviewer/desktop.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>

#include <cstdlib>

namespace zrl::lorimel {

QString QtFileFilter(const QString& filter)
{
    const qsizetype bar = filter.indexOf(QLatin1Char('|'));
    if (bar < 0)
        return filter;
    QString patterns = filter.mid(bar + 1);
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    // The closing semicolon has become a blank by now; simplified() drops it, so " *.CSV;" ends as
    // "*.CSV".
    patterns = patterns.simplified();
    QString description = filter.left(bar).trimmed();
    const QString listed = QStringLiteral("(") + patterns + QLatin1Char(')');
    // "CSV File (*.csv) | *.CSV;" already ends with its pattern, whatever the case, and keeps its
    // description; "CSV File | *.CSV;" becomes "CSV File (*.CSV)".
    if (description.endsWith(listed, Qt::CaseInsensitive))
        return description;
    return description + QLatin1Char(' ') + listed;
}

namespace {

int ShowMessageBox(const QString& text, const QString& caption, Icon icon, Buttons buttons)
{
    QMessageBox box;
    box.setWindowTitle(caption);
    box.setText(text);
    switch (icon) {
    case Icon::None:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case Icon::Question:
        box.setIcon(QMessageBox::Question);
        break;
    case Icon::Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Icon::Information:
        box.setIcon(QMessageBox::Information);
        break;
    }
    if (buttons == Buttons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        // Whatever ends the box other than Yes counts as No, so closing it never agrees to
        // anything.
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
}

std::optional<QString> AskSaveFileName(const QString& title, const QString& filter)
{
    // The overwrite question is the viewer's own.
    const QString name = QFileDialog::getSaveFileName(nullptr, title, QString(), QtFileFilter(filter), nullptr,
                                                      QFileDialog::DontConfirmOverwrite);
    if (name.isEmpty())
        return std::nullopt;
    return name;
}

DesktopHooks RealHooks()
{
    DesktopHooks hooks;
    hooks.messageBox = &ShowMessageBox;
    hooks.saveFileName = &AskSaveFileName;
    hooks.openUrl = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    hooks.startProgram = [](const QString& program, const QStringList& arguments) {
        return QProcess::startDetached(program, arguments);
    };
    hooks.findProgram = [](const QString& name) { return QStandardPaths::findExecutable(name); };
    return hooks;
}

} // namespace

DesktopHooks& Desktop()
{
    // Built on the first call and handed out by reference, so callers can replace single members
    // in place.
    static DesktopHooks hooks = RealHooks();
    return hooks;
}

void ResetDesktop()
{
    // Assigns into the same object, so references taken from Desktop() earlier stay valid.
    Desktop() = RealHooks();
}

int MessageBox(const QString& text, const QString& caption, Icon icon, Buttons buttons)
{
    return Desktop().messageBox(text, caption, icon, buttons);
}

bool LaunchExcel(const QString& fileName)
{
    struct Spreadsheet
    {
        const char* program;
        const char* option;
    };
    // The order is the preference; a null option means the program takes the file name alone.
    for (const Spreadsheet& candidate : {Spreadsheet{"localc", nullptr}, Spreadsheet{"libreoffice", "--calc"},
                                         Spreadsheet{"soffice", "--calc"}, Spreadsheet{"gnumeric", nullptr}}) {
        const QString program = Desktop().findProgram(QString::fromLatin1(candidate.program));
        if (program.isEmpty())
            continue;
        QStringList arguments;
        if (candidate.option != nullptr)
            arguments << QString::fromLatin1(candidate.option);
        arguments << fileName;
        // A program that is found but does not start does not end the search.
        if (Desktop().startProgram(program, arguments))
            return true;
    }
    return false;
}

bool LaunchNotepad(const QString& fileName)
{
    for (const char* variable : {"VISUAL", "EDITOR"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr)
            continue;
        // The variable may carry options ("code --wait"); it names a program, never a shell line.
        QStringList command = QProcess::splitCommand(QString::fromLocal8Bit(value));
        if (command.isEmpty())
            continue;
        const QString program = command.takeFirst();
        // The file name goes in as one argument of its own, after the variable's options, so
        // blanks in it need no quoting.
        command << fileName;
        if (Desktop().startProgram(program, command))
            return true;
    }
    // Reached when neither variable names a program that starts.
    if (Desktop().openUrl(QUrl::fromLocalFile(fileName)))
        return true;
    MessageBox(QStringLiteral("There was an error opening ") + fileName, QStringLiteral("Error opening file"),
               Icon::Warning);
    return false;
}

} // namespace zrl::lorimel
