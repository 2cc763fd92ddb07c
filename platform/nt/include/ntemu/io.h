// Control of the emulated kernel's I/O manager by the machine and by tests:
// loading and unloading a driver, failure injection, observation.
#pragma once

#include <nt/io.h>

#include <string>
#include <vector>

namespace ntemu {

// Creates the driver object "\Driver\<ServiceName>" (every major function
// answering STATUS_INVALID_DEVICE_REQUEST until the driver sets its own) and
// calls Entry (DriverObject, RegistryPath) in the calling thread, which must
// be a system thread at PASSIVE_LEVEL. On success *DriverObject holds the
// loader's reference. When Entry fails, Entry's status is returned and the
// loader's reference dropped (devices Entry left behind keep the object).
NTSTATUS IoLoadDriver(PCWSTR ServiceName, PCWSTR RegistryPath, PDRIVER_INITIALIZE Entry,
                      PDRIVER_OBJECT* DriverObject);

// Calls the driver's DriverUnload and then checks that none of its device
// objects remains. STATUS_SUCCESS when none does: the driver object is
// released. Otherwise STATUS_UNSUCCESSFUL, the names of the devices left
// ("\Device\hcx824Sys000", or "(unnamed)") in *LeftoverDevices, and the
// driver object stays (the driver is not unloaded). A driver without an
// unload routine cannot be unloaded: STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS IoUnloadDriver(PDRIVER_OBJECT DriverObject, std::vector<std::u16string>* LeftoverDevices = nullptr);

// Names of the driver's devices, newest first ("(unnamed)" for a device without a name).
std::vector<std::u16string> IoDeviceNames(PDRIVER_OBJECT DriverObject);

// Makes the next Count mappings of a locked buffer into system space
// (MmGetSystemAddressForMdlSafe, MmMapLockedPagesSpecifyCache) fail; 0 disarms.
VOID IoFailSystemAddressMappings(ULONG Count);

// Requests issued through the system-call boundary that have not completed yet.
ULONG IoOutstandingUserRequests();

} // namespace ntemu
