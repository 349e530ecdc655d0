// Cross-process COM against bare Cap'n Proto, both between this program and a copy of it started
// as the server, measured in the same run:
//   BM_ReadRoundTrip       a one-item IOPCSyncIO::Read; counters p50_us, p99_us (ours), bare_p50_us,
//                          bare_p99_us and ratio_p50, ratio_p99 (bare time over ours: 1 = as fast);
//                          beside the bare call on the calling thread, a floor with our thread hops:
//                          the call made from a thread other than the client's loop (run there with
//                          executeSync), the states made on a server worker and written back on the
//                          server's loop: hop_p50_us, hop_p99_us, ratio_hop_p50, ratio_hop_p99
//   BM_SubscriptionUpdates/N data changes of N items each from the server into a sink here, one call
//                          after the other; updates_per_s, bare_updates_per_s, ratio (ours over bare),
//                          client_cpu_us and bare_client_cpu_us (this process's CPU per update)
//   BM_PacedUpdates/N/ms   the same at a pace, a call of N items every ms, as a server's group sends:
//                          client_cpu_us, bare_client_cpu_us, cpu_ratio (bare over ours), and
//                          sleeps_per_call, bare_sleeps_per_call (how often this process's threads
//                          went to sleep and had to be woken, per call)
//   BM_ServerLoad/N/ms     the real server (activated through the registry) on a configuration of N
//                          simulated items that change at every sample, one active group at that
//                          rate: server_cpu_us and client_cpu_us per delivered update, kept_up
//                          (delivered over changes offered), items_per_call, client_sleeps_per_call
//   BM_ServerMemory/N      the real server's memory per subscribed item (N active items of one group,
//                          advised, values delivered), from its /proc/PID/smaps_rollup: bytes_per_item
//                          (Pss), rss_ and anon_bytes_per_item, steady_bytes_per_item after the
//                          next round, empty_group_kb (the floor: the same group without items),
//                          bytes_per_item_over_floor (what the items add to it), and warm_ figures
//                          of a second group after the first was removed
// "Client" CPU is this whole process's over the window: the sink's calls with the loop and the
// workers that carry them, and the heartbeats of its two connections (a few pings a second); its
// main thread only sleeps meanwhile.
#include "bench/rpc/bare.capnp.h"
#include "platform/com/activation.h"
#include "platform/com/alloc.h"
#include "platform/com/guid.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/opc/opc_da.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"

#include <benchmark/benchmark.h>
#include <capnp/ez-rpc.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr CLSID kBenchClsid{0x2B7F0C61, 0x9D44, 0x4E0A, {0x8C, 0x3B, 0x51, 0x6E, 0x02, 0xA9, 0x7D, 0x14}};
constexpr CLSID kServerDA{0xC628E37B, 0x5FF0, 0x4B45, {0x94, 0xB0, 0x61, 0x1D, 0x76, 0x01, 0x00, 0xAC}};
constexpr DWORD kPumpCalls = 2000;
constexpr int kRoundTrips = 3000;

// ---- Server side -----------------------------------------------------------------------------

FILETIME Now()
{
    return FILETIME{0x89ABCDEFu, 0x01D9ABCDu};
}

// Reads one item, and as a connection point pumps kPumpCalls data changes into the sink it is
// given before Advise returns. Write's handles set how many items each carries, how many calls
// and the pace (a call every that many ms, 0: one after the other).
class BenchObject : public zrl::ComObjectRoot, public IOPCSyncIO, public IConnectionPoint
{
public:
    ZRL_BEGIN_INTERFACE_MAP(BenchObject)
    ZRL_INTERFACE_ENTRY(IOPCSyncIO)
    ZRL_INTERFACE_ENTRY(IConnectionPoint)
    ZRL_END_INTERFACE_MAP()

    HRESULT Read(OPCDATASOURCE, DWORD count, OPCHANDLE* handles, OPCITEMSTATE** states,
                 HRESULT** errors) noexcept override
    {
        auto* out = static_cast<OPCITEMSTATE*>(CoTaskMemAlloc(count * sizeof(OPCITEMSTATE)));
        auto* codes = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        for (DWORD i = 0; i < count; ++i) {
            out[i] = OPCITEMSTATE{};
            out[i].hClient = handles[i];
            out[i].ftTimeStamp = Now();
            out[i].wQuality = 0xC0;
            out[i].vDataValue.vt = VT_R8;
            out[i].vDataValue.dblVal = 1.5 * handles[i];
            codes[i] = S_OK;
        }
        *states = out;
        *errors = codes;
        return S_OK;
    }
    HRESULT Write(DWORD count, OPCHANDLE* handles, VARIANT*, HRESULT** errors) noexcept override
    {
        if (count == 0)
            return E_INVALIDARG;
        m_items = handles[0];
        m_calls = count > 1 ? handles[1] : kPumpCalls;
        m_paceMs = count > 2 ? handles[2] : 0;
        *errors = static_cast<HRESULT*>(CoTaskMemAlloc(count * sizeof(HRESULT)));
        std::fill_n(*errors, count, S_OK);
        return S_OK;
    }

