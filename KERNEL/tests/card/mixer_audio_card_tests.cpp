// Audio through the card's mixing program: a sine on the analog input, with a
// known gain, pan and fader on its strips and the master bus routed to the
// analog and a TDM output, arrives there at the level the coefficients give.
#include "engine_card_test.h"
#include "mixer.h"
#include "cardpoll.h"

#include <card/signals.h>

#include <cmath>

namespace {

class MixerAudioTest : public EngineCardTest {
protected:
    void StartRunningCard(machine::CardSettings settings) {
        ASSERT_NO_FATAL_FAILURE(StartMachine({std::move(settings)}));
        TCardObject* card = Card();
        ASSERT_EQ(InitDmaEngine(card), 1);
        card->HardwareStarted = 1;
        card->ClockMode = 2;
        SetDigitalInterfaceType(card, 2);
        LoadMixerSettings(card);
        ReapplyMixerSettings(card, 2);
        RunOnInternalClock(0, 48000);
        TClockDomain* domain = card->ClockDomain;
        domain->CurrentSource = Source(0, CLOCK_SOURCE_INTERNAL);
        LinkDomain(domain->CurrentSource, domain);
        // The codec passes the analog input and output once they have been given a gain and unmuted.
        SetInputGain(Channel(0, 0, CHANNEL_INPUT, 0), 0x80008000);
        SetAnalogOutputMute(Channel(0, 0, CHANNEL_OUTPUT, 0), ANALOG_OUTPUT_MUTED);
        SetAnalogOutputMute(Channel(0, 0, CHANNEL_OUTPUT, 0), 0);
        ASSERT_EQ(StartDma(card), 1);
        AcquireDmaRun(card);
    }
    LONG Set(LONG section, LONG channel, LONG control, LONG value, LONG sub = 0) {
        return SetMixerParameter(Card(), section, channel, value, sub, control);
    }
    // The frames the captures hold once at least `frames` came, after the ones before `skip`.
    static void WaitFor(const card::MemoryCapture& capture, size_t frames) {
        for (int i = 0; i < 2000 && capture.frames() < frames; ++i)
            Wait(5);
        ASSERT_GE(capture.frames(), frames);
    }
};

TEST_F(MixerAudioTest, ASineArrivesAtTheAnalogAndTdmOutputsAtTheLevelItsCoefficientsGive) {
    auto analog = std::make_shared<card::MemoryCapture>();
    auto aes = std::make_shared<card::MemoryCapture>();
    auto tdm = std::make_shared<card::MemoryCapture>();
    machine::CardSettings settings;
    settings.analogInput = card::make_sine(997.0, 0.7, 90.0);
    settings.outputs = {{card::PhysicalOutput::Analog, analog},
                        {card::PhysicalOutput::Aes, aes},
                        {card::PhysicalOutput::Tdm0, tdm}};
    ASSERT_NO_FATAL_FAILURE(StartRunningCard(settings));
    // Analog input left: gain 0.75, pan 0x6000 (left 1.0 by the matrix's own pan law: 0x9FFF / 0x8000
    // limited to 1, right 0.75), fader 0.625. Right: unity, default pan hard right, fader 0.5.
    ASSERT_EQ(Set(0, 0, CHN_GAIN, 0x6000), 1);
    ASSERT_EQ(Set(0, 0, CHN_MASTER_PAN, 0x6000), 1);
    ASSERT_EQ(Set(0, 0, CHN_MASTER_VOL, 0x5000), 1);
    ASSERT_EQ(Set(0, 1, CHN_MASTER_VOL, 0x4000), 1);
    ASSERT_EQ(Set(1, 1, SUM_VOL, 0x7000), 1); // master right at 0.875
    // The master bus to the analog output and to the first TDM output; the AES output plays the
    // analog input itself at unity, as the reference.
    ASSERT_EQ(Set(2, 0, OUT_ROUTE, 16), 1);
    ASSERT_EQ(Set(2, 2, OUT_ROUTE, 16), 1);
    ASSERT_EQ(Set(2, 1, OUT_ROUTE, 8), 1);
    const double leftOfLeft = std::nearbyint(1.0 * 0.75 * 0.625 * 8192) / 8192;
    const double rightOfLeft = std::nearbyint(0.75 * 0.875 * 0.75 * 0.625 * 8192) / 8192;
    const double rightOfRight = std::nearbyint(1.0 * 0.875 * 0.5 * 8192) / 8192;

    Wait(20);
    analog->clear();
    aes->clear();
    tdm->clear();
    ASSERT_NO_FATAL_FAILURE(WaitFor(*tdm, 4800));
    ASSERT_NO_FATAL_FAILURE(WaitFor(*analog, 4800));
    ASSERT_NO_FATAL_FAILURE(WaitFor(*aes, 4800));
    const auto inLeft = aes->left(), inRight = aes->right();
    const size_t frames = std::min({inLeft.size(), analog->frames(), tdm->frames()});
    int32_t loudest = 0;
    for (const card::MemoryCapture* out : {analog.get(), tdm.get()}) {
        const auto left = out->left(), right = out->right();
        for (size_t i = 0; i < frames; ++i) {
            EXPECT_NEAR(left[i], inLeft[i] * leftOfLeft, 1.0) << i;
            EXPECT_NEAR(right[i], inLeft[i] * rightOfLeft + inRight[i] * rightOfRight, 1.0) << i;
            loudest = std::max(loudest, std::abs(left[i]));
        }
    }
    // A sine at 0.7 of full scale, at 0.47 on the left.
    EXPECT_GT(loudest, 0.7 * 0.46 * (1 << 23));
    EXPECT_LT(loudest, 0.7 * 0.47 * (1 << 23));
}

// While the DMA runs the card's latched events belong to the interrupt routine:
// the meter pass takes its level flags without reading them away.
TEST_F(MixerAudioTest, TheMeterPassLeavesTheCardsLatchedEventsToTheInterruptRoutine) {
    ASSERT_NO_FATAL_FAILURE(StartRunningCard(machine::CardSettings{}));
    Sim().knobs().inject_status_events(0x200, false);
    ASSERT_EQ(Observe().latched_status_events() & 0x200, 0x200u);
    ReadMeters(Card());
    EXPECT_EQ(Observe().latched_status_events() & 0x200, 0x200u);
}

// The gain pair's high bytes reach the codec for each side whose mute word is
// clear; an input mute closes a side by writing it a gain of 0.
TEST_F(MixerAudioTest, TheAnalogInputGainAndMuteReachTheCodecSideBySide) {
    ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
    TChannel* input = Channel(0, 0, CHANNEL_INPUT, 0);
    const card::AnalogCodec& codec = Observe().converter_bus().codec();
    SetInputGain(input, 0x60005000);
    EXPECT_EQ(codec.reg(4), 0x50);
    EXPECT_EQ(codec.reg(5), 0x60);
    SetInputMute(input, 1);
    EXPECT_EQ(codec.reg(4), 0x00);
    EXPECT_EQ(codec.reg(5), 0x60);
    EXPECT_EQ(GetInputMute(input), 1u);
    // While the left side is muted a new gain reaches only the right side.
    SetInputGain(input, 0x70004000);
    EXPECT_EQ(codec.reg(4), 0x00);
    EXPECT_EQ(codec.reg(5), 0x70);
    SetInputMute(input, 0x10000);
    EXPECT_EQ(codec.reg(4), 0x40);
    EXPECT_EQ(codec.reg(5), 0x00);
    SetInputMute(input, 0);
    EXPECT_EQ(codec.reg(4), 0x40);
    EXPECT_EQ(codec.reg(5), 0x70);
    // The mixer's analog gain of input channel 1 is the right half.
    ASSERT_EQ(SetMixerParameter(Card(), 0, 1, 0x2000, 0, CHN_ANAGAIN), 1);
    EXPECT_EQ(codec.reg(5), 0x20);
    LONG value = 0;
    GetMixerParameter(Card(), 0, 0, &value, 0, CHN_ANAGAIN);
    EXPECT_EQ(value, 0x4000);
}

} // namespace
