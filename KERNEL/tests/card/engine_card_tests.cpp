// The clock engine on the simulated card: two channels of one card on its one
// engine, started, paused and stopped together or alone by the start mode, the
// DMA run and start bits that follow, the start-mode bits, run users, and the
// pass offsets latched once per block.
#include "clock_test.h"

#include <ntemu/clock.h>

namespace {

constexpr ULONG kSyncBus = 0xC4; // register 21

class ClockEngineOnTheCardTest : public ClockOnTheCardTest {
protected:
    void TwoOutputsOpen(UCHAR startMode) {
        ASSERT_NO_FATAL_FAILURE(BringUp());
        ChangeSettings([&](CardSettings& slot) { slot.StartStopMode = startMode; });
        ASSERT_EQ(Engine()->StartStopMode, startMode);
        ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
        ASSERT_EQ(Open(AesOut(), 48000).status, 1);
    }
    void CloseBoth() {
        EXPECT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
        EXPECT_EQ(CloseChannel(AesOut(), FALSE), 1);
        EXPECT_EQ(Engine()->State, ENGINE_RESET);
        EXPECT_EQ(Engine()->Attached, 0);
        EXPECT_EQ(Engine()->StartedChannels, 0);
        EXPECT_EQ(Engine()->RunningChannels, 0);
        EXPECT_FALSE(Observe().dma().started);
        EXPECT_FALSE(Observe().dma().running);
    }
    // Both outputs run; the first pauses, the second restarts: in the start
    // modes that keep channels together both follow each step.
    void PauseOneAndRestartTheOther(UCHAR mode) {
        ASSERT_NO_FATAL_FAILURE(TwoOutputsOpen(mode));
        KickOutputChannel(AnalogOut());
        KickOutputChannel(AesOut());
        EXPECT_TRUE(Playing(AnalogOut()));
        EXPECT_TRUE(Playing(AesOut()));
        PauseOutputChannel(AnalogOut());
        EXPECT_EQ(Engine()->State, ENGINE_STOPPED);
        EXPECT_FALSE(Playing(AnalogOut()));
        EXPECT_FALSE(Playing(AesOut())) << "the pause of one pauses both";
        EXPECT_FALSE(Observe().dma().running);
        RestartOutputChannel(AesOut());
        EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
        EXPECT_TRUE(Playing(AnalogOut())) << "the restart of one resumes both";
        EXPECT_TRUE(Playing(AesOut()));
        EXPECT_TRUE(Observe().dma().running);
        StopOutputChannel(AnalogOut());
        StopOutputChannel(AesOut());
        CloseBoth();
    }
    // Started and not paused.
    static bool Playing(const TChannel* channel) { return channel->Started && !channel->Paused; }
};

TEST_F(ClockEngineOnTheCardTest, TwoChannelsRunOnTheOneEngineOfTheirCard) {
    ASSERT_NO_FATAL_FAILURE(TwoOutputsOpen(START_MODE_INDEPENDENT));
    EXPECT_EQ(AnalogOut()->Engine, AesOut()->Engine);
    EXPECT_EQ(Engine()->Attached, 2);
    EXPECT_EQ(Engine()->State, ENGINE_RESET);
    KickOutputChannel(AnalogOut());
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    EXPECT_TRUE(Observe().dma().started);
    EXPECT_TRUE(Observe().dma().running);
    EXPECT_EQ(Observe().register_value(0x0C) & 0xFF, 0x01u) << "the analog output's enable";
    KickOutputChannel(AesOut());
    EXPECT_EQ(Engine()->StartedChannels, 2);
    EXPECT_EQ(Engine()->RunningChannels, 2);
    EXPECT_EQ(Observe().register_value(0x0C) & 0xFF, 0x03u);
    KickOutputChannel(AesOut()); // a kick of a started channel changes nothing
    EXPECT_EQ(Engine()->RunningChannels, 2);
    CloseBoth();
    EXPECT_EQ(Observe().register_value(0x0C) & 0xFF, 0u);
}

TEST_F(ClockEngineOnTheCardTest, InIndependentModeAChannelPausesAndStopsAlone) {
    ASSERT_NO_FATAL_FAILURE(TwoOutputsOpen(START_MODE_INDEPENDENT));
    KickOutputChannel(AnalogOut());
    KickOutputChannel(AesOut());
    PauseOutputChannel(AnalogOut());
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    EXPECT_FALSE(Playing(AnalogOut()));
    EXPECT_TRUE(Playing(AesOut()));
    EXPECT_TRUE(Observe().dma().running);
    RestartOutputChannel(AnalogOut());
    EXPECT_TRUE(Playing(AnalogOut()));
    EXPECT_EQ(Engine()->RunningChannels, 2);
    StopOutputChannel(AesOut());
    EXPECT_EQ(AesOut()->Started, 0);
    EXPECT_TRUE(Playing(AnalogOut()));
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    PauseOutputChannel(AnalogOut());
    EXPECT_EQ(Engine()->State, ENGINE_STOPPED) << "the last running channel paused";
    EXPECT_FALSE(Observe().dma().running);
    EXPECT_TRUE(Observe().dma().started);
    CloseBoth();
}

// An output paused before anything started it is not started by a kick: the
// engine and the card's transfer stay at rest in every start mode. A restart
// with nothing queued only lifts the pause, so the next kick starts it.
TEST_F(ClockEngineOnTheCardTest, AKickOfAnOutputPausedBeforeItStartedLeavesTheCardAtRest) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    for (const UCHAR mode : {START_MODE_INDEPENDENT, START_MODE_TOGETHER, START_MODE_SYNC_BUS}) {
        SCOPED_TRACE("start mode " + std::to_string(mode));
        ChangeSettings([&](CardSettings& slot) { slot.StartStopMode = mode; });
        ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
        ASSERT_EQ(Open(AesOut(), 48000).status, 1);
        PauseOutputChannel(AnalogOut());
        KickOutputChannel(AnalogOut());
        EXPECT_EQ(AnalogOut()->Started, 0);
        EXPECT_EQ(Engine()->State, ENGINE_RESET);
        EXPECT_EQ(Engine()->StartedChannels, 0);
        EXPECT_FALSE(Observe().dma().started) << "the card plays nothing of the ring";
        RestartOutputChannel(AnalogOut());
        EXPECT_EQ(AnalogOut()->Paused, 0);
        EXPECT_EQ(Engine()->State, ENGINE_RESET) << "nothing queued to start with";
        KickOutputChannel(AnalogOut());
        EXPECT_TRUE(Playing(AnalogOut()));
        EXPECT_TRUE(Observe().dma().started);
        StopOutputChannel(AnalogOut());
        CloseBoth();
    }
}

