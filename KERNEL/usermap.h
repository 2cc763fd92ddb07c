// Driver memory seen by user mode and the ways the driver reaches user-mode
// clients without threads of its own: views of driver-owned memory in a
// process, user-mode APCs, named events and the stream message channel.
#pragma once

#include "kservices.h"

// Message codes of the stream message channel.
#define USER_MESSAGE_BUFFER_DONE 0x3BD // a playback buffer is done
#define USER_MESSAGE_DATA_READY  0x3C0 // a recording buffer holds data

#define USER_MESSAGE_WORDS 8
// Words of a message that the driver sets; 0-3 are left as they are.
#define USER_MESSAGE_CODE        4
#define USER_MESSAGE_BUFFER      5 // the client's buffer header address
#define USER_MESSAGE_BYTES       6
#define USER_MESSAGE_ACKNOWLEDGE 7 // nonzero: the client must acknowledge

// Length of the event name fields that cross to user mode, in UTF-16 characters.
#define USER_EVENT_NAME_CHARS 64

// Status codes of the message channel.
#define USER_CHANNEL_OK              1
#define USER_CHANNEL_NO_MEMORY       (-1)
#define USER_CHANNEL_NO_EVENT        (-57) // the event cannot be created or opened
#define USER_CHANNEL_EVENT_SIGNALLED (-59) // the client's event is already signalled

// The part of a wave client that the message channel works with: the wave
// client record carries one and hands it to the channel.
struct UserMessageClient {
    volatile LONG Closing;
    volatile LONG PendingDeliveries; // messages queued and not yet delivered
    volatile LONG PendingRequests;   // buffer requests queued with the client
    ULONG KernelEventNumber;         // the number in the kernel event's name
    HANDLE KernelEventHandle;
    PKEVENT KernelEvent;
    HANDLE ReadyEventHandle;
    PKEVENT ReadyEvent; // set by the client when it can take a message
    HANDLE AckEventHandle;
    PKEVENT AckEvent; // set by the client when it has taken a message
    PVOID SharedArea; // kernel address of the client's mapped shared area
    KMUTEX ClientLock;
};

// A message on its way to a client (non-paged; delivered by a work item).
// Allocate it with AllocPool when it is to be freed after delivery.
struct UserMessage {
    ULONG Words[USER_MESSAGE_WORDS];
    ULONG FreeAfterDelivery;
    UserMessageClient* Client;
    PIRP Irp; // the request completed by the delivery, may be null; cleared once delivered unless freed
    WORK_QUEUE_ITEM WorkItem;
};

// ---- the message channel ------------------------------------------------------------------
// Any IRQL up to DISPATCH_LEVEL.
VOID QueueUserMessage(UserMessage* Message);
// Runs in a system worker thread.
VOID DeliverUserMessage(PVOID Message);
// 1 when no delivery is pending: below DISPATCH_LEVEL after waiting up to 750 ms.
// A wave request of the card (when given) waits aside the device lock.
ULONG WaitClientDeliveries(UserMessageClient* Client, TCardObject* Card = nullptr);

// ---- named events ---------------------------------------------------------------------------
// Creates the client's kernel event "\BaseNamedObjects\krnlEvhcx824<number>",
// the number a fresh one that stands for no kernel address, and writes the
// name without the prefix into Name (NameChars characters, zeroed by the
// caller; the name always leaves room for a terminator).
LONG CreateNamedEvent(UserMessageClient* Client, PWSTR Name, ULONG NameChars);
VOID CloseKernelEvent(UserMessageClient* Client);
// Opens the client's event "\BaseNamedObjects\" + Name. Name is a field of
// NameChars characters from user mode: the name must end inside it, must not
// be empty and must not leave \BaseNamedObjects. The event must not be
// signalled yet.
LONG OpenNamedEvent(PCWSTR Name, ULONG NameChars, PKEVENT* Event, PHANDLE Handle);
// Drops an event that OpenNamedEvent gave and clears both variables.
VOID CloseNamedEvent(PKEVENT* Event, PHANDLE Handle);

// ---- views of driver memory in a process ---------------------------------------------------
// Maps the Length bytes at Kernel (physically contiguous driver memory: a DMA
// common buffer, memory from AllocContiguous, a memory range of the card)
// into the process, covering exactly the pages the bytes lie in. Returns the
// user address of the first byte, null on failure. PASSIVE_LEVEL, in the
// context of the process.
PVOID MapToProcess(PVOID Kernel, ULONG Length, HANDLE Process, ULONG Protection);
// 1 when nothing was mapped or the view is gone (*UserAddress cleared), 0 when unmapping failed.
ULONG UnmapFromProcess(PVOID* UserAddress, HANDLE Process);

// Zeroed, physically contiguous memory below 4 GB, or null.
PVOID AllocContiguous(SIZE_T Size);
VOID FreeContiguous(PVOID* Memory);

// ---- user-mode APCs -------------------------------------------------------------------------
// Queues Routine (a user-mode routine of the thread's process) with Argument
// as its first argument and Record (or 0) as its second. Without a record the
// APC is allocated here and freed when it has run or its thread ended.
// 1 when queued.
ULONG QueueUserApc(PVOID Routine, PVOID Argument, PKTHREAD Thread, PKAPC Record);
