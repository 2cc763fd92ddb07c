// Minimal RIFF/WAVE reading and writing for test signals and output captures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace card {

struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Interleaved samples scaled to signed 24 bits.
    std::vector<std::int32_t> samples;
};

// Reads PCM 8/16/24/32-bit or IEEE float 32-bit data. Throws std::runtime_error with the reason.
WavData read_wav_file(const std::string& path);

// Writes interleaved signed 24-bit samples as 24-bit PCM; the header is patched on close().
class WavWriter {
public:
    WavWriter(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const std::int32_t* interleaved, std::size_t samples);
    void close();

private:
    std::FILE* file_ = nullptr;
    std::uint64_t data_bytes_ = 0;
};

} // namespace card
