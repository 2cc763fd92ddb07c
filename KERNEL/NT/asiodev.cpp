// The ASIO device: its own lock, taken around every request, and its handler.
// The ASIO instances are not served yet, so every request is refused.
#include "frame.h"

namespace {

KMUTEX AsioLock;

} // namespace

ULONG InitAsioLock() {
    KeInitializeMutex(&AsioLock, 0);
    return 1;
}

VOID AcquireAsioLock() {
    KeWaitForSingleObject(&AsioLock, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseAsioLock() {
    KeReleaseMutex(&AsioLock, FALSE);
}

NTSTATUS AsioDispatch(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Stack);
    KeWaitForSingleObject(&AsioLock, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    KeReleaseMutex(&AsioLock, FALSE);
    return status;
}