    HRESULT GetConnectionInterface(IID* iid) noexcept override
    {
        *iid = IID_IOPCDataCallback;
        return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer**) noexcept override { return E_NOTIMPL; }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) noexcept override
    {
        zrl::ComPtr<IOPCDataCallback> callback;
        HRESULT hr = sink->QueryInterface(IID_IOPCDataCallback, callback.ReleaseAndGetVoidAddress());
        if (FAILED(hr))
            return hr;
        const DWORD items = m_items, calls = m_calls;
        const auto pace = std::chrono::milliseconds(m_paceMs);
        auto next = Clock::now();
        std::vector<OPCHANDLE> handles(items);
        std::vector<VARIANT> values(items);
        std::vector<WORD> qualities(items, 0xC0);
        std::vector<FILETIME> times(items, Now());
        std::vector<HRESULT> errors(items, S_OK);
        for (DWORD call = 0; call < calls && SUCCEEDED(hr); ++call) {
            if (pace.count() != 0) {
                next += pace;
                std::this_thread::sleep_until(next); // the offered rate, not a wait for an event
            }
            for (DWORD i = 0; i < items; ++i) {
                handles[i] = i;
                values[i].vt = VT_R8;
                values[i].dblVal = call + 0.5 * i;
            }
            hr = callback->OnDataChange(0, 1, S_OK, S_OK, items, handles.data(), values.data(), qualities.data(),
                                        times.data(), errors.data());
        }
        *cookie = 1;
        return hr;
    }
    HRESULT Unadvise(DWORD) noexcept override { return S_OK; }
    HRESULT EnumConnections(IEnumConnections**) noexcept override { return E_NOTIMPL; }

private:
    std::atomic<DWORD> m_items{100};
    std::atomic<DWORD> m_calls{kPumpCalls};
    std::atomic<DWORD> m_paceMs{0};
};

