// The simulated card on the bus: its host interface over the emulated
// kernel's clock, RAM and interrupt lines, and the decoding of its register
// window.
#include "card_device.h"

#include <ntemu/clock.h>
#include <ntemu/memory.h>

#include <algorithm>

namespace machine {

// The card decodes whole 32-bit registers only: a narrower access reads
// the whole register (side effects included) and picks its bytes; a
// narrower write writes the register with the other byte lanes zero.
// A range is reached only through the register window the bus registered
// for it, and the bus unregisters the window before the card leaves; the
// HAL's unregistering waits for the accesses under way. So an access that
// finds the card holds it until it is done (a processor may be inside one
// while the card is pulled) without a lock of its own; once the card has
// left, reads give all ones and writes go nowhere.
class CardOnBus::RegisterRange final : public ntemu::DeviceRegisters {
public:
    explicit RegisterRange(CardOnBus& owner) : owner_(owner) {}
    ULONG ReadRegister(ULONG offset, ULONG width) override {
        card::Card* card = owner_.onBusCard_.load(std::memory_order_acquire);
        if (!card)
            return 0xFFFFFFFF;
        const ULONG value = card->read_register(offset & ~3u);
        return width == 4 && (offset & 3) == 0 ? value : value >> ((offset & 3) * 8);
    }
    void WriteRegister(ULONG offset, ULONG width, ULONG value) override {
        card::Card* card = owner_.onBusCard_.load(std::memory_order_acquire);
        if (!card)
            return;
        if (width == 4 && (offset & 3) == 0)
            card->write_register(offset, value);
        else
            card->write_register(offset & ~3u, value << ((offset & 3) * 8));
    }

private:
    CardOnBus& owner_;
};

class CardOnBus::EmptyRange final : public ntemu::DeviceRegisters {
public:
    ULONG ReadRegister(ULONG, ULONG) override { return 0; }
    void WriteRegister(ULONG, ULONG, ULONG) override {}
};

namespace {

card::CardConfig MakeConfig(int slot, const CardSettings& settings) {
    card::CardConfig config;
    config.conditions = settings.conditions;
    config.conditions.firmware.initial_revision = settings.revision;
    config.conditions.converter_bus.src_fitted = settings.srcFitted;
    config.slot = slot;
    return config;
}

} // namespace

CardOnBus::CardOnBus(int slot, unsigned irq, InterruptLines& lines, card::CardBuses& buses,
                     const CardSettings& settings)
    : slot_(slot), irq_(irq), latched_(!settings.resources.level_sensitive_interrupt), lines_(lines) {
    card_ = std::make_unique<card::Card>(*this, buses, MakeConfig(slot, settings));
    card_->set_pci_resources(settings.resources);
    identity_ = card_->pci_identity();
    resources_ = card_->pci_resources();
    onBusCard_.store(card_.get());
    registers_ = std::make_unique<RegisterRange>(*this);
    empty_ = std::make_unique<EmptyRange>();

    card::CardKnobs& knobs = card_->knobs();
    if (settings.wordClockHz > 0)
        knobs.set_word_clock(settings.wordClockHz);
    if (settings.aesInputHz > 0)
        knobs.set_aes_input_rate(settings.aesInputHz);
    if (settings.analogInput)
        knobs.connect_input(card::PhysicalInput::Analog, settings.analogInput);
    if (settings.aesInput)
        knobs.connect_input(card::PhysicalInput::Aes, settings.aesInput);
    for (const auto& [output, sink] : settings.outputs)
        knobs.connect_output(output, sink);
}

CardOnBus::~CardOnBus() {
    LeaveBus();
}

ntemu::DeviceRegisters& CardOnBus::Range(unsigned index) {
    if (index == 0)
        return *registers_;
    return *empty_;
}

void CardOnBus::ReleasePin() {
    if (onBus_.exchange(false))
        lines_.SetPin(irq_, static_cast<unsigned>(slot_), false, latched_);
}

void CardOnBus::LeaveBus() {
    ReleasePin();
    std::unique_ptr<card::Card> leaving;
    {
        std::lock_guard leave(leaveLock_);
        if (!card_)
            return;
        // The bus has unregistered the card's windows (no access is under
        // way, none begins) or the kernel has stopped.
        onBusCard_.store(nullptr, std::memory_order_release);
        identity_ = card_->pci_identity();
        resources_ = card_->pci_resources();
        leaving = std::move(card_);
    }
}

card::Ticks CardOnBus::now() {
    return static_cast<card::Ticks>(ntemu::Now());
}

card::EventHandle CardOnBus::schedule_at(card::Ticks when, std::function<void()> action) {
    return ntemu::ScheduleDeviceEvent(static_cast<ULONGLONG>(std::max<card::Ticks>(when, 0)),
                                      std::move(action));
}

void CardOnBus::cancel(card::EventHandle event) {
    ntemu::CancelDeviceEvent(event);
}

bool CardOnBus::read_ram(std::uint64_t physical, void* data, std::size_t length) {
    return NT_SUCCESS(ntemu::ReadPhysical(physical, data, length));
}

bool CardOnBus::write_ram(std::uint64_t physical, const void* data, std::size_t length) {
    return NT_SUCCESS(ntemu::WritePhysical(physical, data, length));
}

void* CardOnBus::map_ram(std::uint64_t physical, std::size_t length) {
    return ntemu::PhysicalToHost(physical, length);
}

void CardOnBus::set_interrupt_line(bool asserted) {
    // A card that has left the bus drives no line; its destructor's release
    // still passes.
    if (!asserted || onBus_.load())
        lines_.SetPin(irq_, static_cast<unsigned>(slot_), asserted, latched_);
}

} // namespace machine
