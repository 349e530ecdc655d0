/*
 * Exercises the database provider against SQLite files on disk: a scratch database is built from a
 * script, opened through a data source and a session, and then driven by commands whose results,
 * statuses and error records are compared with the expected ones. All tests but one share a
 * fixture, so they work on the same small table T, filled through the fixture's insert helper or
 * by SQL sent to the session. A source has to be open before its session, and a session before its
 * commands. The remaining test works on a file made with SQLite's own functions, to see what
 * opening alone does to it.
 */
#include "platform/db/provider.h"

#include "platform/db/provider_names.h"
#include "tests/support/database_builder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <fstream>

namespace {

using zrl::test::DatabaseScratchDir;

// The tests bind and check these columns by position, counted from 1: Name is 2, Wide 3, Number 4,
// Flag 6. Moving or adding a column here shifts the bindings and the expected column count of 8.
constexpr char kScript[] = R"(
CREATE TABLE T (ID INT NOT NULL PRIMARY KEY, Name TEXT(50), Wide TEXT(50), Number INTEGER, Real DOUBLE,
                Flag BIT NOT NULL DEFAULT 0, Stamp DATETIME, Small SMALLINT);
)";

// A small database of its own for each test.
class ProviderTest : public ::testing::Test
{
protected:
    // The three steps depend on each other, so each is an ASSERT: without a file there is nothing
    // to open, and without an open source the session has no connection.
    void SetUp() override
    {
        CDBErrorInfo errors;
        ASSERT_EQ(zrl::db::CreateDatabaseFromScript(m_file, kScript, errors), S_OK) << errors.Text();
        ASSERT_EQ(m_ds.Open(zrl::db::kProviderName, m_file), S_OK) << m_ds.GetErrorInfo().Text();
        ASSERT_EQ(m_session.Open(m_ds), S_OK);
    }

    // Adds one row and returns the number of rows the provider reports. The checks inside are
    // EXPECT, since ASSERT needs a function that returns void.
    DBROWCOUNT Insert(LONG id, CDBValue name, CDBValue number = CDBValue(), CDBValue flag = CDBValue::Bool(false))
    {
        CParameters p{CDBValue::Integer(id), std::move(name), std::move(number), std::move(flag)};
        DBROWCOUNT rows = 0;
        // Four values fill five columns. The marker ?2 repeats the second value, so Name and Wide
        // get the same text, and the plain marker after it takes the next number, 3, which leaves
        // 4 for Flag.
        EXPECT_EQ(m_session.Execute("INSERT INTO T (ID, Name, Wide, Number, Flag) VALUES (?, ?, ?2, ?, ?)", &p, &rows),
                  S_OK)
            << m_session.GetErrorInfo().Text();
        return rows;
    }

    // Returns the integer in the first column of the first row, whatever query is given. GetValue
    // counts columns from 1.
    LONGLONG Count(const char* sql = "SELECT COUNT(*) FROM T")
    {
        CCommand cmd;
        EXPECT_EQ(cmd.Open(m_session, sql), S_OK) << cmd.GetErrorInfo().Text();
        EXPECT_EQ(cmd.MoveNext(), S_OK);
        return cmd.GetValue(1).AsInteger();
    }

    // The order of these members matters: m_file is built from m_dir, and destruction runs
    // backwards, so the session and the source are gone before the directory.
    DatabaseScratchDir m_dir;
    std::filesystem::path m_file = m_dir / "provider.db";
    CDataSource m_ds;
    CSession m_session;
};

// A record as the readers lay theirs out: values at fixed offsets, a status beside some of them.
struct Record
{
    LONG id;
    // Room for five bytes and the terminating zero, small enough for the longer test names to be
    // cut.
    char name[6];
    DBSTATUS nameStatus;
    DBLENGTH nameLength;
    // Room for three UTF-16 units and the terminator. The binding gives this size in bytes, which
    // is 8.
    char16_t wide[4];
    DBSTATUS wideStatus;
    LONG number;
    DBSTATUS numberStatus;
    VARIANT_BOOL flag;
    // Bound to the same column as number but without a status, to compare both ways of reading one
    // value.
    LONG numberNoStatus;
};

