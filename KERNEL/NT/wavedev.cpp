// The wave-in and wave-out devices: each serves one channel of its card. A
// stream is opened by a request that stays pending while the stream is open;
// its output buffer is the shared area through which the driver reports
// finished buffers. Every request runs under the device lock, taken for the
// device's card: a request that waits for its card (a clock settling, the
// engine's first block, deliveries in flight) lets the lock go meanwhile with
// its card reserved, so other cards' requests go on (devicelock.cpp).
//
// What a client hands in is never trusted as a kernel object: the client
// handle in the shared area is a cookie, a prepared header's reserved word is
// a number looked up in the client's own buffer list, and stream requests act
// only on the stream opened through the caller's own file.
#include "wavedev.h"
#include "ctrldev.h"
#include "waveioctl.h"

#include "cardunits.h"
#include "channels.h"
#include "clock.h"
#include "mixer.h"
#include "transfer.h"
#include "usermap.h"

#include <cookie_table.h>

#include <cstring>

namespace {

// The answer of every request of a device whose card is gone.
const NTSTATUS StatusNoChannel = static_cast<NTSTATUS>(0xC000025EL);

// Kind of the wave client handles in the cookie table.
const ULONG WaveClientCookieKind = 0x57436C69; // "WCli"

// A client that is to be freed waits this often for its last deliveries
// (each wait up to 750 ms) before it is set aside.
const ULONG FreeDeliveryWaits = 4;

struct WaveClient;

// One prepared wave header of a client.
struct WavePreparedBuffer {
    LIST_ENTRY Links;          // in the client's buffer list
    ULONG Number;              // kept in the header's reserved word
    WaveBufferHeader Header;   // the add request's copy of the header
    WaveBufferNode Node;       // what the channel queues
};

// One per successful open (non-paged, zero-filled).
struct WaveClient {
    LIST_ENTRY Links; // in the channel's client list
    PIRP OpenIrp;     // the pending open request
    PFILE_OBJECT FileObject;
    LONG ControlOpen;
    UserMessageClient Messages; // Closing, deliveries, events, shared area, ClientLock
    LONG State;                 // 2 from the open on
    LONG Cleared;
    TChannel* Channel;
    PEPROCESS OwnerProcess;
    PIO_WORKITEM CancelWork;
    volatile LONG References; // the channel's list, and a queued cancel work item
    ULONG Handle;             // the cookie in the shared area's handle word
    LONG Linked;              // 1 while in the channel's client list
    LIST_ENTRY Buffers;       // the client's prepared headers
    ULONG LastBufferNumber;
    WaveClient* NextRetired;
};

hcx::CookieTable WaveClientHandles;
// Clients whose last deliveries did not finish when they were to be freed;
// freed by a later request or the card's teardown (under the device lock).
WaveClient* RetiredClients = nullptr;

// ---- freeing clients -------------------------------------------------------------------------

bool ClientIsIdle(const WaveClient* client) {
    return client->Messages.PendingDeliveries == 0 && client->Messages.PendingRequests == 0;
}

VOID FreeClientMemory(WaveClient* client) {
    // The event handles are kernel handles: they close in any process.
    CloseKernelEvent(&client->Messages);
    CloseNamedEvent(&client->Messages.ReadyEvent, &client->Messages.ReadyEventHandle);
    CloseNamedEvent(&client->Messages.AckEvent, &client->Messages.AckEventHandle);
    while (client->Buffers.Flink != &client->Buffers) {
        auto* buffer = CONTAINING_RECORD(client->Buffers.Flink, WavePreparedBuffer, Links);
        UnlinkListEntry(&buffer->Links);
        ExFreePoolWithTag(buffer, WDM_POOL_TAG);
    }
    if (client->CancelWork)
        IoFreeWorkItem(client->CancelWork);
    ExFreePoolWithTag(client, WDM_POOL_TAG);
}

// Frees the client once no delivery and no buffer request is pending; a
// client that stays busy is set aside for a later sweep.
VOID FreeClient(WaveClient* client, ULONG waits) {
    for (ULONG i = 0; i < waits && !ClientIsIdle(client); ++i)
        WaitClientDeliveries(&client->Messages, client->Channel ? client->Channel->Card : nullptr);
    if (!ClientIsIdle(client)) {
        client->NextRetired = RetiredClients;
        RetiredClients = client;
        return;
    }
    FreeClientMemory(client);
}

VOID SweepRetiredClients(ULONG waits) {
    WaveClient* list = RetiredClients;
    RetiredClients = nullptr;
    while (list) {
        WaveClient* next = list->NextRetired;
        FreeClient(list, waits);
        list = next;
    }
}

VOID ReleaseClient(WaveClient* client) {
    if (InterlockedDecrement(&client->References) == 0)
        FreeClient(client, FreeDeliveryWaits);
}

// ---- closing ------------------------------------------------------------------------------------

// From here on no delivery touches the shared area: a delivery copies into it
// only under ClientLock and only while the client is not closing.
VOID StopDeliveries(WaveClient* client) {
    KeWaitForSingleObject(&client->Messages.ClientLock, Executive, KernelMode, FALSE, nullptr);
    client->Messages.Closing = 1;
    client->Messages.SharedArea = nullptr;
    KeReleaseMutex(&client->Messages.ClientLock, FALSE);
}

// Completes the pending open request. Taking the cancel spin lock orders this
// after a cancel routine that already took the request: that routine holds a
// reference of the client by the time the lock is free again.
VOID CompleteOpenRequest(WaveClient* client, NTSTATUS status) {
    PIRP irp = client->OpenIrp;
    client->OpenIrp = nullptr;
    if (!irp)
        return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, nullptr);
    IoReleaseCancelSpinLock(irql);
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID UnlinkClient(WaveClient* client) {
    if (!client->Linked)
        return;
    UnlinkListEntry(&client->Links);
    client->Linked = 0;
    WaveClientHandles.Remove(client->Handle, WaveClientCookieKind);
}

// Every buffer the stream still has on the channel goes back to it.
VOID ResetStreamChannel(WaveClient* client) {
    TChannel* channel = client->Channel;
    ResetChannel(channel);
    ReturnAllBuffers(channel, &channel->DoneQueue);
    ReturnAllBuffers(channel, &channel->BufferQueue);
}

// Closes the client with the status of its open request. A failure resets a
// stream's channel and closes it, once every delivery has drained; when they
// do not drain the client stays (FALSE) unless forced, as at the card's
// teardown, where the open request is completed in any case.
BOOLEAN CloseWaveClient(WaveClient* client, NTSTATUS status, bool force) {
    StopDeliveries(client);
    if (!NT_SUCCESS(status)) {
        if (!client->ControlOpen)
            ResetStreamChannel(client);
        if (!WaitClientDeliveries(&client->Messages, client->Channel->Card) && !force)
            return FALSE;
        CloseChannel(client->Channel, client->ControlOpen != 0);
    }
    CompleteOpenRequest(client, status);
    UnlinkClient(client);
    ReleaseClient(client);
    return TRUE;
}

// ---- finding clients and buffers -------------------------------------------------------------

TChannel* ChannelOf(ControlDeviceDescriptor* descriptor) {
    return static_cast<TChannel*>(descriptor->Context);
}

WaveClient* FirstClientOfFile(TChannel* channel, PFILE_OBJECT file) {
    for (PLIST_ENTRY entry = channel->WaveClients.Flink; entry != &channel->WaveClients; entry = entry->Flink) {
        auto* client = CONTAINING_RECORD(entry, WaveClient, Links);
        if (client->FileObject == file)
            return client;
    }
    return nullptr;
}

// The stream (not a control open) that the file opened on the channel.
WaveClient* StreamClientOfFile(TChannel* channel, PFILE_OBJECT file) {
    for (PLIST_ENTRY entry = channel->WaveClients.Flink; entry != &channel->WaveClients; entry = entry->Flink) {
        auto* client = CONTAINING_RECORD(entry, WaveClient, Links);
        if (client->FileObject == file && !client->ControlOpen && !client->Messages.Closing)
            return client;
    }
    return nullptr;
}

// A client handle is honoured only for a client of this channel opened through this file.
WaveClient* ClientOfHandle(TChannel* channel, PFILE_OBJECT file, ULONG handle) {
    auto* client = WaveClientHandles.LookupAs<WaveClient>(handle, WaveClientCookieKind);
    if (!client || !client->Linked || client->Channel != channel || client->FileObject != file ||
        client->Messages.Closing)
        return nullptr;
    return client;
}

WavePreparedBuffer* FindBuffer(WaveClient* client, ULONG number) {
    if (number == 0)
        return nullptr;
    for (PLIST_ENTRY entry = client->Buffers.Flink; entry != &client->Buffers; entry = entry->Flink) {
        auto* buffer = CONTAINING_RECORD(entry, WavePreparedBuffer, Links);
        if (buffer->Number == number)
            return buffer;
    }
    return nullptr;
}

// A buffer is busy from its add until its message is delivered: the delivery
// clears the message's request as the last thing it does with the node.
bool BufferIsBusy(WavePreparedBuffer* buffer) {
    return InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&buffer->Node.Message.Irp),
                                             nullptr, nullptr) != nullptr;
}

