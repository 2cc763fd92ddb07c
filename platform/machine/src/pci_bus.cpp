// The PCI bus driver: ids from configuration data, and the physical device
// objects that answer plug-and-play's identification queries, complete the
// state requests a bus completes, and record the power states they are set to.
#include "pci_bus.h"

#include "registry_key.h"

#include <ntemu/io.h>

#include <cstdio>
#include <cstring>

namespace machine {

namespace {

// Marks the buffers that answer queries. They are freed by whoever asked, not here, so the tag is
// what ties a forgotten one to this driver.
constexpr ULONG kPciPoolTag = HCX_TAG('P', 'c', 'i', 'B');

// printf ignores surplus arguments, so the zero defaults let one function serve patterns of one to
// four numbers. The longest id, with SUBSYS and REV, has 44 characters and fits the buffer.
std::u16string Format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return Widen(text);
}

// The subsystem id goes into the high half: id 0x1234 of vendor 0x5678 gives 0x12345678. Widening
// before the shift keeps it out of signed int arithmetic.
unsigned SubsystemWord(const card::PciIdentity& id) {
    return (unsigned(id.subsystem_id) << 16) | id.subsystem_vendor_id;
}

// A NUL-terminated text (or, for a list, each text and a final NUL) in paged
// pool, as plug-and-play takes an answer to IRP_MN_QUERY_ID and frees it.
PWCHAR PoolText(const std::vector<std::u16string>& texts, bool list) {
    // As a list, "A" and "B" become A, NUL, B, NUL, NUL. As a single text only the first entry is
    // taken, which lets a caller pass a whole id list to get its head.
    std::u16string joined;
    for (const auto& text : texts) {
        joined += text;
        joined += u'\0';
        if (!list)
            break;
    }
    if (list)
        joined += u'\0';
    // The terminators are already part of the joined text, so they are counted: the list of "A"
    // and "B" is 5 units, 10 bytes.
    const SIZE_T bytes = joined.size() * sizeof(char16_t);
    auto* buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, bytes, kPciPoolTag));
    if (buffer)
        std::memcpy(buffer, joined.data(), bytes);
    return buffer;
}

std::u16string LocationOf(const PciDeviceExtension& extension) {
    return Format("PCI bus %u, device %u, function 0", extension.busNumber,
                  PciSlotLayout::DeviceNumber(extension.slot));
}

