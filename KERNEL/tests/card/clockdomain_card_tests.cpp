// The clock domain on the simulated card: how links resolve in each switch mode,
// which source an opening channel is bound to, the refusals of a busy domain,
// the clock settings applied at bring-up and later, and the release of holds
// and users whatever settings changed in between.
#include "clock_test.h"
#include "mixer.h"

namespace {

// Drives one simulated card's clock domain through settings changes, channel opens and clock
// users, then checks which source it runs on and what it counts. Settings go through the slot and
// move the domain, opens add holders, and routes and clock users add users. A holder or user tied
// to one source keeps the domain from going elsewhere until it is released. Some tests write
// domain fields directly to reach a state that the settings path would not give them. The tests
// lean on each other's rules, above all that a preferred source is applied only together with a
// change of switch mode.
class ClockDomainOnTheCardTest : public ClockOnTheCardTest {
protected:
    // Switch mode 0 with the card on its AES input at 44100 Hz and the internal
    // clock preferred.
    void RunOnTheAesInputInModeNever() {
        machine::CardSettings settings;
        settings.aesInputHz = 44100;
        // A fatal assertion inside a helper only returns from that helper, so the wrapper is
        // needed to stop here when the bring-up fails.
        ASSERT_NO_FATAL_FAILURE(BringUp(settings));
        // Both fields change in one step because the bring-up leaves switch mode 1, and a new
        // preferred source is taken over only when the mode changes too.
        ChangeSettings([](CardSettings& slot) {
            slot.ClockSwitchMode = 0;
            slot.PrefCsrc = CLOCK_SOURCE_AES;
        });
        // The counter run gives the AES source its measured rate, against which later opens at
        // 44100 and 48000 are judged.
        Measure(CLOCK_SOURCE_AES);
        // Written straight to the domain: a settings change within mode 0 would not touch it. The
        // card stays on the AES input while the internal clock becomes the place to move to.
        Domain()->Preferred = 0;
    }
};

// The low four bits of this register hold the select code of the running source: 1 for the
// internal clock, 4 for the AES input.
constexpr ULONG kClockSelect = 0x90;

TEST_F(ClockDomainOnTheCardTest, LinksResolveBySwitchModeAndTheSyncBusMaster) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    TClockDomain* domain = Domain();
    // No row uses 4 as its link, so a result of 4 can only come from the preferred source.
    domain->Preferred = 4;
    struct Row {
        UCHAR mode;
        LONG master;
        LONG link;
        LONG resolved;
    };
    // Mode 0 resolves even link 2 to no source, mode 1 takes the link as it is, and mode 2 does
    // too but falls back to the preferred 4 without one. Mode 5 gives 0 whatever the link. Link 3
    // on a sync bus master gives no source in each mode listed, even in 5.
    const Row rows[] = {
        {0, 0, 2, NO_CLOCK_SOURCE}, {0, 0, NO_CLOCK_SOURCE, NO_CLOCK_SOURCE},
        {1, 0, 2, 2},               {1, 0, NO_CLOCK_SOURCE, NO_CLOCK_SOURCE},
        {2, 0, 2, 2},               {2, 0, NO_CLOCK_SOURCE, 4},
        {5, 0, 2, 0},               {5, 0, NO_CLOCK_SOURCE, 0},
        {1, 0, 3, 3},               {0, 1, 3, NO_CLOCK_SOURCE},
        {1, 1, 3, NO_CLOCK_SOURCE}, {2, 1, 3, NO_CLOCK_SOURCE},
        {5, 1, 3, NO_CLOCK_SOURCE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << int{row.mode} << " master " << row.master << " link "
                                        << row.link);
        domain->ClockSwitchMode = row.mode;
        Card()->SyncBusMaster = row.master;
        EXPECT_EQ(ResolveSourceIndex(domain, row.link), row.resolved);
    }
}

