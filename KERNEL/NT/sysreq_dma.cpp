// DMA buffers and views of card memory that the driver-wide device makes for
// a calling process: allocation, copies, mapping, and their release by the
// process that made them or when its handle is cleaned up. The driver keeps a
// record of each; user mode sees a buffer only by its cookie.
#include "sysreq.h"
#include "frame.h"
#include "dmabuf.h"
#include "usermap.h"

#include <cookie_table.h>

namespace {

enum class MemoryKind : ULONG { DmaBuffer, CardMemoryView };

// Kind of the buffers' cookies.
const ULONG DmaBufferCookieKind = 'DmaB';
// What the buffer requests report as the process of a view: the calling process.
const ULONG CallingProcess = 0xFFFFFFFF;

struct UserMemoryRecord {
    UserMemoryRecord* Next;
    MemoryKind Kind;
    ULONG Cookie; // DMA buffers: the identity user mode names them by
    ULONG CardNumber;
    ULONG Length;
    PDMA_ADAPTER Adapter;
    PHYSICAL_ADDRESS Physical;
    PVOID Kernel;
    PEPROCESS Process; // referenced while recorded
    PFILE_OBJECT File; // the handle the record was made through
    PVOID UserAddress; // the view in Process, null when there is none
};

// Records of every buffer and view; the device lock serialises all access.
UserMemoryRecord* UserMemoryRecords = nullptr;
hcx::CookieTable DmaBufferCookies;

ULONG UserWord(PVOID address) {
    return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(address));
}

UserMemoryRecord* NewRecord(MemoryKind kind, PFILE_OBJECT file) {
    auto* record = static_cast<UserMemoryRecord*>(AllocPool(sizeof(UserMemoryRecord), ALLOC_POOL_ZERO));
    if (!record)
        return nullptr;
    PEPROCESS process = PsGetCurrentProcess();
    if (!NT_SUCCESS(ObReferenceObjectByPointer(process, 0, *PsProcessType, KernelMode))) {
        FreePoolPtr(&record);
        return nullptr;
    }
    record->Kind = kind;
    record->Process = process;
    record->File = file;
    return record;
}

VOID Publish(UserMemoryRecord* record) {
    record->Next = UserMemoryRecords;
    UserMemoryRecords = record;
}

VOID Unlink(UserMemoryRecord* record) {
    for (UserMemoryRecord** link = &UserMemoryRecords; *link; link = &(*link)->Next) {
        if (*link == record) {
            *link = record->Next;
            return;
        }
    }
}

// Unmaps the view from the record's process, from whichever process this runs in.
bool UnmapRecordView(UserMemoryRecord* record) {
    if (!record->UserAddress)
        return true;
    if (record->Process == PsGetCurrentProcess())
        return UnmapFromProcess(&record->UserAddress, NtCurrentProcess()) != 0;
    HANDLE process;
    if (!NT_SUCCESS(ObOpenObjectByPointer(record->Process, OBJ_KERNEL_HANDLE, nullptr, 0, *PsProcessType,
                                          KernelMode, &process)))
        return false;
    const bool unmapped = UnmapFromProcess(&record->UserAddress, process) != 0;
    ZwClose(process);
    return unmapped;
}

// Gives back all the record holds and frees it; the record is not linked.
VOID DropRecord(UserMemoryRecord* record) {
    UnmapRecordView(record);
    if (record->Kind == MemoryKind::DmaBuffer) {
        FreeCommonDmaBuffer(record->Length, record->Adapter, record->Physical, record->Kernel);
        if (record->Cookie)
            DmaBufferCookies.Remove(record->Cookie, DmaBufferCookieKind);
    }
    ObDereferenceObject(record->Process);
    FreePoolPtr(&record);
}

// The calling process's DMA buffer of the cookie, or null.
UserMemoryRecord* FindCallersBuffer(ULONG cookie) {
    auto* record = DmaBufferCookies.LookupAs<UserMemoryRecord>(cookie, DmaBufferCookieKind);
    if (!record || record->Process != PsGetCurrentProcess())
        return nullptr;
    return record;
}

