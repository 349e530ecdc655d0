// The rules that keep rows usable, on real configuration databases: names a client can resolve,
// pasted copies with their names and references, Multiply of devices and data items, the
// protected default rows, level reads that fail, referrers of changed rows and list deletes.
#include "configurator/data/Clipboard.h"
#include "configurator/sensor/doc/TarnwickDoc.h"

#include "tests/configurator/data/data_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using cfgtest::ExecSql;
using cfgtest::QueryText;

// The type numbers that Add hands to InsertNewItem. They have to fit the parent: a device goes
// under AddressSpaceRoot, a conversion under ConversionsRoot, and folders and data items under a
// device or inside a folder.
constexpr int kDevice = 201;
constexpr int kDataItem = 203;
constexpr int kFolder = 40502;
constexpr int kConversion = 40503;

// The tests declare their documents as locals, so a document is destroyed before the prompts and
// views of the fixture that it reports to. Edits go through the document, while results are mostly
// read back from the database file with QueryText, which shows what was really stored and not just
// what the tree holds.
class RowRulesTest : public ::testing::Test
{
public:
    // ASSERT_TRUE needs a void function and leaves only this helper. After a failed open the view
    // is not added, but the calling test runs on with a document that has no database.
    void Open(CTarnwickDoc& doc, const zrl::test::ConfigurationDatabase& db)
    {
        ASSERT_TRUE(doc.OpenDatabase(db.Path().string())) << prompts.All();
        doc.AddView(&views);
    }

    // Looks only at the levels directly below the root level and compares table names, not the
    // names shown to the user. Without a match it returns null.
    CTagLevel* Root(CTarnwickDoc& doc, const char* table)
    {
        for (CTagLevel* level : doc.GetRootLevel()->m_levels)
            if (level->GetTable()->m_tableName == table)
                return level;
        return nullptr;
    }

    // A new row with its name (and other values), saved; null when the save was refused.
    CTagItem* Add(CTarnwickDoc& doc, CTagItem* parent, int type, const std::string& name,
                  std::initializer_list<std::pair<const char*, COleVariant>> values = {})
    {
        // The cast gives null both for a null parent and for a row that cannot hold children, such
        // as a data item, so InsertNewItem gets a null level in either case.
        CTagItem* row = doc.InsertNewItem(dynamic_cast<CTagLevel*>(parent), type);
        EXPECT_NE(row, nullptr);
        if (row == nullptr)
            return nullptr;
        // The object id is taken while the row surely exists. After a refused save the pointer is
        // not used again; the row is looked up by this id instead.
        const DWORD id = row->GetObjectId();
        doc.SetItemValueByName(row, "Name", COleVariant(std::string_view(name)));
        for (const auto& [column, value] : values)
            doc.SetItemValueByName(row, column, value);
        // A refused row is discarded, so that no pending edit is left in the tree for the next
        // case of a loop. The last error text has to survive the discard, because callers read it
        // after they got null back.
        if (!doc.SaveItem(row, nullptr, FALSE)) {
            if (CTagItem* still = doc.FindObject(id))
                doc.DiscardItemChanges(still, nullptr);
            return nullptr;
        }
        return row;
    }

    // Loads the children if needed, then searches sublevels before plain items, so a folder wins
    // over a data item of the same name. Null comes back for a null or childless row, for a level
    // that could not be read and for an unknown name. Because null goes in as well as out, calls
    // can be nested to walk down a path.
    CTagItem* Child(CTarnwickDoc& doc, CTagItem* level, const std::string& name)
    {
        auto* l = dynamic_cast<CTagLevel*>(level);
        if (l == nullptr || !doc.SafeLoadChildren(l))
            return nullptr;
        for (CTagLevel* child : l->m_levels)
            if (doc.GetItemName(child) == name)
                return child;
        for (CTagItem* child : l->m_items)
            if (doc.GetItemName(child) == name)
                return child;
        return nullptr;
    }

    // Searches the tree anew on each call. Tests use it after a paste, or in a second document,
    // where a pointer taken earlier may not be the row they want.
    CTagItem* Device(CTarnwickDoc& doc, const std::string& name)
    {
        return Child(doc, Root(doc, "AddressSpaceRoot"), name);
    }

