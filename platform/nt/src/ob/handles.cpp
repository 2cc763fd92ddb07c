// Handle tables: creating, resolving, closing and duplicating handles, and
// opening objects by pointer.
#include "object_manager.h"
#include "object_reference.h"

namespace ob {
namespace {

// CreateHandle checks this against the entry count of one table, so a process can hold at most
// 1048576 handles. Kernel handles all count against the single table of the system process.
constexpr size_t kMaxHandlesPerTable = 1u << 20;

// Steps by 4 because DecodeHandle refuses values whose low two bits are set, and wraps to 4
// instead of 0 because 0 is refused too: 8 gives 12, and kLastHandleValue gives 4.
ULONG NextAfter(ULONG value) {
    return value >= kLastHandleValue ? 4 : value + 4;
}

// The kernel value goes through LONG before it is widened, so it is sign-extended to pointer
// width. With 64-bit pointers, value 8 becomes 0xFFFFFFFF80000008, the negative form
// IsKernelHandle looks for, while an ordinary 8 stays 8.
HANDLE EncodeHandle(ULONG value, bool kernel) {
    if (kernel)
        return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(static_cast<LONG>(value | kKernelHandleBit)));
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(value));
}

// The table and the value a handle names, or false when it cannot name one here.
bool DecodeHandle(HANDLE handle, KPROCESSOR_MODE mode, PEPROCESS process, PEPROCESS* owner, ULONG* value) {
    // Judges only the form of the handle and takes no lock, so true does not mean that the table
    // has such an entry. For a kernel handle the process argument is ignored; for an ordinary one
    // a null process means the current one.
    const auto raw = reinterpret_cast<ULONG_PTR>(handle);
    if (IsKernelHandle(handle)) {
        // Kernel handles are valid in every process, but only for kernel-mode callers.
        if (mode != KernelMode)
            return false;
        *owner = SystemProcess();
        *value = static_cast<ULONG>(raw) & ~static_cast<ULONG>(kKernelHandleBit);
    } else {
        if (raw > kLastHandleValue)
            return false;
        *owner = process ? process : CurrentProcess();
        *value = static_cast<ULONG>(raw);
    }
    // A bare kernel bit decodes to 0, which is no handle. A value not divisible by 4 would land in
    // its neighbour's index slot, since 8 / 4 and 9 / 4 are both 2.
    return *value != 0 && (*value & 3) == 0;
}

// The entry of a handle value in owner's table, or null when there is none.
HandleEntry* EntryLocked(PEPROCESS owner, ULONG value) {
    // The returned pointer leads into the table's map, so it may be used only while the caller
    // still holds the object lock; CloseHandleIn copies the entry before it lets go.
    HandleTable* table = HandleTableLocked(owner);
    if (!table)
        return nullptr;
    auto found = table->Entries.find(value);
    return found == table->Entries.end() ? nullptr : &found->second;
}

// One process can hold several handles to the same object, so this walks the whole table. The cost
// grows with the table size on every close.
ULONG CountInTableLocked(const HandleTable& table, const ObjectHeader* header) {
    ULONG count = 0;
    for (const auto& [value, entry] : table.Entries)
        if (entry.Object == header)
            ++count;
    return count;
}

// Drops what a removed table entry held (lock released): the close routine,
// the handle count (and with it a temporary name) and the reference.
void RetireEntry(PEPROCESS owner, const HandleEntry& entry, ULONG processCount, ULONG systemCount) {
    // Both callers have already taken the entry out of the index and the map, so no lookup can
    // reach it. The reference the entry held still keeps the object alive through the steps below.
    ObjectHeader* header = entry.Object;
    // The counts were taken before the entry left the table and include the handle being closed:
    // the last handle in the system arrives as 1 and 1, not 0.
    if (header->Type->Info.CloseProcedure)
        header->Type->Info.CloseProcedure(owner, header->Body, entry.GrantedAccess, processCount,
                                          systemCount);
    ObjectHeader* parent = nullptr;
    {
        // The close routine above runs without the lock. Only the counts and the name need it, and
        // they change together so that nobody sees a zero count with the decision about the name
        // still open.
        std::lock_guard guard(Lock());
        --header->HandleCount;
        --header->Type->HandleCount;
        if (header->HandleCount == 0 && !(header->Flags & kPermanent))
            parent = RemoveNameLocked(header);
    }
    // RemoveNameLocked hands over the reference the named object held on its directory; it is null
    // when no name was removed.
    if (parent)
        Dereference(parent);
    // This gives up the entry's own reference and may be the last one, so header must not be
    // touched afterwards.
    Dereference(header);
}

} // namespace

