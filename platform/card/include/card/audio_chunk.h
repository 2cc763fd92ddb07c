// The card's audio of one run of frames, as the signal blocks (mixer, peak meters) see it:
// one plane of sign-extended 24-bit samples per mono signal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace card {

// Physical inputs in capture order: analog in L/R, AES in L/R, TDM inputs 0-3 L/R.
inline constexpr std::size_t kInputMonoCount = 12;
inline constexpr std::size_t kAnalogInLeft = 0;
inline constexpr std::size_t kAesInLeft = 2;
inline constexpr std::size_t kTdmInLeft = 4; // TDM input i left at 4 + 2i, right at 5 + 2i

// Playback read from the output rings: mono 2k + side of output ordinal k
// (0 bank-0 out, 1 bank-1 out, 2-3 bank-2 outs, 4-7 bank-3 outs).
inline constexpr std::size_t kPlaybackMonoCount = 16;

// Mixer results: mono 2o + side of matrix output o (0 analog out, 1 AES out, 2-3 no jack,
// 4-7 TDM outputs 0-3).
inline constexpr std::size_t kMatrixOutputMonoCount = 16;

inline constexpr int32_t kSampleMax = (1 << 23) - 1;
inline constexpr int32_t kSampleMin = -(1 << 23);

// A run of `frames` frames. Each plane holds `frames` consecutive samples in the range
// kSampleMin..kSampleMax (ring words already sign-extended from bit 23). A null plane is silence.
struct AudioChunk {
    std::size_t frames = 0;
    std::array<const int32_t*, kInputMonoCount> inputs{};
    std::array<const int32_t*, kPlaybackMonoCount> playback{};
};

// Destination planes of the mixer, `frames` samples each. A null plane is not computed.
using MatrixOutputPlanes = std::array<int32_t*, kMatrixOutputMonoCount>;

// Ring word (bits 24-31 carry no meaning) to a sample.
constexpr int32_t sample_from_ring_word(uint32_t word) {
    return static_cast<int32_t>(word << 8) >> 8;
}

} // namespace card
