/*
 * Runs ZRLTableReader against a scratch SQLite database and checks the SQL it composes, its column
 * layouts and the rows it delivers. A test first writes rows with RunSqlite, then calls Connect,
 * and then opens a query on a Reader. The reader fetches each record into its one bound row and
 * passes control to OnRow, which copies that row into a vector for the test to compare. Return
 * codes matter as much as the rows: they tell a normal end, a handler's failure and a skipped
 * deletion record apart.
 */
#include "Runtime/ZRLRowLayouts.h"
#include "Runtime/ZRLTableReader.h"
#include "platform/db/provider.h"
#include "tests/RuntimeLIB/addressspace/configuration_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>
#include <vector>

using cfgtest::AddRow;
using cfgtest::DeleteRow;
using cfgtest::RunSqlite;

namespace {

// Row must offer a static Layout() and a Sequence member. The base class receives the address of
// the single row buffer and the offset of Sequence inside it, so it can fill any row type without
// knowing it. The base constructor runs before row is initialised, so at that point the address
// may be stored but nothing may be written through it.
template <class Row>
class Reader : public ZRLTableReader
{
public:
    // failAt counts rows from 1. OnRow compares it with the vector's size after storing, which is
    // at least 1 by then, so the default 0 never triggers a failure.
    explicit Reader(std::size_t failAt = 0)
        : ZRLTableReader(Row::Layout(), &row, offsetof(Row, Sequence)), m_failAt(failAt)
    {}
    Row row{};
    std::vector<Row> rows;
    // Object IDs this reader claims to hold. They matter just for deletion records read with a
    // non-null argument.
    std::set<LONG> known;

protected:
    HRESULT OnRow(void* argument) override
    {
        // ObjectID is looked up under if constexpr, so row types without such a member still
        // compile. An unknown ID is refused before the push and therefore never appears in rows.
        if constexpr (std::is_same_v<Row, ZRLDeletedObjectRow>)
            if (argument != nullptr && known.count(row.ObjectID) == 0)
                return E_INVALIDARG;
        // The copy is needed because the next fetch reuses the same buffer. It is taken before the
        // failure check, so the row that fails is in the vector too: with failAt 3 the vector ends
        // with three rows.
        rows.push_back(row);
        return rows.size() == m_failAt ? E_FAIL : S_OK;
    }

private:
    std::size_t m_failAt;
};

// GoogleTest builds a new fixture for each test, so every test starts with its own freshly built
// database and no rows left by another.
class TableReaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        db = dir / "config.mdb";
        cfgtest::BuildDatabase(db);
    }
    // Kept out of SetUp so that a test can first change the file with RunSqlite and then open it
    // for reading. The session depends on the source, so the source has to be opened first.
    void Connect()
    {
        ASSERT_EQ(source.Open("ZRL.SQLite.1", db, DB_MODE_READ), S_OK);
        ASSERT_EQ(session.Open(source), S_OK);
    }
    // Reduces the rows to their Sequence numbers, so one comparison covers which rows came, how
    // many and in what order.
    template <class Row>
    std::vector<LONG> Sequences(const std::vector<Row>& rows)
    {
        std::vector<LONG> out;
        for (const Row& r : rows)
            out.push_back(r.Sequence);
        return out;
    }

    // Declared first and so destroyed last: session and source are gone before the directory that
    // holds their database file.
    cfgtest::ScratchDir dir;
    std::filesystem::path db;
    CDataSource source;
    CSession session;
};