    // A conversion and a device with two data items that use it.
    void Fill(CTarnwickDoc& doc)
    {
        // The conversion has to be saved first, because its database ID goes into the Conversion
        // column of both data items.
        CTagItem* conv = Add(doc, Root(doc, "ConversionsRoot"), kConversion, "Scale");
        ASSERT_NE(conv, nullptr) << doc.GetLastErrorText();
        CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev1",
                            {{"IPAddress", COleVariant(std::string_view("10.0.0.7"))}});
        ASSERT_NE(dev, nullptr) << doc.GetLastErrorText();
        // The reference is the ID from GetItemID, not the object id that FindObject takes. The
        // names matter too: later tests look these rows up as Temp and Level and expect Temp to
        // come first.
        for (const char* name : {"Temp", "Level"})
            ASSERT_NE(
                Add(doc, dev, kDataItem, name,
                    {{"UseConversion", COleVariant::Bool(true)}, {"Conversion", COleVariant(doc.GetItemID(conv))}}),
                nullptr)
                << doc.GetLastErrorText();
    }

    // Texts pile up here over a whole test, so a step that checks its own messages clears
    // prompts.messages first.
    cfgtest::ScriptedPrompts prompts;
    // Receives the document's notifications with object id and hint; only the referrer test looks
    // at them.
    CRecordingViews views;
};

// Each bad name is tried on a new row, then one on a stored row, because insert and update both
// have to apply the rule.
TEST_F(RowRulesTest, NewAndChangedNamesUnderTheAddressSpaceAreIdentifiers)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
    ASSERT_NE(dev, nullptr) << doc.GetLastErrorText();
    struct Case
    {
        const char* root; // empty: under the device
        int type;
        const char* name;
        const char* refusal; // empty: stored
    };
    // The refusal is a fragment of the expected error text. The rule depends on the place: "Scale
    // 1 (mA)" is fine for a conversion, while "Cam 2" is refused for a device because of its
    // space. Conversions still may not contain a backslash, which separates the steps of a path
    // such as \\Conversions\Scale. An empty name fails the required field check, not the character
    // check.
    const Case cases[] = {
        {"", kDataItem, "Temp_2", ""},
        {"", kDataItem, "_hidden", ""},
        {"", kDataItem, "Press\"ure <1>", "invalid character(s). Under the address space a name must start"},
        {"", kDataItem, "A-1", "invalid character(s)"},
        {"", kDataItem, "A.B", "invalid character(s)"},
        {"", kDataItem, "9Lives", "invalid character(s)"},
        {"", kDataItem, "With space", "invalid character(s)"},
        {"", kFolder, "", "Value in field 'Name' is required."},
        {"AddressSpaceRoot", kDevice, "Cam 2", "invalid character(s)"},
        {"ConversionsRoot", kConversion, "Scale 1 (mA)", ""},
        {"ConversionsRoot", kConversion, "Back\\slash", "invalid character(s). A name must not contain '\\'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        prompts.messages.clear();
        CTagItem* parent = *c.root == 0 ? dev : Root(doc, c.root);
        // The three counts are joined as text, so 4, 2 and 1 would read "421". One row more in one
        // of these tables changes the string, which shows that a refused row did not reach them.
        const std::string before = QueryText(db.Path(), "SELECT count(*) FROM DataItems1") +
                                   QueryText(db.Path(), "SELECT count(*) FROM Folders1") +
                                   QueryText(db.Path(), "SELECT count(*) FROM Devices");
        CTagItem* row = Add(doc, parent, c.type, c.name);
        if (*c.refusal == 0) {
            EXPECT_NE(row, nullptr) << doc.GetLastErrorText();
            continue;
        }
        EXPECT_EQ(row, nullptr);
        EXPECT_NE(doc.GetLastErrorText().find(c.refusal), std::string::npos) << doc.GetLastErrorText();
        EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1") +
                      QueryText(db.Path(), "SELECT count(*) FROM Folders1") +
                      QueryText(db.Path(), "SELECT count(*) FROM Devices"),
                  before);
    }

    // A rename to a bad name is refused and the stored name stays.
    CTagItem* temp = Child(doc, dev, "Temp_2");
    ASSERT_NE(temp, nullptr);
    // A stored row has to be put into edit mode before its values are set. Add does not need this
    // call, because it works on a row fresh from InsertNewItem.
    ASSERT_TRUE(doc.BeginEditItem(temp));
    doc.SetItemValueByName(temp, "Name", COleVariant(std::string_view("Temp-2")));
    EXPECT_FALSE(doc.SaveItem(temp, nullptr, FALSE));
    // The text begins the refusal of a changed row; a refused new row says "Can't insert item"
    // instead.
    EXPECT_NE(doc.GetLastErrorText().find("Can't update "), std::string::npos) << doc.GetLastErrorText();
    doc.DiscardItemChanges(temp, nullptr);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name = 'Temp_2'"), "1");
}

