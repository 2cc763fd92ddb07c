// Tests of register writes through shadows, the restore of the shadows, the speed
// codes, the internal clock's rate word and the arithmetic of the rate counters.
#include "card_fixture.h"
#include "cardunits.h"

#include <set>

namespace {

// Checks the register and clock functions against a freshly built card 0 whose registers are words
// in test memory. The card's code writes through its register entries, which keep a shadow of the
// value, while Word reaches the same memory directly and so plays the part of the hardware. A test
// can thus change a register behind the shadow and see whether a later call writes it, skips it or
// works from the shadow. The pure arithmetic of rates and codes is tested without a card.
class CardRegisterTest : public CardObjectTest {
protected:
    // The base class prepares the memory Build works on, so it goes first. A fatal failure here
    // makes googletest skip the test body, so the tests can use card_ without checking it.
    void SetUp() override {
        CardObjectTest::SetUp();
        card_ = Build(0);
        ASSERT_NE(card_, nullptr);
    }
    // Translates a register number into its byte offset in card 0's window. It returns a
    // reference, so a test can also store what the hardware would show; the shadow does not follow
    // such a store.
    ULONG& Word(LONG id) { return WindowWord(0, ModelRegister(id)->Offset); }
    TClockSource* Source(LONG index) { return card_->ClockSources[index]; }

    // Points to the card that the fixture also holds in cards_; this class does not destroy it.
    TCardObject* card_ = nullptr;
};

TEST_F(CardRegisterTest, AModifyIsFormedFromTheShadowNotFromTheRegister) {
    TRegisterEntry* entry = CardRegister(card_, REG_DIGITAL_LINES);
    WriteRegister(entry, 0xF0F0);
    Word(REG_DIGITAL_LINES) = 0x12345678; // what a read of the hardware would give
    // From the shadow this is (0xF0F0 & ~0x00F0) | 0x0030 = 0xF030. Formed from the register it
    // would be 0x12345638.
    ModifyRegister(entry, 0x00F0, 0x0030);
    EXPECT_EQ(entry->Shadow, 0xF030u);
    EXPECT_EQ(Word(REG_DIGITAL_LINES), 0xF030u);
}

TEST_F(CardRegisterTest, RestoreRewritesExactlyTheShadowsOfTheLostRegisters) {
    // Registers 9, 11, 13, 16 to 19 and 22 are left out and must not be written by the restore.
    const std::set<LONG> restored = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 15, 20, 21, 23};
    // Each shadow gets its own nonzero value, the skipped registers included, so that a register
    // written needlessly or with another one's shadow shows. The shadows are set directly, without
    // a write to the window.
    for (LONG id = 0; id < 24; ++id)
        card_->Registers[id].Shadow = 0x100 + id;
    for (ULONG& word : windows_[0])
        word = 0;
    EXPECT_EQ(RestoreCardRegisters(card_), 1);
    for (LONG id = 0; id < 25; ++id) {
        SCOPED_TRACE(id);
        const ULONG expected = restored.count(id) ? 0x100 + id : 0;
        EXPECT_EQ(Word(id), expected);
    }
}

TEST_F(CardRegisterTest, SpeedCodesFollowTheClockMode) {
    struct Row {
        UCHAR mode;
        LONG rate;
        LONG code;
        LONG valid;
    };
    // The upper limits are inclusive: in mode 1 the rate 15500 still has code 4 and 15501 has code
    // 3. A rate outside the mode's range, such as 6999 in mode 1, gives code 0 and the result 0.
    // Code 0 is also a regular code, as for 272000 in mode 1, so only the result tells the two
    // apart.
    const Row rows[] = {
        {1, 44100, 2, 1}, {2, 44100, 1, 1}, {3, 44100, 0, 1}, {2, 192000, 0, 0}, {1, 7000, 4, 1},
        {1, 6999, 0, 0},  {1, 15500, 4, 1}, {1, 15501, 3, 1}, {1, 272000, 0, 1}, {2, 3500, 4, 1},
        {2, 62000, 1, 1}, {2, 62001, 0, 1}, {3, 1800, 4, 1},  {3, 68001, 0, 0},  {0, 48000, 0, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << int(row.mode) << " rate " << row.rate);
        card_->ClockMode = row.mode;
        // 7 is none of the expected codes, so every row needs a real write, even one that expects
        // code 0. Going through WriteRegister sets the shadow too.
        WriteRegister(CardRegister(card_, REG_SPEED_MODE), 0x7);
        EXPECT_EQ(SetSpeedMode(card_->ClockDomain, row.rate), row.valid);
        EXPECT_EQ(Word(REG_SPEED_MODE) & 7, static_cast<ULONG>(row.code));
    }
}