// Composing needs no connection. The same sql and parameters objects go through all the calls, so
// the expectations also prove that each call replaces the earlier content: parameter 1 is 42 after
// one call and 8 after the next, not appended behind it.
TEST(TableReaderQueries, TextsArePinned)
{
    std::string sql;
    CParameters parameters;
    // Mark 0 together with the whole-table bound drops both the range and the ordering, so there
    // is nothing to bind.
    ASSERT_EQ(ZRLTableReader::ComposeRowsQuery(u"Conversions", 0, kZRLWholeTable, sql, parameters), S_OK);
    EXPECT_EQ(sql, "SELECT * FROM [Conversions]");
    EXPECT_EQ(parameters.Count(), 0u);

    // The first number is the last sequence already read, so the range starts one above it: 41 and
    // 45 give BETWEEN 42 AND 45, four possible numbers, as BETWEEN includes both ends.
    ASSERT_EQ(ZRLTableReader::ComposeRowsQuery(u"Conversions", 41, 45, sql, parameters), S_OK);
    EXPECT_EQ(sql, "SELECT * FROM [Conversions] WHERE [Conversions].[Sequence] BETWEEN ? AND ? "
                   "ORDER BY [Conversions].[Sequence]");
    EXPECT_EQ(parameters.Get(1), CDBValue::Integer(42));
    EXPECT_EQ(parameters.Get(2), CDBValue::Integer(45));

    // A mark above 0 with the whole-table bound is still a range.
    ASSERT_EQ(ZRLTableReader::ComposeRowsQuery(u"DataItems2", 7, kZRLWholeTable, sql, parameters), S_OK);
    EXPECT_EQ(sql, "SELECT * FROM [DataItems2] WHERE [DataItems2].[Sequence] BETWEEN ? AND ? "
                   "ORDER BY [DataItems2].[Sequence]");
    EXPECT_EQ(parameters.Get(1), CDBValue::Integer(8));
    EXPECT_EQ(parameters.Get(2), CDBValue::Integer(kZRLWholeTable));

    // Here the lower bound is bound as given: -10 stays -10, while the rows query would add 1. The
    // table ID comes first, which shifts the range to parameters 2 and 3.
    ZRLTableReader::ComposeDeletedQuery(-3, -10, 20, sql, parameters);
    EXPECT_EQ(sql, "SELECT * FROM [DeletedObjects] WHERE [DeletedObjects].[TableID] = ? AND "
                   "[DeletedObjects].[Sequence] BETWEEN ? AND ? ORDER BY [DeletedObjects].[Sequence]");
    EXPECT_EQ(parameters.Get(1), CDBValue::Integer(-3));
    EXPECT_EQ(parameters.Get(2), CDBValue::Integer(-10));
    EXPECT_EQ(parameters.Get(3), CDBValue::Integer(20));

    // Only names of our own schema are spliced.
    EXPECT_EQ(ZRLTableReader::ComposeRowsQuery(u"Devices]; DROP TABLE [Devices", 0, 1, sql, parameters), E_INVALIDARG);
    // A plain identifier is refused as well, so the check cannot rest on odd characters alone.
    EXPECT_EQ(ZRLTableReader::ComposeRowsQuery(u"IDSequences", 0, 1, sql, parameters), E_INVALIDARG);
}

