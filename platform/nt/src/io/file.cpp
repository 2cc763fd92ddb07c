// File objects: opening a device by name (IRP_MJ_CREATE), IRP_MJ_CLEANUP when
// the last handle closes and IRP_MJ_CLOSE when the last reference goes.
#include "io_internal.h"

#include <ntemu/objects.h>

#include <mutex>
#include <new>
#include <optional>

namespace ntemu::io {
namespace {

// Either synchronous option gives FO_SYNCHRONOUS_IO, and only the alertable one adds
// FO_ALERTABLE_IO: FILE_SYNCHRONOUS_IO_ALERT yields both flags, and options with neither bit yield
// 0.
ULONG FileFlagsFor(ULONG options) {
    ULONG flags = 0;
    if (options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT))
        flags |= FO_SYNCHRONOUS_IO;
    if (options & FILE_SYNCHRONOUS_IO_ALERT)
        flags |= FO_ALERTABLE_IO;
    return flags;
}

// Takes no reference on the device. On success the caller's own device reference passes to the
// file object, and DeleteFileObject drops it; on failure it stays with the caller, and *created is
// not written.
NTSTATUS CreateFileObject(PDEVICE_OBJECT device, PCUNICODE_STRING remainingName,
                          const OpenParameters& parameters, FileBody** created) {
    PVOID raw = nullptr;
    NTSTATUS status = ObCreateObject(parameters.Mode, *IoFileObjectType, nullptr, parameters.Mode, nullptr,
                                     sizeof(FileBody), 0, 0, &raw);
    if (!NT_SUCCESS(status))
        return status;
    // Constructs the body in the object manager's raw memory, so its string and vector are live.
    // DeleteFileObject matches this with an explicit destructor call.
    auto* body = new (raw) FileBody;
    PFILE_OBJECT file = &body->Object;
    file->Type = IO_TYPE_FILE;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    file->Flags = FileFlagsFor(parameters.Options);
    const ACCESS_MASK access = parameters.DesiredAccess;
    file->ReadAccess = (access & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) != 0;
    file->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL)) != 0;
    file->SharedRead = (parameters.ShareAccess & FILE_SHARE_READ) != 0;
    file->SharedWrite = (parameters.ShareAccess & FILE_SHARE_WRITE) != 0;
    file->SharedDelete = (parameters.ShareAccess & FILE_SHARE_DELETE) != 0;
    // Length counts bytes, so a Length of 8 copies 4 characters. The copy lets OpenDevice free the
    // remaining name as soon as this function returns.
    if (remainingName && remainingName->Length != 0)
        body->FileName.assign(remainingName->Buffer, remainingName->Length / sizeof(WCHAR));
    // Points into the body's own string, which must not change while drivers can see the file
    // object. An empty name gives a null buffer with length 0.
    file->FileName.Buffer = body->FileName.empty() ? nullptr : body->FileName.data();
    file->FileName.Length = static_cast<USHORT>(body->FileName.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = file->FileName.Length;
    KeInitializeEvent(&file->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&file->Event, NotificationEvent, FALSE);
    *created = body;
    return STATUS_SUCCESS;
}

// The security context and the stack location live in this frame and the request points at them,
// which works because the send waits for the request to finish.
NTSTATUS SendCreate(PFILE_OBJECT file, const OpenParameters& parameters, ULONG_PTR* information) {
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = parameters.DesiredAccess;
    security.FullCreateOptions = parameters.Options;
    IO_STACK_LOCATION stack{};
    stack.Parameters.Create.SecurityContext = &security;
    // The disposition takes the top 8 bits and the options the low 24: disposition 1 with options
    // 0x20 gives 0x01000020.
    stack.Parameters.Create.Options = (parameters.Disposition << 24) | (parameters.Options & 0x00FFFFFF);
    stack.Parameters.Create.FileAttributes = static_cast<USHORT>(parameters.FileAttributes);
    stack.Parameters.Create.ShareAccess = static_cast<USHORT>(parameters.ShareAccess);
    return SendFileRequestAndWait(BodyOf(file)->StackTop(), file, IRP_MJ_CREATE, &stack, information);
}

} // namespace

