// The document on real configuration databases built from the schema script: editing with its
// hints, unique sibling names, deletes with their subtrees, and the XML exchange between two
// databases compared by the sqlite3 tool.
#include "configurator/data/Options.h"
#include "configurator/document/CsvExchange.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "platform/service/version.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using cfgtest::QueryText;

// These three record types steer the whole file: InsertNewItem takes one to choose what kind of
// row to make, COPCCsvFile one to choose which records to exchange, and ValueToDisplay one to know
// whose column it converts.
constexpr int kDevice = 201;
constexpr int kDataItem = 203;
constexpr int kConversion = 40503;

// Runs the command through the shell and returns what it wrote to its standard output. The exit
// status is not looked at, so a command that prints nothing and a pipe that cannot be opened both
// give an empty string. The tests use that to ask whether a tool exists: "command -v sqlite3"
// prints a path only when it is found.
std::string RunCommand(const std::string& command)
{
    // The deleter is pclose, so the pipe is closed and the child waited for on each way out. For a
    // null pointer unique_ptr calls no deleter.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return {};
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr)
        out += buffer;
    return out;
}

// Answers each yes-to-all question at once with the value in answer, so no command under test
// waits for a user, and counts the questions in asked.
class YesToAllScript : public IPrompts
{
public:
    int YesToAll(const std::string&, const std::string&) override
    {
        ++asked;
        return answer;
    }
    int asked = 0;
    int answer = IDYES;
};

// The helpers and members are public because Fill, a free function, calls Add and Root through a
// reference to the fixture. Each test creates its documents as locals, so they are gone before the
// views and prompts they were given.
class DocumentTest : public ::testing::Test
{
public:
    // The views are attached only after the database is open, so what they record starts with the
    // test's own edits. An ASSERT that fails here leaves only this helper; the calling test runs
    // on.
    void Open(CTarnwickDoc& doc, const zrl::test::ConfigurationDatabase& db)
    {
        ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
        doc.AddView(&views);
        doc.SetFrame(&views);
        doc.SetPrompts(&yesToAll);
    }

    // The root level of one of the five trees ("AddressSpaceRoot", "ConversionsRoot", ...).
    CTagLevel* Root(CTarnwickDoc& doc, const char* table)
    {
        // The level is found by the name of its table, not by its place in the tree, so the order
        // of the roots does not matter. An unknown table name gives null.
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    // Inserts a row, names it and saves it. The saved name can differ from the one passed in,
    // because saving makes sibling names unique. The checks are EXPECT because ASSERT needs a
    // function that returns void; a row whose save failed is still returned, with the failure
    // recorded.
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

    // Open does not hand this object to the document, yet the document's messages arrive in it.
    // Tests read them with All() and clear messages between cases, so that a text left by one case
    // cannot satisfy the next.
    cfgtest::ScriptedPrompts prompts;
    CRecordingViews views;
    YesToAllScript yesToAll;
};

// Follows one device through insert, save, rename and delete, and checks after each step both the
// hints sent to the views and the rows in the database.
TEST_F(DocumentTest, InsertSaveRenameAndDeleteWithHintsAndUniqueNames)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagLevel* space = Root(doc, "AddressSpaceRoot");
    ASSERT_NE(space, nullptr);

    views.Clear();
    CTagItem* dev = doc.InsertNewItem(space, kDevice);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(views.Hints(), (std::vector<int>{3, 9}));
    // The object ID identifies a row inside the document and is already set after the insert. The
    // database ID is a separate number, read with GetItemID once the row is saved.
    EXPECT_EQ(views.events[0].objectId, dev->GetObjectId());
    doc.SetItemValueByName(dev, "Name", COleVariant(std::string_view("Dev")));
    doc.SetItemValueByName(dev, "IPAddress", COleVariant(std::string_view("127.0.0.5")));
    // The recording starts again here, so hints caused by setting the two values are not counted
    // with those of the save.
    views.Clear();
    ASSERT_TRUE(doc.SaveItem(dev)) << prompts.All();
    // The write, then the device's default rows in one batch and a full update.
    std::vector<int> hints = views.Hints();
    // This has to stop the test when it fails, since the next checks form iterators three from the
    // start and two from the end of the list.
    ASSERT_GE(hints.size(), 5u);
    EXPECT_EQ(std::vector<int>(hints.begin(), hints.begin() + 3), (std::vector<int>{9, 4, 13}));
    // Hint 13 above opens the batch of default rows and 14 closes it. The number of hints between
    // them is left open, so only the two ends of the list are compared.
    EXPECT_EQ(std::vector<int>(hints.end() - 2, hints.end()), (std::vector<int>{14, 0}));
    const std::string devId = std::to_string(doc.GetItemID(dev));
    EXPECT_EQ(
        QueryText(db.Path(), "SELECT Name || '|' || IPAddress || '|' || ParentID FROM Devices WHERE ID = " + devId),
        "Dev|127.0.0.5|1");

