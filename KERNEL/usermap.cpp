// Views of driver memory in user processes, contiguous memory, user-mode
// APCs, the clients' named events and the delivery of stream messages.
#include "usermap.h"

#include <string>

namespace {

const WCHAR PhysicalMemoryName[] = u"\\Device\\PhysicalMemory";
const WCHAR NamedObjectsPrefix[] = u"\\BaseNamedObjects\\";
const WCHAR KernelEventPrefix[] = u"krnlEvhcx824";

// Waits of the message delivery, in 100 ns units (relative).
const LONGLONG ReadyWait = -500LL * 10000;
const LONGLONG AckWait = -500LL * 10000;
// A client's event must not be signalled when it is opened. The test is a
// wait that does not wait: a timed one would last at least a tick of the
// system timer, and every wave request of every card waits for the open.
const LONGLONG SignalledProbe = 0;
// How long WaitClientDeliveries waits, and how often it looks.
const ULONG DeliveryWaitMs = 750;
const ULONG DeliveryPollMs = 2;

// Numbers of the kernel events' names; 0 is never used.
volatile LONG LastKernelEventNumber = 0;

SIZE_T TextLength(PCWSTR text) {
    return std::char_traits<WCHAR>::length(text);
}

// "\BaseNamedObjects\" + name (nameChars characters), NUL-terminated, in paged pool.
NTSTATUS BuildNamedObjectPath(PCWSTR name, SIZE_T nameChars, PUNICODE_STRING path) {
    const SIZE_T prefixChars = TextLength(NamedObjectsPrefix);
    const SIZE_T bytes = (prefixChars + nameChars) * sizeof(WCHAR);
    if (bytes > 0xFFFC)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = AllocUnicodeString(path, static_cast<USHORT>(bytes));
    if (!NT_SUCCESS(status))
        return status;
    RtlCopyMemory(path->Buffer, NamedObjectsPrefix, prefixChars * sizeof(WCHAR));
    RtlCopyMemory(path->Buffer + prefixChars, name, nameChars * sizeof(WCHAR));
    path->Length = static_cast<USHORT>(bytes);
    path->Buffer[path->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// Characters of the kernel event's name for the number, written into name
// (room for 20 characters).
SIZE_T BuildKernelEventName(ULONG number, PWSTR name) {
    SIZE_T length = TextLength(KernelEventPrefix);
    RtlCopyMemory(name, KernelEventPrefix, length * sizeof(WCHAR));
    WCHAR digits[8];
    int count = 0;
    do {
        const ULONG digit = number & 0xF;
        digits[count++] = static_cast<WCHAR>(digit < 10 ? u'0' + digit : u'A' + digit - 10);
        number >>= 4;
    } while (number != 0);
    while (count > 0)
        name[length++] = digits[--count];
    return length;
}

ULONG NextKernelEventNumber() {
    LONG number;
    do {
        number = InterlockedIncrement(&LastKernelEventNumber);
    } while (number == 0);
    return static_cast<ULONG>(number);
}

// A client's name is usable when it ends inside its field, is not empty and
// names an object right below \BaseNamedObjects.
bool ClientNameLength(PCWSTR name, ULONG nameChars, SIZE_T* length) {
    if (!name)
        return false;
    for (SIZE_T i = 0; i < nameChars; ++i) {
        if (name[i] == 0) {
            *length = i;
            return i > 0;
        }
        if (name[i] == u'\\')
            return false;
    }
    return false;
}

VOID FreeAllocatedApc(PKAPC apc) {
    ExFreePoolWithTag(apc, DDK_POOL_TAG);
}

// An APC allocated by QueueUserApc carries no record as its first system argument.
VOID UserApcKernelRoutine(PKAPC Apc, PKNORMAL_ROUTINE*, PVOID*, PVOID* SystemArgument1, PVOID*) {
    if (!*SystemArgument1)
        FreeAllocatedApc(Apc);
}

VOID UserApcRundown(PKAPC Apc) {
    if (!Apc->SystemArgument1)
        FreeAllocatedApc(Apc);
}

// A message's request carries no cancel routine: it stays the channel's until
// the delivery completes it, also when its thread ended and cancelled it
// meanwhile (a request left pending then would hold the process for ever).
VOID CompleteMessageRequest(PIRP irp, NTSTATUS status) {
    if (!irp)
        return;
    IoSetCancelRoutine(irp, nullptr);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

NTSTATUS WaitFor(PVOID object, LONGLONG relativeTimeout) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = relativeTimeout;
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

} // namespace

// ---- the message channel ----------------------------------------------------------------------

VOID QueueUserMessage(UserMessage* Message) {
    InterlockedIncrement(&Message->Client->PendingDeliveries);
    ExInitializeWorkItem(&Message->WorkItem, DeliverUserMessage, Message);
    ExQueueWorkItem(&Message->WorkItem, CriticalWorkQueue);
}

VOID DeliverUserMessage(PVOID Context) {
    auto* message = static_cast<UserMessage*>(Context);
    UserMessageClient* client = message->Client;
    PIRP irp = message->Irp;
    KeWaitForSingleObject(&client->ClientLock, Executive, KernelMode, FALSE, nullptr);

    const bool ready = !client->Closing && client->SharedArea && client->ReadyEvent &&
                       WaitFor(client->ReadyEvent, ReadyWait) == STATUS_SUCCESS;
    if (ready)
        RtlCopyMemory(client->SharedArea, message->Words, sizeof(message->Words));
    const NTSTATUS result = ready ? STATUS_SUCCESS : STATUS_CANCELLED;
    const bool acknowledge = ready && message->Words[USER_MESSAGE_ACKNOWLEDGE] != 0 && client->AckEvent;
    // Once its words are in the area the message is done with, before the
    // client is woken: once its owner sees Irp cleared it may reuse or free
    // the message, so a client that adds the buffer again as soon as it reads
    // the message finds the buffer free, and nothing here touches the message
    // after that. The request itself still completes after the signal.
    if (message->FreeAfterDelivery)
        FreePoolPtr(&message);
    else
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&message->Irp), nullptr);
    if (ready && client->KernelEvent)
        KeSetEvent(client->KernelEvent, 8, FALSE);
    CompleteMessageRequest(irp, result);
    if (acknowledge)
        WaitFor(client->AckEvent, AckWait);

    KeReleaseMutex(&client->ClientLock, FALSE);
    if (irp)
        InterlockedDecrement(&client->PendingRequests);
    // Last: once no delivery is pending the client may be freed.
    InterlockedDecrement(&client->PendingDeliveries);
}

ULONG WaitClientDeliveries(UserMessageClient* Client, TCardObject* Card) {
    if (Client->PendingDeliveries == 0)
        return 1;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL)
        return 0;
    // Each look comes 2 ms after the last by the interrupt time (a wait by the
    // tick clock would last a whole tick), and a request of the card waits
    // aside the device lock meanwhile.
    for (ULONG waited = 0; waited < DeliveryWaitMs; waited += DeliveryPollMs) {
        PollDelayWithCardReserved(Card, DeliveryPollMs);
        if (Client->PendingDeliveries == 0)
            return 1;
    }
    return 0;
}

