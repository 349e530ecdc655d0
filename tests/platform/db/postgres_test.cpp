/*
 * Runs the PostgreSQL provider against a live server and expects from it what callers get from a
 * database file. The fixture brings up server, database, data source, session and table T in that
 * order, so each of its tests starts with an empty T, and it skips the test when no server is
 * available. Data goes in through CSession::Execute and comes back through CCommand, and the tests
 * follow it through transactions, lost connections, large results and failures halfway through a
 * result. The schema test stands apart: it starts a server of its own, runs the schema script
 * there and compares the outcome with the SQLite file column by column.
 */
#include "platform/db/backend.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "platform/db/text.h"
#include "tests/support/database_builder.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <memory>

namespace {

using zrl::test::DatabaseScratchDir;
using zrl::test::PostgresServer;

// Written in the file database's dialect and translated on execution. The tests address the
// columns by position: ID 1, Name 2, Number 3, Real 4, Flag 5, Stamp 6, Data 7.
constexpr char kTable[] =
    "CREATE TABLE T (ID INT NOT NULL PRIMARY KEY, Name TEXT(5) NOT NULL DEFAULT '' COLLATE NOCASE, "
    "Number LONG DEFAULT -1, Real DOUBLE, Flag BIT NOT NULL DEFAULT 0, Stamp DATETIME, "
    "Data LONGBINARY)";

// A server of the test's own, with one database and a session on it made from the initialisation
// string a data-link file would hold.
class PostgresProviderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<PostgresServer>();
        // A skip in SetUp also keeps the test body from running, so the tests use the server and
        // the session without checking them again.
        if (!m_server->Available())
            GTEST_SKIP() << m_server->SkipReason();
        m_server->CreateDatabase("config");
        ASSERT_EQ(Open(m_ds, ""), S_OK) << m_ds.GetErrorInfo().Text();
        ASSERT_EQ(m_session.Open(m_ds), S_OK) << m_session.GetErrorInfo().Text();
        // This comes before the CREATE TABLE, whose translation uses names such as zrl_bit and
        // zrl_nocase that PostgreSQL does not have of its own.
        ASSERT_EQ(m_session.PrepareSchemaNames(), S_OK) << m_session.GetErrorInfo().Text();
        ASSERT_EQ(m_session.Execute(kTable), S_OK) << m_session.GetErrorInfo().Text();
    }

    // The extra part goes last, after a ';', so callers pass "Mode=Read" without a leading
    // separator. With nothing extra the string ends in ';', which is accepted.
    std::string InitString(const std::string& extra) const
    {
        return std::string("Provider=") + zrl::db::kPostgresProviderName +
               ";Host=127.0.0.1;Port=" + std::to_string(m_server->Port()) +
               ";dbname=config;User ID=" + m_server->User() + ";" + extra;
    }

    HRESULT Open(CDataSource& ds, const std::string& extra)
    {
        return ds.OpenFromInitializationString(InitString(extra));
    }

    // Members are destroyed in reverse order, so the session and the data source go first and the
    // server last. Declaring the server later would take it away under an open session.
    std::unique_ptr<PostgresServer> m_server;
    CDataSource m_ds;
    CSession m_session;
};

// The buffer one row of T is read into. The accessor finds the fields by offsetof, so the struct
// has to stay a plain layout without virtual functions or owning members.
struct Record
{
    LONG id;
    // Five characters, the width of the column, and the terminating NUL.
    char name[6];
    DBSTATUS nameStatus;
    LONG number;
    DBSTATUS numberStatus;
    VARIANT_BOOL flag;
    double real;
    DBSTATUS realStatus;
    BYTE data[4];
    DBLENGTH dataLength;
};

