// Tests of the card service pass on a card object over ordinary memory: the
// pass is driven by setting the card's half-buffer offset as the card DPC
// would, and what reaches the rings is read back with the 16-bit input
// converter.
#include "card_fixture.h"
#include "cardpoll.h"
#include "cardunits.h"
#include "channels.h"
#include "clock.h"
#include "sampleconv.h"
#include "transfer.h"

#include <array>
#include <deque>
#include <vector>

namespace {

// Block size 32 samples: rings of 512 frames, passes of 256.
const LONG Samples = 32;
const LONG Length = 512;
const LONG Half = 256;

// A client buffer of 16-bit stereo frames with its node and header.
struct ClientBuffer {
    WaveBufferHeader header{};
    WaveBufferNode node{};
    std::vector<SHORT> samples;

    // Frame i holds (first + i, -(first + i)).
    ClientBuffer(LONG frames, SHORT first) : samples(2 * static_cast<size_t>(frames)) {
        for (LONG i = 0; i < frames; ++i) {
            samples[2 * i] = static_cast<SHORT>(first + i);
            samples[2 * i + 1] = static_cast<SHORT>(-(first + i));
        }
        header.BufferLength = static_cast<ULONG>(frames * 4);
        node.Header = &header;
        node.DataStart = reinterpret_cast<PUCHAR>(samples.data());
    }
};

class TransferTest : public CardObjectTest {
protected:
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
        const LONG pair[2] = {Samples, Samples};
        ASSERT_EQ(SetBlockSize(card_, pair), 1);
        ASSERT_EQ(card_->ClockEngine->BlockLength, Length);
        card_->HardwareStarted = 1;
        for (TChannelBank* bank : card_->Banks)
            bank->Enabled = 1;
        engine_ = card_->ClockEngine;
        engine_->State = ENGINE_RUNNING;
        engine_->StartStopMode = START_MODE_TOGETHER;
        KeInitializeMutex(&client_.ClientLock, 0);
        client_.Closing = 1; // deliveries end at once
        output_ = Open(Channel(card_, 0, CHANNEL_OUTPUT, 0));
        input_ = Open(Channel(card_, 0, CHANNEL_INPUT, 0));
    }
    void TearDown() override {
        EXPECT_EQ(WaitClientDeliveries(&client_), 1u);
        for (TChannel* channel : opened_) {
            channel->BufferQueue.Head = channel->DoneQueue.Head = nullptr;
            channel->Open = 0;
        }
        CardObjectTest::TearDown();
    }

    TChannel* Open(TChannel* channel) {
        StreamFormatRequest format{WAVE_FORMAT_PCM, 2, 48000, 2, 4, 0};
        if (channel->Direction == CHANNEL_OUTPUT)
            OpenOutputHook(channel, &format);
        else
            OpenInputHook(channel, &format);
        ChooseMeterRoutine(channel, &format);
        channel->BlockAlign = 4;
        channel->Open = 1;
        opened_.push_back(channel);
        return channel;
    }

    ClientBuffer& NewBuffer(LONG frames, SHORT first) {
        ClientBuffer& buffer = buffers_.emplace_back(frames, first);
        buffer.node.HeaderAddress = 0x00500000 + 0x20 * static_cast<ULONG>(buffers_.size());
        buffer.node.Message.Client = &client_;
        return buffer;
    }
    ClientBuffer& Queue(TChannel* channel, LONG frames, SHORT first) {
        ClientBuffer& buffer = NewBuffer(frames, first);
        SetBufferNodeFrames(channel, &buffer.node);
        QueueBuffer(channel, &channel->BufferQueue, &buffer.node);
        return buffer;
    }
    static BOOLEAN Returned(const ClientBuffer& buffer) { return buffer.node.Message.Words[4] != 0; }

    // One card service pass with the card at the offset.
    void Pass(LONG offset) {
        card_->HalfBufferOffset = offset;
        AtDispatchLevel raised;
        ASSERT_EQ(BeginCardService(card_), 1);
        ServiceChannels(card_);
        EndCardService(card_);
    }
    // Passes that follow the card round its ring, the first at the second half.
    void Passes(int count) {
        for (int i = 0; i < count; ++i)
            Pass(engine_->LastPassOffset == 0 ? Half : 0);
    }