    // Sibling names are made unique without regard to case.
    Add(doc, space, kDevice, "Dev");
    // Worked through: the second "Dev" meets the first and becomes Dev_1. Then "dev" meets Dev,
    // and dev_1 would meet Dev_1 when case is ignored, so it becomes dev_2. The spelling that was
    // typed is kept.
    Add(doc, space, kDevice, "dev");
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, ',') FROM (SELECT Name FROM Devices ORDER BY ID)"),
              "Dev,Dev_1,dev_2");

    // Renaming to a sibling's name gets the suffix too; each write takes a new Sequence number.
    CTagItem* third = Add(doc, space, kDevice, "Other");
    const std::string before = QueryText(db.Path(), "SELECT Sequence FROM Devices WHERE Name = 'Other'");
    doc.SetItemValueByName(third, "Name", COleVariant(std::string_view("DEV_1")));
    ASSERT_TRUE(doc.SaveItem(third, nullptr, FALSE)) << doc.GetLastErrorText();
    // The suffix is added to the whole name and an existing number is not counted up: DEV_1
    // collides with Dev_1 and becomes DEV_1_1, not DEV_2.
    EXPECT_EQ(doc.GetItemName(third), "DEV_1_1");
    EXPECT_GT(std::stoi(QueryText(db.Path(), "SELECT Sequence FROM Devices WHERE Name = 'DEV_1_1'")),
              std::stoi(before));

    // A device with items below it goes with them.
    auto* level = dynamic_cast<CTagLevel*>(dev);
    // Add returns a CTagItem, but a parent must be a CTagLevel. A device is both, so the cast
    // gives the same row in the form that can take children.
    ASSERT_NE(level, nullptr);
    CTagItem* item = Add(doc, level, kDataItem, "Temp");
    ASSERT_NE(item, nullptr);
    // The object ID is taken before the delete because the item goes away with its device.
    // Afterwards only the number may be used, to show that the document no longer finds the row.
    const DWORD itemObject = item->GetObjectId();
    views.Clear();
    ASSERT_TRUE(doc.DeleteItem(dev));
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices WHERE ID = " + devId), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE ParentID = " + devId), "0");
    EXPECT_EQ(doc.FindObject(itemObject), nullptr);
    hints = views.Hints();
    // The whole subtree is deleted inside one batch, so 13 comes first and 14 last, with a hint 5
    // for each removed row between them.
    EXPECT_EQ(hints.front(), 13);
    EXPECT_EQ(hints.back(), 14);
    // The sum is 106: the device and Temp, five default folders and 99 default items. The 99 are
    // the 88 and 11 rows that ANewDeviceGetsItsDefaultRowsOnceAfterItsOwnSave counts, so a change
    // to the defaults changes both tests.
    EXPECT_EQ(std::count(hints.begin(), hints.end(), 5), 2 + 5 + 99); // the device, Temp, default folders and items
}

TEST_F(DocumentTest, ANoConfigRowIsKeptByItsBooleanAndAnEmptyNameIsRefused)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    CTagItem* item = Add(doc, dev, kDataItem, "Fixed");
    // The flag is set on a row that is already saved, and the save that stores it still succeeds.
    // What it blocks here is the delete: DeleteItem returns false, a message is shown and the row
    // stays in the table.
    doc.SetItemValueByName(item, "NoConfig", COleVariant::Bool(true));
    ASSERT_TRUE(doc.SaveItem(item, nullptr, FALSE)) << doc.GetLastErrorText();
    EXPECT_TRUE(doc.IsNoConfig(item));
    EXPECT_FALSE(doc.DeleteItem(item));
    EXPECT_NE(prompts.All().find("This item may not be deleted."), std::string::npos);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name = 'Fixed'"), "1");

    // A row may exist in the document without a name; the requirement is enforced only by
    // SaveItem. The reason is read from GetLastErrorText, as with the other saves that pass FALSE.
    CTagItem* unnamed = doc.InsertNewItem(dev, kDataItem);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_FALSE(doc.SaveItem(unnamed, nullptr, FALSE));
    EXPECT_NE(doc.GetLastErrorText().find("Value in field 'Name' is required."), std::string::npos)
        << doc.GetLastErrorText();
}

// A configuration with references between its trees, in a second database.
void Fill(DocumentTest& t, CTarnwickDoc& doc)
{
    // The conversion is created first because each item below stores its ID. Together with the
    // device and three items this makes five rows, the number the XML import later reports as
    // inserted.
    CTagItem* conv = t.Add(doc, t.Root(doc, "ConversionsRoot"), kConversion, "Scale");
    auto* dev = dynamic_cast<CTagLevel*>(t.Add(doc, t.Root(doc, "AddressSpaceRoot"), kDevice, "Dev1"));
    ASSERT_NE(dev, nullptr);
    doc.SetItemValueByName(dev, "IPAddress", COleVariant(std::string_view("10.0.0.7")));
    ASSERT_TRUE(doc.SaveItem(dev, nullptr, FALSE));
    // Quotes and markup travel in a text; names under the address space are identifiers.
    for (const char* name : {"Temp", "Pressure_1", "Level"}) {
        CTagItem* item = t.Add(doc, dev, kDataItem, name);
        // One item in three gets the awkward text: about Press"ure <1>. The quote has to survive
        // the quoting in CSV, and the quote and angle brackets the escaping in XML. The other two
        // descriptions are plain.
        const std::string about = std::string(name) == "Pressure_1" ? "Press\"ure <1>" : name;
        doc.SetItemValueByName(item, "Description", COleVariant(std::string_view("about " + about)));
        doc.SetItemValueByName(item, "UseConversion", COleVariant::Bool(true));
        // An ID of 0 is stored as an empty value, not as a reference to row 0.
        doc.SetItemValueByName(item, "Conversion",
                               doc.GetItemID(conv) != 0 ? COleVariant(doc.GetItemID(conv)) : COleVariant());
        ASSERT_TRUE(doc.SaveItem(item, nullptr, FALSE)) << doc.GetLastErrorText();
    }
}

// The rows of the tables that hold data, without the keys that differ between databases.
std::string Dump(const std::filesystem::path& file)
{
    // Rows are joined and sorted by name, so two databases that gave different IDs to the same
    // rows produce the same text. The LEFT JOIN keeps items that have no conversion. Error output
    // is merged in, so a failed query shows up in the comparison. DataItems1 holds the items
    // directly under a device; default items in other tables are counted separately by the tests
    // that need them.
    return RunCommand(
        "sqlite3 '" + file.string() +
        "' \"SELECT 'C', Name FROM Conversions ORDER BY Name;"
        " SELECT 'D', Name, IPAddress, TCPPort, Simulate FROM Devices ORDER BY Name;"
        " SELECT 'I', d.Name, i.Name, i.Description, i.UseConversion, c.Name, i.LocationType"
        " FROM DataItems1 i JOIN Devices d ON d.ID = i.ParentID LEFT JOIN Conversions c ON c.ID = i.Conversion"
        " ORDER BY i.Name;\" 2>&1");
}

