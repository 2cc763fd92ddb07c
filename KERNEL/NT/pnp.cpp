// Cards under plug-and-play: adding an adapter device for each card (at most
// four), the driver's part of the plug-and-play requests, and the teardown
// that undoes a card's start in the reverse order.
#include "frame.h"
#include "cardlife.h"
#include "cardhooks.h"
#include "wavedev.h"
#include "ctrldev.h"
#include "kregistry.h"
#include "notify.h"
#include "pcglue.h"
#include "wavestream.h"
#include "cardobj.h"
#include "cardup.h"
#include "cardregs.h"
#include "mixer.h"
#include "dmaengine.h"
#include "settings.h"

namespace {

// The TDM bank and its outputs, which may drive channels of the TDM bus.
const LONG TdmBank = 3;

ULONG FirstFreeSlot(DriverRecord* driver) {
    for (ULONG slot = 0; slot < MAX_CARDS; ++slot) {
        if (!driver->SlotPdo[slot])
            return slot;
    }
    return CARD_SLOT_NONE;
}

PDEVICE_OBJECT StackTopOf(PDEVICE_OBJECT device) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    if (top)
        ObDereferenceObject(top);
    return top;
}

// The adapter device that PcAddAdapterDevice put on top of the card's stack.
PDEVICE_OBJECT AdapterDeviceOf(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT pdo) {
    PDEVICE_OBJECT top = StackTopOf(pdo);
    return top && top != pdo && top->DriverObject == driverObject ? top : nullptr;
}

NTSTATUS FailRequest(PIRP irp) {
    irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_UNSUCCESSFUL;
}

// The first card object at or after the record in the card list: a card
// whose start failed before its object was built holds no channel.
TCardObject* FirstCardObjectFrom(CardRecord* record) {
    for (; record; record = record->NextCard) {
        if (record->CardObject)
            return record->CardObject;
    }
    return nullptr;
}

bool CardsAreIdleFrom(CardRecord* record) {
    return CardsIdle(FirstCardObjectFrom(record)) != 0;
}

void TakeTdmOutputsOffBus(TCardObject* card) {
    TChannelBank* bank = card->Banks[TdmBank];
    if (!bank)
        return;
    for (LONG i = 0; i < bank->OutputCount; ++i)
        SetTdmOutput(bank->Outputs[i], 0);
}

void StopCardDma(TCardObject* card) {
    while (card->RunCount > 0)
        ReleaseDmaRun(card);
    StopDma(card);
}

void DeleteCardDevicesKey(CardRecord* record) {
    if (!record->KeyPath.Buffer)
        return;
    HANDLE key;
    if (!NT_SUCCESS(CreateDevicesKey(&record->KeyPath, &key)))
        return;
    ZwDeleteKey(key);
    ZwClose(key);
}

// Frees the slot that holds the card's physical device object, and only that one.
void ReleaseCardSlot(DriverRecord* driver, PDEVICE_OBJECT fdo, ControlDeviceDescriptor* descriptor) {
    ULONG slot = descriptor->Slot;
    const PDEVICE_OBJECT top = StackTopOf(fdo);
    if (slot >= MAX_CARDS || !driver->SlotPdo[slot] || StackTopOf(driver->SlotPdo[slot]) != top)
        slot = FindCardSlot(fdo);
    descriptor->Slot = CARD_SLOT_NONE;
    if (slot == CARD_SLOT_NONE)
        return;
    driver->SlotPdo[slot] = nullptr;
    if (driver->SlotStackTop[slot])
        ObDereferenceObject(driver->SlotStackTop[slot]);
    driver->SlotStackTop[slot] = nullptr;
    --driver->AddedCards;
}

} // namespace

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    DriverRecord* driver = TheDriverRecord;
    if (!driver || driver->AddedCards >= MAX_CARDS)
        return STATUS_UNSUCCESSFUL;
    const ULONG slot = FirstFreeSlot(driver);
    if (slot == CARD_SLOT_NONE)
        return STATUS_UNSUCCESSFUL;
    driver->SlotPdo[slot] = PhysicalDeviceObject;
    driver->SlotStackTop[slot] = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    ++driver->AddedCards;

    NTSTATUS status = AddAdapterDevice(DriverObject, PhysicalDeviceObject, ADAPTER_MAX_SUBDEVICES,
                                       DRIVER_DEVICE_EXTENSION_BYTES);
    if (!NT_SUCCESS(status)) {
        // No adapter device will ever tear this slot down: give it back now.
        if (driver->SlotStackTop[slot])
            ObDereferenceObject(driver->SlotStackTop[slot]);
        driver->SlotStackTop[slot] = nullptr;
        driver->SlotPdo[slot] = nullptr;
        --driver->AddedCards;
        return status;
    }
    // Slot 0 is a real slot: until the start finds the card, it has none.
    if (PDEVICE_OBJECT fdo = AdapterDeviceOf(DriverObject, PhysicalDeviceObject))
        DescriptorOf(fdo)->Slot = CARD_SLOT_NONE;
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ControlDeviceDescriptor* descriptor = DescriptorOf(DeviceObject);
    CardRecord* record = TheDriverRecord ? descriptor->CardRecord : nullptr;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // Open channels of this card or of a later one keep it.
        if (record && !CardsAreIdleFrom(record))
            return FailRequest(Irp);
        if (record)
            record->Flags |= CARD_FLAG_REMOVE_QUERIED;
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
        if (record)
            record->Flags &= ~CARD_FLAG_REMOVE_QUERIED;
        break;
    case IRP_MN_QUERY_STOP_DEVICE:
        if (record && (record->Flags & CARD_FLAG_STARTED)) {
            if (!CardsAreIdleFrom(record))
                return FailRequest(Irp);
            record->Flags |= CARD_FLAG_STOP_QUERIED;
        }
        break;
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (record)
            record->Flags &= ~CARD_FLAG_STOP_QUERIED;
        break;
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        if (TheDriverRecord)
            TearDownCard(DeviceObject, record);
        break;
    default:
        break;
    }
    return ForwardToPortClass(DeviceObject, Irp);
}