TEST_F(ProviderTest, BindsByPositionWithStatusPerColumn)
{
    // One row to insert and what a fetch of it must leave in the record. The name serves for two
    // columns, hence one value and two sets of expectations.
    struct Case
    {
        CDBValue name;
        CDBValue number;
        CDBValue flag;
        const char* expectedName;
        DBSTATUS nameStatus;
        // The length of the whole value in bytes, not of the part that fitted: a cut six-byte name
        // still reports 6.
        DBLENGTH nameLength;
        std::u16string expectedWide;
        DBSTATUS wideStatus;
        LONG expectedNumber;
        DBSTATUS numberStatus;
        VARIANT_BOOL expectedFlag;
        // The result of MoveNext for the row. A cut or NULL column leaves it at S_OK; only a
        // failed conversion changes it.
        HRESULT fetch;
    };
    // Each row aims at a different conversion. The flags -1 and 1 both read as VARIANT_TRUE. The
    // number 5000000000 does not fit a 32-bit LONG and "12x" is no number, so both give an error
    // status, while the other columns of the row are still delivered. The real 2.5 arrives as 2
    // with an OK status.
    const Case cases[] = {
        {CDBValue::Text("abcd"), CDBValue::Integer(7), CDBValue::Integer(-1), "abcd", DBSTATUS_S_OK, 4, u"abc",
         DBSTATUS_S_TRUNCATED, 7, DBSTATUS_S_OK, VARIANT_TRUE, S_OK},
        {CDBValue::Text("ab"), CDBValue(), CDBValue::Integer(1), "ab", DBSTATUS_S_OK, 2, u"ab", DBSTATUS_S_OK, 0,
         DBSTATUS_S_ISNULL, VARIANT_TRUE, S_OK},
        // Five bytes fit; the two-byte character at bytes 5 and 6 is not split.
        {CDBValue::Text("abcd\xC3\xA9"), CDBValue::Integer(-3), CDBValue::Integer(0), "abcd", DBSTATUS_S_TRUNCATED, 6,
         u"abc", DBSTATUS_S_TRUNCATED, -3, DBSTATUS_S_OK, VARIANT_FALSE, S_OK},
        // Three units fit; the surrogate pair at units 3 and 4 is not split.
        {CDBValue::Text("ab\xF0\x9F\x98\x80"), CDBValue::Integer(2147483647), CDBValue::Integer(0), "ab",
         DBSTATUS_S_TRUNCATED, 6, u"ab", DBSTATUS_S_TRUNCATED, 2147483647, DBSTATUS_S_OK, VARIANT_FALSE, S_OK},
        {CDBValue(), CDBValue::Integer(5000000000LL), CDBValue::Integer(0), "", DBSTATUS_S_ISNULL, 0, u"",
         DBSTATUS_S_ISNULL, 0, DBSTATUS_E_DATAOVERFLOW, VARIANT_FALSE, DB_S_ERRORSOCCURRED},
        {CDBValue::Text("x"), CDBValue::Text("12x"), CDBValue::Integer(0), "x", DBSTATUS_S_OK, 1, u"x", DBSTATUS_S_OK,
         0, DBSTATUS_E_CANTCONVERTVALUE, VARIANT_FALSE, DB_S_ERRORSOCCURRED},
        {CDBValue::Text("x"), CDBValue::Real(2.5), CDBValue::Integer(0), "x", DBSTATUS_S_OK, 1, u"x", DBSTATUS_S_OK, 2,
         DBSTATUS_S_OK, VARIANT_FALSE, S_OK},
    };
    // The IDs rise in the order of the cases, so that ORDER BY ID gives the rows back in step with
    // the second loop.
    LONG id = 0;
    for (const Case& c : cases)
        Insert(++id, c.name, c.number, c.flag);

    Record record{};
    CAccessor accessor(&record);
    // Columns need not be bound in order, nor all of them, nor only once: column 5 is left out and
    // column 4 appears twice.
    accessor.Column(1, DBTYPE_I4, offsetof(Record, id))
        .ColumnWithStatusAndLength(2, DBTYPE_STR, offsetof(Record, name), offsetof(Record, nameStatus),
                                   offsetof(Record, nameLength), sizeof record.name)
        .ColumnWithStatus(3, DBTYPE_WSTR, offsetof(Record, wide), offsetof(Record, wideStatus), sizeof record.wide)
        .ColumnWithStatus(4, DBTYPE_I4, offsetof(Record, number), offsetof(Record, numberStatus))
        .Column(6, DBTYPE_BOOL, offsetof(Record, flag))
        .Column(4, DBTYPE_I4, offsetof(Record, numberNoStatus));
    CCommand cmd;
    ASSERT_EQ(cmd.Open(m_session, "SELECT * FROM [T] ORDER BY ID"), S_OK);
    ASSERT_EQ(cmd.Bind(accessor), S_OK);
    for (const Case& c : cases) {
        // Fills the record with a pattern before every fetch, so that a field the provider fails
        // to write cannot pass with the value of the row before. It also shows that a NULL text
        // must be written as an empty string.
        std::memset(&record, 0x5A, sizeof record);
        SCOPED_TRACE(c.expectedName);
        EXPECT_EQ(cmd.MoveNext(), c.fetch);
        EXPECT_STREQ(record.name, c.expectedName);
        EXPECT_EQ(record.nameStatus, c.nameStatus);
        // For a NULL name the length is left unchecked; its status already says that there is no
        // value.
        if (c.nameStatus != DBSTATUS_S_ISNULL) {
            EXPECT_EQ(record.nameLength, c.nameLength);
        }
        EXPECT_EQ(std::u16string(record.wide), c.expectedWide);
        EXPECT_EQ(record.wideStatus, c.wideStatus);
        EXPECT_EQ(record.numberStatus, c.numberStatus);
        // After a failed conversion the status alone counts, and neither number field is looked
        // at.
        if (c.numberStatus == DBSTATUS_S_OK || c.numberStatus == DBSTATUS_S_ISNULL) {
            EXPECT_EQ(record.number, c.expectedNumber);
            // Without a status a NULL reads as a cleared value.
            EXPECT_EQ(record.numberNoStatus, c.expectedNumber);
        }
        EXPECT_EQ(record.flag, c.expectedFlag);
    }
    // Asked for twice, because a caller may call again after the end and must get the same answer.
    EXPECT_EQ(cmd.MoveNext(), DB_S_ENDOFROWSET);
    EXPECT_EQ(cmd.MoveNext(), DB_S_ENDOFROWSET);

    // A binding past the last column is refused when it is bound.
    CAccessor beyond(&record);
    // T has eight columns, so 9 is the first position that does not exist.
    beyond.Column(9, DBTYPE_I4, 0);
    ASSERT_EQ(cmd.Open(m_session, "SELECT * FROM T"), S_OK);
    EXPECT_EQ(cmd.Bind(beyond), DB_E_BADBINDINFO);
}

