// The I/O manager's object types and its driver and device objects: creation
// and deletion of devices, device stacks, driver object extensions.
#include "io_internal.h"

#include "../ke/run_once.h"

#include <nt/pool.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

POBJECT_TYPE g_deviceType = nullptr;
POBJECT_TYPE g_driverType = nullptr;
POBJECT_TYPE g_fileType = nullptr;

// The device extension starts on a 16-byte boundary behind the I/O
// manager's part of the body.
constexpr SIZE_T kDeviceHeaderSize = (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + 15) & ~SIZE_T{15};

PDEVOBJ_EXTENSION ExtensionOf(PDEVICE_OBJECT device) {
    return device->DeviceObjectExtension;
}

void DeleteDevice(PVOID body) {
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    if (device->DriverObject)
        ObDereferenceObject(device->DriverObject);
}

void DeleteDriver(PVOID body) {
    auto* driver = static_cast<ntemu::io::DriverBody*>(body);
    ntemu::io::ForgetUnloadState(driver);
    for (auto* extension : driver->ClientExtensions)
        delete extension;
    // No device object of the driver is left, so none of its code can be
    // called any more: its image goes.
    if (driver->ReleaseImage)
        driver->ReleaseImage(driver->Image);
    driver->~DriverBody();
}

// A lookup that ends on a device hands the device itself back; names below a
// device mean something only to an open, which goes through the I/O manager.
NTSTATUS ParseDevice(PVOID parseObject, POBJECT_TYPE, KPROCESSOR_MODE, ULONG, PUNICODE_STRING,
                     PUNICODE_STRING remainingName, PVOID, PVOID* object) {
    if (remainingName && remainingName->Length != 0)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    ObReferenceObject(parseObject);
    *object = parseObject;
    return STATUS_SUCCESS;
}

POBJECT_TYPE CreateType(const char16_t* name, OBJECT_TYPE_INITIALIZER& initializer) {
    UNICODE_STRING typeName;
    RtlInitUnicodeString(&typeName, name);
    POBJECT_TYPE type = nullptr;
    NTSTATUS status = ObCreateObjectType(&typeName, &initializer, nullptr, &type);
    if (!NT_SUCCESS(status))
        KeBugCheckEx(PHASE1_INITIALIZATION_FAILED, static_cast<ULONG_PTR>(status), 0x10, 0, 0);
    return type;
}

OBJECT_TYPE_INITIALIZER BaseInitializer() {
    OBJECT_TYPE_INITIALIZER initializer{};
    initializer.Length = sizeof(initializer);
    initializer.CaseInsensitive = TRUE;
    initializer.MaintainHandleCount = TRUE;
    initializer.GenericMapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                  FILE_ALL_ACCESS};
    initializer.ValidAccessMask = FILE_ALL_ACCESS;
    initializer.WaitObjectOffset = OB_NOT_WAITABLE;
    return initializer;
}

void RegisterTypes() {
    OBJECT_TYPE_INITIALIZER device = BaseInitializer();
    device.DeleteProcedure = DeleteDevice;
    device.ParseProcedure = ParseDevice;
    g_deviceType = CreateType(u"Device", device);

    OBJECT_TYPE_INITIALIZER driver = BaseInitializer();
    driver.DeleteProcedure = DeleteDriver;
    g_driverType = CreateType(u"Driver", driver);

    OBJECT_TYPE_INITIALIZER file = BaseInitializer();
    file.WaitObjectOffset = offsetof(FILE_OBJECT, Event);
    file.DeleteProcedure = ntemu::io::DeleteFileObject;
    file.CloseProcedure = ntemu::io::CloseFileHandle;
    g_fileType = CreateType(u"File", file);
}

bool IsBeingDeleted(PDEVICE_OBJECT device) {
    return (ExtensionOf(device)->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) != 0;
}

PDEVICE_OBJECT TopOfStackLocked(PDEVICE_OBJECT device) {
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

} // namespace

