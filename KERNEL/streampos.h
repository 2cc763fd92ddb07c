// Positions of a kernel-streaming stream: the channel's 32-bit frame position
// extended to a 64-bit count that only moves forward, its byte and time
// forms, and the stream's one-millisecond frame size.
#pragma once

#include "cardobj.h"

struct TStreamPosition {
    ULONGLONG Frames;    // frames since the stream last stopped
    LONG LastChannelFrames; // the channel's frame position when it was last read
};

// Starts the count again at 0 from the channel's present frame position.
VOID ResetStreamPosition(TStreamPosition* Position, LONG ChannelFrames);
// Adds the frames the channel moved since the last read and returns the
// 64-bit count. The channel's position wraps at 32 bits; a position that went
// back (the channel was reset) adds nothing, so the count never goes back.
ULONGLONG AdvanceStreamPosition(TStreamPosition* Position, LONG ChannelFrames);

// A byte position in 100-nanosecond units: whole frames x 10,000,000 / rate,
// multiplied before it is divided and in 64 bits, so it neither loses a
// fraction per frame nor overflows in the first hours.
ULONGLONG BytePositionToTime(ULONGLONG Bytes, ULONG BlockAlign, ULONG SampleRate);

// One millisecond of audio in bytes, rounded down to whole blocks.
ULONG StreamFrameBytes(ULONG SampleRate, ULONG BlockAlign);
