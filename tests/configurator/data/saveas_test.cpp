// Save As and File New take only a database file name, and decide so before anything is
// written or closed: the open database stays connected and no stray file appears.
#include "data_fixture.h"

#include <gtest/gtest.h>

using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

TEST(SaveAsName, AnotherExtensionIsRefusedBeforeAnythingIsWritten)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    ASSERT_EQ(connection.GetSession()->Execute("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'D', 1)"),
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
