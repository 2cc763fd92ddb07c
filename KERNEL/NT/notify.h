// Notification of user-mode clients around card starts and removals: the
// registration of a client's APC routine and the broadcast that waits for
// every client's acknowledgement.
#pragma once

#include "driverrec.h"

// Codes a client's APC routine receives as its first argument.
#define NOTIFY_BEFORE_CARD_CHANGE 0
#define NOTIFY_AFTER_CARD_CHANGE  1

// How long a broadcast waits for the acknowledgements, in 100 ns units.
#define NOTIFY_ACK_TIMEOUT (5LL * 10 * 1000 * 1000)

// One registered client. Handles given to clients are 32-bit cookies, never
// the item's address.
struct NotifyClient {
    PVOID ApcRoutine;         // user-mode routine (code, 0, 0)
    PKTHREAD Thread;          // the registering thread, referenced while registered
    PFILE_OBJECT FileObject;  // the handle it registered with
    ULONG Handle;             // its cookie
    ULONG AwaitedBroadcast;   // serial of the broadcast still waiting for its acknowledgement, 0 none
    ULONG DeliveredBroadcast; // serial of the last broadcast whose notice reached the client's thread
};

// The caller's current thread registers a routine; returns the handle, 0 on failure.
ULONG RegisterNotifyClient(PVOID ApcRoutine, PFILE_OBJECT FileObject);
// Removes the registration; an unknown handle changes nothing. Returns 0.
ULONG UnregisterNotifyClient(ULONG Handle);
// Removes every registration made through the file object.
VOID PurgeNotifyClients(PFILE_OBJECT FileObject);
// Counts the client's acknowledgement of the broadcast in progress, once.
VOID AckNotification(ULONG Handle);
// Queues the code to every client and waits up to 5 seconds for all of
// their acknowledgements. PASSIVE_LEVEL, not holding the device lock.
NTSTATUS BroadcastNotification(ULONG Code);
// Frees every registration (driver unload).
VOID FreeNotifyClients(DriverRecord* Record);