// The name rule applies when a name is new or changed, not on each save. A bad name can therefore
// only get into the table here by plain SQL, past the document.
TEST_F(RowRulesTest, NamesStoredBeforeTheRuleAreShownAndKeptButNotCopied)
{
    zrl::test::ConfigurationDatabase db;
    std::string devId;
    {
        // This document is closed before the SQL update, so the second one has to read the changed
        // name from the file. Only devId outlives the block, because a database ID stays valid
        // across documents and an item pointer does not.
        CTarnwickDoc doc;
        Open(doc, db);
        CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
        ASSERT_NE(dev, nullptr);
        CTagItem* item = Add(doc, dev, kDataItem, "Temp");
        ASSERT_NE(item, nullptr);
        devId = std::to_string(doc.GetItemID(dev));
    }
    ExecSql(db.Path(), "UPDATE DataItems1 SET Name = 'A-1' WHERE Name = 'Temp'");
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* legacy = Child(doc, Device(doc, "Dev"), "A-1");
    ASSERT_NE(legacy, nullptr);
    // Another value of the row can be changed; its name stays as it was.
    ASSERT_TRUE(doc.BeginEditItem(legacy));
    doc.SetItemValueByName(legacy, "Description", COleVariant(std::string_view("kept")));
    EXPECT_TRUE(doc.SaveItem(legacy, nullptr, FALSE)) << doc.GetLastErrorText();
    EXPECT_EQ(QueryText(db.Path(), "SELECT Name || '|' || Description FROM DataItems1 WHERE ParentID = " + devId),
              "A-1|kept");

    // Copies would be new names: Multiply and paste refuse them and write nothing.
    COPCDocument::MultiplyParams p;
    // No base text is set, so the copies take the item's own name with a number behind it: "A-1"
    // and 1 give the "A-11" in the message. The refusal of this first copy stops the whole
    // command.
    p.numberOfItems = 3;
    p.firstAddress = 100;
    EXPECT_FALSE(doc.MultiplyItem(legacy, p));
    EXPECT_NE(prompts.All().find("Can't insert item 'A-11'."), std::string::npos) << prompts.All();
    CTagItem* dev = Device(doc, "Dev");
    // With the base text "7" the copies of the device would start with a digit, which is refused
    // just as "9Lives" is. The source name "Dev" is valid, so it is the base text that fails.
    COPCDocument::MultiplyParams digits;
    digits.baseText = "7";
    EXPECT_FALSE(doc.MultiplyItem(dev, digits));
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "1");
    const std::vector<BYTE> payload = doc.CopyItems({legacy->GetObjectId()}, FALSE);
    // The refused Multiply calls may have left texts like the one looked for below, so the list is
    // emptied to make sure the message comes from the paste.
    prompts.messages.clear();
    EXPECT_FALSE(doc.PasteItems(payload, dev->GetObjectId()));
    EXPECT_NE(prompts.All().find("invalid character(s)"), std::string::npos) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1"), "1");
}

