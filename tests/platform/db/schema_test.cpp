// The configuration schema: the template database that the build makes with the sqlite3 tool, and
// fixture databases built from the same script.
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

namespace {

using zrl::test::ConfigurationDatabase;
using zrl::test::DatabaseScratchDir;

// Each test that uses the template opens it in read mode, so the build's own output stays as it
// was made.
const std::filesystem::path kTemplate = std::filesystem::path(ZRL_BINARY_DIR) / "bin" / "tarnwick.src";

// Turns a list of literals into strings, so that expected lists compare directly with the vectors
// the provider fills.
std::vector<std::string> Names(std::initializer_list<const char*> names)
{
    return std::vector<std::string>(names.begin(), names.end());
}

// The five root tables share this list. At four columns they are also the shortest tables with a
// ParentID, a fact TemplateRows relies on when it picks out the others.
const std::vector<std::string> kRootColumns = Names({"ID", "ParentID", "Name", "Sequence"});
const std::vector<std::string> kFolderColumns =
    Names({"ID", "ParentID", "Name", "Sequence", "Simulate", "LoopType", "LoopNumber", "NoConfig"});
// There are 38 names, and their order is part of the check. ColumnRules picks columns of
// DataItems1 by index from 0, for example 6 for SimulationSignal and 11 for ManualValue.
const std::vector<std::string> kDataItemColumns = Names({"ID",
                                                         "ParentID",
                                                         "Name",
                                                         "Sequence",
                                                         "Monitor",
                                                         "Simulate",
                                                         "SimulationSignal",
                                                         "Vector",
                                                         "VectorLowerBound",
                                                         "VectorNumElements",
                                                         "SimulationType",
                                                         "ManualValue",
                                                         "UseConversion",
                                                         "Conversion",
                                                         "EUUnits",
                                                         "Description",
                                                         "CloseLabel",
                                                         "OpenLabel",
                                                         "DefDisplay",
                                                         "FgColor",
                                                         "BkColor",
                                                         "Blink",
                                                         "BMPFile",
                                                         "SoundFile",
                                                         "HTMLFile",
                                                         "AVIFile",
                                                         "LocationType",
                                                         "StartingAddress",
                                                         "BitField",
                                                         "BitNumber",
                                                         "BitCount",
                                                         "ModbusType",
                                                         "DataLength",
                                                         "GenerateAlarms",
                                                         "MessagePrefix",
                                                         "DigitalAlarmDefinition",
                                                         "LimitAlarmDefinition",
                                                         "NoConfig"});

// Builds the 39 names in table order: 16 written out, 21 diagnostic codes and two swap flags. The
// record in the device parameter test binds by these positions, where 37 is DiagnosticCode20 and
// 38 is WordSwap.
std::vector<std::string> DeviceParameterColumns()
{
    auto names =
        Names({"ID", "ParentID", "Name", "Sequence", "ReadCoilStatus_MaxCoils", "ReadInputStatus_MaxInputs",
               "ReadHoldingRegisters_MaxRegisters", "ReadInputRegisters_MaxRegisters", "Program484_Supported",
               "Poll484_Supported", "ProgramGeneral_Supported", "PollGeneral_Supported", "ForceMultipleCoils_MaxCoils",
               "LoadMultipleRegisters_MaxRegisters", "Program_BufferSize", "ExtendedMemorySize"});
    // Runs from 00 to 20 inclusive, always with two digits. Each name has 16 characters and so
    // fits the buffer with its terminator.
    for (int k = 0; k <= 20; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "DiagnosticCode%02d", k);
        names.push_back(name);
    }
    names.push_back("WordSwap");
    names.push_back("SwapBits");
    return names;
}

