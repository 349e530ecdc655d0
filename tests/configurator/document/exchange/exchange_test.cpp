// The exchange files on databases filled through the document as the program fills them: what the
// CSV and XML exports write comes back unchanged, bad records are listed and the good ones kept,
// and the CE file carries what the database stores. The column captions are the program's own.
#include "configurator/document/CsvExchange.h"
#include "configurator/document/widgets/CsvDialogs.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "configurator/sensor/ui/SensorFrame.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

// The main window's texts (the column captions among them) come with its code.
bool (*volatile g_programTexts)(CTarnwickDoc&, CTagItem*, bool) = &cfgsensor::CMainFrame::IsProtected;

// Qt's font set-up keeps a fontconfig pattern for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    // The pattern matches leaks whose call stack passes through that library; other leaks are
    // still reported.
    return "leak:libfontconfig.so\n";
}

namespace {

using cfgtest::ExecSql;
using cfgtest::QueryText;

// Row types as InsertNewItem and COPCCsvFile take them. One type can cover several tables: a
// folder or data item is stored in a different table depending on how deep it lies.
constexpr int kConversion = 40503;
constexpr int kDeviceParameters = 207;
constexpr int kSignal = 40504;
constexpr int kLimitAlarm = 40501;
constexpr int kDigitalAlarm = 40500;
constexpr int kDevice = 201;
constexpr int kFolder = 40502;
constexpr int kDataItem = 203;
// In the order an import must take them: what is referred to first.
constexpr int kCsvTypes[] = {kConversion,   kDeviceParameters, kSignal, kLimitAlarm,
                             kDigitalAlarm, kDevice,           kFolder, kDataItem};

// Creates the application on the first call and returns the same one afterwards. A test that
// builds dialogs has to call it first, since Qt widgets cannot exist without a QApplication.
QApplication& App()
{
    // QApplication keeps references to argc and argv for its whole life, so they are static and
    // not locals of the first call.
    static int argc = 1;
    static char name[] = "test_cfgexchange";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Never destroyed: tearing Qt down among the other static objects at exit is not safe.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

// Binary, so that CR LF can be checked byte for byte. A missing file gives an empty string.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every row of the configuration tables as text, without the keys that differ between databases:
// parents and references by the name of the row they name, NULL apart from an empty text.
std::string Dump(const std::filesystem::path& file, const std::set<std::string>& leftOut = {})
{
    // Maps a table to the one its ParentID points into. The map is sorted by table name, so dumps
    // of two databases list their tables in the same order.
    static const std::map<std::string, std::string> kParents = {
        {"Conversions", "ConversionsRoot"},
        {"DeviceParameters", "DeviceParametersRoot"},
        {"SimulationSignals", "SimulationSignalsRoot"},
        {"LimitAlarmDefinitions", "AlarmDefinitionsRoot"},
        {"DigitalAlarmDefinitions", "AlarmDefinitionsRoot"},
        {"Devices", "AddressSpaceRoot"},
        {"Folders1", "Devices"},
        {"Folders2", "Folders1"},
        {"Folders3", "Folders2"},
        {"InspectionStatisticsFolders", "Devices"},
        {"DataItems1", "Devices"},
        {"DataItems2", "Folders1"},
        {"DataItems3", "Folders2"},
        {"DataItems4", "Folders3"},
        {"InspectionStatisticsDataItems", "InspectionStatisticsFolders"}};
    // Columns that hold the ID of a row in another table. A new column of this kind belongs here,
    // or the dump would compare raw IDs, which may differ between two databases with equal
    // content.
    static const std::map<std::string, std::string> kReferences = {
        {"Parameters", "DeviceParameters"},
        {"SimulationSignal", "SimulationSignals"},
        {"Conversion", "Conversions"},
        {"DigitalAlarmDefinition", "DigitalAlarmDefinitions"},
        {"LimitAlarmDefinition", "LimitAlarmDefinitions"}};
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return "<cannot open>";
    // Runs a query and returns one string per row, its columns joined with '|'. A statement that
    // cannot be prepared comes back as a row of error text, so it shows up in the dump instead of
    // looking like an empty table.
    auto rows = [&](const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return std::vector<std::string>{"<error: " + sql + ">"};
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += (i != 0 ? "|" : "") + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    };
    std::string dump;
    for (const auto& [table, parent] : kParents) {
        std::string select;
        for (const std::string& column : rows("SELECT name FROM pragma_table_info('" + table + "')")) {
            // ID and Sequence depend on the order in which rows were made, not on what the user
            // entered. leftOut removes further columns that the export under test does not carry.
            if (column == "ID" || column == "Sequence" || leftOut.count(column) != 0)
                continue;
            // quote() gives NULL for a missing value and '' for an empty text, so the two stay
            // apart in the dump.
            std::string value = "quote(t." + column + ")";
            // The parent's ID is replaced by its name. The references below work alike; one that
            // is NULL matches no row and leaves its place between the bars empty.
            if (column == "ParentID")
                value = "(SELECT quote(Name) FROM " + parent + " WHERE ID = t.ParentID)";
            else if (auto ref = kReferences.find(column); ref != kReferences.end())
                value = "(SELECT quote(Name) FROM " + ref->second + " WHERE ID = t." + column + ")";
            select += (select.empty() ? "" : ", ") + value;
        }
        std::vector<std::string> lines = rows("SELECT " + select + " FROM " + table + " t");
        // The rows come in the order of the database, which may differ after an import, so they
        // are sorted before being compared.
        std::sort(lines.begin(), lines.end());
        for (const std::string& line : lines)
            dump += table + ": " + line + "\n";
    }
    sqlite3_close_v2(db);
    return dump;
}

// A document that refuses names with a '-', as the concrete rules refuse many.
class StrictNamesDoc : public CTarnwickDoc
{
public:
    BOOL IsValidItemName(CTagItem* row) override
    {
        // The document's own rules are asked first and the '-' is an extra refusal: "A-1" fails
        // here while "A_1" passes. Tests use this to make an import fail on a name they choose.
        return CTarnwickDoc::IsValidItemName(row) && GetItemName(row).find('-') == std::string::npos;
    }
};

// The document is a local of the test body, while the views and prompts it is given are members
// here. They therefore outlive the document that points to them.
class ExchangeTest : public ::testing::Test
{
protected:
    // The database has to be open before the views are attached. The one recording object serves
    // as both view and frame, and questions from the document go to answers.
    void Open(CTarnwickDoc& doc, const zrl::test::ConfigurationDatabase& db)
    {
        ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
        doc.AddView(&views);
        doc.SetFrame(&views);
        doc.SetPrompts(&answers);
    }

    // Gives nullptr when no root level has that table. Add accepts this and reports it as a
    // failure under the name of the row.
    CTagLevel* Root(CTarnwickDoc& doc, const char* table)
    {
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    // A row made as the forms make one: inserted, its values set, saved.
    CTagItem* Add(CTarnwickDoc& doc, CTagLevel* parent, int type, const std::string& name,
                  const std::vector<std::pair<const char*, COleVariant>>& values = {})
    {
        // A missing parent and a refused insert both end in a null row, which is reported and
        // returned. A failed save is reported too, but the row is still returned, so callers check
        // for null only.
        CTagItem* row = parent != nullptr ? doc.InsertNewItem(parent, type) : nullptr;
        EXPECT_NE(row, nullptr) << name;
        if (row == nullptr)
            return nullptr;
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        for (const auto& [column, value] : values)
            EXPECT_TRUE(doc.SetItemValueByName(row, column, value)) << name << "." << column;
        EXPECT_TRUE(doc.SaveItem(row, nullptr, FALSE)) << name << ": " << doc.GetLastErrorText();
        return row;
    }

    static COleVariant Text(std::string_view text) { return COleVariant(text); }

    // Every kind of row, with references between them, texts that need quoting, empty texts beside
    // texts never given, negative and fractional numbers.
    void Fill(CTarnwickDoc& doc)
    {
        // Referenced rows are made first, because Temp, Level and Dev1 store the IDs that
        // GetItemID returns for them. The negative and fractional numbers show whether sign and
        // decimals survive the text formats.
        CTagItem* scale = Add(doc, Root(doc, "ConversionsRoot"), kConversion, "Scale",
                              {{"LowEU", COleVariant(-10.5)},
                               {"HighEU", COleVariant(1234.25)},
                               {"Clamping", COleVariant::Bool(true)},
                               {"HighClamp", COleVariant(-1.0)}});
        Add(doc, Root(doc, "ConversionsRoot"), kConversion, "Raw");
        CTagItem* params = Add(doc, Root(doc, "DeviceParametersRoot"), kDeviceParameters, "Params1",
                               {{"ReadCoilStatus_MaxCoils", COleVariant(LONG{100})}});
        CTagItem* sine =
            Add(doc, Root(doc, "SimulationSignalsRoot"), kSignal, "Sine", {{"Amplitude", COleVariant(2.5)}});
        // These texts hold quotes, commas, semicolons, angle brackets and a two-byte UTF-8
        // character, so both CSV quoting and XML escaping have something to get wrong.
        CTagItem* limits = Add(doc, Root(doc, "AlarmDefinitionsRoot"), kLimitAlarm, "Limits",
                               {{"HiEnable", COleVariant::Bool(true)},
                                {"HiMessageBody", Text("High; \"hot\"")},
                                {"ReturnToNormalMessageBody", Text("Back, <ok>")},
                                {"LoMessageBody", Text("Too \"low\", <check> \xC2\xB5")}});
        CTagItem* door =
            Add(doc, Root(doc, "AlarmDefinitionsRoot"), kDigitalAlarm, "Door",
                {{"MessageBody", Text("Door open; close it")}, {"ReturnToNormalMessageBody", Text("Closed")}});
        // A device can hold children, so its row is also a CTagLevel. The cast gives the parent
        // that the folders and data items below need.
        auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev1",
                                                 {{"IPAddress", Text("10.0.0.7")},
                                                  {"TCPPort", COleVariant(LONG{1502})},
                                                  {"Parameters", COleVariant(doc.GetItemID(params))}}));
        Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev2");
        ASSERT_NE(dev, nullptr);
        // Nesting chooses the table: Line1 goes to Folders1 and Cell to Folders2. The items
        // directly under Dev1 are in DataItems1, Flow is in DataItems2 and Count in DataItems3.
        auto* line = dynamic_cast<CTagLevel*>(Add(doc, dev, kFolder, "Line1", {{"LoopNumber", COleVariant(LONG{3})}}));
        ASSERT_NE(line, nullptr);
        auto* cell = dynamic_cast<CTagLevel*>(Add(doc, line, kFolder, "Cell"));
        ASSERT_NE(cell, nullptr);
        // EUUnits is set to an empty text here and not set at all for Level. That pair lets the
        // tests tell '' from NULL after an import.
        Add(doc, dev, kDataItem, "Temp",
            {{"Description", Text("about, \"Temp\" \xC2\xB5")},
             {"EUUnits", Text("")},
             {"UseConversion", COleVariant::Bool(true)},
             {"Conversion", COleVariant(doc.GetItemID(scale))},
             {"GenerateAlarms", COleVariant::Bool(true)},
             {"LimitAlarmDefinition", COleVariant(doc.GetItemID(limits))},
             {"StartingAddress", COleVariant(LONG{40})},
             {"SimulationType", COleVariant(LONG{1})},
             {"ManualValue", Text("3.5")}});
        Add(doc, dev, kDataItem, "Level",
            {{"Description", Text("")},
             {"Simulate", COleVariant::Bool(true)},
             {"SimulationSignal", COleVariant(doc.GetItemID(sine))},
             {"DigitalAlarmDefinition", COleVariant(doc.GetItemID(door))}});
        Add(doc, line, kDataItem, "Flow",
            {{"StartingAddress", COleVariant(LONG{7})}, {"BkColor", COleVariant(LONG{255})}});
        Add(doc, cell, kDataItem, "Count", {{"MessagePrefix", Text("Cell: ")}});
    }

    cfgtest::ScriptedPrompts prompts;
    CRecordingViews views;
    CRecordingPrompts answers;
};

TEST_F(ExchangeTest, CsvExportsImportIntoAnEmptyDatabaseUnchanged)
{
    zrl::test::ConfigurationDatabase source;
    // A second file name keeps the target apart from the source, which stays available for the
    // comparison at the end.
    zrl::test::ConfigurationDatabase target("target.mdb");
    std::vector<std::string> files;
    {
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(doc);
        for (int type : kCsvTypes) {
            // One file per row type, in the order of kCsvTypes, so that the same index later finds
            // both the type and its file.
            files.push_back((source.Dir() / ("t" + std::to_string(type) + ".csv")).string());
            COPCCsvFile csv(type, doc);
            EXPECT_GT(csv.Export(files.back()), 0) << type << prompts.All();
        }
    }
    // The last type exported is kDataItem, so this is the data item file.
    const std::string items = ReadFile(files.back());
    const std::string header = items.substr(0, items.find('\n') + 1);
    // The captions the user sees, and only those; every line ends with CR LF.
    EXPECT_EQ(header.rfind("\"Item Location\",\"Name\",", 0), 0u) << header;
    EXPECT_EQ(header.find("SimulationType"), std::string::npos) << header;
    // Two quotes in a row would be a header field with an empty caption.
    EXPECT_EQ(header.find("\"\""), std::string::npos) << header;
    // Counts the line feeds and checks the character before them. None of the texts in Fill has a
    // line break, so a line feed here ends a line and lines - 1 is the number of records, which is
    // used again below.
    long lines = 0;
    for (std::size_t at = items.find('\n'); at != std::string::npos; at = items.find('\n', at + 1), ++lines)
        EXPECT_EQ(items[at - 1], '\r') << "line " << lines + 1;
    EXPECT_GT(lines, 5);

    CTarnwickDoc doc;
    Open(doc, target);
    CsvExchangeOptions options;
    options.updateExistingItems = true;
    // The order matters: a device names its parameters and a data item its conversion, so those
    // rows must be in the target before the file that refers to them is read.
    for (std::size_t i = 0; i < files.size(); ++i) {
        COPCCsvFile csv(kCsvTypes[i], doc, options);
        // Import returns true when the file was worked through, even if single records failed. The
        // outcomes are therefore checked one by one, with 1 standing for a failed record.
        ASSERT_TRUE(csv.Import(files[i])) << csv.LastError() << prompts.All();
        for (const CCSVInfo& info : csv.Results())
            EXPECT_NE(info.outcome, 1) << kCsvTypes[i] << " " << info.name << ": " << info.error;
    }
    // The files carry what the user sees; a column without a caption keeps its default.
    const std::string expected = Dump(source.Path(), {"SimulationType"});
    // Two dumps that both hold the same error text would be equal as well. Finding a known row
    // first shows that the dump has real content.
    EXPECT_NE(expected.find("'Limits'|1.0|0|'Back, <ok>'|"), std::string::npos) << expected;
    EXPECT_EQ(Dump(target.Path(), {"SimulationType"}), expected);
    // quote() turns the empty units into '' and the manual value into '3.5'; joined without a
    // separator they read '''3.5'.
    EXPECT_EQ(
        QueryText(target.Path(), "SELECT quote(EUUnits) || quote(ManualValue) FROM DataItems1 WHERE Name = 'Temp'"),
        "'''3.5'");
    EXPECT_EQ(QueryText(target.Path(), "SELECT quote(EUUnits) FROM DataItems1 WHERE Name = 'Level'"), "NULL");

    // A file written before captionless columns were left out still imports.
    std::string older = items;
    // The insertion point lies two characters before the end of the header, just ahead of its CR
    // LF. The records stay as they were and are now one field short, which counts as no value for
    // the added column.
    older.insert(header.size() - 2, ",\"SimulationType\"");
    std::ofstream(target.Dir() / "older.csv", std::ios::binary) << older;
    COPCCsvFile again(kDataItem, doc, options);
    ASSERT_TRUE(again.Import((target.Dir() / "older.csv").string())) << again.LastError();
    EXPECT_EQ(again.CountResults().errors, 0) << (again.Results().empty() ? "" : again.Results().front().error);
    // The rows exist already, so a second import updates them and inserts none: the count equals
    // the lines without the header.
    EXPECT_EQ(again.CountResults().updated, lines - 1);
}

TEST_F(ExchangeTest, CsvBadRecordsAreListedByLineAndTheGoodOnesKept)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    const auto file = db.Dir() / "devices.csv";
    const auto invalid = db.Dir() / "invalid.csv";
    // One good record and four that fail in different ways: a field too many, text in a number
    // column, a required number left empty, and a quote that is not closed before the file ends.
    std::ofstream(file, std::ios::binary) << "\"Item Location\",\"Name\",\"TCP Port\"\r\n"
                                             "\"\\\\Address Space\",\"Good1\",1502\r\n"
                                             "\"\\\\Address Space\",\"Extra\",1,2\r\n"
                                             "\"\\\\Address Space\",\"Good2\",\"many\"\r\n"
                                             "\"\\\\Address Space\",\"Good3\",\r\n"
                                             "\"\\\\Address Space\",\"Open,7\r\n";
    CsvExchangeOptions options;
    options.errorFileName = invalid.string();
    COPCCsvFile csv(kDevice, doc, options);
    // Forgets the hints from opening the document, so that the last one checked below comes from
    // the import.
    views.Clear();
    ASSERT_TRUE(csv.Import(file.string())) << csv.LastError();

