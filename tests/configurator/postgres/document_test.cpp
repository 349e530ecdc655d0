// The document's bulk commands on a configuration kept by a PostgreSQL server: Multiply, CSV import
// and XML import write in one database transaction, so a cancelled or failing command leaves the
// stored rows exactly as they were. The rows to import come from a database file filled by the
// same document, and both databases are read back through the data layer.
#include "configurator/document/CsvExchange.h"
#include "configurator/sensor/doc/TarnwickDoc.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/configurator/data/data_fixture.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kDevice = 201;
constexpr int kFolder = 40502;
constexpr int kDataItem = 203;
constexpr int kConversion = 40503;

// Every row of the query as "a|b|c" lines; "<error>" when it cannot be run.
std::string Rows(CDataSource& ds, const std::string& sql)
{
    CSession session;
    CCommand cmd;
    // A failed open or query turns into text, so a comparison with real rows fails visibly instead
    // of passing on two empty strings.
    if (FAILED(session.Open(ds)) || FAILED(cmd.Open(session, sql)))
        return "<error>";
    std::string out;
    while (cmd.MoveNext() == S_OK) {
        // Column ordinals start at 1, as in OLE DB, so the separator goes before each column but
        // the first.
        for (DBORDINAL c = 1; c <= cmd.GetColumnCount(); ++c) {
            const CDBValue v = cmd.GetValue(c);
            // A value that is neither integer nor text adds nothing but keeps its separator, so
            // the columns stay aligned: "a||c".
            out += (c > 1 ? "|" : "") + (v.IsInteger() ? std::to_string(v.AsInteger()) : v.IsText() ? v.AsText() : "");
        }
        out += "\n";
    }
    return out;
}

// The rows that hold data, without the keys that differ between databases.
std::string Dump(CDataSource& ds)
{
    // Parents and conversions are shown by name through joins and the rows are sorted by name,
    // which makes dumps of two databases comparable as plain strings. The leading letter tells the
    // tables apart. The LEFT JOIN keeps items that have no conversion; an inner join would drop
    // them from the dump unnoticed.
    return Rows(ds, "SELECT 'C', Name FROM Conversions ORDER BY Name") +
           Rows(ds, "SELECT 'D', Name, IPAddress, TCPPort, Simulate FROM Devices ORDER BY Name") +
           Rows(ds, "SELECT 'F', f.Name, d.Name FROM Folders1 f JOIN Devices d ON d.ID = f.ParentID ORDER BY f.Name") +
           Rows(ds, "SELECT 'I', d.Name, i.Name, i.Description, i.UseConversion, c.Name, i.LocationType, "
                    "i.StartingAddress FROM DataItems1 i JOIN Devices d ON d.ID = i.ParentID "
                    "LEFT JOIN Conversions c ON c.ID = i.Conversion ORDER BY i.Name") +
           Rows(ds, "SELECT 'J', f.Name, i.Name FROM DataItems2 i JOIN Folders1 f ON f.ID = i.ParentID "
                    "ORDER BY f.Name, i.Name");
}

