// Extension request table: per-code lists of handlers, most recent first.
#include "extioctl.h"

namespace {

// Above the driver-wide device lock (level 0) and the notification lock
// (level 1), which a caller may hold while it registers or dispatches.
const ULONG ExtIoctlLockLevel = 2;

TExtIoctlTable* ExtIoctlTable = nullptr;

// ExtIoctlIndex can return a negative number, so both ends are tested.
bool IsListIndex(LONG index) {
    return index >= 0 && index < EXT_IOCTL_LISTS;
}

// A kernel mutex can be taken again by the thread that holds it, so a handler called under the
// lock may register another one without deadlock.
void LockTable(TExtIoctlTable* table) {
    KeWaitForSingleObject(&table->Lock, Executive, KernelMode, FALSE, nullptr);
}
void UnlockTable(TExtIoctlTable* table) {
    KeReleaseMutex(&table->Lock, FALSE);
}

// The caller holds the lock. A handler without a predecessor moves the list head only when the
// head really points to it.
void UnlinkHandler(TExtIoctlTable* table, TExtIoctlHandler* handler) {
    if (handler->Previous)
        handler->Previous->Next = handler->Next;
    else if (table->Heads[handler->Index] == handler)
        table->Heads[handler->Index] = handler->Next;
    if (handler->Next)
        handler->Next->Previous = handler->Previous;
    handler->Previous = nullptr;
    handler->Next = nullptr;
}

} // namespace

PVOID ExtIoctlRequester = nullptr;

ULONG CreateExtIoctlTable() {
    auto* table = static_cast<TExtIoctlTable*>(AllocZeroed(sizeof(TExtIoctlTable)));
    if (!table)
        return 0;
    KeInitializeMutex(&table->Lock, ExtIoctlLockLevel);
    // Published only once the mutex is initialised, since the other routines lock the table as
    // soon as they see it.
    ExtIoctlTable = table;
    return 1;
}

VOID FreeExtIoctlTable() {
    TExtIoctlTable* table = ExtIoctlTable;
    if (!table)
        return;
    LockTable(table);
    // Cleared under the lock, after a running handler has finished; later calls find no table.
    ExtIoctlTable = nullptr;
    // Handlers still registered here have no card left to serve.
    for (TExtIoctlHandler*& head : table->Heads) {
        // The head moves on before the handler is freed, because its Next pointer is gone
        // afterwards.
        while (TExtIoctlHandler* handler = head) {
            head = handler->Next;
            FreeAndClear(&handler);
        }
    }
    // The mutex lies inside the table, so it is released before the memory is freed.
    UnlockTable(table);
    FreeAndClear(&table);
}

// Only bits 2-12 of the code count. 0xC210E040 gives 16 - 16 = 0 and 0xC210E05C gives 23 - 16 = 7;
// codes differing in other bits share a list, and handlers receive the full code.
LONG ExtIoctlIndex(ULONG Code) {
    return static_cast<LONG>((Code >> 2) & 0x7FF) - 16;
}

TExtIoctlHandler* RegisterExtIoctl(ULONG Code, PEXT_IOCTL_ROUTINE Routine) {
    TExtIoctlTable* table = ExtIoctlTable;
    const LONG index = ExtIoctlIndex(Code);
    if (!table || !IsListIndex(index) || !Routine)
        return nullptr;
    auto* handler = static_cast<TExtIoctlHandler*>(AllocZeroed(sizeof(TExtIoctlHandler)));
    if (!handler)
        return nullptr;
    handler->Routine = Routine;
    handler->Index = static_cast<ULONG>(index);
    // The handler is filled in before it is linked, so a dispatch never meets one without a
    // routine.
    LockTable(table);
    handler->Next = table->Heads[index];
    if (handler->Next)
        handler->Next->Previous = handler;
    table->Heads[index] = handler;
    UnlockTable(table);
    return handler;
}

VOID UnregisterExtIoctl(TExtIoctlHandler* Handler) {
    if (!Handler)
        return;
    TExtIoctlTable* table = ExtIoctlTable;
    if (table) {
        // Waits for a request that is running in a handler to finish.
        LockTable(table);
        UnlinkHandler(table, Handler);
        UnlockTable(table);
    }
    // Freed only after unlinking, when no dispatch can reach it through the list.
    FreeAndClear(&Handler);
}

LONG DispatchExtIoctl(ULONG Code, PVOID InputBuffer, ULONG InputLength, PVOID OutputBuffer,
                      ULONG OutputLength, PULONG_PTR Information) {
    // This value stays when there is no table, the code is outside the lists or its list is empty.
    LONG result = 1;
    ULONG claimed = 0;
    TExtIoctlTable* table = ExtIoctlTable;
    const LONG index = ExtIoctlIndex(Code);
    if (table && IsListIndex(index)) {
        LockTable(table);
        // Handlers are asked from the newest on until one sets claimed; the result of one that
        // does not is overwritten by the next.
        for (TExtIoctlHandler* handler = table->Heads[index]; handler && !claimed; handler = handler->Next)
            result = handler->Routine(Code, InputBuffer, InputLength, OutputBuffer, OutputLength, Information,
                                      &claimed);
        UnlockTable(table);
    }
    // A handler may have written a length without claiming the request, so it is reset here.
    if (!claimed)
        *Information = 0;
    return result;
}
