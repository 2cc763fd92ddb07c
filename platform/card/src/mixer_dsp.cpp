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
// loops run two frames per SSE2 instruction on every x86-64.
#include "card/mixer_dsp.h"

#include "chunk_samples.h"
#include "processor_features.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

namespace card {

namespace {

constexpr std::size_t kBlockFrames = 64;
constexpr double kQ13 = 1.0 / 8192.0;

// Plane table: inputs, playback, then the mix slots.
constexpr unsigned kFirstPlaybackPlane = kInputMonoCount;
constexpr unsigned kFirstSlotPlane = kFirstPlaybackPlane + kPlaybackMonoCount;
constexpr unsigned kPlaneCount = kFirstSlotPlane + MixerDsp::kSlotCount;
static_assert(kFirstSlotPlane <= 32, "the input and playback planes fit a 32-bit plane mask");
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

// ---- kernels ----
// A row's terms name their source planes by index into the table of the block being processed,
// so the compiled rows serve every block as they stand.
using Term = MixerDsp::Term;
using PlaneTable = const int32_t* const*;

// Two frames as doubles in one SSE2 register: loaded from a plane, and stored saturated to
// 24 bits and truncated toward zero (the value is exact, so this is the integer result).
inline __m128d load2(const int32_t* p) {
    return _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

inline void store2(int32_t* p, __m128d value) {
    value = _mm_min_pd(_mm_max_pd(value, _mm_set1_pd(kSampleMin)), _mm_set1_pd(kSampleMax));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_cvttpd_epi32(value));
}

// Sums the terms of one row into `slot` over `span` frames (a multiple of 8). `Lanes` pairs of
// frames are summed at once so that the adds of different frames overlap.
template <std::size_t Lanes>
inline std::size_t sum_terms_sse2(const Term* terms, std::size_t count, PlaneTable planes, int32_t* slot,
                                  std::size_t f, std::size_t span) {
    for (; f + 2 * Lanes <= span; f += 2 * Lanes) {
        __m128d sum[Lanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < Lanes; ++l) {
            sum[l] = _mm_setzero_pd();
        }
        for (std::size_t t = 0; t < count; ++t) {
            const __m128d k = _mm_set1_pd(terms[t].coefficient);
            const int32_t* source = planes[terms[t].plane] + f;
#pragma GCC unroll 8
            for (std::size_t l = 0; l < Lanes; ++l) {
                sum[l] = _mm_add_pd(sum[l], _mm_mul_pd(k, load2(source + 2 * l)));
            }
        }
#pragma GCC unroll 8
        for (std::size_t l = 0; l < Lanes; ++l) {
            store2(slot + f + 2 * l, sum[l]);
        }
    }
    return f;
}

void sum_row_sse2(const Term* terms, std::size_t count, PlaneTable planes, int32_t* slot, std::size_t frames) {
    const std::size_t span = (frames + 7) & ~std::size_t{7}; // the planes are padded to it
    const std::size_t done = sum_terms_sse2<8>(terms, count, planes, slot, 0, span);
    sum_terms_sse2<4>(terms, count, planes, slot, done, span);
}

// Scales `frames` samples into `out`; the source is read in whole groups of 8 (a short
// block's planes are padded with silence for these kernels).
void scale_sse2(const int32_t* source, double coefficient, int32_t* out, std::size_t frames) {
    const __m128d k = _mm_set1_pd(coefficient);
    std::size_t f = 0;
    for (; f + 2 <= frames; f += 2) {
        store2(out + f, _mm_mul_pd(k, load2(source + f)));
    }
    if (f < frames) {
        int32_t pair[2];
        store2(pair, _mm_mul_pd(k, load2(source + f)));
        out[f] = pair[0];
    }
}

// The same on four frames per AVX2 register, for processors that have it.
#define HCX_WIDE __attribute__((target("avx2,fma")))

HCX_WIDE inline __m256d load4(const int32_t* p) {
    return _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

HCX_WIDE inline __m128i saturate4(__m256d value) {
    value = _mm256_min_pd(_mm256_max_pd(value, _mm256_set1_pd(kSampleMin)), _mm256_set1_pd(kSampleMax));
    return _mm256_cvttpd_epi32(value);
}

HCX_WIDE inline void store4(int32_t* p, __m256d value) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), saturate4(value));
}

