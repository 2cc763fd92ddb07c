// The pool's observation and control side: block table, thread labels, usage
// reports, checkpoints, failure injection, the access check and the string
// allocator that the Rtl routines use in the kernel.
#include <nt/ke.h>
#include <ntemu/kernel.h>
#include <ntemu/pool.h>
#include <ntrtl.h>

#include "pool_state.h"

#include <spin_then_yield.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

namespace ntemu::pool {

// ---- address set ------------------------------------------------------------------------

size_t AddressSet::Slot(uintptr_t key) const {
    // Block data starts at multiples of 16, so the low four bits are equal in each key and are
    // shifted out before mixing.
    ULONGLONG h = (key >> 4) * 0x9E3779B97F4A7C15ull;
    // Masking replaces a modulo because the table size is a power of two: Grow starts at 1024 and
    // doubles. On an empty table the mask would be all ones and the index out of range, so callers
    // rule that out first.
    return static_cast<size_t>(h >> 20) & (slots_.size() - 1);
}

// Zero marks an empty slot, so key 0 must not be looked up: in a non-empty table it would match
// the first empty slot. CheckFree turns a null address away before it asks.
bool AddressSet::Contains(uintptr_t key) const {
    if (slots_.empty())
        return false;
    // The loop has no bound of its own. It ends because Insert keeps at least half of the slots
    // empty, so a probe for an absent key reaches a zero.
    for (size_t i = Slot(key);; i = (i + 1) & (slots_.size() - 1)) {
        if (slots_[i] == key)
            return true;
        if (slots_[i] == 0)
            return false;
    }
}

// Doubles the table and places each key again, since a slot depends on the table size. When memory
// runs out, the old table is swapped back and used_ is still untouched, so the set stays as it
// was.
bool AddressSet::Grow() {
    std::vector<uintptr_t> old;
    try {
        old.swap(slots_);
        slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
    } catch (const std::bad_alloc&) {
        slots_.swap(old);
        return false;
    }
    // The Insert calls below count the keys again. They cannot re-enter Grow, as the old table was
    // at most half full and the new one is twice as large.
    used_ = 0;
    for (uintptr_t key : old)
        if (key)
            Insert(key);
    return true;
}

bool AddressSet::Insert(uintptr_t key) {
    // Keeps the table at most half full. With 1024 slots the 512th key gives 512 * 2 = 1024 and
    // fits; the 513th gives 1026 and doubles the table first. False leaves the set unchanged, and
    // Allocate then fails the request.
    if ((used_ + 1) * 2 > slots_.size() && !Grow())
        return false;
    size_t i = Slot(key);
    // Stops at an empty slot or at the key itself, so inserting a key twice succeeds without
    // counting it twice.
    while (slots_[i] != 0 && slots_[i] != key)
        i = (i + 1) & (slots_.size() - 1);
    if (slots_[i] == 0)
        ++used_;
    slots_[i] = key;
    return true;
}

// Linear probing with backward-shift deletion keeps lookups free of tombstones.
void AddressSet::Erase(uintptr_t key) {
    if (slots_.empty())
        return;
    size_t mask = slots_.size() - 1;
    size_t hole = Slot(key);
    while (slots_[hole] != key) {
        if (slots_[hole] == 0)
            return;
        hole = (hole + 1) & mask;
    }
    slots_[hole] = 0;
    --used_;
    // Emptying a slot could cut the probe path of keys stored after it, so the run up to the next
    // empty slot is walked and entries are moved back where needed.
    for (size_t i = (hole + 1) & mask; slots_[i] != 0; i = (i + 1) & mask) {
        size_t home = Slot(slots_[i]);
        // The entry may fill the hole when its home slot is not between the
        // hole (exclusive) and its current slot (inclusive), cyclically.
        bool homeInRange = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        // With the hole at 5, an entry in slot 7 whose home is 6 stays, as its probe never passes
        // 5; one whose home is 5 moves, and 7 becomes the hole. Across the end of 1024 slots, with
        // the hole at 1022 and the entry in slot 1, home 1023 stays and home 1020 moves.
        if (!homeInRange) {
            slots_[hole] = slots_[i];
            slots_[i] = 0;
            hole = i;
        }
    }
}

// ---- thread labels ------------------------------------------------------------------------

namespace {

// Head of a list that is only pushed to. Labels are never removed, so the exchange in
// CurrentThreadLabel needs no protection against a reused node.
std::atomic<const ThreadLabel*> allLabels{nullptr};
// Initial-exec: the kernel library is loaded with the program, and the label
// is looked at on every allocation.
thread_local const ThreadLabel* currentLabel __attribute__((tls_model("initial-exec"))) = nullptr;
// The label of the other thread object the host thread allocated for before:
// a blocked thread that fires the clock's events allocates as the clock
// thread between its own allocations.
thread_local const ThreadLabel* otherLabel __attribute__((tls_model("initial-exec"))) = nullptr;

// Linux limits thread names to 16 bytes with the terminator, which is what the buffer holds. A
// failure gives an empty name, printed as "?" by PoolFormatBlocks.
std::string HostThreadName() {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0)
        return {};
    return name;
}

} // namespace

