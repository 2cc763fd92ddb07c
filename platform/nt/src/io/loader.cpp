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

// The returned string points into text's own buffer, so text must outlive it and must not be
// resized meanwhile. Lengths are in bytes without a terminator: the 11 characters of \Driver\abc
// give a Length of 22.
UNICODE_STRING Counted(std::u16string& text) {
    UNICODE_STRING string;
    string.Buffer = text.data();
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

std::u16string DeviceName(PDEVICE_OBJECT device) {
    // The first query passes no buffer and only learns the size; the second fills a buffer of that
    // size. A failed query or an empty name both end as "(unnamed)".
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
    // The body is raw memory from the object manager, so it is constructed in place, and
    // DeleteDriver runs the destructor by hand. The driver object must stay at the start of
    // DriverBody, because code here casts between the two pointers.
    auto* body = new (raw) DriverBody;
    body->Name = name;
    body->ServiceKey = ServiceName;
    PDRIVER_OBJECT driver = &body->Object;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    // Taken from body->Name rather than the local name, since this string has to stay valid for as
    // long as the object does.
    driver->DriverName = Counted(body->Name);
    driver->DriverExtension = &body->Extension;
    driver->DriverInit = Entry;
    body->Extension.DriverObject = driver;
    body->Extension.ServiceKeyName = Counted(body->ServiceKey);
    // A notification event stays set once signalled, so several waiters, and ones that come late,
    // all get through until the next unload clears it.
    KeInitializeEvent(&body->UnloadDone, NotificationEvent, FALSE);
    // IofCallDriver calls through this table without a null check, so each slot needs a routine
    // before the entry point replaces the ones it handles.
    for (PDRIVER_DISPATCH& dispatch : driver->MajorFunction)
        dispatch = InvalidDeviceRequest;

    // Named and permanent: a second load of the same service collides here.
    PVOID inserted = nullptr; // keeps the creation reference as the loader's
    status = ObInsertObject(driver, nullptr, 0, 0, &inserted, nullptr);
    if (!NT_SUCCESS(status))
        return status;

    // This buffer lives only until the load returns; a driver that needs the path later must copy
    // it in its entry point.
    std::u16string path = RegistryPath ? RegistryPath : u"";
    UNICODE_STRING registryPath = Counted(path);
    status = Entry(driver, &registryPath);
    // Undoes the insertion: the first call gives up the permanent name, the second the loader's
    // reference. Devices the entry point left behind hold references of their own and keep the
    // object alive.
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
            // The reference keeps the device valid once the lock is dropped, even if
            // IoDeleteDevice unlinks it before its name is read.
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
    // Checked before any state changes, so a driver without an unload routine simply stays loaded.
    if (!DriverObject->DriverUnload)
        return STATUS_INVALID_DEVICE_REQUEST;
    DriverBody* body = BodyOf(DriverObject);
    {
        std::lock_guard guard(DatabaseLock());
        // An unload that found devices left may be asked for again.
        const bool leftDevices =
            body->Unload == DriverBody::UnloadState::Done && !NT_SUCCESS(body->UnloadStatus);
        if (body->Unload != DriverBody::UnloadState::Loaded && !leftDevices)
            return STATUS_INVALID_DEVICE_STATE;
        // After an earlier unload that left devices, the event is still set; without this a waiter
        // would return at once with the old result.
        KeClearEvent(&body->UnloadDone);
        // Files still open on its devices may still send it their cleanup
        // and close: the unload waits for the last of them.
        if (body->OpenFiles != 0) {
            // CheckDeviceOpenable refuses opens in any state but Loaded, so no new files add to
            // the count. ReleaseDriverOpen starts the unload when the last one closes.
            SetUnloadState(body, DriverBody::UnloadState::WaitingForFiles);
            return STATUS_PENDING;
        }
        SetUnloadState(body, DriverBody::UnloadState::Running);
    }
    // Called with the lock released: the driver's unload routine calls IoDeleteDevice, which takes
    // the same non-recursive mutex.
    return FinishDriverUnload(DriverObject, LeftoverDevices);
}

// The lock decides the race with the last file's close: either the wait is taken back here, or
// ReleaseDriverOpen has already moved the state to Running and this returns FALSE.
BOOLEAN IoCancelDriverUnload(PDRIVER_OBJECT DriverObject) {
    std::lock_guard guard(DatabaseLock());
    DriverBody* body = BodyOf(DriverObject);
    if (body->Unload != DriverBody::UnloadState::WaitingForFiles)
        return FALSE;
    SetUnloadState(body, DriverBody::UnloadState::Loaded);
    return TRUE;
}

BOOLEAN IoDriverUnloadWaitsForFiles(PDRIVER_OBJECT DriverObject) {
    std::lock_guard guard(DatabaseLock());
    return BodyOf(DriverObject)->Unload == DriverBody::UnloadState::WaitingForFiles;
}

// The caller must hold its own reference, because a successful unload drops the loader's right
// after signalling. The wait has no time limit.
NTSTATUS IoWaitForDriverUnload(PDRIVER_OBJECT DriverObject, std::vector<std::u16string>* LeftoverDevices) {
    DriverBody* body = BodyOf(DriverObject);
    KeWaitForSingleObject(&body->UnloadDone, Executive, KernelMode, FALSE, nullptr);
    std::lock_guard guard(DatabaseLock());
    if (LeftoverDevices)
        *LeftoverDevices = body->Leftovers;
    return body->UnloadStatus;
}

NTSTATUS IoUnloadDriverWhenFilesClose(PDRIVER_OBJECT DriverObject, std::vector<std::u16string>* LeftoverDevices,
                                      ULONG TimeoutMs) {
    // Keeps the body readable after a successful unload has dropped the loader's reference.
    ObReferenceObject(DriverObject);
    NTSTATUS status = IoUnloadDriver(DriverObject, LeftoverDevices);
    if (status == STATUS_PENDING) {
        DriverBody* body = BodyOf(DriverObject);
        LARGE_INTEGER timeout;
        // A negative value is a relative time in units of 100 ns: 250 ms becomes -2500000.
        timeout.QuadPart = -static_cast<LONGLONG>(TimeoutMs) * 10000;
        // The wait's result is ignored because the unload may start just as the time runs out; the
        // state, read under the lock, decides. An unload already running is then waited for beyond
        // TimeoutMs, while one taken back leaves the status at STATUS_PENDING.
        KeWaitForSingleObject(&body->UnloadDone, Executive, KernelMode, FALSE, &timeout);
        // Either the unload ran meanwhile (its answer is kept) or it is taken back.
        if (!IoCancelDriverUnload(DriverObject))
            status = IoWaitForDriverUnload(DriverObject, LeftoverDevices);
    }
    ObDereferenceObject(DriverObject);
    return status;
}

// DeleteDriver makes the call to ReleaseImage when the object's last reference goes, so the image
// outlasts every device that still refers to the driver.
VOID IoSetDriverImage(PDRIVER_OBJECT DriverObject, void (*ReleaseImage)(PVOID Image), PVOID Image) {
    DriverBody* body = BodyOf(DriverObject);
    body->ReleaseImage = ReleaseImage;
    body->Image = Image;
}

VOID IoFailSystemAddressMappings(ULONG Count) {
    ArmMappingFailures(Count);
}

} // namespace ntemu

