// ID sequences and Sequence series: numbers are taken in the database, so two configurators on one
// database never get the same one.
#include "data_fixture.h"

#include "configurator/data/IDs.h"
#include "configurator/data/OLEDBException.h"
#include "configurator/data/Transactions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using cfgtest::ExecSql;
using cfgtest::QueryText;
using cfgtest::ScriptedPrompts;

TEST(IDSequences, NewSequenceStartsAt100AndReservationsAreCached)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    COPCIDs& ids = *connection.GetIDAllocator();
    EXPECT_EQ(ids.GetID("Devices").lVal, 100);
    EXPECT_EQ(ids.GetID("Devices").lVal, 101);
    // The cache is empty here, so all five come from the database: 102 to 106. The row stores the
    // next free number, 107.
    ids.ReserveIDs("Devices", 5);
    EXPECT_EQ(ids.CachedCount("Devices"), 5u);
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID FROM IDSequences WHERE SeqName = 'Devices'"), "107");
    // Served from the reserved numbers, so it continues at 102 and not at the stored 107.
    EXPECT_EQ(ids.GetID("Devices").lVal, 102);
    // A name with an apostrophe is a value like any other.
    EXPECT_EQ(ids.GetID("O'Brien").lVal, 100);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM IDSequences WHERE SeqName = 'O''Brien'"), "1");
}

TEST(IDSequences, AlignSequenceKeepsOneRowPerName)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    AlignSequence(*connection.GetSession(), "$Devices", 10);
    AlignSequence(*connection.GetSession(), "$devices", 20);
    // Aligning only ever raises a number: 10, then 20 under a spelling that differs in case, then
    // 15, which changes nothing. One row holding 20 remains.
    AlignSequence(*connection.GetSession(), "$Devices", 15);
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) || ':' || max(ID) FROM IDSequences WHERE SeqName = '$Devices'"),
              "1:20");
}

TEST(IDSequences, SequenceSeriesAndDeletionBookkeeping)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    CModifiedSequences sequences;
    EXPECT_EQ(sequences.GetNextValue("$Devices"), 0); // inactive
    sequences.Attach(*connection.GetSession());
    // Written before the table is registered, so that RegisterTable finds 41 as the highest
    // Sequence and the series goes on at 42.
    ExecSql(db.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (7, 1, 'D', 41)");
    sequences.RegisterTable(connection.GetTables().FindTable("Devices"));
    EXPECT_EQ(sequences.GetNextValue("$Devices"), 42);
    EXPECT_EQ(sequences.GetNextValue("$Devices"), 43);
    // 42 and 43 are handed out, and the row holds the next one to give.
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID FROM IDSequences WHERE SeqName = '$Devices'"), "44");
    sequences.Detach();

    CDeletedObjects deleted;
    ASSERT_TRUE(deleted.Open(*connection.GetSession()));
    EXPECT_NE(deleted.GetTableId("Devices"), 0);
    CDocDatabase database;
    CTagItem row;
    std::vector<COleVariant> values(19);
    // Only the first value, the ID, is filled in; it is what must turn up as ObjectID.
    values[0] = COleVariant(LONG{7});
    row.Create(nullptr, connection.GetTables().FindTable("Devices"), &values, nullptr, FALSE);
    deleted.AddDeletedObject(&row, FALSE);
    EXPECT_EQ(QueryText(db.Path(), "SELECT ObjectID FROM DeletedObjects"), "7");
    // The comparison is made inside SQL and yields 1 when true: the deletion series must stand one
    // past the highest Sequence written to DeletedObjects.
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID = (SELECT max(Sequence) + 1 FROM DeletedObjects) FROM IDSequences "
                                   "WHERE SeqName = '$Del$Devices'"),
              "1");
}

