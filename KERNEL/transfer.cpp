// The card service pass and the stream transfer: once per DMA block, under the
// card's lock, every open channel of every enabled bank is served. An output
// charges the frames the card has just played to its oldest buffers, returns
// the finished ones and writes client data (or silence) into the free part of
// its ring; an input copies the frames the card has just recorded into its
// buffers and returns each one when it is full.
#include "transfer.h"
#include "blockpeaks.h"
#include "cardunits.h"
#include "channels.h"
#include "clock.h"
#include "sampleconv.h"

#include <algorithm>

namespace {

// Frames of silence the kick puts ahead of the first client frame.
const LONG LeadInFrames = 4;
// The card's zero buffer (never written: the source of every silence) and its
// meter scratch buffer hold this many 16-bit stereo frames.
const LONG CardBufferFrames = METER_BUFFER_BYTES / 4;
const ULONG ZeroBufferIndex = 1;
const ULONG MeterScratchIndex = 0;
const ULONG SilenceConverterSlot = 0;
const ULONG MeterInputConverterSlot = 1;

typedef VOID (*PCHANNEL_METER_ROUTINE)(TChannel* Channel, const VOID* Frames, ULONG Count);

VOID MeterFrames16(TChannel* Channel, const VOID* Frames, ULONG Count) {
    MeterStereo16(Channel, static_cast<const SHORT*>(Frames), Count);
}

VOID MeterFrames32(TChannel* Channel, const VOID* Frames, ULONG Count) {
    MeterStereo32(Channel, static_cast<const LONG*>(Frames), Count);
}

LONG RingLength(const TChannel* channel) {
    return channel->Engine ? channel->Engine->BlockLength : 0;
}

LONG FrameBytes(const TChannel* channel) {
    return channel->Bank && channel->Bank->RingFrameBytes > 0 ? channel->Bank->RingFrameBytes : RING_WORD_BYTES;
}

PUCHAR RingPosition(const TChannel* channel, LONG frame) {
    return channel->RingAddress + static_cast<SIZE_T>(frame) * FrameBytes(channel);
}

PSAMPLE_CONVERTER BankConverter(const TChannel* channel, ULONG slot) {
    return channel->Bank ? BankSampleConverter(channel->Bank->Converters[slot]) : nullptr;
}

PUCHAR CardBuffer(const TChannel* channel, ULONG index) {
    return channel->Card ? channel->Card->MeterBuffers[index] : nullptr;
}

// Client data the next pass will most likely move: as many frames as this
// pass moved, from the head buffer's cursor, at most what the buffer has left.
// Their cache lines are fetched while the card plays, so the next pass does not
// wait for memory on them (with many channels most of its time otherwise).
// Inlined always: a routine that only reads memory and fetches lines counts as
// having no effect to the compiler, which would drop the call.
const ULONG_PTR CacheLineBytes = 64;

[[gnu::always_inline]] inline VOID PrefetchNextFrames(const TChannel* channel, LONG frames, BOOLEAN forWrite) {
    const WaveBufferNode* node = channel->BufferQueue.Head;
    if (!node || channel->BlockAlign <= 0 || frames <= 0)
        return;
    const auto frameBytes = static_cast<ULONG_PTR>(channel->BlockAlign);
    ULONG_PTR bytes;
    if (forWrite) {
        // Bounded by the room left in bytes, not in whole frames: no division per pass.
        const WaveBufferHeader* header = node->Header;
        const ULONG recorded = std::min(header->BytesRecorded, header->BufferLength);
        bytes = std::min(static_cast<ULONG_PTR>(frames) * frameBytes,
                         static_cast<ULONG_PTR>(header->BufferLength - recorded));
    } else {
        bytes = static_cast<ULONG_PTR>(std::max<LONG>(std::min(frames, node->FramesToMove), 0)) * frameBytes;
    }
    if (bytes == 0)
        return;
    const auto first = reinterpret_cast<ULONG_PTR>(node->Cursor) & ~(CacheLineBytes - 1);
    const auto last = reinterpret_cast<ULONG_PTR>(node->Cursor) + bytes - 1;
    auto fetch = [forWrite](ULONG_PTR line) {
        if (forWrite)
            PrefetchForWrite(reinterpret_cast<const VOID*>(line));
        else
            PreFetchCacheLine(PF_TEMPORAL_LEVEL_1, reinterpret_cast<const VOID*>(line));
    };
    // A small block's frames span at most three lines: the first, the one
    // after it and the last (the same line again when they span fewer).
    fetch(first);
    fetch(last);
    if (last - first < 3 * CacheLineBytes) {
        fetch(first + CacheLineBytes < last ? first + CacheLineBytes : last);
        return;
    }
    for (ULONG_PTR line = first + CacheLineBytes; line < (last & ~(CacheLineBytes - 1)); line += CacheLineBytes)
        fetch(line);
}

// Frames of the buffer queue not yet written into the ring, counted up to limit.
LONG QueuedFramesToMove(TChannel* channel, LONG limit) {
    LONG frames = 0;
    AcquireIrqlLock(channel->BufferQueue.Lock);
    for (const WaveBufferNode* node = channel->BufferQueue.Head; node && frames < limit; node = node->Next)
        frames += std::min(std::max<LONG>(node->FramesToMove, 0), limit);
    ReleaseIrqlLock(channel->BufferQueue.Lock);
    return frames;
}

// Moves frames with the channel's client converter; both positions advance.
VOID ConvertFrames(TChannel* channel, PUCHAR* source, PUCHAR* destination, LONG count) {
    auto convert = reinterpret_cast<PSAMPLE_CONVERTER>(channel->Converter);
    if (count > 0 && convert)
        convert(source, destination, channel->RingAddress, static_cast<ULONG>(count));
}

// Writes silence from the card's zero buffer at *position, advancing and wrapping it.
VOID WriteSilence(TChannel* channel, PUCHAR* position, LONG count) {
    PSAMPLE_CONVERTER convert = BankConverter(channel, SilenceConverterSlot);
    PUCHAR zero = CardBuffer(channel, ZeroBufferIndex);
    if (!convert || !zero)
        return;
    while (count > 0) {
        const LONG chunk = std::min(count, CardBufferFrames);
        PUCHAR source = zero;
        convert(&source, position, channel->RingAddress, static_cast<ULONG>(chunk));
        count -= chunk;
    }
}

// A node starts again at its first frame not charged as played.
VOID RewindNode(const TChannel* channel, WaveBufferNode* node) {
    node->FramesToMove = node->FramesPending;
    node->Cursor = node->DataStart + static_cast<SIZE_T>(node->FramesDone) * channel->BlockAlign;
}

// The played frames of a charged node go to a software-metered channel's meter routine.
VOID MeterPlayedFrames(TChannel* channel, const WaveBufferNode* node, LONG count) {
    auto meter = reinterpret_cast<PCHANNEL_METER_ROUTINE>(channel->Meter);
    const LONG frames = std::min(count, node->FramesPending);
    if (meter && frames > 0)
        meter(channel, node->DataStart + static_cast<SIZE_T>(node->FramesDone) * channel->BlockAlign,
              static_cast<ULONG>(frames));
}

// Frames played with both queues empty are kept for the next buffers only
// while the output is starved for at most one ring: an output starved longer
// is idle, and its next buffers start fresh instead of being charged with the
// whole idle time.
VOID KeepUnchargedFrames(TChannel* channel, LONG count) {
    if (channel->PlayIdle || count > RingLength(channel)) {
        channel->PlayIdle = 1;
        channel->PlayAdjust = 0;
    } else {
        channel->PlayAdjust = count;
    }
}

// Charges frames the card has played to the oldest buffers: the done queue's
// head, else the buffer queue's; a buffer played out is returned and what is
// left over goes to the next one. With writtenOnly the buffer queue's head is
// charged no more than its frames already in the ring.
VOID ChargePlayed(TChannel* channel, LONG count, BOOLEAN writtenOnly) {
    if (count < 0) {
        // The card is still playing the lead-in: nothing of a buffer yet.
        channel->PlayAdjust = count;
        return;
    }
    // The usual pass: nothing written waits to be played, and the head buffer
    // has more frames to play than were played. What the loop below does in
    // that case, without its other cases.
    WaveBufferNode* head = channel->BufferQueue.Head;
    if (!channel->DoneQueue.Head && head && head->FramesPending > count && !channel->Paused && !writtenOnly &&
        !channel->PlayIdle && !channel->StreamOwned && !(channel->Flag == 0 && channel->MeterClientCount > 0)) {
        head->FramesDone += count;
        head->FramesPending -= count;
        channel->FramePosition += count;
        channel->PlayAdjust = 0;
        channel->Underrun = head->FramesPending <= head->FramesToMove ? 1 : 0;
        return;
    }
    for (;;) {
        TBufferQueue* queue = &channel->DoneQueue;
        WaveBufferNode* node = queue->Head;
        if (!node) {
            queue = &channel->BufferQueue;
            node = queue->Head;
            if (!node) {
                if (!channel->Paused && !channel->StreamOwned)
                    KeepUnchargedFrames(channel, count);
                channel->Underrun = 1;
                return;
            }
            // A paused channel is charged no more than the head's frames
            // already in the ring; so is one whose ring is laid out again, and
            // an idle output's next buffer: the card played silence before the
            // buffer's frames, not them.
            if ((channel->Paused || writtenOnly || channel->PlayIdle) &&
                node->FramesPending - count <= node->FramesToMove)
                count = std::max<LONG>(node->FramesPending - node->FramesToMove, 0);
        }
        channel->PlayIdle = 0;
        if (channel->Flag == 0 && channel->MeterClientCount > 0)
            MeterPlayedFrames(channel, node, count);
        node->FramesDone += count;
        node->FramesPending -= count;
        const BOOLEAN caught = node->FramesToMove > 0 && node->FramesToMove >= node->FramesPending;
        if (channel->StreamOwned && caught) {
            // The card reached frames that were never written: they play from the next resync.
            node->FramesPending = node->FramesToMove;
            const LONG frames = channel->BlockAlign > 0 && node->Header
                                    ? static_cast<LONG>(node->Header->BufferLength / channel->BlockAlign)
                                    : node->FramesToMove;
            node->FramesDone = frames - node->FramesToMove;
            channel->Underrun = 1;
            channel->PlayAdjust = 0;
            return;
        }
        if (node->FramesPending > 0) {
            channel->FramePosition += count;
            channel->PlayAdjust = 0;
            channel->Underrun = node->FramesPending <= node->FramesToMove ? 1 : 0;
            return;
        }
        const LONG excess = -node->FramesPending;
        channel->FramePosition += count - excess;
        ReturnBuffer(channel, queue, 0);
        if (excess <= 0) {
            channel->PlayAdjust = 0;
            return;
        }
        count = excess;
    }
}

// Lays the ring out again from the pass offset: the client data still in it
// becomes silence, and every buffer with unplayed frames (the written ones
// queued again in front) is written anew from its first frame not charged as
// played, so nothing silenced here is later charged as played.
VOID LayOutRing(TChannel* channel) {
    RequeueDoneBuffers(channel);
    SilenceFill(channel, channel->SilenceDue);
    AcquireIrqlLock(channel->BufferQueue.Lock);
    for (WaveBufferNode* node = channel->BufferQueue.Head; node; node = node->Next)
        RewindNode(channel, node);
    ReleaseIrqlLock(channel->BufferQueue.Lock);
    channel->FramesFree = RingLength(channel);
    channel->WritePos = RingPosition(channel, GetEngineBlockOffset(channel->Engine));
    channel->SilencePos = channel->WritePos;
    channel->SilenceDue = 0;
    channel->InResync = 1;
    channel->Underrun = 0;
    channel->Resync = 0;
}

// Moves a written node from the head of the buffer queue to the done queue's tail.
VOID MoveToDoneQueue(TChannel* channel, WaveBufferNode* node) {
    AcquireIrqlLock(channel->BufferQueue.Lock);
    channel->BufferQueue.Head = QueueBuffer(channel, &channel->DoneQueue, node);
    ReleaseIrqlLock(channel->BufferQueue.Lock);
}

// What a pass reads of a channel's engine: the frames elapsed since the last
// pass, the ring length and whether its channels start and stop on their own.
struct PassFigures {
    LONG Elapsed;
    LONG Length;
    BOOLEAN Independent;
};

PassFigures FiguresOf(TClockEngine* engine) {
    return {GetEngineElapsed(engine), engine->BlockLength, engine->StartStopMode == START_MODE_INDEPENDENT};
}

VOID OutputPass(TChannel* channel, const PassFigures& figures) {
    LONG played = figures.Elapsed;
    if (played <= 0)
        return;
    TClockEngine* engine = channel->Engine;
    ++channel->PassCount;
    const LONG length = figures.Length;
    if (channel->Started) {
        CountPrimedOutput(channel);
        if (!channel->Paused && channel->StartOffset != -1) {
            // Only the frames since the channel was run on the running engine.
            played = ((GetEngineBlockOffset(engine) - channel->StartOffset) % length + length) % length;
            channel->StartOffset = -1;
        }
        // An output whose ring this pass lays out again (attached or run on
        // the running engine, or its ring moved) has played nothing of its
        // buffers but what their head already had in the ring; their other
        // frames are written from the pass offset on.
        ChargePlayed(channel, channel->PlayAdjust + played, channel->Resync);
        channel->FramesFree = std::min(channel->FramesFree + played, length);
        if (!(figures.Independent && channel->Paused) && channel->Transfer) {
            channel->Transfer(channel);
            PrefetchNextFrames(channel, played, FALSE);
        }
    }
    if (figures.Independent && (channel->Paused || !channel->Started))
        SilenceFill(channel, played);
}

// Adds the frames just recorded to those waiting in the ring and copies them
// into the queued buffers. At a pass the card has just begun a half at the pass
// offset: the frames waiting end there and reach back over the ring. Frames
// left over from the previous pass (a buffer filled up and no next one was
// queued yet) lie at the end of the half the card has just begun, which the
// card reaches last; they are still whole now and are copied in this pass
// when a buffer has come. Once the waiting frames reach the card's position,
// the oldest of them are being written again: that is an overrun.
VOID InputPass(TChannel* channel, const PassFigures& figures) {
    const LONG recorded = figures.Elapsed;
    if (recorded <= 0 || !channel->Started || (figures.Independent && channel->Paused))
        return;
    TClockEngine* engine = channel->Engine;
    ++channel->PassCount;
    const LONG length = figures.Length;
    if (channel->FramesAvailable + recorded >= length) {
        // Overrun: reading resumes at the start of the half just completed,
        // never in the half the card is writing.
        const LONG start = ((GetEngineBlockOffset(engine) - recorded) % length + length) % length;
        channel->ReadPos = RingPosition(channel, start);
        channel->FramesAvailable = recorded;
    } else {
        channel->FramesAvailable += recorded;
    }
    if (channel->FramesAvailable > 0 && channel->Transfer) {
        channel->Transfer(channel);
        PrefetchNextFrames(channel, recorded, TRUE);
    }
}

// An input metered in software while nobody records from it: the frames just
// recorded are copied as 16-bit stereo into the card's scratch buffer and
// metered there; the channel's own ring state does not change.
VOID MeterOnlyPass(TChannel* channel, LONG recorded) {
    TClockEngine* engine = channel->Engine;
    const LONG count = std::min(recorded, CardBufferFrames);
    PSAMPLE_CONVERTER convert = BankConverter(channel, MeterInputConverterSlot);
    PUCHAR scratch = CardBuffer(channel, MeterScratchIndex);
    if (count <= 0 || !convert || !scratch)
        return;
    PUCHAR source = RingPosition(channel, engine->LastPassOffset);
    PUCHAR destination = scratch;
    convert(&source, &destination, channel->RingAddress, static_cast<ULONG>(count));
    auto* frames = reinterpret_cast<SHORT*>(scratch);
    if (channel->Bank->RemoveDc && channel->ExtraBlocks[0] && channel->ExtraBlocks[1]) {
        DcSumStereo16(channel, frames, static_cast<ULONG>(count));
        RemoveDcStereo16(static_cast<TDcState*>(channel->ExtraBlocks[0])->Offset,
                         static_cast<TDcState*>(channel->ExtraBlocks[1])->Offset, frames,
                         static_cast<ULONG>(count));
    }
    MeterStereo16(channel, frames, static_cast<ULONG>(count));
}

} // namespace

