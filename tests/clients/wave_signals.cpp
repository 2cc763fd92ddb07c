// Test signals and the frame counter check.
#include "wave_signals.h"

#include "wave_client.h"

namespace waveclient {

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

void CounterRun::Add(const BYTE* data, std::size_t bytes) {
    const std::vector<std::int32_t> samples = UnpackSamples(data, bytes, 3);
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const std::int32_t left = samples[2 * frame], right = samples[2 * frame + 1];
        const bool follows = frames_ == 0 || left == (last_ + 1) % kCounterWrap;
        if (!follows || right != kCounterWrap - 1 - left) {
            ++breaks_;
            if (where_.size() < 8)
                where_.push_back(frames_);
        }
        last_ = left;
        ++frames_;
    }
}

} // namespace waveclient
