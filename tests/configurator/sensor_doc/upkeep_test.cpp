// The document's commands on the database as a whole, on real configuration databases: the CE
// export read back against SQLite, the connection's properties, Compact/Repair of the open
// database and of another file with its failures, and single statements.
#include "configurator/data/DBConnect.h"
#include "configurator/data/Options.h"
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "platform/db/provider_names.h"
#include "tests/configurator/data/data_fixture.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using cfgtest::ExecSql;
using cfgtest::QueryText;

// Type numbers for InsertNewItem, used by Add together with the level that may hold such a row.
constexpr int kDevice = 201;
constexpr int kConversion = 40503;
constexpr int kDataItem = 203;

// Binary mode keeps CR LF as stored, which Lines depends on. A file that cannot be opened gives an
// empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits at LF and takes the CR off, so "a\r\nb\r\n" gives "a" and "b" without an empty line at
// the end. A line without its CR is reported but still returned, so the caller can go on
// comparing.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Every line ends with CR LF, as the devices read it.
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << line;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Bare names of the direct entries, folders included; it does not go into subfolders.
std::set<std::string> Files(const std::filesystem::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// The fixture plays the user: answers for the file and compaction dialogs are put into prompts
// before a command is called, and what the command asked or showed is read from there afterwards.
// An answer list that has run out counts as Cancel.
class UpkeepTest : public ::testing::Test
{
protected:
    // Takes a path and not a database object, because the server test opens a link file instead of
    // a database.
    void Open(CTarnwickDoc& doc, const std::filesystem::path& path)
    {
        ASSERT_TRUE(doc.OpenDatabase(path.string())) << prompts.All();
        doc.AddView(&views);
        // The same recorder also serves as main window, so frame calls such as UpdateMainFrame
        // land in views.events beside the view notifications.
        doc.SetFrame(&views);
    }

    CTagLevel* Root(CTarnwickDoc& doc, const char* table)
    {
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    // A refused save fails the test here, yet the row is still returned; null means that no row
    // could be inserted at all.
    CTagItem* Add(CTarnwickDoc& doc, CTagLevel* parent, int type, const std::string& name)
    {
        CTagItem* row = doc.InsertNewItem(parent, type);
        EXPECT_NE(row, nullptr);
        if (row == nullptr)
            return nullptr;
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        EXPECT_TRUE(doc.SaveItem(row, nullptr, FALSE)) << doc.GetLastErrorText();
        return row;
    }

    // A conversion with a quote in its name, and a device with two data items (names under the
    // address space are identifiers).
    void AddRows(CTarnwickDoc& doc)
    {
        // The quotes in this name are there for the export tests, which check how they are
        // written.
        ASSERT_NE(Add(doc, Root(doc, "ConversionsRoot"), kConversion, "Scale \"A\""), nullptr);
        // Add returns the general item type, but rows can only be put under a level, hence the
        // cast.
        auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "DevA"));
        ASSERT_NE(dev, nullptr);
        Add(doc, dev, kDataItem, "I1");
        Add(doc, dev, kDataItem, "I2");
    }

    // Builds the scripted reply to the compaction dialog. The path in other counts only when the
    // open database is not chosen, and stays empty otherwise.
    static CCompactRepairRequest Answer(bool openDatabase, bool backup, const std::filesystem::path& other = {})
    {
        CCompactRepairRequest answer;
        answer.useOpenDatabase = openDatabase ? TRUE : FALSE;
        answer.otherDatabase = other.string();
        answer.backup = backup ? TRUE : FALSE;
        return answer;
    }

    // Searches all messages gathered so far, so a test has to clear prompts.messages before it
    // asks about a later step.
    bool Shown(const std::string& text) const { return prompts.All().find(text) != std::string::npos; }

    cfgtest::ScriptedPrompts prompts;
    CRecordingViews views;
};

