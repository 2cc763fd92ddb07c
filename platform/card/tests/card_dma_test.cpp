// The DMA engine through the bus: status through init, ready and start; block events at the
// half-ring instants with the half-buffer bit; overruns; what the card reads from the output
// planes and writes into the input planes; enables, upper bits, DAT marker, run and prefetch.
#include "card_test_fixture.h"

#include "card/audio_chunk.h"

namespace card::testing {
namespace {

// Tests built on this fixture find one card already added and reach it through card(). Simulated
// time moves only when a test runs the machine, so each test picks the exact frame at which it
// looks at the ring, the status or the interrupt line.
class CardDmaTest : public CardTest {
protected:
    void SetUp() override { add_card(); }

    // The first card, with an ISR that also notes the DMA position the card stands at.
    CardSlot& add_card_with_position_probe() {
        // The card's present routine has to go first: reading the status clears the latched
        // events, so two routines on the line would compete for them. The replacement captures the
        // slot by reference, so the slot must outlive the connection.
        CardSlot& c = card();
        machine.disconnect_interrupts(c.line);
        machine.connect_interrupt(c.line, [this, &c] {
            // The position is noted before the status read, so it is the one at which the card
            // raised the interrupt. The return value claims the interrupt if bit 8, 11 or 14 was
            // set in the status.
            positions_at_interrupt.push_back(c.card->observe().dma().position);
            return (c.read(reg::kStatus) & 0x4900u) != 0;
        });
        return c;
    }
    std::vector<std::uint32_t> positions_at_interrupt;
};

// Walks the status register through its states one write at a time. The comparisons take the whole
// register, not single bits, so an additional flag in any state fails the test.
TEST_F(CardDmaTest, StatusFollowsInitReadyAndStart) {
    CardSlot& c = card();
    EXPECT_EQ(c.read(reg::kStatus), reg::kStatusNotInitialised);
    c.write(reg::kDmaAddress, std::uint32_t(c.ring_address));
    c.write(reg::kDmaInit, reg::kDmaInitDone);
    // The block size is still 0: the engine flags its configuration and is not ready.
    EXPECT_EQ(c.read(reg::kStatus), reg::kStatusConfigError);
    // A valid block size is enough to turn the configuration error into ready; the init bit is not
    // written again. The engine therefore has to judge its configuration anew when this register
    // changes after init.
    c.write(reg::kBlockSize, 16);
    EXPECT_EQ(c.read(reg::kStatus), reg::kStatusDmaReady);
    use_internal_clock(c, 48000);
    c.write(reg::kDmaControl, reg::kDmaStart);
    // Bit 14 appears with the start itself, before a single frame has moved, because the position
    // then stands at 0 in the first half.
    EXPECT_EQ(c.read(reg::kStatus), reg::kStatusDmaReady | reg::kStatusFirstHalf);
}

// One sample rate and block size. The ring holds 16 blocks, so the distance between two events is
// block_samples * 8 frames.
struct TimingCase {
    double rate;
    std::uint32_t block_samples;
};

class CardBlockTimingTest : public CardDmaTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(CardBlockTimingTest, BlockEventsComeEveryHalfRingAtTheExactInstants) {
    const TimingCase param = GetParam();
    CardSlot& c = card();
    const Ticks start = start_card(c, param.rate, param.block_samples);
    // The card runs at the rate its integer rate word can express, not at the nominal one. The
    // expected instants are therefore computed from the word, otherwise they would drift away from
    // the card's.
    const std::uint32_t word = rate_word(param.rate);
    // Half a ring in frames: a block of 16 gives 128, a block of 96 gives 768 and a block of 2
    // gives 16.
    const std::uint64_t half = param.block_samples * 8;
    machine.run_until(internal_frames_end(start, 6 * half, word));
    // The run ends exactly on the sixth boundary, and the event of that instant must be included.
    // The check is fatal because the loop below indexes six entries.
    ASSERT_EQ(c.isr_times.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        // Each instant is counted from the start and not from the previous event, so rounding to
        // whole ticks cannot add up. With a block of 16, event 2 is due at the end of frame count
        // 3 * 128 = 384.
        EXPECT_EQ(c.isr_times[k], internal_frames_end(start, (k + 1) * half, word)) << "event " << k;
        EXPECT_TRUE(c.isr_status[k] & reg::kStatusBlock);
        // No overrun may show, since the routine reads the status at each event and so clears the
        // block bit before the next boundary.
        EXPECT_FALSE(c.isr_status[k] & reg::kStatusOverrun);
        // After the first half the card works in the second one: bit 14 clear, then set again.
        EXPECT_EQ((c.isr_status[k] & reg::kStatusFirstHalf) != 0, k % 2 == 1) << "event " << k;
    }
}

// The block sizes cover half rings from 16 to 768 frames. At rates such as 44100 a frame does not
// last a whole number of ticks, which puts the rounding of the instants to the test.
INSTANTIATE_TEST_SUITE_P(RatesAndBlockSizes, CardBlockTimingTest,
                         ::testing::Values(TimingCase{48000, 16}, TimingCase{44100, 16},
                                           TimingCase{44100, 96}, TimingCase{192000, 2},
                                           TimingCase{32000, 48}, TimingCase{8000, 4}));

TEST_F(CardDmaTest, FirstBlockEventComesAfterHalfARingOfFrames) {
    // 44.1 kHz with the default block of 16: 128 frames, 2.9 ms.
    const Ticks start = start_card(card(), 44100, 16);
    // 128 frames at 44.1 kHz last 2.9025 ms, about 29025 ticks of 100 ns. The two stops at 29000
    // and 29100 bracket that instant without using internal_frames_end, so this test also checks
    // the helper's scale independently.
    machine.run_until(start + 29000);
    EXPECT_TRUE(card().isr_times.empty());
    machine.run_until(start + 29100);
    EXPECT_EQ(card().isr_times.size(), 1u);
}

TEST_F(CardDmaTest, InterruptRunsAtTheBoundaryBeforeAnyLaterFrame) {
    CardSlot& c = add_card_with_position_probe();
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 4 * 128, rate_word(48000)));
    // The position wraps at 256, so the boundaries read 128, 0, 128, 0. A card that moved even one
    // frame on before calling the routine would show 129 or 1 here.
    EXPECT_EQ(positions_at_interrupt, (std::vector<std::uint32_t>{128, 0, 128, 0}));
}