TEST_F(ProviderTest, AStatementMustTakeTheWholeText)
{
    Insert(1, CDBValue::Text("one"));
    CCommand cmd;
    // If the DELETE ran before the rest was noticed, the count below would be 0, and if the DROP
    // ran, the counting query itself would fail. A count of 1 shows that neither did.
    EXPECT_EQ(cmd.Open(m_session, "DELETE FROM T WHERE ID = 1; DROP TABLE T"), DB_E_ERRORSINCOMMAND);
    EXPECT_NE(cmd.GetErrorInfo().Text().find("more text follows"), std::string::npos);
    EXPECT_EQ(Count(), 1);
    EXPECT_EQ(cmd.Open(m_session, "SELECT COUNT(*) FROM T WHERE ID = 1 -- a comment ends nothing"), S_OK);
    // Empty statements, blanks and comments after the statement are not more text.
    EXPECT_EQ(cmd.Open(m_session, "SELECT COUNT(*) FROM T ; ;\n\t"), S_OK);
    // With nothing but separators there is no statement at all, which has a code of its own, apart
    // from a faulty command.
    EXPECT_EQ(cmd.Open(m_session, "  ;"), DB_E_NOCOMMAND);
    EXPECT_EQ(cmd.Open(m_session, ""), DB_E_NOCOMMAND);
}

