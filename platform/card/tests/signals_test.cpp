// Test signals and captures: the generators' samples, WAV files written and read back, and
// the reader's rejection of files it cannot take.
#include "card/signals.h"
#include "card/wav_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace card {
namespace {

// A path of this test run's own (several runs may share the temp folder).
std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() /
            ("card_signals_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" + name))
        .string();
}

TEST(SignalsTest, SineReachesItsLevelAndRepeatsAtItsFrequency) {
    auto sine = make_sine(1000.0, 0.5, 90.0);
    std::vector<std::int32_t> left(4800), right(4800);
    sine->render(left.data(), right.data(), 4800, 48000.0);
    const auto peak = *std::max_element(left.begin(), left.end());
    EXPECT_NEAR(peak, 0.5 * kSampleMax, 2.0);
    EXPECT_EQ(left[0], 0);
    EXPECT_NEAR(left[48], 0, 2); // one full period later
    EXPECT_NEAR(right[0], 0.5 * kSampleMax, 2.0);
}

TEST(SignalsTest, SineAtDbfsHasTheMatchingPeak) {
    auto sine = make_sine_dbfs(997.0, -6.0);
    std::vector<std::int32_t> left(48000), right(48000);
    sine->render(left.data(), right.data(), 48000, 48000.0);
    const auto peak = *std::max_element(left.begin(), left.end());
    EXPECT_NEAR(20 * std::log10(double(peak) / kSampleMax), -6.0, 0.01);
}

TEST(SignalsTest, RampAndFrameCounterContinueAcrossRenders) {
    auto ramp = make_ramp(kSampleMax - 1, 1);
    auto counter = make_frame_counter();
    std::int32_t l[3], r[3];
    ramp->render(l, r, 3, 48000);
    EXPECT_EQ(l[0], kSampleMax - 1);
    EXPECT_EQ(l[2], kSampleMin); // wraps in 24 bits
    EXPECT_EQ(r[0], -(kSampleMax - 1));
    counter->render(l, r, 2, 48000);
    counter->render(l, r, 2, 48000);
    EXPECT_EQ(l[1], 3);
    EXPECT_EQ(r[1], 0x7FFFFF - 3);
}

