// The driver-wide control device's requests beyond the version and the card
// states: idle query, settings block, client notification, card restore, DMA
// buffers and views of card memory for a calling process, and what a
// client's handle leaves behind when it is cleaned up or closed.
#pragma once

#include "driverrec.h"

#pragma pack(push, 1)
// A DMA buffer request (32 bytes; 40 with the copy fields). KernelAddress is
// the buffer's cookie: it identifies the buffer and is no kernel address.
struct DmaBufferRequest {
    ULONG CardNo;
    ULONG Length;
    ULONG UserAddress;
    ULONGLONG PhysicalAddress;
    ULONG Adapter; // always 0: the driver keeps the adapter
    ULONG KernelAddress;
    ULONG Process; // the calling process, always -1
    ULONG Offset;  // copy requests
    ULONG Count;   // copy requests
};
#pragma pack(pop)
static_assert(sizeof(DmaBufferRequest) == 40);
static_assert(offsetof(DmaBufferRequest, PhysicalAddress) == 0x0C);
static_assert(offsetof(DmaBufferRequest, Adapter) == 0x14);
static_assert(offsetof(DmaBufferRequest, KernelAddress) == 0x18);
static_assert(offsetof(DmaBufferRequest, Offset) == 0x20);

#define DMA_BUFFER_REQUEST_BYTES 32
#define DMA_COPY_REQUEST_BYTES   40

struct CardMemoryMapRequest {
    ULONG CardNumber;
    LONG RangeIndex;
};
static_assert(sizeof(CardMemoryMapRequest) == 8);

// A device-control request other than the version and the card states;
// STATUS_INVALID_DEVICE_REQUEST for a code that is none of the device's.
NTSTATUS SysDeviceRequest(PIRP Irp, PIO_STACK_LOCATION Stack);
// The last handle of a file object is closing: every card's settings are
// saved and the buffers and views made through it are released.
VOID SysDeviceCleanup(PIO_STACK_LOCATION Stack);
// The file object goes: its notification registrations end.
VOID SysDeviceClose(PIO_STACK_LOCATION Stack);

// The DMA buffer and card memory requests (under the device lock).
NTSTATUS SysAllocDmaBuffer(PIRP Irp, ULONG InputLength, ULONG OutputLength, PFILE_OBJECT File);
NTSTATUS SysFreeDmaBuffer(PIRP Irp, ULONG InputLength);
NTSTATUS SysCopyDmaBuffer(PIRP Irp, ULONG InputLength, ULONG OutputLength, BOOLEAN ToBuffer);
NTSTATUS SysMapCardMemory(PIRP Irp, ULONG InputLength, ULONG OutputLength, PFILE_OBJECT File);
NTSTATUS SysUnmapCardMemory(PIRP Irp, ULONG InputLength);
// Unmaps and frees what was made through the file object.
VOID ReleaseUserMemory(PFILE_OBJECT File);
// Records left when the driver goes (every handle is closed by then).
ULONG UserMemoryRecordCount();