void WriteState(benchwire::State::Builder out, uint32_t handle, double value)
{
    out.setHandle(handle);
    out.setValue(value);
    out.setQuality(0xC0);
    const FILETIME time = Now();
    out.setTime((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    out.setError(0);
}

// A server worker thread, as our stubs run their calls on: tasks posted from the loop.
class Worker
{
public:
    Worker() : m_thread([this] { Run(); }) {}
    ~Worker()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void Post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
    }

private:
    void Run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks;
    bool m_stop = false;
    std::thread m_thread;
};

class BareServer final : public benchwire::Bare::Server
{
protected:
    kj::Promise<void> read(ReadContext context) override
    {
        auto handles = context.getParams().getHandles();
        auto results = context.getResults();
        auto states = results.initStates(handles.size());
        for (unsigned i = 0; i < handles.size(); ++i)
            WriteState(states[i], handles[i], 1.5 * handles[i]);
        results.setHr(0);
        return kj::READY_NOW;
    }
    kj::Promise<void> readOnWorker(ReadOnWorkerContext context) override
    {
        struct Made
        {
            uint32_t handle;
            double value;
        };
        auto handles = context.getParams().getHandles();
        std::vector<uint32_t> asked;
        asked.reserve(handles.size());
        for (uint32_t handle : handles)
            asked.push_back(handle);
        auto paf = kj::newPromiseAndCrossThreadFulfiller<std::vector<Made>>();
        auto fulfiller =
            std::make_shared<kj::Own<kj::CrossThreadPromiseFulfiller<std::vector<Made>>>>(kj::mv(paf.fulfiller));
        m_worker.Post([asked = std::move(asked), fulfiller] {
            std::vector<Made> made;
            made.reserve(asked.size());
            for (uint32_t handle : asked)
                made.push_back({handle, 1.5 * handle});
            (*fulfiller)->fulfill(std::move(made));
        });
        return paf.promise.then([context](std::vector<Made> made) mutable {
            auto results = context.getResults();
            auto states = results.initStates(static_cast<unsigned>(made.size()));
            for (unsigned i = 0; i < made.size(); ++i)
                WriteState(states[i], made[i].handle, made[i].value);
            results.setHr(0);
        });
    }
    kj::Promise<void> pump(PumpContext context) override
    {
        auto params = context.getParams();
        return Pump(params.getSink(), 0, params.getCalls(), params.getItems(), params.getPaceMs());
    }

public:
    explicit BareServer(kj::Timer& timer) : m_timer(timer) {}

private:
    kj::Promise<void> Pump(benchwire::Sink::Client sink, uint32_t call, uint32_t calls, uint32_t items, uint32_t paceMs)
    {
        if (call == calls)
            return kj::READY_NOW;
        if (paceMs != 0) {
            const kj::TimePoint at =
                (call == 0 ? (m_start = m_timer.now()) : m_start) + (call + 1) * paceMs * kj::MILLISECONDS;
            return m_timer.atTime(at).then([this, sink = kj::mv(sink), call, calls, items, paceMs]() mutable {
                return Send(kj::mv(sink), call, calls, items, paceMs);
            });
        }
        return Send(kj::mv(sink), call, calls, items, paceMs);
    }
    kj::Promise<void> Send(benchwire::Sink::Client sink, uint32_t call, uint32_t calls, uint32_t items, uint32_t paceMs)
    {
        auto request = sink.onDataRequest();
        request.setGroup(1);
        auto states = request.initStates(items);
        for (uint32_t i = 0; i < items; ++i)
            WriteState(states[i], i, call + 0.5 * i);
        return request.send().then([this, sink, next = call + 1, calls, items, paceMs](auto&&) mutable {
            return Pump(kj::mv(sink), next, calls, items, paceMs);
        });
    }

    kj::Timer& m_timer;
    kj::TimePoint m_start = kj::origin<kj::TimePoint>();
    Worker m_worker;
};

int Serve(const std::string& directory)
{
    zrl::rpc::Install();
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    zrl::ComPtr<IClassFactory> factory;
    DWORD cookie = 0;
    if (FAILED(zrl::CreateClassFactory(&zrl::CreateComInstance<BenchObject>, IID_IClassFactory,
                                       factory.ReleaseAndGetVoidAddress())) ||
        CoRegisterClassObject(kBenchClsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie) != S_OK)
        return 1;
    auto io = kj::setupAsyncIo();
    auto address = io.provider->getNetwork().parseAddress("unix:" + directory + "/bare").wait(io.waitScope);
    auto listener = address->listen();
    capnp::TwoPartyServer server(capnp::Capability::Client(kj::heap<BareServer>(io.provider->getTimer())));
    auto serving = server.listen(*listener);
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    serving.wait(io.waitScope);
    return 0;
}

// ---- Client side -----------------------------------------------------------------------------

class CountingSink : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(CountingSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE* handles, VARIANT* values, WORD*,
                         FILETIME*, HRESULT*) noexcept override
    {
        double sum = 0;
        for (DWORD i = 0; i < count; ++i)
            sum += handles[i] + values[i].dblVal;
        benchmark::DoNotOptimize(sum);
        updates.fetch_add(count, std::memory_order_relaxed);
        calls.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) noexcept override
    {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) noexcept override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) noexcept override { return S_OK; }

    std::atomic<uint64_t> updates{0};
    std::atomic<uint64_t> calls{0};
};

class BareSink final : public benchwire::Sink::Server
{
public:
    explicit BareSink(std::atomic<uint64_t>& updates) : m_updates(updates) {}

protected:
    kj::Promise<void> onData(OnDataContext context) override
    {
        auto states = context.getParams().getStates();
        double sum = 0;
        for (auto state : states)
            sum += state.getHandle() + state.getValue();
        benchmark::DoNotOptimize(sum);
        m_updates.fetch_add(states.size(), std::memory_order_relaxed);
        context.getResults().setHr(0);
        return kj::READY_NOW;
    }

private:
    std::atomic<uint64_t>& m_updates;
};

// A connection to the bare server owned by a loop thread of its own, as our proxies' connections
// are: calls from other threads run on it with executeSync.
class HopClient
{
public:
    explicit HopClient(std::string endpoint)
    {
        StartLoop(std::move(endpoint));
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_executor.get() != nullptr; });
    }

    // Called from a thread other than the loop; returns the first state's value.
    double Read(uint32_t handle)
    {
        return m_executor->executeSync([this, handle] {
            auto request = m_bare->readOnWorkerRequest();
            request.initHandles(1).set(0, handle);
            return request.send().then([](auto&& response) { return response.getStates()[0].getValue(); });
        });
    }

private:
    void StartLoop(std::string endpoint)
    {
        // Serves until the process ends, as our loop does.
        std::thread([this, endpoint = std::move(endpoint)] {
            auto io = kj::setupAsyncIo();
            auto address = io.provider->getNetwork().parseAddress(endpoint).wait(io.waitScope);
            auto stream = address->connect().wait(io.waitScope);
            capnp::TwoPartyClient client(*stream);
            auto bare = client.bootstrap().castAs<benchwire::Bare>();
            m_bare = &bare;
            {
                std::lock_guard lock(m_mutex);
                m_executor = kj::getCurrentThreadExecutor().addRef();
            }
            m_changed.notify_all();
            kj::NEVER_DONE.wait(io.waitScope);
        }).detach();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    kj::Own<const kj::Executor> m_executor;
    benchwire::Bare::Client* m_bare = nullptr; // loop thread only
};