// ---- card service --------------------------------------------------------------------------------

LONG BeginCardService(TCardObject* Card) {
    TClockEngine* engine = Card ? Card->ClockEngine : nullptr;
    // Passes run once the block size is set: the ring length divides the offsets.
    if (!engine || !Card->HardwareStarted || engine->BlockLength <= 0 || !Card->CardLock)
        return 0;
    AcquireIrqlLock(Card->CardLock);
    BeginEnginePass(engine);
    return 1;
}

VOID ServiceChannels(TCardObject* Card) {
    // The card engine's figures are read once for the pass: they stay the
    // same until the pass ends. A channel on another engine gets its own.
    TClockEngine* cardEngine = Card->ClockEngine;
    const PassFigures cardFigures = cardEngine ? FiguresOf(cardEngine) : PassFigures{};
    for (TChannelBank* bank : Card->Banks) {
        if (!bank || !bank->Enabled)
            continue;
        for (LONG i = 0; i < bank->OutputCount; ++i) {
            TChannel* channel = bank->Outputs[i];
            if (channel && channel->Open && channel->Ready && !channel->AsioOwned)
                OutputPass(channel, channel->Engine == cardEngine ? cardFigures : FiguresOf(channel->Engine));
        }
        for (LONG i = 0; i < bank->InputCount; ++i) {
            TChannel* channel = bank->Inputs[i];
            if (!channel || channel->AsioOwned)
                continue;
            if (channel->Open && channel->Ready && channel->Started)
                InputPass(channel, channel->Engine == cardEngine ? cardFigures : FiguresOf(channel->Engine));
            else if (channel->Flag == 0 && channel->MeterClientCount > 0)
                MeterOnlyPass(channel, GetEngineElapsed(channel->Engine));
        }
    }
}