    // The ring's frames from a frame index on, as 16-bit stereo samples.
    std::vector<SHORT> Ring(TChannel* channel, LONG frame, LONG count) {
        std::vector<SHORT> samples(2 * static_cast<size_t>(count));
        PUCHAR source = channel->RingAddress + frame * RING_WORD_BYTES;
        PUCHAR destination = reinterpret_cast<PUCHAR>(samples.data());
        InStereo16(&source, &destination, channel->RingAddress, static_cast<ULONG>(count));
        return samples;
    }
    // Writes recognisable frames (first + i, first + i) into a ring.
    void FillRing(TChannel* channel, LONG frame, LONG count, SHORT first) {
        std::vector<SHORT> samples(2 * static_cast<size_t>(count));
        for (LONG i = 0; i < count; ++i)
            samples[2 * i] = samples[2 * i + 1] = static_cast<SHORT>(first + i);
        PUCHAR source = reinterpret_cast<PUCHAR>(samples.data());
        PUCHAR destination = channel->RingAddress + frame * RING_WORD_BYTES;
        OutStereo16(&source, &destination, channel->RingAddress, static_cast<ULONG>(count));
    }
    static std::vector<SHORT> Frames(const ClientBuffer& buffer, LONG frame, LONG count) {
        return {buffer.samples.begin() + 2 * frame, buffer.samples.begin() + 2 * (frame + count)};
    }
    static std::vector<SHORT> Silence(LONG count) { return std::vector<SHORT>(2 * static_cast<size_t>(count)); }
    LONG FrameOf(PUCHAR position, TChannel* channel) const {
        return static_cast<LONG>((position - channel->RingAddress) / RING_WORD_BYTES);
    }

    // An output started on a stopped engine with its buffers primed into the
    // ring, as the kick leaves it.
    LONG Prime(TChannel* channel) {
        engine_->State = ENGINE_STARTED;
        SilenceFill(channel, Length);
        const LONG primed = PrimeOutput(channel);
        channel->Started = 1;
        CountWritten(channel, primed);
        engine_->State = ENGINE_RUNNING;
        return primed;
    }

    TCardObject* card_ = nullptr;
    TClockEngine* engine_ = nullptr;
    TChannel* output_ = nullptr;
    TChannel* input_ = nullptr;
    std::vector<TChannel*> opened_;
    UserMessageClient client_{};
    std::deque<ClientBuffer> buffers_;
};

// ---- priming and playing ---------------------------------------------------------------------

TEST_F(TransferTest, PrimingWritesFourFramesOfSilenceAndTheBufferAndTheFirstPassLeavesThemOut) {
    FillRing(output_, 0, Length, 1000);
    ClientBuffer& small = Queue(output_, 100, 1);
    ClientBuffer& large = Queue(output_, 1000, 2000);
    EXPECT_EQ(Prime(output_), Length) << "the lead-in and the buffers as far as the ring goes";
    EXPECT_EQ(Ring(output_, 0, 4), Silence(4));
    EXPECT_EQ(Ring(output_, 4, 100), Frames(small, 0, 100));
    EXPECT_EQ(Ring(output_, 104, Length - 104), Frames(large, 0, Length - 104));
    EXPECT_EQ(output_->DoneQueue.Head, &small.node);
    EXPECT_EQ(output_->BufferQueue.Head, &large.node);
    EXPECT_EQ(output_->SilenceDue, Length);
    EXPECT_EQ(output_->PlayAdjust, -4);

    Pass(Half);
    // 252 frames played: the small buffer's 100 and 152 of the large one.
    EXPECT_TRUE(Returned(small));
    EXPECT_FALSE(Returned(large));
    EXPECT_EQ(large.node.FramesDone, 152);
    EXPECT_EQ(output_->FramePosition, 252);
    EXPECT_EQ(output_->Underrun, 0);
    // The played half is written again with the large buffer's next frames.
    EXPECT_EQ(Ring(output_, 0, Half), Frames(large, Length - 104, Half));
    EXPECT_EQ(large.node.FramesToMove, 1000 - (Length - 104) - Half);
}

TEST_F(TransferTest, ABufferEndingInsideAPassCountsOnlyItsOwnFramesAndTheRestGoesToTheNextOrIsKept) {
    ClientBuffer& first = Queue(output_, 300, 1);
    ClientBuffer& second = Queue(output_, 300, 400);
    Prime(output_);
    Pass(Half); // 252 of the first
    Pass(0);    // 48 of the first, 208 of the second
    EXPECT_TRUE(Returned(first));
    EXPECT_EQ(first.node.Message.Words[4], USER_MESSAGE_BUFFER_DONE);
    EXPECT_EQ(first.node.Message.Words[7], 0u);
    EXPECT_EQ(second.node.FramesDone, 208);
    EXPECT_EQ(output_->FramePosition, 508);
    Pass(Half); // 92 of the second, 164 with no buffer
    EXPECT_TRUE(Returned(second));
    EXPECT_EQ(output_->FramePosition, 600) << "frames without a buffer are not counted";
    EXPECT_EQ(output_->PlayAdjust, 164);
    EXPECT_EQ(output_->Underrun, 1);
}

