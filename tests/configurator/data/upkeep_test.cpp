// New database from the template, Save As and Compact/Repair: always through SQLite, never onto
// the source itself, never leaving a half-written file.
#include "data_fixture.h"

#include "configurator/data/OLEDBException.h"

#include <gtest/gtest.h>

#include <fstream>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

// Drives CDBConnect's CreateNew, SaveAs and CompactDatabaseFile on scratch databases, with
// ScriptedPrompts supplying the file names a user would pick and recording the messages shown.
// Results are then checked from outside the connection, by querying the resulting files by path,
// comparing bytes or listing the directory. The program path set for the template test outlives
// the connection, so that test clears it at its end.
std::vector<std::string> Files(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(Upkeep, NewDatabaseComesFromTheTemplateBesideTheProgram)
{
    ScriptedPrompts prompts;
    zrl::test::DatabaseScratchDir dir;
    // Template and default names derive from this path: `tarnwick` gives `tarnwick.src` in the
    // same directory and the bare file name `tarnwick.mdb`. The build must have put the template
    // there.
    SetProgramPathForTesting(std::filesystem::path(ZRL_BINARY_DIR) / "bin" / "tarnwick");
    CDBConnect connection;
    EXPECT_EQ(connection.GetTemplatePath(), std::string(ZRL_BINARY_DIR) + "/bin/tarnwick.src");
    EXPECT_EQ(connection.GetDefaultFileName(), "tarnwick.mdb");
    prompts.files = {(dir / "new.mdb").string()};
    ASSERT_TRUE(connection.CreateNew()) << prompts.All();
    ASSERT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(prompts.requests[0].title, "Save New Configuration Database");
    EXPECT_TRUE(connection.IsConnected());
    // The single root row can only come from the template; an empty new file would have no such
    // table.
    EXPECT_EQ(QueryText(dir / "new.mdb", "SELECT count(*) FROM AddressSpaceRoot"), "1");

    // A missing template is the installation's fault, said so; nothing is created.
    SetProgramPathForTesting(dir / "nowhere" / "tarnwick");
    // This step relies on no template resource being registered in this process, since CreateNew
    // could otherwise be served without the file.
    prompts.files = {(dir / "other.mdb").string()};
    EXPECT_FALSE(connection.CreateNew());
    EXPECT_NE(prompts.All().find("Configurator is not properly installed"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "other.mdb"));
    SetProgramPathForTesting({});
}

TEST(Upkeep, SaveAsCopiesTheLiveDatabaseButNeverOntoItself)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    connection.GetSession()->Execute("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'D', 1)");
    // Another spelling of the same file.
    auto sameFile = db.Dir() / "." / db.Path().filename();
    // Neither target equals the source path as text, one having an extra `.` and the other being a
    // symlink, so the check has to resolve to the file itself.
    std::filesystem::create_symlink(db.Path(), db.Dir() / "link.mdb");
    for (const auto& target : {sameFile, db.Dir() / "link.mdb"}) {
        prompts.files = {target.string()};
        EXPECT_FALSE(connection.SaveAs());
        EXPECT_NE(prompts.messages.back().find("the same as the source file"), std::string::npos);
    }
    // No reconnect is needed here: the two refusals above left the connection open.
    prompts.files = {(db.Dir() / "copy.mdb").string()};
    ASSERT_TRUE(connection.SaveAs()) << prompts.All();
    CString name;
    // After a successful SaveAs the connection belongs to the copy, no longer to the source.
    connection.GetDataSourceName(name);
    EXPECT_EQ(name, (db.Dir() / "copy.mdb").string());
    EXPECT_EQ(QueryText(db.Dir() / "copy.mdb", "SELECT Name FROM Devices"), "D");
}

TEST(Upkeep, CompactsTheOpenDatabaseAndAttachesItAgain)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    std::string rows;
    // IDs run from 1000 to 1499 and the delete takes those above 1001, so 498 rows go and 2
    // remain. The freed space gives compaction something to reclaim.
    for (int i = 0; i < 500; ++i)
        rows += "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (" + std::to_string(1000 + i) + ", 1, 'D" +
                std::to_string(i) + "', 1);";
    ExecSql(db.Path(), rows + "DELETE FROM Devices WHERE ID > 1001;");
    ULONGLONG before = 0, after = 0;
    ASSERT_TRUE(connection.CompactDatabaseFile(db.Path(), TRUE, before, after)) << prompts.All();
    EXPECT_LE(after, before);
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "2");
    EXPECT_EQ(QueryText(db.Path(), "PRAGMA integrity_check"), "ok");
    auto backup = db.Path();
    // `config.mdb` becomes `config.~db`, which also passes the `config.` prefix check below.
    backup.replace_extension(".~db");
    EXPECT_EQ(QueryText(backup, "SELECT count(*) FROM Devices"), "2");
    // Nothing temporary is left behind.
    for (const std::string& file : Files(db.Dir().Path()))
        EXPECT_TRUE(file.rfind("config.", 0) == 0) << file;
}

TEST(Upkeep, DamagedFilesAreNotCompacted)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    // Without a write-ahead log the main file holds the whole database, so the damage can't be
    // hidden by newer pages kept elsewhere.
    ExecSql(db.Path(), "PRAGMA journal_mode = DELETE");
    // Damage a page of the file behind SQLite's back.
    {
        std::fstream file(db.Path(), std::ios::in | std::ios::out | std::ios::binary);
        const auto pageSize = std::stoul(QueryText(db.Path(), "PRAGMA page_size"));
        // This is the start of the third page, offset 8192 for 4096-byte pages, where a b-tree
        // page keeps its header.
        file.seekp(static_cast<std::streamoff>(pageSize * 2));
        std::string junk(200, '\x5A');
        file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Read after the block above has closed and flushed the stream, so the reference bytes include
    // the damage.
    std::ifstream in(db.Path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    CDBConnect connection;
    ULONGLONG before = 0, after = 0;
    EXPECT_FALSE(connection.CompactDatabaseFile(db.Path(), FALSE, before, after));
    EXPECT_NE(prompts.All().find("Can't compact database"), std::string::npos) << prompts.All();
    std::ifstream again(db.Path(), std::ios::binary);
    std::string now((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
    // Comparing inside EXPECT_TRUE keeps a failure from printing the binary content.
    EXPECT_TRUE(now == bytes) << "the damaged file was changed";
}
