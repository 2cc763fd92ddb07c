// Power requests of an adapter device: the states it is set to are recorded
// and reported to the power manager, and every request goes on down the
// stack. (An adapter's own power management object comes with its
// subdevices.)
#include "portcls_internal.h"

namespace portcls {

NTSTATUS DispatchPower(AdapterContext& adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        if (stack->Parameters.Power.Type == DevicePowerState) {
            adapter.DevicePowerState = stack->Parameters.Power.State.DeviceState;
            PoSetPowerState(adapter.FunctionalDeviceObject, DevicePowerState, stack->Parameters.Power.State);
        } else {
            adapter.SystemPowerState = stack->Parameters.Power.State.SystemState;
        }
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter.NextDeviceInStack, irp);
}

} // namespace portcls