// ---- the cancel routine of the pending open -------------------------------------------------

VOID CancelOpenWork(PDEVICE_OBJECT Device, PVOID Context) {
    UNREFERENCED_PARAMETER(Device);
    auto* client = static_cast<WaveClient*>(Context);
    DeviceLock(DEVICE_LOCK_TAKE);
    if (client->Linked)
        CloseWaveClient(client, STATUS_CANCELLED, false);
    ReleaseClient(client);
    DeviceLock(DEVICE_LOCK_RELEASE);
}

// Runs with the cancel spin lock held. The close needs the device lock, so it
// moves to the client's work item, which holds a reference of the client.
VOID CancelOpenRequest(PDEVICE_OBJECT Device, PIRP Irp) {
    auto* client = static_cast<WaveClient*>(Irp->Tail.Overlay.DriverContext[0]);
    if (client && ChannelOf(DescriptorOf(Device))) {
        InterlockedIncrement(&client->References);
        IoQueueWorkItem(client->CancelWork, CancelOpenWork, DelayedWorkQueue, client);
        IoReleaseCancelSpinLock(Irp->CancelIrql);
        return;
    }
    // No channel left: the card went and its clients with it.
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    Irp->IoStatus.Status = STATUS_CANCELLED;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
}

// ---- the requests -----------------------------------------------------------------------------