// Two databases stand side by side: m_file, a local database file in which test documents build
// their rows, and the server database, which documents reach through m_link. The checks read the
// server through m_pg, a connection apart from those of the documents, so they see what was
// committed and not what a document holds in memory.
class PostgresDocumentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<zrl::test::PostgresServer>();
        // The skip returns from SetUp at once, and GoogleTest then leaves out the test body, so
        // nothing below runs without a server.
        if (!m_server->Available())
            GTEST_SKIP() << m_server->SkipReason();
        m_server->CreateDatabase("config");
        const std::string keys =
            "host=127.0.0.1;port=" + std::to_string(m_server->Port()) + ";dbname=config;user=" + m_server->User();
        ASSERT_EQ(
            m_pg.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" + keys),
            S_OK)
            << m_pg.GetErrorInfo().Text();
        CSession session;
        ASSERT_EQ(session.Open(m_pg), S_OK);
        // The tables must exist before a document opens the database through the link file.
        ASSERT_EQ(session.ExecuteScript(zrl::test::ReadSchemaScript()), S_OK) << session.GetErrorInfo().Text();
        m_link = m_file.Dir() / "config.udl";
        // The stream is a temporary that closes at the end of the statement, so the link file is
        // complete on disk before a document opens it.
        std::ofstream(m_link) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider="
                              << zrl::db::kPostgresProviderName << ";" << keys << "\r\n";
    }

    // The rows of the database file the documents filled.
    std::string FileDump()
    {
        CDataSource ds;
        if (FAILED(ds.Open(zrl::db::kJetProviderName, m_file.Path(), DB_MODE_READ)))
            return "<error>";
        return Dump(ds);
    }

    void Open(CTarnwickDoc& doc, const std::string& path)
    {
        // A failed assertion returns from this helper only; the caller goes on with a document
        // that has no view or frame attached.
        ASSERT_TRUE(doc.OpenDatabase(path)) << m_prompts.All();
        // The document is given a pointer to a fixture member. The documents are locals of the
        // test bodies, so they are gone before m_views is destroyed.
        doc.AddView(&m_views);
        doc.SetFrame(&m_views);
    }

    CTagLevel* Root(CTarnwickDoc& doc, const char* table)
    {
        // The root levels are told apart by their table name; the result is null when none
        // matches.
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    CTagItem* Add(CTarnwickDoc& doc, CTagLevel* parent, int type, const std::string& name)
    {
        CTagItem* row = doc.InsertNewItem(parent, type);
        // EXPECT is used here because ASSERT needs a function returning void; the explicit null
        // check does the stopping.
        EXPECT_NE(row, nullptr);
        if (row == nullptr)
            return nullptr;
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        // The row is saved at once, so its ID can be used by rows that refer to it, as FillFile
        // does with the conversion.
        EXPECT_TRUE(doc.SaveItem(row, nullptr, FALSE)) << doc.GetLastErrorText();
        return row;
    }

    // A conversion and a device with three items that use it, in the database file.
    void FillFile(CTarnwickDoc& doc, const char* device)
    {
        // The device name goes into the conversion and item names, so a second call adds new rows
        // beside the first ones: "Dev1" gives ScaleDev1 and Dev1Temp, "Dev2" gives ScaleDev2 and
        // Dev2Temp.
        CTagItem* conv = Add(doc, Root(doc, "ConversionsRoot"), kConversion, std::string("Scale") + device);
        // A device is a row and also a level that takes children. The cast gives null as well when
        // Add failed, which the next assertion catches.
        auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, device));
        ASSERT_NE(dev, nullptr);
        doc.SetItemValueByName(dev, "IPAddress", COleVariant(std::string_view("10.0.0.7")));
        // Add has already saved the row with its name only, so values set afterwards need a save
        // of their own.
        ASSERT_TRUE(doc.SaveItem(dev, nullptr, FALSE));
        // Item names are identifiers; the quote and the markup travel in the description.
        for (const char* name : {"Temp", "Pressure_1", "Level"}) {
            CTagItem* item = Add(doc, dev, kDataItem, std::string(device) + name);
            // Pressure_1 gets the description: about Press"ure <1>. The quote has to survive CSV
            // quoting, and the angle brackets have to survive XML escaping.
            const std::string about = std::string(name) == "Pressure_1" ? "Press\"ure <1>" : name;
            doc.SetItemValueByName(item, "Description", COleVariant(std::string_view("about " + about)));
            doc.SetItemValueByName(item, "UseConversion", COleVariant::Bool(true));
            doc.SetItemValueByName(item, "Conversion", COleVariant(doc.GetItemID(conv)));
            ASSERT_TRUE(doc.SaveItem(item, nullptr, FALSE)) << doc.GetLastErrorText();
        }
    }

    std::unique_ptr<zrl::test::PostgresServer> m_server;
    zrl::test::ConfigurationDatabase m_file;
    std::filesystem::path m_link;
    CDataSource m_pg;
    cfgtest::ScriptedPrompts m_prompts;
    CRecordingViews m_views;
};

