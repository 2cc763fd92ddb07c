// The kernel side of the system-call boundary: checks the calling thread,
// decodes one request record, captures what it names in the caller's memory
// and runs the call with UserMode as the previous mode.
#include "syscall_internal.h"

#include <nt/ex.h>

#include <new>
#include <string>

namespace ntemu::sys {

namespace {

// The longest object name a caller may pass (bytes of UTF-16).
constexpr ULONG kMaximumNameBytes = 0xFFFE;

} // namespace

// Fills both forms of the name: Text owns the characters and String points into it. Code that
// changes Text afterwards must set String again, as UserObjectName does.
NTSTATUS CaptureName(const UserSpan& span, CapturedName& name) {
    // An odd length cannot be whole UTF-16 units. The limit, 65534, is the largest even number a
    // USHORT holds, so the two casts below lose nothing.
    if (span.Length % sizeof(WCHAR) != 0 || span.Length > kMaximumNameBytes)
        return STATUS_OBJECT_NAME_INVALID;
    name.Text.resize(span.Length / sizeof(WCHAR));
    NTSTATUS status = io::CopyFromUser(name.Text.data(), UserPointer<void>(span.Address), span.Length);
    if (!NT_SUCCESS(status))
        return status;
    // An empty name gets a null buffer with length 0, the usual form of an empty UNICODE_STRING.
    name.String.Buffer = name.Text.empty() ? nullptr : name.Text.data();
    name.String.Length = static_cast<USHORT>(span.Length);
    name.String.MaximumLength = static_cast<USHORT>(span.Length);
    return STATUS_SUCCESS;
}

// On success the caller owns a reference and must release it; on failure none is held. The
// waitable points into the object, so it is good only while that reference lasts.
NTSTATUS ReferenceWaitable(UserHandle handle, ob::ObjectReference* object, PVOID* waitable) {
    NTSTATUS status = ob::ReferenceByHandle(ToKernelHandle(handle), SYNCHRONIZE, nullptr, UserMode, object);
    if (!NT_SUCCESS(status))
        return status;
    // A wait on a file is a wait on the event inside its file object, so the pointer to wait on
    // differs from the object's body.
    if (object->Type == *IoFileObjectType) {
        *waitable = &static_cast<PFILE_OBJECT>(object->Body)->Event;
        return STATUS_SUCCESS;
    }
    if (object->Type == *ExEventObjectType || object->Type == *PsProcessType || object->Type == *PsThreadType) {
        *waitable = object->Body;
        return STATUS_SUCCESS;
    }
    // The handle was valid but its type cannot be waited on, so the reference taken above is given
    // back before failing.
    ob::Release(*object);
    return STATUS_OBJECT_TYPE_MISMATCH;
}

// For callers that work with body pointers instead of an ObjectReference. The reference is not
// released here: it passes to the caller along with *object.
NTSTATUS ReferenceWaitableObject(UserHandle handle, PVOID* object, PVOID* waitable) {
    ob::ObjectReference reference;
    NTSTATUS status = ReferenceWaitable(handle, &reference, waitable);
    if (NT_SUCCESS(status))
        *object = reference.Body;
    return status;
}

namespace {

// User mode may not ask for kernel handles or permanent objects.
ULONG UserAttributes(ULONG attributes) {
    // Other bits are dropped silently instead of failing the call: OBJ_KERNEL_HANDLE |
    // OBJ_CASE_INSENSITIVE (0x240) becomes 0x40.
    return attributes & (OBJ_INHERIT | OBJ_CASE_INSENSITIVE | OBJ_OPENIF);
}

// An address of 0 means the caller wants no status block. A failed copy is ignored: the operation
// has already taken effect, and the call's own status still reports it.
void WriteStatusBlock(ULONG64 address, NTSTATUS status, ULONG_PTR information) {
    if (address == 0)
        return;
    // Both fields are pointer-sized. The cast to ULONG first keeps a negative status from being
    // sign-extended, so 0xC0000001 leaves the upper half of a 64-bit field zero.
    struct {
        ULONG_PTR Status;
        ULONG_PTR Information;
    } image = {static_cast<ULONG>(status), information};
    (void)io::CopyToUser(UserPointer<void>(address), &image, sizeof(image));
}

// Works in two steps: OpenDevice yields a referenced file object, then ObInsertObject trades that
// reference for a handle. Until the second step succeeds, nothing is reported to the caller.
NTSTATUS CreateFile(const SysCreateFileArgs& args, SysReply& reply) {
    CapturedName name;
    NTSTATUS status = CaptureName(args.ObjectName, name);
    if (!NT_SUCCESS(status))
        return status;
    io::OpenParameters parameters{};
    // Points at the local capture, which therefore has to stay in scope until OpenDevice returns.
    parameters.Name = &name.String;
    parameters.Attributes = UserAttributes(args.Attributes);
    parameters.DesiredAccess = args.DesiredAccess;
    parameters.FileAttributes = args.FileAttributes;
    parameters.ShareAccess = args.ShareAccess;
    parameters.Disposition = args.CreateDisposition;
    parameters.Options = args.CreateOptions;
    parameters.Mode = UserMode;
    PFILE_OBJECT file = nullptr;
    ULONG_PTR information = 0;
    status = io::OpenDevice(parameters, &file, &information);
    if (!NT_SUCCESS(status))
        return status;
    HANDLE handle = nullptr;
    // The file object's reference becomes the handle's; a failure here closes it again.
    status = ObInsertObject(file, nullptr, args.DesiredAccess, 0, nullptr, &handle);
    if (!NT_SUCCESS(status))
        return status;
    reply.Handle = ToUserHandle(handle);
    reply.Value = information;
    WriteStatusBlock(args.IoStatusBlock, STATUS_SUCCESS, information);
    return STATUS_SUCCESS;
}

// Captures nothing itself: the buffers and the status block go on to io::UserDeviceControl as user
// addresses with their lengths.
NTSTATUS DeviceIoControl(const SysDeviceIoControlArgs& args, SysReply& reply) {
    io::DeviceControlParameters parameters{};
    parameters.FileHandle = ToKernelHandle(args.FileHandle);
    parameters.EventHandle = args.Event ? ToKernelHandle(args.Event) : nullptr;
    // Still the 32-bit value from the process's routine table, only given the pointer type the I/O
    // structures expect. It must not be called as a function in the kernel; it is resolved on the
    // way back to user mode.
    parameters.ApcRoutine = reinterpret_cast<PIO_APC_ROUTINE>(static_cast<ULONG_PTR>(args.ApcRoutine));
    parameters.ApcContext = UserPointer<void>(args.ApcContext);
    parameters.IoStatusBlock = UserPointer<IO_STATUS_BLOCK>(args.IoStatusBlock);
    parameters.IoControlCode = args.IoControlCode;
    parameters.InputBuffer = UserPointer<void>(args.Input.Address);
    parameters.InputLength = args.Input.Length;
    parameters.OutputBuffer = UserPointer<void>(args.Output.Address);
    parameters.OutputLength = args.Output.Length;
    ULONG_PTR information = 0;
    NTSTATUS status = io::UserDeviceControl(parameters, &information);
    // Set for every status, because a warning such as STATUS_BUFFER_OVERFLOW can come with a count
    // of bytes transferred.
    reply.Value = information;
    return status;
}

NTSTATUS CancelIoFile(const SysCancelIoFileArgs& args) {
    PVOID file = nullptr;
    // Asks for no particular access, so a handle's granted rights do not matter here, but the type
    // check ensures that the cast to PFILE_OBJECT below holds. The reference keeps the file object
    // alive during the cancellation.
    NTSTATUS status = ObReferenceObjectByHandle(ToKernelHandle(args.FileHandle), 0, *IoFileObjectType,
                                                UserMode, &file, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    io::CancelThreadRequestsOnFile(static_cast<PFILE_OBJECT>(file));
    ObDereferenceObject(file);
    // This block belongs to the cancel call itself; it is not the status block of a request being
    // cancelled.
    WriteStatusBlock(args.IoStatusBlock, STATUS_SUCCESS, 0);
    return STATUS_SUCCESS;
}

NTSTATUS Close(const SysCloseArgs& args) {
    return ObCloseHandle(ToKernelHandle(args.Handle), UserMode);
}

// ---- events and waits ------------------------------------------------------------------------------
// Named objects of user mode live below \BaseNamedObjects: a bare name goes
// there, and an absolute name elsewhere is refused.
NTSTATUS UserObjectName(const UserSpan& span, CapturedName& name, bool& named) {
    NTSTATUS status = CaptureName(span, name);
    if (!NT_SUCCESS(status))
        return status;
    // An empty name is not an error at this level. Callers decide: CreateEvent makes an unnamed
    // event, OpenEvent fails.
    named = !name.Text.empty();
    if (!named)
        return STATUS_SUCCESS;
    static const std::u16string kDirectory = u"\\BaseNamedObjects\\";
    if (name.Text.front() == u'\\') {
        // The directory prefix has 18 characters and at least one must follow, so the bare
        // directory is refused. The comparison is exact, case included.
        if (name.Text.size() <= kDirectory.size() || name.Text.compare(0, kDirectory.size(), kDirectory) != 0)
            return STATUS_ACCESS_DENIED;
    } else {
        // "Ready" becomes "\BaseNamedObjects\Ready", 23 characters or 46 bytes.
        name.Text = kDirectory + name.Text;
    }
    // String still describes the text as captured. Prefixing may have moved the buffer and has
    // changed the length, so both are set anew.
    name.String.Buffer = name.Text.data();
    name.String.Length = name.String.MaximumLength = static_cast<USHORT>(name.Text.size() * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS CreateEvent(const SysCreateEventArgs& args, SysReply& reply) {
    // The type arrives as a plain number. Only 0 (NotificationEvent) and 1 (SynchronizationEvent)
    // exist, so it is checked before the cast to the enum.
    if (args.EventType > SynchronizationEvent)
        return STATUS_INVALID_PARAMETER;
    CapturedName name;
    bool named = false;
    NTSTATUS status = UserObjectName(args.ObjectName, name, named);
    if (!NT_SUCCESS(status))
        return status;
    OBJECT_ATTRIBUTES attributes;
    // The attributes keep a pointer to name.String, so the capture must live until ZwCreateEvent
    // returns. An unnamed event passes null rather than an empty string.
    InitializeObjectAttributes(&attributes, named ? &name.String : nullptr, UserAttributes(args.Attributes),
                               nullptr, nullptr);
    HANDLE handle = nullptr;
    status = ZwCreateEvent(&handle, args.DesiredAccess, &attributes, static_cast<EVENT_TYPE>(args.EventType),
                           args.InitialState != 0);
    if (NT_SUCCESS(status))
        reply.Handle = ToUserHandle(handle);
    return status;
}

NTSTATUS OpenEvent(const SysOpenEventArgs& args, SysReply& reply) {
    CapturedName name;
    bool named = false;
    NTSTATUS status = UserObjectName(args.ObjectName, name, named);
    if (!NT_SUCCESS(status))
        return status;
    // Without a name there is nothing to look up.
    if (!named)
        return STATUS_OBJECT_NAME_INVALID;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name.String, UserAttributes(args.Attributes), nullptr, nullptr);
    HANDLE handle = nullptr;
    status = ZwOpenEvent(&handle, args.DesiredAccess, &attributes);
    if (NT_SUCCESS(status))
        reply.Handle = ToUserHandle(handle);
    return status;
}

// Insists on the event type, which makes the callers' cast of Body to PKEVENT valid, and on the
// right to modify the event's state. On success the caller must release the reference.
NTSTATUS ReferenceUserEvent(UserHandle handle, ob::ObjectReference* event) {
    return ob::ReferenceByHandle(ToKernelHandle(handle), EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, event);
}

NTSTATUS SetEvent(const SysEventArgs& args, SysReply& reply) {
    ob::ObjectReference event;
    NTSTATUS status = ReferenceUserEvent(args.EventHandle, &event);
    if (!NT_SUCCESS(status))
        return status;
    // KeSetEvent returns the state before the call, nonzero if the event was already signaled. The
    // reference held here keeps the event alive even if another thread closes the handle
    // meanwhile.
    reply.Value = static_cast<ULONG>(KeSetEvent(static_cast<PKEVENT>(event.Body), IO_NO_INCREMENT, FALSE));
    ob::Release(event);
    return STATUS_SUCCESS;
}

NTSTATUS ResetEvent(const SysEventArgs& args, SysReply& reply) {
    ob::ObjectReference event;
    NTSTATUS status = ReferenceUserEvent(args.EventHandle, &event);
    if (!NT_SUCCESS(status))
        return status;
    // KeResetEvent is used rather than KeClearEvent because it returns the earlier state, which
    // the caller may have asked for.
    reply.Value = static_cast<ULONG>(KeResetEvent(static_cast<PKEVENT>(event.Body)));
    ob::Release(event);
    return STATUS_SUCCESS;
}

// Turns flag and value back into the optional pointer the wait routines take, null meaning no time
// limit. The result points into storage, which must outlive the wait.
PLARGE_INTEGER TimeoutOf(ULONG hasTimeout, LONGLONG value, LARGE_INTEGER& storage) {
    if (!hasTimeout)
        return nullptr;
    storage.QuadPart = value;
    return &storage;
}

NTSTATUS WaitForSingleObject(const SysWaitForSingleObjectArgs& args) {
    LARGE_INTEGER timeout;
    return NtWaitForSingleObject(ToKernelHandle(args.Handle), args.Alertable != 0,
                                 TimeoutOf(args.HasTimeout, args.Timeout, timeout));
}

NTSTATUS WaitForMultipleObjects(const SysWaitForMultipleObjectsArgs& args) {
    // The count bounds every index into the fixed arrays below, so it is checked here whatever the
    // stub has already checked.
    if (args.Count == 0 || args.Count > SysMaximumWaitObjects)
        return STATUS_INVALID_PARAMETER;
    // Only the entries in use are written: a wait for two objects touches
    // two of each.
    ob::ObjectHeader* held[SysMaximumWaitObjects];
    PVOID waitables[SysMaximumWaitObjects];
    NTSTATUS status = STATUS_SUCCESS;
    // Counts the references held so far, so that cleanup covers exactly those. If the third of
    // five handles fails, it stays 2 and only held[0] and held[1] are released.
    ULONG referenced = 0;
    for (; referenced < args.Count; ++referenced) {
        ob::ObjectReference object;
        status = ReferenceWaitable(args.Handles[referenced], &object, &waitables[referenced]);
        if (!NT_SUCCESS(status))
            break;
        held[referenced] = object.Header;
    }
    if (NT_SUCCESS(status)) {
        // The wait blocks built into a thread are enough for only a few objects, so a longer wait
        // needs an array from the caller. It must stay in place until the wait ends.
        KWAIT_BLOCK blocks[SysMaximumWaitObjects];
        LARGE_INTEGER timeout;
        status = KeWaitForMultipleObjects(args.Count, waitables, args.WaitAll ? WaitAll : WaitAny,
                                          UserRequest, UserMode, args.Alertable != 0,
                                          TimeoutOf(args.HasTimeout, args.Timeout, timeout), blocks);
    }
    // Runs after success and failure alike, and only once the wait is over, because the waitables
    // point into these objects.
    for (ULONG i = 0; i < referenced; ++i)
        ob::Dereference(held[i]);
    return status;
}

NTSTATUS DelayExecution(const SysDelayExecutionArgs& args) {
    LARGE_INTEGER interval;
    interval.QuadPart = args.Interval;
    return KeDelayExecutionThread(UserMode, args.Alertable != 0, &interval);
}

// Doubles as the APC's rundown routine, which runs in place of delivery when the thread ends with
// the APC still pending.
VOID FreeUserApc(PKAPC apc) {
    delete apc;
}
// Runs at delivery, ahead of the user routine. The routine and its arguments have been taken out
// of the APC by then, so the APC can be freed here.
VOID UserApcKernelRoutine(PKAPC apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
    FreeUserApc(apc);
}

NTSTATUS QueueApcThread(const SysQueueApcThreadArgs& args) {
    PVOID thread = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(ToKernelHandle(args.ThreadHandle), THREAD_SET_CONTEXT,
                                                *PsThreadType, UserMode, &thread, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The routine value has meaning only in the caller's own routine table, so a thread of another
    // process could not resolve it.
    if (PsGetThreadProcess(static_cast<PETHREAD>(thread)) != PsGetCurrentProcess()) {
        ObDereferenceObject(thread);
        return STATUS_ACCESS_DENIED;
    }
    // Allocated for each call, since a queued APC outlives it. One of three paths deletes it: the
    // kernel routine at delivery, the rundown routine, or the failed insertion below.
    auto* apc = new (std::nothrow) KAPC;
    if (!apc) {
        ObDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The routine's three arguments are the normal routine's context and its two system arguments.
    KeInitializeApc(apc, reinterpret_cast<PKTHREAD>(thread), OriginalApcEnvironment, UserApcKernelRoutine,
                    FreeUserApc, reinterpret_cast<PKNORMAL_ROUTINE>(static_cast<ULONG_PTR>(args.ApcRoutine)),
                    UserMode, UserPointer<void>(args.Argument1));
    // If the insertion fails, neither APC routine will run, so the APC is deleted here. After a
    // success it must not be touched again: the target thread may already have received and freed
    // it.
    if (!KeInsertQueueApc(apc, UserPointer<void>(args.Argument2), UserPointer<void>(args.Argument3), 0)) {
        delete apc;
        status = STATUS_THREAD_IS_TERMINATING;
    }
    ObDereferenceObject(thread);
    return status;
}

// The number alone tells which member of Args is meaningful, so each case must read the member its
// stub filled. Handlers with no result beyond the status do not get the reply.
NTSTATUS Dispatch(const SysRequest& request, SysReply& reply) {
    switch (request.Number) {
    case SysCall::CreateFile:
        return CreateFile(request.Args.CreateFile, reply);
    case SysCall::DeviceIoControlFile:
        return DeviceIoControl(request.Args.DeviceIoControl, reply);
    case SysCall::CancelIoFile:
        return CancelIoFile(request.Args.CancelIoFile);
    case SysCall::Close:
        return Close(request.Args.Close);
    case SysCall::CreateEvent:
        return CreateEvent(request.Args.CreateEvent, reply);
    case SysCall::OpenEvent:
        return OpenEvent(request.Args.OpenEvent, reply);
    case SysCall::SetEvent:
        return SetEvent(request.Args.Event, reply);
    case SysCall::ResetEvent:
        return ResetEvent(request.Args.Event, reply);
    case SysCall::WaitForSingleObject:
        return WaitForSingleObject(request.Args.WaitForSingleObject);
    case SysCall::WaitForMultipleObjects:
        return WaitForMultipleObjects(request.Args.WaitForMultipleObjects);
    case SysCall::DelayExecution:
        return DelayExecution(request.Args.DelayExecution);
    case SysCall::QueueApcThread:
        return QueueApcThread(request.Args.QueueApcThread);
    // Numbers not listed above go to the registry's switch, which answers
    // STATUS_INVALID_SYSTEM_SERVICE for those it does not know either.
    default:
        return RegistryCall(request, reply);
    }
}

} // namespace
} // namespace ntemu::sys

namespace ntemu {

// Dispatch is passed as a callback instead of being called directly, so every request goes through
// EnterSystemService before its handler runs.
NTSTATUS SystemCall(const SysRequest& request, SysReply& reply) {
    return sys::EnterSystemService(request, reply, sys::Dispatch);
}

} // namespace ntemu
