// Requests the I/O manager issues for a caller: device control from user mode
// and from kernel routines, the file requests of open, cleanup and close,
// their completion into the caller's memory, and the list of requests per
// issuing thread that cancel works on.
#include "io_internal.h"
#include "user_memory.h"

#include <nt/pool.h>
#include <ntemu/io.h>
#include <ntemu/pool.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace ntemu::io {

// Every request queued to a thread, linked by Irp->ThreadListEntry, in one of
// a fixed set of lists chosen by the thread: cancel looks for a thread's
// requests in its list only, and threads issuing requests at once rarely meet
// on one lock.
struct alignas(64) RequestList {
    std::mutex Lock;
    LIST_ENTRY Head = {&Head, &Head};
    // User-mode requests of the list's threads issued and not yet finished:
    // counted per list, so that requests of threads of different lists
    // change no line they share.
    std::atomic<ULONG> Outstanding{0};
};

namespace {

constexpr ULONG kBufferTag = HCX_TAG('I', 'o', 'B', 'f');
constexpr ULONG kApcTag = HCX_TAG('I', 'o', 'A', 'p');

constexpr size_t kRequestLists = 64;
RequestList g_requestLists[kRequestLists];

RequestList& ListOf(PETHREAD thread) {
    // Thread bodies are 16-byte aligned at least; the bits above spread them.
    return g_requestLists[(reinterpret_cast<uintptr_t>(thread) >> 4) % kRequestLists];
}
// The list a request is in, or would be in: its thread's at the time it was
// queued (a request never queued keeps its thread).
RequestList& ListOf(PIRP irp, const IoRequest* request) {
    return request->List ? *request->List : ListOf(irp->Tail.Overlay.Thread);
}


void UnlinkFromThread(PIRP irp, IoRequest* request) {
    if (!request->InThreadList)
        return;
    RemoveEntryList(&irp->ThreadListEntry);
    InitializeListHead(&irp->ThreadListEntry);
    request->InThreadList = false;
}

void FreeApc(PKAPC apc) {
    ExFreePoolWithTag(apc, kApcTag);
}

VOID CompletionApcKernelRoutine(PKAPC apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
    FreeApc(apc);
}
VOID CompletionApcRundown(PKAPC apc) {
    FreeApc(apc);
}

// Called with the request list lock held, so that the thread cannot end meanwhile.
void QueueCompletionApcLocked(PIRP irp, PETHREAD thread) {
    auto* apc = static_cast<PKAPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KAPC), kApcTag));
    if (!apc)
        return;
    // The caller's routine is a value of its process's routine table, which
    // the user-mode APC dispatcher resolves: it gets its context and its
    // status block.
    KeInitializeApc(apc, reinterpret_cast<PKTHREAD>(thread), OriginalApcEnvironment,
                    CompletionApcKernelRoutine, CompletionApcRundown,
                    reinterpret_cast<PKNORMAL_ROUTINE>(
                        reinterpret_cast<ULONG_PTR>(irp->Overlay.AsynchronousParameters.UserApcRoutine)),
                    UserMode, irp->Overlay.AsynchronousParameters.UserApcContext);
    if (!KeInsertQueueApc(apc, irp->UserIosb, nullptr, 0))
        FreeApc(apc);
}

void WriteStatusBlock(const IoRequest* request, PIO_STATUS_BLOCK target, const IO_STATUS_BLOCK& value) {
    if (!request->UserRequest) {
        *target = value;
        return;
    }
    // The status goes in as a full pointer-sized word so that a Win32
    // OVERLAPPED's Internal field reads as the status value. Information goes
    // first and the status last, as on Windows: a caller that polls the
    // status (GetOverlappedResult) must never see the final status with the
    // byte count not yet written. A caller that freed its block loses the
    // result.
    static_assert(sizeof(IO_STATUS_BLOCK) == 2 * sizeof(ULONG_PTR));
    (void)WriteStatusBlockToUser(target, static_cast<ULONG>(value.Status), value.Information);
}

void ReleaseBuffers(PIRP irp, IoRequest* request) {
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, kBufferTag);
        irp->AssociatedIrp.SystemBuffer = nullptr;
        irp->Flags &= ~IRP_DEALLOCATE_BUFFER;
    }
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        if (mdl != &request->OwnMdl)
            IoFreeMdl(mdl);
    }
}

