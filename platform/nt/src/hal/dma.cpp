// DMA adapters of bus-master devices: IoGetDmaAdapter for a physical device
// object, the adapter's operation table with its common-buffer operations
// (physically contiguous machine RAM within the device's reach), the
// options a bus sets per device, and the verifier's checks of what a driver
// gives back.
#include "../pnp/pnp_internal.h"

#include <nt/hal.h>
#include <nt/ke.h>
#include <nt/pool.h>
#include <ntemu/hal.h>
#include <ntemu/kernel.h>
#include <ntemu/pnp.h>

#include <algorithm>
#include <map>
#include <mutex>

#ifndef PNP_DETECTED_FATAL_ERROR
#define PNP_DETECTED_FATAL_ERROR 0x000000CAUL
#endif

namespace {

constexpr ULONG kAdapterTag = HCX_TAG('D', 'm', 'a', 'A');

// The adapter as the bus keeps it: the driver sees the DMA_ADAPTER head.
struct AdapterBody {
    // The driver gets a pointer to this member, and DmaOperations points at the Operations member
    // beside it. Both live in one pool block, so freeing the body also ends the table the driver
    // calls through.
    DMA_ADAPTER Adapter;
    DMA_OPERATIONS Operations;
    PDEVICE_OBJECT Pdo;
    // Inclusive limit, worked out once when the adapter is created; each common buffer must lie at
    // or below it.
    ULONG64 HighestAddress;
};

// One lock guards all three maps: options keyed by device object, adapters by the pointer the
// driver holds, and buffers by virtual address. Helpers ending in Locked expect the caller to hold
// it already; std::mutex is not recursive, so they must not take it themselves.
struct DmaState {
    std::mutex lock;
    std::map<PDEVICE_OBJECT, ntemu::DmaAdapterOptions> options;
    std::map<PDMA_ADAPTER, AdapterBody*> adapters;
    std::map<PVOID, ntemu::CommonBufferRecord> buffers;
};

DmaState& D() {
    // Never deleted, so the state stays usable while other static objects are being destroyed at
    // process exit.
    static DmaState* state = new DmaState;
    return *state;
}

[[noreturn]] void Violation(ULONG_PTR what, PVOID adapter, ULONG_PTR p3 = 0, ULONG_PTR p4 = 0) {
    KeBugCheckEx(DRIVER_VERIFIER_DMA_VIOLATION, what, reinterpret_cast<ULONG_PTR>(adapter), p3, p4);
}

// Compares the pointer's value only and never reads through it, so a stale or invented adapter
// pointer can be looked up.
AdapterBody* KnownAdapterLocked(PDMA_ADAPTER adapter) {
    auto found = D().adapters.find(adapter);
    return found == D().adapters.end() ? nullptr : found->second;
}

ntemu::DmaAdapterOptions OptionsLocked(PDEVICE_OBJECT pdo) {
    auto found = D().options.find(pdo);
    return found == D().options.end() ? ntemu::DmaAdapterOptions{} : found->second;
}

ULONG BuffersOfAdapterLocked(PDMA_ADAPTER adapter) {
    return static_cast<ULONG>(std::count_if(D().buffers.begin(), D().buffers.end(), [&](const auto& entry) {
        return entry.second.adapter == adapter;
    }));
}

VOID PutDmaAdapter(PDMA_ADAPTER DmaAdapter) {
    AdapterBody* body;
    {
        std::lock_guard guard(D().lock);
        body = KnownAdapterLocked(DmaAdapter);
        if (!body)
            Violation(ntemu::kDmaUnknownAdapter, DmaAdapter);
        if (ULONG left = BuffersOfAdapterLocked(DmaAdapter))
            Violation(ntemu::kDmaPutWithBuffers, DmaAdapter, left);
        // Erased under the same lock as the checks, so of two racing puts of one adapter only the
        // first finds it and the second stops at the unknown-adapter check.
        D().adapters.erase(DmaAdapter);
    }
    // Gives back the reference IoGetDmaAdapter took. It has to come before the free, since Pdo is
    // read from the body.
    ObDereferenceObject(body->Pdo);
    ExFreePoolWithTag(body, kAdapterTag);
}

// A refused allocation when the bus's options ask for one now.
bool RefuseCommonBufferLocked(PDEVICE_OBJECT pdo) {
    // Works on the stored entry, not on a copy as OptionsLocked returns, so the countdown
    // persists. With failCommonBuffers at 2, two allocations are refused, the count reaches 0 and
    // the third goes ahead; kAlways is never counted down.
    auto found = D().options.find(pdo);
    if (found == D().options.end() || found->second.failCommonBuffers == 0)
        return false;
    if (found->second.failCommonBuffers != ntemu::DmaAdapterOptions::kAlways)
        --found->second.failCommonBuffers;
    return true;
}

PVOID AllocateCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PPHYSICAL_ADDRESS LogicalAddress,
                           BOOLEAN CacheEnabled) {
    ULONG64 highest;
    {
        std::lock_guard guard(D().lock);
        AdapterBody* body = KnownAdapterLocked(DmaAdapter);
        if (!body)
            Violation(ntemu::kDmaUnknownAdapter, DmaAdapter);
        // The order matters: a call with zero length or no LogicalAddress returns before the
        // refusal check and so uses up none of the counted refusals.
        if (Length == 0 || !LogicalAddress || RefuseCommonBufferLocked(body->Pdo))
            return nullptr;
        // Copied out under the lock so that the body is not touched once the lock is released.
        highest = body->HighestAddress;
    }
    PHYSICAL_ADDRESS lowest{}, limit{}, boundary{};
    // QuadPart is signed: the all-ones limit of a 64-bit device would turn into -1, so it is
    // capped at the largest positive value.
    limit.QuadPart = static_cast<LONGLONG>(std::min<ULONG64>(highest, 0x7FFFFFFFFFFFFFFFULL));
    PVOID buffer = MmAllocateContiguousMemorySpecifyCache(Length, lowest, limit, boundary,
                                                          CacheEnabled ? MmCached : MmNonCached);
    if (!buffer)
        return nullptr;
    *LogicalAddress = MmGetPhysicalAddress(buffer);
    std::lock_guard guard(D().lock);
    D().buffers[buffer] = {DmaAdapter, buffer, static_cast<ULONG64>(LogicalAddress->QuadPart), Length,
                           CacheEnabled != FALSE};
    return buffer;
}