// Renders of every length a chunk may have, and longer ones, count on without a gap, also
// through the counter's wrap from 0x7FFFFF to 0 (after 2^23 frames).
TEST(SignalsTest, FrameCounterCountsThroughRendersOfAnyLengthAndWraps) {
    auto counter = make_frame_counter();
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 4093, 4096};
    std::vector<std::int32_t> left(4096), right(4096);
    std::uint64_t frame = 0;
    std::uint64_t wrong = 0, first_wrong = 0;
    for (std::size_t i = 0; frame < (1u << 23) + 9000; ++i) {
        const std::size_t n = lengths[i % std::size(lengths)];
        counter->render(left.data(), right.data(), n, 48000);
        for (std::size_t f = 0; f < n; ++f, ++frame) {
            const auto expected = std::int32_t(frame % (1u << 23));
            if (left[f] != expected || right[f] != 0x7FFFFF - expected) {
                first_wrong = wrong++ == 0 ? frame : first_wrong;
            }
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << first_wrong;
}

TEST(SignalsTest, CapturedWavFileReadsBackAsTheSameSamples) {
    const std::string path = temp_path("roundtrip.wav");
    {
        WavFileCapture capture(path);
        const std::int32_t left[] = {0, 1, -1, kSampleMax, kSampleMin};
        const std::int32_t right[] = {5, -5, 100000, -100000, 0};
        capture.consume(left, right, 5, 44100.0);
    }
    const WavData wav = read_wav_file(path);
    EXPECT_EQ(wav.sample_rate, 44100u);
    EXPECT_EQ(wav.channels, 2);
    const std::vector<std::int32_t> expected = {0, 5, 1, -5, -1, 100000, kSampleMax, -100000, kSampleMin, 0};
    EXPECT_EQ(wav.samples, expected);

    auto source = make_wav_source(path);
    std::int32_t l[6], r[6];
    source->render(l, r, 6, 44100.0);
    EXPECT_EQ(l[3], kSampleMax);
    EXPECT_EQ(r[2], 100000);
    EXPECT_EQ(l[5], 0); // silence after the end
    std::filesystem::remove(path);
}

// What a capture is given: frames of silence or of a ramp (frame k: k + 1 on the left, -(k + 1)
// on the right, counting on across the steps), at a rate.
struct CaptureStep {
    std::uint32_t rate;
    std::size_t frames;
    bool sound;
};
// What a file of the capture must hold: its rate, then runs of silence or of the ramp.
struct FileRun {
    std::size_t frames;
    bool sound;
};
struct CaptureCase {
    const char* what;
    std::vector<CaptureStep> steps;
    std::vector<std::pair<std::uint32_t, std::vector<FileRun>>> files;
};

// The header says the rate the sound was played at; silence at other rates keeps its time; sound
// at another rate goes on in a numbered file beside the first.
TEST(SignalsTest, ACaptureSaysTheRateItsSoundWasPlayedAtWhateverRateTheCardIdledAt) {
    const std::vector<CaptureCase> cases = {
        {"idle at 44100, then a 48 kHz sound, then idle again",
         {{44100, 4410, false}, {48000, 960, false}, {48000, 480, true}, {44100, 2205, false}},
         {{48000, {{4800 + 960, false}, {480, true}, {2400, false}}}}},
        {"one rate throughout", {{96000, 100, false}, {96000, 300, true}, {96000, 50, false}},
         {{96000, {{100, false}, {300, true}, {50, false}}}}},
        {"sound at 48 kHz, then at 96 kHz",
         {{48000, 480, true}, {96000, 960, false}, {96000, 200, true}},
         {{48000, {{480, true}, {480, false}}}, {96000, {{200, true}}}}},
        {"only silence, the card's rate changing", {{44100, 4410, false}, {96000, 9600, false}},
         {{96000, {{19200, false}}}}},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = temp_path("capture.wav");
        std::vector<std::int32_t> played; // every sound frame given, interleaved
        std::vector<std::string> files;
        {
            WavFileCapture capture(path);
            for (const CaptureStep& step : c.steps) {
                std::vector<std::int32_t> left(step.frames, 0), right(step.frames, 0);
                if (step.sound)
                    for (std::size_t i = 0; i < step.frames; ++i) {
                        left[i] = std::int32_t(played.size() / 2 + 1);
                        right[i] = -left[i];
                        played.push_back(left[i]);
                        played.push_back(right[i]);
                    }
                // In pieces, as the card's outputs give them.
                for (std::size_t at = 0; at < step.frames; at += 64) {
                    const std::size_t n = std::min<std::size_t>(64, step.frames - at);
                    capture.consume(left.data() + at, right.data() + at, n, double(step.rate));
                }
            }
            capture.close();
            EXPECT_EQ(capture.error(), "");
            files = capture.files();
        }
        ASSERT_EQ(files.size(), c.files.size());
        EXPECT_EQ(files[0], path);
        std::size_t soundAt = 0;
        for (std::size_t f = 0; f < files.size(); ++f) {
            SCOPED_TRACE(files[f]);
            const WavData wav = read_wav_file(files[f]);
            EXPECT_EQ(wav.sample_rate, c.files[f].first);
            std::vector<std::int32_t> expected;
            for (const FileRun& run : c.files[f].second)
                for (std::size_t i = 0; i < run.frames; ++i) {
                    expected.push_back(run.sound ? played[2 * soundAt] : 0);
                    expected.push_back(run.sound ? played[2 * soundAt + 1] : 0);
                    soundAt += run.sound ? 1 : 0;
                }
            EXPECT_EQ(wav.samples, expected);
            std::filesystem::remove(files[f]);
        }
        if (files.size() > 1) {
            EXPECT_EQ(std::filesystem::path(files[1]).filename(),
                      std::filesystem::path(path).stem().string() + "-2.wav");
        }
    }
}

TEST(SignalsTest, SixteenBitMonoWavIsScaledTo24BitsOnBothSides) {
    const std::string path = temp_path("mono16.wav");
    {
        std::ofstream out(path, std::ios::binary);
        auto put32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
        auto put16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
        out.write("RIFF", 4);
        put32(36 + 4);
        out.write("WAVEfmt ", 8);
        put32(16);
        put16(1);
        put16(1);
        put32(8000);
        put32(16000);
        put16(2);
        put16(16);
        out.write("data", 4);
        put32(4);
        put16(0x7FFF);
        put16(0x8000);
    }
    auto source = make_wav_source(path, /*loop=*/true);
    std::int32_t l[3], r[3];
    source->render(l, r, 3, 8000.0);
    EXPECT_EQ(l[0], 0x7FFF00);
    EXPECT_EQ(r[1], -0x800000);
    EXPECT_EQ(l[2], 0x7FFF00); // looped
    std::filesystem::remove(path);
}

TEST(SignalsTest, UnreadableWavFilesAreRefusedWithAReason) {
    const std::string path = temp_path("bad.wav");
    {
        std::ofstream out(path, std::ios::binary);
        out << "RIFF\x04\x00\x00\x00WAVX";
    }
    EXPECT_THROW(read_wav_file(path), std::runtime_error);
    EXPECT_THROW(read_wav_file(temp_path("missing.wav")), std::runtime_error);
    std::filesystem::remove(path);
}

} // namespace
} // namespace card
