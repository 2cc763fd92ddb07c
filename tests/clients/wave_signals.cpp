// Test signals and the frame counter checks. The counter's frames are made
// and followed a whole piece at a time, in loops without a branch per frame
// (the streaming benchmark runs them over every frame of 56 streams); the
// frame-by-frame forms run only where a piece starts, ends or breaks the run.
#include "wave_signals.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace waveclient {

namespace {

constexpr std::uint32_t kCounterMask = kCounterWrap - 1;
constexpr std::int32_t kCounterTop = kCounterWrap - 1; // the mirror of count c is kCounterTop - c
constexpr std::size_t kFrameBytes = 6; // 24-bit stereo
constexpr std::size_t kWhereNoted = 8;

// A frame of the counter as its six bytes read from the low end of a word:
// left in bytes 0-2, right (the mirror) in bytes 3-5, as a little-endian host
// stores the word.
static_assert(std::endian::native == std::endian::little);
std::uint64_t CounterFrameWord(std::uint32_t count) {
    const std::uint32_t mirror = kCounterMask - count;
    return static_cast<std::uint64_t>(count) | static_cast<std::uint64_t>(mirror) << 24;
}

// A step of the counter is three vectors of `Width` bytes: Width / 2 frames
// (8 frames in 16-byte vectors, 16 in 32-byte ones). Within a block of 256
// counts that share their upper two bytes, the next step differs from one
// only in the low byte of each count (a step's frames more) and of each
// mirror (as many less), with no carry or borrow: one byte-wise add makes it.
// The vectors are the compiler's own; the 32-byte form runs where the host
// processor has AVX2 (its stores keep up with memcpy; two 16-byte stores a
// step do not), the 16-byte one (the baseline's) elsewhere.
constexpr std::uint32_t kBlockCounts = 256;
template <std::size_t Width> struct Step {
    typedef unsigned char Bytes __attribute__((vector_size(Width)));
    static constexpr std::size_t kFrames = Width / 2;
    static constexpr std::size_t kBytes = 3 * Width;
    // A step may start in a block up to this low byte: its last frame is the block's last.
    static constexpr std::uint32_t kLastStart = kBlockCounts - kFrames;
    // Three named vectors rather than an array: the compiler keeps them in
    // registers through the loops (an array it keeps in memory, and each
    // step waits for the last one's stores).
    Bytes first, second, third;
};

// The bytes of a step: for the frame's byte `place` (0-2 the count's, 3-5 the
// mirror's), what `select` gives.
template <std::size_t Width> using StepBytes = std::array<unsigned char, Step<Width>::kBytes>;
template <std::size_t Width, typename Select> constexpr StepBytes<Width> StepOf(Select select) {
    StepBytes<Width> bytes{};
    for (std::size_t byte = 0; byte < bytes.size(); ++byte)
        bytes[byte] = static_cast<unsigned char>(select(byte / kFrameBytes, byte % kFrameBytes));
    return bytes;
}

// The step's bytes apart from the block (upper bytes 0) and the start (low byte 0).
template <std::size_t Width>
constexpr StepBytes<Width> kStepBase = StepOf<Width>([](std::size_t frame, std::size_t place) -> unsigned {
    switch (place) {
    case 0:
        return static_cast<unsigned>(frame);
    case 3:
        return 0xFFu - static_cast<unsigned>(frame);
    case 4:
        return 0xFFu;
    case 5:
        return 0x7Fu;
    default:
        return 0;
    }
});
// Where each byte of the count and of its mirror lies in a step.
template <std::size_t Width, std::size_t Place>
constexpr StepBytes<Width> kPlaceMask =
    StepOf<Width>([](std::size_t, std::size_t place) -> unsigned { return place == Place ? 0xFFu : 0; });
// From one step to the next in a block.
template <std::size_t Width>
constexpr StepBytes<Width> kStepDelta = StepOf<Width>([](std::size_t, std::size_t place) -> unsigned {
    return place == 0 ? Step<Width>::kFrames : place == 3 ? 0x100u - Step<Width>::kFrames : 0u;
});
// From a block's first step to the next block's, when the count's middle
// byte does not wrap: the low bytes have come round by themselves.
template <std::size_t Width>
constexpr StepBytes<Width> kBlockDelta = StepOf<Width>([](std::size_t, std::size_t place) -> unsigned {
    return place == 1 ? 1u : place == 4 ? 0xFFu : 0u;
});

template <std::size_t Width>
[[gnu::always_inline]] inline typename Step<Width>::Bytes PartOf(const StepBytes<Width>& bytes, int part) {
    typename Step<Width>::Bytes vector;
    std::memcpy(&vector, bytes.data() + Width * part, sizeof vector);
    return vector;
}

// One vector of a step, its bytes placed from the count's three bytes (each
// in every lane).
template <std::size_t Width>
[[gnu::always_inline]] inline typename Step<Width>::Bytes PlacedPart(int part, typename Step<Width>::Bytes lows,
                                                                     typename Step<Width>::Bytes middles,
                                                                     typename Step<Width>::Bytes highs) {
    return PartOf<Width>(kStepBase<Width>, part) + (lows & PartOf<Width>(kPlaceMask<Width, 0>, part)) -
           (lows & PartOf<Width>(kPlaceMask<Width, 3>, part)) + (middles & PartOf<Width>(kPlaceMask<Width, 1>, part)) -
           (middles & PartOf<Width>(kPlaceMask<Width, 4>, part)) + (highs & PartOf<Width>(kPlaceMask<Width, 2>, part)) -
           (highs & PartOf<Width>(kPlaceMask<Width, 5>, part));
}

// The step of the counts from `count` on, whose low byte leaves room for the
// whole step in its block.
template <std::size_t Width> [[gnu::always_inline]] inline Step<Width> StepFrom(std::uint32_t count) {
    using Bytes = typename Step<Width>::Bytes;
    const Bytes lows = Bytes{} + static_cast<unsigned char>(count),
                middles = Bytes{} + static_cast<unsigned char>(count >> 8),
                highs = Bytes{} + static_cast<unsigned char>(count >> 16);
    return {PlacedPart<Width>(0, lows, middles, highs), PlacedPart<Width>(1, lows, middles, highs),
            PlacedPart<Width>(2, lows, middles, highs)};
}

template <std::size_t Width>
[[gnu::always_inline]] inline void AddToStep(Step<Width>& step, const StepBytes<Width>& delta) {
    step.first += PartOf<Width>(delta, 0);
    step.second += PartOf<Width>(delta, 1);
    step.third += PartOf<Width>(delta, 2);
}

// Walks the counter's frames from `count` on: `visit.Steps(at, step, steps)`
// for runs of whole steps inside a block (frames from `at`, counts from the
// step `step` on, which it leaves one past its last), `visit.Frame(at, word)`
// for each frame left over at a block's end or at the end. Returns the count
// after the last frame. A run that ends on its block's end leaves the step
// that, with the middle bytes moved on, starts the next block: only the first
// block (and one where the middle byte wraps) places its step from the count.
template <std::size_t Width, typename Visit>
[[gnu::always_inline]] inline std::uint32_t WalkCounter(std::size_t frames, std::uint32_t count, Visit& visit) {
    constexpr std::size_t kStep = Step<Width>::kFrames;
    std::size_t at = 0;
    Step<Width> step{};
    bool stepFollows = false; // `step` (with the middle bytes moved on) is the one at `count`
    while (at < frames) {
        const std::uint32_t low = count & (kBlockCounts - 1);
        const std::size_t stepsHere = std::min<std::size_t>(
            low <= Step<Width>::kLastStart ? (kBlockCounts - low) / kStep : 0, (frames - at) / kStep);
        if (stepsHere > 0) {
            if (stepFollows)
                AddToStep<Width>(step, kBlockDelta<Width>);
            else
                step = StepFrom<Width>(count);
            visit.Steps(at, step, stepsHere);
            at += stepsHere * kStep;
            count = (count + static_cast<std::uint32_t>(stepsHere * kStep)) & kCounterMask;
            stepFollows = (count & 0xFFFFu) != 0 && (count & (kBlockCounts - 1)) == 0;
        } else {
            stepFollows = false;
        }
        // The frames up to the block's end (fewer than a step), or the last ones.
        const std::size_t single = std::min<std::size_t>(at + kBlockCounts - (count & (kBlockCounts - 1)), frames);
        for (; at < single && (at + kStep > frames || (count & (kBlockCounts - 1)) > Step<Width>::kLastStart);
             ++at) {
            visit.Frame(at, CounterFrameWord(count));
            count = (count + 1) & kCounterMask;
        }
    }
    return count;
}

template <std::size_t Width> [[gnu::always_inline]] inline typename Step<Width>::Bytes LoadBytes(const BYTE* bytes) {
    typename Step<Width>::Bytes vector;
    std::memcpy(&vector, bytes, sizeof vector);
    return vector;
}

// Writes the counter's frames.
template <std::size_t Width> struct FillVisit {
    BYTE* buffer;
    [[gnu::always_inline]] void Steps(std::size_t at, Step<Width>& step, std::size_t steps) {
        BYTE* out = buffer + kFrameBytes * at;
        for (std::size_t index = 0; index < steps; ++index, out += Step<Width>::kBytes) {
            std::memcpy(out, &step.first, Width);
            std::memcpy(out + Width, &step.second, Width);
            std::memcpy(out + 2 * Width, &step.third, Width);
            AddToStep<Width>(step, kStepDelta<Width>);
        }
    }
    [[gnu::always_inline]] void Frame(std::size_t at, std::uint64_t word) {
        std::memcpy(buffer + kFrameBytes * at, &word, kFrameBytes); // its low six bytes
    }
};

// Compares frames with the counter's.
template <std::size_t Width> struct CompareVisit {
    const BYTE* data;
    typename Step<Width>::Bytes differs{};
    std::uint64_t differsSingle = 0;
    [[gnu::always_inline]] void Steps(std::size_t at, Step<Width>& step, std::size_t steps) {
        const BYTE* in = data + kFrameBytes * at;
        for (std::size_t index = 0; index < steps; ++index, in += Step<Width>::kBytes) {
            differs |= (LoadBytes<Width>(in) ^ step.first) | (LoadBytes<Width>(in + Width) ^ step.second) |
                       (LoadBytes<Width>(in + 2 * Width) ^ step.third);
            AddToStep<Width>(step, kStepDelta<Width>);
        }
    }
    [[gnu::always_inline]] void Frame(std::size_t at, std::uint64_t expected) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + kFrameBytes * at, kFrameBytes);
        differsSingle |= word ^ expected;
    }
    [[gnu::always_inline]] bool Same() const {
        std::uint64_t words[Width / 8];
        std::memcpy(words, &differs, sizeof words);
        std::uint64_t any = differsSingle;
        for (const std::uint64_t word : words)
            any |= word;
        return any == 0;
    }
};

