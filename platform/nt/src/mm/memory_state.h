// Private state of the memory manager: the machine's RAM (one shared-memory
// file mapped for the kernel and for the bus), contiguous allocations,
// device memory windows and the views processes have of them.
#pragma once

#include <nt/mm.h>

#include <cstdint>
#include <map>
#include <mutex>

namespace mm {

struct Allocation {
    ULONG64 Physical = 0;
    SIZE_T Length = 0; // whole pages
    MEMORY_CACHING_TYPE CacheType = MmCached;
    ULONG Views = 0;
    bool Freed = false; // freed by the driver, held back for its views
};

struct DeviceWindow {
    ULONG64 Base = 0;
    SIZE_T Length = 0;
    int Fd = -1;
    ULONG64 FdOffset = 0;
    uint8_t* KernelAddress = nullptr;
    ULONG Views = 0;
};

enum class Backing { Ram, Device, Registers };

struct View {
    PEPROCESS Process = nullptr;
    uint8_t* Address = nullptr;
    SIZE_T Length = 0;
    ULONG64 Physical = 0;
    bool Writable = false;
    Backing Kind = Backing::Ram;
    ULONG64 Owner = 0; // the allocation's or the window's physical base
};

struct Machine {
    // RAM
    ULONG64 Base = 0x10000000;
    SIZE_T Size = 64u << 20;
    bool Up = false;
    int Fd = -1;
    uint8_t* KernelView = nullptr;             // what drivers get; free pages are inaccessible
    uint8_t* BusView = nullptr;                // what devices reach; always accessible
    std::map<ULONG64, Allocation> Allocations; // by physical base, held-back ones included
    std::map<ULONG64, DeviceWindow> Windows;   // by physical base
    std::map<uint8_t*, View> Views;            // by user address
    uintptr_t NextViewAddress = 0;
};

// The memory manager's lock; never held while calling into the object manager.
std::mutex& Lock();
Machine& State();
// Brings the RAM up on first use (lock held).
void EnsureRamLocked();

bool InRam(const Machine& machine, ULONG64 address, SIZE_T length);
// The allocation whose pages contain [address, address + length), or nullptr.
Allocation* AllocationCovering(Machine& machine, ULONG64 address, SIZE_T length);
DeviceWindow* WindowCovering(Machine& machine, ULONG64 address, SIZE_T length);
// Gives a freed allocation's pages back once no view holds them (lock held).
void ReleaseIfUnused(Machine& machine, ULONG64 allocationBase);
// Unmaps one view and updates what it held (lock held).
void RemoveViewLocked(Machine& machine, std::map<uint8_t*, View>::iterator view);

// Unmaps every view of a process (a process that ends).
void ReleaseProcessViews(PEPROCESS process);
// The section type and \Device\PhysicalMemory.
void CreateSectionType();
void CreatePhysicalMemorySection();

} // namespace mm
