// Frames per second of the sample converters for one block of the largest block
// size, 16-bit and 24-bit stereo, both directions, starting mid-ring so the
// transfer wraps once as it does in the card service pass.
#include "dmaengine.h"
#include "sampleconv.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// One plane of the largest block size; a block is half of it.
const ULONG PlaneFrames = MAX_BLOCK_SAMPLES * FRAMES_PER_SAMPLE;
const ULONG BlockFrames = PlaneFrames / 2;

void RunBlock(benchmark::State& state, PSAMPLE_CONVERTER convert, ULONG clientFrameBytes, bool output) {
    const LONG savedPlaneBytes = BlockBytes;
    BlockBytes = MAX_BLOCK_SAMPLES * PLANE_BYTES_PER_SAMPLE;
    std::vector<UCHAR> ring(2 * PlaneFrames * RING_WORD_BYTES, 0);
    std::vector<UCHAR> client(BlockFrames * clientFrameBytes);
    for (size_t i = 0; i < client.size(); ++i)
        client[i] = static_cast<UCHAR>(i * 37);
    for (size_t i = 0; i < ring.size(); ++i)
        ring[i] = static_cast<UCHAR>(i * 11);

    PUCHAR base = ring.data();
    PUCHAR start = base + (PlaneFrames - BlockFrames / 2) * RING_WORD_BYTES;
    for (auto _ : state) {
        PUCHAR clientPosition = client.data();
        PUCHAR ringPosition = start;
        if (output)
            convert(&clientPosition, &ringPosition, base, BlockFrames);
        else
            convert(&ringPosition, &clientPosition, base, BlockFrames);
        benchmark::DoNotOptimize(ringPosition);
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BlockFrames,
                                                    benchmark::Counter::kIsRate);
    BlockBytes = savedPlaneBytes;
}

void BM_OutStereo16Block(benchmark::State& state) {
    RunBlock(state, OutStereo16, 4, true);
}
void BM_InStereo16Block(benchmark::State& state) {
    RunBlock(state, InStereo16, 4, false);
}
void BM_OutStereo24Block(benchmark::State& state) {
    RunBlock(state, OutStereo24, 6, true);
}
void BM_InStereo24Block(benchmark::State& state) {
    RunBlock(state, InStereo24, 6, false);
}

BENCHMARK(BM_OutStereo16Block);
BENCHMARK(BM_InStereo16Block);
BENCHMARK(BM_OutStereo24Block);
BENCHMARK(BM_InStereo24Block);

} // namespace

BENCHMARK_MAIN();
