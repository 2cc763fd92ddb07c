// The port class tests' drivers (a bus with one physical device object, an
// adapter driver on port class) and the fixture's request helpers.
#include "pc_fixture.h"

#include <ntemu/io.h>
#include <ntemu/pnp.h>

#include <cstdio>
#include <cstring>

namespace pctest {
namespace {

// Gives each test its own small device stack and a way to send it requests one at a time. SetUp
// makes the shared state, starts the kernel session and loads the bus driver, whose entry creates
// the physical device; AddAdapter then puts the adapter on top. Both drivers read the statuses
// they should answer from that state and write what they saw into it. The senders aim at the top
// of the stack and return the final status. TearDown takes everything down in the opposite order,
// with the state last.
TestState* g_state = nullptr;

// Two digits at least, more when needed: 0 gives "0x00", STATUS_NOT_SUPPORTED gives "0xc00000bb".
// Log entries are compared as text, so a change of this form breaks the code that looks for them.
std::string Hex(ULONG value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

// The status is returned from the argument and not read back from the request, which may no longer
// exist once it has been completed.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ---- the bus: answers for its physical device object ------------------------------------------------
NTSTATUS BusPnp(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // What the devices above said before the bus answers.
    State().busLog.push_back("pnp " + Hex(stack->MinorFunction) + " status " +
                             Hex(static_cast<ULONG>(irp->IoStatus.Status)));
    switch (stack->MinorFunction) {
    // The test chooses this status, so it can have the bus refuse to start.
    case IRP_MN_START_DEVICE:
        return Complete(irp, State().busStartStatus);
    case IRP_MN_QUERY_CAPABILITIES:
        return Complete(irp, State().busCapabilitiesStatus);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Not the bus's to answer for this device: the status stays.
        return Complete(irp, irp->IoStatus.Status);
    default:
        // A remove request also ends here with success. The device object stays until BusUnload,
        // so it can be given a new adapter after a removal.
        return Complete(irp, STATUS_SUCCESS);
    }
}

NTSTATUS BusPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    State().busLog.push_back("power " + Hex(stack->MinorFunction) + " state " +
                             Hex(stack->Parameters.Power.State.DeviceState));
    // Has to come before the completion, while the request is still the driver's; without it the
    // next power request for this device could be held back.
    PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
    driver->MajorFunction[IRP_MJ_POWER] = BusPower;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PcTestPdo0");
    // The physical device is made right at load, with its pointer stored in the shared state,
    // where the senders and TearDown find it.
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &State().pdo);
    if (!NT_SUCCESS(status))
        return status;
    // While this flag is set, other drivers cannot attach to the device.
    State().pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The node gives the device the ids and the registry path of a PCI function, which makes it a
    // physical device that an adapter can be added to.
    ntemu::DeviceNodeInfo node;
    node.hardwareIds = {u"PCI\\VEN_1F3A&DEV_4444"};
    node.enumeratorName = u"PCI";
    node.enumKeyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\PCI\\VEN_1F3A&DEV_4444\\1";
    return ntemu::RegisterDeviceNode(State().pdo, node);
}

// Deleting a device takes it off the driver's list, so the head moves on until the list is empty.
VOID BusUnload(PDRIVER_OBJECT driver) {
    while (driver->DeviceObject)
        IoDeleteDevice(driver->DeviceObject);
}

// ---- the adapter driver -------------------------------------------------------------------------------
NTSTATUS AdapterStart(PDEVICE_OBJECT device, PIRP, PRESOURCELIST resources) {
    StartRecord& start = State().start;
    start.called = true;
    start.device = device;
    // Counts the start requests the bus has already logged; start is minor code 0, hence "pnp
    // 0x00". A count of 1 shows that the bus was started before the adapter's own start routine
    // ran.
    for (const std::string& entry : State().busLog)
        if (entry.starts_with("pnp 0x00"))
            ++start.busStartsBefore;
    start.entries = resources->NumberOfEntries();
    start.interrupts = resources->NumberOfInterrupts();
    start.memories = resources->NumberOfMemories();
    start.ports = resources->NumberOfPorts();
    // Descriptors are copied whole, so a test can look at them after the start request and its
    // resource list are gone. When there is none, the record keeps what it had.
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR entry = resources->FindTranslatedInterrupt(0))
        start.translatedInterrupt = *entry;
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR entry = resources->FindUntranslatedInterrupt(0))
        start.untranslatedInterrupt = *entry;
    if (PCM_PARTIAL_RESOURCE_DESCRIPTOR entry = resources->FindTranslatedMemory(0))
        start.translatedMemory = *entry;
    // Indexes count from 0 within one resource type, so this asks for a second memory range and
    // expects null when the list has one.
    start.secondMemoryMissing = resources->FindTranslatedMemory(1) == nullptr;
    return State().startStatus;
}

