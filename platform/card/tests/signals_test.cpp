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

namespace card {
namespace {

std::string temp_path(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string("card_signals_") + name)).string();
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
