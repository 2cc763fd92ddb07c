// The wave-in and wave-out devices' handler. Streams are not served yet: a
// handle opens, closes and cleans up; every other request is refused.
#include "wavedev.h"
#include "waveioctl.h"

NTSTATUS WaveDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(Irp);
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
