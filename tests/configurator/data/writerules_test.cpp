// The rules every write of a row obeys, whichever path it comes from: a required value must be
// there (an empty text is none, NULL stays apart from ""), a text fits its column and the message
// says which field and what is allowed, a row others refer to is not deleted, and a lost ID
// series never hands out an ID in use.
#include "data_fixture.h"

#include "configurator/data/IDs.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"

#include <gtest/gtest.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

class WriteRules : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ExecSql(db.Path(),
                "INSERT INTO DeviceParameters (ID, ParentID, Name, Sequence) VALUES (100, 3, 'Params1', 1);"
                "INSERT INTO Devices (ID, ParentID, Name, Sequence, Parameters) VALUES (100, 1, 'Dev1', 1, 100);"
                "INSERT INTO Conversions (ID, ParentID, Name, Sequence) VALUES (100, 2, 'Lin', 1);"
                "INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, Conversion) VALUES (100, 100, 'I1', 1, 100);"
                "INSERT INTO LimitAlarmDefinitions (ID, ParentID, Name, Sequence) VALUES (100, 5, 'Limit1', 1);"
                "INSERT INTO IDSequences (SeqName, ID) VALUES ('DeviceParameters', 100), ('Devices', 100),"
                " ('Conversions', 100), ('DataItems1', 100), ('LimitAlarmDefinitions', 100);");
        database.SetConnection(std::make_unique<CDBConnect>());
        ASSERT_TRUE(database.GetConnection().Connect(db.Path().string())) << prompts.All();
        root = std::make_unique<CRootLevel>(&database);
        root->LoadChildren();
    }
    void TearDown() override
    {
        root.reset();
        database.GetConnection().Close();
    }

    CTablesDef& Tables() { return database.GetConnection().GetTables(); }

    // The row of a table below one of the root levels, loaded as the tree loads it.
    CTagItem* Row(const char* rootTable, const char* table, const char* name)
    {
        for (CTagLevel* level : root->m_levels)
            if (level->GetTable()->m_tableName == rootTable) {
                level->LoadChildren();
                return level->FindChild(Tables().FindTable(table), name);
            }
        return nullptr;
    }

    CTagItem* NewRow(const char* rootTable, const char* table, const char* name)
    {
        CTagLevel* parent = nullptr;
        for (CTagLevel* level : root->m_levels)
            if (level->GetTable()->m_tableName == rootTable)
                parent = level;
        CDataAccessBase* t = Tables().FindTable(table);
        auto* row = new CTagItem;
        EXPECT_TRUE(row->Create(parent, t, nullptr, &database, TRUE));
        row->SetValue(row->GetColumnIndex("ID"),
                      database.GetConnection().GetIDAllocator()->GetID(t->GetEffectiveTableName()));
        row->SetValue(row->GetColumnIndex("ParentID"), parent->GetID());
        row->SetValue(row->GetColumnIndex("Name"), COleVariant(std::string_view(name)));
        row->SetValue(row->GetColumnIndex("Sequence"), COleVariant(LONG{1}));
        return row;
    }

    // The text the user sees for a refused write, or "" when it was written.
    static std::string Refusal(const std::function<void()>& write)
    {
        try {
            write();
        } catch (const COLEDBException& e) {
            return e.GetErrorText();
        }
        return {};
    }

    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDocDatabase database;
    std::unique_ptr<CRootLevel> root;
};

} // namespace

