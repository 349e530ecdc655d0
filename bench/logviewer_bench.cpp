// Opening a large trace log in the viewer and showing its last page, against libxml2 parsing the
// same file into a tree in the same run; and the peak memory of each, measured in child runs of
// this program so that neither sees the other's heap.
#include "logviewer/forms.h"
#include "platform/logbridge/logbridge.h"
#include "platform/registry/regkey.h"

#include "bench/thread_cpu.h"

#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 200000;
constexpr char kSource[] = "SOFTWARE\\ZRL\\Lorimel Bench";
const char* const kElements[] = {"HRESULT"};

// A private registry and log for the run, removed at exit.
class Scratch
{
public:
    Scratch() : m_dir(fs::temp_directory_path() / ("zrl-lorimel-bench-" + std::to_string(::getpid())))
    {
        fs::create_directories(m_dir);
        ::setenv("ZRL_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        ::unsetenv("ZRL_LOG_DIR");
        CRegKey key;
        key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\Lorimel Bench\\Trace");
        key.SetStringValue(u"LogFile", (m_dir / "trace.xml").u16string().c_str());
        key.SetDWORDValue(u"MinimumLevel", 0);
        key.SetDWORDValue(u"MaxFileSize", 1024u * 1024u * 1024u);
        key.Close();
        ORelTrace source(kSource, 1, kElements, nullptr);
        for (int i = 0; i < kRecords; ++i) {
            OTraceMsg msg;
            if (!msg.BeginTrace(&source, i % 7 == 0 ? 800 : 100, "Server/OPCComponent.cpp", i))
                continue;
            if (i % 3 == 0)
                msg.SetElement("HRESULT", "0x80004005");
            const std::u16string text =
                u"Leaving IOPCServer::AddGroup for group " + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
            msg.TraceMsg(text.c_str());
        }
    }
    ~Scratch()
    {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path Log() const { return m_dir / "trace.xml"; }

private:
    fs::path m_dir;
};

Scratch& Files()
{
    static Scratch scratch;
    return scratch;
}

QApplication& Application()
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_logviewer";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

void ParseWithLibxml2(const fs::path& log)
{
    xmlDocPtr doc = xmlReadFile(log.c_str(), nullptr, XML_PARSE_NONET);
    benchmark::DoNotOptimize(doc);
    xmlFreeDoc(doc);
}

void OpenInViewer(const fs::path& log)
{
    zrl::lorimel::ResultsForm form(nullptr);
    form.SetFiles(log, fs::path(log.string() + ".xsl"));
    form.Reset();
    benchmark::DoNotOptimize(form.CreateTableHeaders() && form.FillData(true));
}

// The work is single-threaded; its own CPU time keeps the ratio steady on a busy machine.
double ThreadSeconds()
{
    return std::chrono::duration<double>(zrlbench::ThreadCpuTime()).count();
}

// Both sides in every iteration, the one that goes first alternating, so that a change in the
// machine's load or the page cache between iterations falls on both alike.
void BM_ViewerToLibxml2Ratio(benchmark::State& state)
{
    Application();
    const fs::path log = Files().Log();
    double viewer = 0;
    double parse = 0;
    bool viewerFirst = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool runViewer = (side == 0) == viewerFirst;
            const double start = ThreadSeconds();
            if (runViewer)
                OpenInViewer(log);
            else
                ParseWithLibxml2(log);
            (runViewer ? viewer : parse) += ThreadSeconds() - start;
        }
        viewerFirst = !viewerFirst;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(fs::file_size(log)) / 1e6;
    state.counters["viewer_ms"] = viewer * 1e3 / n;
    state.counters["libxml2_ms"] = parse * 1e3 / n;
    if (parse > 0)
        state.counters["ratio_to_libxml2"] = viewer / parse;
}

// Peak resident memory (kB) that the work added, in a child run of this program.
long ChildPeak(const char* what, const fs::path& log)
{
    const fs::path out = log.parent_path() / (std::string("peak-") + what);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string mode = std::string("--peak=") + what;
    std::string file = log.string();
    std::string result = out.string();
    char* argv[] = {self.data(), mode.data(), file.data(), result.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    long kb = -1;
    std::ifstream(out) >> kb;
    return kb;
}

void BM_PeakMemory(benchmark::State& state)
{
    const fs::path log = Files().Log();
    long parse = 0;
    long viewer = 0;
    for (auto _ : state) {
        parse = ChildPeak("libxml2", log);
        viewer = ChildPeak("viewer", log);
    }
    state.counters["libxml2_MB"] = static_cast<double>(parse) / 1024.0;
    state.counters["viewer_MB"] = static_cast<double>(viewer) / 1024.0;
    if (parse > 0)
        state.counters["ratio_to_libxml2"] = static_cast<double>(viewer) / static_cast<double>(parse);
}

long StatusKb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    return -1;
}

// The child side: set up, reset the high-water mark, do the work, report what it added.
int MeasurePeak(const std::string& what, const fs::path& log, const fs::path& out)
{
    xmlInitParser();
    if (what == "viewer")
        Application();
    const long before = StatusKb("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    if (what == "viewer")
        OpenInViewer(log);
    else
        ParseWithLibxml2(log);
    std::ofstream(out) << (StatusKb("VmHWM:") - before);
    return 0;
}

} // namespace

BENCHMARK(BM_ViewerToLibxml2Ratio)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv)
{
    if (argc == 4 && std::strncmp(argv[1], "--peak=", 7) == 0)
        return MeasurePeak(argv[1] + 7, argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