// The counter's frames from `count` on written into the buffer, and whether
// the data holds them; each in both widths.
std::uint32_t FillCounterBase(BYTE* buffer, std::size_t frames, std::uint32_t count) {
    FillVisit<16> visit{buffer};
    return WalkCounter<16>(frames, count, visit);
}
[[gnu::target("avx2")]] std::uint32_t FillCounterWide(BYTE* buffer, std::size_t frames, std::uint32_t count) {
    FillVisit<32> visit{buffer};
    return WalkCounter<32>(frames, count, visit);
}
bool FollowsTheCounterBase(const BYTE* data, std::size_t frames, std::uint32_t count) {
    CompareVisit<16> visit{data};
    WalkCounter<16>(frames, count, visit);
    return visit.Same();
}
[[gnu::target("avx2")]] bool FollowsTheCounterWide(const BYTE* data, std::size_t frames, std::uint32_t count) {
    CompareVisit<32> visit{data};
    WalkCounter<32>(frames, count, visit);
    return visit.Same();
}

bool ProcessorHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::uint32_t FillCounter(BYTE* buffer, std::size_t frames, std::uint32_t count) {
    return CounterWideVectors ? FillCounterWide(buffer, frames, count) : FillCounterBase(buffer, frames, count);
}

// Whether the frames hold the counter from `count` on, compared a step at a
// time.
bool FollowsTheCounter(const BYTE* data, std::size_t frames, std::uint32_t count) {
    return CounterWideVectors ? FollowsTheCounterWide(data, frames, count)
                              : FollowsTheCounterBase(data, frames, count);
}

