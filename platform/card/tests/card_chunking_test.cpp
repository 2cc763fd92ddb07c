// However the card's frames are cut into chunks (a block event, a register access between two
// events, another card's boundary on the shared TDM bus), the same samples come out: outputs,
// input rings and what travels over the bus are the same as when only block events cut them.
#include "card_test_fixture.h"

#include "card/audio_chunk.h"
#include "card/mixer_dsp.h"
#include "card/peak_meters.h"
#include "card/signals.h"
#include "card_core.h"

#include <array>
#include <random>

namespace card::testing {
namespace {

constexpr std::uint32_t kBlock = 2;                // a block event every 16 frames
constexpr std::uint32_t kRingFrames = kBlock * 16; // frames per ring plane
constexpr std::uint32_t kRingPlanes = 56;          // plane units of a ring
constexpr double kRate = 192000.0;
constexpr int kOutputs = 6; // analog, AES, TDM 0-3

struct RunResult {
    std::vector<std::vector<std::int32_t>> captured; // per card and output: left then right
    std::vector<std::uint32_t> rings;                // every card's input planes at the end
    std::vector<std::uint32_t> peaks;                // peak words read (see run())
    std::size_t interrupts = 0;
};

// One machine with two cards, built anew for each run.
class ChunkingRig : public CardTest {
public:
    void TestBody() override {}
    ~ChunkingRig() override { TearDown(); }

    // Mix rows 0 and 1 (master left and right) take every input, the TDM inputs among them, and
    // every playback at different weights; the analog and AES outputs play the master, each
    // TDM output its own playback at 3/4.
    static std::vector<std::pair<std::int16_t, std::uint16_t>> mixing_program() {
        std::vector<std::pair<std::int16_t, std::uint16_t>> program(256, {0, 0});
        for (unsigned r = 0; r < 2; ++r) {
            for (unsigned i = 0; i < 8; ++i)
                program[r * 24 + i] = {std::int16_t(500 + 100 * i), address_word(2 * i + r, 4, 0, 0, 0)};
            for (unsigned i = 0; i < 15; ++i)
                program[r * 24 + 8 + i] = {std::int16_t(900 - 40 * i), address_word(i, 15, 0, 0, 0)};
            program[r * 24 + 23] = {1000, address_word(15, 15, r, 3, 3)};
        }
        for (unsigned o = 0; o < 8; ++o) {
            const bool master = o < 2;
            const std::int16_t level = master ? 8192 : 6144;
            const unsigned kind = master ? 2 : 4;
            const unsigned left = master ? 0 : 2 * o;
            program[48 + 15 - 2 * o] = {level, address_word(left, kind, 2 * o, 2, 3)};
            program[48 + 14 - 2 * o] = {level, address_word(left + 1, kind, 2 * o + 1, 2, 3)};
        }
        return program;
    }

    // Card 0 is the sync master at 192 kHz and drives its four TDM outputs; card 1 runs on the
    // sync bus and starts 5 frames later, so the two cards' boundaries fall apart. With
    // `silent_inputs` card 0 drives only bus channels 0 and 2 and card 1 has nothing on its AES
    // input, so that both cards have silent inputs among those carrying a signal. With
    // `access_every` > 0 both cards' registers are read after steps of 1 to `access_every`
    // frames, each read cutting the frames into one more chunk; with `poll_peaks` as well those
    // reads take every metered peak word of both cards (reading clears them). At the end every
    // metered peak word is read.
    RunResult run(int access_every, bool poll_peaks = false, bool silent_inputs = false) {
        RunResult result;
        std::vector<std::array<std::shared_ptr<MemoryCapture>, kOutputs>> captures(2);
        for (int c = 0; c < 2; ++c) {
            CardSlot& slot = add_card();
            slot.card->knobs().set_aes_input_rate(kRate);
            slot.card->knobs().connect_input(PhysicalInput::Analog, make_sine(997.0 + c, 0.7));
            if (!silent_inputs || c == 0)
                slot.card->knobs().connect_input(PhysicalInput::Aes, make_sine(3001.0, 0.9, 45.0));
            for (int o = 0; o < kOutputs; ++o) {
                captures[c][o] = std::make_shared<MemoryCapture>();
                slot.card->knobs().connect_output(PhysicalOutput(o), captures[c][o]);
            }
            open_analog_codec(slot);
            std::mt19937 random(7 + c);
            for (std::uint32_t plane = 0; plane < kRingPlanes; ++plane)
                for (std::uint32_t i = 0; i < kRingFrames; ++i)
                    set_ring_word(slot, plane, i, std::uint32_t(random()), kBlock);
            slot.write(reg::kClockMode, 1);
            load_program(slot, mixing_program());
            slot.write(reg::kInputEnable, 0x3F);
            slot.write(reg::kOutputEnable, 0xFF);
        }
        use_internal_clock(card(0), kRate);
        card(0).write(reg::kSyncControl, reg::kSyncDriveBus);
        card(0).write(reg::kTdmOutputEnable, silent_inputs ? 0x5 : 0xF);
        card(1).write(reg::kClockSelect, reg::kSelectSyncBus);

        const Ticks frame = Ticks(1e7 / kRate) + 1;
        init_dma(card(0), kBlock);
        card(0).write(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);
        machine.run_for(5 * frame);
        init_dma(card(1), kBlock);
        card(1).write(reg::kDmaControl, reg::kDmaStart | reg::kDmaRun);

        const Ticks end = machine.now() + 3000 * frame;
        std::mt19937 steps(11);
        while (machine.now() < end) {
            const Ticks step =
                access_every > 0 ? Ticks(1 + steps() % access_every) * frame : end - machine.now();
            machine.run_for(std::min(step, end - machine.now()));
            if (access_every > 0)
                for (std::size_t c = 0; c < 2; ++c)
                    card(c).read(reg::kClockSelect);
            if (access_every > 0 && poll_peaks)
                read_peaks(result.peaks);
        }

        for (std::size_t c = 0; c < 2; ++c)
            card(c).read(reg::kClockSelect); // both runs processed up to the end
        read_peaks(result.peaks);

        for (std::size_t c = 0; c < 2; ++c) {
            for (const auto& capture : captures[c]) {
                std::vector<std::int32_t> samples = capture->left();
                const std::vector<std::int32_t> right = capture->right();
                samples.insert(samples.end(), right.begin(), right.end());
                result.captured.push_back(std::move(samples));
            }
            for (std::uint32_t plane = 0; plane < 12; ++plane)
                for (std::uint32_t i = 0; i < kRingFrames; ++i)
                    result.rings.push_back(ring_word(card(c), plane, i, kBlock));
            result.interrupts += card(c).isr_status.size();
        }
        return result;
    }

