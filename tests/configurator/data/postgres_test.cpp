// The data layer on a configuration kept by a PostgreSQL server and named by a data-link file:
// connection and checks, numbers taken by two configurators at once, and the file database's
// upkeep refused before anything is touched.
#include "data_fixture.h"

#include "configurator/data/IDs.h"
#include "configurator/data/Transactions.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using cfgtest::ScriptedPrompts;

namespace {

class PostgresConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server = std::make_unique<zrl::test::PostgresServer>();
        if (!m_server->Available())
            GTEST_SKIP() << m_server->SkipReason();
        m_server->CreateDatabase("config");
        m_keys = "host=127.0.0.1;port=" + std::to_string(m_server->Port()) + ";dbname=config;user=" + m_server->User();
        Run(zrl::test::ReadSchemaScript());
        m_link = m_dir / "config.udl";
        std::ofstream(m_link) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider="
                              << zrl::db::kPostgresProviderName << ";" << m_keys << "\r\n";
    }

    // Runs a script of the file database's SQL on the server.
    void Run(const std::string& sql)
    {
        CDataSource ds;
        ASSERT_EQ(
            ds.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" + m_keys),
            S_OK)
            << ds.GetErrorInfo().Text();
        CSession session;
        ASSERT_EQ(session.Open(ds), S_OK);
        ASSERT_EQ(session.ExecuteScript(sql), S_OK) << session.GetErrorInfo().Text();
    }

    std::string Query(const std::string& sql)
    {
        CDataSource ds;
        CSession session;
        CCommand cmd;
        if (FAILED(ds.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" +
                                                   m_keys)) ||
            FAILED(session.Open(ds)) || FAILED(cmd.Open(session, sql)) || cmd.MoveNext() != S_OK)
            return "<error>";
        const CDBValue v = cmd.GetValue(1);
        return v.IsInteger() ? std::to_string(v.AsInteger()) : v.IsText() ? v.AsText() : "<null>";
    }

    std::unique_ptr<zrl::test::PostgresServer> m_server;
    zrl::test::DatabaseScratchDir m_dir;
    std::string m_keys;
    std::filesystem::path m_link;
};

// Takes `count` IDs and Sequence numbers, each in its own edit transaction, and writes them out.
// With a `ready` pipe the series of Devices is registered as the document does on connect, the
// registration reported on `ready`, and the numbers taken once `go` is closed.
void TakeNumbers(const std::filesystem::path& link, const std::filesystem::path& out, int count, int ready = -1,
                 int go = -1)
{
    CDBConnect connection;
    if (!connection.Connect(link.string()))
        _exit(2);
    CTransactionObjectsManager manager;
    manager.SetSession(connection.GetSession());
    manager.SetConnection(&connection);
    CModifiedSequences sequences;
    sequences.Attach(*connection.GetSession());
    if (ready >= 0) {
        sequences.RegisterTable(connection.GetTables().FindTable("Devices"));
        char c = 1;
        if (write(ready, &c, 1) != 1)
            _exit(3);
        close(ready);
        while (read(go, &c, 1) > 0) {
        }
        close(go);
    }
    std::ofstream file(out);
    for (int i = 0; i < count; ++i) {
        CTransactionOb transaction(manager, 1);
        file << "id " << connection.GetIDAllocator()->GetID("Devices").lVal << "\n";
        file << "seq " << sequences.GetNextValue("$Devices") << "\n";
        transaction.Close();
        connection.GetIDAllocator()->ForgetSequence("Devices");
    }
}

TEST_F(PostgresConnectionTest, ConnectsChecksAndNeverHandsOutANumberTwice)
{
    ScriptedPrompts prompts;
    {
        CDBConnect connection;
        ASSERT_TRUE(connection.Connect(m_link.string())) << prompts.All();
        CString name;
        connection.GetDataSourceName(name);
        EXPECT_EQ(name, m_link.string());
        EXPECT_EQ(connection.GetIDAllocator()->GetID("Devices").lVal, 100);
    }

    constexpr int kCount = 60;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TakeNumbers(m_link, m_dir / ("out" + std::to_string(p)), kCount);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<std::string> seen;
    for (int p = 0; p < 2; ++p) {
        std::ifstream in(m_dir / ("out" + std::to_string(p)));
        std::string kind, number;
        int lines = 0;
        while (in >> kind >> number) {
            EXPECT_TRUE(seen.insert(kind + number).second) << kind << " " << number << " handed out twice";
            EXPECT_NE(number, "-1");
            ++lines;
        }
        EXPECT_EQ(lines, 2 * kCount);
    }
    EXPECT_EQ(Query("SELECT ID FROM IDSequences WHERE SeqName = 'Devices'"), std::to_string(101 + 2 * kCount));
}

