// The mixer parameter model: the table of the card's mixer controls, the value
// store, the handlers that turn a value into register writes, strip levels,
// matrix changes and node events, and the values' load, save and re-apply.
#include "mixer.h"
#include "cardregs.h"
#include "cardunits.h"
#include "settings.h"

#include <cmath>

namespace {

// Mixer inputs 12 to 19 are pairs 6 to 9 of InputPairs, the bank 3 inputs. The forced TDM mute
// starts here and runs to the last input.
const LONG FirstTdmInput = 12;
const LONG StripsPerCardChannel = 2;
// Levels are fixed point with 0x8000 as 1.0, so this maximum is just under a factor of 2.
const ULONG LevelMaximum = 0xFFFF;
const ULONG RouteMaximum = 0xFF;
// Must match WalkAddress: 20 inputs with 10 controls (200), 8 sums with one (8) and 6 outputs with
// 7 (42) make 250.
const LONG ValueIndexCount = 250;

// Names a card channel by position instead of by pointer, so the tables below can be constant and
// a bank that is absent is found out at lookup time.
struct TCardChannelRef {
    LONG Bank;
    UCHAR Direction;
    LONG Index;
};

// Card channel of each pair of mixer input channels.
const TCardChannelRef InputPairs[MIXER_CHANNELS / 2] = {
    {0, CHANNEL_INPUT, 0},  {1, CHANNEL_INPUT, 0},  {0, CHANNEL_OUTPUT, 0}, {1, CHANNEL_OUTPUT, 0},
    {2, CHANNEL_OUTPUT, 0}, {2, CHANNEL_OUTPUT, 1}, {3, CHANNEL_INPUT, 0},  {3, CHANNEL_INPUT, 1},
    {3, CHANNEL_INPUT, 2},  {3, CHANNEL_INPUT, 3}};
// Indexed by mixer output, in step with OutputColumns: output 2 is bank 3's output 0 and sits in
// matrix column 4.
const TCardChannelRef Outputs[MIXER_OUTPUTS] = {{0, CHANNEL_OUTPUT, 0}, {1, CHANNEL_OUTPUT, 0},
                                                {3, CHANNEL_OUTPUT, 0}, {3, CHANNEL_OUTPUT, 1},
                                                {3, CHANNEL_OUTPUT, 2}, {3, CHANNEL_OUTPUT, 3}};
// Matrix column of each mixer input. The order differs from the mixer's own: input 0 is column 8,
// input 4 is column 0 and input 12 is column 16.
const LONG InputColumns[MIXER_CHANNELS] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
const LONG OutputColumns[MIXER_OUTPUTS] = {0, 1, 4, 5, 6, 7};

// Gives null both for an absent bank and for an index beyond the bank's channel count, so callers
// need only one check.
TChannel* CardChannel(TCardObject* card, const TCardChannelRef& ref) {
    TChannelBank* bank = card->Banks[ref.Bank];
    if (!bank)
        return nullptr;
    if (ref.Direction == CHANNEL_INPUT)
        return ref.Index < bank->InputCount ? bank->Inputs[ref.Index] : nullptr;
    return ref.Index < bank->OutputCount ? bank->Outputs[ref.Index] : nullptr;
}

// Raw access to the store, with no range check and no effect on matrix, strips or hardware.
// Callers pass an address that has already been validated.
LONG& Stored(TCardObject* card, LONG section, LONG channel, LONG control, LONG sub) {
    return card->MixerValues[section][channel][control][sub];
}

// 0x8000 gives 1.0, 0x4000 gives 0.5 and 0xFFFF gives about 1.99997.
double Level(LONG value) {
    return value / 32768.0;
}

// nearbyint follows the current rounding mode. In the default mode ties go to the even neighbour,
// so 2.5 becomes 2 and 3.5 becomes 4.
LONG RoundHalfEven(double value) {
    return static_cast<LONG>(std::nearbyint(value));
}

// Signals a change on the output's mute or volume node. An output without a card channel, or a
// channel with a negative node number, raises nothing.
void RaiseOutputEvent(TCardObject* card, LONG output, bool mute) {
    TChannel* channel = MixerOutputChannel(card, output);
    if (!channel)
        return;
    const LONG node = mute ? MuteNodeOf(channel) : VolumeNodeOf(channel);
    if (node >= 0)
        GenerateNodeEvent(channel->NodeEventTarget, node);
}

// The one mute of an output: its stored "Out_Mute" or its forced mute, in the
// matrix and, for output 0, at the analog output as well, so that no path
// leaves the output silent while its stored value says unmuted.
void ApplyOutputMute(TCardObject* card, LONG output) {
    // Reads the store, so a new stored mute has to be written before this runs. Because either
    // cause is enough, lifting the forced mute leaves an output silent if its own stored mute is
    // set.
    const LONG muted = (Stored(card, MIXER_SECTION_OUTPUTS, output, OUT_MUTE, 0) != 0 ||
                        card->ForcedOutputMute[output])
                           ? 1
                           : 0;
    SetMatrixValue(&card->Matrix, MIXER_SECTION_OUTPUTS, OutputColumns[output], OUT_MUTE, 0, muted);
    if (output == 0)
        SetAnalogOutputMute(MixerOutputChannel(card, 0), muted ? ANALOG_OUTPUT_MUTED : 0);
}

// The generic path: the value goes into the store and the matrix.
void StoreAndApply(TCardObject* card, LONG section, LONG channel, LONG control, LONG sub, LONG value) {
    Stored(card, section, channel, control, sub) = value;
    // Writing the raw value to the matrix here would let a stored 0 cancel a forced mute, so the
    // output mute takes the combined path.
    if (section == MIXER_SECTION_OUTPUTS && control == OUT_MUTE) {
        ApplyOutputMute(card, channel);
        return;
    }
    SetMatrixValue(&card->Matrix, section, MixerMatrixColumn(section, channel), control, sub, value);
}

// ---- handlers of the input section ---------------------------------------------------------------

TMixerStrip& StripOf(TCardObject* card, LONG channel) {
    return card->Strips[channel];
}

// On input 2 the value is stored only after the monitor switch accepts it. On other inputs handled
// stays 0, so SetMixerParameter ignores the refusal, takes the generic path and reports success.
LONG InpSelHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    // Only the digital input has a source select; elsewhere the value is only kept.
    if (channel != 2)
        return MIXER_REFUSED;
    *handled = 1;
    const LONG status = SetMonitorSwitch(MixerInputChannel(card, channel), *value);
    if (status == MIXER_OK)
        Stored(card, MIXER_SECTION_INPUTS, channel, CHN_INPSEL, 0) = *value;
    return status;
}

