// The TDM bus between cards: a card's TDM output reaches every locked card's TDM input one bus
// frame later, unlocked cards hear silence, the lower card wins a contended channel, external
// devices can drive a channel, and the latency is a knob.
#include "card_test_fixture.h"

#include "card/audio_chunk.h"

namespace card::testing {
namespace {

constexpr std::uint32_t kTdmOut0Plane = 40; // bank-3 output 0, left
constexpr std::uint32_t kTdmIn0Plane = 8;   // bank-3 input 0, left

class CardTdmTest : public CardTest {
protected:
    // Card 0: sync master on 48 kHz; card 1: slave on the sync bus. Both get the own-playback
    // program; rings of 16 block samples.
    void SetUp() override {
        CardSlot& master = add_card();
        CardSlot& slave = add_card();
        use_internal_clock(master, 48000);
        master.write(reg::kSyncControl, reg::kSyncDriveBus);
        slave.write(reg::kClockSelect, reg::kSelectSyncBus);
        for (CardSlot* c : {&master, &slave}) {
            c->write(reg::kClockMode, 1);
            load_program(*c, own_playback_program(1));
            init_dma(*c, 16);
        }
    }

    void fill_output(CardSlot& c, std::uint32_t plane, std::int32_t base) {
        for (std::uint32_t i = 0; i < 256; ++i)
            set_ring_word(c, plane, i, std::uint32_t(base + std::int32_t(i)) | 0xAB000000u);
    }