    struct Expected
    {
        long record;
        long line;
        int outcome;
        const char* name;
        const char* error; // part of the error text
    };
    // Record n stands on line n + 1 because of the header. Good2 and Good3 split properly and fail
    // on a value, so their names are known; the two records with a broken structure are listed
    // without one.
    const Expected expected[] = {
        {1, 2, 2, "Good1", ""},
        {2, 3, 1, "", "Line 3. The record has more fields than the header"},
        {3, 4, 1, "Good2", "Can't convert value from field 'TCP Port'."},
        {4, 5, 1, "Good3", "Value in field 'TCP Port' is required."},
        {5, 6, 1, "", "Line 6. Field 2 has an unbalanced quote"},
    };
    ASSERT_EQ(csv.Results().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const CCSVInfo& info = csv.Results()[i];
        SCOPED_TRACE(info.record);
        EXPECT_EQ(info.record, expected[i].record);
        EXPECT_EQ(info.line, expected[i].line);
        EXPECT_EQ(info.outcome, expected[i].outcome);
        EXPECT_EQ(info.name, expected[i].name);
        EXPECT_EQ(info.location, "\\\\Address Space");
        // Searching for an empty string succeeds in any text, so the row for Good1 makes no demand
        // on its message.
        EXPECT_NE(info.error.find(expected[i].error), std::string::npos) << info.error;
        if (info.outcome == 1) {
            EXPECT_EQ(info.reason, 1);
        }
    }
    const CsvResultCounts counts = csv.CountResults();
    EXPECT_EQ(counts.inserted, 1);
    EXPECT_EQ(counts.errors, 4);
    // A single row shows that the failed records left nothing behind, not even a device with its
    // name and default values.
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name || ':' || TCPPort) FROM Devices"), "Good1:1502");
    // The failed records, as they were given, so that they can be mended and imported again.
    EXPECT_EQ(ReadFile(invalid), "\"Item Location\",\"Name\",\"TCP Port\"\r\n"
                                 "\"\\\\Address Space\",\"Extra\",1,2\r\n"
                                 "\"\\\\Address Space\",\"Good2\",\"many\"\r\n"
                                 "\"\\\\Address Space\",\"Good3\",\r\n"
                                 "\"\\\\Address Space\",\"Open,7\r\n");
    // The views are told to show the tree afresh once the import is over.
    ASSERT_FALSE(views.Hints().empty());
    // Checked on the last hint, because single rows may have sent others during the import.
    EXPECT_EQ(views.Hints().back(), static_cast<int>(UpdateHint::All));
    EXPECT_NE(
        doc.FindChildItem(Root(doc, "AddressSpaceRoot"), doc.Connection().GetTables().FindTable("Devices"), "Good1"),
        nullptr);

    // The results file lists every record with CR LF line ends.
    CCSVSaveImportResults results;
    const auto resultsFile = db.Dir() / "results.csv";
    // Five records come back as saved and the header adds one line, hence six line feeds and six
    // carriage returns. Equal counts fit a file whose line ends are CR LF pairs.
    EXPECT_EQ(results.Save(resultsFile.string(), csv.Results()), 5);
    const std::string saved = ReadFile(resultsFile);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 6);
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\r'), 6);
}