// The first part pastes one payload twice beside its source to get two different free names. The
// second part alters the payload so that it no longer fits the table.
TEST_F(RowRulesTest, PastedCopiesGetCopyOfNamesAndForeignStructuresAreRefused)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
    CTagItem* folder = Add(doc, dev, kFolder, "F");
    ASSERT_NE(folder, nullptr);
    ASSERT_NE(Add(doc, folder, kDataItem, "A"), nullptr);
    const std::vector<BYTE> payload = doc.CopyItems({folder->GetObjectId()}, FALSE);
    ASSERT_TRUE(doc.PasteItems(payload, dev->GetObjectId())) << prompts.All();
    ASSERT_TRUE(doc.PasteItems(payload, dev->GetObjectId())) << prompts.All();
    const std::string id = std::to_string(doc.GetItemID(Device(doc, "Dev")));
    // NoConfig = 0 leaves out the folders that every new device gets by default. The inner query
    // sorts by ID, so the names come in the order in which the rows were made.
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, ',') FROM (SELECT Name FROM Folders1 WHERE ParentID = " +
                                       id + " AND NoConfig = 0 ORDER BY ID)"),
              "F,Copy_of_F,Copy_1_of_F");
    // Items inside a folder of a device are stored in DataItems2, those directly under the device
    // in DataItems1. The count of 3 is the source and two copies, all still named A: only the top
    // row of a paste is renamed, since names below it cannot clash.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2 WHERE Name = 'A'"), "3");

    // A data item from a database whose DataItems table has other columns.
    CTagItem* item = Child(doc, Child(doc, Device(doc, "Dev"), "F"), "A");
    ASSERT_NE(item, nullptr);
    const std::vector<BYTE> bytes = doc.CopyItems({item->GetObjectId()}, FALSE);
    struct Case
    {
        const char* what;
        void (*change)(CDataItem&);
    };
    // Names and values are changed in step, so the row itself stays consistent and only the
    // comparison with the destination table can fail. The first two cases change the number of
    // columns. The third keeps the number and changes one name, so comparing counts alone would
    // not catch it.
    const Case cases[] = {
        {"a column less",
         [](CDataItem& r) {
             r.m_columnNames.pop_back();
             r.m_values.pop_back();
         }},
        {"a column more",
         [](CDataItem& r) {
             r.m_columnNames.push_back("Extra");
             r.m_values.emplace_back(LONG{1});
         }},
        {"a column renamed", [](CDataItem& r) { r.m_columnNames[4] = "Watch"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The storage is loaded again for each case, so that one change does not carry over into
        // the next.
        std::unique_ptr<CDataStorage> foreign = CDataStorage::Load(bytes.data(), bytes.size());
        ASSERT_EQ(foreign->m_items.size(), 1u);
        c.change(*foreign->m_items.front());
        foreign->m_sourceDatabase = "/elsewhere/other.mdb";
        prompts.messages.clear();
        EXPECT_FALSE(doc.PasteItems(foreign->Save(), Device(doc, "Dev")->GetObjectId()));
        EXPECT_NE(prompts.All().find("Source database: '/elsewhere/other.mdb'"), std::string::npos) << prompts.All();
        EXPECT_NE(
            prompts.All().find("Can't copy source to destination. The destination database has diferent structure"),
            std::string::npos)
            << prompts.All();
        // The item A lives inside folder F and thus in DataItems2. A row pasted under the device
        // would land in DataItems1 as A or Copy_of_A, and the pattern finds both.
        EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1 WHERE Name LIKE '%A'"), "0");
    }
}

// One payload is pasted into two databases: its own, where the conversion can be found, and
// another one that lacks it.
TEST_F(RowRulesTest, APastedDeviceKeepsItsReferencesOrSaysWhichItLost)
{
    zrl::test::ConfigurationDatabase db;
    zrl::test::ConfigurationDatabase other("other.mdb");
    {
        CTarnwickDoc doc;
        Open(doc, db);
        Fill(doc);
    }
    // A fresh document: the conversions are not read until something asks for them.
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Device(doc, "Dev1");
    ASSERT_NE(dev, nullptr);
    const std::vector<BYTE> payload = doc.CopyItems({dev->GetObjectId()}, FALSE);
    ASSERT_TRUE(doc.PasteItems(payload, Root(doc, "AddressSpaceRoot")->GetObjectId())) << prompts.All();
    // The LEFT JOIN with ifnull keeps an item whose reference was lost and prints NULL for it; an
    // inner join would drop it from the list. The value -1 is how a true UseConversion is stored.
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(d.Name || '.' || i.Name || ':' || i.UseConversion || ':' || "
                                   "ifnull(c.Name, 'NULL'), ',') FROM DataItems1 i JOIN Devices d ON d.ID = i.ParentID "
                                   "LEFT JOIN Conversions c ON c.ID = i.Conversion"),
              "Dev1.Temp:-1:Scale,Dev1.Level:-1:Scale,Copy_of_Dev1.Temp:-1:Scale,Copy_of_Dev1.Level:-1:Scale");
    EXPECT_EQ(prompts.All().find("left empty"), std::string::npos) << prompts.All();

    // A database without that conversion: the paste goes on and names what it could not keep.
    CTarnwickDoc target;
    Open(target, other);
    // The other database has no Dev1, so the pasted device keeps its name and the path in the
    // message below has no Copy_of_ in it. A lost reference is reported but does not make the
    // paste fail.
    ASSERT_TRUE(target.PasteItems(payload, Root(target, "AddressSpaceRoot")->GetObjectId())) << prompts.All();
    EXPECT_EQ(QueryText(other.Path(), "SELECT count(*) FROM DataItems1 WHERE Conversion IS NULL"), "2");
    const std::string all = prompts.All();
    EXPECT_NE(all.find("they were left empty:\n\\\\Address Space\\Dev1\\Temp: Conversion -> \\\\Conversions\\Scale\n"),
              std::string::npos)
        << all;
}