TEST_F(ProviderTest, AParameterValueIsStoredAsItIs)
{
    // Each text would end a literal, name a column or add a marker if it were pasted into the SQL.
    // As a parameter it has to come back byte for byte.
    const std::string hostile[] = {"x'); DROP TABLE T; --", "Robert\"]; DELETE FROM T; --", "[Name]", "?", "'"};
    LONG id = 0;
    for (const std::string& text : hostile)
        Insert(++id, CDBValue::Text(text));
    EXPECT_EQ(Count(), 5);
    // Starts again from 0 so that the lookups meet the IDs in the order of insertion. All five
    // texts differ, so each finds its own row.
    id = 0;
    for (const std::string& text : hostile) {
        CParameters p{CDBValue::Text(text)};
        CCommand cmd;
        ASSERT_EQ(cmd.Open(m_session, "SELECT ID, Name FROM T WHERE Name = ?", &p), S_OK);
        ASSERT_EQ(cmd.MoveNext(), S_OK) << text;
        EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(++id));
        EXPECT_EQ(cmd.GetValue(2), CDBValue::Text(text));
    }
    // Markers and values must agree.
    CParameters two{CDBValue::Integer(1), CDBValue::Integer(2)};
    CCommand cmd;
    // Two values for one marker are refused as a bad binding, while a marker with no value at all
    // gives the missing-parameter code on the next line.
    EXPECT_EQ(cmd.Open(m_session, "SELECT * FROM T WHERE ID = ?", &two), DB_E_BADBINDINFO);
    EXPECT_EQ(cmd.Open(m_session, "SELECT * FROM T WHERE ID = ?"), DB_E_PARAMNOTOPTIONAL);
}

TEST_F(ProviderTest, ParametersComeFromABindingRecord)
{
    // The record now works the other way round: its fields supply the parameters, and accessor
    // column n becomes marker n.
    struct Param
    {
        LONG id;
        char name[51];
        DBSTATUS nameStatus;
        VARIANT_BOOL flag;
    } param{42, "caf\xC3\xA9", DBSTATUS_S_OK, VARIANT_TRUE};
    CAccessor accessor(&param);
    accessor.Column(1, DBTYPE_I4, offsetof(Param, id))
        .ColumnWithStatus(2, DBTYPE_STR, offsetof(Param, name), offsetof(Param, nameStatus), sizeof param.name)
        .Column(3, DBTYPE_BOOL, offsetof(Param, flag));
    CParameters values;
    ASSERT_EQ(values.SetFromBindings(accessor.Bindings(), accessor.Count(), &param), S_OK);
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID, Name, Flag) VALUES (?, ?, ?)", &values), S_OK);
    // Only the ID and the status change. The name buffer still holds its text, so a NULL in the
    // second row can come from the status alone.
    param.id = 43;
    param.nameStatus = DBSTATUS_S_ISNULL;
    // The values are taken from the record again, since it has changed after the first call.
    ASSERT_EQ(values.SetFromBindings(accessor.Bindings(), accessor.Count(), &param), S_OK);
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID, Name, Flag) VALUES (?, ?, ?)", &values), S_OK);

    CCommand cmd;
    ASSERT_EQ(cmd.Open(m_session, "SELECT Name, Flag FROM T ORDER BY ID"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Text("caf\xC3\xA9"));
    // VARIANT_TRUE is stored as the integer -1, not 1.
    EXPECT_EQ(cmd.GetValue(2), CDBValue::Integer(-1));
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_TRUE(cmd.GetValue(1).IsNull());
}

