// The hardware resources of a slot's device, and the raw and translated
// resource lists plug-and-play hands its driver with IRP_MN_START_DEVICE.
#pragma once

#include <card/pci_identity.h>
#include <ntddk.h>

#include <optional>
#include <vector>

namespace machine {

struct ResourceSet {
    struct Range {
        ULONG64 start;
        ULONG length;
    };
    std::vector<Range> memory;
    std::vector<Range> ports;
    std::vector<unsigned> irqs; // the first is the device's interrupt pin
    bool latched = false;
};

// What the bus assigns the slot's device for what it decodes. `irq`, when
// given, routes the first interrupt pin to that IRQ instead of the slot's own.
ResourceSet AssignResources(int slot, const card::PciResources& resources, std::optional<unsigned> irq);

// The two lists in paged pool for the time of one start request (NULL both
// when the device has no resources, as plug-and-play passes them then).
class ResourceLists {
public:
    ResourceLists(const ResourceSet& set, ULONG busNumber);
    ~ResourceLists();
    ResourceLists(const ResourceLists&) = delete;
    ResourceLists& operator=(const ResourceLists&) = delete;

    PCM_RESOURCE_LIST Raw() const { return raw_; }
    PCM_RESOURCE_LIST Translated() const { return translated_; }
    bool Allocated() const { return count_ == 0 || (raw_ && translated_); }

private:
    ULONG count_ = 0;
    PCM_RESOURCE_LIST raw_ = nullptr;
    PCM_RESOURCE_LIST translated_ = nullptr;
};

} // namespace machine
