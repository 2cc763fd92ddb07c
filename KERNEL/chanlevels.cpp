// Per card channel: output volume and mute (kept in the mixer store), the
// analog input gain and mute of bank 0, output routes, their registry values,
// and the conversion between 16-bit gains and kernel-streaming levels.
#include "mixer.h"
#include "cardregs.h"
#include "cardunits.h"
#include "settings.h"

#include <cmath>

namespace {

// Keeps each channel's gain as a pair of 16-bit halves, left in the low half and right in the high
// half. Outputs with a mixer slot hold volume and mute in the mixer store, while bank 0 inputs
// hold them in the channel and send them to the codec. The decibel routines convert a level and
// then go through the same setters. Choosing an output route also takes a clock user on the source
// channel, which is held until the route changes. Loading settings replays stored values through
// these setters, so clamping and refusals apply to them too.
const ULONG VolumeLimit = 0x8000;
const LONG AnalogBank = 0;
const LONG TdmBank = 3;
const LONG FirstInputRoute = 8;
const LONG FirstTdmInputRoute = 12;
const UCHAR CodecLeftGainAddress = 4;
const UCHAR CodecRightGainAddress = 5;
const LONG MinimumLevel = static_cast<LONG>(0x80000000UL);

// Pair(0x4000, 0x8000) gives 0x80004000. The left value is masked so that stray upper bits cannot
// spill into the right half.
ULONG Pair(ULONG left, ULONG right) {
    return (right << 16) | (left & 0xFFFF);
}

bool IsOutput(const TChannel* channel) {
    return channel && channel->Direction == CHANNEL_OUTPUT;
}

LONG StoredOutputValue(TChannel* channel, LONG control) {
    return StoredMixerValue(channel->Card, MIXER_SECTION_OUTPUTS, channel->MixerOutput, control, 0);
}

void RaiseNodeEvent(TChannel* channel, LONG node) {
    if (node >= 0)
        GenerateNodeEvent(channel->NodeEventTarget, node);
}

// The gain pair to the codec, for the sides whose mute word is clear.
void WriteHardwareGain(TChannel* channel, ULONG gain) {
    if (channel->Bank->Index != AnalogBank)
        return;
    // The codec takes only the upper byte of each half: gain 0x8000C000 sends 0xC0 to the left and
    // 0x80 to the right. A muted side is skipped, so its register keeps what SetInputMute put
    // there.
    if ((channel->Mute & 0xFFFF) == 0)
        WriteConverterWord(channel->Card, CONVERTER_SELECT_CODEC, CodecLeftGainAddress,
                           static_cast<UCHAR>((gain >> 8) & 0xFF));
    if ((channel->Mute >> 16) == 0)
        WriteConverterWord(channel->Card, CONVERTER_SELECT_CODEC, CodecRightGainAddress,
                           static_cast<UCHAR>((gain >> 24) & 0xFF));
}

// The first channel of the card whose route id is the id, outputs first.
TChannel* ChannelOfRouteId(TCardObject* card, LONG id) {
    // Compares the computed id of each channel in the present banks; null means that no channel
    // carries the id.
    for (UCHAR direction : {CHANNEL_OUTPUT, CHANNEL_INPUT}) {
        for (TChannelBank* bank : card->Banks) {
            if (!bank)
                continue;
            const LONG count = direction == CHANNEL_OUTPUT ? bank->OutputCount : bank->InputCount;
            for (LONG i = 0; i < count; ++i) {
                TChannel* channel = direction == CHANNEL_OUTPUT ? bank->Outputs[i] : bank->Inputs[i];
                if (ChannelRouteId(channel) == id)
                    return channel;
            }
        }
    }
    return nullptr;
}

TChannel* SameIndexInput(TChannel* output) {
    TChannelBank* bank = output->Bank;
    return output->Index < bank->InputCount ? bank->Inputs[output->Index] : nullptr;
}

// The route id a route names (the source channel's id), or -1 for a sum.
LONG RouteSourceId(TChannel* output, LONG route) {
    // A sum has no single source channel, hence -1. Routes below the sums are already route ids
    // and pass through unchanged.
    if (route >= ROUTE_FIRST_SUM && route < ROUTE_OWN_PLAYBACK)
        return -1;
    if (route == ROUTE_OWN_PLAYBACK)
        return ChannelRouteId(output);
    if (route == ROUTE_SAME_INPUT)
        return ChannelRouteId(SameIndexInput(output));
    return route;
}

// The route the mixing matrix plays: the output's own playback for route 20,
// the input that route 21 names for route 21.
LONG MatrixRoute(LONG route, LONG sourceId) {
    if (route == ROUTE_OWN_PLAYBACK)
        return MATRIX_ROUTE_OWN;
    if (route == ROUTE_SAME_INPUT)
        return sourceId;
    return route;
}

void DropRouteSource(TChannel* output) {
    // RouteSourceUser records that a clock user was taken, so it is given back once. Clearing both
    // fields makes a repeated call harmless.
    if (output->RouteSource != ROUTE_NONE && output->RouteSourceUser) {
        if (TChannel* source = ChannelOfRouteId(output->Card, output->RouteSource))
            RemoveClockUser(source);
    }
    output->RouteSource = ROUTE_NONE;
    output->RouteSourceUser = 0;
}

double LevelInDb(LONG level) {
    // Levels are 16.16 fixed point. The shift rounds down and the fraction is added back:
    // 0xFFFF8000 becomes -1 + 0.5 = -0.5.
    return (level >> 16) + (level & 0xFFFF) / 65536.0;
}

} // namespace

