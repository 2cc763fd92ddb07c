// RIFF/WAVE files as users have them: reading plain PCM, WAVE_FORMAT_EXTENSIBLE (PCM or IEEE
// float sub-format) and IEEE float files with any chunks around the data, and writing 8-, 16-,
// 24- and 32-bit PCM files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace card {

struct WavFormat {
    bool floating_point = false;       // IEEE float samples (32 or 64 bits), else integer PCM
    bool extensible = false;           // the file has a WAVE_FORMAT_EXTENSIBLE header
    std::uint16_t bits_per_sample = 0; // container bits: 8, 16, 24 or 32 (float: 32 or 64)
    std::uint16_t valid_bits = 0;      // significant bits, left-justified in the container
    std::uint32_t channel_mask = 0;    // speaker positions (extensible headers), else 0
    std::size_t sample_bytes() const { return bits_per_sample / 8u; }
};

struct WavData {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    // Interleaved samples scaled to signed 24 bits: 8-bit unsigned samples are re-centred and
    // shifted up, wider ones keep their top 24 bits; float samples are scaled by 2^23, rounded
    // to the nearest value and clipped to the 24-bit range.
    std::vector<std::int32_t> samples;
    WavFormat format;
    // The data chunk's whole frames as the file holds them (little-endian, interleaved).
    std::vector<std::uint8_t> pcm;

    std::size_t frame_bytes() const { return format.sample_bytes() * channels; }
    std::size_t frames() const { return channels ? samples.size() / channels : 0; }
};

// Reads a WAV file. A file that is not RIFF/WAVE, is cut short, is damaged or holds a format
// other than integer PCM or IEEE float throws std::runtime_error naming the file and the reason.
WavData read_wav_file(const std::string& path);
// The same for a file's bytes in memory; `name` stands for the file in messages.
WavData parse_wav(std::span<const std::uint8_t> bytes, const std::string& name);

// Writes integer PCM of 8, 16, 24 or 32 bits per sample; the header is patched on close().
// write() takes interleaved signed 24-bit samples and converts them to the file's width (8-bit:
// top 8 bits, unsigned; 16-bit: top 16 bits; 32-bit: shifted up by 8); write_pcm() takes whole
// frames already in the file's format. Failures (the disk full, a file over 4 GB, a partial frame)
// throw std::runtime_error.
class WavWriter {
public:
    WavWriter(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
              std::uint16_t bits_per_sample = 24);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    void write(const std::int32_t* interleaved, std::size_t samples);
    void write_pcm(const std::uint8_t* bytes, std::size_t size);
    void close();

private:
    void put(const std::uint8_t* bytes, std::size_t size);

    std::FILE* file_ = nullptr;
    std::string path_;
    std::uint16_t channels_ = 0;
    std::uint16_t bytes_per_sample_ = 0;
    std::uint64_t data_bytes_ = 0;
};

} // namespace card