// One device-control request as its handler sees it.
struct WaveCall {
    PIRP Irp;
    PIO_STACK_LOCATION Stack;
    TChannel* Channel;
    WaveClient* Stream; // the caller's own stream, for the requests that need one
    ULONG InputLength;
    ULONG OutputLength;

    PVOID Buffer() const { return Irp->AssociatedIrp.SystemBuffer; }
    ULONG InputWord() const {
        ULONG value;
        RtlCopyMemory(&value, Buffer(), sizeof(value));
        return value;
    }
    LONG InputLong() const { return static_cast<LONG>(InputWord()); }
    PFILE_OBJECT File() const { return Stack->FileObject; }
    // Clears the whole reply and sends back exactly the bytes filled.
    NTSTATUS Reply(const VOID* data, ULONG length) const {
        RtlZeroMemory(Buffer(), OutputLength);
        RtlCopyMemory(Buffer(), data, length);
        Irp->IoStatus.Information = length;
        return STATUS_SUCCESS;
    }
    NTSTATUS ReplyWord(ULONG value) const { return Reply(&value, sizeof(value)); }
};

const ULONG AnyLength = 0xFFFFFFFFUL;

// What a request needs besides its lengths.
enum : ULONG {
    NeedsOpenChannel = 1, // STATUS_CANCELLED on a closed channel
    NeedsOwnStream = 2,   // the caller's file opened the channel's stream
    NeedsOutputMdl = 4,   // an output buffer of direct I/O
};

struct WaveRequest {
    ULONG Code;
    ULONG InputLength;  // AnyLength: not checked
    ULONG OutputLength; // AnyLength: not checked
    ULONG Needs;
    NTSTATUS (*Handler)(WaveCall& call);
};

NTSTATUS WaveOpen(WaveCall& call);

NTSTATUS WaveClose(WaveCall& call) {
    WaveClient* client = ClientOfHandle(call.Channel, call.File(), call.InputWord());
    if (!client)
        return STATUS_CANCELLED;
    const LONG result = CloseChannel(call.Channel, client->ControlOpen != 0);
    call.ReplyWord(static_cast<ULONG>(result));
    if (result == 1)
        CloseWaveClient(client, STATUS_SUCCESS, false);
    return STATUS_SUCCESS;
}

NTSTATUS WaveQueryFormat(WaveCall& call) {
    StreamFormatRequest format;
    RtlCopyMemory(&format, call.Buffer(), sizeof(format));
    return call.ReplyWord(ChannelFormatSupported(call.Channel, &format) ? 1 : 0);
}

NTSTATUS WaveGetName(WaveCall& call) {
    WaveNameRecord record{};
    const SIZE_T length = strnlen(call.Channel->Name, sizeof(record.Text));
    record.Length = static_cast<UCHAR>(length);
    RtlCopyMemory(record.Text, call.Channel->Name, length);
    return call.Reply(&record, sizeof(record));
}

NTSTATUS WaveGetCaps(WaveCall& call) {
    WaveCapsRecord caps{};
    const ULONG filled = GetChannelCaps(call.Channel, &caps, call.OutputLength);
    return call.Reply(&caps, filled);
}