// The expected tables, order and row counts are worked out from the registry and from SQLite, not
// written down as fixed numbers, so the test keeps working when the schema gains tables or default
// rows.
TEST_F(UpkeepTest, CeExportWritesEveryTableAsSQLiteHoldsIt)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    ASSERT_EQ(doc.IsUpkeepCommandEnabled(COPCDocument::kCmdWindowsCEExport), std::optional<bool>(true));

    const auto out = db.Dir() / "export.txt";
    // One file name answers one save dialog. The second export at the end of this test finds the
    // list used up, which plays the Cancel.
    prompts.files = {out.string()};
    CRecordingProgress progress;
    doc.OnWindowsCEExport(&progress);
    ASSERT_EQ(prompts.requests.size(), 1u);
    EXPECT_EQ(prompts.requests[0].initialPath, "config.txt");
    EXPECT_FALSE(prompts.requests[0].open);
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
    EXPECT_TRUE(progress.Closed());
    EXPECT_EQ(progress.Params().kind, 4);

    // Sections in the registry's order, every table but the schema root, each with the rows
    // SQLite holds in ascending ID order.
    std::vector<std::string> expectedTables;
    long total = 0;
    // The root entry and entries with a link are left out of both the expected sections and the
    // row total. The total then has to match the progress range, which means one step per exported
    // row.
    for (CDataAccessBase* table : doc.Connection().GetTables().m_tables)
        if (table->m_kind != kTableKindRoot && table->GetLink() == nullptr) {
            expectedTables.push_back(table->m_tableName);
            total += std::stol(QueryText(db.Path(), "SELECT count(*) FROM [" + table->GetEffectiveTableName() + "]"));
        }
    EXPECT_EQ(progress.Params().range, total);
    EXPECT_EQ(progress.Position(), total);
    const std::vector<std::string> lines = Lines(ReadFile(out));
    std::vector<std::string> tables;
    // At the top of each round i stands on a "#" line with the table name. The line after it holds
    // the column names, and the rows follow up to the next "#".
    for (std::size_t i = 0; i < lines.size();) {
        ASSERT_EQ(lines[i][0], '#') << "line " << i << ": " << lines[i];
        const std::string table = lines[i].substr(1);
        tables.push_back(table);
        ASSERT_LT(i + 1, lines.size());
        EXPECT_EQ(lines[i + 1].rfind("\"ID\",", 0), 0u) << lines[i + 1];
        i += 2;
        std::string ids;
        // ID is the first column and is written without quotes, so the text before the first comma
        // is the row's ID. No row can be taken for a heading, since a row starts with a number.
        for (; i < lines.size() && lines[i][0] != '#'; ++i)
            ids += (ids.empty() ? "" : ",") + lines[i].substr(0, lines[i].find(','));
        // The heading is in upper case, which works in the query because SQLite ignores case in
        // table names. For an empty table group_concat gives NULL; coalesce turns that into the
        // empty string that ids has in this case.
        const std::string stored = QueryText(
            db.Path(), "SELECT coalesce(group_concat(ID, ','), '') FROM (SELECT ID FROM [" + table + "] ORDER BY ID)");
        EXPECT_EQ(ids, stored) << table;
    }
    std::vector<std::string> upper;
    for (std::string name : expectedTables) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char can hold.
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        upper.push_back(name);
    }
    // Compares the order as well as the names, so a section out of place fails just like a missing
    // one.
    EXPECT_EQ(tables, upper);
    // A quote inside a text is doubled inside the surrounding quotes.
    EXPECT_NE(ReadFile(out).find(",\"Scale \"\"A\"\"\","), std::string::npos);
    // The progress text names the row with its table and only the file name of the target, without
    // its folder.
    EXPECT_NE(std::find(progress.texts.begin(), progress.texts.end(), "From: 'I1 (DataItems1)'\nTo: 'export.txt'"),
              progress.texts.end());

    // Cancel in the save dialog writes nothing.
    std::filesystem::remove(out);
    doc.OnWindowsCEExport(&progress);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
}