POBJECT_TYPE* IoDeviceObjectType = &g_deviceType;
POBJECT_TYPE* IoDriverObjectType = &g_driverType;
POBJECT_TYPE* IoFileObjectType = &g_fileType;

namespace ntemu::io {

std::mutex& DatabaseLock() {
    static std::mutex lock;
    return lock;
}

void EnsureObjectTypes() {
    static ke::RunOnce once;
    once(RegisterTypes);
}

} // namespace ntemu::io

using namespace ntemu::io;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    EnsureObjectTypes();
    if (!DriverObject || !DeviceObject)
        return STATUS_INVALID_PARAMETER;
    *DeviceObject = nullptr;
    const bool named = DeviceName && DeviceName->Length != 0;
    // A named device stays in the namespace until IoDeleteDevice.
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, named ? DeviceName : nullptr,
                               named ? OBJ_PERMANENT | OBJ_CASE_INSENSITIVE : 0, nullptr, nullptr);
    const SIZE_T bodySize = kDeviceHeaderSize + DeviceExtensionSize;
    if (bodySize > 0xFFFF0000u)
        return STATUS_INVALID_PARAMETER;
    PVOID body = nullptr;
    NTSTATUS status = ObCreateObject(KernelMode, g_deviceType, &attributes, KernelMode, nullptr,
                                     static_cast<ULONG>(bodySize), 0, 0, &body);
    if (!NT_SUCCESS(status))
        return status;

    auto* device = static_cast<PDEVICE_OBJECT>(body);
    auto* extension = reinterpret_cast<PDEVOBJ_EXTENSION>(device + 1);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(std::min<SIZE_T>(bodySize, 0xFFFF));
    device->Flags =
        DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0) | (named ? DO_DEVICE_HAS_NAME : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->AlignmentRequirement = FILE_BYTE_ALIGNMENT;
    device->DeviceExtension = DeviceExtensionSize ? static_cast<PUCHAR>(body) + kDeviceHeaderSize : nullptr;
    device->DeviceObjectExtension = extension;
    extension->Type = IO_TYPE_DEVICE;
    extension->Size = sizeof(DEVOBJ_EXTENSION);
    extension->DeviceObject = device;

    // The creation reference stays ours; a name collision deletes the object.
    PVOID inserted = nullptr;
    status = ObInsertObject(device, nullptr, 0, 0, &inserted, nullptr);
    if (!NT_SUCCESS(status))
        return status;

    ObReferenceObject(DriverObject);
    device->DriverObject = DriverObject;
    {
        std::lock_guard guard(DatabaseLock());
        device->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = device;
    }
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    {
        std::lock_guard guard(DatabaseLock());
        PDEVOBJ_EXTENSION extension = ExtensionOf(DeviceObject);
        if (extension->ExtensionFlags & DOE_DELETE_PENDING)
            KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x200, reinterpret_cast<ULONG_PTR>(DeviceObject),
                         0, 0);
        extension->ExtensionFlags |= DOE_DELETE_PENDING;
        for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link;
             link = &(*link)->NextDevice) {
            if (*link == DeviceObject) {
                *link = DeviceObject->NextDevice;
                break;
            }
        }
        DeviceObject->NextDevice = nullptr;
    }
    if (DeviceObject->Flags & DO_DEVICE_HAS_NAME)
        ObMakeTemporaryObject(DeviceObject);
    ObDereferenceObject(DeviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
    std::lock_guard guard(DatabaseLock());
    PDEVICE_OBJECT top = TopOfStackLocked(TargetDevice);
    if (IsBeingDeleted(top))
        return nullptr;
    ExtensionOf(SourceDevice)->AttachedTo = top;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement =
        std::max(SourceDevice->AlignmentRequirement, top->AlignmentRequirement);
    // Atomic: IoGetAttachedDevice reads it without the lock.
    __atomic_store_n(&top->AttachedDevice, SourceDevice, __ATOMIC_RELEASE);
    return top;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject) {
    PDEVICE_OBJECT attachedTo = IoAttachDeviceToDeviceStack(SourceDevice, TargetDevice);
    if (AttachedToDeviceObject)
        *AttachedToDeviceObject = attachedTo;
    return attachedTo ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE;
}

VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    std::lock_guard guard(DatabaseLock());
    PDEVICE_OBJECT attached = TargetDevice->AttachedDevice;
    if (!attached)
        return;
    ExtensionOf(attached)->AttachedTo = nullptr;
    __atomic_store_n(&TargetDevice->AttachedDevice, nullptr, __ATOMIC_RELEASE);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
    // A device with nothing on it (most of them, every request to it asks) is
    // its own top; only a stack is walked under the lock.
    if (!__atomic_load_n(&DeviceObject->AttachedDevice, __ATOMIC_ACQUIRE))
        return DeviceObject;
    std::lock_guard guard(DatabaseLock());
    return TopOfStackLocked(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    std::lock_guard guard(DatabaseLock());
    PDEVICE_OBJECT top = TopOfStackLocked(DeviceObject);
    ObReferenceObject(top);
    return top;
}

PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject) {
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                         ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
    *DriverObjectExtension = nullptr;
    auto* driver = reinterpret_cast<DriverBody*>(DriverObject);
    std::lock_guard guard(DatabaseLock());
    for (auto* existing : driver->ClientExtensions)
        if (existing->Id == ClientIdentificationAddress)
            return STATUS_OBJECT_NAME_COLLISION;
    auto* extension = new (std::nothrow) DriverBody::ClientExtension;
    if (!extension)
        return STATUS_INSUFFICIENT_RESOURCES;
    extension->Id = ClientIdentificationAddress;
    extension->Storage.assign(std::max<ULONG>(DriverObjectExtensionSize, 1), 0);
    driver->ClientExtensions.push_back(extension);
    *DriverObjectExtension = extension->Storage.data();
    return STATUS_SUCCESS;
}

PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
    auto* driver = reinterpret_cast<DriverBody*>(DriverObject);
    std::lock_guard guard(DatabaseLock());
    for (auto* existing : driver->ClientExtensions)
        if (existing->Id == ClientIdentificationAddress)
            return existing->Storage.data();
    return nullptr;
}

