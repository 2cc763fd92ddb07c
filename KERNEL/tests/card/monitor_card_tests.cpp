// The polling monitor against the simulated card's clock inputs, driven pass
// by pass on the machine's virtual clock: a word clock, an AES input and a
// sync-bus master come and go, the monitor reports each change of an input's
// validity on its tenth look and only once, the card runs on its internal
// clock at the lost rate while its current source is gone and returns to it;
// and the TDM lock check that takes four equal readings.
#include "engine_card_test.h"

#include "cardctl.h"
#include "cardpoll.h"
#include "cardup.h"
#include "params.h"
#include "mixer.h"

#include <card/card_registers.h>

#include <functional>

namespace {

class MonitorOnTheCardTest : public EngineCardTest {
protected:
    void StartCards(std::vector<machine::CardSettings> cards) {
        ASSERT_NO_FATAL_FAILURE(StartMachine(std::move(cards)));
        for (size_t i = 0; i < slots_.size(); ++i) {
            ASSERT_EQ(InitCardHardware(Card(i)), 1);
            Card(i)->HardwareStarted = 1;
        }
    }

    // One pass of the polling timer a millisecond after the last one, for every card.
    void Pass() {
        Wait(1);
        for (Slot& slot : slots_)
            CardPollTick(slot.card);
    }

    // Looks the monitor took at a source: the steps that finished its measurement.
    struct Watch {
        LONG looks = 0;          // looks since the watch began
        LONG looksAtChange = -1; // the look that first saw the validity the watch waits for
        LONG reportedAt = -1;    // the look after which the change was reported
        LONG reports = 0;
    };

    // Runs passes until `done` or the limit, counting the looks at the source and
    // when its reported validity changes.
    Watch RunWatching(size_t card, LONG source, LONG expectInvalid, LONG passes,
                      const std::function<bool(const Watch&)>& done = nullptr) {
        Watch watch;
        TCardObject* c = Card(card);
        TClockSource* s = Source(card, source);
        LONG reported = s->ReportedInvalid;
        for (LONG i = 0; i < passes; ++i) {
            const LONG before = c->MonitorSource;
            Pass();
            if (before == source && c->MonitorSource != source) {
                ++watch.looks;
                if (watch.looksAtChange < 0 && (s->Invalid != 0) == (expectInvalid != 0))
                    watch.looksAtChange = watch.looks;
            }
            if (s->ReportedInvalid != reported) {
                reported = s->ReportedInvalid;
                ++watch.reports;
                watch.reportedAt = watch.looks;
            }
            if (done && done(watch))
                break;
        }
        return watch;
    }

    // Runs until the source has been looked at `looks` more times.
    Watch RunLooks(size_t card, LONG source, LONG looks, LONG expectInvalid = 0) {
        return RunWatching(card, source, expectInvalid, 100000,
                           [looks](const Watch& w) { return w.looks >= looks; });
    }

    // The card runs on the source as its current one.
    void MakeCurrent(size_t card, LONG index, LONG rate) {
        TClockDomain* domain = Card(card)->ClockDomain;
        TClockSource* source = Source(card, index);
        if (domain->CurrentSource)
            UnlinkDomain(domain->CurrentSource, domain);
        domain->CurrentSource = source;
        LinkDomain(source, domain);
        source->SetRate(source, rate);
        source->LastInvalid = source->ReportedInvalid = 0;
        ApplySourceSelection(domain, source);
    }

