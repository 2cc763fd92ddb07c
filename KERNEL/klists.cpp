// Intrusive circular lists and the PoolList, a spin-locked list of
// reference-counted items that are handed out as payload pointers.
#include "kservices.h"

// ---- intrusive circular lists -------------------------------------------------------------

PLIST_ENTRY InitListHead(PLIST_ENTRY Head) {
    // An empty list is a head that points at itself, so appending and unlinking need no null
    // checks.
    Head->Flink = Head;
    Head->Blink = Head;
    return Head;
}

PLIST_ENTRY AppendListEntry(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    // On an empty list this is the head itself, so the store through last below also sets
    // Head->Flink.
    PLIST_ENTRY last = Head->Blink;
    Entry->Flink = Head;
    Entry->Blink = last;
    last->Flink = Entry;
    Head->Blink = Entry;
    return Entry;
}

// Returns the following entry so that a loop can remove while it walks; that is the head when the
// last entry goes. The removed entry keeps its old links, so unlinking it a second time would
// corrupt its former neighbours.
PLIST_ENTRY UnlinkListEntry(PLIST_ENTRY Entry) {
    PLIST_ENTRY next = Entry->Flink;
    PLIST_ENTRY previous = Entry->Blink;
    previous->Flink = next;
    next->Blink = previous;
    return next;
}

PLIST_ENTRY FindListEntry(PLIST_ENTRY Head, ULONG WordIndex, ULONG Key) {
    for (PLIST_ENTRY entry = Head->Flink; entry != Head; entry = entry->Flink) {
        // Word 0 is the first ULONG behind the links. Nothing bounds WordIndex here, so each entry
        // on the list must extend at least that far.
        const ULONG* words = reinterpret_cast<const ULONG*>(entry + 1);
        if (words[WordIndex] == Key)
            return entry;
    }
    return nullptr;
}

// Compares addresses only and never reads through Entry, so it can be asked about an entry that is
// on no list.
ULONG ListHasEntry(PLIST_ENTRY Head, PLIST_ENTRY Entry) {
    for (PLIST_ENTRY entry = Head->Flink; entry != Head; entry = entry->Flink) {
        if (entry == Entry)
            return 1;
    }
    return 0;
}

// ---- PoolList -------------------------------------------------------------------------------

