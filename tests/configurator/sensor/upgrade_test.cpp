// Upgrades of the two earlier structures, built here from the schema script as they were: each
// ends in the current structure, or, when it fails, leaves the database as it was.
#include "configurator/data/DBConnect.h"
#include "configurator/data/DataHooks.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Upgrade.h"
#include "tests/support/database_builder.h"

#include "platform/service/version.h"

#include <gtest/gtest.h>

#include <deque>

#include <sqlite3.h>

namespace {

// Stands in for the user while it exists: it answers each prompt at once and keeps the text for
// later checks. Two of them must not overlap, because the destructor sets the prompts to null and
// doesn't restore an earlier object.
class Prompts : public IDataPrompts
{
public:
    Prompts() { SetDataPrompts(this); }
    ~Prompts() override { SetDataPrompts(nullptr); }
    // A copy's destructor would unregister the prompts while the first object is still in use.
    Prompts(const Prompts&) = delete;
    Prompts& operator=(const Prompts&) = delete;
    int MessageBox(std::string_view text, UINT) override
    {
        shown += std::string(text) + "\n";
        return IDNO;
    }
    int ChooseFile(const CFileDialogRequest&, CString&) override { return IDCANCEL; }
    int CompactRepair(CCompactRepairRequest&) override { return IDCANCEL; }
    void ShowProperties(std::string_view, std::string_view, const std::vector<std::pair<CString, CString>>&) override {}
    int ConfirmUpgrade(std::string_view, std::string_view) override
    {
        ++asked;
        return confirm;
    }
    // Only the main text is kept; the list of single errors is dropped.
    void ShowErrors(std::string_view text, const std::vector<CString>&) override { shown += std::string(text); }
    std::string shown;
    // The answer given to the upgrade question: 1 accepts, 0 declines.
    int confirm = 1;
    int asked = 0;
};

// Runs a script of one or more statements on a connection of its own and throws with the
// database's message if one fails.
void Exec(const std::filesystem::path& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    sqlite3_open(db.string().c_str(), &handle);
    char* error = nullptr;
    int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before SQLite's buffer is freed, and the handle is closed before the
    // throw, so neither leaks.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close_v2(handle);
    if (rc != SQLITE_OK)
        throw std::runtime_error(message);
}

std::string Query(const std::filesystem::path& db, const std::string& sql)
{
    sqlite3* handle = nullptr;
    std::string out = "<none>";
    sqlite3_open_v2(db.string().c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        out = sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "<null>";
    sqlite3_finalize(stmt);
    sqlite3_close_v2(handle);
    return out;
}

// The structure of the databases before versions were recorded; with loop columns in the folders
// or without.
void MakeEarlierStructure(const std::filesystem::path& db, bool loopColumns)
{
    // Works backwards from the current schema: tables and columns that came later are dropped, and
    // a table that no longer exists is put back.
    std::string sql =
        "DROP TABLE DBVersions; DROP TABLE InspectionStatisticsDataItems; "
        "DROP TABLE InspectionStatisticsFolders; "
        "CREATE TABLE IntrinsicConversions (ID INTEGER NOT NULL DEFAULT 0, ParentID INTEGER NOT NULL DEFAULT 0);";
    for (const char* folders : {"Folders1", "Folders2", "Folders3"}) {
        sql += std::string("ALTER TABLE ") + folders + " DROP COLUMN NoConfig;";
        if (!loopColumns)
            sql += std::string("ALTER TABLE ") + folders + " DROP COLUMN LoopType; ALTER TABLE " + folders +
                   " DROP COLUMN LoopNumber;";
    }
    // The column keeps its place and its data under the earlier name; the upgrade has to arrive at
    // SimulationType again.
    for (const char* items : {"DataItems1", "DataItems2", "DataItems3", "DataItems4"})
        sql += std::string("ALTER TABLE ") + items + " DROP COLUMN NoConfig; ALTER TABLE " + items +
               " RENAME COLUMN SimulationType TO Manual;";
    // Sample rows that must survive: device 10, and folder 20 below it. The tests read their names
    // back after the upgrade.
    sql += "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (10, 1, 'Kept', 1);"
           "INSERT INTO Folders1 (ID, ParentID, Name, Sequence) VALUES (20, 10, 'F', 1);";
    Exec(db, sql);
}

// Joins the column names in table order with commas, so comparing two results checks names and
// order together. A table that doesn't exist gives "<null>", since there are no rows to join.
std::string Columns(const std::filesystem::path& db, const char* table)
{
    return Query(db, std::string("SELECT group_concat(name) FROM pragma_table_info('") + table + "')");
}

} // namespace

namespace {

// The upgrade description names the program's version resource.
void RegisterProgramVersion(const std::string& product, const std::string& version)
{
    // Static, so the blocks outlive each call. Adding to the end of a deque leaves the earlier
    // strings where they are, so views of them stay valid; a vector could move them.
    static std::deque<std::string> blocks; // registered resources are views
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    fixed.dwStrucVersion = VS_FFI_STRUCVERSION;
    blocks.push_back(zrl::BuildVersionBlock(
        fixed, 0x0409, 1200,
        {{"CompanyName", "ZRL"}, {"ProductName", product}, {"ProductVersion", version}, {"FileVersion", version}}));
    zrl::RegisterResource(zrl::kVersionResource, zrl::kVersionInfoId, blocks.back());
}

} // namespace

TEST(Upgrade, BothEarlierStructuresReachTheCurrentOne)
{
    for (bool loopColumns : {false, true}) {
        Prompts prompts;
        zrl::test::ConfigurationDatabase db;
        // Taken before the database is turned back, as the reference for what the upgrade must
        // produce.
        const std::string current = Columns(db.Path(), "Folders1");
        const std::string currentItems = Columns(db.Path(), "DataItems1");
        MakeEarlierStructure(db.Path(), loopColumns);
        // The name holds an apostrophe and double quotes, which would end an SQL literal early if
        // pasted in as they are. The description read back below must contain them unchanged.
        RegisterProgramVersion("Tarnwick's \"own\"", "2.0");
        CDBConnect connection;
        // Connecting is what runs the upgrade; there is no separate call.
        ASSERT_TRUE(connection.Connect(db.Path().string())) << prompts.shown;
        EXPECT_EQ(prompts.asked, 1);
        EXPECT_NE(prompts.shown.find("successfuly upgraded"), std::string::npos);
        EXPECT_EQ(Columns(db.Path(), "Folders1"), current);
        EXPECT_EQ(Columns(db.Path(), "DataItems1"), currentItems);
        EXPECT_EQ(Query(db.Path(), "SELECT count(*) FROM InspectionStatisticsFolders"), "0");
        // The query builds one string from the version row: major 1, minor 1 and the description
        // give "1.1 Upgraded by ...".
        EXPECT_EQ(Query(db.Path(), "SELECT MajorVerNumber || '.' || MinorVerNumber || ' ' || Description FROM "
                                   "DBVersions WHERE InfoOnly = 0"),
                  "1.1 Upgraded by Tarnwick's \"own\" version 2.0");
        EXPECT_EQ(Query(db.Path(), "SELECT Name FROM Folders1 WHERE ID = 20"), "F");
        // The original structure stays beside it.
        auto backup = db.Path();
        backup.replace_extension(".~db");
        EXPECT_EQ(Query(backup, "SELECT count(*) FROM sqlite_master WHERE name = 'DBVersions'"), "0");
        // The registration outlives this test, so a plain name is put back.
        RegisterProgramVersion("Tarnwick", "1.0");
    }
}

TEST(Upgrade, FailedStepLeavesTheDatabaseAsItWas)
{
    Prompts prompts;
    zrl::test::ConfigurationDatabase db;
    MakeEarlierStructure(db.Path(), false);
    // An index that takes a name the step needs: its CREATE fails after the ALTERs ran.
    Exec(db.Path(), "CREATE INDEX InspectionStatisticsFolders_Sequence ON Devices (Sequence)");
    // The SQL text of the whole schema serves as a snapshot. Any ALTER that isn't rolled back
    // changes it.
    const std::string before = Query(db.Path(), "SELECT group_concat(sql, ';') FROM sqlite_master");
    CDBConnect connection;
    std::string text;
    // The text is filled only in the handler, so the search below also requires that the failure
    // arrives as an exception; a plain false return would not pass.
    try {
        EXPECT_FALSE(connection.Connect(db.Path().string()));
    } catch (const COLEDBException& e) {
        text = e.GetErrorText();
    }
    EXPECT_NE(text.find("Can't upgrade database structure."), std::string::npos) << text;
    EXPECT_FALSE(connection.IsConnected());
    EXPECT_EQ(Query(db.Path(), "SELECT group_concat(sql, ';') FROM sqlite_master"), before);
}

// Unlike the failed step above, these refusals must come back as a false return. An exception
// would fail the test.
TEST(Upgrade, UnknownStructuresAndDeclinedUpgradesChangeNothing)
{
    // The SQL is applied on top of the earlier structure, confirm is the answer to the upgrade
    // question, and shown is text that must appear among the prompts.
    struct Case
    {
        const char* name;
        std::string sql;
        int confirm;
        const char* shown;
    };
    const Case cases[] = {
        {"extra column", "ALTER TABLE IDSequences ADD COLUMN Extra INT", 1, "Database structure is invalid."},
        {"missing column", "ALTER TABLE Conversions DROP COLUMN Clamping", 1, "Database structure is invalid."},
        {"version table without the id",
         "CREATE TABLE DBVersions (DatabaseID VARCHAR(50), MajorVerNumber INT, "
         "MinorVerNumber INT, Description VARCHAR(255), InfoOnly INT)",
         1, "Database structure is invalid."},
        {"declined", "", 0, ""},
    };
    for (const Case& c : cases) {
        Prompts prompts;
        // Set before Connect, because the question is asked while connecting.
        prompts.confirm = c.confirm;
        zrl::test::ConfigurationDatabase db;
        MakeEarlierStructure(db.Path(), true);
        if (!c.sql.empty())
            Exec(db.Path(), c.sql);
        // Taken after the case's own change, so the altered schema is what must stay untouched.
        const std::string before = Query(db.Path(), "SELECT group_concat(sql, ';') FROM sqlite_master");
        CDBConnect connection;
        EXPECT_FALSE(connection.Connect(db.Path().string())) << c.name;
        EXPECT_NE(prompts.shown.find(c.shown), std::string::npos) << c.name << ": " << prompts.shown;
        EXPECT_EQ(Query(db.Path(), "SELECT group_concat(sql, ';') FROM sqlite_master"), before) << c.name;
    }
}

TEST(Upgrade, AnEarlierStructureWithAVersionTableOfAnotherShapeIsUpgraded)
{
    // Such a table counts as version 0.0: the step is offered and puts a real version table in its place.
    const char* shapes[] = {
        "CREATE TABLE DBVersions (DatabaseID VARCHAR(50), MajorVerNumber INT, MinorVerNumber INT, "
        "Description VARCHAR(255)); INSERT INTO DBVersions VALUES ('ZAVARA', 0, 0, 'old')",
        "CREATE TABLE DBVersions (DatabaseID VARCHAR(50), MajorVerNumber INT, MinorVerNumber INT, "
        "Description VARCHAR(255), InfoOnly INT, Extra INT); INSERT INTO DBVersions VALUES ('ZAVARA', 7, 0, 'x', 0, 0)",
    };
    for (const char* shape : shapes) {
        Prompts prompts;
        zrl::test::ConfigurationDatabase db;
        MakeEarlierStructure(db.Path(), true);
        // The name is free, because the version table was dropped when the earlier structure was
        // made.
        Exec(db.Path(), shape);
        CDBConnect connection;
        std::string thrown;
        // The exception is caught so that the failure is reported with its shape and the loop goes
        // on to the next one.
        try {
            EXPECT_TRUE(connection.Connect(db.Path().string())) << shape << ": " << prompts.shown;
        } catch (const COLEDBException& e) {
            thrown = e.GetErrorText();
        }
        EXPECT_EQ(thrown, "") << shape;
        EXPECT_EQ(prompts.asked, 1) << shape;
        EXPECT_EQ(Columns(db.Path(), "DBVersions"), "DatabaseID,MajorVerNumber,MinorVerNumber,Description,InfoOnly")
            << shape;
        // Expects "1 1.1": a single row, at version 1.1. If the old row had been kept beside the
        // new one, the count would be 2.
        EXPECT_EQ(Query(db.Path(), "SELECT count(*) || ' ' || MajorVerNumber || '.' || MinorVerNumber FROM DBVersions"),
                  "1 1.1")
            << shape;
        // Replacing the version table must not cost any configuration data.
        EXPECT_EQ(Query(db.Path(), "SELECT Name FROM Devices WHERE ID = 10"), "Kept") << shape;
    }
}
