// The calling thread's CPU time: a single-threaded workload's own work, which varies less than
// wall time when other processes share the machine.
#pragma once

#include <time.h>

#include <chrono>

namespace zrlbench {

inline std::chrono::nanoseconds ThreadCpuTime()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

} // namespace zrlbench
