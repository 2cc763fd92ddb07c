// Converter bus: words driven onto the port as the driver drives them reach the right chip
// register; malformed words are dropped and logged; the chips' effects and the SRC start state.
#include <gtest/gtest.h>

#include <vector>

#include "card/card_registers.h"
#include "card/converter_bus.h"

namespace card {
namespace {

// Plays serial words into a ConverterBus one port write at a time, then checks the bus's write
// log, fault log and chip registers. send() builds a word with driver_word(), drive() turns it
// into line states, and write_line() stamps each state with the next tick of the fixture's clock,
// so logged times can be compared. Each test starts with a new bus whose bank-1 chips are held in
// reset; tests that need them running call release_bank1_reset() first. Table tests renew the bus
// or clear its logs between cases where old entries would upset the counts.
constexpr uint32_t kCodec = 0x04;
constexpr uint32_t kReceiver = 0x08;
constexpr uint32_t kTransmitter = 0x10;

// The driver's word for a select: 16 bits with header 101 for the codec, else 24 bits.
struct Word {
    // Right-aligned: only the lowest `length` bits are driven, starting from bit length - 1.
    uint32_t bits;
    unsigned length;
};

// The codec's address sits in bits 8 to 12, so it must not exceed 31 or it would run into the
// header. Address 2 with data 0x4D gives 0xA24D. The 24-bit form has room for a full address byte
// below its 0x20 header: address 3 with data 0x43 gives 0x200343.
Word driver_word(uint32_t select, uint8_t address, uint8_t data) {
    if (select & kCodec) {
        return {0xA000u | (uint32_t{address} << 8) | data, 16};
    }
    return {0x200000u | (uint32_t{address} << 8) | data, 24};
}

class ConverterBusTest : public ::testing::Test {
protected:
    // Drives one word: 0 twice; per bit MSB first the line with the clock low `repeat` times,
    // then with the clock high `repeat` times; 0 twice. The driver uses repeat = 2.
    void drive(uint32_t select, Word word, unsigned repeat = 2) {
        write_line(0, 2);
        // The counter is signed because the loop ends when it drops below 0, which an unsigned one
        // never would.
        for (int bit = static_cast<int>(word.length) - 1; bit >= 0; --bit) {
            // Select and data stay the same through the low and high clock phases, so the rising
            // edge meets a settled bit. A 1 bit for the receiver is 0x08 | 1 = 0x09.
            const uint32_t line = select | ((word.bits >> bit) & 1u);
            write_line(line, repeat);
            write_line(line | reg::kConverterClock, repeat);
        }
        // A word carries no length of its own, so one that is too short shows only through the
        // line states after its last bit. Releasing the select supplies that end.
        write_line(0, 2);
    }
    void send(uint32_t select, uint8_t address, uint8_t data) {
        drive(select, driver_word(select, address, data));
    }
    void write_line(uint32_t value, unsigned times) {
        for (unsigned i = 0; i < times; ++i) {
            bus.write_port(value, ++clock);
        }
    }
    // The first argument is the interface reset line and the second the SRC bypass, so this also
    // leaves the bypass off.
    void release_bank1_reset() { bus.set_aes_lines(true, false); }

