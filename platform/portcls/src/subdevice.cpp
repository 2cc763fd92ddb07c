// Subdevices of an adapter device: the ports registered under their names,
// offered as device interfaces of the adapter's physical device object
// (reference string = the name), found again by the name an open carries,
// told of power changes, and let go with the adapter.
#include "ks_filter.h"

#include <new>

namespace portcls {
namespace {

// 'PcAd': the adapter's records, which live as long as its device.
constexpr ULONG kRecordsTag = HCX_TAG('P', 'c', 'A', 'd');

// Compares the first chars characters of a, folding case for a to z alone, and then requires b to
// end there. "wave" with chars 4 matches "WAVE" but not "Wave2", whose fifth character is no
// terminator. Only b has to be terminated, so a may be a slice of a longer string.
bool SameName(const WCHAR* a, const WCHAR* b, ULONG chars) {
    for (ULONG i = 0; i < chars; ++i) {
        auto upper = [](WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - 32) : c; };
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return b[chars] == 0;
}

// Stops counting at 64 so that a name without a terminator is not read on without end. A result of
// 64 therefore means "64 or more", which PcRegisterSubdevice refuses.
ULONG NameChars(const WCHAR* name) {
    ULONG chars = 0;
    while (chars < 64 && name[chars])
        ++chars;
    return chars;
}

// Undoes a registration. A link is disabled before its string is freed, because the disabling call
// needs the name. Clearing the entry at the end leaves no stale pointer for a second pass to
// release again.
void ReleaseEntry(SubdeviceEntry& entry) {
    for (ULONG i = 0; i < entry.LinkCount; ++i) {
        IoSetDeviceInterfaceState(&entry.Links[i], FALSE);
        RtlFreeUnicodeString(&entry.Links[i]);
    }
    entry.LinkCount = 0;
    if (entry.Subdevice) {
        // Shutdown has to come first: the entry's reference may be the last one, and the object is
        // gone after Release.
        entry.Subdevice->Shutdown();
        entry.Subdevice->Release();
    }
    if (entry.Port)
        entry.Port->Release();
    entry = SubdeviceEntry{};
}

// Offers the entry's filter under each of its categories.
NTSTATUS PublishEntry(AdapterContext& adapter, SubdeviceEntry& entry) {
    // CategoriesOf is not told the size of this array, so it must not fill more than three slots.
    const GUID* categories[3] = {};
    const ULONG count = CategoriesOf(*entry.Subdevice->FilterDescriptor(), categories);
    UNICODE_STRING reference;
    // This only points at entry.Name without copying it, so the name must be in place and
    // terminated before PublishEntry is called.
    RtlInitUnicodeString(&reference, entry.Name);
    for (ULONG i = 0; i < count; ++i) {
        UNICODE_STRING link{};
        NTSTATUS status = IoRegisterDeviceInterface(adapter.PhysicalDeviceObject, categories[i], &reference, &link);
        if (!NT_SUCCESS(status))
            return status;
        // The link is counted before it is enabled, so when enabling fails the caller still finds
        // it in Links and frees its string.
        entry.Links[entry.LinkCount++] = link;
        status = IoSetDeviceInterfaceState(&link, TRUE);
        if (!NT_SUCCESS(status) && status != STATUS_OBJECT_NAME_EXISTS)
            return status;
    }
    return STATUS_SUCCESS;
}

// Holds the records' mutex for a scope, so that the early returns in the functions below give it
// back too. The wait has no timeout, which means callers must run below DISPATCH_LEVEL.
class RecordsLock {
public:
    explicit RecordsLock(AdapterRecords& records) : records_(records) {
        KeWaitForSingleObject(&records_.Lock, Executive, KernelMode, FALSE, nullptr);
    }
    ~RecordsLock() { KeReleaseMutex(&records_.Lock, FALSE); }
    RecordsLock(const RecordsLock&) = delete;
    RecordsLock& operator=(const RecordsLock&) = delete;

private:
    AdapterRecords& records_;
};

} // namespace

NTSTATUS CreateAdapterRecords(AdapterContext& adapter) {
    auto* records = static_cast<AdapterRecords*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AdapterRecords), kRecordsTag));
    // An adapter with MaxObjects 0 still gets one slot, which avoids a zero-sized allocation. The
    // slot stays unused, as PcRegisterSubdevice compares the count with MaxObjects itself.
    const ULONG slots = adapter.MaxObjects ? adapter.MaxObjects : 1;
    auto* entries =
        static_cast<SubdeviceEntry*>(ExAllocatePoolWithTag(NonPagedPool, slots * sizeof(SubdeviceEntry), kRecordsTag));
    // Both allocations are tried before either is checked, so one path frees whichever succeeded.
    // adapter.Records is set only at the end and stays untouched on failure.
    if (!records || !entries) {
        if (records)
            ExFreePoolWithTag(records, kRecordsTag);
        if (entries)
            ExFreePoolWithTag(entries, kRecordsTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(records, sizeof(*records));
    RtlZeroMemory(entries, slots * sizeof(SubdeviceEntry));
    KeInitializeMutex(&records->Lock, 0);
    records->Subdevices = entries;
    adapter.Records = records;
    return STATUS_SUCCESS;
}

// Moves the entries into a private copy, empties the table under the lock, and lets the copy go
// afterwards. The byte copy takes over the references without AddRef, so each entry must be
// released from one place only. The records stay usable for new registrations.
void ReleaseSubdevices(AdapterContext& adapter) {
    AdapterRecords* records = adapter.Records;
    if (!records)
        return;
    SubdeviceEntry* released = nullptr;
    ULONG count = 0;
    {
        RecordsLock guard(*records);
        count = records->SubdeviceCount;
        if (count) {
            released = static_cast<SubdeviceEntry*>(
                ExAllocatePoolWithTag(NonPagedPool, count * sizeof(SubdeviceEntry), kRecordsTag));
            if (released)
                RtlCopyMemory(released, records->Subdevices, count * sizeof(SubdeviceEntry));
        }
        // An empty table comes this way too, and the loop then has nothing to do.
        if (!released) {
            // Without memory for a copy they are let go under the lock.
            for (ULONG i = 0; i < count; ++i)
                ReleaseEntry(records->Subdevices[i]);
            // Keeps the loop after the lock from reading released, which is null here.
            count = 0;
        }
        // Wipes the slots without releasing anything: their references now belong to the copy or
        // have already been let go. PublishEntry also relies on a fresh slot having LinkCount 0.
        RtlZeroMemory(records->Subdevices, records->SubdeviceCount * sizeof(SubdeviceEntry));
        records->SubdeviceCount = 0;
    }
    // Outside the lock: a miniport's teardown may call back into port class.
    for (ULONG i = 0; i < count; ++i)
        ReleaseEntry(released[i]);
    if (released)
        ExFreePoolWithTag(released, kRecordsTag);
}

// Subdevices go first because letting them go still takes the mutex inside the records. No other
// thread may use the records by now, as their memory is freed. Calling it again does nothing,
// since Records is null.
void ReleaseAdapterRecords(AdapterContext& adapter) {
    AdapterRecords* records = adapter.Records;
    if (!records)
        return;
    ReleaseSubdevices(adapter);
    if (records->PowerManagement)
        records->PowerManagement->Release();
    ExFreePoolWithTag(records->Subdevices, kRecordsTag);
    ExFreePoolWithTag(records, kRecordsTag);
    adapter.Records = nullptr;
}

// The result carries a reference that the caller must release. It is taken under the lock, so
// ReleaseSubdevices cannot drop the last one between the match and the return.
PSUBDEVICE FindSubdevice(AdapterContext& adapter, const WCHAR* name, ULONG chars) {
    AdapterRecords* records = adapter.Records;
    if (!records || chars == 0 || chars >= 64)
        return nullptr;
    RecordsLock guard(*records);
    for (ULONG i = 0; i < records->SubdeviceCount; ++i) {
        SubdeviceEntry& entry = records->Subdevices[i];
        if (SameName(name, entry.Name, chars)) {
            entry.Subdevice->AddRef();
            return entry.Subdevice;
        }
    }
    return nullptr;
}

void NotifySubdevicesOfPower(AdapterContext& adapter, POWER_STATE state) {
    AdapterRecords* records = adapter.Records;
    if (!records)
        return;
    // The lock is held across the notifications so that no entry disappears meanwhile. A subdevice
    // must therefore not wait here for another thread that needs the same lock.
    RecordsLock guard(*records);
    for (ULONG i = 0; i < records->SubdeviceCount; ++i)
        records->Subdevices[i].Subdevice->PowerChangeNotify(state);
}

PADAPTERPOWERMANAGEMENT AdapterPowerManagement(AdapterContext& adapter) {
    AdapterRecords* records = adapter.Records;
    if (!records)
        return nullptr;
    // The reference for the caller is added under the lock, because
    // PcRegisterAdapterPowerManagement may swap the pointer and release the old object at any
    // moment.
    RecordsLock guard(*records);
    if (records->PowerManagement)
        records->PowerManagement->AddRef();
    return records->PowerManagement;
}

} // namespace portcls