NTSTATUS WaveQueueEmpty(WaveCall& call) {
    return call.ReplyWord(ChannelHasQueuedBuffers(call.Channel, &call.Channel->BufferQueue) ? 0 : 1);
}

NTSTATUS WavePrepare(WaveCall& call) {
    WavePrepareRecord record;
    RtlCopyMemory(&record, call.Buffer(), sizeof(record));
    WaveClient* client = ClientOfHandle(call.Channel, call.File(), record.ClientHandle);
    if (!client || client->ControlOpen)
        return STATUS_INVALID_HANDLE;
    auto* buffer = static_cast<WavePreparedBuffer*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(WavePreparedBuffer), WDM_POOL_TAG));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, sizeof(*buffer));
    do {
        buffer->Number = ++client->LastBufferNumber;
    } while (buffer->Number == 0 || FindBuffer(client, buffer->Number));
    buffer->Node.HeaderAddress = record.HeaderAddress;
    buffer->Node.Header = &buffer->Header;
    buffer->Node.Message.Client = &client->Messages;
    AppendListEntry(&client->Buffers, &buffer->Links);
    record.Header.Reserved = buffer->Number;
    return call.Reply(&record, sizeof(record));
}

// The client's flags decide only what the client itself may skip; whether
// the driver still holds the buffer is the driver's own knowledge.
NTSTATUS WaveUnprepare(WaveCall& call) {
    WaveHeaderRecord header;
    RtlCopyMemory(&header, call.Buffer(), sizeof(header));
    if ((header.Flags & WAVE_HEADER_QUEUED) || !(header.Flags & WAVE_HEADER_PREPARED))
        return STATUS_SUCCESS;
    WavePreparedBuffer* buffer = FindBuffer(call.Stream, header.Reserved);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    if (BufferIsBusy(buffer))
        return STATUS_DEVICE_BUSY;
    UnlinkListEntry(&buffer->Links);
    ExFreePoolWithTag(buffer, WDM_POOL_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS WaveAddBuffer(WaveCall& call) {
    WaveHeaderRecord header;
    RtlCopyMemory(&header, call.Buffer(), sizeof(header));
    WavePreparedBuffer* buffer = FindBuffer(call.Stream, header.Reserved);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    if (BufferIsBusy(buffer))
        return STATUS_DEVICE_BUSY;
    // The length the header claims must lie inside the buffer the request carries.
    const ULONG carried = MmGetMdlByteCount(call.Irp->MdlAddress);
    if (header.BufferLength > carried || header.BufferLength > call.OutputLength)
        return STATUS_INVALID_PARAMETER;
    const LONG frameBytes = call.Channel->BlockAlign;
    if (frameBytes <= 0 || header.BufferLength < static_cast<ULONG>(frameBytes))
        return STATUS_INVALID_PARAMETER;
    auto* data = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(call.Irp->MdlAddress, NormalPagePriority));
    if (!data)
        return STATUS_NO_MEMORY;

    buffer->Header.Data = header.Data;
    buffer->Header.BufferLength = header.BufferLength;
    buffer->Header.BytesRecorded = 0;
    WaveBufferNode* node = &buffer->Node;
    node->DataStart = data;
    SetBufferNodeFrames(call.Channel, node);
    node->Message.Client = &call.Stream->Messages;
    node->Message.FreeAfterDelivery = 0;
    // A client adds its buffers over and over in one order: the one added
    // goes to the end of the client's list, so the next one's search ends at
    // the list's first entry instead of reading its way past the others.
    UnlinkListEntry(&buffer->Links);
    AppendListEntry(&call.Stream->Buffers, &buffer->Links);
    IoMarkIrpPending(call.Irp);
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&node->Message.Irp), call.Irp);
    InterlockedIncrement(&call.Stream->Messages.PendingRequests);
    QueueBuffer(call.Channel, &call.Channel->BufferQueue, node);
    return STATUS_PENDING;
}

NTSTATUS WaveReturnBuffer(WaveCall& call) {
    ReturnBuffer(call.Channel, &call.Channel->BufferQueue, 0);
    return STATUS_SUCCESS;
}

NTSTATUS WaveReturnAllBuffers(WaveCall& call) {
    ReturnAllBuffers(call.Channel, &call.Channel->BufferQueue);
    return STATUS_SUCCESS;
}

NTSTATUS WaveGetPosition(WaveCall& call) {
    return call.ReplyWord(static_cast<ULONG>(GetChannelPosition(call.Channel)));
}

NTSTATUS WaveGetPitch(WaveCall& call) {
    LONG factor = 0;
    GetChannelPitch(call.Channel, &factor);
    return call.ReplyWord(static_cast<ULONG>(factor));
}