// The routine writes to the card while the card is still delivering the event. The engine must
// cope with being stopped at that point and must not carry on with boundaries it had planned.
TEST_F(CardDmaTest, InterruptRoutineMayStopTheTransferFromInside) {
    CardSlot& c = card();
    machine.disconnect_interrupts(c.line);
    machine.connect_interrupt(c.line, [&c] {
        // The status is read before the stop and kept, because the read clears the event and the
        // claim below still needs it.
        const std::uint32_t status = c.read(reg::kStatus);
        c.write(reg::kDmaControl, 0);
        return (status & 0x4900u) != 0;
    });
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 4 * 128, rate_word(48000)));
    // The run covers four half rings, yet one event is counted: the stop at the first boundary
    // cancelled the other three.
    EXPECT_EQ(c.card->observe().dma().block_events, 1u);
    EXPECT_FALSE(machine.line_asserted(c.line));
}

TEST_F(CardDmaTest, UnreadBlockEventTurnsIntoAnOverrunAtTheNextBoundary) {
    CardSlot& c = card();
    // With the routine leaving the status alone, the block event stays latched and the line stays
    // asserted past the first boundary.
    c.isr_reads_status = false;
    const Ticks start = start_card(c, 48000, 16);
    const std::uint32_t word = rate_word(48000);
    machine.run_until(internal_frames_end(start, 128, word));
    EXPECT_TRUE(machine.line_asserted(c.line));
    machine.run_until(internal_frames_end(start, 256, word));
    // One read is stored and tested twice. A second read would find the events already cleared,
    // and it is this read that lets the line drop for the check below.
    const std::uint32_t status = c.read(reg::kStatus);
    EXPECT_TRUE(status & reg::kStatusBlock);
    EXPECT_TRUE(status & reg::kStatusOverrun);
    EXPECT_FALSE(machine.line_asserted(c.line));
    EXPECT_EQ(c.card->observe().dma().overruns, 1u);
}

