// The address space at plant size: 100,000 data items under 1,000 devices loaded by the sensor
// store (definition tables, then the tree), against reading the same rows with plain sqlite3_step
// in the same run; then every item ID resolved to its leaf and to its canonical ID; and the
// resident memory the tree costs per item.
// The same load from a PostgreSQL server of the run's own, through a data-link file, against plain
// libpq reading the same rows in single-row mode, over five iterations after an untimed first load
// of each.
#include "Runtime/ZRLConfiguration.h"
#include "Runtime/ZRLItemNamespace.h"
#include "RuntimeLIB/addressspace/OPCNode.h"
#include "platform/db/provider.h"
#include "platform/db/provider_names.h"
#include "tests/RuntimeLIB/framework/runtime_test_component.h"
#include "tests/support/postgres_server.h"

#include "bench/libpq_read.h"
#include "bench/thread_cpu.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Both fills and the list of item IDs derive from these two numbers, so the stored rows and the
// IDs looked up stay in step: 1,000 times 100 gives the 100,000 that the resolve benchmarks expect
// to find.
constexpr int kDevices = 1000;
constexpr int kItemsPerDevice = 100;
constexpr int kItems = kDevices * kItemsPerDevice;

// A failed statement ends the whole run, because timings over a half-filled database would look
// valid and mean nothing.
void Exec(sqlite3* db, const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s\n", error);
        std::abort();
    }
}

