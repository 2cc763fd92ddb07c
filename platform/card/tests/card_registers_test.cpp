// The register window as the bus sees it: power-up values, read-back, read views, undecoded
// offsets, the status register's clear-on-read, the access log and the PCI identity data.
#include "card_test_fixture.h"

namespace card::testing {
namespace {

// Each test gets one card at power-up, because SetUp adds the card but programs no clock, DMA or
// mixer. The tests write and read through the fixture's slot, so they take the path a driver
// takes. State that a register read does not show, such as the held rate word, the access log or
// the chips behind the converter port, is checked through observe(), and outside signals and
// events come in through knobs(). Virtual time moves only in run_for, so the logged times can be
// compared exactly.
class CardRegisterTest : public CardTest {
protected:
    void SetUp() override { add_card(); }
};

TEST_F(CardRegisterTest, PowerUpReadsShowAnIdleUninitialisedCard) {
    struct Case {
        std::uint32_t offset;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {reg::kStatus, reg::kStatusNotInitialised},
        {reg::kDmaAddress, 0},
        {reg::kBlockSize, 0},
        {reg::kClockMode, 0},
        {reg::kDmaControl, reg::kBank1SrcUnlocked}, // no AES signal, SRC fitted (bit 12 clear)
        {reg::kRateWord, 0},
        {reg::kSpeedCode, 0},
        {reg::kClockSelect, 0},
        {reg::kConverterPort, 0},
        {reg::kFirmwarePort, reg::kTdmNotLocked},
        {reg::kDmaInit, 0},
        {reg::kPeakIndex, 0},
        {reg::kDatMarker, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(card().read(c.offset), c.expected) << "offset 0x" << std::hex << c.offset;
}

// Each offset is read straight after its write. This order matters for the index register, because
// a later write of the address word advances the index. Offsets whose reads show status inputs,
// such as the rate word, are left out. The values run 0x11, 0x33, 0x55 and so on without
// repeating, so a value left from an earlier step cannot pass.
TEST_F(CardRegisterTest, ControlRegistersReadBackTheLastValueWritten) {
    const std::uint32_t offsets[] = {reg::kDmaAddress,
                                     reg::kInputEnable,
                                     reg::kOutputEnable,
                                     reg::kBlockSize,
                                     reg::kClockMode,
                                     reg::kClockSelect,
                                     reg::kLevelRange,
                                     reg::kWordClockTermination,
                                     reg::kFrequencyCounterSelect,
                                     reg::kBank1Lines,
                                     reg::kDmaInit,
                                     reg::kDspIndex,
                                     reg::kDspCoefficient,
                                     reg::kDspAddressWord,
                                     reg::kTdmOutputEnable,
                                     reg::kSyncControl,
                                     reg::kPeriodCounterSelect,
                                     reg::kDatMarker};
    std::uint32_t value = 0x11;
    for (std::uint32_t offset : offsets) {
        card().write(offset, value);
        EXPECT_EQ(card().read(offset), value) << "offset 0x" << std::hex << offset;
        value += 0x22;
    }
}

TEST_F(CardRegisterTest, ReadViewsShowStatusInputsNotTheWrittenValue) {
    card().write(reg::kDmaControl, 0);
    card().write(reg::kRateWord, rate_word(48000));
    card().write(reg::kConverterPort, 0);
    card().write(reg::kFirmwarePort, 0);
    // 0x84 gives bank-1 status, 0x88/0x8C the frequency count, 0x9C the TDM lock.
    EXPECT_EQ(card().read(reg::kDmaControl), reg::kBank1SrcUnlocked);
    EXPECT_EQ(card().read(reg::kRateWord), 0u);
    EXPECT_EQ(card().read(reg::kFirmwarePort), reg::kTdmNotLocked);
    // The write is not lost: the card still holds the word, round(48000 * 33554432 / 1e7) =
    // 161061, although the read at the same offset gives the frequency count.
    EXPECT_EQ(card().card->observe().register_value(reg::kRateWord), rate_word(48000));
}

// The count follows the input chosen in the counter select register, so the AES rate is set and
// that input selected before the reads. The mask limits the check to the low 16 bits.
TEST_F(CardRegisterTest, FrequencyCountReadsAtBothRateWordAndSpeedCodeOffsets) {
    card().card->knobs().set_aes_input_rate(48000);
    card().write(reg::kFrequencyCounterSelect, reg::kFrequencyInputAes);
    EXPECT_EQ(card().read(reg::kRateWord) & 0xFFFF, 3072u);
    EXPECT_EQ(card().read(reg::kSpeedCode) & 0xFFFF, 3072u);
}

TEST_F(CardRegisterTest, UndecodedOffsetsReadZeroIgnoreWritesAndAreLogged) {
    const std::uint32_t offsets[] = {0x14, 0x40, 0x7C, 0xD0, 0xFC};
    for (std::uint32_t offset : offsets) {
        card().write(offset, 0xDEADBEEF);
        EXPECT_EQ(card().read(offset), 0u);
        const auto logged = card().card->observe().last_write(offset);
        ASSERT_TRUE(logged.has_value());
        EXPECT_EQ(logged->value, 0xDEADBEEFu);
    }
    // Each offset is accessed twice, by a write and a read, yet the total is one diagnostic per
    // offset: five, not ten.
    EXPECT_EQ(card().card->observe().diagnostic_count(DiagnosticKind::UndecodedOffset), std::size(offsets));
}

TEST_F(CardRegisterTest, StatusRegisterTakesNoWrites) {
    card().write(reg::kStatus, 0xFFFFFFFF);
    EXPECT_EQ(card().read(reg::kStatus), reg::kStatusNotInitialised);
}

TEST_F(CardRegisterTest, StatusReadClearsLatchedEventsAndReleasesTheLine) {
    // This must come before the injection. With the flag set, the fixture's interrupt routine
    // would read the status itself and clear the events before the test could see them.
    card().isr_reads_status = false;
    card().card->knobs().inject_status_events(reg::kStatusSpareEvent9 | reg::kStatusSpareEvent12);
    EXPECT_TRUE(machine.line_asserted(card().line));
    const std::uint32_t first = card().read(reg::kStatus);
    EXPECT_EQ(first & reg::kStatusEventBits, reg::kStatusSpareEvent9 | reg::kStatusSpareEvent12);
    EXPECT_FALSE(machine.line_asserted(card().line));
    EXPECT_EQ(card().read(reg::kStatus) & reg::kStatusEventBits, 0u);
}

// Register accesses take no virtual time: the write is logged at 1234 and the read at 1234 + 10 =
// 1244. The log is cleared first so that it holds just these two entries.
TEST_F(CardRegisterTest, AccessLogRecordsEveryAccessWithItsVirtualTime) {
    card().card->observe().clear_register_log();
    machine.run_for(1234);
    card().write(reg::kLevelRange, 5);
    machine.run_for(10);
    card().read(reg::kLevelRange);
    const auto log = card().card->observe().register_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].write);
    EXPECT_EQ(log[0].time, 1234);
    EXPECT_EQ(log[0].offset, reg::kLevelRange);
    EXPECT_FALSE(log[1].write);
    EXPECT_EQ(log[1].time, 1244);
    EXPECT_EQ(log[1].value, 5u);
}

// Six writes into four places drop the values 1 and 2, leaving 3 to 6 with the oldest in front.
TEST_F(CardRegisterTest, AccessLogKeepsTheNewestEntriesWhenFull) {
    card().card->observe().set_register_log_capacity(4);
    for (std::uint32_t v = 1; v <= 6; ++v)
        card().write(reg::kLevelRange, v);
    const auto log = card().card->observe().register_log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.front().value, 3u);
    EXPECT_EQ(log.back().value, 6u);
}

TEST_F(CardRegisterTest, PciIdentityGivesTheDriversExpectedFirstHardwareId) {
    const PciIdentity identity = card().card->pci_identity();
    EXPECT_EQ(identity.vendor_id, 0x1F3A);
    EXPECT_EQ(identity.device_id, 0x4444);
    EXPECT_EQ(identity.class_code, 0x040100u);
    const auto ids = identity.hardware_ids();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), "PCI\\VEN_1F3A&DEV_4444&SUBSYS_000110EE&REV_06");
    const std::string multi = identity.hardware_id_multi_string();
    // The extra character in the comparison is the null that ends the first id.
    EXPECT_EQ(multi.substr(0, ids.front().size() + 1), ids.front() + '\0');
    // The list ends with the last id's own null and one more. The count constructor is needed
    // because a string built from a literal of nulls would be empty.
    EXPECT_EQ(multi.substr(multi.size() - 2), std::string(2, '\0'));
    const PciResources resources = card().card->pci_resources();
    EXPECT_EQ(resources.memory_range_size, 0x100u);
    EXPECT_EQ(resources.port_range_count, 0u);
    EXPECT_EQ(resources.interrupt_count, 1u);
}

