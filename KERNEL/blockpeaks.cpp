// Block peaks of 16-bit and 32-bit stereo data into a channel's meter slots, and the
// DC-offset estimate and removal on the metered copy of an input's data.
#include "blockpeaks.h"

namespace {

// 32-bit samples carry 16-bit units in their top half.
const LONG Peak32Shift = 16;
const LONG SampleMax16 = 32767;
const LONG SampleMin16 = -32768;

// Both sides start at 0, so a result is never negative: left samples -500, 200 and 120 give 200.
struct TBlockPeak {
    LONG Left = 0;
    LONG Right = 0;

    VOID Take(LONG left, LONG right) {
        if (left > Left)
            Left = left;
        if (right > Right)
            Right = right;
    }
};

// Slots are only ever raised here, so a peak holds across blocks until something else resets it.
VOID RaiseSlot(TMeterClient& slot, const TBlockPeak& peak) {
    if (peak.Left > slot.Peak[0])
        slot.Peak[0] = peak.Left;
    if (peak.Right > slot.Peak[1])
        slot.Peak[1] = peak.Right;
}

VOID RaiseSlotsInUse(TChannel* channel, const TBlockPeak& peak) {
    for (TMeterClient& slot : channel->MeterClients) {
        if (slot.InUse)
            RaiseSlot(slot, peak);
    }
}

// Works on a copy. Peaks are never negative, so the shift is a plain division by 65536: 0x40000000
// becomes 16384, and anything below 0x10000 becomes 0.
TBlockPeak ShiftedTo16(TBlockPeak peak) {
    peak.Left >>= Peak32Shift;
    peak.Right >>= Peak32Shift;
    return peak;
}

// Expects low not to exceed high.
LONG Clamp(LONG value, LONG low, LONG high) {
    if (value < low)
        return low;
    if (value > high)
        return high;
    return value;
}

} // namespace

VOID MeterStereo16(TChannel* Channel, const SHORT* Frames, ULONG Count) {
    TBlockPeak peak;
    for (ULONG i = 0; i < Count; ++i)
        peak.Take(Frames[2 * i], Frames[2 * i + 1]);
    RaiseSlotsInUse(Channel, peak);
}

VOID MeterStereo32(TChannel* Channel, const LONG* Frames, ULONG Count) {
    TBlockPeak peak;
    for (ULONG i = 0; i < Count; ++i)
        peak.Take(Frames[2 * i], Frames[2 * i + 1]);
    // The block is compared at full 32-bit width and scaled once at the end, which saves a shift
    // per sample.
    RaiseSlotsInUse(Channel, ShiftedTo16(peak));
}

VOID MeterSplit32(TChannel* Channel, const LONG* Left, const LONG* Right, ULONG Count) {
    TBlockPeak peak;
    for (ULONG i = 0; i < Count; ++i)
        peak.Take(Left ? Left[i] : 0, Right ? Right[i] : 0);
    peak = ShiftedTo16(peak);
    // The ASIO block processing meters every slot, attached or not.
    for (TMeterClient& slot : Channel->MeterClients)
        RaiseSlot(slot, peak);
}

PSPLIT_METER BankSplitMeter(ULONG Code) {
    return Code == CONVERTER_METER_SPLIT32 ? MeterSplit32 : nullptr;
}

VOID DcUpdate(TDcState* State, LONG Sum, ULONG Count) {
    // An empty block has no mean; the estimate stays as it was.
    if (Count == 0)
        return;
    // Without the cast the division would be unsigned and a negative sum would turn into a huge
    // positive mean. A sum of -7 over 2 samples gives -3; 5000 over 2 gives 2500, clamped to 1024.
    const LONG mean = Clamp(Sum / static_cast<LONG>(Count), -DC_OFFSET_LIMIT, DC_OFFSET_LIMIT);
    // The old entry has to leave the sum before History is overwritten. With one entry, and a
    // state that began zeroed, the sum then equals the new mean.
    State->HistorySum = State->HistorySum - State->History + mean;
    State->History = static_cast<SHORT>(mean);
    State->Index = 0;
    State->Filled = 1;
    State->Offset = State->HistorySum / State->Filled;
}

// The LONG sums hold any block of up to 65536 frames, even at full scale; a longer one could
// overflow.
VOID DcSumStereo16(TChannel* Channel, const SHORT* Frames, ULONG Count) {
    LONG left = 0;
    LONG right = 0;
    for (ULONG i = 0; i < Count; ++i) {
        left += Frames[2 * i];
        right += Frames[2 * i + 1];
    }
    DcUpdate(static_cast<TDcState*>(Channel->ExtraBlocks[0]), left, Count);
    DcUpdate(static_cast<TDcState*>(Channel->ExtraBlocks[1]), right, Count);
}

VOID RemoveDcStereo16(LONG LeftOffset, LONG RightOffset, SHORT* Frames, ULONG Count) {
    for (ULONG i = 0; i < Count; ++i) {
        // The difference is formed in 32 bits and clamped before narrowing, so it saturates and
        // does not wrap: -32700 with an offset of 100 gives -32768.
        Frames[2 * i] = static_cast<SHORT>(Clamp(Frames[2 * i] - LeftOffset, SampleMin16, SampleMax16));
        Frames[2 * i + 1] = static_cast<SHORT>(Clamp(Frames[2 * i + 1] - RightOffset, SampleMin16, SampleMax16));
    }
}
