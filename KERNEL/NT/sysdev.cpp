// The driver-wide control device's request handler.
#include "frame.h"
#include "sysioctl.h"
#include "extioctl.h"
#include "sysreq.h"

namespace {

NTSTATUS GetVersion(PIRP irp, ULONG outputLength) {
    // The length must match exactly: a client that offers four bytes for the two-byte version is
    // refused just like one that offers none.
    if (outputLength != sizeof(USHORT))
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PUSHORT>(irp->AssociatedIrp.SystemBuffer) = SYS_INTERFACE_VERSION;
    irp->IoStatus.Information = sizeof(USHORT);
    return STATUS_SUCCESS;
}

NTSTATUS GetCardStates(PIRP irp, ULONG outputLength) {
    if (outputLength != sizeof(CardStatusBlock))
        return STATUS_BUFFER_TOO_SMALL;
    auto* block = static_cast<CardStatusBlock*>(irp->AssociatedIrp.SystemBuffer);
    for (ULONG card = 0; card < MAX_CARDS; ++card)
        block->CardState[card] = TheDriverRecord->CardState[card];
    irp->IoStatus.Information = sizeof(CardStatusBlock);
    return STATUS_SUCCESS;
}

NTSTATUS ExtensionRequest(PIRP irp, PIO_STACK_LOCATION stack, ULONG code, ULONG inputLength,
                          ULONG outputLength) {
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    // Handlers that keep something for the client (meter images) note whose it is.
    ExtIoctlRequester = stack->FileObject;
    // One system buffer is both input and output, so a handler has to take what it needs from the
    // request before it writes its reply. The handler also sets the reply's byte count, through
    // the pointer to Information.
    const LONG result =
        DispatchExtIoctl(code, buffer, inputLength, buffer, outputLength, &irp->IoStatus.Information);
    // The requester is a shared variable that is valid only during the dispatch; clearing it keeps
    // a later call from being credited to this file object.
    ExtIoctlRequester = nullptr;
    // Every nonzero result becomes the same status. The byte count is reset because the handler
    // may already have set it before it failed.
    if (result != 0) {
        irp->IoStatus.Information = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DeviceControl(PIRP irp, PIO_STACK_LOCATION stack) {
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // Both ends of the range belong to the extension codes, which therefore never reach the switch
    // below.
    if (code >= EXT_IOCTL_FIRST && code <= EXT_IOCTL_LAST)
        return ExtensionRequest(irp, stack, code, inputLength, outputLength);
    switch (code) {
    case IOCTL_SYS_GET_VERSION:
        return GetVersion(irp, outputLength);
    case IOCTL_SYS_GET_CARD_STATES:
        return GetCardStates(irp, outputLength);
    default:
        return SysDeviceRequest(irp, stack);
    }
}

} // namespace

// The status is only returned; completing the IRP is left to the caller.
NTSTATUS SysDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Descriptor);
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
        return STATUS_SUCCESS;
    case IRP_MJ_CLOSE:
        SysDeviceClose(Stack);
        return STATUS_SUCCESS;
    // The I/O manager sends cleanup when the last handle closes and close once the last reference
    // is gone, so user memory is released before the notification registrations end.
    case IRP_MJ_CLEANUP:
        SysDeviceCleanup(Stack);
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
        return DeviceControl(Irp, Stack);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
