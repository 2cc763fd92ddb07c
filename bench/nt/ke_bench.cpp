// Kernel core benchmarks: uncontended spin-lock acquire and release (goal
// under 50 ns), and on the real clock the latency from KeInsertQueueDpc to
// the DPC running and from KeSetEvent to the waiter waking (goal under 20
// microseconds at the median, reported as the "median_us" counter).
#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

ntemu::KernelConfig RealClock() {
    ntemu::KernelConfig config;
    config.clockMode = ntemu::ClockMode::Real;
    return config;
}

void ReportLatencies(benchmark::State& state, std::vector<double>& microseconds) {
    if (microseconds.empty())
        return;
    std::sort(microseconds.begin(), microseconds.end());
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
}

void BM_SpinLockAcquireRelease(benchmark::State& state) {
    ntemu::KernelSession session;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    for (auto _ : state) {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
    }
    benchmark::DoNotOptimize(lock);
}
BENCHMARK(BM_SpinLockAcquireRelease);

void BM_SpinLockAtDpcLevel(benchmark::State& state) {
    ntemu::KernelSession session;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (auto _ : state) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    KeLowerIrql(old);
}
BENCHMARK(BM_SpinLockAtDpcLevel);

struct DpcProbe {
    Clock::time_point queued;
    double latency = 0;
    KEVENT ran;
};

void ProbeDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<DpcProbe*>(context);
    probe->latency = std::chrono::duration<double, std::micro>(Clock::now() - probe->queued).count();
    KeSetEvent(&probe->ran, 0, FALSE);
}

void BM_InsertQueueDpcToDpcRunning(benchmark::State& state) {
    ntemu::KernelSession session(RealClock());
    DpcProbe probe;
    KeInitializeEvent(&probe.ran, SynchronizationEvent, FALSE);
    KDPC dpc;
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    std::vector<double> latencies;
    for (auto _ : state) {
        probe.queued = Clock::now();
        KeInsertQueueDpc(&dpc, nullptr, nullptr);
        KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr);
        latencies.push_back(probe.latency);
        state.SetIterationTime(probe.latency / 1e6);
    }
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_InsertQueueDpcToDpcRunning)->UseManualTime()->Iterations(20000);

void BM_SetEventToWaiterWaking(benchmark::State& state) {
    ntemu::KernelSession session(RealClock());
    KEVENT wake, woken;
    KeInitializeEvent(&wake, SynchronizationEvent, FALSE);
    KeInitializeEvent(&woken, SynchronizationEvent, FALSE);
    std::atomic<bool> stop{false};
    Clock::time_point setAt;
    double latency = 0;
    ntemu::EmulatedThread waiter(nullptr, [&] {
        for (;;) {
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            latency = std::chrono::duration<double, std::micro>(Clock::now() - setAt).count();
            if (stop)
                return;
            KeSetEvent(&woken, 0, FALSE);
        }
    });
    std::vector<double> latencies;
    for (auto _ : state) {
        setAt = Clock::now();
        KeSetEvent(&wake, 0, FALSE);
        KeWaitForSingleObject(&woken, Executive, KernelMode, FALSE, nullptr);
        latencies.push_back(latency);
        state.SetIterationTime(latency / 1e6);
    }
    stop = true;
    KeSetEvent(&wake, 0, FALSE);
    waiter.join();
    ReportLatencies(state, latencies);
}
BENCHMARK(BM_SetEventToWaiterWaking)->UseManualTime()->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
