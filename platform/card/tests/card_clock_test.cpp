// Clocks through the bus: the internal rate word, clock selection of every source with its
// lock indications, the two rate counters with the driver's arithmetic, the sync bus between
// cards, clock loss and clock switches.
#include "card_test_fixture.h"

namespace card::testing {
namespace {

// The driver's conversions of the two counter readings.
std::uint32_t driver_frequency_rate(std::uint32_t n) {
    // Inverts a count of 256 clocks per frame gated for 1/4000 s, so rate = n * 4000 / 256. 48 kHz
    // counts 3072, and 3072 * 4000 >> 8 is 48000 again. A 16-bit n keeps every product here within
    // 32 bits.
    const std::uint32_t x = (n * 4000) >> 8;
    // Rounds to the nearest 50 Hz: x * 20 / 1000 is x / 50, and the 500 adds half a step. A count
    // of 2822 gives x = 44093, then 882360 / 1000 = 882 and 44100 Hz, which hides the fraction the
    // counter dropped.
    return ((x * 20 + 500) / 1000) * 50;
}

// Inverts a count of 10 MHz ticks over 16 input periods, where the register holds the tick count
// less one.
std::uint32_t driver_period_rate(std::uint32_t n) {
    // 0xFFFF is what the counter shows after a timeout with no input, so it must come out as "no
    // rate" and not as about 2400 Hz.
    if (n == 0 || n == 0xFFFF)
        return 0;
    // 16 periods at 10 MHz make 160000000 / (n + 1) Hz; dividing 1600000 instead and multiplying
    // by 100 afterwards rounds to 100 Hz. For n = 3627, 1600000 / 3628 is 441.01, so 44100.
    return std::uint32_t(std::lround(1600000.0 / (n + 1))) * 100;
}

class CardClockTest : public CardTest {};

// The rate word is a phase step per 100 ns tick against 2^25, so a frame lasts 2^25 / word ticks
// and the rate is word * 1e7 / 2^25.
TEST_F(CardClockTest, InternalRateWordGivesItsRate) {
    struct Case {
        double rate;
        std::uint32_t word;
    };
    // Each word is the nearest integer to rate * 2^25 / 1e7. 96000 gives 322122.55 and so 322123,
    // which shows rounding to nearest; truncation would give 322122.
    const Case cases[] = {{44100, 147975}, {48000, 161061}, {96000, 322123}, {192000, 644245}};
    CardSlot& c = add_card();
    for (const Case& k : cases) {
        EXPECT_EQ(rate_word(k.rate), k.word);
        use_internal_clock(c, k.rate);
        const double rate = c.card->observe().clock().frame_rate;
        // One step of the word is about 0.298 Hz, so the nearest word can miss the wanted rate by
        // up to 0.15 Hz. The exact comparison that follows pins the rate the word really stands
        // for.
        EXPECT_NEAR(rate, k.rate, 0.2) << k.rate;
        EXPECT_DOUBLE_EQ(rate, k.word * 1e7 / 33554432.0);
    }
}

TEST_F(CardClockTest, InternalOscillatorPpmOffsetMovesTheRate) {
    CardSlot& c = add_card();
    // 100 ppm of 48 kHz is 4.8 Hz, far beyond the 0.01 Hz tolerance below. The base is 47999.92
    // because the rate word's rounding is still in the result.
    c.card->knobs().configure([](CardConditions& k) { k.internal_ppm = 100.0; });
    use_internal_clock(c, 48000);
    EXPECT_NEAR(c.card->observe().clock().frame_rate, 47999.92 * 1.0001, 0.01);
}

// One row drives one counter: a nonzero frequency_select takes the frequency path, otherwise
// period_select is used. Inputs left at 0 Hz are absent.
struct CounterCase {
    const char* name;
    double word_clock_hz;
    double aes_hz;
    double internal_rate; // 0: R6 stays 0
    std::uint32_t frequency_select;
    std::uint32_t period_select;
    std::uint32_t expected_count;
    std::uint32_t expected_rate; // what the driver computes from the count
};

class CardCounterTest : public CardTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CardCounterTest, CountersReadTheWorkedExamples) {
    const CounterCase k = GetParam();
    CardSlot& c = add_card();
    c.card->knobs().set_word_clock(k.word_clock_hz);
    c.card->knobs().set_aes_input_rate(k.aes_hz);
    if (k.internal_rate > 0)
        c.write(reg::kRateWord, rate_word(k.internal_rate));
    if (k.frequency_select) {
        c.write(reg::kFrequencyCounterSelect, k.frequency_select);
        // Only the low 16 bits of the register carry the count when it is read; the value written
        // to the same register is the rate word.
        const std::uint32_t n = c.read(reg::kRateWord) & 0xFFFF;
        EXPECT_EQ(n, k.expected_count);
        EXPECT_EQ(driver_frequency_rate(n), k.expected_rate);
        return;
    }
    c.write(reg::kPeriodCounterSelect, k.period_select);
    // This read discards any measurement already flagged, since reading clears the new-measurement
    // bit. What the later read finds was therefore completed during the run between them.
    c.read(reg::kConverterPort);
    // Two full spans of the 16-bit counter, long enough for the slowest row: 16 periods at 12 kHz
    // take 13333 ticks.
    machine.run_for(2 * 65536);
    const std::uint32_t value = c.read(reg::kConverterPort);
    EXPECT_TRUE(value & reg::kPeriodNewMeasurement);
    EXPECT_EQ(value & reg::kPeriodCountMask, k.expected_count);
    EXPECT_EQ(driver_period_rate(value & reg::kPeriodCountMask), k.expected_rate);
}

// The AES input is counted at 256 times its frame rate (44100 * 256 / 4000 = 2822.4, read as
// 2822), but the word clock input is counted as it comes (12288000 / 4000 = 3072). Hence a 64x
// super clock at 48 kHz reads 768, and the driver's formula turns that into 12000, the same as a
// 12 kHz AES signal.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, CardCounterTest,
    ::testing::Values(CounterCase{"aes48k", 0, 48000, 0, reg::kFrequencyInputAes, 0, 3072, 48000},
                      CounterCase{"aes44k1", 0, 44100, 0, reg::kFrequencyInputAes, 0, 2822, 44100},
                      CounterCase{"sc256at48k", 12288000, 0, 0, reg::kFrequencyInputWordClock, 0, 3072,
                                  48000},
                      CounterCase{"sc64at48k", 3072000, 0, 0, reg::kFrequencyInputWordClock, 0, 768, 12000},
                      CounterCase{"internal48k", 0, 0, 48000, 0, reg::kPeriodInputInternal, 3332, 48000},
                      CounterCase{"internal44k1", 0, 0, 44100, 0, reg::kPeriodInputInternal, 3627, 44100},
                      CounterCase{"wcx4at48k", 12000, 0, 0, 0, reg::kPeriodInputWordClock, 13332, 12000},
                      CounterCase{"aes12k", 0, 12000, 0, reg::kFrequencyInputAes, 0, 768, 12000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardClockTest, PeriodCountSetsItsNewBitPerMeasurementAndAReadClearsIt) {
    CardSlot& c = add_card();
    c.write(reg::kRateWord, rate_word(48000));
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputInternal);
    // Selecting an input starts a measurement but flags nothing until 16 periods have passed.
    EXPECT_FALSE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
    machine.run_for(3400); // 16 periods of 48 kHz are 3333 ticks
    EXPECT_TRUE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
    // No time has passed since the previous read, so a cleared bit here can come only from that
    // read.
    EXPECT_FALSE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
    machine.run_for(3400);
    const std::uint32_t value = c.read(reg::kConverterPort);
    EXPECT_TRUE(value & reg::kPeriodNewMeasurement);
    // Measurements repeat without a new select write. The 3333.33 ticks are truncated to 3333 and
    // stored less one, giving 3332.
    EXPECT_EQ(value & reg::kPeriodCountMask, 3332u);
}

// With no edges the measurement ends when the 16-bit counter is full, after some 65536 ticks. It
// still sets the new bit, with 0xFFFF as the count, so a driver polling that bit does not wait
// forever.
TEST_F(CardClockTest, PeriodCounterTimesOutWithoutAnInput) {
    CardSlot& c = add_card();
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputWordClock);
    machine.run_for(65000);
    EXPECT_FALSE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
    // 65600 ticks since the select write, but only 600 since the last read: the bit can be set
    // here only if that read left the running measurement alone.
    machine.run_for(600);
    const std::uint32_t value = c.read(reg::kConverterPort);
    EXPECT_TRUE(value & reg::kPeriodNewMeasurement);
    EXPECT_EQ(value & reg::kPeriodCountMask, 0xFFFFu);
}

