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
// objects remains. STATUS_SUCCESS when none does: the loader's reference to
// the driver object goes. Otherwise STATUS_UNSUCCESSFUL, the names of the
// devices left ("\Device\hcx824Sys000", or "(unnamed)") in *LeftoverDevices,
// and the driver object stays (the driver is not unloaded). A driver without
// an unload routine cannot be unloaded: STATUS_INVALID_DEVICE_REQUEST; one
// whose unload was asked for already (and did not find devices left):
// STATUS_INVALID_DEVICE_STATE.
//
// While files are open on any of its devices (deleted ones included) the
// unload waits: STATUS_PENDING. The driver then opens nothing more, and
// requests on its files other than their cleanup and close fail with
// STATUS_DEVICE_DOES_NOT_EXIST; when the last file is closed, a worker of
// the system process runs the unload as above (IoWaitForDriverUnload).
NTSTATUS IoUnloadDriver(PDRIVER_OBJECT DriverObject, std::vector<std::u16string>* LeftoverDevices = nullptr);
// Takes back an unload that still waits for files: TRUE, and the driver
// serves as before. FALSE when it does not wait (any more).
BOOLEAN IoCancelDriverUnload(PDRIVER_OBJECT DriverObject);
BOOLEAN IoDriverUnloadWaitsForFiles(PDRIVER_OBJECT DriverObject);
// Waits until an unload that was asked for has run; returns what
// IoUnloadDriver would have. The caller holds a reference to the object.
NTSTATUS IoWaitForDriverUnload(PDRIVER_OBJECT DriverObject,
                               std::vector<std::u16string>* LeftoverDevices = nullptr);
// IoUnloadDriver for a caller whose files are all closed: a request that
// completed a moment ago may still hold its file until its completion has
// run, so an unload that waits for files is waited for, up to TimeoutMs of
// emulated time. When files are still open then, the unload is taken back
// (IoCancelDriverUnload) and the answer is STATUS_PENDING: the driver serves
// as before. The driver object is referenced across the wait, so the unload
// may end at any moment of it.
NTSTATUS IoUnloadDriverWhenFilesClose(PDRIVER_OBJECT DriverObject,
                                      std::vector<std::u16string>* LeftoverDevices = nullptr,
                                      ULONG TimeoutMs = 5000);
// Waits until the last references to files that completions at raised IRQL
// handed to workers have been dropped, so their IRP_MJ_CLOSE has reached
// the drivers (a plug-and-play removal waits so before it takes a stack down).
VOID IoWaitForDeferredCloses();
// The driver's image (the loaded library): ReleaseImage(Image) is called
// when the driver object goes, which is after its unload and after the last
// reference to any of its device objects and their files, so no code of the
// image can be called any more.
VOID IoSetDriverImage(PDRIVER_OBJECT DriverObject, void (*ReleaseImage)(PVOID Image), PVOID Image);

// Names of the driver's devices, newest first ("(unnamed)" for a device without a name).
std::vector<std::u16string> IoDeviceNames(PDRIVER_OBJECT DriverObject);

// Makes the next Count mappings of a locked buffer into system space
// (MmGetSystemAddressForMdlSafe, MmMapLockedPagesSpecifyCache) fail; 0 disarms.
VOID IoFailSystemAddressMappings(ULONG Count);

// Requests issued through the system-call boundary that have not completed yet.
ULONG IoOutstandingUserRequests();

} // namespace ntemu
