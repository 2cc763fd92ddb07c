// Executive pool: tagged allocation of paged and non-paged kernel memory.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>

// The pool types a driver names. Bit 0 selects paged pool, bit 2 cache-line
// alignment; the session and no-execute variants behave like their base type.
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolBase = 0,
    NonPagedPoolBaseMustSucceed = NonPagedPoolBase + 2,
    NonPagedPoolBaseCacheAligned = NonPagedPoolBase + 4,
    NonPagedPoolBaseCacheAlignedMustS = NonPagedPoolBase + 6,
    NonPagedPoolSession = 32,
    PagedPoolSession = NonPagedPoolSession + 1,
    NonPagedPoolMustSucceedSession = PagedPoolSession + 1,
    DontUseThisTypeSession = NonPagedPoolMustSucceedSession + 1,
    NonPagedPoolCacheAlignedSession = DontUseThisTypeSession + 1,
    PagedPoolCacheAlignedSession = NonPagedPoolCacheAlignedSession + 1,
    NonPagedPoolCacheAlignedMustSSession = PagedPoolCacheAlignedSession + 1,
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = NonPagedPoolNx + 4,
    NonPagedPoolSessionNx = NonPagedPoolNx + 32,
} POOL_TYPE;

// Flags that may be or-ed into the pool type of the quota routines.
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

typedef enum _EX_POOL_PRIORITY {
    LowPoolPriority,
    LowPoolPrioritySpecialPoolOverrun = 8,
    LowPoolPrioritySpecialPoolUnderrun = 9,
    NormalPoolPriority = 16,
    NormalPoolPrioritySpecialPoolOverrun = 24,
    NormalPoolPrioritySpecialPoolUnderrun = 25,
    HighPoolPriority = 32,
    HighPoolPrioritySpecialPoolOverrun = 40,
    HighPoolPrioritySpecialPoolUnderrun = 41
} EX_POOL_PRIORITY;

#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000
#endif

// A pool tag is a ULONG, normally written as a four-character literal such as
// 'Ddk ' (compile with -Wno-multichar: GCC warns about such literals by
// default and no pragma silences it). ExFreePoolWithTag compares the ULONG
// given at allocation; reports print the tag's characters in the order the
// literal is written.
//
// Blocks are aligned to 16 bytes, cache-aligned types to 64 bytes, and blocks
// of PAGE_SIZE or more to a page. Memory is not zeroed: a new block is filled
// with 0xCD bytes and a freed one with 0xDD, so that reading uninitialised or
// freed pool shows up. A size of 0 gives a valid block of no bytes.
//
// The pool checks every call (the verifier is always on) and stops the machine
// with KeBugCheckEx on misuse: see ntemu/pool.h for the codes.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
// Uses the tag 'None'.
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
// Priority only matters under memory pressure, which the emulator has none of.
PVOID ExAllocatePoolWithTagPriority(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                    EX_POOL_PRIORITY Priority);
// No process quota is kept; a failure gives null whatever the flags say (the
// emulator raises no exceptions).
PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolWithQuota(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID ExFreePool(PVOID P);
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