TEST_F(CardClockTest, SelectChangeRestartsThePeriodMeasurement) {
    CardSlot& c = add_card();
    c.write(reg::kRateWord, rate_word(48000));
    c.card->knobs().set_word_clock(48000);
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputInternal);
    machine.run_for(3000);
    // The internal measurement had 333 ticks to go. Without a restart it would finish within the
    // next 1000 ticks and be taken for a word clock reading.
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputWordClock);
    machine.run_for(1000);
    EXPECT_FALSE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
    // Now 3400 ticks after the change, just past the 3333 that 16 periods of the new input need.
    machine.run_for(2400);
    EXPECT_TRUE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
}

// One clock select code, the signals present at the inputs, and the clock the card must end up
// with.
struct SelectCase {
    const char* name;
    std::uint32_t select;
    double word_clock_hz;
    double aes_hz;
    double expected_rate; // 0: no frame clock
    ClockSource expected_source;
};

class CardSelectTest : public CardTest, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(CardSelectTest, ClockSelectRunsTheCardOnTheNamedSource) {
    const SelectCase k = GetParam();
    CardSlot& c = add_card();
    // The internal oscillator has a valid rate in every row, so the rows expecting no clock also
    // show that a missing source does not fall back to it.
    c.write(reg::kRateWord, rate_word(44100));
    c.card->knobs().set_word_clock(k.word_clock_hz);
    c.card->knobs().set_aes_input_rate(k.aes_hz);
    c.write(reg::kClockSelect, k.select);
    const ClockSnapshot clock = c.card->observe().clock();
    EXPECT_NEAR(clock.frame_rate, k.expected_rate, 0.05);
    // The rate alone cannot tell the sources apart in every row: the internal 44100 word lies
    // within the tolerance of a 44100 Hz word clock.
    EXPECT_EQ(clock.source, k.expected_source);
    EXPECT_EQ(c.read(reg::kFirmwarePort), reg::kTdmNotLocked); // a lone card is never TDM-locked
}

