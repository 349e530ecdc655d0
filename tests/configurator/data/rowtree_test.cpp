// The row tree over a schema database: loading, inserting, editing and deleting rows, with the
// values bound by each column's type and the database as the judge of what it accepts.
#include "data_fixture.h"

#include "configurator/data/IDs.h"
#include "configurator/data/Messages.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Utilities.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

namespace {

// Drives the row tree against a fresh schema database for each test, checking each step both in
// the tree and by SQL on the file. SetUp connects, creates the root level and loads its children;
// Child then loads a level and finds a row by table name, and NewRow prepares an unsaved row below
// it. A row reaches the database through Save and the tree through AddChild, in that order. Later
// changes go through BeginEdit, SetValue and then Save or CancelEdit.
class RowTree : public ::testing::Test
{
protected:
    void SetUp() override
    {
        database.SetConnection(std::make_unique<CDBConnect>());
        ASSERT_TRUE(Connection().Connect(db.Path().string())) << prompts.All();
        root = std::make_unique<CRootLevel>(&database);
        root->LoadChildren();
    }
    void TearDown() override
    {
        // The tree goes first, while the database and connection that its rows work with are still
        // usable.
        root.reset();
        Connection().Close();
    }

    CDBConnect& Connection() { return database.GetConnection(); }
    CTablesDef& Tables() { return Connection().GetTables(); }

    CTagLevel* Child(CTagLevel* level, const char* table)
    {
        // A level's children have to be loaded before m_levels can be searched. The result is null
        // if no child belongs to the table, and the row found stays in the tree.
        level->LoadChildren();
        for (CTagLevel* child : level->m_levels)
            if (child->GetTable()->m_tableName == table)
                return child;
        return nullptr;
    }

    // A new row as the document makes one: defaults, then ID, parent, name and Sequence.
    template <class Row>
    Row* NewRow(CTagLevel* parent, const char* table, const char* name)
    {
        CDataAccessBase* t = Tables().FindTable(table);
        auto* row = new Row;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function must return a pointer. The row is neither saved nor added to the parent yet,
        // and until AddChild it is the caller's to delete.
        EXPECT_TRUE(row->Create(parent, t, nullptr, &database, TRUE));
        // The ID comes from the series of the effective table name, the one the allocator is asked
        // for, and not from the name passed in.
        row->SetValue(row->GetColumnIndex("ID"), Connection().GetIDAllocator()->GetID(t->GetEffectiveTableName()));
        row->SetValue(row->GetColumnIndex("ParentID"), parent->GetID());
        row->SetValue(row->GetColumnIndex("Name"), COleVariant(std::string_view(name)));
        row->SetValue(row->GetColumnIndex("Sequence"), COleVariant(LONG{1}));
        return row;
    }

    // Members are destroyed in reverse order: the tree before the database object, that before the
    // scratch file, and the prompts last, so messages can still be recorded during the teardown.
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDocDatabase database;
    std::unique_ptr<CRootLevel> root;
};

} // namespace

TEST_F(RowTree, LoadsTheRootTablesInTreeOrder)
{
    ASSERT_EQ(root->m_levels.size(), 5u);
    std::vector<std::string> tables;
    for (CTagLevel* level : root->m_levels)
        tables.push_back(level->GetTable()->m_tableName);
    EXPECT_EQ(tables, (std::vector<std::string>{"AddressSpaceRoot", "ConversionsRoot", "DeviceParametersRoot",
                                                "SimulationSignalsRoot", "AlarmDefinitionsRoot"}));
    // AddressSpaceRoot comes first in the order just checked.
    CTagLevel* space = root->m_levels.front();
    EXPECT_EQ(VariantToLong(space->GetID()), 1);
    EXPECT_TRUE(space->IsEmpty());
    // Both lookups, by object ID and by table name with row ID, must lead to the very node in the
    // tree, not to an equal copy.
    EXPECT_EQ(database.FindLevel(space->GetObjectId()), space);
    EXPECT_EQ(database.m_index.FindByID("AddressSpaceRoot", 1), space);
}

