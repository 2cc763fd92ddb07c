// Card control against the simulated card: the clock mode's rate ranges and
// interface bits, the speed codes, rate words, codec rate classes and AES
// transmitter codes that reach the card for every clock mode and rate, the
// word clock's counter, and the nested poll lock.
#include "engine_card_test.h"

#include "cardctl.h"
#include "cardpoll.h"
#include "cardup.h"
#include "enginehooks.h"
#include "mixer.h"
#include "channels.h"
#include "sampleconv.h"

#include <card/card_registers.h>

#include <cmath>

namespace {

// Kept outside the fixture because the hook's lambda captures nothing and can reach only names
// with static storage.
int SamplerRebuilds = 0;

class CardControlOnTheCardTest : public EngineCardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
        ASSERT_EQ(InitCardHardware(Card()), 1);
        // The count starts after the hardware set-up, so nothing that happens during bring-up is
        // included.
        SamplerRebuilds = 0;
        EngineHooks.RebuildSamplerClients = [] { ++SamplerRebuilds; };
    }
    void TearDown() override {
        // The hooks are global and outlive the test, so they go back to their defaults before the
        // next one runs.
        EngineHooks = TEngineHooks{};
        EngineCardTest::TearDown();
    }

    // The internal clock runs at the rate, selected, and the domain is told of the rate.
    void RunInternalAt(LONG rate) {
        // The source is given its rate and selected before the domain hears of it, so whoever
        // handles the notice finds the clock already running at the announced rate. The nominal
        // rate is set by hand, next to the rate given to the source.
        TClockDomain* domain = Card()->ClockDomain;
        TClockSource* internal = Source(0, CLOCK_SOURCE_INTERNAL);
        internal->SetRate(internal, rate);
        internal->NominalRate = rate;
        ApplySourceSelection(domain, internal);
        DomainNotice(domain, NOTICE_RATE_CHANGED, rate);
    }

    // The polling monitor's passes, a millisecond apart, long enough to measure every source.
    void Monitor() {
        // Time moves on before each pass, so the hundred passes cover about 100 ms of the card's
        // time and no two of them see the same moment.
        for (int i = 0; i < 100; ++i) {
            Wait(1);
            CardPollTick(Card());
        }
    }
};

TEST_F(CardControlOnTheCardTest, TheClockModeSetsEverySourcesRangeAndTheInterfaceBits) {
    struct Row {
        UCHAR mode;
        LONG min, max, aesMin;
        ULONG bits;
    };
    const Row rows[] = {
        {1, 7000, 272000, 16000, 1},
        {2, 3500, 136000, 16000, 2},
        {3, 1800, 68000, 16000, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.mode));
        Card()->ClockMode = row.mode;
        ApplyClockMode(Card());
        for (LONG i = 0; i < CARD_CLOCK_SOURCE_COUNT; ++i) {
            SCOPED_TRACE(i);
            // The lower limit of the AES input stays at 16000 in all three modes, while the other
            // sources go from 7000 down to 1800. The upper limit halves with each mode and holds
            // for every source.
            EXPECT_EQ(Source(0, i)->MinRate, i == CLOCK_SOURCE_AES ? row.aesMin : row.min);
            EXPECT_EQ(Source(0, i)->MaxRate, row.max);
        }
        EXPECT_EQ(Observe().register_value(card::reg::kClockMode) & 3, row.bits);
    }
    // Mode 0 leaves the ranges and writes 0.
    Card()->ClockMode = 0;
    ApplyClockMode(Card());
    // These are the limits of mode 3, the last row above, which shows that mode 0 did not touch
    // them.
    EXPECT_EQ(Source(0, 0)->MinRate, 1800);
    EXPECT_EQ(Source(0, 0)->MaxRate, 68000);
    EXPECT_EQ(Observe().register_value(card::reg::kClockMode) & 3, 0u);
}