namespace {

PoolListItem* ItemOf(PVOID payload) {
    // Works only for payload pointers made by AllocPoolItem, which have a PoolListItem header
    // directly in front of them.
    return static_cast<PoolListItem*>(payload) - 1;
}
PVOID PayloadOf(PoolListLinks* links) {
    // The cast holds because Links is the first member of PoolListItem.
    return reinterpret_cast<PoolListItem*>(links) + 1;
}

// Payload of the entry at links, or null when links is the list itself (the end).
PVOID PayloadOrEnd(PPOOL_LIST list, PoolListLinks* links) {
    return links == &list->Links ? nullptr : PayloadOf(links);
}

// The caller holds the list's lock. In an empty list previous and next are both the list's own
// links, and the same four stores still give a correct ring.
void LinkBetween(PoolListItem* item, PoolListLinks* previous, PoolListLinks* next) {
    item->Links.Previous = previous;
    item->Links.Next = next;
    previous->Next = &item->Links;
    next->Previous = &item->Links;
    item->Linked = 1;
}

// The item's own links stay as they were; only the flag tells it is out.
void Unlink(PoolListItem* item) {
    item->Links.Previous->Next = item->Links.Next;
    item->Links.Next->Previous = item->Links.Previous;
    item->Linked = 0;
}

bool PayloadMatches(PoolListItem* item, ULONG offset, ULONG length, PCVOID bytes) {
    const PUCHAR payload = static_cast<PUCHAR>(PayloadOf(&item->Links));
    return RtlEqualMemory(payload + offset, bytes, length);
}

// The caller holds the lock and has checked the range with RangeFitsItem. The first match in list
// order wins, and a length of 0 matches the first item.
PoolListItem* FindLocked(PPOOL_LIST list, ULONG offset, ULONG length, PCVOID bytes) {
    for (PoolListLinks* links = list->Links.Next; links != &list->Links; links = links->Next) {
        PoolListItem* item = reinterpret_cast<PoolListItem*>(links);
        if (PayloadMatches(item, offset, length, bytes))
            return item;
    }
    return nullptr;
}

bool RangeFitsItem(PPOOL_LIST list, ULONG offset, ULONG length) {
    // Added in 64 bits, because offset 0xFFFFFFFF plus length 2 would wrap to 1 in 32 bits and
    // pass the test.
    return static_cast<ULONGLONG>(offset) + length <= list->ItemSize;
}

// Holds a PoolList's spin lock for the rest of a scope.
class ListLock {
public:
    // The spin lock is not recursive, so code inside the scope must use the NoLock and Locked
    // helpers. The thread stays at DISPATCH_LEVEL until the destructor runs.
    explicit ListLock(PPOOL_LIST list) : list_(list) { KeAcquireSpinLock(&list_->Lock, &oldIrql_); }
    ~ListLock() { KeReleaseSpinLock(&list_->Lock, oldIrql_); }
    ListLock(const ListLock&) = delete;
    ListLock& operator=(const ListLock&) = delete;

private:
    PPOOL_LIST list_;
    KIRQL oldIrql_;
};

// The payload with one more reference for the caller; the list's lock keeps
// it from going away meanwhile.
PVOID Referenced(PVOID payload) {
    if (payload)
        InterlockedIncrement(&ItemOf(payload)->ReferenceCount);
    return payload;
}

PVOID NextLocked(PPOOL_LIST list, PVOID payload) {
    PoolListItem* item = ItemOf(payload);
    // An item taken off the list still has its old links, which may lead to freed neighbours; the
    // walk ends here instead of following them.
    if (!item->Linked)
        return nullptr;
    return PayloadOrEnd(list, item->Links.Next);
}

} // namespace

PPOOL_LIST CreatePoolList(ULONG ItemSize) {
    auto* list = static_cast<PPOOL_LIST>(AllocZeroed(sizeof(PoolList)));
    if (!list)
        return nullptr;
    list->Links.Next = &list->Links;
    list->Links.Previous = &list->Links;
    list->ItemSize = ItemSize;
    KeInitializeSpinLock(&list->Lock);
    return list;
}

// Frees the list only when no item is linked; otherwise it returns 0 and *List stays valid. Items
// that are allocated but not linked are not noticed. The lock lies inside the block and is
// released before the free, so nobody else may still be using the list.
ULONG DestroyPoolList(PPOOL_LIST* List) {
    PPOOL_LIST list = List ? *List : nullptr;
    if (!list)
        return 0;
    KIRQL oldIrql;
    KeAcquireSpinLock(&list->Lock, &oldIrql);
    const bool empty = list->Links.Next == &list->Links;
    KeReleaseSpinLock(&list->Lock, oldIrql);
    if (!empty)
        return 0;
    FreeAndClear(List);
    return 1;
}

PVOID AllocPoolItem(PPOOL_LIST List) {
    if (!List)
        return nullptr;
    // AllocZeroed takes nonpaged memory, which the items need because they are read and linked at
    // DISPATCH_LEVEL under the spin lock.
    auto* item = static_cast<PoolListItem*>(AllocZeroed(sizeof(PoolListItem) + SIZE_T{List->ItemSize}));
    if (!item)
        return nullptr;
    item->Links.Next = &item->Links;
    item->Links.Previous = &item->Links;
    // This one reference belongs to the caller. Linking the item adds none, so dropping the last
    // reference also takes a linked item off its list.
    item->ReferenceCount = 1;
    item->Linked = 0;
    return PayloadOf(&item->Links);
}

