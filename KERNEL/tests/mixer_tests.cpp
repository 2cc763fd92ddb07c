// The mixer parameter model on card objects over ordinary memory: value names,
// address checks at and past every edge, strip levels, solo counting, the one
// mute of each output whatever path sets it, the TDM forced mute, routes, and
// the level conversion of the channel levels.
#include "card_fixture.h"
#include "mixer.h"

#include <string>
#include <vector>

namespace {

class MixerTest : public CardObjectTest {
protected:
    // A started card with the mixer's defaults, its program built for clock mode 3.
    TCardObject* StartedCard(LONG mode = 3) {
        TCardObject* card = Build(0);
        if (!card)
            return nullptr;
        // The card is marked started, then the settings are loaded, then applied for the clock
        // mode. Mode 1 gives a program that refuses some routes mode 3 accepts, such as 19.
        card->HardwareStarted = 1;
        LoadMixerSettings(card);
        ReapplyMixerSettings(card, mode);
        return card;
    }
    static LONG Set(TCardObject* card, LONG section, LONG channel, LONG control, LONG value, LONG sub = 0) {
        // The argument order changes here: the tests name the control before the value, while
        // SetMixerParameter takes value, sub-control and then control. All are LONGs, so the
        // compiler would not notice a swap.
        return SetMixerParameter(card, section, channel, value, sub, control);
    }
    static LONG Get(TCardObject* card, LONG section, LONG channel, LONG control, LONG sub = 0) {
        // A start value no test expects, so a read that reports success without storing anything
        // shows up as a mismatch.
        LONG value = -12345;
        EXPECT_EQ(GetMixerParameter(card, section, channel, &value, sub, control), 1);
        return value;
    }
};

TEST(MixerValueNames, NamesCarryTheSubControlOnlyForMultiValuedControls) {
    struct Case {
        LONG section, channel, control, sub;
        const char* name;
    };
    // The channel comes last in the name. A sub-control is written as #n before it, even when n is
    // 0, as in Chn_Bus_Pre#0_0, so the form depends on the control and not on the sub-control's
    // value.
    const Case cases[] = {
        {0, 3, 1, 0, "Chn_Gain_3"},           {0, 5, 2, 2, "Chn_Bus_Vol#2_5"},
        {0, 19, 2, 5, "Chn_Bus_Vol#5_19"},    {0, 0, 3, 0, "Chn_Bus_Pre#0_0"},
        {0, 12, 6, 0, "Chn_Master_Pan_12"},   {0, 1, 9, 0, "Chn_Gain_Range_1"},
        {1, 0, 0, 0, "Sum_Vol_0"},            {1, 7, 0, 0, "Sum_Vol_7"},
        {2, 5, 2, 0, "Out_Vol_Left_5"},       {2, 0, 4, 0, "Out_TdmOnBus_0"},
        {2, 1, 6, 0, "Out_Format_1"},         {0, 10, 4, 0, "Chn_Mute_10"},
    };
    for (const Case& c : cases) {
        CHAR name[MIXER_VALUE_NAME_CHARS + 1];
        // Whether a control is multi-valued comes from its row in the parameter table, so a wrong
        // SubControls there fails this test too.
        MixerValueName(c.section, c.channel, c.control, MixerParameterRow(c.section, c.control)->SubControls, c.sub,
                       name);
        EXPECT_STREQ(name, c.name);
    }
}

TEST(MixerAddresses, EveryRangeHoldsUpToItsEdgeAndFailsPastIt) {
    struct Case {
        LONG section, channel, control, sub;
        bool valid;
    };
    // The edges: section 0 has channels 0 to 19 and controls 0 to 9, section 1 channels 0 to 7 and
    // control 0, section 2 channels 0 to 5 and controls 0 to 6. Sub-controls run from 0 to 5 for
    // controls 2 and 3 of section 0; a single-valued control accepts only 0.
    const Case cases[] = {
        {0, 19, 9, 0, true},  {0, 20, 0, 0, false}, {0, -1, 0, 0, false}, {0, 0, 10, 0, false},
        {0, 0, 2, 5, true},   {0, 0, 2, 6, false},  {0, 0, 3, 5, true},   {0, 0, 3, 6, false},
        {0, 0, 1, 1, false},  {0, 0, 1, -1, false}, {1, 7, 0, 0, true},   {1, 8, 0, 0, false},
        {1, 0, 1, 0, false},  {2, 5, 6, 0, true},   {2, 6, 0, 0, false},  {2, 0, 7, 0, false},
        {2, 0, -1, 0, false}, {3, 0, 0, 0, false},  {-1, 0, 0, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ValidMixerAddress(c.section, c.channel, c.control, c.sub) != FALSE, c.valid)
            << c.section << "/" << c.channel << "/" << c.control << "/" << c.sub;
}

TEST_F(MixerTest, ValuesPastAControlsRangeAreRefusedAndChangeNothing) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    struct Case {
        LONG section, channel, control, value, status;
    };
    // Status 1 means stored, -10 refused. Some controls exist on certain channels only, and there
    // even 0 is refused: section 0 control 9 takes 0 to 3 on channel 0 but nothing on channel 1,
    // and section 2 control 5 works on output 0 but not on output 2.
    const Case cases[] = {
        {0, 4, 1, 0xFFFF, 1},  {0, 4, 1, 0x10000, -10}, {0, 4, 1, -1, -10},     {0, 4, 4, 1, 1},
        {0, 4, 4, 2, -10},     {0, 0, 9, 3, 1},         {0, 0, 9, 4, -10},      {0, 1, 9, 0, -10},
        {1, 3, 0, 0xFFFF, 1},  {1, 3, 0, 0x10000, -10}, {2, 0, 5, 2, 1},        {2, 0, 5, 3, -10},
        {2, 2, 5, 0, -10},     {2, 1, 6, 1, 1},         {2, 0, 6, 0, -10},      {2, 3, 0, 21, 1},
        {2, 3, 0, 22, -10},    {2, 3, 0, 0x100, -10},   {2, 2, 3, 0x10000, -10}, {0, 2, 0, 1, 1},
        {0, 2, 0, 2, -10},
    };
    for (const Case& c : cases) {
        // Read anew for each case, because earlier cases change the same parameter: 0x10000 on
        // channel 4's control 1 must leave the 0xFFFF stored just before it.
        const LONG before = Get(card, c.section, c.channel, c.control);
        EXPECT_EQ(Set(card, c.section, c.channel, c.control, c.value), c.status)
            << c.section << "/" << c.channel << "/" << c.control << " := " << c.value;
        const LONG expected = c.status == 1 ? c.value : before;
        EXPECT_EQ(Get(card, c.section, c.channel, c.control), expected);
    }
}

TEST_F(MixerTest, PanFactorsReachUnityAtTheCentreAndFallToOneSideAtTheEnds) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    const TMixerStrip& strip = card->Strips[6];
    // 0x8000 is the centre. The right factor is pan / 0x8000 and the left one (0x10000 - pan) /
    // 0x8000, both limited to 1. The divisor is a power of two, so the doubles are exact and can
    // be compared with EXPECT_EQ.
    Set(card, 0, 6, CHN_MASTER_PAN, 0x8000);
    EXPECT_EQ(strip.PanLeft, 1.0);
    EXPECT_EQ(strip.PanRight, 1.0);
    Set(card, 0, 6, CHN_MASTER_PAN, 0);
    EXPECT_EQ(strip.PanLeft, 1.0);
    EXPECT_EQ(strip.PanRight, 0.0);
    Set(card, 0, 6, CHN_MASTER_PAN, 0xFFFF);
    // (65536 - 65535) / 32768: the 16-bit value stops one step short of silence on the left, while
    // 0 silences the right side completely.
    EXPECT_EQ(strip.PanLeft, 1.0 / 32768);
    EXPECT_EQ(strip.PanRight, 1.0);
    // The defaults: even channels hard left, odd ones hard right.
    EXPECT_EQ(Get(card, 0, 8, CHN_MASTER_PAN), 0);
    EXPECT_EQ(Get(card, 0, 9, CHN_MASTER_PAN), 0xFFFF);
}

