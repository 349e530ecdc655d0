/*
 * Implements the service control calls with unit files, systemctl and the notification socket. On
 * the manager side a handle is a key into a mutex-guarded table; the calls copy its object out,
 * check the rights recorded when it was opened, and then work on the unit file by path. On the
 * dispatcher side the SIGTERM handler, the service's thread and handler registration write
 * one-byte codes to a pipe, and the dispatching thread reads them in a loop and calls the control
 * handler. A program has to enter the dispatcher before it can register a handler, and needs the
 * status handle from that registration to report a state. Failures are left in the last error.
 */
#include "platform/service/systemd.h"

#include "platform/base/critical_section.h"
#include "platform/service/win32_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Documented values the registry header also declares; kept local so both headers can be used.
constexpr DWORD kErrorAccessDenied = 5;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorDiskFull = 112;

// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Folds ASCII letters alone, so the result does not depend on the locale: "RpcSs" equals "RPCSS".
// The sizes are compared first, which keeps b[i] in range.
bool EqualNoCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Codes outside these groups become the general failure. Callers for which one errno has a special
// meaning test it first, as WriteNewFile does with EEXIST and DeleteService with ENOENT.
DWORD Win32FromErrno(int error) noexcept
{
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return kErrorAccessDenied;
    case ENOSPC:
    case EDQUOT:
        return kErrorDiskFull;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return kErrorGenFailure;
    }
}

// systemd reads the directory only when it is its own and systemd runs this machine.
bool SystemdManagesDirectory()
{
    return Environment("ZRL_SERVICE_DIR").empty() && ::access("/run/systemd/system", F_OK) == 0;
}

// Starts systemctl without a shell, so the unit name arrives as a single argument, and blocks
// until it exits. True means exit status 0; a failed spawn, another status or death by a signal
// gives false.
bool RunSystemctl(const char* verb, const std::string& unit)
{
    // posix_spawnp takes pointers to mutable text, so the strings below own the copies and must
    // stay unchanged while argv points into them.
    std::vector<char*> argv;
    std::string program = "systemctl";
    std::string verbText = verb;
    std::string unitText = unit;
    argv.push_back(program.data());
    argv.push_back(verbText.data());
    // Verbs such as daemon-reload take no unit; an empty string would still be passed as an
    // argument.
    if (!unitText.empty())
        argv.push_back(unitText.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    // A signal can interrupt the wait. Giving up then would lose the exit status and leave the
    // child unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Declared ahead of its definition because ServiceOf needs it.
bool HasControlCharacter(std::string_view text) noexcept;

// ---- Handles ------------------------------------------------------------------------------

struct ScObject
{
    // Tells the two kinds of handle apart; LookupHandle refuses a handle of the other kind.
    bool manager = false;
    std::string directory;
    std::string serviceName;
    // This and serviceName stay empty in a manager's object.
    std::string unitName;
    // The rights asked for at opening. Later calls test these bits, for instance SERVICE_STOP in
    // ControlService.
    DWORD access = 0;
};

// Handles are numbers from a growing counter, not pointers. Starting at 0x1000 keeps them apart
// from null, and a closed value is not handed out again by the next insertion, so a stale handle
// is simply not found.
struct HandleTable
{
    CRITICAL_SECTION mutex;
    std::map<std::uintptr_t, ScObject> objects ZRL_GUARDED_BY(mutex);
    std::uintptr_t next ZRL_GUARDED_BY(mutex) = 0x1000;
};

// Built on first use, so a call made during static initialization elsewhere still finds a
// constructed table.
HandleTable& Handles()
{
    static HandleTable table;
    return table;
}

// The first handle is 0x1000, the next 0x1004. The value must not be dereferenced; it is good for
// a lookup in the table and nothing else.
SC_HANDLE InsertHandle(ScObject object)
{
    HandleTable& table = Handles();
    zrl::CriticalSectionLock lock(table.mutex);
    const std::uintptr_t value = table.next;
    table.next += 4;
    table.objects.emplace(value, std::move(object));
    return reinterpret_cast<SC_HANDLE>(value);
}

// The object of a handle of that kind, or nullopt with ERROR_INVALID_HANDLE.
std::optional<ScObject> LookupHandle(SC_HANDLE handle, bool manager)
{
    HandleTable& table = Handles();
    zrl::CriticalSectionLock lock(table.mutex);
    const auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == table.objects.end() || it->second.manager != manager) {
        SetLastError(ERROR_INVALID_HANDLE);
        return std::nullopt;
    }
    // A copy, made under the lock: the caller goes on without holding the mutex, and another
    // thread may close the handle meanwhile.
    return it->second;
}

// A service of the manager's directory by name, or nullopt with ERROR_INVALID_NAME.
std::optional<ScObject> ServiceOf(const ScObject& manager, const char* serviceName, DWORD access)
{
    // With a null name the object stays empty, so the test of unitName below covers both null and
    // a name without a single letter or digit.
    ScObject service;
    if (serviceName != nullptr) {
        service.directory = manager.directory;
        service.serviceName = serviceName;
        service.unitName = zrl::ServiceUnitName(serviceName);
        service.access = access;
    }
    // The unit name cannot hold control characters, but the service name is also written into a
    // comment line of the unit, where a line break would begin a new line. "My\nApp" is therefore
    // refused although it would map to "my-app.service".
    if (service.unitName.empty() || HasControlCharacter(service.serviceName)) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    return service;
}

// The unit name consists of lower-case letters, digits, hyphens and the suffix, with no slash, so
// the path stays directly inside the directory.
std::string UnitPath(const ScObject& service)
{
    return service.directory + "/" + service.unitName;
}

// ---- Unit files ---------------------------------------------------------------------------

bool HasControlCharacter(std::string_view text) noexcept
{
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative and count as control characters.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return true;
    return false;
}

// systemd expands %-specifiers in most settings; a literal % is %%.
std::string EscapeSpecifiers(std::string_view text)
{
    // "50% faster" becomes "50%% faster".
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += '%';
        out += c;
    }
    return out;
}