    void start_both() {
        for (std::size_t i = 0; i < 2; ++i)
            card(i).write(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
    }

    void run_one_ring() { machine.run_for(Ticks(256 * 1e7 / 47999.9) + 10); }
};

TEST_F(CardTdmTest, TdmOutputReachesEveryLockedInputOneFrameLater) {
    fill_output(card(0), kTdmOut0Plane, 1000);
    fill_output(card(0), kTdmOut0Plane + 1, -1000);
    card(0).write(reg::kTdmOutputEnable, 0x1);
    start_both();
    run_one_ring();
    for (std::size_t receiver = 0; receiver < 2; ++receiver) {
        EXPECT_EQ(ring_word(card(receiver), kTdmIn0Plane, 0), 0u)
            << "nothing was on the bus before the start";
        for (std::uint32_t i = 1; i < 256; ++i) {
            ASSERT_EQ(sample_from_ring_word(ring_word(card(receiver), kTdmIn0Plane, i)),
                      1000 + std::int32_t(i) - 1)
                << "card " << receiver << " frame " << i;
            ASSERT_EQ(sample_from_ring_word(ring_word(card(receiver), kTdmIn0Plane + 1, i)),
                      -1000 + std::int32_t(i) - 1);
        }
    }
    EXPECT_EQ(buses.tdm_bus().channels[0].driver_slot, 0);
}

TEST_F(CardTdmTest, OutputStaysOffTheBusUntilItsEnableBitIsSet) {
    fill_output(card(0), kTdmOut0Plane, 1000);
    start_both();
    run_one_ring();
    for (std::uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(ring_word(card(1), kTdmIn0Plane, i), 0u);
}

TEST_F(CardTdmTest, UnlockedCardHearsSilence) {
    CardSlot& loner = add_card();
    use_internal_clock(loner, 48000);
    init_dma(loner, 16);
    fill_output(card(0), kTdmOut0Plane, 1000);
    card(0).write(reg::kTdmOutputEnable, 0x1);
    start_both();
    loner.write(reg::kDmaControl, reg::kDmaStart);
    run_one_ring();
    EXPECT_EQ(loner.read(reg::kFirmwarePort), reg::kTdmNotLocked);
    for (std::uint32_t i = 0; i < 256; ++i)
        ASSERT_EQ(ring_word(loner, kTdmIn0Plane, i), 0u);
    EXPECT_NE(ring_word(card(1), kTdmIn0Plane, 5), 0u);
}

TEST_F(CardTdmTest, LowerCardWinsAContendedChannel) {
    fill_output(card(0), kTdmOut0Plane + 2, 100); // TDM output 1 of each card
    fill_output(card(1), kTdmOut0Plane + 2, 900);
    card(0).write(reg::kTdmOutputEnable, 0x2);
    card(1).write(reg::kTdmOutputEnable, 0x2);
    start_both();
    run_one_ring();
    EXPECT_EQ(sample_from_ring_word(ring_word(card(1), kTdmIn0Plane + 2, 10)), 100 + 9);
    EXPECT_GT(buses.tdm_bus().channels[1].contentions, 0u);
    const std::uint64_t diagnostics =
        card(0).card->observe().diagnostic_count(DiagnosticKind::TdmContention) +
        card(1).card->observe().diagnostic_count(DiagnosticKind::TdmContention);
    EXPECT_EQ(diagnostics, 1u);
}

TEST_F(CardTdmTest, ExternalDeviceOnABusChannelReachesTheLockedCards) {
    buses.connect_tdm_source(2, make_frame_counter());
    start_both();
    run_one_ring();
    for (std::size_t receiver = 0; receiver < 2; ++receiver) {
        const std::uint32_t first = ring_word(card(receiver), kTdmIn0Plane + 4, 0);
        for (std::uint32_t i = 1; i < 256; ++i)
            ASSERT_EQ(ring_word(card(receiver), kTdmIn0Plane + 4, i), first + i) << "card " << receiver;
    }
    EXPECT_EQ(ring_word(card(0), kTdmIn0Plane + 4, 7), ring_word(card(1), kTdmIn0Plane + 4, 7));
}

// The bus keeps the frames a device put on a channel after the device is unplugged: a receiver
// whose latency then grows hears those frames again, and silence only after the last of them.
TEST_F(CardTdmTest, FramesOnTheBusOutliveTheDeviceThatPutThemThere) {
    constexpr std::uint32_t kLatency = 64;
    buses.connect_tdm_source(2, make_frame_counter());
    start_both();
    machine.run_for(Ticks(100 * 1e7 / 48000));
    buses.connect_tdm_source(2, nullptr);
    buses.set_tdm_latency(kLatency);
    machine.run_for(Ticks(150 * 1e7 / 48000));
    for (std::size_t receiver = 0; receiver < 2; ++receiver) {
        SCOPED_TRACE(receiver);
        card(receiver).read(reg::kClockSelect); // the frames since the last block event
        std::vector<std::uint32_t> heard;
        for (std::uint32_t i = 0; i < 250; ++i)
            heard.push_back(ring_word(card(receiver), kTdmIn0Plane + 4, i));
        // The first frame after the change repeats the counter kLatency - 1 frames back.
        std::size_t change = 1;
        while (change < heard.size() && heard[change] == heard[change - 1] + 1)
            ++change;
        ASSERT_GT(change, 64u);
        ASSERT_LT(change + kLatency, heard.size());
        EXPECT_EQ(heard[change], heard[change - 1] + 2 - kLatency);
        // The receiver's last frame before the change heard the device's last frame: the
        // frames from there on up to it come again, then the channel is silent.
        for (std::size_t i = change; i < change + kLatency - 1; ++i)
            ASSERT_EQ(heard[i], heard[change] + (i - change)) << i;
        for (std::size_t i = change + kLatency - 1; i < heard.size(); ++i)
            ASSERT_EQ(heard[i], 0u) << i;
    }
}

TEST_F(CardTdmTest, LatencyKnobDelaysTheBus) {
    buses.set_tdm_latency(4);
    fill_output(card(0), kTdmOut0Plane, 1000);
    card(0).write(reg::kTdmOutputEnable, 0x1);
    start_both();
    run_one_ring();
    for (std::uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(ring_word(card(1), kTdmIn0Plane, i), 0u);
    for (std::uint32_t i = 4; i < 256; ++i)
        ASSERT_EQ(sample_from_ring_word(ring_word(card(1), kTdmIn0Plane, i)), 1000 + std::int32_t(i) - 4);
    EXPECT_EQ(buses.tdm_bus().latency_frames, 4u);
}

TEST_F(CardTdmTest, LoopThroughTheBusKeepsFrameOrderAcrossCards) {
    // Card 1 plays its TDM input 0 back onto bus channel 1 through its mixer; card 0 hears it
    // two frames after it left card 0.
    auto program = own_playback_program(1);
    program[48 + 15 - 2 * 5] = {8192, address_word(8, 15, 10, 2, 3)}; // matrix out 5 L := TDM in 0 L
    program[48 + 14 - 2 * 5] = {8192, address_word(9, 15, 11, 2, 3)};
    load_program(card(1), program);
    fill_output(card(0), kTdmOut0Plane, 5000);
    card(0).write(reg::kTdmOutputEnable, 0x1);
    card(1).write(reg::kTdmOutputEnable, 0x2);
    start_both();
    run_one_ring();
    for (std::uint32_t i = 2; i < 256; ++i)
        ASSERT_EQ(sample_from_ring_word(ring_word(card(0), kTdmIn0Plane + 2, i)), 5000 + std::int32_t(i) - 2)
            << i;
}

} // namespace
} // namespace card::testing