// The database, built once per run: devices "D<n>", each with data items "I<m>" of rotating
// Modbus types; the ID and Sequence series as the configurator leaves them.
class Database
{
public:
    // Creates the schema from the configurator's own script, fills it with generated rows and then
    // prepares the item IDs in memory, so that no benchmark pays for building them.
    Database()
    {
        // The random suffix keeps two runs on one machine from writing into the same directory.
        std::random_device random;
        m_dir = std::filesystem::temp_directory_path() / ("zrl-asbench-" + std::to_string(random()));
        std::filesystem::create_directories(m_dir);
        // An SQLite file in spite of its extension.
        m_file = m_dir / "config.mdb";
        sqlite3* db = nullptr;
        sqlite3_open(m_file.c_str(), &db);
        std::ifstream in(std::filesystem::path(ZRL_BENCH_SOURCE_DIR) / "configurator/sensor/schema/configuration.sql");
        std::stringstream script;
        script << in.rdbuf();
        Exec(db, script.str());
        const std::string devices = std::to_string(kDevices);
        const std::string items = std::to_string(kItems);
        const std::string perDevice = std::to_string(kItemsPerDevice);
        Exec(db, "PRAGMA foreign_keys = OFF; BEGIN;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     devices +
                     ") "
                     "INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, Address) "
                     "SELECT i, 0, 'D' || i, i, '127.0.0.1', 1 FROM n;"
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     items +
                     " - 1) "
                     "INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, StartingAddress) "
                     "SELECT i + 1, i / " +
                     perDevice + " + 1, 'I' || (i % " + perDevice +
                     "), i + 1, 4, "
                     "(i % 3) + 3, i % " +
                     perDevice +
                     " * 2 FROM n;"
                     "INSERT OR REPLACE INTO IDSequences (SeqName, ID) VALUES ('Devices', " +
                     devices +
                     " + 1), "
                     "('$Devices', " +
                     devices + " + 1), ('DataItems1', " + items +
                     " + 1), "
                     "('$DataItems1', " +
                     items +
                     " + 1);"
                     "COMMIT;");
        sqlite3_close(db);
        // Rebuilds the names that the SQL gave the rows, in ID order: index 250 holds "D3.I50",
        // the row with ID 251.
        for (int d = 1; d <= kDevices; ++d)
            for (int i = 0; i < kItemsPerDevice; ++i)
                m_itemIDs.push_back(OPCUtf8ToWide("D" + std::to_string(d) + ".I" + std::to_string(i)));
    }
    // The error code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    ~Database()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    const std::filesystem::path& File() const { return m_file; }
    const std::vector<std::u16string>& ItemIDs() const { return m_itemIDs; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_file;
    std::vector<std::u16string> m_itemIDs;
};

// Built at the first call and shared by the benchmarks that follow. Where the building must stay
// out of a measurement, call this before the measurement starts.
Database& Fixture()
{
    static Database database;
    return database;
}

// The server component as the store asks it: the configured file name.
class Host : public zrl::ComObjectRoot, public rt_test::StubServerComponent
{
public:
// The map's GetUnknown is also IOPCServerComponent's, which the macro cannot mark override.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    ZRL_BEGIN_INTERFACE_MAP(Host)
    ZRL_INTERFACE_ENTRY(IOPCServerComponent)
    ZRL_END_INTERFACE_MAP()
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    HRESULT GetConfigurationFileName(LPWSTR* name) override
    {
        // The name goes out in COM task memory, which the caller frees. The extra character makes
        // room for the terminator, which the copy from c_str() includes.
        const std::u16string text = OPCUtf8ToWide(Fixture().File().string());
        auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
        if (copy == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        *name = copy;
        return S_OK;
    }
    // Trace text is dropped, so none is written while a load is being timed.
    HRESULT Trace(LPCWSTR, WORD) override
    {
        return S_OK;
    }
};

// A store with its component, loaded in full from the fixture.
struct Loaded
{
    // Only connects the store to its component. Loading is a separate call, so a benchmark can
    // leave this setup out of its timing.
    Loaded()
    {
        zrl::CreateObject(host);
        zrl::CreateObject(store);
        store->SetServerComponent(host.Get());
    }
    // Releases the two name space interfaces first and detaches the component while the host is
    // still alive. The members then go in reverse order of declaration, the store before the host.
    ~Loaded()
    {
        loader.Release();
        nameSpace.Release();
        store->SetServerComponent(nullptr);
    }
    void Load()
    {
        const std::u16string name = OPCUtf8ToWide(Fixture().File().string());
        // Success codes other than S_OK abort as well, so a load that reports anything less than
        // full success is not measured.
        if (store->Load(name.c_str(), 0) != S_OK)
            std::abort();
        // The interfaces are fetched after the first load only and kept for later ones. Both
        // resolve methods use them without a check, so Load must have run before either.
        if (!nameSpace) {
            store->GetNameSpace(&nameSpace);
            loader = QueryInterfaceAs<IOPCNameSpaceLoader>(nameSpace.Get());
            if (!loader)
                std::abort();
        }
    }
    // Resolves every item ID; answers how many resolved.
    long Resolve()
    {
        long found = 0;
        for (const std::u16string& id : Fixture().ItemIDs()) {
            zrl::ComPtr<IOPCLeafElement> leaf;
            // Counts an ID only when the call succeeded and also delivered a leaf. The leaf is
            // released at the end of each pass, so that cost belongs to the measured lookup.
            if (SUCCEEDED(loader->GetLeafElementByItemID(id.c_str(), &leaf)) && leaf)
                ++found;
        }
        return found;
    }
    // Resolves every item ID to its canonical ID, as adding items to a group does.
    long ResolveCanonical()
    {
        long found = 0;
        for (const std::u16string& id : Fixture().ItemIDs()) {
            LPWSTR canonical = nullptr;
            DWORD property = 0;
            if (SUCCEEDED(nameSpace->ResolveItemID(id.c_str(), &canonical, &property)) && canonical != nullptr)
                ++found;
            // Runs on failed passes too, as CoTaskMemFree accepts null. The measured time
            // therefore includes freeing the string that each lookup returns.
            CoTaskMemFree(canonical);
        }
        return found;
    }

    zrl::ComPtr<zrl::ComObject<Host>> host;
    zrl::ComPtr<zrl::ComObject<ZRLConfiguration>> store;
    zrl::ComPtr<IOPCNameSpaceInternal> nameSpace;
    zrl::ComPtr<IOPCNameSpaceLoader> loader;
};

// The baseline: every column of the same rows (Devices, DataItems1) into fixed buffers.
long long ReadWithSqliteStep(sqlite3* db)
{
    // Each value read feeds this sum, and the caller hands the result to DoNotOptimize, so the
    // compiler cannot drop the reads as unused.
    long long checksum = 0;
    // Text values take the sixteen buffers in turn; a seventeenth text in one row overwrites the
    // first, which has already gone into the checksum.
    char text[16][256];
    for (const char* table : {"Devices", "DataItems1"}) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT * FROM [") + table + "] ORDER BY Sequence";
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        const int columns = sqlite3_column_count(stmt);
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            int texts = 0;
            for (int c = 0; c < columns; ++c) {
                // Chooses by the type stored in this row, since SQLite types values and not
                // columns. Nulls and blobs add nothing.
                switch (sqlite3_column_type(stmt, c)) {
                case SQLITE_INTEGER:
                    checksum += sqlite3_column_int(stmt, c);
                    break;
                case SQLITE_FLOAT:
                    checksum += static_cast<long long>(sqlite3_column_double(stmt, c));
                    break;
                case SQLITE_TEXT: {
                    const auto* value = sqlite3_column_text(stmt, c);
                    // Longer text is cut to 255 bytes so that the terminator still fits: 300 bytes
                    // are copied as 255 with the zero at index 255. "I50" copies three bytes, puts
                    // the zero at index 3 and adds the code of "I", 73, to the checksum.
                    const int bytes = std::min(sqlite3_column_bytes(stmt, c), 255);
                    std::memcpy(text[texts % 16], value, static_cast<std::size_t>(bytes));
                    text[texts % 16][bytes] = 0;
                    checksum += text[texts % 16][0];
                    ++texts;
                    break;
                }
                default:
                    break;
                }
            }
        }
        sqlite3_finalize(stmt);
    }
    return checksum;
}