// Every table of the configuration with its columns in the order the readers bind them.
const std::map<std::string, std::vector<std::string>>& ExpectedTables()
{
    // Built on the first call and then shared. As a map it yields the tables sorted by name, so no
    // test may take its order for the order of creation.
    static const std::map<std::string, std::vector<std::string>> tables = {
        {"AddressSpaceRoot", kRootColumns},
        {"ConversionsRoot", kRootColumns},
        {"DeviceParametersRoot", kRootColumns},
        {"SimulationSignalsRoot", kRootColumns},
        {"AlarmDefinitionsRoot", kRootColumns},
        {"Devices",
         Names({"ID", "ParentID", "Name", "Sequence", "Simulate", "IPAddress", "TCPPort", "Address", "Type",
                "Parameters", "ReadTimeout", "WriteTimeout", "TimeoutsToSuspend", "SuspendPeriodBeforeRead",
                "SuspendPeriod", "MaxMergeBits", "MaxMergeWords", "EventLoggingPort", "EventLoggingEnabled"})},
        {"Folders1", kFolderColumns},
        {"Folders2", kFolderColumns},
        {"Folders3", kFolderColumns},
        {"InspectionStatisticsFolders", Names({"ID", "ParentID", "Name", "NoConfig", "Sequence"})},
        {"DataItems1", kDataItemColumns},
        {"DataItems2", kDataItemColumns},
        {"DataItems3", kDataItemColumns},
        {"DataItems4", kDataItemColumns},
        {"InspectionStatisticsDataItems", Names({"ID",
                                                 "ParentID",
                                                 "Name",
                                                 "Sequence",
                                                 "Monitor",
                                                 "EUUnits",
                                                 "Description",
                                                 "CloseLabel",
                                                 "OpenLabel",
                                                 "DefDisplay",
                                                 "FgColor",
                                                 "BkColor",
                                                 "Blink",
                                                 "BMPFile",
                                                 "SoundFile",
                                                 "HTMLFile",
                                                 "AVIFile",
                                                 "GenerateAlarms",
                                                 "MessagePrefix",
                                                 "DigitalAlarmDefinition",
                                                 "LimitAlarmDefinition",
                                                 "NoConfig",
                                                 "InspectFlag"})},
        {"Conversions", Names({"ID", "ParentID", "Name", "Sequence", "Type", "LowEU", "HighEU", "LowIR", "HighIR",
                               "Clamping", "LowClamp", "HighClamp"})},
        {"DeviceParameters", DeviceParameterColumns()},
        {"SimulationSignals", Names({"ID", "ParentID", "Name", "Sequence", "Type", "Position", "Amplitude", "Period",
                                     "Phase", "Ratio", "NumSteps"})},
        {"LimitAlarmDefinitions", Names({"ID",
                                         "ParentID",
                                         "Name",
                                         "Sequence",
                                         "UpdateRate",
                                         "ReturnToNormalEnable",
                                         "ReturnToNormalMessageBody",
                                         "DeadBand",
                                         "LoLoEnable",
                                         "LoLoValue",
                                         "LoLoMessageBody",
                                         "LoLoSeverity",
                                         "LoLoAckRequired",
                                         "LoEnable",
                                         "LoValue",
                                         "LoMessageBody",
                                         "LoSeverity",
                                         "LoAckRequired",
                                         "HiEnable",
                                         "HiValue",
                                         "HiMessageBody",
                                         "HiSeverity",
                                         "HiAckRequired",
                                         "HiHiEnable",
                                         "HiHiValue",
                                         "HiHiMessageBody",
                                         "HiHiSeverity",
                                         "HiHiAckRequired"})},
        {"DigitalAlarmDefinitions",
         Names({"ID", "ParentID", "Name", "Sequence", "UpdateRate", "ReturnToNormalEnable", "ReturnToNormalMessageBody",
                "Enable", "AlarmValue", "MessageBody", "Severity", "AckRequired"})},
        {"IDSequences", Names({"SeqName", "ID"})},
        {"TableIDs", Names({"ID", "TableName"})},
        {"DeletedObjects", Names({"Sequence", "DeletedAt", "TableID", "ObjectID"})},
        {"DBVersions", Names({"DatabaseID", "MajorVerNumber", "MinorVerNumber", "Description", "InfoOnly"})},
    };
    return tables;
}

// A session on a database file; fails the test when it cannot be opened.
struct Connection
{
    // The checks are EXPECT, since ASSERT cannot return from a constructor. After a failure the
    // test goes on, and the calls that follow report errors of their own.
    explicit Connection(const std::filesystem::path& file, LONG mode = DB_MODE_SHARE_DENY_NONE)
    {
        EXPECT_EQ(ds.Open(zrl::db::kProviderName, file, mode), S_OK) << ds.GetErrorInfo().Text();
        EXPECT_EQ(session.Open(ds), S_OK) << session.GetErrorInfo().Text();
    }

    // Gives the first column of the first row and ignores any further rows. A query without rows
    // fails the test, so a NULL result normally means a stored NULL.
    CDBValue Scalar(const std::string& sql, const CParameters* p = nullptr)
    {
        CCommand cmd;
        EXPECT_EQ(cmd.Open(session, sql, p), S_OK) << sql << ": " << cmd.GetErrorInfo().Text();
        EXPECT_EQ(cmd.MoveNext(), S_OK) << sql;
        return cmd.GetValue(1);
    }

    // Returns the result unchecked, so that a test can expect a refusal as well as a success.
    // Without values an empty parameter list is passed, which fits SQL without markers.
    HRESULT Exec(const std::string& sql, std::initializer_list<CDBValue> values = {})
    {
        CParameters p(values);
        const HRESULT hr = session.Execute(sql, &p);
        return hr;
    }

