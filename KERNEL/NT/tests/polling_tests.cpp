// Tests of the card's interrupt routine and DPC and of the driver-wide
// polling timer, on started stand-in cards and the machine's virtual clock.
#include "card_test.h"

#include "cardpoll.h"
#include "dmaengine.h"

namespace {

// Drives the interrupt routine, the card DPC and the polling timer both directly and through the
// clock, then reads back the counters they leave in the card object, the driver record and the
// global poll counts. Plugging and inserting a card starts the polling; after that, waits move
// time on so that passes run. Where a test needs a state that is hard to time, it sets a busy flag
// or hold count by hand and puts it back afterwards. The counts are compared as differences from a
// value read just before the step.
constexpr ULONG kOneMillisecond = 10'000;
constexpr ULONG kDefaultResolution = 156'250;

class PollingTest : public CardLifeTest {
protected:
    void SetUp() override {
        CardLifeTest::SetUp();
        // The counts are global and outlive a test. They are cleared here so that card 0's tick
        // count starts level with that of its new card object, which one test compares exactly.
        for (TCardPollCounts& counts : CardPollCounts)
            counts = TCardPollCounts{};
    }

    static void Wait(ULONG milliseconds) {
        LARGE_INTEGER interval;
        // A negative interval is relative and counts units of 100 ns: Wait(100) gives -1,000,000.
        // The cast must come before the minus sign, since negating the unsigned value would wrap
        // to a positive number, which means an absolute time.
        interval.QuadPart = -static_cast<LONGLONG>(milliseconds) * kOneMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }

    TCardObject* CardAt(size_t index) { return RecordOf(index)->CardObject; }
    static LONG Ticks(ULONG card) { return CardPollCounts[card].Ticks; }

    // The card DPC run as the interrupt routine queues it, with the status word it read.
    static void CardDpcAtDispatch(CardRecord* record, ULONG status) {
        KIRQL old;
        // A directly called DPC would otherwise run at the caller's IRQL, while the kernel runs
        // DPCs at DISPATCH_LEVEL.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        // The status word travels in a pointer-sized DPC argument, so it is widened to ULONG_PTR
        // before it is turned into a pointer.
        CardDpc(&record->CardDevice->Dpc, record->CardDevice, reinterpret_cast<PVOID>(ULONG_PTR{status}),
                record);
        KeLowerIrql(old);
    }

    // The card's interrupt routine run as the interrupt line runs it, at the device's IRQL.
    static BOOLEAN IsrAtDeviceIrql(CardRecord* record) {
        KIRQL old;
        KeRaiseIrql(kDeviceIrql, &old);
        const BOOLEAN claimed = CardIsr(record->InterruptObject, record);
        KeLowerIrql(old);
        return claimed;
    }
};

TEST_F(PollingTest, ThePollingTimerRunsEveryMillisecondWhileACardIsStarted) {
    Plug();
    EXPECT_EQ(ntemu::TimerResolution(), kDefaultResolution);
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    EXPECT_EQ(ntemu::TimerResolution(), kOneMillisecond);
    EXPECT_EQ(TheDriverRecord->PollUsers, 1);
    const LONG before = Ticks(0);
    Wait(100);
    // A 250 microsecond due time under a 1 ms resolution: one pass per millisecond.
    const LONG passes = Ticks(0) - before;
    // One pass of slack on each side allows for where the wait begins and ends between two
    // expiries.
    EXPECT_GE(passes, 99);
    EXPECT_LE(passes, 101);
    Pull(0);
    EXPECT_EQ(ntemu::TimerResolution(), kDefaultResolution) << "the resolution goes with the last user";
    const LONG after = Ticks(0);
    Wait(50);
    EXPECT_EQ(Ticks(0), after);
}

TEST_F(PollingTest, TheMonitorLockChecksAndMetersRunOnTheirFifthTenthAndTwentiethTicks) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // 237 is no multiple of 5, 10 or 20, so the divisions below must round down: 237 ticks make 47
    // monitor steps, 23 lock checks and 11 meter reads. The checks use the card's own tick count,
    // so one tick more or less does no harm.
    Wait(237);
    TCardObject* card = CardAt(0);
    const LONG ticks = card->PollTicks;
    ASSERT_GT(ticks, 200);
    EXPECT_EQ(CardPollCounts[0].Ticks, ticks);
    EXPECT_EQ(CardPollCounts[0].MonitorSteps, ticks / 5);
    EXPECT_EQ(CardPollCounts[0].LockChecks, ticks / 10);
    EXPECT_EQ(CardPollCounts[0].MeterReads, ticks / 20);
}

