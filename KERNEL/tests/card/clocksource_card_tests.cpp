// Clock sources on the simulated card: measured rates and their snap band, rate
// validity, the holds of channels on a source and what a release gives back,
// the synced sources that run only at the rate they measure, and the rate checks.
#include "clock_test.h"

namespace {

using ClockSourceOnTheCardTest = ClockOnTheCardTest;

// Each row puts its measured value straight into the rate counter, so the result depends on no
// simulated input signal. Both edges of the band belong to it: 48960 and 47040 are exactly 960 Hz
// away and read 48000, while 49000 and 47000 are 1000 Hz away and read as measured.
TEST_F(ClockSourceOnTheCardTest, MeasuredRatesWithinTwoPercentReadAsTheNominalRate) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    // The band is taken around NominalRate, so the test fixes it here and does not rely on the
    // rate left by the bring-up.
    aes->NominalRate = 48000;
    struct Row {
        LONG measured;
        LONG reads;
    };
    // The band is 2 x 48000 / 100 = 960 Hz on either side.
    const Row rows[] = {{48900, 48000}, {48960, 48000}, {49000, 49000}, {47040, 48000}, {47000, 47000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.measured);
        Card()->RateCounters[CLOCK_SOURCE_AES].Value = row.measured;
        EXPECT_EQ(GetClockSourceRate(aes), row.reads);
    }
    // A counter of 0 is not pulled to the nominal rate. The read returns 0 and the source is
    // marked Invalid as well.
    Card()->RateCounters[CLOCK_SOURCE_AES].Value = 0;
    EXPECT_EQ(GetClockSourceRate(aes), 0) << "no input: invalid";
    EXPECT_EQ(aes->Invalid, 1);
}

// Each limit is probed at its own value and one step beyond, which shows that the limits
// themselves are accepted. From mode 1 to 3 the internal clock's upper limit halves, 272000 to
// 136000 to 68000, while the AES source keeps its lower limit of 16000 in all three modes.
TEST_F(ClockSourceOnTheCardTest, TheClockModeSetsTheRangesTheSourcesAccept) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    struct Row {
        UCHAR mode;
        LONG low, high, aesLow;
    };
    const Row rows[] = {{1, 7000, 272000, 16000}, {2, 3500, 136000, 16000}, {3, 1800, 68000, 16000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        ChangeSettings([&](CardSettings& slot) { slot.ClockMode = row.mode; });
        TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
        EXPECT_TRUE(RateValid(internal, row.low));
        EXPECT_FALSE(RateValid(internal, row.low - 1));
        EXPECT_TRUE(RateValid(internal, row.high));
        EXPECT_FALSE(RateValid(internal, row.high + 1));
        EXPECT_FALSE(RateValid(Source(0, CLOCK_SOURCE_AES), row.aesLow - 1));
        EXPECT_TRUE(RateValid(Source(0, CLOCK_SOURCE_AES), row.aesLow));
    }
}

// Three acquires leave two holds: 44100 is taken, 48000 is refused, and 0 joins the running
// source. The rate argument goes both ways, carrying the wish in and the rate in force out.
TEST_F(ClockSourceOnTheCardTest, ASecondHoldAtAnotherRateGetsTheHeldRateBack) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
    LONG first = 44100;
    ASSERT_EQ(AcquireSourceRate(internal, &first), 1);
    LONG second = 48000;
    // The refused call adds no hold, which the later count of 2 confirms, and it overwrites 48000
    // with 44100 so that the caller learns which rate it could share.
    EXPECT_EQ(AcquireSourceRate(internal, &second), CLOCK_RESULT_RATE_HELD);
    EXPECT_EQ(second, 44100);
    LONG asItIs = 0;
    EXPECT_EQ(AcquireSourceRate(internal, &asItIs), 1) << "rate 0 takes the source as it is";
    EXPECT_EQ(internal->ClientCount, 2);
    // There are three releases for two holds, so the last one finds the count at 0 and must not
    // take it to -1.
    ReleaseSourceRate(internal);
    ReleaseSourceRate(internal);
    ReleaseSourceRate(internal);
    EXPECT_EQ(internal->ClientCount, 0) << "a release without a hold changes nothing";
}

TEST_F(ClockSourceOnTheCardTest, ASetThatTheSourceRefusesGivesTheRateItRunsAt) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
    LONG rate = 200000; // above clock mode 2's range
    // Nobody holds the source here, yet the refusal has the same result code as a conflict with
    // another holder. A caller therefore can't tell the two apart by the code alone.
    EXPECT_EQ(AcquireSourceRate(internal, &rate), CLOCK_RESULT_RATE_HELD);
    EXPECT_EQ(rate, 44100);
    // A failed acquire must leave no trace: no hold is counted and the source still runs at 44100,
    // the value that was written back.
    EXPECT_EQ(internal->ClientCount, 0);
    EXPECT_EQ(internal->CurrentRate, 44100);
}

