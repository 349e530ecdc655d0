/*
 * Shows one trace log in modal Qt windows and reports through a flag whether it could be
 * displayed. ShowLogFile takes the application lock without waiting, checks that it runs on a
 * thread that may own widgets, or creates a temporary QApplication there, and resolves the style
 * sheet before handing both paths to Viewing. Viewing runs the progress dialog, whose activation
 * callback fills the results window and runs it as a nested dialog. A temporary application is
 * torn down before the host's locale is restored.
 */
#include "logviewer/viewer.h"

#include "logviewer/desktop.h"
#include "logviewer/forms.h"
#include "platform/base/critical_section.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <QApplication>
#include <QProgressBar>
#include <QThread>

#include <clocale>
#include <cstdlib>
#include <mutex>
#include <string>

namespace zrl::lorimel {

namespace {

constexpr HRESULT kRpcEWrongThread = MakeHResult(0x8001010Eu);

std::function<void(ResultsForm&)>& ResultsOpenedHook()
{
    static std::function<void(ResultsForm&)> hook;
    return hook;
}

bool IsFile(const std::filesystem::path& path)
{
    // The error_code overload turns a missing or unreadable path into false instead of an
    // exception.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

bool Viewing(const std::filesystem::path& log, const std::filesystem::path& styleSheet)
{
    ScrollerForm scroller;
    // Declared after the scroller, so it is destroyed first and does not outlive the dialog it was
    // given.
    ResultsForm results(&scroller);
    results.SetFiles(log, styleSheet);
    results.SetScroller(&scroller);
    scroller.onActivate = [&] {
        scroller.Bar()->setValue(0);
        results.Reset();
        if (results.CreateTableHeaders() && results.FillData(true))
            results.displaySucceeded = true;
        results.EnableSorting();
        // Queued rather than called, so the hook, captured by copy, runs inside the event loop
        // that exec starts below.
        if (const auto& hook = ResultsOpenedHook())
            QMetaObject::invokeMethod(
                &results, [&results, hook] { hook(results); }, Qt::QueuedConnection);
        results.exec();
        scroller.accept();
    };
    scroller.exec();
    return results.displaySucceeded;
}

// Creating a QApplication on another thread than the process's first one is not safe, and
// without a display Qt would abort the whole process.
bool CanCreateApplication()
{
    // On Linux the thread id equals the process id just for the process's first thread.
    if (::syscall(SYS_gettid) != ::getpid())
        return false;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

CRITICAL_SECTION g_applicationMutex;

} // namespace

std::filesystem::path StyleSheetFor(const std::filesystem::path& log)
{
    std::filesystem::path sheet = log;
    sheet += ".xsl";
    if (IsFile(sheet))
        return sheet;
    const std::string name = log.string();
    constexpr std::string_view kOld = ".old.xml";
    if (name.size() >= kOld.size() && name.compare(name.size() - kOld.size(), kOld.size(), kOld) == 0) {
        // "run.old.xml" loses its last 8 characters and becomes "run.xsl".
        sheet = std::filesystem::path(name.substr(0, name.size() - kOld.size()) + ".xsl");
        if (IsFile(sheet))
            return sheet;
    }
    return {};
}

void SetResultsOpenedHook(std::function<void(ResultsForm&)> hook)
{
    ResultsOpenedHook() = std::move(hook);
}

HRESULT ShowLogFile(const std::filesystem::path& log, bool showFileErrors, bool& shown)
{
    shown = false;
    zrl::CriticalSectionLock lock(g_applicationMutex, std::defer_lock);
    // The section is recursive, so this turns away other threads but lets a nested call on the
    // same thread through.
    if (!lock.TryLock())
        return kRpcEWrongThread;
    std::unique_ptr<QApplication> application;
    std::string savedLocale;
    if (QCoreApplication::instance() != nullptr) {
        // Widgets live only on the application's thread, and a console application has none.
        if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr ||
            QThread::currentThread() != QCoreApplication::instance()->thread())
            return kRpcEWrongThread;
    } else {
        if (!CanCreateApplication())
            return kRpcEWrongThread;
        // Qt sets the process locale from the environment; the host's comes back afterwards.
        const char* current = std::setlocale(LC_ALL, nullptr);
        // Copied, since a later setlocale call may overwrite the returned string.
        savedLocale = current != nullptr ? current : "C";
        // QApplication keeps references to argc and argv, so they must outlive it; statics do.
        static int argc = 1;
        static char name[] = "lorimel";
        static char* argv[] = {name, nullptr};
        application = std::make_unique<QApplication>(argc, argv);
    }

    const auto missing = [showFileErrors](const char* text) {
        if (showFileErrors)
            MessageBox(QString::fromLatin1(text), QStringLiteral("Missing File"), Icon::Warning);
    };
    if (!IsFile(log)) {
        missing("The Specified File Does not Exist");
    } else if (const std::filesystem::path sheet = StyleSheetFor(log); sheet.empty()) {
        missing("Missing XML Style Sheet");
    } else {
        shown = Viewing(log, sheet);
    }
    if (application) {
        application.reset();
        std::setlocale(LC_ALL, savedLocale.c_str());
    }
    return S_OK;
}

} // namespace zrl::lorimel
