// The packet ring of a kernel-streaming stream: eight slots, each one packet
// of the port's mappings queued as one buffer node on the stream's channel.
// The ring fills slots from the port, hands a finished packet back by its own
// slot and takes revoked packets off the channel. The stream object around it
// supplies the port's mapping calls and the channel's kick.
#pragma once

#include "transfer.h"

#define PACKET_RING_SLOTS 8

// A mapping's tag: its slot in the high half, its number within the packet in the low half.
#define PACKET_TAG(Slot, Mapping) ((static_cast<ULONG>(Slot) << 16) | static_cast<ULONG>(Mapping))
#define PACKET_TAG_SLOT(Tag) ((Tag) >> 16)

// The owner's side of the ring.
struct TPacketSource {
    // One mapping of the next packet under Tag; a failure ends the fetch.
    // Flags 0 means more of the packet follows.
    NTSTATUS (*GetMapping)(PVOID Context, ULONG Tag, PUCHAR* Virtual, PULONG Bytes, PULONG Flags);
    VOID (*ReleaseMapping)(PVOID Context, ULONG Tag);
    // Starts the channel after new packets were queued (passive level, no lock held).
    VOID (*Kick)(PVOID Context);
    // TRUE while the stream runs: only a running stream refills from the card's pass.
    BOOLEAN (*IsRunning)(PVOID Context);
};

// Of a packet's first mappings the slot keeps where each ends in the packet,
// so that a capture packet cut short hands back the mappings the card filled.
#define PACKET_MAPPINGS_KEPT 128

struct TPacketSlot {
    volatile LONG InUse;
    WaveBufferHeader Header; // BufferLength: the packet's bytes
    WaveBufferNode Node;     // MappingCount: the packet's mappings
    ULONG MappingEnds[PACKET_MAPPINGS_KEPT]; // byte offset after each of the first mappings
};

struct TPacketRing {
    TChannel* Channel;
    const TPacketSource* Source;
    PVOID Context;
    volatile LONG FetchBusy; // one fetch at a time
    ULONG FillIndex;
    ULONG LastFlags;
    TPacketSlot Slots[PACKET_RING_SLOTS];
};

// Empties the ring and ties it to its channel and owner; the channel's
// stream bridges reach the ring through the channel's owner pointer.
VOID InitPacketRing(TPacketRing* Ring, TChannel* Channel, const TPacketSource* Source, PVOID Context);
// Fill and release index back to slot 0 (the ring must hold no packet).
VOID RewindPacketRing(TPacketRing* Ring);

// Fills free slots from the port and queues them on the channel; the packets
// queued. Safe inside the card's pass under the card's lock: it never kicks,
// and when another fetch holds the ring it leaves the filling to that one.
LONG FetchPackets(TPacketRing* Ring);
// The same at passive level for a stream that starts: waits its turn for the
// ring, and kicks the channel once the ring is let go when it queued anything.
LONG FetchPacketsAndKick(TPacketRing* Ring);

// Hands the packet of a finished node back to the port, by the node's own
// slot, then refills a running stream. A node of no slot of this ring is
// ignored. A capture packet not recorded whole frees its slot and releases
// only the mappings the card filled (of the first PACKET_MAPPINGS_KEPT): the
// port revokes the others.
VOID ReleasePacketOfNode(TPacketRing* Ring, WaveBufferNode* Node);

// Takes the packets of the slots from FirstTag's to LastTag's (wrapping, both
// included) off the channel's queues, under the card's lock; *MappingsRevoked
// counts their mappings. The port reclaims them itself.
VOID RevokePackets(TPacketRing* Ring, ULONG FirstTag, ULONG LastTag, PULONG MappingsRevoked);

// Packets in the ring.
LONG PacketsInUse(const TPacketRing* Ring);