TEST_F(CardControlOnTheCardTest, AChangedModeOnAStartedCardSetsTheSpeedAgainAndRebuildsTheSamplerClients) {
    Card()->ClockMode = 2;
    ApplyClockMode(Card());
    // Set only after the first ApplyClockMode, so that the later calls are the ones that find a
    // started card.
    Card()->HardwareStarted = 1;
    RunInternalAt(96000);
    // In mode 2 a rate of 96000 lies between 62000 and 136000, which is code 0. The same rate
    // falls between 62000 and 124000 in mode 1, hence the code 1 expected further down.
    ASSERT_EQ(Observe().register_value(card::reg::kSpeedCode) & 7, 0u);
    // The speed follows the internal clock's measured rate.
    Monitor();
    // Cleared again so that only the two calls below are counted: none for the same mode, one for
    // the changed mode.
    SamplerRebuilds = 0;
    ApplyClockMode(Card());
    EXPECT_EQ(SamplerRebuilds, 0) << "an unchanged mode";
    Card()->ClockMode = 1;
    ApplyClockMode(Card());
    EXPECT_EQ(SamplerRebuilds, 1);
    EXPECT_EQ(Observe().register_value(card::reg::kSpeedCode) & 7, 1u) << "96 kHz in clock mode 1";
    EXPECT_TRUE(Observe().rate_word_checks().speed_code_matches);
}

TEST_F(CardControlOnTheCardTest, EveryRateOfEveryClockModeReachesTheCardAsItsHardwareExpects) {
    // Speed codes of the card's hardware description, by clock mode: the upper
    // limits of codes 4, 3, 2, 1 and 0.
    const LONG limits[3][5] = {
        {15500, 31000, 62000, 124000, 272000},
        {7800, 15500, 31000, 62000, 136000},
        {3900, 7800, 15500, 31000, 68000},
    };
    // Together with the last column of the table this is the range ApplyClockMode gives the
    // internal clock. Rates outside it are skipped, such as 4000 in mode 1 or 256000 in mode 2.
    const LONG lowest[3] = {7000, 3500, 1800};
    const LONG rates[] = {4000, 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000,
                          64000, 88200, 96000, 128000, 176400, 192000, 256000};
    for (UCHAR mode = 1; mode <= 3; ++mode) {
        Card()->ClockMode = mode;
        ApplyClockMode(Card());
        for (LONG rate : rates) {
            if (rate < lowest[mode - 1] || rate > limits[mode - 1][4])
                continue;
            SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " rate " << rate);
            RunInternalAt(rate);
            ULONG code = 0;
            for (ULONG i = 0; i < 5; ++i) {
                // The limits are inclusive and run from code 4 down to code 0, so the first one
                // that holds the rate decides. In mode 2, 48000 passes 7800, 15500 and 31000 and
                // stops at 62000 with i = 3, which gives code 1.
                if (rate <= limits[mode - 1][i]) {
                    code = 4 - i;
                    break;
                }
            }
            EXPECT_EQ(Observe().register_value(card::reg::kSpeedCode) & 7, code);
            // The word is the rate times 2 to the power of 25, divided by ten million and rounded
            // to the nearest whole number: 48000 gives 161061.27 and so 161061. The clock mode
            // does not enter into it.
            const ULONG word = static_cast<ULONG>(std::floor(rate * 33554432.0 / 10000000.0 + 0.5));
            EXPECT_EQ(Observe().register_value(card::reg::kRateWord), word);
            // One step of the word is worth about 0.3 in the rate, so rounding alone stays well
            // within the tolerance of 1.
            EXPECT_NEAR(Observe().clock().frame_rate, rate, 1.0);
            const card::RateWordChecks checks = Observe().rate_word_checks();
            // The speed code is checked a second time, now against what the simulated card expects
            // and not against the table in this test.
            EXPECT_TRUE(checks.speed_code_matches) << "the card expects " << checks.expected_speed_code;
            EXPECT_EQ(checks.codec_rate_class, card::RateWordCheck::Matches);
            EXPECT_EQ(checks.transmitter_rate_code, card::RateWordCheck::Matches);
        }
    }
}