// The wide kernels take a short block's planes as they are: the frames past the block's end
// are masked out of every load (a masked load reads nothing there) and never stored to an output.
// Lane masks of the `left` frames of a group of 8 (left below 8).
struct TailMasks {
    __m128i lanes[2];
};

HCX_WIDE inline TailMasks tail_masks(std::size_t left) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(left)), index);
    return {{_mm256_castsi256_si128(mask), _mm256_extracti128_si256(mask, 1)}};
}

HCX_WIDE inline __m256d load4_masked(const int32_t* p, __m128i mask) {
    return _mm256_cvtepi32_pd(_mm_maskload_epi32(p, mask));
}

template <std::size_t Lanes>
HCX_WIDE inline std::size_t sum_terms_avx2(const Term* terms, std::size_t count, PlaneTable planes,
                                           int32_t* slot, std::size_t f, std::size_t span) {
    for (; f + 4 * Lanes <= span; f += 4 * Lanes) {
        __m256d sum[Lanes];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < Lanes; ++l) {
            sum[l] = _mm256_setzero_pd();
        }
        for (std::size_t t = 0; t < count; ++t) {
            const __m256d k = _mm256_set1_pd(terms[t].coefficient);
            const int32_t* source = planes[terms[t].plane] + f;
#pragma GCC unroll 8
            for (std::size_t l = 0; l < Lanes; ++l) {
                sum[l] = _mm256_fmadd_pd(k, load4(source + 4 * l), sum[l]);
            }
        }
#pragma GCC unroll 8
        for (std::size_t l = 0; l < Lanes; ++l) {
            store4(slot + f + 4 * l, sum[l]);
        }
    }
    return f;
}

// The last frames of a block, fewer than 8, as one masked group (the slot takes the whole
// group: its buffer holds the block's span).
HCX_WIDE inline void sum_tail_avx2(const Term* terms, std::size_t count, PlaneTable planes, int32_t* slot,
                                   std::size_t f, std::size_t left) {
    const TailMasks masks = tail_masks(left);
    __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    for (std::size_t t = 0; t < count; ++t) {
        const __m256d k = _mm256_set1_pd(terms[t].coefficient);
        const int32_t* source = planes[terms[t].plane] + f;
        sum[0] = _mm256_fmadd_pd(k, load4_masked(source, masks.lanes[0]), sum[0]);
        sum[1] = _mm256_fmadd_pd(k, load4_masked(source + 4, masks.lanes[1]), sum[1]);
    }
    store4(slot + f, sum[0]);
    store4(slot + f + 4, sum[1]);
}

// 32 frames per pass over the terms, then 16 (the chunk of a block of 2), then 8, then the
// masked rest: each pass reads every term's coefficient and plane once, so the widest pass
// that fits runs.
HCX_WIDE void sum_row_avx2(const Term* terms, std::size_t count, PlaneTable planes, int32_t* slot,
                           std::size_t frames) {
    const std::size_t whole = frames & ~std::size_t{7};
    std::size_t done = sum_terms_avx2<8>(terms, count, planes, slot, 0, whole);
    done = sum_terms_avx2<4>(terms, count, planes, slot, done, whole);
    done = sum_terms_avx2<2>(terms, count, planes, slot, done, whole);
    if (done < frames) {
        sum_tail_avx2(terms, count, planes, slot, done, frames - done);
    }
}

HCX_WIDE void scale_avx2(const int32_t* source, double coefficient, int32_t* out, std::size_t frames) {
    const __m256d k = _mm256_set1_pd(coefficient);
    std::size_t f = 0;
    for (; f + 4 <= frames; f += 4) {
        store4(out + f, _mm256_mul_pd(k, load4(source + f)));
    }
    if (f < frames) {
        // The last 1-3 frames go out one by one: a masked store costs more than that on some
        // processors, while a masked load does not.
        alignas(16) int32_t group[4];
        store4(group, _mm256_mul_pd(k, load4_masked(source + f, tail_masks(frames - f).lanes[0])));
        for (std::size_t i = 0; f + i < frames; ++i) {
            out[f + i] = group[i];
        }
    }
}

