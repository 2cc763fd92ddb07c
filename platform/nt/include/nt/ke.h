// Kernel core: IRQL, threads, bug checks, locks, dispatcher objects, waits,
// DPCs, timers and time.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

// ---- bug checks ----------------------------------------------------------------
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000AUL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1UL
#define BAD_POOL_CALLER 0x000000C2UL
#define BAD_POOL_HEADER 0x00000019UL
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4UL
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009UL
#define SPIN_LOCK_NOT_OWNED 0x00000010UL
#define MUTEX_LEVEL_NUMBER_VIOLATION 0x0000000DUL
#define THREAD_NOT_MUTEX_OWNER 0x00000011UL
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS 0x000000CBUL
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CEUL
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044UL
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035UL
#define IRQL_UNEXPECTED_VALUE 0x000000C8UL
#define DPC_WATCHDOG_VIOLATION 0x00000133UL
#define DEADLOCK_DETECTED 0x000000DCUL  // the emulator's "every thread waits for ever"

// Stops the machine with a report (code, parameters, thread, IRQL).
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);

KIRQL KeGetCurrentIrql();
