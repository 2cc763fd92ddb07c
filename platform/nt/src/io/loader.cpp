// Loading and unloading drivers for the machine: the driver object, the call
// of its entry point, and the check at unload that no device is left.
#include "io_internal.h"

#include <ntemu/io.h>

#include <new>

namespace {

NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
    ULONG needed = 0;
    ObQueryNameString(device, nullptr, 0, &needed);
    std::vector<UCHAR> buffer(needed + sizeof(OBJECT_NAME_INFORMATION));
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    if (!NT_SUCCESS(ObQueryNameString(device, info, static_cast<ULONG>(buffer.size()), &needed)) ||
        info->Name.Length == 0)
        return u"(unnamed)";
    return std::u16string(info->Name.Buffer, info->Name.Length / sizeof(WCHAR));
}

} // namespace

using namespace ntemu::io;

namespace ntemu {

NTSTATUS IoLoadDriver(PCWSTR ServiceName, PCWSTR RegistryPath, PDRIVER_INITIALIZE Entry,
                      PDRIVER_OBJECT* DriverObject) {
    EnsureObjectTypes();
    *DriverObject = nullptr;
    if (!ServiceName || !*ServiceName || !Entry)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = u"\\Driver\\";
    name += ServiceName;
    UNICODE_STRING objectName = Counted(name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr,
                               nullptr);
    PVOID raw = nullptr;
    NTSTATUS status = ObCreateObject(KernelMode, *IoDriverObjectType, &attributes, KernelMode, nullptr,
                                     sizeof(DriverBody), 0, 0, &raw);
    if (!NT_SUCCESS(status))
        return status;
    auto* body = new (raw) DriverBody;
    body->Name = name;
    body->ServiceKey = ServiceName;
    PDRIVER_OBJECT driver = &body->Object;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverName = Counted(body->Name);
    driver->DriverExtension = &body->Extension;
    driver->DriverInit = Entry;
    body->Extension.DriverObject = driver;
    body->Extension.ServiceKeyName = Counted(body->ServiceKey);
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = InvalidDeviceRequest;

    // Named and permanent: a second load of the same service collides here.
    PVOID inserted = nullptr; // keeps the creation reference as the loader's
    status = ObInsertObject(driver, nullptr, 0, 0, &inserted, nullptr);
    if (!NT_SUCCESS(status))
        return status;

    std::u16string path = RegistryPath ? RegistryPath : u"";
    UNICODE_STRING registryPath = Counted(path);
    status = Entry(driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        ObMakeTemporaryObject(driver);
        ObDereferenceObject(driver);
        return status;
    }
    *DriverObject = driver;
    return STATUS_SUCCESS;
}

std::vector<std::u16string> IoDeviceNames(PDRIVER_OBJECT DriverObject) {
    std::vector<PDEVICE_OBJECT> devices;
    {
        std::lock_guard guard(DatabaseLock());
        for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device; device = device->NextDevice) {
            ObReferenceObject(device);
            devices.push_back(device);
        }
    }
    std::vector<std::u16string> names;
    for (PDEVICE_OBJECT device : devices) {
        names.push_back(DeviceName(device));
        ObDereferenceObject(device);
    }
    return names;
}

NTSTATUS IoUnloadDriver(PDRIVER_OBJECT DriverObject, std::vector<std::u16string>* LeftoverDevices) {
    if (LeftoverDevices)
        LeftoverDevices->clear();
    if (!DriverObject->DriverUnload)
        return STATUS_INVALID_DEVICE_REQUEST;
    DriverObject->Flags |= DRVO_UNLOAD_INVOKED;
    DriverObject->DriverUnload(DriverObject);
    std::vector<std::u16string> left = IoDeviceNames(DriverObject);
    if (!left.empty()) {
        if (LeftoverDevices)
            *LeftoverDevices = std::move(left);
        return STATUS_UNSUCCESSFUL;
    }
    ObMakeTemporaryObject(DriverObject);
    ObDereferenceObject(DriverObject);
    return STATUS_SUCCESS;
}

VOID IoFailSystemAddressMappings(ULONG Count) {
    ArmMappingFailures(Count);
}

} // namespace ntemu
