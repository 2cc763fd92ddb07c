// I/O request packets: allocation with a quarantine of freed packets, passing
// a packet down a device stack, completion up the stack, and cancel.
#include "io_internal.h"

#include <deque>
#include <new>

namespace {

constexpr ULONG kIrpMagic = 0x49727021; // "!prI"

enum class IrpState : ULONG { Allocated = 1, Completed = 2, Freed = 3 };

// Precedes every IRP in its block; the I/O manager's view of the packet.
struct alignas(16) IrpTracker {
    ULONG Magic;
    std::atomic<IrpState> State;
    CCHAR Capacity; // stack locations the block has room for
    ntemu::io::IoRequest* Request;
};

// Freed blocks are handed out again only after this many later frees, so a
// driver that completes or frees a packet it no longer owns meets a packet
// marked freed (and a bug check) rather than someone else's request.
constexpr size_t kQuarantineLength = 64;
constexpr CCHAR kSmallCapacity = 4;
constexpr CCHAR kLargeCapacity = 8;

SIZE_T RequestOffset(CCHAR capacity) {
    const SIZE_T end = sizeof(IrpTracker) + sizeof(IRP) + capacity * sizeof(IO_STACK_LOCATION);
    return (end + alignof(ntemu::io::IoRequest) - 1) & ~(alignof(ntemu::io::IoRequest) - 1);
}
SIZE_T BlockSize(CCHAR capacity) {
    return RequestOffset(capacity) + sizeof(ntemu::io::IoRequest);
}

IrpTracker* TrackerOf(PIRP irp) {
    return reinterpret_cast<IrpTracker*>(irp) - 1;
}
PIRP IrpOf(IrpTracker* tracker) {
    return reinterpret_cast<PIRP>(tracker + 1);
}

struct FreeBlocks {
    std::mutex Lock;
    std::deque<IrpTracker*> Small;
    std::deque<IrpTracker*> Large;
};
FreeBlocks& Blocks() {
    static FreeBlocks* blocks = new FreeBlocks; // lives as long as the process
    return *blocks;
}

IrpTracker* NewBlock(CCHAR capacity) {
    void* raw = ::operator new (BlockSize(capacity), std::align_val_t{16}, std::nothrow);
    if (!raw)
        return nullptr;
    auto* tracker = new (raw) IrpTracker;
    tracker->Magic = kIrpMagic;
    tracker->Capacity = capacity;
    return tracker;
}

IrpTracker* TakeBlock(CCHAR stackSize) {
    const CCHAR capacity = stackSize <= kSmallCapacity   ? kSmallCapacity
                           : stackSize <= kLargeCapacity ? kLargeCapacity
                                                         : stackSize;
    if (capacity <= kLargeCapacity) {
        FreeBlocks& blocks = Blocks();
        std::lock_guard guard(blocks.Lock);
        auto& list = capacity == kSmallCapacity ? blocks.Small : blocks.Large;
        if (list.size() > kQuarantineLength) {
            IrpTracker* tracker = list.front();
            list.pop_front();
            return tracker;
        }
    }
    return NewBlock(capacity);
}

void ReturnBlock(IrpTracker* tracker) {
    if (tracker->Capacity > kLargeCapacity) {
        tracker->~IrpTracker();
        ::operator delete (tracker, std::align_val_t{16});
        return;
    }
    FreeBlocks& blocks = Blocks();
    std::lock_guard guard(blocks.Lock);
    (tracker->Capacity == kSmallCapacity ? blocks.Small : blocks.Large).push_back(tracker);
}

void InitializeIrp(PIRP irp, CCHAR stackSize) {
    RtlZeroMemory(irp, IoSizeOfIrp(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

[[noreturn]] void MultipleCompletion(PIRP irp) {
    KeBugCheckEx(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(irp), 0, 0, 0);
}

KSPIN_LOCK g_cancelLock = 0;

} // namespace

USHORT IoSizeOfIrp(CCHAR StackSize) {
    return static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    if (StackSize < 1)
        return nullptr;
    IrpTracker* tracker = TakeBlock(StackSize);
    if (!tracker)
        return nullptr;
    tracker->Request = nullptr;
    tracker->State.store(IrpState::Allocated, std::memory_order_relaxed);
    PIRP irp = IrpOf(tracker);
    InitializeIrp(irp, StackSize);
    return irp;
}

VOID IoFreeIrp(PIRP Irp) {
    IrpTracker* tracker = TrackerOf(Irp);
    if (tracker->Magic != kIrpMagic || tracker->State.load() == IrpState::Freed)
        KeBugCheckEx(BAD_POOL_CALLER, 0x07, 0, 0, reinterpret_cast<ULONG_PTR>(Irp));
    if (tracker->Request) {
        tracker->Request->~IoRequest();
        tracker->Request = nullptr;
    }
    Irp->Type = 0; // what a later completion of this packet finds
    tracker->State.store(IrpState::Freed);
    ReturnBlock(tracker);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status) {
    IrpTracker* tracker = TrackerOf(Irp);
    const CCHAR stackSize = Irp->StackCount;
    InitializeIrp(Irp, stackSize);
    Irp->IoStatus.Status = Status;
    tracker->State.store(IrpState::Allocated);
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        KeBugCheckEx(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR) {
    IrpTracker* tracker = TrackerOf(Irp);
    if (tracker->Magic != kIrpMagic || tracker->State.load() != IrpState::Allocated ||
        Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount + 1)
        MultipleCompletion(Irp);
    if (Irp->CancelRoutine)
        KeBugCheckEx(CANCEL_STATE_IN_COMPLETED_IRP, reinterpret_cast<ULONG_PTR>(Irp),
                     reinterpret_cast<ULONG_PTR>(Irp->CancelRoutine), 0, 0);

    // Walk up from the completing driver's location. Each location's
    // completion routine was set by the driver above it and runs with that
    // driver's device (none above the top).
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        const bool success = NT_SUCCESS(Irp->IoStatus.Status);
        const bool invoke = (success && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                            (!success && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                            (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        RtlZeroMemory(stack, sizeof(*stack));
        if (invoke && routine) {
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return; // the routine's driver owns the packet again
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp); // carry the pending mark up to the next driver
        }
    }
    // The current location is now past the top of the stack: a second
    // completion is refused by the check on entry.
    if (ntemu::io::IoRequest* request = tracker->Request) {
        ntemu::io::FinishRequest(Irp, request);
        return;
    }
    // A packet a driver allocated: its owner frees it.
    tracker->State.store(IrpState::Completed);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&g_cancelLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device =
        Irp->CurrentLocation <= Irp->StackCount ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
    routine(device, Irp); // releases the cancel spin lock
    return TRUE;
}

namespace ntemu::io {

PIRP AllocateRequestIrp(CCHAR stackSize) {
    PIRP irp = IoAllocateIrp(stackSize, FALSE);
    if (!irp)
        return nullptr;
    IrpTracker* tracker = TrackerOf(irp);
    void* storage = reinterpret_cast<PUCHAR>(tracker) + RequestOffset(tracker->Capacity);
    tracker->Request = new (storage) IoRequest;
    tracker->Request->Irp = irp;
    KeInitializeEvent(&tracker->Request->Done, NotificationEvent, FALSE);
    return irp;
}

IoRequest* RequestOf(PIRP irp) {
    return TrackerOf(irp)->Request;
}

void ReleaseRequest(PIRP irp) {
    IoRequest* request = RequestOf(irp);
    if (request->References.fetch_sub(1, std::memory_order_acq_rel) == 1)
        IoFreeIrp(irp);
}

} // namespace ntemu::io
