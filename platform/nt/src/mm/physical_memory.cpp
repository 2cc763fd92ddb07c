// The machine's RAM and its physically contiguous allocations: one
// shared-memory file placed at a physical base below 4 GB, mapped once for
// the kernel and once for bus-master devices.
#include "memory_state.h"

#include "../hal/hal_internal.h"

#include <ntemu/memory.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace mm {
namespace {

// Hands out physically contiguous memory from one block of simulated RAM and translates between
// physical and kernel addresses. The RAM comes up on first use through EnsureRamLocked; the same
// pages are then reachable through KernelView, opened per live allocation, and BusView, which
// stays open. Freeing an allocation closes its kernel pages at once, but its entry stays until no
// process view counts on it and ReleaseIfUnused drops it. The state sits behind one mutex that is
// not recursive, so a function that takes it must not be called with it held. Base and size can be
// changed only while the RAM is down.
constexpr ULONG kMemoryManagementBugCheck = 0x0000001AUL; // MEMORY_MANAGEMENT
constexpr ULONG_PTR kFreeOfUnknownAddress = 0x1000;
constexpr ULONG64 k4GiB = 0x100000000ULL;

bool IsPageMultiple(ULONG64 value) {
    return (value & (PAGE_SIZE - 1)) == 0;
}

// Works on whole pages, because mprotect needs a page-aligned start; callers pass an allocation's
// base and its rounded length. The bus view of the same pages keeps its access.
void OpenKernelPages(Machine& machine, ULONG64 physical, SIZE_T length, bool open) {
    uint8_t* start = machine.KernelView + (physical - machine.Base);
    mprotect(start, length, open ? PROT_READ | PROT_WRITE : PROT_NONE);
}

// First fit of `length` bytes in free RAM within [lowest, highest] that does
// not cross a multiple of `boundary`.
bool FindFreeRun(const Machine& machine, SIZE_T length, ULONG64 lowest, ULONG64 highest, ULONG64 boundary,
                 ULONG64* found) {
    // Rounds the lowest address up to a page, since a run that began on the page below it would
    // start too low.
    ULONG64 candidate = std::max<ULONG64>(machine.Base, (lowest + PAGE_SIZE - 1) & ~ULONG64(PAGE_SIZE - 1));
    const ULONG64 ramEnd = machine.Base + machine.Size;
    auto next = machine.Allocations.begin();
    for (;;) {
        // Compares the blocks that hold the first and the last byte. With boundary 0x4000 and
        // length 0x2000, candidate 0x10003000 ends at 0x10004FFF in the next block, so it moves up
        // to 0x10004000. The caller ensures boundary >= length, so one move is enough.
        if (boundary && candidate / boundary != (candidate + length - 1) / boundary)
            candidate = (candidate / boundary + 1) * boundary;
        // `highest` limits the last byte of the run, not its start. The candidate only grows, so
        // once it is too high no later one can fit.
        if (candidate + length > ramEnd || candidate + length - 1 > highest)
            return false;
        // Skip allocations that end before the candidate; a clash moves it past them.
        while (next != machine.Allocations.end() && next->first + next->second.Length <= candidate)
            ++next;
        // The map is sorted and `next` is the first allocation ending past the candidate, so if it
        // starts at or after the run's end the gap is free. Freed allocations still held for their
        // views are in the map too and block the run.
        if (next == machine.Allocations.end() || next->first >= candidate + length) {
            *found = candidate;
            return true;
        }
        // Goes round again, because the new start may cross a boundary multiple or pass the end of
        // RAM.
        candidate = next->first + next->second.Length;
    }
}

// Order matters: removing a view can release a freed allocation, which scrubs it through BusView
// and looks it up in Allocations. Views therefore go before the maps are cleared and before the
// RAM is unmapped. Base and Size are kept, so the next first use brings up RAM of the same shape.
void TakeRamDownLocked(Machine& machine) {
    for (auto view = machine.Views.begin(); view != machine.Views.end();)
        RemoveViewLocked(machine, view++);
    machine.Allocations.clear();
    machine.Windows.clear();
    if (machine.KernelView)
        munmap(machine.KernelView, machine.Size);
    if (machine.BusView)
        munmap(machine.BusView, machine.Size);
    if (machine.Fd >= 0)
        close(machine.Fd);
    machine.KernelView = machine.BusView = nullptr;
    machine.Fd = -1;
    machine.Up = false;
}

} // namespace