// A short block's `frames` samples followed by silence up to `span` (whole groups of 8).
void copy_padded_sse2(const int32_t* source, std::size_t frames, int32_t* copy, std::size_t span) {
    std::copy(source, source + frames, copy);
    std::fill(copy + frames, copy + span, 0);
}

#undef HCX_WIDE

// Kernels over `frames` frames of a block. The narrow ones read whole groups of 8, so a short
// block's planes are first copied and padded with silence for them; the wide ones mask.
struct Kernels {
    void (*sum_row)(const Term*, std::size_t, PlaneTable, int32_t*, std::size_t);
    void (*scale)(const int32_t*, double, int32_t*, std::size_t);
    void (*copy_padded)(const int32_t*, std::size_t, int32_t*, std::size_t); // null: no padding needed
};

constexpr Kernels kNarrowKernels = {sum_row_sse2, scale_sse2, copy_padded_sse2};
constexpr Kernels kWideKernels = {sum_row_avx2, scale_avx2, nullptr};

const Kernels* active_kernels = processor_has_avx2_fma() ? &kWideKernels : &kNarrowKernels;

const int32_t kSilentBlock[kBlockFrames] = {};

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

MixerDsp::MixerDsp() : block_buffer_(kPlaneCount * kBlockFrames, 0) {}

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
    live_terms_valid_ = false;
    requested_valid_ = false;
    output_ops_.fill({kSilence, 0.0});
    output_needs_.fill({});

    const unsigned rows = rows_for_mode(clock_mode_);
    // A slot reads as silence until a row earlier in the frame has stored it.
    std::array<int, kSlotCount> slot_plane;
    slot_plane.fill(kSilence);
    // What the value a slot holds at this point of the frame takes: the rows that stored it
    // (and the rows they read) and the chunk planes those rows read.
    std::array<Needs, kSlotCount> slot_needs{};

    for (unsigned r = 0; r < rows; ++r) {
        Row row;
        for (unsigned column = 0; column < kRowLength; ++column) {
            const DspEntry& entry = program_[r * kRowLength + column];
            const DspAddressFields fields = decode(entry.address);
            const int plane = source_plane(fields.kind, fields.source, fields.destination, false, slot_plane);
            if (plane == kSilence || entry.coefficient == 0) {
                continue;
            }
            row.terms.push_back({static_cast<uint32_t>(plane), entry.coefficient * kQ13});
        }
        const DspAddressFields end = decode(program_[r * kRowLength + kRowLength - 1].address);
        row.slot = end.op_high == kRowStoreOp && end.op_low == kRowStoreOp ? static_cast<int>(end.destination)
                                                                           : kSilence;
        if (row.slot == kSilence) {
            continue; // the row's result is dropped
        }
        Needs needs{1u << rows_.size(), 0};
        for (const Term& term : row.terms) {
            add_plane_needs(needs, term.plane, slot_needs);
        }
        slot_plane[row.slot] = static_cast<int>(kFirstSlotPlane + row.slot);
        slot_needs[row.slot] = needs;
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
    for (std::size_t c = 0; c < kMatrixOutputMonoCount; ++c) {
        if (output_ops_[c].plane != kSilence) {
            add_plane_needs(output_needs_[c], static_cast<unsigned>(output_ops_[c].plane), slot_needs);
        }
    }
    compiled_ = true;
}

void MixerDsp::add_plane_needs(Needs& needs, unsigned plane, const std::array<Needs, kSlotCount>& slot_needs) {
    if (plane < kFirstSlotPlane) {
        needs.chunk_planes |= 1u << plane;
        return;
    }
    const Needs& slot = slot_needs[plane - kFirstSlotPlane];
    needs.rows |= slot.rows;
    needs.chunk_planes |= slot.chunk_planes;
}

bool MixerDsp::use_wide_kernels(bool wide) {
    const bool available = processor_has_avx2_fma();
    active_kernels = wide && available ? &kWideKernels : &kNarrowKernels;
    return !wide || available;
}

void MixerDsp::process(const AudioChunk& chunk, const MatrixOutputPlanes& outputs) {
    uint32_t requested = 0;
    for (std::size_t c = 0; c < kMatrixOutputMonoCount; ++c) {
        requested |= static_cast<uint32_t>(outputs[c] != nullptr) << c;
    }
    process(chunk, outputs, requested);
}