// Looks in two thread-local entries before it allocates a label, so the usual call takes no lock
// and touches no shared data. A label pushed out of the cache stays in the list, and blocks that
// point at it remain valid.
const ThreadLabel* CurrentThreadLabel() {
    PKTHREAD thread = KeGetCurrentThread();
    if (currentLabel && currentLabel->thread == thread)
        return currentLabel;
    if (otherLabel && otherLabel->thread == thread) {
        // The swap puts the label in use first, so a run of allocations for the same thread object
        // matches on the first comparison.
        std::swap(currentLabel, otherLabel);
        return currentLabel;
    }
    auto* label = new ThreadLabel{static_cast<ULONG>(gettid()), thread, {}, allLabels.load()};
    if (thread)
        label->name = ThreadName(thread);
    if (label->name.empty())
        label->name = HostThreadName();
    // A failed exchange stores the current head in label->next, so the loop needs no body: the
    // next try already links to the new head.
    while (!allLabels.compare_exchange_weak(label->next, label))
        ;
    otherLabel = currentLabel;
    currentLabel = label;
    return label;
}

// ---- failure injection ----------------------------------------------------------------------

namespace {

// The SplitMix64 generator: the state advances by a fixed odd step and the output is mixed from
// it, so any seed works, 0 included.
ULONGLONG NextRandom(ULONGLONG& state) {
    ULONGLONG z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A filter of 0 stands for every tag. It cannot clash with a real one, because Allocate bug-checks
// on a zero tag.
bool Matches(ULONG filter, ULONG tag) {
    return filter == 0 || filter == tag;
}

void UpdateArmed(FailureRules& rules) {
    rules.armed = rules.nthRemaining != 0 || !rules.failingTags.empty() || rules.rate > 0;
}

} // namespace

void SpinGuard::WaitForLock() {
    hcx::SpinThenYield wait(128);
    do {
        // Waits with plain reads and tries to take the flag only once it looks clear; repeated
        // test_and_set calls would write the cache line and slow the holder and other waiters.
        while (lock_.test(std::memory_order_relaxed))
            wait.Wait();
    } while (lock_.test_and_set(std::memory_order_acquire));
}

namespace {

// The rules changed under their lock; allocations read `armed` without it.
void PublishArmed(PoolState& state) {
    UpdateArmed(state.failures);
    // Pairs with the acquire load in Allocate. A stale true is harmless, since ShouldInjectFailure
    // decides again from the rules under the lock.
    state.armed.store(state.failures.armed, std::memory_order_release);
}

} // namespace

// Allocate calls this before it takes a shard lock, so the rules' lock is not nested inside one.
// Each rule is evaluated even when an earlier one has matched, which keeps the countdown and the
// random sequence independent of each other.
bool ShouldInjectFailure(ULONG tag) {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    FailureRules& rules = state.failures;
    bool fail = false;
    // A count of 3 goes to 2, then 1, and the third matching allocation brings it to 0 and fails.
    // The test for 0 keeps a spent rule from wrapping around.
    if (rules.nthRemaining != 0 && Matches(rules.nthTag, tag) && --rules.nthRemaining == 0)
        fail = true;
    if (rules.failingTags.contains(tag))
        fail = true;
    // The draw is taken for every matching allocation, whatever the other
    // rules decide, so that a seed always gives the same sequence.
    if (rules.rate > 0 && Matches(rules.rateTag, tag)) {
        // The top 53 bits, scaled by 2^-53, give a double from 0 up to but not including 1. A rate
        // of 1 therefore fails every matching allocation.
        double draw = static_cast<double>(NextRandom(rules.rngState) >> 11) * 0x1.0p-53;
        if (draw < rules.rate)
            fail = true;
    }
    // Counted once for the allocation, however many rules chose it.
    if (fail)
        ++rules.injected;
    // The countdown may just have been spent; with no other rule left, this lets later allocations
    // skip the lock again.
    PublishArmed(state);
    return fail;
}

} // namespace ntemu::pool