TEST_F(TransferTest, AStarvedOutputSilencesWhatWasPlayedAndChargesItToItsNextBuffer) {
    ClientBuffer& first = Queue(output_, 300, 1);
    Prime(output_); // the lead-in and the buffer fill the ring
    Passes(3);      // 768 frames played: the ring's 512, then 256 with no buffer
    const LONG starved = 3 * Half - Length;
    ASSERT_TRUE(Returned(first));
    EXPECT_EQ(output_->Underrun, 1);
    EXPECT_EQ(output_->PlayAdjust, starved);
    // Everything the card has played of the buffer is silence now.
    EXPECT_EQ(Ring(output_, 0, Length), Silence(Length));
    EXPECT_EQ(output_->SilenceDue, 0);

    // A buffer queued in the underrun is charged first, then written from the
    // frame after those charged at the pass offset.
    ClientBuffer& next = Queue(output_, 1200, 3000);
    Pass(0);
    EXPECT_EQ(next.node.FramesDone, starved + Half);
    EXPECT_EQ(output_->FramePosition, 300 + starved + Half);
    EXPECT_EQ(FrameOf(output_->WritePos, output_), 0) << "the ring is full from the pass offset";
    EXPECT_EQ(Ring(output_, 0, Half), Frames(next, starved + Half, Half));
    EXPECT_EQ(Ring(output_, Half, Half), Frames(next, starved + 2 * Half, Half));
    EXPECT_EQ(output_->Underrun, 0);
}

TEST_F(TransferTest, ABufferQueuedInAnUnderrunThatAPassPlaysOutExactlyIsReturnedInThatPass) {
    ClientBuffer& first = Queue(output_, 300, 1);
    Prime(output_);
    Passes(3); // the ring's 512 frames played, then 256 with no buffer
    ASSERT_TRUE(Returned(first));
    const LONG starved = output_->PlayAdjust;
    ASSERT_EQ(starved, 3 * Half - Length);
    // The next pass charges the starved frames and its own half: all of this buffer.
    ClientBuffer& next = Queue(output_, starved + Half, 3000);
    Pass(0);
    EXPECT_TRUE(Returned(next));
    EXPECT_EQ(next.node.FramesPending, 0);
    EXPECT_EQ(output_->FramePosition, 300 + starved + Half);
    EXPECT_EQ(output_->BufferQueue.Head, nullptr);
    EXPECT_EQ(output_->PlayAdjust, 0);
}

TEST_F(TransferTest, AnOutputLeftIdleForLongLosesNoneOfItsLaterAudio) {
    ClientBuffer& first = Queue(output_, 100, 1);
    Prime(output_);
    Passes(2000);
    ASSERT_TRUE(Returned(first));
    EXPECT_LE(output_->PlayAdjust, Length) << "the adjustment does not grow with the idle time";

    ClientBuffer& later = Queue(output_, 4 * Length, 100);
    const LONG offset = engine_->LastPassOffset == 0 ? Half : 0;
    Pass(offset);
    EXPECT_FALSE(Returned(later)) << "the later buffer is played, not charged away";
    EXPECT_EQ(later.node.FramesDone, 0) << "the card played silence before the buffer came";
    EXPECT_EQ(output_->FramePosition, 100);
    EXPECT_EQ(Ring(output_, offset, Length - offset), Frames(later, 0, Length - offset))
        << "written from its first frame at the pass offset";
    EXPECT_EQ(Ring(output_, 0, offset), Frames(later, Length - offset, offset));
    Pass(offset == 0 ? Half : 0);
    EXPECT_EQ(later.node.FramesDone, Half);
}

// An output attached and run while its engine runs has nothing of its buffers
// in the ring: the card plays silence until the pass that lays the ring out
// from the pass offset, and only what it plays from there is charged, whether
// a pass comes between the attach and the run or not.
TEST_F(TransferTest, AnOutputRunOnTheRunningEngineIsChargedOnlyWhatItsRingHeldOfItsBuffer) {
    engine_->StartStopMode = START_MODE_INDEPENDENT;
    for (const bool passBeforeRun : {false, true}) {
        SCOPED_TRACE(passBeforeRun ? "a pass between attach and run" : "attach and run at once");
        OpenOutputHook(output_, nullptr);
        FillRing(output_, 0, Length, 1000); // what an earlier stream left in the ring
        ClientBuffer& buffer = Queue(output_, 4 * Length, 1);
        Pass(0);
        ChannelNotice(output_, NOTICE_CHANNEL_ATTACHED, 0);
        if (passBeforeRun)
            Pass(Half);
        ChannelNotice(output_, NOTICE_CHANNEL_RUN, 0);
        if (!passBeforeRun)
            Pass(Half);
        // The first pass that serves it charges nothing and writes the buffer from its start.
        EXPECT_EQ(buffer.node.FramesDone, 0);
        EXPECT_EQ(output_->FramePosition, 0);
        EXPECT_EQ(Ring(output_, Half, Half), Frames(buffer, 0, Half));
        EXPECT_EQ(Ring(output_, 0, Half), Frames(buffer, Half, Half));
        Pass(0);
        EXPECT_EQ(buffer.node.FramesDone, Half) << "the frames the card played of it";
        EXPECT_EQ(output_->FramePosition, Half);
        // From the pass offset on the ring holds the buffer's next frames: nothing skipped or played twice.
        EXPECT_EQ(Ring(output_, 0, Half), Frames(buffer, Half, Half));
        EXPECT_EQ(Ring(output_, Half, Half), Frames(buffer, Length, Half));
        output_->BufferQueue.Head = output_->DoneQueue.Head = nullptr;
        output_->Started = 0;
    }
}

