// A version table that exists but cannot be read stops the opening with its own message.
#include "data_fixture.h"

#include "configurator/data/OLEDBException.h"

#include <gtest/gtest.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

TEST(VersionRead, AnUnreadableVersionRowThrowsItsMessageAndChangesNothing)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    // Reading InfoOnly fails (integer overflow), so the row can be found but not read.
    ExecSql(db.Path(), "ALTER TABLE DBVersions RENAME TO OldVersions;"
                       "CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL,"
                       " MinorVerNumber INT NOT NULL, Description VARCHAR(255));"
                       "INSERT INTO DBVersions SELECT DatabaseID, MajorVerNumber, MinorVerNumber, Description"
                       " FROM OldVersions;"
                       "DROP TABLE OldVersions;"
                       "ALTER TABLE DBVersions ADD COLUMN InfoOnly INT"
                       " GENERATED ALWAYS AS (abs(-9223372036854775807 - 1 + MajorVerNumber * 0)) VIRTUAL");
    const std::string before = QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master");
    CDBConnect connection;
    std::string thrown;
    try
    {
        EXPECT_FALSE(connection.Connect(db.Path().string())) << prompts.All();
    }
    catch (const COLEDBException& e)
    {
        thrown = e.GetErrorText();
    }
    EXPECT_NE(thrown.find("Can't read version information."), std::string::npos) << thrown;
    EXPECT_NE(thrown.find(db.Path().string()), std::string::npos) << thrown;
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master"), before);
}