TEST_F(CardDmaTest, StopHaltsTheTransferAtOnceAndKeepsLatchedEvents) {
    CardSlot& c = card();
    c.isr_reads_status = false;
    const Ticks start = start_card(c, 48000, 16);
    // 130 frames is two past the first boundary, so one event is latched and the position is not 0
    // when the stop arrives. Stopping exactly on a boundary could not show that the position is
    // reset.
    machine.run_until(internal_frames_end(start, 130, rate_word(48000)));
    c.write(reg::kDmaControl, 0);
    const DmaSnapshot dma = c.card->observe().dma();
    EXPECT_FALSE(dma.started);
    EXPECT_EQ(dma.position, 0u);
    // A second at 48 kHz would hold 375 half rings. The count must still be 1 afterwards, so no
    // event scheduled before the stop may fire.
    machine.run_for(kTicksPerSecond);
    EXPECT_EQ(c.card->observe().dma().block_events, 1u);
    const std::uint32_t status = c.read(reg::kStatus);
    EXPECT_TRUE(status & reg::kStatusBlock);
    // Position 0 alone does not set the first-half bit; the transfer must also be running.
    EXPECT_FALSE(status & reg::kStatusFirstHalf);
}

TEST_F(CardDmaTest, RingAddressAndBlockSizeAreLatchedAtTheStart) {
    CardSlot& c = card();
    const Ticks start = start_card(c, 48000, 16);
    const std::uint64_t other = machine.allocate(kRing);
    // Both registers change while the transfer runs. If the new block size of 4 took effect, half
    // a ring would shrink to 32 frames and far more than four events would arrive in the 512
    // frames below.
    c.write(reg::kDmaAddress, std::uint32_t(other));
    c.write(reg::kBlockSize, 4);
    machine.run_until(internal_frames_end(start, 4 * 128, rate_word(48000)));
    EXPECT_EQ(c.isr_times.size(), 4u);
    const DmaSnapshot dma = c.card->observe().dma();
    EXPECT_EQ(dma.ring_address, std::uint32_t(c.ring_address));
    EXPECT_EQ(dma.block_samples, 16u);
    // A restart takes the new values.
    c.write(reg::kDmaControl, 0);
    // The start bit has to go from 0 to 1 for the latch to happen again, hence the write of 0
    // before it.
    c.write(reg::kDmaControl, reg::kDmaStart);
    EXPECT_EQ(c.card->observe().dma().block_samples, 4u);
}

