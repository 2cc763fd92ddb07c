// The power manager's request routines: passing power requests down a
// stack, and new power requests a driver asks for its own stack.
#include <nt/ke.h>
#include <nt/pnp.h>
#include <nt/pool.h>
#include <ntemu/pnp.h>

#ifndef PNP_DETECTED_FATAL_ERROR
#define PNP_DETECTED_FATAL_ERROR 0x000000CAUL
#endif

namespace {

constexpr ULONG kPowerRequestTag = HCX_TAG('P', 'o', 'R', 'q');

struct PowerRequest {
    PDEVICE_OBJECT Pdo;
    UCHAR MinorFunction;
    POWER_STATE State;
    PREQUEST_POWER_COMPLETE Completion;
    PVOID Context;
};

// Runs when the IRP comes back up the stack. The requester's callback goes first, because it is
// handed the IRP's own status block and the device object that the next steps give up. The IRP is
// freed here, so STATUS_MORE_PROCESSING_REQUIRED keeps the I/O manager from touching it again.
NTSTATUS PowerRequestDone(PDEVICE_OBJECT, PIRP Irp, PVOID Context) {
    auto* request = static_cast<PowerRequest*>(Context);
    if (request->Completion)
        request->Completion(request->Pdo, request->MinorFunction, request->State, request->Context,
                            &Irp->IoStatus);
    ObDereferenceObject(request->Pdo);
    ExFreePoolWithTag(request, kPowerRequestTag);
    IoFreeIrp(Irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IoCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp) {
    UNREFERENCED_PARAMETER(Irp);
}

NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp) {
    if (Irp)
        *Irp = nullptr;
    if (!ntemu::DeviceNodeOf(DeviceObject))
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR, 0x2, reinterpret_cast<ULONG_PTR>(DeviceObject), 0, 0);
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER)
        return STATUS_INVALID_PARAMETER_2;

    auto* request = static_cast<PowerRequest*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PowerRequest), kPowerRequestTag));
    if (!request)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The request enters at the top of the stack even when the caller passes a lower device. The
    // reference keeps that top device alive until IoCallDriver has returned.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        ExFreePoolWithTag(request, kPowerRequestTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Taken only once both allocations have succeeded, so the failure paths above have no
    // reference to undo; PowerRequestDone drops it.
    ObReferenceObject(DeviceObject);
    *request = {DeviceObject, MinorFunction, PowerState, CompletionFunction, Context};
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = MinorFunction;
    next->Parameters.Power.Type = DevicePowerState;
    next->Parameters.Power.State = PowerState;
    next->Parameters.Power.ShutdownType = PowerActionNone;
    // The three TRUE flags cover success, error and cancellation; without one of them, that
    // outcome would leak the request, the IRP and the reference.
    IoSetCompletionRoutine(irp, PowerRequestDone, request, TRUE, TRUE, TRUE);
    // Stored before the call, since the IRP may complete and be freed inside IoCallDriver.
    if (Irp)
        *Irp = irp;
    IoCallDriver(top, irp);
    ObDereferenceObject(top);
    // Returned whatever the drivers answered: the outcome reaches the requester through the
    // callback.
    return STATUS_PENDING;
}
