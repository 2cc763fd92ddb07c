// The register side of the card engine against the simulated card: writes through
// shadows, converter words on the control bus, the restore of the shadows, the
// internal clock's rate word and the rate counters.
#include "engine_card_test.h"

#include <card/card_registers.h>

#include <cmath>

namespace {

// The tests call the engine's own functions on a started card and compare two views of the
// outcome: what the simulated card saw, taken from its register log, converter bus and clock, and
// what the engine keeps for itself in shadows, caches and rate fields. Every test gets a fresh
// machine with one card of default settings. The log also holds whatever happened before a test's
// own calls, so tests that examine a whole sequence clear it first.
class CardRegistersOnTheCardTest : public EngineCardTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}})); }

    // Copies the logged accesses of one offset in the order they happened, reads as well as
    // writes, so the caller has to check the direction itself.
    std::vector<card::RegisterAccess> Accesses(ULONG offset) {
        std::vector<card::RegisterAccess> result;
        for (const card::RegisterAccess& access : Observe().register_log())
            if (access.offset == offset)
                result.push_back(access);
        return result;
    }
};

TEST_F(CardRegistersOnTheCardTest, AModifyChangesOnlyTheMaskedBitsAndNeverReadsTheRegister) {
    TRegisterEntry* tdmOutputs = CardRegister(Card(), REG_TDM_OUTPUTS);
    WriteRegister(tdmOutputs, 0x5);
    // The first mask is cleared and the second is set: 0x5 loses bit 0x1 and becomes 0x4, then
    // gains 0x8 and becomes 0xC. Bit 0x4 lies in neither mask and has to survive.
    ModifyRegister(tdmOutputs, 0x1, 0x8);
    EXPECT_EQ(Observe().register_value(0xC0), 0xCu);
    EXPECT_EQ(tdmOutputs->Shadow, 0xCu);
    const auto accesses = Accesses(0xC0);
    // One access for the write and one for the modify. A modify that fetched the old value from
    // the card instead of the shadow would add a third, and so would any earlier access, as the
    // log is not cleared here.
    ASSERT_EQ(accesses.size(), 2u);
    for (const card::RegisterAccess& access : accesses)
        EXPECT_TRUE(access.write);
}

TEST_F(CardRegistersOnTheCardTest, ConverterWordsArriveAtTheirChipAndRegisterInTheirFormat) {
    struct Row {
        ULONG select;
        UCHAR address;
        UCHAR data;
        card::ConverterChip chip;
    };
    const Row rows[] = {
        {0x04, 1, 0x03, card::ConverterChip::AnalogCodec},
        {0x04, 31, 0xA5, card::ConverterChip::AnalogCodec},
        {0x08, 5, 0x85, card::ConverterChip::AesReceiver},
        {0x08, 3, 0x43, card::ConverterChip::AesReceiver},
        {0x10, 4, 0x40, card::ConverterChip::AesTransmitter},
        {0x10, 0x36, 0x07, card::ConverterChip::AesTransmitter},
    };
    // Held by reference, so that the words sent later in the loop show up in it.
    const card::ConverterBus& bus = Observe().converter_bus();
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "select " << row.select << " address " << int(row.address));
        const size_t before = bus.writes().size();
        WriteConverterWord(Card(), row.select, row.address, row.data);
        // Exactly one word per call. The check is fatal because back() would otherwise return the
        // previous row's word, or be undefined on an empty list.
        ASSERT_EQ(bus.writes().size(), before + 1);
        const card::ConverterWrite& write = bus.writes().back();
        EXPECT_EQ(write.chip, row.chip);
        EXPECT_EQ(write.address, row.address);
        EXPECT_EQ(write.data, row.data);
    }
    EXPECT_TRUE(bus.faults().empty());
    EXPECT_EQ(bus.codec().reg(31), 0xA5);
    EXPECT_EQ(bus.receiver().reg(3), 0x43);
    EXPECT_EQ(bus.transmitter().control(4), 0x40);
    // The port is left idle between words.
    EXPECT_EQ(Observe().register_value(0x94), 0u);
}