NTSTATUS TearDownCard(PDEVICE_OBJECT Fdo, CardRecord* Record) {
    DriverRecord* driver = TheDriverRecord;
    ControlDeviceDescriptor* descriptor = DescriptorOf(Fdo);
    if (Record) {
        BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE);
        // No request of any client may reach the card while it goes.
        LockClientRequests();
        LONG& state = driver->CardState[Record->CardNumber % MAX_CARDS];
        if (state == CARD_STATE_RUNNING)
            state = CARD_STATE_DISABLED;
        StopCard(Record);
        CancelCardWaveRequests(Record);
        ReleaseCardStreams(Record->CardObject);
        ReleaseCardGroups(Record);
        FreeCardHardware(Record);
        FreeCardResources(Record);
        FreeCardRecord(Record);
        descriptor->CardRecord = nullptr;
        if (GetCardCount() > 0)
            RebuildSamplerClients();
        else
            UnregisterSamplerInterface();
        UnlockClientRequests();
        BroadcastNotification(NOTIFY_AFTER_CARD_CHANGE);
    }
    ReleaseCardSlot(driver, Fdo, descriptor);
    return STATUS_SUCCESS;
}

VOID StopCard(CardRecord* Record) {
    TCardObject* card = Record->CardObject;
    if (card) {
        // Only a card that was brought up has hardware to stop.
        const bool broughtUp = card->DmaReady != 0;
        if (broughtUp)
            TakeTdmOutputsOffBus(card);
        SuspendCardPolling(card);
        if (broughtUp)
            StopCardDma(card);
        DisconnectCardInterrupt(card);
        FlushCardDpc(Record);
        CardStopHook(card);
        return;
    }
    if (Record->InterruptObject) {
        IoDisconnectInterrupt(Record->InterruptObject);
        Record->InterruptObject = nullptr;
    }
    FlushCardDpc(Record);
}

VOID ReleaseCardGroups(CardRecord* Record) {
    AsioCardStopped(Record);
    GroupsCardStopped(Record);
}

VOID FreeCardHardware(CardRecord* Record) {
    TCardObject* card = Record->CardObject;
    // Requests look the card up by number through the record: from now on they
    // find nothing, and the devices serve no channel.
    Record->CardObject = nullptr;
    for (PDEVICE_OBJECT device : Record->Devices) {
        if (device)
            DescriptorOf(device)->Context = nullptr;
    }
    if (card)
        DestroyCardObject(&card);
    DeleteCardDevicesKey(Record);
}

BOOLEAN GetCardDeviceProperty(TCardObject* Card, PVOID Buffer, ULONG Length) {
    DriverRecord* driver = TheDriverRecord;
    if (!driver || !Card || !Card->CardRecord || !Buffer)
        return FALSE;
    const ULONG slot = Card->CardRecord->Slot;
    if (slot >= MAX_CARDS || !driver->SlotPdo[slot])
        return FALSE;
    ULONG resultLength = 0;
    return NT_SUCCESS(
        IoGetDeviceProperty(driver->SlotPdo[slot], DevicePropertyHardwareID, Length, Buffer, &resultLength));
}