// A setter whose result is the reply (pitch, route).
template <LONG (*Set)(TChannel*, LONG)> NTSTATUS WaveSetAndReply(WaveCall& call) {
    return call.ReplyWord(static_cast<ULONG>(Set(call.Channel, call.InputLong())));
}

// Meter clients belong to the file that attached them.
NTSTATUS WaveReadMeter(WaveCall& call) {
    WaveMeterRecord record{};
    ReadMeterClient(call.Channel, call.InputWord(), record.Peaks, call.File());
    return call.Reply(&record, sizeof(record));
}

NTSTATUS WaveAttachMeter(WaveCall& call) {
    WaveMeterAttachRecord record{};
    record.Result = AttachMeterClient(call.Channel, &record.Handle, call.File());
    return call.Reply(&record, sizeof(record));
}

NTSTATUS WaveReleaseMeter(WaveCall& call) {
    ReleaseMeterClient(call.Channel, call.InputWord(), call.File());
    return STATUS_SUCCESS;
}

NTSTATUS WaveGetClockRate(WaveCall& call) {
    return call.ReplyWord(static_cast<ULONG>(GetChannelClockRate(call.Channel)));
}

NTSTATUS WaveGetDigitalStatus(WaveCall& call) {
    return call.ReplyWord(static_cast<ULONG>(GetChannelDigitalStatus(call.Channel)));
}

NTSTATUS WaveSetDigitalFlag(WaveCall& call) {
    SetChannelDigitalFlag(call.Channel, call.InputLong());
    return STATUS_SUCCESS;
}

// The reserved value pairs: two 16-bit zeros and two 16-bit ones; setting them changes nothing.
NTSTATUS WaveGetReservedPair0(WaveCall& call) {
    return call.ReplyWord(0);
}

NTSTATUS WaveGetReservedPair1(WaveCall& call) {
    return call.ReplyWord(0x00010001);
}

NTSTATUS WaveSetNothing(WaveCall& call) {
    UNREFERENCED_PARAMETER(call);
    return STATUS_SUCCESS;
}

template <VOID (*Operation)(TChannel*)> NTSTATUS WaveChannelOperation(WaveCall& call) {
    Operation(call.Channel);
    return STATUS_SUCCESS;
}

// A reset returns every buffer; its messages are delivered before the answer.
NTSTATUS WaveReset(WaveCall& call) {
    ResetChannel(call.Channel);
    WaitClientDeliveries(&call.Stream->Messages, call.Channel->Card);
    return STATUS_SUCCESS;
}

template <VOID (*Get)(TChannel*, PULONG)> NTSTATUS WaveGetPair(WaveCall& call) {
    ULONG value = 0;
    Get(call.Channel, &value);
    return call.ReplyWord(value);
}

template <VOID (*Set)(TChannel*, ULONG)> NTSTATUS WaveSetWord(WaveCall& call) {
    Set(call.Channel, call.InputWord());
    return STATUS_SUCCESS;
}

NTSTATUS WaveGetInputMute(WaveCall& call) {
    return call.ReplyWord(GetInputMute(call.Channel));
}

// The input volume is a reserved value: it reads 0 and its setter answers 0.
NTSTATUS WaveGetInputVolume(WaveCall& call) {
    return call.ReplyWord(0);
}

NTSTATUS WaveGetRoute(WaveCall& call) {
    LONG route = 0;
    GetOutputRoute(call.Channel, &route);
    return call.ReplyWord(static_cast<ULONG>(route));
}

const ULONG OpenOnly = NeedsOpenChannel;
const ULONG OwnStream = NeedsOpenChannel | NeedsOwnStream;

