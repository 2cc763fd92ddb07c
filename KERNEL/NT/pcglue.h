// The driver's calls into the port class driver, kept in one place.
#pragma once

#include <ntddk.h>

// Registers the driver with the port class driver (which installs its own
// dispatch and unload routines in the driver object).
NTSTATUS InitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// Hands a request on a port-class adapter device to the port class driver.
NTSTATUS ForwardToPortClass(PDEVICE_OBJECT Device, PIRP Irp);