VOID EndCardService(TCardObject* Card) {
    EndEnginePass(Card->ClockEngine);
    ReleaseIrqlLock(Card->CardLock);
}

// ---- output --------------------------------------------------------------------------------------

namespace {

// Writes a piece of the head buffer that has more frames left than the ring
// has room for: its cursor and count carry the progress.
LONG WriteBufferPiece(TChannel* Channel, WaveBufferNode* node) {
    const LONG frames = Channel->FramesFree;
    ConvertFrames(Channel, &node->Cursor, &Channel->WritePos, frames);
    CountWritten(Channel, frames);
    node->FramesToMove -= frames;
    Channel->FramesFree = 0;
    Channel->InResync = 0;
    return frames;
}

// Every other case of an output's transfer: buffers written whole, moved to
// the done queue and followed by the next, a ring laid out again, a queue
// run dry.
[[gnu::noinline]] LONG TransferOutputBuffers(TChannel* Channel) {
    LONG written = 0;
    BOOLEAN wroteNode = FALSE;
    for (;;) {
        if (Channel->StreamOwned && !Channel->BufferQueue.Head)
            StreamRefill(Channel->OwnerStream);
        WaveBufferNode* node = Channel->BufferQueue.Head;
        if (!node) {
            // The oldest client data in the ring, as much as was just played, becomes silence.
            if (!Channel->InResync)
                SilenceFill(Channel, std::min(GetEngineElapsed(Channel->Engine), Channel->FramesFree));
            if (wroteNode)
                Channel->InResync = 0;
            return written;
        }
        if (Channel->Resync || Channel->Underrun) {
            LayOutRing(Channel);
            node = Channel->BufferQueue.Head;
        }
        if (Channel->FramesFree <= 0)
            return written;
        if (Channel->FramesFree < node->FramesToMove)
            return written + WriteBufferPiece(Channel, node);
        const LONG frames = node->FramesToMove;
        ConvertFrames(Channel, &node->Cursor, &Channel->WritePos, frames);
        CountWritten(Channel, frames);
        Channel->FramesFree -= frames;
        written += frames;
        node->FramesToMove = 0;
        MoveToDoneQueue(Channel, node);
        wroteNode = TRUE;
        if (Channel->FramesFree <= 0) {
            Channel->InResync = 0;
            return written;
        }
    }
}

} // namespace