// One double-quoted word of a command line or an assignment list.
std::string QuoteWord(std::string_view text, bool commandLine)
{
    // With commandLine set, /opt/a$b 5% becomes "/opt/a$$b 5%%", because systemd expands variables
    // in ExecStart; in an assignment the $ stays single. Line breaks are not escaped, so callers
    // must refuse control characters beforehand.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%')
            out += '%';
        else if (c == '$' && commandLine)
            out += '$';
        out += c;
    }
    out += '"';
    return out;
}

// Accepts 1 to 32 characters, a lower-case letter or underscore first, then digits and hyphens
// too: "svc-1" passes, "1svc" and "Svc" do not. An accepted name needs no quoting or escaping in
// the User= line.
bool IsPlainUserName(std::string_view name) noexcept
{
    if (name.empty() || name.size() > 32)
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && ((c >= '0' && c <= '9') || c == '-'));
        if (!ok)
            return false;
    }
    return true;
}

// Null, empty and both spellings of LocalSystem mean that no User= line is written. Other built-in
// account names are not recognized here and must pass IsPlainUserName.
bool IsLocalSystem(const char* account) noexcept
{
    if (account == nullptr || *account == '\0')
        return true;
    const std::string_view name(account);
    return EqualNoCase(name, "LocalSystem") || EqualNoCase(name, ".\\LocalSystem");
}

