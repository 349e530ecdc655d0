// The price of tracing: a message whose level is filtered out (what most calls pay when only
// failures are traced) against one that is written to the log.
#include "platform/logbridge/logbridge.h"
#include "platform/registry/regkey.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr char kSource[] = "SOFTWARE\\ZRL\\Logbridge Bench";
const char* const kElements[] = {"HRESULT"};

// A private registry and log directory for the run, removed at exit.
class Scratch
{
public:
    Scratch() : m_dir(fs::temp_directory_path() / ("zrl-logbridge-bench-" + std::to_string(::getpid())))
    {
        fs::create_directories(m_dir);
        ::setenv("ZRL_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        ::unsetenv("ZRL_LOG_DIR");
        CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\Logbridge Bench\\Trace");
        key.SetStringValue(u"LogFile", (m_dir / "bench.xml").u16string().c_str());
        key.SetDWORDValue(u"MinimumLevel", 200);
        key.SetDWORDValue(u"MaxFileSize", 64u * 1024u * 1024u);
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

private:
    fs::path m_dir;
};

ORelTrace& Source()
{
    static Scratch scratch;
    static ORelTrace source(kSource, 1, kElements, nullptr);
    return source;
}

void BM_FilteredBeginTrace(benchmark::State& state)
{
    ORelTrace& source = Source();
    for (auto _ : state) {
        OTraceMsg msg;
        benchmark::DoNotOptimize(msg.BeginTrace(&source, 100, __FILE__, __LINE__));
    }
}
BENCHMARK(BM_FilteredBeginTrace)->ThreadRange(1, 8);

void BM_WrittenRecord(benchmark::State& state)
{
    ORelTrace& source = Source();
    for (auto _ : state) {
        OTraceMsg msg;
        if (msg.BeginTrace(&source, 200, __FILE__, __LINE__)) {
            msg.SetElement("HRESULT", "0x80004005");
            benchmark::DoNotOptimize(msg.TraceMsg(u"Leaving IOPCServer::AddGroup"));
        }
    }
}
BENCHMARK(BM_WrittenRecord)->ThreadRange(1, 8);

} // namespace

BENCHMARK_MAIN();