TEST_F(PostgresProviderTest, ReadsAndWritesAsTheFileDatabaseDoes)
{
    EXPECT_EQ(m_ds.GetBackendKind(), zrl::db::BackendKind::PostgreSQL);
    EXPECT_EQ(m_ds.GetProviderFileName(), zrl::db::kPostgresProviderFileName);

    // Parameters by position, '?2' reused; defaults left to the database.
    CParameters p{CDBValue::Integer(1), CDBValue::Text("abc"), CDBValue::Bool(true)};
    DBROWCOUNT rows = 0;
    // Bracketed and bare names are mixed on purpose of the check: [ID] is sent as "id" and must
    // meet the column created as ID. Number is left out, so its default of -1 is read back below.
    ASSERT_EQ(m_session.Execute("INSERT INTO [T] ([ID], [Name], Flag) VALUES (?, ?, ?)", &p, &rows), S_OK)
        << m_session.GetErrorInfo().Text();
    EXPECT_EQ(rows, 1);
    // "longer" has six characters, one more than TEXT(5) holds.
    CParameters q{CDBValue::Integer(2), CDBValue::Text("longer"), CDBValue::Real(2.5), CDBValue::Blob({1, 2, 0, 255})};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID, Name, Real, Data) VALUES (?, ?, ?, ?)", &q), DB_E_CANTCONVERTVALUE)
        << "a text longer than its column is refused";
    // Set counts parameters from 1, so this replaces the name. The refused insert stored nothing,
    // which leaves ID 2 free for the second try.
    q.Set(2, CDBValue::Text("ok"));
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID, Name, Real, Data) VALUES (?, ?, ?, ?)", &q), S_OK)
        << m_session.GetErrorInfo().Text();

    Record r{};
    CAccessor accessor(&r);
    // Each binding names its column, so the order of the calls is free; 4 comes after 5 here, and
    // 6 is not bound at all. The columns that may be NULL and whose state matters get a status
    // field. The accessor points at r, so r must outlive the reads.
    accessor.Column(1, DBTYPE_I4, offsetof(Record, id))
        .ColumnWithStatus(2, DBTYPE_STR, offsetof(Record, name), offsetof(Record, nameStatus), sizeof r.name)
        .ColumnWithStatus(3, DBTYPE_I4, offsetof(Record, number), offsetof(Record, numberStatus))
        .Column(5, DBTYPE_BOOL, offsetof(Record, flag))
        .ColumnWithStatus(4, DBTYPE_R8, offsetof(Record, real), offsetof(Record, realStatus));
    DBBINDING data{};
    data.iOrdinal = 7;
    data.obValue = offsetof(Record, data);
    data.obLength = offsetof(Record, dataLength);
    // Value and length are asked for, but no status, so a NULL in this column shows only as a
    // length of 0.
    data.dwPart = DBPART_VALUE | DBPART_LENGTH;
    data.cbMaxLen = sizeof r.data;
    data.wType = DBTYPE_BYTES;
    accessor.Add(data);
    CCommand cmd;
    ASSERT_EQ(cmd.Open(m_session, "SELECT * FROM T ORDER BY ID"), S_OK) << cmd.GetErrorInfo().Text();
    ASSERT_EQ(cmd.Bind(accessor), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(r.id, 1);
    EXPECT_STREQ(r.name, "abc");
    EXPECT_EQ(r.number, -1);
    EXPECT_EQ(r.flag, VARIANT_TRUE);
    // A NULL is told by the status alone; the number in r.real means nothing then.
    EXPECT_EQ(r.realStatus, DBSTATUS_S_ISNULL);
    EXPECT_EQ(r.dataLength, 0u);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(r.id, 2);
    // The second row did not name Flag, so this is the column's default of 0.
    EXPECT_EQ(r.flag, VARIANT_FALSE);
    EXPECT_EQ(r.real, 2.5);
    // The blob contains a 0 byte before its last one, so the full length and the final 255 show
    // that it is not cut at the zero.
    ASSERT_EQ(r.dataLength, 4u);
    EXPECT_EQ(r.data[3], 255);
    EXPECT_EQ(cmd.MoveNext(), DB_S_ENDOFROWSET);
    cmd.Close();

    // Names compare without regard to case.
    ASSERT_EQ(cmd.Open(m_session, "SELECT ID FROM T WHERE Name = 'ABC'"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(1));
    cmd.Close();

    // Jet's DELETE * FROM.
    ASSERT_EQ(m_session.Execute("DELETE * FROM T WHERE ID = 2", nullptr, &rows), S_OK);
    EXPECT_EQ(rows, 1);
}

TEST_F(PostgresProviderTest, ColumnsTransactionsAndErrors)
{
    std::vector<CColumnInfo> columns;
    // The table was created as T without quotes, which the server stores as t.
    ASSERT_EQ(m_session.GetColumns("t", columns), S_OK) << m_session.GetErrorInfo().Text();
    ASSERT_EQ(columns.size(), 7u);
    EXPECT_FALSE(columns[0].isNullable);
    EXPECT_EQ(columns[0].type, DBTYPE_I4);
    EXPECT_EQ(columns[1].type, DBTYPE_WSTR);
    EXPECT_EQ(columns[1].maxLength, 5u);
    // PostgreSQL shows such a default with a cast, as in ''::character varying; the column
    // information has to give it without one, as the script wrote it.
    EXPECT_EQ(columns[1].defaultText, "''");
    EXPECT_EQ(columns[2].defaultText, "-1");
    EXPECT_EQ(columns[3].type, DBTYPE_R8);
    EXPECT_EQ(columns[4].type, DBTYPE_BOOL);
    // The server's type is zrl_bit, but callers see the type the script declared.
    EXPECT_EQ(columns[4].declaredType, "BIT");
    EXPECT_EQ(columns[4].defaultText, "0");
    EXPECT_EQ(columns[5].type, DBTYPE_DATE);
    EXPECT_EQ(columns[6].type, DBTYPE_BYTES);
    // An unknown table is no error: the call succeeds and empties the list left from the call
    // before. A caller that needs the table to exist has to check for an empty list.
    ASSERT_EQ(m_session.GetColumns("Missing", columns), S_OK);
    EXPECT_TRUE(columns.empty());
    std::vector<std::string> tables;
    ASSERT_EQ(m_session.GetTableNames(tables), S_OK);
    EXPECT_EQ(tables, std::vector<std::string>{"t"});

    // A failed statement in a transaction leaves the transaction usable, as on a database file.
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    // Transactions do not nest. The refused second start leaves the first one open, as the Commit
    // below confirms.
    EXPECT_EQ(m_session.StartTransaction(), XACT_E_XTIONEXISTS);
    CParameters one{CDBValue::Integer(1)};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &one), S_OK);
    // PostgreSQL by itself refuses all further statements after a failure until the transaction is
    // rolled back. The session therefore has to undo the failed statement alone, or the insert of
    // ID 2 and the Commit below would fail.
    EXPECT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &one), DB_E_INTEGRITYVIOLATION);
    EXPECT_EQ(m_session.Execute("SELECT * FROM [Missing]"), DB_E_NOTABLE);
    EXPECT_NE(m_session.GetErrorInfo().Text().find("dbname=config"), std::string::npos)
        << m_session.GetErrorInfo().Text();
    CParameters two{CDBValue::Integer(2)};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &two), S_OK) << m_session.GetErrorInfo().Text();
    ASSERT_EQ(m_session.Commit(), S_OK);
    EXPECT_EQ(m_session.Commit(), XACT_E_NOTRANSACTION);
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    ASSERT_EQ(m_session.Execute("DELETE FROM T"), S_OK);
    ASSERT_EQ(m_session.Abort(), S_OK);
    CCommand count;
    ASSERT_EQ(count.Open(m_session, "SELECT COUNT(*) FROM T"), S_OK);
    ASSERT_EQ(count.MoveNext(), S_OK);
    // Rows 1 and 2 were committed, and the Abort took back the DELETE.
    EXPECT_EQ(count.GetValue(1), CDBValue::Integer(2));

    // A counter's value comes back through @@IDENTITY.
    ASSERT_EQ(m_session.Execute("CREATE TABLE C (ID COUNTER, A LONG)"), S_OK) << m_session.GetErrorInfo().Text();
    ASSERT_EQ(m_session.Execute("INSERT INTO C (A) VALUES (7)"), S_OK);
    ASSERT_EQ(m_session.Execute("INSERT INTO C (A) VALUES (8)"), S_OK);
    CCommand identity;
    // This is translated to lastval(), which PostgreSQL keeps per connection, so it has to run on
    // the connection that did the inserts. The counter starts at 1, so the second row has 2.
    ASSERT_EQ(identity.Open(m_session, "SELECT @@IDENTITY"), S_OK) << identity.GetErrorInfo().Text();
    ASSERT_EQ(identity.MoveNext(), S_OK);
    EXPECT_EQ(identity.GetValue(1), CDBValue::Integer(2));
    EXPECT_EQ(m_session.GetLastInsertRowId(), 2);

    // A database server keeps no file to copy or compact.
    DatabaseScratchDir dir;
    EXPECT_EQ(m_ds.BackupTo(dir / "copy.db"), DB_E_NOTSUPPORTED);
    EXPECT_EQ(m_ds.CompactInto(dir / "copy.db"), DB_E_NOTSUPPORTED);
}

