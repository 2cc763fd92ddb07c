// Control devices: numbered device names and their "\DosDevices\" links, the
// descriptor in each device extension, and the common dispatch routine that
// hands a request to its device's handler under the device's lock.
#include "ctrldev.h"
#include "kregistry.h"
#include "pcglue.h"

#include <string>

namespace {

const ULONG MaxDeviceInstances = 1000;
const WCHAR DevicePrefix[] = u"\\Device\\";
const WCHAR DosDevicesPrefix[] = u"\\DosDevices\\";
// File name of the driver's private open of a port-class adapter device.
const WCHAR PrivateAdapterFileName[] = u"\\{4E805241-6B4D-4bfe-81A2-788FA0A364E9}";

PCWSTR NameAfterDevicePrefix(PCWSTR prefix) {
    const SIZE_T length = std::char_traits<WCHAR>::length(DevicePrefix);
    if (std::char_traits<WCHAR>::length(prefix) >= length &&
        std::char_traits<WCHAR>::compare(prefix, DevicePrefix, length) == 0)
        return prefix + length;
    return prefix;
}

bool IsNameTaken(NTSTATUS status) {
    return status == STATUS_OBJECT_NAME_COLLISION || status == STATUS_OBJECT_NAME_EXISTS;
}

// Creates the device under the first free name prefix + 000 ... 999; the name
// stays allocated for the caller.
NTSTATUS CreateNumberedDevice(const ControlDeviceDescriptor* descriptor, PDEVICE_OBJECT* device,
                              PUNICODE_STRING deviceName, PULONG instance) {
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    for (ULONG n = 0; n < MaxDeviceInstances; ++n) {
        status = BuildNumberedName(descriptor->NamePrefix, u"", n, deviceName);
        if (!NT_SUCCESS(status))
            return status;
        status = IoCreateDevice(TheDriverRecord->DriverObject, DRIVER_DEVICE_EXTENSION_BYTES, deviceName,
                                descriptor->DeviceType, 0, FALSE, device);
        if (NT_SUCCESS(status)) {
            *instance = n;
            return status;
        }
        FreeUnicodeString(deviceName);
        // Only a taken name is worth another number; any other failure is final.
        if (!IsNameTaken(status))
            return status;
    }
    return status;
}

bool IsControlDevice(const ControlDeviceDescriptor* descriptor) {
    return descriptor->InUse && descriptor->DeviceType >= SYS_DEVICE_TYPE &&
           descriptor->DeviceType <= LAST_CONTROL_DEVICE_TYPE;
}

NTSTATUS CompleteWithoutBoost(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

bool IsPrivateAdapterOpen(PIO_STACK_LOCATION stack) {
    if (stack->MajorFunction != IRP_MJ_CREATE || !stack->FileObject)
        return false;
    UNICODE_STRING privateName;
    RtlInitUnicodeString(&privateName, PrivateAdapterFileName);
    return RtlEqualUnicodeString(&stack->FileObject->FileName, &privateName, TRUE);
}

bool IsMarkedPrivateOpen(PIO_STACK_LOCATION stack) {
    PFILE_OBJECT file = stack->FileObject;
    return file && TheDriverRecord && file->FsContext == nullptr && file->FsContext2 == TheDriverRecord;
}

// A port-class adapter device: the driver's private open is answered here,
// everything else belongs to the port class driver.
NTSTATUS DispatchAdapterDevice(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsPrivateAdapterOpen(stack)) {
        stack->FileObject->FsContext = nullptr;
        stack->FileObject->FsContext2 = TheDriverRecord;
        return CompleteWithoutBoost(irp, STATUS_SUCCESS);
    }
    if (stack->MajorFunction != IRP_MJ_CREATE && IsMarkedPrivateOpen(stack))
        return CompleteWithoutBoost(irp, STATUS_SUCCESS);
    return ForwardToPortClass(device, irp);
}

} // namespace

