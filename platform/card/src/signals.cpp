// Test signal generators for the card's inputs and captures of its outputs.
#include "card/signals.h"

#include "card/wav_file.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <numbers>

namespace card {

namespace {

std::int32_t wrap24(std::int64_t value) {
    return std::int32_t(std::uint32_t(value) << 8) >> 8;
}

// Round to nearest without a library call or a branch (the generators run per sample, and a
// sign-dependent branch mispredicts on every zero crossing).
inline std::int32_t round_sample(double value) {
    return _mm_cvtsd_si32(_mm_set_sd(value));
}

// The whole groups of four frames of a sine render: four phasors (c, sn), one per frame of a
// group, each turned by four steps per group; left = a sn, right = as sn + ac c. Returns the
// frames rendered and leaves the phasors of the next group in c and sn.
struct SineGroups {
    double step4_cos, step4_sin, a, as, ac;
};

// Two frames per SSE2 register.
std::size_t render_sine_groups_sse2(const SineGroups& g, double* c, double* sn, std::int32_t* left,
                                    std::int32_t* right, std::size_t frames) {
    __m128d c01 = _mm_loadu_pd(c), c23 = _mm_loadu_pd(c + 2);
    __m128d s01 = _mm_loadu_pd(sn), s23 = _mm_loadu_pd(sn + 2);
    const __m128d k4c = _mm_set1_pd(g.step4_cos), k4s = _mm_set1_pd(g.step4_sin);
    const __m128d ka = _mm_set1_pd(g.a), kas = _mm_set1_pd(g.as), kac = _mm_set1_pd(g.ac);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        const __m128i l =
            _mm_unpacklo_epi64(_mm_cvtpd_epi32(_mm_mul_pd(ka, s01)), _mm_cvtpd_epi32(_mm_mul_pd(ka, s23)));
        const __m128i r =
            _mm_unpacklo_epi64(_mm_cvtpd_epi32(_mm_add_pd(_mm_mul_pd(kas, s01), _mm_mul_pd(kac, c01))),
                               _mm_cvtpd_epi32(_mm_add_pd(_mm_mul_pd(kas, s23), _mm_mul_pd(kac, c23))));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), l);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i), r);
        const __m128d t01 = _mm_sub_pd(_mm_mul_pd(c01, k4c), _mm_mul_pd(s01, k4s));
        const __m128d t23 = _mm_sub_pd(_mm_mul_pd(c23, k4c), _mm_mul_pd(s23, k4s));
        s01 = _mm_add_pd(_mm_mul_pd(s01, k4c), _mm_mul_pd(c01, k4s));
        s23 = _mm_add_pd(_mm_mul_pd(s23, k4c), _mm_mul_pd(c23, k4s));
        c01 = t01;
        c23 = t23;
    }
    _mm_storeu_pd(c, c01);
    _mm_storeu_pd(c + 2, c23);
    _mm_storeu_pd(sn, s01);
    _mm_storeu_pd(sn + 2, s23);
    return i;
}

// Four frames per AVX register: the same multiplies, adds and conversions lane for lane (AVX
// without FMA, so no product is fused into a sum), so the same samples bit for bit.
__attribute__((target("avx"))) std::size_t render_sine_groups_avx(const SineGroups& g, double* c, double* sn,
                                                                 std::int32_t* left, std::int32_t* right,
                                                                 std::size_t frames) {
    __m256d cs = _mm256_loadu_pd(c), ss = _mm256_loadu_pd(sn);
    const __m256d k4c = _mm256_set1_pd(g.step4_cos), k4s = _mm256_set1_pd(g.step4_sin);
    const __m256d ka = _mm256_set1_pd(g.a), kas = _mm256_set1_pd(g.as), kac = _mm256_set1_pd(g.ac);
    std::size_t i = 0;
    for (; i + 4 <= frames; i += 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), _mm256_cvtpd_epi32(_mm256_mul_pd(ka, ss)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i),
                         _mm256_cvtpd_epi32(_mm256_add_pd(_mm256_mul_pd(kas, ss), _mm256_mul_pd(kac, cs))));
        const __m256d turned = _mm256_sub_pd(_mm256_mul_pd(cs, k4c), _mm256_mul_pd(ss, k4s));
        ss = _mm256_add_pd(_mm256_mul_pd(ss, k4c), _mm256_mul_pd(cs, k4s));
        cs = turned;
    }
    _mm256_storeu_pd(c, cs);
    _mm256_storeu_pd(sn, ss);
    return i;
}

