// Peak words of the card's meters: which signal each word measures, the per-chunk update and
// the clear-on-read data register.
#include "card/peak_meters.h"

#include <algorithm>
#include <cstdlib>

namespace card {

namespace {

// Word order: analog in, AES in, bank-0/1/2 playback, TDM inputs, bank-3 playback.
constexpr unsigned kFirstEarlyPlaybackWord = 4;
constexpr unsigned kFirstTdmInputWord = 12;
constexpr unsigned kFirstLatePlaybackWord = 20;
constexpr unsigned kEarlyPlaybackCount = 8; // playback mono 0-7: bank 0, bank 1, bank 2

// Largest magnitude in a plane; a magnitude beyond 2^31 - 1 cannot occur for 24-bit samples.
uint32_t plane_peak(const int32_t* plane, std::size_t frames) {
    int32_t high = 0;
    int32_t low = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        high = std::max(high, plane[i]);
        low = std::min(low, plane[i]);
    }
    return std::max(static_cast<uint32_t>(high), static_cast<uint32_t>(-static_cast<int64_t>(low)));
}

uint16_t scale_peak(uint32_t magnitude) {
    return static_cast<uint16_t>(std::min<uint32_t>(PeakMeters::kWordMax, magnitude >> 8));
}

} // namespace

PeakMeters::WordSource PeakMeters::source_of(unsigned word) {
    if (word < kFirstEarlyPlaybackWord) {
        return {Signal::Input, static_cast<uint8_t>(word)};
    }
    if (word < kFirstTdmInputWord) {
        return {Signal::Playback, static_cast<uint8_t>(word - kFirstEarlyPlaybackWord)};
    }
    if (word < kFirstLatePlaybackWord) {
        return {Signal::Input, static_cast<uint8_t>(kTdmInLeft + word - kFirstTdmInputWord)};
    }
    if (word < kMeteredWordCount) {
        return {Signal::Playback, static_cast<uint8_t>(kEarlyPlaybackCount + word - kFirstLatePlaybackWord)};
    }
    return {Signal::None, 0};
}

uint16_t PeakMeters::peak_of(int32_t sample) {
    return scale_peak(static_cast<uint32_t>(std::abs(static_cast<int64_t>(sample))));
}

void PeakMeters::reset() {
    words_.fill(0);
    index_ = 0;
}

void PeakMeters::write_index(uint32_t value) {
    index_ = value;
}

uint32_t PeakMeters::read_data() {
    if (index_ >= kWordCount) {
        return 0;
    }
    if (pinned_[index_]) {
        return pinned_value_[index_];
    }
    const uint16_t value = words_[index_];
    words_[index_] = 0;
    return value;
}

void PeakMeters::update(const AudioChunk& chunk) {
    if (chunk.frames == 0) {
        return;
    }
    for (unsigned word = 0; word < kMeteredWordCount; ++word) {
        const WordSource source = source_of(word);
        const int32_t* plane =
            source.signal == Signal::Input ? chunk.inputs[source.mono] : chunk.playback[source.mono];
        if (plane == nullptr) {
            continue;
        }
        words_[word] = std::max(words_[word], scale_peak(plane_peak(plane, chunk.frames)));
    }
}

void PeakMeters::set_word(unsigned word, uint16_t value) {
    if (word < kWordCount) {
        words_[word] = value;
    }
}

void PeakMeters::pin_word(unsigned word, uint16_t value) {
    if (word < kWordCount) {
        pinned_[word] = true;
        pinned_value_[word] = value;
    }
}

void PeakMeters::unpin_word(unsigned word) {
    if (word < kWordCount) {
        pinned_[word] = false;
    }
}

uint16_t PeakMeters::word(unsigned word) const {
    if (word >= kWordCount) {
        return 0;
    }
    return pinned_[word] ? pinned_value_[word] : words_[word];
}

} // namespace card
