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
// The streaming clients' usual calls, each over S streams taken in turn
// (S=1: everything stays in the cache; S=4096: each call is followed by
// 1 KiB of writes walking an 8 MiB buffer, so that a stream's objects have
// left the processor's own cache when its turn comes again, as a client of
// the streaming machine finds them after the other streams' calls and the
// cards' sample work; the writes are the same for old and new code):
// OverlappedAdd/S: a 20 ms buffer of 192 kHz packed stereo given to the
// driver as an overlapped OUT_DIRECT request with an event, completed at
// once (status block written, event set); SetEvent/S: an event nobody waits
// for; WaitAnyReady/S: a wait for two events of which the second is set,
// which returns at once.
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
constexpr ULONG IOCTL_BENCH_ADD = CTL_CODE(kDeviceType, 0x801, METHOD_OUT_DIRECT, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
// 20 ms of 192 kHz packed 24-bit stereo.
constexpr ULONG kAddBytes = 3840 * 6;
constexpr ULONG kAddHeaderBytes = 32;

NTSTATUS CompleteAt(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp) {
    return CompleteAt(irp, STATUS_SUCCESS, 0);
}

volatile ULONG g_addSink = 0;

// Takes a buffer as the wave driver takes an add: reads the header from the
// system buffer and the first word of the data through the MDL.
NTSTATUS CompleteAdd(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < kAddHeaderBytes || !irp->MdlAddress)
        return CompleteAt(irp, STATUS_INVALID_PARAMETER, 0);
    auto* data = static_cast<const ULONG*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (!data)
        return CompleteAt(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    const ULONG first = data[0] + static_cast<const ULONG*>(irp->AssociatedIrp.SystemBuffer)[0];
    g_addSink = first;
    return CompleteAt(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
}

// Answers the 20-byte request with an 8-byte reply, as a value query does.
NTSTATUS DispatchControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_BENCH_ADD)
        return CompleteAdd(irp);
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

constexpr int kMaxStreams = 4096;

// Runs body(stream) for each iteration in a thread of the bench process,
// the streams taken in turn; setup(stream) makes each stream's objects first.
template <typename Setup, typename Body, typename Teardown>
void RunOverStreams(benchmark::State& state, Setup setup, Body body, Teardown teardown) {
    BenchMachine machine(state);
    if (!machine.process)
        return;
    const int streams = static_cast<int>(state.range(0));
    ntemu::RunInProcess(machine.process, [&] {
        for (int s = 0; s < streams; ++s)
            if (!setup(s)) {
                state.SkipWithError("a stream did not open");
                return;
            }
        constexpr size_t kOtherWorkBytes = size_t{8} << 20;
        constexpr size_t kOtherWorkPerCall = 1024;
        std::vector<UCHAR> otherWork(streams > 1 ? kOtherWorkBytes : 0);
        size_t otherAt = 0;
        int failures = 0;
        int stream = 0;
        for (auto _ : state) {
            if (!body(stream))
                ++failures;
            if (++stream == streams)
                stream = 0;
            if (streams == 1)
                continue;
            for (size_t line = 0; line < kOtherWorkPerCall; line += 64)
                otherWork[otherAt + line] += 1;
            otherAt = (otherAt + kOtherWorkPerCall) % kOtherWorkBytes;
        }
        for (int s = 0; s < streams; ++s)
            teardown(s);
        if (failures != 0)
            state.SkipWithError("a call failed");
    });
}

void OverlappedAdd(benchmark::State& state) {
    struct Stream {
        ntemu::UserHandle file = 0;
        ntemu::UserHandle event = 0;
        IO_STATUS_BLOCK iosb{};
        std::array<ULONG, kAddHeaderBytes / 4> header{};
    };
    std::vector<Stream> streams(kMaxStreams);
    std::vector<UCHAR> data(kAddBytes, 1); // the streams' data buffers are not what is measured
    RunOverStreams(
        state,
        [&](int s) {
            streams[s].file = OpenBenchDevice();
            return streams[s].file &&
                   NT_SUCCESS(ntdll::NtCreateEvent(&streams[s].event, EVENT_ALL_ACCESS, nullptr, 0, 0, FALSE));
        },
        [&](int s) {
            Stream& stream = streams[s];
            NTSTATUS status = ntdll::NtDeviceIoControlFile(stream.file, stream.event, nullptr, nullptr, &stream.iosb,
                                                           IOCTL_BENCH_ADD, stream.header.data(), kAddHeaderBytes,
                                                           data.data(), kAddBytes);
            return NT_SUCCESS(status) && stream.iosb.Information == kAddBytes;
        },
        [&](int s) {
            ntdll::NtClose(streams[s].event);
            ntdll::NtClose(streams[s].file);
        });
}
BENCHMARK(OverlappedAdd)->Arg(1)->Arg(kMaxStreams)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void SetEvent(benchmark::State& state) {
    std::vector<ntemu::UserHandle> events(kMaxStreams);
    RunOverStreams(
        state,
        [&](int s) { return NT_SUCCESS(ntdll::NtCreateEvent(&events[s], EVENT_ALL_ACCESS, nullptr, 0, 1, FALSE)); },
        [&](int s) { return NT_SUCCESS(ntdll::NtSetEvent(events[s], nullptr)); },
        [&](int s) { ntdll::NtClose(events[s]); });
}
BENCHMARK(SetEvent)->Arg(1)->Arg(kMaxStreams)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

void WaitAnyReady(benchmark::State& state) {
    std::vector<std::array<ntemu::UserHandle, 2>> events(kMaxStreams);
    RunOverStreams(
        state,
        [&](int s) {
            return NT_SUCCESS(ntdll::NtCreateEvent(&events[s][0], EVENT_ALL_ACCESS, nullptr, 0, 0, FALSE)) &&
                   NT_SUCCESS(ntdll::NtCreateEvent(&events[s][1], EVENT_ALL_ACCESS, nullptr, 0, 0, TRUE));
        },
        [&](int s) {
            return ntdll::NtWaitForMultipleObjects(2, events[s].data(), FALSE, FALSE, nullptr) == STATUS_WAIT_0 + 1;
        },
        [&](int s) {
            ntdll::NtClose(events[s][0]);
            ntdll::NtClose(events[s][1]);
        });
}
BENCHMARK(WaitAnyReady)->Arg(1)->Arg(kMaxStreams)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
