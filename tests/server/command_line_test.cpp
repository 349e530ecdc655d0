// The programs' command lines: a help switch and a bad one are answered with the usage on
// standard error and the exit status the usage documents, and nothing else runs.
#include "platform/registry/registry.h"
#include "tests/platform/registry/registry_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Each test lists its command lines as Case rows; RunCases hands every row to RunProgram, which
// spawns the program, waits for it and returns its exit status and captured standard error for
// checking. The rows of a test share one capture file that is emptied at each spawn, so the runs
// must follow one another. The registry checks after a table read this process's view of the
// temporary registry its children used.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome
{
    // Stays -1 when the spawn fails; no exited or signalled child can give that value, so the row
    // fails its status check.
    int status = -1;
    std::string errors;
};

// Runs the program to its end with the environment less the `unset` variables plus `set`.
Outcome RunProgram(const std::vector<std::string>& args, const fs::path& errFile,
                   const std::vector<std::string>& unset = {}, const std::vector<std::string>& set = {})
{
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string text = *variable;
        bool drop = false;
        // The "=" makes this match whole names at the start of the entry: "DISPLAY" drops
        // "DISPLAY=:0" but keeps "WAYLAND_DISPLAY=wayland-0".
        for (const std::string& name : unset)
            drop = drop || text.rfind(name + "=", 0) == 0;
        if (!drop)
            environment.push_back(text);
    }
    // Added after the dropping, so a name in both lists, such as QT_QPA_PLATFORM, reaches the
    // child with the new value alone.
    environment.insert(environment.end(), set.begin(), set.end());
    // These pointers refer into the strings of `environment`, which must not grow or change before
    // the spawn.
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome outcome;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal counts as a shell would show it: SIGKILL, 9, gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    outcome.errors = text.str();
    return outcome;
}

struct Case
{
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* said; // on standard error
    std::vector<std::string> unset = {};
    std::vector<std::string> set = {};
};

void RunCases(const std::vector<Case>& cases, const fs::path& errFile)
{
    for (const Case& c : cases) {
        // Names the row in a failure message; the checks below do not abort, so the remaining rows
        // still run.
        SCOPED_TRACE(c.what);
        const Outcome outcome = RunProgram(c.args, errFile, c.unset, c.set);
        EXPECT_EQ(outcome.status, c.status) << outcome.errors;
        EXPECT_THAT(outcome.errors, HasSubstr(c.said));
    }
}

class CommandLineTest : public ::testing::Test
{
protected:
    fs::path ErrFile() const { return registry_.Path() / "stderr.txt"; }
    zrl::test::ScopedRegistryRoot registry_; // children inherit it: nothing touches the machine's
};

TEST_F(CommandLineTest, ServerAnswersHelpAndBadSwitchesWithItsUsage)
{
    const std::string server = ZRL_VESSORA_PATH;
    RunCases(
        {
            {"help", {server, "--help"}, 0, "usage: vessora"},
            {"help, Windows style", {server, "/?"}, 0, "usage: vessora"},
            {"unknown switch", {server, "--bogus"}, 2, "vessora: unknown argument \"--bogus\"\nusage: vessora"},
            {"a word after a switch", {server, "-RegServer", "now"}, 2, "unknown argument \"now\""},
            {"unregistered, no switch", {server}, 2, "the server is not registered"},
        },
        ErrFile());
    // A refused command line registered nothing.
    HKEY key = nullptr;
    // This also covers the "-RegServer now" row: a registration that went through would have
    // created AppID.
    EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST_F(CommandLineTest, SchemaToolTakesNoSwitchForAFileName)
{
    const std::string tool = ZRL_SCHEMA_TOOL_PATH;
    RunCases(
        {
            {"help", {tool, "--help"}, 0, "usage: tarnwick-schema"},
            {"unknown switch", {tool, "--bogus"}, 2, "unknown argument \"--bogus\""},
            {"no file", {tool}, 2, "usage: tarnwick-schema"},
        },
        ErrFile());
    // The relative name resolves in the working directory the children inherited, where a file
    // named after the switch would appear.
    EXPECT_FALSE(fs::exists("--help"));
}

#ifdef ZRL_TARNWICK_PATH
TEST_F(CommandLineTest, ConfiguratorAnswersHelpBadSwitchesAndAMissingDisplay)
{
    const std::string program = ZRL_TARNWICK_PATH;
    // QT_QPA_PLATFORM goes too, since an inherited "offscreen" would let the program start without
    // any display.
    const std::vector<std::string> noDisplay{"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    RunCases(
        {
            {"help, even without a display", {program, "--help"}, 0, "usage: tarnwick", noDisplay},
            {"unknown switch",
             {program, "--bogus"},
             2,
             "tarnwick: unknown argument \"--bogus\"",
             noDisplay,
             {"QT_QPA_PLATFORM=offscreen"}},
            {"no display", {program}, 1, "tarnwick: no display", noDisplay},
        },
        ErrFile());
    // The table can only require text, so a further run checks that a missing display is not
    // answered with the usage.
    const Outcome outcome = RunProgram({program}, ErrFile(), noDisplay);
    EXPECT_THAT(outcome.errors, Not(HasSubstr("usage:")));
}
#endif

} // namespace