TEST_F(MixerTest, StripFactorsFollowGainFaderSendsAndMute) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    const TMixerStrip& strip = card->Strips[4];
    // Centred first, so that both pan factors are 1 and the numbers below come from gain, fader
    // and sends alone. Channel 4 would otherwise start hard left.
    Set(card, 0, 4, CHN_MASTER_PAN, 0x8000);
    Set(card, 0, 4, CHN_GAIN, 0x4000);
    Set(card, 0, 4, CHN_MASTER_VOL, 0x6000);
    // 0x8000 is unity for both sends, so Factor[2] and Factor[3] differ only in where sends 0 and
    // 1 are taken. Factor[0] and Factor[1] are the strip's own left and right.
    Set(card, 0, 4, CHN_BUS_VOL, 0x8000, 0);
    Set(card, 0, 4, CHN_BUS_VOL, 0x8000, 1);
    Set(card, 0, 4, CHN_BUS_PRE, 1, 1);
    EXPECT_EQ(strip.Factor[0], 375); // 0.5 x 0.75 x 1000
    EXPECT_EQ(strip.Factor[1], 375);
    EXPECT_EQ(strip.Factor[2], 375); // after the fader
    EXPECT_EQ(strip.Factor[3], 500); // before it
    // The mute acts with the fader: it silences the strip and the send taken after the fader,
    // while the send taken before it keeps 0.5 x 1000 = 500.
    Set(card, 0, 4, CHN_MUTE, 1);
    EXPECT_EQ(strip.Factor[0], 0);
    EXPECT_EQ(strip.Factor[2], 0);
    EXPECT_EQ(strip.Factor[3], 500);
    // Sum factors are the sum volume x 1000, rounded.
    Set(card, 1, 0, SUM_VOL, 0x0001); // 0.03
    EXPECT_EQ(card->SumFactor[0], 0);
    Set(card, 1, 0, SUM_VOL, 0x0010); // 0.488 rounds down
    EXPECT_EQ(card->SumFactor[0], 0);
    Set(card, 1, 0, SUM_VOL, 0x0030); // 1.46 rounds down
    EXPECT_EQ(card->SumFactor[0], 1);
}