// The word clock codes multiply (48000 at X4 runs at 192000) and the super clock codes divide
// (6144000 / 128 = 48000). A 12 kHz AES signal gives no frame clock, although the frequency
// counter still measures it. An undefined code gives none even with both inputs running.
INSTANTIATE_TEST_SUITE_P(
    Sources, CardSelectTest,
    ::testing::Values(
        SelectCase{"internal", reg::kSelectInternal, 0, 0, 147975 * 1e7 / 33554432.0, ClockSource::Internal},
        SelectCase{"aes", reg::kSelectAes, 0, 96000, 96000, ClockSource::Aes},
        SelectCase{"aesOutsideReceiverRange", reg::kSelectAes, 0, 12000, 0, ClockSource::None},
        SelectCase{"wordClockX1", reg::kSelectWordClockX1, 44100, 0, 44100, ClockSource::WordClock},
        SelectCase{"wordClockX2", reg::kSelectWordClockX2, 48000, 0, 96000, ClockSource::WordClock},
        SelectCase{"wordClockX4", reg::kSelectWordClockX4, 48000, 0, 192000, ClockSource::WordClock},
        SelectCase{"superClock256", reg::kSelectSuperClock256, 12288000, 0, 48000, ClockSource::WordClock},
        SelectCase{"superClock128", reg::kSelectSuperClock128, 6144000, 0, 48000, ClockSource::WordClock},
        SelectCase{"superClock64", reg::kSelectSuperClock64, 3072000, 0, 48000, ClockSource::WordClock},
        SelectCase{"wordClockAbsent", reg::kSelectWordClockX1, 0, 0, 0, ClockSource::None},
        SelectCase{"syncBusWithoutMaster", reg::kSelectSyncBus, 0, 0, 0, ClockSource::None},
        SelectCase{"tdmWithoutMaster", reg::kSelectTdm, 0, 0, 0, ClockSource::None},
        SelectCase{"undefinedCode", 5, 48000, 48000, 0, ClockSource::None}),
    [](const auto& info) { return std::string(info.param.name); });

