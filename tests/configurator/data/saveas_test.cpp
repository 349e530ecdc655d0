// Save As and File New take only a database file name, and decide so before anything is
// written or closed: the open database stays connected and no stray file appears.
#include "data_fixture.h"

#include "configurator/data/Options.h"
#include "platform/service/process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

TEST(SaveAsName, AnotherExtensionIsRefusedBeforeAnythingIsWritten)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    ASSERT_EQ(
        connection.GetSession()->Execute("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'D', 1)"),
        S_OK);

    // No: the name is refused with 50001 and the connection is as it was.
    prompts.files = {(db.Dir() / "copy.db").string()};
    prompts.answers = {IDNO};
    EXPECT_FALSE(connection.SaveAs());
    ASSERT_GE(prompts.messages.size(), 2u);
    EXPECT_NE(prompts.messages[0].find("contains extension which is not allowed"), std::string::npos);
    EXPECT_EQ(prompts.messages[1], "Can't save database as file '" + (db.Dir() / "copy.db").string() + "'.");
    EXPECT_FALSE(std::filesystem::exists(db.Dir() / "copy.db"));
    EXPECT_TRUE(connection.IsConnected());
    CString name;
    connection.GetDataSourceName(name);
    EXPECT_EQ(name, db.Path().string());

    // Yes: the dialog comes again; a name without extension takes the database's.
    prompts.messages.clear();
    prompts.files = {(db.Dir() / "copy.txt").string(), (db.Dir() / "copy").string()};
    prompts.answers = {IDYES};
    ASSERT_TRUE(connection.SaveAs()) << prompts.All();
    ASSERT_EQ(prompts.requests.size(), 3u);
    EXPECT_EQ(prompts.requests[2].initialPath, (db.Dir() / "copy.txt").string());
    EXPECT_FALSE(std::filesystem::exists(db.Dir() / "copy.txt"));
    connection.GetDataSourceName(name);
    EXPECT_EQ(name, (db.Dir() / "copy.mdb").string());
    EXPECT_EQ(QueryText(db.Dir() / "copy.mdb", "SELECT Name FROM Devices"), "D");
}

// The template carried inside the program serves File New unless the machine asks for the file
// beside the program. Run in a child process: a registered resource stays for the whole run.
TEST(NewDatabase, TheCarriedTemplateServesUnlessTheFileIsForced)
{
    zrl::test::DatabaseScratchDir dir;
    std::ifstream in(zrl::test::SchemaScriptPath(), std::ios::binary);
    const std::string script{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_FALSE(script.empty());
    const pid_t child = ::fork();
    if (child == 0) {
        int failures = 0;
        {
            ScriptedPrompts prompts;
            zrl::RegisterResource(kSourceDatabaseResource, kSourceDatabaseId, script);
            SetProgramPathForTesting(dir / "nowhere" / "tarnwick");
            CDBConnect connection;
            GetHKLMOptions().ForceUseMDBTemplateFile = 0;
            prompts.files = {(dir / "carried.mdb").string()};
            if (!connection.CreateNew() ||
                QueryText(dir / "carried.mdb", "SELECT count(*) FROM AddressSpaceRoot") != "1")
                failures |= 1;
            connection.Close();
            GetHKLMOptions().ForceUseMDBTemplateFile = 1;
            prompts.files = {(dir / "forced.mdb").string()};
            if (connection.CreateNew() || std::filesystem::exists(dir / "forced.mdb") ||
                prompts.All().find("Configurator is not properly installed") == std::string::npos)
                failures |= 2;
        }
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the carried template was not used; 2: the forced file was not";
}