// A new device brings its own default folders, and the source's subtree holds the same ones.
// Multiply with the subtree must not end up with both sets, and must still copy what the user
// added, here the folder Own.
TEST_F(RowRulesTest, MultiplyOfADeviceGivesEachCopyItsDefaultsOnceAndAnItemTheNextFreeAddress)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
    ASSERT_NE(dev, nullptr);
    ASSERT_NE(Add(doc, dev, kFolder, "Own"), nullptr);
    COPCDocument::MultiplyParams p;
    // Base text and count give the names Cam1 and Cam2; the source keeps its name.
    p.baseText = "Cam";
    p.numberOfItems = 2;
    ASSERT_TRUE(p.includeSubtree);
    ASSERT_TRUE(doc.MultiplyItem(dev, p)) << prompts.All();
    // The sorted inner query fixes the order of the two names. A default folder that was made
    // twice would appear twice in this list.
    EXPECT_EQ(
        QueryText(db.Path(),
                  "SELECT group_concat(d.Name || ':' || f.Name, ',') FROM (SELECT * FROM InspectionStatisticsFolders "
                  "ORDER BY ID) f JOIN Devices d ON d.ID = f.ParentID WHERE d.Name = 'Cam2'"),
        "Cam2:InspectionStatistics,Cam2:InspectionParameters");
    // Three devices, the source and two copies, with two default folders each make 6.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM InspectionStatisticsFolders"), "6");
    // An underscore in LIKE stands for any one character. The escape makes it a plain underscore,
    // so only names that really end in "_1" would count.
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1 WHERE Name LIKE '%\\_1' ESCAPE '\\'"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Folders1 WHERE Name = 'Own'"), "3");

    // The Multiply dialog proposes the first address after the item's own registers that no item
    // of the same location type in the device uses (the default rows' coils sit at 64 to 95).
    struct Case
    {
        const char* name;
        LONG location;
        LONG modbusType;
        LONG address;
        LONG proposed;
    };
    // Holding takes register 10, so 11 is free. Wide takes 20 and 21, 22 belongs to Next, so it
    // gets 23. Coil at 63 runs into the reserved coils 64 to 95 and gets 96. Gap at 9 would get
    // 10, but Holding has it, so 11 is proposed.
    const Case cases[] = {
        {"Holding", 4, 3, 10, 11},                         // INT: one register
        {"Wide", 4, 10, 20, 23},                           // REAL: two registers, and Next sits at 22
        {"Next", 4, 3, 22, 23},    {"Coil", 0, 1, 63, 96}, // the reserved coils follow
        {"Gap", 4, 3, 9, 11},                              // 10 is taken by Holding
    };
    for (const Case& c : cases)
        ASSERT_NE(Add(doc, dev, kDataItem, c.name,
                      {{"LocationType", COleVariant(c.location)},
                       {"ModbusType", COleVariant(c.modbusType)},
                       {"StartingAddress", COleVariant(c.address)}}),
                  nullptr)
            << doc.GetLastErrorText();
    // A second loop is needed because a proposal depends on the other rows: Wide is added before
    // Next, and without Next its answer would be 22 and not 23.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doc.GetMultiplyFirstAddress(Child(doc, dev, c.name)), c.proposed);
    }
    EXPECT_EQ(doc.GetMultiplyFirstAddress(dev), 0);
}