    // Gives the first column of every row as text, so that a result compares with a list from
    // Names. An integer 4 becomes "4"; a value that is neither text nor integer becomes "NULL".
    std::vector<std::string> Column(const std::string& sql)
    {
        std::vector<std::string> values;
        CCommand cmd;
        HRESULT hr = cmd.Open(session, sql);
        EXPECT_EQ(hr, S_OK) << sql << ": " << cmd.GetErrorInfo().Text();
        // The end of the rowset is a success code too, so the loop compares with S_OK itself;
        // SUCCEEDED alone would never stop it.
        while (SUCCEEDED(hr) && (hr = cmd.MoveNext()) == S_OK) {
            const CDBValue v = cmd.GetValue(1);
            values.push_back(v.IsText() ? v.AsText() : v.IsInteger() ? std::to_string(v.AsInteger()) : "NULL");
        }
        return values;
    }

    // Declared before the session, so that the session is destroyed first and never outlives its
    // source.
    CDataSource ds;
    CSession session;
};

TEST(SchemaTest, TemplateHoldsEveryTableWithItsColumnsInOrder)
{
    // Checked first, so that a build which did not make the template is reported as that and not
    // as a list of missing columns.
    ASSERT_TRUE(std::filesystem::exists(kTemplate)) << kTemplate;
    Connection db(kTemplate, DB_MODE_READ);
    for (const auto& [table, expected] : ExpectedTables()) {
        std::vector<CColumnInfo> columns;
        // A missing table also gives S_OK, with no columns. It is the comparison of names below
        // that catches it.
        ASSERT_EQ(db.session.GetColumns(table, columns), S_OK);
        std::vector<std::string> names;
        for (const CColumnInfo& c : columns)
            names.push_back(c.columnName);
        EXPECT_EQ(names, expected) << table;
    }
    std::vector<std::string> procedures;
    ASSERT_EQ(db.session.GetProcedureNames(procedures), S_OK);
    // The whole list is compared, so a second procedure in the script would need to be added here.
    EXPECT_EQ(procedures, Names({"procClearDeletedObjects"}));

    // Reading the template leaves nothing beside it.
    EXPECT_FALSE(std::filesystem::exists(kTemplate.string() + "-wal"));
}

TEST(SchemaTest, TemplateAndFixtureComeFromTheSameScript)
{
    ConfigurationDatabase fixture;
    Connection a(kTemplate, DB_MODE_READ);
    Connection b(fixture.Path());
    // The schema is compared as the text SQLite keeps for it, so even a change of spacing shows.
    // Indexes that SQLite makes by itself have a NULL there, and ifnull keeps the whole line from
    // becoming NULL. Sorting by name makes the order of creation irrelevant.
    const std::string sql = "SELECT type || ' ' || name || ': ' || ifnull(sql, '') FROM sqlite_master ORDER BY name";
    EXPECT_EQ(a.Column(sql), b.Column(sql));
}

TEST(SchemaTest, TemplateRows)
{
    Connection db(kTemplate, DB_MODE_READ);
    CCommand cmd;
    // The four values and the end of the rowset together say that the template carries exactly one
    // version row.
    ASSERT_EQ(cmd.Open(db.session, "SELECT DatabaseID, MajorVerNumber, MinorVerNumber, InfoOnly FROM DBVersions"),
              S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Text("ZAVARA"));
    EXPECT_EQ(cmd.GetValue(2), CDBValue::Integer(1));
    EXPECT_EQ(cmd.GetValue(3), CDBValue::Integer(1));
    EXPECT_EQ(cmd.GetValue(4), CDBValue::Integer(0));
    EXPECT_EQ(cmd.MoveNext(), DB_S_ENDOFROWSET);
    // The declaration is compared letter by letter, so any edit to this table in the script has to
    // be repeated here.
    EXPECT_EQ(db.Scalar("SELECT sql FROM sqlite_master WHERE name = 'DBVersions'"),
              CDBValue::Text("CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, "
                             "MinorVerNumber INT NOT NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, "
                             "CONSTRAINT PrimaryKey PRIMARY KEY (DatabaseID, MajorVerNumber, MinorVerNumber))"));

    // Each root table has a single row, the parent under which its top-level objects are placed.
    // The rows the later tests insert name such parents, 1 for devices, 2 for conversions and 3
    // for device parameters.
    for (const char* root : {"AddressSpaceRoot", "ConversionsRoot", "DeviceParametersRoot", "SimulationSignalsRoot",
                             "AlarmDefinitionsRoot"})
        EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM ") + root), CDBValue::Integer(1)) << root;
    EXPECT_EQ(db.Scalar("SELECT Name FROM AddressSpaceRoot"), CDBValue::Text("%RESOURCE_ID%=40508"));

    // Every table with a Sequence series has its number, read by position as the server does.
    const std::vector<std::string> tables = db.Column("SELECT TableName FROM [TableIDs] ORDER BY ID");
    // The condition below picks 15 tables from the expected ones. With the count equal and each of
    // them found, TableIDs lists these and no others.
    EXPECT_EQ(tables.size(), 15u);
    // The size is tested before the second name is looked at, and more than four columns also
    // rules out the root tables.
    for (const auto& [table, columns] : ExpectedTables())
        if (columns.size() > 4 && columns[1] == "ParentID" && table.find("Root") == std::string::npos) {
            EXPECT_NE(std::find(tables.begin(), tables.end(), table), tables.end()) << table;
        }

    EXPECT_TRUE(db.Column("PRAGMA foreign_key_check").empty());
    EXPECT_EQ(db.Column("PRAGMA integrity_check"), Names({"ok"}));
}