TEST_F(CardRegisterTest, AnUnchangedSpeedCodeIsNotWrittenAgain) {
    card_->ClockMode = 2;
    SetSpeedMode(card_->ClockDomain, 48000);
    Word(REG_SPEED_MODE) = 0xDEAD;
    // In mode 2 both rates have code 1. A second write would replace the value planted behind the
    // shadow.
    SetSpeedMode(card_->ClockDomain, 44100);
    EXPECT_EQ(Word(REG_SPEED_MODE), 0xDEADu);
}

// The three words fit rate * 2^25 / 10000000: 96000 gives 322122.55 and is rounded up to 322123,
// while 48000 gives 161061.27 and is rounded down to 161061.
TEST_F(CardRegisterTest, InternalRateWordIsRoundedHalfUp) {
    EXPECT_EQ(InternalRateWord(44100), 147975u);
    EXPECT_EQ(InternalRateWord(48000), 161061u);
    EXPECT_EQ(InternalRateWord(96000), 322123u);
    TClockSource* internal = Source(CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(internal->SetRate(internal, 48000), 1);
    EXPECT_EQ(Word(REG_RATE_WORD), 161061u);
    EXPECT_EQ(internal->CurrentRate, 48000);
}

// A rate of 0 stands for the current rate and writes its word again; the current
// rate itself writes nothing.
TEST_F(CardRegisterTest, InternalRateZeroRewritesTheCurrentWordAndTheSameRateWritesNothing) {
    TClockSource* internal = Source(CLOCK_SOURCE_INTERNAL);
    EXPECT_EQ(internal->SetRate(internal, 0), 0); // no rate yet: nothing to write
    EXPECT_EQ(Word(REG_RATE_WORD), 0u);
    ASSERT_EQ(internal->SetRate(internal, 44100), 1);
    Word(REG_RATE_WORD) = 0; // the card lost it
    // The request is compared with CurrentRate, not with the register, so the lost word goes
    // unnoticed. Code that has to bring it back must pass 0, as below.
    EXPECT_EQ(internal->SetRate(internal, 44100), 0);
    EXPECT_EQ(Word(REG_RATE_WORD), 0u);
    EXPECT_EQ(internal->SetRate(internal, 0), 1);
    EXPECT_EQ(Word(REG_RATE_WORD), 147975u);
    EXPECT_EQ(internal->CurrentRate, 44100);
}

// The result tells whether the kept rate changed: 1 for the first call, 0 for the repeated one.
// The internal clock's rate word stays untouched in both.
TEST_F(CardRegisterTest, ExternalSourcesOnlyKeepTheirRate) {
    TClockSource* aes = Source(CLOCK_SOURCE_AES);
    EXPECT_EQ(aes->SetRate(aes, 48000), 1);
    EXPECT_EQ(aes->SetRate(aes, 48000), 0);
    EXPECT_EQ(aes->CurrentRate, 48000);
    EXPECT_EQ(Word(REG_RATE_WORD), 0u);
}

// The results are not plain quotients: at the 15.625 Hz per count of the first line, 2822 would be
// 44093.75, but 44100 is expected. A period count works inversely, so the larger count 3627 stands
// for the lower rate. 0 and 0xFFFF both give rate 0, which also keeps a count of 0 from being
// divided by.
TEST(RateCounterArithmeticTest, CountsGiveTheRatesTheyStandFor) {
    EXPECT_EQ(FrequencyCountRate(3072), 48000);
    EXPECT_EQ(FrequencyCountRate(2822), 44100);
    EXPECT_EQ(FrequencyCountRate(0x10000 + 3072), 48000); // only bits 0-15 count
    EXPECT_EQ(PeriodCountRate(3332), 48000);
    EXPECT_EQ(PeriodCountRate(3627), 44100);
    EXPECT_EQ(PeriodCountRate(0xFFFF), 0);
    EXPECT_EQ(PeriodCountRate(0), 0);
    EXPECT_EQ(PeriodCountRate(0x10000 | 3332), 48000);
}

TEST_F(CardRegisterTest, ThePeriodCounterSkipsTwoMeasurementsAfterItsStart) {
    TClockSource* internal = Source(CLOCK_SOURCE_INTERNAL);
    // A reference, because ReadCounter stores its result in the card's own entry and a copy would
    // not see it.
    TRateCounter& counter = card_->RateCounters[CLOCK_SOURCE_INTERNAL];
    counter.StartCounter(internal);
    EXPECT_EQ(Word(REG_PERIOD_SELECT), 1u); // the internal clock's counter code
    Word(REG_PERIOD_COUNT) = 3332;          // no new measurement yet
    EXPECT_EQ(counter.ReadCounter(internal), 0);
    Word(REG_PERIOD_COUNT) = 0x10000 | 3627;
    // This count would be 44100, but it is the second read since the start and is still dropped;
    // the third is the first one taken over.
    EXPECT_EQ(counter.ReadCounter(internal), 0);
    Word(REG_PERIOD_COUNT) = 0x10000 | 3332;
    EXPECT_EQ(counter.ReadCounter(internal), 1);
    EXPECT_EQ(counter.Value, 48000);
    Word(REG_PERIOD_COUNT) = 0xFFFF;
    // The result 1 says that Value was updated, not that there is a signal: 0xFFFF is taken over
    // as rate 0.
    EXPECT_EQ(counter.ReadCounter(internal), 1);
    EXPECT_EQ(counter.Value, 0);
}

TEST_F(CardRegisterTest, TheFrequencyCounterSelectsTheSourceAndReadsAtOnce) {
    TClockSource* aes = Source(CLOCK_SOURCE_AES);
    TRateCounter& counter = card_->RateCounters[CLOCK_SOURCE_AES];
    counter.StartCounter(aes);
    EXPECT_EQ(Word(REG_FREQUENCY_SELECT), 2u);
    // The upper half holds arbitrary bits that must not enter the rate; the count is the low 16
    // bits.
    WindowWord(0, 0x88) = 0xABCD0000 | 2822;
    EXPECT_EQ(counter.ReadCounter(aes), 1);
    EXPECT_EQ(counter.Value, 44100);
}

TEST_F(CardRegisterTest, AMeasuredRateOutsideTheRangeFlagsTheSourceInvalid) {
    TClockSource* aes = Source(CLOCK_SOURCE_AES);
    aes->MinRate = 16000;
    aes->MaxRate = 136000;
    card_->RateCounters[CLOCK_SOURCE_AES].Value = 12000;
    // ReadRate works from the counter's stored Value here. A rate out of range is still returned
    // as measured and only flagged, so a caller has to look at Invalid as well; the next good rate
    // clears the flag.
    EXPECT_EQ(aes->ReadRate(aes), 12000);
    EXPECT_EQ(aes->Invalid, 1);
    card_->RateCounters[CLOCK_SOURCE_AES].Value = 48000;
    EXPECT_EQ(aes->ReadRate(aes), 48000);
    EXPECT_EQ(aes->Invalid, 0);
    EXPECT_EQ(aes->LastAcceptedRate, 48000);
    // Within 1 % the accepted rate stays.
    card_->RateCounters[CLOCK_SOURCE_AES].Value = 48450;
    aes->ReadRate(aes);
    EXPECT_EQ(aes->LastAcceptedRate, 48000);
    // 1 % of 48000 is 480. The 450 above stayed within it, while these 500 exceed it and replace
    // the accepted rate.
    card_->RateCounters[CLOCK_SOURCE_AES].Value = 48500;
    aes->ReadRate(aes);
    EXPECT_EQ(aes->LastAcceptedRate, 48500);
}

TEST_F(CardRegisterTest, TheWordClockRateIsScaledByItsMode) {
    TClockSource* wordClock = Source(CLOCK_SOURCE_WORD_CLOCK);
    wordClock->MinRate = 0;
    wordClock->MaxRate = 272000;
    card_->RateCounters[CLOCK_SOURCE_WORD_CLOCK].Value = 12000;
    // Indexed by mode. Modes 1 and 6 multiply by 4, so 12000 becomes 48000, and modes 0 and 7 give
    // rate 0. The limits set above keep all eight results in range.
    const LONG factors[8] = {0, 4, 2, 1, 1, 2, 4, 0};
    for (UCHAR mode = 0; mode < 8; ++mode) {
        wordClock->Mode = mode;
        EXPECT_EQ(wordClock->ReadRate(wordClock), 12000 * factors[mode]) << int(mode);
    }
}

TEST_F(CardRegisterTest, ClockSelectionCodesOfTheSyncBusAndTheWordClock) {
    TClockDomain* domain = card_->ClockDomain;
    TClockSource* syncBus = Source(CLOCK_SOURCE_SYNC_BUS);
    EXPECT_EQ(SelectSourceSpecial(domain, syncBus), 1);
    // This is 0x03 with bit 4 added. The bit depends on the TDM source: once that is flagged
    // invalid, the code falls back to 0x03 and IsTdmSyncSelected follows.
    EXPECT_EQ(Word(REG_CLOCK_SELECT), 0x13u);
    EXPECT_EQ(IsTdmSyncSelected(card_), 1);
    Source(CLOCK_SOURCE_TDM)->Invalid = 1;
    EXPECT_EQ(SelectSourceSpecial(domain, syncBus), 0); // the domain writes the code itself
    EXPECT_EQ(Word(REG_CLOCK_SELECT), 0x03u);
    EXPECT_EQ(IsTdmSyncSelected(card_), 0);
    TClockSource* wordClock = Source(CLOCK_SOURCE_WORD_CLOCK);
    // Indexed by mode. Modes 0 and 7 have code 0 but still return 1, so the selection counts as
    // done for them too.
    const LONG codes[8] = {0, 14, 13, 12, 8, 9, 10, 0};
    for (UCHAR mode = 0; mode < 8; ++mode) {
        wordClock->Mode = mode;
        EXPECT_EQ(SelectSourceSpecial(domain, wordClock), 1);
        EXPECT_EQ(Word(REG_CLOCK_SELECT), static_cast<ULONG>(codes[mode])) << int(mode);
    }
    EXPECT_EQ(SelectSourceSpecial(domain, Source(CLOCK_SOURCE_AES)), 0);
}

TEST_F(CardRegisterTest, OutputTypeFormatAndMonitorSwitchRefuseValuesOutOfRange) {
    TChannel* output = Channel(card_, 0, CHANNEL_OUTPUT, 0);
    EXPECT_EQ(SetOutputType(output, 3), 1);
    EXPECT_EQ(SetOutputFormat(output, 2), 1);
    // The type is in bits 0-1 and the format in bits 2-3: 3 | (2 << 2) = 0xB.
    EXPECT_EQ(Word(REG_OUTPUT_TYPE), 0xBu);
    EXPECT_EQ(SetOutputType(output, 4), -10);
    // Format 3 would fit into its two bits and is refused all the same. A refused value returns
    // -10 and leaves the register as it was.
    EXPECT_EQ(SetOutputFormat(output, 3), -10);
    EXPECT_EQ(SetOutputFormat(output, -1), -10);
    EXPECT_EQ(SetMonitorSwitch(output, 2), -10);
    EXPECT_EQ(Word(REG_OUTPUT_TYPE), 0xBu);
}

TEST_F(CardRegisterTest, InterfaceTypeReportsWhetherItsBitsChanged) {
    EXPECT_EQ(SetDigitalInterfaceType(card_, 2), 1);
    EXPECT_EQ(SetDigitalInterfaceType(card_, 2), 0);
    // 7 is neither refused nor cut down to its low two bits, which would be 3. It sets the field
    // to 0, and going from 2 to 0 counts as a change.
    EXPECT_EQ(SetDigitalInterfaceType(card_, 7), 1);
    EXPECT_EQ(Word(REG_INTERFACE_TYPE) & 3, 0u);
}

TEST(TransmitterRateCodeTest, RatesMapToTheirChannelStatusCodes) {
    struct Row {
        LONG rate;
        UCHAR status0, status4, rateClass;
    };
    // A rate near no standard one, such as 46500 or 54001, leaves both status bytes 0, while 46509
    // already counts as 48000. The rate class is independent of this: it steps up just past 54000
    // and 108000 whether or not there is a status code.
    const Row rows[] = {
        {44100, 0x40, 0x00, 0x40},  {46500, 0x00, 0x00, 0x40},  {46509, 0x80, 0x00, 0x40},
        {48000, 0x80, 0x00, 0x40},  {32000, 0xC0, 0x00, 0x40},  {22050, 0x00, 0x48, 0x40},
        {24000, 0x00, 0x08, 0x40},  {54001, 0x00, 0x00, 0x45},  {88200, 0x00, 0x50, 0x45},
        {96000, 0x00, 0x10, 0x45},  {108001, 0x00, 0x00, 0x4A}, {176400, 0x00, 0x58, 0x4A},
        {192000, 0x00, 0x18, 0x4A},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rate);
        // Starting from 0xFF shows that both bytes are written on every path, also where the code
        // is 0.
        UCHAR status0 = 0xFF;
        UCHAR status4 = 0xFF;
        TransmitterRateCode(row.rate, &status0, &status4);
        EXPECT_EQ(status0, row.status0);
        EXPECT_EQ(status4, row.status4);
        EXPECT_EQ(RateClassWord(row.rate), row.rateClass);
    }
}

} // namespace
