// IRQL of the calling thread and spin locks. The IRQL and the count of spin
// locks held live in the thread's fast state, so an uncontended acquire and
// release is one compare-exchange each and touches no host lock.
#include "ke_internal.h"

namespace ke {
namespace {

// Kept out of line and never returning, so the text is built on the failing path alone and the
// IRQL routines carry just a compare and a call.
[[noreturn]] __attribute__((noinline)) void BadRaise(KIRQL current, KIRQL requested) {
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierRaiseToLowerIrql, current, requested, 0,
             "KeRaiseIrql to " + IrqlName(requested) + " from the higher " + IrqlName(current));
}

[[noreturn]] __attribute__((noinline)) void BadLower(KIRQL current, KIRQL requested) {
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierLowerToHigherIrql, current, requested, 0,
             "KeLowerIrql to " + IrqlName(requested) + " from the lower " + IrqlName(current));
}

[[noreturn]] __attribute__((noinline)) void SpinLockAtBadIrql(PKSPIN_LOCK lock, KIRQL irql, bool release) {
    BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, ntemu::kVerifierSpinLockAtBadIrql,
             reinterpret_cast<ULONG_PTR>(lock), irql, release ? 1 : 0,
             std::string(release ? "spin lock released" : "spin lock acquired") + " at " + IrqlName(irql));
}

[[noreturn]] __attribute__((noinline)) void AlreadyOwned(PKSPIN_LOCK lock) {
    BugCheck(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0,
             "the thread acquires a spin lock it already holds");
}

[[noreturn]] __attribute__((noinline)) void NotOwned(PKSPIN_LOCK lock, ULONG_PTR owner) {
    BugCheck(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), owner, 0, 0,
             owner ? "the spin lock is held by " + DescribeThread(reinterpret_cast<PKTHREAD>(owner))
                   : std::string("the spin lock is not held"));
}

// The level is stored before the check, so deferred interrupts are delivered at the new IRQL.
// Lowering goes through here; raising writes tls.irql directly, since it cannot make a waiting
// vector deliverable.
inline void SetIrql(KIRQL irql) {
    tls.irql = irql;
    if (tls.deferredInterrupts) [[unlikely]]
        DeliverDeferredInterrupts();
}

// The lock word is 0 when free, otherwise the owner's KTHREAD address. Returns once the word holds
// `self`; the caller then counts the lock in tls.spinLocks.
inline void Spin(PKSPIN_LOCK lock, ULONG_PTR self) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        [[likely]]
        return;
    // The failed exchange left the word's value in `expected`. If that is the caller itself,
    // nobody else could free the lock and the loop below would never end.
    if (expected == self)
        AlreadyOwned(lock);
    // Seen by a thread that moves the virtual clock and waits for this one.
    std::atomic<bool>& spinning = reinterpret_cast<PKTHREAD>(self)->SpinningOnLock;
    spinning.store(true, std::memory_order_relaxed);
    for (;;) {
        // Waiting on a plain load leaves the cache line shared; the exchange, which needs it
        // exclusively, is tried once the word reads 0.
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0) {
            // A lost race overwrites `expected` with the winner's address. Without the reset, the
            // next exchange would match that owner and take a lock still held.
            expected = 0;
            if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                spinning.store(false, std::memory_order_relaxed);
                return;
            }
        }
        // The platform's pause also yields to the host now and then, so a holder
        // sharing this host processor gets to run and release the lock.
        YieldProcessor();
    }
}

// Only the owner moves the word from itself to 0, so a plain load tells
// whether the caller owns it and a release store frees it.
inline void Release(PKSPIN_LOCK lock, ULONG_PTR self) {
    ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if (owner != self) [[unlikely]]
        NotOwned(lock, owner);
    // Pairs with the acquire exchange, so the next owner sees the writes made under the lock.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

// Returns the level to hand back at release: a caller at PASSIVE_LEVEL gets PASSIVE_LEVEL and
// continues at DISPATCH_LEVEL.
inline KIRQL AcquireRaisingToDpc(PKSPIN_LOCK lock) {
    PKTHREAD self = CurrentThreadFast();
    KIRQL old = tls.irql;
    if (old > DISPATCH_LEVEL) [[unlikely]]
        SpinLockAtBadIrql(lock, old, false);
    // Raised before spinning, so the thread already waits at DISPATCH_LEVEL and never owns the
    // lock below it.
    tls.irql = DISPATCH_LEVEL;
    Spin(lock, reinterpret_cast<ULONG_PTR>(self));
    ++tls.spinLocks;
    return old;
}

} // namespace

