// The machine clock and dispatch under load, side by side on the clocks:
// - four idle cards (driver started, nothing streaming) for some emulated
//   seconds: the share of one host core the whole process uses on the paced
//   and the plain real clock ("cpu_percent", goal under 2 on the paced clock
//   at 1x), and how much faster than real time the virtual clock runs them
//   ("speed_x", goal at least 100);
// - a bare 1 ms periodic timer with an empty DPC: what the clock itself
//   costs per event on each clock;
// - four devices with a block event every 83 us, each raising an interrupt
//   whose routine queues a DPC and scheduling its next event (after the
//   interrupt, or before it as the card does): the kernel's fixed cost per
//   device event.
// Interrupt-to-DPC and event-to-waiter latencies are in bench/nt.
#include <machine/machine.h>
#include <ntddk.h>
#include <ntemu/clock.h>
#include <ntemu/interrupts.h>
#include <ntemu/kernel.h>

#include "host_usage.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

using benchhost::ClockName;
using benchhost::ProcessCpuSeconds;

using HostClock = std::chrono::steady_clock;
constexpr ULONGLONG kSecond = 10'000'000;

ntemu::ClockMode ClockOf(const benchmark::State& state) {
    return static_cast<ntemu::ClockMode>(state.range(0));
}

// ---- four idle cards ---------------------------------------------------------------------------
void BM_FourIdleCards(benchmark::State& state) {
    const ntemu::ClockMode clock = ClockOf(state);
    const ULONGLONG length = static_cast<ULONGLONG>(state.range(1)) * kSecond;
    const auto stateDirectory =
        std::filesystem::temp_directory_path() / ("hcx824-clock-bench-" + std::to_string(getpid()));
    for (auto _ : state) {
        std::filesystem::remove_all(stateDirectory);
        machine::MachineConfig config;
        config.stateDirectory = stateDirectory;
        config.clock = clock;
        config.pacingQuantumMicroseconds = static_cast<ULONG>(state.range(2));
        config.hostProcessors = static_cast<ULONG>(state.range(3));
        config.cards.resize(4);
        machine::Machine machine(std::move(config));
        if (!machine.Boot().ok) {
            state.SkipWithError("the machine did not boot (is the driver built?)");
            return;
        }
        // Let the bring-up settle, then measure the steady state alone.
        machine.RunFor(kSecond / 2);
        const ULONGLONG emulatedStart = machine.Now();
        const benchhost::ClockWakeMeter wakes;
        const double cpuStart = ProcessCpuSeconds();
        const auto hostStart = HostClock::now();
        machine.RunUntil(emulatedStart + length);
        const double host = std::chrono::duration<double>(HostClock::now() - hostStart).count();
        const double cpu = ProcessCpuSeconds() - cpuStart;
        const double emulated = static_cast<double>(machine.Now() - emulatedStart) / kSecond;
        wakes.Report(state, emulated);
        machine.Shutdown();
        state.SetIterationTime(host);
        state.counters["cpu_percent"] = 100.0 * cpu / host;
        state.counters["speed_x"] = emulated / host;
        state.counters["cpu_s_per_emulated_s"] = cpu / emulated;
    }
    std::filesystem::remove_all(stateDirectory);
    state.SetLabel(benchhost::RunLabel(ClockName(clock), static_cast<ULONG>(state.range(3))));
}
// The paced clock with its default quantum (the machine tool's), with the
// former 2 ms and waking for every event; the plain real clock as the
// baseline; the virtual clock for the machine's own work. The default quantum
// and the virtual clock also with the machine's threads on two host
// processors and on one (host_processors; 0 is every one).
const int kDefaultQuantum = static_cast<int>(ntemu::KernelConfig{}.pacingQuantumMicroseconds);
BENCHMARK(BM_FourIdleCards)
    ->ArgNames({"clock", "seconds", "quantum_us", "host_processors"})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 10, kDefaultQuantum, 0})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 10, kDefaultQuantum, 2})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 10, kDefaultQuantum, 1})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 10, 2000, 0})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 10, 0, 0})
    ->Args({static_cast<int>(ntemu::ClockMode::Real), 10, 0, 0})
    ->Args({static_cast<int>(ntemu::ClockMode::Virtual), 60, 0, 0})
    ->Args({static_cast<int>(ntemu::ClockMode::Virtual), 60, 0, 2})
    ->Args({static_cast<int>(ntemu::ClockMode::Virtual), 60, 0, 1})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- a 1 ms periodic timer with an empty DPC: the clock's own cost per event --------------------
