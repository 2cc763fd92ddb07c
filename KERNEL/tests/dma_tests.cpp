// Tests of the DMA engine that need no card: which block sizes reach the card, the
// ring layout of every channel, the run holders and the time-outs of the start.
#include "card_fixture.h"
#include "cardunits.h"
#include "settings.h"

namespace {

class DmaEngineTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
    }
    ULONG& Word(LONG id) { return WindowWord(0, ModelRegister(id)->Offset); }
    LONG RingUnit(TChannel* channel) {
        return static_cast<LONG>((channel->RingAddress - card_->DmaBuffer) / BlockBytes);
    }

    TCardObject* card_ = nullptr;
};

TEST(BlockSizeTest, OnlyEvenSizesFrom2To96ReachTheCard) {
    struct Row {
        LONG requested;
        LONG usable; // for a request: 0 refuses it
        LONG stored; // for a stored setting
    };
    const Row rows[] = {
        {16, 16, 16}, {17, 16, 16}, {600, 88, 88}, {2, 2, 2},    {3, 2, 2},
        {96, 96, 96}, {97, 96, 96}, {98, 0, 96},   {200, 0, 96}, {510, 0, 96},
        {0, 0, 16},   {1, 0, 16},   {512, 0, 16},  {-1, 0, 96},  {4, 4, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.requested);
        EXPECT_EQ(UsableBlockSamples(row.requested), row.usable);
        EXPECT_EQ(StoredBlockSamples(row.requested), row.stored);
    }
}

TEST_F(DmaEngineTest, BlockSizeSetsTheRingGeometryAndLaysOutEveryChannel) {
    const LONG pair[2] = {17, 999};
    ASSERT_EQ(SetBlockSize(card_, pair), 1);
    EXPECT_EQ(BlockSamples, 16);
    EXPECT_EQ(BlockBytes, 1024);
    EXPECT_EQ(Word(REG_BLOCK_SIZE), 16u);
    EXPECT_EQ(card_->ClockEngine->BlockLength, 256);
    struct Row {
        LONG bank;
        UCHAR direction;
        LONG index;
        LONG unit;
    };
    const Row rows[] = {
        {0, CHANNEL_INPUT, 0, 0},   {1, CHANNEL_INPUT, 0, 2},   {3, CHANNEL_INPUT, 0, 8},
        {3, CHANNEL_INPUT, 3, 14},  {0, CHANNEL_OUTPUT, 0, 32}, {1, CHANNEL_OUTPUT, 0, 34},
        {2, CHANNEL_OUTPUT, 0, 36}, {2, CHANNEL_OUTPUT, 1, 38}, {3, CHANNEL_OUTPUT, 0, 40},
        {3, CHANNEL_OUTPUT, 3, 46},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "bank " << row.bank << " index " << row.index);
        TChannel* channel = Channel(card_, row.bank, row.direction, row.index);
        EXPECT_EQ(RingUnit(channel), row.unit);
        if (row.direction == CHANNEL_INPUT) {
            EXPECT_EQ(channel->ReadPos, channel->RingAddress);
        } else {
            EXPECT_EQ(channel->WritePos, channel->RingAddress);
            EXPECT_EQ(channel->SilencePos, channel->RingAddress);
        }
    }
}

TEST_F(DmaEngineTest, AnUnusableBlockSizeIsRefusedAndChangesNothing) {
    const LONG good[2] = {32, 0};
    ASSERT_EQ(SetBlockSize(card_, good), 1);
    card_->ClockEngine->LastPassOffset = 128;
    for (LONG bad : {0, 1, 98, 200, 510}) {
        SCOPED_TRACE(bad);
        const LONG pair[2] = {bad, 32};
        EXPECT_EQ(SetBlockSize(card_, pair), 0);
        EXPECT_EQ(BlockSamples, 32);
        EXPECT_EQ(Word(REG_BLOCK_SIZE), 32u);
        EXPECT_EQ(card_->ClockEngine->BlockLength, 512);
        EXPECT_EQ(card_->ClockEngine->LastPassOffset, 128);
        EXPECT_EQ(SetBlockSizeAllCards(bad, 32), 0);
    }
}

TEST_F(DmaEngineTest, InitialisationAppliesAStoredBlockSizeOnlyWithinTheLimits) {
    CardSettings* slot = CardSettingsSlot(card_);
    struct Row {
        ULONG stored;
        ULONG applied;
    };
    for (const Row& row : {Row{24, 24}, Row{0, 16}, Row{200, 96}, Row{1, 16}, Row{33, 32}}) {
        SCOPED_TRACE(row.stored);
        slot->DmaNumBlocks = row.stored;
        EXPECT_EQ(InitDmaEngine(card_), 1);
        EXPECT_EQ(Word(REG_BLOCK_SIZE), row.applied);
        EXPECT_EQ(BlockSamples, static_cast<LONG>(row.applied));
    }
    EXPECT_EQ(Word(REG_DMA_ADDRESS), 0x00200000u);
    EXPECT_EQ(Word(REG_DMA_INIT) & 2, 2u);
}

