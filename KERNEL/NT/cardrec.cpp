// Card records: creation with the card's registry key and control devices,
// the card's resources (mapped memory, ports, interrupts), and freeing a
// record with everything it holds.
#include "frame.h"
#include "cardlife.h"
#include "ctrldev.h"
#include "kregistry.h"
#include "cardmodel.h"
#include "wavedev.h"
#include "cardhooks.h"
#include "dmabuf.h"

namespace {

// CreateCardRecord builds a zeroed record, links it into the driver's list under a free number,
// and uses that number for its registry key before making its control devices. ParseCardResources
// later fills in the counts, mappings and interrupt data that the card object is built from.
// FreeCardRecord undoes whatever part of this was reached, so the helpers leave partial work in
// the record when they fail.
const USHORT KeyPathBytes = 255;
const WCHAR CardKeyName[] = u"\\Card";

// Inserts the record at the first gap of card numbers, keeping CardList in
// ascending order, and gives it that number.
void LinkCardRecordInOrder(DriverRecord* owner, CardRecord* record) {
    ULONG candidate = 0;
    CardRecord* previous = nullptr;
    CardRecord* next = owner->CardList;
    // With cards 0, 1 and 3 in the list, candidate goes 0, 1, 2 and the walk stops at 3, so the
    // new record becomes 2 between 1 and 3. An empty list gives 0.
    while (next && next->CardNumber <= candidate) {
        candidate = next->CardNumber + 1;
        previous = next;
        next = next->NextCard;
    }
    record->CardNumber = candidate;
    record->PrevCard = previous;
    record->NextCard = next;
    if (previous)
        previous->NextCard = record;
    else
        owner->CardList = record;
    if (next)
        next->PrevCard = record;
}

void UnlinkCardRecord(CardRecord* record) {
    // A record without a predecessor moves the list head only if the head really points to it. Its
    // number is free for the next card once it is unlinked.
    if (record->PrevCard)
        record->PrevCard->NextCard = record->NextCard;
    else if (record->Owner && record->Owner->CardList == record)
        record->Owner->CardList = record->NextCard;
    if (record->NextCard)
        record->NextCard->PrevCard = record->PrevCard;
    record->PrevCard = nullptr;
    record->NextCard = nullptr;
}

// ParametersPath + "\Card" + the number, NUL-terminated, and its key.
NTSTATUS CreateCardKey(CardRecord* record) {
    NTSTATUS status = AllocUnicodeString(&record->KeyPath, KeyPathBytes);
    if (!NT_SUCCESS(status))
        return status;
    WCHAR digits[12];
    int count = 0;
    ULONG number = record->CardNumber;
    // Digits come out lowest first, so 12 is stored as '2', '1' and turned round below. The test
    // at the end lets card 0 still yield one digit.
    do {
        digits[count++] = static_cast<WCHAR>(u'0' + number % 10);
        number /= 10;
    } while (number != 0);
    // Five characters of prefix and at most ten digits of a ULONG leave the last of the 16 zeroed
    // characters as the terminator.
    WCHAR text[16] = {};
    RtlCopyMemory(text, CardKeyName, sizeof(CardKeyName) - sizeof(WCHAR));
    const int prefix = static_cast<int>(sizeof(CardKeyName) / sizeof(WCHAR)) - 1;
    for (int i = 0; i < count; ++i)
        text[prefix + i] = digits[count - 1 - i];
    status = RtlAppendUnicodeStringToString(&record->KeyPath, &record->Owner->ParametersPath);
    if (NT_SUCCESS(status))
        status = RtlAppendUnicodeToString(&record->KeyPath, text);
    if (!NT_SUCCESS(status))
        return status;
    // Length counts bytes without a terminator, while RtlCreateRegistryKey needs a NUL-terminated
    // path.
    record->KeyPath.Buffer[record->KeyPath.Length / sizeof(WCHAR)] = 0;
    return RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, record->KeyPath.Buffer);
}

