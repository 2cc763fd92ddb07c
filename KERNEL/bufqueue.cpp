// The two buffer queues of a channel: buffers still to move between client
// and ring, and written output buffers waiting to be played out. Each queue
// has its own lock, taken for the list change alone; owners are told about a
// returned buffer after the lock is released.
#include "transfer.h"
#include "cardunits.h"

VOID SetBufferNodeFrames(const TChannel* Channel, WaveBufferNode* Node) {
    const LONG align = Channel->BlockAlign;
    const LONG frames = align > 0 && Node->Header ? static_cast<LONG>(Node->Header->BufferLength / align) : 0;
    Node->FramesToMove = frames;
    Node->FramesPending = frames;
    Node->FramesDone = 0;
    Node->Cursor = Node->DataStart;
}

WaveBufferNode* QueueBuffer(TChannel* /*Channel*/, TBufferQueue* Queue, WaveBufferNode* Node) {
    WaveBufferNode* formerNext = Node->Next;
    Node->Next = nullptr;
    AcquireIrqlLock(Queue->Lock);
    WaveBufferNode** tail = &Queue->Head;
    while (*tail)
        tail = &(*tail)->Next;
    *tail = Node;
    ReleaseIrqlLock(Queue->Lock);
    return formerNext;
}

VOID ReturnBuffer(TChannel* Channel, TBufferQueue* Queue, ULONG Acknowledge) {
    AcquireIrqlLock(Queue->Lock);
    WaveBufferNode* node = Queue->Head;
    if (node)
        Queue->Head = node->Next;
    ReleaseIrqlLock(Queue->Lock);
    if (!node)
        return;
    if (Channel->StreamOwned) {
        StreamPacketDone(Channel->OwnerStream, node);
        return;
    }
    UserMessage* message = &node->Message;
    message->FreeAfterDelivery = 0;
    message->Words[USER_MESSAGE_ACKNOWLEDGE] = Acknowledge;
    message->Words[USER_MESSAGE_BUFFER] = node->HeaderAddress;
    message->Words[USER_MESSAGE_BYTES] = node->Header ? node->Header->BytesRecorded : 0;
    message->Words[USER_MESSAGE_CODE] =
        Channel->Direction == CHANNEL_OUTPUT ? USER_MESSAGE_BUFFER_DONE : USER_MESSAGE_DATA_READY;
    QueueUserMessage(message);
}

VOID ReturnAllBuffers(TChannel* Channel, TBufferQueue* Queue) {
    while (ChannelHasQueuedBuffers(Channel, Queue))
        ReturnBuffer(Channel, Queue, 1);
}

LONG ChannelHasQueuedBuffers(TChannel* /*Channel*/, TBufferQueue* Queue) {
    AcquireIrqlLock(Queue->Lock);
    const LONG queued = Queue->Head != nullptr ? 1 : 0;
    ReleaseIrqlLock(Queue->Lock);
    return queued;
}

BOOLEAN RemoveQueuedBuffer(TBufferQueue* Queue, WaveBufferNode* Node) {
    AcquireIrqlLock(Queue->Lock);
    WaveBufferNode** link = &Queue->Head;
    while (*link && *link != Node)
        link = &(*link)->Next;
    const BOOLEAN found = *link != nullptr;
    if (found)
        *link = Node->Next;
    ReleaseIrqlLock(Queue->Lock);
    return found;
}

VOID ReturnQueuedBuffers(TChannel* Channel) {
    // Under the card's lock: a pass still serving the channel never holds a
    // node that is given back here. Written output buffers are older than
    // those still to be written.
    UnderCardLock(Channel->Card, [Channel] {
        if (Channel->Direction == CHANNEL_OUTPUT)
            ReturnAllBuffers(Channel, &Channel->DoneQueue);
        ReturnAllBuffers(Channel, &Channel->BufferQueue);
    });
}