// A user request holds a reference to the caller's event.
void ReleaseCallerEvent(PIRP irp, const IoRequest* request) {
    if (!irp->UserEvent || !request->UserRequest)
        return;
    if (request->EventHeader)
        ob::Dereference(request->EventHeader);
    else
        ObDereferenceObject(irp->UserEvent);
}

void CopyBackBufferedOutput(PIRP irp, IoRequest* request) {
    if (!(irp->Flags & IRP_BUFFERED_IO) || !(irp->Flags & IRP_INPUT_OPERATION) || !request->CopyBackBuffer ||
        NT_ERROR(irp->IoStatus.Status))
        return;
    // Never more than the caller's buffer holds, whatever the driver claims.
    const ULONG_PTR bytes = std::min<ULONG_PTR>(irp->IoStatus.Information, request->CopyBackLength);
    irp->IoStatus.Information = bytes;
    if (!request->UserRequest) {
        RtlCopyMemory(request->CopyBackBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
        return;
    }
    NTSTATUS copied = CopyToUser(request->CopyBackBuffer, irp->AssociatedIrp.SystemBuffer, bytes);
    if (!NT_SUCCESS(copied)) {
        irp->IoStatus.Status = copied;
        irp->IoStatus.Information = 0;
    }
}

// Allocates the system buffer of a buffered request: `length` bytes of which
// the first `inputLength` are the caller's input and the rest zeroes (a
// driver that reports more than it wrote hands back zeroes, not stale pool).
NTSTATUS AllocateSystemBuffer(PIRP irp, IoRequest* request, ULONG length, PVOID input, ULONG inputLength) {
    PUCHAR buffer = request->SmallBuffer;
    if (length > sizeof(request->SmallBuffer)) {
        buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, length, kBufferTag));
        if (!buffer)
            return STATUS_INSUFFICIENT_RESOURCES;
        irp->Flags |= IRP_DEALLOCATE_BUFFER;
    }
    irp->AssociatedIrp.SystemBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO;
    RtlZeroMemory(buffer + inputLength, length - inputLength);
    if (inputLength == 0)
        return STATUS_SUCCESS;
    if (!request->UserRequest) {
        RtlCopyMemory(buffer, input, inputLength);
        return STATUS_SUCCESS;
    }
    return CopyFromUser(buffer, input, inputLength);
}

// A system buffer the pool cannot give fails before the caller's memory is
// walked or anything is allocated; then the caller's buffers are probed.
NTSTATUS CheckBeforeAllocating(const IoRequest* request, ULONG length, PVOID input, ULONG inputLength,
                               PVOID output, ULONG outputLength) {
    if (length > sizeof(request->SmallBuffer) && length > ntemu::PoolBytesLeft(NonPagedPool))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!request->UserRequest)
        return STATUS_SUCCESS;
    NTSTATUS status = ProbeUserRange(input, inputLength, 1, false);
    return NT_SUCCESS(status) ? ProbeUserRange(output, outputLength, 1, true) : status;
}

NTSTATUS LockOutputBuffer(PIRP irp, IoRequest* request, PVOID output, ULONG length,
                          LOCK_OPERATION operation) {
    // The packet's first MDL, as IoAllocateMdl would make it for the packet.
    PMDL mdl = &request->OwnMdl;
    MmInitializeMdl(mdl, output, length);
    irp->MdlAddress = mdl;
    if (!request->UserRequest) {
        mdl->MdlFlags |= MDL_PAGES_LOCKED;
        return STATUS_SUCCESS;
    }
    return LockUserPages(mdl, operation);
}

} // namespace

