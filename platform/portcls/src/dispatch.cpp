// Port class's dispatch of a request by major function, and the request
// helpers it offers drivers: completing, and forwarding down the adapter's
// stack and waiting.
#include "portcls_internal.h"

#include <mutex>
#include <set>

namespace portcls {
namespace {

// The files port class opened, so that a file of the driver's own on the
// adapter device is never read as port class's.
std::mutex g_filesLock;
std::set<const FileContext*>& Files() {
    static auto* files = new std::set<const FileContext*>;
    return *files;
}

FileContext* ContextOf(PFILE_OBJECT file) {
    if (!file)
        return nullptr;
    auto* context = static_cast<FileContext*>(file->FsContext);
    std::lock_guard guard(g_filesLock);
    return context && Files().count(context) ? context : nullptr;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// An open names a subdevice ("\<name>") for its filter, or a pin of it
// ("\<name>\{pin} and the connection"). An adapter without subdevices has nothing
// to open; a name no subdevice has is not found.
NTSTATUS DispatchCreate(AdapterContext& adapter, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const WCHAR* name = file ? file->FileName.Buffer : nullptr;
    ULONG chars = file ? file->FileName.Length / sizeof(WCHAR) : 0;
    if (!name || chars < 2 || name[0] != u'\\')
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    ++name;
    --chars;
    ULONG nameChars = 0;
    while (nameChars < chars && name[nameChars] != u'\\')
        ++nameChars;
    PSUBDEVICE subdevice = FindSubdevice(adapter, name, nameChars);
    if (!subdevice)
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    NTSTATUS status = subdevice->Create(irp, file, name + nameChars, chars - nameChars);
    subdevice->Release();
    return Complete(irp, status);
}

NTSTATUS DispatchDeviceControl(PIRP irp) {
    FileContext* context = ContextOf(IoGetCurrentIrpStackLocation(irp)->FileObject);
    if (!context)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return context->DeviceControl(irp);
}

NTSTATUS DispatchCleanup(PIRP irp) {
    if (FileContext* context = ContextOf(IoGetCurrentIrpStackLocation(irp)->FileObject))
        context->Cleanup();
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (FileContext* context = ContextOf(file)) {
        {
            std::lock_guard guard(g_filesLock);
            Files().erase(context);
        }
        file->FsContext = nullptr;
        delete context;
    }
    return Complete(irp, STATUS_SUCCESS);
}

// Power requests must always let the power manager send the next one.
NTSTATUS RefuseRequest(PIRP irp) {
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(irp);
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS SignalForwardDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

NTSTATUS PassDown(AdapterContext& adapter, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter.NextDeviceInStack, irp);
}

NTSTATUS AttachFileContext(PFILE_OBJECT file, FileContext* context) {
    try {
        std::lock_guard guard(g_filesLock);
        Files().insert(context);
    } catch (const std::bad_alloc&) {
        delete context;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    file->FsContext = context;
    return STATUS_SUCCESS;
}

} // namespace portcls

using namespace portcls;

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    // A file opened before its adapter device was removed still gets its
    // cleanup and close here (the I/O manager keeps the deleted device for
    // them): the filter or pin it holds, and what that holds, go with them.
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CLEANUP:
        return DispatchCleanup(Irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(Irp);
    default:
        break;
    }
    AdapterContext* adapter = AdapterOf(DeviceObject);
    if (!adapter)
        return RefuseRequest(Irp);
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(*adapter, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(*adapter, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(*adapter, Irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(*adapter, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(Irp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status) {
    UNREFERENCED_PARAMETER(DeviceObject);
    if (Status == STATUS_PENDING) {
        IoMarkIrpPending(Irp);
        return STATUS_PENDING;
    }
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterContext* adapter = AdapterOf(DeviceObject);
    if (!adapter)
        return STATUS_INVALID_DEVICE_REQUEST;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(Irp);
    IoSetCompletionRoutine(Irp, SignalForwardDone, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(adapter->NextDeviceInStack, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = Irp->IoStatus.Status;
    }
    return status;
}