TEST(SchemaTest, ColumnRules)
{
    Connection db(kTemplate, DB_MODE_READ);
    for (const auto& [table, expected] : ExpectedTables()) {
        std::vector<CColumnInfo> columns;
        ASSERT_EQ(db.session.GetColumns(table, columns), S_OK);
        for (const CColumnInfo& c : columns) {
            // These columns are exempt from the rule: an ID, the Sequence of DeletedObjects and
            // the key of DBVersions may be required without a default. Any other required column
            // needs one, so that an INSERT may leave it out, as InfoOnly does with its default of
            // 0.
            const bool key = c.columnName == "ID" || (c.columnName == "Sequence" && table == "DeletedObjects") ||
                             (table == "DBVersions" && c.columnName != "InfoOnly" && c.columnName != "Description");
            if (!c.isNullable && !key) {
                EXPECT_TRUE(c.hasDefault) << table << "." << c.columnName;
            }
        }
        // Every child table can find its rows by parent.
        if (expected.size() > 1 && expected[1] == "ParentID") {
            // Only an index that starts with ParentID helps to find rows by parent, hence seqno =
            // 0, the first column of the index. The check covers the root tables as well, since
            // they have the column too.
            EXPECT_FALSE(db.Column("SELECT il.name FROM pragma_index_list('" + table +
                                   "') AS il JOIN pragma_index_info(il.name) AS ii WHERE ii.seqno = 0 AND ii.name = "
                                   "'ParentID'")
                             .empty())
                << table;
        }
    }
    // Types as the readers bind them.
    std::vector<CColumnInfo> columns;
    // Indexes count from 0 here: 2 is Name, 4 is Monitor, 6 is SimulationSignal and 11 is
    // ManualValue. SimulationSignal must allow NULL, because that is how "no reference" is stored.
    ASSERT_EQ(db.session.GetColumns("DataItems1", columns), S_OK);
    EXPECT_EQ(columns[2].type, DBTYPE_WSTR);
    EXPECT_EQ(columns[2].maxLength, 50u);
    EXPECT_EQ(columns[4].type, DBTYPE_BOOL);
    EXPECT_EQ(columns[6].type, DBTYPE_I4);
    EXPECT_TRUE(columns[6].isNullable);
    EXPECT_EQ(columns[11].maxLength, 255u);
    ASSERT_EQ(db.session.GetColumns("InspectionStatisticsFolders", columns), S_OK);
    // Index 3 is NoConfig. In this table it stands before Sequence, unlike in the other folder
    // tables.
    EXPECT_EQ(columns[3].type, DBTYPE_I2);
    ASSERT_EQ(db.session.GetColumns("Conversions", columns), S_OK);
    EXPECT_EQ(columns[5].type, DBTYPE_R8);
    ASSERT_EQ(db.session.GetColumns("DeletedObjects", columns), S_OK);
    EXPECT_EQ(columns[1].type, DBTYPE_DATE);
}

// Rows written the way the configurator writes them, on a database built from the script.
class SchemaRowsTest : public ::testing::Test
{
protected:
    // Each row goes in after the rows it refers to, since references are enforced on insert. All
    // of them use the ID 100, each in its own table, and the tests use 101 and up for what they
    // add.
    void SetUp() override
    {
        ASSERT_EQ(m_db.Exec("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (?, 1, ?, 1)",
                            {CDBValue::Integer(100), CDBValue::Text("Dev1")}),
                  S_OK)
            << m_db.session.GetErrorInfo().Text();
        ASSERT_EQ(m_db.Exec("INSERT INTO Folders1 (ID, ParentID, Name) VALUES (100, 100, 'F1')"), S_OK);
        ASSERT_EQ(m_db.Exec("INSERT INTO Conversions (ID, ParentID, Name) VALUES (100, 2, 'Lin')"), S_OK);
        // The item points to conversion 100 and gives 0 for its simulation signal. The two make
        // the cases of a real reference and of none.
        ASSERT_EQ(m_db.Exec("INSERT INTO DataItems2 (ID, ParentID, Name, Conversion, SimulationSignal) "
                            "VALUES (100, 100, 'Temp', 100, 0)"),
                  S_OK)
            << m_db.session.GetErrorInfo().Text();
    }