// Outputs use their ordinal, TDM inputs count from 12 and other inputs from 8, so TDM input 1 has
// id 13. The -1 for null is what lets SetOutputRoute refuse route 21 when there is no matching
// input.
LONG ChannelRouteId(const TChannel* Channel) {
    if (!Channel)
        return -1;
    if (Channel->Direction == CHANNEL_OUTPUT)
        return ChannelOrdinal(Channel);
    if (Channel->Bank->Index == TdmBank)
        return FirstTdmInputRoute + Channel->Index;
    return FirstInputRoute + ChannelOrdinal(Channel);
}

// Bank 2 channels have no volume node; RaiseNodeEvent ignores the -1.
LONG VolumeNodeOf(const TChannel* Channel) {
    return Channel && Channel->Bank->Index != 2 ? 0 : -1;
}

LONG MuteNodeOf(const TChannel* Channel) {
    return Channel && Channel->Bank->Index != 2 ? 1 : -1;
}

// ---- output volume and mute -------------------------------------------------------------------

VOID GetChannelVolume(TChannel* Channel, PULONG Pair_) {
    if (!IsOutput(Channel) || Channel->MixerOutput < 0) {
        *Pair_ = Channel ? Channel->Volume : 0;
        return;
    }
    *Pair_ = Pair(static_cast<ULONG>(StoredOutputValue(Channel, OUT_VOL_LEFT)),
                  static_cast<ULONG>(StoredOutputValue(Channel, OUT_VOL_RIGHT)));
}

VOID SetChannelVolume(TChannel* Channel, ULONG Pair_) {
    if (!IsOutput(Channel))
        return;
    const ULONG left = Pair_ & 0xFFFF;
    const ULONG right = Pair_ >> 16;
    // Each side is clamped by itself: 0x9000 on the left becomes 0x8000 while a right side of
    // 0x2000 stays.
    const ULONG limited = Pair(left < VolumeLimit ? left : VolumeLimit, right < VolumeLimit ? right : VolumeLimit);
    // The comparison uses the clamped pair, so repeating a setting, or asking for more when
    // already at the limit, raises no event.
    if (limited == Channel->Volume)
        return;
    Channel->Volume = limited;
    if (Channel->MixerOutput >= 0) {
        SetStoredMixerValue(Channel->Card, MIXER_SECTION_OUTPUTS, Channel->MixerOutput,
                            static_cast<LONG>(limited & 0xFFFF), OUT_VOL_LEFT, 0);
        SetStoredMixerValue(Channel->Card, MIXER_SECTION_OUTPUTS, Channel->MixerOutput,
                            static_cast<LONG>(limited >> 16), OUT_VOL_RIGHT, 0);
    }
    MarkMeterClientsChanged(Channel);
    RaiseNodeEvent(Channel, VolumeNodeOf(Channel));
}