// The calling process's view at the user address, or null.
UserMemoryRecord* FindCallersView(ULONG userAddress) {
    for (UserMemoryRecord* record = UserMemoryRecords; record; record = record->Next) {
        if (record->Process == PsGetCurrentProcess() && record->UserAddress &&
            UserWord(record->UserAddress) == userAddress)
            return record;
    }
    return nullptr;
}

PDEVICE_OBJECT CardPdo(ULONG cardNumber) {
    CardRecord* card = CardRecordByNumber(cardNumber);
    if (!card || card->Slot >= MAX_CARDS)
        return nullptr;
    return TheDriverRecord->SlotPdo[card->Slot];
}

DmaBufferRequest ReadRequest(PIRP irp, ULONG inputLength) {
    DmaBufferRequest request{};
    RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, inputLength);
    return request;
}

// The new buffer's record with its view in the calling process.
NTSTATUS MakeDmaBuffer(const DmaBufferRequest& request, PFILE_OBJECT file, UserMemoryRecord** made) {
    PDEVICE_OBJECT pdo = CardPdo(request.CardNo);
    if (!pdo || request.Length == 0)
        return STATUS_INVALID_PARAMETER;
    UserMemoryRecord* record = NewRecord(MemoryKind::DmaBuffer, file);
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    record->CardNumber = request.CardNo;
    record->Length = request.Length;
    NTSTATUS status =
        AllocCommonDmaBuffer(pdo, request.Length, &record->Adapter, &record->Physical, &record->Kernel);
    if (NT_SUCCESS(status)) {
        record->Cookie = DmaBufferCookies.Insert(record, DmaBufferCookieKind);
        if (!record->Cookie)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        record->UserAddress =
            MapToProcess(record->Kernel, record->Length, NtCurrentProcess(), PAGE_READWRITE);
        if (!record->UserAddress)
            status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        DropRecord(record);
        return status;
    }
    *made = record;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS SysAllocDmaBuffer(PIRP Irp, ULONG InputLength, ULONG OutputLength, PFILE_OBJECT File) {
    if (InputLength != DMA_BUFFER_REQUEST_BYTES)
        return STATUS_INVALID_PARAMETER;
    if (OutputLength != DMA_BUFFER_REQUEST_BYTES)
        return STATUS_BUFFER_TOO_SMALL;
    // The reply carries a physical address the card can be programmed with.
    if (!CallerIsAdministrator())
        return STATUS_ACCESS_DENIED;
    const DmaBufferRequest request = ReadRequest(Irp, InputLength);
    UserMemoryRecord* record = nullptr;
    const NTSTATUS status = MakeDmaBuffer(request, File, &record);
    if (!NT_SUCCESS(status))
        return status;
    Publish(record);

    DmaBufferRequest reply{};
    reply.CardNo = request.CardNo;
    reply.Length = record->Length;
    reply.UserAddress = UserWord(record->UserAddress);
    reply.PhysicalAddress = static_cast<ULONGLONG>(record->Physical.QuadPart);
    reply.KernelAddress = record->Cookie;
    reply.Process = CallingProcess;
    RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, OutputLength);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &reply, DMA_BUFFER_REQUEST_BYTES);
    Irp->IoStatus.Information = DMA_BUFFER_REQUEST_BYTES;
    return STATUS_SUCCESS;
}

NTSTATUS SysFreeDmaBuffer(PIRP Irp, ULONG InputLength) {
    if (InputLength != DMA_BUFFER_REQUEST_BYTES)
        return STATUS_INVALID_PARAMETER;
    const DmaBufferRequest request = ReadRequest(Irp, InputLength);
    UserMemoryRecord* record = FindCallersBuffer(request.KernelAddress);
    if (!record)
        return STATUS_INVALID_PARAMETER;
    Unlink(record);
    DropRecord(record);
    return STATUS_SUCCESS;
}