const WaveRequest WaveRequests[] = {
    {IOCTL_WAVE_OPEN, sizeof(StreamFormatRequest), sizeof(SharedStreamArea), NeedsOutputMdl, WaveOpen},
    {IOCTL_WAVE_CLOSE, 4, 4, 0, WaveClose},
    {IOCTL_WAVE_QUERY_FORMAT, sizeof(StreamFormatRequest), 4, 0, WaveQueryFormat},
    {IOCTL_WAVE_GET_NAME, AnyLength, sizeof(WaveNameRecord), 0, WaveGetName},
    {IOCTL_WAVE_GET_CAPS, AnyLength, AnyLength, 0, WaveGetCaps},
    {IOCTL_WAVE_QUERY_QUEUE_EMPTY, AnyLength, 4, 0, WaveQueueEmpty},
    {IOCTL_WAVE_PREPARE_HEADER, sizeof(WavePrepareRecord), sizeof(WavePrepareRecord), OpenOnly, WavePrepare},
    {IOCTL_WAVE_UNPREPARE_HEADER, sizeof(WaveHeaderRecord), AnyLength, OwnStream, WaveUnprepare},
    {IOCTL_WAVE_ADD_BUFFER, sizeof(WaveHeaderRecord), AnyLength, OwnStream | NeedsOutputMdl, WaveAddBuffer},
    {IOCTL_WAVE_RETURN_BUFFER, AnyLength, AnyLength, OwnStream, WaveReturnBuffer},
    {IOCTL_WAVE_RETURN_ALL_BUFFERS, AnyLength, AnyLength, OwnStream, WaveReturnAllBuffers},
    {IOCTL_WAVE_GET_POSITION, AnyLength, 4, 0, WaveGetPosition},
    {IOCTL_WAVE_GET_PITCH, AnyLength, 4, 0, WaveGetPitch},
    {IOCTL_WAVE_SET_PITCH, 4, 4, 0, WaveSetAndReply<SetChannelPitch>},
    {IOCTL_WAVE_READ_METER, 4, sizeof(WaveMeterRecord), 0, WaveReadMeter},
    {IOCTL_WAVE_ATTACH_METER, AnyLength, sizeof(WaveMeterAttachRecord), 0, WaveAttachMeter},
    {IOCTL_WAVE_RELEASE_METER, 4, AnyLength, 0, WaveReleaseMeter},
    {IOCTL_WAVE_GET_CLOCK_RATE, AnyLength, 4, 0, WaveGetClockRate},
    {IOCTL_WAVE_GET_DIGITAL_STATUS, AnyLength, 4, 0, WaveGetDigitalStatus},
    {IOCTL_WAVE_SET_DIGITAL_FLAG, 4, AnyLength, 0, WaveSetDigitalFlag},
    {IOCTL_WAVE_GET_RESERVED_PAIR0, AnyLength, 4, 0, WaveGetReservedPair0},
    {IOCTL_WAVE_SET_RESERVED_PAIR0, 4, AnyLength, 0, WaveSetNothing},
    {IOCTL_WAVE_GET_RESERVED_PAIR1, AnyLength, 4, 0, WaveGetReservedPair1},
    {IOCTL_WAVE_SET_RESERVED_PAIR1, 4, AnyLength, 0, WaveSetNothing},

    {IOCTL_WAVEIN_KICK, AnyLength, AnyLength, OwnStream, WaveChannelOperation<KickInputChannel>},
    {IOCTL_WAVEIN_START, AnyLength, AnyLength, OwnStream, WaveChannelOperation<StartInputChannel>},
    {IOCTL_WAVEIN_STOP, AnyLength, AnyLength, OwnStream, WaveChannelOperation<StopInputChannel>},
    {IOCTL_WAVEIN_RESET, AnyLength, AnyLength, OwnStream, WaveReset},
    {IOCTL_WAVEIN_GET_GAIN, AnyLength, 4, 0, WaveGetPair<GetInputGain>},
    {IOCTL_WAVEIN_SET_GAIN, 4, AnyLength, 0, WaveSetWord<SetInputGain>},
    {IOCTL_WAVEIN_GET_VOLUME, AnyLength, 4, 0, WaveGetInputVolume},
    {IOCTL_WAVEIN_SET_VOLUME, 4, 4, 0, WaveGetInputVolume},
    {IOCTL_WAVEIN_GET_MUTE, AnyLength, 4, 0, WaveGetInputMute},
    {IOCTL_WAVEIN_SET_MUTE, 4, AnyLength, 0, WaveSetWord<SetInputMute>},

    {IOCTL_WAVEOUT_KICK, AnyLength, AnyLength, OwnStream, WaveChannelOperation<KickOutputChannel>},
    {IOCTL_WAVEOUT_PAUSE, AnyLength, AnyLength, OwnStream, WaveChannelOperation<PauseOutputChannel>},
    {IOCTL_WAVEOUT_RESTART, AnyLength, AnyLength, OwnStream, WaveChannelOperation<RestartOutputChannel>},
    {IOCTL_WAVEOUT_RESET, AnyLength, AnyLength, OwnStream, WaveReset},
    {IOCTL_WAVEOUT_GET_VOLUME, AnyLength, 4, 0, WaveGetPair<GetChannelVolume>},
    {IOCTL_WAVEOUT_SET_VOLUME, 4, AnyLength, 0, WaveSetWord<SetChannelVolume>},
    {IOCTL_WAVEOUT_GET_MUTE, AnyLength, 4, 0, WaveGetPair<GetChannelMute>},
    {IOCTL_WAVEOUT_SET_MUTE, 4, AnyLength, 0, WaveSetWord<SetChannelMute>},
    {IOCTL_WAVEOUT_GET_ROUTE, AnyLength, 4, 0, WaveGetRoute},
    {IOCTL_WAVEOUT_SET_ROUTE, 4, 4, 0, WaveSetAndReply<SetOutputRoute>},
};