// The text of the unit, or nullopt with the last error set.
std::optional<std::string> UnitText(const char* serviceName, const char* displayName, DWORD startType,
                                    const char* binaryPath, const char* dependencies, const char* account)
{
    // serviceName must already have passed ServiceOf, which rules out null and control characters.
    const std::string_view display = displayName != nullptr && *displayName != '\0' ? displayName : serviceName;
    // The null test has to come before the first character is read; an empty path fails on that
    // character. Refusing control characters keeps each value on its own line of the unit.
    if (binaryPath == nullptr || binaryPath[0] != '/' || HasControlCharacter(binaryPath) ||
        HasControlCharacter(display)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    std::string text;
    text += "# Service \"" + std::string(serviceName) + "\", written when its program registered itself as a\n";
    text += "# service; unregistering the program removes this file.\n";
    text += "[Unit]\n";
    text += "Description=" + EscapeSpecifiers(display) + "\n";
    // The list is a block such as "A\0B\0\0": each step skips one text and its terminator, and the
    // empty text ends the loop. The caller must supply that final empty text.
    for (const char* dependency = dependencies; dependency != nullptr && *dependency != '\0';
         dependency += std::strlen(dependency) + 1) {
        // The RPC service of the other platform: COM's transport here needs no service.
        if (EqualNoCase(dependency, "RPCSS"))
            continue;
        // Dependencies go through the same mapping as service names, so the line names the file
        // CreateServiceA would write for that service.
        const std::string unit = zrl::ServiceUnitName(dependency);
        if (unit.empty()) {
            SetLastError(ERROR_INVALID_NAME);
            return std::nullopt;
        }
        // After= affects ordering alone; it does not make systemd start the other unit.
        text += "After=" + unit + "\n";
    }
    text += "\n[Service]\n";
    // systemd treats the start as complete when READY=1 arrives, which SetServiceStatus sends for
    // SERVICE_RUNNING.
    text += "Type=notify\n";
    // Notifications are accepted from the main process, which is the one that calls
    // SetServiceStatus.
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + QuoteWord(binaryPath, true) + "\n";
    const std::string registryRoot = Environment("ZRL_REGISTRY_ROOT");
    if (!registryRoot.empty()) {
        // The value comes from the environment and may hold a line break, which quoting would not
        // neutralize.
        if (HasControlCharacter(registryRoot)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return std::nullopt;
        }
        text += "Environment=" + QuoteWord("ZRL_REGISTRY_ROOT=" + registryRoot, false) + "\n";
    }
    if (!IsLocalSystem(account)) {
        if (!IsPlainUserName(account)) {
            SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
            return std::nullopt;
        }
        text += "User=" + std::string(account) + "\n";
    }
    if (startType == SERVICE_AUTO_START)
        text += "\n[Install]\nWantedBy=multi-user.target\n";
    return text;
}

// Writes the file whole under a temporary name and links it into place, so that a reader never
// sees half a unit and an existing unit is never replaced.
bool WriteNewFile(const std::string& path, const std::string& directory, const std::string& text)
{
    // Process id and counter together keep concurrent writers, in this process or another, on
    // different names. The file lies in the target directory because a hard link cannot cross file
    // systems, and its name has no unit suffix, so systemd does not load it.
    static std::atomic<unsigned> counter{0};
    const std::string temporary =
        directory + "/.zrl-unit." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        SetLastError(Win32FromErrno(errno));
        return false;
    }
    // The umask may have narrowed the mode given to open; this sets it exactly.
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        // A write may take just part of the text, so done advances by what was accepted and the
        // rest is tried again.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // Kept at once, because close and unlink below may overwrite errno.
    int error = ok ? 0 : errno;
    // The data is flushed before the file gets its final name, so a crash should not leave a named
    // but incomplete unit.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = errno;
    }
    ::close(fd);
    // Testing for an existing unit and creating the name are one atomic step: of two callers
    // racing for the same service, one succeeds and the other gets EEXIST, reported below as
    // ERROR_SERVICE_EXISTS.
    if (ok && ::link(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    ::unlink(temporary.c_str());
    if (!ok)
        SetLastError(error == EEXIST ? ERROR_SERVICE_EXISTS : Win32FromErrno(error));
    return ok;
}

// ---- Dispatcher ---------------------------------------------------------------------------

constexpr char kStopSignal = 'S';
// Carries no action of its own; it wakes the dispatcher loop so that a waiting stop is looked at
// again.
constexpr char kHandlerRegistered = 'H';
// Ends the dispatcher loop.
constexpr char kServiceReturned = 'D';

// The control pipe stays open for the life of the process, so that a signal handler never
// writes to a descriptor that was closed and reused.
std::atomic<int> g_controlWrite{-1};
// A plain int suffices: it is set under the dispatcher's mutex and read by the dispatching thread.
// The write end is atomic because a signal handler and other threads load it.
int g_controlRead = -1;

// State of the one dispatcher a process can run at a time, shared by the dispatching thread and
// the threads that register a handler or report a status.
struct Dispatcher
{
    CRITICAL_SECTION mutex;
    bool running ZRL_GUARDED_BY(mutex) = false;
    std::string serviceName ZRL_GUARDED_BY(mutex);
    LPHANDLER_FUNCTION handler ZRL_GUARDED_BY(mutex) = nullptr;
    // 0 while no handler is registered. SetServiceStatus accepts just the current value.
    std::uintptr_t statusHandle ZRL_GUARDED_BY(mutex) = 0;
    // Not reset between runs, so a status handle from an earlier run does not match in a later
    // one.
    std::uintptr_t nextStatusHandle ZRL_GUARDED_BY(mutex) = 1;
};

Dispatcher& TheDispatcher()
{
    static Dispatcher dispatcher;
    return dispatcher;
}

// Runs inside a signal handler, so it is limited to an atomic load and write, with no lock or
// allocation. The pipe is non-blocking, so the write cannot hang there.
void WriteControl(char code) noexcept
{
    const int fd = g_controlWrite.load();
    if (fd >= 0) {
        const ssize_t ignored = ::write(fd, &code, 1);
        static_cast<void>(ignored);
    }
}

// write may change errno while the interrupted code is about to read it, hence the save and
// restore.
void OnTerminateSignal(int) noexcept
{
    const int saved = errno;
    WriteControl(kStopSignal);
    errno = saved;
}

// Later runs reuse the pipe. O_CLOEXEC keeps it out of executed programs, and O_NONBLOCK is what
// lets DrainControlPipe end and ReadControl go on to poll.
bool OpenControlPipe()
{
    if (g_controlRead >= 0)
        return true;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    g_controlRead = fds[0];
    g_controlWrite.store(fds[1]);
    return true;
}

// Stops when read reports an empty pipe with EAGAIN; on a blocking pipe it would hang.
void DrainControlPipe()
{
    char buffer[64];
    while (::read(g_controlRead, buffer, sizeof buffer) > 0) {
    }
}

// Blocks until a control byte arrives; 0 when the pipe failed.
char ReadControl()
{
    for (;;) {
        char code = 0;
        // Reading comes before polling, so bytes already queued are returned without waiting;
        // EAGAIN leads to the wait below.
        const ssize_t n = ::read(g_controlRead, &code, 1);
        if (n == 1)
            return code;
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return 0;
        pollfd pfd{g_controlRead, POLLIN, 0};
        // poll returns EINTR after a signal even with SA_RESTART. By then OnTerminateSignal has
        // written its byte, so going round again finds it.
        if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
            return 0;
    }
}

} // namespace

