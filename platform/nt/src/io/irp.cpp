// I/O request packets: allocation with a quarantine of freed packets, passing
// a packet down a device stack, completion up the stack, and cancel.
#include "io_internal.h"

#include <algorithm>
#include <array>
#include <new>
#include <vector>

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
// A thread keeps the blocks it freed in a ring of its own; when the ring is
// full, its oldest blocks (each with more than the quarantine's length of
// later frees behind it) go to the shared list in one batch.
constexpr size_t kRingCapacity = 2 * kQuarantineLength;
constexpr size_t kBatch = kQuarantineLength / 2;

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

bool IsSmall(CCHAR capacity) {
    return capacity == kSmallCapacity;
}

// The shared blocks of one size, oldest first: a thread's oldest blocks once
// its ring is full, and all of a thread's blocks when it ends. Its room grows
// and is kept, so after the first minutes nothing here allocates.
class SharedBlocks {
public:
    size_t Count() const { return items_.size() - head_; }
    void Push(IrpTracker* tracker) { items_.push_back(tracker); }
    IrpTracker* PopOldest() {
        IrpTracker* tracker = items_[head_++];
        if (head_ >= kRingCapacity && 2 * head_ >= items_.size()) {
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        return tracker;
    }

private:
    std::vector<IrpTracker*> items_;
    size_t head_ = 0;
};

// Blocks that any thread may take; like a thread's ring, it hands out only
// its oldest blocks beyond the quarantine's length, so the blocks of a thread
// that ended still wait their turn.
struct FreeBlocks {
    std::mutex Lock;
    SharedBlocks Small;
    SharedBlocks Large;
    SharedBlocks& For(CCHAR capacity) { return IsSmall(capacity) ? Small : Large; }
};
FreeBlocks& Blocks() {
    static FreeBlocks* blocks = new FreeBlocks; // lives as long as the process
    return *blocks;
}

// Oldest first; fixed room, so freeing and taking never allocate.
class BlockRing {
public:
    size_t Count() const { return count_; }
    void Push(IrpTracker* tracker) {
        items_[(head_ + count_) % kRingCapacity] = tracker;
        ++count_;
    }
    IrpTracker* PopOldest() {
        IrpTracker* tracker = items_[head_];
        head_ = (head_ + 1) % kRingCapacity;
        --count_;
        return tracker;
    }

private:
    std::array<IrpTracker*, kRingCapacity> items_{};
    size_t head_ = 0;
    size_t count_ = 0;
};

void MoveOldestToShared(BlockRing& ring, CCHAR capacity, size_t count) {
    FreeBlocks& blocks = Blocks();
    std::lock_guard guard(blocks.Lock);
    auto& shared = blocks.For(capacity);
    for (size_t i = 0; i < count; ++i)
        shared.Push(ring.PopOldest());
}

// Blocks a thread took from the shared list in one batch, each already past
// the quarantine: a thread that allocates more packets than it frees (the
// caller of requests that other threads complete) takes the shared list's
// lock once per batch, not once per packet.
class ReadyBlocks {
public:
    size_t Count() const { return count_; }
    void Push(IrpTracker* tracker) { items_[count_++] = tracker; }
    IrpTracker* Pop() { return items_[--count_]; }

private:
    std::array<IrpTracker*, kBatch> items_{};
    size_t count_ = 0;
};

// The freeing thread's rings and the batch it took; a thread that ends hands
// its blocks, oldest first, to the shared lists.
struct ThreadBlocks {
    BlockRing Small;
    BlockRing Large;
    ReadyBlocks SmallReady;
    ReadyBlocks LargeReady;
    bool HandOverArmed = false;
    BlockRing& For(CCHAR capacity) { return IsSmall(capacity) ? Small : Large; }
    ReadyBlocks& ReadyFor(CCHAR capacity) { return IsSmall(capacity) ? SmallReady : LargeReady; }
};
// Initial-exec and without a destructor of its own: the library is loaded
// with the program, never by dlopen, so the rings are reached without the TLS
// resolver or a guard; the hand-over at the thread's end is a second
// thread-local object, armed at the thread's first free.
constinit thread_local ThreadBlocks t_blocks __attribute__((tls_model("initial-exec")));

void MoveReadyToShared(ReadyBlocks& ready, CCHAR capacity) {
    FreeBlocks& blocks = Blocks();
    std::lock_guard guard(blocks.Lock);
    auto& shared = blocks.For(capacity);
    while (ready.Count() > 0)
        shared.Push(ready.Pop());
}

struct ThreadBlocksHandOver {
    ~ThreadBlocksHandOver() {
        MoveReadyToShared(t_blocks.SmallReady, kSmallCapacity);
        MoveReadyToShared(t_blocks.LargeReady, kLargeCapacity);
        MoveOldestToShared(t_blocks.Small, kSmallCapacity, t_blocks.Small.Count());
        MoveOldestToShared(t_blocks.Large, kLargeCapacity, t_blocks.Large.Count());
    }
};

__attribute__((noinline)) void ArmHandOver() {
    thread_local ThreadBlocksHandOver handOver;
    (void)handOver;
    t_blocks.HandOverArmed = true;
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
        BlockRing& ring = t_blocks.For(capacity);
        if (ring.Count() > kQuarantineLength)
            return ring.PopOldest();
        ReadyBlocks& ready = t_blocks.ReadyFor(capacity);
        if (ready.Count() > 0)
            return ready.Pop();
        if (!t_blocks.HandOverArmed) [[unlikely]]
            ArmHandOver(); // the batch goes back to the shared list when the thread ends
        FreeBlocks& blocks = Blocks();
        std::lock_guard guard(blocks.Lock);
        SharedBlocks& shared = blocks.For(capacity);
        if (shared.Count() > kQuarantineLength) {
            // Each block taken still has the quarantine's length of blocks behind it.
            const size_t batch = std::min(kBatch, shared.Count() - kQuarantineLength);
            IrpTracker* first = shared.PopOldest();
            for (size_t i = 1; i < batch; ++i)
                ready.Push(shared.PopOldest());
            return first;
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
    if (!t_blocks.HandOverArmed) [[unlikely]]
        ArmHandOver();
    BlockRing& ring = t_blocks.For(tracker->Capacity);
    if (ring.Count() == kRingCapacity)
        MoveOldestToShared(ring, tracker->Capacity, kBatch);
    ring.Push(tracker);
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
    tracker->Request->Irp = irp; // Done is set up by a caller that waits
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