// The same steps run with KeepLastRate off and on. Off, the release takes the source from 96000
// back to 44100; on, it stays at 96000 with no holder. Register 0x88 is compared besides the
// fields, so a change that reached the object but not the card would fail.
TEST_F(ClockSourceOnTheCardTest, TheLastReleaseReturnsTheSourceToItsDefaultRateUnlessItKeepsItsRate) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
    for (ULONG keep : {0u, 1u}) {
        SCOPED_TRACE(keep);
        ChangeSettings([&](CardSettings& slot) { slot.ClockSources[0].KeepLastRate = keep; });
        LONG rate = 96000;
        ASSERT_EQ(AcquireSourceRate(internal, &rate), 1);
        EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(96000));
        ReleaseSourceRate(internal);
        const LONG expected = keep ? 96000 : 44100;
        EXPECT_EQ(internal->NominalRate, expected);
        EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(expected));
        EXPECT_EQ(internal->PitchFactor, PITCH_UNITY);
        // With the kept rate the source still stands at 96000, so getting 44100 here proves that
        // the release gave the hold back; a remaining hold would have refused the change. It also
        // puts the source back at 44100 at the end of each turn.
        LONG back = 44100;
        ASSERT_EQ(AcquireSourceRate(internal, &back), 1);
        ReleaseSourceRate(internal);
    }
}

TEST_F(ClockSourceOnTheCardTest, ASyncedSourceRunsOnlyAtTheRateItMeasures) {
    machine::CardSettings settings;
    settings.aesInputHz = 48000;
    ASSERT_NO_FATAL_FAILURE(BringUp(settings));
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    // The acquires below are judged by the measured rate, so the counter has to show the 48000 Hz
    // input first.
    ASSERT_EQ(Measure(CLOCK_SOURCE_AES), 48000);
    LONG rate = 44100;
    // A synced source can't be set to a wished rate: 44100 is refused and replaced by the measured
    // 48000, and a second try with that value succeeds.
    EXPECT_EQ(AcquireSourceRate(aes, &rate), CLOCK_RESULT_SYNC_CHANGED);
    EXPECT_EQ(rate, 48000);
    rate = 48000;
    EXPECT_EQ(AcquireSourceRate(aes, &rate), 1);
    EXPECT_EQ(aes->NominalRate, 48000);
    ReleaseSourceRate(aes);

    Sim().knobs().set_aes_input_rate(0);
    // The input is measured again after it is cut, so that the counter shows the loss before the
    // next acquire looks at it.
    Measure(CLOCK_SOURCE_AES);
    rate = 48000;
    EXPECT_EQ(AcquireSourceRate(aes, &rate), CLOCK_RESULT_SYNC_INVALID);
    EXPECT_EQ(rate, 0) << "no lock";
    // The refusal has already written 0, which is set again to make the request plain. Rate 0 asks
    // for no particular rate, so it succeeds even without a lock.
    rate = 0;
    EXPECT_EQ(AcquireSourceRate(aes, &rate), 1) << "rate 0 takes the source as it is";
    ReleaseSourceRate(aes);
}

// CheckRateChange compares the caller's last known rate with the present one, returns 1 if they
// agree, and otherwise updates the caller's value. The code tells a source that is set from one
// that follows an input: 48000 against 44100 gives SET_RATE_CHANGED on the internal clock, 44100
// against 48000 gives SYNC_CHANGED on AES.
TEST_F(ClockSourceOnTheCardTest, TheRateCheckNamesWhatChanged) {
    machine::CardSettings settings;
    settings.aesInputHz = 48000;
    ASSERT_NO_FATAL_FAILURE(BringUp(settings));
    TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
    Measure(CLOCK_SOURCE_INTERNAL);
    LONG last = 44100;
    EXPECT_EQ(CheckRateChange(internal, &last), 1);
    last = 48000;
    EXPECT_EQ(CheckRateChange(internal, &last), CLOCK_RESULT_SET_RATE_CHANGED);
    EXPECT_EQ(last, 44100);
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    Measure(CLOCK_SOURCE_AES);
    last = 44100;
    EXPECT_EQ(CheckRateChange(aes, &last), CLOCK_RESULT_SYNC_CHANGED);
    EXPECT_EQ(last, 48000);
    Sim().knobs().set_aes_input_rate(0);
    Measure(CLOCK_SOURCE_AES);
    // The value going in is the 48000 left by the previous check; losing the input turns it into
    // 0.
    EXPECT_EQ(CheckRateChange(aes, &last), CLOCK_RESULT_SYNC_INVALID);
    EXPECT_EQ(last, 0);
}

TEST_F(ClockSourceOnTheCardTest, TheSyncBusHandsItsRateToTheSourceItRunsFromOnACardThatDrivesIt) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ChangeSettings([](CardSettings& slot) {
        slot.SyncBusMaster = 1;
        slot.SyncBusClock = CLOCK_SOURCE_INTERNAL;
    });
    TClockSource* syncBus = Source(0, CLOCK_SOURCE_SYNC_BUS);
    // The rate is set on the sync-bus source but must arrive at the internal clock, which
    // SyncBusClock names, and in that clock's rate register.
    EXPECT_EQ(SetClockSourceRate(syncBus, 48000), 1);
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->NominalRate, 48000);
    EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(48000));
    // A sync-bus clock naming no source is never applied.
    ChangeSettings([](CardSettings& slot) { slot.SyncBusClock = 9; });
    // The card keeps the last usable choice, so the 96000 set next still reaches the internal
    // clock.
    EXPECT_EQ(Card()->SyncBusClock, CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(SetClockSourceRate(syncBus, 96000), 1);
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->NominalRate, 96000);
}

TEST_F(ClockSourceOnTheCardTest, MeasuringASetSourceWaitsUntilItsCounterShowsTheNewRate) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
    ASSERT_EQ(SetClockSourceRate(internal, 48000), 1);
    Measure(CLOCK_SOURCE_INTERNAL);
    // A counter that still showed the earlier 44100 could not pass as the new rate, because it is
    // 3900 Hz away from 48000 and the band reaches 960 Hz.
    EXPECT_EQ(MeasureClockSourceRate(internal), 48000);
}

} // namespace