// Turns one control value into the strip's working fields and recomputes its factors. Except for a
// mute under forced mute, handled stays 0, so SetMixerParameter then puts the value into the store
// and the matrix.
LONG StripHandler(TCardObject* card, LONG channel, LONG control, PLONG handled, PLONG value, LONG op,
                  LONG sub) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    TMixerStrip& strip = StripOf(card, channel);
    const LONG v = *value;
    switch (control) {
    case CHN_GAIN:
        strip.Gain = Level(v);
        break;
    case CHN_BUS_VOL:
        strip.Send[sub] = Level(v);
        break;
    case CHN_BUS_PRE:
        strip.Pre[sub] = v != 0;
        break;
    case CHN_MUTE:
        // While the TDM inputs are force-muted the value is kept for their return.
        if (strip.ForcedMute) {
            // Setting handled keeps StoreAndApply from running, which would otherwise write this
            // value to the matrix and could open an input that is being held silent.
            // SetTdmInputsMute reads the stored value on release.
            Stored(card, MIXER_SECTION_INPUTS, channel, CHN_MUTE, 0) = v;
            *handled = 1;
            return MIXER_OK;
        }
        strip.Mute = v != 0;
        break;
    case CHN_SOLO:
        // Counts transitions only. Load and re-apply may set the same solo value again, and
        // without comparing against the strip's old state the count would drift.
        if (!strip.Solo && v != 0)
            ++card->SoloCount;
        else if (strip.Solo && v == 0)
            --card->SoloCount;
        strip.Solo = v != 0;
        // Solo is not an input to RecomputeStrip, so the factors need no update.
        return MIXER_OK;
    case CHN_MASTER_PAN:
        // A balance law: the centre 0x8000 leaves both sides at 1.0 and moving away lowers only
        // the opposite side. 0 gives left 1.0 and right 0; 0xC000 gives left 0.5 and right 1.0.
        strip.PanLeft = v > 0x8000 ? (0x10000 - v) / 32768.0 : 1.0;
        strip.PanRight = v < 0x8000 ? v / 32768.0 : 1.0;
        break;
    case CHN_MASTER_VOL:
        strip.Master = Level(v);
        break;
    default:
        return MIXER_OK;
    }
    RecomputeStrip(&strip);
    return MIXER_OK;
}