TEST_F(UpkeepTest, CeExportCancelDeletesTheFileAndAFileErrorIsShown)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    const auto out = db.Dir() / "export.txt";
    prompts.files = {out.string()};
    CRecordingProgress progress;
    // AddRows alone stores four rows, so a cancel at step 2 comes in the middle of the export. The
    // file already begun has to go, and the user's own cancel is not reported as an error.
    progress.cancelAtStep = 2;
    doc.OnWindowsCEExport(&progress);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(progress.Closed());
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();

    // A file that cannot be created: 50317 with the system's text.
    prompts.files = {(db.Dir() / "missing" / "export.txt").string()};
    CRecordingProgress second;
    doc.OnWindowsCEExport(&second);
    ASSERT_EQ(prompts.messages.size(), 1u);
    // The folder "missing" does not exist, so creating the file fails and the system's reason
    // stands on the second line of the message.
    EXPECT_EQ(prompts.messages[0], "Can't export data:\nNo such file or directory");

    // Without a database there is nothing to export.
    doc.CloseDatabase();
    EXPECT_EQ(doc.IsUpkeepCommandEnabled(COPCDocument::kCmdWindowsCEExport), std::optional<bool>(false));
    EXPECT_EQ(doc.IsUpkeepCommandEnabled(COPCDocument::kCmdConnectionProperties), std::optional<bool>(false));
    // Compaction stays enabled without an open database, because it can also work on another file.
    EXPECT_EQ(doc.IsUpkeepCommandEnabled(COPCDocument::kCmdCompactRepair), std::optional<bool>(true));
    // No value means that the number is not one of these commands, which is different from a known
    // command that is disabled.
    EXPECT_EQ(doc.IsUpkeepCommandEnabled(40048), std::nullopt);
    prompts.requests.clear();
    doc.OnWindowsCEExport(&second);
    // The missing database is noticed before the save dialog, so the user is not asked for a file
    // name in vain.
    EXPECT_TRUE(prompts.requests.empty());
}

// The command is called directly while no database is open, where it must show nothing, and then
// through OnUpkeepCommand, which has to pass the number on to the same code.
TEST_F(UpkeepTest, ConnectionPropertiesListTheDataSourceAndNeverThePassword)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    doc.OnConnectionProperties();
    EXPECT_TRUE(prompts.shownProperties.empty());
    Open(doc, db.Path());
    doc.OnUpkeepCommand(COPCDocument::kCmdConnectionProperties);
    ASSERT_EQ(prompts.shownProperties.size(), 1u);
    const auto& shown = prompts.shownProperties[0];
    EXPECT_EQ(shown.fileName, db.Path().string());
    EXPECT_EQ(shown.providerText, GetProviderDescription(*doc.Connection().GetDataSource()));
    EXPECT_FALSE(shown.providerText.empty());
    std::vector<CString> names;
    for (const auto& [name, value] : shown.rows) {
        names.push_back(name);
        if (name == "Data Source") {
            EXPECT_EQ(value, db.Path().string());
        }
        if (name == "User ID") {
            EXPECT_EQ(value, "Admin");
        }
    }
    // The loop checks values only for rows that are there; this comparison makes sure that exactly
    // these four rows exist, in this order.
    EXPECT_EQ(names, (std::vector<CString>{"Data Source", "Mode", "Password", "User ID"}));
}