TEST_F(MixerTest, SoloSetTwiceCountsOnceAndClearingIsCountedOnce) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    Set(card, 0, 3, CHN_SOLO, 1);
    // SoloCount counts soloed channels and not calls, so only a change from 0 to 1 may raise it.
    Set(card, 0, 3, CHN_SOLO, 1);
    EXPECT_EQ(card->SoloCount, 1);
    Set(card, 0, 7, CHN_SOLO, 1);
    EXPECT_EQ(card->SoloCount, 2);
    Set(card, 0, 3, CHN_SOLO, 0);
    // Counted twice, this would bring the count to 0 and end the solo in the matrix while channel
    // 7 is still soloed.
    Set(card, 0, 3, CHN_SOLO, 0);
    EXPECT_EQ(card->SoloCount, 1);
    EXPECT_EQ(card->Matrix.AnySolo, 1);
    Set(card, 0, 7, CHN_SOLO, 0);
    EXPECT_EQ(card->Matrix.AnySolo, 0);
}

// ---- one mute per output ----------------------------------------------------------------------

enum class MutePath { Mixer, Channel, Forced };
struct MuteStep {
    MutePath path;
    LONG on;
};

class OutputMuteTest : public MixerTest, public ::testing::WithParamInterface<LONG> {};

// Whatever mixes mixer, channel and forced mutes, the output is silent exactly
// when its stored mute or its forced mute says so, in the matrix and, for
// output 0, at the analog output too.
TEST_P(OutputMuteTest, NoSequenceOfMutesLeavesAnOutputSilentWhileItReadsUnmuted) {
    const LONG output = GetParam();
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    // The same output reached a second way: SetChannelMute on this channel and OUT_MUTE through
    // the mixer must act on one stored mute.
    TChannel* channel = MixerOutputChannel(card, output);
    const LONG matrixOutput = MixerMatrixColumn(MIXER_SECTION_OUTPUTS, output);
    // The first two sequences set the mute on one path and clear it on the other. The next three
    // overlap it with the forced mute: in the third, clearing the stored mute leaves the output
    // silent until the forced one goes as well. The last repeats a set, which a single clear must
    // still undo.
    const std::vector<std::vector<MuteStep>> sequences = {
        {{MutePath::Mixer, 1}, {MutePath::Channel, 0}},
        {{MutePath::Channel, 1}, {MutePath::Mixer, 0}},
        {{MutePath::Mixer, 1}, {MutePath::Forced, 1}, {MutePath::Mixer, 0}, {MutePath::Forced, 0}},
        {{MutePath::Forced, 1}, {MutePath::Channel, 1}, {MutePath::Forced, 0}, {MutePath::Channel, 0}},
        {{MutePath::Forced, 1}, {MutePath::Mixer, 1}, {MutePath::Channel, 0}, {MutePath::Forced, 0}},
        {{MutePath::Channel, 1}, {MutePath::Channel, 1}, {MutePath::Mixer, 0}, {MutePath::Mixer, 1},
         {MutePath::Channel, 0}},
    };
    for (size_t s = 0; s < sequences.size(); ++s) {
        // Tracked by the test itself, because OUT_MUTE reads back only the stored mute and does
        // not show a forced one.
        bool forced = false;
        for (const MuteStep& step : sequences[s]) {
            switch (step.path) {
            case MutePath::Mixer:
                ASSERT_EQ(Set(card, 2, output, OUT_MUTE, step.on), 1);
                break;
            case MutePath::Channel:
                SetChannelMute(channel, static_cast<ULONG>(step.on));
                break;
            case MutePath::Forced:
                SetForcedOutputMute(card, output, step.on);
                forced = step.on != 0;
                break;
            }
            // The channel's own read must agree with the mixer's after every step, whichever path
            // made the change.
            ULONG pair = 0;
            GetChannelMute(channel, &pair);
            const bool reads = Get(card, 2, output, OUT_MUTE) != 0;
            EXPECT_EQ(pair != 0, reads) << "sequence " << s;
            const bool silent = card->Matrix.Outputs[matrixOutput].Mute != 0;
            EXPECT_EQ(silent, reads || forced) << "sequence " << s;
            if (output == 0) {
                EXPECT_EQ(card->AnalogOutputMute != 0, reads || forced) << "sequence " << s;
            }
        }
        // Both mutes are cleared so that the next sequence starts audible, as its forced = false
        // assumes.
        SetForcedOutputMute(card, output, 0);
        Set(card, 2, output, OUT_MUTE, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(AnalogAndTdmOutputs, OutputMuteTest, ::testing::Values(0, 3));

// ---- TDM forced mute and routes -----------------------------------------------------------------

TEST_F(MixerTest, TdmInputsComeBackFromTheForcedMuteWithTheirOwnStoredMute) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    // Channel 14 enters the forced mute with its own mute set and channel 13 without; both are
    // reversed while it lasts, so restoring the state from before would fail on both.
    Set(card, 0, 14, CHN_MUTE, 1);
    SetTdmInputsMute(card, 1);
    for (LONG ch = 12; ch < 20; ++ch) {
        EXPECT_EQ(card->Strips[ch].Mute, 1);
        EXPECT_EQ(card->Matrix.Inputs[MixerMatrixColumn(0, ch)].Mute, 1);
    }
    // Set while forced, only kept.
    EXPECT_EQ(Set(card, 0, 13, CHN_MUTE, 1), 1);
    EXPECT_EQ(Set(card, 0, 14, CHN_MUTE, 0), 1);
    // The set was accepted, yet the mute in effect stays 1 until the forced mute ends.
    EXPECT_EQ(card->Strips[14].Mute, 1);
    SetTdmInputsMute(card, 0);
    for (LONG ch = 12; ch < 20; ++ch) {
        // Channel 13 was muted during the forced mute and channel 14 unmuted, so only 13 stays
        // silent afterwards.
        const LONG expected = ch == 13 ? 1 : 0;
        EXPECT_EQ(card->Strips[ch].Mute, expected) << ch;
        EXPECT_EQ(card->Strips[ch].ForcedMute, 0) << ch;
        EXPECT_EQ(card->Matrix.Inputs[MixerMatrixColumn(0, ch)].Mute, expected) << ch;
    }
    // Inputs of other banks are never touched.
    EXPECT_EQ(card->Strips[0].ForcedMute, 0);
}

TEST_F(MixerTest, AnOutputRoutedFromATdmInputFallsSilentWithTheLockAndComesBackWithItsOwnMute) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    const LONG matrixOutput = MixerMatrixColumn(2, 3);
    // With the stored mute cleared, any silence seen below comes from the route or the forced
    // mute.
    Set(card, 2, 3, OUT_MUTE, 0);
    card->TdmLockState = 0;
    ASSERT_EQ(Set(card, 2, 3, OUT_ROUTE, 13), 1);
    // Source 13 is one of the TDM inputs, 12 to 19, and there is no lock: the matrix output is
    // silent while the stored mute still reads 0. Route 5 below lies outside that range and lifts
    // the silence.
    EXPECT_EQ(card->Matrix.Outputs[matrixOutput].Mute, 1);
    EXPECT_EQ(Get(card, 2, 3, OUT_MUTE), 0);
    ASSERT_EQ(Set(card, 2, 3, OUT_ROUTE, 5), 1);
    EXPECT_EQ(card->Matrix.Outputs[matrixOutput].Mute, 0);
    // With the lock: the route's output follows the TDM inputs' forced mute.
    card->TdmLockState = 1;
    // Assigning TdmLockState runs no code by itself; the route set here is what takes the new
    // state into account.
    ASSERT_EQ(Set(card, 2, 3, OUT_ROUTE, 12), 1);
    EXPECT_EQ(card->Matrix.Outputs[matrixOutput].Mute, 0);
    SetTdmInputsMute(card, 1);
    EXPECT_EQ(card->Matrix.Outputs[matrixOutput].Mute, 1);
    SetTdmInputsMute(card, 0);
    EXPECT_EQ(card->Matrix.Outputs[matrixOutput].Mute, 0);
}

TEST_F(MixerTest, ARouteTheClockModeCannotHoldIsRefusedWhole) {
    TCardObject* card = StartedCard(1);
    ASSERT_NE(card, nullptr);
    TChannel* output = MixerOutputChannel(card, 2);
    ASSERT_EQ(Set(card, 2, 2, OUT_ROUTE, 12), 1);
    EXPECT_EQ(card->RoutedFromTdm[2], 1);
    // Clock mode 1 takes routes 12 and 16 but not 17 or 19. After a refusal the stored value, the
    // channel's Route, RoutedFromTdm and the matrix must all still hold 12; a partial change would
    // leave them contradicting each other.
    EXPECT_EQ(Set(card, 2, 2, OUT_ROUTE, 17), -10);
    EXPECT_EQ(Get(card, 2, 2, OUT_ROUTE), 12);
    EXPECT_EQ(output->Route, 12);
    EXPECT_EQ(card->RoutedFromTdm[2], 1);
    EXPECT_EQ(card->Matrix.Outputs[MixerMatrixColumn(2, 2)].Route, 12);
    EXPECT_EQ(Set(card, 2, 2, OUT_ROUTE, 16), 1);
    EXPECT_EQ(SetOutputRoute(output, 19), -10);
    // The channel passed here is an input, which has no route to set: that gives -9, as opposed to
    // -10 for a route that cannot be held.
    EXPECT_EQ(SetOutputRoute(Channel(card, 0, CHANNEL_INPUT, 0), 3), -9);
}

TEST_F(MixerTest, AClockModeChangeMovesARouteToASumItHasNoSlotForToTheOwnPlayback) {
    TCardObject* card = StartedCard(3);
    ASSERT_NE(card, nullptr);
    ASSERT_EQ(Set(card, 2, 4, OUT_ROUTE, 19), 1);
    // A slot's owner is recorded as a matrix column and not as a mixer output number; -1 marks a
    // slot without an owner.
    ASSERT_EQ(card->Matrix.TdmOwner[3], MixerMatrixColumn(2, 4));
    ReapplyMixerSettings(card, 1);
    // The fallback replaces the stored route too, so reading the parameter no longer gives 19.
    EXPECT_EQ(Get(card, 2, 4, OUT_ROUTE), ROUTE_OWN_PLAYBACK);
    EXPECT_EQ(card->Matrix.Outputs[MixerMatrixColumn(2, 4)].Route, MATRIX_ROUTE_OWN);
    for (LONG slot = 0; slot < MATRIX_TDM_SLOTS; ++slot)
        EXPECT_EQ(card->Matrix.TdmOwner[slot], -1) << slot;
}

TEST_F(MixerTest, RouteTwentyOnePlaysTheInputOfTheSameIndex) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    // Output 2 of bank 3 is mixer output 4, the index used for the matrix and RoutedFromTdm below.
    TChannel* output = Channel(card, 3, CHANNEL_OUTPUT, 2);
    ASSERT_EQ(SetOutputRoute(output, ROUTE_SAME_INPUT), 1);
    // The channel keeps the route as it was asked for, while RouteSource and the matrix hold the
    // input it resolves to: 12 + 2 = 14.
    EXPECT_EQ(output->Route, ROUTE_SAME_INPUT);
    EXPECT_EQ(output->RouteSource, 14); // bank 3's input 2
    EXPECT_EQ(card->Matrix.Outputs[MixerMatrixColumn(2, 4)].Route, 14);
    EXPECT_EQ(card->RoutedFromTdm[4], 1);
    // Bank 2 has no inputs to route.
    EXPECT_EQ(SetOutputRoute(Channel(card, 2, CHANNEL_OUTPUT, 1), ROUTE_SAME_INPUT), -10);
}