    // The clock status block as a client reads it (parameter 8 of card 0).
    std::vector<LONG> ClockStatus() {
        std::vector<LONG> words(1452 / 4, 0);
        words[0] = PARAM_CLOCK_STATUS;
        words[1] = 0;
        ULONG_PTR information = 0;
        DispatchExtIoctl(IOCTL_READ_PARAMETER, words.data(), 8, words.data(), 1452, &information);
        EXPECT_EQ(information, 120u);
        EXPECT_EQ(words[0], 1);
        return std::vector<LONG>(words.begin() + 2, words.begin() + 2 + 28);
    }
};

struct InputCase {
    const char* what;
    LONG source;
    std::function<void(double)> set; // the input's frequency, 0 for gone
};

TEST_F(MonitorOnTheCardTest, EveryInputsComingAndGoingIsReportedOnItsTenthLookAndOnlyOnce) {
    ASSERT_NO_FATAL_FAILURE(StartCards({machine::CardSettings{}, machine::CardSettings{}}));
    // Card 1 is the sync-bus master on its internal clock.
    TCardObject* master = Card(1);
    master->SyncBusMaster = 1;
    SetSyncBusDrive(master);
    TClockSource* masterClock = Source(1, CLOCK_SOURCE_INTERNAL);
    masterClock->SetRate(masterClock, 48000);
    const InputCase cases[] = {
        {"word clock", CLOCK_SOURCE_WORD_CLOCK, [this](double hz) { Sim(0).knobs().set_word_clock(hz); }},
        {"AES input", CLOCK_SOURCE_AES, [this](double hz) { Sim(0).knobs().set_aes_input_rate(hz); }},
        {"sync-bus master", CLOCK_SOURCE_SYNC_BUS,
         [master](double hz) {
             master->SyncBusMaster = hz != 0 ? 1 : 0;
             SetSyncBusDrive(master);
         }},
    };
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.what);
        TClockSource* source = Source(0, c.source);
        c.set(0);
        RunLooks(0, c.source, 12);
        ASSERT_NE(source->ReportedInvalid, 0) << "no signal at the start";
        // The input comes, then goes: each change is seen on the first look
        // after it and reported once, on the tenth.
        for (const LONG invalid : {0, 1}) {
            SCOPED_TRACE(invalid ? "goes" : "comes");
            c.set(invalid ? 0 : 48000);
            const Watch watch = RunLooks(0, c.source, 14, invalid);
            EXPECT_EQ(watch.looksAtChange, 1);
            EXPECT_EQ(watch.reports, 1);
            EXPECT_EQ(watch.reportedAt, watch.looksAtChange + 9);
            EXPECT_EQ(source->ReportedInvalid, invalid);
            if (!invalid) {
                EXPECT_NEAR(GetClockSourceRawRate(source), 48000, 480);
            }
        }
        // A flicker of fewer than ten looks is never reported.
        c.set(48000);
        Watch flicker = RunLooks(0, c.source, 6, 0);
        c.set(0);
        Watch after = RunLooks(0, c.source, 12, 1);
        EXPECT_EQ(flicker.reports + after.reports, 0);
    }
}

TEST_F(MonitorOnTheCardTest, TheInternalClockStandsInAtTheLostRateUntilTheCurrentSourceReturns) {
    ASSERT_NO_FATAL_FAILURE(StartCards({machine::CardSettings{}}));
    Sim().knobs().set_aes_input_rate(48000);
    MakeCurrent(0, CLOCK_SOURCE_AES, 48000);
    RunLooks(0, CLOCK_SOURCE_AES, 11);
    ASSERT_EQ(Observe().clock().source, card::ClockSource::Aes);
    ASSERT_EQ(Observe().register_value(card::reg::kClockSelect) & 0xF, card::reg::kSelectAes);

    Sim().knobs().set_aes_input_rate(0);
    Watch lost = RunLooks(0, CLOCK_SOURCE_AES, 11, 1);
    ASSERT_EQ(lost.reports, 1);
    EXPECT_EQ(Observe().register_value(card::reg::kClockSelect) & 0xF, card::reg::kSelectInternal);
    EXPECT_EQ(Observe().clock().source, card::ClockSource::Internal);
    EXPECT_EQ(Observe().register_value(card::reg::kRateWord), InternalRateWord(48000));
    EXPECT_NEAR(Observe().clock().frame_rate, 48000.0, 1.0);
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->NominalRate, 48000);
    EXPECT_EQ(Card()->ClockDomain->CurrentSource, Source(0, CLOCK_SOURCE_AES)) << "the lost source stays current";
    // What the clock status window shows: the AES input current but without a valid rate.
    std::vector<LONG> status = ClockStatus();
    EXPECT_EQ(status[0], CLOCK_SOURCE_AES);
    EXPECT_EQ(status[3 + 5 * CLOCK_SOURCE_AES], 0);
    EXPECT_EQ(status[3 + 5 * CLOCK_SOURCE_AES + 1], 0);

    Sim().knobs().set_aes_input_rate(48000);
    Watch back = RunLooks(0, CLOCK_SOURCE_AES, 11, 0);
    ASSERT_EQ(back.reports, 1);
    status = ClockStatus();
    EXPECT_EQ(status[3 + 5 * CLOCK_SOURCE_AES], 1);
    EXPECT_NEAR(status[3 + 5 * CLOCK_SOURCE_AES + 1], 48000, 480);
    EXPECT_EQ(Observe().register_value(card::reg::kClockSelect) & 0xF, card::reg::kSelectAes);
    EXPECT_EQ(Observe().clock().source, card::ClockSource::Aes);
}