bool IsKernelHandle(HANDLE handle) {
    // The low-bit test is what keeps the pseudo handles out: -1 ends in binary 11 and -2 in binary
    // 10, while a real handle ends in 00.
    const auto raw = static_cast<ULONG_PTR>(reinterpret_cast<LONG_PTR>(handle));
    // Kernel handles are negative 32-bit values, sign-extended; the pseudo
    // handles -1 and -2 are not among them.
    return static_cast<LONG_PTR>(raw) < 0 &&
           static_cast<LONG_PTR>(raw) >= -static_cast<LONG_PTR>(0x80000000LL) && (raw & kKernelHandleBit) &&
           (raw & 3) == 0;
}

// On success the caller's reference on header passes to the new entry; on failure the caller still
// owns it and must drop it. The access mask is stored as given, so callers map generic rights
// first.
NTSTATUS CreateHandle(ObjectHeader* header, ACCESS_MASK access, ULONG attributes, KPROCESSOR_MODE mode,
                      PEPROCESS process, PHANDLE handle) {
    // A request for a kernel handle from user mode is not an error: the flag is ignored and an
    // ordinary handle is made.
    const bool kernel = (attributes & OBJ_KERNEL_HANDLE) && mode == KernelMode;
    PEPROCESS owner = kernel ? SystemProcess() : (process ? process : CurrentProcess());
    std::lock_guard guard(Lock());
    HandleTable* table = HandleTableLocked(owner);
    if (!table)
        return STATUS_PROCESS_IS_TERMINATING;
    if (table->Entries.size() >= kMaxHandlesPerTable)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The first process to get a handle becomes the owner of an exclusive object. It may open more
    // handles, while other processes are refused.
    if (header->Flags & kExclusive) {
        if (header->ExclusiveProcess && header->ExclusiveProcess != owner)
            return STATUS_ACCESS_DENIED;
        header->ExclusiveProcess = owner;
    }
    // The search starts after the value handed out last, so a closed value is not reused at once:
    // with 4 and 8 issued in turn and 4 closed, the next handle is 12.
    ULONG value = table->NextValue;
    while (table->Entries.count(value))
        value = NextAfter(value);
    // Of the attributes only OBJ_INHERIT is kept in the entry. Whether the handle is a kernel
    // handle shows in its value instead.
    const HandleEntry entry{header, access, static_cast<ULONG>(attributes & OBJ_INHERIT)};
    // Publishing can fail for lack of memory, so it comes before the map entry and the counts,
    // which then need no undoing. Lookups through the index can succeed from here on, while a
    // close has to wait for the lock.
    if (!table->Index.Publish(value, entry))
        return STATUS_INSUFFICIENT_RESOURCES;
    table->NextValue = NextAfter(value);
    table->Entries.emplace(value, entry);
    ++header->HandleCount;
    ++header->Type->HandleCount;
    *handle = EncodeHandle(value, kernel);
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceHandle(PEPROCESS process, HANDLE handle, KPROCESSOR_MODE mode, ObjectHeader** header,
                         HandleEntry* entry) {
    // On success the object comes back referenced and the caller must dereference it. The entry
    // argument may be null when the access and attributes are not wanted.
    PEPROCESS owner = nullptr;
    ULONG value = 0;
    if (!DecodeHandle(handle, mode, process, &owner, &value))
        return STATUS_INVALID_HANDLE;
    // Without the object lock: the index hands out the object referenced, or nothing.
    const HandleTable* table = HandleTableForLookup(owner);
    ObjectHeader* found = table ? table->Index.Reference(value, entry) : nullptr;
    if (!found)
        return STATUS_INVALID_HANDLE;
    *header = found;
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle, KPROCESSOR_MODE mode) {
    // Works in two locked steps with the type's veto routine between them, since that routine is
    // called without the lock. The handle may change in the meantime, so the second step looks it
    // up afresh.
    PEPROCESS owner = nullptr;
    ULONG value = 0;
    if (!DecodeHandle(handle, mode, process, &owner, &value))
        return STATUS_INVALID_HANDLE;
    ObjectHeader* header = nullptr;
    {
        std::lock_guard guard(Lock());
        const HandleEntry* found = EntryLocked(owner, value);
        if (!found)
            return STATUS_INVALID_HANDLE;
        header = found->Object;
        // This extra reference keeps the header from being freed and its address reused while the
        // lock is released, which makes the pointer comparison in the second step meaningful.
        ReferenceLocked(header);
    }
    if (header->Type->Info.OkayToCloseProcedure &&
        !header->Type->Info.OkayToCloseProcedure(owner, header->Body, handle, mode)) {
        Dereference(header);
        return STATUS_HANDLE_NOT_CLOSABLE;
    }
    HandleEntry entry;
    ULONG processCount = 0;
    ULONG systemCount = 0;
    {
        std::lock_guard guard(Lock());
        const HandleEntry* found = EntryLocked(owner, value);
        if (!found || found->Object != header) {
            // Closed by someone else meanwhile.
            Dereference(header);
            return STATUS_INVALID_HANDLE;
        }
        entry = *found;
        HandleTable* table = HandleTableLocked(owner);
        processCount = CountInTableLocked(*table, header);
        systemCount = header->HandleCount;
        // Withdraw waits until a lookup that has the slot busy is finished. After it no new lookup
        // can find the object, so the entry's reference can be given up later in RetireEntry.
        table->Index.Withdraw(value);
        table->Entries.erase(value);
    }
    Dereference(header);
    RetireEntry(owner, entry, processCount, systemCount);
    return STATUS_SUCCESS;
}

// Takes one entry per round and looks the table up again each time, because RetireEntry calls
// close routines without the lock and the table may change meanwhile. The types'
// OkayToCloseProcedure is not asked here.
void CloseAllHandles(PEPROCESS process) {
    for (;;) {
        HandleEntry entry;
        ULONG processCount = 0;
        ULONG systemCount = 0;
        {
            std::lock_guard guard(Lock());
            HandleTable* table = HandleTableLocked(process);
            if (!table || table->Entries.empty())
                return;
            // Newest first, the order in which a program would undo its opens.
            auto last = std::prev(table->Entries.end());
            entry = last->second;
            processCount = CountInTableLocked(*table, entry.Object);
            systemCount = entry.Object->HandleCount;
            table->Index.Withdraw(last->first);
            table->Entries.erase(last);
        }
        RetireEntry(process, entry, processCount, systemCount);
    }
}

} // namespace ob