TEST_F(PostgresDocumentTest, XmlImportCommitsAndACancelledOrBrokenOneLeavesTheStoredRows)
{
    const auto first = m_file.Dir() / "first.xml";
    const auto second = m_file.Dir() / "second.xml";
    {
        // The block ends the document that filled the file before another one opens the server
        // database. Both exports come from the same growing file: first.xml has Dev1, second.xml
        // has Dev1 and Dev2.
        CTarnwickDoc doc;
        Open(doc, m_file.Path().string());
        FillFile(doc, "Dev1");
        ASSERT_EQ(doc.ExportXmlData(first), S_OK);
        FillFile(doc, "Dev2");
        ASSERT_EQ(doc.ExportXmlData(second), S_OK);
    }
    std::ifstream in(second);
    std::stringstream text;
    text << in.rdbuf();

    CTarnwickDoc doc;
    Open(doc, m_link.string());
    doc.OnXmlImport(first);
    // The five rows are one conversion, one device and three items.
    EXPECT_NE(m_prompts.All().find("Inserted: 5, updated: "), std::string::npos) << m_prompts.All();
    const std::string stored = Dump(m_pg);
    // True is stored as -1. The expected text stops after the conversion name, so the location
    // type and address that follow are left open.
    EXPECT_NE(stored.find("I|Dev1|Dev1Temp|about Temp|-1|ScaleDev1|"), std::string::npos) << stored;

    // The second file adds a device to what is stored; a cancel late in the import, or a reference
    // that cannot be resolved, takes back every row it wrote and touches none of the stored ones.
    CRecordingProgress progress;
    progress.cancelAtStep = 12;
    doc.OnXmlImport(second, &progress);
    EXPECT_TRUE(doc.m_xmlCancelled);
    // The dump must be equal as a whole, so a leftover row and a changed stored row both show up.
    EXPECT_EQ(Dump(m_pg), stored);

    std::string dangling = text.str();
    // Searching from the end picks the last reference in the file, so the other references stay
    // intact.
    const auto at = dangling.rfind("Conversions_ID=\"Conversions_");
    ASSERT_NE(at, std::string::npos);
    // The 28 characters replaced are exactly the text searched for, so the number after it stays:
    // Conversions_7 would become Gone_7, an id that nothing in the file carries.
    dangling.replace(at, 28, "Conversions_ID=\"Gone_");
    const auto bad = m_file.Dir() / "bad.xml";
    std::ofstream(bad, std::ios::binary) << dangling;
    // Earlier messages are dropped so that the text found below must come from this import.
    m_prompts.messages.clear();
    doc.OnXmlImport(bad);
    EXPECT_NE(m_prompts.All().find("names no id"), std::string::npos) << m_prompts.All();
    EXPECT_EQ(Dump(m_pg), stored);

    // The whole file goes in once nothing stops it, and then matches the file it came from.
    doc.OnXmlImport(second);
    // Dev1 is stored already and is in the file again. The dumps match only if it was recognised
    // and not inserted a second time.
    EXPECT_EQ(Dump(m_pg), FileDump());
}

TEST_F(PostgresDocumentTest, CsvImportCommitsAndAStructureErrorLeavesTheStoredRows)
{
    // Items refer to both conversions and devices, so they come last. The same order serves export
    // and import, and types[i] belongs to files[i].
    const int types[] = {kConversion, kDevice, kDataItem};
    std::vector<std::string> files;
    {
        CTarnwickDoc doc;
        Open(doc, m_file.Path().string());
        FillFile(doc, "Dev1");
        for (int type : types) {
            files.push_back((m_file.Dir() / ("t" + std::to_string(type) + ".csv")).string());
            COPCCsvFile csv(type, doc);
            EXPECT_GT(csv.Export(files.back()), 0) << m_prompts.All();
        }
    }
    CTarnwickDoc doc;
    Open(doc, m_link.string());
    for (std::size_t i = 0; i < files.size(); ++i) {
        COPCCsvFile csv(types[i], doc);
        ASSERT_TRUE(csv.Import(files[i])) << m_prompts.All() << csv.LastError();
        // Import can return true although single records failed, so the error count is checked
        // separately.
        EXPECT_EQ(csv.CountResults().errors, 0) << (csv.Results().empty() ? "" : csv.Results().front().error);
    }
    const std::string stored = Dump(m_pg);
    EXPECT_EQ(stored, FileDump());

    // Records around a broken line are kept; the broken one is listed as failed with its line.
    const std::string header = "\"Item Location\",\"Name\",\"TCPPort\"\n";
    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        {"too many fields",
         header + "\"\\\\Address Space\",\"New1\",502\n\"\\\\Address Space\",\"New2\",503\n\"x\",\"y\",1,2\n"},
        {"open quote", header + "\"\\\\Address Space\",\"New1\",502\n\"\\\\Address Space\",\"New2,503\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = m_file.Dir() / "bad.csv";
        // Both cases use the same file name; truncating keeps text of the first case out of the
        // second.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        COPCCsvFile csv(kDevice, doc);
        EXPECT_TRUE(csv.Import(path.string())) << csv.LastError();
        ASSERT_FALSE(csv.Results().empty());
        // The broken record is the last in both texts, so its result is the last in the list.
        EXPECT_EQ(csv.Results().back().reason, 1);
        EXPECT_NE(csv.Results().back().error.find("Line "), std::string::npos) << csv.Results().back().error;
        EXPECT_EQ(csv.CountResults().errors, 1);
    }
    const std::string kept = Dump(m_pg);
    // The address and the Simulate value are not in the CSV header, so the rows show what new
    // devices get without them. Sorting by name puts the two devices on adjacent lines.
    EXPECT_NE(kept.find("D|New1|0.0.0.0|502|0\nD|New2|0.0.0.0|503|0\n"), std::string::npos) << kept;
}