TEST_F(ProviderTest, ErrorRecordsNameTheFile)
{
    // A missing table.
    CCommand cmd;
    EXPECT_EQ(cmd.Open(m_session, "SELECT * FROM [Missing]"), DB_E_NOTABLE);
    // A failure leaves exactly one record, so index 0 below is the whole story.
    ASSERT_EQ(cmd.GetErrorInfo().Count(), 1u);
    // A reference into the error information of cmd. It is used only up to the checks on the
    // thread's copy, and cmd runs nothing in between.
    const CDBErrorRecord& record = cmd.GetErrorInfo()[0];
    EXPECT_EQ(record.hr, DB_E_NOTABLE);
    EXPECT_EQ(record.provider, zrl::db::kProviderName);
    // SQLite reports a missing table with its general error code, so hr is the field that tells
    // this case from other faulty statements.
    EXPECT_EQ(record.sqliteCode, SQLITE_ERROR);
    EXPECT_NE(record.description.find(m_file.string()), std::string::npos) << record.description;
    EXPECT_NE(record.description.find("Missing"), std::string::npos) << record.description;
    // The thread's error information holds the same records until it is taken.
    EXPECT_EQ(GetDBErrorInfo().Text(), record.description);
    // The call before has already taken the records, so a second one finds nothing.
    EXPECT_TRUE(GetDBErrorInfo().Empty());

    // A file that is not a database.
    const std::filesystem::path text = m_dir / "notes.mdb";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before Open reads it. It is 105 bytes long, more than the 100 bytes of a SQLite file header.
    std::ofstream(text) << "These are not the pages of a database, just some text that is long enough to look like "
                           "a header and more.";
    CDataSource ds;
    EXPECT_TRUE(FAILED(ds.Open(zrl::db::kProviderName, text)));
    ASSERT_EQ(ds.GetErrorInfo().Count(), 1u);
    EXPECT_EQ(ds.GetErrorInfo()[0].sqliteCode, SQLITE_NOTADB);
    EXPECT_NE(ds.GetErrorInfo().Text().find(text.string()), std::string::npos) << ds.GetErrorInfo().Text();
    EXPECT_FALSE(ds.IsOpen());

    // A missing file, and a provider that is not ours.
    EXPECT_EQ(ds.Open(zrl::db::kProviderName, m_dir / "none.mdb"), HRESULT_FROM_WIN32(2));
    EXPECT_NE(ds.GetErrorInfo().Text().find("none.mdb"), std::string::npos);
    // The file is a good one this time, so only the provider name can be the reason for the
    // refusal.
    EXPECT_EQ(ds.Open("MSDASQL.1", m_file), REGDB_E_CLASSNOTREG);
    EXPECT_NE(ds.GetErrorInfo().Text().find("MSDASQL.1"), std::string::npos);

    // A constraint.
    Insert(1, CDBValue::Text("a"));
    CParameters same{CDBValue::Integer(1)};
    EXPECT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &same), DB_E_INTEGRITYVIOLATION);
    // The extended result code tells a duplicate key from other constraints; the plain code would
    // be the same for all of them.
    EXPECT_EQ(m_session.GetErrorInfo()[0].sqliteCode, SQLITE_CONSTRAINT_PRIMARYKEY);
}

TEST_F(ProviderTest, LocalTransactions)
{
    EXPECT_FALSE(m_session.InTransaction());
    EXPECT_EQ(m_session.Commit(), XACT_E_NOTRANSACTION);
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    EXPECT_TRUE(m_session.InTransaction());
    // Transactions do not nest. The refused call leaves the first one open, and the insert below
    // still belongs to it.
    EXPECT_EQ(m_session.StartTransaction(), XACT_E_XTIONEXISTS);
    Insert(1, CDBValue::Text("gone"));
    ASSERT_EQ(m_session.Abort(), S_OK);
    EXPECT_FALSE(m_session.InTransaction());
    EXPECT_EQ(Count(), 0);

    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    Insert(2, CDBValue::Text("kept"));
    // With true the work is committed and a new transaction is open at once, so a further Commit
    // is needed to end it.
    ASSERT_EQ(m_session.Commit(true), S_OK);
    EXPECT_TRUE(m_session.InTransaction());
    ASSERT_EQ(m_session.Commit(), S_OK);
    EXPECT_EQ(Count(), 1);
}