NTSTATUS AdapterAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    // The 8 is the most subdevices the adapter may register.
    return PcAddAdapterDevice(driver, pdo, AdapterStart, 8, State().extensionSize);
}

NTSTATUS AdapterCreate(PDEVICE_OBJECT device, PIRP irp) {
    // The driver's dispatch table serves both its devices, so the device pointer is what tells the
    // two apart.
    State().adapterLog.push_back(device == State().controlDevice ? "create control" : "create adapter");
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS AdapterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AdapterAddDevice);
    if (!NT_SUCCESS(status))
        return status;
    // Must follow PcInitializeAdapterDriver, which fills in the dispatch table and would overwrite
    // an earlier entry.
    if (State().adapterReplacesCreate)
        driver->MajorFunction[IRP_MJ_CREATE] = AdapterCreate;
    // A device of the driver's own beside its adapter devices.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\PcTestControl0");
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &State().controlDevice);
    if (NT_SUCCESS(status))
        State().controlDevice->Flags &= ~DO_DEVICE_INITIALIZING;
    return status;
}

// Port class does not know this device, so it is deleted here, before the driver is unloaded.
// Clearing the pointer makes a second call do nothing.
VOID DeleteControlDevice(PDRIVER_OBJECT) {
    if (State().controlDevice)
        IoDeleteDevice(State().controlDevice);
    State().controlDevice = nullptr;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the request still belongs to SendToStack, which reads its
    // status and frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request the caller set up in the first stack location to the top
// of the PDO's stack and waits for it.
NTSTATUS SendToStack(UCHAR major, const std::function<void(PIO_STACK_LOCATION)>& setup, NTSTATUS initial) {
    // The lookup takes a reference, which keeps the top device alive even when the request is a
    // remove that detaches it. It is dropped at the end.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(State().pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    // The status a driver finds when nobody above it has answered. The bus logs it, so a test can
    // see whether the adapter changed it on the way down.
    irp->IoStatus.Status = initial;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    if (setup)
        setup(stack);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    // When the call does not return pending, the request has already been completed and the event
    // is set, so there is nothing to wait for.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// A device power request (set or query) to the top of the PDO's stack.
NTSTATUS SendDevicePower(UCHAR minor, DEVICE_POWER_STATE state) {
    // The function captures by reference, which is valid because SendToStack calls it before
    // returning.
    return SendToStack(
        IRP_MJ_POWER,
        [&](PIO_STACK_LOCATION stack) {
            stack->MinorFunction = minor;
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State.DeviceState = state;
        },
        STATUS_NOT_SUPPORTED);
}

} // namespace

// Usable between SetUp and the end of TearDown; outside that the pointer is null.
TestState& State() {
    return *g_state;
}

// ---- resource lists ------------------------------------------------------------------------------------
ResourceListBuilder& ResourceListBuilder::Memory(ULONGLONG start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR entry{};
    entry.Type = CmResourceTypeMemory;
    entry.ShareDisposition = CmResourceShareDeviceExclusive;
    entry.u.Memory.Start.QuadPart = static_cast<LONGLONG>(start);
    entry.u.Memory.Length = length;
    // Entries keep the order of the calls, so the first Memory call is what index 0 finds.
    entries_.push_back(entry);
    return *this;
}

ResourceListBuilder& ResourceListBuilder::Interrupt(ULONG level, ULONG vector, KAFFINITY affinity) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR entry{};
    entry.Type = CmResourceTypeInterrupt;
    // Shared, as PCI interrupt lines are. Flags stay zero, which means level-triggered.
    entry.ShareDisposition = CmResourceShareShared;
    entry.u.Interrupt.Level = level;
    entry.u.Interrupt.Vector = vector;
    entry.u.Interrupt.Affinity = affinity;
    entries_.push_back(entry);
    return *this;
}

ResourceListBuilder& ResourceListBuilder::Port(ULONGLONG start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR entry{};
    entry.Type = CmResourceTypePort;
    entry.Flags = CM_RESOURCE_PORT_IO;
    entry.u.Port.Start.QuadPart = static_cast<LONGLONG>(start);
    entry.u.Port.Length = length;
    entries_.push_back(entry);
    return *this;
}

