// Kernel core: bug checks, IRQL, threads and processes, spin locks, dispatcher
// objects (events, mutexes, semaphores, timers), waits, APCs, DPCs, time and
// interrupt objects.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

// ---- bug checks ----------------------------------------------------------------
#define APC_INDEX_MISMATCH                                    0x00000001UL
#define IRQL_NOT_GREATER_OR_EQUAL                             0x00000009UL
#define IRQL_NOT_LESS_OR_EQUAL                                0x0000000AUL
#define MUTEX_LEVEL_NUMBER_VIOLATION                          0x0000000DUL
#define SPIN_LOCK_ALREADY_OWNED                               0x0000000FUL
#define SPIN_LOCK_NOT_OWNED                                   0x00000010UL
#define THREAD_NOT_MUTEX_OWNER                                0x00000011UL
#define BAD_POOL_HEADER                                       0x00000019UL
#define KMODE_EXCEPTION_NOT_HANDLED                           0x0000001EUL
#define NO_MORE_IRP_STACK_LOCATIONS                           0x00000035UL
#define MULTIPLE_IRP_COMPLETE_REQUESTS                        0x00000044UL
#define IRQL_GT_ZERO_AT_SYSTEM_SERVICE                        0x0000004AUL
#define THREAD_TERMINATE_HELD_MUTEX                           0x0000004BUL
#define INVALID_SOFTWARE_INTERRUPT                            0x00000007UL
#define SYSTEM_THREAD_EXCEPTION_NOT_HANDLED                   0x0000007EUL
#define ATTEMPTED_SWITCH_FROM_DPC                             0x000000B8UL
#define MUTEX_ALREADY_OWNED                                   0x000000BFUL
#define BAD_POOL_CALLER                                       0x000000C2UL
#define DRIVER_VERIFIER_DETECTED_VIOLATION                    0x000000C4UL
#define TIMER_OR_DPC_INVALID                                  0x000000C7UL
#define IRQL_UNEXPECTED_VALUE                                 0x000000C8UL
#define DRIVER_LEFT_LOCKED_PAGES_IN_PROCESS                   0x000000CBUL
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CEUL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL                         0x000000D1UL
#define DEADLOCK_DETECTED                                     0x000000DCUL // the emulator's "every thread waits for ever"
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL                    0x000000E1UL
#define WORKER_INVALID                                        0x000000E4UL
#define HARDWARE_INTERRUPT_STORM                              0x000000F2UL
#define DPC_WATCHDOG_VIOLATION                                0x00000133UL

// Stops the machine with a report: the code with its name, the four
// parameters, the thread, its process and the IRQL. Tests can catch it
// (ntemu/kernel.h); otherwise the report goes to stderr and the program aborts.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                               ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4);
[[noreturn]] VOID KeBugCheck(ULONG BugCheckCode);

// ---- IRQL ----------------------------------------------------------------------------
// Device IRQLs are 3..26 (below PROFILE_LEVEL). Raising to a lower level or
// lowering to a higher one stops the machine.
KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel();
KIRQL KeRaiseIrqlToSynchLevel();

// ---- threads and processes -------------------------------------------------------------------
// Kernel objects whose layout belongs to the kernel; drivers only hold pointers.
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;
typedef struct _KPROCESS* PKPROCESS;
typedef struct _KPROCESS* PRKPROCESS;
typedef struct _EPROCESS* PEPROCESS;
typedef KAFFINITY* PKAFFINITY;

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

#define LOW_PRIORITY          0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY         31
#define MAXIMUM_PRIORITY      32

PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetThreadId(PETHREAD Thread);
PEPROCESS PsGetThreadProcess(PETHREAD Thread);
// TRUE for threads of the system process (drivers' own threads, workers, DPC processors).
BOOLEAN PsIsSystemThread(PETHREAD Thread);
// TRUE once the thread has ended (its object is then signalled).
BOOLEAN PsIsThreadTerminating(PETHREAD Thread);

// The scheduling priority is recorded and reported back; the host schedules
// the threads.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
LONG KeSetBasePriorityThread(PKTHREAD Thread, LONG Increment);

// The process routines below are declared by the object manager's header as
// well (nt/ob.h); the kernel core (src/ps) defines them, once.
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
PEPROCESS PsInitialSystemProcess();
HANDLE PsGetCurrentProcessId();
HANDLE PsGetProcessId(PEPROCESS Process);
BOOLEAN PsGetProcessExitProcessCalled(PEPROCESS Process);
NTSTATUS PsGetProcessExitStatus(PEPROCESS Process);

// Processors: the emulated machine has KeNumberProcessors of them (2 unless
// configured otherwise before boot).
extern CCHAR KeNumberProcessors;
ULONG KeGetCurrentProcessorNumber();
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
KAFFINITY KeQueryActiveProcessors();