TEST_F(ClockDomainOnTheCardTest, TheBringUpRunsTheCardOnThePreferredSourceAtItsDefaultRate) {
    // The start is split here instead of using BringUp, because the slot must be filled after the
    // machine starts and before InitCardHardware applies it.
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    DriverSettings.Cards[0].ClockSources[0].DefaultRate = 48000;
    DriverSettings.Cards[0].ClockSwitchMode = 2;
    DriverSettings.Cards[0].PrefCsrc = CLOCK_SOURCE_AES;
    ASSERT_EQ(InitCardHardware(Card()), 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES));
    EXPECT_EQ(Domain()->Preferred, CLOCK_SOURCE_AES);
    EXPECT_EQ(Domain()->ClockSwitchMode, 2);
    EXPECT_EQ(Observe().register_value(kClockSelect) & 0xF, 4u) << "the AES input's select code";
    // The internal clock is programmed to its 48000 although the card runs on the AES input.
    EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(48000));
    EXPECT_EQ(Source(0, CLOCK_SOURCE_INTERNAL)->NominalRate, 48000);
    EXPECT_EQ(Source(0, CLOCK_SOURCE_AES)->NominalRate, 44100) << "a synced source takes its default rate";
}

TEST_F(ClockDomainOnTheCardTest, APreferredSourceNamingNoSourceIsNotApplied) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    DriverSettings.Cards[0].PrefCsrc = 7;
    DriverSettings.Cards[0].ClockSwitchMode = 0;
    // An index that names no source does not fail the bring-up; the call still returns 1 and the
    // domain stays on the internal clock.
    ASSERT_EQ(InitCardHardware(Card()), 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_INTERNAL));
    EXPECT_EQ(Domain()->Preferred, 0);
}

TEST_F(ClockDomainOnTheCardTest, ChangingThePreferredSourceInTheSameSwitchModeTouchesNeither) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ASSERT_EQ(Domain()->ClockSwitchMode, 1);
    ChangeSettings([](CardSettings& slot) { slot.PrefCsrc = CLOCK_SOURCE_AES; });
    EXPECT_EQ(Domain()->Preferred, 0);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_INTERNAL));
    // Only the mode is changed here, yet the AES input becomes preferred: the slot kept the
    // earlier value, and the mode change applies both.
    ChangeSettings([](CardSettings& slot) { slot.ClockSwitchMode = 0; });
    EXPECT_EQ(Domain()->Preferred, CLOCK_SOURCE_AES);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES));
}

TEST_F(ClockDomainOnTheCardTest, SelectingTheCurrentSourceOnlyUpdatesThePreferredOne) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    // The bring-up writes registers itself, so the log is emptied to leave only what the two calls
    // below might write.
    Observe().clear_register_log();
    SelectClockSource(Domain(), CLOCK_SOURCE_INTERNAL, TRUE);
    SelectClockSource(Domain(), 9, TRUE);
    EXPECT_EQ(Domain()->Preferred, 0);
    EXPECT_TRUE(Observe().register_log().empty());
}

TEST_F(ClockDomainOnTheCardTest, InModeTwoAChannelNeedingAnotherSourceThanThePreferredIsRefused) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ChangeSettings([](CardSettings& slot) {
        slot.ClockSwitchMode = 2;
        slot.PrefCsrc = 0;
        slot.AllowSrcUse = 0; // the AES input needs its own clock
    });
    ASSERT_EQ(AesIn()->SourceLink, CLOCK_SOURCE_AES);
    // Link 2 resolves to source 2 in mode 2, but the preferred source is 0. The domain refuses
    // although nothing holds it, and the refused open must leave no hold behind.
    const OpenResult r = Open(AesIn(), 44100);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.status, CLOCK_RESULT_NO_SWITCH);
    EXPECT_EQ(Domain()->Holders, 0);
}

TEST_F(ClockDomainOnTheCardTest, ARouteFromAnInputTheDomainRefusesAsAClockUserIsRefusedAndChangesNothing) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    ChangeSettings([](CardSettings& slot) {
        slot.ClockSwitchMode = 2;
        slot.PrefCsrc = 0;
        slot.AllowSrcUse = 0; // the AES input needs its own clock
    });
    ASSERT_EQ(AesIn()->SourceLink, CLOCK_SOURCE_AES);
    const UCHAR routeBefore = AnalogOut()->Route;
    const UCHAR sourceBefore = AnalogOut()->RouteSource;
    // Routes set up at the bring-up already count as users, so the count is compared with this
    // value and not with 0.
    const LONG usersBefore = Domain()->Users;
    constexpr LONG kRouteAesInput = 9;
    // Routing from an input makes that input a clock user. The refusal has to come before the
    // output's route is changed, or the output would name a source whose clock it does not have.
    EXPECT_EQ(SetOutputRoute(AnalogOut(), kRouteAesInput), CLOCK_USER_REFUSED);
    EXPECT_EQ(AnalogOut()->Route, routeBefore);
    EXPECT_EQ(AnalogOut()->RouteSource, sourceBefore);
    EXPECT_EQ(Domain()->Users, usersBefore);
    EXPECT_EQ(AesIn()->ClockUsers.Count, 0);
}

