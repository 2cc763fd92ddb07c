// Tests of a stream's positions: the 64-bit count over the channel's 32-bit
// frame position, positions in 100-nanosecond units over an hour, and the
// one-millisecond frame size.
#include "streampos.h"

#include <gtest/gtest.h>

namespace {

TEST(StreamPositionTest, TheCountGoesOnPastTheChannelsWrapAndNeverBack) {
    TStreamPosition position;
    ResetStreamPosition(&position, 0x7FFFFF00);
    EXPECT_EQ(AdvanceStreamPosition(&position, 0x7FFFFF00), 0u);
    EXPECT_EQ(AdvanceStreamPosition(&position, static_cast<LONG>(0x80000100u)), 0x200u);
    // Round the whole 32-bit range and more: 2^32 + 0x300 frames in steps.
    ULONGLONG expected = 0x200;
    ULONG channel = 0x80000100u;
    for (int i = 0; i < 17; ++i) {
        channel += 0x10000000u;
        expected += 0x10000000u;
        EXPECT_EQ(AdvanceStreamPosition(&position, static_cast<LONG>(channel)), expected);
    }
    EXPECT_GT(expected, 0x100000000ull);
    // The channel's position went back: the count stays, and goes on from the new position.
    EXPECT_EQ(AdvanceStreamPosition(&position, static_cast<LONG>(channel - 0x1000)), expected);
    EXPECT_EQ(AdvanceStreamPosition(&position, static_cast<LONG>(channel - 0x1000 + 48)), expected + 48);
}

TEST(StreamPositionTest, AnHourOfPositionsIsAnHourOfTimeAtEveryRate) {
    const ULONGLONG hour = 36000000000ull; // 100-ns units
    const struct {
        ULONG rate;
        ULONG blockAlign;
    } cases[] = {{44100, 4}, {48000, 8}, {96000, 6}, {192000, 8}, {11025, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const ULONGLONG bytes = static_cast<ULONGLONG>(c.rate) * 3600 * c.blockAlign;
        EXPECT_EQ(BytePositionToTime(bytes, c.blockAlign, c.rate), hour);
        // One frame at 44100 Hz is 226.75 units: the fraction is not lost per frame.
        EXPECT_EQ(BytePositionToTime(bytes + c.blockAlign, c.blockAlign, c.rate), hour + 10000000ull / c.rate);
    }
    EXPECT_EQ(BytePositionToTime(4 * 3, 4, 44100), 680u); // 3 x 226.757, rounded down once
    EXPECT_EQ(BytePositionToTime(1000, 0, 48000), 0u);
}

TEST(StreamPositionTest, AFrameIsOneMillisecondRoundedDownToWholeBlocks) {
    EXPECT_EQ(StreamFrameBytes(48000, 8), 384u);
    EXPECT_EQ(StreamFrameBytes(44100, 6), 264u);
    EXPECT_EQ(StreamFrameBytes(44100, 8), 352u); // 352.8 rounded down
    EXPECT_EQ(StreamFrameBytes(11025, 3), 33u);  // 33.075
    EXPECT_EQ(StreamFrameBytes(48000, 0), 0u);
}

} // namespace