// The address word write commits the entry and moves the index on, so the coefficient has to be
// written first. One index write of 10 therefore fills entries 10 and 11.
TEST_F(CardRegisterTest, DspProgramRegistersCommitEntriesAndAdvanceTheIndex) {
    card().write(reg::kDspIndex, 10);
    card().write(reg::kDspCoefficient, 0xFFFFE000); // -8192 in the low 16 bits
    card().write(reg::kDspAddressWord, 0x1234);
    card().write(reg::kDspCoefficient, 8192);
    card().write(reg::kDspAddressWord, 0x0402);
    const auto& program = card().card->observe().dsp().program();
    EXPECT_EQ(program[10].coefficient, -8192);
    EXPECT_EQ(program[10].address, 0x1234);
    EXPECT_EQ(program[11].coefficient, 8192);
    EXPECT_EQ(program[11].address, 0x0402);
}

// The select value sets the word length in the fixture's helper: 0x04 sends 16 bits, here 0xA6FF,
// and 0x10 sends 24 bits, here 0x202041. The transmitter holds channel status in reversed bit
// order, so 0x41 is found as 0x82.
TEST_F(CardRegisterTest, ConverterPortWritesReachTheChips) {
    send_converter_word(card(), 0x04, 6, 0xFF);
    send_converter_word(card(), 0x10, 0x20, 0x41);
    const auto& bus = card().card->observe().converter_bus();
    EXPECT_EQ(bus.codec().reg(6), 0xFF);
    EXPECT_EQ(bus.transmitter().channel_status(0), AesTransmitter::reverse_bits(0x41));
    EXPECT_TRUE(bus.faults().empty());
}

} // namespace
} // namespace card::testing