TEST_F(CardDmaTest, OutputPlaneWordsAreWhatThePhysicalOutputsPlay) {
    CardSlot& c = card();
    open_analog_codec(c);
    load_program(c, own_playback_program(1));
    auto analog = std::make_shared<MemoryCapture>();
    auto aes = std::make_shared<MemoryCapture>();
    auto tdm3 = std::make_shared<MemoryCapture>();
    c.card->knobs().connect_output(PhysicalOutput::Analog, analog);
    c.card->knobs().connect_output(PhysicalOutput::Aes, aes);
    c.card->knobs().connect_output(PhysicalOutput::Tdm3, tdm3);
    // Garbage in bits 24-31: the card ignores them.
    for (std::uint32_t i = 0; i < 256; ++i) {
        // Planes are used in pairs, left then right: 32 and 33 feed the analog output, 34 and 35
        // AES, 46 and 47 the last TDM pair. The largest value here, 255 * 1000, stays below bit 23
        // and so remains positive.
        set_ring_word(c, 32, i, 0xA5000000u | (i * 1000));
        // Read as a signed 24-bit number, 0xFFFFFF - i is -1 - i: index 0 gives -1 and index 255
        // gives -256. This checks the sign extension from bit 23 under foreign upper bits.
        set_ring_word(c, 33, i, 0x5A000000u | (0xFFFFFFu - i));
        set_ring_word(c, 34, i, i);
        set_ring_word(c, 35, i, 0x800000u);
        set_ring_word(c, 46, i, 7 * i);
        set_ring_word(c, 47, i, 0x7FFFFFu);
    }
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 256, rate_word(48000)));
    // Brings the card's work up to the machine's present time before the captures are read.
    c.card->observe().catch_up();
    ASSERT_EQ(analog->frames(), 256u);
    for (std::uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(analog->left()[i], std::int32_t(i * 1000)) << i;
        ASSERT_EQ(analog->right()[i], -1 - std::int32_t(i)) << i;
        ASSERT_EQ(aes->left()[i], std::int32_t(i));
        ASSERT_EQ(aes->right()[i], kSampleMin);
        ASSERT_EQ(tdm3->left()[i], std::int32_t(7 * i));
        ASSERT_EQ(tdm3->right()[i], kSampleMax);
    }
    // 48000 Hz asks for a rate word of 161061.27, which becomes 161061. The output therefore runs
    // at about 47999.92 Hz, and the capture must report this real rate and not the nominal one.
    EXPECT_DOUBLE_EQ(analog->last_frame_rate(), 161061 * 1e7 / 33554432.0);
}

TEST_F(CardDmaTest, AnOutputWordWrittenBeforeItsFrameIsPlayed) {
    CardSlot& c = card();
    open_analog_codec(c);
    load_program(c, own_playback_program(1));
    auto analog = std::make_shared<MemoryCapture>();
    c.card->knobs().connect_output(PhysicalOutput::Analog, analog);
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 100, rate_word(48000)));
    // Makes the card finish the frames up to 100 before the ring changes. The word written next,
    // at index 120, then lies ahead of everything already played.
    c.card->observe().catch_up();
    set_ring_word(c, 32, 120, 4242); // still ahead of the card
    machine.run_until(internal_frames_end(start, 128, rate_word(48000)));
    c.card->observe().catch_up();
    ASSERT_EQ(analog->frames(), 128u);
    EXPECT_EQ(analog->left()[120], 4242);
}

TEST_F(CardDmaTest, InputSignalsAppearInTheirPlanesFrameByFrame) {
    CardSlot& c = card();
    open_analog_codec(c);
    // The AES signal needs the card's own rate to arrive frame by frame.
    c.card->knobs().set_aes_input_rate(48000);
    c.card->knobs().connect_input(PhysicalInput::Analog, make_frame_counter());
    c.card->knobs().connect_input(PhysicalInput::Aes, make_ramp(-1000, 3));
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 256, rate_word(48000)));
    for (std::uint32_t i = 0; i < 256; ++i) {
        ASSERT_EQ(ring_word(c, 0, i), i) << i;
        ASSERT_EQ(ring_word(c, 1, i), 0x7FFFFFu - i) << i;
        // The ramp's left side runs from -1000 to -235 and is stored in 24 bits with the upper
        // byte zero, so frame 0 reads 0xFFFC18. The right side is its negation and stays positive,
        // from 1000 down to 235.
        ASSERT_EQ(ring_word(c, 2, i), std::uint32_t(-1000 + 3 * std::int32_t(i)) & 0xFFFFFFu) << i;
        ASSERT_EQ(ring_word(c, 3, i), std::uint32_t(1000 - 3 * std::int32_t(i)) & 0xFFFFFFu) << i;
    }
    // The second lap overwrites the first: frame 256 lands at index 0.
    machine.run_until(internal_frames_end(start, 257, rate_word(48000)));
    // Frame 257 lies one past a boundary, so the card is brought up to date before the ring is
    // read.
    c.card->observe().catch_up();
    EXPECT_EQ(ring_word(c, 0, 0), 256u);
}

