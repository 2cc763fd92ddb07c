// Requests of the driver-wide control device: the idle query, the settings
// block, notification registration and acknowledgement, the card restore,
// and the dispatch to the buffer and mapping requests. Every request checks
// its lengths first and clears its reply before filling it.
#include "sysreq.h"
#include "frame.h"
#include "notify.h"
#include "sysioctl.h"
#include "cardup.h"
#include "settings.h"
#include "mixer.h"

namespace {

// The first card with a card object: the card objects are chained in card
// order, so it stands for every card.
TCardObject* FirstCardObject() {
    CardRecord* record = NextCardRecord(nullptr);
    return record ? record->CardObject : nullptr;
}

PVOID SystemBuffer(PIRP irp) {
    return irp->AssociatedIrp.SystemBuffer;
}

ULONG InputWord(PIRP irp) {
    ULONG value;
    RtlCopyMemory(&value, SystemBuffer(irp), sizeof(value));
    return value;
}

// Clears the reply and writes one word into it.
NTSTATUS ReplyWord(PIRP irp, ULONG outputLength, ULONG value) {
    RtlZeroMemory(SystemBuffer(irp), outputLength);
    RtlCopyMemory(SystemBuffer(irp), &value, sizeof(value));
    irp->IoStatus.Information = sizeof(value);
    return STATUS_SUCCESS;
}

NTSTATUS QueryIdle(PIRP irp, ULONG outputLength) {
    if (outputLength != sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    return ReplyWord(irp, outputLength, CardsIdle(FirstCardObject()));
}

NTSTATUS GetSettings(PIRP irp, ULONG outputLength) {
    if (outputLength != sizeof(SettingsBlock))
        return STATUS_BUFFER_TOO_SMALL;
    auto* block = static_cast<SettingsBlock*>(SystemBuffer(irp));
    RtlZeroMemory(block, sizeof(*block));
    GetSettingsBlock(FirstCardObject(), block);
    irp->IoStatus.Information = sizeof(*block);
    return STATUS_SUCCESS;
}

// A block whose values a card cannot take is refused whole: nothing changes.
NTSTATUS SetSettings(PIRP irp, ULONG inputLength) {
    if (inputLength != sizeof(SettingsBlock))
        return STATUS_INVALID_PARAMETER;
    TCardObject* first = FirstCardObject();
    if (!first)
        return STATUS_SUCCESS;
    SettingsBlock block;
    RtlCopyMemory(&block, SystemBuffer(irp), sizeof(block));
    if (!ValidateSettingsBlock(first, &block))
        return STATUS_INVALID_PARAMETER;
    SetSettingsBlock(first, &block);
    return STATUS_SUCCESS;
}

// The routine's address comes in the width of the caller's pointers: four
// bytes from a 32-bit client, eight from a 64-bit one.
NTSTATUS RegisterClient(PIRP irp, PIO_STACK_LOCATION stack, ULONG inputLength, ULONG outputLength) {
    if (outputLength != sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (inputLength != sizeof(ULONG) && inputLength != sizeof(ULONG64))
        return STATUS_INVALID_PARAMETER;
    ULONG64 routine = 0;
    RtlCopyMemory(&routine, SystemBuffer(irp), inputLength);
    const ULONG handle =
        RegisterNotifyClient(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(routine)), stack->FileObject);
    if (handle == 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    return ReplyWord(irp, outputLength, handle);
}

NTSTATUS UnregisterClient(PIRP irp, ULONG inputLength, ULONG outputLength) {
    if (outputLength != sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    if (inputLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    return ReplyWord(irp, outputLength, UnregisterNotifyClient(InputWord(irp)));
}

NTSTATUS AcknowledgeNotification(PIRP irp, ULONG inputLength) {
    if (inputLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    AckNotification(InputWord(irp));
    return STATUS_SUCCESS;
}

NTSTATUS RestoreCard(PIRP irp, ULONG inputLength, ULONG outputLength) {
    if (inputLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    if (outputLength != sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    TCardObject* card = CardObjectByNumber(InputWord(irp));
    if (!card)
        return STATUS_INVALID_PARAMETER;
    return ReplyWord(irp, outputLength, static_cast<ULONG>(RestoreCardHardware(card)));
}

} // namespace

NTSTATUS SysDeviceRequest(PIRP Irp, PIO_STACK_LOCATION Stack) {
    const ULONG inputLength = Stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_SYS_QUERY_IDLE:
        return QueryIdle(Irp, outputLength);
    case IOCTL_SYS_GET_SETTINGS:
        return GetSettings(Irp, outputLength);
    case IOCTL_SYS_SET_SETTINGS:
        return SetSettings(Irp, inputLength);
    case IOCTL_SYS_REGISTER_CLIENT:
        return RegisterClient(Irp, Stack, inputLength, outputLength);
    case IOCTL_SYS_UNREGISTER_CLIENT:
        return UnregisterClient(Irp, inputLength, outputLength);
    case IOCTL_SYS_ACK_NOTIFICATION:
        return AcknowledgeNotification(Irp, inputLength);
    case IOCTL_SYS_RESTORE_CARD:
        return RestoreCard(Irp, inputLength, outputLength);
    case IOCTL_SYS_ALLOC_DMA_BUFFER:
        return SysAllocDmaBuffer(Irp, inputLength, outputLength, Stack->FileObject);
    case IOCTL_SYS_FREE_DMA_BUFFER:
        return SysFreeDmaBuffer(Irp, inputLength);
    case IOCTL_SYS_READ_DMA_BUFFER:
        return SysCopyDmaBuffer(Irp, inputLength, outputLength, FALSE);
    case IOCTL_SYS_WRITE_DMA_BUFFER:
        return SysCopyDmaBuffer(Irp, inputLength, outputLength, TRUE);
    case IOCTL_SYS_MAP_CARD_MEMORY:
        return SysMapCardMemory(Irp, inputLength, outputLength, Stack->FileObject);
    case IOCTL_SYS_UNMAP_CARD_MEMORY:
        return SysUnmapCardMemory(Irp, inputLength);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

VOID SysDeviceCleanup(PIO_STACK_LOCATION Stack) {
    for (TCardObject* card = NextCardObject(nullptr); card; card = NextCardObject(card))
        SaveCardSettings(card);
    if (Stack->FileObject) {
        ReleaseUserMemory(Stack->FileObject);
        // A client that goes without releasing its meter images leaves no meter client taken.
        ReleaseMeterImagesOf(Stack->FileObject);
    }
}

VOID SysDeviceClose(PIO_STACK_LOCATION Stack) {
    if (Stack->FileObject)
        PurgeNotifyClients(Stack->FileObject);
}
