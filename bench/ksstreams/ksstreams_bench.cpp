// Cost of the kernel-streaming block work: four cards with every channel
// carried by a stream's packet ring, 16-bit stereo at 192 kHz with the
// smallest block (2 samples: a pass every 16 frames, 12000 passes a second
// per card). One iteration is the fan-out of one pass on each of the four
// cards: the channels' pass with the rings' refills and packet releases, then
// the service of every stream's sink. The counter "percent_of_core" is the
// share of one core that 12000 such iterations a second take.
#include "card_objects.h"
#include "cardobj.h"
#include "cardpoll.h"
#include "cardunits.h"
#include "channels.h"
#include "dmaengine.h"
#include "extioctl.h"
#include "packetring.h"

#include <ntemu/kernel.h>

#include <benchmark/benchmark.h>

#include <array>
#include <deque>
#include <vector>

namespace {

constexpr LONG kCards = 4;
constexpr LONG kBlockSamples = 2;
constexpr double kPassesPerSecond = 192000.0 / (kBlockSamples * FRAMES_PER_SAMPLE / 2);
constexpr ULONG kPacketBytes = 192 * 4; // one millisecond a packet
constexpr ULONG kWindowBytes = 0x100;

// A port that always has the next packet: one mapping over the same memory.
struct EndlessPort {
    std::vector<UCHAR> memory = std::vector<UCHAR>(kPacketBytes * PACKET_RING_SLOTS, 0x34);
    ULONG released = 0;
    ULONG serviced = 0;

    static NTSTATUS GetMapping(PVOID context, ULONG tag, PUCHAR* address, PULONG bytes, PULONG flags) {
        auto* self = static_cast<EndlessPort*>(context);
        if (address)
            *address = self->memory.data() + PACKET_TAG_SLOT(tag) * kPacketBytes;
        *bytes = kPacketBytes;
        *flags = 1;
        return STATUS_SUCCESS;
    }
    static VOID ReleaseMapping(PVOID context, ULONG) { ++static_cast<EndlessPort*>(context)->released; }
    static BOOLEAN IsRunning(PVOID) { return TRUE; }
};

const TPacketSource EndlessSource = {EndlessPort::GetMapping, EndlessPort::ReleaseMapping, nullptr,
                                     EndlessPort::IsRunning};

struct Stream {
    EndlessPort port;
    TPacketRing ring{};
};

struct StreamingCards : CardObjectMemory<kCards> {
    ntemu::KernelSession session;
    std::vector<TChannel*> channels;
    std::deque<Stream> streams;
    std::array<std::vector<Stream*>, kCards> streamsOfCard; // each card's service group
    bool ready = false;

    StreamingCards() {
        if (CreateExtIoctlTable() != 1)
            return;
        if (!CreateRunningCardObjects(*this, kWindowBytes, kBlockSamples,
                                      [this](TChannel* channel) { Open(channel); }))
            return;
        ready = true;
    }
    ~StreamingCards() {
        for (TChannel* channel : channels) {
            channel->BufferQueue.Head = channel->DoneQueue.Head = nullptr;
            channel->StreamOwned = 0;
            channel->OwnerStream = nullptr;
            channel->Open = 0;
        }
        DestroyCardObjects(*this);
    }

    void Open(TChannel* channel) {
        OpenStartedStereo16Channel(channel);
        channels.push_back(channel);
        Stream& stream = streams.emplace_back();
        InitPacketRing(&stream.ring, channel, &EndlessSource, &stream.port);
        channel->OwnerStream = &stream.ring;
        channel->StreamOwned = 1;
        FetchPackets(&stream.ring);
        streamsOfCard[channel->Card->Number].push_back(&stream);
    }
};

// The streams' service group: each stream's sink is told a block moved.
VOID ServiceStreams(PVOID context) {
    for (Stream* stream : *static_cast<std::vector<Stream*>*>(context))
        ++stream->port.serviced;
}

void BM_StreamFanOutFourCards192kBlock2(benchmark::State& state) {
    static StreamingCards rig;
    if (!rig.ready) {
        state.SkipWithError("the card objects could not be built");
        return;
    }
    const ULONGLONG passes = TimeCardServicePasses(
        state, rig, kPassesPerSecond,
        [](TCardObject* card) { RunCardServicePass(card, ServiceStreams, &rig.streamsOfCard[card->Number]); },
        [](ULONGLONG) {});
    ULONGLONG released = 0;
    for (const Stream& stream : rig.streams)
        released += stream.port.released;
    if (passes > 0) {
        state.counters["packets_released"] = static_cast<double>(released);
        state.counters["streams"] = static_cast<double>(rig.streams.size());
    }
}
BENCHMARK(BM_StreamFanOutFourCards192kBlock2);

} // namespace

BENCHMARK_MAIN();