TEST_F(TransferTest, AStreamOwnedOutputThatTheCardCatchesUpWithPlaysItsPacketFromTheStart) {
    output_->StreamOwned = 1;
    Prime(output_);
    Pass(Half); // nothing queued: the stream's frames are not kept
    EXPECT_EQ(output_->Underrun, 1);
    ClientBuffer& packet = Queue(output_, 1000, 1);
    Pass(0);
    // 252 frames charged to a packet none of whose frames were written.
    EXPECT_EQ(packet.node.FramesPending, 1000);
    EXPECT_EQ(packet.node.FramesDone, 0);
    EXPECT_EQ(output_->FramePosition, 0);
    EXPECT_EQ(output_->BufferQueue.Head, &packet.node);
    EXPECT_EQ(Ring(output_, 0, Length), Frames(packet, 0, Length)) << "written from its first frame";
    output_->StreamOwned = 0;
}

TEST_F(TransferTest, PausedInIndependentModeTheDataPlaysOutAndSilenceFollowsIt) {
    engine_->StartStopMode = START_MODE_INDEPENDENT;
    ClientBuffer& buffer = Queue(output_, 2000, 1);
    Prime(output_);
    Pass(Half);
    ASSERT_EQ(buffer.node.FramesDone, 252);
    const LONG written = 2000 - buffer.node.FramesToMove; // 512 - 4 + 256
    output_->Paused = 1;
    const LONG toMoveBefore = buffer.node.FramesToMove;
    Pass(0);
    Pass(Half); // the card reaches the last written frame
    Pass(0);    // and plays on past it
    EXPECT_EQ(buffer.node.FramesToMove, toMoveBefore) << "nothing is written while paused";
    EXPECT_EQ(buffer.node.FramesDone, written) << "charged only up to the written frames";
    EXPECT_EQ(output_->FramePosition, written);
    EXPECT_FALSE(Returned(buffer));
    EXPECT_EQ(Ring(output_, 0, Length), Silence(Length)) << "what was played is silenced behind the data";
}

// The kick of a stopped output primes it, and the card's first block comes
// while the engine start waits for it: that block's pass already finds the
// primed frames counted, silences what the card played of them and leaves
// nothing of the buffer to be played a second time.
class KickTest : public TransferTest {
protected:
    static VOID BlockArrives(PKDPC, PVOID context, PVOID, PVOID) {
        auto* self = static_cast<KickTest*>(context);
        self->card_->HalfBufferOffset = Half;
        if (BeginCardService(self->card_)) {
            self->servedPrimed = self->output_->SilenceDue + self->output_->PrimedFrames;
            ServiceChannels(self->card_);
            EndCardService(self->card_);
        }
        InterlockedExchange(&self->card_->BlockFlag, 1);
    }

    // Queues a buffer of the frames on the stopped output (its ring holding
    // old data) and kicks it; the card's first block comes 3 ms into the
    // engine start, which waits for it.
    ClientBuffer& KickStoppedOutputWithABuffer(LONG frames) {
        engine_->State = ENGINE_RESET;
        WindowWord(0, ModelRegister(REG_STATUS)->Offset) = 0x10; // DMA ready
        FillRing(output_, 0, Length, 1000);
        ClientBuffer& buffer = Queue(output_, frames, 1);
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, BlockArrives, this);
        LARGE_INTEGER due;
        due.QuadPart = -3 * 10000;
        KeSetTimer(&timer, due, &dpc);
        KickOutputChannel(output_);
        KeCancelTimer(&timer);
        return buffer;
    }

    LONG servedPrimed = -1;
};

TEST_F(KickTest, TheFirstBlockDuringTheEngineStartFindsThePrimedFramesCounted) {
    ClientBuffer& buffer = KickStoppedOutputWithABuffer(300);
    // The buffer is shorter than the ring: its lead-in is Length - 300 frames.
    ASSERT_EQ(servedPrimed, Length) << "the block came during the start";
    EXPECT_EQ(output_->Started, 1);
    EXPECT_EQ(buffer.node.FramesDone, Half - (Length - 300));
    EXPECT_EQ(output_->FramePosition, Half - (Length - 300));
    EXPECT_EQ(output_->SilenceDue, Length - Half);
    EXPECT_EQ(Ring(output_, 0, Half), Silence(Half)) << "nothing played is left to play again";
    Pass(0);
    EXPECT_TRUE(Returned(buffer));
    EXPECT_EQ(output_->FramePosition, 300);
    EXPECT_EQ(Ring(output_, 0, Length), Silence(Length));
    output_->Paused = 1;
}

