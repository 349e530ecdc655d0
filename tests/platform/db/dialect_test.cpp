/*
 * Pins down how Jet SQL is rewritten for SQLite and PostgreSQL. The two table-driven tests compare
 * the output of TranslateStatement with the expected text character by character, so the spacing
 * and letter case of untouched parts count as well. The tests of Translate look at its result code
 * and at the SqlTranslation it fills, which carries either a list of statements or a procedure
 * name with its arguments. The last test covers QuoteIdentifier, which puts a name into brackets.
 */
#include "platform/db/dialect.h"

#include "platform/db/oledb.h"

#include <gtest/gtest.h>

namespace {

using zrl::db::SqlTranslation;
using zrl::db::Translate;
using zrl::db::TranslateStatement;

// One input and its expected output. The PostgreSQL test uses the same type, so there the sqlite
// field holds PostgreSQL text.
struct Case
{
    const char* jet;
    const char* sqlite;
};

TEST(DialectTest, TranslatesJetStatementsToSQLite)
{
    // The table prefix is dropped only from the target of an assignment: [T].[A] = becomes [A] =,
    // while x.B in the subquery and Devices.[ID] in the WHERE keep theirs. True and False become
    // -1 and 0, but not inside quotes or brackets. A double-quoted Jet string turns into a
    // single-quoted one, because SQLite reads double quotes as a name first. COUNTER becomes
    // exactly INTEGER PRIMARY KEY AUTOINCREMENT, since SQLite accepts AUTOINCREMENT on no other
    // column type.
    const Case cases[] = {
        {"SELECT @@IDENTITY", "SELECT last_insert_rowid()"},
        {"DELETE * FROM [IDSequences] WHERE [SeqName] LIKE ('$%')",
         "DELETE FROM [IDSequences] WHERE [SeqName] LIKE ('$%')"},
        {"delete Devices.* from Devices where ID = 3", "delete from Devices where ID = 3"},
        {"DELETE FROM Devices WHERE ( ID = 101 ) ", "DELETE FROM Devices WHERE ( ID = 101 ) "},
        {"UPDATE Devices SET Devices.[Name] = ? , Devices.[TCPPort] = 502 WHERE Devices.[ID] = 101",
         "UPDATE Devices SET [Name] = ? , [TCPPort] = 502 WHERE Devices.[ID] = 101"},
        {"UPDATE [T] SET [T].[A] = (SELECT MAX(x.B) FROM x), T.C=1",
         "UPDATE [T] SET [A] = (SELECT MAX(x.B) FROM x), C=1"},
        {"UPDATE IDSequences SET ID = ID + 5 \t\t\t\t\t\t\t WHERE SeqName = ? ",
         "UPDATE IDSequences SET ID = ID + 5 \t\t\t\t\t\t\t WHERE SeqName = ? "},
        {"SELECT * FROM Devices WHERE Simulate = True OR Blink = FALSE",
         "SELECT * FROM Devices WHERE Simulate = -1 OR Blink = 0"},
        {"SELECT * FROM T WHERE Name = \"it's\"", "SELECT * FROM T WHERE Name = 'it''s'"},
        {"SELECT 'True' FROM T", "SELECT 'True' FROM T"},
        {"SELECT [True] FROM T", "SELECT [True] FROM T"},
        {"SELECT 1+2 FROM DUAL", "SELECT 1+2"},
        {"CREATE TABLE X (ID COUNTER, A LONG DEFAULT 0, B TEXT(50), C BIT, D DATETIME, E DOUBLE, F SHORT, "
         "CONSTRAINT U UNIQUE (A))",
         "CREATE TABLE X (ID INTEGER PRIMARY KEY AUTOINCREMENT, A INTEGER DEFAULT 0, B TEXT(50), C BIT, D DATETIME, "
         "E DOUBLE, F SMALLINT, CONSTRAINT U UNIQUE (A))"},
        {"CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber INT "
         "NOT "
         "NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, CONSTRAINT PrimaryKey PRIMARY KEY "
         "(DatabaseID, MajorVerNumber, MinorVerNumber))",
         "CREATE TABLE DBVersions (DatabaseID VARCHAR(50) NOT NULL, MajorVerNumber INT NOT NULL, MinorVerNumber INT "
         "NOT "
         "NULL, Description VARCHAR(255), InfoOnly INT DEFAULT 0 NOT NULL, CONSTRAINT PrimaryKey PRIMARY KEY "
         "(DatabaseID, MajorVerNumber, MinorVerNumber))"},
        {"INSERT INTO TableIDs (TableName) VALUES ('Devices')", "INSERT INTO TableIDs (TableName) VALUES ('Devices')"},
        // Nothing after a ';' is touched: the prepare step refuses the whole text.
        {"DELETE * FROM A; DELETE * FROM B", "DELETE * FROM A; DELETE * FROM B"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TranslateStatement(c.jet), c.sqlite) << c.jet;
}

TEST(DialectTest, TranslatesJetStatementsToPostgreSQL)
{
    // PostgreSQL folds unquoted names to lower case, so a bracketed name is lower-cased before it
    // is quoted: [Name] becomes "name" and still meets a column created as Name. MAX and MIN
    // change to GREATEST and LEAST only with more than one argument; with one they are aggregates
    // and stay. For INSERT OR IGNORE the conflict clause goes in front of the closing ';', and the
    // two spaces after INSERT remain where the words were cut out.
    const Case cases[] = {
        {"SELECT @@IDENTITY", "SELECT lastval()"},
        {"DELETE * FROM [IDSequences] WHERE [SeqName] LIKE ('$%')",
         "DELETE FROM \"idsequences\" WHERE \"seqname\" COLLATE \"C\" ILIKE ('$%')"},
        {"SELECT * FROM T WHERE Name NOT LIKE 'a%'", "SELECT * FROM T WHERE Name COLLATE \"C\" NOT ILIKE 'a%'"},
        {"UPDATE Devices SET Devices.[Name] = ? , Devices.[TCPPort] = 502 WHERE Devices.[ID] = ?",
         "UPDATE Devices SET \"name\" = $1 , \"tcpport\" = 502 WHERE Devices.\"id\" = $2"},
        // '?' after '?2' takes the next number after the highest, as SQLite counts.
        {"INSERT INTO T (A, B, C, D) VALUES (?, ?, ?2, ?)", "INSERT INTO T (A, B, C, D) VALUES ($1, $2, $2, $3)"},
        {"SELECT * FROM Devices WHERE Simulate = True OR Blink = FALSE",
         "SELECT * FROM Devices WHERE Simulate = -1 OR Blink = 0"},
        {"SELECT [a\"b] FROM T", "SELECT \"a\"\"b\" FROM T"},
        {"SELECT 1+2 FROM DUAL", "SELECT 1+2"},
        {"INSERT INTO IDSequences (SeqName, ID) VALUES (?, ?) ON CONFLICT (SeqName) DO UPDATE SET ID = MAX(ID, "
         "excluded.ID)",
         "INSERT INTO IDSequences (SeqName, ID) VALUES ($1, $2) ON CONFLICT (SeqName) DO UPDATE SET ID = GREATEST(ID, "
         "excluded.ID)"},
        {"SELECT MAX(Sequence), MIN(ID, 3) FROM T", "SELECT MAX(Sequence), LEAST(ID, 3) FROM T"},
        {"INSERT OR IGNORE INTO IDSequences (SeqName, ID) VALUES ('a', 1);",
         "INSERT  INTO IDSequences (SeqName, ID) VALUES ('a', 1) ON CONFLICT DO NOTHING;"},
        {"CREATE TABLE X (ID INT NOT NULL PRIMARY KEY, A LONG DEFAULT 0, B TEXT(50) NOT NULL DEFAULT '' COLLATE "
         "NOCASE, "
         "C BIT NOT NULL DEFAULT 0, D DATETIME, E DOUBLE, F SHORT, G MEMO, H LONGBINARY, I COUNTER(1, 1))",
         "CREATE TABLE X (ID integer NOT NULL PRIMARY KEY, A integer DEFAULT 0, B varchar(50) NOT NULL DEFAULT '' "
         "COLLATE zrl_nocase, C zrl_bit NOT NULL DEFAULT 0, D zrl_datetime, E double precision, F smallint, G text, "
         "H bytea, I serial PRIMARY KEY)"},
    };
    // The dialect has to be passed here; the calls without it in the test above yield SQLite text.
    for (const Case& c : cases)
        EXPECT_EQ(TranslateStatement(c.jet, zrl::db::SqlDialect::PostgreSQL), c.sqlite) << c.jet;
}

// SQLite adds one column per ALTER TABLE, so a list of columns becomes one statement for each, and
// each repeats the table name.
TEST(DialectTest, SplitsMultiColumnAlterTable)
{
    SqlTranslation t;
    std::string error;
    ASSERT_EQ(
        Translate("ALTER TABLE Folders1 ADD \tLoopType\t\t\tLONG DEFAULT 0,\tLoopNumber\t\t\tLONG DEFAULT 0", t, error),
        S_OK);
    ASSERT_EQ(t.statements.size(), 2u);
    EXPECT_EQ(t.statements[0], "ALTER TABLE Folders1 ADD COLUMN LoopType INTEGER DEFAULT 0");
    EXPECT_EQ(t.statements[1], "ALTER TABLE Folders1 ADD COLUMN LoopNumber INTEGER DEFAULT 0");

    // The comma inside 'a,b' does not split, an ADD COLUMN already written out is not doubled, and
    // the final ';' is dropped. Since t is reused, a size of 2 also shows that the earlier
    // statements were cleared.
    ASSERT_EQ(Translate("ALTER TABLE [T] ADD COLUMN A TEXT(50) DEFAULT 'a,b', B DOUBLE;", t, error), S_OK);
    ASSERT_EQ(t.statements.size(), 2u);
    EXPECT_EQ(t.statements[0], "ALTER TABLE [T] ADD COLUMN A TEXT(50) DEFAULT 'a,b'");
    EXPECT_EQ(t.statements[1], "ALTER TABLE [T] ADD COLUMN B DOUBLE");
}

TEST(DialectTest, ReadsStoredProcedureCalls)
{
    SqlTranslation t;
    std::string error;
    // A procedure call yields no SQL, so a caller has to look at procedure when statements is
    // empty.
    ASSERT_EQ(Translate("EXECUTE procClearDeletedObjects 1", t, error), S_OK);
    EXPECT_TRUE(t.statements.empty());
    EXPECT_EQ(t.procedure, "procClearDeletedObjects");
    ASSERT_EQ(t.arguments.size(), 1u);
    EXPECT_EQ(t.arguments[0].value, CDBValue::Integer(1));

    // A literal argument arrives as a typed value, with the sign and the doubled quote already
    // resolved. A '?' is only marked, with its ordinal counted from 1, and its value has to come
    // from the caller's parameters.
    ASSERT_EQ(Translate("exec [p] -2.5, 'it''s', ?, NULL", t, error), S_OK);
    EXPECT_EQ(t.procedure, "p");
    ASSERT_EQ(t.arguments.size(), 4u);
    EXPECT_EQ(t.arguments[0].value, CDBValue::Real(-2.5));
    EXPECT_EQ(t.arguments[1].value, CDBValue::Text("it's"));
    EXPECT_TRUE(t.arguments[2].isParameter);
    EXPECT_EQ(t.arguments[2].parameterOrdinal, 1u);
    EXPECT_TRUE(t.arguments[3].value.IsNull());

    // In turn: no name, no comma between arguments, a subquery, a comma with nothing after it, and
    // a bare name as an argument.
    for (const char* bad : {"EXECUTE", "EXECUTE p 1 2", "EXECUTE p (SELECT 1)", "EXECUTE p 1,", "EXEC p Name"})
        EXPECT_EQ(Translate(bad, t, error), DB_E_ERRORSINCOMMAND) << bad;
}

TEST(DialectTest, RefusesUnclosedQuotesAndBrackets)
{
    SqlTranslation t;
    std::string error;
    // An unclosed block comment is refused like an unclosed quote.
    for (const char* bad : {"SELECT 'abc", "SELECT \"abc", "SELECT [abc", "SELECT 1 /* x"}) {
        EXPECT_EQ(Translate(bad, t, error), DB_E_ERRORSINCOMMAND) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST(DialectTest, QuotesOnlyNamesThatBracketsCanCarry)
{
    EXPECT_EQ(zrl::db::QuoteIdentifier("Devices"), "[Devices]");
    EXPECT_EQ(zrl::db::QuoteIdentifier("Data Items"), "[Data Items]");
    // A ']' would end the quoted name early and let the rest run as SQL. The empty result is the
    // only sign of refusal, so callers must test for it before they build a statement.
    EXPECT_EQ(zrl::db::QuoteIdentifier("x]; DROP TABLE Devices; --"), "");
    EXPECT_EQ(zrl::db::QuoteIdentifier(""), "");
    // The explicit length keeps the NUL in the name; a plain literal would end at "a" and be a
    // valid name.
    EXPECT_EQ(zrl::db::QuoteIdentifier(std::string_view("a\0b", 3)), "");
}

} // namespace