NTSTATUS OpenDevice(const OpenParameters& parameters, PFILE_OBJECT* file, ULONG_PTR* information) {
    EnsureObjectTypes();
    *file = nullptr;
    *information = 0;
    if (!parameters.Name || parameters.Name->Length == 0)
        return STATUS_OBJECT_NAME_INVALID;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, parameters.Name, parameters.Attributes | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    PVOID object = nullptr;
    UNICODE_STRING remaining{};
    NTSTATUS status = ObLookupObjectName(&attributes, parameters.Mode, &object, &remaining);
    if (!NT_SUCCESS(status))
        return status;
    // The name can lead to an object of another type, so the cast to a device below is valid only
    // after this check.
    if (ObGetObjectType(object) != *IoDeviceObjectType) {
        ObFreeRemainingName(&remaining);
        ObDereferenceObject(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    auto* device = static_cast<PDEVICE_OBJECT>(object);
    std::vector<PDEVICE_OBJECT> above;
    // Success counts the open, so each later failure has to undo it with ReleaseDeviceOpen as well
    // as drop the lookup reference.
    status = CheckDeviceOpenable(device, &above);
    if (!NT_SUCCESS(status)) {
        ObFreeRemainingName(&remaining);
        ObDereferenceObject(device);
        return status;
    }

    FileBody* body = nullptr;
    status = CreateFileObject(device, &remaining, parameters, &body);
    ObFreeRemainingName(&remaining);
    if (!NT_SUCCESS(status)) {
        // No file object exists yet to take over the count and the reference, so both are given
        // back here.
        ReleaseDeviceOpen(device, above);
        ObDereferenceObject(device);
        return status;
    }
    // From here the file object holds the device references and the open count.
    body->DevicesAbove = std::move(above);
    status = SendCreate(&body->Object, parameters, information);
    if (!NT_SUCCESS(status)) {
        // Opened is still false, so DeleteFileObject will not release the open count and it must
        // be done here. The device's own reference is left to DeleteFileObject; dropping it here
        // too would release it twice.
        ReleaseDeviceOpen(device, body->DevicesAbove);
        body->DevicesAbove.clear();
        ObDereferenceObject(&body->Object); // no IRP_MJ_CLOSE for an open that failed
        return status;
    }
    // From now on CloseFileHandle sends the cleanup and DeleteFileObject sends the close and
    // releases the open count.
    body->Opened = true;
    body->GrantedAccess = parameters.DesiredAccess;
    *file = &body->Object;
    return STATUS_SUCCESS;
}

// The system handle count still includes the handle being closed, so 1 means the last one; with 2
// or more the file stays in use and nothing is sent.
void CloseFileHandle(PEPROCESS process, PVOID object, ACCESS_MASK, ULONG, ULONG systemHandles) {
    if (systemHandles != 1)
        return;
    FileBody* body = static_cast<FileBody*>(object);
    if (!body->Opened)
        return;
    // The driver cleans up in the context of the process whose handle this
    // was, also when another thread runs down an ending process.
    std::optional<ntemu::ProcessScope> attached;
    // The attachment lasts until the function returns, so it covers the whole cleanup request. A
    // null process, as IoGetDeviceObjectPointer passes, stays in the current context.
    if (process && process != PsGetCurrentProcess())
        attached.emplace(process);
    SendFileRequestAndWait(body->StackTop(), &body->Object, IRP_MJ_CLEANUP, nullptr, nullptr);
    body->Object.Flags |= FO_CLEANUP_COMPLETE;
}

// The order matters: the close needs the devices alive, the release needs the DevicesAbove list,
// and the destructor comes last because it destroys that list.
void DeleteFileObject(PVOID object) {
    FileBody* body = static_cast<FileBody*>(object);
    PFILE_OBJECT file = &body->Object;
    if (body->Opened) {
        SendFileRequestAndWait(body->StackTop(), file, IRP_MJ_CLOSE, nullptr, nullptr);
        ReleaseDeviceOpen(file->DeviceObject, body->DevicesAbove);
    }
    if (file->DeviceObject)
        ObDereferenceObject(file->DeviceObject);
    body->~FileBody();
}

namespace {

// Allocated per dereference and freed by RunDeferredDereference, since the queued item must stay
// valid until the worker has run it.
struct DeferredDereference {
    WORK_QUEUE_ITEM Item;
    PFILE_OBJECT File;
};

// The dereferences handed to workers and not yet run; the event is
// signalled while there are none.
struct DeferredDereferences {
    // Count and None change together under this lock, so the event always agrees with the count.
    std::mutex Lock;
    LONG Count = 0;
    KEVENT None;
    DeferredDereferences() { KeInitializeEvent(&None, NotificationEvent, TRUE); }
};

// Created on first use and never deleted, so workers can still reach it while the process's static
// objects are being destroyed.
DeferredDereferences& Deferred() {
    static DeferredDereferences* deferred = new DeferredDereferences;
    return *deferred;
}

// The reference is dropped before the count goes down, so a waiter on None wakes only after the
// resulting close has run.
VOID RunDeferredDereference(PVOID context) {
    auto* work = static_cast<DeferredDereference*>(context);
    ObDereferenceObject(work->File);
    delete work;
    DeferredDereferences& deferred = Deferred();
    std::lock_guard guard(deferred.Lock);
    if (--deferred.Count == 0)
        KeSetEvent(&deferred.None, IO_NO_INCREMENT, FALSE);
}

} // namespace

void ForgetDeferredDereferences() {
    DeferredDereferences& deferred = Deferred();
    std::lock_guard guard(deferred.Lock);
    deferred.Count = 0;
    KeSetEvent(&deferred.None, IO_NO_INCREMENT, FALSE);
}

void DereferenceFileObject(PFILE_OBJECT file, ob::ObjectHeader* header) {
    // The last reference sends IRP_MJ_CLOSE, which a driver gets at
    // PASSIVE_LEVEL: from a DPC the reference is handed to a worker thread.
    auto* work = KeGetCurrentIrql() == PASSIVE_LEVEL ? nullptr : new (std::nothrow) DeferredDereference;
    if (!work) {
        if (header)
            ob::Dereference(header);
        else
            ObDereferenceObject(file);
        return;
    }
    work->File = file;
    {
        DeferredDereferences& deferred = Deferred();
        std::lock_guard guard(deferred.Lock);
        // Counted before the item is queued, or the worker could decrement first. Only the step
        // from 0 to 1 clears the event: with two pending, the first worker leaves 1 and the second
        // reaches 0 and signals.
        if (deferred.Count++ == 0)
            KeClearEvent(&deferred.None);
    }
    ExInitializeWorkItem(&work->Item, RunDeferredDereference, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
}

} // namespace ntemu::io

namespace ntemu {

// Returns at once when nothing is pending, and otherwise waits without a timeout.
VOID IoWaitForDeferredCloses() {
    KeWaitForSingleObject(&io::Deferred().None, Executive, KernelMode, FALSE, nullptr);
}

} // namespace ntemu

using namespace ntemu::io;

// On failure neither output is written. On success the caller owns one reference to the file
// object, which also keeps the device in place; the device pointer carries no reference of its
// own.
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
                                  PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject) {
    OpenParameters parameters{};
    parameters.Name = ObjectName;
    parameters.Attributes = OBJ_KERNEL_HANDLE;
    parameters.DesiredAccess = DesiredAccess;
    parameters.Disposition = FILE_OPEN;
    parameters.Mode = KernelMode;
    PFILE_OBJECT file = nullptr;
    ULONG_PTR information = 0;
    NTSTATUS status = OpenDevice(parameters, &file, &information);
    if (!NT_SUCCESS(status))
        return status;
    // The caller keeps a reference and no handle: the handle a Windows caller
    // would have opened and closed again is cleaned up at once.
    CloseFileHandle(nullptr, file, DesiredAccess, 1, 1);
    *FileObject = file;
    *DeviceObject = IoGetRelatedDeviceObject(file);
    return STATUS_SUCCESS;
}