TEST_F(DmaEngineTest, InitialisationFailsWhileTheStatusShowsAnError) {
    Word(REG_STATUS) = 0x4;
    EXPECT_EQ(InitDmaEngine(card_), 0);
    Word(REG_STATUS) = 0x10;
    EXPECT_EQ(InitDmaEngine(card_), 1);
}

TEST_F(DmaEngineTest, TheRunBitIsHeldWhileAnyHolderIsThere) {
    AcquireDmaRun(card_);
    AcquireDmaRun(card_);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 1, 1u);
    ReleaseDmaRun(card_);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 1, 1u);
    ReleaseDmaRun(card_);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 1, 0u);
    EXPECT_EQ(card_->RunCount, 0);
    ReleaseDmaRun(card_); // one release too many
    EXPECT_EQ(card_->RunCount, 0);
    AcquireDmaRun(card_);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 1, 1u);
}

TEST_F(DmaEngineTest, WithoutTheReadyBitTheStartGivesUpAfter200MsAndLeavesTheControlAlone) {
    Word(REG_DMA_CONTROL) = 0;
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(StartDma(card_), 0);
    const ULONGLONG waited = KeQueryInterruptTime() - before;
    EXPECT_GE(waited, 200u * 10000u);
    EXPECT_LT(waited, 260u * 10000u);
    EXPECT_EQ(Word(REG_DMA_CONTROL), 0u);
}

// A block flag left from an earlier run does not count for a new start.
TEST_F(DmaEngineTest, AStartWithoutBlocksFailsAfter250MsEvenWithAnOldBlockFlag) {
    Word(REG_STATUS) = 0x10;
    card_->BlockFlag = 1;
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(StartDma(card_), 0);
    const ULONGLONG waited = KeQueryInterruptTime() - before;
    EXPECT_GE(waited, 250u * 10000u);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 2, 2u); // the start bit stays set
    EXPECT_EQ(card_->BlockFlag, 0);
    StopDma(card_);
    EXPECT_EQ(Word(REG_DMA_CONTROL) & 2, 0u);
}

// The kick that starts the engine waits in the start for the first block
// while it holds every wave request: the start ends within a wait step of the
// block, not at the next 15.625 ms step of the tick clock (with the 1 ms timer
// resolution the polling timer keeps).
TEST_F(DmaEngineTest, TheStartReturnsWithinAStepOfTheFirstBlock) {
    struct BlockAt {
        static VOID Arrives(PKDPC, PVOID context, PVOID, PVOID) {
            InterlockedExchange(&static_cast<TCardObject*>(context)->BlockFlag, 1);
        }
    };
    ExSetTimerResolution(10000, TRUE);
    Word(REG_STATUS) = 0x10;
    DelayMs(1); // the tick clock has just moved on: its next step is a whole tick away
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, BlockAt::Arrives, card_);
    LARGE_INTEGER due;
    due.QuadPart = -3 * 10000; // the first block 3 ms after the start bit
    const ULONGLONG before = KeQueryInterruptTime();
    KeSetTimer(&timer, due, &dpc);
    EXPECT_EQ(StartDma(card_), 1);
    const ULONGLONG waited = KeQueryInterruptTime() - before;
    KeCancelTimer(&timer);
    ExSetTimerResolution(0, FALSE);
    EXPECT_GE(waited, 3u * 10000u);
    EXPECT_LE(waited, 5u * 10000u) << "waited " << waited / 10000.0 << " ms for a block after 3 ms";
    StopDma(card_);
}

TEST_F(DmaEngineTest, ChannelEnablesFollowTheFirstAttachAndTheLastDetach) {
    TChannel* output = Channel(card_, 3, CHANNEL_OUTPUT, 1);
    TChannel* input = Channel(card_, 1, CHANNEL_INPUT, 0);
    DmaChannelNotice(output, NOTICE_CHANNEL_DETACHED); // a detach without attach changes nothing
    DmaChannelNotice(output, NOTICE_CHANNEL_ATTACHED);
    DmaChannelNotice(output, NOTICE_CHANNEL_ATTACHED);
    DmaChannelNotice(input, NOTICE_CHANNEL_ATTACHED);
    EXPECT_EQ(Word(REG_OUTPUT_ENABLES), 1u << 5);
    EXPECT_EQ(Word(REG_INPUT_ENABLES), 1u << 1);
    DmaChannelNotice(output, NOTICE_CHANNEL_DETACHED);
    EXPECT_EQ(Word(REG_OUTPUT_ENABLES), 1u << 5);
    DmaChannelNotice(output, NOTICE_CHANNEL_DETACHED);
    EXPECT_EQ(Word(REG_OUTPUT_ENABLES), 0u);
    DmaChannelNotice(output, NOTICE_CHANNEL_ATTACHED);
    EXPECT_EQ(Word(REG_OUTPUT_ENABLES), 1u << 5);
}

} // namespace