NTSTATUS PrepareDeviceControlBuffers(PIRP irp, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                                     ULONG outputLength) {
    IoRequest* request = RequestOf(irp);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED: {
        const ULONG length = std::max(inputLength, outputLength);
        if (length == 0)
            return STATUS_SUCCESS;
        NTSTATUS checked = CheckBeforeAllocating(request, length, input, inputLength, output, outputLength);
        if (!NT_SUCCESS(checked))
            return checked;
        NTSTATUS status = AllocateSystemBuffer(irp, request, length, input, inputLength);
        if (!NT_SUCCESS(status) || outputLength == 0)
            return status;
        irp->Flags |= IRP_INPUT_OPERATION;
        irp->UserBuffer = output;
        request->CopyBackBuffer = output;
        request->CopyBackLength = outputLength;
        return STATUS_SUCCESS;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT: {
        // The second buffer is locked (and so probed) before the input's
        // system buffer is allocated. IN_DIRECT: the device reads it;
        // OUT_DIRECT: it writes it.
        if (outputLength != 0) {
            const LOCK_OPERATION operation =
                METHOD_FROM_CTL_CODE(code) == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess;
            NTSTATUS status = LockOutputBuffer(irp, request, output, outputLength, operation);
            if (!NT_SUCCESS(status))
                return status;
        }
        if (inputLength == 0)
            return STATUS_SUCCESS;
        NTSTATUS status = CheckBeforeAllocating(request, inputLength, input, inputLength, nullptr, 0);
        return NT_SUCCESS(status) ? AllocateSystemBuffer(irp, request, inputLength, input, inputLength) : status;
    }
    default: // METHOD_NEITHER: the driver gets the caller's own addresses and probes them itself
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        return STATUS_SUCCESS;
    }
}

void QueueToCurrentThread(PIRP irp) {
    IoRequest* request = RequestOf(irp);
    RequestList& list = ListOf(irp->Tail.Overlay.Thread);
    if (request->UserRequest) {
        request->Counted = true;
        list.Outstanding.fetch_add(1);
    }
    request->List = &list;
    std::lock_guard guard(list.Lock);
    InsertTailList(&list.Head, &irp->ThreadListEntry);
    request->InThreadList = true;
}

namespace {

// The requests of a thread (on one file, or on any), each with a reference
// taken so that it stays while it is cancelled.
std::vector<PIRP> ReferenceThreadRequests(PETHREAD thread, PFILE_OBJECT file) {
    std::vector<PIRP> found;
    RequestList& list = ListOf(thread);
    std::lock_guard guard(list.Lock);
    for (PLIST_ENTRY entry = list.Head.Flink; entry != &list.Head; entry = entry->Flink) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        if (irp->Tail.Overlay.Thread != thread || (file && irp->Tail.Overlay.OriginalFileObject != file))
            continue;
        RequestOf(irp)->References.fetch_add(1);
        found.push_back(irp);
    }
    return found;
}

ULONG CancelAll(const std::vector<PIRP>& requests) {
    for (PIRP irp : requests) {
        IoCancelIrp(irp);
        ReleaseRequest(irp);
    }
    return static_cast<ULONG>(requests.size());
}

} // namespace

ULONG CancelThreadRequestsOnFile(PFILE_OBJECT file) {
    return CancelAll(ReferenceThreadRequests(PsGetCurrentThread(), file));
}

void CancelThreadRequests(PETHREAD thread) {
    CancelAll(ReferenceThreadRequests(thread, nullptr));
    // What is still pending cannot be cancelled: it stays with the driver
    // until completed, and then completes into the caller's memory without
    // the APC of a thread that is gone.
    RequestList& list = ListOf(thread);
    std::lock_guard guard(list.Lock);
    for (PLIST_ENTRY entry = list.Head.Flink; entry != &list.Head;) {
        PIRP irp = CONTAINING_RECORD(entry, IRP, ThreadListEntry);
        entry = entry->Flink;
        if (irp->Tail.Overlay.Thread != thread)
            continue;
        IoRequest* request = RequestOf(irp);
        UnlinkFromThread(irp, request);
        request->ThreadGone = true;
        irp->Tail.Overlay.Thread = nullptr;
    }
}

void ForgetOutstandingRequests() {
    for (RequestList& list : g_requestLists) {
        std::lock_guard guard(list.Lock);
        while (!IsListEmpty(&list.Head)) {
            PIRP irp = CONTAINING_RECORD(list.Head.Flink, IRP, ThreadListEntry);
            IoRequest* request = RequestOf(irp);
            UnlinkFromThread(irp, request);
            request->ThreadGone = true;
            irp->Tail.Overlay.Thread = nullptr;
        }
    }
}