std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

Machine& State() {
    static Machine machine;
    return machine;
}

void EnsureRamLocked() {
    Machine& machine = State();
    if (machine.Up)
        return;
    // The file has no name in the file system; both mappings below and later the process views
    // share its pages, which is how a write through one shows up in the others.
    machine.Fd = memfd_create("machine-ram", MFD_CLOEXEC);
    if (machine.Fd < 0 || ftruncate(machine.Fd, static_cast<off_t>(machine.Size)) != 0)
        KeBugCheckEx(kMemoryManagementBugCheck, 0x1, static_cast<ULONG_PTR>(errno), machine.Size, 0);
    // Free pages are inaccessible to the kernel, so that a driver touching
    // memory it freed (or never had) faults at once.
    void* kernel = mmap(nullptr, machine.Size, PROT_NONE, MAP_SHARED, machine.Fd, 0);
    void* bus = mmap(nullptr, machine.Size, PROT_READ | PROT_WRITE, MAP_SHARED, machine.Fd, 0);
    if (kernel == MAP_FAILED || bus == MAP_FAILED)
        KeBugCheckEx(kMemoryManagementBugCheck, 0x2, static_cast<ULONG_PTR>(errno), machine.Size, 0);
    machine.KernelView = static_cast<uint8_t*>(kernel);
    machine.BusView = static_cast<uint8_t*>(bus);
    // Set last, since other functions take Up to mean that both view pointers can be used.
    machine.Up = true;
}

// Compares by subtraction so that a huge address or length cannot wrap. With the default 64 MB at
// 0x10000000, address 0x13FFF000 with length 0x1000 gives 0x3FFF000 <= 0x3FFF000 and fits; one
// byte more does not.
bool InRam(const Machine& machine, ULONG64 address, SIZE_T length) {
    return address >= machine.Base && length <= machine.Size &&
           address - machine.Base <= machine.Size - length;
}

Allocation* AllocationCovering(Machine& machine, ULONG64 address, SIZE_T length) {
    // upper_bound finds the first allocation that starts after the address, so the one before it
    // is the sole candidate. A range that runs on into a neighbouring allocation is refused, even
    // when the two touch.
    auto after = machine.Allocations.upper_bound(address);
    if (after == machine.Allocations.begin())
        return nullptr;
    Allocation& allocation = std::prev(after)->second;
    if (allocation.Freed)
        return nullptr; // held back only for the views it already has
    if (address - allocation.Physical >= allocation.Length ||
        length > allocation.Length - (address - allocation.Physical))
        return nullptr;
    return &allocation;
}

DeviceWindow* WindowCovering(Machine& machine, ULONG64 address, SIZE_T length) {
    // Same lookup as AllocationCovering: the last window starting at or below the address must
    // hold the whole range.
    auto after = machine.Windows.upper_bound(address);
    if (after == machine.Windows.begin())
        return nullptr;
    DeviceWindow& window = std::prev(after)->second;
    if (address - window.Base >= window.Length || length > window.Length - (address - window.Base))
        return nullptr;
    return &window;
}

