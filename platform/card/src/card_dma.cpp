// The DMA engine: start and stop, frame accounting, the block events at the half-ring boundaries
// with their interrupt latching, and the rings: playback words read into samples, input samples
// written back as ring words.
#include "card_core.h"

#include "machine.h"
#include "processor_features.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The table lists the input monos in order (kInputPlanes[m].mono == m).
constexpr bool input_planes_in_mono_order() {
    for (std::size_t m = 0; m < std::size(kInputPlanes); ++m)
        if (kInputPlanes[m].mono != m)
            return false;
    return std::size(kInputPlanes) == kInputMonoCount;
}
static_assert(input_planes_in_mono_order());

// The input monos (a bit each) that input ordinal o's enable bit gates, and all of them.
constexpr std::size_t kInputOrdinals = 6;
constexpr std::array<std::uint32_t, kInputOrdinals> input_monos_of_ordinals() {
    std::array<std::uint32_t, kInputOrdinals> monos{};
    for (const InputPlane& p : kInputPlanes)
        monos[p.ordinal] |= 1u << p.mono;
    return monos;
}
constexpr std::array<std::uint32_t, kInputOrdinals> kInputMonosOfOrdinal = input_monos_of_ordinals();
constexpr std::uint32_t kAllInputMonos = (1u << kInputMonoCount) - 1;
// The ring plane of each input mono, in a table of its own (a byte each) for the loops that
// only need the plane.
constexpr std::array<std::uint8_t, kInputMonoCount> input_plane_of_monos() {
    std::array<std::uint8_t, kInputMonoCount> planes{};
    for (const InputPlane& p : kInputPlanes)
        planes[p.mono] = std::uint8_t(p.plane);
    return planes;
}
constexpr std::array<std::uint8_t, kInputMonoCount> kInputPlaneOfMono = input_plane_of_monos();
static_assert(std::size(kInputPlanes) == kInputMonoCount);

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

bool CardCore::at_boundary() const {
    return processing() && dma_.boundary_reached;
}

void CardCore::idle_advance(Ticks t) {
    if (processing() || !clock_.bound || !clock_.bound->running)
        return;
    clock_.next_frame = std::max(clock_.next_frame, due_memo_.last_frame_due(*clock_.bound, t) + 1);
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
    if (!wanted)
        return; // the cancel left no tick
    event_tick_.emplace(*wanted); // (a copy of the whole optional went through memory)
    const std::uint64_t target = event_target_.id();
    event_ = host_.schedule_at(*wanted, [target] {
        if (auto core = CardEventTarget::find(target))
            core->machine().on_event(*core);
    });
}

namespace {

// The cores events can name: a table of entries that never moves (chunks of entries, each
// allocated once and kept), so that an event finds its entry without the table's lock. A
// target's number carries its entry's index in its low bits and a serial above them, never
// used twice; an entry freed by its target goes back to the free list for the next one. An
// entry's own small lock guards its number and core pointer against the target going away
// while an event copies the pointer.
constexpr unsigned kIndexBits = 20;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::size_t kChunkEntries = 256;
constexpr std::size_t kChunks = (std::size_t{1} << kIndexBits) / kChunkEntries;

struct TargetEntry {
    std::atomic<bool> busy{false};
    std::uint64_t id = 0; // 0: free
    std::weak_ptr<CardCore> core;