TEST_F(DocumentTest, XmlExportValidatesAndImportsIntoAnEmptyDatabase)
{
    // Dump depends on the sqlite3 tool; without it the comparisons would have no rows to compare,
    // so the test is skipped instead.
    if (RunCommand("command -v sqlite3").empty())
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    const auto file = source.Dir() / "export.xml";
    {
        // The source document lives only in this block, so its database is closed before the
        // target is opened and before the dumps are read.
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(*this, doc);
        ASSERT_EQ(doc.ExportXmlData(file), S_OK);
        EXPECT_TRUE(doc.LoadAndValidateXml(file, true)) << prompts.All();
        const auto schema = source.Dir() / "schema.xml";
        doc.OnXmlExportSchema(schema);
        EXPECT_NE(prompts.All().find("XML schema has been exported."), std::string::npos);
    }
    CTarnwickDoc doc;
    Open(doc, target);
    CRecordingProgress progress;
    doc.OnXmlImport(file, &progress);
    // The five are Scale, Dev1 and the three items that Fill creates. The text stops after
    // "updated: " so that this number is not fixed by the test.
    EXPECT_NE(prompts.All().find("Inserted: 5, updated: "), std::string::npos) << prompts.All();
    EXPECT_TRUE(progress.Closed());
    const std::string dump = Dump(source.Path());
    // Two equal dumps could both be error messages, so one known row is checked first. It reads as
    // device, item, description, UseConversion stored as -1, and the conversion's name reached
    // through the reference.
    EXPECT_NE(dump.find("I|Dev1|Temp|about Temp|-1|Scale|"), std::string::npos) << dump;
    EXPECT_EQ(Dump(target.Path()), dump);

    // Importing the same file again changes nothing and updates in place.
    doc.OnXmlImport(file, &progress);
    // A second set of rows would add lines to the dump, so equality shows that the import matched
    // each record to the row already there.
    EXPECT_EQ(Dump(target.Path()), dump);
}

