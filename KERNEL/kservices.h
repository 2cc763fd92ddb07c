// Kernel services of the card engine and the driver frame: intrusive lists, the
// reference-counted PoolList, pool memory, locks, delays and clocks, request
// completion, counted strings, threads and the walk over the driver's cards.
#pragma once

#include <ntddk.h>

// Every block the kernel services allocate carries this tag.
#define DDK_POOL_TAG 'Ddk '

// AllocPool flags.
#define ALLOC_POOL_ZERO  0x001
#define ALLOC_POOL_PAGED 0x200

struct CardRecord;
struct TCardObject;
typedef struct _IRP* PIRP;

// ---- intrusive circular lists (the caller holds whatever lock protects them) -----------
PLIST_ENTRY InitListHead(PLIST_ENTRY Head);
PLIST_ENTRY AppendListEntry(PLIST_ENTRY Head, PLIST_ENTRY Entry);
PLIST_ENTRY UnlinkListEntry(PLIST_ENTRY Entry);
// First entry whose n-th 32-bit word after the two links equals the key.
PLIST_ENTRY FindListEntry(PLIST_ENTRY Head, ULONG WordIndex, ULONG Key);
ULONG ListHasEntry(PLIST_ENTRY Head, PLIST_ENTRY Entry);

// ---- PoolList: a locked list of reference-counted, zero-filled items ---------------------
// Items are handed out as payload pointers; the item header sits just before.
struct PoolListLinks {
    PoolListLinks* Next;
    PoolListLinks* Previous;
};

struct PoolListItem {
    PoolListLinks Links;
    volatile LONG ReferenceCount;
    LONG Linked;
};

// An empty list's links point at the list itself.
struct PoolList {
    PoolListLinks Links;
    ULONG ItemSize;
    KSPIN_LOCK Lock;
};
typedef PoolList* PPOOL_LIST;

PPOOL_LIST CreatePoolList(ULONG ItemSize);
ULONG DestroyPoolList(PPOOL_LIST* List);
PVOID AllocPoolItem(PPOOL_LIST List);
BOOLEAN ReleasePoolItem(PPOOL_LIST List, PVOID Item);
LONG DerefPoolItem(PVOID Item);
ULONG AppendPoolItem(PPOOL_LIST List, PVOID Item);
ULONG PrependPoolItem(PPOOL_LIST List, PVOID Item);
ULONG RemovePoolItem(PPOOL_LIST List, PVOID Item);
PVOID FirstPoolItem(PPOOL_LIST List);
PVOID FirstPoolItemNoLock(PPOOL_LIST List);
PVOID FirstPoolItemRef(PPOOL_LIST List);
PVOID NextPoolItem(PPOOL_LIST List, PVOID Item);
PVOID NextPoolItemNoLock(PPOOL_LIST List, PVOID Item);
PVOID NextPoolItemRef(PPOOL_LIST List, PVOID Item);
PVOID FindPoolItem(PPOOL_LIST List, ULONG Offset, ULONG Length, PCVOID Bytes);
PVOID TakePoolItem(PPOOL_LIST List, ULONG Offset, ULONG Length, PCVOID Bytes);

// ---- pool memory and counted strings -----------------------------------------------------
PVOID AllocPool(SIZE_T Size, ULONG Flags);
PVOID AllocZeroed(SIZE_T Size);
VOID FreePoolPtr(PVOID* Pointer);
ULONG FreeAndClear(PVOID* Pointer);
// An empty string whose buffer has room for MaximumBytes bytes and a NUL after them.
NTSTATUS AllocUnicodeString(PUNICODE_STRING String, USHORT MaximumBytes);
VOID FreeUnicodeString(PUNICODE_STRING String);
// A new NUL-terminated UTF-16 copy of an ANSI text; *Buffer is null on failure.
NTSTATUS AllocUnicodeFromAnsi(PWSTR* Buffer, PCSZ Text);
// Number in decimal, NUL-terminated, with leading zeros up to MinimumDigits
// (at most 10); the result is the count of digits.
ULONG FormatDecimal(ULONG Number, ULONG MinimumDigits, WCHAR (&Text)[11]);

