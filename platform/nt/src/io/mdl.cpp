// Memory descriptor lists over callers' and kernel buffers, their locking and
// mapping into system space, and the probes of a caller's buffers.
#include "io_internal.h"
#include "user_memory.h"

#include <nt/pool.h>
#include <ntemu/memory.h>

namespace {

constexpr ULONG kMdlTag = HCX_TAG('I', 'o', 'M', 'd');

// What MmGetSystemAddressForMdlSafe still has to refuse (a test knob).
std::atomic<ULONG> g_mappingFailures{0};

} // namespace

namespace ntemu::io {

// The exchange keeps the count from passing below zero: with one failure armed and two threads
// here, one takes it and the other reloads 0 and returns false.
bool TakeMappingFailure() {
    ULONG armed = g_mappingFailures.load();
    while (armed != 0) {
        if (g_mappingFailures.compare_exchange_weak(armed, armed - 1))
            return true;
    }
    return false;
}

// Replaces the count rather than adding to it; 0 disarms.
void ArmMappingFailures(ULONG count) {
    g_mappingFailures.store(count);
}

NTSTATUS LockUserPages(PMDL mdl, LOCK_OPERATION operation) {
    // Locked pages must fit in the machine's RAM: a larger range fails before
    // any of it is touched.
    if (mdl->ByteCount > ntemu::PhysicalMemorySize())
        return STATUS_INSUFFICIENT_RESOURCES;
    // IoReadAccess means the device reads the buffer, so readable memory is enough; the other
    // operations need it writable.
    NTSTATUS status =
        ProbeUserRange(MmGetMdlVirtualAddress(mdl), mdl->ByteCount, 1, operation != IoReadAccess);
    if (!NT_SUCCESS(status))
        return status;
    mdl->Process = PsGetCurrentProcess();
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    return STATUS_SUCCESS;
}

} // namespace ntemu::io

// The size does not depend on the buffer, as no array of page frames follows the header.
SIZE_T MmSizeOfMdl(PVOID, SIZE_T) {
    return sizeof(MDL);
}

VOID MmInitializeMdl(PMDL Mdl, PVOID BaseVa, SIZE_T Length) {
    Mdl->Next = nullptr;
    Mdl->Size = static_cast<CSHORT>(sizeof(MDL));
    Mdl->MdlFlags = 0;
    Mdl->Process = nullptr;
    Mdl->MappedSystemVa = nullptr;
    // With 4 KB pages, address 0x12345 splits into StartVa 0x12000 and ByteOffset 0x345;
    // MmGetMdlVirtualAddress adds them up again.
    Mdl->StartVa = PAGE_ALIGN(BaseVa);
    Mdl->ByteOffset = BYTE_OFFSET(BaseVa);
    Mdl->ByteCount = static_cast<ULONG>(Length);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp) {
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (!mdl)
        return nullptr;
    MmInitializeMdl(mdl, VirtualAddress, Length);
    if (!Irp)
        return mdl;
    if (!SecondaryBuffer) {
        Irp->MdlAddress = mdl;
        return mdl;
    }
    // Walking the links rather than the MDLs lets an empty chain work too: the new MDL then
    // becomes the packet's first.
    PMDL* link = &Irp->MdlAddress;
    while (*link)
        link = &(*link)->Next;
    *link = mdl;
    return mdl;
}

// Frees this one descriptor only, so read Next before the call when freeing a chain.
VOID IoFreeMdl(PMDL Mdl) {
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL Mdl) {
    Mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
}

VOID MmProbeAndLockPages(PMDL Mdl, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation) {
    // A kernel buffer is marked locked without a probe. A user buffer that fails its probe raises
    // an exception instead of returning a status, so callers must be ready to catch it.
    if (AccessMode == KernelMode) {
        Mdl->MdlFlags |= MDL_PAGES_LOCKED;
        return;
    }
    NTSTATUS status = ntemu::io::LockUserPages(Mdl, Operation);
    if (!NT_SUCCESS(status))
        ExRaiseStatus(status);
}

VOID MmUnlockPages(PMDL Mdl) {
    Mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    Mdl->MappedSystemVa = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG) {
    // One address space: a locked buffer is visible to the kernel at its own
    // address. Mapping into a process goes through the physical-memory section.
    if (AccessMode != KernelMode)
        return nullptr;
    // Comes before the armed failures, so an MDL that already has a system address neither fails
    // nor uses one up.
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    if (!(Mdl->MdlFlags & MDL_PAGES_LOCKED))
        KeBugCheckEx(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x81, reinterpret_cast<ULONG_PTR>(Mdl), 0, 0);
    if (ntemu::io::TakeMappingFailure())
        return nullptr;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID, PMDL Mdl) {
    // An MDL over nonpaged pool lacks this flag and keeps its address. The pages stay locked, so
    // the MDL can be mapped again.
    if (Mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        Mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        Mdl->MappedSystemVa = nullptr;
    }
}

// Null is a possible answer while failures are armed, so callers have to check for it.
PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}

namespace {

void Probe(const volatile VOID* address, SIZE_T length, ULONG alignment, bool forWrite) {
    // An empty range passes whatever its address or alignment.
    if (length == 0)
        return;
    NTSTATUS status = ntemu::io::ProbeUserRange(address, length, alignment, forWrite);
    if (!NT_SUCCESS(status))
        ExRaiseStatus(status);
}

} // namespace

VOID ProbeForRead(const volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, false);
}

VOID ProbeForWrite(volatile VOID* Address, SIZE_T Length, ULONG Alignment) {
    Probe(Address, Length, Alignment, true);
}

// Raised as a C++ exception, so destructors such as lock guards run on the way to the handler.
VOID ExRaiseStatus(NTSTATUS Status) {
    throw NtStatusException{Status};
}
