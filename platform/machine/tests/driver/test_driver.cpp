// A minimal function driver for the machine's plug-and-play tests: it adds
// up to "MaxDevices" devices, starts them by mapping the first memory range
// and taking a DMA common buffer, can veto queries or fail its start on
// request (values under its "Parameters" key), leak a pool block for the
// machine's leak check, and records what it was given under "Parameters\Seen".
#include <ntddk.h>

#include <cstdio>

namespace {

// Works as a filter between the bus's PDO and the I/O manager, keeping its state in a few globals
// that DriverEntry fills before a device can be added. AddDevice gives each device a number from 0
// to 7 and attaches it to the stack. A start request goes down first and only then are registers,
// adapter and buffer taken; stop, surprise removal and removal release them before passing the
// request on. Results are written to the registry under the device's number, where a test can read
// them.
constexpr ULONG kMaxTestDevices = 8;
// Used for both the allocation and the free, which have to name the same length.
constexpr ULONG kCommonBufferBytes = 0x1000;

// Read once in DriverEntry, so a changed registry value takes effect at the next entry. Apart from
// MaxDevices, any non-zero value turns a setting on. The defaults here are repeated as fallbacks
// in DriverEntry; change both together.
struct Settings {
    ULONG MaxDevices = 4;
    ULONG FailStart = 0;
    ULONG VetoQueryRemove = 0;
    ULONG VetoQueryStop = 0;
    ULONG FailEntry = 0;
    ULONG LeakPool = 0; // a block allocated at entry and never freed
};

// Lives inside the device object, and the I/O manager zeroes it on creation. ReleaseHardware
// relies on that: a null Registers, Adapter or Common means the resource is not held.
struct DeviceExtension {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Lower;
    PDEVICE_OBJECT Pdo;
    ULONG Number;
    PVOID Registers;
    ULONG RegisterLength;
    PDMA_ADAPTER Adapter;
    PVOID Common;
    // Meaningful only while Common is not null; the free needs it along with the virtual address.
    PHYSICAL_ADDRESS CommonPhysical;
};

Settings TheSettings;
// Global because Remember uses it long after DriverEntry's local paths are gone.
WCHAR SeenPath[256];
// Indexed by device number; an entry is freed on removal, so numbers are reused.
bool NumberInUse[kMaxTestDevices];
ULONG AddedDevices;

// Joins two strings and cuts what does not fit; a null part counts as empty. One place is kept for
// the terminator, so capacity must be at least 1. With capacity 4, "ab" and "cd" give "abc": at
// index 3 the test 3 + 1 < 4 fails and the zero goes there.
void CopyText(PWCHAR target, SIZE_T capacity, const WCHAR* first, const WCHAR* second) {
    SIZE_T at = 0;
    for (const WCHAR* part : {first, second})
        for (SIZE_T i = 0; part && part[i] && at + 1 < capacity; ++i)
            target[at++] = part[i];
    target[at] = 0;
}

// Returns the fallback when the key or the value is absent, which is why the query's status can be
// ignored: the variable holds the fallback beforehand and also serves as the default data. The
// second, zeroed table entry ends the table.
ULONG ReadSetting(PCWSTR path, PCWSTR name, ULONG fallback) {
    ULONG value = fallback;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(name);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &value;
    table[0].DefaultLength = sizeof value;
    RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
    return value;
}

// "Device<n><what>" under Parameters\Seen.
void Remember(ULONG number, const char* what, ULONG type, PVOID data, ULONG length) {
    char name[48];
    // Number 3 with "Raw" becomes "Device3Raw". The name is plain ASCII, so the loop below can
    // widen it one character at a time.
    std::snprintf(name, sizeof name, "Device%lu%s", static_cast<unsigned long>(number), what);
    WCHAR wide[48];
    SIZE_T i = 0;
    for (; name[i] && i + 1 < 48; ++i)
        wide[i] = static_cast<WCHAR>(name[i]);
    wide[i] = 0;
    // The status is dropped: a failed write leaves a value missing but does not disturb the
    // request being handled.
    RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, SeenPath, wide, type, data, length);
}

// Measures the first list only. CM_RESOURCE_LIST already contains one descriptor, so a count of 3
// adds two more, and a count of 0 or 1 adds none. A null list has length 0.
ULONG ListBytes(PCM_RESOURCE_LIST list) {
    if (!list)
        return 0;
    const ULONG count = list->List[0].PartialResourceList.Count;
    return sizeof(CM_RESOURCE_LIST) + (count ? count - 1 : 0) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
}