// The device id is the first entry of the hardware ids, so the two answers agree by construction.
// The output is written only on success; a failed allocation leaves the old value.
NTSTATUS QueryId(const PciDeviceExtension& extension, BUS_QUERY_ID_TYPE type, ULONG_PTR* information) {
    const card::PciIdentity identity = extension.device->Identity();
    PWCHAR answer = nullptr;
    switch (type) {
    case BusQueryDeviceID:
        answer = PoolText(PciHardwareIds(identity), false);
        break;
    case BusQueryHardwareIDs:
        answer = PoolText(PciHardwareIds(identity), true);
        break;
    case BusQueryCompatibleIDs:
        answer = PoolText(PciCompatibleIds(identity), true);
        break;
    case BusQueryInstanceID:
        answer = PoolText({PciInstanceId(extension.busNumber, PciSlotLayout::DeviceNumber(extension.slot))},
                          false);
        break;
    default:
        // PdoPnp takes this as "not answered" and leaves the request with the status it came with.
        return STATUS_NOT_SUPPORTED;
    }
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    *information = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

NTSTATUS QueryText(const PciDeviceExtension& extension, DEVICE_TEXT_TYPE type, ULONG_PTR* information) {
    std::u16string text;
    if (type == DeviceTextDescription)
        text = PciClassDescription(extension.device->Identity().class_code);
    else if (type == DeviceTextLocationInformation)
        text = LocationOf(extension);
    else
        return STATUS_NOT_SUPPORTED;
    PWCHAR answer = PoolText({text}, false);
    if (!answer)
        return STATUS_INSUFFICIENT_RESOURCES;
    *information = reinterpret_cast<ULONG_PTR>(answer);
    return STATUS_SUCCESS;
}

// Writes into the structure the requester supplied; fields not named here keep the values it put
// there.
void FillCapabilities(const PciDeviceExtension& extension, DEVICE_CAPABILITIES& capabilities) {
    capabilities.DeviceD1 = 0;
    capabilities.DeviceD2 = 0;
    capabilities.Removable = 0;
    capabilities.SurpriseRemovalOK = 0;
    capabilities.UniqueID = 0;
    // The device number fills the high word and the function number, 0, the low one: device 4
    // gives 0x00040000.
    capabilities.Address = PciSlotLayout::DeviceNumber(extension.slot) << 16;
    // Slots count from 0 here, the number shown to a user from 1.
    capabilities.UINumber = static_cast<ULONG>(extension.slot) + 1;
    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every state below working, shutdown included, maps to D3, in line with D1 and D2 being
    // reported as unsupported above. With both wake fields unspecified, the device cannot wake the
    // system.
    for (int state = PowerSystemSleeping1; state < POWER_SYSTEM_MAXIMUM; ++state)
        capabilities.DeviceState[state] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemUnspecified;
    capabilities.DeviceWake = PowerDeviceUnspecified;
    capabilities.D3Latency = 100;
}

NTSTATUS TargetRelation(PDEVICE_OBJECT pdo, ULONG_PTR* information) {
    // The structure already has room for one object, so its plain size is enough.
    auto* relations = static_cast<PDEVICE_RELATIONS>(
        ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPciPoolTag));
    if (!relations)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The receiver of the relations drops this reference when done. It is taken after the
    // allocation succeeded, so the failure path has none to give back.
    ObReferenceObject(pdo);
    relations->Count = 1;
    relations->Objects[0] = pdo;
    *information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// The physical device object is the bottom of its stack: each request ends here and is completed,
// not passed down. Status and information start from the request's own values, so a case that sets
// neither returns them unchanged.
NTSTATUS PdoPnp(PDEVICE_OBJECT pdo, PIRP irp) {
    PciDeviceExtension& extension = *PciBusDriver::ExtensionOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status; // what nobody answered stays as it was
    ULONG_PTR information = irp->IoStatus.Information;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        extension.started = true;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
        // Removal only clears the flag; the device object itself stays until DeletePdo is called.
        extension.started = false;
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_ID:
        status = QueryId(extension, stack->Parameters.QueryId.IdType, &information);
        if (status == STATUS_NOT_SUPPORTED)
            status = irp->IoStatus.Status;
        break;
    case IRP_MN_QUERY_DEVICE_TEXT:
        status = QueryText(extension, stack->Parameters.QueryDeviceText.DeviceTextType, &information);
        break;
    case IRP_MN_QUERY_CAPABILITIES:
        FillCapabilities(extension, *stack->Parameters.DeviceCapabilities.Capabilities);
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Other relation types, such as bus relations, keep their incoming status.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            status = TargetRelation(pdo, &information);
        break;
    default:
        break;
    }
    // The results go in before completion, after which the request may no longer be touched; that
    // is why the local status is returned.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS PdoPower(PDEVICE_OBJECT pdo, PIRP irp) {
    PciDeviceExtension& extension = *PciBusDriver::ExtensionOf(pdo);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    if (stack->MinorFunction == IRP_MN_SET_POWER) {
        // Only a device state is recorded and reported to the power manager. A system state
        // succeeds without changing anything here.
        if (stack->Parameters.Power.Type == DevicePowerState) {
            extension.powerState = stack->Parameters.Power.State.DeviceState;
            PoSetPowerState(pdo, DevicePowerState, stack->Parameters.Power.State);
        }
        status = STATUS_SUCCESS;
    } else if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
        status = STATUS_SUCCESS;
    }
    // Must come before completion, while the request and its stack location are still valid; it
    // allows the next power request to be delivered.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Other requests reach a bus's device only by mistake.
NTSTATUS PdoOther(PDEVICE_OBJECT, PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Windows does not unload a driver that has no unload routine, so there is one although nothing is
// left to free: the device objects are deleted through DeletePdo.
VOID PciUnload(PDRIVER_OBJECT) {}

NTSTATUS PciDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->MajorFunction[IRP_MJ_PNP] = PdoPnp;
    driver->MajorFunction[IRP_MJ_POWER] = PdoPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = PdoOther;
    driver->DriverUnload = PciUnload;
    return STATUS_SUCCESS;
}

} // namespace

// Ordered from the most to the least specific, an order that matters: QueryId takes the first as
// the device id. The last entry drops the lowest byte of the class code, so 0x040000 appears as
// CC_040000 and then as CC_0400.
std::vector<std::u16string> PciHardwareIds(const card::PciIdentity& id) {
    const unsigned subsys = SubsystemWord(id);
    return {
        Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", id.vendor_id, id.device_id, subsys,
               id.revision),
        Format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", id.vendor_id, id.device_id, subsys),
        Format("PCI\\VEN_%04X&DEV_%04X&CC_%06X", id.vendor_id, id.device_id, id.class_code),
        Format("PCI\\VEN_%04X&DEV_%04X&CC_%04X", id.vendor_id, id.device_id, id.class_code >> 8),
    };
}