// Registers a version resource of its own, exports data and schema, and looks for the registered
// names in both files.
TEST_F(DocumentTest, ExportsNameTheProgramFromItsVersionResource)
{
    VS_FIXEDFILEINFO fixed{};
    fixed.dwSignature = VS_FFI_SIGNATURE;
    // The block is static, so its bytes outlive the registration made from it.
    static const std::string block = zrl::BuildVersionBlock(
        fixed, 0x0409, 1200, {{"CompanyName", "ZRL"}, {"ProductName", "Tarnwick"}, {"FileVersion", "1.2"}});
    zrl::RegisterResource(zrl::kVersionResource, zrl::kVersionInfoId, block);
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    const auto data = db.Dir() / "data.xml";
    const auto schema = db.Dir() / "schema.xml";
    ASSERT_EQ(doc.ExportXmlData(data), S_OK);
    doc.OnXmlExportSchema(schema);
    // The registration is shared by the whole process. It is emptied as soon as both files are
    // written, so later tests do not see these names.
    zrl::RegisterResource(zrl::kVersionResource, zrl::kVersionInfoId, {});
    auto read = [](const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // The compared text ends at the opening quote of the date, because the date changes with each
    // run. The schema check below does the same; there the names are written as XML comments and
    // no version stands between the product and the date.
    EXPECT_NE(read(data).find(R"(<info company="ZRL" product="Tarnwick" version="1.2" date=")"), std::string::npos)
        << read(data);
    EXPECT_NE(read(schema).find("<!--company=\"ZRL\"-->\n<!--product=\"Tarnwick\"-->\n<!--date=\""), std::string::npos)
        << read(schema);
}

// Each bad file is made from a good export or written out whole, then imported into the same empty
// target. One dump taken at the start serves as the expected state for all cases, since none of
// them may change anything.
TEST_F(DocumentTest, BadXmlLeavesTheDatabaseAsItWas)
{
    if (RunCommand("command -v sqlite3").empty())
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    const auto good = source.Dir() / "export.xml";
    {
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(*this, doc);
        ASSERT_EQ(doc.ExportXmlData(good), S_OK);
    }
    std::ifstream in(good);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    CTarnwickDoc doc;
    Open(doc, target);
    const std::string empty = Dump(target.Path());
    struct Case
    {
        const char* what;
        std::string text;
        const char* message;
    };
    std::string dangling = text;
    // The 28 is the length of the searched text, so the number that follows it is kept. Only the
    // first match is changed: one end of the link now says Gone_ while the other still says
    // Conversions_, and the reference no longer resolves. If the text were missing, replace would
    // throw and the test would fail.
    dangling.replace(dangling.find("Conversions_ID=\"Conversions_"), 28, "Conversions_ID=\"Gone_");
    std::string badNumber = text;
    // The 17 is the length of the attribute name with its equals sign and opening quote, so an x
    // is put in front of the port number and the value stops being an integer.
    badNumber.replace(badNumber.find("Devices_TCPPort=\""), 17, "Devices_TCPPort=\"x");
    const Case cases[] = {
        {"not well-formed", text.substr(0, text.size() / 2), "Failed to load the specified XML file."},
        {"dangling reference", dangling, "names no id"},
        {"not a number", badNumber, "i4"},
        {"entity expansion",
         "<?xml version=\"1.0\"?><!DOCTYPE Configuration [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
         "<Configuration>&e;</Configuration>",
         "XML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = target.Dir() / "bad.xml";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the import opens it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        prompts.messages.clear();
        doc.OnXmlImport(path);
        EXPECT_NE(prompts.All().find(c.message), std::string::npos) << prompts.All();
        EXPECT_EQ(Dump(target.Path()), empty);
    }

    // A cancel in the middle rolls everything back.
    CRecordingProgress progress;
    // The file is the good one here, so nothing but the cancel can stop the import. The flag
    // checked below tells a cancelled import from a failed one.
    progress.cancelAtStep = 6;
    doc.OnXmlImport(good, &progress);
    EXPECT_EQ(Dump(target.Path()), empty);
    EXPECT_TRUE(doc.m_xmlCancelled);
}

TEST_F(DocumentTest, ACancelledExportLeavesTheEarlierFile)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    Fill(*this, doc);
    const auto file = db.Dir() / "out.xml";
    std::ofstream(file) << "earlier";
    CRecordingProgress progress;
    progress.cancelAtStep = 3;
    // S_FALSE is a success code, so a cancelled export would pass a test with SUCCEEDED. Callers
    // have to compare the exact value to learn that no new file was written.
    EXPECT_EQ(doc.ExportXmlData(file, &progress), S_FALSE);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "earlier");
}

TEST_F(DocumentTest, CsvExportThenImportRoundTripsEveryFieldAndSkipsBlankLines)
{
    if (RunCommand("command -v sqlite3").empty())
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    // The order matters for the import below: items name their conversion and their device, so
    // those two come first. The same index is used for the type and its file.
    const int types[] = {kConversion, kDevice, kDataItem};
    std::vector<std::string> files;
    {
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(*this, doc);
        for (int type : types) {
            files.push_back((source.Dir() / ("t" + std::to_string(type) + ".csv")).string());
            COPCCsvFile csv(type, doc);
            EXPECT_GT(csv.Export(files.back()), 0) << prompts.All();
        }
    }
    // A blank line in the middle of a file no longer ends the import.
    {
        std::ifstream in(files.back());
        std::stringstream text;
        text << in.rdbuf();
        std::string s = text.str();
        const auto second = s.find('\n', s.find('\n') + 1);
        s.insert(second + 1, "\n");
        std::ofstream(files.back(), std::ios::trunc) << s;
    }
    if (!RunCommand("command -v python3").empty()) {
        // A second CSV reader checks the format. The conversions file must have two rows, the
        // header and Scale, with Item Location as the first column and the name as the second.
        const std::string rows =
            RunCommand("python3 -c \"import csv,sys; r=list(csv.reader(open(sys.argv[1], newline=''))); "
                       "print(len(r), r[0][0], r[1][1])\" '" +
                       files.front() + "'");
        EXPECT_EQ(rows, "2 Item Location Scale\n");
    }
    CTarnwickDoc doc;
    Open(doc, target);
    CsvExchangeOptions options;
    for (std::size_t i = 0; i < files.size(); ++i) {
        COPCCsvFile csv(types[i], doc, options);
        ASSERT_TRUE(csv.Import(files[i])) << prompts.All() << csv.LastError();
        const CsvResultCounts counts = csv.CountResults();
        EXPECT_EQ(counts.errors, 0) << (csv.Results().empty() ? "" : csv.Results().front().error);
        if (types[i] == kDataItem) {
            // All three items arrive although a blank line stands between them, and that line is
            // counted as skipped, not as an error.
            EXPECT_EQ(counts.inserted, 3);
            EXPECT_EQ(counts.skippedLines, 1);
        }
    }
    EXPECT_EQ(Dump(target.Path()), Dump(source.Path()));

    // Bad files: a bad header stops the import and leaves the database as it was; a bad record
    // is rejected with its line and reason, and the good ones are kept.
    struct Case
    {
        const char* what;
        std::string text;
        // The value Import returns. It is false only for the bad header; a file whose record is
        // rejected still counts as imported.
        bool imports;
        const char* message;
        std::size_t kept; // records imported beside the rejected one
    };
    const std::string header = "\"Item Location\",\"Name\",\"TCPPort\"\n";
    const Case cases[] = {
        {"too many fields", header + "\"\\\\Address Space\",\"New1\",502\n\"x\",\"y\",1,2\n", true, "Line 3", 1},
        {"open quote", header + "\"\\\\Address Space\",\"New3,502\n", true, "invalid structure", 0},
        {"no name column", "\"Item Location\",\"TCPPort\"\n\"x\",1\n", false, "invalid structure", 0},
        {"not a number", header + "\"\\\\Address Space\",\"New2\",\"many\"\n", true, "TCPPort", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The dump is taken anew for each case because the first one adds New1 and so moves the
        // starting point of the others.
        const std::string before = Dump(target.Path());
        const auto path = target.Dir() / "bad.csv";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        prompts.messages.clear();
        COPCCsvFile csv(kDevice, doc, options);
        EXPECT_EQ(csv.Import(path.string()), c.imports);
        // A reason can be reported in three places: a message, the file's last error or the result
        // of one record. They are joined, so the check does not depend on which one a given fault
        // uses.
        std::string reported = prompts.All() + csv.LastError();
        for (const CCSVInfo& info : csv.Results())
            reported += info.error;
        EXPECT_NE(reported.find(c.message), std::string::npos) << reported;
        if (c.imports) {
            ASSERT_EQ(csv.Results().size(), c.kept + 1);
            // The results file lists the rejected record as the details list shows it.
            CCSVSaveImportResults results;
            const auto resultsPath = target.Dir() / "results.csv";
            // Save returns the number of records written: the kept ones plus the rejected one.
            EXPECT_EQ(results.Save(resultsPath.string(), csv.Results()), static_cast<int>(c.kept + 1));
            std::ifstream in(resultsPath);
            std::stringstream saved;
            saved << in.rdbuf();
            EXPECT_EQ(saved.str().substr(0, 87),
                      "\"Line #\",\"Item Location\",\"Item Name\",\"Action \",\"Error Description\"\r\n"
                      "1,\"\\\\Address Space\"");
            EXPECT_NE(saved.str().find("\"Rejected - Error Occurred\""), std::string::npos) << saved.str();
            // The rejected record is the last in each of these files, so it is the last result.
            // Reason 1 marks a rejection.
            EXPECT_EQ(csv.Results().back().reason, 1);
            EXPECT_EQ(csv.CountResults().inserted, static_cast<int>(c.kept));
        }
        if (c.kept == 0) {
            EXPECT_EQ(Dump(target.Path()), before);
        } else {
            EXPECT_EQ(QueryText(target.Path(), "SELECT count(*) FROM Devices WHERE Name = 'New1'"), "1");
        }
    }
}

TEST_F(DocumentTest, MakeActiveStoresTheCanonicalPathTheServerReads)
{
    // The registry is directed to a scratch directory before any key is set, so the test neither
    // reads nor changes the settings of the user who runs it.
    zrl::test::DatabaseScratchDir registry;
    ::setenv("ZRL_REGISTRY_ROOT", registry.Path().c_str(), 1);
    SetRegistryKey("ZRL");
    SetServerProfileName("ZRL OPC Server");
    zrl::test::ConfigurationDatabase db;
    // The directory has to exist because the system resolves "sub/.." step by step; without it the
    // roundabout path would not open.
    std::filesystem::create_directories(db.Dir() / "sub");
    const std::string roundabout = (db.Dir() / "sub" / ".." / "config.mdb").string();
    {
        CTarnwickDoc doc;
        ASSERT_TRUE(doc.OpenDatabase(roundabout)) << prompts.All();
        // The options are shared by the process. Resetting them gives the state in which no
        // database is active, which the message checked below depends on. After the No they must
        // still be unset, since that message is read after both prompts.
        GetActiveDatabaseOptions() = CActiveDatabaseOpt{};
        EXPECT_FALSE(doc.IsActiveDatabase());
        prompts.answers = {IDNO};
        EXPECT_FALSE(doc.PromptMakeActive());
        prompts.answers = {IDYES};
        EXPECT_TRUE(doc.PromptMakeActive());
        EXPECT_NE(prompts.All().find("No active database has been set."), std::string::npos);
        EXPECT_TRUE(doc.IsActiveDatabase());
    }
    // What the registry holds, read back as the next start reads it.
    GetActiveDatabaseOptions() = CActiveDatabaseOpt{};
    // The values in memory were cleared just before, so what is compared now can only come from
    // the registry. It is the canonical path, without the "sub/.." used to open the file.
    GetActiveDatabaseOptions().Load();
    EXPECT_EQ(GetActiveDatabaseOptions().FileName, std::filesystem::canonical(db.Path()).string());
    EXPECT_EQ(GetActiveDatabaseOptions().DataLinkFile, "");
    ::unsetenv("ZRL_REGISTRY_ROOT");
}

TEST_F(DocumentTest, MultiplyNamesAddressesSubtreesAndCancel)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    CTagItem* item = Add(doc, dev, kDataItem, "Temp");
    auto* folder = dynamic_cast<CTagLevel*>(Add(doc, dev, 40502, "F"));
    ASSERT_NE(folder, nullptr);
    Add(doc, folder, kDataItem, "A");
    Add(doc, folder, kDataItem, "B");

    COPCDocument::MultiplyParams p;
    p.baseText = "Tag";
    p.firstNumber = 9;
    p.numberOfItems = 12;
    // One digit is the least width, not a limit: the numbers run from 9 to 20 and the names grow
    // from Tag9 to Tag10. Addresses start at 0 and rise by 2, so the twelfth copy has 11 * 2 = 22.
    p.numberOfDecPlaces = 1;
    p.firstAddress = 0;
    p.addressIncrement = 2;
    ASSERT_TRUE(doc.MultiplyItem(item, p));
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name || '@' || StartingAddress, ',') FROM "
                                   "(SELECT Name, StartingAddress FROM DataItems1 WHERE Name LIKE 'Tag%' ORDER BY ID)"),
              "Tag9@0,Tag10@2,Tag11@4,Tag12@6,Tag13@8,Tag14@10,Tag15@12,Tag16@14,Tag17@16,Tag18@18,Tag19@20,Tag20@22");
    EXPECT_NE(prompts.All().find("12 items have been successfuly inserted."), std::string::npos);

    // Addresses run from 0 to 65535: a first address of 0 is fine, a last copy beyond the range
    // stops the command before anything is written.
    const std::string count = QueryText(db.Path(), "SELECT count(*) FROM DataItems1");
    p.baseText = "Hi";
    p.numberOfItems = 2;
    p.firstAddress = 65535;
    // The first copy would fit at 65535, but the second would need 65536. The row count below
    // shows that the valid first copy is not written either.
    p.addressIncrement = 1;
    EXPECT_FALSE(doc.MultiplyItem(item, p));
    EXPECT_NE(prompts.All().find("between 0 and 65535"), std::string::npos);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1"), count);

    // A folder with its subtree.
    COPCDocument::MultiplyParams f;
    // No first number is set, and the copies are named Copy1 and Copy2, so numbering starts at 1
    // by default. Each copy brings its own A and B, which keep their names because they have
    // different parents.
    f.baseText = "Copy";
    f.numberOfItems = 2;
    ASSERT_TRUE(doc.MultiplyItem(folder, f));
    EXPECT_EQ(QueryText(db.Path(),
                        "SELECT group_concat(f.Name || '/' || i.Name, ',') FROM Folders1 f JOIN DataItems2 i "
                        "ON i.ParentID = f.ID WHERE f.Name LIKE 'Copy%'"),
              "Copy1/A,Copy1/B,Copy2/A,Copy2/B");

    // Cancel takes back every copy of the command.
    const std::string folders = QueryText(db.Path(), "SELECT count(*) FROM Folders1");
    CRecordingProgress progress;
    progress.cancelAtStep = 5;
    f.baseText = "Gone";
    f.numberOfItems = 3;
    CTagItem* again = nullptr;
    // The folder is looked up again from the device's path, so the last step does not depend on
    // the earlier pointer still being good after two Multiply commands.
    for (CTagLevel* l : dynamic_cast<CTagLevel*>(doc.FindItemByPath(doc.Connection().GetTables().FindTable("Devices"),
                                                                    "\\\\Address Space\\Dev"))
                            ->m_levels)
        if (doc.GetItemName(l) == "F")
            again = l;
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(doc.MultiplyItem(again, f, &progress));
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1"), folders);
}

