// Entry points and routines of the driver frame that other frame units call.
#pragma once

#include "driverrec.h"

extern "C" DRIVER_INITIALIZE DriverEntry;
NTSTATUS DriverSetup(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
DRIVER_UNLOAD DriverUnload;
VOID DriverCleanup();

NTSTATUS CreateSysDevice();
NTSTATUS CreateAsioDevice();

// Driver-wide control device.
NTSTATUS SysDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack);

// ASIO device: its own lock and its request handler.
ULONG InitAsioLock();
VOID AcquireAsioLock();
VOID ReleaseAsioLock();
NTSTATUS AsioDispatch(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack);

// Polling timer of the driver record.
KDEFERRED_ROUTINE PollTimerDpc;
// Cancels the polling timer and waits until no DPC of the driver runs any more.
VOID StopDriverTimers(DriverRecord* Record);

// Card records.
VOID FreeCardRecord(CardRecord* Record);