bool processor_has_avx() {
    __builtin_cpu_init(); // may run before the processor model is set up by its own constructor
    return __builtin_cpu_supports("avx");
}

std::size_t (*const render_sine_groups)(const SineGroups&, double*, double*, std::int32_t*, std::int32_t*,
                                        std::size_t) =
    processor_has_avx() ? render_sine_groups_avx : render_sine_groups_sse2;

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
            step4_cos_ = std::cos(4 * w);
            step4_sin_ = std::sin(4 * w);
        }
        const double a = amplitude_;
        const double ac = amplitude_ * phase_sin_; // the right side's share of the cosine
        const double as = amplitude_ * phase_cos_; // and of the sine
        // Four phasors, one per frame of a group of four (render_sine_groups turns them):
        // independent chains instead of one long dependency.
        double c[4], sn[4];
        c[0] = c_;
        sn[0] = s_;
        for (int k = 1; k < 4; ++k) {
            c[k] = c[k - 1] * step_cos_ - sn[k - 1] * step_sin_;
            sn[k] = sn[k - 1] * step_cos_ + c[k - 1] * step_sin_;
        }
        const SineGroups groups{step4_cos_, step4_sin_, a, as, ac};
        std::size_t i = render_sine_groups(groups, c, sn, left, right, frames);
        double cc = c[0], ss = sn[0];
        for (; i < frames; ++i) {
            left[i] = round_sample(a * ss);
            right[i] = round_sample(as * ss + ac * cc);
            const double turned = cc * step_cos_ - ss * step_sin_;
            ss = ss * step_cos_ + cc * step_sin_;
            cc = turned;
        }
        // Keep the phasor on the unit circle against rounding drift: one Newton step towards
        // 1 / |phasor| (it is within rounding of 1, so one step leaves an error of its square),
        // without the square root and divisions that cost a short render more than its frames.
        const double k = 1.5 - 0.5 * (cc * cc + ss * ss);
        c_ = cc * k;
        s_ = ss * k;
    }

private:
    double frequency_;
    double amplitude_;
    double phase_cos_, phase_sin_;
    double rate_ = -1.0;
    double step_cos_ = 1.0, step_sin_ = 0.0;
    double step4_cos_ = 1.0, step4_sin_ = 0.0;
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
    // Four frames per SSE2 step (the counter's low 23 bits are those of its low 32): the
    // compiler's own vector form of the loop costs more than a short chunk's frames.
    void render(std::int32_t* left, std::int32_t* right, std::size_t frames, double) override {
        const auto base = std::uint32_t(frame_);
        const __m128i mask = _mm_set1_epi32(0x7FFFFF);
        __m128i count = _mm_add_epi32(_mm_set1_epi32(std::int32_t(base)), _mm_setr_epi32(0, 1, 2, 3));
        std::size_t i = 0;
        for (; i + 4 <= frames; i += 4) {
            const __m128i k = _mm_and_si128(count, mask);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i), k);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i), _mm_sub_epi32(mask, k));
            count = _mm_add_epi32(count, _mm_set1_epi32(4));
        }
        for (; i < frames; ++i) {
            const auto k = std::int32_t((base + std::uint32_t(i)) & 0x7FFFFFu);
            left[i] = k;
            right[i] = 0x7FFFFF - k;
        }
        frame_ += frames;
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
    WavData wav = read_wav_file(path);
    if (wav.channels > 2)
        throw std::runtime_error(
            path + " has " + std::to_string(wav.channels) +
            " channels; a card input takes a mono file (heard on both sides) or a stereo one");
    wav.pcm.clear(); // the input plays the 24-bit samples
    wav.pcm.shrink_to_fit();
    return std::make_shared<WavSource>(std::move(wav), loop);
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

std::string path_with_suffix(const std::string& path, const std::string& suffix) {
    const std::filesystem::path given(path);
    std::filesystem::path named = given.parent_path() / given.stem();
    named += suffix;
    named += given.extension();
    return named.string();
}