NTSTATUS CreateControlDevices(CardRecord* record) {
    ULONG index = 0;
    ControlDeviceDescriptor card{};
    card.DeviceType = CARD_DEVICE_TYPE;
    card.NamePrefix = u"\\Device\\hcx824Crd";
    card.DpcRoutine = CardDpc;
    card.IrpHandler = CardDeviceIrp;
    NTSTATUS status = CreateCardDevice(record, &card, &index);
    if (!NT_SUCCESS(status))
        return status;
    // The card device has to be created first, since it is looked up as entry 0.
    record->CardDevice = record->Devices[0];

    ControlDeviceDescriptor waveIn{};
    waveIn.DeviceType = WAVE_IN_DEVICE_TYPE;
    waveIn.NamePrefix = u"\\Device\\hcx824WaveIn";
    waveIn.IrpHandler = WaveDeviceIrp;
    waveIn.LockRoutine = DeviceLock;
    // The copy carries over the handler and the lock routine, so only the type and the name
    // differ.
    ControlDeviceDescriptor waveOut = waveIn;
    waveOut.DeviceType = WAVE_OUT_DEVICE_TYPE;
    waveOut.NamePrefix = u"\\Device\\hcx824WaveOut";
    // Inputs then outputs of each bank: AttachDeviceContexts walks the channels in this same order
    // to pair them with the devices, so both must change together. After a failure the loops
    // create nothing more, and FreeCardRecord deletes what exists.
    for (const TBankLayout& bank : BankLayouts) {
        for (LONG i = 0; i < bank.InputCount && NT_SUCCESS(status); ++i)
            status = CreateCardDevice(record, &waveIn, &index);
        for (LONG i = 0; i < bank.OutputCount && NT_SUCCESS(status); ++i)
            status = CreateCardDevice(record, &waveOut, &index);
    }
    return status;
}

// The status is shared by all descriptors of one parse: after a failed mapping, later memory
// ranges are counted but no longer mapped.
void StoreResource(CardRecord* record, const CM_PARTIAL_RESOURCE_DESCRIPTOR& resource, NTSTATUS* status) {
    switch (resource.Type) {
    case CmResourceTypeMemory: {
        const USHORT n = record->MemoryCount++;
        // Ranges beyond the record's room are counted, not mapped: such a
        // card fails the count test anyway.
        if (n >= MAX_CARD_MEMORY_RANGES || !NT_SUCCESS(*status))
            return;
        PVOID base = MmMapIoSpace(resource.u.Memory.Start, resource.u.Memory.Length, MmNonCached);
        // The range is already counted but its base stays null, which UnmapMemoryRanges skips.
        if (!base) {
            *status = STATUS_INVALID_ADDRESS;
            return;
        }
        record->MemoryBase[n] = base;
        // Kept because MmUnmapIoSpace needs the length that was mapped.
        record->MemoryLength[n] = resource.u.Memory.Length;
        record->MemoryFlags[n] = resource.Flags;
        return;
    }
    case CmResourceTypePort: {
        const USHORT n = record->PortCount++;
        if (n >= MAX_CARD_PORT_RANGES)
            return;
        record->PortStart[n] = resource.u.Port.Start;
        record->PortLength[n] = resource.u.Port.Length;
        return;
    }
    case CmResourceTypeInterrupt: {
        const USHORT n = record->InterruptCount++;
        if (n >= MAX_CARD_INTERRUPTS)
            return;
        record->InterruptVector[n] = resource.u.Interrupt.Vector;
        record->InterruptLevel[n] = static_cast<KIRQL>(resource.u.Interrupt.Level);
        record->InterruptAffinity[n] = resource.u.Interrupt.Affinity;
        record->InterruptFlags[n] = resource.Flags;
        return;
    }
    default:
        return;
    }
}

// The descriptors follow the list's header in the caller's buffer, as many as
// it counts; reached through the buffer, not the one-element array type.
const CM_PARTIAL_RESOURCE_DESCRIPTOR* DescriptorsOf(const CM_PARTIAL_RESOURCE_LIST& list) {
    const auto* bytes =
        reinterpret_cast<const UCHAR*>(&list) + offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors);
    return reinterpret_cast<const CM_PARTIAL_RESOURCE_DESCRIPTOR*>(bytes);
}