// A scratch registry, endpoint directory and the bench server process, for the whole run.
class Setup
{
public:
    static Setup& Get()
    {
        static Setup setup;
        return setup;
    }

    IOPCSyncIO* Io() { return m_io.Get(); }
    IConnectionPoint* Point() { return m_point.Get(); }
    benchwire::Bare::Client& Bare() { return *m_bare; }
    HopClient& Hop() { return *m_hop; }
    kj::WaitScope& Wait() { return m_kj.waitScope; }
    const fs::path& Dir() const { return m_dir; }

private:
    Setup() : m_kj(kj::setupAsyncIo())
    {
        char pattern[] = "/tmp/zrl-bench-rpc-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        ::setenv("ZRL_REGISTRY_ROOT", (m_dir / "registry").c_str(), 1);
        ::setenv("ZRL_RPC_DIR", (m_dir / "rpc").c_str(), 1);
        ::setenv("ZRL_LOG_DIR", (m_dir / "log").c_str(), 1);
        fs::create_directories(m_dir / "rpc");
        zrl::rpc::Install();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);

        int out[2];
        ::pipe2(out, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string self = fs::read_symlink("/proc/self/exe");
        std::string serve = "--serve", dir = (m_dir / "rpc").string();
        char* argv[] = {self.data(), serve.data(), dir.data(), nullptr};
        ::posix_spawn(&m_server, self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char line[16]{};
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1 || ::read(out[0], line, sizeof line - 1) <= 0)
            std::abort();
        ::close(out[0]);

        if (FAILED(CoCreateInstance(kBenchClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCSyncIO,
                                    m_io.ReleaseAndGetVoidAddress())) ||
            FAILED(m_io->QueryInterface(IID_IConnectionPoint, m_point.ReleaseAndGetVoidAddress())))
            std::abort();
        auto address =
            m_kj.provider->getNetwork().parseAddress("unix:" + (m_dir / "rpc" / "bare").string()).wait(m_kj.waitScope);
        m_stream = address->connect().wait(m_kj.waitScope);
        m_client = kj::heap<capnp::TwoPartyClient>(*m_stream);
        m_bare = kj::heap<benchwire::Bare::Client>(m_client->bootstrap().castAs<benchwire::Bare>());
        m_hop = new HopClient("unix:" + (m_dir / "rpc" / "bare").string());
    }

    kj::AsyncIoContext m_kj;
    fs::path m_dir;
    pid_t m_server = 0;
    zrl::ComPtr<IOPCSyncIO> m_io;
    zrl::ComPtr<IConnectionPoint> m_point;
    kj::Own<kj::AsyncIoStream> m_stream;
    kj::Own<capnp::TwoPartyClient> m_client;
    kj::Own<benchwire::Bare::Client> m_bare;
    HopClient* m_hop = nullptr; // never destroyed: its loop thread serves until the process ends

    friend void TearDown();
};

void TearDown()
{
    Setup& setup = Setup::Get();
    setup.m_point = nullptr;
    setup.m_io = nullptr;
    ::kill(setup.m_server, SIGKILL);
    ::waitpid(setup.m_server, nullptr, 0);
    std::error_code ec;
    fs::remove_all(setup.m_dir, ec);
}

double ProcessCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = close + 2; i < text.size(); ++i) {
        if (text[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field.push_back(text[i]);
        }
    }
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() < 13)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double OwnCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// How often this process's threads went to sleep waiting (each such sleep ends in a wake-up).
double OwnSleeps()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_nvcsw);
}

double Percentile(std::vector<double> samples, double p)
{
    std::sort(samples.begin(), samples.end());
    return samples[static_cast<size_t>(p * (samples.size() - 1))];
}

