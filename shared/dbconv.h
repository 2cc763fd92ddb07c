// Mixer value conversions of the manager: 16-bit linear gains to and from
// decibels, and control positions to and from values over a scale table.
#pragma once

#include <cstdint>

// One row of a fader, knob or meter scale: a control position in table units
// and the value (usually dB) at that position. A scale table has ascending
// positions and ascending values and is passed with the index of its last
// row.
#pragma pack(push, 1)
struct TScalePoint {
    std::int32_t Pos;
    double Value;
};
#pragma pack(pop)
static_assert(sizeof(TScalePoint) == 12, "a scale row is packed into 12 bytes");

// Gain 1 is -90 dB, 0x8000 is 0 dB and 0xFFFF just under +6 dB, 6 dB per bit.
// A gain of 0 or below is minus infinity (off).
double LinearToDb(std::int32_t Raw);

// The inverse of LinearToDb, rounded to the nearest gain: -90 dB is 1, 0 dB
// is 0x8000 and +6 dB is 0xFFFF. The result is a 16-bit gain: levels above
// +6 dB give 0xFFFF, minus infinity and NaN give 0.
std::int32_t DbToLinear(double Db);

// The value at control position Position of a control with Scale positions
// per table unit (with a scale of 10000, position 10000 x P lies on table
// position P). Positions between rows interpolate linearly; positions at or
// outside either end give that end's value. A scale below 1 counts as 1; a
// table without rows (LastIndex < 0) gives 0.
double TablePosToValue(const TScalePoint Table[], int LastIndex, std::int32_t Position, std::int32_t Scale);

// The control position of Value, the inverse of TablePosToValue rounded to
// the nearest position. Values outside the table give the position of the
// nearer end; minus infinity and NaN count as the bottom. A scale below 1
// counts as 1; a table without rows gives 0.
std::int32_t TableValueToPos(const TScalePoint Table[], int LastIndex, std::int32_t Scale, double Value);