TEST_F(RowTree, InsertEditAndDeleteReachTheDatabase)
{
    CTagLevel* space = Child(root.get(), "AddressSpaceRoot");
    // The apostrophe would end a quoted SQL literal early, so the name arrives whole only if it is
    // bound or escaped.
    auto* device = NewRow<CTagLevel>(space, "Devices", "Dev'ice");
    EXPECT_EQ(device->GetEditState(), kEditStateNew);
    // Defaults come from the database's column information.
    EXPECT_EQ(
        VariantToLong(device->GetValue(device->GetColumnIndex("TCPPort"))),
        std::stol(QueryText(db.Path(), "SELECT dflt_value FROM pragma_table_info('Devices') WHERE name = 'TCPPort'")));
    ASSERT_TRUE(device->Save());
    space->AddChild(device);
    const LONG id = VariantToLong(device->GetID());
    EXPECT_EQ(id, 100); // a new sequence starts at 100
    EXPECT_EQ(QueryText(db.Path(), "SELECT Name FROM Devices WHERE ID = 100"), "Dev'ice");
    // Names are matched without regard to case: "DEV'ICE" finds "Dev'ice".
    EXPECT_EQ(space->FindChild(Tables().FindTable("Devices"), "DEV'ICE"), device);

    // Gives the device a row below it, so that the delete at the end has something to cascade to.
    auto* item = NewRow<CTagItem>(device, "DataItems1", "Item");
    ASSERT_TRUE(item->Save());
    device->AddChild(item);

    ASSERT_TRUE(device->BeginEdit());
    // An edit is already open, so a second one is refused and the first goes on.
    EXPECT_FALSE(device->BeginEdit());
    device->SetValue(device->GetColumnIndex("Name"), COleVariant(std::string_view("Renamed")));
    ASSERT_TRUE(device->Save());
    EXPECT_EQ(QueryText(db.Path(), "SELECT Name FROM Devices WHERE ID = 100"), "Renamed");
    // The lookup by name has to follow the rename: the old name finds nothing and the new one
    // finds the same object.
    EXPECT_EQ(space->FindChild(Tables().FindTable("Devices"), "Dev'ice"), nullptr);
    EXPECT_EQ(space->FindChild(Tables().FindTable("Devices"), "Renamed"), device);

    // The database cascades the delete to the rows below.
    ASSERT_TRUE(device->Delete());
    // The object outlives Delete and is only marked, so the pointer can still be asked.
    EXPECT_TRUE(device->IsDeleted());
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "0");
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM DataItems1"), "0");
}

TEST_F(RowTree, RefusedWritesLeaveTheTreeAsItWas)
{
    CTagLevel* space = Child(root.get(), "AddressSpaceRoot");
    auto* device = NewRow<CTagLevel>(space, "Devices", "Device");
    ASSERT_TRUE(device->Save());
    space->AddChild(device);
    // The trigger makes the database itself refuse the delete, which Delete passes on as an
    // exception.
    ExecSql(db.Path(), "CREATE TRIGGER Refuse BEFORE DELETE ON Devices BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    EXPECT_THROW(device->Delete(), COLEDBException);
    // The tree may change only after the database has agreed: the row is not marked and is still
    // last in its parent's list.
    EXPECT_FALSE(device->IsDeleted());
    EXPECT_EQ(space->m_levels.back(), device);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "1");

    // A text over the column's limit: refused, and the pending values stay for the user.
    ASSERT_TRUE(device->BeginEdit());
    device->SetValue(device->GetColumnIndex("Name"), COleVariant(std::string_view(std::string(51, 'x'))));
    EXPECT_THROW(device->Save(), COLEDBException);
    // The failed Save leaves the edit open with the long name pending. Only CancelEdit brings back
    // "Device", and the stored row never changed.
    EXPECT_EQ(device->GetEditState(), kEditStateModified);
    device->CancelEdit();
    EXPECT_EQ(device->GetName(), "Device");
    EXPECT_EQ(QueryText(db.Path(), "SELECT Name FROM Devices"), "Device");
}

