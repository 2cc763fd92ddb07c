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

// The file name with `suffix` put before its extension, in the same folder ("out.wav", "-2": "out-2.wav").
std::string path_with_suffix(const std::string& path, const std::string& suffix);

// Streams an output into 24-bit stereo WAV files whose header says the rate the captured sound
// was played at. The card's rate can change under a capture (it idles at one rate until a
// stream sets another), so:
// - until the first sound (a sample other than 0) the capture holds only silence and takes the
//   rate of the card's current run: at a change, the silence so far is kept as the same time of
//   silence at the new rate. The file is written once sound comes (or at close());
// - once sound is in the file its rate stays: silence at another rate (a card falling back to
//   its idle rate) is written as the same time of silence at the file's rate;
// - sound at another rate ends the file; the capture goes on in a new file beside it, named as
//   the first with "-2", "-3" ... before the extension ("out.wav", "out-2.wav"), and says so on
//   stderr.
// A file is complete after close() or destruction. A file that cannot be written (no room left,
// over 4 GB) ends the capture with what was written so far; error() then gives the reason, which
// is also printed once on stderr.
class WavFileCapture : public SignalSink {
public:
    explicit WavFileCapture(std::string path);
    ~WavFileCapture() override;
    void consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                 double frame_rate) override;
    void close();
    std::string error() const;
    // The files begun so far, in order (the first is the path given).
    std::vector<std::string> files() const;

private:
    void stop(const std::string& reason);
    void open_next(std::uint32_t rate);
    void write_frames(const std::int32_t* left, const std::int32_t* right, std::size_t frames);
    void write_silence(std::uint64_t frames);
    void silence_at(std::uint32_t rate, std::size_t frames);

    mutable std::mutex mutex_;
    std::string path_;
    std::unique_ptr<WavWriter> writer_;
    std::vector<std::string> files_;
    std::string error_;
    // The rate of the file being written (or, before the first sound, of the card's current run).
    std::uint32_t rate_ = 0;
    bool sound_ = false;
    // Silence before the first sound, in frames at rate_.
    std::uint64_t lead_frames_ = 0;
    // Silence at another rate than the file's: frames taken at that rate and frames written for them.
    std::uint32_t other_rate_ = 0;
    std::uint64_t other_in_ = 0;
    std::uint64_t other_out_ = 0;
};

} // namespace card
