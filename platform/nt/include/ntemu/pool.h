// Control and observation of the emulated kernel's pool: blocks in use, usage
// per tag, leak checks at a checkpoint, failure injection and verifier codes.
#pragma once

#include <nt/ke.h>
#include <nt/pool.h>

#include <string>
#include <vector>

namespace ntemu {

// ---- what the pool's verifier stops the machine with --------------------------------
// BAD_POOL_CALLER (0xC2), parameter 1 says what the caller did wrong:
constexpr ULONG_PTR kPoolDoubleFree = 0x07;        // P2 0, P3 the block's tag, P4 the address
constexpr ULONG_PTR kPoolAllocateAtBadIrql = 0x08; // P2 the IRQL, P3 the pool type, P4 the size
constexpr ULONG_PTR kPoolFreeAtBadIrql = 0x09;     // P2 the IRQL, P3 the pool type, P4 the address
constexpr ULONG_PTR kPoolWrongTag = 0x0A;          // P2 the address, P3 the block's tag, P4 the tag given
constexpr ULONG_PTR kPoolNotAllocated = 0x46;      // P2 the address (never a pool block, or freed long ago)
constexpr ULONG_PTR kPoolZeroTag = 0x9B;           // P2 the pool type, P3 the size
// BAD_POOL_HEADER (0x19) at free, parameter 1:
constexpr ULONG_PTR kPoolOverrun = 0x20;  // bytes after the block written: P2 address, P3 size, P4 tag
constexpr ULONG_PTR kPoolUnderrun = 0x21; // the header before the block written: P2 address
// Found when a freed block leaves the record of freed blocks (some frees later):
constexpr ULONG_PTR kPoolWrittenAfterFree = 0x22; // P2 address, P3 size, P4 tag
// PoolCheckAccess stops with DRIVER_IRQL_NOT_LESS_OR_EQUAL (0xD1): P1 the
// address, P2 the IRQL, P3 0 for a read and 1 for a write, P4 the caller.
//
// Paged pool is always resident here, so touching it at DISPATCH_LEVEL does
// not fault by itself; code that wants the check calls PoolCheckAccess.
VOID PoolCheckAccess(PCVOID address, BOOLEAN write = FALSE);

// ---- observation ----------------------------------------------------------------------
// The value of the four-character literal with the same text: PoolTag("Ddk ")
// equals 'Ddk ', for code built without -Wno-multichar.
constexpr ULONG PoolTag(const char (&text)[5]) {
    return ULONG(UCHAR(text[0])) << 24 | ULONG(UCHAR(text[1])) << 16 | ULONG(UCHAR(text[2])) << 8 |
           ULONG(UCHAR(text[3]));
}

// ---- sizes ------------------------------------------------------------------------------
// The pools have sizes, as a real machine's do: an allocation beyond what is
// left of its pool fails at once (null), counted as a failure of its tag.
// Bytes count as the callers asked for them; headers and guards are free.
constexpr SIZE_T kDefaultNonPagedPoolBytes = 32u << 20;
constexpr SIZE_T kDefaultPagedPoolBytes = 128u << 20;
// Sets both sizes (a kernel session sets those of its KernelConfig at boot).
// A size below what is in use refuses every further allocation of that pool.
VOID PoolSetSizes(SIZE_T nonPagedBytes, SIZE_T pagedBytes);
// Bytes in use and bytes left in the pool of the type (paged or non-paged).
SIZE_T PoolBytesInUse(POOL_TYPE type);
SIZE_T PoolBytesLeft(POOL_TYPE type);

// The tag's characters in the order a four-character literal is written
// ('Ddk ' gives "Ddk "); bytes outside printable ASCII appear as \xNN.
std::string PoolTagText(ULONG tag);
const char* PoolTypeName(POOL_TYPE type);

struct PoolBlock {
    PVOID address;
    SIZE_T size;
    ULONG tag;
    POOL_TYPE type;
    PKTHREAD thread;        // the allocating emulated thread (null outside the kernel)
    ULONG threadId;         // the host thread it ran on
    std::string threadName; // the emulated thread's name, else the host thread's
    ULONGLONG serial;       // allocation order, counted from 1
};

struct PoolTagUsage {
    ULONG tag;
    SIZE_T blocksInUse;
    SIZE_T bytesInUse;
    ULONGLONG allocations; // successful allocations
    ULONGLONG frees;
    ULONGLONG failures; // allocations refused, injected or not
};

// Blocks in use, oldest first; only those with one of the tags when any are given.
std::vector<PoolBlock> PoolBlocksInUse(const std::vector<ULONG>& tags = {});
// The block in use that contains the address, or false.
bool PoolFindBlock(PCVOID address, PoolBlock* block);
// Usage of every tag seen since the last reset, in tag order.
std::vector<PoolTagUsage> PoolUsageByTag();
// Usage of one tag (all counts 0 for a tag not seen).
PoolTagUsage PoolUsageOfTag(ULONG tag);
// One line per block: tag, pool type, size, address, allocating thread, serial.
std::string PoolFormatBlocks(const std::vector<PoolBlock>& blocks);

// Marks a point in the allocation order. Blocks allocated after it and still in
// use are the leaks of the code run since.
class PoolCheckpoint {
public:
    PoolCheckpoint();
    std::vector<PoolBlock> BlocksSince(const std::vector<ULONG>& tags = {}) const;
    // Empty when nothing leaked, else a heading and one line per leaked block.
    std::string LeakReport(const std::vector<ULONG>& tags = {}) const;
    ULONGLONG Serial() const { return serial_; }

private:
    ULONGLONG serial_;
};

// ---- failure injection ----------------------------------------------------------------------
// Injected failures return null to the caller as an exhausted pool would. The
// rules below can be armed together; a tag of 0 means every tag.
//
// Fails the n-th allocation (n >= 1) counted from now, of the tag, once.
VOID PoolFailNthAllocation(ULONGLONG n, ULONG tag = 0);
// Fails every allocation of the tag until cleared.
VOID PoolFailAllocationsOfTag(ULONG tag);
// Fails each allocation of the tag with the given probability (0..1); the
// same seed and the same sequence of allocations fail the same ones.
VOID PoolFailAllocationsAtRate(double rate, ULONGLONG seed, ULONG tag = 0);
VOID PoolClearFailureInjection();
// Allocations failed by injection since the last reset.
ULONGLONG PoolInjectedFailures();

// For tests: clears failure injection, the counters of every tag and the
// record of freed blocks. Blocks in use stay valid and counted.
VOID PoolResetForTests();

// The tag of the string buffers that RtlAnsiStringToUnicodeString and
// RtlUnicodeStringToAnsiString allocate in the kernel (from paged pool).
constexpr ULONG kRtlStringTag = PoolTag("Strg");

} // namespace ntemu