NTSTATUS SysCopyDmaBuffer(PIRP Irp, ULONG InputLength, ULONG OutputLength, BOOLEAN ToBuffer) {
    if (InputLength != DMA_COPY_REQUEST_BYTES)
        return STATUS_INVALID_PARAMETER;
    const DmaBufferRequest request = ReadRequest(Irp, InputLength);
    UserMemoryRecord* record = FindCallersBuffer(request.KernelAddress);
    if (!record)
        return STATUS_INVALID_PARAMETER;
    // Offset + Count could wrap; these two cannot.
    if (request.Offset > record->Length || request.Count > record->Length - request.Offset)
        return STATUS_INVALID_PARAMETER;
    if (request.Count > OutputLength)
        return STATUS_INVALID_PARAMETER;
    if (request.Count == 0)
        return STATUS_SUCCESS;
    if (!Irp->MdlAddress || MmGetMdlByteCount(Irp->MdlAddress) < request.Count)
        return STATUS_INVALID_PARAMETER;
    auto* client = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority));
    if (!client)
        return STATUS_NO_MEMORY;
    PUCHAR buffer = static_cast<PUCHAR>(record->Kernel) + request.Offset;
    if (ToBuffer)
        RtlCopyMemory(buffer, client, request.Count);
    else
        RtlCopyMemory(client, buffer, request.Count);
    return STATUS_SUCCESS;
}

NTSTATUS SysMapCardMemory(PIRP Irp, ULONG InputLength, ULONG OutputLength, PFILE_OBJECT File) {
    if (InputLength != sizeof(CardMemoryMapRequest))
        return STATUS_INVALID_PARAMETER;
    if (OutputLength != sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    // The card's registers include the one that takes its DMA address.
    if (!CallerIsAdministrator())
        return STATUS_ACCESS_DENIED;
    CardMemoryMapRequest request;
    RtlCopyMemory(&request, Irp->AssociatedIrp.SystemBuffer, sizeof(request));
    CardRecord* card = CardRecordByNumber(request.CardNumber);
    if (!card || request.RangeIndex < 0 || request.RangeIndex >= static_cast<LONG>(card->MemoryCount) ||
        request.RangeIndex >= MAX_CARD_MEMORY_RANGES)
        return STATUS_INVALID_PARAMETER;
    UserMemoryRecord* record = NewRecord(MemoryKind::CardMemoryView, File);
    if (!record)
        return STATUS_INSUFFICIENT_RESOURCES;
    record->CardNumber = request.CardNumber;
    record->Kernel = card->MemoryBase[request.RangeIndex];
    record->Length = card->MemoryLength[request.RangeIndex];
    record->UserAddress = MapToProcess(record->Kernel, record->Length, NtCurrentProcess(), PAGE_READWRITE);
    if (!record->UserAddress) {
        DropRecord(record);
        return STATUS_UNSUCCESSFUL;
    }
    Publish(record);
    const ULONG userAddress = UserWord(record->UserAddress);
    RtlZeroMemory(Irp->AssociatedIrp.SystemBuffer, OutputLength);
    RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, &userAddress, sizeof(userAddress));
    Irp->IoStatus.Information = sizeof(userAddress);
    return STATUS_SUCCESS;
}

NTSTATUS SysUnmapCardMemory(PIRP Irp, ULONG InputLength) {
    if (InputLength != sizeof(ULONG))
        return STATUS_INVALID_PARAMETER;
    ULONG userAddress;
    RtlCopyMemory(&userAddress, Irp->AssociatedIrp.SystemBuffer, sizeof(userAddress));
    UserMemoryRecord* record = userAddress ? FindCallersView(userAddress) : nullptr;
    if (!record || !UnmapFromProcess(&record->UserAddress, NtCurrentProcess()))
        return STATUS_UNSUCCESSFUL;
    // A DMA buffer stays the caller's until it is freed; a card view is gone.
    if (record->Kind == MemoryKind::CardMemoryView) {
        Unlink(record);
        DropRecord(record);
    }
    return STATUS_SUCCESS;
}

VOID ReleaseUserMemory(PFILE_OBJECT File) {
    UserMemoryRecord** link = &UserMemoryRecords;
    while (*link) {
        UserMemoryRecord* record = *link;
        if (record->File != File) {
            link = &record->Next;
            continue;
        }
        *link = record->Next;
        DropRecord(record);
    }
}

ULONG UserMemoryRecordCount() {
    ULONG count = 0;
    for (UserMemoryRecord* record = UserMemoryRecords; record; record = record->Next)
        ++count;
    return count;
}
