// Executive and process services of the kernel core: system worker threads
// and work items, the timer resolution, system threads and the OS version.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/ke.h>
#include <nt/ob.h>

// ---- system work items ---------------------------------------------------------------------------
typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue, // served by the critical queue's threads
    MaximumWorkQueue
} WORK_QUEUE_TYPE;

typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID volatile Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

inline VOID ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine, PVOID Context) {
    Item->WorkerRoutine = Routine;
    Item->Parameter = Context;
    Item->List.Flink = NULL;
    Item->List.Blink = NULL;
}

// The routine runs at PASSIVE_LEVEL in a system worker thread of the queue;
// items of one queue start in the order they were queued. Queueing an item
// that is still queued stops the machine; so does a routine that returns at
// a raised IRQL or holding a lock.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

// Work items tied to a device object: the device object is kept referenced
// (through the I/O manager) while an item of it is queued or running.
typedef struct _DEVICE_OBJECT* PDEVICE_OBJECT;
typedef struct _IO_WORKITEM* PIO_WORKITEM;
typedef VOID IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;

// From non-paged pool; NULL when no memory.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
// Freeing an item that is still queued stops the machine; the routine may
// free its own item.
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context);

// ---- timer resolution -----------------------------------------------------------------------------
// DesiredTime in 100 ns units. SetResolution TRUE asks for a resolution
// (the finest request of all callers is in force, not finer than 1 ms);
// FALSE gives the caller's request back. Returns the resolution in force,
// 156250 (15.625 ms) when nobody asks for a finer one.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// ---- system threads -------------------------------------------------------------------------------
typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// Starts StartRoutine at PASSIVE_LEVEL on a new thread of the system process
// (ProcessHandle NULL) or of the process behind ProcessHandle. *ThreadHandle
// receives a kernel handle to the thread object, which is signalled when the
// thread ends (close it with ZwClose). ClientId, when given, receives the ids.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread (it does not return); STATUS_INVALID_PARAMETER
// when the caller is not a thread made by PsCreateSystemThread.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

// ---- version ----------------------------------------------------------------------------------------
// The emulated Windows version (5.1, build 2600, "Service Pack 3" unless
// configured otherwise). CSDVersion, when given, receives the service-pack
// text if its buffer is large enough. Returns TRUE for a checked build (never).
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion);