    ConverterBus bus;
    uint64_t clock = 0;
};

// Reversal is its own inverse, so sending reverse8(x) should leave x in the register: 0x41 travels
// as 0x82 and is turned back. A symmetric value such as 0x81 would look the same with or without
// the reversal.
uint8_t reverse8(uint8_t v) {
    return AesTransmitter::reverse_bits(v);
}

TEST_F(ConverterBusTest, DriverWordReachesTheAddressedChipRegister) {
    struct Case {
        uint32_t select;
        uint8_t address;
        uint8_t data;
        ConverterChip chip;
        uint8_t (*read)(const ConverterBus&);
        uint8_t expected;
    };
    // Addresses 31 and 0xFF are the largest that the 5-bit and 8-bit address fields hold.
    const Case cases[] = {
        {kCodec, 2, 0x4D, ConverterChip::AnalogCodec, [](const ConverterBus& b) { return b.codec().reg(2); },
         0x4D},
        {kCodec, 31, 0xFF, ConverterChip::AnalogCodec,
         [](const ConverterBus& b) { return b.codec().reg(31); }, 0xFF},
        {kReceiver, 3, 0x43, ConverterChip::AesReceiver,
         [](const ConverterBus& b) { return b.receiver().reg(3); }, 0x43},
        {kReceiver, 0xFF, 0x81, ConverterChip::AesReceiver,
         [](const ConverterBus& b) { return b.receiver().reg(0xFF); }, 0x81},
        {kTransmitter, 4, 0x40, ConverterChip::AesTransmitter,
         [](const ConverterBus& b) { return b.transmitter().control(4); }, 0x40},
        // Channel-status registers arrive bit-reversed and are kept in natural order.
        {kTransmitter, 0x20, reverse8(0x41), ConverterChip::AesTransmitter,
         [](const ConverterBus& b) { return b.transmitter().channel_status(0); }, 0x41},
        {kTransmitter, 0x20 + 22, reverse8(0xE0), ConverterChip::AesTransmitter,
         [](const ConverterBus& b) { return b.transmitter().channel_status(22); }, 0xE0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "select " << c.select << " address " << int{c.address});
        ConverterBus fresh;
        // Replacing the bus empties registers and logs but also puts bank 1 back in reset, so the
        // release has to follow it in each pass.
        bus = fresh;
        release_bank1_reset();
        send(c.select, c.address, c.data);
        ASSERT_TRUE(bus.faults().empty());
        ASSERT_EQ(bus.writes().size(), 1u);
        EXPECT_EQ(bus.writes()[0].chip, c.chip);
        EXPECT_EQ(bus.writes()[0].address, c.address);
        // The log keeps the byte as it travelled, while c.read sees the stored form. For channel
        // status 0 the log holds 0x82 and the register 0x41.
        EXPECT_EQ(bus.writes()[0].data, c.data);
        EXPECT_EQ(c.read(bus), c.expected);
    }
}

TEST_F(ConverterBusTest, RepeatedLineStatesDoNotChangeTheWord) {
    for (unsigned repeat : {1u, 2u, 5u}) {
        SCOPED_TRACE(repeat);
        // The bus is kept between passes, so without this the second pass would find two writes.
        // The data also changes each time (0x89, 0x8A, 0x8D), so an old value cannot pass for the
        // new one.
        bus.clear_logs();
        drive(kReceiver, driver_word(kReceiver, 4, 0x88 + repeat), repeat);
        ASSERT_EQ(bus.writes().size(), 1u);
        EXPECT_EQ(bus.writes()[0].address, 4);
        EXPECT_EQ(bus.writes()[0].data, 0x88 + repeat);
        EXPECT_TRUE(bus.faults().empty());
    }
}

TEST_F(ConverterBusTest, BackToBackWordsDecodeSeparately) {
    release_bank1_reset();
    send(kCodec, 6, 0x00);
    send(kTransmitter, 4, 0x40);
    send(kCodec, 7, 0xFF);
    ASSERT_EQ(bus.writes().size(), 3u);
    EXPECT_EQ(bus.writes()[1].chip, ConverterChip::AesTransmitter);
    EXPECT_LT(bus.writes()[0].time, bus.writes()[1].time);
    EXPECT_EQ(bus.codec().reg(6), 0x00);
    EXPECT_EQ(bus.codec().reg(7), 0xFF);
}

TEST_F(ConverterBusTest, MalformedWordsAreDroppedAndLogged) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, Word>> parts; // select and bits driven without a 0 between
        ConverterBusError error;
    };
    // Each word breaks one rule where possible. 0xC203 has the right codec length but starts with
    // bits 110. In the last case the two parts join to 0x200440, a well-formed transmitter word,
    // so only the change of select can be at fault.
    const Case cases[] = {
        {"16-bit word to a 24-bit chip", {{kReceiver, {0xA503, 16}}}, ConverterBusError::WrongLength},
        {"24-bit word to the codec", {{kCodec, {0x200203, 24}}}, ConverterBusError::WrongLength},
        {"word cut short", {{kTransmitter, {0x2004, 12}}}, ConverterBusError::WrongLength},
        {"codec header not 101", {{kCodec, {0xC203, 16}}}, ConverterBusError::WrongHeader},
        {"24-bit header not 0x20", {{kTransmitter, {0x210440, 24}}}, ConverterBusError::WrongHeader},
        {"two chips selected", {{kCodec | kReceiver, {0x200203, 24}}}, ConverterBusError::UnknownSelect},
        {"select of no chip", {{0x20, {0x200203, 24}}}, ConverterBusError::UnknownSelect},
        {"select changes mid-word",
         {{kReceiver, {0x20, 8}}, {kTransmitter, {0x0440, 16}}},
         ConverterBusError::SelectChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus = ConverterBus{};
        release_bank1_reset();
        write_line(0, 2);
        // The bits are clocked out here and not through drive(), whose zeros around each word
        // would end the first part before the second begins.
        for (const auto& [select, word] : c.parts) {
            for (int bit = static_cast<int>(word.length) - 1; bit >= 0; --bit) {
                const uint32_t line = select | ((word.bits >> bit) & 1u);
                write_line(line, 2);
                write_line(line | reg::kConverterClock, 2);
            }
        }
        write_line(0, 2);
        EXPECT_TRUE(bus.writes().empty());
        ASSERT_EQ(bus.faults().size(), 1u);
        EXPECT_EQ(bus.faults()[0].error, c.error);
        for (uint8_t r = 0; r < 8; ++r) {
            // The OR is 0 only if all three chips hold 0 at this address, so a word that landed on
            // the wrong chip is caught too.
            EXPECT_EQ(bus.codec().reg(r) | bus.receiver().reg(r) | bus.transmitter().control(r), 0);
        }
        // The decoder is idle again: the next good word arrives.
        send(kCodec, 1, 0x03);
        ASSERT_EQ(bus.writes().size(), 1u);
        EXPECT_EQ(bus.codec().reg(1), 0x03);
    }
}

TEST_F(ConverterBusTest, StrictCheckingRefusesBank1ChipsHeldInReset) {
    bus.config().strict = true;
    send(kTransmitter, 0x20, reverse8(0x41));
    send(kCodec, 2, 0x40);
    // The single fault belongs to the transmitter word; the codec is not a bank-1 chip and takes
    // its word while the reset is held.
    ASSERT_EQ(bus.faults().size(), 1u);
    EXPECT_EQ(bus.faults()[0].error, ConverterBusError::ChipInReset);
    EXPECT_EQ(bus.transmitter().channel_status(0), 0);
    EXPECT_EQ(bus.codec().reg(2), 0x40);

    release_bank1_reset();
    send(kTransmitter, 0x20, reverse8(0x41));
    EXPECT_EQ(bus.transmitter().channel_status(0), 0x41);
}

TEST_F(ConverterBusTest, LenientBusAcceptsBank1WordsInReset) {
    send(kTransmitter, 4, 0x40);
    EXPECT_TRUE(bus.faults().empty());
    EXPECT_EQ(bus.transmitter().control(4), 0x40);
}

TEST_F(ConverterBusTest, ChipThatIgnoresWordsLogsEveryWord) {
    // Index 0 is the codec: its register 6 stays 0 while the receiver still takes its word.
    bus.config().chip_ignores_words[0] = true;
    send(kCodec, 6, 0xFF);
    send(kReceiver, 2, 0x07);
    ASSERT_EQ(bus.faults().size(), 1u);
    EXPECT_EQ(bus.faults()[0].error, ConverterBusError::ChipIgnoresWords);
    EXPECT_EQ(bus.codec().reg(6), 0);
    EXPECT_EQ(bus.receiver().reg(2), 0x07);
}

TEST_F(ConverterBusTest, Bank1InitLeavesTheSrcWorkingThroughBypassToggles) {
    // Bank-1 init as the card sees it: reset released, SRC bypass off, start word, enables,
    // chip set-up, both lines high, then the input enables put the SRC in the path again.
    bus.set_aes_lines(true, false);
    // The argument says whether an input signal is present. With an SRC fitted but not yet
    // started, even a present signal does not count as locked.
    EXPECT_TRUE(bus.aes_not_locked(true));
    send(kReceiver, 5, 0x85);
    bus.set_aes_lines(true, true);
    send(kReceiver, 4, 0x80);
    send(kTransmitter, 4, 0x40);
    // Writing the same levels again makes no falling edge on the reset line, so the SRC started by
    // 0x85 in register 5 keeps running.
    bus.set_aes_lines(true, true);
    EXPECT_TRUE(bus.receiver().src_started());
    // A started SRC is in the path only while the bypass is off, so both conditions must hold.
    EXPECT_FALSE(bus.src_path_active());
    bus.set_aes_lines(true, false);
    EXPECT_TRUE(bus.src_path_active());
    EXPECT_FALSE(bus.aes_not_locked(true));
    EXPECT_TRUE(bus.aes_not_locked(false));
}

TEST_F(ConverterBusTest, SrcStartStateFollowsResetLineAndPower) {
    struct Case {
        const char* name;
        void (*after_start)(ConverterBus&);
        bool started;
    };
    const Case cases[] = {
        {"nothing", [](ConverterBus&) {}, true},
        {"bypass toggled",
         [](ConverterBus& b) {
             b.set_aes_lines(true, true);
             b.set_aes_lines(true, false);
         },
         true},
        {"interface line rewritten high", [](ConverterBus& b) { b.set_aes_lines(true, false); }, true},
        {"interface line falls", [](ConverterBus& b) { b.set_aes_lines(false, false); }, false},
        {"fall and rise",
         [](ConverterBus& b) {
             // The fall alone loses the start state. Raising the line again does not restore it; a
             // new start word is needed.
             b.set_aes_lines(false, false);
             b.set_aes_lines(true, false);
         },
         false},
        {"power-up reset", [](ConverterBus& b) { b.reset(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bus = ConverterBus{};
        release_bank1_reset();
        send(kReceiver, 5, 0x85);
        c.after_start(bus);
        EXPECT_EQ(bus.receiver().src_started(), c.started);
    }
}

TEST_F(ConverterBusTest, StartWordWhileInterfaceInResetStartsNothing) {
    send(kReceiver, 5, 0x85);
    // The register keeps the word although the SRC did not start, so src_started() cannot be
    // worked out from register 5 alone.
    EXPECT_EQ(bus.receiver().reg(5), 0x85);
    EXPECT_FALSE(bus.receiver().src_started());
}

TEST_F(ConverterBusTest, CardWithoutSrcLocksOnTheSignalAlone) {
    bus.config().src_fitted = false;
    EXPECT_FALSE(bus.src_fitted());
    EXPECT_FALSE(bus.aes_not_locked(true));
    EXPECT_TRUE(bus.aes_not_locked(false));
    release_bank1_reset();
    send(kReceiver, 5, 0x85);
    // Reset released, bypass off and a start word sent would activate the path on a card with an
    // SRC; without one it stays inactive.
    EXPECT_FALSE(bus.src_path_active());
}

TEST_F(ConverterBusTest, CodecGainAndOutputBytesGateTheAnalogSides) {
    // Registers 4 and 5 govern inputs 0 and 1, registers 6 and 7 outputs 0 and 1, and a zero byte
    // blocks its side. The on and off values are crossed between inputs and outputs so that
    // swapped channels would show.
    send(kCodec, 4, 0x7F);
    send(kCodec, 5, 0x00);
    send(kCodec, 6, 0x00);
    send(kCodec, 7, 0xFF);
    EXPECT_TRUE(bus.analog_input_passes(0));
    EXPECT_FALSE(bus.analog_input_passes(1));
    EXPECT_FALSE(bus.analog_output_passes(0));
    EXPECT_TRUE(bus.analog_output_passes(1));
}

TEST_F(ConverterBusTest, CodecRateClassIsCheckedAgainstTheFrameRate) {
    struct Case {
        uint8_t word;
        double rate;
        RateWordCheck check;
    };
    const Case cases[] = {
        {0x40, 44100.0, RateWordCheck::Matches},      {0x40, 54000.0, RateWordCheck::Matches},
        {0x40, 96000.0, RateWordCheck::Disagrees},    {0x45, 96000.0, RateWordCheck::Matches},
        {0x45, 48000.0, RateWordCheck::Disagrees},    {0x4A, 192000.0, RateWordCheck::Matches},
        {0x4A, 108000.0, RateWordCheck::Disagrees},   {0x4D, 44100.0, RateWordCheck::NotARateWord},
        {0x00, 44100.0, RateWordCheck::NotARateWord},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << int{c.word} << " at " << c.rate);
        // Each word overwrites register 2, so the check sees only the latest one and the bus need
        // not be renewed.
        send(kCodec, 2, c.word);
        EXPECT_EQ(bus.check_codec_rate_class(c.rate), c.check);
    }
}

TEST_F(ConverterBusTest, TransmitterRateCodeIsCheckedAgainstTheFrameRate) {
    struct Case {
        uint8_t status0; // the driver's cache values of channel registers 0 and 4
        uint8_t status4;
        double rate;
        RateWordCheck check;
    };
    // The last two rows bracket a limit: with no rate bits set, 46500 Hz still matches and 46509
    // Hz does not.
    const Case cases[] = {
        {0x41, 0x00, 44100.0, RateWordCheck::Matches},   {0x41, 0x00, 47999.92, RateWordCheck::Disagrees},
        {0x81, 0x00, 47999.92, RateWordCheck::Matches},  {0x01, 0x10, 96000.0, RateWordCheck::Matches},
        {0x01, 0x18, 192000.0, RateWordCheck::Matches},  {0x01, 0x00, 46500.0, RateWordCheck::Matches},
        {0x03, 0x00, 46509.0, RateWordCheck::Disagrees},
    };
    release_bank1_reset();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        send(kTransmitter, 0x20 + 0, reverse8(c.status0));
        // Both registers are sent in every case because the check reads them together. Otherwise
        // the 0x18 from the 192 kHz row would still be there for the 46500 Hz row.
        send(kTransmitter, 0x20 + 4, reverse8(c.status4));
        EXPECT_EQ(bus.check_transmitter_rate_code(c.rate), c.check);
    }
}

TEST_F(ConverterBusTest, TransmitterDigitalFlagIsBitOneOfChannelStatusZero) {
    release_bank1_reset();
    // 0x43 and 0x41 differ only in bit 1, which travels as bit 6 (0xC2 against 0x82), so the flag
    // must be read after the reversal.
    send(kTransmitter, 0x20, reverse8(0x43));
    EXPECT_TRUE(bus.transmitter().digital_flag());
    send(kTransmitter, 0x20, reverse8(0x41));
    EXPECT_FALSE(bus.transmitter().digital_flag());
}

TEST_F(ConverterBusTest, ResetClearsChipsButKeepsLogsAndKnobs) {
    bus.config().strict = true;
    release_bank1_reset();
    send(kReceiver, 4, 0x88);
    EXPECT_EQ(bus.receiver().input_select(), 1u);
    bus.reset();
    EXPECT_EQ(bus.receiver().reg(4), 0);
    EXPECT_FALSE(bus.aes_interface_running());
    // The write made before the reset is still logged, so a test that counts entries after reset()
    // must clear the logs itself.
    EXPECT_EQ(bus.writes().size(), 1u);
    EXPECT_TRUE(bus.config().strict);
}

} // namespace
} // namespace card