// The Devices series row deleted under two connected configurators: both restart it above the
// table's highest Sequence (the server reloads only rows above the last number it read), and the
// row lock of the normal path keeps them from sharing a number.
TEST_F(PostgresConnectionTest, TwoConfiguratorsRestartAMissingSeriesAboveTheTablesNumbers)
{
    ScriptedPrompts prompts;
    Run("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (7, 1, 'D', 41)");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    constexpr int kCount = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < 2; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            TakeNumbers(m_link, m_dir / ("out" + std::to_string(p)), kCount, ready[1], go[0]);
            _exit(0);
        }
        children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    char c = 0;
    for (int p = 0; p < 2; ++p)
        ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(Query("SELECT ID FROM IDSequences WHERE SeqName = '$Devices'"), "42");
    // Written meanwhile by a tool that keeps no series, and the series row then deleted.
    Run("INSERT INTO Devices (ID, ParentID, Name, Sequence) VALUES (8, 1, 'E', 57);"
        "DELETE FROM IDSequences WHERE SeqName = '$Devices'");
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::set<long> sequences;
    for (int p = 0; p < 2; ++p) {
        std::ifstream in(m_dir / ("out" + std::to_string(p)));
        std::string kind;
        long number = 0;
        while (in >> kind >> number)
            if (kind == "seq") {
                EXPECT_TRUE(sequences.insert(number).second) << number << " handed out twice";
                EXPECT_GT(number, 57);
            }
    }
    EXPECT_EQ(sequences.size(), 2u * kCount);
    EXPECT_EQ(Query("SELECT ID FROM IDSequences WHERE SeqName = '$Devices'"), std::to_string(58 + 2 * kCount));
}

TEST_F(PostgresConnectionTest, UpgradeAndCompactionAreNotAvailableAndTouchNothing)
{
    ScriptedPrompts prompts;
    {
        CDBConnect connection;
        ASSERT_TRUE(connection.Connect(m_link.string())) << prompts.All();
        ULONGLONG before = 0, after = 0;
        EXPECT_FALSE(connection.CompactConnectedDatabase(FALSE, before, after));
        ASSERT_FALSE(prompts.messages.empty());
        EXPECT_NE(prompts.messages.back().find("doesn't support compaction capability"), std::string::npos)
            << prompts.All();
        // The message names the provider as the properties dialog does.
        const CString provider = GetProviderDescription(*connection.GetDataSource());
        EXPECT_FALSE(provider.empty());
        EXPECT_NE(prompts.messages.back().find("'" + provider + "'"), std::string::npos) << prompts.All();
        EXPECT_FALSE(connection.CanCompact());
        EXPECT_TRUE(connection.IsConnected());
    }

    // An older version row: the upgrade steps are for database files, so the database stays as it is.
    Run("UPDATE DBVersions SET MinorVerNumber = 0");
    prompts.messages.clear();
    CDBConnect connection;
    EXPECT_FALSE(connection.Connect(m_link.string()));
    EXPECT_FALSE(prompts.messages.empty());
    EXPECT_EQ(Query("SELECT COUNT(*) FROM DBVersions"), "1");
    EXPECT_EQ(Query("SELECT MinorVerNumber FROM DBVersions"), "0");
}

} // namespace

#ifdef ZRL_SCHEMA_TOOL
TEST_F(PostgresConnectionTest, TheSchemaToolBuildsAnEmptyDatabaseOnce)
{
    m_server->CreateDatabase("fresh");
    const auto link = m_dir / "fresh.udl";
    std::string keys = m_keys;
    keys.replace(keys.find("dbname=config"), 13, "dbname=fresh");
    std::ofstream(link) << "[oledb]\r\n; Everything after this line is an OLE DB initstring\r\nProvider="
                        << zrl::db::kPostgresProviderName << ";" << keys << "\r\n";
    const std::string tool = std::string(ZRL_SCHEMA_TOOL) + " " + link.string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    ScriptedPrompts prompts;
    {
        CDBConnect connection;
        ASSERT_TRUE(connection.Connect(link.string())) << prompts.All();
    }
    // A second run finds the tables there and changes nothing; a database file is not its job.
    EXPECT_NE(std::system(tool.c_str()), 0);
    CDBConnect connection;
    EXPECT_TRUE(connection.Connect(link.string())) << prompts.All();
    zrl::test::ConfigurationDatabase file;
    const auto fileLink = m_dir / "file.udl";
    std::ofstream(fileLink) << "[oledb]\r\nProvider=" << zrl::db::kProviderName
                            << ";Data Source=" << file.Path().string() << "\r\n";
    EXPECT_NE(std::system((std::string(ZRL_SCHEMA_TOOL) + " " + fileLink.string() + " >/dev/null 2>&1").c_str()), 0);
}
#endif
