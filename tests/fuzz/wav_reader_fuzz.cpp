// Fuzz target: the WAV reader on arbitrary bytes. A file it cannot take must be refused with
// std::runtime_error; one it takes must give samples and PCM bytes of whole frames that agree
// with each other. Anything else (a crash, a sanitizer report, another exception) is a finding.
#include "card/wav_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const card::WavData wav = card::parse_wav(std::span(data, size), "input.wav");
        const std::size_t frame_bytes = wav.frame_bytes();
        if (wav.channels == 0 || wav.sample_rate == 0 || frame_bytes == 0 || wav.pcm.size() % frame_bytes != 0 ||
            wav.samples.size() != wav.pcm.size() / wav.format.sample_bytes() ||
            wav.samples.size() % wav.channels != 0)
            std::abort();
        for (const std::int32_t sample : wav.samples)
            if (sample < -0x800000 || sample > 0x7FFFFF)
                std::abort();
    } catch (const std::runtime_error&) {
        // refused with a reason: what a damaged file should get
    }
    return 0;
}
