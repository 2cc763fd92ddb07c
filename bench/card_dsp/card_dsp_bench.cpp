// Mixer DSP throughput: the full program of every clock mode with every input column and output
// active, run on 192 kHz audio in DMA-half-sized chunks, reported as a multiple of real time.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "card/mixer_dsp.h"
#include "card/peak_meters.h"

namespace {

constexpr double kFrameRate = 192000.0;

uint16_t aw(int a, unsigned b, unsigned c, unsigned d, unsigned e) {
    return static_cast<uint16_t>((a * 4096 + static_cast<int>(b * 256 + c * 16 + d * 4 + e)) & 0xFFFF);
}

// Every column of every mix row at a non-zero coefficient, every row stored to a mix slot, and
// each output on a slot pair or on its own playback.
void load_full_program(card::MixerDsp& dsp, unsigned mode) {
    const unsigned rows = card::MixerDsp::rows_for_mode(mode);
    std::array<card::DspEntry, 256> image{};
    for (unsigned r = 0; r < rows; ++r) {
        for (int i = 0; i < 8; ++i) {
            image[r * 24 + i] = {1000, aw(i, 4, 0, 0, 0)};
            image[r * 24 + 8 + i] = {1200, aw(i, 15, 0, 0, 0)};
        }
        for (int i = 8; i < 15; ++i) {
            image[r * 24 + 8 + i] = {900, aw(i, 15, 0, 0, 0)};
        }
        image[r * 24 + 23] = {700, aw(15, 15, r, 3, 3)};
    }
    for (unsigned o = 0; o < 8; ++o) {
        const bool on_slot = 2 * o + 1 < rows;
        image[rows * 24 + 15 - 2 * o] = {8000, on_slot ? aw(2 * o, 2, 2 * o, 2, 3) : aw(14, 4, 2 * o, 2, 3)};
        image[rows * 24 + 14 - 2 * o] = {8000, on_slot ? aw(2 * o + 1, 2, 2 * o + 1, 2, 3)
                                                       : aw(15, 4, 2 * o + 1, 2, 3)};
    }
    dsp.set_clock_mode(mode);
    dsp.write_index(0);
    for (const card::DspEntry& e : image) {
        dsp.write_coefficient_latch(static_cast<uint16_t>(e.coefficient));
        dsp.write_address_word(e.address);
    }
}

void BM_FullProgram192k(benchmark::State& state) {
    const auto mode = static_cast<unsigned>(state.range(0));
    const auto frames = static_cast<std::size_t>(state.range(1));
    if (!card::MixerDsp::use_wide_kernels(state.range(2) != 0)) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    card::MixerDsp dsp;
    load_full_program(dsp, mode);

    std::vector<std::vector<int32_t>> inputs(card::kInputMonoCount, std::vector<int32_t>(frames));
    std::vector<std::vector<int32_t>> playback(card::kPlaybackMonoCount, std::vector<int32_t>(frames));
    std::vector<std::vector<int32_t>> outputs(card::kMatrixOutputMonoCount, std::vector<int32_t>(frames));
    card::AudioChunk chunk;
    chunk.frames = frames;
    card::MatrixOutputPlanes out;
    for (std::size_t i = 0; i < card::kInputMonoCount; ++i) {
        for (std::size_t f = 0; f < frames; ++f) {
            inputs[i][f] = static_cast<int32_t>((i * 7919 + f * 104729) % 16000000) - 8000000;
        }
        chunk.inputs[i] = inputs[i].data();
    }
    for (std::size_t k = 0; k < card::kPlaybackMonoCount; ++k) {
        for (std::size_t f = 0; f < frames; ++f) {
            playback[k][f] = static_cast<int32_t>((k * 6007 + f * 15485863) % 16000000) - 8000000;
        }
        chunk.playback[k] = playback[k].data();
    }
    for (std::size_t c = 0; c < card::kMatrixOutputMonoCount; ++c) {
        out[c] = outputs[c].data();
    }

    std::size_t processed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        dsp.process(chunk, out);
        benchmark::DoNotOptimize(outputs[0].data());
        benchmark::ClobberMemory();
        processed += frames;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["realtime_x"] = (static_cast<double>(processed) / kFrameRate) / seconds;
    state.SetItemsProcessed(static_cast<int64_t>(processed));
}

// Mode 1 is the 192 kHz layout; modes 2 and 3 carry more rows and show the worst case.
// Chunk sizes: half rings of the smallest, default and largest block sizes, the card's largest
// processing chunk, and single frames. Kernels: AVX2 (wide = 1) and plain SSE2 (wide = 0).
BENCHMARK(BM_FullProgram192k)
    ->ArgNames({"mode", "frames", "wide"})
    ->ArgsProduct({{1}, {1, 16, 128, 256, 768}, {1, 0}})
    ->ArgsProduct({{2, 3}, {128, 256}, {1, 0}});

// The peak-meter update of a chunk with every metered signal present.
void BM_PeakUpdate192k(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<std::vector<int32_t>> planes(card::kInputMonoCount + card::kPlaybackMonoCount,
                                             std::vector<int32_t>(frames));
    card::AudioChunk chunk;
    chunk.frames = frames;
    for (std::size_t p = 0; p < planes.size(); ++p) {
        for (std::size_t f = 0; f < frames; ++f) {
            planes[p][f] = static_cast<int32_t>((p * 7919 + f * 104729) % 16000000) - 8000000;
        }
        if (p < card::kInputMonoCount) {
            chunk.inputs[p] = planes[p].data();
        } else {
            chunk.playback[p - card::kInputMonoCount] = planes[p].data();
        }
    }
    card::PeakMeters meters;
    std::size_t processed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        meters.update(chunk);
        benchmark::DoNotOptimize(meters.word(0));
        processed += frames;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["realtime_x"] = (static_cast<double>(processed) / kFrameRate) / seconds;
}

BENCHMARK(BM_PeakUpdate192k)->ArgName("frames")->Arg(16)->Arg(256);

} // namespace

BENCHMARK_MAIN();
