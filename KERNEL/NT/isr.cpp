// The card's interrupt: the service routine that claims and counts the card's
// events and queues the card DPC for a finished half-buffer, the card DPC that
// runs one block service, and the connection of the interrupt.
#include "frame.h"
#include "cardlife.h"
#include "cardobj.h"
#include "cardpoll.h"
#include "dmaengine.h"

namespace {

// Order of the card object's status masks.
const ULONG CardGoneStatus = 0xFFFFFFFFUL;

enum StatusMaskIndex {
    CardInterruptBits = 0, // any of them marks an interrupt of this card
    BlockBit = 1,
    FirstCountedBit = 2, // six bits with a counter each; the first also sets BlockFlag
    HalfBufferBit = 8,
};

} // namespace

BOOLEAN CardIsr(PKINTERRUPT Interrupt, PVOID ServiceContext) {
    UNREFERENCED_PARAMETER(Interrupt);
    auto* record = static_cast<CardRecord*>(ServiceContext);
    TCardObject* card = record->CardObject;
    if (!card || !card->DmaStatus)
        return FALSE;
    // Reading the status register also clears the card's latched events and
    // releases its interrupt line.
    const ULONG status = READ_REGISTER_ULONG(card->DmaStatus->Address);
    // A card that has left the bus reads as all ones: nothing of it is ours to claim.
    if (status == CardGoneStatus || (status & card->StatusMasks[CardInterruptBits]) == 0)
        return FALSE;
    // Only this routine writes the counts, and never twice at once for a
    // card (it runs under the card's interrupt lock): plain increments keep
    // locked bus cycles off the path that runs for every block.
    card->InterruptCount = card->InterruptCount + 1;
    // The meter pass takes its level flags from here while blocks come.
    card->LastStatus = status;
    for (int i = 0; i < CARD_STATUS_COUNTERS; ++i) {
        if ((status & card->StatusMasks[FirstCountedBit + i]) == 0)
            continue;
        card->StatusCounts[i] = card->StatusCounts[i] + 1;
        // The flag stays set until the wait for a block takes it: it is set
        // again only when that wait has cleared it.
        if (i == 0 && card->BlockFlag == 0)
            InterlockedExchange(&card->BlockFlag, 1);
    }
    if (status & card->StatusMasks[BlockBit]) {
        card->BlockInterrupts = card->BlockInterrupts + 1;
        KeInsertQueueDpc(&record->CardDevice->Dpc, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(status)),
                         record);
    }
    return TRUE;
}

VOID CardDpc(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(DeferredContext);
    auto* record = static_cast<CardRecord*>(SystemArgument2);
    TCardObject* card = record ? record->CardObject : nullptr;
    if (!card)
        return;
    const auto status = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(SystemArgument1));
    if (InterlockedIncrement(&card->DpcActive) == 1) {
        // The half the card has just finished: the first while the half-buffer bit is set.
        card->HalfBufferOffset =
            (status & card->StatusMasks[HalfBufferBit]) ? 0 : (BlockSamples / 2) * FRAMES_PER_SAMPLE;
        RequestCardService(card);
    } else {
        InterlockedIncrement(&card->DpcOverlaps);
    }
    InterlockedDecrement(&card->DpcActive);
}

NTSTATUS ConnectCardInterrupt(CardRecord* Record, BOOLEAN Share) {
    if (Record->InterruptCount < 1)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    const KIRQL level = Record->InterruptLevel[0];
    NTSTATUS status = IoConnectInterrupt(&Record->InterruptObject, CardIsr, Record, &Record->InterruptLock,
                                         Record->InterruptVector[0], level, level, LevelSensitive, Share,
                                         Record->InterruptAffinity[0], FALSE);
    if (!NT_SUCCESS(status)) {
        Record->InterruptObject = nullptr;
    } else {
        status = AddPolledCard(Record);
        if (!NT_SUCCESS(status)) {
            IoDisconnectInterrupt(Record->InterruptObject);
            Record->InterruptObject = nullptr;
        }
    }
    return status == STATUS_INVALID_PARAMETER ? STATUS_DEVICE_CONFIGURATION_ERROR : status;
}

VOID DisconnectCardInterrupt(TCardObject* Card) {
    if (!Card || !Card->CardRecord)
        return;
    CardRecord* record = Card->CardRecord;
    if (record->InterruptObject) {
        IoDisconnectInterrupt(record->InterruptObject);
        record->InterruptObject = nullptr;
    }
    RemovePolledCard(Card);
}

VOID FlushCardDpc(CardRecord* Record) {
    if (!Record->CardDevice)
        return;
    // No interrupt can queue it again once disconnected.
    KeRemoveQueueDpc(&Record->CardDevice->Dpc);
    KeFlushQueuedDpcs();
}
