// Power requests of an adapter device: a device state is asked of the
// adapter's power management object (which may refuse it), a new one is
// told to it and to the subdevices' miniports (after the devices below for
// D0, before them for the lower states), recorded and reported to the power
// manager; every request goes on down the stack.
#include "portcls_internal.h"

namespace portcls {

namespace {

NTSTATUS FinishPower(PIRP irp, NTSTATUS status) {
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The adapter's power object and its subdevices told of the new device state.
void TellOfDeviceState(AdapterContext& adapter, POWER_STATE state) {
    if (PADAPTERPOWERMANAGEMENT power = AdapterPowerManagement(adapter)) {
        power->PowerChangeState(state);
        power->Release();
    }
    NotifySubdevicesOfPower(adapter, state);
}

} // namespace

NTSTATUS DispatchPower(AdapterContext& adapter, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool deviceState = stack->Parameters.Power.Type == DevicePowerState;
    if (stack->MinorFunction == IRP_MN_QUERY_POWER && deviceState) {
        // The adapter may refuse a state it cannot take; the request then
        // goes no further.
        if (PADAPTERPOWERMANAGEMENT power = AdapterPowerManagement(adapter)) {
            const NTSTATUS status = power->QueryPowerChangeState(stack->Parameters.Power.State);
            power->Release();
            if (!NT_SUCCESS(status))
                return FinishPower(irp, status);
        }
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER && deviceState) {
        const POWER_STATE state = stack->Parameters.Power.State;
        const bool changed = state.DeviceState != adapter.DevicePowerState;
        if (changed && state.DeviceState == PowerDeviceD0) {
            // Powering up: the devices below first, then the adapter.
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PcForwardIrpSynchronous(adapter.FunctionalDeviceObject, irp);
            if (!NT_SUCCESS(status))
                return FinishPower(irp, status);
            adapter.DevicePowerState = state.DeviceState;
            PoSetPowerState(adapter.FunctionalDeviceObject, DevicePowerState, state);
            TellOfDeviceState(adapter, state);
            return FinishPower(irp, STATUS_SUCCESS);
        }
        // Powering down: the adapter first, then the devices below.
        if (changed)
            TellOfDeviceState(adapter, state);
        adapter.DevicePowerState = state.DeviceState;
        PoSetPowerState(adapter.FunctionalDeviceObject, DevicePowerState, state);
    } else if (stack->MinorFunction == IRP_MN_SET_POWER) {
        adapter.SystemPowerState = stack->Parameters.Power.State.SystemState;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        irp->IoStatus.Status = STATUS_SUCCESS;
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter.NextDeviceInStack, irp);
}

} // namespace portcls
