// Resource lists: a COM object over its own copies of a device's translated
// and untranslated resources (the first full descriptor of each), and
// sublists that take entries from a parent list.
#include "portcls_internal.h"

#include <new>

namespace portcls {
namespace {

constexpr SIZE_T kPartialSize = sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
// The bytes before the first entry. CM_RESOURCE_LIST itself already contains one entry, so adding
// entries to its sizeof would count one too many.
constexpr SIZE_T kHeaderSize = FIELD_OFFSET(CM_RESOURCE_LIST, List[0].PartialResourceList.PartialDescriptors);

// The bytes of a list of one full descriptor with room for that many entries.
SIZE_T ListBytes(ULONG entries) {
    const SIZE_T bytes = kHeaderSize + entries * kPartialSize;
    // With zero entries the sum is only the header, which is less than the declared structure; the
    // minimum keeps the whole structure inside the allocation.
    return bytes < sizeof(CM_RESOURCE_LIST) ? sizeof(CM_RESOURCE_LIST) : bytes;
}

PCM_PARTIAL_RESOURCE_LIST PartialsOf(PCM_RESOURCE_LIST list) {
    // A list with Count 0 has no full descriptor to look into, so it is treated like a missing
    // list.
    return list && list->Count > 0 ? &list->List[0].PartialResourceList : nullptr;
}

ULONG CountOf(PCM_RESOURCE_LIST list) {
    PCM_PARTIAL_RESOURCE_LIST partials = PartialsOf(list);
    return partials ? partials->Count : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR FindOfType(PCM_RESOURCE_LIST list, CM_RESOURCE_TYPE type, ULONG index) {
    PCM_PARTIAL_RESOURCE_LIST partials = PartialsOf(list);
    if (!partials)
        return nullptr;
    for (ULONG i = 0; i < partials->Count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR entry = &partials->PartialDescriptors[i];
        // The index counts entries of this type, not positions, and goes down only on a match. For
        // memory, interrupt, memory, asking for memory with index 1 passes the first entry (index
        // becomes 0), skips the interrupt and returns the third.
        if (entry->Type == type && index-- == 0)
            return entry;
    }
    return nullptr;
}

// A list of one full descriptor (the source's first, or an empty one on the
// source's bus) with room for capacity entries; the source's entries are
// copied when copyEntries is set.
PCM_RESOURCE_LIST NewList(POOL_TYPE pool, PCM_RESOURCE_LIST source, ULONG capacity, bool copyEntries) {
    auto* list = static_cast<PCM_RESOURCE_LIST>(ExAllocatePoolWithTag(pool, ListBytes(capacity), kPoolTag));
    if (!list)
        return nullptr;
    // Zeroing leaves the entry count at 0, which is the right state for a list whose entries are
    // not copied.
    RtlZeroMemory(list, ListBytes(capacity));
    // Set even when the source is null or empty, so PartialsOf finds a descriptor in every list
    // made here and AddEntry can use List[0] directly.
    list->Count = 1;
    if (source && source->Count > 0) {
        list->List[0].InterfaceType = source->List[0].InterfaceType;
        list->List[0].BusNumber = source->List[0].BusNumber;
        list->List[0].PartialResourceList.Version = source->List[0].PartialResourceList.Version;
        list->List[0].PartialResourceList.Revision = source->List[0].PartialResourceList.Revision;
    }
    if (copyEntries) {
        // The caller must give a capacity of at least this count, or the copy would run past the
        // allocation. Init passes the count itself.
        const ULONG count = CountOf(source);
        if (count)
            RtlCopyMemory(list->List[0].PartialResourceList.PartialDescriptors,
                          source->List[0].PartialResourceList.PartialDescriptors, count * kPartialSize);
        list->List[0].PartialResourceList.Count = count;
    }
    return list;
}

class CResourceList : public IResourceList, public CUnknown {
public:
    // The object owns both lists. Their entries stay in step: the same position in each describes
    // the same resource. The lists are never reallocated, so entry pointers handed out last as
    // long as the object.
    DECLARE_STD_UNKNOWN();
    explicit CResourceList(PUNKNOWN outer) : CUnknown(outer) {}
    ~CResourceList() override;

    NTSTATUS Init(POOL_TYPE pool, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated);
    NTSTATUS InitSublist(POOL_TYPE pool, PRESOURCELIST parent, ULONG maximumEntries);

    STDMETHODIMP_(ULONG) NumberOfEntries() override { return CountOf(translated_); }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE type) override;
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return FindOfType(translated_, type, index);
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR)
    FindUntranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override {
        return FindOfType(untranslated_, type, index);
    }
    STDMETHODIMP_(NTSTATUS)
    AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
             PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) override;
    STDMETHODIMP_(NTSTATUS)
    AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index) override;
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return translated_; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return untranslated_; }

private:
    PCM_RESOURCE_LIST translated_ = nullptr;
    PCM_RESOURCE_LIST untranslated_ = nullptr; // absent when the source had none
    // The number of entries the lists were allocated for, fixed by Init or InitSublist.
    ULONG capacity_ = 0;
};

// Each list is tested by itself, since a failed Init or InitSublist can leave just one of them
// allocated.
CResourceList::~CResourceList() {
    if (translated_)
        ExFreePoolWithTag(translated_, kPoolTag);
    if (untranslated_)
        ExFreePoolWithTag(untranslated_, kPoolTag);
}