TEST_F(PostgresProviderTest, AReadOnlyDataLinkReadsButNeverWrites)
{
    DatabaseScratchDir dir;
    const std::filesystem::path link = dir / "config.udl";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened as a data link.
    std::ofstream(link) << "[oledb]\n; Everything after this line is an OLE DB initstring\n"
                        << InitString("Mode=Read") << "\n";
    CDataSource ds;
    ASSERT_EQ(ds.OpenFromFileName(link), S_OK) << ds.GetErrorInfo().Text();
    EXPECT_TRUE(ds.IsReadOnly());
    EXPECT_EQ(ds.GetDataLinkFile(), link);
    CSession reader;
    ASSERT_EQ(reader.Open(ds), S_OK);
    CCommand cmd;
    ASSERT_EQ(cmd.Open(reader, "SELECT COUNT(*) FROM T"), S_OK) << cmd.GetErrorInfo().Text();
    cmd.Close();
    CParameters one{CDBValue::Integer(1)};
    EXPECT_EQ(reader.Execute("INSERT INTO T (ID) VALUES (?)", &one), DB_SEC_E_PERMISSIONDENIED);
    // A transaction may be started on a read-only source. The write inside it fails with the same
    // code as outside, and the transaction can still be ended.
    ASSERT_EQ(reader.StartTransaction(), S_OK);
    EXPECT_EQ(reader.Execute("INSERT INTO T (ID) VALUES (?)", &one), DB_SEC_E_PERMISSIONDENIED);
    ASSERT_EQ(reader.Abort(), S_OK);
}

