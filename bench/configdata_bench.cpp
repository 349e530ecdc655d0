// The configurator's row tree at plant size: 1,000 devices with 99 data items each (100,000 rows)
// loaded into the row tree by the data layer, against reading the same rows with plain
// sqlite3_step in the same run; and the heap the loaded tree costs per row.
#include "configurator/data/TagItem.h"
#include "configurator/sensor/TarnwickTables.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

// The schema's tables, handed to the data layer before the fixture connects.
[[maybe_unused]] const bool kSchemaTablesRegistered = (RegisterTarnwickTables(), true);

constexpr int kDevices = 1000;
constexpr int kItemsPerDevice = 99;
// The extra one is the device's own row: 1,000 * (99 + 1) = 100,000. Both benchmarks check their
// row count against this.
constexpr int kRows = kDevices * (kItemsPerDevice + 1);

// Runs a whole script of statements. A failure ends the process, since timings over a half-filled
// database would mean nothing.
void Exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", error);
        std::abort();
    }
}

// Owns a temporary directory with the filled database file, and removes both when it is destroyed.
class Database
{
public:
    Database()
    {
        std::random_device random;
        // The random suffix keeps runs that share the temp directory apart.
        m_dir = std::filesystem::temp_directory_path() / ("zrl-cfgbench-" + std::to_string(random()));
        std::filesystem::create_directories(m_dir);
        m_file = m_dir / "config.mdb";
        sqlite3* db = nullptr;
        sqlite3_open(m_file.c_str(), &db);
        // If the schema file cannot be read, the script is empty and passes Exec without error;
        // the inserts below then fail on the absent tables and abort the run.
        std::ifstream in(std::filesystem::path(ZRL_BENCH_SOURCE_DIR) / "configurator/sensor/schema/configuration.sql");
        std::stringstream script;
        script << in.rdbuf();
        Exec(db, script.str());
        // Devices get IDs 101 to 1100 under parent 1. Items count i from 0 to 98,999, and the
        // integer division assigns 99 in a row to each device: i = 98 gives parent 101, i = 99
        // gives 102, i = 98,999 gives 1100. One transaction covers both inserts.
        Exec(db, "BEGIN;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kDevices) +
                     ") INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress) "
                     "SELECT 100 + i, 1, 'D' || i, i, '10.0.0.' || (i % 250) FROM n;"
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kDevices * kItemsPerDevice - 1) +
                     ") INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, StartingAddress, ModbusType, "
                     "Description) SELECT 100 + i, 101 + i / " +
                     std::to_string(kItemsPerDevice) +
                     ", 'I' || i, i, i % 10000, 3 + i % 5, 'Item number ' || i FROM n;"
                     "COMMIT;");
        sqlite3_close(db);
    }
    ~Database()
    {
        // With an error code the removal does not throw on a file system error, which would end
        // the program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // A copy would delete the directory while the other object still uses it.
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    const std::filesystem::path& File() const { return m_file; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
};

Database& Fixture()
{
    // Built on the first call and shared by both benchmarks, then removed at program exit. Both
    // make that call before their timed loop, so filling the database is not measured.
    static Database database;
    return database;
}

// Loads every level below the root: the whole tree.
void LoadAll(CTagLevel* level)
{
    // The children must be loaded first, because the recursion walks the list this call fills.
    level->LoadChildren();
    for (CTagLevel* child : level->m_levels)
        LoadAll(child);
}

void BM_RowTreeLoad(benchmark::State& state)
{
    CDocDatabase database;
    database.SetConnection(std::make_unique<CDBConnect>());
    if (!database.GetConnection().Connect(Fixture().File().string())) {
        state.SkipWithError("cannot open the database");
        return;
    }
    // The heap one loaded tree holds, measured once outside the timed loop.
    std::size_t bytes = 0;
    {
        // The reading comes before the root is built, so what its constructor allocates is
        // counted. The root object itself is on the stack and is not.
        const std::size_t before = mallinfo2().uordblks;
        CRootLevel root(&database);
        LoadAll(&root);
        bytes = mallinfo2().uordblks - before;
    }
    // Loading is timed; taking the tree down again is not.
    for (auto _ : state) {
        // Held by pointer so that the teardown can be placed inside the paused span below.
        auto root = std::make_unique<CRootLevel>(&database);
        LoadAll(root.get());
        // A lower bound: rows beyond the fixture's own are accepted.
        if (database.GetRowCount() < static_cast<std::size_t>(kRows))
            state.SkipWithError("rows missing");
        state.PauseTiming();
        root.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = kRows;
    state.counters["bytes_per_row"] = static_cast<double>(bytes) / kRows;
}

// The same rows and columns with plain sqlite3: each device's items by parent, in ID order.
void BM_PlainSqlite(benchmark::State& state)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(Fixture().File().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    for (auto _ : state) {
        std::size_t rows = 0;
        double sink = 0;
        sqlite3_stmt* devices = nullptr;
        // Both statements are prepared inside the loop, so their preparation is part of the
        // measured time.
        sqlite3_prepare_v2(db, "SELECT * FROM Devices WHERE ParentID = 1 ORDER BY ID", -1, &devices, nullptr);
        sqlite3_stmt* items = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM DataItems1 WHERE ParentID = ? ORDER BY ID", -1, &items, nullptr);
        while (sqlite3_step(devices) == SQLITE_ROW) {
            ++rows;
            // Column 0 of SELECT * must be the device's ID. If the schema put another column
            // first, the items would not match and the row check below would report it.
            sqlite3_bind_int64(items, 1, sqlite3_column_int64(devices, 0));
            while (sqlite3_step(items) == SQLITE_ROW) {
                ++rows;
                // Every column is fetched, as text length or as a number, so the floor pays for
                // decoding the values and not just for stepping.
                for (int c = 0; c < sqlite3_column_count(items); ++c)
                    sink += sqlite3_column_type(items, c) == SQLITE_TEXT ? sqlite3_column_bytes(items, c)
                                                                         : sqlite3_column_double(items, c);
            }
            // A statement that has been stepped must be reset before it takes a new binding;
            // without this the next device's ID would be refused.
            sqlite3_reset(items);
        }
        sqlite3_finalize(items);
        sqlite3_finalize(devices);
        // Keeps the compiler from dropping the column reads, whose sum is not used otherwise.
        benchmark::DoNotOptimize(sink);
        // Here the count must match exactly: 1,000 devices plus 99,000 items.
        if (rows != static_cast<std::size_t>(kRows))
            state.SkipWithError("rows missing");
    }
    sqlite3_close(db);
}

BENCHMARK(BM_RowTreeLoad)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
