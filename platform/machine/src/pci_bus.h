// The PCI bus: where each slot's device sits in configuration, memory, port
// and interrupt space, the ids built from a device's configuration data,
// and the bus driver ("\Driver\PCI") whose physical device objects answer
// plug-and-play's queries and requests at the bottom of each device stack.
#pragma once

#include "card_device.h"

#include <ntddk.h>

#include <string>
#include <vector>

namespace machine {

// Addresses the bus gives slot s: device number 8 + s on the bus, 16 MiB of
// memory space from 0xE0000000 + s * 16 MiB (1 MiB per memory range), 256
// ports from 0xD000 + s * 0x100, IRQ 16 + s for its first interrupt pin and
// 24 + s for a second one (further pins wrap round the bus's 22 lines).
struct PciSlotLayout {
    static constexpr unsigned kMaxSlots = 8;
    static ULONG DeviceNumber(int slot) { return 8 + static_cast<ULONG>(slot); }
    static ULONG64 MemoryBase(int slot, unsigned range) {
        return 0xE0000000ULL + static_cast<ULONG64>(slot) * 0x01000000ULL + range * 0x00100000ULL;
    }
    static constexpr ULONG kMaxMemoryRangeSize = 0x00100000;
    static ULONG64 PortBase(int slot, unsigned range) {
        return 0xD000 + static_cast<ULONG64>(slot) * 0x100 + range * 0x20;
    }
    static unsigned Irq(int slot, unsigned pin) { return 16 + (static_cast<unsigned>(slot) + pin * 8) % 22; }
};

// Ids as Windows builds them for a PCI function, most specific first.
std::vector<std::u16string> PciHardwareIds(const card::PciIdentity& identity);
std::vector<std::u16string> PciCompatibleIds(const card::PciIdentity& identity);
// "3&2411e6fe&0&40": the instance id of device `device`, function 0, on the bus.
std::u16string PciInstanceId(ULONG busNumber, ULONG device);
// "PCI Multimedia Audio Device" and the like, from the class code.
std::u16string PciClassDescription(std::uint32_t classCode);

// What the bus driver keeps of each physical device object it made.
struct PciDeviceExtension {
    int slot;
    ULONG busNumber;
    CardOnBus* device;
    DEVICE_POWER_STATE powerState;
    bool started;
};

class PciBusDriver {
public:
    PciBusDriver() = default;
    ~PciBusDriver();
    PciBusDriver(const PciBusDriver&) = delete;
    PciBusDriver& operator=(const PciBusDriver&) = delete;

    NTSTATUS Load();
    // Every physical device object must be gone first.
    NTSTATUS Unload(std::vector<std::u16string>* leftovers);
    PDRIVER_OBJECT Object() const { return driver_; }

    // A physical device object for the device in the slot ("\Device\NTPNP_PCI00<nn>").
    NTSTATUS CreatePdo(int slot, ULONG busNumber, CardOnBus* device, PDEVICE_OBJECT* pdo);
    void DeletePdo(PDEVICE_OBJECT pdo);
    static PciDeviceExtension* ExtensionOf(PDEVICE_OBJECT pdo);

private:
    PDRIVER_OBJECT driver_ = nullptr;
    ULONG nextPdoNumber_ = 1;
};

} // namespace machine
