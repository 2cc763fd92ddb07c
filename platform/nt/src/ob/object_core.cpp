// Object types, object creation and insertion, reference counts and deletion.
#include "object_manager.h"

#include <spin_then_yield.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <bit>
#include <new>
#include <vector>

namespace ob {
namespace {

// Stop code for a pointer handed to the object manager that is no object.
constexpr ULONG kInvalidObjectBugCheck = 0x00000018UL; // REFERENCE_BY_POINTER

// Each type is allocated on its own, so a POBJECT_TYPE stays valid when the vector reallocates.
// Types are added but not removed, which lets callers keep the pointers without a reference.
struct TypeRegistry {
    std::vector<std::unique_ptr<_OBJECT_TYPE>> Types;
};

// Built on first use, because types are already registered while globals are being initialized.
// Its users hold Lock().
TypeRegistry& Registry() {
    static TypeRegistry registry;
    return registry;
}

// One shard's table of live objects by body: open addressing with linear
// probing over a power-of-two array, at most half full. Its writers hold the
// shard's mutex. A lookup takes no lock: it probes between two reads of the
// table's change count and probes again when a change ran meanwhile (a change
// makes the count odd while it runs). An array that the table outgrows stays
// allocated (a lookup may still be reading it); arrays only grow, so what is
// kept is smaller than the array in use.
class LiveTable {
public:
    // Returns null for an unknown body and before the first insertion. The table does not keep the
    // header alive: the caller needs a reference to the object or must hold Lock().
    ObjectHeader* Find(PCVOID body) const {
        for (hcx::SpinThenYield wait(128);;) {
            const ULONG64 before = changes_.load(std::memory_order_acquire);
            if (before & 1) {
                wait.Wait(); // a change runs
                continue;
            }
            // The acquire pairs with the release store that publishes an array, so its slots are
            // seen fully constructed.
            const Array* array = array_.load(std::memory_order_acquire);
            ObjectHeader* found = array ? Probe(*array, body) : nullptr;
            // Keeps the probe's relaxed loads ahead of the second read of the count. Without the
            // fence the count could be read first, and a half-made change would pass as a clean
            // result.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (changes_.load(std::memory_order_relaxed) == before)
                return found;
        }
    }

    // The writers' side, shard mutex held.
    void Insert(PCVOID body, ObjectHeader* header) {
        // Keeps the array at most half full: with 64 slots, 32 entries fit, and the 33rd gives 66
        // > 64 and doubles the array first. The free slots are also what ends the loops in Place
        // and Erase.
        if (2 * (count_ + 1) > Current().Capacity)
            Grow();
        // Grow has already closed its own change by now. Changes must not nest, since a second
        // increment would make the count even while slots are still being written.
        BeginChange();
        Place(Current(), body, header);
        ++count_;
        EndChange();
    }

    // A body that isn't in the table is ignored, and the change count stays untouched in that
    // case. Removal leaves no marker behind; later entries are shifted back instead, so probes
    // stay short.
    void Erase(PCVOID body) {
        Array& array = Current();
        const size_t mask = array.Capacity - 1;
        size_t hole = Home(array, body);
        for (;; hole = (hole + 1) & mask) {
            const PCVOID key = array.Slots[hole].Key.load(std::memory_order_relaxed);
            if (!key)
                return;
            if (key == body)
                break;
        }
        BeginChange();
        // Backward shift: entries after the hole whose probe would pass it move up.
        for (size_t next = (hole + 1) & mask;; next = (next + 1) & mask) {
            Slot& slot = array.Slots[next];
            const PCVOID key = slot.Key.load(std::memory_order_relaxed);
            if (!key)
                break;
            const size_t home = Home(array, key);
            // Tells whether the entry's probe runs through the hole, allowing for wrap-around.
            // With hole 5 and next 7, home 5 moves but home 6 stays, as its probe starts after the
            // hole. With hole 62 and next 1 in 64 slots, home 60 moves, while 63 and 0 stay.
            const bool passesHole = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
            if (!passesHole)
                continue;
            array.Slots[hole].Key.store(key, std::memory_order_relaxed);
            array.Slots[hole].Value.store(slot.Value.load(std::memory_order_relaxed), std::memory_order_relaxed);
            // The slot just copied from is the new hole, and the scan goes on from there until it
            // meets an empty slot.
            hole = next;
        }
        // Only the final hole is emptied. A null key ends a probe, so clearing an earlier one
        // would cut off the entries behind it.
        array.Slots[hole].Key.store(nullptr, std::memory_order_relaxed);
        array.Slots[hole].Value.store(nullptr, std::memory_order_relaxed);
        --count_;
        EndChange();
    }

