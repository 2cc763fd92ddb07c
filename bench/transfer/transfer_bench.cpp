// Cost of the card service pass: four cards with every channel open and
// streaming 16-bit stereo at 192 kHz with the smallest block (2 samples: rings
// of 32 frames, a pass every 16 frames, 12000 passes a second per card). One
// iteration is one pass on each of the four cards; the counter
// "percent_of_core" is the share of one core that 12000 such iterations a
// second take (goal: under 5).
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

void BM_CardServicePassFourCards192kBlock2(benchmark::State& state) {
    static StreamingCards rig;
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
        [&state](ULONGLONG passes) {
            if (passes % 1000 == 0) {
                state.PauseTiming();
                rig.streams.RequeueReturned();
                state.ResumeTiming();
            }
        });
}
BENCHMARK(BM_CardServicePassFourCards192kBlock2);

} // namespace

BENCHMARK_MAIN();
