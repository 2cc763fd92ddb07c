// The DMA adapter of a card and its zeroed common buffer: obtained for the card's
// physical device object and given back, the adapter also when the buffer fails.
#include "dmabuf.h"
#include "dmaengine.h"
#include "NT/driverrec.h"

namespace {

bool OffersCommonBuffers(PDMA_ADAPTER adapter) {
    PDMA_OPERATIONS operations = adapter->DmaOperations;
    return operations && operations->PutDmaAdapter && operations->AllocateCommonBuffer &&
           operations->FreeCommonBuffer;
}

// An adapter whose put operation is missing cannot be given back.
void PutAdapter(PDMA_ADAPTER adapter) {
    PDMA_OPERATIONS operations = adapter->DmaOperations;
    if (operations && operations->PutDmaAdapter)
        operations->PutDmaAdapter(adapter);
}

// The slot number is checked against MAX_CARDS before it indexes the array. A null result makes
// AllocCardDmaBuffer fail before an adapter is asked for.
PDEVICE_OBJECT SlotPdo(CardRecord* record) {
    if (!TheDriverRecord || record->Slot >= MAX_CARDS)
        return nullptr;
    return TheDriverRecord->SlotPdo[record->Slot];
}

} // namespace

NTSTATUS AllocCommonDmaBuffer(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Length, PDMA_ADAPTER* Adapter,
                              PPHYSICAL_ADDRESS Physical, PVOID* Kernel) {
    *Kernel = nullptr;
    // The caller's address and kernel pointer are cleared first, so they are defined on every
    // early return.
    Physical->QuadPart = 0;
    DEVICE_DESCRIPTION description;
    RtlZeroMemory(&description, sizeof(description));
    description.Version = DEVICE_DESCRIPTION_VERSION;
    description.Master = TRUE;
    // The bus master takes 32-bit addresses: InitDmaEngine casts the buffer's address to a ULONG
    // for the card's register, so it must lie below 4 GB.
    description.Dma32BitAddresses = TRUE;
    description.BusNumber = 0;
    description.InterfaceType = PCIBus;
    description.MaximumLength = 0;
    ULONG mapRegisters = 1;
    PDMA_ADAPTER adapter = IoGetDmaAdapter(PhysicalDeviceObject, &description, &mapRegisters);
    *Adapter = adapter;
    if (!adapter)
        return STATUS_NO_MEMORY;
    // The calls below and in FreeCommonDmaBuffer go through the operations table untested, so an
    // adapter is kept only with all three entries present.
    if (!OffersCommonBuffers(adapter)) {
        PutAdapter(adapter);
        *Adapter = nullptr;
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    PVOID kernel = adapter->DmaOperations->AllocateCommonBuffer(adapter, Length, Physical, FALSE);
    *Kernel = kernel;
    if (!kernel) {
        PutAdapter(adapter);
        *Adapter = nullptr;
        // With this, all three outputs are null or zero after a failure, and FreeCommonDmaBuffer
        // does nothing with them.
        Physical->QuadPart = 0;
        return STATUS_NO_MEMORY;
    }
    // The allocation does not promise cleared memory, and the channel rings lie in this buffer.
    RtlZeroMemory(kernel, Length);
    return STATUS_SUCCESS;
}

VOID FreeCommonDmaBuffer(ULONG Length, PDMA_ADAPTER Adapter, PHYSICAL_ADDRESS Physical, PVOID Kernel) {
    if (!Kernel || !Adapter)
        return;
    // The buffer goes back through the adapter, so this comes before the put. Length, address and
    // the cache flag (FALSE) must match the allocation.
    Adapter->DmaOperations->FreeCommonBuffer(Adapter, Length, Physical, Kernel, FALSE);
    PutAdapter(Adapter);
}

NTSTATUS AllocCardDmaBuffer(CardRecord* Record) {
    if (!Record)
        return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT pdo = SlotPdo(Record);
    if (!pdo)
        return STATUS_NO_SUCH_DEVICE;
    // The results overwrite the record's fields, so a buffer it still holds must be freed first.
    return AllocCommonDmaBuffer(pdo, CARD_DMA_BUFFER_BYTES, &Record->DmaAdapter, &Record->DmaPhysical,
                                &Record->DmaKernel);
}

VOID FreeCardDmaBuffer(CardRecord* Record) {
    if (!Record)
        return;
    FreeCommonDmaBuffer(CARD_DMA_BUFFER_BYTES, Record->DmaAdapter, Record->DmaPhysical, Record->DmaKernel);
    // A second call then finds null and returns, instead of freeing the buffer twice.
    Record->DmaAdapter = nullptr;
    Record->DmaKernel = nullptr;
    Record->DmaPhysical.QuadPart = 0;
}