    // Every entry, for a writer that erases some of them afterwards.
    template <typename Visit> void ForEach(Visit visit) const {
        // The visitor must not insert or erase: a backward shift could move an entry to an index
        // already passed, and it would be missed.
        const Array* array = array_.load(std::memory_order_relaxed);
        for (size_t i = 0; array && i < array->Capacity; ++i)
            if (const PCVOID key = array->Slots[i].Key.load(std::memory_order_relaxed))
                visit(key, array->Slots[i].Value.load(std::memory_order_relaxed));
    }

private:
    struct Slot {
        std::atomic<PCVOID> Key{nullptr};
        std::atomic<ObjectHeader*> Value{nullptr};
    };
    struct Array {
        // The capacity must be a power of two, because probes wrap with capacity - 1 as a mask and
        // Bits is its logarithm, 6 for 64 slots.
        explicit Array(size_t capacity) : Capacity(capacity), Bits(std::countr_zero(capacity)),
                                          Slots(new Slot[capacity]) {}
        size_t Capacity;
        int Bits;
        std::unique_ptr<Slot[]> Slots;
    };
    static constexpr size_t kFirstCapacity = 64;

    // The top Bits bits of the product pick the slot. With 64 slots, address 0x1000 lands in slot
    // 13 and its neighbour 0x1010 in slot 53, so adjacent bodies don't form runs.
    static size_t Home(const Array& array, PCVOID body) {
        // Fibonacci hashing of the address above its 16-byte alignment.
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(body) >> 4) * 0x9E3779B97F4A7C15ull >>
                                   (64 - array.Bits));
    }
    static ObjectHeader* Probe(const Array& array, PCVOID body) {
        const size_t mask = array.Capacity - 1;
        size_t index = Home(array, body);
        // Bounded, since a lookup that overlaps a change may see a torn table.
        for (size_t step = 0; step < array.Capacity; ++step, index = (index + 1) & mask) {
            const PCVOID key = array.Slots[index].Key.load(std::memory_order_relaxed);
            // Key and value are separate loads and may belong to different moments during a
            // change. Find discards such a pair when it sees that the count has moved.
            if (key == body)
                return array.Slots[index].Value.load(std::memory_order_relaxed);
            if (!key)
                return nullptr;
        }
        return nullptr;
    }
    // Doesn't look for an existing entry, so the body must not be in the array yet, and a free
    // slot must exist or the loop would not end.
    static void Place(Array& array, PCVOID body, ObjectHeader* header) {
        const size_t mask = array.Capacity - 1;
        size_t index = Home(array, body);
        while (array.Slots[index].Key.load(std::memory_order_relaxed))
            index = (index + 1) & mask;
        array.Slots[index].Value.store(header, std::memory_order_relaxed);
        array.Slots[index].Key.store(body, std::memory_order_relaxed);
    }
    // For writers only: it creates the first array on demand, which a lookup must not do without
    // the mutex.
    Array& Current() {
        if (!array_.load(std::memory_order_relaxed)) {
            arrays_.push_back(std::make_unique<Array>(kFirstCapacity));
            array_.store(arrays_.back().get(), std::memory_order_release);
        }
        return *array_.load(std::memory_order_relaxed);
    }
    // The bigger array is filled while no lookup can see it, so only the pointer swap counts as a
    // change and lookups hardly wait. The old array is left intact for lookups still probing it.
    void Grow() {
        Array& old = Current();
        auto bigger = std::make_unique<Array>(2 * old.Capacity);
        for (size_t i = 0; i < old.Capacity; ++i)
            if (const PCVOID key = old.Slots[i].Key.load(std::memory_order_relaxed))
                Place(*bigger, key, old.Slots[i].Value.load(std::memory_order_relaxed));
        arrays_.push_back(std::move(bigger));
        BeginChange();
        array_.store(arrays_.back().get(), std::memory_order_release);
        EndChange();
    }
    // The fence orders the odd count before the slot writes that follow: a lookup that has seen
    // one of those writes also sees the count moved. Load and store suffice in place of an atomic
    // increment, as the shard mutex admits one writer at a time.
    void BeginChange() {
        changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    // Makes the count even again, for example 4, 5, 6 over one change. The release means that a
    // lookup which reads 6 also sees the slots written before it.
    void EndChange() { changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

    std::atomic<ULONG64> changes_{0};
    std::atomic<Array*> array_{nullptr};
    size_t count_ = 0;
    std::vector<std::unique_ptr<Array>> arrays_; // every array made, the one in use last
};

// The headers of the live objects by body, in shards: finding the header of
// an object the caller holds a reference to (every dereference, every type
// query) takes no lock. Changes take the shard's mutex with the object
// manager's lock held as well.
struct LiveShard {
    std::mutex Lock;
    LiveTable Objects;
};
constexpr size_t kLiveShards = 64;

LiveShard* LiveShards() {
    // Allocated once and not freed, so the shards still exist when objects are released during
    // static destruction.
    static LiveShard* shards = new LiveShard[kLiveShards];
    return shards;
}

// Address 0x1230 shifted by 4 is 291, and 291 % 64 picks shard 35. A body doesn't move, so it
// stays in one shard for life.
LiveShard& ShardOf(PCVOID body) {
    // Bodies are 16-byte aligned at least; the bits above spread them.
    return LiveShards()[(reinterpret_cast<uintptr_t>(body) >> 4) % kLiveShards];
}

ObjectHeader* FindInShard(PCVOID body) {
    return ShardOf(body).Objects.Find(body);
}

// Takes the shard mutex itself. Code that already holds it, such as RegisterLocked, has to call
// Objects.Erase directly or it would deadlock.
void EraseFromShard(PCVOID body) {
    LiveShard& shard = ShardOf(body);
    std::lock_guard guard(shard.Lock);
    shard.Objects.Erase(body);
}

// Rounds up to a multiple of 16: 20 bytes become 32. A size of 0 still gets 16 bytes, since the
// body's address is the object's key and must be unique. Widening to size_t first keeps the
// addition from wrapping for sizes near the ULONG limit.
PVOID AllocateBody(ULONG size) {
    // Zeroed, and aligned for any kernel structure placed in it.
    const size_t rounded = (static_cast<size_t>(size) + 15) & ~size_t{15};
    void* body = std::aligned_alloc(16, rounded == 0 ? 16 : rounded);
    if (body)
        std::memset(body, 0, rounded == 0 ? 16 : rounded);
    return body;
}

// The caller holds Lock(), which guards the type's ObjectCount; the shard mutex is taken inside
// it, and that order must be kept everywhere.
ObjectHeader* RegisterLocked(POBJECT_TYPE type, PVOID body, bool ownsBody) {
    LiveShard& shard = ShardOf(body);
    std::lock_guard shardGuard(shard.Lock);
    auto& objects = shard.Objects;
    if (ObjectHeader* stale = objects.Find(body)) {
        // Only an adopted body can have gone without telling us; its memory
        // is someone else's now.
        if (stale->OwnsBody)
            KeBugCheckEx(kInvalidObjectBugCheck, reinterpret_cast<ULONG_PTR>(body), 4, 0, 0);
        // The old header goes without its type's delete procedure, which would act on memory that
        // now holds another object.
        --stale->Type->ObjectCount;
        objects.Erase(body);
        delete stale;
    }
    auto* header = new ObjectHeader;
    header->Type = type;
    header->Body = body;
    header->OwnsBody = ownsBody;
    // The header is entered only after its fields are set, because a lookup without a lock can
    // find it from here on.
    objects.Insert(body, header);
    ++type->ObjectCount;
    return header;
}

// Runs without Lock(), so a delete procedure may call back into the object manager. The procedure
// needs the body and the body's address comes from the header, which fixes the order of the three
// steps.
void DestroyObject(ObjectHeader* header) {
    if (header->Type->Info.DeleteProcedure)
        header->Type->Info.DeleteProcedure(header->Body);
    if (header->OwnsBody)
        std::free(header->Body);
    delete header;
}

} // namespace

// Not recursive: code that holds it must not call functions that take it, such as Dereference or
// ObFindObjectType.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// Holding Lock() keeps the result alive until the caller has referenced it, since the last
// dereference unlinks objects under the same lock.
ObjectHeader* FindHeaderLocked(PCVOID body) {
    return FindInShard(body);
}

// Stops the system for a pointer that is no live object. The second bug check parameter tells the
// places apart: 0 here, 1 for a count below zero, 2 and 3 for the two reference calls, 4 for a
// body registered twice.
ObjectHeader* HeaderOf(PCVOID body) {
    ObjectHeader* header = FindInShard(body);
    if (!header)
        KeBugCheckEx(kInvalidObjectBugCheck, reinterpret_cast<ULONG_PTR>(body), 0, 0, 0);
    return header;
}

void ReferenceLocked(ObjectHeader* header) {
    header->PointerCount.fetch_add(1);
}

// Call this without Lock(), because dropping the last reference takes it. The header must not be
// used afterwards unless the caller holds another reference.
void Dereference(ObjectHeader* header) {
    // A reference that is not the last goes without the lock: the object
    // stays alive and reachable either way.
    LONG_PTR count = header->PointerCount.load(std::memory_order_relaxed);
    // A failed exchange reloads count, so the loop retries with the current value and leaves once
    // it has fallen to 1.
    while (count > 1)
        if (header->PointerCount.compare_exchange_weak(count, count - 1, std::memory_order_release,
                                                       std::memory_order_relaxed))
            return;
    ObjectHeader* parent = nullptr;
    {
        std::lock_guard guard(Lock());
        // The count is decided anew under the lock. If 1 was read above and a lookup then made it
        // 2, the subtraction leaves 1 and the object lives on.
        const LONG_PTR count = header->PointerCount.fetch_sub(1) - 1;
        if (count > 0)
            return;
        if (count < 0)
            KeBugCheckEx(kInvalidObjectBugCheck, reinterpret_cast<ULONG_PTR>(header->Body), 1, 0, 0);
        // Last reference: the object becomes unreachable under the lock, so a
        // concurrent lookup can no longer find and revive it.
        parent = RemoveNameLocked(header);
        EraseFromShard(header->Body);
        --header->Type->ObjectCount;
    }
    // The object is out of the namespace and the live table by now, so its delete procedure can
    // run without the lock.
    DestroyObject(header);
    // The name held a reference on its directory. Dropping it may delete the directory as well,
    // and so on upwards, so it has to wait until the lock is free.
    if (parent)
        Dereference(parent);
}

NTSTATUS CreateObject(POBJECT_TYPE type, POBJECT_ATTRIBUTES attributes, KPROCESSOR_MODE mode, ULONG bodySize,
                      PVOID* body) {
    return ObCreateObject(mode, type, attributes, mode, nullptr, bodySize, 0, 0, body);
}

// The body's memory stays with the caller and is not freed here. Adopting an address again
// replaces the header left from its earlier use.
ObjectHeader* AdoptBody(POBJECT_TYPE type, PVOID body) {
    std::lock_guard guard(Lock());
    return RegisterLocked(type, body, false);
}

// Reference counts are not consulted and no delete procedure runs, so no handle or name may still
// point at these headers.
void DropAdoptedObjects() {
    std::lock_guard guard(Lock());
    for (size_t index = 0; index < kLiveShards; ++index) {
        LiveShard& shard = LiveShards()[index];
        std::lock_guard shardGuard(shard.Lock);
        // Collected first and erased afterwards, as erasing shifts entries under the walk.
        std::vector<ObjectHeader*> adopted;
        shard.Objects.ForEach([&](PCVOID, ObjectHeader* header) {
            if (!header->OwnsBody)
                adopted.push_back(header);
        });
        for (ObjectHeader* header : adopted) {
            --header->Type->ObjectCount;
            shard.Objects.Erase(header->Body);
            delete header;
        }
    }
}

// Replaces generic rights with the type's own and keeps the other bits. If GenericRead maps to
// 0x20001, a desired 0x80100000 becomes 0x120001. The result isn't checked against
// ValidAccessMask.
ACCESS_MASK MapAccess(POBJECT_TYPE type, ACCESS_MASK desired) {
    const GENERIC_MAPPING& mapping = type->Info.GenericMapping;
    ACCESS_MASK access =
        desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & GENERIC_READ)
        access |= mapping.GenericRead;
    if (desired & GENERIC_WRITE)
        access |= mapping.GenericWrite;
    if (desired & GENERIC_EXECUTE)
        access |= mapping.GenericExecute;
    // MAXIMUM_ALLOWED is granted as full access. A type without a GenericAll mapping falls back to
    // its valid mask, which ObCreateObjectType makes nonzero.
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        access |= mapping.GenericAll ? mapping.GenericAll : type->Info.ValidAccessMask;
    return access;
}

} // namespace ob

