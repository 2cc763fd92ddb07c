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

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

namespace {

constexpr LONG kCards = 4;
constexpr LONG kBlockSamples = 2;
constexpr double kPassesPerSecond = 192000.0 / (kBlockSamples * FRAMES_PER_SAMPLE / 2);
constexpr LONG kBufferFrames = 4800;
constexpr LONG kBuffersPerChannel = 3;
constexpr ULONG kWindowBytes = 0x100;

struct Buffer {
    WaveBufferHeader header{};
    WaveBufferNode node{};
    std::vector<SHORT> samples = std::vector<SHORT>(2 * kBufferFrames, 0x1234);
};

struct StreamingCards : CardObjectMemory<kCards> {
    ntemu::KernelSession session;
    std::vector<TChannel*> channels;
    std::deque<Buffer> buffers;
    UserMessageClient client{};
    bool ready = false;

    StreamingCards() {
        KeInitializeMutex(&client.ClientLock, 0);
        client.Closing = 1; // returned buffers are delivered to nobody
        if (CreateExtIoctlTable() != 1)
            return;
        if (!CreateRunningCardObjects(*this, kWindowBytes, kBlockSamples,
                                      [this](TChannel* channel) { Open(channel); }))
            return;
        ready = true;
    }
    ~StreamingCards() {
        WaitClientDeliveries(&client);
        for (TChannel* channel : channels) {
            channel->BufferQueue.Head = channel->DoneQueue.Head = nullptr;
            channel->Open = 0;
        }
        DestroyCardObjects(*this);
    }

    void Open(TChannel* channel) {
        OpenStartedStereo16Channel(channel);
        channels.push_back(channel);
        for (LONG i = 0; i < kBuffersPerChannel; ++i) {
            Buffer& buffer = buffers.emplace_back();
            buffer.header.BufferLength = kBufferFrames * 4;
            buffer.node.Header = &buffer.header;
            buffer.node.DataStart = reinterpret_cast<PUCHAR>(buffer.samples.data());
            buffer.node.Message.Client = &client;
            Requeue(channel, buffer);
        }
    }

    static void Requeue(TChannel* channel, Buffer& buffer) {
        buffer.node.Message.Words[USER_MESSAGE_CODE] = 0;
        buffer.header.BytesRecorded = 0;
        SetBufferNodeFrames(channel, &buffer.node);
        QueueBuffer(channel, &channel->BufferQueue, &buffer.node);
    }

    // Buffers the passes have returned go back to their channels, as a client
    // that keeps up would queue them again.
    void RequeueReturned() {
        WaitClientDeliveries(&client);
        size_t next = 0;
        for (TChannel* channel : channels) {
            for (LONG i = 0; i < kBuffersPerChannel; ++i, ++next) {
                if (buffers[next].node.Message.Words[USER_MESSAGE_CODE] != 0)
                    Requeue(channel, buffers[next]);
            }
        }
    }
};

void BM_CardServicePassFourCards192kBlock2(benchmark::State& state) {
    static StreamingCards rig;
    if (!rig.ready) {
        state.SkipWithError("the card objects could not be built");
        return;
    }
    const LONG half = rig.cards[0]->ClockEngine->BlockLength / 2;
    LONG offset = 0;
    ULONGLONG passes = 0;
    std::chrono::duration<double> measured{0};
    for (auto _ : state) {
        offset = offset == 0 ? half : 0;
        const auto start = std::chrono::steady_clock::now();
        for (TCardObject* card : rig.cards) {
            card->HalfBufferOffset = offset;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            if (BeginCardService(card)) {
                ServiceChannels(card);
                EndCardService(card);
            }
            KeLowerIrql(old);
        }
        measured += std::chrono::steady_clock::now() - start;
        if (++passes % 1000 == 0) {
            state.PauseTiming();
            rig.RequeueReturned();
            state.ResumeTiming();
        }
    }
    if (passes > 0)
        state.counters["percent_of_core"] =
            100.0 * measured.count() / static_cast<double>(passes) * kPassesPerSecond;
}
BENCHMARK(BM_CardServicePassFourCards192kBlock2);

} // namespace

BENCHMARK_MAIN();