TEST_F(DocumentTest, ANewDeviceGetsItsDefaultRowsOnceAfterItsOwnSave)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagLevel* space = Root(doc, "AddressSpaceRoot");
    // The caller sets the device's values before it saves; the defaults follow that save.
    CTagItem* dev = doc.InsertNewItem(space, kDevice);
    ASSERT_NE(dev, nullptr);
    // Inserting a device writes no default rows. They wait for the save, so values the caller sets
    // in between are already in place.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1"), "0");
    doc.SetItemValueByName(dev, "Name", COleVariant(std::string_view("Cam")));
    doc.SetItemValueByName(dev, "IPAddress", COleVariant(std::string_view("10.1.1.1")));
    ASSERT_TRUE(doc.SaveItem(dev, nullptr, FALSE)) << doc.GetLastErrorText();
    EXPECT_TRUE(doc.DefaultFailures().empty()) << doc.DefaultFailures().front();
    const std::string id = std::to_string(doc.GetItemID(dev));
    // The test did not set Type, so the 1 comes from the insert. The address is the one that was
    // set, which shows that adding the defaults did not overwrite it.
    EXPECT_EQ(QueryText(db.Path(), "SELECT Type || '|' || IPAddress FROM Devices WHERE ID = " + id), "1|10.1.1.1");
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name) FROM Folders1 WHERE ParentID = " + id),
              "ReservedRegistersBits");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3"), "88");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM InspectionStatisticsDataItems"), "11");
    EXPECT_EQ(
        QueryText(db.Path(), "SELECT StartingAddress || '|' || Description FROM DataItems3 WHERE Name = 'ProdId0'"),
        "90|Digit 0 of the binary code that identifies a product based on the assigned Product ID.");
    EXPECT_EQ(
        QueryText(db.Path(), "SELECT count(*) FROM InspectionStatisticsDataItems WHERE Name = 'MinCaptureQueueTime'"),
        "0");
    // No default item has NoConfig cleared, so each is of the kind that DeleteItem refuses on its
    // own. They still go when their device is deleted, as the first test of this fixture shows.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3 WHERE NoConfig = 0"), "0");

    // Saving the device again adds nothing; a Multiply copy gets the defaults once, not twice.
    doc.SetItemValueByName(dev, "IPAddress", COleVariant(std::string_view("10.1.1.2")));
    ASSERT_TRUE(doc.SaveItem(dev, nullptr, FALSE));
    COPCDocument::MultiplyParams p;
    p.baseText = "Cam";
    p.numberOfItems = 2;
    ASSERT_TRUE(doc.MultiplyItem(dev, p)) << prompts.All();
    // Three devices with 88 rows each: the original and two copies. If a copy received the
    // source's rows and its own defaults as well, the count would be 5 * 88 = 440.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3"), std::to_string(88 * 3));
    // A default row added twice would be given the suffix _1 by the rule for sibling names, so
    // such names reveal duplicates. The underscore is escaped because LIKE treats it as a
    // wildcard.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3 WHERE Name LIKE '%\\_1' ESCAPE '\\'"), "0");
}