TEST_F(UpkeepTest, CompactsTheOpenDatabaseWithABackupAndGoesOnEditing)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    std::string rows;
    for (int i = 0; i < 400; ++i)
        rows += "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (" + std::to_string(5000 + i) + ", 1, 'C" +
                std::to_string(i) + "', 1);";
    // Adding 400 devices and deleting them leaves free pages in the file, so the compaction has
    // something to remove. The IDs start at 5000 to stay clear of the existing rows.
    ExecSql(db.Path(), rows + "DELETE FROM Devices WHERE ID >= 5000;");
    // Taken after the deletion, as the list that both the compacted file and the backup must still
    // give.
    const std::string devices = QueryText(db.Path(), "SELECT group_concat(Name, '|') FROM Devices");

    prompts.compactAnswers = {Answer(true, true)};
    views.Clear();
    doc.OnUpkeepCommand(COPCDocument::kCmdCompactRepair);
    ASSERT_EQ(prompts.compactAsked.size(), 1u);
    EXPECT_TRUE(prompts.compactAsked[0].offerOpenDatabase);
    EXPECT_EQ(prompts.compactAsked[0].openDatabase, db.Path().string());
    ASSERT_FALSE(prompts.messages.empty());
    // rfind with position 0 checks only that the message starts with this text; whatever follows
    // it is left open.
    EXPECT_EQ(prompts.messages.back().rfind("Database '" + db.Path().string() + "' has been successfuly compacted", 0),
              0u)
        << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, '|') FROM Devices"), devices);
    auto backup = db.Path();
    backup.replace_extension(".~db");
    // The backup lies beside the database with its extension replaced. Querying it shows that it
    // is a usable database and not just a file of that name.
    EXPECT_EQ(QueryText(backup, "SELECT group_concat(Name, '|') FROM Devices"), devices);
    // Only files that start with the database's own base name may remain, so a temporary file left
    // under another name would show up.
    for (const std::string& file : Files(db.Dir().Path()))
        EXPECT_TRUE(file.rfind("config.", 0) == 0) << file;
    // The document is attached again: its tree is read anew and the main window told so.
    ASSERT_TRUE(doc.IsConnected());
    ASSERT_NE(doc.GetRootLevel(), nullptr);
    EXPECT_EQ(doc.GetPathName(), db.Path().string());
    EXPECT_TRUE(std::any_of(views.events.begin(), views.events.end(),
                            [](const auto& e) { return e.message == "UpdateMainFrame"; }));
    // The answer is remembered in the options: mode 0 after choosing the open database, 1 after
    // choosing another file, as the next test shows.
    EXPECT_EQ(GetSettingsOptions().CompactingMode, 0);
    EXPECT_EQ(GetSettingsOptions().CompactOriginalDB, 1);
    // Root is looked up again because the tree was rebuilt and earlier item pointers are no longer
    // valid. The new row has to reach the file at the old path, which it would not if the document
    // still wrote to the replaced one.
    Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "After");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices WHERE Name = 'After'"), "1");
}

TEST_F(UpkeepTest, CompactsAnotherFileWithoutABackupAndLeavesTheOpenOneAlone)
{
    zrl::test::ConfigurationDatabase db;
    zrl::test::ConfigurationDatabase other;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    prompts.compactAnswers = {Answer(false, false, other.Path())};
    views.Clear();
    doc.OnCompactRepair();
    EXPECT_NE(prompts.All().find("Database '" + other.Path().string() + "' has been successfuly compacted"),
              std::string::npos)
        << prompts.All();
    auto backup = other.Path();
    backup.replace_extension(".~db");
    EXPECT_FALSE(std::filesystem::exists(backup));
    // No event at all means that the open document was neither detached nor read again while the
    // other file was worked on.
    EXPECT_TRUE(views.events.empty());
    EXPECT_EQ(GetSettingsOptions().CompactingMode, 1);
    EXPECT_EQ(GetSettingsOptions().CompactDatabase, other.Path().string());
    Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Still");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices WHERE Name = 'Still'"), "1");

    // Without a database the dialog offers only another file.
    doc.CloseDatabase();
    prompts.compactAsked.clear();
    // No answer is left, so the dialog ends as cancelled; the test only looks at what it offered.
    doc.OnCompactRepair();
    ASSERT_EQ(prompts.compactAsked.size(), 1u);
    EXPECT_FALSE(prompts.compactAsked[0].offerOpenDatabase);
}