TEST_F(PostgresDocumentTest, MultiplyWritesEveryCopyAndACancelTakesThemAllBack)
{
    CTarnwickDoc doc;
    Open(doc, m_link.string());
    auto* dev = dynamic_cast<CTagLevel*>(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev"));
    ASSERT_NE(dev, nullptr);
    CTagItem* item = Add(doc, dev, kDataItem, "Temp");
    auto* folder = dynamic_cast<CTagLevel*>(Add(doc, dev, kFolder, "F"));
    ASSERT_NE(folder, nullptr);
    Add(doc, folder, kDataItem, "A");
    Add(doc, folder, kDataItem, "B");

    COPCDocument::MultiplyParams p;
    p.baseText = "Tag";
    // Four copies from number 9 give Tag9 to Tag12, and addresses from 0 in steps of 2 give 0, 2,
    // 4 and 6. The range crosses from one digit to two, which shows that one decimal place is a
    // minimum width and does not cut Tag10 short.
    p.firstNumber = 9;
    p.numberOfItems = 4;
    p.numberOfDecPlaces = 1;
    p.firstAddress = 0;
    p.addressIncrement = 2;
    ASSERT_TRUE(doc.MultiplyItem(item, p)) << m_prompts.All();
    // The rows are sorted by ID because sorting by name would put Tag10 before Tag9.
    EXPECT_EQ(Rows(m_pg, "SELECT Name, StartingAddress FROM DataItems1 WHERE Name LIKE 'Tag%' ORDER BY ID"),
              "Tag9|0\nTag10|2\nTag11|4\nTag12|6\n");

    COPCDocument::MultiplyParams f;
    f.baseText = "Copy";
    f.numberOfItems = 2;
    ASSERT_TRUE(doc.MultiplyItem(folder, f)) << m_prompts.All();
    const std::string stored = Dump(m_pg);
    // Finding item B under the second copy shows that a folder is multiplied with its contents, up
    // to the last copy.
    EXPECT_NE(stored.find("J|Copy2|B\n"), std::string::npos) << stored;

    // A cancel after some copies were written leaves the database as it was before the command.
    CRecordingProgress progress;
    // Three copies of a folder with two items make nine rows, so there is plenty to take back when
    // the command is stopped.
    progress.cancelAtStep = 5;
    f.baseText = "Gone";
    f.numberOfItems = 3;
    CTagLevel* again = nullptr;
    // The source folder is looked up again in the document's tree by path and name, instead of
    // relying on the pointer taken before the multiply commands.
    for (CTagLevel* l : dynamic_cast<CTagLevel*>(doc.FindItemByPath(doc.Connection().GetTables().FindTable("Devices"),
                                                                    "\\\\Address Space\\Dev"))
                            ->m_levels)
        if (doc.GetItemName(l) == "F")
            again = l;
    ASSERT_NE(again, nullptr);
    // A cancelled command reports false, unlike the completed ones above.
    EXPECT_FALSE(doc.MultiplyItem(again, f, &progress));
    EXPECT_EQ(Dump(m_pg), stored);
}

} // namespace