TEST_F(DocumentTest, CopyCutAndPasteBetweenTwoDocuments)
{
    if (RunCommand("command -v sqlite3").empty())
        GTEST_SKIP() << "the sqlite3 tool is not installed";
    zrl::test::ConfigurationDatabase first;
    zrl::test::ConfigurationDatabase second("second.mdb");
    CTarnwickDoc a;
    Open(a, first);
    Fill(*this, a);
    CTarnwickDoc b;
    // The second document is opened directly, not through Open, so the recording views stay
    // attached to the first one only.
    ASSERT_TRUE(b.OpenDatabase(second.Path().string()));
    // The conversion first, so that the items' references find it by its location.
    CTagItem* conv = a.FindItemByPath(a.Connection().GetTables().FindTable("Conversions"), "\\\\Conversions\\Scale");
    ASSERT_NE(conv, nullptr);
    // CopyItems packs rows into bytes that do not depend on the source document, and PasteItems
    // unpacks them under the row with the given object ID. FALSE makes a copy; TRUE also marks the
    // rows as cut.
    ASSERT_TRUE(b.PasteItems(a.CopyItems({conv->GetObjectId()}, FALSE), Root(b, "ConversionsRoot")->GetObjectId()));
    CTagItem* dev = a.FindItemByPath(a.Connection().GetTables().FindTable("Devices"), "\\\\Address Space\\Dev1");
    ASSERT_NE(dev, nullptr);
    const std::vector<BYTE> copied = a.CopyItems({dev->GetObjectId()}, FALSE);
    ASSERT_TRUE(b.PasteItems(copied, Root(b, "AddressSpaceRoot")->GetObjectId()));
    EXPECT_EQ(Dump(second.Path()), Dump(first.Path()));
    // The pasted device has its defaults once.
    EXPECT_EQ(QueryText(second.Path(), "SELECT count(*) FROM DataItems3"), "88");

    // A cut survives a refresh of its document without a dangling row: the stale mark is dropped.
    a.CopyItems({dev->GetObjectId()}, TRUE);
    EXPECT_EQ(a.CutItems().size(), 1u);
    a.ReloadAfterAbort();
    EXPECT_EQ(a.DeleteCutItems(), 0);
    EXPECT_EQ(QueryText(first.Path(), "SELECT count(*) FROM Devices"), "1");

    // A move completes only when the target confirms its paste.
    dev = a.FindItemByPath(a.Connection().GetTables().FindTable("Devices"), "\\\\Address Space\\Dev1");
    const std::vector<BYTE> moved = a.CopyItems({dev->GetObjectId()}, TRUE);
    // Cutting only marks the device. The row must stay in the source until the paste has succeeded
    // and DeleteCutItems is called; deleting earlier would lose it if the paste failed.
    EXPECT_EQ(QueryText(first.Path(), "SELECT count(*) FROM Devices"), "1");
    ASSERT_TRUE(b.PasteItems(moved, Root(b, "AddressSpaceRoot")->GetObjectId()));
    EXPECT_EQ(a.DeleteCutItems(), 1);
    EXPECT_EQ(QueryText(first.Path(), "SELECT count(*) FROM Devices"), "0");
    // A pasted row whose name is taken gets the prefix Copy_of_, unlike a saved row, which gets a
    // number at the end.
    EXPECT_EQ(QueryText(second.Path(), "SELECT group_concat(Name) FROM (SELECT Name FROM Devices ORDER BY ID)"),
              "Dev1,Copy_of_Dev1");

    // A damaged payload is refused with a message and pastes nothing.
    std::vector<BYTE> damaged = copied;
    // Half of a payload that pasted correctly before is cut off, so the refusal can come only from
    // its being incomplete. The count of two devices below shows that no part of it was pasted.
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(b.PasteItems(damaged, Root(b, "AddressSpaceRoot")->GetObjectId()));
    EXPECT_NE(prompts.All().find("cannot be pasted"), std::string::npos);
    EXPECT_EQ(QueryText(second.Path(), "SELECT count(*) FROM Devices"), "2");
}