// For inputs 0 and 1 handled is set for every operation, so the gain is read from the channel and
// is left out of the registry walk. Higher inputs return before that and are stored generically by
// SetMixerParameter.
LONG AnaGainHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    if (channel > 1)
        return MIXER_REFUSED;
    // The analog gain lives in the converter; it is kept with the channel, not under this name.
    *handled = 1;
    TChannel* input = MixerInputChannel(card, channel);
    if (!input)
        return MIXER_REFUSED;
    ULONG pair = 0;
    GetInputGain(input, &pair);
    // Both gains share one 32-bit word, input 0 in the low half and input 1 in the high half.
    const LONG shift = channel == 0 ? 0 : 16;
    if (op == MIXER_OP_GET) {
        *value = static_cast<LONG>((pair >> shift) & 0xFFFF);
    } else if (op == MIXER_OP_SET) {
        // Replaces one half and keeps the other. With pair 0x80008000, setting input 1 to 0x4000
        // gives 0x40008000.
        pair = (pair & ~(0xFFFFUL << shift)) | ((static_cast<ULONG>(*value) & 0xFFFF) << shift);
        SetInputGain(input, pair);
    }
    return MIXER_OK;
}

// The level ranges of bank 0's analog input (mixer input 0) and output (output 0).
LONG LevelRangeHandler(TCardObject* card, LONG channel, LONG control, PLONG handled, PLONG value, LONG op,
                       LONG) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    *handled = 1;
    // Since handled is already set, the refusal reaches the caller and nothing is stored for other
    // channels, unlike in InpSelHandler.
    if (channel != 0)
        return MIXER_REFUSED;
    // One handler serves two table rows; the control number decides which side is meant, and also
    // which section the accepted value is stored in.
    const bool input = control == CHN_GAIN_RANGE;
    const LONG status = input ? SetOutputType(MixerInputChannel(card, 0), *value)
                              : SetOutputFormat(MixerOutputChannel(card, 0), *value);
    if (status == MIXER_OK)
        Stored(card, input ? MIXER_SECTION_INPUTS : MIXER_SECTION_OUTPUTS, 0, control, 0) = *value;
    return status;
}

// ---- handlers of the sums and outputs ----------------------------------------------------------------

LONG SumVolHandler(TCardObject* card, LONG channel, LONG, PLONG, PLONG value, LONG op, LONG) {
    // The factor is in thousandths, so the default 0x8000 becomes 1000 and 0x4000 becomes 500. The
    // value itself still goes through the generic path.
    if (op == MIXER_OP_SET)
        card->SumFactor[channel] = RoundHalfEven(Level(*value) * 1000.0);
    return MIXER_OK;
}

LONG OutRouteHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    // The route is kept with the channel: never loaded or saved under this name.
    *handled = 1;
    // Needed for every operation, so even a query is refused when the output has no card channel.
    TChannel* output = MixerOutputChannel(card, channel);
    if (!output)
        return MIXER_REFUSED;
    if (op == MIXER_OP_GET) {
        GetOutputRoute(output, value);
        return MIXER_OK;
    }
    if (op == MIXER_OP_DEFAULT) {
        *value = ROUTE_OWN_PLAYBACK;
        return MIXER_OK;
    }
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    // The route applies its forced mute itself, on every path that sets it.
    return SetOutputRoute(output, *value & 0xFF);
}

