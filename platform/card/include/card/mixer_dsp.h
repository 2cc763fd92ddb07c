// The card's mixing signal processor: its program memory of 256 (coefficient, address word)
// entries loaded through the program registers, and the execution of the program on the audio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "card/audio_chunk.h"

namespace card {

// One program entry: a Q13 coefficient (8192 = unity) and an address word.
struct DspEntry {
    int16_t coefficient = 0;
    uint16_t address = 0;
    bool operator==(const DspEntry&) const = default;
};

// Fields of an address word: a x 4096 + b x 256 + c x 16 + d x 4 + e.
struct DspAddressFields {
    unsigned source;      // a
    unsigned kind;        // b
    unsigned destination; // c
    unsigned op_high;     // d
    unsigned op_low;      // e
};

class MixerDsp {
public:
    static constexpr unsigned kEntryCount = 256;
    static constexpr unsigned kRowLength = 24;
    static constexpr unsigned kOutputEntryCount = 16;
    static constexpr unsigned kSlotCount = 16;

    // Source kinds.
    static constexpr unsigned kKindMixSlot = 2;
    static constexpr unsigned kKindPlayback = 4;
    static constexpr unsigned kKindInput = 15;

    static constexpr DspAddressFields decode(uint16_t address) {
        return {static_cast<unsigned>(address >> 12), static_cast<unsigned>((address >> 8) & 15u),
                static_cast<unsigned>((address >> 4) & 15u), static_cast<unsigned>((address >> 2) & 3u),
                static_cast<unsigned>(address & 3u)};
    }
    // Mix rows of the program layout for a clock mode (R4 bits 0-1): 0, 2, 4 or 8.
    static unsigned rows_for_mode(unsigned clock_mode);

    MixerDsp();

    // Power-up: program memory, index and latch all 0, no clock mode.
    void reset();
    // Register loss: index and latch 0, clock mode 0; the program memory keeps its contents.
    void lose_registers();

    // ---- bus side ----
    void write_index(uint32_t value);             // 0xB0: entry index (low 8 bits)
    void write_coefficient_latch(uint32_t value); // 0xB4: coefficient (low 16 bits, signed)
    void write_address_word(uint32_t value);      // 0xB8: entry[index] := (latch, word); index + 1
    uint32_t read_index() const { return index_; }
    uint32_t read_coefficient_latch() const { return static_cast<uint16_t>(latch_); }
    uint32_t read_address_word() const { return last_address_word_; }
    // R4 bits 0-1 select the program layout; call on every R4 write.
    void set_clock_mode(uint32_t r4_value);

    // ---- signal side ----
    // Runs the program on every frame of the chunk and writes the 16 matrix output planes.
    // In clock mode 0 every output is silent.
    void process(const AudioChunk& chunk, const MatrixOutputPlanes& outputs);
    // The same, with `requested` the bits of the outputs that are set in `outputs` (a caller
    // that chose them has them at hand).
    void process(const AudioChunk& chunk, const MatrixOutputPlanes& outputs, uint32_t requested);

    // Benchmarks and tests: run on the AVX2 kernels (the default where the processor has them)
    // or on the SSE2 kernels every x86-64 has. Returns false when the choice is not available.
    static bool use_wide_kernels(bool wide);

    // ---- observation ----
    const std::array<DspEntry, kEntryCount>& program() const { return program_; }
    uint64_t commit_count() const { return commit_count_; }
    // Index of the most recent commit, or -1 before the first.
    int last_committed_index() const { return last_committed_index_; }
    unsigned clock_mode() const { return clock_mode_; }

    // A compiled row term: the source plane (index into the table of input, playback and mix
    // slot planes) and its coefficient.
    struct Term {
        uint32_t plane;
        double coefficient;
    };

private:
    // The program compiled for execution: which planes each row sums, where its result goes,
    // and the source of each matrix output.
    struct Row {
        std::vector<Term> terms;
        int slot; // destination mix slot, or -1 when the row's result is dropped
        // The terms whose plane is not among live_silent_planes_: a silent plane adds nothing
        // to a sum (its products are zeros), so the rows of a chunk skip those terms.
        std::vector<Term> live_terms;
    };
    struct OutputOp {
        int plane; // source plane, or -1 for silence
        double coefficient;
    };

    void compile();
    // What computing a value takes: a bit per compiled row and per input or playback plane.
    struct Needs {
        uint32_t rows = 0;
        uint32_t chunk_planes = 0;
    };
    static void add_plane_needs(Needs& needs, unsigned plane, const std::array<Needs, kSlotCount>& slot_needs);
    int source_plane(unsigned kind, unsigned source, unsigned destination, bool output_entry,
                     const std::array<int, kSlotCount>& slot_plane) const;
    void run_block(std::size_t offset, std::size_t frames, const AudioChunk& chunk,
                   const MatrixOutputPlanes& outputs);
    // The rows' live terms for chunks whose silent planes are `silent_planes` (a bit per input
    // and playback plane, as in Needs).
    void select_live_terms(uint32_t silent_planes);
    // What computing the outputs of `requested` (a bit per matrix output) takes, and the list of
    // those outputs.
    void select_requested(uint32_t requested);

    std::array<DspEntry, kEntryCount> program_{};
    uint32_t index_ = 0;
    int16_t latch_ = 0;
    uint32_t last_address_word_ = 0;
    unsigned clock_mode_ = 0;
    uint64_t commit_count_ = 0;
    int last_committed_index_ = -1;

    bool compiled_ = false;
    std::vector<Row> rows_;
    bool live_terms_valid_ = false;     // the rows' live terms are those of live_silent_planes_
    uint32_t live_silent_planes_ = 0;
    // The outputs a chunk asks for change seldom (a sink attached, an output put on the bus):
    // what they take is kept for the last set asked for.
    bool requested_valid_ = false;
    uint32_t requested_outputs_ = 0;
    Needs requested_needs_{};
    std::array<uint8_t, kMatrixOutputMonoCount> requested_list_{};
    std::size_t requested_count_ = 0;
    std::array<OutputOp, kMatrixOutputMonoCount> output_ops_{};
    std::array<Needs, kMatrixOutputMonoCount> output_needs_{}; // what each matrix output takes
    std::vector<int32_t> block_buffer_; // one block per source plane (short blocks) and mix slot
};

} // namespace card
