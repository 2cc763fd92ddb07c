// Driver entry and unload: the driver record, the "Parameters" key, the
// driver-wide and ASIO control devices and the extension request table.
#include "frame.h"
#include "ctrldev.h"
#include "pcglue.h"
#include "extioctl.h"
#include "kregistry.h"
#include "cardlife.h"
#include "notify.h"
#include "enginehooks.h"
#include "cardhooks.h"
#include "adaptercommon.h"
#include "wavetables.h"

namespace {

// The unload routine the port class driver installed, called after ours.
PDRIVER_UNLOAD PortClassUnload = nullptr;

const WCHAR ParametersKeyName[] = u"\\Parameters";
const USHORT ParametersPathBytes = 255;

const UCHAR HookedMajorFunctions[] = {IRP_MJ_CREATE, IRP_MJ_CLOSE,          IRP_MJ_READ,
                                      IRP_MJ_WRITE,  IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP};

void HookDriverObject(PDRIVER_OBJECT driverObject) {
    PortClassUnload = driverObject->DriverUnload == DriverUnload ? nullptr : driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    for (UCHAR major : HookedMajorFunctions)
        driverObject->MajorFunction[major] = DispatchCommon;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
}

// The card engine reaches the frame's polling control and sampler-host
// clients through its hooks.
void InstallEngineHooks() {
    EngineHooks.SuspendCardPolling = SuspendCardPolling;
    EngineHooks.ResumeCardPolling = ResumeCardPolling;
    EngineHooks.RebuildSamplerClients = RebuildSamplerClients;
    EngineHooks.RunCardServices = RunCardServices;
    InstallNodeEvents();
}

// Everything of the record that needs no memory beyond the record itself.
void InitDriverRecord(DriverRecord* record, PDRIVER_OBJECT driverObject) {
    PsGetVersion(&record->OsMajorVersion, &record->OsMinorVersion, &record->OsBuildNumber, nullptr);
    record->DriverObject = driverObject;
    InitDeviceLock(record);
    KeInitializeMutex(&record->NotifyLock, 1);
    KeInitializeEvent(&record->AckEvent, SynchronizationEvent, FALSE);
    KeInitializeDpc(&record->PollDpc, PollTimerDpc, record);
    KeSetImportanceDpc(&record->PollDpc, HighImportance);
    KeInitializeTimer(&record->PollTimer);
}

// Registry path + "\Parameters", NUL-terminated, and its key. A path too
// long for the string fails: every registry path of the driver starts here.
NTSTATUS CreateParametersKey(DriverRecord* record, PCUNICODE_STRING registryPath) {
    PUNICODE_STRING path = &record->ParametersPath;
    NTSTATUS status = AllocUnicodeString(path, ParametersPathBytes);
    if (!NT_SUCCESS(status))
        return status;
    if (!registryPath || registryPath->Length > path->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    RtlCopyUnicodeString(path, registryPath);
    status = RtlAppendUnicodeToString(path, ParametersKeyName);
    if (!NT_SUCCESS(status))
        return status;
    path->Buffer[path->Length / sizeof(WCHAR)] = 0;
    return RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, path->Buffer);
}

NTSTATUS CreatePublishedDevice(ControlDeviceDescriptor* descriptor, PDEVICE_OBJECT* device) {
    NTSTATUS status = ControlDeviceCreate(descriptor, device);
    if (!NT_SUCCESS(status))
        return status;
    return RegisterDeviceName(&TheDriverRecord->ParametersPath, DescriptorOf(*device));
}

void DeleteDevicesKey(DriverRecord* record) {
    if (!record->ParametersPath.Buffer)
        return;
    HANDLE devicesKey;
    if (!NT_SUCCESS(CreateDevicesKey(&record->ParametersPath, &devicesKey)))
        return;
    ZwDeleteKey(devicesKey);
    ZwClose(devicesKey);
}

// Frees every item left in the list, then the list.
void DrainPoolList(PPOOL_LIST* list) {
    while (PVOID item = FirstPoolItem(*list)) {
        RemovePoolItem(*list, item);
        ReleasePoolItem(*list, item);
    }
    DestroyPoolList(list);
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                                                       PUNICODE_STRING RegistryPath) {
    NTSTATUS status = InitializeAdapterDriver(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status))
        return status;
    return DriverSetup(DriverObject, RegistryPath);
}