// The broader matches, again from specific to general: first by vendor and device, then by vendor
// and class, and at the end by class alone, which fits cards of any vendor.
std::vector<std::u16string> PciCompatibleIds(const card::PciIdentity& id) {
    return {
        Format("PCI\\VEN_%04X&DEV_%04X&REV_%02X", id.vendor_id, id.device_id, id.revision),
        Format("PCI\\VEN_%04X&DEV_%04X", id.vendor_id, id.device_id),
        Format("PCI\\VEN_%04X&CC_%06X", id.vendor_id, id.class_code),
        Format("PCI\\VEN_%04X&CC_%04X", id.vendor_id, id.class_code >> 8),
        Format("PCI\\VEN_%04X", id.vendor_id),
        Format("PCI\\CC_%06X", id.class_code),
        Format("PCI\\CC_%04X", id.class_code >> 8),
    };
}

// Depends only on bus and device number, so a card in the same slot gets the same id at the next
// boot. The last part is the device number above three function bits: bus 2, device 4 gives
// "3&2411e6f2&0&20".
std::u16string PciInstanceId(ULONG busNumber, ULONG device) {
    return Format("3&%08x&0&%02X", 0x2411e6f0u + busNumber, device << 3);
}

std::u16string PciClassDescription(std::uint32_t classCode) {
    // The shift drops the programming interface byte, so 0x040000 and 0x040001 share a
    // description.
    switch (classCode >> 8) {
    case 0x0400:
        return u"PCI Multimedia Video Device";
    case 0x0401:
        return u"PCI Multimedia Audio Device";
    default:
        return u"PCI Device";
    }
}

// Does not unload the driver; the owner has to call Unload before this object goes.
PciBusDriver::~PciBusDriver() = default;

// Has to succeed before CreatePdo, which creates its devices on the driver object stored here.
NTSTATUS PciBusDriver::Load() {
    return ntemu::IoLoadDriver(u"PCI", u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\PCI",
                               PciDriverEntry, &driver_);
}

// Succeeds when nothing is loaded. After a failure the driver object is kept, so the call can be
// repeated.
NTSTATUS PciBusDriver::Unload(std::vector<std::u16string>* leftovers) {
    if (!driver_)
        return STATUS_SUCCESS;
    NTSTATUS status = ntemu::IoUnloadDriver(driver_, leftovers);
    if (NT_SUCCESS(status))
        driver_ = nullptr;
    return status;
}

NTSTATUS PciBusDriver::CreatePdo(int slot, ULONG busNumber, CardOnBus* device, PDEVICE_OBJECT* pdo) {
    char text[40];
    // The number advances even when the creation below fails, so a name is not tried twice by this
    // object.
    std::snprintf(text, sizeof text, "\\Device\\NTPNP_PCI%04u", nextPdoNumber_++);
    std::u16string name = Widen(text);
    UNICODE_STRING deviceName;
    deviceName.Buffer = reinterpret_cast<PWCHAR>(name.data());
    // Lengths are in bytes without a terminator: the 21 characters of "\Device\NTPNP_PCI0001" give
    // 42. The buffer points into the local string, which therefore has to live past
    // IoCreateDevice.
    deviceName.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
    deviceName.MaximumLength = deviceName.Length;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(PciDeviceExtension), &deviceName, FILE_DEVICE_CONTROLLER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, pdo);
    if (!NT_SUCCESS(status))
        return status;
    // A new device starts in D0 and not started. The extension only borrows the card's pointer,
    // which the queries follow, so the card must outlive the device object. The initializing flag
    // is cleared last, once the extension is filled in.
    auto* extension = static_cast<PciDeviceExtension*>((*pdo)->DeviceExtension);
    *extension = {slot, busNumber, device, PowerDeviceD0, false};
    (*pdo)->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    (*pdo)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void PciBusDriver::DeletePdo(PDEVICE_OBJECT pdo) {
    IoDeleteDevice(pdo);
}

// The cast is unchecked: pass only device objects made by CreatePdo.
PciDeviceExtension* PciBusDriver::ExtensionOf(PDEVICE_OBJECT pdo) {
    return static_cast<PciDeviceExtension*>(pdo->DeviceExtension);
}

} // namespace machine
