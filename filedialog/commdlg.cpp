#include "filedialog/commdlg.h"

#include "platform/base/critical_section.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>
#include <QThread>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

thread_local DWORD t_lastError = 0;

BOOL Fail(DWORD error)
{
    t_lastError = error;
    return 0;
}

// "desc\0pattern\0...\0\0" as Qt name filters "desc (p1 p2)". A description without its
// pattern ends the list.
QStringList NameFilters(LPCSTR filter)
{
    QStringList filters;
    if (filter == nullptr)
        return filters;
    const char* p = filter;
    while (*p != '\0') {
        const char* description = p;
        p += std::strlen(p) + 1;
        if (*p == '\0')
            break;
        const char* pattern = p;
        p += std::strlen(p) + 1;
        QString patterns = QString::fromUtf8(pattern);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters.append(QString::fromUtf8(description) + QStringLiteral(" (") + patterns.simplified() +
                       QLatin1Char(')'));
    }
    return filters;
}

// Creating a QApplication on another thread than the process's first one is not safe, and
// without a display Qt would abort the whole process.
bool CanCreateApplication()
{
    if (::syscall(SYS_gettid) != ::getpid())
        return false;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

// Held while an application made here lives; the same thread may come back from its event loop.
CRITICAL_SECTION g_applicationMutex;

BOOL RunDialog(LPOPENFILENAMEA ofn)
{
    QFileDialog dialog(nullptr, ofn->lpstrTitle != nullptr ? QString::fromUtf8(ofn->lpstrTitle) : QString());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode((ofn->Flags & OFN_FILEMUSTEXIST) != 0 ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    if (ofn->lpstrInitialDir != nullptr && *ofn->lpstrInitialDir != '\0')
        dialog.setDirectory(QString::fromUtf8(ofn->lpstrInitialDir));
    if (ofn->lpstrDefExt != nullptr && *ofn->lpstrDefExt != '\0')
        dialog.setDefaultSuffix(QString::fromUtf8(ofn->lpstrDefExt));

    const QStringList filters = NameFilters(ofn->lpstrFilter);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        const DWORD index =
            ofn->nFilterIndex >= 1 && ofn->nFilterIndex <= static_cast<DWORD>(filters.size()) ? ofn->nFilterIndex : 1;
        dialog.selectNameFilter(filters.at(static_cast<qsizetype>(index - 1)));
    }
    // The buffer may be unterminated within nMaxFile; never read past it.
    const std::string initial(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
    if (!initial.empty())
        dialog.selectFile(QString::fromUtf8(initial.data(), static_cast<qsizetype>(initial.size())));

    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return Fail(0);

    const QByteArray path = QFileInfo(dialog.selectedFiles().constFirst()).absoluteFilePath().toUtf8();
    const auto needed = static_cast<std::size_t>(path.size()) + 1;
    if (needed > ofn->nMaxFile) {
        if (ofn->nMaxFile >= 2) {
            const auto size = static_cast<WORD>(needed > 0xFFFF ? 0xFFFF : needed);
            std::memcpy(ofn->lpstrFile, &size, sizeof size);
        }
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    std::memcpy(ofn->lpstrFile, path.constData(), needed);

    const qsizetype slash = path.lastIndexOf('/');
    const qsizetype dot = path.lastIndexOf('.');
    ofn->nFileOffset = static_cast<WORD>(slash + 1);
    ofn->nFileExtension = static_cast<WORD>(dot > slash ? dot + 1 : 0);
    if (!filters.isEmpty()) {
        const qsizetype used = filters.indexOf(dialog.selectedNameFilter());
        if (used >= 0)
            ofn->nFilterIndex = static_cast<DWORD>(used + 1);
    }
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        const QByteArray title = path.mid(slash + 1);
        const auto count = std::min<std::size_t>(static_cast<std::size_t>(title.size()), ofn->nMaxFileTitle - 1);
        std::memcpy(ofn->lpstrFileTitle, title.constData(), count);
        ofn->lpstrFileTitle[count] = '\0';
    }
    t_lastError = 0;
    return 1;
}

} // namespace

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn)
{
    if (ofn == nullptr ||
        (ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400A && ofn->lStructSize != sizeof(OPENFILENAMEA)))
        return Fail(CDERR_STRUCTSIZE);
    if (ofn->lpstrFile == nullptr || ofn->nMaxFile == 0)
        return Fail(CDERR_INITIALIZATION);

    try {
        zrl::CriticalSectionLock lock(g_applicationMutex, std::defer_lock);
        if (!lock.TryLock())
            return Fail(CDERR_INITIALIZATION);
        if (QCoreApplication::instance() != nullptr) {
            // Widgets live only on the application's thread, and a console application has none.
            if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr ||
                QThread::currentThread() != QCoreApplication::instance()->thread())
                return Fail(CDERR_INITIALIZATION);
            return RunDialog(ofn);
        }
        if (!CanCreateApplication())
            return Fail(CDERR_INITIALIZATION);
        // Qt sets the process locale from the environment; the host's locale comes back after
        // the call so that its number and text conversions do not change under it.
        const char* current = std::setlocale(LC_ALL, nullptr);
        const std::string savedLocale = current != nullptr ? current : "C";
        BOOL result = 0;
        {
            // Kept for the call only.
            int argc = 1;
            char name[] = "pippet";
            char* argv[] = {name, nullptr};
            QApplication application(argc, argv);
            result = RunDialog(ofn);
        }
        std::setlocale(LC_ALL, savedLocale.c_str());
        return result;
    } catch (...) {
        return Fail(CDERR_INITIALIZATION);
    }
}

DWORD CommDlgExtendedError()
{
    return t_lastError;
}