// Called both when the driver frees and when a view goes away; whichever comes last finds Freed
// set and Views at zero and does the release. The entry must leave the map here, because
// FindFreeRun takes any entry as occupied.
void ReleaseIfUnused(Machine& machine, ULONG64 allocationBase) {
    auto found = machine.Allocations.find(allocationBase);
    if (found == machine.Allocations.end() || !found->second.Freed || found->second.Views != 0)
        return;
    // Scrub the pages before anyone can get them again.
    std::memset(machine.BusView + (allocationBase - machine.Base), 0, found->second.Length);
    machine.Allocations.erase(found);
}

} // namespace mm

using namespace mm;

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS LowestAcceptableAddress,
                                             PHYSICAL_ADDRESS HighestAcceptableAddress,
                                             PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                             MEMORY_CACHING_TYPE CacheType) {
    // The upper limit keeps ROUND_TO_PAGES from wrapping to a small length; a request that passes
    // it but exceeds the RAM fails in FindFreeRun.
    if (NumberOfBytes == 0 || NumberOfBytes > (SIZE_T{1} << 40))
        return nullptr;
    const SIZE_T length = ROUND_TO_PAGES(NumberOfBytes);
    const ULONG64 boundary = static_cast<ULONG64>(BoundaryAddressMultiple.QuadPart);
    // Zero means no boundary. Otherwise it must be a power of two and at least as long as the
    // rounded request, as a longer run would have to cross a multiple.
    if (boundary && ((boundary & (boundary - 1)) != 0 || boundary < length))
        return nullptr;
    // With the lowest address not negative and the highest not below it, both convert to unsigned
    // without changing value.
    if (LowestAcceptableAddress.QuadPart < 0 ||
        HighestAcceptableAddress.QuadPart < LowestAcceptableAddress.QuadPart)
        return nullptr;
    std::lock_guard guard(Lock());
    EnsureRamLocked();
    Machine& machine = State();
    ULONG64 physical = 0;
    if (!FindFreeRun(machine, length, static_cast<ULONG64>(LowestAcceptableAddress.QuadPart),
                     static_cast<ULONG64>(HighestAcceptableAddress.QuadPart), boundary, &physical))
        return nullptr;
    Allocation allocation;
    allocation.Physical = physical;
    allocation.Length = length;
    allocation.CacheType = CacheType;
    machine.Allocations.emplace(physical, allocation);
    // Zeroed again although release scrubs too: PhysicalToHost gives out bus pointers to free RAM
    // as well, so the pages may have been written since.
    std::memset(machine.BusView + (physical - machine.Base), 0, length);
    OpenKernelPages(machine, physical, length, true);
    return machine.KernelView + (physical - machine.Base);
}

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
    PHYSICAL_ADDRESS lowest{};
    PHYSICAL_ADDRESS boundary{};
    return MmAllocateContiguousMemorySpecifyCache(NumberOfBytes, lowest, HighestAcceptableAddress, boundary,
                                                  MmCached);
}

VOID MmFreeContiguousMemory(PVOID BaseAddress) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    auto* address = static_cast<uint8_t*>(BaseAddress);
    // The last two checks differ in the third parameter: 0 for an address outside the RAM, 1 for
    // one inside it that is not the start of a live allocation, which includes a second free while
    // views hold the pages back.
    if (!machine.Up || address < machine.KernelView || address >= machine.KernelView + machine.Size)
        KeBugCheckEx(kMemoryManagementBugCheck, kFreeOfUnknownAddress,
                     reinterpret_cast<ULONG_PTR>(BaseAddress), 0, 0);
    const ULONG64 physical = machine.Base + static_cast<ULONG64>(address - machine.KernelView);
    auto found = machine.Allocations.find(physical);
    if (found == machine.Allocations.end() || found->second.Freed)
        KeBugCheckEx(kMemoryManagementBugCheck, kFreeOfUnknownAddress,
                     reinterpret_cast<ULONG_PTR>(BaseAddress), 1, 0);
    found->second.Freed = true;
    // Closes the kernel's access now, even if process views keep the pages; those views go on
    // working until they are unmapped.
    OpenKernelPages(machine, physical, found->second.Length, false);
    ReleaseIfUnused(machine, physical);
}

