// A test driver with one device that answers opens and closes at once and
// holds every device-control request pending, for a test to complete later.
#pragma once

#include "kservices.h"

#include <ntemu/io.h>

#include <string>

namespace holding {

// The request the device holds last, and the device itself.
inline PIRP heldIrp = nullptr;
inline PDEVICE_OBJECT holdingDevice = nullptr;
// Set as the cancel routine of each held request, when there is one.
inline PDRIVER_CANCEL heldCancelRoutine = nullptr;

inline NTSTATUS HoldRequest(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    if (heldCancelRoutine)
        IoSetCancelRoutine(irp, heldCancelRoutine);
    heldIrp = irp;
    return STATUS_PENDING;
}

inline NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

inline NTSTATUS HoldingDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_CREATE] = CompleteAtOnce;
    driver->MajorFunction[IRP_MJ_CLOSE] = CompleteAtOnce;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = HoldRequest;
    driver->DriverUnload = [](PDRIVER_OBJECT) { IoDeleteDevice(holdingDevice); };
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &holdingDevice);
    if (NT_SUCCESS(status))
        holdingDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// Loads the driver as the service `name`; cancelRoutine (or none) goes on
// every request it holds.
inline NTSTATUS LoadHoldingDriver(const std::u16string& name, PDRIVER_CANCEL cancelRoutine,
                                  PDRIVER_OBJECT* driver) {
    heldIrp = nullptr;
    heldCancelRoutine = cancelRoutine;
    const std::u16string serviceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    return ntemu::IoLoadDriver(name.c_str(), serviceKey.c_str(), HoldingDriverEntry, driver);
}

} // namespace holding