// ---- named events -----------------------------------------------------------------------------

LONG CreateNamedEvent(UserMessageClient* Client, PWSTR Name, ULONG NameChars) {
    WCHAR name[24];
    const ULONG number = NextKernelEventNumber();
    const SIZE_T length = BuildKernelEventName(number, name);
    if (!Name || length >= NameChars)
        return USER_CHANNEL_NO_EVENT;
    UNICODE_STRING path;
    if (!NT_SUCCESS(BuildNamedObjectPath(name, length, &path)))
        return USER_CHANNEL_NO_MEMORY;
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateSynchronizationEvent(&path, &handle);
    FreeUnicodeString(&path);
    if (!event)
        return USER_CHANNEL_NO_EVENT;
    KeClearEvent(event);
    Client->KernelEventNumber = number;
    Client->KernelEventHandle = handle;
    Client->KernelEvent = event;
    RtlCopyMemory(Name, name, length * sizeof(WCHAR));
    return USER_CHANNEL_OK;
}

VOID CloseKernelEvent(UserMessageClient* Client) {
    if (Client->KernelEventHandle)
        ZwClose(Client->KernelEventHandle);
    Client->KernelEventHandle = nullptr;
    Client->KernelEvent = nullptr;
}

VOID CloseNamedEvent(PKEVENT* Event, PHANDLE Handle) {
    if (*Event)
        ObDereferenceObject(*Event);
    if (*Handle)
        ZwClose(*Handle);
    *Event = nullptr;
    *Handle = nullptr;
}

