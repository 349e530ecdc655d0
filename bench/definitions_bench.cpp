// Loading the five definition tables (100,000 rows in all) against reading the same rows with
// plain sqlite3_step into equivalent row buffers, measured in the same run; and the same load from
// a PostgreSQL server of the run's own against plain libpq reading the same rows in single-row
// mode, over five iterations after an untimed first load of each.
#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLItemNamespace.h"

#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/support/postgres_server.h"

#include "bench/libpq_read.h"
#include "bench/thread_cpu.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both fixtures, the next IDs they store and the reported item counts derive from this number, so
// a change reaches both sides of each ratio alike. Five tables of 20,000 rows make 100,000 rows a
// load.
constexpr int kRowsPerTable = 20000;
// The position of a name matters: each fixture pairs it with the entry of its own parents array at
// the same index. The fill loops and the item counts use a literal 5, so another table means
// changing those too.
const char* const kTables[] = {"Conversions", "SimulationSignals", "DigitalAlarmDefinitions", "LimitAlarmDefinitions",
                               "DeviceParameters"};

// The source directory is compiled in, so the script is found whatever the working directory. Both
// fixtures run this one script, which keeps their tables comparable.
std::filesystem::path SchemaScript()
{
    return std::filesystem::path(ZRL_BENCH_SOURCE_DIR) / "configurator/sensor/schema/configuration.sql";
}

// The fixture database, built once per run.
class Database
{
public:
    // Runs the schema script, then the fill, and closes its own handle before the constructor
    // ends, so a benchmark opens a finished file.
    Database()
    {
        // The random suffix keeps runs at the same time out of each other's directory.
        std::random_device random;
        m_dir = std::filesystem::temp_directory_path() / ("zrl-defbench-" + std::to_string(random()));
        std::filesystem::create_directories(m_dir);
        m_file = m_dir / "config.mdb";
        sqlite3* db = nullptr;
        sqlite3_open(m_file.c_str(), &db);
        std::ifstream in(SchemaScript());
        std::stringstream script;
        script << in.rdbuf();
        Exec(db, script.str());
        // One transaction holds all the inserts; without it SQLite would commit each statement on
        // its own.
        std::string fill = "BEGIN;";
        // Counts inside SQL, so no row data passes through C++. The test applies to the row before
        // the addition: 19999 still yields 20000, and 20000 yields nothing, so the IDs run from 1
        // to kRowsPerTable inclusive.
        const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kRowsPerTable) + ") ";
        const int parents[] = {2, 4, 5, 5, 3};
        for (int t = 0; t < 5; ++t) {
            const std::string table = kTables[t];
            // Row 7 of Conversions gets ID 7, ParentID 2, the name "Conversions definition 7" and
            // Sequence 7. Columns not listed take what the schema gives them.
            fill += "INSERT INTO " + table + " (ID, ParentID, Name, Sequence) " + rows + "SELECT i, " +
                    std::to_string(parents[t]) + ", '" + table + " definition ' || i, i FROM n;";
            // The stored number is one past the highest ID just inserted, 20001 here, under the
            // table's name with a dollar sign in front.
            fill += "INSERT INTO IDSequences VALUES ('$" + table + "', " + std::to_string(kRowsPerTable + 1) + ");";
        }
        fill += "COMMIT;";
        Exec(db, fill);
        sqlite3_close(db);
    }
    // Runs at program exit, as the fixture is a static. The error_code overload keeps a failed
    // removal from throwing out of a destructor, which would end the program.
    ~Database()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::filesystem::path& File() const { return m_file; }

private:
    // sqlite3_exec runs the statements of the string in turn and stops at the first error.
    // Aborting then keeps a half-filled database from being measured.
    static void Exec(sqlite3* db, const std::string& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "fixture: %s\n", error);
            std::abort();
        }
    }
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
};

// Built on the first call, so a run filtered to other benchmarks doesn't pay for it. Callers make
// that call before their timed loop.
Database& Fixture()
{
    static Database database;
    return database;
}

