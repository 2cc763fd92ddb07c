// The clock's queue of events: each at a key (due time, sequence), taken out
// in the order of their keys, so events due at the same time go in the order
// they were queued. A binary heap of keys over a table of slots: queueing,
// taking the first and cancelling cost no heap allocation once the table has
// room, and a key leads to its slot directly, because the sequence carries
// the slot's number in its low bits (above them a count that only grows, so
// sequences order as the queueing did, and a key of an event that has gone
// never finds the slot's next event).
#pragma once

#include <ntdef.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace ke {

// Position of an event in the clock's queue: (due time, sequence).
using EventKey = std::pair<ULONGLONG, ULONGLONG>;

template <typename Payload> class EventQueue {
public:
    // The sequence's low bits: the slot; above them, the count of events queued.
    static constexpr unsigned kSlotBits = 24;
    static constexpr ULONGLONG kSlotMask = (ULONGLONG{1} << kSlotBits) - 1;
    // More events than this at once: Insert refuses (returns no key).
    static constexpr size_t kMaxEvents = size_t{1} << kSlotBits;

    bool Empty() const { return heap_.empty(); }
    size_t Size() const { return heap_.size(); }
    // The first event's key (not empty).
    const EventKey& Top() const { return heap_.front(); }

    // A slot and a sequence kept for one event queued later (InsertReserved)
    // or given back (Release); lookups see the slot as free meanwhile. The
    // sequence orders the event as if it had been queued now. Sequence 0:
    // the queue is full.
    struct Reservation {
        uint32_t slot = 0;
        ULONGLONG sequence = 0;
    };
    Reservation Reserve() {
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            if (slots_.size() >= kMaxEvents)
                return {};
            slot = static_cast<uint32_t>(slots_.size());
            slots_.emplace_back();
        }
        return {slot, ++queued_ << kSlotBits | slot};
    }
    // Queues `payload` at `due` under the reservation's sequence; its key.
    EventKey InsertReserved(const Reservation& reservation, ULONGLONG due, Payload&& payload) {
        const EventKey key{due, reservation.sequence};
        Slot& entry = slots_[reservation.slot];
        entry.sequence = key.second;
        entry.payload = std::move(payload);
        heap_.emplace_back();
        SiftUp(heap_.size() - 1, key);
        return key;
    }
    // Queues `payload` at `due`; its key, or {0, 0} when the queue is full.
    // The queued payload goes to *queued (nullptr when full).
    EventKey Insert(ULONGLONG due, Payload&& payload, Payload** queued = nullptr) {
        const Reservation reservation = Reserve();
        if (reservation.sequence == 0) {
            if (queued)
                *queued = nullptr;
            return {0, 0};
        }
        const EventKey key = InsertReserved(reservation, due, std::move(payload));
        if (queued)
            *queued = &slots_[reservation.slot].payload;
        return key;
    }
    void Release(const Reservation& reservation) { free_.push_back(reservation.slot); }

    // The event queued at `key`, or nullptr when none is there (any more).
    Payload* Find(const EventKey& key) {
        Slot* entry = SlotOf(key.second);
        return entry && heap_[entry->heapIndex].first == key.first ? &entry->payload : nullptr;
    }
    // The event of a sequence, and its key in *key; nullptr when it has gone.
    Payload* FindSequence(ULONGLONG sequence, EventKey* key) {
        Slot* entry = SlotOf(sequence);
        if (!entry)
            return nullptr;
        *key = heap_[entry->heapIndex];
        return &entry->payload;
    }

    // Takes the event at `key` out (it must be there: Find first).
    Payload Take(const EventKey& key) { return TakeAt(slots_[key.second & kSlotMask].heapIndex); }
    Payload TakeTop() { return TakeAt(0); }

    // Moves every event to the due time `dueFor(key, payload)` returns, keeping
    // its sequence, and tells `moved(newKey, payload)` its new key.
    template <typename DueFor, typename Moved> void Rekey(DueFor&& dueFor, Moved&& moved) {
        for (EventKey& key : heap_) {
            Payload& payload = slots_[key.second & kSlotMask].payload;
            key.first = dueFor(key, payload);
            moved(key, payload);
        }
        std::make_heap(heap_.begin(), heap_.end(), std::greater<EventKey>{});
        for (size_t i = 0; i < heap_.size(); ++i)
            slots_[heap_[i].second & kSlotMask].heapIndex = static_cast<uint32_t>(i);
    }

    // Empties the queue and starts its count again (a new session's events
    // get the sequences the last one's did).
    void Clear() {
        heap_.clear();
        slots_.clear();
        free_.clear();
        queued_ = 0;
    }

private:
    struct Slot {
        ULONGLONG sequence = 0; // 0: free
        uint32_t heapIndex = 0;
        Payload payload{};
    };

    Slot* SlotOf(ULONGLONG sequence) {
        const ULONGLONG slot = sequence & kSlotMask;
        if (sequence == 0 || slot >= slots_.size() || slots_[slot].sequence != sequence)
            return nullptr;
        return &slots_[slot];
    }

    void Place(size_t index, const EventKey& key) {
        heap_[index] = key;
        slots_[key.second & kSlotMask].heapIndex = static_cast<uint32_t>(index);
    }

    // Places `key` at `index` or, moving the entries in its way, above it; the
    // key comes as an argument, not from the entry just written (a load of
    // what was stored in two halves an instant ago waits for the stores).
    void SiftUp(size_t index, const EventKey key) {
        while (index > 0) {
            const size_t parent = (index - 1) / 2;
            if (!(key < heap_[parent]))
                break;
            Place(index, heap_[parent]);
            index = parent;
        }
        Place(index, key);
    }

    void SiftDown(size_t index, const EventKey key) {
        const size_t count = heap_.size();
        for (;;) {
            size_t child = 2 * index + 1;
            if (child >= count)
                break;
            if (child + 1 < count && heap_[child + 1] < heap_[child])
                ++child;
            if (!(heap_[child] < key))
                break;
            Place(index, heap_[child]);
            index = child;
        }
        Place(index, key);
    }

    Payload TakeAt(size_t index) {
        const uint32_t slot = static_cast<uint32_t>(heap_[index].second & kSlotMask);
        Slot& entry = slots_[slot];
        Payload payload = std::move(entry.payload);
        entry.payload = Payload{}; // what the event held goes now, not when its slot is reused
        entry.sequence = 0;
        free_.push_back(slot);
        const EventKey last = heap_.back();
        heap_.pop_back();
        if (index < heap_.size()) {
            if (index > 0 && last < heap_[(index - 1) / 2])
                SiftUp(index, last);
            else
                SiftDown(index, last);
        }
        return payload;
    }

    std::vector<EventKey> heap_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
    ULONGLONG queued_ = 0;
};

} // namespace ke