// Gives back in the reverse order of AcquireHardware, since freeing the buffer needs the adapter.
// Each pointer is cleared once released, so the function copes with a half-finished start and with
// a second call, as when removal follows a stop.
void ReleaseHardware(DeviceExtension* extension) {
    if (extension->Common) {
        extension->Adapter->DmaOperations->FreeCommonBuffer(
            extension->Adapter, kCommonBufferBytes, extension->CommonPhysical, extension->Common, FALSE);
        extension->Common = nullptr;
    }
    if (extension->Adapter) {
        // Only this entry is tested here; AcquireHardware checked the one for freeing before it
        // allocated a buffer.
        if (extension->Adapter->DmaOperations->PutDmaAdapter)
            extension->Adapter->DmaOperations->PutDmaAdapter(extension->Adapter);
        extension->Adapter = nullptr;
    }
    if (extension->Registers) {
        MmUnmapIoSpace(extension->Registers, extension->RegisterLength);
        extension->Registers = nullptr;
    }
}

// On failure it leaves what it already took in the extension; the caller has to run
// ReleaseHardware, as StartDevice does.
NTSTATUS AcquireHardware(DeviceExtension* extension, PCM_RESOURCE_LIST translated) {
    if (!translated)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    PCM_PARTIAL_RESOURCE_LIST partial = &translated->List[0].PartialResourceList;
    for (ULONG i = 0; i < partial->Count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = &partial->PartialDescriptors[i];
        // Takes the first memory range that maps. If a mapping returns null, Registers stays null
        // and the next memory range is tried.
        if (descriptor->Type == CmResourceTypeMemory && !extension->Registers) {
            extension->Registers =
                MmMapIoSpace(descriptor->u.Memory.Start, descriptor->u.Memory.Length, MmNonCached);
            extension->RegisterLength = descriptor->u.Memory.Length;
        }
    }
    if (!extension->Registers)
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    DEVICE_DESCRIPTION description = {};
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    description.Dma32BitAddresses = TRUE;
    description.InterfaceType = PCIBus;
    ULONG mapRegisters = 1;
    extension->Adapter = IoGetDmaAdapter(extension->Pdo, &description, &mapRegisters);
    if (!extension->Adapter)
        return STATUS_NO_MEMORY;
    // The bus may offer an adapter without these entries. Both are checked before allocating, so a
    // buffer that could not be freed is never taken.
    if (!extension->Adapter->DmaOperations->AllocateCommonBuffer ||
        !extension->Adapter->DmaOperations->FreeCommonBuffer)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    extension->Common = extension->Adapter->DmaOperations->AllocateCommonBuffer(
        extension->Adapter, kCommonBufferBytes, &extension->CommonPhysical, FALSE);
    if (!extension->Common)
        return STATUS_NO_MEMORY;

    // The buffer's address goes to the card's first register and is read back.
    auto* registers = static_cast<volatile ULONG*>(extension->Registers);
    // One ULONG further is byte offset 4. The low half of the address suffices because the
    // description asked for 32-bit addresses.
    WRITE_REGISTER_ULONG(registers + 1, extension->CommonPhysical.LowPart);
    ULONG readBack = READ_REGISTER_ULONG(registers + 1);
    Remember(extension->Number, "Readback", REG_DWORD, &readBack, sizeof readBack);
    return STATUS_SUCCESS;
}

