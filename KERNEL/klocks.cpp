// Mutex, spin-lock and IrqlLock objects in their own pool blocks, and register
// writes synchronised with the card's interrupt routine.
#include "kservices.h"
#include "cardobj.h"
#include "NT/driverrec.h"

// ---- mutex objects ---------------------------------------------------------------------

ULONG CreateMutexObject(PKMUTEX* Mutex) {
    auto* mutex = static_cast<PKMUTEX>(AllocZeroed(sizeof(KMUTEX)));
    *Mutex = mutex;
    if (!mutex)
        return 0;
    KeInitializeMutex(mutex, 0);
    return 1;
}

VOID FreeMutexObject(PKMUTEX* Mutex) {
    FreeAndClear(Mutex);
}

VOID WaitMutexObject(PKMUTEX Mutex) {
    if (Mutex)
        KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, nullptr);
}

VOID ReleaseMutexObject(PKMUTEX Mutex) {
    if (Mutex)
        KeReleaseMutex(Mutex, FALSE);
}

// ---- spin-lock objects ------------------------------------------------------------------

PSPIN_LOCK_OBJECT CreateSpinLockObject() {
    auto* object = static_cast<PSPIN_LOCK_OBJECT>(AllocZeroed(sizeof(SpinLockObject)));
    if (object)
        KeInitializeSpinLock(&object->Lock);
    return object;
}

VOID FreeSpinLockObject(PSPIN_LOCK_OBJECT* SpinLock) {
    FreeAndClear(SpinLock);
}

VOID AcquireSpinLockObject(PSPIN_LOCK_OBJECT SpinLock) {
    KIRQL oldIrql;
    KeAcquireSpinLock(&SpinLock->Lock, &oldIrql);
    SpinLock->OldIrql = oldIrql;
}

VOID ReleaseSpinLockObject(PSPIN_LOCK_OBJECT SpinLock) {
    // Read while still holding the lock: the next holder overwrites it.
    const KIRQL oldIrql = SpinLock->OldIrql;
    KeReleaseSpinLock(&SpinLock->Lock, oldIrql);
}

// ---- IrqlLock ---------------------------------------------------------------------------

ULONG NewIrqlLock(PIRQL_LOCK* Lock) {
    *Lock = static_cast<PIRQL_LOCK>(AllocZeroed(sizeof(IrqlLock)));
    return *Lock ? 1 : 0;
}

VOID FreeIrqlLock(PIRQL_LOCK* Lock) {
    FreeAndClear(Lock);
}

VOID AcquireIrqlLock(PIRQL_LOCK Lock) {
    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    while (InterlockedCompareExchange(&Lock->LockWord, 1, 0) != 0)
        YieldProcessor();
    Lock->SavedIrql = oldIrql;
}

VOID ReleaseIrqlLock(PIRQL_LOCK Lock) {
    // The saved IRQL belongs to the holder only until the lock word is free:
    // another processor may take the lock and store its own at once.
    const KIRQL oldIrql = Lock->SavedIrql;
    InterlockedDecrement(&Lock->LockWord);
    KeLowerIrql(oldIrql);
}

// ---- register writes under the interrupt lock ---------------------------------------------

namespace {

BOOLEAN WriteRegisterRecord(PVOID context) {
    auto* write = static_cast<RegisterWriteRecord*>(context);
    if (!write)
        return FALSE;
    *write->Shadow = write->Value;
    // The register window is reached only through the register routines.
    WRITE_REGISTER_ULONG(write->Register, write->Value);
    return TRUE;
}

PKINTERRUPT ConnectedInterrupt(TCardObject* card) {
    if (!card || !card->CardRecord)
        return nullptr;
    return card->CardRecord->InterruptObject;
}

} // namespace

BOOLEAN SyncWithInterrupt(TCardObject* Card, RegisterWriteRecord* Write) {
    if (!Write)
        return FALSE;
    PKINTERRUPT interrupt = ConnectedInterrupt(Card);
    if (!interrupt)
        return WriteRegisterRecord(Write);
    return KeSynchronizeExecution(interrupt, WriteRegisterRecord, Write);
}
