// The I/O manager tests' driver: dispatch routines for create, cleanup, close
// and device control, and its queue of pending requests.
#include "test_driver.h"

#include <algorithm>
#include <cstring>

namespace iotest {
namespace {

// Serves the test requests, logs each dispatch call and keeps a queue of requests left pending.
// DispatchDeviceControl either completes a request at once or hands it to Pend. A queued request
// leaves through TakePending, used by DispatchCleanup and CompleteOldestPending, or through
// CancelPending, and whoever removes it completes it. Where both locks are held, the cancel spin
// lock is taken before queueLock. Log, queue and test settings live in one heap object, so
// ResetState can replace them together.
TestDriverState* g_state = new TestDriverState;

const WCHAR kDeviceName[] = u"\\Device\\IoTest000";
const WCHAR kLinkName[] = u"\\DosDevices\\IoTest000";

void Log(std::string what, PFILE_OBJECT file) {
    // Process, thread and IRQL are read here, in the context of the dispatch routine, because the
    // tests check exactly that context.
    CallRecord record{std::move(what), file, PsGetCurrentProcess(), PsGetCurrentThread(), KeGetCurrentIrql()};
    std::lock_guard guard(State().logLock);
    State().log.push_back(record);
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter and not irp->IoStatus.Status, since the IRP may be freed once it is
    // completed.
    return status;
}

std::string Narrow(const UNICODE_STRING& text) {
    std::string narrow;
    // Length is in bytes, so 8 bytes give 4 characters. Each is cut to its low byte, which keeps
    // ASCII names intact.
    for (USHORT i = 0; i < text.Length / sizeof(WCHAR); ++i)
        narrow.push_back(static_cast<char>(text.Buffer[i]));
    return narrow;
}

// Entered with the cancel spin lock held, thus at DISPATCH_LEVEL, which is why queueLock is taken
// without raising the IRQL. The entry must leave the queue before the request completes, or the
// queue would keep a pointer to a dead IRP. Completion comes last because IoCompleteRequest must
// not be called with a spin lock held.
VOID CancelPending(PDEVICE_OBJECT, PIRP irp) {
    KeAcquireSpinLockAtDpcLevel(&State().queueLock);
    auto& queue = State().pending;
    queue.erase(
        std::remove_if(queue.begin(), queue.end(), [&](const PendingEntry& e) { return e.irp == irp; }),
        queue.end());
    KeReleaseSpinLockFromDpcLevel(&State().queueLock);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Pend(PIRP irp, bool cancelable) {
    // Must come before the request is queued: from then on another thread may complete it and the
    // IRP can no longer be touched here.
    IoMarkIrpPending(irp);
    // Under the cancel spin lock a cancel either came before (Cancel is set)
    // or finds the routine.
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    if (cancelable && irp->Cancel) {
        IoReleaseCancelSpinLock(cancelIrql);
        Complete(irp, STATUS_CANCELLED, 0);
        // The IRP has been marked pending, so the dispatch routine must return STATUS_PENDING even
        // though the request is already complete.
        return STATUS_PENDING;
    }
    KeAcquireSpinLockAtDpcLevel(&State().queueLock);
    // Entry and cancel routine are set under the same hold of queueLock. Otherwise TakePending
    // could find a cancelable entry without a routine and wrongly skip it as being cancelled.
    State().pending.push_back({irp, cancelable});
    if (cancelable)
        IoSetCancelRoutine(irp, CancelPending);
    KeReleaseSpinLockFromDpcLevel(&State().queueLock);
    IoReleaseCancelSpinLock(cancelIrql);
    return STATUS_PENDING;
}

// Takes a queued request off the queue unless its cancel routine already
// owns it; `match` picks which.
template <typename Match> PIRP TakePending(Match match) {
    KIRQL irql;
    KeAcquireSpinLock(&State().queueLock, &irql);
    PIRP taken = nullptr;
    auto& queue = State().pending;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        // The predicate runs with queueLock held, so it must not take that lock or complete
        // requests.
        if (!match(it->irp))
            continue;
        // The exchange is atomic and returns the old routine. Null means a cancel has already
        // claimed it, and CancelPending will remove the entry and complete the request. Otherwise
        // the request now belongs to this caller and can no longer be cancelled through the
        // routine.
        if (it->cancelable && !IoSetCancelRoutine(it->irp, nullptr))
            continue; // being cancelled
        taken = it->irp;
        queue.erase(it);
        break;
    }
    KeReleaseSpinLock(&State().queueLock, irql);
    return taken;
}

NTSTATUS Echo(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    if (out)
        std::memset(buffer, kFillByte, out);
    const LONG_PTR information = State().echoInformation;
    // A negative echoInformation reports the full output length; any other value is reported as it
    // is. With an output of 8 bytes, -1 gives 8 and 3 gives 3.
    return Complete(irp, STATUS_SUCCESS, information < 0 ? out : static_cast<ULONG_PTR>(information));
}

NTSTATUS FillOutDirect(PIRP irp) {
    if (!irp->MdlAddress)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    State().lastMdlAddress = MmGetMdlVirtualAddress(irp->MdlAddress);
    State().lastMdlByteCount = MmGetMdlByteCount(irp->MdlAddress);
    // Passing the IRP with the secondary flag set appends the new MDL to the IRP's chain, so the
    // pointer is needed here just for the failure check.
    if (State().chainSecondMdl && !IoAllocateMdl(State().lastMdlAddress, State().lastMdlByteCount, TRUE, FALSE, irp))
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    auto* system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (!system)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    std::memset(system, kFillByte, MmGetMdlByteCount(irp->MdlAddress));
    return Complete(irp, STATUS_SUCCESS, MmGetMdlByteCount(irp->MdlAddress));
}

NTSTATUS ReadInDirect(PIRP irp) {
    if (!irp->MdlAddress)
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    auto* system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    if (!system)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    ULONG sum = 0;
    for (ULONG i = 0; i < MmGetMdlByteCount(irp->MdlAddress); ++i)
        sum += system[i];
    State().lastInDirectSum = sum;
    return Complete(irp, STATUS_SUCCESS, 0);
}

// The caller's own buffers: probed, then copied input to output.
NTSTATUS NeitherCopy(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PVOID output = irp->UserBuffer;
    try {
        // Probing applies to user-mode requests alone, as a kernel caller may pass kernel
        // addresses that a probe would refuse.
        if (irp->RequestorMode == UserMode) {
            ProbeForRead(input, in, 1);
            ProbeForWrite(output, out, 1);
        }
        // The shorter length limits the copy: 16 bytes in and 4 out copy and report 4.
        const ULONG bytes = std::min(in, out);
        std::memcpy(output, input, bytes);
        return Complete(irp, STATUS_SUCCESS, bytes);
    } catch (const NtStatusException& exception) {
        return Complete(irp, exception.Status, 0);
    }
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("ioctl", stack->FileObject);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_ECHO:
    case IOCTL_TEST_NEEDS_WRITE:
        return Echo(irp, stack);
    case IOCTL_TEST_FILL_OUT_DIRECT:
        return FillOutDirect(irp);
    case IOCTL_TEST_READ_IN_DIRECT:
        return ReadInDirect(irp);
    case IOCTL_TEST_NEITHER_COPY:
        return NeitherCopy(irp, stack);
    case IOCTL_TEST_PEND:
        return Pend(irp, true);
    case IOCTL_TEST_PEND_UNCANCELABLE:
        return Pend(irp, false);
    case IOCTL_TEST_FAIL:
        return Complete(irp, STATUS_INVALID_PARAMETER, 0);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Log("create " + Narrow(stack->FileObject->FileName), stack->FileObject);
    return Complete(irp, STATUS_SUCCESS, FILE_OPENED);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    Log("cleanup", file);
    // Requests of this open that can be cancelled end with it.
    while (PIRP pending = TakePending([&](PIRP queued) {
               // Requests without a cancel routine are passed over, which leaves uncancelable ones
               // pending after the handle is closed. Each match is completed after TakePending has
               // released queueLock.
               return IoGetCurrentIrpStackLocation(queued)->FileObject == file &&
                      queued->CancelRoutine != nullptr;
           }))
        Complete(pending, STATUS_CANCELLED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    Log("close", IoGetCurrentIrpStackLocation(irp)->FileObject);
    return Complete(irp, STATUS_SUCCESS, 0);
}

VOID Unload(PDRIVER_OBJECT driver) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    IoDeleteSymbolicLink(&link);
    if (State().leaveDeviceAtUnload)
        return;
    // IoDeleteDevice unlinks the device from the driver's list, so the head is read anew each time
    // until the list is empty.
    while (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
}

} // namespace

TestDriverState& State() {
    return *g_state;
}

// References obtained from State() dangle after this, and queued requests are dropped without
// being completed, so nothing may still be using the old state.
void ResetState() {
    delete g_state;
    g_state = new TestDriverState;
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING) {
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = Unload;

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, kDeviceName);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, 64, &name, kDeviceType, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // A driver whose entry routine fails does not get its unload routine called, so the device
        // must be deleted here.
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_DIRECT_IO;
    // Opens are refused while this flag is set, so it is cleared after the link and the I/O flags
    // are in place.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    State().driver = DriverObject;
    State().device = device;
    return STATUS_SUCCESS;
}

std::vector<std::string> LoggedCalls() {
    std::lock_guard guard(State().logLock);
    std::vector<std::string> calls;
    for (const CallRecord& record : State().log)
        calls.push_back(record.what);
    return calls;
}

size_t PendingCount() {
    KIRQL irql;
    KeAcquireSpinLock(&State().queueLock, &irql);
    const size_t count = State().pending.size();
    KeReleaseSpinLock(&State().queueLock, irql);
    return count;
}

// Pend appends, so the first entry that is not being cancelled is the oldest. Null means there was
// none. The returned IRP is already completed, so callers may compare the pointer but not follow
// it.
PIRP CompleteOldestPending(NTSTATUS status, ULONG_PTR information) {
    PIRP irp = TakePending([](PIRP) { return true; });
    if (!irp)
        return nullptr;
    // Read before completion, after which the stack location is no longer valid. The whole output
    // buffer is filled, while information decides how much of it the caller gets.
    const ULONG out = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    if (out)
        std::memset(irp->AssociatedIrp.SystemBuffer, kFillByte, out);
    Complete(irp, status, information);
    return irp;
}

} // namespace iotest
