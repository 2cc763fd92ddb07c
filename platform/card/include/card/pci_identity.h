// The card's PCI configuration data and resources, as the emulated PC publishes them at
// enumeration: ids, revision, class code, memory range, interrupt and bus mastering.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace card {

inline constexpr std::uint16_t kPciVendorId = 0x1F3A;
inline constexpr std::uint16_t kPciDeviceId = 0x4444;
inline constexpr std::uint16_t kPciSubsystemVendorId = 0x10EE;
inline constexpr std::uint16_t kPciSubsystemId = 0x0001;
inline constexpr std::uint8_t kPciCurrentRevision = 0x06; // the firmware generation the driver expects
inline constexpr std::uint32_t kPciClassCode = 0x040100;  // multimedia audio
inline constexpr std::uint32_t kPciBar0Size = 0x100;
inline constexpr std::uint32_t kDmaCommonBufferBytes = 0x60000;

struct PciIdentity {
    std::uint16_t vendor_id = kPciVendorId;
    std::uint16_t device_id = kPciDeviceId;
    std::uint16_t subsystem_vendor_id = kPciSubsystemVendorId;
    std::uint16_t subsystem_id = kPciSubsystemId;
    std::uint8_t revision = kPciCurrentRevision;
    std::uint32_t class_code = kPciClassCode; // base class, sub class, programming interface

    // Hardware ids, most specific first; the first is "PCI\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06".
    std::vector<std::string> hardware_ids() const;
    // Compatible ids (with the class code).
    std::vector<std::string> compatible_ids() const;
    // The hardware ids as one multi-string: each id followed by a NUL, then a final NUL.
    std::string hardware_id_multi_string() const;
};

// Resources the card decodes. The fault fields describe a misconfigured slot for tests of the
// driver's resource checks; the PC builds the resource list from them.
struct PciResources {
    std::uint32_t memory_range_count = 1; // BAR 0, non-prefetchable
    std::uint32_t memory_range_size = kPciBar0Size;
    std::uint32_t port_range_count = 0;
    std::uint32_t port_range_size = 0;
    std::uint32_t interrupt_count = 1; // level-sensitive, shareable
    bool level_sensitive_interrupt = true;
    bool bus_master = true;
    std::uint32_t dma_address_bits = 32;
    std::uint32_t dma_map_registers = 1;
    bool common_buffer_available = true; // false: the PC refuses the common buffer allocation
};

} // namespace card