STDMETHODIMP_(NTSTATUS) CResourceList::NonDelegatingQueryInterface(REFIID interfaceId, PVOID* object) {
    if (!object)
        return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    if (!IsEqualGUIDAligned(interfaceId, IID_IUnknown) && !IsEqualGUIDAligned(interfaceId, IID_IResourceList))
        return STATUS_INVALID_PARAMETER;
    *object = static_cast<PRESOURCELIST>(this);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CResourceList::Init(POOL_TYPE pool, PCM_RESOURCE_LIST translated, PCM_RESOURCE_LIST untranslated) {
    // The two lists describe the same entries, one for one.
    if (untranslated && CountOf(untranslated) != CountOf(translated))
        return STATUS_INVALID_PARAMETER;
    // Capacity equals the count, so a list made this way is full from the start and AddEntry
    // refuses to extend it. A null source gives an empty list of capacity 0.
    capacity_ = CountOf(translated);
    translated_ = NewList(pool, translated, capacity_, true);
    if (untranslated)
        untranslated_ = NewList(pool, untranslated, capacity_, true);
    // A list that was allocated stays in its member; the destructor frees it when HandOut drops
    // the object.
    if (!translated_ || (untranslated && !untranslated_))
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

NTSTATUS CResourceList::InitSublist(POOL_TYPE pool, PRESOURCELIST parent, ULONG maximumEntries) {
    if (!parent || maximumEntries == 0)
        return STATUS_INVALID_PARAMETER;
    capacity_ = maximumEntries;
    // Only the bus and version fields come from the parent; the sublist starts empty and is filled
    // by AddEntry. No pointer to the parent is kept.
    translated_ = NewList(pool, parent->TranslatedList(), capacity_, false);
    // The sublist has an untranslated list exactly when the parent has one, which is what AddEntry
    // later requires of its arguments.
    if (parent->UntranslatedList())
        untranslated_ = NewList(pool, parent->UntranslatedList(), capacity_, false);
    if (!translated_ || (parent->UntranslatedList() && !untranslated_))
        return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CResourceList::NumberOfEntriesOfType(CM_RESOURCE_TYPE type) {
    ULONG count = 0;
    // Asks for index 0, 1, 2 and so on until none is found. With two interrupts, indexes 0 and 1
    // succeed, 2 fails, and 2 is the count.
    while (FindOfType(translated_, type, count))
        ++count;
    return count;
}

STDMETHODIMP_(NTSTATUS)
CResourceList::AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
                        PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) {
    // An untranslated entry is required only if this object keeps an untranslated list; otherwise
    // it is ignored. All checks come before the first write, so both lists grow or neither does.
    if (!translated || (untranslated_ && !untranslated))
        return STATUS_INVALID_PARAMETER;
    CM_PARTIAL_RESOURCE_LIST& entries = translated_->List[0].PartialResourceList;
    // The count may equal the capacity but not pass it: with capacity 2, the entries go to
    // positions 0 and 1 and a third is refused.
    if (entries.Count >= capacity_)
        return STATUS_INSUFFICIENT_RESOURCES;
    entries.PartialDescriptors[entries.Count] = *translated;
    if (untranslated_) {
        CM_PARTIAL_RESOURCE_LIST& raw = untranslated_->List[0].PartialResourceList;
        // One capacity check serves both lists because their counts are equal.
        raw.PartialDescriptors[raw.Count++] = *untranslated;
    }
    ++entries.Count;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CResourceList::AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index) {
    if (!parent)
        return STATUS_INVALID_PARAMETER;
    // Type and index are resolved in the parent's numbering, and a miss there is an error.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = parent->FindTranslatedEntry(type, index);
    if (!translated)
        return STATUS_INVALID_PARAMETER;
    // The untranslated entry may be null if the parent has no such list. AddEntry accepts that
    // when this object has none either, and otherwise refuses it.
    return AddEntry(translated, parent->FindUntranslatedEntry(type, index));
}

// Hands the new object out with one reference, or frees it.
NTSTATUS HandOut(CResourceList* list, NTSTATUS initStatus, PRESOURCELIST* out) {
    // The reference is taken before the status is looked at, so on failure the release brings the
    // count from one to zero and deletes the object along with any list it allocated.
    list->NonDelegatingAddRef();
    if (!NT_SUCCESS(initStatus)) {
        list->NonDelegatingRelease();
        return initStatus;
    }
    *out = list;
    return STATUS_SUCCESS;
}

} // namespace
} // namespace portcls

using namespace portcls;

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources) {
    // A resource list is never part of another object.
    if (!OutResourceList || OuterUnknown)
        return STATUS_INVALID_PARAMETER;
    *OutResourceList = nullptr;
    auto* list = new (PoolType, kPoolTag) CResourceList(nullptr);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Init runs before HandOut is entered; on failure the caller's pointer stays null.
    return HandOut(list, list->Init(PoolType, TranslatedResources, UntranslatedResources), OutResourceList);
}

NTSTATUS PcNewResourceSublist(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                              PRESOURCELIST ParentList, ULONG MaximumEntries) {
    // A resource list is never part of another object.
    if (!OutResourceList || OuterUnknown)
        return STATUS_INVALID_PARAMETER;
    *OutResourceList = nullptr;
    auto* list = new (PoolType, kPoolTag) CResourceList(nullptr);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Entries are copied by value into the sublist, so it does not depend on the parent staying
    // alive.
    return HandOut(list, list->InitSublist(PoolType, ParentList, MaximumEntries), OutResourceList);
}