void BM_MillisecondTimer(benchmark::State& state) {
    ntemu::KernelConfig config;
    config.clockMode = ClockOf(state);
    ntemu::KernelSession session(config);
    ExSetTimerResolution(10000, TRUE);
    KDPC dpc;
    KeInitializeDpc(&dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    KeSetTimerEx(&timer, due, 1, &dpc);
    const ULONGLONG length = static_cast<ULONGLONG>(state.range(1)) * kSecond;
    for (auto _ : state) {
        const ULONGLONG start = ntemu::Now();
        const benchhost::ClockWakeMeter wakes;
        const double cpuStart = ProcessCpuSeconds();
        const auto hostStart = HostClock::now();
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER wait;
        wait.QuadPart = -static_cast<LONGLONG>(length);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &wait);
        const double host = std::chrono::duration<double>(HostClock::now() - hostStart).count();
        const double emulated = static_cast<double>(ntemu::Now() - start) / kSecond;
        wakes.Report(state, emulated);
        state.SetIterationTime(host);
        state.counters["cpu_percent"] = 100.0 * (ProcessCpuSeconds() - cpuStart) / host;
        state.counters["speed_x"] = emulated / host;
    }
    KeCancelTimer(&timer);
    KeFlushQueuedDpcs();
    ExSetTimerResolution(10000, FALSE);
    state.SetLabel(ClockName(config.clockMode));
}
BENCHMARK(BM_MillisecondTimer)
    ->ArgNames({"clock", "seconds"})
    ->Args({static_cast<int>(ntemu::ClockMode::Paced), 5})
    ->Args({static_cast<int>(ntemu::ClockMode::Real), 5})
    ->Args({static_cast<int>(ntemu::ClockMode::Virtual), 60})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// ---- device events that raise an interrupt whose routine queues a DPC ----------------------------
// What a card's block event costs the emulated kernel alone: four devices,
// each with an event every 83.3 us that asserts its line; the service routine
// lowers it, queues the device's (empty) DPC and the device schedules its
// next event. The benchmark thread waits for the emulated time to pass, so
// the events fire as they do while a machine streams (by the thread whose
// block left none running, the DPCs inline). "ns_per_event": host time per
// device event with its interrupt and DPC.
struct PeriodicInterruptingDevice {
    ULONG vector = 0;
    ULONGLONG period = 833; // 100 ns units
    PKINTERRUPT interrupt = nullptr;
    KDPC dpc;
    ntemu::DeviceEventId pending = 0;
    ULONGLONG events = 0;
    // The next event is scheduled before the line is raised (as the card
    // does: its event works out the next one, then delivers its line), or
    // after the interrupt.
    bool nextFirst = false;

    static BOOLEAN Service(PKINTERRUPT, PVOID context) {
        auto* self = static_cast<PeriodicInterruptingDevice*>(context);
        ntemu::DeassertInterruptLine(self->vector);
        KeInsertQueueDpc(&self->dpc, nullptr, nullptr);
        return TRUE;
    }
    void Schedule() {
        PeriodicInterruptingDevice* self = this;
        pending = ntemu::ScheduleDeviceEvent(ntemu::Now() + period, [self] {
            ++self->events;
            if (self->nextFirst) {
                self->Schedule();
                ntemu::AssertInterruptLine(self->vector);
            } else {
                ntemu::AssertInterruptLine(self->vector);
                self->Schedule();
            }
        });
    }
};

void BM_DeviceEventInterruptAndDpc(benchmark::State& state) {
    ntemu::KernelConfig config;
    config.clockMode = ntemu::ClockMode::Virtual;
    ntemu::KernelSession session(config);
    PeriodicInterruptingDevice devices[4];
    for (ULONG i = 0; i < 4; ++i) {
        PeriodicInterruptingDevice& device = devices[i];
        device.vector = 0x70 + i;
        device.period = 833 + i;
        device.nextFirst = state.range(1) != 0;
        KeInitializeDpc(&device.dpc, [](PKDPC, PVOID, PVOID, PVOID) {}, nullptr);
        if (IoConnectInterrupt(&device.interrupt, PeriodicInterruptingDevice::Service, &device, nullptr,
                               device.vector, 7, 7, LevelSensitive, FALSE, 1, FALSE) != STATUS_SUCCESS) {
            state.SkipWithError("IoConnectInterrupt failed");
            return;
        }
        device.Schedule();
    }
    const ULONGLONG length = static_cast<ULONGLONG>(state.range(0)) * kSecond;
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    for (auto _ : state) {
        ULONGLONG before = 0;
        for (const auto& device : devices)
            before += device.events;
        const double cpuStart = ProcessCpuSeconds();
        const auto hostStart = HostClock::now();
        LARGE_INTEGER wait;
        wait.QuadPart = -static_cast<LONGLONG>(length);
        KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &wait);
        const double host = std::chrono::duration<double>(HostClock::now() - hostStart).count();
        ULONGLONG events = 0;
        for (const auto& device : devices)
            events += device.events;
        events -= before;
        state.SetIterationTime(host);
        state.counters["events"] = static_cast<double>(events);
        state.counters["ns_per_event"] = 1e9 * host / static_cast<double>(events);
        state.counters["cpu_ns_per_event"] = 1e9 * (ProcessCpuSeconds() - cpuStart) / static_cast<double>(events);
    }
    for (auto& device : devices) {
        ntemu::CancelDeviceEvent(device.pending);
        IoDisconnectInterrupt(device.interrupt);
    }
    KeFlushQueuedDpcs();
    state.SetLabel("virtual");
}
BENCHMARK(BM_DeviceEventInterruptAndDpc)
    ->ArgNames({"seconds", "next_first"})
    ->Args({2, 0})
    ->Args({2, 1})
    ->UseManualTime()
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