// Typed forms of FreePoolPtr and FreeAndClear for pointers of any kind.
template <typename T> VOID FreePoolPtr(T** Pointer) {
    PVOID raw = *Pointer;
    FreePoolPtr(&raw);
}
template <typename T> ULONG FreeAndClear(T** Pointer) {
    PVOID raw = *Pointer;
    ULONG freed = FreeAndClear(&raw);
    *Pointer = static_cast<T*>(raw);
    return freed;
}

// ---- locks -------------------------------------------------------------------------------
ULONG CreateMutexObject(PKMUTEX* Mutex);
VOID FreeMutexObject(PKMUTEX* Mutex);
VOID WaitMutexObject(PKMUTEX Mutex);
VOID ReleaseMutexObject(PKMUTEX Mutex);

struct SpinLockObject {
    KSPIN_LOCK Lock;
    KIRQL OldIrql;
};
typedef SpinLockObject* PSPIN_LOCK_OBJECT;

PSPIN_LOCK_OBJECT CreateSpinLockObject();
VOID FreeSpinLockObject(PSPIN_LOCK_OBJECT* SpinLock);
VOID AcquireSpinLockObject(PSPIN_LOCK_OBJECT SpinLock);
VOID ReleaseSpinLockObject(PSPIN_LOCK_OBJECT SpinLock);

// A non-recursive spin lock for DPCs and passive code; never taken in an ISR.
struct IrqlLock {
    volatile LONG LockWord; // 0 free, 1 taken
    KIRQL SavedIrql;        // IRQL of the holder before it took the lock
};
static_assert(sizeof(IrqlLock) == 8);
typedef IrqlLock* PIRQL_LOCK;

ULONG NewIrqlLock(PIRQL_LOCK* Lock);
VOID FreeIrqlLock(PIRQL_LOCK* Lock);
VOID AcquireIrqlLock(PIRQL_LOCK Lock);
VOID ReleaseIrqlLock(PIRQL_LOCK Lock);

// One register write that must not interleave with the card's interrupt routine.
struct RegisterWriteRecord {
    volatile ULONG* Register; // mapped card register
    PULONG Shadow;            // last value written to it
    ULONG Value;              // value to write
};

BOOLEAN SyncWithInterrupt(TCardObject* Card, RegisterWriteRecord* Write);

// ---- time ----------------------------------------------------------------------------------
ULONGLONG QueryTickMs();
VOID DelayMs(ULONG Milliseconds);
// Waits the milliseconds by the interrupt time alone, for the steps of a poll:
// unlike DelayMs it does not also wait for the 15.625 ms tick clock to move
// on, so a poll that steps by it sees its condition within a step.
VOID PollDelayMs(ULONG Milliseconds);
ULONG SetDeadline(ULONG Milliseconds, PLARGE_INTEGER Deadline);
ULONG DeadlinePassed(LARGE_INTEGER Deadline, ULONG WaitMilliseconds);

// ---- the driver-wide device lock --------------------------------------------------------------
struct DriverRecord;
VOID InitDeviceLock(DriverRecord* Driver);
// Takes the device lock for a request that acts on the card, or on every card
// (null): first waits until no request that reserved such a card waits aside
// the lock. Taking it again while holding it only counts.
VOID AcquireDeviceLock(CardRecord* Scope);
// The last release of the holder ends the reservation its request made.
VOID ReleaseDeviceLock();
// Waits the milliseconds (DelayMs). A wave-device request of the card that
// holds the device lock once waits aside it, the card reserved, so that other
// cards' requests go on meanwhile; any other caller waits holding what it holds.
VOID DelayWithCardReserved(TCardObject* Card, ULONG Milliseconds);
// The same with the wait of PollDelayMs.
VOID PollDelayWithCardReserved(TCardObject* Card, ULONG Milliseconds);

// ---- requests, threads and cards -------------------------------------------------------------
ULONG CompleteIrp(PIRP Irp, NTSTATUS Status);
PKTHREAD GetCurrentThreadObject();
// TRUE when the calling process runs as a member of the administrators group.
BOOLEAN CallerIsAdministrator();
PVOID GetThreadKey(PKTHREAD Thread);
KPRIORITY SetPriorityOfThread(PKTHREAD Thread, KPRIORITY Priority);

CardRecord* NextCardRecord(CardRecord* Record);
TCardObject* NextCardObject(TCardObject* Card);
CardRecord* CardRecordByNumber(ULONG CardNumber);
TCardObject* CardObjectByNumber(ULONG CardNumber);
