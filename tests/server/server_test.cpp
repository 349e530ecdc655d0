// The server program as a child process: registration switches against a temporary registry and
// service directory, the unregistered start, and local-server and service runs stopped by signals.
#include "platform/registry/registry.h"
#include "platform/registry/regkey.h"
#include "platform/registry/text.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// Each test runs the server program in an environment built for it and compares what the run left:
// registry entries, unit file, standard error, exit code and notification datagrams. Run waits for
// a program that ends by itself, while Start hands back a live Child that the test signals once
// the server has reported that it runs. Expected registry contents are built as sorted lines in
// the form DumpKey writes, so a missing entry fails the comparison as surely as an extra one. The
// standard error of all runs in a test gathers in one file.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An upper bound for each wait, not a delay: the polls return as soon as something happens.
constexpr int kTimeoutMs = 20000;
constexpr const char* kDA = "{C628E37B-5FF0-4b45-94B0-611D760100AC}";
constexpr const char* kAE = "{4F4BFD29-EDF5-43c1-9240-01895CC0E25F}";
constexpr const char* kApp = "{A4737780-AB2E-4e2a-89D8-B596BF84A122}";
constexpr const char* kUnitName = "zavarada-and-zavaraae.service";

std::string Narrow(std::u16string_view text)
{
    std::string out;
    zrl::registry::Utf16ToUtf8(text, out);
    return out;
}

// Every key under the root as "path" and every value as "path|name=data", sorted.
void DumpKey(HKEY key, const std::string& path, std::vector<std::string>& out)
{
    // The root has an empty path and gets no line of its own.
    if (!path.empty())
        out.push_back(path);
    for (DWORD i = 0;; ++i) {
        char16_t name[16384];
        // The call replaces both sizes with the lengths it found, so they must be set afresh for
        // each value.
        DWORD nameChars = 16384;
        BYTE data[4096];
        DWORD dataBytes = sizeof data;
        DWORD type = 0;
        // Any error ends the list, not only its end, so a value must fit the 4096 bytes of `data`
        // to be listed.
        if (RegEnumValueW(key, i, name, &nameChars, nullptr, &type, data, &dataBytes) != ERROR_SUCCESS)
            break;
        // Data that is not a string is shown by its type alone: a REG_DWORD, type 4, reads "type
        // 4" whatever it holds.
        std::string text = "type " + std::to_string(type);
        // The stored size counts the terminating zero: "ZRL" takes 8 bytes, and 8 / 2 - 1 gives 3
        // characters. The test for 2 bytes keeps an empty value from wrapping round to a huge
        // length.
        if (type == REG_SZ && dataBytes >= 2)
            text = Narrow(std::u16string_view(reinterpret_cast<const char16_t*>(data), dataBytes / 2 - 1));
        out.push_back(path + "|" + Narrow(std::u16string_view(name, nameChars)) + "=" + text);
    }
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD nameChars = 256;
        if (RegEnumKeyExW(key, i, name, &nameChars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &child) != ERROR_SUCCESS)
            continue;
        const std::string childName = Narrow(std::u16string_view(name, nameChars));
        // A child of the root takes its bare name, so lines start with "AppID" and not with a
        // backslash.
        DumpKey(child, path.empty() ? childName : path + "\\" + childName, out);
        RegCloseKey(child);
    }
}