LONG TransferOutput(TChannel* Channel) {
    // The usual pass at small blocks: the head buffer is longer than the
    // ring's free part, and a piece of it goes in.
    WaveBufferNode* node = Channel->BufferQueue.Head;
    if (node && !Channel->Resync && !Channel->Underrun && Channel->FramesFree > 0 &&
        Channel->FramesFree < node->FramesToMove)
        return WriteBufferPiece(Channel, node);
    return TransferOutputBuffers(Channel);
}

LONG SilenceFill(TChannel* Channel, LONG Count) {
    const LONG frames = std::min(Count, Channel->SilenceDue);
    if (frames <= 0)
        return 0;
    WriteSilence(Channel, &Channel->SilencePos, frames);
    Channel->SilenceDue -= frames;
    return frames;
}

VOID CountWritten(TChannel* Channel, LONG Count) {
    if (!Channel->Started)
        return;
    Channel->SilenceDue += Count;
    const LONG length = RingLength(Channel);
    if (Channel->SilenceDue >= length) {
        Channel->SilenceDue = length;
        Channel->SilencePos = Channel->WritePos;
    }
}

VOID ChannelCopyBlock(TChannel* Channel, PUCHAR* Position, LONG Count) {
    WriteSilence(Channel, Position, Count);
}

LONG PrimeOutput(TChannel* Channel) {
    TClockEngine* engine = Channel->Engine;
    if (!engine || engine->State == ENGINE_RUNNING || Channel->AsioOwned)
        return 0;
    LONG lead = 0;
    if (!Channel->Started) {
        // The request that primes the output goes on to start the engine,
        // which waits for the first block: the client can queue its next
        // buffer only after that block's pass, so the pass after it is the
        // first that can write it. The primed frames must last until then,
        // the whole ring: when the queued buffers are shorter, the lead-in
        // grows so that they end at the ring's end (else the card would play
        // silence after them, and the catch-up would skip as many frames of
        // the next buffer).
        const LONG queued = QueuedFramesToMove(Channel, RingLength(Channel));
        lead = queued > 0 ? std::max(LeadInFrames, RingLength(Channel) - queued) : LeadInFrames;
        // The first charges leave out the lead-in's silence.
        Channel->WritePos += static_cast<SIZE_T>(lead) * FrameBytes(Channel);
        Channel->FramesFree -= lead;
        Channel->PlayAdjust = -lead;
    }
    return lead + (Channel->Transfer ? Channel->Transfer(Channel) : 0);
}

