// Test signals of the wave stream scenarios and the streaming benchmark, and
// the checks of what came back from the card.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace waveclient {

// The card's frame counter as an input gives it (left counts frames modulo
// 2^23, right mirrors it), and as a client may play it.
constexpr std::int32_t kCounterWrap = 1 << 23;

// Interleaved 24-bit test signal: a first frame well above every truncation
// of the narrower client forms, then pseudo-random full-range samples.
std::vector<std::int32_t> TestSignal(std::size_t frames, ULONG channels, std::uint32_t seed);

// The counter's frames are made and compared with 32-byte vectors where the
// host processor has AVX2 (as found at start), else with 16-byte ones; both
// give the same bytes and counts. Only a test clears it, to run the other form.
extern bool CounterWideVectors;

// The frame counter as a player's client frames (24-bit stereo, packed as
// PackSamples packs them: left the count from `first` on, right its mirror),
// written straight into the buffers a stream hands out, so a player's own
// work stays small beside the machine's.
class CounterFrames {
public:
    explicit CounterFrames(ULONG frames, std::int32_t first = 1);
    // Writes the next whole frames that fit into `bytes` bytes; returns the
    // bytes written, 0 once every frame was given (a FrameSource).
    ULONG operator()(BYTE* buffer, ULONG bytes);

private:
    ULONG left_;
    std::int32_t next_;
};

// Follows a run of the frame counter through 24-bit stereo recordings given
// piece by piece (whole frames), counting the places where the run breaks:
// a frame whose count does not follow the one before, or whose right sample
// is not the mirror of its left.
class CounterRun {
public:
    void Add(const BYTE* data, std::size_t bytes);
    std::size_t Breaks() const { return breaks_; }
    std::size_t Frames() const { return frames_; }
    std::int32_t Last() const { return last_; }
    // The frame (counted from the first) of each break, the first few.
    const std::vector<std::size_t>& Where() const { return where_; }

private:
    // Counts the breaks frame by frame and notes where the first are.
    void AddFrameByFrame(const BYTE* data, std::size_t frames);

    std::size_t frames_ = 0;
    std::size_t breaks_ = 0;
    std::int32_t last_ = 0;
    std::vector<std::size_t> where_;
};

// Follows the frame counter that a player plays through a card output, on
// the output's capture (left and right samples of each frame, given piece by
// piece): from the first sound on every frame must carry the next count,
// until the silence after the end; a frame that does not is a break, and so
// is every sounding frame after the end. The count is followed on the left
// sample; the right one only tells sound from silence.
class CounterCapture {
public:
    void Add(const std::int32_t* left, const std::int32_t* right, std::size_t frames);
    std::size_t Breaks() const { return breaks_; }
    // Sounding frames from the first sound to the end.
    std::size_t Frames() const { return frames_; }

private:
    // The frames one by one, through the start and the end.
    void AddFrameByFrame(const std::int32_t* left, const std::int32_t* right, std::size_t frames);

    bool started_ = false, ended_ = false;
    std::int32_t last_ = 0;
    std::size_t breaks_ = 0, frames_ = 0;
};

} // namespace waveclient