using namespace portcls;

// On success the entry owns two references: the one QueryInterface gave for the subdevice and one
// added on Unknown. Each failure after the query has to give back what was taken so far.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    AdapterContext* adapter = AdapterOf(DeviceObject);
    if (!adapter || !adapter->Records || !Name || !Unknown)
        return STATUS_INVALID_PARAMETER;
    const ULONG chars = NameChars(Name);
    if (chars == 0 || chars >= 64)
        return STATUS_INVALID_PARAMETER;
    // In an open, a backslash after the name starts the pin part, so the name itself may not
    // contain one.
    for (ULONG i = 0; i < chars; ++i)
        if (Name[i] == u'\\')
            return STATUS_INVALID_PARAMETER;
    PSUBDEVICE subdevice = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPortClassSubdevice, reinterpret_cast<PVOID*>(&subdevice))))
        return STATUS_INVALID_PARAMETER;
    if (!subdevice->FilterDescriptor()) {
        subdevice->Release();
        return STATUS_INVALID_DEVICE_REQUEST; // the port has no miniport yet
    }
    AdapterRecords& records = *adapter->Records;
    SubdeviceEntry* entry = nullptr;
    {
        // The duplicate check, the choice of slot and the count must be one step. An open that
        // arrives as soon as an interface is enabled waits in FindSubdevice until the count
        // includes the new entry.
        RecordsLock guard(records);
        for (ULONG i = 0; i < records.SubdeviceCount; ++i) {
            if (SameName(Name, records.Subdevices[i].Name, chars)) {
                subdevice->Release();
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
        if (records.SubdeviceCount >= adapter->MaxObjects) {
            subdevice->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The slot just past the count is invisible to the other functions until the count grows,
        // so a failed attempt can simply clear it.
        entry = &records.Subdevices[records.SubdeviceCount];
        RtlCopyMemory(entry->Name, Name, chars * sizeof(WCHAR));
        entry->Name[chars] = 0;
        entry->Subdevice = subdevice;
        Unknown->AddRef();
        entry->Port = Unknown;
        NTSTATUS status = PublishEntry(*adapter, *entry);
        if (!NT_SUCCESS(status)) {
            // The subdevice stays the caller's: its interfaces go again.
            for (ULONG i = 0; i < entry->LinkCount; ++i) {
                IoSetDeviceInterfaceState(&entry->Links[i], FALSE);
                RtlFreeUnicodeString(&entry->Links[i]);
            }
            // Only the references are dropped; unlike ReleaseEntry, this path does not call
            // Shutdown, so the caller's port remains usable.
            subdevice->Release();
            Unknown->Release();
            *entry = SubdeviceEntry{};
            return status;
        }
        ++records.SubdeviceCount;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    AdapterContext* adapter = AdapterOf(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!Unknown || !adapter || !adapter->Records)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power))))
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT previous = nullptr;
    {
        RecordsLock guard(*adapter->Records);
        previous = adapter->Records->PowerManagement;
        adapter->Records->PowerManagement = power;
    }
    // Released after the lock is dropped, since this may be the last reference and run the old
    // object's destructor.
    if (previous)
        previous->Release();
    return STATUS_SUCCESS;
}