WavFileCapture::WavFileCapture(std::string path) : path_(std::move(path)) {}

WavFileCapture::~WavFileCapture() {
    close();
}

namespace {

bool silent(const std::int32_t* left, const std::int32_t* right, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i)
        if (left[i] != 0 || right[i] != 0)
            return false;
    return true;
}

// The frames at rate `to` that last as long as `frames` at rate `from`, rounded.
std::uint64_t same_time(std::uint64_t frames, std::uint32_t from, std::uint32_t to) {
    return (frames * to + from / 2) / from;
}

} // namespace

void WavFileCapture::consume(const std::int32_t* left, const std::int32_t* right, std::size_t frames,
                             double frame_rate) {
    std::lock_guard lock(mutex_);
    if (!error_.empty() || frames == 0)
        return;
    const auto rate = std::uint32_t(std::max(1L, std::lround(frame_rate)));
    try {
        const bool quiet = silent(left, right, frames);
        if (!sound_) {
            // Only silence so far: it takes the rate of the card's current run.
            if (rate_ != 0 && rate != rate_)
                lead_frames_ = same_time(lead_frames_, rate_, rate);
            rate_ = rate;
            if (quiet) {
                lead_frames_ += frames;
                return;
            }
            open_next(rate);
            write_silence(lead_frames_);
            lead_frames_ = 0;
            sound_ = true;
        } else if (rate != rate_) {
            if (quiet) {
                silence_at(rate, frames);
                return;
            }
            // Sound at another rate goes into a file of its own.
            const std::string previous = files_.back();
            open_next(rate);
            std::fprintf(stderr, "capture: the card's rate changed from %u to %u Hz: %s goes on in %s\n",
                         unsigned(rate_), unsigned(rate), previous.c_str(), files_.back().c_str());
            rate_ = rate;
        }
        other_rate_ = 0;
        write_frames(left, right, frames);
    } catch (const std::runtime_error& failure) {
        stop(failure.what());
    }
}

// Silence at a rate other than the file's is written as the same time at the file's rate.
void WavFileCapture::silence_at(std::uint32_t rate, std::size_t frames) {
    if (rate != other_rate_) {
        other_rate_ = rate;
        other_in_ = other_out_ = 0;
    }
    other_in_ += frames;
    const std::uint64_t due = same_time(other_in_, rate, rate_);
    write_silence(due - other_out_);
    other_out_ = due;
}

void WavFileCapture::open_next(std::uint32_t rate) {
    const std::string path = files_.empty() ? path_ : path_with_suffix(path_, "-" + std::to_string(files_.size() + 1));
    if (writer_)
        writer_->close();
    writer_.reset();
    files_.push_back(path);
    writer_ = std::make_unique<WavWriter>(path, rate, 2);
    other_rate_ = 0;
}

void WavFileCapture::write_frames(const std::int32_t* left, const std::int32_t* right, std::size_t frames) {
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

void WavFileCapture::write_silence(std::uint64_t frames) {
    static const std::int32_t zeros[512] = {};
    while (frames > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(frames, 256));
        writer_->write(zeros, 2 * n);
        frames -= n;
    }
}

// The card's outputs go on; the capture ends here, says why once, and keeps what it wrote.
void WavFileCapture::stop(const std::string& reason) {
    error_ = reason;
    std::fprintf(stderr, "capture stopped: %s\n", reason.c_str());
    if (writer_) {
        try {
            writer_->close();
        } catch (const std::runtime_error&) {
            // the first failure is the one reported
        }
    }
}

std::string WavFileCapture::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::vector<std::string> WavFileCapture::files() const {
    std::lock_guard lock(mutex_);
    return files_;
}

void WavFileCapture::close() {
    std::lock_guard lock(mutex_);
    if (!error_.empty())
        return;
    try {
        // A capture that heard only silence is written now, at the rate of the card's last run.
        if (!writer_ && rate_ != 0) {
            open_next(rate_);
            write_silence(lead_frames_);
            lead_frames_ = 0;
        }
        if (writer_)
            writer_->close();
    } catch (const std::runtime_error& failure) {
        stop(failure.what());
    }
}

} // namespace card
