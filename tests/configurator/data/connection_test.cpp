// Opening a configuration database: file types, providers, read-only files, version and structure
// checks, and bad files of every kind.
#include "data_fixture.h"

#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"

#include <gtest/gtest.h>

#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

// Binary mode writes the bytes exactly as given, zeros included, and the stream closes on return,
// so the file is complete before the caller connects to it.
void WriteFile(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

} // namespace

TEST(Connection, OpensTheSchemaDatabaseAndChecksIt)
{
    // Installed before anything connects and, being declared first, destroyed last, so a message
    // raised at any point of the test lands in its record.
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string())) << prompts.All();
    EXPECT_TRUE(connection.IsConnected());
    EXPECT_FALSE(connection.IsReadOnly());
    int major = 0, minor = 0;
    EXPECT_TRUE(connection.ReadDatabaseVersion(major, minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 1);
    ASSERT_NE(connection.GetIDAllocator(), nullptr);
    CString name;
    EXPECT_TRUE(connection.GetDataSourceName(name));
    EXPECT_EQ(name, db.Path().string());
    // Every named column of every table was found, with its default.
    CDataAccessBase* devices = connection.GetTables().FindTable("devices");
    // The lookup passes "devices" where other tests pass "Devices", so table names have to match
    // without regard to case.
    ASSERT_NE(devices, nullptr);
    CDABColumnInfo* port = devices->FindColumn("TCPPort");
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->exists);
    EXPECT_TRUE(port->hasDefault);
    connection.Close();
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
}

TEST(Connection, WrongExtensionAndUnknownProviderAreRefusedWithTheirMessages)
{
    ScriptedPrompts prompts;
    zrl::test::DatabaseScratchDir dir;
    // One connection serves both attempts, so a refused Connect must leave the object fit for
    // another try.
    CDBConnect connection;
    // The file is never written, so the message has to come from the check of the extension and
    // not from a failed open.
    EXPECT_FALSE(connection.Connect((dir / "config.txt").string()));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_NE(prompts.messages[0].find("wrong file type"), std::string::npos);

    WriteFile(dir / "other.udl", "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\n"
                                 "Provider=SQLOLEDB.1;Data Source=x.mdb\r\n");
    EXPECT_FALSE(connection.Connect((dir / "other.udl").string()));
    // Messages pile up over the test: the first refusal is entry 0 and this one entry 1, which
    // also proves that each refusal shows exactly one message.
    ASSERT_EQ(prompts.messages.size(), 2u);
    EXPECT_NE(prompts.messages[1].find("Can't find OLEDB provider specified in file"), std::string::npos);
}

TEST(Connection, DataLinkFileOpensTheDatabaseItNames)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    auto udl = db.Dir() / "config.udl";
    WriteFile(udl, "[oledb]\r\nProvider=Microsoft.Jet.OLEDB.4.0;Data Source=" + db.Path().string() + "\r\n");
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(udl.string())) << prompts.All();
    CString name;
    connection.GetDataSourceName(name);
    // The name reported is the file passed to Connect, here the link file, and not the database
    // that the link points to.
    EXPECT_EQ(name, udl.string());
}

TEST(Connection, BadDataLinkFilesGetAClearError)
{
    ScriptedPrompts prompts;
    zrl::test::DatabaseScratchDir dir;
    // The binary case gives an explicit length because its first byte is zero: a string built from
    // the literal alone would be empty and merely repeat the first case.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.udl", ""},
        {"binary.udl", std::string("\x00\x01\x02\xff\xfe\x00garbage", 12)},
        {"nothing.udl", "[oledb]\r\n; comment only\r\n"},
    };
    for (const auto& [name, bytes] : cases) {
        WriteFile(dir / name, bytes);
        CDBConnect connection;
        // Both ways of refusing count, a false return and a COLEDBException. The error text is
        // checked only when one is thrown.
        bool refused = false;
        try {
            refused = !connection.Connect((dir / name).string());
        } catch (const COLEDBException& e) {
            refused = true;
            EXPECT_NE(e.GetErrorText().find("Can't connect to data source"), std::string::npos) << name;
        }
        EXPECT_TRUE(refused) << name;
        EXPECT_FALSE(connection.IsConnected()) << name;
    }
}

namespace {

// Root writes read-only files, so the check runs as an unprivileged user in a child process.
void ExpectReadOnlyOffer(const std::filesystem::path& file)
{
    ScriptedPrompts prompts;
    {
        CDBConnect connection;
        // Declining the offer makes Connect return false, and the count below shows that no second
        // message follows the question.
        prompts.answers = {IDNO};
        EXPECT_FALSE(connection.Connect(file.string()));
        ASSERT_EQ(prompts.messages.size(), 1u);
        EXPECT_NE(prompts.messages[0].find("Read Only mode"), std::string::npos);
    }
    {
        CDBConnect connection;
        // Only one answer is queued. Were the question asked twice, the empty queue would answer
        // IDNO and Connect would fail.
        prompts.answers = {IDYES};
        ASSERT_TRUE(connection.Connect(file.string())) << prompts.All();
        EXPECT_TRUE(connection.IsReadOnly());
    }
}

} // namespace