TEST_F(DocumentTest, EachXmlCommandRunsThroughItsCommandId)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    Fill(*this, doc);
    const auto data = db.Dir() / "data.xml";
    const auto schema = db.Dir() / "schema.xml";
    struct Case
    {
        UINT command;
        std::filesystem::path path;
        const char* message;
    };
    // The order of the cases is needed: validation and import read the data file that the first
    // case writes. The import runs on the database the data came from.
    const Case cases[] = {
        {COPCDocument::kCmdXmlExportData, data, "Configuration data has been exported."},
        {COPCDocument::kCmdXmlExportSchema, schema, "XML schema has been exported."},
        {COPCDocument::kCmdXmlValidate, data, "The specified XML file passed validation."},
        {COPCDocument::kCmdXmlImport, data, "XML file has been imported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_TRUE(doc.IsXmlCommandEnabled(c.command));
        prompts.messages.clear();
        CRecordingProgress progress;
        EXPECT_TRUE(doc.OnXmlCommand(c.command, c.path, &progress));
        EXPECT_NE(prompts.All().find(c.message), std::string::npos) << prompts.All();
    }
    // A command ID outside the four XML commands is left unhandled, which the return value
    // reports.
    EXPECT_FALSE(doc.OnXmlCommand(40047, data));
    // The schema file is an XDR schema the validator reads.
    zrl::xml::Document schemaDoc;
    ASSERT_TRUE(schemaDoc.LoadFile(schema));
    cfgdoc::XdrSchema xdr;
    EXPECT_TRUE(xdr.Load(schemaDoc));
}

} // namespace

TEST_F(DocumentTest, DisplayConversionOfEnumerationsReferencesBooleansAndUpdateRates)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    Fill(*this, doc);
    struct Case
    {
        const char* column;
        int recordType;
        COleVariant stored;
        // Empty has two meanings here: for Conversion it is the text shown for reference 0, and
        // for the other columns it says that the value stays a number.
        const char* shown; // empty: stays a number
    };
    const Case cases[] = {
        {"LocationType", kDataItem, COleVariant(LONG{4}), "Holding register (word, r/w)"},
        {"LocationType", kDataItem, COleVariant(LONG{2}), ""}, // no text: the number stays
        {"ModbusType", kDataItem, COleVariant(LONG{16}), "STRING"},
        {"Type", kConversion, COleVariant(LONG{2}), "Square root"},
        {"AlarmValue", 40500, COleVariant(LONG{1}), "True (1)"},
        {"Simulate", kDevice, COleVariant::Bool(true), "Yes"},
        {"Simulate", kDevice, COleVariant::Bool(false), "No"},
        {"Conversion", kDataItem, COleVariant(LONG{0}), ""},
        {"Conversion", kDataItem, COleVariant(LONG{987654}), "Lookup Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column + std::string(" ") + c.shown);
        // ValueToDisplay changes its argument in place, so it works on a copy and the stored value
        // is left for the comparison at the end.
        COleVariant v(c.stored);
        doc.ValueToDisplay(v, c.column, c.recordType);
        if (*c.shown == 0 && std::string(c.column) != "Conversion") {
            EXPECT_EQ(v.vt, VT_I4);
            continue;
        }
        ASSERT_EQ(v.vt, VT_BSTR);
        EXPECT_EQ(v.GetText(), c.shown);
        // These two texts are not converted back: neither an empty text nor "Lookup Error" names a
        // row to look up.
        if (std::string(c.shown) == "Lookup Error" || *c.shown == 0)
            continue;
        doc.DisplayToValue(v, c.column, c.recordType);
        // The value may come back in another variant type than it was stored in, so an equal
        // number is accepted as well.
        EXPECT_TRUE(VariantEquals(v, c.stored) || VariantToLong(v) == VariantToLong(c.stored));
    }
    // A reference shows the referenced row's item ID and finds it again by that text.
    CTagItem* scale = doc.FindItemByItemPath(doc.Connection().GetTables().FindTable("Conversions"), "Scale");
    ASSERT_NE(scale, nullptr);
    COleVariant ref(doc.GetItemID(scale));
    doc.ValueToDisplay(ref, "Conversion", kDataItem);
    EXPECT_EQ(ref.GetText(), "Scale");
    doc.DisplayToValue(ref, "Conversion", kDataItem);
    EXPECT_EQ(VariantToLong(ref), doc.GetItemID(scale));
    // Update rates are kept in seconds and shown in milliseconds.
    COleVariant rate(0.25);
    doc.ValueToDisplay(rate, "UpdateRate", 40501);
    EXPECT_EQ(VariantToLong(rate), 250);
    COleVariant typed(std::string_view("500"));
    doc.DisplayToValue(typed, "UpdateRate", 40501);
    // The next line reads dblVal directly, which is valid only when the variant holds a double, so
    // a wrong type must stop the test here.
    ASSERT_EQ(typed.vt, VT_R8);
    EXPECT_DOUBLE_EQ(typed.dblVal, 0.5);
}