TEST_F(ExchangeTest, CsvNewItemsNeedTheirRequiredFieldsAndKeepEmptyTexts)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev1");
    // Gives the last case an existing row with a known text, to show that a refused update leaves
    // the stored value alone.
    Add(doc, Root(doc, "AlarmDefinitionsRoot"), kLimitAlarm, "Old", {{"LoMessageBody", Text("kept")}});
    struct Case
    {
        const char* what;
        int type;
        std::string text;
        int outcome;
        const char* error;
        const char* query; // the stored row afterwards
        const char* stored;
    };
    const std::string items = "\"Item Location\",\"Name\",\"Starting address\",\"Description\"\r\n";
    const std::string limits = "\"Item Location\",\"Name\",\"Lo message body\"\r\n";
    // A required number can be missing in three ways: an empty field, a quoted empty text, or a
    // record that ends early. They fail alike. A column absent from the header is different: A3 is
    // stored with its default 0 and a NULL description, read back as 0NULL, while A4 with its
    // quoted empty description reads 12''.
    const Case cases[] = {
        {"required number left empty", kDataItem, items + "\"\\\\Address Space\\Dev1\",\"A1\",,\"x\"\r\n", 1,
         "Value in field 'Starting address' is required.", "SELECT count(*) FROM DataItems1 WHERE Name = 'A1'", "0"},
        {"required number given as an empty text", kDataItem,
         items + "\"\\\\Address Space\\Dev1\",\"A5\",\"\",\"x\"\r\n", 1,
         "Value in field 'Starting address' is required.", "SELECT count(*) FROM DataItems1 WHERE Name = 'A5'", "0"},
        {"required number missing at the end", kDataItem, items + "\"\\\\Address Space\\Dev1\",\"A2\"\r\n", 1,
         "Value in field 'Starting address' is required.", "SELECT count(*) FROM DataItems1 WHERE Name = 'A2'", "0"},
        {"name left empty", kDataItem, items + "\"\\\\Address Space\\Dev1\",,5,\"x\"\r\n", 1, "'Name' is required.",
         "SELECT count(*) FROM DataItems1", "0"},
        {"column not in the file keeps its default", kDataItem,
         "\"Item Location\",\"Name\"\r\n\"\\\\Address Space\\Dev1\",\"A3\"\r\n", 2, "",
         "SELECT StartingAddress || quote(Description) FROM DataItems1 WHERE Name = 'A3'", "0NULL"},
        {"empty text and no text", kDataItem, items + "\"\\\\Address Space\\Dev1\",\"A4\",12,\"\"\r\n", 2, "",
         "SELECT StartingAddress || quote(Description) FROM DataItems1 WHERE Name = 'A4'", "12''"},
        {"empty required text on a new row", kLimitAlarm, limits + "\"\\\\Alarm Definitions\",\"New\",\"\"\r\n", 1,
         "' is required.", "SELECT count(*) FROM LimitAlarmDefinitions WHERE Name = 'New'", "0"},
        {"required text left empty on an update", kLimitAlarm, limits + "\"\\\\Alarm Definitions\",\"Old\",\r\n", 1,
         "' is required.", "SELECT LoMessageBody FROM LimitAlarmDefinitions WHERE Name = 'Old'", "kept"},
    };
    // The cases share one database, so their order counts. The case without a name expects no data
    // items at all, which holds only while it runs before A3 and A4 are stored.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = db.Dir() / "in.csv";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        CsvExchangeOptions options;
        options.updateExistingItems = true;
        COPCCsvFile csv(c.type, doc, options);
        ASSERT_TRUE(csv.Import(file.string())) << csv.LastError();
        ASSERT_EQ(csv.Results().size(), 1u);
        // Folds the outcomes other than failure into 2, so a case states whether the record was
        // taken and not how.
        EXPECT_EQ(csv.Results()[0].outcome == 1 ? 1 : 2, c.outcome) << csv.Results()[0].error;
        EXPECT_NE(csv.Results()[0].error.find(c.error), std::string::npos) << csv.Results()[0].error;
        EXPECT_EQ(QueryText(db.Path(), c.query), c.stored);
    }
}

