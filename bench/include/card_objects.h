// Card objects for the benchmarks of the card DPC's work: each on register and
// DMA memory of the benchmark's own, with its block size set, its transfer
// marked started and running, and every channel of every bank handed to the
// benchmark to open as its streams need; and client buffers that keep open
// channels streaming.
#pragma once

#include "cardobj.h"
#include "cardunits.h"
#include "channels.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "transfer.h"
#include "usermap.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <vector>

template <std::size_t Cards> struct CardObjectMemory {
    std::array<std::vector<ULONG>, Cards> windows;
    std::array<std::vector<UCHAR>, Cards> dma;
    std::array<TCardObject*, Cards> cards{};
};

// Runs the benchmark's passes as the card DPC runs them: every card in turn at
// DISPATCH_LEVEL, each pass on the other half of the rings. serveCard(card) is
// one card's pass, timed; afterPass(passes) runs after each pass, outside the
// timing. Reports "percent_of_core" at passesPerSecond passes a second and
// returns the passes run.
template <std::size_t Cards, typename ServeCard, typename AfterPass>
ULONGLONG TimeCardServicePasses(benchmark::State& state, const CardObjectMemory<Cards>& memory,
                                double passesPerSecond, ServeCard serveCard, AfterPass afterPass) {
    const LONG half = memory.cards[0]->ClockEngine->BlockLength / 2;
    LONG offset = 0;
    ULONGLONG passes = 0;
    std::chrono::duration<double> measured{0};
    for (auto _ : state) {
        offset = offset == 0 ? half : 0;
        const auto start = std::chrono::steady_clock::now();
        for (TCardObject* card : memory.cards) {
            card->HalfBufferOffset = offset;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            serveCard(card);
            KeLowerIrql(old);
        }
        measured += std::chrono::steady_clock::now() - start;
        afterPass(++passes);
    }
    if (passes > 0)
        state.counters["percent_of_core"] =
            100.0 * measured.count() / static_cast<double>(passes) * passesPerSecond;
    return passes;
}

// Builds the cards in `memory` and calls openChannel(channel) for every output
// and input channel; false when a card cannot be built or takes no block size.
template <std::size_t Cards, typename OpenChannel>
bool CreateRunningCardObjects(CardObjectMemory<Cards>& memory, ULONG windowBytes, LONG blockSamples,
                              OpenChannel openChannel) {
    for (std::size_t i = 0; i < Cards; ++i) {
        memory.windows[i].assign(windowBytes / sizeof(ULONG), 0);
        memory.dma[i].assign(CARD_DMA_BUFFER_BYTES, 0);
        TCardResources resources{};
        resources.ResourceWord = 0x30 + static_cast<ULONG>(i);
        resources.Window = memory.windows[i].data();
        resources.WindowLength = windowBytes;
        resources.DmaPhysical = 0x00200000ULL + static_cast<ULONG>(i) * 0x00100000ULL;
        resources.DmaBuffer = memory.dma[i].data();
        if (!CreateCardObject(&memory.cards[i], i > 0 ? memory.cards[i - 1] : nullptr, static_cast<ULONG>(i),
                              &resources, nullptr))
            return false;
    }
    const LONG pair[2] = {blockSamples, blockSamples};
    for (TCardObject* card : memory.cards) {
        if (SetBlockSize(card, pair) != 1)
            return false;
        card->HardwareStarted = 1;
        card->ClockEngine->State = ENGINE_RUNNING;
        card->ClockEngine->StartStopMode = START_MODE_TOGETHER;
        for (TChannelBank* bank : card->Banks) {
            bank->Enabled = 1;
            for (LONG i = 0; i < bank->OutputCount; ++i)
                openChannel(bank->Outputs[i]);
            for (LONG i = 0; i < bank->InputCount; ++i)
                openChannel(bank->Inputs[i]);
        }
    }
    return true;
}

// Opens a channel of a running card as a started, unpaused 16-bit stereo
// stream at 192 kHz, as its stream's open and kick would leave it.
inline void OpenStartedStereo16Channel(TChannel* channel) {
    StreamFormatRequest format{WAVE_FORMAT_PCM, 2, 192000, 2, 4, 0};
    if (channel->Direction == CHANNEL_OUTPUT)
        OpenOutputHook(channel, &format);
    else
        OpenInputHook(channel, &format);
    channel->BlockAlign = 4;
    channel->Open = 1;
    channel->Started = 1;
    channel->Paused = 0;
}

// Client buffers that keep open channels streaming: three 4800-frame buffers of 16-bit stereo
// per channel, queued again once a pass has returned them (as a client that keeps up would),
// and delivered to no client.
class StreamingBuffers {
public:
    static constexpr LONG kBufferFrames = 4800;
    static constexpr LONG kBuffersPerChannel = 3;

    StreamingBuffers() {
        KeInitializeMutex(&client_.ClientLock, 0);
        client_.Closing = 1; // returned buffers are delivered to nobody
    }
    StreamingBuffers(const StreamingBuffers&) = delete;
    StreamingBuffers& operator=(const StreamingBuffers&) = delete;

    // Opens the channel as a started stream and queues its buffers.
    void Open(TChannel* channel) {
        OpenStartedStereo16Channel(channel);
        channels_.push_back(channel);
        for (LONG i = 0; i < kBuffersPerChannel; ++i) {
            Buffer& buffer = buffers_.emplace_back();
            buffer.header.BufferLength = kBufferFrames * 4;
            buffer.node.Header = &buffer.header;
            buffer.node.DataStart = reinterpret_cast<PUCHAR>(buffer.samples.data());
            buffer.node.Message.Client = &client_;
            Requeue(channel, buffer);
        }
    }

    // Buffers the passes have returned go back to their channels.
    void RequeueReturned() {
        WaitClientDeliveries(&client_);
        std::size_t next = 0;
        for (TChannel* channel : channels_) {
            for (LONG i = 0; i < kBuffersPerChannel; ++i, ++next) {
                if (buffers_[next].node.Message.Words[USER_MESSAGE_CODE] != 0) {
                    ++returned_;
                    Requeue(channel, buffers_[next]);
                }
            }
        }
    }
    // Buffers returned and queued again so far.
    ULONGLONG Returned() const { return returned_; }

    // The channels let go of the buffers and close; call once no pass can run any more.
    void Release() {
        WaitClientDeliveries(&client_);
        for (TChannel* channel : channels_) {
            channel->BufferQueue.Head = channel->DoneQueue.Head = nullptr;
            channel->Open = 0;
        }
        channels_.clear();
    }

private:
    struct Buffer {
        WaveBufferHeader header{};
        WaveBufferNode node{};
        std::vector<SHORT> samples = std::vector<SHORT>(2 * kBufferFrames, 0x1234);
    };

    static void Requeue(TChannel* channel, Buffer& buffer) {
        buffer.node.Message.Words[USER_MESSAGE_CODE] = 0;
        buffer.header.BytesRecorded = 0;
        SetBufferNodeFrames(channel, &buffer.node);
        QueueBuffer(channel, &channel->BufferQueue, &buffer.node);
    }

    std::vector<TChannel*> channels_;
    std::deque<Buffer> buffers_;
    UserMessageClient client_{};
    ULONGLONG returned_ = 0;
};

// Gives back the cards CreateRunningCardObjects built and the extension table.
template <std::size_t Cards> void DestroyCardObjects(CardObjectMemory<Cards>& memory) {
    for (TCardObject*& card : memory.cards)
        DestroyCardObject(&card);
    FreeExtIoctlTable();
}