TEST_F(WriteRules, ARequiredTextMayNotBeEmptyWhileAnOptionalOneKeepsItsEmptyText)
{
    struct Case
    {
        const char* column;
        COleVariant value;
        const char* refusal; // "" when the value is stored
        const char* stored;  // as SQLite reads it back
    };
    const Case cases[] = {
        {"ReturnToNormalMessageBody", COleVariant(std::string_view("")),
         "Value in field 'ReturnToNormalMessageBody' is required.", "Return to normal"},
        {"HiMessageBody", COleVariant::Null(), "Value in field 'HiMessageBody' is required.", "Hi alarm"},
        {"HiMessageBody", COleVariant(std::string_view("Too hot")), "", "Too hot"},
        {"Name", COleVariant(std::string_view(std::string(51, 'x'))),
         "Value in field 'Name' is too long: at most 50 characters are allowed.", "Limit1"},
        // Fifty characters of two bytes each fit a TEXT(50).
        {"LoLoMessageBody", COleVariant(std::string_view([] {
             std::string s;
             for (int i = 0; i < 50; ++i)
                 s += "\xC3\xA9";
             return s;
         }())),
         "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        CTagItem* limit = Row("AlarmDefinitionsRoot", "LimitAlarmDefinitions", "Limit1");
        ASSERT_NE(limit, nullptr);
        ASSERT_TRUE(limit->BeginEdit());
        limit->SetValue(limit->GetColumnIndex(c.column), c.value);
        const std::string refusal = Refusal([&] { limit->Save(); });
        if (*c.refusal == '\0') {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
            EXPECT_EQ(refusal.find("constraint"), std::string::npos) << refusal;
            limit->CancelEdit();
        }
        if (c.stored != nullptr) {
            EXPECT_EQ(QueryText(db.Path(), std::string("SELECT ") + c.column + " FROM LimitAlarmDefinitions"),
                      c.stored);
        }
    }

    // A new row is held to the same rule.
    CTagItem* digital = NewRow("AlarmDefinitionsRoot", "DigitalAlarmDefinitions", "Digital1");
    digital->SetValue(digital->GetColumnIndex("MessageBody"), COleVariant(std::string_view("")));
    EXPECT_EQ(Refusal([&] { digital->Save(); }).rfind("Value in field 'MessageBody' is required.", 0), 0u);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DigitalAlarmDefinitions"), "0");
    delete digital;

    // An optional text keeps "" apart from NULL.
    CTagItem* item = nullptr;
    for (CTagLevel* level : root->m_levels)
        if (level->GetTable()->m_tableName == "AddressSpaceRoot") {
            level->LoadChildren();
            auto* device = dynamic_cast<CTagLevel*>(level->FindChild(Tables().FindTable("Devices"), "Dev1"));
            ASSERT_NE(device, nullptr);
            device->LoadChildren();
            item = device->FindChild(Tables().FindTable("DataItems1"), "I1");
        }
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(item->BeginEdit());
    item->SetValue(item->GetColumnIndex("DefDisplay"), COleVariant(std::string_view("")));
    EXPECT_EQ(Refusal([&] { item->Save(); }), "");
    EXPECT_EQ(QueryText(db.Path(), "SELECT quote(DefDisplay) FROM DataItems1"), "''");
}

TEST_F(WriteRules, RowsStoredBeforeTheRuleStillSave)
{
    // An empty required text written by an older program: other changes to the row still save.
    ExecSql(db.Path(), "UPDATE LimitAlarmDefinitions SET LoMessageBody = ''");
    root->LoadChildren();
    CTagItem* limit = Row("AlarmDefinitionsRoot", "LimitAlarmDefinitions", "Limit1");
    ASSERT_NE(limit, nullptr);
    ASSERT_TRUE(limit->BeginEdit());
    limit->SetValue(limit->GetColumnIndex("HiSeverity"), COleVariant(LONG{900}));
    EXPECT_EQ(Refusal([&] { limit->Save(); }), "");
    EXPECT_EQ(QueryText(db.Path(), "SELECT HiSeverity || '|' || LoMessageBody FROM LimitAlarmDefinitions"), "900|");
}

TEST_F(WriteRules, ARowOthersReferToIsNotDeleted)
{
    struct Case
    {
        const char* rootTable;
        const char* table;
        const char* name;
        const char* refusal;
        const char* reference; // the referring column as SQLite reads it afterwards
    };
    const Case cases[] = {
        {"DeviceParametersRoot", "DeviceParameters", "Params1", "It is used by Device 'Dev1'.",
         "SELECT Parameters FROM Devices"},
        {"ConversionsRoot", "Conversions", "Lin", "It is used by Data Item 'I1'.", "SELECT Conversion FROM DataItems1"},
    };
    static const CMessageEntry types[] = {{201, "Device\tCtrl+D"}, {203, "Data Item\tCtrl+I"}};
    AddMessages(types, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        CTagItem* row = Row(c.rootTable, c.table, c.name);
        ASSERT_NE(row, nullptr);
        const std::string refusal = Refusal([&] { row->Delete(); });
        EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        EXPECT_FALSE(row->IsDeleted());
        EXPECT_EQ(QueryText(db.Path(), std::string("SELECT count(*) FROM ") + c.table), "1");
        EXPECT_EQ(QueryText(db.Path(), c.reference), "100");
    }

    // Once nothing refers to it, the row goes.
    ExecSql(db.Path(), "UPDATE DataItems1 SET Conversion = NULL");
    CTagItem* conversion = Row("ConversionsRoot", "Conversions", "Lin");
    EXPECT_EQ(Refusal([&] { conversion->Delete(); }), "");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Conversions"), "0");
}

TEST_F(WriteRules, ALostIdSeriesStartsAboveTheTablesRows)
{
    // The series row is gone while a row holds ID 100: the first new row must not collide.
    ExecSql(db.Path(), "DELETE FROM IDSequences WHERE SeqName = 'LimitAlarmDefinitions'");
    CTagItem* limit = NewRow("AlarmDefinitionsRoot", "LimitAlarmDefinitions", "Limit2");
    EXPECT_EQ(VariantToLong(limit->GetID()), 101);
    EXPECT_EQ(Refusal([&] { limit->Save(); }), "");
    EXPECT_EQ(QueryText(db.Path(), "SELECT group_concat(ID) FROM LimitAlarmDefinitions"), "100,101");
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID FROM IDSequences WHERE SeqName = 'LimitAlarmDefinitions'"), "102");
    delete limit;
}
