// The DMA adapter of a card and its zeroed common buffer, obtained and given back.
#pragma once

#include "kservices.h"

struct CardRecord;
typedef struct _DMA_ADAPTER* PDMA_ADAPTER;

NTSTATUS AllocCommonDmaBuffer(PDEVICE_OBJECT PhysicalDeviceObject, ULONG Length, PDMA_ADAPTER* Adapter,
                              PPHYSICAL_ADDRESS Physical, PVOID* Kernel);
// Frees the buffer and puts the adapter back; nothing for a null kernel address.
VOID FreeCommonDmaBuffer(ULONG Length, PDMA_ADAPTER Adapter, PHYSICAL_ADDRESS Physical, PVOID Kernel);

// The card's buffer (CARD_DMA_BUFFER_BYTES) for the physical device object of its slot.
NTSTATUS AllocCardDmaBuffer(CardRecord* Record);
VOID FreeCardDmaBuffer(CardRecord* Record);
