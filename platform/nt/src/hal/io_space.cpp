// Device memory in the kernel's address space: register windows the buses
// place in physical address space, their mappings (MmMapIoSpace) in a
// reserved range the host cannot touch, and the register routines that turn
// an access through a mapping into a call of the device's register handlers.
//
// The hot path (READ/WRITE_REGISTER_*) takes no lock: a page table indexed
// by the address finds the mapping, and a window's count of accesses in
// progress lets a device leave the bus safely. Mappings and windows stay
// allocated until the kernel stops, so a stale pointer never dangles.
#include "hal_internal.h"

#include <nt/hal.h>
#include <nt/ke.h>
#include <ntemu/clock.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>
#include <ntemu/memory.h>

#include <linux/membarrier.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr SIZE_T kReservedPages = 16384; // 64 MiB of addresses for mappings
constexpr SIZE_T kReservedBytes = kReservedPages * PAGE_SIZE;

struct Window {
    ULONG64 base = 0;
    ULONG length = 0;
    bool registered = true; // guarded by the control lock
    std::atomic<ntemu::DeviceRegisters*> device{nullptr};
    std::atomic<LONG> accessesInside{0};
    std::atomic<bool> logging{false};
    std::mutex logLock;
    std::vector<ntemu::RegisterAccessRecord> log;
};

struct Mapping {
    uintptr_t address = 0;
    SIZE_T length = 0;
    ULONG64 physical = 0;
    Window* window = nullptr;
    ULONG windowOffset = 0;
    MEMORY_CACHING_TYPE cacheType = MmNonCached;
    SIZE_T firstPage = 0;
    SIZE_T pages = 0;
    bool live = true; // guarded by the control lock
};

struct IoSpace {
    std::mutex lock; // control paths only: register, map, unmap, observe
    std::vector<std::unique_ptr<Window>> windows;
    std::vector<std::unique_ptr<Mapping>> mappings;
    SIZE_T cursor = 0; // where the search for free pages starts
};

IoSpace& S() {
    static IoSpace* space = new IoSpace;
    return *space;
}

std::atomic<Mapping*> pageTable[kReservedPages];

// The reserved range: mapped without any access right, so a plain
// dereference of a register address faults.
uintptr_t ReservedBase() {
    static const uintptr_t base = [] {
        void* range =
            mmap(nullptr, kReservedBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return range == MAP_FAILED ? uintptr_t{0} : reinterpret_cast<uintptr_t>(range);
    }();
    return base;
}

bool InReservedRange(uintptr_t address) {
    const uintptr_t base = ReservedBase();
    return base != 0 && address - base < kReservedBytes;
}

Window* RegisteredWindowLocked(ULONG64 base) {
    for (auto& window : S().windows)
        if (window->registered && window->base == base)
            return window.get();
    return nullptr;
}

Window* WindowHoldingLocked(ULONG64 physical, SIZE_T length) {
    for (auto& window : S().windows) {
        if (!window->registered || physical < window->base)
            continue;
        const ULONG64 offset = physical - window->base;
        if (offset < window->length && length <= window->length - offset)
            return window.get();
    }
    return nullptr;
}

bool OverlapsLocked(ULONG64 base, ULONG length) {
    for (auto& window : S().windows)
        if (window->registered && base < window->base + window->length && window->base < base + length)
            return true;
    return false;
}

// A free run of pages in the reserved range, searched from the cursor on.
bool FindFreePagesLocked(SIZE_T pages, SIZE_T* first) {
    IoSpace& space = S();
    for (SIZE_T tried = 0; tried < kReservedPages; ++tried) {
        const SIZE_T start = (space.cursor + tried) % kReservedPages;
        if (start + pages > kReservedPages)
            continue;
        bool free = true;
        for (SIZE_T page = start; free && page < start + pages; ++page)
            free = pageTable[page].load(std::memory_order_relaxed) == nullptr;
        if (free) {
            *first = start;
            space.cursor = (start + pages) % kReservedPages;
            return true;
        }
    }
    return false;
}

[[noreturn]] void UnmappedAccess(uintptr_t address, bool write) {
    KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, address, write ? 1 : 0, 0, 0);
}