VOID FreeCommonBuffer(PDMA_ADAPTER DmaAdapter, ULONG Length, PHYSICAL_ADDRESS LogicalAddress,
                      PVOID VirtualAddress, BOOLEAN CacheEnabled) {
    UNREFERENCED_PARAMETER(CacheEnabled);
    {
        std::lock_guard guard(D().lock);
        if (!KnownAdapterLocked(DmaAdapter))
            Violation(ntemu::kDmaUnknownAdapter, DmaAdapter);
        auto found = D().buffers.find(VirtualAddress);
        if (found == D().buffers.end())
            Violation(ntemu::kDmaFreeUnknownBuffer, DmaAdapter, reinterpret_cast<ULONG_PTR>(VirtualAddress));
        const ntemu::CommonBufferRecord& record = found->second;
        // The length and logical address must equal what the allocation recorded, and the adapter
        // must be the same one. CacheEnabled is not compared.
        if (record.adapter != DmaAdapter || record.length != Length ||
            record.logicalAddress != static_cast<ULONG64>(LogicalAddress.QuadPart))
            Violation(ntemu::kDmaFreeMismatch, DmaAdapter, reinterpret_cast<ULONG_PTR>(VirtualAddress),
                      Length);
        // Ends the life of the record reference above. The entry goes before the memory does:
        // otherwise another thread could be given the same address and have its new record erased
        // here.
        D().buffers.erase(found);
    }
    MmFreeContiguousMemory(VirtualAddress);
}

ULONG GetDmaAlignment(PDMA_ADAPTER DmaAdapter) {
    UNREFERENCED_PARAMETER(DmaAdapter);
    return 1;
}

ULONG64 HighestAddressFor(const DEVICE_DESCRIPTION& description, const ntemu::DmaAdapterOptions& options) {
    // The 64-bit flag wins over the 32-bit one; with neither set the device reaches 24 bits, or 16
    // MiB.
    const ULONG deviceBits = description.Dma64BitAddresses ? 64 : description.Dma32BitAddresses ? 32 : 24;
    const ULONG bits = std::min(deviceBits, options.addressBits);
    // Shifting a 64-bit value by 64 is undefined, hence the separate case. A 32-bit device whose
    // options allow 30 bits gets 0x3FFFFFFF.
    return bits >= 64 ? ~0ULL : (1ULL << bits) - 1;
}

void ForgetAll() {
    std::map<PDMA_ADAPTER, AdapterBody*> adapters;
    {
        std::lock_guard guard(D().lock);
        // Swapped into a local map so that the device objects are dereferenced after the lock is
        // released.
        adapters.swap(D().adapters);
        D().options.clear();
        D().buffers.clear();
    }
    for (auto& [adapter, body] : adapters)
        ObDereferenceObject(body->Pdo);
}