TEST_F(UpkeepTest, FailedCompactionsLeaveTheFileAsItWas)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    const std::string devices = QueryText(db.Path(), "SELECT group_concat(Name, '|') FROM Devices");

    // The backup cannot be written (a folder holds its name): nothing is compacted.
    auto backup = db.Path();
    backup.replace_extension(".~db");
    // Makes the backup's name a folder that is not empty, so no file can be written there and a
    // simple remove would not clear it away.
    std::filesystem::create_directories(backup / "in-the-way");
    prompts.compactAnswers = {Answer(true, true)};
    doc.OnCompactRepair();
    EXPECT_TRUE(Shown("Can't create backup copy of database '" + db.Path().string() + "'. Details:")) << prompts.All();
    EXPECT_FALSE(Shown("successfuly")) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, '|') FROM Devices"), devices);
    for (const std::string& file : Files(db.Dir().Path()))
        EXPECT_EQ(file.find(".tmp"), std::string::npos) << file;
    EXPECT_TRUE(doc.IsConnected());
    ASSERT_NE(doc.GetRootLevel(), nullptr);

    // No temporary file can be named beside a file whose name leaves room for SQLite's own
    // "-wal" but not for the temporary suffix.
    const auto longName = db.Dir() / (std::string(247, 'n') + ".mdb");
    // The name has 247 + 4 = 251 characters. With "-wal" it reaches 255, the usual limit for one
    // file name, so SQLite can open the file but a longer suffix no longer fits.
    std::filesystem::copy_file(db.Path(), longName);
    const std::string longBytes = ReadFile(longName);
    prompts.messages.clear();
    prompts.compactAnswers = {Answer(false, false, longName)};
    doc.OnCompactRepair();
    EXPECT_TRUE(Shown("Can't compact database '" + longName.string() + "':\nCan't get temporary file name."))
        << prompts.All();
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole binary files.
    EXPECT_TRUE(ReadFile(longName) == longBytes);

    // A file that is no database.
    const auto junk = db.Dir() / "junk.mdb";
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the compaction looks at it.
    std::ofstream(junk) << "not a database";
    prompts.messages.clear();
    prompts.compactAnswers = {Answer(false, false, junk)};
    doc.OnCompactRepair();
    EXPECT_TRUE(Shown("Can't compact database '" + junk.string() + "'")) << prompts.All();
    EXPECT_EQ(ReadFile(junk), "not a database");

    // Cancel in the dialog changes nothing, the options included.
    GetSettingsOptions().CompactDatabase = "unchanged";
    prompts.messages.clear();
    doc.OnCompactRepair();
    EXPECT_TRUE(prompts.messages.empty());
    // The earlier runs in this test stored a path here. The marker set before the call shows that
    // a cancelled dialog writes nothing over it.
    EXPECT_EQ(GetSettingsOptions().CompactDatabase, "unchanged");
}

TEST_F(UpkeepTest, ExecuteSqlReportsItsOwnFailures)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db.Path());
    AddRows(doc);
    DBROWCOUNT affected = 0;
    EXPECT_TRUE(doc.ExecuteSQL("UPDATE DataItems1 SET Name = Name || '_x'", &affected, 2003));
    // SQLite counts the changed rows itself, so the reported number is checked against the table
    // and not against a constant. The device may bring data items of its own, so below only the
    // two from AddRows are taken as the least.
    EXPECT_EQ(std::to_string(affected), QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name LIKE '%_x'"));
    EXPECT_GE(affected, 2);
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();

    EXPECT_FALSE(doc.ExecuteSQL("DELETE FROM NoSuchTable", nullptr, 2003));
    ASSERT_EQ(prompts.messages.size(), 1u);
    EXPECT_NE(prompts.messages[0].find("Can't initialize new database"), std::string::npos) << prompts.All();
    // The box gives the general text, while the reason with the table's name is in the last error
    // text. A failed statement leaves the connection open.
    EXPECT_NE(doc.GetLastErrorText().find("NoSuchTable"), std::string::npos) << doc.GetLastErrorText();
    EXPECT_TRUE(doc.IsConnected());
}