ULONG AllOnes(ULONG width) {
    return width >= 4 ? 0xFFFFFFFFu : (1u << (width * 8)) - 1;
}

void Record(Window& window, ULONG offset, ULONG width, bool write, ULONG value) {
    ntemu::RegisterAccessRecord record{
        ntemu::Now(), window.base + offset, offset, static_cast<UCHAR>(width), write, value};
    std::lock_guard guard(window.logLock);
    window.log.push_back(record);
}

// Accesses under way, per host thread: the windows its accesses are inside, innermost last (a
// service routine's read from inside a write nests). An access names its window in its own
// thread's record with plain stores, and an unregistering thread makes every other thread pass
// a full memory barrier (membarrier) after it cleared the window's device: a thread whose
// access read the device before that barrier has its record seen after it, one that reads it
// after the barrier sees no device. So the usual access takes no locked bus cycle and shares no
// cache line with other processors; a window's count of accesses serves where no record does
// (a host without the barrier, a thread that is ending, deeper nesting, the fault handler).
struct AccessRecord {
    static constexpr unsigned kDepth = 8;
    std::atomic<Window*> inside[kDepth] = {};
    unsigned depth = 0;              // the owning thread's alone
    std::atomic<bool> owned{false}; // a live thread uses the record
};

struct AccessRecords {
    std::mutex lock;
    std::vector<std::unique_ptr<AccessRecord>> all; // records are reused, never freed
};

AccessRecords& Records() {
    static AccessRecords* records = new AccessRecords; // outlives every thread
    return *records;
}

