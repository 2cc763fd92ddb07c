// A METHOD_BUFFERED device-control round trip (20 bytes in, 8 out) from a
// user-mode thread through the system-call boundary to a driver that
// completes at once. Goal: under 2 microseconds at the median.
// "allocs_per_round_trip": operator new calls of the whole process per round
// trip, counted by the counting operator new this program links (the goal is
// none once warm).
#include <nt/io.h>
#include <ntemu/io.h>
#include <ntemu/kernel.h>
#include <ntemu/objects.h>
#include <ntemu/syscall.h>

#include <base/allocation_counting.h>
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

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

void BufferedRoundTrip(benchmark::State& state) {
    ntemu::KernelSession session;
    PDRIVER_OBJECT driver = nullptr;
    if (!NT_SUCCESS(ntemu::IoLoadDriver(u"iobench", u"", BenchDriverEntry, &driver))) {
        state.SkipWithError("the driver did not load");
        return;
    }
    PEPROCESS process = ntemu::CreateUserProcess(ntemu::ProcessOptions{});
    // The measured loop runs as a thread of the user process, as a client would.
    ntemu::RunInProcess(process, [&] {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\??\\IoBench000");
        IO_STATUS_BLOCK iosb{};
        ntemu::UserHandle file = 0;
        if (!NT_SUCCESS(ntdll::NtCreateFile(&file, GENERIC_READ | GENERIC_WRITE, &name, OBJ_CASE_INSENSITIVE,
                                            &iosb, 0, 0, FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT))) {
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
    ntemu::EndProcess(process, STATUS_SUCCESS);
    ntemu::IoUnloadDriver(driver);
}
BENCHMARK(BufferedRoundTrip)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