// ---- Service control manager --------------------------------------------------------------

SC_HANDLE OpenSCManagerA(LPCSTR machineName, LPCSTR databaseName, DWORD desiredAccess) noexcept
{
    try {
        if (machineName != nullptr && *machineName != '\0') {
            SetLastError(ERROR_NOT_SUPPORTED);
            return nullptr;
        }
        if (databaseName != nullptr && *databaseName != '\0' && !EqualNoCase(databaseName, "ServicesActive")) {
            SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
            return nullptr;
        }
        ScObject manager;
        manager.manager = true;
        manager.directory = zrl::ServiceDirectory();
        manager.access = desiredAccess;
        struct stat info
        {};
        // stat follows symbolic links, so a link to a directory is accepted.
        if (::stat(manager.directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
            return nullptr;
        }
        constexpr DWORD readRights = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE;
        // The read rights are 1 | 4 = 5. SC_MANAGER_CONNECT (1) leaves no other bit and skips the
        // test; SC_MANAGER_CREATE_SERVICE (2) leaves 2, so the directory must be writable and
        // searchable, both of which creating an entry requires.
        if ((desiredAccess & ~readRights) != 0 && ::access(manager.directory.c_str(), W_OK | X_OK) != 0) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
        return InsertHandle(std::move(manager));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

SC_HANDLE CreateServiceA(SC_HANDLE scManager, LPCSTR serviceName, LPCSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD /*errorControl*/, LPCSTR binaryPathName,
                         LPCSTR loadOrderGroup, LPDWORD tagId, LPCSTR dependencies, LPCSTR serviceStartName,
                         LPCSTR /*password*/) noexcept
{
    try {
        // The arguments are checked and the text is built before anything is written, so a refused
        // call leaves no unit behind. Whether the service exists already is decided by
        // WriteNewFile, not by an earlier test.
        const auto manager = LookupHandle(scManager, true);
        if (!manager)
            return nullptr;
        if ((manager->access & SC_MANAGER_CREATE_SERVICE) == 0) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
        const bool knownStart =
            startType == SERVICE_AUTO_START || startType == SERVICE_DEMAND_START || startType == SERVICE_DISABLED;
        // A tag pointer is refused because no tag value is produced here.
        if (serviceType != SERVICE_WIN32_OWN_PROCESS || !knownStart ||
            (loadOrderGroup != nullptr && *loadOrderGroup != '\0') || tagId != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        auto service = ServiceOf(*manager, serviceName, desiredAccess);
        if (!service)
            return nullptr;
        const auto text = UnitText(serviceName, displayName, startType, binaryPathName, dependencies, serviceStartName);
        if (!text)
            return nullptr;
        if (!WriteNewFile(UnitPath(*service), service->directory, *text))
            return nullptr;
        // The outcome of the reload does not change the result: the service counts as installed
        // once its file exists.
        if (SystemdManagesDirectory())
            RunSystemctl("daemon-reload", {});
        // The new handle carries desiredAccess; without SERVICE_DELETE in it, for example,
        // DeleteService will refuse it.
        return InsertHandle(std::move(*service));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

SC_HANDLE OpenServiceA(SC_HANDLE scManager, LPCSTR serviceName, DWORD desiredAccess) noexcept
{
    try {
        const auto manager = LookupHandle(scManager, true);
        if (!manager)
            return nullptr;
        auto service = ServiceOf(*manager, serviceName, desiredAccess);
        struct stat info
        {};
        // A name that ServiceOf refused is also reported as a service that does not exist,
        // replacing its ERROR_INVALID_NAME. Testing service first keeps the dereference valid.
        if (!service || ::stat(UnitPath(*service).c_str(), &info) != 0) {
            SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
            return nullptr;
        }
        return InsertHandle(std::move(*service));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status) noexcept
{
    try {
        const auto object = LookupHandle(service, false);
        if (!object)
            return FALSE;
        if (control != SERVICE_CONTROL_STOP) {
            SetLastError(ERROR_INVALID_SERVICE_CONTROL);
            return FALSE;
        }
        if ((object->access & SERVICE_STOP) == 0) {
            SetLastError(kErrorAccessDenied);
            return FALSE;
        }
        // systemctl stop waits for the stop job to finish, which is why SERVICE_STOPPED can be
        // reported right after it. On failure *status is left untouched.
        if (!SystemdManagesDirectory() || !RunSystemctl("stop", object->unitName)) {
            SetLastError(ERROR_SERVICE_NOT_ACTIVE);
            return FALSE;
        }
        if (status != nullptr)
            *status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

BOOL DeleteService(SC_HANDLE service) noexcept
{
    try {
        const auto object = LookupHandle(service, false);
        if (!object)
            return FALSE;
        if ((object->access & SERVICE_DELETE) == 0) {
            SetLastError(kErrorAccessDenied);
            return FALSE;
        }
        // The handle stays in the table and still has to be closed; a second delete through it
        // finds no file and gives ERROR_SERVICE_DOES_NOT_EXIST.
        if (::unlink(UnitPath(*object).c_str()) != 0) {
            SetLastError(errno == ENOENT ? ERROR_SERVICE_DOES_NOT_EXIST : Win32FromErrno(errno));
            return FALSE;
        }
        if (SystemdManagesDirectory())
            RunSystemctl("daemon-reload", {});
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

// Takes both kinds of handle. A service's object holds its own copy of the directory, so the
// manager may be closed before its services. Closing a handle twice gives ERROR_INVALID_HANDLE.
BOOL CloseServiceHandle(SC_HANDLE handle) noexcept
{
    HandleTable& table = Handles();
    zrl::CriticalSectionLock lock(table.mutex);
    if (table.objects.erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// ---- Dispatcher ---------------------------------------------------------------------------

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* serviceTable) noexcept
{
    if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr ||
        serviceTable[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!zrl::StartedByServiceManager()) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }
    Dispatcher& dispatcher = TheDispatcher();
    struct sigaction previous
    {};
    std::thread serviceThread;
    try {
        // Held through the whole setup: a service thread that registers its handler at once waits
        // here and then finds running set and the fields initialized.
        zrl::CriticalSectionLock lock(dispatcher.mutex);
        // Has to come before the drain, which would otherwise swallow the codes of the dispatcher
        // already running.
        if (dispatcher.running) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        if (!OpenControlPipe()) {
            SetLastError(Win32FromErrno(errno));
            return FALSE;
        }
        // Bytes left from an earlier run would be taken for new ones; an old kServiceReturned
        // would end the loop at once. Draining precedes the signal handler and the thread, so no
        // code of this run is lost.
        DrainControlPipe();
        struct sigaction action
        {};
        action.sa_handler = OnTerminateSignal;
        sigemptyset(&action.sa_mask);
        // System calls of the service that a SIGTERM interrupts are restarted where the system
        // allows it, instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGTERM, &action, &previous) != 0) {
            SetLastError(Win32FromErrno(errno));
            return FALSE;
        }
        // Set after sigaction has succeeded, so the catch block can tell from it that the previous
        // action must be restored.
        dispatcher.running = true;
        dispatcher.serviceName = serviceTable[0].lpServiceName;
        dispatcher.handler = nullptr;
        dispatcher.statusHandle = 0;
        // The thread gets its own copies of the routine and the name, so it reads no guarded
        // field; mutable lets it pass the name as writable text.
        serviceThread = std::thread([proc = serviceTable[0].lpServiceProc, name = dispatcher.serviceName]() mutable {
            char* argv[] = {name.data(), nullptr};
            proc(1, argv);
            // Written after the routine has returned; this is the loop's normal way out.
            WriteControl(kServiceReturned);
        });
    } catch (...) {
        // Unwinding has released the lock taken in the try block, so it can be taken again.
        zrl::CriticalSectionLock lock(dispatcher.mutex);
        if (dispatcher.running) {
            ::sigaction(SIGTERM, &previous, nullptr);
            dispatcher.running = false;
        }
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }

    // Controls reach the handler on this thread, as they do on the other platform; a stop that
    // comes before the handler is registered waits for it.
    bool stopPending = false;
    // A SIGTERM before registration gives the codes S, H, D: S sets stopPending while handler is
    // null, H wakes the loop and the handler is called, D ends it. Several S codes before H lead
    // to a single call.
    for (;;) {
        const char code = ReadControl();
        // 0 means the pipe failed. The loop ends then too, and join below waits for the service's
        // routine to return by itself.
        if (code == kServiceReturned || code == 0)
            break;
        if (code == kStopSignal)
            stopPending = true;
        // Copied under the lock but called without it, since the handler may call
        // SetServiceStatus, which takes the same mutex, or wait for the service thread doing so.
        LPHANDLER_FUNCTION handler = nullptr;
        {
            zrl::CriticalSectionLock lock(dispatcher.mutex);
            handler = dispatcher.handler;
        }
        if (stopPending && handler != nullptr) {
            // Cleared before the call, so another SIGTERM counts as a new stop and calls the
            // handler again.
            stopPending = false;
            handler(SERVICE_CONTROL_STOP);
        }
    }
    // running and statusHandle stay valid until the thread has ended, so the service can report
    // its last states.
    serviceThread.join();

    zrl::CriticalSectionLock lock(dispatcher.mutex);
    ::sigaction(SIGTERM, &previous, nullptr);
    dispatcher.running = false;
    dispatcher.handler = nullptr;
    dispatcher.statusHandle = 0;
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR serviceName, LPHANDLER_FUNCTION handler) noexcept
{
    if (handler == nullptr || serviceName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Dispatcher& dispatcher = TheDispatcher();
    zrl::CriticalSectionLock lock(dispatcher.mutex);
    // running is tested first; serviceName keeps its old text after a run has ended.
    if (!dispatcher.running || !EqualNoCase(serviceName, dispatcher.serviceName)) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    dispatcher.handler = handler;
    // Registering again replaces the handler and makes the earlier status handle invalid.
    dispatcher.statusHandle = dispatcher.nextStatusHandle++;
    // Sent after the handler is stored and under the same lock, so the loop finds the handler when
    // it reacts to this code.
    WriteControl(kHandlerRegistered);
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(dispatcher.statusHandle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) noexcept
{
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        // The lock covers the handle check and is released before the message is sent, so sending
        // does not hold up the dispatcher.
        Dispatcher& dispatcher = TheDispatcher();
        zrl::CriticalSectionLock lock(dispatcher.mutex);
        if (!dispatcher.running || statusHandle == nullptr ||
            reinterpret_cast<std::uintptr_t>(statusHandle) != dispatcher.statusHandle) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    try {
        std::string message;
        switch (status->dwCurrentState) {
        case SERVICE_START_PENDING:
            message = "STATUS=Starting";
            break;
        case SERVICE_RUNNING:
            message = "READY=1\nSTATUS=Running";
            break;
        case SERVICE_STOP_PENDING:
            message = "STOPPING=1\nSTATUS=Stopping";
            break;
        case SERVICE_STOPPED:
            // A non-zero exit code appears in the text alone, for example "STATUS=Stopped (error
            // 1066)".
            message = status->dwWin32ExitCode == 0
                          ? std::string("STATUS=Stopped")
                          : "STATUS=Stopped (error " + std::to_string(status->dwWin32ExitCode) + ")";
            break;
        case SERVICE_CONTINUE_PENDING:
            message = "STATUS=Continuing";
            break;
        case SERVICE_PAUSE_PENDING:
            message = "STATUS=Pausing";
            break;
        case SERVICE_PAUSED:
            message = "STATUS=Paused";
            break;
        default:
            // An unknown state is refused before anything is sent.
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const bool pending =
            status->dwCurrentState == SERVICE_START_PENDING || status->dwCurrentState == SERVICE_STOP_PENDING;
        // The wait hint is in milliseconds and systemd expects microseconds: 3000 becomes 3000000.
        // The 64-bit product matters for large hints, as 5000000 ms gives 5000000000, beyond 32
        // bits.
        if (pending && status->dwWaitHint != 0)
            message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status->dwWaitHint} * 1000u);
        // Nobody listening (a test, or a unit without notify access) is no failure of the service.
        zrl::NotifyServiceManager(message);
        return TRUE;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace zrl {

// Different names can share a unit: "My App" and "my-app" both give "my-app.service", so creating
// the second fails with ERROR_SERVICE_EXISTS.
std::string ServiceUnitName(std::string_view serviceName)
{
    std::string unit;
    bool separator = false;
    for (const char c : serviceName) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (letter || (c >= 'A' && c <= 'Z')) {
            // The hyphen is held back until the next letter or digit arrives, so none ends up at
            // the end, and the empty test keeps it from the start: " My App (x64)!" gives
            // "my-app-x64".
            if (separator && !unit.empty())
                unit += '-';
            separator = false;
            unit += letter ? c : static_cast<char>(c - 'A' + 'a');
        } else {
            separator = true;
        }
    }
    // Returned without the suffix, so callers can recognize an unusable name by empty().
    if (unit.empty())
        return unit;
    return unit + ".service";
}

std::string ServiceDirectory()
{
    std::string directory = Environment("ZRL_SERVICE_DIR");
    if (directory.empty())
        directory = "/etc/systemd/system";
    // "/srv/units//" becomes "/srv/units", while "/" alone is kept.
    while (directory.size() > 1 && directory.back() == '/')
        directory.pop_back();
    return directory;
}

// Either variable is enough, provided it is not empty.
bool StartedByServiceManager() noexcept
{
    const char* notifySocket = std::getenv("NOTIFY_SOCKET");
    const char* invocation = std::getenv("INVOCATION_ID");
    return (notifySocket != nullptr && *notifySocket != '\0') || (invocation != nullptr && *invocation != '\0');
}

bool NotifyServiceManager(std::string_view state) noexcept
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    // An empty value fails here as well, since its first character is the terminator.
    if (path == nullptr || (path[0] != '/' && path[0] != '@'))
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    // Refuses a lone "/" or "@", and a path that would leave no room for the terminator in
    // sun_path.
    if (length < 2 || length >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path, length);
    // Linux marks an abstract address by a zero first byte, which takes the place of the '@'.
    if (path[0] == '@')
        address.sun_path[0] = '\0';
    // An abstract name is delimited by the address length, not by a terminator; passing the full
    // structure size would make the trailing zeros part of the name. "@abc" counts 4 bytes after
    // the offset of sun_path.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL turns a possible SIGPIPE into an error return, so a notification cannot end the
    // process that way.
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

} // namespace zrl
