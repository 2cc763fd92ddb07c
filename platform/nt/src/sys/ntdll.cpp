// The user-mode stubs of the system-call boundary: each packs its arguments
// into a request record, enters the kernel and unpacks the reply.
#include "../ps/user_mode.h"

#include <ntemu/syscall.h>

namespace {

using namespace ntemu;

// Widens the pointer to the record's fixed 64-bit field, so the record's layout does not depend on
// the pointer size. A null pointer becomes 0, which the kernel side reads as "not given" for
// optional arguments.
ULONG64 Address(const void* pointer) {
    return reinterpret_cast<ULONG_PTR>(pointer);
}

// Records only where the buffer is and its length in bytes. Nothing is read here: the kernel side
// copies through the address later, so the buffer must still be there while the call runs.
UserSpan SpanOf(const void* buffer, ULONG length) {
    return UserSpan{Address(buffer), length, 0};
}

// A null string gives an empty span, which the kernel side captures as an empty name. Length
// already counts bytes, so it passes unscaled: "Run" gives 6, not 3.
UserSpan SpanOf(PCUNICODE_STRING string) {
    if (!string)
        return UserSpan{};
    return SpanOf(string->Buffer, string->Length);
}

// Flattens the optional timeout into a flag and a value, because a null timeout (wait without
// limit) and a timeout of 0 (test and return at once) would otherwise both arrive as 0.
void SetTimeout(PLARGE_INTEGER timeout, ULONG& hasTimeout, LONGLONG& value) {
    hasTimeout = timeout ? 1 : 0;
    value = timeout ? timeout->QuadPart : 0;
}

// SystemCall needs a reply to write to; callers interested in the status alone pass none, and the
// local one is dropped.
NTSTATUS Call(const SysRequest& request, SysReply* reply = nullptr) {
    SysReply local;
    return SystemCall(request, reply ? *reply : local);
}

// Runs a call that opens or creates an object; *handle gets the new handle,
// or 0 when the call failed.
NTSTATUS CallForHandle(const SysRequest& request, UserHandle* handle) {
    SysReply reply;
    NTSTATUS status = Call(request, &reply);
    // NT_SUCCESS also accepts informational statuses such as STATUS_OBJECT_NAME_EXISTS, so a
    // create that opened an existing object still delivers its handle.
    if (handle)
        *handle = NT_SUCCESS(status) ? reply.Handle : 0;
    return status;
}

// The stub then fills the member of Args that belongs to this number. The kernel side picks the
// member by the same number, so the two choices must agree.
SysRequest RequestFor(SysCall number) {
    SysRequest request{};
    request.Number = number;
    return request;
}

} // namespace

