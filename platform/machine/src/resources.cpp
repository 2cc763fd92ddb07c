// Resource assignment of the bus and the CM_RESOURCE_LIST pair of a start
// request: memory and ports pass untranslated, an interrupt's raw form is
// its IRQ and its translated form the vector and device IRQL the kernel
// delivers it with.
#include "resources.h"

#include "interrupt_lines.h"
#include "pci_bus.h"

#include <algorithm>

namespace machine {

namespace {

// Chooses the memory, ports and interrupts of a slot's device and writes them out as the raw and
// translated lists of a start request. AssignResources turns what the card decodes into a
// ResourceSet, with limits on counts and sizes. ResourceLists allocates two lists of equal size
// and has Fill write the same set into both, with only the interrupt fields differing. This tag
// marks both allocations and must be the one given when they are freed.
constexpr ULONG kResourceListTag = HCX_TAG('P', 'n', 'p', 'R');

PCM_RESOURCE_LIST AllocateList(ULONG count, ULONG busNumber) {
    // CM_RESOURCE_LIST already holds one descriptor, so three resources need room for two more.
    // `count` must be at least 1; the constructor of ResourceLists returns before this for an
    // empty set.
    const SIZE_T bytes = sizeof(CM_RESOURCE_LIST) + (count - 1) * sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(PagedPool, bytes, kResourceListTag));
    if (!list)
        return nullptr;
    RtlZeroMemory(list, bytes);
    list->Count = 1;
    list->List[0].InterfaceType = PCIBus;
    list->List[0].BusNumber = busNumber;
    list->List[0].PartialResourceList.Version = 1;
    list->List[0].PartialResourceList.Revision = 1;
    list->List[0].PartialResourceList.Count = count;
    return list;
}

// Writes memory, then ports, then interrupts, without checking for room: the list must have been
// allocated for the sum of the three. The fixed order makes the same index name the same resource
// in both lists.
void Fill(PCM_RESOURCE_LIST list, const ResourceSet& set, bool translated) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR* next = list->List[0].PartialResourceList.PartialDescriptors;
    for (const auto& range : set.memory) {
        next->Type = CmResourceTypeMemory;
        next->ShareDisposition = CmResourceShareDeviceExclusive;
        next->Flags = CM_RESOURCE_MEMORY_READ_WRITE;
        next->u.Memory.Start.QuadPart = static_cast<LONGLONG>(range.start);
        next->u.Memory.Length = range.length;
        ++next;
    }
    for (const auto& range : set.ports) {
        next->Type = CmResourceTypePort;
        next->ShareDisposition = CmResourceShareDeviceExclusive;
        next->Flags = CM_RESOURCE_PORT_IO | CM_RESOURCE_PORT_16_BIT_DECODE;
        next->u.Port.Start.QuadPart = static_cast<LONGLONG>(range.start);
        next->u.Port.Length = range.length;
        ++next;
    }
    for (unsigned irq : set.irqs) {
        next->Type = CmResourceTypeInterrupt;
        next->ShareDisposition = CmResourceShareShared;
        next->Flags = set.latched ? CM_RESOURCE_INTERRUPT_LATCHED : CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
        // The raw form carries the IRQ number in both Level and Vector; the translated form has
        // the IRQL and vector a driver connects its interrupt with.
        next->u.Interrupt.Level = translated ? InterruptLines::IrqlOf(irq) : irq;
        next->u.Interrupt.Vector = translated ? InterruptLines::VectorOf(irq) : irq;
        next->u.Interrupt.Affinity = KeQueryActiveProcessors();
        ++next;
    }
}

} // namespace

ResourceSet AssignResources(int slot, const card::PciResources& resources, std::optional<unsigned> irq) {
    ResourceSet set;
    // A card asking for more than the layout's maximum gets the maximum. Counts are cut likewise:
    // ten memory ranges give eight, and a port range of 0x100 gives 0x20.
    const ULONG memoryLength = std::min(resources.memory_range_size, PciSlotLayout::kMaxMemoryRangeSize);
    for (unsigned range = 0; range < std::min(resources.memory_range_count, 8u); ++range)
        set.memory.push_back({PciSlotLayout::MemoryBase(slot, range), memoryLength});
    for (unsigned range = 0; range < std::min(resources.port_range_count, 8u); ++range)
        set.ports.push_back(
            {PciSlotLayout::PortBase(slot, range), std::min(resources.port_range_size, 0x20u)});
    for (unsigned pin = 0; pin < std::min(resources.interrupt_count, 4u); ++pin) {
        // Only the first pin follows the configured IRQ. An invalid one is ignored, and the pin
        // falls back to the slot's own, as the other pins do.
        const bool routed = pin == 0 && irq && InterruptLines::ValidIrq(*irq);
        set.irqs.push_back(routed ? *irq : PciSlotLayout::Irq(slot, pin));
    }
    set.latched = !resources.level_sensitive_interrupt;
    return set;
}

ResourceLists::ResourceLists(const ResourceSet& set, ULONG busNumber)
    : count_(static_cast<ULONG>(set.memory.size() + set.ports.size() + set.irqs.size())) {
    // Without resources both pointers stay null, and Allocated() still reports success.
    if (count_ == 0)
        return;
    // The two allocations may fail independently. Allocated() then gives false, and the destructor
    // frees whichever succeeded.
    raw_ = AllocateList(count_, busNumber);
    translated_ = AllocateList(count_, busNumber);
    if (raw_)
        Fill(raw_, set, false);
    if (translated_)
        Fill(translated_, set, true);
}

ResourceLists::~ResourceLists() {
    if (raw_)
        ExFreePoolWithTag(raw_, kResourceListTag);
    if (translated_)
        ExFreePoolWithTag(translated_, kResourceListTag);
}

} // namespace machine