TEST_F(ProviderTest, ReportsRowsAffectedByTheStatementOnly)
{
    Insert(1, CDBValue::Text("a"));
    Insert(2, CDBValue::Text("b"));
    // An impossible count to start from, so that a value left untouched would show.
    DBROWCOUNT rows = -5;
    // The column is qualified with its table here, and the last statement says DELETE *. SQLite's
    // own grammar takes neither form, yet the provider has to run both.
    ASSERT_EQ(m_session.Execute("UPDATE T SET T.Number = 3 WHERE ID > 0", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 2);
    ASSERT_EQ(m_session.Execute("UPDATE T SET Number = 3 WHERE ID > 5", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 0);
    ASSERT_EQ(m_session.Execute("CREATE TABLE U (A LONG)", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 0);
    ASSERT_EQ(m_session.Execute("DELETE * FROM T", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 2);
}

TEST_F(ProviderTest, AReadOnlySourceReadsWhileAnotherConnectionWrites)
{
    // Written outside any transaction and so committed at once, while the second row stays pending
    // until the Commit further down.
    Insert(1, CDBValue::Text("before"));
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    Insert(2, CDBValue::Text("pending"));

    // The reader opens and reads while the writer holds its transaction, and sees the committed state.
    CDataSource reader;
    // Opens the same file under the second provider name, in read mode.
    ASSERT_EQ(reader.Open(zrl::db::kJetProviderName, m_file, DB_MODE_READ), S_OK) << reader.GetErrorInfo().Text();
    EXPECT_TRUE(reader.IsReadOnly());
    CSession readSession;
    ASSERT_EQ(readSession.Open(reader), S_OK);
    CCommand rows;
    ASSERT_EQ(rows.Open(readSession, "SELECT Name FROM T ORDER BY ID"), S_OK) << rows.GetErrorInfo().Text();
    ASSERT_EQ(rows.MoveNext(), S_OK);
    EXPECT_EQ(rows.GetValue(1), CDBValue::Text("before"));

    // The writer commits while the reader is in the middle of its rowset, without waiting for it.
    CDataSource quick;
    // A short timeout, set before the connection is opened: if the reader held up this writer, the
    // insert below would soon fail instead of waiting.
    quick.SetBusyTimeout(50);
    ASSERT_EQ(quick.Open(zrl::db::kProviderName, m_file), S_OK);
    // This has to come before the second session writes, since SQLite allows one writer at a time.
    ASSERT_EQ(m_session.Commit(), S_OK) << m_session.GetErrorInfo().Text();
    CSession second;
    ASSERT_EQ(second.Open(quick), S_OK);
    CParameters p{CDBValue::Integer(3), CDBValue::Text("third")};
    ASSERT_EQ(second.Execute("INSERT INTO T (ID, Name) VALUES (?, ?)", &p), S_OK) << second.GetErrorInfo().Text();

    EXPECT_EQ(rows.MoveNext(), DB_S_ENDOFROWSET); // the reader's snapshot predates both writes
    // Opening the query again takes a new snapshot, which holds all three rows.
    ASSERT_EQ(rows.Open(readSession, "SELECT COUNT(*) FROM T"), S_OK);
    ASSERT_EQ(rows.MoveNext(), S_OK);
    EXPECT_EQ(rows.GetValue(1), CDBValue::Integer(3));

    // The reader cannot write.
    CParameters q{CDBValue::Integer(4), CDBValue::Text("no")};
    EXPECT_EQ(readSession.Execute("INSERT INTO T (ID, Name) VALUES (?, ?)", &q), DB_SEC_E_PERMISSIONDENIED);
}

TEST_F(ProviderTest, ColumnInformation)
{
    std::vector<CColumnInfo> columns;
    // The table is found without regard to case, but the information carries the name as it was
    // declared.
    ASSERT_EQ(m_session.GetColumns("t", columns), S_OK);
    ASSERT_EQ(columns.size(), 8u);
    EXPECT_EQ(columns[0].tableName, "T");
    EXPECT_EQ(columns[0].columnName, "ID");
    EXPECT_FALSE(columns[0].isNullable);
    EXPECT_EQ(columns[0].type, DBTYPE_I4);
    // Ordinals count from 1 and the vector from 0, so element 1 has ordinal 2.
    EXPECT_EQ(columns[1].ordinal, 2u);
    EXPECT_EQ(columns[1].type, DBTYPE_WSTR);
    EXPECT_EQ(columns[1].maxLength, 50u);
    EXPECT_TRUE(columns[1].isNullable);
    EXPECT_EQ(columns[4].type, DBTYPE_R8);
    EXPECT_EQ(columns[5].type, DBTYPE_BOOL);
    EXPECT_TRUE(columns[5].hasDefault);
    EXPECT_EQ(columns[5].defaultText, "0");
    EXPECT_EQ(columns[6].type, DBTYPE_DATE);
    EXPECT_EQ(columns[7].type, DBTYPE_I2);

    // An unknown table is no error: the call succeeds and empties the vector, which still held
    // eight columns. Callers must test for an empty list.
    ASSERT_EQ(m_session.GetColumns("NoSuchTable", columns), S_OK);
    EXPECT_TRUE(columns.empty());
    // A view is no table: a structure check must not take one for it.
    ASSERT_EQ(m_session.Execute("CREATE VIEW V AS SELECT * FROM T"), S_OK);
    ASSERT_EQ(m_session.GetColumns("V", columns), S_OK);
    EXPECT_TRUE(columns.empty());
}

TEST_F(ProviderTest, CopiesAndCompactsThroughSQLite)
{
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    // Each row holds the 50-character text twice, so 400 rows take some 40 KB. Deleting 390 of
    // them leaves unused pages in the file, which is what compaction can win back. One transaction
    // saves a commit for every row.
    for (LONG id = 1; id <= 400; ++id)
        Insert(id, CDBValue::Text(std::string(50, 'x')));
    ASSERT_EQ(m_session.Commit(), S_OK);
    ASSERT_EQ(m_session.Execute("DELETE FROM T WHERE ID > 10"), S_OK);

    // A copy taken while a transaction is open holds the committed rows only.
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    // Had this row got into the copy, its count would be 11 and its highest ID 500.
    Insert(500, CDBValue::Text("uncommitted"));
    const std::filesystem::path copy = m_dir / "copy.db";
    ASSERT_EQ(m_ds.BackupTo(copy), S_OK) << m_ds.GetErrorInfo().Text();
    ASSERT_EQ(m_session.Abort(), S_OK);
    {
        CDataSource ds;
        ASSERT_EQ(ds.Open(zrl::db::kProviderName, copy, DB_MODE_READ), S_OK);
        CSession s;
        ASSERT_EQ(s.Open(ds), S_OK);
        CCommand cmd;
        ASSERT_EQ(cmd.Open(s, "SELECT COUNT(*), MAX(ID) FROM T"), S_OK);
        ASSERT_EQ(cmd.MoveNext(), S_OK);
        EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(10));
        EXPECT_EQ(cmd.GetValue(2), CDBValue::Integer(10));
    }

    // Compaction replaces the file with a smaller one holding the same rows.
    m_session.Close();
    m_ds.Close();
    const auto before = std::filesystem::file_size(m_file);
    CDBErrorInfo errors;
    ASSERT_EQ(zrl::db::CompactDatabase(m_file, errors), S_OK) << errors.Text();
    EXPECT_LT(std::filesystem::file_size(m_file), before);
    ASSERT_EQ(m_ds.Open(zrl::db::kProviderName, m_file), S_OK);
    ASSERT_EQ(m_session.Open(m_ds), S_OK);
    EXPECT_EQ(Count(), 10);
    // Nothing of the temporary files is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path()))
        EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos) << entry.path();

    // A compacted copy refuses to overwrite.
    EXPECT_EQ(m_ds.CompactInto(copy), DB_E_ERRORSINCOMMAND);
}

TEST_F(ProviderTest, SeveralStatementsOfOneCommandStandOrFallTogether)
{
    // Number exists already, so the second part fails. The column Added from the first part must
    // be taken back with it, which leaves the original eight.
    ASSERT_EQ(m_session.Execute("ALTER TABLE T ADD Added LONG DEFAULT 0, Number LONG DEFAULT 0"), DB_E_ERRORSINCOMMAND);
    std::vector<CColumnInfo> columns;
    ASSERT_EQ(m_session.GetColumns("T", columns), S_OK);
    EXPECT_EQ(columns.size(), 8u);
    ASSERT_EQ(m_session.Execute("ALTER TABLE T ADD \tA\t\tLONG DEFAULT 0,\tB\t\tTEXT(10) DEFAULT 'b'"), S_OK);
    ASSERT_EQ(m_session.GetColumns("T", columns), S_OK);
    ASSERT_EQ(columns.size(), 10u);
    EXPECT_EQ(columns[8].columnName, "A");
    EXPECT_EQ(columns[8].type, DBTYPE_I4);
    // A default is reported as SQL text, so a string keeps its quotes.
    EXPECT_EQ(columns[9].defaultText, "'b'");
}

} // namespace

namespace {

// Asks SQLite directly, on a read-only connection, so that the question cannot itself switch the
// file. Gives an empty string when the file cannot be opened or read.
std::string JournalMode(const std::filesystem::path& file)
{
    sqlite3* db = nullptr;
    std::string mode;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW)
            mode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // Comes after the text has been copied into mode, since finalizing frees SQLite's buffer.
        // A null statement is accepted.
        sqlite3_finalize(stmt);
    }
    // Needed after a failed open too, because SQLite usually hands out a handle even then.
    sqlite3_close_v2(db);
    return mode;
}

} // namespace