// Whether a capture's frames all sound and carry the counts from `first` on
// on the left. The left samples are compared with the counts four at a time
// (pieces are mostly short: a card chunk of a few frames), the last four
// overlapping the ones before when the piece is no multiple of four; then a
// frame can be silent only where its count is 0, and that frame sounds when
// its right sample does.
typedef std::uint32_t Words4 __attribute__((vector_size(16)));
bool HoldsTheCounter(const std::int32_t* left, const std::int32_t* right, std::size_t frames, std::uint32_t first) {
    if (frames > static_cast<std::size_t>(kCounterWrap)) // more than one frame of count 0
        return false;
    const auto count = static_cast<std::uint32_t>(frames);
    // The usual piece does not wrap; one that does is compared with its counts masked.
    const std::uint32_t mask = first + count <= static_cast<std::uint32_t>(kCounterWrap) ? ~0u : kCounterMask;
    std::uint64_t differs = 0;
    if (count >= 4) {
        const Words4 lanes = {0, 1, 2, 3};
        auto differsAt = [&](std::uint32_t frame) {
            Words4 samples;
            std::memcpy(&samples, left + frame, sizeof samples);
            return samples ^ ((lanes + (first + frame)) & mask);
        };
        Words4 any{};
        for (std::uint32_t frame = 0; frame + 4 < count; frame += 4)
            any |= differsAt(frame);
        any |= differsAt(count - 4);
        std::uint64_t halves[2];
        std::memcpy(halves, &any, sizeof halves);
        differs = halves[0] | halves[1];
    } else {
        for (std::uint32_t frame = 0; frame < count; ++frame)
            differs |= static_cast<std::uint32_t>(left[frame]) ^ ((first + frame) & mask);
    }
    if (differs != 0)
        return false;
    const std::uint32_t zeroAt = (static_cast<std::uint32_t>(kCounterWrap) - first) & kCounterMask;
    return zeroAt >= count || right[zeroAt] != 0;
}

