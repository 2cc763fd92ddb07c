// The physical-memory section and the views of it that processes map: a
// second mapping of driver-owned pages at an address below 4 GB, refused for
// any page the kernel's drivers do not own.
#include "memory_state.h"

#include "../hal/hal_internal.h"
#include "../ob/object_manager.h"

#include <sys/mman.h>

namespace mm {

// Lets a driver map machine memory into a process and take it out again, using a named section
// object as the permission to do so. ZwMapViewOfSection checks the request, the handle's rights
// and the process, then MapPages finds who owns the physical range, maps it and records a View.
// Removal by address, by process or by window ends in RemoveViewLocked, which also lowers the
// owner's view count. These records live in the shared Machine under its lock, not in the section,
// so closing the section handle leaves views in place. CreateSectionType must run before
// CreatePhysicalMemorySection, which needs the type.
POBJECT_TYPE g_sectionType = nullptr;

namespace {

// Views go into this range: below 4 GB as the caller's 32-bit address
// fields need, and below 2 GB where the sanitizers leave room for programs.
constexpr uintptr_t kViewAreaStart = 0x20000000;
constexpr uintptr_t kViewAreaEnd = 0x7FF00000;
// Step between tried addresses; the rounding in MapSomewhere masks with it, so it must stay a
// power of two.
constexpr uintptr_t kViewGranularity = 0x10000;
constexpr ULONG64 k4GiB = 0x100000000ULL;

struct SectionBody {
    ULONG Kind; // 0: the machine's physical memory
};

// Returns nullptr rather than replacing a mapping that is already there, which plain MAP_FIXED
// would do. With fd < 0 the requested protection is ignored and the pages stay untouchable, so
// that an access faults.
uint8_t* MapFixed(uintptr_t address, SIZE_T length, int prot, int fd, ULONG64 offset) {
    void* wanted = reinterpret_cast<void*>(address);
    // Without a file: pages the host cannot touch (a register window's view).
    const int flags = fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE : MAP_SHARED;
    void* mapped = mmap(wanted, length, fd < 0 ? PROT_NONE : prot, flags | MAP_FIXED_NOREPLACE, fd,
                        fd < 0 ? 0 : static_cast<off_t>(offset));
    if (mapped == MAP_FAILED)
        return nullptr;
    if (mapped != wanted) {
        // A kernel without MAP_FIXED_NOREPLACE took the address as a hint only.
        munmap(mapped, length);
        return nullptr;
    }
    return static_cast<uint8_t*>(mapped);
}

// Maps at a free address of the view area, starting after the last view so
// that a freed address is not handed out again at once.
uint8_t* MapSomewhere(Machine& machine, SIZE_T length, int prot, int fd, ULONG64 offset) {
    // Covers the first call, when the field is still 0, and the case where the last view was
    // placed at the very end of the area.
    if (machine.NextViewAddress < kViewAreaStart || machine.NextViewAddress >= kViewAreaEnd)
        machine.NextViewAddress = kViewAreaStart;
    const uintptr_t first = machine.NextViewAddress;
    uintptr_t address = first;
    bool wrapped = false;
    for (;;) {
        if (address + length > kViewAreaEnd) {
            if (wrapped)
                return nullptr;
            wrapped = true;
            address = kViewAreaStart;
        }
        // On the second pass, reaching the starting point means the candidates have been tried.
        if (wrapped && address >= first)
            return nullptr;
        if (uint8_t* view = MapFixed(address, length, prot, fd, offset)) {
            // Rounds the end up to the next step: a view of 0x3000 bytes at 0x20000000 makes the
            // next search begin at 0x20010000.
            machine.NextViewAddress = (address + length + kViewGranularity - 1) & ~(kViewGranularity - 1);
            return view;
        }
        // Moves by one step rather than by the view's length, so that a gap beginning in between
        // is still found.
        address += kViewGranularity;
    }
}

bool ValidProtection(ULONG protect, bool* writable) {
    const ULONG modifiers = PAGE_NOCACHE | PAGE_WRITECOMBINE;
    // Strips the two caching flags, so PAGE_READWRITE | PAGE_NOCACHE counts as writable. Flags
    // outside these two stay in base and make the comparison fail, which refuses execute and guard
    // protections. The caching choice has no effect on the mapping.
    const ULONG base = protect & ~modifiers;
    if ((protect & PAGE_NOCACHE) && (protect & PAGE_WRITECOMBINE))
        return false;
    if (base == PAGE_READONLY) {
        *writable = false;
        return true;
    }
    if (base == PAGE_READWRITE) {
        *writable = true;
        return true;
    }
    return false;
}

// Nothing to release: the body owns no memory and views are tracked in Machine.
void DeleteSection(PVOID) {}

struct MapRequest {
    PEPROCESS Process;
    ULONG64 Physical; // page-aligned
    SIZE_T Length;    // whole pages
    bool Writable;
    uintptr_t FixedAddress; // 0: anywhere
};

NTSTATUS MapPages(const MapRequest& request, uint8_t** address) {
    std::lock_guard guard(Lock());
    EnsureRamLocked();
    Machine& machine = State();
    int fd;
    ULONG64 fdOffset;
    Backing kind;
    ULONG64 owner;
    // The range must lie wholly inside one live allocation, one window or one register window. The
    // lock is held from this lookup until the view is counted, so the owner cannot be freed or
    // unregistered in between.
    if (Allocation* allocation = AllocationCovering(machine, request.Physical, request.Length)) {
        fd = machine.Fd;
        fdOffset = request.Physical - machine.Base;
        kind = Backing::Ram;
        owner = allocation->Physical;
    } else if (DeviceWindow* window = WindowCovering(machine, request.Physical, request.Length)) {
        fd = window->Fd;
        // The file offset follows the distance into the window: with base 0xF0000000 and FdOffset
        // 0x2000, physical 0xF0001000 maps from file offset 0x3000.
        fdOffset = window->FdOffset + (request.Physical - window->Base);
        kind = Backing::Device;
        owner = window->Base;
    } else if (hal::RegisterWindowHolds(request.Physical, request.Length)) {
        // A device's registers: every access of the view is the device's.
        fd = -1;
        fdOffset = 0;
        kind = Backing::Registers;
        // Register views have no counted owner; the field just repeats the physical address.
        owner = request.Physical;
    } else {
        return STATUS_ACCESS_DENIED;
    }
    const int prot = request.Writable ? PROT_READ | PROT_WRITE : PROT_READ;
    uint8_t* view = request.FixedAddress ? MapFixed(request.FixedAddress, request.Length, prot, fd, fdOffset)
                                         : MapSomewhere(machine, request.Length, prot, fd, fdOffset);
    if (!view)
        return request.FixedAddress ? STATUS_CONFLICTING_ADDRESSES : STATUS_INSUFFICIENT_RESOURCES;
    // The HAL must know the view, or a fault in it could not be matched to a device. If it cannot
    // take the entry, the mapping is undone before a record exists.
    if (kind == Backing::Registers &&
        !hal::AddRegisterView(reinterpret_cast<uintptr_t>(view), request.Length, request.Physical,
                              request.Writable)) {
        munmap(view, request.Length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    View record;
    // The bare pointer is kept without a reference, so ReleaseProcessViews has to run before the
    // process object goes away.
    record.Process = request.Process;
    record.Address = view;
    record.Length = request.Length;
    record.Physical = request.Physical;
    record.Writable = request.Writable;
    record.Kind = kind;
    record.Owner = owner;
    machine.Views.emplace(view, record);
    // This count is what keeps a freed allocation's pages from being handed out again while the
    // process can still reach them.
    if (kind == Backing::Ram)
        ++machine.Allocations.at(owner).Views;
    else if (kind == Backing::Device)
        ++machine.Windows.at(owner).Views;
    *address = view;
    return STATUS_SUCCESS;
}

// Removes the view of `process` that contains `address`; false when there is none.
bool UnmapPages(PEPROCESS process, uint8_t* address) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    // Any address inside the view will do, not just its start. A view that belongs to another
    // process is treated as not found.
    auto after = machine.Views.upper_bound(address);
    if (after == machine.Views.begin())
        return false;
    auto view = std::prev(after);
    if (view->second.Process != process || address >= view->second.Address + view->second.Length)
        return false;
    RemoveViewLocked(machine, view);
    return true;
}

} // namespace

// Erases the entry, so a caller that loops must have moved its iterator on beforehand. The record
// is copied first because it is still needed after the erase.
void RemoveViewLocked(Machine& machine, std::map<uint8_t*, View>::iterator view) {
    const View record = view->second;
    // Out of the fault handler's table before its pages can be mapped again.
    if (record.Kind == Backing::Registers)
        hal::RemoveRegisterView(reinterpret_cast<uintptr_t>(record.Address));
    // Unmapped before ReleaseIfUnused can scrub the pages; otherwise the process could write to
    // them after the scrub.
    munmap(record.Address, record.Length);
    machine.Views.erase(view);
    if (record.Kind == Backing::Ram) {
        auto allocation = machine.Allocations.find(record.Owner);
        if (allocation != machine.Allocations.end()) {
            --allocation->second.Views;
            // If the driver has already freed the allocation and this was its last view, the pages
            // become available here.
            ReleaseIfUnused(machine, record.Owner);
        }
    } else if (record.Kind == Backing::Device) {
        auto window = machine.Windows.find(record.Owner);
        if (window != machine.Windows.end())
            --window->second.Views;
    }
}

void ReleaseProcessViews(PEPROCESS process) {
    std::lock_guard guard(Lock());
    Machine& machine = State();
    for (auto view = machine.Views.begin(); view != machine.Views.end();) {
        // Advanced first, as the removal invalidates the current iterator.
        auto current = view++;
        if (current->second.Process == process)
            RemoveViewLocked(machine, current);
    }
}

void CreateSectionType() {
    OBJECT_TYPE_INITIALIZER section{};
    section.Length = sizeof(section);
    section.CaseInsensitive = TRUE;
    section.GenericMapping = {STANDARD_RIGHTS_READ | SECTION_QUERY | SECTION_MAP_READ,
                              STANDARD_RIGHTS_WRITE | SECTION_MAP_WRITE,
                              STANDARD_RIGHTS_EXECUTE | SECTION_MAP_EXECUTE, SECTION_ALL_ACCESS};
    section.ValidAccessMask = SECTION_ALL_ACCESS;
    // Makes a wait on a section handle fail with a type mismatch in WaitByHandle.
    section.WaitObjectOffset = OB_NOT_WAITABLE;
    section.DeleteProcedure = DeleteSection;
    UNICODE_STRING name = ob::AsUnicodeString(u"Section");
    ObCreateObjectType(&name, &section, nullptr, &g_sectionType);
    // User mode never reaches the machine's memory through a section handle.
    g_sectionType->KernelOnly = true;
}

void CreatePhysicalMemorySection() {
    UNICODE_STRING name = ob::AsUnicodeString(u"\\Device\\PhysicalMemory");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_PERMANENT | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    PVOID body = nullptr;
    // On failure the name is simply not created, and no error is reported to the caller.
    if (!NT_SUCCESS(ObCreateObject(KernelMode, g_sectionType, &attributes, KernelMode, nullptr,
                                   sizeof(SectionBody), 0, 0, &body)))
        return;
    ObInsertObject(body, nullptr, 0, 0, nullptr, nullptr);
}

} // namespace mm

using namespace mm;

POBJECT_TYPE* MmSectionObjectType = &mm::g_sectionType;

NTSTATUS ZwOpenSection(PHANDLE SectionHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes) {
    ob::InitializeNamespace();
    return ob::OpenByAttributes(ObjectAttributes, g_sectionType, KernelMode, DesiredAccess, nullptr,
                                SectionHandle);
}

NTSTATUS ZwMapViewOfSection(HANDLE SectionHandle, HANDLE ProcessHandle, PVOID* BaseAddress,
                            ULONG_PTR ZeroBits, SIZE_T, PLARGE_INTEGER SectionOffset, PSIZE_T ViewSize,
                            SECTION_INHERIT InheritDisposition, ULONG, ULONG Win32Protect) {
    if (!BaseAddress || !ViewSize || *ViewSize == 0)
        return STATUS_INVALID_PARAMETER;
    if (InheritDisposition != ViewShare && InheritDisposition != ViewUnmap)
        return STATUS_INVALID_PARAMETER;
    // ZeroBits is only range-checked; it does not influence where the view is placed.
    if (ZeroBits > 21)
        return STATUS_INVALID_PARAMETER;
    bool writable = false;
    if (!ValidProtection(Win32Protect, &writable))
        return STATUS_INVALID_PARAMETER;
    const LONGLONG offset = SectionOffset ? SectionOffset->QuadPart : 0;
    if (offset < 0)
        return STATUS_INVALID_PARAMETER;
    // Views start on a page, so the offset is rounded down and the view grows by the difference.
    // Offset 0x10000234 with size 0x1000 gives start 0x10000000, lead 0x234 and length 0x2000.
    const auto start = static_cast<ULONG64>(offset) & ~ULONG64(PAGE_SIZE - 1);
    const ULONG64 lead = static_cast<ULONG64>(offset) - start;
    // The size is limited first, so the sum after it cannot wrap.
    if (*ViewSize > k4GiB || start + lead + *ViewSize > k4GiB)
        return STATUS_INVALID_PARAMETER;
    const SIZE_T length = ROUND_TO_PAGES(*ViewSize + lead);
    const auto fixed = reinterpret_cast<uintptr_t>(*BaseAddress);
    if (fixed && ((fixed & (PAGE_SIZE - 1)) != 0 || fixed < 0x10000 || fixed + length > k4GiB))
        return STATUS_INVALID_PARAMETER;

    PVOID section = nullptr;
    OBJECT_HANDLE_INFORMATION information{};
    NTSTATUS status =
        ObReferenceObjectByHandle(SectionHandle, 0, g_sectionType, KernelMode, &section, &information);
    if (!NT_SUCCESS(status))
        return status;
    // The section was needed only to check the handle's type and read its granted rights; the
    // mapping itself works from the physical address.
    ObDereferenceObject(section);
    // A writable view needs both rights, since its pages are mapped readable too.
    const ACCESS_MASK needed = writable ? SECTION_MAP_READ | SECTION_MAP_WRITE : SECTION_MAP_READ;
    if ((information.GrantedAccess & needed) != needed)
        return STATUS_ACCESS_DENIED;

    PEPROCESS process = nullptr;
    status = ob::ReferenceProcessByHandle(ProcessHandle, KernelMode, &process);
    if (!NT_SUCCESS(status))
        return status;
    // The reference keeps the process object alive but does not stop it from ending, hence this
    // check and the second one after mapping.
    if (ob::ProcessIsEnding(process)) {
        ObDereferenceObject(process);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    uint8_t* view = nullptr;
    status = MapPages({process, start, length, writable, fixed}, &view);
    if (NT_SUCCESS(status) && ob::ProcessIsEnding(process)) {
        // The process began to end meanwhile; its rundown may have missed this view.
        UnmapPages(process, view);
        status = STATUS_PROCESS_IS_TERMINATING;
    }
    ObDereferenceObject(process);
    if (!NT_SUCCESS(status))
        return status;
    *BaseAddress = view;
    *ViewSize = length;
    // Reports the rounded offset, so the caller can find its data: in the example above it lies
    // 0x234 bytes into the view.
    if (SectionOffset)
        SectionOffset->QuadPart = static_cast<LONGLONG>(start);
    return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE ProcessHandle, PVOID BaseAddress) {
    PEPROCESS process = nullptr;
    NTSTATUS status = ob::ReferenceProcessByHandle(ProcessHandle, KernelMode, &process);
    if (!NT_SUCCESS(status))
        return status;
    // UnmapPages matches process and address together, so a stale or foreign address gives
    // STATUS_NOT_MAPPED_VIEW.
    const bool unmapped = UnmapPages(process, static_cast<uint8_t*>(BaseAddress));
    ObDereferenceObject(process);
    return unmapped ? STATUS_SUCCESS : STATUS_NOT_MAPPED_VIEW;
}