// The machine resolves clocks again only when something they follow changed: each input a
// running card's clock follows, changed after the card has settled (register reads in between,
// which resolve nothing), must still move the card to the new rate.
TEST_F(CardClockTest, ARunningCardFollowsEveryChangeOfWhatItsClockRunsOn) {
    // `change` is a plain function pointer, so the lambdas cannot capture anything and act on the
    // card through the slot they are given.
    struct Case {
        const char* name;
        std::uint32_t select;
        void (*change)(CardSlot&);
        double before, after;
    };
    const Case cases[] = {
        {"word clock rate", reg::kSelectWordClockX1, [](CardSlot& c) { c.card->knobs().set_word_clock(44100); },
         48000, 44100},
        {"AES input rate", reg::kSelectAes, [](CardSlot& c) { c.card->knobs().set_aes_input_rate(96000); }, 48000,
         96000},
        {"internal oscillator offset", reg::kSelectInternal,
         [](CardSlot& c) { c.card->knobs().configure([](CardConditions& k) { k.internal_ppm = 100.0; }); },
         161061 * 1e7 / 33554432.0, 161061 * 1e7 / 33554432.0 * 1.0001},
        {"rate word", reg::kSelectInternal, [](CardSlot& c) { c.write(reg::kRateWord, rate_word(96000)); },
         161061 * 1e7 / 33554432.0, 322123 * 1e7 / 33554432.0},
    };
    for (const Case& k : cases) {
        // A new card per case keeps one case's knobs and registers out of the next. The earlier
        // cards stay in the machine and go on running beside it.
        CardSlot& c = add_card();
        c.write(reg::kRateWord, rate_word(48000));
        c.card->knobs().set_word_clock(48000);
        c.card->knobs().set_aes_input_rate(48000);
        c.write(reg::kClockSelect, k.select);
        for (int read = 0; read < 3; ++read) {
            machine.run_for(kTicksPerMillisecond);
            c.read(reg::kFirmwarePort);
        }
        EXPECT_NEAR(c.card->observe().clock().frame_rate, k.before, 0.01) << k.name;
        k.change(c);
        // No time passes between the change and the check, so the new rate must hold at once and
        // not from the next frame or block.
        c.read(reg::kFirmwarePort);
        EXPECT_NEAR(c.card->observe().clock().frame_rate, k.after, 0.01) << k.name;
    }
}

// Writing the same undefined code again adds no second diagnostic, so a driver that rewrites the
// register does not flood the log.
TEST_F(CardClockTest, UndefinedSelectCodeIsReportedOnce) {
    CardSlot& c = add_card();
    c.write(reg::kClockSelect, 7);
    c.write(reg::kClockSelect, 7);
    EXPECT_EQ(c.card->observe().diagnostic_count(DiagnosticKind::UndefinedClockSelect), 1u);
}

TEST_F(CardClockTest, AesLockBitNeedsASignalAndAStartedSrc) {
    CardSlot& c = add_card();
    // The bit has inverted sense: set means unlocked, which is also the state of a card with
    // nothing connected.
    EXPECT_TRUE(c.read(reg::kDmaControl) & reg::kBank1SrcUnlocked);
    c.card->knobs().set_aes_input_rate(48000);
    // A valid signal is not enough while the SRC has not been started.
    EXPECT_TRUE(c.read(reg::kDmaControl) & reg::kBank1SrcUnlocked);
    // The bank-1 init: interface out of reset, start word to the receiver's SRC.
    c.write(reg::kBank1Lines, reg::kBank1InterfaceRunning);
    send_converter_word(c, 0x08, 5, 0x85);
    EXPECT_FALSE(c.read(reg::kDmaControl) & reg::kBank1SrcUnlocked);
    // Bypassing the SRC keeps it started; a reset of the interface stops it.
    c.write(reg::kBank1Lines, reg::kBank1InterfaceRunning | reg::kBank1SrcBypass);
    EXPECT_FALSE(c.read(reg::kDmaControl) & reg::kBank1SrcUnlocked);
    // The AES signal is still there, so the lock is lost through the reset alone.
    c.write(reg::kBank1Lines, 0);
    EXPECT_TRUE(c.read(reg::kDmaControl) & reg::kBank1SrcUnlocked);
}

class CardSyncBusTest : public CardTest {
protected:
    // Card 0 drives the sync bus on its internal clock at `rate`.
    CardSlot& make_master(double rate = 48000) {
        // Tests keep this reference while adding more cards, so it relies on add_card leaving
        // existing slots where they are.
        CardSlot& master = add_card();
        use_internal_clock(master, rate);
        master.write(reg::kSyncControl, reg::kSyncDriveBus);
        return master;
    }
};