BOOLEAN ReleasePoolItem(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return FALSE;
    PoolListItem* item = ItemOf(Item);
    KIRQL oldIrql;
    KeAcquireSpinLock(&List->Lock, &oldIrql);
    // The count drops under the list's lock, so FirstPoolItemRef and NextPoolItemRef cannot find
    // the item and add a reference between this decrement and the unlinking.
    const bool last = InterlockedDecrement(&item->ReferenceCount) <= 0;
    if (last && item->Linked)
        Unlink(item);
    KeReleaseSpinLock(&List->Lock, oldIrql);
    if (!last)
        return FALSE;
    // Unlinked and without references: nobody can reach the item any more.
    FreeAndClear(&item);
    return TRUE;
}

// Only lowers the count and returns the new value; even at 0 the item stays linked and allocated.
// A later ReleasePoolItem then reaches -1, which its test for 0 or less still treats as the last
// release.
LONG DerefPoolItem(PVOID Item) {
    if (!Item)
        return 0;
    return InterlockedDecrement(&ItemOf(Item)->ReferenceCount);
}

ULONG AppendPoolItem(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return 0;
    ListLock lock(List);
    PoolListItem* item = ItemOf(Item);
    // An item that is already linked keeps its place, and the call still reports 1.
    if (!item->Linked)
        LinkBetween(item, List->Links.Previous, &List->Links);
    return 1;
}

ULONG PrependPoolItem(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return 0;
    ListLock lock(List);
    PoolListItem* item = ItemOf(Item);
    if (!item->Linked)
        LinkBetween(item, &List->Links, List->Links.Next);
    return 1;
}

ULONG RemovePoolItem(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return 0;
    ListLock lock(List);
    PoolListItem* item = ItemOf(Item);
    // The reference count is untouched, so the item lives on for its holders and can be appended
    // again.
    if (item->Linked)
        Unlink(item);
    return 1;
}

PVOID FirstPoolItemNoLock(PPOOL_LIST List) {
    if (!List)
        return nullptr;
    return PayloadOrEnd(List, List->Links.Next);
}

// The result carries no reference: once the lock is dropped, another thread's release may free the
// item. FirstPoolItemRef closes that gap.
PVOID FirstPoolItem(PPOOL_LIST List) {
    if (!List)
        return nullptr;
    ListLock lock(List);
    return FirstPoolItemNoLock(List);
}

PVOID FirstPoolItemRef(PPOOL_LIST List) {
    if (!List)
        return nullptr;
    ListLock lock(List);
    // The reference is added before the lock is dropped; the caller gives it back with
    // ReleasePoolItem.
    return Referenced(FirstPoolItemNoLock(List));
}

PVOID NextPoolItemNoLock(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return nullptr;
    return NextLocked(List, Item);
}

PVOID NextPoolItem(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return nullptr;
    ListLock lock(List);
    return NextLocked(List, Item);
}

// The reference on Item itself is not dropped. The caller must keep it until this call returns,
// since the links are read from Item.
PVOID NextPoolItemRef(PPOOL_LIST List, PVOID Item) {
    if (!List || !Item)
        return nullptr;
    ListLock lock(List);
    return Referenced(NextLocked(List, Item));
}

PVOID FindPoolItem(PPOOL_LIST List, ULONG Offset, ULONG Length, PCVOID Bytes) {
    if (!List || !Bytes || !RangeFitsItem(List, Offset, Length))
        return nullptr;
    ListLock lock(List);
    PoolListItem* found = FindLocked(List, Offset, Length, Bytes);
    return found ? PayloadOf(&found->Links) : nullptr;
}

PVOID TakePoolItem(PPOOL_LIST List, ULONG Offset, ULONG Length, PCVOID Bytes) {
    if (!List || !Bytes || !RangeFitsItem(List, Offset, Length))
        return nullptr;
    ListLock lock(List);
    PoolListItem* found = FindLocked(List, Offset, Length, Bytes);
    // Search and unlinking happen under one hold of the lock, so two callers cannot take the same
    // item. Its reference count passes on unchanged.
    if (found)
        Unlink(found);
    return found ? PayloadOf(&found->Links) : nullptr;
}