// A new database is made from a template file. The device planted in the template must not get
// into the new file, and must still be in the template afterwards.
TEST_F(UpkeepTest, ANewDatabaseStartsWithoutDevices)
{
    // A template beside the program that holds a device.
    zrl::test::ConfigurationDatabase templateDb;
    ExecSql(templateDb.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (7, 1, 'Old', 1)");
    std::filesystem::copy_file(templateDb.Path(), templateDb.Dir() / "tarnwick.src");
    // The template is looked for in the program's folder, so the program path is pointed at the
    // scratch folder. The setting is global, which is why the last line of the test resets it.
    SetProgramPathForTesting(templateDb.Dir() / "tarnwick");
    CTarnwickDoc doc;
    const auto created = templateDb.Dir() / "new.mdb";
    prompts.files = {created.string()};
    ASSERT_TRUE(doc.SafeCreateNew()) << prompts.All();
    EXPECT_EQ(QueryText(created, "SELECT count(*) FROM Devices"), "0");
    EXPECT_EQ(QueryText(templateDb.Dir() / "tarnwick.src", "SELECT count(*) FROM Devices"), "1");
    SetProgramPathForTesting({});
}

// On a database server the compaction is not available and touches nothing; the export works
// the same.
TEST_F(UpkeepTest, OnADatabaseServerCompactionIsRefusedBeforeAnythingIsTouched)
{
    zrl::test::PostgresServer server;
    if (!server.Available())
        GTEST_SKIP() << server.SkipReason();
    server.CreateDatabase("config");
    // The same connection keys serve the setup session and the link file, so both reach the same
    // database.
    const std::string keys =
        "host=127.0.0.1;port=" + std::to_string(server.Port()) + ";dbname=config;user=" + server.User();
    {
        // The block closes the setup connection before the document opens its own. The schema has
        // to be in place by then, because the server starts with an empty database.
        CDataSource ds;
        ASSERT_EQ(
            ds.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" + keys),
            S_OK)
            << ds.GetErrorInfo().Text();
        CSession session;
        ASSERT_EQ(session.Open(ds), S_OK);
        ASSERT_EQ(session.ExecuteScript(zrl::test::ReadSchemaScript()), S_OK) << session.GetErrorInfo().Text();
    }
    zrl::test::DatabaseScratchDir dir;
    const auto link = dir / "config.udl";
    std::ofstream(link) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider="
                        << zrl::db::kPostgresProviderName << ";" << keys << "\r\n";
    CTarnwickDoc doc;
    Open(doc, link);
    AddRows(doc);
    // Kept to compare after the command: the same pointer shows that the tree was not closed and
    // read again.
    CTagLevel* root = doc.GetRootLevel();

    // Asks for the open database with a backup, the choice that would touch most. The refusal has
    // to come before the document is detached and before a backup file is made.
    prompts.compactAnswers = {Answer(true, true)};
    views.Clear();
    doc.OnCompactRepair();
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.All();
    const CString provider = GetProviderDescription(*doc.Connection().GetDataSource());
    EXPECT_EQ(prompts.messages[0], "Can't compact configuration database. Details:\nOLEDB Provider '" + provider +
                                       "' doesn't support compaction capability.");
    EXPECT_TRUE(doc.IsConnected());
    EXPECT_EQ(doc.GetRootLevel(), root);
    EXPECT_TRUE(views.events.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.~db"));

    prompts.messages.clear();
    prompts.files = {(dir / "export.txt").string()};
    // Called without a progress object here, which the export has to allow.
    doc.OnWindowsCEExport();
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
    EXPECT_NE(ReadFile(dir / "export.txt").find(",\"Scale \"\"A\"\"\","), std::string::npos);
}

} // namespace