TEST_F(CardSyncBusTest, SlaveOnTheSyncBusRunsAtTheMastersRateAndIsTdmLocked) {
    CardSlot& master = make_master(48000);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    const ClockSnapshot clock = slave.card->observe().clock();
    EXPECT_EQ(clock.source, ClockSource::SyncBus);
    // Exact equality: the slave takes over the master's rate itself, with the rounding of its rate
    // word, and not a nominal 48000.
    EXPECT_DOUBLE_EQ(clock.frame_rate, master.card->observe().clock().frame_rate);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), 0u);  // locked
    EXPECT_EQ(master.read(reg::kFirmwarePort), 0u); // the master is locked to its own clock
    slave.write(reg::kFrequencyCounterSelect, reg::kFrequencyInputSyncBus);
    // 47999.92 * 256 / 4000 is 3071.99, and the counter truncates. A nominal 48000 Hz would read
    // 3072.
    EXPECT_EQ(slave.read(reg::kRateWord) & 0xFFFF, 3071u); // 47999.92 Hz
    EXPECT_TRUE(master.card->observe().clock().sync_master);
    EXPECT_EQ(buses.sync_bus().master_slot, 0);
}

TEST_F(CardSyncBusTest, SlaveBlocksFollowTheMastersFrameClock) {
    CardSlot& master = make_master(48000);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    slave.write(reg::kClockMode, 1);
    init_dma(slave, 16);
    const Ticks start = start_card(master, 48000, 16);
    // The slave is started before the machine runs on, so both cards count the same frames from
    // the first one and their interrupt times can be compared tick for tick.
    slave.write(reg::kDmaControl, reg::kDmaStart);
    machine.run_until(internal_frames_end(start, 4 * 128, rate_word(48000)));
    ASSERT_EQ(slave.isr_times.size(), 4u);
    EXPECT_EQ(slave.isr_times, master.isr_times);
}

// With 128-frame halves the master's ring wraps every 256 frames. A slave started at frame 150
// waits for frame 256, so its first half ends at frame 384, the master's third event, and its
// second at 512, the fourth. Starting at once would put its events at 278 and 406.
TEST_F(CardSyncBusTest, AlignedStartWaitsForTheMastersRingWrap) {
    CardSlot& master = make_master(48000);
    CardSlot& slave = add_card();
    slave.card->knobs().configure([](CardConditions& k) { k.aligned_sync_start = true; });
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    slave.write(reg::kSyncControl, 3); // start-mode bits
    init_dma(slave, 16);
    const Ticks start = start_card(master, 48000, 16);
    machine.run_until(internal_frames_end(start, 150, rate_word(48000)));
    slave.write(reg::kDmaControl, reg::kDmaStart);
    // waiting_for_clock also covers this wait for the wrap, although the sync bus clock is
    // running.
    EXPECT_TRUE(slave.card->observe().dma().waiting_for_clock);
    machine.run_until(internal_frames_end(start, 4 * 128, rate_word(48000)));
    ASSERT_EQ(master.isr_times.size(), 4u);
    // The slave starts at the wrap after two halves: its first event is the master's third.
    ASSERT_EQ(slave.isr_times.size(), 2u);
    EXPECT_EQ(slave.isr_times[0], master.isr_times[2]);
    EXPECT_EQ(slave.isr_times[1], master.isr_times[3]);
}

// Over TDM the slave follows the same sync master, so the source is reported as SyncBus and there
// is no separate TDM source to expect.
TEST_F(CardSyncBusTest, SlaveSelectingTdmTakesTheSyncClockToo) {
    make_master(96000);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectTdm);
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::SyncBus);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), 0u);
}

TEST_F(CardSyncBusTest, TwoDriversLeaveTheSlavesWithoutAClock) {
    make_master(48000);
    CardSlot& second = add_card();
    use_internal_clock(second, 44100);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    // A second card merely running on its own clock disturbs nothing; the conflict begins when it
    // drives the bus too.
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::SyncBus);
    second.write(reg::kSyncControl, reg::kSyncDriveBus);
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::None);
    slave.write(reg::kFrequencyCounterSelect, reg::kFrequencyInputSyncBus);
    // With two drivers the bus carries no usable clock, so the counter reads 0 instead of either
    // card's rate.
    EXPECT_EQ(slave.read(reg::kRateWord), 0u);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), reg::kTdmNotLocked);
    EXPECT_EQ(buses.sync_bus().drivers, 2u);
    // The contention is recorded on the card that joined as second driver. Unlike the loop and
    // undefined-select tests, this one accepts more than one record.
    EXPECT_GE(second.card->observe().diagnostic_count(DiagnosticKind::SyncBusContention), 1u);
}