TEST_F(ClockEngineOnTheCardTest, InSynchronousModeChannelsPauseAndResumeTogether) {
    ASSERT_NO_FATAL_FAILURE(PauseOneAndRestartTheOther(START_MODE_TOGETHER));
}

TEST_F(ClockEngineOnTheCardTest, InSyncBusModeChannelsPauseAndResumeTogether) {
    ASSERT_NO_FATAL_FAILURE(PauseOneAndRestartTheOther(START_MODE_SYNC_BUS));
}

TEST_F(ClockEngineOnTheCardTest, TheStartModeBitsAreSetWhileTheEngineRestsInSyncBusMode) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ChangeSettings([](CardSettings& slot) { slot.StartStopMode = START_MODE_SYNC_BUS; });
    EXPECT_EQ(Observe().register_value(kSyncBus) & 3, 3u);
    EngineStartAndRun(Engine());
    EXPECT_EQ(Observe().register_value(kSyncBus) & 3, 0u);
    EngineStopAll(Engine());
    EXPECT_EQ(Observe().register_value(kSyncBus) & 3, 3u);
    ChangeSettings([](CardSettings& slot) { slot.StartStopMode = START_MODE_INDEPENDENT; });
    EXPECT_EQ(Observe().register_value(kSyncBus) & 3, 0u);
}

TEST_F(ClockEngineOnTheCardTest, ARunUserKeepsTheEngineRunningAndAFirstChannelRestartsIt) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    const LONG users = Domain()->Users; // the mixer's routes
    EXPECT_EQ(AddEngineUser(AnalogIn()), 1);
    EXPECT_EQ(Domain()->Users, users + 1);
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    EXPECT_EQ(Engine()->RunUsers, 1);
    EXPECT_TRUE(Observe().dma().running);
    ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
    KickOutputChannel(AnalogOut());
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    StopOutputChannel(AnalogOut());
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING) << "the last channel gone, the run user keeps it";
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    RemoveEngineUser(AnalogIn());
    RemoveEngineUser(AnalogIn());
    EXPECT_EQ(Engine()->RunUsers, 0);
    EXPECT_EQ(Engine()->State, ENGINE_RESET);
    EXPECT_FALSE(Observe().dma().running);
    EXPECT_EQ(Domain()->Users, users);
}

