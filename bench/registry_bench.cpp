// Registry speed for a program start that reads a few hundred values, and for single writes.
// Baselines in the same run: parsing the same hive text alone (the floor of a cold read) and
// writing, syncing and renaming a file of the same size (the floor of any durable write).
#include "platform/registry/hive.h"
#include "platform/registry/registry.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The constructor of BenchRoot and ReadAll both build the names Value0 to Value299 from this
// count, so they must keep the same naming.
constexpr int kValues = 300;

// Sizes the string first and reads in binary mode, so the text matches the file byte for byte. A
// missing file makes file_size throw.
std::string ReadText(const std::filesystem::path& file)
{
    std::string text(static_cast<std::size_t>(std::filesystem::file_size(file)), '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Fills a registry of its own under the temporary directory. The process id in the name keeps
// concurrent runs apart, and the environment variable is set before the first registry call here.
class BenchRoot
{
public:
    BenchRoot()
    {
        root_ = std::filesystem::temp_directory_path() / ("zrl-registry-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
        ::setenv("ZRL_REGISTRY_ROOT", root_.c_str(), 1);
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\ZRL OPC Server", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr);
        for (int i = 0; i < kValues; ++i) {
            const std::string name = "Value" + std::to_string(i);
            const DWORD v = static_cast<DWORD>(i);
            RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
        RegCloseKey(key);
    }
    ~BenchRoot()
    {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Asks the registry library for the path instead of composing it, so the benchmarks read and
    // replace the file the library itself names.
    std::filesystem::path File() const { return zrl::MachineHivePath(); }

private:
    std::filesystem::path root_;
};

// Built on the first call and removed at exit. Each benchmark calls this before its loop, which
// keeps filling the hive out of the timings.
BenchRoot& Root()
{
    static BenchRoot root;
    return root;
}

void ReadAll()
{
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\ZRL OPC Server", 0, KEY_READ, &key);
    DWORD sum = 0;
    for (int i = 0; i < kValues; ++i) {
        const std::string name = "Value" + std::to_string(i);
        // The size is both input and output of the query, so it is set afresh for each value.
        DWORD v = 0, size = sizeof v;
        RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
        sum += v;
    }
    RegCloseKey(key);
    // Using the sum, 44850 when all values read back, keeps the reads from being optimized away.
    benchmark::DoNotOptimize(sum);
}

// 300 queries against an unchanged hive (each one checks the file for changes).
void BM_Read300Values(benchmark::State& state)
{
    Root();
    for (auto _ : state)
        ReadAll();
}
BENCHMARK(BM_Read300Values);

// The same after another writer replaced the file: one parse, then cached reads.
void BM_Read300ValuesAfterOutsideChange(benchmark::State& state)
{
    const auto file = Root().File();
    const std::string text = ReadText(file);
    const std::string temp = file.string() + ".bench";
    for (auto _ : state) {
        state.PauseTiming();
        {
            // The inner block closes the stream, and so flushes it, before the rename puts the
            // complete file in place. The bytes are the same each time, so every iteration has
            // equal work to parse.
            std::ofstream out(temp, std::ios::binary);
            out << text;
        }
        std::filesystem::rename(temp, file);
        state.ResumeTiming();
        ReadAll();
    }
}
BENCHMARK(BM_Read300ValuesAfterOutsideChange);

void BM_BaselineParseHive(benchmark::State& state)
{
    const std::string text = ReadText(Root().File());
    for (auto _ : state) {
        // A fresh tree for each pass keeps one parse from adding to the last; destroying it falls
        // within the timed part.
        zrl::registry::Key root;
        zrl::registry::HiveParseError error;
        benchmark::DoNotOptimize(zrl::registry::ParseHiveText(text, u"HKEY_LOCAL_MACHINE", root, error));
    }
}
BENCHMARK(BM_BaselineParseHive);

void BM_SetValueIn300ValueHive(benchmark::State& state)
{
    Root();
    HKEY key = nullptr;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ZRL\\ZRL OPC Server", 0, KEY_ALL_ACCESS, &key);
    DWORD v = 0;
    for (auto _ : state) {
        // A new number each time means that no write repeats the value already stored. The first
        // call adds the value Changing to the hive, and later ones replace it.
        ++v;
        RegSetValueExW(key, u"Changing", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    }
    RegCloseKey(key);
}
BENCHMARK(BM_SetValueIn300ValueHive)->Unit(benchmark::kMicrosecond);

void BM_BaselineDurableFileReplace(benchmark::State& state)
{
    const auto file = Root().File();
    // Only the length matters here, so the content is filler, and the separate target name leaves
    // the hive itself untouched.
    const std::string text(static_cast<std::size_t>(std::filesystem::file_size(file)), 'x');
    const std::string target = file.string() + ".baseline";
    const std::string temp = target + ".tmp";
    for (auto _ : state) {
        // The rename takes the temporary name away, so each pass creates the file anew. Syncing
        // comes before the rename so that the target name never points to data still unwritten.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
        ::fdatasync(fd);
        ::close(fd);
        ::rename(temp.c_str(), target.c_str());
    }
}
BENCHMARK(BM_BaselineDurableFileReplace)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