TEST_F(CardSyncBusTest, BrokenCableCutsOnlyThatSlave) {
    make_master(48000);
    CardSlot& cut = add_card();
    CardSlot& intact = add_card();
    cut.write(reg::kClockSelect, reg::kSelectSyncBus);
    intact.write(reg::kClockSelect, reg::kSelectSyncBus);
    // The cable condition belongs to one card, so the bus itself and its other listeners keep
    // their clock.
    cut.card->knobs().configure([](CardConditions& k) { k.on_sync_bus = false; });
    EXPECT_EQ(cut.card->observe().clock().source, ClockSource::None);
    EXPECT_EQ(intact.card->observe().clock().source, ClockSource::SyncBus);
    // The TDM link still carries the clock.
    cut.write(reg::kClockSelect, reg::kSelectSyncBus | reg::kClockSelectSyncOverTdm);
    EXPECT_EQ(cut.card->observe().clock().source, ClockSource::SyncBus);
}

// A slave that has settled on the TDM link's clock (register reads in between resolve
// nothing) loses the clock and its TDM lock when that cable breaks, and gets both back when it
// is mended.
TEST_F(CardSyncBusTest, ASettledSlaveFollowsItsTdmCableBreakingAndComingBack) {
    make_master(48000);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectTdm);
    for (int read = 0; read < 3; ++read) {
        machine.run_for(kTicksPerMillisecond);
        EXPECT_EQ(slave.read(reg::kFirmwarePort), 0u); // locked
    }
    slave.card->knobs().configure([](CardConditions& k) { k.on_tdm_bus = false; });
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::None);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), reg::kTdmNotLocked);
    slave.card->knobs().configure([](CardConditions& k) { k.on_tdm_bus = true; });
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::SyncBus);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), 0u);
}

// A master that takes its clock from the bus it drives has nothing to run on. The slave loses its
// clock with it, and the loop is recorded once on the master, although two cards are affected.
TEST_F(CardSyncBusTest, MasterRunningOnTheSyncBusFormsALoop) {
    CardSlot& master = make_master(48000);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    master.write(reg::kClockSelect, reg::kSelectSyncBus);
    EXPECT_EQ(master.card->observe().clock().source, ClockSource::None);
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::None);
    EXPECT_EQ(master.card->observe().diagnostic_count(DiagnosticKind::SyncBusLoop), 1u);
}

TEST_F(CardClockTest, LostClockStallsTheTransferAndItResumesWhereItStopped) {
    CardSlot& c = add_card();
    c.card->knobs().set_word_clock(48000);
    c.write(reg::kClockSelect, reg::kSelectWordClockX1);
    c.write(reg::kClockMode, 1);
    init_dma(c, 16);
    c.write(reg::kDmaControl, reg::kDmaStart);
    // 20000 ticks are exactly 96 periods of 48 kHz, and the frame ending on that last tick counts
    // as transferred. That leaves 32 of the 128 frames in this half.
    machine.run_for(2 * kTicksPerMillisecond); // 96 frames
    c.card->knobs().set_word_clock(0);
    const std::uint32_t stopped_at = c.card->observe().dma().position;
    EXPECT_EQ(stopped_at, 96u);
    machine.run_for(100 * kTicksPerMillisecond);
    EXPECT_TRUE(c.isr_times.empty());
    EXPECT_TRUE(c.card->observe().dma().waiting_for_clock);
    const Ticks back = machine.now();
    c.card->knobs().set_word_clock(48000);
    // 1 ms holds 48 frames: enough for the missing 32, too few for another half, so exactly one
    // interrupt is due.
    machine.run_for(kTicksPerMillisecond); // 32 frames finish the half
    ASSERT_EQ(c.isr_times.size(), 1u);
    // Frames are timed from the moment the clock returns: 32 periods are 6666.67 ticks, rounded up
    // to 6667. The 100 ms without a clock neither add frames nor shift the phase.
    EXPECT_EQ(c.isr_times[0], back + Ticks(std::ceil(32 * 1e7 / 48000)));
}

