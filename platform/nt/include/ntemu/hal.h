// Control of the emulated HAL by the machine's buses and by tests: device
// register windows in physical address space (what MmMapIoSpace maps and
// READ/WRITE_REGISTER_* reach), the log of register accesses, the DMA a bus
// offers each physical device object, and what drivers hold of both.
#pragma once

#include <nt/hal.h>

#include <vector>

namespace ntemu {

// ---- register windows -------------------------------------------------------------------------
// The device side of a memory range on the bus. Accesses come from the
// driver's threads (any IRQL, possibly several at once) and may re-enter the
// kernel only as a device does: raising or lowering its interrupt line.
class DeviceRegisters {
public:
    virtual ~DeviceRegisters() = default;
    // width is 1, 2 or 4 bytes; offset is the byte offset in the window.
    virtual ULONG ReadRegister(ULONG offset, ULONG width) = 0;
    virtual void WriteRegister(ULONG offset, ULONG width, ULONG value) = 0;
};

// Puts the device's window at [base, base + length) of physical address
// space; it must lie below 4 GB, outside RAM and apart from other windows.
// The device must stay alive until UnregisterDeviceRegisters returns.
NTSTATUS RegisterDeviceRegisters(ULONG64 base, ULONG length, DeviceRegisters* device);
// The device leaves the bus: from now on its window reads as all ones and
// ignores writes (mappings stay valid until the driver unmaps them). Returns
// once no access is inside the device's routines any more.
VOID UnregisterDeviceRegisters(ULONG64 base);

struct RegisterAccessRecord {
    ULONGLONG time; // interrupt time of the access
    ULONG64 physical;
    ULONG offset; // in the window
    UCHAR width;
    bool write;
    ULONG value; // written, or read
};
// Logging of the window's accesses (off by default; it costs a lock per access).
VOID SetRegisterAccessLogging(ULONG64 base, bool enabled);
std::vector<RegisterAccessRecord> RegisterAccessLog(ULONG64 base);
VOID ClearRegisterAccessLog(ULONG64 base);

struct IoSpaceMapping {
    PVOID address; // what MmMapIoSpace returned
    ULONG64 physical;
    SIZE_T length;
    MEMORY_CACHING_TYPE cacheType;
};
// The mappings drivers hold now, oldest first.
std::vector<IoSpaceMapping> IoSpaceMappings();
// True for addresses in the reserved range that mappings are made in.
bool IsIoSpaceAddress(PCVOID address);

// ---- DMA ----------------------------------------------------------------------------------------
// What the bus offers a physical device object for DMA. Devices without
// options get the defaults.
struct DmaAdapterOptions {
    bool adapterAvailable = true; // false: IoGetDmaAdapter answers NULL
    ULONG mapRegisters = 1;       // reported to the driver
    ULONG addressBits = 32;       // the device's DMA reach; common buffers lie below it
    // Operations left out of the adapter's table (NULL there).
    bool offerPutDmaAdapter = true;
    bool offerAllocateCommonBuffer = true;
    bool offerFreeCommonBuffer = true;
    // Common-buffer allocations to refuse from now on; kAlways refuses all.
    ULONG failCommonBuffers = 0;
    static constexpr ULONG kAlways = 0xFFFFFFFFu;
};
// STATUS_NO_SUCH_DEVICE when the device has no device node (ntemu/pnp.h).
NTSTATUS SetDmaAdapterOptions(PDEVICE_OBJECT pdo, const DmaAdapterOptions& options);
DmaAdapterOptions DmaAdapterOptionsOf(PDEVICE_OBJECT pdo);

struct CommonBufferRecord {
    PDMA_ADAPTER adapter;
    PVOID virtualAddress;
    ULONG64 logicalAddress;
    ULONG length;
    bool cacheEnabled;
};
// Adapters given out and not put back, and the common buffers allocated
// and not freed, for one physical device object or (NULL) for all.
ULONG DmaAdaptersInUse(PDEVICE_OBJECT pdo = nullptr);
std::vector<CommonBufferRecord> CommonBuffersInUse(PDEVICE_OBJECT pdo = nullptr);

// The adapter's verifier stops the machine with DRIVER_VERIFIER_DMA_VIOLATION,
// parameter 1 saying what the driver did wrong:
constexpr ULONG_PTR kDmaFreeUnknownBuffer = 0x01; // P2 the adapter, P3 the virtual address
constexpr ULONG_PTR kDmaFreeMismatch = 0x02;      // P2 the adapter, P3 the virtual address, P4 the length
constexpr ULONG_PTR kDmaPutWithBuffers = 0x03;    // P2 the adapter, P3 the buffers still allocated
constexpr ULONG_PTR kDmaUnknownAdapter = 0x04;    // P2 the adapter

} // namespace ntemu