// The rows are bound by position under "SELECT *": every layout must match its tables' columns.
TEST_F(TableReaderTest, LayoutsMatchTheSchema)
{
    Connect();
    struct Case
    {
        const char* table;
        const COPCRowLayout& layout;
    };
    // Folder and data item tables share one layout per kind, so a column changed in just one of
    // them would break the positions there. That is why each table is listed separately.
    const Case cases[] = {
        {"Devices", ZRLDeviceRow::Layout()},
        {"Folders1", ZRLFolderRow::Layout()},
        {"Folders2", ZRLFolderRow::Layout()},
        {"Folders3", ZRLFolderRow::Layout()},
        {"InspectionStatisticsFolders", ZRLInspectionStatisticsFolderRow::Layout()},
        {"DataItems1", ZRLDataItemRow::Layout()},
        {"DataItems2", ZRLDataItemRow::Layout()},
        {"DataItems3", ZRLDataItemRow::Layout()},
        {"DataItems4", ZRLDataItemRow::Layout()},
        {"InspectionStatisticsDataItems", ZRLInspectionStatisticsItemRow::Layout()},
        {"DeletedObjects", ZRLDeletedObjectRow::Layout()},
    };
    for (const Case& c : cases) {
        std::vector<CColumnInfo> columns;
        ASSERT_EQ(session.GetColumns(c.table, columns), S_OK);
        // The loop follows the layout, so a table with further columns behind the bound ones still
        // passes, while a table with too few stops at the ASSERT below.
        for (std::size_t i = 0; i < c.layout.columns.size(); ++i) {
            const COPCColumnBinding& b = c.layout.columns[i];
            SCOPED_TRACE(std::string(c.table) + "." + b.name);
            // Ordinals count from 1 without gaps, so entry i must carry i + 1.
            EXPECT_EQ(b.ordinal, i + 1);
            // An ASSERT rather than an EXPECT, because the next line uses the ordinal as an index:
            // ordinal 1 reads columns[0].
            ASSERT_LE(b.ordinal, columns.size());
            const CColumnInfo& column = columns[b.ordinal - 1];
            EXPECT_EQ(column.columnName, b.name);
            // Text is bound as DBTYPE_STR although the schema reports DBTYPE_WSTR, so the two
            // types cannot be compared directly. The width must equal the column's length, or
            // texts would be cut at the wrong place.
            if (b.type == DBTYPE_STR) {
                EXPECT_EQ(column.type, DBTYPE_WSTR);
                EXPECT_EQ(column.maxLength, b.width);
            } else if (column.type != DBTYPE_DATE || b.type != DBTYPE_R8) {
                // Reached for every non-text binding except a date column read as DBTYPE_R8. An
                // OLE DATE is itself a double, so that pair is accepted although the type codes
                // differ.
                EXPECT_EQ(column.type, b.type);
            }
            // A NULL the schema allows is normal and must not be reported as an odd value.
            EXPECT_TRUE(b.nullable || !column.isNullable);
        }
    }
}