TEST_F(ClockEngineOnTheCardTest, AnInputStartsStopsAndResetsItsPosition) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(Open(AnalogIn(), 48000).status, 1);
    EXPECT_EQ(AnalogIn()->Paused, 1);
    KickInputChannel(AnalogIn());
    EXPECT_EQ(AnalogIn()->Started, 1);
    EXPECT_EQ(AnalogIn()->Paused, 1) << "a queued buffer alone does not record";
    EXPECT_EQ(Engine()->State, ENGINE_STARTED);
    StartInputChannel(AnalogIn());
    EXPECT_EQ(AnalogIn()->Paused, 0);
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    EXPECT_EQ(AnalogIn()->Ready, 1);
    StopInputChannel(AnalogIn());
    EXPECT_EQ(AnalogIn()->Paused, 1);
    EXPECT_EQ(AnalogIn()->Ready, 0);
    ResetInputChannel(AnalogIn());
    EXPECT_EQ(AnalogIn()->Started, 0);
    EXPECT_EQ(AnalogIn()->ReadPos, AnalogIn()->RingAddress);
    EXPECT_EQ(AnalogIn()->FramesAvailable, 0);
    EXPECT_EQ(Engine()->State, ENGINE_RESET);
    ASSERT_EQ(CloseChannel(AnalogIn(), FALSE), 1);
}

// The pass offset and the frames moved are latched once per pass: every reader
// in the pass sees the values of its start whatever the card does meanwhile.
TEST_F(ClockEngineOnTheCardTest, PassOffsetsAndElapsedFramesLatchOncePerBlock) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockEngine* engine = Engine();
    const LONG length = engine->BlockLength;
    ASSERT_EQ(length, 16 * 16);
    struct Row {
        LONG offset;
        LONG elapsed;
    };
    // Halves alternate; a repeated half moved nothing; a first pass counts from 0.
    const Row rows[] = {{length / 2, length / 2}, {0, length / 2}, {length / 2, length / 2},
                        {length / 2, 0},          {0, length / 2}, {0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        Card()->HalfBufferOffset = row.offset;
        BeginEnginePass(engine);
        Card()->HalfBufferOffset = length / 2 - row.offset; // the card moved on
        EXPECT_EQ(GetEngineBlockOffset(engine), row.offset);
        EXPECT_EQ(GetEngineElapsed(engine), row.elapsed);
        LONG elapsed = -1;
        EXPECT_EQ(ComputeEngineElapsed(engine, &elapsed), row.offset);
        EXPECT_EQ(elapsed, row.elapsed);
        EndEnginePass(engine);
        EXPECT_EQ(engine->LastPassOffset, row.offset);
    }
    Card()->HalfBufferOffset = 0;
    EXPECT_EQ(GetEngineBlockOffset(engine), 0) << "outside a pass every read is new";
    Card()->HalfBufferOffset = length / 2;
    EXPECT_EQ(GetEngineBlockOffset(engine), length / 2);
}

// The card service may run for a starting channel while the start waits for the
// first block: by then the engine has counted the channel and is started.
TEST_F(ClockEngineOnTheCardTest, AStartingChannelIsCountedBeforeTheFirstBlockIsWaitedFor) {
    machine::CardSettings settings;
    settings.conditions.start_delay = 20 * card::kTicksPerMillisecond;
    ASSERT_NO_FATAL_FAILURE(BringUp(settings));
    ASSERT_EQ(Open(AnalogOut(), 48000).status, 1);
    LONG state = -1;
    LONG startedChannels = -1;
    LONG channelStarted = -1;
    ntemu::ScheduleDeviceEvent(ntemu::Now() + 10 * card::kTicksPerMillisecond, [&] {
        state = Engine()->State;
        startedChannels = Engine()->StartedChannels;
        channelStarted = AnalogOut()->Started;
    });
    KickOutputChannel(AnalogOut());
    EXPECT_EQ(state, ENGINE_STARTED);
    EXPECT_EQ(startedChannels, 1);
    EXPECT_EQ(channelStarted, 1);
    EXPECT_EQ(Engine()->State, ENGINE_RUNNING);
    StopOutputChannel(AnalogOut());
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
}

} // namespace