void UnmapMemoryRanges(CardRecord* record) {
    // StoreResource counts past the arrays' room, so the count is capped before it serves as a
    // loop bound.
    const USHORT mapped =
        record->MemoryCount < MAX_CARD_MEMORY_RANGES ? record->MemoryCount : MAX_CARD_MEMORY_RANGES;
    for (USHORT n = 0; n < mapped; ++n) {
        if (record->MemoryBase[n])
            MmUnmapIoSpace(record->MemoryBase[n], record->MemoryLength[n]);
        // Clearing the bases and the count leaves a second call nothing to unmap.
        record->MemoryBase[n] = nullptr;
    }
    record->MemoryCount = 0;
}

} // namespace

NTSTATUS CreateCardRecord(PDEVICE_OBJECT Fdo, CardRecord** Record) {
    *Record = nullptr;
    DriverRecord* owner = TheDriverRecord;
    if (!owner)
        return STATUS_UNSUCCESSFUL;
    auto* record =
        static_cast<CardRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CardRecord), WDM_POOL_TAG));
    if (!record)
        return STATUS_UNSUCCESSFUL;
    // FreeCardRecord may run after any later step, so fields not yet set must read as zero.
    RtlZeroMemory(record, sizeof(*record));
    record->Owner = owner;
    // Zero is a real slot, so the zeroed field needs an explicit "none" until the start body sets
    // it.
    record->Slot = CARD_SLOT_NONE;
    // Must come before CreateCardKey, whose path ends in the number given here.
    LinkCardRecordInOrder(owner, record);
    KeInitializeSpinLock(&record->InterruptLock);

    NTSTATUS status = CreateCardKey(record);
    if (NT_SUCCESS(status))
        status = CreateControlDevices(record);
    if (!NT_SUCCESS(status)) {
        FreeCardRecord(record);
        return status;
    }
    // Set only on success, so a failed creation leaves no pointer to the freed record in the
    // descriptor.
    DescriptorOf(Fdo)->CardRecord = record;
    *Record = record;
    return STATUS_SUCCESS;
}

VOID FreeCardRecord(CardRecord* Record) {
    if (!Record)
        return;
    FreeUnicodeString(&Record->KeyPath);
    UnlinkCardRecord(Record);
    for (PDEVICE_OBJECT& device : Record->Devices) {
        ControlDeviceDelete(device);
        device = nullptr;
    }
    Record->CardDevice = nullptr;
    // The adapter object holds a plain pointer to the record, so the record's reference is dropped
    // before its memory is freed.
    ReleaseAdapterCommon(Record);
    // Whatever a failed start left behind goes with the record.
    FreeCardResources(Record);
    ExFreePoolWithTag(Record, WDM_POOL_TAG);
}

// Expects a fresh record, because the counts add up from what is already there. On failure a
// mapped range stays in the record until FreeCardResources.
NTSTATUS ParseCardResources(PCM_RESOURCE_LIST TranslatedResources, CardRecord* Record) {
    NTSTATUS status = STATUS_SUCCESS;
    if (TranslatedResources && TranslatedResources->Count > 0) {
        const CM_PARTIAL_RESOURCE_LIST& list = TranslatedResources->List[0].PartialResourceList;
        const CM_PARTIAL_RESOURCE_DESCRIPTOR* descriptors = DescriptorsOf(list);
        for (ULONG i = 0; i < list.Count; ++i)
            StoreResource(Record, descriptors[i], &status);
    }
    if (!NT_SUCCESS(status))
        return status;
    // Exactly one interrupt, one memory range and no ports are accepted. A missing or empty list
    // leaves all counts at zero and fails here too.
    if (Record->InterruptCount != 1 || Record->MemoryCount != 1 || Record->PortCount != 0)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

VOID FreeCardResources(CardRecord* Record) {
    if (!Record)
        return;
    // The card object is gone by now: nothing reaches the buffer or the registers any more.
    FreeCardDmaBuffer(Record);
    UnmapMemoryRanges(Record);
}