// The series row gone after connect (deleted by hand, by another tool): numbers from 1 would lie
// below what the server already read, and its incremental reload would never see the edits.
TEST(IDSequences, SeriesWhoseRowWentMissingContinuesAfterTheTablesHighestNumber)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    CTransactionObjectsManager manager;
    manager.SetSession(connection.GetSession());
    manager.SetConnection(&connection);
    CModifiedSequences sequences;
    sequences.Attach(*connection.GetSession());
    ExecSql(db.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (7, 1, 'D', 41)");
    sequences.RegisterTable(connection.GetTables().FindTable("Devices"));
    // This happens behind the back of the registered series. Its starting point of 42 is now out
    // of date, so the table has to be read again: its highest number is 57, and the next one is
    // 58.
    ExecSql(db.Path(), "INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (8, 1, 'E', 57);"
                       "DELETE FROM IDSequences WHERE SeqName = '$Devices'");
    {
        CTransactionOb transaction(manager, 1);
        EXPECT_EQ(sequences.GetNextValue("$Devices"), 58);
        EXPECT_EQ(sequences.GetNextValue("$Devices"), 59);
        transaction.Close();
    }
    // The missing row is back and again stores the number after the last one given, 59.
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID FROM IDSequences WHERE SeqName = '$Devices'"), "60");

    // Rolled back, the restarted row goes with the edit, and the next edit restarts it again.
    ExecSql(db.Path(), "DELETE FROM IDSequences WHERE SeqName = '$Devices'");
    {
        CTransactionOb transaction(manager, 1);
        EXPECT_EQ(sequences.GetNextValue("$Devices"), 58);
        // AbortAll undoes the recreated row along with the transaction, so the count below is 0.
        manager.AbortAll();
    }
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM IDSequences WHERE SeqName = '$Devices'"), "0");
    // 58 again, although it was given out before the rollback: no edit carrying it was kept, and
    // the series must not go on from a number remembered in memory.
    EXPECT_EQ(sequences.GetNextValue("$Devices"), 58);
}

namespace {

// Takes `count` IDs and Sequence numbers, each in its own edit transaction, and writes them out.
void TakeNumbers(const std::filesystem::path& db, const std::filesystem::path& out, int count)
{
    // Each process opens its own connection here, after the fork, because an SQLite connection
    // must not be carried into a child process.
    CDBConnect connection;
    if (!connection.Connect(db.string()))
        _exit(2);
    CTransactionObjectsManager manager;
    manager.SetSession(connection.GetSession());
    manager.SetConnection(&connection);
    CModifiedSequences sequences;
    sequences.Attach(*connection.GetSession());
    std::ofstream file(out);
    for (int i = 0; i < count; ++i) {
        // One transaction per round makes the two processes compete for the database again and
        // again, instead of one taking all its numbers in a single stretch.
        CTransactionOb transaction(manager, 1);
        file << "id " << connection.GetIDAllocator()->GetID("Devices").lVal << "\n";
        file << "seq " << sequences.GetNextValue("$Devices") << "\n";
        transaction.Close();
        connection.GetIDAllocator()->ForgetSequence("Devices");
    }
}

} // namespace

TEST(IDSequences, TwoProcessesNeverShareANumber)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    constexpr int kCount = 200;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TakeNumbers(db.Path(), db.Dir() / ("out" + std::to_string(p)), kCount);
            // Leaving by _exit keeps the child from running the rest of the test and the
            // destructors of `db` and `prompts`, which belong to the parent.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Both children must have ended normally before their files are read; otherwise a
        // half-written list could pass for a complete one.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> seen;
    for (int p = 0; p < 2; ++p) {
        std::ifstream in(db.Dir() / ("out" + std::to_string(p)));
        std::string kind, number;
        int lines = 0;
        while (in >> kind >> number) {
            // The kind is part of the key because IDs and Sequence numbers are separate series:
            // "id100" and "seq100" may both occur, but "id100" only once across both files.
            EXPECT_TRUE(seen.insert(kind + number).second) << kind << " " << number << " handed out twice";
            EXPECT_NE(number, "-1");
            ++lines;
        }
        // Every round writes two lines, so 200 rounds give 400. Without this check an empty file
        // would pass the test for duplicates.
        EXPECT_EQ(lines, 2 * kCount);
    }
    // Two processes took 200 IDs each from 100 on, so the next is 500: besides being unique, the
    // numbers leave no gap.
    EXPECT_EQ(QueryText(db.Path(), "SELECT ID FROM IDSequences WHERE SeqName = 'Devices'"),
              std::to_string(100 + 2 * kCount));
}

