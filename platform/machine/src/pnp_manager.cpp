// Plug-and-play of the emulated PC: a card's arrival (physical device object,
// identification, enumeration key, device node, driver match), its driver
// stack's life (AddDevice, start, stop, removal, power) and its departure,
// each step recorded in the machine's log.
#include "pnp_manager.h"

#include "registry_key.h"

#include <ntemu/clock.h>
#include <ntemu/hal.h>
#include <ntemu/io.h>
#include <ntemu/memory.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace machine {

namespace {

// Used twice by AssignDriver: as the ClassGUID value of the enumeration key, and as the subkey of
// Control\Class under which each device's numbered software key is made.
constexpr char16_t kMediaClassGuid[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}";
constexpr char16_t kMediaClassName[] = u"MEDIA";
// The bus type of PCI devices.
constexpr GUID kPciBusTypeGuid = {
    0xc8ebdfb0, 0xb510, 0x11d0, {0x80, 0xe5, 0x00, 0xa0, 0xc9, 0x25, 0x42, 0xe3}};

// Takes plug-and-play minor codes only. Power requests number their minors separately
// (IRP_MN_SET_POWER has the same value as IRP_MN_REMOVE_DEVICE), which is why SendPower writes its
// log text itself.
const char* MinorName(UCHAR minor) {
    switch (minor) {
    case IRP_MN_START_DEVICE:
        return "IRP_MN_START_DEVICE";
    case IRP_MN_QUERY_REMOVE_DEVICE:
        return "IRP_MN_QUERY_REMOVE_DEVICE";
    case IRP_MN_REMOVE_DEVICE:
        return "IRP_MN_REMOVE_DEVICE";
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        return "IRP_MN_CANCEL_REMOVE_DEVICE";
    case IRP_MN_STOP_DEVICE:
        return "IRP_MN_STOP_DEVICE";
    case IRP_MN_QUERY_STOP_DEVICE:
        return "IRP_MN_QUERY_STOP_DEVICE";
    case IRP_MN_CANCEL_STOP_DEVICE:
        return "IRP_MN_CANCEL_STOP_DEVICE";
    case IRP_MN_SURPRISE_REMOVAL:
        return "IRP_MN_SURPRISE_REMOVAL";
    case IRP_MN_QUERY_CAPABILITIES:
        return "IRP_MN_QUERY_CAPABILITIES";
    case IRP_MN_QUERY_ID:
        return "IRP_MN_QUERY_ID";
    case IRP_MN_QUERY_DEVICE_TEXT:
        return "IRP_MN_QUERY_DEVICE_TEXT";
    default:
        return "IRP_MN_?";
    }
}

// The table follows the order of DEVICE_POWER_STATE, where PowerDeviceUnspecified is 0 and
// PowerDeviceD0 is 1, so D0 gives names[1]. Values outside the table, PowerDeviceMaximum among
// them, give "?".
const char* PowerName(DEVICE_POWER_STATE state) {
    static const char* const names[] = {"unspecified", "D0", "D1", "D2", "D3"};
    return state >= PowerDeviceUnspecified && state <= PowerDeviceD3 ? names[state] : "?";
}

// The longest result is "0x", 16 digits and the terminator, 19 characters, so 24 are enough for
// any 64-bit value.
std::string Hex(ULONG64 value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// The remainder keeps the text to four digits: 12 gives "0012", and 10000 wraps to "0000".
std::u16string FourDigits(unsigned number) {
    char text[8];
    std::snprintf(text, sizeof text, "%04u", number % 10000);
    return Widen(text);
}

// Asks twice: the first call only reports the size needed, the second fills a buffer of that size.
// An unnamed object, or a failed query, gives an empty string.
std::u16string ObjectName(PVOID object) {
    ULONG needed = 0;
    ObQueryNameString(object, nullptr, 0, &needed);
    // The added structure size keeps the buffer large enough to hold the header even when the
    // first call leaves needed at 0.
    std::vector<UCHAR> buffer(needed + sizeof(OBJECT_NAME_INFORMATION));
    auto* info = reinterpret_cast<POBJECT_NAME_INFORMATION>(buffer.data());
    if (!NT_SUCCESS(ObQueryNameString(object, info, static_cast<ULONG>(buffer.size()), &needed)))
        return {};
    // Length counts bytes, not characters. The text lies inside buffer, so it is copied out before
    // the buffer goes.
    return std::u16string(reinterpret_cast<const char16_t*>(info->Name.Buffer),
                          info->Name.Length / sizeof(WCHAR));
}

// Copies the text a query left in IoStatus.Information, with one terminator after each part: the
// list "A", "BC" becomes A, 0, B, C, 0. A null pointer or an empty first part gives an empty
// string. The memory stays the caller's to free.
std::u16string PoolTextToString(ULONG_PTR information, bool list) {
    auto* text = reinterpret_cast<const char16_t*>(information);
    if (!text)
        return {};
    std::u16string result;
    for (;;) {
        std::u16string_view part(text);
        if (part.empty())
            break;
        result.append(part);
        result += u'\0';
        text += part.size() + 1;
        // A single id has just one terminator and nothing readable is promised after it, so only a
        // list may be followed further, up to its empty last part.
        if (!list)
            break;
    }
    return result;
}

// Expects a terminator after every part, the last one included, as PoolTextToString writes them:
// A, 0, B, C, 0 gives "A" and "BC". An empty string gives no parts.
std::vector<std::u16string> Split(const std::u16string& joined) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    while (start < joined.size()) {
        const std::size_t end = joined.find(u'\0', start);
        parts.push_back(joined.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Lives in SendAndWait's own frame, so that function may not return before the completion routine
// has set the event.
struct PnpWait {
    KEVENT done;
};

// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion work here, so the request
// still belongs to SendAndWait, which reads its status and frees it.
NTSTATUS PnpRequestDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(&static_cast<PnpWait*>(context)->done, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends a request to the top of the physical device object's stack and waits
// for its completion; the request's final status.
NTSTATUS SendAndWait(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor,
                     const std::function<void(IO_STACK_LOCATION&)>& parameters, ULONG_PTR* information) {
    // The reference keeps the top device in existence until the request is over, even when the
    // request makes that driver detach and delete it. Each way out of the function has to drop it.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Plug-and-play requests start out as not supported; a driver that does not know the minor
    // code passes the status on unchanged, so this value comes back when nobody handles the
    // request.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    // Has to come before IoSetCompletionRoutine, which stores the routine and its context in this
    // same stack location.
    RtlZeroMemory(next, sizeof *next);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (parameters)
        parameters(*next);
    PnpWait wait;
    KeInitializeEvent(&wait.done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(irp, PnpRequestDone, &wait, TRUE, TRUE, TRUE);
    IoCallDriver(top, irp);
    // Always wait: a driver that returns without completing the request
    // leaves plug-and-play waiting, which the kernel reports as a deadlock.
    KeWaitForSingleObject(&wait.done, Executive, KernelMode, FALSE, nullptr);
    // The status is taken from the request and not from IoCallDriver, whose result may be
    // STATUS_PENDING. It must be read before IoFreeIrp.
    const NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

} // namespace

PnpManager::PnpManager(const MachineConfig& config, const std::filesystem::path& systemDrive)
    : config_(config) {
    for (const auto& installation : config.drivers)
        drivers_.push_back(std::make_unique<DriverService>(
            installation, systemDrive, MachineLibraryDirectory(), config.keepDriverImagesMapped));
    // The configured count is held between 1 and kMaxSlots: 0 gives one slot, 12 gives eight.
    const unsigned count = std::clamp(config.pciSlots, 1u, PciSlotLayout::kMaxSlots);
    slots_.resize(count);
    for (unsigned index = 0; index < count; ++index)
        slots_[index].index = static_cast<int>(index);
}

// Sends nothing to the driver stacks, and the hook set by Start holds a pointer to this object, so
// Stop has to run before the manager is destroyed.
PnpManager::~PnpManager() = default;

// Null for a negative or too large number; the public operations turn that into an error status or
// do nothing.
PnpManager::Slot* PnpManager::SlotAt(int slot) {
    return slot >= 0 && slot < static_cast<int>(slots_.size()) ? &slots_[slot] : nullptr;
}

const PnpManager::Slot* PnpManager::SlotAt(int slot) const {
    return slot >= 0 && slot < static_cast<int>(slots_.size()) ? &slots_[slot] : nullptr;
}

// Slot -1 marks a step that belongs to no slot, such as a DriverEntry. The lock is shared with
// Log, which may be called while steps are being recorded.
void PnpManager::Record(int slot, std::string step, NTSTATUS status) {
    std::lock_guard guard(logLock_);
    log_.push_back({ntemu::Now(), slot, std::move(step), status});
}

void PnpManager::Problem(std::string text) {
    problems_.push_back(std::move(text));
}

// Works upwards: driver installation, bus driver, request hook, driver loading, then the cards. A
// failed installation or bus driver ends the boot at once, before any card is inserted.
BootResult PnpManager::Start() {
    BootResult result;
    for (auto& driver : drivers_) {
        std::string error;
        if (!NT_SUCCESS(driver->Install(config_.reinstallDrivers, &error))) {
            result.ok = false;
            result.error = "installing " + Narrow(driver->Service()) + ": " + error;
            return result;
        }
    }
    NTSTATUS status = bus_.Load();
    if (!NT_SUCCESS(status)) {
        result.ok = false;
        result.error = std::string("the PCI bus driver did not load: ") + NtStatusName(status);
        return result;
    }
    // Set before the first card goes in, so requests a driver makes while its device is being
    // added or started are logged too.
    ntemu::SetPnpRequestHook([this](PDEVICE_OBJECT device, ntemu::PnpRequestKind kind) {
        PDEVICE_OBJECT pdo = ntemu::PhysicalDeviceOf(device);
        // A device with no physical device object beneath it cannot be traced to a slot and is
        // logged under -1.
        const int slot = pdo ? PciBusDriver::ExtensionOf(pdo)->slot : -1;
        Record(slot,
               kind == ntemu::PnpRequestKind::DeviceState ? "IoInvalidateDeviceState"
                                                          : "IoInvalidateDeviceRelations",
               STATUS_SUCCESS);
    });
    // A driver that does not load is reported; the boot goes on without it.
    if (config_.loadDriversAtBoot)
        for (auto& driver : drivers_)
            Load(*driver);
    // Cards take the slots in order, and those beyond the last slot are left out: with two slots
    // and three cards, the third is not inserted.
    for (std::size_t index = 0; index < config_.cards.size() && index < slots_.size(); ++index)
        Insert(config_.cards[index], static_cast<int>(index));
    return result;
}

void PnpManager::Stop(ShutdownReport& report) {
    // The programs have ended; a close a completion handed to a worker a
    // moment ago still goes to the stacks before they come down.
    ntemu::IoWaitForDeferredCloses();
    // Teardown runs from the top down: stacks, function drivers, cards and physical device
    // objects, then the bus driver. Each layer still uses the one below it while it is being taken
    // down.
    for (Slot& slot : slots_) {
        if (!HasStack(slot))
            continue;
        RemoveStack(slot, false);
        // RemoveStack leaves the state alone; without this line HasStack would go on reporting a
        // stack that has been removed.
        slot.state = DeviceState::Disabled;
    }
    for (auto& driver : drivers_) {
        if (driver->Loaded())
            Unload(*driver);
        std::vector<std::u16string> leftovers;
        std::string error;
        // The comparison is with STATUS_SUCCESS itself, not NT_SUCCESS, so other success codes
        // such as STATUS_PENDING are reported as problems as well.
        if (driver->SettleUnload(&leftovers, &error) != STATUS_SUCCESS)
            UnloadProblem(error, leftovers);
    }
    for (Slot& slot : slots_)
        if (slot.card)
            TakeOffBus(slot);
    std::vector<std::u16string> leftovers;
    if (!NT_SUCCESS(bus_.Unload(&leftovers)))
        Problem("the PCI bus driver kept " + std::to_string(leftovers.size()) + " device(s)");
    // The hook captured this manager, so it is cleared before the manager can go away.
    ntemu::SetPnpRequestHook(nullptr);
    report.problems.insert(report.problems.end(), problems_.begin(), problems_.end());
    problems_.clear();
}

// Cards that left the bus are kept because drivers and physical device objects may still hold
// pointers to them while their stacks come down. Call this only when nothing can reach them any
// more.
void PnpManager::ReleaseRetiredCards() {
    retired_.clear();
}

// ---- arrival and departure --------------------------------------------------------------------

int PnpManager::Insert(const CardSettings& settings, int slot) {
    // A negative slot asks for the first free one. The result is the slot used, or -1 when none is
    // free, the number is out of range or the slot is taken. A card whose driver fails still
    // counts as inserted; Status tells how it fared.
    if (slot < 0) {
        auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.card; });
        if (free == slots_.end())
            return -1;
        slot = free->index;
    }
    Slot* target = SlotAt(slot);
    if (!target || target->card)
        return -1;
    PlugIn(*target, settings);
    return slot;
}

// The card and its registers must be in place before the physical device object is made, and
// Enumerate must finish before BringUp, which needs the driver that it chose.
void PnpManager::PlugIn(Slot& slot, const CardSettings& settings) {
    slot.resources = AssignResources(slot.index, settings.resources, settings.interruptLine);
    // The card gets an interrupt line even when its resources hold none: in slot 3 that is Irq(3,
    // 0) = 16 + 3 = 19.
    const unsigned irq =
        slot.resources.irqs.empty() ? PciSlotLayout::Irq(slot.index, 0) : slot.resources.irqs[0];
    slot.card = std::make_shared<CardOnBus>(slot.index, irq, lines_, buses_, settings);
    for (std::size_t range = 0; range < slot.resources.memory.size(); ++range) {
        const auto& memory = slot.resources.memory[range];
        ntemu::RegisterDeviceRegisters(memory.start, memory.length,
                                       &slot.card->Range(static_cast<unsigned>(range)));
    }
    NTSTATUS status = bus_.CreatePdo(slot.index, config_.pciBusNumber, slot.card.get(), &slot.pdo);
    Record(slot.index, "card inserted", status);
    if (!NT_SUCCESS(status)) {
        // The card stays in the slot without a device object, so the slot remains occupied, Enable
        // refuses it, and Remove or Pull can still take the card out.
        slot.pdo = nullptr;
        slot.state = DeviceState::NoDriver;
        slot.lastStatus = status;
        return;
    }
    Enumerate(slot);
    BringUp(slot);
}

// Order matters: the two ids form the key path, WriteEnumKey creates that key, AssignDriver reads
// it and fills in the class and driver fields, and only then is the node registered.
void PnpManager::Enumerate(Slot& slot) {
    const std::vector<std::u16string> deviceId = QueryIds(slot, BusQueryDeviceID);
    const std::vector<std::u16string> instanceId = QueryIds(slot, BusQueryInstanceID);
    // A bus query that fails or returns nothing is replaced by a fixed id, so the key path never
    // has an empty component.
    slot.deviceId = deviceId.empty() ? u"PCI\\UNKNOWN" : deviceId.front();
    slot.instanceId = instanceId.empty() ? u"0" : instanceId.front();

    ntemu::DeviceNodeInfo& node = slot.node;
    node = {};
    node.hardwareIds = QueryIds(slot, BusQueryHardwareIDs);
    node.compatibleIds = QueryIds(slot, BusQueryCompatibleIDs);
    node.description = QueryText(slot, DeviceTextDescription);
    node.locationInformation = QueryText(slot, DeviceTextLocationInformation);
    node.enumeratorName = u"PCI";
    node.busTypeGuid = kPciBusTypeGuid;
    node.legacyBusType = PCIBus;
    node.busNumber = config_.pciBusNumber;
    node.removalPolicy = RemovalPolicyExpectSurpriseRemoval;
    node.enumKeyPath = std::u16string(kControlSetKey) + u"\\Enum\\" + slot.deviceId + u"\\" + slot.instanceId;

    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof capabilities;
    capabilities.Version = 1;
    // All bits set means "not supplied" for Address and UINumber. The fields are preset to it, and
    // a value the stack did not change is left out of the node and the registry.
    capabilities.Address = ~0u;
    capabilities.UINumber = ~0u;
    if (NT_SUCCESS(SendPnp(
            slot, IRP_MN_QUERY_CAPABILITIES,
            [&](IO_STACK_LOCATION& stack) {
                stack.Parameters.DeviceCapabilities.Capabilities = &capabilities;
            },
            nullptr, false))) {
        if (capabilities.Address != ~0u)
            node.address = capabilities.Address;
        if (capabilities.UINumber != ~0u)
            node.uiNumber = capabilities.UINumber;
    }

    WriteEnumKey(slot);
    AssignDriver(slot);
    ntemu::RegisterDeviceNode(slot.pdo, node);

    // Set here, before AddDevice and start, so that the driver meets these limits the first time
    // it asks for a DMA adapter. SetDmaOptions can replace them later.
    const card::PciResources resources = slot.card->Resources();
    ntemu::DmaAdapterOptions dma;
    dma.adapterAvailable = resources.bus_master;
    dma.mapRegisters = resources.dma_map_registers;
    dma.addressBits = resources.dma_address_bits;
    dma.failCommonBuffers = resources.common_buffer_available ? 0 : ntemu::DmaAdapterOptions::kAlways;
    ntemu::SetDmaAdapterOptions(slot.pdo, dma);
}

// Runs on every insertion, and the key may remain from an earlier one. DeviceDesc and ConfigFlags
// are written only if absent, so values set since the first installation survive; the values the
// device itself reports are refreshed each time.
void PnpManager::WriteEnumKey(Slot& slot) {
    RegistryKey key;
    if (!NT_SUCCESS(RegistryKey::Create(slot.node.enumKeyPath, &key))) {
        Problem("slot " + std::to_string(slot.index) + ": cannot create its enumeration key");
        return;
    }
    if (!key.QueryString(u"DeviceDesc"))
        key.SetString(u"DeviceDesc", slot.node.description);
    key.SetMultiString(u"HardwareID", slot.node.hardwareIds);
    key.SetMultiString(u"CompatibleIDs", slot.node.compatibleIds);
    key.SetString(u"LocationInformation", slot.node.locationInformation);
    if (slot.node.uiNumber)
        key.SetDword(u"UINumber", *slot.node.uiNumber);
    if (slot.node.address)
        key.SetDword(u"Address", *slot.node.address);
    if (!key.QueryDword(u"ConfigFlags"))
        key.SetDword(u"ConfigFlags", 0);
    RegistryKey parameters;
    RegistryKey::Create(slot.node.enumKeyPath + u"\\Device Parameters", &parameters);
}

// The device keeps the driver it was installed with; a new device gets the
// first installed driver that serves one of its ids, and its software key.
void PnpManager::AssignDriver(Slot& slot) {
    // Cleared first because the slot may still point to the driver of an earlier card. If the key
    // cannot be opened it stays null, and BringUp then sets NoDriver.
    slot.driver = nullptr;
    RegistryKey key;
    if (!NT_SUCCESS(RegistryKey::Open(slot.node.enumKeyPath, &key, KEY_ALL_ACCESS)))
        return;
    const std::u16string installed = key.QueryString(u"Service").value_or(u"");
    std::u16string matched;
    for (auto& driver : drivers_) {
        if (!installed.empty() && EqualIgnoringCase(installed, driver->Service())) {
            slot.driver = driver.get();
            break;
        }
    }
    // Reached by a new device, and also by one whose recorded service is not among the installed
    // drivers. The order of drivers_ decides when several of them match.
    if (!slot.driver) {
        for (auto& driver : drivers_) {
            matched = driver->Match(slot.node.hardwareIds, slot.node.compatibleIds);
            if (!matched.empty()) {
                slot.driver = driver.get();
                break;
            }
        }
    }
    if (!slot.driver) {
        slot.state = DeviceState::NoDriver;
        return;
    }
    std::u16string driverKey = key.QueryString(u"Driver").value_or(u"");
    const std::u16string classKey = std::u16string(kControlSetKey) + u"\\Control\\Class\\" + kMediaClassGuid;
    // An empty Driver value means the device has no software key yet. A device seen before keeps
    // its number and with it the settings stored there.
    if (driverKey.empty()) {
        RegistryKey classes;
        RegistryKey::Create(classKey, &classes);
        const std::vector<std::u16string> used = classes.SubkeyNames();
        unsigned number = 0;
        // Finds the lowest free number: if the class key holds 0000, 0001 and 0003, the new device
        // gets 0002.
        while (std::any_of(used.begin(), used.end(),
                           [&](const std::u16string& name) { return name == FourDigits(number); }))
            ++number;
        driverKey = std::u16string(kMediaClassGuid) + u"\\" + FourDigits(number);
        key.SetString(u"Service", slot.driver->Service());
        key.SetString(u"Class", kMediaClassName);
        key.SetString(u"ClassGUID", kMediaClassGuid);
        key.SetString(u"Driver", driverKey);
        RegistryKey software;
        if (NT_SUCCESS(RegistryKey::Create(std::u16string(kControlSetKey) + u"\\Control\\Class\\" + driverKey,
                                           &software))) {
            software.SetString(u"DriverDesc", slot.node.description);
            software.SetString(u"MatchingDeviceId", matched);
        }
    }
    slot.node.className = kMediaClassName;
    slot.node.classGuid = kMediaClassGuid;
    slot.node.driverKeyName = driverKey;
    slot.node.driverKeyPath = std::u16string(kControlSetKey) + u"\\Control\\Class\\" + driverKey;
}

// The driver stack must already have been removed, since the physical device object at its bottom
// is deleted here. Pull has retired the card by then, so the first block is skipped for it.
void PnpManager::TakeOffBus(Slot& slot) {
    if (slot.card) {
        // The pin first, so that no service routine loops on a card whose
        // registers no longer answer.
        slot.card->ReleasePin();
        for (const auto& memory : slot.resources.memory)
            ntemu::UnregisterDeviceRegisters(memory.start);
        slot.card->LeaveBus();
        // The card is retired, not destroyed: the extension of the physical device object holds a
        // plain pointer to it, and that object is deleted only below.
        retired_.push_back(std::move(slot.card));
    }
    if (slot.pdo) {
        ntemu::UnregisterDeviceNode(slot.pdo);
        bus_.DeletePdo(slot.pdo);
        slot.pdo = nullptr;
    }
    // The driver, node and resources are left as they were. A set slot.driver is therefore no sign
    // that a stack exists; HasStack goes by the state alone.
    slot.state = DeviceState::Empty;
    slot.power = PowerDeviceUnspecified;
}

// ---- driver stacks ----------------------------------------------------------------------------

bool PnpManager::HasStack(const Slot& slot) const {
    return slot.state == DeviceState::Added || slot.state == DeviceState::Started ||
           slot.state == DeviceState::Stopped;
}

NTSTATUS PnpManager::Load(DriverService& driver) {
    std::string error;
    const NTSTATUS status = driver.Load(&error);
    Record(-1, "DriverEntry " + Narrow(driver.Service()) + (error.empty() ? "" : ": " + error), status);
    return status;
}

void PnpManager::Unload(DriverService& driver) {
    std::vector<std::u16string> leftovers;
    std::string error;
    const NTSTATUS status = driver.Unload(&leftovers, &error);
    Record(-1, "DriverUnload " + Narrow(driver.Service()), status);
    if (!NT_SUCCESS(status))
        UnloadProblem(error, leftovers);
}

void PnpManager::UnloadProblem(std::string error, const std::vector<std::u16string>& leftovers) {
    for (const auto& name : leftovers)
        error += " " + Narrow(name);
    Problem(error);
}

// Loads the driver on first need. One that failed at boot is tried again here, for each device
// that is brought up with it.
bool PnpManager::LoadDriver(Slot& slot) {
    if (slot.driver->Loaded())
        return true;
    const NTSTATUS status = Load(*slot.driver);
    if (NT_SUCCESS(status))
        return true;
    slot.state = DeviceState::DriverFailed;
    slot.lastStatus = status;
    return false;
}

// Used for a new card and again by Enable, so AddDevice runs afresh on the same physical device
// object each time. The outcome is left in state and lastStatus.
void PnpManager::BringUp(Slot& slot) {
    if (!slot.driver || !slot.pdo) {
        slot.state = DeviceState::NoDriver;
        return;
    }
    if (!LoadDriver(slot))
        return;
    PDRIVER_OBJECT driver = slot.driver->Object();
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    // A driver that set no AddDevice routine ends up in AddFailed with STATUS_NOT_SUPPORTED.
    const NTSTATUS status = addDevice ? addDevice(driver, slot.pdo) : STATUS_NOT_SUPPORTED;
    Record(slot.index, "AddDevice", status);
    slot.lastStatus = status;
    if (!NT_SUCCESS(status)) {
        // Must be set before UnloadIfUnused, which looks at the state of each slot.
        slot.state = DeviceState::AddFailed;
        if (slot.pdo->AttachedDevice)
            Problem("slot " + std::to_string(slot.index) +
                    ": AddDevice failed and left a device on the stack");
        UnloadIfUnused(slot.driver);
        return;
    }
    slot.state = DeviceState::Added;
    StartStack(slot);
}

// Serves the first start and a restart after a stop; both hand over the resources the slot was
// given at insertion. The lists are locals, which is enough because SendPnp returns only after the
// request has completed.
void PnpManager::StartStack(Slot& slot) {
    ResourceLists lists(slot.resources, config_.pciBusNumber);
    // Stays in force when the resource lists could not be allocated; no start is sent then, and
    // the stack is removed just as after a refused start.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (lists.Allocated()) {
        status = SendPnp(slot, IRP_MN_START_DEVICE, [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.StartDevice.AllocatedResources = lists.Raw();
            stack.Parameters.StartDevice.AllocatedResourcesTranslated = lists.Translated();
        });
    }
    slot.lastStatus = status;
    if (NT_SUCCESS(status)) {
        slot.state = DeviceState::Started;
        slot.power = PowerDeviceD0;
        return;
    }
    // A stack that does not start is removed again.
    RemoveStack(slot, false);
    slot.state = DeviceState::StartFailed;
    slot.lastStatus = status;
    UnloadIfUnused(slot.driver);
}

// Needs a physical device object, and leaves slot.state to the caller, which must change it before
// calling UnloadIfUnused.
void PnpManager::RemoveStack(Slot& slot, bool surprise) {
    // Surprise removal is announced only to a device that has been started; one that was merely
    // added goes straight to IRP_MN_REMOVE_DEVICE.
    if (surprise && (slot.state == DeviceState::Started || slot.state == DeviceState::Stopped))
        SendPnp(slot, IRP_MN_SURPRISE_REMOVAL);
    SendPnp(slot, IRP_MN_REMOVE_DEVICE);
    // By now the driver should have detached and deleted its device, leaving the physical device
    // object alone. Anything still attached is reported among the problems.
    if (slot.pdo->AttachedDevice)
        Problem("slot " + std::to_string(slot.index) +
                ": the driver's device stayed on the stack after IRP_MN_REMOVE_DEVICE");
    slot.power = PowerDeviceUnspecified;
}

// Acts only if the configuration asks for it, and keeps a driver that still serves a stack in any
// slot. With two cards on one driver, removing the first leaves it loaded.
void PnpManager::UnloadIfUnused(DriverService* driver) {
    if (!config_.unloadDriverWithLastDevice || !driver || !driver->Loaded())
        return;
    for (const Slot& slot : slots_)
        if (slot.driver == driver && HasStack(slot))
            return;
    Unload(*driver);
}

// ---- requests ---------------------------------------------------------------------------------

NTSTATUS PnpManager::SendPnp(Slot& slot, UCHAR minor,
                             const std::function<void(IO_STACK_LOCATION&)>& parameters,
                             ULONG_PTR* information, bool record) {
    // The identification queries pass record as false, which keeps them out of the log while state
    // changes are recorded.
    const NTSTATUS status = SendAndWait(slot.pdo, IRP_MJ_PNP, minor, parameters, information);
    if (record)
        Record(slot.index, MinorName(minor), status);
    return status;
}

NTSTATUS PnpManager::SendPower(Slot& slot, DEVICE_POWER_STATE state) {
    const NTSTATUS status = SendAndWait(
        slot.pdo, IRP_MJ_POWER, IRP_MN_SET_POWER,
        [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.Power.Type = DevicePowerState;
            stack.Parameters.Power.State.DeviceState = state;
            stack.Parameters.Power.ShutdownType = state == PowerDeviceD0 ? PowerActionNone : PowerActionSleep;
        },
        nullptr);
    Record(slot.index, std::string("IRP_MN_SET_POWER ") + PowerName(state), status);
    return status;
}

// Hardware and compatible ids come as lists, device and instance ids as one string. An
// unsuccessful or empty answer gives no ids, for which Enumerate has its fallbacks.
std::vector<std::u16string> PnpManager::QueryIds(Slot& slot, BUS_QUERY_ID_TYPE type) {
    ULONG_PTR information = 0;
    const NTSTATUS status = SendPnp(
        slot, IRP_MN_QUERY_ID, [&](IO_STACK_LOCATION& stack) { stack.Parameters.QueryId.IdType = type; },
        &information, false);
    if (!NT_SUCCESS(status) || !information)
        return {};
    const bool list = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
    std::vector<std::u16string> ids = Split(PoolTextToString(information, list));
    // The answer is pool memory that passes to whoever asked, so it is freed here, after Split has
    // made its own copies.
    ExFreePool(reinterpret_cast<PVOID>(information));
    return ids;
}

std::u16string PnpManager::QueryText(Slot& slot, DEVICE_TEXT_TYPE type) {
    ULONG_PTR information = 0;
    const NTSTATUS status = SendPnp(
        slot, IRP_MN_QUERY_DEVICE_TEXT,
        [&](IO_STACK_LOCATION& stack) {
            stack.Parameters.QueryDeviceText.DeviceTextType = type;
            stack.Parameters.QueryDeviceText.LocaleId = 0x409;
        },
        &information, false);
    if (!NT_SUCCESS(status) || !information)
        return {};
    std::u16string text(reinterpret_cast<const char16_t*>(information));
    ExFreePool(reinterpret_cast<PVOID>(information));
    return text;
}

// ---- operations -------------------------------------------------------------------------------

void PnpManager::Pull(int index) {
    // Unlike Remove, nobody is asked: the hardware goes first and the driver learns of it
    // afterwards through a surprise removal.
    Slot* slot = SlotAt(index);
    if (!slot || !slot->card)
        return;
    // The card is gone at once: its pin falls, its registers stop decoding.
    slot->card->ReleasePin();
    for (const auto& memory : slot->resources.memory)
        ntemu::UnregisterDeviceRegisters(memory.start);
    slot->card->LeaveBus();
    // Leaves slot->card null while the stack is still there, so CardIn already finds nothing. The
    // card object lives on in retired_ for code that still points to it.
    retired_.push_back(std::move(slot->card));
    Record(index, "card pulled", STATUS_SUCCESS);
    DriverService* driver = slot->driver;
    if (HasStack(*slot))
        RemoveStack(*slot, true);
    TakeOffBus(*slot);
    UnloadIfUnused(driver);
}

// The orderly way out: the stack may refuse, and then the card stays in the slot with its device
// as it was. A device without a stack is taken off the bus without a query.
NTSTATUS PnpManager::Remove(int index) {
    Slot* slot = SlotAt(index);
    if (!slot || !slot->card)
        return STATUS_NO_SUCH_DEVICE;
    if (HasStack(*slot)) {
        const NTSTATUS query = SendPnp(*slot, IRP_MN_QUERY_REMOVE_DEVICE);
        if (!NT_SUCCESS(query)) {
            // Drivers that had already agreed are waiting for a removal; the cancel returns them
            // to normal work.
            SendPnp(*slot, IRP_MN_CANCEL_REMOVE_DEVICE);
            slot->lastStatus = query;
            return query;
        }
        RemoveStack(*slot, false);
    }
    DriverService* driver = slot->driver;
    TakeOffBus(*slot);
    Record(index, "card removed", STATUS_SUCCESS);
    // Comes after TakeOffBus has set the slot to Empty, so this slot no longer counts as a user of
    // the driver.
    UnloadIfUnused(driver);
    return STATUS_SUCCESS;
}

// Removes the driver's stack but keeps the card and its physical device object, so Enable can
// bring the device up again. With abandonAfterQuery the removal is cancelled even if the stack
// agreed, so a success status then does not mean that the device is disabled.
NTSTATUS PnpManager::Disable(int index, bool abandonAfterQuery) {
    Slot* slot = SlotAt(index);
    if (!slot || !HasStack(*slot))
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS query = SendPnp(*slot, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(query) || abandonAfterQuery) {
        SendPnp(*slot, IRP_MN_CANCEL_REMOVE_DEVICE);
        return query;
    }
    RemoveStack(*slot, false);
    slot->state = DeviceState::Disabled;
    UnloadIfUnused(slot->driver);
    return query;
}

// Accepts only states in which a driver is assigned but no stack exists. BringUp returns nothing,
// so its result is read from lastStatus.
NTSTATUS PnpManager::Enable(int index) {
    Slot* slot = SlotAt(index);
    if (!slot || !slot->pdo)
        return STATUS_NO_SUCH_DEVICE;
    switch (slot->state) {
    case DeviceState::Disabled:
    case DeviceState::StartFailed:
    case DeviceState::AddFailed:
    case DeviceState::DriverFailed:
        BringUp(*slot);
        return slot->lastStatus;
    default:
        return STATUS_INVALID_DEVICE_STATE;
    }
}

// Holds a started device between query and stop, keeping its stack. The result is the query's
// status; that of the stop request itself goes to lastStatus. From Stopped, Restart starts the
// device again with the same resources.
NTSTATUS PnpManager::StopDevice(int index, bool abandonAfterQuery) {
    Slot* slot = SlotAt(index);
    if (!slot || slot->state != DeviceState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    const NTSTATUS query = SendPnp(*slot, IRP_MN_QUERY_STOP_DEVICE);
    if (!NT_SUCCESS(query) || abandonAfterQuery) {
        SendPnp(*slot, IRP_MN_CANCEL_STOP_DEVICE);
        return query;
    }
    slot->lastStatus = SendPnp(*slot, IRP_MN_STOP_DEVICE);
    slot->state = DeviceState::Stopped;
    return query;
}

NTSTATUS PnpManager::Restart(int index) {
    Slot* slot = SlotAt(index);
    if (!slot || slot->state != DeviceState::Stopped)
        return STATUS_INVALID_DEVICE_STATE;
    StartStack(*slot);
    return slot->lastStatus;
}

NTSTATUS PnpManager::ChangePower(Slot& slot, DEVICE_POWER_STATE state) {
    const NTSTATUS status = SendPower(slot, state);
    // The new state is noted whatever the driver answered, so Suspend and Resume go by the state
    // last requested.
    slot.power = state;
    // Done after the request has completed, so the driver can still save the card's registers
    // while it handles the change to D3.
    if (state == PowerDeviceD3 && config_.cardsLosePowerInD3 && slot.card && slot.card->Card())
        slot.card->Card()->knobs().lose_registers(true);
    return status;
}

void PnpManager::Suspend() {
    for (Slot& slot : slots_) {
        if (slot.state == DeviceState::Started && slot.power != PowerDeviceD3)
            ChangePower(slot, PowerDeviceD3);
    }
}

// Wakes every started device that is in D3, including one that SetDevicePower had put there before
// the suspend.
void PnpManager::Resume() {
    for (Slot& slot : slots_) {
        if (slot.state == DeviceState::Started && slot.power == PowerDeviceD3)
            ChangePower(slot, PowerDeviceD0);
    }
}

NTSTATUS PnpManager::SetDevicePower(int index, DEVICE_POWER_STATE state) {
    Slot* slot = SlotAt(index);
    if (!slot || slot->state != DeviceState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    // Shuts out PowerDeviceUnspecified below D0 and PowerDeviceMaximum above D3.
    if (state < PowerDeviceD0 || state > PowerDeviceD3)
        return STATUS_INVALID_PARAMETER;
    return ChangePower(*slot, state);
}

// ---- observation ------------------------------------------------------------------------------

SlotStatus PnpManager::Status(int index) const {
    SlotStatus status;
    status.slot = index;
    const Slot* slot = SlotAt(index);
    if (!slot)
        return status;
    status.state = slot->state;
    status.pdo = slot->pdo;
    // IoGetAttachedDevice takes no reference, so the pointer is good only as long as the stack
    // stays as it is.
    status.stackTop = slot->pdo ? IoGetAttachedDevice(slot->pdo) : nullptr;
    if (slot->pdo)
        status.instanceId = slot->deviceId + u"\\" + slot->instanceId;
    status.hardwareIds = slot->node.hardwareIds;
    status.service = slot->driver ? slot->driver->Service() : u"";
    status.lastStatus = slot->lastStatus;
    status.powerState = slot->power;
    if (!slot->resources.memory.empty())
        status.registerBase = slot->resources.memory.front().start;
    if (!slot->resources.irqs.empty()) {
        status.vector = InterruptLines::VectorOf(slot->resources.irqs.front());
        status.irql = InterruptLines::IrqlOf(slot->resources.irqs.front());
    }
    return status;
}

card::Card* PnpManager::CardIn(int index) {
    Slot* slot = SlotAt(index);
    return slot && slot->card ? slot->card->Card() : nullptr;
}

// Returns a copy made under the lock, so the caller can read it while further steps are recorded.
std::vector<PnpEvent> PnpManager::Log() const {
    std::lock_guard guard(logLock_);
    return log_;
}

const DriverService* PnpManager::Driver(const std::u16string& service) const {
    for (const auto& driver : drivers_)
        if (EqualIgnoringCase(driver->Service(), service))
            return driver.get();
    return nullptr;
}

NTSTATUS PnpManager::SetDmaOptions(int index, const ntemu::DmaAdapterOptions& options) {
    const Slot* slot = SlotAt(index);
    if (!slot || !slot->pdo)
        return STATUS_NO_SUCH_DEVICE;
    return ntemu::SetDmaAdapterOptions(slot->pdo, options);
}

std::string PnpManager::DeviceTree() const {
    std::string tree = "PCI bus " + std::to_string(config_.pciBusNumber) + " (\\Driver\\PCI)\n";
    for (const Slot& slot : slots_) {
        tree += "  slot " + std::to_string(slot.index) + ": ";
        if (!slot.card) {
            tree += "empty\n";
            continue;
        }
        tree += Narrow(slot.deviceId + u"\\" + slot.instanceId) + "\n";
        tree += "    state " + std::string(DeviceStateName(slot.state));
        if (slot.driver)
            tree += ", service " + Narrow(slot.driver->Service());
        if (!NT_SUCCESS(slot.lastStatus))
            tree += ", last status " + std::string(NtStatusName(slot.lastStatus));
        if (slot.state == DeviceState::Started)
            tree += std::string(", power ") + PowerName(slot.power);
        tree += "\n";
        for (const auto& memory : slot.resources.memory)
            tree += "    memory " + Hex(memory.start) + " length " + Hex(memory.length) + "\n";
        for (const auto& port : slot.resources.ports)
            tree += "    ports " + Hex(port.start) + " length " + Hex(port.length) + "\n";
        for (unsigned irq : slot.resources.irqs)
            tree += "    IRQ " + std::to_string(irq) + " -> vector " + Hex(InterruptLines::VectorOf(irq)) +
                    " IRQL " + std::to_string(InterruptLines::IrqlOf(irq)) +
                    (slot.resources.latched ? " latched" : "") + "\n";
        // Climbs from the physical device object to the top of the stack, so the bus driver's
        // device is listed first and the uppermost one last.
        for (PDEVICE_OBJECT device = slot.pdo; device; device = device->AttachedDevice) {
            std::u16string name = ObjectName(device);
            tree += "    " +
                    Narrow(device->DriverObject->DriverName.Buffer
                               ? std::u16string(reinterpret_cast<const char16_t*>(
                                                    device->DriverObject->DriverName.Buffer),
                                                device->DriverObject->DriverName.Length / sizeof(WCHAR))
                               : u"?") +
                    " " + (name.empty() ? "(unnamed device)" : Narrow(name)) + "\n";
        }
    }
    return tree;
}

} // namespace machine