TEST_F(ExchangeTest, CeExportWritesTheStoredValueOfColumnsWithoutADefinition)
{
    zrl::test::ConfigurationDatabase db;
    {
        // This document is gone before the tables are changed by SQL. A second one then opens the
        // file and exports the values set there, not rows still held in memory.
        CTarnwickDoc doc;
        Open(doc, db);
        Fill(doc);
    }
    ExecSql(db.Path(), "UPDATE DataItems1 SET VectorLowerBound = -1 WHERE Name = 'Temp'; "
                       "UPDATE DeviceParameters SET Program484_Supported = -1");
    CTarnwickDoc doc;
    Open(doc, db);
    const auto out = db.Dir() / "ce.txt";
    // The scripted answer to the question for a file name; the export writes to this path.
    prompts.files = {out.string()};
    doc.OnWindowsCEExport(nullptr);
    EXPECT_TRUE(prompts.messages.empty()) << prompts.All();
    const std::string text = ReadFile(out);
    // Finds the line of a row in the CE file and splits it into fields. It looks for the table's
    // heading, then for the quoted name between two commas after it, and walks back to the start
    // of that line. An absent heading or name gives an empty list, which the size checks catch.
    auto record = [&](const std::string& table, const std::string& name) {
        std::size_t at = text.find("#" + table + "\r\n");
        at = at == std::string::npos ? at : text.find(",\"" + name + "\",", at);
        if (at == std::string::npos)
            return std::vector<std::string>{};
        const std::size_t begin = text.rfind('\n', at) + 1;
        std::string line = text.substr(begin, text.find("\r\n", at) - begin);
        std::vector<std::string> fields;
        std::string field;
        while (!line.empty()) {
            CCsvFile::SplitField(field, line, ',', '"');
            fields.push_back(field);
        }
        return fields;
    };
    // Position 9 of both tables has no column definition in the configurator.
    const auto item = record("DATAITEMS1", "Temp");
    // Index 8 is position 9, counted from zero. The ASSERT stops the test before a field that does
    // not exist is read.
    ASSERT_GT(item.size(), 8u);
    EXPECT_EQ(item[8], "-1");
    const auto params = record("DEVICEPARAMETERS", "Params1");
    ASSERT_GT(params.size(), 8u);
    // Both columns were set to -1 in the database, but this one holds a yes or no and is written
    // as 1, while the lower bound of the data item keeps its -1.
    EXPECT_EQ(params[8], "1");
    EXPECT_EQ(params[9], "0");
}