VOID SetChannelVolumeSide(TChannel* Channel, LONG Side, ULONG Value) {
    if (!IsOutput(Channel))
        return;
    ULONG pair = Channel->Volume;
    // The current pair is fetched first so that the other side survives. With 0x80004000, setting
    // side 1 to 0x2000 gives 0x20004000; a side other than 0 counts as right.
    GetChannelVolume(Channel, &pair);
    const ULONG value = Value & 0xFFFF;
    SetChannelVolume(Channel, Side == 0 ? Pair(value, pair >> 16) : Pair(pair & 0xFFFF, value));
}

VOID GetChannelMute(TChannel* Channel, PULONG Pair_) {
    if (!IsOutput(Channel) || Channel->MixerOutput < 0) {
        *Pair_ = 0;
        return;
    }
    // The store keeps one mute for both sides, so a nonzero value reads back as 0x00010001.
    const ULONG muted = StoredOutputValue(Channel, OUT_MUTE) != 0 ? 1 : 0;
    *Pair_ = Pair(muted, muted);
}

VOID SetChannelMute(TChannel* Channel, ULONG Value) {
    if (!IsOutput(Channel))
        return;
    // Only a change between zero and nonzero in the low half reaches the store and raises the
    // event.
    if (Channel->MixerOutput >= 0 && (StoredOutputValue(Channel, OUT_MUTE) != 0) != ((Value & 0xFFFF) != 0)) {
        SetStoredMixerValue(Channel->Card, MIXER_SECTION_OUTPUTS, Channel->MixerOutput,
                            static_cast<LONG>(Value & 0xFFFF), OUT_MUTE, 0);
        MarkMeterClientsChanged(Channel);
        RaiseNodeEvent(Channel, MuteNodeOf(Channel));
    }
    Channel->Mute = Value;
}

// ---- analog input gain and mute -------------------------------------------------------------------

VOID GetInputGain(TChannel* Channel, PULONG Pair_) {
    *Pair_ = Channel ? Channel->Volume : 0;
}

VOID SetInputGain(TChannel* Channel, ULONG Pair_) {
    if (!Channel)
        return;
    // The gain is kept even while a side is muted and its codec write is skipped, so a later
    // unmute can bring it back.
    Channel->Volume = Pair_;
    WriteHardwareGain(Channel, Pair_);
}

ULONG GetInputMute(TChannel* Channel) {
    return Channel ? Channel->Mute : 0;
}

VOID SetInputMute(TChannel* Channel, ULONG Value) {
    if (!Channel || Channel->Bank->Index != AnalogBank)
        return;
    // WriteHardwareGain skips muted sides, so the mute is cleared for the write; otherwise the
    // zero gain, or the returning one, would not reach a side that was muted before. The real mute
    // word is stored afterwards.
    Channel->Mute = 0;
    const ULONG left = (Value & 0xFFFF) != 0 ? 0 : (Channel->Volume & 0xFFFF);
    // A value below 0x10000 has a clear right half. With volume 0xC000C000 and value 1, the
    // combined gain is 0xC0000000: left silent, right unchanged.
    const ULONG right = Value < 0x10000 ? (Channel->Volume & 0xFFFF0000UL) : 0;
    WriteHardwareGain(Channel, left | right);
    Channel->Mute = Value;
}

// ---- routes ---------------------------------------------------------------------------------------