std::vector<std::string> DumpClassesRoot()
{
    std::vector<std::string> out;
    DumpKey(HKEY_CLASSES_ROOT, "", out);
    // The walk lists values before subkeys and follows the registry's own order, so both sides of
    // a comparison are sorted as whole lines.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Kept apart from the other entries because they outlast an unregistration: the tests expect them
// both in a registered state and in what is left afterwards.
std::vector<std::string> CategoryEntries()
{
    return {
        "Component Categories",
        "Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}",
        "Component Categories\\{58E13251-AC87-11D1-84D5-00608CB8A7E9}|409=OPC Alarm & Event Server Version 1.0",
        "Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}",
        "Component Categories\\{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}|409=OPC Data Access Servers Version 1.0",
        "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}",
        "Component Categories\\{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}|409=OPC Data Access Servers Version 2.0",
        "Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}",
        "Component Categories\\{CC603642-66D7-48F1-B69A-B625E73652D7}|409=OPC Data Access Servers Version 3.0",
    };
}

// Lists both halves of a class's registration, which refer to each other: the CLSID key names the
// ProgIDs, and these lead back to the CLSID. For "OPCServerDA" the version-independent name is
// "ZRL.OPCServerDA", whose CurVer is "ZRL.OPCServerDA.1". A line with "|=" is a key's default
// value, because DumpKey writes its empty name between the two signs.
void AddClass(std::vector<std::string>& out, const std::string& clsid, const std::string& name,
              const std::vector<std::string>& categories, const std::string& program)
{
    const std::string key = "CLSID\\" + clsid;
    const std::string progId = "ZRL." + name;
    for (const std::string& line : {key,
                                    key + "|=" + name,
                                    key + "|AppID=" + kApp,
                                    key + "\\Implemented Categories",
                                    key + "\\LocalServer32",
                                    key + "\\LocalServer32|=" + program,
                                    key + "\\ProgID",
                                    key + "\\ProgID|=" + progId + ".1",
                                    key + "\\Programmable",
                                    key + "\\VersionIndependentProgID",
                                    key + "\\VersionIndependentProgID|=" + progId,
                                    progId,
                                    progId + "|=" + name,
                                    progId + "\\CLSID",
                                    progId + "\\CLSID|=" + clsid,
                                    progId + "\\CurVer",
                                    progId + "\\CurVer|=" + progId + ".1",
                                    progId + ".1",
                                    progId + ".1|=" + name,
                                    progId + ".1\\CLSID",
                                    progId + ".1\\CLSID|=" + clsid})
        out.push_back(line);
    // Each category is a bare subkey without values; the parent key's line is already in the list
    // above.
    for (const std::string& category : categories)
        out.push_back(key + "\\Implemented Categories\\" + category);
}

// `serviceParameters`: left by an earlier service registration, which a plain one does not remove.
std::vector<std::string> RegisteredEntries(const std::string& program, bool service, bool serviceParameters = false)
{
    const std::string appKey = std::string("AppID\\") + kApp;
    std::vector<std::string> out = CategoryEntries();
    for (const std::string& line :
         {std::string("AppID"), std::string("AppID\\ZAVARALocalServer.EXE"),
          std::string("AppID\\ZAVARALocalServer.EXE|AppID=") + kApp, appKey, appKey + "|=ZRL OPC Server",
          appKey + "|RunAs=Interactive User", std::string("CLSID"), std::string("ZRL.OPCServerDA.1\\OPC"),
          std::string("ZRL.OPCServerDA.1\\OPC|Vendor=ZRL")})
        out.push_back(line);
    // LocalService exists only while the program is registered as a service, whereas
    // ServiceParameters can outlast that, hence the two separate conditions.
    if (service)
        out.push_back(appKey + "|LocalService=ZAVARADA and ZAVARAAE");
    if (service || serviceParameters)
        out.push_back(appKey + "|ServiceParameters=-Service");
    AddClass(out, kDA, "OPCServerDA",
             {"{63D5F430-CFE4-11D1-B2C8-0060083BA1FB}", "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}"}, program);
    AddClass(out, kAE, "OPCServerAE", {"{58E13251-AC87-11D1-84D5-00608CB8A7E9}"}, program);
    return Sorted(out);
}

// ---- Child processes --------------------------------------------------------------------------

class Child
{
public:
    // Standard output goes to a pipe, so that a test can follow it while the child runs, and
    // standard error is appended to a file shared with the test's other runs.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& environment, const fs::path& errFile)
    {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the child except for the copy that dup2 makes
        // as its standard output, which does not carry the flag.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        stdout_ = out[0];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // Appending keeps the messages of earlier runs, so one check at the end of a test can
        // cover them all.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        // The parent's write end is closed as well once the child has its copy; otherwise reading
        // the pipe would never meet its end and Output would block.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // A pidfd becomes readable when the process ends, which lets Wait poll with a time-out
        // that waitpid does not offer. The child is not reaped yet, so its pid cannot have passed
        // to another process.
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        EXPECT_GE(pidfd_, 0);
    }
    ~Child()
    {
        // A child still running, for instance after a failed assertion, is killed and reaped here.
        // Once Wait has reaped it the pid may belong to another process and must not be signalled.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(stdout_);
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Call it only before Wait has returned a status: after that the pid is free for reuse.
    void Signal(int signal) { ::kill(pid_, signal); }

    // The exit code, 128 + the signal that ended it, or nullopt after the time-out.
    std::optional<int> Wait(int milliseconds = kTimeoutMs)
    {
        // On a time-out nothing is reaped, so the child can still be signalled and waited for
        // again.
        pollfd pfd{pidfd_, POLLIN, 0};
        if (::poll(&pfd, 1, milliseconds) != 1)
            return std::nullopt;
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        reaped_ = true;
        // SIGTERM is 15, so a server that dies of it without handling it gives 143, not the 0 of
        // an orderly stop.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads standard output until it holds `text` or the time-out ends.
    bool WaitForOutput(const std::string& text, int milliseconds = kTimeoutMs)
    {
        // The deadline is fixed once, so output that trickles in does not extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // The search covers everything read so far, so a text split between two reads is still
        // found.
        while (output_.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd pfd{stdout_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buffer[256];
            const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            // Zero means the child has closed its output, normally by ending, so the text can no
            // longer come.
            if (n <= 0)
                return false;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // All of standard output; only complete once the child has ended.
    std::string Output()
    {
        // Before the child is reaped this read would block on the open pipe, so only what
        // WaitForOutput has collected is returned. Afterwards the rest still lies in the pipe.
        // Nothing drains it during Wait, so a child that writes more than the pipe holds would not
        // end.
        if (reaped_) {
            char buffer[256];
            ssize_t n;
            while ((n = ::read(stdout_, buffer, sizeof buffer)) > 0)
                output_.append(buffer, static_cast<std::size_t>(n));
        }
        return output_;
    }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string output_;
};

// Plays systemd's end of the notification protocol: the server sends its state as datagrams to the
// path in NOTIFY_SOCKET. It must be bound before the server starts, and messages that arrive early
// queue up in order until Receive takes them.
class NotifySocket
{
public:
    explicit NotifySocket(const fs::path& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path has to fit sun_path with its terminator; snprintf cuts off anything beyond
        // that.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const fs::path& Path() const { return path_; }

    // The next datagram, or "" after the time-out.
    std::string Receive(int milliseconds = kTimeoutMs)
    {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, milliseconds) != 1)
            return {};
        // One recv takes exactly one datagram, so a test compares a whole state message and two
        // never run together.
        char buffer[1024];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    fs::path path_;
    int fd_ = -1;
};

class ServerProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The absolute path without symbolic links is the form expected in LocalServer32 and in
        // the unit's ExecStart. A program that does not exist makes this throw and fails the test.
        program_ = fs::canonical(ZRL_VESSORA_PATH).string();
        serviceDir_ = registry_.Path() / "services";
        fs::create_directories(serviceDir_);
        errFile_ = registry_.Path() / "stderr.txt";
    }

    std::vector<std::string> Environment(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> out;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string text = *variable;
            // Inherited settings go first, so that none competes with the values added below.
            // NOTIFY_SOCKET and INVOCATION_ID come back only through `extra`; otherwise tests that
            // themselves run under systemd would pass its variables on to the server.
            bool ours = false;
            for (const char* name :
                 {"ZRL_REGISTRY_ROOT=", "ZRL_SERVICE_DIR=", "ZRL_RPC_DIR=", "NOTIFY_SOCKET=", "INVOCATION_ID="})
                ours = ours || text.rfind(name, 0) == 0;
            if (!ours)
                out.push_back(text);
        }
        out.push_back("ZRL_REGISTRY_ROOT=" + registry_.Path().string());
        out.push_back("ZRL_SERVICE_DIR=" + serviceDir_.string());
        out.push_back("ZRL_RPC_DIR=" + (registry_.Path() / "rpc").string()); // its class objects' sockets
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    // Runs the program to its end; its exit code.
    std::optional<int> Run(const std::vector<std::string>& switches, const std::string& program = {})
    {
        // An empty `program` stands for the built one; a test passes another path to start it
        // under a different name.
        std::vector<std::string> args{program.empty() ? program_ : program};
        args.insert(args.end(), switches.begin(), switches.end());
        // After a time-out the result is nullopt, and the destructor kills the child on return, so
        // no run outlives this call.
        Child child(args, Environment(), errFile_);
        return child.Wait();
    }

    // The result owns the process: dropping it kills a server that is still running.
    std::unique_ptr<Child> Start(const std::vector<std::string>& extraEnvironment)
    {
        return std::make_unique<Child>(std::vector<std::string>{program_}, Environment(extraEnvironment), errFile_);
    }

    // Returns the messages of all runs so far, or "" when no run has created the file.
    std::string Errors() const
    {
        std::ifstream in(errFile_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string UnitText() const
    {
        std::ifstream in(serviceDir_ / kUnitName);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    zrl::test::ScopedRegistryRoot registry_; // also points this process at the hives
    std::string program_;
    fs::path serviceDir_;
    fs::path errFile_;
};

// The steps build on one another: each switch acts on the registry and service folder the one
// before left. The spellings vary on purpose, to show that '-' and '/' are alike and that case
// does not matter.
TEST_F(ServerProgramTest, RegistrationSwitchesLeaveExactlyTheDescribedEntries)
{
    ASSERT_EQ(Run({"-RegServer"}), 0) << Errors();
    EXPECT_EQ(DumpClassesRoot(), RegisteredEntries(program_, false));
    EXPECT_FALSE(fs::exists(serviceDir_ / kUnitName));

    ASSERT_EQ(Run({"-Service"}), 0) << Errors();
    EXPECT_EQ(DumpClassesRoot(), RegisteredEntries(program_, true));
    const std::string unit = UnitText();
    EXPECT_THAT(unit, HasSubstr("\nDescription=ZAVARADA and ZAVARAAE\n"));
    EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
    EXPECT_THAT(unit, HasSubstr("\nExecStart=\"" + program_ + "\"\n"));
    EXPECT_THAT(unit, HasSubstr("\nEnvironment=\"ZRL_REGISTRY_ROOT=" + registry_.Path().string() + "\"\n"));
    // Without an [Install] section `systemctl enable` has nothing to link, so the unit is not made
    // to start at boot.
    EXPECT_THAT(unit, ::testing::Not(HasSubstr("[Install]")));

    // A plain registration takes the service registration back.
    ASSERT_EQ(Run({"/regserver"}), 0) << Errors();
    // The last argument expects ServiceParameters to remain from the -Service run, while
    // LocalService is gone.
    EXPECT_EQ(DumpClassesRoot(), RegisteredEntries(program_, false, true));
    EXPECT_FALSE(fs::exists(serviceDir_ / kUnitName));

    // Registers the service once more, so that -UnregServer has a unit file and service entries to
    // remove.
    ASSERT_EQ(Run({"-SERVICE"}), 0) << Errors();
    ASSERT_EQ(Run({"-UnregServer"}), 0) << Errors();
    // Besides the categories only the parent keys AppID and CLSID stay, both empty; the ZRL
    // ProgIDs disappear altogether.
    std::vector<std::string> left = CategoryEntries();
    left.push_back("AppID");
    left.push_back("CLSID");
    EXPECT_EQ(DumpClassesRoot(), Sorted(left));
    EXPECT_FALSE(fs::exists(serviceDir_ / kUnitName));
    // The file holds the output of all five runs, so this one check shows that each of them was
    // silent.
    EXPECT_EQ(Errors(), "");
}

TEST_F(ServerProgramTest, RegistrationRegistersAndRemovesTheTraceSourceOfComponentZero)
{
    constexpr char16_t kModule[] = u"SOFTWARE\\Brevane\\Logbridge\\Modules\\vessora";
    constexpr char16_t kSource[] = u"SOFTWARE\\ZRL\\ZRL OPC Server";
    ASSERT_EQ(Run({"-RegServer"}), 0) << Errors();
    {
        CRegKey module;
        ASSERT_EQ(module.Open(HKEY_LOCAL_MACHINE, kModule, KEY_READ), ERROR_SUCCESS);
        std::u16string application;
        // The value's name is itself a registry path: the module key lists its sources by key, and
        // the same string leads to the Trace key opened next.
        EXPECT_EQ(module.QueryStringValue(kSource, application), ERROR_SUCCESS);
        EXPECT_EQ(application, u"ZRL OPC Server");
        CRegKey trace;
        ASSERT_EQ(trace.Open(HKEY_LOCAL_MACHINE, (std::u16string(kSource) + u"\\Trace").c_str(), KEY_READ),
                  ERROR_SUCCESS);
        std::u16string logFile;
        EXPECT_EQ(trace.QueryStringValue(u"LogFile", logFile), ERROR_SUCCESS);
        EXPECT_EQ(logFile, u"vessora.xml");
        DWORD enabled = 0;
        EXPECT_EQ(trace.QueryDWORDValue(u"Enabled", enabled), ERROR_SUCCESS);
        EXPECT_EQ(enabled, 1u);
    }
    ASSERT_EQ(Run({"-UnregServer"}), 0) << Errors();
    CRegKey module;
    EXPECT_NE(module.Open(HKEY_LOCAL_MACHINE, kModule, KEY_READ), ERROR_SUCCESS);
}

TEST_F(ServerProgramTest, OnlyAWholeSwitchAtTheEndRegisters)
{
    // A trailing blank or a further token leaves no switch: the unregistered program just exits.
    EXPECT_EQ(Run({"-RegServer", ""}), 2);
    EXPECT_EQ(Run({"-RegServer", "-Embedding"}), 2);
    // Neither run may have written even a parent key, so the whole classes root must be empty.
    EXPECT_EQ(DumpClassesRoot(), std::vector<std::string>{});

    // '-' and '/' in the program's path start no switch.
    const fs::path dir = registry_.Path() / "opt-zrl" / "bin-x";
    fs::create_directories(dir);
    fs::create_symlink(program_, dir / "vessora-1");
    // Started through a link, the program still registers the file the link leads to, as the
    // expected entries with program_ show.
    EXPECT_EQ(Run({"/rEgSeRvEr"}, (dir / "vessora-1").string()), 0) << Errors();
    EXPECT_EQ(DumpClassesRoot(), RegisteredEntries(program_, false));
}

TEST_F(ServerProgramTest, AFailedServiceRegistrationEndsWithAFailureStatus)
{
    // Environment reads this member at each run, so changing it here is enough to give the program
    // a service folder that does not exist.
    serviceDir_ = registry_.Path() / "no-such-dir";
    // HRESULT_FROM_WIN32(ERROR_DATABASE_DOES_NOT_EXIST) = 0x80070429; its low byte is the status.
    EXPECT_EQ(Run({"-Service"}), 0x29);
    EXPECT_THAT(Errors(), HasSubstr("ZAVARADA and ZAVARAAE: Couldn't open service manager\n"));
    // An exit status keeps only 8 bits, so the full code can be checked only in this message.
    EXPECT_THAT(Errors(), HasSubstr("vessora: exit code 0x80070429\n"));
}

TEST_F(ServerProgramTest, UnregisteredProgramExitsWithFileNotFoundAndRunsNothing)
{
    Child child({program_}, Environment(), errFile_);
    EXPECT_EQ(child.Wait(), 2);
    // Complete at this point, because the Wait above has reaped the child.
    EXPECT_EQ(child.Output(), "");
    EXPECT_EQ(DumpClassesRoot(), std::vector<std::string>{});
}

TEST_F(ServerProgramTest, ADamagedHiveIsNamedWithItsLineOnStderr)
{
    std::filesystem::create_directories(registry_.MachineFile().parent_path());
    {
        std::ofstream out(registry_.MachineFile(), std::ios::binary);
        out << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"broken\n";
    }
    // HRESULT_FROM_WIN32(ERROR_BADDB) = 0x800703F1.
    EXPECT_EQ(Run({"-RegServer"}), 0xF1);
    EXPECT_THAT(Errors(), HasSubstr("vessora: " + registry_.MachineFile().string() + ":4: "));
    EXPECT_THAT(Errors(), HasSubstr("the registry hive is damaged"));
    EXPECT_THAT(Errors(), HasSubstr("vessora: exit code 0x800703F1\n"));
}

TEST_F(ServerProgramTest, LocalServerStopsOnSigtermWithExitCodeZero)
{
    ASSERT_EQ(Run({"-RegServer"}), 0) << Errors();
    NotifySocket notify(registry_.Path() / "notify.sock");
    auto child = Start({"NOTIFY_SOCKET=" + notify.Path().string()});
    // An assertion, because the signal makes sense only once the server runs. As a local server it
    // sends no "Starting" before this, nor does the test expect a "Stopped" after "Stopping".
    ASSERT_EQ(notify.Receive(), "READY=1\nSTATUS=Running");
    child->Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(child->Wait(), 0);
    // The comparison is exact: stopping adds nothing to standard output.
    EXPECT_EQ(child->Output(), "Service started\n");
}

TEST_F(ServerProgramTest, ServiceStartedBySystemdReportsItsStatesAndStopsOnSigterm)
{
    ASSERT_EQ(Run({"-Service"}), 0) << Errors();
    NotifySocket notify(registry_.Path() / "notify.sock");
    // Both variables are what systemd gives a notify unit it starts. With the same registration
    // but neither of them, the program runs as a local server, as the last test shows.
    auto child = Start({"NOTIFY_SOCKET=" + notify.Path().string(), "INVOCATION_ID=0123456789abcdef"});
    // Datagrams are taken in the order sent, so the four receives also check the sequence of
    // states.
    EXPECT_EQ(notify.Receive(), "STATUS=Starting");
    ASSERT_EQ(notify.Receive(), "READY=1\nSTATUS=Running");
    child->Signal(SIGTERM);
    EXPECT_EQ(notify.Receive(), "STOPPING=1\nSTATUS=Stopping");
    EXPECT_EQ(notify.Receive(), "STATUS=Stopped");
    EXPECT_EQ(child->Wait(), 0);
    // A service writes to the event log, not to its standard output.
    EXPECT_EQ(child->Output(), "");
}

TEST_F(ServerProgramTest, ServiceProgramStartedFromAShellRunsAsLocalServer)
{
    ASSERT_EQ(Run({"-Service"}), 0) << Errors();
    auto child = Start({});
    // Without a notification socket, this line on standard output is the sign that the server can
    // be signalled.
    ASSERT_TRUE(child->WaitForOutput("Service started\n"));
    // SIGINT is what Ctrl+C sends in a shell, and it must end the server as cleanly as SIGTERM
    // does.
    child->Signal(SIGINT);
    EXPECT_EQ(child->Wait(), 0);
}

} // namespace