TEST_F(RowTree, ValuesAreBoundByTheColumnsType)
{
    CTagLevel* alarms = Child(root.get(), "AlarmDefinitionsRoot");
    auto* limit = NewRow<CTagItem>(alarms, "LimitAlarmDefinitions", "Limit");
    // A tiny value, whatever the process locale, and a text bound to an integer column.
    const char* previous = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // Written with a fixed six decimals this number would become 0, and under the German locale a
    // formatted number would carry a decimal comma. If that locale is not installed, setlocale
    // returns null and the test runs under the current one.
    limit->SetValue(limit->GetColumnIndex("HiValue"), COleVariant(1.25e-300));
    limit->SetValue(limit->GetColumnIndex("LoValue"), COleVariant(-0.5));
    limit->SetValue(limit->GetColumnIndex("HiSeverity"), COleVariant(std::string_view("700")));
    ASSERT_TRUE(limit->Save());
    if (previous)
        std::setlocale(LC_NUMERIC, "C");
    // The comparison is made inside SQL, so no rounding in a text form can hide a lost digit; "1"
    // means equal.
    EXPECT_EQ(QueryText(db.Path(), "SELECT HiValue = 1.25e-300 FROM LimitAlarmDefinitions"), "1");
    EXPECT_EQ(QueryText(db.Path(), "SELECT LoValue FROM LimitAlarmDefinitions"), "-0.5");
    // The type and value are joined into one text: "integer700" shows that the text "700" was
    // stored as a number.
    EXPECT_EQ(QueryText(db.Path(), "SELECT typeof(HiSeverity) || HiSeverity FROM LimitAlarmDefinitions"), "integer700");

    // Values that the column cannot take are refused with the conversion message.
    ASSERT_TRUE(limit->BeginEdit());
    limit->SetValue(limit->GetColumnIndex("HiValue"), COleVariant(std::numeric_limits<double>::quiet_NaN()));
    try {
        limit->Save();
        // Reached only if Save did not throw.
        ADD_FAILURE() << "NaN was written";
    } catch (const COLEDBException& e) {
        EXPECT_NE(e.GetErrorText().find("Can't convert VARIANT value"), std::string::npos);
    }
    // The edit is still open after the refused Save, so no new BeginEdit is needed. HiValue gets a
    // valid number first, so that the next refusal can come only from the text "high".
    limit->SetValue(limit->GetColumnIndex("HiValue"), COleVariant(1.0));
    limit->SetValue(limit->GetColumnIndex("HiSeverity"), COleVariant(std::string_view("high")));
    EXPECT_THROW(limit->Save(), COLEDBException);
    limit->CancelEdit();
    EXPECT_EQ(QueryText(db.Path(), "SELECT HiSeverity FROM LimitAlarmDefinitions"), "700");
    // This row was never passed to AddChild, so the tree does not own it and the test must free
    // it.
    delete limit;
}

TEST_F(RowTree, ChildQueryBindsItsValues)
{
    CDataAccessBase* devices = Tables().FindTable("Devices");
    COleVariant parent(LONG{1}), null = COleVariant::Null();
    CString sql = devices->BuildChildQuery(parent, null);
    // The parent's ID appears only as a placeholder in the text; the value travels separately.
    EXPECT_NE(sql.find("WHERE ([T1].[ParentID] = ?) ORDER BY [T1].[ID]"), std::string::npos) << sql;
    CParameters parameters = devices->BuildChildParameters(parent, null);
    // One "?" in the query calls for exactly one parameter. Parameters are counted from 1, and the
    // first holds the parent ID 1 as an integer.
    ASSERT_EQ(parameters.Count(), 1u);
    EXPECT_EQ(parameters.Get(1), CDBValue::Integer(1));
    // No device was inserted in this test's own database, so the count is 0.
    EXPECT_EQ(devices->GetRecordCount(*Connection().GetSession()), 0);
}