namespace ntemu::io {

namespace {

// The drivers of the devices above the named one, other than the named
// device's own, each once: the file counts as open on each of them.
std::vector<PDRIVER_OBJECT> DriversAbove(PDEVICE_OBJECT device, const std::vector<PDEVICE_OBJECT>& above) {
    std::vector<PDRIVER_OBJECT> drivers;
    for (PDEVICE_OBJECT upper : above)
        if (upper->DriverObject != device->DriverObject &&
            std::find(drivers.begin(), drivers.end(), upper->DriverObject) == drivers.end())
            drivers.push_back(upper->DriverObject);
    return drivers;
}

} // namespace

NTSTATUS CheckDeviceOpenable(PDEVICE_OBJECT device, std::vector<PDEVICE_OBJECT>* above) {
    above->clear();
    std::lock_guard guard(DatabaseLock());
    DriverBody* driver = BodyOf(device->DriverObject);
    if (IsBeingDeleted(device) || (device->Flags & DO_DEVICE_INITIALIZING) ||
        driver->Unload != DriverBody::UnloadState::Loaded)
        return STATUS_NO_SUCH_DEVICE;
    if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0)
        return STATUS_ACCESS_DENIED;
    // A file opened on a device of a stack (a bus driver's named device
    // with a function driver above it) is created by the top of the stack,
    // and its cleanup and close take the same way down: the file keeps
    // every device above the named one (and so their drivers' objects and
    // images) until its close ran, even when they left the stack and were
    // deleted in between, and counts as open on their drivers, which cannot
    // unload meanwhile.
    try {
        for (PDEVICE_OBJECT upper = device->AttachedDevice; upper; upper = upper->AttachedDevice)
            above->push_back(upper);
    } catch (const std::bad_alloc&) {
        above->clear();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const std::vector<PDRIVER_OBJECT> drivers = DriversAbove(device, *above);
    for (PDRIVER_OBJECT upper : drivers)
        if (BodyOf(upper)->Unload != DriverBody::UnloadState::Loaded) {
            above->clear();
            return STATUS_NO_SUCH_DEVICE;
        }
    for (PDRIVER_OBJECT upper : drivers)
        BodyOf(upper)->OpenFiles++;
    for (PDEVICE_OBJECT upper : *above)
        ObReferenceObject(upper);
    device->ReferenceCount++;
    driver->OpenFiles++;
    return STATUS_SUCCESS;
}

namespace {

VOID RunDeferredUnload(PVOID context) {
    FinishDriverUnload(static_cast<PDRIVER_OBJECT>(context), nullptr);
}

} // namespace

namespace {

// One file fewer open on the driver; the unload that waited for the last
// one runs in a worker of the system process, as the machine's own unloads do.
void ReleaseDriverOpen(PDRIVER_OBJECT object) {
    DriverBody* driver = BodyOf(object);
    {
        std::lock_guard guard(DatabaseLock());
        if (--driver->OpenFiles != 0 || driver->Unload != DriverBody::UnloadState::WaitingForFiles)
            return;
        SetUnloadState(driver, DriverBody::UnloadState::Running);
    }
    ExInitializeWorkItem(&driver->UnloadItem, RunDeferredUnload, &driver->Object);
    ExQueueWorkItem(&driver->UnloadItem, DelayedWorkQueue);
}

} // namespace

void ReleaseDeviceOpen(PDEVICE_OBJECT device, const std::vector<PDEVICE_OBJECT>& above) {
    {
        std::lock_guard guard(DatabaseLock());
        device->ReferenceCount--;
    }
    ReleaseDriverOpen(device->DriverObject);
    // The devices' references keep their drivers' objects while the opens are let go.
    for (PDRIVER_OBJECT upper : DriversAbove(device, above))
        ReleaseDriverOpen(upper);
    for (PDEVICE_OBJECT upper : above)
        ObDereferenceObject(upper);
}

namespace {

// Driver objects whose unload state is not Loaded. It goes up before a
// driver's state leaves Loaded and down after it is back (or the object
// went), so a count of 0 means every driver is loaded.
std::atomic<ULONG> g_driversLeaving{0};

} // namespace

void SetUnloadState(DriverBody* driver, DriverBody::UnloadState state) {
    const DriverBody::UnloadState before = driver->Unload.load(std::memory_order_relaxed);
    const bool wasLoaded = before == DriverBody::UnloadState::Loaded;
    const bool loaded = state == DriverBody::UnloadState::Loaded;
    if (wasLoaded && !loaded)
        g_driversLeaving.fetch_add(1);
    driver->Unload.store(state);
    if (!wasLoaded && loaded)
        g_driversLeaving.fetch_sub(1);
}

void ForgetUnloadState(DriverBody* driver) {
    // The object's last reference is gone: nothing changes its state meanwhile.
    if (driver->Unload.exchange(DriverBody::UnloadState::Loaded) != DriverBody::UnloadState::Loaded)
        g_driversLeaving.fetch_sub(1);
}

bool DriverIsGoing(PDEVICE_OBJECT device) {
    // A request that reads the state just before an unload begins is one that
    // came first: the unload waits for the files, as for any other request.
    // With no driver leaving, the driver's own state (a line of its object
    // that nothing else of a request reads) is not looked at.
    if (g_driversLeaving.load() == 0)
        return false;
    return BodyOf(device->DriverObject)->Unload.load(std::memory_order_acquire) !=
           DriverBody::UnloadState::Loaded;
}

} // namespace ntemu::io