TEST(EditTransactions, OuterTransactionIsOneDatabaseTransaction)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    CDBConnect connection;
    ASSERT_TRUE(connection.Connect(db.Path().string()));
    // Records the notifications as short texts, such as "close2:1" for kind 2 closing with one
    // change, so that one comparison checks their order and their contents.
    struct Recorder : IDataDocument
    {
        void OnFirstTransactionOpened() override { events.push_back("first"); }
        void OnTransactionOpened(CTransactionOb*, int kind) override
        {
            events.push_back("open" + std::to_string(kind));
        }
        void OnTransactionClosed(int changes, CTransactionOb*, int kind) override
        {
            events.push_back("close" + std::to_string(kind) + ":" + std::to_string(changes));
        }
        void OnLastTransactionClosed() override { events.push_back("last"); }
        std::vector<std::string> events;
    } document;
    CTransactionObjectsManager manager(&document);
    manager.SetSession(connection.GetSession());
    {
        CTransactionOb outer(manager, 1);
        CTransactionOb inner(manager, 2);
        // The change is counted for the innermost open transaction, which is why the list below
        // has "close2:1" but "close1:0".
        manager.CountChange();
        connection.GetSession()->Execute("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (5, 1, 'D', 1)");
        EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "0"); // not yet committed
        // One matching kind is enough: 2 is open, 7 is not.
        const int kinds[] = {7, 2};
        EXPECT_TRUE(manager.HasTransactionOfType(kinds, 2));
        outer.Close(); // closes the inner one first
        // Only the outermost close commits, so the row becomes visible to QueryText after both are
        // closed.
        EXPECT_FALSE(inner.IsOpen());
    }
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "1");
    EXPECT_EQ(document.events, (std::vector<std::string>{"first", "open1", "open2", "close2:1", "close1:0", "last"}));
    {
        CTransactionOb transaction(manager, 1);
        connection.GetSession()->Execute("DELETE FROM Devices");
        // Takes back the DELETE, so the row committed above is still there.
        manager.AbortAll();
    }
    EXPECT_EQ(QueryText(db.Path(), "SELECT count(*) FROM Devices"), "1");
}

TEST(IDSequences, RolledBackReservationsAreNotKept)
{
    ScriptedPrompts prompts;
    zrl::test::ConfigurationDatabase db;
    // Two connections in one process stand for two configurators, each with its own cache of
    // reserved IDs.
    CDBConnect mine, other;
    ASSERT_TRUE(mine.Connect(db.Path().string()));
    ASSERT_TRUE(other.Connect(db.Path().string()));
    CTransactionObjectsManager manager;
    manager.SetSession(mine.GetSession());
    manager.SetConnection(&mine);
    COPCIDs& ids = *mine.GetIDAllocator();
    {
        CTransactionOb kept(manager, 1);
        ASSERT_TRUE(kept.ReserveIDs("Devices", 3)); // 100..102, committed
    }
    {
        CTransactionOb undone(manager, 1);
        ASSERT_TRUE(undone.ReserveIDs("Devices", 6)); // 103..105, rolled back below
        // ReserveIDs tops the cache up to the number asked for: the three already held plus three
        // new ones make 6, not 9.
        EXPECT_EQ(ids.CachedCount("Devices"), 6u);
        manager.AbortAll();
    }
    // The rollback takes only the uncommitted numbers out of the cache; 100 to 102 were committed
    // and stay usable.
    EXPECT_EQ(ids.CachedCount("Devices"), 3u);
    // The other configurator is handed the numbers the rollback gave back ...
    EXPECT_EQ(other.GetIDAllocator()->GetID("Devices").lVal, 103);
    // ... and this one hands out only what it still owns, then reserves afresh.
    std::vector<LONG> handed;
    for (int i = 0; i < 4; ++i)
        handed.push_back(ids.GetID("Devices").lVal);
    // After 102 the cache is empty. The other connection took 103, so the fresh reservation gives
    // 104; a cache still holding 103 would have handed out a duplicate.
    EXPECT_EQ(handed, (std::vector<LONG>{100, 101, 102, 104}));
}