VOID MmFreeContiguousMemorySpecifyCache(PVOID BaseAddress, SIZE_T, MEMORY_CACHING_TYPE) {
    MmFreeContiguousMemory(BaseAddress);
}

// Tries RAM, then the HAL's I/O space, then device windows, and gives 0 when none matches. RAM is
// translated by offset alone, so a free page also gets an address. The HAL is asked with this lock
// held and so must not call back into functions that take it.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
    PHYSICAL_ADDRESS result{};
    std::lock_guard guard(Lock());
    Machine& machine = State();
    auto* address = static_cast<uint8_t*>(BaseAddress);
    if (machine.Up && address >= machine.KernelView && address < machine.KernelView + machine.Size) {
        result.QuadPart =
            static_cast<LONGLONG>(machine.Base + static_cast<ULONG64>(address - machine.KernelView));
        return result;
    }
    ULONG64 ioSpace = 0;
    if (hal::PhysicalOfIoSpace(address, &ioSpace)) {
        result.QuadPart = static_cast<LONGLONG>(ioSpace);
        return result;
    }
    for (const auto& [base, window] : machine.Windows) {
        if (window.KernelAddress && address >= window.KernelAddress &&
            address < window.KernelAddress + window.Length) {
            result.QuadPart =
                static_cast<LONGLONG>(base + static_cast<ULONG64>(address - window.KernelAddress));
            return result;
        }
    }
    return result;
}

// Stricter than the reverse translation: free RAM, freed allocations and device windows give
// nullptr.
PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS PhysicalAddress) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    const auto physical = static_cast<ULONG64>(PhysicalAddress.QuadPart);
    if (!machine.Up || !AllocationCovering(machine, physical, 1))
        return nullptr;
    return machine.KernelView + (physical - machine.Base);
}

BOOLEAN MmIsAddressValid(PVOID VirtualAddress) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    auto* address = static_cast<uint8_t*>(VirtualAddress);
    // An address in the kernel's RAM range is judged by live allocations alone, matching the page
    // protection. Other addresses count as valid only inside a process view, whichever process
    // owns it.
    if (machine.Up && address >= machine.KernelView && address < machine.KernelView + machine.Size)
        return AllocationCovering(machine, machine.Base + static_cast<ULONG64>(address - machine.KernelView),
                                  1) != nullptr;
    auto after = machine.Views.upper_bound(address);
    if (after == machine.Views.begin())
        return FALSE;
    const View& view = std::prev(after)->second;
    return address < view.Address + view.Length;
}