    void lock() {
        while (busy.exchange(true, std::memory_order_acquire))
            while (busy.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { busy.store(false, std::memory_order_release); }
};

struct CardEventTargets {
    std::mutex lock; // allocation and release of entries
    std::uint64_t serial = 0;
    std::size_t used = 0; // entries ever handed out
    std::vector<std::uint32_t> free;
    std::array<std::atomic<TargetEntry*>, kChunks> chunks{};

    TargetEntry& entry(std::uint64_t index) {
        return chunks[index / kChunkEntries].load(std::memory_order_acquire)[index % kChunkEntries];
    }
};

CardEventTargets& EventTargets() {
    static CardEventTargets* targets = new CardEventTargets; // outlives every card
    return *targets;
}

} // namespace

CardEventTarget::~CardEventTarget() {
    if (id_ == 0)
        return;
    CardEventTargets& targets = EventTargets();
    const std::uint64_t index = id_ & kIndexMask;
    TargetEntry& entry = targets.entry(index);
    std::weak_ptr<CardCore> gone;
    entry.lock();
    entry.id = 0;
    gone.swap(entry.core); // released outside the entry's lock
    entry.unlock();
    std::lock_guard guard(targets.lock);
    targets.free.push_back(std::uint32_t(index));
}

void CardEventTarget::attach(std::weak_ptr<CardCore> core) {
    CardEventTargets& targets = EventTargets();
    if (id_ == 0) {
        std::lock_guard guard(targets.lock);
        std::uint64_t index;
        if (!targets.free.empty()) {
            index = targets.free.back();
            targets.free.pop_back();
        } else {
            if (targets.used == kChunks * kChunkEntries)
                throw std::length_error("too many cards at once");
            index = targets.used++;
            auto& chunk = targets.chunks[index / kChunkEntries];
            if (!chunk.load(std::memory_order_relaxed))
                chunk.store(new TargetEntry[kChunkEntries], std::memory_order_release);
        }
        id_ = ++targets.serial << kIndexBits | index;
    }
    TargetEntry& entry = targets.entry(id_ & kIndexMask);
    entry.lock();
    entry.id = id_;
    entry.core.swap(core);
    entry.unlock();
}

std::shared_ptr<CardCore> CardEventTarget::find(std::uint64_t id) {
    TargetEntry& entry = EventTargets().entry(id & kIndexMask);
    entry.lock();
    std::shared_ptr<CardCore> core = entry.id == id ? entry.core.lock() : nullptr;
    entry.unlock();
    return core;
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

using Extremes = PeakMeters::Extremes;

// The playback planes of a chunk: `planes` runs of ring words `word_stride` apart become
// sample planes `sample_stride` apart, each raising its meter (null: a plane no meter takes).
void playback_words_to_samples_sse2(const std::uint32_t* words, std::size_t word_stride, std::int32_t* samples,
                                    std::size_t sample_stride, Extremes* const* meters, std::size_t planes,
                                    std::size_t frames) {
    for (std::size_t p = 0; p < planes; ++p) {
        sign_extend_words(words + p * word_stride, samples + p * sample_stride, frames);
        if (meters[p])
            PeakMeters::raise(*meters[p], samples + p * sample_stride, frames);
    }
}

#define HCX_WIDE __attribute__((target("avx2")))

// Lane masks of the last `left` frames of a plane (fewer than eight).
HCX_WIDE inline __m256i tail_mask(std::size_t left) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(left)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// A meter's lanes raised to the extremes gathered from a plane.
HCX_WIDE inline void raise_meter(Extremes* meter, __m256i high, __m256i low) {
    if (meter == nullptr)
        return;
    __m256i* lanes = reinterpret_cast<__m256i*>(meter);
    _mm256_store_si256(lanes, _mm256_max_epi32(_mm256_load_si256(lanes), high));
    _mm256_store_si256(lanes + 1, _mm256_min_epi32(_mm256_load_si256(lanes + 1), low));
}

// Eight ring words to samples, stored and gathered into the plane's extremes.
HCX_WIDE inline void sign_extend_group(__m256i words, std::int32_t* to, __m256i& high, __m256i& low) {
    const __m256i x = _mm256_srai_epi32(_mm256_slli_epi32(words, 8), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), x);
    high = _mm256_max_epi32(high, x);
    low = _mm256_min_epi32(low, x);
}

// The same eight words at a time, the meters gathered from the samples on the way. A plane's
// last frames (fewer than eight) are one masked load, which reads nothing past them, and one
// whole store: a chunk's sample planes have room for whole groups of eight (a masked store
// costs more than the frames it saves). The zeros of the lanes past the plane raise no meter.
HCX_WIDE void playback_words_to_samples_avx2(const std::uint32_t* words, std::size_t word_stride,
                                             std::int32_t* samples, std::size_t sample_stride,
                                             Extremes* const* meters, std::size_t planes, std::size_t frames) {
    const std::size_t whole = frames & ~std::size_t{7};
    const __m256i tail = tail_mask(frames - whole);
    for (std::size_t p = 0; p < planes; ++p) {
        const std::uint32_t* from = words + p * word_stride;
        std::int32_t* to = samples + p * sample_stride;
        __m256i high = _mm256_setzero_si256();
        __m256i low = _mm256_setzero_si256();
        for (std::size_t i = 0; i < whole; i += 8)
            sign_extend_group(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), to + i, high, low);
        if (whole < frames)
            sign_extend_group(_mm256_maskload_epi32(reinterpret_cast<const int*>(from + whole), tail), to + whole,
                              high, low);
        raise_meter(meters[p], high, low);
    }
}

// Zero ring words for the silent planes of `monos` (a bit per input mono) over a chunk's
// `frames` frames: two stores per plane, the second overlapping the first (or the run of
// whole groups before it) so that it ends at the chunk's last frame, never past it. The zero
// is hidden from the compiler, which would otherwise make the stores a call of memset (for a
// few words that costs more than the stores).
HCX_WIDE void zero_input_planes_avx2(std::uint32_t* ring, std::size_t plane_stride, std::uint32_t monos,
                                     std::size_t frames) {
    if (monos == 0 || frames == 0)
        return;
    __m256i zero = _mm256_setzero_si256();
    asm("" : "+x"(zero));
    const __m128i zero4 = _mm256_castsi256_si128(zero);
    auto plane_words = [&](std::uint32_t mono) { return ring + kInputPlaneOfMono[mono] * plane_stride; };
    if (frames >= 8 && frames <= 16) { // a block-2 chunk: two stores, the second overlapping
        const std::size_t last = frames - 8;
        for (; monos != 0; monos &= monos - 1) {
            std::uint32_t* words = plane_words(std::uint32_t(__builtin_ctz(monos)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words), zero);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + last), zero);
        }
    } else if (frames >= 8) {
        const std::size_t last = frames - 8;
        for (; monos != 0; monos &= monos - 1) {
            std::uint32_t* words = plane_words(std::uint32_t(__builtin_ctz(monos)));
            for (std::size_t i = 0; i < last; i += 8)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), zero);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + last), zero);
        }
    } else if (frames >= 4) {
        const std::size_t last = frames - 4;
        for (; monos != 0; monos &= monos - 1) {
            std::uint32_t* words = plane_words(std::uint32_t(__builtin_ctz(monos)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(words), zero4);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(words + last), zero4);
        }
    } else if (frames >= 2) {
        const std::size_t last = frames - 2;
        for (; monos != 0; monos &= monos - 1) {
            std::uint32_t* words = plane_words(std::uint32_t(__builtin_ctz(monos)));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(words), zero4);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(words + last), zero4);
        }
    } else {
        for (; monos != 0; monos &= monos - 1)
            *plane_words(std::uint32_t(__builtin_ctz(monos))) = std::uint32_t(_mm_cvtsi128_si32(zero4));
    }
}