const WaveRequest* FindRequest(ULONG code, ULONG deviceType) {
    // A code of the other direction is none of this device's.
    const ULONG codeType = DEVICE_TYPE_FROM_CTL_CODE(code);
    if (codeType != WAVE_DEVICE_TYPE_COMMON && codeType != deviceType)
        return nullptr;
    for (const WaveRequest& request : WaveRequests) {
        if (request.Code == code)
            return &request;
    }
    return nullptr;
}

NTSTATUS WaveDeviceControl(ControlDeviceDescriptor* descriptor, PIRP irp, PIO_STACK_LOCATION stack) {
    TChannel* channel = ChannelOf(descriptor);
    if (!channel)
        return StatusNoChannel;
    const WaveRequest* request = FindRequest(stack->Parameters.DeviceIoControl.IoControlCode,
                                             descriptor->DeviceType);
    if (!request)
        return STATUS_INVALID_DEVICE_REQUEST;
    WaveCall call{irp, stack, channel, nullptr, stack->Parameters.DeviceIoControl.InputBufferLength,
                  stack->Parameters.DeviceIoControl.OutputBufferLength};
    if (request->OutputLength != AnyLength && call.OutputLength != request->OutputLength)
        return STATUS_BUFFER_TOO_SMALL;
    if ((request->Needs & NeedsOutputMdl) && (call.OutputLength == 0 || !irp->MdlAddress))
        return STATUS_BUFFER_TOO_SMALL;
    if (request->InputLength != AnyLength && call.InputLength != request->InputLength)
        return STATUS_INVALID_PARAMETER;
    if ((request->Needs & NeedsOpenChannel) && !channel->Open)
        return STATUS_CANCELLED;
    if (request->Needs & NeedsOwnStream) {
        call.Stream = StreamClientOfFile(channel, stack->FileObject);
        if (!call.Stream)
            return STATUS_ACCESS_DENIED;
    }
    return request->Handler(call);
}

// ---- the open ---------------------------------------------------------------------------------

// Copies one of the client's event names out of the shared area, which the
// client may change at any time: the copy is what the driver checks and uses.
VOID CopyEventName(const WCHAR* field, WCHAR (&name)[WAVE_EVENT_NAME_CHARS + 1]) {
    RtlCopyMemory(name, field, WAVE_EVENT_NAME_CHARS * sizeof(WCHAR));
    name[WAVE_EVENT_NAME_CHARS] = 0;
}

// The events of a new client: its kernel event (its name goes into the area)
// and the client's ready and acknowledge events. 1 or the first failure.
LONG OpenClientEvents(WaveClient* client, SharedStreamArea* area) {
    WCHAR ready[WAVE_EVENT_NAME_CHARS + 1];
    WCHAR ack[WAVE_EVENT_NAME_CHARS + 1];
    CopyEventName(area->ReadyEventName, ready);
    CopyEventName(area->AckEventName, ack);
    WCHAR kernelName[WAVE_EVENT_NAME_CHARS] = {};
    LONG result = CreateNamedEvent(&client->Messages, kernelName, WAVE_EVENT_NAME_CHARS);
    if (result != USER_CHANNEL_OK)
        return result;
    RtlCopyMemory(area->KernelEventName, kernelName, sizeof(kernelName));
    result = OpenNamedEvent(ready, WAVE_EVENT_NAME_CHARS, &client->Messages.ReadyEvent,
                            &client->Messages.ReadyEventHandle);
    if (result != USER_CHANNEL_OK)
        return result;
    return OpenNamedEvent(ack, WAVE_EVENT_NAME_CHARS, &client->Messages.AckEvent,
                          &client->Messages.AckEventHandle);
}

WaveClient* NewClient(PDEVICE_OBJECT device) {
    auto* client =
        static_cast<WaveClient*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(WaveClient), WDM_POOL_TAG));
    if (!client)
        return nullptr;
    RtlZeroMemory(client, sizeof(*client));
    InitListHead(&client->Buffers);
    KeInitializeMutex(&client->Messages.ClientLock, 0);
    client->CancelWork = IoAllocateWorkItem(device);
    if (!client->CancelWork) {
        ExFreePoolWithTag(client, WDM_POOL_TAG);
        return nullptr;
    }
    return client;
}

