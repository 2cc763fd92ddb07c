// TList, the list of untyped pointers, with the notifications that let a derived
// list own its items.
#include <Classes.hpp>

#include "quick_sort.h"

#include <algorithm>

// Holds untyped pointers in a vector and reports non-null items that enter or leave through
// Notify, which does nothing here and is the place for a derived list to act. Shrinking goes
// through Delete, so clearing reports the items one by one. Reordering by Exchange, Move or Sort
// reports nothing.
TList::~TList() {
    Clear();
}

void TList::CheckIndex(Integer Index) const {
    if (Index < 0 || Index >= Count())
        throw EListError(Format("List index out of bounds (%d)", {Index}));
}

Integer TList::Add(Pointer Item) {
    items_.push_back(Item);
    if (Item)
        Notify(Item, lnAdded);
    return Count() - 1;
}

void TList::Insert(Integer Index, Pointer Item) {
    // Index may equal Count, which appends.
    if (Index < 0 || Index > Count())
        throw EListError(Format("List index out of bounds (%d)", {Index}));
    items_.insert(items_.begin() + Index, Item);
    if (Item)
        Notify(Item, lnAdded);
}

void TList::Delete(Integer Index) {
    CheckIndex(Index);
    Pointer item = items_[Index];
    // The entry is gone before Notify runs, so a handler sees the list without it.
    items_.erase(items_.begin() + Index);
    if (item)
        Notify(item, lnDeleted);
}

Integer TList::Remove(Pointer Item) {
    Integer index = IndexOf(Item);
    if (index >= 0)
        Delete(index);
    return index;
}

Pointer TList::Extract(Pointer Item) {
    Integer index = IndexOf(Item);
    if (index < 0)
        return nullptr;
    items_.erase(items_.begin() + index);
    // Reported as lnExtracted, not lnDeleted, so a list that frees its items on deletion leaves
    // this one to the caller.
    Notify(Item, lnExtracted);
    return Item;
}

void TList::Clear() {
    SetCount(0);
    items_.shrink_to_fit();
}

void TList::Exchange(Integer Index1, Integer Index2) {
    CheckIndex(Index1);
    CheckIndex(Index2);
    std::swap(items_[Index1], items_[Index2]);
}

void TList::Move(Integer CurIndex, Integer NewIndex) {
    if (CurIndex == NewIndex)
        return;
    CheckIndex(CurIndex);
    CheckIndex(NewIndex);
    Pointer item = items_[CurIndex];
    items_.erase(items_.begin() + CurIndex);
    // NewIndex is the position after the removal: in a, b, c, Move(0, 2) first leaves b, c and
    // then gives b, c, a.
    items_.insert(items_.begin() + NewIndex, item);
}

Integer TList::IndexOf(Pointer Item) const {
    auto found = std::find(items_.begin(), items_.end(), Item);
    return found == items_.end() ? -1 : static_cast<Integer>(found - items_.begin());
}

Pointer TList::First() const {
    return Get(0);
}

Pointer TList::Last() const {
    return Get(Count() - 1);
}

void TList::Pack() {
    items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end());
}

void TList::Sort(TListSortCompare Compare) {
    vclrtl::QuickSort(
        0, Count() - 1, [&](int i, int j) { return Compare(items_[i], items_[j]); },
        [&](int i, int j) { std::swap(items_[i], items_[j]); });
}

void TList::SetCount(Integer NewCount) {
    if (NewCount < 0)
        throw EListError(Format("List count out of bounds (%d)", {NewCount}));
    if (NewCount > Count()) {
        // New entries are null and are not reported.
        items_.resize(NewCount, nullptr);
        return;
    }
    // Deleting from the end means no remaining entry has to shift.
    for (Integer i = Count() - 1; i >= NewCount; --i)
        Delete(i);
}

void TList::SetCapacity(Integer NewCapacity) {
    // A value between Count and the present capacity is accepted but changes nothing.
    if (NewCapacity < Count())
        throw EListError(Format("List capacity out of bounds (%d)", {NewCapacity}));
    if (NewCapacity > Capacity())
        items_.reserve(NewCapacity);
}

Pointer TList::Get(Integer Index) const {
    CheckIndex(Index);
    return items_[Index];
}

void TList::Put(Integer Index, Pointer Item) {
    CheckIndex(Index);
    Pointer old = items_[Index];
    // Without this exit an owning list would free the very object it is about to keep.
    if (old == Item)
        return;
    items_[Index] = Item;
    if (old)
        Notify(old, lnDeleted);
    if (Item)
        Notify(Item, lnAdded);
}

void TList::Notify(Pointer, TListNotification) {}