// The input planes of a chunk: the samples of input mono m (null: silence) raise meters[m] and,
// when bit m of `written` is set, go to the ring words of their plane (`ring` is plane 0 at the
// chunk's first frame, `plane_stride` words from one plane to the next) with bits 24-31 zero.
// Whole groups of eight go as one store each; the last frames of a plane go four and one at a
// time, so that nothing past them is written (the ring words after a chunk may be the other
// half, which the driver reads meanwhile). A silent plane raises no meter (a meter's lanes
// never fall below 0 nor rise above it) and only has its ring words zeroed.
HCX_WIDE void input_planes_zero_upper_avx2(const std::int32_t* const* inputs, Extremes* const* meters,
                                           std::uint32_t* ring, std::size_t plane_stride, std::uint32_t written,
                                           std::size_t frames) {
    const std::size_t whole = frames & ~std::size_t{7};
    const __m256i tail = tail_mask(frames - whole);
    const __m256i mask = _mm256_set1_epi32(0xFFFFFF);
    // Most inputs are silent (the TDM inputs of a bus nobody drives): their planes are found
    // in one pass over the pointers, and only the others are visited one by one.
    std::uint32_t silent = 0;
    for (std::size_t mono = 0; mono < kInputMonoCount; ++mono)
        silent |= std::uint32_t(inputs[mono] == nullptr) << mono;
    for (std::uint32_t live = ~silent & kAllInputMonos; live != 0; live &= live - 1) {
        const InputPlane& plane = kInputPlanes[__builtin_ctz(live)];
        const std::int32_t* samples = inputs[plane.mono];
        std::uint32_t* words = (written >> plane.mono & 1u) ? ring + plane.plane * plane_stride : nullptr;
        __m256i high = _mm256_setzero_si256();
        __m256i low = _mm256_setzero_si256();
        for (std::size_t i = 0; i < whole; i += 8) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(samples + i));
            if (words)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), _mm256_and_si256(x, mask));
            high = _mm256_max_epi32(high, x);
            low = _mm256_min_epi32(low, x);
        }
        if (whole < frames) {
            const __m256i x = _mm256_maskload_epi32(samples + whole, tail);
            high = _mm256_max_epi32(high, x);
            low = _mm256_min_epi32(low, x);
            if (words)
                low_24_bits(samples + whole, words + whole, frames - whole);
        }
        raise_meter(meters[plane.mono], high, low);
    }
    zero_input_planes_avx2(ring, plane_stride, silent & written, frames);
}