// The list lives in the builder's own storage: it is good until the next List call or the
// builder's end, so translated and untranslated lists held together need two builders.
PCM_RESOURCE_LIST ResourceListBuilder::List() {
    const size_t header = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);
    const size_t bytes = header + entries_.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    // CM_RESOURCE_LIST already has room for one descriptor, so an empty list still gets the full
    // record. The size is rounded up to whole ULONGs, which also align it: 53 bytes become (53 +
    // 3) / 4 = 14.
    storage_.assign((std::max(bytes, sizeof(CM_RESOURCE_LIST)) + sizeof(ULONG) - 1) / sizeof(ULONG), 0);
    auto* list = reinterpret_cast<PCM_RESOURCE_LIST>(storage_.data());
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].BusNumber = 0;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = static_cast<ULONG>(entries_.size());
    if (!entries_.empty())
        std::memcpy(list->List[0].PartialResourceList.PartialDescriptors, entries_.data(),
                    entries_.size() * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR));
    return list;
}

// ---- the fixture -----------------------------------------------------------------------------------------
void PortClassTest::SetUp() {
    // Must exist before the bus driver is loaded, since its entry stores the device through
    // State().
    g_state = new TestState;
    session_ = std::make_unique<ntemu::KernelSession>();
    ASSERT_EQ(ntemu::IoLoadDriver(u"pctestbus",
                                  u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pctestbus",
                                  BusEntry, &State().busDriver),
              STATUS_SUCCESS);
    State().busDriver->DriverUnload = BusUnload;
}

void PortClassTest::TearDown() {
    if (State().adapterDriver) {
        // No adapter is attached when adding it failed or the test has already removed it, and
        // then no remove request is sent.
        if (Adapter())
            SendPnp(IRP_MN_REMOVE_DEVICE);
        DeleteControlDevice(State().adapterDriver);
        std::vector<std::u16string> left;
        EXPECT_EQ(ntemu::IoUnloadDriverWhenFilesClose(State().adapterDriver, &left), STATUS_SUCCESS)
            << left.size() << " left";
    }
    // The node goes before the bus driver, whose unload deletes the device it describes.
    if (State().pdo)
        ntemu::UnregisterDeviceNode(State().pdo);
    std::vector<std::u16string> left;
    EXPECT_EQ(ntemu::IoUnloadDriver(State().busDriver, &left), STATUS_SUCCESS);
    session_.reset();
    // Last, because the steps above still reach their drivers and devices through it.
    delete g_state;
    g_state = nullptr;
}

NTSTATUS PortClassTest::AddAdapter() {
    // The driver is loaded once. A later call skips to AddDevice, so a test can remove the adapter
    // and add it again.
    if (!State().adapterDriver) {
        NTSTATUS status = ntemu::IoLoadDriver(
            u"pctestadapter", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\pctestadapter",
            AdapterEntry, &State().adapterDriver);
        if (!NT_SUCCESS(status))
            return status;
    }
    PDRIVER_OBJECT driver = State().adapterDriver;
    return driver->DriverExtension->AddDevice(driver, State().pdo);
}

PDEVICE_OBJECT PortClassTest::Adapter() const {
    // The device directly above the physical one, or null while nothing is attached.
    return State().pdo ? State().pdo->AttachedDevice : nullptr;
}

NTSTATUS PortClassTest::SendPnp(UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup) {
    return SendToStack(
        IRP_MJ_PNP,
        [&](PIO_STACK_LOCATION stack) {
            // Set before the caller's function runs, so that function needs to fill in just the
            // parameters.
            stack->MinorFunction = minor;
            if (setup)
                setup(stack);
        },
        STATUS_NOT_SUPPORTED);
}

NTSTATUS PortClassTest::SendStart(PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
    return SendPnp(IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION stack) {
        // Callers pass the translated list first, but the field without a suffix holds the raw
        // one. Swapping them would give the adapter bus values where it expects system ones.
        stack->Parameters.StartDevice.AllocatedResources = untranslated;
        stack->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
    });
}

NTSTATUS PortClassTest::SendSetDevicePower(DEVICE_POWER_STATE state) {
    return SendDevicePower(IRP_MN_SET_POWER, state);
}

NTSTATUS PortClassTest::SendQueryDevicePower(DEVICE_POWER_STATE state) {
    return SendDevicePower(IRP_MN_QUERY_POWER, state);
}

// Goes straight to the given device, not to the top of its stack, and carries no buffers.
NTSTATUS PortClassTest::SendDeviceControl(PDEVICE_OBJECT device, ULONG code) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, device, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Read from the status block: a request built this way is freed by the I/O manager on
    // completion, so it must be neither read nor freed here.
    return iosb.Status;
}

} // namespace pctest