void MixerDsp::process(const AudioChunk& chunk, const MatrixOutputPlanes& outputs, uint32_t requested) {
    if (!compiled_) {
        compile();
    }
    if (!requested_valid_ || requested != requested_outputs_) {
        select_requested(requested);
    }
    for (std::size_t offset = 0; offset < chunk.frames; offset += kBlockFrames) {
        run_block(offset, std::min(kBlockFrames, chunk.frames - offset), chunk, outputs);
    }
}

void MixerDsp::select_requested(uint32_t requested) {
    requested_needs_ = {};
    requested_count_ = 0;
    for (std::size_t c = 0; c < kMatrixOutputMonoCount; ++c) {
        if ((requested >> c & 1u) != 0) {
            requested_needs_.rows |= output_needs_[c].rows;
            requested_needs_.chunk_planes |= output_needs_[c].chunk_planes;
            requested_list_[requested_count_++] = static_cast<uint8_t>(c);
        }
    }
    requested_outputs_ = requested;
    requested_valid_ = true;
}

void MixerDsp::select_live_terms(uint32_t silent_planes) {
    for (Row& row : rows_) {
        row.live_terms.clear();
        for (const Term& term : row.terms) {
            if (term.plane >= kFirstSlotPlane || (silent_planes >> term.plane & 1u) == 0) {
                row.live_terms.push_back(term);
            }
        }
    }
    live_silent_planes_ = silent_planes;
    live_terms_valid_ = true;
}

void MixerDsp::run_block(std::size_t offset, std::size_t frames, const AudioChunk& chunk,
                         const MatrixOutputPlanes& outputs) {
    const Kernels& kernels = *active_kernels;
    // The mix slots (and, for the narrow kernels, a short block's planes) hold whole groups of 8.
    const std::size_t span = (frames + 7) & ~std::size_t{7};

    // Only the rows and planes the requested outputs take are computed: a chunk whose TDM
    // outputs go onto the bus ahead of the others asks for those outputs alone.
    const Needs needed = requested_needs_;

    // Every plane taken: chunk planes in place (a short block copied with silence after its end
    // for the narrow kernels), mix slots in their own buffers (set as the rows that store them
    // run: whatever reads a slot, a later row or an output, needs the row that stored it).
    // Planes not taken stay unset.
    std::array<const int32_t*, kPlaneCount> plane;
    uint32_t silent = 0;
    for (uint32_t left = needed.chunk_planes; left != 0; left &= left - 1) {
        const auto p = static_cast<unsigned>(__builtin_ctz(left));
        const int32_t* source =
            p < kFirstPlaybackPlane ? chunk.inputs[p] : chunk.playback[p - kFirstPlaybackPlane];
        if (source == nullptr) {
            plane[p] = kSilentBlock;
            silent |= 1u << p;
        } else if (frames == span || kernels.copy_padded == nullptr) {
            plane[p] = source + offset;
        } else {
            int32_t* copy = &block_buffer_[p * kBlockFrames];
            kernels.copy_padded(source + offset, frames, copy, span);
            plane[p] = copy;
        }
    }

    // The rows needed read only needed planes, so the needed planes' silence decides which of
    // their terms are live (the same silence gives the same live terms for any rows needed).
    if (!live_terms_valid_ || silent != live_silent_planes_) {
        select_live_terms(silent);
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if ((needed.rows >> r & 1u) == 0) {
            continue;
        }
        const Row& row = rows_[r];
        const unsigned slot_plane = kFirstSlotPlane + static_cast<unsigned>(row.slot);
        int32_t* slot = &block_buffer_[slot_plane * kBlockFrames];
        plane[slot_plane] = slot;
        kernels.sum_row(row.live_terms.data(), row.live_terms.size(), plane.data(), slot, frames);
    }

    for (std::size_t i = 0; i < requested_count_; ++i) {
        const std::size_t c = requested_list_[i];
        int32_t* out = outputs[c] + offset;
        const OutputOp& op = output_ops_[c];
        if (op.plane == kSilence) {
            zero_samples(out, frames);
            continue;
        }
        const int32_t* source = plane[static_cast<unsigned>(op.plane)];
        if (op.coefficient == 1.0) {
            copy_samples(out, source, frames); // unity: the samples are in range already
            continue;
        }
        kernels.scale(source, op.coefficient, out, frames);
    }
}

} // namespace card
