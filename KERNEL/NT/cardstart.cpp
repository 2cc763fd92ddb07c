// The start of a card's adapter device: the port-class probe, the card's slot
// and hardware id, then the start body that builds the card record, maps the
// resources, builds the card object, brings the card up, connects its
// interrupt, runs its self-test and publishes its device names. Clients are
// told before and after, whatever the outcome.
#include "frame.h"
#include "cardlife.h"
#include "cardhooks.h"
#include "ctrldev.h"
#include "kregistry.h"
#include "notify.h"
#include "pcglue.h"
#include "cardobj.h"
#include "cardup.h"
#include "dmabuf.h"
#include "tdmusage.h"

#include <string_view>

namespace {

const ULONG FirstHardwareIdBytes = 150;
// The TDM bus channels a card may have claimed before.
const ULONG CardTdmChannels = 4;

// The first string of a multi-string buffer, bounded by the buffer.
std::u16string_view FirstString(PCWSTR buffer, ULONG bytes) {
    const SIZE_T capacity = bytes / sizeof(WCHAR);
    SIZE_T length = 0;
    while (length < capacity && buffer[length] != 0)
        ++length;
    return {buffer, length};
}

bool EqualIgnoringCase(std::u16string_view left, std::u16string_view right) {
    if (left.size() != right.size())
        return false;
    UNICODE_STRING a{static_cast<USHORT>(left.size() * sizeof(WCHAR)),
                     static_cast<USHORT>(left.size() * sizeof(WCHAR)), const_cast<PWSTR>(left.data())};
    UNICODE_STRING b{static_cast<USHORT>(right.size() * sizeof(WCHAR)),
                     static_cast<USHORT>(right.size() * sizeof(WCHAR)), const_cast<PWSTR>(right.data())};
    return RtlEqualUnicodeString(&a, &b, TRUE);
}

void SetCardResult(CardRecord* record, LONG result) {
    if (record->CardObject)
        record->CardObject->State = result;
    record->Owner->CardState[record->CardNumber % MAX_CARDS] = result;
}

// The card objects of the nearest records before and after this one: objects
// chain in card-number order.
TCardObject* PreviousCardObject(CardRecord* record) {
    for (CardRecord* previous = record->PrevCard; previous; previous = previous->PrevCard) {
        if (previous->CardObject)
            return previous->CardObject;
    }
    return nullptr;
}

TCardObject* NextCardObjectAfter(CardRecord* record) {
    for (CardRecord* next = record->NextCard; next; next = next->NextCard) {
        if (next->CardObject)
            return next->CardObject;
    }
    return nullptr;
}

// The object goes after its predecessor; a card with none (a lower number
// arriving after higher ones) goes before the first of the chain.
void ChainInCardOrder(CardRecord* record, TCardObject* card) {
    if (card->Previous)
        return;
    TCardObject* next = NextCardObjectAfter(record);
    card->Next = next;
    if (next)
        next->Previous = card;
}

// The card device serves the card, each wave device one channel: inputs then
// outputs of each bank, in device order.
void AttachDeviceContexts(CardRecord* record, TCardObject* card) {
    ULONG index = 0;
    AttachDeviceChannel(record, card, &index);
    for (TChannelBank* bank : card->Banks) {
        if (!bank)
            continue;
        for (LONG i = 0; i < bank->InputCount; ++i)
            AttachDeviceChannel(record, bank->Inputs[i], &index);
        for (LONG i = 0; i < bank->OutputCount; ++i)
            AttachDeviceChannel(record, bank->Outputs[i], &index);
    }
}

// Polling is held off while the card comes up; a card whose firmware does not
// match only counts as started, its hardware untouched.
NTSTATUS InitCard(CardRecord* record) {
    TCardObject* card = record->CardObject;
    DisableCardPoll(card);
    if (card->State == CARD_STATE_FIRMWARE_MISMATCH) {
        card->HardwareStarted = 1;
        return STATUS_SUCCESS;
    }
    for (ULONG channel = 0; channel < CardTdmChannels; ++channel)
        ReleaseTdmChannel(record->CardNumber, channel);
    const LONG result = InitCardHardware(card);
    SetCardResult(record, result);
    if (result != 1)
        return STATUS_UNSUCCESSFUL;
    card->HardwareStarted = 1;
    return STATUS_SUCCESS;
}

LONG SetupCardSubdevices(PDEVICE_OBJECT fdo, PIRP irp, CardRecord* record) {
    if (!GroupsCardStarted(record) || !AsioCardStarted(record))
        return CARD_RESULT_GROUPS;
    if (GetCardCount() == 1) {
        PDEVICE_OBJECT pdo = record->Slot < MAX_CARDS ? record->Owner->SlotPdo[record->Slot] : nullptr;
        if (!RegisterSamplerInterface(pdo, record->Owner))
            return CARD_RESULT_SAMPLER_HOST;
    } else {
        RebuildSamplerClients();
    }
    return RegisterBankSubdevices(fdo, irp, record);
}

NTSTATUS StartCardInterrupt(CardRecord* record) {
    NTSTATUS status = ConnectCardInterrupt(record, TRUE);
    if (!NT_SUCCESS(status)) {
        SetCardResult(record, CARD_RESULT_INTERRUPT);
        return status;
    }
    EnableCardPoll(record->CardObject);
    const LONG result = SelfTestCard(record->CardObject);
    if (result != 1) {
        SetCardResult(record, result);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The card device first, then every wave-in device, then every wave-out
// device: user programs take the entries after the card device in this order.
NTSTATUS PublishDeviceNames(CardRecord* record) {
    for (ULONG type : {CARD_DEVICE_TYPE, WAVE_IN_DEVICE_TYPE, WAVE_OUT_DEVICE_TYPE}) {
        for (PDEVICE_OBJECT device : record->Devices) {
            if (!device)
                break;
            if (DescriptorOf(device)->DeviceType != type)
                continue;
            NTSTATUS status = RegisterDeviceName(&record->KeyPath, DescriptorOf(device));
            if (!NT_SUCCESS(status))
                return status;
        }
    }
    return STATUS_SUCCESS;
}

// Steps 2 to 11 of the start body; the caller sends the notices around them.
NTSTATUS BuildAndStartCard(PDEVICE_OBJECT fdo, PIRP irp, PCM_RESOURCE_LIST resources, ULONG idKind) {
    ControlDeviceDescriptor* descriptor = DescriptorOf(fdo);
    CardRecord* record;
    NTSTATUS status = CreateCardRecord(fdo, &record);
    if (!NT_SUCCESS(status))
        return status;
    record->Slot = descriptor->Slot;
    status = ParseCardResources(resources, record);
    if (NT_SUCCESS(status))
        status = AllocCardDmaBuffer(record);
    if (NT_SUCCESS(status))
        status = CreateCardHardware(record);
    if (!NT_SUCCESS(status))
        return status;

    TCardObject* card = record->CardObject;
    record->Owner->CardState[record->CardNumber % MAX_CARDS] = CARD_STATE_DISABLED;
    if (card->AcceptAnyRevId == 0 && idKind != HARDWARE_ID_EXPECTED)
        SetCardResult(record, CARD_STATE_FIRMWARE_MISMATCH);
    status = InitCard(record);
    if (!NT_SUCCESS(status))
        return status;
    if (card->State != CARD_STATE_FIRMWARE_MISMATCH) {
        const LONG result = SetupCardSubdevices(fdo, irp, record);
        if (result != 1) {
            SetCardResult(record, result);
            return STATUS_UNSUCCESSFUL;
        }
        status = StartCardInterrupt(record);
        if (!NT_SUCCESS(status))
            return status;
        status = PublishDeviceNames(record);
        if (!NT_SUCCESS(status)) {
            // Clients must not take a card whose names they cannot all find for a running one.
            SetCardResult(record, CARD_STATE_DISABLED);
            return status;
        }
    }
    record->Flags = CARD_FLAG_STARTED;
    return STATUS_SUCCESS;
}

} // namespace

VOID LockClientRequests() {
    DeviceLock(DEVICE_LOCK_TAKE);
    AcquireAsioLock();
}

VOID UnlockClientRequests() {
    ReleaseAsioLock();
    DeviceLock(DEVICE_LOCK_RELEASE);
}

ULONG FindCardSlot(PDEVICE_OBJECT Fdo) {
    DriverRecord* driver = TheDriverRecord;
    if (!driver)
        return CARD_SLOT_NONE;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Fdo);
    ObDereferenceObject(top);
    for (ULONG slot = 0; slot < MAX_CARDS; ++slot) {
        if (!driver->SlotPdo[slot])
            continue;
        PDEVICE_OBJECT slotTop = IoGetAttachedDeviceReference(driver->SlotPdo[slot]);
        ObDereferenceObject(slotTop);
        if (slotTop == top)
            return slot;
    }
    return CARD_SLOT_NONE;
}

NTSTATUS QueryHardwareIdKind(PDEVICE_OBJECT Pdo, PULONG Kind) {
    ULONG size = FirstHardwareIdBytes;
    for (;;) {
        // One zeroed character more than the system may fill keeps the first id terminated.
        const SIZE_T bytes = SIZE_T{size} + sizeof(WCHAR);
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, WDM_POOL_TAG));
        if (!buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(buffer, bytes);
        ULONG needed = 0;
        NTSTATUS status = IoGetDeviceProperty(Pdo, DevicePropertyHardwareID, size, buffer, &needed);
        if (NT_SUCCESS(status)) {
            *Kind = EqualIgnoringCase(FirstString(buffer, size), CARD_HARDWARE_ID) ? HARDWARE_ID_EXPECTED
                                                                                   : HARDWARE_ID_OTHER;
        }
        ExFreePoolWithTag(buffer, WDM_POOL_TAG);
        // A size that does not grow would ask for ever.
        if (status != STATUS_BUFFER_TOO_SMALL || needed <= size)
            return status;
        size = needed;
    }
}

