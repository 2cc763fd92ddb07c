// What port class's sources share: its part of an adapter device's
// extension, the table of adapter devices, and the pool tag of its objects.
#pragma once

#include <portcls.h>

namespace portcls {

// 'PcCr'
constexpr ULONG kPoolTag = HCX_TAG('P', 'c', 'C', 'r');

// Port class's record of an adapter device, at the start of its extension.
struct AdapterContext {
    PDEVICE_OBJECT FunctionalDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    PDEVICE_OBJECT NextDeviceInStack; // where requests go down
    PCPFNSTARTDEVICE StartDevice;
    ULONG MaxObjects;
    ULONG ExtensionSize;
    BOOLEAN Started;
    DEVICE_POWER_STATE DevicePowerState;
    SYSTEM_POWER_STATE SystemPowerState;
};
static_assert(sizeof(AdapterContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Adapter devices made by PcAddAdapterDevice, until their removal. Lookup
// is by device, so that a request for any other device of the driver is
// refused rather than read as an adapter's.
void RegisterAdapter(PDEVICE_OBJECT device);
void UnregisterAdapter(PDEVICE_OBJECT device);
AdapterContext* AdapterOf(PDEVICE_OBJECT device);

// Per major function.
NTSTATUS DispatchPnp(AdapterContext& adapter, PIRP irp);
NTSTATUS DispatchPower(AdapterContext& adapter, PIRP irp);

// Hands the request to the next device of the adapter's stack as it stands.
NTSTATUS PassDown(AdapterContext& adapter, PIRP irp);

} // namespace portcls