// ---- spin locks ---------------------------------------------------------------------------------
// A spin lock word: 0 when free, else the owning thread.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; *OldIrql receives the IRQL to
// give back to KeReleaseSpinLock. Callers must be at or below DISPATCH_LEVEL.
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// For callers already at DISPATCH_LEVEL or above.
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);

// ---- dispatcher objects ----------------------------------------------------------------------------
// Every object a thread can wait on begins with this header.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type; // one of the KOBJECTS values
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted; // timers: set and not yet expired
    LONG SignalState;
    LIST_ENTRY WaitListHead; // KWAIT_BLOCKs of the threads waiting on it
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    ProcessObject = 3,
    QueueObject = 4,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
    ApcObject = 18,
    DpcObject = 19,
    InterruptObject = 22,
} KOBJECTS;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header; // SignalState 1 free, 0 owned once, -n owned n+1 times
    LIST_ENTRY MutantListEntry;
    PKTHREAD OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
    ULONG Level;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header; // SignalState is the count
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Wait TRUE is accepted (it promises an immediate wait) and changes nothing here.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
VOID KeClearEvent(PRKEVENT Event);
LONG KeResetEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// Wakes what waits now (all waiters of a notification event, one of a
// synchronization event) and leaves the event not signalled.
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// The level is recorded; the order of levels is not enforced.
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Returns the previous signal state. Releasing a mutex the caller does not
// own stops the machine.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Returns the previous count. Going beyond the limit stops the machine
// (an unhandled STATUS_SEMAPHORE_LIMIT_EXCEEDED).
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// ---- waits -----------------------------------------------------------------------------------------
#define THREAD_WAIT_OBJECTS  3
#define MAXIMUM_WAIT_OBJECTS 64

typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    MaximumWaitReason
} KWAIT_REASON;

typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry; // in the object's WaitListHead
    PKTHREAD Thread;
    PVOID Object;
    struct _KWAIT_BLOCK* NextWaitBlock;
    USHORT WaitKey; // index of the object in the wait
    UCHAR WaitType; // WAIT_TYPE
    UCHAR BlockState;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// Timeout: NULL waits for ever, 0 polls, negative is relative and positive
// an absolute system time, both in 100 ns units. A non-zero time-out needs
// IRQL below DISPATCH_LEVEL. Results: STATUS_WAIT_0 + n (n the index of the
// object that satisfied a WaitAny), STATUS_ABANDONED_WAIT_0 + n, STATUS_TIMEOUT,
// STATUS_ALERTED, STATUS_USER_APC (alertable UserMode waits: pending user APCs
// ran first).
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
// Up to THREAD_WAIT_OBJECTS objects without a WaitBlockArray, up to
// MAXIMUM_WAIT_OBJECTS with one (Count of them).
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// Ends an alertable wait of the thread with STATUS_ALERTED (a KernelMode
// alert ends alertable waits of either mode, a UserMode alert only UserMode
// ones), or leaves the alert pending for its next alertable wait. Returns
// whether an alert was already pending.
BOOLEAN KeAlertThread(PKTHREAD Thread, KPROCESSOR_MODE AlertMode);
// Clears and returns the caller's pending alert of that mode.
BOOLEAN KeTestAlertThread(KPROCESSOR_MODE AlertMode);

// ---- APCs ------------------------------------------------------------------------------------------
typedef struct _KAPC* PKAPC;
typedef struct _KAPC* PRKAPC;

typedef VOID (*PKNORMAL_ROUTINE)(PVOID NormalContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef VOID (*PKKERNEL_ROUTINE)(PKAPC Apc, PKNORMAL_ROUTINE* NormalRoutine, PVOID* NormalContext,
                                 PVOID* SystemArgument1, PVOID* SystemArgument2);
typedef VOID (*PKRUNDOWN_ROUTINE)(PKAPC Apc);

typedef enum _KAPC_ENVIRONMENT {
    OriginalApcEnvironment,
    AttachedApcEnvironment,
    CurrentApcEnvironment,
    InsertApcEnvironment
} KAPC_ENVIRONMENT;

typedef struct _KAPC {
    CSHORT Type;
    CSHORT Size;
    PKTHREAD Thread;
    LIST_ENTRY ApcListEntry;
    PKKERNEL_ROUTINE KernelRoutine;
    PKRUNDOWN_ROUTINE RundownRoutine;
    PKNORMAL_ROUTINE NormalRoutine;
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CCHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
} KAPC, *PKAPC_RECORD;

// A UserMode APC runs in its thread at the thread's next alertable UserMode
// wait: the kernel routine first (it may change or clear the normal
// routine), then the normal routine; the wait returns STATUS_USER_APC. A
// KernelMode APC runs in its thread when it next waits (any wait), the wait
// then going on. When the thread ends, pending user APCs run their rundown
// routine (without one, the APC is freed with ExFreePool).
VOID KeInitializeApc(PRKAPC Apc, PRKTHREAD Thread, KAPC_ENVIRONMENT Environment,
                     PKKERNEL_ROUTINE KernelRoutine, PKRUNDOWN_ROUTINE RundownRoutine,
                     PKNORMAL_ROUTINE NormalRoutine, KPROCESSOR_MODE ApcMode, PVOID NormalContext);
// FALSE when the APC is already queued or its thread has ended.
BOOLEAN KeInsertQueueApc(PRKAPC Apc, PVOID SystemArgument1, PVOID SystemArgument2, KPRIORITY Increment);
// TRUE when the APC was queued and is now removed without running.
BOOLEAN KeRemoveQueueApc(PRKAPC Apc);

// ---- DPCs ------------------------------------------------------------------------------------------
typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE {
    LowImportance,
    MediumImportance,
    HighImportance,
    MediumHighImportance
} KDPC_IMPORTANCE;

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    USHORT Number; // target processor + 1, or 0 for any
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData; // the queue it sits in, NULL when not queued
    ULONGLONG QueueSequence;
} KDPC, *PKDPC_RECORD;