using namespace ob;

// The name check and the registration share one hold of the lock, so two callers can't both
// register a name. Names that differ only by what FoldName evens out collide. EnsureTypes isn't
// called here, which lets the start-up code register through this function.
NTSTATUS ObCreateObjectType(PUNICODE_STRING TypeName, POBJECT_TYPE_INITIALIZER ObjectTypeInitializer, PVOID,
                            POBJECT_TYPE* ObjectType) {
    if (!TypeName || !TypeName->Buffer || TypeName->Length == 0 || !ObjectTypeInitializer || !ObjectType)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = ToU16(TypeName);
    std::lock_guard guard(Lock());
    for (const auto& type : Registry().Types)
        if (FoldName(type->Name) == FoldName(name))
            return STATUS_OBJECT_NAME_COLLISION;
    auto type = std::make_unique<_OBJECT_TYPE>();
    type->Name = std::move(name);
    type->Info = *ObjectTypeInitializer;
    if (type->Info.ValidAccessMask == 0)
        type->Info.ValidAccessMask = STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL;
    *ObjectType = type.get();
    // The raw pointer was handed out before this move, which leaves the local one null.
    Registry().Types.push_back(std::move(type));
    return STATUS_SUCCESS;
}

POBJECT_TYPE ObFindObjectType(PCWSTR TypeName) {
    if (!TypeName)
        return nullptr;
    // Must come before the lock, since registering the built-in types takes it too.
    EnsureTypes();
    const std::u16string wanted = FoldName(TypeName);
    std::lock_guard guard(Lock());
    for (const auto& type : Registry().Types)
        if (FoldName(type->Name) == wanted)
            return type.get();
    return nullptr;
}

