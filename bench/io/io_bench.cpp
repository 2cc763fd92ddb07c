// A METHOD_BUFFERED device-control round trip (20 bytes in, 8 out) from a
// user-mode thread through the system-call boundary to a driver that
// completes at once. Goal: under 2 microseconds at the median.
// "allocs_per_round_trip": operator new calls of the whole process per round
// trip, counted by the counting operator new this program links (the goal is
// none once warm).
// ParallelRoundTrips/N: N threads of one user process, each with a file of its
// own, make the same round trip at once (the streaming clients' add and kick
// requests meet in the I/O manager and object manager this way); the time is
// real time per round trip of all threads together, with the single thread's
// figure in the same run as the baseline ("ns_per_round_trip").
#include <nt/io.h>
#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <base/allocation_counting.h>
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG kDeviceType = 0x8000;
constexpr ULONG IOCTL_BENCH_ROUND_TRIP = CTL_CODE(kDeviceType, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);

NTSTATUS CompleteAt(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return CompleteAt(irp, STATUS_SUCCESS, 0);
}

// Answers the 20-byte request with an 8-byte reply, as a value query does.
NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < 20 ||
        stack->Parameters.DeviceIoControl.OutputBufferLength < 8)
        return CompleteAt(irp, STATUS_BUFFER_TOO_SMALL, 0);
    auto* words = static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer);
    const ULONG value = words[4] + 1;
    words[0] = 1;
    words[1] = value;
    return CompleteAt(irp, STATUS_SUCCESS, 8);
}

NTSTATUS BenchDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = [](PDRIVER_OBJECT self) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\IoBench000");
        IoDeleteSymbolicLink(&link);
        while (self->DeviceObject)
            IoDeleteDevice(self->DeviceObject);
    };
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\IoBench000");
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, 0, &name, kDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\IoBench000");
    IoCreateSymbolicLink(&link, &name);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Opens the bench device from a thread of a user process; 0 when it cannot.
ntemu::UserHandle OpenBenchDevice() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\??\\IoBench000");
    IO_STATUS_BLOCK iosb{};
    ntemu::UserHandle file = 0;
    if (!NT_SUCCESS(ntdll::NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE, &iosb, 0, 0,
                                        FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT)))
        return 0;
    return file;
}

// One round trip; true when the reply came back right.
bool RoundTrip(ntemu::UserHandle file) {
    std::array<ULONG, 5> request = {0, 1, 2, 3, 41};
    std::array<ULONG, 2> reply{};
    IO_STATUS_BLOCK iosb{};
    NTSTATUS status = ntdll::NtDeviceIoControlFile(file, 0, nullptr, nullptr, &iosb, IOCTL_BENCH_ROUND_TRIP,
                                                   request.data(), 20, reply.data(), 8);
    return NT_SUCCESS(status) && reply[1] == 42;
}

// A fresh kernel with the bench driver loaded and a user process for the clients.
struct BenchMachine {
    ntemu::KernelSession session;
    PDRIVER_OBJECT driver = nullptr;
    PEPROCESS process = nullptr;

    explicit BenchMachine(benchmark::State& state) {
        if (!NT_SUCCESS(ntemu::IoLoadDriver(u"iobench", u"", BenchDriverEntry, &driver))) {
            state.SkipWithError("the driver did not load");
            return;
        }
        process = ntemu::CreateUserProcess(ntemu::ProcessOptions{});
    }
    ~BenchMachine() {
        if (process)
            ntemu::EndProcess(process, STATUS_SUCCESS);
        if (driver)
            ntemu::IoUnloadDriver(driver);
    }
};

void ParallelRoundTrips(benchmark::State& state) {
    constexpr int kRoundTripsPerThread = 20000;
    const int threads = static_cast<int>(state.range(0));
    BenchMachine machine(state);
    if (!machine.process)
        return;
    PEPROCESS process = machine.process;
    std::atomic<int> failures{0};
    double seconds = 0;
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<ntemu::EmulatedThread> clients;
        for (int t = 0; t < threads; ++t)
            clients.emplace_back(process, [&] {
                const ntemu::UserHandle file = OpenBenchDevice();
                ready.fetch_add(1);
                while (!go.load())
                    std::this_thread::yield();
                for (int i = 0; i < kRoundTripsPerThread && file; ++i)
                    if (!RoundTrip(file))
                        failures.fetch_add(1);
                if (!file)
                    failures.fetch_add(1);
                else
                    ntdll::NtClose(file);
            });
        while (ready.load() < threads)
            std::this_thread::yield();
        const auto start = std::chrono::steady_clock::now();
        go.store(true);
        for (auto& client : clients)
            client.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
    }
    const double roundTrips = static_cast<double>(state.iterations()) * threads * kRoundTripsPerThread;
    state.counters["ns_per_round_trip"] = 1e9 * seconds / roundTrips;
    if (failures.load() != 0)
        state.SkipWithError("a round trip failed");
}
BENCHMARK(ParallelRoundTrips)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Iterations(3);

void BufferedRoundTrip(benchmark::State& state) {
    BenchMachine machine(state);
    if (!machine.process)
        return;
    // The measured loop runs as a thread of the user process, as a client would.
    ntemu::RunInProcess(machine.process, [&] {
        IO_STATUS_BLOCK iosb{};
        const ntemu::UserHandle file = OpenBenchDevice();
        if (!file) {
            state.SkipWithError("the device did not open");
            return;
        }
        std::array<ULONG, 5> request = {0, 1, 2, 3, 41};
        std::array<ULONG, 2> reply{};
        const unsigned long long allocationsBefore = allocation_counting::ProcessAllocations();
        for (auto _ : state) {
            NTSTATUS status =
                ntdll::NtDeviceIoControlFile(file, 0, nullptr, nullptr, &iosb, IOCTL_BENCH_ROUND_TRIP,
                                             request.data(), 20, reply.data(), 8);
            benchmark::DoNotOptimize(status);
            benchmark::DoNotOptimize(reply);
        }
        state.counters["allocs_per_round_trip"] =
            benchmark::Counter(static_cast<double>(allocation_counting::ProcessAllocations() - allocationsBefore),
                               benchmark::Counter::kAvgIterations);
        if (reply[1] != 42)
            state.SkipWithError("wrong reply");
        ntdll::NtClose(file);
    });
}
BENCHMARK(BufferedRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