NTSTATUS StartCard(PDEVICE_OBJECT Fdo, PIRP Irp, PCM_RESOURCE_LIST TranslatedResources) {
    DriverRecord* driver = TheDriverRecord;
    if (!driver || !ProbePortClass())
        return STATUS_UNSUCCESSFUL;
    const ULONG slot = FindCardSlot(Fdo);
    if (slot == CARD_SLOT_NONE)
        return STATUS_UNSUCCESSFUL;
    DescriptorOf(Fdo)->Slot = slot;
    ULONG kind = HARDWARE_ID_OTHER;
    NTSTATUS status = QueryHardwareIdKind(driver->SlotPdo[slot], &kind);
    if (!NT_SUCCESS(status))
        return status;
    return StartCardBody(Fdo, Irp, TranslatedResources, kind);
}

NTSTATUS StartCardBody(PDEVICE_OBJECT Fdo, PIRP Irp, PCM_RESOURCE_LIST TranslatedResources, ULONG IdKind) {
    BroadcastNotification(NOTIFY_BEFORE_CARD_CHANGE);
    // Requests walk the card list and the card-object chain: they wait while both change.
    LockClientRequests();
    const NTSTATUS status = BuildAndStartCard(Fdo, Irp, TranslatedResources, IdKind);
    UnlockClientRequests();
    BroadcastNotification(NOTIFY_AFTER_CARD_CHANGE);
    return status;
}

NTSTATUS CreateCardHardware(CardRecord* Record) {
    TCardResources resources{};
    resources.ResourceWord = Record->InterruptVector[0];
    resources.Window = Record->MemoryBase[0];
    resources.WindowLength = Record->MemoryLength[0];
    resources.DmaPhysical = static_cast<ULONGLONG>(Record->DmaPhysical.QuadPart);
    resources.DmaBuffer = Record->DmaKernel;
    TCardObject* card = nullptr;
    if (!CreateCardObject(&card, PreviousCardObject(Record), Record->CardNumber, &resources, Record) || !card)
        return STATUS_NO_MEMORY;
    Record->CardObject = card;
    ChainInCardOrder(Record, card);
    AttachDeviceContexts(Record, card);
    SetCardResult(Record, CARD_STATE_RUNNING);
    return STATUS_SUCCESS;
}