TEST_F(CardDmaTest, MutedAnalogInputGainLeavesSilenceInItsPlane) {
    CardSlot& c = card();
    open_analog_codec(c);
    send_converter_word(c, 0x04, 5, 0x00); // right gain byte 0
    c.card->knobs().connect_input(PhysicalInput::Analog, make_constant(1000, 2000));
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 128, rate_word(48000)));
    // Left keeps its 1000 while right reads 0, so the gain byte acts on one side alone. The signal
    // is constant, which makes index 5 as good as any other in the first half.
    EXPECT_EQ(ring_word(c, 0, 5), 1000u);
    EXPECT_EQ(ring_word(c, 1, 5), 0u);
}

// The first three fields set the card up and the last three say what must come through. In the
// input mask bit 0 stands for analog and bit 1 for AES; in the output mask bit 0 stands for the
// analog pair.
struct EnableCase {
    bool strict;
    std::uint32_t input_enables;
    std::uint32_t output_enables;
    bool analog_written;
    bool aes_written;
    bool analog_out_plays;
};

class CardEnableTest : public CardDmaTest, public ::testing::WithParamInterface<EnableCase> {};

TEST_P(CardEnableTest, ChannelEnablesGateTheRingsOnlyWhenStrict) {
    const EnableCase param = GetParam();
    CardSlot& c = card();
    c.card->knobs().configure([&](CardConditions& k) { k.strict_channel_enables = param.strict; });
    open_analog_codec(c);
    load_program(c, own_playback_program(1));
    auto analog = std::make_shared<MemoryCapture>();
    c.card->knobs().connect_output(PhysicalOutput::Analog, analog);
    c.card->knobs().set_aes_input_rate(48000);
    c.card->knobs().connect_input(PhysicalInput::Analog, make_constant(11, 11));
    c.card->knobs().connect_input(PhysicalInput::Aes, make_constant(22, 22));
    for (std::uint32_t i = 0; i < 256; ++i) {
        // 0xEEEE marks input words the card has not written. A gated input must leave ring memory
        // as it is, which differs from writing silence into it.
        set_ring_word(c, 0, i, 0xEEEE);
        set_ring_word(c, 2, i, 0xEEEE);
        set_ring_word(c, 32, i, 0x12300);
        set_ring_word(c, 33, i, 0x45600);
    }
    c.write(reg::kInputEnable, param.input_enables);
    c.write(reg::kOutputEnable, param.output_enables);
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 128, rate_word(48000)));
    EXPECT_EQ(ring_word(c, 0, 3), param.analog_written ? 11u : 0xEEEEu);
    EXPECT_EQ(ring_word(c, 2, 3), param.aes_written ? 22u : 0xEEEEu);
    // A gated output still receives its frames, filled with zeros, so the capture must have grown
    // even when nothing is played.
    ASSERT_GT(analog->frames(), 3u);
    EXPECT_EQ(analog->left()[3], param.analog_out_plays ? 0x12300 : 0);
    EXPECT_EQ(analog->right()[3], param.analog_out_plays ? 0x45600 : 0);
    // The playback meters (words 4 and 5: output channel 0) measure only the planes taken.
    const PeakMeters& meters = c.card->observe().peak_meters();
    // A meter word holds the sample magnitude without its low 8 bits: 0x12300 gives 0x123 and
    // 0x45600 gives 0x456.
    EXPECT_EQ(meters.word(4), param.analog_out_plays ? 0x123 : 0);
    EXPECT_EQ(meters.word(5), param.analog_out_plays ? 0x456 : 0);
}