void BM_ReadRoundTrip(benchmark::State& state)
{
    Setup& setup = Setup::Get();
    std::vector<double> ours, bare, hop;
    ours.reserve(kRoundTrips);
    bare.reserve(kRoundTrips);
    hop.reserve(kRoundTrips);
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kRoundTrips; ++i) {
            OPCHANDLE handle = 7;
            OPCITEMSTATE* states = nullptr;
            HRESULT* errors = nullptr;
            auto t0 = Clock::now();
            if (setup.Io()->Read(OPC_DS_DEVICE, 1, &handle, &states, &errors) != S_OK)
                state.SkipWithError("Read failed");
            auto t1 = Clock::now();
            CoTaskMemFree(states);
            CoTaskMemFree(errors);
            ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

            t0 = Clock::now();
            auto request = setup.Bare().readRequest();
            request.initHandles(1).set(0, 7);
            auto response = request.send().wait(setup.Wait());
            benchmark::DoNotOptimize(response.getStates()[0].getValue());
            t1 = Clock::now();
            bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());

            t0 = Clock::now();
            benchmark::DoNotOptimize(setup.Hop().Read(7));
            t1 = Clock::now();
            hop.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["p50_us"] = Percentile(ours, 0.5);
    state.counters["p99_us"] = Percentile(ours, 0.99);
    state.counters["bare_p50_us"] = Percentile(bare, 0.5);
    state.counters["bare_p99_us"] = Percentile(bare, 0.99);
    state.counters["ratio_p50"] = Percentile(bare, 0.5) / Percentile(ours, 0.5);
    state.counters["ratio_p99"] = Percentile(bare, 0.99) / Percentile(ours, 0.99);
    state.counters["hop_p50_us"] = Percentile(hop, 0.5);
    state.counters["hop_p99_us"] = Percentile(hop, 0.99);
    state.counters["ratio_hop_p50"] = Percentile(hop, 0.5) / Percentile(ours, 0.5);
    state.counters["ratio_hop_p99"] = Percentile(hop, 0.99) / Percentile(ours, 0.99);
}
BENCHMARK(BM_ReadRoundTrip)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

// Pumps calls data changes of items each from the bench server into a sink here, ours and then
// bare, as often as iterations; wall and this process's CPU time of each.
struct Pumped
{
    double ours = 0, bare = 0, oursCpu = 0, bareCpu = 0, oursSleeps = 0, bareSleeps = 0;
    uint64_t oursUpdates = 0, bareUpdates = 0, calls = 0;
};

Pumped Pump(benchmark::State& state, DWORD items, DWORD calls, DWORD paceMs)
{
    Setup& setup = Setup::Get();
    Pumped out;
    zrl::ComPtr<zrl::ComObject<CountingSink>> sink;
    if (FAILED(zrl::CreateObject(sink)))
        std::abort();
    OPCHANDLE shape[3] = {items, calls, paceMs};
    VARIANT unused[3]{};
    HRESULT* written = nullptr;
    if (FAILED(setup.Io()->Write(3, shape, unused, &written)))
        std::abort();
    CoTaskMemFree(written);
    std::atomic<uint64_t> bareUpdates{0};
    benchwire::Sink::Client bareSink = kj::heap<BareSink>(bareUpdates);
    for (auto _ : state) {
        double cpu0 = OwnCpuSeconds(), sleeps0 = OwnSleeps();
        auto t0 = Clock::now();
        DWORD cookie = 0;
        if (setup.Point()->Advise(sink->GetUnknown(), &cookie) != S_OK)
            state.SkipWithError("Advise failed");
        auto t1 = Clock::now();
        out.ours += std::chrono::duration<double>(t1 - t0).count();
        out.oursCpu += OwnCpuSeconds() - cpu0;
        out.oursSleeps += OwnSleeps() - sleeps0;

        cpu0 = OwnCpuSeconds();
        sleeps0 = OwnSleeps();
        t0 = Clock::now();
        auto request = setup.Bare().pumpRequest();
        request.setSink(bareSink);
        request.setCalls(calls);
        request.setItems(items);
        request.setPaceMs(paceMs);
        request.send().wait(setup.Wait());
        t1 = Clock::now();
        out.bare += std::chrono::duration<double>(t1 - t0).count();
        out.bareCpu += OwnCpuSeconds() - cpu0;
        out.bareSleeps += OwnSleeps() - sleeps0;
        out.calls += calls;
        state.SetIterationTime(out.ours);
    }
    out.oursUpdates = sink->updates.load();
    out.bareUpdates = bareUpdates.load();
    return out;
}

