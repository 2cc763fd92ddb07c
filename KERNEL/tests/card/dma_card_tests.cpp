// The DMA engine against the simulated card: block interrupts at every half ring,
// what the card reads from an output ring and writes into an input ring, the block
// size changed on all cards, the self-test pair, the card's DMA faults, and the
// DMA adapter's faults.
#include "engine_card_test.h"

#include <card/signals.h>
#include <ntemu/hal.h>

#include <algorithm>
#include <memory>

namespace {

constexpr ULONGLONG TicksPerSecond = 10000000;

// The rate the internal clock really runs at for a rate word.
double InternalFrameRate(LONG rate) {
    return InternalRateWord(rate) * 1e7 / 33554432.0;
}

ULONG* Plane(TCardObject* card, LONG unit) {
    return reinterpret_cast<ULONG*>(card->DmaBuffer + unit * BlockBytes);
}

LONG Signed24(ULONG word) {
    return static_cast<LONG>(word << 8) >> 8;
}

class DmaOnTheCardTest : public EngineCardTest {
protected:
    void StartOneCard(machine::CardSettings settings = {}) {
        ASSERT_NO_FATAL_FAILURE(StartMachine({settings}));
        ASSERT_EQ(InitDmaEngine(Card()), 1);
        RunOnInternalClock(0, 48000);
    }
};

TEST_F(DmaOnTheCardTest, AfterTheStartBlockInterruptsArriveEveryHalfRing) {
    ASSERT_NO_FATAL_FAILURE(StartOneCard());
    ASSERT_EQ(BlockSamples, 16);
    ASSERT_EQ(StartDma(Card()), 1);
    AcquireDmaRun(Card());
    Wait(30);
    const auto& times = slots_[0].blockTimes;
    ASSERT_GE(times.size(), 10u);
    const double half = 8.0 * BlockSamples * TicksPerSecond / InternalFrameRate(48000);
    for (size_t i = 1; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), half, 1.0);
        // The half-buffer bit alternates: set while the card is in the first half.
        EXPECT_NE(slots_[0].blockStatus[i] & 0x4000, slots_[0].blockStatus[i - 1] & 0x4000);
    }
    EXPECT_EQ(Card()->BlockInterrupts, static_cast<LONG>(times.size()));
    const card::DmaSnapshot dma = Observe().dma();
    EXPECT_TRUE(dma.started);
    EXPECT_TRUE(dma.running);
    EXPECT_EQ(dma.ring_address, static_cast<ULONG>(Card()->DmaPhysical));
    EXPECT_EQ(dma.block_samples, 16u);
}

