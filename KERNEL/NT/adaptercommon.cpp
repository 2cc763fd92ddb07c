// The adapter common object and the service group of a card's streams.
#include "adaptercommon.h"
#include "cardpoll.h"

// Block work enters at RunCardServices, which finds the adapter object in the card record and
// hands its service group to RunCardServicePass through a plain callback; the group then calls its
// sinks in turn. CreateAdapterCommon stores the adapter in the record once its group exists, and
// ReleaseAdapterCommon takes it out again by an atomic exchange. Within the group, lock_ guards
// the member list and busy_ keeps two passes from overlapping.
#define ADAPTER_POOL_TAG 'PcCr'

// ---- service group -------------------------------------------------------------------------------------

NTSTATUS CreateServiceGroup(CServiceGroup** Group) {
    *Group = new (NonPagedPool, ADAPTER_POOL_TAG) CServiceGroup(nullptr);
    // On failure the caller's pointer is left null, which the adapter's destructor relies on to
    // skip the release.
    if (!*Group)
        return STATUS_INSUFFICIENT_RESOURCES;
    (*Group)->NonDelegatingAddRef();
    // A CUnknown starts with a count of zero, so the reference just taken is the one the caller
    // must release.
    return STATUS_SUCCESS;
}

CServiceGroup::CServiceGroup(PUNKNOWN Outer) : CUnknown(Outer) {
    InitializeListHead(&members_);
    KeInitializeSpinLock(&lock_);
}

CServiceGroup::~CServiceGroup() {
    // Sinks still linked at the end hold a reference from AddMember, which is given back here.
    while (!IsListEmpty(&members_)) {
        Member* member = CONTAINING_RECORD(RemoveHeadList(&members_), Member, Link);
        member->Sink->Release();
        ExFreePoolWithTag(member, ADAPTER_POOL_TAG);
    }
}

STDMETHODIMP_(NTSTATUS) CServiceGroup::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    *Interface = nullptr;
    if (!IsEqualGUID(InterfaceId, IID_IUnknown) && !IsEqualGUID(InterfaceId, IID_IServiceSink) &&
        !IsEqualGUID(InterfaceId, IID_IServiceGroup))
        return STATUS_INVALID_PARAMETER;
    *Interface = static_cast<IServiceGroup*>(this);
    // The new pointer carries its own reference, which the caller of the query must release.
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CServiceGroup::RequestService() {
    // A group without members (a card with no stream) has nobody to call:
    // the card DPC's request for every block then takes neither the busy flag
    // nor the list's lock. Members come and go at passive level; one added
    // while this looks is served from the next block on.
    if (memberCount_ == 0)
        return;
    // A second request while one runs (the other processor's block) returns at once.
    if (InterlockedCompareExchange(&busy_, 1, 0) != 0)
        return;
    // The list's lock is held over the calls: a member removed meanwhile is
    // released only after the pass is done with it.
    KIRQL oldIrql;
    // The sinks run at DISPATCH_LEVEL with this lock held. A sink must not call AddMember,
    // RemoveMember or MemberCount on the same group: spin locks are not recursive and the
    // processor would wait for itself.
    KeAcquireSpinLock(&lock_, &oldIrql);
    for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink)
        CONTAINING_RECORD(entry, Member, Link)->Sink->RequestService();
    KeReleaseSpinLock(&lock_, oldIrql);
    InterlockedExchange(&busy_, 0);
}

// Duplicates are not looked for: a sink added twice is called twice per pass, holds two references
// and needs two RemoveMember calls.
STDMETHODIMP_(NTSTATUS) CServiceGroup::AddMember(PSERVICESINK ServiceSink) {
    if (!ServiceSink)
        return STATUS_INVALID_PARAMETER;
    auto* member = static_cast<Member*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Member), ADAPTER_POOL_TAG));
    if (!member)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The reference comes before the linking, since a pass may call the sink as soon as the lock
    // is dropped.
    ServiceSink->AddRef();
    member->Sink = ServiceSink;
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    InsertTailList(&members_, &member->Link);
    memberCount_ = memberCount_ + 1;
    KeReleaseSpinLock(&lock_, oldIrql);
    return STATUS_SUCCESS;
}