namespace ntdll {

// The name and the status block cross as addresses. The kernel side writes the status block only
// once the file has a handle; after a failure the caller has the returned status alone.
NTSTATUS NtCreateFile(UserHandle* FileHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                      ULONG Attributes, PIO_STATUS_BLOCK IoStatusBlock, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions) {
    SysRequest request = RequestFor(SysCall::CreateFile);
    SysCreateFileArgs& args = request.Args.CreateFile;
    args.ObjectName = SpanOf(ObjectName);
    args.IoStatusBlock = Address(IoStatusBlock);
    args.DesiredAccess = DesiredAccess;
    args.Attributes = Attributes;
    args.FileAttributes = FileAttributes;
    args.ShareAccess = ShareAccess;
    args.CreateDisposition = CreateDisposition;
    args.CreateOptions = CreateOptions;
    return CallForHandle(request, FileHandle);
}

// The status block and both buffers cross as addresses, not copies. For a request that stays
// pending they must remain valid until it completes, not just until this call returns.
NTSTATUS NtDeviceIoControlFile(UserHandle FileHandle, UserHandle Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG IoControlCode,
                               PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                               ULONG OutputBufferLength) {
    SysRequest request = RequestFor(SysCall::DeviceIoControlFile);
    SysDeviceIoControlArgs& args = request.Args.DeviceIoControl;
    args.FileHandle = FileHandle;
    args.Event = Event;
    // The record carries a 32-bit value from the process's routine table, not the address.
    // ReturnToUserMode resolves it when the APC is delivered; true marks the routine as having the
    // I/O completion signature.
    args.ApcRoutine = ke::RegisterUserRoutine(reinterpret_cast<PVOID>(ApcRoutine), true);
    args.ApcContext = Address(ApcContext);
    args.IoStatusBlock = Address(IoStatusBlock);
    args.IoControlCode = IoControlCode;
    args.Input = SpanOf(InputBuffer, InputBufferLength);
    args.Output = SpanOf(OutputBuffer, OutputBufferLength);
    return Call(request);
}

NTSTATUS NtCancelIoFile(UserHandle FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
    SysRequest request = RequestFor(SysCall::CancelIoFile);
    request.Args.CancelIoFile.FileHandle = FileHandle;
    request.Args.CancelIoFile.IoStatusBlock = Address(IoStatusBlock);
    return Call(request);
}

// Serves handles the object manager closes, such as files and events. Registry keys have a call of
// their own, NtCloseKey, which ends in the registry's routine instead.
NTSTATUS NtClose(UserHandle Handle) {
    SysRequest request = RequestFor(SysCall::Close);
    request.Args.Close.Handle = Handle;
    return Call(request);
}

// A null or empty name makes an unnamed event, reachable through its handle only. The kernel side
// places a bare name below \BaseNamedObjects.
NTSTATUS NtCreateEvent(UserHandle* EventHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                       ULONG Attributes, ULONG EventType, BOOLEAN InitialState) {
    SysRequest request = RequestFor(SysCall::CreateEvent);
    SysCreateEventArgs& args = request.Args.CreateEvent;
    args.ObjectName = SpanOf(ObjectName);
    args.DesiredAccess = DesiredAccess;
    args.Attributes = Attributes;
    args.EventType = EventType;
    args.InitialState = InitialState;
    return CallForHandle(request, EventHandle);
}

// Unlike NtCreateEvent, this needs a name: a null one arrives as an empty span and comes back as
// STATUS_OBJECT_NAME_INVALID.
NTSTATUS NtOpenEvent(UserHandle* EventHandle, ACCESS_MASK DesiredAccess, PCUNICODE_STRING ObjectName,
                     ULONG Attributes) {
    SysRequest request = RequestFor(SysCall::OpenEvent);
    SysOpenEventArgs& args = request.Args.OpenEvent;
    args.ObjectName = SpanOf(ObjectName);
    args.DesiredAccess = DesiredAccess;
    args.Attributes = Attributes;
    return CallForHandle(request, EventHandle);
}

namespace {

// Setting and resetting share one argument record, and both answer with the event's earlier state
// in Value, so only the number differs.
NTSTATUS EventCall(SysCall number, UserHandle handle, PLONG previousState) {
    SysRequest request = RequestFor(number);
    request.Args.Event.EventHandle = handle;
    SysReply reply;
    NTSTATUS status = Call(request, &reply);
    // On failure the caller's variable keeps its old contents, unlike the handle of CallForHandle,
    // which is cleared.
    if (previousState && NT_SUCCESS(status))
        *previousState = static_cast<LONG>(reply.Value);
    return status;
}

} // namespace

NTSTATUS NtSetEvent(UserHandle EventHandle, PLONG PreviousState) {
    return EventCall(SysCall::SetEvent, EventHandle, PreviousState);
}

NTSTATUS NtResetEvent(UserHandle EventHandle, PLONG PreviousState) {
    return EventCall(SysCall::ResetEvent, EventHandle, PreviousState);
}

// A wait that times out returns STATUS_TIMEOUT, which NT_SUCCESS accepts; callers must compare the
// status itself to know that the object was signaled.
NTSTATUS NtWaitForSingleObject(UserHandle Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    SysRequest request = RequestFor(SysCall::WaitForSingleObject);
    SysWaitForSingleObjectArgs& args = request.Args.WaitForSingleObject;
    args.Handle = Handle;
    args.Alertable = Alertable;
    SetTimeout(Timeout, args.HasTimeout, args.Timeout);
    return Call(request);
}

// For a wait on any object, the status of a satisfied wait is the index of the object: 2 means
// Handles[2].
NTSTATUS NtWaitForMultipleObjects(ULONG Count, const UserHandle* Handles, BOOLEAN WaitAll, BOOLEAN Alertable,
                                  PLARGE_INTEGER Timeout) {
    // Must precede the copy below, since the record's handle array holds SysMaximumWaitObjects
    // entries. The kernel side checks the count again, because it takes requests as they come.
    if (Count == 0 || Count > SysMaximumWaitObjects || !Handles)
        return STATUS_INVALID_PARAMETER;
    SysRequest request = RequestFor(SysCall::WaitForMultipleObjects);
    SysWaitForMultipleObjectsArgs& args = request.Args.WaitForMultipleObjects;
    args.Count = Count;
    args.WaitAll = WaitAll;
    args.Alertable = Alertable;
    SetTimeout(Timeout, args.HasTimeout, args.Timeout);
    // The handles themselves go into the record, unlike names and buffers, so the kernel side has
    // no array to fetch from the caller's memory. Entries from Count on are not used.
    for (ULONG i = 0; i < Count; ++i)
        args.Handles[i] = Handles[i];
    return Call(request);
}

NTSTATUS NtDelayExecution(BOOLEAN Alertable, PLARGE_INTEGER Interval) {
    // A delay has no "without limit" form as the waits have, so there is no flag for a missing
    // interval, and it is refused before it would be dereferenced below.
    if (!Interval)
        return STATUS_ACCESS_VIOLATION;
    SysRequest request = RequestFor(SysCall::DelayExecution);
    request.Args.DelayExecution.Alertable = Alertable;
    // In units of 100 ns, negative for a time relative to now: -500000 sleeps 50 ms.
    request.Args.DelayExecution.Interval = Interval->QuadPart;
    return Call(request);
}

// The three arguments are carried as plain integers and handed to the routine unread, so they need
// not be pointers at all.
NTSTATUS NtQueueApcThread(UserHandle ThreadHandle, PPS_APC_ROUTINE ApcRoutine, PVOID ApcArgument1,
                          PVOID ApcArgument2, PVOID ApcArgument3) {
    SysRequest request = RequestFor(SysCall::QueueApcThread);
    SysQueueApcThreadArgs& args = request.Args.QueueApcThread;
    args.ThreadHandle = ThreadHandle;
    // The value is registered in the calling process's table. It resolves there because the kernel
    // side accepts only threads of the same process; false marks the plain three-argument form
    // rather than I/O completion.
    args.ApcRoutine = ke::RegisterUserRoutine(reinterpret_cast<PVOID>(ApcRoutine), false);
    args.Argument1 = Address(ApcArgument1);
    args.Argument2 = Address(ApcArgument2);
    args.Argument3 = Address(ApcArgument3);
    return Call(request);
}

// A Root of 0 means no root key: the kernel side passes a null root on, and Path has to stand by
// itself.
NTSTATUS NtOpenKey(UserHandle* KeyHandle, UserHandle Root, PCUNICODE_STRING Path, ACCESS_MASK DesiredAccess) {
    SysRequest request = RequestFor(SysCall::OpenKey);
    request.Args.OpenKey.Root = Root;
    request.Args.OpenKey.DesiredAccess = DesiredAccess;
    request.Args.OpenKey.Path = SpanOf(Path);
    return CallForHandle(request, KeyHandle);
}

// Reads the reply itself instead of using CallForHandle, because one reply carries two results:
// the handle, and the disposition in Value.
NTSTATUS NtCreateKey(UserHandle* KeyHandle, UserHandle Root, PCUNICODE_STRING Path, ACCESS_MASK DesiredAccess,
                     PCUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition) {
    SysRequest request = RequestFor(SysCall::CreateKey);
    SysCreateKeyArgs& args = request.Args.CreateKey;
    args.Root = Root;
    args.DesiredAccess = DesiredAccess;
    args.Options = CreateOptions;
    args.Path = SpanOf(Path);
    args.Class = SpanOf(Class);
    SysReply reply;
    NTSTATUS status = Call(request, &reply);
    if (KeyHandle)
        *KeyHandle = NT_SUCCESS(status) ? reply.Handle : 0;
    // Tells a new key (REG_CREATED_NEW_KEY, 1) from an existing one (REG_OPENED_EXISTING_KEY, 2);
    // left untouched when the call fails.
    if (Disposition && NT_SUCCESS(status))
        *Disposition = static_cast<ULONG>(reply.Value);
    return status;
}

namespace {

// For the calls whose only argument is the key and whose only result is the status.
NTSTATUS KeyCall(SysCall number, UserHandle key) {
    SysRequest request = RequestFor(number);
    request.Args.Key.Key = key;
    return Call(request);
}

NTSTATUS Query(SysRequest& request, PULONG resultLength) {
    SysReply reply;
    NTSTATUS status = Call(request, &reply);
    // Stored whatever the status is, since STATUS_BUFFER_TOO_SMALL is the case where the caller
    // needs it. A caller can ask with length 0, allocate that many bytes and ask again.
    if (resultLength)
        *resultLength = static_cast<ULONG>(reply.Value);
    return status;
}

// The index matters to EnumerateKey only; the kernel side does not read it for QueryKey, which
// passes 0.
NTSTATUS KeyQuery(SysCall number, UserHandle key, ULONG index, PVOID information, ULONG length,
                  PULONG resultLength) {
    SysRequest request = RequestFor(number);
    request.Args.QueryKey.Key = key;
    request.Args.QueryKey.Index = index;
    request.Args.QueryKey.Output = SpanOf(information, length);
    return Query(request, resultLength);
}

// Fills both selectors, but the kernel side reads just one: the name for QueryValueKey, the index
// for EnumerateValueKey.
NTSTATUS ValueQuery(SysCall number, UserHandle key, PCUNICODE_STRING name, ULONG index, PVOID information,
                    ULONG length, PULONG resultLength) {
    SysRequest request = RequestFor(number);
    request.Args.QueryValue.Key = key;
    request.Args.QueryValue.Index = index;
    request.Args.QueryValue.Name = SpanOf(name);
    request.Args.QueryValue.Output = SpanOf(information, length);
    return Query(request, resultLength);
}

} // namespace

NTSTATUS NtCloseKey(UserHandle KeyHandle) {
    return KeyCall(SysCall::CloseKey, KeyHandle);
}
NTSTATUS NtDeleteKey(UserHandle KeyHandle) {
    return KeyCall(SysCall::DeleteKey, KeyHandle);
}
NTSTATUS NtFlushKey(UserHandle KeyHandle) {
    return KeyCall(SysCall::FlushKey, KeyHandle);
}

// The answer is a SysKeyInformation header followed by the key's name and class, both without
// terminators.
NTSTATUS NtQueryKey(UserHandle KeyHandle, PVOID Information, ULONG Length, PULONG ResultLength) {
    return KeyQuery(SysCall::QueryKey, KeyHandle, 0, Information, Length, ResultLength);
}

NTSTATUS NtEnumerateKey(UserHandle KeyHandle, ULONG Index, PVOID Information, ULONG Length,
                        PULONG ResultLength) {
    return KeyQuery(SysCall::EnumerateKey, KeyHandle, Index, Information, Length, ResultLength);
}

// The answer is a SysValueInformation header, the value's name, then its data. A null ValueName
// becomes the empty name, which the registry uses for a key's default value.
NTSTATUS NtQueryValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName, PVOID Information, ULONG Length,
                         PULONG ResultLength) {
    return ValueQuery(SysCall::QueryValueKey, KeyHandle, ValueName, 0, Information, Length, ResultLength);
}