NTSTATUS ControlDeviceCreate(ControlDeviceDescriptor* Descriptor, PDEVICE_OBJECT* Device) {
    *Device = nullptr;
    if (!TheDriverRecord || !Descriptor->NamePrefix)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device;
    UNICODE_STRING deviceName;
    ULONG instance;
    NTSTATUS status = CreateNumberedDevice(Descriptor, &device, &deviceName, &instance);
    if (!NT_SUCCESS(status))
        return status;

    device->Flags |= DO_DIRECT_IO;
    device->AlignmentRequirement = 0;
    if (Descriptor->DpcRoutine)
        KeInitializeDpc(&device->Dpc, Descriptor->DpcRoutine, device);

    ControlDeviceDescriptor* own = DescriptorOf(device);
    RtlZeroMemory(own, sizeof(*own));
    *own = *Descriptor;
    own->InUse = 1;
    own->Instance = instance;
    own->LinkName = UNICODE_STRING{};

    status = BuildNumberedName(DosDevicesPrefix, NameAfterDevicePrefix(Descriptor->NamePrefix), instance,
                               &own->LinkName);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&own->LinkName, &deviceName);
    FreeUnicodeString(&deviceName);
    if (!NT_SUCCESS(status)) {
        FreeUnicodeString(&own->LinkName);
        IoDeleteDevice(device);
        return status;
    }
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *Device = device;
    return STATUS_SUCCESS;
}

VOID ControlDeviceDelete(PDEVICE_OBJECT Device) {
    if (!Device)
        return;
    ControlDeviceDescriptor* descriptor = DescriptorOf(Device);
    if (descriptor->LinkName.Buffer) {
        IoDeleteSymbolicLink(&descriptor->LinkName);
        FreeUnicodeString(&descriptor->LinkName);
    }
    IoDeleteDevice(Device);
}

NTSTATUS CreateCardDevice(CardRecord* Record, ControlDeviceDescriptor* Descriptor, PULONG Index) {
    if (*Index >= MAX_CARD_DEVICES - 1)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device;
    NTSTATUS status = ControlDeviceCreate(Descriptor, &device);
    if (!NT_SUCCESS(status))
        return status;
    Record->Devices[(*Index)++] = device;
    DescriptorOf(device)->CardRecord = Record;
    return STATUS_SUCCESS;
}

VOID AttachDeviceChannel(CardRecord* Record, PVOID Object, PULONG Index) {
    if (*Index >= MAX_CARD_DEVICES || !Record->Devices[*Index])
        return;
    DescriptorOf(Record->Devices[(*Index)++])->Context = Object;
}

NTSTATUS DispatchCommon(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A handle that outlived the driver's set-up reaches nothing.
    if (!TheDriverRecord)
        return CompleteWithoutBoost(Irp, STATUS_DELETE_PENDING);
    ControlDeviceDescriptor* descriptor = DescriptorOf(DeviceObject);
    if (!IsControlDevice(descriptor))
        return DispatchAdapterDevice(DeviceObject, Irp);

    PDEVICE_LOCK_ROUTINE lock = descriptor->LockRoutine;
    // A wave device's request acts on its own card only: it waits for a
    // reservation of that card alone (another card's request that waits
    // aside the lock does not hold it up).
    if (lock == DeviceLock && IsWaveDeviceType(descriptor->DeviceType) && descriptor->CardRecord)
        AcquireDeviceLock(descriptor->CardRecord);
    else if (lock)
        lock(DEVICE_LOCK_TAKE);
    Irp->IoStatus.Information = 0;
    NTSTATUS status = descriptor->IrpHandler
                          ? descriptor->IrpHandler(descriptor, Irp, IoGetCurrentIrpStackLocation(Irp))
                          : STATUS_INVALID_DEVICE_REQUEST;
    // A pending request was queued by its handler, which completes it later.
    if (status != STATUS_PENDING) {
        Irp->IoStatus.Status = status;
        IoCompleteRequest(Irp, IO_SOUND_INCREMENT);
    }
    if (lock)
        lock(DEVICE_LOCK_RELEASE);
    return status;
}

VOID DeviceLock(ULONG Operation) {
    if (!TheDriverRecord)
        return;
    // Taken as for a request on every card: it waits while any card is reserved.
    if (Operation == DEVICE_LOCK_TAKE)
        AcquireDeviceLock(nullptr);
    else if (Operation == DEVICE_LOCK_RELEASE)
        ReleaseDeviceLock();
}

NTSTATUS CardDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack) {
    UNREFERENCED_PARAMETER(Descriptor);
    UNREFERENCED_PARAMETER(Irp);
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}