// Stores first, because ApplyOutputMute derives the effective mute from the store. The event is
// raised even if the value is unchanged or a forced mute hides it.
LONG OutMuteHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    *handled = 1;
    Stored(card, MIXER_SECTION_OUTPUTS, channel, OUT_MUTE, 0) = *value;
    ApplyOutputMute(card, channel);
    RaiseOutputEvent(card, channel, true);
    return MIXER_OK;
}

// Only adds the volume event. With handled left at 0, the generic path stores the value and writes
// it to the matrix.
LONG OutVolHandler(TCardObject* card, LONG channel, LONG, PLONG, PLONG, LONG op, LONG) {
    if (op == MIXER_OP_SET)
        RaiseOutputEvent(card, channel, false);
    return MIXER_OK;
}

LONG OutTdmOnBusHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    *handled = 1;
    // Any non-zero value switches the output on. The store changes only on success, so it does not
    // report a state the channel refused.
    const LONG status = SetTdmOutput(MixerOutputChannel(card, channel), *value != 0);
    if (status == MIXER_OK)
        Stored(card, MIXER_SECTION_OUTPUTS, channel, OUT_TDMONBUS, 0) = *value;
    return status;
}


LONG OutFormatHandler(TCardObject* card, LONG channel, LONG, PLONG handled, PLONG value, LONG op, LONG) {
    if (op != MIXER_OP_SET)
        return MIXER_OK;
    *handled = 1;
    // The format exists on output 1 only. Handled is set beforehand, so other outputs get the
    // refusal and store nothing.
    if (channel != 1)
        return MIXER_REFUSED;
    SetChannelDigitalFlag(MixerOutputChannel(card, 1), *value);
    Stored(card, MIXER_SECTION_OUTPUTS, 1, OUT_FORMAT, 0) = *value;
    return MIXER_OK;
}

// ---- the parameter table --------------------------------------------------------------------------

constexpr TMixerParameter Row(const char* name, LONG subControls, LONG defaultValue, ULONG maximum,
                              PMIXER_HANDLER handler) {
    // Zeroes the whole row first, so the name's unused characters are 0.
    TMixerParameter row{};
    LONG length = 0;
    // Names are counted strings: length in Name[0], text from Name[1]. "Sum_Vol" becomes 7
    // followed by its seven characters; text beyond 35 characters is cut.
    while (name[length] && length < 35) {
        row.Name[1 + length] = name[length];
        ++length;
    }
    row.Name[0] = static_cast<CHAR>(length);
    row.SubControls = subControls;
    row.Default = defaultValue;
    row.MaximumValue = maximum;
    row.Handler = handler;
    return row;
}

// Looked up by position, so the rows must stay in the order of the CHN_ and OUT_ control numbers.
// Each row gives name, sub-control count, default, maximum and handler. Unfilled places, as in the
// sums section, are zero rows that ControlCounts keeps out of reach.
const TMixerParameter ParameterTable[MIXER_SECTIONS][MIXER_CONTROLS] = {
    {Row("Chn_InpSel", 1, 0, 1, InpSelHandler),
     Row("Chn_Gain", 1, 0x8000, LevelMaximum, StripHandler),
     Row("Chn_Bus_Vol", MIXER_BUSES, 0, LevelMaximum, StripHandler),
     Row("Chn_Bus_Pre", MIXER_BUSES, 0, 1, StripHandler),
     Row("Chn_Mute", 1, 0, 1, StripHandler),
     Row("Chn_Solo", 1, 0, 1, StripHandler),
     Row("Chn_Master_Pan", 1, 0, LevelMaximum, StripHandler),
     Row("Chn_Master_Vol", 1, 0x8000, LevelMaximum, StripHandler),
     Row("Chn_AnaGain", 1, 0x8000, LevelMaximum, AnaGainHandler),
     Row("Chn_Gain_Range", 1, 2, 3, LevelRangeHandler)},
    {Row("Sum_Vol", 1, 0x8000, LevelMaximum, SumVolHandler)},
    {Row("Out_Route", 1, ROUTE_OWN_PLAYBACK, RouteMaximum, OutRouteHandler),
     Row("Out_Mute", 1, 0, 1, OutMuteHandler),
     Row("Out_Vol_Left", 1, 0x8000, LevelMaximum, OutVolHandler),
     Row("Out_Vol_Right", 1, 0x8000, LevelMaximum, OutVolHandler),
     Row("Out_TdmOnBus", 1, 0, 1, OutTdmOnBusHandler),
     Row("Out_Level_Range", 1, 0, 2, LevelRangeHandler),
     Row("Out_Format", 1, 0, 1, OutFormatHandler)},
};

