// ExAllocatePool* and ExFreePool*: tracked host allocations with guard bytes,
// fill patterns and the verifier's checks of every call.
#include <nt/ke.h>
#include <nt/pool.h>
#include <ntemu/pool.h>

#include "pool_state.h"

#include <cstdlib>
#include <cstring>

namespace ntemu::pool {
namespace {

constexpr ULONG kDefaultTag = PoolTag("None");
// Larger requests are refused outright; they could only be a miscalculated size.
constexpr SIZE_T kLargestBlock = SIZE_T(1) << 40;

bool IsPagedType(ULONG type) {
    return (type & 1) != 0;
}

KIRQL HighestIrqlFor(ULONG type) {
    return IsPagedType(type) ? APC_LEVEL : DISPATCH_LEVEL;
}

SIZE_T AlignmentFor(ULONG type, SIZE_T size) {
    if (size >= PAGE_SIZE)
        return PAGE_SIZE;
    return (type & 4) ? 64 : 16;
}

SIZE_T RoundUp(SIZE_T value, SIZE_T alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

void* HostAllocate(SIZE_T alignment, SIZE_T bytes) {
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(bytes);
    return std::aligned_alloc(alignment, RoundUp(bytes, alignment));
}

bool CrossesPage(uintptr_t start, SIZE_T size) {
    return size > 0 && size < PAGE_SIZE && start / PAGE_SIZE != (start + size - 1) / PAGE_SIZE;
}

// Host memory for a block and, in *offset, where its data starts in it: after the
// header at the block's alignment. A block smaller than a page never crosses a page
// boundary; one that would is moved up to the next page, which is less than its own
// size away, so an allocation with that much more room always holds it.
void* HostAllocateBlock(SIZE_T alignment, SIZE_T size, SIZE_T* offset) {
    *offset = RoundUp(sizeof(BlockHeader), alignment);
    void* raw = HostAllocate(alignment, *offset + size + kTrailerBytes);
    if (!raw || !CrossesPage(reinterpret_cast<uintptr_t>(raw) + *offset, size))
        return raw;
    std::free(raw);
    raw = HostAllocate(alignment, *offset + 2 * size + kTrailerBytes);
    if (!raw)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + *offset;
    if (CrossesPage(start, size))
        *offset += RoundUp(start, PAGE_SIZE) - start;
    return raw;
}

void* RawOf(BlockHeader* header) {
    return reinterpret_cast<PUCHAR>(header) - header->rawOffset;
}

void LinkAtTail(PoolShard& state, BlockHeader* header) {
    header->next = nullptr;
    header->previous = state.last;
    if (state.last)
        state.last->next = header;
    else
        state.first = header;
    state.last = header;
}

void Unlink(PoolShard& state, BlockHeader* header) {
    (header->previous ? header->previous->next : state.first) = header->next;
    (header->next ? header->next->previous : state.last) = header->previous;
}

// All bytes equal the first, and the first is the fill: one memcmp of the
// range against itself shifted by a byte.
bool AllBytesAre(const UCHAR* bytes, SIZE_T count, UCHAR fill) {
    return count == 0 || (bytes[0] == fill && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

bool TrailerIntact(BlockHeader* header) {
    return AllBytesAre(header->Data() + header->size, kTrailerBytes, kTrailerFill);
}

bool PoisonIntact(BlockHeader* header) {
    return AllBytesAre(header->Data(), header->size, kFreedFill);
}

// A verifier finding, raised once the pool's lock is released.
struct Fault {
    ULONG code = 0;
    ULONG_PTR p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    explicit operator bool() const { return code != 0; }
};

[[noreturn]] void Raise(const Fault& fault) {
    KeBugCheckEx(fault.code, fault.p1, fault.p2, fault.p3, fault.p4);
}

// Hands the oldest freed blocks back to the host. A freed block whose poison
// was overwritten was written after it was freed: that is reported.
Fault TrimQuarantine(PoolShard& state) {
    Fault fault;
    const ULONGLONG frees = State().frees.load(std::memory_order_relaxed);
    while (state.quarantineCount > 0) {
        BlockHeader* oldest = state.quarantine[state.quarantineHead];
        if (state.quarantineCount < kQuarantineBlocks && oldest->freedAt + kQuarantineBlocks > frees &&
            state.quarantineBytes <= kQuarantineBytes / kPoolShards)
            break;
        state.quarantineHead = (state.quarantineHead + 1) % kQuarantineBlocks;
        --state.quarantineCount;
        state.quarantineBytes -= oldest->size;
        state.known.Erase(reinterpret_cast<uintptr_t>(oldest->Data()));
        if (!fault && !PoisonIntact(oldest))
            fault = {BAD_POOL_HEADER, kPoolWrittenAfterFree, reinterpret_cast<ULONG_PTR>(oldest->Data()),
                     oldest->size, oldest->tag};
        std::free(RawOf(oldest));
    }
    return fault;
}

void Quarantine(PoolShard& state, BlockHeader* header) {
    size_t tail = (state.quarantineHead + state.quarantineCount) % kQuarantineBlocks;
    state.quarantine[tail] = header;
    ++state.quarantineCount;
    state.quarantineBytes += header->size;
}

// What a thread adds to the pool's count of frees at once.
constexpr ULONG kFreesPerBatch = 16;
struct ThreadFrees {
    ULONG Pending = 0;
    size_t NextShard = 0;
};
thread_local ThreadFrees t_frees __attribute__((tls_model("initial-exec")));

// Counts a free; returns the pool's count of frees as the block's time of free.
ULONGLONG CountFree() {
    PoolState& state = State();
    if (++t_frees.Pending < kFreesPerBatch)
        return state.frees.load(std::memory_order_relaxed) + t_frees.Pending;
    t_frees.Pending = 0;
    return state.frees.fetch_add(kFreesPerBatch, std::memory_order_relaxed) + kFreesPerBatch;
}

// With every batch of frees, a thread looks at the quarantine of another shard
// in turn (when nobody holds its lock): the blocks of a shard that nobody frees
// into any more still go in time.
Fault TrimAnotherShard() {
    if (t_frees.Pending != 0)
        return {};
    PoolShard& other = State().shards[t_frees.NextShard++ % kPoolShards];
    if (other.lock.test_and_set(std::memory_order_acquire))
        return {};
    Fault fault = TrimQuarantine(other);
    other.lock.clear(std::memory_order_release);
    return fault;
}

// A failure without a block is counted in the first shard.
void CountFailure(ULONG tag) {
    PoolShard& shard = State().shards[0];
    SpinGuard guard(shard.lock);
    UsageOf(shard, tag).failures++;
}

// Takes `size` bytes of what is left of a pool; false when they are not there.
bool ReserveBytes(int pool, SIZE_T size) {
    PoolState& state = State();
    const SIZE_T limit = state.limit[pool].load(std::memory_order_relaxed);
    SIZE_T inUse = state.inUse[pool].load(std::memory_order_relaxed);
    do {
        if (size > limit || inUse > limit - size)
            return false;
    } while (!state.inUse[pool].compare_exchange_weak(inUse, inUse + size, std::memory_order_relaxed));
    return true;
}

PVOID Allocate(ULONG type, SIZE_T size, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > HighestIrqlFor(type))
        KeBugCheckEx(BAD_POOL_CALLER, kPoolAllocateAtBadIrql, irql, type, size);
    if (tag == 0)
        KeBugCheckEx(BAD_POOL_CALLER, kPoolZeroTag, type, size, 0);

    const ThreadLabel* thread = CurrentThreadLabel();
    SIZE_T offset = 0;
    // A block larger than its whole pool never reaches the host's allocator.
    const SIZE_T poolSize = State().limit[IsPagedType(type) ? 1 : 0].load(std::memory_order_relaxed);
    void* raw = size <= kLargestBlock && size <= poolSize
                    ? HostAllocateBlock(AlignmentFor(type, size), size, &offset)
                    : nullptr;
    if (!raw) {
        CountFailure(tag);
        return nullptr;
    }

    auto* header = reinterpret_cast<BlockHeader*>(static_cast<PUCHAR>(raw) + offset) - 1;
    header->size = size;
    header->thread = thread;
    header->tag = tag;
    header->type = static_cast<USHORT>(type);
    header->rawOffset = static_cast<USHORT>(offset - sizeof(BlockHeader));
    std::memset(header->Data(), kNewFill, size);
    std::memset(header->Data() + size, kTrailerFill, kTrailerBytes);

    const int pool = IsPagedType(type) ? 1 : 0;
    const bool injected = State().armed.load(std::memory_order_acquire) && ShouldInjectFailure(tag);
    const bool fits = !injected && ReserveBytes(pool, size);
    {
        PoolShard& shard = ShardOf(header->Data());
        SpinGuard guard(shard.lock);
        TagUsage& usage = UsageOf(shard, tag);
        if (fits && shard.known.Insert(reinterpret_cast<uintptr_t>(header->Data()))) {
            header->serial = State().serial.fetch_add(1, std::memory_order_relaxed) + 1;
            header->usage = &usage;
            header->guard = GuardFor(*header, BlockState::Live);
            LinkAtTail(shard, header);
            usage.allocations++;
            usage.blocksInUse++;
            usage.bytesInUse += size;
            return header->Data();
        }
        usage.failures++;
    }
    if (fits)
        State().inUse[pool].fetch_sub(size, std::memory_order_relaxed);
    std::free(raw);
    return nullptr;
}

Fault CheckFree(PoolShard& state, PVOID address, ULONG tag, KIRQL irql) {
    auto where = reinterpret_cast<ULONG_PTR>(address);
    if (!address || !state.known.Contains(where))
        return {BAD_POOL_CALLER, kPoolNotAllocated, where, 0, 0};
    BlockHeader* header = HeaderOf(address);
    if (HasState(*header, BlockState::Freed))
        return {BAD_POOL_CALLER, kPoolDoubleFree, 0, header->tag, where};
    if (!HasState(*header, BlockState::Live))
        return {BAD_POOL_HEADER, kPoolUnderrun, where, 0, 0};
    if (irql > HighestIrqlFor(header->type))
        return {BAD_POOL_CALLER, kPoolFreeAtBadIrql, irql, header->type, where};
    if (tag != 0 && tag != header->tag)
        return {BAD_POOL_CALLER, kPoolWrongTag, where, header->tag, tag};
    if (!TrailerIntact(header))
        return {BAD_POOL_HEADER, kPoolOverrun, where, header->size, header->tag};
    return {};
}

// A tag of 0 frees without comparing tags, as ExFreePool does.
VOID Free(PVOID address, ULONG tag) {
    KIRQL irql = KeGetCurrentIrql();
    Fault fault;
    PoolShard& shard = ShardOf(address);
    {
        SpinGuard guard(shard.lock);
        fault = CheckFree(shard, address, tag, irql);
        if (!fault) {
            BlockHeader* header = HeaderOf(address);
            Unlink(shard, header);
            header->usage->frees++;
            header->usage->blocksInUse--;
            header->usage->bytesInUse -= header->size;
            State().inUse[IsPagedType(header->type) ? 1 : 0].fetch_sub(header->size, std::memory_order_relaxed);
            header->freedAt = CountFree();
            header->guard = GuardFor(*header, BlockState::Freed);
            std::memset(header->Data(), kFreedFill, header->size);
            Quarantine(shard, header);
            fault = TrimQuarantine(shard);
        }
    }
    if (!fault)
        fault = TrimAnotherShard();
    if (fault)
        Raise(fault);
}

} // namespace

TagUsage& UsageOf(PoolShard& state, ULONG tag) {
    if (state.cachedUsage && state.cachedTag == tag)
        return *state.cachedUsage;
    TagUsage& usage = state.usage[tag];
    state.cachedTag = tag;
    state.cachedUsage = &usage;
    return usage;
}

void DrainQuarantine(PoolShard& state) {
    while (state.quarantineCount > 0) {
        BlockHeader* oldest = state.quarantine[state.quarantineHead];
        state.quarantineHead = (state.quarantineHead + 1) % kQuarantineBlocks;
        --state.quarantineCount;
        state.known.Erase(reinterpret_cast<uintptr_t>(oldest->Data()));
        std::free(RawOf(oldest));
    }
    state.quarantineBytes = 0;
}

PoolState& State() {
    // Never destroyed: drivers and other libraries may free pool while the
    // process exits.
    static PoolState* state = new PoolState;
    return *state;
}

} // namespace ntemu::pool

using namespace ntemu::pool;

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return Allocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return Allocate(PoolType, NumberOfBytes, kDefaultTag);
}

PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                    EX_POOL_PRIORITY Priority) {
    UNREFERENCED_PARAMETER(Priority);
    return Allocate(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    ULONG type = PoolType & ~ULONG(POOL_QUOTA_FAIL_INSTEAD_OF_RAISE | POOL_RAISE_IF_ALLOCATION_FAILURE);
    return Allocate(type, NumberOfBytes, Tag);
}

PVOID ExAllocatePoolWithQuota(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    return ExAllocatePoolWithQuotaTag(PoolType, NumberOfBytes, kDefaultTag);
}

VOID ExFreePool(PVOID P) {
    Free(P, 0);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    Free(P, Tag);
}