// The rule is checked at each way in: the Can... questions that enable a command, the copy itself,
// and the paste and drop calls, which must refuse even when nobody asked first.
TEST_F(RowRulesTest, NoConfigRowsAreNeitherCopiedNorTargetsOfAPasteOrDrop)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
    CTagItem* folder = Add(doc, dev, kFolder, "F");
    CTagItem* item = Add(doc, folder, kDataItem, "A");
    ASSERT_NE(item, nullptr);
    // The test does not add these rows; they come with the new device. ReservedRegistersBits and
    // Inputs are levels, and Trigger is a data item two folders deep.
    CTagItem* reserved = Child(doc, dev, "ReservedRegistersBits");
    CTagItem* inputs = Child(doc, reserved, "Inputs");
    CTagItem* trigger = Child(doc, inputs, "Trigger");
    ASSERT_NE(trigger, nullptr);

    EXPECT_TRUE(doc.CanCopyItem(item));
    EXPECT_FALSE(doc.CanCopyItem(trigger));
    EXPECT_FALSE(doc.CanCopyItem(inputs));
    EXPECT_TRUE(doc.CanPaste(folder));
    EXPECT_FALSE(doc.CanPaste(inputs));
    EXPECT_FALSE(doc.CanPaste(nullptr));
    // A copy of a NoConfig row holds nothing to paste.
    std::unique_ptr<CDataStorage> none = [&] {
        // CopyItems leaves the protected row out, yet its bytes must still load as a storage, one
        // with no rows in it.
        const std::vector<BYTE> bytes = doc.CopyItems({trigger->GetObjectId()}, FALSE);
        return CDataStorage::Load(bytes.data(), bytes.size());
    }();
    EXPECT_EQ(none->GetTotalCount(), 0);

    CTransferFormats data;
    data.formats = doc.RenderDataStorage({item->GetObjectId()}, FALSE);
    EXPECT_TRUE(doc.CanDrop(data, dynamic_cast<CTagLevel*>(folder)));
    EXPECT_FALSE(doc.CanDrop(data, dynamic_cast<CTagLevel*>(inputs)));
    EXPECT_FALSE(doc.CanDrop(data, nullptr));
    // Inputs is a folder inside a folder, so a row pasted into it would go to DataItems3, where
    // Trigger is stored too.
    const std::string before = QueryText(db.Path(), "SELECT count(*) FROM DataItems3");
    EXPECT_FALSE(doc.DoPasteItems(data, inputs->GetObjectId()));
    EXPECT_FALSE(doc.DoDrop(data, inputs->GetObjectId(), DropEffect::Copy));
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3"), before);
    // The same data on an ordinary folder goes in.
    EXPECT_TRUE(doc.DoDrop(data, folder->GetObjectId(), DropEffect::Copy)) << prompts.All();
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems2 WHERE Name = 'Copy_of_A'"), "1");
}