VOID CountPrimedOutput(TChannel* Channel) {
    if (!Channel->Started || Channel->PrimedFrames <= 0)
        return;
    CountWritten(Channel, Channel->PrimedFrames);
    Channel->PrimedFrames = 0;
}

VOID RequeueDoneBuffers(TChannel* Channel) {
    WaveBufferNode* chain = Channel->DoneQueue.Head;
    if (!chain)
        return;
    WaveBufferNode* last = chain;
    for (WaveBufferNode* node = chain; node; node = node->Next) {
        node->FramesToMove = node->FramesPending;
        if (node != chain)
            node->Cursor = node->DataStart;
        last = node;
    }
    Channel->DoneQueue.Head = nullptr;
    AcquireIrqlLock(Channel->BufferQueue.Lock);
    last->Next = Channel->BufferQueue.Head;
    Channel->BufferQueue.Head = chain;
    ReleaseIrqlLock(Channel->BufferQueue.Lock);
}

// ---- input ---------------------------------------------------------------------------------------

LONG TransferInput(TChannel* Channel) {
    for (;;) {
        WaveBufferNode* node = Channel->BufferQueue.Head;
        if (!node) {
            // The recorded frames stay counted until a buffer comes.
            if (Channel->StreamOwned)
                StreamRefill(Channel->OwnerStream);
            return 0;
        }
        const LONG available = Channel->FramesAvailable;
        if (available <= 0 || Channel->BlockAlign <= 0)
            return 0;
        WaveBufferHeader* header = node->Header;
        const ULONG recorded = std::min(header->BytesRecorded, header->BufferLength);
        const ULONG roomBytes = header->BufferLength - recorded;
        const auto align = static_cast<ULONGLONG>(Channel->BlockAlign);
        // Fewer frames than the buffer's room of whole frames: compared in
        // bytes, so the usual pass does not divide.
        if ((static_cast<ULONGLONG>(available) + 1) * align <= roomBytes) {
            ConvertFrames(Channel, &Channel->ReadPos, &node->Cursor, available);
            header->BytesRecorded = recorded + static_cast<ULONG>(available * Channel->BlockAlign);
            Channel->FramePosition += available;
            Channel->FramesAvailable = 0;
            return 0;
        }
        const auto room = static_cast<LONG>(roomBytes / static_cast<ULONG>(Channel->BlockAlign));
        ConvertFrames(Channel, &Channel->ReadPos, &node->Cursor, room);
        header->BytesRecorded = header->BufferLength;
        Channel->FramePosition += room;
        Channel->FramesAvailable -= room;
        ReturnBuffer(Channel, &Channel->BufferQueue, 0);
        if (!Channel->BufferQueue.Head || Channel->FramesAvailable <= 0)
            return 0;
    }
}

// ---- meters --------------------------------------------------------------------------------------

VOID ChooseMeterRoutine(TChannel* Channel, const StreamFormatRequest* Format) {
    if (!Channel || !Format)
        return;
    // Only the stereo formats the peak routines read are metered in software.
    PCHANNEL_METER_ROUTINE meter = nullptr;
    if (Format->Channels == 2 && Format->BytesPerSample == 2)
        meter = MeterFrames16;
    else if (Format->Channels == 2 && Format->BytesPerSample == 4)
        meter = MeterFrames32;
    Channel->Meter = reinterpret_cast<PVOID>(meter);
}