TEST_F(PostgresProviderTest, APasswordNeverAppearsInAnErrorText)
{
    const std::string secret = "Sesame-4711";
    struct Case
    {
        std::string init;
        HRESULT expected;
    };
    const Case cases[] = {
        // The server does not know the database; the password is sent along and ignored.
        {std::string("Provider=") + zrl::db::kPostgresProviderName + ";host=127.0.0.1;port=" +
             std::to_string(m_server->Port()) + ";dbname=nosuchdb;user=" + m_server->User() + ";Password=" + secret,
         E_FAIL},
        // Nothing listens on port 1.
        {std::string("Provider=") + zrl::db::kPostgresProviderName +
             ";host=127.0.0.1;port=1;dbname=config;password=" + secret + ";connect_timeout=2",
         E_FAIL},
        // A key that is no connection keyword is named, its value is not shown.
        {std::string("Provider=") + zrl::db::kPostgresProviderName + ";Passwort=" + secret, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        CDataSource ds;
        EXPECT_EQ(ds.OpenFromInitializationString(c.init), c.expected) << c.init;
        const std::string text = ds.GetErrorInfo().Text();
        // An empty text would pass the searches below without proving anything.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
        EXPECT_EQ(GetDBErrorInfo().Text().find(secret), std::string::npos);
    }
    // Open, the data source names its database without the password.
    CDataSource ds;
    // The fixture has already opened this server without a password, so the one given here is not
    // needed to connect; it is there to be looked for in the texts below.
    ASSERT_EQ(Open(ds, "Password=" + secret), S_OK) << ds.GetErrorInfo().Text();
    EXPECT_EQ(ds.GetDataSourcePath().string().find(secret), std::string::npos);
    CSession session;
    ASSERT_EQ(session.Open(ds), S_OK);
    // Error texts name the database the session is connected to, so a failing statement is another
    // place where connection details could show.
    EXPECT_EQ(session.Execute("SELECT * FROM Missing"), DB_E_NOTABLE);
    EXPECT_EQ(session.GetErrorInfo().Text().find(secret), std::string::npos);
}

TEST_F(PostgresProviderTest, ASessionOutlivesTheServerGoingAwayAndComingBack)
{
    CParameters one{CDBValue::Integer(1)};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &one), S_OK);
    m_server->Stop();
    CCommand cmd;
    // The session still holds a connection from before the stop, so the loss is met only when this
    // statement runs.
    const HRESULT down = cmd.Open(m_session, "SELECT COUNT(*) FROM T");
    EXPECT_TRUE(FAILED(down));
    EXPECT_FALSE(cmd.GetErrorInfo().Empty());
    cmd.Close();
    // The server comes back with its data: the row inserted before the stop is counted below, and
    // m_session is never opened again by the test.
    m_server->Start();
    // The session connects again on its next statement.
    ASSERT_EQ(cmd.Open(m_session, "SELECT COUNT(*) FROM T"), S_OK) << cmd.GetErrorInfo().Text();
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(1));
}

