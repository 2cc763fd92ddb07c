// The driver-wide device lock and the card reservations that let a request
// wait aside it.
//
// Every request of the driver-wide and wave devices runs under the lock, so a
// request that waits under it (the settle time of a clock change, tens of
// milliseconds) holds up every other card's streams, whose clients need to
// queue their next buffers. A wave-device request acts on its own card only:
// when it must wait at PASSIVE_LEVEL, it reserves its card, lets the lock go
// for the wait and takes it back after. While the card is reserved, requests
// of other cards' wave devices go on; every other holder of the lock (requests
// of that card, driver-wide requests, the card's start and teardown, the
// kernel-streaming side) waits until the reservation ends, which is when the
// reserving request lets the lock go for good.
//
// The lock order stays as it was: nothing waits for a reservation while it
// holds the lock, and a request lets the lock go for a wait only when it holds
// it once and is a wave-device request, which holds no other lock there.
#include "kservices.h"
#include "cardobj.h"
#include "NT/driverrec.h"

namespace {

PKTHREAD LockOwner(DriverRecord* driver) {
    return static_cast<PKTHREAD>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&driver->DeviceLockOwner), nullptr,
                                          nullptr));
}

VOID SetLockOwner(DriverRecord* driver, PKTHREAD owner) {
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&driver->DeviceLockOwner), owner);
}

// A reservation that the holder of the scope must wait for: any one when the
// scope is every card, else the one of its card.
bool ReservationBlocks(DriverRecord* driver, CardRecord* scope) {
    for (const DeviceLockReservation& reservation : driver->Reservations) {
        if (reservation.Card && (!scope || reservation.Card == scope))
            return true;
    }
    return false;
}

// The card reserved for the thread; false when it cannot be (no free slot).
bool Reserve(DriverRecord* driver, CardRecord* card, PKTHREAD thread) {
    DeviceLockReservation* free = nullptr;
    for (DeviceLockReservation& reservation : driver->Reservations) {
        if (reservation.Card == card)
            return reservation.Thread == thread;
        if (!reservation.Card && !free)
            free = &reservation;
    }
    if (!free)
        return false;
    free->Card = card;
    free->Thread = thread;
    return true;
}

// Ends the reservations the thread made; TRUE when there was one.
bool EndReservations(DriverRecord* driver, PKTHREAD thread) {
    bool ended = false;
    for (DeviceLockReservation& reservation : driver->Reservations) {
        if (reservation.Card && reservation.Thread == thread) {
            reservation.Card = nullptr;
            reservation.Thread = nullptr;
            ended = true;
        }
    }
    return ended;
}

} // namespace

VOID InitDeviceLock(DriverRecord* Driver) {
    KeInitializeMutex(&Driver->DeviceLock, 0);
    KeInitializeEvent(&Driver->ReservationsEnded, NotificationEvent, FALSE);
    Driver->DeviceLockOwner = nullptr;
    Driver->DeviceLockDepth = 0;
    Driver->DeviceLockScope = nullptr;
    for (DeviceLockReservation& reservation : Driver->Reservations)
        reservation = DeviceLockReservation{};
}

VOID AcquireDeviceLock(CardRecord* Scope) {
    DriverRecord* driver = TheDriverRecord;
    if (!driver)
        return;
    PKTHREAD self = KeGetCurrentThread();
    for (;;) {
        KeWaitForSingleObject(&driver->DeviceLock, Executive, KernelMode, FALSE, nullptr);
        // Taken again by its holder: no reservation can have begun meanwhile,
        // since only a holder makes one.
        if (LockOwner(driver) == self) {
            ++driver->DeviceLockDepth;
            return;
        }
        if (!ReservationBlocks(driver, Scope))
            break;
        // Cleared under the lock, set under it when a reservation ends: the
        // end cannot slip between the test and the wait.
        KeClearEvent(&driver->ReservationsEnded);
        KeReleaseMutex(&driver->DeviceLock, FALSE);
        KeWaitForSingleObject(&driver->ReservationsEnded, Executive, KernelMode, FALSE, nullptr);
    }
    SetLockOwner(driver, self);
    driver->DeviceLockDepth = 1;
    driver->DeviceLockScope = Scope;
}

VOID ReleaseDeviceLock() {
    DriverRecord* driver = TheDriverRecord;
    if (!driver)
        return;
    PKTHREAD self = KeGetCurrentThread();
    if (LockOwner(driver) == self && --driver->DeviceLockDepth == 0) {
        SetLockOwner(driver, nullptr);
        driver->DeviceLockScope = nullptr;
        if (EndReservations(driver, self))
            KeSetEvent(&driver->ReservationsEnded, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseMutex(&driver->DeviceLock, FALSE);
}

namespace {

// Waits by the routine: aside the device lock, the card reserved, when the
// caller is a wave-device request of the card holding the lock once at
// PASSIVE_LEVEL; else holding what the caller holds.
VOID WaitWithCardReserved(TCardObject* Card, ULONG Milliseconds, VOID (*Wait)(ULONG)) {
    DriverRecord* driver = TheDriverRecord;
    CardRecord* card = Card ? Card->CardRecord : nullptr;
    PKTHREAD self = KeGetCurrentThread();
    if (!driver || !card || KeGetCurrentIrql() != PASSIVE_LEVEL || LockOwner(driver) != self ||
        driver->DeviceLockDepth != 1 || driver->DeviceLockScope != card || !Reserve(driver, card, self)) {
        Wait(Milliseconds);
        return;
    }
    SetLockOwner(driver, nullptr);
    driver->DeviceLockDepth = 0;
    driver->DeviceLockScope = nullptr;
    KeReleaseMutex(&driver->DeviceLock, FALSE);
    Wait(Milliseconds);
    // Other cards' requests may hold the lock now; none of them waits for
    // this card, so the wait ends.
    KeWaitForSingleObject(&driver->DeviceLock, Executive, KernelMode, FALSE, nullptr);
    SetLockOwner(driver, self);
    driver->DeviceLockDepth = 1;
    driver->DeviceLockScope = card;
}

} // namespace

VOID DelayWithCardReserved(TCardObject* Card, ULONG Milliseconds) {
    WaitWithCardReserved(Card, Milliseconds, DelayMs);
}

VOID PollDelayWithCardReserved(TCardObject* Card, ULONG Milliseconds) {
    WaitWithCardReserved(Card, Milliseconds, PollDelayMs);
}
