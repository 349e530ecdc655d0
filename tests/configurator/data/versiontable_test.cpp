// Version tables that are not what the program writes: a table of another shape counts as version
// 0.0, which no upgrade step of the current structure takes, so the database is refused untouched.
#include "data_fixture.h"

#include "configurator/data/OLEDBException.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using cfgtest::ExecSql;
using cfgtest::ScriptedPrompts;

namespace {

// Opens databases whose DBVersions table has been altered and checks that each one either
// connects, is refused with a message, or makes Connect throw. VersionTable produces the SQL that
// swaps the table, and ExecSql applies it before the connection exists. FileBytes takes the file's
// content after that change and again after the connection is closed, so a refused database is
// shown to be unchanged byte for byte.
std::string FileBytes(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the template's version table by one made of `columns`, holding `rows` (VALUES lists).
std::string VersionTable(const std::string& columns, const std::string& rows)
{
    // With no rows the table is left empty; an INSERT without a VALUES list would be a syntax
    // error.
    std::string sql = "DROP TABLE DBVersions; CREATE TABLE DBVersions (" + columns + ");";
    if (!rows.empty())
        sql += "INSERT INTO DBVersions VALUES " + rows + ";";
    return sql;
}

// The accepted shape. The rows are inserted without column names, so their values must follow this
// order: id, major, minor, description, InfoOnly.
const std::string kFive = "DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber INT NOT NULL, "
                          "Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL";

} // namespace

TEST(VersionTable, TablesOfAnotherShapeOrContentAreRefusedAndLeftAsTheyWere)
{
    enum Outcome
    {
        Opens,
        Invalid,    // 50405 in a message box: read as 0.0 or without a row for the program's id
        Unreadable, // 50402 thrown
    };
    struct Case
    {
        const char* name;
        std::string sql;
        Outcome outcome;
    };
    // Rows with InfoOnly set don't count, so a table of history alone is treated like an empty
    // one. 257 would become 1 if cut to a byte and pass as version 1.1, which opens, so the range
    // has to be checked first. In the last case 1.1 wins over 0.9, while 2.0 is skipped as history
    // and 3.0 because it belongs to another id.
    const Case cases[] = {
        {"missing table", "DROP TABLE DBVersions", Invalid},
        {"four columns",
         VersionTable("DatabaseID VARCHAR(50), MajorVerNumber INT, MinorVerNumber INT, Description VARCHAR(255)",
                      "('ZAVARA', 1, 1, 'x')"),
         Invalid},
        {"six columns", VersionTable(kFive + ", Extra INT", "('ZAVARA', 1, 1, 'x', 0, 0)"), Invalid},
        {"a column name in other letter case",
         VersionTable("DatabaseID VARCHAR(50), MajorVerNumber INT, MinorVerNumber INT, Description VARCHAR(255), "
                      "infoonly INT",
                      "('ZAVARA', 1, 1, 'x', 0)"),
         Invalid},
        {"empty table", VersionTable(kFive, ""), Invalid},
        {"rows of history only", VersionTable(kFive, "('ZAVARA', 1, 1, 'x', 1)"), Invalid},
        {"a word for a version", VersionTable(kFive, "('ZAVARA', 'one', 1, 'x', 0)"), Unreadable},
        {"a version above 255", VersionTable(kFive, "('ZAVARA', 257, 1, 'x', 0)"), Unreadable},
        {"a NULL version",
         VersionTable("DatabaseID VARCHAR(50), MajorVerNumber INT, MinorVerNumber INT, Description VARCHAR(255), "
                      "InfoOnly INT",
                      "('ZAVARA', NULL, 1, 'x', 0)"),
         Unreadable},
        // Types are not part of the check: numbers kept as text still read.
        {"numbers in text columns",
         VersionTable("DatabaseID TEXT, MajorVerNumber TEXT, MinorVerNumber TEXT, Description TEXT, InfoOnly TEXT",
                      "('ZAVARA', '1', '1', 'x', 0)"),
         Opens},
        {"the highest of several rows",
         VersionTable(kFive, "('ZAVARA', 1, 1, 'x', 0), ('ZAVARA', 0, 9, 'y', 0), "
                             "('ZAVARA', 2, 0, 'z', 1), ('OTHER', 3, 0, 'w', 0)"),
         Opens},
    };
    for (const Case& c : cases) {
        // Prompts and database are new for each case, so neither messages nor table changes carry
        // over.
        ScriptedPrompts prompts;
        zrl::test::ConfigurationDatabase db;
        ExecSql(db.Path(), c.sql);
        const std::string before = FileBytes(db.Path());
        CDBConnect connection;
        // Stays FALSE when Connect throws, which the Unreadable branch relies on.
        BOOL opened = FALSE;
        std::string thrown;
        try {
            opened = connection.Connect(db.Path().string());
        } catch (const COLEDBException& e) {
            thrown = e.GetErrorText();
        }
        const std::string shown = prompts.All();
        switch (c.outcome) {
        case Opens:
            EXPECT_TRUE(opened) << c.name << ": " << shown << thrown;
            EXPECT_TRUE(connection.IsConnected()) << c.name;
            break;
        case Invalid:
            EXPECT_FALSE(opened) << c.name;
            // The two refusals are told apart by their channel: an invalid structure is only shown
            // as a message, an unreadable version arrives as an exception.
            EXPECT_TRUE(thrown.empty()) << c.name << ": " << thrown;
            EXPECT_NE(shown.find("Database structure is invalid."), std::string::npos) << c.name << ": " << shown;
            break;
        case Unreadable:
            EXPECT_FALSE(opened) << c.name;
            EXPECT_NE(thrown.find("Can't read version information."), std::string::npos)
                << c.name << ": " << thrown << shown;
            break;
        }
        if (c.outcome != Opens) {
            EXPECT_FALSE(connection.IsConnected()) << c.name;
            // Closed before the file is read again, so the comparison also covers anything written
            // on closing.
            connection.Close();
            EXPECT_EQ(FileBytes(db.Path()), before) << c.name;
        }
    }
}
