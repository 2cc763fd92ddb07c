// Completion of a request that a cancel routine may own.
#include "kservices.h"

ULONG CompleteIrp(PIRP Irp, NTSTATUS Status) {
    if (!Irp)
        return 0;
    // Once the cancel routine is gone while the request is cancelled, the
    // cancel routine has taken the request and completes it itself.
    if (!IoSetCancelRoutine(Irp, nullptr) && Irp->Cancel)
        return 1;
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return 1;
}