TEST_F(CardRegistersOnTheCardTest, TransmitterChannelRegistersMatchTheirCache) {
    WriteChannelConverter(Card(), 2, 0x2C, 0);
    // The two changes add up: the first leaves 0x80 and the second adds 0x02 without losing it,
    // which gives the 0x82 expected both in the chip and in the output's cache.
    ModifyChannelConverter(Card(), 0, 0xC0, 0, 0x80);
    ModifyChannelConverter(Card(), 0, 0x02, 0, 0x02);
    const card::AesTransmitter& transmitter = Observe().converter_bus().transmitter();
    TChannel* output = Channel(0, 1, CHANNEL_OUTPUT, 0);
    EXPECT_EQ(transmitter.channel_status(2), 0x2C);
    EXPECT_EQ(transmitter.channel_status(0), 0x82);
    EXPECT_EQ(output->ConverterCache[0], 0x82);
    EXPECT_TRUE(transmitter.digital_flag());
}

TEST_F(CardRegistersOnTheCardTest, RestoreRewritesExactlyTheShadowsOfTheLostRegisters) {
    // Values the card takes without starting anything; the DMA control stays 0.
    const LONG written[] = {0, 1, 2, 3, 4, 6, 7, 8, 10, 12, 13, 14, 15, 20, 21, 22, 23};
    // Register 0 gets its own value and the others the low two bits of their id, so 7 gets 3, 6
    // gets 2 and 4 gets 0.
    for (LONG id : written)
        WriteRegister(CardRegister(Card(), id), id == 0 ? 0x00400000u : static_cast<ULONG>(id) & 3);
    // From here on the log holds the restore's accesses alone, so its size can be compared
    // exactly.
    Observe().clear_register_log();
    ASSERT_EQ(RestoreCardRegisters(Card()), 1);
    // Not the same list as the one above: 13 and 22 were written but must not be rewritten, while
    // 5 is restored although the loop never wrote it. The order counts too, as the log is compared
    // entry by entry.
    const LONG restored[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 15, 20, 21, 23};
    const auto log = Observe().register_log();
    ASSERT_EQ(log.size(), std::size(restored));
    for (size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(restored[i]);
        EXPECT_TRUE(log[i].write);
        EXPECT_EQ(log[i].offset, static_cast<ULONG>(ModelRegister(restored[i])->Offset));
        EXPECT_EQ(log[i].value, Card()->Registers[restored[i]].Shadow);
    }
}

TEST_F(CardRegistersOnTheCardTest, TheInternalRateWordGivesTheCardItsRate) {
    for (LONG rate : {44100, 48000, 96000}) {
        SCOPED_TRACE(rate);
        RunOnInternalClock(0, rate);
        Wait(1);
        // The word is rounded to the nearest step of 10 MHz / 2^25 (0.3 Hz).
        EXPECT_NEAR(Observe().clock().frame_rate, InternalRateWord(rate) * 1e7 / 33554432.0, 1e-6);
        // Rounding to the nearest step errs by at most half a step, 0.149 Hz, just inside this
        // limit. For 48000 the exact word would be 161061.27; it becomes 161061, which gives about
        // 47999.92 Hz.
        EXPECT_NEAR(Observe().clock().frame_rate, rate, 0.15);
        EXPECT_EQ(Observe().clock().source, card::ClockSource::Internal);
    }
}

