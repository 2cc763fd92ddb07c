// The card's peak meters: 64 peak words behind the peak index/data register, each the peak of
// one metered mono signal since the word was last read.
#pragma once

#include <array>
#include <cstdint>

#include "card/audio_chunk.h"

namespace card {

class PeakMeters {
public:
    static constexpr unsigned kWordCount = 64;
    static constexpr unsigned kMeteredWordCount = 28; // words 28-63 measure nothing
    static constexpr uint16_t kWordMax = 0xFFFF;

    // What a peak word measures.
    enum class Signal : uint8_t { Input, Playback, None };
    struct WordSource {
        Signal signal;
        uint8_t mono; // index into AudioChunk::inputs or AudioChunk::playback
    };
    static WordSource source_of(unsigned word);

    // Peak word value of one sample: |s| >> 8, so full scale (-2^23) reads 0x8000.
    static uint16_t peak_of(int32_t sample);

    // Power-up and register loss: every word 0, index 0. Pinned words stay pinned.
    void reset();

    // ---- bus side ----
    // Peak index register write: selects the word the next data read returns (0-63; any
    // other value selects nothing and reads 0).
    void write_index(uint32_t value);
    // Peak data read: the selected word, which the read clears.
    uint32_t read_data();

    // ---- signal side ----
    // Raises each word to the peak of its signal over the chunk. The chunk's extremes are only
    // gathered here; a word takes them when it is read or observed.
    void update(const AudioChunk& chunk);

    // Largest and smallest sample per lane since the word last took them (lanes start at 0,
    // so a word's magnitude never goes below 0).
    struct alignas(32) Extremes {
        int32_t high[8];
        int32_t low[8];
    };
    // The word that measures each input mono and each playback mono.
    static constexpr std::array<uint8_t, kInputMonoCount> kInputWords = {0,  1,  2,  3,  12, 13,
                                                                         14, 15, 16, 17, 18, 19};
    static constexpr std::array<uint8_t, kPlaybackMonoCount> kPlaybackWords = {4,  5,  6,  7,  8,  9,  10, 11,
                                                                               20, 21, 22, 23, 24, 25, 26, 27};
    // What update() raises, by word, for code that converts a chunk's planes anyway and gathers
    // their extremes on the way: any sample of a plane may go to any lane of its word, and lanes
    // that take 0 (for frames past a run) change nothing.
    Extremes* extremes() { return extremes_.data(); }
    // Raises `extremes` to those of a plane's `frames` samples, with the active kernel.
    static void raise(Extremes& extremes, const int32_t* plane, std::size_t frames);

    // ---- knobs ----
    // Injection: the word takes this value now (a later louder sample raises it, a read clears it).
    void set_word(unsigned word, uint16_t value);
    // The word reads this value at every read, whatever the signal.
    void pin_word(unsigned word, uint16_t value);
    void unpin_word(unsigned word);

    // Benchmarks and tests: measure with the AVX2 code (the default where the processor has it)
    // or with the SSE2 code every x86-64 has. Returns false when the choice is not available.
    static bool use_wide_kernels(bool wide);

    // ---- observation ----
    uint32_t index() const { return index_; }
    // The word as it stands, without the read's clear.
    uint16_t word(unsigned word) const;

private:
    uint16_t pending_peak(unsigned word) const;

    std::array<uint16_t, kWordCount> words_{};
    std::array<Extremes, kMeteredWordCount> extremes_{};
    std::array<bool, kWordCount> pinned_{};
    std::array<uint16_t, kWordCount> pinned_value_{};
    uint32_t index_ = 0;
};

} // namespace card
