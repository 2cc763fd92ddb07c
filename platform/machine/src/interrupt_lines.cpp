// Interrupt lines of the bus: the OR of the pins on each IRQ, mirrored on the
// kernel's interrupt line of the IRQ's vector without a lock, so that a
// service routine that clears its device's pin from inside the delivery
// (a status read) cannot deadlock.
#include "interrupt_lines.h"

#include <ntemu/interrupts.h>

namespace machine {

void InterruptLines::SetPin(unsigned irq, unsigned source, bool asserted, bool latched) {
    if (!ValidIrq(irq) || source >= 64)
        return;
    std::atomic<std::uint64_t>& pins = pins_[irq - kFirstIrq];
    const std::uint64_t bit = std::uint64_t{1} << source;
    const ULONG vector = VectorOf(irq);
    const std::uint64_t before = asserted ? pins.fetch_or(bit) : pins.fetch_and(~bit);
    if (latched) {
        if (asserted && !(before & bit))
            ntemu::SignalLatchedInterrupt(vector);
        return;
    }
    const bool changed = asserted ? before == 0 : before == bit;
    if (!changed)
        return;
    // The OR changed. Another pin may change it again while the kernel's
    // line is being set: set the line until it agrees with the pins.
    bool level = asserted;
    for (;;) {
        if (level)
            ntemu::AssertInterruptLine(vector);
        else
            ntemu::DeassertInterruptLine(vector);
        const bool now = pins.load() != 0;
        if (now == level)
            return;
        level = now;
    }
}

bool InterruptLines::Asserted(unsigned irq) const {
    return ValidIrq(irq) && pins_[irq - kFirstIrq].load() != 0;
}

} // namespace machine
