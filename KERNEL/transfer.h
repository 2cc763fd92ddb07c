// Stream data transfer: client buffers queued on a channel, the card service
// pass that moves them through the channel's ring block by block, and the
// ring routines the channels, the clock engine and the ASIO device use.
#pragma once

#include "cardobj.h"
#include "usermap.h"

// The first three words of the header a buffer node points to: a wave
// client's 32-byte wave header, or a stream packet's record that starts the
// same way.
struct WaveBufferHeader {
    ULONG Data;          // the client's address of the data
    ULONG BufferLength;  // bytes
    ULONG BytesRecorded; // bytes an input buffer has received
};
static_assert(sizeof(WaveBufferHeader) == 12);

// One client buffer on its way through a channel (non-paged). The wave
// devices make one per prepared wave header, the kernel-streaming streams one
// per mapping packet.
struct WaveBufferNode {
    ULONG Reserved;
    ULONG HeaderAddress;       // the client's address of its header; reported in the message
    WaveBufferHeader* Header;  // the header record the request carried
    PUCHAR DataStart;          // system address of the buffer's first byte
    PUCHAR Cursor;             // system address of the next byte to move
    LONG FramesToMove;         // output: frames not yet written into the ring
    LONG FramesPending;        // output: frames not yet played
    LONG FramesDone;           // output: frames charged as played
    ULONG Spare;
    WaveBufferNode* Next;      // the next node of its queue
    ULONG MappingCount;        // a stream packet's mapping count
    UserMessage Message;       // sent to the wave client when the buffer is returned
};
// 104 bytes with 32-bit pointers: eleven words and the 60-byte message.
static_assert(sizeof(PVOID) != 4 || (sizeof(UserMessage) == 60 && sizeof(WaveBufferNode) == 104));
static_assert(offsetof(WaveBufferNode, HeaderAddress) == 4);
static_assert(offsetof(WaveBufferNode, Header) == 8);
static_assert(offsetof(WaveBufferNode, DataStart) == 8 + sizeof(PVOID));
static_assert(offsetof(WaveBufferNode, Cursor) == 8 + 2 * sizeof(PVOID));
static_assert(offsetof(WaveBufferNode, FramesToMove) == 8 + 3 * sizeof(PVOID));
static_assert(offsetof(WaveBufferNode, FramesPending) == offsetof(WaveBufferNode, FramesToMove) + 4);
static_assert(offsetof(WaveBufferNode, FramesDone) == offsetof(WaveBufferNode, FramesToMove) + 8);
static_assert(offsetof(WaveBufferNode, Spare) == offsetof(WaveBufferNode, FramesToMove) + 12);
static_assert(offsetof(WaveBufferNode, Next) == offsetof(WaveBufferNode, FramesToMove) + 16);
static_assert(offsetof(WaveBufferNode, MappingCount) == offsetof(WaveBufferNode, Next) + sizeof(PVOID));
static_assert(offsetof(WaveBufferNode, Message) ==
              (offsetof(WaveBufferNode, MappingCount) + 4 + alignof(UserMessage) - 1) / alignof(UserMessage) *
                  alignof(UserMessage));

// ---- buffer queues ---------------------------------------------------------------------------------
// Any IRQL up to DISPATCH_LEVEL; each takes the queue's lock for the list change alone.

// Readies a node for queueing on the channel: its frames are the header's
// length / the channel's frame size, none done yet, the cursor at the data's
// start. The owner calls it before it queues a new buffer.
VOID SetBufferNodeFrames(const TChannel* Channel, WaveBufferNode* Node);
// Appends the node at the queue's tail (its Next cleared) and returns its
// former Next; the transfer moves a written node from BufferQueue to
// DoneQueue with it.
WaveBufferNode* QueueBuffer(TChannel* Channel, TBufferQueue* Queue, WaveBufferNode* Node);
// Takes the head node off and hands it back to its owner: a wave client gets
// a buffer message (acknowledge: the client must confirm it), a stream is told
// its packet is done. Nothing happens on an empty queue.
VOID ReturnBuffer(TChannel* Channel, TBufferQueue* Queue, ULONG Acknowledge);
// Returns every node of the queue, each with acknowledge 1.
VOID ReturnAllBuffers(TChannel* Channel, TBufferQueue* Queue);
// 1 when the queue holds a node.
LONG ChannelHasQueuedBuffers(TChannel* Channel, TBufferQueue* Queue);
// Takes the node out of the queue wherever it stands; FALSE when it is not queued there.
BOOLEAN RemoveQueuedBuffer(TBufferQueue* Queue, WaveBufferNode* Node);

// Every buffer still queued on the channel goes back to its client, an
// output's written buffers first.
VOID ReturnQueuedBuffers(TChannel* Channel);

// Calls into the kernel-streaming stream that owns a channel (its packet
// ring, packetring.h): the queue ran dry, and a node of the stream is done,
// handed over itself so that the stream releases that packet and no other.
VOID StreamRefill(PVOID Stream);
VOID StreamPacketDone(PVOID Stream, WaveBufferNode* Node);

// ---- card service pass (the card DPC, DISPATCH_LEVEL) -------------------------------------------
// 0, with nothing taken, while the card is not started or has no block size;
// else takes the card's lock, begins the engine's pass and returns 1.
LONG BeginCardService(TCardObject* Card);
// Serves every open channel of every enabled bank, each bank's outputs before its inputs.
VOID ServiceChannels(TCardObject* Card);
// Ends the engine's pass and releases the card's lock.
VOID EndCardService(TCardObject* Card);

// ---- transfer routines (a channel's Transfer field) ----------------------------------------------
// Writes queued client data into the free part of the output's ring; the frames written.
LONG TransferOutput(TChannel* Channel);
// Copies the recorded frames waiting in the input's ring into its buffers; 0.
LONG TransferInput(TChannel* Channel);

// ---- ring routines (under the card's lock) -------------------------------------------------------
// Overwrites up to Count frames of the client data still in an output's ring,
// oldest first, with silence; the frames silenced.
LONG SilenceFill(TChannel* Channel, LONG Count);
// Counts frames just written into a started output's ring as client data to be silenced later.
VOID CountWritten(TChannel* Channel, LONG Count);
// Writes Count frames of silence at *Position of the channel's ring, advancing it.
VOID ChannelCopyBlock(TChannel* Channel, PUCHAR* Position, LONG Count);
// Fills the ring of an output about to start on an engine that is not
// running: 4 frames of lead-in silence for a channel not yet started, then its
// queued buffers. The frames written, lead-in included.
LONG PrimeOutput(TChannel* Channel);
// Counts the frames the kick primed once the output is started.
VOID CountPrimedOutput(TChannel* Channel);
// Puts the written buffers of an output back in front of its buffer queue, to
// be written again.
VOID RequeueDoneBuffers(TChannel* Channel);

// The peak-meter routine of an opening channel, by its channels and sample size.
VOID ChooseMeterRoutine(TChannel* Channel, const StreamFormatRequest* Format);
