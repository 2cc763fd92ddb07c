// Positions and frame sizes of kernel-streaming streams.
#include "streampos.h"

VOID ResetStreamPosition(TStreamPosition* Position, LONG ChannelFrames) {
    Position->Frames = 0;
    Position->LastChannelFrames = ChannelFrames;
}

ULONGLONG AdvanceStreamPosition(TStreamPosition* Position, LONG ChannelFrames) {
    // The difference modulo 2^32 is the frames moved, across a wrap as well.
    const ULONG moved = static_cast<ULONG>(ChannelFrames) - static_cast<ULONG>(Position->LastChannelFrames);
    Position->LastChannelFrames = ChannelFrames;
    if (static_cast<LONG>(moved) > 0)
        Position->Frames += moved;
    return Position->Frames;
}

ULONGLONG BytePositionToTime(ULONGLONG Bytes, ULONG BlockAlign, ULONG SampleRate) {
    if (BlockAlign == 0 || SampleRate == 0)
        return 0;
    const ULONGLONG frames = Bytes / BlockAlign;
    // Whole seconds and the rest apart: the product stays in 64 bits for any
    // position a stream reaches.
    const ULONGLONG seconds = frames / SampleRate;
    const ULONGLONG rest = frames % SampleRate;
    return seconds * 10000000ULL + rest * 10000000ULL / SampleRate;
}

ULONG StreamFrameBytes(ULONG SampleRate, ULONG BlockAlign) {
    if (BlockAlign == 0)
        return 0;
    const ULONGLONG bytes = static_cast<ULONGLONG>(SampleRate) * BlockAlign / 1000;
    return static_cast<ULONG>(bytes - bytes % BlockAlign);
}