POBJECT_TYPE ObGetObjectType(PVOID Object) {
    return HeaderOf(Object)->Type;
}

// The string belongs to the type and must not be freed; it stays valid as long as the type does.
PCWSTR ObGetObjectTypeName(POBJECT_TYPE ObjectType) {
    return ObjectType ? ObjectType->Name.c_str() : nullptr;
}

// Makes an unnamed, unreachable object and only stores the name, root and attributes;
// ObInsertObject acts on them later. The second mode, the parse context and both charges are
// ignored.
NTSTATUS ObCreateObject(KPROCESSOR_MODE ProbeMode, POBJECT_TYPE ObjectType,
                        POBJECT_ATTRIBUTES ObjectAttributes, KPROCESSOR_MODE, PVOID, ULONG ObjectBodySize,
                        ULONG, ULONG, PVOID* Object) {
    if (!ObjectType || !Object)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    EnsureTypes();
    ULONG attributes = 0;
    std::u16string name;
    HANDLE root = nullptr;
    if (ObjectAttributes) {
        if (ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES))
            return STATUS_INVALID_PARAMETER;
        attributes = ObjectAttributes->Attributes;
        if (attributes & ~OBJ_VALID_ATTRIBUTES)
            return STATUS_INVALID_PARAMETER;
        if (attributes & ObjectType->Info.InvalidAttributes)
            return STATUS_INVALID_PARAMETER;
        if (ObjectAttributes->ObjectName) {
            // Length counts bytes, so 5 is rejected as half a character, and so is a nonzero
            // length without a buffer. A length of 0 means no name.
            if (ObjectAttributes->ObjectName->Length % sizeof(WCHAR) != 0 ||
                (ObjectAttributes->ObjectName->Length != 0 && !ObjectAttributes->ObjectName->Buffer))
                return STATUS_OBJECT_NAME_INVALID;
            name = ToU16(ObjectAttributes->ObjectName);
        }
        root = ObjectAttributes->RootDirectory;
        // A root only gives a relative name its starting point, so a root without a name is
        // refused.
        if (root && name.empty())
            return STATUS_OBJECT_NAME_INVALID;
    }
    // Only the kernel may create permanent objects.
    if ((attributes & OBJ_PERMANENT) && ProbeMode != KernelMode)
        return STATUS_PRIVILEGE_NOT_HELD;
    // The argument checks are done by now, so their early returns have no body to free.
    PVOID body = AllocateBody(ObjectBodySize);
    if (!body)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard guard(Lock());
    ObjectHeader* header = RegisterLocked(ObjectType, body, true);
    header->CreateName = std::move(name);
    header->CreateRoot = root;
    header->CreateAttributes = attributes;
    // Kept for ObInsertObject, which resolves the root handle and creates the new handle in this
    // mode.
    header->CreateMode = ProbeMode;
    *Object = body;
    return STATUS_SUCCESS;
}

