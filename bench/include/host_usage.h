// What a benchmark run costs the host, for benchmarks that run the emulated
// machine: the process's processor time (every host thread: platform,
// driver, cards, user programs), the kernel clock thread's host wakes and
// the names of the machine's clocks.
#pragma once

#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <ctime>

namespace benchhost {

inline double ProcessCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The clock thread's host wakes from its construction to Report, per
// emulated second: all of them ("clock_wakes_per_s") and those that fired
// nothing before it slept again ("idle_clock_wakes_per_s").
class ClockWakeMeter {
public:
    ClockWakeMeter() : start_(ntemu::ClockThreadWakes()) {}
    void Report(benchmark::State& state, double emulatedSeconds) const {
        const ntemu::ClockWakeCounts end = ntemu::ClockThreadWakes();
        state.counters["clock_wakes_per_s"] = static_cast<double>(end.wakes - start_.wakes) / emulatedSeconds;
        state.counters["idle_clock_wakes_per_s"] =
            static_cast<double>(end.idle - start_.idle) / emulatedSeconds;
    }

private:
    ntemu::ClockWakeCounts start_;
};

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