const LONG ChannelCounts[MIXER_SECTIONS] = {MIXER_CHANNELS, MIXER_SUMS, MIXER_OUTPUTS};
// The number of filled rows per section of ParameterTable. Adding a row also means changing this,
// ValueIndexCount and the numbers in WalkAddress.
const LONG ControlCounts[MIXER_SECTIONS] = {10, 1, 7};

LONG CallHandler(TCardObject* card, LONG section, LONG channel, LONG control, PLONG handled, PLONG value,
                 LONG op, LONG sub) {
    *handled = 0;
    // The row is used without a null check, so section and control must be valid before the call.
    const TMixerParameter* row = MixerParameterRow(section, control);
    if (op == MIXER_OP_DEFAULT) {
        // Pans start hard left for even channels and hard right for odd ones.
        *value = section == MIXER_SECTION_INPUTS && control == CHN_MASTER_PAN && (channel & 1) ? 0xFFFF
                                                                                              : row->Default;
    }
    // Handled is still 0 here, which tells the caller to use the generic path.
    if (!row->Handler)
        return MIXER_OK;
    return row->Handler(card, channel, control, handled, value, op, sub);
}

// The value index walk: (section, channel, control) of index n.
void WalkAddress(LONG n, LONG* section, LONG* channel, LONG* control) {
    // Examples: 137 is input 13, control 7; 203 is sum 3; 223 is 15 past 208, so output 2, control
    // 1.
    if (n < 200) {
        *section = MIXER_SECTION_INPUTS;
        *channel = n / 10;
        *control = n % 10;
    } else if (n < 208) {
        *section = MIXER_SECTION_SUMS;
        *channel = n - 200;
        *control = 0;
    } else {
        *section = MIXER_SECTION_OUTPUTS;
        *channel = (n - 208) / 7;
        *control = (n - 208) % 7;
    }
}

// Visits inputs, then sums, then outputs, channel by channel with controls in table order, and
// once per sub-control. Load, save and re-apply all use this order.
template <typename Visit> void VisitMixerValues(Visit visit) {
    for (LONG n = 0; n < ValueIndexCount; ++n) {
        LONG section, channel, control;
        WalkAddress(n, &section, &channel, &control);
        const TMixerParameter* row = MixerParameterRow(section, control);
        for (LONG sub = 0; sub < row->SubControls; ++sub)
            visit(section, channel, control, sub, row);
    }
}

// Goes through CallHandler instead of reading the row, because the default pan depends on whether
// the channel is even or odd.
LONG DefaultValue(TCardObject* card, LONG section, LONG channel, LONG control, LONG sub) {
    LONG handled = 0;
    LONG value = 0;
    CallHandler(card, section, channel, control, &handled, &value, MIXER_OP_DEFAULT, sub);
    return value;
}

} // namespace

const TMixerParameter* MixerParameterRow(LONG Section, LONG Control) {
    // The limit is the section's own control count, not MIXER_CONTROLS, so the empty rows of
    // shorter sections are not returned.
    if (Section < 0 || Section >= MIXER_SECTIONS || Control < 0 || Control >= ControlCounts[Section])
        return nullptr;
    return &ParameterTable[Section][Control];
}

BOOLEAN ValidMixerAddress(LONG Section, LONG Channel, LONG Control, LONG SubControl) {
    const TMixerParameter* row = MixerParameterRow(Section, Control);
    if (!row || Channel < 0 || Channel >= ChannelCounts[Section])
        return FALSE;
    // A control without sub-controls has a count of 1, so 0 is its only valid sub-control.
    return SubControl >= 0 && SubControl < row->SubControls;
}

BOOLEAN ValidateMixerAddress(ULONG CardNumber, LONG Section, LONG Channel, LONG Control, LONG SubControl) {
    return CardObjectByNumber(CardNumber) && ValidMixerAddress(Section, Channel, Control, SubControl);
}