void RequireIrqlAtMost(KIRQL maximum, ULONG_PTR what) {
    // A host thread that has not entered this session counts as PASSIVE_LEVEL, and asking does not
    // create a thread object for it.
    KIRQL irql = InKernel() ? tls.irql : PASSIVE_LEVEL;
    if (irql > maximum) [[unlikely]]
        BugCheck(IRQL_NOT_LESS_OR_EQUAL, what, irql, 0, 0,
                 "called at " + IrqlName(irql) + ", allowed up to " + IrqlName(maximum));
}

} // namespace ke

using namespace ke;

KIRQL KeGetCurrentIrql() {
    return InKernel() ? tls.irql : PASSIVE_LEVEL;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    // Called for its effect: it enters the kernel if needed, before the fast state is read.
    CurrentThreadFast();
    KIRQL current = tls.irql;
    // Raising to the current level is allowed and changes nothing.
    if (NewIrql < current || NewIrql > HIGH_LEVEL)
        BadRaise(current, NewIrql);
    *OldIrql = current;
    tls.irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
    CurrentThreadFast();
    KIRQL current = tls.irql;
    if (NewIrql > current)
        BadLower(current, NewIrql);
    SetIrql(NewIrql);
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

KIRQL KeRaiseIrqlToSynchLevel() {
    KIRQL old;
    KeRaiseIrql(IPI_LEVEL - 2, &old);
    return old;
}

// Makes the word read as free whatever it held, so it must not be used on a lock that is in use.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    *OldIrql = AcquireRaisingToDpc(SpinLock);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    return AcquireRaisingToDpc(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    PKTHREAD self = CurrentThreadFast();
    if (tls.irql != DISPATCH_LEVEL) [[unlikely]]
        SpinLockAtBadIrql(SpinLock, tls.irql, true);
    // Checked while the lock is still held, before any state changes. DISPATCH_LEVEL itself is
    // accepted, for a caller that was already there.
    if (NewIrql > DISPATCH_LEVEL) [[unlikely]]
        BadLower(DISPATCH_LEVEL, NewIrql);
    // The lock is freed and uncounted before the IRQL drops, because SetIrql may deliver
    // interrupts, which would otherwise run with the lock still held.
    Release(SpinLock, reinterpret_cast<ULONG_PTR>(self));
    --tls.spinLocks;
    SetIrql(NewIrql);
}

// Leaves the IRQL alone, so levels above DISPATCH_LEVEL are accepted too, unlike in
// AcquireRaisingToDpc.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD self = CurrentThreadFast();
    if (tls.irql < DISPATCH_LEVEL) [[unlikely]]
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, reinterpret_cast<ULONG_PTR>(SpinLock), tls.irql, DISPATCH_LEVEL,
                 0, "KeAcquireSpinLockAtDpcLevel at " + IrqlName(tls.irql));
    Spin(SpinLock, reinterpret_cast<ULONG_PTR>(self));
    ++tls.spinLocks;
}

// The IRQL stays as it is, so deferred interrupts keep waiting until a later lowering.
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD self = CurrentThreadFast();
    if (tls.irql < DISPATCH_LEVEL) [[unlikely]]
        SpinLockAtBadIrql(SpinLock, tls.irql, true);
    Release(SpinLock, reinterpret_cast<ULONG_PTR>(self));
    --tls.spinLocks;
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    PKTHREAD self = CurrentThreadFast();
    if (tls.irql < DISPATCH_LEVEL) [[unlikely]]
        BugCheck(IRQL_NOT_GREATER_OR_EQUAL, reinterpret_cast<ULONG_PTR>(SpinLock), tls.irql, DISPATCH_LEVEL,
                 0, "KeTryToAcquireSpinLockAtDpcLevel at " + IrqlName(tls.irql));
    ULONG_PTR expected = 0;
    // A strong exchange does not fail spuriously, so failure means another owner was seen. FALSE
    // leaves the IRQL and the lock count unchanged.
    if (!__atomic_compare_exchange_n(SpinLock, &expected, reinterpret_cast<ULONG_PTR>(self), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        if (expected == reinterpret_cast<ULONG_PTR>(self))
            AlreadyOwned(SpinLock);
        return FALSE;
    }
    ++tls.spinLocks;
    return TRUE;
}

// TRUE means free at the moment of the load. Nothing is acquired or ordered, so the answer may be
// stale on return.
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock) {
    return __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == 0;
}
