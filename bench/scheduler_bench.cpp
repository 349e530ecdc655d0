// The scheduler against the plainest alternative, both with 13 workers (the DA scheduler's
// default): how many one-shot tasks per second they dispatch, and how late a 10 ms periodic
// task runs while they are loaded with one-shot tasks. The baseline is a locked queue with a
// condition variable served by 13 std::threads, plus a timer thread for the periodic task.
#include "RuntimeLIB/framework/OPCScheduler.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr DWORD kWorkers = 13;
constexpr int kTasksPerIteration = 20'000;
constexpr auto kPeriod = 10ms;
constexpr int kPeriodicRuns = 60;
constexpr int kMaxOutstanding = 1'000; // load kept in flight while the periodic task runs

// ---- Baseline: one queue, one condition variable, 13 threads ---------------------------------

class BaselinePool
{
public:
    BaselinePool()
    {
        for (DWORD i = 0; i < kWorkers; ++i)
            m_threads.emplace_back([this] { Serve(); });
    }
    ~BaselinePool()
    {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_ready.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    BaselinePool(const BaselinePool&) = delete;
    BaselinePool& operator=(const BaselinePool&) = delete;

    void Post(OPCTaskProc callback, LPVOID context)
    {
        {
            std::lock_guard lock(m_lock);
            m_queue.emplace_back(callback, context);
        }
        m_ready.notify_one();
    }

private:
    void Serve()
    {
        for (;;) {
            std::pair<OPCTaskProc, LPVOID> job;
            {
                std::unique_lock lock(m_lock);
                m_ready.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                job = m_queue.front();
                m_queue.pop_front();
            }
            job.first(job.second);
        }
    }

    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<std::pair<OPCTaskProc, LPVOID>> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

void CountDown(LPVOID context)
{
    static_cast<std::latch*>(context)->count_down();
}

// ---- One-shot throughput -------------------------------------------------------------------

void BM_SchedulerOneShot(benchmark::State& state)
{
    COPCScheduler scheduler(kWorkers, OPC_THREAD_PRIORITY_NORMAL);
    scheduler.Start();
    for (auto _ : state) {
        std::latch done(kTasksPerIteration);
        DWORD id = 0;
        for (int i = 0; i < kTasksPerIteration; ++i)
            scheduler.Schedule(CountDown, &done, FILETIME{0, 0}, 0, &id);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
    scheduler.Stop();
}
BENCHMARK(BM_SchedulerOneShot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BaselineOneShot(benchmark::State& state)
{
    BaselinePool pool;
    for (auto _ : state) {
        std::latch done(kTasksPerIteration);
        for (int i = 0; i < kTasksPerIteration; ++i)
            pool.Post(CountDown, &done);
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
BENCHMARK(BM_BaselineOneShot)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- Lateness of a 10 ms periodic task under load ------------------------------------------

// Keeps at most kMaxOutstanding one-shot tasks in flight until told to stop.
class Load
{
public:
    template <class Submit>
    void Run(Submit submit)
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_room.wait(lock, [this] { return m_stop || m_outstanding < kMaxOutstanding; });
            if (m_stop)
                return;
            const int batch = kMaxOutstanding - m_outstanding;
            m_outstanding += batch;
            lock.unlock();
            for (int i = 0; i < batch; ++i)
                submit();
            lock.lock();
        }
    }
    void Stop()
    {
        std::lock_guard lock(m_lock);
        m_stop = true;
        m_room.notify_all();
    }
    // Waits until every task submitted has run.
    void Drain()
    {
        std::unique_lock lock(m_lock);
        m_room.wait(lock, [this] { return m_outstanding == 0; });
    }
    // The callback of every load task; notifies under the lock, so Drain's caller may destroy
    // the load as soon as it returns.
    static void Done(LPVOID context)
    {
        auto* load = static_cast<Load*>(context);
        std::lock_guard lock(load->m_lock);
        --load->m_outstanding;
        if (load->m_outstanding <= kMaxOutstanding / 2)
            load->m_room.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_room;
    int m_outstanding = 0;
    bool m_stop = false;
};

// Runs of a periodic task: lateness of each start against the due time the scheduler gave it
// (the previous due time plus the period, or the end of a late run plus the period).
struct PeriodicProbe
{
    Clock::time_point nextDue;
    std::vector<double> latenessUs;
    std::latch done{kPeriodicRuns};

    static void Run(LPVOID context)
    {
        auto* probe = static_cast<PeriodicProbe*>(context);
        const auto start = Clock::now();
        if (probe->latenessUs.size() < static_cast<std::size_t>(kPeriodicRuns)) {
            probe->latenessUs.push_back(std::chrono::duration<double, std::micro>(start - probe->nextDue).count());
            probe->done.count_down();
        }
        probe->nextDue += kPeriod;
        const auto end = Clock::now();
        if (probe->nextDue < end)
            probe->nextDue = end + kPeriod;
    }
};

void Report(benchmark::State& state, std::vector<double> lateness)
{
    std::sort(lateness.begin(), lateness.end());
    double sum = 0;
    for (double value : lateness)
        sum += value;
    state.counters["late_mean_us"] = sum / static_cast<double>(lateness.size());
    state.counters["late_p50_us"] = lateness[lateness.size() / 2];
    state.counters["late_max_us"] = lateness.back();
}

void BM_SchedulerPeriodicLateness(benchmark::State& state)
{
    COPCScheduler scheduler(kWorkers, OPC_THREAD_PRIORITY_NORMAL);
    scheduler.Start();
    for (auto _ : state) {
        Load load;
        std::thread loader([&] {
            load.Run([&] {
                DWORD id = 0;
                scheduler.Schedule(Load::Done, &load, FILETIME{0, 0}, 0, &id);
            });
        });
        PeriodicProbe probe;
        DWORD periodicId = 0;
        probe.nextDue = Clock::now();
        scheduler.Schedule(PeriodicProbe::Run, &probe, FILETIME{0, 0}, static_cast<DWORD>(kPeriod.count()),
                           &periodicId);
        probe.done.wait();
        scheduler.Cancel(periodicId, true);
        load.Stop();
        loader.join();
        load.Drain();
        // A run of the periodic task that was due but not yet handed out ends here.
        scheduler.WaitForIdle(10'000);
        state.PauseTiming();
        Report(state, probe.latenessUs);
        state.ResumeTiming();
    }
    scheduler.Stop();
}
BENCHMARK(BM_SchedulerPeriodicLateness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_BaselinePeriodicLateness(benchmark::State& state)
{
    BaselinePool pool;
    for (auto _ : state) {
        Load load;
        std::thread loader([&] { load.Run([&] { pool.Post(Load::Done, &load); }); });
        PeriodicProbe probe;
        probe.nextDue = Clock::now();
        // The baseline's timer: a thread that posts the periodic job at each due time, and
        // only after the previous run has ended (as the scheduler does).
        std::mutex timerLock;
        std::condition_variable timerWake;
        bool stop = false;
        std::thread timer([&] {
            std::unique_lock lock(timerLock);
            while (!stop) {
                const auto due = probe.nextDue;
                if (timerWake.wait_until(lock, due, [&] { return stop; }))
                    break;
                lock.unlock();
                std::latch ran(1);
                struct Job
                {
                    PeriodicProbe* probe;
                    std::latch* ran;
                } job{&probe, &ran};
                pool.Post(
                    [](LPVOID p) {
                        auto* j = static_cast<Job*>(p);
                        PeriodicProbe::Run(j->probe);
                        j->ran->count_down();
                    },
                    &job);
                ran.wait();
                lock.lock();
            }
        });
        probe.done.wait();
        {
            std::lock_guard lock(timerLock);
            stop = true;
        }
        timerWake.notify_all();
        timer.join();
        load.Stop();
        loader.join();
        load.Drain();
        state.PauseTiming();
        Report(state, probe.latenessUs);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BaselinePeriodicLateness)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