// The kick that starts the engine returns only after the first block's pass,
// so a client's next buffer can be written at the second pass at the
// earliest. A first buffer shorter than the ring is primed to end at the
// ring's end (the lead-in grows), so the card plays it and then the next
// buffer without a gap and without skipping any of its frames.
TEST_F(KickTest, AShortFirstBufferIsPrimedToLastUntilTheSecondPassSoTheNextPlaysWhole) {
    ClientBuffer& first = KickStoppedOutputWithABuffer(100);
    ASSERT_EQ(servedPrimed, Length) << "the lead-in fills the ring ahead of the buffer";
    EXPECT_EQ(Ring(output_, Half, Length - Half - 100), Silence(Length - Half - 100)) << "silenced first";
    EXPECT_EQ(Ring(output_, Length - 100, 100), Frames(first, 0, 100)) << "the buffer ends at the ring's end";
    EXPECT_EQ(first.node.FramesDone, 0) << "the first half was all lead-in";
    EXPECT_EQ(output_->FramePosition, 0);

    ClientBuffer& second = Queue(output_, 400, 300); // queued once the kick has returned
    Pass(0);
    EXPECT_TRUE(Returned(first));
    EXPECT_EQ(output_->FramePosition, 100);
    EXPECT_EQ(second.node.FramesDone, 0) << "none of the next buffer was skipped";
    EXPECT_EQ(Ring(output_, 0, Half), Frames(second, 0, Half)) << "it follows from the ring start";
    Pass(Half);
    EXPECT_EQ(second.node.FramesDone, Half);
    EXPECT_EQ(output_->FramePosition, 100 + Half);
    output_->Paused = 1;
}

// A kick while the card's transfer already runs for another channel (the
// engine started, not running): the card is not at the ring start, so the
// output is not primed from there; its first pass charges nothing and lays
// the ring out with the buffer from its first frame at the pass offset.
TEST_F(KickTest, AKickWhileTheEngineIsStartedForAnotherChannelLaysTheRingOutAtTheFirstPass) {
    engine_->StartStopMode = START_MODE_INDEPENDENT;
    engine_->State = ENGINE_STARTED;
    engine_->StartedChannels = 1; // an input waiting to be started
    ClientBuffer& buffer = Queue(output_, 4 * Length, 1);
    Pass(Half);
    KickOutputChannel(output_);
    ASSERT_EQ(output_->Started, 1);
    EXPECT_EQ(engine_->State, ENGINE_RUNNING);
    Pass(0);
    EXPECT_EQ(buffer.node.FramesDone, 0) << "the card played none of it";
    EXPECT_EQ(output_->FramePosition, 0);
    EXPECT_EQ(Ring(output_, 0, Length), Frames(buffer, 0, Length)) << "from the pass offset, from its first frame";
    Pass(Half);
    EXPECT_EQ(buffer.node.FramesDone, Half);
    output_->Paused = 1;
}

// ---- resync --------------------------------------------------------------------------------------

TEST_F(TransferTest, AResyncWritesEveryUnplayedBufferAgainSoNothingSilencedIsChargedAsPlayed) {
    ClientBuffer& first = Queue(output_, 300, 1);
    ClientBuffer& second = Queue(output_, 1000, 2000);
    Prime(output_);
    ASSERT_EQ(output_->DoneQueue.Head, &first.node);
    // The ring is laid out again, as when the channel is run on the running engine.
    output_->Resync = 1;
    Pass(Half); // 252 of the first buffer played
    ASSERT_FALSE(Returned(first));
    EXPECT_EQ(first.node.FramesDone, 252);
    // The first buffer's 48 unplayed frames come first from the pass offset, then the second's.
    EXPECT_EQ(FrameOf(output_->SilencePos, output_), Half);
    EXPECT_EQ(Ring(output_, Half, 48), Frames(first, 252, 48));
    EXPECT_EQ(Ring(output_, Half + 48, Length - 48), Frames(second, 0, Length - 48));
    EXPECT_EQ(output_->DoneQueue.Head, &first.node);
    EXPECT_EQ(output_->BufferQueue.Head, &second.node);

    Pass(0);
    EXPECT_TRUE(Returned(first));
    EXPECT_EQ(second.node.FramesDone, Half - 48);
    EXPECT_EQ(output_->FramePosition, 252 + Half);
}