NTSTATUS WaveOpen(WaveCall& call) {
    auto* area = static_cast<SharedStreamArea*>(
        MmGetSystemAddressForMdlSafe(call.Irp->MdlAddress, NormalPagePriority));
    if (!area)
        return STATUS_NO_MEMORY;
    StreamFormatRequest format;
    RtlCopyMemory(&format, call.Buffer(), sizeof(format));
    TChannel* channel = call.Channel;

    LONG rate = 0;
    LONG status = 0;
    const LONG opened = OpenChannel(channel, &format, &rate, &status);
    area->Message[WAVE_AREA_WORD_STATUS] = static_cast<ULONG>(status);
    area->Message[WAVE_AREA_WORD_VALUE] = static_cast<ULONG>(rate);
    // A refused open is answered at once; the open status says why.
    if (opened != 1) {
        call.Irp->IoStatus.Information = sizeof(SharedStreamArea);
        return STATUS_SUCCESS;
    }

    PDEVICE_OBJECT device = call.Stack->DeviceObject;
    WaveClient* client = NewClient(device);
    LONG result = client ? OpenClientEvents(client, area) : USER_CHANNEL_NO_MEMORY;
    if (result == USER_CHANNEL_OK) {
        client->Handle = WaveClientHandles.Insert(client, WaveClientCookieKind);
        if (client->Handle == 0)
            result = USER_CHANNEL_NO_MEMORY;
    }
    if (result != USER_CHANNEL_OK) {
        CloseChannel(channel, format.ControlOpen != 0);
        if (client)
            FreeClientMemory(client);
        area->Message[WAVE_AREA_WORD_STATUS] = static_cast<ULONG>(result);
        RtlZeroMemory(area->KernelEventName, sizeof(area->KernelEventName));
        return STATUS_SUCCESS;
    }

    client->ControlOpen = format.ControlOpen;
    client->Channel = channel;
    client->OpenIrp = call.Irp;
    client->FileObject = call.File();
    client->OwnerProcess = IoGetRequestorProcess(call.Irp);
    client->Messages.SharedArea = area;
    client->State = 2;
    client->Cleared = 0;
    client->References = 1;
    area->ClientHandle = client->Handle;
    IoMarkIrpPending(call.Irp);
    call.Irp->Tail.Overlay.DriverContext[0] = client;
    AppendListEntry(&channel->WaveClients, &client->Links);
    client->Linked = 1;
    IoSetCancelRoutine(call.Irp, CancelOpenRequest);
    // Cancelled before the routine was in place: the request is still ours.
    if (call.Irp->Cancel && IoSetCancelRoutine(call.Irp, nullptr))
        CloseWaveClient(client, STATUS_CANCELLED, true);
    return STATUS_PENDING;
}

// The last handle of a file closes: every client opened through it goes.
VOID WaveCleanup(ControlDeviceDescriptor* descriptor, PFILE_OBJECT file) {
    TChannel* channel = ChannelOf(descriptor);
    if (!channel)
        return;
    while (WaveClient* client = FirstClientOfFile(channel, file)) {
        if (!CloseWaveClient(client, STATUS_CANCELLED, false))
            break;
    }
    for (ULONG handle = 1; handle <= CHANNEL_METER_CLIENTS; ++handle)
        ReleaseMeterClient(channel, handle, file);
}

bool IsWaveDevice(PDEVICE_OBJECT device) {
    return IsWaveDeviceType(DescriptorOf(device)->DeviceType);
}

} // namespace

NTSTATUS WaveDeviceIrp(ControlDeviceDescriptor* Descriptor, PIRP Irp, PIO_STACK_LOCATION Stack) {
    if (RetiredClients)
        SweepRetiredClients(0);
    switch (Stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
        return STATUS_SUCCESS;
    case IRP_MJ_CLEANUP:
        WaveCleanup(Descriptor, Stack->FileObject);
        return STATUS_SUCCESS;
    case IRP_MJ_DEVICE_CONTROL:
        return WaveDeviceControl(Descriptor, Irp, Stack);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

VOID CancelCardWaveRequests(CardRecord* Record) {
    for (PDEVICE_OBJECT device : Record->Devices) {
        if (!device || !IsWaveDevice(device))
            continue;
        TChannel* channel = ChannelOf(DescriptorOf(device));
        if (!channel)
            continue;
        while (channel->WaveClients.Flink != &channel->WaveClients)
            CloseWaveClient(CONTAINING_RECORD(channel->WaveClients.Flink, WaveClient, Links), STATUS_CANCELLED, true);
    }
    SweepRetiredClients(FreeDeliveryWaits);
}
