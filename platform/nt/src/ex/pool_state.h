// Internal state of the pool shared by its sources: block headers, the tables
// of known blocks, per-tag usage and the injection rules. Blocks live in
// shards chosen by their address, each under a spin lock of its own; the pool's
// sizes, the bytes in use and the allocation serial are atomic, and the
// injection rules have a lock of their own that an allocation takes only
// while a rule is armed.
#pragma once

#include <nt/ke.h>
#include <nt/pool.h>
#include <ntemu/pool.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

// Internal to the kernel library: hidden symbols are called directly, not
// through the procedure linkage table.
#pragma GCC visibility push(hidden)

namespace ntemu::pool {

// Who allocated: made once per emulated thread on a host thread and never
// freed, so blocks can point at it after the thread has gone.
struct ThreadLabel {
    ULONG hostId;
    PKTHREAD thread;
    std::string name;
    const ThreadLabel* next; // keeps every label reachable
};
const ThreadLabel* CurrentThreadLabel();

struct TagUsage {
    SIZE_T blocksInUse = 0;
    SIZE_T bytesInUse = 0;
    ULONGLONG allocations = 0;
    ULONGLONG frees = 0;
    ULONGLONG failures = 0;
};

// Sits directly before the caller's bytes. The guard word covers the fields a
// write just before the block would reach and tells live from freed blocks.
struct BlockHeader {
    union {
        BlockHeader* next;  // blocks in use, in allocation order
        ULONGLONG freedAt;  // once freed: the pool's count of frees at its free
    };
    BlockHeader* previous;
    SIZE_T size;
    ULONGLONG serial;
    TagUsage* usage;
    const ThreadLabel* thread;
    ULONG tag;
    USHORT type;
    USHORT rawOffset; // from the host allocation to this header
    ULONGLONG guard;

    PUCHAR Data() { return reinterpret_cast<PUCHAR>(this + 1); }
};
static_assert(sizeof(BlockHeader) == 64);

enum class BlockState : ULONGLONG { Live = 0x4C495645504F4F4Cull, Freed = 0x4652454544504F4Full };
inline ULONGLONG GuardFor(const BlockHeader& header, BlockState state) {
    ULONGLONG mix = static_cast<ULONGLONG>(state) ^ header.size * 0x9E3779B97F4A7C15ull ^
                    (ULONGLONG(header.tag) << 32 | header.type) ^ header.serial * 0xC2B2AE3D27D4EB4Full;
    return mix ^ (mix >> 29);
}
inline bool HasState(const BlockHeader& header, BlockState state) {
    return header.guard == GuardFor(header, state);
}
inline BlockHeader* HeaderOf(PCVOID address) {
    return reinterpret_cast<BlockHeader*>(const_cast<PUCHAR>(static_cast<const UCHAR*>(address))) - 1;
}

constexpr SIZE_T kTrailerBytes = 16;
constexpr UCHAR kTrailerFill = 0xFD;
constexpr UCHAR kNewFill = 0xCD;
constexpr UCHAR kFreedFill = 0xDD;

// Open-addressing set of block addresses (live and quarantined), so that a
// pointer the pool never handed out is recognised without reading near it.
class AddressSet {
public:
    bool Contains(uintptr_t key) const;
    bool Insert(uintptr_t key); // false when out of memory
    void Erase(uintptr_t key);

private:
    size_t Slot(uintptr_t key) const;
    bool Grow();
    std::vector<uintptr_t> slots_;
    size_t used_ = 0;
};

struct FailureRules {
    ULONGLONG nthRemaining = 0; // 0: not armed
    ULONG nthTag = 0;
    std::set<ULONG> failingTags;
    double rate = 0;
    ULONG rateTag = 0;
    ULONGLONG rngState = 0;
    ULONGLONG injected = 0;
    bool armed = false;
};

// Freed blocks are kept (poisoned) for a while before the host gets them back,
// so a second free of them is recognised as such: a block goes once about this
// many later frees have been made (in any shard; threads count their frees in
// batches), or earlier when its shard's share of the bytes is passed or its
// shard's ring is full.
constexpr size_t kQuarantineBlocks = 1024;
constexpr SIZE_T kQuarantineBytes = 16u << 20;
constexpr size_t kPoolShards = 16;

// The blocks whose data lies in one shard of the address space, with their
// tags' usage (a tag's figures are the sums over the shards).
struct PoolShard {
    std::atomic_flag lock = ATOMIC_FLAG_INIT;
    AddressSet known;
    BlockHeader* first = nullptr;
    BlockHeader* last = nullptr;
    std::unordered_map<ULONG, TagUsage> usage;
    ULONG cachedTag = 0;
    TagUsage* cachedUsage = nullptr;
    std::vector<BlockHeader*> quarantine = std::vector<BlockHeader*>(kQuarantineBlocks);
    size_t quarantineHead = 0; // oldest entry
    size_t quarantineCount = 0;
    SIZE_T quarantineBytes = 0;
};

struct PoolState {
    PoolShard shards[kPoolShards];
    std::atomic<ULONGLONG> serial{0};
    // Frees made, counted by each thread in batches: the quarantine's clock.
    std::atomic<ULONGLONG> frees{0};
    std::atomic_flag failuresLock = ATOMIC_FLAG_INIT;
    FailureRules failures;         // under failuresLock
    std::atomic<bool> armed{false}; // failures.armed, read without the lock
    // The pools' sizes and the bytes their blocks in use take, non-paged [0]
    // and paged [1]; an allocation beyond what is left fails at once.
    std::atomic<SIZE_T> limit[2] = {ntemu::kDefaultNonPagedPoolBytes, ntemu::kDefaultPagedPoolBytes};
    std::atomic<SIZE_T> inUse[2] = {0, 0};
};

PoolState& State();

// The shard of a block, by the address of its data.
inline PoolShard& ShardOf(PCVOID data) {
    const ULONGLONG mixed = (reinterpret_cast<uintptr_t>(data) >> 4) * 0x9E3779B97F4A7C15ull;
    return State().shards[(mixed >> 32) % kPoolShards];
}

// Holds a spin lock: the pool is called at DISPATCH_LEVEL. A holder that the
// host took off its processor is waited for with yields, not with spinning
// alone.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic_flag& lock) : lock_(lock) {
        if (lock_.test_and_set(std::memory_order_acquire))
            WaitForLock();
    }
    ~SpinGuard() { lock_.clear(std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    void WaitForLock();
    std::atomic_flag& lock_;
};

TagUsage& UsageOf(PoolShard& shard, ULONG tag);
// Decides whether this allocation is to fail by injection (takes the rules' lock).
bool ShouldInjectFailure(ULONG tag);
// Returns every quarantined block of a shard to the host (shard lock held).
void DrainQuarantine(PoolShard& shard);

} // namespace ntemu::pool

#pragma GCC visibility pop
