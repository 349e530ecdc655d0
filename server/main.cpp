// The server program's entry: hands the module, the object map and the registration resources
// to ServerMain and returns its result as the exit status.
#include "RuntimeLIB/ae/OPCEventSubscription.h"
#include "RuntimeLIB/framework/OPCServiceModule.h"
#include "RuntimeLIB/framework/OPCTrace.h"
#include "platform/com/activation.h"
#include "platform/registry/registry.h"
#include "platform/registry/text.h"
#include "platform/rpc/rpc.h"
#include "platform/service/event_log.h"
#include "server/ZRLApplication.h"
#include "server/resource.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

COPCServiceModule g_serviceModule;

namespace {

constexpr DWORD kSubscriptionShutdownWaitMs = 10000;
constexpr int kExitUsage = 2;
constexpr int kExitAlreadyServed = 3;

constexpr const char* kUsage =
    "usage: vessora [-RegServer | -UnregServer | -Service | --help]\n"
    "  -RegServer    register the server for activation by its clients, then exit\n"
    "  -UnregServer  remove the registration, then exit\n"
    "  -Service      register the server as a systemd service, then exit\n"
    "  --help        show this text\n"
    "With no switch (or -Embedding, which activation adds) the registered server runs until its last\n"
    "client has gone, or until SIGTERM or SIGINT. A switch is written with '-' or '/', in any case.\n"
    "Exit status: 0 done; 2 a bad command line, or the server is not registered; 3 another server\n"
    "already serves the same registry; another value the failure's code, also printed on standard error.\n";

bool EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

enum class Arguments
{
    Run,
    Help,
    Bad,
};

// The switches the program knows, activation's own included; anything else is a mistake that
// must not start a server.
Arguments CheckArguments(int argc, char** argv, std::string& bad)
{
    Arguments result = Arguments::Run;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h" || argument == "-?" || argument == "/?" ||
            EqualNoCase(argument, "-help") || EqualNoCase(argument, "/help")) {
            result = Arguments::Help;
            continue;
        }
        const bool isSwitch = argument.size() > 1 && (argument[0] == '-' || argument[0] == '/');
        const std::string_view name = isSwitch ? argument.substr(1) : std::string_view();
        if (!isSwitch ||
            !(EqualNoCase(name, "RegServer") || EqualNoCase(name, "UnregServer") || EqualNoCase(name, "Service") ||
              EqualNoCase(name, "Embedding") || EqualNoCase(name, "Automation"))) {
            bad = argument;
            return Arguments::Bad;
        }
    }
    return result;
}

// A second server on a registry would take the first one's clients: it says which server
// runs, where the operator looks (standard error, the system log and the trace log).
void ReportAlreadyServed()
{
    const std::optional<zrl::rpc::EndpointHolder> holder = zrl::rpc::RefusedEndpoint();
    std::string text = "another server already serves the registry " + zrl::MachineHivePath().string();
    if (holder)
        text += " (process " + std::to_string(holder->pid) + ", endpoint " + holder->endpoint + ")";
    text += "; stop it first, or give this one another ZRL_REGISTRY_ROOT";
    std::fprintf(stderr, "vessora: %s\n", text.c_str());
    if (HANDLE log = RegisterEventSourceA(nullptr, "vessora"); log != nullptr) {
        LPCSTR strings[] = {text.c_str()};
        ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
        DeregisterEventSource(log);
    }
    std::string path;
    if (zrl::registry::Utf16ToUtf8(MakeServerKeyPath(u"ZRL", u"ZRL OPC Server"), path)) {
        if (std::unique_ptr<COPCTraceContext> trace = COPCTraceContext::Create(path)) {
            std::u16string wide;
            zrl::registry::Utf8ToUtf16(text, wide);
            const HRESULT hr = CO_E_OBJISREG;
            trace->Write(wide.c_str(), kTraceLevelFatal, &hr, __FILE__, __LINE__);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string bad;
    switch (CheckArguments(argc, argv, bad)) {
    case Arguments::Help:
        std::fputs(kUsage, stderr);
        return 0;
    case Arguments::Bad:
        std::fprintf(stderr, "vessora: unknown argument \"%s\"\n%s", bad.c_str(), kUsage);
        return kExitUsage;
    case Arguments::Run:
        break;
    }
    // Why a configuration cannot be loaded is said where the operator watches.
    SetConsoleEcho(::isatty(STDERR_FILENO) == 1);
    // Class objects registered for a local server are served to other processes from here on.
    zrl::rpc::Install();
    const int result = ServerMain(GetModuleHandleA(nullptr), GetCommandLineA(), &g_serviceModule, GetServerObjectMap(),
                                  IDR_ZAVARALOCALSERVER, &APPID_ZRLOPCServer, IDS_SERVICENAME, &LIBID_ZRLOPCServer,
                                  g_OPCServerCategories);
    // Released event subscriptions linger a few seconds for late deliveries; end that now.
    DestroyReleasedSubscriptions(kSubscriptionShutdownWaitMs);
    if (result == ERROR_FILE_NOT_FOUND && argc == 1)
        std::fputs("vessora: the server is not registered; run vessora -RegServer first\n", stderr);
    if (result == CO_E_OBJISREG) {
        ReportAlreadyServed();
        return kExitAlreadyServed;
    }
    if (result >= 0 && result <= 255)
        return result;
    // A damaged hive is named, with its line and fault, where an operator looks: here and in
    // the system log.
    if (result == HRESULT_FROM_WIN32(ERROR_BADDB)) {
        const std::string damage = zrl::RegGetDamagedHiveText();
        if (!damage.empty()) {
            std::fprintf(stderr, "vessora: %s\n", damage.c_str());
            if (HANDLE log = RegisterEventSourceA(nullptr, "vessora"); log != nullptr) {
                LPCSTR strings[] = {damage.c_str()};
                ReportEventA(log, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
                DeregisterEventSource(log);
            }
        }
    }
    // An HRESULT does not fit an exit status: report it whole, and never let a failure end as 0.
    std::fprintf(stderr, "vessora: exit code 0x%08X\n", static_cast<unsigned>(result));
    const int low = result & 0xFF;
    return low != 0 ? low : 1;
}