    // Must stay ahead of m_db, which opens the path of this fixture when it is constructed and is
    // closed before the database goes away.
    ConfigurationDatabase m_fixture;
    Connection m_db{m_fixture.Path()};
};

TEST_F(SchemaRowsTest, ReferencesAndCascades)
{
    // 0 means "no reference" and is stored as NULL; a reference to a missing row is refused.
    EXPECT_TRUE(m_db.Scalar("SELECT SimulationSignal FROM DataItems2").IsNull());
    // The same rule has to hold for an UPDATE. The column carries its table name and brackets,
    // which the provider must accept in SET.
    EXPECT_EQ(m_db.Exec("UPDATE DataItems2 SET DataItems2.[LimitAlarmDefinition] = 0"), S_OK);
    EXPECT_TRUE(m_db.Scalar("SELECT LimitAlarmDefinition FROM DataItems2").IsNull());
    // No conversion has the ID 999. The refused update leaves 100 in place, which the check after
    // the DELETE relies on.
    EXPECT_EQ(m_db.Exec("UPDATE DataItems2 SET Conversion = 999"), DB_E_INTEGRITYVIOLATION);
    EXPECT_EQ(m_db.Exec("INSERT INTO Folders1 (ID, ParentID, Name) VALUES (101, 555, 'orphan')"),
              DB_E_INTEGRITYVIOLATION);

    // A referenced row cannot be deleted; the reference stays.
    EXPECT_EQ(m_db.Exec("DELETE FROM Conversions WHERE ( ID = 100 ) "), DB_E_INTEGRITYVIOLATION);
    // Shows that the refusal did not clear the reference, as a rule that sets it to NULL would
    // have done.
    EXPECT_EQ(m_db.Scalar("SELECT Conversion FROM DataItems2"), CDBValue::Integer(100));

    // Deleting a row deletes the rows below it.
    DBROWCOUNT rows = 0;
    // The count covers the device alone. The folder and the data item go with it but are not added
    // to the 1, so callers cannot use it to learn how much was deleted.
    ASSERT_EQ(m_db.session.Execute("DELETE FROM Devices WHERE ( ID = 100 ) ", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM Folders1"), CDBValue::Integer(0));
    EXPECT_EQ(m_db.Scalar("SELECT COUNT(*) FROM DataItems2"), CDBValue::Integer(0));
    EXPECT_TRUE(m_db.Column("PRAGMA foreign_key_check").empty());
}

TEST_F(SchemaRowsTest, NamesAndTexts)
{
    // Names are unique among siblings without regard to case, and free under another parent.
    EXPECT_EQ(m_db.Exec("INSERT INTO Folders1 (ID, ParentID, Name) VALUES (101, 100, 'f1')"), DB_E_INTEGRITYVIOLATION);
    ASSERT_EQ(m_db.Exec("INSERT INTO Devices (ID, ParentID, Name) VALUES (101, 1, 'Dev2')"), S_OK);
    EXPECT_EQ(m_db.Exec("INSERT INTO Folders1 (ID, ParentID, Name) VALUES (101, 101, 'F1')"), S_OK);
    CParameters name{CDBValue::Text("dev1")};
    // A comparison with = ignores case as well, so dev1 finds Dev1.
    EXPECT_EQ(m_db.Scalar("SELECT ID FROM Devices WHERE Name = ?", &name), CDBValue::Integer(100));

    // A text of n characters fits TEXT(n), one more does not; characters, not bytes, count.
    const std::string fifty(50, 'n');
    EXPECT_EQ(m_db.Exec("UPDATE Devices SET Name = ? WHERE ID = 101", {CDBValue::Text(fifty)}), S_OK);
    // With 51 characters the name is refused like any broken constraint, not silently cut to 50.
    EXPECT_EQ(m_db.Exec("UPDATE Devices SET Name = ? WHERE ID = 101", {CDBValue::Text(fifty + "n")}),
              DB_E_INTEGRITYVIOLATION);
    // Fifty characters of two bytes each, 100 bytes in all. A limit counted in bytes would refuse
    // this name.
    std::string wide;
    for (int i = 0; i < 50; ++i)
        wide += "\xC3\xA9";
    EXPECT_EQ(m_db.Exec("UPDATE Devices SET Name = ? WHERE ID = 101", {CDBValue::Text(wide)}), S_OK);

    // A required column written as NULL is refused; left out it takes its default.
    EXPECT_EQ(m_db.Exec("UPDATE Devices SET TCPPort = NULL WHERE ID = 101"), DB_E_INTEGRITYVIOLATION);
    // Device 101 was inserted without a port, so it got 502, and the refused update has not
    // changed that.
    EXPECT_EQ(m_db.Scalar("SELECT TCPPort FROM Devices WHERE ID = 101"), CDBValue::Integer(502));
}

TEST_F(SchemaRowsTest, DeviceParametersTakeDefaultsForColumnsTheConfiguratorDoesNotWrite)
{
    // Twelve of the 39 columns are given, and the other 27 must come from defaults. True and False
    // are written as bare words, as SQL text and not as parameters.
    ASSERT_EQ(
        m_db.Exec("INSERT INTO DeviceParameters ([ID], [ParentID], [Name], [Sequence], [ReadCoilStatus_MaxCoils], "
                  "[ReadInputStatus_MaxInputs], [ReadHoldingRegisters_MaxRegisters], "
                  "[ReadInputRegisters_MaxRegisters], [ForceMultipleCoils_MaxCoils], "
                  "[LoadMultipleRegisters_MaxRegisters], [WordSwap], [SwapBits]) "
                  "VALUES (100, 3, ?, 1, 10, 20, 30, 40, 50, 60, True, False) ",
                  {CDBValue::Text("Params")}),
        S_OK)
        << m_db.session.GetErrorInfo().Text();
    ASSERT_EQ(m_db.Exec("UPDATE Devices SET Devices.[Parameters] = 100, Devices.[Type] = 0 WHERE Devices.[ID] = 100"),
              S_OK);

    // The server reads all 39 columns by position.
    struct Row
    {
        LONG id;
        LONG limits[4];
        VARIANT_BOOL program484;
        LONG forceCoils;
        VARIANT_BOOL diagnostic20;
        VARIANT_BOOL wordSwap;
        VARIANT_BOOL swapBits;
    } row{};
    CAccessor accessor(&row);
    accessor.Column(1, DBTYPE_I4, offsetof(Row, id));
    // Columns 5 to 8 go into the four elements one after the other: k = 3 binds column 8 at three
    // LONGs past the start of the array, where 40 is expected.
    for (int k = 0; k < 4; ++k)
        accessor.Column(5 + k, DBTYPE_I4, offsetof(Row, limits) + sizeof(LONG) * k);
    accessor.Column(9, DBTYPE_BOOL, offsetof(Row, program484))
        .Column(13, DBTYPE_I4, offsetof(Row, forceCoils))
        .Column(37, DBTYPE_BOOL, offsetof(Row, diagnostic20))
        .Column(38, DBTYPE_BOOL, offsetof(Row, wordSwap))
        .Column(39, DBTYPE_BOOL, offsetof(Row, swapBits));
    CCommand cmd;
    ASSERT_EQ(cmd.Open(m_db.session, "SELECT * FROM [DeviceParameters]"), S_OK);
    ASSERT_EQ(cmd.Bind(accessor), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(row.id, 100);
    EXPECT_EQ(row.limits[0], 10);
    EXPECT_EQ(row.limits[3], 40);
    // This column and the last diagnostic code were left out of the INSERT, so their FALSE comes
    // from the default. The record was zeroed, which is FALSE too, so the values of 100, 50 and
    // TRUE around them are what show that the row was read.
    EXPECT_EQ(row.program484, VARIANT_FALSE);
    EXPECT_EQ(row.forceCoils, 50);
    EXPECT_EQ(row.diagnostic20, VARIANT_FALSE);
    EXPECT_EQ(row.wordSwap, VARIANT_TRUE);
    EXPECT_EQ(row.swapBits, VARIANT_FALSE);
    // The word True was stored as -1, the same value a bound VARIANT_TRUE gives, so comparisons
    // with either form find the row.
    EXPECT_EQ(m_db.Scalar("SELECT WordSwap FROM DeviceParameters"), CDBValue::Integer(-1));
}

TEST_F(SchemaRowsTest, DeletedRowsAndSequences)
{
    // The configurator's bookkeeping: a table number, then deletion records by position.
    ASSERT_EQ(m_db.Exec("DELETE FROM TableIDs WHERE TableName = 'Folders1'"), S_OK);
    ASSERT_EQ(m_db.Exec("INSERT INTO TableIDs (TableName) VALUES ('Folders1')"), S_OK);
    // Gives the number generated by the last insert on this session, so nothing else may be
    // inserted in between.
    const CDBValue tableId = m_db.Scalar("SELECT @@IDENTITY");
    // The 15 table numbers of the template are followed by 16; the gap left by the deleted row is
    // not filled.
    EXPECT_EQ(tableId, CDBValue::Integer(16));

    // Used to write and to read. DeletedAt is bound as a double, which is how an OLE Automation
    // date is held: days, with the time of day as the fraction.
    struct Deleted
    {
        LONG sequence;
        DBSTATUS sequenceStatus;
        double deletedAt;
        DBSTATUS deletedAtStatus;
        LONG tableId;
        LONG objectId;
    } record{0, DBSTATUS_S_IGNORE, 0, DBSTATUS_S_IGNORE, static_cast<LONG>(tableId.AsInteger()), 100};
    CAccessor accessor(&record);
    accessor.ColumnWithStatus(1, DBTYPE_I4, offsetof(Deleted, sequence), offsetof(Deleted, sequenceStatus))
        .ColumnWithStatus(2, DBTYPE_R8, offsetof(Deleted, deletedAt), offsetof(Deleted, deletedAtStatus))
        .Column(3, DBTYPE_I4, offsetof(Deleted, tableId))
        .Column(4, DBTYPE_I4, offsetof(Deleted, objectId));
    // An old record first, from before the last three days.
    ASSERT_EQ(m_db.Exec("INSERT INTO DeletedObjects (DeletedAt, TableID, ObjectID) "
                        "VALUES (julianday('now', 'localtime') - 2415018.5 - 3, ?, 7)",
                        {tableId}),
              S_OK);
    // Three deletions follow with Sequence 2, 3 and 4 for the objects 100, 101 and 102.
    for (LONG id = 100; id < 103; ++id) {
        record.objectId = id;
        ASSERT_EQ(m_db.session.InsertRow("DeletedObjects", accessor.Bindings(), accessor.Count(), &record), S_OK)
            << m_db.session.GetErrorInfo().Text();
    }

    // The server's query, read by position.
    CCommand cmd;
    // LIKE is given a plain number without wildcards, so it acts as an equality on the table
    // number. The range 2 to 3 leaves out the old row and the newest one, and the objects 100 and
    // 101 remain.
    ASSERT_EQ(cmd.Open(m_db.session, "SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID] LIKE " +
                                         std::to_string(tableId.AsInteger()) +
                                         " AND [DeletedObjects].[Sequence] BETWEEN 2 AND 3 ORDER BY "
                                         "[DeletedObjects].[Sequence]"),
              S_OK);
    // A second record is used for reading, because a fetch writes the statuses. The first must
    // keep its IGNORE for the insert near the end of the test.
    Deleted row{};
    CAccessor reader(&row);
    reader.ColumnWithStatus(1, DBTYPE_I4, offsetof(Deleted, sequence), offsetof(Deleted, sequenceStatus))
        .ColumnWithStatus(2, DBTYPE_R8, offsetof(Deleted, deletedAt), offsetof(Deleted, deletedAtStatus))
        .Column(3, DBTYPE_I4, offsetof(Deleted, tableId))
        .Column(4, DBTYPE_I4, offsetof(Deleted, objectId));
    ASSERT_EQ(cmd.Bind(reader), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(row.sequence, 2);
    EXPECT_EQ(row.objectId, 100);
    EXPECT_GT(row.deletedAt, 40000.0); // an OLE Automation date of this century
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(row.objectId, 101);
    EXPECT_EQ(cmd.MoveNext(), DB_S_ENDOFROWSET);

    // The stored procedure forgets what is older than the days given.
    ASSERT_EQ(m_db.Exec("EXECUTE procClearDeletedObjects 1"), S_OK) << m_db.session.GetErrorInfo().Text();
    EXPECT_EQ(m_db.Column("SELECT ObjectID FROM DeletedObjects ORDER BY Sequence"), Names({"100", "101", "102"}));
    // With everything old, the newest record stays, so that Sequence never goes back.
    ASSERT_EQ(m_db.Exec("UPDATE DeletedObjects SET DeletedAt = DeletedAt - 10"), S_OK);
    ASSERT_EQ(m_db.Exec("EXEC procClearDeletedObjects ?", {CDBValue::Integer(1)}), S_OK);
    EXPECT_EQ(m_db.Column("SELECT Sequence FROM DeletedObjects"), Names({"4"}));
    // The record is unchanged since the loop, so object 102 is entered once more. Its number is 5
    // because row 4 was kept; with an empty table the numbering could have started again, and a
    // reader waiting for numbers above 4 would miss it.
    ASSERT_EQ(m_db.session.InsertRow("DeletedObjects", accessor.Bindings(), accessor.Count(), &record), S_OK);
    EXPECT_EQ(m_db.Scalar("SELECT MAX(Sequence) FROM DeletedObjects"), CDBValue::Integer(5));

    // The sequences as the configurator keeps them and the server reads them.
    ASSERT_EQ(m_db.Exec("INSERT INTO IDSequences ( ID, SeqName ) \t\t\t\t\t\t\t VALUES ( 101, ? ) ",
                        {CDBValue::Text("Devices")}),
              S_OK);
    ASSERT_EQ(m_db.Exec("INSERT INTO IDSequences (ID, SeqName) VALUES (6, ?)", {CDBValue::Text("$Devices")}), S_OK);
    DBROWCOUNT rows = 0;
    CParameters seq{CDBValue::Text("devices")};
    // The name is given in lower case and still finds Devices. Exactly one row changes, so
    // $Devices is a separate series and not a match.
    ASSERT_EQ(
        m_db.session.Execute("UPDATE IDSequences SET ID = ID + 10 \t\t\t\t\t\t\t WHERE SeqName = ? ", &seq, &rows),
        S_OK);
    EXPECT_EQ(rows, 1);
    // In LIKE the dollar sign stands for itself and % for any rest, so only the names that begin
    // with $ are found. Column returns the first column, which is SeqName.
    EXPECT_EQ(m_db.Column("SELECT * FROM [IDSequences] WHERE [IDSequences].[SeqName] LIKE '$%'"), Names({"$Devices"}));
    // Accepts DELETE * and a pattern in parentheses in one statement. The series without the
    // dollar sign must survive.
    EXPECT_EQ(m_db.Exec("DELETE * FROM [IDSequences] WHERE [SeqName] LIKE ('$%')"), S_OK);
    EXPECT_EQ(m_db.Column("SELECT SeqName FROM IDSequences"), Names({"Devices"}));
}

// Runs a command and gives its standard output.
std::string RunCommand(const std::string& command)
{
    // The pointer closes the pipe with pclose on every way out. When popen fails it holds null,
    // pclose is not called and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    // A line longer than 511 characters arrives in several pieces, which are joined again as they
    // are appended.
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    return out;
}

TEST_F(SchemaRowsTest, AnIndependentReaderSeesWhatWeWrote)
{
    // The shell prints where it finds the program, or nothing. Nothing means that the test is
    // skipped, not failed.
    if (RunCommand("command -v python3").empty())
        GTEST_SKIP() << "python3 is not installed";
    // Chosen to be awkward for another reader: a character outside ASCII, double quotes inside the
    // text and a boolean, all passed as parameters.
    ASSERT_EQ(m_db.Exec("UPDATE Devices SET Devices.[Name] = ?, Devices.[Simulate] = ?, Devices.[IPAddress] = ? "
                        "WHERE Devices.[ID] = 100",
                        {CDBValue::Text("Caf\xC3\xA9 \"1\""), CDBValue::Bool(true), CDBValue::Text("10.0.0.7")}),
              S_OK);
    // Both are closed before the other process starts, so that the committed rows are in the
    // database file and no connection of ours is left on it.
    m_db.session.Close();
    m_db.ds.Close();
    // The script goes to the shell between double quotes, so it may contain only single quotes
    // itself, and neither a dollar sign nor a backslash that reaches the shell. The path is passed
    // between single quotes.
    const std::string script = "import sqlite3, sys\n"
                               "c = sqlite3.connect(sys.argv[1])\n"
                               "cur = c.execute('SELECT * FROM Devices')\n"
                               "print(','.join(d[0] for d in cur.description))\n"
                               "print(repr(cur.fetchone()))\n";
    // Error output is merged in, so that a Python failure shows up in the comparison below instead
    // of an empty result.
    const std::string out = RunCommand("python3 -c \"" + script + "\" '" + m_fixture.Path().string() + "' 2>&1");
    // The header line fixes the names and order of all 19 columns. In the row the boolean true
    // reads as -1, the unset Parameters as None, and the columns never written show their
    // defaults, such as 502 for the port. A changed default in the script has to be changed here
    // too.
    EXPECT_EQ(out,
              "ID,ParentID,Name,Sequence,Simulate,IPAddress,TCPPort,Address,Type,Parameters,ReadTimeout,WriteTimeout,"
              "TimeoutsToSuspend,SuspendPeriodBeforeRead,SuspendPeriod,MaxMergeBits,MaxMergeWords,EventLoggingPort,"
              "EventLoggingEnabled\n"
              "(100, 1, 'Caf\xC3\xA9 \"1\"', 1, -1, '10.0.0.7', 502, 1, 1, None, 1000, 1000, 3, 0, 10000, 0, 0, 2000, "
              "0)\n");
}

} // namespace
