// What a benchmark run costs the host, for benchmarks that run the emulated
// machine: the process's processor time (every host thread: platform,
// driver, cards, user programs), the kernel clock thread's host wakes, how
// blocked threads waited on the host and the names of the machine's clocks.
#pragma once

#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>

namespace benchhost {

inline double ProcessCpuSeconds() {
    timespec time{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// The clock thread's host wakes from its construction to Report, per
// emulated second: all of them ("clock_wakes_per_s") and those that fired
// nothing before it slept again ("idle_clock_wakes_per_s"); and how the clock
// thread's host time split, in host milliseconds per emulated second: firing
// events ("clock_firing_ms_per_s"), standing still while emulated threads ran
// ("clock_stood_still_ms_per_s", with how often: "clock_stand_still_waits_per_s"),
// waiting for host time ("clock_host_wait_ms_per_s"); and the events it fired
// ("clock_events_per_s"); and the same done by threads whose block left no
// emulated thread running, which fire the due events themselves: how often
// ("blocked_steps_per_s"), the events ("blocked_events_per_s") and their host
// time ("blocked_firing_ms_per_s"). Last, what is left of the host time
// once events fired and the clock waited for host time: the time the
// machine stood still while emulated threads ran, with the host's hand-offs
// between them ("stood_still_ms_per_s").
class ClockWakeMeter {
public:
    ClockWakeMeter() : start_(ntemu::ClockThreadWakes()), hostStart_(std::chrono::steady_clock::now()) {}
    void Report(benchmark::State& state, double emulatedSeconds) const {
        const ntemu::ClockWakeCounts end = ntemu::ClockThreadWakes();
        const std::chrono::duration<double, std::milli> host = std::chrono::steady_clock::now() - hostStart_;
        const auto perSecond = [&](ULONGLONG ntemu::ClockWakeCounts::*field) {
            return static_cast<double>(end.*field - start_.*field) / emulatedSeconds;
        };
        const auto msPerSecond = [&](ULONGLONG ntemu::ClockWakeCounts::*field) { return perSecond(field) / 1e6; };
        state.counters["clock_wakes_per_s"] = perSecond(&ntemu::ClockWakeCounts::wakes);
        state.counters["idle_clock_wakes_per_s"] = perSecond(&ntemu::ClockWakeCounts::idle);
        state.counters["clock_firing_ms_per_s"] = msPerSecond(&ntemu::ClockWakeCounts::firingNanoseconds);
        state.counters["clock_stood_still_ms_per_s"] = msPerSecond(&ntemu::ClockWakeCounts::standingStillNanoseconds);
        state.counters["clock_stand_still_waits_per_s"] = perSecond(&ntemu::ClockWakeCounts::standingStillWaits);
        state.counters["clock_host_wait_ms_per_s"] = msPerSecond(&ntemu::ClockWakeCounts::hostTimeNanoseconds);
        state.counters["clock_events_per_s"] = perSecond(&ntemu::ClockWakeCounts::eventsFired);
        state.counters["blocked_steps_per_s"] = perSecond(&ntemu::ClockWakeCounts::blockedSteps);
        state.counters["blocked_events_per_s"] = perSecond(&ntemu::ClockWakeCounts::eventsFiredByBlocked);
        state.counters["blocked_firing_ms_per_s"] = msPerSecond(&ntemu::ClockWakeCounts::blockedFiringNanoseconds);
        state.counters["stood_still_ms_per_s"] =
            host.count() / emulatedSeconds - msPerSecond(&ntemu::ClockWakeCounts::firingNanoseconds) -
            msPerSecond(&ntemu::ClockWakeCounts::blockedFiringNanoseconds) -
            msPerSecond(&ntemu::ClockWakeCounts::hostTimeNanoseconds);
    }

private:
    ntemu::ClockWakeCounts start_;
    std::chrono::steady_clock::time_point hostStart_;
};

// How the emulated threads' blocks went on the host from construction to
// Report, per emulated second: the blocks ("blocks_per_s"), the host sleeps
// among them ("host_sleeps_per_s"), the blocks woken while their host thread
// spun ("woken_in_spin_per_s", no host wake), and the spins of mutex waits
// begun because the owner was on a host processor ("mutex_owner_watches_per_s").
class WaitSpinMeter {
public:
    WaitSpinMeter() : start_(ntemu::WaitSpinCountsSinceBoot()) {}
    void Report(benchmark::State& state, double emulatedSeconds) const {
        const ntemu::WaitSpinCounts end = ntemu::WaitSpinCountsSinceBoot();
        const auto perSecond = [&](ULONGLONG ntemu::WaitSpinCounts::*field) {
            return static_cast<double>(end.*field - start_.*field) / emulatedSeconds;
        };
        state.counters["blocks_per_s"] = perSecond(&ntemu::WaitSpinCounts::blocks);
        state.counters["host_sleeps_per_s"] = perSecond(&ntemu::WaitSpinCounts::hostSleeps);
        state.counters["woken_in_spin_per_s"] = perSecond(&ntemu::WaitSpinCounts::wokenInSpin);
        state.counters["mutex_owner_watches_per_s"] = perSecond(&ntemu::WaitSpinCounts::mutexOwnerWatches);
    }

private:
    ntemu::WaitSpinCounts start_;
};

// A run's label: its clock and the host processors its machine ran on
// ("virtual, host processors: all"; ntemu::KernelConfig::hostProcessors).
inline std::string RunLabel(const char* clock, ULONG hostProcessors) {
    return std::string(clock) + ", host processors: " +
           (hostProcessors == 0 ? std::string("all") : std::to_string(hostProcessors));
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