void FinishRequest(PIRP irp, IoRequest* request) {
    if (request->Counted)
        request->List->Outstanding.fetch_sub(1);
    CopyBackBufferedOutput(irp, request);
    ReleaseBuffers(irp, request);
    request->Final = irp->IoStatus;
    const NTSTATUS status = irp->IoStatus.Status;

    // A request that failed before it was pending returns its status to the
    // caller directly; nothing is written or signalled.
    const bool deliver =
        !NT_ERROR(status) || irp->PendingReturned || request->CallerWaits || !request->UserRequest;
    PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject;
    if (deliver) {
        if (irp->UserIosb)
            WriteStatusBlock(request, irp->UserIosb, request->Final);
        // The file's event is signalled before the caller's own event: a caller
        // woken by its event may issue the next request on the file at once,
        // which clears the file's event, and a late signal of this request
        // would then end that request's wait on the file too early.
        if (file) {
            file->FinalStatus = status;
            KeSetEvent(&file->Event, IO_NO_INCREMENT, FALSE);
        }
        if (irp->UserEvent)
            KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    }
    {
        std::lock_guard guard(ListOf(irp, request).Lock);
        PETHREAD thread = irp->Tail.Overlay.Thread;
        if (deliver && irp->Overlay.AsynchronousParameters.UserApcRoutine && thread && !request->ThreadGone)
            QueueCompletionApcLocked(irp, thread);
        UnlinkFromThread(irp, request);
    }
    ReleaseCallerEvent(irp, request);
    irp->UserEvent = nullptr;
    // The caller that waits says so before it looks at Finished, and this
    // looks at its flag after setting Finished (both in one total order): a
    // caller that found the request finished never waits, one that did not
    // is woken. A request finished within its dispatch sets no event.
    request->Finished.store(true);
    if (request->CallerWaits && request->CallerWaiting.load())
        KeSetEvent(&request->Done, IO_NO_INCREMENT, FALSE);
    if (file)
        DereferenceFileObject(file, request->FileHeader);
    ReleaseRequest(irp);
}

void AbortRequest(PIRP irp) {
    IoRequest* request = RequestOf(irp);
    ReleaseBuffers(irp, request);
    {
        std::lock_guard guard(ListOf(irp, request).Lock);
        UnlinkFromThread(irp, request);
    }
    ReleaseCallerEvent(irp, request);
    if (PFILE_OBJECT file = irp->Tail.Overlay.OriginalFileObject)
        DereferenceFileObject(file, request->FileHeader);
    ReleaseRequest(irp);
}

namespace {

// The caller of a request left pending waits for its end (see FinishRequest).
void WaitUntilFinished(IoRequest* request, KPROCESSOR_MODE mode) {
    KeInitializeEvent(&request->Done, NotificationEvent, FALSE);
    request->CallerWaiting.store(true);
    if (!request->Finished.load())
        KeWaitForSingleObject(&request->Done, Executive, mode, FALSE, nullptr);
}

} // namespace

NTSTATUS SendFileRequestAndWait(PDEVICE_OBJECT device, PFILE_OBJECT file, UCHAR majorFunction,
                                const IO_STACK_LOCATION* parameters, ULONG_PTR* information) {
    PIRP irp = AllocateRequestIrp(device->StackSize);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    IoRequest* request = RequestOf(irp);
    request->CallerWaits = true;
    request->Process = PsGetCurrentProcess();
    request->References.fetch_add(1); // ours, until we have read the result
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Flags = IRP_SYNCHRONOUS_API | (majorFunction == IRP_MJ_CREATE  ? IRP_CREATE_OPERATION
                                        : majorFunction == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION
                                                                        : 0);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    if (parameters)
        stack->Parameters = parameters->Parameters;
    stack->MajorFunction = majorFunction;
    stack->FileObject = file;

    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING)
        WaitUntilFinished(request, KernelMode);
    if (request->Finished.load(std::memory_order_acquire)) {
        status = request->Final.Status;
        if (information)
            *information = request->Final.Information;
    }
    ReleaseRequest(irp);
    return status;
}