TEST(Connection, ReadOnlyFileIsOfferedReadOnlyAndNeverUpgraded)
{
    zrl::test::ConfigurationDatabase db;
    chmod(db.Path().c_str(), 0444);
    if (geteuid() != 0) {
        ExpectReadOnlyOffer(db.Path());
    } else {
        const uid_t nobody = 65534;
        // As for a user: the folder is theirs, only the file is read-only.
        ASSERT_EQ(chown(db.Path().parent_path().c_str(), nobody, nobody), 0);
        // EXPECT_EXIT runs the block in a child, so the parent keeps its root identity. Groups are
        // dropped before the user ID, because without root the process could no longer change
        // them. Failures recorded in the child don't reach the parent, so they travel as the exit
        // code: 2 if the identity could not be changed, 1 if an expectation failed, 0 if all held.
        EXPECT_EXIT(
            {
                if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                    setresuid(nobody, nobody, nobody) != 0)
                    _exit(2);
                ExpectReadOnlyOffer(db.Path());
                _exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    chmod(db.Path().c_str(), 0644);
    // Still a single row after the read-only open: connecting added no version record.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DBVersions"), "1");
}

TEST(Connection, BadDatabasesAreRefusedAndLeftUnchanged)
{
    struct Case
    {
        const char* name;
        std::string sql;      // applied to a schema database; empty: file written below
        const char* expected; // part of the message shown or thrown
    };
    // The untouched schema is version 1.1, so setting the major number to 2 makes it too new and
    // setting the minor number to 0 makes it too old.
    const Case cases[] = {
        {"newer", "UPDATE DBVersions SET MajorVerNumber = 2", "too new"},
        {"older", "UPDATE DBVersions SET MinorVerNumber = 0", "too old"},
        {"missing table", "DROP TABLE SimulationSignals; DELETE FROM IDSequences",
         "Table(s) missing: SimulationSignals"},
        {"missing column", "ALTER TABLE Conversions DROP COLUMN Clamping", "Column(s) missing: Clamping"},
        {"no id table", "DROP TABLE IDSequences", "Missing table 'IDSequences'"},
        {"no row for the id", "DELETE FROM DBVersions", "Database structure is invalid"},
    };
    for (const Case& c : cases) {
        // Fresh prompts for each case, so All() holds the messages of this case alone.
        ScriptedPrompts prompts;
        zrl::test::ConfigurationDatabase db;
        ExecSql(db.Path(), c.sql);
        // Both snapshots are taken after the damage is done. They catch a Connect that recreates a
        // dropped table or puts back a deleted version row; with "no row for the id" the count
        // must stay at 0.
        const std::string before = QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master");
        const std::string versions = QueryText(db.Path(), "SELECT count(*) FROM DBVersions");
        CDBConnect connection;
        std::string shown;
        // Some refusals are shown as a message and others thrown. Both texts end up in `shown`, so
        // a case needs to name only the words, not the way they arrive.
        try {
            EXPECT_FALSE(connection.Connect(db.Path().string())) << c.name;
            shown = prompts.All();
        } catch (const COLEDBException& e) {
            shown = e.GetErrorText();
        }
        EXPECT_NE(shown.find(c.expected), std::string::npos) << c.name << ": " << shown;
        EXPECT_FALSE(connection.IsConnected());
        EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(name) FROM sqlite_master"), before) << c.name;
        EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DBVersions"), versions) << c.name;
    }
}

TEST(Connection, FilesThatAreNotDatabasesThrowTheConnectError)
{
    ScriptedPrompts prompts;
    zrl::test::DatabaseScratchDir dir;
    zrl::test::ConfigurationDatabase db;
    std::ifstream in(db.Path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    WriteFile(dir / "text.mdb", "this is not a database at all, just text\n");
    // The first 1000 bytes still contain SQLite's 100-byte header, so this file begins like a real
    // database and only then breaks off, unlike the plain text above.
    WriteFile(dir / "truncated.mdb", bytes.substr(0, 1000));
    for (const char* name : {"text.mdb", "truncated.mdb", "absent.mdb"}) {
        CDBConnect connection;
        std::string shown;
        try {
            EXPECT_FALSE(connection.Connect((dir / name).string()));
            shown = prompts.All();
        } catch (const COLEDBException& e) {
            shown = e.GetErrorText();
        }
        // Whichever way the error arrives, it must name the file the user tried to open.
        EXPECT_NE(shown.find((dir / name).string()), std::string::npos) << name << ": " << shown;
        EXPECT_FALSE(connection.IsConnected());
    }
    // SQLite by default creates a missing file when it opens it, so a failed Connect must not
    // leave a new empty database behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent.mdb"));
}