TEST_F(TransferTest, AResyncLaysTheRingOutAgainAlsoWhileTheHeadBufferIsLongerThanTheFreePart) {
    ClientBuffer& buffer = Queue(output_, 3000, 1);
    Prime(output_); // the lead-in and 508 frames of the buffer, which stays at the queue's head
    ASSERT_EQ(output_->BufferQueue.Head, &buffer.node);
    // The ring moved: what it holds now is not the buffer's.
    FillRing(output_, 0, Length, 9000);
    output_->Resync = 1;
    Pass(Half); // the lead-in and 252 frames played
    EXPECT_EQ(buffer.node.FramesDone, 252);
    EXPECT_EQ(output_->Resync, 0);
    // The whole ring is written again from the pass offset with the buffer's unplayed frames.
    EXPECT_EQ(Ring(output_, Half, Half), Frames(buffer, 252, Half));
    EXPECT_EQ(Ring(output_, 0, Half), Frames(buffer, 252 + Half, Half));
    EXPECT_EQ(buffer.node.FramesToMove, 3000 - 252 - Length);
    EXPECT_EQ(output_->FramesFree, 0);
}

TEST_F(TransferTest, ResyncOnRestartPutsTheDoneBuffersBackInFrontAndRewindsThePartlyWrittenOne) {
    engine_->StartStopMode = START_MODE_INDEPENDENT;
    ClientBuffer& first = Queue(output_, 300, 1);
    ClientBuffer& second = Queue(output_, 1000, 2000);
    Prime(output_); // the first whole, 208 frames of the second
    // Paused before anything was played; the engine runs again, then runs the channel.
    output_->Paused = 1;
    ChannelNotice(output_, NOTICE_ENGINE_RUNNING, 0);
    EXPECT_EQ(Ring(output_, 0, Length), Silence(Length)) << "the ring is silenced";
    EXPECT_EQ(output_->BufferQueue.Head, &first.node);
    EXPECT_EQ(output_->DoneQueue.Head, nullptr);
    EXPECT_EQ(first.node.FramesToMove, 300);
    EXPECT_EQ(first.node.Next, &second.node);
    ChannelNotice(output_, NOTICE_CHANNEL_RUN, 0);
    ASSERT_EQ(output_->Paused, 0);
    Pass(Half);
    // The card played that silence: nothing is charged, and from the pass
    // offset come the first buffer whole, then the second from its start.
    EXPECT_EQ(first.node.FramesDone, 0);
    EXPECT_EQ(output_->FramePosition, 0);
    EXPECT_EQ(Ring(output_, Half, Half), Frames(first, 0, Half));
    EXPECT_EQ(Ring(output_, 0, 44), Frames(first, Half, 44));
    EXPECT_EQ(Ring(output_, 44, Half - 44), Frames(second, 0, Half - 44));
    Pass(0);
    EXPECT_EQ(first.node.FramesDone, Half);
    EXPECT_EQ(output_->FramePosition, Half);
}

// ---- input ---------------------------------------------------------------------------------------

class InputTransferTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        input_->Started = 1;
        input_->Paused = 0;
        engine_->LastPassOffset = 0;
    }
    // The recorded half's frames: (first + i, first + i).
    void Record(LONG frame, SHORT first) { FillRing(input_, frame, Half, first); }
    static std::vector<SHORT> Recorded(LONG count, SHORT first) {
        std::vector<SHORT> samples(2 * static_cast<size_t>(count));
        for (LONG i = 0; i < count; ++i)
            samples[2 * i] = samples[2 * i + 1] = static_cast<SHORT>(first + i);
        return samples;
    }
};

TEST_F(InputTransferTest, ABufferFilledExactlyIsReturnedFullWithTheDataMessage) {
    ClientBuffer& buffer = Queue(input_, Half, 0);
    ClientBuffer& next = Queue(input_, 1000, 0);
    Record(0, 100);
    Pass(Half);
    EXPECT_TRUE(Returned(buffer));
    EXPECT_EQ(buffer.header.BytesRecorded, buffer.header.BufferLength);
    EXPECT_EQ(buffer.node.Message.Words[4], USER_MESSAGE_DATA_READY);
    EXPECT_EQ(buffer.node.Message.Words[6], static_cast<ULONG>(Half * 4));
    EXPECT_EQ(buffer.node.Message.Words[7], 0u);
    EXPECT_EQ(Frames(buffer, 0, Half), Recorded(Half, 100));
    EXPECT_EQ(next.header.BytesRecorded, 0u);
    EXPECT_EQ(input_->FramePosition, Half);

    Record(Half, 500);
    Pass(0);
    EXPECT_EQ(next.header.BytesRecorded, static_cast<ULONG>(Half * 4));
    EXPECT_EQ(Frames(next, 0, Half), Recorded(Half, 500));
    EXPECT_EQ(input_->FramesAvailable, 0);
}

