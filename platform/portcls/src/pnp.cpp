// Plug-and-play requests of an adapter device: the start (the devices below
// first, then the adapter's start routine with the device's resources), the
// stop (the subdevices let go), the removal (subdevices and power object let
// go, passed down, then the adapter device detached and deleted), and every
// other request passed down the stack.
#include "portcls_internal.h"

namespace portcls {
namespace {

NTSTATUS CompleteStart(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS StartAdapter(AdapterContext& adapter, PIRP irp) {
    NTSTATUS status = PcForwardIrpSynchronous(adapter.FunctionalDeviceObject, irp);
    if (!NT_SUCCESS(status))
        return CompleteStart(irp, status);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PRESOURCELIST resources = nullptr;
    status = PcNewResourceList(&resources, nullptr, PagedPool,
                               stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                               stack->Parameters.StartDevice.AllocatedResources);
    if (!NT_SUCCESS(status))
        return CompleteStart(irp, status);
    status = adapter.StartDevice(adapter.FunctionalDeviceObject, irp, resources);
    resources->Release();
    adapter.Started = NT_SUCCESS(status);
    return CompleteStart(irp, status);
}

NTSTATUS RemoveAdapter(AdapterContext& adapter, PIRP irp) {
    adapter.Started = FALSE;
    ReleaseAdapterRecords(adapter);
    irp->IoStatus.Status = STATUS_SUCCESS;
    // The request goes on down, then the device leaves the stack for good.
    PDEVICE_OBJECT device = adapter.FunctionalDeviceObject;
    PDEVICE_OBJECT lower = adapter.NextDeviceInStack;
    NTSTATUS status = PassDown(adapter, irp);
    UnregisterAdapter(device);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

// Requests port class agrees to: it says so, and the devices below decide.
NTSTATUS AgreeAndPassDown(AdapterContext& adapter, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(adapter, irp);
}

} // namespace

NTSTATUS DispatchPnp(AdapterContext& adapter, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartAdapter(adapter, irp);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveAdapter(adapter, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The subdevices go with the start that registered them; a new
        // start registers them again.
        adapter.Started = FALSE;
        ReleaseSubdevices(adapter);
        return AgreeAndPassDown(adapter, irp);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return AgreeAndPassDown(adapter, irp);
    default:
        // Not port class's to answer: the status stays as the sender set it.
        return PassDown(adapter, irp);
    }
}

} // namespace portcls