// Unlinks the first entry with this sink. Taking the lock waits out a running pass, so that entry
// is not called again after the return; an unknown sink changes nothing.
STDMETHODIMP_(void) CServiceGroup::RemoveMember(PSERVICESINK ServiceSink) {
    Member* found = nullptr;
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink) {
        Member* member = CONTAINING_RECORD(entry, Member, Link);
        if (member->Sink == ServiceSink) {
            RemoveEntryList(entry);
            memberCount_ = memberCount_ - 1;
            found = member;
            break;
        }
    }
    KeReleaseSpinLock(&lock_, oldIrql);
    if (!found)
        return;
    // Released outside the lock, because the last Release runs the sink's destructor.
    found->Sink->Release();
    ExFreePoolWithTag(found, ADAPTER_POOL_TAG);
}

// Walks the list under the lock; the answer may be out of date once the lock is dropped.
ULONG CServiceGroup::MemberCount() {
    ULONG count = 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&lock_, &oldIrql);
    for (PLIST_ENTRY entry = members_.Flink; entry != &members_; entry = entry->Flink)
        ++count;
    KeReleaseSpinLock(&lock_, oldIrql);
    return count;
}

// ---- adapter common object -----------------------------------------------------------------------------

CAdapterCommon::CAdapterCommon(PUNKNOWN Outer, CardRecord* Record) : CUnknown(Outer), record_(Record) {
    InitAdapterPower(&power_);
}

CAdapterCommon::~CAdapterCommon() {
    // Only the adapter's own reference goes, so a group that others still reference lives on. The
    // record is borrowed and not freed here.
    if (serviceGroup_)
        serviceGroup_->Release();
}

// Call this once per adapter: a second call would overwrite serviceGroup_ without releasing the
// first group.
NTSTATUS CAdapterCommon::CreateGroup() {
    return CreateServiceGroup(&serviceGroup_);
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    *Interface = nullptr;
    if (!IsEqualGUID(InterfaceId, IID_IUnknown) && !IsEqualGUID(InterfaceId, IID_IAdapterPowerManagement))
        return STATUS_INVALID_PARAMETER;
    *Interface = static_cast<IAdapterPowerManagement*>(this);
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CAdapterCommon::PowerChangeState(POWER_STATE NewState) {
    ChangeAdapterPowerState(record_ ? record_->CardObject : nullptr, &power_,
                            static_cast<LONG>(NewState.DeviceState));
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::QueryPowerChangeState(POWER_STATE NewStateQuery) {
    const LONG state = static_cast<LONG>(NewStateQuery.DeviceState);
    return state >= ADAPTER_POWER_D0 && state <= ADAPTER_POWER_D3 ? STATUS_SUCCESS : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CAdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) {
    UNREFERENCED_PARAMETER(PowerDeviceCaps);
    return STATUS_SUCCESS;
}

namespace {

// Group must have become a PVOID from a CServiceGroup pointer, as in ServiceFanOut. The class has
// several bases, so a base pointer may hold another address.
VOID RequestGroupService(PVOID Group) {
    static_cast<CServiceGroup*>(Group)->RequestService();
}

} // namespace

LONG CAdapterCommon::ServiceFanOut() {
    TCardObject* card = record_ ? record_->CardObject : nullptr;
    return RunCardServicePass(card, serviceGroup_ ? RequestGroupService : nullptr, serviceGroup_);
}

NTSTATUS CreateAdapterCommon(CardRecord* Record) {
    if (!Record)
        return STATUS_INVALID_PARAMETER;
    auto* adapter = new (NonPagedPool, ADAPTER_POOL_TAG) CAdapterCommon(nullptr, Record);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    adapter->NonDelegatingAddRef();
    const NTSTATUS status = adapter->CreateGroup();
    if (!NT_SUCCESS(status)) {
        // Drops the only reference, so the destructor runs with a null serviceGroup_.
        adapter->Release();
        return status;
    }
    // Stored last, so RunCardServices cannot find an adapter without its group.
    InterlockedExchangePointer(&Record->AdapterCommon, adapter);
    return STATUS_SUCCESS;
}

VOID ReleaseAdapterCommon(CardRecord* Record) {
    if (!Record)
        return;
    // The exchange lets one caller at most get the pointer; a repeated call finds null and
    // releases nothing.
    auto* adapter = static_cast<CAdapterCommon*>(InterlockedExchangePointer(&Record->AdapterCommon, nullptr));
    if (adapter)
        adapter->Release();
}

// Uses the adapter without taking a reference, so ReleaseAdapterCommon must not run meanwhile. The
// result 1 says only that an adapter was there, whatever the fan-out returned.
LONG RunCardServices(TCardObject* Card) {
    CardRecord* record = Card ? Card->CardRecord : nullptr;
    auto* adapter = record ? static_cast<CAdapterCommon*>(record->AdapterCommon) : nullptr;
    if (!adapter)
        return 0;
    adapter->ServiceFanOut();
    return 1;
}
