// Test signals and the frame counter checks. The counter's frames are made
// and followed a whole piece at a time, in loops without a branch per frame
// (the streaming benchmark runs them over every frame of 56 streams); the
// frame-by-frame forms run only where a piece starts, ends or breaks the run.
#include "wave_signals.h"

#include <algorithm>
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

// Four frames of the counter from `count` on are 24 bytes: three whole words.
// Inlined into both loops, so the words stay in registers: a step returned
// through memory and read back at once stalls the processor.
struct CounterStep {
    std::uint64_t first, second, third;
};
[[gnu::always_inline]] inline CounterStep CounterStepFrom(std::uint32_t count) {
    const std::uint64_t f0 = CounterFrameWord(count), f1 = CounterFrameWord((count + 1) & kCounterMask),
                        f2 = CounterFrameWord((count + 2) & kCounterMask),
                        f3 = CounterFrameWord((count + 3) & kCounterMask);
    return {f0 | f1 << 48, f1 >> 16 | f2 << 32, f2 >> 32 | f3 << 16};
}

std::uint64_t LoadWord(const BYTE* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// Whether the frames hold the counter from `count` on, compared a word at a
// time.
bool FollowsTheCounter(const BYTE* data, std::size_t frames, std::uint32_t count) {
    std::uint64_t differs = 0;
    std::size_t frame = 0;
    for (; frame + 4 <= frames; frame += 4) {
        const CounterStep step = CounterStepFrom(count);
        const BYTE* in = data + kFrameBytes * frame;
        differs |= (LoadWord(in) ^ step.first) | (LoadWord(in + 8) ^ step.second) | (LoadWord(in + 16) ^ step.third);
        count = (count + 4) & kCounterMask;
    }
    for (; frame < frames; ++frame) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + kFrameBytes * frame, kFrameBytes);
        differs |= word ^ CounterFrameWord(count);
        count = (count + 1) & kCounterMask;
    }
    return differs == 0;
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
    auto count = static_cast<std::uint32_t>(next_);
    ULONG frame = 0;
    for (; frame + 4 <= frames; frame += 4) {
        // Each word stored on its own, from its register.
        const CounterStep step = CounterStepFrom(count);
        BYTE* out = buffer + kFrameBytes * frame;
        std::memcpy(out, &step.first, sizeof step.first);
        std::memcpy(out + 8, &step.second, sizeof step.second);
        std::memcpy(out + 16, &step.third, sizeof step.third);
        count = (count + 4) & kCounterMask;
    }
    for (; frame < frames; ++frame) {
        const std::uint64_t word = CounterFrameWord(count);
        std::memcpy(buffer + kFrameBytes * frame, &word, kFrameBytes); // its low six bytes
        count = (count + 1) & kCounterMask;
    }
    next_ = static_cast<std::int32_t>(count);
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
    // Inside the run: the usual piece sounds throughout and only the breaks
    // are counted. A piece with a silent frame (the end) goes frame by frame.
    std::size_t broken = left[0] != NextCount(last_) ? 1 : 0;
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