// A failed read has to be remembered for the level. Treated as empty, it would hide existing rows;
// tried again on each access, it would show the same box over and over.
TEST_F(RowRulesTest, ALevelThatCannotBeReadSaysSoOnce)
{
    zrl::test::ConfigurationDatabase db;
    {
        CTarnwickDoc doc;
        Open(doc, db);
        ASSERT_NE(Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev"), nullptr);
    }
    CTarnwickDoc doc;
    Open(doc, db);
    // Finding the device loads the children of the address space only. The device's own children
    // are still unread when the tables are dropped, so the next load has to go to the database and
    // fail.
    CTagItem* dev = Device(doc, "Dev");
    ASSERT_NE(dev, nullptr);
    // The table of the device's folders goes away under the open document.
    ExecSql(db.Path(), "PRAGMA foreign_keys = OFF; DROP TABLE Folders3; DROP TABLE DataItems4; DROP TABLE DataItems3; "
                       "DROP TABLE Folders2; DROP TABLE DataItems2; DROP TABLE Folders1;");
    prompts.messages.clear();
    EXPECT_FALSE(doc.SafeLoadChildren(dynamic_cast<CTagLevel*>(dev)));
    ASSERT_EQ(prompts.messages.size(), 1u) << prompts.All();
    EXPECT_NE(prompts.All().find(" subitems (\\\\Address Space\\Dev):"), std::string::npos) << prompts.All();
    // The database's own records come with it.
    EXPECT_NE(doc.GetLastErrorText().find("Folders1"), std::string::npos) << doc.GetLastErrorText();
    // Not an empty level afterwards either, and no second box.
    EXPECT_FALSE(doc.SafeLoadChildren(dynamic_cast<CTagLevel*>(dev)));
    // A level whose children are unknown takes no new row either, and the refusal adds no message.
    EXPECT_EQ(doc.InsertNewItem(dynamic_cast<CTagLevel*>(dev), kDataItem), nullptr);
    EXPECT_EQ(prompts.messages.size(), 1u);
}

// Temp and Level both refer to the conversion Scale, so a change of that one row has to reach two
// rows that were not edited themselves.
TEST_F(RowRulesTest, RowsThatReferToAWrittenRowAreToldAndARowInUseStays)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    Fill(doc);
    CTagItem* dev = Device(doc, "Dev1");
    CTagItem* temp = Child(doc, dev, "Temp");
    CTagItem* level = Child(doc, dev, "Level");
    CTagItem* conv = Child(doc, Root(doc, "ConversionsRoot"), "Scale");
    ASSERT_TRUE(temp != nullptr && level != nullptr && conv != nullptr);
    // Collects the hints sent for one object in the order they came. Events with a negative hint
    // are left out.
    auto hintsFor = [&](DWORD id) {
        std::vector<int> out;
        for (const auto& e : views.events)
            if (e.objectId == id && e.hint >= 0)
                out.push_back(e.hint);
        return out;
    };

    views.Clear();
    ASSERT_TRUE(doc.BeginEditItem(conv));
    doc.SetItemValueByName(conv, "Name", COleVariant(std::string_view("Gain")));
    ASSERT_TRUE(doc.SaveItem(conv, nullptr, FALSE)) << doc.GetLastErrorText();
    // Comparing whole vectors asks for exactly one hint: both a missing and a repeated
    // notification would fail.
    EXPECT_EQ(hintsFor(temp->GetObjectId()), std::vector<int>{4});
    EXPECT_EQ(hintsFor(level->GetObjectId()), std::vector<int>{4});
    // The column stores an ID, but its text is the name of the row it refers to, so the new name
    // shows although Temp was not touched.
    EXPECT_EQ(doc.GetItemValueText(temp, temp->GetColumnIndex("Conversion")), "Gain");

    // A row that others use is not deleted: they keep their reference and hear nothing.
    views.Clear();
    // The id is read before the delete, because conv would no longer be usable if the delete went
    // through.
    const DWORD convId = conv->GetObjectId();
    EXPECT_FALSE(doc.DeleteItem(conv));
    for (const auto& e : views.events)
        EXPECT_NE(e.hint, 5) << e.objectId;
    EXPECT_EQ(doc.FindObject(convId), conv);
    EXPECT_EQ(doc.GetItemValueText(temp, temp->GetColumnIndex("Conversion")), "Gain");
    EXPECT_EQ(doc.GetItemValueText(level, level->GetColumnIndex("Conversion")), "Gain");
}

TEST_F(RowRulesTest, DeletingManyRowsShowsProgressAndACancelKeepsTheRest)
{
    zrl::test::ConfigurationDatabase db;
    CTarnwickDoc doc;
    Open(doc, db);
    CTagItem* dev = Add(doc, Root(doc, "AddressSpaceRoot"), kDevice, "Dev");
    std::vector<DWORD> ids;
    for (const char* name : {"A", "B", "C", "D", "E"})
        ids.push_back(Add(doc, dev, kDataItem, name)->GetObjectId());
    CRecordingProgress progress;
    // Of the five rows A and B are gone when the cancel comes at step 3, so the call returns 2.
    // They are not brought back, and C, D and E stay.
    progress.cancelAtStep = 3;
    EXPECT_EQ(doc.DeleteItems(ids, nullptr, &progress), 2);
    EXPECT_EQ(progress.Params().kind, 1);
    EXPECT_EQ(progress.Params().caption, 50035u);
    EXPECT_EQ(progress.Params().range, 5);
    EXPECT_EQ(progress.texts.front(), "Deleting '\\\\Address Space\\Dev\\A'");
    EXPECT_TRUE(progress.Closed());
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(Name, ',') FROM DataItems1"), "C,D,E");

    // Without a cancel every row goes; a protected row is refused and counted out.
    CTagItem* trigger = Child(doc, Child(doc, Child(doc, dev, "ReservedRegistersBits"), "Inputs"), "Trigger");
    ASSERT_NE(trigger, nullptr);
    // The list now has six ids: A and B, which no longer exist, C, D and E, and the protected
    // Trigger. Only the middle three can be deleted, so the result is 3, and neither the stale ids
    // nor the refusal stop the run.
    ids.push_back(trigger->GetObjectId());
    CRecordingProgress all;
    EXPECT_EQ(doc.DeleteItems(ids, nullptr, &all), 3);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems3 WHERE Name = 'Trigger'"), "1");
    EXPECT_NE(prompts.All().find("This item may not be deleted."), std::string::npos);
}

} // namespace
