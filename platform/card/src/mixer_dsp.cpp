// The mixing signal processor: program memory behind the program registers, its compilation
// into a list of multiply-accumulate terms, and the per-chunk execution.
//
// Execution model, per frame: the 16 mix slots are cleared; each mix row sums its 24 entries
// (coefficient x source) and its last entry decides whether the saturated sum goes to a mix
// slot; then each output entry scales one source into one matrix output. Sums and products are
// computed exactly and divided by 8192 with truncation toward zero, then saturated to 24 bits.
//
// Samples, Q13 coefficients and row sums are carried as doubles: a product of a 24-bit sample
// and a 16-bit coefficient needs 40 bits and a row sum of 24 of them 45, both exact in a
// double's 53-bit mantissa, so the results equal integer arithmetic bit for bit while the
// loops vectorise on every x86-64.
#include "card/mixer_dsp.h"

#include <algorithm>

namespace card {

namespace {

constexpr std::size_t kBlockFrames = 64;
constexpr double kQ13 = 1.0 / 8192.0;

// Plane table: inputs, playback, then the mix slots.
constexpr unsigned kFirstPlaybackPlane = kInputMonoCount;
constexpr unsigned kFirstSlotPlane = kFirstPlaybackPlane + kPlaybackMonoCount;
constexpr unsigned kPlaneCount = kFirstSlotPlane + MixerDsp::kSlotCount;
constexpr int kSilence = -1;

// Row terminator: the last row entry's low byte with op bits d = 3, e = 3 stores the row.
constexpr unsigned kRowStoreOp = 3;
// Output entry: op bits d = 2, e = 3.
constexpr unsigned kOutputOpHigh = 2;
constexpr unsigned kOutputOpLow = 3;
// Output entry source fields that stand for the output's own playback pair.
constexpr unsigned kOwnPlaybackLeft = 14;
constexpr unsigned kOwnPlaybackRight = 15;

// Physical input mono s of the program's input numbering (0-1 analog, 2-3 AES, 4-7 nothing,
// 8-15 TDM) as a plane, or silence.
int input_plane(unsigned source) {
    if (source < 4) {
        return static_cast<int>(source);
    }
    if (source < 8) {
        return kSilence;
    }
    return static_cast<int>(kTdmInLeft + source - 8);
}

// Two frames of one plane: one SSE2 register.
typedef double Vec2 __attribute__((vector_size(16)));

inline Vec2 load2(const double* p) {
    Vec2 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(double* p, Vec2 v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// One frame result: saturated to 24 bits, truncated toward zero (the value is exact).
inline double saturate(double value) {
    return value > kSampleMax ? kSampleMax : (value < kSampleMin ? kSampleMin : value);
}

void convert_plane(const int32_t* source, std::size_t frames, double* plane) {
    if (source == nullptr) {
        std::fill(plane, plane + kBlockFrames, 0.0);
        return;
    }
    for (std::size_t i = 0; i < frames; ++i) {
        plane[i] = source[i];
    }
    std::fill(plane + frames, plane + kBlockFrames, 0.0);
}

} // namespace

unsigned MixerDsp::rows_for_mode(unsigned clock_mode) {
    switch (clock_mode & 3u) {
    case 1:
        return 2;
    case 2:
        return 4;
    case 3:
        return 8;
    default:
        return 0;
    }
}

MixerDsp::MixerDsp() : plane_used_(kPlaneCount, false), plane_buffer_(kPlaneCount * kBlockFrames, 0.0) {}

void MixerDsp::reset() {
    program_.fill({});
    commit_count_ = 0;
    last_committed_index_ = -1;
    lose_registers();
}

void MixerDsp::lose_registers() {
    index_ = 0;
    latch_ = 0;
    last_address_word_ = 0;
    clock_mode_ = 0;
    compiled_ = false;
}

void MixerDsp::write_index(uint32_t value) {
    index_ = value & (kEntryCount - 1);
}

void MixerDsp::write_coefficient_latch(uint32_t value) {
    latch_ = static_cast<int16_t>(value & 0xFFFF);
}

void MixerDsp::write_address_word(uint32_t value) {
    last_address_word_ = value & 0xFFFF;
    program_[index_] = {latch_, static_cast<uint16_t>(last_address_word_)};
    last_committed_index_ = static_cast<int>(index_);
    ++commit_count_;
    index_ = (index_ + 1) & (kEntryCount - 1);
    compiled_ = false;
}

void MixerDsp::set_clock_mode(uint32_t r4_value) {
    const unsigned mode = r4_value & 3u;
    if (mode != clock_mode_) {
        clock_mode_ = mode;
        compiled_ = false;
    }
}

int MixerDsp::source_plane(unsigned kind, unsigned source, unsigned destination, bool output_entry,
                           const std::array<int, kSlotCount>& slot_plane) const {
    switch (kind) {
    case kKindPlayback:
        if (output_entry && (source == kOwnPlaybackLeft || source == kOwnPlaybackRight)) {
            const unsigned own = (destination & ~1u) | (source == kOwnPlaybackRight ? 1u : 0u);
            return static_cast<int>(kFirstPlaybackPlane + own);
        }
        return static_cast<int>(kFirstPlaybackPlane + source);
    case kKindInput:
        return input_plane(source);
    case kKindMixSlot:
        return slot_plane[source];
    default:
        return kSilence;
    }
}

void MixerDsp::compile() {
    rows_.clear();
    std::fill(plane_used_.begin(), plane_used_.end(), false);
    output_ops_.fill({kSilence, 0.0});

    const unsigned rows = rows_for_mode(clock_mode_);
    // A slot reads as silence until a row earlier in the frame has stored it.
    std::array<int, kSlotCount> slot_plane;
    slot_plane.fill(kSilence);

    for (unsigned r = 0; r < rows; ++r) {
        Row row;
        for (unsigned column = 0; column < kRowLength; ++column) {
            const DspEntry& entry = program_[r * kRowLength + column];
            const DspAddressFields fields = decode(entry.address);
            const int plane = source_plane(fields.kind, fields.source, fields.destination, false, slot_plane);
            if (plane == kSilence || entry.coefficient == 0) {
                continue;
            }
            row.terms.push_back({static_cast<uint16_t>(plane), entry.coefficient * kQ13});
        }
        const DspAddressFields end = decode(program_[r * kRowLength + kRowLength - 1].address);
        row.slot = end.op_high == kRowStoreOp && end.op_low == kRowStoreOp ? static_cast<int>(end.destination)
                                                                           : kSilence;
        if (row.slot == kSilence) {
            continue; // the row's result is dropped
        }
        for (const Term& term : row.terms) {
            plane_used_[term.plane] = true;
        }
        slot_plane[row.slot] = static_cast<int>(kFirstSlotPlane + row.slot);
        rows_.push_back(std::move(row));
    }

    if (rows == 0) {
        compiled_ = true;
        return;
    }
    for (unsigned i = 0; i < kOutputEntryCount; ++i) {
        const DspEntry& entry = program_[rows * kRowLength + i];
        const DspAddressFields fields = decode(entry.address);
        if (fields.op_high != kOutputOpHigh || fields.op_low != kOutputOpLow) {
            continue;
        }
        const int plane = source_plane(fields.kind, fields.source, fields.destination, true, slot_plane);
        output_ops_[fields.destination] = {entry.coefficient == 0 ? kSilence : plane,
                                           entry.coefficient * kQ13};
    }
    for (const OutputOp& op : output_ops_) {
        if (op.plane != kSilence) {
            plane_used_[op.plane] = true;
        }
    }
    compiled_ = true;
}

void MixerDsp::process(const AudioChunk& chunk, const MatrixOutputPlanes& outputs) {
    if (!compiled_) {
        compile();
    }
    for (std::size_t offset = 0; offset < chunk.frames; offset += kBlockFrames) {
        run_block(offset, std::min(kBlockFrames, chunk.frames - offset), chunk, outputs);
    }
}

void MixerDsp::run_block(std::size_t offset, std::size_t frames, const AudioChunk& chunk,
                         const MatrixOutputPlanes& outputs) {
    double* const planes = plane_buffer_.data();
    auto plane_at = [planes](unsigned plane) { return planes + plane * kBlockFrames; };

    for (unsigned p = 0; p < kFirstSlotPlane; ++p) {
        if (!plane_used_[p]) {
            continue;
        }
        const int32_t* source =
            p < kFirstPlaybackPlane ? chunk.inputs[p] : chunk.playback[p - kFirstPlaybackPlane];
        convert_plane(source == nullptr ? nullptr : source + offset, frames, plane_at(p));
    }

    alignas(32) double sum[kBlockFrames];
    for (const Row& row : rows_) {
        // Eight frames at a time, the partial sums held in registers across all terms.
        for (std::size_t f = 0; f < kBlockFrames; f += 8) {
            Vec2 s0 = {0, 0};
            Vec2 s1 = {0, 0};
            Vec2 s2 = {0, 0};
            Vec2 s3 = {0, 0};
            for (const Term& term : row.terms) {
                const double* source = plane_at(term.plane) + f;
                const Vec2 k = {term.coefficient, term.coefficient};
                s0 += k * load2(source);
                s1 += k * load2(source + 2);
                s2 += k * load2(source + 4);
                s3 += k * load2(source + 6);
            }
            store2(sum + f, s0);
            store2(sum + f + 2, s1);
            store2(sum + f + 4, s2);
            store2(sum + f + 6, s3);
        }
        double* slot = plane_at(kFirstSlotPlane + static_cast<unsigned>(row.slot));
        for (std::size_t f = 0; f < kBlockFrames; ++f) {
            slot[f] = static_cast<double>(static_cast<int32_t>(saturate(sum[f])));
        }
    }

    for (std::size_t c = 0; c < kMatrixOutputMonoCount; ++c) {
        int32_t* out = outputs[c];
        if (out == nullptr) {
            continue;
        }
        out += offset;
        const OutputOp& op = output_ops_[c];
        if (op.plane == kSilence) {
            std::fill(out, out + frames, 0);
            continue;
        }
        const double* source = plane_at(static_cast<unsigned>(op.plane));
        for (std::size_t f = 0; f < frames; ++f) {
            out[f] = static_cast<int32_t>(saturate(source[f] * op.coefficient));
        }
    }
}

} // namespace card