TEST_F(DocumentTest, CsvCarriesDisplayValuesInTheCLocaleWhateverTheProcessLocale)
{
    zrl::test::ConfigurationDatabase source;
    zrl::test::ConfigurationDatabase target("target.mdb");
    const auto file = source.Dir() / "items.csv";
    // A locale with a decimal comma, when the machine has one, must not reach the file.
    const std::string oldLocale = std::setlocale(LC_ALL, nullptr);
    // The French locale is tried only when the German one is missing. If neither exists the test
    // still runs, and the failure message says that no decimal comma was in play.
    const bool comma =
        std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr || std::setlocale(LC_ALL, "fr_FR.UTF-8") != nullptr;
    {
        CTarnwickDoc doc;
        Open(doc, source);
        Fill(*this, doc);
        CTagItem* conv = doc.FindItemByItemPath(doc.Connection().GetTables().FindTable("Conversions"), "Scale");
        ASSERT_NE(conv, nullptr);
        // The conversion was saved earlier by Fill, so it is put into edit mode before its values
        // are changed.
        ASSERT_TRUE(doc.BeginEditItem(conv));
        // Formatted by the process locale this value would read 1234,5. The file must carry
        // 1234.5, which the script below and the import both check.
        doc.SetItemValueByName(conv, "HighEU", COleVariant(1234.5));
        doc.SetItemValueByName(conv, "Type", COleVariant(LONG{1}));
        ASSERT_TRUE(doc.SaveItem(conv, nullptr, FALSE)) << doc.GetLastErrorText();
        COPCCsvFile items(kDataItem, doc);
        // Export returns the number of records without the header, as the single conversion below
        // shows. More than three means that items beyond those made by Fill are written too.
        EXPECT_GT(items.Export(file.string()), 3) << prompts.All();
        COPCCsvFile conversions(kConversion, doc);
        EXPECT_EQ(conversions.Export((source.Dir() / "conv.csv").string()), 1);
    }
    // The locale is put back only after both files are written, so the exports above ran under the
    // decimal comma. The old name was copied into a string because a later setlocale call may
    // overwrite the text it returned.
    std::setlocale(LC_ALL, oldLocale.c_str());
    if (!RunCommand("command -v python3").empty()) {
        // The script keeps only Temp and Level and looks for the display texts among their values:
        // Yes and No for booleans, the conversion's name and the text of the location type. The
        // changed number is found by its leading digits and not by a column name, and Type 1 has
        // to appear as Linear.
        const std::string script =
            "python3 -c \"import csv,sys\n"
            "r=[x for x in csv.DictReader(open(sys.argv[1], newline='')) if x['Name'] in ('Temp','Level')]\n"
            "c=list(csv.DictReader(open(sys.argv[2], newline='')))\n"
            "h=[k for k in c[0] if c[0][k].startswith('1234')]\n"
            "print(r[0]['Item Location'], len(r), sorted(set(v for x in r for v in x.values() if v in "
            "('Yes','No','Scale','Holding register (word, r/w)'))), c[0][h[0]], 'Linear' in c[0].values())\" '" +
            file.string() + "' '" + (source.Dir() / "conv.csv").string() + "'";
        EXPECT_EQ(RunCommand(script),
                  "\\\\Address Space\\Dev1 2 ['Holding register (word, r/w)', 'No', 'Scale', 'Yes'] 1234.5 True\n")
            << "decimal comma locale available: " << comma;
    }
    // The display texts come back as the stored values.
    CTarnwickDoc doc;
    Open(doc, target);
    CsvExchangeOptions options;
    COPCCsvFile conversions(kConversion, doc, options);
    ASSERT_TRUE(conversions.Import((source.Dir() / "conv.csv").string())) << conversions.LastError();
    COPCCsvFile items(kDataItem, doc, options);
    // No device file is imported here, although the items are located under Dev1, which the new
    // target does not have. The import still ends without errors and all three items are found
    // afterwards.
    ASSERT_TRUE(items.Import(file.string())) << items.LastError() << prompts.All();
    EXPECT_EQ(items.CountResults().errors, 0);
    EXPECT_EQ(QueryText(target.Path(), "SELECT Type || '|' || HighEU FROM Conversions"), "1|1234.5");
    // Each item reads name, UseConversion, conversion and location type. The texts Yes, Scale and
    // "Holding register (word, r/w)" have become -1, a reference that joins to Scale, and 4 again.
    EXPECT_EQ(QueryText(target.Path(),
                        "SELECT group_concat(i.Name || ':' || i.UseConversion || ':' || c.Name || ':' || "
                        "i.LocationType, ',') FROM DataItems1 i JOIN Conversions c ON c.ID = i.Conversion"),
              "Temp:-1:Scale:4,Pressure_1:-1:Scale:4,Level:-1:Scale:4");
    // A reference to a row that does not exist is refused with the field named, not cleared.
    const auto bad = target.Dir() / "bad.csv";
    std::ofstream(bad) << "\"Item Location\",\"Name\",\"Conversion\"\n\"\\\\Address Space\\Dev1\",\"X\",\"Nowhere\"\n";
    COPCCsvFile again(kDataItem, doc, options);
    // Import returns true although its only record is rejected, so a caller has to look at the
    // results to learn of the refusal.
    ASSERT_TRUE(again.Import(bad.string()));
    ASSERT_EQ(again.Results().size(), 1u);
    EXPECT_EQ(again.Results()[0].reason, 1);
    EXPECT_NE(again.Results()[0].error.find("Conversion"), std::string::npos) << again.Results()[0].error;
}