// Stops the completion at this driver, so the request stays valid for StartDevice, which still
// reads its stack location and completes it later.
NTSTATUS SignalEvent(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for the lower drivers to finish it.
NTSTATUS ForwardAndWait(DeviceExtension* extension, PIRP irp) {
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // Copied rather than skipped: the completion routine is stored in the next stack location,
    // which therefore has to be a separate one.
    IoCopyCurrentIrpStackLocationToNext(irp);
    // Invoked on success, error and cancel alike; leaving one out could let the request complete
    // past this driver or the wait below never end.
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    // The event is on this stack, so the function may not return while the completion routine can
    // still run. Without STATUS_PENDING the routine has already run and no wait is needed.
    if (IoCallDriver(extension->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// For requests that need no work on the way back up. The lower driver gets this driver's stack
// location, and the request may be gone on return.
NTSTATUS PassDown(DeviceExtension* extension, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(extension->Lower, irp);
}

// Returns its own copy of the status, because the request may be freed once completed.
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The lower drivers start first, since the card's registers may not answer until the bus has
// enabled it. If they fail, no hardware is touched and their status is passed on.
NTSTATUS StartDevice(DeviceExtension* extension, PIRP irp) {
    NTSTATUS status = ForwardAndWait(extension, irp);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
        PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
        Remember(extension->Number, "Raw", REG_BINARY, raw, ListBytes(raw));
        Remember(extension->Number, "Translated", REG_BINARY, translated, ListBytes(translated));
        // FailStart acts only after the resources are recorded, so a deliberately failed start
        // still leaves Raw and Translated to look at.
        status = TheSettings.FailStart ? STATUS_UNSUCCESSFUL : AcquireHardware(extension, translated);
        if (!NT_SUCCESS(status))
            ReleaseHardware(extension);
    }
    Remember(extension->Number, "StartStatus", REG_DWORD, &status, sizeof status);
    return CompleteWith(irp, status);
}

// Hardware is released while the lower stack is still attached, then the request goes down, and
// only afterwards is the device detached and deleted.
NTSTATUS RemoveDevice(DeviceExtension* extension, PIRP irp) {
    ReleaseHardware(extension);
    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(extension, irp);
    IoDetachDevice(extension->Lower);
    // The extension is part of the device object, so its number has to be used before
    // IoDeleteDevice.
    NumberInUse[extension->Number] = false;
    --AddedDevices;
    IoDeleteDevice(extension->Self);
    return status;
}

// Cases that break are marked successful and sent down. A veto completes the request here, so the
// lower drivers never see it. Minor functions not handled go down with their status untouched, so
// that a lower driver's or the sender's status survives.
NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(extension, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
        if (TheSettings.VetoQueryRemove)
            return CompleteWith(irp, STATUS_UNSUCCESSFUL);
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (TheSettings.VetoQueryStop)
            return CompleteWith(irp, STATUS_UNSUCCESSFUL);
        break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        // The device object stays; a later removal finds the pointers null, and a later start can
        // take the hardware again.
        ReleaseHardware(extension);
        break;
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(extension, irp);
    default:
        return PassDown(extension, irp);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    return PassDown(extension, irp);
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Only device power is recorded; system power requests and queries are just passed on.
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        ULONG state = stack->Parameters.Power.State.DeviceState;
        Remember(extension->Number, "Power", REG_DWORD, &state, sizeof state);
        PoSetPowerState(device, DevicePowerState, stack->Parameters.Power.State);
    }
    // Has to come before the skip, while the current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(extension->Lower, irp);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // Two limits apply: with MaxDevices at 10, the ninth device is still refused below because all
    // eight numbers are taken.
    if (AddedDevices >= TheSettings.MaxDevices)
        return STATUS_UNSUCCESSFUL;
    ULONG number = 0;
    // Picks the lowest free number: with 0 and 2 in use, the next device gets 1.
    while (number < kMaxTestDevices && NumberInUse[number])
        ++number;
    if (number == kMaxTestDevices)
        return STATUS_UNSUCCESSFUL;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_SOUND, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    extension->Self = device;
    extension->Pdo = pdo;
    extension->Number = number;
    extension->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (!extension->Lower) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Booked only after the attach succeeded, so the failure paths above have nothing to undo.
    NumberInUse[number] = true;
    ++AddedDevices;
    device->Flags |= DO_POWER_PAGABLE;
    // Cleared last, when the extension is complete. The I/O manager does this only for devices
    // created in DriverEntry, not for those created in AddDevice.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Nothing is left to free here, since removal cleans up each device, but a driver without an
// unload routine cannot be unloaded.
VOID DriverUnload(PDRIVER_OBJECT) {}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath) {
    WCHAR servicePath[200];
    // Length counts bytes and the buffer need not end in a zero, so the path is copied by count.
    // 199 characters still fit with the terminator; 200 are refused.
    SIZE_T length = RegistryPath->Length / sizeof(WCHAR);
    if (length >= 200)
        return STATUS_INVALID_PARAMETER;
    for (SIZE_T i = 0; i < length; ++i)
        servicePath[i] = RegistryPath->Buffer[i];
    servicePath[length] = 0;
    WCHAR parametersPath[256];
    CopyText(parametersPath, 256, servicePath, u"\\Parameters");
    CopyText(SeenPath, 256, parametersPath, u"\\Seen");
    // The parent key is created before the key inside it.
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, parametersPath);
    RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, SeenPath);

    TheSettings.MaxDevices = ReadSetting(parametersPath, u"MaxDevices", 4);
    TheSettings.FailStart = ReadSetting(parametersPath, u"FailStart", 0);
    TheSettings.VetoQueryRemove = ReadSetting(parametersPath, u"VetoQueryRemove", 0);
    TheSettings.VetoQueryStop = ReadSetting(parametersPath, u"VetoQueryStop", 0);
    TheSettings.FailEntry = ReadSetting(parametersPath, u"FailEntry", 0);
    TheSettings.LeakPool = ReadSetting(parametersPath, u"LeakPool", 0);
    // Leaves before the deliberate leak and before any routine is set, so a refused entry holds no
    // pool block.
    if (TheSettings.FailEntry)
        return STATUS_UNSUCCESSFUL;
    // The pointer is dropped on purpose, so that the machine's leak check has a block to find.
    if (TheSettings.LeakPool)
        ExAllocatePoolWithTag(NonPagedPool, 64, HCX_TAG('L', 'e', 'a', 'k'));

    // An entry into an image that is still loaded must not inherit numbers or counts from the
    // previous run.
    AddedDevices = 0;
    for (bool& used : NumberInUse)
        used = false;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    DriverObject->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