using namespace ob;

namespace ob {

// On success the reference passes to the caller, who gives it back through Release; each refusal
// after the lookup drops it first.
NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                           ObjectReference* reference) {
    // A handle in a table names an object of a type that exists; only the
    // pseudo handles need the process and thread types made first.
    ObjectHeader* header = nullptr;
    HandleEntry entry;
    NTSTATUS status;
    if (handle == NtCurrentProcess() || handle == NtCurrentThread()) {
        EnsureTypes();
        status = ReferenceCurrentPseudoHandle(handle, &header);
        // Pseudo handles have no table entry to read rights from, so they get full access to the
        // current process or thread.
        entry.GrantedAccess = handle == NtCurrentProcess() ? PROCESS_ALL_ACCESS : THREAD_ALL_ACCESS;
    } else {
        status = ReferenceHandle(nullptr, handle, mode, &header, &entry);
    }
    if (!NT_SUCCESS(status))
        return status;
    if (type && header->Type != type) {
        Dereference(header);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (mode != KernelMode && header->Type->KernelOnly) {
        Dereference(header);
        return STATUS_ACCESS_DENIED;
    }
    if (mode != KernelMode) {
        // Generic rights are mapped first so that both masks use the type's own bits. Wanting 3
        // with 1 granted leaves 2 and is refused. Kernel-mode callers skip this test.
        const ACCESS_MASK wanted = MapAccess(header->Type, access);
        if ((wanted & ~entry.GrantedAccess) != 0) {
            Dereference(header);
            return STATUS_ACCESS_DENIED;
        }
    }
    reference->Header = header;
    reference->Body = header->Body;
    reference->Type = header->Type;
    reference->GrantedAccess = entry.GrantedAccess;
    reference->Attributes = entry.Attributes;
    return STATUS_SUCCESS;
}

void Release(const ObjectReference& reference) {
    Dereference(reference.Header);
}

} // namespace ob