// ---- control and observation --------------------------------------------------------------------
namespace ntemu {

NTSTATUS ConfigurePhysicalMemory(ULONG64 base, SIZE_T size) {
    // Base 0 is refused, so a result of 0 from MmGetPhysicalAddress cannot mean a byte of RAM.
    if (!IsPageMultiple(base) || !IsPageMultiple(size) || size == 0 || base == 0 || base + size > k4GiB)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    Machine& machine = State();
    // Mappings, allocation keys and pointers already given out depend on the base and size, so a
    // change needs ResetPhysicalMemory first.
    if (machine.Up)
        return STATUS_INVALID_DEVICE_STATE;
    machine.Base = base;
    machine.Size = size;
    return STATUS_SUCCESS;
}

ULONG64 PhysicalMemoryBase() {
    std::lock_guard guard(Lock());
    return State().Base;
}

SIZE_T PhysicalMemorySize() {
    std::lock_guard guard(Lock());
    return State().Size;
}

NTSTATUS ReadPhysical(ULONG64 address, void* buffer, SIZE_T length) {
    void* source = PhysicalToHost(address, length);
    if (!source)
        return STATUS_INVALID_ADDRESS;
    std::memcpy(buffer, source, length);
    return STATUS_SUCCESS;
}

NTSTATUS WritePhysical(ULONG64 address, const void* buffer, SIZE_T length) {
    void* target = PhysicalToHost(address, length);
    if (!target)
        return STATUS_INVALID_ADDRESS;
    std::memcpy(target, buffer, length);
    return STATUS_SUCCESS;
}

// Checks that the range is in RAM, not that it is allocated, as a device may address any of it.
// The pointer stays usable until ResetPhysicalMemory unmaps the bus view.
void* PhysicalToHost(ULONG64 address, SIZE_T length) {
    std::lock_guard guard(Lock());
    EnsureRamLocked();
    Machine& machine = State();
    if (!InRam(machine, address, length))
        return nullptr;
    return machine.BusView + (address - machine.Base);
}

NTSTATUS RegisterDeviceMemory(ULONG64 base, SIZE_T length, int fd, ULONG64 fdOffset, void* kernelAddress) {
    if (!IsPageMultiple(base) || !IsPageMultiple(length) || !IsPageMultiple(fdOffset) || length == 0 ||
        fd < 0 || base + length < base)
        return STATUS_INVALID_PARAMETER;
    std::lock_guard guard(Lock());
    // Fixes the RAM's base and size before the overlap test; otherwise they could still be
    // configured to cover the new window.
    EnsureRamLocked();
    Machine& machine = State();
    // Both ranges are half open, so a window may start exactly where the RAM or another window
    // ends.
    const bool overlapsRam = base < machine.Base + machine.Size && machine.Base < base + length;
    if (overlapsRam)
        return STATUS_CONFLICTING_ADDRESSES;
    for (const auto& [otherBase, window] : machine.Windows)
        if (base < otherBase + window.Length && otherBase < base + length)
            return STATUS_CONFLICTING_ADDRESSES;
    DeviceWindow window;
    window.Base = base;
    window.Length = length;
    // The descriptor is stored as given and MapPages maps from it later, so it must stay open
    // while the window is registered. A null kernelAddress is allowed; MmGetPhysicalAddress then
    // skips the window.
    window.Fd = fd;
    window.FdOffset = fdOffset;
    window.KernelAddress = static_cast<uint8_t*>(kernelAddress);
    machine.Windows.emplace(base, window);
    return STATUS_SUCCESS;
}

VOID UnregisterDeviceMemory(ULONG64 base) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    for (auto view = machine.Views.begin(); view != machine.Views.end();) {
        // Steps on before the removal, which erases the entry and invalidates its iterator. The
        // window itself goes last, so that no view is left to lower the count of a later window at
        // the same base.
        auto current = view++;
        if (current->second.Kind == Backing::Device && current->second.Owner == base)
            RemoveViewLocked(machine, current);
    }
    machine.Windows.erase(base);
}

// Includes freed allocations that views still hold, marked by the last field; their kernel address
// is listed although its pages are closed.
std::vector<ContiguousAllocation> ContiguousAllocations() {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    std::vector<ContiguousAllocation> result;
    for (const auto& [physical, allocation] : machine.Allocations)
        result.push_back({physical, allocation.Length, machine.KernelView + (physical - machine.Base),
                          allocation.Views, allocation.Freed});
    return result;
}

// Counts rounded lengths, and counts a freed allocation until its last view is gone.
SIZE_T ContiguousBytesInUse() {
    std::lock_guard guard(Lock());
    SIZE_T total = 0;
    for (const auto& [physical, allocation] : State().Allocations)
        total += allocation.Length;
    return total;
}

std::vector<ProcessView> ProcessViews(PEPROCESS process) {
    std::lock_guard guard(Lock());
    std::vector<ProcessView> result;
    for (const auto& [address, view] : State().Views)
        if (!process || view.Process == process)
            result.push_back({view.Process, view.Address, view.Physical, view.Length, view.Writable});
    return result;
}

VOID ResetPhysicalMemory() {
    std::lock_guard guard(Lock());
    TakeRamDownLocked(State());
}

} // namespace ntemu