    void read_peaks(std::vector<std::uint32_t>& peaks) {
        for (std::size_t c = 0; c < 2; ++c) {
            for (std::uint32_t word = 0; word < PeakMeters::kMeteredWordCount; ++word) {
                card(c).write(reg::kPeakIndex, word);
                peaks.push_back(card(c).read(reg::kPeakIndex));
            }
        }
    }
};

TEST(CardChunkingTest, ShortChunksGiveTheSameSamplesAsWholeBlocks) {
    for (bool silent_inputs : {false, true}) {
        SCOPED_TRACE(silent_inputs ? "some inputs silent" : "a signal on every input");
        const RunResult whole = ChunkingRig().run(0, false, silent_inputs);
        ASSERT_GT(whole.interrupts, 300u);
        ASSERT_GE(whole.captured[0].size(), 2u * 2990);
        for (int access_every : {1, 3, 7}) {
            SCOPED_TRACE(access_every);
            const RunResult chopped = ChunkingRig().run(access_every, false, silent_inputs);
            EXPECT_EQ(chopped.interrupts, whole.interrupts);
            ASSERT_EQ(chopped.captured.size(), whole.captured.size());
            for (std::size_t i = 0; i < whole.captured.size(); ++i)
                EXPECT_EQ(chopped.captured[i], whole.captured[i])
                    << "card " << i / kOutputs << " output " << i % kOutputs;
            EXPECT_EQ(chopped.rings, whole.rings);
            EXPECT_EQ(chopped.peaks, whole.peaks);
        }
    }
}

// The SSE2 code every x86-64 has (ring word conversions, mixer, meters) gives the samples and
// peaks that the AVX2 code gives, in chunks of every length from one frame to a whole block.
TEST(CardChunkingTest, NarrowKernelsGiveTheSameSamplesAsWideOnes) {
    if (!CardCore::use_wide_ring_kernels(true) || !MixerDsp::use_wide_kernels(true) ||
        !PeakMeters::use_wide_kernels(true))
        GTEST_SKIP() << "the processor has no AVX2";
    for (bool silent_inputs : {false, true}) {
        SCOPED_TRACE(silent_inputs ? "some inputs silent" : "a signal on every input");
        const RunResult wide = ChunkingRig().run(3, true, silent_inputs);
        CardCore::use_wide_ring_kernels(false);
        MixerDsp::use_wide_kernels(false);
        PeakMeters::use_wide_kernels(false);
        const RunResult narrow = ChunkingRig().run(3, true, silent_inputs);
        CardCore::use_wide_ring_kernels(true);
        MixerDsp::use_wide_kernels(true);
        PeakMeters::use_wide_kernels(true);
        ASSERT_GT(wide.interrupts, 300u);
        EXPECT_EQ(narrow.interrupts, wide.interrupts);
        ASSERT_EQ(narrow.captured.size(), wide.captured.size());
        for (std::size_t i = 0; i < wide.captured.size(); ++i)
            EXPECT_EQ(narrow.captured[i], wide.captured[i]) << "card " << i / kOutputs << " output " << i % kOutputs;
        EXPECT_EQ(narrow.rings, wide.rings);
        EXPECT_EQ(narrow.peaks, wide.peaks);
    }
}

} // namespace
} // namespace card::testing