TEST_F(ExchangeTest, XmlExportImportsUnchangedAndEachRowTakesOneSequenceNumber)
{
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    const auto file = source.Dir() / "data.xml";
    {
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(doc);
        // The rows of all types go into one file, so unlike the CSV import the XML import has to
        // resolve references within it.
        ASSERT_EQ(doc.ExportXmlData(file), S_OK);
    }
    CTarnwickDoc doc;
    Open(doc, target);
    doc.OnXmlImport(file);
    // No column is left out here: the XML file carries SimulationType too, which the CSV header
    // omits.
    const std::string expected = Dump(source.Path());
    EXPECT_NE(expected.find("'Temp'"), std::string::npos);
    EXPECT_EQ(Dump(target.Path()), expected);

    // Imported again over itself, each row is written once, whatever pass resolved it.
    const char* tables[] = {"Conversions",
                            "DeviceParameters",
                            "SimulationSignals",
                            "LimitAlarmDefinitions",
                            "DigitalAlarmDefinitions",
                            "Devices",
                            "Folders1",
                            "Folders2",
                            "DataItems1",
                            "DataItems2",
                            "DataItems3"};
    // Reads the last number of the series named '$' plus the table. A series without a row yields
    // 0 through coalesce, so stol has a number to parse.
    auto counter = [&](const std::string& table) {
        return std::stol(
            QueryText(target.Path(), "SELECT coalesce(max(ID), 0) FROM IDSequences WHERE SeqName = '$" + table + "'"));
    };
    std::map<std::string, long> before;
    for (const char* table : tables)
        before[table] = counter(table);
    // With adding switched off, the second import can write only to rows already present, so the
    // row counts stay the same.
    doc.m_xmlAddNewItems = FALSE;
    doc.OnXmlImport(file);
    for (const char* table : tables) {
        SCOPED_TRACE(table);
        const long rows = std::stol(QueryText(target.Path(), std::string("SELECT count(*) FROM ") + table));
        // Writing a row takes one number of its table's series. The two devices must move the
        // counter by exactly 2; a row saved once for its values and again for its references would
        // move it further.
        EXPECT_EQ(counter(table) - before[table], rows);
    }
    EXPECT_EQ(Dump(target.Path()), expected);
}