// Whether this host lets one thread make the others pass a barrier.
bool AsymmetricBarrier() {
    static const bool available = [] {
        const long commands = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
               syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return available;
}

__attribute__((tls_model("initial-exec"))) thread_local AccessRecord* threadRecord = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool threadEnding = false;

struct RecordRelease {
    AccessRecord* record = nullptr;
    ~RecordRelease() {
        threadEnding = true;
        threadRecord = nullptr;
        if (record)
            record->owned.store(false, std::memory_order_release);
    }
};
thread_local RecordRelease recordRelease;

// The calling thread's record, taken at its first access (null: use the window's count).
AccessRecord* TakeRecord() {
    if (threadEnding || !AsymmetricBarrier())
        return nullptr;
    AccessRecords& records = Records();
    std::lock_guard guard(records.lock);
    AccessRecord* record = nullptr;
    for (auto& candidate : records.all)
        if (!candidate->owned.load(std::memory_order_relaxed)) {
            record = candidate.get();
            break;
        }
    if (!record) {
        records.all.push_back(std::make_unique<AccessRecord>());
        record = records.all.back().get();
    }
    record->owned.store(true, std::memory_order_relaxed);
    record->depth = 0;
    recordRelease.record = record;
    threadRecord = record;
    return record;
}

// Whether some thread's record names the window (an access under way in it).
bool RecordedInside(const Window& window) {
    AccessRecords& records = Records();
    std::lock_guard guard(records.lock);
    for (auto& record : records.all)
        for (const auto& inside : record->inside)
            if (inside.load(std::memory_order_acquire) == &window)
                return true;
    return false;
}

// Clears the window's device and waits for the accesses that found it.
void DrainWindow(Window& window) {
    window.device.store(nullptr, std::memory_order_seq_cst);
    if (AsymmetricBarrier())
        syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    while (window.accessesInside.load(std::memory_order_seq_cst) != 0 || RecordedInside(window))
        std::this_thread::yield();
}

// One access of the window at offset; the device is called with no lock held. `mayTakeRecord`:
// the thread may take its record now (not from the fault handler, which must not allocate).
ULONG AccessWindow(Window& window, ULONG64 offset, ULONG width, bool write, ULONG value, bool mayTakeRecord = true) {
    const bool decoded = offset + width <= window.length;
    ULONG result = write ? value : AllOnes(width);
    AccessRecord* record = threadRecord;
    if (!record && mayTakeRecord)
        record = TakeRecord();
    const unsigned depth = record ? record->depth : AccessRecord::kDepth;
    const bool recorded = depth < AccessRecord::kDepth;
    if (recorded) {
        // The depth first: an access nested in between (a signal) takes the next slot.
        record->depth = depth + 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        record->inside[depth].store(&window, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        window.accessesInside.fetch_add(1, std::memory_order_seq_cst);
    }
    ntemu::DeviceRegisters* device = window.device.load(recorded ? std::memory_order_acquire : std::memory_order_seq_cst);
    if (device && decoded) {
        if (write)
            device->WriteRegister(static_cast<ULONG>(offset), width, value);
        else
            result = device->ReadRegister(static_cast<ULONG>(offset), width) & AllOnes(width);
    }
    if (recorded) {
        record->inside[depth].store(nullptr, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        record->depth = depth;
    } else {
        window.accessesInside.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (window.logging.load(std::memory_order_relaxed))
        Record(window, static_cast<ULONG>(offset), width, write, result);
    return result;
}

// One access through a kernel mapping.
ULONG Access(uintptr_t address, ULONG width, bool write, ULONG value) {
    const SIZE_T page = (address - ReservedBase()) / PAGE_SIZE;
    Mapping* mapping = pageTable[page].load(std::memory_order_acquire);
    if (!mapping)
        UnmappedAccess(address, write);
    return AccessWindow(*mapping->window, mapping->windowOffset + (address - mapping->address), width, write,
                        value);
}

// Views of windows in user processes, found without a lock by the fault
// handler: a slot is in use while its start is not 0.
struct RegisterView {
    std::atomic<uintptr_t> start{0};
    SIZE_T length = 0;
    Window* window = nullptr;
    LONGLONG windowOffset = 0; // of the view's start: negative when the window starts inside its first page
    bool writable = false;
};
constexpr size_t kRegisterViews = 64;
RegisterView registerViews[kRegisterViews];

RegisterView* ViewHolding(uintptr_t address) {
    for (RegisterView& view : registerViews) {
        const uintptr_t start = view.start.load(std::memory_order_acquire);
        if (start != 0 && address - start < view.length)
            return &view;
    }
    return nullptr;
}

template <typename T> T ReadRegister(volatile T* reg) {
    const auto address = reinterpret_cast<uintptr_t>(reg);
    if (!InReservedRange(address))
        return *reg;
    return static_cast<T>(Access(address, sizeof(T), false, 0));
}

template <typename T> void WriteRegister(volatile T* reg, T value) {
    const auto address = reinterpret_cast<uintptr_t>(reg);
    if (!InReservedRange(address)) {
        *reg = value;
        return;
    }
    Access(address, sizeof(T), true, value);
}

// A kernel that stops drops every window and mapping; no driver runs then.
void ResetIoSpace() {
    IoSpace& space = S();
    std::lock_guard guard(space.lock);
    for (auto& entry : pageTable)
        entry.store(nullptr, std::memory_order_relaxed);
    for (RegisterView& view : registerViews)
        view.start.store(0, std::memory_order_release);
    space.mappings.clear();
    space.windows.clear();
    space.cursor = 0;
}

const bool ioSpaceSubsystemRegistered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "hal-io-space";
    subsystem.order = 160;
    subsystem.stop = ResetIoSpace;
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
    if (NumberOfBytes == 0 || PhysicalAddress.QuadPart < 0 || ReservedBase() == 0)
        return nullptr;
    const auto physical = static_cast<ULONG64>(PhysicalAddress.QuadPart);
    IoSpace& space = S();
    std::lock_guard guard(space.lock);
    Window* window = WindowHoldingLocked(physical, NumberOfBytes);
    if (!window)
        return nullptr;
    const SIZE_T pageOffset = physical & (PAGE_SIZE - 1);
    const SIZE_T pages = (pageOffset + NumberOfBytes + PAGE_SIZE - 1) / PAGE_SIZE;
    SIZE_T first = 0;
    if (!FindFreePagesLocked(pages, &first))
        return nullptr;
    auto mapping = std::make_unique<Mapping>();
    mapping->address = ReservedBase() + first * PAGE_SIZE + pageOffset;
    mapping->length = NumberOfBytes;
    mapping->physical = physical;
    mapping->window = window;
    mapping->windowOffset = static_cast<ULONG>(physical - window->base);
    mapping->cacheType = CacheType;
    mapping->firstPage = first;
    mapping->pages = pages;
    for (SIZE_T page = first; page < first + pages; ++page)
        pageTable[page].store(mapping.get(), std::memory_order_release);
    PVOID address = reinterpret_cast<PVOID>(mapping->address);
    space.mappings.push_back(std::move(mapping));
    return address;
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    const auto address = reinterpret_cast<uintptr_t>(BaseAddress);
    IoSpace& space = S();
    std::lock_guard guard(space.lock);
    Mapping* mapping = InReservedRange(address)
                           ? pageTable[(address - ReservedBase()) / PAGE_SIZE].load(std::memory_order_relaxed)
                           : nullptr;
    if (!mapping || mapping->address != address || mapping->length != NumberOfBytes)
        KeBugCheckEx(PAGE_FAULT_IN_NONPAGED_AREA, address, 0, NumberOfBytes, 2);
    for (SIZE_T page = mapping->firstPage; page < mapping->firstPage + mapping->pages; ++page)
        pageTable[page].store(nullptr, std::memory_order_release);
    mapping->live = false;
}

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return ReadRegister(Register);
}
USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    return ReadRegister(Register);
}
ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    return ReadRegister(Register);
}
VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    WriteRegister(Register, Value);
}
VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    WriteRegister(Register, Value);
}
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    WriteRegister(Register, Value);
}

VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = ReadRegister(Register + i);
}
VOID READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = ReadRegister(Register + i);
}
VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        Buffer[i] = ReadRegister(Register + i);
}
VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WriteRegister(Register + i, Buffer[i]);
}
VOID WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WriteRegister(Register + i, Buffer[i]);
}
VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i)
        WriteRegister(Register + i, Buffer[i]);
}

namespace ntemu {

NTSTATUS RegisterDeviceRegisters(ULONG64 base, ULONG length, DeviceRegisters* device) {
    if (!device || length == 0 || base + length > 0x100000000ULL)
        return STATUS_INVALID_PARAMETER;
    const ULONG64 ramBase = PhysicalMemoryBase();
    if (base < ramBase + PhysicalMemorySize() && ramBase < base + length)
        return STATUS_CONFLICTING_ADDRESSES;
    IoSpace& space = S();
    std::lock_guard guard(space.lock);
    if (OverlapsLocked(base, length))
        return STATUS_CONFLICTING_ADDRESSES;
    auto window = std::make_unique<Window>();
    window->base = base;
    window->length = length;
    window->device.store(device);
    space.windows.push_back(std::move(window));
    return STATUS_SUCCESS;
}

VOID UnregisterDeviceRegisters(ULONG64 base) {
    Window* window;
    {
        std::lock_guard guard(S().lock);
        window = RegisteredWindowLocked(base);
        if (!window)
            return;
        window->registered = false;
    }
    DrainWindow(*window);
}

VOID SetRegisterAccessLogging(ULONG64 base, bool enabled) {
    std::lock_guard guard(S().lock);
    if (Window* window = RegisteredWindowLocked(base))
        window->logging.store(enabled);
}

std::vector<RegisterAccessRecord> RegisterAccessLog(ULONG64 base) {
    std::lock_guard guard(S().lock);
    Window* window = RegisteredWindowLocked(base);
    if (!window)
        return {};
    std::lock_guard logGuard(window->logLock);
    return window->log;
}

VOID ClearRegisterAccessLog(ULONG64 base) {
    std::lock_guard guard(S().lock);
    if (Window* window = RegisteredWindowLocked(base)) {
        std::lock_guard logGuard(window->logLock);
        window->log.clear();
    }
}

std::vector<IoSpaceMapping> IoSpaceMappings() {
    std::lock_guard guard(S().lock);
    std::vector<IoSpaceMapping> result;
    for (auto& mapping : S().mappings)
        if (mapping->live)
            result.push_back({reinterpret_cast<PVOID>(mapping->address), mapping->physical, mapping->length,
                              mapping->cacheType});
    return result;
}

bool IsIoSpaceAddress(PCVOID address) {
    return InReservedRange(reinterpret_cast<uintptr_t>(address));
}

} // namespace ntemu

