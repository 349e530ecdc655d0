// The schema's table registry: tree order, definitions, column maps and references, checked
// against the schema database.
#include "configurator/data/DBConnect.h"
#include "configurator/data/DataHooks.h"
#include "configurator/sensor/TarnwickTables.h"
#include "platform/db/text.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>

namespace {

// The schema's tables, handed to the data layer before any test connects, as the document does.
[[maybe_unused]] const bool kSchemaTablesRegistered = (RegisterTarnwickTables(), true);

} // namespace

// No connection is opened here, so everything checked comes from the registration above and not
// from a database.
TEST(TableRegistry, TreeOrderAndDefinitions)
{
    CTablesDef tables;
    std::vector<std::string> order;
    for (CDataAccessBase* table : tables.m_tables)
        order.push_back(table->m_tableName);
    // The order is depth first, with a parent ahead of its children. Below Devices the walk goes
    // down through Folders1, Folders2 and Folders3 to DataItems4, then meets the shallower item
    // tables on the way back, and DataItems1 comes last.
    const std::vector<std::string> expected = {"Root",
                                               "AddressSpaceRoot",
                                               "Devices",
                                               "Folders1",
                                               "Folders2",
                                               "Folders3",
                                               "DataItems4",
                                               "DataItems3",
                                               "DataItems2",
                                               "InspectionStatisticsFolders",
                                               "InspectionStatisticsDataItems",
                                               "DataItems1",
                                               "ConversionsRoot",
                                               "Conversions",
                                               "DeviceParametersRoot",
                                               "DeviceParameters",
                                               "SimulationSignalsRoot",
                                               "SimulationSignals",
                                               "AlarmDefinitionsRoot",
                                               "LimitAlarmDefinitions",
                                               "DigitalAlarmDefinitions"};
    EXPECT_EQ(order, expected);

    for (const char* fixed :
         {"Root", "AddressSpaceRoot", "ConversionsRoot", "DeviceParametersRoot", "SimulationSignalsRoot",
          "AlarmDefinitionsRoot", "InspectionStatisticsFolders", "InspectionStatisticsDataItems"})
        EXPECT_EQ(tables.FindTable(fixed)->m_fixed, 1) << fixed;
    for (const char* editable : {"Devices", "Folders2", "DataItems3", "Conversions", "DigitalAlarmDefinitions"})
        EXPECT_EQ(tables.FindTable(editable)->m_fixed, 0) << editable;
    // The lower-case spelling must find AddressSpaceRoot, so lookup by name ignores case.
    EXPECT_EQ(tables.m_addressSpaceTable, tables.FindTable("addressspaceroot"));
    ASSERT_NE(tables.m_upgradeManager, nullptr);

    // GetChildren is called on the branch type, so the cast checks two things at once: the node
    // exists, and it can have children.
    auto* devices = dynamic_cast<CDABBranch*>(tables.LookupTableNode("Devices"));
    ASSERT_NE(devices, nullptr);
    std::vector<std::string> children;
    for (CDABLeaf* child : devices->GetChildren())
        children.push_back(child->GetTable()->m_tableName);
    // Only direct children are listed, in tree order. Folders2 is absent because it hangs below
    // Folders1.
    EXPECT_EQ(children, (std::vector<std::string>{"Folders1", "InspectionStatisticsFolders", "DataItems1"}));
    EXPECT_EQ(tables.FindChildTable(tables.FindTable("Devices"), 203), tables.FindTable("DataItems1"));

    // The chain starts at the root and ends with the named table itself, so DataItems4 gives seven
    // entries.
    std::list<CDataAccessBase*> chain;
    tables.GetAncestorChain(chain, "DataItems4");
    std::vector<std::string> names;
    for (CDataAccessBase* t : chain)
        names.push_back(t->m_tableName);
    EXPECT_EQ(names, (std::vector<std::string>{"Root", "AddressSpaceRoot", "Devices", "Folders1", "Folders2",
                                               "Folders3", "DataItems4"}));
}