// Having no rows is not an error: opening succeeds, and reading reports DB_S_ENDOFROWSET. That is
// a success code, so it has to be compared by value; SUCCEEDED would not tell it from S_OK.
TEST_F(TableReaderTest, EmptyTableEndsAtOnce)
{
    Connect();
    Reader<ZRLFolderRow> reader;
    ASSERT_EQ(reader.OpenRows(session, u"Folders1", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(reader.ReadRows(), DB_S_ENDOFROWSET);
    EXPECT_TRUE(reader.rows.empty());
}

TEST_F(TableReaderTest, RangesAreOrderedAndInclusive)
{
    RunSqlite(db, AddRow("Devices", 1, "D"));
    std::string sql;
    for (int i = 0; i < 6; ++i)
        sql += AddRow("Folders1", 1, "F" + std::to_string(i));
    // Six rows numbered 1 to 6 become 6 to 1, so the first one inserted now has the highest
    // number. Rows delivered in insertion order would fail the ordered comparisons below.
    RunSqlite(db, sql + "UPDATE Folders1 SET Sequence = 7 - Sequence;"); // stored in reverse order
    Connect();
    struct Case
    {
        LONG last, high;
        std::vector<LONG> expected;
    };
    // The lower number is exclusive and the upper one inclusive: 2 and 4 give 3 and 4. With 5 and
    // 4 the range would start at 6, above its end, and is empty.
    const Case cases[] = {
        {0, 3, {1, 2, 3}}, {3, kZRLWholeTable, {4, 5, 6}},       {2, 4, {3, 4}},
        {5, 4, {}},        {kZRLWholeTable, kZRLWholeTable, {}}, // the first number must not wrap round to the lowest
    };
    for (const Case& c : cases) {
        Reader<ZRLFolderRow> reader;
        ASSERT_EQ(reader.OpenRows(session, u"Folders1", c.last, c.high), S_OK);
        EXPECT_EQ(reader.ReadRows(), DB_S_ENDOFROWSET);
        EXPECT_EQ(Sequences(reader.rows), c.expected) << c.last << ".." << c.high;
    }
    // The whole-table query has no ORDER BY, so the number of rows is checked and not their order.
    // The highest sequence must be the maximum over all rows, since the last row delivered may
    // well carry the lowest number.
    Reader<ZRLFolderRow> whole;
    ASSERT_EQ(whole.OpenRows(session, u"Folders1", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(whole.ReadRows(), DB_S_ENDOFROWSET);
    EXPECT_EQ(whole.rows.size(), 6u);
    EXPECT_EQ(whole.GetHighestSequence(), 6);
}

TEST_F(TableReaderTest, FailingHandlerStopsTheLoop)
{
    RunSqlite(db, AddRow("Devices", 1, "D1") + AddRow("Devices", 1, "D2") + AddRow("Devices", 1, "D3") +
                      AddRow("Devices", 1, "D4") + AddRow("Devices", 1, "D5"));
    Connect();
    // The handler fails on its third row. ReadRows must return that very code and must not deliver
    // rows 4 and 5. The bound 5 instead of the whole table makes the query ordered, so the first
    // three rows are known to be 1, 2 and 3.
    Reader<ZRLDeviceRow> reader(3);
    ASSERT_EQ(reader.OpenRows(session, u"Devices", 0, 5), S_OK);
    EXPECT_EQ(reader.ReadRows(), E_FAIL);
    EXPECT_EQ(Sequences(reader.rows), (std::vector<LONG>{1, 2, 3}));
}

TEST_F(TableReaderTest, DeviceAndDataItemRowsWithNullsAndLongTexts)
{
    RunSqlite(db, AddRow("Devices", 1, "Cam", "IPAddress, TCPPort, Parameters, EventLoggingEnabled",
                         "'192.168.100.200', 1502, 0, -1"));
    std::string description;
    for (int i = 0; i < 300; ++i)
        description += "\xE2\x82\xAC"; // the euro sign: 300 characters
    RunSqlite(db, "PRAGMA ignore_check_constraints = 1;\n" +
                      AddRow("DataItems1", 1, "Value", "ManualValue, Description, EUUnits, Conversion, BkColor",
                             "NULL, '" + description + "', 'mm', 0, 255"));
    Connect();

    Reader<ZRLDeviceRow> devices;
    // Collects the traces of both readers, so the count of one at the end also shows that the
    // device row caused none.
    std::vector<std::u16string> traces;
    devices.SetTrace([&](DWORD, const std::u16string& text) { traces.push_back(text); });
    ASSERT_EQ(devices.OpenRows(session, u"Devices", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(devices.ReadRows(), DB_S_ENDOFROWSET);
    ASSERT_EQ(devices.rows.size(), 1u);
    const ZRLDeviceRow& d = devices.rows[0];
    EXPECT_EQ(std::string(d.Name.View()), "Cam");
    EXPECT_EQ(std::string(d.IPAddress.View()), "192.168.100.200");
    EXPECT_EQ(d.TCPPort, 1502);
    EXPECT_EQ(d.Parameters, 0); // stored as NULL: no reference
    EXPECT_EQ(d.EventLoggingEnabled, VARIANT_TRUE);
    // Not named in the insert, so this value comes from a default and not from the test.
    EXPECT_EQ(d.ReadTimeout, 1000);

    Reader<ZRLDataItemRow> items;
    items.SetTrace([&](DWORD, const std::u16string& text) { traces.push_back(text); });
    ASSERT_EQ(items.OpenRows(session, u"DataItems1", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(items.ReadRows(), DB_S_ENDOFROWSET);
    ASSERT_EQ(items.rows.size(), 1u);
    const ZRLDataItemRow& item = items.rows[0];
    // A NULL text arrives as an empty string and not as leftover buffer content.
    EXPECT_EQ(item.ManualValue.View(), "");
    EXPECT_EQ(item.Conversion, 0);
    EXPECT_EQ(item.SimulationSignal, 0);
    EXPECT_EQ(item.CloseLabel.View(), "");
    EXPECT_EQ(std::string(item.EUUnits.View()), "mm");
    EXPECT_EQ(item.BkColor, 255);
    EXPECT_EQ(item.LocationType, 4);
    // The limit counts characters, not bytes: 255 euro signs of three bytes each are 765 bytes.
    // The cut must fall between characters, which the comparison with the first 765 bytes proves.
    EXPECT_EQ(OPCCountCharacters(item.Description.View()), 255u);
    EXPECT_EQ(std::string(item.Description.View()), description.substr(0, 255 * 3));
    // The NULL references are normal; only the cut text is reported.
    ASSERT_EQ(traces.size(), 1u);
    // The message has to name both the column and the table, so that the cut text can be found in
    // the configuration.
    EXPECT_NE(traces[0].find(u"(Description) of \"DataItems1\""), std::u16string::npos);
}

TEST_F(TableReaderTest, InspectionStatisticsRows)
{
    RunSqlite(
        db, AddRow("Devices", 1, "Cam") + AddRow("InspectionStatisticsFolders", 1, "Stats", "NoConfig", "-1") +
                AddRow("InspectionStatisticsDataItems", 1, "Passed", "InspectFlag, LimitAlarmDefinition", "'P', NULL"));
    Connect();
    Reader<ZRLInspectionStatisticsFolderRow> folders;
    ASSERT_EQ(folders.OpenRows(session, u"InspectionStatisticsFolders", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(folders.ReadRows(), DB_S_ENDOFROWSET);
    ASSERT_EQ(folders.rows.size(), 1u);
    EXPECT_EQ(folders.rows[0].NoConfig, -1);
    EXPECT_EQ(folders.rows[0].Sequence, 1);

    Reader<ZRLInspectionStatisticsItemRow> items;
    ASSERT_EQ(items.OpenRows(session, u"InspectionStatisticsDataItems", 0, kZRLWholeTable), S_OK);
    EXPECT_EQ(items.ReadRows(), DB_S_ENDOFROWSET);
    ASSERT_EQ(items.rows.size(), 1u);
    EXPECT_EQ(std::string(items.rows[0].InspectFlag.View()), "P");
    // Written as NULL and read as 0, like the references in the data item rows.
    EXPECT_EQ(items.rows[0].LimitAlarmDefinition, 0);
}

TEST_F(TableReaderTest, DeletedRowsSkipUnknownIdsAndGoOn)
{
    RunSqlite(db, AddRow("Devices", 1, "D1") + AddRow("Devices", 1, "D2") + AddRow("Devices", 1, "D3") +
                      AddRow("Folders1", 1, "F"));
    // The order of deletion sets the sequence of the records: device 1 gets 1, folder 1 gets 2,
    // device 2 gets 3 and device 3 gets 4.
    RunSqlite(db,
              DeleteRow("Devices", 1) + DeleteRow("Folders1", 1) + DeleteRow("Devices", 2) + DeleteRow("Devices", 3));
    Connect();
    LONG devicesTable = 6; // TableIDs of the template

    Reader<ZRLDeletedObjectRow> reader;
    reader.known = {1, 3};
    ASSERT_EQ(reader.OpenDeleted(session, devicesTable, 1, 100), S_OK);
    // The value is irrelevant. Its non-null address is what makes OnRow check the ID against
    // known.
    int argument = 0;
    // OnRow answers E_INVALIDARG for ID 2. Unlike the failure in ReadRows, this skips the record
    // and reading goes on to ID 3; S_FALSE reports that something was skipped.
    EXPECT_EQ(reader.ReadDeletedRows(&argument), S_FALSE); // ID 2 was not held
    ASSERT_EQ(reader.rows.size(), 2u);
    EXPECT_EQ(reader.rows[0].ObjectID, 1);
    EXPECT_EQ(reader.rows[0].TableID, devicesTable);
    EXPECT_EQ(reader.rows[1].ObjectID, 3);
    EXPECT_EQ(reader.GetHighestSequence(), 4);

    Reader<ZRLDeletedObjectRow> range;
    range.known = {1, 2, 3};
    // Sequences 2 and 3 are the folder's record and that of device 2. The table ID filters out the
    // first, so one row remains, and with nothing skipped the answer is S_OK.
    ASSERT_EQ(range.OpenDeleted(session, devicesTable, 2, 3), S_OK);
    EXPECT_EQ(range.ReadDeletedRows(&argument), S_OK);
    ASSERT_EQ(range.rows.size(), 1u);
    EXPECT_EQ(range.rows[0].ObjectID, 2);
}

} // namespace