std::int32_t SignExtend24(std::uint32_t bits) {
    return static_cast<std::int32_t>(bits << 8) >> 8;
}

// The left and right samples of a recorded 24-bit stereo frame.
void ReadFrame(const BYTE* frame, std::int32_t& left, std::int32_t& right) {
    const std::uint32_t low = static_cast<std::uint32_t>(frame[0]) | static_cast<std::uint32_t>(frame[1]) << 8 |
                              static_cast<std::uint32_t>(frame[2]) << 16;
    const std::uint32_t high = static_cast<std::uint32_t>(frame[3]) | static_cast<std::uint32_t>(frame[4]) << 8 |
                               static_cast<std::uint32_t>(frame[5]) << 16;
    left = SignExtend24(low);
    right = SignExtend24(high);
}

// The count that follows `count` (which may be anything a broken stream
// gave), as the checks have always computed it.
std::int32_t NextCount(std::int32_t count) {
    return (count + 1) % kCounterWrap;
}

} // namespace

bool CounterWideVectors = ProcessorHasAvx2();

std::vector<std::int32_t> TestSignal(std::size_t frames, ULONG channels, std::uint32_t seed) {
    std::vector<std::int32_t> samples(frames * channels);
    std::uint32_t state = seed;
    for (std::int32_t& sample : samples) {
        state = state * 1664525u + 1013904223u;
        sample = static_cast<std::int32_t>(state) >> 8;
    }
    if (!samples.empty())
        samples[0] = 0x412345;
    if (channels == 2 && samples.size() > 1)
        samples[1] = -0x354321;
    return samples;
}

