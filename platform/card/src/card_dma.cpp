// The DMA engine: start and stop, frame accounting, the block events at the half-ring boundaries
// with their interrupt latching, and the rings: playback words read into samples, input samples
// written back as ring words.
#include "card_core.h"

#include "machine.h"
#include "processor_features.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace card {

namespace {

// Input planes and the enable bit (input ordinal) they belong to.
struct InputPlane {
    std::uint32_t plane;
    std::size_t mono;
    std::uint32_t ordinal;
};
constexpr InputPlane kInputPlanes[] = {
    {reg::kAnalogInPlane, kAnalogInLeft, 0},   {reg::kAnalogInPlane + 1, kAnalogInLeft + 1, 0},
    {reg::kAesInPlane, kAesInLeft, 1},         {reg::kAesInPlane + 1, kAesInLeft + 1, 1},
    {reg::kTdmInPlane + 0, kTdmInLeft + 0, 2}, {reg::kTdmInPlane + 1, kTdmInLeft + 1, 2},
    {reg::kTdmInPlane + 2, kTdmInLeft + 2, 3}, {reg::kTdmInPlane + 3, kTdmInLeft + 3, 3},
    {reg::kTdmInPlane + 4, kTdmInLeft + 4, 4}, {reg::kTdmInPlane + 5, kTdmInLeft + 5, 4},
    {reg::kTdmInPlane + 6, kTdmInLeft + 6, 5}, {reg::kTdmInPlane + 7, kTdmInLeft + 7, 5},
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

void CardCore::start_dma(Ticks now) {
    if (conditions_.dma_start_ignored || !dma_ready())
        return;
    const std::uint32_t block = regs_[reg::kBlockSize / 4];
    dma_.ring_address = regs_[reg::kDmaAddress / 4];
    dma_.block_samples = block;
    dma_.half_frames = block * reg::kFramesPerBlockSample / 2;
    dma_.ring_frames = block * reg::kFramesPerBlockSample;
    dma_.ring = static_cast<std::uint8_t*>(
        host_.map_ram(dma_.ring_address, std::size_t(reg::kRingPlaneUnits) * dma_.ring_frames * 4));
    dma_.position = 0;
    dma_.boundary_reached = false;
    dma_.started = true;
    dma_.armed = false;
    dma_.events_toward_delivery = 0;
    dma_.prefetch.clear();
    dma_.started_at = now + conditions_.start_delay;

    const bool aligned_slave =
        conditions_.aligned_sync_start && (regs_[reg::kSyncControl / 4] & reg::kSyncStartModeMask) == 3 &&
        clock_.bound && clock_.bound == machine_->sync_clock() && machine_->sync_master() &&
        machine_->sync_master() != this && machine_->sync_master()->processing();
    if (aligned_slave) {
        dma_.armed = true;
        return;
    }
    // The transfer's frame clock starts with the start bit: frame k completes (k + 1) periods
    // later. A card running on another card's clock takes that clock's next edges instead.
    if (clock_.bound == &clock_.own)
        clock_.own.rephase(now);
    if (clock_.bound && clock_.bound->running)
        clock_.next_frame = clock_.bound->last_frame_due(dma_.started_at) + 1;
    if (conditions_.prefetch_output_half)
        load_prefetch();
}

void CardCore::start_armed(Ticks now, std::int64_t frame) {
    dma_.armed = false;
    dma_.position = 0;
    dma_.boundary_reached = false;
    dma_.started_at = now;
    clock_.next_frame = frame + 1;
    if (conditions_.prefetch_output_half)
        load_prefetch();
}

// Clearing the start bit stops at once; latched events stay until the status is read.
void CardCore::stop_dma() {
    dma_.boundary_reached = false;
    dma_.started = false;
    dma_.armed = false;
    dma_.position = 0;
    dma_.prefetch.clear();
}

// ---------------------------------------------------------------------------------------------
// Frame accounting

std::int64_t CardCore::frames_due(Ticks t, bool events) const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return 0;
    const std::int64_t available = clock_.bound->last_frame_due(t) - clock_.next_frame + 1;
    if (available <= 0)
        return 0;
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return std::max<std::int64_t>(0, std::min(available, events ? to_boundary : to_boundary - 1));
}

bool CardCore::at_boundary() const {
    return processing() && dma_.boundary_reached;
}

void CardCore::idle_advance(Ticks t) {
    if (processing() || !clock_.bound || !clock_.bound->running)
        return;
    clock_.next_frame = std::max(clock_.next_frame, clock_.bound->last_frame_due(t) + 1);
}

std::optional<Ticks> CardCore::next_event_tick() const {
    if (!processing() || !clock_.bound || !clock_.bound->running)
        return std::nullopt;
    const std::int64_t to_boundary = dma_.position < dma_.half_frames ? dma_.half_frames - dma_.position
                                                                      : dma_.ring_frames - dma_.position;
    return ceil_ticks(clock_.bound->instant(clock_.next_frame + to_boundary - 1));
}

// A half-ring boundary passed: latch the block event (an overrun when the last one is still
// latched) and request the interrupt, unless a fault withholds it.
void CardCore::fire_boundary(Ticks now) {
    dma_.boundary_reached = false;
    if (dma_.position == dma_.ring_frames)
        dma_.position = 0;
    if (status_.latched & reg::kStatusBlock) {
        status_.latched |= reg::kStatusOverrun;
        ++dma_.overruns;
    }
    status_.latched |= reg::kStatusBlock;
    ++dma_.block_events;
    dma_.last_block_event_at = now;

    bool deliver = true;
    if (dma_.drop_next > 0) {
        --dma_.drop_next;
        deliver = false;
    } else if (conditions_.deliver_every_nth_block > 1) {
        deliver = ++dma_.events_toward_delivery % conditions_.deliver_every_nth_block == 0;
    }
    if (deliver) {
        status_.line_requested = true;
        ++dma_.interrupts_requested;
    } else {
        ++dma_.interrupts_withheld;
    }
    update_line_level();

    if (conditions_.prefetch_output_half)
        load_prefetch();
    if (dma_.position == 0 && machine_->sync_master() == this)
        machine_->start_armed_slaves(now, *this, clock_.next_frame - 1);
}

// ---------------------------------------------------------------------------------------------
// Events on the machine clock

void CardCore::reschedule() {
    const std::optional<Ticks> wanted = next_event_tick();
    if (wanted == event_tick_ && (event_ != kNoEvent || !wanted))
        return;
    cancel_events();
    event_tick_ = wanted;
    if (!wanted)
        return;
    const std::uint64_t target = event_target_.id();
    event_ = host_.schedule_at(*wanted, [target] {
        if (auto core = CardEventTarget::find(target))
            core->machine().on_event(*core);
    });
}

namespace {

struct CardEventTargets {
    std::mutex lock;
    std::uint64_t next = 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<CardCore>> cores;
};

CardEventTargets& EventTargets() {
    static CardEventTargets targets;
    return targets;
}

} // namespace

CardEventTarget::~CardEventTarget() {
    if (id_ == 0)
        return;
    CardEventTargets& targets = EventTargets();
    std::lock_guard guard(targets.lock);
    targets.cores.erase(id_);
}

void CardEventTarget::attach(std::weak_ptr<CardCore> core) {
    CardEventTargets& targets = EventTargets();
    std::lock_guard guard(targets.lock);
    if (id_ == 0)
        id_ = targets.next++;
    targets.cores[id_] = std::move(core);
}

std::shared_ptr<CardCore> CardEventTarget::find(std::uint64_t id) {
    CardEventTargets& targets = EventTargets();
    std::lock_guard guard(targets.lock);
    auto found = targets.cores.find(id);
    return found == targets.cores.end() ? nullptr : found->second.lock();
}

void CardCore::cancel_events() {
    if (event_ != kNoEvent)
        host_.cancel(event_);
    event_ = kNoEvent;
    event_tick_.reset();
}

void CardCore::event_fired() {
    event_ = kNoEvent;
    event_tick_.reset();
}

// ---------------------------------------------------------------------------------------------
// Ring access

std::uint32_t* CardCore::plane_words(std::uint32_t plane, std::uint32_t index) {
    return reinterpret_cast<std::uint32_t*>(dma_.ring + (std::size_t(plane) * dma_.ring_frames + index) * 4);
}

void CardCore::read_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames,
                          std::uint32_t* words) {
    if (dma_.ring) {
        std::memcpy(words, plane_words(plane, index), frames * 4);
        return;
    }
    const std::uint64_t address = dma_.ring_address + (std::uint64_t(plane) * dma_.ring_frames + index) * 4;
    if (!host_.read_ram(address, words, frames * 4))
        std::memset(words, 0, frames * 4);
}

