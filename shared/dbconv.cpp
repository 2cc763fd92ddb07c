// Mixer value conversions of the manager.
#include "dbconv.h"

#include "MathX.h"

#include <cmath>
#include <limits>

namespace {

constexpr double GainUnitsPerBit = 6.0;
constexpr double FullScaleGain = 65536.0;
constexpr std::int32_t LargestGain = 0xFFFF;
constexpr double LowestGainDb = -90.0;

// Rounds to the nearest integer (ties to even) and keeps the result inside
// the int32 range, so that no value a table can produce overflows.
std::int32_t RoundToInt32(double Value) {
    constexpr double Lowest = std::numeric_limits<std::int32_t>::min();
    constexpr double Highest = std::numeric_limits<std::int32_t>::max();
    const double rounded = MathX::RoundToEven(Value);
    if (std::isnan(rounded))
        return 0;
    if (rounded <= Lowest)
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= Highest)
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

// A scale of 0 would divide by zero and a negative one would turn the control
// upside down; both are taken as one position per table unit.
std::int64_t UsableScale(std::int32_t Scale) {
    return Scale < 1 ? 1 : Scale;
}

} // namespace

double LinearToDb(std::int32_t Raw) {
    if (Raw <= 0)
        return -MathX::Infinity();
    return GainUnitsPerBit * std::log2(Raw / FullScaleGain) + GainUnitsPerBit;
}

std::int32_t DbToLinear(double Db) {
    const double gain = MathX::RoundToEven(std::exp2((Db - LowestGainDb) / GainUnitsPerBit));
    // The comparison is false for NaN as well.
    if (!(gain >= 0.0))
        return 0;
    if (gain >= LargestGain)
        return LargestGain;
    return static_cast<std::int32_t>(gain);
}

double TablePosToValue(const TScalePoint Table[], int LastIndex, std::int32_t Position, std::int32_t Scale) {
    if (Table == nullptr || LastIndex < 0)
        return 0.0;
    const std::int64_t scale = UsableScale(Scale);
    // Below the first row the line through the first two rows would lead
    // under the table's lowest value; the bottom of the scale is its floor.
    if (Position <= scale * Table[0].Pos)
        return Table[0].Value;

    const std::int64_t tablePosition = Position / scale;
    int row = 0;
    while (row < LastIndex && Table[row + 1].Pos <= tablePosition)
        ++row;
    if (row == LastIndex)
        return Table[LastIndex].Value;

    const TScalePoint from = Table[row];
    const TScalePoint to = Table[row + 1];
    const double span = static_cast<double>(scale) * (static_cast<std::int64_t>(to.Pos) - from.Pos);
    if (span <= 0.0)
        return from.Value;
    const double offset = static_cast<double>(Position - scale * from.Pos);
    return from.Value + offset * (to.Value - from.Value) / span;
}

std::int32_t TableValueToPos(const TScalePoint Table[], int LastIndex, std::int32_t Scale, double Value) {
    if (Table == nullptr || LastIndex < 0)
        return 0;
    const std::int64_t scale = UsableScale(Scale);
    const double lowest = Table[0].Value;
    const double highest = Table[LastIndex].Value;
    // NaN fails every comparison and would otherwise reach the rounding.
    if (std::isnan(Value) || Value < lowest)
        Value = lowest;
    if (Value > highest)
        Value = highest;

    int row = 0;
    while (row < LastIndex && Value >= Table[row + 1].Value)
        ++row;

    const TScalePoint from = Table[row];
    const double base = static_cast<double>(scale * from.Pos);
    if (Value == from.Value)
        return RoundToInt32(base);

    // In an ascending table Value now lies strictly between the two rows'
    // values, so their difference is not zero; rows on one position add
    // nothing. Out-of-order rows can only push the result to an int32 limit.
    const TScalePoint to = Table[row + 1];
    const double span = static_cast<double>(scale) * (static_cast<std::int64_t>(to.Pos) - from.Pos);
    if (span == 0.0)
        return RoundToInt32(base);
    const double valuePerPosition = (to.Value - from.Value) / span;
    return RoundToInt32(base + MathX::RoundToEven((Value - from.Value) / valuePerPosition));
}