NTSTATUS UserDeviceControl(const DeviceControlParameters& parameters, ULONG_PTR* information) {
    *information = 0;
    ob::ObjectReference fileReference;
    NTSTATUS status = ob::ReferenceByHandle(parameters.FileHandle, 0, *IoFileObjectType, UserMode, &fileReference);
    if (!NT_SUCCESS(status))
        return status;
    auto* file = static_cast<PFILE_OBJECT>(fileReference.Body);

    // The access a code asks for must have been granted to the handle.
    const ULONG required = (parameters.IoControlCode >> 14) & 3;
    if (((required & FILE_READ_ACCESS) && !(fileReference.GrantedAccess & FILE_READ_DATA)) ||
        ((required & FILE_WRITE_ACCESS) && !(fileReference.GrantedAccess & FILE_WRITE_DATA))) {
        ob::Release(fileReference);
        return STATUS_ACCESS_DENIED;
    }
    // A driver being unloaded only gets the cleanup and close of its files.
    if (DriverIsGoing(file->DeviceObject)) {
        ob::Release(fileReference);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    if (parameters.IoStatusBlock) {
        status = ProbeUserRange(parameters.IoStatusBlock, sizeof(IO_STATUS_BLOCK), sizeof(ULONG), true);
        if (!NT_SUCCESS(status)) {
            ob::Release(fileReference);
            return status;
        }
    }
    ob::ObjectReference eventReference;
    PKEVENT event = nullptr;
    if (parameters.EventHandle) {
        status = ob::ReferenceByHandle(parameters.EventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                       &eventReference);
        if (!NT_SUCCESS(status)) {
            ob::Release(fileReference);
            return status;
        }
        event = static_cast<PKEVENT>(eventReference.Body);
        KeClearEvent(event);
    }

    PDEVICE_OBJECT device = IoGetRelatedDeviceObject(file);
    PIRP irp = AllocateRequestIrp(device->StackSize);
    if (!irp) {
        if (event)
            ob::Release(eventReference);
        ob::Release(fileReference);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoRequest* request = RequestOf(irp);
    request->UserRequest = true;
    request->FileHeader = fileReference.Header;
    request->EventHeader = eventReference.Header;
    request->CallerWaits = (file->Flags & FO_SYNCHRONOUS_IO) != 0;
    request->Process = PsGetCurrentProcess();
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file; // the request holds our file reference
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->UserIosb = parameters.IoStatusBlock;
    irp->UserEvent = event;
    irp->Overlay.AsynchronousParameters.UserApcRoutine = parameters.ApcRoutine;
    irp->Overlay.AsynchronousParameters.UserApcContext = parameters.ApcContext;
    if (request->CallerWaits)
        irp->Flags |= IRP_SYNCHRONOUS_API;

    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = file;
    stack->Parameters.DeviceIoControl.IoControlCode = parameters.IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = parameters.InputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = parameters.OutputLength;
    status =
        PrepareDeviceControlBuffers(irp, parameters.IoControlCode, parameters.InputBuffer,
                                    parameters.InputLength, parameters.OutputBuffer, parameters.OutputLength);
    if (!NT_SUCCESS(status)) {
        AbortRequest(irp);
        return status;
    }

    // The file's event is set only by a completion. Clearing an event that is
    // clear already takes no dispatcher lock.
    KeClearEvent(&file->Event);
    request->References.fetch_add(1); // ours, until we have read the result
    QueueToCurrentThread(irp);
    status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING && request->CallerWaits)
        WaitUntilFinished(request, UserMode);
    if (request->Finished.load(std::memory_order_acquire)) {
        if (request->CallerWaits)
            status = request->Final.Status;
        *information = request->Final.Information;
    }
    ReleaseRequest(irp);
    return status;
}

} // namespace ntemu::io

using namespace ntemu::io;

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock) {
    PIRP irp = AllocateRequestIrp(DeviceObject->StackSize);
    if (!irp)
        return nullptr;
    IoRequest* request = RequestOf(irp);
    request->Process = PsGetCurrentProcess();
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (!NT_SUCCESS(PrepareDeviceControlBuffers(irp, IoControlCode, InputBuffer, InputBufferLength,
                                                OutputBuffer, OutputBufferLength))) {
        AbortRequest(irp);
        return nullptr;
    }
    return irp;
}

ULONG ntemu::IoOutstandingUserRequests() {
    ULONG count = 0;
    for (const RequestList& list : g_requestLists)
        count += list.Outstanding.load();
    return count;
}

PEPROCESS IoGetRequestorProcess(PIRP Irp) {
    IoRequest* request = RequestOf(Irp);
    return request ? request->Process : nullptr;
}