// Ring word i of the AES output holds i + 1 (left) and -(i + 1) (right): what the
// card plays must walk the ring in order, each plane on its side.
TEST_F(DmaOnTheCardTest, WhatTheCardPlaysIsTheOutputRingInOrder) {
    auto capture = std::make_shared<card::MemoryCapture>();
    machine::CardSettings settings;
    settings.outputs.push_back({card::PhysicalOutput::Aes, capture});
    ASSERT_NO_FATAL_FAILURE(StartOneCard(settings));
    // The mixer plays each output's own ring at unity: the AES output's two
    // entries after the mix rows of clock mode 2.
    SetDigitalInterfaceType(Card(), 2);
    const ULONG entries[2][3] = {{4 * 24 + 13, 8192, 0x242B}, {4 * 24 + 12, 8192, 0x343B}};
    for (const auto& entry : entries) {
        WriteRegister(CardRegister(Card(), 16), entry[0]);
        WriteRegister(CardRegister(Card(), 17), entry[1]);
        WriteRegister(CardRegister(Card(), 18), entry[2]);
    }
    TChannel* output = Channel(0, 1, CHANNEL_OUTPUT, 0);
    const LONG length = Card()->ClockEngine->BlockLength;
    auto* left = reinterpret_cast<ULONG*>(output->RingAddress);
    ULONG* right = left + BlockBytes / sizeof(ULONG);
    for (LONG i = 0; i < length; ++i) {
        left[i] = static_cast<ULONG>((i + 1) * 256) & 0xFFFFFF;
        right[i] = static_cast<ULONG>(-(i + 1) * 256) & 0xFFFFFF;
    }
    ASSERT_EQ(StartDma(Card()), 1);
    AcquireDmaRun(Card());
    Wait(20);
    const std::vector<int32_t> played = capture->left();
    const std::vector<int32_t> playedRight = capture->right();
    // Ring word after ring word from the first sound on, wrapping.
    const auto first = std::find_if(played.begin(), played.end(), [](int32_t v) { return v != 0; });
    ASSERT_NE(first, played.end());
    const size_t start = static_cast<size_t>(first - played.begin());
    ASSERT_GT(played.size() - start, static_cast<size_t>(2 * length));
    for (size_t n = start; n < played.size(); ++n) {
        SCOPED_TRACE(n);
        const int32_t word = played[n] / 256 - 1;
        ASSERT_EQ(played[n] % 256, 0);
        ASSERT_TRUE(word >= 0 && word < length);
        if (n > start) {
            const int32_t previous = played[n - 1] / 256 - 1;
            ASSERT_EQ(word, (previous + 1) % length);
        }
        ASSERT_EQ(playedRight[n], -played[n]);
    }
}

// The analog input carries a frame counter: after a while every word of the input
// ring holds the counter of its frame, the same frame in both planes.
TEST_F(DmaOnTheCardTest, AnInputSignalLandsInItsRingPlanesAtItsFramePositions) {
    machine::CardSettings settings;
    settings.analogInput = card::make_frame_counter();
    ASSERT_NO_FATAL_FAILURE(StartOneCard(settings));
    WriteConverterWord(Card(), CONVERTER_SELECT_CODEC, 4, 0x80); // input gains open
    WriteConverterWord(Card(), CONVERTER_SELECT_CODEC, 5, 0x80);
    ASSERT_EQ(StartDma(Card()), 1);
    Wait(20);
    StopDma(Card());
    const LONG length = Card()->ClockEngine->BlockLength;
    TChannel* input = Channel(0, 0, CHANNEL_INPUT, 0);
    ASSERT_EQ(input->RingAddress, Card()->DmaBuffer);
    ULONG* left = Plane(Card(), 0);
    ULONG* right = Plane(Card(), 1);
    const LONG offset = (Signed24(left[0]) % length + length) % length;
    for (LONG i = 0; i < length; ++i) {
        SCOPED_TRACE(i);
        const LONG frame = Signed24(left[i]);
        EXPECT_EQ(((frame - i) % length + length) % length, offset);
        EXPECT_EQ(Signed24(right[i]), (1 << 23) - 1 - frame);
        EXPECT_EQ(left[i] >> 24, 0u);
    }
    // Nothing beyond the bank-0 input's planes was written.
    EXPECT_EQ(Plane(Card(), 2)[0], 0u);
}

