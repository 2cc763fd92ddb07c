// Test signals for the card's physical inputs and captures of its physical outputs. Samples are
// signed 24-bit values carried in int32 (full scale +-2^23).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "card/audio_chunk.h" // kSampleMin, kSampleMax

namespace card {

// A stereo signal generator. render() produces the next `frames` frames; `frame_rate` is the
// rate at which the card takes them (a sine of f Hz needs it).
class SignalSource {
public:
    virtual ~SignalSource() = default;
    virtual void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double frame_rate) = 0;
};

// A stereo signal consumer (a physical output's capture).
class SignalSink {
public:
    virtual ~SignalSink() = default;
    virtual void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                         double frame_rate) = 0;
};

std::shared_ptr<SignalSource> make_silence();
// Both sides constant.
std::shared_ptr<SignalSource> make_constant(std::int32_t left, std::int32_t right);
// A sine of `frequency` Hz with a peak of `level` (1.0 = full scale), the right side shifted by
// `right_phase_degrees`.
std::shared_ptr<SignalSource> make_sine(double frequency, double level, double right_phase_degrees = 0.0);
// A sine at `dbfs` decibels below full scale.
std::shared_ptr<SignalSource> make_sine_dbfs(double frequency, double dbfs);
// A ramp: frame k gives start + k x step on the left (wrapped into 24 bits), its negation on the right.
std::shared_ptr<SignalSource> make_ramp(std::int32_t start, std::int32_t step);
// A per-frame counter: frame k gives k mod 2^23 on the left and 2^23 - 1 - (k mod 2^23) on the right.
std::shared_ptr<SignalSource> make_frame_counter();
// A WAV file (integer PCM of 8 to 32 bits or IEEE float, see wav_file.h for the scaling; mono is
// heard on both sides, stereo as it is); silence after its end unless `loop`. Throws
// std::runtime_error when the file cannot be read or has more than two channels.
std::shared_ptr<SignalSource> make_wav_source(const std::string& path, bool loop = false);

// Keeps everything an output produced in memory.
class MemoryCapture : public SignalSink {
public:
    void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                 double frame_rate) override;

    std::vector<std::int32_t> left() const;
    std::vector<std::int32_t> right() const;
    std::size_t frames() const;
    double last_frame_rate() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::int32_t> left_;
    std::vector<std::int32_t> right_;
    double frame_rate_ = 0.0;
};

class WavWriter;

// Streams an output into a 24-bit stereo WAV file; the rate in the header is the first frame
// rate seen (rounded). The file is complete after close() or destruction. A file that cannot be
// written (no room left, over 4 GB) ends the capture with what was written so far; error() then
// gives the reason, which is also printed once on stderr.
class WavFileCapture : public SignalSink {
public:
    explicit WavFileCapture(std::string path);
    ~WavFileCapture() override;
    void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                 double frame_rate) override;
    void close();
    std::string error() const;

private:
    void stop(const std::string& reason);

    mutable std::mutex mutex_;
    std::string path_;
    std::unique_ptr<WavWriter> writer_;
    std::string error_;
};

} // namespace card