// The first and last rows clear enables with strict off and expect everything to pass. The strict
// rows clear single bits, so a mix-up between the analog and AES bits or between the input and
// output masks shows.
INSTANTIATE_TEST_SUITE_P(Enables, CardEnableTest,
                         ::testing::Values(EnableCase{false, 0, 0, true, true, true},
                                           EnableCase{true, 0x3F, 0xFF, true, true, true},
                                           EnableCase{true, 0x01, 0xFF, true, false, true},
                                           EnableCase{true, 0x02, 0x00, false, true, false},
                                           EnableCase{true, 0x3F, 0xFE, true, true, false},
                                           EnableCase{false, 0x3F, 0xFE, true, true, true}));

struct UpperBitsCase {
    InputUpperBits mode;
    std::int32_t sample;
};

class CardUpperBitsTest : public CardDmaTest, public ::testing::WithParamInterface<UpperBitsCase> {};

TEST_P(CardUpperBitsTest, InputWordsCarryTheSampleInBits0To23WhateverTheUpperBits) {
    const UpperBitsCase param = GetParam();
    CardSlot& c = card();
    c.card->knobs().configure([&](CardConditions& k) { k.input_upper_bits = param.mode; });
    open_analog_codec(c);
    c.card->knobs().connect_input(PhysicalInput::Analog, make_constant(param.sample, param.sample));
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 128, rate_word(48000)));
    // Garbage has no fixed expected value; it is enough that the top byte differs from that of
    // word 0 at least once in the half ring.
    bool upper_varies = false;
    for (std::uint32_t i = 0; i < 128; ++i) {
        const std::uint32_t word = ring_word(c, 0, i);
        ASSERT_EQ(sample_from_ring_word(word), param.sample);
        switch (param.mode) {
        case InputUpperBits::Zero:
            ASSERT_EQ(word >> 24, 0u);
            break;
        case InputUpperBits::SignExtend:
            // Sign extension makes the whole 32-bit word equal to the sample: -5 is stored as
            // 0xFFFFFFFB, where the Zero mode stores 0x00FFFFFB.
            ASSERT_EQ(std::int32_t(word), param.sample);
            break;
        case InputUpperBits::Garbage:
            upper_varies = upper_varies || (word >> 24) != (ring_word(c, 0, 0) >> 24);
            break;
        }
    }
    if (param.mode == InputUpperBits::Garbage) {
        EXPECT_TRUE(upper_varies);
    }
}

// The positive sample 77 separates true sign extension from a top byte that is simply filled with
// ones.
INSTANTIATE_TEST_SUITE_P(Modes, CardUpperBitsTest,
                         ::testing::Values(UpperBitsCase{InputUpperBits::Zero, -5},
                                           UpperBitsCase{InputUpperBits::SignExtend, -5},
                                           UpperBitsCase{InputUpperBits::SignExtend, 77},
                                           UpperBitsCase{InputUpperBits::Garbage, -5}));

TEST_F(CardDmaTest, DatMarkerWordsCarryTheTopSixteenBitsAndTheMarkerByte) {
    CardSlot& c = card();
    c.card->knobs().set_aes_input_rate(48000);
    c.card->knobs().connect_input(PhysicalInput::Aes, make_constant(0x123456, -0x123456));
    c.card->knobs().set_dat_marker_source(
        [](std::uint64_t frame, unsigned side) { return std::uint8_t(frame * 2 + side); });
    c.write(reg::kDatMarker, reg::kDatMarkerAesInput);
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 128, rate_word(48000)));
    // The marker replaces bits 0-7 of the sample. Frame 10 has the markers 20 and 21, so left
    // reads 0x123414; right, where -0x123456 is 0xEDCBAA in 24 bits, reads 0xEDCB15.
    EXPECT_EQ(ring_word(c, 2, 10), 0x123400u | 20u);
    EXPECT_EQ(ring_word(c, 3, 10), (std::uint32_t(-0x123456) & 0xFFFF00u) | 21u);
}

