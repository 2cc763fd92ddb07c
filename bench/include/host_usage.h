// What a benchmark run costs the host, for benchmarks that run the emulated
// machine: the process's processor time (every host thread: platform,
// driver, cards, user programs) and the names of the machine's clocks.
#pragma once

#include <ntemu/kernel.h>

#include <ctime>

namespace benchhost {

inline double ProcessCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

inline const char* ClockName(ntemu::ClockMode clock) {
    switch (clock) {
    case ntemu::ClockMode::Virtual:
        return "virtual";
    case ntemu::ClockMode::Real:
        return "real";
    default:
        return "paced";
    }
}

} // namespace benchhost
