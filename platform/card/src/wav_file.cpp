// RIFF/WAVE reading (PCM and float) and 24-bit PCM writing.
#include "card/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace card {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = std::uint8_t(v >> (8 * i));
}

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

std::vector<std::uint8_t> read_whole_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        throw std::runtime_error("cannot open WAV file " + path);
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    std::fclose(file);
    return bytes;
}

std::int32_t decode_sample(const std::uint8_t* p, std::uint16_t format, std::uint16_t bits) {
    if (format == kFormatFloat) {
        float value;
        std::memcpy(&value, p, sizeof value);
        const double scaled = std::clamp(double(value), -1.0, 1.0) * 8388608.0;
        return std::int32_t(std::clamp(std::lround(scaled), long(-8388608), long(8388607)));
    }
    switch (bits) {
    case 8:
        return (std::int32_t(p[0]) - 128) << 16;
    case 16:
        return std::int32_t(std::int16_t(le16(p))) << 8;
    case 24: {
        const std::uint32_t packed =
            std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
        return std::int32_t(packed << 8) >> 8;
    }
    default:
        return std::int32_t(le32(p)) >> 8;
    }
}

} // namespace

WavData read_wav_file(const std::string& path) {
    const auto bytes = read_whole_file(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + " is not a RIFF/WAVE file");

    WavData wav;
    std::uint16_t format = 0, bits = 0, block_align = 0;
    const std::uint8_t* data = nullptr;
    std::size_t data_size = 0;
    for (std::size_t pos = 12; pos + 8 <= bytes.size();) {
        const std::uint8_t* chunk = bytes.data() + pos;
        const std::size_t size = le32(chunk + 4);
        const std::size_t available = std::min(size, bytes.size() - pos - 8);
        if (std::memcmp(chunk, "fmt ", 4) == 0 && available >= 16) {
            format = le16(chunk + 8);
            wav.channels = le16(chunk + 10);
            wav.sample_rate = le32(chunk + 12);
            block_align = le16(chunk + 20);
            bits = le16(chunk + 22);
            if (format == kFormatExtensible && available >= 26)
                format = le16(chunk + 32);
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            data_size = available;
        }
        pos += 8 + size + (size & 1);
    }
    const bool pcm_ok = format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool float_ok = format == kFormatFloat && bits == 32;
    if (!data || (!pcm_ok && !float_ok) || wav.channels == 0 || block_align != wav.channels * (bits / 8))
        throw std::runtime_error(path + ": unsupported WAV format");

    const std::size_t sample_bytes = bits / 8;
    const std::size_t count = data_size / sample_bytes / wav.channels * wav.channels;
    wav.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i)
        wav.samples[i] = decode_sample(data + i * sample_bytes, format, bits);
    return wav;
}

WavWriter::WavWriter(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels) {
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_)
        throw std::runtime_error("cannot create WAV file " + path);
    std::uint8_t header[44] = {};
    std::memcpy(header, "RIFF", 4);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, kFormatPcm);
    put16(header + 22, channels);
    put32(header + 24, sample_rate);
    put32(header + 28, sample_rate * channels * 3);
    put16(header + 32, std::uint16_t(channels * 3));
    put16(header + 34, 24);
    std::memcpy(header + 36, "data", 4);
    std::fwrite(header, 1, sizeof header, file_);
}

WavWriter::~WavWriter() {
    close();
}

void WavWriter::write(const std::int32_t* interleaved, std::size_t samples) {
    if (!file_)
        return;
    std::uint8_t buffer[3 * 1024];
    while (samples > 0) {
        const std::size_t n = std::min<std::size_t>(samples, 1024);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t v = std::uint32_t(interleaved[i]);
            buffer[3 * i] = std::uint8_t(v);
            buffer[3 * i + 1] = std::uint8_t(v >> 8);
            buffer[3 * i + 2] = std::uint8_t(v >> 16);
        }
        std::fwrite(buffer, 3, n, file_);
        data_bytes_ += 3 * n;
        interleaved += n;
        samples -= n;
    }
}

void WavWriter::close() {
    if (!file_)
        return;
    if (data_bytes_ & 1)
        std::fputc(0, file_);
    std::uint8_t size[4];
    put32(size, std::uint32_t(36 + data_bytes_ + (data_bytes_ & 1)));
    std::fseek(file_, 4, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    put32(size, std::uint32_t(data_bytes_));
    std::fseek(file_, 40, SEEK_SET);
    std::fwrite(size, 1, 4, file_);
    std::fclose(file_);
    file_ = nullptr;
}

} // namespace card