TEST_F(CardControlOnTheCardTest, TheWordClocksModeChoosesItsCounterAndSelectCode) {
    struct Row {
        UCHAR mode;
        LONG counterCode;
        bool frequency;
        ULONG selectCode;
    };
    // Modes 1 to 3 count a frequency and take select codes 14 down to 12. Modes 4 to 6 measure a
    // period and take codes 8 up to 10.
    const Row rows[] = {{1, 3, true, 14}, {2, 3, true, 13}, {3, 3, true, 12},
                        {4, 2, false, 8}, {5, 2, false, 9}, {6, 2, false, 10}};
    TClockSource* wordClock = Source(0, CLOCK_SOURCE_WORD_CLOCK);
    TRateCounter& counter = Card()->RateCounters[CLOCK_SOURCE_WORD_CLOCK];
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.mode));
        wordClock->Mode = row.mode;
        // The word clock is selected with its code of an earlier mode.
        ModifyRegister(CardRegister(Card(), REG_CLOCK_SELECT), CLOCK_SELECT_MASK, 0x8);
        ChooseWordClockCounter(Card());
        EXPECT_EQ(wordClock->CounterCode, row.counterCode);
        // The start and read functions have to change as a pair, since a count started one way
        // means nothing when read the other way.
        EXPECT_EQ(counter.StartCounter, row.frequency ? StartFrequencyCounter : StartPeriodCounter);
        EXPECT_EQ(counter.ReadCounter, row.frequency ? ReadFrequencyCounter : ReadPeriodCounter);
        EXPECT_EQ(Observe().register_value(card::reg::kClockSelect) & 0xF, row.selectCode);
    }
    // Another source selected: the select bits stay; a mode outside 1-6 keeps the counter.
    ModifyRegister(CardRegister(Card(), REG_CLOCK_SELECT), CLOCK_SELECT_MASK, 0x1);
    // The period counter expected below is the one left by mode 6, the last row. The select bits
    // stay at 1 because they name a source other than the word clock.
    wordClock->Mode = 0;
    ChooseWordClockCounter(Card());
    EXPECT_EQ(counter.StartCounter, StartPeriodCounter);
    EXPECT_EQ(Observe().register_value(card::reg::kClockSelect) & 0xF, 1u);
}

TEST_F(CardControlOnTheCardTest, TheMarkerBitOfTheDigitalInputIsSetAndClearedAlone) {
    // Bit 0x100 stands for whatever else the register holds. Setting the marker must give 0x101
    // and clearing it 0x100, so both have to change that one bit and not write the whole register.
    WriteRegister(CardRegister(Card(), REG_MARKER_INPUTS), 0x100);
    TChannel* input = Channel(0, 1, CHANNEL_INPUT, 0);
    SetMarkerBit(input, 1);
    EXPECT_EQ(Observe().register_value(card::reg::kDatMarker), 0x101u);
    ReleaseConverter(Channel(0, 0, CHANNEL_INPUT, 0));
    EXPECT_EQ(Observe().register_value(card::reg::kDatMarker), 0x101u) << "only the digital bank's input";
    ReleaseConverter(input);
    EXPECT_EQ(Observe().register_value(card::reg::kDatMarker), 0x100u);
}

