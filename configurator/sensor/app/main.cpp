// tarnwick [database or data-link file]
#include "configurator/sensor/ui/TarnwickApp.h"

#include "platform/rpc/rpc.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kExitNoDisplay = 1;
// These values are promised in the usage text, so change both together.
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: tarnwick [--no-splash] [database or data-link file]\n"
    "Opens the file given, or else the server's active configuration database, if one is registered.\n"
    "  --no-splash  start without the splash screen\n"
    "  --help       show this text\n"
    "Qt's own options (-platform offscreen, -style ...) are taken as well. A file name that starts\n"
    "with '-' is written ./-name.\n"
    "Exit status: 0 closed normally; 1 no display to open the window on, or the program could not\n"
    "start; 2 a bad command line.\n";

bool IsHelp(std::string_view argument)
{
    return argument == "--help" || argument == "-h" || argument == "-?" || argument == "-help";
}

// A variable that is set but empty counts as not set.
bool IsSet(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

// Without a display Qt aborts on its own, saying little: a window program says it itself.
bool HasDisplay(int argc, char* argv[])
{
    if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"))
        return true;
    // An explicit -platform is enough, whatever its value, since offscreen needs no display.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "-platform")
            return true;
    return false;
}

} // namespace

int main(int argc, char* argv[])
{
    // Help is looked for before the display check and before QApplication exists, so it works on a
    // machine without a display and wins over any faulty argument.
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i])) {
            std::fputs(kUsage, stderr);
            return 0;
        }
    if (!HasDisplay(argc, argv)) {
        std::fputs("tarnwick: no display to open the window on: set DISPLAY (or WAYLAND_DISPLAY), or give\n"
                   "-platform offscreen\n",
                   stderr);
        return kExitNoDisplay;
    }
    // First: the monitor reaches the server program across processes.
    zrl::rpc::Install();
    QApplication application(argc, argv);
    // Qt has taken its own options out; any other switch is a mistake, not a file to open.
    const QStringList arguments = QApplication::arguments();
    // Starts at 1 to skip the program name. A file named -plant.db must be given as ./-plant.db,
    // which begins with a dot and so passes.
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a.startsWith('-') && a != "-Embedding" && a != "-Automation" && a != "--no-splash") {
            std::fprintf(stderr, "tarnwick: unknown argument \"%s\"\n%s", a.toLocal8Bit().constData(), kUsage);
            return kExitUsage;
        }
    }
    cfgsensor::RegisterTarnwickHooks();
    // Stays 1 if InitInstance returns false, the "could not start" status of the usage text.
    int result = 1;
    {
        cfgsensor::CTarnwickApp app;
        if (app.InitInstance(cfgsensor::CTarnwickApp::ParseCommandLine(arguments)))
            result = QApplication::exec();
        // Runs even when InitInstance failed. Its code counts only if the result is still 0: exec
        // 0 and exit code 3 give 3, but a failed start stays 1.
        const int exitCode = app.ExitInstance();
        if (result == 0)
            result = exitCode;
    }
    return result;
}
