// The cost of a register access through a mapping of device memory: the
// HAL's lookup alone (a device that answers at once), from one thread and
// from several at once, and READ/WRITE of a simulated card's register on a
// booted machine.
#include <machine/machine.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

class EchoRegisters final : public ntemu::DeviceRegisters {
public:
    ULONG ReadRegister(ULONG offset, ULONG) override { return offset; }
    void WriteRegister(ULONG, ULONG, ULONG value) override { last_ = value; }

private:
    volatile ULONG last_ = 0;
};

constexpr ULONG64 kEchoBase = 0xF0000000;
constexpr ULONG kRangeBytes = 0x100;

volatile ULONG* MapRange(ULONG64 base) {
    PHYSICAL_ADDRESS physical;
    physical.QuadPart = static_cast<LONGLONG>(base);
    return static_cast<volatile ULONG*>(MmMapIoSpace(physical, kRangeBytes, MmNonCached));
}

// ---- the HAL alone: page-table lookup, the window's access count, the device's routine ----
struct EchoSetup {
    std::unique_ptr<ntemu::KernelSession> session;
    EchoRegisters device;
    volatile ULONG* registers = nullptr;
};
EchoSetup* echo = nullptr;

void StartEcho(const benchmark::State&) {
    echo = new EchoSetup;
    echo->session = std::make_unique<ntemu::KernelSession>();
    ntemu::RegisterDeviceRegisters(kEchoBase, kRangeBytes, &echo->device);
    echo->registers = MapRange(kEchoBase);
}

void StopEcho(const benchmark::State&) {
    MmUnmapIoSpace(const_cast<ULONG*>(echo->registers), kRangeBytes);
    ntemu::UnregisterDeviceRegisters(kEchoBase);
    echo->session.reset();
    delete echo;
    echo = nullptr;
}

void BM_HalReadRegister(benchmark::State& state) {
    volatile ULONG* registers = echo->registers;
    for (auto _ : state)
        benchmark::DoNotOptimize(READ_REGISTER_ULONG(registers + 1));
}
BENCHMARK(BM_HalReadRegister)->Setup(StartEcho)->Teardown(StopEcho)->Threads(1)->Threads(4);

void BM_HalWriteRegister(benchmark::State& state) {
    volatile ULONG* registers = echo->registers;
    ULONG value = 0;
    for (auto _ : state)
        WRITE_REGISTER_ULONG(registers + 2, ++value);
}
BENCHMARK(BM_HalWriteRegister)->Setup(StartEcho)->Teardown(StopEcho);

// ---- a booted machine with one card and no driver: the benchmark is the driver ----
struct CardSetup {
    std::unique_ptr<machine::Machine> machine;
    volatile ULONG* registers = nullptr;
};
CardSetup* cardSetup = nullptr;

void StartCard(const benchmark::State&) {
    cardSetup = new CardSetup;
    machine::MachineConfig config;
    config.stateDirectory =
        std::filesystem::temp_directory_path() / ("hcx824-bench-" + std::to_string(getpid()));
    config.drivers.clear();
    config.cards.resize(1);
    cardSetup->machine = std::make_unique<machine::Machine>(std::move(config));
    cardSetup->machine->Boot();
    cardSetup->registers = MapRange(cardSetup->machine->Status(0).registerBase);
}

void StopCard(const benchmark::State&) {
    MmUnmapIoSpace(const_cast<ULONG*>(cardSetup->registers), kRangeBytes);
    cardSetup->machine->Shutdown();
    std::filesystem::remove_all(cardSetup->machine->Config().stateDirectory);
    delete cardSetup;
    cardSetup = nullptr;
}

void BM_CardReadRegister(benchmark::State& state) {
    volatile ULONG* registers = cardSetup->registers;
    for (auto _ : state)
        benchmark::DoNotOptimize(READ_REGISTER_ULONG(registers + 1)); // a read-back register
}
BENCHMARK(BM_CardReadRegister)->Setup(StartCard)->Teardown(StopCard);

void BM_CardWriteRegister(benchmark::State& state) {
    volatile ULONG* registers = cardSetup->registers;
    ULONG value = 0;
    for (auto _ : state)
        WRITE_REGISTER_ULONG(registers + 1, ++value);
}
BENCHMARK(BM_CardWriteRegister)->Setup(StartCard)->Teardown(StopCard);

} // namespace

BENCHMARK_MAIN();
