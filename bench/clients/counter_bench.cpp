// What the streaming benchmark's clients spend per frame of their own, beside
// memcpy of the same bytes in the same run: the frame counter a player writes
// into a 20 ms buffer at 192 kHz (24-bit stereo), the check of such a buffer
// recorded, and the check of a card output's capture given in pieces of 8
// and of 32 frames. "bytes_per_second" is of the client frames (6 bytes a frame; the
// capture's samples are counted as those frames); "frames_per_second" of frames.
#include "wave_signals.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kBufferFrames = 192000 / 50;
constexpr std::size_t kFrameBytes = 6;

void ReportFrames(benchmark::State& state, std::size_t framesPerIteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * framesPerIteration));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * framesPerIteration * kFrameBytes));
    state.counters["frames_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * framesPerIteration), benchmark::Counter::kIsRate);
}

// Each iteration writes the next of `buffers` buffers (the argument): 1
// stays in the cache; 128 (a player's four buffers of 32 players, 2.9 MB)
// have left the processor's own caches by the time they are written again,
// as in the streaming machine.
std::vector<std::vector<BYTE>> Buffers(const benchmark::State& state) {
    return std::vector<std::vector<BYTE>>(static_cast<std::size_t>(state.range(0)),
                                          std::vector<BYTE>(kBufferFrames * kFrameBytes));
}

// The baseline: one buffer's bytes copied.
void BM_MemcpyOfABuffer(benchmark::State& state) {
    const std::vector<BYTE> from(kBufferFrames * kFrameBytes, 0x5A);
    std::vector<std::vector<BYTE>> to = Buffers(state);
    std::size_t next = 0;
    for (auto _ : state) {
        std::vector<BYTE>& buffer = to[next];
        next = next + 1 == to.size() ? 0 : next + 1;
        std::memcpy(buffer.data(), from.data(), from.size());
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    ReportFrames(state, kBufferFrames);
}
BENCHMARK(BM_MemcpyOfABuffer)->Arg(1)->Arg(128);

// The counter is made anew before it runs out of frames (a fast fill gives
// more buffers in the run than 2^32 frames are).
void BM_CounterFramesFillABuffer(benchmark::State& state) {
    constexpr ULONG kBuffersPerCounter = 0xFFFFFFFFu / kBufferFrames;
    std::vector<std::vector<BYTE>> buffers = Buffers(state);
    std::size_t next = 0;
    waveclient::CounterFrames counter(kBuffersPerCounter * kBufferFrames);
    ULONG given = 0;
    for (auto _ : state) {
        if (given++ == kBuffersPerCounter) {
            counter = waveclient::CounterFrames(kBuffersPerCounter * kBufferFrames);
            given = 1;
        }
        std::vector<BYTE>& buffer = buffers[next];
        next = next + 1 == buffers.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(counter(buffer.data(), static_cast<ULONG>(buffer.size())));
        benchmark::ClobberMemory();
    }
    ReportFrames(state, kBufferFrames);
}
BENCHMARK(BM_CounterFramesFillABuffer)->Arg(1)->Arg(128);

// A recorded buffer checked; the run goes on from buffer to buffer, so every
// iteration checks the counter's next 3840 frames (written before the timing).
void BM_CounterRunChecksARecordedBuffer(benchmark::State& state) {
    constexpr std::size_t kBuffers = 64;
    std::vector<BYTE> recorded(kBuffers * kBufferFrames * kFrameBytes);
    waveclient::CounterFrames counter(static_cast<ULONG>(kBuffers * kBufferFrames));
    counter(recorded.data(), static_cast<ULONG>(recorded.size()));
    waveclient::CounterRun run;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kBuffers) {
            state.PauseTiming();
            run = waveclient::CounterRun();
            next = 0;
            state.ResumeTiming();
        }
        run.Add(recorded.data() + next++ * kBufferFrames * kFrameBytes, kBufferFrames * kFrameBytes);
        benchmark::DoNotOptimize(run.Breaks());
    }
    if (run.Breaks() != 0)
        state.SkipWithError("the recorded counter broke");
    ReportFrames(state, kBufferFrames);
}
BENCHMARK(BM_CounterRunChecksARecordedBuffer);

// A card output's capture of the counter, a buffer's worth at a time in
// pieces of 8 frames (what the streaming machine's card chunks give) or 32;
// like the recorded buffers, the frames go on from buffer to buffer (made
// before the timing).
void BM_CounterCaptureChecksABufferInPieces(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kBuffers = 64;
    std::vector<std::int32_t> left(kBuffers * kBufferFrames), right(left.size());
    for (std::size_t frame = 0; frame < left.size(); ++frame) {
        left[frame] = static_cast<std::int32_t>((frame + 1) % waveclient::kCounterWrap);
        right[frame] = waveclient::kCounterWrap - 1 - left[frame];
    }
    waveclient::CounterCapture capture;
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == kBuffers) {
            state.PauseTiming();
            capture = waveclient::CounterCapture();
            next = 0;
            state.ResumeTiming();
        }
        const std::size_t first = next++ * kBufferFrames;
        for (std::size_t at = first; at < first + kBufferFrames; at += piece)
            capture.Add(left.data() + at, right.data() + at, piece);
        benchmark::DoNotOptimize(capture.Breaks());
    }
    if (capture.Breaks() != 0)
        state.SkipWithError("the captured counter broke");
    ReportFrames(state, kBufferFrames);
}
BENCHMARK(BM_CounterCaptureChecksABufferInPieces)->Arg(8)->Arg(32);

} // namespace

BENCHMARK_MAIN();
