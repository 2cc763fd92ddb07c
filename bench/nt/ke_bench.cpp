// Kernel core benchmarks: uncontended spin-lock acquire and release (goal
// under 50 ns); the dispatcher lock's host lock against a host mutex, taken
// by one to four host threads at once for short holds (processor time per
// take, and the host sleeps per take where it spins before it sleeps); and on the real clock the latency from KeInsertQueueDpc to
// the DPC running and from KeSetEvent to the waiter waking (goal under 20
// microseconds at the median, reported as the "median_us" counter). From a
// device's interrupt to its DPC starting, on the paced, real and virtual
// clocks, not pinned: host time ("median_us", "p99_us", goal median under 5)
// and DPCs that started at a later emulated instant than their interrupt
// ("late_dpcs", goal 0). KeSetEvent to the waiter waking on the real and
// paced clocks, with the waiter's adaptive spin before its host sleep and
// without (goal median under 5 microseconds, p99 reported); "spun_pct" and
// "woken_in_spin_pct" tell how the run's blocked waits went on the host.
#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/interrupts.h>
#include <ntemu/kernel.h>

#include "../../platform/nt/src/ke/host_lock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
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

// How the blocked waits of the run went on the host: the share that spun
// and the share woken while spinning (the rest slept on the host).
void ReportWaitSpins(benchmark::State& state) {
    const ntemu::WaitSpinCounts counts = ntemu::WaitSpinCountsSinceBoot();
    if (counts.blocks == 0)
        return;
    state.counters["spun_pct"] = 100.0 * static_cast<double>(counts.spins) / static_cast<double>(counts.blocks);
    state.counters["woken_in_spin_pct"] =
        100.0 * static_cast<double>(counts.wokenInSpin) / static_cast<double>(counts.blocks);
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

// A hold as short as the kernel's usual ones under the dispatcher lock: a
// few shared words changed.
template <typename HostMutex>
void BM_ShortHoldsContended(benchmark::State& state) {
    alignas(64) static HostMutex lock;
    alignas(64) static volatile ULONGLONG shared[8];
    if (state.thread_index() == 0)
        ke::HostLock::SetSpin(std::chrono::microseconds(10));
    const uint64_t sleepsBefore = ke::HostLock::Sleeps();
    for (auto _ : state) {
        lock.lock();
        for (auto& word : shared)
            word = word + 1;
        lock.unlock();
    }
    if (state.thread_index() == 0 && std::is_same_v<HostMutex, ke::HostLock>)
        state.counters["host_sleeps_per_take"] = benchmark::Counter(
            static_cast<double>(ke::HostLock::Sleeps() - sleepsBefore) / static_cast<double>(state.iterations()));
}
BENCHMARK_TEMPLATE(BM_ShortHoldsContended, std::mutex)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_ShortHoldsContended, ke::HostLock)->ThreadRange(1, 4);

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
    ReportWaitSpins(state);
}
BENCHMARK(BM_InsertQueueDpcToDpcRunning)->UseManualTime()->Iterations(20000);

void BM_SetEventToWaiterWaking(benchmark::State& state) {
    ntemu::KernelConfig config = RealClock();
    config.clockMode = static_cast<ntemu::ClockMode>(state.range(0));
    config.waitSpin = static_cast<ntemu::WaitSpin>(state.range(1));
    ntemu::KernelSession session(config);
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
    ReportWaitSpins(state);
}
// On the real clock and on the paced clock (the machine tool's), with the
// adaptive spin before the host sleep and without it, side by side.
BENCHMARK(BM_SetEventToWaiterWaking)
    ->ArgNames({"clock", "spin"})
    ->Args({static_cast<int>(ntemu::ClockMode::Real), static_cast<int>(ntemu::WaitSpin::Adaptive)})
    ->Args({static_cast<int>(ntemu::ClockMode::Real), static_cast<int>(ntemu::WaitSpin::Off)})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), static_cast<int>(ntemu::WaitSpin::Adaptive)})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), static_cast<int>(ntemu::WaitSpin::Off)})
    ->UseManualTime()
    ->Iterations(20000);

// ---- interrupt to DPC ---------------------------------------------------------------------------
constexpr ULONG kProbeVector = 0x7F;

struct InterruptProbe {
    KDPC dpc;
    KEVENT ran;
    PKINTERRUPT interrupt = nullptr;
    Clock::time_point serviced;
    ULONGLONG servicedAt = 0;
    double latency = 0;
    bool late = false;
};

BOOLEAN ProbeIsr(PKINTERRUPT, PVOID context) {
    auto* probe = static_cast<InterruptProbe*>(context);
    probe->servicedAt = ntemu::Now();
    probe->serviced = Clock::now();
    KeInsertQueueDpc(&probe->dpc, nullptr, nullptr);
    return TRUE;
}

void InterruptProbeDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* probe = static_cast<InterruptProbe*>(context);
    probe->latency = std::chrono::duration<double, std::micro>(Clock::now() - probe->serviced).count();
    probe->late = ntemu::Now() != probe->servicedAt;
    KeSetEvent(&probe->ran, 0, FALSE);
}

void BM_InterruptToDpcStart(benchmark::State& state) {
    ntemu::KernelConfig config;
    config.clockMode = static_cast<ntemu::ClockMode>(state.range(0));
    ntemu::KernelSession session(config);
    InterruptProbe probe;
    KeInitializeEvent(&probe.ran, SynchronizationEvent, FALSE);
    KeInitializeDpc(&probe.dpc, InterruptProbeDpc, &probe);
    IoConnectInterrupt(&probe.interrupt, ProbeIsr, &probe, nullptr, kProbeVector, 9, 9, Latched, FALSE, 1, FALSE);
    std::vector<double> latencies;
    ULONG late = 0;
    for (auto _ : state) {
        // A device event 20 microseconds of emulated time from now raises the interrupt.
        ntemu::ScheduleDeviceEvent(ntemu::Now() + 200, [] { ntemu::SignalLatchedInterrupt(kProbeVector); });
        KeWaitForSingleObject(&probe.ran, Executive, KernelMode, FALSE, nullptr);
        latencies.push_back(probe.latency);
        late += probe.late ? 1 : 0;
        state.SetIterationTime(probe.latency / 1e6);
    }
    IoDisconnectInterrupt(probe.interrupt);
    KeFlushQueuedDpcs();
    ReportLatencies(state, latencies);
    ReportWaitSpins(state);
    state.counters["late_dpcs"] = late;
}
BENCHMARK(BM_InterruptToDpcStart)
    ->ArgName("clock")
    ->Arg(static_cast<int>(ntemu::ClockMode::Paced))
    ->Arg(static_cast<int>(ntemu::ClockMode::Real))
    ->Arg(static_cast<int>(ntemu::ClockMode::Virtual))
    ->UseManualTime()
    ->Iterations(20000);

} // namespace

BENCHMARK_MAIN();