TEST_F(ExchangeTest, RefusedNamesFailTheirRecordsWithTheDocumentsMessage)
{
    zrl::test::ConfigurationDatabase db;
    StrictNamesDoc doc;
    Open(doc, db);
    const auto csvFile = db.Dir() / "conv.csv";
    std::ofstream(csvFile, std::ios::binary) << "\"Item Location\",\"Name\"\r\n"
                                                "\"\\\\Conversions\",\"A-1\"\r\n"
                                                "\"\\\\Conversions\",\"A_1\"\r\n";
    COPCCsvFile csv(kConversion, doc);
    ASSERT_TRUE(csv.Import(csvFile.string())) << csv.LastError();
    ASSERT_EQ(csv.Results().size(), 2u);
    // The refused name fails its own record, and the next one is still imported.
    EXPECT_EQ(csv.Results()[0].reason, 1);
    EXPECT_NE(csv.Results()[0].error.find("name contain invalid character(s)."), std::string::npos)
        << csv.Results()[0].error;
    EXPECT_EQ(csv.Results()[1].outcome, 2);
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name) FROM Conversions"), "A_1");

    const auto xmlFile = db.Dir() / "conv.xml";
    ASSERT_EQ(doc.ExportXmlData(xmlFile), S_OK);
    // The row's name stands in its text and in its name attribute.
    std::string xml = ReadFile(xmlFile);
    // The search includes the character before the name, so at + 1 skips it and the three letters
    // of A_1 are replaced. The row must be changed in both places, or one of them would still
    // carry the accepted name.
    for (const char* name : {">A_1<", "\"A_1\""}) {
        const std::size_t at = xml.find(name);
        ASSERT_NE(at, std::string::npos) << xml;
        xml.replace(at + 1, 3, "B-1");
    }
    std::ofstream(xmlFile, std::ios::binary | std::ios::trunc) << xml;
    doc.OnXmlImport(xmlFile);
    // B-1 matches no stored row, so it is tried as a new one and refused. The count and the list
    // of problems both show it, and the table still holds A_1 alone.
    EXPECT_EQ(doc.m_xmlCounts.failed, 1) << prompts.All();
    ASSERT_EQ(doc.m_xmlProblems.size(), 1u);
    EXPECT_NE(doc.m_xmlProblems[0].find("name contain invalid character(s)."), std::string::npos)
        << doc.m_xmlProblems[0];
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name) FROM Conversions"), "A_1");
}

