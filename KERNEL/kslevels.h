// Kernel-streaming levels (16.16 fixed-point decibels) of a channel's analog
// input gain: the conversion between levels and raw gain values over a dB
// range and a raw range, and the gain pair read and written as two levels.
#pragma once

#include "cardobj.h"

// One eighth of a decibel: the step of every level range the nodes report.
#define KS_LEVEL_STEP 8192

// The raw value of a level within [MinimumDb, MaximumDb] mapped linearly onto
// [MinimumRaw, MaximumRaw], truncated toward zero.
LONG LevelToRaw(LONG Level, LONG MinimumDb, LONG MaximumDb, LONG MinimumRaw, LONG MaximumRaw);
// The level of a raw value: floor(x x 65536) for the dB value x, so a level
// read back converts to the raw value it came from, negative fractions too.
LONG RawToLevel(LONG Raw, LONG MinimumDb, LONG MaximumDb, LONG MinimumRaw, LONG MaximumRaw);

// The analog gain range of the channel's bank: its dB range and the raw range
// of its gain values. FALSE for a bank without one.
BOOLEAN GetInputGainRange(const TChannel* Channel, PLONG MinimumDb, PLONG MaximumDb, PLONG MinimumRaw,
                          PLONG MaximumRaw);
// The input channel's gain pair as two levels; a level whose whole decibels
// lie outside the bank's range reads as the range's minimum.
VOID GetInputGainLevels(TChannel* Channel, PLONG Left, PLONG Right);
// Writes two levels as the input channel's gain pair (right << 16 | left); a
// level outside the range becomes the minimum, a raw value is kept in its range.
VOID SetInputGainLevels(TChannel* Channel, LONG Left, LONG Right);
