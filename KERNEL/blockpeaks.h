// Peaks measured from a channel's audio data, block by block, into its meter slots,
// and the running DC-offset estimate that can be taken out of an input's metered copy.
#pragma once

#include "cardobj.h"

// One side's DC-offset estimate: the mean of the last block, in 16-bit sample units.
// An input channel of a bank whose descriptor enables DC removal holds two, left and
// right, as its two extra blocks (zero-filled when the card object is built).
struct TDcState {
    LONG Offset;     // -DC_OFFSET_LIMIT..+DC_OFFSET_LIMIT
    SHORT History;   // the last block mean
    LONG HistorySum; // sum of the history entries
    LONG Index;      // next history entry to replace; the history has one entry
    LONG Filled;     // valid history entries, 0 or 1
};
static_assert(sizeof(TDcState) == 20);
static_assert(sizeof(TDcState) == CHANNEL_EXTRA_BLOCK_BYTES);

#define DC_OFFSET_LIMIT 1024

// Peak meters. Each finds the block's highest left and right sample (negative samples
// never raise a peak) and raises the left and right peak of the channel's meter slots,
// in 16-bit units. MeterStereo16 and MeterStereo32 skip a slot not in use; MeterSplit32
// raises every slot. A count of 0 changes nothing. DPC level, no lock, no allocation.
VOID MeterStereo16(TChannel* Channel, const SHORT* Frames, ULONG Count);
VOID MeterStereo32(TChannel* Channel, const LONG* Frames, ULONG Count);
// Two separate buffers of Count samples each; a null buffer counts as silence.
VOID MeterSplit32(TChannel* Channel, const LONG* Left, const LONG* Right, ULONG Count);

typedef VOID (*PSPLIT_METER)(TChannel* Channel, const LONG* Left, const LONG* Right, ULONG Count);

// The split meter behind a bank's converter slot code; null for any other code.
PSPLIT_METER BankSplitMeter(ULONG Code);

// Feeds one block's sample sum and sample count into State: the offset becomes the
// block's mean, truncated toward zero and clamped to +-DC_OFFSET_LIMIT. A count of 0
// changes nothing.
VOID DcUpdate(TDcState* State, LONG Sum, ULONG Count);

// Sums the left and right samples of Count interleaved 16-bit frames into the
// channel's left and right DC states. Only for an input of a bank that enables DC
// removal, the only channels that hold DC states.
VOID DcSumStereo16(TChannel* Channel, const SHORT* Frames, ULONG Count);

// Subtracts the offsets from Count interleaved 16-bit frames in place, saturating each
// sample to the 16-bit range.
VOID RemoveDcStereo16(LONG LeftOffset, LONG RightOffset, SHORT* Frames, ULONG Count);
