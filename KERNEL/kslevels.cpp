// Levels of the analog input gain for the kernel-streaming nodes.
#include "kslevels.h"
#include "mixer.h"

#include <algorithm>
#include <cmath>

namespace {

// The arithmetic shift rounds down, so the fraction is added and never subtracted: -32768 splits
// into -1 and 0.5, which is -0.5 dB.
double LevelInDb(LONG Level) {
    return (Level >> 16) + (Level & 0xFFFF) / 65536.0;
}

// Only the whole decibels are compared, so a level up to a fraction above the maximum still
// passes: with a maximum of 12, 12.5 dB is accepted. SetInputGainLevels clamps the raw value that
// results.
bool WholeDbInRange(LONG Level, LONG MinimumDb, LONG MaximumDb) {
    const LONG whole = Level >> 16;
    return whole >= MinimumDb && whole <= MaximumDb;
}

} // namespace

LONG LevelToRaw(LONG Level, LONG MinimumDb, LONG MaximumDb, LONG MinimumRaw, LONG MaximumRaw) {
    // A dB range of zero width would divide by zero below.
    if (MaximumDb == MinimumDb)
        return MinimumRaw;
    // With -12 to 12 dB on raw 0 to 100, 6 dB gives (6 + 12) / 24 = 0.75 and so raw 75.
    const double share = (LevelInDb(Level) - MinimumDb) / (MaximumDb - MinimumDb);
    return static_cast<LONG>(std::trunc(share * (MaximumRaw - MinimumRaw) + MinimumRaw));
}

LONG RawToLevel(LONG Raw, LONG MinimumDb, LONG MaximumDb, LONG MinimumRaw, LONG MaximumRaw) {
    if (MaximumRaw == MinimumRaw)
        return MinimumDb * 65536;
    const double db = static_cast<double>(Raw - MinimumRaw) / (MaximumRaw - MinimumRaw) * (MaximumDb - MinimumDb) +
                      MinimumDb;
    // The whole level at once: a negative fraction borrows from the whole
    // decibels, which putting the integer part and the fraction side by side
    // would not do.
    return static_cast<LONG>(std::floor(db * 65536.0));
}

BOOLEAN GetInputGainRange(const TChannel* Channel, PLONG MinimumDb, PLONG MaximumDb, PLONG MinimumRaw,
                          PLONG MaximumRaw) {
    const TChannelBank* bank = Channel ? Channel->Bank : nullptr;
    // Empty and inverted ranges are refused, so callers that got TRUE can divide by either width.
    // The outputs are written only on success.
    if (!bank || bank->VolumeScaleOutHigh <= bank->VolumeScaleOutLow || bank->VolumeScaleInHigh <= bank->VolumeScaleInLow)
        return FALSE;
    *MinimumDb = bank->VolumeScaleOutLow;
    *MaximumDb = bank->VolumeScaleOutHigh;
    *MinimumRaw = bank->VolumeScaleInLow;
    *MaximumRaw = bank->VolumeScaleInHigh;
    return TRUE;
}

VOID GetInputGainLevels(TChannel* Channel, PLONG Left, PLONG Right) {
    LONG minimumDb = 0, maximumDb = 0, minimumRaw = 0, maximumRaw = 0;
    if (!GetInputGainRange(Channel, &minimumDb, &maximumDb, &minimumRaw, &maximumRaw)) {
        *Left = *Right = 0;
        return;
    }
    ULONG pair = 0;
    GetInputGain(Channel, &pair);
    // Left is the low word and right the high word, both taken as unsigned 16-bit values.
    const LONG halves[2] = {static_cast<LONG>(pair & 0xFFFF), static_cast<LONG>(pair >> 16)};
    LONG levels[2];
    for (int side = 0; side < 2; ++side) {
        levels[side] = RawToLevel(halves[side], minimumDb, maximumDb, minimumRaw, maximumRaw);
        if (!WholeDbInRange(levels[side], minimumDb, maximumDb))
            levels[side] = minimumDb * 65536;
    }
    *Left = levels[0];
    *Right = levels[1];
}

VOID SetInputGainLevels(TChannel* Channel, LONG Left, LONG Right) {
    LONG minimumDb = 0, maximumDb = 0, minimumRaw = 0, maximumRaw = 0;
    if (!GetInputGainRange(Channel, &minimumDb, &maximumDb, &minimumRaw, &maximumRaw))
        return;
    const LONG levels[2] = {Left, Right};
    ULONG raw[2];
    for (int side = 0; side < 2; ++side) {
        const LONG level = WholeDbInRange(levels[side], minimumDb, maximumDb) ? levels[side] : minimumDb * 65536;
        // The clamp catches the fraction above the maximum that WholeDbInRange lets through.
        raw[side] = static_cast<ULONG>(
            std::clamp(LevelToRaw(level, minimumDb, maximumDb, minimumRaw, maximumRaw), minimumRaw, maximumRaw));
    }
    // Without the mask, the upper bits of a negative left value would spill into the right half.
    SetInputGain(Channel, (raw[1] << 16) | (raw[0] & 0xFFFF));
}