// A result far larger than one network read: the first rows are there while the rest arrives.
constexpr char kManyRows[] =
    "SELECT i, CASE WHEN i % 3 = 0 THEN NULL ELSE 'v' || i END FROM generate_series(1, 200000) AS g(i)";

TEST_F(PostgresProviderTest, ALargeResultIsReadWhileItArrivesAndTheSessionStaysUsable)
{
    CCommand rows;
    ASSERT_EQ(rows.Open(m_session, kManyRows), S_OK) << rows.GetErrorInfo().Text();
    long long count = 0, sum = 0, nulls = 0;
    // The query numbers its rows from 1, so after the increment count equals i. Row 1 must read
    // "v1", row 2 "v2", and row 3, a multiple of 3, NULL. A lost or repeated row would shift all
    // the texts that follow.
    const auto readRow = [&] {
        ++count;
        sum += rows.GetValue(1).AsInteger();
        const CDBValue text = rows.GetValue(2);
        if (text.IsNull())
            ++nulls;
        else
            EXPECT_EQ(text.AsText(), "v" + std::to_string(count));
    };
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(rows.MoveNext(), S_OK);
        readRow();
    }

    // Other statements of the session, while those rows are still open.
    CParameters one{CDBValue::Integer(1)};
    // A PostgreSQL connection works on one statement at a time, so the unread rows must neither
    // block this insert nor be lost to it. The reading goes on below with row 11.
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &one), S_OK) << m_session.GetErrorInfo().Text();
    CCommand other;
    ASSERT_EQ(other.Open(m_session, "SELECT COUNT(*) FROM T"), S_OK) << other.GetErrorInfo().Text();
    ASSERT_EQ(other.MoveNext(), S_OK);
    EXPECT_EQ(other.GetValue(1), CDBValue::Integer(1));
    other.Close();

    HRESULT hr = S_OK;
    while ((hr = rows.MoveNext()) == S_OK)
        readRow();
    EXPECT_EQ(hr, DB_S_ENDOFROWSET);
    // The sum is 20000100000, beyond 32 bits, hence the LL in the product. Multiples of 3 up to
    // 200000 number 66666, which the integer division gives.
    EXPECT_EQ(count, 200000);
    EXPECT_EQ(sum, 200000LL * 200001 / 2);
    EXPECT_EQ(nulls, 200000 / 3);
    rows.Close();

    // Rows left unread: closing them leaves the session to the next statement.
    ASSERT_EQ(rows.Open(m_session, kManyRows), S_OK);
    ASSERT_EQ(rows.MoveNext(), S_OK);
    rows.Close();
    CParameters two{CDBValue::Integer(2)};
    EXPECT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &two), S_OK) << m_session.GetErrorInfo().Text();
}