// ---- channel levels ---------------------------------------------------------------------------------

TEST_F(MixerTest, ChannelVolumeIsLimitedToUnityAndRaisesOneEventPerChange) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    TChannel* output = MixerOutputChannel(card, 1);
    const LONG before = NodeEventsRaised;
    // The low word is the left volume and the high word the right one: 0x1234 is kept and 0xFFFF
    // is limited to 0x8000. The second call must count as no change, although its 0xFFFF differs
    // from the stored 0x8000.
    SetChannelVolume(output, 0xFFFF1234);
    SetChannelVolume(output, 0xFFFF1234);
    EXPECT_EQ(NodeEventsRaised, before + 1);
    EXPECT_EQ(Get(card, 2, 1, OUT_VOL_LEFT), 0x1234);
    EXPECT_EQ(Get(card, 2, 1, OUT_VOL_RIGHT), 0x8000);
    ULONG pair = 0;
    GetChannelVolume(output, &pair);
    EXPECT_EQ(pair, 0x80001234u);
    EXPECT_EQ(card->Matrix.Outputs[1].VolumeLeft, 0x1234);
}

TEST_F(MixerTest, KernelStreamingLevelsConvertByTheBanksRange) {
    TCardObject* card = StartedCard();
    ASSERT_NE(card, nullptr);
    const TChannelBank* bank = card->Banks[3];
    // Levels are decibels in 16.16 fixed point. At -3 dB the formula below would give 2^0.56 =
    // 1.47, so the expected 0 shows that the bottom of the range is silence and not the formula's
    // value.
    EXPECT_EQ(LevelToGain(bank, -3 * 65536), 0u);
    EXPECT_EQ(LevelToGain(bank, static_cast<LONG>(0x80000000UL)), 0u);
    // 36 dB is the top of the range: 2^((36 / 0.45 + 10) / 6) = 2^15.
    EXPECT_EQ(LevelToGain(bank, 36 << 16), 0x8000u);
    EXPECT_EQ(LevelToGain(bank, 40 << 16), 0x8000u);
    EXPECT_EQ(LevelToGain(bank, 0), 3u); // 2^(10/6) = 3.17
    // Gain 0 has no logarithm, so it maps to the most negative LONG, which LevelToGain turns back
    // into 0.
    EXPECT_EQ(GainToLevel(bank, 0), static_cast<LONG>(0x80000000UL));
    EXPECT_EQ(GainToLevel(bank, 0x8000), 36 << 16);
    EXPECT_EQ(GainToLevel(bank, 0xFFFF), 36 << 16);
    // (6 x log2(0x4000) - 10) x 0.45 = 33.3 dB
    EXPECT_EQ(GainToLevel(bank, 0x4000), (33 << 16) + 19661);
    TChannel* output = MixerOutputChannel(card, 2);
    SetVolumeDb(output, 1, 33 << 16);
    LONG level = 0;
    GetVolumeDb(output, 1, &level);
    // The level is kept as a whole-number gain, about 15170 for 33 dB, so the value read back can
    // differ slightly; an eighth of a decibel is allowed.
    EXPECT_NEAR(level, 33 << 16, 65536 / 8);
}

} // namespace