TEST_F(ClockDomainOnTheCardTest, InModeNeverAChannelAskingAnotherRateMovesTheIdleDomainToThePreferredSource) {
    ASSERT_NO_FATAL_FAILURE(RunOnTheAesInputInModeNever());
    ASSERT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES));
    OpenResult r = Open(AnalogOut(), 44100);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES)) << "the same rate stays";
    // The close matters: with this holder still open, the request for 48000 would get the held
    // rate instead of a move.
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    r = Open(AnalogOut(), 48000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.rate, 48000);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_INTERNAL));
    EXPECT_EQ(Observe().register_value(kClockSelect) & 0xF, 1u);
    EXPECT_EQ(Observe().register_value(0x88), InternalRateWord(48000));
}

TEST_F(ClockDomainOnTheCardTest, ASecondChannelThatWouldNeedASwitchAtAnotherRateGetsTheHeldRate) {
    ASSERT_NO_FATAL_FAILURE(RunOnTheAesInputInModeNever());
    ASSERT_EQ(Open(AnalogOut(), 44100).status, 1);
    // 48000 would need a move to the internal clock, which the open channel at 44100 prevents. The
    // caller gets the rate in use, and the holder count stays at 1.
    const OpenResult r = Open(AesOut(), 48000);
    EXPECT_EQ(r.status, CLOCK_RESULT_RATE_HELD);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(Domain()->Holders, 1);
}

TEST_F(ClockDomainOnTheCardTest, AnIdleDomainFollowsAFixedUserAndABusyOneRefusesIt) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    LONG fixed = -1;
    ASSERT_EQ(AddDomainUser(Domain(), CLOCK_SOURCE_AES, &fixed), 1);
    // The flag tells whether the user is tied to a source. The caller keeps it and hands it back
    // to RemoveDomainUser, so that the matching count goes down.
    EXPECT_EQ(fixed, 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_AES));
    EXPECT_EQ(Domain()->Idle, 0);
    LONG other = -1;
    EXPECT_EQ(AddDomainUser(Domain(), CLOCK_SOURCE_WORD_CLOCK, &other), 0);
    // A user without a source of its own is accepted even while the domain is tied to the AES
    // input, and its flag is 0.
    EXPECT_EQ(AddDomainUser(Domain(), NO_CLOCK_SOURCE, &other), 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(RemoveDomainUser(Domain(), other), 0);
    EXPECT_EQ(RemoveDomainUser(Domain(), fixed), 1);
    EXPECT_EQ(AddDomainUser(Domain(), CLOCK_SOURCE_WORD_CLOCK, &other), 1);
    EXPECT_EQ(Domain()->CurrentSource, Source(0, CLOCK_SOURCE_WORD_CLOCK));
    // The last add rewrote this flag, so it now belongs to the word clock user and no longer to
    // the one without a source.
    RemoveDomainUser(Domain(), other);
}

TEST_F(ClockDomainOnTheCardTest, ADomainWithAFixedUserIsNotIdleWhenItsLastHolderGoes) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    LONG fixed;
    ASSERT_EQ(AddClockUser(TdmIn(0)), 1); // the sync bus
    // The user came first and the holder goes first, so the close below has to look at users as
    // well as holders before it calls the domain idle.
    ASSERT_EQ(Open(AnalogOut(), 0).status, 1);
    ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
    EXPECT_EQ(Domain()->Idle, 0) << "the sync-bus user still needs its source";
    EXPECT_EQ(AddDomainUser(Domain(), CLOCK_SOURCE_AES, &fixed), 0);
    RemoveClockUser(TdmIn(0));
    EXPECT_EQ(Domain()->Idle, 1);
}

