// A simulated card in a slot of the PCI bus: the host interface the card
// needs (the kernel's clock and device events, machine RAM, the slot's
// interrupt pin) and the card's register window as the bus decodes it.
#pragma once

#include "interrupt_lines.h"

#include <machine/machine.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace machine {

class CardOnBus final : public card::CardHost {
public:
    CardOnBus(int slot, unsigned irq, InterruptLines& lines, card::CardBuses& buses,
              const CardSettings& settings);
    ~CardOnBus() override;
    CardOnBus(const CardOnBus&) = delete;
    CardOnBus& operator=(const CardOnBus&) = delete;

    // nullptr once the card has left the bus.
    card::Card* Card() { return card_.get(); }
    unsigned Irq() const { return irq_; }
    bool LatchedInterrupt() const { return latched_; }
    // The card's configuration data now (the revision follows its flash),
    // or as it was when it left the bus.
    card::PciIdentity Identity() const { return card_ ? card_->pci_identity() : identity_; }
    card::PciResources Resources() const { return card_ ? card_->pci_resources() : resources_; }

    // The register handlers of the card's memory ranges: range 0 holds the
    // card's registers, further ranges decode nothing.
    ntemu::DeviceRegisters& Range(unsigned index);

    // The card's interrupt pin goes inactive and stays so, as a card's pin
    // does the moment it leaves its slot.
    void ReleasePin();
    // The card leaves the bus: it is destroyed and its pin released. Its
    // register windows are unregistered first (or the kernel has stopped).
    // The host object itself stays until the machine is down, since a device
    // event of the card may still be running on the clock thread.
    void LeaveBus();

    // ---- card::CardHost ----
    card::Ticks now() override;
    card::EventHandle schedule_at(card::Ticks when, std::function<void()> action) override;
    void cancel(card::EventHandle event) override;
    bool read_ram(std::uint64_t physical, void* data, std::size_t length) override;
    bool write_ram(std::uint64_t physical, const void* data, std::size_t length) override;
    void* map_ram(std::uint64_t physical, std::size_t length) override;
    void set_interrupt_line(bool asserted) override;

private:
    class RegisterRange;
    class EmptyRange;

    int slot_;
    unsigned irq_;
    bool latched_;
    InterruptLines& lines_;
    std::atomic<bool> onBus_{true};
    card::PciIdentity identity_;
    card::PciResources resources_;
    std::unique_ptr<card::Card> card_;
    // The card as register accesses find it: null once it leaves.
    std::atomic<card::Card*> onBusCard_{nullptr};
    std::mutex leaveLock_; // one leave at a time
    std::unique_ptr<RegisterRange> registers_;
    std::unique_ptr<EmptyRange> empty_;
};

} // namespace machine