namespace {

// Enters a new object under its name. On OBJ_OPENIF with an existing object
// of the same type, *existing receives that object referenced.
NTSTATUS InsertName(ObjectHeader* header, ObjectHeader** existing) {
    *existing = nullptr;
    ObjectHeader* root = nullptr;
    if (header->CreateRoot) {
        NTSTATUS status = ReferenceRootDirectory(header->CreateRoot, header->CreateMode, &root);
        if (!NT_SUCCESS(status))
            return status;
    }
    ObjectHeader* directory = nullptr;
    std::u16string leaf;
    NTSTATUS status = LookupParentForCreate(header->CreateName, root, header->CreateMode, &directory, &leaf);
    // The root was needed only for the lookup, so its reference goes whether or not the lookup
    // succeeded.
    if (root)
        Dereference(root);
    if (!NT_SUCCESS(status))
        return status;

    // One hold of the lock covers the search and the insertion; otherwise two creators could both
    // find the name free.
    std::unique_lock guard(Lock());
    auto* entries = &static_cast<DirectoryBody*>(directory->Body)->Entries;
    const std::u16string key = FoldName(leaf);
    auto found = entries->find(key);
    if (found != entries->end()) {
        ObjectHeader* other = found->second;
        if (!(header->CreateAttributes & OBJ_OPENIF)) {
            // Dereference may take the lock, so it has to be released first on each of these
            // exits.
            guard.unlock();
            Dereference(directory);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        if (other->Type != header->Type) {
            guard.unlock();
            Dereference(directory);
            return STATUS_OBJECT_TYPE_MISMATCH;
        }
        // Referenced before the unlock, or the object could be deleted before the caller gets it.
        ReferenceLocked(other);
        guard.unlock();
        Dereference(directory);
        *existing = other;
        // This is a success code, so ObInsertObject goes on with the existing object.
        return STATUS_OBJECT_NAME_EXISTS;
    }
    // The entry takes no reference on the object; the last Dereference removes the name. The key
    // is folded for comparison, while Name keeps the spelling given.
    entries->emplace(key, header);
    header->Name = leaf;
    header->Parent = directory; // keeps the directory's reference
    header->Flags |= kInNamespace;
    return STATUS_SUCCESS;
}

} // namespace

// Consumes the creation reference, on failure too: it passes to the handle, or to the caller
// through NewObject, or is dropped. After an error the caller must not use Object unless it holds
// a reference of its own.
NTSTATUS ObInsertObject(PVOID Object, PACCESS_STATE, ACCESS_MASK DesiredAccess, ULONG ObjectPointerBias,
                        PVOID* NewObject, PHANDLE Handle) {
    ObjectHeader* header = HeaderOf(Object);
    if (NewObject)
        *NewObject = nullptr;
    if (Handle)
        *Handle = nullptr;
    {
        std::lock_guard guard(Lock());
        // Tested and set under one lock, so of two racing calls only one inserts the object. The
        // refused call leaves the references alone.
        if (header->Flags & kInserted)
            return STATUS_INVALID_PARAMETER;
        header->Flags |= kInserted;
    }
    // Copied now, because the header may be deleted below when an existing object takes its place.
    const ULONG attributes = header->CreateAttributes;
    const KPROCESSOR_MODE mode = header->CreateMode;

    ObjectHeader* target = header;
    NTSTATUS result = STATUS_SUCCESS;
    if (!header->CreateName.empty()) {
        ObjectHeader* existing = nullptr;
        result = InsertName(header, &existing);
        if (!NT_SUCCESS(result)) {
            Dereference(header);
            return result;
        }
        if (existing) {
            // OBJ_OPENIF: the caller gets the object that holds the name; the new one goes.
            Dereference(header);
            target = existing;
        }
    }
    // The caller's attributes apply to a new object only; an existing one that was opened keeps
    // its flags. The extra reference holds a permanent object without handles until
    // ObMakeTemporaryObject drops it.
    if (target == header && (attributes & OBJ_PERMANENT)) {
        std::lock_guard guard(Lock());
        header->Flags |= kPermanent;
        ReferenceLocked(header);
    }
    if (target == header && (attributes & OBJ_EXCLUSIVE)) {
        std::lock_guard guard(Lock());
        header->Flags |= kExclusive;
    }
    {
        std::lock_guard guard(Lock());
        // Added before the handle exists, so the caller's references already count if another
        // thread closes the handle at once.
        for (ULONG i = 0; i < ObjectPointerBias; ++i)
            ReferenceLocked(target);
    }
    if (Handle) {
        // The creation (or lookup) reference becomes the handle's.
        NTSTATUS status =
            CreateHandle(target, MapAccess(target->Type, DesiredAccess), attributes, mode, nullptr, Handle);
        if (!NT_SUCCESS(status)) {
            // Undoes the bias and then the creation or lookup reference, which a failed
            // CreateHandle leaves here. With a bias of 2 that makes three dereferences.
            for (ULONG i = 0; i < ObjectPointerBias; ++i)
                Dereference(target);
            Dereference(target);
            return status;
        }
    }
    // When a handle was made as well, it owns the reference, and this pointer has none of its own.
    // A caller that wants to keep both asks for a bias.
    if (NewObject)
        *NewObject = target->Body;
    else if (!Handle)
        Dereference(target); // nobody would hold the creation (or lookup) reference
    return result;
}

// The flag is cleared under the lock, so a repeated call doesn't drop the permanent reference
// twice. With handles still open, the name stays.
VOID ObMakeTemporaryObject(PVOID Object) {
    ObjectHeader* header = HeaderOf(Object);
    ObjectHeader* parent = nullptr;
    bool dropPermanentReference = false;
    {
        std::lock_guard guard(Lock());
        if (header->Flags & kPermanent) {
            header->Flags &= ~kPermanent;
            dropPermanentReference = true;
        }
        if (header->HandleCount == 0)
            parent = RemoveNameLocked(header);
    }
    // Both dereferences wait until the lock is released, since each may need it for a deletion.
    if (parent)
        Dereference(parent);
    if (dropPermanentReference)
        Dereference(header);
}

// Lookup and increment share the lock, so the object can't be deleted between them. Returns the
// new count.
LONG_PTR ObfReferenceObject(PVOID Object) {
    ObjectHeader* header;
    std::lock_guard guard(Lock());
    header = FindHeaderLocked(Object);
    if (!header)
        KeBugCheckEx(kInvalidObjectBugCheck, reinterpret_cast<ULONG_PTR>(Object), 2, 0, 0);
    return header->PointerCount.fetch_add(1) + 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    ObjectHeader* header = HeaderOf(Object);
    // Read beforehand, because the header may be gone after Dereference. Other threads can change
    // the count in between, so the result is only a hint.
    const LONG_PTR remaining = header->PointerCount.load() - 1;
    Dereference(header);
    return remaining;
}

NTSTATUS ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE) {
    // For these types the body is adopted first, as the lookup below stops the system when it
    // finds no header.
    if (ObjectType && IsKernelCoreType(ObjectType))
        AdoptKernelCoreBody(ObjectType, Object);
    std::lock_guard guard(Lock());
    ObjectHeader* header = FindHeaderLocked(Object);
    if (!header)
        KeBugCheckEx(kInvalidObjectBugCheck, reinterpret_cast<ULONG_PTR>(Object), 3, 0, 0);
    // A null ObjectType accepts an object of whatever type. On a mismatch no reference is taken,
    // so the caller has none to drop.
    if (ObjectType && header->Type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    ReferenceLocked(header);
    return STATUS_SUCCESS;
}

ULONG ObGetObjectHandleCount(PVOID Object) {
    ObjectHeader* header = HeaderOf(Object);
    std::lock_guard guard(Lock());
    return header->HandleCount;
}

// A snapshot read without the lock; it may be out of date by the time the caller looks at it.
LONG_PTR ObGetObjectPointerCount(PVOID Object) {
    return HeaderOf(Object)->PointerCount.load();
}