// The worked examples of the card's counters: the period counter on the internal
// clock, the frequency counter on the AES input, and the word clock as super clock
// (frequency counter, prescaled) and as a multiple (period counter).
TEST_F(CardRegistersOnTheCardTest, RateCountersReadTheRatesOfTheirSignals) {
    struct Row {
        LONG source;
        double aesHz;
        double wordClockHz;
        UCHAR wordClockMode;
        LONG internalRate;
        LONG expected;
    };
    // In the AES rows and the last word-clock row the internal rate differs from the expected one,
    // so a counter that measured the card's own clock instead of the input would fail.
    const Row rows[] = {
        {CLOCK_SOURCE_INTERNAL, 0, 0, 0, 44100, 44100},
        {CLOCK_SOURCE_INTERNAL, 0, 0, 0, 48000, 48000},
        {CLOCK_SOURCE_AES, 44100, 0, 0, 48000, 44100},
        {CLOCK_SOURCE_AES, 48000, 0, 0, 44100, 48000},
        {CLOCK_SOURCE_WORD_CLOCK, 0, 12288000, 3, 48000, 48000}, // super clock 256 x 48 kHz
        {CLOCK_SOURCE_WORD_CLOCK, 0, 3072000, 1, 48000, 48000},  // super clock 64 x 48 kHz
        {CLOCK_SOURCE_WORD_CLOCK, 0, 12000, 6, 48000, 48000},    // word clock x4 at 48 kHz
        {CLOCK_SOURCE_WORD_CLOCK, 0, 44100, 4, 48000, 44100},    // word clock x1
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "source " << row.source << " expects " << row.expected);
        RunOnInternalClock(0, row.internalRate);
        // Both inputs are set for every row, to 0 where unused, so that no signal is left over
        // from the row before.
        Sim().knobs().set_aes_input_rate(row.aesHz);
        Sim().knobs().set_word_clock(row.wordClockHz);
        TClockSource* source = Source(0, row.source);
        // Limits wide enough to hold every expected rate, so a valid reading is not out of range.
        source->MinRate = 1000;
        source->MaxRate = 300000;
        source->Mode = row.wordClockMode;
        TRateCounter& counter = Card()->RateCounters[row.source];
        if (row.source == CLOCK_SOURCE_WORD_CLOCK) {
            // The word-clock mode picks the counter and its input.
            source->CounterCode = row.wordClockMode <= 3 ? 3 : 2;
            counter.StartCounter = StartWordClockCounter;
            counter.ReadCounter = ReadWordClockCounter;
        }
        counter.StartCounter(source);
        LONG done = 0;
        // The count takes time, so it is polled until ReadCounter reports a result, at most 100
        // times. If it never does, done stays 0 and the assertion below stops the test before a
        // rate is read.
        for (int step = 0; step < 100 && !done; ++step) {
            Wait(1);
            done = counter.ReadCounter(source);
        }
        ASSERT_EQ(done, 1);
        EXPECT_EQ(source->ReadRate(source), row.expected);
        EXPECT_EQ(source->Invalid, 0);
    }
}

TEST_F(CardRegistersOnTheCardTest, TheFrequencyCountIsReadAtTheRateWordsReadView) {
    Sim().knobs().set_aes_input_rate(48000);
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    Observe().clear_register_log();
    Card()->RateCounters[CLOCK_SOURCE_AES].StartCounter(aes);
    Wait(1);
    Card()->RateCounters[CLOCK_SOURCE_AES].ReadCounter(aes);
    EXPECT_EQ(Card()->RateCounters[CLOCK_SOURCE_AES].Value, 48000);
    bool readAt88 = false;
    for (const card::RegisterAccess& access : Observe().register_log()) {
        EXPECT_NE(access.offset, 0x8Cu);
        // The offset alone proves nothing, since the rate word is written at 0x88 too; only a read
        // there counts.
        readAt88 |= !access.write && access.offset == 0x88;
    }
    EXPECT_TRUE(readAt88);
}

TEST_F(CardRegistersOnTheCardTest, AnInputWithoutSignalReadsAsNoRateAndFlagsTheSourceInvalid) {
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    // With these limits a rate of 0 lies below the minimum.
    aes->MinRate = 16000;
    aes->MaxRate = 136000;
    Sim().knobs().set_aes_input_rate(0);
    Card()->RateCounters[CLOCK_SOURCE_AES].StartCounter(aes);
    Wait(1);
    Card()->RateCounters[CLOCK_SOURCE_AES].ReadCounter(aes);
    EXPECT_EQ(aes->ReadRate(aes), 0);
    EXPECT_EQ(aes->Invalid, 1);
}

TEST_F(CardRegistersOnTheCardTest, TheSpeedCodeMatchesTheCardsRate) {
    Card()->ClockMode = 2;
    SetDigitalInterfaceType(Card(), 2);
    // The card is not restarted between rates, so each speed code has to replace the one before
    // it, up to 96000 and then down to 22050.
    for (LONG rate : {44100, 96000, 22050}) {
        SCOPED_TRACE(rate);
        RunOnInternalClock(0, rate);
        SetSpeedMode(Card()->ClockDomain, rate);
        Wait(1);
        EXPECT_TRUE(Observe().rate_word_checks().speed_code_matches);
    }
}

} // namespace