TEST_F(PollingTest, StoppingOneOfTwoCardsLeavesTheTimerRunningForTheOther) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    EXPECT_EQ(TheDriverRecord->PollUsers, 2);
    Pull(0);
    EXPECT_EQ(TheDriverRecord->PollUsers, 1);
    EXPECT_EQ(ntemu::TimerResolution(), kOneMillisecond);
    const LONG before = Ticks(1);
    Wait(20);
    EXPECT_GE(Ticks(1) - before, 19);
    Pull(1);
    EXPECT_EQ(TheDriverRecord->PollUsers, 0);
    EXPECT_EQ(ntemu::TimerResolution(), kDefaultResolution);
}

TEST_F(PollingTest, TwoHoldsAndOneReleaseLeaveTheCardUnpolled) {
    Plug();
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    ASSERT_EQ(Insert(1), STATUS_SUCCESS);
    TCardObject* card = CardAt(0);
    // Holds nest. Two disables and one enable leave one hold standing, and the ticks resume only
    // after the second enable below.
    DisableCardPoll(card);
    DisableCardPoll(card);
    EnableCardPoll(card);
    const LONG held = Ticks(0);
    const LONG other = Ticks(1);
    Wait(20);
    EXPECT_EQ(Ticks(0), held);
    EXPECT_GE(Ticks(1) - other, 19) << "the other card is still polled";
    EnableCardPoll(card);
    Wait(20);
    EXPECT_GE(Ticks(0) - held, 19);
}

TEST_F(PollingTest, AnExpiryThatFindsAPassRunningCountsAMissAndLeavesTheReArmingToThatPass) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    // Setting the flag by hand makes the next expiry believe that a pass is running.
    InterlockedExchange(&TheDriverRecord->PollBusy, 1);
    const LONG misses = TheDriverRecord->PollMisses;
    const LONG ticks = Ticks(0);
    Wait(10);
    // One miss in 10 ms, not ten: the expiry that missed did not arm the timer, so no further
    // expiry followed.
    EXPECT_EQ(TheDriverRecord->PollMisses, misses + 1);
    EXPECT_EQ(Ticks(0), ticks);
    // The pass that "ran" ends and arms the timer again.
    InterlockedExchange(&TheDriverRecord->PollBusy, 0);
    PollTimerDpc(&TheDriverRecord->PollDpc, TheDriverRecord, nullptr, nullptr);
    Wait(10);
    // The direct call above gives one tick itself, and the 10 ms after it at least nine more.
    EXPECT_GE(Ticks(0) - ticks, 10);
}

TEST_F(PollingTest, APassWithoutUsersDoesNotArmTheTimerAgain) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    TCardObject* card = CardAt(0);
    SuspendCardPolling(card);
    EXPECT_EQ(TheDriverRecord->PollUsers, 0);
    // A pass already under way when the last user left.
    const LONG holds = card->PollHolds;
    // With the hold still in place the card would stay unticked even under a running timer, and
    // the check below would prove nothing about the arming.
    card->PollHolds = 0;
    {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        PollTimerDpc(&TheDriverRecord->PollDpc, TheDriverRecord, nullptr, nullptr);
        KeLowerIrql(old);
    }
    // Read after the direct pass, because that pass may itself tick the card.
    const LONG ticks = Ticks(0);
    Wait(20);
    EXPECT_EQ(Ticks(0), ticks);
    // The hold goes back first, so that the resume finds the state the suspend left.
    card->PollHolds = holds;
    ResumeCardPolling(card);
    Wait(5);
    EXPECT_GT(Ticks(0), ticks);
}

TEST_F(PollingTest, AnInterruptWithoutTheCardsBitsIsNotClaimedAndCountsNothing) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    CardRecord* record = RecordOf(0);
    TCardObject* card = record->CardObject;
    // The self-test has stopped the DMA: no event is latched, the half bit is clear.
    const LONG interrupts = card->InterruptCount;
    const LONG blocks = card->BlockInterrupts;
    EXPECT_FALSE(IsrAtDeviceIrql(record));
    EXPECT_EQ(card->InterruptCount, interrupts);
    EXPECT_EQ(card->BlockInterrupts, blocks);
}

TEST_F(PollingTest, AnInterruptOnTheLineOfACardThatLeftTheBusIsNotClaimed) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    CardRecord* record = RecordOf(0);
    TCardObject* card = record->CardObject;
    // Its window reads as all ones from now on.
    ntemu::UnregisterDeviceRegisters(cards_[0].hardware->base());
    const LONG interrupts = card->InterruptCount;
    // All ones would show every status bit as set, so the routine has to tell an absent card from
    // a real interrupt.
    EXPECT_FALSE(IsrAtDeviceIrql(record));
    EXPECT_EQ(card->InterruptCount, interrupts);
    Pull(0);
    EXPECT_EQ(TheDriverRecord->AddedCards, 0);
}