TEST_F(InputTransferTest, ABufferSmallerThanAPassIsFilledAndTheNextTakesTheRest) {
    ClientBuffer& first = Queue(input_, 100, 0);
    ClientBuffer& second = Queue(input_, 1000, 0);
    Record(0, 1);
    Pass(Half);
    EXPECT_TRUE(Returned(first));
    EXPECT_EQ(Frames(first, 0, 100), Recorded(100, 1));
    EXPECT_EQ(Frames(second, 0, Half - 100), Recorded(Half - 100, 101));
    EXPECT_EQ(input_->FramePosition, Half);
}

// A buffer takes as many whole frames as fit in its room; one that has room
// for no further whole frame is full, whatever bytes are left over.
TEST_F(InputTransferTest, ABufferTakesTheWholeFramesThatFitAndIsFullWhenNoFurtherFrameFits) {
    struct Case {
        ULONG bufferLength;
        ULONG alreadyRecorded;
        bool returned;
        ULONG bytesRecorded;
        ULONG nextBytes;
    };
    const Case cases[] = {
        {255 * 4, 0, true, 255 * 4, 4},          // one frame short of the pass: the next takes it
        {256 * 4, 0, true, 256 * 4, 0},          // exactly the pass
        {256 * 4 + 2, 0, true, 256 * 4 + 2, 0},  // two bytes left over: no room for a frame
        {257 * 4 - 1, 0, true, 257 * 4 - 1, 0},  // three bytes left over
        {257 * 4, 0, false, 256 * 4, 0},         // room for one more frame
        {266 * 4, 10 * 4, true, 266 * 4, 0},     // partly recorded before, room for the pass
        {267 * 4, 10 * 4, false, 266 * 4, 0},    // partly recorded, one frame to spare
        {1029, 2, true, 1029, 0},                // room of 1027 bytes: 256 frames
        {1030, 2, false, 2 + 256 * 4, 0},        // room of 1028 bytes: 257 frames
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.bufferLength << ", recorded " << c.alreadyRecorded);
        ClientBuffer& buffer = NewBuffer(300, 0);
        buffer.header.BufferLength = c.bufferLength;
        SetBufferNodeFrames(input_, &buffer.node);
        buffer.header.BytesRecorded = c.alreadyRecorded;
        buffer.node.Cursor += c.alreadyRecorded;
        QueueBuffer(input_, &input_->BufferQueue, &buffer.node);
        ClientBuffer& next = Queue(input_, 1000, 0);
        const LONG position = input_->FramePosition;
        Record(engine_->LastPassOffset, 7);
        Passes(1);
        EXPECT_EQ(Returned(buffer), c.returned);
        EXPECT_EQ(buffer.header.BytesRecorded, c.bytesRecorded);
        EXPECT_EQ(next.header.BytesRecorded, c.nextBytes);
        EXPECT_EQ(input_->FramePosition, position + Half);
        input_->BufferQueue.Head = nullptr;
        input_->FramesAvailable = 0;
    }
}

TEST_F(InputTransferTest, AfterAnOverrunRecordingResumesAtTheHalfJustCompleted) {
    Record(0, 1);
    Pass(Half);
    Record(Half, 1001);
    Pass(0);
    Record(0, 2001);
    Pass(Half);
    EXPECT_LE(input_->FramesAvailable, Length) << "never more than one ring";
    // The card is writing the second half now: only the first is whole.
    ClientBuffer& buffer = Queue(input_, 2 * Length, 0);
    Record(Half, 3001);
    Pass(0);
    EXPECT_EQ(Frames(buffer, 0, Half), Recorded(Half, 3001)) << "the recording starts with the half just completed";
    EXPECT_EQ(buffer.header.BytesRecorded, static_cast<ULONG>(Half * 4));
    for (int i = 0; i < 10; ++i)
        Pass(engine_->LastPassOffset == 0 ? Half : 0);
    EXPECT_LE(input_->FramesAvailable, Length);
}

// A buffer fills up with frames to spare and the client's next buffer comes
// before the next pass: the frames left over are still whole at the end of
// the half the card has just begun, and the next buffer gets them first. A
// buffer that comes a pass later finds them written over: it gets the half
// just completed.
TEST_F(InputTransferTest, FramesLeftOverWhenTheOnlyBufferFilledGoToABufferThatComesBeforeTheNextPass) {
    ClientBuffer& first = Queue(input_, 200, 0);
    Record(0, 1);
    Pass(Half);
    ASSERT_TRUE(Returned(first));
    ClientBuffer& next = Queue(input_, 56 + Half - 40, 0);
    Record(Half, 1 + Half);
    Pass(0);
    ASSERT_TRUE(Returned(next));
    EXPECT_EQ(Frames(next, 0, 56 + Half - 40), Recorded(56 + Half - 40, 201)) << "no frame lost, none twice";
    EXPECT_EQ(input_->FramePosition, 200 + 56 + Half - 40);

    Record(0, 1 + 2 * Half);
    Pass(Half); // no buffer in this pass
    ClientBuffer& late = Queue(input_, 1000, 0);
    Record(Half, 1 + 3 * Half);
    Pass(0);
    EXPECT_EQ(late.header.BytesRecorded, static_cast<ULONG>(Half * 4));
    EXPECT_EQ(Frames(late, 0, Half), Recorded(Half, 1 + 3 * Half));
}

