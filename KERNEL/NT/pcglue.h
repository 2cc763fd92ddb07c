// The driver's calls into the port class driver, kept in one place.
#pragma once

#include <ntddk.h>

// Registers the driver with the port class driver (which installs its own
// dispatch and unload routines in the driver object) with AddDevice.
NTSTATUS InitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Creates the card's adapter device on top of the physical device object,
// whose start request reaches StartCard.
NTSTATUS AddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject, ULONG MaxObjects,
                          ULONG DeviceExtensionSize);
// Hands a request on a port-class adapter device to the port class driver.
NTSTATUS ForwardToPortClass(PDEVICE_OBJECT Device, PIRP Irp);
// TRUE when the port class driver can make a WavePci port that has port events.
BOOLEAN ProbePortClass();
