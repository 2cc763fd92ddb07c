// Mixer DSP: program registers, and the mix the program computes on the audio for hand-checked
// programs laid out as the driver lays them out.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "card/mixer_dsp.h"

namespace card {
namespace {

constexpr int16_t kUnity = 8192;

uint16_t aw(int a, unsigned b, unsigned c, unsigned d, unsigned e) {
    return static_cast<uint16_t>((a * 4096 + static_cast<int>(b * 256 + c * 16 + d * 4 + e)) & 0xFFFF);
}

// A program image built the way the driver builds it, loaded through the program registers.
struct Program {
    explicit Program(unsigned mode) : mode(mode), rows(MixerDsp::rows_for_mode(mode)) {
        for (unsigned r = 0; r < rows; ++r) {
            for (int i = 0; i < 8; ++i) {
                entries[r * 24 + i].address = aw(i, 4, 0, 0, 0);
                entries[r * 24 + 8 + i].address = aw(i, 15, 0, 0, 0);
            }
            for (int i = 8; i < 15; ++i) {
                entries[r * 24 + 8 + i].address = aw(i, 15, 0, 0, 0);
            }
            entries[r * 24 + 23].address = aw(15, 15, 2, 3, 0);
        }
    }
    // Mix coefficient of input column k in mix row r.
    void mix(unsigned row, unsigned column, int16_t coefficient) {
        entries[row * 24 + column].coefficient = coefficient;
    }
    // Mix rows 2t and 2t + 1 feed matrix output `owner` (or nobody for -1).
    void tdm_slot(unsigned t, int owner) {
        for (unsigned side = 0; side < 2; ++side) {
            uint16_t& address = entries[(2 * t + side + 1) * 24 - 1].address;
            const unsigned low = owner < 0 ? 0x02 : (2 * owner + side) * 16 + 15;
            address = static_cast<uint16_t>((address & 0xFF00) | low);
        }
    }
    // Output o plays source pair src of the given kind at the given coefficients.
    void output(unsigned o, int src, unsigned kind, int16_t left, int16_t right) {
        DspEntry& l = entries[rows * 24 + 15 - 2 * o];
        DspEntry& r = entries[rows * 24 + 14 - 2 * o];
        l = {left, aw(2 * src, kind, 2 * o, 2, 3)};
        r = {right, aw(2 * src + 1, kind, 2 * o + 1, 2, 3)};
    }
    // Route as the driver maps it: 0-7 playback, 8-15 inputs, 20 the output's own playback.
    void route(unsigned o, int route, int16_t volume = kUnity) {
        if (route == 20) {
            output(o, -1, 4, volume, volume);
        } else if (route < 8) {
            output(o, route, 4, volume, volume);
        } else {
            output(o, route <= 11 ? route - 8 : route, 15, volume, volume);
        }
    }
    void load(MixerDsp& dsp) const {
        dsp.set_clock_mode(mode);
        dsp.write_index(0);
        for (const DspEntry& e : entries) {
            dsp.write_coefficient_latch(static_cast<uint16_t>(e.coefficient));
            dsp.write_address_word(e.address);
        }
    }

