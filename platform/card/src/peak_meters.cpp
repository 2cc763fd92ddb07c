// Peak words of the card's meters: which signal each word measures, the per-chunk update and
// the clear-on-read data register.
#include "card/peak_meters.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>

namespace card {

namespace {

// Word order: analog in, AES in, bank-0/1/2 playback, TDM inputs, bank-3 playback.
constexpr unsigned kFirstEarlyPlaybackWord = 4;
constexpr unsigned kFirstTdmInputWord = 12;
constexpr unsigned kFirstLatePlaybackWord = 20;
constexpr unsigned kEarlyPlaybackCount = 8; // playback mono 0-7: bank 0, bank 1, bank 2

// Largest magnitude of a plane's samples from its extremes (24-bit samples: no overflow).
uint32_t magnitude(int32_t top, int32_t bottom) {
    return std::max(static_cast<uint32_t>(top), static_cast<uint32_t>(-static_cast<int64_t>(bottom)));
}

// Extremes of a plane four samples at a time with plain SSE2, which has no 32-bit max or min:
// they are taken by compare and select.
uint32_t plane_peak_sse2(const int32_t* plane, std::size_t frames) {
    __m128i high = _mm_setzero_si128();
    __m128i low = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + i));
        const __m128i above = _mm_cmpgt_epi32(x, high);
        high = _mm_or_si128(_mm_and_si128(above, x), _mm_andnot_si128(above, high));
        const __m128i below = _mm_cmpgt_epi32(low, x);
        low = _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, low));
    }
    alignas(16) int32_t highs[4];
    alignas(16) int32_t lows[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), high);
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), low);
    int32_t top = *std::max_element(highs, highs + 4);
    int32_t bottom = *std::min_element(lows, lows + 4);
    for (; i < frames; ++i) {
        top = std::max(top, plane[i]);
        bottom = std::min(bottom, plane[i]);
    }
    return magnitude(top, bottom);
}

// The same eight samples at a time, for processors with AVX2.
__attribute__((target("avx2"))) uint32_t plane_peak_avx2(const int32_t* plane, std::size_t frames) {
    __m256i high = _mm256_setzero_si256();
    __m256i low = _mm256_setzero_si256();
    std::size_t i = 0;
    for (; i + 8 <= frames; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + i));
        high = _mm256_max_epi32(high, x);
        low = _mm256_min_epi32(low, x);
    }
    alignas(32) int32_t highs[8];
    alignas(32) int32_t lows[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(highs), high);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lows), low);
    int32_t top = *std::max_element(highs, highs + 8);
    int32_t bottom = *std::min_element(lows, lows + 8);
    for (; i < frames; ++i) {
        top = std::max(top, plane[i]);
        bottom = std::min(bottom, plane[i]);
    }
    return magnitude(top, bottom);
}

bool processor_has_avx2() {
    __builtin_cpu_init(); // may run before the processor model is set up by its own constructor
    return __builtin_cpu_supports("avx2");
}

uint32_t (*plane_peak)(const int32_t*, std::size_t) = processor_has_avx2() ? plane_peak_avx2
                                                                           : plane_peak_sse2;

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

bool PeakMeters::use_wide_kernels(bool wide) {
    const bool available = processor_has_avx2();
    plane_peak = wide && available ? plane_peak_avx2 : plane_peak_sse2;
    return !wide || available;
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