// The driver charges played frames from the start bit on (its passes begin
// with the first block, before it takes the run bit) and lets a paused output
// play out after it released the run bit: the outputs play the rings whenever
// the transfer is started, whatever the run bit says.
TEST_F(CardDmaTest, TheOutputsPlayTheRingFromTheStartBitOnWithOrWithoutTheRunBit) {
    CardSlot& c = card();
    open_analog_codec(c);
    load_program(c, own_playback_program(1));
    auto analog = std::make_shared<MemoryCapture>();
    c.card->knobs().connect_output(PhysicalOutput::Analog, analog);
    for (std::uint32_t i = 0; i < 256; ++i)
        set_ring_word(c, 32, i, 500 + i);
    const Ticks start = start_card(c, 48000, 16, /*run=*/false);
    machine.run_until(internal_frames_end(start, 256, rate_word(48000)));
    EXPECT_EQ(c.isr_times.size(), 2u) << "blocks flow without the run bit";
    // The run bit changes twice in mid-transfer while the start bit stays set. Neither write may
    // restart the engine.
    c.write(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
    machine.run_until(internal_frames_end(start, 384, rate_word(48000)));
    // The position is 128 here. A restart would send it back to 0 and frame 384 would play 500,
    // whereas the loop below expects 500 + 384 % 256 = 628.
    c.write(reg::kDmaControl, reg::kDmaStart);
    machine.run_until(internal_frames_end(start, 512, rate_word(48000)));
    c.card->observe().catch_up();
    const std::vector<std::int32_t> left = analog->left();
    ASSERT_EQ(left.size(), 512u);
    for (std::size_t frame = 0; frame < left.size(); ++frame)
        ASSERT_EQ(left[frame], std::int32_t(500 + frame % 256)) << "frame " << frame;
}

TEST_F(CardDmaTest, PrefetchReadsAHalfOfOutputWordsAtItsBoundary) {
    CardSlot& c = card();
    c.card->knobs().configure([](CardConditions& k) { k.prefetch_output_half = true; });
    open_analog_codec(c);
    load_program(c, own_playback_program(1));
    auto analog = std::make_shared<MemoryCapture>();
    c.card->knobs().connect_output(PhysicalOutput::Analog, analog);
    const Ticks start = start_card(c, 48000, 16);
    machine.run_until(internal_frames_end(start, 10, rate_word(48000)));
    set_ring_word(c, 32, 100, 999); // too late: the first half was fetched at the start
    set_ring_word(c, 32, 200, 888); // second half: fetched at the first boundary
    machine.run_until(internal_frames_end(start, 256, rate_word(48000)));
    c.card->observe().catch_up();
    // Index 100 plays the 0 that was in the ring at the start. Without the prefetch option a word
    // written this far ahead of the card would still be played.
    EXPECT_EQ(analog->left()[100], 0);
    EXPECT_EQ(analog->left()[200], 888);
}

TEST_F(CardDmaTest, TheCardNeverTouchesUnusedPlanes) {
    CardSlot& c = card();
    // Garbage mode makes stray writes visible even when the input is silent, since such a word
    // would carry a changed top byte. The marker 0xC0FFEE has a zero top byte and the comparison
    // covers all 32 bits.
    c.card->knobs().configure([](CardConditions& k) { k.input_upper_bits = InputUpperBits::Garbage; });
    for (std::uint32_t plane : {4u, 7u, 16u, 31u})
        for (std::uint32_t i = 0; i < 256; ++i)
            set_ring_word(c, plane, i, 0xC0FFEEu);
    const Ticks start = start_card(c, 48000, 16);
    // Two whole laps, so each index of the planes is passed twice.
    machine.run_until(internal_frames_end(start, 512, rate_word(48000)));
    for (std::uint32_t plane : {4u, 7u, 16u, 31u}) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            ASSERT_EQ(ring_word(c, plane, i), 0xC0FFEEu) << plane << " " << i;
        }
    }
}

} // namespace
} // namespace card::testing