#undef HCX_WIDE

void input_planes_zero_upper_sse2(const std::int32_t* const* inputs, Extremes* const* meters, std::uint32_t* ring,
                                  std::size_t plane_stride, std::uint32_t written, std::size_t frames) {
    for (const InputPlane& plane : kInputPlanes) {
        const std::int32_t* samples = inputs[plane.mono];
        if (written >> plane.mono & 1u) {
            std::uint32_t* words = ring + plane.plane * plane_stride;
            if (samples)
                low_24_bits(samples, words, frames);
            else
                zero_words(words, frames);
        }
        if (samples)
            PeakMeters::raise(*meters[plane.mono], samples, frames);
    }
}

struct RingKernels {
    void (*playback_words_to_samples)(const std::uint32_t*, std::size_t, std::int32_t*, std::size_t, Extremes* const*,
                                      std::size_t, std::size_t);
    void (*input_planes_zero_upper)(const std::int32_t* const*, Extremes* const*, std::uint32_t*, std::size_t,
                                    std::uint32_t, std::size_t);
};
constexpr RingKernels kNarrowRingKernels = {playback_words_to_samples_sse2, input_planes_zero_upper_sse2};
constexpr RingKernels kWideRingKernels = {playback_words_to_samples_avx2, input_planes_zero_upper_avx2};
const RingKernels* ring_kernels = processor_has_avx2() ? &kWideRingKernels : &kNarrowRingKernels;

} // namespace

bool CardCore::use_wide_ring_kernels(bool wide) {
    const bool available = processor_has_avx2();
    ring_kernels = wide && available ? &kWideRingKernels : &kNarrowRingKernels;
    return !wide || available;
}