// ---- the counter as a player gives it --------------------------------------------------------

CounterFrames::CounterFrames(ULONG frames, std::int32_t first)
    : left_(frames), next_(static_cast<std::int32_t>(static_cast<std::uint32_t>(first) & kCounterMask)) {}

ULONG CounterFrames::operator()(BYTE* buffer, ULONG bytes) {
    const ULONG frames = std::min(static_cast<ULONG>(bytes / kFrameBytes), left_);
    next_ = static_cast<std::int32_t>(FillCounter(buffer, frames, static_cast<std::uint32_t>(next_)));
    left_ -= frames;
    return static_cast<ULONG>(frames * kFrameBytes);
}

// ---- the counter in a recording ----------------------------------------------------------------

void CounterRun::Add(const BYTE* data, std::size_t bytes) {
    const std::size_t frames = bytes / kFrameBytes;
    if (frames == 0)
        return;
    // The usual piece goes on with the count after the last one (or, the
    // very first, with its own first count) and has no break at all: it
    // holds the very bytes the counter gives from there.
    std::int32_t first = NextCount(last_), right = 0;
    if (frames_ == 0)
        ReadFrame(data, first, right);
    if (first >= 0 && FollowsTheCounter(data, frames, static_cast<std::uint32_t>(first))) {
        frames_ += frames;
        last_ = static_cast<std::int32_t>((static_cast<std::uint32_t>(first) + frames - 1) & kCounterMask);
        return;
    }
    AddFrameByFrame(data, frames);
}

void CounterRun::AddFrameByFrame(const BYTE* data, std::size_t frames) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
        std::int32_t left = 0, right = 0;
        ReadFrame(data + kFrameBytes * frame, left, right);
        const bool follows = frames_ == 0 || left == NextCount(last_);
        if (!follows || right != kCounterTop - left) {
            ++breaks_;
            if (where_.size() < kWhereNoted)
                where_.push_back(frames_);
        }
        last_ = left;
        ++frames_;
    }
}

// ---- the counter on a card output ------------------------------------------------------------

void CounterCapture::Add(const std::int32_t* left, const std::int32_t* right, std::size_t frames) {
    if (frames == 0)
        return;
    if (!started_ || ended_) {
        AddFrameByFrame(left, right, frames);
        return;
    }
    // Inside the run: the usual piece sounds throughout and holds the counts
    // from the one after the last on, with no break: compared with them in a
    // loop without a dependency between frames.
    const std::int32_t first = NextCount(last_);
    if (first >= 0 && HoldsTheCounter(left, right, frames, static_cast<std::uint32_t>(first))) {
        last_ = left[frames - 1];
        frames_ += frames;
        return;
    }
    // Otherwise the breaks are counted; a piece with a silent frame (the
    // end) goes frame by frame.
    std::size_t broken = left[0] != first ? 1 : 0;
    int silent = (left[0] | right[0]) == 0;
    for (std::size_t frame = 1; frame < frames; ++frame) {
        broken += left[frame] != NextCount(left[frame - 1]);
        silent |= (left[frame] | right[frame]) == 0;
    }
    if (silent) {
        AddFrameByFrame(left, right, frames);
        return;
    }
    breaks_ += broken;
    last_ = left[frames - 1];
    frames_ += frames;
}

void CounterCapture::AddFrameByFrame(const std::int32_t* left, const std::int32_t* right, std::size_t frames) {
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const bool silent = left[frame] == 0 && right[frame] == 0;
        if (!started_) {
            started_ = !silent;
        } else if (ended_) {
            breaks_ += silent ? 0 : 1;
            continue;
        } else if (silent) {
            ended_ = true;
            continue;
        } else if (left[frame] != NextCount(last_)) {
            ++breaks_;
        }
        if (!silent) {
            last_ = left[frame];
            ++frames_;
        }
    }
}

} // namespace waveclient
