// The bus's interrupt lines: each IRQ is the OR of the pins routed to it,
// and follows that OR on the emulated kernel's line for the IRQ's vector.
#pragma once

#include <ntddk.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace machine {

class InterruptLines {
public:
    static constexpr unsigned kFirstIrq = 16;
    static constexpr unsigned kLineCount = 22; // IRQs 16-37, device IRQLs 5-26

    static bool ValidIrq(unsigned irq) { return irq >= kFirstIrq && irq < kFirstIrq + kLineCount; }
    // The vector and device IRQL an IRQ translates to (IRQL = vector / 16, as
    // on a machine with an APIC).
    static ULONG VectorOf(unsigned irq) { return 0x50 + 0x10 * (irq - kFirstIrq); }
    static KIRQL IrqlOf(unsigned irq) { return static_cast<KIRQL>(VectorOf(irq) >> 4); }

    // Pin `source` (0-63) of a device drives the IRQ. A level-sensitive line
    // stays asserted while any pin on it is; a latched line is signalled at
    // each rising edge of a pin. The connected service routines may run
    // inside this call.
    void SetPin(unsigned irq, unsigned source, bool asserted, bool latched);
    bool Asserted(unsigned irq) const;

private:
    std::array<std::atomic<std::uint64_t>, kLineCount> pins_{};
};

} // namespace machine