TEST_F(PollingTest, TheCardDpcServesTheHalfTheCardHasJustFinished) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    CardRecord* record = RecordOf(0);
    TCardObject* card = record->CardObject;
    auto runDpc = [&](ULONG status) { CardDpcAtDispatch(record, status); };
    // The two status words differ in bit 0x4000. Set, it selects offset 0; clear, it selects the
    // second half at (16 / 2) * 16 = 128.
    runDpc(0x4800);
    EXPECT_EQ(card->HalfBufferOffset, 0);
    runDpc(0x0800);
    EXPECT_EQ(card->HalfBufferOffset, (BlockSamples / 2) * 16);
    EXPECT_EQ(card->HalfBufferOffset, 128) << "half of the default 16-sample ring";
}

TEST_F(PollingTest, ACardDpcThatFindsAnotherRunningCountsAnOverlapAndDoesNoService) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    CardRecord* record = RecordOf(0);
    TCardObject* card = record->CardObject;
    const LONG passes = CardPollCounts[0].ServicePasses;
    const LONG overlaps = card->DpcOverlaps;
    // A raised DpcActive stands for a DPC running on another processor. It is lowered again
    // afterwards so that later DPCs are served.
    InterlockedIncrement(&card->DpcActive);
    CardDpcAtDispatch(record, 0x800);
    InterlockedDecrement(&card->DpcActive);
    EXPECT_EQ(card->DpcOverlaps, overlaps + 1);
    EXPECT_EQ(CardPollCounts[0].ServicePasses, passes);
}

TEST_F(PollingTest, ARunningCardIsServedOncePerBlockWithoutAnInterruptStorm) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    TCardObject* card = CardAt(0);
    const LONG passes = CardPollCounts[0].ServicePasses;
    const LONG interrupts = card->InterruptCount;
    const LONG blocks = card->BlockInterrupts;
    const LONG blockEvents = card->StatusCounts[0];
    // Taken before the start, because the block that the start waits for is counted as served too.
    const ULONGLONG start = ntemu::Now();
    ASSERT_EQ(StartDma(card), 1);
    EXPECT_EQ(card->BlockFlag, 0) << "the start's wait for the first block takes the flag";
    Wait(100);
    StopDma(card);
    // 48 kHz, 128 frames a half ring: one block every 2.67 ms.
    const ULONGLONG halfRing = 128ULL * 10'000'000 / 48'000;
    const LONG expected = static_cast<LONG>((ntemu::Now() - start) / halfRing);
    const LONG served = CardPollCounts[0].ServicePasses - passes;
    EXPECT_GE(served, expected - 1);
    EXPECT_LE(served, expected);
    // The 100 ms wait alone holds 1,000,000 / 26,666 = 37 whole blocks.
    EXPECT_GE(served, 37);
    EXPECT_EQ(card->StatusCounts[1], 0) << "no overrun: every event was read and cleared";
    // Each block: one interrupt claimed, counted as a block interrupt and as a block event
    // (the first counted bit), whose flag the wait of the next start finds set.
    EXPECT_EQ(card->InterruptCount - interrupts, served);
    EXPECT_EQ(card->BlockInterrupts - blocks, served);
    EXPECT_EQ(card->StatusCounts[0] - blockEvents, served);
    EXPECT_EQ(card->BlockFlag, 1);
}

TEST_F(PollingTest, EachServicePassLatchesTheEnginesOffsetOfTheHalfItServes) {
    Plug();
    ASSERT_EQ(Insert(0), STATUS_SUCCESS);
    CardRecord* record = RecordOf(0);
    TCardObject* card = record->CardObject;
    TClockEngine* engine = card->ClockEngine;
    auto runDpc = [&](ULONG status) { CardDpcAtDispatch(record, status); };
    runDpc(0x4800);
    EXPECT_EQ(engine->LastPassOffset, 0);
    runDpc(0x0800);
    EXPECT_EQ(engine->LastPassOffset, 128);
    EXPECT_EQ(engine->Elapsed, 128);
    EXPECT_EQ(engine->InPass, 0);
    runDpc(0x4800);
    EXPECT_EQ(engine->LastPassOffset, 0);
    // The offset went back from 128 to 0, which counts as 128 forward around a ring of 256.
    EXPECT_EQ(engine->Elapsed, 128);
    runDpc(0x4800);
    EXPECT_EQ(engine->Elapsed, 0) << "the same half again: the card moved nothing";
    Pull(0);
}

} // namespace
