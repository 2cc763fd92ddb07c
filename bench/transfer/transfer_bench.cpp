// Cost of the card service pass: four cards with every channel open and
// streaming 16-bit stereo at 192 kHz with the smallest block (2 samples: rings
// of 32 frames, a pass every 16 frames, 12000 passes a second per card). One
// iteration is one pass on each of the four cards; the counter
// "percent_of_core" is the share of one core that 12000 such iterations a
// second take (goal: under 5).
// The same passes with other work between them: in the whole machine the host
// runs the card models, the kernel and the clients between two passes of a
// card, and the lines a pass reads are no longer all close to the processor
// when it comes. After each card's pass (outside the timing) as many
// kilobytes as the argument are written elsewhere: 0 for none, 64 for more
// than a first-level cache, 2048 for more than a second-level one.
#include "card_objects.h"
#include "cardobj.h"
#include "cardunits.h"
#include "channels.h"
#include "clock.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "transfer.h"

#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>


namespace {

constexpr LONG kCards = 4;
constexpr LONG kBlockSamples = 2;
constexpr double kPassesPerSecond = 192000.0 / (kBlockSamples * FRAMES_PER_SAMPLE / 2);
constexpr ULONG kWindowBytes = 0x100;

struct StreamingCards : CardObjectMemory<kCards> {
    ntemu::KernelSession session;
    StreamingBuffers streams;
    bool ready = false;

    StreamingCards() {
        if (CreateExtIoctlTable() != 1)
            return;
        if (!CreateRunningCardObjects(*this, kWindowBytes, kBlockSamples,
                                      [this](TChannel* channel) { streams.Open(channel); }))
            return;
        ready = true;
    }
    ~StreamingCards() {
        streams.Release();
        DestroyCardObjects(*this);
    }
};

// One set of cards for every benchmark of the program.
StreamingCards& Rig() {
    static StreamingCards rig;
    return rig;
}

void BM_CardServicePassFourCards192kBlock2(benchmark::State& state) {
    StreamingCards& rig = Rig();
    if (!rig.ready) {
        state.SkipWithError("the card objects could not be built");
        return;
    }
    TimeCardServicePasses(
        state, rig, kPassesPerSecond,
        [](TCardObject* card) {
            if (BeginCardService(card)) {
                ServiceChannels(card);
                EndCardService(card);
            }
        },
        [&state, &rig](ULONGLONG passes) {
            if (passes % 1000 == 0) {
                state.PauseTiming();
                rig.streams.RequeueReturned();
                state.ResumeTiming();
            }
        });
}
BENCHMARK(BM_CardServicePassFourCards192kBlock2);

void BM_CardServicePassFourCardsWorkBetween(benchmark::State& state) {
    StreamingCards& rig = Rig();
    if (!rig.ready) {
        state.SkipWithError("the card objects could not be built");
        return;
    }
    const auto otherBytes = static_cast<std::size_t>(state.range(0)) * 1024;
    std::vector<ULONGLONG> other(otherBytes / sizeof(ULONGLONG) + 1, 0);
    const LONG half = rig.cards[0]->ClockEngine->BlockLength / 2;
    LONG offset = 0;
    ULONGLONG passes = 0;
    std::chrono::steady_clock::duration measured{};
    for (auto _ : state) {
        offset = offset == 0 ? half : 0;
        for (TCardObject* card : rig.cards) {
            card->HalfBufferOffset = offset;
            const auto start = std::chrono::steady_clock::now();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (BeginCardService(card)) {
                ServiceChannels(card);
                EndCardService(card);
            }
            KeLowerIrql(old);
            measured += std::chrono::steady_clock::now() - start;
            // One word of each line written: the line is the other work's now.
            for (std::size_t word = 0; word + 1 < other.size(); word += 64 / sizeof(ULONGLONG))
                other[word] += passes;
        }
        benchmark::DoNotOptimize(other.data());
        if (++passes % 1000 == 0) {
            state.PauseTiming();
            rig.streams.RequeueReturned();
            state.ResumeTiming();
        }
    }
    if (passes > 0) {
        const double seconds = std::chrono::duration<double>(measured).count();
        state.counters["ns_per_four_passes"] = 1e9 * seconds / static_cast<double>(passes);
        state.counters["percent_of_core"] = 100.0 * seconds / static_cast<double>(passes) * kPassesPerSecond;
    }
}
BENCHMARK(BM_CardServicePassFourCardsWorkBetween)->Arg(0)->Arg(64)->Arg(2048);

} // namespace

BENCHMARK_MAIN();