// The baseline: every column of every row into a fixed buffer, text copied, as plain as it gets.
long long ReadWithSqliteStep(sqlite3* db)
{
    // Takes in something from each number and text read, and is returned so that the caller can
    // hand it to DoNotOptimize; otherwise the compiler could drop work whose result nobody uses.
    long long checksum = 0;
    // Sixteen slots of 200 bytes and a terminator, reused from row to row so that the baseline
    // allocates nothing for text.
    char text[16][201];
    for (const char* table : kTables) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT * FROM [") + table + "]";
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        const int columns = sqlite3_column_count(stmt);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // Starts again at slot 0 for each row; a seventeenth text in one row would overwrite
            // the first.
            int texts = 0;
            for (int c = 0; c < columns; ++c) {
                switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    checksum += sqlite3_column_int(stmt, c);
                    break;
                case SQLITE_FLOAT:
                    checksum += static_cast<long long>(sqlite3_column_double(stmt, c));
                    break;
                case SQLITE_TEXT: {
                    const auto* value = sqlite3_column_text(stmt, c);
                    // The length is asked for after the text, since fetching the text can convert
                    // the value. A text of 350 bytes is cut to 200, and its terminator goes to
                    // index 200, the last of the slot.
                    const int bytes = std::min(sqlite3_column_bytes(stmt, c), 200);
                    std::memcpy(text[texts % 16], value, static_cast<std::size_t>(bytes));
                    text[texts % 16][bytes] = 0;
                    checksum += text[texts % 16][0];
                    ++texts;
                    break;
                }
                // NULL columns end here and add nothing to the checksum.
                default:
                    break;
                }
            }
        }
        sqlite3_finalize(stmt);
    }
    return checksum;
}

// Holds what is set up once, the store and its open source, so that Load can be repeated and timed
// without the cost of opening.
struct Loader
{
    Loader()
    {
        zrl::CreateObject(store);
        if (source.Open("ZRL.SQLite.1", Fixture().File(), DB_MODE_READ) != S_OK)
            std::abort();
        // The sequences, as the store's own load reads them before the tables.
        store->ReadSequenceIDTable(source);
    }
    // Each call loads into the same store. Any result but S_OK aborts, so a load that stopped
    // early can't pass for a fast one.
    void Load()
    {
        if (store->LoadTables(source, 0, 0, 0) != S_OK)
            std::abort();
    }
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    CDataSource source;
};

void BM_DefinitionTablesLoad(benchmark::State& state)
{
    Loader loader;
    for (auto _ : state)
        loader.Load();
    // The rows of one iteration, 5 times 20,000, times the iterations; the library turns this into
    // rows per second.
    state.SetItemsProcessed(state.iterations() * 5 * kRowsPerTable);
}

// The connection is opened outside the loop, as Loader does for the other side; preparing the five
// statements is inside it and counts.
void BM_PlainSqliteStep(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(Fixture().File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state)
        benchmark::DoNotOptimize(ReadWithSqliteStep(db));
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * 5 * kRowsPerTable);
}

