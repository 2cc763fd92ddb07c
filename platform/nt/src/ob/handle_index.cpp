// The lock-free lookup side of a handle table: slots in pages made on first
// use, each holding the object and the handle's access and attributes.
#include "object_manager.h"

#include <spin_then_yield.h>

#include <new>

namespace ob {
namespace {

// A busy slot is held for a reference count increment only.
constexpr unsigned kSlotPauses = 64;

} // namespace

HandleIndex::~HandleIndex() {
    Directory* directory = directory_.load(std::memory_order_relaxed);
    if (!directory)
        return;
    for (auto& page : directory->Pages)
        delete page.load(std::memory_order_relaxed);
    delete directory;
}

// The directory's first entry stays empty: that page is first_.
HandleIndex::Slot* HandleIndex::Find(ULONG value) const {
    const size_t index = value / 4;
    if (index < kSlotsPerPage)
        return &first_.Slots[index];
    Directory* directory = directory_.load(std::memory_order_acquire);
    if (!directory || index / kSlotsPerPage >= kPages)
        return nullptr;
    Page* page = directory->Pages[index / kSlotsPerPage].load(std::memory_order_acquire);
    return page ? &page->Slots[index % kSlotsPerPage] : nullptr;
}

bool HandleIndex::Publish(ULONG value, const HandleEntry& entry) {
    const size_t index = value / 4;
    if (index / kSlotsPerPage >= kPages)
        return false;
    Page* page = &first_;
    if (index >= kSlotsPerPage) {
        Directory* directory = directory_.load(std::memory_order_relaxed);
        if (!directory) {
            directory = new (std::nothrow) Directory();
            if (!directory)
                return false;
            directory_.store(directory, std::memory_order_release);
        }
        std::atomic<Page*>& pageEntry = directory->Pages[index / kSlotsPerPage];
        page = pageEntry.load(std::memory_order_relaxed);
        if (!page) {
            page = new (std::nothrow) Page;
            if (!page)
                return false;
            pageEntry.store(page, std::memory_order_release);
        }
    }
    Slot& slot = page->Slots[index % kSlotsPerPage];
    slot.GrantedAccess.store(entry.GrantedAccess, std::memory_order_relaxed);
    slot.Attributes.store(entry.Attributes, std::memory_order_relaxed);
    // The word goes in last: a lookup that sees it sees the rest.
    slot.Word.store(reinterpret_cast<uintptr_t>(entry.Object), std::memory_order_release);
    return true;
}

void HandleIndex::Withdraw(ULONG value) {
    Slot* slot = Find(value);
    if (!slot)
        return;
    uintptr_t word = slot->Word.load(std::memory_order_relaxed);
    for (hcx::SpinThenYield wait(kSlotPauses);;) {
        if (word & kBusy) {
            wait.Wait();
            word = slot->Word.load(std::memory_order_relaxed);
            continue;
        }
        if (slot->Word.compare_exchange_weak(word, 0, std::memory_order_acq_rel, std::memory_order_relaxed))
            return;
    }
}

ObjectHeader* HandleIndex::Reference(ULONG value, HandleEntry* entry) const {
    Slot* slot = Find(value);
    if (!slot)
        return nullptr;
    uintptr_t word = slot->Word.load(std::memory_order_acquire);
    for (hcx::SpinThenYield wait(kSlotPauses);;) {
        if (word == 0)
            return nullptr;
        if (word & kBusy) {
            wait.Wait();
            word = slot->Word.load(std::memory_order_acquire);
            continue;
        }
        if (slot->Word.compare_exchange_weak(word, word | kBusy, std::memory_order_acquire,
                                             std::memory_order_acquire))
            break;
    }
    // The entry's own reference keeps the object alive while the slot is busy.
    auto* header = reinterpret_cast<ObjectHeader*>(word);
    ReferenceLocked(header);
    if (entry) {
        entry->Object = header;
        entry->GrantedAccess = slot->GrantedAccess.load(std::memory_order_relaxed);
        entry->Attributes = slot->Attributes.load(std::memory_order_relaxed);
    }
    slot->Word.store(word, std::memory_order_release);
    return header;
}

} // namespace ob