void BM_SubscriptionUpdates(benchmark::State& state)
{
    const Pumped run = Pump(state, static_cast<DWORD>(state.range(0)), kPumpCalls, 0);
    const double ours = static_cast<double>(run.oursUpdates) / run.ours;
    const double bare = static_cast<double>(run.bareUpdates) / run.bare;
    state.counters["updates_per_s"] = ours;
    state.counters["bare_updates_per_s"] = bare;
    state.counters["ratio"] = ours / bare;
    state.counters["client_cpu_us"] = run.oursCpu * 1e6 / static_cast<double>(run.oursUpdates);
    state.counters["bare_client_cpu_us"] = run.bareCpu * 1e6 / static_cast<double>(run.bareUpdates);
}
BENCHMARK(BM_SubscriptionUpdates)->Arg(100)->Arg(1000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The client's CPU for a paced stream, as the real server sends (a call of N items every ms),
// ours against bare Cap'n Proto: a thread that sleeps between calls pays for waking each time.
void BM_PacedUpdates(benchmark::State& state)
{
    const auto items = static_cast<DWORD>(state.range(0));
    const auto paceMs = static_cast<DWORD>(state.range(1));
    const Pumped run = Pump(state, items, 3000 / paceMs, paceMs);
    const double ours = run.oursCpu * 1e6 / static_cast<double>(run.oursUpdates);
    const double bare = run.bareCpu * 1e6 / static_cast<double>(run.bareUpdates);
    state.counters["client_cpu_us"] = ours;
    state.counters["bare_client_cpu_us"] = bare;
    state.counters["cpu_ratio"] = bare / ours;
    state.counters["sleeps_per_call"] = run.oursSleeps / static_cast<double>(run.calls);
    state.counters["bare_sleeps_per_call"] = run.bareSleeps / static_cast<double>(run.calls);
}
BENCHMARK(BM_PacedUpdates)
    ->Args({1000, 10})
    ->Args({1000, 100})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The real server under load ----------------------------------------------------------------

pid_t EndpointPid(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    pid_t pid = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0)
            pid = cred.pid;
    }
    ::close(fd);
    return pid;
}