// Both, alternately, in one run; "ratio" is our load's time over the baseline's.
void BM_LoadToStepRatio(benchmark::State& state)
{
    Loader loader;
    sqlite3* db = nullptr;
    sqlite3_open_v2(Fixture().File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    // Totals over the whole run, divided once at the end, so longer iterations weigh more: 30 and
    // 50 ms against 20 and 20 ms give 80 / 40 = 2.
    std::chrono::steady_clock::duration ours{};
    std::chrono::steady_clock::duration plain{};
    std::chrono::nanoseconds ourCpu{};
    std::chrono::nanoseconds plainCpu{};
    for (auto _ : state) {
        // The CPU clock is read before the wall clock starts and again after it stops, so reading
        // it adds nothing to the wall time.
        auto cpu = zrlbench::ThreadCpuTime();
        auto start = std::chrono::steady_clock::now();
        loader.Load();
        ours += std::chrono::steady_clock::now() - start;
        ourCpu += zrlbench::ThreadCpuTime() - cpu;
        cpu = zrlbench::ThreadCpuTime();
        start = std::chrono::steady_clock::now();
        // Taking turns within one iteration lets a slow spell of the machine fall on both sides
        // rather than on one.
        benchmark::DoNotOptimize(ReadWithSqliteStep(db));
        plain += std::chrono::steady_clock::now() - start;
        plainCpu += zrlbench::ThreadCpuTime() - cpu;
    }
    sqlite3_close(db);
    state.counters["ratio"] =
        std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(plain).count();
    // The same in thread CPU time, which a busy machine's waits for a core do not swell.
    state.counters["cpu_ratio"] = static_cast<double>(ourCpu.count()) / static_cast<double>(plainCpu.count());
}

// ---- PostgreSQL ------------------------------------------------------------------------------

// The same rows on a server of this run's own, built from the same script.
class ServerDatabase
{
public:
    // Without a server it returns early and leaves the initialization string empty, so callers
    // must test Available() before they use InitString().
    ServerDatabase()
    {
        if (!m_server.Available())
            return;
        m_server.CreateDatabase("bench");
        m_init = std::string("Provider=") + zrl::db::kPostgresProviderName +
                 ";host=127.0.0.1;port=" + std::to_string(m_server.Port()) + ";dbname=bench;user=" + m_server.User();
        CDataSource ds;
        CSession session;
        std::ifstream in(SchemaScript());
        std::stringstream script;
        script << in.rdbuf();
        std::string fill;
        const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kRowsPerTable) + ") ";
        const int parents[] = {2, 4, 5, 5, 3};
        for (int t = 0; t < 5; ++t) {
            const std::string table = kTables[t];
            fill += "INSERT INTO " + table + " (ID, ParentID, Name, Sequence) " + rows + "SELECT i, " +
                    std::to_string(parents[t]) + ", '" + table + " definition ' || i, i FROM n;";
            fill += "INSERT INTO IDSequences VALUES ('$" + table + "', " + std::to_string(kRowsPerTable + 1) + ");";
        }
        // The order is needed: connect, open a session, create the tables, fill them. The chain
        // stops at the first failure, and the message joins the texts of both objects because
        // either may hold the error.
        if (FAILED(ds.OpenFromInitializationString(m_init)) || FAILED(session.Open(ds)) ||
            FAILED(session.ExecuteScript(script.str())) || FAILED(session.ExecuteScript(fill))) {
            std::fprintf(stderr, "server fixture: %s\n",
                         (ds.GetErrorInfo().Text() + session.GetErrorInfo().Text()).c_str());
            std::abort();
        }
    }
    bool Available() const { return m_server.Available(); }
    const std::string& SkipReason() const { return m_server.SkipReason(); }
    const std::string& InitString() const { return m_init; }
    // The same database as InitString(), but in the form libpq takes for its own connection.
    std::string Keywords() const { return m_server.ConnectionString("bench"); }

private:
    zrl::test::PostgresServer m_server;
    std::string m_init;
};

ServerDatabase& ServerFixture()
{
    static ServerDatabase database;
    return database;
}

void BM_PostgresLoadToLibpqRatio(benchmark::State& state)
{
    ServerDatabase& server = ServerFixture();
    if (!server.Available()) {
        // Marks the benchmark as skipped with the reason; the return is needed so that nothing
        // below touches a server that isn't there.
        state.SkipWithError(server.SkipReason().c_str());
        return;
    }
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    zrl::CreateObject(store);
    CDataSource source;
    // Read mode is added only here, as the fixture's own connection has to write.
    if (FAILED(source.OpenFromInitializationString(server.InitString() + ";Mode=Read")))
        std::abort();
    store->ReadSequenceIDTable(source);
    // Built before timing. The names stand without the square brackets of the SQLite baseline,
    // which PostgreSQL doesn't accept around a name.
    std::vector<std::string> queries;
    for (const char* table : kTables)
        queries.push_back(std::string("SELECT * FROM ") + table);
    PGconn* conn = PQconnectdb(server.Keywords().c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        std::abort();
    // A first load of each side, untimed: the new server's cold catalog and caches are no figure.
    if (store->LoadTables(source, 0, 0, 0) != S_OK)
        std::abort();
    benchmark::DoNotOptimize(zrlbench::ReadWithLibpq(conn, queries));
    std::chrono::steady_clock::duration ours{};
    std::chrono::steady_clock::duration plain{};
    // The library's own time for an iteration covers both sides; the counters below are what
    // separate them.
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (store->LoadTables(source, 0, 0, 0) != S_OK)
            std::abort();
        ours += std::chrono::steady_clock::now() - start;
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(zrlbench::ReadWithLibpq(conn, queries));
        plain += std::chrono::steady_clock::now() - start;
    }
    PQfinish(conn);
    const double n = static_cast<double>(state.iterations());
    // Mean per iteration: 2500 ms in all over five iterations is shown as 500.
    state.counters["load_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["libpq_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(plain).count();
}

BENCHMARK(BM_DefinitionTablesLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSqliteStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadToStepRatio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostgresLoadToLibpqRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

// Written out rather than taken from BENCHMARK_MAIN because the hooks have to be registered before
// a benchmark creates its store.
int main(int argc, char** argv)
{
    ZRLRegisterNameSpaceHooks(); // as the server program does at its start
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever is left is a mistyped option; the
    // program ends with 1 before running anything.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
