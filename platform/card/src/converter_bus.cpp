// Serial decoder of the converter bus: port writes to chip register writes, with the protocol
// checks that catch malformed words.
#include "card/converter_bus.h"

#include "card/card_registers.h"

namespace card {

namespace {

// Turns port writes into chip register writes. write_port opens a word when the select bits become
// nonzero, shift_in adds a data bit at each clock rise, and the return of select to zero passes
// the word to finish_word. That checks select, length and header, then deliver hands address and
// data to the chip object. A closed word leaves one entry, in writes_ if the chip got it,
// otherwise in faults_. The interface state from set_aes_lines affects delivery, so it has to be
// set before the words that depend on it.
constexpr unsigned kCodecWordBits = 16;
constexpr uint32_t kCodecHeaderMask = 0xE000;
constexpr uint32_t kCodecHeader = 0xA000;
constexpr uint32_t kCodecAddressMask = 0x1F;

constexpr unsigned kChipWordBits = 24;
constexpr uint32_t kChipHeaderMask = 0xFF0000;
constexpr uint32_t kChipHeader = 0x200000;

// Maps a chip to its index in config_.chip_ignores_words, because the enumerator values are select
// bit patterns rather than indexes.
constexpr unsigned chip_slot(ConverterChip chip) {
    switch (chip) {
    case ConverterChip::AnalogCodec:
        return 0;
    case ConverterChip::AesReceiver:
        return 1;
    case ConverterChip::AesTransmitter:
        return 2;
    }
    return 0;
}

bool is_chip_select(uint32_t select) {
    return select == static_cast<uint32_t>(ConverterChip::AnalogCodec) ||
           select == static_cast<uint32_t>(ConverterChip::AesReceiver) ||
           select == static_cast<uint32_t>(ConverterChip::AesTransmitter);
}

bool is_bank1_chip(ConverterChip chip) {
    return chip == ConverterChip::AesReceiver || chip == ConverterChip::AesTransmitter;
}

} // namespace

// The logs survive a reset; clear_logs empties them separately. With last_port_ at zero, a clock
// that is already high in the first selected write counts as a rise.
void ConverterBus::reset() {
    codec_.reset();
    receiver_.reset();
    transmitter_.reset();
    word_ = {};
    last_port_ = 0;
    interface_running_ = false;
    src_bypassed_ = false;
}

void ConverterBus::clear_logs() {
    writes_.clear();
    faults_.clear();
}

void ConverterBus::write_port(uint32_t value, uint64_t time) {
    const uint32_t select = value & reg::kConverterSelectMask;
    if (select == 0) {
        if (word_.active) {
            finish_word(time);
        }
    } else {
        if (!word_.active) {
            word_ = {};
            word_.active = true;
            word_.select = select;
        } else if (select != word_.select) {
            // The word keeps its first select and goes on collecting bits, so the change is
            // reported once, when the word closes. Going back to the first select does not clear
            // the mark.
            word_.select_changed = true;
        }
        const bool clock_rises = (value & reg::kConverterClock) && !(last_port_ & reg::kConverterClock);
        if (clock_rises) {
            shift_in(value);
        }
    }
    // Remembered for unselected writes too, so a clock that was already high before select came on
    // does not add a bit.
    last_port_ = value;
}

void ConverterBus::shift_in(uint32_t value) {
    // The first bit received ends up highest.
    word_.bits = (word_.bits << 1) | (value & reg::kConverterData);
    ++word_.bit_count;
}

void ConverterBus::finish_word(uint64_t time) {
    if (word_.select_changed) {
        drop(ConverterBusError::SelectChanged, time);
        return;
    }
    // This has to precede the cast and the length check, since the expected length depends on
    // which chip is selected.
    if (!is_chip_select(word_.select)) {
        drop(ConverterBusError::UnknownSelect, time);
        return;
    }
    const auto chip = static_cast<ConverterChip>(word_.select);
    const bool codec = chip == ConverterChip::AnalogCodec;
    if (word_.bit_count != (codec ? kCodecWordBits : kChipWordBits)) {
        drop(ConverterBusError::WrongLength, time);
        return;
    }
    if (codec ? (word_.bits & kCodecHeaderMask) != kCodecHeader
              : (word_.bits & kChipHeaderMask) != kChipHeader) {
        drop(ConverterBusError::WrongHeader, time);
        return;
    }
    const auto data = static_cast<uint8_t>(word_.bits & 0xFF);
    // A codec word 0xA305 passes the header test (0xA305 & 0xE000 is 0xA000) and gives address
    // 0x03 and data 0x05. The mask strips the header bits that share the address byte.
    const auto address = static_cast<uint8_t>((word_.bits >> 8) & (codec ? kCodecAddressMask : 0xFF));
    word_ = {};
    deliver(chip, address, data, time);
}

void ConverterBus::deliver(ConverterChip chip, uint8_t address, uint8_t data, uint64_t time) {
    if (chip_ignores(chip)) {
        // The word is already decoded here, so the fault carries a bit count of 0 and only address
        // and data: 0x03 and 0x05 are logged as 0x0305.
        faults_.push_back({time, ConverterBusError::ChipIgnoresWords, static_cast<uint32_t>(chip), 0,
                           (static_cast<uint32_t>(address) << 8) | data});
        return;
    }
    // Without strict, the write still reaches a stopped chip and is logged as a write.
    if (config_.strict && is_bank1_chip(chip) && !interface_running_) {
        faults_.push_back({time, ConverterBusError::ChipInReset, static_cast<uint32_t>(chip), 0,
                           (static_cast<uint32_t>(address) << 8) | data});
        return;
    }
    switch (chip) {
    case ConverterChip::AnalogCodec:
        codec_.write(address, data);
        break;
    case ConverterChip::AesReceiver:
        receiver_.write(address, data, interface_running_);
        break;
    case ConverterChip::AesTransmitter:
        transmitter_.write(address, data);
        break;
    }
    writes_.push_back({time, chip, address, data});
}

void ConverterBus::drop(ConverterBusError error, uint64_t time) {
    // The fault copies the word's fields, so it must be recorded before the word is cleared.
    faults_.push_back({time, error, word_.select, word_.bit_count, word_.bits});
    word_ = {};
}

bool ConverterBus::chip_ignores(ConverterChip chip) const {
    return config_.chip_ignores_words[chip_slot(chip)];
}

void ConverterBus::set_aes_lines(bool interface_running, bool src_bypassed) {
    // Compared before the stored state is overwritten, so only a change from running to stopped
    // stops the converter.
    if (interface_running_ && !interface_running) {
        receiver_.stop_src();
    }
    interface_running_ = interface_running;
    src_bypassed_ = src_bypassed;
}

bool ConverterBus::aes_not_locked(bool aes_signal_valid) const {
    // With no converter fitted, only the signal counts. Bypass plays no part here, unlike in
    // src_path_active.
    const bool src_ready = !config_.src_fitted || receiver_.src_started();
    return !(aes_signal_valid && src_ready);
}

bool ConverterBus::src_path_active() const {
    return config_.src_fitted && receiver_.src_started() && !src_bypassed_;
}

} // namespace card