void CardCore::write_plane(std::uint32_t plane, std::uint32_t index, std::size_t frames,
                           const std::uint32_t* words) {
    if (dma_.ring) {
        std::memcpy(plane_words(plane, index), words, frames * 4);
        return;
    }
    const std::uint64_t address = dma_.ring_address + (std::uint64_t(plane) * dma_.ring_frames + index) * 4;
    host_.write_ram(address, words, frames * 4);
}

void CardCore::load_prefetch() {
    const std::uint32_t half = dma_.half_frames;
    dma_.prefetch.resize(std::size_t(kPlaybackMonoCount) * half);
    dma_.prefetch_base = dma_.position < half ? 0 : half;
    for (std::uint32_t mono = 0; mono < kPlaybackMonoCount; ++mono)
        read_plane(reg::kOutputPlanes + mono, dma_.prefetch_base, half,
                   &dma_.prefetch[std::size_t(mono) * half]);
}

namespace {

// Ring words to samples: bits 24-31 dropped, bit 23 extended (four words per SSE2 step).
void sign_extend_words(const std::uint32_t* words, std::int32_t* samples, std::size_t frames) {
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + i), _mm_srai_epi32(_mm_slli_epi32(w, 8), 8));
    }
    for (; i < frames; ++i)
        samples[i] = sample_from_ring_word(words[i]);
}

