// Memory manager: pages, the machine's physical memory, physically contiguous
// memory and physical addresses, and views of the physical-memory section in
// a process.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <nt/ob.h>

// ---- pages ----------------------------------------------------------------------------
#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000
#endif
#ifndef PAGE_SHIFT
#define PAGE_SHIFT 12
#endif
#define BYTE_OFFSET(Va)      ((ULONG)((ULONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va)       ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))
#define BYTES_TO_PAGES(Size)                                                                                 \
    (((ULONG_PTR)(Size) >> PAGE_SHIFT) + (((ULONG_PTR)(Size) & (PAGE_SIZE - 1)) != 0))
#define ADDRESS_AND_SIZE_TO_SPAN_PAGES(Va, Size)                                                             \
    ((ULONG)((((ULONG_PTR)(Va) & (PAGE_SIZE - 1)) + (ULONG_PTR)(Size) + PAGE_SIZE - 1) >> PAGE_SHIFT))

typedef enum _MEMORY_CACHING_TYPE {
    MmNotMapped = -1,
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6,
} MEMORY_CACHING_TYPE;

// ---- physically contiguous memory ---------------------------------------------------------
// Memory from the machine's RAM, contiguous in physical addresses, mapped in
// the kernel's address space; zeroed. The machine's RAM lies below 4 GB, so
// every allocation does. NULL when no run of free pages satisfies the
// limits. Sizes are rounded up to whole pages; the result is page-aligned.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
// BoundaryAddressMultiple (0 or a power of two): the allocation does not
// cross a multiple of it. The caching type is recorded and not emulated.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType);
// Frees an allocation by its base address (anything else stops the machine
// with a bug check). Pages that a process still has a view of are not given
// out again until the last such view is unmapped or its process ends; the
// kernel address is invalid at once either way.
VOID MmFreeContiguousMemory(PVOID BaseAddress);
VOID MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T NumberOfBytes,
                                        MEMORY_CACHING_TYPE CacheType);

// Physical address of a kernel address in contiguous memory (or in a device
// range mapped for the kernel); 0 for any other address.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
// Kernel address of a physical address in allocated contiguous memory, or NULL.
PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS PhysicalAddress);
// TRUE for kernel addresses of allocated contiguous memory and for addresses
// inside a live view; pool and stack memory are valid too but are not known
// here (FALSE).
BOOLEAN MmIsAddressValid(PVOID VirtualAddress);

// ---- sections and views ---------------------------------------------------------------------
#define SECTION_QUERY       0x0001
#define SECTION_MAP_WRITE   0x0002
#define SECTION_MAP_READ    0x0004
#define SECTION_MAP_EXECUTE 0x0008
#define SECTION_EXTEND_SIZE 0x0010
#define SECTION_ALL_ACCESS  (STANDARD_RIGHTS_REQUIRED | 0x001F)

#define PAGE_NOACCESS          0x01
#define PAGE_READONLY          0x02
#define PAGE_READWRITE         0x04
#define PAGE_WRITECOPY         0x08
#define PAGE_EXECUTE           0x10
#define PAGE_EXECUTE_READ      0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80
#define PAGE_GUARD             0x100
#define PAGE_NOCACHE           0x200
#define PAGE_WRITECOMBINE      0x400

#define MEM_COMMIT      0x00001000
#define MEM_RESERVE     0x00002000
#define MEM_TOP_DOWN    0x00100000
#define MEM_LARGE_PAGES 0x20000000

typedef enum _SECTION_INHERIT {
    ViewShare = 1,
    ViewUnmap = 2,
} SECTION_INHERIT;

// The one section of this kernel is "\Device\PhysicalMemory", the machine's
// RAM; only kernel-mode callers may open it.
NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);

// Maps pages of the physical-memory section into the process named by
// ProcessHandle (NtCurrentProcess() or a process handle) at an address below
// 4 GB, different from the kernel's address of the same pages.
// *SectionOffset is rounded down to a page and *ViewSize grown by the
// difference and rounded up to whole pages; both are written back, and
// *BaseAddress receives the view's (page-aligned) start. A non-NULL
// *BaseAddress asks for that address (it must be free and below 4 GB).
// Protect: PAGE_READONLY or PAGE_READWRITE, optionally with PAGE_NOCACHE or
// PAGE_WRITECOMBINE (not emulated).
//
// Only memory the kernel's drivers own may be mapped: every page of the
// view must lie in one live contiguous allocation (which is also what DMA
// common buffers are made of) or in one registered device memory range.
// STATUS_ACCESS_DENIED for a view of anything else (free or never-allocated
// RAM, a range running past its allocation, two allocations at once) and
// for PAGE_READWRITE through a handle without SECTION_MAP_WRITE;
// STATUS_INVALID_PARAMETER for malformed requests (missing pointers, a
// ViewSize of 0, a range that wraps, a protection other than the above);
// STATUS_CONFLICTING_ADDRESSES when the asked-for address is taken.
NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T CommitSize, PLARGE_INTEGER SectionOffset,
                            PSIZE_T ViewSize, SECTION_INHERIT InheritDisposition, ULONG AllocationType,
                            ULONG Win32Protect);
// Unmaps the view that contains BaseAddress from the process;
// STATUS_NOT_MAPPED_VIEW when it has none there.
NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress);
