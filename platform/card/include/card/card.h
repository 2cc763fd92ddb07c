// The simulated PCI audio card as the machine sees it: a 256-byte register window of 32-bit
// registers, bus-master DMA into machine RAM and one level-sensitive interrupt line, plus the
// PCI data the PC publishes for it. Test knobs and observation are reached apart from the bus.
#pragma once

#include "card/card_buses.h"
#include "card/card_host.h"
#include "card/card_knobs.h"
#include "card/card_observer.h"
#include "card/pci_identity.h"

#include <cstdint>
#include <memory>

namespace card {

class CardCore;

struct CardConfig {
    PciIdentity identity; // the revision is replaced by what the flash holds
    CardConditions conditions;
    int slot = -1; // position on the buses; -1: the next free one (0, 1, ...)
};

class Card {
public:
    // A card alone on buses of its own.
    explicit Card(CardHost& host, CardConfig config = {});
    // A card on the machine's shared sync and TDM buses.
    Card(CardHost& host, CardBuses& buses, CardConfig config = {});
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // ---- bus interface ----
    // 32-bit accesses at a byte offset of the register window (BAR 0).
    std::uint32_t read_register(std::uint32_t offset);
    void write_register(std::uint32_t offset, std::uint32_t value);

    // ---- PCI ----
    PciIdentity pci_identity() const;
    PciResources pci_resources() const;
    void set_pci_resources(const PciResources& resources);
    // Power off and on again (re-enumeration): every state resets and the revision becomes what
    // the flash holds now.
    void power_cycle();

    int slot() const;

    // ---- test side ----
    CardKnobs& knobs() { return knobs_; }
    const CardObserver& observe() const { return observer_; }

private:
    std::shared_ptr<CardCore> core_;
    CardKnobs knobs_;
    CardObserver observer_;
};

} // namespace card