void low_24_bits(const std::int32_t* samples, std::uint32_t* words, std::size_t frames) {
    const __m128i mask = _mm_set1_epi32(0xFFFFFF);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), _mm_and_si128(s, mask));
    }
    for (; i < frames; ++i)
        words[i] = std::uint32_t(samples[i]) & 0xFFFFFFu;
}

void zero_words(std::uint32_t* words, std::size_t frames) {
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), _mm_setzero_si128());
    for (; i < frames; ++i)
        words[i] = 0;
}

// Ring words from samples, one loop per treatment of bits 24-31 (null samples: silence).
void fill_ring_words(std::uint32_t* words, const std::int32_t* samples, std::size_t frames,
                     InputUpperBits mode, std::uint32_t& garbage_state) {
    switch (mode) {
    case InputUpperBits::Zero:
        if (samples)
            low_24_bits(samples, words, frames);
        else
            zero_words(words, frames);
        return;
    case InputUpperBits::SignExtend:
        if (samples)
            sign_extend_words(reinterpret_cast<const std::uint32_t*>(samples),
                              reinterpret_cast<std::int32_t*>(words), frames);
        else
            zero_words(words, frames);
        return;
    case InputUpperBits::Garbage:
        for (std::size_t i = 0; i < frames; ++i) {
            std::uint32_t x = garbage_state;
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            garbage_state = x;
            words[i] = (samples ? std::uint32_t(samples[i]) & 0xFFFFFFu : 0) | (x & 0xFF000000u);
        }
        return;
    }
}

// The playback planes of a chunk: `planes` runs of ring words `word_stride` apart become
// sample planes `sample_stride` apart.
void playback_words_to_samples_sse2(const std::uint32_t* words, std::size_t word_stride, std::int32_t* samples,
                                    std::size_t sample_stride, std::size_t planes, std::size_t frames) {
    for (std::size_t p = 0; p < planes; ++p)
        sign_extend_words(words + p * word_stride, samples + p * sample_stride, frames);
}

// The same eight words at a time. A plane's last frames (fewer than eight) are one masked load,
// which reads nothing past them, and one whole store: a chunk's sample planes have room for
// whole groups of eight (a masked store costs more than the frames it saves).
__attribute__((target("avx2"))) void playback_words_to_samples_avx2(const std::uint32_t* words,
                                                                    std::size_t word_stride, std::int32_t* samples,
                                                                    std::size_t sample_stride, std::size_t planes,
                                                                    std::size_t frames) {
    const std::size_t whole = frames & ~std::size_t{7};
    const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(frames - whole)),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (std::size_t p = 0; p < planes; ++p) {
        const std::uint32_t* from = words + p * word_stride;
        std::int32_t* to = samples + p * sample_stride;
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), _mm256_srai_epi32(_mm256_slli_epi32(w, 8), 8));
        }
        if (whole < frames) {
            const __m256i w = _mm256_maskload_epi32(reinterpret_cast<const int*>(from + whole), tail);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + whole),
                                _mm256_srai_epi32(_mm256_slli_epi32(w, 8), 8));
        }
    }
}