// DPCs run at DISPATCH_LEVEL on the emulated processors. A DPC without a
// target goes to the caller's processor when the caller is a DPC, else to
// the least busy processor. High importance puts it at the head of its queue.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
// FALSE when the DPC is already queued (it is not queued twice).
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Returns once every DPC queued before the call has run (PASSIVE_LEVEL).
VOID KeFlushQueuedDpcs();

// ---- timers ----------------------------------------------------------------------------------------
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime; // interrupt time at which it expires (rounded to the timer tick)
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;             // ms, 0 for a one-shot timer
    ULONGLONG ExactDueTime;  // interrupt time asked for, before rounding
    ULONGLONG QueueSequence; // its place among expirations due at the same time
} KTIMER, *PKTIMER, *PRKTIMER;

VOID KeInitializeTimer(PKTIMER Timer); // a notification timer
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// DueTime negative: relative, positive: absolute system time (100 ns units).
// Expirations are rounded up to the next tick of the timer resolution in
// force (ExSetTimerResolution). The DPC, when given, is queued at each
// expiration with the expiry system time in its arguments (low, high part).
// Returns TRUE when the timer was already set (it is then set anew).
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// TRUE when the timer was set.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// ---- time ------------------------------------------------------------------------------------------
// System time: 100 ns units since 1 January 1601 (UTC).
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// Clock ticks since boot, one per KeQueryTimeIncrement() (156250 = 15.625 ms).
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement();
// 100 ns units since boot.
ULONGLONG KeQueryInterruptTime();
// A 10 MHz counter.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Interval as for waits (negative relative, positive absolute). Below
// DISPATCH_LEVEL only. Returns STATUS_SUCCESS, or for an alertable wait
// STATUS_ALERTED / STATUS_USER_APC.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Busy waits (any IRQL). On the virtual clock it moves the clock on by that
// much, firing what falls due meanwhile, so polling loops must stall
// between their reads of the clock.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- interrupts ------------------------------------------------------------------------------------
typedef struct _KINTERRUPT* PKINTERRUPT;
typedef struct _KINTERRUPT* PRKINTERRUPT;
typedef BOOLEAN KSERVICE_ROUTINE(PKINTERRUPT Interrupt, PVOID ServiceContext);
typedef KSERVICE_ROUTINE* PKSERVICE_ROUTINE;
typedef BOOLEAN KSYNCHRONIZE_ROUTINE(PVOID SynchronizeContext);
typedef KSYNCHRONIZE_ROUTINE* PKSYNCHRONIZE_ROUTINE;

typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;

// Connects a service routine to a vector (interrupt lines are raised by the
// emulated devices through ntemu/interrupts.h). The routine runs at
// SynchronizeIrql holding the interrupt's spin lock (SpinLock, or one of the
// object's own when NULL). STATUS_INVALID_PARAMETER for a bad IRQL pair,
// STATUS_INVALID_PARAMETER when the vector is taken and either side does not
// share it.
NTSTATUS IoConnectInterrupt(PKINTERRUPT* InterruptObject, PKSERVICE_ROUTINE ServiceRoutine,
                            PVOID ServiceContext, PKSPIN_LOCK SpinLock, ULONG Vector, KIRQL Irql,
                            KIRQL SynchronizeIrql, KINTERRUPT_MODE InterruptMode, BOOLEAN ShareVector,
                            KAFFINITY ProcessorEnableMask, BOOLEAN FloatingSave);
// No service routine of the object runs once it returns.
VOID IoDisconnectInterrupt(PKINTERRUPT InterruptObject);
// Runs the routine at the interrupt's SynchronizeIrql holding its spin lock.
BOOLEAN KeSynchronizeExecution(PKINTERRUPT Interrupt, PKSYNCHRONIZE_ROUTINE SynchronizeRoutine,
                               PVOID SynchronizeContext);
KIRQL KeAcquireInterruptSpinLock(PKINTERRUPT Interrupt);
VOID KeReleaseInterruptSpinLock(PKINTERRUPT Interrupt, KIRQL OldIrql);