TEST_F(DmaOnTheCardTest, ABlockSizeChangeRestartsEveryCardAsItWas) {
    ASSERT_NO_FATAL_FAILURE(
        StartMachine({machine::CardSettings{}, machine::CardSettings{}, machine::CardSettings{}}));
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(InitDmaEngine(Card(i)), 1);
        RunOnInternalClock(i, 48000);
    }
    // Card 0 runs for three holders, card 1 is started without one, card 2 rests.
    ASSERT_EQ(StartDma(Card(0)), 1);
    for (int i = 0; i < 3; ++i)
        AcquireDmaRun(Card(0));
    ASSERT_EQ(StartDma(Card(1)), 1);
    ASSERT_EQ(SetBlockSizeAllCards(32, 7), 1);
    EXPECT_EQ(BlockSamples, 32);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Observe(i).register_value(0x10), 32u);
        EXPECT_EQ(Card(i)->ClockEngine->BlockLength, 512);
    }
    EXPECT_EQ(Card(0)->RunCount, 3);
    EXPECT_EQ(Observe(0).register_value(0x84), 3u);
    EXPECT_EQ(Observe(1).register_value(0x84), 2u);
    EXPECT_EQ(Observe(2).register_value(0x84), 0u);
    EXPECT_EQ(Observe(0).dma().block_samples, 32u);
    EXPECT_EQ(Observe(1).dma().block_samples, 32u);
    EXPECT_FALSE(Observe(2).dma().started);
    // The blocks come at the new half ring.
    slots_[0].blockTimes.clear();
    Wait(40);
    const auto& times = slots_[0].blockTimes;
    ASSERT_GE(times.size(), 3u);
    const double half = 8.0 * 32 * TicksPerSecond / InternalFrameRate(48000);
    EXPECT_NEAR(static_cast<double>(times.back() - times[times.size() - 2]), half, 1.0);
    // A size the transfer cannot take stops nothing.
    EXPECT_EQ(SetBlockSizeAllCards(200, 0), 0);
    EXPECT_EQ(Observe(0).register_value(0x84), 3u);
    EXPECT_EQ(Observe(0).register_value(0x10), 32u);
}

TEST_F(DmaOnTheCardTest, TheSelfTestPairRunsOnTheInternalClockAndPutsTheSelectionBack) {
    ASSERT_NO_FATAL_FAILURE(StartOneCard());
    TClockDomain* domain = Card()->ClockDomain;
    TClockSource* aes = Source(0, CLOCK_SOURCE_AES);
    domain->CurrentSource = aes;
    ModifyRegister(CardRegister(Card(), REG_CLOCK_SELECT), CLOCK_SELECT_MASK, 4);
    const LONG before = Card()->InterruptCount;
    ASSERT_EQ(SelfTestStartDma(Card()), 1);
    EXPECT_EQ(Observe().register_value(0x90) & 0xF, 1u);
    EXPECT_EQ(Observe().register_value(0x84), 3u);
    Wait(50);
    SelfTestStopDma(Card());
    EXPECT_GE(Card()->InterruptCount - before, 2);
    EXPECT_EQ(Observe().register_value(0x84), 0u);
    EXPECT_EQ(Observe().register_value(0x90) & 0xF, 4u);
    EXPECT_EQ(Card()->RunCount, 0);
}

struct DmaFault {
    const char* name;
    void (*inject)(card::CardConditions&);
    LONG init;      // InitDmaEngine
    LONG start;     // StartDma
    ULONG control;  // DMA control after the failed start
    ULONG selfTest; // DMA control after a failed self-test start
};

class DmaFaultTest : public EngineCardTest, public ::testing::WithParamInterface<DmaFault> {};

TEST_P(DmaFaultTest, TheEngineReportsTheCardsDmaFault) {
    const DmaFault& fault = GetParam();
    machine::CardSettings settings;
    fault.inject(settings.conditions);
    ASSERT_NO_FATAL_FAILURE(StartMachine({settings}));
    RunOnInternalClock(0, 48000);
    EXPECT_EQ(InitDmaEngine(Card()), fault.init);
    const ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(StartDma(Card()), fault.start);
    EXPECT_LE(KeQueryInterruptTime() - before, 460u * 10000u);
    EXPECT_EQ(Observe().register_value(0x84), fault.control);
    StopDma(Card());
    EXPECT_EQ(SelfTestStartDma(Card()), fault.start);
    EXPECT_EQ(Observe().register_value(0x84), fault.selfTest);
    EXPECT_EQ(Card()->RunCount, 0);
}