TEST_F(ExchangeTest, XmlImportDialogSetsTheOptionsAndFailuresAskWithYesToAll)
{
    // Needed before the first dialog is built below.
    App();
    zrl::test::ConfigurationDatabase db;
    StrictNamesDoc doc;
    Open(doc, db);
    const auto file = db.Dir() / "conv.xml";
    for (const char* name : {"C1", "C2", "C3"})
        Add(doc, Root(doc, "ConversionsRoot"), kConversion, name);
    ASSERT_EQ(doc.ExportXmlData(file), S_OK);
    std::string xml = ReadFile(file);
    // Turns C1 into C-1 in both places where the name stands: two characters are replaced by
    // three. The strict document refuses the '-', so the three rows become failures later on.
    for (const char* name : {"C1", "C2", "C3"})
        for (const std::string& quoted : {">" + std::string(name) + "<", "\"" + std::string(name) + "\""})
            xml.replace(xml.find(quoted) + 1, 2, std::string(1, name[0]) + "-" + name[1]);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << xml;

    // The dialog: an existing file and at least one option; only OK stores the options.
    struct Case
    {
        const char* what;
        std::string path;
        bool addNew, update;
        bool accepted;
        const char* message;
    };
    // The first two cases are refused for one reason each: a path with no file behind it, and both
    // options off. The third leaves adding off, so an accepted dialog has a change to store.
    const Case cases[] = {
        {"no file", (db.Dir() / "none.xml").string(), true, true, false, "not found"},
        {"no option", file.string(), false, false, false, "None of the checkboxes"},
        {"update only", file.string(), false, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both options start as TRUE in each round. The boxes must then open checked, and a
        // refused dialog is recognised by the values still being TRUE.
        doc.m_xmlAddNewItems = TRUE;
        doc.m_xmlUpdateExistingItems = TRUE;
        CXmlOpenFileDlg dialog;
        std::string path;
        bool accepted = false;
        std::string shown;
        const bool ok =
            dialog.DoModalWithOptions(path, doc.m_xmlAddNewItems, doc.m_xmlUpdateExistingItems, [&](QDialog& d) {
                auto& dlg = static_cast<CXmlOpenFileDlg&>(d);
                EXPECT_TRUE(qobject_cast<QAbstractButton*>(dlg.Control(1184))->isChecked());
                EXPECT_TRUE(qobject_cast<QAbstractButton*>(dlg.Control(1173))->isChecked());
                dlg.FileEdit()->setText(QString::fromStdString(c.path));
                qobject_cast<QAbstractButton*>(dlg.Control(1184))->setChecked(c.addNew);
                qobject_cast<QAbstractButton*>(dlg.Control(1173))->setChecked(c.update);
                // Returns false when the input is refused, and the reason is then found in
                // LastMessage.
                accepted = dlg.OnFileNameOK();
                shown = dlg.LastMessage();
                return accepted ? QDialog::Accepted : QDialog::Rejected;
            });
        EXPECT_EQ(ok, c.accepted);
        EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
        EXPECT_EQ(doc.m_xmlAddNewItems != FALSE, c.accepted ? c.addNew : true);
        EXPECT_EQ(doc.m_xmlUpdateExistingItems != FALSE, c.accepted ? c.update : true);
        if (ok) {
            // Checked for an accepted dialog alone; a refused one promises nothing about the path.
            EXPECT_EQ(path, c.path);
        }
    }

    // The command: new rows whose names are refused, each failure asks 50311 until Yes to All.
    CRecordingPrompts yesToAll;
    // One answer is enough, since Yes to All settles the later failures as well.
    yesToAll.answers = {IDYESTOALL};
    doc.m_xmlAddNewItems = TRUE;
    doc.m_xmlUpdateExistingItems = TRUE;
    // Drops the messages of the steps before, because the count at the end must cover this import
    // alone.
    prompts.messages.clear();
    const bool ran = RunXmlImportCommand(
        doc, nullptr,
        [&](QDialog& d) {
            auto& dlg = static_cast<CXmlOpenFileDlg&>(d);
            dlg.FileEdit()->setText(QString::fromStdString(file.string()));
            return dlg.OnFileNameOK() ? QDialog::Accepted : QDialog::Rejected;
        },
        nullptr, &yesToAll);
    EXPECT_TRUE(ran);
    // Three rows fail but a single question is asked.
    ASSERT_EQ(yesToAll.shown.size(), 1u);
    EXPECT_EQ(yesToAll.shown[0].caption, "Import XML File");
    EXPECT_EQ(yesToAll.shown[0].text, "An error occured. Do you want to proceed import ?");
    // Rows skipped without a question still count as failed: C-1, C-2 and C-3 make three.
    EXPECT_EQ(doc.m_xmlCounts.failed, 3);
    // The first failure was shown before the question; the later ones were not.
    EXPECT_EQ(std::count_if(prompts.messages.begin(), prompts.messages.end(),
                            [](const std::string& m) { return m.find("invalid character") != std::string::npos; }),
              1);
}

} // namespace
