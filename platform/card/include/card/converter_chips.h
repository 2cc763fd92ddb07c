// The three chips on the card's converter bus: the bank-0 analog codec, the bank-1 AES receiver
// with its sample-rate converter, and the bank-1 AES transmitter.
#pragma once

#include <array>
#include <cstdint>

namespace card {

// Chip selects: the port bits that address each chip.
enum class ConverterChip : uint8_t {
    AnalogCodec = 0x04,
    AesReceiver = 0x08,
    AesTransmitter = 0x10,
};

// Agreement of a rate word held by a chip with the card's actual frame rate.
enum class RateWordCheck : uint8_t {
    Matches,
    Disagrees,
    NotARateWord, // the register holds something else (e.g. the codec's set-up word)
};

// Bank-0 analog codec: 32 registers of 16-bit words.
class AnalogCodec {
public:
    static constexpr unsigned kRegisterCount = 32;
    static constexpr uint8_t kRegRateClass = 2;
    static constexpr uint8_t kRegInputGainLeft = 4;
    static constexpr uint8_t kRegInputGainRight = 5;
    static constexpr uint8_t kRegOutputLeft = 6;
    static constexpr uint8_t kRegOutputRight = 7;

    static constexpr uint8_t kRateClassSingle = 0x40; // frame rates up to 54 kHz
    static constexpr uint8_t kRateClassDouble = 0x45; // up to 108 kHz
    static constexpr uint8_t kRateClassQuad = 0x4A;   // above

    void reset() { registers_.fill(0); }
    void write(uint8_t address, uint8_t data);
    uint8_t reg(uint8_t address) const { return address < kRegisterCount ? registers_[address] : 0; }

    // A gain byte of 0 silences that input side; other gain bytes are taken as applied already.
    bool input_passes(unsigned side) const;
    // An output register of 0 silences that output side.
    bool output_passes(unsigned side) const;

    static uint8_t rate_class_for(double frame_rate_hz);
    RateWordCheck check_rate_class(double frame_rate_hz) const;

private:
    std::array<uint8_t, kRegisterCount> registers_{};
};

// Bank-1 input: AES receiver with a sample-rate converter that must get a start word.
class AesReceiver {
public:
    static constexpr unsigned kRegisterCount = 256;
    static constexpr uint8_t kRegSrcStart = 5;
    static constexpr uint8_t kSrcStartWord = 0x85;
    static constexpr uint8_t kRegInputSelect = 4;

    void reset();
    // interface_running: the bank-1 interface reset line is released. A start word that
    // arrives while the interface is held in reset is stored but starts nothing.
    void write(uint8_t address, uint8_t data, bool interface_running);
    uint8_t reg(uint8_t address) const { return registers_[address]; }

    // Cleared by power-up, register loss and a fall of the interface reset line.
    bool src_started() const { return src_started_; }
    void stop_src() { src_started_ = false; }

    // The input selected by register 4 bit 3.
    unsigned input_select() const { return (registers_[kRegInputSelect] >> 3) & 1u; }

private:
    std::array<uint8_t, kRegisterCount> registers_{};
    bool src_started_ = false;
};

// Bank-1 output: AES transmitter. Addresses below 0x20 are control registers taking plain data;
// address 0x20 + r is channel-status register r, whose data arrive bit-reversed (bit 0 sent as
// bit 7). The chip keeps the channel-status bytes in their natural order.
class AesTransmitter {
public:
    static constexpr unsigned kControlCount = 0x20;
    static constexpr unsigned kChannelStatusCount = 256 - kControlCount;
    static constexpr uint8_t kChannelStatusBase = 0x20;
    static constexpr uint8_t kStatusRateAndFormat = 0; // bits 6-7 rate code, bit 1 digital flag
    static constexpr uint8_t kStatusExtendedRate = 4;  // bits 3-6 rate code
    static constexpr uint8_t kRateMask0 = 0xC0;
    static constexpr uint8_t kRateMask4 = 0x78;
    static constexpr uint8_t kDigitalFlag = 0x02;

    struct RateCode {
        uint8_t status0; // register 0 bits 6-7
        uint8_t status4; // register 4 bits 3-6
        bool operator==(const RateCode&) const = default;
    };

    void reset();
    void write(uint8_t address, uint8_t data);
    uint8_t control(uint8_t reg) const { return reg < kControlCount ? control_[reg] : 0; }
    uint8_t channel_status(uint8_t reg) const { return reg < kChannelStatusCount ? channel_status_[reg] : 0; }

    bool digital_flag() const { return (channel_status_[kStatusRateAndFormat] & kDigitalFlag) != 0; }
    RateCode rate_code() const;
    static RateCode rate_code_for(double frame_rate_hz);
    RateWordCheck check_rate_code(double frame_rate_hz) const;

    static uint8_t reverse_bits(uint8_t value);

private:
    std::array<uint8_t, kControlCount> control_{};
    std::array<uint8_t, kChannelStatusCount> channel_status_{};
};

} // namespace card