NTSTATUS DriverSetup(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    HookDriverObject(DriverObject);

    auto* record =
        static_cast<DriverRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DriverRecord), WDM_POOL_TAG));
    if (!record)
        return STATUS_NO_MEMORY;
    RtlZeroMemory(record, sizeof(*record));
    TheDriverRecord = record;
    InitDriverRecord(record, DriverObject);
    InstallEngineHooks();

    NTSTATUS status = STATUS_SUCCESS;
    record->PolledCards = CreatePoolList(sizeof(TCardObject*));
    if (!record->PolledCards)
        status = STATUS_NO_MEMORY;
    if (NT_SUCCESS(status))
        status = CreateParametersKey(record, RegistryPath);
    // The driver-wide device is published first: clients take the first
    // value of "Parameters\Devices" for it.
    if (NT_SUCCESS(status))
        status = CreateSysDevice();
    if (NT_SUCCESS(status) && !CreateExtIoctlTable())
        status = STATUS_NO_MEMORY;
    // The ASIO lock exists before the device can take a request.
    if (NT_SUCCESS(status))
        InitAsioLock();
    if (NT_SUCCESS(status))
        status = CreateAsioDevice();
    if (!NT_SUCCESS(status))
        DriverCleanup();
    return status;
}

NTSTATUS CreateSysDevice() {
    ControlDeviceDescriptor descriptor{};
    descriptor.DeviceType = SYS_DEVICE_TYPE;
    descriptor.NamePrefix = u"\\Device\\hcx824Sys";
    descriptor.IrpHandler = SysDeviceIrp;
    descriptor.LockRoutine = DeviceLock;
    descriptor.Context = TheDriverRecord;
    return CreatePublishedDevice(&descriptor, &TheDriverRecord->SysDevice);
}

NTSTATUS CreateAsioDevice() {
    ControlDeviceDescriptor descriptor{};
    descriptor.DeviceType = ASIO_DEVICE_TYPE;
    descriptor.NamePrefix = u"\\Device\\hcx824Asio";
    descriptor.IrpHandler = AsioDispatch;
    descriptor.Context = TheDriverRecord;
    return CreatePublishedDevice(&descriptor, &TheDriverRecord->AsioDevice);
}

VOID DriverUnload(PDRIVER_OBJECT DriverObject) {
    DriverCleanup();
    PDRIVER_UNLOAD portClassUnload = PortClassUnload;
    PortClassUnload = nullptr;
    if (portClassUnload)
        portClassUnload(DriverObject);
}

VOID DriverCleanup() {
    DriverRecord* record = TheDriverRecord;
    if (!record)
        return;
    // Cards still started go as in their teardown: hardware first, then their records.
    for (CardRecord* card = record->CardList; card; card = card->NextCard) {
        StopCard(card);
        ReleaseCardGroups(card);
        FreeCardHardware(card);
        FreeCardResources(card);
    }
    while (record->CardList)
        FreeCardRecord(record->CardList);
    // Nothing that runs on its own may reach the record once it is freed.
    StopDriverTimers(record);
    EngineHooks = TEngineHooks{};
    FreeExtIoctlTable();
    UnregisterSamplerInterface();
    // Slots of adapter devices never torn down hold stack references.
    for (ULONG slot = 0; slot < MAX_CARDS; ++slot) {
        if (record->SlotStackTop[slot])
            ObDereferenceObject(record->SlotStackTop[slot]);
        record->SlotStackTop[slot] = nullptr;
        record->SlotPdo[slot] = nullptr;
    }
    // User programs must find no driver-wide device name once the driver is gone.
    DeleteDevicesKey(record);
    ControlDeviceDelete(record->AsioDevice);
    record->AsioDevice = nullptr;
    ControlDeviceDelete(record->SysDevice);
    record->SysDevice = nullptr;
    FreeNotifyClients(record);
    DrainPoolList(&record->PolledCards);
    FreeUnicodeString(&record->ParametersPath);
    TheDriverRecord = nullptr;
    ExFreePoolWithTag(record, WDM_POOL_TAG);
}