// A sum's number is also its matrix column; inputs and outputs are translated by table, with -1
// for a channel out of range.
LONG MixerMatrixColumn(LONG Section, LONG Channel) {
    switch (Section) {
    case MIXER_SECTION_INPUTS:
        return Channel >= 0 && Channel < MIXER_CHANNELS ? InputColumns[Channel] : -1;
    case MIXER_SECTION_SUMS:
        return Channel;
    case MIXER_SECTION_OUTPUTS:
        return Channel >= 0 && Channel < MIXER_OUTPUTS ? OutputColumns[Channel] : -1;
    default:
        return -1;
    }
}

TChannel* MixerInputChannel(TCardObject* Card, LONG Channel) {
    if (!Card || Channel < 0 || Channel >= MIXER_CHANNELS)
        return nullptr;
    // Two neighbouring mixer inputs share one card channel: inputs 12 and 13 both give pair 6,
    // bank 3's input 0.
    return CardChannel(Card, InputPairs[Channel / StripsPerCardChannel]);
}

TChannel* MixerOutputChannel(TCardObject* Card, LONG Output) {
    if (!Card || Output < 0 || Output >= MIXER_OUTPUTS)
        return nullptr;
    return CardChannel(Card, Outputs[Output]);
}

// Rebuilds the strip's factors in thousandths: 0 and 1 are left and right, and the bus sends
// follow from 2. It must run after any change to gain, master, pan, mute or send, since the
// factors are not derived elsewhere here.
VOID RecomputeStrip(TMixerStrip* Strip) {
    TMixerStrip& s = *Strip;
    s.Factor[0] = s.Mute ? 0 : RoundHalfEven(s.Gain * s.Master * s.PanLeft * 1000.0);
    s.Factor[1] = s.Mute ? 0 : RoundHalfEven(s.Gain * s.Master * s.PanRight * 1000.0);
    for (LONG bus = 0; bus < MIXER_BUSES; ++bus) {
        // A pre send skips both master and mute, so it stays audible on a muted strip. With gain
        // 1.0, master 0.5 and send 0.5 it is 500, while a post send is 250, or 0 when muted. Pan
        // affects neither.
        LONG& factor = s.Factor[2 + bus];
        if (s.Pre[bus])
            factor = RoundHalfEven(s.Gain * s.Send[bus] * 1000.0);
        else
            factor = s.Mute ? 0 : RoundHalfEven(s.Gain * s.Master * s.Send[bus] * 1000.0);
    }
}

// The full path for a change: address check, range check, handler, then store and matrix unless
// the handler did that itself. Note the argument order: the sub-control comes before the control
// here, but after it in SetStoredMixerValue, and the compiler cannot tell the two LONGs apart. The
// range check is unsigned, so a negative value counts as very large and is refused.
LONG SetMixerParameter(TCardObject* Card, LONG Section, LONG Channel, LONG Value, LONG SubControl,
                       LONG Control) {
    if (!Card || !ValidMixerAddress(Section, Channel, Control, SubControl))
        return MIXER_REFUSED;
    // Values outside the control's range never reach a handler, the store or the matrix.
    if (static_cast<ULONG>(Value) > MixerParameterRow(Section, Control)->MaximumValue)
        return MIXER_REFUSED;
    LONG handled = 0;
    LONG value = Value;
    const LONG status = CallHandler(Card, Section, Channel, Control, &handled, &value, MIXER_OP_SET, SubControl);
    // The handler's status counts only if it claimed the value; otherwise the generic path below
    // decides the result.
    if (handled)
        return status;
    StoreAndApply(Card, Section, Channel, Control, SubControl, Value);
    return MIXER_OK;
}

// Asks the handler first, because route and analog gain live with the channel and not in the
// store. For other controls the stored value is returned, which for a mute is the user's setting,
// even while a forced mute is on.
LONG GetMixerParameter(TCardObject* Card, LONG Section, LONG Channel, PLONG Value, LONG SubControl,
                       LONG Control) {
    if (!Card || !ValidMixerAddress(Section, Channel, Control, SubControl))
        return MIXER_OK;
    LONG handled = 0;
    LONG value = 0;
    const LONG status = CallHandler(Card, Section, Channel, Control, &handled, &value, MIXER_OP_GET, SubControl);
    if (handled) {
        *Value = value;
        return status;
    }
    *Value = Stored(Card, Section, Channel, Control, SubControl);
    return MIXER_OK;
}

