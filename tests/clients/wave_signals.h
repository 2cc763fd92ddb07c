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

// Follows a run of the frame counter through 24-bit stereo recordings given
// piece by piece, counting the places where the run breaks.
class CounterRun {
public:
    void Add(const BYTE* data, std::size_t bytes);
    std::size_t Breaks() const { return breaks_; }
    std::size_t Frames() const { return frames_; }
    std::int32_t Last() const { return last_; }
    // The frame (counted from the first) of each break, the first few.
    const std::vector<std::size_t>& Where() const { return where_; }

private:
    std::size_t frames_ = 0;
    std::size_t breaks_ = 0;
    std::int32_t last_ = 0;
    std::vector<std::size_t> where_;
};

} // namespace waveclient
