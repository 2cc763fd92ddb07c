// Port class's dispatch of a request by major function, and the request
// helpers it offers drivers: completing, and forwarding down the adapter's
// stack and waiting.
#include "portcls_internal.h"

namespace portcls {
namespace {

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// An adapter without subdevices has no filter to open: nothing answers to
// the name. Requests on the adapter device itself have nothing to do.
NTSTATUS DispatchCreate(PIRP irp) {
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

// Power requests must always let the power manager send the next one.
NTSTATUS RefuseRequest(PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS SignalForwardDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS PassDown(AdapterContext& adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter.NextDeviceInStack, irp);
}

} // namespace portcls

using namespace portcls;

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterContext* adapter = AdapterOf(DeviceObject);
    if (!adapter)
        return RefuseRequest(Irp);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(*adapter, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(*adapter, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(*adapter, Irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(Irp);
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterContext* adapter = AdapterOf(DeviceObject);
    if (!adapter)
        return STATUS_INVALID_DEVICE_REQUEST;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwardDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->NextDeviceInStack, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}
