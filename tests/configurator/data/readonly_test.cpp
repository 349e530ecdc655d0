// A database that may not be written: opened read-only on the user's word, it is read without a
// single byte written beside it or into it, whoever runs the test.
#include "data_fixture.h"

#include "configurator/data/OLEDBException.h"
#include "platform/db/command.h"
#include "platform/db/provider_names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

// Proves that reading a read-only database changes neither the file nor its folder, by comparing a
// sorted file list and the file's bytes from before and after. One test takes away the write
// permissions and answers the prompt with Yes, in a child process without root rights if need be.
// The other forces the mode through a subclass in a writable folder, then reads beside an open
// writer. The snapshots must be taken after the test row is inserted and before the connection is
// opened.
std::vector<std::string> Files(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so two lists compare equal reliably only once
    // sorted.
    std::sort(names.begin(), names.end());
    return names;
}

std::string Bytes(const std::filesystem::path& file)
{
    // Binary mode keeps the bytes untranslated. A file that cannot be opened gives an empty
    // string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `body` as a user that the permission bits bind: root's writes ignore them. The child
// reports what it saw through a pipe; an empty report is success.
std::string RunUnprivileged(const std::function<std::string()>& body)
{
    // Any other user is already bound by the permission bits, so the body runs in this process.
    if (::geteuid() != 0)
        return body();
    int fds[2];
    if (::pipe(fds) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        std::string report = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "cannot drop root";
        if (report.empty() && ::geteuid() == 0)
            report = "still root";
        // The child leaves through _exit, which skips the exit handlers and stream flushing
        // inherited from the test process. A short write turns into exit code 1.
        const ssize_t written = ::write(fds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[512];
    // End of file arrives only because the parent closed its own copy of the write end. Reading
    // before waitpid keeps a child with a long report from blocking on a full pipe while the
    // parent waits for it.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that crashes sends nothing, and an empty report would pass for success, so the
    // abnormal end is added to the text.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += " (child ended abnormally)";
    return report;
}

// Opening in read-only mode (the mode the user's Yes chooses) is the same whoever runs it.
class ReadOnlyConnection : public CDBConnect
{
public:
    LONG GetOpenMode() override { return 8; }
};

} // namespace

TEST(ReadOnlyDatabase, YesOpensAFileInAFolderNobodyMayWriteAndLeavesNothingBehind)
{
    zrl::test::ConfigurationDatabase db;
    ExecSql(db.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'Dev1', 1)");
    const std::string before = Bytes(db.Path());
    const std::vector<std::string> files = Files(db.Dir().Path());
    // Nobody keeps write permission on the file, not even its owner, which is what leads Connect
    // to ask about read-only mode.
    std::filesystem::permissions(db.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
    const auto readAndList = std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                             std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                             std::filesystem::perms::others_read | std::filesystem::perms::others_exec;
    // The folder loses write permission, so no side file can be created, but keeps execute,
    // without which the file inside could not be opened.
    std::filesystem::permissions(db.Dir().Path(), readAndList);

    // Failures come back as text because a gtest assertion that fails in a forked child would not
    // be recorded in the parent.
    const std::string report = RunUnprivileged([&]() -> std::string {
        ScriptedPrompts prompts;
        prompts.answers = {IDYES};
        CDBConnect connection;
        try {
            if (!connection.Connect(db.Path().string()))
                return "not opened: " + prompts.All();
        } catch (const COLEDBException& e) {
            return "exception: " + e.GetErrorText(true);
        }
        // Shows that the mode came from the user's answer and was not chosen silently.
        if (prompts.All().find("open it in Read Only mode?") == std::string::npos)
            return "not asked: " + prompts.All();
        if (!connection.IsReadOnly())
            return "not read-only";
        CCommand command;
        if (FAILED(command.Open(*connection.GetSession(), "SELECT Name FROM Devices WHERE ID = 5")) ||
            FAILED(command.MoveNext()) || command.GetValue(1).AsText() != "Dev1")
            return "cannot read";
        connection.Close();
        return {};
    });
    // The owner gets write permission back, which removing the folder's contents needs.
    std::filesystem::permissions(db.Dir().Path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(report, "");
    EXPECT_EQ(Files(db.Dir().Path()), files);
    EXPECT_TRUE(Bytes(db.Path()) == before) << "the read-only file was written";
}

TEST(ReadOnlyDatabase, NoSideFilesAppearInAWritableFolder)
{
    zrl::test::ConfigurationDatabase db;
    ExecSql(db.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'Dev1', 1)");
    const std::string before = Bytes(db.Path());
    const std::vector<std::string> files = Files(db.Dir().Path());
    ScriptedPrompts prompts;
    {
        ReadOnlyConnection connection;
        ASSERT_TRUE(connection.Connect(db.Path().string())) << prompts.All();
        EXPECT_TRUE(connection.IsReadOnly());
        // Checked while the connection is still open too, since side files could exist only for
        // that time and be gone after Close.
        EXPECT_EQ(Files(db.Dir().Path()), files);
        connection.Close();
    }
    EXPECT_EQ(Files(db.Dir().Path()), files);
    EXPECT_TRUE(Bytes(db.Path()) == before);

    // A database another program is writing (its log present) is still read with that log.
    CDataSource writer;
    ASSERT_EQ(writer.Open(zrl::db::kProviderName, db.Path(), DB_MODE_SHARE_DENY_NONE), S_OK);
    CSession session;
    ASSERT_EQ(session.Open(writer), S_OK);
    ASSERT_EQ(session.Execute("UPDATE Devices SET Name = 'Renamed' WHERE ID = 5"), S_OK);
    // The writer is still open here, so its change may be in the log alone. A reader that passed
    // over the log would see "Dev1".
    ReadOnlyConnection reader;
    ASSERT_TRUE(reader.Connect(db.Path().string())) << prompts.All();
    CCommand command;
    ASSERT_EQ(command.Open(*reader.GetSession(), "SELECT Name FROM Devices WHERE ID = 5"), S_OK);
    ASSERT_EQ(command.MoveNext(), S_OK);
    EXPECT_EQ(command.GetValue(1).AsText(), "Renamed");
}