namespace ntemu {

using namespace ntemu::pool;

// ---- observation ----------------------------------------------------------------------------

namespace {

// Call with the shard's lock held: without it the block could be freed while its header is read.
// The label needs no such care, as it is never freed.
PoolBlock Describe(BlockHeader* header) {
    const ThreadLabel* thread = header->thread;
    return PoolBlock{header->Data(), header->size,   header->tag,  static_cast<POOL_TYPE>(header->type),
                     thread->thread, thread->hostId, thread->name, header->serial};
}

bool Wanted(const std::vector<ULONG>& tags, ULONG tag) {
    if (tags.empty())
        return true;
    for (ULONG t : tags)
        if (t == tag)
            return true;
    return false;
}

// In allocation order, whatever shards the blocks are in.
std::vector<PoolBlock> CollectBlocks(ULONGLONG afterSerial, const std::vector<ULONG>& tags) {
    std::vector<PoolBlock> blocks;
    // Shards are locked one after another, so this is no snapshot of a single moment: blocks may
    // come and go in a shard already visited.
    for (PoolShard& shard : State().shards) {
        SpinGuard guard(shard.lock);
        // Only live blocks are linked here. Free unlinks a block before it stores freedAt, which
        // shares its storage with next.
        for (BlockHeader* h = shard.first; h; h = h->next)
            if (h->serial > afterSerial && Wanted(tags, h->tag))
                blocks.push_back(Describe(h));
    }
    // Each shard's list is already in serial order, because serials are drawn under the shard
    // lock, but the lists joined together are not.
    std::sort(blocks.begin(), blocks.end(), [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
    return blocks;
}

} // namespace

std::string PoolTagText(ULONG tag) {
    std::string text;
    // Goes from the highest byte to the lowest and escapes what is not printable ASCII: 0x41420043
    // becomes AB\x00C.
    for (int shift = 24; shift >= 0; shift -= 8) {
        auto c = static_cast<unsigned char>(tag >> shift);
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two hex digits and the terminator.
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

const char* PoolTypeName(POOL_TYPE type) {
    switch (type) {
    case NonPagedPool:
        return "NonPagedPool";
    case PagedPool:
        return "PagedPool";
    case NonPagedPoolMustSucceed:
        return "NonPagedPoolMustSucceed";
    case NonPagedPoolCacheAligned:
        return "NonPagedPoolCacheAligned";
    case PagedPoolCacheAligned:
        return "PagedPoolCacheAligned";
    case NonPagedPoolSession:
        return "NonPagedPoolSession";
    case PagedPoolSession:
        return "PagedPoolSession";
    case NonPagedPoolNx:
        return "NonPagedPoolNx";
    case NonPagedPoolNxCacheAligned:
        return "NonPagedPoolNxCacheAligned";
    default:
        // Bit 0 marks paged types, the same test the allocator uses to pick the pool.
        return (type & 1) ? "PagedPool (other)" : "NonPagedPool (other)";
    }
}

std::vector<PoolBlock> PoolBlocksInUse(const std::vector<ULONG>& tags) {
    // Serials start at 1, so 0 leaves no block out.
    return CollectBlocks(0, tags);
}

// Walks the live blocks of each shard, because the address set knows only where blocks start and
// this address may lie inside one. The cost grows with the number of blocks. On false, *block is
// left alone; on true, it describes the block as it was under the lock.
bool PoolFindBlock(PCVOID address, PoolBlock* block) {
    auto where = reinterpret_cast<uintptr_t>(address);
    // Any shard may hold the block the address lies in (a shard holds blocks by their start).
    for (PoolShard& shard : State().shards) {
        SpinGuard guard(shard.lock);
        for (BlockHeader* h = shard.first; h; h = h->next) {
            auto start = reinterpret_cast<uintptr_t>(h->Data());
            // A block at 0x1000 of 32 bytes covers 0x1000 to 0x101F, and 0x1020 is outside. The
            // second comparison lets a block of zero bytes be found by its start.
            if (where >= start && (where < start + h->size || where == start)) {
                if (block)
                    *block = Describe(h);
                return true;
            }
        }
    }
    return false;
}

namespace {

void AddUsage(PoolTagUsage& sum, const TagUsage& u) {
    sum.blocksInUse += u.blocksInUse;
    sum.bytesInUse += u.bytesInUse;
    sum.allocations += u.allocations;
    sum.frees += u.frees;
    sum.failures += u.failures;
}

} // namespace

std::vector<PoolTagUsage> PoolUsageByTag() {
    // The ordered map merges a tag's figures from the shards and makes the result sorted by tag
    // value.
    std::map<ULONG, PoolTagUsage> sums;
    for (PoolShard& shard : State().shards) {
        SpinGuard guard(shard.lock);
        for (const auto& [tag, u] : shard.usage) {
            auto [entry, added] = sums.try_emplace(tag, PoolTagUsage{tag, 0, 0, 0, 0, 0});
            AddUsage(entry->second, u);
        }
    }
    std::vector<PoolTagUsage> result;
    // Tags with nothing to show are dropped, as PoolResetForTests zeroes counters but keeps the
    // entries.
    for (const auto& [tag, u] : sums)
        if (u.blocksInUse || u.allocations || u.frees || u.failures)
            result.push_back(u);
    return result;
}

PoolTagUsage PoolUsageOfTag(ULONG tag) {
    PoolTagUsage sum{tag, 0, 0, 0, 0, 0};
    for (PoolShard& shard : State().shards) {
        SpinGuard guard(shard.lock);
        // Uses find and not UsageOf, so that asking about an unknown tag adds no entry and leaves
        // the shard's cached tag alone.
        auto it = shard.usage.find(tag);
        if (it != shard.usage.end())
            AddUsage(sum, it->second);
    }
    return sum;
}

std::string PoolFormatBlocks(const std::vector<PoolBlock>& blocks) {
    std::string text;
    for (const PoolBlock& b : blocks) {
        char line[256];
        // A longer line is cut to the buffer. The temporary tag string lives until the call
        // returns, so its c_str() stays valid.
        std::snprintf(line, sizeof(line),
                      "  '%s' %s, %zu bytes at %p, by '%s' (host thread %lu), allocation #%llu\n",
                      PoolTagText(b.tag).c_str(), PoolTypeName(b.type), static_cast<size_t>(b.size),
                      b.address, b.threadName.empty() ? "?" : b.threadName.c_str(),
                      static_cast<unsigned long>(b.threadId), static_cast<unsigned long long>(b.serial));
        text += line;
    }
    return text;
}

PoolCheckpoint::PoolCheckpoint() {
    // The last serial handed out; CollectBlocks takes only larger ones. PoolResetForTests does not
    // rewind the counter, so a checkpoint keeps its meaning across a reset.
    serial_ = State().serial.load(std::memory_order_relaxed);
}

std::vector<PoolBlock> PoolCheckpoint::BlocksSince(const std::vector<ULONG>& tags) const {
    return CollectBlocks(serial_, tags);
}

std::string PoolCheckpoint::LeakReport(const std::vector<ULONG>& tags) const {
    std::vector<PoolBlock> leaked = BlocksSince(tags);
    // An empty string means no leak. Blocks allocated after the checkpoint and freed again are no
    // longer listed and do not count.
    if (leaked.empty())
        return {};
    SIZE_T bytes = 0;
    for (const PoolBlock& b : leaked)
        bytes += b.size;
    char heading[128];
    std::snprintf(heading, sizeof(heading),
                  "%zu pool block(s), %zu bytes, still in use since the checkpoint:\n", leaked.size(),
                  static_cast<size_t>(bytes));
    return heading + PoolFormatBlocks(leaked);
}

// ---- failure injection --------------------------------------------------------------------------

VOID PoolFailNthAllocation(ULONGLONG n, ULONG tag) {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    // 1 fails the next matching allocation and 0 disarms the rule. A new call replaces the earlier
    // count and tag.
    state.failures.nthRemaining = n;
    state.failures.nthTag = tag;
    PublishArmed(state);
}

VOID PoolFailAllocationsOfTag(ULONG tag) {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    // Tags add up over calls until the rules are cleared. Here 0 is no wildcard: the tag must
    // match exactly.
    state.failures.failingTags.insert(tag);
    PublishArmed(state);
}

VOID PoolFailAllocationsAtRate(double rate, ULONGLONG seed, ULONG tag) {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    // A negative rate counts as 0, which switches the rule off.
    state.failures.rate = rate < 0 ? 0 : rate;
    state.failures.rateTag = tag;
    // Starts the sequence anew, so the same seed and the same order of matching allocations fail
    // at the same places.
    state.failures.rngState = seed;
    PublishArmed(state);
}

VOID PoolClearFailureInjection() {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    // Clearing replaces the whole rule set, so the count is carried over and PoolInjectedFailures
    // can still report it afterwards.
    ULONGLONG injected = state.failures.injected;
    state.failures = FailureRules{};
    state.failures.injected = injected;
    PublishArmed(state);
}

ULONGLONG PoolInjectedFailures() {
    PoolState& state = State();
    SpinGuard guard(state.failuresLock);
    return state.failures.injected;
}

VOID PoolResetForTests() {
    PoolState& state = State();
    {
        SpinGuard guard(state.failuresLock);
        state.failures = FailureRules{};
        PublishArmed(state);
    }
    for (PoolShard& shard : state.shards) {
        SpinGuard guard(shard.lock);
        // Entries are zeroed, not erased: headers of live blocks and the shard's cachedUsage point
        // at them. The in-use figures stay, because those blocks will still be subtracted when
        // they are freed.
        for (auto& [tag, u] : shard.usage) {
            u.allocations = 0;
            u.frees = 0;
            u.failures = 0;
        }
        // Also forgets the addresses, so a second free of a drained block is reported as not
        // allocated, not as a double free.
        DrainQuarantine(shard);
    }
}

// ---- access check ------------------------------------------------------------------------------------

VOID PoolCheckAccess(PCVOID address, BOOLEAN write) {
    KIRQL irql = KeGetCurrentIrql();
    // Paged memory may be touched below DISPATCH_LEVEL, so the walk over the blocks is spared
    // there.
    if (irql < DISPATCH_LEVEL)
        return;
    PoolBlock block;
    // Only addresses inside a live paged block are refused; others pass. PoolFindBlock has
    // released its lock by the time the bug check is raised.
    if (PoolFindBlock(address, &block) && (block.type & 1))
        KeBugCheckEx(DRIVER_IRQL_NOT_LESS_OR_EQUAL, reinterpret_cast<ULONG_PTR>(address), irql, write ? 1 : 0,
                     reinterpret_cast<ULONG_PTR>(__builtin_return_address(0)));
}

} // namespace ntemu

namespace ntemu {

VOID PoolSetSizes(SIZE_T nonPagedBytes, SIZE_T pagedBytes) {
    // Existing blocks are not touched. If a limit drops below what is in use, new allocations of
    // that pool fail until enough has been freed.
    pool::State().limit[0].store(nonPagedBytes, std::memory_order_relaxed);
    pool::State().limit[1].store(pagedBytes, std::memory_order_relaxed);
}

SIZE_T PoolBytesInUse(POOL_TYPE type) {
    return pool::State().inUse[type & 1].load(std::memory_order_relaxed);
}

SIZE_T PoolBytesLeft(POOL_TYPE type) {
    const SIZE_T limit = pool::State().limit[type & 1].load(std::memory_order_relaxed);
    const SIZE_T inUse = pool::State().inUse[type & 1].load(std::memory_order_relaxed);
    // Usage can exceed a limit that was lowered later, and the unsigned difference would wrap:
    // limit 100 with 130 in use gives 0.
    return inUse < limit ? limit - inUse : 0;
}

} // namespace ntemu

// ---- kernel sessions ---------------------------------------------------------------------------------

namespace {

// Each kernel session starts with fresh counters and no armed failures, so a
// test that stopped early does not leave rules behind for the next one.
const bool poolSubsystemRegistered = [] {
    ntemu::Subsystem pool;
    pool.name = "pool";
    pool.order = -1000;
    pool.start = [] {
        // Blocks still live from an earlier session survive the reset and keep counting against
        // the new sizes.
        ntemu::PoolResetForTests();
        const ntemu::KernelConfig& config = ntemu::CurrentConfig();
        ntemu::PoolSetSizes(config.nonPagedPoolBytes, config.pagedPoolBytes);
    };
    ntemu::RegisterSubsystem(std::move(pool));
    return true;
}();

} // namespace

// ---- string buffers of the Rtl routines ------------------------------------------------------------------

namespace {

PVOID AllocateStringBuffer(SIZE_T bytes) {
    // Paged pool, so string routines that allocate must run at APC_LEVEL or below; Allocate
    // bug-checks above that.
    return ExAllocatePoolWithTag(PagedPool, bytes, ntemu::kRtlStringTag);
}
VOID FreeStringBuffer(PVOID buffer) {
    // Frees without comparing tags, so a buffer allocated under a tag other than kRtlStringTag is
    // accepted too. A null buffer ends in a bug check.
    ExFreePool(buffer);
}

// Installed when the kernel library is loaded and kept until the process
// ends, so that string buffers freed during exit still go back to the pool.
const bool stringAllocatorInstalled = [] {
    RtlpSetStringAllocator(AllocateStringBuffer, FreeStringBuffer);
    return true;
}();

} // namespace