// The start waits for the first block, so the first block's pass goes by
// before the input runs on the started engine (independent start, the input
// still paused). Recording then begins with the half the card completes next,
// and each pass copies the half just completed, not the one the card writes.
TEST_F(InputTransferTest, AnInputRunOnAStartedEngineRecordsTheHalfJustCompletedFromItsFirstPass) {
    engine_->StartStopMode = START_MODE_INDEPENDENT;
    engine_->State = ENGINE_STARTED;
    input_->Paused = 1;
    ClientBuffer& buffer = Queue(input_, 2 * Length, 0);
    Record(0, 1);
    Pass(Half); // the first block: the card is in its second half now
    EXPECT_EQ(buffer.header.BytesRecorded, 0u) << "a paused input records nothing";
    UnderCardLock(card_, [this] { ChannelNotice(input_, NOTICE_CHANNEL_RUN, 0); });
    Record(Half, 1001);
    Pass(0);
    EXPECT_EQ(buffer.header.BytesRecorded, static_cast<ULONG>(Half * 4));
    EXPECT_EQ(Frames(buffer, 0, Half), Recorded(Half, 1001));
    Record(0, 2001);
    Pass(Half);
    EXPECT_EQ(Frames(buffer, Half, Half), Recorded(Half, 2001));
}

// ---- software metering (channels with Flag 0; none in this card's model table) -------------------

TEST_F(TransferTest, ASoftwareMeteredOutputMetersThePlayedFramesOfItsBuffer) {
    output_->Flag = 0;
    output_->MeterClientCount = 1;
    output_->MeterClients[0].InUse = 1;
    ClientBuffer& buffer = Queue(output_, 1000, 0);
    buffer.samples[2 * 100] = 3000;     // played in the first pass
    buffer.samples[2 * 100 + 1] = 2000;
    buffer.samples[2 * 400] = 9000;     // not yet played
    Prime(output_);
    Pass(Half);
    EXPECT_EQ(output_->MeterClients[0].Peak[0], 3000);
    EXPECT_EQ(output_->MeterClients[0].Peak[1], 2000);
}

TEST_F(TransferTest, AMeteredInputNobodyRecordsFromIsMeteredFromTheHalfJustRecorded) {
    input_->Flag = 0;
    input_->MeterClientCount = 1;
    input_->MeterClients[0].InUse = 1;
    FillRing(input_, 0, Half, 100);    // recorded before the pass at the second half: up to 355
    FillRing(input_, Half, Half, 5000); // the half the card is in
    Pass(Half);
    EXPECT_EQ(input_->MeterClients[0].Peak[0], 100 + Half - 1);
    EXPECT_EQ(input_->MeterClients[0].Peak[1], 100 + Half - 1);
    EXPECT_EQ(input_->ReadPos, input_->RingAddress) << "the ring state stays";
    EXPECT_EQ(input_->FramesAvailable, 0);
}

// ---- which channels a pass serves -----------------------------------------------------------

TEST_F(TransferTest, APassServesOpenReadyChannelsOfEnabledBanksAndLeavesAsioChannelsAlone) {
    TChannel* asio = Open(Channel(card_, 1, CHANNEL_OUTPUT, 0));
    asio->AsioOwned = 1;
    TChannel* disabled = Open(Channel(card_, 2, CHANNEL_OUTPUT, 0));
    card_->Banks[2]->Enabled = 0;
    TChannel* closed = Channel(card_, 3, CHANNEL_OUTPUT, 0);
    TChannel* notStarted = Open(Channel(card_, 3, CHANNEL_INPUT, 0));
    Passes(2);
    EXPECT_EQ(output_->PassCount, 2);
    EXPECT_EQ(input_->PassCount, 0) << "an input is served only while started";
    input_->Started = 1;
    input_->Paused = 0;
    Passes(1);
    EXPECT_EQ(input_->PassCount, 1);
    EXPECT_EQ(asio->PassCount, 0);
    EXPECT_EQ(disabled->PassCount, 0);
    EXPECT_EQ(closed->PassCount, 0);
    EXPECT_EQ(notStarted->PassCount, 0);
}

TEST_F(TransferTest, NoPassRunsOnACardThatIsNotStarted) {
    card_->HardwareStarted = 0;
    EXPECT_EQ(BeginCardService(card_), 0);
    card_->HalfBufferOffset = Half;
    RequestCardService(card_);
    EXPECT_EQ(engine_->LastPassOffset, 0);
    EXPECT_EQ(output_->PassCount, 0);
}

} // namespace
