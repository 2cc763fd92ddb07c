// Tests of the block peak meters and the DC-offset estimate and removal: which slots a
// block raises, the 16-bit units of 32-bit peaks, silence for a missing buffer, the
// clamped and truncated block mean and the saturated removal.
#include "blockpeaks.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const LONG Unused = -1; // a slot peak value no block can store

// A channel whose slots 0 and 2 are attached (slot 2 already holding a peak) and whose
// other slots carry a marker value, so any write to them shows.
class BlockPeakTest : public ::testing::Test {
protected:
    // The table tests call this again for each case. Peaks only ever rise, so a channel carried
    // over from the case before would hide a peak that was not stored. Each call replaces the
    // channel with a new, value-initialised one, whose slots start as not in use.
    void SetUp() override {
        channel_ = std::make_unique<TChannel>();
        for (TMeterClient& slot : channel_->MeterClients) {
            slot.Peak[0] = Unused;
            slot.Peak[1] = Unused;
        }
        // The attached slots are filled after the marker loop, which writes to every slot and
        // would otherwise wipe these values.
        Attach(0, 0, 0);
        // Slot 2 starts high on the left and low on the right, so one block can show both
        // outcomes: a peak of 3000 must leave 20000 standing, while 400 must replace 300.
        Attach(2, 20000, 300);
    }

    VOID Attach(LONG slot, LONG left, LONG right) {
        channel_->MeterClients[slot].InUse = 1;
        channel_->MeterClients[slot].Peak[0] = left;
        channel_->MeterClients[slot].Peak[1] = right;
    }
    LONG Left(LONG slot) const { return channel_->MeterClients[slot].Peak[0]; }
    LONG Right(LONG slot) const { return channel_->MeterClients[slot].Peak[1]; }
    // Looks only at slots whose InUse is 0, so it suits the interleaved meters. The split meter
    // writes to those slots as well, and its test reads them one by one instead.
    bool UnusedSlotsUntouched() const {
        for (LONG slot = 0; slot < CHANNEL_METER_CLIENTS; ++slot) {
            if (!channel_->MeterClients[slot].InUse && (Left(slot) != Unused || Right(slot) != Unused))
                return false;
        }
        return true;
    }

    std::unique_ptr<TChannel> channel_;
};

// Slot 0 starts at zero and so shows the block's own peak, never below 0. Slot 2 shows the higher
// of that peak and its starting values, 20000 and 300.
struct InterleavedCase {
    std::string name;
    std::vector<LONG> frames; // left, right, left, right ...
    LONG slot0Left, slot0Right, slot2Left, slot2Right;
};

class InterleavedPeakTest : public BlockPeakTest {
protected:
    VOID ExpectSlots(const InterleavedCase& c) const {
        EXPECT_EQ(Left(0), c.slot0Left);
        EXPECT_EQ(Right(0), c.slot0Right);
        EXPECT_EQ(Left(2), c.slot2Left);
        EXPECT_EQ(Right(2), c.slot2Right);
        EXPECT_TRUE(UnusedSlotsUntouched());
    }
};

TEST_F(InterleavedPeakTest, Stereo16RaisesOnlyAttachedSlotsByTheBlocksHighestSamples) {
    // In the first case the left samples are 100, 3000, 200 and the right ones 5, 40, 400, so slot
    // 0 gets 3000 and 400 and slot 2 changes only on the right. The comparison is signed and takes
    // no magnitude: -32768 raises nothing.
    const std::vector<InterleavedCase> cases = {
        {"rising and falling", {100, 5, 3000, 40, 200, 400}, 3000, 400, 20000, 400},
        {"only negative samples", {-1, -32768, -200, -5}, 0, 0, 20000, 300},
        {"full scale", {32767, -32768, 0, 32767}, 32767, 32767, 32767, 32767},
        {"empty block", {}, 0, 0, 20000, 300},
    };
    for (const InterleavedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<SHORT> frames(c.frames.begin(), c.frames.end());
        MeterStereo16(channel_.get(), frames.data(), static_cast<ULONG>(frames.size() / 2));
        ExpectSlots(c);
    }
}

TEST_F(InterleavedPeakTest, Stereo32PeaksAreInSixteenBitUnits) {
    // The peak is the highest sample shifted down by 16 bits: 0x7FFFFFFF gives 32767, 0x00010000
    // gives 1 and 0xFFFF gives 0. In the last case 0x123 is 291, just under the 300 that slot 2
    // already holds, so that slot keeps its value.
    const std::vector<InterleavedCase> cases = {
        {"largest sample", {0x7FFFFFFF, 0x00010000, 0, 0x0000FFFF}, 32767, 1, 32767, 300},
        {"only negative samples", {static_cast<LONG>(0x80000000), -1, -65536, -2}, 0, 0, 20000, 300},
        {"below one unit", {0xFFFF, 0x8000}, 0, 0, 20000, 300},
        {"mid scale", {0x40000000, 0x01230000}, 16384, 0x123, 20000, 300},
    };
    for (const InterleavedCase& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        MeterStereo32(channel_.get(), c.frames.data(), static_cast<ULONG>(c.frames.size() / 2));
        ExpectSlots(c);
    }
}

