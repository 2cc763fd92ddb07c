// The card's DMA engine: initialisation, the driver-wide block size and the ring
// layout, start, stop and run of the transfer, and the self-test pair.
#pragma once

#include "cardobj.h"

// The DMA common buffer of every card.
#define CARD_DMA_BUFFER_BYTES 0x60000
// Block sizes in samples the transfer can take: the ring ends at 48 planes of
// 64 bytes per sample, and silence fills cover at most 1536 frames.
#define MIN_BLOCK_SAMPLES      2
#define MAX_BLOCK_SAMPLES      96
#define DEFAULT_BLOCK_SAMPLES  16
#define BLOCK_SAMPLE_BITS      0x1FE
#define PLANE_BYTES_PER_SAMPLE 64
#define FRAMES_PER_SAMPLE      16
// Time-outs of the start.
#define DMA_READY_TIMEOUT_MS 200
#define DMA_BLOCK_TIMEOUT_MS 250

// Driver-wide block size.
extern LONG BlockSamples; // samples per block, even
extern LONG BlockBytes;   // BlockSamples x 64: the bytes of one ring plane

// A requested block size as the engine applies it (the low bit dropped, only
// bits 1-8 count), or 0 when that is not a size the transfer can take.
LONG UsableBlockSamples(LONG Requested);
// The block size for a stored setting: a usable value as it is, 0 (unset) as
// the default size, anything else limited to 2-96.
LONG StoredBlockSamples(LONG Stored);

LONG InitDmaEngine(TCardObject* Card);
// 1 when the size was applied; 0, with nothing changed, for a size that is not usable.
LONG SetBlockSize(TCardObject* Card, const LONG Pair[2]);
VOID GetBlockSize(TCardObject* Card, PLONG Samples);
LONG WaitDmaReady(TCardObject* Card);
LONG StartDma(TCardObject* Card);
VOID StopDma(TCardObject* Card);
VOID AcquireDmaRun(TCardObject* Card);
VOID ReleaseDmaRun(TCardObject* Card);
// 1 when the block size was applied on every card; 0 when it is not usable
// (nothing is stopped or changed then); BLOCK_SIZE_RESTART_FAILED when it was
// applied but a card that had been started brought no block after its start.
LONG SetBlockSizeAllCards(LONG FirstValue, LONG SecondValue);
#define BLOCK_SIZE_RESTART_FAILED (-37)

LONG SelfTestStartDma(TCardObject* Card);
VOID SelfTestStopDma(TCardObject* Card);

// Entries the clock engine calls; each returns 1.
LONG EngineDmaStart(TClockEngine* Engine);
LONG EngineDmaStop(TClockEngine* Engine);
LONG EngineDmaRun(TClockEngine* Engine);
LONG EngineDmaUnrun(TClockEngine* Engine);
LONG EngineDmaIdle(TClockEngine* Engine);

// Channel notices 48 (attached) and 53 (detached) switch the channel's DMA enable.
LONG DmaChannelNotice(TChannel* Channel, LONG Code);

// Ring of the channel for the current block size, and its positions reset to it.
PUCHAR ChannelRingAddress(const TChannel* Channel);
VOID LayChannelRing(TChannel* Channel);