TEST_F(PostgresProviderTest, AFailureAfterTheFirstRowsIsReportedWhereItIsMet)
{
    // The divisor becomes 0 at i = 150000, so the first 149999 rows are valid and the failure lies
    // far behind the start of the result.
    const char* failing = "SELECT 1 / (150000 - i) FROM generate_series(1, 200000) AS g(i)";

    // Outside a transaction the rows before it are read, and the read that meets it fails.
    CCommand rows;
    // Opening succeeds because the failing row has not been reached yet. Code that reads rows has
    // to check how the loop ended, not only how it began.
    ASSERT_EQ(rows.Open(m_session, failing), S_OK) << rows.GetErrorInfo().Text();
    long read = 0;
    HRESULT hr = S_OK;
    while ((hr = rows.MoveNext()) == S_OK)
        ++read;
    // DB_S_ENDOFROWSET also ends the loop but is a success code, so testing for FAILED tells a
    // broken result from a finished one.
    EXPECT_TRUE(FAILED(hr)) << hr;
    // An upper bound only: the test does not fix how many of the 149999 valid rows are delivered
    // before the failure shows.
    EXPECT_LT(read, 150000);
    EXPECT_NE(rows.GetErrorInfo().Text().find("division by zero"), std::string::npos) << rows.GetErrorInfo().Text();
    EXPECT_NE(rows.GetErrorInfo().Text().find("dbname=config"), std::string::npos) << rows.GetErrorInfo().Text();
    rows.Close();
    CParameters one{CDBValue::Integer(1)};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &one), S_OK) << m_session.GetErrorInfo().Text();

    // Inside one the statement fails as a whole, and the transaction goes on.
    ASSERT_EQ(m_session.StartTransaction(), S_OK);
    // Here Open itself has to get as far as row 150000 before it returns, unlike the call outside
    // a transaction. That way the statement can be undone as a whole and the insert and Commit
    // below still work.
    EXPECT_EQ(rows.Open(m_session, failing), DB_E_CANTCONVERTVALUE);
    EXPECT_NE(rows.GetErrorInfo().Text().find("division by zero"), std::string::npos) << rows.GetErrorInfo().Text();
    rows.Close();
    CParameters two{CDBValue::Integer(2)};
    ASSERT_EQ(m_session.Execute("INSERT INTO T (ID) VALUES (?)", &two), S_OK) << m_session.GetErrorInfo().Text();
    ASSERT_EQ(m_session.Commit(), S_OK);
    CCommand count;
    ASSERT_EQ(count.Open(m_session, "SELECT COUNT(*) FROM T"), S_OK);
    ASSERT_EQ(count.MoveNext(), S_OK);
    // One row was stored after the failure outside the transaction and one after the failure
    // inside it.
    EXPECT_EQ(count.GetValue(1), CDBValue::Integer(2));
}

// The server process behind a session, which tells whether a connection was used again.
LONGLONG BackendOf(CSession& session)
{
    CCommand cmd;
    // A failed query gives -1, which is no process id; the test below checks its first result for
    // that.
    if (cmd.Open(session, "SELECT pg_backend_pid()") != S_OK || cmd.MoveNext() != S_OK)
        return -1;
    return cmd.GetValue(1).AsInteger();
}