TEST_F(BlockPeakTest, SplitMeterTakesAMissingBufferAsSilenceAndRaisesEverySlot) {
    const std::vector<LONG> left = {0x10000000, -5, 0x7FFFFFFF};
    const std::vector<LONG> right = {0x00020000, 0x00050000, 0};

    // The null right side counts as samples of 0. That cannot lower a peak, so slot 2 keeps its
    // 300.
    MeterSplit32(channel_.get(), left.data(), nullptr, 3);
    EXPECT_EQ(Left(0), 32767);
    EXPECT_EQ(Right(0), 0);
    EXPECT_EQ(Right(2), 300);
    // A slot not in use is metered too.
    EXPECT_EQ(Left(1), 32767);
    // The marker here was -1, and even silence is higher than that, so the slot ends at 0.
    EXPECT_EQ(Right(1), 0);

    // A new channel is needed because the left peaks of 32767 would otherwise outlast the silent
    // left side metered next.
    SetUp();
    MeterSplit32(channel_.get(), nullptr, right.data(), 3);
    EXPECT_EQ(Left(0), 0);
    EXPECT_EQ(Right(0), 5);
    EXPECT_EQ(Left(2), 20000);
    EXPECT_EQ(Right(2), 300);
    // The last slot is read to show that the meter runs through the whole slot array and not just
    // up to the attached ones.
    EXPECT_EQ(Left(CHANNEL_METER_CLIENTS - 1), 0);
    EXPECT_EQ(Right(CHANNEL_METER_CLIENTS - 1), 5);
}

TEST(BankSplitMeter, OnlyTheSplitMeterCodeGivesTheSplitMeter) {
    // The result is compared as a function address, and a code that names a converter but no split
    // meter gives null.
    EXPECT_EQ(BankSplitMeter(CONVERTER_METER_SPLIT32), &MeterSplit32);
    EXPECT_EQ(BankSplitMeter(CONVERTER_IN_PAIR32), nullptr);
    EXPECT_EQ(BankSplitMeter(CONVERTER_NONE), nullptr);
}

TEST(DcUpdate, OffsetIsTheLastBlocksMeanTruncatedAndClamped) {
    struct Case {
        LONG sum;
        ULONG count;
        LONG offset;
    };
    // The sum is signed and the count unsigned, so the division has to be done in signed
    // arithmetic. Otherwise -7 / 2 would become a huge positive number and clamp to 1024 instead
    // of giving -3. The clamp follows the division: -4100 / 4 is -1025, which becomes -1024.
    const std::vector<Case> cases = {
        {10000, 2, 1024},       // mean 5000
        {-10000, 2, -1024},     // mean -5000
        {-7, 2, -3},            // -3.5 truncates toward zero
        {7, 2, 3},
        {2048, 2, 1024},        // on the limit
        {-1025 * 4, 4, -1024},  // just beyond it
        {0, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sum) + " / " + std::to_string(c.count));
        TDcState state{};
        DcUpdate(&state, c.sum, c.count);
        EXPECT_EQ(state.Offset, c.offset);
        // The history takes the clamped mean and not the raw one, so for a sum of 10000 over 2
        // samples it holds 1024 and not 5000.
        EXPECT_EQ(state.History, c.offset);
        EXPECT_EQ(state.HistorySum, c.offset);
        EXPECT_EQ(state.Filled, 1);
        EXPECT_EQ(state.Index, 0);
    }
}

TEST(DcUpdate, ANewBlockReplacesTheOldMeanAndAnEmptyBlockChangesNothing) {
    TDcState state{};
    DcUpdate(&state, 500, 5);
    DcUpdate(&state, -40, 4);
    EXPECT_EQ(state.Offset, -10);
    // The first block's mean was 100. A sum that still contained it would be 90 here, so -10 shows
    // that the old mean was taken out.
    EXPECT_EQ(state.HistorySum, -10);

    const TDcState before = state;
    // A count of zero must return before the division, whatever the sum is.
    DcUpdate(&state, 12345, 0);
    EXPECT_EQ(state.Offset, before.Offset);
    EXPECT_EQ(state.History, before.History);
    EXPECT_EQ(state.HistorySum, before.HistorySum);
    EXPECT_EQ(state.Filled, before.Filled);
}

TEST(DcSumStereo16, EachSideFeedsItsOwnState) {
    TDcState left{};
    TDcState right{};
    auto channel = std::make_unique<TChannel>();
    channel->ExtraBlocks[0] = &left;
    channel->ExtraBlocks[1] = &right;
    // The left samples 100, 300, -100, 0 add up to 300 and the right ones -7, 0, 0, 2000 to 1993,
    // so mixed-up sides would give visibly different offsets.
    const std::vector<SHORT> frames = {100, -7, 300, 0, -100, 0, 0, 2000};

    DcSumStereo16(channel.get(), frames.data(), 4);
    EXPECT_EQ(left.Offset, 75);   // 300 / 4
    EXPECT_EQ(right.Offset, 498); // 1993 / 4 truncated
}

TEST(RemoveDcStereo16, OffsetsAreSubtractedPerSideAndSaturate) {
    struct Case {
        SHORT left, right;
        LONG leftOffset, rightOffset;
        SHORT expectedLeft, expectedRight;
    };
    // The offset is subtracted, so a negative one raises the sample: 0 - (-1024) is 1024. The rows
    // with 31744 and 31743 land exactly on -32768 and 32767 without saturating, while -32000 -
    // 1024 is -33024 and has to be held at -32768.
    const std::vector<Case> cases = {
        {-32768, 32767, 1, -1, -32768, 32767},
        {32767, -32768, -1, 1, 32767, -32768},
        {100, 100, 30, -30, 70, 130},
        {-32000, 32000, 1024, -1024, -32768, 32767},
        {-31744, 31743, 1024, -1024, -32768, 32767},
        {0, 0, -1024, 1024, 1024, -1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.right));
        std::vector<SHORT> frames = {c.left, c.right, 7, 7};
        RemoveDcStereo16(c.leftOffset, c.rightOffset, frames.data(), 1);
        EXPECT_EQ(frames[0], c.expectedLeft);
        EXPECT_EQ(frames[1], c.expectedRight);
        // Only Count frames change.
        EXPECT_EQ(frames[2], 7);
        EXPECT_EQ(frames[3], 7);
    }
}

} // namespace
