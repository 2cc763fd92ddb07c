// Test signal generators for the card's inputs and captures of its outputs.
#include "card/signals.h"

#include "card/wav_file.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace card {

namespace {

std::int32_t wrap24(std::int64_t value) {
    return std::int32_t(std::uint32_t(value) << 8) >> 8;
}

class ConstantSource : public SignalSource {
public:
    ConstantSource(std::int32_t left, std::int32_t right) : left_(left), right_(right) {}
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        std::fill_n(left, frames, left_);
        std::fill_n(right, frames, right_);
    }

private:
    std::int32_t left_;
    std::int32_t right_;
};

// A sine by rotating a phasor: two multiplies per frame instead of a sin() call.
class SineSource : public SignalSource {
public:
    SineSource(double frequency, double level, double right_phase_degrees)
        : frequency_(frequency), amplitude_(std::clamp(level, 0.0, 1.0) * kSampleMax) {
        const double phi = right_phase_degrees * std::numbers::pi / 180.0;
        phase_cos_ = std::cos(phi);
        phase_sin_ = std::sin(phi);
    }

    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double frame_rate) override {
        if (frame_rate != rate_) {
            rate_ = frame_rate;
            const double w = frame_rate > 0 ? 2.0 * std::numbers::pi * frequency_ / frame_rate : 0.0;
            step_cos_ = std::cos(w);
            step_sin_ = std::sin(w);
        }
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = std::int32_t(std::lround(amplitude_ * s_));
            right[i] = std::int32_t(std::lround(amplitude_ * (s_ * phase_cos_ + c_ * phase_sin_)));
            const double c = c_ * step_cos_ - s_ * step_sin_;
            s_ = s_ * step_cos_ + c_ * step_sin_;
            c_ = c;
        }
        // Keep the phasor on the unit circle against rounding drift.
        const double norm = std::sqrt(c_ * c_ + s_ * s_);
        c_ /= norm;
        s_ /= norm;
    }

private:
    double frequency_;
    double amplitude_;
    double phase_cos_, phase_sin_;
    double rate_ = -1.0;
    double step_cos_ = 1.0, step_sin_ = 0.0;
    double c_ = 1.0, s_ = 0.0;
};

class RampSource : public SignalSource {
public:
    RampSource(std::int32_t start, std::int32_t step) : value_(start), step_(step) {}
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int32_t v = wrap24(value_);
            left[i] = v;
            right[i] = wrap24(-std::int64_t(v));
            value_ = wrap24(value_ + step_);
        }
    }

private:
    std::int64_t value_;
    std::int64_t step_;
};

class FrameCounterSource : public SignalSource {
public:
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int32_t k = std::int32_t(frame_++ & 0x7FFFFF);
            left[i] = k;
            right[i] = 0x7FFFFF - k;
        }
    }

private:
    std::uint64_t frame_ = 0;
};

class WavSource : public SignalSource {
public:
    WavSource(WavData wav, bool loop) : wav_(std::move(wav)), loop_(loop) {}
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        const std::size_t channels = wav_.channels;
        const std::size_t total = wav_.samples.size() / channels;
        for (std::size_t i = 0; i < frames; ++i) {
            if (position_ >= total && loop_ && total > 0)
                position_ = 0;
            if (position_ >= total) {
                left[i] = right[i] = 0;
                continue;
            }
            const std::int32_t* frame = &wav_.samples[position_ * channels];
            left[i] = frame[0];
            right[i] = channels > 1 ? frame[1] : frame[0];
            ++position_;
        }
    }

private:
    WavData wav_;
    bool loop_;
    std::size_t position_ = 0;
};

} // namespace

std::shared_ptr<SignalSource> make_silence() {
    return std::make_shared<ConstantSource>(0, 0);
}

std::shared_ptr<SignalSource> make_constant(std::int32_t left, std::int32_t right) {
    return std::make_shared<ConstantSource>(wrap24(left), wrap24(right));
}

std::shared_ptr<SignalSource> make_sine(double frequency, double level, double right_phase_degrees) {
    return std::make_shared<SineSource>(frequency, level, right_phase_degrees);
}

std::shared_ptr<SignalSource> make_sine_dbfs(double frequency, double dbfs) {
    return make_sine(frequency, std::pow(10.0, dbfs / 20.0));
}

std::shared_ptr<SignalSource> make_ramp(std::int32_t start, std::int32_t step) {
    return std::make_shared<RampSource>(start, step);
}

std::shared_ptr<SignalSource> make_frame_counter() {
    return std::make_shared<FrameCounterSource>();
}

std::shared_ptr<SignalSource> make_wav_source(const std::string& path, bool loop) {
    return std::make_shared<WavSource>(read_wav_file(path), loop);
}

void MemoryCapture::consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                            double frame_rate) {
    std::lock_guard lock(mutex_);
    left_.insert(left_.end(), left, left + frames);
    right_.insert(right_.end(), right, right + frames);
    frame_rate_ = frame_rate;
}

std::vector<std::int32_t> MemoryCapture::left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

std::vector<std::int32_t> MemoryCapture::right() const {
    std::lock_guard lock(mutex_);
    return right_;
}

std::size_t MemoryCapture::frames() const {
    std::lock_guard lock(mutex_);
    return left_.size();
}

double MemoryCapture::last_frame_rate() const {
    std::lock_guard lock(mutex_);
    return frame_rate_;
}

void MemoryCapture::clear() {
    std::lock_guard lock(mutex_);
    left_.clear();
    right_.clear();
}

WavFileCapture::WavFileCapture(std::string path) : path_(std::move(path)) {}

WavFileCapture::~WavFileCapture() {
    close();
}

void WavFileCapture::consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                             double frame_rate) {
    std::lock_guard lock(mutex_);
    if (!writer_)
        writer_ = std::make_unique<WavWriter>(path_, std::uint32_t(std::lround(frame_rate)), 2);
    std::int32_t interleaved[512];
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, 256);
        for (std::size_t i = 0; i < n; ++i) {
            interleaved[2 * i] = left[i];
            interleaved[2 * i + 1] = right[i];
        }
        writer_->write(interleaved, 2 * n);
        left += n;
        right += n;
        frames -= n;
    }
}

void WavFileCapture::close() {
    std::lock_guard lock(mutex_);
    if (writer_)
        writer_->close();
}

} // namespace card
