// Control and observation of the emulated machine's physical memory: its size
// and place, access by physical address for simulated bus-master devices,
// device memory ranges that may be mapped into processes, and what is
// allocated and mapped (for tests).
#pragma once

#include <nt/mm.h>

#include <cstddef>
#include <vector>

namespace ntemu {

// ---- configuration -------------------------------------------------------------------------
constexpr ULONG64 kDefaultPhysicalMemoryBase = 0x10000000;
constexpr SIZE_T kDefaultPhysicalMemorySize = 64u << 20;

// Places the machine's RAM at [base, base + size) in physical addresses.
// Both must be page multiples and the range must end at or below 4 GB.
// Takes effect when the RAM comes up (on its first use); returns
// STATUS_INVALID_DEVICE_STATE while the RAM is up (see ResetPhysicalMemory).
NTSTATUS ConfigurePhysicalMemory(ULONG64 base, SIZE_T size);
ULONG64 PhysicalMemoryBase();
SIZE_T PhysicalMemorySize();

// ---- bus-master access -----------------------------------------------------------------------
// Reads and writes of RAM as a device on the bus makes them: any RAM page,
// allocated or not. STATUS_INVALID_ADDRESS when the range is not wholly RAM.
NTSTATUS ReadPhysical(ULONG64 address, void* buffer, SIZE_T length);
NTSTATUS WritePhysical(ULONG64 address, const void* buffer, SIZE_T length);
// Host pointer through which a device reaches [address, address + length)
// of RAM, or nullptr when the range is not wholly RAM. The pointer stays
// valid until ResetPhysicalMemory.
void* PhysicalToHost(ULONG64 address, SIZE_T length);

// ---- device memory -----------------------------------------------------------------------------
// A device's memory window at [base, base + length) in physical addresses,
// backed by the shared-memory file fd from fdOffset on, which a driver may
// map into a process like its contiguous memory. kernelAddress, when not
// null, is where the kernel has the window mapped (MmGetPhysicalAddress then
// resolves it). The range must not overlap RAM or another window.
NTSTATUS RegisterDeviceMemory(ULONG64 base, SIZE_T length, int fd, ULONG64 fdOffset, void* kernelAddress);
// Removes the window; views of it that processes still have are unmapped.
VOID UnregisterDeviceMemory(ULONG64 base);

// ---- observation ---------------------------------------------------------------------------------
struct ContiguousAllocation {
    ULONG64 Physical;
    SIZE_T Length; // whole pages
    void* KernelAddress;
    ULONG Views; // views of its pages that processes have
    bool Freed;  // freed by the driver, held back for its views
};
std::vector<ContiguousAllocation> ContiguousAllocations();
// Pages of RAM not available for allocation (allocated or held back), in bytes.
SIZE_T ContiguousBytesInUse();

struct ProcessView {
    PEPROCESS Process;
    void* UserAddress;
    ULONG64 Physical;
    SIZE_T Length;
    bool Writable;
};
// Views of one process, or of all processes when process is null.
std::vector<ProcessView> ProcessViews(PEPROCESS process = nullptr);

// Unmaps every view, drops every allocation and device window and takes the
// RAM down; the next use brings it up afresh (zeroed, with the configured
// place and size). For tests, with no driver holding contiguous memory.
VOID ResetPhysicalMemory();

} // namespace ntemu
