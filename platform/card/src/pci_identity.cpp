// Hardware and compatible id strings built from the card's PCI configuration data.
#include "card/pci_identity.h"

#include <cstdio>

namespace card {

namespace {

// Patterns with fewer than four conversions leave the surplus zero arguments unused, which printf
// allows. The longest pattern gives 44 characters with its fields at their stated widths, well
// inside the buffer.
std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char text[96];
    std::snprintf(text, sizeof text, pattern, a, b, c, d);
    return text;
}

unsigned subsystem_word(const PciIdentity& id) {
    // The cast comes before the shift so that a high id bit cannot land in a signed int's sign
    // bit. Subsystem 0x1234 with vendor 0xABCD prints as SUBSYS_1234ABCD.
    return (unsigned(id.subsystem_id) << 16) | id.subsystem_vendor_id;
}

} // namespace

std::vector<std::string> PciIdentity::hardware_ids() const {
    const unsigned subsys = subsystem_word(*this);
    // Ids run from most to least specific. The shift drops the class code's lowest byte: 0x040100
    // gives CC_040100, then CC_0401.
    return {
        format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X&REV_%02X", vendor_id, device_id, subsys, revision),
        format("PCI\\VEN_%04X&DEV_%04X&SUBSYS_%08X", vendor_id, device_id, subsys),
        format("PCI\\VEN_%04X&DEV_%04X&CC_%06X", vendor_id, device_id, class_code),
        format("PCI\\VEN_%04X&DEV_%04X&CC_%04X", vendor_id, device_id, class_code >> 8),
    };
}

std::vector<std::string> PciIdentity::compatible_ids() const {
    return {
        format("PCI\\VEN_%04X&DEV_%04X&REV_%02X", vendor_id, device_id, revision),
        format("PCI\\VEN_%04X&DEV_%04X", vendor_id, device_id),
        format("PCI\\VEN_%04X&CC_%06X", vendor_id, class_code),
        format("PCI\\VEN_%04X&CC_%04X", vendor_id, class_code >> 8),
        format("PCI\\VEN_%04X", vendor_id),
        format("PCI\\CC_%06X", class_code),
        format("PCI\\CC_%04X", class_code >> 8),
    };
}

std::string PciIdentity::hardware_id_multi_string() const {
    std::string text;
    for (const auto& id : hardware_ids()) {
        text += id;
        text += '\0';
    }
    // Ends the list with a second null after the last id's own; the nulls count in the string's
    // length.
    text += '\0';
    return text;
}

} // namespace card