INSTANTIATE_TEST_SUITE_P(
    CardFaults, DmaFaultTest,
    ::testing::Values(
        DmaFault{"NeverReady", [](card::CardConditions& c) { c.dma_never_ready = true; }, 1, 0, 0, 0},
        DmaFault{"NoBlockEvents", [](card::CardConditions& c) { c.dma_start_ignored = true; }, 1, 0, 2, 0},
        DmaFault{"InitError", [](card::CardConditions& c) { c.dma_error_bits = 0x4; }, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<DmaFault>& info) { return std::string(info.param.name); });

class DmaAdapterOnTheMachineTest : public EngineCardTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartMachine({machine::CardSettings{}}));
        pdo_ = slots_[0].status.pdo;
        adaptersBefore_ = ntemu::DmaAdaptersInUse(pdo_);
    }
    NTSTATUS Allocate() {
        adapter_ = reinterpret_cast<PDMA_ADAPTER>(0x1);
        kernel_ = reinterpret_cast<PVOID>(0x1);
        return AllocCommonDmaBuffer(pdo_, CARD_DMA_BUFFER_BYTES, &adapter_, &physical_, &kernel_);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    ULONG adaptersBefore_ = 0;
    PDMA_ADAPTER adapter_ = nullptr;
    PHYSICAL_ADDRESS physical_{};
    PVOID kernel_ = nullptr;
};

TEST_F(DmaAdapterOnTheMachineTest, ABusWithoutAnAdapterFailsWithNoMemory) {
    ntemu::DmaAdapterOptions options;
    options.adapterAvailable = false;
    ASSERT_EQ(ntemu::SetDmaAdapterOptions(pdo_, options), STATUS_SUCCESS);
    EXPECT_EQ(Allocate(), STATUS_NO_MEMORY);
    EXPECT_EQ(adapter_, nullptr);
    EXPECT_EQ(kernel_, nullptr);
}

TEST_F(DmaAdapterOnTheMachineTest, AFailedCommonBufferPutsTheAdapterBack) {
    ntemu::DmaAdapterOptions options;
    options.failCommonBuffers = ntemu::DmaAdapterOptions::kAlways;
    ASSERT_EQ(ntemu::SetDmaAdapterOptions(pdo_, options), STATUS_SUCCESS);
    EXPECT_EQ(Allocate(), STATUS_NO_MEMORY);
    EXPECT_EQ(kernel_, nullptr);
    EXPECT_EQ(adapter_, nullptr);
    EXPECT_EQ(ntemu::DmaAdaptersInUse(pdo_), adaptersBefore_);
    // A teardown of what the failed start left frees nothing.
    FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, adapter_, physical_, kernel_);
}

TEST_F(DmaAdapterOnTheMachineTest, AnAdapterMissingAnOperationIsPutBackAndRefused) {
    ntemu::DmaAdapterOptions options;
    options.offerFreeCommonBuffer = false;
    ASSERT_EQ(ntemu::SetDmaAdapterOptions(pdo_, options), STATUS_SUCCESS);
    EXPECT_EQ(Allocate(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(adapter_, nullptr);
    EXPECT_EQ(kernel_, nullptr);
    EXPECT_EQ(ntemu::DmaAdaptersInUse(pdo_), adaptersBefore_);
}

TEST_F(DmaAdapterOnTheMachineTest, TheBufferIsZeroAndTheCardReachesItByItsPhysicalAddress) {
    ASSERT_EQ(Allocate(), STATUS_SUCCESS);
    auto* bytes = static_cast<PUCHAR>(kernel_);
    EXPECT_TRUE(std::all_of(bytes, bytes + CARD_DMA_BUFFER_BYTES, [](UCHAR b) { return b == 0; }));
    EXPECT_LT(static_cast<ULONGLONG>(physical_.QuadPart), 1ULL << 32);
    EXPECT_EQ(ntemu::DmaAdaptersInUse(pdo_), adaptersBefore_ + 1);
    FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, adapter_, physical_, kernel_);
    EXPECT_EQ(ntemu::DmaAdaptersInUse(pdo_), adaptersBefore_);
}

} // namespace