void CardCore::read_playback(const AudioChunk& chunk) {
    const std::size_t frames = chunk.frames;
    const std::uint32_t half = dma_.half_frames;
    const bool from_prefetch = conditions_.prefetch_output_half &&
                               dma_.prefetch.size() == kPlaybackMonoCount * half &&
                               dma_.prefetch_base == (dma_.position < half ? 0 : half);
    // The meters measure the playback planes the chunk takes (all of them, unless the enables gate them).
    std::array<Extremes*, kPlaybackMonoCount> taken;
    Extremes* const* meters = playback_meters_.data();
    constexpr std::uint32_t kEveryOutputChannel = (1u << (kPlaybackMonoCount / 2)) - 1;
    if (conditions_.strict_channel_enables &&
        (regs_[reg::kOutputEnable / 4] & kEveryOutputChannel) != kEveryOutputChannel) {
        for (std::size_t mono = 0; mono < kPlaybackMonoCount; ++mono)
            taken[mono] = chunk.playback[mono] ? playback_meters_[mono] : nullptr;
        meters = taken.data();
    }
    // The chunk's playback planes follow one another at the buffers' stride, as the output
    // planes of the ring (and of the prefetched half) do at theirs.
    std::int32_t* samples = buffers_->playback[0];
    const std::size_t stride = buffers_->stride();
    if (from_prefetch) {
        ring_kernels->playback_words_to_samples(&dma_.prefetch[dma_.position - dma_.prefetch_base], half, samples,
                                                stride, meters, kPlaybackMonoCount, frames);
    } else if (dma_.ring) {
        ring_kernels->playback_words_to_samples(plane_words(reg::kOutputPlanes, dma_.position), dma_.ring_frames,
                                                samples, stride, meters, kPlaybackMonoCount, frames);
    } else {
        for (std::uint32_t mono = 0; mono < kPlaybackMonoCount; ++mono) {
            read_plane(reg::kOutputPlanes + mono, dma_.position, frames, buffers_->words);
            ring_kernels->playback_words_to_samples(buffers_->words, 0, buffers_->playback[mono], 0, meters + mono, 1,
                                                    frames);
        }
    }
}

// The input planes go to the rings and raise their meters (the meters measure every input,
// whether or not its ring takes it).
void CardCore::write_input_rings(std::size_t frames, const AudioChunk& chunk) {
    const bool strict = conditions_.strict_channel_enables;
    const std::uint32_t enables = regs_[reg::kInputEnable / 4];
    const bool dat_marker = (regs_[reg::kDatMarker / 4] & reg::kDatMarkerAesInput) != 0;
    const InputUpperBits upper_bits = conditions_.input_upper_bits;

    if (dma_.ring && !dat_marker && upper_bits == InputUpperBits::Zero) {
        // The common case in one pass over the planes.
        std::uint32_t written = kAllInputMonos;
        if (strict) {
            written = 0;
            for (std::size_t ordinal = 0; ordinal < kInputOrdinals; ++ordinal)
                if ((enables >> ordinal & 1u) != 0)
                    written |= kInputMonosOfOrdinal[ordinal];
        }
        ring_kernels->input_planes_zero_upper(chunk.inputs.data(), input_meters_.data(), plane_words(0, dma_.position),
                                              dma_.ring_frames, written, frames);
        ports_.aes_frame += frames;
        return;
    }

    std::uint32_t* staged = buffers_->words;
    for (const InputPlane& p : kInputPlanes) {
        if (const std::int32_t* samples = chunk.inputs[p.mono])
            PeakMeters::raise(*input_meters_[p.mono], samples, frames);
        if (strict && (enables >> p.ordinal & 1u) == 0)
            continue;
        std::uint32_t* words = dma_.ring ? plane_words(p.plane, dma_.position) : staged;
        const std::int32_t* samples = chunk.inputs[p.mono];
        const bool marker_words = dat_marker && (p.mono == kAesInLeft || p.mono == kAesInLeft + 1);
        if (marker_words)
            samples = pack_dat_marker(samples, frames, unsigned(p.mono - kAesInLeft));
        fill_ring_words(words, samples, frames, upper_bits, ports_.garbage_state);
        if (!dma_.ring)
            write_plane(p.plane, dma_.position, frames, staged);
    }
    ports_.aes_frame += frames;
}

} // namespace card