TEST_F(PostgresProviderTest, AClosedSessionsConnectionServesTheNextOneWithTheSameSettings)
{
    const LONGLONG first = BackendOf(m_session);
    ASSERT_GT(first, 0);
    m_session.Close();
    CSession next;
    ASSERT_EQ(next.Open(m_ds), S_OK) << next.GetErrorInfo().Text();
    // The same server process means that the connection of the closed session was handed on, not
    // opened anew.
    EXPECT_EQ(BackendOf(next), first);

    // A session left in a transaction takes it along; its connection is not handed on.
    ASSERT_EQ(next.StartTransaction(), S_OK);
    // Closed without Commit or Abort, so handing this connection on would place the next session
    // inside a foreign transaction.
    next.Close();
    CSession third;
    ASSERT_EQ(third.Open(m_ds), S_OK);
    const LONGLONG fresh = BackendOf(third);
    EXPECT_NE(fresh, first);
    EXPECT_EQ(third.InTransaction(), false);

    // A read-only data source never gets the writable connection.
    third.Close();
    CDataSource readOnly;
    ASSERT_EQ(Open(readOnly, "Mode=Read"), S_OK) << readOnly.GetErrorInfo().Text();
    CSession reader;
    ASSERT_EQ(reader.Open(readOnly), S_OK);
    // The writable connection has just been given back by third and is free, so a different
    // process shows that the read-only setting counts when a kept connection is chosen.
    EXPECT_NE(BackendOf(reader), fresh);
    CParameters one{CDBValue::Integer(1)};
    EXPECT_EQ(reader.Execute("INSERT INTO T (ID) VALUES (?)", &one), DB_SEC_E_PERMISSIONDENIED);
    reader.Close();

    // After the server went away and came back, the kept connection is dropped, not used.
    m_server->Stop();
    m_server->Start();
    // The caller must not notice the dead connection: both the opening and the first statement
    // have to succeed. ID 1 is still free, because the reader's insert was refused.
    CSession after;
    ASSERT_EQ(after.Open(m_ds), S_OK) << after.GetErrorInfo().Text();
    EXPECT_EQ(after.Execute("INSERT INTO T (ID) VALUES (?)", &one), S_OK) << after.GetErrorInfo().Text();
}

} // namespace

namespace {

// True for an empty text, a quoted string and a number with or without a minus sign: '' and -1
// pass, CURRENT_TIMESTAMP does not. Only such defaults are compared word for word, since the two
// databases may write an expression differently.
bool IsLiteral(const std::string& text)
{
    return text.empty() || text.front() == '\'' || text.front() == '-' || (text.front() >= '0' && text.front() <= '9');
}

// The server's schema is made from the file database's script, and reads back the same: every
// table, column order, types, lengths, nullability and literal defaults; then keys, cascades and
// the triggers that store a 0 reference as NULL.
TEST(PostgresSchema, TheServerSchemaIsTheScriptsSchema)
{
    // The script needs an empty database, so this test does not use the fixture, which has already
    // created T in its own.
    PostgresServer server;
    if (!server.Available())
        GTEST_SKIP() << server.SkipReason();
    server.CreateDatabase("schema");
    CDataSource pg;
    ASSERT_EQ(pg.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" +
                                              "host=127.0.0.1;port=" + std::to_string(server.Port()) +
                                              ";dbname=schema;user=" + server.User()),
              S_OK)
        << pg.GetErrorInfo().Text();
    CSession pgSession;
    ASSERT_EQ(pgSession.Open(pg), S_OK);
    ASSERT_EQ(pgSession.ExecuteScript(zrl::test::ReadSchemaScript()), S_OK) << pgSession.GetErrorInfo().Text();

    zrl::test::ConfigurationDatabase file;
    CDataSource sqlite;
    ASSERT_EQ(sqlite.Open(zrl::db::kProviderName, file.Path(), DB_MODE_READ), S_OK);
    CSession fileSession;
    ASSERT_EQ(fileSession.Open(sqlite), S_OK);
    // Running a whole script is offered for the server only; the file side refuses it.
    EXPECT_EQ(fileSession.ExecuteScript("CREATE TABLE X (A INT)"), DB_E_NOTSUPPORTED);