TEST_F(CardClockTest, FreeRunOnLossKeepsTheLastRate) {
    CardSlot& c = add_card();
    c.card->knobs().configure([](CardConditions& k) { k.clock_loss = ClockLossBehaviour::FreeRun; });
    c.card->knobs().set_word_clock(48000);
    c.write(reg::kClockSelect, reg::kSelectWordClockX1);
    init_dma(c, 16);
    c.write(reg::kDmaControl, reg::kDmaStart);
    machine.run_for(kTicksPerMillisecond);
    c.card->knobs().set_word_clock(0);
    EXPECT_EQ(c.card->observe().clock().source, ClockSource::FreeRun);
    machine.run_for(100 * kTicksPerMillisecond);
    // The 1 ms before the loss counts as well, 4848 frames in all. The 38th block would end at
    // frame 4864, so the count is still 37.
    EXPECT_EQ(c.card->observe().dma().block_events, 37u); // 4800 frames / 128
}

TEST_F(CardSyncBusTest, SlaveFreeRunsWhenTheMasterStopsDriving) {
    CardSlot& master = make_master(48000);
    CardSlot& slave = add_card();
    slave.card->knobs().configure([](CardConditions& k) { k.clock_loss = ClockLossBehaviour::FreeRun; });
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    init_dma(slave, 16);
    slave.write(reg::kDmaControl, reg::kDmaStart);
    machine.run_for(kTicksPerMillisecond);
    master.write(reg::kSyncControl, 0);
    EXPECT_EQ(slave.card->observe().clock().source, ClockSource::FreeRun);
    // The slave's own rate word was never written, so this rate can only be the one it last
    // received from the master.
    EXPECT_NEAR(slave.card->observe().clock().frame_rate, 47999.92, 0.01);
    machine.run_for(kTicksPerSecond);
    // 1 ms on the bus and 1 s of free run at 47999.92 Hz give 48047.9 frames; a gap of more than
    // two frames at the change of source would fail here.
    EXPECT_NEAR(double(slave.card->observe().dma().frames_transferred), 48048.0, 2.0);
}

TEST_F(CardClockTest, RateChangeKeepsThePhaseAndTakesTheNewPeriod) {
    CardSlot& c = add_card();
    const Ticks start = start_card(c, 48000, 16);
    const std::uint32_t w48 = rate_word(48000);
    const std::uint32_t w96 = rate_word(96000);
    machine.run_until(internal_frames_end(start, 64, w48)); // frame 64 completes now
    const Ticks change = machine.now();
    c.write(reg::kRateWord, w96);
    // 1 ms at 96 kHz is 96 frames: past the 64 that complete the half, short of the next one.
    machine.run_until(change + kTicksPerMillisecond);
    ASSERT_EQ(c.isr_times.size(), 1u);
    // 64 more frames at 96 kHz after the frame that completed at the change.
    const double exact = 64 * 33554432.0 / w48 + 64 * 33554432.0 / w96;
    // 13333.36 ticks for the first 64 frames and 6666.66 for the rest sum to 20000.01, so the
    // interrupt falls on tick 20001 after the start.
    EXPECT_EQ(c.isr_times[0], start + Ticks(std::ceil(exact)));
}

TEST_F(CardClockTest, SpeedCodeAndRateWordsAreCheckedAgainstTheFrameRate) {
    CardSlot& c = add_card();
    use_internal_clock(c, 44100);
    c.write(reg::kClockMode, 1);
    c.write(reg::kSpeedCode, 2);
    send_converter_word(c, 0x04, 2, 0x40);
    RateWordChecks checks = c.card->observe().rate_word_checks();
    EXPECT_TRUE(checks.speed_code_matches);
    EXPECT_EQ(checks.codec_rate_class, RateWordCheck::Matches);
    // The speed code stays at 2; changing the clock mode alone makes it wrong, because the code
    // expected for a frame rate depends on the mode.
    c.write(reg::kClockMode, 3);
    // `checks` is a copy taken before the write, so it has to be fetched again to see the new
    // mode.
    checks = c.card->observe().rate_word_checks();
    EXPECT_FALSE(checks.speed_code_matches);
    EXPECT_EQ(checks.expected_speed_code, 0u);
}

} // namespace
} // namespace card::testing