// The input ring words of one plane with bits 24-31 zero (null samples: silence). Whole groups
// of eight go as one store each; the last frames of the plane go four and one at a time, so that
// nothing past them is written (the ring words after a chunk may be the other half, which the
// driver reads meanwhile).
__attribute__((target("avx2"))) void input_words_zero_upper_avx2(const std::int32_t* samples,
                                                                 std::uint32_t* words, std::size_t frames) {
    const std::size_t whole = frames & ~std::size_t{7};
    if (samples) {
        const __m256i mask = _mm256_set1_epi32(0xFFFFFF);
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), _mm256_and_si256(x, mask));
        }
        low_24_bits(samples + whole, words + whole, frames - whole);
    } else {
        for (std::size_t i = 0; i < whole; i += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), _mm256_setzero_si256());
        zero_words(words + whole, frames - whole);
    }
}

void input_words_zero_upper_sse2(const std::int32_t* samples, std::uint32_t* words, std::size_t frames) {
    if (samples)
        low_24_bits(samples, words, frames);
    else
        zero_words(words, frames);
}

struct RingKernels {
    void (*playback_words_to_samples)(const std::uint32_t*, std::size_t, std::int32_t*, std::size_t, std::size_t,
                                      std::size_t);
    void (*input_words_zero_upper)(const std::int32_t*, std::uint32_t*, std::size_t);
};
constexpr RingKernels kNarrowRingKernels = {playback_words_to_samples_sse2, input_words_zero_upper_sse2};
constexpr RingKernels kWideRingKernels = {playback_words_to_samples_avx2, input_words_zero_upper_avx2};
const RingKernels* ring_kernels = processor_has_avx2() ? &kWideRingKernels : &kNarrowRingKernels;

} // namespace

bool CardCore::use_wide_ring_kernels(bool wide) {
    const bool available = processor_has_avx2();
    ring_kernels = wide && available ? &kWideRingKernels : &kNarrowRingKernels;
    return !wide || available;
}

void CardCore::read_playback(std::size_t frames) {
    const std::uint32_t half = dma_.half_frames;
    const bool from_prefetch = conditions_.prefetch_output_half &&
                               dma_.prefetch.size() == kPlaybackMonoCount * half &&
                               dma_.prefetch_base == (dma_.position < half ? 0 : half);
    // The chunk's playback planes follow one another at the buffers' stride, as the output
    // planes of the ring (and of the prefetched half) do at theirs.
    std::int32_t* samples = buffers_->playback[0];
    const std::size_t stride = buffers_->stride();
    if (from_prefetch) {
        ring_kernels->playback_words_to_samples(&dma_.prefetch[dma_.position - dma_.prefetch_base], half, samples,
                                                stride, kPlaybackMonoCount, frames);
    } else if (dma_.ring) {
        ring_kernels->playback_words_to_samples(plane_words(reg::kOutputPlanes, dma_.position), dma_.ring_frames,
                                                samples, stride, kPlaybackMonoCount, frames);
    } else {
        for (std::uint32_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
            read_plane(reg::kOutputPlanes + mono, dma_.position, frames, buffers_->words);
            sign_extend_words(buffers_->words, buffers_->playback[mono], frames);
        }
    }
}

void CardCore::write_input_rings(std::size_t frames, const AudioChunk& chunk) {
    const bool strict = conditions_.strict_channel_enables;
    const std::uint32_t enables = regs_[reg::kInputEnable / 4];
    const bool dat_marker = (regs_[reg::kDatMarker / 4] & reg::kDatMarkerAesInput) != 0;
    std::uint32_t* staged = buffers_->words;

    for (const InputPlane& p : kInputPlanes) {
        if (strict && (enables >> p.ordinal & 1u) == 0)
            continue;
        std::uint32_t* words = dma_.ring ? plane_words(p.plane, dma_.position) : staged;
        const std::int32_t* samples = chunk.inputs[p.mono];
        const bool marker_words = dat_marker && (p.mono == kAesInLeft || p.mono == kAesInLeft + 1);
        if (marker_words)
            samples = pack_dat_marker(samples, frames, unsigned(p.mono - kAesInLeft));
        if (conditions_.input_upper_bits == InputUpperBits::Zero)
            ring_kernels->input_words_zero_upper(samples, words, frames);
        else
            fill_ring_words(words, samples, frames, conditions_.input_upper_bits, ports_.garbage_state);
        if (!dma_.ring)
            write_plane(p.plane, dma_.position, frames, staged);
    }
    ports_.aes_frame += frames;
}

} // namespace card