// A column map may hold positions that have a binding but no name. Both counts are pinned, so a
// column lost from the map or a name lost from a position shows up.
TEST(TableRegistry, ColumnMapsBindEveryColumnAndDefineTheNamedOnes)
{
    CTablesDef tables;
    // The bindings count is the length GetColumns reports; the definitions count covers the
    // entries with a name. DeviceParameters has 39 and 12, which leaves 27 positions without a
    // name.
    struct Expect
    {
        const char* table;
        int bindings;
        int definitions;
    };
    for (const Expect& e : {Expect{"AddressSpaceRoot", 3, 2}, Expect{"Devices", 19, 19}, Expect{"Folders3", 8, 8},
                            Expect{"InspectionStatisticsFolders", 5, 5}, Expect{"DataItems2", 38, 37},
                            Expect{"InspectionStatisticsDataItems", 23, 23}, Expect{"Conversions", 12, 12},
                            Expect{"DeviceParameters", 39, 12}, Expect{"SimulationSignals", 11, 11},
                            Expect{"LimitAlarmDefinitions", 28, 28}, Expect{"DigitalAlarmDefinitions", 12, 12}}) {
        CDataAccessBase* table = tables.FindTable(e.table);
        int n = 0;
        CDABColumnInfo* columns = table->GetColumns(&n);
        // Stops the test here, because the count below walks the array from this pointer.
        ASSERT_NE(columns, nullptr) << e.table;
        EXPECT_EQ(n, e.bindings) << e.table;
        EXPECT_EQ(std::count_if(columns, columns + n, [](const CDABColumnInfo& c) { return !c.name.empty(); }),
                  e.definitions)
            << e.table;
        // Ordinals start at 1 and have no gaps, named or not: index 0 carries ordinal 1, index 38
        // of DeviceParameters carries 39.
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(columns[i].binding.iOrdinal, static_cast<DBORDINAL>(i + 1));
    }
    // A position without a definition reads 0 (BIT) or NULL, and the SELECT names no column there.
    CString select = tables.FindTable("DeviceParameters")->BuildSelectStatement();
    EXPECT_EQ(select.find("Program484_Supported"), std::string::npos);
    // Two named columns are followed by three placeholders. Each placeholder holds its place in
    // the result; if it were left out, the later columns would move up and no longer line up with
    // their ordinals.
    EXPECT_NE(
        select.find("[T1].[ForceMultipleCoils_MaxCoils], [T1].[LoadMultipleRegisters_MaxRegisters], NULL, NULL, 0"),
        std::string::npos)
        << select;
    EXPECT_STREQ(tables.FindTable("DataItems1")->GetSequenceColumn(), "Sequence");
    EXPECT_STREQ(tables.FindTable("Devices")->GetParentIDColumn(), "ParentID");
}

TEST(TableRegistry, ReferenceRecordsAndTheirPaths)
{
    CTablesDef tables;
    std::vector<std::string> referenced;
    for (CTableRefInfo* record : tables.m_references)
        referenced.push_back(record->m_tableName);
    // Sorted first, so the check covers which tables are referenced and not the order of the
    // records.
    std::sort(referenced.begin(), referenced.end());
    EXPECT_EQ(referenced, (std::vector<std::string>{"Conversions", "DeviceParameters", "DigitalAlarmDefinitions",
                                                    "LimitAlarmDefinitions", "SimulationSignals"}));
    CTableRefInfo* conversions = tables.FindReferenceRecord("conversions");
    ASSERT_NE(conversions, nullptr);
    EXPECT_EQ(conversions->m_references.size(), 4u); // DataItems1 to DataItems4
    // The path includes both ends, the root and the referenced table, with one table between them.
    // The length is asserted first because front and back need a path that isn't empty.
    ASSERT_EQ(conversions->m_ancestorPath.size(), 3u);
    EXPECT_EQ(conversions->m_ancestorPath.front()->GetTable()->m_tableName, "Root");
    EXPECT_EQ(conversions->m_ancestorPath.back()->GetTable()->m_tableName, "Conversions");
}

// Guards against drift between the descriptors in code and the schema: whoever adds, moves or
// resizes a column in one must do the same in the other.
TEST(TableRegistry, DescriptorsMatchTheSchemaDatabase)
{
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    for (CDataAccessBase* table : connection.GetTables().m_tables) {
        if (table->m_kind == kTableKindRoot)
            continue;
        std::vector<CColumnInfo> info;
        // The list from the database is matched by index: entry i belongs to ordinal i + 1 of the
        // descriptor.
        ASSERT_TRUE(SUCCEEDED(connection.GetSession()->GetColumns(table->m_tableName, info)));
        int n = 0;
        // The database may have more columns than the descriptor, never fewer. The assertion below
        // also keeps the index into info within range.
        CDABColumnInfo* columns = table->GetColumns(&n);
        // Positions are the database's positions, and each binding's type fits the column's.
        ASSERT_LE(static_cast<std::size_t>(n), info.size()) << table->m_tableName;
        for (int i = 0; i < n; ++i) {
            // A position without a name has nothing to compare with the database.
            if (columns[i].name.empty())
                continue;
            EXPECT_TRUE(zrl::db::EqualsNoCase(info[static_cast<std::size_t>(i)].columnName, columns[i].name))
                << table->m_tableName << " position " << i + 1;
            // The buffer needs one more byte than the column's length for the terminator, so a
            // column of 50 characters must be bound with 51.
            if (columns[i].binding.wType == DBTYPE_STR) {
                EXPECT_EQ(info[static_cast<std::size_t>(i)].maxLength + 1, columns[i].binding.cbMaxLen)
                    << table->m_tableName << "." << columns[i].name;
            }
            // For strings both sides are true, so this only tests the other types: a nullable
            // column must have the status part bound, and one that isn't nullable must not. A
            // nullable integer without status gives true against false and fails.
            EXPECT_EQ(columns[i].binding.wType == DBTYPE_STR || info[static_cast<std::size_t>(i)].isNullable,
                      columns[i].binding.wType == DBTYPE_STR || (columns[i].binding.dwPart & DBPART_STATUS) != 0)
                << table->m_tableName << "." << columns[i].name;
        }
    }
}