    std::vector<std::string> fileTables;
    std::vector<std::string> serverTables;
    ASSERT_EQ(fileSession.GetTableNames(fileTables), S_OK);
    ASSERT_EQ(pgSession.GetTableNames(serverTables), S_OK);
    // Only the number is compared here, because the server lists its names in lower case. The loop
    // then looks up each table of the file by name on the server.
    ASSERT_EQ(serverTables.size(), fileTables.size());
    for (const std::string& table : fileTables) {
        std::vector<CColumnInfo> expected;
        std::vector<CColumnInfo> actual;
        ASSERT_EQ(fileSession.GetColumns(table, expected), S_OK);
        ASSERT_EQ(pgSession.GetColumns(table, actual), S_OK);
        // GetColumns succeeds with an empty list for an unknown table, so this is also where a
        // table missing on the server is noticed.
        ASSERT_EQ(actual.size(), expected.size()) << table;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const CColumnInfo& e = expected[i];
            const CColumnInfo& a = actual[i];
            const std::string where = table + "." + e.columnName;
            EXPECT_TRUE(zrl::db::EqualsNoCase(a.columnName, e.columnName)) << where << " is " << a.columnName;
            EXPECT_EQ(a.type, e.type) << where;
            EXPECT_EQ(a.maxLength, e.maxLength) << where;
            EXPECT_EQ(a.isNullable, e.isNullable) << where;
            // With position 0, rfind only tests whether the text starts with "nextval(", the
            // default PostgreSQL gives a serial column. Type, length and nullability were compared
            // before this point; only the checks of the default are skipped.
            if (a.defaultText.rfind("nextval(", 0) == 0)
                continue; // a counter: the file database counts without a default
            // For a default that is an expression, only its presence is compared.
            EXPECT_EQ(a.hasDefault, e.hasDefault) << where;
            if (IsLiteral(e.defaultText)) {
                EXPECT_EQ(a.defaultText, e.defaultText) << where;
            }
        }
    }

    // The template's rows came along.
    CCommand cmd;
    ASSERT_EQ(cmd.Open(pgSession, "SELECT COUNT(*) FROM TableIDs"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(15));
    cmd.Close();

    // A device with a 0 reference stores NULL; deleting its folder's root row deletes it too; the
    // stored procedure runs.
    ASSERT_EQ(pgSession.Execute("INSERT INTO Devices (ID, ParentID, Name, Parameters) VALUES (10, 1, 'Cam', 0)"), S_OK)
        << pgSession.GetErrorInfo().Text();
    ASSERT_EQ(cmd.Open(pgSession, "SELECT Parameters FROM Devices WHERE ID = 10"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_TRUE(cmd.GetValue(1).IsNull());
    cmd.Close();
    // 'CAM' collides with 'Cam' because both have ParentID 1. The row is not stored, so device 10
    // is the one the delete has to take along.
    EXPECT_EQ(pgSession.Execute("INSERT INTO Devices (ID, ParentID, Name) VALUES (11, 1, 'CAM')"),
              DB_E_INTEGRITYVIOLATION)
        << "sibling names are unique without regard to case";
    ASSERT_EQ(pgSession.Execute("DELETE * FROM AddressSpaceRoot WHERE ID = 1"), S_OK)
        << pgSession.GetErrorInfo().Text();
    ASSERT_EQ(cmd.Open(pgSession, "SELECT COUNT(*) FROM Devices"), S_OK);
    ASSERT_EQ(cmd.MoveNext(), S_OK);
    EXPECT_EQ(cmd.GetValue(1), CDBValue::Integer(0));
    cmd.Close();
    // The text is not sent as it stands: it is split into the procedure's name and the integer
    // argument 30, and the session runs the procedure from those.
    EXPECT_EQ(pgSession.Execute("EXECUTE procClearDeletedObjects 30"), S_OK) << pgSession.GetErrorInfo().Text();
}

} // namespace
