// The packet ring of a kernel-streaming stream and the channel's stream
// bridges that the card's pass calls.
#include "packetring.h"
#include "cardunits.h"

namespace {

bool TakeRing(TPacketRing* Ring) {
    return InterlockedCompareExchange(&Ring->FetchBusy, 1, 0) == 0;
}

VOID LetGoOfRing(TPacketRing* Ring) {
    InterlockedExchange(&Ring->FetchBusy, 0);
}

// Fills slots while the one at the fill index is free; the ring is held.
LONG FillSlots(TPacketRing* Ring) {
    const TPacketSource* source = Ring->Source;
    TChannel* channel = Ring->Channel;
    LONG queued = 0;
    while (Ring->Slots[Ring->FillIndex].InUse == 0) {
        const ULONG index = Ring->FillIndex;
        TPacketSlot* slot = &Ring->Slots[index];
        PUCHAR address = nullptr;
        ULONG bytes = 0;
        ULONG flags = 0;
        if (!NT_SUCCESS(source->GetMapping(Ring->Context, PACKET_TAG(index, 0), &address, &bytes, &flags)))
            break;
        ULONG mappings = 1;
        ULONG packetBytes = bytes;
        slot->MappingEnds[0] = bytes;
        // The mappings of one packet follow one another in virtual memory.
        while (flags == 0) {
            if (!NT_SUCCESS(source->GetMapping(Ring->Context, PACKET_TAG(index, mappings), nullptr, &bytes, &flags)))
                break;
            packetBytes += bytes;
            if (mappings < PACKET_MAPPINGS_KEPT)
                slot->MappingEnds[mappings] = packetBytes;
            ++mappings;
        }
        slot->Header.Data = 0;
        slot->Header.BufferLength = packetBytes;
        slot->Header.BytesRecorded = 0;
        slot->Node.Header = &slot->Header;
        slot->Node.DataStart = address;
        slot->Node.MappingCount = mappings;
        SetBufferNodeFrames(channel, &slot->Node);
        InterlockedIncrement(&slot->InUse);
        QueueBuffer(channel, &channel->BufferQueue, &slot->Node);
        Ring->LastFlags = flags;
        Ring->FillIndex = (index + 1) % PACKET_RING_SLOTS;
        ++queued;
    }
    return queued;
}

TPacketSlot* SlotOfNode(TPacketRing* Ring, WaveBufferNode* Node) {
    for (TPacketSlot& slot : Ring->Slots) {
        if (&slot.Node == Node)
            return &slot;
    }
    return nullptr;
}

} // namespace

VOID InitPacketRing(TPacketRing* Ring, TChannel* Channel, const TPacketSource* Source, PVOID Context) {
    RtlZeroMemory(Ring, sizeof(*Ring));
    Ring->Channel = Channel;
    Ring->Source = Source;
    Ring->Context = Context;
    for (TPacketSlot& slot : Ring->Slots)
        slot.Node.Header = &slot.Header;
}

VOID RewindPacketRing(TPacketRing* Ring) {
    Ring->FillIndex = 0;
}

LONG FetchPackets(TPacketRing* Ring) {
    // Inside the card's pass a fetch that waited for the ring could wait for
    // a holder that waits for the card: the holder fills for both.
    if (!Ring || !TakeRing(Ring))
        return 0;
    const LONG queued = FillSlots(Ring);
    LetGoOfRing(Ring);
    return queued;
}

LONG FetchPacketsAndKick(TPacketRing* Ring) {
    if (!Ring)
        return 0;
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    while (!TakeRing(Ring))
        YieldProcessor();
    const LONG queued = FillSlots(Ring);
    LetGoOfRing(Ring);
    KeLowerIrql(oldIrql);
    // The kick takes the card's lock: never while the ring is held.
    if (queued > 0 && Ring->Source->Kick)
        Ring->Source->Kick(Ring->Context);
    return queued;
}

VOID ReleasePacketOfNode(TPacketRing* Ring, WaveBufferNode* Node) {
    TPacketSlot* slot = Ring ? SlotOfNode(Ring, Node) : nullptr;
    if (!slot)
        return;
    if (slot->InUse > 0) {
        // The port counts a released capture mapping as recorded. A capture
        // packet handed back before the card filled it (its stream stopped,
        // or its card went) releases only the mappings the card filled; the
        // port takes the others back with its revoke, so no unrecorded bytes
        // are reported as recorded.
        const bool cutShort = Ring->Channel && Ring->Channel->Direction == CHANNEL_INPUT &&
                              slot->Header.BytesRecorded < slot->Header.BufferLength;
        const ULONG index = static_cast<ULONG>(slot - Ring->Slots);
        for (ULONG i = 0; i < slot->Node.MappingCount; ++i) {
            if (cutShort && (i >= PACKET_MAPPINGS_KEPT || slot->MappingEnds[i] > slot->Header.BytesRecorded))
                break;
            Ring->Source->ReleaseMapping(Ring->Context, PACKET_TAG(index, i));
        }
        InterlockedDecrement(&slot->InUse);
    }
    if (Ring->Source->IsRunning(Ring->Context))
        FetchPackets(Ring);
}

VOID RevokePackets(TPacketRing* Ring, ULONG FirstTag, ULONG LastTag, PULONG MappingsRevoked) {
    *MappingsRevoked = 0;
    TChannel* channel = Ring->Channel;
    const ULONG first = PACKET_TAG_SLOT(FirstTag) % PACKET_RING_SLOTS;
    const ULONG last = PACKET_TAG_SLOT(LastTag) % PACKET_RING_SLOTS;
    // Under the card's lock no pass is working on a node taken off here.
    UnderCardLock(channel->Card, [&] {
        for (ULONG index = first;; index = (index + 1) % PACKET_RING_SLOTS) {
            TPacketSlot* slot = &Ring->Slots[index];
            if (slot->InUse > 0) {
                RemoveQueuedBuffer(&channel->BufferQueue, &slot->Node);
                RemoveQueuedBuffer(&channel->DoneQueue, &slot->Node);
                *MappingsRevoked += slot->Node.MappingCount;
                InterlockedDecrement(&slot->InUse);
            }
            if (index == last)
                break;
        }
    });
}

LONG PacketsInUse(const TPacketRing* Ring) {
    LONG count = 0;
    for (const TPacketSlot& slot : Ring->Slots)
        count += slot.InUse > 0 ? 1 : 0;
    return count;
}

VOID StreamRefill(PVOID Stream) {
    TPacketRing* ring = static_cast<TPacketRing*>(Stream);
    if (ring && ring->Source->IsRunning(ring->Context))
        FetchPackets(ring);
}

VOID StreamPacketDone(PVOID Stream, WaveBufferNode* Node) {
    ReleasePacketOfNode(static_cast<TPacketRing*>(Stream), Node);
}