NTSTATUS NtEnumerateValueKey(UserHandle KeyHandle, ULONG Index, PVOID Information, ULONG Length,
                             PULONG ResultLength) {
    return ValueQuery(SysCall::EnumerateValueKey, KeyHandle, nullptr, Index, Information, Length,
                      ResultLength);
}

// DataSize is in bytes, and the kernel side refuses more than 1 MiB with STATUS_INVALID_PARAMETER.
// The data is copied during the call, so the buffer can be reused afterwards.
NTSTATUS NtSetValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName, ULONG Type, PCVOID Data,
                       ULONG DataSize) {
    SysRequest request = RequestFor(SysCall::SetValueKey);
    request.Args.SetValue.Key = KeyHandle;
    request.Args.SetValue.Type = Type;
    request.Args.SetValue.Name = SpanOf(ValueName);
    request.Args.SetValue.Data = SpanOf(Data, DataSize);
    return Call(request);
}

NTSTATUS NtDeleteValueKey(UserHandle KeyHandle, PCUNICODE_STRING ValueName) {
    SysRequest request = RequestFor(SysCall::DeleteValueKey);
    request.Args.DeleteValue.Key = KeyHandle;
    request.Args.DeleteValue.Name = SpanOf(ValueName);
    return Call(request);
}

} // namespace ntdll