    unsigned mode;
    unsigned rows;
    std::array<DspEntry, 256> entries{};
};

// Input and playback planes plus the 16 matrix output planes of one chunk.
struct Audio {
    explicit Audio(std::size_t frames) : frames(frames) {
        for (auto& p : inputs) {
            p.assign(frames, 0);
        }
        for (auto& p : playback) {
            p.assign(frames, 0);
        }
        for (auto& p : outputs) {
            p.assign(frames, 0x5A5A5A);
        }
    }
    // `absent` names one plane (inputs first, then playback) left out of the chunk; only the
    // outputs whose bit is set in `requested` are asked for.
    void run(MixerDsp& dsp, std::size_t absent = kInputMonoCount + kPlaybackMonoCount,
             uint32_t requested = 0xFFFF) {
        AudioChunk chunk;
        chunk.frames = frames;
        MatrixOutputPlanes out;
        for (std::size_t i = 0; i < kInputMonoCount; ++i) {
            chunk.inputs[i] = i == absent ? nullptr : inputs[i].data();
        }
        for (std::size_t i = 0; i < kPlaybackMonoCount; ++i) {
            chunk.playback[i] = kInputMonoCount + i == absent ? nullptr : playback[i].data();
        }
        for (std::size_t i = 0; i < kMatrixOutputMonoCount; ++i) {
            out[i] = (requested >> i & 1u) != 0 ? outputs[i].data() : nullptr;
        }
        dsp.process(chunk, out);
    }
    std::size_t frames;
    std::array<std::vector<int32_t>, kInputMonoCount> inputs;
    std::array<std::vector<int32_t>, kPlaybackMonoCount> playback;
    std::array<std::vector<int32_t>, kMatrixOutputMonoCount> outputs;
};

// Frame-varying test signal: distinct per plane, so a misplaced plane or frame shows.
int32_t ramp(std::size_t plane, std::size_t frame) {
    return static_cast<int32_t>((plane + 1) * 10007 + frame * 13) * ((frame & 1) ? -1 : 1);
}

class MixerDspTest : public ::testing::Test {
protected:
    MixerDsp dsp;
    Audio audio{100}; // more than one processing block, and not a multiple of it
};

TEST_F(MixerDspTest, ProgramRegistersCommitEntryThenAdvanceIndex) {
    dsp.write_index(0x1FE); // low 8 bits: 254
    dsp.write_coefficient_latch(0xFFFF8000);
    dsp.write_address_word(0x12345678);
    dsp.write_address_word(0xABCD);
    dsp.write_coefficient_latch(100);
    dsp.write_address_word(0x0001);

    EXPECT_EQ(dsp.program()[254], (DspEntry{-32768, 0x5678}));
    EXPECT_EQ(dsp.program()[255], (DspEntry{-32768, 0xABCD})); // the latch holds
    EXPECT_EQ(dsp.program()[0], (DspEntry{100, 0x0001}));      // the index wraps
    EXPECT_EQ(dsp.read_index(), 1u);
    EXPECT_EQ(dsp.commit_count(), 3u);
    EXPECT_EQ(dsp.last_committed_index(), 0);
}

TEST_F(MixerDspTest, RegisterLossKeepsTheProgramAndPowerUpClearsIt) {
    Program program(1);
    program.route(0, 20);
    program.load(dsp);
    dsp.lose_registers();
    EXPECT_EQ(dsp.program(), program.entries);
    EXPECT_EQ(dsp.read_index(), 0u);
    EXPECT_EQ(dsp.clock_mode(), 0u);
    dsp.reset();
    EXPECT_EQ(dsp.program(), (std::array<DspEntry, 256>{}));
    EXPECT_EQ(dsp.commit_count(), 0u);
}

TEST_F(MixerDspTest, OwnRouteAtUnityPlaysEachOutputsPlayback) {
    for (unsigned mode : {1u, 2u, 3u}) {
        SCOPED_TRACE(mode);
        Program program(mode);
        for (unsigned o = 0; o < 8; ++o) {
            program.route(o, 20);
        }
        program.load(dsp);
        for (std::size_t k = 0; k < kPlaybackMonoCount; ++k) {
            for (std::size_t f = 0; f < audio.frames; ++f) {
                audio.playback[k][f] = ramp(k, f);
            }
        }
        audio.run(dsp);
        for (std::size_t c = 0; c < kMatrixOutputMonoCount; ++c) {
            EXPECT_EQ(audio.outputs[c], audio.playback[c]) << "output mono " << c;
        }
    }
}

TEST_F(MixerDspTest, RoutesSelectPlaybackOrPhysicalInputs) {
    struct Case {
        int route;
        int input_left;    // input mono heard on the left, or -1
        int playback_left; // playback mono heard on the left, or -1
    };
    const Case cases[] = {
        {0, -1, 0},
        {3, -1, 6},
        {8, kAnalogInLeft, -1},
        {9, kAesInLeft, -1},
        {10, -1, -1}, // bank 2 has no inputs
        {12, kTdmInLeft, -1},
        {13, kTdmInLeft + 2, -1},
        {15, kTdmInLeft + 6, -1},
    };
    for (std::size_t i = 0; i < kInputMonoCount; ++i) {
        for (std::size_t f = 0; f < audio.frames; ++f) {
            audio.inputs[i][f] = ramp(i, f);
        }
    }
    for (std::size_t k = 0; k < kPlaybackMonoCount; ++k) {
        for (std::size_t f = 0; f < audio.frames; ++f) {
            audio.playback[k][f] = ramp(20 + k, f);
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        Program program(1);
        program.route(1, c.route); // the AES output
        program.load(dsp);
        audio.run(dsp);
        for (unsigned side = 0; side < 2; ++side) {
            std::vector<int32_t> expected(audio.frames, 0);
            if (c.input_left >= 0) {
                expected = audio.inputs[c.input_left + side];
            } else if (c.playback_left >= 0) {
                expected = audio.playback[c.playback_left + side];
            }
            EXPECT_EQ(audio.outputs[2 + side], expected) << "side " << side;
        }
        EXPECT_EQ(audio.outputs[0], std::vector<int32_t>(audio.frames, 0)); // no entry: silent
    }
}

TEST_F(MixerDspTest, HandCheckedMixes) {
    struct Case {
        const char* name;
        int32_t analog_left;   // input column 8
        int32_t aes_left;      // input column 10
        int32_t playback_zero; // column 0
        int16_t left[3];       // master-left coefficients of columns 8, 10, 0
        int16_t right[3];      // master-right coefficients
        int16_t volume;        // output 0 volume coefficient
        int32_t expect_left;
        int32_t expect_right;
    };
    const Case cases[] = {
        {"unity", 123456, 0, 0, {kUnity, 0, 0}, {kUnity, 0, 0}, kUnity, 123456, 123456},
        {"pan a quarter right", 100000, 0, 0, {kUnity, 0, 0}, {4096, 0, 0}, kUnity, 100000, 50000},
        {"sum of two inputs", 1000, 2345, 0, {kUnity, kUnity, 0}, {0, kUnity, 0}, kUnity, 3345, 2345},
        {"input plus playback", -4000, 0, 1500, {kUnity, 0, kUnity}, {0, 0, 0}, kUnity, -2500, 0},
        {"half volume truncates toward zero",
         1001,
         -1001,
         0,
         {kUnity, 0, 0},
         {0, kUnity, 0},
         4096,
         500,
         -500},
        {"sum saturates high", 8000000, 8000000, 0, {kUnity, kUnity, 0}, {0, 0, 0}, kUnity, kSampleMax, 0},
        {"sum saturates low", -8000000, -8000000, 0, {kUnity, kUnity, 0}, {0, 0, 0}, kUnity, kSampleMin, 0},
        {"volume near two saturates",
         6000000,
         -6000000,
         0,
         {kUnity, 0, 0},
         {0, kUnity, 0},
         16383,
         kSampleMax,
         kSampleMin},
        {"negative full scale inverted", kSampleMin, 0, 0, {-kUnity, 0, 0}, {0, 0, 0}, kUnity, kSampleMax, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program program(1);
        const unsigned columns[3] = {8, 10, 0};
        for (int i = 0; i < 3; ++i) {
            program.mix(0, columns[i], c.left[i]);
            program.mix(1, columns[i], c.right[i]);
        }
        program.tdm_slot(0, 0);
        program.output(0, 0, 2, c.volume, c.volume); // output 0 plays the master bus
        program.load(dsp);
        audio.inputs[kAnalogInLeft].assign(audio.frames, c.analog_left);
        audio.inputs[kAesInLeft].assign(audio.frames, c.aes_left);
        audio.playback[0].assign(audio.frames, c.playback_zero);
        audio.run(dsp);
        EXPECT_EQ(audio.outputs[0], std::vector<int32_t>(audio.frames, c.expect_left));
        EXPECT_EQ(audio.outputs[1], std::vector<int32_t>(audio.frames, c.expect_right));
    }
}

TEST_F(MixerDspTest, SlotOwnerAndSharersHearTheSumAndFreeSlotIsDropped) {
    Program program(2);
    program.mix(2, 9, kUnity); // bus 1 (row 2) takes the analog input right
    program.mix(3, 9, 2048);   // bus 2 (row 3) a quarter of it
    program.tdm_slot(1, 4);    // slot 1 (rows 2-3) owned by matrix output 4
    program.output(4, 4, 2, kUnity, kUnity);
    program.output(5, 4, 2, kUnity, kUnity); // a second output on the same slot
    program.mix(0, 9, kUnity);
    program.tdm_slot(0, -1); // master rows computed but nobody owns their slot
    program.output(0, 0, 2, kUnity, kUnity);
    program.load(dsp);
    audio.inputs[kAnalogInLeft + 1].assign(audio.frames, 40000);
    audio.run(dsp);

    for (unsigned c : {8u, 10u}) {
        EXPECT_EQ(audio.outputs[c], std::vector<int32_t>(audio.frames, 40000)) << c;
        EXPECT_EQ(audio.outputs[c + 1], std::vector<int32_t>(audio.frames, 10000)) << c + 1;
    }
    EXPECT_EQ(audio.outputs[0], std::vector<int32_t>(audio.frames, 0));
}

TEST_F(MixerDspTest, ClockModeSelectsTheLayoutAndModeZeroIsSilent) {
    Program program(3);
    program.route(0, 20);
    program.load(dsp);
    audio.playback[0].assign(audio.frames, 777);
    audio.run(dsp);
    EXPECT_EQ(audio.outputs[0][0], 777);

    // The same image read with mode 1's layout has no output entry at entry 207.
    dsp.set_clock_mode(1);
    audio.run(dsp);
    EXPECT_EQ(audio.outputs[0][0], 0);

    dsp.set_clock_mode(0);
    audio.run(dsp);
    for (const auto& out : audio.outputs) {
        EXPECT_EQ(out, std::vector<int32_t>(audio.frames, 0));
    }
}

TEST_F(MixerDspTest, SingleEntryWriteChangesTheMixOfLaterFrames) {
    Program program(1);
    program.route(0, 20, kUnity);
    program.load(dsp);
    audio.playback[0].assign(audio.frames, 20000);
    audio.run(dsp);
    EXPECT_EQ(audio.outputs[0][99], 20000);

    dsp.write_index(2 * 24 + 15); // output 0 left volume entry in mode 1
    dsp.write_coefficient_latch(2048);
    dsp.write_address_word(aw(14, 4, 0, 2, 3));
    audio.run(dsp);
    EXPECT_EQ(audio.outputs[0][0], 5000);
}

// Straight per-frame integer evaluation of the execution model, for arbitrary programs.
std::array<int32_t, 16> evaluate_frame(const std::array<DspEntry, 256>& program, unsigned mode,
                                       const std::array<int32_t, 12>& in,
                                       const std::array<int32_t, 16>& play) {
    auto sat = [](int64_t v) { return static_cast<int32_t>(std::clamp<int64_t>(v, kSampleMin, kSampleMax)); };
    std::array<int32_t, 16> slot{};
    auto source = [&](unsigned kind, unsigned a) -> int64_t {
        if (kind == 4) {
            return play[a];
        }
        if (kind == 15) {
            return a < 4 ? in[a] : (a < 8 ? 0 : in[a - 4]);
        }
        return kind == 2 ? slot[a] : 0;
    };
    const unsigned rows = MixerDsp::rows_for_mode(mode);
    for (unsigned r = 0; r < rows; ++r) {
        int64_t acc = 0;
        for (unsigned col = 0; col < 24; ++col) {
            const DspEntry& e = program[r * 24 + col];
            acc += e.coefficient * source((e.address >> 8) & 15, e.address >> 12);
        }
        const unsigned low = program[r * 24 + 23].address & 0xFF;
        if ((low & 15) == 15) {
            slot[low >> 4] = sat(acc / 8192);
        }
    }
    std::array<int32_t, 16> out{};
    for (unsigned i = 0; rows != 0 && i < 16; ++i) {
        const DspEntry& e = program[rows * 24 + i];
        if ((e.address & 15) != 11) {
            continue;
        }
        const unsigned c = (e.address >> 4) & 15;
        unsigned a = e.address >> 12;
        const unsigned kind = (e.address >> 8) & 15;
        if (kind == 4 && a >= 14) {
            a = (c & ~1u) | (a & 1u);
        }
        out[c] = sat(e.coefficient * source(kind, a) / 8192);
    }
    return out;
}

// Random programs of every kind of entry, on chunks of awkward lengths, quiet and loud audio
// and missing planes, on both kernel widths. Each chunk runs twice: first asking for a random
// part of the outputs only (as a card putting its TDM outputs on the bus ahead does; rows that
// store mix slots read by other rows must still run for them), then for all of them.
TEST(MixerDspProgramTest, ArbitraryProgramsMatchFrameByFrameEvaluation) {
    std::mt19937 random(824);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const unsigned kinds[] = {2, 4, 15, 7};
    const std::size_t lengths[] = {1, 7, 8, 9, 63, 64, 65, 100, 256};
    for (bool wide : {true, false}) {
        if (!MixerDsp::use_wide_kernels(wide)) {
            continue; // the processor has no wide kernels
        }
        MixerDsp dsp;
        for (int trial = 0; trial < 60; ++trial) {
            SCOPED_TRACE(::testing::Message() << (wide ? "wide" : "narrow") << " trial " << trial);
            const unsigned mode = 1 + pick(3);
            std::array<DspEntry, 256> image{};
            for (DspEntry& e : image) {
                const unsigned op = pick(4) == 0 ? pick(16) : (pick(2) ? 15 : 11); // mostly store ops
                e.address = static_cast<uint16_t>(pick(16) << 12 | kinds[pick(4)] << 8 | pick(16) << 4 | op);
                e.coefficient = static_cast<int16_t>(pick(2) ? static_cast<int>(pick(65536)) - 32768
                                                             : static_cast<int>(pick(16385)) - 8192);
            }
            dsp.set_clock_mode(mode);
            dsp.write_index(0);
            for (const DspEntry& e : image) {
                dsp.write_coefficient_latch(static_cast<uint16_t>(e.coefficient));
                dsp.write_address_word(e.address);
            }

            Audio audio(lengths[pick(std::size(lengths))]);
            const int32_t amplitude = pick(2) ? (1 << 23) : (1 << 14); // loud sums saturate, quiet ones not
            auto fill = [&](std::vector<int32_t>& plane) {
                for (auto& s : plane) {
                    s = static_cast<int32_t>(pick(2u * amplitude)) - amplitude;
                }
            };
            // Two passes on the same compiled program, another plane absent in each: what the
            // mixer keeps between chunks follows a change of which planes are silent.
            for (int pass = 0; pass < 2; ++pass) {
                SCOPED_TRACE(pass);
                for (auto& plane : audio.outputs) {
                    plane.assign(audio.frames, 0x5A5A5A);
                }
                std::for_each(audio.inputs.begin(), audio.inputs.end(), fill);
                std::for_each(audio.playback.begin(), audio.playback.end(), fill);
                const std::size_t missing = pick(28); // this plane is absent from the chunk: silence
                if (missing < kInputMonoCount) {
                    audio.inputs[missing].assign(audio.frames, 0);
                } else {
                    audio.playback[missing - kInputMonoCount].assign(audio.frames, 0);
                }
                const uint32_t requested = pick(0x10000);
                audio.run(dsp, missing, requested);
                const std::vector<int32_t> untouched(audio.frames, 0x5A5A5A);
                std::array<std::vector<int32_t>, kMatrixOutputMonoCount> partial = audio.outputs;
                for (std::size_t c = 0; c < 16; ++c) {
                    if ((requested >> c & 1u) == 0) {
                        ASSERT_EQ(partial[c], untouched) << "output " << c << " was not asked for";
                    }
                }
                audio.run(dsp, missing);

                for (std::size_t f = 0; f < audio.frames; ++f) {
                    std::array<int32_t, 12> in;
                    std::array<int32_t, 16> play;
                    for (std::size_t i = 0; i < 12; ++i) {
                        in[i] = audio.inputs[i][f];
                    }
                    for (std::size_t k = 0; k < 16; ++k) {
                        play[k] = audio.playback[k][f];
                    }
                    const auto expected = evaluate_frame(image, mode, in, play);
                    for (std::size_t c = 0; c < 16; ++c) {
                        ASSERT_EQ(audio.outputs[c][f], expected[c]) << "frame " << f << " output " << c;
                        if ((requested >> c & 1u) != 0) {
                            ASSERT_EQ(partial[c][f], expected[c]) << "frame " << f << " output " << c << " asked alone";
                        }
                    }
                }
            }
        }
    }
    MixerDsp::use_wide_kernels(true);
}

} // namespace
} // namespace card