TEST_F(CardControlOnTheCardTest, ThePollLockNestsAndASuspensionRestoresItsDepth) {
    TCardObject* card = Card();
    EnterPollLock(card);
    EnterPollLock(card);
    EXPECT_EQ(card->PollLockDepth, 2);
    // Two enters raise the depth to 2 but take the spin lock once. Taking it a second time on the
    // same processor would wait forever.
    EXPECT_EQ(card->PollLock->LockWord, 1);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // Suspending gives up the lock entirely, however deep it is nested, and lowers the IRQL again.
    // The returned depth is the only record of the nesting and has to be handed to ResumePollLock.
    const LONG depth = SuspendPollLock(card);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(card->PollLockDepth, 0);
    EXPECT_EQ(card->PollLock->LockWord, 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ResumePollLock(card, depth);
    EXPECT_EQ(card->PollLockDepth, 2);
    EXPECT_EQ(card->PollLock->LockWord, 1);
    LeavePollLock(card);
    // The first leave only lowers the depth from 2 to 1. The lock is let go when the depth reaches
    // 0.
    EXPECT_EQ(card->PollLock->LockWord, 1);
    LeavePollLock(card);
    EXPECT_EQ(card->PollLock->LockWord, 0);
    LeavePollLock(card);
    // Without this guard the depth would become -1, and the next enter would no longer count as
    // the outermost one.
    EXPECT_EQ(card->PollLockDepth, 0) << "a leave without an enter changes nothing";
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(CardControlOnTheCardTest, EachFormatGetsItsConverterAndDatMarkersTheirBit) {
    struct Row {
        LONG bank;
        UCHAR direction;
        ULONG channels, bytes;
        PSAMPLE_CONVERTER expected; // null: the converter stays
    };
    const Row rows[] = {
        {0, CHANNEL_OUTPUT, 1, 1, OutMono8},   {0, CHANNEL_OUTPUT, 2, 1, OutStereo8},
        {0, CHANNEL_OUTPUT, 1, 2, OutMono16},  {0, CHANNEL_OUTPUT, 2, 2, OutStereo16},
        {0, CHANNEL_OUTPUT, 1, 3, OutMono24},  {0, CHANNEL_OUTPUT, 2, 3, OutStereo24},
        {0, CHANNEL_OUTPUT, 1, 4, OutMono32},  {0, CHANNEL_OUTPUT, 2, 4, OutStereo32},
        {0, CHANNEL_INPUT, 1, 1, InMono8},     {0, CHANNEL_INPUT, 2, 2, InStereo16},
        {0, CHANNEL_INPUT, 1, 3, InMono24},    {0, CHANNEL_INPUT, 2, 4, InStereo32},
        {1, CHANNEL_INPUT, 1, 4, InMono32Marker}, {1, CHANNEL_INPUT, 2, 4, InStereo32Marker},
        {0, CHANNEL_OUTPUT, 3, 2, nullptr},    {0, CHANNEL_INPUT, 0, 2, nullptr},
        {0, CHANNEL_OUTPUT, 2, 5, nullptr},    {0, CHANNEL_INPUT, 2, 0, nullptr},
    };
    // The permission matters only for the two rows of bank 1. The 32-bit input row of bank 0 still
    // gets the plain converter.
    Channel(0, 1, CHANNEL_INPUT, 0)->AllowDatMarkerUse = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "bank " << row.bank << " dir " << int(row.direction) << " "
                                        << row.channels << "x" << row.bytes);
        TChannel* channel = Channel(0, row.bank, row.direction, 0);
        // Cleared for every row, so a marker bit set by an earlier row cannot be taken for this
        // one's.
        WriteRegister(CardRegister(Card(), REG_MARKER_INPUTS), 0);
        const PVOID sentinel = reinterpret_cast<PVOID>(OutMono8);
        channel->Converter = sentinel;
        // The frame size is the number of channels times the bytes per sample, as in 2 x 3 = 6 for
        // 24-bit stereo. The rows with 0 or 3 channels, or 0 or 5 bytes, have no converter and
        // must leave the old one in place.
        StreamFormatRequest format{WAVE_FORMAT_PCM, row.channels, 48000, row.bytes, row.channels * row.bytes, 0};
        ChooseConverter(channel, &format);
        EXPECT_EQ(channel->Converter, row.expected ? reinterpret_cast<PVOID>(row.expected) : sentinel);
        const bool marker = row.expected == InMono32Marker || row.expected == InStereo32Marker;
        EXPECT_EQ(Observe().register_value(card::reg::kDatMarker), marker ? 1u : 0u);
    }
    // Without the permission the digital input records plain 32-bit words.
    TChannel* digital = Channel(0, 1, CHANNEL_INPUT, 0);
    // The format below is that of the last marker row, 32-bit stereo on bank 1, so the permission
    // alone accounts for the plain converter.
    digital->AllowDatMarkerUse = 0;
    StreamFormatRequest format{WAVE_FORMAT_PCM, 2, 48000, 4, 8, 0};
    ChooseConverter(digital, &format);
    EXPECT_EQ(digital->Converter, reinterpret_cast<PVOID>(InStereo32));
}

} // namespace
