// The converter control bus behind the converter port: the serial decoder that turns port
// writes into chip register writes, the chips on the bus, and the bank-1 lines they drive.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "card/converter_chips.h"

namespace card {

enum class ConverterBusError : uint8_t {
    WrongLength,      // not 16 bits for the codec or 24 bits for the other chips
    WrongHeader,      // header bits not 101 (16-bit word) or 0x20 (24-bit word)
    SelectChanged,    // the select lines changed in the middle of a word
    UnknownSelect,    // no chip, or more than one chip, selected
    ChipInReset,      // strict checking: a bank-1 chip addressed while its interface is in reset
    ChipIgnoresWords, // injected: the chip drops every word
};

// One word the bus delivered to a chip.
struct ConverterWrite {
    uint64_t time = 0; // the caller's virtual time stamp
    ConverterChip chip{};
    uint8_t address = 0;
    uint8_t data = 0;
};

// One word the bus dropped.
struct ConverterBusFault {
    uint64_t time = 0;
    ConverterBusError error{};
    uint32_t select = 0;    // select lines of the word (the first select seen)
    unsigned bit_count = 0; // clock edges seen in the word
    uint32_t bits = 0;      // the last 32 bits shifted in, MSB first
};

struct ConverterBusConfig {
    // Words to the bank-1 chips while R14 bit 1 is 0 are dropped and logged.
    bool strict = false;
    // A sample-rate converter is fitted on the AES input (R26 bit 12 reads 0).
    bool src_fitted = true;
    // Injected: the chip drops every word (index 0 codec, 1 receiver, 2 transmitter).
    std::array<bool, 3> chip_ignores_words{};
};

class ConverterBus {
public:
    explicit ConverterBus(ConverterBusConfig config = {}) : config_(config) {}

    // Power-up and register loss: decoder idle, every chip register 0, SRC not started,
    // bank-1 lines low. Knobs and logs are kept.
    void reset();

    // ---- bus side, called by the register window ----
    // Every write of the converter port (R9), with the caller's time stamp for the logs.
    void write_port(uint32_t value, uint64_t time = 0);
    // The bank-1 lines of every AES control register write (R14): interface_running is the
    // interface reset line (bit 1, 1 = running), src_bypassed the SRC reset/bypass line
    // (bit 2, 1 = SRC off). A fall of interface_running stops the SRC.
    void set_aes_lines(bool interface_running, bool src_bypassed);

    // ---- lines and effects the rest of the card uses ----
    // R26 bit 12 reads 1 exactly when this is false.
    bool src_fitted() const { return config_.src_fitted; }
    // R26 bit 11: the AES input or its SRC is not locked.
    bool aes_not_locked(bool aes_signal_valid) const;
    // The sample-rate converter sits in the AES input path (fitted, started, not bypassed).
    bool src_path_active() const;
    bool analog_input_passes(unsigned side) const { return codec_.input_passes(side); }
    bool analog_output_passes(unsigned side) const { return codec_.output_passes(side); }
    // Diagnostics of the rate words held by the chips against the card's frame rate.
    RateWordCheck check_codec_rate_class(double frame_rate_hz) const {
        return codec_.check_rate_class(frame_rate_hz);
    }
    RateWordCheck check_transmitter_rate_code(double frame_rate_hz) const {
        return transmitter_.check_rate_code(frame_rate_hz);
    }

    // ---- knobs ----
    ConverterBusConfig& config() { return config_; }
    const ConverterBusConfig& config() const { return config_; }

    // ---- observation ----
    const AnalogCodec& codec() const { return codec_; }
    const AesReceiver& receiver() const { return receiver_; }
    const AesTransmitter& transmitter() const { return transmitter_; }
    const std::vector<ConverterWrite>& writes() const { return writes_; }
    const std::vector<ConverterBusFault>& faults() const { return faults_; }
    bool aes_interface_running() const { return interface_running_; }
    bool src_bypassed() const { return src_bypassed_; }
    void clear_logs();

private:
    // The decoder's view of the word being shifted in.
    struct WordState {
        bool active = false;
        uint32_t select = 0;
        unsigned bit_count = 0;
        uint32_t bits = 0;
        bool select_changed = false;
    };

    void shift_in(uint32_t value);
    void finish_word(uint64_t time);
    void deliver(ConverterChip chip, uint8_t address, uint8_t data, uint64_t time);
    void drop(ConverterBusError error, uint64_t time);
    bool chip_ignores(ConverterChip chip) const;

    ConverterBusConfig config_;
    AnalogCodec codec_;
    AesReceiver receiver_;
    AesTransmitter transmitter_;
    WordState word_;
    uint32_t last_port_ = 0;
    bool interface_running_ = false;
    bool src_bypassed_ = false;
    std::vector<ConverterWrite> writes_;
    std::vector<ConverterBusFault> faults_;
};

} // namespace card