// Bypasses the handler, so strip levels, sum factors and node events stay as they are. An output
// mute still goes through ApplyOutputMute and is combined with the forced mute.
LONG SetStoredMixerValue(TCardObject* Card, LONG Section, LONG Channel, LONG Value, LONG Control,
                         LONG SubControl) {
    if (!Card || !ValidMixerAddress(Section, Channel, Control, SubControl))
        return MIXER_REFUSED;
    StoreAndApply(Card, Section, Channel, Control, SubControl, Value);
    return MIXER_OK;
}

LONG StoredMixerValue(TCardObject* Card, LONG Section, LONG Channel, LONG Control, LONG SubControl) {
    if (!Card || !ValidMixerAddress(Section, Channel, Control, SubControl))
        return 0;
    return Stored(Card, Section, Channel, Control, SubControl);
}

// The stored mute is not touched, so reading or saving the mixer during a forced mute still gives
// the user's own value.
LONG SetForcedOutputMute(TCardObject* Card, LONG Output, LONG On) {
    if (!Card || Output < 0 || Output >= MIXER_OUTPUTS)
        return MIXER_REFUSED;
    Card->ForcedOutputMute[Output] = On ? 1 : 0;
    ApplyOutputMute(Card, Output);
    return MIXER_OK;
}

// Mutes or releases the TDM inputs together with the outputs that are routed from them.
LONG SetTdmInputsMute(TCardObject* Card, LONG On) {
    if (!Card)
        return MIXER_REFUSED;
    for (LONG channel = FirstTdmInput; channel < MIXER_CHANNELS; ++channel) {
        TMixerStrip& strip = StripOf(Card, channel);
        // Back from the forced mute, each input has its own stored mute again.
        const LONG mute = On ? 1 : (Stored(Card, MIXER_SECTION_INPUTS, channel, CHN_MUTE, 0) != 0);
        strip.ForcedMute = On ? 1 : 0;
        // Strip and matrix are written directly and the store is left alone; going through
        // SetMixerParameter would overwrite the user's mute with the forced one.
        strip.Mute = mute;
        RecomputeStrip(&strip);
        SetMatrixValue(&Card->Matrix, MIXER_SECTION_INPUTS, InputColumns[channel], CHN_MUTE, 0, mute);
    }
    for (LONG output = 0; output < MIXER_OUTPUTS; ++output) {
        if (Card->RoutedFromTdm[output])
            SetForcedOutputMute(Card, output, On);
    }
    return MIXER_OK;
}

// Builds the registry value name: control name, "#" and sub-control if there are several, then "_"
// and channel. Chn_Gain of input 3 is "Chn_Gain_3"; sub-control 1 of Chn_Bus_Vol on input 12 is
// "Chn_Bus_Vol#1_12". Changing the scheme would orphan values already saved.
VOID MixerValueName(LONG Section, LONG Channel, LONG Control, LONG SubControlCount, LONG SubControl,
                    CHAR (&Name)[MIXER_VALUE_NAME_CHARS + 1]) {
    LONG length = 0;
    auto append = [&](CHAR c) {
        // Characters past the limit are dropped, which keeps the array's last place free for the
        // terminating zero.
        if (length < MIXER_VALUE_NAME_CHARS)
            Name[length++] = c;
    };
    auto appendNumber = [&](LONG number) {
        CHAR digits[12];
        LONG count = 0;
        ULONG rest = static_cast<ULONG>(number);
        // Digits come out lowest first and are appended in reverse. The loop body runs at least
        // once so that 0 yields "0".
        do {
            digits[count++] = static_cast<CHAR>('0' + rest % 10);
            rest /= 10;
        } while (rest);
        while (count)
            append(digits[--count]);
    };
    const TMixerParameter* row = MixerParameterRow(Section, Control);
    if (row) {
        for (LONG i = 0; i < row->Name[0]; ++i)
            append(row->Name[1 + i]);
    }
    if (SubControlCount > 1) {
        append('#');
        appendNumber(SubControl);
    }
    append('_');
    appendNumber(Channel);
    Name[length] = 0;
}

