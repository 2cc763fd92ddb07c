// Injected faults and conditions, each seen through the bus as the driver would see it: DMA
// that never gets ready or never delivers blocks, missing, sparse, spurious and shared
// interrupts, extra status events, register loss, counter and lock faults, SRC conditions,
// firmware and identity faults, unusable DMA configurations.
#include "card_test_fixture.h"

namespace card::testing {
namespace {

// Most tests here run at the 48 kHz and block size of 16 that half_ring_end assumes. A test that
// starts the card with other values cannot use that helper for its instants.
class CardFaultTest : public CardTest {
protected:
    // Counts from the start and not from the previous boundary: halves = 3 is the end of 384
    // frames, about 8 ms. One half lasts about 2.67 ms.
    Ticks half_ring_end(Ticks start, std::uint64_t halves) {
        return internal_frames_end(start, halves * 128, rate_word(48000));
    }
};

TEST_F(CardFaultTest, InjectedDmaErrorBitsStayAfterInitAndWithholdReady) {
    CardSlot& c = add_card();
    // The bits are set before init_dma, so the error is in place when the engine decides whether
    // it is ready.
    c.card->knobs().configure([](CardConditions& k) { k.dma_error_bits = 0x4; });
    init_dma(c);
    const std::uint32_t status = c.read(reg::kStatus);
    // The low four bits must equal 0x4 exactly: the injected error shows and no other error
    // accompanies it.
    EXPECT_EQ(status & 0xFu, 0x4u);
    EXPECT_FALSE(status & reg::kStatusDmaReady);
}

// Two different ways to get no blocks. ready_expected tells them apart as the driver could, since
// an ignored start still shows a ready engine.
struct StartFault {
    const char* name;
    bool never_ready;
    bool start_ignored;
    bool ready_expected;
};

class CardStartFaultTest : public CardFaultTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(CardStartFaultTest, NoBlockEventsComeAfterTheStart) {
    const StartFault k = GetParam();
    CardSlot& c = add_card();
    c.card->knobs().configure([&](CardConditions& conditions) {
        conditions.dma_never_ready = k.never_ready;
        conditions.dma_start_ignored = k.start_ignored;
    });
    start_card(c);
    EXPECT_EQ((c.read(reg::kStatus) & reg::kStatusDmaReady) != 0, k.ready_expected);
    // 250 ms would hold 93 complete half rings at 48 kHz, so the silence cannot be a late first
    // block.
    machine.run_for(250 * kTicksPerMillisecond);
    EXPECT_TRUE(c.isr_times.empty());
    EXPECT_FALSE(c.card->observe().dma().started);
}

// The lambda turns the name field into the test's suffix. GoogleTest accepts only letters, digits
// and underscores there, and the names must differ within a suite.
INSTANTIATE_TEST_SUITE_P(Faults, CardStartFaultTest,
                         ::testing::Values(StartFault{"neverReady", true, false, false},
                                           StartFault{"startIgnored", false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardFaultTest, SparseInterruptsDeliverEveryNthBlockAndLatchOverruns) {
    CardSlot& c = add_card();
    c.card->knobs().configure([](CardConditions& k) { k.deliver_every_nth_block = 3; });
    const Ticks start = start_card(c);
    machine.run_until(half_ring_end(start, 6));
    // Of six boundaries the third and sixth reach the routine; 1, 2, 4 and 5 are withheld, which
    // makes the count of 4 below.
    ASSERT_EQ(c.isr_times.size(), 2u);
    EXPECT_EQ(c.isr_times[0], half_ring_end(start, 3));
    // Withheld events are still latched. By the third boundary the first has gone unread past
    // another one, so the first interrupt the driver sees already carries an overrun.
    EXPECT_TRUE(c.isr_status[0] & reg::kStatusOverrun);
    EXPECT_EQ(c.card->observe().dma().interrupts_withheld, 4u);
}

TEST_F(CardFaultTest, StartDelayStretchesTheFirstBlock) {
    CardSlot& c = add_card();
    // The delay counts from the start bit, whose instant start_card returns. The first event is
    // then due at about 302.7 ms: after the first stop at 250 ms and before the second at 310 ms.
    c.card->knobs().configure([](CardConditions& k) { k.start_delay = 300 * kTicksPerMillisecond; });
    const Ticks start = start_card(c);
    machine.run_for(250 * kTicksPerMillisecond);
    EXPECT_TRUE(c.isr_times.empty());
    machine.run_for(60 * kTicksPerMillisecond);
    ASSERT_FALSE(c.isr_times.empty());
    EXPECT_GT(c.isr_times[0], start + 300 * kTicksPerMillisecond);
}

TEST_F(CardFaultTest, DroppedInterruptLeavesTheEventLatchedForAnOverrun) {
    CardSlot& c = add_card();
    // Drops the delivery and not the event. The first boundary neither runs the routine nor
    // asserts the line, but its block bit stays latched, so the second boundary finds it unread
    // and adds the overrun.
    c.card->knobs().drop_next_interrupts(1);
    const Ticks start = start_card(c);
    machine.run_until(half_ring_end(start, 1));
    EXPECT_TRUE(c.isr_times.empty());
    EXPECT_FALSE(machine.line_asserted(c.line));
    machine.run_until(half_ring_end(start, 2));
    ASSERT_EQ(c.isr_times.size(), 1u);
    EXPECT_EQ(c.isr_status[0] & (reg::kStatusBlock | reg::kStatusOverrun),
              reg::kStatusBlock | reg::kStatusOverrun);
}

TEST_F(CardFaultTest, SpuriousInterruptCarriesNoEventBits) {
    CardSlot& c = add_card();
    c.card->knobs().inject_spurious_interrupt();
    // The routine runs within the injection itself, without the machine being advanced.
    ASSERT_EQ(c.isr_status.size(), 1u);
    EXPECT_EQ(c.isr_status[0] & 0x4900u, 0u);
    // With no event bit in the status the routine does not claim the interrupt, and the machine
    // counts it as unclaimed. The line must be released all the same, or the routine would be
    // called again and again.
    EXPECT_EQ(machine.unclaimed_interrupts(c.line), 1u);
    EXPECT_FALSE(machine.line_asserted(c.line));
}

TEST_F(CardFaultTest, SharedLineRunsEveryIsrAndOnlyTheOwnerClaims) {
    CardSlot& owner = add_card({}, 0);
    CardSlot& other = add_card({}, 0);
    const Ticks start = start_card(owner);
    machine.run_until(half_ring_end(start, 2));
    EXPECT_EQ(owner.isr_status.size(), 2u);
    // The idle card's routine runs at both interrupts and finds no event of its own. An interrupt
    // counts as unclaimed only if no routine on the line claims it, and here the owner claims
    // both.
    ASSERT_EQ(other.isr_status.size(), 2u);
    EXPECT_EQ(other.isr_status[0] & 0x4900u, 0u);
    EXPECT_EQ(machine.unclaimed_interrupts(0), 0u);
}

TEST_F(CardFaultTest, ExtraStatusEventsShowOnceAtTheNextRead) {
    CardSlot& c = add_card();
    // Keeps the routine from reading the status, because a read would consume the events before
    // the test looks.
    c.isr_reads_status = false;
    const std::uint32_t events =
        reg::kStatusSpareEvent9 | reg::kStatusSpareEvent10 | reg::kStatusSpareEvent12;
    // With false as the second argument the events are latched without asserting the line, so they
    // are seen only when something else makes the driver read the status.
    c.card->knobs().inject_status_events(events, false);
    EXPECT_FALSE(machine.line_asserted(c.line));
    EXPECT_EQ(c.read(reg::kStatus) & events, events);
    EXPECT_EQ(c.read(reg::kStatus) & events, 0u);
}

TEST_F(CardFaultTest, InputOverloadFlagShowsAsStatusBit13) {
    CardSlot& c = add_card();
    c.card->knobs().set_input_overload(true);
    EXPECT_TRUE(c.read(reg::kStatus) & reg::kStatusInputOverload);
    EXPECT_TRUE(c.read(reg::kStatus) & reg::kStatusInputOverload); // a state, not an event
    c.card->knobs().set_input_overload(false);
    EXPECT_FALSE(c.read(reg::kStatus) & reg::kStatusInputOverload);
}

TEST_F(CardFaultTest, RegisterLossStopsTheCardAndKeepsTheDspProgram) {
    CardSlot& c = add_card();
    load_program(c, own_playback_program(1));
    // Gives a converter register a value other than its 0 after a loss, so that the check on
    // register 6 below can tell the difference.
    send_converter_word(c, 0x04, 6, 0xFF);
    const Ticks start = start_card(c);
    machine.run_until(half_ring_end(start, 1));
    c.card->knobs().lose_registers();
    EXPECT_EQ(c.read(reg::kStatus), reg::kStatusNotInitialised);
    EXPECT_EQ(c.read(reg::kClockMode), 0u);
    EXPECT_EQ(c.read(reg::kDmaAddress), 0u);
    EXPECT_EQ(c.card->observe().converter_bus().codec().reg(6), 0u);
    // The DSP program is the exception: its coefficient outlives this kind of loss and is wiped
    // only by the full power loss at the end of the test.
    EXPECT_EQ(c.card->observe().dsp().program()[48 + 15].coefficient, 8192);
    machine.run_for(100 * kTicksPerMillisecond);
    // The one interrupt is from before the loss. Another 100 ms adds none, so the transfer has
    // really ended and its pending boundary is gone.
    EXPECT_EQ(c.isr_times.size(), 1u);

    // Rewriting the registers brings the transfer back.
    start_card(c);
    // 10 ms holds three half rings, enough for new interrupts to show after the registers have
    // been rewritten.
    machine.run_for(10 * kTicksPerMillisecond);
    EXPECT_GT(c.isr_times.size(), 1u);

    // Has to come last, because it also wipes the program that the earlier check needs.
    c.card->knobs().lose_registers(/*full_power_loss=*/true);
    EXPECT_EQ(c.card->observe().dsp().program()[48 + 15].coefficient, 0);
}

TEST_F(CardFaultTest, FlickerOfAnInputShowsBrieflyInTheCounter) {
    CardSlot& c = add_card();
    c.card->knobs().set_aes_input_rate(48000);
    // The input is gone from 10 to 12 ms. The probes at 5, 11 and 13 ms fall before, inside and
    // after the gap.
    c.card->knobs().schedule_aes_input_rate(
        frequency_dropout(10 * kTicksPerMillisecond, 2 * kTicksPerMillisecond, 48000));
    c.write(reg::kFrequencyCounterSelect, reg::kFrequencyInputAes);
    const Ticks probes[] = {5, 11, 13};
    const std::uint32_t expected[] = {3072, 0, 3072};
    for (std::size_t i = 0; i < 3; ++i) {
        machine.run_until(probes[i] * kTicksPerMillisecond);
        // The count follows the signal at once, because the realistic gate is off in this test.
        // With it on, a gap of 2 ms could not be read this way.
        EXPECT_EQ(c.read(reg::kRateWord), expected[i]) << "at " << probes[i] << " ms";
    }
}

TEST_F(CardFaultTest, RampedInputMovesTheCounterAndTheFrameRate) {
    CardSlot& c = add_card();
    c.card->knobs().set_word_clock(48000);
    // 960 Hz in ten steps over 100 ms makes 96 Hz a step. Halfway, five steps are done: 48000 +
    // 480 = 48480.
    c.card->knobs().schedule_word_clock(frequency_ramp(0, 100 * kTicksPerMillisecond, 48000, 48960, 10));
    c.write(reg::kClockSelect, reg::kSelectWordClockX1);
    machine.run_for(50 * kTicksPerMillisecond);
    // The card takes its clock from the word clock input, so its frame rate has to move with the
    // ramp while the clock registers stay as they are.
    EXPECT_DOUBLE_EQ(c.card->observe().clock().frame_rate, 48480);
    machine.run_for(60 * kTicksPerMillisecond);
    EXPECT_DOUBLE_EQ(c.card->observe().clock().frame_rate, 48960);
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputWordClock);
    machine.run_for(kTicksPerMillisecond);
    // The period count falls as the rate rises: 1.6e8 / 48960 is 3267.97, rounded to 3268, less
    // one gives 3267. The mask removes the other bits that share the port.
    EXPECT_EQ(c.read(reg::kConverterPort) & reg::kPeriodCountMask,
              std::uint32_t(std::lround(1.6e8 / 48960)) - 1);
}

TEST_F(CardFaultTest, StuckFrequencyCounterKeepsItsValue) {
    CardSlot& c = add_card();
    c.card->knobs().set_aes_input_rate(48000);
    c.write(reg::kFrequencyCounterSelect, reg::kFrequencyInputAes);
    // The counter sticks only after it has shown 48 kHz. The later change to 96 kHz would double a
    // working counter to 6144, so 3072 proves that the old value was kept.
    c.card->knobs().configure([](CardConditions& k) { k.frequency_counter_stuck = true; });
    c.card->knobs().set_aes_input_rate(96000);
    EXPECT_EQ(c.read(reg::kRateWord), 3072u);
}

TEST_F(CardFaultTest, PeriodCounterThatNeverCompletesNeverSetsItsBit) {
    CardSlot& c = add_card();
    c.card->knobs().configure([](CardConditions& k) { k.period_counter_never_completes = true; });
    // This register works differently in each direction: a write sets the internal clock's rate
    // word, while a read, as in the tests around this one, returns the frequency count.
    c.write(reg::kRateWord, rate_word(48000));
    c.write(reg::kPeriodCounterSelect, reg::kPeriodInputInternal);
    machine.run_for(100 * kTicksPerMillisecond);
    // A driver that waits for this bit would wait for ever, so the count alone must not be taken
    // as a finished measurement.
    EXPECT_FALSE(c.read(reg::kConverterPort) & reg::kPeriodNewMeasurement);
}

TEST_F(CardFaultTest, RealisticGateDelaysTheFrequencyCount) {
    CardSlot& c = add_card();
    c.card->knobs().configure([](CardConditions& k) { k.realistic_frequency_gate = true; });
    c.card->knobs().set_aes_input_rate(48000);
    c.write(reg::kFrequencyCounterSelect, reg::kFrequencyInputAes);
    machine.run_for(60 * kTicksPerMillisecond);
    // 3072 counts at 48 kHz take 64 ms. At 60 ms the gate is still open and the register reads 0,
    // not a partial count; 5 ms later the full value is there.
    EXPECT_EQ(c.read(reg::kRateWord), 0u);
    machine.run_for(5 * kTicksPerMillisecond);
    EXPECT_EQ(c.read(reg::kRateWord), 3072u);
}

// The expected values are what the firmware port returns when read: 0 while locked and 1 while
// unlocked, first right after the setup and again 15 ms later.
struct LockOverrideCase {
    const char* name;
    TdmLockOverride mode;
    std::uint32_t expected_at_0ms;
    std::uint32_t expected_at_15ms;
};

class CardTdmLockTest : public CardFaultTest, public ::testing::WithParamInterface<LockOverrideCase> {};

TEST_P(CardTdmLockTest, TdmLockIndicationFollowsTheOverride) {
    const LockOverrideCase k = GetParam();
    CardSlot& master = add_card();
    use_internal_clock(master, 48000);
    // The first card has to drive the bus with a running clock, otherwise the second would have
    // nothing to lock to and even the normal case would read unlocked.
    master.write(reg::kSyncControl, reg::kSyncDriveBus);
    CardSlot& slave = add_card();
    slave.write(reg::kClockSelect, reg::kSelectSyncBus);
    slave.card->knobs().configure([&](CardConditions& conditions) {
        conditions.tdm_lock = k.mode;
        // The period is set in all cases but matters only for flapping, where 0 ms falls in a
        // locked phase and 15 ms in an unlocked one.
        conditions.tdm_flap_period = 10 * kTicksPerMillisecond;
    });
    EXPECT_EQ(slave.read(reg::kFirmwarePort), k.expected_at_0ms);
    machine.run_for(15 * kTicksPerMillisecond);
    EXPECT_EQ(slave.read(reg::kFirmwarePort), k.expected_at_15ms);
}

INSTANTIATE_TEST_SUITE_P(Overrides, CardTdmLockTest,
                         ::testing::Values(LockOverrideCase{"normal", TdmLockOverride::Normal, 0, 0},
                                           LockOverrideCase{"forcedOff", TdmLockOverride::ForcedUnlocked, 1,
                                                            1},
                                           LockOverrideCase{"flapping", TdmLockOverride::Flapping, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SrcCase {
    const char* name;
    bool fitted;
    bool forced_unlock;
    std::uint32_t expected_bits; // R26 bits 11 and 12 with a valid AES signal, before any start word
};

class CardSrcTest : public CardFaultTest, public ::testing::WithParamInterface<SrcCase> {};

TEST_P(CardSrcTest, SrcFittingAndUnlockShowInBank1Status) {
    const SrcCase k = GetParam();
    CardConfig config;
    // These conditions go into the configuration the card is built from, so they hold from its
    // first moment and not from a later knob call.
    config.conditions.converter_bus.src_fitted = k.fitted;
    config.conditions.aes_forced_unlock = k.forced_unlock;
    CardSlot& c = add_card(config);
    c.card->knobs().set_aes_input_rate(48000);
    // Reading the DMA control register returns the bank-1 status lines and not the control bits
    // written to it.
    EXPECT_EQ(c.read(reg::kDmaControl) & (reg::kBank1SrcUnlocked | reg::kBank1NoSrc), k.expected_bits);
}

// A fitted converter that was not started reads as unlocked without any fault. A missing one sets
// only its own bit, unless the unlock is forced as well.
INSTANTIATE_TEST_SUITE_P(Conditions, CardSrcTest,
                         ::testing::Values(SrcCase{"fittedNotStarted", true, false, reg::kBank1SrcUnlocked},
                                           SrcCase{"notFitted", false, false, reg::kBank1NoSrc},
                                           SrcCase{"notFittedForcedUnlock", false, true,
                                                   reg::kBank1NoSrc | reg::kBank1SrcUnlocked}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardFaultTest, AesAtAnotherRateWithoutSrcCountsUnsynchronisedFrames) {
    CardSlot& c = add_card();
    // Makes frames that arrive at the wrong rate read as zero, so the ring shows whether a sample
    // got through. The input runs at 44.1 kHz against the card's 48 kHz.
    c.card->knobs().configure([](CardConditions& k) { k.zero_unsynchronised_aes = true; });
    c.card->knobs().set_aes_input_rate(44100);
    c.card->knobs().connect_input(PhysicalInput::Aes, make_constant(777, 777));
    const Ticks start = start_card(c);
    machine.run_until(half_ring_end(start, 1));
    EXPECT_EQ(c.card->observe().unsynchronised_aes_frames(), 128u);
    EXPECT_EQ(ring_word(c, 2, 10), 0u);

    // With the SRC started and in the path the frames arrive.
    c.write(reg::kBank1Lines, reg::kBank1InterfaceRunning);
    send_converter_word(c, 0x08, 5, 0x85);
    EXPECT_TRUE(c.card->observe().src_path_active());
    // Index 10 was filled with zero on the first lap and is next written at frame 266. That lies
    // in the third half ring, so stopping after the second would still show the old zero.
    machine.run_until(half_ring_end(start, 3));
    EXPECT_EQ(ring_word(c, 2, 10), 777u);
}

TEST_F(CardFaultTest, ChipThatIgnoresWordsKeepsItsRegisters) {
    CardConfig config;
    // Entry 0 is the codec, as the checks on its register and on the bus faults show.
    config.conditions.converter_bus.chip_ignores_words[0] = true;
    CardSlot& c = add_card(config);
    send_converter_word(c, 0x04, 6, 0xFF);
    const ConverterBus& bus = c.card->observe().converter_bus();
    EXPECT_EQ(bus.codec().reg(6), 0u);
    // Fatal, because back() on an empty list is undefined. The word is not lost silently: the bus
    // records why the chip did not take it.
    ASSERT_FALSE(bus.faults().empty());
    EXPECT_EQ(bus.faults().back().error, ConverterBusError::ChipIgnoresWords);
}

struct DmaConfigCase {
    const char* name;
    std::uint32_t block_samples;
    bool address_outside_ram;
};

class CardDmaConfigTest : public CardFaultTest, public ::testing::WithParamInterface<DmaConfigCase> {};

TEST_P(CardDmaConfigTest, UnusableDmaConfigurationFlagsAnErrorAndTransfersNothing) {
    const DmaConfigCase k = GetParam();
    CardSlot& c = add_card();
    if (k.address_outside_ram)
        c.ring_address = machine.ram_base() + machine.ram_size() - 0x1000;
    start_card(c, 48000, k.block_samples);
    // One comparison covers both bits: the error must be set and ready must be clear.
    EXPECT_EQ(c.read(reg::kStatus) & (reg::kStatusConfigError | reg::kStatusDmaReady),
              reg::kStatusConfigError);
    machine.run_for(100 * kTicksPerMillisecond);
    EXPECT_TRUE(c.isr_times.empty());
}

// Each row breaks a single rule. 130 is even and fails only for being above 128, and 17 is in
// range and fails only for being odd.
INSTANTIATE_TEST_SUITE_P(Configurations, CardDmaConfigTest,
                         ::testing::Values(DmaConfigCase{"zeroBlock", 0, false},
                                           DmaConfigCase{"oddBlock", 17, false},
                                           DmaConfigCase{"blockAbove128", 130, false},
                                           DmaConfigCase{"ringOutsideRam", 16, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardFaultTest, WrongRevisionShowsInTheHardwareIds) {
    CardSlot& c = add_card();
    PciIdentity identity;
    identity.revision = 0x05;
    identity.subsystem_id = 0x0002;
    c.card->knobs().set_pci_identity(identity, /*override_revision=*/true);
    // The subsystem part of a PCI hardware ID puts the subsystem ID before its vendor: 0x0002
    // becomes the leading 0002 of 000210EE. The other fields keep the defaults of PciIdentity.
    EXPECT_EQ(c.card->pci_identity().hardware_ids().front(), "PCI\\VEN_1F3A&DEV_4444&SUBSYS_000210EE&REV_05");
}

// One firmware upload through the port: program mode, clocked 2-bit symbols, end of the run.
void upload_firmware(CardSlot& c, unsigned symbols) {
    c.write(reg::kFirmwarePort, reg::kFirmwareProgram);
    for (unsigned i = 0; i < symbols; ++i) {
        const std::uint32_t v = reg::kFirmwareProgram | (i & 3u);
        // Each symbol takes two writes, first the data with the clock low and then the same data
        // with the clock high. The program bit stays set in both, since clearing it ends the run.
        c.write(reg::kFirmwarePort, v);
        c.write(reg::kFirmwarePort, v | reg::kFirmwareClock);
        // The verify line must echo bit 0 of the symbol just clocked in: symbols 0, 1, 2, 3 give
        // clear, set, clear, set.
        EXPECT_EQ((c.read(reg::kDmaControl) & reg::kBank1FirmwareVerify) != 0, (i & 1u) != 0);
    }
    c.write(reg::kFirmwarePort, 0);
}

TEST_F(CardFaultTest, UploadedFirmwareShowsItsRevisionAfterThePowerCycle) {
    CardConfig config;
    config.conditions.firmware.initial_revision = 0x05;
    CardSlot& c = add_card(config);
    EXPECT_EQ(c.card->pci_identity().revision, 0x05);
    upload_firmware(c, 16);
    EXPECT_EQ(c.card->pci_identity().revision, 0x05); // the running card keeps its firmware
    c.card->power_cycle();
    // The revision rises from 0x05 to 0x06 only here, so the new firmware is loaded at power-up
    // and not when the upload ends.
    EXPECT_EQ(c.card->pci_identity().revision, 0x06);
}

TEST_F(CardFaultTest, PowerCycleDuringAnUploadLeavesABlankCard) {
    CardSlot& c = add_card();
    c.write(reg::kFirmwarePort, reg::kFirmwareProgram);
    c.write(reg::kFirmwarePort, reg::kFirmwareProgram | 1);
    c.write(reg::kFirmwarePort, reg::kFirmwareProgram | 1 | reg::kFirmwareClock);
    // The program bit is still set at this point, so the upload was never closed. The card comes
    // up with neither the old firmware nor the new one.
    c.card->power_cycle();
    EXPECT_EQ(c.card->pci_identity().revision, 0x00);
    init_dma(c);
    const std::uint32_t status = c.read(reg::kStatus);
    // All error bits must be set together, hence the comparison with the whole mask. A blank card
    // still answers on the bus but does not get ready after a normal init.
    EXPECT_EQ(status & reg::kStatusDmaErrors, reg::kStatusDmaErrors);
    EXPECT_FALSE(status & reg::kStatusDmaReady);
}

TEST_F(CardFaultTest, PeakWordsCanBeForcedAndReadThroughTheIndexRegister) {
    CardSlot& c = add_card();
    c.card->knobs().pin_peak_word(3, 0x1234);
    c.write(reg::kPeakIndex, 3);
    // A write to this register selects a peak word and a read returns it. A pinned word survives
    // being read, unlike a measured one, which the first read resets.
    EXPECT_EQ(c.read(reg::kPeakIndex), 0x1234u);
    EXPECT_EQ(c.read(reg::kPeakIndex), 0x1234u);
}

TEST_F(CardFaultTest, PeakWordMeasuresTheInputSinceItsLastRead) {
    CardSlot& c = add_card();
    open_analog_codec(c);
    c.card->knobs().connect_input(PhysicalInput::Analog, make_constant(0x400000, -0x200000));
    const Ticks start = start_card(c);
    machine.run_until(half_ring_end(start, 1));
    c.write(reg::kPeakIndex, 0);
    // The peak is the magnitude without its low 8 bits: 0x400000 gives 0x4000, and -0x200000 on
    // the right side gives 0x2000.
    EXPECT_EQ(c.read(reg::kPeakIndex), 0x4000u);
    // No frame has passed since the last read, so the word is empty. Word 1 still holds its peak
    // afterwards, which shows that a read resets only the selected word.
    EXPECT_EQ(c.read(reg::kPeakIndex), 0u);
    c.write(reg::kPeakIndex, 1);
    EXPECT_EQ(c.read(reg::kPeakIndex), 0x2000u);
}

// Each playback plane's peak word takes the largest magnitude of the ring words the card played,
// bits 24-31 ignored and bit 23 the sign.
TEST_F(CardFaultTest, PlaybackPeakWordsMeasureTheOutputRingWordsPlayed) {
    // Neither the codec is opened nor a DSP program loaded: these peaks are taken from the ring
    // words themselves, before any later stage of the output path.
    CardSlot& c = add_card();
    // Playback mono m (output plane 32 + m) and its peak word: bank-0, bank-1 and bank-2 outputs
    // at words 4-11, bank-3 outputs at words 20-27.
    constexpr std::uint32_t kWordOfMono[16] = {4, 5, 6, 7, 8, 9, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27};
    for (std::uint32_t mono = 0; mono < 16; ++mono) {
        for (std::uint32_t i = 0; i < 256; ++i)
            set_ring_word(c, 32 + mono, i, 0xAB000000u | (i % 2 ? 0x000100u : 0xFFFF00u));
        // Each plane gets its own peak, so a wrong entry in the word table shows: plane 5 holds
        // 0x105 << 8 = 0x10500 and must read back as 0x105. Odd planes carry it negated, to check
        // that magnitude counts.
        const std::int32_t peak = std::int32_t(0x100 + mono) << 8;
        const std::int32_t sample = mono % 2 ? -peak : peak;
        // The index moves by 13 a plane, from 3 up to 198, so the peaks stay inside the ring and
        // fall in both halves.
        set_ring_word(c, 32 + mono, 3 + 13 * mono, 0xAB000000u | (std::uint32_t(sample) & 0xFFFFFFu));
    }
    const Ticks start = start_card(c);
    // Two halves are needed, because from plane 10 on the peak index is 133 or more and lies in
    // the second half.
    machine.run_until(half_ring_end(start, 2));
    for (std::uint32_t mono = 0; mono < 16; ++mono) {
        SCOPED_TRACE(mono);
        c.write(reg::kPeakIndex, kWordOfMono[mono]);
        // The background words -0x100 and +0x100 have a peak of 1. Read without the sign they
        // would give 0xFFFF and hide the planted peak, and so would the 0xAB byte if it were not
        // ignored.
        EXPECT_EQ(c.read(reg::kPeakIndex), 0x100u + mono);
    }
}

} // namespace
} // namespace card::testing