// Opening a file to write, and reading it as a caller's checks do, leaves it as it was: a file that
// is then refused must not come back in another journal mode. The first write switches it.
TEST(ProviderJournal, AFileIsSwitchedToTheWriteAheadLogOnlyByItsFirstWrite)
{
    DatabaseScratchDir dir;
    const std::filesystem::path file = dir / "foreign.db";
    {
        // Made without the provider, so the file starts in SQLite's default rollback mode,
        // "delete".
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE Other (A INTEGER); INSERT INTO Other VALUES (1);", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(JournalMode(file), "delete");

    // Reading comes first, since the write-ahead mode is recorded in the file and would still be
    // there on a later pass.
    for (const bool write : {false, true}) {
        CDataSource ds;
        ASSERT_EQ(ds.Open(zrl::db::kProviderName, file, DB_MODE_READWRITE), S_OK) << ds.GetErrorInfo().Text();
        CSession session;
        ASSERT_EQ(session.Open(ds), S_OK);
        std::vector<CColumnInfo> columns;
        ASSERT_EQ(session.GetColumns("Other", columns), S_OK);
        CCommand read;
        ASSERT_EQ(read.Open(session, "SELECT COUNT(*) FROM Other"), S_OK);
        ASSERT_EQ(read.MoveNext(), S_OK);
        // The reading statement must be finished first, as SQLite does not change to the
        // write-ahead log while another statement is active on the connection.
        read.Close();
        if (write) {
            ASSERT_EQ(session.Execute("UPDATE Other SET A = 2"), S_OK) << session.GetErrorInfo().Text();
        }
        session.Close();
        ds.Close();
        EXPECT_EQ(JournalMode(file), write ? "wal" : "delete");
    }
}

TEST_F(ProviderTest, ARepeatedTextReadsItsOwnRowsWithItsOwnValues)
{
    for (LONG id = 1; id <= 4; ++id)
        Insert(id, CDBValue::Text("n" + std::to_string(id)));
    const char* sql = "SELECT Name FROM T WHERE ID >= ? ORDER BY ID";
    CParameters fromTwo{CDBValue::Integer(2)};
    CParameters fromFour{CDBValue::Integer(4)};
    CCommand first;
    // The first command stands on n2 while the second reads n4 to its end. It must then go on to
    // n3, so the two share neither position nor values.
    ASSERT_EQ(first.Open(m_session, sql, &fromTwo), S_OK);
    ASSERT_EQ(first.MoveNext(), S_OK);
    // The same text again while the first still reads.
    CCommand second;
    ASSERT_EQ(second.Open(m_session, sql, &fromFour), S_OK);
    ASSERT_EQ(second.MoveNext(), S_OK);
    EXPECT_EQ(second.GetValue(1), CDBValue::Text("n4"));
    EXPECT_NE(second.MoveNext(), S_OK);
    ASSERT_EQ(first.MoveNext(), S_OK);
    EXPECT_EQ(first.GetValue(1), CDBValue::Text("n3"));
    first.Close();
    second.Close();

    // Values never carry over to the next use of the text.
    CCommand third;
    // The text has run twice with values by now. If one of them stayed bound, this call would
    // succeed.
    EXPECT_EQ(third.Open(m_session, sql), DB_E_PARAMNOTOPTIONAL);
    // A changed table is read as it is now.
    ASSERT_EQ(m_session.Execute("ALTER TABLE T RENAME COLUMN Name TO Label"), S_OK) << m_session.GetErrorInfo().Text();
    // The column Name is gone, so the old text must fail even though it has worked before.
    EXPECT_NE(third.Open(m_session, sql, &fromTwo), S_OK);
    ASSERT_EQ(third.Open(m_session, "SELECT Label FROM T WHERE ID >= ? ORDER BY ID", &fromFour), S_OK);
    ASSERT_EQ(third.MoveNext(), S_OK);
    EXPECT_EQ(third.GetValue(1), CDBValue::Text("n4"));
}

TEST_F(ProviderTest, ACommandMayOutliveItsSession)
{
    Insert(1, CDBValue::Text("one"));
    CCommand cmd;
    ASSERT_EQ(cmd.Open(m_session, "SELECT Name FROM T"), S_OK);
    // The command has not fetched a row yet, so both the read and the value depend on what it
    // keeps alive by itself.
    m_session.Close();
    m_ds.Close();
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Text("one"));
}