namespace hal {

// The window whose pages hold [physical, physical + length), when no other
// window shares those pages: a view shows one device and nothing else.
Window* WindowOfPagesLocked(ULONG64 physical, SIZE_T length) {
    Window* found = nullptr;
    for (auto& window : S().windows) {
        if (!window->registered)
            continue;
        const ULONG64 first = window->base & ~ULONG64(PAGE_SIZE - 1);
        const ULONG64 end = (window->base + window->length + PAGE_SIZE - 1) & ~ULONG64(PAGE_SIZE - 1);
        if (physical >= first && physical < end && length <= end - physical)
            found = window.get();
        else if (window->base < physical + length && physical < window->base + window->length)
            return nullptr;
    }
    return found;
}

bool RegisterWindowHolds(ULONG64 physical, SIZE_T length) {
    std::lock_guard guard(S().lock);
    return WindowOfPagesLocked(physical, length) != nullptr;
}

bool AddRegisterView(uintptr_t address, SIZE_T length, ULONG64 physical, bool writable) {
    std::lock_guard guard(S().lock);
    Window* window = WindowOfPagesLocked(physical, length);
    if (!window)
        return false;
    for (RegisterView& view : registerViews) {
        if (view.start.load(std::memory_order_relaxed) != 0)
            continue;
        view.length = length;
        view.window = window;
        view.windowOffset = static_cast<LONGLONG>(physical) - static_cast<LONGLONG>(window->base);
        view.writable = writable;
        view.start.store(address, std::memory_order_release);
        return true;
    }
    return false;
}

void RemoveRegisterView(uintptr_t address) {
    std::lock_guard guard(S().lock);
    for (RegisterView& view : registerViews)
        if (view.start.load(std::memory_order_relaxed) == address)
            view.start.store(0, std::memory_order_release);
}

bool InRegisterView(uintptr_t address) {
    return ViewHolding(address) != nullptr;
}

bool AccessRegisterView(uintptr_t address, ULONG width, bool write, ULONG* value) {
    RegisterView* view = ViewHolding(address);
    if (!view || (write && !view->writable))
        return false;
    const uintptr_t start = view->start.load(std::memory_order_acquire);
    // Bytes of the view's pages outside the window are not decoded: all ones.
    const LONGLONG offset = view->windowOffset + static_cast<LONGLONG>(address - start);
    *value = AccessWindow(*view->window, offset < 0 ? ~ULONG64{0} >> 1 : static_cast<ULONG64>(offset), width,
                          write, *value, false);
    return true;
}

bool PhysicalOfIoSpace(const void* address, ULONG64* physical) {
    const auto where = reinterpret_cast<uintptr_t>(address);
    if (!InReservedRange(where))
        return false;
    Mapping* mapping = pageTable[(where - ReservedBase()) / PAGE_SIZE].load(std::memory_order_acquire);
    if (!mapping || where < mapping->address)
        return false;
    *physical = mapping->physical + (where - mapping->address);
    return true;
}

} // namespace hal