const bool dmaSubsystemRegistered = [] {
    ntemu::Subsystem subsystem;
    subsystem.name = "hal-dma";
    subsystem.order = 155;
    subsystem.stop = ForgetAll;
    ntemu::RegisterSubsystem(std::move(subsystem));
    return true;
}();

} // namespace

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT PhysicalDeviceObject, PDEVICE_DESCRIPTION DeviceDescription,
                             PULONG NumberOfMapRegisters) {
    if (!ntemu::DeviceNodeOf(PhysicalDeviceObject))
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR, 0x2, reinterpret_cast<ULONG_PTR>(PhysicalDeviceObject), 0, 0);
    // Set early so that the null returns below leave a count of 0 rather than the caller's old
    // value.
    if (NumberOfMapRegisters)
        *NumberOfMapRegisters = 0;
    if (!DeviceDescription || DeviceDescription->Version > DEVICE_DESCRIPTION_VERSION2)
        return nullptr;
    // Only bus masters: the machine has no system DMA controller.
    if (!DeviceDescription->Master)
        return nullptr;
    ntemu::DmaAdapterOptions options;
    {
        std::lock_guard guard(D().lock);
        // A copy taken once: later option changes don't alter this adapter's operations or address
        // limit. The refusal count is the exception, as it is looked up again at each allocation.
        options = OptionsLocked(PhysicalDeviceObject);
    }
    if (!options.adapterAvailable)
        return nullptr;
    auto* body =
        static_cast<AdapterBody*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(AdapterBody), kAdapterTag));
    if (!body)
        return nullptr;
    RtlZeroMemory(body, sizeof(AdapterBody));
    body->Adapter.Version = 1;
    body->Adapter.Size = sizeof(DMA_ADAPTER);
    body->Adapter.DmaOperations = &body->Operations;
    body->Operations.Size = sizeof(DMA_OPERATIONS);
    // A withheld operation is left as a null pointer in the table, which the driver can see before
    // calling it.
    body->Operations.PutDmaAdapter = options.offerPutDmaAdapter ? PutDmaAdapter : nullptr;
    body->Operations.AllocateCommonBuffer =
        options.offerAllocateCommonBuffer ? AllocateCommonBuffer : nullptr;
    body->Operations.FreeCommonBuffer = options.offerFreeCommonBuffer ? FreeCommonBuffer : nullptr;
    body->Operations.GetDmaAlignment = GetDmaAlignment;
    body->Pdo = PhysicalDeviceObject;
    body->HighestAddress = HighestAddressFor(*DeviceDescription, options);
    // Keeps the device object alive for as long as the adapter is listed; PutDmaAdapter or
    // ForgetAll releases it.
    ObReferenceObject(PhysicalDeviceObject);
    {
        std::lock_guard guard(D().lock);
        D().adapters[&body->Adapter] = body;
    }
    if (NumberOfMapRegisters)
        *NumberOfMapRegisters = options.mapRegisters;
    return &body->Adapter;
}

namespace ntemu {

namespace hal {

void ForgetDeviceDma(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(D().lock);
    // Removes the options only. Adapters still held stay listed, and their later allocations meet
    // no refusals.
    D().options.erase(pdo);
}

} // namespace hal

NTSTATUS SetDmaAdapterOptions(PDEVICE_OBJECT pdo, const DmaAdapterOptions& options) {
    if (!DeviceNodeOf(pdo))
        return STATUS_NO_SUCH_DEVICE;
    std::lock_guard guard(D().lock);
    // Replaces the whole set, including whatever was left of an earlier refusal count.
    D().options[pdo] = options;
    return STATUS_SUCCESS;
}

DmaAdapterOptions DmaAdapterOptionsOf(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(D().lock);
    return OptionsLocked(pdo);
}

ULONG DmaAdaptersInUse(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(D().lock);
    return static_cast<ULONG>(std::count_if(D().adapters.begin(), D().adapters.end(), [&](const auto& entry) {
        // A null pdo counts the adapters of all devices.
        return !pdo || entry.second->Pdo == pdo;
    }));
}

std::vector<CommonBufferRecord> CommonBuffersInUse(PDEVICE_OBJECT pdo) {
    std::lock_guard guard(D().lock);
    std::vector<CommonBufferRecord> result;
    for (auto& [address, record] : D().buffers) {
        // A record whose adapter is no longer listed can't be tied to a device, so it is reported
        // only when pdo is null.
        AdapterBody* body = KnownAdapterLocked(record.adapter);
        if (!pdo || (body && body->Pdo == pdo))
            result.push_back(record);
    }
    return result;
}

} // namespace ntemu