// The caller owns the returned reference. *Object is cleared before the lookup, so it is null
// after a failed one.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
    if (!Object)
        return STATUS_INVALID_PARAMETER;
    *Object = nullptr;
    ObjectReference reference;
    NTSTATUS status = ReferenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, &reference);
    if (!NT_SUCCESS(status))
        return status;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = reference.Attributes;
        HandleInformation->GrantedAccess = reference.GrantedAccess;
    }
    *Object = reference.Body;
    return STATUS_SUCCESS;
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE, ACCESS_MASK DesiredAccess,
                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
    if (!Handle)
        return STATUS_INVALID_PARAMETER;
    *Handle = nullptr;
    // This takes a new reference, which the handle keeps if CreateHandle succeeds. The caller's
    // own reference on Object is left as it was.
    NTSTATUS status = ObReferenceObjectByPointer(Object, DesiredAccess, ObjectType, AccessMode);
    if (!NT_SUCCESS(status))
        return status;
    ObjectHeader* header = HeaderOf(Object);
    status = CreateHandle(header, MapAccess(header->Type, DesiredAccess), HandleAttributes, AccessMode,
                          nullptr, Handle);
    if (!NT_SUCCESS(status))
        Dereference(header);
    return status;
}

NTSTATUS ObCloseHandle(HANDLE Handle, KPROCESSOR_MODE PreviousMode) {
    return CloseHandleIn(nullptr, Handle, PreviousMode);
}

// KernelMode lets DecodeHandle accept kernel handles here as well as ordinary ones.
NTSTATUS ZwClose(HANDLE Handle) {
    return ObCloseHandle(Handle, KernelMode);
}

NTSTATUS NtClose(HANDLE Handle) {
    return ObCloseHandle(Handle, KernelMode);
}

NTSTATUS ZwMakeTemporaryObject(HANDLE Handle) {
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(Handle, DELETE, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The reference taken above keeps the object alive during this call and is given back right
    // after it.
    ObMakeTemporaryObject(object);
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

// The source object is referenced once, and that reference ends up either in the new handle or in
// the Dereference below. With no TargetHandle nothing is created, and the call can serve just to
// close the source handle.
NTSTATUS ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                           ULONG Options) {
    PEPROCESS source = nullptr;
    NTSTATUS status = ReferenceProcessByHandle(SourceProcessHandle, KernelMode, &source);
    if (!NT_SUCCESS(status))
        return status;
    ObjectHeader* header = nullptr;
    HandleEntry entry;
    status = ReferenceHandle(source, SourceHandle, KernelMode, &header, &entry);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(source);
        return status;
    }
    if (TargetHandle) {
        PEPROCESS target = nullptr;
        status = ReferenceProcessByHandle(TargetProcessHandle, KernelMode, &target);
        if (NT_SUCCESS(status)) {
            ACCESS_MASK access = (Options & DUPLICATE_SAME_ACCESS) ? entry.GrantedAccess
                                                                   : MapAccess(header->Type, DesiredAccess);
            // A stored entry keeps only OBJ_INHERIT, so copying its attributes would lose a
            // request for a kernel handle; the flag is therefore taken from HandleAttributes in
            // both cases.
            ULONG attributes = (Options & DUPLICATE_SAME_ATTRIBUTES) ? entry.Attributes : HandleAttributes;
            if (HandleAttributes & OBJ_KERNEL_HANDLE)
                attributes |= OBJ_KERNEL_HANDLE;
            status = CreateHandle(header, access, attributes, KernelMode, target, TargetHandle);
            if (NT_SUCCESS(status))
                header = nullptr; // the new handle holds our reference
            ObDereferenceObject(target);
        }
    }
    if (header)
        Dereference(header);
    // The source handle is closed only once the duplicate exists, so a failed duplication leaves
    // it open. The result of the close does not change the returned status.
    if (NT_SUCCESS(status) && (Options & DUPLICATE_CLOSE_SOURCE))
        CloseHandleIn(source, SourceHandle, KernelMode);
    ObDereferenceObject(source);
    return status;
}
