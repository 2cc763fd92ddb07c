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

void LinkAtTail(PoolState& state, BlockHeader* header) {
    header->next = nullptr;
    header->previous = state.last;
    if (state.last)
        state.last->next = header;
    else
        state.first = header;
    state.last = header;
}

void Unlink(PoolState& state, BlockHeader* header) {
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
Fault TrimQuarantine(PoolState& state) {
    Fault fault;
    while (state.quarantineCount > 0 &&
           (state.quarantineCount == kQuarantineBlocks || state.quarantineBytes > kQuarantineBytes)) {
        BlockHeader* oldest = state.quarantine[state.quarantineHead];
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

void Quarantine(PoolState& state, BlockHeader* header) {
    size_t tail = (state.quarantineHead + state.quarantineCount) % kQuarantineBlocks;
    state.quarantine[tail] = header;
    ++state.quarantineCount;
    state.quarantineBytes += header->size;
}

void CountFailure(ULONG tag) {
    Locked state;
    UsageOf(*state, tag).failures++;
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

    {
        Locked state;
        TagUsage& usage = UsageOf(*state, tag);
        bool injected = state->failures.armed && ShouldInjectFailure(*state, tag);
        SIZE_T& inUse = state->inUse[IsPagedType(type) ? 1 : 0];
        const SIZE_T limit = state->limit[IsPagedType(type) ? 1 : 0].load(std::memory_order_relaxed);
        const bool fits = size <= limit && inUse <= limit - size;
        if (!injected && fits && state->known.Insert(reinterpret_cast<uintptr_t>(header->Data()))) {
            header->serial = ++state->serial;
            header->usage = &usage;
            header->guard = GuardFor(*header, BlockState::Live);
            LinkAtTail(*state, header);
            usage.allocations++;
            usage.blocksInUse++;
            usage.bytesInUse += size;
            inUse += size;
            return header->Data();
        }
        usage.failures++;
    }
    std::free(raw);
    return nullptr;
}

Fault CheckFree(PoolState& state, PVOID address, ULONG tag, KIRQL irql) {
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
    {
        Locked state;
        fault = CheckFree(*state, address, tag, irql);
        if (!fault) {
            BlockHeader* header = HeaderOf(address);
            Unlink(*state, header);
            header->usage->frees++;
            header->usage->blocksInUse--;
            header->usage->bytesInUse -= header->size;
            state->inUse[IsPagedType(header->type) ? 1 : 0] -= header->size;
            header->guard = GuardFor(*header, BlockState::Freed);
            std::memset(header->Data(), kFreedFill, header->size);
            Quarantine(*state, header);
            fault = TrimQuarantine(*state);
        }
    }
    if (fault)
        Raise(fault);
}

} // namespace

TagUsage& UsageOf(PoolState& state, ULONG tag) {
    if (state.cachedUsage && state.cachedTag == tag)
        return *state.cachedUsage;
    TagUsage& usage = state.usage[tag];
    state.cachedTag = tag;
    state.cachedUsage = &usage;
    return usage;
}

void DrainQuarantine(PoolState& state) {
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
