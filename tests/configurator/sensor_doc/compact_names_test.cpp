// Compact/Repair through the document on files whose names or modes once cost the database: a
// name without an extension keeps its file and gets a backup beside it, and a database opened
// read-only is never compacted under another spelling.
#include "configurator/data/DBConnect.h"
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using cfgtest::QueryText;

std::string Bytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

CCompactRepairRequest Other(const std::filesystem::path& file, bool backup)
{
    CCompactRepairRequest answer;
    answer.useOpenDatabase = FALSE;
    answer.otherDatabase = file.string();
    answer.backup = backup ? TRUE : FALSE;
    return answer;
}

} // namespace

TEST(CompactNames, AFileWithoutExtensionKeepsItsDataAndGetsABackupBesideIt)
{
    cfgtest::ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    const auto file = db.Dir().Path() / "cfgdb";
    std::filesystem::copy_file(db.Path(), file);
    cfgtest::ExecSql(file, "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'Dev1', 1)");
    CTarnwickDoc doc;
    prompts.compactAnswers = {Other(file, true)};
    doc.OnCompactRepair();
    EXPECT_NE(prompts.All().find("successfuly compacted"), std::string::npos) << prompts.All();
    EXPECT_EQ(QueryText(file, "SELECT Name FROM Devices"), "Dev1");
    EXPECT_EQ(QueryText(db.Dir().Path() / "cfgdb.~db", "SELECT Name FROM Devices"), "Dev1");
}

// The user's Yes to read-only mode is the promise that nothing is written: as a user whom the
// permission bits bind (root's writes ignore them), the file may not be compacted by its name.
TEST(CompactNames, ADatabaseOpenedReadOnlyIsNotCompactedAsAnotherFile)
{
    zrl::test::ConfigurationDatabase db;
    std::filesystem::permissions(db.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                                std::filesystem::perms::others_read);
    std::filesystem::permissions(db.Dir().Path(), std::filesystem::perms::all);
    const std::string before = Bytes(db.Path());
    auto body = [&]() -> int {
        cfgtest::ScriptedPrompts prompts;
        prompts.answers = {IDYES};
        CTarnwickDoc doc;
        if (!doc.OpenDatabase(db.Path().string()) || !doc.IsReadOnly())
            return 2;
        prompts.compactAnswers = {Other(db.Dir().Path() / "." / db.Path().filename(), false)};
        doc.OnCompactRepair();
        return prompts.All().find("open in Read Only mode") == std::string::npos ? 3 : 0;
    };
    int result = 0;
    if (::geteuid() != 0)
        result = body();
    else {
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : 4);
        int status = 0;
        ::waitpid(child, &status, 0);
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    }
    std::filesystem::permissions(db.Path(), std::filesystem::perms::owner_all);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Bytes(db.Path()) == before) << "the read-only database was rewritten";
}