LONG SetOutputRoute(TChannel* Channel, LONG Route) {
    if (!Channel)
        return MIXER_REFUSED;
    if (Channel->Direction != CHANNEL_OUTPUT)
        return MIXER_INPUT_ROUTE;
    if (Route < 0 || Route >= ROUTE_COUNT)
        return MIXER_REFUSED;
    TCardObject* card = Channel->Card;
    // A sum the clock mode has no TDM slot for is refused whole, as is route 21 without an input.
    if (Route >= ROUTE_FIRST_SUM && Route < ROUTE_OWN_PLAYBACK && Route - ROUTE_FIRST_SUM > card->Matrix.LastTdm)
        return MIXER_REFUSED;
    const LONG sourceId = RouteSourceId(Channel, Route);
    if (Route == ROUTE_SAME_INPUT && sourceId < 0)
        return MIXER_REFUSED;
    // The new source is taken before the old one is given back, so a refusal changes nothing.
    TChannel* source = sourceId >= 0 ? ChannelOfRouteId(card, sourceId) : nullptr;
    // Sums have no source channel and take no clock user.
    if (source && AddClockUser(source) != 1)
        return CLOCK_USER_REFUSED;
    DropRouteSource(Channel);
    if (source) {
        Channel->RouteSource = static_cast<UCHAR>(sourceId);
        Channel->RouteSourceUser = 1;
    }
    if (Channel->MixerOutput >= 0) {
        const LONG output = Channel->MixerOutput;
        // The matrix gets the translated route, while Channel->Route below keeps the number the
        // caller asked for.
        SetStoredMixerValue(card, MIXER_SECTION_OUTPUTS, output, MatrixRoute(Route, sourceId), OUT_ROUTE, 0);
        // An output playing a TDM input falls silent with the TDM lock.
        const LONG tdmSource = sourceId >= FirstTdmInputRoute && sourceId < ROUTE_FIRST_SUM;
        card->RoutedFromTdm[output] = tdmSource;
        // Evaluated on every successful route change, so moving away from a TDM input also lifts a
        // forced mute.
        SetForcedOutputMute(card, output, tdmSource && card->TdmLockState == 0);
    }
    if (Channel->Route != Route) {
        Channel->Route = static_cast<UCHAR>(Route);
        MarkMeterClientsChanged(Channel);
    }
    return MIXER_OK;
}

VOID GetOutputRoute(TChannel* Channel, PLONG Route) {
    *Route = Channel ? Channel->Route : 0;
}

// ---- registry values ------------------------------------------------------------------------------

namespace {

// The channel's name, "_", "Inp_" or "Out_", then the value.
void ChannelValueName(const TChannel* channel, PCSZ value, CHAR (&name)[96]) {
    // The buffer takes at most 95 characters and the NUL; longer names are cut. The channel name
    // includes the numbers from BuildChannelName, so a change there makes values stored under the
    // old names unreachable.
    ULONG length = 0;
    auto append = [&](PCSZ text) {
        while (*text && length + 1 < sizeof(name))
            name[length++] = *text++;
    };
    append(channel->Name);
    append(channel->Direction == CHANNEL_INPUT ? "_Inp_" : "_Out_");
    append(value);
    name[length] = 0;
}

ULONG ReadChannelValue(TChannel* channel, PCSZ value, ULONG fallback) {
    CHAR name[96];
    ChannelValueName(channel, value, name);
    return ReadCardValue(channel->Card, name, fallback);
}

void WriteChannelValue(TChannel* channel, PCSZ value, ULONG data) {
    CHAR name[96];
    ChannelValueName(channel, value, name);
    WriteCardValue(channel->Card, name, data);
}

} // namespace

VOID LoadChannelSettings(TChannelBank* Bank) {
    if (!Bank)
        return;
    if (Bank->Index == AnalogBank) {
        for (LONG i = 0; i < Bank->InputCount; ++i) {
            TChannel* input = Bank->Inputs[i];
            // Gain must come before mute, because SetInputMute writes the sides that stay audible
            // from the stored volume. A missing value falls back to the current field.
            SetInputGain(input, ReadChannelValue(input, "Volume", input->Volume));
            SetInputMute(input, ReadChannelValue(input, "Mute", input->Mute));
        }
    }
    for (LONG i = 0; i < Bank->OutputCount; ++i) {
        TChannel* output = Bank->Outputs[i];
        const LONG current = output->Route;
        const LONG route = static_cast<LONG>(ReadChannelValue(output, "Source", static_cast<ULONG>(current)));
        // A stored route may be refused, for example a sum beyond the present TDM slots; the route
        // from before the load is then set again.
        if (SetOutputRoute(output, route) != MIXER_OK)
            SetOutputRoute(output, current);
    }
    // The mixer belongs to the whole card, so its settings go with this one bank instead of being
    // loaded once per bank.
    if (Bank->Index == TdmBank)
        LoadMixerSettings(Bank->Card);
}

