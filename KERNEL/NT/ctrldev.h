// Control devices of the driver: creation with a unique numbered name and a
// "\DosDevices\" link, deletion, and the common dispatch of every request.
#pragma once

#include "driverrec.h"

// The driver's part of a device extension of this driver.
inline ControlDeviceDescriptor* DescriptorOf(PDEVICE_OBJECT Device) {
    return reinterpret_cast<ControlDeviceDescriptor*>(static_cast<PUCHAR>(Device->DeviceExtension) +
                                                      PORT_CLASS_EXTENSION_BYTES);
}

inline bool IsWaveDeviceType(ULONG DeviceType) {
    return DeviceType == WAVE_IN_DEVICE_TYPE || DeviceType == WAVE_OUT_DEVICE_TYPE;
}

NTSTATUS ControlDeviceCreate(ControlDeviceDescriptor* Descriptor, PDEVICE_OBJECT* Device);
// Deletes the device's link, frees its link name and deletes the device.
VOID ControlDeviceDelete(PDEVICE_OBJECT Device);
NTSTATUS CreateCardDevice(CardRecord* Record, ControlDeviceDescriptor* Descriptor, PULONG Index);
VOID AttachDeviceChannel(CardRecord* Record, PVOID Object, PULONG Index);

DRIVER_DISPATCH DispatchCommon;
// The lock routine of the driver-wide and wave devices: 0 takes the device
// lock as for a request on every card, 1 releases it.
VOID DeviceLock(ULONG Operation);
NTSTATUS CardDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack);
