// Peak words of the card's meters: which signal each word measures, the per-chunk update and
// the clear-on-read data register.
#include "card/peak_meters.h"

#include "processor_features.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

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

using Extremes = PeakMeters::Extremes;

// Extremes of `count` consecutive metered words' planes (null: silence, which changes nothing),
// four samples at a time with plain SSE2, which has no 32-bit max or min: they are taken by
// compare and select. Lanes 0-3 of each word are used. A run that is not a whole number of
// registers ends with one register overlapping the one before it.
void gather_extremes_sse2(const int32_t* const* planes, std::size_t count, std::size_t frames,
                          Extremes* extremes) {
    for (std::size_t word = 0; word < count; ++word) {
        const int32_t* plane = planes[word];
        if (plane == nullptr) {
            continue;
        }
        Extremes& e = extremes[word];
        __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(e.high));
        __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(e.low));
        auto take = [&](__m128i x) {
            const __m128i above = _mm_cmpgt_epi32(x, high);
            high = _mm_or_si128(_mm_and_si128(above, x), _mm_andnot_si128(above, high));
            const __m128i below = _mm_cmpgt_epi32(low, x);
            low = _mm_or_si128(_mm_and_si128(below, x), _mm_andnot_si128(below, low));
        };
        if (frames >= 4) {
            std::size_t i = 0;
            for (; i + 4 <= frames; i += 4) {
                take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + i)));
            }
            if (i < frames) {
                take(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + frames - 4)));
            }
        } else {
            // A run shorter than one register, widened by repeating its first sample (which
            // changes neither extreme).
            take(_mm_setr_epi32(plane[0], plane[frames > 1 ? 1 : 0], plane[frames > 2 ? 2 : 0], plane[0]));
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(e.high), high);
        _mm_store_si128(reinterpret_cast<__m128i*>(e.low), low);
    }
}

// The same eight samples at a time, for processors with AVX2. The last frames of a run (fewer
// than eight) are one masked load: it reads nothing past the run, and the zeros it gives in the
// other lanes change no extreme (a lane's high never falls below 0 nor its low above 0).
__attribute__((target("avx2"))) void gather_extremes_avx2(const int32_t* const* planes, std::size_t count,
                                                          std::size_t frames, Extremes* extremes) {
    const std::size_t whole = frames & ~std::size_t{7};
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(frames - whole)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (std::size_t word = 0; word < count; ++word) {
        const int32_t* plane = planes[word];
        if (plane == nullptr) {
            continue;
        }
        Extremes& e = extremes[word];
        __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.high));
        __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(e.low));
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + i));
            high = _mm256_max_epi32(high, x);
            low = _mm256_min_epi32(low, x);
        }
        if (whole < frames) {
            const __m256i x = _mm256_maskload_epi32(plane + whole, tail);
            high = _mm256_max_epi32(high, x);
            low = _mm256_min_epi32(low, x);
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(e.high), high);
        _mm256_store_si256(reinterpret_cast<__m256i*>(e.low), low);
    }
}

void (*gather_extremes)(const int32_t* const*, std::size_t, std::size_t,
                        Extremes*) = processor_has_avx2() ? gather_extremes_avx2 : gather_extremes_sse2;

uint16_t scale_peak(uint32_t magnitude) {
    return static_cast<uint16_t>(std::min<uint32_t>(PeakMeters::kWordMax, magnitude >> 8));
}

constexpr PeakMeters::WordSource word_source(unsigned word) {
    if (word < kFirstEarlyPlaybackWord) {
        return {PeakMeters::Signal::Input, static_cast<uint8_t>(word)};
    }
    if (word < kFirstTdmInputWord) {
        return {PeakMeters::Signal::Playback, static_cast<uint8_t>(word - kFirstEarlyPlaybackWord)};
    }
    if (word < kFirstLatePlaybackWord) {
        return {PeakMeters::Signal::Input, static_cast<uint8_t>(kTdmInLeft + word - kFirstTdmInputWord)};
    }
    if (word < PeakMeters::kMeteredWordCount) {
        return {PeakMeters::Signal::Playback,
                static_cast<uint8_t>(kEarlyPlaybackCount + word - kFirstLatePlaybackWord)};
    }
    return {PeakMeters::Signal::None, 0};
}

// The word tables the signal side uses name the words the word order gives.
constexpr bool word_tables_follow_word_order() {
    for (std::size_t mono = 0; mono < kInputMonoCount; ++mono) {
        const PeakMeters::WordSource source = word_source(PeakMeters::kInputWords[mono]);
        if (source.signal != PeakMeters::Signal::Input || source.mono != mono) {
            return false;
        }
    }
    for (std::size_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
        const PeakMeters::WordSource source = word_source(PeakMeters::kPlaybackWords[mono]);
        if (source.signal != PeakMeters::Signal::Playback || source.mono != mono) {
            return false;
        }
    }
    return true;
}
static_assert(word_tables_follow_word_order());

} // namespace

PeakMeters::WordSource PeakMeters::source_of(unsigned word) {
    return word_source(word);
}

uint16_t PeakMeters::peak_of(int32_t sample) {
    return scale_peak(static_cast<uint32_t>(std::abs(static_cast<int64_t>(sample))));
}

bool PeakMeters::use_wide_kernels(bool wide) {
    const bool available = processor_has_avx2();
    gather_extremes = wide && available ? gather_extremes_avx2 : gather_extremes_sse2;
    return !wide || available;
}

void PeakMeters::reset() {
    words_.fill(0);
    extremes_ = {};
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
    const uint16_t value = word(index_);
    words_[index_] = 0;
    if (index_ < kMeteredWordCount) {
        extremes_[index_] = {};
    }
    return value;
}

void PeakMeters::update(const AudioChunk& chunk) {
    for (std::size_t mono = 0; mono < kInputMonoCount; ++mono) {
        if (chunk.inputs[mono] != nullptr) {
            raise(extremes_[kInputWords[mono]], chunk.inputs[mono], chunk.frames);
        }
    }
    for (std::size_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
        if (chunk.playback[mono] != nullptr) {
            raise(extremes_[kPlaybackWords[mono]], chunk.playback[mono], chunk.frames);
        }
    }
}

void PeakMeters::raise(Extremes& extremes, const int32_t* plane, std::size_t frames) {
    if (frames > 0) {
        gather_extremes(&plane, 1, frames, &extremes);
    }
}

uint16_t PeakMeters::pending_peak(unsigned word) const {
    if (word >= kMeteredWordCount) {
        return 0;
    }
    const Extremes& e = extremes_[word];
    const int32_t top = *std::max_element(std::begin(e.high), std::end(e.high));
    const int32_t bottom = *std::min_element(std::begin(e.low), std::end(e.low));
    return scale_peak(magnitude(top, bottom));
}

void PeakMeters::set_word(unsigned word, uint16_t value) {
    if (word < kWordCount) {
        words_[word] = value; // what the signal raised the word to before now is replaced
    }
    if (word < kMeteredWordCount) {
        extremes_[word] = {};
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
    return pinned_[word] ? pinned_value_[word] : std::max(words_[word], pending_peak(word));
}

} // namespace card
