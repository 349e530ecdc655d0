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
    // The row is found but its major version is no number, so it cannot be read.
    ExecSql(db.Path(), "UPDATE DBVersions SET MajorVerNumber = 'one' WHERE InfoOnly = 0");
    const std::string before = QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master");
    CDBConnect connection;
    std::string thrown;
    try {
        EXPECT_FALSE(connection.Connect(db.Path().string())) << prompts.All();
    } catch (const COLEDBException& e) {
        thrown = e.GetErrorText();
    }
    EXPECT_NE(thrown.find("Can't read version information."), std::string::npos) << thrown;
    EXPECT_NE(thrown.find(db.Path().string()), std::string::npos) << thrown;
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master"), before);
}