// Holds and users taken in one switch mode and given back after the settings
// changed: every count returns to 0, the domain is idle and switches again.
TEST_F(ClockDomainOnTheCardTest, HoldsAndUsersReleaseExactlyWhatTheyTookWhateverChangedInBetween) {
    ASSERT_NO_FATAL_FAILURE(BringUp());
    // The mixer's routes use their sources' clocks from the bring-up on.
    const LONG routeUsers = Domain()->Users;
    struct Row {
        UCHAR before;
        UCHAR after;
        ULONG allowSrcAfter; // the AES input's link: 255 with its converter, else 2
    };
    // The first six rows cover each change between modes 0, 1 and 2. {1, 1, 1} changes only the
    // AES input's link, and the last two change nothing between take and release.
    const Row rows[] = {
        {0, 1, 0}, {0, 2, 0}, {1, 0, 1}, {1, 2, 1}, {2, 0, 1}, {2, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << int{row.before} << " then " << int{row.after}
                                        << ", AllowSrcUse then " << row.allowSrcAfter);
        ChangeSettings([&](CardSettings& slot) {
            slot.ClockSwitchMode = row.before;
            slot.PrefCsrc = CLOCK_SOURCE_INTERNAL;
            slot.AllowSrcUse = 0;
        });
        ASSERT_EQ(AesIn()->SourceLink, CLOCK_SOURCE_AES);
        // In mode 2 only the preferred source is taken, so the fixed AES
        // holder takes part in modes 0 and 1 only.
        if (row.before != 2) {
            ASSERT_EQ(Open(AesIn(), 0).status, 1);
        }
        ASSERT_EQ(Open(AnalogOut(), 0).status, 1);
        // In mode 2 the AES input is not added, so 0 stands for no user taken, and the release
        // below depends on this result.
        const LONG users = row.before == 2 ? 0 : AddClockUser(AesIn());
        TChannel* unrouted = Channel(0, 2, CHANNEL_OUTPUT, 0); // no user of its own yet
        ASSERT_EQ(AddClockUser(unrouted), 1);
        // The change falls between take and release on purpose. In row {1, 0, 1} the AES input is
        // taken with link 2, which mode 1 resolves to source 2; at the release its link is 255 and
        // mode 0 resolves to no source. Resolving again would lower the wrong counts, so a release
        // must go by what was recorded at the take.
        ChangeSettings([&](CardSettings& slot) {
            slot.ClockSwitchMode = row.after;
            slot.AllowSrcUse = row.allowSrcAfter;
        });
        if (users == 1)
            RemoveClockUser(AesIn());
        RemoveClockUser(unrouted);
        RemoveClockUser(unrouted); // a second release changes nothing
        ASSERT_EQ(CloseChannel(AnalogOut(), FALSE), 1);
        if (row.before != 2) {
            ASSERT_EQ(CloseChannel(AesIn(), FALSE), 1);
        }
        TClockDomain* domain = Domain();
        EXPECT_EQ(domain->Holders, 0);
        EXPECT_EQ(domain->FixedHolders, 0);
        EXPECT_EQ(domain->Users, routeUsers);
        EXPECT_EQ(domain->FixedUsers, 0);
        EXPECT_EQ(domain->Idle, 1);
        EXPECT_EQ(domain->SwitchAllowed, 1);
        for (LONG i = 0; i < CARD_CLOCK_SOURCE_COUNT; ++i)
            EXPECT_EQ(Source(0, i)->ClientCount, 0) << "source " << i;
        // The domain can switch again.
        ChangeSettings([](CardSettings& slot) { slot.ClockSwitchMode = 1; });
        LONG fixed;
        ASSERT_EQ(AddDomainUser(domain, CLOCK_SOURCE_WORD_CLOCK, &fixed), 1);
        EXPECT_EQ(domain->CurrentSource, Source(0, CLOCK_SOURCE_WORD_CLOCK));
        RemoveDomainUser(domain, fixed);
        // Puts the next row back on the internal clock. A row that begins in mode 1 does not
        // change the mode, so its preferred source would not be applied.
        SelectClockSource(domain, CLOCK_SOURCE_INTERNAL, FALSE);
    }
}

} // namespace