// A configuration of `items` items on random simulation signals (a new value at every sample).
bool WriteConfiguration(const fs::path& file, int items)
{
    fs::copy_file(ZRL_TEMPLATE_DB, file, fs::copy_options::overwrite_existing);
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK)
        return false;
    std::string sql = "BEGIN;"
                      "INSERT INTO SimulationSignals (ID, ParentID, Name, Sequence, Type, Amplitude) "
                      "VALUES (20, 4, 'Noise', 1, 2, 1000);"
                      "INSERT INTO Devices (ID, ParentID, Name, Sequence, IPAddress, TCPPort, Address, Type) "
                      "VALUES (10, 1, 'Load', 1, '127.0.0.1', 9, 1, 1);";
    bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT INTO DataItems1 (ID, ParentID, Name, Sequence, LocationType, ModbusType, "
                                  "Simulate, SimulationSignal) VALUES (?, 10, ?, ?, 4, 3, -1, 20)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (int i = 0; ok && i < items; ++i) {
        const std::string name = "I" + std::to_string(i);
        sqlite3_bind_int(insert, 1, 1000 + i);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, i + 1);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool RegisterServer(const fs::path& configuration)
{
    pid_t pid = 0;
    std::string program = ZRL_VESSORA_PATH, flag = "-RegServer";
    char* argv[] = {program.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const bool spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (!spawned || ::waitpid(pid, &status, 0) != pid || status != 0)
        return false;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ZRL\\ZRL OPC Server\\Configuration", 0, nullptr, 0, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const std::string file = configuration.string();
    const bool set = RegSetValueExA(key, "FileName", 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                                    static_cast<DWORD>(file.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return set;
}

// The real server activated through the registry on a configuration of `items` load items.
zrl::ComPtr<IOPCServer> ActivateLoadServer(benchmark::State& state, int items, pid_t* pid)
{
    Setup& setup = Setup::Get();
    const fs::path configuration = setup.Dir() / ("load-" + std::to_string(items) + ".mdb");
    if (!WriteConfiguration(configuration, items) || !RegisterServer(configuration)) {
        state.SkipWithError("no configuration");
        return nullptr;
    }
    zrl::rpc::Settings settings = zrl::rpc::GetSettings();
    settings.activationTimeout = std::chrono::minutes(2);
    zrl::rpc::SetSettings(settings);

    zrl::ComPtr<IOPCServer> server;
    if (FAILED(CoCreateInstance(kServerDA, nullptr, CLSCTX_LOCAL_SERVER, IID_IOPCServer,
                                server.ReleaseAndGetVoidAddress()))) {
        state.SkipWithError("activation failed");
        return nullptr;
    }
    *pid = EndpointPid(zrl::rpc::EndpointPath((setup.Dir() / "rpc").string(), kServerDA));
    return server;
}

// Adds the load items 0..items-1, active, to the group.
bool AddLoadItems(IOPCItemMgt* itemMgt, int items)
{
    std::vector<std::u16string> ids(items);
    std::vector<OPCITEMDEF> defs(items);
    for (int i = 0; i < items; ++i) {
        const std::string name = "Load.I" + std::to_string(i);
        ids[i].assign(name.begin(), name.end());
        defs[i].szAccessPath = const_cast<LPWSTR>(u"");
        defs[i].szItemID = ids[i].data();
        defs[i].bActive = TRUE;
        defs[i].hClient = static_cast<OPCHANDLE>(i);
    }
    OPCITEMRESULT* results = nullptr;
    HRESULT* errors = nullptr;
    if (itemMgt->AddItems(static_cast<DWORD>(items), defs.data(), &results, &errors) != S_OK)
        return false;
    for (int i = 0; i < items; ++i)
        CoTaskMemFree(results[i].pBlob);
    CoTaskMemFree(results);
    CoTaskMemFree(errors);
    return true;
}

HRESULT AdviseSink(IUnknown* group, IUnknown* sink, zrl::ComPtr<IConnectionPoint>& point, DWORD* cookie)
{
    zrl::ComPtr<IConnectionPointContainer> container;
    HRESULT hr = group->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr))
        hr = container->FindConnectionPoint(IID_IOPCDataCallback, &point);
    if (SUCCEEDED(hr))
        hr = point->Advise(sink, cookie);
    return hr;
}

void BM_ServerLoad(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    const DWORD rateMs = static_cast<DWORD>(state.range(1));
    pid_t serverPid = 0;
    zrl::ComPtr<IOPCServer> server = ActivateLoadServer(state, items, &serverPid);
    if (!server)
        return;
    OPCHANDLE group = 0;
    DWORD revised = 0;
    zrl::ComPtr<IOPCItemMgt> itemMgt;
    if (FAILED(server->AddGroup(u"load", TRUE, rateMs, 1, nullptr, nullptr, 0x409, &group, &revised, IID_IOPCItemMgt,
                                reinterpret_cast<IUnknown**>(itemMgt.ReleaseAndGetVoidAddress())))) {
        state.SkipWithError("AddGroup failed");
        return;
    }
    if (!AddLoadItems(itemMgt.Get(), items)) {
        state.SkipWithError("AddItems failed");
        return;
    }

    zrl::ComPtr<zrl::ComObject<CountingSink>> sink;
    zrl::CreateObject(sink);
    zrl::ComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    if (FAILED(AdviseSink(itemMgt.Get(), sink->GetUnknown(), point, &cookie))) {
        state.SkipWithError("Advise failed");
        return;
    }
    // The first updates carry every item once; measure the steady state after them.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<DWORD>(1000, 3 * rateMs)));

    const auto window = std::chrono::milliseconds(std::max<DWORD>(5000, 5 * rateMs));
    double serverCpu = 0, clientCpu = 0, seconds = 0, sleeps = 0;
    uint64_t delivered = 0, calls = 0;
    for (auto _ : state) {
        const uint64_t updates0 = sink->updates.load(), calls0 = sink->calls.load();
        const double server0 = ProcessCpuSeconds(serverPid), client0 = OwnCpuSeconds(), sleeps0 = OwnSleeps();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window); // the measurement window, not a wait for an event
        const auto t1 = Clock::now();
        serverCpu += ProcessCpuSeconds(serverPid) - server0;
        clientCpu += OwnCpuSeconds() - client0;
        sleeps += OwnSleeps() - sleeps0;
        delivered += sink->updates.load() - updates0;
        calls += sink->calls.load() - calls0;
        seconds += std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    point->Unadvise(cookie);
    server->RemoveGroup(group, TRUE);

    const double offered = seconds * items * 1000.0 / rateMs;
    state.counters["server_cpu_us"] = delivered ? serverCpu * 1e6 / static_cast<double>(delivered) : 0;
    state.counters["client_cpu_us"] = delivered ? clientCpu * 1e6 / static_cast<double>(delivered) : 0;
    state.counters["updates_per_s"] = static_cast<double>(delivered) / seconds;
    state.counters["kept_up"] = static_cast<double>(delivered) / offered;
    state.counters["items_per_call"] = calls ? static_cast<double>(delivered) / static_cast<double>(calls) : 0;
    state.counters["client_sleeps_per_call"] = calls ? sleeps / static_cast<double>(calls) : 0;
}
BENCHMARK(BM_ServerLoad)
    ->Args({1000, 100})
    ->Args({10000, 100})
    ->Args({1000, 10})
    ->Args({100000, 1000})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The server process's memory from /proc (bytes): resident, its proportional share, anonymous.
struct Footprint
{
    double rss = 0, pss = 0, anonymous = 0;
};

Footprint ReadFootprint(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Footprint out;
    std::string line;
    while (std::getline(in, line)) {
        double kb = 0;
        if (std::sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1)
            out.rss = kb * 1024;
        else if (std::sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1)
            out.pss = kb * 1024;
        else if (std::sscanf(line.c_str(), "Anonymous: %lf kB", &kb) == 1)
            out.anonymous = kb * 1024;
    }
    return out;
}

// Counts delivered values and lets a thread wait for a number of them.
class AwaitingSink : public zrl::ComObjectRoot, public IOPCDataCallback
{
public:
    ZRL_BEGIN_INTERFACE_MAP(AwaitingSink)
    ZRL_INTERFACE_ENTRY(IOPCDataCallback)
    ZRL_END_INTERFACE_MAP()

    HRESULT OnDataChange(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD count, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                         HRESULT*) noexcept override
    {
        {
            std::lock_guard lock(m_mutex);
            m_updates += count;
        }
        m_changed.notify_all();
        return S_OK;
    }
    HRESULT OnReadComplete(DWORD, OPCHANDLE, HRESULT, HRESULT, DWORD, OPCHANDLE*, VARIANT*, WORD*, FILETIME*,
                           HRESULT*) noexcept override
    {
        return S_OK;
    }
    HRESULT OnWriteComplete(DWORD, OPCHANDLE, HRESULT, DWORD, OPCHANDLE*, HRESULT*) noexcept override { return S_OK; }
    HRESULT OnCancelComplete(DWORD, OPCHANDLE) noexcept override { return S_OK; }

    // Whether `updates` values in all arrived within a minute.
    bool WaitFor(uint64_t updates)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(1), [&] { return m_updates >= updates; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    uint64_t m_updates = 0;
};

// What the server holds per subscribed item, read from outside: its memory before a group is
// added, after an empty group is added and advised (the floor: the group without items), and
// after N active items are added to it and their first values delivered, then again after the
// next round. The group's rate leaves the server idle between rounds, and each reading follows a
// call the server has answered, so that a send's passing buffers are not caught. The first round
// of a new server pays for everything it allocates the first time; a second group of the same
// size, added after the first was removed, shows what stays per item once that is paid.
void BM_ServerMemory(benchmark::State& state)
{
    const int items = static_cast<int>(state.range(0));
    constexpr DWORD kRateMs = 2000;
    pid_t serverPid = 0;
    zrl::ComPtr<IOPCServer> server = ActivateLoadServer(state, items, &serverPid);
    if (!server)
        return;
    auto settled = [&] {
        OPCSERVERSTATUS* status = nullptr;
        if (SUCCEEDED(server->GetStatus(&status)) && status != nullptr) {
            CoTaskMemFree(status->szVendorInfo);
            CoTaskMemFree(status);
        }
        return ReadFootprint(serverPid);
    };
    struct Round
    {
        Footprint before, empty, first, steady;
    };
    auto subscribe = [&](Round& round) {
        round.before = settled();
        OPCHANDLE group = 0;
        DWORD revised = 0;
        zrl::ComPtr<IOPCItemMgt> itemMgt;
        zrl::ComPtr<zrl::ComObject<AwaitingSink>> sink;
        zrl::CreateObject(sink);
        zrl::ComPtr<IConnectionPoint> point;
        DWORD cookie = 0;
        if (FAILED(server->AddGroup(u"memory", TRUE, kRateMs, 1, nullptr, nullptr, 0x409, &group, &revised,
                                    IID_IOPCItemMgt,
                                    reinterpret_cast<IUnknown**>(itemMgt.ReleaseAndGetVoidAddress()))) ||
            FAILED(AdviseSink(itemMgt.Get(), sink->GetUnknown(), point, &cookie)))
            return false;
        round.empty = settled();
        if (!AddLoadItems(itemMgt.Get(), items) || !sink->WaitFor(items))
            return false;
        round.first = settled();
        if (!sink->WaitFor(2ull * items))
            return false;
        round.steady = settled();
        point->Unadvise(cookie);
        point = nullptr;
        itemMgt = nullptr;
        return SUCCEEDED(server->RemoveGroup(group, TRUE));
    };
    Round cold, warm;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (!subscribe(cold) || !subscribe(warm)) {
            state.SkipWithError("subscription failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double n = items;
    state.counters["bytes_per_item"] = (cold.first.pss - cold.before.pss) / n;
    state.counters["rss_bytes_per_item"] = (cold.first.rss - cold.before.rss) / n;
    state.counters["anon_bytes_per_item"] = (cold.first.anonymous - cold.before.anonymous) / n;
    state.counters["steady_bytes_per_item"] = (cold.steady.pss - cold.before.pss) / n;
    state.counters["empty_group_kb"] = (cold.empty.pss - cold.before.pss) / 1024;
    state.counters["bytes_per_item_over_floor"] = (cold.first.pss - cold.empty.pss) / n;
    state.counters["warm_bytes_per_item"] = (warm.first.pss - warm.before.pss) / n;
    state.counters["warm_steady_bytes_per_item"] = (warm.steady.pss - warm.before.pss) / n;
    state.counters["server_mb"] = cold.before.pss / (1024 * 1024);
}
BENCHMARK(BM_ServerMemory)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--serve") == 0)
        return Serve(argv[2]);
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    TearDown();
    benchmark::Shutdown();
    return 0;
}