// Linux gives these figures in pages, total size first and resident second; the first is read only
// to reach the second. The answer is 0 when the file cannot be opened or parsed.
long ResidentPages()
{
    long size = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident;
}

// A full load into a fresh store and the plain read, alternately; "ratio" is load over read.
void BM_LoadToStepRatio(benchmark::State& state)
{
    // Builds the database before the connection below opens its file read-only, which would not
    // create it.
    Fixture();
    sqlite3* db = nullptr;
    // Without a mutex per call, as the store's own connections read.
    sqlite3_open_v2(Fixture().File().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    std::chrono::steady_clock::duration ours{};
    std::chrono::steady_clock::duration plain{};
    std::chrono::nanoseconds ourCpu{};
    std::chrono::nanoseconds plainCpu{};
    // Load and plain read alternate within each iteration, so a slow spell of the machine tends to
    // touch both sides and distort the ratio less.
    for (auto _ : state) {
        // The store is created before the clocks are read, so only the load itself is timed.
        auto loaded = std::make_unique<Loaded>();
        auto cpu = zrlbench::ThreadCpuTime();
        auto start = std::chrono::steady_clock::now();
        loaded->Load();
        ours += std::chrono::steady_clock::now() - start;
        ourCpu += zrlbench::ThreadCpuTime() - cpu;
        cpu = zrlbench::ThreadCpuTime();
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ReadWithSqliteStep(db));
        plain += std::chrono::steady_clock::now() - start;
        plainCpu += zrlbench::ThreadCpuTime() - cpu;
        state.PauseTiming(); // the tree's teardown is not part of either
        loaded.reset();
        state.ResumeTiming();
    }
    sqlite3_close(db);
    // The time counters are averages per iteration, while the ratios below divide the totals.
    // Loads of 300 and 500 ms against two reads of 200 ms give 800 / 400 = 2.
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["load_cpu_ms"] = std::chrono::duration<double, std::milli>(ourCpu).count() / n;
    state.counters["sqlite_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["sqlite_cpu_ms"] = std::chrono::duration<double, std::milli>(plainCpu).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(plain).count();
    // The same in thread CPU time, which a busy machine's waits for a core do not swell.
    state.counters["cpu_ratio"] = static_cast<double>(ourCpu.count()) / static_cast<double>(plainCpu.count());
}

void BM_ResolveAllItemIDs(benchmark::State& state)
{
    // One load serves all iterations, as only the lookups are measured.
    Loaded loaded;
    loaded.Load();
    long found = 0;
    for (auto _ : state)
        found = loaded.Resolve();
    // Misses may be quicker than hits, so a wrong count marks the benchmark as failed. The count
    // is that of the last pass.
    if (found != kItems)
        state.SkipWithError("not every item ID resolved");
    // Lets the library report lookups per second beside the time for a whole pass.
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Differs from the leaf lookup in going through ResolveItemID, which returns a string to be freed
// for each item.
void BM_ResolveItemIDsToCanonical(benchmark::State& state)
{
    Loaded loaded;
    loaded.Load();
    long found = 0;
    for (auto _ : state)
        found = loaded.ResolveCanonical();
    if (found != kItems)
        state.SkipWithError("not every item ID resolved");
    state.SetItemsProcessed(state.iterations() * kItems);
}

// Resident memory of the loaded tree, per data item (the definition tables are empty here).
void BM_ResidentBytesPerItem(benchmark::State& state)
{
    // Builds the database and its 100,000 ID strings before the first reading, so their memory is
    // not charged to the tree.
    Fixture();
    double perItem = 0;
    for (auto _ : state) {
        // Taken before the store exists, so the difference covers the store and its component as
        // well as the tree. The second reading comes while they are still alive; they are
        // destroyed at the end of the iteration.
        const long before = ResidentPages();
        Loaded loaded;
        loaded.Load();
        const long after = ResidentPages();
        // Growth in pages becomes bytes per item: 10,000 more pages of 4,096 bytes over 100,000
        // items would be 409.6.
        perItem = static_cast<double>(after - before) * static_cast<double>(sysconf(_SC_PAGESIZE)) / kItems;
    }
    state.counters["bytes_per_item"] = perItem;
}

// ---- PostgreSQL ------------------------------------------------------------------------------

// The same devices and items on a server of this run's own, named by a data-link file.
class ServerDatabase
{
public:
    ServerDatabase()
    {
        // Without a server the link path stays empty. Callers must ask Available() before using
        // the link or the connection string.
        if (!m_server.Available())
            return;
        m_server.CreateDatabase("bench");
        // The same keywords serve the session that fills the database and the data-link file
        // written below, so both reach the same database.
        const std::string keys =
            "host=127.0.0.1;port=" + std::to_string(m_server.Port()) + ";dbname=bench;user=" + m_server.User();
        std::ifstream in(std::filesystem::path(ZRL_BENCH_SOURCE_DIR) / "configurator/sensor/schema/configuration.sql");
        std::stringstream script;
        script << in.rdbuf();
        const std::string devices = std::to_string(kDevices);
        const std::string items = std::to_string(kItems);
        const std::string perDevice = std::to_string(kItemsPerDevice);
        // Produces the same item rows as the SQLite fill, with generate_series in place of the
        // recursive queries. The sequence rows are deleted and inserted again because INSERT OR
        // REPLACE is SQLite's own syntax.
        const std::string fill =
            "INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, Address) "
            "SELECT i, 1, 'D' || i, i, '127.0.0.1', 1 FROM generate_series(1, " +
            devices +
            ") AS n(i);"
            "INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, StartingAddress) "
            "SELECT i + 1, i / " +
            perDevice + " + 1, 'I' || (i % " + perDevice +
            "), i + 1, 4, (i % 3) + 3, "
            "i % " +
            perDevice + " * 2 FROM generate_series(0, " + items +
            " - 1) AS n(i);"
            "DELETE FROM IDSequences WHERE SeqName IN ('Devices', '$Devices', 'DataItems1', '$DataItems1');"
            "INSERT INTO IDSequences (SeqName, ID) VALUES ('Devices', " +
            devices + " + 1), ('$Devices', " + devices + " + 1), ('DataItems1', " + items + " + 1), ('$DataItems1', " +
            items + " + 1);";
        CDataSource ds;
        CSession session;
        // The steps depend on each other and stop at the first failure: connect, open a session,
        // create the tables, then fill them.
        if (FAILED(ds.OpenFromInitializationString(std::string("Provider=") + zrl::db::kPostgresProviderName + ";" +
                                                   keys)) ||
            FAILED(session.Open(ds)) || FAILED(session.ExecuteScript(script.str())) ||
            FAILED(session.ExecuteScript(fill))) {
            // Either object may hold the error, depending on the step that failed, so both texts
            // are printed.
            std::fprintf(stderr, "server fixture: %s\n",
                         (ds.GetErrorInfo().Text() + session.GetErrorInfo().Text()).c_str());
            std::abort();
        }
        m_link = m_server.Folder() / "bench.udl";
        // The first two lines are the fixed heading of a data-link file. The unnamed stream closes
        // at the end of this statement, so the file is complete before a load opens it. Read mode
        // is added only here, since the session above had to write.
        std::ofstream(m_link) << "[oledb]\n; Everything after this line is an OLE DB initstring\nProvider="
                              << zrl::db::kPostgresProviderName << ";" << keys << ";Mode=Read\n";
    }
    bool Available() const { return m_server.Available(); }
    const std::string& SkipReason() const { return m_server.SkipReason(); }
    const std::filesystem::path& Link() const { return m_link; }
    std::string Keywords() const { return m_server.ConnectionString("bench"); }

private:
    zrl::test::PostgresServer m_server;
    std::filesystem::path m_link;
};

// The server starts at the first call, so a run filtered to the other benchmarks does not start
// one.
ServerDatabase& ServerFixture()
{
    static ServerDatabase database;
    return database;
}

// A full load through the data link into a fresh store and the plain libpq read, alternately.
void BM_PostgresLoadToLibpqRatio(benchmark::State& state)
{
    ServerDatabase& server = ServerFixture();
    if (!server.Available()) {
        // A machine without a server gets the reason in the report and the remaining benchmarks
        // still run. The return comes before the timing loop, as the library requires after a
        // skip.
        state.SkipWithError(server.SkipReason().c_str());
        return;
    }
    // The same two tables in the same order as the SQLite baseline reads them.
    const std::vector<std::string> queries = {"SELECT * FROM Devices ORDER BY Sequence",
                                              "SELECT * FROM DataItems1 ORDER BY Sequence"};
    // One connection serves every plain read, so connecting is not part of that side's time.
    PGconn* conn = PQconnectdb(server.Keywords().c_str());
    if (PQstatus(conn) != CONNECTION_OK)
        std::abort();
    const std::u16string link = OPCUtf8ToWide(server.Link().string());
    std::chrono::steady_clock::duration ours{};
    std::chrono::steady_clock::duration plain{};
    std::chrono::nanoseconds ourCpu{};
    {
        // A first load of each side, untimed: the new server's cold catalog and caches are no figure.
        auto loaded = std::make_unique<Loaded>();
        // Declared after the store's holder and therefore released before it when the block ends.
        zrl::ComPtr<IOPCPersistDataLink> dataLink;
        if (FAILED(loaded->store->QueryInterface(IOPCPersistDataLink::kIID, dataLink.ReleaseAndGetVoidAddress())) ||
            dataLink->Load(link.c_str(), 0) != S_OK)
            std::abort();
        // The plain read is warmed up as well, so neither side enters the timed loop with an
        // advantage.
        benchmark::DoNotOptimize(zrlbench::ReadWithLibpq(conn, queries));
    }
    for (auto _ : state) {
        auto loaded = std::make_unique<Loaded>();
        zrl::ComPtr<IOPCPersistDataLink> dataLink;
        // The interface is fetched before the clocks start; only its Load call is timed.
        if (FAILED(loaded->store->QueryInterface(IOPCPersistDataLink::kIID, dataLink.ReleaseAndGetVoidAddress())))
            std::abort();
        // Counts this thread alone, so the server's work and the time spent waiting for it are
        // left out. The gap between load_ms and load_cpu_ms shows roughly how much of a load is
        // waiting.
        const auto cpu = zrlbench::ThreadCpuTime();
        auto start = std::chrono::steady_clock::now();
        if (dataLink->Load(link.c_str(), 0) != S_OK)
            std::abort();
        ours += std::chrono::steady_clock::now() - start;
        ourCpu += zrlbench::ThreadCpuTime() - cpu;
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(zrlbench::ReadWithLibpq(conn, queries));
        plain += std::chrono::steady_clock::now() - start;
        state.PauseTiming();
        // This interface belongs to the store, so it has to go first for the reset to destroy the
        // store while timing is paused.
        dataLink.Release();
        loaded.reset();
        state.ResumeTiming();
    }
    PQfinish(conn);
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = std::chrono::duration<double, std::milli>(ours).count() / n;
    state.counters["load_cpu_ms"] = std::chrono::duration<double, std::milli>(ourCpu).count() / n;
    state.counters["libpq_ms"] = std::chrono::duration<double, std::milli>(plain).count() / n;
    state.counters["ratio"] =
        std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(plain).count();
}

// First, while the heap has not yet held a tree.
BENCHMARK(BM_ResidentBytesPerItem)->Unit(benchmark::kMillisecond)->Iterations(1);
// Five iterations are fixed because each one loads the whole plant; the resolve benchmarks leave
// the count to the library.
BENCHMARK(BM_LoadToStepRatio)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ResolveAllItemIDs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResolveItemIDsToCanonical)->Unit(benchmark::kMillisecond);
// Runs last, after the benchmarks that need no server.
BENCHMARK(BM_PostgresLoadToLibpqRatio)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv)
{
    // Must come before the benchmarks run, since they load the store.
    ZRLRegisterNameSpaceHooks(); // as the server program does at its start
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program with 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
