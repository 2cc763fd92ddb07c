// Registers and effects of the analog codec, the AES receiver and the AES transmitter.
#include "card/converter_chips.h"

#include <cmath>

namespace card {

namespace {

// The chips classify rates in whole hertz.
long whole_hertz(double frame_rate_hz) {
    return std::lround(frame_rate_hz);
}

} // namespace

// ---- analog codec ----

void AnalogCodec::write(uint8_t address, uint8_t data) {
    // An address past the last register is dropped without wrapping, though the bus still logs the
    // word as a write.
    if (address < kRegisterCount) {
        registers_[address] = data;
    }
}

// Any nonzero register value passes the signal; side 0 is left and every other value is right.
bool AnalogCodec::input_passes(unsigned side) const {
    return registers_[side == 0 ? kRegInputGainLeft : kRegInputGainRight] != 0;
}

bool AnalogCodec::output_passes(unsigned side) const {
    return registers_[side == 0 ? kRegOutputLeft : kRegOutputRight] != 0;
}

// Upper limits are inclusive: 54000 is single, 54001 is double and 108001 is quad.
uint8_t AnalogCodec::rate_class_for(double frame_rate_hz) {
    const long rate = whole_hertz(frame_rate_hz);
    if (rate <= 54000) {
        return kRateClassSingle;
    }
    return rate <= 108000 ? kRateClassDouble : kRateClassQuad;
}

RateWordCheck AnalogCodec::check_rate_class(double frame_rate_hz) const {
    const uint8_t held = registers_[kRegRateClass];
    // A value that is none of the three classes is reported apart from a valid class that does not
    // fit the rate.
    if (held != kRateClassSingle && held != kRateClassDouble && held != kRateClassQuad) {
        return RateWordCheck::NotARateWord;
    }
    return held == rate_class_for(frame_rate_hz) ? RateWordCheck::Matches : RateWordCheck::Disagrees;
}

// ---- AES receiver ----

void AesReceiver::reset() {
    registers_.fill(0);
    src_started_ = false;
}

void AesReceiver::write(uint8_t address, uint8_t data, bool interface_running) {
    registers_[address] = data;
    // The start word counts only while the interface runs. Sent earlier it is stored but starts
    // nothing, so it must be sent again. Writing another value later does not clear src_started_.
    if (address == kRegSrcStart && data == kSrcStartWord && interface_running) {
        src_started_ = true;
    }
}

// ---- AES transmitter ----

void AesTransmitter::reset() {
    control_.fill(0);
    channel_status_.fill(0);
}

// Takes bits from the lowest up and pushes each in from the right, so the first one taken ends
// highest: 0x01 becomes 0x80 and 0x06 becomes 0x60.
uint8_t AesTransmitter::reverse_bits(uint8_t value) {
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        reversed = static_cast<uint8_t>((reversed << 1) | ((value >> bit) & 1u));
    }
    return reversed;
}

void AesTransmitter::write(uint8_t address, uint8_t data) {
    // Control registers keep the byte as sent; from kChannelStatusBase up, bytes are stored
    // reversed and indexed from zero, which is the form rate_code reads.
    if (address < kChannelStatusBase) {
        control_[address] = data;
        return;
    }
    channel_status_[address - kChannelStatusBase] = reverse_bits(data);
}

AesTransmitter::RateCode AesTransmitter::rate_code() const {
    // Masking keeps the other channel status bits out of the comparison with rate_code_for.
    return {static_cast<uint8_t>(channel_status_[kStatusRateAndFormat] & kRateMask0),
            static_cast<uint8_t>(channel_status_[kStatusExtendedRate] & kRateMask4)};
}

AesTransmitter::RateCode AesTransmitter::rate_code_for(double frame_rate_hz) {
    struct Band {
        long low;
        long high;
        RateCode code;
    };
    // Both ends of a band are inclusive, and there are gaps between bands. 44100 gives {0x40,
    // 0x00}, while 46000 lies between 45500 and 46509 and falls through to the zero code.
    static constexpr Band kBands[] = {
        {21000, 23000, {0x00, 0x48}}, {23001, 25500, {0x00, 0x08}},   {30500, 33500, {0xC0, 0x00}},
        {42000, 45500, {0x40, 0x00}}, {46509, 50000, {0x80, 0x00}},   {85000, 91000, {0x00, 0x50}},
        {93000, 99000, {0x00, 0x10}}, {170000, 182000, {0x00, 0x58}}, {186000, 200000, {0x00, 0x18}},
    };
    const long rate = whole_hertz(frame_rate_hz);
    for (const Band& band : kBands) {
        if (rate >= band.low && rate <= band.high) {
            return band.code;
        }
    }
    return {0x00, 0x00};
}

RateWordCheck AesTransmitter::check_rate_code(double frame_rate_hz) const {
    // For a rate outside the bands the expected code is zero, so freshly reset channel status
    // matches it.
    return rate_code() == rate_code_for(frame_rate_hz) ? RateWordCheck::Matches : RateWordCheck::Disagrees;
}

} // namespace card
