// Peak meters: which signal each peak word measures, the scaling of a peak word, and the
// clear-on-read of the selected word.
#include <gtest/gtest.h>

#include <vector>

#include "card/peak_meters.h"

namespace card {
namespace {

// Planes of constant samples, one vector per mono signal.
struct Planes {
    std::vector<std::vector<int32_t>> inputs = std::vector<std::vector<int32_t>>(kInputMonoCount);
    std::vector<std::vector<int32_t>> playback = std::vector<std::vector<int32_t>>(kPlaybackMonoCount);

    AudioChunk chunk() const {
        AudioChunk c;
        c.frames = frames;
        for (std::size_t i = 0; i < kInputMonoCount; ++i) {
            c.inputs[i] = inputs[i].empty() ? nullptr : inputs[i].data();
        }
        for (std::size_t i = 0; i < kPlaybackMonoCount; ++i) {
            c.playback[i] = playback[i].empty() ? nullptr : playback[i].data();
        }
        return c;
    }
    std::size_t frames = 8;
};

class PeakMetersTest : public ::testing::Test {
protected:
    uint32_t read_word(uint32_t index) {
        meters.write_index(index);
        return meters.read_data();
    }
    PeakMeters meters;
};

TEST_F(PeakMetersTest, EachWordMeasuresItsSignal) {
    // Input mono i peaks at 0x100 + i, playback mono k at 0x200 + k (in peak-word units).
    Planes planes;
    for (std::size_t i = 0; i < kInputMonoCount; ++i) {
        planes.inputs[i].assign(planes.frames, static_cast<int32_t>((0x100 + i) << 8));
    }
    for (std::size_t k = 0; k < kPlaybackMonoCount; ++k) {
        planes.playback[k].assign(planes.frames, -static_cast<int32_t>((0x200 + k) << 8));
    }
    meters.update(planes.chunk());

    struct Range {
        uint32_t first_word;
        uint32_t count;
        uint32_t first_peak; // 0 for words that measure nothing
    };
    const Range map[] = {
        {0, 2, 0x100},  // analog in L/R
        {2, 2, 0x102},  // AES in L/R
        {4, 2, 0x200},  // bank-0 output playback
        {6, 2, 0x202},  // bank-1 output playback
        {8, 4, 0x204},  // bank-2 outputs 0-1 playback
        {12, 8, 0x104}, // TDM inputs 0-3
        {20, 8, 0x208}, // bank-3 outputs 0-3 playback
        {28, 36, 0},    // unused
    };
    for (const Range& range : map) {
        for (uint32_t n = 0; n < range.count; ++n) {
            SCOPED_TRACE(range.first_word + n);
            EXPECT_EQ(read_word(range.first_word + n), range.first_peak == 0 ? 0 : range.first_peak + n);
        }
    }
}

TEST_F(PeakMetersTest, PeakWordIsMagnitudeShiftedDownByEight) {
    struct Case {
        int32_t sample;
        uint32_t word;
    };
    const Case cases[] = {
        {0, 0},
        {255, 0},
        {-255, 0},
        {256, 1},
        {-256, 1},
        {-257, 1},
        {0x4000, 0x40},
        {kSampleMax, 0x7FFF},
        {kSampleMin, 0x8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        Planes planes;
        planes.inputs[kAesInLeft].assign(planes.frames, 0);
        planes.inputs[kAesInLeft][3] = c.sample;
        meters.update(planes.chunk());
        EXPECT_EQ(read_word(2), c.word);
    }
}

// The peak is found wherever it lies in chunks of any length, with either kernel width.
TEST_F(PeakMetersTest, PeakIsFoundAtEveryPositionOfAnyChunk) {
    for (bool wide : {true, false}) {
        if (!PeakMeters::use_wide_kernels(wide)) {
            continue; // the processor has no wide kernels
        }
        for (std::size_t frames = 1; frames <= 20; ++frames) {
            for (std::size_t at = 0; at < frames; ++at) {
                SCOPED_TRACE(::testing::Message()
                             << (wide ? "wide" : "narrow") << " " << frames << "/" << at);
                Planes planes;
                planes.frames = frames;
                planes.playback[9].assign(frames, 0x100);
                planes.playback[9][at] = (at % 2) ? -0x123456 : 0x123456;
                meters.update(planes.chunk());
                EXPECT_EQ(read_word(21), 0x1234u);
            }
        }
    }
    PeakMeters::use_wide_kernels(true);
}

TEST_F(PeakMetersTest, ReadClearsOnlyTheSelectedWord) {
    Planes planes;
    planes.inputs[kAnalogInLeft].assign(planes.frames, 0x1000 << 8);
    planes.inputs[kAnalogInLeft + 1].assign(planes.frames, 0x2000 << 8);
    meters.update(planes.chunk());

    EXPECT_EQ(read_word(0), 0x1000u);
    EXPECT_EQ(read_word(0), 0u);
    EXPECT_EQ(meters.word(1), 0x2000u);
    EXPECT_EQ(read_word(1), 0x2000u);
}

TEST_F(PeakMetersTest, WordHoldsThePeakSinceItsLastRead) {
    Planes loud;
    loud.playback[0].assign(loud.frames, 0x3000 << 8);
    Planes quiet;
    quiet.playback[0].assign(quiet.frames, 0x0800 << 8);

    meters.update(loud.chunk());
    meters.update(quiet.chunk());
    EXPECT_EQ(read_word(4), 0x3000u);
    meters.update(quiet.chunk());
    EXPECT_EQ(read_word(4), 0x0800u);
}

TEST_F(PeakMetersTest, IndexOutsideTheWordsReadsZeroAndClearsNothing) {
    meters.set_word(0, 0x1234);
    EXPECT_EQ(read_word(64), 0u);
    EXPECT_EQ(read_word(0x100), 0u);
    EXPECT_EQ(read_word(0), 0x1234u);
}

TEST_F(PeakMetersTest, InjectedWordIsReadOnceAndPinnedWordEveryTime) {
    meters.set_word(30, 0xFFFF);
    EXPECT_EQ(read_word(30), 0xFFFFu);
    EXPECT_EQ(read_word(30), 0u);

    meters.pin_word(5, 0x9000);
    EXPECT_EQ(read_word(5), 0x9000u);
    EXPECT_EQ(read_word(5), 0x9000u);
    meters.unpin_word(5);
    EXPECT_EQ(read_word(5), 0u);
}

// The signal's peaks gathered since the last read count as the word's value: an injection replaces
// them, a pinned word keeps gathering underneath, a reset drops them, and a change of kernel
// width keeps them.
TEST_F(PeakMetersTest, GatheredPeaksFollowInjectionPinningAndReset) {
    Planes loud;
    loud.playback[0].assign(loud.frames, 0x3000 << 8);
    Planes quiet;
    quiet.playback[0].assign(quiet.frames, -(0x0800 << 8));

    meters.update(loud.chunk());
    meters.set_word(4, 0x0100);
    EXPECT_EQ(meters.word(4), 0x0100u);
    EXPECT_EQ(read_word(4), 0x0100u);

    meters.pin_word(4, 0x9000);
    meters.update(loud.chunk());
    EXPECT_EQ(read_word(4), 0x9000u);
    meters.unpin_word(4);
    EXPECT_EQ(read_word(4), 0x3000u);

    meters.update(loud.chunk());
    meters.reset();
    EXPECT_EQ(meters.word(4), 0u);

    Planes late;
    late.playback[0].assign(late.frames, 0x100);
    late.playback[0][5] = 0x3000 << 8;
    if (PeakMeters::use_wide_kernels(true)) {
        meters.update(late.chunk()); // the peak sits in a lane the narrow kernel does not use
        PeakMeters::use_wide_kernels(false);
        meters.update(quiet.chunk());
        PeakMeters::use_wide_kernels(true);
        EXPECT_EQ(read_word(4), 0x3000u);
    }
}

TEST_F(PeakMetersTest, ResetClearsWordsAndIndex) {
    meters.set_word(7, 0x100);
    meters.write_index(7);
    meters.reset();
    EXPECT_EQ(meters.index(), 0u);
    EXPECT_EQ(meters.word(7), 0u);
}

} // namespace
} // namespace card