namespace {

// The values kept in the registry, each with its value name: the walk without
// those whose handler takes the load or save (operation) itself.
template <typename Visit> void VisitRegistryValues(TCardObject* card, LONG op, Visit visit) {
    VisitMixerValues([&](LONG section, LONG channel, LONG control, LONG sub, const TMixerParameter* row) {
        LONG handled = 0;
        LONG scratch = 0;
        // Used purely as a query here: only handled matters. Out_Route, and Chn_AnaGain on inputs
        // 0 and 1, answer with handled set and are skipped.
        CallHandler(card, section, channel, control, &handled, &scratch, op, sub);
        if (handled)
            return;
        CHAR name[MIXER_VALUE_NAME_CHARS + 1];
        MixerValueName(section, channel, control, row->SubControls, sub, name);
        visit(section, channel, control, sub, name);
    });
}

} // namespace

VOID LoadMixerSettings(TCardObject* Card) {
    if (!Card)
        return;
    // Each value goes through SetMixerParameter, so loading also updates strips, sum factors,
    // matrix and channels, and raises the output events.
    VisitRegistryValues(Card, MIXER_OP_BEFORE_LOAD, [&](LONG section, LONG channel, LONG control, LONG sub,
                                                        PCSZ name) {
        // Serves twice: as the default handed to the registry read and as the replacement for a
        // refused value. If the refused value already was the default, a second attempt would be
        // pointless.
        const LONG fallback = DefaultValue(Card, section, channel, control, sub);
        const LONG value = static_cast<LONG>(ReadCardValue(Card, name, static_cast<ULONG>(fallback)));
        // A stored value the control refuses loads as the control's default.
        if (SetMixerParameter(Card, section, channel, value, sub, control) != MIXER_OK && value != fallback)
            SetMixerParameter(Card, section, channel, fallback, sub, control);
    });
}

VOID SaveMixerSettings(TCardObject* Card) {
    if (!Card)
        return;
    // Reads through GetMixerParameter, so a forced mute is not saved as if the user had set it.
    VisitRegistryValues(Card, MIXER_OP_BEFORE_SAVE, [&](LONG section, LONG channel, LONG control, LONG sub,
                                                        PCSZ name) {
        LONG value = 0;
        GetMixerParameter(Card, section, channel, &value, sub, control);
        WriteCardValue(Card, name, static_cast<ULONG>(value));
    });
}

VOID ReapplyMixerSettings(TCardObject* Card, LONG ClockMode) {
    if (!Card)
        return;
    // The program reaches the card once, whole, when every value is in place again.
    HoldMatrixWrites(&Card->Matrix);
    // The reset comes before the values are set again; done afterwards, it would discard them.
    ResetMatrix(&Card->Matrix, ClockMode);
    for (TMixerStrip& strip : Card->Strips)
        strip.Active = 1;
    if (Card->HardwareStarted) {
        // Walks every value, including route and analog gain that the registry walk skips. Setting
        // what was just read looks redundant, but it makes the handlers and the generic path write
        // it again.
        VisitMixerValues([&](LONG section, LONG channel, LONG control, LONG sub, const TMixerParameter*) {
            LONG value = 0;
            GetMixerParameter(Card, section, channel, &value, sub, control);
            // A value refused now, though it was accepted earlier, is replaced by the control's
            // default.
            if (SetMixerParameter(Card, section, channel, value, sub, control) != MIXER_OK)
                SetMixerParameter(Card, section, channel, DefaultValue(Card, section, channel, control, sub), sub,
                                  control);
        });
    }
    // Runs even if the hardware has not started; in that case the matrix holds its reset state
    // without the mixer values.
    WriteWholeMatrix(&Card->Matrix);
}

LONG SetupMixer(TCardObject* Card) {
    return RegisterMixerRequests(Card) ? 1 : 0;
}

VOID CleanupMixer(TCardObject* Card) {
    UnregisterMixerRequests(Card);
}