TEST_F(MonitorOnTheCardTest, TdmLockLossForceMutesTheTdmInputsAndTheirOutputsOnTheFourthEqualReading) {
    ASSERT_NO_FATAL_FAILURE(StartCards({machine::CardSettings{}}));
    TCardObject* card = Card();
    // Runs passes up to the next lock check and gives the state it left.
    auto check = [&] {
        do
            Pass();
        while (card->PollTicks % POLL_LOCK_TICKS != 0);
        return card->TdmLockState;
    };
    auto unlocked = [&](bool on) {
        Sim().knobs().configure([on](card::CardConditions& c) {
            c.tdm_lock = on ? card::TdmLockOverride::ForcedUnlocked : card::TdmLockOverride::Normal;
        });
    };
    auto locked = [&](bool on) { unlocked(!on); };
    // The sync-bus master clocks the TDM bus and is locked to it.
    card->SyncBusMaster = 1;
    SetSyncBusDrive(card);
    locked(true);
    for (int i = 0; i < 5; ++i)
        check();
    ASSERT_EQ(card->TdmLockState, 1);
    // The analog output plays TDM input 0; the digital output its own playback.
    TChannel* analogOut = Channel(0, 0, CHANNEL_OUTPUT, 0);
    TChannel* digitalOut = Channel(0, 1, CHANNEL_OUTPUT, 0);
    ASSERT_EQ(SetOutputRoute(analogOut, 12), 1);
    ASSERT_EQ(SetOutputRoute(digitalOut, ROUTE_OWN_PLAYBACK), 1);
    auto forcedMutes = [&] {
        LONG inputs = 0;
        for (LONG channel = 12; channel < 20; ++channel)
            inputs += card->Strips[channel].ForcedMute;
        return inputs;
    };
    unlocked(true);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(check(), 1);
    EXPECT_EQ(forcedMutes(), 0);
    EXPECT_EQ(card->ForcedOutputMute[analogOut->MixerOutput], 0);
    EXPECT_EQ(check(), 0) << "the fourth unlocked reading";
    EXPECT_EQ(forcedMutes(), 8) << "every TDM input";
    EXPECT_EQ(card->Strips[11].ForcedMute, 0) << "no other input";
    EXPECT_EQ(card->ForcedOutputMute[analogOut->MixerOutput], 1) << "the output routed from a TDM input";
    EXPECT_EQ(card->ForcedOutputMute[digitalOut->MixerOutput], 0);
    // One unlocked reading in between starts the count again.
    locked(true);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    unlocked(true);
    EXPECT_EQ(check(), 0);
    locked(true);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 0);
    EXPECT_EQ(check(), 1) << "the fourth locked reading in a row lifts the mute";
    EXPECT_EQ(forcedMutes(), 0);
    EXPECT_EQ(card->ForcedOutputMute[analogOut->MixerOutput], 0);
}

} // namespace