namespace ntemu::io {

// Runs on the unloading caller's thread or in a work item, with the state already set to Running,
// which keeps a second unload out.
NTSTATUS FinishDriverUnload(PDRIVER_OBJECT driver, std::vector<std::u16string>* leftovers) {
    DriverBody* body = BodyOf(driver);
    driver->Flags |= DRVO_UNLOAD_INVOKED;
    driver->DriverUnload(driver);
    std::vector<std::u16string> left = IoDeviceNames(driver);
    const NTSTATUS status = left.empty() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    if (leftovers)
        *leftovers = left;
    {
        // Result and leftovers are stored before the state becomes Done and before the event is
        // set, so whoever sees either finds the matching answer.
        std::lock_guard guard(DatabaseLock());
        body->UnloadStatus = status;
        body->Leftovers = std::move(left);
        SetUnloadState(body, DriverBody::UnloadState::Done);
    }
    // A waiter holds its own reference, so the object outlives this signal.
    KeSetEvent(&body->UnloadDone, IO_NO_INCREMENT, FALSE);
    // With devices left, the name and the loader's reference both stay, which is what lets
    // IoUnloadDriver be called again.
    if (NT_SUCCESS(status)) {
        // The loader's reference; devices still referenced keep the object
        // (and the image) until they go.
        ObMakeTemporaryObject(driver);
        ObDereferenceObject(driver);
    }
    return status;
}

} // namespace ntemu::io