LONG OpenNamedEvent(PCWSTR Name, ULONG NameChars, PKEVENT* Event, PHANDLE Handle) {
    *Event = nullptr;
    *Handle = nullptr;
    SIZE_T length = 0;
    if (!ClientNameLength(Name, NameChars, &length))
        return USER_CHANNEL_NO_EVENT;
    UNICODE_STRING path;
    if (!NT_SUCCESS(BuildNamedObjectPath(Name, length, &path)))
        return USER_CHANNEL_NO_MEMORY;
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle, so the client cannot close or swap it, opened with the
    // access checks of the calling client (not the kernel's rights).
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK,
                               nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = ZwOpenEvent(&handle, SYNCHRONIZE | EVENT_MODIFY_STATE, &attributes);
    FreeUnicodeString(&path);
    if (!NT_SUCCESS(status))
        return USER_CHANNEL_NO_EVENT;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *ExEventObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        ZwClose(handle);
        return USER_CHANNEL_EVENT_SIGNALLED;
    }
    if (WaitFor(object, SignalledProbe) != STATUS_TIMEOUT) {
        ObDereferenceObject(object);
        ZwClose(handle);
        return USER_CHANNEL_EVENT_SIGNALLED;
    }
    *Event = static_cast<PKEVENT>(object);
    *Handle = handle;
    return USER_CHANNEL_OK;
}

// ---- views of driver memory ---------------------------------------------------------------------

PVOID MapToProcess(PVOID Kernel, ULONG Length, HANDLE Process, ULONG Protection) {
    if (!Kernel || Length == 0)
        return nullptr;
    const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(Kernel);
    if (physical.QuadPart == 0)
        return nullptr;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, PhysicalMemoryName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE section;
    if (!NT_SUCCESS(ZwOpenSection(&section, SECTION_ALL_ACCESS, &attributes)))
        return nullptr;
    // The system moves the offset down to its page and grows the size to
    // whole pages: the view is the buffer's own pages and nothing more.
    LARGE_INTEGER offset = physical;
    SIZE_T viewSize = Length;
    PVOID base = nullptr;
    const NTSTATUS status =
        ZwMapViewOfSection(section, Process, &base, 0, Length, &offset, &viewSize, ViewShare, 0, Protection);
    ZwClose(section);
    if (!NT_SUCCESS(status))
        return nullptr;
    return static_cast<PUCHAR>(base) + (physical.QuadPart - offset.QuadPart);
}

ULONG UnmapFromProcess(PVOID* UserAddress, HANDLE Process) {
    if (!*UserAddress)
        return 1;
    if (!NT_SUCCESS(ZwUnmapViewOfSection(Process, *UserAddress)))
        return 0;
    *UserAddress = nullptr;
    return 1;
}

PVOID AllocContiguous(SIZE_T Size) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFFLL;
    PVOID memory = MmAllocateContiguousMemory(Size, highest);
    if (memory)
        RtlZeroMemory(memory, Size);
    return memory;
}

VOID FreeContiguous(PVOID* Memory) {
    if (!*Memory)
        return;
    MmFreeContiguousMemory(*Memory);
    *Memory = nullptr;
}

// ---- user-mode APCs -----------------------------------------------------------------------------

ULONG QueueUserApc(PVOID Routine, PVOID Argument, PKTHREAD Thread, PKAPC Record) {
    if (!Routine || !Thread)
        return 0;
    PKAPC apc = Record;
    if (!apc) {
        apc = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KAPC), DDK_POOL_TAG));
        if (!apc)
            return 0;
    }
    KeInitializeApc(apc, Thread, OriginalApcEnvironment, UserApcKernelRoutine, UserApcRundown,
                    reinterpret_cast<PKNORMAL_ROUTINE>(Routine), UserMode, Argument);
    if (KeInsertQueueApc(apc, Record, nullptr, 0))
        return 1;
    if (!Record)
        FreeAllocatedApc(apc);
    return 0;
}