VOID SaveChannelSettings(TChannelBank* Bank) {
    if (!Bank)
        return;
    if (Bank->Index == AnalogBank) {
        for (LONG i = 0; i < Bank->InputCount; ++i) {
            WriteChannelValue(Bank->Inputs[i], "Volume", Bank->Inputs[i]->Volume);
            WriteChannelValue(Bank->Inputs[i], "Mute", Bank->Inputs[i]->Mute);
        }
    }
    // The route is saved as asked for, so 20 and 21 are resolved again when they are loaded.
    for (LONG i = 0; i < Bank->OutputCount; ++i)
        WriteChannelValue(Bank->Outputs[i], "Source", Bank->Outputs[i]->Route);
    if (Bank->Index == TdmBank)
        SaveMixerSettings(Bank->Card);
}

// ---- level conversion -----------------------------------------------------------------------------

ULONG LevelToGain(const TChannelBank* Bank, LONG Level) {
    // Negative levels, the minimum included, mean silence. The zero slope test also guards the
    // division below.
    if (Level == MinimumLevel || Level < 0 || Bank->VolumeSlope == 0.0)
        return 0;
    const LONG maximum = Bank->VolumeScaleOutHigh << 16;
    const double level = LevelInDb(Level > maximum ? maximum : Level);
    // Gain doubles every 6 units: with slope 1 and offset 0, level 90 gives 2 to the power 15,
    // which is 0x8000.
    return static_cast<ULONG>(std::nearbyint(std::pow(2.0, (level / Bank->VolumeSlope + Bank->VolumeOffset) / 6.0)));
}

// Inverse of LevelToGain. Zero is handled first because its logarithm is minus infinity; with
// slope 1 and offset 0, gain 0x8000 gives 90, or 0x005A0000.
LONG GainToLevel(const TChannelBank* Bank, ULONG Gain) {
    if (Gain == 0)
        return MinimumLevel;
    const double x = (6.0 * std::log2(static_cast<double>(Gain)) - Bank->VolumeOffset) * Bank->VolumeSlope;
    const double whole = std::trunc(x);
    // Whole part and fraction carry the same sign, so -1.25 becomes -65536 - 16384 = -81920. The
    // sum is 64 bits wide so that it can be compared with the maximum before it is narrowed.
    const LONGLONG level =
        (static_cast<LONGLONG>(whole) << 16) + static_cast<LONGLONG>(std::nearbyint((x - whole) * 65536.0));
    const LONGLONG maximum = static_cast<LONGLONG>(Bank->VolumeScaleOutHigh) << 16;
    return static_cast<LONG>(level > maximum ? maximum : level);
}

// For an output the other side comes from the mixer store through SetChannelVolumeSide; for an
// input it comes from the channel's own pair.
VOID SetVolumeDb(TChannel* Channel, LONG Side, LONG Level) {
    if (!Channel)
        return;
    const ULONG gain = LevelToGain(Channel->Bank, Level) & 0xFFFF;
    if (IsOutput(Channel)) {
        SetChannelVolumeSide(Channel, Side, gain);
        return;
    }
    const ULONG pair = Channel->Volume;
    SetInputGain(Channel, Side == 0 ? Pair(gain, pair >> 16) : Pair(pair & 0xFFFF, gain));
}

// Both sides go down in one call, so an output raises at most one volume event instead of one for
// each side.
VOID SetVolumeDbBoth(TChannel* Channel, LONG LeftLevel, LONG RightLevel) {
    if (!Channel)
        return;
    const ULONG left = LevelToGain(Channel->Bank, LeftLevel) & 0xFFFF;
    const ULONG right = LevelToGain(Channel->Bank, RightLevel) & 0xFFFF;
    if (IsOutput(Channel))
        SetChannelVolume(Channel, Pair(left, right));
    else
        SetInputGain(Channel, Pair(left, right));
}

VOID GetVolumeDb(TChannel* Channel, LONG Side, PLONG Level) {
    if (!Channel) {
        *Level = MinimumLevel;
        return;
    }
    ULONG pair = Channel->Volume;
    // An output's store value replaces the channel's own pair, so changes made directly in the
    // mixer show up here.
    if (IsOutput(Channel))
        GetChannelVolume(Channel, &pair);
    *Level = GainToLevel(Channel->Bank, Side == 0 ? (pair & 0xFFFF) : (pair >> 16));
}
